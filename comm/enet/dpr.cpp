/*
 * Holds a shared byte image through which the network side and the controller trade received and
 * transmitted bytes, and turns the downloaded network configuration into one settings record per
 * port. In the channels a sender makes a toggle byte differ from its partner, and the reader
 * copies it back once the data is taken. Dpr_Init clears the image and comes first; Dpr_Config
 * then parses each port, falling back on saved addresses when that fails. Dpr_Io_Service, called
 * repeatedly, parses again on entering run and raises a request word when the configuration
 * changes, which Dpr_Config acknowledges. Register addresses are bit addresses, and EtnValidateReq
 * judges them for the parser.
 */
#include "comm/enet/dpr.h"

#include <cstdio>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/command.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "iec/library/gravlin_bind.h"
#include "ladder/logic.h"
#include "platform/devctl.h"
#include "platform/rootpath.h"
#include "platform/rtclock.h"
#include "platform/system.h"

u8 DprMap[DPR_SIZE];
u8* Dpr_Map_Ptr = DprMap;
PortConfig Dpr_Configuration[4];
// Start addresses of the M and T windows that EtnValidateReq accepts. Dpr_Io_Service may move
// them, so the verdict on an address can change between parses.
u32 M_token = WIN_M, T_token = WIN_T;
// The parser sets this on a time server record but does not clear it, so it carries over from one
// parse to the next and the services record tests it.
u8 NTP_Enabled = 0;
u8 Ntp_ConfigReset = 0;
u8 Invalid_reg_flag = 0;
// Points into the live I/O configuration list and is no copy: it is only good until that list is
// rewritten.
const u8* EtnConfp = nullptr;
// ReadEntry XORs character i of a stored text with character i here. Changing any character
// changes how the texts in existing configurations are read.
const char kTextKey[41] = "Bl0w 7Q mIx pOD Ra t3ZZ Hat up FaRmYok !";

namespace {

// How far Etn_GetRx has read into the receive block. It lives across calls, so whatever ends or
// drops a block must set it back to 0.
u16 ZelanRxIndx = 0;
// An answer longer than the transmit block, whole: the link over TCP sends it as one.
u8 g_txLong[DPR_TX_LONG];
u16 g_lastCrc = 0;
u32 g_lastLen = 0;
const u8* g_lastConfp = nullptr;

constexpr u32 kBackupMarker = 0x12345678;

u16 Get16(u32 ofs) { return LE_Get16(&DprMap[ofs]); }
void Put16(u32 ofs, u16 v) { LE_Put16(&DprMap[ofs], v); }

// Variable tokens are recognised by their two top bits, and only while the IEC runtime is active;
// otherwise the same number is judged as an ordinary register address.
bool IecVar(u32 address) { return GravlinRuntime && (address & 0xC0000000u) == 0xC0000000u; }

// The I/O configuration's block list: {u16 id, u16 length, data padded to 4}, ended by length 0xFFFF.
const u8* IoListStart() { return io_config_bl + BLK_HDR; }
// Bytes of list that may be walked. The stated length is capped at the buffer, so a damaged length
// cannot lead the searches past its end.
u32 IoListRoom() {
  const u32 len = Blk_Len(io_config_bl);
  return len < IO_CONFIG_BL_SIZE - BLK_HDR ? len : IO_CONFIG_BL_SIZE - BLK_HDR;
}
u32 Padded(u32 n) { return (n + 3u) & ~3u; }

// Returns the block's 4-byte header, or null. A match is returned before its data is checked
// against the end of the list, so the caller must bound the data; DprParseBlock does so with
// `room`.
const u8* FindBlock(u16 id, u32 maxBlocks) {
  const u8* p = IoListStart();
  const u8* end = p + IoListRoom();
  for (u32 i = 0; i < maxBlocks && end - p >= 4; ++i) {
    const u16 len = LE_Get16(p + 2);
    if (len == 0xFFFF) return nullptr;
    if (LE_Get16(p) == id) return p;
    if (static_cast<u32>(end - p) < 4 + Padded(len)) return nullptr;
    p += 4 + Padded(len);
  }
  return nullptr;
}

// Steps over one block, and gives null unless another whole 4-byte header fits behind it. The next
// block may still be the end mark, so its id has to be looked at.
const u8* NextBlock(const u8* b) {
  const u8* end = IoListStart() + IoListRoom();
  if (!b || end - b < 4) return nullptr;
  const u16 len = LE_Get16(b + 2);
  if (len == 0xFFFF || static_cast<u32>(end - b) < 4 + Padded(len) + 4) return nullptr;
  return b + 4 + Padded(len);
}

// Reads a string entry at `p` (bounded by `end`); returns the byte after it, null when cut.
const u8* ReadEntry(const u8* p, const u8* end, TextEntry* out, u8* more) {
  for (int s = 0; s < 3; ++s) {
    if (p >= end) return nullptr;
    const u32 n = p[0];
    // The length byte and the text together are padded to 4: a text of 3 takes 4 bytes, one of 4
    // takes 8. The step uses the full stated length even when the text is cut, so the next string
    // is still found.
    const u32 step = (n + 4u) & ~3u;
    if (static_cast<u32>(end - p) < step) return nullptr;
    const u32 keep = n < TEXT_MAX ? n : TEXT_MAX;  // longer texts are cut to the key
    if (out) {
      for (u32 i = 0; i < keep; ++i) out->text[s][i] = static_cast<char>(p[1 + i] ^ static_cast<u8>(kTextKey[i]));
      out->text[s][keep] = 0;
    }
    p += step;
  }
  if (end - p < 2) return nullptr;
  if (out) out->rights = p[0];
  *more = p[1];
  return p + 2;
}

void WriteNtpConf(const PortConfig& c) {
  const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
  // Opening for writing empties the file, so servers of an earlier configuration do not linger. If
  // it cannot be opened, the old file is left alone and nothing is reported.
  FILE* f = std::fopen(Root_Path("/etc/ntp.conf").c_str(), "w");
  if (!f) return;
  for (u32 i = 0; i < NTP_SLOTS && c.NtpServer[i][0]; ++i) std::fprintf(f, "server %s\n", c.NtpServer[i]);
  std::fclose(f);
}

// Register 0 means none, and a register outside the permitted windows is turned into the same
// value, so later code has one case to test.
u32 RegOrZero(u32 reg, u32 bits) { return reg && EtnValidateReq(reg, bits) == 0 ? reg : 0; }

void SetLinuxClock() {
  if (CmdRun != 255) return;
  u16 utc[6];
  for (u32 i = 0; i < 6; ++i) utc[i] = SR_Get(212 + i);
  UtcSeconds s{};
  // When the six status words do not convert to a valid time, the system clock is left as it is.
  if (UtcGet(utc, &s)) Dev_SetSystemTime(s.seconds);
}

}  // namespace

