// SP5 frame, datagram and transport layers, and the file transfer on top.
#include "iec/runtime/t5sp5.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5socket.h"

namespace {

u32 Elapsed(u32 then, u32 now) { return T5_DayElapsed(then, now); }

enum : u8 { kSync = 1, kHead = 2, kData = 3, kCrc = 4, kEnd = 5 };
// kRestartSend and kRestartRecv are one-shot: they make the next frame call start from the
// beginning, and are cleared as it is made so that later calls resume. kAnswered says that reply
// and sendBuf hold an answer that can be repeated.
enum : u16 { kRestartSend = 1, kRestartRecv = 2, kAnswered = 4 };
// States of a master's datagram. The slave uses the same field with plain numbers: 0 listening, 1
// request handed up and waiting for its answer, 2 answer going out.
enum : u8 { kIdle = 0, kToSend = 1, kWaiting = 2 };

using Reader = std::function<u32(u8*, u32)>;

void Restart(T5SP5Frm* f) {
  f->phase = kSync;
  f->count = 0;
  f->crc = 0;
}

// An embedded frame that ends exactly at the last payload byte received: a frame that
// began while the payload of a broken one was being read.
bool Embedded(T5SP5Frm* f, u8* payload) {
  const u32 n = f->count;
  // 14 bytes is the shortest frame: tag 3, header 8, CRC 2 and the closing bracket.
  for (u32 k = 0; k + 3 + 8 + 3 <= n; ++k) {
    if (payload[k] != 'S' || payload[k + 1] != 'P' || payload[k + 2] != '5') continue;
    T5SP5Header h;
    std::memcpy(h.b, payload + k + 3, 8);
    const u32 len = h.Length();
    // The frame must end exactly at the last byte received: with n = 40 and k = 10, only a length
    // of 16 fits (10 + 14 + 16).
    if (len > T5SP5_MAXDATA || k + 3 + 8 + len + 3 != n) continue;
    const u8* p = payload + k + 11;
    const u16 crc = static_cast<u16>(p[len] << 8 | p[len + 1]);
    // "SP5" may also be plain payload, so a matching CRC is what proves a frame.
    if (crc != T5SP5_Crc16(h.b, p, len)) continue;
    f->header = h;
    // Source and target overlap in the same buffer, hence memmove. The header and CRC are stored
    // in the frame state as well, so T5SP5Frm_CheckCRC works as for an ordinary frame.
    std::memmove(payload, p, len);
    f->crc = crc;
    return true;
  }
  return false;
}

// Takes what the reader gives, phase by phase, never past the end of one frame.
u32 Pump(T5SP5Frm* f, T5SP5Header* out, u8* payload, const Reader& read) {
  // All progress is kept in f and in the payload buffer, so a call that runs out of bytes returns
  // 0 and the next one goes on in mid-frame. The caller must therefore pass the same payload
  // buffer until 1 is returned. The CRC is stored here, not checked.
  for (;;) {
    u8 b[T5SP5_MAXDATA];
    switch (f->phase) {
      case kSync: {
        if (read(b, 1) != 1) return 0;
        static const char kTag[] = "SP5";
        if (b[0] == static_cast<u8>(kTag[f->count])) {
          if (++f->count == 3) f->phase = kHead, f->count = 0;
        } else {
          // The byte that breaks the tag may itself begin one: in "SSP5" the second S sets the
          // count to 1 and the frame is still found.
          f->count = b[0] == 'S' ? 1 : 0;
        }
        break;
      }
      case kHead: {
        const u32 n = read(f->header.b + f->count, 8u - f->count);
        if (!n) return 0;
        f->count = static_cast<u16>(f->count + n);
        if (f->count < 8) break;
        f->count = 0;
        // A length beyond the payload buffer is rejected before any payload is read, and the
        // search for a tag begins again. A zero length goes straight to the CRC.
        if (f->header.Length() > T5SP5_MAXDATA) Restart(f);
        else f->phase = f->header.Length() ? kData : kCrc;
        break;
      }
      case kData: {
        const u32 n = read(payload + f->count, f->header.Length() - f->count);
        if (!n) return 0;
        f->count = static_cast<u16>(f->count + n);
        if (f->count >= f->header.Length()) {
          f->phase = kCrc, f->count = 0;
        } else if (f->count >= 15 && payload[f->count - 1] == ']' && Embedded(f, payload)) {
          *out = f->header;
          f->phase = kSync, f->count = 0;
          return 1;
        }
        break;
      }
      case kCrc: {
        if (read(b, 1) != 1) return 0;
        // The high byte comes first: 0x12 then 0x34 gives 0x1234.
        f->crc = static_cast<u16>(f->count == 0 ? b[0] << 8 : (f->crc & 0xFF00) | b[0]);
        if (++f->count == 2) f->phase = kEnd, f->count = 0;
        break;
      }
      default: {
        if (read(b, 1) != 1) return 0;
        const bool done = b[0] == ']';
        // Set before the bracket is judged, so a frame without it is dropped and the search
        // resumes with the following byte.
        f->phase = kSync, f->count = 0;
        if (done) {
          *out = f->header;
          return 1;
        }
        break;
      }
    }
  }
}

}  // namespace

// The CRC runs over header and payload as one block; the "SP5" tag and the closing bracket are
// left out.
u16 T5SP5_Crc16(const u8* header, const u8* payload, u32 length) {
  u8 all[8 + T5SP5_MAXDATA];
  std::memcpy(all, header, 8);
  if (length) std::memcpy(all + 8, payload, std::min<u32>(length, T5SP5_MAXDATA));
  return T5CS_Crc16(all, 8 + std::min<u32>(length, T5SP5_MAXDATA));
}

// ---- frames ----

void T5SP5Frm_Open(T5SP5Frm* f, const void* serial) {
  *f = T5SP5Frm{};
  T5Serial_Initialize(&f->serial);
  // Without serial settings the handle stays invalid, and bytes can be supplied through
  // T5SP5Frm_Feed instead.
  if (serial) T5Serial_Open(&f->serial, serial);
}

