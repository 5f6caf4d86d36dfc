/*
 * Requests go byte by byte into the receive side of the programming port, and answers are drained
 * from its transmit side. Wait runs the command check between drains, so request and answer are
 * both handled inside the caller's own call. MCMD_Init comes first: it turns the port's
 * interception on and takes the link. MCMD_Close turns the interception off and hands the link
 * back to the serial host.
 */
#include "core/mcmd.h"

#include <algorithm>
#include <cstring>

#include "core/command.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "platform/fpga.h"
#include "platform/sci.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

constexpr u32 kTicksPerMs = 10;  // free-running counter: 100 us

SerialDriver* Port() {
  SerialDriver* d = ProgrammingPort < 4 ? &Vcomm_Drv[ProgrammingPort] : nullptr;
  return (d && d->StuffRx && d->DrainTx && d->SetIntrcpt) ? d : nullptr;
}
int Slot() { return static_cast<int>(ProgrammingPort); }

void Stuff(u8 b) {
  if (SerialDriver* d = Port()) d->StuffRx(Slot(), b);
}

// Puts one request frame into the receive side.
void SendFrame(u8 code, u8 length, const u8* data) {
  u8 sum = static_cast<u8>(Cmd_Seed() + code);
  Stuff(code);
  Stuff(length);
  sum = static_cast<u8>(sum + length);
  for (u32 i = 0; i < length; ++i) {
    Stuff(data[i]);
    sum = static_cast<u8>(sum + data[i]);
  }
  // The check byte makes the whole sum zero modulo 256: with a seed of 0, code 1, length 2 and
  // data 3 and 4 add up to 10, so 0xF6 is sent.
  Stuff(static_cast<u8>(-sum));
}

// Receiving: a single answer byte, or a frame whose data land in `buf`.
struct Rx {
  int state = 0;  // 0 code, 1 length, 2 data, 3 check, 4 done
  u8 sum = 0;
  u8 lenStage = 0;
  u32 length = 0;
  u32 count = 0;
  u16 result = 0;
  u8* buf = nullptr;
  u32 room = 0;
};

void Feed(Rx& rx, u8 b) {
  switch (rx.state) {
    case 0:
      // Anything but 0xFF is a complete one-byte answer with no check byte.
      if (b != 0xFF) {
        rx.result = b;
        rx.state = 4;
        return;
      }
      rx.sum = static_cast<u8>(Cmd_Seed() + b);
      rx.state = 1;
      rx.lenStage = 0;
      return;
    case 1:
      rx.sum = static_cast<u8>(rx.sum + b);
      // 0xFF announces a two-byte length, low byte first: FF 2C 01 gives 0x012C, or 300. A smaller
      // first byte is the length itself.
      if (rx.lenStage == 0 && b == 0xFF) {
        rx.lenStage = 1;
        return;
      }
      if (rx.lenStage == 1) {
        rx.length = b;
        rx.lenStage = 2;
        return;
      }
      rx.length = rx.lenStage == 2 ? (rx.length | (static_cast<u32>(b) << 8)) : b;
      rx.count = 0;
      // An empty frame skips the data state, which counts before it compares and so would never
      // match a length of 0.
      rx.state = rx.length ? 2 : 3;
      return;
    case 2:
      rx.sum = static_cast<u8>(rx.sum + b);
      // Bytes beyond the room are dropped but still counted and summed, so the check byte is found
      // in its place.
      if (rx.buf && rx.count < rx.room) rx.buf[rx.count] = b;
      if (++rx.count == rx.length) rx.state = 3;
      return;
    case 3:
      rx.sum = static_cast<u8>(rx.sum + b);
      rx.result = rx.sum == 0 ? MCMD_FRAME : MCMD_BADFRAME;
      rx.state = 4;
      return;
    default: return;
  }
}

// Waits for an answer; the command check (and the board tick) run while nothing came.
u16 Wait(Rx& rx, u32 ms, bool tick) {
  u32 start = FPGA_GetFrt();
  SerialDriver* d = Port();
  while (rx.state != 4) {
    u8 b = 0;
    if (d && d->DrainTx(Slot(), &b)) {
      Feed(rx, b);
      start = FPGA_GetFrt();  // each byte restarts the time
      continue;
    }
    // The limit is on silence, not on the whole answer: 5000 ms is 50000 ticks since the last
    // byte.
    if (FPGA_GetFrt() - start > ms * kTicksPerMs) return MCMD_TIMEOUT;
    Cmd_Check();
    if (tick) TimerISR();
    TickleWatchdogReal();
  }
  return rx.result;
}

