// The rule every server of the controller keeps for its connection records:
// which connection gives way to a waiting client, and how long half a request
// may be held. Plain time arithmetic on the servers' millisecond clocks.
#pragma once
#include "core/types.h"

// Milliseconds from `stamp` to `now`: a stamp taken later in the pass than `now` (a
// handler reading the clock again, at most a pass ahead) reads as 0, not as the four
// billion of an unsigned difference; anything older counts in full, also past 2^31 ms.
inline u32 Conn_Since(u32 now, u32 stamp) {
  const u32 d = now - stamp;
  return d > 0xFFFFFFFFu - 60000u ? 0 : d;
}

// A client that has sent whole requests keeps its place through silences this
// long: a SCADA or scanner polling every few seconds up to a minute is never
// closed for another client. Past it, and only when no connection that never
// sent a whole request is left, it may give way.
constexpr u32 CONN_KEEP_MS = 60000;
// A request begun and not whole this long closes its connection: a client
// sending a byte now and then cannot keep a record.
constexpr u32 CONN_PARTIAL_MS = 5000;
// A connection whose request is not whole may give way once this long has
// passed since its handshake (its time in the listen queue counts), or, when it
// had sent whole requests, since the first bytes of the one not yet whole (bytes
// that came while it waited in the queue count from then): a client sends a
// request as it connects and a request's segments follow each other within
// this, over a slow path too; a queue of connections that do not is passed
// through in about this time, however long it is.
constexpr u32 CONN_LOOK_MS = 1000;
// One connection's account of requests, kept alike by every server: what the
// choice below and the partial-request bound read. Changed only by the functions
// after it, so that no server fills it with meanings of its own.
class ConnHold {
 public:
  u32 Stamp() const { return stamp_; }          // accept (less its quiet wait in the queue), or its last whole request
  u32 HalfSince() const { return halfSince_; }  // the first bytes of the request not yet whole, 0 none
  bool Heard() const { return heard_ != 0; }    // a whole request came since the accept
  u32 Handshake() const { return handshake_; }  // when the connection was made
  u32 Peer() const { return peer_; }            // the client's IPv4 address, 0 not known

 private:
  u32 stamp_;
  u32 halfSince_;
  u32 handshake_;
  u32 peer_;
  u8 heard_;
  u8 fresh_;  // not passed since the accept: bytes it holds came while it waited
  friend void ConnHold_Accept(ConnHold& h, u32 now, u32 quietMs, u32 ageMs, u32 peer);
  friend bool ConnHold_PassCloses(ConnHold& h, bool half, bool took, u32 now);
  friend void ConnHold_Reset(ConnHold& h);
};
// A connection accepted: its silence counts from its handshake or its last byte
// while it waited in the listen queue, `quietMs` ago; its look (below) from the
// handshake, `ageMs` ago (the wait is counted up to a minute); `peer` the
// client's address (0 when the server does not know it).
inline void ConnHold_Accept(ConnHold& h, u32 now, u32 quietMs, u32 ageMs, u32 peer = 0) {
  h.peer_ = peer;
  h.stamp_ = now - (quietMs < 60000 ? quietMs : 60000);
  h.handshake_ = now - (ageMs < 60000 ? ageMs : 60000);
  h.halfSince_ = 0;
  h.heard_ = 0;
  h.fresh_ = 1;
}
// Run once a pass after the connection's received bytes were served: `half`,
// bytes of a request not yet whole are left; `took`, a whole request was taken
// in the pass. The timer starts with a request's first bytes (those found in the
// first pass came by the last byte the queue saw) and runs on while more of that
// request trickle in; a whole request taken starts it afresh for the bytes
// behind it. True once a request has been half sent CONN_PARTIAL_MS:
// its connection is closed.
inline bool ConnHold_PassCloses(ConnHold& h, bool half, bool took, u32 now) {
  const u32 came = h.fresh_ ? h.stamp_ : now;
  h.fresh_ = 0;
  if (took) {
    h.stamp_ = now;
    h.heard_ = 1;
  }
  if (!half) h.halfSince_ = 0;
  else if (took || h.halfSince_ == 0) h.halfSince_ = came ? came : 1;
  return h.halfSince_ && Conn_Since(now, h.halfSince_) > CONN_PARTIAL_MS;
}
// The record's connection ended.
inline void ConnHold_Reset(ConnHold& h) {
  h.halfSince_ = 0;
  h.heard_ = 0;
  h.fresh_ = 0;
}

