#include "datalog/alarm.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/console_note.h"
#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "platform/monoclock.h"
#include "platform/syslink.h"
#include "platform/system.h"

extern u8 alarmBuf[256];

namespace {

// A history event's text offset when the configuration it was written under had its
// alarm and the present one does not: the event shows its alarm's number instead.
constexpr u32 kGoneText = 0xFFFFFFFF;

// The text of such an event, as the console names a dropped alarm.
int GoneText(char* out, size_t cap, u16 number) {
  return std::snprintf(out, cap, "Alarm %u of an earlier configuration (input bit %u)", static_cast<unsigned>(number),
                       static_cast<unsigned>(number ? number - 1 : 0));
}

struct Alarm {
  u16 state;
  u16 grpMask;
  Acb* acb;
  u32 textOfs;
  u16 number;
};

// The screen program's record and strings.
std::span<const u8> g_cfgBytes, g_strings;
bool g_unicode = false;
AlarmConfig g_cfg{};
bool g_haveCfg = false;

Alarm g_alarms[ALRM_MAX];
u16 g_count = 0;
u16 g_inputBytes = 0;
Acb actList[ALRM_MAX];
Acb *pActTop, *pActEnd, *pActFree;
Acb logList[ALRM_LOG_MAX];
Acb *pLogTop, *pLogEnd, *pLogFree;
u32 passCnt = 0;
u32 histCnt = 0;
// Per group index; index 16 counts the alarms of no group (mask 0), which no status
// bit shows.
u16 uackCnt[17], actCnt[17];
u8 alarmACKBuf[ALRM_MAX / 8], alarmCLRBuf[ALRM_MAX / 8];
bool fACK_Enab = false, fCLR_Enab = false;
u8 g_rtnAck = 0;
bool g_alarmsSeen = false;
u32 g_hdrOfs = 0;
u8 g_updateFlag = 0;
// The alarm list's record at the top of the battery-backed image (0: none), and
// whether the image holds alarm changes the saved file does not have yet.
u32 g_listOfs = 0;
bool g_unsaved = false;
i64 g_savedAtNs = 0;

// Alarm log: configuration and the queue of history offsets.
struct {
  bool enabled;
  u8 mode, dateFmt, timeFmt;
  u32 ctrlReg;
  char file[133];
} g_log;
u32 g_queue[256];
u16 g_qIn = 0, g_qOut = 0, g_qCount = 0;

// The group of an alarm text (1..16); group 0 (and a byte past 16) is no group: mask
// 0, matched by no group filter and shown by no status bit.
u16 MaskOfGroup(u8 group) { return group == 0 || group > 16 ? 0 : static_cast<u16>(1u << (group - 1)); }
u32 GroupIndex(u16 mask) { return mask ? static_cast<u32>(std::countr_zero(mask)) : 16; }

bool IecBound() { return GravlinRuntime && gravlin_variables_enumerateded; }
bool UsableReg(u32 r) { return (r >= 1024 && r < 0x10031000) || (IecBound() && r != 0); }

void Dec(u16& c) {
  if (c) --c;
}

void Stamp(u8 stamp[6]) {
  u16 clock[6];
  for (u32 k = 0; k < 6; ++k) clock[k] = SR_Get(44 + k);
  LoadStamp(stamp, clock);
}

// ---------------------------------------------------------------- stored form

// Links are stored relative to the header: 32 + 32 x slot, 0 for none.
u32 LinkOf(const Acb* b) { return b ? 32 + 32 * static_cast<u32>(b - logList) : 0; }
int SlotOfLink(u32 link) {
  if (link < 32 || (link - 32) % 32 || (link - 32) / 32 >= ALRM_LOG_MAX) return -1;
  return static_cast<int>((link - 32) / 32);
}

void EncodeBlock(const Acb& b, u8 out[30]) {
  LE_Put32(out, LinkOf(b.prev));
  LE_Put32(out + 4, LinkOf(b.next));
  LE_Put32(out + 8, b.seq);
  LE_Put16(out + 12, b.state);
  LE_Put16(out + 14, b.grpMask);
  LE_Put32(out + 16, b.textOfs);
  std::memcpy(out + 20, b.stamp, 6);
  LE_Put16(out + 26, b.index);
  LE_Put16(out + 28, b.number);
}

void WriteHeader() {
  u8 h[32] = {};
  h[0] = g_updateFlag;
  LE_Put16(h + 2, static_cast<u16>(g_hdrOfs));
  LE_Put32(h + 4, ALRM_MAGIC);
  LE_Put32(h + 8, LinkOf(pLogTop));
  LE_Put32(h + 12, LinkOf(pLogEnd));
  SYS_WriteCmd(h, g_hdrOfs, 32);
}

u32 SlotOfs(const Acb* b) { return g_hdrOfs + LinkOf(b); }

void WriteBlock(const Acb* b) {
  u8 raw[30];
  EncodeBlock(*b, raw);
  SYS_WriteCmd(raw, SlotOfs(b), 30);
}

// ---------------------------------------------------------------- the list's record

// Header: magic, the alarm count and a check of the alarm configuration it was
// kept for; then one entry per alarm: state, the pass counter of its block (the
// list's order), its block's stamp and a check of the alarm itself (its input, its
// group and its text), by which a later configuration knows it as the same alarm.
// Records of the earlier form ("ALST", 12-byte entries, no alarm check) are read.
constexpr u32 kListMagic = 0x32534C41;  // "ALS2"
constexpr u32 kOldListMagic = 0x54534C41;  // "ALST"
constexpr u32 kListHdr = 16, kListEntry = 14, kOldListEntry = 12;

u16 ConfigCheck() {
  const size_t n = std::min<size_t>(g_cfgBytes.size(), std::max<size_t>(ALRM_CFG_BYTES, g_cfg.textTable + 4u * g_cfg.count));
  return crc16(g_cfgBytes.data(), static_cast<u32>(n));
}

// Alarm i's group and text: alike alarms of one configuration (one input register)
// are those of the same kind.
std::string AlarmKind(u32 i) {
  std::string kind(2, '\0');
  kind[0] = static_cast<char>(g_alarms[i].grpMask & 0xFF);
  kind[1] = static_cast<char>(g_alarms[i].grpMask >> 8);
  const size_t unit = g_unicode ? 2 : 1;
  for (u32 k = g_alarms[i].textOfs; k + unit <= g_strings.size(); k += static_cast<u32>(unit)) {
    const u16 c = unit == 2 ? LE_Get16(&g_strings[k]) : g_strings[k];
    if (c < 4) break;
    kind.append(reinterpret_cast<const char*>(&g_strings[k]), unit);
  }
  return kind;
}

// The alarm configured at input bit i as it would read at input bit `bit`: the input
// register, the bit, its group and its text. An entry kept at bit k is the same alarm
// as the one now at bit j when AlarmCheckAt(j, k) is its check: moved, not changed.
u16 CheckOfKind(const std::string& kind, u32 bit) {
  u8 head[6];
  LE_Put32(head, g_cfg.inputReg);
  LE_Put16(head + 4, static_cast<u16>(bit));
  return crc16_next(kind.data(), static_cast<u32>(kind.size()), crc16(head, sizeof head));
}

u16 AlarmCheckAt(u32 i, u32 bit) { return CheckOfKind(AlarmKind(i), bit); }

u16 AlarmCheck(u32 i) { return AlarmCheckAt(i, i); }

void PutEntry(u32 i) {
  if (!g_listOfs) return;
  const Alarm& a = g_alarms[i];
  u8 e[kListEntry] = {};
  LE_Put16(e, a.state);
  if (a.acb) {
    LE_Put32(e + 2, a.acb->seq);
    std::memcpy(e + 6, a.acb->stamp, 6);
  }
  LE_Put16(e + 12, AlarmCheck(i));
  SYS_WriteCmd(e, g_listOfs + kListHdr + kListEntry * i, kListEntry);
  g_unsaved = true;
}

void PutListHeader() {
  u8 h[kListHdr] = {};
  LE_Put32(h, kListMagic);
  LE_Put16(h + 4, g_count);
  LE_Put16(h + 6, ConfigCheck());
  SYS_WriteCmd(h, g_listOfs, kListHdr);
}

// Where the list's record of n entries lies: it is the only record placed from
// the top of the image.
u32 ListOfsFor(u32 n, u32 entry) {
  const u32 even = (kListHdr + entry * n + 1) & ~1u;
  return (BBRAM_SIZE - even) & ~1u;
}

struct KeptList {
  u32 ofs = 0, entry = 0;
  u16 count = 0, check = 0;
  bool found = false;
};

// The record the last load left, of either form and any alarm count (the count
// this load has is tried first).
KeptList FindKeptList() {
  KeptList k;
  auto at = [&](u32 n, u32 magic, u32 entry) {
    const u32 ofs = ListOfsFor(n, entry);
    u8 h[kListHdr] = {};
    SYS_ReadCmd(h, ofs, kListHdr);
    if (LE_Get32(h) != magic || LE_Get16(h + 4) != n) return false;
    k = {ofs, entry, static_cast<u16>(n), LE_Get16(h + 6), true};
    return true;
  };
  auto both = [&](u32 n) { return at(n, kListMagic, kListEntry) || at(n, kOldListMagic, kOldListEntry); };
  if (g_count && both(g_count)) return k;
  for (u32 n = 1; n <= ALRM_MAX; ++n)
    if (n != g_count && both(n)) return k;
  return {};
}

// Unacknowledged alarms a changed configuration dropped, since the start (%SR223..224).
constexpr u32 kDroppedSr = 223;
u32 g_droppedSinceStart = 0;

// An unacknowledged alarm of the kept list that the new configuration does not have.
struct DroppedAlarm {
  u16 number, state;
  u8 stamp[6];
};

bool Unacknowledged(u16 state) { return state == 1 || state == 3; }

// Says each unacknowledged alarm a load dropped, by its number in the configuration it
// was kept for and its stamp (its text went with that configuration), and counts them.
void TellDropped(const DroppedAlarm* list, u32 dropped) {
  if (!dropped) return;
  g_droppedSinceStart += dropped;
  SR_Put32(kDroppedSr, g_droppedSinceStart);
  char line[200];
  std::snprintf(line, sizeof line,
                "Alarm list: %u unacknowledged alarm%s dropped: the new alarm configuration does not have %s as it was "
                "(input, group and text); %u since the start (%%SR223)",
                static_cast<unsigned>(dropped), dropped == 1 ? "" : "s", dropped == 1 ? "it" : "them",
                static_cast<unsigned>(g_droppedSinceStart));
  Console_Note(line);
  constexpr u32 kNamed = 16;
  for (u32 k = 0; k < dropped && k < kNamed; ++k) {
    const DroppedAlarm& d = list[k];
    std::snprintf(line, sizeof line,
                  "Alarm list: dropped alarm %u of the earlier configuration (input bit %u, %s, unacknowledged, since "
                  "20%02u-%02u-%02u %02u:%02u:%02u)",
                  static_cast<unsigned>(d.number), static_cast<unsigned>(d.number - 1),
                  d.state == 3 ? "active" : "returned", d.stamp[5] % 100u, d.stamp[4] % 100u, d.stamp[3] % 100u,
                  d.stamp[2] % 100u, d.stamp[1] % 100u, d.stamp[0] % 100u);
    Console_Note(line);
  }
  if (dropped > kNamed) {
    std::snprintf(line, sizeof line, "Alarm list: and %u more dropped alarms", static_cast<unsigned>(dropped - kNamed));
    Console_Note(line);
  }
}

DroppedAlarm g_dropped[ALRM_MAX];

// Entry i of a kept record as a dropped alarm, when it is an unacknowledged one.
bool NoteDropped(const u8* e, u32 i, u32* n) {
  const u16 state = LE_Get16(e);
  if (!Unacknowledged(state)) return false;
  DroppedAlarm& d = g_dropped[(*n)++];
  d = {static_cast<u16>(i + 1), state, {}};
  std::memcpy(d.stamp, e + 6, 6);
  return true;
}

// Drops the record a load left (a program with no alarms) and says which
// unacknowledged alarms went with it.
void DropKeptList() {
  const KeptList k = FindKeptList();
  if (!k.found) return;
  u32 dropped = 0;
  for (u32 i = 0; i < k.count; ++i) {
    u8 e[kListEntry] = {};
    SYS_ReadCmd(e, k.ofs + kListHdr + k.entry * i, k.entry);
    NoteDropped(e, i, &dropped);
  }
  const u8 none[kListHdr] = {};
  SYS_WriteCmd(none, k.ofs, kListHdr);
  TellDropped(g_dropped, dropped);
}

// ---------------------------------------------------------------- active list

Acb* NewAct() {
  Acb* b = pActFree;
  if (!b) {
    DebugMsg("Active Overflow");
    return nullptr;
  }
  pActFree = b->next;
  b->prev = nullptr;
  b->next = pActTop;
  if (pActTop) pActTop->prev = b;
  else pActEnd = b;
  pActTop = b;
  b->seq = passCnt++;
  return b;
}

void DelAct(Acb* b) {
  if (!b) return;
  b->seq = passCnt++;
  if (b->prev) b->prev->next = b->next;
  else pActTop = b->next;
  if (b->next) b->next->prev = b->prev;
  else pActEnd = b->prev;
  b->state = 0;
  b->prev = nullptr;
  b->next = pActFree;
  pActFree = b;
}

// ---------------------------------------------------------------- history

void DelLog(Acb* b) {
  b->seq = passCnt++;
  if (histCnt) --histCnt;
  g_updateFlag = 1;
  WriteHeader();
  if (b->prev) {
    b->prev->next = b->next;
    WriteBlock(b->prev);
  } else {
    pLogTop = b->next;
  }
  if (b->next) {
    b->next->prev = b->prev;
    WriteBlock(b->next);
  } else {
    pLogEnd = b->prev;
  }
  b->state = 0;
  b->prev = nullptr;
  b->next = pLogFree;
  pLogFree = b;
  WriteHeader();
  g_unsaved = true;
}

void CloseLog() {
  g_updateFlag = 0;
  WriteHeader();
}

Acb* NewLog() {
  if (!pLogFree && pLogEnd) DelLog(pLogEnd);
  Acb* b = pLogFree;
  if (!b) return nullptr;
  pLogFree = b->next;
  g_updateFlag = 1;
  WriteHeader();
  b->prev = nullptr;
  b->next = pLogTop;
  if (pLogTop) {
    pLogTop->prev = b;
    WriteBlock(pLogTop);
  } else {
    pLogEnd = b;
  }
  pLogTop = b;
  b->seq = passCnt++;
  ++histCnt;
  return b;
}

void QueueEvent(u32 ofs) {
  // A full queue drops its oldest event: the newest ones are worth more.
  if (g_qCount == 256) {
    g_qOut = static_cast<u16>((g_qOut + 1) & 255);
    --g_qCount;
  }
  g_queue[g_qIn] = ofs;
  g_qIn = static_cast<u16>((g_qIn + 1) & 255);
  ++g_qCount;
}

void AddEvent(u16 code, u32 alarm, const u8 stamp[6]) {
  Acb* b = NewLog();
  if (!b) return;
  const Alarm& a = g_alarms[alarm];
  b->state = code;
  b->grpMask = a.grpMask;
  b->textOfs = a.textOfs;
  b->number = a.number;
  std::memcpy(b->stamp, stamp, 6);
  b->index = static_cast<u16>(SlotOfs(b));
  WriteBlock(b);
  if (g_log.enabled && g_log.mode) QueueEvent(SlotOfs(b));
  CloseLog();
  g_unsaved = true;
}

// ---------------------------------------------------------------- transitions

void Activate(u32 i) {
  Alarm& a = g_alarms[i];
  a.state = 3;
  const u32 g = GroupIndex(a.grpMask);
  ++uackCnt[g];
  ++actCnt[g];
  u8 stamp[6];
  Stamp(stamp);
  a.acb = NewAct();
  if (a.acb) {
    Acb& b = *a.acb;
    b.state = 3;
    b.index = static_cast<u16>(i);
    b.textOfs = a.textOfs;
    b.grpMask = a.grpMask;
    b.number = a.number;
    std::memcpy(b.stamp, stamp, 6);
  }
  AddEvent(3, i, stamp);
}

void Release(Alarm& a) {
  DelAct(a.acb);
  a.acb = nullptr;
}

// Bit i of the 32-bit word i/32 of a bit-array register, read byte by byte; an
// address outside the registers reads as no edge.
bool RemoteBit(u32 reg, u32 i, bool* ok) {
  const u32 byteAddr = reg + 32 * (i / 32) + 8 * ((i % 32) / 8);
  const u8* p = PlcReg_Ptr(byteAddr, 8);
  *ok = p != nullptr;
  return p && ((*p >> (i % 8)) & 1);
}

void RemoteEdge(u32 i, bool ack) {
  if (!(ack ? fACK_Enab : fCLR_Enab)) return;
  u8* prev = ack ? alarmACKBuf : alarmCLRBuf;
  bool ok = false;
  const bool bit = RemoteBit(ack ? g_cfg.remoteAck : g_cfg.remoteClr, i, &ok);
  if (!ok) return;
  const u8 m = static_cast<u8>(1u << (i % 8));
  if (bit) {
    if (!(prev[i / 8] & m)) {
      Acb* b = g_alarms[i].acb;
      if (b) {
        if (ack) ALRM_AckActAcb(b);
        else ALRM_ClrActAcb(b);
      }
      prev[i / 8] |= m;
    }
  } else {
    prev[i / 8] &= static_cast<u8>(~m);
  }
}

// The alarm of this configuration that is alarm `i` of the earlier one, whose list
// entry is `entries[i]`, for each i < count; -1 when it has none. The same alarm is
// one alike (same input register, group and text, through the check kept for its
// input bit), and of alike alarms the first before is the first after, the second the
// second: moved together or with others added between, each keeps its own. The list
// and the history both take this match.
void MatchEarlier(const u8 (*entries)[kListEntry], u32 count, i32* to) {
  static u16 order[ALRM_MAX];
  static i32 next[ALRM_MAX], first[ALRM_MAX];
  static std::string kinds[ALRM_MAX];
  for (u32 j = 0; j < g_count; ++j) {
    kinds[j] = AlarmKind(j);
    order[j] = static_cast<u16>(j);
  }
  // Alike alarms in their order: first[j] is the first of j's kind, next[j] the one after j.
  std::sort(order, order + g_count, [](u16 x, u16 y) { return kinds[x] != kinds[y] ? kinds[x] < kinds[y] : x < y; });
  for (u32 r = 0; r < g_count; ++r) {
    const u16 j = order[r];
    const bool alike = r > 0 && kinds[order[r - 1]] == kinds[j];
    first[j] = alike ? first[order[r - 1]] : j;
    next[j] = r + 1 < g_count && kinds[order[r + 1]] == kinds[j] ? order[r + 1] : -1;
  }
  // Each kind's next alarm not yet paired, kept at the kind's first.
  static i32 unpaired[ALRM_MAX];
  for (u32 j = 0; j < g_count; ++j) unpaired[j] = static_cast<i32>(j);
  for (u32 i = 0; i < count; ++i) {
    LogicTickleWatchdog();  // a search may read every alarm's text
    const u16 check = LE_Get16(entries[i] + 12);
    // One of its kind, looked for from its old place outwards (mostly found there).
    i32 found = -1;
    for (u32 d = 0; found < 0 && (d <= i || i + d < g_count); ++d) {
      for (const i64 at : {static_cast<i64>(i) + d, static_cast<i64>(i) - d}) {
        if (at < 0 || at >= g_count || CheckOfKind(kinds[at], i) != check) continue;
        found = static_cast<i32>(at);
        break;
      }
    }
    if (found < 0) {
      to[i] = -1;
      continue;
    }
    i32& u = unpaired[first[found]];
    to[i] = u;
    if (u >= 0) u = next[u];
  }
  for (u32 j = 0; j < g_count; ++j) kinds[j] = std::string();
}

// The history's events name their alarm by its number and its text by an offset into
// the strings of the configuration they were written under. When that configuration
// changed, each event takes the alarm of the new one that is the same alarm (the list's
// match: `to`, for the earlier configuration's `count` alarms); an event whose alarm
// the new configuration does not have keeps its number and shows that instead of the
// text now at its offset.
void RemapHistory(const i32* to, u32 count) {
  u32 gone = 0;
  for (Acb* b = pLogTop; b; b = b->next) {
    if (b->textOfs == kGoneText) continue;  // gone at an earlier load: keeps its number
    LogicTickleWatchdog();
    const u32 bit = b->number - 1u;  // number 0 wraps past every count
    const i32 at = bit < count ? to[bit] : -1;
    if (at >= 0) {
      const Alarm& a = g_alarms[at];
      if (b->number == a.number && b->textOfs == a.textOfs && b->grpMask == a.grpMask) continue;
      b->number = a.number;
      b->textOfs = a.textOfs;
      b->grpMask = a.grpMask;
    } else {
      b->textOfs = kGoneText;
      ++gone;
    }
    WriteBlock(b);
  }
  if (!gone) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "Alarm history: %u event%s of alarms the new alarm configuration does not have show their alarm's "
                "number and input bit instead of a text",
                static_cast<unsigned>(gone), gone == 1 ? "" : "s");
  Console_Note(line);
}

