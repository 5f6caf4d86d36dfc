// EGD on one IP instance: producers send their exchange every period, consumers
// take the frames whose producer and exchange id they know and report their
// state in a status register. Exchanges run only while the configuration is
// parsed in run mode; groups are joined once the link is up.
#include "comm/enet/egd.h"

#include <cstring>

#include "core/plc_regs.h"
#include "platform/rtclock.h"

namespace {

struct EgdExchangeState {
  u32 last;      // last send or reception (ms)
  u16 requestId;
  // Values set here: 0 stopped, started or changing group, 1 sent or received, 2 link down, 3
  // received with bit 1 of the frame word at offset 20 set, 6 consumer timed out, 7 first frame
  // after 2 or 6. Bits 8 and 16 are added for a bad id or group register.
  u16 status;
  u8 reported;   // the status has been written at least once
  u8 started;    // the first poll in run mode has passed
  u32 group;     // the joined group address (consumer), 0 none
  u32 groupReg;  // the group number read from its register
};
struct EgdInstance {
  NX_UDP_SOCKET send, recv;
  u8 created;        // both sockets bound
  u8 sockets;        // both sockets made (the receive one may wait for its port)
  u32 lastBindTry;
  u8 joinPending;
  u16 lastRun;
  // Distinct groups only: consumers sharing a group share one entry, so each is left once.
  u32 joined[EGD_EXCHANGES];
  u32 joinedCount;
  EgdExchangeState x[EGD_EXCHANGES];
};
EgdInstance EGDConnEth[ENET_INSTANCES];
NX_PACKET_POOL* g_pool = nullptr;
// The controller's real-time clock, as its data logs and alarms read it: the UTC
// record the main loop keeps in %SR212..%SR217, not the host's time.
u32 DefaultSeconds() {
  u16 utc[6];
  for (u32 i = 0; i < 6; ++i) utc[i] = SR_Get(212 + i);
  UtcSeconds s{};
  // A clock record that fails its check gives 0; the frame still goes out, with zero seconds.
  return UtcCheck(utc, CheckLeap(utc[5])) && UtcGet(utc, &s) ? s.seconds : 0;
}
u32 (*g_seconds)() = DefaultSeconds;

bool Run() { return LE_Get16(&DprMap[DPR_PARSED_RUN]) != 0; }
u32 Exchanges(u32 inst) {
  const u32 n = Dpr_Configuration[inst].EgdExchanges;
  // The lower of the two counts keeps every index within the entries the table holds.
  return n < Dpr_EgdTable[inst].count ? n : Dpr_EgdTable[inst].count;
}
const EgdExchangeCfg& Cfg(u32 inst, u32 k) { return Dpr_EgdTable[inst].x[k]; }
// Type word bits: 0 the exchange takes part, 1 producer, 16, 17 and 18 say that header word 1, 2
// or 3 is a register address instead of the value itself.
bool Producer(const EgdExchangeCfg& c) { return (c.header[0] & 2) != 0; }

void SetStatus(u32 inst, u32 k, u16 v) {
  EgdExchangeState& s = EGDConnEth[inst].x[k];
  // The register is written only on a change. After a reset the status is already 0, so without
  // `reported` a first 0 would never reach the register.
  if (s.reported && s.status == v) return;
  s.status = v;
  s.reported = 1;
  Dpr_Set_Egd_Status(v, k + EGD_EXCHANGES * inst);
}

u32 Reg32(u32 reg) { return reg >= 1024 ? Dpr_Get_Dw_Data(reg) : 0; }
u16 Reg16(u32 reg) {
  // Zeroed first, so a register address below 1024 reads as 0.
  u8 b[2] = {};
  if (reg >= 1024) Dpr_Data_Block(reg, 16, b, 0, 1);
  return LE_Get16(b);
}

u32 GroupAddress(u32 n) { return EGD_GROUP_BASE + n; }

void Drain(EgdInstance& e) {
  NX_PACKET* p = nullptr;
  while (e.created && _nx_udp_socket_receive(&e.recv, &p, NX_NO_WAIT) == NX_SUCCESS && p) _nx_packet_release(p);
}

// Leaves every group, then joins each consumer's.
void EgdConfig(u32 inst) {
  EgdInstance& e = EGDConnEth[inst];
  NX_IP* ip = &Enet_IpInstance[inst];
  // Leaving everything first also drops groups that no exchange uses any more.
  for (u32 i = 0; i < e.joinedCount; ++i) _nx_igmp_multicast_leave(ip, e.joined[i], e.recv.fd);
  e.joinedCount = 0;
  for (u32 k = 0; k < Exchanges(inst); ++k) {
    const EgdExchangeCfg& c = Cfg(inst, k);
    EgdExchangeState& s = e.x[k];
    s.group = 0;
    if (!(c.header[0] & 1) || Producer(c)) continue;
    u32 n = c.header[3];
    if (c.header[0] & (1u << 18)) {
      n = Reg16(c.header[3]);
      // Kept before the range check, so Egd_Scan sees even an out-of-range number as known and
      // does not ask for a rejoin on every pass.
      s.groupReg = n;
    }
    // Without a group number from 1 to 32 the consumer joins nothing and can still take frames
    // sent to the port's own address.
    if (n < 1 || n > 32) continue;
    s.group = GroupAddress(n);
    bool have = false;
    for (u32 i = 0; i < e.joinedCount; ++i) have = have || e.joined[i] == s.group;
    if (!have && _nx_igmp_multicast_join(ip, s.group, e.recv.fd) == NX_SUCCESS) e.joined[e.joinedCount++] = s.group;
  }
}

bool TryBind(EgdInstance& e) {
  const u32 now = Enet_Now();
  if (e.lastBindTry && Conn_Since(now, e.lastBindTry) < 1000) return false;
  // 0 means no attempt yet, so a clock reading of 0 is stored as 1. After a failure at 5000 the
  // next attempt comes at 6000 or later.
  e.lastBindTry = now ? now : 1;
  if (_nx_udp_socket_bind(&e.recv, Enet_HostPort(EGD_PORT), NX_NO_WAIT) != NX_SUCCESS) return false;
  e.created = 1;
  return true;
}

}  // namespace

