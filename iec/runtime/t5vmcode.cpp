/*
 * Reads a compiled application held in one block of bytes and decides whether its tables are
 * usable. T5VMCode_CheckCode must succeed first: it tests the header offsets and the
 * identification record, then CheckLists walks the tables and stops at the first one that fails.
 * The accessors below it hold no state; they go from a header word or an extension slot to a table
 * and read numbers through bounded reads that give 0 outside the block. Several of them follow
 * lists up to an ending mark, or hand out raw pointers, and rely on the check having proved those
 * ends.
 */
#include "iec/runtime/t5vmcode.h"

#include "iec/runtime/t5mb.h"

#include <algorithm>
#include <cstring>

namespace {

// Header words that hold offsets (word 13 is unused, 15 is a value).
constexpr u32 kOffsetWords[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
// Entry sizes of the initial-value lists 0..4 (8-, 16-, 32-, 64-bit, TIME).
constexpr u32 kInitEntry[] = {4, 4, 8, 12, 4 + 4};
// Highest slot number; it bounds both the index into kSlotVersion and the slot count in
// CheckExtension, so a new slot needs this value and a new table entry together.
constexpr u32 kExtMaxSlot = 24;
// Version from which each extension slot is present.
constexpr u32 kSlotVersion[kExtMaxSlot + 1] = {0,  1,  2,  3,  4,  4,  4,  5,  6,  7,  8,  9, 10,
                                               12, 13, 14, 14, 15, 16, 17, 18, 19, 22, 23, 24};

// The order matters: off is compared first, so the subtraction cannot wrap. With size 100, off 96
// and len 4 pass, while off 97 fails because 4 > 3. The 64-bit arguments let callers pass products
// such as 20ull * count without overflow.
bool Fits(const T5CodeImage& c, u64 off, u64 len) { return off <= c.size && len <= c.size - off; }

// Returns false in every case, so a check can store its reason and leave in one statement; a null
// `why` just drops the reason.
bool Fail(std::string* why, const char* check) {
  if (why) *why = check;
  return false;
}

// A zero byte within `max` bytes from off, inside the image.
bool Terminated(const T5CodeImage& c, u32 off, u32 max) {
  // Must come before the subtraction below, which would wrap for an offset past the end.
  if (off >= c.size) return false;
  const u32 n = std::min<u32>(max, c.size - off);
  return std::memchr(c.data + off, 0, n) != nullptr;
}

// Word n of the data sizing block. CheckLists demands 96 bytes there, so n may run from 0 to 47.
u16 Item(const T5CodeImage& c, u32 n) { return T5VMCode_U16(c, T5VMCode_Header(c, 8) + 2 * n); }

// Entries of fixed size whose first word is an index; index 0 ends the list. The ending entry must
// fit in full as well, so a list of 8-byte entries needs 8 bytes for its end.
bool CheckIndexList(const T5CodeImage& c, u32 off, u32 entry) {
  for (u64 p = off;; p += entry) {
    if (!Fits(c, p, entry)) return false;
    if (T5VMCode_U16(c, static_cast<u32>(p)) == 0) return true;
  }
}

// Each record is a 16-bit index, a length byte, the text and a NUL, padded to an even size.
bool CheckStringInits(const T5CodeImage& c, u32 off) {
  u64 p = off;
  for (;;) {
    if (!Fits(c, p, 2)) return false;
    if (T5VMCode_U16(c, static_cast<u32>(p)) == 0) return true;
    // The length byte is the third byte of the record, so it needs its own bound before it is
    // read.
    if (!Fits(c, p, 3)) return false;
    const u32 len = c.data[p + 2];
    // A text of 4 takes 3 + 4 + 1 = 8 bytes; a text of 5 takes 9 and is padded to 10.
    u64 n = 3 + len + 1;
    if (n & 1) ++n;
    // Fits has to be evaluated first, since the NUL is read directly from the data.
    if (!Fits(c, p, n) || c.data[p + 3 + len] != 0) return false;
    p += n;
  }
}

// The table is 11 offsets. An offset of 0 means that the list is absent, and an image without the
// table passes.
bool CheckInitTable(const T5CodeImage& c, std::string* why) {
  const u32 t = T5VMCode_Header(c, 9);
  if (t == 0) return true;
  if (!Fits(c, t, 11 * 4)) return Fail(why, "initial-value table outside the image");
  for (u32 s = 0; s < 5; ++s) {
    const u32 off = T5VMCode_U32(c, t + 4 * s);
    if (off && !CheckIndexList(c, off, kInitEntry[s])) return Fail(why, "initial-value list without its end");
  }
  const u32 str = T5VMCode_U32(c, t + 20);
  if (str && !CheckStringInits(c, str)) return Fail(why, "string initial values without their end");
  const u32 cap = T5VMCode_U32(c, t + 24);
  // String numbers are 16-bit and the list starts with string 1, so at most 65535 capacities and
  // the ending zero are searched, which makes 0x10000 bytes.
  if (cap && !Terminated(c, cap, 0x10000)) return Fail(why, "string capacities without their end");
  const u32 types = T5VMCode_U32(c, t + 28);
  if (types >= c.size) return Fail(why, "variable type list outside the image");
  const u32 ret = T5VMCode_U32(c, t + 36);
  if (ret && !Fits(c, ret, 100)) return Fail(why, "retain descriptor outside the image");
  const u32 flags = T5VMCode_U32(c, t + 40);
  if (flags && !Fits(c, flags, 4)) return Fail(why, "initial-value flags outside the image");
  return true;
}

// Slot 0 holds the table's version, and the version decides how many slots follow. Later checks
// read slots through T5VMCode_ExtSlot, so this one has to run before them.
bool CheckExtension(const T5CodeImage& c, std::string* why) {
  const u32 e = T5VMCode_Header(c, 10);
  if (e == 0) return true;
  if (!Fits(c, e, 4)) return Fail(why, "extension table outside the image");
  const u32 version = T5VMCode_U32(c, e);
  u32 slots = 0;
  while (slots < kExtMaxSlot && kSlotVersion[slots + 1] <= version) ++slots;
  // Version 4 reaches slot 6, because slots 4 to 6 all came with it, so the table must hold 7
  // words or 28 bytes.
  if (!Fits(c, e, 4ull * (slots + 1))) return Fail(why, "extension table outside the image");
  // Slots holding offsets (8 and 12 are values, 18 a size, 19 a count, 21 flags).
  for (u32 s : {2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 13u, 14u, 15u, 16u, 17u, 20u, 22u, 24u}) {
    if (s > slots) continue;
    const u32 off = T5VMCode_U32(c, e + 4 * s);
    if (off >= c.size && off != 0) return Fail(why, "extension offset outside the image");
  }
  if (slots >= 9) {
    // Slot 9 lies at 9 * 4 = 36. Its definition starts with the allocated and the used size,
    // followed by the initial values.
    const u32 ct = T5VMCode_U32(c, e + 36);
    if (ct) {
      if (!Fits(c, ct, 8)) return Fail(why, "CT segment definition outside the image");
      const u32 alloc = T5VMCode_U32(c, ct);
      for (u64 p = ct + 8;;) {
        if (!Fits(c, p, 1)) return Fail(why, "CT initial values without their end");
        const u32 n = c.data[p];
        if (n == 0) break;
        // A record is a length byte, a 32-bit position and n data bytes, hence 5 + n.
        if (!Fits(c, p, 5ull + n)) return Fail(why, "CT initial values without their end");
        u32 at;
        // Records are packed without alignment, so the position is copied rather than read through
        // a u32 pointer.
        std::memcpy(&at, c.data + p + 1, 4);
        // Summed in 64 bits so that a position near the 32-bit limit cannot wrap. With 100 bytes
        // allocated, 4 bytes at 96 pass and 4 bytes at 97 fail.
        if (static_cast<u64>(at) + n > alloc) return Fail(why, "CT initial value outside the CT segment");
        p += 5ull + n;
      }
    }
  }
  for (u32 s : {15u, 16u}) {
    if (slots < s) continue;
    const u32 off = T5VMCode_U32(c, e + 4 * s);
    if (!off) continue;
    // The first test covers the count at off + 2, the second the offsets it announces: a count of
    // 3 needs 4 + 12 = 16 bytes.
    if (!Fits(c, off, 4) || !Fits(c, off, 4 + 4ull * T5VMCode_U16(c, off + 2)))
      return Fail(why, "string table list outside the image");
    for (u32 i = 0; i < T5VMCode_U16(c, off + 2); ++i)
      if (T5VMCode_U32(c, off + 4 + 4 * i) >= c.size) return Fail(why, "string table outside the image");
  }
  return true;
}

bool CheckTasks(const T5CodeImage& c, std::string* why) {
  u32 recs[T5CODE_MAX_TASKS];
  u32 n = 0;
  // The walk itself proves that each record's first 4 bytes lie inside; code 36 is split off only
  // to give a more exact reason.
  const u32 r = T5VMCode_TaskRecords(c, recs, &n);
  if (r == 36) return Fail(why, "more than 8 tasks");
  if (r) return Fail(why, "task chain outside the image");
  for (u32 i = 0; i < n; ++i) {
    const u32 rec = recs[i];
    if (!Terminated(c, rec + 4, 64)) return Fail(why, "task name without its end");
    const u32 list = rec + T5VMCode_U16(c, rec + 2);
    // The program list is placed relative to its record. A distance below 4 would lay it over the
    // record's own two head words.
    if (T5VMCode_U16(c, rec + 2) < 4 || !CheckIndexList(c, list, 2)) return Fail(why, "task program list without its end");
  }
  return true;
}

bool CheckPrograms(const T5CodeImage& c, std::string* why) {
  const u32 h = T5VMCode_Header(c, 12);
  // The two words here are the highest program number and the call stack size, which
  // T5VMCode_GetNbProg and T5VMCode_GetCallStackSize read.
  if (!Fits(c, h, 4) || h == 0) return Fail(why, "program header outside the image");
  const u32 l = T5VMCode_Header(c, 14);
  if (l == 0) return Fail(why, "program list missing");
  // A code offset of 0 ends the list, but that last entry must still have all 12 bytes.
  // T5VMCode_GetNbProgWithStack later walks the same list up to the same end.
  for (u64 p = l;; p += 12) {
    if (!Fits(c, p, 12)) return Fail(why, "program list without its end");
    const u32 code = T5VMCode_U32(c, static_cast<u32>(p));
    if (code == 0) break;
    if (code >= c.size) return Fail(why, "program code outside the image");
  }
  return true;
}

// Bus drivers: 20-byte entries (definition list, 16-byte name) up to an offset of 0;
// each list of records up to a length of 0, every record long enough for its kind.
bool CheckBusDrivers(const T5CodeImage& c, std::string* why) {
  const u32 list = T5VMCode_GetBusDrv(c);
  if (!list) return true;
  for (u64 e = list;; e += 20) {
    // Only 4 bytes are asked for at first, because the ending entry consists of the zero offset
    // alone; the full 20 are tested once the entry proves to be a real one.
    if (!Fits(c, e, 4)) return Fail(why, "bus-driver list without its end");
    const u32 defs = T5VMCode_U32(c, static_cast<u32>(e));
    if (defs == 0) break;
    if (!Fits(c, e, 20) || !Terminated(c, static_cast<u32>(e + 4), 16)) return Fail(why, "bus-driver name without its end");
    for (u64 d = defs;;) {
      if (!Fits(c, d, 2)) return Fail(why, "bus-driver definitions without their end");
      const u16 len = T5VMCode_U16(c, static_cast<u32>(d));
      if (len == 0) break;
      // Read before the record is known to fit: past the image the bounded read gives 0, which
      // selects the least length of 4, and the Fits below then refuses the record.
      const u16 kind = T5VMCode_U16(c, static_cast<u32>(d + 2));
      const u32 least = kind == 1 || kind == 4 ? 16 : kind == 2 || kind == 3 ? 8 : 4;
      // The least length of 4 also guarantees that d moves forward, so the loop ends.
      if (len < least || !Fits(c, d, len)) return Fail(why, "bus-driver definition outside the image or too short");
      d += len;
    }
  }
  return true;
}

// Modbus configuration: the head and every record inside the image up to a length
// of 0; a record of a known kind as long as its fields, a device's text ended in it.
bool CheckModbus(const T5CodeImage& c, std::string* why) {
  // Slot 2 counts only from extension version 2; otherwise the result is 0 and there is nothing to
  // check.
  const u32 m = T5VMCode_ExtSlot(c, 2, 2);
  if (!m) return true;
  if (!Fits(c, m, 8)) return Fail(why, "Modbus configuration outside the image");
  for (u64 p = m + 8;;) {
    if (!Fits(c, p, 2)) return Fail(why, "Modbus configuration without its end");
    const u16 len = T5VMCode_U16(c, static_cast<u32>(p));
    if (len == 0) break;
    // Four bytes hold the length and the kind, so a shorter record could not even state what it
    // is.
    if (len < 4 || !Fits(c, p, len)) return Fail(why, "Modbus record outside the image");
    const u16 kind = T5VMCode_U16(c, static_cast<u32>(p + 2));
    // A least length of 0 skips the length test, and the record is then stepped over by its own
    // length.
    const u16 least = T5MB_RecordLeast(kind);
    if (least && len < least) return Fail(why, "Modbus record shorter than its kind");
    // The text starts at byte 14. The subtraction depends on the least length of a device record
    // being no smaller than 14, or it would wrap; a record of exactly 14 leaves no byte for the
    // NUL and fails.
    if (kind == T5MB_REC_DEVICE && !Terminated(c, static_cast<u32>(p + 14), len - 14u))
      return Fail(why, "Modbus device address without its end");
    p += len;
  }
  return true;
}

// CAN definition: head, ports, both message lists, variables and scaling inside the
// image; the ports' messages, each variable's message and each message's port exist.
bool CheckCan(const T5CodeImage& c, std::string* why) {
  const u32 d = T5VMCode_GetCanDef(c);
  if (!d) return true;
  if (!Fits(c, d, 32)) return Fail(why, "CAN definition outside the image");
  const u32 ports = T5VMCode_U16(c, d + 2), nr = T5VMCode_U16(c, d + 4), ns = T5VMCode_U16(c, d + 6),
            nv = T5VMCode_U16(c, d + 8), slots = T5VMCode_U16(c, d + 10);
  // Keeps the total within 16 bits, counting 2 * slots extra messages for each port. With lists of
  // 100 and 50, 2 ports and 8 slots the total is 100 + 50 + 32 = 182.
  if (nr + ns + 2ull * ports * slots > 0xFFFF) return Fail(why, "CAN definition with too many messages");
  if (!Fits(c, T5VMCode_U32(c, d + 12), 80ull * ports)) return Fail(why, "CAN ports outside the image");
  u32 sumR = 0, sumS = 0;
  for (u32 i = 0; i < ports; ++i) {
    // A port record is 80 bytes: 16 of numbers, then a name field of 64.
    const u32 p = T5VMCode_U32(c, d + 12) + 80 * i;
    sumR += T5VMCode_U16(c, p + 2);
    sumS += T5VMCode_U16(c, p + 4);
    if (!Terminated(c, p + 16, 64)) return Fail(why, "CAN port name without its end");
  }
  // The ports' shares may add up to less than a list holds, but not to more.
  if (sumR > nr || sumS > ns) return Fail(why, "CAN ports with more messages than the lists hold");
  for (u32 list = 0; list < 2; ++list) {
    // The offsets of the two lists are neighbours, at d + 16 with nr messages and at d + 20 with
    // ns.
    u64 at = T5VMCode_U32(c, d + 16 + 4 * list);
    for (u32 k = 0; k < (list ? ns : nr); ++k) {
      if (!Fits(c, at, 16)) return Fail(why, "CAN message outside the image");
      // Bit 0x8000 of the word at byte 14 lengthens a message from 16 to 24 bytes. That word has
      // to be read first, which is why the bound is tested twice.
      const u32 len = (T5VMCode_U16(c, static_cast<u32>(at + 14)) & 0x8000) ? 24 : 16;
      if (!Fits(c, at, len)) return Fail(why, "CAN message outside the image");
      if (T5VMCode_U16(c, static_cast<u32>(at + 12)) >= ports) return Fail(why, "CAN message of no port");
      at += len;
    }
  }
  const u32 vars = T5VMCode_U32(c, d + 24);
  if (!Fits(c, vars, 16ull * nv)) return Fail(why, "CAN variables outside the image");
  for (u32 i = 0; i < nv; ++i) {
    const u32 v = vars + 16 * i;
    // Byte 8 of a variable picks the list its message number belongs to. Numbers count from 0, so
    // a number equal to the list's count is refused.
    if (T5VMCode_U16(c, v) >= (c.data[v + 8] ? ns : nr)) return Fail(why, "CAN variable of no message");
  }
  // Scaling has 8 bytes for each variable and is looked at only when the definition's first word
  // is above 1; an offset of 0 means none.
  if (T5VMCode_U16(c, d) > 1 && T5VMCode_U32(c, d + 28) && !Fits(c, T5VMCode_U32(c, d + 28), 8ull * nv))
    return Fail(why, "CAN scaling outside the image");
  return true;
}

// Tables of the variable exchange: static events, link definitions and bound
// variables each end inside the image.
bool CheckExchange(const T5CodeImage& c, std::string* why) {
  if (const u32 ev = T5VMCode_ExtSlot(c, 4, 4)) {
    u64 p = ev;
    for (;;) {
      if (!Fits(c, p, 1)) return Fail(why, "static events without their end");
      if (c.data[p] == 0) break;
      if (!Fits(c, p, 8)) return Fail(why, "static events without their end");
      // An event has 8 fixed bytes, 2 for each counted item and 4 more when bit 0x80 is set. Three
      // items with the bit make 8 + 6 + 4 = 18.
      const u64 next = p + 8 + 2ull * T5VMCode_U16(c, static_cast<u32>(p + 6)) + ((c.data[p + 1] & 0x80) ? 4 : 0);
      if (next > c.size) return Fail(why, "static events without their end");
      p = next;
    }
  }
  const u32 links = T5VMCode_ExtSlot(c, 5, 4), vars = T5VMCode_ExtSlot(c, 6, 4);
  // Links and variables are checked only as a pair; when either table is absent, neither is
  // walked.
  if (!links || !vars) return true;
  for (u64 p = links;;) {
    if (!Fits(c, p, 2)) return Fail(why, "exchange links without their end");
    const u16 size = T5VMCode_U16(c, static_cast<u32>(p));
    if (size == 0) break;
    // Ten fixed bytes come before the address, so 11 is the least size that leaves room for its
    // NUL.
    if (size < 11 || !Fits(c, p, size) || !Terminated(c, static_cast<u32>(p + 10), size - 10u))
      return Fail(why, "exchange link outside the image or address without its end");
    p += size;
  }
  for (u64 p = vars;;) {
    if (!Fits(c, p, 1)) return Fail(why, "exchange variables without their end");
    if (c.data[p] == 0) break;
    // Bit 0x80 of the second byte lengthens an entry from 6 to 10 bytes. If that byte is already
    // outside, 6 is assumed and the next test fails.
    const u32 len = Fits(c, p, 2) && (c.data[p + 1] & 0x80) ? 10 : 6;
    if (!Fits(c, p, len)) return Fail(why, "exchange variables without their end");
    p += len;
  }
  return true;
}

bool CheckLists(const T5CodeImage& c, std::string* why) {
  // The 44 bytes end with the build stamp at 36 and the CRC at 40, both read later by accessors.
  if (!Fits(c, T5VMCode_Header(c, 2), 44) || !Terminated(c, T5VMCode_Header(c, 2), 16))
    return Fail(why, "application record outside the image or name without its end");
  const u32 cf = T5VMCode_Header(c, 3);
  if (cf && (!Fits(c, cf, 4) || !Fits(c, cf, 4 + 20ull * T5VMCode_U16(c, cf + 2))))
    return Fail(why, "custom function list outside the image");
  const u32 cl = T5VMCode_Header(c, 4);
  if (cl && !Fits(c, cl, 4)) return Fail(why, "class list outside the image");
  const u32 xv = T5VMCode_Header(c, 6);
  if (xv) {
    for (u64 p = xv;; p += 4) {
      if (!Fits(c, p, 4)) return Fail(why, "external-variable list without its end");
      // Either half being 0 ends the list, not just the first word.
      if (T5VMCode_U16(c, static_cast<u32>(p)) == 0 || T5VMCode_U16(c, static_cast<u32>(p + 2)) == 0) break;
    }
  }
  const u32 fi = T5VMCode_Header(c, 7);
  if (fi && !Fits(c, fi, 16)) return Fail(why, "instance record outside the image");
  // The 96 bytes reach up to the 32-bit string buffer minimum at byte 92, the last value that
  // T5VMCode_GetNbString reads here.
  if (!Fits(c, T5VMCode_Header(c, 8), 96) || T5VMCode_Header(c, 8) == 0)
    return Fail(why, "data sizing block outside the image");
  const u32 vm = T5VMCode_Header(c, 16);
  if (!Fits(c, vm, 16) || vm == 0) return Fail(why, "variable map header outside the image");
  // The first word is the header's own size and gives the place of the first definition, so 0
  // would make the header be read as a definition.
  if (T5VMCode_U16(c, vm) == 0 || T5VMCode_U16(c, vm + 14) != 0x8000) return Fail(why, "variable map header mark");
  // Definitions follow the header back to back; a record size of 0 ends them.
  u64 d = vm + T5VMCode_U16(c, vm);
  for (u32 n = 0;; ++n) {
    if (!Fits(c, d, 2) || n > 0xFFFF) return Fail(why, "variable definitions without their end");
    const u16 len = T5VMCode_U16(c, static_cast<u32>(d));
    if (len == 0) break;
    if (len < 16 || !Fits(c, d, len)) return Fail(why, "variable definition outside the image");
    // Bit 0 of the word at byte 14 says that a symbol follows the 16 fixed bytes. A record of
    // exactly 16 with the bit set has no room for the NUL and fails.
    if ((T5VMCode_U16(c, static_cast<u32>(d + 14)) & 1) && !Terminated(c, static_cast<u32>(d + 16), len - 16))
      return Fail(why, "variable symbol without its end");
    d += len;
  }
  // Evaluation stops at the first failure, so `why` keeps that reason. The extension check must
  // stay ahead of the bus-driver, CAN, Modbus and exchange checks, which find their tables through
  // its slots.
  return CheckInitTable(c, why) && CheckExtension(c, why) && CheckTasks(c, why) && CheckPrograms(c, why) &&
         CheckBusDrivers(c, why) && CheckCan(c, why) && CheckModbus(c, why) && CheckExchange(c, why);
}

}  // namespace

u16 T5VMCode_U16(const T5CodeImage& c, u32 off) {
  if (!c.data || !Fits(c, off, 2)) return 0;
  return static_cast<u16>(c.data[off] | c.data[off + 1] << 8);
}

u32 T5VMCode_U32(const T5CodeImage& c, u32 off) {
  if (!c.data || !Fits(c, off, 4)) return 0;
  // The top byte is widened to u32 before the shift, because 0x80 or more shifted by 24 would
  // reach the sign bit of int. Bytes 78 56 34 12 give 0x12345678.
  return c.data[off] | c.data[off + 1] << 8 | c.data[off + 2] << 16 | static_cast<u32>(c.data[off + 3]) << 24;
}

u32 T5VMCode_CheckCode(const T5CodeImage& c, std::string* why) {
  // The comma operator drops Fail's false and returns the code after it, so the reason is stored
  // and the number still differs by cause.
  if (!c.data || c.size < T5CODE_HEADER_SIZE) return Fail(why, "image shorter than its header"), 1;
  // An offset of 0 passes here; whether a table may be absent is decided by the check of that
  // table.
  for (u32 w : kOffsetWords)
    if (T5VMCode_Header(c, w) >= c.size) return Fail(why, "header offset outside the image"), 1;
  if ((T5VMCode_Header(c, 0) & 0xF) != 1) return Fail(why, "format bits"), 2;
  const u32 id = T5VMCode_Header(c, 1);
  if (id == 0 || !Fits(c, id, 20)) return Fail(why, "identification record outside the image"), 1;
  // Six bytes take in the NUL, so a longer tag that merely begins the same way is refused.
  if (std::memcmp(c.data + id, "T5RTI", 6) != 0) return Fail(why, "identification tag"), 3;
  if (std::memcmp(c.data + id + 16, "1.0", 3) != 0) return Fail(why, "version"), 4;
  return CheckLists(c, why) ? 0 : 1;
}

// Points into the image itself, so it lives only as long as the image data. The check proved a NUL
// within the first 16 bytes.
const char* T5VMCode_GetAppName(const T5CodeImage& c) {
  return reinterpret_cast<const char*>(c.data + T5VMCode_Header(c, 2));
}
u32 T5VMCode_GetFullBuildStamp(const T5CodeImage& c) { return T5VMCode_U32(c, T5VMCode_Header(c, 2) + 36); }
u32 T5VMCode_GetSfcCrc(const T5CodeImage& c) { return T5VMCode_U32(c, T5VMCode_Header(c, 2) + 40); }

u32 T5VMCode_ExtVersion(const T5CodeImage& c) {
  const u32 e = T5VMCode_Header(c, 10);
  return e ? T5VMCode_U32(c, e) : 0;
}
u32 T5VMCode_ExtSlot(const T5CodeImage& c, u32 slot, u32 versionNeeded) {
  const u32 e = T5VMCode_Header(c, 10);
  // The slot number is tested before it indexes kSlotVersion. The stricter of the two versions
  // applies: slot 2 in a version 1 table gives 0, the same answer as an absent one.
  if (!e || slot > kExtMaxSlot || T5VMCode_ExtVersion(c) < std::max(versionNeeded, kSlotVersion[slot])) return 0;
  return T5VMCode_U32(c, e + 4 * slot);
}
u32 T5VMCode_GetPassword(const T5CodeImage& c) { return T5VMCode_ExtSlot(c, 1, 1); }
i32 T5VMCode_GetHeapSize(const T5CodeImage& c) { return static_cast<i32>(T5VMCode_ExtSlot(c, 18, 16)); }

u32 T5VMCode_GetBusDrv(const T5CodeImage& c) { return T5VMCode_ExtSlot(c, 7, 5); }
u32 T5VMCode_GetVLsts(const T5CodeImage& c) { return T5VMCode_ExtSlot(c, 14, 13); }
u32 T5VMCode_GetCanDef(const T5CodeImage& c) { return T5VMCode_ExtSlot(c, 17, 15); }

u32 T5VMCode_GetCTSegAllocSize(const T5CodeImage& c) {
  const u32 ct = T5VMCode_ExtSlot(c, 9, 7);
  return ct ? T5VMCode_U32(c, ct) : 0;
}
u32 T5VMCode_GetCTSegUsedSize(const T5CodeImage& c) {
  const u32 ct = T5VMCode_ExtSlot(c, 9, 7);
  return ct ? T5VMCode_U32(c, ct + 4) : 0;
}

u16 T5VMCode_GetNbProg(const T5CodeImage& c) {
  // The image stores the highest number, not the count, hence the + 1.
  return static_cast<u16>(T5VMCode_U16(c, T5VMCode_Header(c, 12)) + 1);
}
u16 T5VMCode_GetNbProgAlloc(const T5CodeImage& c) {
  const u32 wished = T5VMCode_ExtSlot(c, 19, 17);
  // Never less than the programs present: with 5 programs a wish of 20 gives 20 and a wish of 3
  // gives 5. The result is capped to fit 16 bits.
  return static_cast<u16>(std::min<u32>(0xFFFF, std::max<u32>(T5VMCode_GetNbProg(c), wished)));
}
u16 T5VMCode_GetNbProgWithStack(const T5CodeImage& c) {
  u16 n = 0;
  // Only entries with a zero word at byte 8 are counted. The bounded read gives 0 past the image,
  // which ends the walk too.
  for (u32 p = T5VMCode_Header(c, 14); p && T5VMCode_U32(c, p) != 0; p += 12)
    if (T5VMCode_U16(c, p + 8) == 0) ++n;
  return n;
}
u16 T5VMCode_GetCallStackSize(const T5CodeImage& c) {
  const u16 s = T5VMCode_U16(c, T5VMCode_Header(c, 12) + 2);
  return s ? s : 16;
}
u32 T5VMCode_GetCallStackAllocSize(const T5CodeImage& c) {
  // One stack more than the programs that have their own: size 16 with 3 such programs gives 16 *
  // 4 = 64.
  return static_cast<u32>(T5VMCode_GetCallStackSize(c)) * (T5VMCode_GetNbProgWithStack(c) + 1u);
}

u32 T5VMCode_GetNbLockFlags(const T5CodeImage& c) {
  u32 m = 0;
  // These are the highest numbers of the 8-, 16-, 32- and 64-bit, time and string variables. One
  // range of flags must cover the largest: if the highest is 40, there are 41.
  for (u32 n : {0u, 6u, 12u, 18u, 24u, 30u}) m = std::max<u32>(m, Item(c, n));
  return m + 1;
}
// The items hold highest numbers. Adding 1u widens to 32 bits first, so 0xFFFF gives 65536 instead
// of 0.
u32 T5VMCode_GetNbData8(const T5CodeImage& c) { return Item(c, 0) + 1u; }
u32 T5VMCode_GetNbData16(const T5CodeImage& c) { return Item(c, 6) + 1u; }
u32 T5VMCode_GetNbData32(const T5CodeImage& c) { return Item(c, 12) + 1u; }
u32 T5VMCode_GetNbData64(const T5CodeImage& c) { return Item(c, 18) + 1u; }
u32 T5VMCode_GetNbTime(const T5CodeImage& c) { return Item(c, 24) + 1u; }
u32 T5VMCode_GetNbActiveTime(const T5CodeImage& c) { return Item(c, 29) + 1u; }
u32 T5VMCode_GetNbStep(const T5CodeImage& c) { return Item(c, 36) + 1u; }
u32 T5VMCode_GetNbXV(const T5CodeImage& c) { return Item(c, 40) + 1u; }
u32 T5VMCode_GetNbTrans(const T5CodeImage& c) { return Item(c, 42) + 1u; }

u32 T5VMCode_GetInitSlot(const T5CodeImage& c, u32 slot) {
  const u32 t = T5VMCode_Header(c, 9);
  return t ? T5VMCode_U32(c, t + 4 * slot) : 0;
}

u32 T5VMCode_GetNbString(const T5CodeImage& c, u32* bufferSize) {
  const u32 n = Item(c, 30) + 1u;
  if (bufferSize) {
    // Each string takes its capacity + 3 bytes (capacity, length, NUL).
    u64 sum = 0;
    const u32 cap = T5VMCode_GetInitSlot(c, 6);
    // The capacity list starts with string 1, so string i is found at i - 1, and a zero byte ends
    // it early. Capacities 10 and 20 need 13 + 23 = 36 bytes; a minimum of 50 in the image would
    // raise that to 50.
    for (u32 i = 1; cap && i < n && cap + i - 1 < c.size && c.data[cap + i - 1]; ++i) sum += c.data[cap + i - 1] + 3u;
    const u32 minimum = T5VMCode_U32(c, T5VMCode_Header(c, 8) + 92);
    *bufferSize = static_cast<u32>(std::max<u64>(sum, minimum));
  }
  return n;
}

u32 T5VMCode_GetNbFBInstance(const T5CodeImage& c) {
  const u32 r = T5VMCode_Header(c, 7);
  // The count includes entry 0, which the instance table leaves unused.
  return r ? T5VMCode_U16(c, r) + 1u : 0;
}
i32 T5VMCode_GetWishedFBIRawSize(const T5CodeImage& c) {
  const u32 r = T5VMCode_Header(c, 7);
  return r ? static_cast<i32>(T5VMCode_U32(c, r + 12)) : 0;
}
u32 T5VMCode_GetNbCustomFunc(const T5CodeImage& c) {
  const u32 r = T5VMCode_Header(c, 3);
  return r ? T5VMCode_U16(c, r) + 1u : 0;
}
u32 T5VMCode_GetNbClasses(const T5CodeImage& c) {
  const u32 r = T5VMCode_Header(c, 4);
  // This word is a plain count, so nothing is added, unlike the highest numbers read elsewhere.
  return r ? T5VMCode_U16(c, r + 2) : 0;
}
u32 T5VMCode_GetPublishedList(const T5CodeImage& c) { return T5VMCode_Header(c, 16); }

u32 T5VMCode_TaskRecords(const T5CodeImage& c, u32 out[T5CODE_MAX_TASKS], u32* count) {
  *count = 0;
  // Each record starts with the distance to the next one: a record at 200 with distance 80 leads
  // to 280. The record whose distance is 0 ends the chain and is not reported.
  u64 rec = T5VMCode_Header(c, 5);
  if (rec == 0) return 0;
  for (;;) {
    // Tested for every record before its distance is read; as distances are above 0, the walk
    // either meets the end or leaves the image.
    if (!Fits(c, rec, 4)) return 1;
    const u16 next = T5VMCode_U16(c, static_cast<u32>(rec));
    if (next == 0) return 0;
    // A ninth record is refused before anything is written.
    if (*count == T5CODE_MAX_TASKS) return 36;
    out[(*count)++] = static_cast<u32>(rec);
    rec += next;
  }
}
