// VM request server.
#include "iec/runtime/t5vmsrv.h"

#include <algorithm>
#include <cstring>

#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmbsmp.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmstr.h"

namespace {

u16 Be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 Be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | p[2] << 8 | p[3]; }

// Answer writer with a hard end: a write past it marks the answer failed.
struct Out {
  u8* p;
  u32 n = 0;
  u32 room;
  bool full = false;
  // Once set, `full` refuses all later writes, so a caller may write a whole object and test once
  // at the end. A value can be cut: L with 2 bytes of room left writes its upper half and then
  // fails, so a full answer must be thrown away.
  bool Fits(u32 k) {
    if (n + k > room) full = true;
    return !full;
  }
  void B(u8 v) {
    if (Fits(1)) p[n++] = v;
  }
  void W(u16 v) { B(static_cast<u8>(v >> 8)), B(static_cast<u8>(v)); }
  void L(u32 v) { W(static_cast<u16>(v >> 16)), W(static_cast<u16>(v)); }
  void Raw(const void* d, u32 k) {
    if (Fits(k)) std::memcpy(p + n, d, k), n += k;
  }
};

// Value of variable `index` in section `sec` of width `w`, or null past the table.
const u8* Var(u8* db, u32 sec, u32 index, u32 w) {
  const u32 size = T5VM_SectionSize(T5VM_Rec(db, sec));
  // Computed in 64 bits so that a large index cannot wrap around and pass the check.
  if (static_cast<u64>(index) * w + w > size) return nullptr;
  return T5VM_Section(db, sec) + index * w;
}

// All types share one lock byte per index, with a bit for each type: index 7 may be locked as a
// 16-bit variable and free as a 32-bit one. An index past the section reads as unlocked.
u8 LockFlag(u8* db, u32 index, u8 bit) {
  const u32 size = T5VM_SectionSize(T5VM_Rec(db, T5S_LOCK));
  return index < size && (T5VM_Section(db, T5S_LOCK)[index] & bit) ? 1 : 0;
}

u32 Status32(u8* db, u32 at) { return T5_Get32(T5VM_Status(db) + at); }

// Information items of kind 0.
bool Info(u8* db, u16 item, Out& o) {
  // The largest item must fit before its kind is looked at; otherwise `full` is set and the whole
  // request fails.
  if (!o.Fits(280)) return false;
  u8 tmp[280];
  // Collected aside first, because the length byte goes out ahead of the data.
  Out t{tmp, 0, sizeof tmp};
  switch (item) {
    case 1: t.L(0x80000000u | (db ? T5_Get16(T5VM_Status(db) + T5ST_OPTIONS) : 0)); break;
    case 2: t.L(0xDF7FFFFFu); break;
    case 3: t.L(0x1BE29FFFu); break;
    case 4: t.L(0x00090101u); break;
    case 7: {
      static const char text[] = "T5 Multithreaded VM under LINUX (no RT extension)";
      t.Raw(text, sizeof text);
      break;
    }
    case 8: {
      char name[16] = "Varnel";
      t.Raw(name, 16);
      break;
    }
    case 9: t.L(0x0913E94Eu); break;
    case 10:
      if (!db) break;
      t.L(Status32(db, T5ST_NBLOCKS));
      {
        const u32 size = T5VM_SectionSize(T5VM_Rec(db, T5S_LOCK));
        const u8* lk = T5VM_Section(db, T5S_LOCK);
        // Pairs of index and lock bits, 3 bytes each, closed by 0xFFFF, which is why the index
        // stops at 0xFFFE. The count takes 4 bytes and at most 81 pairs follow, 247 in all; the
        // end mark makes 249, which still fits the one-byte length.
        for (u32 i = 0; i < size && i <= 0xFFFE && t.n + 3 <= 249; ++i)
          if (lk[i]) t.W(static_cast<u16>(i)), t.B(lk[i]);
        t.W(0xFFFF);
      }
      break;
    case 11: if (db) t.L(T5_Get32(db + 0) ? T5VM_GetTotalDBSize(db) : 0); break;
    case 12: if (db) t.L(0); break;
    case 13: if (db) t.L(Status32(db, T5ST_SECONDS)); break;
    case 14: if (db) t.L(Status32(db, T5ST_MSREM)); break;
    case 15: t.L(0); break;
    // An unknown item, like one that needs a database when there is none, goes out with length 0
    // instead of failing the request.
    default: break;
  }
  o.B(static_cast<u8>(t.n));
  o.Raw(tmp, t.n);
  return true;
}

