// Fuzzing of the handle heap and the resource reader. Byte 0 selects:
// 0 operations on a fresh buffer heap, 1 a saved heap buffer placed again and
// then operated on, 2 a malloc-form heap, 3 a resource file loaded into a heap
// and its tokens walked. The rest drives the operations.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "iec/runtime/t5rc.h"
#include "iec/runtime/t5vm.h"
#include "platform/rootpath.h"

namespace {

// The handle a buffer heap must give next: its lowest empty table entry (size
// word 0), else one past the table. Read from the stored record and table.
u32 LowestEmpty(T5Heap* h) {
  const u8* rec = reinterpret_cast<const u8*>(h);
  const u32 n = T5_Get32(rec + 16);
  for (u32 i = 1; i <= n; ++i)
    if (T5_Get32(rec - 8 * i) == 0) return i;
  return n + 1;
}

// Operations, 4 input bytes each: op, handle, two bytes of size.
void Drive(T5Heap* h, const uint8_t* d, size_t n, bool buffer) {
  std::vector<u32> handles;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const u32 arg = d[i + 2] | d[i + 3] << 8;
    const u32 pick = handles.empty() ? d[i + 1] : handles[d[i + 1] % handles.size()];
    switch (d[i] % 8) {
      case 0:
      case 1: {
        const u32 want = buffer ? LowestEmpty(h) : 0;
        if (const u32 a = T5Heap_Alloc(h, arg)) {
          if (buffer && a != want) std::abort();
          handles.push_back(a);
        }
        break;
      }
      case 2: T5Heap_Free(h, pick); break;
      case 3:
        if (u8* p = T5Heap_Lock(h, pick)) {
          const u32 size = T5Heap_GetSize(h, pick);
          std::memset(p, d[i + 2], buffer ? size : (size ? 1 : 0));
        }
        break;
      case 4: T5Heap_Unlock(h, pick); break;
      case 5: T5Heap_Compact(h, d[i + 2] % 40); break;
      case 6: T5Heap_GetFreeSpace(h); T5Heap_NbAlloc(h); break;
      case 7: if (d[i + 1] == 0xFF) T5Heap_FreeAll(h); break;
    }
  }
}

void Resource(const uint8_t* d, size_t n) {
  static const std::string root = [] {
    char tmpl[] = "/tmp/t5heapfuzz.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("CONTROLLER_ROOT", dir.c_str(), 1);
    Root_Reset();
    std::filesystem::create_directories(dir + "/mnt/cfg");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::getenv("CONTROLLER_ROOT"), ec);
    });
    return dir;
  }();
  if (FILE* f = std::fopen((root + "/mnt/cfg/t5.rsc").c_str(), "wb")) {
    std::fwrite(d, 1, n, f);
    std::fclose(f);
  }
  std::vector<u8> buf(4096);
  T5Heap* h = T5Rc_Init_Buffer(buf.data(), static_cast<u32>(buf.size()));
  T5Rc_CheckRCFile(1, nullptr);
  u32 count = 0;
  const u32 dir = T5Rc_LoadRCDirectory(h, 1, nullptr, &count);
  for (u32 i = 1; i <= count && i <= 8; ++i) {
    const u32 item = T5Rc_LoadRCByIndex(h, 1, nullptr, i);
    u32 size = 0;
    const u8* p = T5Rc_LockRC(h, item, &size);
    for (const u8* t = p; p && t < p + size;) {
      u16 a, b, cls, dim;
      u32 idx;
      bool ct;
      T5RCS_GetStringProp(t, p + size);
      T5RCS_GetPairProp(t, p + size, &a, &b);
      T5RCS_GetSignedProp(t, p + size);
      T5RCS_GetLintProp(t, p + size);
      T5RCS_GetVarProp(t, p + size, &cls, &idx, &ct);
      T5RCS_GetArrayProp(t, p + size, &cls, &dim, &idx, &ct);
      const u8* next = T5Rcs_NextToken(t, p + size);
      if (next == t) break;
      t = next;
    }
    if (p) T5Rcs_GetObjType(p, p + size);
    T5Rc_UnlockRC(h, item);
    T5Rc_FreeRC(h, item);
  }
  T5Rc_FreeRC(h, dir);
  T5Rc_Compact(h, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 4) {
    case 0: {
      std::vector<u8> buf(36 + (n > 0 ? d[0] * 4u : 0));
      if (T5Heap* h = T5Heap_CreateHeapBuffer(buf.data(), static_cast<u32>(buf.size()), 0)) Drive(h, d, n, true);
      break;
    }
    case 1: {
      // The first half is a saved buffer; the rest drives the operations.
      const size_t len = n / 2;
      std::vector<u8> buf(d, d + len);
      if (T5Heap* h = T5Heap_RelocateHeapBuffer(buf.data(), static_cast<u32>(len))) Drive(h, d + len, n - len, true);
      break;
    }
    case 2: {
      T5Heap* h = T5Heap_CreateHeapMalloc(n > 0 ? d[0] : 0, 0);
      Drive(h, d, std::min<size_t>(n, 400), false);
      T5Heap_DeleteHeap(h);
      break;
    }
    default: Resource(d, n); break;
  }
  return 0;
}
