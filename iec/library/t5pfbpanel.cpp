// Screen, alarm and clock blocks of the controller block table: they work on the
// screen system words (%SR1 shown screen, %SR2 forced or alarm screen) and the clock.
#include <algorithm>

#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/fonts.h"
#include "hmi/cls_common.h"
#include "hmi/keys.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"
#include "ladder/sunpos.h"
#include "platform/rtclock.h"

using namespace t5v;

namespace {

u32 Answer(u32 cmd, u32 size) { return cmd == T5FBCMD_SIZEOFINSTANCE ? size : cmd == T5FBCMD_ACCEPTCT ? 1 : 0; }

u8* IntArray(u8* db, u32 index, u32 count) { return ArrayOf(db, 2, index, count); }

// Screen forcing shared by the FORCESCREEN instances.
u16 last_active = 0, old_screen = 0, last_disable = 0, Instance_No = 0;
bool Size_Of_Instance = false;

// ALARM's selection and edge memories; 65535: nothing selected.
u16 alm_status = 65535;
constexpr u16 kSelected = 0x8000, kNextMem = 1 << 9, kPrevMem = 1 << 10, kRemoveMem = 1 << 11, kAckMem = 1 << 12;
constexpr u16 kCondition = 0x100, kActive = 0x200, kAcked = 0x400;

}  // namespace

u32 CHANGESCREEN(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  if (SR_Get(2) != 0) return 0;  // a forced or alarm screen is shown
  const u32 screen = D(db, Op(o, 0));
  if (screen != SR_Get(1) || screen != D(db, Op(o, 1))) {
    SR_Put(1, static_cast<u16>(screen));
    SetD(db, Op(o, 1), screen & 0xFFFF);
  }
  return 0;
}

// Instance: u16 instance number, u8 enabled.
u32 FORCESCREEN(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE:
      Size_Of_Instance = true;
      return 4;
    case T5FBCMD_INITINSTANCE:
      if (Size_Of_Instance) Instance_No = 0, Size_Of_Instance = false;
      T5_Set16(inst, ++Instance_No);
      inst[2] = 0;
      return 0;
    case T5FBCMD_EXECUTE: break;
    default: return Answer(cmd, 4);
  }
  const u16 n = T5_Get16(inst);
  const u8 enable = B(db, Op(o, 0));
  bool restore = false;
  if (enable) {
    inst[2] = 1;
    if (last_active < n) {
      const u32 screen = D(db, Op(o, 1));
      last_active = n;
      old_screen = SR_Get(1);
      SR_Put(2, static_cast<u16>(screen));
      last_disable = 0;
      SetD(db, Op(o, 2), screen);
    }
  } else if (inst[2]) {
    inst[2] = 0;
    if (last_active == n) {
      last_disable = n;
      last_active = 0;
      SR_Put(2, 0);
      restore = true;
    }
  }
  if (!restore && SR_Get(2) != 0) {
    // One instance, the last numbered, keeps the shown screen on the forced one.
    if (n == Instance_No && SR_Get(1) != SR_Get(2)) SR_Put(1, SR_Get(2));
    return 0;
  }
  if (old_screen != 0 && (last_disable == n - 1 || n == 1)) {
    SR_Put(1, old_screen);
    old_screen = 0;
  }
  return 0;
}

