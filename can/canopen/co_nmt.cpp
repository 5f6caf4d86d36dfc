// CANopen NMT master: the boot of each slave of the network list (reset,
// identity checks, configuration download, error control, start), its
// supervision and the failure rules; the hold while a download runs.
#include <cstring>

#include "can/canopen/co_int.h"
#include "core/command.h"
#include "core/plc_regs.h"

namespace co {

namespace {

// The offset must be a nonzero one from SlaveCfgOfs, since nothing is checked here.
u8 Flags(u32 ofs) { return S.cfg[ofs]; }
// One 32-bit value per step from byte 8 of the record: step 2 reads byte 8, step 10 byte 40. Zero
// means there is nothing to compare.
u32 Expected(u32 ofs, u32 step) { return Get32(S.cfg + ofs + 8 + 4 * (step - 2)); }
// Booted, not yet booted, and found running and left so. With any other status the boot stops.
bool GoodStatus(u8 st) { return st == 0 || st == 0xFF || st == 12; }

// Entry flag: this mandatory slave failed and has not booted since; the network's
// failure bit stays set while any entry carries it.
constexpr u8 kMandatoryDown = 0x10;

// The boot of entry e ended well: a slave not yet booted reads booted from now on.
void BootDone(Entry& e) {
  // Status 12 is left as it is, so a slave that was kept running stays recognisable.
  if (e.status == 0xFF) e.status = 0;
  if (!(e.flags & kMandatoryDown)) return;
  e.flags = static_cast<u8>(e.flags & ~kMandatoryDown);
  // The network bit falls only with the last mandatory slave that was down.
  for (u32 k = 0; k < S.nodeCount; ++k)
    if (S.entries[k].flags & kMandatoryDown) return;
  S.status &= ~CO_ST_MANDATORY_FAIL;
}

// The master serves one slave per pass and stays on it through its boot, which is why one
// transfer, one wait word and one write sequence serve the whole list.
void Next() {
  if (S.nodeCount) S.ndIndx = static_cast<u8>((S.ndIndx + 1) % S.nodeCount);
}

// Without startup bit 4 the start is always released. With it, a running download, a changed
// configuration block or an unset start register holds the start back.
bool StartReleased() {
  if (!(S.startup & 4)) return true;
  if (CANOpen2_dwnld || CurrentCrc() != S.crcVal) return false;
  u8 b = 0;
  return S.startReg && PlcReg_Get(&b, S.startReg, 1) && (b & 1);
}

void ClientIds(u32 i, u32* req, u32* rsp) {
  // Node 5 gets 0x605 and 0x585 by default. A table entry replaces both identifiers together, and
  // only if neither of its words is zero.
  const u8 node = S.entries[i].node;
  *req = 0x600u + node;
  *rsp = 0x580u + node;
  const u8* c = CfgAt(44, 4);
  const u8* t = c ? CfgAt(Get32(c) + 12 * i, 8) : nullptr;
  if (t && Get32(t) && Get32(t + 4)) {
    *req = Get32(t) & 0x1FFFFFFF;
    *rsp = Get32(t + 4) & 0x1FFFFFFF;
  }
}

// Whether the boot's transfer ran out without an answer.
bool BootTimedOut() { return S.bootXfer && !(S.sdo.flags & (4 | 0x10)); }

// One configuration entry of a slave: written, and the refusal code of its group.
bool Wanted(u32 ofs, u16 index, u8 sub, u32 value, u8* refusal) {
  // The refusal code is set even when the entry is not wanted; ConfigDownload calls this a second
  // time just to learn the code of a refused write.
  const u8 groups = S.cfg[ofs + 4];
  const u8 more = S.cfg[ofs + 5];
  // Objects outside the communication area have their own enable bit, in the second option byte.
  if (index < 0x1000 || index > 0x1BFF) {
    *refusal = 0xF3;
    return more & 2;
  }
  if (index == 0x100C || index == 0x100D || index == 0x1016 || index == 0x1017) {
    *refusal = 0xF4;
    if (!(groups & 2)) return false;
    if (index == 0x1016 && sub == 0) return false;
    // Only the parameters of the supervision in use are written: 0x1016 and 0x1017 with heartbeat,
    // 0x100C and 0x100D with guarding.
    return S.hbConsumer ? index >= 0x1016 : index <= 0x100D;
  }
  // The comma expression stores the code first and then returns the group's enable bit.
  if (index >= 0x1005 && index <= 0x1007) return *refusal = 0xF5, (groups & 4) != 0;
  if (index == 0x1014 || index == 0x1015) return *refusal = 0xF7, (groups & 8) != 0;
  if (index == 0x1012) return *refusal = 0xF6, (groups & 0x10) != 0;
  if (index >= 0x1200 && index <= 0x12FF) {
    *refusal = 0xFC;
    if (index >= 0x1201 && index <= 0x127F && (sub == 0 || sub == 3)) return false;
    return (groups & 0x20) != 0;
  }
  if (index >= 0x1400 && index <= 0x1BFF) {
    // Each block of 0x200 indexes has its code: 0x1A03 - 0x1400 is 0x603, shifted by 9 gives 3, so
    // 0xFB.
    static const u8 kCodes[4] = {0xF8, 0xF9, 0xFA, 0xFB};
    *refusal = kCodes[(index - 0x1400) >> 9];
    // An event time of 0 for a transmit PDO is not written.
    if (index >= 0x1800 && index <= 0x19FF && sub == 5 && value == 0) return false;
    return (groups & 0x20) != 0;
  }
  return false;
}

// In both directions the mapping object lies 0x200 above its communication object; BuildSequence
// relies on that to pair them.
bool PdoComm(u16 index) { return (index >= 0x1400 && index <= 0x15FF) || (index >= 0x1800 && index <= 0x19FF); }
bool PdoMap(u16 index) { return (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF); }

// The slave's configuration entries as writes in the order CiA 301 wants for PDOs:
// the PDO made invalid (COB-ID with bit 31), its other parameters, its mapping count
// 0, the mapping entries, the count, and the configured COB-ID last. Other entries
// keep their place.
void BuildSequence(u32 ofs) {
  u32 count = Get32(S.cfg + ofs + 48);
  // The cap also keeps the index within the done array.
  if (count > kCfgEntries) count = kCfgEntries;
  const u32 table = Get32(S.cfg + ofs + 52);
  // The flags are static and outlive the call, so they are cleared for each slave; done marks the
  // entries already placed or absorbed.
  static bool done[kCfgEntries];
  for (u32 k = 0; k < count; ++k) done[k] = false;
  S.seqLen = 0;
  auto at = [&](u32 k, CfgOp* op) {
    const u8* p = CfgAt(table + 8 * k, 8);
    if (!p) return false;
    *op = CfgOp{Get16(p), p[2], p[3], Get32(p + 4)};
    return true;
  };
  auto push = [&](const CfgOp& op) {
    // At the end of the array nothing more is stored, so seqLen stays a valid bound.
    if (S.seqLen < kCfgOps) S.seq[S.seqLen++] = op;
  };
  // Given 0x1800:1 = 0x185 and one entry 0x1A00:1, the writes are 0x1800:1 = 0x80000185, 0x1A00:0
  // = 0, 0x1A00:1, 0x1A00:0 = 1 and 0x1800:1 = 0x185.
  for (u32 k = 0; k < count; ++k) {
    CfgOp e{};
    if (done[k] || !at(k, &e)) continue;
    if (!PdoComm(e.index) && !PdoMap(e.index)) {
      push(e);
      done[k] = true;
      continue;
    }
    const u16 comm = PdoComm(e.index) ? e.index : static_cast<u16>(e.index - 0x200);
    const u16 map = static_cast<u16>(comm + 0x200);
    // Gather the PDO's entries: its COB-ID (the last one given), other parameters, mapping.
    bool haveCob = false, haveMap = false, haveCount = false;
    CfgOp cob{}, cnt{};
    u32 entries = 0;
    // Starting at k is enough: an earlier entry of the same PDO would already have gathered this
    // one.
    for (u32 j = k; j < count; ++j) {
      CfgOp x{};
      if (done[j] || !at(j, &x)) continue;
      if (x.index == comm && x.sub == 1) {
        cob = x;
        haveCob = true;
        done[j] = true;
      } else if (x.index == map && x.sub == 0) {
        cnt = x;
        haveCount = true;
        haveMap = true;
        done[j] = true;
      } else if (x.index == map) {
        // Mapping entries are only noted here and stay open, so that the loop further down can
        // place them between the two count writes.
        haveMap = true;
      }
    }
    if (haveCob) push(CfgOp{comm, 1, cob.len, cob.value | 0x80000000u});
    // The COB-ID entries are all marked done by now, so what is left of this object is its other
    // parameters.
    for (u32 j = k; j < count; ++j) {
      CfgOp x{};
      if (done[j] || !at(j, &x) || x.index != comm) continue;
      push(x);
      done[j] = true;
    }
    if (haveMap) {
      push(CfgOp{map, 0, 1, 0});
      for (u32 j = k; j < count; ++j) {
        CfgOp x{};
        if (done[j] || !at(j, &x) || x.index != map) continue;
        push(x);
        ++entries;
        done[j] = true;
      }
      // A configured count wins; otherwise the number of entries just written is used, 2 for two
      // entries.
      push(CfgOp{map, 0, 1, haveCount ? cnt.value : entries});
    }
    if (haveCob) push(cob);
  }
}

// Step 12: one write per completed transfer. 1 done, 0 waiting, -1 failed.
int ConfigDownload(u32 i, u32 ofs) {
  Entry& e = S.entries[i];
  Sdo& s = S.sdo;
  if (s.flags & 4) return 0;
  // The list is built only before the first write, with no answer waiting and no transfer out;
  // later calls walk the same list by objectCnt.
  if (S.objectCnt == 0 && !(s.flags & 0x10) && !S.bootXfer) BuildSequence(ofs);
  if (s.flags & 0x10) {  // the previous write's answer
    s.flags &= static_cast<u8>(~0x10);
    S.bootXfer = 0;
    u8 refusal = 0xF3;
    if (S.objectCnt < S.seqLen) {
      const CfgOp& op = S.seq[S.objectCnt];
      Wanted(ofs, op.index, op.sub, op.value, &refusal);
    }
    // A refused write fails the boot only if the slave's option bit 1 asks for it; otherwise the
    // download goes on with the next entry.
    if ((s.flags & 0x20) && (S.cfg[ofs + 5] & 1)) {
      e.status = refusal;
      return -1;
    }
    ++S.objectCnt;
  } else if (BootTimedOut()) {
    S.bootXfer = 0;
    e.status = 2;
    return -1;
  }
  // Skipped entries cost no bus time, so the loop runs on until one write is started or the list
  // ends.
  while (S.objectCnt < S.seqLen) {
    const CfgOp& op = S.seq[S.objectCnt];
    u8 refusal = 0;
    // Entries marked off, or longer than an expedited write carries, are passed over.
    if ((op.len & 0x80) || op.len < 1 || op.len > 4 || !Wanted(ofs, op.index, op.sub, op.value, &refusal)) {
      ++S.objectCnt;
      continue;
    }
    s.index = op.index;
    s.sub = op.sub;
    s.len = op.len;
    Put32(s.data, op.value);
    s.flags &= static_cast<u8>(~0x40);
    u32 req = 0, rsp = 0;
    ClientIds(i, &req, &rsp);
    // If the transfer cannot start, objectCnt has not moved and the same write is tried on the
    // next pass.
    if (ClientStart(true, req, rsp)) S.bootXfer = 1;
    return 0;
  }
  // Zero makes the next slave build its own list.
  S.objectCnt = 0;
  return 1;
}

}  // namespace

// Fills the network list. A master takes it from its slave records and sets each slave to the
// start of its boot; a node that only consumes heartbeats takes it from the table of 0x1016
// entries.
void MasterInit() {
  const u32 now = Now();
  S.rstAll = 1;
  S.rtrTrigger = 0;
  if (S.master) {
    for (u32 i = 0; i < S.nodeCount; ++i) {
      const u32 ofs = SlaveCfgOfs(i);
      if (!ofs) {
        // The first record outside the block ends the list, so later code works with the shortened
        // count.
        S.nodeCount = static_cast<u8>(i);
        break;
      }
      Entry& e = S.entries[i];
      e.time = Get16(S.cfg + ofs + 2);
      e.node = S.cfg[ofs + 7];
      e.status = 0xFF;
      e.lastState = 0xFE;
      e.step = 1;
      e.stamp = now;
      // One slave that may be kept running rules out the reset of the whole network; each slave is
      // then reset on its own.
      if (Flags(ofs) & 0x10) S.rstAll = 0;
      if (S.cfg[ofs + 4] & 0x40) S.rtrTrigger = 1;
    }
    // For a master, startup bit 0x80 chooses heartbeat supervision; without it the slaves are
    // guarded.
    S.hbConsumer = S.nodeCount && (S.startup & 0x80);
  } else if (S.hbConsumer) {
    const u8* l = CfgAt(20, 4);
    const u8* t = l ? CfgAt(Get32(l), 4 * S.nodeCount) : nullptr;
    if (!t) S.nodeCount = 0;
    for (u32 i = 0; i < S.nodeCount; ++i) {
      Entry& e = S.entries[i];
      e.time = Get32(t + 4 * i);
      // Entry 0x000501F4 means node 5 with 500 ms.
      e.node = static_cast<u8>(e.time >> 16);
      e.lastState = 0xFE;
      e.stamp = now;
    }
    S.hbConsumer = S.nodeCount != 0;
  }
}

bool WatchedId(u32 id) {
  bool hit = false;
  for (u32 i = 0; i < S.nodeCount; ++i) {
    const u32 ofs = SlaveCfgOfs(i);
    if (!ofs || !(S.cfg[ofs + 4] & 0x80) || Get32(S.cfg + ofs + 44) != id) continue;
    // Only a slave past its boot is marked failed; CANOpen_ErrChk then deals with it. The search
    // goes on because several records may watch the same identifier.
    if (S.entries[i].step == 18) S.entries[i].status = 0xFE;
    hit = true;
  }
  return hit;
}

void DownloadHold(bool* skip) {
  if (CANOpen2_dwnld) {
    // The latch sends pre-operational to the network once per download, while this node's own
    // state is held there on each pass.
    if (!S.downloadSeen && S.running) {
      if (S.master) CANOpenNMTSend(0, 0x80);
      S.downloadSeen = 1;
    }
    S.nmtState = CO_PREOP;
    *skip = true;
    return;
  }
  S.downloadSeen = 0;
  const u16 crc = CurrentCrc();
  // After a download a nonzero checksum that differs from the one in use restarts the service with
  // the new block, but not while Cmd_Downloading is set.
  if (crc && crc != S.crcVal && !Cmd_Downloading) {
    S.nodeIdFlag = 0;
    Restart();
  }
}

void MasterPass() {
  // Runs before the step logic so that a transfer that ran out is seen in the same pass.
  if (S.sdo.flags & 4) SdoClientTimer();
  if (!S.nodeCount) return;
  if (S.ndIndx >= S.nodeCount) S.ndIndx = 0;
  const u32 i = S.ndIndx;
  const u32 ofs = SlaveCfgOfs(i);
  if (!ofs || !(Flags(ofs) & 1)) {
    Next();
    return;
  }
  Entry& e = S.entries[i];
  switch (e.step) {
    case 1: {
      // Bit 31 of the wait word marks the wait as begun, so the reset goes out once. With 1000 ms
      // the wait is 8000 ticks, or 800 ms; with no time set there is no wait.
      if (!(S.waitWord & 0x80000000u)) {
        S.waitWord = 0x80000000u | ((e.time & 0xFFFF) * 8);  // 0.8 of the time in ticks
        S.waitStart = Now();
        S.objectCnt = 0;
        const bool keep = Flags(ofs) & 0x10;
        // The reset goes to all nodes at once or to this slave alone. A slave that may be kept is
        // not reset while it is unheard or in state 5; step 13 decides about it.
        if (S.rstAll) CANOpenNMTSend(0, 0x82);
        else if (!(keep && (e.lastState == 0xFE || e.lastState == 5))) CANOpenNMTSend(e.node, 0x82);
        break;
      }
      // The wait ends early as soon as the slave has been heard.
      if (Now() - S.waitStart < (S.waitWord & 0x7FFFFFFF) && e.lastState == 0xFE) break;
      S.waitWord = 0;
      // A slave being booted (again) reads "not yet booted" until its boot ends:
      // 0 would tell the user a slave never heard of is there.
      if (S.rstAll) {
        for (u32 k = 0; k < S.nodeCount; ++k) {
          S.entries[k].step = 2;
          S.entries[k].status = 0xFF;
        }
        S.rstAll = 0;
        S.ndIndx = 0;
      } else {
        e.step = 2;
        e.status = 0xFF;
        Next();
      }
      if (S.hbConsumer && S.entries[S.ndIndx].status == 11) S.status &= ~CO_ST_HB_LOST;
      break;
    }
    case 16:
      e.step = 17;
      // A result of 1 means the whole network was restarted or stopped and the position already
      // set, so it must not be moved on.
      if (!CANOpen_ErrChk()) Next();
      break;
    case 17: {
      const bool released = StartReleased();
      // With startup bit 8 the master sends no start command.
      if (released && !(S.startup & 8)) {
        if (CANOpen_StartNode(S.nmtState != CO_OPERATIONAL)) {
          S.strtFlag = 1;
          S.nmtState = CO_OPERATIONAL;
        } else {
          Next();
        }
      } else if (S.nmtState != CO_OPERATIONAL) {
        // The slave waits in step 18, where the release is checked again on each visit.
        e.step = 18;
        Next();
      } else {
        for (u32 k = 0; k < S.nodeCount; ++k) S.entries[k].step = 18;
        S.ndIndx = 0;
      }
      break;
    }
    case 18: {
      // The start and the master's own change to operational take two visits: first strtFlag is
      // set, then the state follows.
      if (StartReleased()) {
        if (!S.strtFlag) {
          if (S.startup & 8) S.strtFlag = 1;
          else if (CANOpen_StartNode(1)) S.strtFlag = 1;
        } else {
          S.nmtState = CO_OPERATIONAL;
        }
      } else if (S.nmtState != CO_PREOP) {
        // The release was withdrawn: the network goes back to pre-operational, and clearing
        // strtFlag makes a later release start it again.
        S.nmtState = CO_PREOP;
        S.strtFlag = 0;
        CANOpenNMTSend(0, 0x80);
      }
      if ((S.cfg[ofs + 4] & 0x40) && !(e.flags & 4) && S.nmtState == CO_OPERATIONAL) {
        const u32 count = Get32(S.cfg + ofs + 48), table = Get32(S.cfg + ofs + 52);
        bool any = false;
        for (u32 k = 0; k < count; ++k) {
          const u8* p = CfgAt(table + 8 * k, 8);
          // The scan ends at the first index from 0x1BFF up or the first entry outside the block,
          // so it relies on entries sorted by index.
          if (!p || Get16(p) >= 0x1BFF) break;
          if (Get16(p) >= 0x1800 && Get16(p) <= 0x19FF && p[2] == 1 && !(Get32(p + 4) & 0x80000000u)) {
            // Send stands before the or, so each valid transmit PDO is requested even after one
            // has succeeded.
            any = Send(Get32(p + 4) & 0x1FFFFFFF, nullptr, 0, true) || any;
          }
        }
        // The flag is set once at least one request was queued; until then the requests are tried
        // again on later visits.
        if (any) e.flags |= 4;
      }
      if (!CANOpen_ErrChk()) Next();
      break;
    }
    case 19: Next(); break;
    default: CANOpen_BootSlave(); break;
  }
  // The index saved at the start is used because the step may already have moved S.ndIndx on.
  WriteEntryStatus(i);
}

}  // namespace co

