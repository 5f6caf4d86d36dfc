// Event server: queues, frames, acknowledgements and the per-client state machine.
#include "iec/runtime/t5evs.h"

#include <cstdio>
#include <cstring>

#include "iec/runtime/t5rtclk.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5socket.h"

namespace {

// Marks the absence of a socket, for clients and listeners alike; a client counts as connected
// exactly while its socket differs from this.
constexpr u32 kInv = 0xFFFFFFFFu;
constexpr u32 kListenRetryMs = 1000;

u32 Elapsed(u32 then, u32 now) { return T5_DayElapsed(then, now); }
void Be16(u8* p, u16 v) { p[0] = static_cast<u8>(v >> 8), p[1] = static_cast<u8>(v); }
void Be32(u8* p, u32 v) { Be16(p, static_cast<u16>(v >> 16)), Be16(p + 2, static_cast<u16>(v)); }
u16 Get16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 Get32(const u8* p) { return static_cast<u32>(Get16(p)) << 16 | Get16(p + 2); }

// Maps an event class to its queue index. Classes 4 and 132 share queue 2, so they keep their
// order relative to each other; a class without a queue gives -1.
int QueueOf(u8 cls) {
  switch (cls) {
    case 1: return 0;
    case 2: return 1;
    case 4: case 132: return 2;
    case 8: return 3;
    default: return -1;
  }
}

// A client that gave no frame size (0), or one above the buffer, gets the full T5EVS_FRAME, so a
// frame can never outgrow c->frame.
u32 Limit(const T5EvsClient* c) { return c->maxFrame && c->maxFrame <= T5EVS_FRAME ? c->maxFrame : T5EVS_FRAME; }

void ResetReads(T5EvsClient* c) {
  for (T5EvsQueue& q : c->queues) T5Evsq_FlushReadPointer(&q);
}

// Ends the connection but leaves the queued events in place: only the read positions go back. With
// the subscription at 0, T5Evs1_EventDT queues nothing more for this place until an
// acknowledgement sets a new one.
void Drop(T5EvsClient* c) {
  T5Socket_CloseSocket(c->socket);
  c->socket = kInv;
  ResetReads(c);
  c->subscription = 0;
  c->state = 0;
  c->position = c->length = 0;
}

// Starts the transfer of the frame already built in c->frame. The length field counts what follows
// the first four bytes, hence the + 4: a field of 17 means 21 bytes to send. The stamp set here is
// the base for the acknowledgement time-out and the idle beat.
void StartSend(T5EvsClient* c, u32 now) {
  c->stamp = now;
  c->state = 2;
  c->position = 0;
  c->length = static_cast<u16>(Get16(c->frame + 2) + 4);
}

// Replaces whatever frame was being built by a heartbeat. The reads go back first, because
// acknowledging the heartbeat would otherwise delete events it never carried.
void Idle(T5EvsClient* c, u32 now) {
  ResetReads(c);
  T5EvsFrm_PutIdle(c);
  StartSend(c, now);
}

// Sends as much of the frame as the connection takes; the position is kept, so the next pass in
// state 2 goes on from there.
void Send(T5EvsClient* c) {
  // Whatever the client sent meanwhile is read and dropped.
  for (int i = 0; i < 1024; ++i) {
    u8 b;
    u32 closed = 0;
    if (T5Socket_Receive(c->socket, 1, &b, &closed) == 0) {
      if (closed) return Drop(c);
      break;
    }
  }
  u32 closed = 0;
  const u32 n = T5Socket_Send(c->socket, c->length - c->position, c->frame + c->position, &closed);
  if (closed) return Drop(c);
  c->position = static_cast<u16>(c->position + n);
  if (c->position < c->length) return;
  // With bit 0x20 the client wants no acknowledgements: its events leave the queues once the last
  // byte is handed over, and state 3 is skipped. As only an acknowledgement sets the subscription,
  // it then stays as it is until the connection ends.
  if (c->subscription & 0x20) {
    for (T5EvsQueue& q : c->queues) T5Evsq_FlushReadData(&q);
    c->state = 1;
  } else {
    c->state = 3;
  }
  // The frame buffer is used again for the incoming acknowledgement, so reception has to start at
  // 0.
  c->position = c->length = 0;
}

// Collects an acknowledgement over as many passes as it needs: first the four header bytes, then
// the rest that the header announces. The time runs from the start of the sent frame, not from its
// last byte.
void ReceiveAck(T5EvsClient* c, u32 now) {
  if (Elapsed(c->stamp, now) > T5EVS_ACK_TIMEOUT) return Drop(c);
  u32 closed = 0;
  if (c->position < 4) {
    const u32 n = T5Socket_Receive(c->socket, 4u - c->position, c->frame + c->position, &closed);
    if (closed) return Drop(c);
    c->position = static_cast<u16>(c->position + n);
    if (c->position < 4) return;
    if (c->frame[0] != 'T' || c->frame[1] != '5') {
      // Garbage: drained, and the events go again.
      u8 junk[1024];
      T5Socket_Receive(c->socket, sizeof junk, junk, &closed);
      if (closed) return Drop(c);
      // A length of 4 skips the body below and makes T5EvsFrm_GetAck refuse the frame, which leads
      // to the read positions being taken back.
      c->length = 4;
    } else {
      const u32 total = Get16(c->frame + 2) + 4u;
      // A length past the frame cannot be an acknowledgement: the link is reset.
      if (total > 1020) return Drop(c);
      c->length = static_cast<u16>(total);
    }
  }
  if (c->position < c->length) {
    const u32 n = T5Socket_Receive(c->socket, c->length - c->position, c->frame + c->position, &closed);
    if (closed) return Drop(c);
    c->position = static_cast<u16>(c->position + n);
    if (c->position < c->length) return;
  }
  const bool ok = T5EvsFrm_GetAck(c, c->frame, c->length);
  c->acked = ok ? 1 : 0;
  // Accepted: the events read into the frame are deleted. Refused: only the read positions return
  // to 0, so the next frame carries the same events again.
  for (T5EvsQueue& q : c->queues) ok ? T5Evsq_FlushReadData(&q) : T5Evsq_FlushReadPointer(&q);
  c->state = 1;
  c->position = c->length = 0;
}

void Callbacks(T5EvsCallback const* list, u8 cls, u8 code, u8 n, const u8* data) {
  for (int i = 0; i < 8 && list[i]; ++i) list[i](cls, code, n, data);
}

// Takes the first free entry and returns 0, or 1 for a null function or a full list. A function
// registered twice is called twice.
u32 SetCb(T5EvsCallback* list, T5EvsCallback f) {
  if (!f) return 1;
  for (int i = 0; i < 8; ++i)
    if (!list[i]) return list[i] = f, 0;
  return 1;
}

u32 RemoveCb(T5EvsCallback* list, T5EvsCallback f) {
  for (int i = 0; i < 8; ++i)
    if (list[i] == f && f) {
      // The later entries move down because Callbacks and SetCb both stop at the first empty
      // entry; a gap would hide those behind it.
      for (int k = i; k < 7; ++k) list[k] = list[k + 1];
      list[7] = nullptr;
      return 0;
    }
  return 1;
}

}  // namespace