// The list as kept at the last change: alarms in the order they were linked, the
// newest last, come back in their states with their stamps. A record kept for
// another alarm configuration gives back the alarms this one has as they were
// (same input register, group and text), wherever they now stand: one added in
// front or two swapped keep theirs. The unacknowledged others are told as dropped.
void RestoreList() {
  struct Kept {
    u32 seq;
    u16 index, state;
    u8 stamp[6];
  };
  static Kept kept[ALRM_MAX];
  static i32 to[ALRM_MAX];
  static u8 entries[ALRM_MAX][kListEntry];
  u32 n = 0, dropped = 0;
  const KeptList k = FindKeptList();
  if (k.found) {
    for (u32 i = 0; i < k.count; ++i) {
      std::memset(entries[i], 0, kListEntry);
      SYS_ReadCmd(entries[i], k.ofs + kListHdr + k.entry * i, k.entry);
    }
    // The earlier form has only the configuration's check, which does not see the
    // texts and groups: it is taken whole or not at all.
    const bool same = k.count == g_count && k.check == ConfigCheck();
    if (k.entry == kListEntry) MatchEarlier(entries, k.count, to);
    else
      for (u32 i = 0; i < k.count; ++i) to[i] = same ? static_cast<i32>(i) : -1;
    for (u32 i = 0; i < k.count; ++i) {
      const u8* e = entries[i];
      const u16 state = LE_Get16(e);
      if (state < 1 || state > 4) continue;
      if (to[i] < 0) {
        NoteDropped(e, i, &dropped);
        continue;
      }
      Kept& kk = kept[n++];
      kk = {LE_Get32(e + 2), static_cast<u16>(to[i]), state, {}};
      std::memcpy(kk.stamp, e + 6, 6);
    }
    // The configuration's check does not see the strings: a text edited in place is
    // another alarm that only the alarm checks tell.
    if (k.entry == kListEntry || !same) RemapHistory(to, k.count);
    // The record moves when the count changed: the old one must not be found again.
    if (k.ofs != g_listOfs || k.entry != kListEntry) {
      const u8 none[kListHdr] = {};
      SYS_WriteCmd(none, k.ofs, kListHdr);
    }
  } else {
    // No record of the configuration the events were written under (a program without
    // alarms came between): no event's text can be vouched for.
    RemapHistory(nullptr, 0);
  }
  TellDropped(g_dropped, dropped);
  std::sort(kept, kept + n, [](const Kept& x, const Kept& y) { return x.seq < y.seq; });
  for (u32 j = 0; j < n; ++j) {
    Alarm& a = g_alarms[kept[j].index];
    a.state = kept[j].state;
    if (a.state == 4) continue;  // cleared: out of the list until its input drops
    const u32 g = GroupIndex(a.grpMask);
    if (a.state != 2) ++uackCnt[g];
    if (a.state != 1) ++actCnt[g];
    a.acb = NewAct();
    if (!a.acb) continue;
    Acb& b = *a.acb;
    b.state = a.state;
    b.index = kept[j].index;
    b.textOfs = a.textOfs;
    b.grpMask = a.grpMask;
    b.number = a.number;
    std::memcpy(b.stamp, kept[j].stamp, 6);
  }
  PutListHeader();
  for (u32 i = 0; i < g_count; ++i) PutEntry(i);
}

