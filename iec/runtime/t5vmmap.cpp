/*
 * Turns the variable definitions of a code image into a table of item records inside the runtime
 * database, and answers lookups, value access and textual references from it. Each record holds
 * database references to its definition, data and lock byte, and is threaded onto hash chains by
 * index, by tag and by symbol. A build must run before any lookup, since the chain heads, links
 * and count of built items come from it. Value access goes from the item to its data reference and
 * definition type, with locks checked before a store. References and member enumeration walk the
 * image's type definitions, adding data offsets or path text as they descend. Optional status
 * records sit at the end of the items and outlive a rebuild from the same published list.
 */
#include "iec/runtime/t5vmmap.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "iec/runtime/t5rtclk.h"
#include "iec/runtime/t5vm.h"

namespace {

// Section 26 is a table of 4-byte references, one per external variable or array element,
// addressed by the definition's index.
constexpr u32 kItemSection = T5S_MAP, kHashSection = 25, kXVSection = 26;
// The head table is one array of 4-byte references: 0 to 15 for indexes, 16 to 31 for tags and 32
// to 48 for the 17 symbol buckets, 49 in all. Changing a bucket count means changing these starts,
// the modulus used with them and each 49.
constexpr u32 kIndexHeads = 0, kTagHeads = 16, kSymbolHeads = 32;
constexpr u32 kCtxMapStamp = 96;  // build stamp of the map the status records belong to
constexpr u32 kMaxTypeDepth = 16;  // nested complex types; deeper is a hostile image

// Offsets within an item record. I_VSI is present only in 40-byte items: two words of status bits,
// then the date and the time, 16 bytes in all.
enum : u32 { I_DEF = 0, I_DATA = 4, I_LOCK = 8, I_NEXTIDX = 12, I_NEXTSYM = 16, I_NEXTTAG = 20, I_VSI = 24 };
// Offsets within a definition of the code image. D_EXTRA holds the distance from the definition's
// start to its optional data, and the symbol text begins right behind the 16 fixed bytes.
enum : u32 { D_SIZE = 0, D_TYPE = 2, D_INDEX = 4, D_DIM = 6, D_MAXLEN = 8, D_EXTRA = 10, D_TAG = 12, D_FLAGS = 14,
             D_SYMBOL = 16 };
enum : u16 { F_SYMBOL = 0x1, F_TAG = 0x2, F_PROPS = 0x4, F_PROFILE = 0x8, F_CTINFO = 0x100 };

// Where each elementary type lives: section, element width, lock bit.
struct Storage {
  // The width is that of the section's entry, so a string has 4: its section holds references to
  // buffers, not text.
  u32 section, width;
  u8 lock;
};
// Only the low seven bits of the type are looked at, so an external variable yields the layout of
// its elementary type. A complex type has no single section and gives false.
bool StorageOf(u16 type, Storage* s) {
  switch (type & 0x7F) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: *s = {T5S_D8, 1, 0x01}; return true;
    case T5C_INT: case T5C_UINT: *s = {T5S_D16, 2, 0x02}; return true;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: *s = {T5S_D32, 4, 0x04}; return true;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: *s = {T5S_D64, 8, 0x08}; return true;
    case T5C_TIME: *s = {T5S_TIME, 4, 0x10}; return true;
    case T5C_STRING: *s = {T5S_STRPTR, 4, 0x20}; return true;
    default: return false;
  }
}

// Signed and unsigned types of one width share a section, so an index names the same cell under
// both and lookups treat them as equal. BOOL is not folded onto SINT although both use the 8-bit
// section.
u16 Fold(u16 type) {
  switch (type) {
    case T5C_USINT: return T5C_SINT;
    case T5C_UINT: return T5C_INT;
    case T5C_UDINT: return T5C_DINT;
    case T5C_ULINT: return T5C_LINT;
    default: return type;
  }
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Hashes the uppercased name, which must fold case exactly as SameName does or a name would be
// searched in the wrong chain. "ab" and "AB" both give 65 * 33 + 66 = 2211, and 2211 % 17 is
// bucket 1.
u32 SymbolBucket(const char* s) {
  u32 h = 0;
  for (; *s; ++s) h = (h * 33 + static_cast<u8>(Upper(*s))) & 0xFFFF;
  return h % 17;
}

bool SameName(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Upper(*a) != Upper(*b)) return false;
  // The loop also stops when just one name ends; then a terminator meets a character and a mere
  // prefix is not taken as equal.
  return *a == *b;
}

u8* ItemRec(u8* db) { return T5VM_Rec(db, kItemSection); }
u32 ItemSize(u8* db) { return T5_Get16(ItemRec(db) + 8); }
u32 ItemsBuilt(u8* db) { return T5_Get16(ItemRec(db) + 12); }
u8* Items(u8* db) { return T5VM_Section(db, kItemSection); }
u8* Heads(u8* db) { return T5VM_Section(db, kHashSection); }
// The chain walkers rely on this test: it rules out an item size of 0, by which Follow would
// divide, and a head table of another shape.
bool HasMap(u8* db) { return ItemSize(db) != 0 && T5_Get16(T5VM_Rec(db, kHashSection) + 14) == 49; }

// Bounded by the number of items built, not by the room allocated, so records left unfilled are
// never handed out.
u8* ItemAt(u8* db, u32 n) { return n < ItemsBuilt(db) ? Items(db) + n * ItemSize(db) : nullptr; }
u8* Follow(u8* db, u32 ref) {
  // A chain link names an item of the section, or nothing.
  if (ref == 0) return nullptr;
  const u32 base = static_cast<u32>(Items(db) - db);
  // A link must hit the exact start of a record. With items at 1000 and a size of 24, 1048 is item
  // 2 while 1050 is refused. Testing ref < base first keeps the subtraction from wrapping.
  if (ref < base || (ref - base) % ItemSize(db) != 0) return nullptr;
  return ItemAt(db, (ref - base) / ItemSize(db));
}
u32 RefOf(u8* db, const u8* p) { return static_cast<u32>(p - db); }

// Accepts a null item and passes null on, which lets the public getters built on it answer 0 or
// null without a test of their own.
const u8* Def(u8* db, const u8* item) { return item ? T5VM_Ref(db, T5_Get32(item + I_DEF)) : nullptr; }
u16 DefU16(u8* db, const u8* item, u32 field) {
  const u8* d = Def(db, item);
  return d ? T5_Get16(d + field) : 0;
}

// The code image's complex type definitions, bounded.
struct Types {
  const u8* base = nullptr;
  u32 size = 0;
  // The sum is formed in 64 bits so that an offset near the top of 32 bits cannot wrap and pass.
  // The readers below give 0 for anything that does not fit.
  bool Fits(u64 off, u64 n) const { return base && off + n <= size; }
  u8 U8(u32 off) const { return Fits(off, 1) ? base[off] : 0; }
  u16 U16(u32 off) const { return Fits(off, 2) ? T5_Get16(base + off) : 0; }
  u32 U32(u32 off) const { return Fits(off, 4) ? T5_Get32(base + off) : 0; }
  // Length of the name at `off`, or -1 when it runs out of the definitions.
  i32 NameLen(u32 off) const {
    for (u64 p = off; p < size; ++p)
      if (base[p] == 0) return static_cast<i32>(p - off);
    return -1;
  }
};

