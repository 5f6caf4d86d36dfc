// A controller under a fresh root with a VEXIO base emulated by `canbus vexio` on its
// port 1 bus (the emulator keeps running with its input at end).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "comm/bg_proc.h"
#include "core/progstore/controller_proc.h"
#include "tools/tool_run.h"

struct VexioBeside {
  TempRoot root;
  ControllerProc ctl{root};
  std::string bus, rate;  // port 1's bus folder and the bit rate it runs
  BgProc base;            // its output kept for the test to read
};

// Starts the controller, then the base with modules of these types in its slots ("4,13").
inline void StartVexioBeside(VexioBeside& v, const std::string& slotTypes) {
  ASSERT_TRUE(v.ctl.Start());
  ASSERT_TRUE(WaitForCanPort(v.root, &v.bus, &v.rate));
  ASSERT_TRUE(v.base.Start({CANBUS_BINARY, "vexio", v.bus, "100102030405060708090A21", slotTypes}));
}