void T5SP5Frm_Close(T5SP5Frm* f) { T5Serial_Close(&f->serial); }

// Returns 1 once the whole frame has gone. The frame is rebuilt on each call and resumed at
// f->sent, so header and payload must not change in between. With 10 payload bytes the total is
// 24: if the port takes 20, the next call sends the last 4.
u32 T5SP5Frm_Send(T5SP5Frm* f, const T5SP5Header& h, const u8* payload, bool restart) {
  if (restart) f->sent = 0;
  const u32 len = std::min<u32>(h.Length(), T5SP5_MAXDATA);
  u8 frame[3 + 8 + T5SP5_MAXDATA + 3];
  std::memcpy(frame, "SP5", 3);
  std::memcpy(frame + 3, h.b, 8);
  if (len) std::memcpy(frame + 11, payload, len);
  const u16 crc = T5SP5_Crc16(h.b, payload, len);
  frame[11 + len] = static_cast<u8>(crc >> 8);
  frame[12 + len] = static_cast<u8>(crc);
  frame[13 + len] = ']';
  const u32 total = 14 + len;
  if (f->sent < total) f->sent = static_cast<u16>(f->sent + T5Serial_Send(f->serial, total - f->sent, frame + f->sent));
  return f->sent >= total ? 1 : 0;
}

u32 T5SP5Frm_Receive(T5SP5Frm* f, T5SP5Header* h, u8* payload, bool restart) {
  if (restart) Restart(f);
  return Pump(f, h, payload, [f](u8* b, u32 n) { return T5Serial_Receive(&f->serial, n, b); });
}

// Runs the same state machine over bytes in memory. It stops at the end of a frame, so *used may
// be less than n: for 30 bytes starting with a 24-byte frame it is 24, and the other 6 must be fed
// again.
u32 T5SP5Frm_Feed(T5SP5Frm* f, const u8* bytes, u32 n, T5SP5Header* h, u8* payload, u32* used) {
  u32 at = 0;
  const u32 r = Pump(f, h, payload, [&](u8* b, u32 want) {
    const u32 k = std::min(want, n - at);
    std::memcpy(b, bytes + at, k);
    at += k;
    return k;
  });
  if (used) *used = at;
  return r;
}

// Compares with the CRC kept from the frame just received, so it has to be called before the next
// receive overwrites it.
u32 T5SP5Frm_CheckCRC(const T5SP5Frm* f, const T5SP5Header& h, const u8* payload) {
  return T5SP5_Crc16(h.b, payload, h.Length()) == f->crc ? 1 : 0;
}

// ---- datagrams ----

void T5SP5Dlm_Open(T5SP5Dl* d, u16 mode, const void* serial, u32 timeout, u16 retries, u8* sendBuf, u8* recvBuf) {
  *d = T5SP5Dl{};
  // The two low mode bits hold the role, 1 for master here and 2 in T5SP5Dls_Open; the other bits
  // are kept as given.
  d->mode = static_cast<u16>((mode & ~3u) | 1);
  d->timeout = timeout;
  d->retries = retries;
  d->sendBuf = sendBuf;
  d->recvBuf = recvBuf;
  T5SP5Frm_Open(&d->frm, serial);
}

// Queues the request without sending anything: T5SP5Dlm_GetAnswer does the sending. The payload
// must already be in sendBuf and stay there for repeats.
u32 T5SP5Dlm_Send(T5SP5Dl* d, const T5SP5Header& h, u32 now) {
  if (d->state != kIdle) return 0;
  // The first number comes from the low byte of the clock, later ones count up. Zero is skipped
  // because it marks "none yet": after 255 comes 1.
  u8 seq = d->sequence ? static_cast<u8>(d->sequence + 1) : static_cast<u8>(now);
  if (seq == 0) seq = 1;
  d->sequence = seq;
  d->saved = h;
  d->saved.Sequence() = seq;
  d->retry = 0;
  d->state = kToSend;
  d->flags |= kRestartSend | kRestartRecv;
  return 1;
}

// Drives the whole exchange and must be called again and again until it returns 1. That result
// brings either the matching answer or, after the last retry, a blank header, which the caller has
// to tell apart.
u32 T5SP5Dlm_GetAnswer(T5SP5Dl* d, T5SP5Header* h, u32 now, u32* busy) {
  *busy = d->state != kIdle;
  auto again = [&]() -> u32 {
    // The first sending is not counted as a retry: with retries = 2 the request goes out three
    // times before it is given up.
    if (d->retry >= d->retries) {
      ++d->counters[2];
      d->state = kIdle;
      *h = T5SP5Header{};
      *busy = 0;
      return 1;
    }
    ++d->retry;
    ++d->counters[3];
    d->state = kToSend;
    d->flags |= kRestartSend | kRestartRecv;
    return 0;
  };
  if (d->state == kToSend) {
    const bool restart = d->flags & kRestartSend;
    d->flags &= static_cast<u16>(~kRestartSend);
    if (!T5SP5Frm_Send(&d->frm, d->saved, d->sendBuf, restart)) return 0;
    d->state = kWaiting;
    // The time-out runs from the moment the port took the last byte, so a slow sending does not
    // eat into it.
    d->stamp = now;
  }
  if (d->state != kWaiting) return 0;
  for (;;) {
    const bool restart = d->flags & kRestartRecv;
    d->flags &= static_cast<u16>(~kRestartRecv);
    T5SP5Header a;
    if (!T5SP5Frm_Receive(&d->frm, &a, d->recvBuf, restart)) break;
    const bool good = T5SP5Frm_CheckCRC(&d->frm, a, d->recvBuf);
    // A damaged answer, or a "?" from the slave, repeats the request at once instead of waiting
    // for the time-out.
    if (!good || a.Command() == '?') return again();
    // An answer to another request, such as a late one, fails this match; it is counted and the
    // reading goes on.
    if (a.Address() == d->saved.Address() && a.Sequence() == d->saved.Sequence() &&
        a.Message() == d->saved.Message()) {
      ++d->counters[0];
      *h = a;
      d->state = kIdle;
      *busy = 0;
      return 1;
    }
    ++d->counters[1];
  }
  if (Elapsed(d->stamp, now) > d->timeout) return again();
  return 0;
}

