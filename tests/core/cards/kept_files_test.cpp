// The files the controller and its IEC runtime keep on the flash volume are written,
// removed and renamed by the controller alone: every way in that changes files (the
// card manager's requests, the application's data files and file functions, the IEC
// library's file functions, the web server's uploads, screen captures) is refused,
// whatever name or link leads to them, and a user's file beside them still goes.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "core/cfm_image.h"
#include "iec/runtime/t5file.h"
#include "platform/keptfile.h"
#include "support/folder_contents.h"

namespace {

const char* const kKept[] = {"config.pgm", "ladder.pgm",  "bbram.dta",   "autoreg.dta", "bkpreg.dta",
                             "t5.cod",     "t5.hot",      "t5.upd",      "t5.ret",      "t5.cod.load",
                             "t5.upd.load", "t5.log",     "saved.dat",   "program.commit"};

class KeptFiles : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    Insert(0);
    for (const char* n : kKept) std::ofstream(Cfg(n), std::ios::binary) << "kept " << n;
    Put("USER.BIN", "user's bytes");
    std::ofstream(Cfg("MINE.BIN")) << "mine";
    // The web server's folder on the card with a link into the flash volume.
    ASSERT_EQ(::symlink(root.path("/mnt/cfg").c_str(), Card("www").c_str()), 0);
    before_ = Snapshot();
  }
  std::string Cfg(const std::string& n) { return root.path("/mnt/cfg/") + n; }
  std::map<std::string, std::string> Snapshot() { return FolderContents(root.path("/mnt/cfg")); }
  // The kept files as they were.
  bool KeptAsBefore() {
    const auto now = Snapshot();
    for (const char* n : kKept)
      if (!now.contains(n) || now.at(n) != before_.at(n)) return false;
    return true;
  }
  std::map<std::string, std::string> before_;
};

// What a way in did: went through, refused as a kept file, or refused otherwise.
enum Outcome { kWent, kKeptRefusal, kOther };
Outcome Cf(i16 st) { return st == CF_OK ? kWent : st == CF_PROTECTED ? kKeptRefusal : kOther; }
Outcome Fx(u32 st) { return st == FX_SUCCESS ? kWent : st == FX_KEPT_FILE ? kKeptRefusal : kOther; }
// The IEC library's file functions answer 0 for any failure: the refusal's own code is
// the one the IEC link's file services give (T5File_WhyNoWrite).
Outcome Iec(u32 done, const std::string& name) {
  return done ? kWent : T5File_WhyNoWrite(name.c_str()) >= T5FILE_CODE && T5File_WhyNoWrite(name.c_str()) <= T5FILE_CONTROLLER ? kKeptRefusal : kOther;
}

// Every kept name by every way in: put (create, replace, append), rm, and mv either way.
TEST_F(KeptFiles, EveryWayInIsRefusedOnEveryKeptName) {
  struct Way {
    const char* what;
    // z: the name on the flash volume; web: the name through the link on the card.
    std::function<Outcome(const std::string& z, const std::string& web, const std::string& name)> run;
  };
  FX_FILE f{-1, 0, 0, 0, 0};
  const Way ways[] = {
      {"card manager: create",
       [&](const std::string& z, const std::string&, const std::string&) {
         const i16 st = CF_Open(&f, z.c_str(), CF_MODE_CREATE);
         if (st == CF_OK) CF_Close(&f);
         return Cf(st);
       }},
      {"card manager: append",
       [&](const std::string& z, const std::string&, const std::string&) {
         const i16 st = CF_Open(&f, z.c_str(), CF_MODE_APPEND);
         if (st == CF_OK) CF_Close(&f);
         return Cf(st);
       }},
      {"card manager: delete",
       [](const std::string& z, const std::string&, const std::string&) { return Cf(CF_DeleteFile(2, z.c_str())); }},
      {"card manager: rename from", [](const std::string& z, const std::string&, const std::string&) {
         return Cf(CF_RenameFile(2, z.c_str(), "Z:\\MOVED.BIN"));
       }},
      {"card manager: rename onto", [](const std::string& z, const std::string&, const std::string&) {
         return Cf(CF_RenameFile(2, "Z:\\MINE.BIN", z.c_str()));
       }},
      {"card manager: copy onto", [](const std::string& z, const std::string&, const std::string&) {
         return Cf(CF_CopyFile(-1, "A:\\USER.BIN", z.c_str()));
       }},
      {"data file (ladder, IEC): replace", [](const std::string& z, const std::string&, const std::string&) {
         return Cf(WriteDataFile(2, z.c_str()));
       }},
      {"screen capture", [](const std::string& z, const std::string&, const std::string&) {
         std::vector<u16> px(4);
         const CfmImageRequest image{2, 2, px.data(), 0, 0};
         return Cf(SaveBitmap(z.c_str(), &image));
       }},
      {"IEC file functions: write", [](const std::string&, const std::string&, const std::string& n) {
         const u32 h = T5File_Open(n.c_str(), true);
         T5File_Close(h);
         return Iec(h, n);
       }},
      {"IEC file functions: append", [](const std::string&, const std::string&, const std::string& n) {
         const u32 h = T5File_OpenAppend(("/mnt/cfg/" + n).c_str());
         T5File_Close(h);
         return Iec(h, n);
       }},
      {"IEC file functions: delete",
       [](const std::string&, const std::string&, const std::string& n) { return Iec(T5File_Delete(n.c_str()), n); }},
      {"IEC file functions: rename from", [](const std::string&, const std::string&, const std::string& n) {
         return Iec(T5File_Rename(n.c_str(), "moved.bin"), n);
       }},
      {"IEC file functions: copy onto", [](const std::string&, const std::string&, const std::string& n) {
         return Iec(T5File_Copy("/mnt/USB0/USER.BIN", n.c_str()), n);
       }},
      {"web server: upload", [&](const std::string&, const std::string& web, const std::string&) {
         const u32 made = _fxe_file_create(&Cf_Media, web.c_str());
         const u32 st = _fxe_file_open(&Cf_Media, &f, web.c_str(), FX_OPEN_FOR_WRITE_TRUNC);
         _fxe_file_close(&f);
         return made == FX_KEPT_FILE ? Fx(st) : kWent;
       }},
      {"web server: delete", [](const std::string&, const std::string& web, const std::string&) {
         return Fx(_fxe_file_delete(&Cf_Media, web.c_str()));
       }},
  };
  for (const char* n : kKept) {
    const std::string name = n;
    // The name as it is refused in words; other spellings of it are refused too.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& z : {"Z:\\" + name, "z:/" + name, "Z:\\" + upper}) {
      for (const Way& w : ways) {
        EXPECT_EQ(w.run(z, "/www/" + name, name), kKeptRefusal) << w.what << " " << z;
        EXPECT_EQ(w.run(z, "/WWW/" + upper, upper), kKeptRefusal) << w.what << " " << upper;
      }
    }
    EXPECT_EQ(Snapshot(), before_) << name;
  }
  // A second name and a link to a kept file on the flash volume are that file.
  ASSERT_EQ(::link(Cfg("config.pgm").c_str(), Cfg("second.bin").c_str()), 0);
  ASSERT_EQ(::symlink("autoreg.dta", Cfg("regs.lnk").c_str()), 0);
  before_ = Snapshot();
  for (const std::string name : {"second.bin", "regs.lnk"}) {
    for (const Way& w : ways) {
      if (std::string(w.what).starts_with("IEC")) continue;  // the IEC link's own test has these
      EXPECT_EQ(w.run("Z:\\" + name, "/www/" + name, name), kKeptRefusal) << w.what << " " << name;
    }
  }
  EXPECT_EQ(Snapshot(), before_);
  // A user's file beside them is written, renamed and removed.
  ASSERT_EQ(CF_CopyFile(-1, "A:\\USER.BIN", "Z:\\NOTES.BIN"), CF_OK);
  EXPECT_EQ(CF_RenameFile(2, "Z:\\NOTES.BIN", "Z:\\NOTES2.BIN"), CF_OK);
  EXPECT_EQ(T5File_Copy("/mnt/USB0/USER.BIN", "notes3.bin"), 1u);
  EXPECT_EQ(CF_DeleteFile(2, "Z:\\NOTES2.BIN"), CF_OK);
  EXPECT_EQ(T5File_Delete("notes3.bin"), 1u);
  EXPECT_EQ(Snapshot(), before_);
}