// The definitions are bounded by the end of the code image. Without a usable list the result stays
// empty, and then Fits and NameLen fail for every offset.
Types TypesOf(u8* db) {
  Types t;
  const T5CodeImage* c = T5VM_Code(db);
  const u32 list = c ? T5VMCode_GetInitSlot(*c, 7) : 0;
  if (c && list && list < c->size) {
    t.base = c->data + list;
    t.size = c->size - list;
  }
  return t;
}

// A type definition: its name, kind and where its fields start.
struct TypeDef {
  u32 off = 0, fields = 0;
  u8 kind = 0;
  const char* name = nullptr;
};
// A definition is its name, a terminator, one kind byte and then the fields. For "AB" at offset
// 100 the kind is at 103 and the fields start at 104. The name can be used as a C string because
// NameLen has found its terminator inside the image.
bool ReadType(const Types& t, u32 off, TypeDef* d) {
  const i32 n = t.NameLen(off);
  if (n < 0 || !t.Fits(off + n + 1u, 1)) return false;
  d->off = off;
  d->name = reinterpret_cast<const char*>(t.base + off);
  d->kind = t.base[off + n + 1];
  d->fields = off + n + 2;
  return true;
}

u8* CtSegment(u8* db, u32* size) {
  *size = T5VM_SectionSize(T5VM_Rec(db, T5S_CT));
  return T5VM_Section(db, T5S_CT);
}

u8* StringBuffer(u8* db, u32 index) {
  u8* rec = T5VM_Rec(db, T5S_STRPTR);
  // Index 0 stands for no string, so the first entry of the reference table is never followed.
  if (index == 0 || index >= T5_Get16(rec + 14)) return nullptr;
  return T5VM_Ref(db, T5_Get32(T5VM_Section(db, T5S_STRPTR) + 4 * index));
}

// Data reference of a definition, 0 when its index or offset leaves the database.
u32 DataRef(u8* db, const u8* d) {
  const u16 type = T5_Get16(d + D_TYPE), index = T5_Get16(d + D_INDEX);
  // The external bit is tested first: such a variable has its address in the reference table,
  // whatever its elementary type.
  if (type & T5C_EXTERNAL) {
    u8* rec = T5VM_Rec(db, kXVSection);
    return index < T5_Get16(rec + 14) ? T5_Get32(T5VM_Section(db, kXVSection) + 4 * index) : 0;
  }
  if (type == T5C_COMPLEX) {
    if (!(T5_Get16(d + D_FLAGS) & F_CTINFO)) return 0;
    // Reads through D_EXTRA without a check of its own, so the caller must have passed the
    // definition through ExtraFits.
    const u32 off = T5_Get32(d + T5_Get16(d + D_EXTRA));
    u32 ctSize = 0;
    u8* ct = CtSegment(db, &ctSize);
    return off < ctSize ? RefOf(db, ct + off) : 0;
  }
  Storage s;
  if (!StorageOf(type, &s)) return 0;
  if (type == T5C_STRING) {
    u8* buf = StringBuffer(db, index);
    return buf ? RefOf(db, buf) : 0;
  }
  if (index >= T5_Get16(T5VM_Rec(db, s.section) + 14)) return 0;
  return RefOf(db, T5VM_Section(db, s.section) + s.width * index);
}

// The extra data must lie inside its record: what each flag adds, in order.
bool ExtraFits(const u8* d) {
  // The order is fixed: 8 bytes of complex type data, 16 of profile name, then the properties up
  // to the record's end. With an extra offset of 28 and the first two present, the record must be
  // at least 52 bytes long. Without any of the three flags the offset is not used and is not
  // checked.
  const u16 size = T5_Get16(d + D_SIZE), flags = T5_Get16(d + D_FLAGS);
  u32 at = T5_Get16(d + D_EXTRA);
  if (flags & F_CTINFO) at += 8;
  if (flags & F_PROFILE) at += 16;
  return !(flags & (F_CTINFO | F_PROFILE | F_PROPS)) || (T5_Get16(d + D_EXTRA) >= D_SYMBOL && at <= size);
}

// Puts the item in front of its chain, so among items with the same key the one defined last is
// found first. The old head becomes the link, and a head of 0 marks the end.
void Push(u8* db, u8* item, u32 head, u32 linkField) {
  u8* h = Heads(db) + 4 * head;
  T5_Set32(item + linkField, T5_Get32(h));
  T5_Set32(h, RefOf(db, item));
}

u32 BuildItems(const T5CodeImage& c, u8* db) {
  // Old heads would link into records that are about to be rewritten, and the chains would never
  // reach a clean 0 at their end.
  std::memset(Heads(db), 0, 4 * 49);
  const u32 vm = T5VMCode_GetPublishedList(c);
  const u32 alloc = T5_Get16(ItemRec(db) + 14), isz = ItemSize(db);
  const u32 present = T5VMCode_U16(c, vm + 4);
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  const u32 stamp = T5VMCode_U32(c, vm + 8);
  // Status bits and stamps belong to positions in the table, so they are kept only if the list
  // carries the same stamp as the one last built. The comparison has to come before the new stamp
  // is stored.
  const bool keepVsi = T5_Get32(ctx + kCtxMapStamp) == stamp;
  T5_Set32(ctx + kCtxMapStamp, stamp);
  u32 n = 0;
  // The image was checked: the definitions are inside it and end with a size of 0.
  for (u32 p = vm + T5VMCode_U16(c, vm); n < present && n < alloc; p += T5VMCode_U16(c, p)) {
    const u16 size = T5VMCode_U16(c, p);
    // The step to the next definition is the size itself, so a 0 would keep the loop on the same
    // spot.
    if (size == 0) break;
    const u8* d = c.data + p;
    u8* item = Items(db) + n * isz;
    u8 vsi[16];
    // Set aside because the record is wiped as a whole next. 24-byte items have no status part,
    // and nothing is copied for them.
    std::memcpy(vsi, item + I_VSI, isz > 24 ? 16 : 0);
    std::memset(item, 0, isz);
    if (isz > 24 && keepVsi) std::memcpy(item + I_VSI, vsi, 16);
    T5_Set32(item + I_DEF, T5REF_CODE | p);
    // When the extra data does not fit, the data reference stays 0 and the item can still be found
    // by name or index.
    if (ExtraFits(d)) T5_Set32(item + I_DATA, DataRef(db, d));
    const u16 index = T5_Get16(d + D_INDEX), flags = T5_Get16(d + D_FLAGS);
    // One lock byte serves an index across all types, each type having its own bit: BOOL 5 tests
    // 0x01 and INT 5 tests 0x02 of the same byte. An index past the lock section leaves the
    // reference 0.
    if (index < T5VM_SectionSize(T5VM_Rec(db, T5S_LOCK))) T5_Set32(item + I_LOCK, RefOf(db, T5VM_Section(db, T5S_LOCK) + index));
    Push(db, item, kIndexHeads + index % 16, I_NEXTIDX);
    if (flags & F_TAG) Push(db, item, kTagHeads + T5_Get16(d + D_TAG) % 16, I_NEXTTAG);
    if (flags & F_SYMBOL) Push(db, item, kSymbolHeads + SymbolBucket(reinterpret_cast<const char*>(d + D_SYMBOL)), I_NEXTSYM);
    ++n;
  }
  // Written after the loop, since ItemAt and Follow accept only records below this count; before
  // it, lookups would go by the count of the former map.
  T5_Set16(ItemRec(db) + 12, static_cast<u16>(n));
  return 0;
}

