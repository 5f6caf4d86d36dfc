// Option communication board.
#pragma once
#include "core/types.h"

// Identifies and sets up the board (start-up); returns the board's ID code.
int OCB_Open();
void OCB_Init();
// One pass: 0 when finished for now, 1 while more steps are needed.
int OCB_Update();
void OCB_DfltPortChange(u16 option);
// 1 when a requested re-configuration of the Ethernet module has finished.
int OCBReConfigENET();
// The Ethernet module's Modbus-over-TCP mode: the next re-configuration sets the
// module up for TCP port 502 (the module's bytes to and from serial port 0 then
// carry Modbus frames with their TCP headers); 1 once a re-configuration did.
void OCB_RequestModbusTcp();
int OCB_ModbusTcp();
int XportRst();                      // 1 when the reset pulse is done
int XportTimer(int restart, u32 ticks);
extern u8 Xport_st;
extern u8 PortIP_ads;                // 0x10 re-configuration requested, 0x08 running, 0x01 reset
// The Ethernet module's set-up dialogue, one step a call: 1 in progress, 4 done, 0 failed.
void Xport_Begin();
int Xport_Step();
u8 OCB_Nibble();                     // high nibble of the programming mode of slot 2
u8 OCB_State();
// Test seams: the tick source (null: the free-running tick) and a fresh state.
void OCB_SetClock(u32 (*clock)());
void OCB_Reset();
void Oem_GetModel(u8* dest, u16 model, u16 status);
