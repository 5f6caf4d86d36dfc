#include "comm/netcfg/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fpga.h"
#include "platform/rootpath.h"

namespace {

constexpr u32 kAnswerTicks = 100000;  // 10 s of 100-us ticks
constexpr size_t kBuf = 1024;
// The resolver file is read once and again only when it changed: whether it did
// is looked at no more often than this (30 s, the longest back-off of a caller).
constexpr u32 kRecheckTicks = 300000;

struct DnsFlow {
  u32 state = 0;  // 0 closed, 1 ready to send, 2 awaiting the answer, 3 answer received
  char servers[2][256] = {};
  u32 serverCount = 0;
  int sock = -1;
  u8 rx[kBuf] = {};
  int rxLen = 0;
  u8 query[kBuf] = {};
  u16 queryLen = 0;
  u8 serverIndex = 0;  // always the first name server
  // The name of the caller that opened the resolver: another name waits until
  // that query is over (or its caller has not been back for 10 s).
  char owner[256] = {};
  u32 ownerSeen = 0;
};

DnsFlow dnsFlowCtrl;
u16 transId = 1;  // the number the next query carries
u16 lastId = 0;
u8 questionLen = 0;
u32 timerStart = 0;
u32 (*g_tick)() = FPGA_GetFrt;

// What was read of the resolver file: its name servers, and which file it was
// (a file that is another one now, or changed, is read again).
struct ConfSeen {
  bool read = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  u32 lookedAt = 0;
} g_conf;

void CloseFlow() {
  if (dnsFlowCtrl.sock >= 0) ::close(dnsFlowCtrl.sock);
  dnsFlowCtrl.sock = -1;
  dnsFlowCtrl.state = 0;
  dnsFlowCtrl.owner[0] = 0;
}

bool SameName(const char* a, const char* b) { return std::strncmp(a, b, 255) == 0; }

// Reads the first two name servers; false when the file cannot be opened.
bool ReadResolvConf() {
  dnsFlowCtrl.serverCount = 0;
  FILE* f = std::fopen(Root_Path("/etc/resolv.conf").c_str(), "r");
  if (!f) return false;
  struct stat st{};
  if (::fstat(::fileno(f), &st) == 0) {
    g_conf.dev = st.st_dev;
    g_conf.ino = st.st_ino;
    g_conf.size = st.st_size;
    g_conf.mtime = st.st_mtim;
  }
  char line[256];
  while (dnsFlowCtrl.serverCount < 2 && std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || std::strncmp(line, "nameserver", 10) != 0) continue;
    char* save = nullptr;
    ::strtok_r(line, " \t\r\n", &save);
    const char* second = ::strtok_r(nullptr, " \t\r\n", &save);
    if (!second) continue;
    std::snprintf(dnsFlowCtrl.servers[dnsFlowCtrl.serverCount++], 256, "%s", second);
  }
  std::fclose(f);
  return true;
}

// The name servers for a lookup starting at `now`: the file is opened on the first
// lookup, and again only when a look (one in kRecheckTicks) finds it changed; a
// file that was missing is looked for at each lookup (the caller's back-off spaces them).
bool NameServers(u32 now) {
  if (g_conf.read && now - g_conf.lookedAt < kRecheckTicks) return true;
  if (g_conf.read) {
    struct stat st{};
    g_conf.lookedAt = now;
    if (::stat(Root_Path("/etc/resolv.conf").c_str(), &st) == 0 && st.st_dev == g_conf.dev &&
        st.st_ino == g_conf.ino && st.st_size == g_conf.size && st.st_mtim.tv_sec == g_conf.mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_conf.mtime.tv_nsec)
      return true;
  }
  g_conf.read = ReadResolvConf();
  g_conf.lookedAt = now;
  return g_conf.read;
}

// Skips a (possibly compressed) name at `at`; the offset after it, or 0 when it
// leaves the message.
size_t SkipName(const u8* msg, size_t size, size_t at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= size) return 0;
    const u8 len = msg[at];
    if (len == 0) return at + 1;
    if ((len & 0xC0) == 0xC0) return at + 2 <= size ? at + 2 : 0;
    if (len & 0xC0) return 0;
    at += 1u + len;
  }
  return 0;
}

}  // namespace

