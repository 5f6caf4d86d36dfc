// Card file blocks of the controller block table: each keeps its request record in
// its instance data and hands it to the card-file service, polling it once per
// execution. One request of these blocks (and of the ladder's) is outstanding at a
// time: FileStatus names its owner.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/cf_datafile.h"
#include "iec/library/gravlin_bind.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"
#include "ladder/cf_dpram.h"
#include "ladder/file.h"

using namespace t5v;

namespace {

constexpr i32 kRunning = -2, kBusy = -3, kOff = -4, kRefused = 86, kEmpty = 66;
constexpr u32 kMaxBytes = 8192;
constexpr u8 kDrive = 0, kPoll = 0x80;

// BOOL arrays travel packed, 8 per byte, through this buffer.
u8 chBuffer[kMaxBytes];
u32 ChBufferRef() {
  static const u32 ref = T5_NativeRegister(chBuffer);
  return ref;
}

// The owner value of an instance: its place in the database, marked so that it
// never equals a ladder instruction's position.
u32 Owner(u8* db, const u8* inst) { return RefOf(db, inst) | 0x80000000u; }

// Request record of the read and write blocks (the card-file request with its
// addresses in offset form), then the answer word the service fills.
enum : u32 { R_MODE = 0, R_NAME = 4, R_DATA = 8, R_TYPE = 12, R_COUNT = 16, R_ANSWER = 20, R_POS1 = 24, R_POS2 = 28,
             R_FLAG = 32, R_ANSWERWORD = 36, R_CODE = 40, R_RECORD = 44 };
static_assert(R_RECORD == 44, "READ_CF's instance holds the record");

u32 Get(const u8* p, u32 at) { return T5_Get32(p + at); }
void Set(u8* p, u32 at, u32 v) { T5_Set32(p + at, v); }

// Element size by the data's type code (5: the characters of a string).
u32 ElementSize(u32 type) {
  switch (type) {
    case 11: case 15: return 2;
    case 2: case 3: case 16: return 4;
    case 12: case 13: case 17: return 8;
    default: return 1;
  }
}

// A name: a STRING's text, or a byte array's up to its zero byte (or its end).
std::string StringName(u8* db, u32 index) {
  const u8* s = T5VMStr_Get(db, index);
  if (!s) return {};
  const u32 len = std::min<u32>(s[1], s[0]);
  return std::string(reinterpret_cast<const char*>(s + 2), strnlen(reinterpret_cast<const char*>(s + 2), len));
}
std::string ArrayName(u8* db, u32 index, u32 count) {
  const u8* a = ArrayOf(db, 1, index, count);
  if (!a) return {};
  return std::string(reinterpret_cast<const char*>(a), strnlen(reinterpret_cast<const char*>(a), count));
}

i32 Status(u8* db, const u16* o, u32 k) { return I(db, Op(o, k)); }
void SetStatus(u8* db, const u16* o, u32 k, i32 v) { SetD(db, Op(o, k), static_cast<u32>(v)); }

// Operand places of one of the read and write blocks.
struct Layout {
  bool write, byteName;
  u32 enable, type, pos1, pos2, elemType, name, nameCount, data, dataCount, count, mode, flag, status;
};
constexpr u32 kNone = 0xFFFF;
constexpr Layout kWriteCf{true, false, 1, 0, 8, 2, 3, 4, kNone, 5, 6, 7, 9, 10, 11};
constexpr Layout kWriteCf2{true, true, 1, 0, 9, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12};
constexpr Layout kReadCf{false, false, 1, 0, 4, kNone, 2, 3, kNone, 6, 7, 5, 8, kNone, 9};
constexpr Layout kReadCf2{false, true, 1, 0, 5, kNone, 2, 3, 4, 7, 8, 6, 9, kNone, 10};

// The record's name field: where the name's characters are.
u32 NameRef(u8* db, const u16* o, const Layout& l) {
  if (l.byteName) return RefOf(db, ArrayOf(db, 1, Op(o, l.name), Op(o, l.nameCount)));
  u8* s = T5VMStr_Get(db, Op(o, l.name));
  return s ? RefOf(db, s + 2) : 0;
}

// The data operand: its address and bytes. A STRING gives its characters.
u8* DataOf(u8* db, const u16* o, const Layout& l, u32 type, u64* bytes) {
  const u32 elements = Op(o, l.dataCount);
  if (type == 5) {
    u8* s = T5VMStr_Get(db, Op(o, l.data));
    if (!s) return nullptr;
    *bytes = std::min<u32>(elements, s[0]);
    return s + 2;
  }
  *bytes = u64{elements} * ElementSize(type);
  return ArrayOf(db, ElementSize(type), Op(o, l.data), elements);
}

// The service's view of the record: addresses resolved, the name held by the caller.
CfFileRequest Request(u8* db, u8* rec, const char* name) {
  CfFileRequest r;
  r.mode = Get(rec, R_MODE);
  r.name = name;
  r.data = T5VM_Ref(db, Get(rec, R_DATA));
  r.elementType = Get(rec, R_TYPE);
  r.count = Get(rec, R_COUNT);
  r.position1 = Get(rec, R_POS1);
  r.position2 = Get(rec, R_POS2);
  r.flag = Get(rec, R_FLAG);
  return r;
}

i16 Call(u8* db, u8* rec, bool write, u8 drive, const char* name) {
  u32 answer = Get(rec, R_ANSWERWORD);
  CfFileRequest r = Request(db, rec, name);
  r.answer = &answer;
  const i16 s = write ? CF_DpramWriteFile(drive, &r) : CF_DpramReadFile(drive, &r);
  Set(rec, R_ANSWERWORD, answer);
  return s;
}

// A completed read: a string takes the length read; BOOL data is unpacked from chBuffer.
void FinishRead(u8* db, const u16* o, const Layout& l, u8* rec, u32 type) {
  const u32 answer = Get(rec, R_ANSWERWORD);
  if (type == 5) {
    if (u8* s = T5VMStr_Get(db, Op(o, l.data))) {
      s[1] = static_cast<u8>(std::min<u32>(answer & 0xFF, s[0]));
      s[2 + s[1]] = 0;
    }
  } else if (type == 1 && !l.byteName) {
    const u32 type2 = Get(rec, R_TYPE);
    const u64 bits = u64{Get(rec, R_COUNT)} * (type2 < 10 ? CF_TypeWidth[type2] : 0);
    const u32 elements = Op(o, l.dataCount);
    if (u8* a = ArrayOf(db, 1, Op(o, l.data), elements))
      Gravlin_Bit_To_Byte(chBuffer, a, static_cast<u16>(std::min<u64>({bits, elements, kMaxBytes * 8u, 0xFFFFu})));
  }
}

u32 ReadWrite(u32 cmd, u8* db, u8* inst, const u16* o, const Layout& l) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return l.write ? 56 : 44;
    case T5FBCMD_INITINSTANCE: FileStatus[0] = 0; return 0;
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
  }
  const u32 me = Owner(db, inst);
  if (!B(db, Op(o, l.enable))) {
    if (FileStatus[0] == me) FileStatus[0] = 0;
    SetStatus(db, o, l.status, kOff);
    return 0;
  }
  const u32 type = Op(o, l.type);
  const std::string name = l.byteName ? ArrayName(db, Op(o, l.name), Op(o, l.nameCount)) : StringName(db, Op(o, l.name));
  if (FileStatus[0] == 0) {
    u64 room = 0;
    u8* data = DataOf(db, o, l, type, &room);
    const u32 elemType = D(db, Op(o, l.elemType));
    const u32 count = static_cast<u16>(W(db, Op(o, l.count)));
    const u64 bytes = elemType < 10 ? u64{count} * CF_TypeWidth[elemType] / 8 : kMaxBytes + 1;
    if (!data || bytes > kMaxBytes || bytes > room) {
      SetStatus(db, o, l.status, kRefused);
      return 0;
    }
    std::memset(inst, 0, R_RECORD);
    Set(inst, R_MODE, D(db, Op(o, l.mode)));
    Set(inst, R_NAME, NameRef(db, o, l));
    Set(inst, R_DATA, RefOf(db, data));
    Set(inst, R_TYPE, elemType);
    Set(inst, R_COUNT, count);
    Set(inst, R_ANSWER, RefOf(db, inst + R_ANSWERWORD));
    Set(inst, R_POS1, l.write ? static_cast<u32>(static_cast<i32>(static_cast<i16>(W(db, Op(o, l.pos1)))))
                              : D(db, Op(o, l.pos1)));
    if (l.write) {
      Set(inst, R_POS2, D(db, Op(o, l.pos2)));
      Set(inst, R_FLAG, B(db, Op(o, l.flag)));
    }
    inst[R_CODE] = static_cast<u8>(type);
    if (type == 1 && !l.byteName) {
      std::memset(chBuffer, 0, sizeof chBuffer);
      if (l.write) Gravlin_Byte_To_Bit(data, chBuffer, static_cast<u16>(std::min<u64>(bytes * 8, room)));
      Set(inst, R_DATA, ChBufferRef());
    }
    const i16 s = Call(db, inst, l.write, kDrive, name.c_str());
    SetStatus(db, o, l.status, s);
    if (s != kRunning) return 0;
    FileStatus[0] = me;
  } else if (FileStatus[0] != me) {
    SetStatus(db, o, l.status, kBusy);
    return 0;
  } else if (Status(db, o, l.status) != kRunning) {
    return 0;  // the result stays until the block is disabled
  }
  const i16 s = Call(db, inst, l.write, kDrive | kPoll, name.c_str());
  if (s == kRunning) {
    SetStatus(db, o, l.status, kRunning);
    return 0;
  }
  SetStatus(db, o, l.status, static_cast<i32>((static_cast<u32>(s) & 0xFFFF) | (Get(inst, R_ANSWERWORD) << 16)));
  if (!l.write && (s == 0 || s == -1)) FinishRead(db, o, l, inst, inst[R_CODE]);
  return 0;
}

