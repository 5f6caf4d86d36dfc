// File functions of the standard function table: files by path and by handle.
// Open files are entries of the VM's resource table, so a handle from the
// application is used only when the table knows it as a file.
#include <cstring>
#include <string>

#include "iec/library/t5vars.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5kernel.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// Resource entry: u32 handle, u32 spare, u16 id (1 = in use), u16 kind.
u8* FileEntry(u8* db, u32 handle) {
  if (handle == 0) return nullptr;
  u8* e = T5VMRsc_FindData(db, handle);
  return e && T5_Get16(e + 8) == 1 && T5_Get16(e + 10) == T5RSC_FILE ? e : nullptr;
}
u32 Handle(u8* db, const u16* o, u32 k) { return D(db, Op(o, k)); }
const char* Text(u8* db, const u16* o, u32 k) { return T5VMStr_GetText(db, Op(o, k)); }
bool Release(u8* e) {
  std::memset(e, 0, 12);
  return true;
}

// Result rules: a BOOL or DINT result written unless locked.
u32 PutBool(u8* db, const u16* o, bool v) { return SetB(db, Op(o, 0), v ? 1 : 0), 1; }
u32 PutDint(u8* db, const u16* o, u32 v) { return SetD(db, Op(o, 0), v), 1; }
bool BoolLocked(u8* db, const u16* o) { return Locked(db, Op(o, 0), T5LOCK_8); }
bool DintLocked(u8* db, const u16* o) { return Locked(db, Op(o, 0), T5LOCK_32); }

// The variable of an ANY operand (type code, index): its bytes and lock bit;
// null for STRING and unknown codes.
u8* AnyVar(u8* db, u16 type, u32 index, u32* width, u8* lock) {
  Cls c;
  if (!ClassOf(type, &c)) return nullptr;
  *width = c.width;
  *lock = c.lock;
  return At(db, c.section, c.width, index);
}

u32 Open(u8* db, const u16* o, u32 (*open)(const char*)) {
  // The entry is taken first: with a full table nothing is opened.
  u8* e = T5VMRsc_GetFreeItem(db);
  u32 h = 0;
  if (e && (h = open(Text(db, o, 1))) != 0) {
    T5_Set32(e, h);
    T5_Set32(e + 4, 0);
    T5_Set16(e + 8, 1);
    T5_Set16(e + 10, T5RSC_FILE);
  }
  return PutDint(db, o, h);
}
// The controller path of a runtime file name (relative names live in /mnt/cfg);
// empty for a name outside the controller's volumes.
std::string ControllerPath(const char* name) {
  if (T5File_HostPath(name).empty()) return {};
  return name[0] == '/' ? std::string(name) : std::string("/mnt/cfg/") + name;
}

u32 OpenRead(const char* p) { return T5File_Open(p, false); }
u32 OpenWrite(const char* p) { return T5File_Open(p, true); }

}  // namespace

// ---- Files by path: nothing at all happens while the result is locked ----
u32 _STFS_F_EXIST(u8* db, const u16* o, u32) {
  return BoolLocked(db, o) ? 1 : PutBool(db, o, T5File_Exist(Text(db, o, 1)));
}
u32 _STFS_F_GETSIZE(u8* db, const u16* o, u32) {
  return DintLocked(db, o) ? 1 : PutDint(db, o, T5File_GetSize(Text(db, o, 1)));
}
u32 _STFS_F_COPY(u8* db, const u16* o, u32) {
  return BoolLocked(db, o) ? 1 : PutBool(db, o, T5File_Copy(Text(db, o, 1), Text(db, o, 2)));
}
u32 _STFS_F_DELETE(u8* db, const u16* o, u32) {
  return BoolLocked(db, o) ? 1 : PutBool(db, o, T5File_Delete(Text(db, o, 1)));
}
u32 _STFS_F_RENAME(u8* db, const u16* o, u32) {
  return BoolLocked(db, o) ? 1 : PutBool(db, o, T5File_Rename(Text(db, o, 1), Text(db, o, 2)));
}
u32 _STFS_F_SAVERETAIN(u8* db, const u16* o, u32) {
  if (BoolLocked(db, o)) return 1;
  const std::string path = T5File_WhyNoWrite(Text(db, o, 1)) ? std::string() : ControllerPath(Text(db, o, 1));
  return PutBool(db, o, !path.empty() && T5VMWarm_SaveToFile(db, path.c_str()));
}
u32 _STFS_F_LOADRETAIN(u8* db, const u16* o, u32) {
  if (BoolLocked(db, o)) return 1;
  const std::string path = ControllerPath(Text(db, o, 1));
  return PutBool(db, o, !path.empty() && T5VMWarm_LoadFromFile(db, path.c_str()));
}

