// The runtime host: the IEC block of the ladder, start, cycle, stop with the
// saved database and retained variables, and the requests of the programming tool.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include "core/crc16.h"
#include "core/bkuprstr.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5cs.h"
#include "iec/cs_inject.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5mm.h"
#include "iec/runtime/t5view.h"
#include "iec/runtime/t5vmcode.h"
#include "iec/runtime/t5vmtic.h"
#include "iec_fixture.h"
#include "platform/sci.h"
#include "support/loopback.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

u32 g_now = 0;
u32 Now() { return g_now; }

const char kRetainApp[] = "app Keep\nvar Total DINT retain = 5\nvar Name STRING retain cap 4 = \"ab\"\nvar Scans DINT\n"
                          "program P\nend\ntask Main P\n";

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path("/mnt/cfg"));
    g_now = 1000;
    T5_SetTickSource(Now);
  }
  void TearDown() override {
    __Exit();
    GravlinRuntime = 0;
    IsCommMode_Zelan = 1;
    eth_conn = 0;
    T5_SetTickSource(nullptr);
  }
  // The ladder block: 8-byte header (length at 4), then item 0.
  static std::vector<u8> Block(const std::string& text) {
    const auto item = T5Img_Item0(T5Img_Assemble(text));
    std::vector<u8> block(8 + item.size());
    T5_Set32(block.data() + 4, static_cast<u32>(item.size()));
    std::memcpy(block.data() + 8, item.data(), item.size());
    return block;
  }
  // An application whose complex-type segment of `ctBytes` is retained whole, beside
  // the retained DINT Total (its retain file holds 4 + 4 + ctBytes bytes and the check).
  static std::vector<u8> BigRetainBlock(u32 ctBytes) {
    std::vector<u8> block = Block("app Big\nvar Total DINT retain = 5\nct " + std::to_string(ctBytes) +
                                  "\nprogram P\nend\ntask Main P\n");
    u8* code = block.data() + 8 + 16;
    const T5CodeImage image{code, T5_Get32(block.data() + 8 + 8)};
    const u32 descriptor = T5VMCode_GetInitSlot(image, 9);
    T5_Set32(code + descriptor + 92, ctBytes);  // the retained part of the segment: all of it
    T5_Set32(code + descriptor + 96, 0);
    return block;
  }
  std::vector<u8> File(const char* target) {
    std::ifstream in(root.path(target), std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Cycles(int n, u32 step) {
    for (int i = 0; i < n; ++i) {
      _VMThread();
      g_now += step;
    }
  }
  u8* Var32(u32 index) { return T5VM_Section(pDB, T5S_D32) + 4 * index; }
  u32 Serve(u16 kind, T5CSStartInfo start = {}, const T5CSLoadInfo* load = nullptr) {
    CsPost(CsFrame(static_cast<u8>(kind), load ? CsLoadData(*load) : CsStartData(start)));
    _Serve();
    const int r = CsTakeAnswer();
    EXPECT_GE(r, 0);
    return static_cast<u32>(r);
  }

  TempRoot root;
};

TEST_F(Host, IecBlockStartsCyclesAndStopWritesItsFiles) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  EXPECT_EQ(GravlinRuntime, 1);
  EXPECT_EQ(iVmAlive, 1);
  EXPECT_EQ(File("/mnt/cfg/t5.cod").size(), T5_Get32(block.data() + 16));
  EXPECT_NE(root.read("/mnt/cfg/t5info.txt").find("T5 runtime - Linux Multithreaded - "), std::string::npos);
  EXPECT_EQ(GravlinI0_VarLoc, block.data() + 8 + 16 + T5_Get32(block.data() + 16));
  Cycles(31, 100);  // 3 s of cycles
  ASSERT_NE(pDB, nullptr);
  T5_Set32(Var32(1), 1234);  // what the program would have counted
  EXPECT_EQ(_Stop(), 0u);
  EXPECT_EQ(iVmAlive, 2);
  const auto hot = File("/mnt/cfg/t5.hot");
  ASSERT_GT(hot.size(), T5DB_TABLE);
  const u8* st = hot.data() + T5_Get32(hot.data());
  EXPECT_STREQ(reinterpret_cast<const char*>(st), "Keep");
  EXPECT_EQ(T5_Get32(st + T5ST_SECONDS), 3u);  // 30 steps of 100 ms from the first cycle
  EXPECT_EQ(T5_Get32(st + T5ST_MSREM), 0u);
  EXPECT_GT(T5_Get32(st + T5ST_TICK), 0u);
  const auto ret = File("/mnt/cfg/t5.ret");
  ASSERT_EQ(ret.size(), 4u + 4 + (4 + 3) + 8);  // stamp, ranges, then the check
  EXPECT_EQ(T5_Get32(ret.data() + 4), 1234u);
  EXPECT_EQ(ret[8], 4);  // the string as stored: capacity, length, text
  EXPECT_EQ(ret[9], 2);
  _VMThread();
  EXPECT_EQ(iVmAlive, 0);
  EXPECT_EQ(T5_init, 0);
}

TEST_F(Host, BlocksThatHoldNoIecApplication) {
  auto good = Block(kRetainApp);
  struct Case {
    const char* what;
    std::vector<u8> block;
  };
  auto wrongKind = good;
  wrongKind[8] = 73;
  auto noMark = good;
  noMark[12] = 'Y';
  auto noSlots = good;  // one slot word short
  T5_Set32(noSlots.data() + 4, T5_Get32(noSlots.data() + 4) - 4);
  auto codeTooLong = good;
  T5_Set32(codeTooLong.data() + 16, 0xFFFFFFF0u);
  const Case cases[] = {{"kind", wrongKind}, {"marker", noMark}, {"slots", noSlots}, {"length", codeTooLong},
                        {"empty", std::vector<u8>(8, 0)}};
  for (const Case& c : cases) {
    GravlinRuntime = 1;
    EXPECT_FALSE(LoadGravlin(c.block)) << c.what;
    EXPECT_EQ(GravlinRuntime, 0) << c.what;
    EXPECT_EQ(GravlinI0_VarLoc, nullptr) << c.what;
  }
}

