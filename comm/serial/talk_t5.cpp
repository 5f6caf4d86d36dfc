// The IEC runtime's serial blocks (OPENCOMM, CLOSECOMM, SENDCOMM, RCVCOMM) on the
// talk functions: their records name the data and the status INT by database
// reference, resolved in the running database.
#include <algorithm>
#include <cstring>

#include "comm/serial/modem.h"
#include "comm/serial/talk.h"
#include "iec/library/t5svc.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"

namespace {

// The runtime's own protocol on a port: never opened by a block.
constexpr u32 kIecProtocol = 6;

u32 Proto(u32 port) {
  const SerialDriver& d = Vcomm_Drv[port];
  return d.mode ? d.mode->proto & 15 : 0;
}

u8 Transfer(TalkTransferRecord* r, u8 enable, bool receive) {
  if (!r || !pDB) return 0;
  const u32 dataRef = static_cast<u32>(r->dataHi) << 16 | r->dataLo;
  const u32 statusRef = static_cast<u32>(r->statusHi) << 16 | r->statusLo;
  u8* data = T5VM_Ref(pDB, dataRef);
  u8* status = T5VM_Ref(pDB, statusRef);
  if (!status) return 0;
  // The whole count must lie in the database (the block checked it against its array).
  if (!data || (r->count && !T5VM_Ref(pDB, dataRef + r->count - 1))) {
    T5_Set16(status, 65535);
    return 0;
  }
  u16 progress = T5_Get16(status);
  const u8 out = Talk_Transfer(r->port, receive, r->count, data, &progress, enable != 0, false);
  T5_Set16(status, progress);
  return out;
}

}  // namespace

u8 T5TalkOpen(TalkOpenRecord* r, u8 enable) {
  if (t5svc_hooks.talkOpen) return t5svc_hooks.talkOpen(r, enable);
  if (!r) return 0;
  const u32 port = r->port & 0x7FFF;
  if (port >= TALK_PORTS || Proto(port) == kIecProtocol || (r->protocol & 15) == kIecProtocol) return 0;
  const SerialOpenMode m{r->baud, r->settingA, r->dataBits, r->stopBits, r->settingB, r->protocol};
  return Talk_OpenStep(port, m, enable != 0, TALK_IEC_OWNER | port, (r->port & 0x8000) != 0);
}

u8 T5TalkClose(u16* portSlot, u8 enable) {
  if (t5svc_hooks.talkClose) return t5svc_hooks.talkClose(portSlot, enable);
  if (!portSlot) return 0;
  const u32 port = *portSlot & 0x7FFF;
  return Talk_CloseStep(port, enable != 0, TALK_IEC_OWNER | port);
}

u8 T5TalkSend(TalkTransferRecord* r, u8 enable) {
  if (t5svc_hooks.talkSend) return t5svc_hooks.talkSend(r, enable);
  return Transfer(r, enable, false);
}

u8 T5TalkReceive(TalkTransferRecord* r, u8 enable) {
  if (t5svc_hooks.talkReceive) return t5svc_hooks.talkReceive(r, enable);
  return Transfer(r, enable, true);
}

namespace {
// The dialler's view of each port's request: the status word and the operation's
// data in the layout ModemStart takes, kept in place between calls.
u16 g_modemStatus[TALK_PORTS][3];
u8 g_modemData[TALK_PORTS][3][64];
}  // namespace

u8 T5TalkModem(ModemRequest* r, u8 enable) {
  if (t5svc_hooks.talkModem) return t5svc_hooks.talkModem(r, enable);
  if (!r) return 0;
  u8* b = r->bytes;
  const u32 port = T5_Get16(b), op = T5_Get16(b + 2);
  if (port >= TALK_PORTS || op > 2 || Proto(port) < 2) return 0;
  u16& status = g_modemStatus[port][op];
  status = T5_Get16(b + 4);
  u8* data = g_modemData[port][op];
  if (op == 0) {
    const u16 n = static_cast<u16>(std::min<u32>(T5_Get16(b + 6), MODEM_INIT_MAX));
    T5_Set16(data, n);
    std::memcpy(data + 2, b + 8, n);
  } else if (op == 1) {
    const u16 n = static_cast<u16>(std::min<u32>(T5_Get16(b + 8), MODEM_DIAL_MAX));
    T5_Set16(data, T5_Get16(b + 6));
    T5_Set16(data + 2, n);
    std::memcpy(data + 4, b + 10, n);
  } else {
    T5_Set16(data, T5_Get16(b + 6));
  }
  TalkRec& t = Talk[port];
  u8 out = 0;
  if (enable && !t.modemEnable[op]) {
    if (!t.modemInit) {
      ModemInit(port);
      t.modemInit = 1;
    }
    const ModemOp o{0, static_cast<u16>(op), &status, data};
    if (ModemStart(port, o)) t.modemEnable[op] = 1;
  } else if (!enable && t.modemEnable[op]) {
    if (ModemStop(port, op)) t.modemEnable[op] = 0;
  }
  if (t.modemEnable[op]) out = T5ModemExecute(port, op);
  T5_Set16(b + 4, status);
  return out;
}