// What a record holds beside its account.
enum class ConnHolds : u8 {
  Nothing,       // no bytes of a request
  HalfARequest,  // bytes of a request not yet whole
  Work,          // an answer to send, a whole request, or bytes the kernel holds for it: it stays
};
// One record as the choice below sees it: free, or a connection with its account.
class ConnSlot {
 public:
  ConnSlot() = default;  // a free record
  static ConnSlot Held(const ConnHold& hold, ConnHolds what) {
    ConnSlot s;
    s.connected_ = true;
    s.hold_ = hold;
    s.what_ = what;
    return s;
  }
  bool Connected() const { return connected_; }
  const ConnHold& Hold() const { return hold_; }
  ConnHolds What() const { return what_; }

 private:
  bool connected_ = false;
  ConnHolds what_ = ConnHolds::Nothing;
  ConnHold hold_{};
};

// The servers of records (Modbus TCP, SRTP, EtherNet/IP, the programming link)
// keep spare records beside the connections they serve at once: they take the
// next waiting clients, so that the server sees whether they bring a whole
// request. While more connections than it serves are open, those
// Conn_SlotToReplace picks are closed: a connection whose request is not whole
// (silent, or half a request) once its look is over, whatever its age; a
// working client only once silent `keepMs` (CONN_KEEP_MS, or a server's longer
// configured idle time). So a queue of clients that trickle or say nothing
// passes through the spare records, a client whose request is whole is served
// there and stays, and a working client is never pushed out by another: with
// every record held by working clients the next client waits in the listen
// queue. The servers that take a waiting client only once a place is given up
// (the web server, the IEC runtime's port and its event server) use the same
// choice; their waiting client waits in the queue the same way. The runtime's
// port keeps the newcomer's record too (Conn_PlaceForWaiting).
//
// No address holds every record against others: the last record is kept for a
// newcomer on probation. It takes a waiting client only when every other record
// holds a client heard from and a client of an address holding at least two
// fewer records than the address holding most waits in the listen queue with a
// request sent. Nobody is closed for it: bytes that are not a request cost only
// its own connection, silence its look, and once heard from it is a working
// client like any other, keeping its place through its silences. The record is
// free again when it leaves; while a working client holds it, the next newcomer
// waits in the listen queue. So a newcomer asking once and leaving, or a stream
// of them, costs no working client its place.

