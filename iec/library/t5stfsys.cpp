// Standard functions that pack values into byte buffers and back, move and shift
// arrays, keep dynamic arrays, control the VM's run, log and trace messages, read
// the VM's status and reach variables' status information and the variable map.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "iec/library/t5libarr.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// Functions that do nothing at all when their result is locked.
bool ResLocked(u8* db, const u16* o, u8 lock) { return Locked(db, Op(o, 0), lock); }
// Only the low 32 bits of the value are stored, so an unsigned status value above 0x7FFFFFFF keeps
// its bit pattern in the DINT. The comma expression yields the 1 that lets the program run on; a 0
// would stop the VM, as in _STFS_FATALSTOP.
u32 PutI(u8* db, const u16* o, i64 v) { return SetD(db, Op(o, 0), static_cast<u32>(v)), 1; }
u32 PutB(u8* db, const u16* o, bool v) { return SetB(db, Op(o, 0), v ? 1 : 0), 1; }

// Width in bytes of a serializable type; 0 for STRING and unknown codes.
u32 SerialWidth(u16 type) {
  // The callers use a width of 0 as their refusal: they test it before they look for the buffer
  // range or the variable.
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: case T5C_TIME: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 0;
  }
}

// The byte range [pos, pos + len) of a buffer of `size` bytes, or null.
u8* Range(u8* buf, u32 size, i32 pos, u64 len) {
  // The sum is taken in 64 bits so that a large position cannot wrap past the check. With size 10,
  // position 8 and length 2 end exactly at 10 and pass, while position 9 with the same length is
  // refused.
  if (!buf || pos < 0 || static_cast<u64>(pos) + len > size) return nullptr;
  return buf + pos;
}

}  // namespace

// ---- Serialization: (type, buffer, size, value, position, most significant first) ----
u32 _STFS_SERIALIZEOUT(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  const u16 type = Op(o, 1);
  const u32 w = SerialWidth(type), size = Op(o, 3);
  const i32 pos = I(db, Op(o, 5));
  u8* buf = ArrayOf(db, 1, Op(o, 2), size);
  u8* at = w ? Range(buf, size, pos, w) : nullptr;
  Cls c;
  // `c` holds a meaningful section and width only when ClassOf succeeded, hence the order of the
  // tests; an unknown type ends as a null pointer.
  const u8* v = w && ClassOf(type, &c) ? t5v::At(db, c.section, c.width, Op(o, 4)) : nullptr;
  if (!at || !v) return PutI(db, o, 0);
  // Eight bytes hold the widest type SerialWidth admits. Reversing in this copy leaves the
  // variable itself untouched.
  u8 tmp[8];
  std::memcpy(tmp, v, w);
  // The value is held in the host's byte order, so the flag gives most significant first on a
  // little-endian host: INT 0x1234 lies there as 34 12 and goes out as 12 34. One byte has no
  // order to change.
  if (B(db, Op(o, 6)) && w > 1) std::reverse(tmp, tmp + w);
  std::memcpy(at, tmp, w);
  return PutI(db, o, pos + static_cast<i64>(w));
}

// The mirror of _STFS_SERIALIZEOUT, with the same checks, the same optional reversal and the same
// next position or 0 as its result.
u32 _STFS_SERIALIZEIN(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  const u16 type = Op(o, 1);
  const u32 w = SerialWidth(type), size = Op(o, 3);
  const i32 pos = I(db, Op(o, 5));
  const u8* at = w ? Range(ArrayOf(db, 1, Op(o, 2), size), size, pos, w) : nullptr;
  Cls c;
  u8* v = w && ClassOf(type, &c) ? t5v::At(db, c.section, c.width, Op(o, 4)) : nullptr;
  if (!at || !v) return PutI(db, o, 0);
  u8 tmp[8];
  std::memcpy(tmp, at, w);
  if (B(db, Op(o, 6)) && w > 1) std::reverse(tmp, tmp + w);
  // A locked variable keeps its value, yet the position still advances, so that the fields behind
  // it are read from the right place.
  if (!Locked(db, Op(o, 4), c.lock)) std::memcpy(v, tmp, w);
  return PutI(db, o, pos + static_cast<i64>(w));
}

