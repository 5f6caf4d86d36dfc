// The translated form against the checked path: random programs of the plain
// instructions, jumps, calls and skips, with good and bad operands, stack under-
// and overflows and truncated ends, in both operand forms, run both ways from the
// same registers and stacks. Results, fault positions, registers and stacks agree.
#include <algorithm>
#include <random>

#include "platform/fpga.h"
#include "tests/ladder/ladder_fixture.h"
#include "support/soak.h"

namespace {

struct Outcome {
  i32 result = 0;
  std::vector<u8> reg, old;
  std::vector<u8> lstack;
  std::vector<u16> wstack;
  u32 ldepth = 0, wdepth = 0;
  u8 calls = 0;
};

class Translate : public LadderTest {
 protected:
  // A clock that stands still: both ways see the same tick in the registers.
  static void FixedClock(timespec* ts) { *ts = timespec{100, 0}; }
  void SetUp() override {
    LadderTest::SetUp();
    FPGA_SetClockSource(FixedClock);
    FPGA_ResetTickBase();
  }
  void TearDown() override {
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
  }

  std::mt19937 rng{20261213};
  u32 Pick(u32 lo, u32 hi) { return std::uniform_int_distribution<u32>(lo, hi)(rng); }

  // A register operand: mostly good, sometimes an escape, below the file, near its end.
  void Word(std::vector<u16>& p, bool compact) {
    const u32 r = Pick(0, 19);
    if (compact) {
      if (r == 0) p.push_back(static_cast<u16>(Pick(0, 0x3FF)));
      else if (r == 1) p.insert(p.end(), {0x06F0, static_cast<u16>(Pick(0, 0xFFFF))});
      else if (r == 2) p.insert(p.end(), {0x06F1, static_cast<u16>(Pick(0, 0xFFFF))});
      else p.push_back(static_cast<u16>(0x400 + 16 * Pick(0, 300) + Pick(0, 1) * 8));
      return;
    }
    u32 a;
    if (r == 0) a = Pick(0, 0x3FF);
    else if (r == 1) a = WIN_T + 16 * Pick(0, 20);
    else if (r == 2) a = 0x400 + 16 * (PLC_REG_WORDS - Pick(0, 3));
    else if (r == 3) a = Pick(0, 0xFFFFFFFFu);
    else a = 0x400 + 16 * Pick(0, 300);
    p.insert(p.end(), {static_cast<u16>(a), static_cast<u16>(a >> 16)});
  }
  // A bit operand of contacts and coils.
  void Bit(std::vector<u16>& p, bool compact) {
    const u32 r = Pick(0, 15);
    u32 a = r == 0 ? Pick(0, 0x3FF) : 0x400 + Pick(0, 8 * 700);
    if (!compact && r == 1) a = 0x400 + 8 * (PLC_REG_SIZE - Pick(0, 1));
    if (compact) {
      p.push_back(static_cast<u16>(a));
    } else {
      p.insert(p.end(), {static_cast<u16>(a), static_cast<u16>(a >> 16)});
    }
  }

  // The shapes of rungs the translation takes as one op: contacts in series and
  // parallel then a coil, and two loads, an operation and a store or coil; now
  // and then with a bad operand or an operation that does not belong.
  void Rung(std::vector<u16>& p, bool compact) {
    static const u16 kCoil[] = {38, 52, 53, 54};
    if (Pick(0, 1)) {
      p.push_back(static_cast<u16>(0x400 + Pick(0, 8 * 700)));
      for (u32 k = Pick(0, 5); k > 0; --k) {
        if (Pick(0, 4) == 0) p.push_back(32);  // NOT
        p.push_back(static_cast<u16>(0x400 + Pick(0, 8 * 700)));
        p.push_back(std::array<u16, 6>{35, 36, 35, 36, 60, 61}[Pick(0, 5)]);
      }
      if (Pick(0, 3)) {
        p.push_back(kCoil[Pick(0, 3)]);
        Bit(p, compact);
      }
      return;
    }
    static const u16 kOp16[] = {100, 101, 102, 120, 121, 122, 160, 161, 162, 163, 164, 165};
    static const u16 kOp32[] = {104, 105, 106, 124, 125, 126, 128, 129, 130, 131, 166};
    const bool wide = Pick(0, 1);
    if (Pick(0, 1)) p.push_back(static_cast<u16>(0x400 + Pick(0, 8 * 700)));  // a contact in front
    for (int k = 0; k < 2; ++k) {
      if (Pick(0, 1)) {
        p.push_back(wide ? 83 : 80);
        Word(p, compact);
      } else {
        p.push_back(wide ? 84 : 81);
        p.push_back(static_cast<u16>(Pick(0, 3) ? Pick(0, 70000) : Pick(0, 0xFFFF)));
        if (wide) p.push_back(static_cast<u16>(Pick(0, 2) ? Pick(0, 2) : std::array<u16, 3>{0x7F80, 0x3FC0, 0xC2F0}[Pick(0, 2)]));
      }
    }
    const u16 op = wide ? kOp32[Pick(0, std::size(kOp32) - 1)] : kOp16[Pick(0, std::size(kOp16) - 1)];
    p.push_back(op);
    if (Pick(0, 3)) {
      if (op >= 160) {
        p.push_back(kCoil[Pick(0, 3)]);
        Bit(p, compact);
      } else {
        p.push_back(wide ? (Pick(0, 5) ? 85 : 82) : (Pick(0, 5) ? 82 : 85));
        Word(p, compact);
      }
    }
    if (Pick(0, 2) == 0) p.push_back(55);  // DROP
  }

