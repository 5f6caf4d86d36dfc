#include "platform/iobatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace iobatch_test {

namespace {

// Connections on loopback: the server's end non-blocking (as the controller's
// are), the client's blocking.
class IoBatch : public ::testing::Test {
 protected:
  struct Pair {
    int server = -1, client = -1;
  };
  int listener_ = -1;
  std::vector<Pair> pairs_;

  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 64), 0);
    if (!IoBatch_On()) GTEST_SKIP() << "no io_uring here (or CONTROLLER_IO_URING=0): every call is the plain one";
  }
  void TearDown() override {
    IoBatch_Submit();  // nothing of one test left queued for the next
    for (const Pair& p : pairs_) {
      ::close(p.server);
      ::close(p.client);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  Pair Connect() {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    Pair p;
    p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    p.server = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(p.server, 0);
    const int one = 1;
    ::setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pairs_.push_back(p);
    return p;
  }
  // The client's bytes have reached the server's socket.
  static bool Arrived(const Pair& p) {
    return WaitUntil([&] {
      int unacked = -1;
      return ::ioctl(p.client, SIOCOUTQ, &unacked) == 0 && unacked == 0;
    });
  }
  static void Send(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // What the client reads until `want` bytes came or the stream ended.
  static std::string Read(int fd, size_t want) {
    std::string got;
    WaitUntil([&] {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= want || n == 0 || (n < 0 && errno != EAGAIN);
    });
    return got;
  }
  // The stream ended with nothing more to read.
  static bool Ended(int fd) {
    ssize_t n = -1;
    WaitUntil([&] {
      char c;
      n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      return n >= 0 || errno != EAGAIN;
    });
    return n == 0;
  }
  static std::string Taken(int k, u32 room = 4096) {
    char buf[4096];
    const int n = IoBatch_Take(k, buf, room);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "result " + std::to_string(n);
  }
};

// Sixteen connections' requests and the answers to sixteen others: one system
// call carries them all, and each call has its own result when it returns.
TEST_F(IoBatch, SendsAndReceivesOfManyConnectionsGoInOneSubmit) {
  constexpr int kConns = 16;
  for (int i = 0; i < 2 * kConns; ++i) Connect();
  for (int i = 0; i < kConns; ++i) {
    Send(pairs_[i].client, "request " + std::to_string(i));
    ASSERT_TRUE(Arrived(pairs_[i]));
  }
  int k[kConns];
  for (int i = 0; i < kConns; ++i) {
    k[i] = IoBatch_Receive(pairs_[i].server, 4096);
    ASSERT_GE(k[i], 0);
    const std::string answer = "answer " + std::to_string(i);
    ASSERT_TRUE(IoBatch_Send(pairs_[kConns + i].server, answer.data(), static_cast<u32>(answer.size())));
  }
  const u64 submits = IoBatch_Submits();
  IoBatch_Submit();
  EXPECT_EQ(IoBatch_Submits(), submits + 1);
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(Taken(k[i]), "request " + std::to_string(i));
    const std::string answer = "answer " + std::to_string(i);
    EXPECT_EQ(Read(pairs_[kConns + i].client, answer.size()), answer);
  }
  IoBatch_Submit();
  EXPECT_EQ(IoBatch_Submits(), submits + 1) << "nothing queued: no system call";
}

// Answers queued for one connection in a batch leave as one send, in the order
// queued; a plain call on the connection first hands them over, and only them
// (another connection's stay queued).
TEST_F(IoBatch, AnswersToAConnectionLeaveInOrderBeforeItsPlainCalls) {
  const Pair a = Connect();
  const Pair b = Connect();
  for (const std::string part : {"one;", "two;", "three;"})
    ASSERT_TRUE(IoBatch_Send(a.server, part.data(), static_cast<u32>(part.size())));
  ASSERT_TRUE(IoBatch_Send(b.server, "other;", 6));
  EXPECT_EQ(IoBatch_Queued(a.server), 14u);
  char c;
  EXPECT_LT(::recv(a.client, &c, 1, MSG_DONTWAIT), 0) << "nothing leaves before the submit";
  const u64 submits = IoBatch_Submits();
  IoBatch_Flush(b.client);  // not a connection with anything queued
  EXPECT_EQ(IoBatch_Submits(), submits);
  IoBatch_Flush(a.server);
  EXPECT_EQ(IoBatch_Submits(), submits + 1);
  EXPECT_EQ(IoBatch_Queued(a.server), 0u);
  Send(a.server, "plain;");
  EXPECT_EQ(Read(a.client, 20), "one;two;three;plain;");
  EXPECT_EQ(Read(b.client, 6), "other;") << "a flush hands over the whole batch";
}

// A receive reads at most its room, leaving the rest in the socket; an empty
// socket gives -EAGAIN at once (the call never waits), the peer's end 0; each
// result is taken once.
TEST_F(IoBatch, AReceiveGivesWhatCameTheEndOrNothingAtOnce) {
  const Pair p = Connect();
  int k = IoBatch_Receive(p.server, 4096);
  IoBatch_Submit();
  EXPECT_EQ(IoBatch_Take(k, nullptr, 0), -EAGAIN);
  Send(p.client, "hello world");
  ASSERT_TRUE(Arrived(p));
  k = IoBatch_Receive(p.server, 5);
  IoBatch_Submit();
  EXPECT_EQ(Taken(k), "hello");
  EXPECT_EQ(IoBatch_Take(k, nullptr, 0), -EINVAL) << "taken twice";
  k = IoBatch_Receive(p.server, 4096);
  IoBatch_Submit();
  EXPECT_EQ(Taken(k, 3), " wo") << "no more than the caller's room";
  ASSERT_EQ(::shutdown(p.client, SHUT_WR), 0);
  ASSERT_TRUE(WaitUntil([&] {
    pollfd f{p.server, POLLRDHUP, 0};
    return ::poll(&f, 1, 0) == 1;
  }));
  k = IoBatch_Receive(p.server, 4096);
  IoBatch_Submit();
  EXPECT_EQ(IoBatch_Take(k, nullptr, 0), 0) << "the end of the stream";
}

// A queued answer the kernel cannot take whole (a client that stopped reading,
// its window and the server's queue full) ends the connection: the client reads
// what the kernel took, then the end, never an answer cut and the stream going on.
TEST_F(IoBatch, AnAnswerThatCannotGoOutWholeEndsItsConnection) {
  const Pair p = Connect();
  int small = 4096;
  ::setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string fill(1000, 'f');
  size_t plain = 0;
  for (;;) {
    const ssize_t n = ::send(p.server, fill.data(), fill.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    plain += static_cast<size_t>(n);
  }
  const std::string answer(3000, 'a');
  ASSERT_TRUE(IoBatch_Send(p.server, answer.data(), static_cast<u32>(answer.size())));
  IoBatch_Submit();
  std::string got;
  ssize_t n = 0;
  ASSERT_TRUE(WaitUntil([&] {
    char buf[4096];
    n = ::recv(p.client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN);
  }));
  EXPECT_GE(got.size(), plain);
  EXPECT_LT(got.size(), plain + answer.size()) << "the answer did not go out whole";
  EXPECT_EQ(got.find_first_not_of('f'), got.find('a') == std::string::npos ? std::string::npos : plain);
  EXPECT_EQ(got.find_first_not_of('a', plain), std::string::npos) << "nothing follows the cut answer";
}


// A client that reset its connection while an answer to it is in the batch: the
// send fails (a second one on the dead stream too) without a SIGPIPE to the
// thread, the connection is ended on the server's side, and another client's
// answer in the same batch arrives whole.
TEST_F(IoBatch, AResetClientCostsOnlyItsOwnAnswer) {
  const Pair gone = Connect();
  const Pair kept = Connect();
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(gone.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ::close(gone.client);
  pairs_[0].client = -1;
  ASSERT_TRUE(WaitUntil([&] {
    pollfd f{gone.server, POLLIN, 0};
    return ::poll(&f, 1, 0) == 1 && (f.revents & (POLLERR | POLLHUP));
  }));
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
  for (int round = 0; round < 2; ++round) {
    const std::string answer = "answer " + std::to_string(round) + ";";
    ASSERT_TRUE(IoBatch_Send(gone.server, "lost;", 5));
    ASSERT_TRUE(IoBatch_Send(kept.server, answer.data(), static_cast<u32>(answer.size())));
    IoBatch_Submit();
    EXPECT_EQ(Read(kept.client, answer.size()), answer);
  }
  sigset_t pending;
  ::sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE);
  const timespec none{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(raised) << "a send on a dead stream raises no SIGPIPE";
  pollfd f{gone.server, POLLOUT, 0};
  ASSERT_EQ(::poll(&f, 1, 0), 1);
  EXPECT_TRUE(f.revents & POLLHUP) << "the server's end of the reset connection is ended";
  char c;
  EXPECT_EQ(::recv(kept.client, &c, 1, MSG_DONTWAIT), -1) << "nothing more for the kept client";
}


// A thread whose submits the kernel refuses (a filter letting the ring be made
// but not entered): the submit waits a bounded while, says it, and ends the
// connections whose calls it held (the client reads the end, the receive's owner
// gets an error), and every later call of that thread is the plain one.
TEST_F(IoBatch, ARefusedSubmitEndsItsConnectionsAndLeavesThePlainPath) {
  const Pair answered = Connect();
  const Pair asking = Connect();
  Send(asking.client, "request;");
  ASSERT_TRUE(Arrived(asking));
  struct Seen {
    bool on = false, filtered = false, onAfter = true, queuedAfter = true;
    int taken = 0;
  } seen;
  testing::internal::CaptureStderr();
  std::thread([&] {
    seen.on = IoBatch_On();
    if (!seen.on) return;
    // This thread only: no flag to spread the filter to the others.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    seen.filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
    if (!seen.filtered) return;
    const int k = IoBatch_Receive(asking.server, 4096);
    EXPECT_TRUE(IoBatch_Send(answered.server, "answer;", 7));
    IoBatch_Submit();
    char buf[64];
    seen.taken = IoBatch_Take(k, buf, sizeof buf);
    seen.onAfter = IoBatch_On();
    seen.queuedAfter = IoBatch_Send(answered.server, "more;", 5);
  }).join();
  const std::string said = testing::internal::GetCapturedStderr();
  if (!seen.on) GTEST_SKIP() << "no ring for a new thread";
  if (!seen.filtered) GTEST_SKIP() << "no system call filter here";
  EXPECT_NE(said.find("io_uring given up"), std::string::npos) << said;
  EXPECT_NE(said.find(std::strerror(EPERM)), std::string::npos) << "the kernel's refusal is named: " << said;
  EXPECT_TRUE(Ended(answered.client)) << "the end of the stream, no part of an answer";
  EXPECT_LT(seen.taken, 0) << "the receive's owner is told";
  EXPECT_TRUE(Ended(asking.client)) << "the asking client sees the end";
  EXPECT_FALSE(seen.onAfter);
  EXPECT_FALSE(seen.queuedAfter) << "the caller sends plainly from then on";
}

}  // namespace

}  // namespace iobatch_test