// (buffer, size, string, position, fixed length, NUL-terminated, length-prefixed)
u32 _STFS_SERPUTSTRING(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  const u32 size = Op(o, 2);
  u8* buf = ArrayOf(db, 1, Op(o, 1), size);
  const u8* s = T5VMStr_Get(db, Op(o, 3));
  // The characters start at s + 2, behind two one-byte lengths. Taking the smaller of the two
  // bounds the copy even when they disagree, and keeps it at 255 or less.
  const u32 len = s ? std::min(s[1], s[0]) : 0;
  // A string that is not there copies nothing, from a pointer that is one.
  static const u8 kNone = 0;
  const u8* chars = s ? s + 2 : &kNone;
  const i32 pos = I(db, Op(o, 4)), fixed = I(db, Op(o, 5));
  const bool nul = B(db, Op(o, 6)), prefixed = B(db, Op(o, 7));
  // A fixed field is cleared first, so a short text is padded with zeros and a long one is cut.
  // "AB" in a field of 5 gives 41 42 00 00 00, and the position moves by 5 whatever the text's
  // length.
  if (fixed > 0) {
    u8* at = Range(buf, size, pos, static_cast<u32>(fixed));
    if (!at) return PutI(db, o, 0);
    std::memset(at, 0, static_cast<u32>(fixed));
    std::memcpy(at, chars, std::min<u32>(static_cast<u32>(fixed), len));
    return PutI(db, o, static_cast<i64>(pos) + fixed);
  }
  // Both variable forms need one byte more than the text, for the terminator or for the length. If
  // both flags are set, the NUL form wins; with neither flag, or with a negative fixed length, the
  // call writes nothing and returns 0.
  if (fixed == 0 && (nul || prefixed)) {
    u8* at = Range(buf, size, pos, len + 1u);
    if (!at) return PutI(db, o, 0);
    if (nul) {
      std::memcpy(at, chars, len);
      at[len] = 0;
    } else {
      at[0] = static_cast<u8>(len);
      std::memcpy(at + 1, chars, len);
    }
    return PutI(db, o, static_cast<i64>(pos) + len + 1);
  }
  return PutI(db, o, 0);
}

u32 _STFS_SERGETSTRING(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  const u32 size = Op(o, 2), si = Op(o, 3);
  const u8* buf = ArrayOf(db, 1, Op(o, 1), size);
  const i32 pos = I(db, Op(o, 4)), fixed = I(db, Op(o, 5));
  const bool nul = B(db, Op(o, 6)), prefixed = B(db, Op(o, 7));
  // Stores the characters unless the target string is locked or absent. The callers compute the
  // next position regardless, so a forced string does not upset the reading of later fields.
  auto take = [&](const u8* from, u32 n) {
    if (!Locked(db, si, T5LOCK_STRING))
      if (u8* s = T5VMStr_Get(db, si)) T5VMStr_AscForce(s, reinterpret_cast<const char*>(from), n);
  };
  if (fixed > 0) {
    const u8* at = Range(const_cast<u8*>(buf), size, pos, static_cast<u32>(fixed));
    if (!at) return PutI(db, o, 0);
    // A string's length is one byte, so at most 255 characters are looked at. The position still
    // skips the whole field: a field of 300 at position 0 returns 300.
    const u32 scan = std::min<u32>(static_cast<u32>(fixed), 255);
    const u8* end = static_cast<const u8*>(std::memchr(at, 0, scan));
    take(at, end ? static_cast<u32>(end - at) : scan);
    return PutI(db, o, static_cast<i64>(pos) + fixed);
  }
  if (fixed == 0 && nul) {
    const u8* at = Range(const_cast<u8*>(buf), size, pos, 1);
    if (!at) return PutI(db, o, 0);
    // Range has just proved that at least one byte lies at `pos`, so the subtraction cannot wrap,
    // and the search for the terminator stays inside the buffer.
    const u32 scan = std::min<u32>(size - static_cast<u32>(pos), 255);
    const u8* end = static_cast<const u8*>(std::memchr(at, 0, scan));
    const u32 n = end ? static_cast<u32>(end - at) : scan;
    take(at, n);
    return PutI(db, o, static_cast<i64>(pos) + 1 + n);
  }
  if (fixed == 0 && prefixed) {
    const u8* at = Range(const_cast<u8*>(buf), size, pos, 1);
    // The length byte must itself be inside the buffer before it may be read, hence two checks. A
    // length of 5 at position 4 needs 6 bytes, so the size must be at least 10, and the call then
    // returns 10.
    if (!at || !Range(const_cast<u8*>(buf), size, pos, 1u + at[0])) return PutI(db, o, 0);
    take(at + 1, at[0]);
    return PutI(db, o, static_cast<i64>(pos) + 1 + at[0]);
  }
  return PutI(db, o, 0);
}

