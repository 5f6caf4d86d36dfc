// The files the controller and its IEC runtime keep on the flash volume are written,
// removed and renamed by the controller alone: every way in that changes files (the
// card manager's requests, the application's data files and file functions, the IEC
// library's file functions, the web server's uploads, screen captures) is refused,
// whatever name or link leads to them, and a user's file beside them still goes.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "core/bkuprstr.h"
#include "core/cfm_image.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "hmi/cls_boot.h"
#include "iec/cs_inject.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5log.h"
#include "iec/runtime/t5sp5.h"
#include "platform/keptfile.h"
#include "platform/rootpath.h"
#include "platform/system.h"
#include "support/folder_contents.h"
#include "support/wait_until.h"
#include "t5img/t5img.h"

namespace {

// The firmware's own savers, each run as the controller runs it: the program's
// download and store, the register files, the clean-stop mark, the calibration,
// identity, crash and damage records, an install's OEM code, and the IEC runtime's
// application files (start, change, backup, stop, a download by the link, the runtime's
// log and its rotation, a file sent and one read over SP5). Returns the first that
// failed, in words ("" when all saved).
std::string RunTheFirmwaresSavers() {
  static u32 now = 0;
  T5_SetTickSource([] { return now; });
  auto cycles = [](int n) {
    for (int i = 0; i < n; ++i) {
      _VMThread();
      now += 100;
    }
  };
  auto serve = [](u16 kind, const T5CSLoadInfo* load = nullptr) {
    CsPost(CsFrame(static_cast<u8>(kind), load ? CsLoadData(*load) : CsStartData({0, 0, "t5"})));
    _Serve();
    return CsTakeAnswer();
  };
  auto download = [&](u8 kind, const std::vector<u8>& image) {
    T5CSLoadInfo load{kind, 0, "t5", nullptr};
    bool ok = serve(T5CSRQ_LOAD, &load) == 0;
    for (size_t at = 0; ok && at < image.size(); at += 100) {
      load.length = static_cast<u32>(std::min<size_t>(100, image.size() - at));
      load.data = image.data() + at;
      ok = serve(T5CSRQ_LOADCHUNK, &load) == 0;
    }
    load.length = 0;
    return ok && serve(T5CSRQ_ENDLOAD, &load) == 0;
  };
  const char app[] = "app Keep\nvar Total DINT retain = 5\nprogram P\nend\ntask Main P\n";
  const std::vector<u8> image = T5Img_Assemble(app).image;
  const std::vector<u8> item0 = T5Img_Item0(T5Img_Assemble(app));
  std::vector<u8> block(8 + item0.size());
  LE_Put32(block.data() + 4, static_cast<u32>(item0.size()));
  std::memcpy(block.data() + 8, item0.data(), item0.size());
  auto logLines = [] {
    std::ifstream in(Root_Path("/mnt/cfg/t5.log"));
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  u8 calibration[28] = {};
  T5SP5FtlsRec sp5;
  T5SP5Ftls_SetPassword(&sp5, "secret");
  // One SP5 file request ("F5", the command, the password's 8 bytes, then its own
  // bytes), answered without an error.
  auto sp5Request = [&](u8 command, const std::vector<u8>& own) {
    std::vector<u8> rq = {'F', '5', command, 's', 'e', 'c', 'r', 'e', 't', 0, 0};
    rq.insert(rq.end(), own.begin(), own.end());
    u8 answer[T5SP5_MAXDATA];
    return T5SP5Ftls_Serve(&sp5, rq.data(), static_cast<u32>(rq.size()), answer) >= 4 && answer[3] == 0;
  };
  const struct {
    const char* what;
    std::function<bool()> save;
  } savers[] = {
      {"the first start's register files", [] { return AutoLoadRegisters() == 1; }},
      {"a download of the program", [] { return SaveDownload(~u64{0}) == 1; }},
      {"the registers", [] { return AutoSaveRegisters() == 1; }},
      {"the battery-backed image", [] { return SaveBbram() == 1; }},
      {"the clean-stop mark", [] {
         CreateSavedFile();
         return std::filesystem::exists(Root_Path("/mnt/cfg/saved.dat"));
       }},
      {"the touch calibration", [&] { return StrTchClb(calibration) == 1; }},
      {"the identity record", [] {
         const u8 makers[3] = {0x00, 0x0C, 0xB1};
         std::memcpy(tinyImage + 8, makers, 3);
         return SaveAndSetMACID() == 0 && std::filesystem::exists(Root_Path("/mnt/cfg/TINYIMGE.BIN"));
       }},
      {"the crash log", [] { return GenLogFile() == 1; }},
      {"the damage record", [] {
         Hdisk_DamageAtStart(StoredBit(ROW_IO_CONFIG), 0);
         return Hdisk_Damaged() != 0;
       }},
      {"an install's OEM code", [] {
         // The installer's card, mounted, with its "oeminfo.txt".
         std::filesystem::create_directories(Root_Path("/mnt/USB"));
         std::ofstream(Root_Path("/mnt/USB/oeminfo.txt")) << "7\n";
         BOOT_StoreOemInfo();
         return std::filesystem::exists(Root_Path("/mnt/cfg/oeminfo"));
       }},
      {"the register erase's retained words", [] { return DelAutoRegFile() == 1; }},
      {"an IEC application's start", [&] {
         T5_init = 0;
         Gravlin_init();
         if (!LoadGravlin(block)) return false;
         cycles(3);
         return true;
       }},
      {"an online change's download", [&] { return download(3, image); }},
      {"the register backup with the application", [] { return StoreBBRAM() == 1; }},
      {"the IEC application's stop", [&] { return serve(T5CSRQ_STOP) == 0; }},
      {"the IEC application's download", [&] { return download(1, image); }},
      {"the runtime's log and its rotation", [&] {
         if (T5LOG_Open(T5LOG_FILE | T5LOG_TRACES) != 1) return false;
         T5LOG_Trace("first");
         if (!WaitUntil([&] { return logLines() >= 1; })) return false;
         std::ofstream(Root_Path("/mnt/cfg/t5.log"), std::ios::app) << std::string(70000, 'x') << "\n";
         T5LOG_Close();
         if (T5LOG_Open(T5LOG_FILE | T5LOG_TRACES) != 1) return false;
         T5LOG_Trace("second");
         const bool rotated = WaitUntil([] { return std::filesystem::exists(Root_Path("/mnt/cfg/t5.old.log")); });
         T5LOG_Close();
         return rotated;
       }},
      {"a file sent over SP5", [&] {
         // Its start (command 2, the file's name), then its first block (6: offset, length, bytes).
         return sp5Request(2, {4, 'd', 'e', 's', 't'}) && sp5Request(6, {0, 0, 0, 0, 0, 1, 'x'});
       }},
      {"a file read over SP5", [&] {
         // Its start (command 1, the file's name, the bytes the reader holds), its first
         // block (5: offset, length) and its end (3, the name).
         const std::vector<u8> name = {6, 't', '5', '.', 'l', 'o', 'g'};
         std::vector<u8> start = name;
         start.insert(start.end(), {0, 0, 0, 0});
         return sp5Request(1, start) && sp5Request(5, {0, 0, 0, 0, 0, 1}) && sp5Request(3, name);
       }},
  };
  std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
  nvram_init(1, 0, 0);  // cold: every block its default
  for (const auto& s : savers)
    if (!s.save()) return s.what;
  __Exit();
  return "";
}

// Every name the firmware's savers create or rename into the flash volume's folder
// (temporary, new and download copies included). They run in a child process of
// their own: their runtime, registers and threads stay there.
std::set<std::string> NamesTheFirmwareWrites() {
  TempRoot root;
  const std::string cfg = root.path("/mnt/cfg");
  std::filesystem::create_directories(cfg);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(::inotify_add_watch(watch, cfg.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  int failed[2];
  EXPECT_EQ(::pipe2(failed, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string what = RunTheFirmwaresSavers();
    if (!what.empty()) (void)!::write(failed[1], what.data(), what.size());
    ::_exit(what.empty() ? 0 : 1);
  }
  ::close(failed[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  char what[256] = {};
  (void)!::read(failed[0], what, sizeof what - 1);
  ::close(failed[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a saver failed: " << what << " (status " << status << ")";
  std::set<std::string> names;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len && !(e->mask & IN_ISDIR)) names.insert(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  ::close(watch);
  return names;
}

// The files the firmware writes, each way in is tried on (once per process).
const std::set<std::string>& KeptNames() {
  static const std::set<std::string> names = NamesTheFirmwareWrites();
  return names;
}

class KeptFiles : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    Insert(0);
    ASSERT_FALSE(KeptNames().empty());
    for (const std::string& n : KeptNames()) std::ofstream(Cfg(n), std::ios::binary) << "kept " << n;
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
    for (const std::string& n : KeptNames())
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
  for (const std::string& name : KeptNames()) {
    // The name as it is refused in words; other spellings of it are refused too.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& z : {"Z:\\" + name, "z:/" + name, "Z:\\" + upper}) {
      for (const Way& w : ways) {
        // A capture of a name without an extension is NAME.BMP, another file.
        if (name.find('.') == std::string::npos && std::string_view(w.what) == "screen capture") continue;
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

// The rule itself: every file the firmware writes and each copy of it on the way,
// and what is not the controller's.
TEST(StoredKeptBy, NamesAndTheirCopies) {
  const std::set<std::string>& written = KeptNames();
  // What the savers above must have made, in any case: their absence means a saver
  // wrote nothing, not that the rule holds.
  for (const char* n : {"config.pgm", "ladder.pgm", "program.commit", "autoreg.dta", "bbram.dta", "saved.dat",
                        "cal.dta", "TINYIMGE.BIN", "logfile", "damaged.lst", "retnreg.dta", "t5.cod", "t5info.txt",
                        "t5.upd", "t5.upd.load", "T5_BKP.RET", "bkpreg.dta", "t5.hot", "t5.ret", "t5.cod.load",
                        "t5.log", "t5.old.log", "sp5ftw.tmp", "sp5ftr.tmp", "oeminfo"})
    EXPECT_TRUE(written.contains(n)) << n << " was not written; written:" << [&] {
      std::string all;
      for (const std::string& w : written) all += " " + w;
      return all;
    }();
  for (const std::string& name : written) EXPECT_NE(Stored_Owner(name), StoredOwner::None) << name;
  // Each kept name below belongs to its own keeper, and the names not of the controller to none.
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