TEST_F(Host, RetainedValuesComeBackAtTheNextColdStart) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  Cycles(2, 10);
  T5_Set32(Var32(1), 99);
  T5_Set32(Var32(2), 7);  // not retained
  GravlinStop();
  ASSERT_TRUE(LoadGravlin(block));
  ASSERT_NE(pDB, nullptr);
  EXPECT_EQ(T5_Get32(Var32(1)), 99u);
  EXPECT_EQ(T5_Get32(Var32(2)), 0u);
  EXPECT_TRUE(T5_Get32(T5VM_Status(pDB) + T5ST_OPTIONS) & 0x40);
}

TEST_F(Host, RetainFileThatDoesNotFitKeepsTheInitialValues) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  T5_Set32(Var32(1), 99);
  GravlinStop();
  const auto ret = File("/mnt/cfg/t5.ret");
  const std::vector<u8> legacy(ret.begin(), ret.end() - 8);  // stamp and ranges only
  struct Case {
    const char* what;
    std::vector<u8> file;
    u32 total;           // the retained DINT after the start
    const char* console;  // what the console says, null for nothing
  };
  auto flipped = [&](size_t at, u8 bit) { auto f = ret; f[at] ^= bit; return f; };
  auto otherStamp = legacy;
  otherStamp[0] ^= 1;
  const Case cases[] = {
      {"intact", ret, 99, nullptr},
      {"without its check", legacy, 99, nullptr},
      {"longer: the ranges are read", [&] { auto f = legacy; f.push_back(0); return f; }(), 99, nullptr},
      {"a bit of a value", flipped(5, 0x10), 5, "is damaged"},   // once came back + 4096
      {"a bit of the stamp", flipped(0, 0x01), 5, "is damaged"},
      {"short", std::vector<u8>(legacy.begin(), legacy.end() - 1), 5, "is cut short (10 bytes of values for 11)"},
      {"another layout", otherStamp, 5, nullptr},
      {"only a stamp", std::vector<u8>(ret.begin(), ret.begin() + 4), 5, "is cut short (0 bytes"},
  };
  std::filesystem::create_directories(root.path("/sim"));
  for (const Case& c : cases) {
    std::filesystem::remove(root.path("/sim/console.log"));
    std::ofstream(root.path("/mnt/cfg/t5.ret"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
    ASSERT_TRUE(LoadGravlin(block)) << c.what;
    ASSERT_NE(pDB, nullptr) << c.what;
    EXPECT_EQ(T5_Get32(Var32(1)), c.total) << c.what;
    const std::string console = root.read("/sim/console.log");
    if (c.console) {
      EXPECT_NE(console.find("retain file /mnt/cfg/t5.ret " + std::string(c.console)), std::string::npos)
          << c.what << ": " << console;
    } else {
      EXPECT_EQ(console.find("retain file"), std::string::npos) << c.what << ": " << console;
    }
    __Exit();
  }
}

TEST_F(Host, WithoutRetainedVariablesTheRetainFileIsDeleted) {
  std::ofstream(root.path("/mnt/cfg/t5.ret")) << "old";
  auto block = Block("app NoRet\nvar X DINT\n");
  ASSERT_TRUE(LoadGravlin(block));
  GravlinStop();
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/t5.ret")));
  EXPECT_TRUE(std::filesystem::exists(root.path("/mnt/cfg/t5.hot")));
}

// The controller's register backup takes the retained variables along; its restore
// puts them back into the running application and over the retain file.
TEST_F(Host, RegisterBackupCarriesTheRetainedValues) {
  static int resets;
  resets = 0;
  const auto warmReset = Bkup_WarmReset;
  Bkup_WarmReset = [](const char*) { ++resets; };
  RestoreSRReg(0, 0, 0);
  // No application: only the registers are backed up.
  EXPECT_EQ(StoreBBRAM(), 1);
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/T5_BKP.RET")));

  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  Cycles(2, 10);
  T5_Set32(Var32(1), 99);
  EXPECT_EQ(StoreBBRAM(), 1);
  const auto backup = File("/mnt/cfg/T5_BKP.RET");
  ASSERT_EQ(backup.size(), 4u + 4 + (4 + 3) + 8);  // the retain file's form
  EXPECT_EQ(T5_Get32(backup.data() + 4), 99u);

  T5_Set32(Var32(1), 3);
  T5_Set32(Var32(2), 8);  // not retained
  std::ofstream(root.path("/mnt/cfg/t5.ret")) << "old";
  EXPECT_EQ(RestoreBBRAM(0), 1);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(T5_Get32(Var32(1)), 99u);
  EXPECT_EQ(T5_Get32(Var32(2)), 8u);
  EXPECT_EQ(File("/mnt/cfg/t5.ret"), backup);

  // A backup of another application's layout (whole, under its own check) is copied
  // but not read.
  auto other = backup;
  other[0] ^= 1;
  const size_t payload = other.size() - 8;
  const u16 sealed = crc16(other.data(), static_cast<u32>(payload));
  T5_Set16(&other[payload + 4], sealed);
  T5_Set16(&other[payload + 6], static_cast<u16>(~sealed));
  std::ofstream(root.path("/mnt/cfg/T5_BKP.RET"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  T5_Set32(Var32(1), 4);
  EXPECT_EQ(RestoreBBRAM(0), 1);
  EXPECT_EQ(T5_Get32(Var32(1)), 4u);
  EXPECT_EQ(File("/mnt/cfg/t5.ret"), other);

  // A damaged backup (a value byte changed under its check) is neither read nor
  // copied over the retain file.
  auto damaged = backup;
  damaged[5] ^= 1;
  std::ofstream(root.path("/mnt/cfg/T5_BKP.RET"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  EXPECT_EQ(RestoreBBRAM(0), 1);
  EXPECT_EQ(T5_Get32(Var32(1)), 4u);
  EXPECT_EQ(File("/mnt/cfg/t5.ret"), other) << "the retain file as it was";
  Bkup_WarmReset = warmReset;
}

// The programming tool reaches the same backup through the pseudo register address
// 0xC0000000: a read saves the retained variables, a write restores them.
TEST_F(Host, ProgrammingToolSavesAndRestoresRetainedValuesAtTheBackupAddress) {
  auto Request = [](void (*handler)(), std::initializer_list<u8> data) {
    CmdBuf.length = static_cast<u16>(data.size());
    std::copy(data.begin(), data.end(), CmdBuf.data);
    handler();
  };
  const std::initializer_list<u8> backupAddress = {1, 32, 0, 0, 0x00, 0x00, 0x00, 0xC0};
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  Cycles(2, 10);
  // Until the variables are bound the address is an ordinary (refused) one.
  gravlin_variables_enumerateded = 0;
  Request(get_plc_reg, backupAddress);
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/T5_BKP.RET")));

  ASSERT_EQ(EnumGravlinVars(), 1u);
  T5_Set32(Var32(1), 77);
  Request(get_plc_reg, backupAddress);
  const auto backup = File("/mnt/cfg/T5_BKP.RET");
  ASSERT_EQ(backup.size(), 4u + 4 + (4 + 3) + 8);
  EXPECT_EQ(T5_Get32(backup.data() + 4), 77u);

  T5_Set32(Var32(1), 1);
  Request(set_plc_reg, backupAddress);
  EXPECT_EQ(T5_Get32(Var32(1)), 77u);
  EXPECT_EQ(File("/mnt/cfg/t5.ret"), backup);
  ClearGravlinFlags();
}

// Retained values above 16 MiB (a complex-type segment the runtime retains whole; its
// database may hold 256 MiB): the stop writes them to the retain file, and the next
// start and a restore of the register backup read them back rather than pass the
// files over as larger than the controller writes.
TEST_F(Host, RetainedValuesAbove16MiBComeBack) {
  constexpr u32 kCt = (16u << 20) + 4096;
  const auto block = BigRetainBlock(kCt);
  ASSERT_TRUE(LoadGravlin(block));
  ASSERT_NE(pDB, nullptr);
  auto ct = [] { return T5VM_Section(pDB, T5S_CT); };
  ct()[0] = 0x11;
  ct()[kCt - 1] = 0x22;
  GravlinStop();
  EXPECT_EQ(std::filesystem::file_size(root.path("/mnt/cfg/t5.ret")), 4u + 4 + kCt + 8);
  std::filesystem::create_directories(root.path("/sim"));
  ASSERT_TRUE(LoadGravlin(block));
  EXPECT_EQ(ct()[0], 0x11);
  EXPECT_EQ(ct()[kCt - 1], 0x22);
  EXPECT_EQ(root.read("/sim/console.log").find("passed over"), std::string::npos) << root.read("/sim/console.log");
  ASSERT_TRUE(t5_reg_store_backup());
  ct()[0] = 0;
  ASSERT_TRUE(t5_reg_load_backup());
  EXPECT_EQ(ct()[0], 0x11);
  EXPECT_EQ(File("/mnt/cfg/t5.ret"), File("/mnt/cfg/T5_BKP.RET"));
}

// The heap in use (the sanitizer's allocator in its build).
size_t HeapInUse() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return __sanitizer_get_current_allocated_bytes();
#endif
#endif
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A stop under the view lock (a stop the IEC link asks) holds no second copy of a large
// hot-start image until the lock is let go: the image's memory is given back as the stop
// ends, and the file is whole once the lock is let go.
TEST_F(Host, AStopUnderTheViewLockHoldsNoCopyOfALargeHotImage) {
  const auto block = Block("app Big\nvar Total DINT\nct " + std::to_string(24u << 20) + "\nprogram P\nend\ntask Main P\n");
  ASSERT_TRUE(LoadGravlin(block));
  Cycles(2, 10);
  const size_t image = T5MM_Block(T5MM_DB).buffer.size();
  ASSERT_GT(image, 24u << 20);
  {
    IecViewLock view;
    const size_t before = HeapInUse();
    ASSERT_EQ(_Stop(), 0u);
    EXPECT_LT(HeapInUse() + image / 2, before) << "a copy of the image is held";
  }
  EXPECT_EQ(std::filesystem::file_size(root.path("/mnt/cfg/t5.hot")), image);
}

TEST_F(Host, MissingCodeFileLeavesTheRuntimeOpenAndEmpty) {
  T5_init = 0;
  EXPECT_EQ(Gravlin_init(), 0u);
  EXPECT_EQ(T5_init, 1);
  EXPECT_EQ(iVmAlive, 0);
  EXPECT_EQ(pDB, nullptr);
  _VMThread();  // no cycle, nothing breaks
  EXPECT_EQ(Gravlin_init(), 0u);  // already open: only serves
}

TEST_F(Host, CycleTimeIsMeasuredAcrossMidnight) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  static u32 seq[] = {86399990, 86399990, 5};
  static int at = 0;
  at = 0;
  T5_SetTickSource([]() -> u32 { return seq[at < 2 ? at++ : 2]; });
  _VMThread();
  EXPECT_EQ(T5_Get32(T5VM_Status(pDB) + T5ST_LAST), 15000u);
}

TEST_F(Host, TickCountIsTheWallClockInMillisecondsWrappingIn32Bits) {
  T5_SetTickSource([]() -> u32 { return 86400000u + 42; });
  EXPECT_EQ(_GetTickCount(), 86400000u + 42);  // no day wrap of its own
  T5_SetTickSource(nullptr);
  timeval before{}, after{};
  gettimeofday(&before, nullptr);
  const u32 tick = _GetTickCount();
  gettimeofday(&after, nullptr);
  auto ms = [](const timeval& t) { return static_cast<u32>(static_cast<u64>(t.tv_sec) * 1000u + t.tv_usec / 1000u); };
  EXPECT_LE(static_cast<u32>(tick - ms(before)), static_cast<u32>(ms(after) - ms(before)));
}

TEST_F(Host, SecondsCountAcrossTheTicksWrapAt32Bits) {
  auto block = Block(kRetainApp);
  static u32 t;
  t = 0xFFFFFFFFu - 450;  // 4,294,966,845: the next 1,000 ms wrap past 2^32
  T5_SetTickSource([]() -> u32 { return t; });
  ASSERT_TRUE(LoadGravlin(block));
  for (int i = 0; i < 11; ++i) {
    _VMThread();
    t += 100;
  }
  // Ten steps of 100 ms after the first cycle: one second, not 17 hours.
  EXPECT_EQ(T5_Get32(T5VM_Status(pDB) + T5ST_SECONDS), 1u);
  EXPECT_EQ(T5_Get32(T5VM_Status(pDB) + T5ST_MSREM), 0u);
}

// A pulse of 4 s from IN at the first cycle: PT is the first TIME variable.
const char kPulseApp[] = "app Pulse\nclass TP\ninstance T TP\nvar Pt TIME = 4000\nvar Et TIME\nvar In BOOL = TRUE\n"
                         "var Q BOOL\nvar Starts DINT\nvar One DINT = 1\ntask Main P\ntask @@B B\n"
                         "program P\n  op 287 T 4 In Pt Q Et\nend\nprogram B\n  ADD Starts Starts One\nend\n";

// Q and ET of the pulse after each of `n` cycles `step` ms apart, with the scan's
// word-input sync before each (as the controller's scan runs it).
std::vector<std::pair<bool, u32>> PulseRun(int n, u32 step) {
  std::vector<std::pair<bool, u32>> out;
  for (int i = 0; i < n; ++i) {
    GravlinUpdateWordInputRegs();
    _VMThread();
    if (!pDB) break;
    out.emplace_back(T5VM_Section(pDB, T5S_D8)[2] != 0, T5_Get32(T5VM_Section(pDB, T5S_TIME) + 4 * 2));
    g_now += step;
  }
  return out;
}

// The application before had a word input bound to its first TIME variable; the one
// downloaded after it over the link has its pulse's preset there. The old binding must
// not follow it: the pulse lasts its 4 s, not the 1 s the register holds.
TEST_F(Host, ADownloadedApplicationStartsWithNoneOfThePreviousBindings) {
  auto block = Block("app First\nvar Delay TIME\nprogram P\nend\ntask Main P\nbind 5440 Delay\n");
  ASSERT_TRUE(LoadGravlin(block));
  EXPECT_EQ(Gravlin_BindCounts().wordInput, 1u);
  LE_Put16(&plc_reg[(16384 - 1024) / 8], 1000);  // %AI1
  Cycles(2, 100);
  ASSERT_EQ(Serve(T5CSRQ_STOP), 0u);
  const auto image = T5Img_Assemble(kPulseApp).image;
  T5CSLoadInfo load{1, 0, "t5", nullptr};
  ASSERT_EQ(Serve(T5CSRQ_LOAD, {}, &load), 0u);
  load.data = image.data();
  load.length = static_cast<u32>(image.size());
  ASSERT_EQ(Serve(T5CSRQ_LOADCHUNK, {}, &load), 0u);
  ASSERT_EQ(Serve(T5CSRQ_ENDLOAD, {}, &load), 0u);
  ASSERT_NE(pDB, nullptr);
  const auto run = PulseRun(50, 100);
  ASSERT_EQ(run.size(), 50u);
  for (size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run[i].first, i < 40);  // on from the first cycle for 4 s
    EXPECT_EQ(run[i].second, std::min<u32>(static_cast<u32>(100 * i), 4000));
  }
  const GravlinBindCounts none = Gravlin_BindCounts();
  EXPECT_EQ(none.wordInput + none.wordOutput + none.bitInput + none.bitOutput + none.bitSys + none.wordSR, 0u);
  // A stop and start of the same code keeps it so: no slot table came with it.
  ASSERT_EQ(Serve(T5CSRQ_STOP), 0u);
  ASSERT_EQ(Serve(T5CSRQ_START, T5CSStartInfo{1, 0, "t5"}), 0u);
  EXPECT_EQ(Gravlin_BindCounts().wordInput, 0u);
  LE_Put16(&plc_reg[(16384 - 1024) / 8], 0);
}

// The runtime's stamps are ms of the day whatever the 32-bit counter does: across its
// wrap (2^32 is no multiple of a day) the cycle stamp moves on by the step, the pulse
// times its 4 s and the start task runs once, also when a cycle lands on 0.
TEST_F(Host, CycleStampsAreMsOfTheDayAcrossTheCountersWrap) {
  const u32 firsts[] = {0xFFFFFFFFu - 1949, 0xFFFFFFFFu - 99, 10 * 86400000u - 200};
  for (u32 first : firsts) {
    SCOPED_TRACE(first);
    g_now = first;
    T5_SetTickSource(Now);
    auto block = Block(kPulseApp);
    ASSERT_TRUE(LoadGravlin(block));
    u32 stamp = 0;
    for (int i = 0; i < 50; ++i) {
      const auto one = PulseRun(1, 100);
      ASSERT_EQ(one.size(), 1u);
      SCOPED_TRACE(i);
      EXPECT_EQ(one[0].first, i < 40);
      EXPECT_EQ(one[0].second, std::min<u32>(static_cast<u32>(100 * i), 4000));
      const u32 tick = T5_Get32(T5VM_Status(pDB) + T5ST_TICK);
      EXPECT_GE(tick, 1u);
      EXPECT_LE(tick, 86400000u);
      if (i) {
        EXPECT_EQ((86400000u - stamp + tick) % 86400000u, 100u);
      }
      stamp = tick;
    }
    EXPECT_EQ(T5_Get32(T5VM_Section(pDB, T5S_D32) + 4), 1u);  // @@B ran once
    EXPECT_EQ(T5_Get32(T5VM_Status(pDB) + T5ST_SECONDS), 4u);
    __Exit();
  }
}

TEST_F(Host, DownloadByChunksStartsWithRetains) {
  T5_init = 0;
  Gravlin_init();
  ASSERT_EQ(pDB, nullptr);
  // A retain file of this application from an earlier run.
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  T5_Set32(Var32(1), 321);
  ASSERT_EQ(Serve(T5CSRQ_STOP), 0u);
  std::filesystem::remove(root.path("/mnt/cfg/t5.cod"));
  const auto image = T5Img_Assemble(kRetainApp).image;
  T5CSLoadInfo load{1, 0, "t5", nullptr};
  EXPECT_EQ(Serve(T5CSRQ_LOAD, {}, &load), 0u);
  for (size_t at = 0; at < image.size(); at += 100) {
    load.data = image.data() + at;
    load.length = static_cast<u32>(std::min<size_t>(100, image.size() - at));
    EXPECT_EQ(Serve(T5CSRQ_LOADCHUNK, {}, &load), 0u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/t5.cod")));  // not before the end
  }
  EXPECT_EQ(Serve(T5CSRQ_ENDLOAD, {}, &load), 0u);
  EXPECT_EQ(File("/mnt/cfg/t5.cod"), image);
  ASSERT_NE(pDB, nullptr);
  EXPECT_EQ(T5_Get32(Var32(1)), 321u);
  // While loaded, a new download is refused and leaves the file alone.
  EXPECT_EQ(Serve(T5CSRQ_LOAD, {}, &load), 1u);
  EXPECT_EQ(Serve(T5CSRQ_LOADCHUNK, {}, &load), 1u);
  EXPECT_EQ(File("/mnt/cfg/t5.cod"), image);
}

TEST_F(Host, EmptyDownloadIsRefused) {
  T5_init = 0;
  Gravlin_init();
  T5CSLoadInfo load{1, 0, "t5", nullptr};
  EXPECT_EQ(Serve(T5CSRQ_LOAD, {}, &load), 0u);
  EXPECT_EQ(Serve(T5CSRQ_ENDLOAD, {}, &load), 1u);
  T5CSLoadInfo other{2, 0, "t5", nullptr};
  EXPECT_EQ(Serve(T5CSRQ_LOAD, {}, &other), 1u);  // unknown image kind
}

TEST_F(Host, StartStopAndHotStartRequests) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  Cycles(3, 10);
  T5_Set32(Var32(2), 77);  // not retained: only the hot start keeps it
  const u8* before = pDB;
  EXPECT_EQ(Serve(T5CSRQ_START, {1, 0, "t5"}), 1u);  // already running
  EXPECT_EQ(pDB, before);
  EXPECT_EQ(Serve(T5CSRQ_STOP), 0u);
  EXPECT_EQ(Serve(T5CSRQ_STOP), 1u);  // nothing to stop
  _VMThread();
  EXPECT_EQ(Serve(T5CSRQ_HOTSTART, {0, 0, "t5"}), 0u);
  ASSERT_NE(pDB, nullptr);
  EXPECT_EQ(iVmAlive, 1);
  EXPECT_EQ(GravlinFirstRun, 0);  // no first-cycle steps
  EXPECT_EQ(T5_Get32(Var32(2)), 77u);
  EXPECT_EQ(Serve(T5CSRQ_HOTSTART, {0, 0, "t5"}), 1u);  // already running
  EXPECT_EQ(Serve(T5CSRQ_STOP), 0u);
  EXPECT_EQ(Serve(T5CSRQ_START, {0, 0, "t5"}), 0u);  // cold, without retains
  EXPECT_EQ(T5_Get32(Var32(2)), 0u);
  EXPECT_EQ(T5_Get32(Var32(1)), 5u);
  EXPECT_EQ(GravlinFirstRun, 1);
}

TEST_F(Host, SavedDatabaseNotMatchingItsCodeIsRefused) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  ASSERT_EQ(Serve(T5CSRQ_STOP), 0u);
  const auto hot = File("/mnt/cfg/t5.hot");
  auto write = [&](const std::vector<u8>& b) {
    std::ofstream(root.path("/mnt/cfg/t5.hot"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  auto noSignature = hot;
  T5_Set32(noSignature.data() + T5_Get32(noSignature.data() + 48), 0);
  const std::vector<u8> cases[] = {std::vector<u8>(hot.begin(), hot.end() - 8), noSignature, {}};
  for (const auto& c : cases) {
    write(c);
    EXPECT_EQ(Serve(T5CSRQ_HOTSTART, {0, 0, "t5"}), 1u);
    EXPECT_EQ(pDB, nullptr);
    EXPECT_EQ(pCode, nullptr);
  }
  write(hot);
  EXPECT_EQ(Serve(T5CSRQ_HOTSTART, {0, 0, "t5"}), 0u);
}

TEST_F(Host, BusyLockAnswersOneAndChangesNothing) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  ASSERT_TRUE(_TakeMutex());
  const u16 kinds[] = {T5CSRQ_STOP, T5CSRQ_START, T5CSRQ_HOTSTART, T5CSRQ_LOAD, T5CSRQ_ENDLOAD, T5CSRQ_VM};
  for (u16 k : kinds) EXPECT_EQ(Serve(k, {1, 0, "t5"}), 1u) << k;
  EXPECT_NE(pDB, nullptr);
  const u32 tick = T5_Get32(T5VM_Status(pDB) + T5ST_TICK);
  g_now += 500;
  _VMThread();  // the cycle is skipped
  EXPECT_EQ(T5_Get32(T5VM_Status(pDB) + T5ST_TICK), tick);
  _ReleaseMutex();
  EXPECT_EQ(Serve(T5CSRQ_STOP), 0u);
}

TEST_F(Host, RequestsWithoutTheirRecordAnswerOne) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  for (u16 k : {u16{T5CSRQ_STOP}, u16{T5CSRQ_LOAD}, u16{T5CSRQ_CHANGE}, u16{99}}) {
    CsPost(CsFrame(static_cast<u8>(k), {}));  // the kind alone: no record in the frame
    _Serve();
    EXPECT_EQ(CsTakeAnswer(), 1) << k;
  }
  EXPECT_NE(pDB, nullptr);
}

TEST_F(Host, FirstCycleSetsAndLaterCyclesClearTheFirstScanBits) {
  auto block = Block(kRetainApp);
  ASSERT_TRUE(LoadGravlin(block));
  EXPECT_EQ(plc_reg[64] & 1, 1);
  EXPECT_EQ(SR_Get(1), 1);
  _VMThread();
  EXPECT_EQ(plc_reg[64] & 1, 1);
  plc_reg[65] |= 2;
  _VMThread();
  EXPECT_EQ(plc_reg[64] & 1, 0);
  EXPECT_EQ(plc_reg[65] & 2, 0);
}

}  // namespace

namespace {

TEST_F(Host, LinkGoesBackAfter65SecondsOfSilence) {
  GravlinRuntime = 1;  // as LoadGravlin leaves it for an IEC block
  T5_init = 0;
  Gravlin_init();
  g_now = 86390000;  // the silence is measured across midnight too
  T5_Connect_Serial();
  is_t5protocol = 1;
  auto served = [&] {
    CsPost(CsFrame(T5CSRQ_START, CsStartData({1, 0, "t5"})));
    Gravlin_Comm_service();
    return CsTakeAnswer() >= 0;
  };
  EXPECT_TRUE(served());
  g_now = (86390000 + 64000) % 86400000;
  t5_rcv = 1;  // a frame restarts the silence
  EXPECT_TRUE(served());
  EXPECT_EQ(t5_rcv, 0);
  g_now = (86390000 + 64000 + 65000) % 86400000;
  EXPECT_TRUE(served());
  EXPECT_EQ(IsCommMode_Zelan, 0);
  g_now += 1;
  EXPECT_TRUE(served());  // this pass hands the port back
  EXPECT_EQ(IsCommMode_Zelan, 1);
  EXPECT_EQ(is_t5protocol, 0);
  EXPECT_FALSE(served());  // no serving until the next debug switch
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(CsFreeOffset(1100)).c_str(), 1);
  T5_Connect_Ethernet();
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  EXPECT_EQ(eth_conn, 1);
  EXPECT_TRUE(served());
  // Over Ethernet the silence closes the listener and leaves the serial port alone.
  is_t5protocol = 1;
  g_now += 65001;
  EXPECT_FALSE(served());  // its client's connection is closed with the listener
  EXPECT_EQ(eth_conn, 0);
  EXPECT_EQ(csData.listenSocket, 0xFFFFFFFFu);
  EXPECT_EQ(IsCommMode_Zelan, 1);
  EXPECT_EQ(is_t5protocol, 1);
  is_t5protocol = 0;
}

// A frame whose kind byte is 0 (the value that means "no request") once left its
// slot complete for good: every later pass saw "nothing to serve", and eight
// connections later the port answered nobody.
TEST_F(Host, AMalformedFrameCostsItsConnectionOnlyAndTheNextClientIsServed) {
  GravlinRuntime = 1;  // as LoadGravlin leaves it for an IEC block
  T5_init = 0;
  Gravlin_init();
  const int off = CsFreeOffset(1100);
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(off).c_str(), 1);
  T5_Connect_Ethernet();
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  ASSERT_EQ(eth_conn, 1);
  const u16 port = static_cast<u16>(1100 + off);
  auto connect = [&] {
    const int fd = LoopbackConnect(port);
    EXPECT_GE(fd, 0);
    return fd;
  };
  const std::vector<u8> bad = {0x54, 0x35, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x0d,
                               0x00, 0x0d, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x0d, 0x00, 0x00, 0x01, 0x0d, 0x00, 0x0d,
                               0x01, 0x5a, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05};
  // Twice, so that a slot left behind by the first would be seen by the second.
  for (int round = 0; round < 2; ++round) {
    const int fd = connect();
    ASSERT_TRUE(WaitUntil([&] {
      Gravlin_Comm_service();
      return T5CS_GetNbHostTCP(&csData) == 1;
    }));
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] {
      Gravlin_Comm_service();
      return T5CS_GetNbHostTCP(&csData) == 0;
    })) << "round " << round << ": the connection's slot was never freed";
  }
  // A good client is answered.
  const int fd = connect();
  const std::vector<u8> query = CsFrame(21, {0, 1});
  ASSERT_EQ(::send(fd, query.data(), query.size(), MSG_NOSIGNAL), static_cast<ssize_t>(query.size()));
  std::vector<u8> got;
  EXPECT_TRUE(WaitUntil([&] {
    Gravlin_Comm_service();
    u8 buf[16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return got.size() >= 7;
  }));
  EXPECT_EQ(got, (std::vector<u8>{'T', '5', 0, 3, 21, 0, 0}));
  ::close(fd);
}

