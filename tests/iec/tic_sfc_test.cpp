// Program control: SFC charts, breakpoints, wait and resume, the scheduler.
#include <gtest/gtest.h>

#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmtic.h"
#include "tic_fixture.h"

namespace {

// Two steps S1 (initial) and S2; T1 crosses S1 -> S2 when C, T2 back when D.
// Each step counts its action cycles (N), entries (E) and exits (X).
const char kChart[] = R"(app Chart
steps 2
transitions 2
var C BOOL
var D BOOL
var A2 BOOL
var One DINT = 1
var N1 DINT
var E1 DINT
var X1 DINT
var N2 DINT
var E2 DINT
var X2 DINT
var T2 TIME
program Chart mode 1
  op 419 1 0
  op 412 1 ~e1 ~x1 ~d1
  op 8 N1 N1 One
  op 528 &d1
e1:
  op 8 E1 E1 One
  op 528 &d1
x1:
  op 8 X1 X1 One
d1:
  op 412 2 ~e2 ~x2 ~d2
  op 8 N2 N2 One
  op 528 &d2
e2:
  op 8 E2 E2 One
  op 528 &d2
x2:
  op 8 X2 X2 One
d2:
  op 417 ~t1 1 1
  op 107 1 C
t1:
  op 418 1 1 2
  op 417 ~t2 2 2
  op 107 2 D
t2:
  op 418 2 2 1
  op 208 A2 2
  op 209 T2 2
  op 420 0
end
)";

// Step records are 12 bytes long with the state word at byte 8, and numbering starts at 1. In the
// values the tests expect, bit 0 marks a step that is active and bit 1 a change due in the next
// cycle: 3 is a step about to be left, 2 a step about to be entered.
u16 StepState(TicVm& vm, u32 s) { return T5_Get16(T5VM_Section(vm.db(), 20) + 12 * s + 8); }

TEST(TicSfc, ChartEvolvesWithEntryAndExitCodeOnce) {
  TicVm vm(kChart);
  EXPECT_EQ(vm.PrgState(1), T5PRGST_START);
  struct Cycle {
    u8 c, d;
    u16 s1, s2;
    const char *n1, *e1, *x1, *n2, *e2, *x2, *t2;
  };
  // Each row holds the inputs of one cycle and the values after it. A step still runs its action
  // in the cycle where its transition crosses, so N2 reaches 2 in the fifth row. T2 is 0 when S2
  // is entered, grows by the 10 ms step to 10 and 20, and stays at 20 once S2 is left.
  const Cycle cycles[] = {
      // First activation: S1 enters (entry code once), its action waits for the next cycle.
      {0, 0, 1, 0, "0", "1", "0", "0", "0", "0", "0"},
      // S1 active; T1 crosses at the end of the cycle.
      {1, 0, 3, 2, "1", "1", "0", "0", "0", "0", "0"},
      // S1 runs its exit code, S2 its entry code; S2's time starts.
      {0, 0, 0, 1, "1", "1", "1", "0", "1", "0", "0"},
      {0, 0, 0, 1, "1", "1", "1", "1", "1", "0", "10"},
      {0, 1, 2, 3, "1", "1", "1", "2", "1", "0", "20"},
      {0, 0, 1, 0, "1", "2", "1", "2", "1", "1", "20"},
  };
  for (const Cycle& c : cycles) {
    // The inputs are written before the cycle because the transitions read them at its end; the
    // crossing then takes effect one row later.
    vm.SetBool("C", c.c);
    vm.SetBool("D", c.d);
    vm.Cycle(10);
    EXPECT_EQ(StepState(vm, 1), c.s1);
    EXPECT_EQ(StepState(vm, 2), c.s2);
    EXPECT_EQ(vm.Val("N1"), c.n1);
    EXPECT_EQ(vm.Val("E1"), c.e1);
    EXPECT_EQ(vm.Val("X1"), c.x1);
    EXPECT_EQ(vm.Val("N2"), c.n2);
    EXPECT_EQ(vm.Val("E2"), c.e2);
    EXPECT_EQ(vm.Val("X2"), c.x2);
    EXPECT_EQ(vm.Val("T2"), c.t2);
  }
  EXPECT_EQ(vm.PrgState(1), T5PRGST_ACTIVE);
  EXPECT_TRUE(vm.Log().empty());
}

