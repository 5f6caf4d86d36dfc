// On-line change: a new image is checked against the running database and bound
// to it in place; refusals are logged and leave the old application running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/olp_handshake.h"
#include "iec/runtime/olp_iec.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/gravlin.h"
#include "iec/runtime/t5cs.h"
#include "iec/cs_inject.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vmhot.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmtic.h"
#include "iec_fixture.h"
#include "support/temp_root.h"

namespace {

// Room for one more DINT; every class that a test grows is named here.
const char kBase[] = R"(app Plant
alloc DINT 3
heap 4096
var Count DINT retain = 7
var Flag BOOL = TRUE
var Wide LINT = -5
var Half INT = 300
var Delay TIME = 250
var Name STRING cap 5 = "abc"
var Spare STRING cap 3
var Level DINT = 11
task Main P
program P
  ADD Count Count 1
end
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}
// Declarations go before the program: its operands are resolved when it starts.
std::string With(const std::string& extra) { return Replace(kBase, "task Main", extra + "task Main"); }

u32 D32(BuiltDB& b, u32 i) { return T5_Get32(T5VM_Section(b.p(), T5S_D32) + 4 * i); }

std::vector<u16> LogCodes(u8* db) {
  std::vector<u16> out;
  u16 code, arg;
  u32 data;
  while (T5VMLog_Pop(db, &code, &arg, &data)) out.push_back(code);
  return out;
}

TEST(Hot, IdenticalImageIsAcceptedAndKeepsEveryValue) {
  BuiltDB b(Assemble(kBase));
  ASSERT_EQ(b.result, 0u);
  for (u32 t = 1; t <= 3; ++t) T5VM_Cycle(b.p(), 100 * t);
  T5_Set32(T5VM_Section(b.p(), T5S_D32) + 4 * 2, 99);  // Level changed by the process
  const u32 counted = D32(b, 1);
  const std::vector<u8> before(b.db);
  const auto img = Assemble(kBase);
  const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
  ASSERT_EQ(T5VM_CanHOTStart(next, b.p()), 0u);
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 400), 0u);
  for (u32 s : {T5S_D8, T5S_D16, T5S_D32, T5S_D64, T5S_TIME, T5S_STRBUF})
    EXPECT_EQ(0, std::memcmp(b.db.data() + T5_Get32(b.db.data() + 16 * s), before.data() + T5_Get32(before.data() + 16 * s),
                             T5VM_SectionSize(T5VM_Rec(b.p(), s))))
        << "section " << s;
  EXPECT_EQ(D32(b, 1), counted);
  T5VM_Cycle(b.p(), 500);
  EXPECT_EQ(D32(b, 1), 2 * counted);  // the new code (Count += Count) runs on the kept value
  EXPECT_EQ(T5VM_Code(b.p()), &next);
  T5VM_SetCode(b.p(), &b.code);  // the fixture's image outlives `next`
}

// A change that lands on midnight (stamp 0) is not taken for a first cycle: the start
// task does not run again.
TEST(Hot, AChangeAtMidnightDoesNotRunTheStartTaskAgain) {
  const std::string app = Replace(kBase, "task Main P\n", "task Main P\ntask @@B B\nprogram B\n  ADD Level Level 1\nend\n");
  BuiltDB b(Assemble(app));
  ASSERT_EQ(b.result, 0u);
  T5VM_Cycle(b.p(), 86399900);
  ASSERT_EQ(D32(b, 2), 18u);  // Level 11 + Count 7, once from @@B
  const auto img = Assemble(app);
  const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
  ASSERT_EQ(T5VM_CanHOTStart(next, b.p()), 0u);
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 0), 0u);
  T5VM_Cycle(b.p(), 100);
  EXPECT_EQ(D32(b, 2), 18u);
  EXPECT_EQ(T5_Get32(T5VM_Status(b.p()) + T5ST_SECONDS), 0u);  // 100 ms after midnight
  T5VM_SetCode(b.p(), &b.code);
}

