#include "core/remote_first.h"

#include <cstdio>

#include "core/console_note.h"
#include "core/plc.h"

namespace {

bool g_inputsOnly = false;

// Plain records filled before the program's own code runs: the registrations come
// from the scanners' static initialisers.
constexpr u32 kReaders = 16;
FirstReader g_readers[kReaders];
u32 g_readerCount = 0;

// Remote I/O modules come up through their scanners' handshakes over many passes
// (after a power-up the CAN link itself takes seconds): the logic waits for their
// first readings pass by pass, the rest of the controller running, up to this
// long (100-us ticks).
constexpr i32 kRemoteFirstReadingTicks = 100000;
struct RemoteWait {
  bool on = false;
  u32 since = 0;
} g_wait;

// Configured remote modules with inputs not yet read since the wait began.
u32 Unread(bool mark, std::string* names) {
  u32 n = 0;
  for (u32 i = 0; i < g_readerCount; ++i) {
    const FirstReader& r = g_readers[i];
    if (r.port < 0 || NetCfg_RunsOwnNetwork(r.port)) n += r.unread(r.port, mark, names);
  }
  return n;
}

}  // namespace

void RemoteIo_SetInputsOnly(bool on) { g_inputsOnly = on; }
bool RemoteIo_InputsOnly() { return g_inputsOnly; }

bool RemoteFirst_Register(const FirstReader& reader) {
  for (u32 i = 0; i < g_readerCount; ++i)
    if (g_readers[i].port == reader.port && g_readers[i].unread == reader.unread) return true;
  if (g_readerCount == kReaders) {
    std::fprintf(stderr, "remote I/O: no room to register another scanner's first reading: it is not waited for\n");
    return false;
  }
  g_readers[g_readerCount++] = reader;
  return true;
}

void RemoteFirst_End() {
  g_wait.on = false;
  RemoteIo_SetInputsOnly(false);
}

bool RemoteFirst_On() { return g_wait.on; }

void RemoteFirst_Begin(u32 now) {
  for (u32 i = 0; i < g_readerCount; ++i) g_readers[i].forget();
  RemoteFirst_End();
  if (!Unread(false, nullptr)) return;
  g_wait = {true, now};
  RemoteIo_SetInputsOnly(true);
}

bool RemoteFirst_Waiting(u32 now) {
  if (!g_wait.on) return false;
  if (Unread(false, nullptr) && static_cast<i32>(now - g_wait.since) < kRemoteFirstReadingTicks) return true;
  std::string names;
  if (Unread(true, &names)) {
    const std::string note = "remote I/O: no reading of the inputs of " + names + " within " +
                             std::to_string(kRemoteFirstReadingTicks / 10) +
                             " ms of the start: its status word says no answer; the logic starts without it";
    Console_Note(note.c_str());
  }
  RemoteFirst_End();
  return false;
}
