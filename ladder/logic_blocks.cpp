// Instructions the interpreter carries out itself with operands of their own: the
// alarm list (41), clock set (230, 520), sun position (244), bit array (384) and
// pointer block moves (505..509).
#include "ladder/ladder_blocks.h"
#include "ladder/logic_vm.h"
#include "ladder/sunpos.h"
#include "platform/rtclock.h"

using namespace ladder;

u16 alarm_status = 0x01FF;  // selected alarm (0x1FF none), input edges, bit 15 after a TRUE rung
static u16 tmp_i = 0;       // backward search index

namespace {

constexpr u16 kNone = 0x1FF;
constexpr u16 kAlarmActive = 0x0200, kAlarmAck = 0x0400, kAlarmTrigger = 0x0100;
constexpr u16 kEdgeNext = 0x0200, kEdgePrev = 0x0400, kEdgeClear = 0x0800, kEdgeAck = 0x1000, kRan = 0x8000;

// A 32-bit reference with the %T, %M and upper system-register windows applied.
u32 MapReference(u32 r) {
  if (r >= WIN_T && r < WIN_T_END) return r - WIN_T + 0xCC000u + 0x400u;
  if (r >= WIN_M && r < WIN_M_END) return r - WIN_M + 0xD0000u + 0x400u;
  if (r >= WIN_SR && r < WIN_SR_END) return r - WIN_SR + 0xD4000u + 0x400u;
  return r;
}

// Byte offset of a mapped reference whose `bytes` lie inside plc_reg.
bool ReferenceBytes(u32 ref, u64 bytes, u32& ofs) {
  const u32 a = MapReference(ref);
  if (a < 0x400u) return false;
  ofs = (a - 0x400u) >> 3;
  return RegSpan(ofs, bytes);
}

// 7-word date and time record at a byte offset, set into the clock.
u8 SetClockFrom(u32 ofs) {
  u16 rec[7];
  for (u32 k = 0; k < 7; ++k) rec[k] = LE_Get16(plc_reg + ofs + 2 * k);
  return RtcSet(rec) ? 0xFF : 0;
}

bool AlarmActive(u32 list, u32 k) { return RegW(list + k) & kAlarmActive; }

}  // namespace