// A crash keeps only what the saved image holds: an alarm change is saved at
// once, and changes that follow within a second together after it. The pass takes
// the copy; the saver thread waits on the storage.
void SaveChanges() {
  if (!g_unsaved) return;
  const i64 now = Mono_Ns();
  if (g_savedAtNs && now - g_savedAtNs < 1'000'000'000) return;
  g_unsaved = false;
  g_savedAtNs = now;
  SaveBbramSoon();
}

bool Matches(const Acb* b, u16 grp, u16 stateMask) { return (b->grpMask & grp) && (b->state & stateMask); }

bool IsActive(const Acb* b) { return b >= actList && b < actList + ALRM_MAX; }

}  // namespace

// ---------------------------------------------------------------- configuration

bool AlarmConfig_Decode(std::span<const u8> rec, AlarmConfig* out) {
  *out = AlarmConfig{};
  if (rec.size() < ALRM_CFG_BYTES) return false;
  const u8* p = rec.data();
  out->textTable = LE_Get16(p);
  out->inputReg = LE_Get16(p + 2);
  u32 count = p[4] == 255 ? LE_Get16(p + 24) : p[4];
  out->count = static_cast<u16>(std::min<u32>(count, ALRM_MAX));
  out->options = p[5];
  out->flags = LE_Get16(p + 26);
  out->logMode = p[28];
  out->logDateFmt = p[30];
  out->logTimeFmt = p[31];
  out->logCtrlReg = LE_Get32(p + 32);
  std::memcpy(out->logFile, p + 36, 132);
  out->logFile[132] = 0;
  out->remoteAck = LE_Get32(p + 168);
  out->remoteClr = LE_Get32(p + 172);
  // The text table must lie inside the record.
  if (out->count && static_cast<u64>(out->textTable) + 4ull * out->count > rec.size()) return false;
  return true;
}

