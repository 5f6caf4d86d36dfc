// Ethernet I/O client: up to 16 Modbus TCP I/O modules per IP instance, their
// addresses handed out by the instance's BOOTP server, their channels mapped to
// registers. The block parser and the frame builders touch no socket.
#pragma once
#include <string>

#include "comm/enet/enet.h"

constexpr u32 ETNIO_MODULES = 16, ETNIO_CHANNELS = 8, ETNIO_BLOCK = 3088;
constexpr u32 ETNIO_ANSWER_MS = 2000, ETNIO_CONNECT_MS = 1000, ETNIO_OUTPUT_ONLY_MS = 3000;
// Status values of a module.
constexpr i16 ETNIO_NOT_CONNECTED = -101, ETNIO_LINK_DOWN = -102, ETNIO_CONNECT_FAILED = -103,
              ETNIO_NO_CHANNELS = -104, ETNIO_CONFIG_FAILED = -105, ETNIO_SOCKET = -106, ETNIO_UNSUPPORTED = -201,
              ETNIO_NO_ANSWER = -204, ETNIO_WRONG_FUNCTION = -205, ETNIO_EXCEPTION = -208;

struct EtnIoChannel {
  u32 config;
  u16 type;
  u8 inBytes, outBytes;
  u32 inReg, outReg;  // register bit addresses
};
struct EtnIoModuleCfg {
  u32 ip, statusReg;
  u8 mac[6];
  u8 channels;
  EtnIoChannel ch[ETNIO_CHANNELS];
  u32 inBytes, outBytes;  // totals over the channels
};
// Parses an Ethernet I/O block (n bytes); the module count, or -1 when the block
// is refused (magic, 17 modules or more, a channel count above 8, an unknown
// channel type, a record past the block).
int EtnIo_ParseBlock(const u8* data, u32 n, EtnIoModuleCfg* out);

// One request frame (Modbus TCP, unit 255): function 16 (configuration), 15
// (outputs) or 2 (inputs); its length.
u32 EtnIo_Frame(const EtnIoModuleCfg& m, u8 function, u16 tid, const u8* outputs, u8* out);

u32 EtnIoModTcpTxPacket(u32 inst, u32 module, u8 function);
u16 EtnIoModTcpRxPacket(u32 inst, u32 module);
void EtnIoDisconnect(NX_TCP_SOCKET* s);
// Configured modules with inputs whose first reading has not come since
// EtnIo_ForgetReadings; `mark` puts no answer (-204) in their status registers,
// `names` gets their names.
u32 EtnIo_Unread(bool mark, std::string* names);
void EtnIo_ForgetReadings();
// The module's state (0..9) for tests.
u8 EtnIo_State(u32 inst, u32 module);