// One object; false when its kind is unknown or it needs a database that is not there.
bool Object(u8* db, u8 kind, u16 p, bool last, u32 count, Out& o, u32* answered) {
  switch (kind) {
    case 0: return Info(db, p, o);
    case 3: o.Raw(".XTI", 4); return true;
    default: break;
  }
  if (!db) return false;
  u8* st = T5VM_Status(db);
  switch (kind) {
    case 1: {
      const char* name = reinterpret_cast<const char*>(st + T5ST_NAME);
      // The name may fill all 16 bytes without a terminator, so the scan is bounded. PUMP goes out
      // as 4, the four letters and a 0.
      const u32 n = static_cast<u32>(::strnlen(name, 16));
      o.B(static_cast<u8>(n));
      o.Raw(name, n);
      o.B(0);
      return true;
    }
    case 2: {
      const u16 state = T5VM_State(db);
      o.W(state);
      // The answer is 2 bytes long, or 6 when this bit is set, so a reader must test the state
      // word before looking for the next object.
      if (state & 0x0008) o.Raw(st + 62, 2), o.Raw(st + 64, 2);
      return true;
    }
    case 4: o.L(T5_Get32(st + 40)); return true;
    case 5: o.L(T5_Get32(st + 44)); return true;
    case 6: o.L(p == 0 ? T5_Get32(st + 52) : p == 1 ? T5_Get32(st + 48) : 0); return true;
    case 7: {
      static const u32 at[4] = {T5ST_LAST, T5ST_TARGET, T5ST_LONGEST, T5ST_OVERRUNS};
      o.L(p < 4 ? T5_Get32(st + at[p]) : 0);
      return true;
    }
    case 9: case 10: case 11: case 12: case 13: {
      static const u32 sec[5] = {T5S_D8, T5S_D16, T5S_D32, T5S_D64, T5S_TIME};
      static const u32 w[5] = {1, 2, 4, 8, 4};
      static const u8 bit[5] = {0x01, 0x02, 0x04, 0x08, 0x10};
      const u32 k = kind - 9u;
      const u8* v = Var(db, sec[k], p, w[k]);
      if (!v) return false;  // past its table
      o.B(LockFlag(db, p, bit[k]));
      // Wire order is big-endian; the database keeps native little-endian.
      for (u32 i = w[k]; i-- > 0;) o.B(v[i]);
      return true;
    }
    case 14: {
      // The string is stored as capacity, length and characters, so the length is the second byte
      // and the capacity is not sent.
      const u8* s = T5VMStr_Get(db, p);
      if (!s) return false;
      o.B(LockFlag(db, p, 0x20));
      o.B(s[1]);
      o.Raw(s + 2, s[1]);
      o.B(0);
      return true;
    }
    case 15: {
      const u8* e = T5VMPrg_Entry(db, p);
      o.W(e ? T5_Get16(e + T5PRG_STATE) : 0);
      return true;
    }
    case 16: {
      u16 code = 0, arg = 0;
      u32 value = 0;
      // Reading takes the entry out of its log, and the system log is emptied before the
      // database's own.
      if (!T5VMLog_PopSys(&code)) T5VMLog_Pop(db, &code, &arg, &value);
      o.W(code), o.W(arg), o.L(value);
      return true;
    }
    case 17: {
      char text[256];
      u32 n = 0;
      // Names are joined in one text, a space before the first and a comma before the others: AB
      // and C give " AB,C", length 5. The list ends at the first name that would take it past 255,
      // the most its length byte can hold.
      for (u32 i = 0; const char* name = T5VMLog_GetUnresolved(db, i); ++i) {
        const u32 k = static_cast<u32>(std::strlen(name));
        if (n + 1 + k > 255) break;
        text[n++] = i ? ',' : ' ';
        std::memcpy(text + n, name, k);
        n += k;
      }
      o.B(static_cast<u8>(n));
      o.Raw(text, n);
      o.B(0);
      return true;
    }
    case 28: {
      u8 rec[12 + 257];
      const u32 n = T5Map_GetDescLength(db, p);
      if (n > sizeof rec) return false;
      T5Map_GetDesc(db, p, rec);
      o.Raw(rec, n);
      // Only the last object of a request may bring extra ones, so the objects asked for still
      // come in their order.
      if (!last) return true;
      // The descriptions that follow ride along while they have a symbol and fit.
      for (u32 next = p + 1u; next <= 0xFFFF && *answered + 1 < 50; ++next) {
        const u32 m = T5Map_GetDescLength(db, static_cast<u16>(next));
        if (m > sizeof rec) break;
        T5Map_GetDesc(db, static_cast<u16>(next), rec);
        // Twelve bytes or fewer is the record of an unknown item, and a zero at byte 10 means no
        // symbol; either ends the run.
        if (m <= 12 || rec[10] == 0) break;
        if (o.n + 3 + m + 14 > o.room) break;
        o.B(28), o.W(static_cast<u16>(next));
        o.Raw(rec, m);
        // Raises the count that ReadObjects writes into the first byte of the answer. The loop's
        // limit holds the total at 49 objects when the request itself asked for fewer.
        ++*answered;
      }
      (void)count;
      return true;
    }
    case 29: {
      // Numbers 128 to 143 read the program and position of the 16 breakpoint records, 130 being
      // the third. Others count stack entries from 1, and one outside the stack answers four zero
      // bytes.
      if (p >= 128 && p <= 143) {
        o.Raw(st + T5ST_BREAKS + 8 * (p - 128u), 4);
      } else {
        const u16 depth = T5_Get16(st + T5ST_STACK);
        const u8* stack = T5VM_Section(db, T5S_STACK);
        const u32 size = T5VM_SectionSize(T5VM_Rec(db, T5S_STACK));
        if (p >= 1 && p <= depth && 4u * p <= size) {
          const u8* e = stack + 4 * (p - 1u);
          o.W(T5_Get16(e)), o.W(T5_Get16(e + 2));
        } else {
          o.L(0);
        }
      }
      return true;
    }
    case 30: {
      u8 zero[256] = {};
      o.Raw(zero, sizeof zero);
      return true;
    }
    case 18: case 33: {
      const u8* e = Var(db, 20, p, 12);  // step records: active time, stamp, state, breakpoint flag
      if (!e) return false;
      const u16 state = T5_Get16(e + 8);
      // States 1 and 3 are both reported as active. Kind 33 differs from 18 only by the active
      // time added at the end.
      o.B(state == 1 || state == 3 ? 1 : 0);
      o.B(e[10]);
      if (kind == 33) o.L(T5_Get32(e));
      return true;
    }
    case 19: {
      const u8* e = Var(db, 21, p, 4);  // transition records: value, breakpoint flag
      if (!e) return false;
      o.B(T5_Get16(e) ? 1 : 0);
      o.B(static_cast<u8>(T5_Get16(e + 2)));
      return true;
    }
    case 26: case 27: {
      u8 buf[922];
      const u32 n = kind == 26 ? T5VMBsmp_GetSettings(db, p, buf) : T5VMBsmp_GetData(db, p, buf);
      o.Raw(buf, n);
      return true;
    }
    case 20: case 21: case 22: case 23: case 24: case 25: {
      // External variables: by their slot in the table of indirect locations.
      constexpr u32 kSecXv = 26;
      static const u32 w[6] = {1, 2, 4, 8, 4, 0};
      // Slot 0 is refused like one past the table, and a slot whose reference does not resolve
      // fails too.
      if (p == 0 || p >= T5_Get16(T5VM_Rec(db, kSecXv) + 14)) return false;
      const u8* v = T5VM_Ref(db, T5_Get32(T5VM_Section(db, kSecXv) + 4u * p));
      if (!v) return false;
      // The external variable's lock is bit 0x80 of the shared lock byte, and it is reported as
      // 0x80, not as 1.
      o.B(LockFlag(db, p, 0x80) ? 0x80 : 0);
      if (kind == 25) {
        o.B(v[1]);
        o.Raw(v + 2, v[1]);
        o.B(0);
        return true;
      }
      for (u32 i = w[kind - 20]; i-- > 0;) o.B(v[i]);
      return true;
    }
    case 32: {
      // Pages of the type definitions of complex variables, only for an application of them.
      if (!(T5VM_State(db) & T5STATE_CT) || !o.Fits(520)) return false;
      const T5CodeImage* c = T5VM_Code(db);
      const u32 start = c ? T5VMCode_GetInitSlot(*c, 7) : 0;
      const u32 total = c && start && start < c->size ? c->size - start : 0;
      const u32 from = 512u * p;
      // A page past the end still succeeds, with the total and a length of 0. For a total of 1300,
      // pages 0 and 1 carry 512 bytes, page 2 carries 276 and page 3 none.
      const u32 n = from < total ? std::min<u32>(512, total - from) : 0;
      o.L(total), o.W(static_cast<u16>(n)), o.W(0);
      if (n) o.Raw(c->data + start + from, n);
      return true;
    }
    default: return false;
  }
}

