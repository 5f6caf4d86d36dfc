// Register backup and restore, passwords, and power cuts in whole-file writes.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "card_fixture.h"
#include "core/bkuprstr.h"
#include "core/cf_datafile.h"
#include "core/clone.h"
#include "core/crc16.h"
#include "core/fxphost.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"

namespace {

// Registers count from 1 and take two bytes each, so R(10) lies 18 bytes behind R(1). ADDR_R is a
// bit address: 1024 bits come off before the division by 8 turns the rest into a byte offset into
// plc_reg.
constexpr u32 R(u32 n) { return 2 * (n - 1) + (ADDR_R - 1024) / 8; }  // byte offset of %Rn

int g_resets = 0;
// Set by the hook at each warm reset and not cleared by SetUp, so it says something about the
// running test only once g_resets is above 0.
std::string g_resetCause;

// Fixture that starts each test with cleared registers and no backup, and puts a recording hook in
// place of the warm reset. The hook returns to its caller, so a test can go on to look at the
// registers and files a restore left.
class Backup : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    // The registers are globals of the test process; without this, values of an earlier test would
    // still stand in them.
    PlcRegClear();
    g_resets = 0;
    Bkup_WarmReset = [](const char* cause) {
      ++g_resets;
      g_resetCause = cause;
    };
    CrtAutoSaveRegFile();
    RestoreSRReg(0, 0, 0);  // no backup yet
  }
};

// The scrambling swaps the two 16-bit halves and then XORs a fixed key: 0x00010002 becomes
// 0x00020001 before the XOR, and zero gives the key itself. Passwords are compared in this
// scrambled form, so both the record and the entered value go through Encrypt.
TEST(Passwords, ScrambledAndComparedWithEnabledEntries) {
  EXPECT_EQ(Encrypt(0), 0x3B6E91D7u);
  EXPECT_EQ(Encrypt(0x00010002u), 0x00020001u ^ 0x3B6E91D7u);
  u8 rec[80] = {};
  LE_Put32(rec, 1);
  LE_Put32(rec + 4, Encrypt(1111));        // master
  LE_Put32(rec + 8, Encrypt(2222));        // user 1, enabled
  LE_Put32(rec + 28, 1);
  // User entries are 24 bytes apart (8, then 32) with the enable word 20 bytes into each. User 2's
  // would be at 52, which the initializer left at zero.
  LE_Put32(rec + 32, Encrypt(3333));       // user 2, not enabled
  struct Case {
    u32 entered;
    int ok;
  };
  // 3333 is stored correctly and still fails, since its entry is not enabled; 4444 matches no
  // entry at all.
  for (const Case c : {Case{1111, 1}, Case{2222, 1}, Case{3333, 0}, Case{4444, 0}})
    EXPECT_EQ(ValidatePassword(rec, Encrypt(c.entered)), c.ok) << c.entered;
}

// A restore whose registers the volume refused does not restart: a restart would bring
// back the registers stored before, undoing the restore untold. Once they can be
// stored, the restore ends in the warm reset.
TEST_F(Backup, ARestoreTheVolumeCannotStoreRunsOnAndSaysSo) {
  LE_Put16(plc_reg + R(10), 4321);
  // Bit 0x40 of %SR164 asks for a backup, and the next Bkup_MenuRequests pass takes it.
  SR_Put(164, 0x40);
  Bkup_MenuRequests();
  ASSERT_FALSE(root.read("/mnt/cfg/bkpreg.dta").empty());
  // The live registers and the saved image now both hold 7, so a 4321 seen later can only have
  // come from the backup.
  LE_Put16(plc_reg + R(10), 7);
  ASSERT_EQ(AutoSaveRegisters(), 1);
  const std::string before = root.read("/mnt/cfg/autoreg.dta");
  // The register image's write cannot be made (its temporary name is taken).
  std::filesystem::create_directories(root.path("/mnt/cfg/autoreg.dta.tmp"));
  // The result is 1 although nothing could be stored: it tells that the registers were copied
  // back, not that they will survive a restart. The missing reset and the console text tell the
  // difference.
  EXPECT_EQ(RestoreBBRAM(0), 1);
  EXPECT_EQ(g_resets, 0) << "no restart while the restored registers are not stored";
  EXPECT_EQ(LE_Get16(plc_reg + R(10)), 4321) << "this run holds the restored registers";
  EXPECT_EQ(root.read("/mnt/cfg/autoreg.dta"), before);
  const std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("register restore not finished: the backup's registers are back in this run but could not "
                         "be stored (autoreg.dta: "),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("then restore again (system menu, page 17)"), std::string::npos) << console;

  // With the name free again the same backup is restored a second time, which shows that the
  // failed attempt did not use it up.
  std::filesystem::remove_all(root.path("/mnt/cfg/autoreg.dta.tmp"));
  EXPECT_EQ(RestoreBBRAM(0), 1);
  EXPECT_EQ(g_resets, 1);
  const std::string after = root.read("/mnt/cfg/autoreg.dta");
  // The image file is an 8-byte header followed by all registers, so %R10 is found at 8 + R(10).
  ASSERT_EQ(after.size(), 8u + PLC_REG_SIZE);
  EXPECT_EQ(LE_Get16(after.data() + 8 + R(10)), 4321);
}

