// Handle heap: both forms, compaction, and the VM's heap across a save and hot start.
#include <gtest/gtest.h>

#include <vector>

#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vmlog.h"
#include "iec_fixture.h"

namespace {

struct Buf {
  std::vector<u8> mem;
  T5Heap* h;
  explicit Buf(u32 size) : mem(size + 8, 0xAA), h(T5Heap_CreateHeapBuffer(mem.data(), size, 0)) {}
};

TEST(HeapBuffer, SizeLimits) {
  std::vector<u8> mem(64);
  EXPECT_EQ(T5Heap_CreateHeapBuffer(mem.data(), 35, 0), nullptr);
  // 39 rounds down to 36: capacity 0 refuses every allocation
  T5Heap* h = T5Heap_CreateHeapBuffer(mem.data(), 39, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<u8*>(h), mem.data() + 12);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), 0u);
  EXPECT_EQ(T5Heap_Alloc(h, 1), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.data()), 4), "T5SH");
}

TEST(HeapBuffer, AllocationRoundsAndFillsExactly) {
  // capacity 64: a block of 56 and its entry (8) fill it exactly
  for (auto [size, handle] : {std::pair<u32, u32>{56, 1}, {57, 0}, {53, 1}}) {
    Buf b(100);
    EXPECT_EQ(T5Heap_Alloc(b.h, size), handle) << size;
  }
  Buf b(100);
  EXPECT_EQ(T5Heap_Alloc(b.h, 0), 0u);
  const u32 a = T5Heap_Alloc(b.h, 5);
  EXPECT_EQ(T5Heap_GetSize(b.h, a), 8u);
  EXPECT_EQ(T5Heap_GetFreeSpace(b.h), 64u - 8 - 16);
  u8* p = T5Heap_Lock(b.h, a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, b.mem.data() + 12);
  EXPECT_EQ(std::vector<u8>(p, p + 8), std::vector<u8>(8, 0));  // zeroed
  EXPECT_EQ(T5Heap_Lock(b.h, a), nullptr);                       // locked twice
  T5Heap_Unlock(b.h, a);
  EXPECT_NE(T5Heap_Lock(b.h, a), nullptr);
  for (u32 bad : {0u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(T5Heap_Lock(b.h, bad), nullptr);
    T5Heap_Free(b.h, bad);  // ignored
  }
  EXPECT_EQ(T5Heap_NbAlloc(b.h), 1u);
}

TEST(HeapBuffer, FreedHandlesComeBackLowestFirst) {
  Buf b(200);
  const u32 x = T5Heap_Alloc(b.h, 8), y = T5Heap_Alloc(b.h, 8), z = T5Heap_Alloc(b.h, 8);
  EXPECT_EQ(std::vector<u32>({x, y, z}), std::vector<u32>({1, 2, 3}));
  T5Heap_Free(b.h, x);
  T5Heap_Free(b.h, x);  // a freed entry is not counted twice
  T5Heap_Free(b.h, y);
  EXPECT_EQ(T5Heap_NbAlloc(b.h), 1u);
  EXPECT_EQ(T5Heap_Lock(b.h, x), nullptr);
  // 1 and 2 merge, then the merged block is moved past by 3, then released
  EXPECT_EQ(T5Heap_Compact(b.h, 10), 3u);
  EXPECT_EQ(T5Heap_GetFreeSpace(b.h), 164u - 8 - 4 * 8);
  EXPECT_EQ(T5Heap_Alloc(b.h, 4), 1u);
  EXPECT_EQ(T5Heap_Alloc(b.h, 4), 2u);
  EXPECT_EQ(T5Heap_Alloc(b.h, 4), 4u);
}

// The stored table says which handle comes next: the lowest entry whose size word
// is 0, else one past the table. Allocation keeps to it through frees, merges,
// releases at the top, locks, a full release and the heap placed again.
TEST(HeapBuffer, AllocationTakesTheLowestEmptyEntryOfTheStoredTable) {
  Buf b(4000);
  auto lowestEmpty = [](T5Heap* h) {
    const u8* rec = reinterpret_cast<const u8*>(h);
    const u32 n = T5_Get32(rec + 16);
    for (u32 i = 1; i <= n; ++i)
      if (T5_Get32(rec - 8 * i) == 0) return i;
    return n + 1;
  };
  T5Heap* h = b.h;
  std::vector<u32> live;
  std::vector<u8> saved;
  u32 seed = 45, allocs = 0, reused = 0;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  for (int step = 0; step < 4000; ++step) {
    const u32 r = next();
    switch (r % 9) {
      case 0: case 1: case 2: {
        const u32 want = lowestEmpty(h);
        const u32 got = T5Heap_Alloc(h, 1 + next() % 40);
        if (got) {
          ASSERT_EQ(got, want) << "step " << step;
          reused += want <= T5_Get32(reinterpret_cast<u8*>(h) + 16) - 1;
          ++allocs;
          live.push_back(got);
        }
        break;
      }
      case 3: case 4:
        if (!live.empty()) {
          const size_t k = next() % live.size();
          T5Heap_Free(h, live[k]);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        }
        break;
      case 5: T5Heap_Compact(h, next() % 6); break;
      case 6:
        if (!live.empty()) {
          const u32 x = live[next() % live.size()];
          if (T5Heap_Lock(h, x) && next() % 4) T5Heap_Unlock(h, x);
        }
        break;
      case 7:
        // Keep the heap as it is now, or put back the one kept before (placed again in its buffer).
        if (saved.empty() || next() % 2) {
          saved.assign(b.mem.begin(), b.mem.begin() + 4000);
        } else {
          std::copy(saved.begin(), saved.end(), b.mem.begin());
          h = T5Heap_RelocateHeapBuffer(b.mem.data(), 4000);
          ASSERT_NE(h, nullptr);
          live.clear();
          for (u32 i = 1; i <= T5_Get32(reinterpret_cast<u8*>(h) + 16); ++i)
            if (T5Heap_GetSize(h, i)) live.push_back(i);
        }
        break;
      default:
        if (r % 97 == 0) {
          T5Heap_FreeAll(h);
          live.clear();
        }
        break;
    }
  }
  EXPECT_GT(allocs, 500u);
  EXPECT_GT(reused, 50u) << "empty entries inside the table were taken again";
}

TEST(HeapBuffer, CompactionMovesUnlockedBlocksDown) {
  Buf b(200);
  const u32 a = T5Heap_Alloc(b.h, 8), c = T5Heap_Alloc(b.h, 8);
  u8* p = T5Heap_Lock(b.h, c);
  std::memcpy(p, "payload", 8);
  T5Heap_Free(b.h, a);
  // a freed block before a locked one waits
  EXPECT_EQ(T5Heap_Compact(b.h, 4), 0u);
  T5Heap_Unlock(b.h, c);
  // step 1 moves the used block down, step 2 releases the freed space
  EXPECT_EQ(T5Heap_Compact(b.h, 1), 1u);
  p = T5Heap_Lock(b.h, c);
  EXPECT_EQ(p, b.mem.data() + 12);
  EXPECT_STREQ(reinterpret_cast<char*>(p), "payload");
  T5Heap_Unlock(b.h, c);
  EXPECT_EQ(T5Heap_Compact(b.h, 1), 1u);
  EXPECT_EQ(T5Heap_Compact(b.h, 5), 0u);
  EXPECT_EQ(T5Heap_GetFreeSpace(b.h), 164u - 8 - 3 * 8);  // entry 1 is empty, entry 2 remains
  T5Heap_FreeAll(b.h);
  EXPECT_EQ(T5Heap_NbAlloc(b.h), 0u);
  EXPECT_EQ(T5Heap_GetFreeSpace(b.h), 164u - 8);
}

TEST(HeapBuffer, RelocationChecksTheSavedHeap) {
  Buf b(200);
  const u32 a = T5Heap_Alloc(b.h, 12);
  std::memcpy(T5Heap_Lock(b.h, a), "moved", 6);
  T5Heap_Unlock(b.h, a);
  std::vector<u8> moved(b.mem.begin(), b.mem.begin() + 200);
  T5Heap* h = T5Heap_RelocateHeapBuffer(moved.data(), 200);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(T5Heap_Lock(h, a)), "moved");
  EXPECT_EQ(T5Heap_RelocateHeapBuffer(moved.data(), 196), nullptr);  // another size
  // Damage the record or an entry: refused instead of trusted.
  struct Damage {
    u32 at;
    u32 value;
  };
  const u32 rec = 200 - 24, entry1 = rec - 8;
  for (Damage d : {Damage{0, 0}, Damage{rec + 4, 200}, Damage{rec + 8, 1000}, Damage{rec + 16, 30},
                   Damage{rec + 20, 1}, Damage{entry1 + 4, 190}, Damage{entry1, 400}, Damage{rec + 12, T5HEAP_MALLOC}}) {
    std::vector<u8> bad(b.mem.begin(), b.mem.begin() + 200);
    T5_Set32(bad.data() + d.at, d.value);
    EXPECT_EQ(T5Heap_RelocateHeapBuffer(bad.data(), 200), nullptr) << d.at;
  }
}