// An object of the CT segment (kind 9-14 at a byte offset): lock flag 0 and the value.
bool CtObject(u8* db, u8 kind, u32 offset, Out& o) {
  if (!db || kind < 9 || kind > 14) return false;
  // For a string the width covers only its two leading bytes, so that the length can be read
  // before the characters are checked against it.
  static const u32 w[6] = {1, 2, 4, 8, 4, 2};
  const u32 size = T5VM_SectionSize(T5VM_Rec(db, T5S_CT));
  if (static_cast<u64>(offset) + w[kind - 9] > size) return false;
  const u8* v = T5VM_Section(db, T5S_CT) + offset;
  o.B(0);
  if (kind == 14) {
    // A string there is {capacity, length, characters}: its length must stay inside.
    if (static_cast<u64>(offset) + 2 + v[1] > size) return false;
    o.B(v[1]);
    o.Raw(v + 2, v[1]);
    o.B(0);
    return true;
  }
  for (u32 i = w[kind - 9]; i-- > 0;) o.B(v[i]);
  return true;
}

// Each object is answered as its kind, its number and its value. One malformed, unknown or
// oversized object gives up the whole answer with 0xFFFF, so a caller never gets part of a list.
u16 ReadObjects(u8* db, const u8* d, u32 len, u8* out) {
  if (len < 1) return 0xFFFF;
  const u32 count = d[0];
  Out o{out + 1, 0, T5SRV_ROOM};
  u32 at = 1, answered = 0;
  for (u32 i = 0; i < count; ++i) {
    if (at + 3 > len) return 0xFFFF;
    const u8 kind = d[at];
    if (kind == 31) {
      if (at + 6 > len) return 0xFFFF;
      const u8 sub = d[at + 1];
      const u32 offset = Be32(d + at + 2);
      at += 6;
      // The answer carries the inner kind and a zero number, not 31 and the offset, so the client
      // has to match these objects by their order.
      o.B(sub), o.W(0);
      ++answered;
      if (!CtObject(db, sub, offset, o) || o.full) return 0xFFFF;
      continue;
    }
    const u16 p = Be16(d + at + 1);
    at += 3;
    if (kind == 8 || kind > 33) return 0xFFFF;
    o.B(kind), o.W(p);
    ++answered;
    if (!Object(db, kind, p, i + 1 == count, count, o, &answered) || o.full) return 0xFFFF;
  }
  // Written last, since the final object may have raised the number above the one requested.
  out[0] = static_cast<u8>(answered);
  return static_cast<u16>(o.n + 1);
}