void T5SP5Dlm_AbortRequest(T5SP5Dl* d) {
  d->state = kToSend;
  d->flags |= kRestartSend | kRestartRecv;
}

void T5SP5Dls_Open(T5SP5Dl* d, u16 mode, u16 address, const void* serial, u8* sendBuf, u8* recvBuf) {
  *d = T5SP5Dl{};
  d->mode = static_cast<u16>((mode & ~3u) | 2);
  d->address = address;
  d->sendBuf = sendBuf;
  d->recvBuf = recvBuf;
  d->flags = kRestartRecv;
  T5SP5Frm_Open(&d->frm, serial);
}

namespace {
void Answer(T5SP5Dl* d, const T5SP5Header& h) {
  d->current = h;
  d->state = 2;
  d->flags |= kRestartSend;
}
// Address 0 and the upper half from 32768 on address everyone.
bool Broadcast(u16 a) { return a == 0 || a >= 32768; }
// The answer under way, as far as the port takes it: true when it has gone.
bool Flush(T5SP5Dl* d) {
  // Nothing is under way, which counts as gone.
  if (d->state != 2) return true;
  const bool restart = d->flags & kRestartSend;
  d->flags &= static_cast<u16>(~kRestartSend);
  // A "?" answer carries no payload; the answer's payload stays for a repeat.
  if (!T5SP5Frm_Send(&d->frm, d->current, d->sendBuf, restart)) return false;
  d->state = 0;
  return true;
}
}  // namespace

// An answer still going out is finished first. While a request waits for T5SP5Dls_Send or
// T5SP5Dls_DontSend (state 1) nothing is read, so its payload in recvBuf stays intact.
u32 T5SP5Dls_Listen(T5SP5Dl* d, T5SP5Header* out) {
  if (!Flush(d) || d->state != 0) return 0;
  for (;;) {
    const bool restart = d->flags & kRestartRecv;
    d->flags &= static_cast<u16>(~kRestartRecv);
    T5SP5Header h;
    if (!T5SP5Frm_Receive(&d->frm, &h, d->recvBuf, restart)) return 0;
    const u16 a = h.Address();
    // Broadcasts are taken when mode bit 4 is set; any other frame must carry this slave's
    // address.
    if (Broadcast(a) ? !(d->mode & 4) : a != d->address) {
      ++d->counters[0];
      continue;
    }
    const u8 c = h.Command();
    // Only these commands are requests. Other slaves' answers on a shared line are passed over.
    if (c != 'S' && c != 'Q' && c != 'N') continue;
    if (!T5SP5Frm_CheckCRC(&d->frm, h, d->recvBuf)) {
      ++d->counters[1];
      T5SP5Header q = h;
      q.Command() = '?';
      // The "?" goes out with length 0, so sendBuf is not touched. It makes the master repeat
      // without waiting for its time-out.
      q.SetLength(0);
      Answer(d, q);
      // Calling itself starts the answer through Flush and, if it has gone completely, goes on
      // listening.
      return T5SP5Dls_Listen(d, out);
    }
    // The same sequence number again means the master missed the answer. The stored one is sent
    // once more and the request is not handed up, so it is not carried out twice.
    if ((d->flags & kAnswered) && h.Sequence() == d->saved.Sequence()) {
      ++d->counters[3];
      Answer(d, d->reply);
      return T5SP5Dls_Listen(d, out);
    }
    ++d->counters[2];
    d->saved = h;
    // The new request has no answer yet, and sendBuf is about to be reused, so the old answer can
    // no longer be repeated.
    d->flags &= static_cast<u16>(~kAnswered);
    d->state = 1;
    *out = h;
    return 1;
  }
}

// Address and sequence are copied from the request, since the master matches answers by them.
// Returns 1 even when the port took just part of the frame; T5SP5Dls_Listen sends the rest.
u32 T5SP5Dls_Send(T5SP5Dl* d, const T5SP5Header& h) {
  if (d->state != 1) return 0;
  T5SP5Header a = h;
  a.SetAddress(d->saved.Address());
  a.Sequence() = d->saved.Sequence();
  d->flags |= kAnswered;
  d->reply = a;
  Answer(d, a);
  Flush(d);
  return 1;
}

// Frees the slave to listen without answering. kAnswered stays clear, so a repeat of the request
// is handed up as new.
void T5SP5Dls_DontSend(T5SP5Dl* d) {
  if (d->state == 1) d->state = 0;
}

void T5SP5Dlm_Close(T5SP5Dl* d) { T5SP5Frm_Close(&d->frm); }
void T5SP5Dls_Close(T5SP5Dl* d) { T5SP5Frm_Close(&d->frm); }

// ---- transport ----

namespace {
// Message numbers run from 1 to 255 and skip 0.
u8 NextNumber(u8 n) { return static_cast<u8>(n == 255 ? 1 : n + 1); }

// The master's next request datagram: a segment of the message, or the whole of it.
void SendSegment(T5SP5Tl* t, u32 now) {
  T5SP5Header h;
  h.SetAddress(t->address);
  h.Message() = t->message;
  const bool s = t->mode & 0x100;
  h.Command() = s ? 'S' : 'Q';
  if (s && t->length > T5SP5_SEGMENT - 1) {
    // If T5SP5_SEGMENT were 200, a message of 450 bytes would go as segments 1, 2 and 3 with 200,
    // 200 and 50 bytes, the last one marked 0x83.
    const u32 from = T5SP5_SEGMENT * (t->segment - 1u);
    const u32 n = std::min<u32>(T5SP5_SEGMENT, t->length - from);
    const bool last = from + n >= t->length;
    std::memcpy(t->segBuf, t->msgBuf + from, n);
    h.Segment() = static_cast<u8>(t->segment | (last ? 0x80 : 0));
    h.SetLength(static_cast<u16>(n));
  } else {
    std::memcpy(t->segBuf, t->msgBuf, t->length);
    h.SetLength(t->length);
  }
  T5SP5Dlm_Send(&t->dl, h, now);
}
}  // namespace

