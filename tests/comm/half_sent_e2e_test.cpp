// The running controller's TCP servers and a client that sends half a request
// and then nothing more: each server closes that connection once the request
// has been half sent for 5 s (not after its idle time-out), and still answers a
// whole request on a new connection. The test moves itself into a network
// namespace of its own (root) so the controller binds the real ports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cfg_builder.h"
#include "platform/connhold.h"
#include "core/progstore/controller_proc.h"
#include "peers.h"
#include "support/loopback.h"
#include "sim/volumes.h"
#include "support/own_netns.h"
#include "support/soak.h"
#include "support/wait_until.h"
#include "tcp_pieces.h"
#include "tools/proglink/tcp_link.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;
using tcp_pieces::Answer;
using tcp_pieces::Client;
using tcp_pieces::SendPiece;

Bytes SrtpRead() {
  Bytes m(56, 0);
  m[0] = 2;
  m[2] = 7;
  m[9] = 1;
  m[31] = 0xC0;
  m[42] = 4;  // read
  m[43] = 8;  // %R
  m[46] = 1;  // one word
  return m;
}

// A controller on the root with every service of its port on: Modbus TCP, SRTP,
// the EtherNet/IP adapter and the HTTP server.
void StartWithEveryService(ControllerProc& ctl) {
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.General(0, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
  Bytes io = eth0.Bytes();
  for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
  ASSERT_EQ(DownloadWhole(link, {{0, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin")}, {5, io}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
}

TEST(ControllerOnTheNetwork, RequestsLeftHalfSentCloseTheirConnections) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_NO_FATAL_FAILURE(StartWithEveryService(ctl));
  const Bytes modbusRead = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  const Bytes registerSession = {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  const struct {
    const char* server;
    u16 port;
    Bytes whole;
    size_t answer;
  } cases[] = {
      {"Modbus TCP", 502, modbusRead, 11},
      {"SRTP", 18245, SrtpRead(), 56},
      {"EtherNet/IP", 44818, registerSession, 28},
  };
  for (const auto& c : cases) {
    int half = -1;
    // The port opens once the configuration is taken.
    ASSERT_TRUE(WaitUntil([&] { return (half = LoopbackConnect(c.port)) >= 0; })) << c.server;
    ASSERT_EQ(::send(half, c.whole.data(), c.whole.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(c.whole.size() / 2));
    // Closed well before the idle time-outs (60 s and more); the bound only
    // ends a test that would otherwise wait for them.
    u8 b;
    EXPECT_TRUE(WaitUntil([&] { return ::recv(half, &b, 1, MSG_DONTWAIT) == 0; }, std::chrono::seconds(40)))
        << c.server << ": the connection holding half a request stayed open";
    ::close(half);
    const int whole = LoopbackConnect(c.port);
    ASSERT_GE(whole, 0) << c.server;
    ASSERT_EQ(::send(whole, c.whole.data(), c.whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.whole.size()));
    timeval tv{60, 0};  // a bound only: a loaded machine answers late
    ::setsockopt(whole, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes got(c.answer);
    EXPECT_EQ(::recv(whole, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(c.answer)) << c.server;
    ::close(whole);
  }
}

// TCP is a byte stream: every server of the controller answers a request that
// comes in pieces, cut anywhere, and requests written together with the start of
// another, which it answers once its rest comes (the HTTP server's own test,
// http_e2e_test.cpp, sends its request in pieces).
TEST(ControllerOnTheNetwork, EveryServerAnswersRequestsInPiecesAndTogether) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_NO_FATAL_FAILURE(StartWithEveryService(ctl));
  Bytes challenge(28, 0);  // the programming link's challenge request: version 1, kind 32
  challenge[4] = 1;
  challenge[10] = 32;
  const struct {
    const char* server;
    u16 port;
    Bytes whole;
    std::vector<size_t> cuts;
    size_t answer;
  } cases[] = {
      {"Modbus TCP", 502, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, {1, 7, 11}, 11},
      {"SRTP", 18245, SrtpRead(), {1, 28, 55}, 56},
      {"EtherNet/IP", 44818, {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       {1, 14, 24, 27}, 28},
      {"programming link", 18501, challenge, {1, 14, 27}, 28},
  };
  for (const auto& c : cases) {
    const int fd = Client(c.port);
    ASSERT_GE(fd, 0) << c.server;
    size_t from = 0;
    for (const size_t cut : c.cuts) {
      ASSERT_TRUE(SendPiece(fd, c.whole, from, cut)) << c.server;
      from = cut;
    }
    ASSERT_TRUE(SendPiece(fd, c.whole, from, c.whole.size())) << c.server;
    EXPECT_EQ(Answer(fd, c.answer).size(), c.answer) << c.server << ": a request in " << c.cuts.size() + 1 << " pieces";
    // Two whole requests and the start of a third in one piece, its rest after.
    Bytes three = c.whole;
    three.insert(three.end(), c.whole.begin(), c.whole.end());
    three.insert(three.end(), c.whole.begin(), c.whole.end());
    const size_t split = 2 * c.whole.size() + c.cuts[c.cuts.size() / 2];
    ASSERT_TRUE(SendPiece(fd, three, 0, split)) << c.server;
    EXPECT_EQ(Answer(fd, 2 * c.answer).size(), 2 * c.answer) << c.server << ": the two whole requests";
    ASSERT_TRUE(SendPiece(fd, three, split, three.size())) << c.server;
    EXPECT_EQ(Answer(fd, c.answer).size(), c.answer) << c.server << ": the third, once its rest came";
    ::close(fd);
  }
}

// A write of one %R register with its value in the header (form 192).
Bytes SrtpWrite(u16 seq, u16 reg, u16 value) {
  Bytes m(56, 0);
  m[0] = 2;
  m[2] = static_cast<u8>(seq);
  m[9] = 1;
  m[31] = 0xC0;
  m[42] = 7;  // write
  m[43] = 8;  // %R
  m[44] = static_cast<u8>(reg - 1);
  m[45] = static_cast<u8>((reg - 1) >> 8);
  m[46] = 1;
  m[48] = static_cast<u8>(value);
  m[49] = static_cast<u8>(value >> 8);
  return m;
}
Bytes SrtpReadOf(u16 seq, u16 reg) {
  Bytes m = SrtpRead();
  m[2] = static_cast<u8>(seq);
  m[44] = static_cast<u8>(reg - 1);
  m[45] = static_cast<u8>((reg - 1) >> 8);
  return m;
}
u16 Word(const std::string& a, size_t at) { return static_cast<u16>(static_cast<u8>(a[at]) | static_cast<u8>(a[at + 1]) << 8); }

// Until the server closes the connection: the bytes it still sent, or nothing
// with *closed false when it kept it open past the bound.
std::string UntilClosed(int fd, bool* closed) {
  std::string got;
  *closed = WaitUntil(
      [&] {
        char buf[512];
        const ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0) got.append(buf, static_cast<size_t>(k));
        return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      std::chrono::seconds(30));
  return got;
}

// One stray byte behind a whole request, in its segment or alone, does not put
// the connection out of step: the next request's first bytes show it, the
// connection is closed with a console count, and the request is neither
// answered nor done. A new connection is served as before.
TEST(ControllerOnTheNetwork, AStrayByteClosesTheConnectionAndNothingBehindItIsAnsweredOrDone) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_NO_FATAL_FAILURE(StartWithEveryService(ctl));
  const Bytes registerSession = {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "the stray byte alone" : "the stray byte behind the request");
    // SRTP: %R810 = 1111, read back with a stray 02; then a write of 4660.
    int fd = Client(18245);
    ASSERT_GE(fd, 0);
    const Bytes set = SrtpWrite(1, 810, 1111);
    ASSERT_TRUE(SendPiece(fd, set, 0, set.size()));
    std::string a = Answer(fd, 56);
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(static_cast<u8>(a[31]), 0xD4);
    Bytes read = SrtpReadOf(2, 810);
    if (!alone) read.push_back(2);
    ASSERT_TRUE(SendPiece(fd, read, 0, read.size()));
    a = Answer(fd, 56);
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(Word(a, 44), 1111);
    if (alone) {
      ASSERT_TRUE(SendPiece(fd, {2}, 0, 1));
    }
    // A write and a read behind the stray byte, as a polling client sends them.
    Bytes write = SrtpWrite(3, 810, 4660);
    const Bytes again = SrtpReadOf(4, 810);
    write.insert(write.end(), again.begin(), again.end());
    ASSERT_EQ(::send(fd, write.data(), write.size(), MSG_NOSIGNAL), static_cast<ssize_t>(write.size()));
    bool closed = false;
    EXPECT_EQ(UntilClosed(fd, &closed).size(), 0u) << "SRTP answered bytes out of step";
    EXPECT_TRUE(closed) << "SRTP kept the connection out of step";
    ::close(fd);
    fd = Client(18245);
    const Bytes check = SrtpReadOf(5, 810);
    ASSERT_TRUE(SendPiece(fd, check, 0, check.size()));
    a = Answer(fd, 56);
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(Word(a, 44), 1111) << "the write behind the stray byte was done";
    ::close(fd);
    // EtherNet/IP: a stray zero byte after RegisterSession.
    fd = Client(44818);
    ASSERT_GE(fd, 0);
    Bytes reg = registerSession;
    if (!alone) reg.push_back(0);
    ASSERT_TRUE(SendPiece(fd, reg, 0, reg.size()));
    EXPECT_EQ(Answer(fd, 28).size(), 28u);
    if (alone) {
      ASSERT_TRUE(SendPiece(fd, {0}, 0, 1));
    }
    ASSERT_EQ(::send(fd, registerSession.data(), registerSession.size(), MSG_NOSIGNAL), 28);
    EXPECT_EQ(UntilClosed(fd, &closed).size(), 0u) << "EtherNet/IP answered bytes out of step";
    EXPECT_TRUE(closed) << "EtherNet/IP kept the session out of step";
    ::close(fd);
    fd = Client(44818);
    ASSERT_TRUE(SendPiece(fd, registerSession, 0, registerSession.size()));
    a = Answer(fd, 28);
    ASSERT_EQ(a.size(), 28u);
    EXPECT_EQ(Word(a, 24), 1) << "protocol version";
    ::close(fd);
  }
  const std::string console = ctl.Stderr();
  EXPECT_NE(console.find("SRTP on "), std::string::npos) << console;
  EXPECT_NE(console.find("EtherNet/IP on "), std::string::npos) << console;
  EXPECT_NE(console.find("its bytes are not a request"), std::string::npos) << console;
}

// Every slot held by clients that were answered, one more client whose first
// request comes in two segments 120 ms, 300 ms and 1 s apart, and a client that
// connects in the gap: the split request is finished and answered, not cut off
// for the waiting client.
TEST(ControllerOnTheNetwork, AFirstRequestInTwoSegmentsIsFinishedWhileAClientWaits) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_NO_FATAL_FAILURE(StartWithEveryService(ctl));
  const struct {
    const char* server;
    u16 port;
    int slots;
    Bytes whole;
    size_t answer;
  } cases[] = {
      {"Modbus TCP", 502, 16, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, 11},
      {"SRTP", 18245, 16, SrtpRead(), 56},
      {"EtherNet/IP", 44818, 2,
       {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 28},
  };
  for (const auto& c : cases) {
    for (const int gapMs : {120, 300, 1000}) {
      SCOPED_TRACE(std::string(c.server) + ", " + std::to_string(gapMs) + " ms");
      std::vector<int> held;
      for (int i = 0; i + 1 < c.slots; ++i) {
        held.push_back(Client(c.port));
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(::send(held.back(), c.whole.data(), c.whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.whole.size()));
        ASSERT_EQ(Answer(held.back(), c.answer).size(), c.answer) << i;
      }
      const int split = Client(c.port);
      ASSERT_GE(split, 0);
      const size_t cut = c.whole.size() / 2;
      ASSERT_TRUE(SendPiece(split, c.whole, 0, cut));
      const int waiting = Client(c.port);
      ASSERT_GE(waiting, 0);
      // The slow path's gap between the two segments: the behaviour under test.
      ::poll(nullptr, 0, gapMs);
      ASSERT_TRUE(SendPiece(split, c.whole, cut, c.whole.size()));
      EXPECT_EQ(Answer(split, c.answer).size(), c.answer) << "the split request was cut off";
      for (int fd : held) ::close(fd);
      ::close(split);
      ::close(waiting);
    }
  }
}

// How a crowd of clients treats a server.
enum class Shape {
  kBytes,          // a request's bytes, one a second, never the last
  kSilent,         // nothing at all
  kWholeThenHalf,  // a whole request and half the next as it connects, then nothing
  kNeverReads,     // requests as fast as the server takes them, no answer ever read
};
const char* Name(Shape s) {
  switch (s) {
    case Shape::kBytes: return "byte tricklers";
    case Shape::kSilent: return "silent clients";
    case Shape::kWholeThenHalf: return "whole-then-half clients";
    case Shape::kNeverReads: return "clients that never read";
  }
  return "?";
}

// `n` connections of one shape to a port of the loopback, played by a thread of
// their own until the object ends; a connection the server closes is made again
// at once, as an attacker would. Ready once every connection has done its part:
// connected and sent what its shape sends first (those that never read: two
// hundred requests, or until the server stopped taking them or closed them).
class Crowd {
 public:
  Crowd(Shape shape, uint16_t port, const Bytes& request, int n)
      : shape_(shape), port_(port), request_(request), n_(n), thread_([this] { Run(); }) {}
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
  }
  bool Ready() const { return ready_; }
  int Done() const { return done_; }
  int Reconnects() const { return reconnects_; }

 private:
  struct Conn {
    int fd;
    std::chrono::steady_clock::time_point next;
    size_t sent;
    bool done;  // did its part
  };
  Conn Open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (shape_ == Shape::kNeverReads) {
      // A small window: the answers it leaves unread fill it soon.
      const int size = 2048;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return {fd, std::chrono::steady_clock::now(), 0, shape_ == Shape::kSilent};
  }
  // False once the server ended the connection.
  bool Step(Conn& c) {
    pollfd p{c.fd, static_cast<short>(POLLOUT | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) != 1) return true;  // still connecting
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    const auto now = std::chrono::steady_clock::now();
    switch (shape_) {
      case Shape::kSilent: break;
      case Shape::kBytes:
        if (now >= c.next && c.sent + 1 < request_.size() && ::send(c.fd, &request_[c.sent], 1, MSG_NOSIGNAL) == 1) {
          ++c.sent;
          c.done = true;
          c.next = now + std::chrono::seconds(1);
        }
        break;
      case Shape::kWholeThenHalf:
        if (!c.sent) {
          Bytes b = request_;
          b.insert(b.end(), request_.begin(), request_.begin() + static_cast<long>(request_.size() / 2));
          if (::send(c.fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size())) c.sent = b.size();
          c.done = c.sent != 0;
        }
        break;
      case Shape::kNeverReads:
        for (int k = 0; k < 64; ++k) {
          const ssize_t r = ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.done = true;  // the server stopped taking them
            break;
          }
          if (r < 0) return false;
          // Two hundred requests sent, their answers left unread.
          c.sent += static_cast<size_t>(r);
          c.done = c.done || c.sent >= 200 * request_.size();
        }
        break;
    }
    return true;
  }
  void Run() {
    while (!stop_) {
      while (static_cast<int>(conns_.size()) < n_) conns_.push_back(Open());
      int done = 0;
      for (Conn& c : conns_) {
        if (!Step(c)) {
          ::close(c.fd);
          c = Open();
          c.done = true;  // it was closed for what it did
          ++reconnects_;
        }
        done += c.done ? 1 : 0;
      }
      done_ = done;
      if (done == n_) ready_ = true;
      ::poll(nullptr, 0, 20);
    }
  }
  const Shape shape_;
  const uint16_t port_;
  const Bytes request_;
  const int n_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<int> reconnects_{0}, done_{0};
  std::thread thread_;
};

// Milliseconds a fresh client takes from its connect to the whole answer of its
// request; -1 when it got none (the bound only ends a hung case).
long ServedInMs(uint16_t port, const Bytes& request, size_t answer) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long ms = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got(answer, '\0');
    if (::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(answer))
      ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start)
                                 .count());
  }
  ::close(fd);
  return ms;
}

