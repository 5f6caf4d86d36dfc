// The user program's CANopen operations: the ladder function block (opcode 367,
// both operand forms) and the IEC functions behind the CANOPEN* blocks. SDO
// operations share the one SDO client; each block is a state machine on its
// status word, stepped once per scan while enabled.
#include <cstring>

#include "can/canopen/co_int.h"
#include "can/zelan.h"
#include "core/plc_regs.h"
#include "iec/library/t5svc.h"
#include "ladder/logic.h"

// Status slots of the second operand form; every slot starts idle.
u16 SDO_KernelStatus[256] = {
#define CO_IDLE4 0xFF, 0xFF, 0xFF, 0xFF
#define CO_IDLE16 CO_IDLE4, CO_IDLE4, CO_IDLE4, CO_IDLE4
#define CO_IDLE64 CO_IDLE16, CO_IDLE16, CO_IDLE16, CO_IDLE16
    CO_IDLE64, CO_IDLE64, CO_IDLE64, CO_IDLE64
#undef CO_IDLE64
#undef CO_IDLE16
#undef CO_IDLE4
};

namespace co {
namespace {

// Both are steps of a running status word: idle lets the next enabled step start, waiting means an
// answer is due. SdoStep leaves every other value alone until enable drops, so a result or error
// is held and not retried.
constexpr u16 ST_IDLE = 0xFF, ST_WAIT = 0xFE;
// F_BLOCK marks the shared client's transfer as started by one of these blocks; busy without it
// means some other user holds the client.
constexpr u8 F_BUSY = 4, F_DONE = 0x10, F_ABORT = 0x20, F_BLOCK = 0x40;

// Inputs and results of one step. The two Set flags tell the caller which results are new, so its
// registers stay untouched on steps that bring none.
struct SdoReq {
  u8 node = 0;
  u16 index = 0;
  u8 sub = 0;
  u8 len = 0;
  u8 data[32] = {};
  u32 abort = 0;
  bool abortSet = false;
  u16 outLen = 0;
  u8 out[32] = {};
  bool outSet = false;
};

// One step of an SDO read or write; `st` is the block's status word.
void SdoStep(bool write, bool enable, u16* st, SdoReq& r, u8 maxData) {
  Sdo& s = S.sdo;
  if (!enable) {
    // Only a waiting block frees the client; dropping enable on a block that is idle or finished
    // must not cancel a transfer another block is running.
    if (*st == ST_WAIT && (s.flags & F_BLOCK)) s.flags &= static_cast<u8>(~(F_BUSY | F_DONE | F_BLOCK));
    *st = ST_IDLE;
    return;
  }
  if ((s.flags & F_BUSY) && !(s.flags & F_BLOCK)) {
    if (*st == ST_IDLE || *st == ST_WAIT) *st = 0x21;
    return;
  }
  if (*st == ST_IDLE) {
    // Another block's transfer is under way. This status is final too, so the block must be
    // disabled and enabled again to try once more.
    if ((s.flags & F_BUSY) && (s.flags & F_BLOCK)) {
      *st = 0x20;
      return;
    }
    // Bit 7 set means a node number above 127, outside the CANopen range.
    if ((r.node & 0x80) || r.sub == 0xFF) {
      *st = 0x26;
      return;
    }
    if (S.nmtState != CO_OPERATIONAL && S.nmtState != CO_PREOP) {
      *st = 0x22;
      r.abort = 0x08000022;
      r.abortSet = true;
      return;
    }
    // The request goes into the shared record because CANOpenODAccess takes no arguments and finds
    // its entry there.
    s.index = r.index;
    s.sub = r.sub;
    if (write) {
      // The ladder passes 31 as the limit and the IEC functions pass 4, so the copy fits the
      // 32-byte request buffer either way.
      const u8 n = r.len > maxData ? maxData : r.len;
      std::memcpy(s.data, r.data, n);
      s.len = n;
    } else {
      s.len = 0;
    }
    // Node 0 is this device's own dictionary: the access finishes within this step, needs no
    // master role and sends nothing. Flag value 2 selects reading and is taken back right after
    // the call.
    if (r.node == 0) {
      s.flags = static_cast<u8>(write ? s.flags & ~2 : s.flags | 2);
      const u32 e = CANOpenODAccess();
      s.flags &= static_cast<u8>(~2);
      // Reported on success as well, where the zero overwrites the code of an earlier failure.
      r.abort = e;
      r.abortSet = true;
      if (e) {
        *st = 1;
        return;
      }
      *st = 0;
      if (!write) {
        r.outLen = s.len;
        std::memcpy(r.out, s.data, s.len > 32 ? 32 : s.len);
        r.outSet = true;
      }
      return;
    }
    if (!S.master) {
      *st = 0x24;
      return;
    }
    // A length of zero is refused with the same abort code as one above four. Writes to the own
    // dictionary returned earlier, so this limit does not touch them.
    if (write && (s.len < 1 || s.len > 4)) {
      // The client writes expedited only: longer data is refused here.
      *st = 1;
      r.abort = 0x06070012;
      r.abortSet = true;
      return;
    }
    // For node 5 the request goes out on 0x605 and the answer is expected on 0x585. If the start
    // fails the mark is taken back, since a leftover F_BLOCK could make a later foreign transfer
    // pass for a block's.
    s.flags |= F_BLOCK;
    if (!ClientStart(write, 0x600u + r.node, 0x580u + r.node)) {
      s.flags &= static_cast<u8>(~F_BLOCK);
      *st = 0x22;
      return;
    }
    *st = ST_WAIT;
    return;
  }
  if (*st == ST_WAIT) {
    if ((s.flags & F_DONE) && (s.flags & F_BLOCK)) {
      // Read before the next line clears the flag; clearing all three then releases the client for
      // the next block.
      const bool aborted = s.flags & F_ABORT;
      s.flags &= static_cast<u8>(~(F_DONE | F_ABORT | F_BLOCK));
      if (aborted) {
        *st = 1;
        // After an abort the data buffer holds the four-byte abort code instead of object data.
        r.abort = Get32(s.data);
        r.abortSet = true;
        return;
      }
      *st = 0;
      r.abort = 0;
      r.abortSet = true;
      if (!write) {
        r.outLen = s.len;
        std::memcpy(r.out, s.data, s.len > 4 ? 4 : s.len);
        r.outSet = true;
      }
      return;
    }
    // Neither done nor busy: the transfer ended without leaving a result, so waiting longer would
    // never finish.
    if (!(s.flags & F_BUSY)) {
      s.flags &= static_cast<u8>(~F_BLOCK);
      *st = 0x23;
    }
  }
}

// Emergency capture; returns the result. `out` gets the captured bytes.
u8 EmcyStep(bool anyNode, bool enable, u16* st, u16 node, u8* out, u16* outNode, bool* delivered) {
  *delivered = false;
  // In the capture record, flag value 1 means armed and 2 means a message has been caught. A block
  // that is already idle leaves both alone.
  if (!enable) {
    if (*st != ST_IDLE) S.emcyRec.flags &= static_cast<u8>(~3);
    *st = ST_IDLE;
    return 0;
  }
  if (*st == ST_IDLE) {
    if (S.emcyRec.flags & 1) {
      *st = 0x25;
      return anyNode ? 0 : 1;
    }
    // Zero has to be refused here because a filter of 0 stands for any node.
    if (!anyNode && (node < 1 || node > 127)) {
      *st = 0x26;
      return 0;
    }
    S.emcyRec.filter = anyNode ? 0 : node;
    // Arming also clears the caught flag, so a message left from an earlier capture is not
    // delivered as a new one.
    S.emcyRec.flags = static_cast<u8>((S.emcyRec.flags | 1) & ~2);
    *st = ST_WAIT;
    return 0;
  }
  if (*st == ST_WAIT && (S.emcyRec.flags & 2)) {
    std::memcpy(out, S.emcyRec.data, 8);
    *outNode = S.emcyRec.filter;
    // Only the caught flag goes; the record stays armed, and so taken, until this block is
    // disabled.
    S.emcyRec.flags &= static_cast<u8>(~2);
    *st = 0;
    *delivered = true;
    return 1;
  }
  // After delivery the result stays 1 while enabled, but delivered is false, so the caller writes
  // the bytes just once.
  return *st == 0 ? 1 : 0;
}

// NMT command; returns the result.
u8 NmtStep(bool enable, u16* st, u8 node, u8 command) {
  if (!enable) {
    *st = ST_IDLE;
    return 0;
  }
  // The command goes out only from idle, so holding enable does not repeat it every scan.
  if (*st == ST_IDLE) {
    if (!S.master) *st = 0x24;
    else if (node & 0x80) *st = 0x26;
    else *st = CANOpenNMTSend(node, command) ? 0 : 0x22;
  }
  // Status 0x24, not a master, also gives result 1; only the status word tells it from a command
  // that was sent.
  return *st == 0 || *st == 0x24 ? 1 : 0;
}

// State of a node: false when nothing is to be written.
bool StateOf(u32 node, u16* state) {
  if (node == 0) {
    *state = static_cast<u16>(S.nmtState);
    return true;
  }
  // States of other nodes come from the master's network list, so a slave can answer for itself
  // alone.
  if (!S.master) return false;
  for (u32 i = 0; i < S.nodeCount; ++i) {
    if (S.entries[i].node != node) continue;
    // An entry still at 0xFE has no state to report, and the caller's register keeps its old
    // value.
    if (S.entries[i].lastState == 0xFE) return false;
    *state = S.entries[i].lastState;
    return true;
  }
  return false;
}

// ---- register access of the ladder block ----
u32 RegGet(u32 ref, u32 bits) {
  // The zeroed buffer clears the bytes a narrow read does not fill; a reference that cannot be
  // read counts as 0.
  u8 b[4] = {};
  if (!PlcReg_Get(b, ref, bits)) return 0;
  return Get32(b);
}
void RegPut(u32 ref, u32 v, u32 bits) {
  u8 b[4];
  Put32(b, v);
  PlcReg_Set(ref, b, bits);
}

// A nonzero top byte marks a constant held in the low 16 bits: 0x01000005 is the value 5, while
// 0x00000410 is a register reference.
bool IsConst(u32 op) { return (op >> 24) != 0; }
u32 Value(u32 op, u32 bits) { return IsConst(op) ? (op & 0xFFFF) : RegGet(op, bits); }

// Words of operands each function takes in the second form.
u32 SecondFormCount(u8 code) {
  // The counts cover the highest operand SecondForm uses for each function; 0 marks an unknown
  // one, on which the caller faults.
  switch (code & 0x0F) {
    case 0:
    case 1: return 8;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: return 3;
    case 6: return 2;
    default: return 0;
  }
}

// Here p and r are bit references to the operand and result areas, so adding 16 moves one word on.
// Except for functions 2 and 3, the first result word is the status and carries the state from
// scan to scan.
u8 FirstForm(u8 code, u32 p, u32 r, bool enable) {
  u16 st = static_cast<u16>(RegGet(r, 16));
  const u8 fn = code & 0x0F;
  u8 result = 0;
  switch (fn) {
    case 0:
    case 1: {
      SdoReq q;
      q.node = static_cast<u8>(RegGet(p, 8));
      q.index = static_cast<u16>(RegGet(p + 16, 16));
      q.sub = static_cast<u8>(RegGet(p + 32, 8));
      q.len = static_cast<u8>(RegGet(p + 48, 8));
      if (q.len > 31) q.len = 31;
      if (fn == 0 && q.len) PlcReg_Get(q.data, p + 64, q.len * 8u);
      SdoStep(fn == 0, enable, &st, q, 31);
      if (q.outSet) {
        RegPut(r + 48, q.outLen, 16);
        if (q.outLen) PlcReg_Set(r + 64, q.out, q.outLen * 8u);
      }
      result = enable && st == 0 ? 1 : 0;
      break;
    }
    // Functions 2 and 3 have no state: they put their value where the others keep the status and
    // return before the status write at the end.
    case 2:
      if (!enable) return 0;
      RegPut(r, S.nodeId, 16);
      return 1;
    case 3: {
      if (!enable) return 0;
      u16 state = 0;
      if (!StateOf(RegGet(p, 8), &state)) return 0;
      RegPut(r, state, 16);
      return 1;
    }
    case 4:
      result = NmtStep(enable, &st, static_cast<u8>(RegGet(p, 8)), static_cast<u8>(RegGet(p + 16, 8)));
      break;
    case 5:
    case 6: {
      u8 out[8];
      u16 node = 0;
      bool got = false;
      result = EmcyStep(fn == 6, enable, &st, static_cast<u16>(RegGet(p, 8)), out, &node, &got);
      if (got) {
        if (fn == 6) {
          RegPut(r + 16, node, 16);
          PlcReg_Set(r + 32, out, 64);
        } else {
          PlcReg_Set(r + 16, out, 64);
        }
      }
      break;
    }
    default: return 0;
  }
  // Written when disabled too, which is how the idle status gets back into the register for the
  // next start.
  RegPut(r, st, 16);
  return result;
}

u8 SecondForm(u8 code, const u32* op, bool enable) {
  const u8 fn = code & 0x0F;
  switch (fn) {
    case 0:
    case 1: {
      // The slot number selects the table entry that holds this block's state; the status register
      // only receives a copy. Two blocks sharing a slot would step the same state.
      const u32 slot = Value(op[7], 16);
      const u32 statusReg = fn == 0 ? op[5] : op[3];
      if (slot >= 256) {  // a slot outside the table: refused, nothing kept
        if (!IsConst(statusReg)) RegPut(statusReg, 0x26, 16);
        return 0;
      }
      u16& st = SDO_KernelStatus[slot];
      SdoReq q;
      q.node = static_cast<u8>(Value(op[0], 16));
      q.index = static_cast<u16>(Value(op[1], 16));
      q.sub = static_cast<u8>(Value(op[2], 16));
      if (fn == 0) {
        q.len = static_cast<u8>(Value(op[3], 16));
        if (IsConst(op[4])) {
          // A constant operand carries 16 bits, so it can supply no more than two bytes.
          if (q.len > 2) q.len = 2;
          Put16(q.data, static_cast<u16>(op[4]));
        } else {
          if (q.len > 31) q.len = 31;
          if (q.len) PlcReg_Get(q.data, op[4], q.len * 8u);
        }
      }
      SdoStep(fn == 0, enable, &st, q, 31);
      // A constant in an output's place means that output is not wanted and nothing is written for
      // it.
      if (!IsConst(statusReg)) RegPut(statusReg, st, 16);
      if (q.abortSet && !IsConst(op[fn == 0 ? 6 : 4])) RegPut(op[fn == 0 ? 6 : 4], q.abort, 32);
      if (q.outSet && fn == 1) {
        if (!IsConst(op[5])) RegPut(op[5], q.outLen, 16);
        if (!IsConst(op[6]) && q.outLen) PlcReg_Set(op[6], q.out, q.outLen * 8u);
      }
      return enable && st == 0 ? 1 : 0;
    }
    case 2:
      if (!enable) return 0;
      if (!IsConst(op[0])) RegPut(op[0], S.nodeId, 16);
      return 1;
    case 3: {
      if (!enable) return 0;
      u16 state = 0;
      if (!StateOf(Value(op[0], 16), &state) || IsConst(op[1])) return 0;
      RegPut(op[1], state, 16);
      return 1;
    }
    case 4: {
      // The state lives in this register, so without one the command is not run at all.
      if (IsConst(op[2])) return 0;
      u16 st = static_cast<u16>(RegGet(op[2], 16));
      const u8 r = NmtStep(enable, &st, static_cast<u8>(Value(op[0], 16)), static_cast<u8>(Value(op[1], 16)));
      RegPut(op[2], st, 16);
      return r;
    }
    case 5:
    case 6: {
      // Function 5 takes node, destination, status; function 6 has no node operand, so the other
      // two move up by one.
      const u32 dest = fn == 5 ? op[1] : op[0];
      const u32 stReg = fn == 5 ? op[2] : op[1];
      if (IsConst(stReg)) return 0;
      u16 st = static_cast<u16>(RegGet(stReg, 16));
      u8 out[8];
      u16 node = 0;
      bool got = false;
      const u8 r = EmcyStep(fn == 6, enable, &st, fn == 5 ? static_cast<u16>(Value(op[0], 16)) : 0, out, &node, &got);
      if (got && !IsConst(dest)) {
        if (fn == 6) {
          RegPut(dest, node, 16);
          PlcReg_Set(dest + 16, out, 64);
        } else {
          PlcReg_Set(dest, out, 64);
        }
      }
      RegPut(stReg, st, 16);
      return r;
    }
    default: return 0;
  }
}

}  // namespace
}  // namespace co