TEST(Hot, OneMoreDintAboveTheBoundaryGetsItsInitialValue) {
  BuiltDB b(Assemble(kBase));
  ASSERT_EQ(b.result, 0u);
  T5VM_Cycle(b.p(), 100);
  T5_Set32(T5VM_Section(b.p(), T5S_D32) + 4 * 2, 99);
  const auto img = Assemble(With("var Added DINT = 42\n"));
  const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
  ASSERT_EQ(T5VM_CanHOTStart(next, b.p()), 0u);
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 200), 0u);
  EXPECT_EQ(D32(b, 1), 14u);  // Count kept
  EXPECT_EQ(D32(b, 2), 99u);  // Level kept, not re-initialised
  EXPECT_EQ(D32(b, 3), 42u);  // Added initialised
  EXPECT_EQ(T5_Get16(T5VM_Rec(b.p(), T5S_D32) + 10), 4u);  // the boundary moved above it
  const u8* name = T5VM_Ref(b.p(), T5_Get32(T5VM_Section(b.p(), T5S_STRPTR) + 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 2), name[1]), "abc");
  T5VM_SetCode(b.p(), &b.code);
}

TEST(Hot, ChangeModeKeepsIndexesOfAVariableDeclaredBeforeOldOnes) {
  BuiltDB b(Assemble(kBase));
  ASSERT_EQ(b.result, 0u);
  T5_Set32(T5VM_Section(b.p(), T5S_D32) + 4 * 2, 99);
  const std::string text = Replace(kBase, "var Level DINT = 11", "var Added DINT = 42\nvar Level DINT = 11");
  // A plain build would give Added the index of Level: the change would lose Level.
  const T5ImgResult r = T5Img_AssembleChange(text, b.image);
  ASSERT_EQ(r.error, "");
  const T5CodeImage next{r.image.data(), static_cast<u32>(r.image.size())};
  ASSERT_EQ(T5VM_CanHOTStart(next, b.p()), 0u);
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 200), 0u);
  EXPECT_EQ(D32(b, 2), 99u);
  EXPECT_EQ(D32(b, 3), 42u);
  T5VM_SetCode(b.p(), &b.code);
  // A build stamp of the text wins over the kept one.
  const T5ImgResult other = T5Img_AssembleChange(With("build 9\n"), b.image);
  EXPECT_EQ(T5VMCode_GetFullBuildStamp(T5CodeImage{other.image.data(), static_cast<u32>(other.image.size())}), 9u);
  EXPECT_NE(T5Img_AssembleChange(kBase, {}).error, "");
}

// One image per refusal code that the builder (or a patch of its bytes) can make.
struct Refusal {
  const char* what;
  u32 code;
  std::function<std::vector<u8>()> image;
  std::function<void(u8*)> db = nullptr;
  std::string base = kBase;  // the running application
};

std::vector<u8> Patched(const std::string& text, const std::function<void(std::vector<u8>&)>& patch) {
  auto img = Assemble(text);
  patch(img);
  return img;
}
u32 SizingItem(const std::vector<u8>& img, u32 n) { return T5_Get32(img.data() + 32) + 2 * n; }
// A data class's boundary item set to 0: below the running application's boundary.
std::function<std::vector<u8>()> BoundaryBelow(u32 item) {
  return [item] { return Patched(kBase, [item](auto& i) { T5_Set16(i.data() + SizingItem(i, item), 0); }); };
}
// Two instances of CTUR; the change lists its instances from `list` on (header word 7).
const std::string kTwoCounters = With("class CTUR\nclass CTDR\ninstance I CTUR\ninstance J CTUR\n");
u32 InstanceList(const std::vector<u8>& img) { return T5_Get32(img.data() + 28); }
// Task records of an image (header word 5): the offset of the last one.
u32 LastTask(const std::vector<u8>& img) {
  u32 rec = T5_Get32(img.data() + 20), last = rec;
  while (T5_Get16(img.data() + rec) != 0) last = rec, rec += T5_Get16(img.data() + rec);
  return last;
}
std::string EightTasks() {
  std::string t = "task Main P\n";
  for (int i = 2; i <= 8; ++i) t += "task T" + std::to_string(i) + " P\n";
  return Replace(kBase, "task Main P\n", t);
}

