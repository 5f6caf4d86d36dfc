// Ladder instructions of the own CAN network: global data at registers and
// through pointers, heartbeats and the node-ID change with its duplicate test.
#include "ladder/logic_net.h"

#include <algorithm>
#include <cstring>

#include "can/scan.h"
#include "can/zelan.h"
#include "core/plc.h"
#include "ladder/logic_vm.h"
#include "platform/candrv.h"
#include "platform/fpga.h"

namespace {

using namespace ladder;

constexpr u32 kMaxWords = 32;  // the largest global-data area

// Node operand of one word: 0x400 and above names a 16-bit register.
u32 NodeWord(LadderVm& vm, u16 w) {
  if (w < 0x400) return w;
  const u32 r = (w - 0x400u) >> 4;
  if (r >= PLC_REG_WORDS) {
    vm.Fault();
    return 0;
  }
  return RegW(r);
}

// Kind code: a plain word in the compact form, a windowed reference in the full form.
u32 KindCode(LadderVm& vm) { return RegTokLen_16b ? vm.Fetch() : vm.RawReference(); }

bool BitSet(u32 a) {
  const u32 b = a - 0x400u;
  return (plc_reg[b >> 3] >> (b & 7)) & 1;
}

u32 Index(u32 t, u32 base) { return ((t - base) >> 4) & 0xFF; }

// Words from / to the register file byte offset `ofs` (in range for `n` words).
void Gather(u16* buf, u32 ofs, u32 n) {
  for (u32 i = 0; i < std::min(n, kMaxWords); ++i) buf[i] = LE_Get16(plc_reg + ofs + 2 * i);
}
void Scatter(u32 ofs, const u16* buf, u32 n) {
  for (u32 i = 0; i < std::min(n, kMaxWords); ++i) LE_Put16(plc_reg + ofs + 2 * i, buf[i]);
}

// Send by kind code; 0 also for a code outside the four ranges.
u32 SendByKind(u32 t, u32 node, const u16* words, u32 count) {
  if (t < 0x500) return Net_PutIG(node, Index(t, 0x400), words, count);
  if (t < 0x600) return Net_QueQG(node, Index(t, 0x500), words, count);
  if (t < 0xA00) return Net_PutAIG(node, Index(t, 0x800), words, count);
  if (t < 0xC00) return Net_QueAQG(node, Index(t, 0xA00), words, count);
  return 0;
}

// One send of `n` words at byte offset `ofs` with the count word `cnt`; in change
// mode unchanged data goes as "unchanged" (bit 15) and a successful send updates
// the copy in old_reg.
u32 Send(u32 t, u32 node, u32 ofs, u16 cnt, bool trigger) {
  const u32 n = cnt & 0x7FFFu;
  u16 buf[kMaxWords] = {};
  Gather(buf, ofs, n);
  if (!(cnt & 0x8000)) return SendByKind(t, node, buf, n);
  const bool changed = S_Get(1) || trigger || std::memcmp(plc_reg + ofs, old_reg + ofs, 2 * n) != 0;
  const u32 r = SendByKind(t, node, buf, changed ? n : (n | 0x8000u));
  if (r) std::memcpy(old_reg + ofs, plc_reg + ofs, 2 * n);
  return r;
}

// Request, then fetch on later scans. `pending` is the request mark.
void Receive(LadderVm& vm, u32 t, u32 node, u32 ofs, u16 cnt, bool pending, void (*mark)(u32, u8), u32 markAt) {
  const bool analog = t >= 0x600;
  u8& top = LTop(vm);
  if (!top) {
    mark(markAt, 0);
    return;
  }
  if (S_Get(1) || !pending) {
    if (analog ? Net_ReqAQG(node) : Net_ReqQG(node)) mark(markAt, 1);
    top = 0;
    return;
  }
  u16 buf[kMaxWords] = {};
  const u32 r = analog ? Net_GetAQG(node, Index(t, 0xA00), buf, cnt) : Net_GetQG(node, Index(t, 0x500), buf, cnt);
  if (!r) {
    top = 0;
    return;
  }
  if (!(cnt & 0x8000)) Scatter(ofs, buf, cnt);
}

void MarkWord(u32 ofs, u8 v) { LE_Put16(old_reg + ofs, v); }
void MarkByte(u32 ofs, u8 v) { old_reg[ofs] = v; }

// Duplicate-ID test of the node-ID change; survives between scans.
u16 dup_id_test_state = 0;
u32 dup_id_chk_frt = 0;
u8 retry = 0;

}  // namespace

