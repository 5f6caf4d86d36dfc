// The cellular modem's AT engine: one interpreter (`AT_Cmd_Handler`) walks the
// constant script tables (datalog/at_cmd.txt) one step per call; the sequencer
// (`ModemCycle`, once per main-loop pass) brings the modem up, then serves six
// sockets (dial, listen, accept, receive, send, close) and polls the signal;
// SMS operations run the SMS steps. Nothing blocks. docs/modem.md.
#pragma once
#include <cstddef>
#include <string>

#include "core/types.h"
#include "datalog/at_step.h"
#include "datalog/modem.h"

// Engine status record.
struct AtStatus {
  u32 step;          // running step; 122 idle and ready, 0 not initialised
  u8 phase;          // 0 send, 1 wait for the response, 2 parse, 3 finished
  u8 result;         // 1 matched, 2 not found or buffer full, 5 time-out, 9 matched and parsed
  u8* resp;          // the response buffer
  u32 cap;           // its capacity (1024, 1600 for data)
  u32 count;         // bytes received
  u32 timeout, start;
  u32 port;          // the modem's serial port
  u8 init;           // bit 0 initialisation done, bit 1 a connection request leaves the data loop alone
  u8 csq;            // last signal quality (99 unknown)
  const void* params[5];
};
extern AtStatus at_status;

constexpr u32 AT_IDLE = 122;
constexpr u32 MODEM_SOCKETS = 6, MODEM_TX = 1500, MODEM_RX = 1500;

// Socket records (connections 1..6).
struct ModemSocket {
  u8 conn;           // 1..6
  u8 state;          // below 6 not connected: 0 free, 1 wanted, 2 listening, 3 incoming; 6 connected
  u8 options;        // bit 0 UDP, 1 name given, 2 listen, 7 send pending
  u16 port;
  char address[64];
  u8 rx[MODEM_RX];
  u16 rxCount, rxPos;
  u32 announced;     // bytes the modem said wait (SRING)
  u8 tx[MODEM_TX];
  u16 txCount;
  u8 close;          // close requested
  u32 retryAt;       // a failed dial or listen waits until this tick
  u32 retryTicks;    // its back-off: 0 after a connection or a new request
};
extern ModemSocket Globalsocket_st[MODEM_SOCKETS];

void ModemCycle();
// One step of the script that runs; the phase after it.
u8 AT_Cmd_Handler();
u32 CheckInit();
u32 CheckSigSt();
// SMS: 1 busy, 0 done, 2 or 5 the failing step's result, 3 not ready to start.
u32 SendSMSTelit(const char* number, const char* text);
// The list of messages ("+CMGL: ..." lines) into `buffer` (1025 bytes at least).
u32 ReceiveSMS(char* buffer, u32* length);
u32 DeleteSMS(u32 index);
void ModemReset();

// Set-up by the GSM/GPRS part: the port and family of the modem (nothing runs
// until a Telit modem is configured), its configuration strings (1 SIM PIN, 2 SIM
// PUK, 3 SMS centre, 4 operator code, 5 APN, 6 PDP address, 7 user, 8 password;
// the engine writes 9 IMEI, 10 own number, 11 network, 12 firmware, 13 model,
// 14 registration, 15 IP address, 16 signal quality).
void AT_Configure(u32 port, bool telit, bool externalModem = false);
void AT_SetConfigString(u32 index, const std::string& text);
std::string AT_ConfigString(u32 index);

// The programming link's listening modem socket (18501) on a GSM board.
void ConnDrafenTelit(u32 port);

// Test hooks: the tick (FPGA_GetFrt by default), the engine's sequencer state and
// its debug log.
void AT_SetTickSource(u32 (*tick)());
void AT_Reset();
u32 AT_SequencerState();
std::string AT_DebugLog();
// The engine's reading of one response (fuzzing): unsolicited lines, fields, received data.
void AT_ParseResponse(const u8* data, size_t n, u16 separator);
