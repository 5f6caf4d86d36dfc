// The web server's connections: HTTP and HTTPS listeners, one non-blocking pass
// per call of the server thread (accept, read, write one chunk per connection),
// and TLS from the system's "libssl.so", loaded by name when a certificate is
// configured. The sockets sit in one epoll set: a pass touches only the ones that
// are ready (a poll() over every socket each pass cost more than the answers with
// a few dozen keep-alive clients), and no descriptor number is too high for it.
//
// Connections are capped below the descriptor limit; with every place taken, the
// connection silent longest gives way to a new client (the rule of the controller's
// other servers), and one with a long poll or an answer pending never does. When no
// place can be made, or accept runs out of descriptors, the listeners are left out
// of the set until a connection closes or a second passed: a waiting client cannot
// make the server spin. A connection silent past the idle time-out is closed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/sockios.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/nx_api.h"
#include "platform/iobatch.h"
#include "web/sdk/tovia_sdk.h"

namespace {

// The TLS library's calls, bound by name.
struct SslApi {
  void* lib;
  void (*SSL_free)(void*);
  int (*SSL_accept)(void*);
  int (*SSL_connect)(void*);
  int (*SSL_read)(void*, void*, int);
  int (*SSL_write)(void*, const void*, int);
  int (*SSL_get_error)(const void*, int);
  int (*SSL_set_fd)(void*, int);
  void* (*SSL_new)(void*);
  void* (*SSL_CTX_new)(const void*);
  const void* (*TLS_server_method)();
  int (*OPENSSL_init_ssl)(u64, const void*);
  int (*SSL_CTX_use_PrivateKey_file)(void*, const char*, int);
  int (*SSL_CTX_use_certificate_file)(void*, const char*, int);
  void (*SSL_CTX_set_default_passwd_cb)(void*, int (*)(char*, int, int, void*));
  int (*SSL_pending)(const void*);
  void (*SSL_CTX_free)(void*);
  void (*SSL_set_connect_state)(void*);
  void (*SSL_set_accept_state)(void*);
  int (*SSL_shutdown)(void*);
  int (*SSL_CTX_check_private_key)(const void*);
};

constexpr int kSslFiletypePem = 1;
constexpr u32 kRequestBuffer = 4096;
// Ready sockets served by one pass at most: the rest are reported again by the next
// (epoll hands them out in turn), so a pass stays short under any load.
constexpr int kEvents = 256;
// The cap taken from the descriptor limit stays within these.
constexpr u32 kCapMin = 16, kCapMax = 4096;
// Listeners left out of the set (full, out of descriptors) are put back after this
// at the latest; a connection that closes puts them back at once.
constexpr u32 kPauseMs = 1000;
// An answer is queued with the pass's other socket calls only while what its
// client has not taken, with it, stays under this: the queued send must find room
// in the kernel's queue (a short one ends the connection), well below the smallest
// send buffer a connection gets. Past it the plain send holds the rest (EAGAIN,
// the output watch).
constexpr u32 kBatchQueueMax = CONN_SEND_QUEUE_MAX;

struct Comm {
  tovia_data_cb received = nullptr;
  tovia_data_cb dropped = nullptr;
  tovia_tick_cb tick = nullptr;
  SslApi ssl{};
  void* sslCtx = nullptr;
  int httpFd = -1, httpsFd = -1;
  u32 shutdown = 0;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  u32 nextId = 1;
  tovia_connection_info* pool = nullptr;
  tovia_connection_info* head = nullptr;
  tovia_connection_info* tail = nullptr;
  u32 active = 0;
  u32 idle = 0, busy = 0;
  int ep = -1;  // the epoll set: listeners and connections
  epoll_event ready[kEvents];
  int nready = 0;          // what tovia_comm_wait found, for the next pass
  bool haveReady = false;
  std::vector<tovia_connection_info*> byFd;  // the active connection on each descriptor
  // Connections whose output was queued: their answers leave and their watch is set
  // at the end of the pass (by id: a record dropped meanwhile is in the pool).
  std::vector<std::pair<tovia_connection_info*, u32>> sent, flushing;
  u32 cap = 0;
  u32 now = 0;  // milliseconds of the SDK clock, read once a pass
  u64 sweptAt = ~0ull;
  bool paused = false, freed = false;
  u32 pausedAt = 0;
  u64 lastFullLog = ~0ull;
  std::vector<ConnSlot> ages;
  std::vector<tovia_connection_info*> aged;
};
Comm g;

u64 DefaultMono() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<u64>(t.tv_sec);
}
u64 (*g_mono)() = DefaultMono;

