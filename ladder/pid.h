// PID loops over a 16-word block in the register file, with relay auto-tune.
// Integer arithmetic only.
#pragma once
#include "core/types.h"

constexpr u32 PID_LOOPS = 64;

// Running state of one loop.
struct PidState {
  u16 last_output;
  i16 prev_d_input;   // previous derivative input
  i16 prev_output;    // for the slew limit
  i16 int_remainder;  // hundredths
  u32 last_tick;      // tick of the last computation
  u32 int_sum;        // integral sum (signed in use)
  u32 phase_start;    // start tick of the time-proportioning phase
  u8 phase;           // 0..3
  u8 output_off;
  u32 slew_remainder;
};

// Relay auto-tune state of one loop.
struct PidTune {
  u32 t1, t2;
  i16 err_max, err_min;
  u16 step;  // 0..7
  i16 target;
  u16 saved_output;
  i16 hysteresis;
  u16 saved_ki;
  u16 manual, raise, lower;  // used in place of control bits 1, 3, 4
  u16 repeat;                // relay cycles left before the measured one
};

extern PidState pid_st[PID_LOOPS];
extern PidTune pid_at[PID_LOOPS];

// Call record of one computation.
struct PidCall {
  u32 tick;   // 32-bit free-running tick of the scan
  u16 loop;   // 0..63
  u8 flags;   // bit 0 tune done (out), bit 1 tune request, bit 2 relay target at 2/3 SP
  u8 tune;    // bits 1-2 controller type (0 PID, 1 PI, 2-3 P), bits 3-4 rule, bits 5-7 hysteresis shift
};

// One step of the loop. Returns 0 (power passes) or: 1 first scan, or in
// time-proportioned mode an error or the output off; 2 dead-band upper limit below the
// lower; 3 output high limit below the low limit. A loop number above 63 answers 4
// and touches nothing.
u32 fbk_pid(PidCall& call, i16* block);