TEST(Hot, EachRefusalIsLoggedAndTheOldApplicationRunsOn) {
  const std::vector<Refusal> cases = {
      {"image check", 43, [] { return std::vector<u8>(8, 0); }},
      {"signature", 29, [] { return Assemble(kBase); }, [](u8* db) { T5_Set32(T5VM_Section(db, T5S_CONTEXT), 1); }},
      {"application word", 76, [] { return Patched(kBase, [](auto& i) { T5_Set32(i.data() + 60, 5); }); }},
      {"name", 44, [] { return Assemble(Replace(kBase, "app Plant", "app Other")); }},
      {"build stamp", 26, [] { return Assemble(With("build 12345\n")); }},
      {"breakpoint", 72, [] { return Assemble(kBase); },
       [](u8* db) { T5VM_SetState(db, T5VM_State(db) | T5STATE_BREAKS); }},
      {"stopped in a program", 73, [] { return Assemble(kBase); },
       [](u8* db) { T5_Set32(T5VMPrg_Entry(db, 1) + T5PRG_RESUME, 4); }},
      {"SFC checksum", 27, [] {
         return Patched(kBase, [](auto& i) { T5_Set32(i.data() + T5_Get32(i.data() + 8) + 40, 77); });
       }},
      {"one 8-bit variable more", 53, [] { return Assemble(With("var More BOOL\n")); }},
      {"one 16-bit variable more", 54, [] { return Assemble(With("var More INT\n")); }},
      {"32-bit room changed", 55, [] { return Assemble(Replace(kBase, "alloc DINT 3", "alloc DINT 4")); }},
      {"one 64-bit variable more", 56, [] { return Assemble(With("var More LINT\n")); }},
      {"one TIME variable more", 57, [] { return Assemble(With("var More TIME\n")); }},
      {"one string more", 58, [] { return Assemble(With("var More STRING cap 2\n")); }},
      {"8-bit boundary below", 153, [] { return Patched(kBase, [](auto& i) { T5_Set16(i.data() + SizingItem(i, 2), 0); }); }},
      {"string buffer", 62, [] { return Assemble(Replace(kBase, "Spare STRING cap 3", "Spare STRING cap 30")); }},
      {"string capacity", 63, [] { return Assemble(Replace(kBase, "Spare STRING cap 3", "Spare STRING cap 2")); }},
      {"instance data", 64, [] {
         return Patched(kBase, [](auto& i) { T5_Set32(i.data() + T5_Get32(i.data() + 28) + 12, 1u << 20); });
       }},
      {"instances", 59, [] { return Assemble(Replace(kBase, "task Main", "class C\ninstance I C\ntask Main")); }},
      {"variable map", 48, [] {
         return Patched(kBase, [](auto& i) { T5_Set16(i.data() + T5_Get32(i.data() + 64) + 6, 0x200); });
       }},
      {"program list", 67, [] { return Assemble(With("program Q\nend\n")); }},
      {"custom functions", 60, [] { return Assemble(Replace(kBase, "task Main", "function F\ntask Main")); }},
      {"program kind", 66, [] { return Assemble(Replace(kBase, "program P\n", "program P mode 3\n")); }},
      {"external variables", 61, [] { return Assemble(With("xv 2\n")); }},
      {"resources", 23, [] { return Assemble(kBase); }, [](u8* db) { ASSERT_EQ(T5VMRsc_CreateArray(db, 1, 4, 4), 1u); }},
      {"active timers", 25, [] { return Assemble(With("timers 4\n")); }},
      {"CT segment", 46, [] { return Assemble(With("ct 64 32\n")); }},
      {"retain stamp", 28, [] { return Assemble(With("stamp 5\n")); }},
      {"call stack", 37, [] { return Assemble(With("stack 64\n")); }},
      {"16-bit boundary below", 154, BoundaryBelow(8)},
      {"32-bit boundary below", 155, BoundaryBelow(14)},
      {"64-bit boundary below", 156, BoundaryBelow(20)},
      {"TIME boundary below", 157, BoundaryBelow(26)},
      {"string boundary below", 158, BoundaryBelow(32)},
      {"an instance's class changed", 65,
       [] { return Assemble(Replace(kTwoCounters, "instance J CTUR", "instance J CTDR")); }, nullptr, kTwoCounters},
      {"fewer instances listed", 159, [] {
         return Patched(kTwoCounters, [](auto& i) { T5_Set16(i.data() + InstanceList(i) + 16 + 8 + 2, 0); });
       }, nullptr, kTwoCounters},
      {"external variables in use below", 161, [] {
         return Patched(With("xv 2\n"), [](auto& i) { T5_Set16(i.data() + SizingItem(i, 41), 0); });
       }, nullptr, With("xv 2\n")},
      // A ninth task is refused by the image check itself, before the task count (49) is asked.
      {"nine tasks", 43, [] {
         return Patched(EightTasks(), [](auto& i) { T5_Set16(i.data() + LastTask(i), 4); });
       }},
  };
  for (const Refusal& k : cases) {
    SCOPED_TRACE(k.what);
    BuiltDB b(Assemble(k.base));
    ASSERT_EQ(b.result, 0u);
    T5VM_Cycle(b.p(), 100);
    LogCodes(b.p());
    if (k.db) k.db(b.p());
    const auto img = k.image();
    const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
    const std::vector<u8> before(b.db);
    EXPECT_EQ(T5VM_CanHOTStart(next, b.p()), k.code);
    const auto logged = LogCodes(b.p());
    if (k.code == 43) EXPECT_TRUE(logged.empty());
    else EXPECT_EQ(logged, std::vector<u16>{static_cast<u16>(k.code == 44 ? 1 : k.code)});
    EXPECT_EQ(T5VM_Code(b.p()), &b.code);
    // Only the check ran: the old code cycles on.
    if (k.code == 29) T5_Set32(T5VM_Section(b.p(), T5S_CONTEXT), T5VM_SIGNATURE);
    if (k.code == 72) T5VM_SetState(b.p(), T5VM_State(b.p()) & ~T5STATE_BREAKS);
    if (k.code == 73) T5_Set32(T5VMPrg_Entry(b.p(), 1) + T5PRG_RESUME, 0);
    if (k.code == 23) T5VMRsc_FreeAll(b.p());
    T5VM_Cycle(b.p(), 200);
    EXPECT_EQ(D32(b, 1), 28u);
  }
}