// (type, source, source size, destination, destination size, source position,
// destination position, count): overlapping ranges copy as if through a buffer.
u32 _STFS_MOVEBLOCK(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  const u16 type = Op(o, 1);
  const u32 w = WidthOf(type), ss = Op(o, 3), ds = Op(o, 5);
  const i32 sp = I(db, Op(o, 6)), dp = I(db, Op(o, 7)), n = I(db, Op(o, 8));
  u8* src = TypedArray(db, type, Op(o, 2), ss);
  u8* dst = TypedArray(db, type, Op(o, 4), ds);
  // Positions and count are in elements, not bytes, and must fit both declared sizes: source
  // position 2 with a count of 3 needs a source of at least 5. A count of 0 is refused and gives
  // FALSE. The sums are made in 64 bits so that they cannot wrap.
  const bool ok = w && src && dst && n > 0 && sp >= 0 && dp >= 0 && static_cast<u64>(sp) + static_cast<u32>(n) <= ss &&
                  static_cast<u64>(dp) + static_cast<u32>(n) <= ds;
  // The ranges may belong to the same array, which memmove allows and memcpy does not.
  if (ok) std::memmove(dst + w * static_cast<u32>(dp), src + w * static_cast<u32>(sp), w * static_cast<u32>(n));
  return PutB(db, o, ok);
}

// (type, array, size, position, byte count, shifts, right, rotate, carry): one bit
// string whose first byte is the most significant.
u32 _STFS_MBSHIFT(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  const u16 type = Op(o, 1);
  u32 w = 0;
  // Only the integer types listed here can be shifted; for the others the width stays 0, the array
  // is not looked up and the result is FALSE.
  switch (type) {
    case T5C_SINT: case T5C_USINT: w = 1; break;
    case T5C_INT: case T5C_UINT: w = 2; break;
    case T5C_DINT: case T5C_UDINT: w = 4; break;
    case T5C_LINT: case T5C_ULINT: w = 8; break;
    default: break;
  }
  const u32 size = Op(o, 3);
  const i32 pos = I(db, Op(o, 4)), count = I(db, Op(o, 5)), shifts = I(db, Op(o, 6));
  u8* arr = w ? TypedArray(db, type, Op(o, 2), size) : nullptr;
  // The position counts elements but the count is in bytes. In an INT array of 4 elements (8
  // bytes), position 1 starts at byte 2, so a count of 6 fits and 7 is refused.
  if (!arr || count <= 0 || pos < 0 || shifts < 0 || shifts > 255 ||
      static_cast<u64>(pos) * w + static_cast<u32>(count) > u64{size} * w)
    return PutB(db, o, false);
  u8* b = arr + static_cast<u32>(pos) * w;
  const u32 n = static_cast<u32>(count);
  const bool right = B(db, Op(o, 7)), rotate = B(db, Op(o, 8)), carry = B(db, Op(o, 9));
  // Each pass moves the string by one bit, so the work grows with shifts times bytes. Zero shifts
  // change nothing and still give TRUE.
  for (i32 s = 0; s < shifts; ++s) {
    if (!right) {
      // The incoming bit is taken before the loop overwrites b[0], which holds the bit that a
      // rotation brings back. A plain shift feeds the same carry bit in on each pass.
      const u8 in = rotate ? (b[0] >> 7) : carry;
      // Going upwards, b[k + 1] is still unshifted when its top bit is borrowed. The bytes 81 80
      // become 03 00 with a carry of 0, and 03 01 when rotated.
      for (u32 k = 0; k + 1 < n; ++k) b[k] = static_cast<u8>((b[k] << 1) | (b[k + 1] >> 7));
      b[n - 1] = static_cast<u8>((b[n - 1] << 1) | in);
    } else {
      const u8 in = rotate ? (b[n - 1] & 1) : carry;
      // A right shift must go downwards for the same reason: b[k - 1] has to give up its low bit
      // before it is shifted. The bytes 01 02 become 00 81 with a carry of 0.
      for (u32 k = n - 1; k > 0; --k) b[k] = static_cast<u8>((b[k] >> 1) | (b[k - 1] << 7));
      b[0] = static_cast<u8>((b[0] >> 1) | (in << 7));
    }
  }
  return PutB(db, o, true);
}

