// The IEC interpreter side by side with Lua 5.4 and with the same computations
// in C at -O2 (peers.c), all in this one process: 100 TON blocks stepped per
// cycle (ns per timer), an integer loop with a conditional and a REAL polynomial
// (ns per iteration). The programs are generated here. Rounds alternate the
// sides; each figure is the median over the rounds with min..max beside it, and
// the ratios are taken per round.
//
//   bench_ratio [--rounds N] [--ms M]    the table
//   bench_ratio [--rounds N] --only KIND the table's row of one kind
//   bench_ratio --only KIND SIDE         one side of one row, 200 calls, for
//       valgrind --tool=callgrind --toggle-collect='*::Run*(*' (KIND ton|int|poly|ladder, SIDE iec|lua|c)
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "iec/runtime/t5vm.h"
#include "ladder/logic.h"
#include "ladder_mix.h"
#include "t5img/t5img.h"
#include "tools/ladasm/ladasm.h"

extern "C" {
struct PeerTon {
  uint32_t et, last;
  uint8_t started, q;
};
extern volatile int32_t peer_n;
extern volatile float peer_dx;
void peer_ton_cycle(PeerTon* t, int n, uint32_t now, uint8_t* q, uint32_t* et);
int32_t peer_int_loop(void);
float peer_poly(void);
void peer_ladder(unsigned char* reg);
}

namespace {

constexpr int kTimers = 100;
constexpr int kLoops = 1000;

std::string TonProgram() {
  std::string t = "app Ton\nclass TON\n";
  for (int i = 0; i < kTimers; ++i) t += "instance T" + std::to_string(i) + " TON\n";
  t += "var In BOOL = 1\nvar PT TIME = 3600000\nvar Q BOOL\nvar ET TIME\nprogram P\n";
  for (int i = 0; i < kTimers; ++i) t += "  op 287 T" + std::to_string(i) + " 4 In PT Q ET\n";
  return t + "end\n";
}

// A := A + I; IF A > 1000 THEN A := A - 1000; I := I + 1 while I < N.
const char kIntLoop[] = R"(app IntLoop
var I DINT
var N DINT = 1000
var One DINT = 1
var K DINT = 1000
var A DINT
var F BOOL
program P
  op 271 I 0 0
  op 271 A 0 0
loop:
  op 8 A A I
  op 19 F A K
  op 66 F ~skip
  op 12 A A K
skip:
  op 8 I I One
  op 19 F N I
  op 65 F ~loop
end
)";

// X := X + DX; S := S + ((0.5 X + 1.5) X - 2) X + 3, N times.
const char kPoly[] = R"(app Poly
var I DINT
var N DINT = 1000
var One DINT = 1
var X REAL
var S REAL
var Y REAL
var DX REAL = 0.001
var C3 REAL = 0.5
var C2 REAL = 1.5
var C1 REAL = 2.0
var C0 REAL = 3.0
var F BOOL
program P
  op 271 I 0 0
loop:
  op 9 X X DX
  op 5 Y C3 X
  op 9 Y Y C2
  op 5 Y Y X
  op 13 Y Y C1
  op 5 Y Y X
  op 9 Y Y C0
  op 9 S S Y
  op 8 I I One
  op 19 F N I
  op 65 F ~loop
end
)";

const char kLua[] = R"(
local T = {}
for i = 1, 100 do T[i] = {et = 0, last = 0, started = false, q = false} end
local function ton(t, inp, pt, now)
  if not inp then t.et = 0 t.q = false t.started = false return false, 0 end
  if not t.started then t.last = now t.started = true end
  if not t.q then
    local e = t.et + (now + 86400000 - t.last) % 86400000
    if e > 0xFFFFFFFF then e = 0xFFFFFFFF end
    t.last = now
    if e >= pt then e = pt t.q = true end
    t.et = e
  end
  return t.q, t.et
end
function ton_cycle(now)
  local q, et
  for i = 1, 100 do q, et = ton(T[i], true, 3600000, now) end
  return et
end
function int_loop(n)
  local a = 0
  local i = 0
  while i < n do
    a = a + i
    if a > 1000 then a = a - 1000 end
    i = i + 1
  end
  return a
end
function poly(n, dx)
  local x, s = 0.0, 0.0
  for i = 1, n do
    x = x + dx
    s = s + ((0.5 * x + 1.5) * x - 2.0) * x + 3.0
  end
  return s
end
)";