// What the release does to the runtime files, in order: "write NAME" for a file renamed
// into place, "remove NAME" for one removed (a write's own temporary file left out).
class FolderChanges {
 public:
  explicit FolderChanges(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_DELETE), 0);
  }
  ~FolderChanges() { ::close(fd_); }
  // Every change made so far: the kernel queues them as the calls return.
  std::vector<std::string> Take() {
    std::vector<std::string> got;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        const std::string name = e->len ? e->name : "";
        if (!name.ends_with(".tmp")) got.push_back(std::string(e->mask & IN_DELETE ? "remove " : "write ") + name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return got;
  }

 private:
  int fd_;
};

// A runtime file saved or removed under the view is held until the view is let go (so
// that no one waiting for the view waits on storage): the file stays as it was, a read
// meanwhile sees what was given, a file a download renamed into place is not overwritten
// by older held bytes, and the outermost release writes them in their order; a held
// write that fails there is traced and the others are still written.
TEST_F(Host, SavesUnderTheViewAreWrittenWhenItIsLetGo) {
  auto put = [&](const char* f, const char* text) { std::ofstream(root.path(f)) << text; };
  auto has = [&](const char* f) { return std::filesystem::exists(root.path(f)); };
  auto text = [&](const char* f) {
    const std::vector<u8> b = File(f);
    return std::string(b.begin(), b.end());
  };
  auto bytes = [](const char* t) { return std::span<const u8>(reinterpret_cast<const u8*>(t), std::strlen(t)); };
  auto seen = [](const char* f) {
    FILE* in = IecView_OpenRead(f);
    if (!in) return std::string("(none)");
    std::string got;
    for (int c; (c = std::fgetc(in)) != EOF;) got += static_cast<char>(c);
    std::fclose(in);
    return got;
  };
  put("/mnt/cfg/t5.ret", "old");
  put("/mnt/cfg/t5.hot", "hot");
  // A folder in the file's place: its write cannot be renamed into place.
  std::filesystem::create_directories(root.path("/mnt/cfg/t5.bad/in"));
  FolderChanges changes(root.path("/mnt/cfg"));
  testing::internal::CaptureStdout();
  {
    IecViewLock view;
    {
      IecViewLock nested;
      EXPECT_TRUE(IecView_Save("/mnt/cfg/t5.ret", bytes("new")));
    }
    EXPECT_EQ(text("/mnt/cfg/t5.ret"), "old");  // a nested release writes nothing
    EXPECT_EQ(seen("/mnt/cfg/t5.ret"), "new");
    EXPECT_TRUE(IecView_Save("/mnt/cfg/t5.bad", bytes("lost")));  // held: its failure comes at the release
    EXPECT_TRUE(IecView_Remove("/mnt/cfg/t5.hot"));
    EXPECT_EQ(seen("/mnt/cfg/t5.hot"), "(none)");
    EXPECT_TRUE(has("/mnt/cfg/t5.hot"));
    EXPECT_TRUE(IecView_Save("/mnt/cfg/t5.upd", bytes("")));
    EXPECT_EQ(seen("/mnt/cfg/t5.upd"), "");
    EXPECT_TRUE(IecView_Save("/mnt/cfg/t5.ahd", bytes("after")));
    EXPECT_TRUE(IecView_Save("/mnt/cfg/t5.upd", bytes("later")));  // the later save of a file wins, where it stood
    EXPECT_TRUE(IecView_Save("/mnt/cfg/t5.cod", bytes("held")));
    put("/mnt/cfg/t5.cod", "renamed");
    IecView_Replaced("/mnt/cfg/t5.cod");
    EXPECT_EQ(seen("/mnt/cfg/t5.cod"), "renamed");
    std::thread([] { EXPECT_FALSE(IecView_TryLock()); }).join();
    EXPECT_EQ(changes.Take(), std::vector<std::string>{});  // nothing written under the view
  }
  const std::string traced = testing::internal::GetCapturedStdout();
  EXPECT_EQ(changes.Take(),
            (std::vector<std::string>{"write t5.ret", "remove t5.hot", "write t5.upd", "write t5.ahd"}));
  EXPECT_NE(traced.find("cannot write /mnt/cfg/t5.bad"), std::string::npos) << traced;
  EXPECT_TRUE(std::filesystem::is_directory(root.path("/mnt/cfg/t5.bad")));
  std::thread([] {
    ASSERT_TRUE(IecView_TryLock());
    IecView_Unlock();
  }).join();
  EXPECT_EQ(text("/mnt/cfg/t5.ret"), "new");
  EXPECT_FALSE(has("/mnt/cfg/t5.hot"));
  EXPECT_EQ(text("/mnt/cfg/t5.upd"), "later");
  EXPECT_EQ(text("/mnt/cfg/t5.ahd"), "after");
  EXPECT_EQ(text("/mnt/cfg/t5.cod"), "renamed");
  EXPECT_TRUE(IecView_Save("/mnt/cfg/t5.ret", bytes("at once")));  // without the view
  EXPECT_EQ(text("/mnt/cfg/t5.ret"), "at once");
  EXPECT_EQ(changes.Take(), std::vector<std::string>{"write t5.ret"});
}

