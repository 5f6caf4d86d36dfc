// The example MQTT add-on (libtrelk.so): publishes registers as decimal text and
// writes received decimal payloads back to registers. The client loads one copy
// per broker connection; this copy's table is the text the authoring tool
// (mqttcfg) put in the string pool at the broker record's add-on field:
//   pub ADDRESS BITS QOS RETAIN PERIOD TOPIC   (publish entry n = the n-th pub line)
//   sub ADDRESS BITS QOS TOPIC                 (subscription entry n = the n-th sub line)
//   refused ADDRESS BITS                       (optional: counts the payloads not taken)
// A pub line's register goes out when its value changes (a QoS 0 line also at the
// first scan after a connect; a download that leaves the line as it was sends
// nothing for it), at most once every PERIOD seconds (0: at every change); a
// message on a sub line's topic sets its register when its payload is a whole
// decimal number in the register's range, and is refused, counted and told on
// the console otherwise: a garbled set-point must not become 0 or a wrapped value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/mqtt/mqtt_tables.h"

using namespace mqtt;

namespace {

struct PubRow {
  uint32_t address, bits, qos, retain, period;
  std::string topic;
  bool sent = false;
  uint32_t last = 0, stamp = 0;
  // A row this copy of the add-on has not sent yet: its entry may hold what an
  // earlier copy sent (the client keeps its tables over a download, the add-on is
  // loaded anew), looked at in the first scan.
  bool fromTable = false;
};
struct SubRow {
  uint32_t address, bits, qos;
  std::string topic;
};

LinkRecord* g_link = nullptr;
std::vector<PubRow> g_pub;
std::vector<SubRow> g_sub;
// Payloads refused since the add-on was loaded, and where the count goes.
uint32_t g_refused = 0, g_refusedAddress = 0, g_refusedBits = 0;
uint32_t g_toldStamp = 0;

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// dlInit comes before every client the connection builds: rows that stay as they
// were keep what they last took, so a reconnect does not send a value again.
void ParseTable() {
  const std::vector<PubRow> before = g_pub;
  g_pub.clear();
  g_sub.clear();
  g_refusedAddress = g_refusedBits = 0;
  if (!g_link || !g_link->config || !g_link->broker) return;
  const uint8_t* pool = g_link->config + Le32(g_link->config + 32);
  const uint32_t off = Le32(g_link->broker + 140), len = Le32(g_link->broker + 144);
  const std::string text(reinterpret_cast<const char*>(pool + off), len);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    char kind[8] = {};
    unsigned a = 0, b = 0, q = 0, r = 0, p = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%7s", kind) != 1) continue;
    if (std::strcmp(kind, "pub") == 0 &&
        std::sscanf(line.c_str(), "pub %u %u %u %u %u %n", &a, &b, &q, &r, &p, &used) == 5 && used > 0) {
      PubRow row{a, b, q, r, p, line.substr(static_cast<size_t>(used))};
      const size_t n = g_pub.size();
      if (n < before.size() && before[n].address == a && before[n].bits == b && before[n].qos == q &&
          before[n].retain == r && before[n].period == p && before[n].topic == row.topic) {
        row.sent = before[n].sent;
        row.last = before[n].last;
        row.stamp = before[n].stamp;
      } else {
        row.fromTable = true;
      }
      g_pub.push_back(row);
    } else if (std::strcmp(kind, "sub") == 0 &&
               std::sscanf(line.c_str(), "sub %u %u %u %n", &a, &b, &q, &used) == 3 && used > 0) {
      g_sub.push_back(SubRow{a, b, q, line.substr(static_cast<size_t>(used))});
    } else if (std::strcmp(kind, "refused") == 0 && std::sscanf(line.c_str(), "refused %u %u", &a, &b) == 2) {
      g_refusedAddress = a;
      g_refusedBits = b;
    }
  }
}

bool ReadReg(uint32_t address, uint32_t bits, uint32_t* v) {
  uint8_t b[4] = {};
  if (!g_link->regGet(b, address, bits)) return false;
  *v = bits == 1 ? (b[0] & 1) : Le32(b);
  if (bits == 16) *v &= 0xFFFF;
  return true;
}

// The MQTT topic filter rules for '+' and '#'.
bool TopicMatches(const std::string& filter, const char* topic) {
  size_t f = 0;
  const char* t = topic;
  while (f < filter.size()) {
    if (filter[f] == '#') return true;
    if (filter[f] == '+') {
      while (*t && *t != '/') ++t;
      ++f;
      continue;
    }
    if (*t != filter[f]) return false;
    ++t;
    ++f;
  }
  return *t == 0;
}