using namespace co;

// Node 0 addresses all nodes. Returns 0 when the frame could not be queued; callers that must not
// lose a command stay in their step and repeat it.
int CANOpenNMTSend(u8 node, u8 command) {
  const u8 d[2] = {command, node};
  if (!Send(0, d, 2)) return 0;
  S.entries[0].flags |= 8;
  return 1;
}

// Reads one object of the slave and compares it with the value expected for the current step: 1
// equal, 0 different or refused, -1 still waiting, -2 no answer. It is called again and again
// until the answer is there.
int CANOpen_SlaveInfoChk(u16 index, u8 sub) {
  const u32 i = S.ndIndx;
  Entry& e = S.entries[i];
  Sdo& s = S.sdo;
  if (s.flags & 4) return -1;
  if (s.flags & 0x10) {
    s.flags &= static_cast<u8>(~0x10);
    S.bootXfer = 0;
    const u32 ofs = SlaveCfgOfs(i);
    // A refused read yields the complement of the expected value, which can never compare equal.
    const u32 got = (s.flags & 0x20) ? ~Expected(ofs, e.step) : Get32(s.data);
    const bool same = got == Expected(ofs, e.step);
    // The step moves on whatever the outcome, so callers look at the new step number or overwrite
    // it.
    ++e.step;
    return same ? 1 : 0;
  }
  if (BootTimedOut()) {
    // No answer: CiA's B, the boot of this slave fails.
    S.bootXfer = 0;
    e.status = 2;
    return -2;
  }
  s.index = index;
  s.sub = sub;
  s.len = 0;
  s.flags &= static_cast<u8>(~0x40);
  u32 req = 0, rsp = 0;
  ClientIds(i, &req, &rsp);
  if (ClientStart(false, req, rsp)) S.bootXfer = 1;
  return -1;
}

