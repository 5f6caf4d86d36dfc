// The serial Modbus slave of the IEC blocks MODBUSMAPSLAVE and MODBUSMAPEXTEND:
// requests are served from the block's four arrays (named by database reference in
// its map record) instead of the register file.
#include <cstring>

#include "comm/serial/modbus.h"
#include "comm/serial/talk.h"
#include "core/command.h"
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

// The first address of table k: 0, or the entry k of the start-address array a
// MODBUSMAPEXTEND registered for the port (INT or 32-bit entries).
u32 StartOf(u32 port, u32 k) {
  if (port >= 4 || !pDB || !pcb[port][PCB_START_WIDTH] || k >= pcb[port][PCB_START_COUNT]) return 0;
  const u32 ref = pcb[port][PCB_START_REF] | static_cast<u32>(pcb[port][PCB_START_REF + 1]) << 16;
  const u8* p = T5VM_Ref(pDB, ref);
  if (!p) return 0;
  return pcb[port][PCB_START_WIDTH] == 1 ? T5_Get16(p + 2 * k) : T5_Get32(p + 4 * k);
}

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
  u32 a = BE(f + 2);
  const u32 n = BE(f + 4);
  const u16 width = T5_Get16(map + kWidth);
  // Each table answers from its start address on.
  static constexpr u8 kTableOf[17] = {0, 0, 1, 2, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  if (fn < sizeof kTableOf) {
    const u32 start = StartOf(s.port, kTableOf[fn]);
    if (a < start) return Exception(s, 2);
    a -= start;
  }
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

namespace {

// Master request record (MODBUSDOREQUEST, OLDUSERSMASTER), u16 words: station,
// function, start, count, data reference (u32), time-out, width, status, trigger flag.
enum : u32 { kQSlave = 0, kQFunction = 2, kQStart = 4, kQCount = 6, kQData = 8, kQPass = 12, kQWidth = 14,
             kQStatus = 16, kQFlag = 18 };

struct T5Master {
  u8 enable;
  u16 status, control;
  u16 request[6];
};
T5Master g_master[MB_PORTS];

// Value i of the data array as 16-bit registers (32-bit elements: two, low half first).
u16 DataReg(const ModbusPortBlock& b, u32 i) {
  return b.t5width == 2 ? T5_Get16(b.t5data + 4 * (i / 2) + 2 * (i % 2)) : T5_Get16(b.t5data + 2 * i);
}
void PutDataReg(ModbusPortBlock& b, u32 i, u16 v) {
  T5_Set16(b.t5width == 2 ? b.t5data + 4 * (i / 2) + 2 * (i % 2) : b.t5data + 2 * i, v);
}
void PutBE16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

u8 Master(T5TalkModbusArgs* a, u8 enable) {
  const u32 port = a->port;
  u8* rec = T5VM_Ref(pDB, a->record);
  T5Master& m = g_master[port];
  ModbusPortBlock& b = mb_pcb[port];
  const SerialDriver& d = Vcomm_Drv[port];
  u8* data = rec ? T5VM_Ref(pDB, T5_Get32(rec + kQData)) : nullptr;
  const u8* flag = T5VM_Ref(pDB, a->status);
  const bool setUp = T5Get_Runtime_modbusinit() != 0;
  if (!rec || !data || !d.mode || (!setUp && (d.mode->proto & 15) < 3) || TalkOverride[port]) {
    if (m.enable) b.t5data = nullptr;
    m.enable = 0;
    return 0;
  }
  if (enable && !m.enable) {
    ModbusParams p{};
    p.own = 0;
    const u16 pass = T5_Get16(rec + kQPass);
    p.timeout = pass ? pass : 10;
    p.control = &m.control;
    p.request = m.request;
    p.status = &m.status;
    ModbusInit(port, &p);
    m.enable = 1;
  } else if (!enable && m.enable) {
    ModbusStop(port);
    b.active = 0;
    b.t5data = nullptr;
    m.enable = 0;
    return 0;
  }
  if (!m.enable) return 0;
  // The record as this call finds it: the request, the data array and the trigger.
  const u16 q[6] = {T5_Get16(rec + kQSlave), T5_Get16(rec + kQFunction), T5_Get16(rec + kQStart),
                    T5_Get16(rec + kQCount), 0, 0};
  std::memcpy(m.request, q, sizeof q);
  b.t5data = data;
  b.t5width = T5_Get16(rec + kQWidth);
  m.control = flag && flag[0] ? 1 : 0;
  ModbusExecute(port);
  T5_Set16(rec + kQStatus, m.status);
  return 1;
}

}  // namespace

u32 T5_MOD_ReqBuild(ModbusPortBlock& b, u32* len) {
  ModbusState& s = b.st;
  const u16* q = s.request;
  u8* f = s.frame;
  if (q[0] > 247) return 4;
  const u32 n = q[3];
  f[0] = static_cast<u8>(q[0]);
  f[1] = static_cast<u8>(q[1]);
  PutBE16(f + 2, q[2]);
  PutBE16(f + 4, n);
  switch (q[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
      if (n == 0 || n > (q[1] <= 2 ? 2000u : 125u)) return 8;
      *len = 6;
      return 0;
    case 5:
      PutBE16(f + 4, b.t5data[0] ? 0xFF00 : 0);
      *len = 6;
      return 0;
    case 6:
      PutBE16(f + 4, DataReg(b, 0));
      *len = 6;
      return 0;
    case 15:
      if (n == 0 || n > 1968) return 8;
      f[6] = static_cast<u8>((n + 7) / 8);
      std::memset(f + 7, 0, f[6]);
      for (u32 i = 0; i < n; ++i)
        if (b.t5data[i]) f[7 + i / 8] = static_cast<u8>(f[7 + i / 8] | (1u << (i % 8)));
      *len = 7u + f[6];
      return 0;
    case 16:
      if (n == 0 || n > 123) return 8;
      f[6] = static_cast<u8>(2 * n);
      for (u32 i = 0; i < n; ++i) PutBE16(f + 7 + 2 * i, DataReg(b, i));
      *len = 7u + f[6];
      return 0;
    default:
      return 16;
  }
}

u32 T5_MOD_RspProcess(ModbusPortBlock& b, u32 len) {
  const u16* q = b.st.request;
  const u8* f = b.st.frame;
  if (len < 2) return 0;
  if (f[0] != q[0]) return 0;  // someone else's answer: the wait goes on
  if (f[1] & 0x80) {
    if (len < 3 || f[2] == 0) return 0x800;
    return f[2] <= 4 ? 0x1000u << (f[2] - 1) : 0x8000;
  }
  if (f[1] != q[1]) return 0x800;
  const u32 n = q[3];
  switch (f[1]) {
    case 1:
    case 2:
      if (len < 3 || f[2] != (n + 7) / 8 || len < 3u + f[2]) return 0x800;
      for (u32 i = 0; i < n; ++i) b.t5data[i] = (f[3 + i / 8] >> (i % 8)) & 1;
      return 1;
    case 3:
    case 4:
      if (len < 3 || f[2] != 2 * n || len < 3u + f[2]) return 0x800;
      for (u32 i = 0; i < n; ++i) PutDataReg(b, i, static_cast<u16>(f[3 + 2 * i] << 8 | f[4 + 2 * i]));
      return 1;
    case 5:
    case 6:
    case 15:
    case 16:
      return 1;
    default:
      return 0x800;
  }
}

void T5Modbus_Reset() {
  for (T5Slave& s : g_slave) s = T5Slave{};
  for (T5Master& m : g_master) m = T5Master{};
}

u8 T5_TalkModbus(T5TalkModbusArgs* a, u8 enable) {
  if (t5svc_hooks.talkModbus) return t5svc_hooks.talkModbus(a, enable);
  if (!a || !pDB || a->port >= MB_PORTS) return 0;
  // The runtime's set-up is for the programming port: another port gives up.
  if (T5Get_Runtime_modbusinit() && a->port != ProgrammingPort) {
    T5Set_Runtime_modbusinit(0);
    g_slave[a->port].enable = 0;
    g_master[a->port].enable = 0;
    mb_pcb[a->port].t5map = nullptr;
    mb_pcb[a->port].t5data = nullptr;
    return 0;
  }
  if (a->slave == 0) return Master(a, enable);
  const u32 port = a->port;
  u8* map = T5VM_Ref(pDB, a->record);
  T5Slave& sl = g_slave[port];
  const SerialDriver& d = Vcomm_Drv[port];
  ModbusPortBlock& b = mb_pcb[port];
  const bool setUp = T5Get_Runtime_modbusinit() != 0;
  if (!map || !d.mode || (!setUp && (d.mode->proto & 15) < 3) || TalkOverride[port]) {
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
