// Memory manager: the code image, the VM database and the change image, each a
// block with its fixed file, allocated, linked (counted) and freed here.
#pragma once
#include <vector>

#include "core/types.h"
#include "iec/runtime/t5host.h"

enum : u16 { T5MM_CODE = 1, T5MM_DB = 2, T5MM_CHANGE = 3 };

struct T5MemBlock {
  u16 kind = 0;
  u16 flags = 0;  // bit 0 allocated, bit 1 linked
  u16 links = 0;
  u16 changed = 0;
  bool loadSynced = false;  // the download's image synced since its last chunk (T5MM_SyncLoad)
  std::vector<u8> buffer;
};

const char* T5MM_FileName(u16 kind);  // "/mnt/cfg/t5.cod", "/mnt/cfg/t5.hot", "/mnt/cfg/t5.upd"
void T5MM_Open();
void T5MM_Close();
T5MemBlock& T5MM_Block(u16 kind);

u32 T5Memory_Alloc(T5MemBlock& b, u32 size);
u32 T5Memory_Free(T5MemBlock& b);
u8* T5Memory_Link(T5MemBlock& b);
u32 T5Memory_Unlink(T5MemBlock& b);
u32 T5Memory_Load(T5MemBlock& b);
u32 T5Memory_Save(T5MemBlock& b);
u32 T5Memory_StartWrite(T5MemBlock& b);
u32 T5Memory_Write(T5MemBlock& b, const T5CSLoadInfo& load);
u32 T5Memory_EndWrite(T5MemBlock& b);

u32 T5MM_WriteCodeRequest(u16 kind, const T5CSLoadInfo& load);
u32 T5MM_WriteChangeRequest(u16 kind, const T5CSLoadInfo& load);
// Syncs the image of the download of `loadKind` (1 code, 3 change) before its end is
// served under the IEC view, which then only renames it: storage is never waited for
// under the view. 0 done.
u32 T5MM_SyncLoad(u8 loadKind);
// Bytes of the code download under way, and its end without its image taking the file's place.
u64 T5MM_CodeLoadSize();
void T5MM_DropCodeLoad();
u32 T5MM_SaveChange();
// Reads the change image ("/mnt/cfg/t5.upd") into its block. 0 done.
u32 T5MM_LoadChange();
// The change image becomes the code image, marked changed so that a stop saves it.
// Neither block may be linked. 0 done.
u32 T5MM_RegisterChange();