// The outcome travels in the first data byte while the frame's own status stays 0: 'E' without a
// database, 6 for a bad request, 'F' for another stamp and 0 for data.
u16 Poll(u8* db, const u8* d, u32 len, u8* out) {
  if (!db) return out[0] = 'E', 1;
  if (len < 11) return out[0] = 6, 1;
  const u8 sec = d[0];
  const u32 offset = Be32(d + 1);
  const u16 n = Be16(d + 5);
  const u32 stamp = Be32(d + 7);
  if ((sec > 39 && sec < 254) || n > 1000) return out[0] = 6, 1;
  // This is the status word that object kind 6 gives out under number 0. A client holding another
  // value is refused before any bytes are copied, whatever section it asks for.
  if (stamp != T5_Get32(T5VM_Status(db) + 52)) return out[0] = 'F', 1;
  const u8* base = nullptr;
  u64 size = 0;
  if (sec <= 39) {
    base = T5VM_Section(db, sec);
    size = T5VM_SectionSize(T5VM_Rec(db, sec));
  } else if (sec == 255) {
    // Section 255 stands for the whole database, and 254 for the part of the code image from a
    // stored offset to its end.
    base = db;
    size = T5VM_GetTotalDBSize(db);
  } else {
    const T5CodeImage* code = T5VM_Code(db);
    const u32 rec = code ? T5VMCode_Header(*code, 9) : 0;
    const u32 at = rec ? T5VMCode_U32(*code, rec + 24) : 0;
    if (code && at && at < code->size) base = code->data + at, size = code->size - at;
  }
  // A window outside its section is refused like an unknown one.
  if (!base || static_cast<u64>(offset) + n > size) return out[0] = 6, 1;
  out[0] = 0;
  out[1] = sec;
  // The offset and count are echoed as received and the data starts at byte 8, so a window of 50
  // bytes makes an answer of 58.
  std::memcpy(out + 2, d + 1, 6);
  std::memcpy(out + 8, base + offset, n);
  return static_cast<u16>(n + 8);
}

}  // namespace