u32 T5Evs1_GetMemorySize(const T5EvsSettings* s) {
  if (!s) return 0;
  u32 n = 1204;
  // Each queue size is rounded up to a multiple of 8: 100 counts as 104.
  for (u32 z : s->sizes) n += (z + 7) & ~7u;
  return n;
}

u32 T5Evs_GetMemorySize(const T5EvsSettings* s) { return s ? 8 * T5Evs1_GetMemorySize(s) + 44 : 0; }

// Bytes 0 to used hold whole records, and read marks how far the current frame has taken them. Bit
// 0 of flags means empty.
void T5Evsq_Init(T5EvsQueue* q, u32 size, u32 key) {
  q->size = size;
  q->key = key;
  q->buffer.assign(size, 0);
  q->read = q->used = 0;
  q->flags = 1;
  q->lost = q->lostSent = 0;
}

// The read position goes to 0 too, so an acknowledgement still under way for the flushed events
// deletes nothing queued since. The count of lost events is kept.
void T5Evsq_FlushAllEvents(T5EvsQueue* q) {
  q->read = q->used = 0;
  q->flags = 1;
}

// Also forgets that the loss was announced, so the notice is repeated along with the events.
void T5Evsq_FlushReadPointer(T5EvsQueue* q) {
  q->read = 0;
  q->lostSent = 0;
}

