// Quib remote I/O modules on CAN port 1 (InitQuibScanner, QuibScanner) and
// port 2 (InitQuibScanner2, QuibScanner2): identification and configuration
// handshake, then outputs and inputs every scan with heartbeats.
#pragma once
#include <string>

#include "core/types.h"

constexpr u16 QUIB_BLOCK_ID = 0xCF00;
constexpr u32 QUIB_MAX = 99;

// Status word bits of a module.
constexpr u16 QST_NO_ANSWER = 0x0001, QST_UNCONFIGURED = 0x0002, QST_WRONG_TYPE = 0x0004, QST_BAD_TIME = 0x0008,
              QST_FAULT = 0x0100, QST_LOST = 0x0200, QST_OUT_PENDING = 0x8000;

// 0 found, 1 not found or corrupt.
int InitQuibScannerOn(int port);
// State of entry `i` of a port's table (tests, diagnostics), 255 when none.
u8 Quib_State(int port, u32 i);
u32 Quib_Count(int port);
// Modules with inputs whose first reading has not come since Quib_ForgetReadings;
// `mark` sets their no-answer status bit, `names` gets their names.
u32 Quib_Unread(int port, bool mark, std::string* names);
void Quib_ForgetReadings();
// Test hook: the 100-us tick (FPGA_GetFrt by default).
void Quib_SetTickSource(u32 (*tick)());
