// The talk instructions of the ladder program: open and close a serial port for
// the logic, send and receive bytes on it, run the Modbus engine there. Each
// reads its operands through the scan's LadderVm, leaves the position past them
// and returns its output; a refusal makes the output false and changes nothing.
//
// Operand forms (the assembler's TALK* mnemonics, docs/ladder.md):
//  open   132: port word (bit 15: the option Ethernet board's Modbus TCP), then the
//              six mode bytes in three words; or 0x4000 / 0x6000 and a register
//              holding port and the seven mode values (0x6000: the register's value
//              is the byte offset of that block in the register file).
//  close  135: port word.
//  send   133, receive 134 (and 394 with its mode word): port, count (a number
//              below 1024 or a register), the first data byte (register), the
//              progress register.
//  Modbus 137 and 531: port word, own address, time-out, control word (each a
//              number below 1024 or a register), request block and status word
//              (registers); then optionally the marker 0x3FF, the version (3), the
//              forwarding-table count, the forwarding table (0 none, or a register)
//              and the write-inhibit bit.
#include "comm/serial/talk.h"

#include <cstring>

#include "comm/enet.h"
#include "comm/serial/modbus.h"
#include "comm/serial/modem.h"
#include "core/command.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "ladder/logic.h"
#include "platform/ocb.h"

TalkRec Talk[TALK_PORTS];
u8 TalkOverride[TALK_PORTS];
u8 TalkModemProtect = 0;

namespace {

constexpr u16 kIdle = 65535;
constexpr u16 kExtension = 0x3FF;
// Bytes moved by one transfer step at most: the rest goes on next scan.
constexpr u32 kStepBudget = 255;

const SerialDriver* Driver(u32 port) {
  if (port >= TALK_PORTS) return nullptr;
  const SerialDriver& d = Vcomm_Drv[port];
  return d.mode && d.Open ? &d : nullptr;
}
u32 Proto(u32 port) {
  const SerialDriver* d = Driver(port);
  return d ? d->mode->proto & 15 : 0;
}

// The programming port while a local tool holds the programming link: for an
// open only the tool's request counts, for the others any exchange of its.
bool ProgLocked(u32 port, bool openOnly) {
  if (port != ProgrammingPort || Vcomm_Host != HOST_LOCAL) return false;
  return openOnly ? (Vcomm_Lock & 2) != 0 : Vcomm_Lock != 0;
}

bool Usable(u32 port, bool openOnly) {
  return port < TALK_PORTS && !TalkOverride[port] && !ProgLocked(port, openOnly) && Driver(port);
}

// The instruction's identity: its operands' position in the program.
u32 Ident(const LadderVm& vm) { return static_cast<u32>(vm.pc - vm.base) + 1; }

u16 Word(u32 index) { return LE_Get16(&plc_reg[2 * index]); }
u16* WordPtr(u32 index) { return reinterpret_cast<u16*>(&plc_reg[2 * index]); }

// A number below 1024 or a register token. Returns false (and faults the scan for
// an operand outside the registers) when it cannot be read.
struct Value {
  u32 value = 0;
  u32 ref = 0;  // bit address of the register, 0 for a constant
};
bool ValueOperand(LadderVm& vm, Value* v) {
  const u32 a = vm.RawReference();
  if (vm.bad) return false;
  if (a < 1024) {
    *v = {a, 0};
    return true;
  }
  const u32 idx = (a - 1024) >> 4;
  if (idx >= PLC_REG_WORDS) {
    vm.Fault();
    return false;
  }
  *v = {Word(idx), a};
  return true;
}

// A register operand whose `words` words must lie in the register file; the
// check is made here, over the whole extent, not only its first word.
bool RegOperand(LadderVm& vm, u32 words, u32* index) {
  *index = vm.WordOperand(words);
  return !vm.bad;
}

}  // namespace

int Talk_Override(u32 port) {
  if (port >= TALK_PORTS || TalkOverride[port]) return 0;
  TalkOverride[port] = 1;
  return 1;
}

void Talk_Release(u32 port) {
  if (port < TALK_PORTS) TalkOverride[port] = 0;
}

int TalkOpened(u32 port) { return port < TALK_PORTS ? Talk[port].opened : 0; }

