// The engine's interpreter: header check, body opcodes, transactions, loops.
#include <cstring>

#include "platform/sspiem/sspiem.h"

namespace {

constexpr u8 kVersion[3] = {1, 0, 0};
constexpr u32 kLoopBuffer = 50, kStackDepth = 3, kMaskBytes = 32, kCmdBytes = 7, kInlineBytes = 128;

u8 algoBuffer[kLoopBuffer];
bool g_ended = false;  // the end opcode ran: every level stops at once

// A source of opcodes: the algorithm itself (body == null) or a gathered loop body.
struct Src {
  // For the algorithm `len` and `pos` are not used, as its position is kept behind algoGetByte;
  // `lastOk` tells Unget whether there is a byte to give back.
  const u8* body;
  u32 len;
  u32 pos;
  bool lastOk;
};

bool Next(Src& s, u8* b) {
  if (!s.body) return s.lastOk = algoGetByte(b) != 0;
  if (s.pos >= s.len) return s.lastOk = false;
  *b = s.body[s.pos++];
  return s.lastOk = true;
}

// Goes back one byte. After a failed Next nothing was consumed, so stepping back would repeat an
// older byte.
void Unget(Src& s) {
  if (!s.lastOk) return;
  if (s.body) --s.pos;
  else algoUnget();
}

bool SkipComment(Src& s) {
  u8 b = 0;
  do {
    if (!Next(s, &b)) return false;
  } while (b != 0xA1);
  return true;
}

// Only for places where an opcode is due: in operands 0xA0 is an ordinary value, so those are read
// with Next or Bytes.
bool NextCode(Src& s, u8* b) {
  for (;;) {
    if (!Next(s, b)) return false;
    if (*b != 0xA0) return true;
    if (!SkipComment(s)) return false;
  }
}

// Seven bits a byte, lowest group first, the top bit meaning that more follow: 0x80, 0x04 is 0 +
// (4 << 7) = 512. A fifth byte that still asks for more fails.
bool Number(Src& s, u32* n) {
  *n = 0;
  for (u32 shift = 0; shift < 35; shift += 7) {
    u8 b = 0;
    if (!Next(s, &b)) return false;
    *n |= static_cast<u32>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool Bytes(Src& s, u8* out, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (!Next(s, &out[i])) return false;
  }
  return true;
}

constexpr u32 ByteCount(u32 bits) { return (bits + 7) / 8; }

// Runs what follows opcode 0x10 and returns 1 on success, 0 on bad code, a failed transfer or a
// mismatch. A lone 0x1F only pulses the select; a byte other than 0x12 is given back for the main
// loop to run as the next opcode.
int Transaction(Src& s) {
  u8 b = 0;
  if (!NextCode(s, &b)) return 0;
  if (b == 0x1F) {
    if (currentChannel != 0) return 0;
    SPI_csToggle();
    return 1;
  }
  if (b != 0x12) {
    Unget(s);
    return 1;
  }
  u32 cmdBits = 0;
  u8 cmd[kCmdBytes] = {};
  if (!Number(s, &cmdBits) || !Next(s, &b) || (b != 0x22 && b != 0x23)) return 0;
  if (ByteCount(cmdBits) > kCmdBytes || !Bytes(s, cmd, ByteCount(cmdBits))) return 0;

  if (!NextCode(s, &b)) return 0;
  int ok = 0;
  if (b == 0x1F) {
    SPI_start();
    ok = TRANS_transceive_stream(cmdBits, cmd, 0, 0, nullptr);
    SPI_end();
    return ok;
  }
  u32 m = 0;
  if (b == 0x12) {
    if (!Number(s, &m) || !Next(s, &b)) return 0;
    u8 data[kInlineBytes];
    SPI_start();
    // The select is already active here, so a bad length or kind leaves `ok` at 0 and falls
    // through to SPI_end instead of returning.
    if (b == 0x22) {
      if (ByteCount(m) > kInlineBytes || !Bytes(s, data, ByteCount(m))) ok = 0;
      else ok = TRANS_transceive_stream(cmdBits, cmd, m, 1, data);
    } else if (b == 0x25) {
      ok = TRANS_transceive_stream(cmdBits, cmd, m, 3, nullptr);
    }
    SPI_end();
  } else if (b == 0x13) {
    if (!Number(s, &m) || !Next(s, &b)) return 0;
    u8 mask[kMaskBytes];
    bool haveMask = false;
    if (b == 0x21) {
      if (ByteCount(m) > kMaskBytes || !Bytes(s, mask, ByteCount(m)) || !Next(s, &b)) return 0;
      haveMask = m <= 32;
    }
    if (b == 0x22) {
      u8 expected[kInlineBytes], got[kInlineBytes];
      if (ByteCount(m) > kInlineBytes || !Bytes(s, expected, ByteCount(m))) return 0;
      SPI_start();
      ok = TRANS_transceive_stream(cmdBits, cmd, m, 2, got);
      SPI_end();
      const u32 nb = ByteCount(m);
      for (u32 i = 0; ok && i < nb; ++i) {
        u8 v = got[i];
        // Only the received byte is masked, so expected bits outside the mask must be 0: with mask
        // 0x01 and expected 0x00, 0x02 passes and 0x01 fails. Without a mask the unused low bits
        // of the last byte are dropped: 13 bits keep 0xF8.
        if (haveMask) v &= mask[i];
        else if (i + 1 == nb && (m % 8)) v &= static_cast<u8>(0xFF << (8 - m % 8));
        if (v != expected[i]) ok = 0;
      }
    } else if (b == 0x25) {
      SPI_start();
      ok = TRANS_transceive_stream(cmdBits, cmd, m, 4, nullptr);
      SPI_end();
    } else {
      return 0;
    }
  } else {
    return 0;
  }
  if (!ok) return 0;
  // An optional 0x1F closes the transaction.
  if (NextCode(s, &b) && b != 0x1F) Unget(s);
  return 1;
}

// Collects a loop body up to its matching end opcode.
bool Gather(Src& s, u8 open, const u8** body, u32* len) {
  // The stack pairs each end opcode with its opener, counting the outer loop as one level. It
  // looks at raw bytes, so operands with the values 0x41 to 0x44 count as loop opcodes too.
  u8 stack[kStackDepth];
  u32 depth = 0;
  stack[depth++] = open;
  const u32 start = s.pos;
  u32 copied = 0;
  for (;;) {
    u8 b = 0;
    if (!Next(s, &b)) return false;
    if (b == 0x41 || b == 0x43) {
      if (depth >= kStackDepth) return false;
      stack[depth++] = b;
    } else if (b == 0x42 || b == 0x44) {
      if (stack[depth - 1] != (b == 0x42 ? 0x41 : 0x43)) return false;
      if (--depth == 0) break;
    }
    // A nested body is not copied: it is a view into the outer body, which lives in the caller's
    // frame while it runs. In both cases the final end opcode is left out of the length.
    if (!s.body) {
      if (copied >= kLoopBuffer) return false;
      algoBuffer[copied++] = b;
    }
  }
  if (s.body) {
    *body = s.body + start;
    *len = s.pos - 1 - start;
  } else {
    *body = algoBuffer;
    *len = copied;
  }
  return true;
}

// Returns 2 on success and 0 on failure. With `loop` (0x43) the body is tried until one pass
// succeeds, at most n times, so n = 0 fails; without it (0x41) all n passes must succeed, so n = 0
// succeeds.
int Repeat(Src& s, bool loop) {
  u32 n = 0;
  const u8* body = nullptr;
  u32 len = 0;
  if (!Number(s, &n) || !Gather(s, loop ? 0x43 : 0x41, &body, &len)) return 0;
  // A body from the algorithm lives in the one loop buffer: keep a copy for the runs.
  u8 local[kLoopBuffer];
  if (body == algoBuffer) {
    std::memcpy(local, algoBuffer, len);
    body = local;
  }
  if (loop) {
    for (u32 i = 0; i < n; ++i) {
      const int r = SSPIEm_process(body, len);
      if (g_ended) return 2;
      if (r != 0) return 2;
    }
    return 0;
  }
  for (u32 i = 0; i < n; ++i) {
    const int r = SSPIEm_process(body, len);
    if (g_ended) return 2;
    if (r != 2) return 0;
  }
  return 2;
}

}  // namespace

// Sends the command, then handles the data by mode: 0 none, 1 send `data`, 2 receive into `data`,
// 3 send from the image, 4 compare with the image. `data` is not touched in modes 0, 3 and 4. The
// caller holds the select around the call.
int TRANS_transceive_stream(u32 cmdBits, const u8* cmd, u32 dataBits, int mode, u8* data) {
  if (!SPI_send(cmd, ByteCount(cmdBits))) return 0;
  const u32 nb = ByteCount(dataBits);
  const u32 r = dataBits % 8;
  switch (mode) {
    case 0: return 1;
    case 1: return SPI_send(data, nb);
    case 2: return SPI_receive(data, nb);
    case 3: {
      if (!decomp_initFrame(nb)) return 0;
      // A whole number of bytes goes out as it is; otherwise the frame is aligned
      // to its end behind a lead-in of one bits.
      u8 out = static_cast<u8>((0xFF << r) & 0xFF);
      for (u32 i = 0; i < nb; ++i) {
        u8 b = 0;
        if (!decomp_getByte(&b)) return 0;
        u8 send = b;
        if (r) {
          // `out` carries the bits left over from the byte before. For 11 bits r is 3: the first
          // byte 0xB0 goes out as 0xF8 + 5 = 0xFD and leaves 0x80 for the next.
          send = static_cast<u8>(out + (b >> (8 - r)));
          out = static_cast<u8>((b << r) & 0xFF);
        }
        if (!SPI_send(&send, 1)) return 0;
      }
      return 1;
    }
    case 4: {
      if (!decomp_initFrame(nb)) return 0;
      int ok = 1;
      for (u32 i = 0; i < nb; ++i) {
        u8 b = 0, got = 0;
        if (!decomp_getByte(&b) || !SPI_receive(&got, 1)) return 0;
        u8 diff = static_cast<u8>(b ^ got);
        if (i + 1 == nb && r) diff &= static_cast<u8>((0xFF << (8 - r)) & 0xFF);
        // A mismatch is remembered but does not stop the loop, so the device and the image both
        // reach the end of the frame.
        if (diff) ok = 0;
      }
      return ok;
    }
    default: return 0;
  }
}

// Accepts the markers in this fixed order, with comments allowed before each. It leaves the
// algorithm at its first opcode, where SSPIEm_process with a null source goes on.
int SSPIEm_init(u32 algoId) {
  algoReset();
  g_ended = false;
  u32 sum = 0;
  auto get = [&](u8* b) {
    if (!algoGetByte(b)) return false;
    // Comment bytes are added too, so changing a header comment changes the checksum.
    sum += *b;
    return true;
  };
  auto marker = [&](u8 want) {
    u8 b = 0;
    for (;;) {
      if (!get(&b)) return false;
      if (b != 0xA0) return b == want;
      do {
        if (!get(&b)) return false;
      } while (b != 0xA1);
    }
  };
  u8 b[4];
  if (!marker(0xA2)) return 0;
  for (u8& x : b) {
    if (!get(&x)) return 0;
  }
  if ((static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 | b[3]) != algoId)
    return 0;
  if (!marker(0xA3)) return 0;
  for (int i = 0; i < 3; ++i) {
    if (!get(&b[0]) || b[0] > kVersion[i]) return 0;
  }
  if (!marker(0xA4) || !get(&b[0]) || b[0] > kLoopBuffer) return 0;
  if (!marker(0xA5) || !get(&b[0]) || b[0] > kStackDepth) return 0;
  if (!marker(0xA6) || !get(&b[0]) || b[0] > kMaskBytes) return 0;
  if (!marker(0xA7) || !get(&b[0])) return 0;
  currentChannel = b[0];
  if (!marker(0xA9) || !get(&b[0])) return 0;
  compression = b[0];
  // The image's own first byte must match the header's compression value; a mismatch is refused
  // before an opcode runs.
  if (!dataInit(compression)) return 0;
  if (!marker(0xA8)) return 0;
  const u32 headerSum = sum - 0xA8;  // every header byte before the checksum marker
  if (!algoGetByte(&b[0]) || !algoGetByte(&b[1])) return 0;
  // 0xFF in either checksum byte switches off the check of that byte alone.
  if (b[0] != 0xFF && b[0] != ((headerSum >> 8) & 0xFF)) return 0;
  if (b[1] != 0xFF && b[1] != (headerSum & 0xFF)) return 0;
  if (!algoGetByte(&b[0]) || b[0] != 0x60) return 0;
  return 1;
}

int SSPIEm_process(const u8* source, u32 length) {
  Src s{source, length, 0, false};
  for (;;) {
    u8 op = 0;
    // A loop body is complete when it runs out; the algorithm has to finish with 0x61, so running
    // out there is a failure.
    if (!Next(s, &op)) return source ? 2 : 0;
    u32 n = 0;
    switch (op) {
      case 0x10:
        if (!Transaction(s)) return 0;
        break;
      case 0x14: SPI_clockRun(); break;
      case 0x26: dataReset(); break;
      case 0x40:
        if (!Number(s, &n)) return 0;
        SPI_wait(n);
        break;
      case 0x41:
      case 0x43:
        if (Repeat(s, op == 0x43) == 0) return 0;
        if (g_ended) return 2;
        break;
      case 0xA0:
        if (!SkipComment(s)) return 0;
        break;
      // Success closes the channel here, which is why SSPIEm closes it only after a failure.
      // g_ended lets enclosing loops stop without another pass.
      case 0x61:
        SPI_end();
        SPI_close();
        g_ended = true;
        return 2;
      default: return 0;
    }
  }
}