// ---- Dynamic arrays of 4-byte elements ----
u32 _STFS_ARCREATE(u8* db, const u16* o, u32) {
  // The application's array numbers are one lower than the runtime's, so 0 names the runtime's
  // array 1; reading and writing add the same 1. These three functions make no lock check of their
  // own, so the array operation is carried out in any case.
  return PutI(db, o, T5VMRsc_CreateArray(db, static_cast<u16>(D(db, Op(o, 1)) + 1), I(db, Op(o, 2)), 4));
}
u32 _STFS_ARREAD(u8* db, const u16* o, u32) {
  i32 v = 0;
  // A failed read gives 0, which the application cannot tell from an element that holds 0.
  if (!T5VMRsc_ReadArray(db, static_cast<u16>(D(db, Op(o, 1)) + 1), D(db, Op(o, 2)), 4, &v)) v = 0;
  return PutI(db, o, v);
}
u32 _STFS_ARWRITE(u8* db, const u16* o, u32) {
  const i32 v = I(db, Op(o, 3));
  return PutI(db, o, T5VMRsc_WriteArray(db, static_cast<u16>(D(db, Op(o, 1)) + 1), D(db, Op(o, 2)), 4, &v));
}

// ---- Run control, messages and options ----
u32 _STFS_CYCLESTOP(u8* db, const u16* o, u32) {
  // Clears bits 0 and 3 of the state and keeps the others, so 0x000B becomes 0x0002. The result is
  // TRUE even when the input is FALSE and nothing was changed.
  if (B(db, Op(o, 1))) T5VM_SetState(db, static_cast<u16>(T5VM_State(db) & ~0x0009));
  return PutB(db, o, true);
}
u32 _STFS_FATALSTOP(u8* db, const u16* o, u32) {
  // On this path the result variable is not written.
  if (B(db, Op(o, 1))) return 0;  // the dispatcher stops the VM without logging
  return PutB(db, o, false);
}
u32 _STFS_ENABLEEVENTS(u8* db, const u16* o, u32) {
  const bool on = B(db, Op(o, 1));
  const u16 s = T5VM_State(db);
  // The bit works the other way round: 0x0200 set means that events are off, so enabling clears
  // it.
  T5VM_SetState(db, static_cast<u16>(on ? s & ~0x0200 : s | 0x0200));
  return PutB(db, o, on);
}
u32 _STFS_LOGMESSAGE(u8* db, const u16* o, u32) {
  T5VMLog_Push(db, static_cast<u16>(D(db, Op(o, 1))), static_cast<u16>(D(db, Op(o, 2))), D(db, Op(o, 3)));
  return PutB(db, o, true);
}