TEST_F(Host, StoredApplicationFilesAreDeleted) {
  auto put = [&](const char* f) { std::ofstream(root.path(f)) << "x"; };
  auto has = [&](const char* f) { return std::filesystem::exists(root.path(f)); };
  EXPECT_EQ(DeleteGravlinProgram(), 1u);  // missing counts as deleted
  EXPECT_EQ(DelGravlinRetentiveFile(), 0u);
  put("/mnt/cfg/t5.cod");
  put("/mnt/cfg/t5.ret");
  GravlinRuntime = 0;
  EXPECT_EQ(DelGravlinFile(7), 7u);  // no runtime: nothing happens
  EXPECT_TRUE(has("/mnt/cfg/t5.cod"));
  GravlinRuntime = 1;
  EXPECT_EQ(DelGravlinFile(7), 1u);  // the retain file's deletion
  EXPECT_EQ(GravlinRuntime, 0);
  EXPECT_FALSE(has("/mnt/cfg/t5.cod"));
  EXPECT_FALSE(has("/mnt/cfg/t5.ret"));
}

TEST_F(Host, SystemCommandsGoThroughTheCommandRunner) {
  T5_SysCmd("sync");
  EXPECT_NE(root.read("/sim/commands.log").find("sync"), std::string::npos);
}

