// The own CAN network (Zelan) on port 1 and remote I/O, as the core, the ladder
// and the IEC blocks see them.
#pragma once
#include "core/types.h"

extern u16 vexPowerCycled;

// Network status bits.
constexpr u8 NST_PASSIVE = 0x01, NST_SENDFAIL = 0x02, NST_DUPLICATE = 0x04, NST_BUSOFF = 0x08, NST_UNTESTED = 0x80;

u16 Net_Test(int code);
u16 Net_Status();
void Vexio_Rsp_Check();

// Global data (node 0..253; start and count in words; count bit 15: check only,
// bit 14 on IG/AIG: fixed-length frames). 1 done, 0 refused.
u32 Net_ReqQG(u32 node);
u32 Net_ReqAQG(u32 node);
u32 Net_QueQG(u32 node, u32 start, const u16* words, u32 count);
u32 Net_QueAQG(u32 node, u32 start, const u16* words, u32 count);
u32 Net_GetQG(u32 node, u32 start, u16* words, u32 count);
u32 Net_GetAQG(u32 node, u32 start, u16* words, u32 count);
u32 Net_PutIG(u32 node, u32 start, const u16* words, u32 count);
u32 Net_PutAIG(u32 node, u32 start, const u16* words, u32 count);
u32 Net_PutQHB(u32 node, u32 periodMs);
u32 Net_GetQHB(u32 node, u32 periodMs);
u32 Net_PutIHB(u32 node, u32 periodMs);
u32 Net_GetIHB(u32 node, u32 periodMs);
u32 Net_GetIG(u32, u32, u16*, u32);
u32 Net_GetAIG(u32, u32, u16*, u32);
u32 Net_ReqIG(u32);
u32 Net_ReqAIG(u32);
u32 Net_SendQG(u32 node, u32 packet);
u32 Net_SendAQG(u32 node, u32 packet);
void Net_Wait(u32 ms);
void NetIdFilterInit(u32 node, u32 count);
int CanChkFilter(u32 identifier);
void Net_TxHandler();
void Net_ErrorHandler();

// IEC twins.
u32 T5Net_ReqQG(u32 node);
u32 T5Net_ReqAQG(u32 node);
u32 T5Net_QueQG(u32 node, u32 start, const u16* words, u32 count);
u32 T5Net_QueAQG(u32 node, u32 start, const u16* words, u32 count);
u32 T5Net_GetQG(u32 node, u32 start, u16* words, u32 count);
u32 T5Net_GetAQG(u32 node, u32 start, u16* words, u32 count);
u32 T5Net_PutIG(u32 node, u32 start, const u16* words, u32 count);
u32 T5Net_PutAIG(u32 node, u32 start, const u16* words, u32 count);
u32 T5Net_PutQHB(u32 node, u32 periodMs);
u32 T5Net_PutIHB(u32 node, u32 periodMs);
u32 T5Net_GetQHB(u32 node, u32 periodMs);

// Programming link over the network.
int Net_CheckRx();
u8 Net_GetRx();
void Net_FlushRx();
int Net_ChkBusy();
void Net_PushBusy(u8 node);
u8 Net_PopBusy();
u8 Net_PutTx(u8 b);
void Net_PutnTx(const u8* bytes, u32 n);
u32 Net_PutVexio(u8 baseId, const u8* bytes, u32 n);
void Net_ResetUuidRespBuf();

// Test hook: the 100-us tick the network reads (FPGA_GetFrt by default).
void Net_SetTickSource(u32 (*tick)());
// Test hook: forget all state as before the first Net_Init.
void Net_ResetForTest();

// Ladder function block of the CANopen master on the second CAN port (opcode 367).
struct LadderVm;
u8 CANOpen2LadrBlock(LadderVm& vm, u8 top);
