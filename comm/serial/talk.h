// User serial I/O: the ladder program takes a serial port 0..3 away from the
// controller's own protocols (open, close), sends and receives byte strings on
// it and runs the Modbus engine there as slave or master. Other users (the
// protocol manager, the programming link) reserve a port against the logic
// through the override lock.
#pragma once
#include "core/types.h"
#include "platform/sci.h"

constexpr u32 TALK_PORTS = 4;

// Per-port state of the talk instructions.
struct TalkRec {
  u32 owner;          // the open instruction that opened the port (word position + 1), 0 none
  u8 opened;          // the logic has the port open
  u8 openEnable;      // enable state of the open instruction
  u32 closeOwner;     // the close instruction last seen (word position + 1)
  u8 closeEnable;     // enable state of the close instruction
  u8* src;            // send: the byte the next transfer step takes
  u8* dst;            // receive: where the next byte goes
  u8 modemEnable[3];  // enable states of the three modem operations
  u8 modemInit;       // the dialler is initialised on this port
  u8 mbMasterEnable;  // enable state of the Modbus master instruction
  u8 mbSlaveEnable;   // enable state of the Modbus slave instruction
  u8 mbInit;          // the Modbus engine is initialised on this port
  u16 mbControl;      // the control word of an instruction that gives it as a constant
  u8 enetSetUp;       // an open waits for the option Ethernet board's Modbus TCP set-up
};
extern TalkRec Talk[TALK_PORTS];
extern u8 TalkOverride[TALK_PORTS];  // 1: reserved by another user
extern u8 TalkModemProtect;

// Override lock: 1 when the port was free and is now reserved, 0 when already
// reserved (or no serial port).
int Talk_Override(u32 port);
void Talk_Release(u32 port);
// The logic has the port open.
int TalkOpened(u32 port);
// The controller leaves run mode: the port is the controller's again.
void TalkClosed(u32 port);

// The open and close steps shared by the ladder and IEC instructions: `id` names
// the instruction (the owner of an open port). Return the instruction's output.
// `enetTcp` (the port operand's bit 15): on port 0 with a protocol high nibble
// of 3, the option Ethernet board is first set up for Modbus over TCP (port 502)
// and port 0's Modbus engine switched to the TCP headers; a failed set-up makes
// the instruction false.
u8 Talk_OpenStep(u32 port, const SerialOpenMode& mode, bool enable, u32 id, bool enetTcp = false);
u8 Talk_CloseStep(u32 port, bool enable, u32 id);
// Owner id of the IEC runtime's open blocks (ladder instructions use their position).
constexpr u32 TALK_IEC_OWNER = 0x80000000u;

// One transfer step of a send (receive = false) or receive on `port`: `count`
// bytes from / to `buf`, progress in *progress (65535 starts a new transfer).
// Returns the instruction's output. `fresh` (receive) drops what waited in the
// port before the transfer started.
u8 Talk_Transfer(u32 port, bool receive, u32 count, u8* buf, u16* progress, bool enable, bool fresh);
