// The running controller's TCP servers and a client that sends half a request
// and then nothing more: each server closes that connection once the request
// has been half sent for 5 s (not after its idle time-out), and still answers a
// whole request on a new connection. The test moves itself into a network
// namespace of its own (root) so the controller binds the real ports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cfg_builder.h"
#include "core/progstore/controller_proc.h"
#include "support/loopback.h"
#include "support/own_netns.h"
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
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  ASSERT_EQ(link.CommLock(true), Status::Ok);
  ASSERT_EQ(link.Download(0, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin"), {}, nullptr), Status::Ok);
  ASSERT_EQ(link.Download(5, io, {}, nullptr), Status::Ok);
  ASSERT_EQ(link.CommLock(false), Status::Ok);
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

}  // namespace