int AlarmHistory_Check(std::span<const u8> image) {
  if (image.size() < ALRM_HIST_BYTES) return -1;
  const u8* h = image.data();
  if (LE_Get32(h + 4) != ALRM_MAGIC || h[0] != 0) return -1;
  const u32 newest = LE_Get32(h + 8), oldest = LE_Get32(h + 12);
  if (SlotOfLink(newest) < 0 || SlotOfLink(oldest) < 0) return -1;
  u32 cur = newest, prevLink = 0;
  for (int n = 1; n <= static_cast<int>(ALRM_LOG_MAX); ++n) {
    const u8* b = h + cur;
    if (LE_Get32(b) != prevLink) return -1;
    const u16 code = LE_Get16(b + 12);
    if (code < 1 || code > 5) return -1;
    const u32 next = LE_Get32(b + 4);
    if (next == 0) return cur == oldest ? n : -1;
    if (SlotOfLink(next) < 0) return -1;
    prevLink = cur;
    cur = next;
  }
  return -1;
}

void ALRM_LoadProgram(std::span<const u8> alarms, std::span<const u8> strings, bool unicode) {
  g_cfgBytes = alarms;
  g_strings = strings;
  g_unicode = unicode;
}

// ---------------------------------------------------------------- start-up

void ALRM_Init() {
  g_alarmsSeen = true;
  g_count = 0;
  pActTop = pActEnd = pActFree = nullptr;
  pLogTop = pLogEnd = pLogFree = nullptr;
  histCnt = 0;
  g_qIn = g_qOut = g_qCount = 0;
  g_log = {};
  g_listOfs = 0;
  g_hdrOfs = 0;
  SYS_LoadAlarmRcb(0, 0);
  SR_Put32(kDroppedSr, g_droppedSinceStart);
  g_haveCfg = AlarmConfig_Decode(g_cfgBytes, &g_cfg);
  if (!g_haveCfg || g_cfg.count == 0) {
    DropKeptList();
    return;
  }

  Alarm_Remote_AckClr_enable();
  for (u32 k = 0; k < ALRM_MAX; ++k) {
    actList[k] = Acb{};
    actList[k].next = k + 1 < ALRM_MAX ? &actList[k + 1] : nullptr;
  }
  pActFree = &actList[0];
  for (Acb& b : logList) b = Acb{};

  // Claimed anew after every start of the allocation (each load of the screen
  // program), as every other user of the battery-backed memory claims its bytes:
  // the layout follows from the program alone, so the history is found where the
  // last load (or the last process) left it, and no later slot lies over it.
  g_hdrOfs = SYS_AllocBBR();
  SYS_ExpandBBR(ALRM_HIST_BYTES);
  static u8 image[ALRM_HIST_BYTES];
  std::memset(image, 0, sizeof image);
  SYS_ReadCmd(image, g_hdrOfs, ALRM_HIST_BYTES);
  const int n = AlarmHistory_Check(image);
  if (n > 0) {
    u32 cur = LE_Get32(image + 8);
    Acb* before = nullptr;
    for (int k = 0; k < n; ++k) {
      LogicTickleWatchdog();
      const u8* r = image + cur;
      Acb& b = logList[SlotOfLink(cur)];
      b.prev = before;
      if (before) before->next = &b;
      b.next = nullptr;
      b.seq = LE_Get32(r + 8);
      b.state = LE_Get16(r + 12);
      b.grpMask = LE_Get16(r + 14);
      b.textOfs = LE_Get32(r + 16);
      std::memcpy(b.stamp, r + 20, 6);
      b.number = LE_Get16(r + 28);
      before = &b;
      cur = LE_Get32(r + 4);
    }
    pLogTop = &logList[SlotOfLink(LE_Get32(image + 8))];
    pLogEnd = before;
    passCnt = pLogTop->seq + 1;
    histCnt = static_cast<u32>(n);
  } else {
    pLogTop = pLogEnd = nullptr;
    histCnt = 0;
  }
  g_updateFlag = 0;
  Acb** tail = &pLogFree;
  for (u32 s = 0; s < ALRM_LOG_MAX; ++s) {
    Acb& b = logList[s];
    b.index = static_cast<u16>(g_hdrOfs + 32 + 32 * s);
    if (b.state == 0) {
      b.next = nullptr;
      *tail = &b;
      tail = &b.next;
    }
  }
  WriteHeader();

  std::memset(uackCnt, 0, sizeof uackCnt);
  std::memset(actCnt, 0, sizeof actCnt);
  std::memset(alarmACKBuf, 0, sizeof alarmACKBuf);
  std::memset(alarmCLRBuf, 0, sizeof alarmCLRBuf);
  g_inputBytes = static_cast<u16>(((g_cfg.count + 7) & ~7u) / 8);

  if (g_cfg.flags & 1) {
    g_log.enabled = true;
    g_log.mode = g_cfg.logMode;
    g_log.dateFmt = g_cfg.logDateFmt;
    g_log.timeFmt = g_cfg.logTimeFmt;
    g_log.ctrlReg = UsableReg(g_cfg.logCtrlReg) ? g_cfg.logCtrlReg : 0;
    std::memcpy(g_log.file, g_cfg.logFile, sizeof g_log.file);
  }

  const u8* table = g_cfgBytes.data() + g_cfg.textTable;
  const size_t unit = g_unicode ? 2 : 1;
  u16 filled = 0;
  for (u32 i = 0; i < g_cfg.count; ++i) {
    const u32 ofs = LE_Get32(table + 4 * i);
    if (ofs >= g_strings.size()) break;
    const u8 group = ofs >= unit ? g_strings[ofs - unit] : 0;
    g_alarms[i] = Alarm{0, MaskOfGroup(group), nullptr, ofs, static_cast<u16>(i + 1)};
    ++filled;
  }
  g_count = filled;
  // The list rides at the top of the image, clear of the slots the screens claim
  // after the history.
  g_listOfs = SYS_ReserveTopBBR(kListHdr + kListEntry * g_count);
  if (g_listOfs) RestoreList();
  else DebugMsg("Alarm list not kept");
  g_unsaved = false;
  g_savedAtNs = 0;
  SYS_LoadAlarmRcb(g_cfg.inputReg, g_cfg.count);
  g_rtnAck = g_cfg.options & 1;
}

