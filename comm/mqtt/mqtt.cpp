#include "comm/mqtt/mqtt.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "comm/netcfg/dns.h"
#include "core/backoff.h"
#include "core/command.h"
#include "core/console_note.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "core/workersig.h"
#include "iec/library/gravlin_bind.h"
#include "platform/rootpath.h"

using namespace mqtt;
using namespace mqttcfg;

namespace {

// The Mosquitto library's message record (its public, stable layout).
struct MosqMessage {
  int mid;
  char* topic;
  void* payload;
  int payloadlen;
  int qos;
  bool retain;
};
struct Mosq;
constexpr int kOptProtocolVersion = 1, kOptSslCtx = 2, kOptSslCtxWithDefaults = 3;
constexpr int kErrInval = 3, kErrNoConn = 4, kErrTls = 8, kErrErrno = 14;

using ConnectCb = void (*)(Mosq*, void*, int);
using MidCb = void (*)(Mosq*, void*, int);
using MessageCb = void (*)(Mosq*, void*, const MosqMessage*);
using SubscribeCb = void (*)(Mosq*, void*, int, int, const int*);
using LogCb = void (*)(Mosq*, void*, int, const char*);
using PwCb = int (*)(char*, int, int, void*);

// The bound names, in binding order.
enum Fn {
  F_unsubscribe, F_subscribe, F_strerror, F_disconnect, F_publish, F_loop_stop, F_destroy, F_lib_cleanup,
  F_lib_init, F_reconnect_async, F_new, F_connect_cb, F_log_cb, F_disconnect_cb, F_publish_cb, F_will_set,
  F_opts_set, F_connect_async, F_tls_insecure_set, F_username_pw_set, F_message_cb, F_subscribe_cb,
  F_tls_opts_set, F_tls_set, F_loop_start, F_message_free, F_user_data_set, F_max_inflight_set, F_will_clear,
  F_socket, F_COUNT
};
struct DynFunc {
  const char* name;
  void* fn;
};
DynFunc dynLibFunc[F_COUNT] = {
    {"mosquitto_unsubscribe", nullptr},        {"mosquitto_subscribe", nullptr},
    {"mosquitto_strerror", nullptr},           {"mosquitto_disconnect", nullptr},
    {"mosquitto_publish", nullptr},            {"mosquitto_loop_stop", nullptr},
    {"mosquitto_destroy", nullptr},            {"mosquitto_lib_cleanup", nullptr},
    {"mosquitto_lib_init", nullptr},           {"mosquitto_reconnect_async", nullptr},
    {"mosquitto_new", nullptr},                {"mosquitto_connect_callback_set", nullptr},
    {"mosquitto_log_callback_set", nullptr},   {"mosquitto_disconnect_callback_set", nullptr},
    {"mosquitto_publish_callback_set", nullptr}, {"mosquitto_will_set", nullptr},
    {"mosquitto_opts_set", nullptr},           {"mosquitto_connect_async", nullptr},
    {"mosquitto_tls_insecure_set", nullptr},   {"mosquitto_username_pw_set", nullptr},
    {"mosquitto_message_callback_set", nullptr}, {"mosquitto_subscribe_callback_set", nullptr},
    {"mosquitto_tls_opts_set", nullptr},       {"mosquitto_tls_set", nullptr},
    {"mosquitto_loop_start", nullptr},         {"mosquitto_message_free", nullptr},
    {"mosquitto_user_data_set", nullptr},      {"mosquitto_max_inflight_messages_set", nullptr},
    {"mosquitto_will_clear", nullptr},         {"mosquitto_socket", nullptr},
};
void* g_mosqLib = nullptr;
bool g_bound = false;  // every name resolved: only then is a client call made
std::string g_libName = "libmosquitto.so";

template <typename T>
T Fn_(Fn f) {
  return reinterpret_cast<T>(dynLibFunc[f].fn);
}

// OpenSSL, found among the Mosquitto library's own dependencies, and an option
// call of the library's since 1.6. Every TLS client's context is ours, its CA,
// certificate and key read into it once per configuration: the library would
// read the files again at every connect, on the pass (and read the key with a
// password its callback found wherever the last client left it). A broker given
// by name is connected at its address, and the context keeps its name in the
// handshake and in the check of its certificate. Without these TLS is not tried.
enum SslFn {
  S_client_method, S_ctx_new, S_ctx_free, S_ctx_param, S_param_set_host, S_info_cb, S_ssl_param,
  S_param_get_host, S_ssl_ctrl, S_int_option, S_load_verify, S_use_chain, S_use_key, S_check_key,
  S_passwd_cb, S_passwd_data, S_ctx_set_verify, S_ctx_options, S_ctx_ctrl, S_param_set_ip, S_param_set_ip_raw,
  S_store_error, S_store_ex_data, S_store_ssl_idx, S_param_get_ip, S_crypto_free, S_store_cert, S_check_host,
  S_store_set_error, S_COUNT
};
DynFunc sslFunc[S_COUNT] = {
    {"TLS_client_method", nullptr},           {"SSL_CTX_new", nullptr},
    {"SSL_CTX_free", nullptr},                {"SSL_CTX_get0_param", nullptr},
    {"X509_VERIFY_PARAM_set1_host", nullptr}, {"SSL_CTX_set_info_callback", nullptr},
    {"SSL_get0_param", nullptr},              {"X509_VERIFY_PARAM_get0_host", nullptr},
    {"SSL_ctrl", nullptr},                    {"mosquitto_int_option", nullptr},
    {"SSL_CTX_load_verify_locations", nullptr}, {"SSL_CTX_use_certificate_chain_file", nullptr},
    {"SSL_CTX_use_PrivateKey_file", nullptr}, {"SSL_CTX_check_private_key", nullptr},
    {"SSL_CTX_set_default_passwd_cb", nullptr}, {"SSL_CTX_set_default_passwd_cb_userdata", nullptr},
    {"SSL_CTX_set_verify", nullptr},          {"SSL_CTX_set_options", nullptr},
    {"SSL_CTX_ctrl", nullptr},                {"X509_VERIFY_PARAM_set1_ip_asc", nullptr},
    {"X509_VERIFY_PARAM_set1_ip", nullptr},   {"X509_STORE_CTX_get_error", nullptr},
    {"X509_STORE_CTX_get_ex_data", nullptr},  {"SSL_get_ex_data_X509_STORE_CTX_idx", nullptr},
    {"X509_VERIFY_PARAM_get1_ip_asc", nullptr}, {"CRYPTO_free", nullptr},
    {"X509_STORE_CTX_get_current_cert", nullptr}, {"X509_check_host", nullptr},
    {"X509_STORE_CTX_set_error", nullptr},
};
bool g_sslBound = false;
template <typename T>
T Ssl(SslFn f) {
  return reinterpret_cast<T>(sslFunc[f].fn);
}
constexpr int kSslCbHandshakeStart = 0x10;
constexpr int kSslCtrlSetTlsextHostname = 55, kTlsextNametypeHostName = 0;
constexpr int kX509ErrIpMismatch = 64, kX509Ok = 0;
constexpr int kSslCtrlMode = 33, kSslModeReleaseBuffers = 0x10, kSslFiletypePem = 1, kSslVerifyPeer = 1;
constexpr u64 kOpNoCompression = u64{1} << 17, kOpNoSslv3 = u64{1} << 25, kOpNoTlsv1 = u64{1} << 26,
              kOpNoTlsv1_1 = u64{1} << 28;

struct SubFlags {
  std::atomic<u8> acked{0};
  std::atomic<u8> requested{0};
};

// A QoS 1 or 2 message taken from the publish table and kept until the broker
// acknowledged it: it survives a refused, cut or rebuilt connection, goes out in
// the order it was taken, once, and again only when it was sent and not acknowledged.
struct Queued {
  std::string topic, payload;
  u8 qos, retain;
  bool sent;  // handed to the current client; `mid` is its message id there
  int mid;
  u32 errors;
  // Taken past the bound: the publish entry whose latest value this is (-1 none).
  // A later value of that entry replaces it until it is sent.
  int entry;
};
// The first 1024 are kept whatever the connection's state. While the broker
// takes messages, more may wait in the library behind its window, so a row
// changing faster than the broker's round trip is not held back by it (bounded
// in count and bytes). Past the bound each publish entry keeps one more message,
// its latest value: an earlier one it replaces is counted as lost and told.
constexpr u32 kKeptAlways = 1024;
// QoS 1 and 2 messages the library sends before the first is acknowledged. MQTT
// 3.1 and 3.1.1 give a broker no way to say how many it takes, and one past its
// own bound may be acknowledged and dropped (mosquitto takes 20 QoS 2 messages in
// flight by default and answers the rest with a PUBREC it never delivers): the
// window is that default, the library's own.
constexpr unsigned kInFlight = 20;
// Of those, QoS 2 ones: a broker may be set to take fewer than its default (mosquitto's
// `max_inflight_messages`, 1 where it is to keep messages in order), and drops the
// rest as above. One at a time is what every broker takes.
constexpr u32 kInFlightQos2 = 1;
constexpr u32 kKeptConnected = 8192;
constexpr size_t kKeptBytesConnected = size_t{1} << 20;
// Acknowledgments a pass leaves for the next (QoS 0 ones too, which are not
// bounded by the queue); past the ring they go to a list under a lock, so an
// acknowledgment is never dropped.
constexpr u32 kAckRing = 8192;
// Where connection k's count of lost values goes in the status area: after the
// 8 connections' counters, so no field read before moves. Both ways count there:
// values a later one of their row replaced before they were sent, and received
// messages a later one overwrote before the add-on took them.
constexpr u32 kStatusLost = 80 + 96 * 8;
// A receive episode ends once no message was overwritten for this long: a
// broker sending bursts the add-on cannot keep up with says one episode, not
// one a burst.
constexpr u32 kRxQuietS = 10;

// The fields a pass reads come first, together, and the tables and rings last:
// a connection's record spans 3 MiB, and a pass that followed its fields over it
// met a fresh page (an address translation of its own after every system call)
// at each.
struct Conn {
  u8 reconfigure, addressChanged, loopRunning, cleanSession, willEnabled, willKind;
  u32 role, state, waitReason, addrKind;
  u8 number, payloadFormat;
  u16 port;
  std::atomic<u16> offlineCount;
  Mosq* client;
  u32 keepAlive, protocol;
  std::atomic<u32> rxCursor;
  u32 connectTimer, disconnectTimer, pubCount, subCount, published;
  std::atomic<u32> received;
  std::atomic<u8> connected;
  u8 firstScanDone;
  u8 tlsEnabled;
  u32 tlsConfigured;
  u8 caOnly;
  void* lib;
  DlInitFn dlInit;
  DlScanFn dlScanFirst, dlScan, dlScanLast;
  void* dlDeInit;
  int index;
  u32 connectAttempts;
  // Set by the network thread when the broker broke the protocol or refused the
  // connection: the library may have given the connection up for good, or would
  // ask again at once, so the client is built again after the back-off.
  std::atomic<u8> fault;
  // The client goes at the next stop of its loop (a download, a new broker
  // address, a connection that would not close): otherwise a cut keeps it, and
  // the library goes on with the session's own flow on the next connection.
  u8 rebuild;
  // Back-off between attempts that failed: 0, or 1 s doubling to 30 s.
  u32 retryDelay, retryStamp;
  // The publish entries that the service pass sets idle, as the publish step's
  // walk found them; known only while the add-on has not run since that walk
  // (it writes the table only inside its calls).
  u64 idleMask[kPublishEntries / 64];
  bool idleKnown;
  // What was formatted from the block or a register last: formatted again only
  // when its source changed.
  u32 hostIp;
  bool hostIpValid;
  // The messages sent and not yet acknowledged come first, those not sent last
  // (`unsent` of them): they go out in order, so the two never mix.
  std::deque<Queued> queue;
  u32 unsent;
  u32 qos2Sent;  // QoS 2 messages among the sent ones (at most kInFlightQos2)
  size_t keptBytes;  // topics and payloads in `queue`
  // When the connection came up: a connection that held for the longest back-off
  // starts the back-off again; one cut sooner does not.
  u32 upStamp;
  // The last refusal told on the console (a broker refusing every attempt is told once).
  int toldRefusal;
  SubFlags subFlags[kSubscriptions];
  // Message ids the network thread saw acknowledged, for the main thread to take
  // off the queue (one writer, one reader). Each thread writes its index on a
  // cache line of its own, and the network thread looks at the main thread's
  // again only when the ring seems full: a publish does not pull a line from the
  // other processor every message.
  alignas(64) std::atomic<u32> ackHead;
  u32 ackTailSeen;
  std::atomic<u32> confirmed;  // publishes the library reported done
  alignas(64) std::atomic<u32> ackTail;
  // Acknowledgments that found the ring full (rare: a burst of QoS 0 ones).
  std::atomic<u8> spilled;
  std::mutex spillLock;
  std::vector<int> spill;
  // Values a later one of their entry replaced before they were sent: since
  // start, and in the episode under way (told when it starts and when it ends).
  u32 lost, lostWritten, episodeLost;
  // Received messages overwritten in the receive ring before the add-on took
  // them: counted by the network thread, told by the main one.
  std::atomic<u32> rxLost;
  u32 rxLostSeen, rxEpisodeLost, rxLastLoss;
  u32 held;  // messages in the queue that hold an entry's latest value past the bound
  bool holding[kPublishEntries];
  char name[256], host[256], brokerName[256], prevAddr[256], user[256], password[256], clientId[256];
  char caPath[256], certPath[256], keyPath[256], keyPass[256], tlsVersion[256];
  char libName[256];
  char deathTopic[256];
  // The address the resolver found for `brokerName`: what the library is handed.
  char address[16];
  u8 toldNoSsl;  // told that TLS cannot be set up without OpenSSL's calls
  // The TLS context of this configuration (ours; each client holds a reference of
  // its own): made from the files once, when a client first needs it after the
  // configuration was read. `tlsFailed`: the files did not make one, and are not
  // read again before the next configuration.
  void* tlsCtx;
  u8 tlsStale, tlsFailed;
  // The last failure told on the console: told again only when the reason changes.
  char toldFailure[200];
  // How far each receive slot's payload may hold bytes of an earlier message
  // (written only where messages are stored).
  u16 rxDirty[kSubscriptions][kSlots];
  // The message ids of the queue's sent messages: the library reports QoS 0
  // messages too, whose ids are passed over without a search.
  u64 sentMid[65536 / 64];
  int acks[kAckRing];
  WillBlock will;
  PublishEntry publish[kPublishEntries];
  Subscription receive[kSubscriptions];
};

struct IiotConfig {
  u8 enable = 0, reload = 0;
  u32 managerState = 0;
  u8 count = 0, downloadSeen = 0, valid = 0;
  // Bit k: connection k was read from the block. Apart from the records, so a
  // pass does not look into all 8 of them to find the one or two in use.
  u8 configured = 0;
  Conn conn[8];
  u32 statusRef = 0, totalPublished = 0, totalReceived = 0;
  u8 parsed = 0;
  u8 parsedHeader[BLK_HDR] = {};
};
IiotConfig iiotConfig;
bool Configured(int k) { return (iiotConfig.configured >> k & 1) != 0; }
LinkRecord dlLinkTrelkConfigs[8];
u32 g_loadKind = 3;
int mosqErrno = 0;
int connectErrno = 0;  // errno of a connect request the library failed with kErrErrno

u32 SystemSeconds() { return static_cast<u32>(std::time(nullptr)); }
u32 (*g_clock)() = SystemSeconds;
u32 g_now = 0;  // the clock, read once per pass

constexpr u32 kWait = 10;
constexpr u32 kConnectWait = 20, kDisconnectWait = 10, kSubscribeRetry = 30;
constexpr u32 kRetryFirstS = 1, kRetryMostS = 30;

const u8* Data() { return mqtt_tbl + BLK_HDR; }
u32 DataLen() { return Blk_Len(mqtt_tbl); }

// A pool text (offset, length) cut to 255 characters; empty when it leaves the block.
void PoolText(const u8* rec, u32 at, char out[256]) {
  out[0] = 0;
  const u32 off = LE_Get32(rec + at), len = LE_Get32(rec + at + 4);
  const u64 start = static_cast<u64>(LE_Get32(Data() + kPool)) + off;
  if (len == 0 || start + len > DataLen()) return;
  const u32 n = len > 255 ? 255 : len;
  std::memcpy(out, Data() + start, n);
  out[n] = 0;
}
// The bytes of a pool field, or null when they leave the block.
const u8* PoolBytes(const u8* rec, u32 at, u32* len) {
  const u32 off = LE_Get32(rec + at);
  *len = LE_Get32(rec + at + 4);
  const u64 start = static_cast<u64>(LE_Get32(Data() + kPool)) + off;
  if (*len == 0 || start + *len > DataLen()) return nullptr;
  return Data() + start;
}

// "a.b.c.d", the first octet from the most significant byte.
void DottedQuad(u32 ip, char out[256]) {
  char* o = out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const u32 b = (ip >> shift) & 0xFF;
    if (b >= 100) *o++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *o++ = static_cast<char>('0' + b / 10 % 10);
    *o++ = static_cast<char>('0' + b % 10);
    if (shift) *o++ = '.';
  }
  *o = 0;
}