// An image with one AS-i master and no variables behind it: the running application
// has none, so AS-i refuses it.
std::vector<u8> WithAsiMaster(std::vector<u8> img) {
  const u32 at = static_cast<u32>(img.size());
  img.resize(img.size() + 20 + 24, 0);
  T5_Set16(img.data() + at, 1);
  T5_Set32(img.data() + T5_Get32(img.data() + 40) + 4 * 3, at);  // extension slot 3
  return img;
}

// Where several field buses refuse a change, the code names the first of them in the
// order Modbus, AS-i, CAN, exchange.
TEST(Hot, SeveralBusRefusalsAnswerTheFirstInModbusAsiCanExchangeOrder) {
  const std::string modbus = "mbdevice 1 127.0.0.1\n", can = "canslots 1\ncanport can0\n",
                    exchange = "exchange 127.0.0.1 9000\nimport Level 5\n";
  struct Case {
    const char* what;
    std::string lines;
    bool asi;
    u32 code;
  };
  const Case cases[] = {
      {"Modbus alone", modbus, false, 50},        {"AS-i alone", "", true, 39},
      {"CAN alone", can, false, 51},              {"exchange alone", exchange, false, 52},
      {"CAN and Modbus", can + modbus, false, 50}, {"CAN and AS-i", can, true, 39},
      {"exchange and AS-i", exchange, true, 39},  {"exchange and CAN", exchange + can, false, 51},
      {"all four", modbus + can + exchange, true, 50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    BuiltDB b(Assemble(kBase));
    ASSERT_EQ(b.result, 0u);
    T5VM_Cycle(b.p(), 100);
    LogCodes(b.p());
    auto img = Assemble(With(k.lines));
    if (k.asi) img = WithAsiMaster(img);
    const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
    EXPECT_EQ(T5VM_CanHOTStart(next, b.p()), k.code);
    EXPECT_EQ(LogCodes(b.p()), std::vector<u16>{static_cast<u16>(k.code)});
  }
}

TEST(Hot, UndoGoesBackToThePreviousImage) {
  BuiltDB b(Assemble(kBase));
  ASSERT_EQ(b.result, 0u);
  const auto img = Assemble(With("var Added DINT = 42\n"));
  const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 200), 0u);
  EXPECT_EQ(T5VM_UndoHOTChange(b.code, b.p(), 300), 0u);
  EXPECT_EQ(T5VM_Code(b.p()), &b.code);
  EXPECT_EQ(T5_Get16(T5VM_Rec(b.p(), T5S_D32) + 12), 3u);  // Added is out of use again
  EXPECT_EQ(D32(b, 1), 7u);  // nothing cycled
}

