// The kernel's layers as the database build, cycle, on-line change and shutdown
// reach them: one include for the modules that drive the whole database.
#pragma once
#include <span>
#include <string>

#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

// The runtime Modbus area (built in t5mbarea.cpp, t5vmmb.cpp).
#include "iec/runtime/t5vmmb.h"
// The driver kit (built in t5ddk.cpp).
#include "iec/runtime/t5ddk.h"
// The CAN binding (built in t5vmcan.cpp).
#include "iec/runtime/t5vmcan.h"
// The interpreter, programs and timers.
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmtic.h"
#include "iec/runtime/t5vmtmr.h"
// The handle heap (built in t5heap.cpp).
#include "iec/runtime/t5heap.h"
// Error log and run-time resources (built in t5vmlog.cpp).
void T5VMRsc_FreeAll(u8* db);
void T5VMRsc_HotRestart(u8* db);
void T5VMLog_Push(u8* db, u16 code, u16 arg, u32 data);
// Retain (built in t5vmwarm.cpp).
u32 T5VMWarm_PrepareData(const T5CodeImage& c, u8* db);
void T5VMWarm_ShutDown(u8* db, const char* file);
// 0 when loaded, 2 for a file of another layout (left unread), 1 otherwise. `keep` says on the console what the variables hold when a damaged
// file is not taken; `why` (when given) gets why a file was not taken. `shown` names the
// file as the user names it (the path when none).
u32 T5VMWarm_Load(u8* db, const char* file, const char* keep = "retained variables keep their initial values",
                  std::string* why = nullptr, const char* shown = nullptr);
// Whether a retain file's bytes fit this application's retained variables: 0 they do,
// 2 the file is of another layout, 1 they cannot be taken (damaged or cut short);
// `what` gets why not.
u32 T5VMWarm_Fits(u8* db, std::span<const u8> data, std::string* what);
// The largest retain file the runtime writes: its stamp, six ranges of at most 64 KiB,
// the retained part of the complex-type segment (inside the database, at most its
// 256 MiB) and the check. Every reader of such a file (t5.ret, T5_BKP.RET, a clone's
// EIECclone.dat) takes one of up to this size.
size_t T5VMWarm_FileMax();
// "" when a retain file's bytes are whole (its check holds, or it carries none);
// else why not.
std::string T5VMWarm_FileCheck(std::span<const u8> data);
// The application keeps retained variables.
bool T5VMWarm_HasRetained(u8* db);
// The same ranges to and from a file of the caller's choice: 1 done, 0 not (no file,
// a failed write, or a file of another layout, which is left unread).
u32 T5VMWarm_SaveToFile(u8* db, const char* file);
u32 T5VMWarm_LoadFromFile(u8* db, const char* file);
// Strings (built in t5vmstr.cpp).
void T5VMStr_Force(u8* db, u32 index, const u8* chars, u32 len);