size_t Dns_BuildQuery(const char* host, u16 id, u8* out, size_t size) {
  const size_t nameLen = std::strlen(host);
  if (nameLen == 0 || nameLen > 253 || size < 12 + nameLen + 2 + 4) return 0;
  std::memset(out, 0, 12);
  out[0] = static_cast<u8>(id);  // the transaction number goes out low byte first
  out[1] = static_cast<u8>(id >> 8);
  out[2] = 0x01;  // recursion desired
  out[3] = 0x80;
  out[5] = 1;  // one question
  size_t at = 12;
  const char* p = host;
  while (*p) {
    const char* dot = std::strchr(p, '.');
    const size_t len = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    if (len == 0 || len > 63) return 0;
    out[at++] = static_cast<u8>(len);
    std::memcpy(out + at, p, len);
    at += len;
    p += len;
    if (*p == '.') ++p;
  }
  out[at++] = 0;
  out[at++] = 0;
  out[at++] = 1;  // A
  out[at++] = 0;
  out[at++] = 1;  // IN
  return at;
}

bool Dns_ParseAnswer(const u8* msg, size_t size, u16 id, size_t qLen, u8 addr[4]) {
  if (size < 12) return false;
  if (LE_Get16(msg) != id || !(msg[2] & 0x80)) return false;
  u32 count = (static_cast<u32>(msg[6]) << 8) | msg[7];
  if (count == 0) return false;
  size_t at = 12 + qLen;
  while (count-- > 0) {
    at = SkipName(msg, size, at);
    if (at == 0 || at + 10 > size) return false;
    const u16 type = static_cast<u16>((msg[at] << 8) | msg[at + 1]);
    const u16 cls = static_cast<u16>((msg[at + 2] << 8) | msg[at + 3]);
    const u16 rdLen = static_cast<u16>((msg[at + 8] << 8) | msg[at + 9]);
    at += 10;
    if (at + rdLen > size) return false;
    // An alias's RDATA may be 4 bytes long too: only an A record of class IN counts.
    if (type == 1 && cls == 1 && rdLen == 4) {
      std::memcpy(addr, msg + at, 4);
      return true;
    }
    at += rdLen;
  }
  return false;
}

int dnsResolve(const char* host, char* dest) {
  DnsFlow& f = dnsFlowCtrl;
  const u32 now = g_tick();
  // An address needs no look-up (and a name server would know no such name).
  in_addr quad;
  if (::inet_pton(AF_INET, host, &quad) == 1) {
    ::inet_ntop(AF_INET, &quad, dest, 16);
    return 0;
  }
  if (f.state != 0 && !SameName(host, f.owner)) {
    if (now - f.ownerSeen < kAnswerTicks) return 1;
    CloseFlow();  // its caller left it: the resolver is free again
  }
  f.ownerSeen = now;
  switch (f.state) {
    case 0: {
      if (!NameServers(now)) return -2;
      f.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (f.sock < 0) return -3;
      std::snprintf(f.owner, sizeof f.owner, "%.255s", host);
      f.state = 1;
      return 2;
    }
    case 1: {
      const u16 id = lastId = transId++;
      const size_t len = Dns_BuildQuery(host, id, f.query, sizeof f.query);
      f.queryLen = static_cast<u16>(len);
      questionLen = static_cast<u8>(len > 12 ? len - 12 : 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(53);
      f.serverIndex = 0;
      if (len == 0 || f.serverCount == 0 || ::inet_pton(AF_INET, f.servers[f.serverIndex], &to.sin_addr) != 1 ||
          ::sendto(f.sock, f.query, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(len)) {
        CloseFlow();
        return -5;
      }
      timerStart = now;
      f.state = 2;
      return 1;
    }
    case 2: {
      const ssize_t n = ::recv(f.sock, f.rx, sizeof f.rx, MSG_DONTWAIT);
      if (n >= 0) {
        f.rxLen = static_cast<int>(n);
        f.state = 3;
        return 2;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        CloseFlow();
        return -7;
      }
      if (now - timerStart < kAnswerTicks) return 1;
      CloseFlow();
      return -6;
    }
    default: {
      u8 a[4];
      const bool found = Dns_ParseAnswer(f.rx, static_cast<size_t>(f.rxLen), lastId, questionLen, a);
      CloseFlow();
      if (!found) return -1;
      std::snprintf(dest, 16, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
      return 0;
    }
  }
}

void Dns_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

void Dns_Reset() {
  CloseFlow();
  g_conf = ConfSeen{};
  transId = 1;
  lastId = 0;
}
