// Host of the IEC runtime: start, stop, cycle and request serving, all on the
// controller's main thread; the runtime lock is only ever tried.
#include "iec/runtime/t5host.h"

#include "comm/serial/modbus.h"
#include "iec/runtime/t5bdll.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cmdrun.h"
#include "core/command.h"
#include "core/console_note.h"
#include "core/plc.h"
#include "core/hdisk.h"
#include "core/olp_iec.h"
#include "core/plc_regs.h"
#include "platform/hostport.h"
#include "platform/rootpath.h"
#include "core/vcomm.h"
#include "iec/library/gravlin_bind.h"
#include "iec/library/t5pfb.h"
#include "iec/runtime/gravlin.h"
#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5rt.h"
#include "iec/runtime/t5evs.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5vmsrv.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5log.h"
#include "iec/runtime/t5mm.h"
#include "iec/runtime/t5kernel.h"
#include "iec/runtime/t5vmmb.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmbsmp.h"
#include "iec/runtime/t5vmhot.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmtic.h"
#include "platform/ioapi.h"
#include "platform/sci.h"
#include "core/storedfile.h"

u8* pDB = nullptr;
const T5CodeImage* pCode = nullptr;
u8 GravlinFirstRun = 0;
u16 iVmAlive = 0;
u8 T5_init = 0;
u8 GravlinS9 = 0;
u8 IsCommMode_Zelan = 1;
const u8* GravlinI0_VarLoc = nullptr;
u8 eth_conn = 0;
u8 t5_rcv = 0;
u32 timer_T5 = 0;
T5EvsServer* pEvData = nullptr;

namespace {

constexpr char kRetainFile[] = "/mnt/cfg/t5.ret";
constexpr u32 kLinkSilenceMs = 65000;

pthread_mutex_t g_mutex;
bool g_mutexMade = false;
T5CodeImage g_code;
u32 (*g_tickSource)() = nullptr;
bool g_dayAnchored = false;
u32 g_dayTick = 0, g_dayRaw = 0;
bool g_stopReported = false;
bool g_csOpen = false;  // csData holds sockets of its own  // the VM's stop of the running application was told

void CreateMutex() {
  if (g_mutexMade) return;
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) std::printf("pthread_mutexattr_init returns \n");
  if (pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK) != 0) std::printf("pthread_mutexattr_settype returns \n");
  if (pthread_mutex_init(&g_mutex, &a) != 0) std::printf("pthread_mutex_init returns \n");
  if (pthread_mutexattr_destroy(&a) != 0) std::printf("pthread_mutexattr_destroy returns\n");
  g_mutexMade = true;
}

void DeleteMutex() {
  if (!g_mutexMade) return;
  pthread_mutex_destroy(&g_mutex);
  g_mutexMade = false;
}

// A change is answered once its code ran a cycle: one that stops the application there is
// made (and stored), but it is no success. Meanwhile the link's questions wait.
namespace {
u16 g_changeSlot = 0;  // the change's question, its answer held; 0 none
bool g_changeCycled = false;
u32 g_changeSince = 0;  // ms of the day the change was made
constexpr u32 kChangeWaitMs = 2000;  // no scan runs the application (the controller stopped): answered as made
}  // namespace

u32 ServeHotStart(const T5CSStartInfo& start) {
  if (pDB) return 1;
  IecCodeFileFromItem();  // item 0's code, as a cold start runs
  if (!_LoadCode(start.name)) return 1;
  T5MemBlock& b = T5MM_Block(T5MM_DB);
  if (T5Memory_Load(b) == 0 && (pDB = T5Memory_Link(b)) != nullptr &&
      T5Def_HotStart(pCode, pDB, static_cast<u32>(b.buffer.size()), kRetainFile, pEvData, start.flag1 != 0,
                     start.name, T5_DayTick()) == 0) {
    iVmAlive = 1;
    g_stopReported = false;
    return 0;
  }
  _FreeDB();
  _FreeCode();
  return 1;
}

