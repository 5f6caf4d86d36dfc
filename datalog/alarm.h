// Alarm manager: the active alarm list and the 256-event history (kept in
// battery-backed memory across power cuts), acknowledge and clear, the group
// status in %SR181-182, and the date and time formats of the alarm screens.
#pragma once
#include <span>

#include "core/types.h"

// Alarm control block: one record for the active list and the history.
struct Acb {
  Acb* prev;     // newer block, or null
  Acb* next;     // older block, or null
  u32 seq;       // pass counter when last linked or unlinked
  u16 state;     // 1 RTN, 2 ACK, 3 ALM, 4 CLR, 0 free
  u16 grpMask;
  u32 textOfs;   // into the screen program's string table
  u8 stamp[6];   // second, minute, hour, day, month, year % 100
  u16 index;     // active: alarm index; history: own battery-backed offset
  u16 number;    // history: alarm number
};

constexpr u32 ALRM_MAX = 2048;
constexpr u32 ALRM_LOG_MAX = 256;
constexpr u32 ALRM_HIST_BYTES = 32 + ALRM_LOG_MAX * 32;  // 8224
constexpr u32 ALRM_MAGIC = 0x12345679;

// The alarm configuration record of the screen program, decoded with bounds checks.
struct AlarmConfig {
  u16 textTable;     // offset of the u32 text offsets, one per alarm
  u16 inputReg;      // alarm input register reference
  u16 count;         // alarms (0 none; at most 2048)
  u8 options;        // bit 0 return acks, 4/5/6 no ACK/CLR/RTN events
  u16 flags;         // bit 0 alarm log to card, bit 1 remote ack/clear
  u8 logMode, logDateFmt, logTimeFmt;
  u32 logCtrlReg;
  char logFile[133];
  u32 remoteAck, remoteClr;
};
constexpr u32 ALRM_CFG_BYTES = 176;
// False when the record is too short or its text table leaves it.
bool AlarmConfig_Decode(std::span<const u8> rec, AlarmConfig* out);

// The screen program hands over its alarm record and string table before
// ALRM_Init; empty spans mean no alarms. The spans must outlive the program.
void ALRM_LoadProgram(std::span<const u8> alarms, std::span<const u8> strings, bool unicode);

void ALRM_Init();
void ALRM_Update();
void ALRM_AckActAcb(Acb* acb);
void ALRM_AckActAll(u16 grpMask);
void ALRM_ClrActAcb(Acb* acb);
void ALRM_ClrActAll(u16 grpMask);
void ALRM_ClrLogAcb(Acb* acb);
void ALRM_ClrLogAll(u16 grpMask);
Acb* ALRM_GetActPtr();
Acb* ALRM_GetLogPtr();
Acb* ALRM_GetNextAcb(Acb* acb, u16 grpMask, u16 stateMask);
Acb* ALRM_GetPrevAcb(Acb* acb, u16 grpMask, u16 stateMask);
Acb* ALRM_GetAcbPtr(Acb* acb, i32 step, u16 grpMask);
u16 ALRM_GetAcbOff(Acb* acb, u16 grpMask);
u16 ALRM_GetGrpLen(Acb* acb, u16 grpMask);
u16 ALRM_GetLogLen(u16* max);
// dmy: day, month, year % 100; smh: second, minute, hour. Length written (text
// needs 16 bytes); 0 for an unknown format.
int ALRM_FormatDate(char* text, const u8 dmy[3], u8 format);
int ALRM_FormatTime(char* text, const u8 smh[3], u8 format);
// clock: second, minute, hour, day, month, full year.
void LoadStamp(u8 stamp[6], const u16 clock[6]);
// The oldest queued history event as one alarm log line; 0 when none is queued.
u16 LoadAlarmEventsToBuffer(u8 buffer[512]);
void Rtn_AlmAck_SetData(u8 on);
u8 Rtn_AlmAck_GetData();
void Alarm_Remote_AckClr_enable();

// Read-only views for the screens and tests.
u16 ALRM_Count();
u16 ALRM_State(u32 index);
u32 ALRM_HistCount();
u16 ALRM_QueuedEvents();
const char* ALRM_Text(const Acb* acb);  // the alarm's text (ASCII strings), "" when none
// The screen program's alarm record as handed over (the screens read its colours).
std::span<const u8> ALRM_ConfigBytes();
u32 ALRM_HistoryOffset();               // battery-backed offset of the history header

// Checks a saved history image (header + 256 slots, ALRM_HIST_BYTES): the number
// of events of a sound chain, or -1. Pure: used by ALRM_Init and the fuzzer.
int AlarmHistory_Check(std::span<const u8> image);