// Runs steps 2 to 15 for the current slave. Steps that need no bus traffic follow one another
// within a call; where an answer is awaited the function returns and resumes at the same step on
// the next pass.
void CANOpen_BootSlave() {
  const u32 i = S.ndIndx;
  const u32 ofs = SlaveCfgOfs(i);
  Entry& e = S.entries[i];
  if (!ofs) return;
  const u8 fl = Flags(ofs);
  const bool keep = fl & 0x10;
  // The mask covers the group bits Wanted tests in this byte.
  const bool anyGroup = S.cfg[ofs + 4] & 0x3E;
  for (int guard = 0; guard < 32 && GoodStatus(e.status); ++guard) {
    if (!(fl & 1)) {
      e.status = 1;
      e.step = 16;
      break;
    }
    const u8 step = e.step;
    if (step >= 2 && step <= 6) {
      if (Expected(ofs, step) == 0) {
        e.step = static_cast<u8>(step + 1);
        // After the identity checks a slave that may be kept running goes to step 13 before
        // anything else is done to it.
        if (e.step == 7 && keep) e.step = 13;
        continue;
      }
      static const u16 kIdx[5] = {0x1000, 0x1018, 0x1018, 0x1018, 0x1018};
      static const u8 kSub[5] = {0, 1, 2, 3, 4};
      // The failure codes for device type, vendor, product, revision and serial number, in step
      // order.
      static const u8 kErr[5] = {3, 4, 13, 14, 15};
      const int r = CANOpen_SlaveInfoChk(kIdx[step - 2], kSub[step - 2]);
      // After a time-out the status is already 2, so the next call skips the loop and leaves
      // through the failure exit below.
      if (r < 0) return;
      if (r == 0) e.status = kErr[step - 2];
      else if (e.step == 7 && keep) e.step = 13;
      continue;
    }
    if (step == 7 || step == 8) {
      if (!(fl & 0x20)) {
        e.step = 9;
        continue;
      }
      // Both the date and the time of the software must be configured for the comparison to take
      // place.
      if (!Expected(ofs, 7) || !Expected(ofs, 8)) {
        if (fl & 0x40) e.step = 11;
        else e.status = 7;
        continue;
      }
      const int r = CANOpen_SlaveInfoChk(0x1F52, static_cast<u8>(step - 6));
      if (r < 0) return;
      if (r == 0) {
        if (fl & 0x40) e.step = 11;
        else e.status = 8;
      }
      continue;
    }
    if (step == 11) {
      e.step = 9;
      continue;
    }
    if (step == 9 || step == 10) {
      // With no expected configuration date and time the slave's configuration cannot be verified,
      // so it is written if any group is enabled.
      if (!Expected(ofs, 9) && !Expected(ofs, 10)) {
        e.step = anyGroup ? 12 : 14;
        continue;
      }
      const int r = CANOpen_SlaveInfoChk(0x1020, static_cast<u8>(step - 8));
      if (r < 0) return;
      // A difference leads to the download. A match in step 10 has already moved the step to 11,
      // which must become 14 here since the configuration is up to date.
      if (r == 0) e.step = 12;
      else if (e.step == 11) e.step = 14;
      continue;
    }
    if (step == 12) {
      const int r = ConfigDownload(i, ofs);
      if (r == 0) return;
      if (r > 0) e.step = 14;
      continue;
    }
    if (step == 13) {
      if (S.hbConsumer) {
        if (e.status == 11) {
          e.status = 5;
        } else if (e.lastState == 5) {
          e.status = 12;
          e.step = 14;
        } else {
          e.step = 7;
        }
        continue;
      }
      if (!(e.time & 0xFFFF)) {
        e.step = 7;
        continue;
      }
      if (!S.guardWait) {
        if (!Send(0x700u + e.node, nullptr, 1, true)) return;
        e.flags = static_cast<u8>((e.flags | 1) & ~2);
        // Zero stands for no check running, so bit 0 is forced on, at a cost of one tick at most.
        S.guardWait = Now() | 1;
        return;
      }
      if (e.flags & 2) {
        S.guardWait = 0;
        // A slave already in state 5 is kept as it is, without reset or download; any other state
        // gets it reset and fully checked.
        if (e.lastState == 5) {
          e.status = 12;
          e.step = 14;
        } else {
          CANOpenNMTSend(e.node, 0x82);
          e.step = 7;
        }
        continue;
      }
      // 1000 ticks allow the slave 100 ms to answer.
      if (Now() - S.guardWait > 1000) {
        S.guardWait = 0;
        e.status = 6;
      }
      return;
    }
    if (step == 14) {
      // With a heartbeat time the slave must have been heard since its reset (its
      // boot-up or a heartbeat); the consumer's time-out fails a silent one.
      if (S.hbConsumer) {
        if ((e.status == 0 || e.status == 0xFF || e.status == 12) && (!(e.time & 0xFFFF) || e.lastState != 0xFE))
          e.step = 15;
        return;
      }
      if (e.time & 0xFFFF) {
        if (!Send(0x700u + e.node, nullptr, 1, true)) return;
        // Guarding's time-out counts from this request, and the cleared answer flag makes step 15
        // wait for a fresh reply.
        e.stamp = Now();
        e.flags = static_cast<u8>((e.flags | 1) & ~2);
      }
      e.step = 15;
      continue;
    }
    if (step == 15) {
      // A guarded slave has answered its guard request (guarding's time-out fails one that never does).
      if (!S.hbConsumer && (e.time & 0xFFFF) && !(e.flags & 2)) return;
      BootDone(e);
      e.step = 16;
    }
    return;
  }
  // Reached when a step has set a failure status; step 16 hands it to CANOpen_ErrChk when this
  // slave's turn comes round again.
  if (!GoodStatus(e.status)) {
    S.bootXfer = 0;
    e.step = 16;
    Next();
  }
}