// Deletes what the delivered frame had taken and moves the rest to the front: with used 40 and
// read 15, 25 bytes stay.
void T5Evsq_FlushReadData(T5EvsQueue* q) {
  if (q->read) {
    std::memmove(q->buffer.data(), q->buffer.data() + q->read, q->used - q->read);
    q->used -= q->read;
  }
  if (q->used == 0) q->flags = 1;
  // Only the losses already announced are subtracted. If 3 were announced and the count has since
  // reached 5, 2 remain for the next notice.
  q->lost = static_cast<u16>(q->lost - q->lostSent);
  q->lostSent = 0;
  q->read = 0;
}

// Resets the client completely before setting up its queues. Returns 1 only when its own listening
// port was asked for and could not be opened.
u32 T5Evs1_Open(T5EvsClient* c, const T5EvsSettings& st, bool ownPort) {
  *c = T5EvsClient{};
  for (int i = 0; i < 4; ++i) T5Evsq_Init(&c->queues[i], st.sizes[i], st.keys[i]);
  if (ownPort && T5Socket_CreateListeningSocket(static_cast<u16>(st.port), 1, &c->ownListen, 0) != 0) {
    c->ownListen = kInv;
    return 1;
  }
  return 0;
}

// Returns 0 even when the port cannot be opened: T5Evs_Activate tries again later. Server
// callbacks are cleared here, so they have to be registered after this call.
u32 T5Evs_Open(T5EvsServer* s, const T5EvsSettings& st) {
  s->port = static_cast<u16>(st.port);
  s->flags = 0;
  std::memset(s->callbacks, 0, sizeof s->callbacks);
  for (T5EvsClient& c : s->clients) T5Evs1_Open(&c, st, false);
  s->listenTried = 0;
  s->listenFailSaid = 0;
  s->opened = 1;
  for (ConnHold& h : s->hold) ConnHold_Reset(h);
  s->clock = s->clockAt = 0;
  s->clocked = 0;
  if (T5Socket_CreateListeningSocket(s->port, 8, &s->listenSocket, 0) != 0) s->listenSocket = kInv;
  return 0;
}

void T5Evs1_Close(T5EvsClient* c) {
  Drop(c);
  if (c->ownListen != kInv) T5Socket_CloseSocket(c->ownListen);
  c->ownListen = kInv;
}

void T5Evs_Close(T5EvsServer* s) {
  for (T5EvsClient& c : s->clients) T5Evs1_Close(&c);
  if (s->listenSocket != kInv) T5Socket_CloseSocket(s->listenSocket);
  s->listenSocket = kInv;
  // Keeps T5Evs_Activate from opening the port again after the close.
  s->opened = 0;
}

// The length starts at 2, for the kind byte (18) and the event count; T5EvsFrm_PutEvent raises
// both length and count as it appends.
void T5EvsFrm_PutHeader(T5EvsClient* c) {
  c->frame[0] = 'T', c->frame[1] = '5';
  Be16(c->frame + 2, 2);
  c->frame[4] = 18;
  c->frame[5] = 0;
}

// Appends one queue record, turning its date and time from host order to big-endian; the data
// bytes are copied unchanged. With a bare header (6 bytes) and 3 data bytes the frame becomes 21
// long and its length field 17.
bool T5EvsFrm_PutEvent(T5EvsClient* c, const u8* rec) {
  const u32 total = Get16(c->frame + 2) + 4u, n = rec[2];
  // The frame stays strictly below the limit, and the count is a single byte, so 255 events fill a
  // frame however short they are. A refused event leaves the frame untouched.
  if (total + 12 + n >= Limit(c) || c->frame[5] == 255) return false;
  u8* p = c->frame + total;
  p[0] = rec[0], p[1] = rec[1], p[2] = rec[2], p[3] = rec[3];
  u32 date, time;
  std::memcpy(&date, rec + 4, 4);
  std::memcpy(&time, rec + 8, 4);
  Be32(p + 4, date), Be32(p + 8, time);
  std::memcpy(p + 12, rec + 12, n);
  Be16(c->frame + 2, static_cast<u16>(total + 12 + n - 4));
  ++c->frame[5];
  return true;
}