TEST_F(Backup, RequestTakesTheBackupAndRestoreBringsItBack) {
  LE_Put16(plc_reg + R(10), 4321);
  // The backup is taken with mode 2 and the restore runs with mode 0. If the restore copied %SR5
  // like the other registers, the check further down would read 2.
  SR_Put(5, 2);
  SR_Put(164, 0x40);
  Bkup_MenuRequests();
  EXPECT_EQ(SR_Get(164) & 0x40, 0) << "request served";
  // Two status bits are read under the mask 0x0C: 0x08 for a backup that is present and 0x04 for
  // one that has been restored. After the restore both are set, giving 0x0C.
  EXPECT_EQ(SR_Get(164) & 0x0C, 0x08) << "backup present, not restored";
  EXPECT_FALSE(root.read("/mnt/cfg/bkpreg.dta").empty());

  LE_Put16(plc_reg + R(10), 7);
  SR_Put(5, 0);
  EXPECT_EQ(RestoreBBRAM(1), 1);
  EXPECT_EQ(g_resets, 1) << "ends in a warm reset";
  // The warm reset says its cause: the start script's last line takes the console's last word.
  EXPECT_EQ(g_resetCause, "the register restore (system menu, page 17) copied the backup's registers back");
  EXPECT_EQ(LE_Get16(plc_reg + R(10)), 4321);
  EXPECT_EQ(SR_Get(5), 0) << "the controller mode is kept";
  EXPECT_EQ(SR_Get(164) & 0x0C, 0x0C);
  // What the warm reset loads: the saved register image holds the restored value.
  const std::string image = root.read("/mnt/cfg/autoreg.dta");
  ASSERT_EQ(image.size(), 8u + PLC_REG_SIZE);
  EXPECT_EQ(LE_Get16(image.data() + 8 + R(10)), 4321);

  // The record survives a restart: read again at start-up.
  std::memset(crcsize_tbl, 0, sizeof crcsize_tbl);
  // The table in memory was just wiped, as a restart would do, so this call has to get the
  // backup's record from the file again before the copy below can work.
  RestoreSRReg(0, 0, 0);
  LE_Put16(plc_reg + R(10), 9);
  EXPECT_EQ(CopyBkToBBRAM(), 1);
  EXPECT_EQ(LE_Get16(plc_reg + R(10)), 4321);
}

TEST_F(Backup, ABadCrcNeverRestores) {
  LE_Put16(plc_reg + R(10), 4321);
  ASSERT_EQ(StoreBBRAM(), 1);
  std::string file = root.read("/mnt/cfg/bkpreg.dta");
  // Only the image byte changes; the CRC in the header stays as stored, so the two no longer
  // agree.
  file[8 + R(10)] ^= 0x55;  // a flipped byte in the stored image
  std::ofstream(root.path("/mnt/cfg/bkpreg.dta"), std::ios::binary) << file;
  // Reads the damaged file again. Without this the record left in memory by StoreBBRAM would still
  // describe the good image.
  RestoreSRReg(0, 0, 0);
  LE_Put16(plc_reg + R(10), 7);
  EXPECT_EQ(RestoreBBRAM(1), 0);
  EXPECT_EQ(g_resets, 0);
  EXPECT_EQ(LE_Get16(plc_reg + R(10)), 7);
  // No request bit is set here; the pass is run for its other effect, bringing the status bits in
  // line with the backup found.
  Bkup_MenuRequests();
  EXPECT_EQ(SR_Get(164) & 0x0C, 0) << "no usable backup is reported";

  // Bit 0x80 is the erase request. The file is erased by a direct call, and after the menu pass
  // the request must be gone as well.
  SR_Put(164, 0x80);
  EXPECT_EQ(EraseBackupData(), 1);
  Bkup_MenuRequests();
  EXPECT_EQ(SR_Get(164) & 0x80, 0);
  EXPECT_TRUE(root.read("/mnt/cfg/bkpreg.dta").empty());
}

