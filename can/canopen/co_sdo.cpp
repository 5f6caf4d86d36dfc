// CANopen SDO: the server over the dictionary (expedited, segmented upload,
// block transfers of object 0x5000 for host packets) and the expedited client
// of the NMT master and the blocks.
#include <cstring>

#include "can/canopen/co_int.h"

namespace co {

namespace {

// Flag 0x40 shares this byte without a name: while it is clear on a master, an answer to the
// client moves the boot sequence on.
constexpr u8 F_CLIENT = 1, F_READ = 2, F_BUSY = 4, F_SEG = 8, F_DONE = 0x10, F_ABORT = 0x20;
constexpr u8 B_DOWN = 0x80, B_UP = 0x40;

// Builds the 8-byte frame from the current index and subindex, so both must be set before the
// call. Without data the last 4 bytes are 0.
bool Frame(u32 id, u8 cmd, const u8* data4) {
  u8 d[8] = {cmd, static_cast<u8>(S.sdo.index), static_cast<u8>(S.sdo.index >> 8), S.sdo.sub, 0, 0, 0, 0};
  if (data4) std::memcpy(d + 4, data4, 4);
  return Send(id, d, 8);
}

// The answer goes out on the channel SdoRxFrame stored for the latest request.
u32 RspId() { return S.sdo.srvRsp[S.sdo.channel < 128 ? S.sdo.channel : 0]; }

void Abort(u32 code) {
  u8 b[4];
  Put32(b, code);
  Frame(RspId(), 0x80, b);
}

void EndBlockDownload() {
  S.sdo.blkFlags &= static_cast<u8>(~(B_DOWN | 1));
  S.sdo.pos = 0;
  S.sdo.len = 0;
}

// Takes one segment of a block from the host: the sequence number in the low 7 bits, the
// last-segment mark in bit 7, then 7 data bytes. Any mismatch aborts the whole transfer, and
// nothing reaches the host queue before the last segment has been checked.
void BlockSegment(const CanFrame& f) {
  Sdo& s = S.sdo;
  const u8 seq = f.data[0] & 0x7F;
  if (seq != s.seq) {
    Abort(0x05040003);
    EndBlockDownload();
    return;
  }
  // Segments beyond the buffer are refused: the block carries at most 258 bytes.
  if (s.pos + 7u > kSdoBuf) {
    Abort(0x05040005);
    EndBlockDownload();
    return;
  }
  std::memcpy(s.data + s.pos, f.data + 1, 7);
  s.pos = static_cast<u16>(s.pos + 7);
  ++s.blkSegs;
  if (!(f.data[0] & 0x80)) {
    ++s.seq;
    return;
  }
  if (s.blkSegs != s.blkSize) {
    Abort(0x05040002);
    EndBlockDownload();
    return;
  }
  // The last segment may carry padding. With 10 bytes announced, two segments bring 14 and only 10
  // count; with no size announced all received bytes count.
  u32 size = s.blkWord >> 2;
  if (size == 0 || size > s.pos) size = s.pos;
  const u8 host = s.data[0];
  // The first byte names the host. With its top bit clear, this channel listens to that host's
  // identifier from now on.
  if (!(host & 0x80) && s.channel < 128) s.srvReq[s.channel] = 0x600u + host;
  // The host queue takes whole packets only: one that does not fit is refused.
  const u32 used = static_cast<u32>((S.hostWr + kHostQue - S.hostRd) % kHostQue);
  // One cell always stays free, because equal read and write positions mean an empty queue.
  const u32 room = kHostQue - 1 - used;
  if (size - 1 > room) {
    Abort(0x05040005);
    EndBlockDownload();
    return;
  }
  for (u32 i = 1; i < size; ++i) {
    S.hostQue[S.hostWr] = s.data[i];
    S.hostWr = static_cast<u16>((S.hostWr + 1) % kHostQue);
  }
  u8 d[8] = {0xA2, s.seq, s.blkSize, 0, 0, 0, 0, 0};
  Send(RspId(), d, 8);
  EndBlockDownload();
}

void Server(const CanFrame& f) {
  Sdo& s = S.sdo;
  // Segments have no command byte, so this test must come before the command is decoded.
  if (s.blkFlags & B_DOWN) {
    BlockSegment(f);
    return;
  }
  if (f.length < 8) {
    S.status |= CO_ST_SDO_SHORT;
    return;
  }
  S.status &= ~CO_ST_SDO_SHORT;
  const u8 cs = f.data[0] & 0xE0;
  if (cs == 0x20 || cs == 0x40 || cs == 0xA0 || cs == 0xC0) {
    // An 0xA0 answer may carry a sequence number where the others have the index, so the stored
    // index is kept.
    if (cs != 0xA0) {
      s.index = Get16(f.data + 1);
      s.sub = f.data[3];
    }
  }
  s.flags &= static_cast<u8>(~F_CLIENT);
  switch (cs) {
    case 0x20: {
      if (!(f.data[0] & 2)) return;  // segmented download: not served
      // Bits 2 and 3 give the number of unused bytes: 0x2B has 2 there, leaving a length of 2.
      // Without bit 0 the length is taken as 4.
      s.len = (f.data[0] & 1) ? static_cast<u16>(4 - ((f.data[0] >> 2) & 3)) : 4;
      std::memcpy(s.data, f.data + 4, 4);
      s.flags &= static_cast<u8>(~(F_READ | F_SEG));
      const u32 e = CANOpenODAccess();
      if (e) Abort(e);
      else Frame(RspId(), 0x60, nullptr);
      return;
    }
    case 0x40: {
      s.flags = static_cast<u8>((s.flags | F_READ) & ~F_SEG);
      s.len = 0;
      const u32 e = CANOpenODAccess();
      s.flags &= static_cast<u8>(~F_READ);
      if (e) {
        Abort(e);
        return;
      }
      if (s.len >= 1 && s.len <= 3) {
        u8 b[4] = {};
        std::memcpy(b, s.data, s.len);
        // Two bytes are answered with 0x4B, the unused count 2 shifted into bits 2 and 3.
        Frame(RspId(), static_cast<u8>(0x43 | (4 - s.len) << 2), b);
      } else if (s.len == 4) {
        Frame(RspId(), 0x42, s.data);
      } else {
        u8 b[4];
        Put32(b, s.len);
        // Other lengths are announced here and fetched by 0x60 requests. The data stays in s.data
        // meanwhile, which the client and the block transfers also use.
        Frame(RspId(), 0x41, b);
        s.pos = 0;
        s.flags |= F_SEG;
      }
      return;
    }
    case 0x60: {
      u8 d[8] = {static_cast<u8>(f.data[0] & 0x10), 0, 0, 0, 0, 0, 0, 0};
      if (!(s.flags & F_SEG)) {
        d[0] = static_cast<u8>(d[0] | 1 | 7 << 1);
      } else {
        // The toggle bit is echoed. A 10-byte answer goes as 7 bytes and then 3, the second with 4
        // unused bytes and the end mark, 0x09 plus the toggle.
        const u32 rem = s.len > s.pos ? s.len - s.pos : 0;
        const u32 n = rem > 7 ? 7 : rem;
        std::memcpy(d + 1, s.data + s.pos, n);
        s.pos = static_cast<u16>(s.pos + n);
        if (rem <= 7) {
          d[0] = static_cast<u8>(d[0] | 1 | (7 - n) << 1);
          s.flags &= static_cast<u8>(~F_SEG);
        }
      }
      Send(RspId(), d, 8);
      return;
    }
    case 0xC0: {
      // A block is refused while the client waits for an answer, since both work in the same
      // buffer.
      if (s.index != 0x5000 || s.sub != 0 || (s.flags & F_BUSY)) {
        Abort((s.flags & F_BUSY) ? 0x08000000 : 0x06010000);
        return;
      }
      u32 size = 0;
      s.blkFlags = static_cast<u8>((s.blkFlags & ~1) | ((f.data[0] & 4) ? 1 : 0));
      if (f.data[0] & 2) size = Get32(f.data + 4);
      if (size > kSdoBuf) {
        Abort(0x05040005);
        return;
      }
      s.blkSize = static_cast<u8>((size + 6) / 7);
      // The size sits above two state bits used when sending: 1 means the next segment may go, 2
      // that one has gone and the pause is running.
      s.blkWord = size << 2;
      u8 b[4] = {s.blkSize, 0, 0, 0};
      Frame(RspId(), 0xA0, b);
      s.blkFlags |= B_DOWN;
      s.seq = 1;
      s.pos = 0;
      s.blkSegs = 0;
      return;
    }
    case 0xA0: {
      if (f.data[0] == 0xA2 && (s.blkFlags & B_UP)) {
        // The sequence number has already moved past the last segment, hence the minus 1. A
        // matching acknowledge ends the upload and turns this channel to the host's identifier.
        if (f.data[1] == static_cast<u8>(s.seq - 1) && f.data[2] == s.blkSize) {
          s.blkFlags &= static_cast<u8>(~(B_UP | 2));
          s.blkWord &= ~3u;
          if (s.channel < 128) s.srvReq[s.channel] = 0x600u + s.blkHost;
        }
        return;
      }
      // The host agrees to the announced number of segments, and bit 0 lets SdoTx begin.
      if (s.index == 0x5000 && s.sub == 0 && !(s.flags & F_BUSY) && (s.blkFlags & B_UP) && f.data[4] == s.blkSize) {
        if (f.data[0] & 4) s.blkFlags |= 2;
        s.blkWord |= 1;
      }
      return;
    }
    default: return;
  }
}

// Takes the answer to the client's request. An abort also counts as done, with its code left in
// s.data and F_ABORT set.
void Client(const CanFrame& f) {
  Sdo& s = S.sdo;
  if (f.length < 4 || Get16(f.data + 1) != s.index) return;
  const u8 b0 = f.data[0];
  if (b0 == 0x80) {
    std::memcpy(s.data, f.data + 4, 4);
    s.len = 4;
    s.flags |= F_ABORT;
  } else if ((b0 & 0xE0) == 0x40 && (b0 & 2)) {
    s.len = (b0 & 1) ? static_cast<u16>(4 - ((b0 >> 2) & 3)) : 4;
    std::memcpy(s.data, f.data + 4, 4);
  } else if (b0 == 0x60) {
    s.len = 0;
  } else {
    return;  // a segmented answer: the client does expedited transfers only
  }
  s.flags = static_cast<u8>((s.flags | F_DONE) & ~F_BUSY);
  if (!(s.flags & 0x40) && S.master) CANOpen_BootSlave();
}

}  // namespace

void SdoInit() {
  Sdo& s = S.sdo;
  const u8* c = CfgAt(0, 116);
  u32 n = c ? c[33] : 0;
  if (n >= 128) n = 0;
  const u8* t = c ? CfgAt(Get32(c + 40), 12 * n) : nullptr;
  if (!t) n = 0;
  for (u32 i = 0; i < n; ++i) {
    s.srvReq[i] = Get32(t + 12 * i) & 0x1FFFFFFF;
    s.srvRsp[i] = Get32(t + 12 * i + 4) & 0x1FFFFFFF;
  }
  s.srvCount = static_cast<u8>(n ? n : 1);
  // Channel 0 gets the default identifiers whatever the table says: node 5 listens on 0x605 and
  // answers on 0x585.
  s.srvReq[0] = 0x600u + S.nodeId;
  s.srvRsp[0] = 0x580u + S.nodeId;
}

// The answer awaited by the client is tried first, then the server channels. During an upload the
// host's own identifier is accepted too, even if no channel is set to it.
bool SdoRxFrame(const CanFrame& f) {
  Sdo& s = S.sdo;
  if ((s.flags & F_BUSY) && f.identifier == s.clientCob) {
    Client(f);
    return true;
  }
  for (u32 i = 0; i < s.srvCount; ++i) {
    if (s.srvReq[i] == f.identifier) {
      s.channel = static_cast<u8>(i);
      Server(f);
      return true;
    }
  }
  if (s.blkFlags & B_UP) {
    if (f.identifier == 0x600u + s.blkHost) {
      Server(f);
      return true;
    }
  }
  return false;
}

void SdoTx() {
  Sdo& s = S.sdo;
  if (!(s.blkFlags & B_UP)) return;
  // Segments are spaced by time, not by acknowledges: 41 ticks after one has gone, the next is
  // released.
  if ((s.blkWord & 2) && Now() - s.blkStamp >= 41) s.blkWord = (s.blkWord & ~2u) | 1;
  if (!(s.blkWord & 1) || (s.blkWord & 2)) return;
  const u32 size = s.blkWord >> 2;
  const u32 rem = size > s.pos ? size - s.pos : 0;
  u8 d[8] = {};
  const u32 id = 0x580u + s.blkHost;
  // A remainder of 7 or less goes as the last segment, so 10 bytes leave as 7 and 3. If sending
  // fails, position and number stay and the same segment is tried again.
  if (rem >= 8) {
    d[0] = s.seq;
    std::memcpy(d + 1, s.data + s.pos, 7);
    if (!Send(id, d, 8)) return;
    ++s.seq;
    s.pos = static_cast<u16>(s.pos + 7);
    s.blkStamp = Now();
    s.blkWord = (s.blkWord & ~1u) | 2;
  } else {
    d[0] = static_cast<u8>(s.seq | 0x80);
    std::memcpy(d + 1, s.data + s.pos, rem);
    if (!Send(id, d, 8)) return;
    ++s.seq;
    s.pos = static_cast<u16>(s.pos + rem);
    s.blkWord &= ~3u;  // wait for the host's acknowledge
  }
}

void SdoClientTimer() {
  Sdo& s = S.sdo;
  // After a timeout F_DONE stays clear, which tells no answer apart from an abort.
  if ((s.flags & F_BUSY) && Now() - s.clientStart > s.clientTimeout) s.flags &= static_cast<u8>(~F_BUSY);
}

// Starts an expedited request for the index, subindex and data already set. F_BUSY is set only
// after the frame was accepted, so a failed start leaves nothing waiting.
bool ClientStart(bool download, u32 request, u32 response) {
  Sdo& s = S.sdo;
  if (download && (s.len < 1 || s.len > 4)) return false;
  s.flags = static_cast<u8>((s.flags & 0x40) | F_CLIENT);
  const u8 cmd = download ? static_cast<u8>(0x23 | (4 - s.len) << 2) : 0x40;
  u8 data[4] = {};
  if (download) std::memcpy(data, s.data, s.len);
  if (!Frame(request, cmd, data)) {
    s.flags &= static_cast<u8>(~F_CLIENT);
    return false;
  }
  s.flags = static_cast<u8>((s.flags & ~(F_CLIENT | F_DONE | F_ABORT)) | F_BUSY);
  u32 ms = 0;
  if (!(s.flags & 0x40) && S.ndIndx < 127) ms = S.entries[S.ndIndx].time & 0xFFFF;
  // A time of 0, or no entry, gives 1000 ticks; a time of 50 gives 500.
  s.clientTimeout = ms ? ms * 10 : 1000;
  s.clientStart = Now();
  s.clientCob = response;
  return true;
}

}  // namespace co