void Egd_SetSeconds(u32 (*seconds)()) { g_seconds = seconds ? seconds : DefaultSeconds; }

u16 Egd_Status(u32 inst, u32 k) {
  return inst < ENET_INSTANCES && k < EGD_EXCHANGES ? EGDConnEth[inst].x[k].status : 0;
}

u32 EgdMoveData(u8* frame, u32 size, u32 reg, u32 range, u32 pos, bool consume, u32 exchange, u32 inst) {
  // The top three bits choose the kind, the low eleven give a length in bytes: 0x0064 is a data
  // range of 100 bytes, which takes position 32 to 132.
  const u32 kind = range & 0xE000u, len = range & 0x7FFu;
  switch (kind) {
    // A range that does not fit moves nothing and returns `size`, which stops the data ranges
    // after it too. Consuming with size 132, position 100 and length 64: only 32 bytes are left,
    // so the result is 132.
    case 0x0000: {
      // Never past the datagram (consuming) or the frame's room (producing).
      if (pos >= size || len > size - pos) return size;
      if (consume) Dpr_Data_Block(reg, len * 8, frame + pos, 1, 1);
      else Dpr_Data_Block(reg, len * 8, frame + pos, 0, 1);
      return pos + len;
    }
    case 0x2000: {  // the frame's time stamp as seven words
      if (!consume) return pos;
      // The second word holds nanoseconds: 250000000 becomes 250 ms.
      UtcSeconds t{LE_Get32(frame + 12), LE_Get32(frame + 16) / 1000000u};
      u16 utc[6] = {};
      UtcFromSeconds(&t, utc);  // a peer's stamp, not a setting of our clock
      u8 w[14];
      for (u32 i = 0; i < 6; ++i) LE_Put16(w + 2 * i, utc[i]);
      LE_Put16(w + 12, static_cast<u16>(t.milliseconds));
      Dpr_Data_Block(reg, 7 * 16, w, 1, 1);
      // The stamp lies in the header, so the data position does not move.
      return pos;
    }
    case 0x4000:  // the raw time stamp
      if (consume) Dpr_Data_Block(reg, 64, frame + 12, 1, 1);
      return pos;
    case 0xC000:  // a skip
      if (!consume) return pos;
      // The subtraction cannot wrap: the position starts at EGD_HEADER, within the frame, and no
      // case returns more than `size`.
      return len > size - pos ? size : pos + len;
    default:
      (void)exchange;
      (void)inst;
      return pos;
  }
}

