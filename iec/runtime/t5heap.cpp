#include "iec/runtime/t5heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "iec/runtime/t5vm.h"

namespace {

// Record words.
enum : u32 { W_DATA = 0, W_USED = 4, W_CAP = 8, W_FLAGS = 12, W_ENTRIES = 16, W_FREED = 20 };
constexpr u32 kHeader = 12;
constexpr u32 kRecord = 24;
constexpr u32 kSizeMask = 0x3FFFFFFFu;
constexpr u32 kCtxHandle = 108, kCtxBuffer = 112;
constexpr u32 kVmPerPage = 64;

// Malloc form: the record first, so the record's address is the heap's.
struct MallocHeap {
  u8 rec[kRecord];
  std::vector<u8*> slots;  // handle h is slot h - 1; grows a page at a time
  std::vector<u32> sizes;  // bytes of each slot's block
  std::set<u32> open;      // slots without a block: the lowest is taken first
};
std::vector<MallocHeap*> g_malloc;

u8* Rec(T5Heap* h) { return reinterpret_cast<u8*>(h); }
u32 Word(T5Heap* h, u32 w) { return T5_Get32(Rec(h) + w); }
void SetWord(T5Heap* h, u32 w, u32 v) { T5_Set32(Rec(h) + w, v); }

MallocHeap* AsMalloc(T5Heap* h) {
  for (MallocHeap* m : g_malloc)
    if (reinterpret_cast<T5Heap*>(m->rec) == h) return m;
  return nullptr;
}

// Buffer form: the buffer start, from the capacity (the record sits at its end).
u8* Buffer(T5Heap* h) { return Rec(h) + kRecord - (Word(h, W_CAP) + T5HEAP_MIN_BUFFER); }

// The counts of a buffer record fit its capacity; every operation checks them.
bool Sound(T5Heap* h) {
  if (!h || (Word(h, W_FLAGS) & T5HEAP_MALLOC)) return false;
  const u64 used = Word(h, W_USED), entries = Word(h, W_ENTRIES), cap = Word(h, W_CAP);
  return used + entries * 8 <= cap && Word(h, W_FREED) <= entries;
}

u8* Entry(T5Heap* h, u32 i) { return Rec(h) - 8 * static_cast<u64>(i); }
u32 ESize(T5Heap* h, u32 i) { return T5_Get32(Entry(h, i)); }
u32 EAddr(T5Heap* h, u32 i) { return T5_Get32(Entry(h, i) + 4); }
void SetEntry(T5Heap* h, u32 i, u32 size, u32 addr) {
  T5_Set32(Entry(h, i), size);
  T5_Set32(Entry(h, i) + 4, addr);
}
bool Valid(T5Heap* h, u32 i) { return i >= 1 && i <= Word(h, W_ENTRIES); }
bool Used(T5Heap* h, u32 i) { return Valid(h, i) && ESize(h, i) != 0 && !(ESize(h, i) & T5HEAP_FREED); }

// A block lies inside the used part of the data area.
bool Inside(T5Heap* h, u32 addr, u32 size) {
  return addr >= kHeader && static_cast<u64>(addr) + size <= kHeader + static_cast<u64>(Word(h, W_USED));
}

// Empty entries (size word 0) inside the handle table, lowest first, so that an
// allocation takes the lowest one without walking the table. The stored layout
// has no room for it, so it lives beside the heap, keyed by the record's address,
// and carries the record words it was made for: when they differ (a heap placed
// again or written from outside) it is made anew by one walk of the table.
struct EmptyIndex {
  u32 entries = 0, used = 0, freed = 0;
  std::set<u32> empty;
};
std::mutex g_indexLock;
std::unordered_map<const void*, EmptyIndex> g_index;

void Stamp(T5Heap* h, EmptyIndex& x) {
  x.entries = Word(h, W_ENTRIES);
  x.used = Word(h, W_USED);
  x.freed = Word(h, W_FREED);
}

void Rebuild(T5Heap* h, EmptyIndex& x) {
  x.empty.clear();
  for (u32 i = 1; i <= Word(h, W_ENTRIES); ++i)
    if (ESize(h, i) == 0) x.empty.insert(x.empty.end(), i);
  Stamp(h, x);
}

// The heap's index, checked against its record (node references stay valid while
// other heaps come and go; each heap is used by one thread at a time).
EmptyIndex& IndexOf(T5Heap* h) {
  EmptyIndex* x;
  {
    std::lock_guard<std::mutex> lock(g_indexLock);
    x = &g_index[h];
  }
  if (x->entries != Word(h, W_ENTRIES) || x->used != Word(h, W_USED) || x->freed != Word(h, W_FREED)) Rebuild(h, *x);
  return *x;
}

void ForgetIndex(T5Heap* h) {
  std::lock_guard<std::mutex> lock(g_indexLock);
  g_index.erase(h);
}

void DropTrailingEmpty(T5Heap* h, EmptyIndex& x) {
  u32 n = Word(h, W_ENTRIES);
  while (n > 0 && ESize(h, n) == 0) --n;
  SetWord(h, W_ENTRIES, n);
  x.empty.erase(x.empty.upper_bound(n), x.empty.end());
}

// One compaction pass; true when it changed something.
bool CompactPass(T5Heap* h) {
  EmptyIndex& x = IndexOf(h);
  const u32 n = Word(h, W_ENTRIES);
  const u32 end = kHeader + Word(h, W_USED);
  bool done = false;
  for (u32 i = 1; i <= n && !done; ++i) {
    const u32 s = ESize(h, i);
    if (!(s & T5HEAP_FREED)) continue;
    const u32 size = s & kSizeMask, addr = EAddr(h, i);
    if (!Inside(h, addr, size)) continue;
    if (addr + size == end) {
      SetWord(h, W_USED, addr - kHeader);
      SetEntry(h, i, 0, 0);
      x.empty.insert(i);
      SetWord(h, W_FREED, Word(h, W_FREED) - 1);
      done = true;
      break;
    }
    for (u32 j = 1; j <= n; ++j) {
      const u32 t = ESize(h, j);
      if (j == i || t == 0 || EAddr(h, j) != addr + size) continue;
      const u32 tsize = t & kSizeMask;
      if (!Inside(h, addr + size, tsize)) break;
      if (t & T5HEAP_FREED) {
        SetEntry(h, i, T5HEAP_FREED | (size + tsize), addr);
        SetEntry(h, j, 0, 0);
        x.empty.insert(j);
        SetWord(h, W_FREED, Word(h, W_FREED) - 1);
        done = true;
      } else if (!(t & T5HEAP_LOCKED)) {
        u8* b = Buffer(h);
        std::memmove(b + addr, b + addr + size, tsize);
        SetEntry(h, j, t, addr);
        SetEntry(h, i, s, addr + tsize);
        done = true;
      }
      break;  // a locked block waits
    }
  }
  DropTrailingEmpty(h, x);
  Stamp(h, x);
  return done;
}

u8* Ctx(u8* db) { return T5VM_Section(db, T5S_CONTEXT); }
// Size of the buffer the VM context holds after its 112 bytes.
u32 CtxBufferSize(u8* db) {
  const u32 s = T5VM_SectionSize(T5VM_Rec(db, T5S_CONTEXT));
  return s > kCtxBuffer ? (s - kCtxBuffer) & ~3u : 0;
}

}  // namespace

