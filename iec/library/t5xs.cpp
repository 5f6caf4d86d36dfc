/*
 * Keeps growable NUL-terminated texts as two heap blocks each: a small tagged header, whose handle
 * callers hold, and a separate text block the header refers to. Growing a text replaces only the
 * text block, so the caller's handle stays valid. Public calls fetch the heap, open the header
 * through Hdr, reach the bytes through Txt and report through one status word that all buffers of
 * the VM share. Hdr and Txt hold heap locks for their scope, so that scope has to end before the
 * block is freed.
 */
#include "iec/library/t5xs.h"

#include <algorithm>
#include <cstring>

#include "iec/runtime/t5file.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vm.h"

namespace {

constexpr u32 kTag = 0x31425854;  // "TXB1"
constexpr u32 kHdr = 16;

u32 StatusWord(u8* db, u32 at) { return T5_Get32(T5VM_Status(db) + at); }
void SetStatusWord(u8* db, u32 at, u32 v) { T5_Set32(T5VM_Status(db) + at, v); }

// Compacts by default, before the operation locks its header or text. T5XS_Free passes false and
// compacts after its two blocks are gone.
T5Heap* Heap(u8* db, bool compact = true) {
  T5Heap* h = T5VM_GetHeap(db);
  if (h && compact) T5Heap_Compact(h, 4);
  return h;
}

// A locked header: its fields read and written through it, unlocked at the end of scope.
struct Hdr {
  T5Heap* heap = nullptr;
  u32 handle = 0;
  u8* p = nullptr;
  Hdr(T5Heap* h, u32 hd) : heap(h), handle(hd) {
    // The size test comes first, so a handle to a block under 16 bytes is refused without reading
    // header fields past its end.
    if (heap && handle && T5Heap_GetSize(heap, handle) >= kHdr) p = T5Heap_Lock(heap, handle);
    if (p && T5_Get32(p) != kTag) {
      // Released here because the destructor unlocks only while p is set.
      T5Heap_Unlock(heap, handle);
      p = nullptr;
    }
  }
  ~Hdr() {
    if (p) T5Heap_Unlock(heap, handle);
  }
  Hdr(const Hdr&) = delete;
  Hdr& operator=(const Hdr&) = delete;
  explicit operator bool() const { return p != nullptr; }
  u32 alloc() const { return T5_Get32(p + 4); }
  u32 pos() const { return T5_Get32(p + 8); }
  u32 text() const { return T5_Get32(p + 12); }
  void alloc(u32 v) { T5_Set32(p + 4, v); }
  void pos(u32 v) { T5_Set32(p + 8, v); }
  void text(u32 v) { T5_Set32(p + 12, v); }
};

// The text block locked: its bytes, never past its allocated size.
struct Txt {
  T5Heap* heap;
  u32 handle;
  u8* p = nullptr;
  u32 size = 0;
  Txt(T5Heap* h, u32 hd, u32 alloc) : heap(h), handle(hd) {
    if (handle) p = T5Heap_Lock(heap, handle);
    // The smaller of the header's figure and the heap's own size bounds each access, even if the
    // two disagree.
    if (p) size = std::min(alloc, T5Heap_GetSize(heap, handle));
  }
  ~Txt() {
    if (p) T5Heap_Unlock(heap, handle);
  }
  Txt(const Txt&) = delete;
  Txt& operator=(const Txt&) = delete;
  // The last byte is kept for the NUL, so a 16-byte block answers at most 15, even when no NUL is
  // found.
  u32 len() const { return p && size ? static_cast<u32>(strnlen(reinterpret_cast<const char*>(p), size - 1)) : 0; }
};

// Opens a header or sets error 4.
#define T5XS_OPEN(db, heapVar, hdrVar, handle)  \
  T5Heap* heapVar = Heap(db);                   \
  if (!heapVar) return 0;                       \
  Hdr hdrVar(heapVar, handle);                  \
  if (!hdrVar) {                                \
    T5XS_SetError(db, T5XS_BADHANDLE);          \
    return 0;                                   \
  }

// Makes the text block at least `size` bytes; no margin is added.
bool Reserve(u8* db, T5Heap* heap, Hdr& h, u32 size) {
  // Strictly greater: a 16-byte block is kept for requests up to 15 bytes, while a request for 16
  // moves the text to a new block.
  if (h.text() && h.alloc() > size) return true;
  const u32 nh = T5Heap_Alloc(heap, size);
  if (!nh) {
    T5XS_SetError(db, T5XS_NOMEMORY);
    return false;
  }
  u8* np = T5Heap_Lock(heap, nh);
  if (!np) {
    T5Heap_Free(heap, nh);
    T5XS_SetError(db, T5XS_NOMEMORY);
    return false;
  }
  // The heap gives the block zero-filled.
  {
    // This scope unlocks the old block before it is freed below. The old text is cut to size - 1
    // bytes, which leaves room for the NUL.
    Txt old(heap, h.text(), h.alloc());
    const u32 n = std::min(old.len(), size ? size - 1 : 0);
    if (old.p) std::memcpy(np, old.p, n);
    np[n] = 0;
  }
  T5Heap_Unlock(heap, nh);
  if (h.text()) T5Heap_Free(heap, h.text());
  // The header is switched only after the new block holds the old text, so a failed allocation
  // leaves text and size as they were.
  h.text(nh);
  h.alloc(size);
  return true;
}

// Sets the text to bytes [0, length) and a NUL.
u32 SetText(u8* db, T5Heap* heap, Hdr& h, const void* bytes, u32 length, bool resetPos) {
  // The length 0xFFFFFFFF is refused because adding the NUL would wrap the size to 0.
  if (length == 0xFFFFFFFFu || !Reserve(db, heap, h, length + 1)) return 0;
  Txt t(heap, h.text(), h.alloc());
  if (!t.p) return T5XS_SetError(db, T5XS_NOMEMORY), 0;
  std::memmove(t.p, bytes, length);
  t.p[length] = 0;
  if (resetPos) h.pos(0);
  T5XS_SetError(db, T5XS_OK);
  return 1;
}

// Appends n bytes at the current end: 5 characters plus 3 need 9 bytes, the new ones go to offsets
// 5 to 7 and the NUL to 8. The length is measured in a scope of its own, since Reserve may free
// the block that was locked for it. The sum is formed in 64 bits so that it cannot wrap past the
// limit test.
u32 AppendText(u8* db, T5Heap* heap, Hdr& h, const char* text, u32 n) {
  u32 len;
  {
    Txt t(heap, h.text(), h.alloc());
    len = t.len();
  }
  if (u64{len} + n + 1 > 0xFFFFFFFFu || !Reserve(db, heap, h, len + n + 1)) return 0;
  Txt t(heap, h.text(), h.alloc());
  if (!t.p) return T5XS_SetError(db, T5XS_NOMEMORY), 0;
  std::memmove(t.p + len, text, n);
  t.p[len + n] = 0;
  T5XS_SetError(db, T5XS_OK);
  return 1;
}

std::string TextOf(T5Heap* heap, Hdr& h) {
  Txt t(heap, h.text(), h.alloc());
  return t.p ? std::string(reinterpret_cast<const char*>(t.p), t.len()) : std::string();
}

}  // namespace