using namespace co;

// The first word holds the function in its low four bits and the operand form in bit 15. Operands
// are fetched even when top is 0, because the next instruction starts behind them.
u8 CANOpen2LadrBlock(LadderVm& vm, u8 top) {
  const u16 fw = vm.Fetch();
  if (vm.bad) return 0;
  const u8 code = static_cast<u8>(fw);
  if (fw & 0x8000) {
    const u32 n = SecondFormCount(code);
    if (n == 0) {
      vm.Fault();
      return 0;
    }
    u32 op[8] = {};
    for (u32 i = 0; i < n; ++i) op[i] = vm.Fetch32();
    if (vm.bad) return 0;
    return SecondForm(code, op, top != 0);
  }
  if ((code & 0x0F) > 6) {
    vm.Fault();
    return 0;
  }
  u32 p = 0, r = 0;
  if (code & 0x10) {
    // Each names a register pair holding a byte offset into the register file.
    const u32 pa = vm.Fetch(), ra = vm.Fetch();
    if (vm.bad) return 0;
    // Register references count bits and the register file starts at 1024, so a byte offset of 10
    // becomes 1024 + 80 = 1104.
    p = 1024 + 8 * RegGet(pa, 32);
    r = 1024 + 8 * RegGet(ra, 32);
  } else {
    p = vm.Fetch32();
    r = vm.Fetch32();
    if (vm.bad) return 0;
  }
  return FirstForm(code, p, r, top != 0);
}