u32 Egd_BuildFrame(u32 inst, u32 k, u32 producer, u16 requestId, u32 seconds, u8* out) {
  std::memset(out, 0, EGD_HEADER);
  out[0] = 13;
  out[1] = 1;
  LE_Put16(out + 2, requestId);
  // The address goes out high byte first, unlike the little-endian fields around it: 0xC0A8000A
  // becomes C0 A8 00 0A. Egd_Consume reads it back the same way.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<u8>(producer >> (24 - 8 * i));
  const EgdExchangeCfg& c = Cfg(inst, k);
  LE_Put32(out + 8, (c.header[0] & (1u << 16)) ? Reg32(c.header[1]) : c.header[1]);
  LE_Put32(out + 12, seconds);
  u32 pos = EGD_HEADER;
  const EgdPortTable& t = Dpr_EgdTable[inst];
  for (u32 r = 0; r < c.rangeCount && c.firstRange + r < t.rangesUsed; ++r)
    pos = EgdMoveData(out, EGD_HEADER + EGD_DATA_MAX, t.ranges[c.firstRange + r][0], t.ranges[c.firstRange + r][1],
                      pos, false, k, inst);
  return pos;
}

int Egd_Consume(u32 inst, const u8* frame, u32 n) {
  if (inst >= ENET_INSTANCES || n < EGD_HEADER || frame[0] != 13) return -1;
  const u32 producer = static_cast<u32>(frame[4]) << 24 | frame[5] << 16 | frame[6] << 8 | frame[7];
  const u32 id = LE_Get32(frame + 8);
  EgdInstance& e = EGDConnEth[inst];
  for (u32 k = 0; k < Exchanges(inst); ++k) {
    const EgdExchangeCfg& c = Cfg(inst, k);
    if (!(c.header[0] & 1) || Producer(c)) continue;
    const u32 cid = (c.header[0] & (1u << 16)) ? Reg32(c.header[1]) : c.header[1];
    const u32 addr = (c.header[0] & (1u << 17)) ? Reg32(c.header[2]) : c.header[2];
    // Both id and producer must match, and the first match takes the frame; a later exchange with
    // the same pair gets nothing.
    if (cid != id || addr != producer) continue;
    EgdExchangeState& s = e.x[k];
    s.last = Enet_Now();
    // Recovery from a time-out or link loss shows as 7 for one frame, whatever that frame's own
    // flag; the next gives 1 or 3.
    const u16 st = (s.status == 6 || s.status == 2) ? 7 : (LE_Get16(frame + 20) & 2) ? 3 : 1;
    SetStatus(inst, k, st);
    // A copy: a range writes only what the datagram holds.
    static u8 copy[EGD_HEADER + EGD_DATA_MAX];
    const u32 size = n < sizeof copy ? n : static_cast<u32>(sizeof copy);
    std::memcpy(copy, frame, size);
    u32 pos = EGD_HEADER;
    const EgdPortTable& t = Dpr_EgdTable[inst];
    for (u32 r = 0; r < c.rangeCount && c.firstRange + r < t.rangesUsed; ++r)
      pos = EgdMoveData(copy, size, t.ranges[c.firstRange + r][0], t.ranges[c.firstRange + r][1], pos, true, k, inst);
    return static_cast<int>(k);
  }
  return -1;
}