void setPlcReg(u32 ref, u32 value, u32 width) {
  if (width == 1) {
    const u8 b = value ? 1 : 0;
    PlcReg_Set(ref, &b, 1);
  } else if (width == 8 || width == 16 || width == 32) {
    u8 v[4];
    LE_Put32(v, value);
    PlcReg_Set(ref, v, width);
  }
}

void setMqttStatusReg(u32 bitOffset, u32 value, u32 width) {
  const u32 ref = iiotConfig.statusRef;
  if (ref == 0) return;
  if ((ref & 0xC0000000u) == 0xC0000000u) {
    u32 r = ref;
    if (updateGravlinRegInfo(&r, bitOffset, width)) setPlcReg(r, value, width);
    return;
  }
  setPlcReg(ref + bitOffset, value, width);
}

int eiecPlcRegGet(u32 ref, u32 bitOffset, void* dest, u32 width) {
  if (!GravlinRuntime || !gravlin_variables_enumerateded) return 0;
  u32 r = ref;
  if (!updateGravlinRegInfo(&r, bitOffset, width)) return 0;
  return PlcReg_Get(dest, r, width);
}
int eiecPlcRegSet(u32 ref, u32 bitOffset, const void* value, u32 width) {
  if (!GravlinRuntime || !gravlin_variables_enumerateded) return 0;
  u32 r = ref;
  if (!updateGravlinRegInfo(&r, bitOffset, width)) return 0;
  return PlcReg_Set(r, value, width);
}

bool IsIecRef(u32 ref) { return (ref & 0xC0000000u) == 0xC0000000u; }

// 8 bits at character i of a register text (a bit address advanced by 8 i, or an
// IEC variable advanced by i elements).
bool ReadTextChar(u32 ref, u32 i, u8* c) {
  *c = 0;
  if (IsIecRef(ref)) return eiecPlcRegGet(ref, 8 * i, c, 8) != 0;
  return PlcReg_Get(c, ref + 8 * i, 8) != 0;
}
void ReadRegText(u32 ref, char out[256]) {
  u32 i = 0;
  for (; i < 255; ++i) {
    u8 c;
    if (!ReadTextChar(ref, i, &c) || c == 0) break;
    out[i] = static_cast<char>(c);
  }
  out[i] = 0;
}

// ---------------------------------------------------------------------------
// Callbacks: on the library's network thread of the connection.

// The CONNACK's code, kept for the main thread to tell (0 accepted).
std::atomic<int> g_refusal[8];

// A broker that refuses the connection would be asked again every second by the
// library itself: the client is taken down instead, and the back-off decides.
void connectCallback(Mosq*, void* obj, int rc) {
  Conn* c = static_cast<Conn*>(obj);
  if (rc != 0) {
    g_refusal[c->index & 7] = rc;
    c->fault = 1;
  }
  c->connected = rc == 0 ? 1 : 0;
}

// Any loss we did not ask for (rc 0) takes the client down: the library would
// connect again a second later whatever happened, so a broker that closes after
// every CONNACK would be asked again and again. The back-off decides instead.
void disconnectCallback(Mosq*, void* obj, int rc) {
  Conn* c = static_cast<Conn*>(obj);
  if (rc != 0) c->fault = 1;
  for (auto& f : c->subFlags) {
    // A subscribe sent on a connection that is gone is never answered.
    f.requested = 0;
    if (c->cleanSession) f.acked = 0;
  }
  c->connected = 0;
}

void publishCallback(Mosq*, void* obj, int mid) {
  Conn* c = static_cast<Conn*>(obj);
  const u32 head = c->ackHead.load(std::memory_order_relaxed);
  if (head - c->ackTailSeen >= kAckRing) c->ackTailSeen = c->ackTail.load(std::memory_order_acquire);
  if (head - c->ackTailSeen < kAckRing) {
    c->acks[head % kAckRing] = mid;
    c->ackHead.store(head + 1, std::memory_order_release);
  } else {
    std::lock_guard<std::mutex> lock(c->spillLock);
    c->spill.push_back(mid);
    c->spilled.store(1, std::memory_order_release);
  }
  c->confirmed.fetch_add(1, std::memory_order_relaxed);
}

