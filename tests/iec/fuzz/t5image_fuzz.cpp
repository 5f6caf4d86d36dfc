// Fuzzing of the code-image checks, the database build and cycles, and the
// saved-database check. Byte 0 selects: even an image, odd a saved database of
// a fixed builder image (bit 1: the one with a heap). Every image is also offered
// as an on-line change of a fixed running application.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "iec/runtime/t5ddk.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmhot.h"
#include "iec/runtime/t5vmmap.h"
#include "t5img/t5img.h"

namespace {

// Every published variable looked up, read and referenced in the forms a client may send.
void WalkMap(u8* db) {
  u16 pos = 0;
  u8 desc[12 + 256];
  char buf[48];
  for (u8* it = T5Map_GetFirst(db, &pos); it; it = T5Map_GetNext(db, &pos)) {
    T5Map_GetDesc(db, pos, desc);
    T5Map_GetLIntValue(db, it);
    T5Map_GetTypeName(db, it);
    T5VmSyb_EnumCTMembers(db, it, buf, sizeof buf, [](const char*, u16, void*) {}, nullptr);
    const char* sym = T5Map_GetSymbol(db, it);
    if (!sym) continue;
    u8 type = 0;
    const char* typeName = nullptr;
    for (const char* tail : {"", "[1]", ".X", "[0,1].Y[2]"}) {
      std::snprintf(buf, sizeof buf, "%.30s%s", sym, tail);
      T5VmSyb_Parse(db, buf, &type, &typeName);
    }
  }
}

void RunChange(const T5CodeImage& next);

void RunImage(const uint8_t* data, size_t size) {
  std::vector<u8> img(data, data + size);
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing) != 0) return;
  RunChange(code);
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data()) == 0) {
    // The application's heap gets blocks sized by the image's last bytes, every
    // other one freed, so the cycles' compaction has work.
    if (T5Heap* h = T5VM_GetHeap(db.data()))
      for (size_t i = 0; i < 16 && i < size; ++i)
        if (const u32 a = T5Heap_Alloc(h, data[size - 1 - i])) {
          if (i & 1) T5Heap_Free(h, a);
        }
    for (u32 tick : {100u, 1200u, 86399999u, 3u}) {
      T5VM_FullIOExchangeEx(db.data(), tick);
      T5VM_Cycle(db.data(), tick);
    }
    WalkMap(db.data());
  }
  T5VM_ShutDown(db.data(), nullptr);
}

// The image as an on-line change of a fixed running application: checked, and
// when accepted bound and cycled; a failed bind is freed as the host does.
void RunChange(const T5CodeImage& next) {
  static const std::vector<u8> base = T5Img_Assemble(
      "app F\nheap 256\nalloc DINT 4\nvar A DINT retain = 1\nvar S STRING cap 4 = \"ab\"\nvar B DINT = 3\n"
      "program P\nend\ntask Main P\n").image;
  const T5CodeImage code{base.data(), static_cast<u32>(base.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing) != 0) return;
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data()) != 0) return;
  T5VM_Cycle(db.data(), 100);
  if (T5VM_CanHOTStart(next, db.data()) == 0) {
    if (T5VM_BuildHOT(next, db.data(), 200) == 0) {
      for (u32 tick : {300u, 1400u}) T5VM_Cycle(db.data(), tick);
      WalkMap(db.data());
    } else {
      T5Heap_Delete(db.data());
      T5_NativeRelease(T5_Get32(T5VM_Section(db.data(), T5S_CONTEXT) + 4));
      return;
    }
  }
  T5VM_ShutDown(db.data(), nullptr);
}

void RunSaved(const uint8_t* data, size_t size, bool withHeap) {
  static const std::vector<u8> plain = T5Img_Assemble(
      "app F\nvar A DINT retain = 1\nvar S STRING cap 4 = \"ab\"\nprogram P\nend\ntask Main P\ntask @@E P\n").image;
  static const std::vector<u8> heap = T5Img_Assemble(
      "app F\nheap 256\nvar A DINT retain = 1\nvar S STRING cap 4 = \"ab\"\nprogram P\nend\ntask Main P\ntask @@E P\n")
                                          .image;
  const std::vector<u8>& img = withHeap ? heap : plain;
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  std::vector<u8> db(data, data + size);
  if (T5VM_CheckSavedDB(code, db.data(), static_cast<u32>(db.size())) != 0) return;
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_RelinkHot(code, db.data()) != 0) {
    T5VM_ShutDown(db.data(), nullptr);
    return;
  }
  // A saved heap that was accepted is used: blocks come and go and the cycles compact.
  if (T5Heap* h = T5VM_GetHeap(db.data())) {
    for (u32 i = 1; i <= 4; ++i) T5Heap_Unlock(h, i);
    T5Heap_Free(h, T5Heap_Alloc(h, 16));
    T5Heap_Alloc(h, 8);
  }
  for (u32 tick : {100u, 1200u}) T5VM_Cycle(db.data(), tick);
  WalkMap(db.data());
  T5VM_ShutDown(db.data(), nullptr);
}

}  // namespace

// A driver whose variables change every cycle, so that definition lists of any
// shape are laid out, walked and exchanged.
u32 FuzzDriver(u32 command, u32, u8* db, u32 kind, u8* data, u32, u8*) {
  if (command == T5DDK_SIZE || command == T5DDK_BUILD) return kind * 5;
  if (command == T5DDK_CYCLE)
    for (u8* g = T5DDKH_GetChild(data); g; g = T5DDKH_GetSibling(g))
      for (u8* s = T5DDKH_GetChild(g); s; s = T5DDKH_GetSibling(s))
        for (u8* v = T5DDKH_GetChild(s); v; v = T5DDKH_GetSibling(v)) {
          T5DDKH_WriteVarLint(db, v, T5DDKH_ReadVarLint(db, v) + 1);
          T5DDKH_WriteVarString(db, v, "fuzz", 4);
        }
  (void)kind;
  return 0;
}
const T5DdkDriverEntry kDrivers[] = {{"FUZZDRV", FuzzDriver}, {nullptr, nullptr}};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  T5DDKC_SetDriverTable(kDrivers);
  if (data[0] & 1)
    RunSaved(data + 1, size - 1, (data[0] & 2) != 0);
  else
    RunImage(data + 1, size - 1);
  return 0;
}
