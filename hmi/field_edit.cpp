// Field editors and the key filter.
#include "hmi/field_edit.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns keypad codes into edits of a data field, with one editor for each family of field kinds.
// Most editors first pass the key through KeyFilter, which drops keys the kind does not take and
// resolves multi-tap letters; the enumeration, time, bar and graph editors read the code directly.
// Working state sits in the FCB between calls: the pending value, the text, the cursor and the
// edit mode in `editing`. The pending value normally reaches the caller's variable only on Enter,
// though the bar editor writes it at each step. Shift and caps are globals, so they are shared by
// whatever field is being edited.
u8 sft_key = 0;
// Caps stays on until toggled again or until Enter or Escape, whereas shift lasts for one typed
// character.
u8 caps_key = 0;

// Multi-tap sets: the first byte of a row is the number of codes after it, and KeyFilter cycles
// through just that many. Rows 9 and 10 start with a key code (18, 19) instead of a character, so
// the first tap gives the digit and later taps the hexadecimal letters.
const u8 ext_key[13][10] = {
    {6, ' ', 'Q', 'Z', 'q', 'z', '1'},
    {7, 'A', 'B', 'C', 'a', 'b', 'c', '2'},
    {7, 'D', 'E', 'F', 'd', 'e', 'f', '3'},
    {7, 'G', 'H', 'I', 'g', 'h', 'i', '4'},
    {7, 'J', 'K', 'L', 'j', 'k', 'l', '5'},
    {7, 'M', 'N', 'O', 'm', 'n', 'o', '6'},
    {7, 'P', 'R', 'S', 'p', 'r', 's', '7'},
    {7, 'T', 'U', 'V', 't', 'u', 'v', '8'},
    {7, 'W', 'X', 'Y', 'w', 'x', 'y', '9'},
    {4, 18, 'A', 'B', 'C'},
    {4, 19, 'D', 'E', 'F'},
    {7, '+', '-', '*', '/', '=', '(', ')'},
    {9, '.', '?', ':', ';', ',', '\'', '"', '$', '@'},
};
// Indexed by the digit itself, so '0' gives ')' and '5' gives '%'.
const char shift_codes[11] = ")!@#$%^&*(";

namespace {

// Key codes 1 to 56 have a table entry; KeyFilter treats higher codes separately.
constexpr u32 kRowLen = 56;

// Rows derived from what each kind's editor takes and what the numeric keypad
// offers it: control keys, the digits the base allows, sign and point.
constexpr std::array<std::array<u8, kRowLen>, 19> MakeKeyRows() {
  std::array<std::array<u8, kRowLen>, 19> t{};
  auto pass = [&t](u32 row, u32 key) { t[row][key - 1] = static_cast<u8>(key); };
  auto control = [&](u32 row, bool arrows) {
    pass(row, 13);
    pass(row, 27);
    if (arrows)
      for (u32 k = 28; k <= 31; ++k) pass(row, k);
  };
  auto digits = [&](u32 row, u32 n) {
    for (u32 k = 16; k < 16 + n; ++k) pass(row, k);
  };
  for (u32 row : {0u, 1u, 2u, 3u, 8u, 11u, 13u}) control(row, true);
  // Codes 16 and 17 are the digits 0 and 1, all that base 2 can use.
  digits(0, 2);
  for (u32 row : {1u, 2u, 3u, 8u, 11u, 13u}) digits(row, 10);
  pass(2, 14);
  t[3][18 - 1] = 128 + 9;  // digit 2 then A-C
  t[3][19 - 1] = 128 + 10; // digit 3 then D-F
  for (u32 row : {4u, 5u, 15u}) {
    control(row, false);
    digits(row, 10);
    pass(row, 14);
    pass(row, 15);
    pass(row, 32);
  }
  // Texts from the numeric keypad: multi-tap letters.
  control(6, true);
  pass(6, 8);
  // Keys 17 to 25 map to ext_key rows 0 to 8, so key 18 becomes 129 and taps through the row
  // starting with 'A'.
  for (u32 k = 17; k <= 25; ++k) t[6][k - 1] = static_cast<u8>(128 + k - 17);
  t[6][14 - 1] = 128 + 11;
  t[6][15 - 1] = 128 + 12;
  pass(6, 32);
  control(7, false);
  pass(7, 30);
  pass(7, 31);
  control(9, true);
  control(10, true);
  digits(10, 10);
  pass(10, 15);
  // The copies must follow the last change to row 6, or the other two text kinds would miss keys.
  t[16] = t[6];
  t[17] = t[6];
  return t;
}
constexpr auto kKeyRows = MakeKeyRows();

bool IsTextKind(u8 kind) { return kind == FK_TEXT || kind == 16 || kind == 17; }

// Characters with no shifted partner come back unchanged. Letters are handled by the caller,
// because their case also depends on caps.
char ShiftChar(char c) {
  switch (c) {
    case '\'': return '"';
    case ',': return '<';
    case '-': return '_';
    case '.': return '>';
    case '/': return '?';
    case ';': return ':';
    case '=': return '+';
    case '[': return '{';
    case '\\': return '|';
    case ']': return '}';
    default: break;
  }
  if (c >= '0' && c <= '9') return shift_codes[c - '0'];
  return c;
}

char* Txt(FCB* f) { return reinterpret_cast<char*>(f->text); }

}  // namespace