void subscribeCallback(Mosq*, void* obj, int mid, int, const int*) {
  Conn* c = static_cast<Conn*>(obj);
  for (u32 i = 0; i < c->subCount && i < static_cast<u32>(kSubscriptions); ++i) {
    if (c->receive[i].messageId == mid) {
      c->subFlags[i].acked = 1;
      c->subFlags[i].requested = 0;
      return;
    }
  }
}

// Zeroes a slot's payload from `from` on. Only the bytes an earlier message left
// there need it (the rest reads zero already): not 8 KB for every message.
void ClearPayload(Conn* c, u32 entry, u32 slot, u32 from) {
  u16& dirty = c->rxDirty[entry][slot];
  if (dirty > from) std::memset(c->receive[entry].slots[slot].payload + from, 0, dirty - from);
  dirty = static_cast<u16>(from);
}

void StoreMessage(Conn* c, const char* topic, const void* payload, int len, int qos, bool retain) {
  u32 cur = c->rxCursor;
  if (cur >= static_cast<u32>(kSubscriptions)) cur = 0;
  Subscription& e = c->receive[cur];
  const u32 slot = e.slotIndex % kSlots;
  ReceiveSlot& s = e.slots[slot];
  // The ring came round to a message the add-on has not taken: it is lost.
  if (s.state == kSlotStored || s.state == kSlotTooLong) c->rxLost.fetch_add(1, std::memory_order_relaxed);
  if (len > 0 && payload) {
    // The state goes last: an add-on that sees it set finds the rest written.
    s.state = 0;
    std::atomic_thread_fence(std::memory_order_release);
    const size_t n = topic ? ::strnlen(topic, sizeof s.topic - 1) : 0;
    if (n) std::memcpy(s.topic, topic, n);
    s.topic[n] = 0;
    if (len < 4096) {
      std::memcpy(s.payload, payload, static_cast<size_t>(len));
      ClearPayload(c, cur, slot, static_cast<u32>(len));
      s.payloadLen = static_cast<u32>(len);
      s.qos = static_cast<u32>(qos);
      s.retain = retain ? 1 : 0;
      std::atomic_thread_fence(std::memory_order_release);
      s.state = kSlotStored;
    } else {
      ClearPayload(c, cur, slot, 0);
      std::atomic_thread_fence(std::memory_order_release);
      s.state = kSlotTooLong;
    }
  } else {
    ClearPayload(c, cur, slot, 0);
    s.payloadLen = 0;
  }
  e.slotIndex++;
  if (e.slotIndex > 3) {
    u32 next = c->subCount ? (cur + 1) % c->subCount : 0;
    c->receive[next].slotIndex %= kSlots;
    c->rxCursor = next;
  }
  c->received++;
}

void messageCallback(Mosq*, void* obj, const MosqMessage* m) {
  if (!m) return;
  StoreMessage(static_cast<Conn*>(obj), m->topic, m->payload, m->payloadlen, m->qos, m->retain);
}

[[maybe_unused]] void logCallback(Mosq*, void*, int, const char*) {}

// The password of the client's own key, read once with the context.
int KeyPassword(char* buf, int size, int, void* obj) {
  const Conn* c = static_cast<const Conn*>(obj);
  if (!buf || size <= 0 || !c) return 0;
  const int len = static_cast<int>(::strnlen(c->keyPass, sizeof c->keyPass));
  if (len > size) return 0;
  std::memcpy(buf, c->keyPass, static_cast<size_t>(len));
  return len;
}

// ---------------------------------------------------------------------------
// Client wrappers: 1 on success, 0 on failure.

int mqttLibInit() {
  mosqErrno = Fn_<int (*)()>(F_lib_init)();
  return mosqErrno == 0;
}

int mqttClientInit(Conn* c) {
  c->client = Fn_<Mosq* (*)(const char*, bool, void*)>(F_new)(c->clientId[0] ? c->clientId : nullptr,
                                                               c->cleanSession != 0, c);
  if (!c->client) return 0;
  Fn_<void (*)(Mosq*, ConnectCb)>(F_connect_cb)(c->client, connectCallback);
  // The log callback (which drops every line) is not registered: with one the
  // library formats a log line, malloc and vsnprintf, for every packet.
  Fn_<void (*)(Mosq*, ConnectCb)>(F_disconnect_cb)(c->client, disconnectCallback);
  const bool pub = c->role != 3, sub = c->role != 2;
  if (pub) Fn_<void (*)(Mosq*, MidCb)>(F_publish_cb)(c->client, publishCallback);
  if (sub) {
    Fn_<void (*)(Mosq*, MessageCb)>(F_message_cb)(c->client, messageCallback);
    Fn_<void (*)(Mosq*, SubscribeCb)>(F_subscribe_cb)(c->client, subscribeCallback);
  }
  return 1;
}

int mqttClientSetWill(Conn* c, bool clearFirst) {
  if (!c->willEnabled) return 1;
  if (clearFirst) Fn_<int (*)(Mosq*)>(F_will_clear)(c->client);
  mosqErrno = Fn_<int (*)(Mosq*, const char*, int, const void*, int, bool)>(F_will_set)(
      c->client, c->will.topic, static_cast<int>(c->will.payloadLen), c->will.payload,
      static_cast<int>(c->will.qos), c->will.retain != 0);
  if (mosqErrno == 0) c->will.state = 2;
  return mosqErrno == 0;
}

void Tell(const char* line);
// Given by name (in the block or in registers): resolved by our resolver.
bool ByName(const Conn* c) { return c->addrKind == 2 || c->addrKind == 4; }

constexpr const char* kNotTaken = "did not take the connection (closed, or the TLS handshake failed)";
constexpr const char* kRetried = "tried again after a back-off (1 s doubling to 30 s), told again when the reason changes";
void TellFailure(Conn& c, const char* why, const char* then = kRetried);

// The library is handed an address, and would name it in the handshake (SNI)
// and check the broker's certificate against it; a broker given by name goes in
// both by its name instead. At the start of each handshake the name of the
// context's verify parameters goes in the handshake.
void NameInHandshake(const void* ssl, int where, int) {
  if (!(where & kSslCbHandshakeStart)) return;
  void* s = const_cast<void*>(ssl);
  const char* name = Ssl<const char* (*)(void*, int)>(S_param_get_host)(Ssl<void* (*)(void*)>(S_ssl_param)(s), 0);
  if (name)
    Ssl<long (*)(void*, int, long, void*)>(S_ssl_ctrl)(s, kSslCtrlSetTlsextHostname, kTlsextNametypeHostName,
                                                        const_cast<char*>(name));
}

// A broker given by its address: OpenSSL's check takes the address entries of its
// certificate only; the Mosquitto library's own took a certificate that names no
// host entry too when its common name is the address. Kept, so a broker's
// certificate the library took is still taken.
int AddressVerdict(int ok, void* store) {
  if (ok || Ssl<int (*)(void*)>(S_store_error)(store) != kX509ErrIpMismatch) return ok;
  void* ssl = Ssl<void* (*)(void*, int)>(S_store_ex_data)(store, Ssl<int (*)()>(S_store_ssl_idx)());
  char* ip = ssl ? Ssl<char* (*)(void*)>(S_param_get_ip)(Ssl<void* (*)(void*)>(S_ssl_param)(ssl)) : nullptr;
  if (!ip) return 0;
  void* cert = Ssl<void* (*)(void*)>(S_store_cert)(store);
  const bool named = cert && Ssl<int (*)(void*, const char*, size_t, unsigned, char**)>(S_check_host)(
                                 cert, ip, 0, 0, nullptr) == 1;
  Ssl<void (*)(void*, const char*, int)>(S_crypto_free)(ip, __FILE__, __LINE__);
  if (named) Ssl<void (*)(void*, int)>(S_store_set_error)(store, kX509Ok);
  return named ? 1 : 0;
}

// The context of connection c from its files, read here once: the CA the broker's
// certificate is checked against and, for a client certificate, the certificate
// and its key (under the connection's own password). Null, told, when a file is
// missing or unreadable, or the key is not the certificate's.
void* MakeTlsContext(Conn* c) {
  const SaveUnderWay storage;  // the card's files: storage waits of the pass, watched as a save is
  void* ctx = Ssl<void* (*)(const void*)>(S_ctx_new)(Ssl<const void* (*)()>(S_client_method)());
  if (!ctx) {
    TellFailure(*c, "TLS is not tried: OpenSSL made no context");
    return nullptr;
  }
  const char* bad = nullptr;
  if (Ssl<int (*)(void*, const char*, const char*)>(S_load_verify)(ctx, c->caPath, nullptr) != 1) {
    bad = c->caPath;
  } else if (!c->caOnly) {
    Ssl<void (*)(void*, PwCb)>(S_passwd_cb)(ctx, KeyPassword);
    Ssl<void (*)(void*, void*)>(S_passwd_data)(ctx, c);
    if (Ssl<int (*)(void*, const char*)>(S_use_chain)(ctx, c->certPath) != 1)
      bad = c->certPath;
    else if (Ssl<int (*)(void*, const char*, int)>(S_use_key)(ctx, c->keyPath, kSslFiletypePem) != 1 ||
             Ssl<int (*)(const void*)>(S_check_key)(ctx) != 1)
      bad = c->keyPath;
    Ssl<void (*)(void*, PwCb)>(S_passwd_cb)(ctx, nullptr);
    Ssl<void (*)(void*, void*)>(S_passwd_data)(ctx, nullptr);
  }
  if (bad) {
    char why[256];
    std::snprintf(why, sizeof why, "TLS is not tried: %.120s could not be read (missing, not PEM, or a key its "
                  "certificate or password does not fit)", bad);
    TellFailure(*c, why, "read again at the next download");
    Ssl<void (*)(void*)>(S_ctx_free)(ctx);
    return nullptr;
  }
  // The protocol versions the library itself would allow for the chosen one.
  u64 off = kOpNoSslv3 | kOpNoCompression;
  if (std::strcmp(c->tlsVersion, "tlsv1") != 0) off |= kOpNoTlsv1;
  if (std::strcmp(c->tlsVersion, "tlsv1") != 0 && std::strcmp(c->tlsVersion, "tlsv1.1") != 0) off |= kOpNoTlsv1_1;
  Ssl<u64 (*)(void*, u64)>(S_ctx_options)(ctx, off);
  Ssl<long (*)(void*, int, long, void*)>(S_ctx_ctrl)(ctx, kSslCtrlMode, kSslModeReleaseBuffers, nullptr);
  Ssl<void (*)(void*, int, int (*)(int, void*))>(S_ctx_set_verify)(ctx, kSslVerifyPeer, AddressVerdict);
  Ssl<void (*)(void*, void (*)(const void*, int, int))>(S_info_cb)(ctx, NameInHandshake);
  return ctx;
}

