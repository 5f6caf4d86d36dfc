// The serial Modbus slave of the IEC blocks MODBUSMAPSLAVE and MODBUSMAPEXTEND:
// requests are served from the block's four arrays (named by database reference in
// its map record) instead of the register file.
#include <cstring>

#include "comm/serial/modbus.h"
#include "comm/serial/talk.h"
#include "iec/library/t5svc.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"

namespace {

// Map record: u16 status, four u32 array references (coils, discrete inputs,
// holding registers, input registers), four u32 counts (registers: 16-bit
// registers, two per 32-bit element), u16 width (1 INT, 2 DINT/REAL), u8 enable.
enum : u32 { kStatus = 0, kArrays = 4, kCounts = 20, kWidth = 36 };

u16 BE(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

struct Table {
  u8* data = nullptr;
  u32 count = 0;  // elements (bits) or 16-bit registers
};
Table TableOf(const u8* map, u32 k) {
  Table t;
  if (!pDB) return t;
  t.count = T5_Get32(map + kCounts + 4 * k);
  t.data = t.count ? T5VM_Ref(pDB, T5_Get32(map + kArrays + 4 * k)) : nullptr;
  if (!t.data) t.count = 0;
  return t;
}
// Register r of a register table: 16-bit elements, or the halves of 32-bit ones, low half first.
u8* Reg(const Table& t, u32 r, u16 width) { return width == 2 ? t.data + 4 * (r / 2) + 2 * (r % 2) : t.data + 2 * r; }

u32 Exception(ModbusState& s, u32 code) {
  s.frame[1] = static_cast<u8>(s.frame[1] | 0x80);
  s.frame[2] = static_cast<u8>(code);
  if (s.exceptions != 0xFFFF) ++s.exceptions;
  return 3;
}

// Per-port state of the IEC slave blocks.
struct T5Slave {
  u8 enable;
  u16 status;
};
T5Slave g_slave[MB_PORTS];

}  // namespace

u32 T5_MOD_ReqProcess(ModbusPortBlock& b, u32 len) {
  ModbusState& s = b.st;
  u8* f = s.frame;
  const u8* map = b.t5map;
  const u32 fn = f[1];
  if (len < 6) return Exception(s, 3);
  const u32 a = BE(f + 2), n = BE(f + 4);
  const u16 width = T5_Get16(map + kWidth);
  // Every request stays inside its array: addresses past its count are refused (2).
  switch (fn) {
    case 1:
    case 2: {
      const Table t = TableOf(map, fn - 1);
      if (n == 0 || n > 2000) return Exception(s, 3);
      if (a + n > t.count) return Exception(s, 2);
      f[2] = static_cast<u8>((n + 7) / 8);
      std::memset(f + 3, 0, f[2]);
      for (u32 i = 0; i < n; ++i)
        if (t.data[a + i]) f[3 + i / 8] = static_cast<u8>(f[3 + i / 8] | (1u << (i % 8)));
      return 3u + f[2];
    }
    case 3:
    case 4: {
      const Table t = TableOf(map, fn - 1);
      if (n == 0 || n > 125) return Exception(s, 3);
      if (a + n > t.count) return Exception(s, 2);
      f[2] = static_cast<u8>(2 * n);
      for (u32 i = 0; i < n; ++i) {
        const u16 v = T5_Get16(Reg(t, a + i, width));
        f[3 + 2 * i] = static_cast<u8>(v >> 8);
        f[4 + 2 * i] = static_cast<u8>(v);
      }
      return 3u + f[2];
    }
    case 5: {
      const Table t = TableOf(map, 0);
      const u16 v = BE(f + 4);
      if (v != 0xFF00 && v != 0) return Exception(s, 3);
      if (a >= t.count) return Exception(s, 2);
      t.data[a] = v ? 1 : 0;
      return 6;
    }
    case 6: {
      const Table t = TableOf(map, 2);
      if (a >= t.count) return Exception(s, 2);
      T5_Set16(Reg(t, a, width), BE(f + 4));
      return 6;
    }
    case 15: {
      const Table t = TableOf(map, 0);
      if (len < 7 || n == 0 || n > 1968 || f[6] != (n + 7) / 8 || len < 7u + f[6]) return Exception(s, 3);
      if (a + n > t.count) return Exception(s, 2);
      for (u32 i = 0; i < n; ++i) t.data[a + i] = (f[7 + i / 8] >> (i % 8)) & 1;
      return 6;
    }
    case 16: {
      const Table t = TableOf(map, 2);
      if (len < 7 || n == 0 || n > 123 || f[6] != 2 * n || len < 7u + f[6]) return Exception(s, 3);
      if (a + n > t.count) return Exception(s, 2);
      for (u32 i = 0; i < n; ++i) T5_Set16(Reg(t, a + i, width), BE(f + 7 + 2 * i));
      return 6;
    }
    default:
      return Exception(s, 1);
  }
}

// STAND-IN: a master request of MODBUSDOREQUEST / OLDUSERSMASTER (args->slave 0: its
// request record and data array, T5_MOD_ReqBuild / T5_MOD_RspProcess(ModbusPortBlock&,
// u32)) and T5Get_Runtime_modbusinit / T5Set_Runtime_modbusinit(u32) come with the
// IEC Modbus master (issue 36); until then a master block is answered 0.
u8 T5_TalkModbus(T5TalkModbusArgs* a, u8 enable) {
  if (t5svc_hooks.talkModbus) return t5svc_hooks.talkModbus(a, enable);
  if (!a || !pDB || a->port >= MB_PORTS || a->slave == 0) return 0;
  const u32 port = a->port;
  u8* map = T5VM_Ref(pDB, a->record);
  T5Slave& sl = g_slave[port];
  const SerialDriver& d = Vcomm_Drv[port];
  ModbusPortBlock& b = mb_pcb[port];
  if (!map || !d.mode || (d.mode->proto & 15) < 3 || TalkOverride[port]) {
    if (sl.enable) b.t5map = nullptr;
    sl.enable = 0;
    return 0;
  }
  if (enable && !sl.enable) {
    ModbusParams p{};
    p.own = static_cast<u16>(a->slave);
    p.status = &sl.status;
    static u16 noControl;
    p.control = &noControl;
    ModbusInit(port, &p);
    b.t5map = map;
    sl.enable = 1;
  } else if (!enable && sl.enable) {
    ModbusStop(port);
    b.active = 0;
    b.t5map = nullptr;
    sl.enable = 0;
    return 0;
  }
  if (!sl.enable) return 0;
  b.t5map = map;  // the record stays in the instance; its place is taken each call
  ModbusExecute(port);
  T5_Set16(map + kStatus, sl.status);
  return 1;
}