TEST(TicSfc, KillBitRunsTheExitCodeAndStopsTheProgram) {
  TicVm vm(kChart);
  // The first cycle only enters S1; the second runs its action once. That gives N1 = 1 as the base
  // value against which the killed cycle is compared.
  vm.Cycle();
  vm.Cycle();
  ASSERT_EQ(StepState(vm, 1), 1u);
  ASSERT_EQ(vm.Val("N1"), "1");
  // The kill bit is added to the state word, not stored over it, so the program is still active
  // when the next cycle begins and can run its exit code.
  T5_Set16(vm.Program(1) + T5PRG_STATE, vm.PrgState(1) | T5PRGST_KILL);
  vm.SetBool("C", 1);  // the transition stays disabled while killed
  vm.Cycle();
  EXPECT_EQ(vm.Val("X1"), "1");
  EXPECT_EQ(vm.Val("N1"), "1");
  EXPECT_EQ(StepState(vm, 1), 0u);
  EXPECT_EQ(StepState(vm, 2), 0u);
  // Transition records are 4 bytes long: the state word comes first and the breakpoint word at
  // byte 2. Zero here means that T1 was not left enabled, although C is TRUE.
  EXPECT_EQ(T5_Get16(T5VM_Section(vm.db(), 21) + 4), 0u);
  EXPECT_EQ(vm.PrgState(1), 0u);
  // One more cycle checks that the stop lasts: a second pass through the exit code would raise X1
  // to 2, and a late crossing would raise E2 to 1.
  vm.Cycle();
  EXPECT_EQ(vm.Val("E2"), "0");
  EXPECT_EQ(vm.Val("X1"), "1");
}

TEST(TicSfc, TransitionBreakpointPausesAfterTheCrossing) {
  TicVm vm(kChart);
  // The breakpoint is on transition 1. The first cycle enters S1 with C still FALSE, so the break
  // can only come in the second one.
  T5VMTic_SetSfcBreakT(vm.db(), 1, 1);
  vm.Cycle();
  vm.SetBool("C", 1);
  vm.Cycle();
  // The crossing is already recorded when the pause takes hold: S1 is marked for leaving and S2
  // for entering, but neither exit nor entry code has run. The pause clears the run bit and leaves
  // the stopped bit clear, so the machine can go on.
  EXPECT_EQ(StepState(vm, 1), 3u);
  EXPECT_EQ(StepState(vm, 2), 2u);
  EXPECT_FALSE(vm.State() & T5STATE_RUN);
  EXPECT_FALSE(vm.Stopped());
  vm.Cycle();  // paused: nothing moves
  EXPECT_EQ(vm.Val("X1"), "0");
  // Ending the pause lets the next cycle carry out the recorded crossing, with one exit of S1 and
  // one entry of S2.
  T5VM_SetPauseMode(vm.db(), false);
  vm.Cycle();
  EXPECT_EQ(vm.Val("X1"), "1");
  EXPECT_EQ(vm.Val("E2"), "1");
  // Index 0 sets every entry; beyond the count nothing.
  T5VMTic_SetSfcBreakS(vm.db(), 0, 7);
  // The breakpoint word of a step is at byte 10 of its record. Step 2 is the last one, so finding
  // 7 there shows that index 0 reached the end of the table.
  EXPECT_EQ(T5_Get16(T5VM_Section(vm.db(), 20) + 12 * 2 + 10), 7u);
  T5VMTic_SetSfcBreakT(vm.db(), 3, 9);
  // The chart has two transitions, so index 3 names none; the word of the last valid record must
  // still be zero.
  EXPECT_EQ(T5_Get16(T5VM_Section(vm.db(), 21) + 4 * 2 + 2), 0u);
}

TEST(TicSfc, StepTimeWrapsAtMidnight) {
  // The step starts (547) in the first cycle, stamped 86,399,990; the clock then passes midnight.
  TicVm w("app T\nsteps 1\nvar T TIME\nvar F BOOL\nprogram P\n op 65 F ~on\n op 547 1 1\n op 261 F\non:\n op 209 T 1\nend\n");
  w.tick = 86399990;
  w.Cycle(0);
  // A day has 86,400,000 ms, so 10 ms remain before midnight and 10 follow it, which makes 20. F
  // is TRUE by now and the program jumps past 547, so the step keeps its first time stamp.
  w.tick = 10;
  w.Cycle(0);
  EXPECT_EQ(w.Val("T"), "20");
}

// Breakpoint sites: A counts before the site, B after it.
const char kSites[] = R"(app B
var One DINT = 1
var A DINT
var B DINT
var C DINT
var D DINT
program P
  op 8 A A One
  op 508 5
  op 8 B B One