// Hands the client the configuration's context (made at the first need), with
// none of the library's defaults: it reads no file at a connect.
int TlsContext(Conn* c) {
  if (!g_sslBound) {
    if (!c->toldNoSsl) {
      char line[400];
      std::snprintf(line, sizeof line,
                    "MQTT connection %d (%.100s): TLS to the broker is not tried: the MQTT library lacks the "
                    "OpenSSL calls that set up its context",
                    c->index, c->name);
      Tell(line);
      c->toldNoSsl = 1;
    }
    mosqErrno = kErrInval;
    return 0;
  }
  if (c->tlsStale) {
    if (c->tlsCtx) Ssl<void (*)(void*)>(S_ctx_free)(c->tlsCtx);
    c->tlsCtx = MakeTlsContext(c);
    c->tlsFailed = c->tlsCtx ? 0 : 1;
    c->tlsStale = 0;
  }
  if (!c->tlsCtx) {
    mosqErrno = kErrInval;
    return 0;
  }
  mosqErrno = Ssl<int (*)(Mosq*, int, int)>(S_int_option)(c->client, kOptSslCtxWithDefaults, 0);
  // The context last: one the client took stays with it (a retry of this step
  // would hand it another).
  if (mosqErrno == 0) mosqErrno = Fn_<int (*)(Mosq*, int, void*)>(F_opts_set)(c->client, kOptSslCtx, c->tlsCtx);
  return mosqErrno == 0;
}

// The name the broker's certificate is checked against, and the handshake names,
// is the one this attempt goes to: a name in registers may have changed since
// the client was made (or been empty then, which would check no name at all). A
// broker given by its address is checked against the address. The client's
// network thread is stopped between attempts, so the context is ours to change.
// False when the name cannot be set (an empty one checks none).
bool NameForAttempt(Conn* c) {
  if (!c->tlsEnabled) return true;
  const char* to = ByName(c) ? c->brokerName : c->host;
  if (!c->tlsCtx || !to[0]) return false;
  void* param = Ssl<void* (*)(void*)>(S_ctx_param)(c->tlsCtx);
  in_addr a;
  const bool quad = ::inet_pton(AF_INET, to, &a) == 1;
  return Ssl<int (*)(void*, const char*, size_t)>(S_param_set_host)(param, quad ? nullptr : to, 0) == 1 &&
         Ssl<int (*)(void*, const u8*, size_t)>(S_param_set_ip_raw)(param, nullptr, 0) == 1 &&
         (!quad || Ssl<int (*)(void*, const char*)>(S_param_set_ip)(param, to) == 1);
}

int mqttClientSetCofig(Conn* c) {
  if (c->user[0] && c->password[0]) {
    mosqErrno = Fn_<int (*)(Mosq*, const char*, const char*)>(F_username_pw_set)(c->client, c->user, c->password);
    if (mosqErrno) return 0;
  }
  mqttClientSetWill(c, false);
  Fn_<int (*)(Mosq*, unsigned)>(F_max_inflight_set)(c->client, kInFlight);
  int version = static_cast<int>(c->protocol);
  mosqErrno = Fn_<int (*)(Mosq*, int, void*)>(F_opts_set)(c->client, kOptProtocolVersion, &version);
  if (mosqErrno) return 0;
  // Last, for the same reason as the context is last within it.
  return c->tlsEnabled ? TlsContext(c) : 1;
}

// The library resolves what it is handed with getaddrinfo, on this pass: it is
// handed an address only, which needs no look-up.
int mqttClientConnect(Conn* c) {
  c->connectAttempts++;
  const char* to = ByName(c) ? c->address : c->host;
  in_addr a;
  if (::inet_pton(AF_INET, to, &a) != 1 || !NameForAttempt(c)) {
    mosqErrno = kErrInval;
    return 0;
  }
  errno = 0;
  if (c->connected)
    mosqErrno = Fn_<int (*)(Mosq*)>(F_reconnect_async)(c->client);
  else
    mosqErrno = Fn_<int (*)(Mosq*, const char*, int, int)>(F_connect_async)(c->client, to, c->port,
                                                                            static_cast<int>(c->keepAlive));
  connectErrno = errno;
  return mosqErrno == 0;
}
int mqttClientStart(Conn* c) {
  WorkerSignals mask;  // the library's network thread
  mosqErrno = Fn_<int (*)(Mosq*)>(F_loop_start)(c->client);
  return mosqErrno == 0;
}
// A cancelled thread no longer tells anything: the client is taken for not connected.
int mqttClientStop(Conn* c, bool force) {
  if (c->client) Fn_<int (*)(Mosq*, bool)>(F_loop_stop)(c->client, force);
  if (force) c->connected = 0;
  return 1;
}
// A thread cancelled in a write holds one of the client's locks across its send(),
// and the next connect on the client waits for it for ever: after a disconnect the
// thread is cancelled only once the socket is closed (the DISCONNECT written), when
// it is in a callback, its sleep or a connect of its own, none of them holding one.
// Joining it instead could wait for ever: a loss the library saw first has its
// thread connect again on its own, undoing the disconnect.
bool mqttClientSocketClosed(Conn* c) { return !c->client || Fn_<int (*)(Mosq*)>(F_socket)(c->client) < 0; }
int mqttClientDisconnect(Conn* c) {
  if (c->client) Fn_<int (*)(Mosq*)>(F_disconnect)(c->client);
  return 1;
}
void ClientGone(Conn* c);
int mqttClientDestroy(Conn* c) {
  if (c->client) Fn_<void (*)(Mosq*)>(F_destroy)(c->client);
  c->client = nullptr;  // its reference to the TLS context went with it
  ClientGone(c);
  return 1;
}

// A topic a broker takes for a PUBLISH: not empty, no wildcard.
bool PublishTopicValid(const char* t) { return t[0] && !std::strpbrk(t, "+#"); }

u64& SentBit(Conn* c, int mid, u64* bit) {
  const u32 m = static_cast<u16>(mid);
  *bit = u64{1} << (m % 64);
  return c->sentMid[m / 64];
}
void MarkSent(Conn* c, int mid, bool sent) {
  u64 bit;
  u64& w = SentBit(c, mid, &bit);
  w = sent ? w | bit : w & ~bit;
}
bool IsSent(Conn* c, int mid) {
  u64 bit;
  return (SentBit(c, mid, &bit) & bit) != 0;
}

// A message that held its entry's latest value no longer does once it is sent or gone.
void Release(Conn* c, Queued& q) {
  if (q.entry < 0) return;
  c->holding[q.entry] = false;
  q.entry = -1;
  --c->held;
}

void Unkeep(Conn* c, std::deque<Queued>::iterator it) {
  c->keptBytes -= it->topic.size() + it->payload.size();
  if (it->sent) {
    MarkSent(c, it->mid, false);
    if (it->qos == 2) --c->qos2Sent;
  }
  Release(c, *it);
  c->queue.erase(it);
}

void TakeAck(Conn* c, int mid) {
  if (!IsSent(c, mid)) return;
  const auto sentEnd = c->queue.end() - c->unsent;
  for (auto it = c->queue.begin(); it != sentEnd; ++it)
    if (it->mid == mid) {
      Unkeep(c, it);
      return;
    }
}

// Takes the acknowledged messages off the queue (they come in the order sent,
// so the search ends at the front but for the odd one).
void TakeAcks(Conn* c) {
  const u32 head = c->ackHead.load(std::memory_order_acquire);
  u32 tail = c->ackTail.load(std::memory_order_relaxed);
  for (; tail != head; ++tail) TakeAck(c, c->acks[tail % kAckRing]);
  c->ackTail.store(tail, std::memory_order_release);
  if (c->spilled.load(std::memory_order_acquire)) {
    std::vector<int> spill;
    {
      std::lock_guard<std::mutex> lock(c->spillLock);
      spill.swap(c->spill);
      c->spilled.store(0, std::memory_order_relaxed);
    }
    for (int mid : spill) TakeAck(c, mid);
  }
}

// The queue is at its bound: a message `bytes` long is not kept as one more
// (the messages holding an entry's latest value past the bound not counted).
bool Full(const Conn* c, size_t bytes) {
  const size_t kept = c->queue.size() - c->held;
  return kept >= kKeptAlways &&
         (!c->connected || kept >= kKeptConnected || c->keptBytes + bytes > kKeptBytesConnected);
}

// Hands the queue's messages not yet sent to the library, in order; stops at
// the first it does not take, so none overtakes another. A message holding its
// entry's latest value waits until there is room below the bound.
void SendQueued(Conn* c) {
  while (c->unsent > 0) {
    Queued& q = c->queue[c->queue.size() - c->unsent];
    if (!c->connected || (q.entry >= 0 && Full(c, 0))) return;
    if (q.qos == 2 && c->qos2Sent >= kInFlightQos2) return;
    int mid = 0;
    mosqErrno = Fn_<int (*)(Mosq*, int*, const char*, int, const void*, int, bool)>(F_publish)(
        c->client, &mid, q.topic.c_str(), static_cast<int>(q.payload.size()), q.payload.data(),
        static_cast<int>(q.qos), q.retain != 0);
    if (mosqErrno != 0) {
      // Gone meanwhile: kept for the next connection. Refused: after three
      // refusals it goes, as a refused table entry does.
      if (mosqErrno != kErrNoConn && ++q.errors > 2) {
        std::printf("MQTT connection %d: a message to %.200s refused by the library (%d): dropped\n", c->index,
                    q.topic.c_str(), mosqErrno);
        Unkeep(c, c->queue.end() - c->unsent);
        --c->unsent;
      }
      return;
    }
    q.sent = true;
    q.mid = mid;
    if (q.qos == 2) ++c->qos2Sent;
    Release(c, q);
    MarkSent(c, mid, true);
    --c->unsent;
    c->published++;
  }
}

// A client that is gone takes its acknowledgments and message ids with it: what
// it sent and was not acknowledged goes out again on the next one.
void ClientGone(Conn* c) {
  TakeAcks(c);
  for (Queued& q : c->queue) {
    q.sent = false;
    q.mid = 0;
  }
  std::memset(c->sentMid, 0, sizeof c->sentMid);
  c->unsent = static_cast<u32>(c->queue.size());
  c->qos2Sent = 0;
  for (auto& f : c->subFlags) f.requested = 0;
}

void CountOffline(Conn* c) { c->offlineCount = static_cast<u16>(c->unsent); }

// A line on the console and standard output.
void Tell(const char* line) {
  Console_Note(line);
  std::printf("%s\n", line);
}