void Unlink(tovia_connection_info* c) {
  if (c->prev) c->prev->next = c->next;
  else g.head = c->next;
  if (c->next) c->next->prev = c->prev;
  else g.tail = c->prev;
  c->prev = c->next = nullptr;
  --g.active;
}

void Append(tovia_connection_info* c) {
  c->prev = g.tail;
  c->next = nullptr;
  if (g.tail) g.tail->next = c;
  else g.head = c;
  g.tail = c;
  ++g.active;
}

tovia_connection_info* TakeRecord() {
  tovia_connection_info* c = g.pool;
  if (c) {
    g.pool = c->pool_next;
  } else {
    c = static_cast<tovia_connection_info*>(std::calloc(1, sizeof *c));
    if (!c) return nullptr;
  }
  std::memset(c, 0, sizeof *c);
  c->fd = -1;
  c->remote_index = -1;
  return c;
}

// Back to the pool with its buffers (a buffer its owner keeps is only marked not queued).
void ReturnRecord(tovia_connection_info* c) {
  tovia_buffer_return(c->request);
  tovia_buffer_return(c->assembly);
  for (tovia_buffer* b = c->out_head; b;) {
    tovia_buffer* n = b->next;
    b->next = nullptr;
    if (b->owner) b->queued = 0;
    else tovia_buffer_return(b);
    b = n;
  }
  std::memset(c, 0, sizeof *c);
  c->fd = -1;
  c->pool_next = g.pool;
  g.pool = c;
}