end
program Q
  op 8 C C One
  op 508 5
  op 8 D D One
end
)";

// Lets a machine held at a breakpoint run again: bit 0 is set, bits 1 and 3 are cleared and the
// rest is kept, so 0x840A becomes 0x8401. The resume position is not touched, which is why the
// next cycle goes on after the site instead of from the top.
void Continue(TicVm& vm) { T5VM_SetState(vm.db(), static_cast<u16>((vm.State() | 0x0001) & ~0x000A)); }

TEST(TicBreak, OneShotStopsOnceAndIsGone) {
  TicVm vm(kSites);
  // Position 8 is the byte offset of the 508 instruction: the addition before it takes four words
  // of two bytes each.
  T5VMPrg_SetBreakpoint(vm.db(), 1, 8, T5BRK_ONESHOT);
  EXPECT_TRUE(vm.State() & T5STATE_BREAKS);
  vm.Cycle();
  EXPECT_EQ(vm.Val("A"), "1");
  EXPECT_EQ(vm.Val("B"), "0");
  EXPECT_EQ(vm.Val("C"), "0");  // the cycle stops at the first stopped program
  EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_BRKPRG), 1u);
  EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_BRKPOS), 8u);
  EXPECT_FALSE(vm.State() & T5STATE_RUN);
  EXPECT_FALSE(vm.State() & T5STATE_BREAKS);  // the last record went with the hit
  EXPECT_EQ(T5VMPrg_HasBreapointOrStep(vm.db()), 1u);  // step bit and resume position
  Continue(vm);
  // The resumed cycle must not repeat the code before the site. A stays 1 while B becomes 1, and
  // program Q, held back by the stop, now runs to its end.
  vm.Cycle();
  EXPECT_EQ(vm.Val("A"), "1");
  EXPECT_EQ(vm.Val("B"), "1");
  EXPECT_EQ(vm.Val("D"), "1");
  // With the one-shot record used up, a full cycle passes both sites, and no step bit or resume
  // position is left behind.
  vm.Cycle();
  EXPECT_EQ(vm.Val("A"), "2");
  EXPECT_EQ(vm.Val("B"), "2");
  EXPECT_EQ(T5VMPrg_HasBreapointOrStep(vm.db()), 0u);
}

TEST(TicBreak, AnyProgramRecordStopsEverySiteWithItsMarker) {
  TicVm vm(kSites);
  // Program number 65535 stands for any program, and the 5 is then compared with the operand of
  // the 508 instructions, not with a code position. Both P and Q carry that marker, so each stops
  // in its turn.
  T5VMPrg_SetBreakpoint(vm.db(), 65535, 5, T5BRK_PERMANENT);
  vm.Cycle();
  EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_BRKPRG), 1u);
  Continue(vm);
  vm.Cycle();
  EXPECT_EQ(vm.Val("B"), "1");
  EXPECT_EQ(vm.Val("C"), "1");
  EXPECT_EQ(vm.Val("D"), "0");
  EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_BRKPRG), 2u);
  EXPECT_TRUE(vm.State() & T5STATE_BREAKS);  // permanent records stay
}

TEST(TicBreak, TracePointLogsAndGoesOn) {
  TicVm vm(kSites);
  T5VMPrg_SetBreakpoint(vm.db(), 2, 8, T5BRK_TRACE);
  vm.Cycle();
  // D counts after the site in program Q, so a 1 here shows that the trace record did not halt the
  // program.
  EXPECT_EQ(vm.Val("D"), "1");
  u16 code, arg;
  u32 data;
  ASSERT_EQ(T5VMLog_Pop(vm.db(), &code, &arg, &data), 1u);
  EXPECT_EQ(code, T5ERR_TRACE);
  // The data word packs the place of the hit: the program number in the low half and the byte
  // position in the high half, here program 2 at position 8.
  EXPECT_EQ(data, 2u | 8u << 16);
}