// Why the VM stopped, from the newest log entry (or the names the link left unresolved).
std::string StopReason(u8* db, u32* fault) {
  const u8* st = T5VM_Status(db);
  const u32 n = std::min<u32>(T5_Get16(st + T5ST_LOGCOUNT), 16);
  char text[160];
  if (n) {
    const u8* e = T5VM_Section(db, 1) + 8 * (n - 1);
    const u16 code = T5_Get16(e), arg = T5_Get16(e + 2);
    const u32 where = T5_Get32(e + 4);
    *fault = static_cast<u32>(code) << 16 | arg;
    const char* what = code == T5ERR_RUNAWAY ? "run-away loop (budget of backward jumps and calls used up)"
                     : code == 17 ? "standard function failed or missing"
                     : code == T5ERR_BADOPCODE ? "bad instruction or argument type"
                     : code == T5ERR_BOUNDS ? "index out of bounds"
                     : code == T5ERR_STACK ? "call stack full"
                     : code == T5ERR_REENTER ? "program already running"
                     : "run-time error";
    if (where & 0xFFFF)
      std::snprintf(text, sizeof text, "%s (error %u, argument %u, program %u)", what, code, arg, where & 0xFFFF);
    else
      std::snprintf(text, sizeof text, "%s (error %u, argument %u)", what, code, arg);
    return text;
  }
  if (const char* name = T5VMLog_GetUnresolved(db, 0)) {
    *fault = 0;
    std::snprintf(text, sizeof text, "unknown block or function %s", name);
    return text;
  }
  *fault = 0;
  return "stopped by the application";
}

// A stopped VM runs nothing more: the controller says so and leaves run mode, as for
// a ladder fault, instead of showing RUN with no program running.
void ReportVmStop() {
  u32 fault = 0;
  const std::string why = "IEC application stopped: " + StopReason(pDB, &fault);
  T5EVSTRACE("%s", why.c_str());
  Console_Note(why.c_str());
  SR_Put32(53, fault);
  SR_Put(4, static_cast<u16>(SR_Get(4) | 0x0100));
  if (SR_Get(5) != 0) SetPlcMode(0);
}

// The serial programming port goes back to the controller's command protocol:
// protocol nibble 1, reopened at baud index 5.
void GiveBackSerialPort() {
  if (ProgrammingPort >= 4) return;
  SerialDriver& d = Vcomm_Drv[ProgrammingPort];
  if (!d.mode || !d.Open) return;
  d.mode->proto = static_cast<u8>((d.mode->proto & 0xF0) | 1);
  SerialOpenMode m = *d.mode;
  m.baud = 5;
  d.Open(static_cast<int>(ProgrammingPort), &m);
}

}  // namespace

// External-variable links, the published variables and the start event of a started application.
static void OpenExchange(const T5CodeImage& code, u8* db, void* evs, const char* name, u32 now) {
  T5RT_SetDB(db);
  T5VM_OpenExtData(db, now);
  if (!evs) return;
  if (T5EA_Open(code, db, static_cast<T5EvsServer*>(evs))) T5EVSTRACE("Cannot produce all public variables");
  T5Evs_OnAppStart(static_cast<T5EvsServer*>(evs), name);
}

u32 T5Def_ColdStart(const T5CodeImage* code, u8* db, const char* retainFile, void* evs, bool loadRetains, bool pause,
                    const char* name) {
  if (!code || !db) return 1;
  // Every cold start numbers its PID loops from 0 again, not only the first one.
  pid_Instance = 0;
  if (const u32 r = T5VM_Build(*code, db)) return r;
  if (pause) T5VM_SetPauseMode(db, true);
  if (loadRetains) {
    T5VMWarm_Load(db, retainFile);
    u8* st = T5VM_Status(db);
    T5_Set32(st + T5ST_OPTIONS, T5_Get32(st + T5ST_OPTIONS) | 0x40);
  } else {
    // The cleared values are stored at once: a power cut before the next stop must not
    // bring back the values this start cleared.
    T5VMWarm_ShutDown(db, retainFile);
  }
  T5VM_OpenModbus(db);
  OpenExchange(*code, db, evs, name, T5_DayTick());
  return 0;
}

u32 T5Def_HotStart(const T5CodeImage* code, u8* db, u32 size, const char*, void* evs, bool pause, const char* name,
                   u32 tick) {
  if (!code || !db) return 1;
  std::string why;
  if (T5VM_CheckSavedDB(*code, db, size, &why) != 0) {
    T5EVSTRACE("t5.hot refused: %s", why.c_str());
    return 1;
  }
  T5VM_BuildDBMainLinks(db);
  if (const u32 r = T5VM_RelinkHot(*code, db)) return r;
  // Time stopped while saved: the seconds counter resumes from now, not from the stop.
  // 0 would read as "no cycle yet": midnight is kept as a whole day, the same instant.
  T5_Set32(T5VM_Status(db) + T5ST_TICK, tick % T5_DAY_MS ? tick % T5_DAY_MS : T5_DAY_MS);
  T5VM_SetState(db, static_cast<u16>(T5VM_State(db) & ~(T5STATE_STOPPED | T5STATE_STOPREQ)));
  T5VM_SetPauseMode(db, pause);
  T5VM_OpenModbus(db);
  OpenExchange(*code, db, evs, name, tick % T5_DAY_MS);
  return 0;
}