int OpenListener(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    tovia_log("open_listening_port(%d): %s", port, std::strerror(errno));
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int nodelay = tovia_server_options().tcp_nodelay ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  ::ioctl(fd, FIONBIO, &one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u16>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, NX_LISTEN_QUEUE) != 0) {
    tovia_log("open_listening_port(%d): %s", port, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// The epoll key of a connection: its id and descriptor (listeners: id 0), so that
// an event of a connection dropped earlier in the pass finds no record.
u64 EventKey(const tovia_connection_info* c) { return static_cast<u64>(c->id) << 32 | static_cast<u32>(c->fd); }

tovia_connection_info* Lookup(u64 key) {
  const u32 fd = static_cast<u32>(key);
  if (fd >= g.byFd.size()) return nullptr;
  tovia_connection_info* c = g.byFd[fd];
  return c && c->id == static_cast<u32>(key >> 32) ? c : nullptr;
}

u32 Wanted(const tovia_connection_info* c) {
  pthread_mutex_lock(&g.mutex);
  // A connection closing with a long poll still to answer has nothing to write yet:
  // watching output would find it ready at every look.
  const bool out = c->out_head || (c->closing && !c->parked) || c->read_wants_write || c->write_wants_write;
  pthread_mutex_unlock(&g.mutex);
  // After the client's end of its stream input would read ready at every look.
  return (c->read_shut ? 0u : static_cast<u32>(EPOLLIN)) | (out ? EPOLLOUT : 0u);
}

// The set watches the socket for what the connection waits on now: always input,
// output only while something is queued (or TLS or the closing step wants it).
void Watch(tovia_connection_info* c) {
  if (c->fd < 0 || g.ep < 0) return;
  const u32 ev = Wanted(c);
  if (ev == c->events) return;
  epoll_event e{};
  e.events = ev;
  e.data.u64 = EventKey(c);
  if (::epoll_ctl(g.ep, EPOLL_CTL_MOD, c->fd, &e) == 0) c->events = ev;
}

void SetListeners(u32 events) {
  for (int fd : {g.httpFd, g.httpsFd}) {
    if (fd < 0 || g.ep < 0) continue;
    epoll_event e{};
    e.events = events;
    e.data.u64 = static_cast<u32>(fd);
    ::epoll_ctl(g.ep, EPOLL_CTL_MOD, fd, &e);
  }
}

// No connection can be taken now: the listeners leave the set (a waiting client
// would otherwise make every pass ready) until a connection closes or kPauseMs.
void PauseListeners() {
  if (g.paused) return;
  SetListeners(0);
  g.paused = true;
  g.freed = false;
  g.pausedAt = g.now;
}

void ResumeListeners() {
  if (!g.paused) return;
  SetListeners(EPOLLIN);
  g.paused = false;
}

// A client waits and every place is taken: the one Conn_SlotToReplace picks is closed (one that has not sent a whole request once its look is over,
// then a working client silent past its keep: a minute, or the connection
// time-out the configuration sets when longer; none with a long poll or an
// answer pending). False when none may go. No share by address as the records
// servers keep (platform/connhold.h): this server takes up to half the process's
// descriptors (2048) before one has to give way, far more than pollers open, and
// a client that opens that many is bounded by the descriptors, not by a share.
bool GiveWay(u32 served) {
  g.ages.clear();
  g.aged.clear();
  pthread_mutex_lock(&g.mutex);
  for (tovia_connection_info* c = g.head; c; c = c->next) {
    const bool work = c->parked || c->out_head || Conn_BytesUnread(c->fd);
    g.ages.push_back(ConnSlot::Held(c->hold, work ? ConnHolds::Work
                                             : c->assembly ? ConnHolds::HalfARequest
                                                           : ConnHolds::Nothing));
    g.aged.push_back(c);
  }
  pthread_mutex_unlock(&g.mutex);
  const u32 idle = tovia_server_options().idle_timeout;
  const int victim = Conn_SlotToReplace(g.ages.data(), static_cast<u32>(g.ages.size()), served, g.now,
                                        idle < 0xFFFFFFFFu / 1000u ? idle * 1000u : 0xFFFFFFFFu);
  if (victim < 0) return false;
  tovia_comm_drop_connection(g.aged[victim]);
  return true;
}

// Takes one waiting connection; false when none was taken. `known`: a client is
// known to wait (the listener was ready and nothing was taken from it yet);
// `mayClose`: a connection may still give way to it in this call.
bool Accept(int listener, int tls, bool known, bool mayClose = true) {
  if (g.active >= g.cap) {
    // The waiting client counts as one over the cap.
    if (known && mayClose && GiveWay(g.cap - 1)) return Accept(listener, tls, true, false);
    if (known) {
      if (g.lastFullLog != tovia_monotonic()) {
        g.lastFullLog = tovia_monotonic();
        tovia_log("All %u connections taken: a new one waits", g.cap);
      }
      PauseListeners();
    }
    return false;
  }
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return false;
    // Said once a second, not every pass.
    static u64 lastLog = ~0ull;
    if (lastLog != tovia_monotonic()) {
      lastLog = tovia_monotonic();
      tovia_log(tls ? "Accepting a SSL connection failed" : "Accepting a connection failed");
    }
    // Out of descriptors the client stays queued: a silent connection gives way to
    // it, or the listeners wait for a descriptor to free.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // ... and as one over the descriptors there are.
      if (mayClose && g.active && GiveWay(g.active - 1)) return Accept(listener, tls, true, false);
      PauseListeners();
    }
    return false;
  }
  pthread_mutex_lock(&g.mutex);
  tovia_connection_info* c = TakeRecord();
  pthread_mutex_unlock(&g.mutex);
  if (!c) {
    ::close(fd);
    return false;
  }
  c->id = g.nextId++;
  if (g.nextId == 0) g.nextId = 1;
  c->fd = fd;
  c->stamp = g.now;
  ConnHold_Accept(c->hold, g.now, Conn_PeerQuietMs(fd), Conn_PeerAgeMs(fd));
  int one = 1;
  ::ioctl(fd, FIONBIO, &one);
  int nodelay = tovia_server_options().tcp_nodelay ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  if (tls) {
    c->tls = 1;
    c->connecting = 1;  // until the handshake has carried data
    c->ssl = g.ssl.SSL_new(g.sslCtx);
    if (!c->ssl) {
      tovia_log("Cannot do SSL_new");
      ::close(fd);
      pthread_mutex_lock(&g.mutex);
      ReturnRecord(c);
      pthread_mutex_unlock(&g.mutex);
      return false;
    }
    g.ssl.SSL_set_fd(c->ssl, fd);
    g.ssl.SSL_set_accept_state(c->ssl);
  }
  c->request = tovia_buffer_get(TB_MEMORY, kRequestBuffer, kRequestBuffer, 0);
  if (static_cast<size_t>(fd) >= g.byFd.size()) g.byFd.resize(static_cast<size_t>(fd) + 1, nullptr);
  g.byFd[fd] = c;
  pthread_mutex_lock(&g.mutex);
  Append(c);
  pthread_mutex_unlock(&g.mutex);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = EventKey(c);
  if (::epoll_ctl(g.ep, EPOLL_CTL_ADD, fd, &e) == 0) c->events = EPOLLIN;
  if (!c->request || !c->events) tovia_comm_drop_connection(c);
  return true;
}

// Takes what waits on a listener, up to a bound a pass: a burst of clients does not
// overflow the listener's queue while the server takes one a pass.
void AcceptAll(int listener, int tls) {
  for (int k = 0; k < 16 && !g.paused && Accept(listener, tls, k == 0); ++k) {
  }
}