// The host: the change image comes by requests 2-4 (image kind 3), then request 8.
class HostChange : public ::testing::Test {
 protected:
  static u32 Now() { return now; }
  void SetUp() override {
    std::filesystem::create_directories(root.path("/mnt/cfg"));
    now = 1000;
    T5_SetTickSource(Now);
  }
  void TearDown() override {
    __Exit();
    GravlinRuntime = 0;
    OLPMode = 0;
    SR_Put(193, 0);
    T5_SetTickSource(nullptr);
  }
  u32 Serve(u16 kind, const T5CSLoadInfo* load = nullptr) {
    CsPost(CsFrame(static_cast<u8>(kind), load ? CsLoadData(*load) : CsStartData({0, 0, "t5"})));
    _Serve();
    if (kind == T5CSRQ_CHANGE && !(csData.slots[0].flags & T5CSF_ANSWER)) {
      // A change is answered once its code ran a cycle.
      Cycles(1);
      _Serve();
    }
    const int r = CsTakeAnswer();
    EXPECT_GE(r, 0);
    return static_cast<u32>(r);
  }
  void Download(const std::vector<u8>& img) {
    T5CSLoadInfo load{3, 0, "t5", nullptr};
    ASSERT_EQ(Serve(T5CSRQ_LOAD, &load), 0u);
    for (size_t at = 0; at < img.size(); at += 100) {
      load.length = static_cast<u32>(std::min<size_t>(100, img.size() - at));
      load.data = img.data() + at;
      ASSERT_EQ(Serve(T5CSRQ_LOADCHUNK, &load), 0u);
    }
    load.length = 0;
    ASSERT_EQ(Serve(T5CSRQ_ENDLOAD, &load), 0u);
  }
  // Starts the application of `text` as the controller does from its ladder block.
  static bool Load(const std::string& text) {
    const auto item = T5Img_Item0(T5Img_Assemble(text));
    std::vector<u8> block(8 + item.size());
    T5_Set32(block.data() + 4, static_cast<u32>(item.size()));
    std::memcpy(block.data() + 8, item.data(), item.size());
    return LoadGravlin(block);
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) {
      _VMThread();
      now += 100;
    }
  }
  u32 D32(u32 i) { return T5_Get32(T5VM_Section(pDB, T5S_D32) + 4 * i); }
  static inline u32 now = 0;
  TempRoot root;
};

TEST_F(HostChange, ChangeWithTheScanRunningKeepsValuesAndInitialisesTheNewDint) {
  ASSERT_TRUE(Load(kBase));
  Cycles(5);
  ASSERT_NE(pDB, nullptr);
  const u32 counted = D32(1);
  EXPECT_GT(counted, 7u);  // Count doubles each cycle (ADD Count Count var1)
  Download(Assemble(With("var Added DINT = 42\n")));
  CsPost(CsFrame(T5CSRQ_CHANGE, CsStartData({0, 0, "t5"})));
  _Serve();
  ASSERT_NE(pDB, nullptr);
  EXPECT_EQ(D32(1), counted);
  EXPECT_EQ(D32(3), 42u);
  // Over the IEC link alone the change is finished: no on-line handshake is left open.
  EXPECT_EQ(SR_Get(193), 0);
  EXPECT_EQ(OLPMode, 0);
  EXPECT_TRUE(T5_Get32(T5VM_Status(pDB) + T5ST_OPTIONS) & 0x10);
  // The answer waits for the changed code's first cycle.
  EXPECT_FALSE(csData.slots[0].flags & T5CSF_ANSWER);
  Cycles(1);
  EXPECT_EQ(D32(1), 2 * counted);  // no scan lost: the next cycle runs the new code
  _Serve();
  EXPECT_EQ(CsTakeAnswer(), 0);
  ASSERT_EQ(_Stop(), 0u);
  // The stop saved the new code over the old one.
  EXPECT_EQ(root.read("/mnt/cfg/t5.cod").size(), Assemble(With("var Added DINT = 42\n")).size());
}

