/*
 * Loads parts of compiled resource files into heap blocks and reads the property tokens inside
 * them. A load opens the file through Open(), which checks the header, copies one range with
 * LoadBlock() and closes the file again, so only the heap handle outlives the call. The caller
 * locks an item with T5Rc_LockRC, walks it with T5Rcs_NextToken, reads values with the typed
 * getters and unlocks it. Those getters go through Whole(), so a token cut off by the end of the
 * item is not read. Handle 0 means failure throughout.
 */
#include "iec/runtime/t5rc.h"

#include <cstring>
#include <vector>

#include "iec/runtime/t5file.h"
#include "iec/runtime/t5vm.h"

namespace {

struct Header {
  u16 kind;
  u32 dataSize, count, crc;
};

// Reads the header of a resource file and checks its kind and the file size.
bool ReadHeader(u32 f, u16 kind, u32 fileSize, Header* h) {
  u8 raw[T5RC_HEADER];
  if (!T5File_Read(f, raw, sizeof raw) || T5_Get16(raw) != 0 || T5_Get16(raw + 2) != kind) return false;
  h->kind = kind;
  h->dataSize = T5_Get32(raw + 4);
  h->count = T5_Get32(raw + 8);
  h->crc = T5_Get32(raw + 12);
  // Both checks use 64-bit sums, so a huge size can't wrap round and pass. Data of 100 bytes needs
  // a file of 116 and allows at most 8 directory entries (96 bytes).
  return static_cast<u64>(h->dataSize) + T5RC_HEADER == fileSize &&
         static_cast<u64>(h->count) * 12 <= h->dataSize;
}

// Opens a resource file with its header checked; 0 when refused.
u32 Open(u16 kind, const char* name, Header* h) {
  const char* n = T5Rc_FileName(kind, name);
  if (!n) return 0;
  const u32 size = T5File_GetSize(n);
  const u32 f = T5File_Open(n, false);
  if (f && ReadHeader(f, kind, size, h)) return f;
  T5File_Close(f);
  return 0;
}

// Loads `size` bytes at file offset `at` into a new heap block {size, 8, data}.
u32 LoadBlock(T5Heap* heap, u32 f, u64 at, u32 size, bool item) {
  const u32 head = item ? 8 : 0;
  // Keeps the sum of size and head from wrapping, and the offset within the signed 32 bits that
  // the seek takes.
  if (static_cast<u64>(size) + head > 0xFFFFFFF0u || at > 0x7FFFFFFF) return 0;
  // A raw block of size 0 still asks for 4 bytes.
  const u32 handle = T5Heap_Alloc(heap, size + head ? size + head : 4);
  u8* p = T5Heap_Lock(heap, handle);
  if (!p) {
    T5Heap_Free(heap, handle);
    return 0;
  }
  if (item) {
    T5_Set32(p, size);
    T5_Set32(p + 4, head);
  }
  const bool ok = T5File_Fseek(f, 0, static_cast<i32>(at)) && (size == 0 || T5File_Read(f, p + head, size));
  // The block is unlocked first, as the failure path below frees it.
  T5Heap_Unlock(heap, handle);
  if (!ok) {
    T5Heap_Free(heap, handle);
    return 0;
  }
  return handle;
}

// Bytes of a token by its type; 0 for a type that has no step.
u32 TokenSize(const u8* tok, const u8* end) {
  if (end - tok < 2) return 0;
  switch (tok[1]) {
    case 0: return 2;
    case 1: case 5: return 3;
    case 2: case 6: case 13: return 4;
    case 3: case 7: case 9: case 11: return 6;
    case 4: case 8: case 10: return 10;
    // A string runs through its terminator: "AB" takes 2 + 2 + 1 = 5 bytes. Without a terminator
    // before `end` the size is 0 and the token is refused.
    case 12: {
      const void* nul = std::memchr(tok + 2, 0, static_cast<size_t>(end - tok - 2));
      return nul ? static_cast<u32>(static_cast<const u8*>(nul) - tok) + 1 : 0;
    }
    case 14: return 5;
    case 15: case 16: return 7;
    case 17: return 9;
    default: return 0;
  }
}

// The token, when it lies whole before `end`.
const u8* Whole(const u8* tok, const u8* end) {
  if (!tok || !end || tok >= end) return nullptr;
  const u32 n = TokenSize(tok, end);
  // Size 0, an unknown type or an unfinished string, fails here as well as a token reaching past
  // `end`.
  return n && n <= static_cast<size_t>(end - tok) ? tok : nullptr;
}

// Copies because a token's value may lie at any alignment; `bytes` must not exceed 8.
u64 Value(const u8* p, u32 bytes) {
  u64 v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

}  // namespace

const char* T5Rc_FileName(u16 kind, const char* name) {
  static const char* const kNames[] = {"t5.rsc", "t5.rst", "t5.rbm", "t5.rfn"};
  return kind >= 1 && kind <= 4 ? kNames[kind - 1] : (name && *name ? name : nullptr);
}

T5Heap* T5Rc_Init_Buffer(u8* buffer, u32 size) { return T5Heap_CreateHeapBuffer(buffer, size, 0); }
T5Heap* T5Rc_Init_Malloc(u32 perPage) { return T5Heap_CreateHeapMalloc(perPage, 0); }
void T5Rc_Release(T5Heap* heap) { T5Heap_DeleteHeap(heap); }
void T5Rc_FreeRC(T5Heap* heap, u32 handle) { T5Heap_Free(heap, handle); }
void T5Rc_FreeAllRC(T5Heap* heap) { T5Heap_FreeAll(heap); }
u32 T5Rc_Compact(T5Heap* heap, u32 steps) { return T5Heap_Compact(heap, steps); }

u32 T5Rc_CheckRCFile(u16 kind, const char* name) {
  Header h{};
  const u32 f = Open(kind, name, &h);
  if (!f) return 0;
  u32 crc = 0xFFFFFFFFu;
  u8 piece[64];
  bool ok = true;
  // ReadHeader has left the position just after the header, so this reads directory and items in
  // order. 100 bytes go as 64 and 36, each piece continuing the checksum of the one before; a
  // failed read ends the loop.
  for (u32 left = h.dataSize; ok && left > 0;) {
    const u32 n = std::min<u32>(left, sizeof piece);
    ok = T5File_Read(f, piece, n) == 1;
    crc = T5Rc_Crc32(piece, n, crc);
    left -= n;
  }
  T5File_Close(f);
  return ok && crc == h.crc ? 1 : 0;
}

u32 T5Rc_LoadRCDirectory(T5Heap* heap, u16 kind, const char* name, u32* count) {
  if (count) *count = 0;
  Header h{};
  const u32 f = Open(kind, name, &h);
  if (!f) return 0;
  // The header check holds 12 * count within the data size, so the product can't overflow. The
  // directory is stored without the {size, 8} head, and an empty one answers 0 like a refusal.
  const u32 handle = h.count ? LoadBlock(heap, f, T5RC_HEADER, 12 * h.count, false) : 0;
  T5File_Close(f);
  if (handle && count) *count = h.count;
  return handle;
}

u32 T5Rc_LoadRCByIndex(T5Heap* heap, u16 kind, const char* name, u32 index) {
  Header h{};
  const u32 f = Open(kind, name, &h);
  if (!f) return 0;
  u32 handle = 0;
  u8 dir[12];
  // The index starts at 1: entry 3 lies at 16 + 24 = 40.
  if (index >= 1 && index <= h.count && T5File_Fseek(f, 0, static_cast<i32>(T5RC_HEADER + 12 * (index - 1))) &&
      T5File_Read(f, dir, sizeof dir)) {
    const u32 size = T5_Get32(dir);
    // The stored offset counts from the end of the directory: with 5 items, offset 100 means file
    // position 16 + 60 + 100 = 176.
    const u64 at = static_cast<u64>(T5_Get32(dir + 8)) + T5RC_HEADER + 12ull * h.count;
    // The item must lie inside the file's data.
    if (at + size <= static_cast<u64>(h.dataSize) + T5RC_HEADER) handle = LoadBlock(heap, f, at, size, true);
  }
  T5File_Close(f);
  return handle;
}

u8* T5Rc_LockRC(T5Heap* heap, u32 handle, u32* size) {
  if (size) *size = 0;
  const u32 block = T5Heap_GetSize(heap, handle);
  u8* p = T5Heap_Lock(heap, handle);
  if (!p) return nullptr;
  const u32 n = T5_Get32(p), at = T5_Get32(p + 4);
  // The data must start after the 8-byte head and end inside the block. On refusal the lock is
  // released here, so the caller unlocks only after a non-null answer.
  if (block < 8 || at < 8 || static_cast<u64>(at) + n > block) {
    T5Heap_Unlock(heap, handle);
    return nullptr;
  }
  if (size) *size = n;
  return p + at;
}

void T5Rc_UnlockRC(T5Heap* heap, u32 handle) { T5Heap_Unlock(heap, handle); }

// A token that can't be stepped over is returned unchanged, so a loop must stop when the address
// does not move.
const u8* T5Rcs_NextToken(const u8* tok, const u8* end) {
  if (!Whole(tok, end)) return tok;
  return tok + TokenSize(tok, end);
}

// Needs only the two head bytes, so it also reports types whose size is unknown. On 0 the outputs
// are not written.
u32 T5Rcs_GetProp(const u8* tok, const u8* end, u8* id, u8* type) {
  if (!tok || !end || end - tok < 2) return 0;
  *id = tok[0];
  *type = tok[1];
  return 1;
}

const char* T5RCS_GetStringProp(const u8* tok, const u8* end) {
  // The text is not copied: it points into the item and lasts only while the block stays locked.
  return (tok = Whole(tok, end)) && tok[1] == 12 ? reinterpret_cast<const char*>(tok + 2) : nullptr;
}

u32 T5RCS_GetPairProp(const u8* tok, const u8* end, u16* a, u16* b) {
  if (!(tok = Whole(tok, end)) || tok[1] != 11) return 0;
  *a = T5_Get16(tok + 2);
  *b = T5_Get16(tok + 4);
  return 1;
}

// 0 is also the answer for any other type, so use T5Rcs_GetProp to tell a real 0 from a mismatch.
// The same holds for the other number getters.
i32 T5RCS_GetSignedProp(const u8* tok, const u8* end) {
  if (!(tok = Whole(tok, end))) return 0;
  switch (tok[1]) {
    case 1: return tok[2];
    case 2: return static_cast<i16>(T5_Get16(tok + 2));
    case 3: return static_cast<i32>(T5_Get32(tok + 2));
    default: return 0;
  }
}

u32 T5RCS_GetUnsignedProp(const u8* tok, const u8* end) {
  if (!(tok = Whole(tok, end))) return 0;
  switch (tok[1]) {
    case 5: return tok[2];
    case 6: case 13: return T5_Get16(tok + 2);
    case 7: return T5_Get32(tok + 2);
    default: return 0;
  }
}

float T5RCS_GetRealProp(const u8* tok, const u8* end) {
  float f = 0;
  if ((tok = Whole(tok, end)) && tok[1] == 9) std::memcpy(&f, tok + 2, 4);
  return f;
}

double T5RCS_GetLrealProp(const u8* tok, const u8* end) {
  double d = 0;
  if ((tok = Whole(tok, end)) && tok[1] == 10) std::memcpy(&d, tok + 2, 8);
  return d;
}

i64 T5RCS_GetLintProp(const u8* tok, const u8* end) {
  // Both 8-byte types share this getter; a type 8 value of 2^63 or more comes out negative.
  return (tok = Whole(tok, end)) && (tok[1] == 4 || tok[1] == 8) ? static_cast<i64>(Value(tok + 2, 8)) : 0;
}

u32 T5RCS_GetVarProp(const u8* tok, const u8* end, u16* cls, u32* index, bool* inCT) {
  // Type 14 carries a 16-bit index (5 bytes in all), type 15 a 32-bit offset (7 bytes).
  if (!(tok = Whole(tok, end)) || (tok[1] != 14 && tok[1] != 15)) return 0;
  *cls = tok[2];
  *inCT = tok[1] == 15;
  *index = *inCT ? T5_Get32(tok + 3) : T5_Get16(tok + 3);
  return 1;
}

u32 T5RCS_GetArrayProp(const u8* tok, const u8* end, u16* cls, u16* dim, u32* index, bool* inCT) {
  // The dimension sits between class and index, so the index starts at byte 5 rather than 3.
  if (!(tok = Whole(tok, end)) || (tok[1] != 16 && tok[1] != 17)) return 0;
  *cls = tok[2];
  *dim = T5_Get16(tok + 3);
  *inCT = tok[1] == 17;
  *index = *inCT ? T5_Get32(tok + 5) : T5_Get16(tok + 5);
  return 1;
}

u32 T5Rcs_GetObjType(const u8* tok, const u8* end) {
  // Ends at the first token that isn't whole; each step moves at least 2 bytes. A token 255 of a
  // type that isn't unsigned answers 0 without searching on.
  while (Whole(tok, end)) {
    if (tok[0] == 255) return T5RCS_GetUnsignedProp(tok, end);
    tok = T5Rcs_NextToken(tok, end);
  }
  return 0;
}