void ShutWrite(tovia_connection_info* c) {
  if (c->write_shut) return;
  IoBatch_Flush(c->fd);  // the answers queued leave before the end of the stream
  if (c->tls && c->ssl) g.ssl.SSL_shutdown(c->ssl);
  ::shutdown(c->fd, SHUT_WR);
  c->write_shut = 1;
}

// Hands what was read to the engine; true when the connection was dropped.
bool Deliver(tovia_connection_info* c, u32 n) {
  c->connecting = 0;
  c->stamp = g.now;
  c->request->length = n;
  c->request->read_pos = 0;
  if (g.received) g.received(c);
  // A whole request was taken when nothing of one is left or it was answered. The
  // engine keeps its own time for a request or body still coming.
  ConnHold_PassCloses(c->hold, c->assembly != nullptr, !c->assembly || c->out_head || c->parked, g.now);
  if (c->closing && !c->out_head) {
    ShutWrite(c);
    tovia_comm_drop_connection(c);
    return true;
  }
  return false;
}

void Writable(tovia_connection_info* c);

// `k`: the pass's batched receive for the connection (-1: none, it reads itself).
void ReadPlain(tovia_connection_info* c, int k) {
  ssize_t n = -1;
  const int got = k >= 0 ? IoBatch_Take(k, c->request->data, c->request->capacity) : -EINVAL;
  if (got >= 0) n = got;
  else if (got != -EINVAL) errno = -got;
  else n = ::recv(c->fd, c->request->data, c->request->capacity, 0);
  if (n > 0) {
    // The answer leaves at once: the socket takes it without waiting for a pass.
    if (!Deliver(c, static_cast<u32>(n)) && c->out_head) Writable(c);
    return;
  }
  if (n == 0) {
    if (!c->write_shut && c->assembly && g.received) {
      c->request->length = 0;
      c->request->read_pos = 0;
      g.received(c);
    }
    if ((c->out_head || c->parked) && !c->write_shut) {
      // A client that sent its requests and ended its half of the stream still
      // reads their answers (a long poll's when it comes): they leave first, then
      // the connection ends.
      c->read_shut = 1;
      c->closing = 1;
      Watch(c);
      return;
    }
    tovia_comm_drop_connection(c);
    return;
  }
  const int e = errno;
  if (e == EAGAIN || e == EINTR) return;
  if (e != ECONNRESET && !c->write_shut)
    tovia_log(c->connecting ? "connect problem (read): %d, %d" : "read problem: %d, %d", static_cast<int>(n), e);
  ShutWrite(c);
  tovia_comm_drop_connection(c);
}

void TlsWriteStep(tovia_connection_info* c);

void TlsReadStep(tovia_connection_info* c) {
  c->read_wants_read = c->read_wants_write = c->write_wants_read = c->write_wants_write = 0;
  int r;
  while ((r = g.ssl.SSL_read(c->ssl, c->request->data, static_cast<int>(c->request->capacity))) > 0) {
    if (c->closing) continue;  // the answer is being closed: more input is discarded
    if (Deliver(c, static_cast<u32>(r))) return;
  }
  switch (g.ssl.SSL_get_error(c->ssl, r)) {
    case 0: return;
    case 2: c->read_wants_read = 1; return;
    case 3: c->read_wants_write = 1; return;
    case 6: break;
    case 5:
      if (r == 0) break;
      [[fallthrough]];
    default:
      tovia_log(c->connecting ? "SSL connect problem: %d, %d" : "SSL read problem: %d, %d", r, errno);
      break;
  }
  tovia_comm_drop_connection(c);
}

// The sent buffers leave the queue (a buffer its owner keeps is only marked not
// queued); with nothing left, a connection that is not kept open is closing.
void PopSent(tovia_connection_info* c) {
  for (;;) {
    pthread_mutex_lock(&g.mutex);
    tovia_buffer* b = c->out_head;
    if (!b || tovia_buffer_available_data(b) != 0) {
      pthread_mutex_unlock(&g.mutex);
      break;
    }
    c->out_head = b->next;
    if (!c->out_head) c->out_tail = nullptr;
    b->next = nullptr;
    pthread_mutex_unlock(&g.mutex);
    if (b->owner) b->queued = 0;
    else tovia_buffer_return(b);
  }
  if (!c->out_head && !c->keep_open && !c->read_again && !c->parked) c->closing = 1;
}