// COPY_CF and DELETE_CF: u16 function, u16 0, u32 status reference, then per name
// u16 length in words and the characters with their zero byte, padded to a word.
constexpr u32 kHeader = 8;

bool PutName(u8* inst, u32 size, u32* at, const std::string& name) {
  const u32 words = static_cast<u32>(name.size() + 2) / 2;
  if (*at + 2 + 2 * words > size) return false;
  T5_Set16(inst + *at, static_cast<u16>(words));
  std::memcpy(inst + *at + 2, name.c_str(), name.size() + 1);
  *at += 2 + 2 * words;
  return true;
}

u32 CopyDelete(u32 cmd, u8* db, u8* inst, const u16* o, bool copy) {
  const u32 size = copy ? 294 : 290;
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return size;
    case T5FBCMD_INITINSTANCE: FileStatus[0] = 0; return 0;
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
  }
  const u32 statusAt = copy ? 3 : 2;
  const std::string src = StringName(db, Op(o, 1)), dst = copy ? StringName(db, Op(o, 2)) : std::string();
  const u32 me = Owner(db, inst);
  const bool enable = B(db, Op(o, 0)) != 0;
  u8 st[4];
  T5_Set32(st, D(db, Op(o, statusAt)));
  FileAccessRequest req{copy ? u16{249} : u16{253}, me, st, src.c_str(), dst.c_str()};
  if (enable && FileStatus[0] == 0) {
    std::memset(inst + kHeader, 0, size - kHeader);
    T5_Set16(inst, req.function);
    T5_Set16(inst + 2, 0);
    T5_Set32(inst + 4, RefOf(db, At(db, T5S_D32, 4, Op(o, statusAt))));
    u32 at = kHeader;
    if (src.empty() || (copy && dst.empty())) {
      SetStatus(db, o, statusAt, kEmpty);
      return 0;
    }
    // Names that do not fit the request are refused, as a bad name is.
    if (!PutName(inst, size, &at, src) || (copy && !PutName(inst, size, &at, dst))) {
      SetStatus(db, o, statusAt, kRefused);
      return 0;
    }
    File_Access(req, 1);
  } else if (!enable) {
    File_Access(req, 0);
  } else if (FileStatus[0] != me) {
    T5_Set32(st, static_cast<u32>(kBusy));
  } else if (static_cast<i32>(T5_Get32(st)) == kRunning) {
    File_Access(req, 1);
  }
  SetD(db, Op(o, statusAt), T5_Get32(st));
  return 0;
}

}  // namespace

