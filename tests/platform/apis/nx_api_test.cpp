/*
 * Runs the NX network calls against real kernel sockets: packet pools, TCP, UDP, multicast, ping
 * and interface setup. The NxTest fixture makes a packet pool and a loopback NX_IP; its tests open
 * sockets through the calls and talk to them from plain peer sockets or from socat. The tests call
 * EnetThread() themselves as one poller pass, so they decide when the kernel's events are looked
 * at. Since a loaded host may deliver late, they first wait until the kernel holds the event, then
 * run a pass and check. Tests that need interfaces of their own run in a forked child in a new
 * network namespace and report by exit code.
 */
#include "platform/nx_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/bg_proc.h"
#include "platform/pollset.h"
#include "platform/iobatch.h"
#include "platform/system.h"
#include "support/free_port.h"
#include "support/wait_until.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace nx_api_test {

namespace {

constexpr u32 kLoopback = 0x7F000001;

u32 FreePort() { return FreeLoopbackPort(SOCK_STREAM); }

// Takes the port in host order and as a u32, as the NX calls do, and narrows it to the 16 bits a
// sockaddr holds.
sockaddr_in LoopbackAt(u32 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(static_cast<u16>(port));
  return a;
}

// A plain blocking peer on loopback.
int PeerConnect(u32 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAt(port);
  // On loopback connect() returns once the listening socket's queue has taken the connection,
  // before an accept. That is why one thread can connect a peer first and accept it afterwards.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Tests use the -1 as an answer too: it tells that nobody listens on the port yet, or no
    // longer.
    return -1;
  }
  return fd;
}

