// CAN binding of the VM: the application's CAN ports, messages and the variables
// packed into them, exchanged every cycle over raw CAN sockets.
//
// Run-time records live in database sections 36 (ports, 48 bytes), 37 (messages,
// 40 bytes) and 38 (variable bindings, 24 bytes); they refer to each other by
// index and to the image and the database by offset, so the block can move.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

enum : u32 { T5CAN_SEC_PORT = 36, T5CAN_SEC_MSG = 37, T5CAN_SEC_VAR = 38 };
constexpr u32 T5CAN_PORT = 48, T5CAN_MSG = 40, T5CAN_VAR = 24;

// Port record fields.
enum : u32 {
  T5CANP_DEF = 0, T5CANP_RCV = 4, T5CANP_NRCV = 6, T5CANP_SND = 8, T5CANP_NSND = 10, T5CANP_HEAD = 12,
  T5CANP_TAIL = 14, T5CANP_APPRCV = 16, T5CANP_APPSND = 18, T5CANP_NAPP = 20, T5CANP_FLAGS = 22, T5CANP_KEEP = 24,
  T5CANP_SOCKET = 28, T5CANP_NAME = 32,
};
// Message record fields; links are message index + 1 (0 = none).
enum : u32 {
  T5CANM_DEF = 0, T5CANM_NEXT = 4, T5CANM_FLAGS = 6, T5CANM_ID = 8, T5CANM_DATA = 12, T5CANM_LAST = 20,
  T5CANM_AUX1 = 24, T5CANM_AUX2 = 28, T5CANM_LEN = 32, T5CANM_MARK = 33, T5CANM_PORT = 34, T5CANM_TIMED = 36,
};
// Message flags.
enum : u16 {
  T5CANF_RECEIVED = 0x0001, T5CANF_QUEUED = 0x0002, T5CANF_CHANGED = 0x0004, T5CANF_REQUEST = 0x0008,
  T5CANF_APPFLAG = 0x0010, T5CANF_APPSLOT = 0x0020, T5CANF_SEND = 0x8000,
};

// Sizing into the database's section table (all zero without a definition).
void T5VMCan_GetDBSize(u8* sizing, const T5CodeImage& c);
u32 T5VMCan_Build(u8* db, const T5CodeImage& c);
u32 T5VMCan_CanBuildHot(u8* db, const T5CodeImage& c);
u32 T5VMCan_BuildHot(u8* db, const T5CodeImage& c);
void T5VMCan_Exchange(u8* db, u32 now);
void T5VMCan_Close(u8* db);

u32 T5VMCan_SendAppMsg(u8* db, const char* port, u32 id, u32 length, const u8* data, u32 flag);
u32 T5VMCan_RcvAppMsg(u8* db, const char* port, u32* id, u32* length, u8* data);

// Ports and messages are record addresses in the database.
u8* T5VMCan_FindRcvMsg(u8* db, u8* port, u32 id);
void T5VMCan_MarkRcvMsg(u8* db, u8* port, u8* msg);
u8* T5VMCan_PeekNextSndMsg(u8* db, u8* port);
u8* T5VMCan_PopNextSndMsg(u8* db, u8* port);
u8* T5VMCan_GetRcvMsgList(u8* db, u8* port, u32* count);
u8* T5VMCan_GetSndMsgList(u8* db, u8* port, u32* count);
enum : u32 { T5CANCB_PEEK = 1, T5CANCB_POP = 2, T5CANCB_FIND = 3, T5CANCB_MARK = 4 };
u8* T5VMCan_CB(u32 command, u8* db, u8* port, u8* msg, u32 id);

// The port layer over the simulated bus of the board's CAN interfaces.
u32 T5Can_Open(u8* port, const char* name);
void T5Can_Close(u8* port);
void T5Can_OnPreExchange(u8* db, u8* port);
void T5Can_OnPostExchange(u8* db, u8* port);
void T5Can_PreOpen();
void T5Can_PostClose();
void T5CAN_OnSpcOut(u8* port, u8* msg);
u32 T5Can_GetBusOffFlag(u8* port);
u32 T5Can_GetErrors(u8* port);