// Past the bound, entry i's value replaces the one of the entry not yet sent
// there (which is lost: counted, and told once an episode starts), or joins the
// queue as the one the entry holds.
void HoldLatest(Conn* c, int i, std::string topic, std::string payload, u8 qos, u8 retain) {
  const size_t bytes = topic.size() + payload.size();
  if (c->holding[i]) {
    for (auto it = c->queue.rbegin(); it != c->queue.rbegin() + c->unsent; ++it) {
      if (it->entry != i) continue;
      c->keptBytes = c->keptBytes - it->topic.size() - it->payload.size() + bytes;
      it->topic = std::move(topic);
      it->payload = std::move(payload);
      it->qos = qos;
      it->retain = retain;
      ++c->lost;
      if (c->episodeLost++ == 0) {
        char line[400];
        std::snprintf(line, sizeof line,
                      "MQTT connection %d (%.100s): %zu QoS 1 and 2 messages kept, the broker takes no more: each "
                      "publish row now keeps only its latest value, earlier ones are lost (counted in the status area)",
                      c->index, c->name, c->queue.size() - c->held);
        Tell(line);
      }
      return;
    }
  }
  c->queue.push_back(Queued{std::move(topic), std::move(payload), qos, retain, false, 0, 0, i});
  c->keptBytes += bytes;
  ++c->unsent;
  c->holding[i] = true;
  ++c->held;
}

// The end of an episode of lost values: every row's latest value is sent.
void TellLostEnd(Conn* c) {
  if (c->episodeLost == 0 || c->held != 0) return;
  char line[400];
  std::snprintf(line, sizeof line,
                "MQTT connection %d (%.100s): %u QoS 1 and 2 values were lost while the broker took no more (a later "
                "value of their row was sent instead); %u lost since start",
                c->index, c->name, c->episodeLost, c->lost);
  Tell(line);
  c->episodeLost = 0;
}

// Received messages overwritten before the add-on took them: told when the
// first of an episode is seen and, with the count, once none was for kRxQuietS.
void TellRxLost(Conn& c) {
  const u32 now = c.rxLost.load(std::memory_order_relaxed);
  if (now != c.rxLostSeen) {
    if (c.rxEpisodeLost == 0) {
      char line[400];
      std::snprintf(line, sizeof line,
                    "MQTT connection %d (%.100s): received messages come faster than the add-on takes them: the "
                    "receive ring overwrites unread ones, which are lost (counted in the status area)",
                    c.index, c.name);
      Tell(line);
    }
    c.rxEpisodeLost += now - c.rxLostSeen;
    c.rxLostSeen = now;
    checkTimeout(&c.rxLastLoss, 0);
    return;
  }
  if (c.rxEpisodeLost == 0 || !checkTimeout(&c.rxLastLoss, kRxQuietS)) return;
  char line[400];
  std::snprintf(line, sizeof line,
                "MQTT connection %d (%.100s): %u received messages were overwritten before the add-on took them; %u "
                "lost since start",
                c.index, c.name, c.rxEpisodeLost, now);
  Tell(line);
  c.rxEpisodeLost = 0;
}

// Entry i: QoS 0 goes out at once while connected and is dropped otherwise; QoS 1
// and 2 join the queue, whatever the connection's state (past the bound, as the
// entry's latest value).
int mqttClientPublish(Conn* c, int i) {
  PublishEntry& e = c->publish[i];
  const bool online = c->connected != 0;
  if (e.qos == 0) {
    if (!online) {
      e.state = kPubPublished;  // nobody to take it: dropped
      return 1;
    }
    mosqErrno = Fn_<int (*)(Mosq*, int*, const char*, int, const void*, int, bool)>(F_publish)(
        c->client, &e.messageId, e.topic, static_cast<int>(e.payloadLen), e.payload, 0, e.retain != 0);
    if (mosqErrno != 0) {
      e.errorCount++;
      return 0;
    }
    e.state = kPubPublished;
    c->published++;
    return 1;
  }
  if (!PublishTopicValid(e.topic) || e.payloadLen > sizeof e.payload) {
    e.errorCount++;
    return 0;
  }
  const size_t bytes = std::strlen(e.topic) + e.payloadLen;
  const u8 qos = static_cast<u8>(e.qos > 2 ? 2 : e.qos), retain = e.retain ? 1 : 0;
  std::string topic(e.topic), payload(reinterpret_cast<const char*>(e.payload), e.payloadLen);
  if (Full(c, bytes)) {
    HoldLatest(c, i, std::move(topic), std::move(payload), qos, retain);
  } else {
    c->queue.push_back(Queued{std::move(topic), std::move(payload), qos, retain, false, 0, 0, -1});
    c->keptBytes += bytes;
    ++c->unsent;
  }
  e.state = kPubPublished;
  if (online) SendQueued(c);
  return 1;
}

int mqttClientSubscribe(Conn* c, int i) {
  Subscription& s = c->receive[i];
  mosqErrno = Fn_<int (*)(Mosq*, int*, const char*, int)>(F_subscribe)(c->client, &s.messageId, s.topic,
                                                                        static_cast<int>(s.qos));
  if (mosqErrno) return 0;
  c->subFlags[i].requested = 1;
  return 1;
}

[[maybe_unused]] int mqttClientUnsubscribe(Conn* c, int i) {
  int mid = 0;
  mosqErrno = Fn_<int (*)(Mosq*, int*, const char*)>(F_unsubscribe)(c->client, &mid, c->receive[i].topic);
  return mosqErrno == 0;
}
[[maybe_unused]] int mqttClientUpdateObj(Conn* c) {
  Fn_<void (*)(Mosq*, void*)>(F_user_data_set)(c->client, c);
  return 1;
}

// ---------------------------------------------------------------------------
// Add-on libraries.

std::string AddonShm(int k) { return Root_Path("/dev/shm/" + std::to_string(k) + "_libtrelk.so"); }
std::string AddonLink(int k) { return Root_Path("/usr/lib/" + std::to_string(k) + "_libtrelk.so"); }

void CloseAddon(Conn* c) {
  if (c->lib) dlclose(c->lib);
  c->lib = nullptr;
  c->dlInit = nullptr;
  c->dlScanFirst = c->dlScan = c->dlScanLast = nullptr;
  c->dlDeInit = nullptr;
}

void FillLink(int k) {
  LinkRecord& l = dlLinkTrelkConfigs[k];
  l.regGet = PlcReg_Get;
  l.regSet = PlcReg_Set;
  l.checkTimeout = checkTimeout;
  l.two = 2;
  l.iecRunning = &GravlinRuntime;
  l.iecEnumerated = &gravlin_variables_enumerateded;
  l.iecSet = eiecPlcRegSet;
  l.iecGet = eiecPlcRegGet;
  l.will = &iiotConfig.conn[k].will;
  l.connected = reinterpret_cast<const volatile u8*>(&iiotConfig.conn[k].connected);
}

// Writes connection k's add-on image and its link; the name kept for loading.
void WriteAddon(int k, const u8* rec) {
  const SaveUnderWay storage;  // the image, its link: storage waits of the pass, watched as a save is
  Conn& c = iiotConfig.conn[k];
  const u32 off = LE_Get32(rec + kAddon), len = LE_Get32(rec + kAddon + 4);
  const u64 start = static_cast<u64>(LE_Get32(Data() + kImages)) + off;
  c.libName[0] = 0;
  if (len == 0 || start + len > DataLen()) return;
  ::mkdir(Root_Path("/dev/shm").c_str(), 0755);
  ::mkdir(Root_Path("/usr/lib").c_str(), 0755);
  const std::string file = AddonShm(k), link = AddonLink(k);
  if (!createFile(file.c_str(), Data() + start, len)) return;
  ::unlink(link.c_str());
  if (::symlink(file.c_str(), link.c_str()) != 0) return;
  // No sync(): the loader reads the image through the page cache, and the file is
  // written anew from the stored configuration at every load. A sync() here, on the
  // main pass, waited for every dirty page of the machine and left the links unanswered.
  std::snprintf(c.libName, sizeof c.libName, "%d_%s", k, "libtrelk.so");
}

// The path is kept on every read; the file is written on a first load only
// (after start-up or a download), not on every cycle's read.
void WriteCert(const u8* rec, u32 field, const char* fmt, u8 number, char path[256], u32 loadKind) {
  char abs[64];
  std::snprintf(abs, sizeof abs, fmt, number);
  std::snprintf(path, 256, "%s", Root_Path(abs).c_str());
  u32 len = 0;
  const u8* p = PoolBytes(rec, field, &len);
  if (p && loadKind == 3) createFile(path, p, len);
}

void DeathTopic(const u8* rec, char out[256]) {
  const u64 node = static_cast<u64>(LE_Get32(Data() + kImages)) + LE_Get32(rec + kEdgeNode);
  char id[256] = {}, group[256] = {}, ns[256] = {};
  if (node + 44 <= DataLen()) {
    const u8* n = Data() + node;
    const u64 base = node + LE_Get32(n + 40);
    auto text = [&](u32 at, char t[256]) {
      const u64 s = base + LE_Get32(n + at);
      u32 len = LE_Get32(n + at + 4);
      if (len > 255) len = 255;
      if (s + len <= DataLen()) {
        std::memcpy(t, Data() + s, len);
        t[len] = 0;
      }
    };
    text(16, id);
    text(24, group);
    text(32, ns);
  }
  std::snprintf(out, 256, "%.80s/%.80s/NDEATH/%.80s", ns, group, id);
}