// The record to close: -1 while no more than `served` records hold a connection
// or none may go. Never heard from and silent, then never heard from with half a
// request, then half a request after whole ones, then the working client silent
// longest past `keepMs`; within each the one held longest; none with work. Half a
// first request does not go while a silent newcomer is in its look, and no
// working client while any newcomer is.
int Conn_SlotToReplace(const ConnSlot* slots, u32 n, u32 served, u32 now, u32 keepMs = CONN_KEEP_MS);
// Whether a free record of the server takes the next waiting client now (the
// server holds its listening records back while not): always while two records
// are free; the last one by the probation rule above, for servers that give
// their `port` and know every client's address.
bool Conn_MayAccept(const ConnSlot* slots, u32 n, u32 now, u16 port);
// How many of the free records take a waiting client now (a pass may accept
// one in each): every free one but the last, and that one by the rule above.
// The server marks the others held (NX_TCP_SOCKET::listenHeld). `open` are held
// by connections; `slots` need be filled only while more than `served` are.
u32 Conn_Admits(const ConnSlot* slots, u32 n, u32 open, u32 served, u32 now, u16 port);
// For servers that take a waiting client only once a record is free or given up
// and keep a newcomer's record (the IEC runtime's port; its event server keeps
// none and takes Conn_SlotToReplace alone): the record the next waiting
// client goes to now, with `n` records of which the last is kept for a newcomer
// on probation (Conn_MayAccept): a free one while two are free or the probation
// rule admits one, else the connection Conn_SlotToReplace picks with one
// connection over what is open (*replace set: the server closes it for the
// client); -1 while the client waits in the listen queue.
int Conn_PlaceForWaiting(const ConnSlot* slots, u32 n, u32 now, u16 port, bool* replace);
// The IPv4 address (host order) of the peer of the accepted connection `fd`; 0
// when it is not known. The port the listening descriptor `fd` is bound to; 0
// when it is not known.
u32 Conn_PeerAddress(int fd);
u16 Conn_ListenPort(int fd);
// The addresses of clients waiting in the listen queue of `port` (made by the
// kernel, not yet accepted) that have sent bytes; at most `max`. Asked of the
// kernel at most every CONN_QUEUE_LOOK_MS a port; the hook answers instead when
// set (tests).
constexpr u32 CONN_QUEUE_LOOK_MS = 200;
constexpr u32 CONN_PEERS_LOOKED = 16;
u32 Conn_PeersWaiting(u16 port, u32 now, u32* peers, u32 max);
void Conn_SetPeersWaiting(u32 (*waiting)(u16 port, u32* peers, u32 max));
// The kernel holds received bytes for the accepted connection `fd` that the
// server has not taken yet (a client just accepted whose request waits).
bool Conn_BytesUnread(int fd);
// Bytes of answers a connection may hold unread by its client: far more than any
// answer of these protocols, or a client reading them over a slow path holds.
constexpr u32 CONN_SEND_QUEUE_MAX = 8192;
// The accepted connection `fd` holds as many bytes of answers as its client may
// leave untaken (CONN_SEND_QUEUE_MAX): a client that does not read costs its own
// connection. Enet_TcpSend keeps the same bound with fewer kernel calls; this
// asks the kernel each time, for servers whose sockets are not the layer's.
bool Conn_AnswersUnread(int fd);
// A connection waits on the listening descriptor `fd`, not accepted yet.
bool Conn_ClientWaiting(int fd);
// Milliseconds the peer of the accepted connection `fd` has sent nothing: since
// the handshake when it never did, so time spent waiting to be accepted counts.
// 0 when the system cannot tell.
u32 Conn_PeerQuietMs(int fd);
// Test hook: what Conn_PeerQuietMs answers (the kernel's account by default).
void Conn_SetPeerQuiet(u32 (*quietMs)(int fd));
// Milliseconds since the handshake of the connection `fd`, just accepted (nothing
// sent on it yet), however much it sent while it waited; 0 when the system cannot tell.
u32 Conn_PeerAgeMs(int fd);
// Test hook: what Conn_PeerAgeMs answers (the kernel's account by default).
void Conn_SetPeerAge(u32 (*ageMs)(int fd));
// A server's records: the connections it serves at once and the spare ones,
// which look at several waiting clients in a pass.
constexpr u32 CONN_SPARE_RECORDS = 4;
// And the one kept for a newcomer on probation (Conn_MayAccept).
constexpr u32 CONN_PROBATION_RECORDS = 1;
constexpr u32 Conn_Records(u32 served) { return served + CONN_SPARE_RECORDS + CONN_PROBATION_RECORDS; }
// A server's connection count (the port's status): the connections it serves,
// `open` of its records hold one. A spare record looking at a waiting client is
// not one served more: the count never passes what the server serves at once.
constexpr u32 Conn_Counted(u32 open, u32 served) { return open < served ? open : served; }

// Connections closed because their bytes are not a request (a header that does
// not parse: the stream cannot be followed). Said on the console with the count
// so far, at most once a second.
struct ConnJunkCount {
  u32 count;
  u32 saidAt;
  u8 said;
};
void Conn_NotARequest(ConnJunkCount& c, const char* server, const char* ifname, u32 now);
