// Extensible strings: texts of any length in the VM's handle heap, reached by
// the heap handle of a 16-byte header {tag, allocated size, read position, text
// handle}. Every operation answers 0 / FALSE without a heap; a handle that is not
// a live text-buffer header answers 0 / FALSE with error 4.
#pragma once
#include <string>

#include "core/types.h"

// Status record words: text buffers allocated, their last error, XML elements
// allocated, the XML last error.
constexpr u32 T5ST_TXBCOUNT = 224, T5ST_TXBERROR = 228, T5ST_XMLCOUNT = 232, T5ST_XMLERROR = 236;
enum : u32 { T5XS_OK = 0, T5XS_BADHANDLE = 4, T5XS_LINECUT = 5, T5XS_NOTEXT = 6, T5XS_WRITEFAIL = 7,
             T5XS_NOMEMORY = 9, T5XS_NOCONVERSION = 10 };

u32 T5XS_GetError(u8* db);
void T5XS_SetError(u8* db, u32 code);
u32 T5XS_Count(u8* db);

u32 T5XS_Alloc(u8* db, u32 size, const char* initial);
u32 T5XS_Free(u8* db, u32 handle);
u32 T5XS_Set(u8* db, u32 handle, const void* bytes, u32 length);
u32 T5XS_Append(u8* db, u32 handle, const char* text);
u32 T5XS_AppendN(u8* db, u32 handle, const char* text, u32 length);
u32 T5XS_AppendXS(u8* db, u32 destination, u32 source);
u32 T5XS_Copy(u8* db, u32 destination, u32 source);
u32 T5XS_Get(u8* db, u32 handle, char* destination, u32 size);
u32 T5XS_GetLength(u8* db, u32 handle);
u32 T5XS_GetLine(u8* db, u32 handle, char* destination, u32 size);
u32 T5XS_Rewind(u8* db, u32 handle);
u32 T5XS_SaveToFile(u8* db, u32 handle, const char* path);
u32 T5XS_SetFile(u8* db, u32 handle, const char* path);
u32 T5XS_GetTextHandle(u8* db, u32 handle);
u32 T5XS_Utf8ToAnsi(u8* db, u32 handle);
u32 T5XS_AnsiToUtf8(u8* db, u32 handle);
// The whole text, for the XML parser; false for a bad handle (error 4).
bool T5XS_Read(u8* db, u32 handle, std::string* text);
