#include "core/command.h"
#include "datalog/modem.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "can/net_data.h"
#include "can/talkthrough.h"
#include "can/vexio.h"
#include "can/zelan.h"
#include "comm/enet/dpr.h"
#include "core/cmd_cal.h"
#include "core/console_note.h"
#include "core/crc16.h"
#include "core/datagram.h"
#include "core/fxphost.h"
#include "core/hdisk.h"
#include "core/itemcheck.h"
#include "core/main.h"
#include "core/mcmd.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/services.h"
#include "core/vcomm.h"
#include "iec/library/gravlin_bind.h"
#include "iec/library/retain_carry.h"
#include "iec/runtime/gravlin.h"
#include "iec/runtime/t5host.h"
#include "hmi/objdef.h"
#include "platform/iocfg.h"
#include "platform/candrv.h"
#include "platform/fpga.h"
#include "platform/ioapi.h"
#include "platform/system.h"
#include "platform/timers.h"

CmdBufRec CmdBuf;
u32 CmdHost = 0;
u32 ChkHost = 0;
u8 CmdHostToPlc = 1;
u8 NegotiationFlag = 0;
u16 CmdDataMax = 64;
u8 CmdRun = 255;
u8 CmdMode = 0;
u8 CmdGlobal = 0;
u16 CmdOldIdle = 0;
u8 Cmd_Downloading = 0;
u32 Cmd_OlpBytes = 0;
u8 Cmd_Override = 0;
u32 ProgrammingPort = 0;
u8 is_t5protocol = 0;
u8 OemCode = 0;
const SerialOpenMode zelan_mode = {5, 0, 3, 0, 0, 1};
u8 CmdBaudTimer = TIMER_NONE;

