// The remote I/O's first reading after a start (modules on CAN and on Ethernet).
// Until the logic's first pass the scanners and clients set their modules up and
// read their inputs into the registers, but send no outputs: those are the
// program's to set. Each scanner registers the count of its modules not yet read;
// the one wait reads the counts and names no scanner.
#pragma once
#include <string>

#include "core/types.h"

void RemoteIo_SetInputsOnly(bool on);
bool RemoteIo_InputsOnly();

// A scanner as the wait asks it.
struct FirstReader {
  // The CAN port (0, 1) whose own network its modules are on, counted only while the
  // port runs that network; -1 for modules that are not on a CAN port.
  int port;
  // Its configured modules with inputs whose first reading has not come since
  // `forget`; `mark` sets their no-answer status, `names` gets their names.
  u32 (*unread)(int port, bool mark, std::string* names);
  void (*forget)();
};
// Registered once per scanner as the program starts (the wait may begin before the
// scanners are set up), at namespace scope; false (and said) when there is no room.
bool RemoteFirst_Register(const FirstReader& reader);

// The wait's start: readings forgotten; the logic waits while a module is unread.
void RemoteFirst_Begin(u32 now);
// True while the logic still waits for a remote module's first reading (100-us
// ticks). One that has none within the bound is named on the console, its status
// word says no answer, and the logic starts.
bool RemoteFirst_Waiting(u32 now);
// Whether a wait runs, and its end (a stop, a new start).
bool RemoteFirst_On();
void RemoteFirst_End();
