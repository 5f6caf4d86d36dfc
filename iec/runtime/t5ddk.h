// Driver kit: bus drivers declared by the IEC application, their node trees in
// the database's driver area, the helpers drivers use, and small services.
//
// A node handle is the address of the node's data (native pointer). Node
// links inside the driver area are relative, and every native address (the
// definition record in the image) is set again by each build, so a saved
// database is never trusted for addresses.
#pragma once
#include <cstdarg>

#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

// handler(command, driver argument, database, node kind, node data, argument, extra)
//   1 sizing (database absent; extra = the record's properties) → bytes of node data
//   2 build, for each node with its data → bytes used
//   3 open, once per driver with its root → 0 opened, else the build fails
//   4 close, once per driver with its root
//   5 cycle, once per driver with its root; argument = the cycle's time stamp
//   6 description: a text stored at extra (shared-memory driver)
using T5DdkHandler = u32 (*)(u32 command, u32 driverArg, u8* db, u32 kind, u8* data, u32 argument, u8* extra);

enum : u32 { T5DDK_SIZE = 1, T5DDK_BUILD = 2, T5DDK_OPEN = 3, T5DDK_CLOSE = 4, T5DDK_CYCLE = 5, T5DDK_DESCR = 6 };
enum : u16 { T5DDK_DRIVER = 1, T5DDK_GROUP = 2, T5DDK_SUBGROUP = 3, T5DDK_VARIABLE = 4 };

// Records of a definition list: u16 length (0 ends), u16 kind. Sizes below
// are the least length of each kind (where its properties begin).
constexpr u32 T5DDK_DRIVER_PROPS = 16, T5DDK_GROUP_PROPS = 8, T5DDK_VAR_PROPS = 16;
constexpr u32 T5DDK_LIST_ENTRY = 20;  // u32 offset of the definition list, 16-byte name

// The in-process driver table: none in this system, so every lookup answers none.
struct T5DdkDriverEntry {
  const char* name;
  T5DdkHandler handler;
};
T5DdkHandler T5DDKC_IpGetHandler(const char* name);
// Test seam: a table ending with a null name (null = the empty table again).
void T5DDKC_SetDriverTable(const T5DdkDriverEntry* table);
u32 T5DDKC_IpInit();
void T5DDKC_IpExit();
u32 DDKC_NULL();
u32 T5DDKC_GetHandlerProc();

// Core, called by the VM's build, cycle and shutdown.
u32 T5DDKC_GetSize(const T5CodeImage& c);
u32 T5DDKC_CanBuildHot(u8* db, const T5CodeImage& c);
u32 T5DDKC_Build(u8* db, const T5CodeImage& c);
u32 T5DDKC_BuildHot(u8* db, const T5CodeImage& c);
void T5DDKC_Exchange(u8* db, u32 now);
void T5DDKC_Close(u8* db);
u32 T5DDKC_OpenLinks();
void T5DDKC_CloseLinks();

// Tree and variables, for drivers.
const u8* T5DDKH_GetDef(u8* handle);
const u8* T5DDKH_GetProps(u8* handle);
u8* T5DDKH_GetParent(u8* handle);
u8* T5DDKH_GetChild(u8* handle);
u8* T5DDKH_GetSibling(u8* handle);
u8* T5DDKH_FindBus(u8* db, const char* name);
u8* T5DDKH_GetDataPtr(u8* db, u8* handle, u8* locked);
u8* T5DDKH_GetVsiPtr(u8* db, u8* handle);
u32 T5DDKH_ReadVarAny(u8* db, u8* handle, u16 type, void* out);
u32 T5DDKH_ReadVarBool(u8* db, u8* handle);
i32 T5DDKH_ReadVarLong(u8* db, u8* handle);
u32 T5DDKH_ReadVarDword(u8* db, u8* handle);
u32 T5DDKH_ReadVarReal(u8* db, u8* handle);
i64 T5DDKH_ReadVarLint(u8* db, u8* handle);
u64 T5DDKH_ReadVarLreal(u8* db, u8* handle);
const char* T5DDKH_ReadVarString(u8* db, u8* handle);
u32 T5DDKH_WriteVarAny(u8* db, u8* handle, u16 type, const void* value);
void T5DDKH_WriteVarBool(u8* db, u8* handle, u32 value);
void T5DDKH_WriteVarLong(u8* db, u8* handle, i32 value);
void T5DDKH_WriteVarDword(u8* db, u8* handle, u32 value);
void T5DDKH_WriteVarReal(u8* db, u8* handle, u32 bits);
void T5DDKH_WriteVarLint(u8* db, u8* handle, i64 value);
void T5DDKH_WriteVarLreal(u8* db, u8* handle, u64 bits);
void T5DDKH_WriteVarString(u8* db, u8* handle, const char* text, u32 length);

// Services.
u32 T5DDK_SetWorkFolder(const char* path);
void T5DDK_FormatFolder(char* path);
u32 T5DDK_IsFile(char* out, const char* folder, const char* name, const char* extension);
u32 T5DDK_GetWorkFile(char* out, const char* name, const char* extension);
u32 T5DDK_GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, u32 size,
                                  const char* file);
i32 T5DDK_GetPrivateProfileInt(const char* section, const char* key, i32 def, const char* file);
u32 T5DDK_GetPrivateProfileFlag(const char* section, const char* key, u32 def, const char* file);
u32 T5DDK_MacToString(const u8* mac, char* out);
u32 T5DDK_StringToMac(const char* text, u8* mac);
i32 T5DDK_GetDeviceName(u32 index, char* out);
u32 T5DDK_CreateMutex();
void T5DDK_DeleteMutex();
u32 T5DDK_TakeMutex();
u32 T5DDK_ReleaseMutex();
void T5DDK_StrLower(char* text);
void T5DDK_StrUpper(char* text);
u32 T5DDK_StrcmpNoCase(const char* a, const char* b);
u32 T5DDK_StrStr(const char* text, const char* part, u32 caseSensitive);
void T5DDK_SetTraceLevel(u8 level);
u8 T5DDK_GetTraceLevel();
void T5DDK_LogTrace(u8 level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void T5DDK_Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