void T5SP5Tlm_Open(T5SP5Tl* t, u16 mode, const void* serial, u32 timeout, u16 retries) {
  t->mode = mode;
  t->state = 0;
  t->length = 0;
  t->message = 0;
  T5SP5Dlm_Open(&t->dl, mode, serial, timeout, retries, t->segBuf, t->rxBuf);
}

// One message at a time: refused (0) while an exchange is under way, and for empty or oversized
// data. The data is copied to msgBuf, so the caller's buffer is free on return.
u32 T5SP5Tlm_Send(T5SP5Tl* t, u16 length, u16 address, const u8* data, u32 now) {
  if (t->state != 0 || t->dl.state != 0 || length == 0 || length > T5SP5_MAXDATA) return 0;
  std::memcpy(t->msgBuf, data, length);
  t->length = length;
  t->address = address;
  t->message = NextNumber(t->message);
  t->segment = 1;
  t->answerLength = 0;
  t->state = 1;
  SendSegment(t, now);
  return 1;
}

// A positive result is the length of the complete answer. Zero with *busy set means call again;
// zero with *busy clear means the exchange has failed.
u32 T5SP5Tlm_GetAnswer(T5SP5Tl* t, u32 maximum, u8* data, u16* address, u32 now, u32* busy) {
  *busy = t->state != 0;
  if (t->state == 0) return 0;
  T5SP5Header a;
  u32 dbusy = 0;
  if (!T5SP5Dlm_GetAnswer(&t->dl, &a, now, &dbusy)) return 0;
  auto fail = [&]() -> u32 {
    t->state = 0;
    *busy = 0;
    return 0;
  };
  const u8 c = a.Command();
  // The blank header left by used-up retries ends here too, as does the slave's refusal 'p'.
  if (c != 'A') return fail();
  const u32 n = a.Length();
  const bool segmentedRequest = (t->mode & 0x100) && t->length > T5SP5_SEGMENT - 1;
  // Bytes remain beyond the acknowledged segment. For 450 bytes in segments of 200, this holds at
  // 200 and 400 but not at 600, so the answer to the third segment is taken as the slave's reply.
  if (t->state == 1 && segmentedRequest && T5SP5_SEGMENT * t->segment < t->length) {
    // A middle segment acknowledged: the next one.
    ++t->segment;
    SendSegment(t, now);
    return 0;
  }
  const u8 seg = a.Segment() & 0x7F;
  if (seg == 0) {
    if (n > maximum) return fail();
    std::memcpy(data, t->rxBuf, n);
    *address = a.Address();
    t->state = 0;
    *busy = 0;
    return n;
  }
  // A segmented answer: gathered until its last segment.
  if (seg == 1) t->answerLength = 0;
  if (t->answerLength + n > T5SP5_MAXDATA) return fail();
  // The answer is gathered in msgBuf over the request, which is no longer needed once all its
  // segments are acknowledged.
  std::memcpy(t->msgBuf + t->answerLength, t->rxBuf, n);
  t->answerLength = static_cast<u16>(t->answerLength + n);
  if (a.Segment() & 0x80) {
    if (t->answerLength > maximum) return fail();
    std::memcpy(data, t->msgBuf, t->answerLength);
    *address = a.Address();
    t->state = 0;
    *busy = 0;
    return t->answerLength;
  }
  T5SP5Header next;
  next.SetAddress(t->address);
  next.Command() = 'N';
  next.Message() = t->message;
  next.Segment() = static_cast<u8>(seg + 1);
  // State 3 keeps later answers out of the branch that sends request segments.
  t->state = 3;
  T5SP5Dlm_Send(&t->dl, next, now);
  return 0;
}

void T5SP5Tlm_AbortRequest(T5SP5Tl* t) {
  T5SP5Dlm_AbortRequest(&t->dl);
  // The datagram layer's abort leaves its state at kToSend; without this reset T5SP5Tlm_Send would
  // refuse the next message.
  t->dl.state = 0;
  t->state = 0;
}

void T5SP5Tls_Open(T5SP5Tl* t, u16 mode, u16 address, const void* serial) {
  t->mode = mode;
  t->state = 0;
  t->length = 0;
  t->segment = 0;
  t->answerLength = 0;
  T5SP5Dls_Open(&t->dl, mode, address, serial, t->segBuf, t->rxBuf);
}

namespace {
// An answer made of a header alone: 'A' acknowledges a segment, 'p' refuses it.
void Empty(T5SP5Tl* t, u8 command, u8 segment) {
  T5SP5Header h;
  h.Command() = command;
  h.Message() = t->dl.saved.Message();
  h.Segment() = segment;
  T5SP5Dls_Send(&t->dl, h);
}
// Segment k (from 1) of the answer under way.
void AnswerSegment(T5SP5Tl* t, u32 k) {
  const u32 from = T5SP5_SEGMENT * (k - 1);
  const u32 n = std::min<u32>(T5SP5_SEGMENT, t->answerLength - from);
  const bool last = from + n >= t->answerLength;
  std::memcpy(t->segBuf, t->msgBuf + from, n);
  T5SP5Header h;
  h.Command() = 'A';
  h.Message() = t->answerMessage;
  h.Segment() = static_cast<u8>(k | (last ? 0x80 : 0));
  h.SetLength(static_cast<u16>(n));
  T5SP5Dls_Send(&t->dl, h);
  t->segment = static_cast<u8>(k);
  // Zero marks the answer as fully delivered, so a further 'N' gets 'p'. A repeat of the last 'N'
  // is still met by the datagram layer's stored answer.
  if (last) t->answerLength = 0;
}
}  // namespace

