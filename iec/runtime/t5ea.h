// Variable exchange between runtimes. The publishing side (T5EA_) watches the
// variables registered in the change event table (section 32) and posts their
// new values to the event server's clients; the consuming side (T5EAX_) connects
// to other runtimes' event servers as an ordinary event client and writes what
// they publish into its own bound variables, with status variables per link.
//
// Records live in the database and hold references (database offsets), not
// pointers, so that a saved database stays valid at another address.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

struct T5EvsServer;

constexpr u32 T5EA_RECORD = 64;     // change event record
constexpr u32 T5EAX_CNX = 1080;     // connection record
constexpr u32 T5EAX_VAR = 32;       // bound variable record
constexpr u32 T5EAX_TIMEOUT = 3000; // connect, silence and retry period (ms)

// Change event record fields.
enum : u32 {
  T5EA_SIZE = 0, T5EA_TYPE = 1, T5EA_FLAGS = 2, T5EA_INDEX = 4, T5EA_SUBS = 8, T5EA_BCID = 10, T5EA_OFFSET = 12,
  T5EA_DATA = 16, T5EA_VSI = 20, T5EA_LAST = 24, T5EA_HUP = 40, T5EA_HDOWN = 48, T5EA_CLIENTS = 56,
};
enum : u16 { T5EAF_TAKEN = 1, T5EAF_CHANGED = 2, T5EAF_BROADCAST = 4, T5EAF_HYST = 8 };

u32 T5EA_Open(const T5CodeImage& c, u8* db, T5EvsServer* evs);
void T5EA_Close(u8* db, T5EvsServer* evs);
u32 T5EA_RegisterStaticEvents(const T5CodeImage& c, u8* db);
// Client 1..8, or 0 for a broadcast event with its identifier. The hysteresis
// amounts (both or none) are values of the variable's type in host order.
// Returns the registration number (1..) or 0.
u16 T5EA_RegisterChangeEvent(u8* db, u16 client, u8 type, u32 index, u16 bcid, const u8* hup, const u8* hdown,
                             u32 offset);
u32 T5EA_UnregisterChangeEvent(u8* db, u16 client, u8 type, u32 index, u32 offset);
void T5EA_UnregisterAllBroadcastEvents(u8* db);
void T5EA_ForceGeneralUpdate(u8* db);
void T5EA_ManageChangeEvents(u8* db, T5EvsServer* evs);
void T5EA_ManagePrivateEvents(u8* db, T5EvsServer* evs);
void T5EA_ManageBroadcastEvents(u8* db, T5EvsServer* evs);
// 1 when the new image's exchange does not fit the running database.
u32 T5EA_CanHotRestart(u8* db, const T5CodeImage& next);
// Value size of a type code: 1, 2, 4, 8 (strings 1); 0 for a type without one.
u32 T5EA_SizeOf(u8 type);

u32 T5EAX_GetNbCnx(const T5CodeImage& c);
u32 T5EAX_GetNbVar(const T5CodeImage& c);
void T5EAX_Build(const T5CodeImage& c, u8* db);
u32 T5EAX_CanBuildHOT(const T5CodeImage& c, u8* db);
u32 T5EAX_BuildHOT(const T5CodeImage& c, u8* db);
void T5EAX_Link(u8* db);
void T5EAX_Open(u8* db, u32 now);
void T5EAX_Close(u8* db);
void T5EAX_Activate(u8* db, u32 now);
// Status code of connection i (0 good, 1 connecting, 2 not connected, 3 time-out,
// 4 remote application not seen running, 5 remote exchange not open).
u32 T5EAX_GetStatus(u8* db, u32 i);
// The consumer's side of one received event frame (kind 18) on connection i:
// false when the frame is malformed.
bool T5EAX_OnFrame(u8* db, u32 i, const u8* frame, u32 length);
