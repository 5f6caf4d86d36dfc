// Runtime file layer: handles index a stream table (0 = none). Names are
// relative to the working folder /mnt/cfg, or absolute under /mnt/.
#pragma once
#include <string>

#include "core/types.h"

extern u8 bNewRegParams;

// Host path of a runtime file name; empty when refused (outside /mnt/ or with "..").
std::string T5File_HostPath(const char* name);

u32 T5File_Open(const char* path, bool write);
u32 T5File_OpenAppend(const char* path);
void T5File_Close(u32 h);
u32 T5File_Read(u32 h, void* buf, u32 size);
u32 T5File_Write(u32 h, const void* buf, u32 size);
u32 T5File_Eof(u32 h);
u32 T5File_ReadLine(u32 h, char* buf, u32 size);
u32 T5File_WriteLine(u32 h, const char* text);
u32 T5File_Delete(const char* path);
u32 T5File_Rename(const char* from, const char* to);
u32 T5File_Exist(const char* path);
u32 T5File_GetSize(const char* path);
u32 T5File_Copy(const char* from, const char* to);

// File transfer of the programming tool.
std::string _GetFullPath(const char* name);
u32 T5FT_OpenWrite(u32 kind, const char* name);
void T5FT_Close(u32 h);

// Checksum of compiled resource files: reflected, polynomial 0xA000A001, no final inversion.
u32 T5Rc_Crc32(const u8* data, u32 size, u32 crc = 0xFFFFFFFFu);

// Value of `key` in `[section]` of a text file (names without regard to case):
// 1 found; 0 not (the output then holds the key). size 0 writes nothing.
u32 T5Param_Get(u32 unused, const char* file, const char* section, const char* key, char* out, u16 size);