// Returns the length of a complete request. Acknowledging segments and serving 'N' requests happen
// inside and give 0.
u32 T5SP5Tls_Listen(T5SP5Tl* t, u32 maximum, u8* data, T5SP5Header* out) {
  T5SP5Header h;
  if (!T5SP5Dls_Listen(&t->dl, &h)) return 0;
  const u32 n = h.Length();
  const u8 c = h.Command();
  if (c == 'N') {
    const u8 want = h.Segment() & 0x7F;
    // Segments are served strictly in order: after segment 2 of this message, only a request for 3
    // is met.
    if (t->answerLength && h.Message() == t->answerMessage && want == t->segment + 1) AnswerSegment(t, want);
    else Empty(t, 'p', h.Segment());
    return 0;
  }
  // A new request abandons whatever was left of a segmented answer.
  t->answerLength = 0;
  const u8 seg = h.Segment() & 0x7F;
  if (c == 'Q' || seg == 0) {
    if (n > maximum) {
      T5SP5Dls_DontSend(&t->dl);
      return 0;
    }
    std::memcpy(data, t->rxBuf, n);
    t->request = h;
    t->sq = c;
    t->length = 0;
    *out = h;
    return n;
  }
  // A segment of a longer request: only the next one, and only within 1024 bytes.
  if (seg == 1) t->length = 0, t->message = h.Message();
  // Segment 1 restarts the gathering at any time; any other must carry the same message number and
  // follow directly on the last one.
  const bool next = seg == 1 || (h.Message() == t->message && seg == t->segment + 1);
  if (!next || t->length + n > T5SP5_MAXDATA) {
    t->length = 0;
    t->segment = 0;
    Empty(t, 'p', h.Segment());
    return 0;
  }
  std::memcpy(t->msgBuf + t->length, t->rxBuf, n);
  t->length = static_cast<u16>(t->length + n);
  t->segment = seg;
  if (!(h.Segment() & 0x80)) {
    Empty(t, 'A', h.Segment());
    return 0;
  }
  // The last segment gets no acknowledgement of its own: the reply from T5SP5Tls_Send answers it.
  const u32 total = t->length;
  t->length = 0;
  t->segment = 0;
  if (total > maximum) {
    // The datagram layer is waiting for an answer at this point and would not listen again unless
    // released.
    T5SP5Dls_DontSend(&t->dl);
    return 0;
  }
  std::memcpy(data, t->msgBuf, total);
  t->request = h;
  t->sq = c;
  *out = h;
  return total;
}

u32 T5SP5Tls_Send(T5SP5Tl* t, u16 length, const u8* data) {
  if (t->dl.state != 1 || length > T5SP5_MAXDATA) return 0;
  // A 'Q' request gets its answer in one datagram whatever the length. A longer answer to 'S' is
  // kept in msgBuf: segment 1 goes now, the others as the master asks with 'N'.
  if (t->sq == 'Q' || length <= T5SP5_SEGMENT) {
    std::memcpy(t->segBuf, data, length);
    T5SP5Header h;
    h.Command() = 'A';
    h.Message() = t->request.Message();
    h.SetLength(length);
    return T5SP5Dls_Send(&t->dl, h);
  }
  std::memcpy(t->msgBuf, data, length);
  t->answerLength = length;
  t->answerMessage = t->request.Message();
  AnswerSegment(t, 1);
  return 1;
}

void T5SP5Tls_DontSend(T5SP5Tl* t) { T5SP5Dls_DontSend(&t->dl); }
void T5SP5Tlm_Close(T5SP5Tl* t) { T5SP5Dlm_Close(&t->dl); }
void T5SP5Tls_Close(T5SP5Tl* t) { T5SP5Dls_Close(&t->dl); }

// ---- file transfer ----

namespace {

// Working copies for the slave: kReadTmp is a snapshot of the file being fetched, kWriteTmp
// gathers a file being received until it is complete.
constexpr char kReadTmp[] = "sp5ftr.tmp";
constexpr char kWriteTmp[] = "sp5ftw.tmp";
// In a write request 17 bytes precede the block (11 of head, 4 offset, 2 count), making 1017 in
// all, which fits one message.
constexpr u32 kBlock = 1000;

// File-transfer numbers go high byte first.
void Put32(u8* p, u32 v) { p[0] = static_cast<u8>(v >> 24), p[1] = static_cast<u8>(v >> 16), p[2] = static_cast<u8>(v >> 8), p[3] = static_cast<u8>(v); }
u32 Get32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
u16 Get16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

u32 SizeOf(const char* name) {
  u32 n = 0;
  T5Vfs_GetSize(name, &n);
  return n;
}

u32 Error(u8* a, u8 command, u8 code) {
  a[0] = 'F', a[1] = '5', a[2] = command, a[3] = code;
  return 4;
}

u32 SizeAndCrc(u8* a, u8 command, u32 size, u32 crc) {
  a[0] = 'F', a[1] = '5', a[2] = command, a[3] = 0;
  Put32(a + 4, size);
  Put32(a + 8, crc);
  return 12;
}

// The name of a request (u8 length, characters) at `at`, or false when it does not fit.
bool Name(const u8* rq, u32 length, u32* at, char* name) {
  if (*at >= length) return false;
  const u32 n = rq[*at];
  if (n == 0 || *at + 1 + n > length || n > 255) return false;
  std::memcpy(name, rq + *at + 1, n);
  name[n] = 0;
  *at += 1 + n;
  // A zero inside the name is refused, because string functions would see a shorter name than the
  // one sent.
  return std::strlen(name) == n;
}

}  // namespace

u32 T5SP5Ftls_Crc(const u8* data, u32 count, u32 crc) { return count ? T5Rc_Crc32(data, count, crc) : 0xFFFFFFFFu; }

