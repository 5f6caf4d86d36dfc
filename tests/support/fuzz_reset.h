// Fuzz targets: a warm reset ends the input, not the fuzzing process. An input
// may point a status word at the system registers, whose writes are commands
// (%SR34 = 0 restarts the board); on the host a restart ends the process with
// success, so the fuzzer would stop early and say nothing.
#pragma once
#include "platform/system.h"

struct FuzzBoardReset {};

// Runs one input's work; a warm reset inside it ends it. False when it did.
template <typename F>
bool Fuzz_UntilReset(F work) {
  SYS_SetWarmResetHook([] { throw FuzzBoardReset{}; });
  try {
    work();
  } catch (const FuzzBoardReset&) {
    return false;
  }
  return true;
}
