// VM error log, unresolved names, system codes and run-time resources.
#pragma once
#include "core/types.h"

void T5VMLog_Push(u8* db, u16 code, u16 arg, u32 data);
u32 T5VMLog_Pop(u8* db, u16* code, u16* arg, u32* data);
void T5VMLog_RegisterUnresolved(u8* db, const char* name);
const char* T5VMLog_GetUnresolved(u8* db, u32 index);
void T5VMLog_PushSys(u16 code);
u32 T5VMLog_PopSys(u16* code);

// Resource entry kinds.
enum : u16 { T5RSC_MEMORY = 1, T5RSC_FILE = 2, T5RSC_ARRAY = 3, T5RSC_SOCKET = 4 };

u8* T5VMRsc_GetFreeItem(u8* db);
u8* T5VMRsc_FindData(u8* db, u32 data);
u8* T5VMRsc_FindSocket(u8* db, u32 handle);
u8* T5VMRsc_FindArray(u8* db, u16 id);
u32 T5VMRsc_Exist(u8* db);
u32 T5VMRsc_CreateArray(u8* db, u16 id, i32 count, u32 elemSize);
u32 T5VMRsc_WriteArray(u8* db, u16 id, u32 index, u32 elemSize, const void* src);
u32 T5VMRsc_ReadArray(u8* db, u16 id, u32 index, u32 elemSize, void* dst);
void T5VMRsc_FreeAll(u8* db);
// After a saved database was placed again (its heap already checked): memory
// blocks and dynamic arrays whose heap blocks hold them are kept; every other
// entry (files and sockets of the stopped run, anything unsound) is cleared.
void T5VMRsc_HotRestart(u8* db);