// A removal by wildcard or of the whole volume takes the user's files and leaves every
// kept one.
TEST_F(KeptFiles, AWholeVolumeRemovalLeavesTheKeptFiles) {
  std::ofstream(Cfg("USER1.CSV")) << "1";
  EXPECT_EQ(CF_DeleteFile(2, "Z:\\*.*"), CF_OK);
  EXPECT_FALSE(std::filesystem::exists(Cfg("USER1.CSV")));
  EXPECT_FALSE(std::filesystem::exists(Cfg("MINE.BIN")));
  EXPECT_TRUE(KeptAsBefore());
  EXPECT_EQ(CF_RemoveDir(2, "Z:\\"), CF_PROTECTED);
  EXPECT_TRUE(KeptAsBefore());
}

// The volume's folder, or one above it, reached through a link on the card is not
// moved: a link moves alone, and a user's folder in the volume still moves.
TEST_F(KeptFiles, TheFolderThatHoldsThemIsNotMovedThroughALink) {
  ASSERT_EQ(::symlink("../../../mnt", Card("all").c_str()), 0);
  ASSERT_EQ(CF_MakeDir(2, "Z:\\MINE"), CF_OK);
  const struct {
    const char* from;
    const char* to;
    i16 status;
  } moves[] = {
      {"A:\\ALL\\CFG", "A:\\ALL\\MOVED", CF_PROTECTED},
      {"A:\\ALL\\CFG\\MINE", "A:\\ALL\\CFG\\OURS", CF_OK},
      {"A:\\ALL", "A:\\EVERY", CF_OK},
  };
  for (const auto& m : moves) {
    EXPECT_EQ(CF_RenameFile(-1, m.from, m.to), m.status) << m.from;
    EXPECT_TRUE(KeptAsBefore()) << m.from;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Cfg("OURS")));
  EXPECT_TRUE(std::filesystem::is_symlink(Card("EVERY")));
}

// The rule itself: names, their copies, and what is not the controller's.
TEST(StoredKeptBy, NamesAndTheirCopies) {
  const std::pair<const char*, StoredOwner> cases[] = {
      {"t5.cod", StoredOwner::IecCode},          {"t5.cod.load", StoredOwner::IecCode},
      {"t5.upd.load", StoredOwner::IecRuntime},  {"t5.hot.load", StoredOwner::IecRuntime},
      {"t5.log", StoredOwner::IecRuntime},       {"t5.old.log", StoredOwner::IecRuntime},
      {"config.pgm.new", StoredOwner::Controller}, {"ladder.pgm.tmp", StoredOwner::Controller},
      {"t5.reg", StoredOwner::None},             {"notes.load", StoredOwner::None},
      {".load", StoredOwner::None},              {"t5.logs", StoredOwner::None},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(Stored_Owner(name), owner) << name;
}

}  // namespace
