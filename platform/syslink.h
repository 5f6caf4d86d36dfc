// Register links: screens, menus, the alarm manager and the card manager bind a
// register reference once and then read and write through the link. References
// 991..1023 are pseudo registers for system values outside the register file.
#pragma once
#include "core/types.h"

struct RCB {
  u32 reference;  // resolved reference
  u32 current;    // reference + the offset of SYS_ModLink; every access uses it
  u16 bits;
  u16 bytes;      // low 7 bits: length in bytes; 0x80: signed, sign-extended when widened
};

constexpr u32 RCB_DRCB = 1224, RCB_SRCB = 800, RCB_FRCB = 16;

// External-reference lists: 8-byte entries {u32 reference, u32 extension}, index 2 first.
extern const u8* pPGM_ExtRef;
extern const u8* pPageExtRef;

void SYS_ResetRCBs(int mode);
RCB* SYS_LinkReg(u32 reference, u16 lengthCode);
RCB* SYS_32LinkReg(u32 reference, u16 lengthCode);
void SYS_ChgLink(RCB* link, u32 reference, u16 lengthCode);
void SYS_ModLink(RCB* link, u32 offset);
void SYS_InitRogueRCB(u32* slot, u32 reference);
void SYS_WriteRogueRCB(const u32* slot, u32 offset, u32 bits, const void* data);
void SYS_LoadAlarmRcb(u32 reference, u32 bits);
// The touch-sensitivity register (16 bits; 0 unlinks) and the clock registers %SR44 on.
void SYS_InitTchSen(u32 reference);
void SYS_InitRTC();
extern RCB* TchSenRcb;
// The touch sensitivity last passed to the touch driver (none yet: kTchSenUnread).
constexpr u32 kTchSenUnread = 0x10000;
extern u32 TchSenLast;
extern RCB* RtcRcb;
void SYS_ReadReg(void* out, const RCB* link, u32 n);
void SYS_WriteReg(const RCB* link, const void* value, u32 n);
// Pool in use and the links it still has (tests).
u32 SYS_RcbFree();
// Set by a write of the time-zone or clock-sync pseudo registers.
extern u8 SYS_ClockResyncRequest;