// ---------------------------------------------------------------- one pass

void ALRM_Update() {
  if (g_count == 0 || SYS_RunMode() != 2) {
    SaveChanges();
    return;
  }
  for (u32 i = 0; i < g_count; ++i) {
    Alarm& a = g_alarms[i];
    const u16 was = a.state;
    const bool b = (alarmBuf[i / 8] >> (i % 8)) & 1;
    const u32 g = GroupIndex(a.grpMask);
    switch (a.state) {
      case 0:
        if (b) Activate(i);
        break;
      case 3:
        if (!b) {
          Dec(actCnt[g]);
          u8 stamp[6];
          Stamp(stamp);
          if (g_rtnAck) {
            Release(a);
            a.state = 0;
            Dec(uackCnt[g]);
          } else {
            a.state = 1;
            if (a.acb) {
              a.acb->state = 1;
              std::memcpy(a.acb->stamp, stamp, 6);
            }
          }
          if (!(g_cfg.options & 0x40)) AddEvent(1, i, stamp);
        } else {
          RemoteEdge(i, true);
          RemoteEdge(i, false);
        }
        break;
      case 2:
        if (!b) {
          Release(a);
          a.state = 0;
          Dec(actCnt[g]);
        } else {
          RemoteEdge(i, false);
        }
        break;
      case 1:
        if (b) {
          Release(a);
          a.state = 0;
          Dec(uackCnt[g]);
          Activate(i);
        } else {
          RemoteEdge(i, true);
          RemoteEdge(i, false);
        }
        break;
      case 4:
        if (!b) a.state = 0;
        break;
      default: a.state = 0; break;
    }
    if (a.state != was) PutEntry(i);
  }
  g_alarmsSeen = true;
  u32 status = 0;
  for (u32 k = 0; k < 16; ++k) {
    if (uackCnt[k]) status |= 1u << k;
    if (actCnt[k]) status |= 1u << (16 + k);
  }
  if (SR_Get32(181) != status) SR_Put32(181, status);
  SaveChanges();
}