void T5EvsFrm_PutIdle(T5EvsClient* c) {
  T5EvsFrm_PutHeader(c);
  u8 rec[15] = {8, 0, 3, static_cast<u8>(c->number)};
  const u32 date = T5RtClk_GetCurDateStamp(), time = T5RtClk_GetCurTimeStamp();
  std::memcpy(rec + 4, &date, 4);
  std::memcpy(rec + 8, &time, 4);
  rec[12] = 9, rec[13] = 1, rec[14] = 1;
  T5EvsFrm_PutEvent(c, rec);
}

// Fills a frame from the subscribed queues and returns the number of events in it. Reading only
// advances q.read; the records stay until T5Evsq_FlushReadData, so a caller that does not send the
// frame must take the reads back.
u32 T5EvsFrm_PutEventList(T5EvsClient* c) {
  T5EvsFrm_PutHeader(c);
  auto take = [&](T5EvsQueue& q) {
    while (q.read + 12 <= q.used) {
      const u8* rec = q.buffer.data() + q.read;
      // A full frame stops this queue only; the following queues are still tried, and a shorter
      // event of theirs may fit.
      if (!T5EvsFrm_PutEvent(c, rec)) return;
      q.read += 12u + rec[2];
    }
  };
  if (c->subscription & 1) {
    const u32 date = T5RtClk_GetCurDateStamp(), time = T5RtClk_GetCurTimeStamp();
    for (u8 i = 0; i < 4; ++i) {
      T5EvsQueue& q = c->queues[i];
      if (!q.lost) continue;
      // A loss notice is an event of class 1 without data whose code is the queue number from 1:
      // losses in queue 2 give code 3. Notices go ahead of the queued events, and only to clients
      // subscribed to class 1.
      u8 rec[12] = {1, static_cast<u8>(i + 1), 0, static_cast<u8>(c->number)};
      std::memcpy(rec + 4, &date, 4);
      std::memcpy(rec + 8, &time, 4);
      if (!T5EvsFrm_PutEvent(c, rec)) break;
      // Remembers the count as announced, since more events may be lost before the acknowledgement
      // arrives.
      q.lostSent = q.lost;
    }
    take(c->queues[0]);
  }
  for (int i = 1; i < 4; ++i)
    if ((c->subscription & (1u << i)) && !(c->queues[i].flags & 1)) take(c->queues[i]);
  return c->frame[5];
}

// Reads the subscription mask at byte 5, the key at 6 and, if the frame is long enough, the
// client's frame limit at 10. A frame refused here leaves the old subscription in force.
bool T5EvsFrm_GetAck(T5EvsClient* c, const u8* f, u32 length) {
  if (length < 10 || f[0] != 'T' || f[1] != '5' || f[4] != 18) return false;
  const u16 mask = f[5];
  const u32 key = Get32(f + 6);
  // The first queue whose key matches decides how much of the mask is granted: that queue's class
  // and the ones after it. A mask of 0x0F with the key of queue 2 gives 0x0F & 0xFFFC = 0x0C,
  // queues 2 and 3. Without a match the subscription is 0, yet the frame still counts as an
  // acknowledgement.
  static const u16 keep[4] = {0xFFFF, 0xFFFE, 0xFFFC, 0xFFF8};
  c->subscription = 0;
  for (int i = 0; i < 4; ++i)
    if (key == c->queues[i].key) {
      c->subscription = static_cast<u16>(mask & keep[i]);
      break;
    }
  c->maxFrame = Get16(f + 2) + 4u >= 14 && length >= 14 ? Get32(f + 10) : 0;
  return true;
}