SerialOpenMode g_reopened{};
int g_reopenSlot = -1;
int FakeOpen(int slot, const SerialOpenMode* m) {
  g_reopenSlot = slot;
  g_reopened = *m;
  return 1;
}

// Without an IEC application nothing serves the runtime's link: the switch leaves the
// programming port and the network link with the controller.
TEST_F(Host, TheSwitchIsDeclinedWithoutAnIecApplication) {
  GravlinRuntime = 0;
  is_t5protocol = 1;  // as the debug switch leaves it before the call
  EXPECT_EQ(T5_Connect_Serial(), 0u);
  EXPECT_EQ(is_t5protocol, 0);
  EXPECT_EQ(IsCommMode_Zelan, 1);
  EXPECT_EQ(T5_Connect_Ethernet(), 0u);
  EXPECT_EQ(eth_conn, 0);
  EXPECT_EQ(IsCommMode_Zelan, 1);
}

TEST_F(Host, SerialPortGoesBackToTheCommandProtocol) {
  const SerialDriver saved = Vcomm_Drv[1];
  const u32 savedPort = ProgrammingPort;
  SerialOpenMode mode{2, 0, 8, 1, 0, 0x96};  // handed over: protocol nibble 6
  Vcomm_Drv[1].mode = &mode;
  Vcomm_Drv[1].Open = FakeOpen;
  ProgrammingPort = 1;
  g_reopenSlot = -1;
  GravlinRuntime = 1;  // as LoadGravlin leaves it for an IEC block
  T5_init = 0;
  Gravlin_init();
  T5_Connect_Serial();
  is_t5protocol = 1;
  g_now += 65001;
  Gravlin_Comm_service();
  EXPECT_EQ(IsCommMode_Zelan, 1);
  EXPECT_EQ(is_t5protocol, 0);
  EXPECT_EQ(mode.proto, 0x91);  // low bit set, bits 1-3 cleared, flags kept
  EXPECT_EQ(mode.baud, 2);
  EXPECT_EQ(g_reopenSlot, 1);
  EXPECT_EQ(g_reopened.baud, 5);  // reopened with a copy at baud index 5
  EXPECT_EQ(g_reopened.proto, 0x91);
  Vcomm_Drv[1] = saved;
  ProgrammingPort = savedPort;
}

