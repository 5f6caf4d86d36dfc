// SR remote I/O nodes on CAN port 1 (Sr_ZelanInit, Sr_ZelanIo) and port 2
// (Sr2_ZelanInit, Sr2_ZelanIo): channel configuration, then every channel's
// words as analog global data with heartbeats.
#pragma once
#include <string>

#include "core/types.h"

constexpr u16 SR_BLOCK_ID = 0xCF02;
constexpr u32 SR_NODES = 16;

// Status word bits of a node.
constexpr u16 SRST_NO_ANSWER = 0x0001, SRST_UNCONFIGURED = 0x0002, SRST_WRONG_TYPE = 0x0004,
              SRST_OLD_FIRMWARE = 0x0008, SRST_FAULT = 0x0100, SRST_RESET = 0x0200, SRST_REFRESH = 0x8000;

// The value byte and the 2-bit scale (units of 10 ms, 100 ms, 1 s).
u8 SrTimeEncode(u32 ms, u8* value);
int Sr_ZelanInitOn(int port);  // 1 with a usable block
u8 Sr_State(int port, u32 node);  // 255 for none
u32 Sr_Count(int port);
// Nodes with inputs whose first reading has not come since Sr_ForgetReadings;
// `mark` sets their no-answer status bit, `names` gets their names.
u32 Sr_Unread(int port, bool mark, std::string* names);
void Sr_ForgetReadings();
void Sr_SetTickSource(u32 (*tick)());