TEST(TicBreak, RecordsAreReusedFreedAndClearedTogether) {
  TicVm vm(kSites);
  // The table holds 16 records of 8 bytes: program at byte 0, position at byte 2, kind at byte 4.
  // A zero program word marks a free record.
  u8* recs = vm.d.st() + T5ST_BREAKS;
  // Positions 100 to 115 fill records 0 to 15 in order, so record 3 is the one for position 103
  // and record 15 the one for 115.
  for (u32 i = 0; i < 16; ++i) T5VMPrg_SetBreakpoint(vm.db(), 1, 100 + i, T5BRK_PERMANENT);
  T5VMPrg_SetBreakpoint(vm.db(), 1, 200, T5BRK_PERMANENT);  // table full: nothing
  EXPECT_EQ(T5_Get16(recs + 8 * 15 + 2), 115u);
  T5VMPrg_SetBreakpoint(vm.db(), 1, 103, T5BRK_ONESHOT);  // a one-shot never overwrites a used record
  EXPECT_EQ(T5_Get16(recs + 8 * 3 + 4), T5BRK_PERMANENT);
  T5VMPrg_SetBreakpoint(vm.db(), 1, 103, T5BRK_FREE);
  EXPECT_EQ(T5_Get16(recs + 8 * 3), 0u);
  // The same one-shot request that was ignored while the record was in use now succeeds, because
  // the record has been freed.
  T5VMPrg_SetBreakpoint(vm.db(), 1, 103, T5BRK_ONESHOT);
  EXPECT_EQ(T5_Get16(recs + 8 * 3 + 4), T5BRK_ONESHOT);
  EXPECT_TRUE(vm.State() & T5STATE_BREAKS);
  // Program 0 with position 0 frees the whole table. The state bit goes with the last record, and
  // all 128 bytes must read zero.
  T5VMPrg_SetBreakpoint(vm.db(), 0, 0, T5BRK_FREE);
  EXPECT_FALSE(vm.State() & T5STATE_BREAKS);
  for (u32 i = 0; i < 128; ++i) EXPECT_EQ(recs[i], 0) << i;
}

TEST(TicWait, WaitInsideASubProgramResumesThereWithItsCallStack) {
  TicVm vm(R"(app W
var C BOOL
var One DINT = 1
var A DINT
var B DINT
var D DINT
var E DINT
task Main Main
program Main
  op 8 A A One
  op 423 2
  op 8 E E One
end
program Sub mode 2
  op 8 B B One
  op 506
  op 507 C
  op 8 D D One
  op 68
end
)");
  vm.Cycle();
  EXPECT_EQ(vm.Val("A"), "1");
  EXPECT_EQ(vm.Val("B"), "1");
  EXPECT_EQ(vm.Val("D"), "0");
  EXPECT_EQ(T5_Get16(vm.Program(1) + T5PRG_SAVED), 2u);  // depth 1 saved as 2
  vm.Cycle();  // still waiting: nothing before the wait runs again
  EXPECT_EQ(vm.Val("A"), "1");
  EXPECT_EQ(vm.Val("B"), "1");
  vm.SetBool("C", 1);
  // C is TRUE now, so the wait lets go: Sub continues at D, returns through the saved call stack,
  // and Main counts E. A stays 1 because Main does not start over.
  vm.Cycle();
  EXPECT_EQ(vm.Val("A"), "1");
  EXPECT_EQ(vm.Val("D"), "1");
  EXPECT_EQ(vm.Val("E"), "1");  // the return went back into Main
  // The resume position is cleared once the wait is over; otherwise the next cycle would enter Sub
  // in the middle. With C still TRUE that cycle runs straight through, taking A and E to 2.
  EXPECT_EQ(T5_Get32(vm.Program(2) + T5PRG_RESUME), 0u);
  vm.Cycle();
  EXPECT_EQ(vm.Val("A"), "2");
  EXPECT_EQ(vm.Val("E"), "2");
  EXPECT_EQ(T5_Get32(vm.d.st() + T5ST_CYCLES), 4u);
  EXPECT_TRUE(vm.Log().empty());
}