void LogicAlarmList(LadderVm& vm, u16& selector) {
  const u16 n = vm.Fetch();
  const u16 base = vm.Fetch();
  const u16 mode = vm.Fetch();
  // Register operands are plain words here (no compact escapes), like bit operands.
  const u32 listBit = vm.BitOperand();
  const u32 stampBit = vm.BitOperand();
  const u32 in[4] = {vm.BitOperand(), vm.BitOperand(), vm.BitOperand(), vm.BitOperand()};
  if (vm.bad) return;
  const u32 list = (listBit - 0x400u) >> 4, stamps = (stampBit - 0x400u) >> 4;
  const u32 per = (mode & 0xFF) == 0 ? 0 : (mode & 0xFF) == 1 ? 3 : 6;
  // The selection has 9 bits (0x1FF = none): more alarms cannot be selected; the two
  // tables must lie inside the register file.
  if (n > 511 || static_cast<u64>(list) + n > PLC_REG_WORDS || static_cast<u64>(stamps) + u64{n} * per > PLC_REG_WORDS) {
    Flag(vm);
    return;
  }
  const bool next = RegBit(in[0]), prev = RegBit(in[1]), clear = RegBit(in[2]), ack = RegBit(in[3]);
  const bool top = vm.ls && LTop(vm);
  if (!top) {
    alarm_status &= static_cast<u16>(~kRan);
  } else {
    u32 k = alarm_status & kNone;
    if (!(alarm_status & kRan) || k == kNone || k >= n) {
      k = kNone;
      for (u32 i = 0; i < n; ++i)
        if (AlarmActive(list, i)) {
          k = i;
          break;
        }
    }
    if (k == kNone) {
      selector = 0xFFFF;
    } else {
      auto rising = [&](bool input, u16 edge) {
        if (!input || (alarm_status & edge)) return false;
        alarm_status |= edge;
        return true;
      };
      if (rising(next, kEdgeNext)) {
        for (u32 i = k + 1; i < n; ++i)
          if (AlarmActive(list, i)) {
            k = i;
            break;
          }
      }
      if (rising(prev, kEdgePrev)) {
        for (tmp_i = static_cast<u16>(k); tmp_i-- > 0;)
          if (AlarmActive(list, tmp_i)) {
            k = tmp_i;
            break;
          }
      }
      if (rising(ack, kEdgeAck)) RegWPut(list + k, RegW(list + k) | kAlarmAck);
      if (rising(clear, kEdgeClear) && (RegW(list + k) & kAlarmAck)) {
        RegWPut(list + k, RegW(list + k) & static_cast<u16>(~(kAlarmActive | kAlarmAck)));
        k = kNone;
        for (u32 i = 0; i < n; ++i)
          if (AlarmActive(list, i)) {
            k = i;
            break;
          }
      }
      selector = k == kNone ? 0xFFFF : static_cast<u16>(base - 1 + k);
      alarm_status = static_cast<u16>((alarm_status & ~kNone) | k | kRan);
    }
  }
  if (!next) alarm_status &= static_cast<u16>(~kEdgeNext);
  if (!prev) alarm_status &= static_cast<u16>(~kEdgePrev);
  if (!clear) alarm_status &= static_cast<u16>(~kEdgeClear);
  if (!ack) alarm_status &= static_cast<u16>(~kEdgeAck);
  if (n == 0) return;
  // Latch, count and stamp; whatever the rung.
  RegWPut(list, RegW(list) & 0x3FFF);
  for (u32 k = 0; k < n; ++k) {
    u16 s = RegW(list + k);
    if (s & kAlarmActive) {
      u16 first = static_cast<u16>(RegW(list) | 0x8000);
      if (!(s & kAlarmAck)) first |= 0x4000;
      RegWPut(list, first);
      if (k == 0) s = first;
    }
    if (s & kAlarmTrigger) {
      if (!(s & kAlarmActive)) {
        for (u32 i = 0; i < per; ++i) RegWPut(stamps + per * k + i, SR_Get(44 + i));
        if ((s & 0xFF) != 0xFF) ++s;
      }
      s |= kAlarmActive;
      RegWPut(list + k, s);
    }
  }
}

void LogicRtcSet(LadderVm& vm) {
  const u32 r = vm.WordOperand(7);
  if (vm.bad || !LTop(vm)) return;
  LTop(vm) = SetClockFrom(r * 2);
}

void LogicSunPos(LadderVm& vm) {
  const u32 t = vm.WordOperand(6);
  const u32 lon = vm.WordOperand(2);
  const u32 lat = vm.WordOperand(2);
  const u32 zen = vm.WordOperand(2);
  const u32 azi = vm.WordOperand(2);
  if (vm.bad) return;
  i32 date[6];
  for (u32 k = 0; k < 6; ++k) date[k] = RegW(t + 5 - k);  // year first
  const double coord[2] = {AsFloat(RegD(lon)), AsFloat(RegD(lat))};
  double out[2];
  sunpos(date, coord, out);
  RegDPut(zen, FloatBits(static_cast<float>(out[0])));
  RegDPut(azi, FloatBits(static_cast<float>(out[1])));
}