// A CT-initialised variable has its value after the download and after a change
// that adds a CT part with an initial value of its own.
TEST_F(HostChange, CtInitialValuesAfterDownloadAndAfterAChange) {
  const std::string base = "app Ct\nct 16 8\nctinit 0 42 0 0 0\nvar C DINT\nvar Off DINT = 0\nvar E DINT\n"
                           "var Off2 DINT = 8\ntask Main P\nprogram P\n op 531 2 C Off\nend\n";
  ASSERT_TRUE(Load(base));
  Cycles(2);
  ASSERT_NE(pDB, nullptr);
  EXPECT_EQ(D32(1), 42u);
  T5VMTic_SetCTSegItem(pDB, 2, 1, 2);  // C = 42 stored back: the part in use keeps its data
  Download(Assemble(Replace(Replace(base, "ct 16 8\n", "ct 16 12\nctinit 8 9 0 0 0\n"), " op 531 2 C Off\n",
                            " op 531 2 C Off\n op 531 2 E Off2\n")));
  EXPECT_EQ(Serve(T5CSRQ_CHANGE), 0u);
  Cycles(1);
  EXPECT_EQ(D32(1), 42u);
  EXPECT_EQ(D32(3), 9u);  // the new CT part took its initial value
  EXPECT_EQ(T5_Get32(T5VM_Section(pDB, T5S_CONTEXT) + 24), 12u);
}

// With a programming link in on-line mode, the change takes its part of that link's
// handshake (the link then sends the on-line block that ends it); without one it takes
// none, and on-line mode stays as the link left it.
TEST_F(HostChange, ChangeInAProgrammingLinksOnLineModeTakesItsHandshake) {
  struct Case {
    u8 olpMode;
    u16 handshake;
  };
  for (const Case c : {Case{1, kOlpAsk | kOlpInstall}, Case{0, 0}}) {
    SCOPED_TRACE("on-line mode " + std::to_string(c.olpMode));
    ASSERT_TRUE(Load(kBase));
    Cycles(2);
    OLPMode = c.olpMode;
    Download(Assemble(With("var Added DINT = 42\n")));
    EXPECT_EQ(Serve(T5CSRQ_CHANGE), 0u);
    EXPECT_EQ(SR_Get(193), c.handshake);
    EXPECT_EQ(OLPMode, c.olpMode);
    TearDown();
    SetUp();
  }
}

TEST_F(HostChange, RefusedChangeLeavesTheApplicationRunning) {
  ASSERT_TRUE(Load(kBase));
  Cycles(2);
  const u32 counted = D32(1);
  Download(Assemble(With("var More BOOL\n")));
  EXPECT_EQ(Serve(T5CSRQ_CHANGE), 53u);
  EXPECT_EQ(OLPMode, 0);
  Cycles(1);
  EXPECT_EQ(D32(1), 2 * counted);
  // A second change finds the change record free again.
  Download(Assemble(kBase));
  EXPECT_EQ(Serve(T5CSRQ_CHANGE), 0u);
}

// The whole way: a change while the scan runs, the controller's completion into the
// ladder block and its file, then a restart from that file runs the new code.
TEST_F(HostChange, ARestartAfterTheCompletedChangeRunsTheNewCode) {
  const std::string changed =
      Replace(With("var Added DINT = 42\n"), "  ADD Count Count 1\n", "  ADD Count Count 1\n  ADD Added Added Level\n");
  T5ImgResult r;
  r.image = Assemble(kBase);
  const auto item = T5Img_Item0(r);
  std::memcpy(ladder_bl + BLK_HDR, item.data(), item.size());
  Blk_SetHeader(ladder_bl, crc16(ladder_bl + BLK_HDR, static_cast<u32>(item.size())), static_cast<u32>(item.size()));
  const u32 olpLen = OLP_SLOT_BYTES + 4 + 4;
  std::memset(ladder_olp + BLK_HDR, 0, olpLen);
  Blk_SetHeader(ladder_olp, crc16(ladder_olp + BLK_HDR, olpLen), olpLen);
  GravlinStart();
  ASSERT_NE(pDB, nullptr);
  Cycles(3);
  Download(Assemble(changed));
  ASSERT_EQ(Serve(T5CSRQ_CHANGE), 0u);  // answered after the changed code's first cycle
  Cycles(1);
  EXPECT_EQ(D32(3), 42u + 2 * 11);  // the new code runs at once, on the kept Level
  ASSERT_TRUE(OlpInstallIecChange());
  // Power off and on: the runtime goes, the ladder block comes back from its file.
  GravlinStop();
  std::memset(ladder_bl, 0, BLK_HDR + Blk_Len(ladder_bl));
  ASSERT_EQ(LoadLadder(), 1);
  ASSERT_NE(pDB, nullptr);
  EXPECT_EQ(root.read("/mnt/cfg/t5.cod"), std::string(reinterpret_cast<const char*>(Assemble(changed).data()),
                                                       Assemble(changed).size()));
  EXPECT_EQ(D32(3), 42u);  // a cold start of the new application
  Cycles(3);
  EXPECT_EQ(D32(3), 42u + 3 * 11);
  GravlinStop();
  std::memset(ladder_bl, 0, BLK_HDR + Blk_Len(ladder_bl));
  std::memset(ladder_olp, 0, BLK_HDR + olpLen);
  SR_Put(23, 0);
  SR_Put32(11, 0);
}

}  // namespace