  std::vector<u16> Program(bool compact) {
    static const u16 kPlain[] = {32, 33, 34, 35, 36, 55, 56, 60, 61, 62, 63, 64, 65, 100, 101, 102, 103, 104, 105,
                                 106, 107, 120, 121, 122, 124, 125, 126, 128, 129, 130, 131, 160, 161, 162, 163, 164,
                                 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 66, 67, 72, 9};
    static const u16 kWord[] = {78, 79, 80, 82, 83, 85, 87};
    std::vector<u16> p;
    const u32 n = Pick(1, 40);
    for (u32 k = 0; k < n; ++k) {
      const u32 r = Pick(0, 99);
      if (Pick(0, 3) == 0) {
        Rung(p, compact);
        continue;
      }
      if (r < 20) {
        p.push_back(static_cast<u16>(0x400 + Pick(0, 8 * 700)));  // contact
      } else if (r < 30) {
        p.push_back(static_cast<u16>(std::array<u16, 5>{31, 38, 52, 53, 54}[Pick(0, 4)]));
        Bit(p, compact);
      } else if (r < 50) {
        p.push_back(kPlain[Pick(0, std::size(kPlain) - 2)]);
      } else if (r < 65) {
        p.push_back(kWord[Pick(0, std::size(kWord) - 1)]);
        Word(p, compact);
      } else if (r < 75) {
        const u16 op = std::array<u16, 3>{81, 86, 84}[Pick(0, 2)];
        p.push_back(op);
        p.push_back(static_cast<u16>(Pick(0, 0xFFFF)));
        if (op == 84) p.push_back(static_cast<u16>(Pick(0, 3) ? Pick(0, 2) : 0x7F80));
      } else if (r < 83) {
        const u16 op = std::array<u16, 4>{90, 95, 92, 96}[Pick(0, 3)];
        p.push_back(op);
        Word(p, compact);
        if (op == 90 || op == 95) Word(p, compact);
        else p.push_back(static_cast<u16>(Pick(0, 0xFFFF)));
        if (op == 96) p.push_back(static_cast<u16>(Pick(0, 0xFFFF)));
      } else if (r < 93) {
        // Jumps and calls a few words ahead (a loop would run the whole work
        // budget), returns.
        const u16 op = std::array<u16, 5>{70, 71, 73, 74, 68}[Pick(0, 4)];
        p.push_back(op);
        const i32 d = static_cast<i32>(Pick(0, 8)) - (Pick(0, 9) ? 0 : 1);
        if (op != 74) p.push_back(static_cast<u16>(d));
        if (op == 68) p.push_back(d < 0 ? 0xFFFF : 0);
      } else if (r < 95) {
        static const u16 kStop[] = {0, 8, 10, 30, 37, 42, 49, 57, 59, 197, 198, 218, 229, 255, 259, 0x3FF};
        p.push_back(kStop[Pick(0, std::size(kStop) - 1)]);  // words no instruction uses
      } else if (r < 97) {
        p.push_back(std::array<u16, 3>{39, 40, 48}[Pick(0, 2)]);  // selector and screen
        p.push_back(static_cast<u16>(Pick(0, 3)));
      } else {
        p.push_back(9);
      }
    }
    if (Pick(0, 3)) p.push_back(9);
    return p;
  }