bool AnswersWithFrame(u8 code) {
  switch (code) {
    case 1: case 6: case 7: case 8: case 9: case 13: case 15: case 16: case 17: case 18: case 22: case 23: case 26:
      return true;
    default: return false;
  }
}

}  // namespace

int Cmd_Request(u8 node) {
  if (Vcomm_Lock) return 0;
  const u8 own = static_cast<u8>(SR_Get(29));
  const u32 mode = node == own ? VMODE_LOCAL : VMODE_PASS;
  Vcomm_ModeSet(0, HOST_SERIAL, mode, own);
  // The mode change may not take effect, so the claim counts only if host and mode read back as
  // asked.
  if (Vcomm_Host == HOST_SERIAL && Vcomm_Mode == mode) {
    CmdRun = 255;
    CmdHost = HOST_SERIAL;
    CmdBuf.state = 0;
    return 1;
  }
  return 0;
}

u32 MCMD_Init(u8 node) {
  DpramLinkRequest& l = dpram.link;
  l.node = node;
  // Flipping the bit makes request differ from answer; the two being equal again marks the reply.
  l.request = static_cast<u8>(l.answer ^ 1);
  for (int i = 0; i < 1000 && l.request != l.answer; ++i) Dpram_Service();
  if (l.result == 1) return 2004;
  if (l.result != 0) return 2005;
  SerialDriver* d = Port();
  if (!d) return 2005;
  d->SetIntrcpt(Slot(), 1);
  // Cmd_Request gives up at once while the lock is set.
  Vcomm_Lock = 0;
  Cmd_Request(node);
  const u8 own = static_cast<u8>(SR_Get(29));
  Vcomm_ModeSet(1, HOST_LOCAL, VMODE_LOCAL, own);
  CmdHost = HOST_LOCAL;
  CmdRun = 255;
  CmdBuf.state = 0;
  NegotiationFlag = 0;
  CmdDataMax = 64;
  u8 b;
  // Leftover output would otherwise be taken as the answer to the first request.
  while (d->DrainTx(Slot(), &b)) {
  }
  d->FlushRx(Slot());
  return 0;
}

u16 MCMD_SendCmd(u8 code, u8 length, u8* data, u32 room, u16* replyLength) {
  SendFrame(code, length, data);
  Rx rx;
  if (code == 4) return Wait(rx, 15000, false);
  if (AnswersWithFrame(code)) {
    rx.buf = data;
    // Without a given room the reply may fill only as many bytes as the request had, because both
    // share the buffer.
    rx.room = room ? room : length;
    const u16 r = Wait(rx, 5000, true);
    if (replyLength) *replyLength = static_cast<u16>(std::min<u32>(rx.length, rx.room));
    return r;
  }
  return Wait(rx, 5000, false);
}

u16 MCMD_SendData(u8 length, const u8* data) {
  SendFrame(0xFF, length, data);
  Rx rx;
  // An empty data frame is allowed 30 s of silence instead of 5 s.
  return Wait(rx, length ? 5000 : 30000, false);
}

u16 MCMD_GetData(u16* length, u8* buffer, u32 room) {
  Rx rx;
  rx.buf = buffer;
  rx.room = room;
  const u16 r = Wait(rx, 5000, true);
  if (length) *length = static_cast<u16>(std::min<u32>(rx.length, room));
  return r;
}

void MCMD_SendCntl(u8 byte) { Stuff(byte); }

void MCMD_Close() {
  if (SerialDriver* d = Port()) d->SetIntrcpt(Slot(), 0);
  Vcomm_ModeSet(1, HOST_SERIAL, VMODE_LOCAL, static_cast<u8>(SR_Get(29)));
  CmdHost = HOST_SERIAL;
  // The local exchange is over and the serial port asked for nothing: the link is
  // free at once, not held for the hold time while every other host is told busy.
  Vcomm_LockSet(0);
}
