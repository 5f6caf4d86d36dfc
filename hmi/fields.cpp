// Field formatters: value -> the field's fixed-width text.
#include "hmi/fields.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/nvram.h"
#include "core/pgm.h"
#include "graphics/fonts.h"
#include "hmi/cls_common.h"

// Each power table keeps its highest usable digit position in element 0 and the weight of position
// n, counted from 1 at the right, in element n. So power_10[0] is 10, power_10[3] is 100, and a
// value of w digits is below element w + 1.
const u32 power_2[33] = {32,      1,       2,       4,        8,        16,       32,        64,        128,
                         256,     512,     1024,    2048,     4096,     8192,     16384,     32768,     65536,
                         131072,  262144,  524288,  1048576,  2097152,  4194304,  8388608,   16777216,  33554432,
                         67108864, 134217728, 268435456, 536870912, 1073741824, 2147483648u};
const u32 power_10[11] = {10, 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
const u32 power_16[9] = {8, 1, 16, 256, 4096, 65536, 1048576, 16777216, 268435456};

// A null result means the kind is not in the list; FLD_NumUpdate then falls back to power_10.
const u32* FLD_PowerTable(u8 kind) {
  switch (kind) {
    case FK_BIN:
    case FK_IP:
      return power_2;
    case FK_UDEC:
    case FK_SDEC:
    case FK_PASSWORD:
    case FK_UDEC_NOCHECK:  // decimal like kind 1, only the limits are skipped
      return power_10;
    case FK_HEX:
      return power_16;
    default:
      return nullptr;
  }
}

// Indexed by the low four bits of the format. FLD_TimeFormat expands A as the plain hour, H as the
// 12-hour one, X as A or P and s as a sign; characters it does not know, such as the colon, are
// copied.
const char* const time_tbl[6] = {"", "A:M", "A:M:S", "H:M X", "H:M:S X", "sA:M"};
// Indexed by format >> 4. Here y is a two-digit year, k a four-digit one and o a month name.
const char* const date_tbl[9] = {"", "m/d/y", "m/d/k", "d-o-y", "d-o-k", "d-m-y", "d-m-k", "y-m-d", "k-m-d"};
// Indexed by the low four bits of a timer's format; an empty entry gives an empty text. s is one
// digit of tenths, u three digits of thousandths.
const char* const sec_time_tbl[10] = {"M:S", "H:M:S", "", "H:M", "M:S.s", "H:M:S.s", "", "", "M:S.u", "H:M:S.u"};
const char* const month_tbl[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const Graphs[4] = {"Average", "Downsample", "Minimum", "Maximum"};

namespace {

char* Txt(FCB* f) { return reinterpret_cast<char*>(f->text); }

// Starts an edit with the working copy and the reference copy equal. Update_Register relies on
// curValue staying at the opening value, because that is what it returns to when the typed text is
// unusable.
void PrepareEdit(FCB* f, u32 value, u8 state) {
  f->editValue = f->curValue = value;
  f->editing = state;
  f->cursor = 0;
  f->keyState[0] = 0;
  f->keyState[1] = 255;
  f->decimalEntered = 0;
  f->digits = f->fracDigits = 0;
  f->expDigits = 0xFF;
}

}  // namespace

// Both the status bit and the program-wide setting are needed; with the setting off, a field
// marked as without data still shows its value.
bool FLD_NoData(const FCB* f) { return (f->status & 1) && PGM_bShowAsterixForNodata; }

// Writes n + 1 bytes, so the text buffer needs room for the terminator, and n must stay within 255
// because the length is stored in a byte.
void FLD_Fill(FCB* f, u32 n, char c) {
  std::memset(f->text, c, n);
  f->text[n] = 0;
  f->length = static_cast<u8>(n);
}

// ------------------------------------------------------------------ integers

void IntToStr(FCB* f, u32 value, int leading) {
  const u32* tbl = static_cast<const u32*>(f->table);
  if (!tbl) tbl = power_10;
  char* out = Txt(f);
  u32 n = 0;
  u32 mag = value;
  if (f->kind == FK_SDEC && static_cast<i32>(value) < 0) {
    out[n++] = '-';
    // Unsigned negation also covers the most negative value: 0x80000000 becomes 2147483648, which
    // a signed negation could not represent. The minus sign is written in addition to the width's
    // digits.
    mag = 0u - value;
  }
  // The format is the number of digits after the point, and the point is not counted in the width.
  // With width 5 and format 2, 1234 prints as "12.34" and 5 as "0.05".
  const u32 dec = f->format;
  bool written = false;
  for (u32 pos = f->width; pos >= 1; --pos) {
    if (dec && pos == dec) {
      out[n++] = '.';
      leading = 1;
    }
    u32 digit = 0;
    // Positions beyond the table have no weight that fits 32 bits, so their digit stays zero.
    if (pos <= tbl[0]) {
      const u32 w = tbl[pos];
      // The quotient is a single digit only if the value fits the width. The caller must check
      // that first, as FLD_NumUpdate does.
      digit = mag / w;
      mag -= digit * w;
    }
    // Leading zeros are dropped, except for the last digit and the one just before the point; once
    // the point is out, every following digit is printed.
    if (digit || leading || written || pos == 1 || pos == dec + 1) {
      out[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
      if (digit) written = true;
    }
  }
  out[n] = 0;
  f->length = static_cast<u8>(n);
}

void FLD_NumUpdate(FCB* f, u32 value, int reset) {
  const u32* tbl = FLD_PowerTable(f->kind);
  if (!tbl) tbl = power_10;
  f->table = tbl;
  int leading = (f->flags & 0x80) ? 1 : 0;
  // Opening an edit forces leading zeros, so the text has a character for each digit position
  // whatever the value.
  if (reset) {
    PrepareEdit(f, value, FE_OPENED);
    leading = 1;
  } else {
    f->editing = FE_IDLE;
  }
  if (FLD_NoData(f)) return FLD_Fill(f, f->width, '*');
  const u32 mag = (f->kind == FK_SDEC && static_cast<i32>(value) < 0) ? 0u - value : value;
  // The width is tested first because element width + 1 exists only below the table's top
  // position; at or above it any 32-bit value fits. With decimal width 3 the test is against 1000,
  // so 999 prints and 1000 gives "+++".
  if (f->width < tbl[0] && mag >= tbl[f->width + 1]) return FLD_Fill(f, f->width, '+');
  // Limits are not applied to an open edit, so a value outside them can still be shown and
  // changed.
  if (!f->editing && f->kind != FK_UDEC_NOCHECK) {
    if (f->kind == FK_SDEC) {
      if (static_cast<i32>(value) < f->minimum) return FLD_Fill(f, f->width, '<');
      if (static_cast<i32>(value) > f->maximum) return FLD_Fill(f, f->width, '>');
    } else {
      // The limits are stored as signed words, so for the unsigned kinds their bits are
      // reinterpreted before comparing.
      if (value < static_cast<u32>(f->minimum)) return FLD_Fill(f, f->width, '<');
      if (value > static_cast<u32>(f->maximum)) return FLD_Fill(f, f->width, '>');
    }
  }
  // This comes after the limit checks, so an idle out-of-range password shows the limit marks. The
  // stars fill the whole width and do not give away the number of digits.
  if (f->kind == FK_PASSWORD) return FLD_Fill(f, f->width, '*');
  IntToStr(f, value, leading);
}

// ------------------------------------------------------------------ floats

namespace {

// The room is integer digits plus decimals, one for the point if there are decimals, and four for
// an exponent such as "E+05". A sign is not included; PrintReal allows for it.
u32 FloatLength(const FCB* f) {
  u32 n = f->width + f->format;
  if (f->format) ++n;
  if (f->kind == FK_FLOATEXP) n += 4;
  return n;
}

// Prints v into the buffer within n characters (one more when negative).
void PrintReal(FCB* f, double v, u32 n) {
  char tmp[400];
  const int prec = f->format;
  const char conv = f->kind == FK_FLOATEXP ? 'E' : 'f';
  char fmt[16];
  if (f->flags & 0x80)
    std::snprintf(fmt, sizeof fmt, "%%0%u.%d%c", n, prec, conv);
  else
    std::snprintf(fmt, sizeof fmt, "%%.%d%c", prec, conv);
  int len = std::snprintf(tmp, sizeof tmp, fmt, v);
  // A failed print is given a length that cannot pass the size test below, so it ends in the '+'
  // fill.
  if (len < 0) len = static_cast<int>(sizeof tmp);
  const u32 allowed = n + (v < 0 ? 1 : 0);
  u32 ulen = static_cast<u32>(len);
  // snprintf returns the length it needed, not what it stored, so the second test keeps truncated
  // output from being copied.
  if (ulen <= allowed && ulen < sizeof tmp) {
    std::memcpy(f->text, tmp, ulen + 1);
    f->length = static_cast<u8>(ulen);
    return;
  }
  if (ulen == allowed + 1 && f->width == 0) {
    // ".25": the printed leading zero does not fit a field without integer digits.
    char* z = tmp[0] == '-' ? tmp + 1 : tmp;
    if (z[0] == '0') {
      // The moved count includes the terminator. With width 0 and format 2, "0.25" is one
      // character too long and becomes ".25", and "-0.25" becomes "-.25"; 1.25 has no zero to drop
      // and is filled with '+'.
      std::memmove(z, z + 1, std::strlen(z));
      std::memcpy(f->text, tmp, ulen);
      f->length = static_cast<u8>(ulen - 1);
      return;
    }
  }
  FLD_Fill(f, n, '+');
}

float BitsToFloat(u32 b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

}  // namespace

void FLD_FloatUpdate(FCB* f, u32 bits, int reset) {
  if (reset)
    PrepareEdit(f, bits, FE_OPENED);
  else
    f->editing = FE_IDLE;
  const u32 n = FloatLength(f);
  if (FLD_NoData(f)) return FLD_Fill(f, n, '*');
  // All exponent bits set means infinity or NaN. This must precede the limit checks, since a NaN
  // compares false with both limits and would reach the printer.
  if ((bits & 0x7F800000u) == 0x7F800000u) return FLD_Fill(f, n, 'e');
  const float v = BitsToFloat(bits);
  if (!f->editing) {
    // For this kind the integer limit members carry the bit patterns of floats, not whole numbers.
    if (v < BitsToFloat(static_cast<u32>(f->minimum))) return FLD_Fill(f, n, '<');
    if (v > BitsToFloat(static_cast<u32>(f->maximum))) return FLD_Fill(f, n, '>');
  }
  PrintReal(f, v, n);
}

void LrealToStr(FCB* f, double value, int) { PrintReal(f, value, FloatLength(f)); }

void FLD_LrealUpdate(FCB* f, u32 low, u32 high, int reset) {
  const u64 bits = (static_cast<u64>(high) << 32) | low;
  double v;
  std::memcpy(&v, &bits, 8);
  if (reset) {
    // The common edit members hold only the low word; the full double is kept in lEdit and lCur.
    PrepareEdit(f, low, FE_OPENED);
    f->lEdit = f->lCur = v;
  } else {
    f->editing = FE_IDLE;
  }
  const u32 fill = f->width + f->format;
  if (FLD_NoData(f)) return FLD_Fill(f, fill, '*');
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) return FLD_Fill(f, FloatLength(f), 'e');
  if (!f->editing) {
    if (v < f->lmin) return FLD_Fill(f, fill, '<');
    if (v > f->lmax) return FLD_Fill(f, fill, '>');
  }
  LrealToStr(f, v, 0);
}

// ------------------------------------------------------------------ text tables

u32 FLD_EnumCount(const FCB* f) {
  if (f->entries) return f->entryCount;
  const u8* t = static_cast<const u8*>(f->table);
  if (!t || f->tableLen < 4) return 0;
  // Form 0xFFFF holds target addresses: never valid in a downloaded table.
  if (LE_Get16(t) == 0xFFFF) return 0;
  const u32 count = LE_Get16(t + 2);
  // A table is a 4-byte head, with the form and the entry count, followed by 8-byte entries. The
  // count is cut to what the length can hold: 100 bytes allow at most 12 entries, whatever the
  // head says.
  const u32 fit = (f->tableLen - 4) / 8;
  return count < fit ? count : fit;
}

void FLD_ProgramTextTable(FCB* f, u32 offset) {
  f->wide = PGM_UnicodePresent ? 1 : 0;
  f->table = nullptr;
  f->tableLen = 0;
  // The block length counts only while the table pointer refers to the payload of text_table_bl.
  // Otherwise the room is 0, the table stays null and FLD_EnumCount reports no entries.
  const u32 blk = pPGM_TextTables == text_table_bl + BLK_HDR ? Blk_Len(text_table_bl) : 0;
  const u32 room = blk < TEXT_TABLE_BL_SIZE - BLK_HDR ? blk : TEXT_TABLE_BL_SIZE - BLK_HDR;
  // The offset must be below the room, which also keeps the subtraction for tableLen from
  // wrapping.
  if (pPGM_TextTables && offset < room) {
    f->table = pPGM_TextTables + offset;
    f->tableLen = room - offset;
  }
}

// Walks from table to table, taking each end as the next start, and writes the reason only when it
// returns false. The 64-bit position keeps the sums from wrapping near the top of the 32-bit
// range.
bool FLD_TextTablesWhole(const u8* t, u32 len, char* why, u32 whySize) {
  u64 at = 0;
  u32 table = 0;
  for (; at + 4 <= len; ++table) {
    if (LE_Get16(t + at) == 0xFFFF) return true;
    const u64 end = PGM_TextTableEnd(t, at);
    if (end > len) {
      std::snprintf(why, whySize, "text table %u (at byte %u) has %u entries and ends past its %u bytes (cut short)",
                    table + 1, static_cast<u32>(at), LE_Get16(t + at + 2), len);
      return false;
    }
    at = end;
  }
  // Fewer than 4 bytes are left here. That is accepted if nothing remains or if the rest begins
  // with the 0xFFFF form, for which two bytes are enough.
  if (at == len || (at + 2 <= len && LE_Get16(t + at) == 0xFFFF)) return true;
  std::snprintf(why, whySize, "its last %u bytes are less than a table's 4-byte head (cut short)",
                static_cast<u32>(len - at));
  return false;
}

// Does no range check: the index must be below FLD_EnumCount, which also guarantees that one of
// the two sources exists.
u32 FLD_EnumValue(const FCB* f, u32 index) {
  if (f->entries) return f->entries[index].value;
  return LE_Get32(static_cast<const u8*>(f->table) + 4 + 8 * index);
}

void EnumToStr(FCB* f, const u8* table, u32 index) {
  if (f->entries) {
    const char* s = index < f->entryCount ? f->entries[index].text : "";
    u32 n = 0;
    // Built-in entries are written one byte per character, even if the field is marked wide.
    for (; n < f->width && s[n]; ++n) f->text[n] = static_cast<u8>(FLD_NoData(f) ? '*' : s[n]);
    f->text[n] = 0;
    f->length = static_cast<u8>(n);
    return;
  }
  // An entry is a 32-bit value followed by the 32-bit offset of its text, hence the extra 4 bytes.
  const u32 off = LE_Get32(table + 4 + 8 * index + 4);
  const void* s = Cls_ProgramText(off);
  u32 n = 0;
  const bool wide = f->wide != 0;
  if (s) {
    for (; n < f->width; ++n) {
      const u32 c = wide ? LE_Get16(static_cast<const u8*>(s) + 2 * n) : static_cast<const u8*>(s)[n];
      // Any code below 4 ends a program text, not just zero; FLD_EnumSearch uses the same rule.
      if (c < 4) break;
      if (wide)
        LE_Put16(f->text + 2 * n, static_cast<u16>(FLD_NoData(f) ? '*' : c));
      else
        f->text[n] = static_cast<u8>(FLD_NoData(f) ? '*' : c);
    }
  }
  if (wide)
    LE_Put16(f->text + 2 * n, 0);
  else
    f->text[n] = 0;
  // The length counts characters, so a wide text takes twice as many bytes plus a two-byte
  // terminator.
  f->length = static_cast<u8>(n);
}

void FLD_EnumUpdate(FCB* f, u32 value, int reset) {
  const u32 count = FLD_EnumCount(f);
  if (count == 0) {
    // No usable entries: an empty field that edits nothing.
    if (reset) PrepareEdit(f, 0, FE_OPENED); else f->editing = FE_IDLE;
    f->text[0] = 0;
    if (f->wide) f->text[1] = 0;
    f->length = 0;
    return;
  }
  // Picks the first entry whose value is not below the given one, or the last entry if there is
  // none. With values 0, 10 and 20, a 7 shows the entry for 10 and a 25 the entry for 20.
  u32 index = count - 1;
  for (u32 i = 0; i < count; ++i) {
    if (FLD_EnumValue(f, i) >= value) {
      index = i;
      break;
    }
  }
  if (reset)
    PrepareEdit(f, index, FE_OPENED);
  else
    f->editing = FE_IDLE;
  EnumToStr(f, static_cast<const u8*>(f->table), index);
}

i32 FLD_EnumSearch(const FCB* f, const char* text) {
  const u32 count = FLD_EnumCount(f);
  if (f->entries) {
    for (u32 i = 0; i < count; ++i)
      if (std::strcmp(f->entries[i].text, text) == 0) return static_cast<i32>(i);
    return -1;
  }
  const u8* t = static_cast<const u8*>(f->table);
  for (u32 i = 0; i < count; ++i) {
    const auto* s = static_cast<const u8*>(Cls_ProgramText(LE_Get32(t + 8 + 8 * i)));
    // Wide program texts are skipped, so a search in such a table returns -1.
    if (!s || f->wide) continue;
    u32 n = 0;
    while (s[n] >= 4 && text[n] && s[n] == static_cast<u8>(text[n])) ++n;
    // Both strings must end together, so a text that is only the beginning of the other does not
    // match.
    if (s[n] < 4 && !text[n]) return static_cast<i32>(i);
  }
  return -1;
}

// Only the edit state changes here; the text itself and the numeric edit members are left alone.
void FLD_LitUpdate(FCB* f, int reset) {
  if (reset) {
    f->editing = FE_OPENED;
    f->keyState[0] = 0;
    f->keyState[1] = 255;
    f->cursor = 0;
  } else {
    f->editing = FE_IDLE;
  }
}

// ------------------------------------------------------------------ IP

void IPToStr(FCB* f, u32 address, int leading) {
  char* out = Txt(f);
  u32 n = 0;
  const bool nodata = FLD_NoData(f);
  // The highest byte is printed first. With leading zeros an octet of 7 becomes "007"; without
  // data the digits turn into stars but the dots stay.
  for (int b = 3; b >= 0; --b) {
    const u32 octet = (address >> (8 * b)) & 0xFF;
    char d[4];
    if (leading)
      std::snprintf(d, sizeof d, "%03u", octet);
    else
      std::snprintf(d, sizeof d, "%u", octet);
    for (char* p = d; *p; ++p) out[n++] = nodata ? '*' : *p;
    if (b) out[n++] = '.';
  }
  out[n] = 0;
  f->length = static_cast<u8>(n);
}

void FLD_IPUpdate(FCB* f, u32 address, int reset) {
  f->table = power_10;
  if (reset) {
    PrepareEdit(f, address, FE_PARTS);
    f->part = 3;
    f->cursor = 1;
    f->step = 1;
  } else {
    f->editing = FE_IDLE;
  }
  // An open edit always uses three digits per octet, so each part sits at a fixed place in the
  // text.
  IPToStr(f, address, (reset || (f->flags & 0x80)) ? 1 : 0);
}

// ------------------------------------------------------------------ time and date

const char* FLD_TimeFormatString(const FCB* f) {
  // Any set bit in the upper four makes the field a date, and the lower four are then ignored:
  // 0x35 selects date_tbl[3].
  if (f->format > 15) {
    const u32 d = f->format >> 4;
    return d <= 8 ? date_tbl[d] : "";
  }
  const u32 t = f->format & 0x0F;
  return (t >= 1 && t <= 5) ? time_tbl[t] : "";
}

void FLD_TimeFormat(FCB* f) {
  const char* fmt = FLD_TimeFormatString(f);
  const bool nodata = FLD_NoData(f);
  char* out = Txt(f);
  u32 n = 0;
  // The three words serve both uses: second, minute and hour for a time, or day, month and year
  // for a date.
  const u16 sec = f->timeEdit[0], min = f->timeEdit[1], hr = f->timeEdit[2];
  auto two = [&](u32 v) {
    out[n++] = nodata ? '*' : static_cast<char>('0' + (v / 10) % 10);
    out[n++] = nodata ? '*' : static_cast<char>('0' + v % 10);
  };
  const bool isDate = f->format > 15;
  for (const char* p = fmt; *p; ++p) {
    switch (*p) {
      // Hours and minutes are printed as magnitudes, because a negative offset shows its sign
      // through the s letter.
      case 'A': two(static_cast<i16>(hr) < 0 ? -static_cast<i16>(hr) : hr); break;
      // Hours 0 and 12 both print as 12, and 13 prints as 01.
      case 'H': two(hr % 12 == 0 ? 12 : hr % 12); break;
      case 'M': two(static_cast<i16>(min) < 0 ? -static_cast<i16>(min) : min); break;
      case 'S': two(sec); break;
      case 'd': two(sec); break;
      case 'm': two(min); break;
      case 'y': two(hr % 100); break;
      case 'k': {
        const char* s = nullptr;
        if (nodata) s = "****";
        else if (hr < 1996) s = "<<<<";
        else if (hr > 2195) s = ">>>>";
        if (s) {
          std::memcpy(out + n, s, 4);
        } else {
          // The size of 5 includes a terminator, which the next character or the final zero
          // overwrites.
          std::snprintf(out + n, 5, "%04u", hr);
        }
        n += 4;
        break;
      }
      case 'o': {
        const char* m = (min >= 1 && min <= 12) ? month_tbl[min - 1] : "???";
        for (int i = 0; i < 3; ++i) out[n++] = nodata ? '*' : m[i];
        break;
      }
      case 'X': out[n++] = hr >= 12 ? 'P' : 'A'; break;
      case 's':
        // While editing, the parts hold magnitudes, so the original sign comes from tzNegative,
        // and tzChanged inverts it: a negative offset with tzChanged set shows '+'.
        out[n++] = ((f->tzNegative != 0 || static_cast<i16>(hr) < 0 || static_cast<i16>(min) < 0) != (f->tzChanged != 0))
                       ? '-'
                       : '+';
        break;
      default: out[n++] = *p; break;
    }
    (void)isDate;
  }
  out[n] = 0;
  f->length = static_cast<u8>(n);
}

// These widths must agree with what FLD_TimeFormat writes for each letter; anything that is not a
// value letter counts as 0.
u8 FLD_TimeLetterWidth(char c) {
  switch (c) {
    case 'A': case 'H': case 'M': case 'S': case 'd': case 'm': case 'y': return 2;
    case 'k': return 4;
    case 'o': return 3;
    case 'X': case 's': return 1;
    default: return 0;
  }
}

void FLD_TimeUpdate(FCB* f, const u8 time[6], int reset) {
  for (int i = 0; i < 3; ++i) f->timeEdit[i] = LE_Get16(time + 2 * i);
  if (reset) {
    PrepareEdit(f, 0, FE_CURSOR);
    // The reference copy is taken before the sign is stripped below, so timeCur keeps the signed
    // parts.
    for (int i = 0; i < 3; ++i) f->timeCur[i] = f->timeEdit[i];
    f->tzChanged = 0;
    f->tzNegative = 0;
    // A negative offset is edited as its magnitude; Enter puts the sign back.
    const bool zone = FLD_TimeFormatString(f)[0] == 's';
    if (zone && static_cast<i16>(f->timeEdit[2]) < 0) {
      // Bit 0 records a negative hour and bit 1 a negative minute, so each part's sign is
      // remembered separately.
      f->tzNegative |= 1;
      f->timeEdit[2] = static_cast<u16>(-static_cast<i16>(f->timeEdit[2]));
    }
    if (zone && static_cast<i16>(f->timeEdit[1]) < 0) {
      f->tzNegative |= 2;
      f->timeEdit[1] = static_cast<u16>(-static_cast<i16>(f->timeEdit[1]));
    }
    f->cursor = 1;
    f->part = 0;
    f->partWidth = FLD_TimeLetterWidth(FLD_TimeFormatString(f)[0]);
  } else {
    f->editing = FE_IDLE;
  }
  FLD_TimeFormat(f);
}

// ------------------------------------------------------------------ seconds timers

namespace {
// These four tables are indexed by resolution: counts of whole seconds, tenths, hundredths or
// thousandths. The divisors are counts per hour or minute; the maxima are the largest hours or
// minutes that fit 32 bits, such as 4294967295 / 3600 = 1193046.
constexpr u32 kHourDiv[4] = {3600, 36000, 360000, 3600000};
constexpr u32 kMinDiv[4] = {60, 600, 6000, 60000};
constexpr u32 kHourMax[4] = {1193046, 119304, 11930, 1193};
constexpr u32 kMinMax[4] = {71582788, 7158278, 715827, 71582};

u32 DecLen(u32 v) {
  u32 n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

const char* SecLayout(const FCB* f) {
  const u32 i = f->format & 0x0F;
  return i < 10 ? sec_time_tbl[i] : "";
}
// The mask limits the result to 0-3, so it can index the four-element tables directly.
u32 SecRes(const FCB* f) { return (f->format >> 4) & 3; }
}  // namespace

// The leading unit is as wide as the field's maximum needs: at whole seconds, a maximum of 360000
// is 100 hours and takes three digits. Minutes get two digits after hours but are sized the same
// way when they lead.
u32 GetSecTimerFieldSize(const FCB* f, char c) {
  const u32 res = SecRes(f);
  const bool hasH = std::strchr(SecLayout(f), 'H') != nullptr;
  switch (c) {
    case 'H': return DecLen(static_cast<u32>(f->maximum) / kHourDiv[res]);
    case 'M': return hasH ? 2 : DecLen(static_cast<u32>(f->maximum) / kMinDiv[res]);
    case 'S': return 2;
    case 's': return 1;
    case 'u': return 3;
    default: return 0;
  }
}

// Checks the leading unit by itself; the lower parts can still push the total over, which
// FLD_TimeConvert tests at the end.
bool SecTimerFits(char unit, u32 count, u32 resolution) {
  if (resolution > 3) return false;
  if (unit == 'H') return count <= kHourMax[resolution];
  if (unit == 'M') return count <= kMinMax[resolution];
  return true;
}

void FLD_SecTimeUpdate(FCB* f, u32 value, int reset) {
  if (reset) {
    PrepareEdit(f, value, FE_PARTS);
    f->cursor = 1;
  } else {
    f->editing = FE_IDLE;
  }
  const char* lay = SecLayout(f);
  const u32 res = SecRes(f);
  const bool hasH = std::strchr(lay, 'H') != nullptr;
  const bool nodata = FLD_NoData(f);
  // Split the count into parts from the leading unit down.
  u32 rest = value;
  u32 parts[5] = {};  // H M S s u
  // Counts per second. At resolution 2, 12345 splits into 123 seconds and 45 hundredths, and the
  // layout "M:S.s" shows "2:03.4"; the fraction is cut off, not rounded.
  const u32 sub = res == 0 ? 1 : (res == 1 ? 10 : (res == 2 ? 100 : 1000));
  const u32 secs = rest / sub;
  const u32 frac = rest % sub;
  if (hasH) {
    parts[0] = secs / 3600;
    parts[1] = (secs / 60) % 60;
  } else {
    // Without an hour part the minutes are not reduced modulo 60, so 90 minutes show as 90.
    parts[1] = secs / 60;
  }
  parts[2] = secs % 60;
  // tenths and thousandths of the fraction
  parts[3] = sub >= 10 ? frac / (sub / 10) : 0;
  parts[4] = sub == 1000 ? frac : frac * (1000 / sub);
  char* out = Txt(f);
  u32 n = 0;
  bool first = true;
  for (const char* p = lay; *p; ++p) {
    const char c = *p;
    int idx = -1;
    switch (c) {
      case 'H': idx = 0; break;
      case 'M': idx = 1; break;
      case 'S': idx = 2; break;
      case 's': idx = 3; break;
      case 'u': idx = 4; break;
      default: break;
    }
    if (idx < 0) {
      out[n++] = c;
      continue;
    }
    const u32 digits = GetSecTimerFieldSize(f, c);
    char tmp[16];
    // Only the leading part may go without padding, and only outside an edit. The digit count is a
    // minimum, so a value above the maximum makes the text longer.
    const bool pad = !first || f->editing || (f->flags & 0x80);
    if (pad)
      std::snprintf(tmp, sizeof tmp, "%0*u", static_cast<int>(digits), parts[idx]);
    else
      std::snprintf(tmp, sizeof tmp, "%u", parts[idx]);
    for (char* q = tmp; *q && n < 250; ++q) out[n++] = nodata ? '*' : *q;
    first = false;
  }
  out[n] = 0;
  f->length = static_cast<u8>(n);
  (void)rest;
}

// Reads back the text written by FLD_SecTimeUpdate. The output is set only on success, and a part
// without digits counts as 0.
bool FLD_TimeConvert(const FCB* f, const char* text, u32* value) {
  const char* lay = SecLayout(f);
  const u32 res = SecRes(f);
  u64 parts[5] = {};
  const char* t = text;
  bool first = true;
  for (const char* p = lay; *p; ++p) {
    int idx = -1;
    switch (*p) {
      case 'H': idx = 0; break;
      case 'M': idx = 1; break;
      case 'S': idx = 2; break;
      case 's': idx = 3; break;
      case 'u': idx = 4; break;
      default: break;
    }
    if (idx < 0) continue;
    u64 acc = 0;
    while (*t >= '0' && *t <= '9') {
      acc = acc * 10 + static_cast<u32>(*t - '0');
      // Stopping at each digit keeps the 64-bit sum from overflowing on long input and makes the
      // narrowing cast below exact.
      if (acc > 0xFFFFFFFFu) return false;
      ++t;
    }
    if (*t == ':' || *t == '.') ++t;
    if (first && (idx == 0 || idx == 1) && !SecTimerFits(idx == 0 ? 'H' : 'M', static_cast<u32>(acc), res))
      return false;
    first = false;
    parts[idx] = acc;
  }
  u64 v = 0;
  switch (res) {
    case 0: v = 3600 * parts[0] + 60 * parts[1] + parts[2]; break;
    // Each layout has either s or u, so one of the two fraction terms is zero. Digits finer than
    // the resolution are dropped by the division.
    case 1: v = 36000 * parts[0] + 600 * parts[1] + 10 * parts[2] + parts[3] + parts[4] / 100; break;
    case 2: v = 360000 * parts[0] + 6000 * parts[1] + 100 * parts[2] + 10 * parts[3] + parts[4] / 10; break;
    default: v = 3600000 * parts[0] + 60000 * parts[1] + 1000 * parts[2] + 100 * parts[3] + parts[4]; break;
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<u32>(v);
  return true;
}

// Takes the typed time only if it converts and lies within the unsigned limits; otherwise the edit
// goes back to the value it was opened with.
void Update_Register(FCB* f) {
  u32 v = 0;
  if (FLD_TimeConvert(f, Txt(f), &v) && v >= static_cast<u32>(f->minimum) && v <= static_cast<u32>(f->maximum))
    f->editValue = v;
  else
    f->editValue = f->curValue;
}

// ------------------------------------------------------------------ bars

void FLD_BarUpdate(FCB* f, u32 value, int reset) {
  // Unlike the other update functions, this one leaves the edit state unchanged when reset is
  // zero.
  if (reset) PrepareEdit(f, value, FE_OPENED);
  const u32 lo = static_cast<u32>(f->minimum), hi = static_cast<u32>(f->maximum);
  const u32 range = hi - lo;
  u32 steps = 0;
  if (range) {
    // Each cell has five steps, and adding half the range rounds to the nearest. With limits 0 to
    // 100 and width 10, 33 gives (50 + 1650) / 100 = 17 steps. Testing for a value below the
    // minimum first keeps the subtraction from wrapping.
    const u64 s = value < lo ? 0 : (static_cast<u64>(range) / 2 + static_cast<u64>(f->width) * 5 * (value - lo)) / range;
    steps = static_cast<u32>(s > f->width * 5u ? f->width * 5u : s);
  }
  f->step = steps;
  // Code 14 is a full cell and 10 to 13 are one to four steps, so 17 steps become three 14s, an 11
  // and spaces.
  for (u32 i = 0; i < f->width; ++i) {
    if (steps >= 5) {
      f->text[i] = 14;
      steps -= 5;
    } else if (steps) {
      f->text[i] = static_cast<u8>(9 + steps);
      steps = 0;
    } else {
      f->text[i] = ' ';
    }
  }
  f->text[f->width] = 0;
  f->length = f->width;
}

void ModGraphField(FCB* f) {
  // The mask keeps the index within the four names whatever the edit value is; the longest name,
  // with its terminator, fits the 12 bytes.
  const char* name = Graphs[f->editValue & 3];
  std::snprintf(Txt(f), 12, "%s", name);
  f->length = static_cast<u8>(std::strlen(Txt(f)));
}