struct Vm {
  T5ImgResult img;
  T5CodeImage code{};
  std::vector<u8> db;
  u32 tick = 1000;
  explicit Vm(const std::string& text) : img(T5Img_Assemble(text)) {
    if (!img.error.empty()) Die(img.error.c_str());
    code = T5CodeImage{img.image.data(), static_cast<u32>(img.image.size())};
    u8 sizing[T5DB_TABLE];
    T5VM_GetDBSize(code, sizing);
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    if (T5VM_Build(code, db.data())) Die("build");
  }
  ~Vm() { T5VM_ShutDown(db.data(), nullptr); }
  static void Die(const char* why) {
    std::fprintf(stderr, "bench_ratio: %s\n", why);
    std::exit(1);
  }
};

// One call of each side: a whole cycle of the row's work. Out of line and named
// Run* for callgrind's --toggle-collect.
__attribute__((noinline)) void RunIec(Vm& vm) {
  T5VM_Cycle(vm.db.data(), vm.tick += 10);
  if (T5VM_State(vm.db.data()) & T5STATE_STOPPED) Vm::Die("VM stopped");
}
__attribute__((noinline)) void RunLua(lua_State* L, const char* fn, int kind, u32 now) {
  lua_getglobal(L, fn);
  int args = 0;
  if (kind == 0) lua_pushinteger(L, now), args = 1;
  if (kind == 1) lua_pushinteger(L, kLoops), args = 1;
  if (kind == 2) lua_pushinteger(L, kLoops), lua_pushnumber(L, 0.001), args = 2;
  if (lua_pcall(L, args, 1, 0) != LUA_OK) Vm::Die(lua_tostring(L, -1));
  lua_pop(L, 1);
}
PeerTon g_ton[kTimers];
volatile u32 g_sink;
__attribute__((noinline)) void RunC(int kind, u32 now) {
  u8 q = 0;
  u32 et = 0;
  if (kind == 0) {
    peer_ton_cycle(g_ton, kTimers, now, &q, &et);
    g_sink = et + q;
  }
  if (kind == 1) g_sink = static_cast<u32>(peer_int_loop());
  if (kind == 2) g_sink = static_cast<u32>(peer_poly());
}

struct Row {
  const char* name;
  const char* lua;
  int units;  // timers or iterations per call
};
const Row kRows[] = {{"IEC: 100 TON blocks per cycle, ns per timer", "ton_cycle", kTimers},
                     {"IEC: integer loop with a conditional, ns per iteration", "int_loop", kLoops},
                     {"IEC: REAL polynomial, ns per iteration", "poly", kLoops}};

// The ladder program (ladder_mix.h) and a register file of the same start for
// its C twin.
struct Ladder {
  std::vector<uint8_t> block;
  size_t words = 0;
  std::vector<u8> peer;
  Ladder() {
    const LadAsmResult r = LadAsm_Assemble(kLadderMix);
    if (!r.ok) Vm::Die(r.error.c_str());
    block = LadAsm_Block(r.words, true);
    words = r.words.size();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    plc_reg[(ADDR_I - 1024) / 8] = 0x0D;  // %I1, %I3, %I4 on
    plc_reg[(ADDR_I - 1024) / 8 + 1] = 0xA5;
    for (u32 n = 0; n < 2002; ++n) LE_Put16(plc_reg + (ADDR_R - 1024) / 8 + 2 * n, static_cast<u16>(n * 7 % 50));
    NV_EditorFeatures = 0x8000;
    S_Put(1, true);
    peer.assign(plc_reg, plc_reg + PLC_REG_SIZE);
  }
  const u16* Program() const { return reinterpret_cast<const u16*>(block.data() + 8); }
  // After one scan of each: the outputs and registers they wrote agree.
  bool Agree() const {
    const size_t q = (ADDR_Q - 1024) / 8, r = (ADDR_R - 1024) / 8;
    return std::memcmp(plc_reg + q, peer.data() + q, 2) == 0 && std::memcmp(plc_reg + r, peer.data() + r, 2 * 2002) == 0;
  }
};
__attribute__((noinline)) void RunLadder(const Ladder& l) {
  if (LogicUpdate(l.Program()) != -1) Vm::Die("ladder fault");
}
__attribute__((noinline)) void RunLadderC(Ladder& l) { peer_ladder(l.peer.data()); }

using Clock = std::chrono::steady_clock;

// ns per unit of f, called for about `ms` milliseconds.
double Time(const std::function<void()>& f, int units, double ms) {
  for (int i = 0; i < 20; ++i) f();
  long calls = 0;
  const Clock::time_point t0 = Clock::now();
  double el = 0;
  do {
    for (int i = 0; i < 50; ++i) f();
    calls += 50;
    el = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  } while (el < ms);
  return el * 1e6 / (static_cast<double>(calls) * units);
}

