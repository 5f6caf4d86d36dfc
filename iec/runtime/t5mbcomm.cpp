// The ports of the runtime's Modbus client: TCP, UDP and serial (RTU or ASCII).
// No call waits; each moves what it can and keeps its place in the device.
#include <arpa/inet.h>

#include <cstring>

#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5socket.h"

namespace {

// What an ASCII line must remember between calls fits in one u32: mode and progress flags in the
// top four bits, the send sum in bits 16-23, and in bits 0-3 the first hex digit of a
// half-received byte. RTU keeps the word at 0.
constexpr u32 kAsciiMode = 0x80000000u;
constexpr u32 kHalfIn = 0x40000000u;
constexpr u32 kHalfOut = 0x20000000u;
// A frame under way, and the 8-bit sum of its data bytes already sent (bits 16-23).
constexpr u32 kInFrame = 0x10000000u;
constexpr u32 kSumMask = 0x00FF0000u;

u32 DefaultWrite(i32 port, u32 length, const void* bytes) { return T5Serial_Send(port, length, bytes); }
T5SerialAscWrite g_write = DefaultWrite;

int HexValue(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

u16 Be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

// Forgetting the handle keeps later sends and receives from using a closed socket.
void Broken(T5MbDevice* dev) {
  if (dev->socket != T5_INVSOCKET) T5Socket_CloseSocket(dev->socket);
  dev->socket = T5_INVSOCKET;
  dev->error = T5MBERR_COMM;
  dev->state = T5MB_ERROR;
}

// Destination (and the only accepted sender) of a UDP device.
sockaddr_in UdpPeer(const T5MbDevice& dev) {
  char text[128];
  T5MBDev_Address(dev, text, sizeof text);
  sockaddr_in a{};
  T5Socket_UdpAddrMake(&a, text + 4, T5MBDev_Port(dev));
  return a;
}

}  // namespace

// Null restores the default writer. One writer serves all ports, RTU and ASCII alike.
void T5SerialAsc_SetWriter(T5SerialAscWrite writer) { g_write = writer ? writer : DefaultWrite; }

u32 T5SerialAsc_Open(i32* port, const char* text, u32* state) {
  if (text && std::strncmp(text, "ASCII:", 6) == 0) {
    *state = kAsciiMode;
    return T5Serial_Open(port, text + 6);
  }
  *state = 0;
  return T5Serial_Open(port, text);
}

// Returns frame bytes, not characters, so the caller can pass the rest next time. For 01 03 00 00
// 00 0A plus two CRC places the sum is 0x0E and the LRC 0xF2: ":01030000000AF2" and CR LF go out,
// 17 characters reported as 8.
u32 T5SerialAsc_Send(i32 port, u32 length, const u8* bytes, u32* state) {
  if (!(*state & kAsciiMode) || length == 0) return g_write(port, length, bytes);
  // `bytes` is what remains of the frame: its data, then the two places of the CRC,
  // which go out as the LRC's two digits and CR LF. A line that takes only part of
  // the text is resumed at the next call where it stopped, half a byte included.
  static const char kHex[] = "0123456789ABCDEF";
  const u32 data = length > 2 ? length - 2 : 0;
  const bool start = !(*state & kInFrame);
  u8 sum = static_cast<u8>(*state >> 16);
  char text[1 + 2 * (T5MB_FRAME_SIZE + 2)];
  u32 n = 0;
  if (start) {
    text[n++] = ':';
    sum = 0;
  }
  // total runs ahead over all the text built here, since the LRC needs it; sum takes only bytes
  // that really went out and is what the next call resumes from.
  u8 total = sum;
  const u32 limit = length < T5MB_FRAME_SIZE + 2 ? length : T5MB_FRAME_SIZE + 2;
  for (u32 i = 0; i < limit; ++i) {
    char pair[2];
    if (i < data) {
      total = static_cast<u8>(total + bytes[i]);
      pair[0] = kHex[bytes[i] >> 4];
      pair[1] = kHex[bytes[i] & 15];
    } else if (length - i == 2) {
      const u8 lrc = static_cast<u8>(-total);
      pair[0] = kHex[lrc >> 4];
      pair[1] = kHex[lrc & 15];
    } else {
      pair[0] = '\r';
      pair[1] = '\n';
    }
    if (!(i == 0 && (*state & kHalfOut))) text[n++] = pair[0];
    text[n++] = pair[1];
  }
  const u32 w = g_write(port, n, text);
  // Whole bytes accounted by the characters that went out.
  u32 pos = 0;
  if (start) {
    if (w == 0) return 0;
    pos = 1;
    *state = (*state & ~(kHalfOut | kSumMask)) | kInFrame;
  }
  u32 done = 0;
  for (u32 i = 0; i < limit; ++i) {
    const u32 need = (i == 0 && (*state & kHalfOut)) ? 1 : 2;
    if (w >= pos + need) {
      if (i < data) sum = static_cast<u8>(sum + bytes[i]);
      pos += need;
      ++done;
      *state &= ~kHalfOut;
    } else {
      // If 4 characters of a new frame went out, the colon and one byte account for 3 and the
      // fourth is half of the next byte: done is 1 and kHalfOut is set.
      if (w == pos + 1) *state |= kHalfOut;
      break;
    }
  }
  *state = (*state & ~kSumMask) | (static_cast<u32>(sum) << 16);
  // length is what remained at this call, so equality means CR LF has gone too, and the next call
  // starts a new frame with a colon.
  if (done == length) *state &= ~(kInFrame | kHalfOut | kSumMask);
  return done;
}

// May return fewer bytes than asked. In ASCII mode it does not look for the colon or line end but
// skips them; the caller finds the end of an answer by counting bytes.
u32 T5SerialAsc_Receive(i32* port, u32 length, u8* buffer, u32* state) {
  if (!(*state & kAsciiMode)) return T5Serial_Receive(port, length, buffer);
  u32 got = 0;
  u8 chars[64];
  while (got < length) {
    // Never read more characters than the bytes still wanted can use.
    u32 want = 2 * (length - got) - ((*state & kHalfIn) ? 1 : 0);
    if (want > sizeof chars) want = sizeof chars;
    const u32 n = T5Serial_Receive(port, want, chars);
    if (n == 0) break;
    for (u32 i = 0; i < n; ++i) {
      const int v = HexValue(chars[i]);
      if (v < 0) continue;
      if (*state & kHalfIn) {
        // Cannot run past the buffer: with 3 bytes wanted and a digit held, at most 5 characters
        // were read, which complete 3 bytes.
        buffer[got++] = static_cast<u8>(((*state & 15u) << 4) | static_cast<u32>(v));
        *state &= ~(kHalfIn | 15u);
      } else {
        *state = (*state & ~15u) | kHalfIn | static_cast<u32>(v);
      }
    }
  }
  return got;
}

// This also forgets a held digit and any send progress, keeping only the mode, so it belongs
// before a frame and not inside one.
void T5SerialAsc_Flush(i32* port, u32* state) {
  u8 junk[64];
  while (T5Serial_Receive(port, sizeof junk, junk) > 0) {
  }
  *state &= kAsciiMode;
}

void T5SerialAsc_Close(i32* port, u32* state) {
  *state = 0;
  T5Serial_Close(port);
}

// The socket calls report success as 0 and the serial open as non-zero, hence the opposite tests.
u16 T5MBComm_Open(T5MbDevice* dev) {
  if (!dev) return T5MB_ERROR;
  char text[128];
  T5MBDev_Address(*dev, text, sizeof text);
  u32 pending = 0;
  bool ok = false;
  if (std::strncmp(text, "UDP:", 4) == 0) {
    dev->udp = 1;
    ok = T5Socket_UdpCreate(0, &dev->socket) == 0 && dev->socket != T5_INVSOCKET;
  } else if (dev->transport == 1) {
    T5Serial_Initialize(&dev->serial);
    ok = T5SerialAsc_Open(&dev->serial, text, &dev->asciiState) != 0;
  } else {
    ok = T5Socket_CreateConnectedSocket(text, T5MBDev_Port(*dev), &dev->socket, &pending, 0) == 0 &&
         dev->socket != T5_INVSOCKET;
  }
  if (!ok) {
    dev->error = T5MBERR_COMM;
    dev->state = T5MB_ERROR;
  } else {
    dev->error = 0;
    dev->state = pending ? T5MB_CONNECTING : T5MB_IDLE;
  }
  return dev->state;
}

// Leaves the device as it is while the connect is undecided, so it can be called again until the
// state changes.
void T5MBComm_CheckPendingConnect(T5MbDevice* dev) {
  if (!dev || dev->transport != 0) return;
  u32 failed = 0;
  if (T5Socket_CheckPendingConnect(dev->socket, &failed) == 0) {
    dev->state = T5MB_IDLE;
    dev->error = 0;
  } else if (failed) {
    Broken(dev);
  }
}

void T5MBComm_Close(T5MbDevice* dev) {
  if (!dev) return;
  if (dev->transport == 1) {
    T5SerialAsc_Close(&dev->serial, &dev->asciiState);
    T5Serial_Initialize(&dev->serial);
  } else {
    if (dev->socket != T5_INVSOCKET) T5Socket_CloseSocket(dev->socket);
    dev->socket = T5_INVSOCKET;
  }
}

// Called again until done reaches expected, both set by T5MBFram_Build; only then does the state
// become T5MB_SENT. With an invalid handle it returns without changing the state.
void T5MBComm_Send(T5MbDevice* dev) {
  if (!dev) return;
  const u32 total = dev->expected < T5MB_FRAME_SIZE ? dev->expected : T5MB_FRAME_SIZE;
  if (dev->transport == 1) {
    if (!T5Serial_IsValid(dev->serial)) return;
    // Old input goes before a frame starts; a frame under way keeps its place.
    if (dev->done == 0) T5SerialAsc_Flush(&dev->serial, &dev->asciiState);
    if (dev->done < total)
      dev->done = static_cast<u16>(dev->done + T5SerialAsc_Send(dev->serial, total - dev->done, dev->frame + dev->done,
                                                                  &dev->asciiState));
  } else if (dev->udp) {
    if (dev->socket == T5_INVSOCKET || total == 0) return;
    u8 junk[T5MB_FRAME_SIZE];
    // Late datagrams must not pass for the coming answer. The limit of 32 keeps a steady sender
    // from holding the call here.
    for (int i = 0; i < 32 && T5Socket_UdpRecvFrom(dev->socket, junk, sizeof junk, nullptr) > 0; ++i) {
    }
    const sockaddr_in to = UdpPeer(*dev);
    // A datagram goes out whole, so after a failure done is unchanged and the next call sends it
    // all again.
    if (T5Socket_UdpSendTo(dev->socket, &to, dev->frame, total) != 0) return;
    dev->done = static_cast<u16>(total);
  } else {
    if (dev->socket == T5_INVSOCKET) return;
    u32 closed = 0;
    // Only before the first byte: drops up to 32 reads of 32 bytes, 1024 in all, and notices a
    // connection the peer has closed.
    if (dev->done == 0) {
      u8 junk[32];
      for (int i = 0; i < 32 && T5Socket_Receive(dev->socket, sizeof junk, junk, &closed) > 0; ++i) {
      }
      if (closed) return Broken(dev);
    }
    if (dev->done < total) {
      dev->done = static_cast<u16>(dev->done + T5Socket_Send(dev->socket, total - dev->done, dev->frame + dev->done,
                                                             &closed));
      if (closed) return Broken(dev);
    }
  }
  if (dev->done >= total) {
    dev->state = T5MB_SENT;
    dev->error = 0;
  }
}

// Needs done and expected at 0 to begin: counts left from the request would be taken for a
// received answer. On serial and TCP a first read of fixed size gives the length of the rest.
void T5MBComm_Receive(T5MbDevice* dev, u32 now) {
  if (!dev) return;
  // A timeout ends as T5MB_ANSWERED with an error set, so T5MBFram_Extract can pass it to the
  // request; the port stays open.
  if (T5MB_Elapsed(dev->sendTime, now) > dev->timeout) {
    dev->error = T5MBERR_TIMEOUT;
    dev->state = T5MB_ANSWERED;
    return;
  }
  u8* f = dev->frame;
  if (dev->transport == 1) {
    if (!T5Serial_IsValid(dev->serial)) return;
    const bool ascii = (dev->asciiState & kAsciiMode) != 0;
    dev->ascii = ascii ? 1 : 0;
    for (;;) {
      const u32 want = dev->done < 3 ? 3 : dev->expected;
      if (dev->done < want)
        dev->done = static_cast<u16>(dev->done + T5SerialAsc_Receive(&dev->serial, want - dev->done, f + dev->done,
                                                                     &dev->asciiState));
      if (dev->done < want) return;
      if (dev->done == 3 && dev->expected <= 3) {
        const u8 fn = f[1];
        const u32 check = ascii ? 1 : 2;
        // A write echo is 6 bytes plus check, an exception 3 plus check. A read of 10 registers
        // has f[2] = 20, so 3 + 20 + 2 = 25 bytes in RTU, or 24 with the one-byte LRC.
        if (fn == 5 || fn == 6 || fn == 15 || fn == 16) dev->expected = static_cast<u16>(6 + check);
        else if (fn >= 1 && fn <= 4) dev->expected = static_cast<u16>(3 + f[2] + check);
        else if (fn & 0x80) dev->expected = static_cast<u16>(3 + check);
        else {
          dev->done = 0;  // not an answer: start over
          dev->expected = 0;
          continue;
        }
        continue;
      }
      dev->error = 0;
      dev->state = T5MB_ANSWERED;
      return;
    }
  }
  if (dev->udp) {
    if (dev->socket == T5_INVSOCKET) return;
    sockaddr_in from{};
    const u32 n = T5Socket_UdpRecvFrom(dev->socket, f, 264, &from);
    if (n == 0) return;
    // Only the device answers: a datagram from anyone else is dropped.
    const sockaddr_in peer = UdpPeer(*dev);
    if (from.sin_addr.s_addr != peer.sin_addr.s_addr || from.sin_port != peer.sin_port) return;
    dev->done = dev->expected = static_cast<u16>(n);
    dev->error = 0;
    dev->state = T5MB_ANSWERED;
    return;
  }
  if (dev->socket == T5_INVSOCKET) return;
  u32 closed = 0;
  for (;;) {
    const u32 want = dev->done < 6 ? 6 : dev->expected;
    if (dev->done < want) {
      dev->done = static_cast<u16>(dev->done + T5Socket_Receive(dev->socket, want - dev->done, f + dev->done, &closed));
      if (closed) return Broken(dev);
    }
    if (dev->done < want) return;
    // True once per answer, right after the header, as a length of at least 1 makes expected 7 or
    // more. For 10 registers len is 23, counted from the unit byte, so 29 bytes in all.
    if (dev->done == 6 && dev->expected <= 6) {
      const u16 len = Be16(f + 4);
      // No answer is that long, or empty: the bytes behind the header are no answer's
      // start, and are never read as one. The connection ends.
      if (len >= 257 || len == 0) return Broken(dev);
      dev->expected = static_cast<u16>(6 + len);
      continue;
    }
    // Compared only when the whole frame is in, so dropping an old answer leaves the stream at the
    // next header.
    if (Be16(f) != dev->trans) {
      dev->done = 0;  // an old answer: skip it
      dev->expected = 0;
      continue;
    }
    dev->error = 0;
    dev->state = T5MB_ANSWERED;
    return;
  }
}