// Queues one event for one client. An event the client did not subscribe to returns 0 like a
// queued one; 1 means the queue was full or the class has none.
u32 T5Evs1_EventDT(T5EvsClient* c, u8 cls, u8 code, u8 n, const void* data, u32 date, u32 time) {
  if (!data) n = 0;
  // Callbacks run before the subscription is looked at, so they also see events that are not
  // queued.
  Callbacks(c->callbacks, cls, code, n, static_cast<const u8*>(data));
  const u16 bit = cls == 132 ? 4 : cls;
  // The classes 1, 2, 4 and 8 are themselves the subscription bits; 132 goes by bit 4. Bit 0x80
  // declines events with code 255.
  if (!(bit & c->subscription) || (code == 255 && (c->subscription & 0x80))) return 0;
  const int qi = QueueOf(cls);
  if (qi < 0) return 1;
  T5EvsQueue& q = c->queues[qi];
  // When the queue is full the new event is dropped and counted, and the older ones stay. A record
  // takes 12 bytes plus its data.
  if (q.used + 12u + n > q.size) {
    ++q.lost;
    return 1;
  }
  u8* p = q.buffer.data() + q.used;
  p[0] = cls, p[1] = code, p[2] = n, p[3] = static_cast<u8>(c->number);
  std::memcpy(p + 4, &date, 4);
  std::memcpy(p + 8, &time, 4);
  if (n) std::memcpy(p + 12, data, n);
  q.used += 12u + n;
  q.flags &= static_cast<u16>(~1u);
  return 0;
}

u32 T5Evs1_Event(T5EvsClient* c, u8 cls, u8 code, u8 n, const void* data) {
  return T5Evs1_EventDT(c, cls, code, n, data, T5RtClk_GetCurDateStamp(), T5RtClk_GetCurTimeStamp());
}

u32 T5Evs_Event(T5EvsServer* s, u8 cls, u8 code, u8 n, const void* data) {
  if (!s) return 1;
  Callbacks(s->callbacks, cls, code, data ? n : 0, static_cast<const u8*>(data));
  u32 r = 0;
  // Taken once, so that every client gets the same stamp for the same event.
  const u32 date = T5RtClk_GetCurDateStamp(), time = T5RtClk_GetCurTimeStamp();
  for (T5EvsClient& c : s->clients) {
    if (c.socket == kInv) continue;
    const u32 x = T5Evs1_EventDT(&c, cls, code, n, data, date, time);
    // Keeps the first failure as the result; the remaining clients still get the event.
    if (!r) r = x;
  }
  return r;
}

u32 T5Evs_TextEvent(T5EvsServer* s, u8 cls, u8 code, const char* text) {
  // The length has to fit the record's single byte, so longer text is cut at 255 characters. No
  // terminator is sent.
  const size_t n = text ? ::strnlen(text, 255) : 0;
  return T5Evs_Event(s, cls, code, static_cast<u8>(n), text);
}

void T5Evs_OnAppStart(T5EvsServer* s, const char* text) { T5Evs_TextEvent(s, 1, 5, text); }
void T5Evs_OnAppStop(T5EvsServer* s, const char* text) { T5Evs_TextEvent(s, 1, 6, text); }
void T5Evs_OnAppChange(T5EvsServer* s, const char* text) { T5Evs_TextEvent(s, 1, 7, text); }
void T5Evs_Trace(T5EvsServer* s, const char* text) { T5Evs_TextEvent(s, 8, 1, text); }

// *failed tells a missing client (index above 7 or no connection) from a full queue: both return
// 1, but a full queue leaves *failed at 0.
u32 T5Evs_EventTo(T5EvsServer* s, u8 cls, u8 code, u8 n, const void* data, u32 index, u32* failed, u32 date,
                  u32 time) {
  if (index > 7 || s->clients[index].socket == kInv) return *failed = 1, 1;
  *failed = 0;
  return T5Evs1_EventDT(&s->clients[index], cls, code, n, data, date, time);
}

// The server's callbacks receive eight zero bytes as data, while the connected clients get the
// same event without data.
void T5Evs_EAOpen(T5EvsServer* s) {
  u8 data[8] = {};
  Callbacks(s->callbacks, 1, 8, 8, data);
  const u32 date = T5RtClk_GetCurDateStamp(), time = T5RtClk_GetCurTimeStamp();
  for (T5EvsClient& c : s->clients)
    if (c.socket != kInv) T5Evs1_EventDT(&c, 1, 8, 0, nullptr, date, time);
}