// Null for a kind outside the table; KeyFilter then drops codes 1 to 56.
const u8* FLD_KeyRow(u8 kind) { return kind < 19 ? kKeyRows[kind].data() : nullptr; }

// Rewrites *key to the code the editor should act on, or 0 when the key is dropped or fully
// handled here. The result is 1 for a new key and 0 for a multi-tap repeat, so the editor knows
// whether to append or replace. state[0] holds the last raw key and state[1] the next position in
// its tap set; 255 in state[1] makes the next press count as new.
u32 KeyFilter(u8 state[2], u8* key, u8 kind) {
  u8 k = *key;
  bool fresh = state[1] == 255 || k != state[0];
  if (IsTextKind(kind)) {
    switch (k) {
      case FKEY_SHIFT:
        // With 254 in state[1] the shift and caps keys are swallowed without toggling anything.
        if (state[1] != 254) sft_key ^= 1;
        *key = 0;
        return 0;
      case FKEY_CAPS:
        if (state[1] != 254) caps_key ^= 1;
        *key = 0;
        return 0;
      case FKEY_RELEASE:
        sft_key = 0;
        *key = 0;
        return 0;
      case 250: case 251: case 252:
        *key = 0;
        return 0;
      case FKEY_ENTER:
      case FKEY_ESCAPE:
        // Both modifiers are cleared when editing ends, since they are global and would otherwise
        // carry over into the next text field.
        sft_key = caps_key = 0;
        state[0] = k;
        state[1] = 0;
        return 1;
      case FKEY_BACKSPACE:
        // Backspace comes out as 0, so a text editor has to test for it before calling the filter.
        sft_key = 0;
        *key = 0;
        return 0;
      default: break;
    }
    if (k >= 32) {
      // Typed on the alphanumeric keypad.
      char c = static_cast<char>(k);
      // Shift inverts caps for letters: with caps off it gives capitals, with caps on small
      // letters. Other characters go through ShiftChar whatever caps says.
      if (sft_key) {
        if (c >= 'A' && c <= 'Z') {
          if (caps_key) c = static_cast<char>(c - 'A' + 'a');
        } else if (c >= 'a' && c <= 'z') {
          if (!caps_key) c = static_cast<char>(c - 'a' + 'A');
        } else {
          c = ShiftChar(c);
        }
        sft_key = 0;
      } else if (!caps_key && c >= 'A' && c <= 'Z') {
        // The keypad sends capitals, so with caps and shift both off 'A' is turned into 'a'.
        c = static_cast<char>(c - 'A' + 'a');
      }
      *key = static_cast<u8>(c);
      // The raw key is stored rather than the converted character, because the next call compares
      // raw codes.
      state[0] = k;
      state[1] = 0;
      return 1;
    }
  }
  const u8* row = FLD_KeyRow(kind);
  u8 t = 0;
  if (k >= 1 && k <= kRowLen)
    t = row ? row[k - 1] : 0;
  else if (k > kRowLen && k < 250 && !IsTextKind(kind))
    t = k;  // hexadecimal letter keys and other codes: the editor decides
  if (t == 0) {
    *key = 0;
    return 0;
  }
  // Plain keys report 1 even when pressed twice in a row, so typing 5 and 5 gives 55 and not a
  // replacement.
  if (t < 128) {
    *key = t;
    state[0] = k;
    state[1] = 0;
    return 1;
  }
  const u8* g = ext_key[(t - 128) % 13];
  if (fresh) {
    state[0] = k;
    state[1] = 0;
  }
  // Example with key 18 in a text field: the first tap yields 'A', sets state[1] to 1 and returns
  // 1; the second yields 'B' and returns 0. After the seventh code the position wraps to 0 and 'A'
  // comes round again.
  const u8 at = state[1] < g[0] ? state[1] : 0;
  *key = g[1 + at];
  state[1] = static_cast<u8>((at + 1) % g[0]);
  return fresh ? 1 : 0;
}

// ------------------------------------------------------------------ integers