int CANOpen_StartNode(int all) {
  const u32 i = S.ndIndx;
  // With startup bit 2 a single command starts the whole network, but not while an optional slave
  // has failed; then each slave is started on its own.
  if ((S.startup & 2) && all && !(S.status & CO_ST_OPTIONAL_FAIL)) {
    if (!CANOpenNMTSend(0, 0x01)) return 0;
    for (u32 k = 0; k < S.nodeCount; ++k)
      if (S.entries[k].status == 0 && S.entries[k].step < 19) S.entries[k].step = 18;
    S.entries[i].step = 18;
    S.ndIndx = 0;
    return 1;
  }
  Entry& e = S.entries[i];
  // A slave with status 12 is already running and gets no command. If the frame cannot be queued
  // the step stays, so the start is repeated.
  if (e.status == 0 && !CANOpenNMTSend(e.node, 0x01)) return 0;
  e.step = 18;
  if (!all) return 0;
  // Started when every slave still in play has been through its start.
  for (u32 k = 0; k < S.nodeCount; ++k) {
    const u32 ofs = SlaveCfgOfs(k);
    if (!ofs || !(S.cfg[ofs] & 1)) continue;
    // A slave still booting or awaiting its start keeps the result at 0, and the master is not yet
    // operational.
    if (S.entries[k].step < 18) return 0;
  }
  return 1;
}