u32 Egd_Init(u32 inst, NX_PACKET_POOL* pool) {
  if (inst >= ENET_INSTANCES) return 1;
  g_pool = pool;
  EgdInstance& e = EGDConnEth[inst];
  NX_IP* ip = &Enet_IpInstance[inst];
  // Instance 0 keeps its sockets over a restart: they are made once.
  if (!e.created && !e.sockets) {
    u32 st = _nx_udp_socket_create(ip, &e.send, "EGD Send Socket", 0, 0, 128, 5);
    if (st == NX_SUCCESS) st = _nx_udp_socket_bind(&e.send, NX_ANY_PORT, NX_NO_WAIT);
    if (st == NX_SUCCESS) st = _nx_udp_socket_create(ip, &e.recv, "EGD Receive Socket", 0, 0, 128, 128);
    if (st != NX_SUCCESS) return st;
    // Set before the bind, so that Egd_Scan can retry the port without creating the sockets again.
    e.sockets = 1;
    // A port another program holds is tried again by the scan, once a second:
    // it must not keep the rest of the port's protocols from starting.
    if (!TryBind(e)) {
      e.joinPending = 1;
      return 0;
    }
  }
  // Clears `reported` and `started` as well, so each status is written afresh and the timers
  // restart.
  std::memset(e.x, 0, sizeof e.x);
  e.joinPending = 1;
  Egd_Config(inst);
  return 0;
}

void Egd_Config(u32 inst) {
  if (inst >= ENET_INSTANCES) return;
  EgdInstance& e = EGDConnEth[inst];
  if (!(Dpr_Configuration[inst].ServiceFlags & SVC_EGD)) {
    Drain(e);
    return;
  }
  if (!Enet_LinkUp[inst] || !e.created) {
    // Joining needs the link and the bound receive socket; until then the flag leaves the job to
    // Egd_Scan.
    e.joinPending = 1;
    return;
  }
  e.joinPending = 0;
  EgdConfig(inst);
}

