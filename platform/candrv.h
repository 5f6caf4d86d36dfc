// CAN port driver: two ports ("can0", "can1") behind 200-frame receive and
// transmit rings. The protocols only touch the rings; `Can_Isr`, called once
// per main-loop pass, moves frames between the rings and the raw CAN sockets,
// counts errors, measures bus load and brings the link up after `_Can_Init`.
#pragma once
#include "core/types.h"

constexpr int CAN_PORTS = 2;
constexpr u16 CAN_RING = 200;

// Slot of both rings.
struct CanFrame {
  u8 length;      // data length code; 9..15 pass through as they are
  u8 remote;      // 1 = remote frame
  u32 identifier; // 11 bits, or 29 on a port whose protocol code is 5
  u8 data[8];
};
static_assert(sizeof(CanFrame) == 16, "ring slot is 16 bytes");

// Status bits of `_Can_Status`.
constexpr u8 CAN_ST_TX_WARN = 0x04;
constexpr u8 CAN_ST_RX_WARN = 0x08;
constexpr u8 CAN_ST_RX_RING_OVERFLOW = 0x10;
constexpr u8 CAN_ST_CTRL_OVERFLOW = 0x20;
constexpr u8 CAN_ST_SPARE = 0x40;
constexpr u8 CAN_ST_BUS_OFF = 0x80;

// Bit-rate codes of the port setting (byte 6).
constexpr u8 CAN_RATE_125K = 0, CAN_RATE_250K = 1, CAN_RATE_500K = 2, CAN_RATE_1M = 3, CAN_RATE_50K = 4;
// Protocol codes of the port setting (byte 9) the driver reads.
constexpr u8 CAN_PROTO_CANOPEN = 3;
constexpr u8 CAN_PROTO_J1939 = 5;

// Statistics block given out by `_Can_Data` (16 bytes).
struct CanStats {
  u16 txLoad;           // tenths of a percent
  u16 rxLoad;
  u16 txWarnCount;      // counters saturate at 65535
  u16 rxWarnCount;
  u16 rxRingOverflowCount;
  u16 ctrlOverflowCount;
  u16 spareCount;
  u16 busOffCount;
};
static_assert(sizeof(CanStats) == 16, "statistics block is 16 bytes");

using CanEvent = void (*)();
using CanIdFilter = int (*)(u32 identifier);

struct CanInfo {
  u8 setting[12];
  CanFrame rx[CAN_RING];
  u16 rxWrite, rxRead, rxCount;
  CanFrame tx[CAN_RING];
  u16 txWrite, txRead, txCount;
  u8 rxOverflow;
  u8 status;
  u16 lastFrameTick;
  u8 socketOpen;
  int socket;           // 0 = none
  CanStats stats;
  u8 statsStarted;
  u16 statsStartTick;
  u32 txBits, rxBits;
  CanEvent events[3];   // 0 receive, 1 transmit, 2 error
  CanIdFilter filter;
  u32 linkStep;         // 0 done, 1..5 link-up steps
  u32 linkStepTick;
};

extern CanInfo can_info[CAN_PORTS];

int CanIdFilterDefault(u32 identifier);

void _Can_Init(int port, const u8* setting);
int Can_IsInitDone(int port);
int _Can_CheckRx(int port);
u16 _Can_CountRx(int port);
CanFrame* _Can_GetRx(int port);
void _Can_NextRx(int port);
void _Can_FlushRx(int port);
int _Can_CheckTx(int port);
u16 _Can_CountTx(int port);
CanFrame* _Can_NextTx(int port);
void _Can_PutTx(int port, CanFrame* slot);
void _Can_FlushTx(int port);
void _Can_SetEvent(int port, u32 index, CanEvent callback);
CanEvent _Can_GetEvent(int port, u32 index);
void _Can_SetSWFilter(int port, CanIdFilter filter);
u8 _Can_Status(int port);
const CanStats* _Can_Data(int port, int clear);
void _Can_AbortTx(int port);
void _Can_BusOn(int port);
void _Can_BusOff(int port);
int _Can_Lockup(int port);
int _Can_SentTx(int port);

// The polled service of both ports.
void Can_Isr();

// Test hook: the tick (100 us) the link-up steps and bus load read (FPGA_GetFrt by default).
void Can_SetTickSource(u32 (*tick)());