u32 T5Def_Change(const T5CodeImage* code, u8* db, void* evs, const char* name, u32 tick) {
  if (!code || !db) return 1;
  T5VM_CloseModbus(db);
  T5VM_CloseExtData(db);
  u8* st = T5VM_Status(db);
  T5_Set32(st + T5ST_OPTIONS, T5_Get32(st + T5ST_OPTIONS) | 0x10);
  const u32 built = T5VM_BuildHOT(*code, db, tick);
  // A refused change leaves the old application running: its devices and links open again.
  T5VM_OpenModbus(db);
  T5VM_OpenExtData(db, tick % T5_DAY_MS);
  if (built) return built;
  T5_Set32(st + T5ST_OPTIONS, T5_Get32(st + T5ST_OPTIONS) | 0x10);
  if (evs && T5EA_Open(*code, db, static_cast<T5EvsServer*>(evs)))
    T5EVSTRACE("Cannot produce all public variables");
  if (evs) T5Evs_OnAppChange(static_cast<T5EvsServer*>(evs), name);
  return 0;
}

u32 T5Def_UndoChange(const T5CodeImage* code, u8* db, void*, const char*, u32 tick) {
  if (!code || !db) return 1;
  u8* st = T5VM_Status(db);
  T5_Set32(st + T5ST_OPTIONS, T5_Get32(st + T5ST_OPTIONS) | 0x10);
  T5VM_CloseModbus(db);
  const u32 undone = T5VM_UndoHOTChange(*code, db, tick);
  T5VM_OpenModbus(db);
  if (undone) return undone;
  T5_Set32(st + T5ST_OPTIONS, T5_Get32(st + T5ST_OPTIONS) | 0x10);
  return 0;
}

void T5Def_Stop(u8* db, void* evs, const char* retainFile, const char* name) {
  if (!db) return;
  if (evs) T5Evs_OnAppStop(static_cast<T5EvsServer*>(evs), name);
  T5VM_CloseModbus(db);
  T5EA_Close(db, static_cast<T5EvsServer*>(evs));
  T5RT_SetDB(nullptr);
  T5VM_CloseExtData(db);
  T5VM_ShutDown(db, retainFile);
}

// Every part of the cycle gets the same stamp, in ms of the day.
void T5Def_Cycle(u8* db, u32 tick, void* evs) {
  if (!db) return;
  const u32 now = tick % T5_DAY_MS;
  T5VM_UpdateExtData(db, now);
  T5VM_FullIOExchangeEx(db, now);
  T5VM_ActivateModbus(db, now);
  T5VM_ExchangeModbusData(db);
  T5VM_Cycle(db, now);
  T5VMBsmp_Activate(db);
  if (evs) T5EA_ManageChangeEvents(db, static_cast<T5EvsServer*>(evs));
  if (evs) T5Evs_Activate(static_cast<T5EvsServer*>(evs), now);
}

u32 _GetTickCount() {
  if (g_tickSource) return g_tickSource();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<u32>(static_cast<u64>(tv.tv_sec) * 1000u + static_cast<u64>(tv.tv_usec) / 1000u);
}

void T5_SetTickSource(u32 (*source)()) {
  g_tickSource = source;
  g_dayAnchored = false;
}

u32 T5_DayTick() {
  const u32 raw = _GetTickCount();
  const u32 step = raw - g_dayRaw;
  if (g_dayAnchored && step < 0x80000000u) {
    g_dayTick = (g_dayTick + step % T5_DAY_MS) % T5_DAY_MS;
  } else {
    // The first reading, or a clock set back: the time of day is taken afresh.
    timeval tv{};
    if (!g_tickSource) gettimeofday(&tv, nullptr);
    g_dayTick = g_tickSource ? raw % T5_DAY_MS
                             : static_cast<u32>((static_cast<u64>(tv.tv_sec) * 1000u + tv.tv_usec / 1000u) % T5_DAY_MS);
    g_dayAnchored = true;
  }
  g_dayRaw = raw;
  return g_dayTick;
}

void T5EVSTRACE(const char* format, ...) {
  char text[513];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (pEvData) T5Evs_Trace(pEvData, text);
  std::printf("%s\n", text);
  std::fflush(stdout);
  T5LOG_Trace(text);
}

int T5_SysCmd(const char* command) { return CmdRunner_Run({"/bin/sh", "-c", command}); }

bool _TakeMutex() { return g_mutexMade && pthread_mutex_trylock(&g_mutex) == 0; }
void _ReleaseMutex() {
  if (g_mutexMade) pthread_mutex_unlock(&g_mutex);
}

void _DisplayHello() {
  const std::string l1 = std::string("T5 runtime - Linux Multithreaded - ") + __DATE__;
  const std::string date = __DATE__;  // "Mmm dd yyyy"
  const std::string l2 = "Development kit 9.1.161102 - " + date.substr(7);
  std::printf("%s\n%s\n\nReady - Press CTRL+C to exit.\n\n", l1.c_str(), l2.c_str());
  std::fflush(stdout);
  if (const u32 f = T5Vfs_OpenWriteCreate("t5info.txt")) {
    T5File_WriteLine(f, l1.c_str());
    T5File_WriteLine(f, l2.c_str());
    T5File_Close(f);
  }
}