// A text into a table's topic field, cut to the field (no stdio: it runs every scan).
void PutTopic(char* field, const std::string& t) {
  const size_t n = t.size() < static_cast<size_t>(kTextLen) - 1 ? t.size() : kTextLen - 1;
  std::memcpy(field, t.data(), n);
  field[n] = 0;
}

// The decimal text of v; its length.
uint32_t PutDecimal(uint8_t* out, uint32_t v) {
  char tmp[10];
  uint32_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(tmp[n - 1 - i]);
  out[n] = 0;
  return n;
}

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A whole decimal number, optionally signed, with blanks around it and nothing
// else; false for anything else (empty, "12abc", "3.9", "0x10", too many digits).
bool WholeDecimal(const uint8_t* p, uint32_t len, int64_t* out) {
  uint32_t i = 0;
  while (i < len && IsSpace(p[i])) ++i;
  while (len > i && IsSpace(p[len - 1])) --len;
  bool negative = false;
  if (i < len && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  if (i == len) return false;
  int64_t v = 0;
  for (; i < len; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
    if (v > (int64_t{1} << 33)) return false;  // past every register's range
  }
  *out = negative ? -v : v;
  return true;
}

// A register of `bits` takes 0..2^bits-1, and a 16- or 32-bit one its signed
// values too (stored as their two's complement).
bool InRange(int64_t v, uint32_t bits) {
  if (bits == 1) return v == 0 || v == 1;
  if (bits >= 32) return v >= -(int64_t{1} << 31) && v <= 0xFFFFFFFFll;
  const int64_t top = (int64_t{1} << bits) - 1;
  const int64_t bottom = bits >= 16 ? -(int64_t{1} << (bits - 1)) : 0;
  return v >= bottom && v <= top;
}

void Refuse(uint8_t connection, const ReceiveSlot& s, uint32_t bits) {
  ++g_refused;
  if (g_refusedAddress) {
    const uint8_t b[4] = {static_cast<uint8_t>(g_refused), static_cast<uint8_t>(g_refused >> 8),
                          static_cast<uint8_t>(g_refused >> 16), static_cast<uint8_t>(g_refused >> 24)};
    g_link->regSet(g_refusedAddress, b, g_refusedBits);
  }
  // One line a second at most: a peer that floods garbage must not flood the console.
  if (g_toldStamp && !g_link->checkTimeout(&g_toldStamp, 1)) return;
  g_link->checkTimeout(&g_toldStamp, 0);
  char text[40] = {};
  const uint32_t n = s.state == kSlotTooLong ? 0 : s.payloadLen < 32 ? s.payloadLen : 32;
  for (uint32_t i = 0; i < n; ++i) text[i] = s.payload[i] >= 0x20 && s.payload[i] < 0x7F ? static_cast<char>(s.payload[i]) : '?';
  const long long low = bits == 1 ? 0 : bits >= 16 ? -(1ll << ((bits >= 32 ? 32 : bits) - 1)) : 0;
  const unsigned long long high = bits >= 32 ? 0xFFFFFFFFull : (1ull << bits) - 1;
  std::fprintf(stderr, "MQTT connection %u: payload \"%s%s\" on %.200s refused: not a whole number in %lld..%llu, "
              "the register is left as it was (%u refused so far)\n",
              connection, s.state == kSlotTooLong ? "(4096 bytes or more)" : text,
              s.state != kSlotTooLong && s.payloadLen > 32 ? "..." : "", s.topic, low, high, g_refused);
}

// The slot the client writes next, as a place in the ring of the first `used` entries
// (entry * kSlots + slot): it holds the oldest message. The client fills an entry's
// slots in order and then moves to the next entry; an entry it left holds slotIndex
// kSlots until it comes back, when the index starts again at 0.
size_t NextWritten(const Subscription* rx, size_t used) {
  uint32_t index[kSubscriptions] = {};
  for (size_t e = 0; e < used; ++e) index[e] = __atomic_load_n(&rx[e].slotIndex, __ATOMIC_ACQUIRE);
  for (size_t e = 0; e < used; ++e)
    if (index[e] > 0 && index[e] < static_cast<uint32_t>(kSlots)) return e * kSlots + index[e];
  // At a slot 0: the first entry (in ring order) after one it left.
  for (size_t e = 0; e < used; ++e)
    if (index[e] == 0 && index[(e + used - 1) % used] >= static_cast<uint32_t>(kSlots)) return e * kSlots;
  return 0;
}

// An entry that carried this row's messages: the same topic, QoS and retain.
bool Carries(const PubRow& row, const PublishEntry& e) {
  return e.state != 0 && e.qos == row.qos && e.retain == row.retain &&
         row.topic.substr(0, kTextLen - 1) == std::string(e.topic, strnlen(e.topic, kTextLen));
}

// The value the row's entry last carried, when it is a decimal: the row then counts
// it as sent. The entry is the row's own index, or another one where a download
// moved the row (rows taken out or put before it).
void TakeFromTable(PubRow& row, const PublishEntry* pub, size_t i) {
  row.fromTable = false;
  const PublishEntry* e = Carries(row, pub[i]) ? &pub[i] : nullptr;
  for (size_t j = 0; !e && j < static_cast<size_t>(kPublishEntries); ++j)
    if (Carries(row, pub[j])) e = &pub[j];
  if (!e || e->payloadLen == 0 || e->payloadLen > 10) return;
  uint64_t v = 0;
  for (uint32_t k = 0; k < e->payloadLen; ++k) {
    if (e->payload[k] < '0' || e->payload[k] > '9') return;
    v = v * 10 + (e->payload[k] - '0');
  }
  if (v > 0xFFFFFFFFu) return;
  row.sent = true;
  row.last = static_cast<uint32_t>(v);
}

void Scan(uint8_t connection, PublishEntry* pub, Subscription* rx, bool first) {
  if (!g_link) return;
  for (size_t i = 0; i < g_sub.size() && i < static_cast<size_t>(kSubscriptions); ++i) {
    PutTopic(rx[i].topic, g_sub[i].topic);
    rx[i].qos = g_sub[i].qos;
  }
  // Received messages: every stored slot, whichever entry the client put it in
  // (it fills only the entries below the subscription count, entry 0 without any),
  // oldest first, so that a register fed by a burst ends with its newest value.
  const size_t used = g_sub.empty() ? 1 : g_sub.size() < static_cast<size_t>(kSubscriptions) ? g_sub.size() : kSubscriptions;
  const size_t ring = used * kSlots, from = NextWritten(rx, used);
  for (size_t i = 0; i < ring; ++i) {
    const size_t at = (from + i) % ring;
    ReceiveSlot& s = rx[at / kSlots].slots[at % kSlots];
    if (s.state != kSlotStored && s.state != kSlotTooLong) continue;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    int64_t v = 0;
    const bool number = s.state == kSlotStored && WholeDecimal(s.payload, s.payloadLen, &v);
    bool refused = false;
    uint32_t refusedBits = 16;
    for (const SubRow& row : g_sub) {
      if (!TopicMatches(row.topic, s.topic)) continue;
      if (!number || !InRange(v, row.bits)) {
        refused = true;
        refusedBits = row.bits;
        continue;
      }
      uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)};
      if (row.bits == 1) b[0] = v ? 1 : 0;
      g_link->regSet(row.address, b, row.bits);
    }
    if (refused) Refuse(connection, s, refusedBits);
    s.state = 0;
  }
  // A download loads the add-on anew: a row it leaves as it was does not send its
  // unchanged value again. Every row looks before any writes its entry, which may
  // hold another row's last message.
  for (size_t i = 0; i < g_pub.size() && i < static_cast<size_t>(kPublishEntries); ++i)
    if (g_pub[i].fromTable) TakeFromTable(g_pub[i], pub, i);
  for (size_t i = 0; i < g_pub.size() && i < static_cast<size_t>(kPublishEntries); ++i) {
    PubRow& row = g_pub[i];
    PublishEntry& e = pub[i];
    if (e.state == kPubPending) continue;  // the last one is not out yet
    uint32_t v = 0;
    if (!ReadReg(row.address, row.bits, &v)) continue;
    const bool due = !row.period || g_link->checkTimeout(&row.stamp, row.period);
    // At a connect a QoS 0 row goes out again (its last value may have been dropped
    // while the broker was away); a QoS 1 or 2 value taken is kept until delivered.
    if ((!first || row.qos > 0) && row.sent && (v == row.last || !due)) continue;
    PutTopic(e.topic, row.topic);
    e.payloadLen = PutDecimal(e.payload, v);
    e.qos = row.qos;
    e.retain = static_cast<uint8_t>(row.retain);
    e.state = kPubPending;
    row.sent = true;
    row.last = v;
    g_link->checkTimeout(&row.stamp, 0);
  }
}

}  // namespace

extern "C" {
int dlInit(LinkRecord* link) {
  g_link = link;
  ParseTable();
  return 1;
}
int dlScanFirst(uint8_t connection, PublishEntry* pub, Subscription* rx) {
  Scan(connection, pub, rx, true);
  return 1;
}
int dlScan(uint8_t connection, PublishEntry* pub, Subscription* rx) {
  Scan(connection, pub, rx, false);
  return 1;
}
int dlScanLast(uint8_t, PublishEntry*, Subscription*) { return 1; }
int dlDeInit() {
  g_link = nullptr;
  return 1;
}
}