// ---------------------------------------------------------------------------
// Image and channel.

void Dpr_Init() {
  // With the image at zero both bytes of each toggle pair are equal, so no channel has anything
  // pending. The parsed port records are not touched.
  std::memset(DprMap, 0, sizeof DprMap);
  Put16(0, 29026);
  Put16(8, 512);
  const u16 hdr[6] = {256, 256, 248, 128, 120, 122};
  for (u32 i = 0; i < 6; ++i) Put16(16 + 2 * i, hdr[i]);
  const u16 blocks[4] = {24960, 64984, 65056, 65128};
  for (u32 i = 0; i < 4; ++i) Put16(82 + 2 * i, blocks[i]);
  M_token = WIN_M;
  T_token = WIN_T;
  ZelanRxIndx = 0;
}

int Etn_CheckRx() {
  return DprMap[DPR_RX_BYTE] != DprMap[DPR_RX_BYTE + 1] || DprMap[DPR_RX_BLOCK] != DprMap[DPR_RX_BLOCK + 1];
}

// Delivers one byte per call, the single-byte channel before the block. Nothing pending also
// returns 0, the same as a received zero, so ask Etn_CheckRx first.
u32 Etn_GetRx() {
  if (DprMap[DPR_RX_BYTE] != DprMap[DPR_RX_BYTE + 1]) {
    // The byte is fetched before the toggle is copied back, because the copy tells the sender it
    // may overwrite it.
    const u8 b = DprMap[DPR_RX_BYTE + 2];
    DprMap[DPR_RX_BYTE + 1] = DprMap[DPR_RX_BYTE];
    return b;
  }
  if (DprMap[DPR_RX_BLOCK] == DprMap[DPR_RX_BLOCK + 1]) return 0;
  const u16 count = Get16(DPR_RX_BLOCK + 2);
  const u8 b = ZelanRxIndx < DPR_RX_MAX ? DprMap[DPR_RX_DATA + ZelanRxIndx] : 0;
  ++ZelanRxIndx;
  // The last byte releases the block: with a count of 3 the third call resets the index and
  // acknowledges. The toggle is copied last, since from then on the sender may refill the block.
  if (ZelanRxIndx >= count || ZelanRxIndx >= DPR_RX_MAX) {
    ZelanRxIndx = 0;
    Put16(DPR_RX_BLOCK + 2, 0);
    DprMap[DPR_RX_BLOCK + 1] = DprMap[DPR_RX_BLOCK];
  }
  return b;
}

