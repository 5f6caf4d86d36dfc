// Key and touch rings, the system key register hand-over, and program-driven keys.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/main.h"
#include "hmi/keys.h"
#include "core/nvram.h"
#include "ladder/logic.h"
#include "platform/board/board_fixture.h"
#include "platform/touch.h"
#include "tools/ladasm/ladasm.h"

namespace {

struct Touch {
  u32 code;
  i32 x, y;
  bool operator==(const Touch&) const = default;
};
std::vector<Touch> g_seen;
u32 g_answer = 0;
u32 Seen(u32 code, i32 x, i32 y) {
  g_seen.push_back({code, x, y});
  return g_answer;
}

class KeysTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_EQ(KEY_Init(), 1);
    TimerISR();  // the first tick only sets the time base
    KEY_EnableFunctionKeys();
    PressKeyimageON = PressKeyimageOFF = 0;
    PressKeyDelay = PressKeyDelayCounter = 0;
    PressKeyON = 0;
    Sys_AutoLoad = 0;
    TCH_BeepEnable(1);
    g_seen.clear();
    g_answer = 0;
  }
  void TearDown() override {
    TCH_Close();
    Sys_AutoLoad = 0;
    BoardTest::TearDown();
  }
  // Key ring contents from the read position on.
  static std::vector<u16> Keys() {
    std::vector<u16> k;
    for (u16 i = KEY_outdex; i != KEY_index; i = static_cast<u16>((i + 1) % KEY_RING)) k.push_back(KEY_key[i]);
    return k;
  }
  static std::vector<Touch> Touches() {
    std::vector<Touch> t;
    for (u16 i = TCH_outdex; i != TCH_index; i = static_cast<u16>((i + 1) % TCH_RING))
      t.push_back({TCH_action[i], TCH_x[i], TCH_y[i]});
    return t;
  }
  // Board ticks of 1 ms until the buzzer goes quiet; how many it took.
  static int BeepTicks() {
    int n = 0;
    while (TCH_BuzzerOn() && n < 1000) {
      FakeClock::Advance(10);
      TimerISR();
      ++n;
    }
    return n;
  }
  std::string BeeperLog() {
    std::ifstream in(root.path("/sim/beeper.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

// Both rings keep one place free; when full, a release takes the newest entry's place
// (the key ring overwrites only the code) and anything else is dropped.
TEST_F(KeysTest, FullRingsKeepTheirCapacityAndLetAReleaseOverwriteTheNewest) {
  for (u32 k = 1; k <= 8; ++k) KEY_Press(k, static_cast<i32>(10 + k), 0);
  EXPECT_EQ(Keys(), (std::vector<u16>{1, 2, 3, 4, 5, 6, 7}));
  KEY_Press(255, 0, 0);
  EXPECT_EQ(Keys(), (std::vector<u16>{1, 2, 3, 4, 5, 6, 255}));
  EXPECT_EQ(KEY_sys[(KEY_index + KEY_RING - 1) % KEY_RING], 17);  // the second value stays

  for (i32 i = 0; i < 32; ++i) KEY_Press(512, i, 100 + i);
  std::vector<Touch> t = Touches();
  ASSERT_EQ(t.size(), 31u);
  EXPECT_EQ(t.back(), (Touch{512, 30, 130}));
  KEY_Press(512, 99, 99);
  KEY_Press(16, 13, 0);
  EXPECT_EQ(Touches().back(), (Touch{512, 30, 130}));
  KEY_Press(256, 40, 41);
  t = Touches();
  ASSERT_EQ(t.size(), 31u);
  EXPECT_EQ(t.back(), (Touch{256, 40, 41}));
  EXPECT_EQ(t[29], (Touch{512, 29, 129}));
}

// While a page opens function keys are dropped, except the release; touches and
// program-driven presses still go in.
TEST_F(KeysTest, DisabledFunctionKeysDropAllButTheRelease) {
  KEY_DisableFunctionKeys();
  KEY_Press(3, 0, 0);
  KEY_Press(26, 0, 0);
  KEY_Press(255, 0, 0);
  KEY_Press(16, 30, 0);
  KEY_Press(512, 5, 6);
  EXPECT_EQ(Keys(), (std::vector<u16>{255}));
  EXPECT_EQ(Touches(), (std::vector<Touch>{{16, 30, 0}, {512, 5, 6}}));
  KEY_EnableFunctionKeys();
  KEY_Press(3, 0, 0);
  EXPECT_EQ(Keys(), (std::vector<u16>{255, 3}));
}

// One call takes one key and one touch; the touch's answer is the result.
TEST_F(KeysTest, CheckTakesOneKeyAndOneTouchAndReturnsTheCallbacksAnswer) {
  EXPECT_EQ(KEY_Check(Seen), 0u);
  KEY_Press(4, 0, 0);
  KEY_Press(255, 0, 0);
  KEY_Press(512, 120, 80);
  KEY_Press(256, 121, 81);
  g_answer = 0x8002;
  EXPECT_EQ(KEY_Check(Seen), 0x8002u);
  EXPECT_EQ(SR_Get(56), 4);  // the key went to the system key register
  EXPECT_EQ(Keys(), (std::vector<u16>{255}));
  g_answer = 0;
  EXPECT_EQ(KEY_Check(Seen), 0u);
  EXPECT_EQ(SR_Get(56), 255);
  EXPECT_EQ(g_seen, (std::vector<Touch>{{512, 120, 80}, {256, 121, 81}}));
  EXPECT_EQ(KEY_Pending() + TCH_Pending(), 0);
  KEY_Press(512, 1, 2);
  EXPECT_EQ(KEY_Check(nullptr), 0u);  // taken, nobody to tell
  EXPECT_EQ(TCH_Pending(), 0);
}

// Keys click for 3 ticks; the release is silent; the system key opens the system
// menu (%SR3 = 1) unless a program loads automatically, when it is only passed on.
TEST_F(KeysTest, KeysClickAndTheSystemKeyOpensTheSystemMenu) {
  struct Case {
    u16 code, second;
    u8 autoLoad, keysLocked;
    int beep;
    u16 sr3;
  } cases[] = {
      {2, 0, 0, 0, 3, 0},    {255, 0, 0, 0, 0, 0},  {26, 0, 0, 0, 3, 1},  {26, 0, 1, 0, 0, 0},
      {26, 1, 0, 0, 3, 21},  {26, 1, 0, 1, 0, 0},   {2, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SR_Put(3, 0);
    SR_Put(56, 0);
    SR_Put(173, c.keysLocked);
    Sys_AutoLoad = c.autoLoad;
    KEY_Press(c.code, c.second, 0);
    KEY_Check(nullptr);
    EXPECT_EQ(BeepTicks(), c.beep) << c.code << "/" << c.second << " auto " << int(c.autoLoad);
    EXPECT_EQ(SR_Get(3), c.sr3) << c.code << "/" << c.second;
    EXPECT_EQ(SR_Get(56), c.code) << "every key reaches the system key register";
  }
  SR_Put(173, 0);
  // The simulated board logs each beep with its length.
  const std::string log = BeeperLog();
  EXPECT_NE(log.find("for 3 ms"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// The touch-downs at the front are skipped up to the first other event, never past
// the newest.
TEST_F(KeysTest, FlushDownsSkipsLeadingTouchDownsOnly) {
  struct Case {
    std::vector<u16> ring;
    std::vector<u16> left;
  } cases[] = {
      {{512, 512, 512, 256, 512}, {256, 512}},
      {{512, 512, 512}, {512}},
      {{256, 512, 512}, {256, 512, 512}},
      {{512}, {512}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    KEY_FlushTouch();
    for (u16 code : c.ring) KEY_Press(code, 1, 1);
    KEY_FlushDowns();
    std::vector<u16> left;
    for (const Touch& t : Touches()) left.push_back(static_cast<u16>(t.code));
    EXPECT_EQ(left, c.left);
  }
  KEY_Press(3, 0, 0);
  KEY_Flush();
  KEY_FlushTouch();
  EXPECT_EQ(KEY_Pending() + TCH_Pending(), 0);
}

namespace {

// The operands of one press-key instruction in the full form: key, condition bit.
struct Instr {
  std::vector<u16> words;
  LadderVm vm;
  explicit Instr(u16 key, u32 ref, std::vector<u16> tail = {}) {
    words = {key, static_cast<u16>(ref), static_cast<u16>(ref >> 16)};
    words.insert(words.end(), tail.begin(), tail.end());
    vm.base = vm.pc = words.data();
    vm.end = words.data() + words.size();
  }
  u8 Run(u8 enabled = 1) {
    vm.pc = words.data();
    return PressKeyProcess(vm, enabled);
  }
};

constexpr u32 kCond = ADDR_R;  // %R1 bit 0
void Cond(bool on) { plc_reg[(kCond - 0x400) / 8] = on ? 1 : 0; }

}  // namespace

// A held program-driven Enter: queued at the first call, 126 calls later, then every
// 51 calls; letting go queues one release.
TEST_F(KeysTest, HeldLadderEnterRepeatsAfter126ThenEvery51Calls) {
  RegTokLen_16b = 0;
  Instr enter(13, kCond);
  Cond(true);
  std::vector<int> queuedAt;
  for (int call = 1; call <= 240; ++call) {
    const u16 before = TCH_Pending();
    ASSERT_EQ(enter.Run(), 1);
    if (TCH_Pending() != before) queuedAt.push_back(call);
    KEY_FlushTouch();
  }
  EXPECT_EQ(queuedAt, (std::vector<int>{1, 127, 178, 229}));
  EXPECT_EQ(PressKeyimageON, 0x40000u);
  EXPECT_EQ(PressKeyON, 1);
  EXPECT_EQ(Keys(), std::vector<u16>{});
  Cond(false);
  EXPECT_EQ(enter.Run(), 1);  // the release is handled too
  EXPECT_EQ(Keys(), (std::vector<u16>{255}));
  EXPECT_EQ(PressKeyimageON, 0u);
  EXPECT_EQ(PressKeyimageOFF, 0x40000u);
  EXPECT_EQ(enter.Run(), 0);  // nothing more to let go
  EXPECT_EQ(Keys(), (std::vector<u16>{255}));
  // Pressed again: a fresh first repeat of 125, not 50.
  Cond(true);
  KEY_FlushTouch();
  EXPECT_EQ(enter.Run(), 1);
  EXPECT_EQ(Touches(), (std::vector<Touch>{{16, 13, 0}}));
  EXPECT_EQ(PressKeyDelayCounter, 125);
  EXPECT_EQ(PressKeyimageOFF, 0u);
}

// Function keys queue themselves as keys on every call and do not repeat-count; keys
// outside the table and a disabled rung do nothing but still step over the operands.
TEST_F(KeysTest, FunctionKeysQueueEveryCallAndOtherKeysAreRefused) {
  RegTokLen_16b = 0;
  Cond(true);
  Instr f3(3, kCond);
  EXPECT_EQ(f3.Run(), 1);
  EXPECT_EQ(f3.Run(), 1);
  EXPECT_EQ(Keys(), (std::vector<u16>{3, 3}));
  EXPECT_EQ(PressKeyimageON, 0x8u);
  EXPECT_EQ(TCH_Pending(), 0);

  Instr eight(8, kCond);
  EXPECT_EQ(eight.Run(), 0);
  Instr off(13, kCond, {1023, 2, 0xAAAA, 0xBBBB, 77});
  EXPECT_EQ(off.Run(0), 0);
  EXPECT_EQ(off.vm.pc, off.words.data() + 7);  // past the extra block, at the next word
  EXPECT_FALSE(off.vm.bad);
  EXPECT_EQ(TCH_Pending(), 0);
  Instr low(13, 1024);
  EXPECT_EQ(low.Run(), 0);  // not a plain register

  RegTokLen_16b = 1;
  std::vector<u16> compact = {30, static_cast<u16>(kCond), 9};
  LadderVm vm;
  vm.base = vm.pc = compact.data();
  vm.end = compact.data() + compact.size();
  EXPECT_EQ(PressKeyProcess(vm, 1), 1);
  EXPECT_EQ(vm.pc, compact.data() + 2);
  EXPECT_EQ(Touches(), (std::vector<Touch>{{16, 30, 0}}));
  RegTokLen_16b = 0;
}

// The IEC block works like the ladder instruction with its own last key.
TEST_F(KeysTest, IecPressKeyQueuesPressAndRelease) {
  EXPECT_EQ(T5_PressKeyProcess(31, 1), 1);
  EXPECT_EQ(T5_PressKeyProcess(31, 1), 1);
  EXPECT_EQ(Touches(), (std::vector<Touch>{{16, 31, 0}}));
  EXPECT_EQ(T5_PressKeyProcess(31, 0), 1);
  EXPECT_EQ(T5_PressKeyProcess(31, 0), 0);
  EXPECT_EQ(Keys(), (std::vector<u16>{255}));
  EXPECT_EQ(T5_PressKeyProcess(12, 1), 0);
}

// Opcode 391 in a scanned program: its result replaces the rung's power flow.
TEST_F(KeysTest, LadderScanQueuesTheKeyOfTheInstruction) {
  const std::vector<u16> program = {0x2000, 391, 28, 0x2001, 9};
  const std::vector<u8> block = LadAsm_Block(program, true);
  NV_EditorFeatures = 0x8000;
  plc_reg[(0x2000 - 0x400) / 8] = 0x3;  // %I1 and %I2 on
  S_Put(1, true);
  EXPECT_EQ(LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8)), -1);
  EXPECT_EQ(Touches(), (std::vector<Touch>{{16, 28, 0}}));
  S_Put(1, false);
  plc_reg[(0x2000 - 0x400) / 8] = 0x1;
  EXPECT_EQ(LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8)), -1);
  EXPECT_EQ(Keys(), (std::vector<u16>{255}));
}