using namespace co;

int CANOpenSDOCompose(u8 command) {
  Sdo& s = S.sdo;
  const u32 id = (s.flags & 1) ? s.clientCob : s.srvRsp[s.channel < 128 ? s.channel : 0];
  u8 d[4] = {};
  std::memcpy(d, s.data, s.len > 4 ? 4 : s.len);
  if (!Frame(id, command, d)) return 0;
  if (s.flags & 4) s.clientStart = Now();
  return 1;
}

// Announces a packet to the host as a block; the data follows from SdoTx once the host has
// answered. The host number in the first byte is replaced by this node's number, and 0xFF there
// keeps the previous host.
void CANOpen2_PutByte(const u8* packet, u32 count) {
  Sdo& s = S.sdo;
  if (count == 0 || count > kSdoBuf) return;
  s.blkHost = packet[0] == 0xFF ? s.blkHost : packet[0] & 0x7F;
  s.index = 0x5000;
  s.sub = 0;
  s.data[0] = static_cast<u8>(S.nodeId);
  std::memcpy(s.data + 1, packet + 1, count - 1);
  s.blkWord = count << 2;
  s.blkSize = static_cast<u8>((count + 6) / 7);
  s.blkFlags |= B_UP;
  s.seq = 1;
  s.pos = 0;
  u8 b[4];
  Put32(b, count);
  Frame(0x580u + s.blkHost, 0xC2, b);
}
