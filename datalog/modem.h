// Cellular modem sequencer and the socket operations of its data connections.
#pragma once
#include "core/types.h"

void ModemCycle();

// A data connection request: socket 0..5, option bits (0x01 UDP, 0x04 listen on
// the port), remote port and address (a quoted address is taken without its quotes).
struct ModemConnRequest {
  u8 socket;
  u8 options;
  u16 port;
  char address[64];
};
// 1 while the socket is not connected, 0 once it is.
u32 ModemDataConnRequest(const ModemConnRequest* request);
// 1 when the socket was in use.
u32 ModemDataDisConnRequest(u32 socket);
// 0 when the bytes were taken, 1 refused or not now.
u32 ModemDataSend(u32 socket, const u8* data, u32 n, u32 append);
u32 ModemCheckRecv(u32 socket);
u8 ModemDataRecv(u32 socket);
// 0 when the socket is connected on that serial port (note the sense), else 1.
u32 IsModemSocketActive(u32 port, u32 socket);