// The application's format drives only integer conversions (d i u x X o c) of its
// four DINTs; any other conversion is printed as it stands, so that no argument
// is read as a pointer or a double.
std::string T5Lib_FormatTrace(const char* format, const i32 args[4]) {
  std::string out;
  // Counts the arguments used so far. "%%" and conversions printed as text use none, so the next
  // accepted conversion still gets the next DINT.
  u32 next = 0;
  for (const char* f = format; *f;) {
    if (*f != '%') {
      out += *f++;
      continue;
    }
    if (f[1] == '%') {
      out += '%';
      f += 2;
      continue;
    }
    // `spec` runs ahead while `f` stays on the '%', so a conversion that turns out to be refused
    // can still be printed from its start.
    const char* spec = f + 1;
    while (*spec && std::strchr("-+ #0", *spec)) ++spec;
    // The digit loops stop once a number reaches 1000, which keeps it from overflowing; such a
    // number is then refused below.
    u32 width = 0, prec = 0;
    bool hasPrec = false;
    while (*spec >= '0' && *spec <= '9' && width < 1000) width = width * 10 + static_cast<u32>(*spec++ - '0');
    if (*spec == '.') {
      hasPrec = true;
      ++spec;
      while (*spec >= '0' && *spec <= '9' && prec < 1000) prec = prec * 10 + static_cast<u32>(*spec++ - '0');
    }
    while (*spec == 'l' || *spec == 'h') ++spec;
    // The letters l and h have been skipped and are not copied to the rebuilt format, because each
    // argument is a 32-bit int: "%ld" would make snprintf fetch a long.
    const char conv = *spec;
    // The test for the end of the text must come first, since strchr also finds the terminating
    // NUL. It catches a format that ends in a lone '%'.
    if (!conv || !std::strchr("diuxXoc", conv) || width >= 1000 || prec >= 1000 || next >= 4) {
      out += *f++;  // the '%' as text, and the rest after it as text too
      continue;
    }
    std::string flags(f + 1, static_cast<size_t>(std::find_if(f + 1, spec, [](char ch) {
                                                    return !std::strchr("-+ #0", ch);
                                                  }) - (f + 1)));
    if (conv == 'c') flags.erase(std::remove(flags.begin(), flags.end(), '0'), flags.end());
    // The format is rebuilt from the checked parts alone: "%-5ld" becomes "%-5d". A missing width
    // is written as 0, so "%d" goes out as "%0d", which prints the same number.
    std::string fmt = "%" + flags + std::to_string(width);
    if (hasPrec && conv != 'c') fmt += "." + std::to_string(prec);
    fmt += conv;
    const i32 a = args[next++];
    // The first call only measures, and the second writes into a string of that length. The extra
    // byte in its size lets the terminator fall on the string's own.
    const int n = std::snprintf(nullptr, 0, fmt.c_str(), a);
    if (n > 0) {
      std::string piece(static_cast<size_t>(n), '\0');
      std::snprintf(piece.data(), piece.size() + 1, fmt.c_str(), a);
      out += piece;
    }
    f = spec + 1;
  }
  return out;
}

u32 _STFS_PRINTF(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  const i32 args[4] = {I(db, Op(o, 2)), I(db, Op(o, 3)), I(db, Op(o, 4)), I(db, Op(o, 5))};
  const u8* s = T5VMStr_Get(db, Op(o, 1));
  const std::string format = s ? std::string(reinterpret_cast<const char*>(s + 2), std::min(s[1], s[0])) : "";
  // The finished text is passed as an argument to "%s", so percent signs left in it are not taken
  // as conversions.
  T5EVSTRACE("%s", T5Lib_FormatTrace(format.c_str(), args).c_str());
  return PutB(db, o, false);
}

u32 _STFS_SETCSVOPT(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  // Both strings must be exactly one character long; otherwise neither option byte is changed and
  // the result is FALSE.
  const bool ok = T5VMStr_GetLength(db, Op(o, 1)) == 1 && T5VMStr_GetLength(db, Op(o, 2)) == 1;
  if (ok) {
    u8* st = T5VM_Status(db);
    st[222] = static_cast<u8>(T5VMStr_GetText(db, Op(o, 1))[0]);
    st[223] = static_cast<u8>(T5VMStr_GetText(db, Op(o, 2))[0]);
  }
  return PutB(db, o, ok);
}