// Covers the first count bytes, or the whole file if it is shorter. A file that cannot be opened
// gives the start value 0xFFFFFFFF, the same as an empty one.
u32 T5SP5Ftls_FileCrcUpTo(const char* name, u32 count) {
  u32 crc = 0xFFFFFFFFu;
  const u32 h = T5File_Open(name, false);
  if (!h) return crc;
  u8 block[256];
  for (u32 done = 0; done < count;) {
    const u32 n = T5File_Fread(h, 1, std::min<u32>(sizeof block, count - done), block);
    if (!n) break;
    crc = T5Rc_Crc32(block, n, crc);
    done += n;
  }
  T5File_Close(h);
  return crc;
}

// Moves forward by reading and discarding, so the file must be freshly opened. Returns 0 when it
// ends before the offset.
u32 T5SP5Ftls_SeekTo(u32 file, u32 offset) {
  u8 skip[32];
  for (u32 done = 0; done < offset;) {
    const u32 n = T5File_Fread(file, 1, std::min<u32>(sizeof skip, offset - done), skip);
    if (!n) return 0;
    done += n;
  }
  return 1;
}

void T5SP5Ftls_SetPassword(T5SP5FtlsRec* r, const char* text) {
  // Cleared first because T5SP5Ftls_Serve compares all eight bytes, and Request pads a short
  // password with zeros in the same way.
  std::memset(r->password, 0, sizeof r->password);
  if (text) std::memcpy(r->password, text, ::strnlen(text, sizeof r->password));
}

// Answers one request: "F5", command, eight password bytes, then data from byte 11. A fetch runs
// 1, then 5 per block, then 3; a store runs 2, then 6 per block, then 4, and r->state (1 or 2)
// refuses steps of the other kind. Byte 3 of the answer is 0 for success, 1 for the password, 2
// for a bad request or state, 3 for a range and 4 for a failed file step.
u32 T5SP5Ftls_Serve(T5SP5FtlsRec* r, const u8* rq, u32 length, u8* a) {
  const u8 cmd = length > 2 ? rq[2] : 0;
  if (length < 11) return Error(a, cmd, 2);
  if (std::memcmp(rq + 3, r->password, 8) != 0) return Error(a, cmd, 1);
  char name[256];
  u32 at = 11;
  switch (cmd) {
    case 1: {
      if (!Name(rq, length, &at, name) || at + 4 > length) return Error(a, cmd, 2);
      const u32 held = Get32(rq + at);
      // Blocks are read from this copy, so a change to the file during the transfer does not mix
      // two versions.
      if (!T5File_Exist(name) || !T5Vfs_CopyTo(name, kReadTmp)) return Error(a, cmd, 4);
      std::memcpy(r->name, name, sizeof name);
      r->state = 1;
      // The size is that of the whole file, but the CRC covers just the part the master says it
      // holds, so the master can decide whether to resume.
      return SizeAndCrc(a, cmd, SizeOf(kReadTmp), T5SP5Ftls_FileCrcUpTo(kReadTmp, held));
    }
    case 2: {
      if (!Name(rq, length, &at, name) || T5File_WhyNoWrite(name)) return Error(a, cmd, 2);
      std::memcpy(r->name, name, sizeof name);
      r->state = 2;
      // Bytes left by an interrupted store are reported with their CRC, so the master can go on
      // from there.
      const u32 size = SizeOf(kWriteTmp);
      return SizeAndCrc(a, cmd, size, T5SP5Ftls_FileCrcUpTo(kWriteTmp, size));
    }
    case 3: {
      if (!Name(rq, length, &at, name) || r->state != 1 || std::strcmp(name, r->name) != 0) return Error(a, cmd, 2);
      const u32 size = SizeOf(kReadTmp), crc = T5SP5Ftls_FileCrcUpTo(kReadTmp, size);
      T5Vfs_Delete(kReadTmp);
      r->state = 0;
      return SizeAndCrc(a, cmd, size, crc);
    }
    case 4: {
      if (!Name(rq, length, &at, name) || at + 8 > length || r->state != 2 || std::strcmp(name, r->name) != 0)
        return Error(a, cmd, 2);
      const u32 size = SizeOf(kWriteTmp);
      // The target is replaced only after the gathered file matches the master's size and CRC.
      if (size != Get32(rq + at) || T5SP5Ftls_FileCrcUpTo(kWriteTmp, size) != Get32(rq + at + 4))
        return Error(a, cmd, 4);
      if (T5File_WhyNoWrite(name)) return Error(a, cmd, 4);  // none of the kept files
      T5File_Delete(name);
      if (!T5File_Copy(kWriteTmp, name)) return Error(a, cmd, 4);
      r->state = 0;
      // Read back from the target, so the answer describes what was really stored.
      const u32 n = SizeOf(name);
      return SizeAndCrc(a, cmd, n, T5SP5Ftls_FileCrcUpTo(name, n));
    }
    case 5: {
      if (at + 6 > length || r->state != 1) return Error(a, cmd, 2);
      const u32 offset = Get32(rq + at);
      const u16 count = Get16(rq + at + 4);
      // The answer (10 bytes and the block) must fit one message.
      if (static_cast<u64>(offset) + count > SizeOf(kReadTmp) || count > T5SP5_MAXDATA - 10) return Error(a, cmd, 3);
      u32 size = 0;
      const u32 h = T5Vfs_OpenReadRand(kReadTmp, &size);
      if (!h) return Error(a, cmd, 4);
      const u32 got = count ? T5Vfs_Read(h, static_cast<i32>(offset), count, a + 10) : 0;
      T5Vfs_Close(h);
      if (got != count) return Error(a, cmd, 4);
      a[0] = 'F', a[1] = '5', a[2] = cmd, a[3] = 0;
      Put32(a + 4, offset);
      a[8] = static_cast<u8>(count >> 8), a[9] = static_cast<u8>(count);
      return 10u + count;
    }
    case 6: {
      if (at + 6 > length || r->state != 2) return Error(a, cmd, 2);
      const u32 offset = Get32(rq + at);
      const u16 count = Get16(rq + at + 4);
      if (at + 6 + count > length) return Error(a, cmd, 2);
      // The block goes at its offset: 0 starts afresh, the end appends, inside the
      // file it replaces what followed; past the end it would leave a hole.
      const u32 size = SizeOf(kWriteTmp);
      if (offset > size) return Error(a, cmd, 3);
      // Appending writes at the end, so the file is cut first. With 3000 bytes held and a block of
      // 1000 for offset 2000, it is cut to 2000 and ends at 3000 again.
      if (offset && offset < size) {
        std::error_code ec;
        std::filesystem::resize_file(T5File_HostPath(kWriteTmp), offset, ec);
        if (ec) return Error(a, cmd, 4);
      }
      const u32 h = offset == 0 ? T5Vfs_OpenWriteCreate(kWriteTmp) : T5Vfs_OpenWriteAppend(kWriteTmp);
      if (!h) return Error(a, cmd, 4);
      const u32 ok = count ? T5File_Write(h, rq + at + 6, count) : 1;
      T5Vfs_Close(h);
      // Error with code 0 is the plain acknowledgement.
      return ok == 1 ? Error(a, cmd, 0) : Error(a, cmd, 4);
    }
    default: return Error(a, cmd, 2);
  }
}