bool Gravlin_IsItem(const u8* payload, u32 len) {
  return len >= 16 && T5_Get16(payload) == 74 && std::memcmp(payload + 4, "XTI", 4) == 0;
}

bool Gravlin_ItemCode(const u8* payload, u32 len, u32* codeLen) {
  if (!Gravlin_IsItem(payload, len)) return false;
  // The code and its 6464 slot words must both lie inside the item.
  *codeLen = T5_Get32(payload + 8);
  return static_cast<u64>(*codeLen) + 4ull * T5_SLOT_WORDS <= len - 16;
}

bool LoadGravlin(std::span<const u8> block) {
  IecViewLock view;
  GravlinI0_VarLoc = nullptr;
  if (block.size() < 8 + 16) return GravlinRuntime = 0, false;
  const u32 len = T5_Get32(block.data() + 4);
  const u8* p = block.data() + 8;
  u32 codeLen = 0;
  if (len > block.size() - 8 || !Gravlin_ItemCode(p, len, &codeLen)) {
    GravlinRuntime = 0;
    return false;
  }
  if (!IecView_Save("/mnt/cfg/t5.cod", std::span<const u8>(p + 16, codeLen)))
    T5EVSTRACE("cannot write /mnt/cfg/t5.cod");
  GravlinI0_VarLoc = p + 16 + codeLen;
  T5_init = 0;
  GravlinRuntime = 1;
  Gravlin_init();
  return true;
}

u32 Gravlin_init() {
  if (!T5_init) {
    IecViewLock view;
    // A runtime left open is stopped first, so its data is saved and nothing leaks.
    if (pDB) _Stop();
    _DisplayHello();
    std::printf("RT capabilities disabled\n");
    pDB = nullptr;
    pCode = nullptr;
    iVmAlive = 0;
    CreateMutex();
    T5MM_Open();
    // The link's server: discovery now, the TCP port only on the debug switch.
    // A runtime opened before without its exit gives its ports back first.
    if (pEvData) {
      T5Evs_Close(pEvData);
      delete pEvData;
      pEvData = nullptr;
    }
    if (g_csOpen) T5CS_Close(&csData);
    g_changeSlot = 0;
    g_csOpen = true;
    eth_conn = 0;
    T5CSSettings cs;
    cs.discPort = Host_Port(T5CS_DISCPORT);
    cs.evsPort = T5EVSPORT();
    cs.isLink = true;
    T5CS_Open(&csData, cs, 0);
    if (csData.listenSocket == T5_INVSOCKET) std::printf("ERROR: Cant open TCP port\n");
    T5EvsSettings evs;
    evs.port = T5EVSPORT();
    pEvData = new T5EvsServer;
    if (T5Evs_Open(pEvData, evs) != 0) {
      T5Evs_Close(pEvData);
      delete pEvData;
      pEvData = nullptr;
    }
    pid_Instance = 0;
    T5DDKC_OpenLinks();
    T5Bdll_OpenDynaLinks();
    IoStop();
    if (iVmAlive != 1) {
      T5CSStartInfo start{1, 0, "t5"};
      _Start(start);
    }
    T5_init = 1;
    GravlinBuildBindings();
    if (GravlinFirstRun && pDB) {
      std::printf("T5_main_loop_start\n");
      GravlinFirstRun_func();
    }
  }
  Gravlin_Comm_service();
  return 0;
}

void GravlinFirstRun_func() {
  EnumGravlinVars();
  plc_reg[64] |= 0x01;
  SR_Put(1, 1);
  std::printf("GravlinFirstRun_func\n");
}

u32 _LoadCode(const char*) {
  _FreeCode();
  T5MemBlock& b = T5MM_Block(T5MM_CODE);
  if (T5Memory_Load(b) != 0) return 0;
  const u8* data = T5Memory_Link(b);
  if (!data) return 0;
  g_code = T5CodeImage{data, static_cast<u32>(b.buffer.size())};
  pCode = &g_code;
  return 1;
}

void _FreeDB() {
  T5MemBlock& b = T5MM_Block(T5MM_DB);
  if (b.flags & 2) T5Memory_Unlink(b);
  T5Memory_Free(b);
  pDB = nullptr;
  // The binding tables point into this database: the next one may be laid out
  // otherwise at the very same address.
  GravlinBuildBindings();
}