T5Heap* T5Heap_CreateHeapBuffer(u8* buffer, u32 size, u32 flags) {
  size &= ~3u;
  if (!buffer || size < T5HEAP_MIN_BUFFER) return nullptr;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, "T5SH", 4);
  T5_Set32(buffer + 4, size);
  T5_Set32(buffer + 8, 0);  // addresses are offsets: the buffer itself is at 0
  auto* h = reinterpret_cast<T5Heap*>(buffer + size - kRecord);
  SetWord(h, W_DATA, kHeader);
  SetWord(h, W_CAP, size - T5HEAP_MIN_BUFFER);
  SetWord(h, W_FLAGS, flags & ~T5HEAP_MALLOC);
  Rebuild(h, IndexOf(h));  // whatever a heap at this address left
  return h;
}

T5Heap* T5Heap_CreateHeapMalloc(u32 perPage, u32 flags) {
  auto* m = new MallocHeap{};
  auto* h = reinterpret_cast<T5Heap*>(m->rec);
  SetWord(h, W_USED, std::max<u32>(perPage, 3));
  SetWord(h, W_FLAGS, flags | T5HEAP_MALLOC);
  g_malloc.push_back(m);
  return h;
}

T5Heap* T5Heap_RelocateHeapBuffer(u8* buffer, u32 size) {
  size &= ~3u;
  if (!buffer || size < T5HEAP_MIN_BUFFER || std::memcmp(buffer, "T5SH", 4) != 0 || T5_Get32(buffer + 4) != size)
    return nullptr;
  auto* h = reinterpret_cast<T5Heap*>(buffer + size - kRecord);
  // A saved heap is data: every count and block is checked before it is used.
  if (Word(h, W_CAP) != size - T5HEAP_MIN_BUFFER || !Sound(h)) return nullptr;
  u32 freed = 0;
  for (u32 i = 1; i <= Word(h, W_ENTRIES); ++i) {
    const u32 s = ESize(h, i);
    if (s == 0) continue;
    if (!Inside(h, EAddr(h, i), s & kSizeMask)) return nullptr;
    if (s & T5HEAP_FREED) ++freed;
  }
  if (freed != Word(h, W_FREED)) return nullptr;
  SetWord(h, W_DATA, kHeader);
  T5_Set32(buffer + 8, 0);
  Rebuild(h, IndexOf(h));
  return h;
}