// Queues a plain connection's single part with the pass's other socket calls
// (which copy it); false: the caller sends it. The kernel's queue is asked only
// when what it held when last asked plus what was sent since could pass the
// bound; what is queued for the connection counts on top of its answer.
bool BatchSend(tovia_connection_info* c, const iovec& part) {
  const u32 n = static_cast<u32>(part.iov_len);
  if (!IoBatch_On() || n > kBatchQueueMax) return false;
  if (c->queued_at_most + n > kBatchQueueMax) {
    int queued = 0;
    if (::ioctl(c->fd, SIOCOUTQ, &queued) != 0) return false;
    c->queued_at_most = (queued > 0 ? static_cast<u32>(queued) : 0u) + IoBatch_Queued(c->fd);
    if (c->queued_at_most + n > kBatchQueueMax) return false;
  }
  if (!IoBatch_Send(c->fd, part.iov_base, n)) return false;
  c->queued_at_most += n;
  return true;
}

// Sends what is queued; true when the connection was dropped. Plain connections
// send every queued part (a response's head and its chained content, and the
// answers queued behind it) with one sendmsg; TLS sends the head buffer's next part.
bool SendChunk(tovia_connection_info* c) {
  if (c->tls) {
    tovia_buffer* part = c->out_head;
    while (part && part->read_pos >= part->length) part = part->chained;
    if (part) {
      c->write_wants_read = c->write_wants_write = 0;
      const int r = g.ssl.SSL_write(c->ssl, part->data + part->read_pos, static_cast<int>(part->length - part->read_pos));
      if (r > 0) {
        c->connecting = 0;
        c->stamp = g.now;
        part->read_pos += static_cast<u32>(r);
      } else {
        switch (g.ssl.SSL_get_error(c->ssl, r)) {
          case 2: c->write_wants_read = 1; return false;
          case 3: c->write_wants_write = 1; return false;
          default:
            tovia_log(c->connecting ? "SSL connect problem: %d, %d" : "SSL write problem: %d, %d", r, errno);
            tovia_comm_drop_connection(c);
            return true;
        }
      }
    }
    PopSent(c);
    return false;
  }
  constexpr int kParts = 16;
  iovec iov[kParts];
  tovia_buffer* parts[kParts];
  int n = 0;
  pthread_mutex_lock(&g.mutex);
  for (tovia_buffer* q = c->out_head; q && n < kParts; q = q->next) {
    // An overflowed answer is not sent: the one before it goes alone.
    if (q != c->out_head && tovia_buffer_is_overflowed(q)) break;
    for (tovia_buffer* part = q; part && n < kParts; part = part->chained) {
      if (part->read_pos >= part->length) continue;
      iov[n] = {part->data + part->read_pos, part->length - part->read_pos};
      parts[n++] = part;
    }
  }
  pthread_mutex_unlock(&g.mutex);
  c->read_wants_read = c->read_wants_write = c->write_wants_read = c->write_wants_write = 0;
  if (n) {
    // One part (an answer written whole, as info's) goes by send: the kernel has no
    // message head and vector to copy in and check.
    // Queued, the part counts as sent.
    ssize_t r;
    if (n == 1 && BatchSend(c, iov[0])) {
      r = static_cast<ssize_t>(iov[0].iov_len);
    } else {
      IoBatch_Flush(c->fd);  // after what is queued for the connection
      if (n == 1) {
        r = ::send(c->fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL);
      } else {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(n);
        r = ::sendmsg(c->fd, &m, MSG_NOSIGNAL);
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      if (r <= 0) {
        if (r == 0) tovia_log(c->connecting ? "connect problem (write): %d, %d" : "write problem: %d, %d", 0, errno);
        tovia_comm_drop_connection(c);
        return true;
      }
      c->queued_at_most += static_cast<u32>(r);
    }
    c->connecting = 0;
    c->stamp = g.now;
    size_t left = static_cast<size_t>(r);
    for (int i = 0; i < n && left; ++i) {
      const u32 k = static_cast<u32>(std::min(left, iov[i].iov_len));
      parts[i]->read_pos += k;
      left -= k;
    }
  }
  PopSent(c);
  return false;
}

void TlsWriteStep(tovia_connection_info* c) { SendChunk(c); }

void Writable(tovia_connection_info* c) {
  if (c->closing && !c->out_head) {
    if (c->parked) return;  // the long poll's answer is still to come
    ShutWrite(c);
    c->closing = 0;
    if (c->read_shut) tovia_comm_drop_connection(c);  // both halves ended
    return;
  }
  c->connecting = 0;
  if (!c->out_head) return;
  if (tovia_buffer_is_overflowed(c->out_head)) {
    tovia_log("Tried to send an overflowed buffer, dropping the connection");
    ShutWrite(c);
    tovia_comm_drop_connection(c);
    return;
  }
  if (c->tls && c->read_wants_write) {
    TlsReadStep(c);
    return;
  }
  SendChunk(c);
}

// Answers queued since the last flush leave now when their socket is not watched
// for output (a long poll answered by the tick); every such connection's watch is
// set to what it waits on.
void FlushSent() {
  pthread_mutex_lock(&g.mutex);
  g.flushing.swap(g.sent);
  pthread_mutex_unlock(&g.mutex);
  for (const auto& [c, id] : g.flushing) {
    if (c->id != id || c->fd < 0) continue;
    if (c->out_head && !(c->events & EPOLLOUT)) Writable(c);
    if (c->id == id && c->fd >= 0) Watch(c);
  }
  g.flushing.clear();
}

// Connections silent past the idle time-out close; one a long poll waits on is
// answered by its session in time and stays.
void SweepIdle() {
  const u32 limit = tovia_server_options().idle_timeout;
  if (!limit) return;
  for (tovia_connection_info* c = g.head; c;) {
    tovia_connection_info* next = c->next;
    if (!c->parked && Conn_Since(g.now, c->stamp) >= limit * 1000u) tovia_comm_drop_connection(c);
    c = next;
  }
}

// A plain connection with input: its receive, to be made with the pass's others
// in one submit (-1: none, it reads itself).
int BatchReceive(const epoll_event& ev) {
  if ((ev.data.u64 >> 32) == 0 || !(ev.events & EPOLLIN)) return -1;
  const tovia_connection_info* c = Lookup(ev.data.u64);
  if (!c || c->tls || c->fd < 0 || !c->request) return -1;
  return IoBatch_Receive(c->fd, c->request->capacity);
}

// `k`: the connection's batched receive (BatchReceive).
void ServeEvent(const epoll_event& ev, int k, bool* listeners) {
  const u64 key = ev.data.u64;
  if ((key >> 32) == 0) {
    const int fd = static_cast<int>(static_cast<u32>(key));
    if (fd == g.httpFd) listeners[0] = true;
    else if (fd == g.httpsFd) listeners[1] = true;
    return;
  }
  tovia_connection_info* c = Lookup(key);
  if (!c) return;  // dropped earlier in this pass
  if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    if (c->tls) {
      if (c->write_wants_read) TlsWriteStep(c);
      else TlsReadStep(c);
    } else {
      ReadPlain(c, k);
    }
    if (!(c = Lookup(key))) return;
  }
  if (ev.events & EPOLLOUT) {
    Writable(c);
    if (!(c = Lookup(key))) return;
  }
  Watch(c);
}

}  // namespace