TEST(TicPrograms, StartSuspendResumeStopAndStatus) {
  // Op selects a branch of the CASE: 0 starts Child, 1 suspends it, 2 resumes it, 3 stops it and 4
  // does nothing. Each branch ends at the status query, so St is refreshed in every cycle.
  TicVm vm(R"(app S
var Op DINT
var St DINT
var N DINT
var One DINT = 1
program Ctl
  op 543 Op 5 &start &susp &resume &stop &none
none:
  op 528 &out
start:
  op 187 2
  op 528 &out
susp:
  op 188 2
  op 528 &out
resume:
  op 190 2
  op 528 &out
stop:
  op 189 2
out:
  op 193 St 2
end
program Child mode 2
  op 416 0 0
  op 8 N N One
  op 420 0
end
)");
  struct Step {
    i64 op;
    u16 state;
    const char* status;
    const char* n;
  };
  // A started child waits for its first activation (16), then is active (1).
  const Step steps[] = {{4, 0, "0", "0"}, {0, 1, "0", "1"}, {1, 3, "2", "1"}, {4, 3, "2", "1"},
                        {2, 1, "1", "2"}, {3, 0, "0", "3"}, {4, 0, "0", "3"}};
  // St is written by Ctl and N by Child, while the state word is read after the cycle. In the
  // start cycle St is therefore still 0 although the state is already 1. In the stop cycle Child
  // runs a last time, taking N from 2 to 3, before its state reads 0.
  for (const Step& s : steps) {
    vm.SetInt("Op", s.op);
    vm.Cycle();
    EXPECT_EQ(vm.PrgState(2), s.state) << s.op;
    EXPECT_EQ(vm.Val("St"), s.status) << s.op;
    EXPECT_EQ(vm.Val("N"), s.n) << s.op;
  }
}

TEST(TicPrograms, CycleDividerRunsEveryThirdCycle) {
  TicVm vm("app D\nvar N DINT\nvar One DINT = 1\nprogram P\n op 421 3 0\n op 8 N N One\nend\n");
  // With a divider of 3 the body runs in cycles 1, 4 and 7, so the first cycle counts at once and
  // each value is held for three cycles.
  const char* expect[] = {"1", "1", "1", "2", "2", "2", "3"};
  for (const char* e : expect) {
    vm.Cycle();
    EXPECT_EQ(vm.Val("N"), e);
  }
}

TEST(TicPrograms, ActivationByStartMode) {
  TicVm vm("app M\nprogram A\nend\nprogram B mode 1\nend\nprogram C mode 2\nend\nprogram D mode 3\nend\n"
           "program E mode 7\nend\n");
  EXPECT_EQ(vm.PrgState(1), 1u);
  EXPECT_EQ(vm.PrgState(2), 16u);
  EXPECT_EQ(vm.PrgState(3), 0u);
  EXPECT_EQ(vm.PrgState(4), 0u);
  EXPECT_EQ(vm.PrgState(5), 1u);
  // The 9 is a value that none of the start modes yields, so it shows which programs the next call
  // rewrites: those without a mode and with modes 3 and 7 get their start state again, while modes
  // 1 and 2 keep the 9.
  for (u32 p = 1; p <= 5; ++p) T5_Set16(vm.Program(p) + T5PRG_STATE, 9);
  T5VMPrg_ActivateNewPrograms(vm.db());
  const u16 after[] = {1, 9, 9, 0, 1};
  for (u32 p = 1; p <= 5; ++p) EXPECT_EQ(vm.PrgState(p), after[p - 1]) << p;
}

// A custom function that calls program 1 through T5VMPrg_Call while it runs.
u32 g_nested = 99;
// Command 0 asks for execution; other commands return without a nested call and leave g_nested
// alone. Since it starts at 99, a later 0 proves that the handler ran and that its call was
// refused.
u32 CallsBack(u32 cmd, u8* db, u8*, u8*, const u16*) {
  if (cmd == 0) g_nested = T5VMPrg_Call(db, 1);
  return 1;
}

TEST(TicPrograms, CallRunsOnlyWhileRunningAndNeverReenters) {
  TicVm vm("app C\nfunction F\nvar N DINT\nvar One DINT = 1\nprogram P mode 2\n op 8 N N One\n op 286 F 0 0\nend\n");
  // Function records are 24 bytes long with the handler at byte 16. F is entry 1 and is bound by
  // hand to the test handler.
  T5_Set32(T5VM_Section(vm.db(), 16) + 24 + 16, T5VMFbl_HandleOf(&CallsBack));
  T5VM_SetPauseMode(vm.db(), true);
  EXPECT_EQ(T5VMPrg_Call(vm.db(), 1), 0u);
  EXPECT_EQ(vm.Val("N"), "0");
  T5VM_SetPauseMode(vm.db(), false);
  EXPECT_EQ(T5VMPrg_Call(vm.db(), 1), 1u);
  EXPECT_EQ(vm.Val("N"), "1");
  // Program 1 was already running when its own function called it again. The inner call is refused
  // with entry 33 and the program number, while the outer call finishes normally and counts N
  // once.
  EXPECT_EQ(g_nested, 0u);
  const auto log = vm.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], std::make_pair(u16{33}, u16{1}));
  EXPECT_EQ(T5VMPrg_Call(vm.db(), 2), 0u);
  EXPECT_EQ(vm.PrgState(1), 0u);  // the called mark is gone again
}