u32 T5Heap_Alloc(T5Heap* h, u32 size) {
  if (!h || size == 0 || size > kSizeMask - 3) return 0;
  if (MallocHeap* m = AsMalloc(h)) {
    if (m->open.empty()) {
      const u32 at = static_cast<u32>(m->slots.size());
      m->slots.resize(at + Word(h, W_USED), nullptr);
      m->sizes.resize(m->slots.size(), 0);
      SetWord(h, W_DATA, Word(h, W_DATA) + 1);  // page count
      for (u32 k = at; k < m->slots.size(); ++k) m->open.insert(m->open.end(), k);
    }
    const u32 slot = *m->open.begin();
    u8* p = static_cast<u8*>(std::calloc(1, size));
    if (!p) return 0;
    m->open.erase(m->open.begin());
    m->slots[slot] = p;
    m->sizes[slot] = size;
    return slot + 1;
  }
  if (!Sound(h)) return 0;
  size = (size + 3) & ~3u;
  const u32 n = Word(h, W_ENTRIES);
  const u64 need = static_cast<u64>(Word(h, W_USED)) + (static_cast<u64>(n) + 1) * 8 + size;
  if (need > Word(h, W_CAP)) return 0;
  EmptyIndex& x = IndexOf(h);
  // The lowest empty entry, else a new one at the end of the table.
  if (!x.empty.empty() && ESize(h, *x.empty.begin()) != 0) Rebuild(h, x);
  u32 i = n + 1;
  if (!x.empty.empty()) {
    i = *x.empty.begin();
    x.empty.erase(x.empty.begin());
  }
  if (i > n) SetWord(h, W_ENTRIES, n + 1);
  const u32 addr = kHeader + Word(h, W_USED);
  std::memset(Buffer(h) + addr, 0, size);
  SetWord(h, W_USED, Word(h, W_USED) + size);
  SetEntry(h, i, size, addr);
  Stamp(h, x);
  return i;
}

void T5Heap_Free(T5Heap* h, u32 handle) {
  if (!h) return;
  if (MallocHeap* m = AsMalloc(h)) {
    if (handle >= 1 && handle <= m->slots.size()) {
      std::free(m->slots[handle - 1]);
      m->slots[handle - 1] = nullptr;
      m->sizes[handle - 1] = 0;
      m->open.insert(handle - 1);
    }
    return;
  }
  if (!Sound(h) || !Used(h, handle)) return;
  EmptyIndex& x = IndexOf(h);
  SetEntry(h, handle, (ESize(h, handle) & kSizeMask) | T5HEAP_FREED, EAddr(h, handle));
  SetWord(h, W_FREED, Word(h, W_FREED) + 1);
  Stamp(h, x);
}

u8* T5Heap_Lock(T5Heap* h, u32 handle) {
  if (!h) return nullptr;
  if (MallocHeap* m = AsMalloc(h)) return handle >= 1 && handle <= m->slots.size() ? m->slots[handle - 1] : nullptr;
  if (!Sound(h) || !Used(h, handle)) return nullptr;
  const u32 s = ESize(h, handle);
  if ((s & T5HEAP_LOCKED) || !Inside(h, EAddr(h, handle), s & kSizeMask)) return nullptr;
  T5_Set32(Entry(h, handle), s | T5HEAP_LOCKED);
  return Buffer(h) + EAddr(h, handle);
}

void T5Heap_Unlock(T5Heap* h, u32 handle) {
  if (!h || AsMalloc(h) || !Sound(h) || !Used(h, handle)) return;
  T5_Set32(Entry(h, handle), ESize(h, handle) & ~T5HEAP_LOCKED);
}

u32 T5Heap_GetFreeSpace(T5Heap* h) {
  if (!h) return 0;
  if (AsMalloc(h)) return 0xFFFFFFFFu;
  if (!Sound(h)) return 0;
  const u64 taken = static_cast<u64>(Word(h, W_USED)) + (static_cast<u64>(Word(h, W_ENTRIES)) + 1) * 8;
  return taken >= Word(h, W_CAP) ? 0 : static_cast<u32>(Word(h, W_CAP) - taken);
}

u32 T5Heap_NbAlloc(T5Heap* h) {
  if (!h) return 0;
  if (MallocHeap* m = AsMalloc(h))
    return static_cast<u32>(std::count_if(m->slots.begin(), m->slots.end(), [](u8* p) { return p != nullptr; }));
  if (!Sound(h)) return 0;
  u32 n = 0;
  for (u32 i = 1; i <= Word(h, W_ENTRIES); ++i) n += Used(h, i) ? 1 : 0;
  return n;
}