namespace {

// ---------------------------------------------------------------------------
// The reply and baud timers are board software timers (Timer_); a start reads the
// free-running tick first, since Timer_Start takes its last value.

void TimerStart(u8 t, u32 ms) {
  FPGA_GetFrt();
  Timer_Start(t, ms);
}
void TimerRestart(u8 t) {
  FPGA_GetFrt();
  Timer_Start(t, 0);  // the last period again
}
void TimerStop(u8 t) { Timer_Stop(t); }
// An expiry is reported once by the board timer: one seen by a mere running test
// is kept for the command check's step that acts on it.
bool g_baudExpired = false;
bool BaudTimerRunning() {
  const u32 st = Timer_Status(CmdBaudTimer);
  if (st == 4) g_baudExpired = true;
  return st == 3;
}

u16 ReplyTimeout() { return std::max<u16>(SR_Get(137), 500); }
u16 HoldTimeout() { return std::max<u16>(SR_Get(136), 5000); }
u16 DownloadHoldTimeout() { return std::max<u16>(SR_Get(136), 9000); }
u8 OwnId() { return static_cast<u8>(SR_Get(29)); }
// A download or verify is between its item frame and its end.
bool TransferRunning() { return (CmdRun == 3 || CmdRun == 4) && CmdMode != 0; }

// ---------------------------------------------------------------------------
// Byte routing by host link.

SerialDriver* ProgPort() {
  SerialDriver* d = ProgrammingPort < 4 ? &Vcomm_Drv[ProgrammingPort] : nullptr;
  return (d && d->CheckRx && d->mode) ? d : nullptr;
}
bool SerialUsable() {
  SerialDriver* d = ProgPort();
  return d && !Cmd_Override && (d->mode->proto & 15) == 1;
}
int PortSlot() { return static_cast<int>(ProgrammingPort); }
// The cellular modem's socket 1, connected on the programming port, carries the
// programming link in the serial port's place.
constexpr u32 kModemLinkSocket = 1;
bool ModemLink() { return IsModemSocketActive(ProgrammingPort, kModemLinkSocket) == 0; }

bool chkchar(u32 host) {
  switch (host) {
    case HOST_ETHERNET:
      return Etn_CheckRx() != 0;
    case HOST_USB:
      return !is_t5protocol && SCI4_CheckRx(3) == 1;
    case HOST_SERIAL:
      if (ModemLink()) return ModemCheckRecv(kModemLinkSocket) == 1;
      return SerialUsable() && ProgPort()->CheckRx(PortSlot()) == 1;
    case HOST_CAN:
      return Net_CheckRx() != 0;
    case HOST_LOCAL:
      // The local command client feeds the intercepted programming port.
      return ProgPort() && ProgPort()->CheckRx(PortSlot()) == 1;
    default:
      return false;
  }
}
u8 getchar_(u32 host) {
  if (host == HOST_ETHERNET) return static_cast<u8>(Etn_GetRx());
  if (host == HOST_USB) return SCI4_GetRx(3);
  if (host == HOST_SERIAL && ModemLink()) return ModemDataRecv(kModemLinkSocket);
  if (host == HOST_SERIAL && SerialUsable()) return ProgPort()->GetRx(PortSlot());
  if (host == HOST_CAN && Net_CheckRx()) return Net_GetRx();
  if (host == HOST_LOCAL && ProgPort()) return ProgPort()->GetRx(PortSlot());
  return 0;
}
void flushchar(u32 host) {
  if (host == HOST_ETHERNET) Etn_FlushRx();
  if (host == HOST_USB) SCI4_FlushRx(3);
  if (host == HOST_SERIAL && ModemLink()) {
    for (u32 n = 0; n < 2 * 1500 && ModemCheckRecv(kModemLinkSocket) == 1; ++n) ModemDataRecv(kModemLinkSocket);
  } else if (host == HOST_SERIAL && SerialUsable()) {
    ProgPort()->FlushRx(PortSlot());
  }
  if (host == HOST_CAN) Net_FlushRx();
  if (host == HOST_LOCAL && ProgPort()) ProgPort()->FlushRx(PortSlot());
}
void putnchar(u32 host, const u8* buf, u32 n) {
  if (host == HOST_ETHERNET) Etn_PutnTx(buf, n);
  if (host == HOST_USB) SCI4_PutnTx(3, buf, n);
  if (host == HOST_SERIAL && ModemLink()) ModemDataSend(kModemLinkSocket, buf, n, 1);
  else if (host == HOST_SERIAL && SerialUsable()) ProgPort()->PutnTx(PortSlot(), buf, n);
  // (Net_PutTx is kept for the busy answers to waiting nodes.)
  if (host == HOST_CAN) Net_PutnTx(buf, n);
  if (host == HOST_LOCAL && ProgPort()) ProgPort()->PutnTx(PortSlot(), buf, n);
}

// While the local command client holds the link (a clone loading or being made), a
// request on the Ethernet mailbox or the USB port is answered busy at once: left
// unread, it went unanswered for the whole load, its tool waiting out its time-out
// for nothing. (The serial port is the one the local client intercepts.)
void TellOthersBusy() {
  for (const u32 host : {HOST_ETHERNET, HOST_USB}) {
    if ((host == HOST_USB && is_t5protocol) || !chkchar(host)) continue;
    flushchar(host);
    const u8 busy = ANS_BUSY;
    putnchar(host, &busy, 1);
  }
}

// Commands that arrive from the CAN network are read from and answered to the
// network's programming ring, whichever host last ran a command.
u32 ByteHost() { return Vcomm_Mode == VMODE_NETHOST ? HOST_CAN : CmdHost; }
// Bytes read past a host's refusal to tell it from a node id question (see
// get_packet), read again as the start of that host's next request.
struct ReadAgain {
  u32 host = 0;
  u8 n = 0, pos = 0;
  u8 bytes[3] = {};
} g_again;
bool ReadingAgain() {
  if (g_again.pos == g_again.n) return false;
  if (g_again.host == ByteHost()) return true;
  g_again = ReadAgain{};  // another host's, its exchange gone
  return false;
}
bool chkbyte() { return ReadingAgain() || chkchar(ByteHost()); }
u8 getbyte() { return ReadingAgain() ? g_again.bytes[g_again.pos++] : getchar_(ByteHost()); }
void flushbyte() {
  g_again = ReadAgain{};
  flushchar(ByteHost());
}

// ---------------------------------------------------------------------------
// Items of the download, upload and verify commands.

struct Item {
  u8* data = nullptr;     // payload start
  u32 capacity = 0;       // payload room
  u8* header = nullptr;   // block header; null when CRC and length live in registers
  u32 srCrc = 0, srLen = 0;
};

Item BlockItem(u8* block, u32 size, u32 srCrc, u32 srLen) { return Item{block + BLK_HDR, size - BLK_HDR, block, srCrc, srLen}; }

// The row of `file_info` for an item code; data null when the item has no block. No
// row clears its block at an item's start: the item is staged and replaces it whole.
Item ItemInfo(u32 item) {
  switch (item) {
    case 0: return BlockItem(ladder_bl, LADDER_BL_SIZE, 23, 11);
    case 2: return Item{&plc_reg[OFS_FORCE], FORCE_TABLE_SIZE, nullptr, 25, 15};
    case 4: return Item{&plc_reg[OFS_SECURITY], SECURITY_SIZE, nullptr, 28, 21};
    case 5: return BlockItem(io_config_bl, IO_CONFIG_BL_SIZE, 26, 17);
    case 6: return BlockItem(net_config_bl, NET_CONFIG_BL_SIZE, 27, 19);
    case 7: return BlockItem(vex_pgm_bl, VEX_PGM_BL_SIZE, 125, 113);
    case 8: return BlockItem(string_table_bl, STRING_TABLE_BL_SIZE, 126, 115);
    case 9: return Item{bmp_table, BMP_SLOT_SIZE, nullptr, 127, 117};
    case 10: return BlockItem(text_table_bl, TEXT_TABLE_BL_SIZE, 128, 119);
    case 11: return BlockItem(font_table_bl, FONT_TABLE_BL_SIZE, 129, 121);
    case 17: return Item{IoStatusRecord, sizeof IoStatusRecord, nullptr, 0, 0};  // upload only
    case 19: return Item{tinyImage, sizeof tinyImage, nullptr, 0, 0};
    case 20: return BlockItem(promgr_table_bl, PROMGR_BL_SIZE, 130, 123);
    case 21: return BlockItem(sms_table_bl, SMS_BL_SIZE, 147, 143);
    case 22: return BlockItem(datalog_table, DATALOG_BL_SIZE, 0, 0);
    case 24: return BlockItem(report_table, REPORT_BL_SIZE, 0, 0);
    case 25: return BlockItem(recipe_tbl, RECIPE_BL_SIZE, 0, 0);
    case 26: return BlockItem(ladder_olp, LADDER_BL_SIZE, 0, 0);
    case 27: return BlockItem(can2port_tbl, CAN2PORT_BL_SIZE, 0, 0);
    case 28: return BlockItem(audio_tbl, AUDIO_BL_SIZE, 0, 0);
    case 29: return BlockItem(login_tbl, LOGIN_BL_SIZE, 0, 0);
    case 33: return BlockItem(mqtt_tbl, MQTT_BL_SIZE, 0, 0);
    case 34: return BlockItem(retain_tbl, RETAIN_BL_SIZE, 0, 0);
    default: return Item{};
  }
}

// Download, upload and verify statics.
struct Transfer {
  u32 item = 0;
  Item row;
  u8* ptr = nullptr;   // write / read / compare pointer
  u32 room = 0;        // bytes the pointer may still move
  u32 count = 0;       // bytes moved so far
  u32 slotOffset = 0;
  std::array<u8, 36> slotMask{};
  u32 frameLen = 0;    // upload: length of the frame last sent
  u32 tick = 0;
  u8 netIoPending = 0;
};
Transfer g_tx;
u8 g_hdrBuf[BLK_HDR];
// Items put in place since the download panel opened (bit per item code): the
// download is whole only when the tool closes it; until then none of it is
// saved or run.
u64 g_sessionItems = 0;
// The item under way is written here, never over its block: the block is replaced at
// the item's end, once the item is whole and checked. However else the item ends (a
// refusal, its link falling silent, the next command, a client giving it up) the block
// stays as it was. The copy holds at most the item's block room (the largest: item 33's,
// 8 MiB; a bitmap slot's 256 KiB) and is given back at the item's end.
struct StagedItem {
  bool open = false;
  u32 item = 0;
  std::vector<u8> bytes;
};
StagedItem g_staged;

void DropStaged() {
  g_staged.open = false;
  std::vector<u8>().swap(g_staged.bytes);
}

// The bitmaps are one item sent as slots and then the directory's end, which names the
// slots the set keeps: a slot ended is kept aside here, and the directory's end puts
// the whole set in place. A slot put in place alone would stand under a directory
// that describes the bitmap it replaced, and a save would store that pair.
std::array<std::vector<u8>, BMP_SLOTS> g_slots;
u64 g_slotsHeld = 0;

// The slots kept aside without their directory's end are dropped, said with `why`
// ("" when the controller itself starts afresh).
void DropSlots(const char* why) {
  if (!g_slotsHeld) return;
  if (*why) {
    const int n = std::popcount(g_slotsHeld);
    const std::string line = "bitmaps (item 9) cut: " + std::to_string(n) + (n == 1 ? " slot" : " slots") +
                             " came without the directory's end (" + why +
                             "); none was stored, the bitmaps are as they were";
    Console_Note(line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  g_slotsHeld = 0;
  for (std::vector<u8>& v : g_slots) std::vector<u8>().swap(v);
}

// Parses the item-9 slot offset: the map (0xFFFFFFFF) or a slot inside the bitmap area.
bool BitmapTarget(u32 offset, u8** ptr, u32* room) {
  if (offset == 0xFFFFFFFFu) {
    *ptr = rom_map_tbl;
    *room = BMP_MAP_SIZE;
    return true;
  }
  if (offset % BMP_SLOT_SIZE != 0 || offset / BMP_SLOT_SIZE >= BMP_SLOTS) return false;
  *ptr = bmp_table + offset;
  *room = BMP_SLOT_SIZE;
  return true;
}

// ---------------------------------------------------------------------------
// Handlers.

void HostWentOn(bool read);
// A whole frame read while an exchange waited for its next step, left for the next pass
// to take as a request.
bool g_frameWaits = false;

// A request of the link's host read in part or whole before the pass that takes it:
// a frame that ended an exchange, or the bytes read past a refusal.
bool RequestAlreadyRead() { return g_frameWaits || (g_again.pos != g_again.n && g_again.host == ByteHost()); }

void Answer(u8 b) {
  if (!CmdGlobal) putbyte(b);
}
void Done() { CmdRun = 255; }

void do_default() {
  Answer(ANS_REFUSED);
  Done();
}

// An answer sent in frames from g_tx, each acknowledged by the host: the next frame
// goes out and the host's answer is awaited; false when the exchange ended instead.
// Nothing the host sent before a frame goes out answers it: bytes already waiting are
// a request of a host whose wait for the frame ran out (a held pass kept the frame
// back). The exchange ends unsent and the request is read as the next command, from
// its start: taken as the answer, its first byte would end the exchange (a node id
// question's code 9 is the refusal 0x09) and its rest be read as a frame of its own.
bool SendTxFrame() {
  if (chkbyte()) {
    CmdBuf.shortAnswer = 0;
    Done();
    return false;
  }
  g_tx.frameLen = std::min<u32>(CmdDataMax, g_tx.room);
  put_packet(0xFF, g_tx.frameLen, g_tx.ptr);
  CmdBuf.shortAnswer = 1;
  CmdBuf.state = 0;
  TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
  return true;
}

// The host's answer to the frame sent is there (in CmdBuf.code). A node id question
// that came instead (its host's wait ran out as the frame went out) ends the exchange
// and is read as the next request, whole: false then, as while nothing came.
bool TxFrameAnswerCame() {
  const int got = get_packet();
  if (got == 2) HostWentOn(true);
  return got == 1;
}

// The host's answer to a frame: true when a frame is to go (the same one again after a
// damaged one, else the next); false when the transfer ends (after its empty last frame,
// or a refusal; anything else leaves the host's rest unread).
bool TxFrameAnswered() {
  CmdBuf.shortAnswer = 0;
  const u8 b = CmdBuf.code;
  if (b == ANS_BADFRAME) return true;
  if (b == ANS_ACK && g_tx.frameLen) {
    g_tx.ptr += g_tx.frameLen;
    g_tx.room -= g_tx.frameLen;
    return true;
  }
  if (b != ANS_ACK && b != ANS_REFUSED) flushbyte();
  return false;
}

// CAN talk-through on port 2: received frames (asked again while mode 1 waits).
void zelan_can_talkthrough_rx_can_packet_cmd() {
  u8 reply[TALK_REPLY_MAX];
  const u8 mode = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
  const u32 n = CAN2_TalkthruRX(mode, reply);
  if (!n) return;
  put_packet(0xFF, n, reply);
  Done();
}

void zelan_can_talkthrough_cmd() {
  const u8 sub = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
  const u32 n = CmdBuf.length > 2 ? CmdBuf.length - 2u : 0;
  Answer(CAN2_TalkthruCMD(sub, CmdBuf.data + 2, n) ? ANS_ACK : ANS_BADFRAME);
  Done();
}

// Discovery and numbering of the remote I/O bases.
void vexio_auto_populate() {
  const VexioAutoPopResult r = vexio_auto_populate_step(CmdBuf.data, CmdBuf.length, &CmdMode);
  switch (r.kind) {
    case VexioAutoPopResult::Wait: return;
    case VexioAutoPopResult::Byte: Answer(r.byte); break;
    case VexioAutoPopResult::Frame: put_packet(0xFF, r.length, r.data); break;
    default: break;
  }
  Done();
}

void get_mode() {
  const u8 m = OLPMode ? 3 : static_cast<u8>(SR_Get(5));
  put_packet(0xFF, 1, &m);
  Done();
}

void set_mode() {
  const u8 mode = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
  if (Cmd_Downloading && mode == 2) {
    // The tool that opened the download has not closed it: part of a program
    // never runs (and is not saved); the download's end or its time-out decides.
    Console_Note("mode 2 refused: a download is open and not complete");
    Answer(ANS_REFUSED);
    Done();
    return;
  }
  OLPMode = 0;
  if (mode == 3) {
    SR_Put(193, 0);
    OLPMode = 1;
  } else {
    SetPlcMode(mode);
  }
  Answer(ANS_ACK);
  Done();
}

void get_version() {
  const u16 type = SR_Get(37), ver = SR_Get(38);
  if (type < 255) {
    const u8 r[3] = {static_cast<u8>(type), static_cast<u8>(ver / 100), static_cast<u8>(ver % 100)};
    put_packet(0xFF, 3, r);
  } else {
    const u8 r[5] = {0xFF, static_cast<u8>(ver / 100), static_cast<u8>(ver % 100), static_cast<u8>(type),
                     static_cast<u8>(type >> 8)};
    put_packet(0xFF, 5, r);
  }
  Done();
}

void get_local_id() {
  const u8 id = OwnId();
  put_packet(0xFF, 1, &id);
  Done();
}

void set_local_id() {
  const u8 id = CmdBuf.length ? CmdBuf.data[0] : 0;
  u8 answer = ANS_ACK;
  if (id >= 1 && id <= 253 && id != OwnId()) {
    u8 v[2];
    LE_Put16(v, id);
    if (PlcReg_Set(SR_Addr(29), v, 16)) {
      if (Vcomm_Mode == VMODE_LOCAL) Vcomm_ModeSet(1, Vcomm_Host, VMODE_LOCAL, id);
    } else {
      answer = ANS_REFUSED;  // the register write refused the id
    }
  }
  putbyte(answer);
  Done();
}

// Global data words of a node record: digital 4 from byte 12, analog 32 from byte 24.
u8* GlobalWord(u8 node, bool analog, u32 index, u32 count) {
  const u32 limit = analog ? 32 : 4;
  if (index >= limit || count > limit - index) return nullptr;
  return &Net_Data[node][(analog ? 24 : 12) + 2 * index];
}

void get_global_data() {
  switch (CmdMode) {
    case 0: {
      if (CmdBuf.length < 2 || CmdBuf.data[1] != 1) {
        do_default();
        return;
      }
      const bool analog = CmdBuf.length >= 3 && CmdBuf.data[2] != 0;
      const u32 count = CmdBuf.length >= 4 ? CmdBuf.data[3] : 1;
      const u32 first = CmdBuf.length >= 5 ? CmdBuf.data[4] : 0;
      u8* p = GlobalWord(CmdBuf.data[0], analog, first, count);
      if (!p) {
        do_default();
        return;
      }
      g_tx.ptr = p;
      g_tx.room = 2 * count;
      putbyte(ANS_ACK);
      CmdMode = 1;
      [[fallthrough]];
    }
    case 1:
      if (SendTxFrame()) CmdMode = 2;
      return;
    case 2:
      if (!TxFrameAnswerCame()) return;
      if (TxFrameAnswered()) {
        CmdMode = 1;
      } else {
        Done();
      }
      return;
    default:
      Done();
  }
}

void set_global_data() {
  if (CmdBuf.length < 3) {
    do_default();
    return;
  }
  const bool analog = CmdBuf.length >= 4 && CmdBuf.data[3] != 0;
  const u32 index = CmdBuf.length >= 5 ? CmdBuf.data[4] : 0;
  u8* p = GlobalWord(CmdBuf.data[0], analog, index, 1);
  if (!p) {
    do_default();
    return;
  }
  p[0] = CmdBuf.data[1];
  p[1] = CmdBuf.data[2];
  if (S_Get(2)) {
    if (analog)
      Net_PutAQG(CmdBuf.data[0], static_cast<u16>(index), 1);
    else
      Net_PutQG(CmdBuf.data[0], static_cast<u16>(index), 1);
  }
  putbyte(ANS_ACK);
  Done();
}

void protect_nvram() {
  Answer(ANS_ACK);
  Done();
}

void reset_plc() {
  putbyte(ANS_ACK);
  Delay(100);  // the answer leaves before the board restarts
  SYS_WarmReset("asked over the programming link (command 20)");
}

// Register address of a get/set request and where its value bytes start.
bool ParseAddress(u32* address, u32* valueAt) {
  if (CmdBuf.length < 4) return false;
  const u16 a = LE_Get16(&CmdBuf.data[2]);
  if (a == 1776 || a == 1777) {
    if (CmdBuf.length < 6) return false;
    *address = (a == 1776 ? 0x10000u : 0x20000u) + LE_Get16(&CmdBuf.data[4]);
    *valueAt = 6;
  } else if (a == 0) {
    if (CmdBuf.length < 8) return false;
    *address = LE_Get32(&CmdBuf.data[4]);
    *valueAt = 8;
  } else {
    *address = a;
    *valueAt = 4;
  }
  return true;
}

}  // namespace

namespace {
// The pseudo address through which the programming tool saves and restores the
// IEC application's retained variables.
constexpr u32 kIecRetainBackup = 0xC0000000u;

bool IecBackupAddress(u32 address) {
  return address == kIecRetainBackup && GravlinRuntime && gravlin_variables_enumerateded;
}
}  // namespace

void get_plc_reg() {
  u32 address = 0, at = 0;
  const u32 bits = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
  if (!ParseAddress(&address, &at)) {
    do_default();
    return;
  }
  if (IecBackupAddress(address)) {
    t5_reg_store_backup();
    putbyte(ANS_ACK);
    Done();
    return;
  }
  if (bits == 1) {
    u8 v = 0;
    if (!PlcReg_Get(&v, address, 1)) {
      putbyte(ANS_BADFRAME);
    } else {
      put_packet(0xFF, 1, &v);
    }
    Done();
    return;
  }
  const u8* p = PlcReg_Ptr(address, bits);
  if (!p) {
    putbyte(ANS_BADFRAME);
    Done();
    return;
  }
  u8 out[32];
  const u32 n = bits / 8;
  std::memcpy(out, p, n);
  if (address == SR_Addr(5) && OLPMode && n >= 2) LE_Put16(out, 3);
  put_packet(0xFF, n, out);
  Done();
}

void set_plc_reg() {
  u32 address = 0, at = 0;
  const u32 bits = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
  if (CmdBuf.length >= 2 && bits == 0) {
    PlcRegClear();
    putbyte(ANS_ACK);
    Done();
    return;
  }
  if (ParseAddress(&address, &at) && IecBackupAddress(address)) {
    t5_reg_load_backup();
    putbyte(ANS_ACK);
    Done();
    return;
  }
  const u32 need = bits == 1 ? 1 : bits / 8;
  if (!ParseAddress(&address, &at) || CmdBuf.length < at + need || (bits != 1 && bits % 8)) {
    putbyte(ANS_REFUSED);
    Done();
    return;
  }
  // %S1..%S8 are the controller's own status bits (first scan, network and I/O OK,
  // clock bits, always on): it sets them again every pass, so a tool's write would
  // be a value the program never sees.
  if (address < ADDR_S + 8 && address + (bits > 1 ? bits : 1) > ADDR_S) {
    putbyte(ANS_REFUSED);
    Done();
    return;
  }
  const u8* value = &CmdBuf.data[at];
  if ((address == SR_Addr(34) || address == SR_Addr(30)) && bits == 16) {
    // The write re-initialises the port: the answer goes first, so the value is
    // checked against the register's limits beforehand.
    u16 lo = 0, hi = 0;
    VmDbWordSR_MinMax(&lo, &hi, address == SR_Addr(34) ? 34 : 30);
    const u16 v = LE_Get16(value);
    if (v < lo || v > hi) {
      putbyte(ANS_REFUSED);
      Done();
      return;
    }
    putbyte(ANS_ACK);
    PlcReg_Set(address, value, bits);
    Done();
    return;
  }
  putbyte(PlcReg_Set(address, value, bits) ? ANS_ACK : ANS_REFUSED);
  Done();
}

namespace {

bool ClosePanel(bool save);

void set_comm_lock() {
  const u8 op = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0xFF;
  if (op == 0) NetIoConfig();
  if (op == 0) Vcomm_LockSet(4);
  if (op == 1) Vcomm_LockSet(3);
  if (CmdBuf.length >= 4) {
    const u16 t = LE_Get16(&CmdBuf.data[2]);
    if (t >= 500) {
      SR_Put(136, t);
      if (CmdBuf.length == 4) SR_Put(137, t);
    }
    if (CmdBuf.length == 6 && LE_Get16(&CmdBuf.data[4]) >= 500) SR_Put(137, LE_Get16(&CmdBuf.data[4]));
    if (Vcomm_Host != HOST_CAN && !BaudTimerRunning()) TimerStart(CmdBaudTimer, DownloadHoldTimeout());
  }
  if (op == 0) DropSlots("the link was released first");
  // A release ends a held download: it is answered once the program is stored, and
  // refused when it could not be (the stored program is then in force again).
  if (op == 0 && Cmd_Downloading) {
    Answer(ClosePanel(true) ? ANS_ACK : ANS_REFUSED);
    Done();
    return;
  }
  Answer(ANS_ACK);
  if (op == 0) CmdPanel(1, 0);
  Done();
}

void get_baud_rate() {
  SerialDriver* d = ProgPort();
  const u8 b = d ? d->mode->baud : zelan_mode.baud;
  put_packet(0xFF, 1, &b);
  Done();
}

void set_baud_rate() {
  putbyte(ANS_ACK);
  SerialDriver* d = ProgPort();
  if (CmdHost != HOST_USB && d && CmdBuf.length >= 2) {
    for (int i = 0; i < 10000 && !d->EmptyTx(PortSlot()); ++i) Delay(1);
    SerialOpenMode m = *d->mode;
    m.baud = CmdBuf.data[1];
    d->Open(PortSlot(), &m);
    if ((m.proto & 15) == (zelan_mode.proto & 15) && m.baud != zelan_mode.baud)
      TimerStart(CmdBaudTimer, DownloadHoldTimeout());
    else
      TimerStop(CmdBaudTimer);
  }
  Done();
}

void DatagramArgs(u8* entry, u16* key, u16* words, u32* n) {
  *entry = CmdBuf.data[1];
  *key = LE_Get16(&CmdBuf.data[2]);
  *n = std::min<u32>((CmdBuf.length - 4) / 2, CMD_DATA_MAX / 2);
  for (u32 i = 0; i < *n; ++i) words[i] = LE_Get16(&CmdBuf.data[4 + 2 * i]);
}

void cmd_datagram(int op) {
  if (CmdBuf.length < 4) {
    do_default();
    return;
  }
  u8 entry = 0;
  u16 key = 0, words[CMD_DATA_MAX / 2];
  u32 n = 0;
  DatagramArgs(&entry, &key, words, &n);
  switch (op) {
    case 31:
      putbyte(Datagram_Delete(entry, key) == 255 ? ANS_REFUSED : ANS_ACK);
      break;
    case 32: {
      const u8 r = Datagram_Create(entry, key, words, n);
      put_packet(0xFF, 1, &r);
      break;
    }
    case 33:
      putbyte(Datagram_Write(entry, key, words, n) == 255 ? ANS_REFUSED : ANS_ACK);
      break;
    case 34: {
      u16 out[DG_WORDS];
      const u8 r = Datagram_Read(entry, key, out);
      if (r == 255) {
        putbyte(ANS_REFUSED);
      } else {
        u8 bytes[2 * DG_WORDS];
        for (u32 i = 0; i < r; ++i) LE_Put16(&bytes[2 * i], out[i]);
        put_packet(0xFF, 2u * r, bytes);
      }
      break;
    }
  }
  Done();
}
void cmd_datagram_delete() { cmd_datagram(31); }
void cmd_datagram_create() { cmd_datagram(32); }
void cmd_datagram_write() { cmd_datagram(33); }
void cmd_datagram_read() { cmd_datagram(34); }

void cmd_negotiation() {
  const u16 s = CmdBuf.length >= 3 ? LE_Get16(&CmdBuf.data[1]) : 0;
  if (CmdHost == HOST_SERIAL && s >= 64 && s <= CMD_DATA_MAX) {
    CmdDataMax = s;
    NegotiationFlag = s == 64 ? 0 : 1;
    putbyte(ANS_ACK);
  } else {
    putbyte(ANS_REFUSED);
  }
  Done();
}

void t5_debug_switch() {
  // Without an IEC application nobody would answer the runtime's protocol on the
  // link: the switch is refused rather than acknowledged and then dropped.
  if (!T5_LinkServed()) {
    putbyte(ANS_REFUSED);
    Done();
    return;
  }
  putbyte(ANS_ACK);
  if (CmdHost == HOST_SERIAL || CmdHost == HOST_USB) {
    TimerStop(CmdBaudTimer);
    if (CmdHost == HOST_SERIAL && ProgPort()) {
      SerialOpenMode* m = ProgPort()->mode;
      m->proto = static_cast<u8>((m->proto & 0xF0) | 6);
    }
    is_t5protocol = 1;
    T5_Connect_Serial();
  } else if (CmdHost == HOST_ETHERNET) {
    T5_Connect_Ethernet();
  }
  Done();
}

// --- Download --------------------------------------------------------------

bool ClosePanel(bool save);

// A download that did not finish is dropped whole: the blocks it put in place are
// taken back from the stored program (those the stored program lacks fail the block
// check and get their defaults), and nothing is saved. The graphics are checked as
// loaded, never defaulted whole: the stored screens run again. A download that put
// nothing in place leaves every block as it stands.
void DropDownload(const std::string& line) {
  if (g_sessionItems) {
    for (u32 item = 0; item < 64; ++item) {
      if (!(g_sessionItems >> item & 1)) continue;
      const Item r = ItemInfo(item);
      if (r.header) Blk_SetHeader(r.header, 0xFFFF, 0xFFFFFFFFu);
      if (item == 9) LE_Put32(rom_map_tbl + 516, 0);
    }
    g_sessionItems = 0;
    LoadProgram();
    nvram_init(0, 0, 0);
  }
  Console_Note(line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
  ClosePanel(false);
}

void DiscardDownload() { DropDownload("download incomplete: not saved, the stored program is in force again"); }

// How an item ended other than whole.
enum class ItemCut { Refused, Silence, NextCommand, LinkDown, GivenUp };

// "screens (item 7)"; "item 9" for an item the checks do not name.
std::string ItemWords(u32 item) {
  const char* name = Item_CheckName(item);
  return name ? std::string(name) + " (item " + std::to_string(item) + ")" : "item " + std::to_string(item);
}

// The one end of an item that does not end whole, whatever ended it: nothing of it was
// put in place, its block stands as it was (the screens and the scan never saw it). A
// download the panel holds has lost one of its items: it is dropped whole (a silence
// first stops the I/O and shows the abort for a while). Bitmap slots kept aside are
// part of an item not ended either: their directory's end will not come from this
// exchange, and one from a later exchange must not put them in place. A refusal was
// said by its caller; any other end is said here.
void ItemNotWhole(ItemCut cut) {
  const char* why = cut == ItemCut::Silence       ? "no frame came within the link's reply time-out"
                    : cut == ItemCut::NextCommand ? "a new command came before its end"
                    : cut == ItemCut::LinkDown    ? "its link went down (the CAN network is bus-off)"
                    : cut == ItemCut::GivenUp     ? "the local command client gave it up"
                                                  : "an item was refused";
  if (g_staged.open) {
    const u32 item = g_staged.item;
    DropStaged();
    if (item == 9) DropSlots("a piece of them did not end whole");
    if (item == 27) CANOpen2_dwnld = 0;  // the configuration in place is the one in use
    if (cut != ItemCut::Refused) {
      const std::string line = ItemWords(item) + " cut: " + why + "; nothing of it was stored, the block is as it was";
      Console_Note(line.c_str());
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  DropSlots(why);
  if (!Cmd_Downloading) return;
  if (cut == ItemCut::Silence) IoStop();
  VID_DnldHalted();
  if (cut == ItemCut::Silence) Delay(2000);
  DiscardDownload();
}

// A command from the host while its exchange waits for the next step: the host went
// on, and the exchange is over (an item under way is cut). Every link ends it here: a
// unit of a message link as it starts, a frame of a byte stream once read (`read`: it
// is then taken as the next request, never passed over unanswered).
void HostWentOn(bool read) {
  if (CmdRun == 4) ItemNotWhole(ItemCut::NextCommand);
  CmdBuf.shortAnswer = 0;
  CmdRun = 255;
  g_frameWaits = read;
}

// An item refused in words: the console says why, the host is told, the item ends.
void RefuseItem(const std::string& line) {
  putbyte(ANS_REFUSED);
  Done();
  Console_Note((line + "; the stored program is kept").c_str());
  std::fprintf(stderr, "%s; the stored program is kept\n", line.c_str());
  ItemNotWhole(ItemCut::Refused);
}

// An item's bytes as they stand for the checks of items read together: the stored
// block, or the item being ended (its staged bytes). False for an item that holds
// nothing (an erased header).
bool g_endingItem = false;
bool BytesAsStored(u32 item, const u8** data, u32* len) {
  if (g_endingItem && item == g_staged.item) {
    *data = g_staged.bytes.data();
    *len = static_cast<u32>(g_staged.bytes.size());
    return true;
  }
  const Item r = ItemInfo(item);
  if (!r.header || Blk_Len(r.header) > r.capacity) return false;
  *data = r.data;
  *len = Blk_Len(r.header);
  return true;
}

// The staged item, whole and checked, takes its block's place.
void PlaceItem() {
  const u32 item = g_tx.item, count = static_cast<u32>(g_staged.bytes.size());
  const Item& r = g_tx.row;
  const u8* bytes = g_staged.bytes.data();
  if (item == 9 && g_tx.ptr != rom_map_tbl) {
    const u32 k = g_tx.slotOffset / BMP_SLOT_SIZE;
    g_slots[k] = std::move(g_staged.bytes);
    g_slotsHeld |= u64{1} << k;
  } else if (item == 9) {
    // The slots kept aside take their places, and the directory is rebuilt from the
    // slots: slots outside the mask are emptied.
    for (u32 k = 0; k < BMP_SLOTS; ++k) {
      if (!(g_slotsHeld >> k & 1)) continue;
      const std::vector<u8>& slot = g_slots[k];
      if (!slot.empty()) nv_write(bmp_table + k * BMP_SLOT_SIZE, slot.data(), static_cast<u32>(slot.size()));
      LE_Put32(ram_map_tbl + 8 * k, crc16(slot.data(), static_cast<u32>(slot.size())));
      LE_Put32(ram_map_tbl + 8 * k + 4, static_cast<u32>(slot.size()));
    }
    DropSlots("");
    u32 total = 0;
    const u8 zeros[8] = {};
    for (u32 k = 0; k < BMP_SLOTS; ++k) {
      const u32 word = LE_Get32(&g_tx.slotMask[4 * (k / 32)]);
      if (word & (1u << (k % 32))) {
        total += LE_Get32(ram_map_tbl + 8 * k + 4);
      } else {
        std::memset(bmp_table + k * BMP_SLOT_SIZE, 0, 8);
        LE_Put32(ram_map_tbl + 8 * k, crc16(zeros, 8));
        LE_Put32(ram_map_tbl + 8 * k + 4, 8);
      }
    }
    if (total == 0) {
      // No bitmap at all: the directory a program without bitmaps has (every slot its
      // 8 zero bytes, counted), which the start takes. A total of none would be read
      // there as a damaged directory, and the bitmaps dropped at the next start.
      nv_whole_default_row(ROW_BITMAPS);
    } else {
      const u16 crc = crc16(ram_map_tbl, 512);
      LE_Put16(ram_map_tbl + 512, crc);
      LE_Put16(ram_map_tbl + 514, 0);
      LE_Put32(ram_map_tbl + 516, total);
      SR_Put32(117, total);
      SR_Put(127, crc);
      std::memcpy(rom_map_tbl, ram_map_tbl, BMP_MAP_SIZE);
    }
  } else if (r.data) {
    // The values and the configuration as they stand, for carrying them over.
    if (item == 34) CopyToRamRetain(plc_reg, retain_tbl, old_reg, copy_retain_tbl);
    if (count) nv_write(r.data, bytes, count);
    const u16 crc = crc16(bytes, count);
    if (r.header) {
      u8 hdr[BLK_HDR];
      LE_Put16(hdr, crc);
      LE_Put16(hdr + 2, 0);
      LE_Put32(hdr + 4, count);
      nv_write(r.header, hdr, BLK_HDR);
    }
    if (r.srCrc) SR_Put(r.srCrc, crc);
    if (r.srLen) SR_Put32(r.srLen, count);
  }
  DropStaged();
  if (Cmd_Downloading) g_sessionItems |= u64{1} << item;
}

void EndItem() {
  const u32 item = g_tx.item;
  const u8* bytes = g_staged.bytes.data();
  const u32 count = static_cast<u32>(g_staged.bytes.size());
  char why[120];
  // Outside a download the panel holds (on-line mode), the item ends its download
  // here: it is read against the stored items the start reads it with.
  std::string apart;
  if (!Cmd_Downloading && item != 9) {
    g_endingItem = true;
    const bool together = Items_CheckTogether(u64{1} << item, BytesAsStored, &apart);
    g_endingItem = false;
    if (together) apart.clear();
  }
  // An item the start would not take whole (a file cut short, a damaged one) is
  // refused in words before it stands for the stored one.
  const bool whole = Item_Check(item, bytes, count, why, sizeof why);
  if (!whole || !apart.empty()) {
    RefuseItem(whole ? apart : ItemWords(item) + " refused: " + why);
    return;
  }
  PlaceItem();
  switch (item) {
    case 0:
      SR_Put(4, SR_Get(4) & static_cast<u16>(~(0x0004 | 0x0100)));
      NV_EditorFeatures = nv_get_features();
      break;
    case 2:
      std::memcpy(io_force, &plc_reg[OFS_FORCE], std::min<u32>(g_tx.count, FORCE_TABLE_SIZE));
      // Forces changed on a running controller are kept at once: a crash before the
      // next mode change would bring back the table as it was.
      if (!Cmd_Downloading) AutoSaveRegisters();
      break;
    case 4:
      Etn_UpdateSecurity();
      break;
    case 5:
      // The network configuration stays as stored: a tool that has a new one
      // sends it next, and one that sends the I/O configuration alone keeps it.
      g_tx.netIoPending = 1;
      break;
    case 6:
      g_tx.netIoPending = 1;
      NetIoConfig();
      break;
    case 19:
      SaveAndSetMACID();
      break;
    case 27:
      CANOpen2_dwnld = 0;
      Plc_Net2Init();
      break;
    case 34:
      if (RetainVariableCheck(retain_tbl + BLK_HDR) == 0)
        CheckRetainVariableNameMatch(retain_tbl + BLK_HDR, copy_retain_tbl + BLK_HDR, RETAIN_BL_SIZE - BLK_HDR,
                                     RETAIN_BL_SIZE - BLK_HDR);
      break;
    default:
      break;
  }
  // Without the link held the item ends its download: answered once it is stored.
  putbyte((Vcomm_Lock & 2) || ClosePanel(true) ? ANS_ACK : ANS_REFUSED);
  Done();
}

void download_memory() {
  if (CmdMode == 0) {
    u32 item = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
    if (OLPMode && item == 0) item = 26;
    const Item row = ItemInfo(item);
    if (item == 3 || item == 17 || item > 34 || !row.data) {
      do_default();
      return;
    }
    // One whose exchange ended without its end is over: this is the next command.
    if (g_staged.open) ItemNotWhole(ItemCut::NextCommand);
    if (item != 9) DropSlots(("another item (" + std::to_string(item) + ") came first").c_str());
    const u8 pending = g_tx.netIoPending;
    g_tx = Transfer{};
    g_tx.netIoPending = pending;
    g_tx.item = item;
    g_tx.row = row;
    g_tx.ptr = row.data;
    g_tx.room = row.capacity;
    if (item == 9) {
      if (CmdBuf.length < 6 || !BitmapTarget(LE_Get32(&CmdBuf.data[2]), &g_tx.ptr, &g_tx.room)) {
        do_default();  // a slot offset outside the bitmap area
        return;
      }
      g_tx.slotOffset = LE_Get32(&CmdBuf.data[2]);
      const u32 maskLen = std::min<u32>(CmdBuf.length - 6, g_tx.slotMask.size());
      std::memcpy(g_tx.slotMask.data(), &CmdBuf.data[6], maskLen);
    }
    if (!(item == 2 || OLPMode)) CmdPanel(0, item);
    // Staged, not erased: the block stands as it is until the item's end puts the
    // item in its place.
    g_staged.open = true;
    g_staged.item = item;
    g_staged.bytes.clear();
    g_staged.bytes.reserve(g_tx.room);
    if (item == 27) CANOpen2_dwnld = 1;
    CmdMode = 1;
    putbyte(ANS_ACK);
    TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
    return;
  }
  if (!get_packet()) return;
  if (CmdBuf.code != 0xFF) return HostWentOn(true);
  if (!(g_tx.item == 2 || OLPMode)) VID_DnldUpdate();
  const u32 len = CmdBuf.length;
  if (len == 0) {
    EndItem();
    return;
  }
  if (len > g_tx.room - g_tx.count) {
    RefuseItem(ItemWords(g_tx.item) + " refused: more than the " + std::to_string(g_tx.room) + " bytes its block holds");
    return;
  }
  g_staged.bytes.insert(g_staged.bytes.end(), CmdBuf.data, CmdBuf.data + len);
  g_tx.count += len;
  if (g_tx.item == 26) Cmd_OlpBytes += len;
  putbyte(ANS_ACK);
  TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
}

// --- Upload ----------------------------------------------------------------

void upload_memory() {
  switch (CmdMode) {
    case 0: {
      const u32 item = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
      const Item row = ItemInfo(item);
      if (item > 34 || !row.data) {
        do_default();
        return;
      }
      g_tx.item = item;
      if (item == 9) {
        const u32 offset = CmdBuf.length >= 6 ? LE_Get32(&CmdBuf.data[2]) : 0xFFFFFFFFu;
        if (!BitmapTarget(offset, &g_tx.ptr, &g_tx.room)) {
          do_default();
          return;
        }
        if (offset == 0xFFFFFFFFu) {
          g_tx.room = 512;
        } else {
          const u32 want = CmdBuf.length >= 10 ? LE_Get32(&CmdBuf.data[6]) : 0;
          g_tx.room = std::min<u32>(want, BMP_SLOT_SIZE);
        }
      } else if (CmdBuf.length >= 3 && CmdBuf.data[2]) {
        if (row.header) {
          g_tx.ptr = row.header;
        } else {
          LE_Put16(g_hdrBuf, row.srCrc ? SR_Get(row.srCrc) : 0);
          LE_Put16(g_hdrBuf + 2, 0);
          LE_Put32(g_hdrBuf + 4, row.srLen ? SR_Get32(row.srLen) : row.capacity);
          g_tx.ptr = g_hdrBuf;
        }
        g_tx.room = BLK_HDR;
      } else {
        const u32 stored = row.header ? Blk_Len(row.header) : (row.srLen ? SR_Get32(row.srLen) : row.capacity);
        g_tx.ptr = row.data;
        g_tx.room = std::min(stored, row.capacity);  // an erased header never reads past the block
      }
      g_tx.tick = FPGA_GetFrt();
      putbyte(ANS_ACK);
      CmdMode = 1;
      return;
    }
    case 1:
      if (FPGA_GetFrt() - g_tx.tick < 2500) return;
      CmdMode = 2;
      [[fallthrough]];
    case 2:
      if (SendTxFrame()) CmdMode = 3;
      return;
    case 3:
      if (!TxFrameAnswerCame()) return;
      if (CmdBuf.code == ANS_ACK && Vcomm_Host != HOST_CAN && BaudTimerRunning()) TimerRestart(CmdBaudTimer);
      if (TxFrameAnswered()) {
        CmdMode = 2;
      } else {
        Done();
      }
      return;
    default:
      Done();
  }
}

// --- Verify ----------------------------------------------------------------

void verify_memory() {
  if (CmdMode == 0) {
    const u32 item = CmdBuf.length >= 2 ? CmdBuf.data[1] : 0;
    const Item row = ItemInfo(item);
    if (item == 3 || item == 17 || item > 34 || !row.data) {
      do_default();
      return;
    }
    CmdPanel(1, item);
    g_tx.item = item;
    g_tx.ptr = row.data;
    g_tx.room = row.capacity;
    if (item == 9 && (CmdBuf.length < 6 || !BitmapTarget(LE_Get32(&CmdBuf.data[2]), &g_tx.ptr, &g_tx.room))) {
      do_default();
      return;
    }
    g_tx.count = 0;
    putbyte(ANS_ACK);
    CmdMode = 2;
    TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
    return;
  }
  if (!get_packet()) return;
  if (CmdBuf.code != 0xFF) return HostWentOn(true);
  const u32 len = CmdBuf.length;
  if (len == 0) {
    putbyte(ANS_ACK);
    Done();
    return;
  }
  const bool same = len <= g_tx.room - g_tx.count && std::memcmp(g_tx.ptr + g_tx.count, CmdBuf.data, len) == 0;
  g_tx.count += std::min(len, g_tx.room - g_tx.count);
  if (!same) {
    putbyte(ANS_REFUSED);
    Done();
    return;
  }
  putbyte(ANS_ACK);
}

// ---------------------------------------------------------------------------
// The command table.

using Handler = void (*)();
struct CmdRow {
  Handler handler;
  u8 route;
  u8 zero;
  u8 anyNode;
  u8 broadcast;
};

constexpr std::array<CmdRow, 101> MakeTable() {
  std::array<CmdRow, 101> t{};
  for (auto& r : t) r = {do_default, 0, 0, 0, 0};
  auto set = [&](u32 code, Handler h, u8 route, u8 any = 0, u8 bc = 0) { t[code] = {h, route, 0, any, bc}; };
  set(1, get_mode, 1);
  set(2, set_mode, 0, 0, 1);
  set(3, verify_memory, 2);
  set(4, download_memory, 2);
  set(5, upload_memory, 3);
  set(6, do_default, 1);
  set(7, do_default, 1);
  set(8, get_version, 1);
  set(9, get_local_id, 1, 1);
  set(10, set_local_id, 0, 1);
  set(11, get_global_data, 3, 1);
  set(12, set_global_data, 0, 1);
  set(13, do_default, 1);
  for (u32 c = 15; c <= 18; ++c) set(c, do_default, 1);
  set(19, protect_nvram, 0, 0, 1);
  set(20, reset_plc, 0);
  set(22, get_plc_reg, 1);
  set(23, cal_module, 1);
  set(24, set_plc_reg, 0, 0, 1);
  set(25, set_comm_lock, 0);
  set(26, get_baud_rate, 1);
  set(27, set_baud_rate, 0);
  set(28, parse_fxp_cmd, 1);
  set(29, write_fxp_data, 0);
  set(30, read_fxp_data, 1);
  set(31, cmd_datagram_delete, 0);
  set(32, cmd_datagram_create, 1);
  set(33, cmd_datagram_write, 0);
  set(34, cmd_datagram_read, 1);
  set(35, cmd_negotiation, 0);
  set(36, zelan_can_talkthrough_rx_can_packet_cmd, 1);
  set(37, zelan_can_talkthrough_cmd, 0);
  set(100, vexio_auto_populate, 0);
  set(38, t5_debug_switch, 0);
  return t;
}
const std::array<CmdRow, 101> CmdInfo = MakeTable();

}  // namespace

// ---------------------------------------------------------------------------

u8 Cmd_CheckByte(u8 code, const u8* data, u32 length) {
  u32 sum = Cmd_Seed() + code;
  if (length > 254) {
    sum += 0xFF + (length & 0xFF) + ((length >> 8) & 0xFF);
  } else {
    sum += length;
  }
  for (u32 i = 0; i < length; ++i) sum += data[i];
  return static_cast<u8>(256 - (sum & 0xFF));
}

void putbyte(u8 b) { putnchar(ByteHost(), &b, 1); }

// A whole frame (code, length, data, check byte) into `frame`; its size.
u32 BuildFrame(u8 code, u32 length, const u8* data, u8* frame) {
  if (length > 0xFFFF) length = 0xFFFF;
  const bool ext = NegotiationFlag || length > 254;
  u32 n = 0;
  u8 sum = static_cast<u8>(Cmd_Seed() + code);
  frame[n++] = code;
  if (ext) {
    frame[n++] = 0xFF;
    frame[n++] = static_cast<u8>(length);
    frame[n++] = static_cast<u8>(length >> 8);
    sum = static_cast<u8>(sum + 0xFF + (length & 0xFF) + (length >> 8));
  } else {
    frame[n++] = static_cast<u8>(length);
    sum = static_cast<u8>(sum + length);
  }
  const u32 body = std::min<u32>(length, CMD_DATA_MAX);
  for (u32 i = 0; i < body; ++i) {
    frame[n++] = data[i];
    sum = static_cast<u8>(sum + data[i]);
  }
  frame[n++] = static_cast<u8>(-sum);
  return n;
}

void put_packet(u8 code, u32 length, const u8* data) {
  std::array<u8, CMD_DATA_MAX + 6> frame;
  const u32 n = BuildFrame(code, length, data, frame.data());
  putnchar(ByteHost(), frame.data(), n);
  if (NegotiationFlag && code == 0xFF && length == 0) {
    NegotiationFlag = 0;
    CmdDataMax = 64;
  }
}

namespace {
// The single answer byte awaited is in CmdBuf.code.
int ShortAnswerTaken() {
  TimerStop(CmdBuf.replyTimer);
  NegotiationFlag = 0;
  CmdDataMax = 64;
  return 1;
}

// A node id question's data: at most the node it asks.
constexpr u16 kQuestionDataMost = 1;

// The bytes after a 0x09 where a frame's answer was awaited (CmdBuf.data, `count` of
// them) with `b` added: 0 more are needed, 1 the 0x09 was the host's refusal (its
// bytes after it are read again as the start of the next request), 2 it began a node
// id question, now whole in CmdBuf.
int RefusalOrQuestion(u8 b) {
  CmdBuf.data[CmdBuf.count++] = b;
  CmdBuf.sum = static_cast<u8>(CmdBuf.sum + b);
  const u16 len = CmdBuf.data[0];
  if (len <= kQuestionDataMost && CmdBuf.count < len + 2u) return 0;
  CmdBuf.state = 0;
  if (len <= kQuestionDataMost && CmdBuf.sum == 0) {
    CmdBuf.length = len;
    std::memmove(CmdBuf.data, CmdBuf.data + 1, len);
    TimerStop(CmdBuf.replyTimer);
    return 2;
  }
  g_again.host = ByteHost();
  g_again.n = static_cast<u8>(CmdBuf.count);
  g_again.pos = 0;
  std::memcpy(g_again.bytes, CmdBuf.data, CmdBuf.count);
  CmdBuf.code = ANS_REFUSED;
  ShortAnswerTaken();
  return 1;
}
}  // namespace

int get_packet() {
  while (chkbyte()) {
    const u8 b = getbyte();
    TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
    switch (CmdBuf.state) {
      case 0:
        CmdBuf.sum = static_cast<u8>(Cmd_Seed() + b);
        CmdBuf.code = b;
        // The host's refusal (0x09) is a node id question's code too: a host whose
        // wait for the frame ran out just as it went out asks its next question here.
        // With bytes already behind it, the 0x09 is the question when they make it a
        // whole one with a good check; else the refusal, and they begin the next
        // request. Alone, it is the refusal at once.
        if (CmdBuf.shortAnswer && b == ANS_REFUSED && chkbyte()) {
          CmdBuf.count = 0;
          CmdBuf.state = 4;
          break;
        }
        if (CmdBuf.shortAnswer && b != 0xFF) return ShortAnswerTaken();
        CmdBuf.state = 1;
        CmdBuf.lenStage = 0;
        Vcomm_Lock |= 1;
        break;
      case 1:
        CmdBuf.sum = static_cast<u8>(CmdBuf.sum + b);
        if (CmdBuf.lenStage == 0) {
          if (b == 0xFF) {
            CmdBuf.lenStage = 1;
            break;
          }
          CmdBuf.length = b;
        } else if (CmdBuf.lenStage == 1) {
          CmdBuf.length = b;
          CmdBuf.lenStage = 2;
          break;
        } else {
          CmdBuf.length = static_cast<u16>(CmdBuf.length | (b << 8));
        }
        if (CmdBuf.length == 0) {
          NegotiationFlag = 0;
          CmdDataMax = 64;
          CmdBuf.state = 3;
        } else {
          CmdBuf.count = 0;
          CmdBuf.state = 2;
        }
        break;
      case 2:
        CmdBuf.sum = static_cast<u8>(CmdBuf.sum + b);
        if (CmdBuf.count < CMD_DATA_MAX) CmdBuf.data[CmdBuf.count] = b;
        if (++CmdBuf.count == CmdBuf.length) CmdBuf.state = 3;
        break;
      case 4:
        if (const int r = RefusalOrQuestion(b)) return r;
        break;
      default:
        CmdBuf.sum = static_cast<u8>(CmdBuf.sum + b);
        CmdBuf.state = 0;
        if (CmdBuf.sum != 0) {
          putbyte(ANS_BADFRAME);
          break;
        }
        if (CmdBuf.length > CMD_DATA_MAX) {
          // Longer than the buffer: refused whole rather than stored in part.
          putbyte(ANS_REFUSED);
          break;
        }
        if (Vcomm_Mode != VMODE_NETHOST && BaudTimerRunning()) TimerRestart(CmdBaudTimer);
        // A download or verify keeps its reply timer whatever frame arrives: a frame
        // of another code in the middle must not leave it waiting for good.
        if (!TransferRunning()) TimerStop(CmdBuf.replyTimer);
        return 1;
    }
  }
  return 0;
}

void Cmd_UnitStart(u32 host, bool command) {
  if (CmdHost != host) return;
  // An unfinished frame would take the unit's bytes as its own, and the request
  // in it would go unanswered until the reply time-out.
  CmdBuf.state = 0;
  g_again = ReadAgain{};
  // A command while a local exchange waits for its next step.
  if (command && CmdRun != 255 && Vcomm_Mode == VMODE_LOCAL) HostWentOn(false);
}

// ---------------------------------------------------------------------------
// Pass-through: a command for another node of the CAN network is forwarded to it
// and its answers are copied back to the host, by the command's route kind.

struct NetReply {
  u8 state = 0, lenStage = 0, sum = 0, code = 0;
  u16 length = 0, count = 0;
  u8 data[CMD_DATA_MAX];
} g_netReply;

// Reads the node's answer from the network ring: 0 nothing whole yet, 1 a single
// byte (in code), 2 a frame (code, length, data), 3 a frame with a bad check.
int NetAnswer(bool shortAnswer) {
  NetReply& r = g_netReply;
  while (Net_CheckRx()) {
    const u8 b = Net_GetRx();
    TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
    switch (r.state) {
      case 0:
        r.code = b;
        r.sum = static_cast<u8>(Cmd_Seed() + b);
        if (shortAnswer && b != 0xFF) return 1;
        r.state = 1;
        r.lenStage = 0;
        break;
      case 1:
        r.sum = static_cast<u8>(r.sum + b);
        if (r.lenStage == 0 && b == 0xFF) {
          r.lenStage = 1;
          break;
        }
        if (r.lenStage == 1) {
          r.length = b;
          r.lenStage = 2;
          break;
        }
        r.length = r.lenStage == 2 ? static_cast<u16>(r.length | b << 8) : b;
        r.count = 0;
        r.state = r.length ? 2 : 3;
        break;
      case 2:
        r.sum = static_cast<u8>(r.sum + b);
        if (r.count < CMD_DATA_MAX) r.data[r.count] = b;
        if (++r.count == r.length) r.state = 3;
        break;
      default:
        r.sum = static_cast<u8>(r.sum + b);
        r.state = 0;
        return r.sum == 0 && r.length <= CMD_DATA_MAX ? 2 : 3;
    }
  }
  return 0;
}

void NetAnswerByte(u8 b) { Net_PutnTx(&b, 1); }

void NetForward(u8 code, u32 length, const u8* data) {
  std::array<u8, CMD_DATA_MAX + 6> frame;
  const u32 n = BuildFrame(code, length, data, frame.data());
  Net_PutnTx(frame.data(), n);
}

void ForwardHostFrame() {
  g_netReply = NetReply{};
  NetForward(CmdBuf.code, CmdBuf.length, CmdBuf.data);
  TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
}

// One step of the exchange for CmdRun; CmdRun is 255 when it is over.
void PassThrough() {
  // Nothing moves while the network reports a duplicate node id; the reply timer ends it.
  if (SR_Get(4) & 0x10) return;
  const CmdRow& row = CmdInfo[CmdRun];
  const u8 kind = row.route;
  switch (CmdMode) {
    case 0:
      Net_FlushRx();
      if (kind == 2 || kind == 3) CmdBuf.timeout = DownloadHoldTimeout();
      ForwardHostFrame();
      if (CmdGlobal) {
        Done();
        return;
      }
      CmdMode = kind == 3 ? 4 : 1;
      return;
    case 1: {
      // The node's first answer.
      const int a = NetAnswer(true);
      if (!a) return;
      if (a == 2) {
        put_packet(0xFF, g_netReply.length, g_netReply.data);
      } else if (a == 1) {
        putbyte(g_netReply.code);
      } else {
        putbyte(ANS_BADFRAME);
      }
      const u8 b = a == 1 ? g_netReply.code : 0;
      if (kind == 0 && b == ANS_ACK && CmdRun == 25 && CmdBuf.length >= 2) {
        // The link lock the node took applies here too.
        if (CmdBuf.data[1] == 0) Vcomm_LockSet(4);
        if (CmdBuf.data[1] == 1) Vcomm_LockSet(3);
      }
      if (kind <= 1 || b == ANS_BUSY || b == ANS_REFUSED || a != 1) {
        Done();
        return;
      }
      CmdBuf.state = 0;
      CmdMode = 2;
      return;
    }
    case 2:
      // Download and verify: the host's next data frame goes to the node.
      CmdHostToPlc = 1;
      if (!get_packet()) return;
      {
        const bool last = CmdBuf.length == 0;
        ForwardHostFrame();
        CmdMode = last ? 5 : 3;
      }
      return;
    case 3:
    case 5: {
      const int a = NetAnswer(true);
      if (!a) return;
      const u8 b = a == 1 ? g_netReply.code : ANS_BADFRAME;
      putbyte(b);
      if (CmdMode == 5 || b == ANS_REFUSED) {
        Done();
        return;
      }
      CmdBuf.state = 0;
      CmdMode = 2;
      return;
    }
    case 4: {
      // Upload and global data: the node's frames go to the host, the host's answers back.
      const int a = NetAnswer(true);
      if (!a) return;
      if (a == 2) {
        put_packet(0xFF, g_netReply.length, g_netReply.data);
        if (g_netReply.length == 0) {
          CmdBuf.state = 0;
          CmdMode = 7;
          return;
        }
        CmdBuf.state = 0;
        CmdMode = 6;
      } else {
        const u8 b = a == 1 ? g_netReply.code : ANS_BADFRAME;
        putbyte(b);
        // An accepted request is followed by the node's frames; anything else ends it.
        if (b != ANS_ACK) Done();
      }
      return;
    }
    case 6:
    case 7: {
      // The host's answer byte to the node's frame.
      if (!chkbyte()) return;
      const u8 b = getbyte();
      NetAnswerByte(b);
      if (CmdMode == 7 || b == ANS_REFUSED) {
        Done();
        return;
      }
      g_netReply = NetReply{};
      CmdMode = 4;
      return;
    }
    default:
      Done();
      return;
  }
}

void Cmd_PortInit(u16 operation) {
  if (operation == 1) {
    if (SerialDriver* d = ProgrammingPort < 4 ? &Vcomm_Drv[ProgrammingPort] : nullptr; d && d->Open) {
      const SerialOpenMode m = zelan_mode;
      d->Open(PortSlot(), &m);
    }
  }
  if (operation == 0) SYS_WarmReset("asked by %SR34 0");
}

void Cmd_Init(int) {
  // The board's software timers: the baud timer and the reply timer.
  if (CmdBaudTimer != TIMER_NONE) Timer_Release(CmdBaudTimer);
  if (CmdBuf.replyTimer != TIMER_NONE) Timer_Release(CmdBuf.replyTimer);
  CmdBuf = CmdBufRec{};
  g_frameWaits = false;
  g_again = ReadAgain{};
  DropStaged();
  DropSlots("");
  CmdBaudTimer = Timer_Allocate(1);
  CmdBuf.replyTimer = Timer_Allocate(1);
  g_baudExpired = false;
  CmdBuf.timeout = ReplyTimeout();
  CmdOldIdle = Vcomm_Idle;
  CmdRun = 255;
  CmdBuf.state = 0;
  ChkHost = CmdHost = 0;
  NegotiationFlag = 0;
  CmdDataMax = 64;
  Cmd_PortInit(1);
  FxpMain(0);
}

void NetIoConfig_Flag() { g_tx.netIoPending = 1; }

void NetIoConfig() {
  if (!g_tx.netIoPending) return;
  NetConfig();
  IoConfig();
  g_tx.netIoPending = 0;
}

void updateIoConfig() {
  const u32 len = std::min(Blk_Len(io_config_bl), IO_CONFIG_BL_SIZE - BLK_HDR);
  const u16 crc = crc16(io_config_bl + BLK_HDR, len);
  LE_Put16(io_config_bl, crc);
  SR_Put(26, crc);
  SaveIoConfig();
}

void CmdPanel(int operation, u32 item) {
  if (operation == 0) {
    if (!Cmd_Downloading) {
      Cmd_Downloading = 1;
      PGM_Destroy();
    }
    VID_DnldMsg(item);
    return;
  }
  ClosePanel(true);
}

namespace {
// Ends the held download; false when its program could not be stored, and the
// download was dropped for the stored program.
bool ClosePanel(bool save) {
  if (!Cmd_Downloading) return true;
  Cmd_Downloading = 0;
  const u64 items = g_sessionItems;
  g_sessionItems = 0;
  SR_Put(2, 0);
  SR_Put(3, 0);
  // The items read through one another, as the download leaves them stored.
  std::string apart;
  if (save && !Items_CheckTogether(items, BytesAsStored, &apart)) {
    Cmd_Downloading = 1;
    g_sessionItems = items;
    VID_DnldHalted();
    DropDownload("download refused: " + apart + "; the stored program is in force again");
    return false;
  }
  std::string notStored;
  if (save && SR_Get(5) != 2) SaveDownload(items, &notStored);
  if (!notStored.empty()) {
    Cmd_Downloading = 1;
    g_sessionItems = items;
    VID_DnldHalted();
    DropDownload("download refused: the program could not be stored (" + notStored +
                 "); the stored program is in force again");
    return false;
  }
  // A download dropped leaves the screen pass as its abort set it: the stored program
  // loads again, over the trend rings it laid out, and keeps them.
  if (save) PGM_Create(0);
  return true;
}
}  // namespace

void Cmd_DiscardDownload() {
  if (CmdHost != HOST_LOCAL) return;  // another host's exchange is not the local client's to end
  if (Cmd_Downloading || g_staged.open || g_slotsHeld) ItemNotWhole(ItemCut::GivenUp);
  CmdBuf.state = 0;
  CmdBuf.shortAnswer = 0;
  CmdRun = 255;
}

void Cmd_Check() {
  // 1. Release notice for the Ethernet mailbox.
  if (Vcomm_Idle != CmdOldIdle) {
    CmdOldIdle = Vcomm_Idle;
    Etn_PutTx(ANS_RELEASED);
  }
  // 2. The serial programming port returns to its default mode.
  if (Timer_Status(CmdBaudTimer) == 4 || g_baudExpired) {
    g_baudExpired = false;
    if (SR_Get(34) == 1) Cmd_PortInit(1);
  }
  // 3. Other nodes waiting for the link are told it is busy.
  if (Net_ChkBusy()) Net_PutTx(ANS_BUSY);
  // 4, 5. Probe the hosts and claim the link.
  bool input = false;
  if (Vcomm_Host == HOST_LOCAL && Vcomm_Lock) TellOthersBusy();
  if (RequestAlreadyRead()) {
    // The link's host's request is read first: another host taking the link now would
    // be answered it, or drop the bytes read past a refusal.
  } else if (Cmd_Downloading) {
    input = chkchar(ChkHost);
  } else if (chkchar(HOST_ETHERNET)) {
    ChkHost = HOST_ETHERNET;
    input = true;
  } else if (!is_t5protocol && chkchar(HOST_USB)) {
    ChkHost = HOST_USB;
    input = true;
  } else if (Vcomm_Host == HOST_LOCAL && chkchar(HOST_LOCAL)) {
    ChkHost = HOST_LOCAL;  // the local command client holds the programming port
    input = true;
  } else if (Vcomm_Host != HOST_LOCAL && chkchar(HOST_SERIAL)) {
    ChkHost = HOST_SERIAL;
    input = true;
  }
  if (input && !(Vcomm_Host == ChkHost && Vcomm_Mode != VMODE_NETHOST)) {
    Vcomm_ModeSet(0, ChkHost, VMODE_LOCAL, OwnId());
    if (Vcomm_Host == ChkHost && Vcomm_Mode == VMODE_LOCAL) {
      CmdHost = ChkHost;
      CmdBuf.state = 0;
      CmdRun = 255;
    } else if (Vcomm_Host == HOST_LOCAL) {
      CmdHost = HOST_LOCAL;
    } else {
      flushchar(ChkHost);
      const u8 busy = ANS_BUSY;
      putnchar(ChkHost, &busy, 1);
    }
  }
  // 6. A bus-off CAN port ends an exchange that runs over the network.
  if (_Can_Status(0) >= 0x80 && Vcomm_Mode != VMODE_LOCAL) {
    if (g_staged.open || g_slotsHeld) ItemNotWhole(ItemCut::LinkDown);
    Vcomm_LockSet(0);
    CmdBuf.state = 0;
    CmdRun = 255;
  }
  // 7. Reply timer.
  u32 reply = Timer_Status(CmdBuf.replyTimer);
  // A download's or verify's next frame, or the host's answer to an upload's or a
  // global-data read's frame, already waits: the pass that reads it came late, not the
  // host. Ending the exchange here would drop what the host sent in time. (Their
  // handlers take every byte that waits.) A host on the network is such a host too;
  // an exchange passed on waits for its node, whatever its host sent.
  const bool frameAwaitsHost = (CmdRun == 5 && CmdMode == 3) || (CmdRun == 11 && CmdMode == 2);
  if (reply == 4 && (TransferRunning() || frameAwaitsHost) && Vcomm_Mode != VMODE_PASS && chkbyte()) {
    TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
    reply = 3;
  }
  if (reply == 4) {
    if (Cmd_Downloading || g_staged.open || g_slotsHeld) ItemNotWhole(ItemCut::Silence);
    // An exchange that ran out takes its host's unread bytes with it: no part of it
    // (it waited in vain), they are requests asked again meanwhile, their askers gone,
    // or the rest of one it took the start of. Left, the next was read in this very
    // step: a host with a row of them kept the link through every time-out, each
    // passed on to a node that never answered, while the other hosts were told busy.
    if (CmdRun != 255) flushbyte();
    Vcomm_LockSet(0);
    CmdBuf.state = 0;
    CmdBuf.shortAnswer = 0;
    CmdRun = 255;
  } else if (reply != 3 && ((Vcomm_Lock && CmdRun == 255) || TransferRunning())) {
    TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
  }
  if (CmdRun == 255) {
    // 8. Read a frame.
    CmdBuf.timeout = ReplyTimeout();
    CmdHostToPlc = 1;
    CmdBuf.shortAnswer = 0;
    CmdGlobal = 0;
    if (Vcomm_Mode == VMODE_NETHOST) CmdHost = HOST_CAN;
    if (!g_frameWaits && !get_packet()) return;
    g_frameWaits = false;
    u8 code = CmdBuf.code > 100 ? 0 : CmdBuf.code;
    CmdRun = code;
    CmdMode = 0;
    // A data frame with no download, verify or upload open: the host's exchange was
    // ended by the reply time-out. It is told so at once (0x70, the exchange is over)
    // and the frame is not routed as a request, which would hand it to whatever node
    // its first data byte names, or leave it unanswered.
    const bool strayData = CmdBuf.code == 0xFF && Vcomm_Mode != VMODE_NETHOST;
    if (strayData) {
      putbyte(ANS_RELEASED);
      CmdRun = 255;
    }
    // 9. Route by node.
    const CmdRow& row = CmdInfo[code];
    const u8 target = CmdBuf.length ? CmdBuf.data[0] : OwnId();
    if (strayData) {
    } else if (Vcomm_Mode == VMODE_NETHOST) {
      // Claimed by the network code for a node that addressed this one.
      if (target == 255 && !row.anyNode && code != 9) {
        if (row.broadcast)
          CmdGlobal = 1;
        else
          CmdRun = 255;
      }
    } else if (row.anyNode || target == OwnId() || target == 255) {
      if (Vcomm_Mode != VMODE_NETHOST) {
        Vcomm_ModeSet(1, CmdHost, VMODE_LOCAL, OwnId());
        if (!(Vcomm_Host == CmdHost && Vcomm_Mode == VMODE_LOCAL)) CmdRun = 255;
      }
      if (CmdRun != 255 && target == 255 && !row.anyNode && code != 9) {
        if (row.broadcast)
          CmdGlobal = 1;
        else
          CmdRun = 255;
      }
    } else if (Vexio_CheckNetId(target) || !Can_IsInitDone(0)) {
      // A remote I/O base is not a programming peer; with the network's port down
      // no node can answer.
      CmdRun = 255;
    } else {
      if (!(Net_Test(2) & NST_DUPLICATE)) Vcomm_ModeSet(1, CmdHost, VMODE_PASS, target);
      if (!(Vcomm_Host == CmdHost && Vcomm_Mode == VMODE_PASS)) CmdRun = 255;
    }
  }
  // 10. Run here, or 11. pass on to the node the link is connected to.
  if (CmdRun != 255) {
    if (Vcomm_Mode == VMODE_PASS && !CmdGlobal)
      PassThrough();
    else
      CmdInfo[CmdRun].handler();
  }
  // 12. Exchange over: the link is held for the link time-out.
  if (CmdRun == 255) {
    Vcomm_LockSet(2);
    CmdBuf.timeout = HoldTimeout();
    TimerStart(CmdBuf.replyTimer, CmdBuf.timeout);
  }
}
