// The example MQTT add-on (libtrelk.so): publishes registers as decimal text and
// writes received decimal payloads back to registers. The client loads one copy
// per broker connection; this copy's table is the text the authoring tool
// (mqttcfg) put in the string pool at the broker record's add-on field:
//   pub ADDRESS BITS QOS RETAIN PERIOD TOPIC   (publish entry n = the n-th pub line)
//   sub ADDRESS BITS QOS TOPIC                 (subscription entry n = the n-th sub line)
// A pub line's register goes out at the first scan after a connect and when its
// value changes, at most once every PERIOD seconds (0: at every change); a
// message on a sub line's topic sets its register.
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
};
struct SubRow {
  uint32_t address, bits, qos;
  std::string topic;
};

LinkRecord* g_link = nullptr;
std::vector<PubRow> g_pub;
std::vector<SubRow> g_sub;

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void ParseTable() {
  g_pub.clear();
  g_sub.clear();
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
      g_pub.push_back(row);
    } else if (std::strcmp(kind, "sub") == 0 &&
               std::sscanf(line.c_str(), "sub %u %u %u %n", &a, &b, &q, &used) == 3 && used > 0) {
      g_sub.push_back(SubRow{a, b, q, line.substr(static_cast<size_t>(used))});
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

void Scan(PublishEntry* pub, Subscription* rx, bool first) {
  if (!g_link) return;
  for (size_t i = 0; i < g_sub.size() && i < static_cast<size_t>(kSubscriptions); ++i) {
    PutTopic(rx[i].topic, g_sub[i].topic);
    rx[i].qos = g_sub[i].qos;
  }
  // Received messages: every stored slot, whichever entry the client put it in
  // (it fills only the entries below the subscription count, entry 0 without any).
  const size_t used = g_sub.empty() ? 1 : g_sub.size() < static_cast<size_t>(kSubscriptions) ? g_sub.size() : kSubscriptions;
  for (size_t e = 0; e < used; ++e) {
    for (auto& s : rx[e].slots) {
      if (s.state != kSlotStored) continue;
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      char text[32] = {};
      std::memcpy(text, s.payload, s.payloadLen < sizeof text - 1 ? s.payloadLen : sizeof text - 1);
      const long v = std::strtol(text, nullptr, 0);
      for (const SubRow& row : g_sub) {
        if (!TopicMatches(row.topic, s.topic)) continue;
        uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
        if (row.bits == 1) b[0] = v ? 1 : 0;
        g_link->regSet(row.address, b, row.bits);
      }
      s.state = 0;
    }
  }
  for (size_t i = 0; i < g_pub.size() && i < static_cast<size_t>(kPublishEntries); ++i) {
    PubRow& row = g_pub[i];
    PublishEntry& e = pub[i];
    if (e.state == kPubPending) continue;  // the last one is not out yet
    uint32_t v = 0;
    if (!ReadReg(row.address, row.bits, &v)) continue;
    const bool due = !row.period || g_link->checkTimeout(&row.stamp, row.period);
    if (!first && row.sent && (v == row.last || !due)) continue;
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
int dlScanFirst(uint8_t, PublishEntry* pub, Subscription* rx) {
  Scan(pub, rx, true);
  return 1;
}
int dlScan(uint8_t, PublishEntry* pub, Subscription* rx) {
  Scan(pub, rx, false);
  return 1;
}
int dlScanLast(uint8_t, PublishEntry*, Subscription*) { return 1; }
int dlDeInit() {
  g_link = nullptr;
  return 1;
}
}