namespace {

u32 Base(u8 kind) { return kind == FK_BIN ? 2 : (kind == FK_HEX ? 16 : 10); }

// Entry 0 of a power table is its highest usable index, and entry n is the weight of digit n from
// the right, with 1 for units. Kinds without their own table count in tens.
const u32* Table(const FCB* f) {
  const u32* t = FLD_PowerTable(f->kind);
  return t ? t : power_10;
}

// Weight that needs one digit more than the width (0: no such weight in 32 bits).
u64 WidthLimit(const FCB* f) {
  const u32* t = Table(f);
  if (f->width >= t[0]) return 0x100000000ull;
  // For a decimal width of 3 this is entry 4, 1000, so 999 is the largest value that fits.
  return t[f->width + 1];
}

bool IsDigitChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The limits are stored signed and reinterpreted for unsigned kinds, so the comparison has to
// follow the kind.
bool InLimits(const FCB* f, u32 v) {
  if (f->kind == FK_UDEC_NOCHECK) return true;
  if (f->kind == FK_SDEC) return static_cast<i32>(v) >= f->minimum && static_cast<i32>(v) <= f->maximum;
  return v >= static_cast<u32>(f->minimum) && v <= static_cast<u32>(f->maximum);
}

u64 Magnitude(const FCB* f, u32 v) {
  // Negating in 64 bits lets the lowest 32-bit value become 2147483648 instead of overflowing.
  if (f->kind == FK_SDEC && static_cast<i32>(v) < 0) return static_cast<u64>(-static_cast<i64>(static_cast<i32>(v)));
  return v;
}

// Digit position from the right (1 = units) of the cursor; 0 when not on a digit.
u32 PosFromRight(FCB* f) {
  const char* t = Txt(f);
  const u32 len = std::strlen(t);
  if (f->cursor < 1 || f->cursor > len || !IsDigitChar(t[f->cursor - 1])) return 0;
  // Separators are not counted: in "12.34" with the cursor on the 2, the digits 2, 3 and 4 give
  // position 3.
  u32 pos = 0;
  for (u32 i = f->cursor - 1; i < len; ++i)
    if (IsDigitChar(t[i])) ++pos;
  return pos;
}

// Counterpart of PosFromRight, run after the text has been rebuilt. Counting from the right keeps
// the cursor on the same weight when the text grows or shrinks on the left. It also sets `step` to
// that weight, or to 0 when the table has no such position, and the editors refuse to change a
// digit while step is 0.
void CursorToPos(FCB* f, u32 pos) {
  const char* t = Txt(f);
  const u32 len = std::strlen(t);
  u32 seen = 0;
  for (u32 i = len; i-- > 0;) {
    if (IsDigitChar(t[i]) && ++seen == pos) {
      f->cursor = static_cast<u8>(i + 1);
      break;
    }
  }
  const u32* tb = Table(f);
  f->step = pos >= 1 && pos <= tb[0] ? tb[pos] : 0;
}

void NumText(FCB* f) {
  if (f->kind == FK_PASSWORD) {
    // While typing, one asterisk stands for each digit entered, so leading zeros show up too.
    const u32 n = f->editing == FE_CURSOR ? f->width : f->digits;
    FLD_Fill(f, n, '*');
    return;
  }
  f->table = Table(f);
  IntToStr(f, f->editValue, (f->editing != FE_TYPING || (f->flags & 0x80)) ? 1 : 0);
}

void EnterCursorMode(FCB* f) {
  if (f->editing == FE_CURSOR) return;
  f->editing = FE_CURSOR;
  // The text is rebuilt after the mode change, because its layout depends on the mode, and before
  // the cursor is placed, because CursorToPos scans the text.
  NumText(f);
  CursorToPos(f, 1);
}

}  // namespace

