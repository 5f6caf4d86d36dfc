// Long loops (power-cut rounds, corpus mutations) run a short count in CI and
// their full count when CONTROLLER_SOAK=1 (tools/test.sh --soak).
#pragma once

#include <cstdlib>

inline bool Soak() {
  const char* s = std::getenv("CONTROLLER_SOAK");
  return s && *s == '1';
}

// The full count under soak, else the short one.
inline int SoakCount(int full, int short_count) { return Soak() ? full : short_count; }