u32 WRITE_CF(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return ReadWrite(cmd, db, inst, o, kWriteCf); }
u32 WRITE_CF2(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return ReadWrite(cmd, db, inst, o, kWriteCf2); }
u32 READ_CF(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return ReadWrite(cmd, db, inst, o, kReadCf); }
u32 READ_CF2(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return ReadWrite(cmd, db, inst, o, kReadCf2); }
u32 COPY_CF(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return CopyDelete(cmd, db, inst, o, true); }
u32 DELETE_CF(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return CopyDelete(cmd, db, inst, o, false); }

// Instance: the references of the two names (their characters are read at each call).
u32 RENAME_CF(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return 8;
    case T5FBCMD_INITINSTANCE: FileStatus[0] = 0; return 0;
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
  }
  const u32 me = Owner(db, inst);
  if (!B(db, Op(o, 0))) {
    if (FileStatus[0] == me) FileStatus[0] = 0;
    SetStatus(db, o, 3, kOff);
    return 0;
  }
  i16 s;
  if (FileStatus[0] == 0) {
    const std::string from = StringName(db, Op(o, 1)), to = StringName(db, Op(o, 2));
    T5_Set32(inst, RefOf(db, T5VMStr_Get(db, Op(o, 1))));
    T5_Set32(inst + 4, RefOf(db, T5VMStr_Get(db, Op(o, 2))));
    s = CF_DpramRenameFile(kDrive, from.c_str(), to.c_str());
    SetStatus(db, o, 3, s);
    if (s != kRunning) return 0;
    FileStatus[0] = me;
  } else if (FileStatus[0] != me) {
    SetStatus(db, o, 3, kBusy);
    return 0;
  } else if (Status(db, o, 3) != kRunning) {
    return 0;
  }
  s = CF_DpramRenameFile(kDrive | kPoll, nullptr, nullptr);
  SetStatus(db, o, 3, s);
  return 0;
}