void Egd_Scan(u32 inst) {
  if (inst >= ENET_INSTANCES) return;
  EgdInstance& e = EGDConnEth[inst];
  // Until the receive port is bound nothing runs, producers included.
  if (!e.created && !(e.sockets && TryBind(e))) return;
  const PortConfig& cfg = Dpr_Configuration[inst];
  if (!(cfg.ServiceFlags & SVC_EGD)) {
    Drain(e);
    return;
  }
  const bool run = Run(), link = Enet_LinkUp[inst] != 0;
  const u16 runValue = LE_Get16(&DprMap[DPR_PARSED_RUN]);
  if (run && e.joinPending && link) {
    e.joinPending = 0;
    EgdConfig(inst);
  }
  const u32 count = Exchanges(inst);
  if (count == 0) {
    // With no exchanges left, a change of the run word still asks for a join pass, which leaves
    // the old groups.
    if (link && runValue != e.lastRun) {
      e.lastRun = runValue;
      e.joinPending = 1;
    }
    return;
  }
  const u32 now = Enet_Now();
  NX_IP* ip = &Enet_IpInstance[inst];
  for (u32 k = 0; k < count; ++k) {
    const EgdExchangeCfg& c = Cfg(inst, k);
    // A zero type word ends the list; entries behind it are not visited.
    if (c.header[0] == 0) break;
    EgdExchangeState& s = e.x[k];
    if (!run) {
      SetStatus(inst, k, 0);
      // The next run then begins with a full period or time-out, not with the time spent stopped.
      s.started = 0;
      e.joinPending = 1;
      continue;
    }
    if (!link) {
      SetStatus(inst, k, 2);
      e.joinPending = 1;
      continue;
    }
    if (!(c.header[0] & 1)) continue;
    const bool producer = Producer(c);
    if (!producer && (c.header[0] & (1u << 18))) {
      const u16 g = Reg16(c.header[3]);
      // A new group number takes effect on the next scan: EgdConfig rejoins and stores it in
      // `groupReg`. 0 is no change of group; the check below reports it as an error.
      if (g != 0 && g != s.groupReg) {
        SetStatus(inst, k, 0);
        e.joinPending = 1;
        continue;
      }
    }
    u16 flags = 0;
    if (c.header[0] & (1u << 16)) {
      const u32 id = Reg32(c.header[1]);
      // Only an id read from a register is checked; a constant one is used as configured.
      if (id < 1 || id > 16383) flags |= 8;
    }
    if (!producer && (c.header[0] & (1u << 18))) {
      const u16 g = Reg16(c.header[3]);
      if (g < 1 || g > 32) flags |= 16;
    }
    if (flags) {
      // The error bits sit on top of the last status: 1 with a bad id becomes 9, and goes back to
      // 1 once the id is valid.
      SetStatus(inst, k, static_cast<u16>((s.status & ~0x18u) | flags));
      continue;
    }
    if (s.status & 0x18) SetStatus(inst, k, static_cast<u16>(s.status & ~0x18u));
    u32 address = c.header[2];
    if (c.header[0] & (1u << 17)) address = Reg32(c.header[2]);
    else if (!producer && (c.header[0] & (1u << 18))) address = GroupAddress(Reg16(c.header[3]));
    // A producer address from 1 to 32 is a group number: 5 means 224.0.7.5.
    if (producer && address > 0 && address < 33) address = GroupAddress(address);
    if (address == 0) continue;
    // The first poll only starts the timer: a producer first sends one period later, and a
    // consumer has its whole time-out to hear a frame.
    if (!s.started) {
      s.started = 1;
      s.last = now;
      SetStatus(inst, k, 0);
    } else if (producer) {
      // Header word 3 is a producer's period in ms. The next one counts from this pass: with
      // period 100 and last 1000, a pass at 1103 sends and the next is due at 1203. A failed send
      // also waits for the next period.
      if (Conn_Since(now, s.last) >= c.header[3]) {
        s.last = now;
        NX_PACKET* p = nullptr;
        if (_nx_packet_allocate(g_pool, &p, 56, NX_NO_WAIT) == NX_SUCCESS) {
          static u8 frame[EGD_HEADER + EGD_DATA_MAX];
          const u32 n = Egd_BuildFrame(inst, k, ip->address, s.requestId++, g_seconds(), frame);
          if (_nx_packet_data_append(p, frame, n, g_pool, NX_NO_WAIT) == NX_SUCCESS) {
            if (_nx_udp_socket_send(&e.send, p, address, Enet_HostPort(EGD_PORT)) == NX_SUCCESS) SetStatus(inst, k, 1);
          } else {
            _nx_packet_release(p);
          }
        }
      }
    } else if (Conn_Since(now, s.last) > c.header[4] && s.status != 6) {
      SetStatus(inst, k, 6);
    }
    // One datagram per exchange visited.
    NX_PACKET* p = nullptr;
    if (_nx_udp_socket_receive(&e.recv, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
      // The datagram may belong to any consumer of this port, not just exchange `k`; Egd_Consume
      // finds it. The packet is released only after its data has been used.
      Egd_Consume(inst, p->nx_packet_prepend_ptr, p->nx_packet_length);
      _nx_packet_release(p);
    }
  }
  if (link && runValue != e.lastRun) {
    e.lastRun = runValue;
    e.joinPending = 1;
  }
}

void Egd_DeInit(u32 inst) {
  // Instance 0 is left alone, as Egd_Init makes its sockets once and keeps them.
  if (inst == 0 || inst >= ENET_INSTANCES) return;
  EgdInstance& e = EGDConnEth[inst];
  if (!e.sockets) return;
  _nx_udp_socket_unbind(&e.send);
  _nx_udp_socket_delete(&e.send);
  _nx_udp_socket_unbind(&e.recv);
  _nx_udp_socket_delete(&e.recv);
  // With both flags clear, the next Egd_Init creates and binds the sockets again.
  e.created = e.sockets = 0;
  e.lastBindTry = 0;
  e.joinedCount = 0;
}

u32 Egd_ConnCnt(u32) { return 0; }