  Outcome RunOnce(const std::vector<u8>& block, bool translated) {
    const u16* prog = reinterpret_cast<const u16*>(block.data() + 8);
    const u32 words = LE_Get32(block.data() + 4) / 2;
    Outcome o;
    o.result = translated ? LogicRun(prog, words) : LogicRunChecked(prog, words);
    o.reg.assign(plc_reg, plc_reg + PLC_REG_SIZE);
    o.old.assign(old_reg, old_reg + PLC_REG_SIZE);
    o.lstack.assign(l_stack, l_stack + L_STACK_SIZE);
    o.wstack.assign(w_stack, w_stack + w_stack_depth);
    o.ldepth = l_stack_depth;
    o.wdepth = w_stack_depth;
    o.calls = call_stack_index;
    return o;
  }

  // Runs two scans both ways from the same state and compares after each.
  void Compare(const std::vector<u8>& block, bool compact, const std::string& what) {
    std::vector<u8> reg(plc_reg, plc_reg + PLC_REG_SIZE), old(old_reg, old_reg + PLC_REG_SIZE);
    std::vector<u8> ls(L_STACK_SIZE);
    for (auto& v : ls) v = static_cast<u8>(Pick(0, 2) == 0 ? 0 : Pick(0, 255));
    NV_EditorFeatures = compact ? 0x8000 : 0;
    std::vector<Outcome> got[2];
    for (int way = 0; way < 2; ++way) {
      std::copy(reg.begin(), reg.end(), plc_reg);
      std::copy(old.begin(), old.end(), old_reg);
      std::copy(ls.begin(), ls.end(), l_stack);
      old_change_screen = 0;
      S_Put(1, true);
      for (int scan = 0; scan < 2; ++scan) got[way].push_back(RunOnce(block, way == 1));
    }
    for (int scan = 0; scan < 2; ++scan) {
      const Outcome& a = got[0][scan];
      const Outcome& b = got[1][scan];
      ASSERT_EQ(a.result, b.result) << what << " scan " << scan;
      ASSERT_EQ(a.ldepth, b.ldepth) << what;
      ASSERT_EQ(a.wdepth, b.wdepth) << what;
      ASSERT_EQ(a.calls, b.calls) << what;
      ASSERT_EQ(a.lstack, b.lstack) << what;
      ASSERT_EQ(a.wstack, b.wstack) << what;
      const auto reg = std::mismatch(a.reg.begin(), a.reg.end(), b.reg.begin());
      ASSERT_TRUE(reg.first == a.reg.end()) << what << "register byte " << (reg.first - a.reg.begin());
      const auto old = std::mismatch(a.old.begin(), a.old.end(), b.old.begin());
      ASSERT_TRUE(old.first == a.old.end()) << what << "old register byte " << (old.first - a.old.begin());
    }
  }

  static std::string Dump(const std::vector<u16>& p) {
    std::string s;
    for (u16 w : p) s += std::to_string(w) + " ";
    return s;
  }
};

TEST_F(Translate, RandomProgramsRunAsOnTheCheckedPath) {
  for (u8* r : {plc_reg, old_reg})
    for (u32 k = 0; k < 8 * 1024; ++k) r[k + 128] = static_cast<u8>(Pick(0, 255));
  const int programs = SoakCount(3000, 600);
  for (int n = 0; n < programs; ++n) {
    const bool compact = n % 2 == 0;
    const std::vector<u16> p = Program(compact);
    Compare(LadAsm_Block(p, compact), compact, Dump(p));
    if (HasFatalFailure()) return;
  }
}

// The same buffer changed in place between scans: the translation of the old
// words is never run for the new ones.
TEST_F(Translate, ProgramChangedInPlaceRunsTheNewWords) {
  const int programs = SoakCount(500, 100);
  for (int n = 0; n < programs; ++n) {
    const bool compact = n % 3 != 0;
    std::vector<u16> p = Program(compact);
    std::vector<u8> block = LadAsm_Block(p, compact);
    Compare(block, compact, Dump(p));
    const size_t at = Pick(0, static_cast<u32>(p.size() - 1));
    const u16 w = static_cast<u16>(Pick(0, 1) ? Pick(0, 0xFFFF) : Pick(31, 177));
    LE_Put16(block.data() + 8 + 2 * at, w);
    p[at] = w;
    Compare(block, compact, "changed: " + Dump(p));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