void Etn_PutTx(u32 b) {
  // The value 0x70 is not sent as data; it flips the link toggle and leaves the transmit block
  // alone.
  if ((b & 0xFF) == 0x70) {
    DprMap[DPR_LINK_TOGGLE] ^= 1;
    return;
  }
  DprMap[DPR_TX_DATA] = static_cast<u8>(b);
  Put16(DPR_TX_BLOCK + 2, 1);
  // Set after data and count so that a reader seeing the toggle finds both complete. Deriving it
  // from the reader's byte makes the two differ whatever their values; an answer not yet fetched
  // is simply replaced.
  DprMap[DPR_TX_BLOCK] = static_cast<u8>(DprMap[DPR_TX_BLOCK + 1] ^ 1);
}

void Etn_PutnTx(const u8* src, u32 len) {
  // The block holds 68 bytes: a longer answer is kept whole beside it (never spilling
  // over the single-byte channel behind the block), its first bytes in the block.
  if (len > DPR_TX_LONG) len = DPR_TX_LONG;
  if (len > DPR_TX_MAX) std::memcpy(g_txLong, src, len);
  std::memcpy(&DprMap[DPR_TX_DATA], src, len < DPR_TX_MAX ? len : DPR_TX_MAX);
  Put16(DPR_TX_BLOCK + 2, static_cast<u16>(len));
  DprMap[DPR_TX_BLOCK] = static_cast<u8>(DprMap[DPR_TX_BLOCK + 1] ^ 1);
}

// The count decides where the answer lies, so call this before anything else is transmitted, as
// the next Etn_PutTx or Etn_PutnTx changes it.
const u8* Etn_TxData() { return Get16(DPR_TX_BLOCK + 2) > DPR_TX_MAX ? g_txLong : &DprMap[DPR_TX_DATA]; }

// Acknowledges both channels unread, including a block that was only partly consumed.
void Etn_FlushRx() {
  if (!Etn_CheckRx()) return;
  ZelanRxIndx = 0;
  Put16(DPR_RX_BLOCK + 2, 0);
  DprMap[DPR_RX_BLOCK + 1] = DprMap[DPR_RX_BLOCK];
  DprMap[DPR_RX_BYTE + 1] = DprMap[DPR_RX_BYTE];
}

void Etn_UpdateSecurity() {
  const u8* s = &plc_reg[OFS_SECURITY];
  u8* d = &DprMap[DPR_SECURITY];
  d[0] = s[0];
  std::memcpy(d + 1, s + 1, 4);
  // The registers keep these entries 24 bytes apart, while the image packs the 5 bytes it needs
  // from each. For u = 1, source bytes 29 to 33 land at 10 to 14.
  for (u32 u = 0; u < 3; ++u) {
    std::memcpy(d + 5 + 5 * u, s + 5 + 24 * u, 4);
    d[9 + 5 * u] = s[9 + 24 * u];
  }
}

void Etn_UpdateStatus() {
  // Starts at zero, so a read that stores nothing leaves node bytes of 0 in the image rather than
  // stack contents.
  u8 v[2] = {};
  PlcReg_Get(v, SR_Addr(29), 16);
  DprMap[DPR_NODE] = v[0];
  DprMap[DPR_NODE + 1] = v[1];
}

// ---------------------------------------------------------------------------
// Register access for the protocols.

void Dpr_Set_W_Data(u32 address, u16 v) {
  u8 b[2];
  LE_Put16(b, v);
  PlcReg_Set(address, b, 16);
  DprMap[15] = 0;
}

void Dpr_Set_Dw_Data(u32 address, u32 v) {
  u8 b[4];
  LE_Put32(b, v);
  PlcReg_Set(address, b, 32);
  DprMap[15] = 0;
}

u32 Dpr_Get_Dw_Data(u32 address) {
  u8 b[4] = {};
  PlcReg_Get(b, address, 32);
  DprMap[15] = 0;
  return LE_Get32(b);
}

// Copies `bits` bits between registers and buffer; returns nonzero on success, the opposite of
// EtnValidateReq. Whole bytes on a byte boundary go in one call, and `mode` then has no effect. A
// bit-by-bit write that fails midway leaves the earlier bits written.
u32 Dpr_Data_Block(u32 address, u32 bits, u8* buffer, int toRegisters, int mode) {
  DprMap[15] = 0;
  if (bits == 0) return 1;
  if (address % 8 == 0 && bits % 8 == 0) {
    return toRegisters ? static_cast<u32>(PlcReg_Set(address, buffer, bits)) : static_cast<u32>(PlcReg_Get(buffer, address, bits));
  }
  if (mode != 0 && mode != 1) return 0;
  for (u32 i = 0; i < bits; ++i) {
    // Mode 1 packs from buffer bit 0, while mode 0 keeps each bit at its place within the register
    // byte. For address 1029 and i = 4, mode 1 uses bit 4, and mode 0 gives 1 + 8 * 1 = 9, so its
    // buffer must have room for address % 8 extra bits.
    const u32 bufBit = mode == 1 ? i : (address + i) % 8 + 8 * (((address % 8) + i) / 8);
    u8 v = 0;
    if (toRegisters) {
      v = (buffer[bufBit / 8] >> (bufBit % 8)) & 1;
      if (!PlcReg_Set(address + i, &v, 1)) return 0;
    } else {
      if (!PlcReg_Get(&v, address + i, 1)) return 0;
      if (v & 1)
        buffer[bufBit / 8] = static_cast<u8>(buffer[bufBit / 8] | (1u << (bufBit % 8)));
      else
        buffer[bufBit / 8] = static_cast<u8>(buffer[bufBit / 8] & ~(1u << (bufBit % 8)));
    }
  }
  return 1;
}

