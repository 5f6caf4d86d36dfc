#include "datalog/modem.h"

// STAND-IN: ModemCycle, one step of the cellular modem sequencer (issue 42).
void ModemCycle() {}
// STAND-IN: the modem's socket operations come with the cellular AT engine (issue 42):
// u32 ModemDataConnRequest(const ModemConnRequest*), u32 ModemDataDisConnRequest(u32 socket),
// u32 ModemDataSend(u32 socket, const u8* data, u32 n, u32 append), u32 ModemCheckRecv(u32 socket),
// u8 ModemDataRecv(u32 socket), u32 IsModemSocketActive(u32 port, u32 socket). Until then no
// modem socket ever connects.
u32 ModemDataConnRequest(const ModemConnRequest*) { return 1; }
u32 ModemDataDisConnRequest(u32) { return 0; }
u32 ModemDataSend(u32, const u8*, u32, u32) { return 1; }
u32 ModemCheckRecv(u32) { return 0; }
u8 ModemDataRecv(u32) { return 0; }
u32 IsModemSocketActive(u32, u32) { return 1; }