void TalkClosed(u32 port) {
  if (port >= TALK_PORTS) return;
  TalkRec& t = Talk[port];
  t.opened = 0;
  // The port goes back to the controller's own protocol: a port the logic left in
  // its own protocol would otherwise shut the programming link out until the next
  // run (and answer nobody while stopped).
  const SerialDriver* d = Driver(port);
  if (d && (d->mode->proto & 15) >= 2 && !TalkOverride[port]) {
    if (mb_pcb[port].active) ModbusStop(port);
    mb_pcb[port].active = 0;
    d->Open(static_cast<int>(port), &zelan_mode);
  }
  t.owner = 0;
  t.openEnable = 0;
  t.mbInit = 0;
  t.mbMasterEnable = t.mbSlaveEnable = 0;
  if (port == ProgrammingPort) Cmd_Override = 0;
}

void TalkInit() {
  std::memset(Talk, 0, sizeof Talk);
  TalkModemProtect = 0;
  // The programming port's modem kept over a restart (%SR34 holds 1): its dialler
  // state stays, initialised with the command or dial operation active.
  if (SR_Get(34) == 1 && ProgrammingPort < TALK_PORTS) {
    const ModemRec& m = modem[ProgrammingPort];
    if (m.busy && (m.state[0] || m.state[1])) {
      TalkRec& t = Talk[ProgrammingPort];
      t.modemInit = 1;
      t.modemEnable[0] = m.state[0] ? 1 : 0;
      t.modemEnable[1] = m.state[1] ? 1 : 0;
      TalkModemProtect = 1;
    }
  }
}

// Operands: port, operation, status register; operation 0 a counted string, 1 a flag
// word (bit 0 pulse dialling) and a counted string, 2 nothing (the ring count is
// the register after the status register). Another operation is not run: 255.
u8 TalkModem(LadderVm& vm, u8 top) {
  const u32 port = vm.Fetch();
  const u32 op = vm.Fetch();
  u32 status = 0;
  if (vm.bad || !RegOperand(vm, op == 2 ? 2 : 1, &status)) return 0;
  const u8* data = nullptr;
  if (op == 0 || op == 1) {
    data = reinterpret_cast<const u8*>(vm.pc);
    if (op == 1) vm.Fetch();
    const u32 len = vm.Fetch();
    if (!vm.Take((len + 1) / 2)) return 0;
  } else if (op == 2) {
    data = &plc_reg[2 * (status + 1)];
  } else {
    return 0xFF;
  }
  if (vm.bad || port >= TALK_PORTS || !Usable(port, false) || Proto(port) < 2) return 0;
  TalkRec& t = Talk[port];
  u16* st = WordPtr(status);
  if (S_Get(1) && !TalkModemProtect) *st = MODEM_IDLE;
  else TalkModemProtect = 0;
  const bool enable = top != 0;
  if (enable && !t.modemEnable[op]) {
    if (!t.modemInit) {
      ModemInit(port);
      t.modemInit = 1;
    }
    const ModemOp o{0, static_cast<u16>(op), st, data};
    if (ModemStart(port, o)) t.modemEnable[op] = 1;
  } else if (!enable && t.modemEnable[op]) {
    if (ModemStop(port, op)) t.modemEnable[op] = 0;
  }
  return t.modemEnable[op] ? ModemExecute(port, op) : 0;
}

u8 Talk_OpenStep(u32 port, const SerialOpenMode& m, bool enable, u32 id, bool enetTcp) {
  if (port >= TALK_PORTS) return 0;
  TalkRec& t = Talk[port];
  if (S_Get(1)) t.openEnable = 0;
  if (!Usable(port, true) || (t.owner && t.owner != id)) return 0;
  const SerialDriver& d = Vcomm_Drv[port];
  bool open = false;
  if (static_cast<u8>(enable) != t.openEnable) {
    t.openEnable = enable;
    t.enetSetUp = 0;
    if (!enable) {
      t.owner = 0;
      Cmd_Override = 0;
      return 0;
    }
    const bool viaEnet = enetTcp && port == 0 && (m.proto >> 4) == 3;
    if (viaEnet && !OCB_ModbusTcp()) {
      OCB_RequestModbusTcp();
      t.enetSetUp = 1;
      t.owner = id;
    } else {
      if (viaEnet) MOD_TCPInit(1, 0);  // the board is set up already
      open = true;
    }
  }
  if (t.enetSetUp) {
    if (!OCBReConfigENET()) return 0;  // the set-up dialogue goes on
    t.enetSetUp = 0;
    if (!OCB_ModbusTcp()) {
      t.owner = 0;
      return 0;  // the board did not take it
    }
    MOD_TCPInit(1, 0);
    open = true;
  }
  if (open) {
    d.Open(static_cast<int>(port), &m);
    t.owner = id;
    t.mbInit = 0;
    if ((m.proto & 15) == 1) Cmd_Override = 1;
    if ((d.mode->proto & 15) == (m.proto & 15)) t.opened = 1;
  }
  return (d.mode->proto & 15) == (m.proto & 15) ? 1 : 0;
}