// Accepts once the kernel has queued the connection on the listening descriptor:
// a loaded host may finish the handshake after the peer's connect() returned.
u32 AcceptQueued(NX_TCP_SOCKET* s) {
  // Polls the listening descriptor, which sockets that relisten on the port share, and not
  // acceptedFd. The zero timeout makes each look return at once; WaitUntil does the repeating.
  WaitUntil([&] {
    pollfd p{s->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  });
  return _nx_tcp_server_socket_accept(s, NX_WAIT_FOREVER);
}

// The shell's status is 0 when it finds the name. The name goes into the command unquoted, so pass
// plain program names.
bool HaveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Declared ahead because ServeMany() passes it to listen; the body needs g_lastListen, which comes
// after the fixture.
void OnListen(NX_TCP_SOCKET* s, u32);

// Gives every NxTest test a new pool and a new loopback interface, with helpers that fill packets,
// connect peers and run passes. The pool's storage is a member, so packets taken from it must not
// be used after the test ends.
class NxTest : public ::testing::Test {
 protected:
  // Room for 32 packets: a slot of 1700 bytes holds the 1536 of payload and leaves 164 for the
  // NX_PACKET header. The alignment is there because the headers are placed directly in these
  // bytes.
  alignas(8) u8 memory[32 * 1700];
  NX_PACKET_POOL pool{};
  NX_IP ip{};

  // SIGPIPE is ignored so that a send to a peer that has closed returns an error instead of ending
  // the test process. The pool must exist before the interface, which is given it as its default.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(_nx_packet_pool_create(&pool, "pool", 1536, memory, sizeof memory), NX_SUCCESS);
    ASSERT_EQ(_nx_ip_create(&ip, "lo", kLoopback, 0xFF000000, &pool), NX_SUCCESS);
  }
  void TearDown() override {
    // Tests keep their sockets on the stack, while this table outlives them. An entry left behind
    // could point at a dead socket in the next test's pass.
    for (auto& e : ConnSock) e = nullptr;
  }

  // Returns null, with a failure recorded, when the pool is empty. It uses EXPECT because ASSERT
  // cannot return from a function that has a result. The caller hands the packet to a send call
  // and does not release it itself.
  NX_PACKET* Packet(const std::string& text) {
    NX_PACKET* p = nullptr;
    EXPECT_EQ(_nx_packet_allocate(&pool, &p, 0, NX_NO_WAIT), NX_SUCCESS);
    if (p) {
      EXPECT_EQ(_nx_packet_data_append(p, text.data(), static_cast<u32>(text.size()), &pool, 0), NX_SUCCESS);
    }
    return p;
  }

  // `n` server sockets on `port` (the first listens, the others relisten), each
  // told of its data by `onData`, with a peer connected and accepted.
  void ServeMany(u32 port, NX_TCP_SOCKET* socks, int n, NxTcpCallback onData, int* peers) {
    // An ASSERT that fails in here returns from this helper alone. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that their test stops as well.
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(_nx_tcp_socket_create(&ip, &socks[i], "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
      // The first socket has to open the port before the others can relisten on it, so index 0
      // must come first.
      const u32 st = i == 0 ? _nx_tcp_server_socket_listen(&ip, port, &socks[0], 5, OnListen)
                            : _nx_tcp_server_socket_relisten(&ip, port, &socks[i]);
      ASSERT_EQ(st, NX_SUCCESS);
      // Set before the peer connects, so no data can arrive while the socket has no callback.
      _nx_tcp_socket_receive_notify(&socks[i], onData);
      // Each peer is accepted before the next one connects. So peers[i] is the far end of
      // socks[i], and the listen queue of 5 is enough even for 70 connections.
      peers[i] = PeerConnect(port);
      ASSERT_EQ(AcceptQueued(&socks[i]), NX_SUCCESS);
    }
  }
  // Each peer sends `what`, its index and ';', until it has reached the server.
  static void SendEach(const int* peers, int n, const std::string& what) {
    for (int i = 0; i < n; ++i) {
      // With "a" and index 3 the text is "a3;". The index shows whose data was received, and the
      // ';' marks where one text ends.
      const std::string text = what + std::to_string(i) + ";";
      ASSERT_EQ(::send(peers[i], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // Sending and waiting are two loops, so the peers' data travels at the same time and is all on
    // the server side when this returns. A single pass can then find every connection ready.
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(WaitUntil([&] {
        int unacked = -1;
        // SIOCOUTQ counts the bytes the other end has not yet acknowledged. At 0 the data sits in
        // the server socket's receive queue, whether or not the server has read it.
        return ::ioctl(peers[i], SIOCOUTQ, &unacked) == 0 && unacked == 0;
      }));
    }
  }

  // Runs poller passes until `done` (the peer is a process of its own).
  template <typename F>
  bool PollUntil(F done) {
    // The pass runs before each check, so `done` sees what that pass found. At least one pass is
    // made even if `done` would hold already.
    return WaitUntil([&] {
      EnetThread();
      return done();
    });
  }
};

TEST_F(NxTest, PacketPoolCarvesAllocatesAndReleases) {
  // Three slots of header and 64 bytes of payload, and 10 bytes over. The rest is too small for a
  // packet and must not be counted, so the total is 3.
  alignas(8) u8 small[3 * (sizeof(NX_PACKET) + 64) + 10];
  NX_PACKET_POOL p{};
  ASSERT_EQ(_nx_packet_pool_create(&p, "small", 64, small, sizeof small), NX_SUCCESS);
  EXPECT_EQ(p.nx_packet_pool_total, 3u);
  NX_PACKET* a[4] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(_nx_packet_allocate(&p, &a[i], 0, 0), NX_SUCCESS);
  EXPECT_LT(a[0], a[1]) << "memory order";
  // The fourth request finds all three packets out. It must fail and leave the caller's pointer
  // null.
  EXPECT_EQ(_nx_packet_allocate(&p, &a[3], 0, 0), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(a[3], nullptr);
  EXPECT_EQ(_nx_packet_data_append(a[0], "abc", 3, &p, 0), NX_SUCCESS);
  EXPECT_EQ(a[0]->nx_packet_length, 3u);
  std::vector<u8> big(65);
  // 65 bytes do not fit the 64 of payload, and with all three packets handed out there is no free
  // one to take the rest.
  EXPECT_EQ(_nx_packet_data_append(a[1], big.data(), 65, &p, 0), NX_NOT_SUCCESSFUL) << "past the payload";
  NX_PACKET* copy = nullptr;
  EXPECT_EQ(_nx_packet_copy(a[0], &copy, &p, 0), NX_NOT_SUCCESSFUL) << "pool empty";
  EXPECT_EQ(_nx_packet_release(a[2]), NX_SUCCESS);
  // a[1] is still empty, which shows that the refused append wrote no part of its 65 bytes. a[2]
  // was released first so that an empty pool cannot be the reason for the failure.
  EXPECT_EQ(_nx_packet_copy(a[1], &copy, &p, 0), NX_INVALID_PACKET) << "empty source";
  // Needs the one free packet, the former a[2]; the failed copy above must therefore not have kept
  // it.
  ASSERT_EQ(_nx_packet_copy(a[0], &copy, &p, 0), NX_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->nx_packet_prepend_ptr), copy->nx_packet_length), "abc");
  EXPECT_EQ(_nx_packet_release(a[0]), NX_SUCCESS);
  // Reading a released packet works here because its header stays in `small`, which lives until
  // the test ends.
  EXPECT_EQ(a[0]->nx_packet_state, NX_PACKET_FREE);
  EXPECT_EQ(_nx_packet_data_append(a[0], "x", 1, &p, 0), NX_NOT_SUCCESSFUL) << "not allocated";
}

TEST_F(NxTest, PacketPoolCountsAndRefillsLowestFirst) {
  alignas(8) u8 mem[5 * (sizeof(NX_PACKET) + 32)];
  NX_PACKET_POOL p{};
  ASSERT_EQ(_nx_packet_pool_create(&p, "five", 32, mem, sizeof mem), NX_SUCCESS);
  ASSERT_EQ(p.nx_packet_pool_total, 5u);
  NX_PACKET* a[5] = {};
  for (auto& x : a) ASSERT_EQ(_nx_packet_allocate(&p, &x, 0, 0), NX_SUCCESS);
  EXPECT_EQ(p.nx_packet_pool_available, 0u);
  // Released out of order (one of them twice): the lowest free packet is handed out first.
  _nx_packet_release(a[3]);
  _nx_packet_release(a[1]);
  // a[3] is free already, so this release changes the error count and not the free count: two
  // packets are available, not three.
  _nx_packet_release(a[3]);
  EXPECT_EQ(p.nx_packet_pool_available, 2u) << "a second release is not counted";
  EXPECT_EQ(p.nx_packet_pool_invalid_releases, 1u) << "... but kept in the statistics";
  NX_PACKET* b = nullptr;
  ASSERT_EQ(_nx_packet_allocate(&p, &b, 0, 0), NX_SUCCESS);
  // a[3] was released before a[1], yet a[1] comes out first: the address decides, not the order of
  // release.
  EXPECT_EQ(b, a[1]);
  ASSERT_EQ(_nx_packet_allocate(&p, &b, 0, 0), NX_SUCCESS);
  EXPECT_EQ(b, a[3]);
  EXPECT_EQ(_nx_packet_allocate(&p, &b, 0, 0), NX_NOT_SUCCESSFUL);
  // Asks to wait, but this test has no other thread that could release a packet. The call still
  // fails, and it counts both as an empty request and as a suspension, which gives 2 and 1 below.
  EXPECT_EQ(_nx_packet_allocate(&p, &b, 0, 5000), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(p.nx_packet_pool_available, 0u);
  EXPECT_EQ(p.nx_packet_pool_empty_requests, 2u);
  EXPECT_EQ(p.nx_packet_pool_empty_suspensions, 1u) << "only the one that asked to wait";
  _nx_packet_release(a[4]);
  _nx_packet_release(a[0]);
  ASSERT_EQ(_nx_packet_allocate(&p, &b, 0, 0), NX_SUCCESS);
  EXPECT_EQ(b, a[0]);
  ASSERT_EQ(_nx_packet_allocate(&p, &b, 0, 0), NX_SUCCESS);
  EXPECT_EQ(b, a[4]);
  // All five packets are out at this point: a[2] was never released and the other four have been
  // handed out again. So each release here is a valid one and the count returns to 5.
  for (auto* x : a) _nx_packet_release(x);
  EXPECT_EQ(p.nx_packet_pool_available, 5u);
}

// The callbacks get no argument of the test's own, so they report through these globals. A test
// resets the one it checks just before the event it waits for.
NX_TCP_SOCKET* g_lastListen = nullptr;
int g_disconnects = 0;
void OnListen(NX_TCP_SOCKET* s, u32) { g_lastListen = s; }
void OnDisconnect(NX_TCP_SOCKET*) { ++g_disconnects; }

TEST_F(NxTest, EchoServerAnswersSocat) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed (tools/deps.sh installs it)";
  const u32 port = FreePort();
  NX_TCP_SOCKET server{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &server, "echo", 0, 0, 64, 8192, nullptr, OnDisconnect), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &server, 5, OnListen), NX_SUCCESS);
  EXPECT_EQ(server.state, NX_TCP_LISTEN_STATE);
  // The client's input stays open until the answer is back, however slow the host.
  int toClient[2], fromClient[2];
  ASSERT_EQ(::pipe(toClient), 0);
  ASSERT_EQ(::pipe(fromClient), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads its standard input from one pipe and writes its output to the other; socat's
  // "-" joins both to the TCP connection.
  posix_spawn_file_actions_adddup2(&fa, toClient[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromClient[1], 1);
  // The child must not keep the write end of its own input pipe. With a copy open it would never
  // see end of file when the test closes its end.
  posix_spawn_file_actions_addclose(&fa, toClient[1]);
  posix_spawn_file_actions_addclose(&fa, fromClient[0]);
  const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
  const char* argv[] = {"socat", "-", target.c_str(), nullptr};
  pid_t client = -1;
  // Cleared before the client starts, so the value seen later can only come from this client's
  // connection.
  g_lastListen = nullptr;
  ASSERT_EQ(posix_spawnp(&client, "socat", &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toClient[0]);
  ::close(fromClient[1]);
  // No accept is needed first: the pipe holds the 15 bytes until socat has connected and passes
  // them on.
  ASSERT_EQ(::write(toClient[1], "ping over socat", 15), 15);
  ASSERT_TRUE(PollUntil([&] { return g_lastListen == &server; }));
  // NX_IN_PROGRESS is no failure here. The state is established right after the call, and data can
  // be received and sent.
  EXPECT_EQ(_nx_tcp_server_socket_accept(&server, NX_NO_WAIT), NX_IN_PROGRESS) << "accepted all the same";
  EXPECT_EQ(server.state, NX_TCP_ESTABLISHED);
  EXPECT_EQ(server.peerAddress, kLoopback);
  std::string got;
  // TCP keeps no message borders, so the 15 bytes may come in several packets. They are gathered
  // until all are there, and each packet goes back to the pool at once.
  ASSERT_TRUE(PollUntil([&] {
    NX_PACKET* p = nullptr;
    if (_nx_tcp_socket_receive(&server, &p, NX_NO_WAIT) == NX_SUCCESS) {
      got.append(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
      _nx_packet_release(p);
    }
    return got.size() >= 15;
  }));
  EXPECT_EQ(_nx_tcp_socket_send(&server, Packet(got), NX_NO_WAIT), NX_SUCCESS);
  std::string echo;
  ::fcntl(fromClient[0], F_SETFL, O_NONBLOCK);
  // The descriptor does not block: -1 means nothing yet and the wait goes on, while 0 means that
  // socat has closed its output, so waiting longer is useless.
  WaitUntil([&] {
    char buf[64];
    const ssize_t n = ::read(fromClient[0], buf, sizeof buf);
    if (n > 0) echo.append(buf, static_cast<size_t>(n));
    return echo.size() >= 15 || n == 0;
  });
  ::close(toClient[1]);
  ::close(fromClient[0]);
  ::kill(client, SIGTERM);
  ::waitpid(client, nullptr, 0);
  EXPECT_EQ(echo, "ping over socat");
  // Deleting takes two steps for a server socket. The first call ends the accepted connection and
  // leaves the socket listening, the second closes the listener.
  EXPECT_EQ(_nx_tcp_socket_delete(&server), NX_SUCCESS);
  EXPECT_EQ(server.state, NX_TCP_LISTEN_STATE) << "the connection closes, the server listens on";
  EXPECT_EQ(_nx_tcp_socket_delete(&server), NX_SUCCESS);
  EXPECT_EQ(server.state, NX_TCP_CLOSED);
}

TEST_F(NxTest, ClientTalksToSocatEcho) {
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed (tools/deps.sh installs it)";
  const u32 port = FreePort();
  // "fork" makes socat serve each connection in a child and listen on. Without it the probe below
  // would use up the one connection socat accepts. PIPE sends back whatever it is sent.
  BgProc echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
  int probe = -1;
  ASSERT_TRUE(WaitUntil([&] { return (probe = PeerConnect(port)) >= 0; }));  // socat may still be starting
  ::close(probe);
  NX_TCP_SOCKET c{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &c, "client", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  // A client has to be bound before it connects, even if the port does not matter; a second bind
  // is refused.
  ASSERT_EQ(_nx_tcp_client_socket_bind(&c, NX_ANY_PORT, NX_WAIT_FOREVER), NX_SUCCESS);
  EXPECT_EQ(_nx_tcp_client_socket_bind(&c, NX_ANY_PORT, 0), NX_ALREADY_BOUND);
  const u32 st = _nx_tcp_client_socket_connect(&c, kLoopback, port, NX_NO_WAIT);
  // Without waiting, the connect may be complete or still under way. Both are accepted, and the
  // passes that follow bring the state to established.
  ASSERT_TRUE(st == NX_SUCCESS || st == NX_IN_PROGRESS) << st;
  ASSERT_TRUE(PollUntil([&] { return c.state == NX_TCP_ESTABLISHED; }));
  EXPECT_EQ(_nx_tcp_client_socket_connect(&c, kLoopback, port, 0), NX_SUCCESS) << "already established";
  // The port cannot be given up while the connection is open.
  EXPECT_EQ(_nx_tcp_client_socket_unbind(&c), NX_NOT_CLOSED);
  EXPECT_EQ(_nx_tcp_socket_send(&c, Packet("round trip"), 0), NX_SUCCESS);
  std::string got;
  ASSERT_TRUE(PollUntil([&] {
    NX_PACKET* p = nullptr;
    if (_nx_tcp_socket_receive(&c, &p, 0) == NX_SUCCESS) {
      got.append(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
      _nx_packet_release(p);
    }
    return got.size() >= 10;
  }));
  EXPECT_EQ(got, "round trip");
  _nx_tcp_socket_delete(&c);
  // The delete has already given up the binding, so nothing is left to unbind.
  EXPECT_EQ(_nx_tcp_client_socket_unbind(&c), NX_NOT_BOUND);
}

TEST_F(NxTest, ConnectWithWaitIsNotEstablishedBeforeItIs) {
  const u32 port = FreePort();  // nobody listens
  NX_TCP_SOCKET c{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &c, "c", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  EXPECT_EQ(_nx_tcp_client_socket_connect(&c, kLoopback, port, 100), NX_NOT_BOUND);
  ASSERT_EQ(_nx_tcp_client_socket_bind(&c, NX_ANY_PORT, 0), NX_SUCCESS);
  // With nobody listening the kernel refuses the connection. Even a call that may wait forever
  // must not report success for it; which other status it returns is left open.
  const u32 st = _nx_tcp_client_socket_connect(&c, kLoopback, port, NX_WAIT_FOREVER);
  EXPECT_NE(st, NX_SUCCESS);
  EXPECT_NE(c.state, NX_TCP_ESTABLISHED);
  // A connect that failed also makes its descriptor writable. These passes check that the poller
  // does not take that for an established connection.
  for (int i = 0; i < 20; ++i) EnetThread();
  EXPECT_NE(c.state, NX_TCP_ESTABLISHED);
  _nx_tcp_socket_delete(&c);
}

TEST_F(NxTest, RelistenSharesOneDescriptorAndEachAccepts) {
  const u32 port = FreePort();
  NX_TCP_SOCKET s[4]{};
  for (auto& sock : s) ASSERT_EQ(_nx_tcp_socket_create(&ip, &sock, "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s[0], 5, OnListen), NX_SUCCESS);
  EXPECT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s[0], 5, OnListen), NX_NOT_CLOSED);
  for (int i = 1; i < 4; ++i) {
    ASSERT_EQ(_nx_tcp_server_socket_relisten(&ip, port, &s[i]), NX_SUCCESS);
    // Relistening opens no second listener: all four sockets hold the same listening descriptor.
    EXPECT_EQ(s[i].fd, s[0].fd);
  }
  std::vector<int> peers;
  // All four connect before the first accept, so the kernel queues them in this order. s[i] then
  // gets peers[i], which the answers below rely on.
  for (int i = 0; i < 4; ++i) peers.push_back(PeerConnect(port));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(AcceptQueued(&s[i]), NX_SUCCESS) << i;
    EXPECT_GE(s[i].acceptedFd, 0);
  }
  for (int i = 1; i < 4; ++i) EXPECT_NE(s[i].acceptedFd, s[0].acceptedFd);
  // Each answers its own client.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(_nx_tcp_socket_send(&s[i], Packet(std::to_string(i)), 0), NX_SUCCESS);
  for (int i = 0; i < 4; ++i) {
    char c = 0;
    // Reads one byte and blocks until it is there. '0' + i matches the text because the indexes
    // stay below 10.
    ASSERT_EQ(::recv(peers[i], &c, 1, 0), 1);
    EXPECT_EQ(c, '0' + i);
  }
  // Unaccept ends the connection and keeps the socket listening. The second call has no connection
  // left to end and fails.
  EXPECT_EQ(_nx_tcp_server_socket_unaccept(&s[1]), NX_SUCCESS);
  EXPECT_EQ(s[1].state, NX_TCP_LISTEN_STATE);
  EXPECT_EQ(_nx_tcp_server_socket_unaccept(&s[1]), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(_nx_tcp_server_socket_accept(&s[1], 0), NX_NOT_SUCCESSFUL) << "nobody waits";
  // Unlisten works on the port and not on one socket: it closes all four, the three still
  // connected and s[1], which was listening.
  _nx_tcp_server_socket_unlisten(&ip, port);
  for (auto& sock : s) EXPECT_EQ(sock.state, NX_TCP_CLOSED);
  EXPECT_LT(PeerConnect(port), 0) << "no longer listening";
  for (int fd : peers) ::close(fd);
}

TEST_F(NxTest, PeerCloseIsSeenInOneStep) {
  const u32 port = FreePort();
  NX_TCP_SOCKET s{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &s, "srv", 0, 0, 64, 8192, nullptr, OnDisconnect), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s, 5, OnListen), NX_SUCCESS);
  const int peer = PeerConnect(port);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  // Reset after the accept, so the count holds nothing but this peer's close.
  g_disconnects = 0;
  ::close(peer);
  // The peer's FIN has reached the server socket (a loaded host may deliver it late).
  ASSERT_TRUE(WaitUntil([&] {
    pollfd p{s.acceptedFd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  // One pass must do the whole step: the state changes and the disconnect callback runs once.
  EnetThread();
  EXPECT_EQ(s.state, NX_TCP_CLOSE_WAIT);
  EXPECT_EQ(g_disconnects, 1);
  NX_PACKET* p = nullptr;
  EXPECT_EQ(_nx_tcp_socket_receive(&s, &p, 0), NX_NO_PACKET);
  EXPECT_EQ(p, nullptr);
  _nx_tcp_socket_delete(&s);
  // Delete has dropped the connection only, so the port still has to be closed by the unlisten
  // below.
  EXPECT_EQ(s.state, NX_TCP_LISTEN_STATE) << "a server socket goes back to listening";
  _nx_tcp_server_socket_unlisten(&ip, port);
}

// Passes whose looks found nothing keep no stale answer: whatever arrives after
// them, the next pass sees it (a pass that skips its look must keep this).
TEST_F(NxTest, WhatArrivesAfterIdlePassesIsSeenByTheNextPass) {
  // `arrive` is a plain function pointer, so its cases capture nothing. Each gets all the ends and
  // uses the ones it needs.
  struct Case {
    const char* what;
    void (*arrive)(int peer, u32 listenPort, int datagramPeer, u32 datagramPort);
  };
  // The order of the cases matters: the position in this table selects the entry of seen[] that is
  // checked below.
  const Case cases[] = {
      {"data", [](int peer, u32, int, u32) { ASSERT_EQ(::send(peer, "ping", 4, 0), 4); }},
      {"the peer's close", [](int peer, u32, int, u32) { ::shutdown(peer, SHUT_WR); }},
      {"a new client", [](int, u32 listenPort, int, u32) { ::close(PeerConnect(listenPort)); }},
      {"a datagram",
       [](int, u32, int datagramPeer, u32 datagramPort) {
         const sockaddr_in to = LoopbackAt(datagramPort);
         ASSERT_EQ(::sendto(datagramPeer, "d", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 port = FreePort(), listenPort = FreePort(), datagramPort = FreePort();
    NX_TCP_SOCKET s{}, l{};
    NX_UDP_SOCKET b{};
    ASSERT_EQ(_nx_tcp_socket_create(&ip, &s, "srv", 0, 0, 64, 8192, nullptr, OnDisconnect), NX_SUCCESS);
    ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s, 5, OnListen), NX_SUCCESS);
    ASSERT_EQ(_nx_tcp_socket_create(&ip, &l, "lsn", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
    ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, listenPort, &l, 5, OnListen), NX_SUCCESS);
    ASSERT_EQ(_nx_udp_socket_create(&ip, &b, "b", 0, 0, 64, 4), NX_SUCCESS);
    ASSERT_EQ(_nx_udp_socket_bind(&b, datagramPort, 0), NX_SUCCESS);
    const int peer = PeerConnect(port);
    const int datagramPeer = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
    NX_PACKET* p = nullptr;
    // This receive comes before the idle passes so that the UDP socket is known to have an empty
    // queue, which the Idle check below needs.
    EXPECT_EQ(_nx_udp_socket_receive(&b, &p, 0), NX_NO_PACKET);
    for (int i = 0; i < 5; ++i) EnetThread();  // the looks find nothing
    // These three checks make sure that the passes really ended with nothing found; otherwise the
    // arrival would prove nothing.
    ASSERT_EQ(s.dataWaiting, 0u);
    ASSERT_EQ(s.state, NX_TCP_ESTABLISHED);
    ASSERT_EQ(PollSet_Input(b.fd), PollSeen::Idle);
    // The sockets of one round may lie at the same address as those of the round before, so an old
    // pointer could pass for a new call.
    g_lastListen = nullptr;
    g_disconnects = 0;
    c.arrive(peer, listenPort, datagramPeer, datagramPort);
    // The kernel holds it (a loaded host may deliver it late).
    ASSERT_TRUE(WaitUntil([&] {
      // One ready descriptor of the three is enough, because each case makes just one thing
      // arrive.
      pollfd f[3] = {{s.acceptedFd, POLLIN | POLLRDHUP, 0}, {l.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
      return ::poll(f, 3, 0) > 0;
    }));
    EnetThread();
    // In the order of the cases: data, close, new client, datagram. For the new client, index 2,
    // the check is that OnListen was called with `l`.
    const bool seen[] = {s.dataWaiting == 1, g_disconnects == 1, g_lastListen == &l,
                         PollSet_Input(b.fd) == PollSeen::Ready};
    EXPECT_TRUE(seen[&c - cases]) << "the pass after it did not see it";
    ::close(peer);
    ::close(datagramPeer);
    _nx_udp_socket_delete(&b);
    _nx_tcp_server_socket_unlisten(&ip, listenPort);
    _nx_tcp_server_socket_unlisten(&ip, port);
  }
}

TEST_F(NxTest, PollerMarksDataWaitingAndReceiveClearsIt) {
  const u32 port = FreePort();
  NX_TCP_SOCKET s{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &s, "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s, 5, OnListen), NX_SUCCESS);
  const int peer = PeerConnect(port);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  EnetThread();
  EXPECT_EQ(s.dataWaiting, 0u) << "nothing sent yet";
  ASSERT_EQ(::send(peer, "ping", 4, 0), 4);
  // The mark is set by a pass, not by the arrival, so passes have to run until it shows.
  ASSERT_TRUE(PollUntil([&] { return s.dataWaiting == 1; }));
  NX_PACKET* p = nullptr;
  ASSERT_EQ(_nx_tcp_socket_receive(&s, &p, 0), NX_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length), "ping");
  _nx_packet_release(p);
  EXPECT_EQ(s.dataWaiting, 0u);
  EnetThread();
  EXPECT_EQ(s.dataWaiting, 0u) << "all was taken";
  // Set by hand to stand for a mark whose data is already gone. The receive finds nothing and must
  // still clear it, or the owner would be told of data again and again.
  s.dataWaiting = 1;
  EXPECT_EQ(_nx_tcp_socket_receive(&s, &p, 0), NX_NO_PACKET);
  EXPECT_EQ(s.dataWaiting, 0u) << "an empty receive clears it too";
  ::close(peer);
  _nx_tcp_server_socket_unlisten(&ip, port);
}

// Sockets whose owner takes data as the poller reports it (a receive callback):
// a pass receives every connection its look found with data in one submit, with
// the answers queued since the last, and what an owner does not take in that
// pass stays with its socket, ahead of what comes later, until the owner takes
// it or the connection ends (its packet back in the pool).
namespace batched {
constexpr int kConns = 8;
// The sockets lie in one array at namespace scope so that OnData() can work out a connection's
// index from the pointer it is given.
NX_TCP_SOCKET sock[kConns];
std::string got[kConns];
// While false, OnData() counts the call and leaves the data, as an owner does that is not ready
// for it.
bool take = false;
int notified = 0;
void OnData(NX_TCP_SOCKET* s) {
  ++notified;
  if (!take) return;
  NX_PACKET* p = nullptr;
  // Loops until nothing is left, since a packet kept from an earlier pass and newer data in the
  // kernel may both be waiting.
  while (_nx_tcp_socket_receive(s, &p, 0) == NX_SUCCESS && p) {
    got[s - sock].append(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
    _nx_packet_release(p);
  }
}
}  // namespace batched

TEST_F(NxTest, APassReceivesItsReadyConnectionsTogetherAndKeepsWhatIsNotTaken) {
  using namespace batched;
  const u32 port = FreePort();
  int peer[kConns];
  for (auto& g : got) g.clear();
  ASSERT_NO_FATAL_FAILURE(ServeMany(port, sock, kConns, OnData, peer));
  // Taken with every connection open and idle. Each later comparison with it shows whether a
  // packet was lost on the way.
  const u32 free0 = pool.nx_packet_pool_available;
  const auto sendAll = [&](const char* what) { SendEach(peer, kConns, what); };
  // An answer queued before the pass leaves with its receives.
  ASSERT_EQ(Nx_TcpSendQueued(&sock[0], Packet("answer;")), NX_SUCCESS);
  sendAll("a");
  take = false;
  notified = 0;
  // Read before the pass, because the test checks by how many submits the counter grows.
  const u64 submits = IoBatch_Submits();
  EnetThread();
  EXPECT_EQ(notified, kConns);
  // With batching off, the number of submits and the held packets are not checked; the delivery
  // and order checked below must hold either way.
  if (IoBatch_On()) {
    EXPECT_EQ(IoBatch_Submits(), submits + 1) << "one submit for the pass's receives and answers";
    for (int i = 0; i < kConns; ++i) EXPECT_NE(sock[i].held, nullptr) << i;
  }
  char buf[64];
  // "answer;" is 7 bytes long. The peer does not block, so the wait repeats until the whole answer
  // is there.
  ASSERT_TRUE(WaitUntil([&] { return ::recv(peer[0], buf, sizeof buf, MSG_DONTWAIT) == 7; }));
  EXPECT_EQ(std::string(buf, 7), "answer;");
  sendAll("b");
  take = true;
  // The wanted text per connection is 6 bytes, such as "a3;b3;", since the eight indexes have one
  // digit. The "a" part was left untaken by the earlier pass and must come first.
  ASSERT_TRUE(PollUntil([&] {
    for (int i = 0; i < kConns; ++i)
      if (got[i].size() < 6) return false;
    return true;
  }));
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(got[i], "a" + std::to_string(i) + ";b" + std::to_string(i) + ";") << i;
  EXPECT_EQ(pool.nx_packet_pool_available, free0);
  // Left untaken when the connections end: the packets go back to the pool.
  sendAll("c");
  take = false;
  EnetThread();
  for (int i = 0; i < kConns; ++i) {
    // The packet an owner left untaken belongs to the socket until here. Ending the connection
    // must release it, which the pool count below confirms.
    ASSERT_EQ(_nx_tcp_server_socket_unaccept(&sock[i]), NX_SUCCESS);
    EXPECT_EQ(sock[i].held, nullptr);
    ::close(peer[i]);
  }
  EXPECT_EQ(pool.nx_packet_pool_available, free0) << "every packet goes back to its pool";
  _nx_tcp_server_socket_unlisten(&ip, port);
}

// The poller keeps its descriptors registered between passes. A connection that
// ends while a forked child still holds a copy of its descriptor stays open in
// the kernel: the poller must not take what that old connection receives for
// the new connection that got the same descriptor number.
TEST_F(NxTest, AReusedDescriptorNumberIsWatchedAfresh) {
  const u32 port = FreePort();
  NX_TCP_SOCKET s{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &s, "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s, 5, OnListen), NX_SUCCESS);
  const int first = PeerConnect(port);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  const int number = s.acceptedFd;
  EnetThread();  // watched from here on
  // A child holding copies of every descriptor until this test ends.
  struct Holder {
    // The child waits for a byte on this pipe. It inherits the write end as well, so closing the
    // test's copy would not wake it.
    int pipe[2] = {-1, -1};
    pid_t pid = -1;
    // Runs on a failed ASSERT too, so the child is let go and reaped on every way out of the test.
    ~Holder() {
      if (pipe[1] >= 0 && ::write(pipe[1], "x", 1) != 1) std::perror("holder");
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      for (int fd : pipe) {
        if (fd >= 0) ::close(fd);
      }
    }
  } holder;
  ASSERT_EQ(::pipe(holder.pipe), 0);
  // The fork comes after the accept and the pass, so the child holds a copy of a connection that
  // the poller already watches.
  holder.pid = ::fork();
  // The child leaves by _exit() so that it runs neither the parent's destructors nor the rest of
  // the tests.
  if (holder.pid == 0) {
    char c;
    [[maybe_unused]] ssize_t n = ::read(holder.pipe[0], &c, 1);
    ::_exit(0);
  }
  ASSERT_GT(holder.pid, 0);
  // Connected before the old connection is dropped: a peer socket opened after that could take the
  // freed descriptor number itself, and the accept would then get another one.
  const int second = PeerConnect(port);  // waits to be accepted
  ASSERT_EQ(_nx_tcp_server_socket_unaccept(&s), NX_SUCCESS);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  ASSERT_EQ(s.acceptedFd, number) << "the lowest free number is taken again";
  ASSERT_EQ(::send(first, "old", 3, 0), 3);  // to the old connection, open in the child
  // The old connection has data now. If it were still registered, one of these passes would report
  // it under the reused number.
  for (int i = 0; i < 20; ++i) EnetThread();
  EXPECT_EQ(s.dataWaiting, 0u) << "the old connection's data is not the new one's";
  ASSERT_EQ(::send(second, "new", 3, 0), 3);
  ASSERT_TRUE(PollUntil([&] { return s.dataWaiting == 1; }));
  NX_PACKET* p = nullptr;
  ASSERT_EQ(_nx_tcp_socket_receive(&s, &p, 0), NX_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length), "new");
  _nx_packet_release(p);
  ::close(first);
  ::close(second);
  _nx_tcp_server_socket_unlisten(&ip, port);
}

TEST_F(NxTest, SendKeepsWhatOneSendDidNotTake) {
  const u32 port = FreePort();
  NX_TCP_SOCKET s{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &s, "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s, 5, OnListen), NX_SUCCESS);
  const int peer = PeerConnect(port);
  // Small buffers at both ends make the connection fill up after little data, so the refusal comes
  // well before the loop's limit.
  int small = 4096;
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  ::setsockopt(s.acceptedFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Fill until the socket refuses: every byte accepted must reach the peer.
  u64 accepted = 0;
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; ++i) {
    // 1400 bytes fit the pool's payload of 1536, and the letter changes from one chunk to the
    // next.
    std::string chunk(1400, static_cast<char>('a' + i % 26));
    NX_PACKET* p = Packet(chunk);
    const u32 st = _nx_tcp_socket_send(&s, p, 0);
    if (st == NX_TX_QUEUE_DEPTH) {
      refused = true;
      // The send call takes the packet over even when it refuses it, so the caller must not
      // release it again.
      EXPECT_EQ(p->nx_packet_state, NX_PACKET_FREE) << "a refused packet is released";
    } else {
      ASSERT_EQ(st, NX_SUCCESS);
      // Success means the whole chunk counts as accepted, even if the kernel took just a part; the
      // rest is kept and goes out in later passes.
      accepted += chunk.size();
    }
  }
  ASSERT_TRUE(refused);
  u64 received = 0;
  char buf[65536];
  // Each read makes room in the connection and each pass sends more of what was kept. Both have to
  // alternate, since neither side can finish alone.
  WaitUntil([&] {
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) received += static_cast<u64>(n);
    EnetThread();
    return received >= accepted;
  });
  EXPECT_EQ(received, accepted);
  EnetThread();
  // Once all is sent, a pass must mark the socket writable again, or its owner would go on
  // believing it is full.
  EXPECT_EQ(s.writable, 1u);
  ::close(peer);
  _nx_tcp_server_socket_unlisten(&ip, port);
}

// Answers to two connections (where the send ring takes them) reach each peer
// whole and in the order given, with plain sends between them, and the last one
// queued before a close still goes out before the end of stream.
TEST_F(NxTest, QueuedAnswersLeaveInOrderAndBeforeTheClose) {
  const u32 port = FreePort();
  NX_TCP_SOCKET s[2]{};
  int peer[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(_nx_tcp_socket_create(&ip, &s[i], "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
    const u32 st = i == 0 ? _nx_tcp_server_socket_listen(&ip, port, &s[0], 5, OnListen)
                          : _nx_tcp_server_socket_relisten(&ip, port, &s[1]);
    ASSERT_EQ(st, NX_SUCCESS);
    peer[i] = PeerConnect(port);
    ASSERT_EQ(AcceptQueued(&s[i]), NX_SUCCESS);
  }
  const u32 free0 = pool.nx_packet_pool_available;
  std::string want[2];
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 2; ++i) {
      const std::string a = "q" + std::to_string(round) + ";", b = "p" + std::to_string(round) + ";";
      ASSERT_EQ(Nx_TcpSendQueued(&s[i], Packet(a)), NX_SUCCESS);
      ASSERT_EQ(Nx_TcpSendQueued(&s[i], Packet(a)), NX_SUCCESS);
      // In rounds 0, 3, 6 and so on a plain send follows two queued ones. It must not overtake
      // them: round 3 has to read "q3;q3;p3;" at the peer.
      if (round % 3 == 0) {
        ASSERT_EQ(_nx_tcp_socket_send(&s[i], Packet(b), 0), NX_SUCCESS);
      }
      want[i] += round % 3 == 0 ? a + a + b : a + a;
    }
    EnetThread();
  }
  std::string got[2];
  for (int i = 0; i < 2; ++i) {
    // No pass runs between this and the close, so the close itself has to send the queued answer.
    ASSERT_EQ(Nx_TcpSendQueued(&s[i], Packet("last;")), NX_SUCCESS);
    want[i] += "last;";
    // Kept because the number is needed after the unaccept, when the socket no longer has this
    // connection.
    const int fd = s[i].acceptedFd;
    ASSERT_EQ(_nx_tcp_server_socket_unaccept(&s[i]), NX_SUCCESS);
    EXPECT_EQ(IoBatch_Queued(fd), 0u);
    char buf[4096];
    // A blocking read up to the end of the stream. It ends because the server side has closed, and
    // it shows that "last;" came before the end.
    for (ssize_t n; (n = ::recv(peer[i], buf, sizeof buf, 0)) > 0;) got[i].append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got[i], want[i]) << i;
    ::close(peer[i]);
  }
  EXPECT_EQ(pool.nx_packet_pool_available, free0) << "every packet goes back to its pool";
  _nx_tcp_server_socket_unlisten(&ip, port);
}

// The main thread takes the slice tick (SIGALRM, no restart) at any time: a tick
// landing while a close hands over the connection's queued answers must not let
// the close go first. Ticks are sent only while the connections close; every
// peer then reads its answers whole before the end.
TEST_F(NxTest, ATickDuringTheCloseLosesNoQueuedAnswer) {
  // Zeroed, so the flags lack SA_RESTART: a system call interrupted by the tick returns EINTR, the
  // case under test. The handler is empty but must be there, as an ignored signal interrupts
  // nothing.
  struct sigaction tick{}, old{};
  tick.sa_handler = [](int) {};
  sigemptyset(&tick.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &tick, &old), 0);
  std::atomic<int> ticks{0};  // 1: tick the main thread, 2: stop
  std::atomic<long> laps{0};   // the ticker's looks at `ticks`, each ended
  const pthread_t self = ::pthread_self();
  std::thread ticker([&] {
    for (int w; (w = ticks.load()) != 2;) {
      // Sent to the main thread itself and not to the process, which could have had the ticker
      // take its own signal.
      if (w == 1) ::pthread_kill(self, SIGALRM);
      laps.fetch_add(1);
    }
  });
  // Declared after the thread, so it is destroyed first. On a failed ASSERT it stops and joins the
  // ticker; destroying a std::thread that still runs would end the process.
  struct Stop {
    std::atomic<int>& ticks;
    std::thread& ticker;
    struct sigaction& old;
    // No tick is left pending for the handler put back (the default ends the process).
    static void Drain() {
      sigset_t pending;
      do ::sigpending(&pending);
      while (sigismember(&pending, SIGALRM));
    }
    ~Stop() {
      // The order matters: stop the ticker, wait for its last signal, let that be handled, and
      // then put the old handler back.
      ticks.store(2);
      ticker.join();
      Drain();
      ::sigaction(SIGALRM, &old, nullptr);
    }
  } stop{ticks, ticker, old};
  // Back to no ticks: the ticker has stopped and no tick is left pending. A
  // look that read 1 before the store may still be sending: two more laps end it.
  const auto quiet = [&] {
    ticks.store(0);
    const long from = laps.load();
    // Suppose `laps` was 10 when read. Lap 11 may be the look that still read 1; the look of lap
    // 12 began after the store and read 0, so no further tick follows it.
    while (laps.load() < from + 2) {
    }
    Stop::Drain();
  };
  const u32 port = FreePort();
  NX_TCP_SOCKET s[2]{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(_nx_tcp_socket_create(&ip, &s[i], "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
    const u32 st = i == 0 ? _nx_tcp_server_socket_listen(&ip, port, &s[0], 5, OnListen)
                          : _nx_tcp_server_socket_relisten(&ip, port, &s[1]);
    ASSERT_EQ(st, NX_SUCCESS);
  }
  for (int round = 0; round < 200; ++round) {
    int peer[2];
    std::string owed[2];
    for (int i = 0; i < 2; ++i) {
      peer[i] = PeerConnect(port);
      ASSERT_GE(peer[i], 0);
      ASSERT_EQ(AcceptQueued(&s[i]), NX_SUCCESS);
    }
    // The connections alternate inside the loop, so the batch holds their answers mixed when the
    // first of them closes.
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 2; ++i) {
        const std::string a = "r" + std::to_string(round) + "c" + std::to_string(i) + "k" + std::to_string(k) + ";";
        ASSERT_EQ(Nx_TcpSendQueued(&s[i], Packet(a)), NX_SUCCESS);
        owed[i] += a;
      }
    }
    // Ticks start after the connects, accepts and queueing, so that those steps are not
    // interrupted, and quiet() stops them before the peers read.
    ticks.store(1);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(_nx_tcp_server_socket_unaccept(&s[i]), NX_SUCCESS);
    quiet();
    for (int i = 0; i < 2; ++i) {
      std::string got;
      char buf[4096];
      // Reads up to the end of the stream. An interrupted read is tried again, while another error
      // ends the loop and shows as missing text.
      for (ssize_t n; (n = ::recv(peer[i], buf, sizeof buf, 0)) != 0;) {
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
      }
      ::close(peer[i]);
      ASSERT_EQ(got, owed[i]) << "round " << round << " connection " << i;
    }
    EnetThread();
  }
  _nx_tcp_server_socket_unlisten(&ip, port);
}

// A connection closed with an answer still queued, and a new one that gets its
// descriptor number before the batch goes: each peer reads its own answer only,
// the old one then the end of its stream.
TEST_F(NxTest, ANumberClosedAndTakenAgainInOnePassKeepsEachAnswerWithItsConnection) {
  const u32 port = FreePort();
  NX_TCP_SOCKET s{};
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &s, "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip, port, &s, 5, OnListen), NX_SUCCESS);
  const int old = PeerConnect(port);
  // Both peers connect before the first accept. `fresh` already has its own descriptor by the time
  // the old connection's number is freed, so it cannot take that number.
  const int fresh = PeerConnect(port);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  const int number = s.acceptedFd;
  ASSERT_EQ(Nx_TcpSendQueued(&s, Packet("old;")), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_unaccept(&s), NX_SUCCESS);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  ASSERT_EQ(s.acceptedFd, number) << "the lowest free number is taken again";
  ASSERT_EQ(Nx_TcpSendQueued(&s, Packet("new;")), NX_SUCCESS);
  // One pass after both answers were queued under the same number. A batch that told them apart by
  // number alone would mix them up.
  EnetThread();
  std::string got;
  char buf[64];
  // The loop ends at the end of the stream, so it also checks that the close reached the old peer
  // after its answer.
  for (ssize_t n; (n = ::recv(old, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "old;") << "then the end of the stream";
  got.clear();
  ASSERT_TRUE(WaitUntil([&] {
    const ssize_t n = ::recv(fresh, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 4 || n == 0;
  }));
  EXPECT_EQ(got, "new;");
  ::close(old);
  ::close(fresh);
  _nx_tcp_socket_delete(&s);
  _nx_tcp_server_socket_unlisten(&ip, port);
}

// More connections ready in one pass than a batch holds: those past its receives
// are read by their owners' own calls, the answers past its sends go in a second
// submit, and every peer reads its two answers in order, none another's.
namespace many {
// With two answers per connection, 140 sends are queued before the pass, which is what fills the
// batch.
constexpr int kConns = 70;
NX_TCP_SOCKET sock[kConns];
std::string got[kConns];
void OnData(NX_TCP_SOCKET* s) {
  NX_PACKET* p = nullptr;
  while (_nx_tcp_socket_receive(s, &p, 0) == NX_SUCCESS && p) {
    got[s - sock].append(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
    _nx_packet_release(p);
  }
}
// Two packets per connection, 140 slots of 1700 bytes. The fixture's pool has fewer slots than the
// 70 connections that can be ready at once.
alignas(8) u8 memory[2 * kConns * 1700];
}  // namespace many

TEST_F(NxTest, MoreConnectionsInAPassThanTheBatchHoldsAreAllServedInOrder) {
  using namespace many;
  NX_PACKET_POOL big{};
  // Qualified because the fixture's own member `memory` would be found first.
  ASSERT_EQ(_nx_packet_pool_create(&big, "big", 1536, many::memory, sizeof many::memory), NX_SUCCESS);
  NX_PACKET_POOL* const own = ip.defaultPool;
  // Packets for received data come from the interface's default pool, so those now use `big`.
  // Packet() goes on using the fixture's pool.
  ip.defaultPool = &big;
  const u32 port = FreePort();
  std::vector<int> peer(kConns, -1);
  for (int i = 0; i < kConns; ++i) {
    got[i].clear();
    // The sockets are at namespace scope and keep their contents between runs, so they are cleared
    // before they are created again.
    sock[i] = NX_TCP_SOCKET{};
  }
  ASSERT_NO_FATAL_FAILURE(ServeMany(port, sock, kConns, OnData, peer.data()));
  ASSERT_NO_FATAL_FAILURE(SendEach(peer.data(), kConns, "q"));
  // The wanted length depends on the digits of the index: "q7;" has 3 bytes and "q12;" has 4.
  ASSERT_TRUE(PollUntil([&] {
    for (int i = 0; i < kConns; ++i)
      if (got[i].size() < 2 + std::to_string(i).size()) return false;
    return true;
  }));
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(got[i], "q" + std::to_string(i) + ";") << i;
  const u64 submits = IoBatch_Submits();
  // Round "a" is queued for every connection before round "b", so a connection's two answers lie
  // 69 others apart and can fall into different submits. Their order must hold even then.
  for (const char* round : {"a", "b"}) {
    for (int i = 0; i < kConns; ++i)
      ASSERT_EQ(Nx_TcpSendQueued(&sock[i], Packet(round + std::to_string(i) + ";")), NX_SUCCESS) << i;
  }
  if (IoBatch_On()) {
    EXPECT_GE(IoBatch_Submits(), submits + 1) << "the batch full, a submit before the pass's";
  }
  EnetThread();
  for (int i = 0; i < kConns; ++i) {
    const std::string want = "a" + std::to_string(i) + ";b" + std::to_string(i) + ";";
    std::string answer;
    ASSERT_TRUE(WaitUntil([&] {
      char buf[64];
      const ssize_t n = ::recv(peer[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      return answer.size() >= want.size() || n == 0;
    }));
    EXPECT_EQ(answer, want) << i;
  }
  for (int i = 0; i < kConns; ++i) {
    _nx_tcp_server_socket_unaccept(&sock[i]);
    ::close(peer[i]);
  }
  _nx_tcp_server_socket_unlisten(&ip, port);
  // `big` ends with this test, so the interface gets its own pool back first.
  ip.defaultPool = own;
  EXPECT_EQ(big.nx_packet_pool_available, big.nx_packet_pool_total) << "every packet goes back to its pool";
}

TEST_F(NxTest, ReceiveStaysWithinThePoolPayload) {
  // Four packets of 100 bytes. The 1000 bytes need ten receives or more, so the packets must be
  // released and used again on the way.
  alignas(8) u8 mem[4 * (sizeof(NX_PACKET) + 100)];
  NX_PACKET_POOL small{};
  ASSERT_EQ(_nx_packet_pool_create(&small, "small", 100, mem, sizeof mem), NX_SUCCESS);
  // An interface of its own, because the receive takes its packet size from the pool the interface
  // was created with.
  NX_IP lo{};
  ASSERT_EQ(_nx_ip_create(&lo, "lo", kLoopback, 0xFF000000, &small), NX_SUCCESS);
  const u32 port = FreePort();
  NX_TCP_SOCKET s{};
  ASSERT_EQ(_nx_tcp_socket_create(&lo, &s, "srv", 0, 0, 64, 8192, nullptr, nullptr), NX_SUCCESS);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&lo, port, &s, 5, OnListen), NX_SUCCESS);
  const int peer = PeerConnect(port);
  ASSERT_EQ(AcceptQueued(&s), NX_SUCCESS);
  std::string data(1000, 'z');
  ASSERT_EQ(::send(peer, data.data(), data.size(), 0), 1000);
  // Every byte is taken in pieces that fit the pool's payload (a loaded host may
  // deliver the segment after send returns).
  u32 total = 0;
  EXPECT_TRUE(WaitUntil([&] {
    NX_PACKET* p = nullptr;
    while (total < 1000 && _nx_tcp_socket_receive(&s, &p, 0) == NX_SUCCESS) {
      EXPECT_LE(p->nx_packet_length, 100u);
      total += p->nx_packet_length;
      _nx_packet_release(p);
    }
    return total >= 1000;
  }));
  EXPECT_EQ(total, 1000u);
  ::close(peer);
  _nx_tcp_server_socket_unlisten(&lo, port);
}

TEST_F(NxTest, UdpBindSendReceiveAndMulticast) {
  NX_UDP_SOCKET a{}, b{};
  ASSERT_EQ(_nx_udp_socket_create(&ip, &a, "a", 0, 0, 64, 4), NX_SUCCESS);
  ASSERT_EQ(_nx_udp_socket_create(&ip, &b, "b", 0, 0, 64, 4), NX_SUCCESS);
  EXPECT_EQ(_nx_udp_socket_send(&a, Packet("x"), kLoopback, 9), NX_NOT_BOUND);
  const u32 port = FreePort();
  ASSERT_EQ(_nx_udp_socket_bind(&b, port, 0), NX_SUCCESS);
  EXPECT_EQ(_nx_udp_socket_bind(&b, port, 0), NX_ALREADY_BOUND);
  ASSERT_EQ(_nx_udp_socket_bind(&a, NX_ANY_PORT, 0), NX_SUCCESS);
  EXPECT_EQ(_nx_udp_socket_send(&a, Packet("datagram"), kLoopback, port), NX_SUCCESS);
  NX_PACKET* p = nullptr;
  u32 from = 0, fromPort = 0;
  // The datagram may arrive after the send has returned, so the receive is repeated. It also gives
  // the sender's address and port, both in host order.
  WaitUntil([&] { return _nx_udp_socket_receive_port_detail(&b, &p, &from, &fromPort) == NX_SUCCESS; });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length), "datagram");
  EXPECT_EQ(from, kLoopback);
  EXPECT_NE(fromPort, 0u);
  _nx_packet_release(p);
  EXPECT_EQ(_nx_udp_socket_receive(&b, &p, 0), NX_NO_PACKET);

  for (u32 g = 0; g < 7; ++g) EXPECT_EQ(_nx_igmp_multicast_join(&ip, 0xEF010100 + g, b.fd), NX_SUCCESS) << g;
  EXPECT_EQ(_nx_igmp_multicast_join(&ip, 0xEF010100, b.fd), NX_SUCCESS) << "known group";
  EXPECT_EQ(_nx_igmp_multicast_join(&ip, 0xEF010200, b.fd), NX_NOT_SUCCESSFUL) << "an eighth group";
  EXPECT_EQ(_nx_igmp_multicast_leave(&ip, 0xEF010100, b.fd), NX_SUCCESS);
  EXPECT_EQ(_nx_igmp_multicast_join(&ip, 0xEF010200, b.fd), NX_SUCCESS);
  EXPECT_EQ(_nx_igmp_multicast_join(&ip, 0xEF010300, -1), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(_nx_udp_socket_unbind(&b), NX_SUCCESS);
  EXPECT_EQ(_nx_udp_socket_unbind(&b), NX_NOT_BOUND);
  _nx_udp_socket_delete(&a);
  _nx_udp_socket_delete(&b);
  EXPECT_EQ(b.fd, -1);
}

// While passes run, a UDP receive after one that found the queue empty asks the
// kernel only once the passes' look saw a datagram: datagrams that come between
// passes, one or several, are all received in order, and the pass-end wait ends
// for them rather than sleeping on.
TEST_F(NxTest, DatagramsBetweenPassesAreReceivedAndEndThePassEndWait) {
  NX_UDP_SOCKET b{};
  ASSERT_EQ(_nx_udp_socket_create(&ip, &b, "b", 0, 0, 64, 4), NX_SUCCESS);
  const u32 port = FreePort();
  ASSERT_EQ(_nx_udp_socket_bind(&b, port, 0), NX_SUCCESS);
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = LoopbackAt(port);
  struct sigaction wake {};
  // The handler does nothing. It lets the signal sent below break off the wait, so that a failing
  // test can join the thread instead of hanging.
  wake.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &wake, nullptr), 0);
  // The second round has three datagrams: a receive that forgot the poller's answer after taking
  // the first would leave the others behind.
  const std::vector<std::vector<std::string>> rounds = {{"one"}, {"two", "three", "four"}};
  for (const auto& sent : rounds) {
    NX_PACKET* p = nullptr;
    EnetThread();
    EXPECT_EQ(_nx_udp_socket_receive(&b, &p, 0), NX_NO_PACKET);
    EXPECT_EQ(PollSet_Input(b.fd), PollSeen::Idle) << "an empty read is remembered while passes run";
    for (const auto& d : sent) {
      ASSERT_EQ(::sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
    }
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
      // The limit is far longer than the test waits, so it is the datagram that has to end this
      // call and not the time.
      Enet_WaitInput(600'000'000'000);
      woke = true;
    });
    const bool ended = WaitUntil([&] { return woke.load(); });
    if (!ended) ::pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    EXPECT_TRUE(ended) << "the pass-end wait slept on with a datagram waiting";
    std::vector<std::string> got;
    ASSERT_TRUE(PollUntil([&] {
      // Takes all there is after each pass. Comparing the whole list afterwards checks the order
      // as well as the number.
      while (_nx_udp_socket_receive(&b, &p, 0) == NX_SUCCESS) {
        got.emplace_back(reinterpret_cast<char*>(p->nx_packet_prepend_ptr), p->nx_packet_length);
        _nx_packet_release(p);
      }
      return got.size() >= sent.size();
    }));
    EXPECT_EQ(got, sent);
  }
  ::close(peer);
  _nx_udp_socket_delete(&b);
}

TEST(NxPing, HostsOnLongMasksAreAllowed) {
  struct Case {
    u32 address, netmask, target;
    bool allowed;
  };
  const Case cases[] = {
      {0x0A000082, 0xFFFFFF80, 0x0A0000C8, true},   // 10.0.0.130/25 -> .200
      {0x0A000082, 0xFFFFFF80, 0x0A0000FF, false},  // its broadcast
      {0x0A000082, 0xFFFFFF80, 0x0A000080, false},  // its network
      {0x0A000082, 0xFFFFFF80, 0x0A000005, true},   // another subnet, via the gateway
      {0xC0A80105, 0xFFFFFFF0, 0xC0A8010E, true},   // /28
      {0xC0A80105, 0xFFFFFF00, 0xC0A801FF, false},
      {0xC0A80105, 0xFFFFFFFE, 0xC0A80104, true},   // /31 has no broadcast
      {0xC0A80105, 0xFFFFFF00, 0xE0000001, false},  // multicast
      {0xC0A80105, 0xFFFFFF00, 0x00000000, true},
  };
  for (const auto& c : cases) {
    NX_IP ip{};
    ip.address = c.address;
    ip.netmask = c.netmask;
    ip.network = c.address & c.netmask;
    EXPECT_EQ(Nx_PingAllowed(&ip, c.target), c.allowed) << std::hex << c.target;
  }
}

// A clock that moves only when a test sets it, so ping timeouts can be reached without sleeping.
u32 g_now = 0;
u32 FakeTick() { return g_now; }

TEST_F(NxTest, PingLoopback) {
  if (_nx_icmp_enable(&ip) != NX_SUCCESS) GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW";
  // The first call sends the request and returns at once. Calling again with the same target looks
  // for the reply, so a caller repeats the call until the status changes.
  EXPECT_EQ(_nx_icmp_ping(&ip, kLoopback, nullptr, 0, nullptr, 1000), NX_IN_PROGRESS);
  u32 st = NX_NOT_SUCCESSFUL;
  WaitUntil([&] { return (st = _nx_icmp_ping(&ip, kLoopback, nullptr, 0, nullptr, 1000)) == NX_SUCCESS; });
  EXPECT_EQ(st, NX_SUCCESS);
  EXPECT_EQ(ip.pingReplies, 1u);
  ::close(ip.pingFd);
}

// The ping socket is read only while a ping waits: ICMP traffic other than echo
// replies is not queued for it (a full queue would drop the next reply), and a
// ping after that traffic is answered.
TEST_F(NxTest, OtherIcmpTrafficIsNotQueuedForThePingSocket) {
  if (_nx_icmp_enable(&ip) != NX_SUCCESS) GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW";
  // A second raw socket as a witness: the kernel offers incoming ICMP to every raw ICMP socket, so
  // what arrives here was offered to the ping socket too.
  const int other = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(other, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  // Timestamp requests (type 13, id 0x7A7A): each one and the kernel's answer (type 14) pass loopback.
  constexpr int kSent = 20;
  for (int i = 0; i < kSent; ++i) {
    u8 m[20] = {13, 0, 0, 0, 0x7A, 0x7A, 0, static_cast<u8>(i)};
    u32 sum = 0;
    // The Internet checksum: add the 16-bit words, fold the carry back in, store the complement.
    // For i = 0 the sum is 0x0D00 + 0x7A7A = 0x877A, so the bytes are 0x78 and 0x85.
    for (int k = 0; k < 20; k += 2) sum += static_cast<u32>(m[k] << 8 | m[k + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    m[2] = static_cast<u8>(~sum >> 8);
    m[3] = static_cast<u8>(~sum);
    ASSERT_EQ(::sendto(other, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
  }
  // Once the other raw socket has every answer, the ping socket was offered them too.
  int answers = 0;
  ASSERT_TRUE(WaitUntil([&] {
    u8 d[256];
    ssize_t n;
    while ((n = ::recv(other, d, sizeof d, MSG_DONTWAIT)) > 0) {
      // A raw socket delivers the IP header too. Its low four bits count 32-bit words, so 5 means
      // the ICMP part starts at byte 20.
      const size_t ihl = static_cast<size_t>(d[0] & 0x0F) * 4;
      // The test's own requests, type 13, come back over loopback as well. Counting only type 14
      // with its identifier keeps those out.
      if (static_cast<size_t>(n) >= ihl + 8 && d[ihl] == 14 && d[ihl + 4] == 0x7A) ++answers;
    }
    return answers >= kSent;
  }));
  int queued = -1;
  // FIONREAD gives 0 when nothing waits on the socket. Raw sockets without a filter would have
  // queued the forty messages sent above.
  ASSERT_EQ(::ioctl(ip.pingFd, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0) << "ICMP that is no echo reply was queued for the ping socket";
  EXPECT_EQ(_nx_icmp_ping(&ip, kLoopback, nullptr, 0, nullptr, 1000), NX_IN_PROGRESS);
  u32 st = NX_NOT_SUCCESSFUL;
  WaitUntil([&] { return (st = _nx_icmp_ping(&ip, kLoopback, nullptr, 0, nullptr, 1000)) == NX_SUCCESS; });
  EXPECT_EQ(st, NX_SUCCESS);
  ::close(other);
  ::close(ip.pingFd);
}

// Interfaces named as on the board, in a network namespace of our own; their
// veth peers live in a second namespace, a host that answers on 10.1.0.2.
int InNamespace(void (*body)()) {
  // The child runs `body` and tells its result by exit code: 0 for success, 1 for a failed check,
  // 77 if the namespaces could not be set up. Checks that fail there are unknown to the parent's
  // test run.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ::setenv("CONTROLLER_NETNS", "1", 1);
    int ready[2];
    // The peer writes to this pipe once it is in its own namespace. Before that, moving the veth
    // ends to its process id would leave them in this child's namespace.
    if (::pipe(ready) != 0) ::_exit(77);
    const pid_t peer = ::fork();
    if (peer == 0) {
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char r;
    if (::read(ready[0], &r, 1) != 1) ::_exit(77);
    const std::string p = std::to_string(peer);
    const std::string setup =
        "ip link set lo up && ip link add eth0 type veth peer name peer0 netns " + p +
        " && ip link add eth1 type veth peer name peer1 netns " + p + " && nsenter -t " + p +
        " -n sh -c 'ip link set lo up && ip link set peer0 up && ip link set peer1 up && "
        "ip addr add 10.1.0.2/24 dev peer0'";
    // The body runs only if every setup command worked; a failure gives 77, which the caller turns
    // into a skip.
    const int rc = std::system(setup.c_str());
    if (rc == 0) body();
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    ::_exit(rc != 0 ? 77 : ::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void NamespaceBody() {
  alignas(8) static u8 mem[8 * 1700];
  NX_PACKET_POOL pool{};
  _nx_packet_pool_create(&pool, "p", 1536, mem, sizeof mem);
  NX_IP eth0{}, eth1{}, wifi{};
  EXPECT_EQ(_nx_ip_create(&eth0, "eth0", 0x0A010001, 0xFFFFFF00, &pool), NX_SUCCESS);
  // The name selects the instance: eth0 is 0 and mlan0 is 2, although no mlan0 exists in this
  // namespace.
  EXPECT_EQ(eth0.instance, 0u);
  EXPECT_EQ(_nx_ip_create(&wifi, "mlan0", 0, 0, &pool), NX_SUCCESS);
  EXPECT_EQ(wifi.instance, 2u);
  u32 addr = 0, mask = 0;
  EXPECT_EQ(_nx_ip_address_get(&eth0, &addr, &mask), NX_SUCCESS);
  EXPECT_EQ(addr, 0x0A010001u);
  EXPECT_EQ(mask, 0xFFFFFF00u);
  EXPECT_EQ(_nx_ip_address_get(&wifi, &addr, &mask), NX_NOT_SUCCESSFUL) << "no such interface";
  u32 v = 99;
  wifi.address = 0x0A090001;
  EXPECT_EQ(_nx_ip_driver_direct_command(&wifi, NX_LINK_GET_SPEED, &v), NX_SUCCESS);
  EXPECT_EQ(wifi.linkUp, 0) << "a missing interface reads as down";
  EXPECT_EQ(_nx_ip_gateway_address_set(&eth0, 0x0A010002), NX_SUCCESS);
  std::ifstream routes("/proc/net/route");
  std::string text((std::istreambuf_iterator<char>(routes)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("eth0\t00000000\t0200010A"), std::string::npos) << text;
  EXPECT_EQ(_nx_ip_create(&eth1, "eth1", 0x0A020001, 0xFFFFFF00, &pool), NX_SUCCESS);
  EXPECT_EQ(_nx_ip_address_set(&eth1, 0x0A020001, 0xFF00FF00), NX_IP_ADDRESS_ERROR);
  EXPECT_EQ(eth1.netmaskError, 1);
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(tinyImage + 8, mac, 6);
  Etn_SetMacId(mac, 0);
  // Wiping the image shows that Etn_GetMacId() restores the address from somewhere else, as bytes
  // at offset 8 and as text at offset 32.
  std::memset(tinyImage, 0, 124);
  Etn_GetMacId();
  EXPECT_EQ(std::memcmp(tinyImage + 8, mac, 6), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(tinyImage + 32), "02:11:22:33:44:55");
  EXPECT_EQ(_nx_arp_dynamic_entry_set(&eth0, 0x0A010063, 0x0200, 0xAABBCCDD), NX_SUCCESS);
  WaitUntil([&] {  // the carrier comes up after the address change
    EXPECT_EQ(_nx_ip_driver_direct_command(&eth0, NX_LINK_GET_DUPLEX_TYPE, &v), NX_SUCCESS);
    return eth0.linkUp != 0;
  });
  EXPECT_EQ(eth0.linkUp, 1);
  EXPECT_EQ(v, 1u) << "veth links are full duplex";
  ASSERT_EQ(_nx_icmp_enable(&eth0), NX_SUCCESS);
  // From here on ping measures time with g_now, so the test decides when a request is over.
  Nx_SetTickSource(FakeTick);
  g_now = 1000;
  EXPECT_EQ(_nx_icmp_ping(&eth0, 0x0A010002, nullptr, 0, nullptr, 500), NX_IN_PROGRESS);
  u32 st = NX_NOT_SUCCESSFUL;
  WaitUntil([&] { return (st = _nx_icmp_ping(&eth0, 0x0A010002, nullptr, 0, nullptr, 500)) == NX_SUCCESS; });
  EXPECT_EQ(st, NX_SUCCESS) << "a reachable host answers";
  g_now += 6000;
  EXPECT_EQ(_nx_icmp_ping(&eth0, 0x0A010002, nullptr, 0, nullptr, 500), NX_NO_RESPONSE) << "request ends";
  EXPECT_EQ(_nx_icmp_ping(&eth0, 0x0A010063, nullptr, 0, nullptr, 500), NX_IN_PROGRESS);
  // The request is still open and its time has not moved: no reply yet, but no timeout either.
  EXPECT_EQ(_nx_icmp_ping(&eth0, 0x0A010063, nullptr, 0, nullptr, 500), NX_NOT_SUCCESSFUL);
  g_now += 5000;
  EXPECT_EQ(_nx_icmp_ping(&eth0, 0x0A010063, nullptr, 0, nullptr, 500), NX_NO_RESPONSE) << "nobody answered";
  Nx_SetTickSource(nullptr);
}

TEST(NxNamespace, InterfacesAddressesGatewayMacAndPing) {
  // The parent reads an interface first: the child in its own namespace must not
  // look through the parent's descriptor (it would see the host's interfaces).
  NX_IP lo{};
  // The name and address are set by hand, so lo is read without being created or configured
  // through the calls.
  std::snprintf(lo.ifname, sizeof lo.ifname, "lo");
  lo.address = 0x7F000001;
  u32 v = 0;
  EXPECT_EQ(_nx_ip_driver_direct_command(&lo, NX_LINK_GET_SPEED, &v), NX_SUCCESS);
  EXPECT_EQ(lo.linkUp, 1);
  const int rc = InNamespace(NamespaceBody);
  if (rc == 77) GTEST_SKIP() << "needs root and network namespaces (unshare, ip, veth)";
  EXPECT_EQ(rc, 0) << "see the child's messages above";
}

// On the simulated board the namespace is the first port's; the second port's
// socket, kept while eth1 is missing, takes no datagram for the first port's
// socket on the same UDP port, and once eth1 is there it is bound to its port on eth1.
u32 g_nsTick = 1;
u32 NsTick() { return g_nsTick; }

TEST(NxNamespace, ASecondPortWithoutItsInterfaceTakesNoDatagramOfTheFirst) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A new network namespace starts with lo down, and the datagrams below go over lo.
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) ::_exit(77);
    ::setenv("CONTROLLER_NETNS", "1", 1);
    // The checks sit in a lambda because a failed ASSERT returns from the function it is in. This
    // way the child still reaches _exit() and does not go on with the other tests.
    [] {
      Nx_SetTickSource(NsTick);
      alignas(8) static u8 memory[16 * 1700];
      NX_PACKET_POOL pool{};
      ASSERT_EQ(_nx_packet_pool_create(&pool, "pool", 1536, memory, sizeof memory), NX_SUCCESS);
      NX_IP ip0{}, ip1{};
      _nx_ip_create(&ip0, "eth0", 0, 0, &pool);  // neither interface exists: no address is set
      _nx_ip_create(&ip1, "eth1", 0, 0, &pool);
      const u32 port = FreePort();
      NX_UDP_SOCKET first{}, second{};
      ASSERT_EQ(_nx_udp_socket_create(&ip0, &first, "first", 0, 0, 64, 4), NX_SUCCESS);
      ASSERT_EQ(_nx_udp_socket_bind(&first, port, 0), NX_SUCCESS);
      ASSERT_EQ(_nx_udp_socket_create(&ip1, &second, "second", 0, 0, 64, 4), NX_SUCCESS);
      // Binding a port the first socket already has must succeed: the two belong to different
      // interfaces.
      ASSERT_EQ(_nx_udp_socket_bind(&second, port, 0), NX_SUCCESS);
      const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to = LoopbackAt(port);
      // Takes one datagram at most and releases its packet, so a true answer uses up the datagram.
      auto received = [&](NX_UDP_SOCKET& s) {
        NX_PACKET* p = nullptr;
        if (_nx_udp_socket_receive(&s, &p, 0) != NX_SUCCESS) return false;
        _nx_packet_release(p);
        return true;
      };
      ASSERT_EQ(::sendto(peer, "a", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
      EXPECT_TRUE(WaitUntil([&] { return received(first); })) << "the first port's datagram went elsewhere";
      EXPECT_FALSE(received(second));
      ASSERT_EQ(std::system("ip link add eth1 type veth peer name peer1 && ip link set eth1 up"), 0);
      // Moves the clock on, so that the second socket's next receive comes well after its last
      // look for eth1.
      g_nsTick += 10000;
      // The call matters as much as its answer: it is the only one made on `second` between the
      // arrival of eth1 and the check of its port below.
      EXPECT_FALSE(received(second));
      sockaddr_in at{};
      socklen_t len = sizeof at;
      ASSERT_EQ(::getsockname(second.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
      EXPECT_EQ(ntohs(at.sin_port), port) << "bound to its port once eth1 is there";
      // Both sockets are now bound to the port. A datagram that comes in over lo must still reach
      // the first one.
      ASSERT_EQ(::sendto(peer, "b", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
      EXPECT_TRUE(WaitUntil([&] { return received(first); }));
      ::close(peer);
      _nx_udp_socket_delete(&first);
      _nx_udp_socket_delete(&second);
      Nx_SetTickSource(nullptr);
    }();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root and network namespaces";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(NxHost, HostInterfacesAreNotChanged) {
  struct stat self {}, init {};
  const char* netns = std::getenv("CONTROLLER_NETNS");
  // Compares this process's network namespace with that of process 1. Different inode numbers mean
  // a separate namespace, where the calls below would be allowed to change interfaces. If either
  // cannot be read, the test runs.
  if ((netns && std::strcmp(netns, "1") == 0) ||
      (::stat("/proc/self/ns/net", &self) == 0 && ::stat("/proc/1/ns/net", &init) == 0 && self.st_ino != init.st_ino)) {
    GTEST_SKIP() << "runs in a network namespace of its own";
  }
  NX_IP ip{};
  // On the host's own network the calls must report failure and leave the interfaces and routes as
  // they are.
  EXPECT_EQ(_nx_ip_create(&ip, "eth7", 0x0A000001, 0xFFFFFF00, nullptr), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(_nx_ip_gateway_address_set(&ip, 0x0A000002), NX_NOT_SUCCESSFUL);
}

}  // namespace

}  // namespace nx_api_test