void LogicGlobalData(LadderVm& vm, u16 op) {
  const u32 r = vm.WordOperand(1);
  const u16 nw = vm.Fetch();
  const u32 t = KindCode(vm);
  const u16 cnt = vm.Fetch();
  const u32 b = (cnt & 0x8000) ? vm.BitOperand() : 0;
  if (vm.bad) return;
  const u32 node = NodeWord(vm, nw);
  if (vm.bad) return;
  const u32 n = cnt & 0x7FFFu;
  // The data words must lie in the register file.
  if (static_cast<u64>(r) + std::max<u32>(n, 1) > PLC_REG_WORDS) return Flag(vm);
  if (op == 88) {
    if (!Send(t, node, 2 * r, cnt, b && BitSet(b))) Flag(vm);
    return;
  }
  Receive(vm, t, node, 2 * r, cnt, LE_Get16(old_reg + 2 * r) != 0, MarkWord, 2 * r);
}

void LogicHeartbeat(LadderVm& vm, u16 op) {
  const u32 s = vm.WordOperand(1);
  const u16 nw = vm.Fetch();
  const u16 p = vm.Fetch();
  if (vm.bad) return;
  const u32 node = NodeWord(vm, nw);
  if (vm.bad) return;
  u8& top = LTop(vm);
  u16 status = RegW(s);
  const u16 bit = op == 216 ? 1 : 2;
  if (!top) {
    RegWPut(s, static_cast<u16>(status & ~bit));
    return;
  }
  const u32 period = (S_Get(1) || !(status & bit)) ? 0 : p / 10u;
  u32 ok;
  if (op == 217) {
    ok = Net_GetQHB(node & 0xFF, period);
    status |= bit;
  } else if (!(p & 1)) {
    const u32 own = SR_Get(29);
    if (node < own || node >= own + SR_Get(61)) {
      top = 0;
      return;
    }
    ok = Net_PutQHB(node & 0xFF, period);
    if (ok) status |= bit;
  } else {
    ok = Net_PutIHB(node & 0xFF, period);
    if (ok) status |= bit;
  }
  RegWPut(s, status);
  if (!ok) top = 0;
}

void LogicPointerGlobalData(LadderVm& vm, u16 op) {
  const u32 p = vm.WordOperand(2);
  const u32 nref = vm.RawReference();
  const u32 t = KindCode(vm);
  const u16 cnt = vm.Fetch();
  const u32 b = (op == 522 && (cnt & 0x8000)) ? vm.BitOperand() : 0;
  if (vm.bad) return;
  u32 node = nref;
  if (nref >= 0x400) {
    const u32 r = (nref - 0x400u) >> 4;
    if (r >= PLC_REG_WORDS) return vm.Fault();
    node = RegW(r);
  }
  const u32 n = cnt & 0x7FFFu;
  const u32 ofs = RegD(p);
  // A pointer whose data leaves the register file is refused.
  if (!RegSpan(ofs, 2ull * std::max<u32>(n, 1))) return Flag(vm);
  if (op == 522) {
    if (!Send(t, node, ofs, cnt, b && BitSet(b))) Flag(vm);
    return;
  }
  Receive(vm, t, node, ofs, cnt, old_reg[ofs] != 0, MarkByte, ofs);
}

void LogicNodeIdReset() {
  dup_id_test_state = 0;
  dup_id_chk_frt = 0;
  retry = 0;
}

void LogicNodeIdChange(LadderVm& vm) {
  const u32 a = RegTokLen_16b ? vm.Fetch() : vm.RawReference();
  if (vm.bad) return;
  u8& top = LTop(vm);
  if (!top) return;
  u32 id = a;
  if (a > 0x400) {
    u8 v[2] = {};
    if (!PlcReg_Get(v, a, 16)) {
      top = 0;
      return;
    }
    id = LE_Get16(v);
  }
  switch (dup_id_test_state) {
    case 0: {
      dup_id_chk_frt = 0;
      retry = 0;
      const u32 count = SR_Get(61);
      if (id < 1 || count > 253 || id > 254 - count) {
        top = 0;
        return;
      }
      top = 1;
      if (id == SR_Get(29)) return;
      SR_Put(29, static_cast<u16>(id));
      Plc_NetInit();
      Net_Test(3);
      if (!(_Can_Status(0) & 0x40)) {
        Plc_StopRxHandler();
        dup_id_test_state = 1;
      } else {
        Net_Test(5);
      }
      return;
    }
    case 1:
      Net_ReqQG(SR_Get(29));
      dup_id_chk_frt = FPGA_GetFrt();
      dup_id_test_state = 2;
      top = 1;
      return;
    case 2:
      Can_Isr();
      if (!_Can_GetEvent(0, 0)) Net_RxHandler();
      if (Net_Test(2) & 0x04) {
        Net_Test(4);
        dup_id_test_state = 3;
      } else if (FPGA_GetFrt() - dup_id_chk_frt > 5000) {
        ++retry;
        dup_id_test_state = retry <= 1 ? 1 : 3;
      }
      top = 1;
      return;
    case 3:
      Plc_ResumeRxHandler();
      if (Net_Test(2) == 0x80) Net_Test(6);
      dup_id_test_state = 0;
      top = 1;
      return;
    default:
      Plc_ResumeRxHandler();
      dup_id_test_state = 0;
      return;
  }
}
