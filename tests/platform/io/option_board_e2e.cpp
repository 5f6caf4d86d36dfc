// The option board on serial slot 2 with the controller process: a scripted
// Ethernet module answers the set-up dialogue, a silent one is given up after
// two attempts, a modem board gets its initialisation string and DTR.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/progstore/controller_proc.h"
#include "core/types.h"
#include "support/wait_until.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

// The device's end of slot 2's wire.
class Peer {
 public:
  explicit Peer(const std::string& path) : path_(path) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() {
    // The tests start the device's thread before the controller, so the terminal may not exist yet
    // and the open is retried until it does. A failed attempt leaves fd_ negative, which the
    // destructor takes as nothing to close.
    if (!WaitUntil([&] { return (fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) >= 0; })) return false;
    // Raw mode: with a terminal's usual settings the line discipline may turn a received carriage
    // return into a newline, hold input back until a line ends and echo it to the sender, and the
    // answers ending in "\r" would never match.
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    return true;
  }
  // Reads until `text` has arrived; false after `seconds` without it (generous: a
  // loaded machine answers late, and a passing test never waits it out).
  bool Expect(const std::string& text, int seconds = 60) {
    // The deadline is fixed once, so text trickling in doesn't extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      // Looks in what is already there before reading: one read may have brought several answers,
      // and the rest stays in seen_ for the next call.
      const size_t at = seen_.find(text);
      if (at != std::string::npos) {
        last_ = seen_.substr(0, at + text.size());
        seen_.erase(0, at + text.size());
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes round again, where the time left decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        seen_.append(buf, static_cast<size_t>(n));
        // Unlike seen_, this is never cut, so a test can count over the whole exchange.
        all_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  void Send(const std::string& text) { [[maybe_unused]] ssize_t n = ::write(fd_, text.data(), text.size()); }
  const std::string& last() const { return last_; }   // what came up to the last expected text
  const std::string& all() const { return all_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string seen_, last_, all_;
};

class OptionBoard : public ::testing::Test {
 protected:
  void Conf(const std::string& text) {
    ::mkdir(root.path("/sim").c_str(), 0755);
    // Replaces the whole file, so each call must name both slots. The temporary stream closes at
    // the end of the statement, and the text is on file before a controller starts.
    std::ofstream(root.path("/sim/board.conf")) << text;
  }
  // Stores register values through a clean stop, so the next start has them.
  struct Reg {
    const char* name;
    u32 value;
    u8 bits;
  };
  void Prepare(const std::vector<Reg>& regs) {
    Conf("io_slot0=255\nio_slot1=255\n");
    ControllerProc ctl(root);
    ASSERT_TRUE(ctl.Start());
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    for (const Reg& r : regs) {
      u32 addr = 0;
      ASSERT_TRUE(proglink::ParseRegister(r.name, &addr));
      Bytes b;
      // Low byte first: 0xC0A80A14 goes out as 14 0A A8 C0. The width must be a multiple of 8, as
      // fewer than 8 bits would give no bytes.
      for (u32 i = 0; i < r.bits / 8u; ++i) b.push_back(static_cast<u8>(r.value >> (8 * i)));
      ASSERT_EQ(link.WriteRegister(addr, r.bits, b), Status::Ok) << r.name;
    }
    ctl.Stop(SIGTERM);
  }
  // 0xFFFFFFFF stands for a failed connection or read. For a single bit it can't be mistaken for 0
  // or 1, so a caller that polls just tries again.
  u32 Get(ControllerProc& ctl, const char* reg, u8 bits) {
    Link link;
    if (!ctl.Connect(link)) return 0xFFFFFFFF;
    u32 addr = 0;
    proglink::ParseRegister(reg, &addr);
    Bytes v;
    if (link.ReadRegister(addr, bits, &v) != Status::Ok || v.empty()) return 0xFFFFFFFF;
    u32 r = 0;
    for (size_t i = 0; i < v.size() && i < 4; ++i) r |= static_cast<u32>(v[i]) << (8 * i);
    return r;
  }
  std::string Slot2() const { return root.dir() + "/sim/serial/ttySP2"; }
  TempRoot root;
};

TEST_F(OptionBoard, EthernetModuleGetsTheSetUpDialogueWithTheControllersAddresses) {
  // 192.168.10.20 / 255.255.255.0 / 192.168.10.1
  Prepare({{"%SR157", 0xC0A80A14, 32}, {"%SR159", 0xFFFFFF00, 32}, {"%SR161", 0xC0A80A01, 32}});
  Conf("io_slot0=255\nio_slot1=0x720F\n");
  ControllerProc ctl(root);
  // Written by the device's thread and read only after the join, so they need no lock.
  std::string ip, gw, bits, dialogue;
  bool done = false;
  std::thread device([&] {
    Peer p(Slot2());
    if (!p.Open() || !p.Expect("x")) return;
    p.Send("*** Setup Mode ***\r\n");
    struct Line {
      const char* prompt;
      const char* answer;
    };
    // Takes in any further x's along with the carriage return, so they don't end up in the address
    // read next.
    if (!p.Expect("\r")) return;
    p.Send("Your choice ? ");
    if (!p.Expect("0\r")) return;
    p.Send("IP Address : ");
    if (!p.Expect("\r")) return;
    // Compared whole below, so stray characters sent ahead of the address would fail the test too.
    ip = p.last();
    p.Send("Set Gateway IP Address (N) ? ");
    if (!p.Expect("y")) return;
    p.Send("Gateway IP addr ");
    if (!p.Expect("\r")) return;
    gw = p.last();
    p.Send("Netmask: Number of Bits for Host Part (0=default) (0) ");
    if (!p.Expect("\r")) return;
    bits = p.last();
    const Line lines[] = {
        {"Change telnet config password (N) ? ", "N"}, {"Your choice ? ", "1\r"},
        {"Baudrate (9600) ? ", "115200\r"},             {"I/F Mode (4C) ? ", "4C\r"},
        {"Flow (00) ? ", "00\r"},                       {"Port No (10001) ? ", "10001\r"},
        {"ConnectMode (C0) ? ", "C0\r"},                {"Send '+++' in Modem Mode (Y) ? ", "N"},
        {"Auto increment source port (N) ? ", "N"},     {"Remote IP Address : ", "0.0.0.0\r"},
        {"Remote Port (0) ? ", "00000\r"},              {"DisConnMode (00) ? ", "00\r"},
        {"FlushMode (00) ? ", "81\r"},                  {"DisConnTime (00:00) ? ", "00\r00\r"},
        {"SendChar 1 (00) ? ", "00\r"},                 {"SendChar 2 (00) ? ", "00\r"},
        {"Your choice ? ", "9\r"},
    };
    // Each prompt goes out only after the previous answer came. A missing answer ends the dialogue
    // and leaves its prompt for the failure message.
    for (const Line& l : lines) {
      p.Send(l.prompt);
      if (!p.Expect(l.answer)) {
        dialogue = std::string("no answer to ") + l.prompt;
        return;
      }
    }
    p.Send("\r\nParameters stored ...\r\n");
    done = true;
  });
  ASSERT_TRUE(ctl.Start());
  device.join();
  EXPECT_TRUE(done) << dialogue;
  EXPECT_EQ(ip, "192.168.10.20\r");
  EXPECT_EQ(gw, "192.168.10.1\r");
  // Netmask 0xFFFFFF00 has 8 zero bits at its low end, the host part.
  EXPECT_EQ(bits, "8\r");
  EXPECT_EQ(Get(ctl, "%S16", 1), 1u);
}

TEST_F(OptionBoard, ASilentEthernetModuleIsTriedTwiceAndStartUpGoesOn) {
  Conf("io_slot0=255\nio_slot1=0x720F\n");
  ControllerProc ctl(root);
  size_t xs = 0;
  std::atomic<bool> started{false};
  std::thread device([&] {
    Peer p(Slot2());
    if (!p.Open()) return;
    // The attempts belong to the start: all they sent has come once the controller
    // runs after its start and shows no module (a second more for bytes on the way).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!started && std::chrono::steady_clock::now() < bound) p.Expect("never", 1);
    // Text that isn't expected to come: the call serves to collect input until its second is up.
    p.Expect("never", 1);
    for (char c : p.all()) xs += c == 'x';
  });
  // The result is checked only after the join, because leaving the test with the thread still
  // joinable would terminate the process.
  const bool up = ctl.Start();
  const bool absent = up && WaitUntil([&] { return Get(ctl, "%S16", 1) == 0u; });
  // Set even after a failed start, or the thread would go on listening up to its 120 second bound.
  started = true;
  device.join();
  ASSERT_TRUE(up);
  EXPECT_TRUE(absent) << "%S16: " << Get(ctl, "%S16", 1);
  // Exactly 182, 91 for each attempt: a third attempt or a cut-off one would show.
  EXPECT_EQ(xs, 2u * 91);
}

TEST_F(OptionBoard, ModemBoardGetsItsInitialisationAndDtr) {
  Prepare({{"%SR163", 2, 16}});
  Conf("io_slot0=255\nio_slot1=0x700F\n");
  ControllerProc ctl(root);
  bool got = false;
  std::thread device([&] {
    Peer p(Slot2());
    got = p.Open() && p.Expect("ATE0Q1&C1&D2&K0S0=1\r");
  });
  ASSERT_TRUE(ctl.Start());
  device.join();
  EXPECT_TRUE(got);
  // DTR on: its bit cleared, in the outputs the board's device thread writes a moment after.
  std::string lines;
  // The file is read afresh on every try, and `lines` is cleared first so that an earlier value
  // can't pass for the present one.
  const bool dtr = WaitUntil([&] {
    std::ifstream out(root.path("/sim/io/slot1.out"));
    std::string line;
    lines.clear();
    while (std::getline(out, line))
      if (line.compare(0, 6, "lines=") == 0) lines = line.substr(6);
    // An empty value must be ruled out, since strtoul makes 0 of it and the bit would look
    // cleared. Base 0 takes decimal and 0x forms alike: "0x0C" still has the bit set, "0x04" ends
    // the wait.
    return !lines.empty() && (std::strtoul(lines.c_str(), nullptr, 0) & 0x08) == 0;
  });
  EXPECT_TRUE(dtr) << "lines=" << lines;
}

}  // namespace