// ---------------------------------------------------------------- operations

void ALRM_AckActAcb(Acb* acb) {
  if (!acb || !IsActive(acb) || acb->index >= g_count) return;
  Alarm& a = g_alarms[acb->index];
  if (a.acb != acb) return;
  const u32 g = GroupIndex(a.grpMask);
  if (a.state == 3) {
    a.state = 2;
    Dec(uackCnt[g]);
    acb->state = 2;
    Stamp(acb->stamp);
    if (!(g_cfg.options & 0x10)) AddEvent(2, acb->index, acb->stamp);
    PutEntry(acb->index);
  } else if (a.state == 1) {
    a.state = 0;
    const u32 i = acb->index;
    Release(a);
    Dec(uackCnt[g]);
    PutEntry(i);
  }
}

void ALRM_AckActAll(u16 grpMask) {
  for (Acb* b = pActTop; b;) {
    Acb* next = b->next;
    if (b->grpMask & grpMask) ALRM_AckActAcb(b);
    b = next;
  }
}

void ALRM_ClrActAcb(Acb* acb) {
  if (!acb || !IsActive(acb) || acb->index >= g_count) return;
  const u32 i = acb->index;
  Alarm& a = g_alarms[i];
  if (a.acb != acb) return;
  const u32 g = GroupIndex(a.grpMask);
  if (a.state == 3) {
    a.state = 4;
    Dec(uackCnt[g]);
    Dec(actCnt[g]);
    Release(a);
    if (!(g_cfg.options & 0x20)) {
      u8 stamp[6];
      Stamp(stamp);
      AddEvent(4, i, stamp);
    }
  } else if (a.state == 1) {
    a.state = 0;
    Release(a);
    Dec(uackCnt[g]);
  } else if (a.state == 2) {
    a.state = 4;
    Release(a);
    Dec(actCnt[g]);
  }
  PutEntry(i);
}