namespace {

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The controller's completion: the update goes into the ladder block and t5.cod.
TEST(HotCompletion, UpdateReplacesTheCodeOfTheLadderBlockAndItsFile) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  const auto oldImg = Assemble(kBase);
  const auto newImg = Assemble(With("var Added DINT = 42\n"));
  T5ImgResult r;
  r.image = oldImg;
  const auto item = T5Img_Item0(r);
  std::memcpy(ladder_bl + BLK_HDR, item.data(), item.size());
  Blk_SetHeader(ladder_bl, crc16(ladder_bl + BLK_HDR, static_cast<u32>(item.size())), static_cast<u32>(item.size()));
  // On-line block: binding slots, a marker word, then the ladder program.
  const u32 olpLen = OLP_SLOT_BYTES + 4 + 6;
  std::memset(ladder_olp + BLK_HDR, 0, olpLen);
  T5_Set32(ladder_olp + BLK_HDR + 4 * 7, 0x1234);  // slot 7
  std::memcpy(ladder_olp + BLK_HDR + OLP_SLOT_BYTES + 4, "LADDER", 6);
  Blk_SetHeader(ladder_olp, crc16(ladder_olp + BLK_HDR, olpLen), olpLen);
  EXPECT_FALSE(OlpInstallIecChange());  // no update file yet: nothing moves
  EXPECT_EQ(Blk_Len(ladder_bl), item.size());
  WriteFile(root.path("/mnt/cfg/t5.upd"), std::string(newImg.begin(), newImg.end()));
  ASSERT_TRUE(OlpInstallIecChange());
  const u32 len = Blk_Len(ladder_bl);
  EXPECT_EQ(len, olpLen + 12 + newImg.size());
  EXPECT_TRUE(Blk_Valid(ladder_bl, LADDER_BL_SIZE, 1, LADDER_BL_CAPACITY));
  EXPECT_EQ(SR_Get(23), Blk_Crc(ladder_bl));
  std::vector<u8> image;
  std::vector<u32> slots;
  ASSERT_TRUE(T5Img_SplitItem0(std::vector<u8>(ladder_bl + BLK_HDR, ladder_bl + BLK_HDR + len), &image, &slots));
  EXPECT_EQ(image, newImg);
  EXPECT_EQ(slots[7], 0x1234u);
  EXPECT_EQ(0, std::memcmp(ladder_bl + BLK_HDR + 16 + newImg.size() + OLP_SLOT_BYTES, "LADDER", 6));
  EXPECT_EQ(root.read("/mnt/cfg/t5.cod"), std::string(newImg.begin(), newImg.end()));
  EXPECT_EQ(T5_Get32(ladder_olp + BLK_HDR + OLP_SLOT_BYTES), 1u);
  EXPECT_TRUE(Blk_Valid(ladder_olp, LADDER_BL_SIZE, 1, LADDER_BL_CAPACITY));
  // An update that cannot fit the ladder block leaves it as it is.
  WriteFile(root.path("/mnt/cfg/t5.upd"), std::string(LADDER_BL_CAPACITY, 'x'));
  EXPECT_FALSE(OlpInstallIecChange());
  EXPECT_EQ(Blk_Len(ladder_bl), len);
  std::memset(ladder_bl, 0, BLK_HDR + len);
  std::memset(ladder_olp, 0, BLK_HDR + olpLen);
  SR_Put(23, 0);
  SR_Put32(11, 0);
}

}  // namespace
