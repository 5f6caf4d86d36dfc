// The rule every server of the controller keeps for its connection records:
// which connection gives way to a waiting client, and how long half a request
// may be held. Plain time arithmetic on the servers' millisecond clocks.
#pragma once
#include "core/types.h"

// Milliseconds from `stamp` to `now`: a stamp taken later in the pass than `now` (a
// handler reading the clock again, at most a pass ahead) reads as 0, not as the four
// billion of an unsigned difference; anything older counts in full, also past 2^31 ms.
inline u32 Enet_Since(u32 now, u32 stamp) {
  const u32 d = now - stamp;
  return d > 0xFFFFFFFFu - 60000u ? 0 : d;
}

// A server whose every connection record is taken: which connection a waiting
// client replaces, so that silent and trickling clients cannot lock the others
// out until their time-outs. One entry per record.
struct EnetSlotAge {
  u8 connected;   // the record holds a connection
  u8 busy;        // it holds work for its client: an answer to send, a whole request or bytes
                  // not yet received (a client that waited in the queue has sent its request)
  u8 heard;       // its client finished a request since the connection was accepted
  u32 stamp;      // accept, or the client's last whole request
  u8 half;        // it holds bytes of a request not yet whole
  u32 halfSince = 0;  // when that request's first bytes came
  u32 handshake = 0;  // when the connection was made (its time in the listen queue counts)
};
// A connection silent this long gives way to a waiting client.
constexpr u32 ENET_GIVE_WAY_MS = 5000;
// A request begun and not whole this long closes its connection: a client
// sending a byte now and then cannot keep a record.
constexpr u32 ENET_PARTIAL_MS = 5000;
// Half a request gives way to a waiting client once it is this old: longer than
// the gaps of a slow path (radio, VPN, a gateway forwarding header and body
// apart) between a request's segments, short enough that a fresh client beside
// connections that trickle is served within 2.5 s.
constexpr u32 ENET_HALF_GRACE_MS = 2000;
// The record to close for a waiting client: -1 while a record is free or no
// connection that is not busy may give way. Half a request may once its grace
// is over (a first request's grace runs from the handshake, so that connections
// that trickled while they waited in the queue give way at once; a later one's
// from its first bytes); a connection holding none once it has been silent `minSilentMs`.
// Never heard from goes first, then half a request, then whoever has held its
// record longest without a whole request. A client that finished requests and
// is silent stays while another connection holds half a request still in its
// grace: that one goes or finishes first, so tricklers never cost a working
// client its place.
int Enet_SlotToReplace(const EnetSlotAge* slots, u32 n, u32 now, u32 minSilentMs);

// One connection's account of requests, kept alike by every server: what the
// choice above and the partial-request bound read.
struct EnetHold {
  u32 stamp;      // accept (less the time it waited quiet in the queue), or its last whole request
  u32 halfSince;  // the first bytes of the request not yet whole, 0 none
  u8 heard;       // a whole request came since the accept
  u32 handshake;  // when the connection was made
};
// A connection accepted: its silence counts from its handshake or its last byte
// while it waited in the listen queue, `quietMs` ago; its first request's grace
// from the handshake, `ageMs` ago (the wait is counted up to a minute).
inline void EnetHold_Accept(EnetHold& h, u32 now, u32 quietMs, u32 ageMs) {
  h.stamp = now - (quietMs < 60000 ? quietMs : 60000);
  h.handshake = now - (ageMs < 60000 ? ageMs : 60000);
  h.halfSince = 0;
  h.heard = 0;
}
// Run once a pass after the connection's received bytes were served: `half`,
// bytes of a request not yet whole are left; `took`, a whole request was taken
// in the pass. The timer starts with a request's first bytes and runs on while
// more of that request trickle in; a whole request taken starts it afresh for
// the bytes behind it. True once a request has been half sent ENET_PARTIAL_MS:
// its connection is closed.
inline bool EnetHold_Pass(EnetHold& h, bool half, bool took, u32 now) {
  if (took) {
    h.stamp = now;
    h.heard = 1;
  }
  if (!half) h.halfSince = 0;
  else if (took || h.halfSince == 0) h.halfSince = now ? now : 1;
  return h.halfSince && Enet_Since(now, h.halfSince) > ENET_PARTIAL_MS;
}
inline EnetSlotAge EnetHold_Age(const EnetHold& h, bool busy, bool half) {
  return {1, static_cast<u8>(busy), h.heard, h.stamp, static_cast<u8>(half), h.halfSince, h.handshake};
}

// Connections closed because their bytes are not a request (a header that does
// not parse: the stream cannot be followed). Said on the console with the count
// so far, at most once a second.
struct EnetJunkCount {
  u32 count;
  u32 saidAt;
  u8 said;
};
void Enet_NotARequest(EnetJunkCount& c, const char* server, const char* ifname, u32 now);