void T5Evs1_FlushEAEvents(T5EvsClient* c) { T5Evsq_FlushAllEvents(&c->queues[2]); }
void T5Evs_FlushEAEvents(T5EvsServer* s) {
  for (T5EvsClient& c : s->clients) T5Evs1_FlushEAEvents(&c);
}

u32 T5Evs_GetNbClient(T5EvsServer* s) {
  u32 n = 0;
  for (const T5EvsClient& c : s->clients) n += c.socket != kInv;
  return n;
}

u16 T5Evs_GetCnxPrefs(T5EvsServer* s, u32 i) { return i < 8 && s->clients[i].socket != kInv ? s->clients[i].subscription : 0; }

void T5Evs_GetCnxVsiPrefs(T5EvsServer* s, u8 out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = s->clients[i].socket != kInv && (s->clients[i].subscription & 0x40) ? 1 : 0;
}

// Reading clears the flag, so a change is reported to one caller only. It is raised by a new
// connection, by added subscription bits and by the loss of a whole subscription.
u32 T5Evs_HasNewConections(T5EvsServer* s) {
  const u32 r = s->flags & 1;
  s->flags &= static_cast<u16>(~1u);
  return r;
}

u32 T5Evs_SetCallback(T5EvsServer* s, T5EvsCallback f) { return s ? SetCb(s->callbacks, f) : 1; }
u32 T5Evs_RemoveCallback(T5EvsServer* s, T5EvsCallback f) { return s ? RemoveCb(s->callbacks, f) : 1; }
u32 T5Evs1_SetCallback(T5EvsClient* c, T5EvsCallback f) { return c ? SetCb(c->callbacks, f) : 1; }
u32 T5Evs1_RemoveCallback(T5EvsClient* c, T5EvsCallback f) { return c ? RemoveCb(c->callbacks, f) : 1; }

// One step of the client's state machine: 0 sends a first heartbeat, 2 continues an unfinished
// frame, 3 waits for the acknowledgement, 1 looks for events to send. The first acknowledgement
// brings the subscription, so a new client gets no queued events before it.
void T5Evs1_Activate(T5EvsClient* c, u32 now) {
  // True for a single pass only: ReceiveAck sets it again when a valid acknowledgement completes,
  // and T5Evs_Activate reads it right after this call.
  c->acked = 0;
  switch (c->state) {
    case 0:
      if (c->socket == kInv && c->ownListen != kInv) c->socket = T5Socket_Accept(c->ownListen, nullptr);
      if (c->socket == kInv) return;
      Idle(c, now);
      Send(c);
      return;
    case 2:
      // The rest of a frame its connection would not take: past the time an
      // acknowledgement is given, the client does not read and its connection goes.
      Send(c);
      if (c->state == 2 && Elapsed(c->stamp, now) > T5EVS_ACK_TIMEOUT) Drop(c);
      return;
    case 3: ReceiveAck(c, now); return;
    case 1: {
      const bool events = T5EvsFrm_PutEventList(c) != 0;
      // The stamp dates from the last frame started, so a heartbeat goes out only after more than
      // 2 s without any frame.
      if (!events && Elapsed(c->stamp, now) <= 2000) {
        ResetReads(c);  // nothing went: the reads of the empty frame are taken back
        return;
      }
      // A client (without acknowledgements) that does not take its frames: they
      // wait, and so do its events, and past the time an acknowledgement is
      // given its connection goes.
      if (Conn_AnswersUnread(static_cast<int>(c->socket))) {
        ResetReads(c);
        if (Elapsed(c->stamp, now) > T5EVS_ACK_TIMEOUT) Drop(c);
        return;
      }
      if (events) StartSend(c, now);
      else Idle(c, now);
      Send(c);
      return;
    }
    default: Drop(c); return;
  }
}