// `full`: everything from the block; otherwise (the block is the one read last
// time) only what registers give and what the add-on may have changed.
void ReadBroker(int k, const u8* rec, u32 loadKind, bool full) {
  Conn& c = iiotConfig.conn[k];
  c.index = k;
  dlLinkTrelkConfigs[k].config = Data();
  dlLinkTrelkConfigs[k].broker = rec;
  iiotConfig.configured |= static_cast<u8>(1u << k);
  // Its QoS 1 and 2 messages wait in RAM for the broker: a clean end tells those it loses.
  Hdisk_AddPowerDownNote(Mqtt_PowerDown);
  const u8 flags = rec[kFlags];
  if (!full) {
    if (LE_Get32(rec + kClientId + 4) == 0) {
      ReadRegText(LE_Get32(rec + kClientId), c.clientId);
      c.cleanSession = (rec[kFlags] & kClean) || !c.clientId[0] ? 1 : 0;
    }
  } else {
  c.number = rec[kNumber];
  c.pubCount = LE_Get16(rec + kPubCount);
  c.subCount = LE_Get16(rec + kSubCount);
  if (c.subCount > static_cast<u32>(kSubscriptions)) c.subCount = kSubscriptions;
  c.role = flags >> 5;
  c.cleanSession = (flags & kClean) ? 1 : 0;
  c.payloadFormat = rec[kFormat];
  c.keepAlive = LE_Get32(rec + kKeepAlive);
  c.port = LE_Get16(rec + kPort);
  c.protocol = (LE_Get16(rec + kVersion) == 3 && LE_Get16(rec + kVersion + 2) == 1 && LE_Get16(rec + kVersion + 4) == 0)
                   ? 3
                   : 4;
  PoolText(rec, kName, c.name);
  if (!c.name[0]) std::snprintf(c.name, sizeof c.name, "BrokerConnection_%d", k);
  if (LE_Get32(rec + kClientId + 4) != 0)
    PoolText(rec, kClientId, c.clientId);
  else
    ReadRegText(LE_Get32(rec + kClientId), c.clientId);
  if (!c.clientId[0]) c.cleanSession = 1;
  }

  c.addrKind = rec[kAddrKind];
  const char* current = c.host;
  // Addresses in the block itself (kinds 1 and 2) change only with the block.
  const bool sameAddress = !full && (c.addrKind == 1 || c.addrKind == 2);
  switch (sameAddress ? 0 : c.addrKind) {
    case 1:
      DottedQuad(LE_Get32(rec + kAddress), c.host);
      break;
    case 2: {
      const u32 len = LE_Get32(rec + kHostLen);
      u8 tmp[8];
      LE_Put32(tmp, LE_Get32(rec + kAddress));
      LE_Put32(tmp + 4, len);
      PoolText(tmp, 0, c.brokerName);
      current = c.brokerName;
      break;
    }
    case 3: {
      u8 v[4];
      if (PlcReg_Get(v, LE_Get32(rec + kAddress), 32)) {
        const u32 ip = LE_Get32(v);
        if (full || !c.hostIpValid || ip != c.hostIp) DottedQuad(ip, c.host);
        c.hostIp = ip;
        c.hostIpValid = true;
      } else {
        std::printf("Get #R value failed for Broker IP..\n");
        c.host[0] = 0;
        c.hostIpValid = false;
      }
      break;
    }
    case 4:
      ReadRegText(LE_Get32(rec + kAddress), c.brokerName);
      current = c.brokerName;
      break;
    default: break;
  }
  if (sameAddress) {
  } else if (!c.prevAddr[0]) {
    std::snprintf(c.prevAddr, sizeof c.prevAddr, "%s", current);
  } else if (std::strcmp(c.prevAddr, current) != 0) {
    std::snprintf(c.prevAddr, sizeof c.prevAddr, "%s", current);
    c.addressChanged = 1;
  }
  if (full) {
    PoolText(rec, kUser, c.user);
    PoolText(rec, kPassword, c.password);
  }

  c.willEnabled = (flags & kWill) ? 1 : 0;
  if (c.willEnabled) {
    c.willKind = (flags & kWillDeath) ? 1 : 0;
    c.will.retain = (flags & kWillRetain) ? 1 : 0;
    c.will.qos = rec[kWillQos];
    if (c.willKind == 0) {
      // The configured will, over whatever the add-on made of it; copied only
      // when it differs.
      char topic[256];
      PoolText(rec, kWillTopic, topic);
      u32 len = 0;
      const u8* p = PoolBytes(rec, kWillPayload, &len);
      if (len > sizeof c.will.payload) len = sizeof c.will.payload;
      if (!p) len = 0;
      if (std::strcmp(topic, c.will.topic) != 0 || c.will.payloadLen != len ||
          (len && std::memcmp(c.will.payload, p, len) != 0)) {
        std::memcpy(c.will.topic, topic, sizeof topic);
        std::memset(c.will.payload, 0, sizeof c.will.payload);
        if (len) std::memcpy(c.will.payload, p, len);
        c.will.payloadLen = len;
      }
    } else if (c.payloadFormat == 2) {
      // The edge node's death certificate: namespace/group/NDEATH/node, formed
      // when the block is read whole; the add-on's own stays while it says so.
      if (full) DeathTopic(rec, c.deathTopic);
      if (c.will.state != 1) {
        if (std::strcmp(c.will.topic, c.deathTopic) != 0) std::memcpy(c.will.topic, c.deathTopic, sizeof c.deathTopic);
        c.will.payloadLen = 0;
      }
    }
  }

  if (!full) return;
  c.tlsEnabled = (flags & kTls) ? 1 : 0;
  // The files are read into a context again for this configuration, once.
  c.tlsStale = c.tlsEnabled;
  c.tlsFailed = 0;
  // A new configuration says its failures afresh: what the download came to is
  // told, even when the one before failed for the same reason.
  c.toldFailure[0] = 0;
  c.toldRefusal = 0;
  if (c.tlsEnabled) {
    const char* v = "tlsv1.2";
    if (LE_Get16(rec + kTlsSelect) == 1) {
      const u16 t = LE_Get16(rec + kTlsVersion);
      v = t == 0 ? "tlsv1" : t == 1 ? "tlsv1.1" : "tlsv1.2";
    }
    std::snprintf(c.tlsVersion, sizeof c.tlsVersion, "%s", v);
    c.tlsConfigured = 1;
    if (rec[kCertMode] == 1) {
      WriteCert(rec, kCa1, "/mnt/USB0/%d_dca-cert.pem", c.number, c.caPath, loadKind);
      c.caOnly = 1;
    } else if (rec[kCertMode] == 2) {
      WriteCert(rec, kCa2, "/mnt/USB0/%d_dca-cert.pem", c.number, c.caPath, loadKind);
      WriteCert(rec, kCert, "/mnt/USB0/%d_dcl-cert.pem", c.number, c.certPath, loadKind);
      WriteCert(rec, kKey, "/mnt/USB0/%d_dcl-key.pem", c.number, c.keyPath, loadKind);
      PoolText(rec, kKeyPass, c.keyPass);
      c.caOnly = 0;
    }
  }
  if (loadKind == 3) {
    WriteAddon(k, rec);
    g_loadKind = 2;
  }
}

// Published entries, and those that failed more than twice, become idle.
void SetIdle(Conn& c) {
  auto idle = [](PublishEntry& e) {
    if (e.state == kPubPublished || e.errorCount > 2) {
      e.state = kPubIdle;
      e.errorCount = 0;
    }
  };
  if (!c.idleKnown) {
    for (auto& e : c.publish) idle(e);
    return;
  }
  for (int w = 0; w < kPublishEntries / 64; ++w)
    for (u64 m = c.idleMask[w]; m; m &= m - 1) idle(c.publish[w * 64 + __builtin_ctzll(m)]);
}

// Every call into the add-on: it may change the tables.
void AddonInit(Conn& c) {
  c.idleKnown = false;
  if (c.dlInit) c.dlInit(&dlLinkTrelkConfigs[c.index]);
}
void AddonScan(Conn& c, DlScanFn fn) {
  c.idleKnown = false;
  if (fn) fn(c.number, c.publish, c.receive);
}

// An attempt that failed: the next one waits 1 s, then twice as long each time, at most 30 s.
void Failed(Conn& c) {
  c.retryDelay = BackOff_Next(c.retryDelay, kRetryFirstS, kRetryMostS);
  checkTimeout(&c.retryStamp, 0);
}
bool RetryDue(Conn& c) { return c.retryDelay == 0 || checkTimeout(&c.retryStamp, c.retryDelay); }

// One walk over the table: it publishes or queues, and notes what the next
// service pass sets idle, so that pass need not walk it again.
void PublishStep(Conn& c) {
  TakeAcks(&c);
  if (c.connected) SendQueued(&c);
  std::memset(c.idleMask, 0, sizeof c.idleMask);
  for (int i = 0; i < kPublishEntries; ++i) {
    PublishEntry& e = c.publish[i];
    if (e.state == kPubPending && e.topic[0]) mqttClientPublish(&c, i);
    if (e.state == kPubPublished || e.errorCount > 2) c.idleMask[i / 64] |= u64{1} << (i % 64);
  }
  c.idleKnown = true;
  CountOffline(&c);
  TellLostEnd(&c);
}

const char* RefusalText(int rc) {
  static constexpr const char* kText[] = {"accepted", "unacceptable protocol version", "client identifier rejected",
                                          "server unavailable", "bad user name or password", "not authorised"};
  return rc > 0 && rc <= 5 ? kText[rc] : "refused";
}

// Why an attempt failed or was not made, told once until the connection comes up
// or the reason changes; the back-off spaces the attempts meanwhile.
void TellFailure(Conn& c, const char* why, const char* then) {
  if (std::strncmp(c.toldFailure, why, sizeof c.toldFailure - 1) == 0) return;
  std::snprintf(c.toldFailure, sizeof c.toldFailure, "%s", why);
  char line[400];
  std::snprintf(line, sizeof line,
                "MQTT connection %d (%.100s): %s; %s", c.index, c.name, why, then);
  Tell(line);
}

// The connection is up: a failure told before is over.
void TellUp(Conn& c) {
  if (!c.toldFailure[0]) return;
  c.toldFailure[0] = 0;
  char line[400];
  std::snprintf(line, sizeof line, "MQTT connection %d (%.100s): connected to the broker %.100s:%u", c.index,
                c.name, c.host, c.port);
  Tell(line);
}

const char* LookupText(int rc) {
  switch (rc) {
    case -1: return "the name server knows no IPv4 address for it";
    case -2: return "no name server: the controller has no /etc/resolv.conf";
    case -3: return "no socket for the query";
    case -5: return "the query could not be sent: /etc/resolv.conf names no IPv4 name server first, or the network "
                    "did not take it";
    case -6: return "no answer from the name server within 10 s";
    default: return "the name server's answer could not be received";
  }
}

// An address a broker can be at: not 0.0.0.0 (which the host would take for
// itself), a broadcast or a multicast one.
bool BrokerAddress(const char* text) {
  in_addr a;
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  const u32 ip = ntohl(a.s_addr);
  return ip != 0 && ip != 0xFFFFFFFFu && (ip >> 28) != 0xE;
}

// A broker's refusal, told once until the connection comes up or the reason changes.
bool TellRefusal(Conn& c) {
  const int rc = g_refusal[c.index & 7].exchange(0);
  if (rc == 0) return false;
  c.toldFailure[0] = 0;  // a refusal is told apart
  if (rc == c.toldRefusal) return true;
  c.toldRefusal = rc;
  char line[400];
  std::snprintf(line, sizeof line,
                "MQTT connection %d (%.100s): the broker %.100s:%u refused the client: %s (CONNACK %d); QoS 1 and 2 "
                "messages are kept until it takes it",
                c.index, c.name, c.host, c.port, RefusalText(rc), rc);
  Console_Note(line);
  std::printf("%s\n", line);
  return true;
}