// Applies the failure rules to the current slave. Returns 1 only when the whole network was reset
// or stopped, 0 when the caller may go on to the next slave.
int CANOpen_ErrChk() {
  const u32 i = S.ndIndx;
  Entry& e = S.entries[i];
  const u32 ofs = SlaveCfgOfs(i);
  if (!ofs || e.status == 0 || e.status == 12) return 0;
  const u8 fl = Flags(ofs);
  auto restartBoot = [&](u32 bit) {
    S.status &= ~bit;
    // Only this slave is to be reset, and the cleared wait word makes step 1 send that reset and
    // begin a new wait.
    S.rstAll = 0;
    e.step = 1;
    e.status = 0xFF;
    e.lastState = 0xFE;
    S.waitWord = 0;
  };
  if (!(fl & 8)) {
    S.status |= CO_ST_OPTIONAL_FAIL;
    // Flag 4 allows another boot; without it the slave goes to step 19 and is passed over from
    // then on.
    if (fl & 4) restartBoot(CO_ST_OPTIONAL_FAIL);
    else e.step = 19;
  } else {
    // The bit stays set until the slave has booted again: a mandatory slave that is
    // gone must show in the status word while it is tried again.
    S.status |= CO_ST_MANDATORY_FAIL;
    e.flags |= kMandatoryDown;
    // Startup bits 0x10 and 0x40 call for a reaction of the whole network, so the slave is not
    // booted again on its own.
    if (!(S.startup & 0x50) && (fl & 4)) restartBoot(0);
    else e.step = 19;
  }
  if (S.status & CO_ST_MANDATORY_FAIL) {
    // The reset takes precedence over the stop if both bits are set.
    if (S.startup & 0x10) {
      CANOpenNMTSend(0, 0x82);
      Restart();
      return 1;
    }
    if (S.startup & 0x40) {
      CANOpenNMTSend(0, 0x02);
      S.nmtState = CO_STOPPED;
      S.ndIndx = 0;
      // Step 19 takes all slaves out of play, so nothing restarts the stopped network from here.
      for (u32 k = 0; k < S.nodeCount; ++k) S.entries[k].step = 19;
      return 1;
    }
  }
  return 0;
}