void _FreeCode() {
  T5MemBlock& b = T5MM_Block(T5MM_CODE);
  if (b.flags & 2) T5Memory_Unlink(b);
  T5Memory_Free(b);
  pCode = nullptr;
}

u32 _Start(const T5CSStartInfo& start, bool downloaded) {
  if (pDB) return 1;
  // What starts is what item 0 holds, whatever wrote the code file since (the file
  // services, a download refused at its end): only a download's own end starts the file.
  if (!downloaded) IecCodeFileFromItem();
  if (!_LoadCode(start.name)) return 1;
  u8 sizing[T5DB_TABLE] = {};
  std::string why;
  u32 r = T5VM_GetDBSize(*pCode, sizing, &why);
  if (r == 0) {
    T5MemBlock& b = T5MM_Block(T5MM_DB);
    if (T5Memory_Alloc(b, T5VM_GetTotalDBSize(sizing)) != 0 || (pDB = T5Memory_Link(b)) == nullptr) {
      r = 1;
    } else {
      std::memcpy(pDB, sizing, T5DB_TABLE);
      T5VM_BuildDBMainLinks(pDB);
      r = T5Def_ColdStart(pCode, pDB, kRetainFile, pEvData, start.flag1 != 0, start.flag2 != 0, start.name);
      if (r) {
        const std::string text = "IEC application refused at build (" + std::to_string(r) + ")";
        T5EVSTRACE("%s", text.c_str());
        Console_Note(text.c_str());
      }
    }
  } else {
    const std::string text = "IEC code image refused (" + std::to_string(r) + "): " + why;
    T5EVSTRACE("%s", text.c_str());
    Console_Note(text.c_str());
  }
  if (r) {
    // A build that failed after it made a malloc-form heap leaves it to be freed here.
    if (pDB) T5Heap_Delete(pDB);
    _FreeDB();
    _FreeCode();
    return r;
  }
  GravlinFirstRun = 1;
  iVmAlive = 1;
  g_stopReported = false;
  return 0;
}

u32 _Stop() {
  if (!pDB) return 1;
  iVmAlive = 2;
  if (T5Memory_Save(T5MM_Block(T5MM_DB)) != 0) T5EVSTRACE("cannot write /mnt/cfg/t5.hot");
  T5Def_Stop(pDB, pEvData, kRetainFile, pCode ? T5VMCode_GetAppName(*pCode) : "");
  T5MM_SaveChange();
  _FreeDB();
  _FreeCode();
  std::printf("Application stopped\n\n");
  GravlinFirstRun = 0;
  return 0;
}

// On-line change, served under the runtime lock between two cycles: the change
// image ("/mnt/cfg/t5.upd") replaces the code when the database accepts it.
static u32 ServeChange(const char* name) {
  if (!pDB) return 1;
  if (const u32 r = T5MM_LoadChange()) return r;
  // The %SR193 handshake belongs to a programming link in on-line mode, which sends the
  // change's on-line block to finish it. A change over this link alone is finished here
  // (item 0 is stored below): left in that handshake, the controller would wait for a
  // block that never comes and show "on-line change" to every tool meanwhile.
  const bool handshake = OLPMode != 0;
  if (handshake) SR_Put(193, static_cast<u16>(SR_Get(193) | 0x01));
  T5MemBlock& change = T5MM_Block(T5MM_CHANGE);
  const u8* data = T5Memory_Link(change);
  if (!data) {
    std::printf("\n pNewCode == NULL\n");
    T5Memory_Free(change);
    return 1;
  }
  const T5CodeImage next{data, static_cast<u32>(change.buffer.size())};
  const u32 refused = T5VM_CanHOTStart(next, pDB);
  T5Memory_Unlink(change);
  if (refused) {
    T5EVSTRACE("on-line change refused (%u)", refused);
    T5Memory_Free(change);
    return refused;
  }
  // A change is stored in item 0 as it is made: one it cannot hold is not made.
  if (!IecItemHolds(next.size)) {
    T5EVSTRACE("on-line change refused: item 0 cannot hold the changed code");
    T5Memory_Free(change);
    return 1;
  }
  std::printf("\n T5VM_CanHOTStart = true \n");
  T5MemBlock& code = T5MM_Block(T5MM_CODE);
  T5Memory_Unlink(code);
  u32 r = 1;
  if (T5MM_RegisterChange() == 0 && (data = T5Memory_Link(code)) != nullptr) {
    g_code = T5CodeImage{data, static_cast<u32>(code.buffer.size())};
    pCode = &g_code;
    r = T5Def_Change(pCode, pDB, pEvData, name, T5_DayTick());
  }
  if (r) {
    // A half-rebound database cannot run: the application is gone.
    std::printf("BuilHot answered %u\n", r);
    T5Heap_Delete(pDB);
    _FreeDB();
    _FreeCode();
    return r;
  }
  // Item 0 takes the changed code with the bindings it had: the slot table moves
  // with the code's new length.
  if (const u8* slots = IecStoreLoaded(pCode->data, pCode->size, GravlinI0_VarLoc); slots && GravlinI0_VarLoc)
    GravlinI0_VarLoc = slots;
  if (handshake) SR_Put(193, static_cast<u16>(SR_Get(193) | 0x02));
  return 0;
}

