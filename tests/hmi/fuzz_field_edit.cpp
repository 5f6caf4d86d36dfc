// libFuzzer target: every field editor takes any key sequence without leaving
// its text buffer or its field's limits.
//   input: kind, flags, width, format, u32 minimum, u32 maximum, u32 start value,
//          then one key code per byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "hmi/field_edit.h"

namespace {

// A two-entry text table in the caller's memory (no string block is loaded:
// the entries show empty), and a built-in one with its texts (flag bit 2).
const u8 kTable[4 + 16] = {0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0};
const FLD_TextEntry kBuiltin[] = {{0, "Off"}, {1, "Warning"}, {2, "A rather long text entry"}};

void Run(const u8* data, size_t size) {
  if (size < 16) return;
  static u8 buf[2 * (255 + 6) + 2];
  std::memset(buf, 0, sizeof buf);
  FCB f{};
  f.kind = data[0] % 16;
  f.flags = data[1];
  f.width = data[2];
  f.format = data[3];
  std::memcpy(&f.minimum, data + 4, 4);
  std::memcpy(&f.maximum, data + 8, 4);
  u32 start;
  std::memcpy(&start, data + 12, 4);
  f.text = buf;
  f.lmin = -1e6;
  f.lmax = 1e6;
  u32 value = start;
  double lreal = 0;
  u8 time[6];
  std::memcpy(time, data + 10, 6);
  const u8 mode = data[1] & 3;  // which of the kind-less editors to use
  // Float widths are split into integer digits and decimals by their owners.
  if (f.kind == FK_FLOAT || f.kind == FK_FLOATEXP || f.kind == FK_LREAL) {
    if (f.format > f.width) f.format = f.width;
    f.width = static_cast<u8>(f.width - f.format);
  }
  switch (f.kind) {
    case FK_FLOAT: case FK_FLOATEXP: FLD_FloatUpdate(&f, start, 1); break;
    case FK_LREAL: FLD_LrealUpdate(&f, start, 0x40000000u, 1); break;
    case FK_TEXT: FLD_LitUpdate(&f, 1); break;
    case FK_ENUM:
      if (data[1] & 4) {
        f.entries = kBuiltin;
        f.entryCount = static_cast<u32>(std::size(kBuiltin));
      } else {
        f.table = kTable;
        f.tableLen = sizeof kTable;
      }
      FLD_EnumUpdate(&f, start, 1);
      break;
    case FK_TIME: FLD_TimeUpdate(&f, time, 1); break;
    case FK_IP: FLD_IPUpdate(&f, start, 1); break;
    case FK_SECTIME: FLD_SecTimeUpdate(&f, start, 1); break;
    case 12: case 14:
      if (mode == 0) FLD_BarUpdate(&f, start, 1);
      else f.editValue = start;
      break;
    default: FLD_NumUpdate(&f, start, 1); break;
  }
  for (size_t i = 16; i < size; ++i) {
    const u8 key = data[i];
    u32 r = 0;
    switch (f.kind) {
      case FK_FLOAT: case FK_FLOATEXP: r = FLD_FloatEdit(&f, &value, key); break;
      case FK_LREAL: r = FLD_LrealEdit(&f, &lreal, key); break;
      case FK_TEXT: r = FLD_LitEdit(&f, key); break;
      case FK_ENUM: r = FLD_EnumEdit(&f, &value, key); break;
      case FK_TIME: r = FLD_TimeEdit(&f, time, key); break;
      case FK_IP: r = FLD_IPEdit(&f, &value, key); break;
      case FK_SECTIME: r = FLD_SecTimeEdit(&f, &value, key); break;
      case 12: case 14:
        r = mode == 0 ? FLD_BarEdit(&f, &value, key) : FLD_GrafEdit(&f, &value, key);
        break;
      default: r = FLD_NumEdit(&f, &value, key); break;
    }
    if (r > FED_FULL) __builtin_trap();
    if (std::memchr(buf, 0, sizeof buf) == nullptr) __builtin_trap();
    if (r == FED_ENTER || r == FED_ESCAPE) break;
  }
  sft_key = caps_key = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
