// Modbus RTU and ASCII on the serial ports 0..3, as slave or master, polled from
// the user-serial layer. Framing (receive and transmit machines) and meaning
// (request and response processing) take no clock and touch no port; the
// execute step joins them to the serial driver table and the 100 us tick.
#pragma once
#include "core/types.h"

constexpr u32 MB_PORTS = 4;
// A serial frame is at most 256 bytes; the receive buffer holds 260 (265 with
// the 6-byte transaction header) before a frame is dropped as overlong.
constexpr u32 MB_FRAME_MAX = 260, MB_FRAME_MAX_TCP = 265;
constexpr u32 MB_BUF = 272;

// Parameter block handed to ModbusInit, native words in the wire block's order.
struct ModbusParams {
  u16 own;            // own station address, 0 = master
  u16 timeout;        // response time-out in 100 ms units, 0 none
  u16* control;       // control word (trigger bit of a master, send count of a slave)
  u16* request;       // master: six-word request block; slave: raw frame to send (bytes)
  u16* status;        // status word
  u32 trigger;        // low byte: trigger bit number 0..15
  u32 forwardCount;   // entries of the forwarding table
  u16* forward;       // forwarding table: high byte station, low byte its alternate
  u32 inhibitBit;     // bit address of the write-inhibit bit (0 none)
  u32 reserved;
};

// Flags of the Modbus state.
constexpr u16 MBF_ASCII = 1, MBF_MASTER = 2, MBF_LISTEN = 4, MBF_FRAMING = 0x400;

struct ModbusState {
  u16 own;
  u16 flags;
  u8 port;
  u16 busMsg, slaveMsg, commErr, exceptions, noResponse;  // saturating counters
  u16 diagReg;
  u32 result;        // last master exchange: 0 none yet, 1 success, else error bits
  u8 rxState;        // RTU: 0 first byte, 1 function, 2 further, 3 discarding; ASCII: 5 ':' 6/7 nibbles 8 LF
  u16 rxIndex;
  u8 lrc, nibble;
  u16 expReq, expRsp;  // expected total lengths (0 not known yet)
  u8 txState;
  u16 txIndex, txLen, txCrc;
  u8 txLrc;
  u8 txHeader;       // transaction header put in front of this frame
  u8 frame[MB_BUF];
  u16 request[6];    // copy of the master request block
  u8 tx[2 * MB_BUF + 8];  // the frame on its way out, encoded
  u8 fwd[MB_BUF];    // a frame to forward with the next step
};

// Per-port control block.
struct ModbusPortBlock {
  ModbusParams params;
  ModbusState st;
  u8 step;            // 0 slave, 1 master idle, 2 sending, 3 waiting, 4 done
  u8 active;
  u8 txFlag;          // 1 pushing a frame, 255 draining, 0 idle
  u16 forwardPending;  // length of a forwarded frame to send (0 none)
  u16 triggerMask;
  u16 lineError;
  u32 timerStamp;     // response timer start (100 us ticks)
  u8 tcpMode;         // transaction-header mode on this port
  u16 tid;            // transaction id
  u8 expectAnswer;
  u8 sentRaw;         // slave raw send done for this control value
  u8* t5map;          // an IEC slave block's map record: the slave serves its arrays
  u8* t5data;         // an IEC master block's data array (null: the register file)
  u16 t5width;        // its width: 0 BOOL bytes, 1 16-bit, 2 32-bit elements
};
extern ModbusPortBlock mb_pcb[MB_PORTS];
extern const u16 on_mask_w[16];

// Driver entries.
void ModbusInit(u32 port, const ModbusParams* params);
u32 ModbusExecute(u32 port);
void ModbusStop(u32 port);
void ModbusTickle(u32 port);
void MOD_TCPInit(u32 on, u32 mode);
void MOD_Init(ModbusState& s, u32 port, u16 own, u32 framing, u32 baud);
// The IEC runtime's Modbus set-up flag: set at the application's first cycle, taken by
// the next ModbusInit, which then writes the protocol OPENCOMM chose into the port's mode.
u32 T5Get_Runtime_modbusinit();
void T5Set_Runtime_modbusinit(u32 on);

// Framing: one received byte (or 0x8000 for the end-of-frame silence); returns
// the length of an accepted frame now in s.frame (without CRC/LRC), else 0.
u32 MOD_RxMachine(ModbusPortBlock& b, u32 byte);
// Expected total frame lengths (with CRC) for a request and a response whose
// first `n` bytes are in `f`; 0 while a byte count is not received yet.
void ExpectedSize(const u8* f, u32 n, u16* request, u16* response);
// Encodes the frame of `len` bytes in s.frame for the wire into `out`
// (CRC or ':'..LRC CR LF, transaction header in that mode); returns its length.
u32 MOD_TxEncode(const ModbusPortBlock& b, u32 len, u8* out, u32 room);
// Pushes one character of the frame being sent; 1 while more follow.
u32 MOD_TxMachine(ModbusPortBlock& b);

// Meaning: the slave's answer to the request of `len` bytes in s.frame, written
// back into s.frame; returns the answer length (0 none).
u32 MOD_ReqProcess(ModbusPortBlock& b, u32 len);
// The same for an IEC slave map (b.t5map): coils, discrete inputs, holding and
// input registers from the block's arrays, addresses from 0.
u32 T5_MOD_ReqProcess(ModbusPortBlock& b, u32 len);
// The IEC master's request from and response into its data array (b.t5data).
u32 T5_MOD_ReqBuild(ModbusPortBlock& b, u32* len);
u32 T5_MOD_RspProcess(ModbusPortBlock& b, u32 len);
// Builds the master request in s.frame from the request block; returns 0 and
// sets *len, or the error code.
u32 MOD_ReqBuild(ModbusPortBlock& b, u32* len);
// Takes a response of `len` bytes; returns the result (0 ignored, 1 success, else error bits).
u32 MOD_RspProcess(ModbusPortBlock& b, u32 len);
// Local window of a master request: bit address of element `start` of `type`.
u32 map_plc_ref(u32 type, u32 start, u32 count, u32 access, u32* address);

// Test hook: the 100 us tick (FPGA_GetFrt by default).
void Modbus_SetTickSource(u32 (*tick)());
// Test hook: the IEC blocks' slave and master records as at start-up.
void T5Modbus_Reset();