void StepConnection(Conn& c) {
  const int k = c.index;
  IiotConfig& g = iiotConfig;
  // A connection that a download took out of the block winds down as a disabled one.
  const bool enabled = g.enable && k < g.count;
  const u32 state = c.state >= 9 ? kWait : c.state;
  switch (state) {
    case 0:
      // A client left from a try that a download or a back-off cut short goes first.
      if (!c.loopRunning) mqttClientDestroy(&c);
      c.rebuild = 0;
      AddonInit(c);
      c.fault = 0;
      if (mqttClientInit(&c)) {
        c.state = 2;
      } else {
        TellFailure(c, "the MQTT library made no client");
        Failed(c);
        c.state = kWait;
        c.waitReason = 4;
      }
      break;
    case 1:
      mqttClientDestroy(&c);
      c.rebuild = 0;
      c.state = kWait;
      c.waitReason = 4;
      break;
    case 2:
      if (!RetryDue(c)) break;
      if (mqttClientSetCofig(&c)) {
        c.state = 3;
      } else {
        // A context that could not be made was told as it was tried.
        if (!c.tlsFailed) {
          char why[160];
          std::snprintf(why, sizeof why, "the MQTT library refused the connection's settings (error %d)", mosqErrno);
          TellFailure(c, why);
        }
        Failed(c);
      }
      break;
    case 3:
      if (ByName(&c)) {
        const int found = dnsResolve(c.brokerName, c.address);
        if (found < 0) {
          // No answer or no address: asked again after the back-off, not on the next pass.
          char why[256];
          std::snprintf(why, sizeof why, "the broker's name %.80s was not found: %s", c.brokerName, LookupText(found));
          TellFailure(c, why);
          Failed(c);
          c.state = kWait;
          c.waitReason = 4;
          break;
        }
        if (found != 0) break;
        // The connection is told by the name; the library is handed the address.
        const size_t n = ::strnlen(c.brokerName, sizeof c.host - 1);
        std::memcpy(c.host, c.brokerName, n);
        c.host[n] = 0;
      }
      c.fault = 0;
      if (!BrokerAddress(ByName(&c) ? c.address : c.host)) {
        // No attempt: the host would take 0.0.0.0 for itself, and reach whatever listens on it.
        char why[200];
        if (!(ByName(&c) ? c.brokerName : c.host)[0])
          std::snprintf(why, sizeof why, "no broker address is set (or its register could not be read)");
        else if (ByName(&c) && std::strcmp(c.address, c.brokerName) != 0)
          std::snprintf(why, sizeof why, "%.80s is at %s, not a broker's address", c.brokerName, c.address);
        else
          std::snprintf(why, sizeof why, "%.80s is not a broker's address", c.host);
        TellFailure(c, why, "no connect is tried to it (the name or register is looked at again after the back-off)");
        Failed(c);
        c.state = kWait;
        c.waitReason = 4;
        break;
      }
      if (!mqttClientConnect(&c)) {
        // The client stays for the next attempt: it holds what is in flight.
        char why[200], lib[48];
        std::snprintf(lib, sizeof lib, "refused by the MQTT library (error %d)", mosqErrno);
        if (mosqErrno == kErrTls)  // the handshake failed at once: said as when it fails later
          std::snprintf(why, sizeof why, "the broker %.80s:%u %s", c.host, c.port, kNotTaken);
        else
          std::snprintf(why, sizeof why, "connecting to %.80s:%u failed: %.80s", c.host, c.port,
                        mosqErrno == kErrErrno ? std::strerror(connectErrno) : lib);
        TellFailure(c, why);
        Failed(c);
        c.state = kWait;
        c.waitReason = 4;
        break;
      }
      checkTimeout(&c.connectTimer, 0);
      if (c.loopRunning) {
        c.state = kWait;
        c.waitReason = 1;
      } else {
        c.state = 5;
      }
      break;
    case 4:
      mqttClientDisconnect(&c);
      checkTimeout(&c.disconnectTimer, 0);
      c.state = kWait;
      c.waitReason = 2;
      break;
    case 5:
      if (mqttClientStart(&c)) {
        c.loopRunning = 1;
        c.state = kWait;
        c.waitReason = 1;
      } else {
        Failed(c);
        c.state = 1;
      }
      break;
    case 6:
      mqttClientStop(&c, true);
      c.loopRunning = 0;
      if (c.rebuild) {
        c.state = 1;
      } else {
        c.state = kWait;
        c.waitReason = 4;
      }
      break;
    case 7:
      PublishStep(c);
      c.state = 8;
      break;
    case 8:
      for (u32 i = 0; i < c.subCount; ++i) {
        if (c.subFlags[i].acked || c.subFlags[i].requested || !c.connected) continue;
        if (mqttClientSubscribe(&c, static_cast<int>(i))) checkTimeout(&c.receive[i].timer, 0);
      }
      c.state = kWait;
      c.waitReason = 4;
      break;
    default:
      switch (c.waitReason) {
        case 1:
          if (c.connected) {
            checkTimeout(&c.upStamp, 0);
            c.toldRefusal = 0;
            TellUp(c);
            c.waitReason = 4;
          } else if (const bool closed = c.fault || mqttClientSocketClosed(&c);
                     closed || checkTimeout(&c.connectTimer, kConnectWait)) {
            // A refused TLS handshake ends the library's thread with no callback: its
            // socket closed is the only word of it.
            if (!TellRefusal(c)) {
              char why[200];
              std::snprintf(why, sizeof why, "the broker %.80s:%u %s", c.host, c.port,
                            closed ? kNotTaken : "gave no CONNACK within 20 s");
              TellFailure(c, why);
            }
            Failed(c);
            c.state = 4;
          } else if (enabled) {
            // Values go on being taken while the broker does not answer.
            AddonScan(c, c.dlScan);
            PublishStep(c);
          }
          break;
        case 2:
          if (checkTimeout(&c.disconnectTimer, kDisconnectWait)) {
            // Its thread may be anywhere in a write: the client is not used again.
            setMqttStatusReg(3 + k, 0, 1);
            c.rebuild = 1;
            c.state = 6;
          } else if (!c.connected && mqttClientSocketClosed(&c)) {
            setMqttStatusReg(3 + k, 0, 1);
            c.addressChanged = 0;
            c.state = 6;
          }
          break;
        default:
          if (c.connected) {
            if (g.reload) c.reconfigure = 1;
            // A loss the pass did not see, after which the library connected again on
            // its own (it does a second later, while the pass does not run): to the
            // address it was handed, which a broker given by name may have left since.
            // Taken down, and the name asked again.
            const bool oldAddress = c.fault && ByName(&c);
            if (enabled && !c.reconfigure && !c.addressChanged && !oldAddress) {
              if (c.retryDelay && checkTimeout(&c.upStamp, kRetryMostS)) c.retryDelay = 0;
              if (c.role == 1 || c.role == 3) {
                for (u32 i = 0; i < c.subCount; ++i)
                  if (c.subFlags[i].requested && !c.subFlags[i].acked &&
                      checkTimeout(&c.receive[i].timer, kSubscribeRetry))
                    c.subFlags[i].requested = 0;
              }
              SetIdle(c);
              if (!c.firstScanDone) {
                AddonScan(c, c.dlScanFirst);
                c.firstScanDone = 1;
              } else {
                AddonScan(c, c.dlScan);
              }
              setMqttStatusReg(3 + k, 1, 1);
              c.state = 7;
            } else {
              if (c.reconfigure || c.addressChanged) c.rebuild = 1;
              c.reconfigure = 0;
              c.state = 4;
            }
          } else {
            setMqttStatusReg(3 + k, 0, 1);
            if (c.firstScanDone) {
              c.firstScanDone = 0;
              AddonScan(c, c.dlScanLast);
            }
            if (c.will.state == 1 && c.client) mqttClientSetWill(&c, true);
            if (c.reconfigure) {
              // A download: a client still trying with the old configuration goes.
              c.reconfigure = 0;
              c.rebuild = 1;
              if (c.loopRunning) {
                c.state = 6;
                break;
              }
            }
            if (enabled) {
              if (!c.loopRunning) {
                if (RetryDue(c)) {
                  // A client kept from a cut connects again with what it holds.
                  c.state = c.client && !c.rebuild ? 3 : 0;
                } else {
                  // Waiting for the next attempt: values are still taken and queued.
                  AddonScan(c, c.dlScan);
                  c.state = 7;
                }
              } else if (c.fault) {
                Failed(c);
                c.state = 4;
              } else {
                AddonScan(c, c.dlScan);
                c.state = 7;
              }
            } else if (c.loopRunning) {
              c.state = 6;
            }
          }
          break;
      }
      break;
  }
}

}  // namespace

int checkTimeout(u32* stamp, u32 seconds) {
  if (seconds == 0) {
    *stamp = g_now;
    return 1;
  }
  // A clock set back before the stamp counts as time out.
  return g_now < *stamp || g_now - *stamp >= seconds ? 1 : 0;
}

int createFile(const char* path, const void* data, u32 length) {
  const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
  if (!data || length == 0) return 0;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return 0;
  const u8* p = static_cast<const u8*>(data);
  u32 done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, p + done, length - done);
    if (n <= 0) break;
    done += static_cast<u32>(n);
  }
  ::close(fd);
  return done == length ? 1 : 0;
}

int updateGravlinRegInfo(u32* ref, u32 bitOffset, u32 width) {
  static constexpr u32 kWidth[4] = {8, 16, 32, 64};
  const u32 cls = (*ref >> 26) & 7;
  if (cls > 3) return 0;
  const u32 w = kWidth[cls];
  const u32 index = ((*ref & 0xFFFFF) + bitOffset / w) & 0xFFFFF;
  u32 r = (*ref & ~0xFFFFFu) | index;
  if (width == 1) r = (r & ~(0x3Fu << 20)) | ((bitOffset % w) << 20);
  *ref = r;
  return 1;
}

