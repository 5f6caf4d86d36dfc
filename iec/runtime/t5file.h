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

// Element-wise transfers on a stream; origin 1 current, 2 end, else start.
u32 T5File_Fread(u32 h, u32 size, u32 count, void* buf);
u32 T5File_Fwrite(u32 h, u32 size, u32 count, const void* buf);
u32 T5File_Fseek(u32 h, u32 origin, i32 offset);
u32 T5File_Fflush(u32 h);

// Folder prefix of the runtime's files (empty) and a name: buffer, or null when
// the name is null or empty or both exceed 254 characters.
char* T5_GetFullPath(const char* name, char buf[256]);

// File transfer of the programming tool.
std::string _GetFullPath(const char* name);
u32 T5FT_OpenRead(const char* name, u32* size);
// Why the link's file services may not create, replace or delete a file (0: they may).
// They write only plain files of /mnt/cfg and of the USB drives, and none the controller
// or the runtime keeps there: the runtime's code file is written by a download and
// item 0 only (what starts is what item 0 holds). Decided by the normalised name and,
// for a file that is there, by the file itself (a link to another, a second name of one).
enum T5FileRefusal : u16 {
  T5FILE_MAY = 0,
  T5FILE_CODE = 11,        // the runtime's code file
  T5FILE_RUNTIME = 12,     // another file the runtime keeps (changes, hot values, retains)
  T5FILE_CONTROLLER = 13,  // the controller's stored program, registers or settings
  T5FILE_NOT_PLAIN = 14,   // a link, a folder or a special file, or outside /mnt/cfg and the USB drives
  T5FILE_BAD_NAME = 15,    // a name the card's FAT volume does not take (Fat_TakesName)
};
u16 T5File_WhyNoWrite(const char* name);
// The same for a name as the file-transfer requests give it.
u16 T5FT_WhyNoWrite(const char* name);
u32 T5FT_OpenWrite(u32 kind, const char* name);
u32 T5FT_Read(u32 h, u32 size, void* buf);  // bytes read, at most 65535
u32 T5FT_Write(u32 h, u32 size, const void* buf);
void T5FT_Close(u32 h);
u32 T5FT_Delete(const char* name);
u32 T5FT_OpenDir(const char* name);  // no directory listing: 0
u32 T5FT_GetDirEntry(u32 dir, char* name, u32* size);
void T5FT_CloseDir(u32 dir);

// Table of the runtime's named files; only group 0 may be held in memory.
struct T5VfsFile {
  u16 id;
  u8 group;
  u8 flag;
  const char* name;
};
extern const T5VfsFile T5Vfs_Files[15];  // ends with identifier 0
u32 T5Vfs_OpenReadRand(const char* path, u32* size);
u32 T5Vfs_OpenWriteCreate(const char* path);
u32 T5Vfs_OpenWriteAppend(const char* path);
u32 T5Vfs_Read(u32 h, i32 offset, u32 size, void* buf);         // bytes read
u32 T5Vfs_Write(u32 h, i32 offset, u32 size, const void* buf);  // 1 all written
void T5Vfs_Close(u32 h);
u32 T5Vfs_Eof(u32 h);
u32 T5Vfs_Delete(const char* path);
u32 T5Vfs_Rename(const char* from, const char* to);
// Copies a file of the general layer to one of the runtime's own (a staging file).
u32 T5Vfs_CopyTo(const char* from, const char* to);
u32 T5Vfs_GetSize(const char* path, u32* size);  // 1 when it exists and is not empty
i32 T5Vfs_GetMaxRamFileSize();                   // -1: no limit
u32 T5Vfs_FileInFlash(const char* path);
void T5Vfs_CleanSRAMBuffers();
u8* T5Vfs_CreateRamFile(const char* name, u32 size);  // group-0 names only
void T5Vfs_ReleaseRamFile(u8* mem);
u8* T5Vfs_LoadToMemory(const char* path, u32* size);  // group-0 files only
void T5Vfs_ReleaseFromMemory(u8* mem);

// Checksum of compiled resource files: reflected, polynomial 0xA000A001, no final inversion.
u32 T5Rc_Crc32(const u8* data, u32 size, u32 crc = 0xFFFFFFFFu);

// Value of `key` in `[section]` of a text file (names without regard to case):
// 1 found; 0 not (the output then holds the key). size 0 writes nothing.
u32 T5Param_Get(u32 unused, const char* file, const char* section, const char* key, char* out, u16 size);