u16 TypeOf(u8* db, const u8* item) { return DefU16(db, item, D_TYPE); }

// Reads and writes of the elementary value behind an item.
struct Value {
  u8* p = nullptr;
  u16 type = 0;
};
// The pointer may be null, for a null item among others, so each caller tests it before reading.
// The external bit is dropped from the type because the data has the same form.
Value ValueOf(u8* db, const u8* item) {
  Value v;
  if (!item) return v;
  v.p = T5VM_Ref(db, T5_Get32(item + I_DATA));
  v.type = static_cast<u16>(TypeOf(db, item) & 0x7F);
  return v;
}

// Needs a non-null pointer. Types that are not integers, such as strings, clear ok and give 0.
i64 ReadInt(const Value& v, bool* ok) {
  *ok = true;
  switch (v.type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return v.p[0];
    case T5C_INT: { i16 x; std::memcpy(&x, v.p, 2); return x; }
    case T5C_UINT: return T5_Get16(v.p);
    case T5C_DINT: { i32 x; std::memcpy(&x, v.p, 4); return x; }
    case T5C_UDINT: case T5C_TIME: return T5_Get32(v.p);
    // A ULINT travels as its bit pattern in a signed value; T5Map_GetLRealValue turns it back
    // before converting.
    case T5C_LINT: case T5C_ULINT: { i64 x; std::memcpy(&x, v.p, 8); return x; }
    default: *ok = false; return 0;
  }
}
// Callers try this first and go on to ReadInt when isFloat comes back false.
double ReadFloat(const Value& v, bool* isFloat) {
  *isFloat = true;
  if (v.type == T5C_REAL) { float f; std::memcpy(&f, v.p, 4); return f; }
  if (v.type == T5C_LREAL) { double d; std::memcpy(&d, v.p, 8); return d; }
  *isFloat = false;
  return 0;
}

// Converting a number outside the target's range is undefined in C++, so the limits are tested
// before the cast. For i32, 3e9 gives 2147483647, -2.7 is cut to -2 and NaN gives 0.
template <typename T>
T Saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The largest i64 is not exact as a double and rounds up to 2^63, so the test has to include
  // equality.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

bool Locked(u8* db, const u8* item) {
  const u8* lock = T5VM_Ref(db, T5_Get32(item + I_LOCK));
  const u16 type = TypeOf(db, item);
  // Without a lock byte the item counts as unlocked. External variables share the bit 0x80
  // whatever their type, and a complex variable that is not external has no lock bit.
  if (!lock) return false;
  if (type & T5C_EXTERNAL) return (*lock & 0x80) != 0;
  Storage s;
  return StorageOf(type, &s) && (*lock & s.lock);
}

// Stores an integer (signed or not) or a number into the item; 1 refused.
u32 Store(u8* db, const u8* item, i64 i, double f, bool isFloat, bool isSigned) {
  if (!item || Locked(db, item)) return 1;
  const Value v = ValueOf(db, item);
  if (!v.p) return 1;
  // A number is saturated to 32 bits, or to 64 for the long types, and the narrower cases then
  // keep the low bits: 70000.0 stored into an INT becomes 4464.
  const i64 asInt = isFloat ? (v.type == T5C_LINT || v.type == T5C_ULINT ? Saturate<i64>(f) : Saturate<i32>(f)) : i;
  const u32 low = static_cast<u32>(asInt);
  switch (v.type) {
    // Tests the original number and not the truncated one, so 0.5 stores true.
    case T5C_BOOL: v.p[0] = isFloat ? f != 0.0 : i != 0; return 0;
    case T5C_SINT: case T5C_USINT: v.p[0] = static_cast<u8>(low); return 0;
    case T5C_INT: case T5C_UINT: T5_Set16(v.p, static_cast<u16>(low)); return 0;
    case T5C_DINT: case T5C_UDINT: case T5C_TIME: T5_Set32(v.p, low); return 0;
    case T5C_LINT: case T5C_ULINT: {
      const i64 wide = isFloat || isSigned ? asInt : static_cast<i64>(static_cast<u64>(static_cast<u32>(i)));
      std::memcpy(v.p, &wide, 8);
      return 0;
    }
    case T5C_REAL: { const float x = isFloat ? static_cast<float>(f) : static_cast<float>(i); std::memcpy(v.p, &x, 4); return 0; }
    case T5C_LREAL: { const double x = isFloat ? f : static_cast<double>(i); std::memcpy(v.p, &x, 8); return 0; }
    default: return 1;
  }
}

// The status part starts at byte 24 and takes 16 bytes, hence the minimum of 40. On smaller items
// this is null and the status functions return 0.
u8* VsiOf(u8* db, const u8* item) { return item && ItemSize(db) >= 40 ? const_cast<u8*>(item) + I_VSI : nullptr; }
u8* VsiAt(u8* db, u16 type, u16 index) { return VsiOf(db, T5Map_GetByIndex(db, type, index)); }

// Reference parsing: the cursor over the text.
struct Cursor {
  const char* s;
  // Decimal digits (none is 0), kept in 16 bits; false when the number does not fit
  // them, so that an index past 65535 never wraps onto a small one.
  bool Number(u32* out) {
    u32 v = 0;
    bool fits = true;
    while (*s >= '0' && *s <= '9') {
      v = v * 10 + static_cast<u32>(*s++ - '0');
      // Masking after each digit keeps v small enough for the next multiplication however long the
      // text is. "65537" leaves 1 in v with fits false; T5Map_IsArrayOfSingleVar ignores the flag
      // and uses that reduced value.
      if (v > 0xFFFF) fits = false, v &= 0xFFFF;
    }
    *out = v;
    return fits;
  }
};

u32 Width(u16 type) {
  Storage s;
  return StorageOf(type, &s) ? s.width : 0;
}