void LogicBitArray(LadderVm& vm) {
  const u16* rec = vm.Take(7);
  if (vm.bad || !LTop(vm)) return;
  const u8 op = static_cast<u8>(rec[0]), flags = static_cast<u8>(rec[0] >> 8);
  const u32 baseRef = rec[1] | (static_cast<u32>(rec[2]) << 16);
  const u32 nRef = rec[3] | (static_cast<u32>(rec[4]) << 16);
  const u32 lRef = rec[5] | (static_cast<u32>(rec[6]) << 16);
  const bool indirect = flags & 0x04;
  // A register reference, or with flag 0x04 the register's own byte offset plus the
  // 32-bit displacement held in it; `bytes` must lie inside the register file.
  auto place = [&](u32 ref, u64 bytes, u32& ofs) {
    if (!indirect) return ReferenceBytes(ref, bytes, ofs);
    u32 at;
    if (!ReferenceBytes(ref, 4, at)) return false;
    const u64 o = static_cast<u64>(at) + LE_Get32(plc_reg + at);
    if (o > 0xFFFFFFFFull || !RegSpan(o, bytes)) return false;
    ofs = static_cast<u32>(o);
    return true;
  };
  u8& top = LTop(vm);
  if (baseRef - 0x400u > 0x10030BFFu) {
    top = 0;
    return;
  }
  u32 n = rec[3], ofs;
  if (flags & 0x01) {
    if (!place(nRef, 2, ofs)) {
      top = 0;
      return;
    }
    n = LE_Get16(plc_reg + ofs);
  }
  i32 len = static_cast<i16>(rec[5]);
  if (lRef - 0x400u <= 0x10030BFFu) {
    if (!place(lRef, 2, ofs)) {
      top = 0;
      return;
    }
    len = static_cast<i16>(LE_Get16(plc_reg + ofs));
  }
  if (!(flags & 0x02)) len = static_cast<i16>(static_cast<u16>(2 * len));
  u32 array;
  if (len > 512 || static_cast<u64>(baseRef) + 8ull * static_cast<u32>(len < 0 ? 0 : len) > 0x10030FFFu ||
      n == 0 || static_cast<i64>(n) > 8ll * len || !place(baseRef, static_cast<u32>(len), array)) {
    top = 0;
    return;
  }
  u8& byte = plc_reg[array + (n - 1) / 8];
  const u8 mask = static_cast<u8>(1u << ((n - 1) & 7));
  switch (op) {
    case 1:
      byte |= mask;
      top = 0xFF;
      break;
    case 2:
      byte &= static_cast<u8>(~mask);
      top = 0xFF;
      break;
    case 3:
      top = (byte & mask) ? 0xFF : 0;
      break;
    default:
      break;
  }
}

void LogicPointerMove(LadderVm& vm, u16 op) {
  const u32 dReg = vm.WordOperand(2);
  u32 sReg = 0;
  u32 value = 0;
  if (op == 507) {
    value = vm.Fetch();
  } else if (op == 509) {
    value = vm.Fetch32();
  } else {
    sReg = vm.WordOperand(2);
  }
  const u32 n = op <= 507 ? vm.Fetch() : 1;
  if (vm.bad) return;
  const u32 d = RegD(dReg);
  const u32 s = (op == 507 || op == 509) ? 0 : RegD(sReg);
  const u64 dBytes = op >= 508 ? 4 : 2ull * n;
  const u64 sBytes = op == 505 ? 2ull * n : op == 506 ? 2 : op == 508 ? 4 : 0;
  // Pointers are checked over everything they would touch: a move that would leave
  // the register file moves nothing and turns the rung off.
  if (!RegSpan(d, dBytes) || (sBytes && !RegSpan(s, sBytes))) return Flag(vm);
  if (!vm.Charge(n)) return;
  switch (op) {
    case 505:
      for (u32 k = 0; k < n; ++k) LE_Put16(plc_reg + d + 2 * k, LE_Get16(plc_reg + s + 2 * k));
      break;
    case 506: {
      const u16 v = LE_Get16(plc_reg + s);
      for (u32 k = 0; k < n; ++k) LE_Put16(plc_reg + d + 2 * k, v);
      break;
    }
    case 507:
      for (u32 k = 0; k < n; ++k) LE_Put16(plc_reg + d + 2 * k, static_cast<u16>(value));
      break;
    case 508:
      LE_Put32(plc_reg + d, LE_Get32(plc_reg + s));
      break;
    default:
      LE_Put32(plc_reg + d, value);
      break;
  }
}

void LogicPointerRtc(LadderVm& vm) {
  const u32 p = vm.WordOperand(2);
  if (vm.bad || !LTop(vm)) return;
  const u32 ofs = RegD(p);
  LTop(vm) = RegSpan(ofs, 14) ? SetClockFrom(ofs) : 0;
}