TEST(HeapMalloc, HandlesAcrossPages) {
  T5Heap* h = T5Heap_CreateHeapMalloc(1, 0);  // at least 3 per page
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(T5Heap_IsMalloc(h));
  std::vector<u32> hs;
  for (int i = 0; i < 7; ++i) hs.push_back(T5Heap_Alloc(h, 100));
  EXPECT_EQ(hs, std::vector<u32>({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(T5Heap_NbAlloc(h), 7u);
  T5Heap_Free(h, 2);
  EXPECT_EQ(T5Heap_Lock(h, 2), nullptr);
  EXPECT_EQ(T5Heap_Alloc(h, 1), 2u);
  EXPECT_EQ(T5Heap_Lock(h, 2)[0], 0);
  EXPECT_EQ(T5Heap_GetSize(h, 2), 1u);
  EXPECT_EQ(T5Heap_GetSize(h, 8), 0u);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), 0xFFFFFFFFu);
  EXPECT_EQ(T5Heap_Compact(h, 4), 0u);
  T5Heap_DeleteHeap(h);
}

// The VM's heap from the image's heap size.
std::string App(int heap) { return "app H\nheap " + std::to_string(heap) + "\nvar A DINT\ntask Main P\nprogram P\nend\n"; }

TEST(VmHeap, FormFollowsTheImage) {
  {
    BuiltDB d(Assemble("app H\nvar A DINT\n"));
    ASSERT_EQ(d.result, 0u);
    EXPECT_EQ(T5VM_GetHeap(d.p()), nullptr);
  }
  {
    BuiltDB d(Assemble(App(1000)));
    ASSERT_EQ(d.result, 0u);
    T5Heap* h = T5VM_GetHeap(d.p());
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(T5Heap_IsMalloc(h));
    EXPECT_EQ(T5Heap_GetFreeSpace(h), 1000u - 36 - 8);
  }
  {
    BuiltDB d(Assemble(App(-1)));
    ASSERT_EQ(d.result, 0u);
    T5Heap* h = T5VM_GetHeap(d.p());
    ASSERT_TRUE(T5Heap_IsMalloc(h));
    EXPECT_NE(T5Heap_Alloc(h, 10), 0u);  // freed with the heap at shutdown (the sanitizer sees a leak otherwise)
    // a saved database with a malloc-form heap cannot be hot started; the copy's
    // stale heap handle is dropped, not followed
    std::vector<u8> saved = d.db;
    EXPECT_EQ(T5VM_RelinkHot(d.code, saved.data()), 71u);
    EXPECT_EQ(T5VM_GetHeap(saved.data()), nullptr);
    EXPECT_EQ(T5VM_GetHeap(d.p()), h);
  }
  {
    BuiltDB d(Assemble(App(20)));  // below the 36-byte minimum
    EXPECT_EQ(d.result, 71u);
  }
}

TEST(VmHeap, SurvivesASaveAndHotBuildAtAnotherAddress) {
  BuiltDB d(Assemble(App(512)));
  ASSERT_EQ(d.result, 0u);
  T5Heap* h = T5VM_GetHeap(d.p());
  const u32 a = T5Heap_Alloc(h, 16), b = T5Heap_Alloc(h, 16);
  std::memcpy(T5Heap_Lock(h, b), "kept", 5);
  T5Heap_Unlock(h, b);
  T5Heap_Free(h, a);
  std::vector<u8> saved = d.db;  // as written to t5.hot
  T5VM_BuildDBMainLinks(saved.data());
  ASSERT_EQ(T5VM_RelinkHot(d.code, saved.data()), 0u);
  T5Heap* h2 = T5VM_GetHeap(saved.data());
  ASSERT_NE(h2, nullptr);
  T5Heap_Compact(saved.data(), 32);  // what each cycle does
  EXPECT_STREQ(reinterpret_cast<char*>(T5Heap_Lock(h2, b)), "kept");
  EXPECT_EQ(T5Heap_NbAlloc(h2), 1u);
  // a saved heap whose handle table was damaged is refused with 71
  u8* rec = reinterpret_cast<u8*>(h2);
  T5_Set32(rec - 16 + 4, 0xFFFFFF00u);
  EXPECT_EQ(T5VM_RelinkHot(d.code, saved.data()), 71u);
  EXPECT_EQ(T5VM_GetHeap(saved.data()), nullptr);
}

TEST(VmHeap, DynamicArraysSurviveAHotStartAndStaleEntriesDoNot) {
  BuiltDB d(Assemble(App(512)));
  ASSERT_EQ(T5VMRsc_CreateArray(d.p(), 3, 4, 4), 1u);
  const u32 v = 99;
  ASSERT_EQ(T5VMRsc_WriteArray(d.p(), 3, 1, 4, &v), 1u);
  std::vector<u8> saved = d.db;  // as written to t5.hot, before the shutdown frees it
  // A file of the stopped run and an array entry naming no heap block.
  auto add = [&](u32 handle, u32 size, u16 id, u16 kind) {
    u8* e = T5VMRsc_GetFreeItem(saved.data());
    T5_Set32(e, handle);
    T5_Set32(e + 4, size);
    T5_Set16(e + 8, id);
    T5_Set16(e + 10, kind);
  };
  add(5, 0, 1, T5RSC_FILE);
  add(40, 16, 4, T5RSC_ARRAY);
  add(1, 1000, 6, T5RSC_ARRAY);  // larger than its block
  T5VM_BuildDBMainLinks(saved.data());
  ASSERT_EQ(T5VM_RelinkHot(d.code, saved.data()), 0u);
  u32 out = 0;
  EXPECT_EQ(T5VMRsc_ReadArray(saved.data(), 3, 1, 4, &out), 1u);
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(T5VMRsc_FindArray(saved.data(), 4), nullptr);
  EXPECT_EQ(T5VMRsc_FindArray(saved.data(), 6), nullptr);
  EXPECT_EQ(T5VMRsc_FindData(saved.data(), 5), nullptr);
  // When the saved heap is refused, no entry survives either (no stale file is closed later).
  std::vector<u8> bad = d.db;
  u8* e = T5VMRsc_GetFreeItem(bad.data());
  T5_Set32(e, 5);
  T5_Set16(e + 8, 1);
  T5_Set16(e + 10, T5RSC_FILE);
  T5_Set32(T5VM_Section(bad.data(), T5S_CONTEXT) + 112 + 4, 100);  // heap header size wrong
  T5VM_BuildDBMainLinks(bad.data());
  EXPECT_EQ(T5VM_RelinkHot(d.code, bad.data()), 71u);
  EXPECT_EQ(T5VMRsc_Exist(bad.data()), 0u);
}

TEST(VmHeap, DynamicArraysInTheMallocForm) {
  BuiltDB d(Assemble(App(-1)));
  ASSERT_EQ(T5VMRsc_CreateArray(d.p(), 9, 3, 8), 1u);
  const u64 v = 0x1122334455667788ull;
  u64 out = 0;
  EXPECT_EQ(T5VMRsc_WriteArray(d.p(), 9, 2, 8, &v), 1u);
  EXPECT_EQ(T5VMRsc_ReadArray(d.p(), 9, 2, 8, &out), 1u);
  EXPECT_EQ(out, v);
  EXPECT_EQ(T5VMRsc_WriteArray(d.p(), 9, 3, 8, &v), 3u);
}

TEST(VmHeap, DynamicArraysNeedAHeap) {
  BuiltDB d(Assemble("app R\n"));
  EXPECT_EQ(T5VMRsc_CreateArray(d.p(), 5, 10, 4), 4u);
  EXPECT_EQ(T5VMRsc_Exist(d.p()), 0u);
  BuiltDB e(Assemble(App(256)));
  EXPECT_EQ(T5VMRsc_CreateArray(e.p(), 5, 10, 4), 1u);
  EXPECT_EQ(T5Heap_NbAlloc(T5VM_GetHeap(e.p())), 1u);
  T5VMRsc_FreeAll(e.p());
  EXPECT_EQ(T5Heap_NbAlloc(T5VM_GetHeap(e.p())), 0u);
}

}  // namespace
