// Every wait of the tools on a peer ends by its time-out, however the peer's bytes
// come: a connect nothing answers, a login answer trickled, a frame that announces
// more than it sends, an upload whose frames never end, a file that never ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/temp_root.h"
#include "tools/ieclink/client.h"
#include "tools/proglink/link.h"
#include "tools/tool_run.h"

namespace tool_waits_test {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Bytes from `fd` within `ms` (fewer when the peer sends fewer); false once it closed.
bool ReadSome(int fd, Bytes* in, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  uint8_t buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  in->insert(in->end(), buf, buf + n);
  return true;
}

// Writes `bytes` one at a time, `gapMs` apart, until done or told to stop.
void Trickle(int fd, const Bytes& bytes, int gapMs, const std::atomic<bool>& stop) {
  for (size_t i = 0; i < bytes.size() && !stop; ++i) {
    // A socket that closed fails the send (no signal); a terminal is written.
    const ssize_t n = ::send(fd, &bytes[i], 1, MSG_NOSIGNAL);
    if (n != 1 && (errno != ENOTSOCK || ::write(fd, &bytes[i], 1) != 1)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));  // the peer's pace
  }
}

// A peer on loopback: each connection it accepts is served by `serve` on a thread of
// its own until the test ends.
class TcpPeer {
 public:
  explicit TcpPeer(std::function<void(int fd, const std::atomic<bool>& stop)> serve) : serve_(std::move(serve)) {
    listener_ = LoopbackListen(&port_, 4);
    thread_ = std::thread([this] {
      std::vector<std::thread> served;
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) continue;
        served.emplace_back([this, c] {
          serve_(c, stop_);
          ::close(c);
        });
      }
      for (auto& t : served) t.join();
    });
  }
  ~TcpPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int, const std::atomic<bool>&)> serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener whose queue is full and that never accepts: a connect to it gets no
// answer at all (the system drops its SYN), as an address nothing answers at.
struct FullQueue {
  FullQueue() {
    listener = LoopbackListen(&port, 0);
    filler = LoopbackConnect(port);  // the one place a queue of 0 holds
  }
  ~FullQueue() {
    ::close(filler);
    ::close(listener);
  }
  int listener = -1, filler = -1;
  uint16_t port = 0;
};

// A runtime's file service that opens any file as 4 GB long and hands out one byte at
// a time: the get ends at the first short chunk, not at the size told.
void EndlessFile(int fd, const std::atomic<bool>& stop) {
  Bytes in;
  while (!stop && ReadSome(fd, &in, 50)) {
    while (in.size() >= 4 && in.size() >= 4u + (in[2] << 8 | in[3])) {
      const size_t len = in[2] << 8 | in[3];
      const Bytes rq(in.begin() + 4, in.begin() + 4 + static_cast<long>(len));
      in.erase(in.begin(), in.begin() + 4 + static_cast<long>(len));
      if (rq.size() < 2 || rq[0] != 19) return;
      Bytes a = {19, 0, 0, rq[1]};  // kind, status 0, the sub-command
      if (rq[1] == 4) a.insert(a.end(), {0xFF, 0xFF, 0xFF, 0xFF});
      if (rq[1] == 5) a.insert(a.end(), {0, 1, 'x'});
      if (rq[1] == 3) a.insert(a.end(), {0, 0, 0, 0});
      Bytes f = {'T', '5', static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
      f.insert(f.end(), a.begin(), a.end());
      if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return;
    }
  }
}

// Run in a tool's child before its exec: a network and a mount namespace of its own,
// whose only name server (127.0.0.1:53) takes the questions and never answers, and
// whose resolver waits 30 s for it; the host's files and network are not touched.
// Exits 126 when the namespaces cannot be had.
void SilentResolver(const std::string& scratch) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    ::_exit(126);
  const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::snprintf(r.ifr_name, IFNAMSIZ, "lo");
  if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &r) != 0) ::_exit(126);
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  if (::ioctl(ctl, SIOCSIFFLAGS, &r) != 0) ::_exit(126);
  // Bound before the exec and held open by the tool: every question waits in it.
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(126);
  const std::string conf = scratch + "/resolv.conf", nss = scratch + "/nsswitch.conf";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    ::_exit(126);
}