void T5SP5Ftls_Open(T5SP5Tl* t, T5SP5FtlsRec* r, const char* password, u16 mode, u16 address, const void* serial) {
  *r = T5SP5FtlsRec{};
  T5SP5Ftls_SetPassword(r, password);
  T5SP5Tls_Open(t, mode, address, serial);
}

// "F5" messages are served and answered here, and 0 is returned; other messages go to the caller,
// who must answer with T5SP5Ftls_Send or T5SP5Ftls_DontSend. A broadcast "F5" message is handed up
// too instead of being served.
u32 T5SP5Ftls_Listen(T5SP5Tl* t, T5SP5FtlsRec* r, u32 maximum, u8* data, u16* address) {
  T5SP5Header h;
  u8 rq[T5SP5_MAXDATA];
  const u32 n = T5SP5Tls_Listen(t, sizeof rq, rq, &h);
  if (!n) return 0;
  if (address) *address = h.Address();
  if (n >= 2 && rq[0] == 'F' && rq[1] == '5' && !Broadcast(h.Address())) {
    u8 answer[T5SP5_MAXDATA];
    const u32 k = T5SP5Ftls_Serve(r, rq, n, answer);
    T5SP5Tls_Send(t, static_cast<u16>(k), answer);
    return 0;
  }
  if (n > maximum) {
    T5SP5Tls_DontSend(t);
    return 0;
  }
  std::memcpy(data, rq, n);
  return n;
}

u32 T5SP5Ftls_Send(T5SP5Tl* t, T5SP5FtlsRec*, u16 length, const u8* data) { return T5SP5Tls_Send(t, length, data); }
void T5SP5Ftls_DontSend(T5SP5Tl* t) { T5SP5Tls_DontSend(t); }
void T5SP5Ftls_Close(T5SP5Tl* t) { T5SP5Tls_Close(t); }

// ---- file transfer, master ----

namespace {

u32 Request(u8* m, u8 cmd, const char* password) {
  m[0] = 'F', m[1] = '5', m[2] = cmd;
  std::memset(m + 3, 0, 8);
  std::memcpy(m + 3, password, ::strnlen(password, 8));
  return 11;
}
// The length goes in one byte without a terminator, which is why Start refuses names over 255
// characters.
u32 AddName(u8* m, u32 at, const char* name) {
  const u32 n = static_cast<u32>(std::strlen(name));
  m[at] = static_cast<u8>(n);
  std::memcpy(m + at + 1, name, n);
  return at + 1 + n;
}

bool Start(T5SP5Tl* t, T5SP5FtlmRec* r, const char* local, const char* remote, const char* password, u16 address,
           u32 state) {
  // Nothing in r is touched unless all checks pass, so a refused start does not disturb a running
  // transfer.
  if (r->state || address < 1 || !local || !remote || std::strlen(local) > 255 || std::strlen(remote) > 255 ||
      !password || std::strlen(password) >= 9 || t->state)
    return false;
  *r = T5SP5FtlmRec{};
  std::strcpy(r->local, local);
  std::strcpy(r->remote, remote);
  std::memcpy(r->password, password, std::strlen(password));
  r->address = address;
  r->state = state;
  return true;
}

// The stored password may fill all eight bytes without a terminator; the ninth byte here makes it
// a string.
char* Pw(T5SP5FtlmRec* r, char buf[9]) {
  std::memcpy(buf, r->password, 8);
  buf[8] = 0;
  return buf;
}

// The next request of the transfer for the step it is at.
u32 Next(T5SP5Tl* t, T5SP5FtlmRec* r, u32 now) {
  u8 m[T5SP5_MAXDATA];
  char pw[9];
  u32 n;
  // Step 2 closes the transfer: command 4 gives the slave size and CRC to check a store, command 3
  // ends a fetch.
  if (r->step == 2) {
    n = AddName(m, Request(m, r->state == 2 ? 4 : 3, Pw(r, pw)), r->remote);
    if (r->state == 2) Put32(m + n, r->size), Put32(m + n + 4, T5SP5Ftls_FileCrcUpTo(r->local, r->size)), n += 8;
  } else if (r->state == 2) {
    // With 2500 bytes in all and position 2000, the last block is 500.
    const u32 count = std::min(kBlock, r->size - r->position);
    n = Request(m, 6, Pw(r, pw));
    Put32(m + n, r->position);
    m[n + 4] = static_cast<u8>(count >> 8), m[n + 5] = static_cast<u8>(count);
    n += 6;
    const u32 h = T5File_Open(r->local, false);
    // The local file is reopened and skipped through for each block. One that has become shorter
    // fails here, and T5SP5Ftlm_GetAnswer ends the transfer with 255.
    if (!h || !T5SP5Ftls_SeekTo(h, r->position) || T5File_Fread(h, 1, count, m + n) != count) {
      if (h) T5File_Close(h);
      return 0;
    }
    T5File_Close(h);
    n += count;
  } else {
    const u32 count = std::min(kBlock, r->size - r->position);
    n = Request(m, 5, Pw(r, pw));
    Put32(m + n, r->position);
    m[n + 4] = static_cast<u8>(count >> 8), m[n + 5] = static_cast<u8>(count);
    n += 6;
  }
  return T5SP5Tlm_Send(t, static_cast<u16>(n), r->address, m, now);
}

}  // namespace