TEST(KernelSequences, WithoutCodeOrDatabaseNothingRuns) {
  std::vector<u8> db(T5DB_TABLE, 0);
  const T5CodeImage code{};
  EXPECT_EQ(T5Def_ColdStart(nullptr, db.data(), "/mnt/cfg/t5.ret", nullptr, true, false, "t5"), 1u);
  EXPECT_EQ(T5Def_ColdStart(&code, nullptr, "/mnt/cfg/t5.ret", nullptr, true, false, "t5"), 1u);
  EXPECT_EQ(T5Def_HotStart(nullptr, db.data(), T5DB_TABLE, "/mnt/cfg/t5.ret", nullptr, false, "t5", 5), 1u);
  EXPECT_EQ(T5Def_HotStart(&code, db.data(), T5DB_TABLE, "/mnt/cfg/t5.ret", nullptr, false, "t5", 5), 1u);
  T5Def_Cycle(nullptr, 5, nullptr);
  T5Def_Stop(nullptr, nullptr, "/mnt/cfg/t5.ret", "t5");
  EXPECT_EQ(db, std::vector<u8>(T5DB_TABLE, 0));
}

}  // namespace

namespace {

// An application the VM stops says so: the console, %SR4 bit 0x0100 with the VM's
// error code and argument in %SR53..54, and the VM's error log.
TEST_F(Host, AStoppedApplicationIsReportedNotLeftSeemingToRun) {
  struct Case {
    const char* what;
    const char* text;
    const char* console;
    u32 fault;  // error code << 16 | argument
  } cases[] = {
      {"run-away", "app R\nprogram P\nloop:\n op 67 ~loop\nend\ntask Main P\n", "run-away loop", 69u << 16},
      {"missing function", "app M\nprogram P\n op 285 4000 0\nend\ntask Main P\n", "standard function failed",
       17u << 16 | 4000},
      {"unknown block", "app U\nclass NOSUCH required\ninstance I NOSUCH\nprogram P\nend\ntask Main P\n",
       "unknown block or function NOSUCH", 0},
  };
  std::filesystem::create_directories(root.path("/sim"));
  T5VMTic_SetBudget(1000);
  for (const Case& c : cases) {
    std::filesystem::remove(root.path("/sim/console.log"));
    SR_Put(4, 0);
    SR_Put32(53, 0xFFFFFFFFu);
    auto block = Block(c.text);
    ASSERT_TRUE(LoadGravlin(block)) << c.what;
    ASSERT_NE(pDB, nullptr) << c.what;
    Cycles(3, 10);
    EXPECT_TRUE(T5VM_State(pDB) & T5STATE_STOPPED) << c.what;
    const std::string console = root.read("/sim/console.log");
    EXPECT_NE(console.find(std::string("IEC application stopped: ") + c.console), std::string::npos)
        << c.what << ": " << console;
    EXPECT_EQ(console.find("IEC application stopped"), console.rfind("IEC application stopped")) << "told once";
    EXPECT_TRUE(SR_Get(4) & 0x0100) << c.what;
    EXPECT_EQ(SR_Get32(53), c.fault) << c.what;
    __Exit();
  }
  T5VMTic_SetBudget(0);
  SR_Put(4, 0);
}

}  // namespace

namespace {

TEST_F(Host, AnApplicationRefusedAtBuildIsToldOnTheConsole) {
  std::filesystem::create_directories(root.path("/sim"));
  auto block = Block("app F\nfunction PID\nvar X DINT\nprogram P\n op 286 PID 1 X 2\nend\ntask Main P\n");
  ASSERT_TRUE(LoadGravlin(block));
  EXPECT_EQ(pDB, nullptr);
  EXPECT_EQ(iVmAlive, 0);
  _VMThread();  // nothing to run, nothing breaks
  EXPECT_NE(root.read("/sim/console.log").find("IEC application refused at build (1)"), std::string::npos)
      << root.read("/sim/console.log");
}

}  // namespace