// Resolves the rest of a reference inside a complex variable.
u8* ParseComplex(u8* db, u32 ctOff, u32 typeOff, Cursor cur, u8* type, const char** typeName, bool whole) {
  // ctOff and typeOff move together: each ".member" or "[index]" adds to the data offset and
  // switches to the type found there. When the text ends, they name the value and its type.
  const Types t = TypesOf(db);
  u32 ctSize = 0;
  u8* ct = CtSegment(db, &ctSize);
  for (u32 steps = 0; steps < 4096; ++steps) {
    TypeDef td;
    if (!ReadType(t, typeOff, &td)) return nullptr;
    if (typeName) *typeName = td.name;
    if (*cur.s == 0) {
      // Kind 1 is an elementary type with its code in the first field byte. The value's full width
      // must lie inside the segment, not just its start.
      if (td.kind == 1) {
        const u16 code = t.U8(td.fields);
        if (ctOff + static_cast<u64>(Width(code)) > ctSize) return nullptr;
        *type = static_cast<u8>(code);
        return ct + ctOff;
      }
      // A reference that ends on a structure or an array is accepted only when the caller asked
      // for whole variables, as T5VmSyb_Parse does.
      if (!whole || ctOff >= ctSize) return nullptr;
      *type = T5C_COMPLEX;
      return ct + ctOff;
    }
    if (*cur.s == '.') {
      if (td.kind != 5 && td.kind != 7) return nullptr;
      ++cur.s;
      // Kinds 5 and 7 store a member count and the offset of the first member record, counted from
      // the start of the type definitions.
      const u16 count = t.U16(td.fields);
      u32 m = t.U16(td.fields + 2);
      bool found = false;
      for (u32 k = 0; k < count && !found; ++k) {
        const i32 len = t.NameLen(m);
        // Behind a member's name and terminator come 7 bytes, holding the 16-bit type offset and
        // the 32-bit data offset. For a name of 3 letters they are at m + 5 and m + 7, and the
        // next member starts at m + 11.
        if (len < 0 || !t.Fits(m + len + 1u, 7)) return nullptr;
        const char* name = reinterpret_cast<const char*>(t.base + m);
        bool same = true;
        // Comparison stops at the end of the reference text, so a text shorter than the member
        // name is not read past its terminator.
        for (i32 i = 0; i < len && same; ++i) same = Upper(cur.s[i]) == Upper(name[i]) && cur.s[i] != 0;
        const char after = same ? cur.s[len] : 'x';
        // The character after the match must end the name, or a member "Pos" would also be taken
        // for the text "Position".
        if (same && (after == 0 || after == '.' || after == '[')) {
          cur.s += len;
          ctOff += t.U32(m + len + 4);
          typeOff = t.U16(m + len + 2);
          found = true;
        }
        m += static_cast<u32>(len) + 8;
      }
      if (!found) return nullptr;
      continue;
    }
    if (*cur.s == '[') {
      if (td.kind < 2 || td.kind > 4) return nullptr;
      // Kinds 2, 3 and 4 are arrays of one, two and three dimensions.
      const u32 dims = td.kind - 1u;
      const u32 elemType = t.U16(td.fields), elemSize = t.U32(td.fields + 2);
      u64 linear = 0;
      ++cur.s;
      for (u32 k = 0; k < dims; ++k) {
        if (k && *cur.s++ != ',') return nullptr;
        u32 idx = 0;
        if (!cur.Number(&idx)) return nullptr;
        const u32 count = t.U32(td.fields + 6 + 4 * (dims - 1 - k));
        // Indexes count from 0, and a dimension with a count of 0 refuses every index.
        if (idx >= count) return nullptr;
        // Folds the indexes into one element number with the last index running fastest. With
        // counts 3 and 4 for the two indexes, [2,1] gives 2 * 4 + 1 = 9.
        linear = linear * count + idx;
      }
      if (*cur.s++ != ']') return nullptr;
      const u64 off = ctOff + linear * elemSize;
      if (off >= ctSize) return nullptr;
      ctOff = static_cast<u32>(off);
      typeOff = elemType;
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

u8* Parse(u8* db, const char* ref, u8* type, const char** typeName, bool whole) {
  const char* s = ref;
  u8* item = T5VmSyb_FindItem(db, &s);
  if (!item) return nullptr;
  // Needs no null test: the item was found by its symbol, and the symbol is read from this
  // definition.
  const u8* d = Def(db, item);
  const u16 code = T5_Get16(d + D_TYPE);
  if (code == T5C_COMPLEX) {
    if (!(T5_Get16(d + D_FLAGS) & F_CTINFO) || !ExtraFits(d)) return nullptr;
    const u8* info = d + T5_Get16(d + D_EXTRA);
    return ParseComplex(db, T5_Get32(info), T5_Get32(info + 4), Cursor{s}, type, typeName, whole);
  }
  u8* data = T5VM_Ref(db, T5_Get32(item + I_DATA));
  if (!data) return nullptr;
  const u16 dim = T5_Get16(d + D_DIM);
  u32 index = 0;
  // An array of elementary values must be given exactly one index, which has to end the text; its
  // bare name is refused. Dimensions 0 and 1 both mean a single variable, for which any remaining
  // text is an error.
  if (dim > 1) {
    Cursor cur{s};
    if (*cur.s++ != '[') return nullptr;
    if (!cur.Number(&index)) return nullptr;
    if (std::strcmp(cur.s, "]") != 0 || index >= dim) return nullptr;
  } else if (*s) {
    return nullptr;
  }
  *type = static_cast<u8>(code & 0x7F);
  if (typeName) *typeName = T5Map_GetTypeName(db, item);
  // Each string of an array has its own buffer behind its own table entry, so the index selects
  // the entry and is not multiplied into an address.
  if ((code & 0x7F) == T5C_STRING && !(code & T5C_EXTERNAL)) return StringBuffer(db, T5_Get16(d + D_INDEX) + index);
  return data + static_cast<u64>(index) * Width(code);
}

// Appends text to the enumeration buffer; false when it would reach the buffer's size.
bool Append(char* buf, u32 size, u32 at, const char* text) {
  const size_t n = std::strlen(text);
  // The text and its terminator must leave at least one byte unused. With a size of 8 and at = 4,
  // two characters fit and three do not.
  if (at + n + 1 >= size) return false;
  std::memcpy(buf + at, text, n + 1);
  return true;
}

// One buffer carries the path for all levels. A level remembers the length it was given, appends
// its own index or member name there, descends, and cuts the text back before the next one.
u32 EnumType(const Types& t, u32 typeOff, char* buf, u32 size, T5SybEnumFn fn, void* user, u32 depth) {
  TypeDef td;
  if (depth > kMaxTypeDepth || !ReadType(t, typeOff, &td)) return 0;
  const u32 at = static_cast<u32>(std::strlen(buf));
  switch (td.kind) {
    // The buffer is rewritten after the callback returns, so fn has to copy a path it wants to
    // keep.
    case 1: fn(buf, t.U8(td.fields), user); return 1;
    case 2: case 3: case 4: {
      const u32 elemType = t.U16(td.fields);
      const u32 c0 = t.U32(td.fields + 6), c1 = t.U32(td.fields + 10), c2 = t.U32(td.fields + 14);
      const u32 n1 = td.kind >= 3 ? c1 : 1, n2 = td.kind == 4 ? c2 : 1;
      for (u32 i = 0; i < c0; ++i)
        for (u32 j = 0; j < n1; ++j)
          for (u32 k = 0; k < n2; ++k) {
            char idx[40];  // "[i,j,k]" of three 10-digit numbers
            if (td.kind == 2) std::snprintf(idx, sizeof idx, "[%u]", i);
            else if (td.kind == 3) std::snprintf(idx, sizeof idx, "[%u,%u]", i, j);
            else std::snprintf(idx, sizeof idx, "[%u,%u,%u]", i, j, k);
            if (!Append(buf, size, at, idx)) return 0;
            const u32 r = EnumType(t, elemType, buf, size, fn, user, depth + 1);
            buf[at] = 0;
            // An array gives up at the first element that fails, while a structure notes the
            // failure and still reports its other members.
            if (!r) return 0;
          }
      return 1;
    }
    case 5: case 7: {
      const u16 count = t.U16(td.fields);
      u32 m = t.U16(td.fields + 2);
      u32 ok = 1;
      for (u32 k = 0; k < count; ++k) {
        const i32 len = t.NameLen(m);
        if (len < 0 || !t.Fits(m + len + 1u, 7)) return 0;
        const char* name = reinterpret_cast<const char*>(t.base + m);
        if (Append(buf, size, at, ".") && Append(buf, size, at + 1, name)) {
          if (!EnumType(t, t.U16(m + len + 2), buf, size, fn, user, depth + 1)) ok = 0;
        } else {
          ok = 0;
        }
        // Also removes the "." when the name behind it did not fit.
        buf[at] = 0;
        m += static_cast<u32>(len) + 8;
      }
      return ok;
    }
    // A kind that is not known reports nothing and does not count as a failure.
    default: return 1;
  }
}

}  // namespace

// Fills the table's 16-byte records for the items and the chain heads, and returns 1 without
// touching them when the image publishes no list in the expected form.
u32 T5VMMap_GetSizing(u8* sizing, const T5CodeImage& c) {
  const u32 vm = T5VMCode_GetPublishedList(c);
  if (!vm || T5VMCode_U16(c, vm) == 0 || T5VMCode_U16(c, vm + 14) != 0x8000) return 1;
  u8* items = sizing + 16 * kItemSection;
  T5_Set32(items + 4, 0);
  // Flag 0x200 of the list asks for status records, which need 16 bytes more per item.
  T5_Set16(items + 8, (T5VMCode_U16(c, vm + 6) & 0x200) ? 40 : 24);
  T5_Set16(items + 10, T5VMCode_U16(c, vm + 4));
  // This first count is replaced by BuildItems with the number of items it really made.
  T5_Set16(items + 12, T5VMCode_U16(c, vm + 4));
  T5_Set16(items + 14, T5VMCode_U16(c, vm + 2));
  u8* heads = sizing + 16 * kHashSection;
  T5_Set32(heads + 4, 0);
  T5_Set16(heads + 8, 4);
  T5_Set16(heads + 14, 49);
  return 0;
}

// A database without a map is not an error; there is simply nothing to build.
u32 T5VMMap_Build(const T5CodeImage& c, u8* db) {
  if (!HasMap(db)) return 0;
  return BuildItems(c, db);
}

// Returns 0 when the restart is possible and 1 when it is not. The item section keeps its place
// and size, so item size and capacity must be equal; an image that publishes no map fits any
// database.
u32 T5VMMap_CanHotRestart(u8* db, const T5CodeImage& next) {
  u8 sizing[T5DB_TABLE] = {};
  if (T5VMMap_GetSizing(sizing, next) != 0) return 0;
  const u8* rec = sizing + 16 * kItemSection;
  return T5_Get16(rec + 8) == ItemSize(db) && T5_Get16(rec + 14) == T5_Get16(ItemRec(db) + 14) ? 0 : 1;
}

u32 T5VMMap_HotRestart(u8* db, const T5CodeImage& next) {
  if (!HasMap(db)) return 0;
  std::memset(Heads(db), 0, 4 * 49);
  u8 sizing[T5DB_TABLE] = {};
  if (T5VMMap_GetSizing(sizing, next) != 0) {
    // The new image has no map: with a count of 0 and empty heads, every lookup and the iteration
    // find nothing.
    T5_Set16(ItemRec(db) + 12, 0);
    return 0;
  }
  // The heads are already cleared here, so after a refusal the lookups by symbol, index and tag
  // find nothing until a build succeeds. To keep the old map usable, ask T5VMMap_CanHotRestart
  // beforehand.
  if (T5VMMap_CanHotRestart(db, next)) return 1;
  return BuildItems(next, db);
}

u8* T5Map_GetFirst(u8* db, u16* pos) {
  *pos = 0;
  return HasMap(db) ? ItemAt(db, 0) : nullptr;
}

// The position stops at the number of items: with three items it goes 0, 1, 2 and then 3, where
// null is returned, and further calls leave it there.
u8* T5Map_GetNext(u8* db, u16* pos) {
  if (!HasMap(db) || *pos >= ItemsBuilt(db)) return nullptr;
  ++*pos;
  return ItemAt(db, *pos);
}

u8* T5Map_GetBySymbol(u8* db, const char* name) {
  if (!HasMap(db) || !name) return nullptr;
  // No proper chain is longer than the number of items, so the walk ends even if links lead back
  // into the chain.
  u32 guard = ItemsBuilt(db);
  for (u8* it = Follow(db, T5_Get32(Heads(db) + 4 * (kSymbolHeads + SymbolBucket(name)))); it && guard--;
       it = Follow(db, T5_Get32(it + I_NEXTSYM))) {
    const char* s = T5Map_GetSymbol(db, it);
    if (s && SameName(s, name)) return it;
  }
  return nullptr;
}

// The bucket depends on the index alone, so type and index are both compared. An array is found
// under the index of its definition, not under those of its later elements.
u8* T5Map_GetByIndex(u8* db, u16 type, u16 index) {
  if (!HasMap(db)) return nullptr;
  const u16 want = Fold(type);
  u32 guard = ItemsBuilt(db);
  for (u8* it = Follow(db, T5_Get32(Heads(db) + 4 * (kIndexHeads + index % 16))); it && guard--;
       it = Follow(db, T5_Get32(it + I_NEXTIDX))) {
    if (Fold(TypeOf(db, it)) == want && T5Map_GetIndex(db, it) == index) return it;
  }
  return nullptr;
}

u8* T5Map_GetByNumTag(u8* db, u16 tag) {
  if (!HasMap(db)) return nullptr;
  u32 guard = ItemsBuilt(db);
  for (u8* it = Follow(db, T5_Get32(Heads(db) + 4 * (kTagHeads + tag % 16))); it && guard--;
       it = Follow(db, T5_Get32(it + I_NEXTTAG))) {
    if (T5Map_GetNumTag(db, it) == tag) return it;
  }
  return nullptr;
}

// There is no chain for addresses, so all items are scanned. The first one defined wins if several
// share their data, and only the start address of a variable matches.
u8* T5Map_GetByData(u8* db, const u8* data) {
  if (!data || !HasMap(db)) return nullptr;
  for (u32 n = 0; n < ItemsBuilt(db); ++n) {
    u8* it = ItemAt(db, n);
    if (T5VM_Ref(db, T5_Get32(it + I_DATA)) == data) return it;
  }
  return nullptr;
}

u8* T5Map_GetVSIByData(u8* db, const u8* data) { return VsiOf(db, T5Map_GetByData(db, data)); }

u32 T5Map_CheckPointer(u8* db, const u8* item) {
  if (!item || !HasMap(db)) return 0;
  // Comparing the result with the pointer also rejects one whose distance from the database was
  // cut when it was reduced to 32 bits.
  return Follow(db, RefOf(db, item)) == item ? 1 : 0;
}

const char* T5Map_GetSymbol(u8* db, const u8* item) {
  const u8* d = Def(db, item);
  return d && (T5_Get16(d + D_FLAGS) & F_SYMBOL) ? reinterpret_cast<const char*>(d + D_SYMBOL) : nullptr;
}
u16 T5Map_GetIndex(u8* db, const u8* item) { return DefU16(db, item, D_INDEX); }
u16 T5Map_GetType(u8* db, const u8* item) { return TypeOf(db, item); }
u16 T5Map_GetDim(u8* db, const u8* item) {
  const u16 d = DefU16(db, item, D_DIM);
  // A stored dimension of 1 is reported as 0, so callers see one value for a single variable.
  return d == 1 ? 0 : d;
}
u16 T5Map_GetStringLenth(u8* db, const u8* item) {
  return (TypeOf(db, item) & 0x7F) == T5C_STRING ? DefU16(db, item, D_MAXLEN) : 0;
}
u16 T5Map_GetNumTag(u8* db, const u8* item) { return DefU16(db, item, D_TAG); }
u16 T5Map_GetFlags(u8* db, const u8* item) { return DefU16(db, item, D_FLAGS); }

const u8* T5Map_GetProps(u8* db, const u8* item) {
  const u8* d = Def(db, item);
  if (!d || !(T5_Get16(d + D_FLAGS) & F_PROPS) || !ExtraFits(d)) return nullptr;
  // Steps over the optional parts in the order ExtraFits assumes; both have to change together.
  u32 at = T5_Get16(d + D_EXTRA);
  if (T5_Get16(d + D_FLAGS) & F_CTINFO) at += 8;
  if (T5_Get16(d + D_FLAGS) & F_PROFILE) at += 16;
  return d + at;
}
u32 T5Map_GetPropsSize(u8* db, const u8* item) {
  const u8* p = T5Map_GetProps(db, item);
  // The properties carry no length of their own and run to the end of the definition.
  return p ? static_cast<u32>(Def(db, item) + T5_Get16(Def(db, item) + D_SIZE) - p) : 0;
}
const char* T5Map_GetProfileName(u8* db, const u8* item) {
  const u8* d = Def(db, item);
  if (!d || !(T5_Get16(d + D_FLAGS) & F_PROFILE) || !ExtraFits(d)) return nullptr;
  const u32 at = T5_Get16(d + D_EXTRA) + ((T5_Get16(d + D_FLAGS) & F_CTINFO) ? 8 : 0);
  return reinterpret_cast<const char*>(d + at);
}
const u8* T5Map_GetTypeInfo(u8* db, const u8* item) {
  const u8* d = Def(db, item);
  if (!d || !(T5_Get16(d + D_FLAGS) & F_CTINFO) || !ExtraFits(d)) return nullptr;
  const Types t = TypesOf(db);
  // The second word of the complex type data is the offset of the type definition; the first is
  // the data offset that DataRef uses.
  const u32 off = T5_Get32(d + T5_Get16(d + D_EXTRA) + 4);
  return t.Fits(off, 1) ? t.base + off : nullptr;
}

const char* T5Map_GetTypeName(u8* db, const u8* item) {
  // Positions in this table are the type codes, the same numbers as in kArrays below. Gaps are
  // null and go on to the complex type or "?".
  static constexpr const char* kNames[] = {nullptr, "BOOL", "DINT", "REAL", "TIME", "STRING", nullptr, nullptr, nullptr,
                                           nullptr, "SINT", "INT", "LINT", "LREAL", "USINT", "UINT", "UDINT", "ULINT"};
  const u16 type = TypeOf(db, item) & 0x7F;
  if (type < std::size(kNames) && kNames[type]) return kNames[type];
  if (type == T5C_COMPLEX) {
    const Types t = TypesOf(db);
    const u8* info = T5Map_GetTypeInfo(db, item);
    TypeDef td;
    if (info && ReadType(t, static_cast<u32>(info - t.base), &td)) return td.name;
  }
  return "?";
}

u8* T5Map_GetData(u8* db, const u8* item) { return item ? T5VM_Ref(db, T5_Get32(item + I_DATA)) : nullptr; }

u8* T5Map_IsArrayOfSingleVar(u8* db, const u8* item, u16* count, u16* type) {
  if (!item) return nullptr;
  const u16 code = TypeOf(db, item) & 0x7F;
  if (code != T5C_COMPLEX) {
    const u16 dim = DefU16(db, item, D_DIM);
    if (dim < 2) return nullptr;
    *count = dim;
    *type = code;
    return T5Map_GetData(db, item);
  }
  // An array held as a complex type is recognised by its type name alone. The bracket is part of
  // the prefix, so a plain "INT" does not match, and the letter case must agree.
  static constexpr struct {
    const char* prefix;
    u16 code;
  } kArrays[] = {{"BOOL[", 1},   {"SINT[", 10},  {"USINT[", 14}, {"BYTE[", 14},  {"INT[", 11},   {"UINT[", 15},
                 {"WORD[", 15},  {"DINT[", 2},   {"UDINT[", 16}, {"DWORD[", 16}, {"LINT[", 12},  {"ULINT[", 17},
                 {"LWORD[", 17}, {"REAL[", 3},   {"LREAL[", 13}, {"TIME[", 4},   {"STRING[", 5}};
  const char* name = T5Map_GetTypeName(db, item);
  for (const auto& a : kArrays) {
    const size_t n = std::strlen(a.prefix);
    if (std::strncmp(name, a.prefix, n) != 0) continue;
    u32 total = 1;
    Cursor cur{name + n};
    for (;;) {
      u32 bound = 0;
      cur.Number(&bound);
      // Multiplies the bounds and keeps 16 bits, the width of the count: "INT[4,3]" gives a count
      // of 12 and code 11.
      total = (total * bound) & 0xFFFF;
      if (*cur.s != ',') break;
      ++cur.s;
    }
    *count = static_cast<u16>(total);
    *type = a.code;
    return T5Map_GetData(db, item);
  }
  return nullptr;
}

u32 T5Map_IsLocked(u8* db, const u8* item) { return item && Locked(db, item) ? 1 : 0; }

// Numbers saturate but wide integers keep their low 32 bits: a REAL of 3e9 reads as 2147483647, a
// LINT of 4294967297 as 1.
i32 T5Map_GetLongValue(u8* db, const u8* item) {
  const Value v = ValueOf(db, item);
  if (!v.p) return 0;
  bool isFloat = false, ok = false;
  const double f = ReadFloat(v, &isFloat);
  if (isFloat) return Saturate<i32>(f);
  return static_cast<i32>(static_cast<u32>(ReadInt(v, &ok)));
}
// A negative number reads as 0, whereas a DINT of -1 keeps its bits and reads as 4294967295.
u32 T5Map_GetDWordValue(u8* db, const u8* item) {
  const Value v = ValueOf(db, item);
  if (!v.p) return 0;
  bool isFloat = false, ok = false;
  const double f = ReadFloat(v, &isFloat);
  if (isFloat) return Saturate<u32>(f);
  return static_cast<u32>(ReadInt(v, &ok));
}
i64 T5Map_GetLIntValue(u8* db, const u8* item) {
  const Value v = ValueOf(db, item);
  if (!v.p) return 0;
  bool isFloat = false, ok = false;
  const double f = ReadFloat(v, &isFloat);
  return isFloat ? Saturate<i64>(f) : ReadInt(v, &ok);
}
double T5Map_GetLRealValue(u8* db, const u8* item) {
  const Value v = ValueOf(db, item);
  if (!v.p) return 0;
  bool isFloat = false, ok = false;
  const double f = ReadFloat(v, &isFloat);
  if (isFloat) return f;
  const i64 i = ReadInt(v, &ok);
  // Without the unsigned cast, a ULINT of 2^63 or more would come out negative.
  return v.type == T5C_ULINT ? static_cast<double>(static_cast<u64>(i)) : static_cast<double>(i);
}
float T5Map_GetRealValue(u8* db, const u8* item) { return static_cast<float>(T5Map_GetLRealValue(db, item)); }

const char* T5Map_GetStringValue(u8* db, const u8* item, u8* length) {
  const Value v = ValueOf(db, item);
  if (!v.p || v.type != T5C_STRING) return nullptr;
  // A string buffer holds its capacity in byte 0, the current length in byte 1 and the text from
  // byte 2.
  if (length) *length = v.p[1];
  return reinterpret_cast<const char*>(v.p + 2);
}

u32 T5Map_SetLongValue(u8* db, const u8* item, i32 v) { return Store(db, item, v, 0, false, true); }
u32 T5Map_SetDWordValue(u8* db, const u8* item, u32 v) { return Store(db, item, v, 0, false, false); }
u32 T5Map_SetLIntValue(u8* db, const u8* item, i64 v) { return Store(db, item, v, 0, false, true); }
u32 T5Map_SetRealValue(u8* db, const u8* item, float v) { return Store(db, item, 0, v, true, true); }
u32 T5Map_SetLRealValue(u8* db, const u8* item, double v) { return Store(db, item, 0, v, true, true); }

u32 T5Map_SetStringValue(u8* db, const u8* item, const char* text, u32 length) {
  if (!item || Locked(db, item)) return 1;
  const Value v = ValueOf(db, item);
  if (!v.p || v.type != T5C_STRING || !text) return 1;
  // A length of 0 means the text is terminated and is to be measured, so a string is cleared by
  // passing an empty text.
  if (length == 0) length = static_cast<u32>(std::strlen(text));
  // Longer text is cut to the capacity. With a capacity of 10, a text of 14 stores 10 characters
  // and the terminator goes to byte 12.
  const u32 n = length < v.p[0] ? length : v.p[0];
  std::memcpy(v.p + 2, text, n);
  v.p[1] = static_cast<u8>(n);
  v.p[2 + n] = 0;
  return 0;
}

u32 T5Map_SetXVAddress(u8* db, u8* item, u32 ref) {
  const u16 type = TypeOf(db, item);
  if (!item || !(type & T5C_EXTERNAL)) return 1;
  T5_Set32(item + I_DATA, ref);
  const u32 index = T5Map_GetIndex(db, item), count = T5_Get16(T5VM_Rec(db, kXVSection) + 14);
  u8* xv = T5VM_Section(db, kXVSection);
  const u32 dim = DefU16(db, item, D_DIM) > 1 ? DefU16(db, item, D_DIM) : 1;
  // A string takes its maximum length plus two length bytes and a terminator, so strings of 20 lie
  // 23 bytes apart.
  const u32 step = (type & 0x7F) == T5C_STRING ? T5Map_GetStringLenth(db, item) + 3u : Width(type);
  // Gives each array element its own entry, stopping at the end of the table: three INTs at
  // reference 1000 get 1000, 1002 and 1004. A reference of 0 clears the entries instead of
  // counting up from 0.
  for (u32 k = 0; k < dim && index + k < count; ++k) T5_Set32(xv + 4 * (index + k), ref ? ref + k * step : 0);
  return 0;
}

u8* T5Map_GetVSI(u8* db, const u8* item) { return VsiOf(db, item); }

u32 T5Map_GetVSIBit(u8* db, u16 type, u16 index, u32 bit) {
  const u8* v = VsiAt(db, type, index);
  if (!v || bit > 63) return 0;
  // Bits 32 to 63 are in the first word and 0 to 31 in the second, so bit 35 is bit 3 of the first
  // word.
  const u32 word = bit >= 32 ? T5_Get32(v) : T5_Get32(v + 4);
  return (word >> (bit & 31)) & 1;
}
u32 T5Map_SetVSIBit(u8* db, u16 type, u16 index, u32 bit, u32 value) {
  u8* v = VsiAt(db, type, index);
  if (!v || bit > 63) return 0;
  u8* w = bit >= 32 ? v : v + 4;
  const u32 mask = 1u << (bit & 31);
  T5_Set32(w, value ? T5_Get32(w) | mask : T5_Get32(w) & ~mask);
  return 1;
}
// Replaces all 64 status bits at once; the date and time stay as they are.
u32 T5Map_ResetSetVSIBits(u8* db, u16 type, u16 index, u32 high, u32 low) {
  u8* v = VsiAt(db, type, index);
  if (!v) return 0;
  T5_Set32(v, high);
  T5_Set32(v + 4, low);
  return 1;
}
u32 T5Map_GetVSIDate(u8* db, u16 type, u16 index) {
  const u8* v = VsiAt(db, type, index);
  return v ? T5_Get32(v + 8) : 0;
}
u32 T5Map_SetVSIDate(u8* db, u16 type, u16 index, u32 date) {
  u8* v = VsiAt(db, type, index);
  if (!v) return 0;
  T5_Set32(v + 8, date);
  return 1;
}
u32 T5Map_GetVSITime(u8* db, u16 type, u16 index) {
  const u8* v = VsiAt(db, type, index);
  return v ? T5_Get32(v + 12) : 0;
}
u32 T5Map_SetVSITime(u8* db, u16 type, u16 index, u32 ms) {
  u8* v = VsiAt(db, type, index);
  if (!v) return 0;
  T5_Set32(v + 12, ms);
  return 1;
}

// Takes date and time from one reading of the clock, so the two cannot belong to different
// moments.
static u32 Stamp(u8* db, u16 type, u16 index, bool gmt) {
  u8* v = VsiAt(db, type, index);
  if (!v) return 0;
  // The controller's clock, as the runtime's other stamps: not the host's.
  u32 date = 0, ms = 0;
  T5RtClk_GetCurDateTimeStamp(gmt ? 0 : 1, &date, &ms, nullptr);
  T5_Set32(v + 8, date);
  T5_Set32(v + 12, ms);
  return 1;
}
u32 T5Map_StampVSI(u8* db, u16 type, u16 index) { return Stamp(db, type, index, false); }
u32 T5Map_StampVSIGMT(u8* db, u16 type, u16 index) { return Stamp(db, type, index, true); }

u32 T5Map_CopyVSI(u8* db, u16 type, u16 dst, u16 src, bool bits, bool stamps) {
  u8* d = VsiAt(db, type, dst);
  const u8* s = VsiAt(db, type, src);
  if (!d || !s) return 0;
  // Source and destination may be the same record, which memmove allows and memcpy does not.
  if (bits) std::memmove(d, s, 8);
  if (stamps) std::memmove(d + 8, s + 8, 8);
  return 1;
}

// Must agree with what T5Map_GetDesc writes: 11 header bytes, the name and a terminator, so "Abc"
// needs 15. The name is cut at 255 because its length is sent in one byte.
u32 T5Map_GetDescLength(u8* db, u16 n) {
  const char* sym = HasMap(db) ? T5Map_GetSymbol(db, ItemAt(db, n)) : nullptr;
  return sym ? 12 + static_cast<u32>(std::min<size_t>(std::strlen(sym), 255)) : 12;
}

u32 T5Map_GetDesc(u8* db, u16 n, u8* out) {
  // Zeroing first means that a missing item yields 12 zero bytes, and an item without a symbol a
  // name length of 0. The caller's buffer must hold T5Map_GetDescLength bytes, 267 at most.
  std::memset(out, 0, 12);
  const u8* item = HasMap(db) ? ItemAt(db, n) : nullptr;
  const u8* d = Def(db, item);
  if (!d) return 12;
  // Writes the high byte first whatever the byte order of the host.
  auto be16 = [&](u32 at, u16 v) {
    out[at] = static_cast<u8>(v >> 8);
    out[at + 1] = static_cast<u8>(v);
  };
  const u16 type = T5_Get16(d + D_TYPE), flags = T5_Get16(d + D_FLAGS);
  be16(0, type);
  if ((type & 0x7F) == T5C_COMPLEX && (flags & F_CTINFO) && ExtraFits(d)) {
    const u8* info = d + T5_Get16(d + D_EXTRA);
    const u32 ctOff = T5_Get32(info);
    // The data offset is split over two 16-bit fields: 0x12345 is written as 0x0001 and 0x2345.
    // These three fields take the places of index, string length and dimension.
    be16(2, static_cast<u16>(ctOff >> 16));
    be16(4, static_cast<u16>(ctOff));
    be16(6, static_cast<u16>(T5_Get32(info + 4)));
  } else {
    be16(2, T5_Get16(d + D_INDEX));
    be16(4, T5Map_GetStringLenth(db, item));
    be16(6, T5_Get16(d + D_DIM));
  }
  be16(8, flags);
  const char* sym = T5Map_GetSymbol(db, item);
  if (!sym) return 12;
  const u32 len = static_cast<u32>(std::min<size_t>(std::strlen(sym), 255));
  out[10] = static_cast<u8>(len);
  std::memcpy(out + 11, sym, len);
  out[11 + len] = 0;
  return 12 + len;
}

// On success the cursor is left at the "." or "[" after the name, or at its end; on failure it is
// not moved.
u8* T5VmSyb_FindItem(u8* db, const char** cursor) {
  if (!db || !cursor || !*cursor || !HasMap(db)) return nullptr;
  const char* s = *cursor;
  char name[256];
  u32 n = 0;
  // Each call goes on appending where the last one stopped, so for "A.B.C[2]" the names tried are
  // "A", "A.B" and "A.B.C". At most 255 characters are taken, which leaves room for the
  // terminator.
  auto take = [&]() {
    while (*s && *s != '.' && *s != '[') {
      if (n >= 255) return false;
      name[n++] = *s++;
    }
    name[n] = 0;
    return true;
  };
  if (!take()) return nullptr;
  u8* item = T5Map_GetBySymbol(db, name);
  // A dotted name may be published whole: the shortest one found wins.
  while (!item && *s == '.') {
    if (n >= 255) return nullptr;
    name[n++] = *s++;
    if (!take()) return nullptr;
    item = T5Map_GetBySymbol(db, name);
  }
  if (item) *cursor = s;
  return item;
}

// Accepts only references that end on an elementary value; T5VmSyb_Parse also accepts whole
// structures and arrays.
u8* T5VmSyb_ParseSingle(u8* db, const char* ref, u8* type) { return Parse(db, ref, type, nullptr, false); }

u8* T5VmSyb_Parse(u8* db, const char* ref, u8* type, const char** typeName) {
  return Parse(db, ref, type, typeName, true);
}

u32 T5VmSyb_EnumCTMembers(u8* db, const u8* item, char* buf, u32 size, T5SybEnumFn fn, void* user) {
  if (!buf || size == 0) return 0;
  // Starts from an empty path, so the reported texts are relative to the variable and begin with
  // "." or "[". The buffer is emptied even if the item is then refused.
  buf[0] = 0;
  const u8* info = T5Map_GetTypeInfo(db, item);
  if ((TypeOf(db, item) & 0x7F) != T5C_COMPLEX || !info) return 0;
  const Types t = TypesOf(db);
  return EnumType(t, static_cast<u32>(info - t.base), buf, size, fn, user, 0);
}
