// Function-block linking: the class, instance and custom-function tables of the
// database, filled from the built-in blocks, the controller's table PFB and the
// optional add-on library.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

// The one call form of every block and custom function. `operands` points at the
// operand index words (command 12: at the instance name, a NUL-terminated text).
using T5FbHandler = u32 (*)(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Block commands.
enum : u32 {
  T5FBCMD_EXECUTE = 0, T5FBCMD_GETID = 1, T5FBCMD_SIZEOFCLASS = 2, T5FBCMD_SIZEOFINSTANCE = 3,
  T5FBCMD_INITCLASS = 4, T5FBCMD_EXITCLASS = 5, T5FBCMD_INITINSTANCE = 6, T5FBCMD_EXITINSTANCE = 7,
  T5FBCMD_HOTRESTART = 8, T5FBCMD_ACCEPTCT = 9, T5FBCMD_KEEPALIVE = 10, T5FBCMD_WANTKA = 11,
  T5FBCMD_SETINSTANCENAME = 12,
};

// A block as the sources offer it: name and handler (both non-null when offered).
struct T5BlockEntry {
  const char* name;
  T5FbHandler proc;
};

// Database sections of the linker.
enum : u32 { T5S_CLASSES = 12, T5S_INSTANCES = 13, T5S_CLASSDATA = 14, T5S_INSTDATA = 15, T5S_CUSTOM = 16 };

// The tables hold handles, not pointers: the database is byte-exact on a 64-bit host.
// A handle names a handler for the life of the process; 0 is none.
u32 T5VMFbl_HandleOf(T5FbHandler h);
T5FbHandler T5VMFbl_Handler(u32 handle);

// Search context of the enumeration.
struct T5FblContext {
  u32 acc = 0;          // size or count
  char name[17] = {};   // name sought
  u16 id = 0;           // identifier sought (0: by name)
  T5FbHandler found = nullptr;
  u8* db = nullptr;     // database being registered into (command 2)
  u8 cont = 1;          // cleared by the walk when its target is found
};
enum : u32 { T5FBL_COUNT = 1, T5FBL_REGISTER = 2, T5FBL_SIZE = 4, T5FBL_FINDSIZE = 6, T5FBL_FINDPROC = 7 };

u32 T5VMFbl_List(u32 command, T5FblContext* ctx, u32 builtIns);
u32 T5VMFbl_GetNbClass(const T5CodeImage& c);
u32 T5VMFbl_GetClassDataSize(const T5CodeImage& c);
u32 T5VMFbl_GetInstanceDataSizeExact(const T5CodeImage& c);
u32 T5VMFbl_GetInstanceDataSize(const T5CodeImage& c);
u32 T5VMFbl_Link(const T5CodeImage& c, u8* db);
u32 T5VMFbl_InitInstances(const T5CodeImage& c, u8* db, u32 initialise);
void T5VMFbl_InitNewInstances(u8* db, u32 previousCount);
u32 T5VMFbl_InitCustomFunctions(const T5CodeImage& c, u8* db);
void T5VMFbl_KeepAlive(u8* db);
void T5VMFbl_ShutDown(u8* db);
u32 T5VMFbl_GetInstanceCount(u8* db, const char* className);

// Placeholders for names that were not found.
u32 T5VMFbl_null(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 T5VMFCust_null(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// For the interpreter: instance k (1..count) of section 13 and custom function f
// (1..count) of section 16; null (nothing filled) outside the table or without handler.
T5FbHandler T5VMFbl_GetInstance(u8* db, u32 k, u8** classData, u8** instData);
T5FbHandler T5VMFbl_GetCustomFunc(u8* db, u32 f);