void ALRM_ClrActAll(u16 grpMask) {
  for (Acb* b = pActTop; b;) {
    Acb* next = b->next;
    if (b->grpMask & grpMask) ALRM_ClrActAcb(b);
    b = next;
  }
}

void ALRM_ClrLogAcb(Acb* acb) {
  if (!acb || acb < logList || acb >= logList + ALRM_LOG_MAX || acb->state == 0) return;
  LogicTickleWatchdog();
  DelLog(acb);
  CloseLog();
}

void ALRM_ClrLogAll(u16 grpMask) {
  for (Acb* b = pLogTop; b;) {
    Acb* next = b->next;
    if (b->grpMask & grpMask) {
      LogicTickleWatchdog();
      DelLog(b);
    }
    b = next;
  }
  CloseLog();
}

Acb* ALRM_GetActPtr() { return pActTop; }
Acb* ALRM_GetLogPtr() { return pLogTop; }

Acb* ALRM_GetNextAcb(Acb* acb, u16 grpMask, u16 stateMask) {
  for (; acb; acb = acb->next)
    if (Matches(acb, grpMask, stateMask)) return acb;
  return nullptr;
}

Acb* ALRM_GetPrevAcb(Acb* acb, u16 grpMask, u16 stateMask) {
  for (; acb; acb = acb->prev)
    if (Matches(acb, grpMask, stateMask)) return acb;
  return nullptr;
}

Acb* ALRM_GetAcbPtr(Acb* acb, i32 step, u16 grpMask) {
  while (acb && step > 0) {
    acb = ALRM_GetNextAcb(acb->next, grpMask, 0xFFFF);
    --step;
  }
  while (acb && step < 0) {
    acb = ALRM_GetPrevAcb(acb->prev, grpMask, 0xFFFF);
    ++step;
  }
  return acb;
}

u16 ALRM_GetAcbOff(Acb* acb, u16 grpMask) {
  u16 n = 0;
  for (Acb* b = acb ? acb->prev : nullptr; b; b = b->prev)
    if (b->grpMask & grpMask) ++n;
  return n;
}

u16 ALRM_GetGrpLen(Acb* acb, u16 grpMask) {
  u16 n = 0;
  for (Acb* b = acb; b; b = b->next)
    if (b->grpMask & grpMask) ++n;
  return n;
}

u16 ALRM_GetLogLen(u16* max) {
  if (max) *max = ALRM_LOG_MAX;
  return static_cast<u16>(histCnt);
}

// ---------------------------------------------------------------- formats