// Edits integers in two modes: typing appends digits to editValue, cursor mode changes the digit
// under the cursor. A change that breaks the width or the 32-bit range is refused. The field's
// limits are tested on Enter and on the up and down keys but not while digits are typed, since a
// number may be out of range until it is complete.
u32 FLD_NumEdit(FCB* f, u32* value, u8 key) {
  const u32 isNew = KeyFilter(f->keyState, &key, f->kind);
  if (key < 13 || key > 70) return FED_IGNORED;
  const u32 base = Base(f->kind);
  const u64 limit = WidthLimit(f);
  if (key == FKEY_ENTER) {
    // A value outside the limits leaves *value as it was, yet the result is still FED_ENTER and
    // editing ends.
    if (InLimits(f, f->editValue)) *value = f->editValue;
    f->editing = FE_IDLE;
    return FED_ENTER;
  }
  if (key == FKEY_ESCAPE) {
    f->editing = FE_IDLE;
    return FED_ESCAPE;
  }
  i32 digit = -1;
  if (key >= FKEY_0 && key <= FKEY_9) digit = key - FKEY_0;
  if (f->kind == FK_HEX && key >= 65 && key <= 70) digit = key - 55;
  if (digit >= 0) {
    if (static_cast<u32>(digit) >= base) return FED_IGNORED;
    const u32 d = static_cast<u32>(digit);
    // The first digit after opening starts a new number instead of extending the one shown.
    if (f->editing == FE_OPENED || f->editing == FE_IDLE) {
      f->editValue = 0;
      f->editing = FE_TYPING;
      f->step = 1;
      f->digits = 0;
    } else if (!isNew && f->editing == FE_TYPING) {
      // A multi-tap repeat replaces the digit just typed.
      f->editValue /= base;
      if (f->digits) --f->digits;
    }
    u32 nv = 0;
    if (f->editing == FE_TYPING) {
      const u32 old = f->editValue;
      // Passwords are limited by the count of typed digits, because leading zeros do not show in
      // the value.
      if (f->kind == FK_PASSWORD && f->digits >= f->width) return FED_IGNORED;
      if (f->kind == FK_SDEC) {
        const i32 o = static_cast<i32>(old);
        if (o < 0) {
          // A negative number grows downwards, so the digit is subtracted: -12 followed by 3
          // becomes -123. The tests stop just short of overflow, as -214748364 takes a final 8 and
          // 214748364 only a 7.
          if (o < -214748364 || (o == -214748364 && d > 8)) return FED_IGNORED;
          nv = static_cast<u32>(o * 10 - static_cast<i32>(d));
        } else {
          if (o > 214748364 || (o == 214748364 && d > 7)) return FED_IGNORED;
          nv = static_cast<u32>(o * 10 + static_cast<i32>(d));
        }
      } else {
        const u32* tb = Table(f);
        // A value that reaches this weight already fills the width: at width 3 it is 100, so no
        // fourth digit is taken.
        const u32 top = tb[f->width < tb[0] ? (f->width ? f->width : 1) : tb[0]];
        if (old >= top && f->kind != FK_PASSWORD) return FED_IGNORED;
        const u64 wide = static_cast<u64>(old) * base + d;
        if (wide > 0xFFFFFFFFull) return FED_IGNORED;
        nv = static_cast<u32>(wide);
      }
      if (Magnitude(f, nv) >= limit) return FED_IGNORED;
      f->editValue = nv;
      ++f->digits;
      NumText(f);
      f->cursor = f->length;
      return FED_CHANGED;
    }
    // Cursor mode: replace the digit under the cursor.
    if (!f->step) return FED_IGNORED;
    const u64 mag = Magnitude(f, f->editValue);
    const u64 cur = (mag / f->step) % base;
    // Swaps one digit by adding the difference times its weight. With 427, step 10 and new digit 5
    // the old digit is 2, so 427 + 30 = 457. The work is done on the magnitude and the sign is put
    // back afterwards.
    const i64 nmag = static_cast<i64>(mag) + (static_cast<i64>(d) - static_cast<i64>(cur)) * f->step;
    if (nmag < 0 || static_cast<u64>(nmag) >= limit) return FED_IGNORED;
    if (f->kind == FK_SDEC) {
      const bool neg = static_cast<i32>(f->editValue) < 0;
      if (nmag > (neg ? 2147483648ll : 2147483647ll)) return FED_IGNORED;
      nv = static_cast<u32>(neg ? -nmag : nmag);
    } else {
      if (nmag > 0xFFFFFFFFll) return FED_IGNORED;
      nv = static_cast<u32>(nmag);
    }
    // The position has to be read from the old text, before NumText rewrites it.
    const u32 pos = PosFromRight(f);
    f->editValue = nv;
    NumText(f);
    CursorToPos(f, pos);
    return FED_CHANGED;
  }
  switch (key) {
    case FKEY_LEFT:
    case FKEY_RIGHT: {
      if (f->kind == FK_PASSWORD) return FED_IGNORED;
      const bool entering = f->editing != FE_CURSOR;
      EnterCursorMode(f);
      // The first arrow press only enters cursor mode on the units digit; movement starts with the
      // next press.
      if (entering) return FED_CHANGED;
      const char* t = Txt(f);
      const u32 len = std::strlen(t);
      if (!len) return FED_IGNORED;
      u32 at = f->cursor ? f->cursor - 1 : 0;
      // Wraps round the ends and steps over the sign and separators; the count stops the loop if
      // the text has no digit.
      for (u32 n = 0; n < len; ++n) {
        at = key == FKEY_LEFT ? (at + len - 1) % len : (at + 1) % len;
        if (IsDigitChar(t[at])) break;
      }
      f->cursor = static_cast<u8>(at + 1);
      CursorToPos(f, PosFromRight(f));
      return FED_CHANGED;
    }
    case FKEY_UP:
    case FKEY_DOWN: {
      if (f->kind == FK_PASSWORD) return FED_IGNORED;
      EnterCursorMode(f);
      if (!f->step) return FED_IGNORED;
      // 64-bit arithmetic lets a step past either end of the 32-bit range be seen and refused
      // instead of wrapping. A step carries into higher digits: 95 plus 10 becomes 105.
      i64 v = f->kind == FK_SDEC ? static_cast<i64>(static_cast<i32>(f->editValue)) : static_cast<i64>(f->editValue);
      v += key == FKEY_UP ? static_cast<i64>(f->step) : -static_cast<i64>(f->step);
      if (f->kind == FK_SDEC) {
        if (v < INT32_MIN || v > INT32_MAX) return FED_IGNORED;
      } else if (v < 0 || v > 0xFFFFFFFFll) {
        return FED_IGNORED;
      }
      const u32 nv = static_cast<u32>(v);
      if (!InLimits(f, nv) || Magnitude(f, nv) >= limit) return FED_IGNORED;
      const u32 pos = PosFromRight(f);
      f->editValue = nv;
      NumText(f);
      CursorToPos(f, pos);
      return FED_CHANGED;
    }
    case FKEY_SIGN: {
      if (f->kind != FK_SDEC) return FED_IGNORED;
      const i32 o = static_cast<i32>(f->editValue);
      // The lowest 32-bit value has no positive counterpart.
      if (o == INT32_MIN) return FED_IGNORED;
      const u32 pos = f->editing == FE_CURSOR ? PosFromRight(f) : 0;
      f->editValue = static_cast<u32>(-o);
      // Switching to typing keeps the number, so a digit pressed next extends it instead of
      // starting afresh.
      if (f->editing == FE_OPENED) f->editing = FE_TYPING;
      NumText(f);
      if (pos)
        CursorToPos(f, pos);
      else
        f->cursor = f->length;
      return FED_CHANGED;
    }
    default:
      return FED_IGNORED;
  }
}

// ------------------------------------------------------------------ floats