void T5SP5Ftlm_Open(T5SP5Tl* t, T5SP5FtlmRec* r, u16 mode, const void* serial, u32 timeout, u16 retries) {
  *r = T5SP5FtlmRec{};
  T5SP5Tlm_Open(t, mode, serial, timeout, retries);
}

void T5SP5Ftlm_Close(T5SP5Tl* t, T5SP5FtlmRec* r) {
  *r = T5SP5FtlmRec{};
  T5SP5Tlm_Close(t);
}

u32 T5SP5Ftlm_SendFile(T5SP5Tl* t, T5SP5FtlmRec* r, const char* local, const char* remote, const char* password,
                       u16 address, u32 now) {
  // The file is tested before Start, so a missing one leaves the record unchanged.
  if (!local || !T5File_Exist(local) || !Start(t, r, local, remote, password, address, 2)) return 0;
  r->size = SizeOf(local);
  u8 m[T5SP5_MAXDATA];
  char pw[9];
  const u32 n = AddName(m, Request(m, 2, Pw(r, pw)), remote);
  if (T5SP5Tlm_Send(t, static_cast<u16>(n), address, m, now)) return 1;
  *r = T5SP5FtlmRec{};
  return 0;
}

u32 T5SP5Ftlm_RcvFile(T5SP5Tl* t, T5SP5FtlmRec* r, const char* local, const char* remote, const char* password,
                      u16 address, u32 now) {
  if (!Start(t, r, local, remote, password, address, 1)) return 0;
  // What is already in the local file is offered for resuming; the slave answers with the CRC of
  // as many bytes of its own.
  r->position = SizeOf(local);
  u8 m[T5SP5_MAXDATA];
  char pw[9];
  u32 n = AddName(m, Request(m, 1, Pw(r, pw)), remote);
  Put32(m + n, r->position);
  n += 4;
  if (T5SP5Tlm_Send(t, static_cast<u16>(n), address, m, now)) return 1;
  *r = T5SP5FtlmRec{};
  return 0;
}

// Takes one answer and sends the next request, until it returns 1 for the end. r->result is then 0
// for success, the slave's own code, or 255 for a broken link, a malformed answer or a next
// request that could not be made.
u32 T5SP5Ftlm_GetAnswer(T5SP5Tl* t, T5SP5FtlmRec* r, u32 now, u32* busy) {
  *busy = r->state != 0;
  if (!r->state) return 0;
  u8 a[T5SP5_MAXDATA];
  u16 from = 0;
  u32 tbusy = 0;
  const u32 n = T5SP5Tlm_GetAnswer(t, sizeof a, a, &from, now, &tbusy);
  if (tbusy) return 0;
  auto end = [&](u8 code) -> u32 {
    r->result = code;
    r->state = 0;
    *busy = 0;
    return 1;
  };
  if (n < 4 || a[0] != 'F' || a[1] != '5') return end(255);
  if (a[3] != 0) return end(a[3]);
  const u8 cmd = a[2];
  if (cmd == 1 || cmd == 2) {
    if (n < 12) return end(255);
    const u32 size = Get32(a + 4), crc = Get32(a + 8);
    if (cmd == 2) {
      // Resumed where the slave's copy ends when that part is the same as ours.
      r->position = size <= r->size && crc == T5SP5Ftls_FileCrcUpTo(r->local, size) ? size : 0;
    } else {
      // A local part that differs from the slave's, or is longer than its file, is deleted and
      // fetched from 0. If 1200 matching bytes of 3000 are held, the first block is asked at 1200.
      if (crc != T5SP5Ftls_FileCrcUpTo(r->local, r->position) || r->position > size) {
        T5File_Delete(r->local);
        r->position = 0;
      }
      r->size = size;
    }
    // When nothing is left to move, as with an empty or already complete file, the closing step
    // follows at once.
    r->step = r->position < r->size ? 1 : 2;
  } else if (cmd == 5) {
    if (n < 10) return end(255);
    const u32 count = static_cast<u32>(a[8] << 8 | a[9]);
    // The slave echoes the offset; a block for another position must not be appended.
    if (Get32(a + 4) != r->position || n < 10 + count) return end(255);
    // Position 0 creates the file afresh. Later blocks are appended, which relies on position
    // being the local file's length.
    const u32 h = r->position ? T5File_OpenAppend(r->local) : T5File_Open(r->local, true);
    if (!h) return end(4);
    const u32 ok = count ? T5File_Write(h, a + 10, count) : 1;
    T5File_Close(h);
    if (ok != 1) return end(4);
    r->position += count;
    if (r->position >= r->size) r->step = 2;
  } else if (cmd == 6) {
    // The acknowledgement carries no count, so this must be the same formula as in Next, on a
    // position that has not moved since.
    r->position += std::min(kBlock, r->size - r->position);
    if (r->position >= r->size) r->step = 2;
  } else {
    return end(0);  // 3 or 4: the transfer is over
  }
  if (!Next(t, r, now)) return end(255);
  return 0;
}

u32 T5SP5Ftlm_Send(T5SP5Tl* t, T5SP5FtlmRec* r, u16 length, u16 address, const u8* data, u32 now) {
  // Ordinary messages share the transport with the file transfer and are refused while one is
  // running.
  if (r->state) return 0;
  return T5SP5Tlm_Send(t, length, address, data, now);
}

void T5SP5Ftlm_AbortRequest(T5SP5Tl* t, T5SP5FtlmRec* r) {
  *r = T5SP5FtlmRec{};
  T5SP5Tlm_AbortRequest(t);
}