// ---------------------------------------------------------------------------
// IEC functions: records of addresses, two words each, high word first.

namespace {

// Entry k occupies words 2k and 2k + 1: entry 3 is words 6 and 7, and 0x0000, 0x0410 give
// reference 0x410.
u32 Addr(const u16* rec, u32 k) { return static_cast<u32>(rec[2 * k]) << 16 | rec[2 * k + 1]; }
u16 Int(const u16* rec, u32 k) { return static_cast<u16>(co::RegGet(Addr(rec, k), 16)); }
void SetInt(const u16* rec, u32 k, u32 v, u32 bits = 16) { co::RegPut(Addr(rec, k), v, bits); }

}  // namespace

u16 T5_get_node_id() {
  // An installed hook replaces the CANopen answer entirely, here and in the functions below.
  if (t5svc_hooks.nodeId) return t5svc_hooks.nodeId();
  return S.nodeId;
}

void T5_get_state(u16* rec) {
  if (t5svc_hooks.getState) return t5svc_hooks.getState(rec);
  u16 state = 0;
  if (co::StateOf(Int(rec, 0), &state)) SetInt(rec, 1, state);
}

// The execute flag stays set while the operation waits for the bus; its end
// (done or failed, the status tells) clears it.
u8 T5_set_nmt_state(u16* rec, u8 execute) {
  if (t5svc_hooks.canopen) return t5svc_hooks.canopen(0, rec, execute);
  u16 st = Int(rec, 2);
  // The command is settled within this one step, so the function returns 0 and never asks for
  // execute to stay set.
  co::NmtStep(execute != 0, &st, static_cast<u8>(Int(rec, 0)), static_cast<u8>(Int(rec, 1)));
  SetInt(rec, 2, st);
  return 0;
}