namespace {

// Builds the number as text and parses it again after each accepted key. On Enter and Escape it
// only reports the key; the limit check, the store and the return to idle are left to the two
// callers.
u32 RealEdit(FCB* f, u8 key, bool lreal) {
  KeyFilter(f->keyState, &key, f->kind);
  if (!key) return FED_IGNORED;
  if (key == FKEY_ENTER) return FED_ENTER;
  if (key == FKEY_ESCAPE) return FED_ESCAPE;
  const bool digit = key >= FKEY_0 && key <= FKEY_9;
  if (!digit && key != FKEY_POINT && key != FKEY_SIGN && key != FKEY_SPACE) return FED_IGNORED;
  char* t = Txt(f);
  if (f->editing != FE_TYPING) {
    t[0] = 0;
    f->digits = f->fracDigits = 0;
    f->decimalEntered = 0;
    // 0xFF means that no exponent has been started; otherwise this counts its digits.
    f->expDigits = 0xFF;
    f->editing = FE_TYPING;
  }
  size_t len = std::strlen(t);
  const bool inExp = f->expDigits != 0xFF;
  if (digit) {
    const char c = static_cast<char>('0' + key - FKEY_0);
    if (inExp) {
      // Integer, fraction and exponent digits have separate limits: width, format and two.
      if (f->expDigits >= 2) return FED_IGNORED;
      ++f->expDigits;
    } else if (f->decimalEntered) {
      if (f->fracDigits >= f->format) return FED_IGNORED;
      ++f->fracDigits;
    } else {
      if (f->digits >= f->width) return FED_IGNORED;
      ++f->digits;
    }
    t[len++] = c;
    t[len] = 0;
  } else if (key == FKEY_POINT && !f->decimalEntered && !inExp) {
    f->decimalEntered = 1;
    t[len++] = '.';
    t[len] = 0;
  } else if ((key == FKEY_SPACE || (key == FKEY_POINT && (f->kind == FK_FLOATEXP || lreal))) && !inExp) {
    if (std::strcmp(t, ".") == 0 || len == 0) return FED_IGNORED;
    // Three bytes are copied so that the terminator comes along.
    std::memcpy(t + len, "E+", 3);
    len += 2;
    f->expDigits = 0;
  } else if (key == FKEY_SIGN) {
    if (inExp) {
      char* e = std::strchr(t, 'E');
      if (!e) return FED_IGNORED;
      e[1] = e[1] == '+' ? '-' : '+';
    } else if (t[0] == '-') {
      // Moving len bytes from the second character takes the terminator with it.
      std::memmove(t, t + 1, len);
    } else {
      if (f->digits >= f->width) return FED_IGNORED;
      std::memmove(t + 1, t, len + 1);
      t[0] = '-';
    }
  } else {
    return FED_IGNORED;
  }
  f->length = static_cast<u8>(std::strlen(t));
  // Unfinished text still parses: "1.5E+" gives 1.5 until an exponent digit follows, and a lone
  // "-" gives 0.
  const double v = std::strtod(t, nullptr);
  if (lreal) {
    f->lEdit = v;
  } else {
    const float fv = static_cast<float>(v);
    // editValue carries the bit pattern of the float, not a converted integer.
    std::memcpy(&f->editValue, &fv, 4);
  }
  return FED_CHANGED;
}

}  // namespace

// The limits are stored as float bit patterns as well. A value outside them is not stored, though
// FED_ENTER is still returned.
u32 FLD_FloatEdit(FCB* f, u32* value, u8 key) {
  const u32 r = RealEdit(f, key, false);
  if (r == FED_ENTER) {
    float v, lo, hi;
    std::memcpy(&v, &f->editValue, 4);
    std::memcpy(&lo, &f->minimum, 4);
    std::memcpy(&hi, &f->maximum, 4);
    if (lo <= v && v <= hi) *value = f->editValue;
  }
  if (r == FED_ENTER || r == FED_ESCAPE) f->editing = FE_IDLE;
  return r;
}

u32 FLD_LrealEdit(FCB* f, double* value, u8 key) {
  const u32 r = RealEdit(f, key, true);
  if (r == FED_ENTER && f->lmin <= f->lEdit && f->lEdit <= f->lmax) *value = f->lEdit;
  if (r == FED_ENTER || r == FED_ESCAPE) f->editing = FE_IDLE;
  return r;
}

// ------------------------------------------------------------------ text tables

u32 FLD_EnumEdit(FCB* f, u32* value, u8 key) {
  if (key < 13 || key > 31) return FED_IGNORED;
  const u32 count = FLD_EnumCount(f);
  switch (key) {
    case FKEY_ENTER:
      // An index past the end is pulled back to the last entry, and an empty table leaves *value
      // untouched.
      if (count) *value = FLD_EnumValue(f, f->editValue < count ? f->editValue : count - 1);
      f->editing = FE_IDLE;
      return FED_ENTER;
    case FKEY_ESCAPE:
      f->editing = FE_IDLE;
      return FED_ESCAPE;
    case FKEY_UP:
    case FKEY_DOWN:
      if (!count) return FED_IGNORED;
      // Both directions wrap: with three entries, up from index 2 gives 0 and down from 0 gives 2.
      if (key == FKEY_UP)
        f->editValue = f->editValue + 1 >= count ? 0 : f->editValue + 1;
      else
        f->editValue = f->editValue == 0 || f->editValue > count ? count - 1 : f->editValue - 1;
      EnumToStr(f, static_cast<const u8*>(f->table), f->editValue);
      return FED_CHANGED;
    default:
      return FED_IGNORED;
  }
}

// ------------------------------------------------------------------ texts