u32 T5XS_GetError(u8* db) { return StatusWord(db, T5ST_TXBERROR); }
void T5XS_SetError(u8* db, u32 code) { SetStatusWord(db, T5ST_TXBERROR, code); }
u32 T5XS_Count(u8* db) { return StatusWord(db, T5ST_TXBCOUNT); }

u32 T5XS_Alloc(u8* db, u32 size, const char* initial) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  const u32 len = initial ? static_cast<u32>(std::strlen(initial)) : 0;
  if (!initial && size == 0) return 0;
  // The larger of the two wins: size 4 with "hello" gives 6 bytes, size 100 with "hello" gives
  // 100.
  const u32 bytes = std::max(size, len + 1);
  const u32 hd = T5Heap_Alloc(heap, kHdr);
  if (!hd) return T5XS_SetError(db, T5XS_NOMEMORY), 0;
  const u32 th = T5Heap_Alloc(heap, bytes);
  u8* hp = th ? T5Heap_Lock(heap, hd) : nullptr;
  u8* tp = hp ? T5Heap_Lock(heap, th) : nullptr;
  // tp is null if any earlier step failed, so this one branch undoes whatever was reached: unlock
  // the header, free the text, free the header.
  if (!tp) {
    if (hp) T5Heap_Unlock(heap, hd);
    if (th) T5Heap_Free(heap, th);
    T5Heap_Free(heap, hd);
    T5XS_SetError(db, T5XS_NOMEMORY);
    return 0;
  }
  // Without an initial text this makes the new buffer an empty string.
  std::memset(tp, 0, bytes);
  if (initial) std::memcpy(tp, initial, len);
  T5_Set32(hp, kTag);
  T5_Set32(hp + 4, bytes);
  T5_Set32(hp + 8, 0);
  T5_Set32(hp + 12, th);
  T5Heap_Unlock(heap, th);
  T5Heap_Unlock(heap, hd);
  SetStatusWord(db, T5ST_TXBCOUNT, T5XS_Count(db) + 1);
  T5XS_SetError(db, T5XS_OK);
  return hd;
}

