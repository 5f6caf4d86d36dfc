// Discovery and numbering of VEXIO bases for the programming tool (command 100):
// a base's module types ('j'), the UUIDs of the numbered bases ('m' 1), of the
// bases without a number (answers under random IDs, 'm' 2), a query to all
// bases without a number ('m' 3), and giving a base its number ('e').
#include <cstring>

#include "can/vexio.h"
#include "can/zelan.h"

namespace {

// A record is 13 bytes: a 12-byte UUID followed by the base's ID, so the 16 records fill 208
// bytes.
constexpr u32 kUuidEntries = 20, kMaxRecords = 16;

// The dialogue runs over many calls, so its progress lives here and in the caller's step. There is
// one copy, so one request can run at a time.
struct State {
  u8 walk = 0;        // 'm' 1: the table entry the walk is at
  u8 records[kMaxRecords * 13];
  u32 count = 0;
  u32 stamp = 0;
  u8 retried = 0;
  u8 entry[13];       // 'e': UUID and new ID
} g;

u32 Now() { return Vexio_Now(); }

// Final results pass through here, which closes the dialogue by clearing both flags. kWait
// bypasses it, so the flags stay up between steps.
VexioAutoPopResult End(VexioAutoPopResult r) {
  VexioAutoPopInProgress = 0;
  VexioAutoPopRandomIdEnab = 0;
  return r;
}
VexioAutoPopResult Byte(u8 b) { return End({VexioAutoPopResult::Byte, b, nullptr, 0}); }
VexioAutoPopResult Frame(const u8* d, u32 n) { return End({VexioAutoPopResult::Frame, 0, d, n}); }
VexioAutoPopResult Silent() { return End({VexioAutoPopResult::Silent, 0, nullptr, 0}); }
constexpr VexioAutoPopResult kWait{VexioAutoPopResult::Wait, 0, nullptr, 0};

// The ID, flags and time are set before the message goes out, so an early answer finds them ready.
// On false the callers return kWait with the step unchanged, and a later call tries again.
bool SendTo(u8 id, const u8* msg, u32 n) {
  Auto_Populate_NetId = id;
  VexioAutoPopInProgress = 1;
  VexioAutoPopAckFlag = 0;
  g.stamp = Now();
  return Net_PutVexio(id, msg, n) != 0;
}

// 'm' 1: one table entry per step.
VexioAutoPopResult ListStep(u8* step) {
  if (*step == 0) {
    g.count = 0;
    *step = 1;
  }
  if (*step == 2) {
    if (!VexioAutoPopAckFlag) {
      // Ticks are tenths of a millisecond, as the scanner's heartbeat arithmetic shows, so 1000 is
      // 100 ms.
      if (Now() - g.stamp <= 1000) return kWait;
      // No answer: the next request goes on from the following entry.
      ++g.walk;
      return Silent();
    }
    u8 e[13] = {};
    // The record starts with just the ID; the lookup with 1 finds the UUID by it.
    e[12] = Vexio_GetNetIdInfo(g.walk);
    if (Vexio_GetUuidInfo(e, 1) && g.count < kMaxRecords) std::memcpy(g.records + 13 * g.count++, e, 13);
    ++g.walk;
    *step = 1;
  }
  while (g.walk < kUuidEntries) {
    const u8 id = Vexio_GetNetIdInfo(g.walk);
    // Entries with no ID or with the shared one have no number to ask under.
    if (id == 0 || id == VEXIO_DEFAULT_ID) {
      ++g.walk;
      continue;
    }
    const u8 msg[4] = {'m', 2, 1, 0};
    if (!SendTo(id, msg, 4)) return kWait;
    *step = 2;
    return kWait;
  }
  // The walk is complete, so the next request starts at the first entry again.
  g.walk = 0;
  return g.count ? Frame(g.records, 13 * g.count) : Silent();
}

}  // namespace