u32 FLD_LitEdit(FCB* f, u8 key) {
  char* t = Txt(f);
  u32 len = static_cast<u32>(std::strlen(t));
  if (key == FKEY_BACKSPACE) {
    // Called for its side effect of clearing shift. Marking the key state as new then keeps the
    // next tap from replacing a character that has just been deleted.
    KeyFilter(f->keyState, &key, f->kind);
    f->keyState[1] = 255;
    // Backspace on a freshly opened field clears the whole text.
    if (f->editing == FE_OPENED) {
      t[0] = 0;
      f->length = 0;
      f->cursor = 0;
      f->editing = FE_TYPING;
      return FED_CHANGED;
    }
    if (f->cursor > len) f->cursor = static_cast<u8>(len);
    if (f->cursor == 0) return FED_FULL;
    // Closes the gap and moves the terminator too: "ABCD" with cursor 2 becomes "ACD" with cursor
    // 1.
    std::memmove(t + f->cursor - 1, t + f->cursor, len - f->cursor + 1);
    --f->cursor;
    f->length = static_cast<u8>(len - 1);
    return FED_CHANGED;
  }
  const u32 isNew = KeyFilter(f->keyState, &key, f->kind);
  if (!key) return FED_IGNORED;
  if (key == FKEY_ENTER) {
    f->editing = FE_IDLE;
    return FED_ENTER;
  }
  if (key == FKEY_ESCAPE) {
    f->editing = FE_IDLE;
    return FED_ESCAPE;
  }
  if (key == FKEY_LEFT || key == FKEY_RIGHT) {
    if (f->editing == FE_OPENED) f->cursor = static_cast<u8>(len);
    f->editing = FE_CURSOR;
    if (f->cursor > len) f->cursor = static_cast<u8>(len);
    if (key == FKEY_LEFT && f->cursor > 0) --f->cursor;
    if (key == FKEY_RIGHT && f->cursor < len) ++f->cursor;
    // After a move, the same multi-tap key has to insert a new letter instead of replacing the one
    // now left of the cursor.
    f->keyState[1] = 255;
    return FED_CHANGED;
  }
  if (key < 32 || key > 128) return FED_IGNORED;
  // The text may hold one character fewer than the width.
  const u32 cap = f->width ? f->width - 1u : 0u;
  if (!isNew) {
    // A repeat of a multi-tap key: replace what the first press wrote.
    if (f->partState) return FED_IGNORED;
    if (f->cursor == 0) return FED_IGNORED;
    t[f->cursor - 1] = static_cast<char>(key);
    return FED_CHANGED;
  }
  if (f->editing == FE_OPENED || f->editing == FE_IDLE) {
    t[0] = 0;
    len = 0;
    f->cursor = 0;
    f->editing = FE_TYPING;
  }
  if (len >= cap) {
    f->partState = 1;
    return FED_FULL;
  }
  f->partState = 0;
  if (f->editing == FE_TYPING) f->cursor = static_cast<u8>(len);
  if (f->cursor > len) f->cursor = static_cast<u8>(len);
  // Opens a gap at the cursor; the extra byte is the terminator.
  std::memmove(t + f->cursor + 1, t + f->cursor, len - f->cursor + 1);
  t[f->cursor] = static_cast<char>(key);
  ++f->cursor;
  f->length = static_cast<u8>(len + 1);
  return FED_CHANGED;
}

// ------------------------------------------------------------------ IP

namespace {
// Part 3 is the top byte and the leftmost number, part 0 the lowest byte and the rightmost.
u32 Octet(const FCB* f) { return (f->editValue >> (8 * f->part)) & 0xFF; }
void SetOctet(FCB* f, u32 v) {
  f->editValue = (f->editValue & ~(0xFFu << (8 * f->part))) | ((v & 0xFF) << (8 * f->part));
}
// Counts three digits and a separator per part, so parts 3, 2, 1 and 0 start at 1, 5, 9 and 13.
u8 PartStart(const FCB* f) { return static_cast<u8>((3 - f->part) * 4 + 1); }
void NextPart(FCB* f) {
  f->part = f->part == 0 ? 3 : f->part - 1;
  f->editing = FE_PARTS;
  f->cursor = PartStart(f);
}
}  // namespace

