// Fuzzing of the XML parser from a text buffer and from a file, then the writer
// and a re-parse of what it wrote, on a small heap so that allocation failures
// are reached too. Byte 0 picks the heap (bit 0: small) and the source (bit 1: file).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "iec/library/t5xml.h"
#include "iec/library/t5xs.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vm.h"
#include "support/fuzz_root.h"
#include "t5img/t5img.h"

namespace {
std::vector<u8> Image(u32 heap) {
  return T5Img_Assemble("app X\nheap " + std::to_string(heap) + "\nvar A DINT\nprogram P\nend\n").image;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    FuzzRoot_Make("xmlfuzz");
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  static const std::vector<u8> big = Image(1 << 20), small = Image(2048);
  const std::vector<u8>& img = (data[0] & 1) ? small : big;
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing) != 0) return 0;
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data()) != 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  u32 root = 0;
  if (data[0] & 2) {
    if (const u32 f = T5File_Open("fuzz.xml", true)) {
      if (!text.empty()) T5File_Write(f, text.data(), static_cast<u32>(text.size()));
      T5File_Close(f);
    }
    root = T5XML_ParseFile(db.data(), "fuzz.xml");
  } else {
    const u32 t = T5XS_Alloc(db.data(), 0, text.c_str());
    if (t) root = T5XML_ParseXS(db.data(), t);
  }
  if (root) {
    std::string out;
    T5XML_WriteText(db.data(), root, &out);
    // What the writer wrote parses back, and from then on writes the same.
    const u32 again = T5XML_ParseText(db.data(), out);
    std::string out2, out3;
    if (again && T5XML_WriteText(db.data(), again, &out2)) {
      const u32 third = T5XML_ParseText(db.data(), out2);
      if (third && T5XML_WriteText(db.data(), third, &out3) && out3 != out2) __builtin_trap();
      T5XML_Free(db.data(), third);
    }
    T5XML_Free(db.data(), again);
    T5XML_Free(db.data(), root);
    if (T5XML_Count(db.data()) != 0) __builtin_trap();
  } else if (T5XML_Count(db.data()) != 0) {
    __builtin_trap();  // a refused document leaves nothing behind
  }
  T5VM_ShutDown(db.data(), nullptr);
  return 0;
}