// The tools as a user runs them with --timeout 1000, against peers that never let a
// wait end by themselves: each run ends about the time-out after it began, with its
// exit code and words.
TEST(ToolWaits, EveryToolsWaitOnAPeerEndsByItsTimeOut) {
  FullQueue full;
  // The login's challenge answer announces 60000 bytes and trickles them.
  TcpPeer trickler([](int fd, const std::atomic<bool>& stop) {
    Bytes in;
    while (!stop && in.size() < 28 && ReadSome(fd, &in, 50)) {
    }
    Bytes answer(28 + 60000, 0);
    answer[26] = 0x60, answer[27] = 0xEA;
    Trickle(fd, answer, 20, stop);
  });
  TcpPeer endless(EndlessFile);
  // Takes every request and answers none.
  TcpPeer silent([](int fd, const std::atomic<bool>& stop) {
    Bytes in;
    while (!stop && ReadSome(fd, &in, 50)) in.clear();
  });
  // An SRTP answer whose header announces 3000 bytes of text, trickled.
  TcpPeer srtp([](int fd, const std::atomic<bool>& stop) {
    Bytes in;
    while (!stop && in.size() < 56 && ReadSome(fd, &in, 50)) {
    }
    Bytes answer(56 + 3000, 0);
    answer[0] = 3, answer[4] = 0xB8, answer[5] = 0x0B, answer[31] = 0x94;
    Trickle(fd, answer, 20, stop);
  });
  ::setenv("SRTP_TIMEOUT", "1", 1);
  const std::string at = "127.0.0.1:";
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int code;
    const char* says;
    int lateMs;  // what the wait may take past the time-out: the line time of what came
    int timeoutMs = 1000;
    bool silentResolver = false;  // run where no name look-up is ever answered
  } kCases[] = {
      {"proglink's connect to a full queue",
       {PROGLINK_BINARY, "--timeout", "1000", "--tcp", at + std::to_string(full.port), "getmode"}, 1,
       "no answer within 1000 ms (--timeout)", 0},
      {"ieclink's connect to a full queue",
       {IECLINK_BINARY, "--timeout", "1000", "--port", std::to_string(full.port), "state"}, 1,
       "no answer within 1000 ms (--timeout)", 0},
      {"ieclink's connect to the event server",
       {IECLINK_BINARY, "--timeout", "1000", "--port", std::to_string(full.port), "events"}, 1,
       "no answer within 1000 ms (--timeout)", 0},
      {"ieclink switch over TCP to a full queue",
       {IECLINK_BINARY, "--timeout", "1000", "switch", "--tcp", at + std::to_string(full.port)}, 1,
       "no answer within 1000 ms (--timeout)", 0},
      {"proglink's login answered by a trickle",
       {PROGLINK_BINARY, "--timeout", "1000", "--tcp", at + std::to_string(trickler.port()), "--login", "getmode"}, 1,
       "no answer to the challenge request within 1000 ms (--timeout)", 2 * (28 + 64)},
      {"ieclink get of a file that never ends",
       {IECLINK_BINARY, "--timeout", "1000", "--port", std::to_string(endless.port()), "get", "/mnt/cfg/a.txt"}, 5,
       "ieclink: get (CRC): ", -1000},
      {"srtp.py's answer trickled",
       {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tools/srtp/srtp.py", at + std::to_string(srtp.port()), "status"},
       3, "within 1 s (SRTP_TIMEOUT)", 2 * 56 + 200},
      {"proglink's look-up of a name",
       {PROGLINK_BINARY, "--timeout", "1000", "--tcp", "plc.example:18501", "getmode"}, 1,
       "plc.example: the name's look-up gave no answer within 1000 ms (--timeout)", 0, 1000, true},
      {"ieclink's look-up of a name",
       {IECLINK_BINARY, "--timeout", "1000", "--host", "plc.example", "state"}, 1,
       "plc.example: the name's look-up gave no answer within 1000 ms (--timeout)", 0, 1000, true},
      {"srtp.py's look-up of a name",
       {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tools/srtp/srtp.py", "plc.example", "status"}, 3,
       "within 1 s (SRTP_TIMEOUT)", 0, 1000, true},
      // Four tries of 3 s, the syncs between them and their pauses took 22 s.
      {"proglink's node-id question to a silent peer, its tries included",
       {PROGLINK_BINARY, "--timeout", "3000", "--tcp", at + std::to_string(silent.port()), "getmode"}, 3,
       "node id", 0, 3000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempRoot scratch;
    std::function<void()> inChild;
    if (c.silentResolver) {
      std::ofstream(scratch.dir() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
      std::ofstream(scratch.dir() + "/nsswitch.conf") << "hosts: files dns\n";
      inChild = [dir = scratch.dir()] { SilentResolver(dir); };
    }
    const auto began = Clock::now();
    const ToolResult t = RunTool(c.argv, scratch.dir(), inChild);
    const long long took = MsSince(began);
    ASSERT_NE(t.code, 126) << "no namespaces of the tool's own (needs root)";
    EXPECT_EQ(t.code, c.code) << t.err;
    EXPECT_NE(t.err.find(c.says), std::string::npos) << t.err;
    if (c.lateMs >= 0) {
      EXPECT_GE(took, c.timeoutMs) << "ended before its time-out";
    }
    // Eight seconds of room for a tool started on a loaded machine (a sanitizer
    // build on two busy cores): the waits it bounds ran minutes.
    EXPECT_LT(took, c.timeoutMs + c.lateMs + 8000) << t.err;
  }
  ::unsetenv("SRTP_TIMEOUT");
}

// A terminal pair: the Link opens the far end, the peer writes and reads the master.
struct Pty {
  Pty() { EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  int master = -1, slave = -1;
  char name[128] = {};
};

// The programming link's exchanges against a controller's impostor on the terminal:
// each ends by the rule (the time-out and the line time of what came), with the
// outcome a controller that never sends such bytes cannot give.
TEST(ToolWaits, ProgrammingLinkExchangesEndByTheTimeOutAndWhatCame) {
  constexpr int kTimeoutMs = 500;
  const Bytes frame64 = Link::Frame(0, 0xFF, Bytes(64, 3));
  const struct {
    const char* name;
    // What the peer does once the request came (the master end, the stop flag).
    std::function<void(int, const std::atomic<bool>&)> peer;
    std::function<Status(Link&, size_t* came)> exchange;
    Status outcome;
    int atLeastMs;    // the wait lasted its time-out
    int atMostMs;     // and no longer than the rule allows (before: seconds to hours)
  } kCases[] = {
      {"a frame that announces 1000 bytes and sends 10",
       [](int fd, const std::atomic<bool>&) {
         Bytes f = {0xFF, 0xFF, 0xE8, 0x03};
         f.insert(f.end(), 10, 7);
         (void)!::write(fd, f.data(), f.size());
       },
       [](Link& l, size_t*) {
         Bytes r;
         return l.Query(1, {}, &r);
       },
       Status::Timeout, kTimeoutMs, kTimeoutMs + 2 * 14},
      {"a frame that announces 65535 bytes and trickles them",
       [](int fd, const std::atomic<bool>& stop) {
         Bytes f = {0xFF, 0xFF, 0xFF, 0xFF};
         f.insert(f.end(), 2000, 7);
         Trickle(fd, f, 20, stop);
       },
       [](Link& l, size_t*) {
         Bytes r;
         return l.Query(1, {}, &r);
       },
       Status::BadReply, 0, kTimeoutMs},
      {"upload frames that keep coming, each after a pause",
       [&frame64](int fd, const std::atomic<bool>& stop) {
         const uint8_t ack = 0xA0;
         (void)!::write(fd, &ack, 1);
         Bytes in;
         for (int frames = 0; !stop;) {
           std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the peer's pace
           (void)!::write(fd, frame64.data(), frame64.size());
           ++frames;
           while (!stop && ReadSome(fd, &in, 50) && in.empty()) {
           }
           in.clear();
         }
       },
       [](Link& l, size_t* came) {
         Bytes out;
         const Status s = l.Upload(5, {}, &out);
         *came = out.size();
         return s;
       },
       Status::Timeout, kTimeoutMs + 500, -1},
      {"upload frames that keep coming at once",
       [&frame64](int fd, const std::atomic<bool>& stop) {
         const uint8_t ack = 0xA0;
         (void)!::write(fd, &ack, 1);
         (void)!::write(fd, frame64.data(), frame64.size());
         Bytes in;
         while (!stop && ReadSome(fd, &in, 50)) {
           for (; !in.empty(); in.pop_back()) (void)!::write(fd, frame64.data(), frame64.size());
         }
       },
       [](Link& l, size_t* came) {
         Bytes out;
         const Status s = l.Upload(5, {}, &out, 4096);
         *came = out.size();
         EXPECT_GT(out.size(), 4096u);
         return s;
       },
       Status::BadReply, 0, kTimeoutMs},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      Bytes req;
      while (!stop && ReadSome(pty.master, &req, 50) && req.empty()) {
      }
      c.peer(pty.master, stop);
    });
    Status s;
    size_t came = 0;
    long long took = 0;
    {
      Link link;
      ASSERT_TRUE(link.Open(pty.name));
      link.SetTimeoutMs(kTimeoutMs);
      link.SetNode(1);
      const auto began = Clock::now();
      s = c.exchange(link, &came);
      took = MsSince(began);
      stop = true;
    }
    peer.join();
    EXPECT_EQ(s, c.outcome);
    EXPECT_GE(took, c.atLeastMs);
    // An upload's bound: the frame's wait, and the line time of the bytes that came,
    // 64 and 5 a frame; 1.9 s of room for a loaded machine, under the 2 s the old rule
    // gave the announced frame's thousand bytes.
    const long long most = c.atMostMs >= 0 ? c.atMostMs : kTimeoutMs + 500 + 2 * static_cast<long long>(came / 64 * 69);
    EXPECT_LT(took, most + 1900) << came << " bytes came";
  }
}

// srtp.py against a server that closes or answers short: the words of what happened and
// exit 4, never a traceback.
TEST(ToolWaits, SrtpPyTellsAClosedOrShortAnswerInWords) {
  // Reads the request, then sends `answer` and closes.
  const auto closing = [](Bytes answer) {
    return [answer](int fd, const std::atomic<bool>& stop) {
      Bytes in;
      while (!stop && in.size() < 56 && ReadSome(fd, &in, 50)) {
      }
      if (!answer.empty()) (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    };
  };
  Bytes noText(56, 0);
  noText[0] = 3, noText[31] = 0x94;  // a text answer whose text is 0 bytes
  Bytes cut = noText;
  cut[4] = 20;  // 20 bytes of text announced, 5 sent
  cut.insert(cut.end(), 5, 'x');
  TcpPeer nothing(closing({})), empty(closing(noText)), partial(closing(cut));
  ::setenv("SRTP_TIMEOUT", "30", 1);
  const struct {
    const char* name;
    uint16_t port;
    std::vector<std::string> args;
    const char* says;
  } kCases[] = {
      {"no answer at all", nothing.port(), {"status"}, "the server closed the connection before its answer was whole"},
      {"a status without its text", empty.port(), {"status"}, "the answer is short: 0 bytes of status text, 9 needed"},
      {"a read without its words", empty.port(), {"read", "%R1", "2"}, "the answer is short: 0 bytes of words, 4 needed"},
      {"a read without its bytes", empty.port(), {"read", "%I1", "3"}, "the answer is short: 0 bytes of bytes, 3 needed"},
      {"a text cut short", partial.port(), {"status"}, "closed the connection after 5 of the 20 bytes of text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tools/srtp/srtp.py",
                                     "127.0.0.1:" + std::to_string(c.port)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TempRoot scratch;
    const ToolResult t = RunTool(argv, scratch.dir());
    EXPECT_EQ(t.code, 4) << t.err;
    EXPECT_NE(t.err.find(c.says), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("Traceback"), std::string::npos) << t.err;
  }
  ::unsetenv("SRTP_TIMEOUT");
}

}  // namespace tool_waits_test