// Edits the address one octet at a time. FE_PARTS means a part is selected and the next digit
// replaces it, FE_TYPING that digits are being added to it; in other modes a digit overwrites the
// one under the cursor.
u32 FLD_IPEdit(FCB* f, u32* value, u8 key) {
  KeyFilter(f->keyState, &key, FK_IP);
  if (!key) return FED_IGNORED;
  if (f->part > 3) f->part = 3;
  switch (key) {
    case FKEY_ENTER:
      *value = f->editValue;
      f->editing = FE_IDLE;
      return FED_ENTER;
    case FKEY_ESCAPE:
      f->editing = FE_IDLE;
      return FED_ESCAPE;
    case FKEY_POINT:
      // A point closes an octet of fewer than three digits; when no digit has been typed it is
      // ignored, so it cannot skip a part.
      if (f->editing != FE_TYPING) return FED_IGNORED;
      NextPart(f);
      break;
    case FKEY_LEFT:
      f->part = f->part == 3 ? 0 : f->part + 1;
      f->editing = FE_PARTS;
      f->cursor = PartStart(f);
      break;
    case FKEY_RIGHT:
      NextPart(f);
      break;
    case FKEY_UP:
      SetOctet(f, Octet(f) + 1);
      break;
    case FKEY_DOWN:
      // Adding 255 and keeping the low byte subtracts one, so 0 becomes 255 and the neighbouring
      // octets stay untouched.
      SetOctet(f, Octet(f) + 255);
      break;
    default: {
      if (key < FKEY_0 || key > FKEY_9) return FED_IGNORED;
      const u32 d = key - FKEY_0;
      if (f->editing == FE_PARTS) {
        SetOctet(f, d);
        f->editing = FE_TYPING;
        // Two more digits are accepted after the first. Typing 1, 9, 2 brings this to 0 and moves
        // on to the next part by itself.
        f->partState = 2;
        f->cursor = static_cast<u8>(PartStart(f) + 1);
      } else if (f->editing == FE_TYPING) {
        const u32 nv = Octet(f) * 10 + d;
        // Typing 3, 0, 1 would give 301, so the octet becomes 255 and the same part is selected
        // again for a fresh entry.
        if (nv > 255) {
          SetOctet(f, 255);
          f->editing = FE_PARTS;
          f->cursor = PartStart(f);
        } else {
          SetOctet(f, nv);
          if (f->partState) --f->partState;
          if (f->partState == 0)
            NextPart(f);
          else
            f->cursor = static_cast<u8>(f->cursor + 1);
        }
      } else {
        // Cursor on a digit: replace it.
        const i32 at = static_cast<i32>(f->cursor) - PartStart(f);
        if (at < 0 || at > 2) return FED_IGNORED;
        const u32 w = at == 0 ? 100 : (at == 1 ? 10 : 1);
        const u32 o = Octet(f);
        // Octet 192 with the cursor on its middle digit and a typed 5 gives 192 - 90 + 50 = 152.
        const u32 nv = o - ((o / w) % 10) * w + d * w;
        if (nv > 255) return FED_IGNORED;
        SetOctet(f, nv);
      }
      break;
    }
  }
  IPToStr(f, f->editValue, 1);
  return FED_CHANGED;
}

// ------------------------------------------------------------------ times

namespace {

// Character position (1-based) of letter index i of the format.
u8 LetterPos(const char* fmt, u32 i) {
  u32 pos = 1;
  for (u32 k = 0; k < i && fmt[k]; ++k) {
    const u8 w = FLD_TimeLetterWidth(fmt[k]);
    pos += w ? w : 1;
  }
  return static_cast<u8>(pos);
}

// Steps off one end land on the other, so 23 + 1 in the range 0 to 23 gives 0.
u16 Wrap(i32 v, i32 lo, i32 hi) {
  if (v > hi) return static_cast<u16>(lo);
  if (v < lo) return static_cast<u16>(hi);
  return static_cast<u16>(v);
}

}  // namespace

// Edits the three words of timeEdit through the format string: `part` is the index of a letter in
// it, and that letter decides which word up and down change and in what range. Digit keys are not
// taken.
u32 FLD_TimeEdit(FCB* f, u8 time[6], u8 key) {
  const char* fmt = FLD_TimeFormatString(f);
  const u32 n = static_cast<u32>(std::strlen(fmt));
  switch (key) {
    case FKEY_ENTER: {
      i16 h = static_cast<i16>(f->timeEdit[2]), m = static_cast<i16>(f->timeEdit[1]);
      // The words are edited without a sign; bit 0 of tzNegative makes the third word negative and
      // bit 1 the second. A sign toggled during editing then flips both.
      if (f->tzNegative & 1) h = static_cast<i16>(-h);
      if (f->tzNegative & 2) m = static_cast<i16>(-m);
      if (f->tzChanged) {
        h = static_cast<i16>(-h);
        m = static_cast<i16>(-m);
      }
      LE_Put16(time, f->timeEdit[0]);
      LE_Put16(time + 2, static_cast<u16>(m));
      LE_Put16(time + 4, static_cast<u16>(h));
      f->editing = FE_IDLE;
      return FED_ENTER;
    }
    case FKEY_ESCAPE:
      f->tzChanged = 0;
      f->editing = FE_IDLE;
      return FED_ESCAPE;
    case FKEY_LEFT:
    case FKEY_RIGHT: {
      if (!n) return FED_IGNORED;
      u32 p = f->part < n ? f->part : 0;
      for (u32 k = 0; k < n; ++k) {
        p = key == FKEY_LEFT ? (p + n - 1) % n : (p + 1) % n;
        // Literals between the letters have width 0 and are passed over.
        if (FLD_TimeLetterWidth(fmt[p])) break;
      }
      f->part = static_cast<u8>(p);
      break;
    }
    case FKEY_UP:
    case FKEY_DOWN: {
      if (f->part >= n) return FED_IGNORED;
      const i32 dir = key == FKEY_UP ? 1 : -1;
      u16* e = f->timeEdit;
      switch (fmt[f->part]) {
        case 'A': e[2] = Wrap(static_cast<i16>(e[2]) + dir, 0, 23); break;
        case 'H': {
          // Steps the 12-hour number and keeps the half of the day: 13 goes to 14, 23 goes to 12,
          // and 11 goes to 0, shown as 12.
          const bool pm = e[2] >= 12;
          const i32 h12 = e[2] % 12 == 0 ? 12 : e[2] % 12;
          const i32 nh = Wrap(h12 + dir, 1, 12);
          e[2] = static_cast<u16>(nh % 12 + (pm ? 12 : 0));
          break;
        }
        case 'X': e[2] = static_cast<u16>((e[2] % 24 + 12) % 24); break;
        case 'M': e[1] = Wrap(static_cast<i16>(e[1]) + dir, 0, 59); break;
        case 'S': e[0] = Wrap(static_cast<i16>(e[0]) + dir, 0, 59); break;
        case 'd': e[0] = Wrap(static_cast<i16>(e[0]) + dir, 1, 31); break;
        case 'm':
        case 'o': e[1] = Wrap(static_cast<i16>(e[1]) + dir, 1, 12); break;
        case 'k': e[2] = Wrap(static_cast<i16>(e[2]) + dir, 1996, 2095); break;
        case 'y': {
          i32 y = static_cast<i16>(e[2]) + dir;
          // Stops at the ends of the range instead of wrapping as 'k' does.
          if (y < 2000) y = 2000;
          if (y > 2095) y = 2095;
          e[2] = static_cast<u16>(y);
          break;
        }
        case 's': f->tzChanged ^= 1; break;
        default: return FED_IGNORED;
      }
      break;
    }
    default:
      return FED_IGNORED;
  }
  f->editing = FE_CURSOR;
  f->cursor = LetterPos(fmt, f->part);
  f->partWidth = f->part < n ? FLD_TimeLetterWidth(fmt[f->part]) : 0;
  FLD_TimeFormat(f);
  return FED_CHANGED;
}