namespace {

// Every place taken: the client that gives way to a waiting one (-1 none). A
// whole acknowledgement is a whole request, and the subscription it sets one
// the server answers for as long as the client stays (an idle beat at least
// every 2 s): a subscriber is at work. Keeping up is its own bound: an
// acknowledgement within 3 s, or frames taken when it asked for none to be
// acknowledged. Bytes of an acknowledgement in the kernel are taken in the pass.
int PlaceToGiveWay(const T5EvsServer* s) {
  ConnSlot slot[8];
  for (u32 i = 0; i < 8; ++i) {
    const T5EvsClient& c = s->clients[i];
    if (c.socket == kInv) continue;
    const bool work = s->hold[i].Heard() || (c.state == 3 && Conn_BytesUnread(static_cast<int>(c.socket)));
    slot[i] = ConnSlot::Held(s->hold[i], work                           ? ConnHolds::Work
                                         : c.state == 3 && c.position ? ConnHolds::HalfARequest
                                                                      : ConnHolds::Nothing);
  }
  // Every place taken and one more waits: one over.
  return Conn_SlotToReplace(slot, 8, 7, s->clock);
}

// Expects a free place: it sets the socket without closing an earlier one. State 0 makes the next
// T5Evs1_Activate send the heartbeat, and the number is the place counted from 1.
void Take(T5EvsServer* s, u16 i, u32 socket) {
  T5EvsClient& c = s->clients[i];
  c.socket = socket;
  c.number = static_cast<u16>(i + 1);
  c.state = 0;
  ConnHold_Accept(s->hold[i], s->clock, Conn_PeerQuietMs(static_cast<int>(socket)),
                  Conn_PeerAgeMs(static_cast<int>(socket)));
  s->flags |= 1;
}

}  // namespace

// One pass of the server: opens the port if needed, accepts waiting clients, then advances each
// connected client by one step.
void T5Evs_Activate(T5EvsServer* s, u32 now) {
  if (!s) return;
  if (s->listenSocket == kInv) {
    if (!s->opened || (s->listenTried && Elapsed(s->listenTried, now) < kListenRetryMs)) return;
    // 0 stands for not tried yet, so a try at time 0 is noted as 1.
    s->listenTried = now ? now : 1;
    if (T5Socket_CreateListeningSocket(s->port, 8, &s->listenSocket, 0) != 0) {
      s->listenSocket = kInv;
      if (!s->listenFailSaid) {
        std::fprintf(stderr, "IEC event server: port %u cannot be opened; tried again every second\n", s->port);
        s->listenFailSaid = 1;
      }
      return;
    }
  }
  // The accounts' clock: the time of day's steps, across midnight too.
  s->clock += s->clocked ? Elapsed(s->clockAt, now) : 1;
  s->clockAt = now;
  s->clocked = 1;
  // Every place taken: a waiting client stays in the backlog until one gives way
  // (the places are weighed only while one waits).
  if (T5Evs_GetNbClient(s) == 8 && Conn_ClientWaiting(static_cast<int>(s->listenSocket))) {
    const int victim = PlaceToGiveWay(s);
    if (victim >= 0) {
      // The waiting client is accepted before the chosen one is dropped, so a failed accept costs
      // nobody a connection.
      const u32 h = T5Socket_Accept(s->listenSocket, nullptr);
      if (h != kInv) {
        T5EvsClient& c = s->clients[victim];
        Drop(&c);
        Take(s, static_cast<u16>(victim), h);
      }
    }
  }
  bool waiting = true;
  for (u16 i = 0; i < 8; ++i) {
    T5EvsClient& c = s->clients[i];
    if (c.socket == kInv && waiting) {
      const u32 h = T5Socket_Accept(s->listenSocket, nullptr);
      // After one accept without a client, the remaining free places are not tried again in this
      // pass.
      if (h == kInv) waiting = false;
      else Take(s, i, h);
    }
    if (c.socket == kInv) continue;
    const u16 before = c.subscription;
    T5Evs1_Activate(&c, now);
    // Reports added bits or a subscription that ended, but not a mere reduction: 0x04 to 0x0C sets
    // the flag, 0x0C to 0x04 does not.
    if ((c.subscription & ~before) || (before && !c.subscription)) s->flags |= 1;
    if (c.socket == kInv) {
      // The step above dropped the connection; its account is cleared so that it does not count
      // for the next client in this place.
      ConnHold_Reset(s->hold[i]);
      continue;
    }
    // Half an acknowledgement held too long closes its connection.
    if (ConnHold_PassCloses(s->hold[i], c.state == 3 && c.position, c.acked, s->clock)) {
      Drop(&c);
      ConnHold_Reset(s->hold[i]);
      if (before) s->flags |= 1;
    }
  }
}