bool Mqtt_ConfigWhole(const u8* d, u32 len, char* why, u32 whySize) {
  if (len <= 15 || len < kHeaderSize) {
    if (std::all_of(d, d + len, [](u8 b) { return b == 0; })) return true;
    std::snprintf(why, whySize, "its %u bytes are fewer than the %u of its header (cut short)", len, kHeaderSize);
    return false;
  }
  const u32 count = d[kCount], first = LE_Get16(d + kFirstBroker);
  if (count > 8) {
    std::snprintf(why, whySize, "it counts %u brokers, more than the 8 the client keeps", count);
    return false;
  }
  if (u64{first} + u64{count} * kBrokerSize > len) {
    std::snprintf(why, whySize, "its %u broker records end past its %u bytes (cut short)", count, len);
    return false;
  }
  const u64 pool = LE_Get32(d + kPool);
  for (u32 k = 0; k < count; ++k) {
    const u8* rec = d + first + k * kBrokerSize;
    for (u32 field : {kName, kClientId, kUser, kPassword, kWillTopic, kWillPayload, kCa1, kCa2, kCert, kKey, kKeyPass}) {
      const u32 n = LE_Get32(rec + field + 4);
      if (n != 0 && pool + LE_Get32(rec + field) + n > len) {
        std::snprintf(why, whySize, "a text of broker %u ends past its %u bytes (cut short)", k + 1, len);
        return false;
      }
    }
    const u32 addon = LE_Get32(rec + kAddon + 4);
    if (addon != 0 && u64{LE_Get32(d + kImages)} + LE_Get32(rec + kAddon) + addon > len) {
      std::snprintf(why, whySize, "the add-on image of broker %u ends past its %u bytes (cut short)", k + 1, len);
      return false;
    }
  }
  return true;
}

int readConfigNvram(u32 loadKind) {
  IiotConfig& g = iiotConfig;
  g.enable = 0;
  const u32 len = DataLen();
  if (len <= 15 || len < kHeaderSize || len > MQTT_BL_SIZE - BLK_HDR) return 0;
  const u8* d = Data();
  const u32 enableRef = LE_Get32(d + kEnableRef);
  if (enableRef) {
    u8 b = 0;
    if (PlcReg_Get(&b, enableRef, 1)) g.enable = b & 1;
  }
  if (LE_Get32(d + kStatusRef)) g.statusRef = LE_Get32(d + kStatusRef);
  if (loadKind == 3)
    for (u32 i = 0; i < 16; ++i) setMqttStatusReg(i, 0, 1);
  setMqttStatusReg(1, 0, 1);
  setMqttStatusReg(0, 1, 1);
  u32 count = d[kCount];
  if (count > 8) count = 8;
  const u32 first = LE_Get16(d + kFirstBroker);
  // Only whole broker records inside the block are read.
  while (count > 0 && static_cast<u64>(first) + static_cast<u64>(count) * kBrokerSize > len) --count;
  g.count = static_cast<u8>(count);
  // The block changes only with a download: texts are copied again when its
  // header differs from the one read last (or on a first load).
  const bool full = loadKind == 3 || !g.parsed || std::memcmp(g.parsedHeader, mqtt_tbl, BLK_HDR) != 0;
  std::memcpy(g.parsedHeader, mqtt_tbl, BLK_HDR);
  g.parsed = 1;
  for (u32 k = 0; k < count; ++k) ReadBroker(static_cast<int>(k), d + first + k * kBrokerSize, loadKind, full);
  setMqttStatusReg(1, 1, 1);
  return 1;
}

int dynamicLibInit() {
  g_bound = false;
  if (!g_mosqLib) g_mosqLib = dlopen(g_libName.c_str(), RTLD_LAZY);
  if (!g_mosqLib) {
    std::printf("dynamicLibInit(): Cannot load MQTT library : %s\n", dlerror());
    return 0;
  }
  for (auto& f : dynLibFunc) {
    f.fn = dlsym(g_mosqLib, f.name);
    if (!f.fn) {
      std::printf("dynamicLibInit(): Cannot find MQTT '%s' method in the DLL : %s\n", f.name, dlerror());
      return 0;
    }
  }
  g_bound = true;
  g_sslBound = true;
  for (auto& f : sslFunc) g_sslBound = (f.fn = dlsym(g_mosqLib, f.name)) != nullptr && g_sslBound;
  return 1;
}

int dlInitialize() {
  IiotConfig& g = iiotConfig;
  for (int k = 0; k < g.count; ++k) {
    Conn& c = g.conn[k];
    CloseAddon(&c);
    FillLink(k);
  }
  for (int k = 0; k < g.count; ++k) {
    Conn& c = g.conn[k];
    if (!Configured(k) || !c.libName[0]) continue;
    // Through the root's link, not a library of the host's that has the same name.
    const std::string path = Root_Path("/usr/lib/") + c.libName;
    c.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (c.lib) {
      c.dlInit = reinterpret_cast<DlInitFn>(dlsym(c.lib, "dlInit"));
      c.dlScanFirst = reinterpret_cast<DlScanFn>(dlsym(c.lib, "dlScanFirst"));
      c.dlScan = reinterpret_cast<DlScanFn>(dlsym(c.lib, "dlScan"));
      c.dlScanLast = reinterpret_cast<DlScanFn>(dlsym(c.lib, "dlScanLast"));
      c.dlDeInit = dlsym(c.lib, "dlDeInit");
    }
    if (!c.lib || !c.dlInit || !c.dlScanFirst || !c.dlScan || !c.dlDeInit) {
      std::printf("dlInitialize(): add-on %s of connection %d not loaded: %s\n", c.libName, k,
                  c.lib ? "an entry point is missing" : dlerror());
      CloseAddon(&c);
      return 0;
    }
  }
  return 1;
}

void mqttStateLoop() {
  IiotConfig& g = iiotConfig;
  // A download stops the controller first: it is noted in any mode, and the new
  // configuration taken up at the first pass in run mode.
  if (Cmd_Downloading) {
    g.downloadSeen = 1;
    return;
  }
  if (SR_Get(5) != 2) return;
  g_now = g_clock();
  if (g.downloadSeen) {
    for (int k = 0; k < 8; ++k) {
      if (Configured(k)) CloseAddon(&g.conn[k]);
    }
    {
      const SaveUnderWay storage;  // storage waits of the pass, watched as a save is
      for (int k = 0; k < 8; ++k) {
        ::unlink(AddonShm(k).c_str());
        ::unlink(AddonLink(k).c_str());
      }
    }
    g.downloadSeen = 0;
    g.reload = 1;
    g_loadKind = 3;
  }
  int ok = 0;
  for (int i = 0; i < 3 && !ok; ++i) ok = readConfigNvram(g_loadKind);
  g.valid = ok ? 1 : 0;
  if (g.managerState == 0) {
    if (g.valid && g.enable) {
      for (int k = 0; k < 8; ++k)
        if (Configured(k)) {
          g.conn[k].published = 0;
          g.conn[k].received = 0;
        }
      dynamicLibInit();
      dlInitialize();
      if (g_bound) mqttLibInit();
      g.managerState = 2;
    }
    return;
  }
  if (!g.valid) return;
  if (g.reload) {
    dlInitialize();
    for (int k = 0; k < 8; ++k)
      if (Configured(k)) {
        Conn& c = g.conn[k];
        c.state = kWait;
        c.waitReason = 4;
        c.reconfigure = 1;
        c.retryDelay = 0;  // a new configuration is tried at once
      }
  }
  g.totalPublished = 0;
  g.totalReceived = 0;
  for (int k = 0; k < 8; ++k) {
    if (!Configured(k)) continue;
    Conn& c = g.conn[k];
    c.index = k;
    if (g_bound) StepConnection(c);
    g.totalPublished += c.published;
    g.totalReceived += c.received;
    setMqttStatusReg(80 + 96 * k, c.published, 32);
    setMqttStatusReg(112 + 96 * k, c.received, 32);
    setMqttStatusReg(144 + 96 * k, c.offlineCount, 32);
    // Written once there is a loss to count: registers past the counters are
    // left alone otherwise.
    TellRxLost(c);
    const u32 lost = c.lost + c.rxLostSeen;
    if (lost != c.lostWritten) {
      setMqttStatusReg(kStatusLost + 32 * k, lost, 32);
      c.lostWritten = lost;
    }
  }
  setMqttStatusReg(16, g.totalPublished, 32);
  setMqttStatusReg(48, g.totalReceived, 32);
  g.reload = 0;
}

MqttConnView Mqtt_Conn(int k) {
  Conn& c = iiotConfig.conn[k];
  return MqttConnView{c.state,        c.waitReason, c.connected, Configured(k), c.addressChanged, c.loopRunning,
                      c.offlineCount, c.published,  c.received,  c.protocol,   c.connectAttempts, c.confirmed,
                      static_cast<u32>(c.queue.size()), c.lost, c.rxLost.load(), c.host, c.clientId, c.will.topic, c.tlsVersion,
                      c.publish, c.receive};
}
u8 Mqtt_Enabled() { return iiotConfig.enable; }
u32 Mqtt_ManagerState() { return iiotConfig.managerState; }
void Mqtt_SetClock(u32 (*seconds)()) { g_clock = seconds ? seconds : SystemSeconds; }
void Mqtt_SetLibraryName(const char* name) { g_libName = name ? name : "libmosquitto.so"; }

void Mqtt_Reset() {
  IiotConfig& g = iiotConfig;
  for (auto& c : g.conn) {
    if (g_bound && c.client) {
      // Waits for the client's thread rather than cancelling it: cancelled between
      // a name look-up and its release, it would leave the look-up's answer behind.
      if (c.loopRunning) {
        mqttClientDisconnect(&c);
        mqttClientStop(&c, false);
      }
      mqttClientDestroy(&c);
    }
    if (c.tlsCtx && g_sslBound) Ssl<void (*)(void*)>(S_ctx_free)(c.tlsCtx);
    CloseAddon(&c);
  }
  // Field by field: the records hold atomics.
  for (auto& c : g.conn) {
    c.~Conn();
    new (&c) Conn{};
  }
  g.enable = g.reload = g.count = g.downloadSeen = g.valid = 0;
  g.configured = 0;
  g.managerState = 0;
  g.statusRef = g.totalPublished = g.totalReceived = 0;
  g.parsed = 0;
  g_loadKind = 3;
  for (auto& r : g_refusal) r = 0;
  std::memset(dlLinkTrelkConfigs, 0, sizeof dlLinkTrelkConfigs);
}

void Mqtt_PowerDown() {
  for (int k = 0; k < 8; ++k) {
    if (!Configured(k)) continue;
    Conn& c = iiotConfig.conn[k];
    TakeAcks(&c);
    if (c.queue.empty()) continue;
    char line[400];
    std::snprintf(line, sizeof line,
                  "MQTT connection %d (%.100s): %zu QoS 1 and 2 messages not yet acknowledged by the broker are lost: "
                  "they are kept in RAM only, not over a power-down",
                  k, c.name, c.queue.size());
    Tell(line);
  }
}

void Mqtt_DeliverForTest(int k, const char* topic, const void* payload, int len, int qos, bool retain) {
  StoreMessage(&iiotConfig.conn[k], topic, payload, len, qos, retain);
}
void Mqtt_AckForTest(int k, int mid) { publishCallback(nullptr, &iiotConfig.conn[k], mid); }