u32 T5XS_Free(u8* db, u32 handle) {
  T5Heap* heap = Heap(db, false);
  if (!heap) return 0;
  u32 text = 0;
  {
    // The header is locked only in this scope; the text handle is taken out first because the
    // header block is freed too.
    Hdr h(heap, handle);
    if (!h) return T5XS_SetError(db, T5XS_BADHANDLE), 0;
    text = h.text();
    T5_Set32(h.p, 0);  // a stale handle no longer carries the tag
  }
  if (text) T5Heap_Free(heap, text);
  T5Heap_Free(heap, handle);
  // The test keeps the unsigned count from wrapping below 0.
  if (T5XS_Count(db) > 0) SetStatusWord(db, T5ST_TXBCOUNT, T5XS_Count(db) - 1);
  T5Heap_Compact(heap, 4);
  T5XS_SetError(db, T5XS_OK);
  return 1;
}

u32 T5XS_Set(u8* db, u32 handle, const void* bytes, u32 length) {
  T5XS_OPEN(db, heap, h, handle);
  // The bytes may lie in this buffer's own text: take a copy first.
  const std::string copy(static_cast<const char*>(bytes), length);
  return SetText(db, heap, h, copy.data(), length, true);
}

u32 T5XS_Append(u8* db, u32 handle, const char* text) {
  return T5XS_AppendN(db, handle, text, static_cast<u32>(std::strlen(text)));
}
u32 T5XS_AppendN(u8* db, u32 handle, const char* text, u32 length) {
  T5XS_OPEN(db, heap, h, handle);
  const std::string copy(text, length);
  return AppendText(db, heap, h, copy.data(), length);
}

u32 T5XS_AppendXS(u8* db, u32 destination, u32 source) {
  std::string src;
  // The source is copied out and unlocked before the destination is opened, so a buffer can be
  // appended to itself.
  if (!T5XS_Read(db, source, &src)) return 0;
  T5XS_OPEN(db, heap, h, destination);
  return AppendText(db, heap, h, src.data(), static_cast<u32>(src.size()));
}

u32 T5XS_Copy(u8* db, u32 destination, u32 source) {
  std::string src;
  if (!T5XS_Read(db, source, &src)) return 0;
  T5XS_OPEN(db, heap, h, destination);
  return SetText(db, heap, h, src.data(), static_cast<u32>(src.size()), true);
}

// Success leaves the error word as it was; only a bad handle sets it.
bool T5XS_Read(u8* db, u32 handle, std::string* text) {
  T5Heap* heap = Heap(db);
  if (!heap) return false;
  Hdr h(heap, handle);
  if (!h) return T5XS_SetError(db, T5XS_BADHANDLE), false;
  *text = TextOf(heap, h);
  return true;
}

u32 T5XS_Get(u8* db, u32 handle, char* destination, u32 size) {
  T5XS_OPEN(db, heap, h, handle);
  if (size == 0) return 0;
  Txt t(heap, h.text(), h.alloc());
  // Returns the characters copied, not the text's length: 10 characters into a size of 4 give 3
  // and a NUL, with error 0. T5XS_GetLength tells whether anything was left out.
  const u32 n = std::min(t.len(), size - 1);
  if (t.p) std::memcpy(destination, t.p, n);
  destination[n] = 0;
  T5XS_SetError(db, T5XS_OK);
  return n;
}

u32 T5XS_GetLength(u8* db, u32 handle) {
  T5XS_OPEN(db, heap, h, handle);
  Txt t(heap, h.text(), h.alloc());
  T5XS_SetError(db, T5XS_OK);
  return t.len();
}

