// Programming command protocol: frames, host links, the command processor
// `Cmd_Check`, the command table and its handlers (register access, modes,
// download, upload and verify of the user program items).
#pragma once
#include "core/types.h"
#include "core/vcomm.h"
#include "platform/sci.h"

constexpr u32 CMD_DATA_MAX = 1024;

// Single-byte answers.
constexpr u8 ANS_ACK = 0xA0, ANS_REFUSED = 0x09, ANS_BADFRAME = 0x0F, ANS_BUSY = 0x60, ANS_RELEASED = 0x70;

// Receive buffer and processor record.
struct CmdBufRec {
  u8 code;
  u16 length;
  u8 data[CMD_DATA_MAX];
  u8 sum;
  u16 count;
  u32 state;        // 0 code, 1 length, 2 data, 3 check; 4 the bytes after a 0x09 answer
  u8 lenStage;      // extended length: 0 first byte, 1 low, 2 high
  u8 shortAnswer;   // a single byte other than 0xFF is the whole answer
  u8 replyTimer = 255;  // board software timer of the reply time-out
  u16 timeout;      // current reply time-out, ms
};
extern CmdBufRec CmdBuf;

extern u32 CmdHost;
extern u32 ChkHost;
extern u8 CmdHostToPlc;
extern u8 NegotiationFlag;
extern u16 CmdDataMax;
extern u8 CmdRun;
extern u8 CmdMode;
extern u8 CmdGlobal;
extern u16 CmdOldIdle;
extern u8 Cmd_Downloading;
extern u8 Cmd_Override;
extern u32 ProgrammingPort;
extern u8 is_t5protocol;
extern u8 OemCode;           // first byte of "/mnt/cfg/oeminfo"
// Bytes received for the on-line block (item 26) so far: a download in progress is
// on-line programming mode moving, though its handshake stands still.
extern u32 Cmd_OlpBytes;
extern const SerialOpenMode zelan_mode;

// Seed of the check byte: the low seven bits of the OEM code.
inline u8 Cmd_Seed() { return OemCode & 0x7F; }
// Check byte that makes the frame sum zero.
u8 Cmd_CheckByte(u8 code, const u8* data, u32 length);

void Cmd_Init(int optionBoard);
void Cmd_Check();
void Cmd_PortInit(u16 operation);
// Consumes available bytes; 1 when a whole good frame (or a short answer) is in CmdBuf,
// 2 when a node id question came whole where a short answer was awaited.
int get_packet();
// A host whose transport hands on whole frames, one unit at a time, starts a unit:
// a frame that an earlier unit left unfinished can never end and is dropped, and
// a command frame (`command`) ends a local exchange still waiting for its next step.
void Cmd_UnitStart(u32 host, bool command);
void put_packet(u8 code, u32 length, const u8* data);
void putbyte(u8 b);
// The register read and write requests (codes 22 and 24) on the frame in CmdBuf.
void get_plc_reg();
void set_plc_reg();
void CmdPanel(int operation, u32 item);
void NetIoConfig();
void NetIoConfig_Flag();  // the next NetIoConfig configures again
void updateIoConfig();

extern u8 CANOpen2_dwnld;

// Board software timer that returns the serial programming port to its default mode.
extern u8 CmdBaudTimer;