// A server of the controller as the crowds and the fresh client meet it.
struct CrowdedServer {
  const char* server;
  u16 port;
  Bytes request;
  size_t answer;  // the bytes of its answer a fresh client waits for
};

Bytes Text(const char* t) { return Bytes(t, t + std::strlen(t)); }

// The answer on `port` to `request` up to the server's close (or its first 4 KiB).
std::string Ask(u16 port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};  // a bound only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while (got.size() < sizeof buf && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// The example's program on a controller with a card, its I/O configuration
// (item 5) replaced by `io` when one is given.
void StartTheExample(TempRoot& root, ControllerProc& ctl, const Bytes& io = {}) {
  std::filesystem::create_directories(root.path("/sim"));
  std::ofstream(root.path("/sim/board.conf")) << "io_slot0=0xA20F\n";
  std::string error;
  ASSERT_TRUE(SimVolume_Insert(0, true, &error)) << error;
  std::filesystem::create_directories(root.path("/sim/cards/sd/Tovia/wwwroot"));
  ASSERT_TRUE(ctl.Start());
  std::vector<std::pair<uint8_t, Bytes>> items;
  for (const auto& e : std::filesystem::directory_iterator(EXAMPLE_DIR)) {
    int n = -1;
    if (std::sscanf(e.path().filename().c_str(), "item-%d.bin", &n) == 1)
      items.push_back({static_cast<uint8_t>(n), n == 5 && !io.empty() ? io : ReadFileBytes(e.path())});
  }
  std::sort(items.begin(), items.end());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  link.SetTimeoutMs(60000);  // a bound only: a loaded machine answers late
  ASSERT_EQ(DownloadWhole(link, items), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
}

// Crowds of every shape on each server: a fresh client whose request is whole is
// served within 2.5 s beside them, and the port within 5 s once they left. 32 of
// each by default, 64 too with CONTROLLER_SOAK=1; 16 that never read.
void CrowdsCostAWholeRequestLittle(const std::vector<CrowdedServer>& servers) {
  std::vector<std::pair<Shape, int>> crowds;
  for (const int n : Soak() ? std::vector<int>{32, 64} : std::vector<int>{32})
    for (const Shape shape : {Shape::kBytes, Shape::kSilent, Shape::kWholeThenHalf}) crowds.push_back({shape, n});
  crowds.push_back({Shape::kNeverReads, 16});
  for (const auto& sv : servers) {
    // The port opens once the configuration is taken.
    ASSERT_TRUE(WaitUntil([&] { return ServedInMs(sv.port, sv.request, sv.answer) >= 0; })) << sv.server;
    for (const auto& [shape, n] : crowds) {
      SCOPED_TRACE(std::string(sv.server) + " beside " + std::to_string(n) + " " + Name(shape));
      long beside = -1;
      {
        Crowd crowd(shape, sv.port, sv.request, n);
        ASSERT_TRUE(WaitUntil([&] { return crowd.Ready(); })) << "the crowd could not do its part: " << crowd.Done()
                                                              << " did, " << crowd.Reconnects() << " reconnects";
        beside = ServedInMs(sv.port, sv.request, sv.answer);
      }
      const long after = ServedInMs(sv.port, sv.request, sv.answer);
      std::printf("%s beside %d %s: served in %ld ms; after they left in %ld ms\n", sv.server, n, Name(shape), beside,
                  after);
      EXPECT_GE(beside, 0) << "not served beside them";
      EXPECT_LE(beside, 2500) << "served late beside them";
      EXPECT_GE(after, 0) << "not served after they left";
      EXPECT_LE(after, 5000) << "served late after they left";
    }
  }
}

// Every TCP server of a port whose settings turn every service on, the
// controller's own HTTP server on port 80 among them (the example's screens
// are there: without them the web server would keep port 80).
TEST(ControllerOnTheNetwork, CrowdsThatTrickleSayNothingOrNeverReadCostAWholeRequestLittle) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.General(0, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
  Bytes io = eth0.Bytes();
  for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
  ASSERT_NO_FATAL_FAILURE(StartTheExample(root, ctl, io));
  Bytes challenge(28, 0);  // the programming link's challenge request
  challenge[4] = 1;
  challenge[10] = 32;
  const char* page = "GET /readreg.htm?reg-R1 HTTP/1.0\r\n\r\n";
  // Port 80 is the own HTTP server's once its register page answers.
  ASSERT_TRUE(WaitUntil([&] { return Ask(80, page).find("<body>") != std::string::npos; })) << Ask(80, page);
  CrowdsCostAWholeRequestLittle({
      {"Modbus TCP", 502, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, 11},
      {"SRTP", 18245, SrtpRead(), 56},
      {"EtherNet/IP", 44818, {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 28},
      {"programming link", 18501, challenge, 28},
      {"HTTP server", 80, Text(page), std::strlen("HTTP/1.0 200 ")},
  });
}

// The web server on port 80 of the example as tools/start.sh runs it (its
// settings leave HTTP to it). Unlike the servers above it is never full here: it
// holds connections for half the files the controller may open (2048 of its 4096,
// some 140 of which the controller holds itself), so these crowds test its
// closing of trickled and silent connections, not its choice. That choice, when
// every place is taken or no descriptor is left, is the one rule every server
// keeps; the web server's use of it is tested on the server itself
// (Conns.TheConnectionSilentLongestGivesWayWhenAllAreTaken with three places,
// Conns.OutOfDescriptorsTheListenerRestsInsteadOfSpinning).
TEST(ControllerOnTheNetwork, CrowdsThatTrickleSayNothingOrNeverReadCostTheWebServerLittle) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_NO_FATAL_FAILURE(StartTheExample(root, ctl));
  const char* info = "POST /Tovia/?info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The web server starts after the main loop's first hundred passes.
  ASSERT_TRUE(WaitUntil([&] { return Ask(80, info).find("scada") != std::string::npos; })) << Ask(80, info);
  CrowdsCostAWholeRequestLittle({
      {"web server", 80, Text("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), std::strlen("HTTP/1.1 200 ")},
  });
}

// Every record of a server held by working clients (as many as it serves and
// its four spare records, each having sent a whole request and read its answer):
// a tool that connects for one read beside them before (mbpoll on Modbus TCP)
// is answered; the next client waits in the listen queue while every working
// client is answered again, none closed for it, and is answered as soon as one
// leaves.
TEST(ControllerOnTheNetwork, WorkingClientsHoldTheirPlacesAndANewcomerWaitsItsTurn) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_NO_FATAL_FAILURE(StartWithEveryService(ctl));
  const struct {
    const char* server;
    u16 port;
    u32 served;
    Bytes first, again;  // the first request of a client, and the one it asks again
    size_t firstAnswer, againAnswer;
  } cases[] = {
      {"Modbus TCP", 502, 16, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, {0, 2, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, 11, 11},
      {"SRTP", 18245, 16, SrtpRead(), SrtpRead(), 56, 56},
      {"EtherNet/IP", 44818, 2, {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 28, 24 + 26},
  };
  const auto ask = [](int fd, const Bytes& req, size_t answer) {
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
           Answer(fd, answer).size() == answer;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::vector<int> working;
    for (u32 i = 0; i < c.served; ++i) {
      working.push_back(Client(c.port));
      ASSERT_TRUE(ask(working.back(), c.first, c.firstAnswer)) << i;
    }
    if (c.port == 502 && HavePeer("/usr/bin/mbpoll")) {
      for (int k = 0; k < 3; ++k) {
        std::string out;
        EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-t", "4", "-r", "1", "-c", "1", "-1", "-o", "10",
                           "127.0.0.1"},
                          [] {}, &out),
                  0)
            << out;
      }
    } else {
      for (int k = 0; k < 3; ++k) EXPECT_GE(ServedInMs(c.port, c.first, c.firstAnswer), 0) << "a one-shot client";
    }
    for (int i = 0; i < static_cast<int>(CONN_SPARE_RECORDS); ++i) {
      working.push_back(Client(c.port));
      ASSERT_TRUE(ask(working.back(), c.first, c.firstAnswer)) << "the spare record " << i;
    }
    const int late = Client(c.port);
    ASSERT_GE(late, 0);
    ASSERT_EQ(::send(late, c.first.data(), c.first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.first.size()));
    for (size_t i = 0; i < working.size(); ++i) EXPECT_TRUE(ask(working[i], c.again, c.againAnswer)) << "client " << i;
    u8 b;
    EXPECT_LT(::recv(late, &b, 1, MSG_DONTWAIT), 0) << "the newcomer was answered beside every record's working client";
    ::close(working.front());
    EXPECT_EQ(Answer(late, c.firstAnswer).size(), c.firstAnswer) << "not served once a client left";
    for (size_t i = 1; i < working.size(); ++i) ::close(working[i]);
    ::close(late);
  }
}

}  // namespace