struct Spread {
  double med, lo, hi;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  double ms = 200;
  std::string onlyKind, onlySide;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--ms" && i + 1 < argc) ms = std::atof(argv[++i]);
    else if (a == "--only" && i + 1 < argc) {
      onlyKind = argv[++i];
      if (i + 1 < argc && argv[i + 1][0] != '-') onlySide = argv[++i];
    }
    else {
      std::fprintf(stderr, "usage: bench_ratio [--rounds N] [--ms M] [--only ton|int|poly|ladder [iec|lua|c]]\n");
      return 2;
    }
  }
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_dostring(L, kLua) != LUA_OK) Vm::Die(lua_tostring(L, -1));
  Vm ton(TonProgram()), loop(kIntLoop), poly(kPoly);
  Vm* vms[] = {&ton, &loop, &poly};
  u32 now = 1000;

  Ladder lad;
  RunLadder(lad);
  RunLadderC(lad);
  if (!lad.Agree()) std::fprintf(stderr, "bench_ratio: the ladder program and its C twin disagree\n");

  if (onlyKind == "ladder" && !onlySide.empty()) {
    for (int i = 0; i < 200; ++i) {
      if (onlySide == "c") RunLadderC(lad);
      else RunLadder(lad);
    }
    lua_close(L);
    return 0;
  }
  if (!onlyKind.empty() && !onlySide.empty()) {
    const int k = onlyKind == "ton" ? 0 : onlyKind == "int" ? 1 : 2;
    for (int i = 0; i < 200; ++i) {
      now += 10;
      if (onlySide == "iec") RunIec(*vms[k]);
      else if (onlySide == "lua") RunLua(L, kRows[k].lua, k, now);
      else RunC(k, now);
    }
    lua_close(L);
    return 0;
  }

  std::printf("%d alternating rounds of %.0f ms per side; median (min..max)\n", rounds, ms);
  const char* const kKinds[] = {"ton", "int", "poly"};
  for (int k = 0; k < 3; ++k) {
    if (!onlyKind.empty() && onlyKind != kKinds[k]) continue;
    std::vector<double> ours, lua, c, rLua, rC;
    for (int r = 0; r < rounds; ++r) {
      const double a = Time([&] { RunIec(*vms[k]); }, kRows[k].units, ms);
      const double b = Time([&] { RunLua(L, kRows[k].lua, k, now += 10); }, kRows[k].units, ms);
      const double d = Time([&] { RunC(k, now += 10); }, kRows[k].units, ms);
      ours.push_back(a), lua.push_back(b), c.push_back(d), rLua.push_back(a / b), rC.push_back(a / d);
    }
    const Spread o = Of(ours), l = Of(lua), p = Of(c), rl = Of(rLua), rc = Of(rC);
    std::printf("%s\n  ours %.2f (%.2f..%.2f)  Lua %.2f (%.2f..%.2f)  C %.3f (%.3f..%.3f)\n"
                "  ours/Lua %.2fx (%.2f..%.2f)  ours/C %.1fx (%.1f..%.1f)\n",
                kRows[k].name, o.med, o.lo, o.hi, l.med, l.lo, l.hi, p.med, p.lo, p.hi, rl.med, rl.lo, rl.hi, rc.med,
                rc.lo, rc.hi);
  }
  if (onlyKind.empty() || onlyKind == "ladder") {
    std::vector<double> ours, c, rC;
    const int words = static_cast<int>(lad.words);
    for (int r = 0; r < rounds; ++r) {
      const double a = Time([&] { RunLadder(lad); }, words, ms);
      const double d = Time([&] { RunLadderC(lad); }, words, ms);
      ours.push_back(a), c.push_back(d), rC.push_back(a / d);
    }
    const Spread o = Of(ours), p = Of(c), rc = Of(rC);
    std::printf("Ladder: random mix of 17 rung kinds (%d words), M words/s\n  ours %.0f (%.0f..%.0f)  C %.0f (%.0f..%.0f)"
                "\n  ours/C time %.1fx (%.1f..%.1f)\n",
                words, 1e3 / o.med, 1e3 / o.hi, 1e3 / o.lo, 1e3 / p.med, 1e3 / p.hi, 1e3 / p.lo, rc.med, rc.lo, rc.hi);
  }
  lua_close(L);
  return 0;
}