// ---- Files by handle ----
u32 _STFS_F_ROPEN(u8* db, const u16* o, u32) { return Open(db, o, OpenRead); }
u32 _STFS_F_WOPEN(u8* db, const u16* o, u32) { return Open(db, o, OpenWrite); }
u32 _STFS_F_AOPEN(u8* db, const u16* o, u32) { return Open(db, o, T5File_OpenAppend); }

u32 _STFS_F_CLOSE(u8* db, const u16* o, u32) {
  u8* e = FileEntry(db, Handle(db, o, 1));
  if (e) T5File_Close(T5_Get32(e)), Release(e);
  return PutBool(db, o, e != nullptr);
}
u32 _STFS_F_ISREADY(u8* db, const u16* o, u32) { return PutBool(db, o, FileEntry(db, Handle(db, o, 1)) != nullptr); }
u32 _STFS_F_EOF(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  return PutBool(db, o, e && T5File_Eof(T5_Get32(e)));
}
u32 _STFS_F_FLUSH(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  return PutBool(db, o, e && T5File_Fflush(T5_Get32(e)));
}
u32 _STFS_F_SEEK(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  return PutBool(db, o, e && T5File_Fseek(T5_Get32(e), D(db, Op(o, 3)), static_cast<i32>(D(db, Op(o, 2)))));
}

u32 _STFS_FA_READ(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  u8 bytes[4] = {};
  u32 v = 0;
  if (e && T5File_Read(T5_Get32(e), bytes, 4)) std::memcpy(&v, bytes, 4);
  return PutDint(db, o, v);
}
u32 _STFS_FA_WRITE(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  const u32 v = D(db, Op(o, 2));
  return PutBool(db, o, e && T5File_Write(T5_Get32(e), &v, 4));
}

// Operands: result, handle, type code, variable.
u32 _STFS_FB_READ(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  u32 width = 0;
  u8 lock = 0;
  u8* var = AnyVar(db, Op(o, 2), Op(o, 3), &width, &lock);
  bool ok = false;
  if (e && var) {
    if (Locked(db, Op(o, 3), lock)) {
      ok = true;
    } else {
      u8 bytes[8];
      ok = T5File_Read(T5_Get32(e), bytes, width) != 0;
      if (ok) std::memcpy(var, bytes, width);
    }
  }
  return PutBool(db, o, ok);
}
u32 _STFS_FB_WRITE(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  bool ok = false;
  if (e && Op(o, 2) == T5C_STRING) {
    const u32 len = T5VMStr_GetLength(db, Op(o, 3));
    ok = len == 0 || T5File_Write(T5_Get32(e), T5VMStr_GetText(db, Op(o, 3)), len);
  } else if (e) {
    u32 width = 0;
    u8 lock = 0;
    if (const u8* var = AnyVar(db, Op(o, 2), Op(o, 3), &width, &lock)) ok = T5File_Write(T5_Get32(e), var, width) != 0;
  }
  return PutBool(db, o, ok);
}

u32 _STFS_FM_READ(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  if (!e) return 1;
  u8* s = T5VMStr_Get(db, Op(o, 0));
  char line[256];
  const u32 room = s ? s[0] + 1u : 1u;
  const u32 n = T5File_ReadLine(T5_Get32(e), line, room < sizeof line ? room : sizeof line);
  // The line is consumed even when the result is locked.
  if (s && !Locked(db, Op(o, 0), T5LOCK_STRING)) T5VMStr_Force(db, Op(o, 0), reinterpret_cast<u8*>(line), n);
  return 1;
}
u32 _STFS_FM_WRITE(u8* db, const u16* o, u32) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  return PutBool(db, o, e && T5File_WriteLine(T5_Get32(e), Text(db, o, 2)));
}

// Operands: result, handle, type code, array, its declared element count, position, count.
namespace {
u32 Block(u8* db, const u16* o, bool write) {
  const u8* e = FileEntry(db, Handle(db, o, 1));
  Cls c;
  const u16 type = Op(o, 2);
  if (!e || type == T5C_STRING || !ClassOf(type, &c)) return PutDint(db, o, 0);
  const i32 declared = static_cast<i16>(Op(o, 4));
  const u32 pos = D(db, Op(o, 5)) & 0xFFFF, count = D(db, Op(o, 6)) & 0xFFFF;
  if (static_cast<i32>(pos + count) > declared || count == 0) return PutDint(db, o, 0);
  // The array must hold the elements the declaration promises.
  u8* array = ArrayOf(db, c.width, Op(o, 3), pos + count);
  if (!array) return PutDint(db, o, 0);
  u8* at = array + static_cast<size_t>(pos) * c.width;
  const u32 h = T5_Get32(e);
  const u32 done = write ? T5File_Fwrite(h, c.width, count, at) : T5File_Fread(h, c.width, count, at);
  return PutDint(db, o, done & 0xFFFF);
}
}  // namespace
u32 _STFS_FR_READ(u8* db, const u16* o, u32) { return Block(db, o, false); }
u32 _STFS_FR_WRITE(u8* db, const u16* o, u32) { return Block(db, o, true); }