// A child rewrites one file again and again with alternating contents and is killed
// at a random moment: the file holds one whole version, never a torn mix.
TEST_F(Backup, PowerCutsLeaveTheOldOrTheNewFile) {
  Insert(0);
  // One kind of whole-file write under test. The check is given only the bytes found on the host,
  // since nobody knows which version the killed child had reached; it must accept either version.
  struct Writer {
    const char* name;
    std::string hostPath;
    std::function<void(int)> write;  // writes version v (0 or 1)
    std::function<bool(const std::string&)> whole;
  };
  // Version 1 stores i and version 0 stores 60000 - i. The two would meet only at i = 30000, so
  // every one of the 4000 registers differs between the versions.
  auto regsOf = [](int v) {
    for (u32 i = 1; i <= 4000; ++i) LE_Put16(plc_reg + R(i), static_cast<u16>(v ? i : 60000 - i));
  };
  std::vector<Writer> writers;
  writers.push_back({"backup", root.path("/mnt/cfg/bkpreg.dta"),
                     [&](int v) {
                       regsOf(v);
                       StoreBBRAM();
                     },
                     [](const std::string& f) {
                       // The CRC is in the first two bytes and covers the image behind the 8-byte
                       // header. An image mixed from two versions would not match it.
                       return f.size() >= 8 + PLC_REG_SIZE &&
                              crc16(reinterpret_cast<const u8*>(f.data()) + 8, PLC_REG_SIZE) == LE_Get16(f.data());
                     }});
  static u8 data[8192];
  writers.push_back({"csv replace", Card("REPL.CSV"),
                     [&](int v) {
                       // Version 1 runs from 0 up to 3999, version 0 from 60000 down to 56001. The
                       // check looks for these first and last values and for the closing line end,
                       // so a file cut short fails.
                       for (u32 i = 0; i < 4000; ++i) LE_Put16(data + 2 * i, static_cast<u16>(v ? i : 60000 - i));
                       u32 out = 0;
                       CfDataFileRecord r;
                       r.format = 1;
                       r.path = "A:\\REPL.CSV";
                       r.data = data;
                       r.capacity = sizeof data;
                       r.type = 8;
                       r.count = 4000;
                       r.outCount = &out;
                       r.selector = 10;
                       r.fileMode = 3;
                       r.endRow = 1;
                       CF_WriteFile(0, &r);
                     },
                     [](const std::string& f) {
                       return f.size() > 1000 && f.substr(f.size() - 2) == "\r\n" &&
                              (f.rfind("0,1,2,", 0) == 0 || f.rfind("60000,59999,", 0) == 0) &&
                              (f.find("3999\r\n") != std::string::npos || f.find("56001\r\n") != std::string::npos);
                     }});
  writers.push_back({"upload", Card("UP.BIN"),
                     [&](int v) {
                       FxpMain(0);
                       // The command is handed over first, then FxpMain(1) runs the host task
                       // once, and the call with a null command asks for the outcome.
                       u32 val = 0;
                       const char* cmd = "stor A:\\UP.BIN";
                       Fxp_DoParseCommand(cmd, static_cast<u32>(std::strlen(cmd)), &val);
                       FxpMain(1);
                       Fxp_DoParseCommand(nullptr, 0, &val);
                       const std::string piece(1000, v ? 'b' : 'a');
                       // Sends 100 pieces of 1000 bytes, 100000 in all. A piece is offered again
                       // until the answer is 651, with the host task run in between so that it can
                       // make progress.
                       for (int i = 0; i < 100; ++i) {
                         while (Fxp_DoWriteData(reinterpret_cast<const u8*>(piece.data()), 1000) != 651) FxpMain(1);
                         FxpMain(1);
                       }
                       // An empty write ends the upload. The tries are limited to 20, so an end
                       // that never comes does not hang the writer.
                       for (int i = 0; i < 20 && Fxp_DoWriteData(nullptr, 0) != 651; ++i) FxpMain(1);
                     },
                     [](const std::string& f) {
                       // Each version is one repeated letter, so a single foreign byte shows a
                       // mix.
                       return f.size() == 100000 &&
                              (f.find_first_not_of('a') == std::string::npos || f.find_first_not_of('b') == std::string::npos);
                     }});
  writers.push_back({"clone register image", Card("CLONE.DAT"),
                     [&](int v) {
                       regsOf(v);
                       MakeDat("A:\\clone.dat");
                     },
                     [](const std::string& f) {
                       // Here the CRC follows the image instead of leading it, which makes the
                       // file exactly two bytes longer than the registers.
                       return f.size() == PLC_REG_SIZE + 2 &&
                              crc16(f.data(), PLC_REG_SIZE) == LE_Get16(f.data() + PLC_REG_SIZE);
                     }});
  // The fixed seed gives the same run times on every run; where the cut falls in the write still
  // depends on scheduling.
  std::mt19937 rng(7);
  for (const Writer& w : writers) {
    // Version 0 is complete before the first child starts, so even a child killed before finishing
    // anything must leave a whole file.
    w.write(0);  // a first whole version
    for (int round = 0; round < 12; ++round) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // This loop has no exit: the child ends only by the kill and so never runs on into the
        // parent's checks.
        for (int v = 1;; v ^= 1) w.write(v);
      }
      // The cut comes at a random moment of the child's writing.
      const auto start = std::chrono::steady_clock::now();
      // Between 2000 and 41999 microseconds.
      const auto runFor = std::chrono::microseconds(2000 + rng() % 40000);
      while (std::chrono::steady_clock::now() - start < runFor) std::this_thread::yield();
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // Read only after waitpid, when the writer is surely gone. What a killed child left behind
      // is not cleaned up, so the next round's child has to cope with it.
      std::ifstream in(w.hostPath, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_TRUE(w.whole(ss.str())) << w.name << " round " << round << " size " << ss.str().size();
    }
  }
}

}  // namespace