// A line at the read position: a line feed ends it and is consumed; at most
// size - 2 characters are taken (error 5 when cut), the rest stays for the next call.
u32 T5XS_GetLine(u8* db, u32 handle, char* destination, u32 size) {
  if (size == 0) return 0;
  T5XS_OPEN(db, heap, h, handle);
  Txt t(heap, h.text(), h.alloc());
  u32 pos = h.pos();
  // The end of the text answers 0, while an empty line answers 1 with an empty destination, so
  // callers can loop until 0.
  if (!t.p || pos >= t.size || t.p[pos] == 0) {
    destination[0] = 0;
    return 0;
  }
  T5XS_SetError(db, T5XS_OK);
  u32 n = 0;
  while (pos < t.size && t.p[pos] != 0) {
    // Tested before the room check, so a line that just fits is not reported as cut when its line
    // feed follows.
    if (t.p[pos] == '\n') {
      ++pos;
      break;
    }
    // With size 10 this stops at n = 8: 8 characters and the NUL are stored, and pos stays on the
    // ninth for the next call.
    if (n + 1 >= size - 1) {
      T5XS_SetError(db, T5XS_LINECUT);
      break;
    }
    destination[n++] = static_cast<char>(t.p[pos++]);
  }
  destination[n] = 0;
  h.pos(pos);
  return 1;
}

u32 T5XS_Rewind(u8* db, u32 handle) {
  T5XS_OPEN(db, heap, h, handle);
  h.pos(0);
  T5XS_SetError(db, T5XS_OK);
  return 1;
}

u32 T5XS_SaveToFile(u8* db, u32 handle, const char* path) {
  T5XS_OPEN(db, heap, h, handle);
  const std::string text = TextOf(heap, h);
  const u32 f = T5File_Open(path, true);
  if (!f) return T5XS_SetError(db, T5XS_WRITEFAIL), 0;
  bool ok = true;
  // Written in pieces of up to 1024 bytes, so 2500 bytes go as 1024, 1024 and 452. The first
  // failing piece ends the loop, and the file is still closed.
  for (size_t at = 0; at < text.size() && ok; at += 1024) {
    const u32 n = static_cast<u32>(std::min<size_t>(1024, text.size() - at));
    ok = T5File_Write(f, text.data() + at, n) != 0;
  }
  T5File_Close(f);
  T5XS_SetError(db, ok ? T5XS_OK : T5XS_WRITEFAIL);
  return ok ? 1 : 0;
}

u32 T5XS_SetFile(u8* db, u32 handle, const char* path) {
  T5XS_OPEN(db, heap, h, handle);
  Txt t(heap, h.text(), h.alloc());
  if (!t.p || t.size == 0) return T5XS_SetError(db, T5XS_NOTEXT), 0;
  const u32 f = T5File_Open(path, false);
  if (!f) {
    // A file that does not open leaves the buffer empty, not with its former text.
    t.p[0] = 0;
    h.pos(0);
    return T5XS_SetError(db, T5XS_NOTEXT), 0;
  }
  u32 n = 0;
  // The buffer is not grown: a 100-byte block takes at most 99 bytes of the file, and the rest is
  // not read.
  while (n < t.size - 1) {
    const u32 got = T5File_Fread(f, 1, std::min<u32>(1024, t.size - 1 - n), t.p + n);
    if (got == 0) break;
    n += got;
  }
  T5File_Close(f);
  t.p[n] = 0;
  h.pos(0);
  T5XS_SetError(db, T5XS_OK);
  return 1;
}

// The handle returned goes stale when a later write makes Reserve replace the text block, so fetch
// it again after changes.
u32 T5XS_GetTextHandle(u8* db, u32 handle) {
  T5Heap* heap = Heap(db, false);
  if (!heap || !handle || T5Heap_GetSize(heap, handle) < kHdr) return 0;
  const u8* p = T5Heap_Lock(heap, handle);
  if (!p) return 0;
  const u32 t = T5_Get32(p + 12);
  T5Heap_Unlock(heap, handle);
  return t;
}

u32 T5XS_Utf8ToAnsi(u8* db, u32) {
  if (T5VM_GetHeap(db)) T5XS_SetError(db, T5XS_NOCONVERSION);
  return 0;
}
u32 T5XS_AnsiToUtf8(u8* db, u32) {
  if (T5VM_GetHeap(db)) T5XS_SetError(db, T5XS_NOCONVERSION);
  return 0;
}
