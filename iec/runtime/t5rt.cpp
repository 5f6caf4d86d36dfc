// SNMP hook: loading the agent library and answering its queries.
#include "iec/runtime/t5rt.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "iec/runtime/t5vm.h"

namespace {

u8* g_db = nullptr;
void* g_lib = nullptr;
T5RtStopAgent g_stop = nullptr;
std::string g_path = "libt5snmp.so";
u32 g_instance = T5RT_INSTANCE;

// Whole seconds, the rest dropped: 1999 ms gives 1.
long Seconds(u32 ms) { return static_cast<long>(ms / 1000u); }

}  // namespace

// Keeps the address only, so set null before the database goes away.
void T5RT_SetDB(u8* db) { g_db = db; }
void T5RT_SetLibrary(const char* path) { g_path = path && *path ? path : "libt5snmp.so"; }

int T5RT_Callback(void*, u32 instance, u32 item, char* text) {
  if (instance != T5RT_INSTANCE || !text) return 0;
  text[0] = 0;
  // Without a database items 1 to 5 read "0" and items 6 and 7 an empty text, and all seven still
  // count as answered.
  if (!g_db) {
    if (item >= 1 && item <= 5) std::strcpy(text, "0");
    return item >= 1 && item <= 7 ? 1 : 0;
  }
  u8* st = T5VM_Status(g_db);
  const u16 state = T5VM_State(g_db);
  switch (item) {
    case 1: std::strcpy(text, "1"); return 1;
    // The first match wins: bit 0 gives "1" whatever else is set, then bit 1 gives "2"; after that
    // bit 3 decides between "3" when set and "4" when clear.
    case 2: std::strcpy(text, state & 0x0001 ? "1" : state & 0x0002 ? "2" : !(state & 0x0008) ? "4" : "3"); return 1;
    // Running time (the seconds counter and its ms remainder) and the last cycle's time of day, in seconds.
    case 3: std::snprintf(text, 64, "%ld", static_cast<long>(T5_Get32(st + T5ST_SECONDS)) + Seconds(T5_Get32(st + T5ST_MSREM))); return 1;
    case 4: std::snprintf(text, 64, "%ld", Seconds(T5_Get32(st + T5ST_TICK))); return 1;
    // Overlong cycles and entries of the error log.
    case 5: std::snprintf(text, 64, "%ld", static_cast<long>(T5_Get32(st + T5ST_OVERRUNS))); return 1;
    // The precision stops at 16 characters, so the name is read correctly even if it fills its
    // field without a terminator.
    case 6: std::snprintf(text, 64, "%.16s", reinterpret_cast<const char*>(st + T5ST_NAME)); return 1;
    case 7: std::snprintf(text, 64, "%ld", static_cast<long>(T5_Get16(st + T5ST_LOGCOUNT))); return 1;
    default: return 0;
  }
}

u32 T5RT_LoadSnmp(const char* argument, const char* folder) {
  // The old agent goes first, so if the new load fails none is left running.
  if (g_lib) T5RT_UnloadSnmp();
  void* lib = dlopen(g_path.c_str(), RTLD_NOW);
  if (!lib) {
    std::printf("\nLoading T5snmp lib failed:%s\n", dlerror());
    return 0;
  }
  const auto mib = reinterpret_cast<T5RtSetFolderMIB>(dlsym(lib, "T5SNMP_SetFolderMIB"));
  const auto start = reinterpret_cast<T5RtStartAgent>(dlsym(lib, "T5SNMP_StartAgent"));
  const auto stop = reinterpret_cast<T5RtStopAgent>(dlsym(lib, "T5SNMP_StopAgent"));
  // All three entry points are required; the globals are set only after this, so a refused library
  // leaves no trace in them.
  if (!mib || !start || !stop) {
    std::printf("\nLoading T5snmp lib failed:%s\n", "missing entry point");
    dlclose(lib);
    return 0;
  }
  g_lib = lib;
  g_stop = stop;
  // The folder is handed over before the agent starts.
  mib(folder ? folder : "");
  start(argument ? argument : "", T5RT_Callback, &g_instance);
  return 1;
}

u32 T5RT_UnloadSnmp() {
  if (g_lib) {
    // The agent must stop before its library is closed, or its code would be unmapped while still
    // in use.
    if (g_stop) g_stop();
    dlclose(g_lib);
  }
  g_lib = nullptr;
  g_stop = nullptr;
  return 1;
}