bool Dpr_IecMode() { return GravlinRuntime && gravlin_variables_enumerateded; }

// With `bitTable` set, `bits` counts one-bit elements with consecutive tokens, and the buffer is
// packed from bit 0: element 9 is bit 1 of byte 1. Without it, the token and length go to the
// register access in one piece.
u32 Dpr_Iec_Block(u32 token, u32 bits, u8* buffer, int toVars, int bitTable) {
  DprMap[15] = 0;
  if (bits == 0) return 1;
  if (!bitTable) return toVars ? static_cast<u32>(PlcReg_Set(token, buffer, bits)) : static_cast<u32>(PlcReg_Get(buffer, token, bits));
  // Every element must exist before the first is touched: a write is whole or none.
  if (VmDbLoc_Index(token) + bits - 1 > 0xFFFFF || !PlcReg_Ptr(token + bits - 1, 1)) return 0;
  for (u32 i = 0; i < bits; ++i) {
    u8 v = 0;
    if (toVars) {
      v = (buffer[i / 8] >> (i % 8)) & 1;
      if (!PlcReg_Set(token + i, &v, 1)) return 0;
    } else {
      if (!PlcReg_Get(&v, token + i, 1)) return 0;
      buffer[i / 8] = static_cast<u8>((v & 1) ? buffer[i / 8] | (1u << (i % 8)) : buffer[i / 8] & ~(1u << (i % 8)));
    }
  }
  return 1;
}