u32 _Load(u16 kind, const T5CSLoadInfo& load) {
  if (load.kind == 1) {
    // One that item 0 cannot hold is refused before it takes the code file's place.
    if (kind == T5CSRQ_ENDLOAD && !IecItemHolds(static_cast<u32>(std::min<u64>(T5MM_CodeLoadSize(), 0xFFFFFFFFu)))) {
      T5MM_DropCodeLoad();
      Console_Note("IEC download refused: item 0 cannot hold the application");
      return 1;
    }
    const u32 r = T5MM_WriteCodeRequest(kind, load);
    if (r == 0 && kind == T5CSRQ_ENDLOAD) {
      // The ladder block's slot table names the variables of the code it carried: a
      // new application starts with no register bindings until its own block comes.
      const u8* slots = GravlinI0_VarLoc;
      GravlinI0_VarLoc = nullptr;
      const u32 started = _Start(T5CSStartInfo{1, 0, load.name}, true);
      // Item 0 follows what runs, so that every reader of it and the next start see
      // this application (with no bindings), not the one it replaced. One that does
      // not start leaves no trace: the code file is item 0's again.
      if (started != 0 || !pCode) {
        IecCodeFileFromItem();
        GravlinI0_VarLoc = slots;
        return started ? started : 1;
      }
      IecStoreLoaded(pCode->data, pCode->size, nullptr);
      return 0;
    }
    return r;
  }
  if (load.kind == 3) return T5MM_WriteChangeRequest(kind, load);
  return 1;
}

namespace {
// True while the held answer still waits for the change's first cycle.
bool ChangeAnswerHeld(u32 now) {
  if (!g_changeSlot) return false;
  const bool cycling = iVmAlive == 1 && pDB && T5_DayElapsed(g_changeSince, now) < kChangeWaitMs;
  if (!g_changeCycled && cycling) return true;
  const bool stopped = g_changeCycled && pDB && (T5VM_State(pDB) & T5STATE_STOPPED);
  if (stopped) {
    u32 fault = 0;
    T5EVSTRACE("on-line change made, but the application stopped on its first cycle: %s", StopReason(pDB, &fault).c_str());
  }
  T5CS_SendRC(&csData, g_changeSlot, static_cast<u16>(stopped ? T5_CHANGE_STOPPED : 0));
  T5CS_ReleaseQuestion(&csData, g_changeSlot);
  g_changeSlot = 0;
  return false;
}
}  // namespace

void _VMThread() {
  if (iVmAlive == 1 && pDB) {
    if (GravlinFirstRun) {
      std::printf("_VMThread\n");
      T5Set_Runtime_modbusinit(1);  // the serial Modbus set-up takes the application's protocol
      GravlinFirstRun = 0;
      std::printf("s_reg(res_scn) is %d\n", (plc_reg[65] >> 1) & 1);
      std::printf("s_reg(sus_scn) is %d\n", plc_reg[65] & 1);
      if (GravlinS9) GravlinSetBitSysVars();
      GravlinS9 = 0;
    } else {
      plc_reg[64] &= ~0x01;
      plc_reg[65] &= ~0x02;
    }
    const u32 t0 = _GetTickCount();
    if (_TakeMutex()) {
      T5Def_Cycle(pDB, T5_DayTick(), pEvData);
      g_changeCycled = true;
      const u32 t1 = _GetTickCount();
      T5VM_RegisterCycleTime(pDB, T5_DayElapsed(t0, t1) * 1000);
      const bool stopped = (T5VM_State(pDB) & T5STATE_STOPPED) != 0;
      _ReleaseMutex();
      if (stopped && !g_stopReported) {
        g_stopReported = true;
        ReportVmStop();
      }
    }
  }
  if (iVmAlive == 2) {
    T5_init = 0;
    iVmAlive = 0;
  }
}

u16 T5EVSPORT() { return Host_Port(9000); }

void T5Def_ServeModbusRequest(T5CSServer* cs, u8* db, u16 kind, u16 slot) {
  const u8* rq = T5CS_GetRequestFrame(cs, slot);
  u8* an = T5CS_GetAnswerFrameBuffer(cs, slot);
  if (!db || !rq || !an) return T5CS_SendRC(cs, slot, 1);
  // The answer buffer holds a whole frame: the largest Modbus answer and its header fit.
  const u32 n = T5VM_ServeModbus(db, kind, rq, T5CS_GetRequestLength(cs, slot), an);
  if (n) T5CS_SendAnswerFrame(cs, slot, static_cast<u16>(n));
}