u32 T5Heap_GetSize(T5Heap* h, u32 handle) {
  if (MallocHeap* m = h ? AsMalloc(h) : nullptr) return handle >= 1 && handle <= m->sizes.size() ? m->sizes[handle - 1] : 0;
  if (!h || !Sound(h) || !Used(h, handle)) return 0;
  return ESize(h, handle) & kSizeMask;
}

void T5Heap_FreeAll(T5Heap* h) {
  if (!h) return;
  if (MallocHeap* m = AsMalloc(h)) {
    for (u8* p : m->slots) std::free(p);
    m->slots.clear();
    m->sizes.clear();
    m->open.clear();
    SetWord(h, W_DATA, 0);
    return;
  }
  if (Word(h, W_FLAGS) & T5HEAP_MALLOC) return;
  SetWord(h, W_USED, 0);
  SetWord(h, W_ENTRIES, 0);
  SetWord(h, W_FREED, 0);
  Rebuild(h, IndexOf(h));
}

void T5Heap_DeleteHeap(T5Heap* h) {
  T5Heap_FreeAll(h);
  if (MallocHeap* m = AsMalloc(h)) {
    g_malloc.erase(std::find(g_malloc.begin(), g_malloc.end(), m));
    delete m;
  } else if (h) {
    ForgetIndex(h);
  }
}

u32 T5Heap_Compact(T5Heap* h, u32 steps) {
  if (!h || AsMalloc(h) || !Sound(h)) return 0;
  u32 done = 0;
  for (u32 k = 0; k < std::max<u32>(steps, 1); ++k) {
    if (!CompactPass(h)) break;
    ++done;
  }
  return done;
}

bool T5Heap_IsMalloc(T5Heap* h) { return h && AsMalloc(h); }

u32 T5VMCode_AllocHeap(const T5CodeImage& c, u8* db, bool hot) {
  u8* ctx = Ctx(db);
  // What the database held is never trusted as a heap: it is made or checked again.
  T5_Set32(ctx + kCtxHandle, 0);
  const i32 size = T5VMCode_GetHeapSize(c);
  if (size == 0) return 0;
  if (size < 0) {
    if (hot) return 71;
    T5Heap* h = T5Heap_CreateHeapMalloc(kVmPerPage, 0);
    const u32 handle = T5_NativeRegister(h);
    if (!handle) {
      T5Heap_DeleteHeap(h);
      return 71;
    }
    T5_Set32(ctx + kCtxHandle, handle);
    return 0;
  }
  const u32 room = CtxBufferSize(db);
  if (static_cast<u32>(size) > room + 3) return 71;
  u8* buf = ctx + kCtxBuffer;
  T5Heap* h = hot ? T5Heap_RelocateHeapBuffer(buf, static_cast<u32>(size))
                  : T5Heap_CreateHeapBuffer(buf, static_cast<u32>(size), 0);
  if (!h) return 71;
  T5_Set32(ctx + kCtxHandle, static_cast<u32>(Rec(h) - db));
  return 0;
}

T5Heap* T5VM_GetHeap(u8* db) {
  if (!db) return nullptr;
  u8* ctx = Ctx(db);
  const u32 ref = T5_Get32(ctx + kCtxHandle);
  if (ref == 0) return nullptr;
  if (ref & T5REF_NATIVE) {
    auto* h = static_cast<T5Heap*>(const_cast<void*>(T5_NativeGet(ref)));
    return h && AsMalloc(h) ? h : nullptr;
  }
  // The buffer form sits right after the context's 112 bytes; only that place is accepted.
  const u32 size = T5_Get32(ctx + kCtxBuffer + 4);
  if (size < T5HEAP_MIN_BUFFER || size > CtxBufferSize(db) || (size & 3)) return nullptr;
  u8* buf = ctx + kCtxBuffer;
  auto* h = reinterpret_cast<T5Heap*>(buf + size - kRecord);
  if (std::memcmp(buf, "T5SH", 4) != 0 || static_cast<u64>(Rec(h) - db) != ref ||
      Word(h, W_CAP) != size - T5HEAP_MIN_BUFFER || !Sound(h))
    return nullptr;
  return h;
}

void T5Heap_Compact(u8* db, u32 budget) {
  if (T5Heap* h = T5VM_GetHeap(db)) T5Heap_Compact(h, budget);
}

void T5Heap_Delete(u8* db) {
  if (!db) return;
  u8* ctx = Ctx(db);
  const u32 ref = T5_Get32(ctx + kCtxHandle);
  if (T5Heap* h = T5VM_GetHeap(db)) {
    T5Heap_DeleteHeap(h);
    if (ref & T5REF_NATIVE) T5_NativeRelease(ref);
  }
  T5_Set32(ctx + kCtxHandle, 0);
}