// Returns 0 when the range is acceptable and 1 when it is not. A range must start in a window and
// not run over its end: 16 bits at 1272 reach 1288, past 1280, and are refused, while 8 bits there
// just fit. Variable tokens pass without a length check.
i32 EtnValidateReq(u32 address, u32 bits) {
  if (IecVar(address)) return 0;
  if (address < 1024) return 1;
  struct Window {
    u32 lo, hi, end;
  };
  const Window fixed[] = {{1024, 1279, 1280},  {1280, 1535, 1536},  {1536, 1791, 1792},
                          {1792, 2047, 2048},  {2048, 2559, 2560},  {2560, 3071, 3072},
                          {3072, 6143, 6144},  {6144, 10239, 10240}, {10240, 22526, 22527}};
  // Summed in 64 bits, so an address near the top of the 32-bit range cannot wrap round to a small
  // end value.
  const u64 end = static_cast<u64>(address) + bits;
  for (const Window& w : fixed) {
    if (address >= w.lo && address <= w.hi) return end > w.end ? 1 : 0;
  }
  if (address >= T_token && address <= 0x1000BFFEu) return end > 0x1000C000u ? 1 : 0;
  if (address >= M_token && address <= 0x1001FFFEu) return end > 0x10020000u ? 1 : 0;
  if (address < 24576) return end > 24576 ? 1 : 0;
  if (address < 32768) return end > 32768 ? 1 : 0;
  if (address < 832752) return end > 832752 ? 1 : 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Configuration parser.

EgdPortTable Dpr_EgdTable[4];
// One register address per exchange, at port * EGD_EXCHANGES + exchange; 0 means the exchange has
// no status register, and Dpr_Set_Egd_Status then writes nothing.
u32 Dpr_EgdStatusReg[4 * EGD_EXCHANGES];
u32 Dpr_EgdStatusWrites = 0;

void Dpr_Set_Egd_Status(u16 value, u32 index) {
  if (index >= 4 * EGD_EXCHANGES || Dpr_EgdStatusReg[index] == 0) return;
  Dpr_Set_W_Data(Dpr_EgdStatusReg[index], value);
  ++Dpr_EgdStatusWrites;
}

// Reads the block as 32-bit words and walks its records, choosing by bits in each record's type
// word. Returns 1 only for an absent, short or empty block, with `c` already cleared. A record
// that is cut off or has type 0 ends the walk quietly with 0, and what was read before it stays in
// effect.
u32 DprParseBlock(const u8* block, u32 room, u32 port, PortConfig* c) {
  std::memset(c, 0, sizeof *c);
  EgdPortTable* egd = port < 4 ? &Dpr_EgdTable[port] : nullptr;
  if (egd) {
    egd->count = 0;
    egd->rangesUsed = 0;
    std::memset(egd->x, 0, sizeof egd->x);
    std::memset(&Dpr_EgdStatusReg[port * EGD_EXCHANGES], 0, EGD_EXCHANGES * sizeof(u32));
  }
  if (!block || room < 16) return 1;
  const u16 len = LE_Get16(block + 2);
  if (len == 0 || len == 0xFFFF) return 1;
  // The usable size is the smallest of the header plus length, the room left in the list, and the
  // block's own length word when that is at least 16. It is then rounded down to words: a length
  // of 62 gives 66 bytes, cut to 64, or 16 words.
  u32 total = 4u + len;
  if (total > room) total = room;
  const u32 blockLength = LE_Get32(block + 4);
  if (blockLength >= 16 && blockLength < total) total = blockLength;
  total &= ~3u;
  const u32 words = total / 4;
  // Words past the end read as 0, so fields of a cut record come out as zero without a check at
  // each use.
  auto W = [&](u32 i) -> u32 { return i < words ? LE_Get32(block + 4 * i) : 0; };
  c->BlockLength = blockLength;
  c->IpAddress = W(2);
  c->NetMask = W(3);
  c->MbPort = 502;
  bool ntpRecord = false;
  u32 i = 4;  // first record
  while (i < words) {
    const u32 type = W(i);
    if (type == 0) break;
    u32 last = i;  // the record's last field
    // The order of these tests matters, because types share bits. An assembly record may also
    // carry 0x20000000 to pick its slot, so 0x10000000 has to be tested before 0x20000000 is taken
    // as the services record.
    if (type & 0x80000000u) {
      if (c->EgdExchanges >= 128) break;
      // Finds the zero that ends the register and range pairs before any are stored. The next
      // record is thus located correctly even when the range table is full and the remaining pairs
      // are dropped.
      u32 k = i + 5;
      while (k < words && W(k) != 0) k += 2;
      last = k;
      if (egd) {
        EgdExchangeCfg& x = egd->x[c->EgdExchanges];
        for (u32 h = 0; h < 5; ++h) x.header[h] = W(i + h);
        x.firstRange = static_cast<u16>(egd->rangesUsed);
        for (u32 r = i + 5; r + 1 < words && W(r) != 0 && egd->rangesUsed < EGD_RANGES; r += 2) {
          const u32 reg = W(r), range = W(r + 1);
          egd->ranges[egd->rangesUsed][0] = reg;
          egd->ranges[egd->rangesUsed][1] = range;
          ++egd->rangesUsed;
          ++x.rangeCount;
          // A status range names the exchange's status register.
          if ((range & 0xE000u) == 0x8000u) {
            const u32 index = c->EgdExchanges + EGD_EXCHANGES * port;
            // An unacceptable register is stored as 0, which turns the next call into a no-op; a
            // good one is written with 0 at once, so parsing does change controller registers.
            Dpr_EgdStatusReg[index] = EtnValidateReq(reg, 16) ? 0 : reg;
            Dpr_Set_Egd_Status(0, index);
          }
        }
        egd->count = c->EgdExchanges + 1;
      }
      c->EgdExchanges++;
    } else if (type & 0x40000000u) {
      c->PingTimeout = W(i + 3);
      c->PingTargetReg = W(i + 5);
      c->PingResultReg = W(i + 7);
      c->ServiceFlags |= SVC_PING;
      // If either register is refused, ping is switched off and both are cleared, so no
      // half-configured pair is left.
      if (EtnValidateReq(c->PingTargetReg, 2) || EtnValidateReq(c->PingResultReg, 2) || c->PingTargetReg == 0) {
        c->ServiceFlags &= static_cast<u8>(~SVC_PING);
        c->PingTargetReg = c->PingResultReg = 0;
      }
      last = i + 7;
    } else if (type & 0x10000000u) {
      const u32 reg = W(i + 5), n = W(i + 6);
      // The length counts bytes; the adapter's images hold 256 of them, so a
      // larger assembly is refused here rather than overrun them on the wire.
      if (n > 256 || EtnValidateReq(reg, 8 * n)) {
        c->ServiceFlags &= static_cast<u8>(~SVC_EIP);
      } else if (reg && n) {
        // For example, type 0x10000002 fills slot 0, 0x10000000 slot 1 and 0x30000000 slot 2.
        const u32 slot = (type & 0x20000000u) ? 2 : (type & 2u) ? 0 : 1;
        c->EipSlot[slot][0] = reg;
        c->EipSlot[slot][1] = n;
      }
      last = i + 6;
    } else if (type & (0x08000000u | 0x04000000u)) {
      const bool ftp = (type & 0x08000000u) != 0;
      const u8* p = block + 4 * (i + 1);
      const u8* end = block + total;
      u32 entry = 0;
      u8 more = 1;
      while (more && p) {
        // Entries beyond the FTP table, or after the first HTTP login, are still read with a null
        // target, because their length is needed to find the end of the record.
        TextEntry* dst = ftp ? (entry < FTP_USERS ? &c->FtpUser[entry] : nullptr) : (entry == 0 ? &c->HttpLogin : nullptr);
        p = ReadEntry(p, end, dst, &more);
        ++entry;
        if (p) p = block + Padded(static_cast<u32>(p - block));
      }
      if (!p) break;
      // Here `p` stands on a word boundary just behind the last entry. At byte 48, word 12, `last`
      // becomes 11 and the next record is taken from word 13.
      last = static_cast<u32>(p - block) / 4 - 1;
    } else if (type & 0x01000000u) {
      const u32 flags = W(i + 1);
      if ((flags & (1u << 18)) || (c->AddressFlags & AF_MODBUS_CFG)) {
        c->MbTransport = static_cast<u16>(W(i + 2));
        c->MbPort = static_cast<u16>(W(i + 3));
        if (c->MbPort == 0) c->MbPort = 502;
      }
      // The record's layout depends on the runtime: 14 words with IEC variables, 5 without.
      // Reading it in the wrong mode would put every following record out of step.
      if (GravlinRuntime) {
        c->MbIecBase = W(i + 4);
        for (u32 k = 0; k < 4; ++k) c->MbIecTable[k] = W(i + 5 + k);
        for (u32 k = 0; k < 5; ++k) c->MbIecMore[k] = W(i + 9 + k);
        last = i + 13;
      } else {
        c->MbWriteInhibit = RegOrZero(W(i + 4), 1);
        last = i + 4;
      }
      // Bit 17 announces 8 more words, which are only skipped.
      if (flags & (1u << 17)) last += 8;
      c->MbValid = 1;
    } else if (type & 0x00800000u) {
      c->AsciiEnable = W(i + 1);
      c->AddressFlags |= AF_ASCII;
      if (c->AsciiEnable) {
        for (u32 k = 0; k < 5; ++k) {
          c->AsciiReg[k] = W(i + 2 + k);
          // Zero bits tests only where the register starts. One bad register disables the whole
          // function, but the loop still stores the others.
          if (EtnValidateReq(c->AsciiReg[k], 0)) {
            c->AddressFlags &= static_cast<u8>(~AF_ASCII);
            Invalid_reg_flag = 1;
          }
        }
      }
      last = i + 6;
    } else if (type & 0x00200000u) {
      last = i + 1 + NTP_SLOTS * NTP_SLOT / 4;
      // Only the first port sets time servers, and only if the whole record lies inside the block,
      // because the copies below read it directly rather than through W.
      if (port == 0 && last < words) {
        c->NtpSetting[0] = LE_Get16(block + 4 * (i + 1));
        c->NtpSetting[1] = LE_Get16(block + 4 * (i + 1) + 2);
        for (u32 s = 0; s < NTP_SLOTS; ++s) {
          const u8* src = block + 4 * (i + 2) + NTP_SLOT * s;
          std::memcpy(c->NtpServer[s], src, NTP_SLOT - 1);
          c->NtpServer[s][NTP_SLOT - 1] = 0;
        }
        NTP_Enabled = 1;
        Ntp_ConfigReset = 1;
        ntpRecord = true;
        // Every server up to the first empty slot; an all-empty list leaves an
        // empty file and the rest of the block is still parsed.
        WriteNtpConf(*c);
      }
    } else if (type & 0x20000000u) {
      const u32 f = W(i + 2);
      c->Gateway = W(i + 3);
      // `k` runs along because the DNS word is optional: the register pairs start at i + 4 without
      // it and at i + 5 with it.
      u32 k = i + 4;
      if (f & (1u << 15)) {
        c->DnsServer = W(k++);
        c->MoreFlags |= MF_DNS;
      }
      // Everything listed is switched on, and the option bits then take services away. This also
      // overrides a ping or EtherNet/IP switch-off by an earlier record, and the Modbus settings
      // are reset below, so those records belong after this one.
      c->ServiceFlags |= SVC_SRTP | SVC_EGD | SVC_PING | SVC_EIP | SVC_FTP | SVC_HTTP | SVC_STATIC;
      if (f & 1) c->AddressFlags |= AF_NODEOCTET;
      if (f & 2) c->ServiceFlags &= static_cast<u8>(~SVC_SRTP);
      if (f & 4) c->AddressFlags |= AF_ADDR_REG;
      if (!(f & 8)) {
        c->ServiceFlags |= SVC_MODBUS;
        c->MbTransport = 0;
        c->MbPort = 502;
        if (!(f & (1u << 12))) c->AddressFlags |= AF_MODBUS_CFG;
      } else {
        c->ServiceFlags &= static_cast<u8>(~SVC_MODBUS);
      }
      if (f & 16) c->ServiceFlags &= static_cast<u8>(~SVC_EGD);
      if (f & 32) c->ServiceFlags &= static_cast<u8>(~SVC_PING);
      if (f & 64) c->ServiceFlags &= static_cast<u8>(~SVC_EIP);
      if (f & 128) c->ServiceFlags &= static_cast<u8>(~SVC_FTP);
      if (f & 256) c->ServiceFlags &= static_cast<u8>(~SVC_HTTP);
      if (f & 512) {
        c->DhcpOn = 1;
        c->MoreFlags |= MF_DHCP;
        c->ServiceFlags &= static_cast<u8>(~SVC_STATIC);
      }
      if (f & 1024) c->AddressFlags &= static_cast<u8>(~AF_ASCII);
      if (f & (1u << 16)) c->MoreFlags |= MF_DNS_REG;
      if (f & (1u << 29)) c->AddressFlags |= AF_ADDRREGS;
      if (f & (1u << 30)) c->AddressFlags |= AF_MASK_REG;
      if (f & (1u << 31)) c->AddressFlags |= AF_GW_REG;
      u32* regs[6] = {&c->IdentityReg, &c->StatusReg, &c->IpAddressReg, &c->NetMaskReg, &c->GatewayReg, &c->DnsReg};
      // Each register is an address and a length in bits. With address registers and DNS there are
      // 6 pairs from i + 5 to i + 16, so `last` is i + 16 and the next record starts at i + 18.
      const u32 n = (c->AddressFlags & AF_ADDRREGS) ? ((c->MoreFlags & MF_DNS) ? 6 : 5) : 3;
      for (u32 r = 0; r < n; ++r, k += 2) *regs[r] = EtnValidateReq(W(k), W(k + 1)) ? 0 : W(k);
      last = k - 1;
      if (port == 0) {
        // A time server record counts here only if it was met earlier, in this parse or a previous
        // one. With bit 13 set while servers are enabled, neither branch runs and the clock is not
        // set from the registers.
        if (NTP_Enabled && !(f & (1u << 13))) {
          c->MoreFlags |= MF_NTP;
          SetLinuxClock();
        } else if (!NTP_Enabled) {
          c->MoreFlags &= static_cast<u8>(~MF_NTP);
          SetLinuxClock();
        }
      }
    } else if (type == 0x00100000u) {
      c->Extra[0] = W(i + 2);
      c->Extra[1] = W(i + 3);
      last = i + 3;
    } else {
      // An unknown type is taken to have five words and then a list ended by zero, so the walk can
      // step over it and carry on.
      last = i + 5;
      if (W(i + 5) != 0) {
        u32 k = i + 6;
        while (k < words && W(k) != 0) ++k;
        last = k;
      }
    }
    // One separator word lies between a record's last field and the next type word.
    i = last + 2;
  }
  (void)ntpRecord;
  return 0;
}

static_assert(offsetof(PortConfig, IpAddress) == 4 && offsetof(PortConfig, NetMask) == 8 &&
              offsetof(PortConfig, Gateway) == 12 && offsetof(PortConfig, DnsServer) == 16 &&
              offsetof(PortConfig, DhcpOn) == 56, "the port record's fields sit where the pseudo registers read them");

// Gives the raw bytes of the live record, not a copy, and only for ports 0 and 1; a new parse
// changes them under the caller.
u8* Net_PortRecord(int port) {
  return port == 0 || port == 1 ? reinterpret_cast<u8*>(&Dpr_Configuration[port]) : nullptr;
}

// `nth` counts matching blocks from 0. Unlike FindBlock it returns the data behind the header, and
// only once that data is known to fit the list; *length is left unset when null is returned.
const u8* Dpr_FindBlock(u16 id, u32 nth, u32* length) {
  const u8* p = IoListStart();
  const u8* end = p + IoListRoom();
  for (u32 i = 0; i < 64 && end - p >= 4; ++i) {
    const u16 len = LE_Get16(p + 2);
    if (len == 0xFFFF || static_cast<u32>(end - p) < 4 + Padded(len)) return nullptr;
    if (LE_Get16(p) == id && nth-- == 0) {
      *length = len;
      return p + 4;
    }
    p += 4 + Padded(len);
  }
  return nullptr;
}

u32 DprParseConfig(u32 port) {
  if (port > 3) return 1;
  EtnConfp = FindBlock(ETN_CONFIG_ID, 64);
  if (!EtnConfp || LE_Get32(EtnConfp) == 0xFFFFFFFFu) {
    std::memset(&Dpr_Configuration[port], 0, sizeof(PortConfig));
    return 1;
  }
  // Ports 2 and 3 both use the wireless block, yet every port first needs the Ethernet block above
  // to exist. Port 0 takes that block and port 1 the one right behind it.
  const u8* b = port == 0 ? EtnConfp : port == 1 ? NextBlock(EtnConfp) : FindBlock(WIFI_PORTS_ID, 40);
  // The second wired port's block follows the first and carries the same identifier.
  if (port == 1 && b && LE_Get16(b) != ETN_CONFIG_ID) b = nullptr;
  const u8* end = IoListStart() + IoListRoom();
  if (!b) {
    std::memset(&Dpr_Configuration[port], 0, sizeof(PortConfig));
    return 1;
  }
  return DprParseBlock(b, static_cast<u32>(end - b), port, &Dpr_Configuration[port]);
}

void Dpr_Config() {
  std::memset(&Dpr_Configuration[0], 0, sizeof(PortConfig));
  Dpr_Configuration[0].ServiceFlags |= SVC_EGD;
  Dpr_Configuration[1].ServiceFlags |= SVC_EGD;
  // Acknowledged before parsing, so a change noticed after this point raises a new request instead
  // of being covered by this one.
  Put16(DPR_CFG_ACK, Get16(DPR_CFG_REQ));
  for (u32 port = 0; port < 4; ++port) {
    u8 rec[24] = {};
    SYS_ReadCmd(rec, 24 * port, 24);
    // Each port has a 24-byte backup record, so port 2 starts at offset 48. Without the marker the
    // record was never written, and it is started afresh with zero addresses rather than trusted.
    if (LE_Get32(rec + 4) != kBackupMarker) {
      std::memset(rec, 0, sizeof rec);
      LE_Put32(rec + 4, kBackupMarker);
      SYS_WriteCmd(rec, 24 * port, 24);
    }
    PortConfig& c = Dpr_Configuration[port];
    const u32 r = DprParseConfig(port);
    // A good parse renews the backup. A failed one has already cleared the port's record, so only
    // the four addresses come back from the last good configuration, with AF_NOCONFIG set to tell
    // the difference.
    if (r == 0) {
      c.AddressFlags &= static_cast<u8>(~AF_NOCONFIG);
      LE_Put32(rec + 8, c.IpAddress);
      LE_Put32(rec + 12, c.NetMask);
      LE_Put32(rec + 16, c.Gateway);
      LE_Put32(rec + 20, c.DnsServer);
      SYS_WriteCmd(rec, 24 * port, 24);
    } else {
      c.AddressFlags |= AF_NOCONFIG;
      c.IpAddress = LE_Get32(rec + 8);
      c.NetMask = LE_Get32(rec + 12);
      c.Gateway = LE_Get32(rec + 16);
      c.DnsServer = LE_Get32(rec + 20);
    }
  }
  Etn_UpdateSecurity();
}

void Dpr_Io_Service() {
  if (SR_Get(5) == 2) {
    // DPR_PARSED_RUN is a latch: the ports are parsed once on entering this state, and leaving it
    // arms the next parse.
    if (Get16(DPR_PARSED_RUN) == 0) {
      // Set before the parse, since EtnValidateReq checks the configured registers against these
      // bases.
      M_token = RegTokLen_16b ? 14336 : WIN_M;
      T_token = RegTokLen_16b ? 12288 : WIN_T;
      for (u32 port = 0; port < 4; ++port) {
        if (DprParseConfig(port) == 0) Dpr_Configuration[port].AddressFlags &= static_cast<u8>(~AF_NOCONFIG);
      }
      Put16(DPR_PARSED_RUN, 1);
    }
  } else {
    Put16(DPR_PARSED_RUN, 0);
  }
  for (u32 i = 0; i < 6; ++i) Put16(DPR_CLOCK + 2 * i, SR_Get(44 + i));
  // During a download the list may be half written, so the comparison waits until it is finished.
  if (!Cmd_Downloading) {
    const u16 crc = LE_Get16(io_config_bl);
    const u32 len = Blk_Len(io_config_bl);
    const u8* confp = FindBlock(ETN_CONFIG_ID, 64);
    // A change in checksum, length or position of the Ethernet block counts as a new
    // configuration. The new values are remembered even if a request is still open, because the
    // parse answering it reads the list as it then stands.
    if (crc != g_lastCrc || len != g_lastLen || confp != g_lastConfp) {
      g_lastCrc = crc;
      g_lastLen = len;
      g_lastConfp = confp;
      // The complement always differs from the acknowledged word: with 0x0000 acknowledged the
      // request is 0xFFFF, and after Dpr_Config has copied that, the next change gives 0x0000
      // again.
      if (Get16(DPR_CFG_REQ) == Get16(DPR_CFG_ACK)) Put16(DPR_CFG_REQ, static_cast<u16>(~Get16(DPR_CFG_ACK)));
    }
  }
}
