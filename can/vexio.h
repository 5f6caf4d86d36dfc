// VEXIO remote I/O bases on the own CAN network of port 1: the per-base
// scanner, the reply rings the network's receive handler fills, the reply
// parsers, the table of base UUIDs and the discovery of unassigned bases.
#pragma once
#include <string>

#include "core/types.h"

constexpr u16 VEXIO_BLOCK_ID = 0xCF03;
constexpr u32 VEXIO_BASES = 16, VEXIO_SLOTS = 8;
constexpr u8 VEXIO_DEFAULT_ID = 252;
constexpr u8 VEXIO_ACK = 160;

// Auto-population state of the programming commands, read by the receive handler.
extern u8 Auto_Populate_NetId, VexioAutoPopInProgress, VexioAutoPopRandomIdEnab;
extern u8 VexioAutoPopAckFlag, VexioAutoPopDoneFlag, VexioIoTypeFlag;
extern u8 VexioSingleScanFlag, VexioSingleScanInProgress, VexioStartCollectingUuid, VexioCollectUuidInProgress;
extern u32 vexio_autopop_wait_timer;
extern u16 VexioAckFlag, VexioStatusFlag, VexioFwVerFlag;
extern u8 VexioInputFlag[VEXIO_BASES];
extern u8 Vexio_Slot_Info[8];
extern u8 Vexio_Single_Node_Uuid[13];

// One receive ring: 512 data bytes, a write and a read index; empty when equal.
struct VexioRing {
  u8 data[512];
  u16 write, read;
};
extern VexioRing vexio_rx_que[VEXIO_BASES];
// A reply being parsed: code, length, payload, receive index, parser state
// (0 code, 1 length, 2 payload, 3 one status byte) and the stamp of its first byte.
struct VexioCmdBuf {
  u8 code, length;
  u8 payload[256];
  u8 sum, index;
  u32 state;
  u32 stamp;
};

// ---- the scanner ----
int Vexio_ZelanIo_Step();  // Vexio_ZelanIo's result: 0 stopped early, 1 done
u32 PutCmd(u8 base, u8 code, const u8* payload, u32 arg);
u32 SendHb(u8 base, u32 periodMs);
u32 GetHb(u8 base, u32 hbMs);
u32 GetStatus(u8 base, u8* out16);
u8 VexioTimeEncode(u32 ms, u8* value);  // the scale 0..2
void Vexio_Set_NodeMode_CfgSend_State(u8 base);
void VexioProcessRsp(u8 base, const VexioCmdBuf& reply);
int Vexio_CheckNetId(u8 id);
u8 Vexio_GetNode(u8 id);
void Vexio_Update_HB_Timer(u8 base);
u32 Vexio_BaseCount();
// Enabled bases with inputs whose first reading has not come since
// Vexio_ForgetReadings; `mark` sets their no-communication status bit, `names`
// gets their names.
u32 Vexio_Unread(bool mark, std::string* names);
void Vexio_ForgetReadings();
u8 Vexio_State(u8 base);  // 255 for none
void Vexio_SetState(u8 base, u8 state);
// The configured base record `base` (null when none), its size, the format version.
u8* Vexio_BaseRecord(u8 base);
u16 Vexio_Version();
// Slot record `slot` (0..7) of a configured base, null when none.
u8* Vexio_SlotRecord(u8 base, u8 slot);
// What the scanner last heard of a base: its status reply, its module list and
// the stamp of its last frame (0: none since its ID was given). False for no base.
struct VexioBaseView {
  u8 status[16];
  u8 modules[8];
  u32 rxStamp;
};
bool Vexio_View(u8 base, VexioBaseView* out);

// ---- rings, parsers, UUIDs ----
// Routes a type-2 frame from `source` that is not a programming-link reply.
void Vexio_RouteFrame(u32 identifier, u8 source, const u8* data, u8 length);
void VexioRing_Put(VexioRing& r, const u8* bytes, u32 n);
int VexioCheckRx(u8 base);
u8 VexioGetRx(u8 base);
void VexioFlushRx(u8 base, int which);
// One reply from a ring into `buf`; 1 when complete, 0 when the ring ran empty.
// `statusCodes`: codes 101 and 103 carry one status byte (base rings, auto-populate).
int VexioParse(VexioRing& ring, VexioCmdBuf& buf, bool statusCodes, bool code101Only);

int Vexio_GetUuidInfo(u8* entry13, int byId);
void Vexio_UpdateUuidInfo(const u8* entry13);
u8 Vexio_GetNetIdInfo(u32 i);
void Vexio_ClearUuidInfo(u32 i);
u32 Vexio_UuidBufOp(u32 op);
const u8* Vexio_GetUuidBuf(u32 i);
u32 Vexio_AvailableUuids(const u8** list);  // UUIDs collected for the pop-up
void Vexio_ResetDiscovery();
// The discovery steps the scanner runs (state 15 and the pop-up's collection).
bool Vexio_CollectStep(u32 now);  // true when the collection took this scan
void Vexio_SingleScanStep(u32 now);

// The programming tool's discovery and numbering command: one step (`step` is
// the command's step, 0 at its start); what to answer, or wait for the next pass.
struct VexioAutoPopResult {
  enum Kind : u8 { Wait, Byte, Frame, Silent } kind;
  u8 byte;
  const u8* data;
  u32 length;
};
VexioAutoPopResult vexio_auto_populate_step(const u8* data, u32 length, u8* step);
// Complete answer `i` of a base under a random ID (its UUID); false past the last.
bool Vexio_UuidResp(u32 i, u8* uuid12);

// Test hooks.
void Vexio_SetTickSource(u32 (*tick)());
void Vexio_ResetForTest();
void Vexio_ResetRxForTest();
u32 Vexio_Now();
