// The VM database: 40 section records of 16 bytes, then the sections, one block.
// Its u32 address fields hold references (T5VM_Ref) instead of pointers, so the
// block is byte-exact on any host and can be saved and reloaded elsewhere.
#pragma once
#include <cstring>
#include <string>

#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

constexpr u32 T5DB_SECTIONS = 40;
constexpr u32 T5DB_TABLE = T5DB_SECTIONS * 16;  // 640
constexpr u32 T5DB_STATUS_SIZE = 248;
constexpr u32 T5VM_SIGNATURE = 0x08000026;
constexpr u32 T5DB_MAX_SIZE = 256u << 20;

// Section numbers used by the kernel.
enum : u32 {
  T5S_STATUS = 0, T5S_LOG = 1, T5S_WORK = 2, T5S_CONTEXT = 3, T5S_PRG = 4, T5S_LOCK = 5,
  T5S_D8 = 6, T5S_D16 = 7, T5S_D32 = 8, T5S_D64 = 9, T5S_TIME = 10, T5S_TIMERS = 11,
  T5S_STRPTR = 17, T5S_STRBUF = 18, T5S_RES = 19, T5S_MAP = 24, T5S_TASKS = 28, T5S_STACK = 29,
  T5S_EVENTS = 32, T5S_CT = 35,
};

// Status record fields (section 0).
enum : u32 {
  T5ST_NAME = 0, T5ST_TARGET = 16, T5ST_LAST = 20, T5ST_LONGEST = 24, T5ST_TICK = 28, T5ST_OVERRUNS = 32,
  T5ST_APPWORD = 56, T5ST_STATE = 60, T5ST_LOGCOUNT = 68, T5ST_OPTIONS = 204, T5ST_STACK = 220,
  T5ST_SECONDS = 240, T5ST_MSREM = 244,
  T5ST_BUILDMARK = 208,  // u32 the cold build sets to T5VM_BUILDMARK; applications read it (GETSYSINFO 19)
};
constexpr u32 T5VM_BUILDMARK = 20;

// State word bits.
enum : u16 { T5STATE_RUN = 0x0001, T5STATE_STOPPED = 0x0002, T5STATE_ERROR = 0x0010, T5STATE_CT = 0x1000,
             T5STATE_STOPREQ = 0x4000 };

// References: 0 null; bit 31 an offset in the code image; bit 30 a handle into
// the native table; else an offset in the database.
constexpr u32 T5REF_CODE = 0x80000000u;
constexpr u32 T5REF_NATIVE = 0x40000000u;

inline u16 T5_Get16(const u8* p) { u16 v; std::memcpy(&v, p, 2); return v; }
inline u32 T5_Get32(const u8* p) { u32 v; std::memcpy(&v, p, 4); return v; }
inline void T5_Set16(u8* p, u16 v) { std::memcpy(p, &v, 2); }
inline void T5_Set32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Native table of objects that the database names by handle (code images, heap buffers).
u32 T5_NativeRegister(const void* object);
void T5_NativeRelease(u32 handle);
const void* T5_NativeGet(u32 handle);

// The one resolver of references; null for 0, a dangling handle or an offset outside.
u8* T5VM_Ref(u8* db, u32 ref);
const T5CodeImage* T5VM_Code(const u8* db);
// Names the code image in the VM context (a handle; a loaded database gets it again).
void T5VM_SetCode(u8* db, const T5CodeImage* code);

// Section record access.
inline u8* T5VM_Rec(u8* db, u32 s) { return db + 16 * s; }
u8* T5VM_Section(u8* db, u32 s);
u32 T5VM_SectionSize(const u8* rec);
// In-use count and boundary of the external-variable pointers from the image.
void T5VM_SetXVInUse(const T5CodeImage& code, u8* db);
inline u8* T5VM_Status(u8* db) { return T5VM_Section(db, T5S_STATUS); }
inline u16 T5VM_State(u8* db) { return T5_Get16(T5VM_Status(db) + T5ST_STATE); }
inline void T5VM_SetState(u8* db, u16 s) { T5_Set16(T5VM_Status(db) + T5ST_STATE, s); }

u32 T5VM_GetDBSize(const T5CodeImage& code, u8 sizing[T5DB_TABLE], std::string* why = nullptr);
u32 T5VM_GetTotalDBSize(const u8* sizing);
void T5VM_BuildDBMainLinks(u8* db);
u32 T5VM_Build(const T5CodeImage& code, u8* db);
u32 T5VM_BuildEx(const T5CodeImage& code, u8* db, bool openIO, bool buildDDK);
u32 T5VM_Cycle(u8* db, u32 tick);
void T5VM_ShutDown(u8* db, const char* retainFile);
u32 T5VM_PerformTask(u8* db, u32 task, u32 tick, bool updateTimers);
u32 T5VM_FindTask(u8* db, const char* name, u32* index);
u32 T5VM_GetNbTask(u8* db);
const char* T5VM_GetTaskName(u8* db, u32 i);
u32 T5VM_RegisterCycleTime(u8* db, u32 us);
void T5VM_SetPauseMode(u8* db, bool on);
u32 T5VM_FullIOExchange(u8* db);
void T5VM_FullIOExchangeEx(u8* db, u32 tick);
// Links to other runtimes' exchanged variables (now: ms of the day); the update
// does nothing while the application is stopped or stopping.
void T5VM_UpdateExtData(u8* db, u32 now);
void T5VM_OpenExtData(u8* db, u32 now);
void T5VM_CloseExtData(u8* db);

// After a saved database was checked and relaid: names the code image and lays
// out again everything that refers to the image or to native objects. 0 done.
u32 T5VM_RelinkHot(const T5CodeImage& code, u8* db);

// Check of a saved database against its code: 0 fits; 1 size, table or signature wrong.
u32 T5VM_CheckSavedDB(const T5CodeImage& code, const u8* db, u32 size, std::string* why = nullptr);
