// CAN talk-through on port 2.
#include "can/talkthrough.h"

#include <cstring>

#include "platform/candrv.h"
#include "platform/fpga.h"

namespace {

// Lets a tool use the second CAN port directly: commands open the channel, start the port, send
// frames and set an identifier filter, while polls collect received frames into a reply. The open
// flag, filter list and wait settings are shared by CAN2_TalkthruCMD and CAN2_TalkthruRX. Starting
// the port and sending need the open command first; filter changes and flushing do not.
constexpr int kPort = 1;

u32 (*g_tick)() = FPGA_GetFrt;
u8 OpenFlag = 0;
// While set, received frames are thrown away and polls report none.
u32 FilterFlag = 0;
// A zero entry is a free slot. With the whole list empty, every frame passes.
u32 CANIds[TALK_IDS];
u32 CTR_talk[3];  // tool setting, receive wait (ms), stamp of the first empty poll

u32 Le32(const u8* p) { return LE_Get32(p); }

bool ListEmpty() {
  for (u32 id : CANIds)
    if (id) return false;
  return true;
}

bool Listed(u32 id) {
  for (u32 v : CANIds)
    if (v == id) return true;
  return false;
}

u32 Filter(u8 op, u32 first, u32 last) {
  switch (op) {
    case 1: {
      if (last < first || last - first > TALK_IDS - 1) return 0;
      FilterFlag = 0;
      u32 slot = 0;
      for (u32 id = first; id <= last; ++id) {
        // Identifiers already listed take no second slot, so overlapping ranges can be added.
        if (Listed(id)) continue;
        while (slot < TALK_IDS && CANIds[slot]) ++slot;
        // When the list is full, the identifiers added so far stay in it although the command
        // reports failure.
        if (slot == TALK_IDS) return 0;
        CANIds[slot] = id;
      }
      return 1;
    }
    case 2: {
      if (last < first || last - first > TALK_IDS - 1) return 0;
      u32 all = 1;
      for (u32 id = first; id <= last; ++id) {
        bool found = false;
        for (u32& v : CANIds)
          if (v == id) v = 0, found = true;
        // A missing identifier makes the result 0, but the rest of the range is still removed.
        if (!found) all = 0;
      }
      return all;
    }
    case 3:
      std::memset(CANIds, 0, sizeof CANIds);
      FilterFlag = 0;
      return 1;
    case 4:
      std::memset(CANIds, 0, sizeof CANIds);
      FilterFlag = 1;
      return 1;
    default:
      return 0;
  }
}

}  // namespace

u32 CAN2_TalkthruCMD(u8 sub, const u8* params, u32 n) {
  // Parameters go into a zeroed buffer, so a short command reads as zeros instead of running past
  // its input.
  u8 p[16] = {};
  if (params && n) std::memcpy(p, params, n < sizeof p ? n : sizeof p);
  switch (sub) {
    case 1:
      CTR_talk[0] = Le32(p);
      CTR_talk[1] = Le32(p + 4);
      CTR_talk[2] = 0;
      OpenFlag = 1;
      return 1;
    case 2:
      OpenFlag = 0;
      return 1;
    case 3: {
      const u32 code = Le32(p);
      if (!OpenFlag || code > 3) return 0;
      // The port is started at the asked rate itself: the CANopen start would
      // take its rate from its own configuration.
      u8 rec[12] = {};
      LE_Put16(rec + 4, 100);
      rec[6] = static_cast<u8>(code);
      rec[7] = 2;
      _Can_Init(kPort, rec);
      _Can_SetSWFilter(kPort, nullptr);
      return 1;
    }
    case 4: {
      if (!OpenFlag) return 0;
      const u8 len = p[2];
      // Length codes past 15 do not exist on the wire.
      if (len > 15) return 0;
      CanFrame* f = _Can_NextTx(kPort);
      if (!f) return 0;
      std::memset(f, 0, sizeof *f);
      f->identifier = LE_Get16(p);
      f->length = len;
      f->remote = p[5] ? 1 : 0;
      // The copy takes 8 bytes whatever the length code; they end at byte 13 of the 16-byte
      // buffer.
      if (!f->remote) std::memcpy(f->data, p + 6, 8);
      _Can_PutTx(kPort, f);
      return 1;
    }
    case 5:
      return Filter(p[0], Le32(p + 1), Le32(p + 5));
    case 6:
      if (!OpenFlag) return 0;
      CTR_talk[p[0] ? 1 : 0] = Le32(p + 1);
      return 1;
    case 7:
      _Can_FlushRx(kPort);
      return 1;
    default:
      return 0;
  }
}

// Returns the reply's length, or 0 while a mode 1 poll is still waiting for a first frame. The
// caller polls again; nothing blocks here.
u32 CAN2_TalkthruRX(u8 mode, u8* reply) {
  u8 count = 0;
  if (FilterFlag) {
    _Can_FlushRx(kPort);
    reply[0] = 0;
    CTR_talk[2] = 0;
    return 1;
  }
  const bool list = !ListEmpty();
  while (count < TALK_FRAMES && _Can_CheckRx(kPort)) {
    const CanFrame* f = _Can_GetRx(kPort);
    if (!f) break;
    if (list && !Listed(f->identifier)) {
      // Unlisted frames are consumed without being counted, so they cannot hold up listed ones
      // behind them.
      _Can_NextRx(kPort);
      continue;
    }
    u8* r = reply + 1 + TALK_RECORD * count;
    std::memset(r, 0, TALK_RECORD);
    LE_Put16(r, static_cast<u16>(f->identifier));
    r[2] = f->length;
    r[5] = f->remote;
    std::memcpy(r + 6, f->data, 8);
    _Can_NextRx(kPort);
    ++count;
  }
  if (mode == 1 && count == 0) {
    const u32 now = g_tick();
    // Zero means no wait is running, so a tick of 0 is stored as 1.
    if (CTR_talk[2] == 0) CTR_talk[2] = now ? now : 1;
    // The wait is in milliseconds and a tick is 0.1 ms: 50 ms lasts 500 ticks.
    if (now - CTR_talk[2] < CTR_talk[1] * 10u) return 0;
  }
  CTR_talk[2] = 0;
  reply[0] = count;
  return 1u + TALK_RECORD * count;
}

u32 CAN2_Talkthrough() { return OpenFlag; }

void Talkthru_ResetForTest() {
  OpenFlag = 0;
  FilterFlag = 0;
  std::memset(CANIds, 0, sizeof CANIds);
  std::memset(CTR_talk, 0, sizeof CTR_talk);
}
void Talkthru_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
