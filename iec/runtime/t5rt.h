// The SNMP hook: an agent library ("libt5snmp.so"), when one is loaded, asks the
// runtime about the running application through a callback.
#pragma once
#include "core/types.h"

// Callback the agent calls: (instance, item, out text of at least 64 bytes) -> 1 answered.
using T5RtSnmpCallback = int (*)(void* data, u32 instance, u32 item, char* text);
// The agent's entry points.
using T5RtSetFolderMIB = void (*)(const char* folder);
using T5RtStartAgent = int (*)(const char* argument, T5RtSnmpCallback callback, void* data);
using T5RtStopAgent = void (*)();

constexpr u32 T5RT_INSTANCE = 1;  // the runtime's own instance

void T5RT_SetDB(u8* db);
// Loads the agent library, gives it the MIB folder and starts it: 1 loaded.
u32 T5RT_LoadSnmp(const char* argument, const char* folder);
u32 T5RT_UnloadSnmp();
// The callback as the agent sees it.
int T5RT_Callback(void* data, u32 instance, u32 item, char* text);
// Where the library is loaded from ("libt5snmp.so", the loader's search path; tests name a file).
void T5RT_SetLibrary(const char* path);
