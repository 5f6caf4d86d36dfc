/*
 * Runs one CAN node from a NetNode record, so ports differ only in the record's table, accepted
 * types and callbacks. Receive drains the driver's ring, stores QG and AQG words with their mask
 * bits and hands other types to the port; GetWords later reads those words, while PutWords and the
 * Req functions send. The status byte gates this traffic: a duplicate ID blocks sending, and the
 * untested state limits it to requests for the own ID.
 */
#include "can/zelan/net_node.h"

#include <unistd.h>

#include <cstring>

#include "can/zelan/net_frames.h"
#include "platform/fpga.h"
#include "platform/system.h"

namespace zelan {

u32 TickUs(const NetNode& n) {
  const u32 us = n.setup[4] | (n.setup[5] << 8);
  return us ? us : 100;
}

u32 Now(const NetNode& n) {
  const u32 t = n.tick();
  return t ? t : 0xFFFFFFFFu;  // 0 marks "never" in the stamps
}

u32 Get32(const NetNode& n, u32 node, u32 ofs) { return LE_Get32(&n.data[node][ofs]); }
void Put32(NetNode& n, u32 node, u32 ofs, u32 v) { LE_Put32(&n.data[node][ofs], v); }

// 500 ms at a 100 us tick is 5000 counts. The unsigned difference stays right when the tick wraps,
// and a period of 0 makes no stamp recent, which forces a send in PutIHB.
bool Recent(const NetNode& n, u32 stamp, u32 periodMs) {
  const u32 due = static_cast<u32>(static_cast<u64>(periodMs) * 1000u / TickUs(n));
  return stamp != 0 && Now(n) - stamp < due;
}

void Reset(NetNode& n) {
  std::memset(n.setup, 0, sizeof n.setup);
  n.primed = 0;
  n.status = 0;
  std::memset(n.data, 0, sizeof(*n.data) * NET_DATA_NODES);
  n.filterMax = 0;
}

void SetupRecord(const NetSetup& s, u8 count, u8 option, u8 rec[16]) {
  std::memset(rec, 0, 16);
  LE_Put16(rec + 4, s.hundred);
  rec[6] = s.baud;
  rec[7] = s.two;
  rec[8] = s.third;
  rec[9] = static_cast<u8>(s.protocol);
  rec[12] = s.nodeId;
  rec[13] = count;
  rec[14] = option;
}

void Prime(NetNode& n, void (*tx)(), void (*error)()) {
  std::memset(n.data, 0, sizeof(*n.data) * NET_DATA_NODES);
  _Can_SetEvent(n.port, 0, n.rxHandler);
  _Can_SetEvent(n.port, 1, tx);
  _Can_SetEvent(n.port, 2, error);
}

bool CheckFilter(const NetNode& n, u32 identifier) {
  for (u32 i = 0; i <= n.filterMax && i < 8; ++i)
    if ((identifier & n.filter[i].mask) == n.filter[i].value) return true;
  return false;
}

void Receive(NetNode& n) {
  while (_Can_CheckRx(n.port)) {
    CanFrame* p = _Can_GetRx(n.port);
    if (!p) return;
    const CanFrame f = *p;
    n.status &= static_cast<u8>(~(NST_PASSIVE | NST_SENDFAIL));
    const u32 node = (f.identifier >> 3) & 255, type = f.identifier & 7;
    // The driver's own filter may be wider than the network's.
    if (!CheckFilter(n, f.identifier) || !(n.takes & (1u << type))) {
      _Can_NextRx(n.port);
      continue;
    }
    // Data at one of our IDs, or a request from one: another node has it too.
    const bool conflict = IsOwn(n, node) && ((!f.remote && type <= 3) || (f.remote && type >= 4));
    // Outside a self-test a frame claiming the own ID is dropped; during one it sets the duplicate
    // flag, which the Refused check below then acts on at once.
    if (conflict) {
      if (!Testing(n)) {
        _Can_NextRx(n.port);
        continue;
      }
      n.status |= NST_DUPLICATE;
    }
    if (Refused(n)) {
      _Can_NextRx(n.port);
      return;
    }
    const u32 now = Now(n);
    if (node < kNodes) {
      if (type == T_QG || type == T_AQG) {
        const bool qg = type == T_QG;
        if (f.remote) {
          // A request for the own ID marks all its words as wanted, 0xF for four QG words, and
          // PutWords clears the bits as words are sent. For another node the same mask means words
          // received.
          if (IsOwn(n, node)) Put32(n, node, qg ? ND_QGMASK : ND_AQGMASK, qg ? 0xFu : 0xFFFFFFFFu);
        } else {
          Put32(n, node, ND_QHB, now);
          StoreWords(n.data[node], qg ? ND_QG : ND_AQG, qg ? ND_QGMASK : ND_AQGMASK, qg ? 4 : 32, f);
        }
      } else if (n.other) {
        n.other(n, node, type, f, now);
      }
    }
    _Can_NextRx(n.port);
  }
}

void TxDone(NetNode& n) { n.status &= static_cast<u8>(~(NST_PASSIVE | NST_SENDFAIL)); }

u16 Status(NetNode& n) {
  const u8 s = _Can_Status(n.port);
  n.status = static_cast<u8>((n.status & ~(NST_PASSIVE | NST_BUSOFF)) | ((s & 0x40) ? NST_PASSIVE : 0) |
                             ((s & 0x80) ? NST_BUSOFF : 0));
  return n.status;
}

void Wait(NetNode& n, u32 ms) {
  // 500 ms at 100 us is 5000 counts. Counts and elapsed time are 16 bits wide, so a wait has to
  // stay below 65536 counts, about 6.5 s at that tick.
  const u16 counts = static_cast<u16>(ms * 1000u / TickUs(n));
  const u16 start = static_cast<u16>(n.tick());
  for (;;) {
    TickleWatchdogReal();
    Can_Isr();
    if (!_Can_GetEvent(n.port, 0)) Receive(n);
    if (static_cast<u16>(static_cast<u16>(n.tick()) - start) >= counts) return;
    if (n.tick == FPGA_GetFrt) ::usleep(200);
  }
}

u32 ReqQG(NetNode& n, u32 node) {
  if (node >= kNodes || Refused(n) || (Testing(n) && !IsOwn(n, node))) return 0;
  if (!SendEmpty(n.port, node << 3 | T_QG, 1)) return 0;
  // Clearing the mask of another node makes GetWords fail until the answer has arrived. For the
  // own ID the mask records what others asked for, so it is kept.
  if (!IsOwn(n, node)) Put32(n, node, ND_QGMASK, 0);
  return 1;
}

u32 ReqAQG(NetNode& n, u32 node) {
  if (node >= kNodes || Refused(n) || Testing(n)) return 0;
  if (!SendEmpty(n.port, node << 3 | T_AQG, 1)) return 0;
  Put32(n, node, ND_AQGMASK, 0);
  return 1;
}

u32 GetWords(const NetNode& n, u32 node, u32 start, u16* words, u32 count, u32 limit, u32 base, u32 maskOfs) {
  const u32 k = count & 0x7FFF;
  if (node >= kNodes || start > limit || k > limit - start) return 0;
  if (count & 0x8000) return 1;  // a check of the arguments only
  // Start 2 with 2 words wants mask 0xC; one missing bit fails the read and leaves the caller's
  // words untouched.
  const u32 want = WordMask(k) << start;
  if (k && (Get32(n, node, maskOfs) & want) != want) return 0;
  for (u32 i = 0; i < k; ++i) words[i] = LE_Get16(&n.data[node][base + 2 * (start + i)]);
  return 1;
}

u32 PutWords(NetNode& n, u32 id, u32 node, u32 start, const u16* words, u32 count, u32 limit, bool addressed,
             u32 maskOfs) {
  // Bit 15 of count asks for a check only. On addressed frames bit 14 selects the fixed block
  // packing, so it is masked off here too.
  const u32 k = count & (addressed ? 0x3FFF : 0x7FFF);
  if (node >= kNodes || start > limit || k > limit - start) return 0;
  if (n.status & (NST_DUPLICATE | NST_UNTESTED)) return 0;
  if (count & 0x8000) return 1;
  const bool fixed = addressed && (count & 0x4000);
  return SendWords(n.port, id, start, words, k, fixed, Optimized(n), addressed ? nullptr : n.data[node], maskOfs) ? 1
                                                                                                               : 0;
}

u32 GetQHB(NetNode& n, u32 node, u32 periodMs) {
  if (node >= kNodes) return 0;
  if (Recent(n, Get32(n, node, ND_QHB), periodMs)) return 1;
  // The old stamp is wiped, since after a full wrap of the tick it would look recent again.
  Put32(n, node, ND_QHB, 0);
  return 0;
}

u32 PutIHB(NetNode& n, u32 node, u32 periodMs) {
  if (node >= kNodes || Refused(n) || Testing(n)) return 0;
  if (Recent(n, Get32(n, node, ND_IHB), periodMs)) return 1;
  if (!SendEmpty(n.port, node << 3 | T_IG, 0)) return 0;
  // Stamped only after the frame was queued, so a full ring leads to another try on the next call.
  Put32(n, node, ND_IHB, Now(n));
  return 1;
}

}  // namespace zelan
