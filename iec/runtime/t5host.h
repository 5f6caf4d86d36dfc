// The host layer through which the controller owns the IEC runtime.
#pragma once
#include <span>

#include "core/types.h"
#include "iec/runtime/t5vmcode.h"
#include "iec/runtime/t5view.h"

// Start record: cold start: flag1 loads retains, flag2 starts paused; hot start: flag1 paused.
struct T5CSStartInfo {
  u8 flag1 = 0;
  u8 flag2 = 0;
  const char* name = "";
};
// Load record: image kind (1 code, 3 change), the chunk received, its name.
struct T5CSLoadInfo {
  u8 kind = 0;
  u32 length = 0;
  const char* name = "";
  const u8* data = nullptr;
};

// Request kinds served by _Serve.
enum : u16 { T5CSRQ_VM = 1, T5CSRQ_LOAD = 2, T5CSRQ_LOADCHUNK = 3, T5CSRQ_ENDLOAD = 4, T5CSRQ_STOP = 5,
             T5CSRQ_START = 6, T5CSRQ_HOTSTART = 7, T5CSRQ_CHANGE = 8, T5CSRQ_MODBUS = 16, T5CSRQ_MODBUSTCP = 17 };

constexpr u32 T5_SLOT_WORDS = 6464;

extern u8* pDB;
extern const T5CodeImage* pCode;
extern u8 GravlinFirstRun;
extern u16 iVmAlive;
extern u8 T5_init;
extern u8 GravlinS9;
extern u8 IsCommMode_Zelan;
extern const u8* GravlinI0_VarLoc;
extern u8 eth_conn;  // the runtime's TCP listener is open
extern u8 t5_rcv;    // a runtime frame arrived since the last _Serve
extern u32 timer_T5; // tick (ms of the day) of the last frame or link opening  // 6464 u32 slot words behind the image, unaligned

// The ladder block (8-byte header, kind 74, "XTI", code length, code, slots):
// writes the code file and starts the runtime. False when the block holds no IEC application.
bool LoadGravlin(std::span<const u8> block);
// Item 0's payload as the start reads it: whether it is marked as an IEC application
// (kind 74, "XTI"), and, when marked, its code length when the code and its slot words
// lie inside it (false: the start would run it as ladder words).
bool Gravlin_IsItem(const u8* payload, u32 len);
bool Gravlin_ItemCode(const u8* payload, u32 len, u32* codeLen);
// A marked item as the start takes it: its code and slot words inside it, or the start
// would run its bytes as ladder words. True, or false with `why` in words.
bool Gravlin_ItemWhole(const u8* payload, u32 len, char* why, u32 whySize);
u32 Gravlin_init();
void _VMThread();
void Gravlin_Comm_service();
void __Exit();
u32 _Start(const T5CSStartInfo& start, bool downloaded = false);
// The change's answer when it was made but the application stopped on its first cycle.
constexpr u32 T5_CHANGE_STOPPED = 240;
u32 _Stop();
u32 _Load(u16 kind, const T5CSLoadInfo& load);
u32 _LoadCode(const char* name);
void _FreeDB();
void _FreeCode();
bool _TakeMutex();
void _ReleaseMutex();
void _Serve();
// TCP port of the event server (9000, moved by CONTROLLER_PORT_OFFSET on the host).
u16 T5EVSPORT();
struct T5CSServer;
// Answers the VM request of a slot with the request server (return code 1 when the slot has none).
void T5Def_ServeVMRequest(T5CSServer* cs, u8* db, u16 slot);
// A Modbus request (kind 16 or 17) answered from the application's server tables.
void T5Def_ServeModbusRequest(T5CSServer* cs, u8* db, u16 kind, u16 slot);
// The programming link handed to the runtime (debug switch); the tick of the opening.
// Whether the main loop serves the runtime's link: only with an IEC application.
bool T5_LinkServed();
u32 T5_Connect_Ethernet();
u32 T5_Connect_Serial();
void _DisplayHello();
void GravlinFirstRun_func();
u32 DelGravlinRetentiveFile();
// The register backup's copy of the retained variables, "/mnt/cfg/T5_BKP.RET": the
// store saves them there; the load takes them back into the running application and
// copies the file over the retain file. False without a running application or file.
bool t5_reg_store_backup();
bool t5_reg_load_backup();
u32 DeleteGravlinProgram();
u32 DelGravlinFile(u32 value);
int T5_SysCmd(const char* command);

// Kernel sequences of a start, stop and cycle. `evs` is the event server's memory
// (null: none); `size` is the saved database's length, checked before it is used.
u32 T5Def_ColdStart(const T5CodeImage* code, u8* db, const char* retainFile, void* evs, bool loadRetains, bool pause,
                    const char* name);
u32 T5Def_HotStart(const T5CodeImage* code, u8* db, u32 size, const char* retainFile, void* evs, bool pause,
                   const char* name, u32 tick);
// On-line change to a new image (and back, not used by the host); the option bit 0x10 marks it.
u32 T5Def_Change(const T5CodeImage* code, u8* db, void* evs, const char* name, u32 tick);
u32 T5Def_UndoChange(const T5CodeImage* code, u8* db, void* evs, const char* name, u32 tick);
void T5Def_Stop(u8* db, void* evs, const char* retainFile, const char* name);
void T5Def_Cycle(u8* db, u32 tick, void* evs);

// Wall-clock milliseconds, wrapping in 32 bits.
u32 _GetTickCount();
// The runtime's one time base: milliseconds of the day, carried on from the previous
// reading by the 32-bit difference of _GetTickCount, so it runs on smoothly across that
// counter's wrap (2^32 is no multiple of a day: the raw count reduced modulo a day would
// jump there). A clock set back takes the time of day afresh.
u32 T5_DayTick();
// Tests replace the clock (the day tick starts again from it); null restores the wall clock.
void T5_SetTickSource(u32 (*source)());

// Traces to standard output, the event server's clients and the runtime log.
void T5EVSTRACE(const char* format, ...) __attribute__((format(printf, 1, 2)));