u32 ALARM(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u32 count = D(db, Op(o, 1));
  u8* words = IntArray(db, Op(o, 0), count);
  const u32 first = D(db, Op(o, 6));
  if (!words) {
    alm_status = static_cast<u16>(alm_status & ~kSelected);
    SR_Put(2, 0);
    return 0;
  }
  auto word = [words](u32 i) { return T5_Get16(words + 2 * i); };
  auto put = [words](u32 i, u16 v) { T5_Set16(words + 2 * i, v); };
  auto active = [&](u32 i) { return (word(i) & kActive) != 0; };
  auto firstActive = [&]() -> i32 {
    for (u32 i = 0; i < count; ++i)
      if (active(i)) return static_cast<i32>(i);
    return -1;
  };
  const u8 next = B(db, Op(o, 2)), prev = B(db, Op(o, 3)), remove = B(db, Op(o, 4)), ack = B(db, Op(o, 5));
  i32 sel = -1;
  if ((alm_status & kSelected) && (alm_status & 0x1FF) < 511 && (alm_status & 0x1FF) >= first &&
      (alm_status & 0x1FF) - first < count)
    sel = static_cast<i32>((alm_status & 0x1FF) - first);
  else
    sel = firstActive();
  // The commands act on a selected alarm only.
  if (sel >= 0) {
    if (next && !(alm_status & kNextMem))
      for (u32 i = static_cast<u32>(sel) + 1; i < count; ++i)
        if (active(i)) {
          sel = static_cast<i32>(i);
          break;
        }
    // Backward search stops at the first alarm.
    if (prev && !(alm_status & kPrevMem))
      for (i32 i = sel - 1; i >= 0; --i)
        if (active(static_cast<u32>(i))) {
          sel = i;
          break;
        }
    if (ack && !(alm_status & kAckMem)) put(static_cast<u32>(sel), word(static_cast<u32>(sel)) | kAcked);
    const u16 w = word(static_cast<u32>(sel));
    if ((remove && !(alm_status & kRemoveMem) && (w & kAcked)) || !(w & kActive)) {
      put(static_cast<u32>(sel), static_cast<u16>(w & ~(kActive | kAcked)));
      sel = firstActive();
      alm_status |= kSelected | kRemoveMem;
    }
  }
  const u16 memories = static_cast<u16>((next ? kNextMem : 0) | (prev ? kPrevMem : 0) | (remove ? kRemoveMem : 0) |
                                        (ack ? kAckMem : 0));
  if (sel < 0) {
    alm_status = 65535;
  } else {
    if (active(static_cast<u32>(sel)))
      alm_status = static_cast<u16>(((first + static_cast<u32>(sel)) & 0x1FF) | kSelected | memories);
    alm_status &= static_cast<u16>(~(kNextMem | kPrevMem | kRemoveMem | kAckMem) | memories);
  }
  // Summary bits of word 0, then the latching of the conditions.
  put(0, static_cast<u16>(word(0) & ~0xC000));
  for (u32 i = 0; i < count; ++i) {
    u16 w = word(i);
    if (w & kActive) {
      put(0, static_cast<u16>(word(0) | 0x8000 | (w & kAcked ? 0 : 0x4000)));
      w = word(i);
    }
    if (w & kCondition) {
      if (!(w & kActive) && (w & 0xFF) < 255) ++w;
      put(i, static_cast<u16>(w | kActive));
    }
  }
  if (sel >= 0) {
    SR_Put(1, static_cast<u16>(first + static_cast<u32>(sel)));
    SR_Put(2, static_cast<u16>(first + static_cast<u32>(sel)));
  } else {
    // No alarm to show: 65535 in %SR2 would force a screen that does not exist.
    SR_Put(2, 0);
  }
  return 0;
}

u32 SETCLK(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u32 count = D(db, Op(o, 1));
  const u8* a = count >= 6 ? IntArray(db, Op(o, 0), 6) : nullptr;
  u16 rec[7] = {};
  if (a)
    for (u32 i = 0; i < 6; ++i) rec[i] = T5_Get16(a + 2 * i);
  u8 done = 0;
  if (a && rec[3] && rec[4] && rec[5]) {
    rec[6] = static_cast<u16>(DayOfWeek(rec[5], rec[4], rec[3]));
    done = RtcSet(rec) == 1;
    if (done)
      for (u32 i = 0; i < 7; ++i) SR_Put(44 + i, rec[i]);
  }
  SetB(db, Op(o, 2), done);
  return 0;
}

