// EGD producer and consumer: exchanges of register blocks over UDP 18246 to an
// address or a group 224.0.7.n, as the network configuration lists them.
#pragma once
#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"

constexpr u16 EGD_PORT = 18246;
constexpr u32 EGD_HEADER = 32;
constexpr u32 EGD_DATA_MAX = 1400;  // data of one exchange: one datagram without fragments
constexpr u32 EGD_GROUP_BASE = 0xE0000700u;

// Builds the frame of a producer exchange into `out` (room EGD_HEADER +
// EGD_DATA_MAX); returns its length.
u32 Egd_BuildFrame(u32 inst, u32 exchange, u32 producerAddress, u16 requestId, u32 seconds, u8* out);
// Applies a received frame (n bytes) to the consumer exchange it matches;
// returns the exchange number, or -1 when none matches or the frame is too short.
int Egd_Consume(u32 inst, const u8* frame, u32 n);
// Moves one range between a frame and the registers: producing appends to
// `frame` at `pos` (bounded by `room`), consuming reads from it (bounded by
// `size`). Returns the new data position.
u32 EgdMoveData(u8* frame, u32 size, u32 reg, u32 range, u32 pos, bool consume, u32 exchange, u32 inst);
// The status of an exchange as last reported.
u16 Egd_Status(u32 inst, u32 exchange);
// Test hook: the seconds of the real-time clock the time stamps carry.
void Egd_SetSeconds(u32 (*seconds)());
