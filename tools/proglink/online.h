// `proglink change`: the running ladder program replaced on line, between two scans,
// without stopping the controller (registers, latches and timers keep their state).
#pragma once
#include <cstdint>
#include <functional>
#include <map>

#include "tools/proglink/link.h"

namespace proglink {

// Exit code when the change is not made: refused before anything was sent (what
// cannot change on line), or the new program failed its first scan and the stored
// one runs again; and when it runs but is not stored (a restart runs the old one).
constexpr int kExitNotChanged = 11;

// `tried` runs one exchange with the tool's retries (*tries: how often it was asked).
using Retrier = std::function<Status(const std::function<Status()>&, int*)>;
int Online_Change(Link& link, const std::map<int, Bytes>& items, const Retrier& tried);

// Test hook: the milliseconds the handshake's waits read (the steady clock by default).
void Online_SetClock(std::function<int64_t()> nowMs);

}  // namespace proglink