u32 _STFS_GETSYSINFO(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  const u8* st = T5VM_Status(db);
  const i32 item = I(db, Op(o, 1));
  u32 v = 0;
  // Items 0 to 5 come in pairs that read the same status word; the odd one of each pair is divided
  // by 1000 after the switch. An unknown item gives 0.
  switch (item) {
    case 0: case 1: v = T5_Get32(st + T5ST_TARGET); break;
    case 2: case 3: v = T5_Get32(st + T5ST_LAST); break;
    case 4: case 5: v = T5_Get32(st + T5ST_LONGEST); break;
    case 6: v = T5_Get32(st + T5ST_TICK); break;
    case 7: v = T5_Get32(st + T5ST_OVERRUNS); break;
    // These five items read the words that follow the overrun counter: item 8 lies 4 bytes behind
    // it and item 12 lies 20 bytes behind it.
    case 8: case 9: case 10: case 11: case 12: v = T5_Get32(st + T5ST_OVERRUNS + 4 * static_cast<u32>(item - 7)); break;
    case 13: v = (T5VM_State(db) & T5STATE_STOPPED) ? 1 : 0; break;
    case 14: {
      T5Heap* h = T5VM_GetHeap(db);
      v = h ? T5Heap_GetFreeSpace(h) : 0;
      break;
    }
    case 15: v = T5VM_GetTotalDBSize(db); break;
    case 16: v = T5_Get32(st + T5ST_SECONDS); break;
    case 17: v = (T5_Get32(st + T5ST_OPTIONS) & 0x10) ? 1 : 0; break;
    case 18: v = (T5_Get32(st + T5ST_OPTIONS) & 0x40) ? 1 : 0; break;
    case 19: v = T5_Get32(st + T5ST_BUILDMARK); break;
    case 20:  // breakpoints that stop the program: trace points only log
      for (u32 i = 0; i < 16; ++i) {
        // Each of the 16 entries takes 8 bytes, with its kind in the 16-bit word at offset 4. The
        // comparison adds 1 for each entry that counts.
        const u16 kind = T5_Get16(st + T5ST_BREAKS + 8 * i + 4);
        v += kind != T5BRK_FREE && kind != T5BRK_TRACE;
      }
      break;
    default: break;
  }
  // Whole division, so 2500 reads as 2.
  if (item == 1 || item == 3 || item == 5) v /= 1000;
  return PutI(db, o, v);
}

// ---- Status information of variables: (type code, index) first ----
u32 _STFS_VSISTAMP(u8* db, const u16* o, u32) {
  // The lock is tested before the map is touched, so a forced result also prevents the stamp; the
  // other setters below follow the same rule.
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  return PutB(db, o, T5Map_StampVSI(db, Op(o, 1), Op(o, 2)));
}
u32 _STFS_VSISTAMPGMT(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  return PutB(db, o, T5Map_StampVSIGMT(db, Op(o, 1), Op(o, 2)));
}
u32 _STFS_VSISETTIME(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  return PutB(db, o, T5Map_SetVSITime(db, Op(o, 1), Op(o, 2), D(db, Op(o, 3))));
}
u32 _STFS_VSISETDATE(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  return PutB(db, o, T5Map_SetVSIDate(db, Op(o, 1), Op(o, 2), D(db, Op(o, 3))));
}
u32 _STFS_VSIGETTIME(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  return PutI(db, o, T5Map_GetVSITime(db, Op(o, 1), Op(o, 2)));
}
u32 _STFS_VSIGETDATE(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  return PutI(db, o, T5Map_GetVSIDate(db, Op(o, 1), Op(o, 2)));
}
u32 _STFS_VSISETBIT(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  const u32 bit = D(db, Op(o, 3));
  // The range test comes first, so the map is not called for a bit outside 0 to 63. A negative
  // DINT becomes a large unsigned number and is refused with FALSE.
  return PutB(db, o, bit < 64 && T5Map_SetVSIBit(db, Op(o, 1), Op(o, 2), bit, B(db, Op(o, 4)) ? 1 : 0));
}
u32 _STFS_VSIGETBIT(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  const u32 bit = D(db, Op(o, 3));
  return PutB(db, o, bit < 64 && T5Map_GetVSIBit(db, Op(o, 1), Op(o, 2), bit));
}
u32 _STFS_VSICOPY(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_8)) return 1;
  // Destination and source of one type: the destination's type code names it.
  return PutB(db, o, T5Map_CopyVSI(db, Op(o, 1), Op(o, 2), Op(o, 4), B(db, Op(o, 5)), B(db, Op(o, 6))));
}