VexioAutoPopResult vexio_auto_populate_step(const u8* data, u32 length, u8* step) {
  // Clearing the flag on each call holds back the scanner's search for a single base, which runs
  // while the flag is set.
  VexioAutoPopDoneFlag = 0;
  vexio_autopop_wait_timer = Now();
  const u8 letter = length >= 2 ? data[1] : 0;
  const u8 sub = length >= 3 ? data[2] : 0;
  switch (letter) {
    case 'j':
      if (*step == 0) {
        if (length < 3) return Byte(0x0F);
        const u8 msg[2] = {'j', 0};
        // Cleared before sending, so an earlier answer can't pass for this one.
        VexioIoTypeFlag = 0;
        if (!SendTo(data[2], msg, 2)) return kWait;
        *step = 1;
        return kWait;
      }
      if (VexioIoTypeFlag) return Frame(Vexio_Slot_Info, 8);
      return Now() - g.stamp > 2500 ? Byte(0x0F) : kWait;
    case 'm':
      if (sub == 1) return ListStep(step);
      if (sub == 2) {
        if (*step == 0) {
          Net_ResetUuidRespBuf();
          const u8 msg[4] = {'m', 2, 2, length >= 4 ? data[3] : static_cast<u8>(0)};
          if (!SendTo(VEXIO_DEFAULT_ID, msg, 4)) return kWait;
          VexioAutoPopRandomIdEnab = 1;
          *step = 1;
          return kWait;
        }
        // Several bases may answer, so the full 300 ms pass before the answers are gathered.
        if (Now() - g.stamp <= 3000) return kWait;
        u8 uuid[12];
        g.count = 0;
        while (g.count < kMaxRecords && Vexio_UuidResp(g.count, uuid)) {
          std::memcpy(g.records + 13 * g.count, uuid, 12);
          g.records[13 * g.count + 12] = VEXIO_DEFAULT_ID;
          ++g.count;
        }
        return Frame(g.records, 13 * g.count);
      }
      if (sub == 3) {
        if (*step == 0) {
          const u8 msg[4] = {'m', 2, 3, length >= 4 ? data[3] : static_cast<u8>(0)};
          if (!SendTo(VEXIO_DEFAULT_ID, msg, 4)) return kWait;
          *step = 1;
          return kWait;
        }
        if (Now() - g.stamp <= 5000) return kWait;
        return VexioAutoPopAckFlag ? Byte(VEXIO_ACK) : Silent();
      }
      return Silent();
    case 'e':
      if (*step == 0) {
        // Three leading bytes plus the 13-byte entry make 16.
        if (length < 16) return Byte(0x0F);
        std::memcpy(g.entry, data + 3, 13);
        u8 e[13];
        std::memcpy(e, data + 3, 12);
        Vexio_GetUuidInfo(e, 0);
        u8 msg[15] = {'e', 13};
        std::memcpy(msg + 2, g.entry, 13);
        if (!SendTo(e[12], msg, 15)) return kWait;
        // The base answers under its new number.
        Auto_Populate_NetId = g.entry[12];
        g.retried = 0;
        *step = 2;
        return kWait;
      }
      if (VexioAutoPopAckFlag) {
        // The table takes the new number only once the base has acknowledged it.
        Vexio_UpdateUuidInfo(g.entry);
        return Byte(VEXIO_ACK);
      }
      if (Now() - g.stamp <= 2000) return kWait;
      // After 200 ms without an answer the entry goes once more, now to the shared ID, where a
      // base without a number listens.
      if (!g.retried) {
        u8 msg[15] = {'e', 13};
        std::memcpy(msg + 2, g.entry, 13);
        if (!SendTo(VEXIO_DEFAULT_ID, msg, 15)) return kWait;
        Auto_Populate_NetId = g.entry[12];
        g.retried = 1;
        return kWait;
      }
      return Byte(0x0F);
    default:
      return Silent();
  }
}