// ------------------------------------------------------------------ seconds timers

u32 FLD_SecTimeEdit(FCB* f, u32* value, u8 key) {
  KeyFilter(f->keyState, &key, FK_UDEC);
  if (!key) return FED_IGNORED;
  char* t = Txt(f);
  const u32 len = static_cast<u32>(std::strlen(t));
  auto isSep = [&](u32 i) { return t[i] == ':' || t[i] == '.'; };
  if (key == FKEY_ENTER) {
    Update_Register(f);
    *value = f->editValue;
    f->editing = FE_IDLE;
    return FED_ENTER;
  }
  if (key == FKEY_ESCAPE) {
    f->editing = FE_IDLE;
    return FED_ESCAPE;
  }
  if (!len) return FED_IGNORED;
  u32 at = f->cursor >= 1 && f->cursor <= len ? f->cursor - 1u : 0u;
  auto step = [&](int dir) {
    // Wraps round the ends and skips separators; the bound ends the loop even if there is nothing
    // else in the text.
    for (u32 k = 0; k < len; ++k) {
      at = dir > 0 ? (at + 1) % len : (at + len - 1) % len;
      if (!isSep(at)) break;
    }
  };
  if (key >= FKEY_0 && key <= FKEY_9) {
    // In "12:34" with the cursor on the colon, typing 5 gives "12:54" and leaves the cursor on the
    // 4.
    if (isSep(at)) step(1);
    t[at] = static_cast<char>('0' + key - FKEY_0);
    step(1);
  } else if (key == FKEY_LEFT) {
    step(-1);
  } else if (key == FKEY_RIGHT) {
    step(1);
  } else if (key == FKEY_UP || key == FKEY_DOWN) {
    if (t[at] < '0' || t[at] > '9') return FED_IGNORED;
    const int d = t[at] - '0';
    // The digit turns over within 0 to 9 with no carry into its neighbour.
    t[at] = static_cast<char>('0' + (key == FKEY_UP ? (d + 1) % 10 : (d + 9) % 10));
  } else {
    return FED_IGNORED;
  }
  f->cursor = static_cast<u8>(at + 1);
  f->editing = FE_PARTS;
  return FED_CHANGED;
}

// ------------------------------------------------------------------ bars and graph modes

u32 FLD_BarEdit(FCB* f, u32* value, u8 key) {
  const u32 full = f->width * 5u;
  switch (key) {
    case FKEY_ENTER:
      f->editing = FE_IDLE;
      return FED_ENTER;
    case FKEY_ESCAPE:
      *value = f->curValue;
      f->editing = FE_IDLE;
      return FED_ESCAPE;
    case FKEY_LEFT:
    case FKEY_DOWN:
      if (f->step) --f->step;
      break;
    case FKEY_RIGHT:
    case FKEY_UP:
      if (f->step < full) ++f->step;
      break;
    default:
      return FED_IGNORED;
  }
  u32 steps = f->step;
  for (u32 i = 0; i < f->width; ++i) {
    // Code 14 is a full cell and 10 to 13 are one to four fifths. Step 7 at width 4 gives 14, 11
    // and two spaces. The text buffer needs width + 1 bytes.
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
  // Unsigned subtraction also works for a negative minimum: -50 to 50 gives 100. At step 7 of 20
  // that is 35, and adding the minimum back gives -15.
  const u32 range = static_cast<u32>(f->maximum) - static_cast<u32>(f->minimum);
  const u64 v = full ? static_cast<u64>(range) * f->step / full : 0;
  f->editValue = static_cast<u32>(v) + static_cast<u32>(f->minimum);
  *value = f->editValue;
  return FED_CHANGED;
}

u32 FLD_GrafEdit(FCB* f, u32* value, u8 key) {
  switch (key) {
    case FKEY_ENTER:
      *value = f->editValue & 3;
      f->editing = FE_IDLE;
      return FED_ENTER;
    case FKEY_ESCAPE:
      f->editing = FE_IDLE;
      return FED_ESCAPE;
    case FKEY_UP:
      f->editValue = (f->editValue + 1) & 3;
      break;
    case FKEY_DOWN:
      // Adding 3 modulo 4 steps back by one, so mode 0 goes to 3.
      f->editValue = (f->editValue + 3) & 3;
      break;
    default:
      return FED_IGNORED;
  }
  ModGraphField(f);
  return FED_CHANGED;
}