// ---- The variable map: references are database offsets of map items ----
namespace {
// Only an item of the map itself: any other reference, even one inside the
// database, names nothing.
const u8* MapItem(u8* db, u32 ref) {
  const u8* item = ref ? T5VM_Ref(db, ref) : nullptr;
  if (!item || !T5Map_CheckPointer(db, item)) return nullptr;
  u16 pos = 0;
  // The walk accepts only the exact start of an item, so a reference into the middle of one finds
  // no match. Its cost grows with the item's place in the map.
  for (const u8* it = T5Map_GetFirst(db, &pos); it; it = T5Map_GetNext(db, &pos))
    if (it == item) return item;
  return nullptr;
}
u32 PutText(u8* db, const u16* o, const char* text, u32 max) {
  if (Locked(db, Op(o, 0), T5LOCK_STRING)) return 1;
  // At most `max` characters are taken, so a name that fills its field without a terminator is not
  // read beyond it. The copy supplies the terminator that c_str() needs.
  const std::string t = text ? std::string(text, strnlen(text, max)) : "";
  T5VMStr_AscForceC(db, Op(o, 0), t.c_str());
  return 1;
}
}  // namespace

u32 _STFS_GETVARBYNAME(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  const std::string name = T5VMStr_GetText(db, Op(o, 1));
  // The result is the kind of reference that MapItem takes back in the three functions that return
  // an item's texts.
  return PutI(db, o, RefOf(db, T5Map_GetBySymbol(db, name.c_str())));
}
u32 _STFS_GETVARBYADDR(u8* db, const u16* o, u32) {
  if (ResLocked(db, o, T5LOCK_32)) return 1;
  return PutI(db, o, RefOf(db, T5Map_GetByIndex(db, Op(o, 1), Op(o, 2))));
}
u32 _STFS_GETVARSYMBOL(u8* db, const u16* o, u32) {
  const u8* item = MapItem(db, D(db, Op(o, 1)));
  // A reference that names no item writes an empty string, so the result does not keep the text of
  // an earlier call.
  return PutText(db, o, item ? T5Map_GetSymbol(db, item) : "", 255);
}
u32 _STFS_GETVARPROFILE(u8* db, const u16* o, u32) {
  const u8* item = MapItem(db, D(db, Op(o, 1)));
  return PutText(db, o, item ? T5Map_GetProfileName(db, item) : "", 16);
}
u32 _STFS_GETVARTYPENAME(u8* db, const u16* o, u32) {
  const u8* item = MapItem(db, D(db, Op(o, 1)));
  return PutText(db, o, item ? T5Map_GetTypeName(db, item) : "", 255);
}

// ---- AS-i: this controller's AS-i service answers 0 to each of them ----
u32 _STFS_ASIREADPP(u8* db, const u16* o, u32) { return PutI(db, o, 0); }
u32 _STFS_ASIREADPI(u8* db, const u16* o, u32) { return PutI(db, o, 0); }
u32 _STFS_ASIWRITEPP(u8* db, const u16* o, u32) { return PutB(db, o, false); }
u32 _STFS_ASISENDPAR(u8* db, const u16* o, u32) { return PutB(db, o, false); }
u32 _STFS_ASISTOREPI(u8* db, const u16* o, u32) { return PutB(db, o, false); }