u8 Talk_CloseStep(u32 port, bool enable, u32 id) {
  if (port >= TALK_PORTS) return 0;
  TalkRec& t = Talk[port];
  if (S_Get(1)) t.closeEnable = 0;
  if (!Usable(port, false)) return 0;
  const SerialDriver& d = Vcomm_Drv[port];
  if (enable && !t.closeEnable) {
    if (mb_pcb[port].active) ModbusStop(port);
    mb_pcb[port].active = 0;
    t.mbInit = 0;
    t.mbMasterEnable = t.mbSlaveEnable = 0;
    d.Open(static_cast<int>(port), &zelan_mode);
    Cmd_Override = 0;
    if ((d.mode->proto & 15) < 2) t.opened = 0;
  }
  t.closeEnable = enable;
  t.closeOwner = id;
  return (d.mode->proto & 15) < 2 ? 1 : 0;
}

u8 TalkOpen(LadderVm& vm, u8 top) {
  const u32 id = Ident(vm);
  const u16 first = vm.Fetch();
  u32 port = 0;
  SerialOpenMode m{};
  bool valid = true;
  if (first == 0x4000 || first == 0x6000) {
    u32 idx = 0;
    if (!RegOperand(vm, 1, &idx)) return 0;
    if (first == 0x6000) {
      const u32 ofs = Word(idx);
      idx = ofs / 2;
    }
    if (static_cast<u64>(idx) + 8 > PLC_REG_WORDS) return 0;
    u16 v[8];
    for (u32 k = 0; k < 8; ++k) v[k] = Word(idx + k);
    static constexpr u16 kMax[8] = {3, 12, 4, 3, 1, 5, 4, 13};
    for (u32 k = 0; k < 8; ++k)
      if (v[k] > kMax[k]) valid = false;
    port = v[0];
    m = {static_cast<u8>(v[1]), static_cast<u8>(v[2]), static_cast<u8>(v[3]),
         static_cast<u8>(v[4]), static_cast<u8>(v[5]), static_cast<u8>((v[6] & 15) | (v[7] << 4))};
  } else {
    const u16* w = vm.Take(3);
    if (!w) return 0;
    port = first & 0x7FFF;
    std::memcpy(&m, w, sizeof m);
  }
  if (!valid) return 0;
  return Talk_OpenStep(port, m, top != 0, id, (first & 0x8000) != 0);
}

u8 TalkClose(LadderVm& vm, u8 top) {
  const u32 id = Ident(vm);
  const u32 port = vm.Fetch();
  if (vm.bad) return 0;
  return Talk_CloseStep(port, top != 0, id);
}

u8 Talk_Transfer(u32 port, bool receive, u32 count, u8* buf, u16* progress, bool enable, bool fresh) {
  if (!Usable(port, false)) return 0;
  const TalkRec& t = Talk[port];
  const u32 need = t.opened ? 1 : 2;
  if (!enable || Proto(port) < need) {
    *progress = kIdle;
    return 0;
  }
  if (S_Get(1)) *progress = kIdle;
  if (count >= 256) return 0;  // never starts
  const int p = static_cast<int>(port);
  // A cellular data connection on the port carries the bytes instead of the line.
  const SerialDriver* sock = Modem_SocketDriver(port);
  const SerialDriver& d = sock ? *sock : Vcomm_Drv[port];
  if (*progress == kIdle) {
    *progress = 0;
    if (receive && fresh && d.FlushRx) d.FlushRx(p);
  }
  if (*progress > count) return 0;
  u32 n = *progress;
  if (receive) {
    for (u32 budget = kStepBudget; n < count && budget && d.CheckRx && d.GetRx; --budget) {
      const int c = d.CheckRx(p);
      if (c == 0) break;
      if (c == 255) continue;  // the end-of-frame mark, no byte
      buf[n++] = d.GetRx(p);
    }
    Talk[port].dst = buf + n;
  } else {
    for (; n < count && d.PutTx && (!d.CheckTx || d.CheckTx(p)); ++n) {
      d.PutTx(p, buf[n]);
      if (d.RtuTx) d.RtuTx(p);
    }
    Talk[port].src = buf + n;
  }
  *progress = static_cast<u16>(n);
  return n == count ? 1 : 0;
}