u8 T5_canopen_sdo_read(u16* rec, u8 execute) {
  if (t5svc_hooks.canopen) return t5svc_hooks.canopen(1, rec, execute);
  // node, index, sub; status, abort code (two words), reserved, length, data
  co::SdoReq q;
  q.node = static_cast<u8>(Int(rec, 0));
  q.index = Int(rec, 1);
  q.sub = static_cast<u8>(Int(rec, 2));
  u16 st = Int(rec, 3);
  co::SdoStep(false, execute != 0, &st, q, 4);
  SetInt(rec, 3, st);
  if (q.abortSet) SetInt(rec, 4, q.abort, 32);
  if (q.outSet) {
    SetInt(rec, 6, q.outLen);
    // An answer of one or two bytes fills one word, a longer one two; the bytes not received are
    // zero.
    SetInt(rec, 7, co::Get32(q.out), q.outLen > 2 ? 32 : 16);
  }
  return st == 0xFE ? 1 : 0;
}

u8 T5_canopen_sdo_write(u16* rec, u8 execute) {
  if (t5svc_hooks.canopen) return t5svc_hooks.canopen(2, rec, execute);
  // node, index, sub, length, data; status, abort code (two words)
  co::SdoReq q;
  q.node = static_cast<u8>(Int(rec, 0));
  q.index = Int(rec, 1);
  q.sub = static_cast<u8>(Int(rec, 2));
  q.len = static_cast<u8>(Int(rec, 3));
  // The length also decides how much is read from the program: one word up to two bytes, two words
  // above that.
  const u32 data = co::RegGet(Addr(rec, 4), q.len > 2 ? 32 : 16);
  co::Put32(q.data, data);
  u16 st = Int(rec, 5);
  co::SdoStep(true, execute != 0, &st, q, 4);
  SetInt(rec, 5, st);
  if (q.abortSet) SetInt(rec, 6, q.abort, 32);
  return st == 0xFE ? 1 : 0;
}