void T5Def_ServeVMRequest(T5CSServer* cs, u8* db, u16 slot) {
  const u8* rq = T5CS_GetVMRequest(cs, slot);
  u8* ans = T5CS_GetVMAnswerBuffer(cs, slot);
  if (!rq || !ans) {
    T5CS_SendRC(cs, slot, 1);
    return;
  }
  const u8* f = T5CS_GetRequestFrame(cs, slot);
  const u32 size = static_cast<u32>(f[2] << 8 | f[3]) - 1;  // the frame's data after its kind byte
  T5CS_SendVMAnswer(cs, slot, T5VM_Serve(db, rq, size, ans));
}

void _Serve() {
  // With the time of day a serial frame broken off for 500 ms is dropped, so that the
  // controller's marker block after it is still seen.
  T5CS_ActivateStamp(&csData, T5_DayTick());
  if (ChangeAnswerHeld(T5_DayTick())) return;
  u16 slot = 0;
  const u16 kind = T5CS_GetQuestion(&csData, &slot);
  // The handed-over link goes back to the controller after 65 s without a runtime frame.
  const u32 now = T5_DayTick();
  if (IsCommMode_Zelan) {
    if (eth_conn && t5_rcv) {
      T5CSSock_CloseAllSockets(&csData);
      T5Socket_Terminate();
      eth_conn = 0;
    }
  } else if (t5_rcv) {
    t5_rcv = 0;
    timer_T5 = now;
  } else if (T5_DayElapsed(timer_T5, now) > kLinkSilenceMs) {
    if (eth_conn) {
      T5CSSock_CloseAllSockets(&csData);
      T5Socket_Terminate();
      eth_conn = 0;
    } else {
      GiveBackSerialPort();
      T5CSSer_Close(&csData);
      is_t5protocol = 0;
    }
    IsCommMode_Zelan = 1;
  }
  if (kind == 0) return;
  T5CSStartInfo start;
  T5CSLoadInfo load;
  const bool control = kind >= T5CSRQ_LOAD && kind <= T5CSRQ_CHANGE;
  // Start, stop, hot start and downloads take the lock too, so none runs inside a cycle.
  if (control && !_TakeMutex()) {
    T5CS_SendRC(&csData, slot, 1);
  } else if (kind == T5CSRQ_VM) {
    if (_TakeMutex()) {
      T5Def_ServeVMRequest(&csData, pDB, slot);
      _ReleaseMutex();
    } else {
      T5CS_SendRC(&csData, slot, 1);
    }
  } else if (kind == T5CSRQ_MODBUS || kind == T5CSRQ_MODBUSTCP) {
    if (_TakeMutex()) {
      T5Def_ServeModbusRequest(&csData, pDB, kind, slot);
      _ReleaseMutex();
    } else {
      T5CS_SendRC(&csData, slot, 1);
    }
  } else {
    // A download's image is synced before its end takes the view.
    if (kind == T5CSRQ_ENDLOAD && T5CS_GetLoadInfo(&csData, slot, &load)) T5MM_SyncLoad(load.kind);
    u32 r = 1;
    {
      // Start, stop, download, change and hot start replace what the web thread reads;
      // the files they save are written as the view is let go, before the answer.
      IecViewLock view;
      if (kind == T5CSRQ_LOAD || kind == T5CSRQ_LOADCHUNK || kind == T5CSRQ_ENDLOAD) {
        if (T5CS_GetLoadInfo(&csData, slot, &load)) r = _Load(kind, load);
        std::printf(kind == T5CSRQ_ENDLOAD ? "T5CSRQ_ENDLOAD\n" : "T5CSRQ_LOAD\n");
      } else if (kind == T5CSRQ_STOP && T5CS_GetStartInfo(&csData, slot, &start)) {
        r = _Stop();
        std::printf("T5CSRQ_STOP\n");
      } else if (kind == T5CSRQ_START && T5CS_GetStartInfo(&csData, slot, &start)) {
        r = _Start(start);
        std::printf("T5CSRQ_START\n");
      } else if (kind == T5CSRQ_HOTSTART && T5CS_GetStartInfo(&csData, slot, &start)) {
        r = ServeHotStart(start);
        std::printf("T5CSRQ_HOTSTART\n");
      } else if (kind == T5CSRQ_CHANGE && T5CS_GetStartInfo(&csData, slot, &start)) {
        r = ServeChange(start.name ? start.name : "");
        std::printf("T5CSRQ_CHANGE\n");
        if (r == 0) {
          g_changeSlot = slot;
          g_changeCycled = false;
          g_changeSince = now;
        }
      }
    }
    if (control) _ReleaseMutex();
    if (g_changeSlot == slot) return;  // answered after the change's first cycle
    T5CS_SendRC(&csData, slot, static_cast<u16>(r));
  }
  T5CS_ReleaseQuestion(&csData, slot);
  if (bNewRegParams && !pDB) bNewRegParams = 0;
}