int ALRM_FormatDate(char* text, const u8 dmy[3], u8 format) {
  static const char* const kMonths[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int d = dmy[0], m = dmy[1], y = dmy[2] % 100;
  const int Y = y > 95 ? 1900 + y : 2000 + y;
  const char* name = m <= 12 ? kMonths[m] : "???";
  const size_t cap = 16;
  // "%3s": month names are blank-padded (a zero flag on a text is undefined).
  switch (format) {
    case 1: return std::snprintf(text, cap, "%02d/%02d", m, d);
    case 2: return std::snprintf(text, cap, "%02d/%02d/%02d", m, d, y);
    case 3: return std::snprintf(text, cap, "%02d/%02d/%04d", m, d, Y);
    case 4: return std::snprintf(text, cap, "%02d-%3s", d, name);
    case 5: return std::snprintf(text, cap, "%02d-%3s-%02d", d, name, y);
    case 6: return std::snprintf(text, cap, "%02d-%3s-%04d", d, name, Y);
    case 7: return std::snprintf(text, cap, "%02d-%02d", d, m);
    case 8: return std::snprintf(text, cap, "%02d-%02d-%02d", d, m, y);
    case 9: return std::snprintf(text, cap, "%02d-%02d-%04d", d, m, Y);
    case 10: return std::snprintf(text, cap, "%02d-%02d", m, d);
    case 11: return std::snprintf(text, cap, "%02d-%02d-%02d", y, m, d);
    case 12: return std::snprintf(text, cap, "%04d-%02d-%02d", Y, m, d);
    default: return 0;
  }
}

int ALRM_FormatTime(char* text, const u8 smh[3], u8 format) {
  const int s = smh[0], mi = smh[1], h = smh[2];
  const int h12 = h == 0 ? 12 : (h > 12 ? h - 12 : h);
  const char* ap = h >= 12 ? "PM" : "AM";
  const size_t cap = 16;
  switch (format) {
    case 1: return std::snprintf(text, cap, "%02d:%02d", h, mi);
    case 2: return std::snprintf(text, cap, "%02d:%02d:%02d", h, mi, s);
    case 3: return std::snprintf(text, cap, "%02d:%02d %2s", h12, mi, ap);
    case 4: return std::snprintf(text, cap, "%02d:%02d:%02d %2s", h12, mi, s, ap);
    default: return 0;
  }
}

void LoadStamp(u8 stamp[6], const u16 clock[6]) {
  for (u32 k = 0; k < 5; ++k) stamp[k] = static_cast<u8>(clock[k]);
  stamp[5] = static_cast<u8>(clock[5] % 100);
}

// ---------------------------------------------------------------- alarm log line

u16 LoadAlarmEventsToBuffer(u8 buffer[512]) {
  if (g_qCount == 0) return 0;
  u8 raw[30] = {};
  SYS_ReadCmd(raw, g_queue[g_qOut], 30);
  g_qOut = static_cast<u16>((g_qOut + 1) & 255);
  --g_qCount;
  const u16 code = LE_Get16(raw + 12), mask = LE_Get16(raw + 14);
  const u32 textOfs = LE_Get32(raw + 16);
  const u8* st = raw + 20;
  std::string line;
  char t[32];
  const u8 dmy[3] = {st[3], st[4], st[5]}, smh[3] = {st[0], st[1], st[2]};
  if (ALRM_FormatDate(t, dmy, g_log.dateFmt) > 0) line += t;
  line += ',';
  if (ALRM_FormatTime(t, smh, g_log.timeFmt) > 0) line += t;
  line += ',';
  line += code == 3 ? "ALM" : code == 2 ? "ACK" : code == 4 ? "CLR" : "RTN";
  std::snprintf(t, sizeof t, ",%02u,", static_cast<unsigned>(mask ? GroupIndex(mask) + 1 : 16));
  line += t;
  // An event whose alarm went with an earlier configuration: its number, as the screens show it.
  if (textOfs == kGoneText) {
    char gone[96];
    if (GoneText(gone, sizeof gone, LE_Get16(raw + 28)) > 0) line += gone;
  }
  u32 n = 0;
  if (!g_unicode) {
    for (const char* p = line.c_str(); *p && n < 512; ++p) buffer[n++] = static_cast<u8>(*p);
    for (u32 k = textOfs; k < g_strings.size() && g_strings[k] >= 4 && n < 511; ++k) buffer[n++] = g_strings[k];
    if (n < 512) buffer[n++] = '\r';
  } else {
    for (const char* p = line.c_str(); *p && n + 1 < 512; ++p) {
      buffer[n++] = static_cast<u8>(*p);
      buffer[n++] = 0;
    }
    for (u32 k = textOfs; k + 1 < g_strings.size() && n + 3 < 512; k += 2) {
      const u16 c = LE_Get16(&g_strings[k]);
      if (c < 4) break;
      buffer[n++] = static_cast<u8>(c);
      buffer[n++] = static_cast<u8>(c >> 8);
    }
    if (n + 1 < 512) {
      buffer[n++] = '\r';
      buffer[n++] = 0;
    }
  }
  return static_cast<u16>(n);
}

void Rtn_AlmAck_SetData(u8 on) { g_rtnAck = on; }
u8 Rtn_AlmAck_GetData() { return g_rtnAck; }

void Alarm_Remote_AckClr_enable() {
  fACK_Enab = fCLR_Enab = false;
  if (!(g_cfg.flags & 2)) return;
  fACK_Enab = UsableReg(g_cfg.remoteAck);
  fCLR_Enab = UsableReg(g_cfg.remoteClr);
}

u16 ALRM_Count() { return g_count; }
u16 ALRM_State(u32 index) { return index < g_count ? g_alarms[index].state : 0; }
u32 ALRM_HistCount() { return histCnt; }
u16 ALRM_QueuedEvents() { return g_qCount; }
u32 ALRM_HistoryOffset() { return g_hdrOfs; }
std::span<const u8> ALRM_ConfigBytes() { return g_cfgBytes; }

const char* ALRM_Text(const Acb* acb) {
  static char out[256];
  if (acb && acb->textOfs == kGoneText) {
    GoneText(out, sizeof out, acb->number);
    return out;
  }
  if (!acb || g_unicode || acb->textOfs >= g_strings.size()) return "";
  // The strings end in a character below 4; a table without one is cut at its end.
  size_t n = 0;
  for (u32 k = acb->textOfs; k < g_strings.size() && g_strings[k] >= 4 && n + 1 < sizeof out; ++k)
    out[n++] = static_cast<char>(g_strings[k]);
  out[n] = 0;
  return out;
}
