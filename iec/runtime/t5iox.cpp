/*
 * Lets I/O device code read and write the IEC variables bound to a device's channels, addressed by
 * channel number instead of by variable index. Each access turns the channel into a variable index
 * from the device record, checks it against the database section of the matching width, and then
 * touches the cell in place. Writes are also dropped silently when the variable's lock bit for
 * that width is set, while reads ignore locks. The 32- and 64-bit accessors consult the type flags
 * in the code image, since one cell may hold either an integer or a floating-point value, and
 * convert as needed.
 */
#include "iec/runtime/t5iox.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmstr.h"

namespace {

enum : u8 { LOCK8 = 0x01, LOCK16 = 0x02, LOCK32 = 0x04, LOCK64 = 0x08, LOCKSTR = 0x20 };

// Variable index of a channel, or 0 when the channel is beyond the device.
u32 Index(const u8* dev, u32 chan) {
  // Index 0 doubles as "no variable", so callers test the result before use. With base 5 at offset
  // 4 and count 3 at offset 10, channel 2 gives index 7 and channel 3 gives 0.
  if (!dev || chan >= T5_Get16(dev + 10)) return 0;
  return T5_Get16(dev + 4) + chan;
}

// The variable of a channel in a data section, or null.
u8* Var(const u8* dev, u8* db, u32 chan, u32 section, u32 width) {
  const u32 i = Index(dev, chan);
  // The device record alone is not trusted: the index must also lie below the entry count of this
  // section. Index 7 in a 4-byte section is then at byte 28.
  if (!i || !db || i >= T5_Get16(T5VM_Rec(db, section) + 14)) return nullptr;
  return T5VM_Section(db, section) + static_cast<u64>(i) * width;
}

// One lock byte per variable, with a separate bit for each width. An index beyond the lock table
// counts as unlocked.
bool Locked(u8* db, u32 index, u8 bit) {
  return index < T5_Get16(T5VM_Rec(db, T5S_LOCK) + 14) && (T5VM_Section(db, T5S_LOCK)[index] & bit);
}

// Float to integer truncating toward zero, saturating (NaN gives 0).
template <typename I, typename F>
I Trunc(F f) {
  if (std::isnan(f)) return 0;
  // The limits are tested before the cast because converting an out-of-range float is undefined.
  // The i32 maximum rounds up to 2147483648 as a float, so >= is needed to catch that value too.
  if (f <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (f >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(f);
}

// Copying bytes keeps the access valid at any alignment.
template <typename T>
void Put(u8* p, T v) { std::memcpy(p, &v, sizeof v); }
template <typename T>
T Get(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The variable of a channel when it may be written (not locked).
u8* Writable(const u8* dev, u8* db, u32 chan, u32 section, u32 width, u8 lock) {
  u8* p = Var(dev, db, chan, section, width);
  return p && !Locked(db, Index(dev, chan), lock) ? p : nullptr;
}

u8* StringOf(const u8* dev, u8* db, u32 chan) {
  const u32 i = Index(dev, chan);
  return i && db ? T5VMStr_Get(db, i) : nullptr;
}

}  // namespace

u8 T5VM_TypeFlags(u8* db, u32 index) {
  const u32 ref = T5_Get32(T5VM_Section(db, T5S_CONTEXT) + 16);
  const T5CodeImage* c = T5VM_Code(db);
  if (!(ref & T5REF_CODE) || !c) return 0;
  // The marker bit is stripped to leave an offset into the image, where each variable has one flag
  // byte. A failed check gives 0, which the accessors below treat as integer.
  const u64 at = static_cast<u64>(ref & ~T5REF_CODE) + index;
  return at < c->size && index < T5_Get16(T5VM_Rec(db, T5S_LOCK) + 14) ? c->data[at] : 0;
}

void T5IOX_WriteChanBool(const u8* dev, u8* db, u32 chan, u8 value) {
  if (u8* p = Writable(dev, db, chan, T5S_D8, 1, LOCK8)) *p = value;
}
u8 T5IOX_ReadChanBool(const u8* dev, u8* db, u32 chan) {
  const u8* p = Var(dev, db, chan, T5S_D8, 1);
  return p ? *p : 0;
}
void T5IOX_WriteChanSint(const u8* dev, u8* db, u32 chan, u8 value) { T5IOX_WriteChanBool(dev, db, chan, value); }
u8 T5IOX_ReadChanSint(const u8* dev, u8* db, u32 chan) { return T5IOX_ReadChanBool(dev, db, chan); }

void T5IOX_WriteChanInt(const u8* dev, u8* db, u32 chan, i16 value) {
  if (u8* p = Writable(dev, db, chan, T5S_D16, 2, LOCK16)) Put(p, value);
}
i32 T5IOX_ReadChanInt(const u8* dev, u8* db, u32 chan) {
  const u8* p = Var(dev, db, chan, T5S_D16, 2);
  return p ? Get<i16>(p) : 0;
}

void T5IOX_WriteChanDint(const u8* dev, u8* db, u32 chan, i32 value) {
  u8* p = Writable(dev, db, chan, T5S_D32, 4, LOCK32);
  if (!p) return;
  // Here 0x04 is a type flag meaning the 32-bit cell holds a float, unrelated to the lock bit of
  // equal value.
  if (T5VM_TypeFlags(db, Index(dev, chan)) & 0x04)
    Put(p, static_cast<float>(value));
  else
    Put(p, value);
}
i32 T5IOX_ReadChanDint(const u8* dev, u8* db, u32 chan) {
  const u8* p = Var(dev, db, chan, T5S_D32, 4);
  if (!p) return 0;
  return (T5VM_TypeFlags(db, Index(dev, chan)) & 0x04) ? Trunc<i32>(Get<float>(p)) : Get<i32>(p);
}

void T5IOX_WriteChanReal(const u8* dev, u8* db, u32 chan, float value) {
  u8* p = Writable(dev, db, chan, T5S_D32, 4, LOCK32);
  if (!p) return;
  // An integer cell gets the truncated, saturated value: 2.9 stores 2 and 3e9 stores 2147483647.
  if (T5VM_TypeFlags(db, Index(dev, chan)) & 0x04)
    Put(p, value);
  else
    Put(p, Trunc<i32>(value));
}
float T5IOX_ReadChanReal(const u8* dev, u8* db, u32 chan) {
  const u8* p = Var(dev, db, chan, T5S_D32, 4);
  if (!p) return 0;
  return (T5VM_TypeFlags(db, Index(dev, chan)) & 0x04) ? Get<float>(p) : static_cast<float>(Get<i32>(p));
}

void T5IOX_WriteChanLint(const u8* dev, u8* db, u32 chan, i64 value) {
  u8* p = Writable(dev, db, chan, T5S_D64, 8, LOCK64);
  if (!p) return;
  if (T5VM_TypeFlags(db, Index(dev, chan)) & 0x08)
    Put(p, static_cast<double>(value));
  else
    Put(p, value);
}
i64 T5IOX_ReadChanLint(const u8* dev, u8* db, u32 chan) {
  const u8* p = Var(dev, db, chan, T5S_D64, 8);
  if (!p) return 0;
  return (T5VM_TypeFlags(db, Index(dev, chan)) & 0x08) ? Trunc<i64>(Get<double>(p)) : Get<i64>(p);
}

void T5IOX_WriteChanLReal(const u8* dev, u8* db, u32 chan, double value) {
  u8* p = Writable(dev, db, chan, T5S_D64, 8, LOCK64);
  if (!p) return;
  if (T5VM_TypeFlags(db, Index(dev, chan)) & 0x08)
    Put(p, value);
  else
    Put(p, Trunc<i64>(value));
}
double T5IOX_ReadChanLReal(const u8* dev, u8* db, u32 chan) {
  const u8* p = Var(dev, db, chan, T5S_D64, 8);
  if (!p) return 0;
  return (T5VM_TypeFlags(db, Index(dev, chan)) & 0x08) ? Get<double>(p) : static_cast<double>(Get<i64>(p));
}

void T5IOX_WriteChanCString(const u8* dev, u8* db, u32 chan, const char* text) {
  if (!StringOf(dev, db, chan) || Locked(db, Index(dev, chan), LOCKSTR)) return;
  T5VMStr_AscForceC(db, Index(dev, chan), text);
}
const char* T5IOX_ReadChanCString(const u8* dev, u8* db, u32 chan) {
  u8* s = StringOf(dev, db, chan);
  if (!s) return "";
  // Terminates the text inside the database itself, leaving the length byte s[1] unchanged. The
  // length is capped by s[0], so the zero lands no further than s[2 + s[0]]. The returned pointer
  // refers to that storage, not to a copy.
  s[2 + std::min(s[1], s[0])] = 0;
  return reinterpret_cast<const char*>(s + 2);
}

void T5IOX_WriteChanBinString(const u8* dev, u8* db, u32 chan, const u8* value) {
  if (!value || !StringOf(dev, db, chan) || Locked(db, Index(dev, chan), LOCKSTR)) return;
  T5VMStr_Force(db, Index(dev, chan), value + 1, value[0]);
}
const u8* T5IOX_ReadChanBinString(const u8* dev, u8* db, u32 chan) {
  const u8* s = StringOf(dev, db, chan);
  // Skips s[0], so the result starts with the length byte followed by the text, the same layout
  // the binary write takes.
  return s ? s + 1 : nullptr;
}