namespace {

// port, count, first data byte, progress register.
u8 TransferOperands(LadderVm& vm, u8 top, bool receive, bool fresh) {
  Value port, count;
  if (!ValueOperand(vm, &port) || !ValueOperand(vm, &count)) return 0;
  const u32 data = vm.RawReference();
  u32 progress = 0;
  if (vm.bad || !RegOperand(vm, 1, &progress)) return 0;
  if (data < 1024) {
    vm.Fault();
    return 0;
  }
  // The data bytes must lie in the register file over the whole count.
  const u32 ofs = (data - 1024) >> 3;
  const u32 n = count.value < 256 ? count.value : 0;
  if (static_cast<u64>(ofs) + n > PLC_REG_SIZE) {
    LE_Put16(&plc_reg[2 * progress], kIdle);
    return 0;
  }
  u16 prog = Word(progress);
  const u8 r = Talk_Transfer(port.value, receive, count.value, &plc_reg[ofs], &prog, top != 0, fresh);
  LE_Put16(&plc_reg[2 * progress], prog);
  return r;
}

u8 ModbusOperands(LadderVm& vm, u8 top) {
  const u32 port = vm.Fetch();
  Value own, timeout, control;
  if (vm.bad || !ValueOperand(vm, &own) || !ValueOperand(vm, &timeout) || !ValueOperand(vm, &control)) return 0;
  const u32 reqRef = vm.RawReference();
  u32 status = 0;
  if (vm.bad || !RegOperand(vm, 1, &status)) return 0;
  u32 fwdCount = 0, fwdRef = 0, inhibit = 0;
  if (vm.pc < vm.end && *vm.pc == kExtension) {
    ++vm.pc;
    const u32 version = vm.Fetch();
    fwdCount = vm.Fetch();
    fwdRef = vm.RawReference();
    if (version >= 3) inhibit = vm.BitOperand();
    if (vm.bad) return 0;
  }
  if (reqRef < 1024) {
    vm.Fault();
    return 0;
  }
  if (port >= TALK_PORTS) return 0;
  TalkRec& t = Talk[port];
  // The request block: six words of a master request, or the raw frame (up to 255
  // bytes) a slave sends; either must lie whole in the register file.
  const u32 req = (reqRef - 1024) >> 4;
  const bool master = own.ref == 0 && own.value == 0;
  const u32 reqWords = master ? 6 : 128;
  if (static_cast<u64>(req) + reqWords > PLC_REG_WORDS) return 0;
  if (own.ref && own.value == 0) return 0;  // a register's station must not be 0
  u32 fwdIdx = 0;
  if (fwdRef >= 1024) {
    fwdIdx = (fwdRef - 1024) >> 4;
    if (static_cast<u64>(fwdIdx) + fwdCount > PLC_REG_WORDS) return 0;
  } else {
    fwdCount = 0;
  }
  u8& state = master ? t.mbMasterEnable : t.mbSlaveEnable;
  if (!Usable(port, false) || Proto(port) < 3) {
    t.mbMasterEnable = t.mbSlaveEnable = 0;
    return 0;
  }
  const bool enable = top != 0;
  if (enable && !state) {
    if (!t.mbInit) {
      ModbusParams p{};
      p.own = static_cast<u16>(own.value);
      p.timeout = static_cast<u16>(timeout.value);
      if (control.ref) {
        p.control = WordPtr((control.ref - 1024) >> 4);
        p.trigger = control.ref & 15;  // a master's trigger bit: the reference's bit number
      } else {
        t.mbControl = static_cast<u16>(control.value);
        p.control = &t.mbControl;
      }
      p.request = WordPtr(req);
      p.status = WordPtr(status);
      p.forwardCount = fwdCount;
      p.forward = fwdCount ? WordPtr(fwdIdx) : nullptr;
      p.inhibitBit = inhibit;
      ModbusInit(port, &p);
      t.mbInit = 1;
    }
    state = 1;
  }
  if (enable && state) return ModbusExecute(port) ? 1 : 0;
  if (!enable && state) {
    ModbusStop(port);
    mb_pcb[port].active = 0;
    state = 0;
    t.mbInit = 0;
  }
  return 0;
}

}  // namespace

u8 IEC_TalkSend(LadderVm& vm, u8 top, int) { return TransferOperands(vm, top, false, false); }

// Mode 1 takes only what arrives after the transfer starts: what waited in the
// port before is dropped when the progress register starts a new transfer.
u8 IEC_TalkReceive(LadderVm& vm, u8 top, int mode) { return TransferOperands(vm, top, true, mode == 1); }

u8 TalkModbus(LadderVm& vm, u8 top) { return ModbusOperands(vm, top); }
u8 IEC_TalkModbus(LadderVm& vm, u8 top) { return ModbusOperands(vm, top); }