// Only while the controller carries an IEC application does its main loop serve the
// runtime's link: without one a handed-over port would hear nothing and answer
// nothing until a restart, so the switch is declined and the link stays the
// controller's.
bool T5_LinkServed() {
  if (GravlinRuntime && g_csOpen) return true;
  T5EVSTRACE("IEC link switch declined: no IEC application in the controller");
  return false;
}

u32 T5_Connect_Ethernet() {
  if (!T5_LinkServed()) return 0;
  if (eth_conn) {
    T5CSSock_CloseAllSockets(&csData);
    T5Socket_Terminate();
    eth_conn = 0;
  }
  T5Socket_Initialize(0);
  if (T5CSSock_Listen(&csData, Host_Port(1100), 8) != 0) std::printf("ERROR: Cant open TCP port\n");
  else eth_conn = 1;
  IsCommMode_Zelan = 0;
  timer_T5 = T5_DayTick();
  return timer_T5;
}

u32 T5_Connect_Serial() {
  if (!T5_LinkServed()) {
    // The debug switch set the port up for the runtime's frames: it goes back as it was.
    if (Vcomm_Host == HOST_SERIAL) GiveBackSerialPort();
    is_t5protocol = 0;
    return 0;
  }
  T5CSSer_Open(&csData, "DUMMY");
  IsCommMode_Zelan = 0;
  timer_T5 = T5_DayTick();
  return timer_T5;
}

void Gravlin_Comm_service() {
  if (IsCommMode_Zelan) return;
  // The main loop is re-entered from its time slice: a pass begun outside must not
  // be interleaved with one inside, or a slot's frame and socket are torn apart.
  static bool busy = false;
  if (busy) return;
  busy = true;
  for (int i = 0; i < 8; ++i) _Serve();
  // Without an application no cycle drives the event server.
  if (!pDB && pEvData) T5Evs_Activate(pEvData, T5_DayTick());
  busy = false;
}

void __Exit() {
  IecViewLock view;
  _Stop();
  T5Bdll_CloseDynaLinks();
  T5DDKC_CloseLinks();
  if (pEvData) {
    T5Evs_Close(pEvData);
    delete pEvData;
    pEvData = nullptr;
  }
  T5CS_Close(&csData);
  g_changeSlot = 0;
  g_csOpen = false;
  eth_conn = 0;
  T5MM_Close();
  pDB = nullptr;
  pCode = nullptr;
  DeleteMutex();
  T5LOG_Close();
  T5_init = 0;
  iVmAlive = 0;
}

namespace {
constexpr char kBackupFile[] = "/mnt/cfg/T5_BKP.RET";
}  // namespace

// Under the runtime lock, so that no cycle of the scan's time slice runs in the
// middle of the copy.
bool t5_reg_store_backup() {
  if (!pDB || !_TakeMutex()) return false;
  const bool ok = T5VMWarm_SaveToFile(pDB, kBackupFile) == 1;
  _ReleaseMutex();
  return ok;
}

bool t5_reg_load_backup() {
  if (!pDB || !_TakeMutex()) return false;
  const u32 read = T5VMWarm_Load(pDB, kBackupFile, "the retained variables keep the values they had before the restore",
                                 nullptr, "Z:\\T5_BKP.RET");
  _ReleaseMutex();
  // A damaged backup is not copied either: the retain file keeps the values the next
  // start needs.
  if (read == 1) return false;
  // The next start reads the restored values from the retain file.
  FILE* f = Stored_FopenRead(Root_Path(kBackupFile), T5VMWarm_FileMax());
  if (!f) return false;
  std::vector<u8> data;
  u8 block[1024];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) data.insert(data.end(), block, block + n);
  std::fclose(f);
  if (IecView_Save(kRetainFile, data)) return true;
  std::printf("write failed\n");
  return false;
}

u32 DelGravlinRetentiveFile() { return IecView_Remove("/mnt/cfg/t5.ret") ? 1 : 0; }

u32 DeleteGravlinProgram() {
  errno = 0;
  return IecView_Remove("/mnt/cfg/t5.cod") || errno == 0 || errno == ENOENT ? 1 : 0;
}

u32 DelGravlinFile(u32 value) {
  if (!GravlinRuntime) return value;
  IecViewLock view;
  GravlinStop();
  GravlinRuntime = 0;
  DeleteGravlinProgram();
  return DelGravlinRetentiveFile();
}
