// The modem dialler behind the modem instructions: a per-port state machine,
// stepped once per call of the instruction, that writes Hayes AT commands through
// the serial driver table and reads the modem's numeric result codes.
#pragma once
#include "core/types.h"
#include "platform/sci.h"

constexpr u16 MODEM_IDLE = 65535, MODEM_BUSY = 65534, MODEM_TIMEOUT = 65533;
// Result codes.
constexpr u16 MR_OK = 0, MR_CONNECT = 1, MR_RING = 2, MR_NO_CARRIER = 3, MR_ERROR = 4, MR_LISTEN = 6;
constexpr u32 MODEM_CMD = 80, MODEM_RSP = 256;

// The caller's operation block: operation 0 command (data: u16 length, text),
// 1 dial (data: flag word, bit 0 pulse, then u16 length and the number), 2 answer
// (data: the ring count).
struct ModemOp {
  u16 word;
  u16 op;
  u16* status;
  const u8* data;
};

struct ModemRec {
  ModemOp slot[3];
  i32 tStart, tLen;  // 100 us ticks; a length below 1 never expires
  u8 busy;
  u8 state[3];
  char cmd[MODEM_CMD + 1];
  char rsp[MODEM_RSP];
  u8 rspIdx;
  u8 connected;
  u8 stopping;
  u8 cellular;   // the operation runs on the cellular modem (set at the start)
  u8 dcdSeen;    // an Enfora's call: the carrier line was seen on since the connect
  u32 idleStart; // the GPRS idle timer: last data moved on the connection
};
extern ModemRec modem[4];

void ModemInit(u32 port);
int ModemStart(u32 port, const ModemOp& op);
u8 ModemExecute(u32 port, u32 op);
u8 T5ModemExecute(u32 port, u32 op);
int ModemStop(u32 port, u32 op);
// The next whole response line as a result code; MODEM_BUSY while none is there,
// MODEM_TIMEOUT when the slot's timer ran out first.
u16 GetResult(u32 port, u32 op);
// A response line as a result code (plain modem, numeric results); MODEM_BUSY for
// the echo of the last command.
u16 ResultToBin(const char* line, const char* lastCommand);
// value 0..999 as three digits.
void BinToDec(u32 value, char out[4]);

// The cellular modem's data socket the dialler uses on its port.
constexpr u32 MODEM_DATA_SOCKET = 0;
// The cellular modem serves this port (a GSM configuration names it).
bool Modem_Cellular(u32 port);
// The idle timer of a cellular data connection: `restart` non-zero marks data
// moved now; 1 when the configured idle time (the GSM configuration's hold-time
// register, seconds, 0 none) has passed without data.
u32 GPRSIdleTimer(u32 port, u32 restart);
// The data link of a port while the cellular modem carries its data connection:
// a serial driver on the modem's data socket. On a Telit's port without one, a
// driver that moves nothing (the modem's engine owns the line); nullptr where the
// serial line is the port's own.
const SerialDriver* Modem_SocketDriver(u32 port);

// Test hook: the 100 us tick (FPGA_GetFrt by default).
void Modem_SetTickSource(u32 (*tick)());