void tovia_set_monotonic_clock(u64 (*mono)()) { g_mono = mono ? mono : DefaultMono; }
u64 tovia_monotonic() { return g_mono(); }

void tovia_comm_set_cb(tovia_data_cb received, tovia_data_cb dropped, tovia_tick_cb tick) {
  g.received = received;
  g.dropped = dropped;
  g.tick = tick;
}

void tovia_comm_initialize() {
  g.httpFd = g.httpsFd = -1;
  g.received = g.dropped = nullptr;
  g.tick = nullptr;
  g.nextId = 1;
  g.idle = g.busy = 0;
  g.shutdown = 0;
}

namespace {
int PasswordCb(char* buf, int size, int, void*) {
  const std::string& pw = tovia_server_options().pem_password;
  if (static_cast<int>(pw.size()) >= size) return 0;
  std::memcpy(buf, pw.data(), pw.size());
  return static_cast<int>(pw.size());
}
}  // namespace

int tovia_comm_prepare() {
  const tovia_options& o = tovia_server_options();
  if (o.cert_file.empty()) return 0;
  if (!g.ssl.lib) {
    void* lib = ::dlopen("libssl.so", RTLD_LAZY);
    if (!lib) {
      tovia_log("Cannot load SSL library");
      return -1;
    }
    SslApi api{};
    api.lib = lib;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      void* p = ::dlsym(lib, name);
      if (!p) ok = false;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    bind(api.SSL_free, "SSL_free");
    bind(api.SSL_accept, "SSL_accept");
    bind(api.SSL_connect, "SSL_connect");
    bind(api.SSL_read, "SSL_read");
    bind(api.SSL_write, "SSL_write");
    bind(api.SSL_get_error, "SSL_get_error");
    bind(api.SSL_set_fd, "SSL_set_fd");
    bind(api.SSL_new, "SSL_new");
    bind(api.SSL_CTX_new, "SSL_CTX_new");
    bind(api.TLS_server_method, "TLS_server_method");
    bind(api.OPENSSL_init_ssl, "OPENSSL_init_ssl");
    bind(api.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
    bind(api.SSL_CTX_use_certificate_file, "SSL_CTX_use_certificate_file");
    bind(api.SSL_CTX_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb");
    bind(api.SSL_pending, "SSL_pending");
    bind(api.SSL_CTX_free, "SSL_CTX_free");
    bind(api.SSL_set_connect_state, "SSL_set_connect_state");
    bind(api.SSL_set_accept_state, "SSL_set_accept_state");
    bind(api.SSL_shutdown, "SSL_shutdown");
    bind(api.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
    if (!ok) {
      tovia_log("Cannot find SSL methods in the DLL");
      ::dlclose(lib);
      return -1;
    }
    g.ssl = api;
  }
  g.ssl.OPENSSL_init_ssl(0, nullptr);
  g.sslCtx = g.ssl.SSL_CTX_new(g.ssl.TLS_server_method());
  if (!g.sslCtx) {
    tovia_log("SSL_CTX_new error");
    return 0;
  }
  if (!o.pem_password.empty()) g.ssl.SSL_CTX_set_default_passwd_cb(g.sslCtx, PasswordCb);
  const char* file = o.cert_file.c_str();
  if (g.ssl.SSL_CTX_use_certificate_file(g.sslCtx, file, kSslFiletypePem) != 1 ||
      g.ssl.SSL_CTX_use_PrivateKey_file(g.sslCtx, file, kSslFiletypePem) != 1 ||
      g.ssl.SSL_CTX_check_private_key(g.sslCtx) != 1) {
    // A context without a usable key would accept connections only to fail every
    // handshake: without one there is no HTTPS, and HTTP goes on alone.
    tovia_log("cannot open %s", file);
    g.ssl.SSL_CTX_free(g.sslCtx);
    g.sslCtx = nullptr;
  }
  return 0;
}

int tovia_comm_mainloop() {
  const tovia_options& o = tovia_server_options();
  g.cap = o.max_connections;
  if (!g.cap) {
    // Half the descriptors: the other half stays for the controller's other servers,
    // its files and its clients.
    rlimit lim{};
    rlim_t half = kCapMax;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) half = lim.rlim_cur / 2;
    g.cap = static_cast<u32>(std::clamp<rlim_t>(half, kCapMin, kCapMax));
  }
  g.haveReady = g.paused = g.freed = false;
  g.sweptAt = ~0ull;
  if (g.ep < 0 && (g.ep = ::epoll_create1(EPOLL_CLOEXEC)) < 0) {
    tovia_log("epoll_create1: %s", std::strerror(errno));
    return -1;
  }
  if (o.http_port >= 1 && (g.httpFd = OpenListener(o.http_port)) < 0) return -1;
  if (o.https_port > 0 && g.sslCtx && (g.httpsFd = OpenListener(o.https_port)) < 0) return -1;
  for (int fd : {g.httpFd, g.httpsFd}) {
    if (fd < 0) continue;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<u32>(fd);
    if (::epoll_ctl(g.ep, EPOLL_CTL_ADD, fd, &e) != 0) {
      tovia_log("epoll_ctl: %s", std::strerror(errno));
      return -1;
    }
  }
  g.shutdown = 0;
  return 0;
}

i32 tovia_comm_listener(int tls) { return tls ? g.httpsFd : g.httpFd; }
u32 tovia_comm_active_count() { return g.active; }
u32 tovia_comm_connection_cap() { return g.cap; }

void tovia_comm_signal_shutdown() { g.shutdown = 1; }

int tovia_comm_send(tovia_connection_info* c, tovia_buffer* b) {
  pthread_mutex_lock(&g.mutex);
  b->queued = 1;
  b->next = nullptr;
  if (c->out_tail) c->out_tail->next = b;
  else c->out_head = b;
  c->out_tail = b;
  g.sent.emplace_back(c, c->id);
  pthread_mutex_unlock(&g.mutex);
  return 0;
}

tovia_connection_info* tovia_comm_find(u32 id) {
  tovia_connection_info* found = nullptr;
  pthread_mutex_lock(&g.mutex);
  for (tovia_connection_info* c = g.head; c; c = c->next)
    if (c->id == id) {
      found = c;
      break;
    }
  pthread_mutex_unlock(&g.mutex);
  return found;
}

int tovia_comm_send_id(u32 id, tovia_buffer* b) {
  tovia_connection_info* c = tovia_comm_find(id);
  if (!c) {
    tovia_buffer_return(b);
    return -1;
  }
  return tovia_comm_send(c, b);
}

void tovia_comm_disconnect(tovia_connection_info* c) {
  if (c->connecting && !c->tls) {
    tovia_comm_drop_connection(c);
    return;
  }
  c->closing = 1;
}

void tovia_comm_drop_connection(tovia_connection_info* c) {
  if (c->fd < 0 && !c->request && !c->id) return;  // already back in the pool
  if (c->fd >= 0) {
    // Out of the set before the close: a copy of the descriptor in a forked child
    // would keep it there.
    if (g.ep >= 0 && c->events) ::epoll_ctl(g.ep, EPOLL_CTL_DEL, c->fd, nullptr);
    if (static_cast<size_t>(c->fd) < g.byFd.size() && g.byFd[c->fd] == c) g.byFd[c->fd] = nullptr;
    IoBatch_Flush(c->fd);  // its answers queued leave before the close
    ::close(c->fd);
    g.freed = true;
  }
  c->fd = -1;
  if (g.dropped && !c->dropping_at_exit) g.dropped(c);
  if (c->ssl) g.ssl.SSL_free(c->ssl);
  c->ssl = nullptr;
  pthread_mutex_lock(&g.mutex);
  Unlink(c);
  ReturnRecord(c);
  pthread_mutex_unlock(&g.mutex);
}

int tovia_comm_mainloop_accept_conn() {
  const u64 nowS = tovia_monotonic();
  g.now = static_cast<u32>(nowS * 1000u);
  if (g.paused && (g.freed || Conn_Since(g.now, g.pausedAt) >= kPauseMs)) ResumeListeners();
  int r = 0;
  if (g.haveReady) {
    r = g.nready;
    g.haveReady = false;
  } else if (g.ep >= 0) {
    r = ::epoll_wait(g.ep, g.ready, kEvents, 0);
  }
  if (r == 0) {
    ++g.idle;
  } else if (r > 0) {
    ++g.busy;
    // Connections first, then the listeners: a descriptor closed in this pass is
    // not taken by a new client while events of the old one are still to be read.
    bool listeners[2] = {false, false};
    int batched[kEvents];
    for (int i = 0; i < r; ++i) batched[i] = BatchReceive(g.ready[i]);
    IoBatch_Submit();
    for (int i = 0; i < r; ++i) ServeEvent(g.ready[i], batched[i], listeners);
    if (listeners[0]) AcceptAll(g.httpFd, 0);
    if (listeners[1]) AcceptAll(g.httpsFd, 1);
  }
  if (nowS != g.sweptAt) {
    g.sweptAt = nowS;
    SweepIdle();
  }
  if ((g.idle > 2 || g.busy > 20) && g.tick) {
    g.idle = g.busy = 0;
    g.tick(nowS);
  }
  FlushSent();
  // The answers this pass queued go out together.
  IoBatch_Submit();
  return r > 0 ? r : 0;
}

void tovia_comm_wait(int ms) {
  IoBatch_Submit();  // nothing queued waits out the pause
  if (g.haveReady) return;
  if (g.ep < 0) {
    ::poll(nullptr, 0, ms);
    return;
  }
  const int n = ::epoll_wait(g.ep, g.ready, kEvents, ms);
  if (n > 0) {
    g.nready = n;
    g.haveReady = true;
  }
}

void tovia_comm_mainloop_exit() {
  for (;;) {
    pthread_mutex_lock(&g.mutex);
    tovia_connection_info* c = g.head;
    pthread_mutex_unlock(&g.mutex);
    if (!c) break;
    c->dropping_at_exit = 1;
    tovia_comm_drop_connection(c);
  }
  if (g.httpFd >= 0) ::close(g.httpFd);
  if (g.httpsFd >= 0) ::close(g.httpsFd);
  g.httpFd = g.httpsFd = -1;
  if (g.ep >= 0) ::close(g.ep);
  g.ep = -1;
  g.haveReady = g.paused = false;
  g.sent.clear();
  g.byFd.clear();
}

void tovia_comm_free() {
  pthread_mutex_lock(&g.mutex);
  while (g.pool) {
    tovia_connection_info* c = g.pool;
    g.pool = c->pool_next;
    std::free(c);
  }
  pthread_mutex_unlock(&g.mutex);
  if (g.sslCtx) g.ssl.SSL_CTX_free(g.sslCtx);
  g.sslCtx = nullptr;
}