u8 T5_canopen_rec_emrgency_any(u16* rec, u8 execute) {
  if (t5svc_hooks.canopen) return t5svc_hooks.canopen(3, rec, execute);
  u16 st = Int(rec, 0);
  u8 out[8];
  u16 node = 0;
  bool got = false;
  co::EmcyStep(true, execute != 0, &st, 0, out, &node, &got);
  SetInt(rec, 0, st);
  if (got) PlcReg_Set(Addr(rec, 1), out, 64);
  return st == 0xFE ? 1 : 0;
}

u8 T5_canopen_rec_emrgency(u16* rec, u8 execute) {
  if (t5svc_hooks.canopen) return t5svc_hooks.canopen(4, rec, execute);
  // The node number is the low word of the first entry itself, not a value read through it as an
  // address.
  const u16 node = static_cast<u16>(Addr(rec, 0));
  u16 st = Int(rec, 1);
  u8 out[8];
  u16 from = 0;
  bool got = false;
  co::EmcyStep(false, execute != 0, &st, node, out, &from, &got);
  SetInt(rec, 1, st);
  // True only in the step that delivers, so the eight bytes are not rewritten on later scans.
  if (got) PlcReg_Set(Addr(rec, 2), out, 64);
  return st == 0xFE ? 1 : 0;
}