u32 KEYPRESS(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const u32 key = D(db, Op(o, 0));
  SetB(db, Op(o, 2), T5_PressKeyProcess(key > 0xFFFF ? 0 : static_cast<u16>(key), B(db, Op(o, 1))));
  return 0;
}

namespace {

// The table found last, as an offset in the text-table block; valid only for the
// block it was found in (a new screen program drops it).
struct TableCache {
  const u8* base = nullptr;
  u32 length = 0;
  u16 crc = 0;
  u32 offset = 0;
  u16 number = 0;
} pTblHdr;

// Offset of the table whose stored number is `wanted`, or -1: tables follow one
// another to the end mark 65535 or the end of the block.
i64 FindTable(const u8* t, u32 len, u16 wanted) {
  const bool cached = pTblHdr.base == t && pTblHdr.length == len && pTblHdr.crc == Blk_Crc(text_table_bl) &&
                      pTblHdr.number < wanted;
  for (u64 at = cached ? pTblHdr.offset : 0; at + 4 <= len;) {
    const u16 number = T5_Get16(t + at);
    if (number == 65535) break;
    if (number == wanted) {
      pTblHdr = {t, len, Blk_Crc(text_table_bl), static_cast<u32>(at), number};
      return static_cast<i64>(at);
    }
    at = PGM_TextTableEnd(t, at);
  }
  return -1;
}

}  // namespace

u32 TEXTTABLE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  const i16 table = static_cast<i16>(W(db, Op(o, 0)));
  if (table < 1) return 0;
  const u32 value = static_cast<u32>(static_cast<i32>(static_cast<i16>(W(db, Op(o, 1)))));
  u8* out = T5VMStr_Get(db, Op(o, 2));
  if (!out) return 0;
  // No text tables, no such table or no entries: an empty text.
  u8 text[256];
  u32 n = 0;
  const u8* t = pPGM_TextTables;
  const u32 len = t && t == text_table_bl + BLK_HDR ? std::min<u32>(Blk_Len(text_table_bl), TEXT_TABLE_BL_SIZE - BLK_HDR) : 0;
  const i64 at = len ? FindTable(t, len, static_cast<u16>(table - 1)) : -1;
  if (at >= 0) {
    const u32 count = std::min<u32>(T5_Get16(t + at + 2), static_cast<u32>((len - at - 4) / 8));
    if (count) {
      u32 pick = count - 1;
      for (u32 i = 0; i < count; ++i)
        if (T5_Get32(t + at + 4 + 8 * i) >= value) {
          pick = i;
          break;
        }
      const u8* s = static_cast<const u8*>(Cls_ProgramText(T5_Get32(t + at + 8 + 8 * pick)));
      const bool wide = PGM_UnicodePresent != 0;
      for (; s && n < out[0]; ++n) {
        const u32 c = wide ? T5_Get16(s + 2 * n) : s[n];
        if (c < 4) break;
        text[n] = static_cast<u8>(c < 256 ? c : '?');
      }
    }
  }
  T5VMStr_Force(db, Op(o, 2), text, n);
  return 0;
}

u32 SUNPOS(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 0);
  i32 date[6];
  for (u32 k = 0; k < 6; ++k) date[k] = static_cast<i16>(W(db, Op(o, k)));
  const double coord[2] = {LF(db, Op(o, 7)), LF(db, Op(o, 6))};
  double angles[2];
  sunpos(date, coord, angles);
  SetLF(db, Op(o, 9), angles[0]);
  SetLF(db, Op(o, 8), angles[1]);
  return 0;
}

// Test access to the shared state of the screen and alarm blocks.
void T5PfbPanel_Reset() {
  last_active = old_screen = last_disable = Instance_No = 0;
  Size_Of_Instance = false;
  alm_status = 65535;
  pTblHdr = {};
}
u16 T5PfbPanel_AlarmStatus() { return alm_status; }