// Appends to what is already waiting, with the pending field as the fill in bytes. The closing
// word is written behind the code but not counted, so the next call overwrites it: 6 bytes into an
// empty buffer put it at 6, and 4 more bytes then take 6 to 9 and move it to 10. An odd length, or
// no room for the code and the closing word, returns 5 with nothing changed.
u32 T5VM_Execute(u8* db, const u8* words, u32 bytes) {
  if (!db) return 0;
  u8* st = T5VM_Status(db);
  const u32 size = T5VM_SectionSize(T5VM_Rec(db, T5S_WORK));
  const u32 fill = T5_Get16(st + T5ST_EXECPEND);
  if ((bytes & 1) || fill + bytes + 2 > size) return 5;
  u8* buf = T5VM_Section(db, T5S_WORK);
  for (u32 i = 0; i < bytes; i += 2) T5_Set16(buf + fill + i, Be16(words + i));
  T5_Set16(buf + fill + bytes, 68);
  T5_Set16(st + T5ST_EXECPEND, static_cast<u16>(fill + bytes));
  // An empty sequence still runs (its return alone) and resets the fill.
  if (fill + bytes == 0) T5_Set16(st + T5ST_EXECPEND, 0);
  return 0;
}

// A request is a tag, a code, a big-endian data length and the data. The answer repeats the tag,
// then has a status, a length and its own data behind the same 4 bytes of head. Status 255 marks a
// refusal, and a request under 4 bytes still gets such a head.
u16 T5VM_ServeEx(u8* db, const u8* rq, u32 size, u8* ans, u16 evsPort) {
  if (size < 4) {
    ans[0] = size ? rq[0] : 0, ans[1] = 255, ans[2] = ans[3] = 0;
    return 4;
  }
  const u8 tag = rq[0], code = rq[1];
  const u32 len = Be16(rq + 2);
  const u8* d = rq + 4;
  u8* out = ans + 4;
  u8 status = 0;
  u32 n = 0;
  // Only a frame shorter than its stated length is refused; bytes beyond that length are ignored.
  if (4 + len > size) {
    status = 255;  // data past the frame
  } else {
    switch (code) {
      case 1: {
        // An argument under 4 bytes counts as 0. The comparison is made only when a database is
        // present and holds a non-zero password.
        const u32 given = len >= 4 ? Be32(d) : 0;
        const u32 password = db ? T5_Get32(T5VM_Section(db, T5S_CONTEXT) + 20) : 0;
        if (db && password && given != password) {
          status = 255;
        } else {
          out[0] = static_cast<u8>(evsPort >> 8), out[1] = static_cast<u8>(evsPort);
          std::memset(out + 2, 0, 4);
          n = 6;
        }
        break;
      }
      case 2: {
        const u16 r = ReadObjects(db, d, len, out);
        if (r == 0xFFFF) status = 255;
        else n = r;
        break;
      }
      case 3:
        if (T5VM_Execute(db, d, len) != 0) status = 255;
        break;
      case 4: case 6: {
        if (!db) {
          status = 255;
          break;
        }
        const bool longForm = code == 6;
        // An item has its type, its index, in the long form a 4-byte offset, then the client and
        // the width of its two amounts. That is 6 or 10 bytes plus the amounts, so a short item
        // with width 4 takes 14. The echo is the part before the client.
        const u32 head = longForm ? 10 : 6, echo = longForm ? 7 : 3;
        const u32 count = len ? d[0] : 0;
        u32 at = 1, w = 1;
        for (u32 i = 0; i < count && status == 0; ++i) {
          if (at + head > len) {
            status = 255;
            break;
          }
          const u32 hs = d[at + head - 1];
          if (at + head + 2 * hs > len || w + echo + 1 > 4 + T5SRV_ROOM) {
            status = 255;
            break;
          }
          const u8* it = d + at;
          const u8 type = it[0];
          const u16 index = Be16(it + 1);
          const u32 offset = longForm ? Be32(it + 3) : 0;
          const u16 client = Be16(it + head - 3);
          // Amounts of another width than the variable's cannot be read as its type.
          u8 up[8] = {}, down[8] = {};
          const bool hyst = hs && hs <= 8 && hs == T5EA_SizeOf(type);
          // Both amounts arrive big-endian, the upper one first, and are turned into the
          // database's byte order. If the width does not suit, null is passed for both.
          for (u32 k = 0; hyst && k < hs; ++k) up[k] = it[head + hs - 1 - k], down[k] = it[head + 2 * hs - 1 - k];
          const u16 r = client >= 1 && client <= 8
                            ? T5EA_RegisterChangeEvent(db, client, type, index, 0, hyst ? up : nullptr,
                                                       hyst ? down : nullptr, offset)
                            : 0;
          std::memcpy(out + w, d + at, echo);
          // The result byte is 0 for a registered item and 1 for a refused one, including a client
          // outside 1 to 8. A refusal does not stop the items after it.
          out[w + echo] = r ? 0 : 1;
          w += echo + 1;
          at += head + 2 * hs;
        }
        if (status == 0) out[0] = static_cast<u8>(count), n = w;
        break;
      }
      case 5: case 7: {
        const bool longForm = code == 7;
        const u32 item = longForm ? 9 : 5;
        const u32 count = len ? d[0] : 0;
        // An item cut off by the end of the data ends the loop quietly; the answer has status 0
        // and no data either way.
        for (u32 i = 0, at = 1; db && i < count && at + item <= len; ++i, at += item) {
          const u8* it = d + at;
          // Client 0 would name the application's own published variables: not the wire's to remove.
          const u16 client = Be16(it + item - 2);
          if (client >= 1 && client <= 8)
            T5EA_UnregisterChangeEvent(db, client, it[0], Be16(it + 1), longForm ? Be32(it + 3) : 0);
        }
        break;
      }
      case 8: n = Poll(db, d, len, out); break;
      default: status = 255; break;
    }
  }
  // A handler may have written into the answer before it failed, so the length is forced to 0.
  if (status) n = 0;
  ans[0] = tag;
  ans[1] = status;
  ans[2] = static_cast<u8>(n >> 8), ans[3] = static_cast<u8>(n);
  return static_cast<u16>(n + 4);
}

u16 T5VM_Serve(u8* db, const u8* request, u32 size, u8* answer) {
  return T5VM_ServeEx(db, request, size, answer, T5EVSPORT());
}