TEST(TicPrograms, ExecutionBufferRunsOnceBetweenCycles) {
  TicVm vm("app X\nvar R DINT\nvar One DINT = 1\nprogram P\nend\n");
  // The buffer takes raw instruction words: R = R + One, closed by 68, the return that ends the
  // run.
  const u16 words[] = {8, vm.Index("R"), vm.Index("R"), vm.Index("One"), 68};
  ASSERT_TRUE(T5VMPrg_PostExecBuffer(vm.db(), words, 5));
  vm.Cycle();
  // The second cycle checks that the buffer was used up by the first; if it ran again, R would be
  // 2.
  vm.Cycle();
  EXPECT_EQ(vm.Val("R"), "1");
  std::vector<u16> big(600, 68);
  EXPECT_FALSE(T5VMPrg_PostExecBuffer(vm.db(), big.data(), 600));
}

}  // namespace

namespace {

// Debugger code in the execution buffer acting on the state word.
TEST(TicDebugger, StateWordInstructions) {
  struct Row {
    std::vector<u16> code;
    u16 before, after;
  };
  const Row rows[] = {
      {{257, 68}, 0x8409, 0x8400},
      {{258, 68}, 0x840A, 0x8401},
      {{259, 68}, 0x8409, 0x8501},
      {{525, 68}, 0x8400, 0x8508},
      {{525, 68}, 0x8401, 0x8401},
  };
  // Each row gets a new machine, since the rows force their own state word. The buffer is
  // processed directly, without a cycle, so that nothing but the instruction changes the word. In
  // the last two rows 525 turns 0x8400 into 0x8508 but leaves 0x8401, where bit 0 is set, as it
  // is.
  for (const Row& r : rows) {
    TicVm vm("app D\nprogram P\nend\n");
    T5VM_SetState(vm.db(), r.before);
    ASSERT_TRUE(T5VMPrg_PostExecBuffer(vm.db(), r.code.data(), static_cast<u32>(r.code.size())));
    T5VMPrg_ProcessExecBuffer(vm.db());
    EXPECT_EQ(vm.State(), r.after) << r.code[0];
    EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_EXECPEND), 0u);
  }
  TicVm vm("app D\nprogram P\nend\n");
  // Opcode 260 takes its 32-bit operand with the high word first: 0x0001 and 0x86A0 make 0x186A0,
  // which is 100000. Opcode 527 then sets a breakpoint record, seen through the state bit.
  const u16 target[] = {260, 0x0001, 0x86A0, 527, 1, 8, 1, 68};
  ASSERT_TRUE(T5VMPrg_PostExecBuffer(vm.db(), target, 8));
  T5VMPrg_ProcessExecBuffer(vm.db());
  EXPECT_EQ(T5_Get32(vm.d.st() + 16), 100000u);
  EXPECT_TRUE(vm.State() & T5STATE_BREAKS);
}

TEST(TicSfc, StepAndProgramStateInstructions) {
  TicVm vm(R"(app S
steps 2
transitions 1
var K DINT = 5
var R DINT
var T TIME
program P
  op 547 1 1
  op 547 2 3
  op 548 2 0
  op 546 0x21
  op 545 0x20 &no
  op 271 R 0 1
no:
  op 551 K &killed
  op 271 R 0 2
killed:
  op 550 1 &skip
  op 271 R 0 3
skip:
  op 546 1
  op 549 1
  op 271 R 0 4
end
)");
  T5_Set16(T5VM_Section(vm.db(), 21) + 4 + 2, 1);  // breakpoint flag of transition 1
  vm.Cycle();
  EXPECT_EQ(StepState(vm, 1), 1u);
  EXPECT_EQ(StepState(vm, 2), 3u);
  EXPECT_EQ(vm.Val("K"), "0");  // the kill branch cleared it
  // R keeps the mark of the last store that ran. A 2 would mean that 551 had not branched, a 3 the
  // same for 550, and a 4 that the run had gone on past 549.
  EXPECT_EQ(vm.Val("R"), "1");  // 545 did not jump; 550 jumped; 549 ended the run
  EXPECT_FALSE(vm.State() & T5STATE_RUN);
  // Opcode 546 stored 0x21 first and 1 later, so the program ends up plainly active, even though
  // 549 cut the run short just after.
  EXPECT_EQ(vm.PrgState(1), 1u);
}

}  // namespace
