// Serial drivers on the simulated board: the RS-485 line of SCI1, the RS-485
// turnaround of SCI2 and the frame silence and receive time-outs, all timed by
// the board's capture timers on the test's clock.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "iec/runtime/t5socket.h"
#include "platform/sci.h"
#include "platform/sci_port.h"
#include "platform/ssp2_xch.h"
#include "platform/timers.h"
#include "sim/serial.h"
#include "support/wait_until.h"

namespace {

class SerialTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    RCT_Init();
  }
  void TearDown() override {
    if (host_ >= 0) ::close(host_);
    BoardTest::TearDown();
  }
  // The peer's end of a port's wire.
  int Host(const char* device) {
    if (host_ < 0) host_ = ::open(Sim_SerialHostPath(device), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return host_;
  }
  // Bytes the peer receives, up to n. The board's wire relays them on its own
  // thread: the bound only ends a test that would hang, a loaded machine may
  // hold the relay for seconds.
  std::string Receive(const char* device, size_t n) {
    std::string got;
    const int fd = Host(device);
    WaitUntil([&] {
      char buf[64];
      const ssize_t r = ::read(fd, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      return got.size() >= n;
    });
    return got;
  }
  // Waits until the port sees a byte the peer sent (relayed by the wire's thread).
  static bool WaitForByte(int slot) {
    return WaitUntil([&] { return Vcomm_Drv[slot].CheckRx(slot) == 1; });
  }
  int host_ = -1;
};

// A port of the test's own on a pseudo-terminal: the test holds the other end, which
// nobody reads unless the test does (its buffer fills as a UART's does behind a peer
// that holds the line).
class PtyPort {
 public:
  // At 9600 baud (index 5) unless asked otherwise, 8 data bits.
  explicit PtyPort(u8 baud = 5) {
    peer_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (peer_ >= 0 && ::grantpt(peer_) == 0 && ::unlockpt(peer_) == 0)
      port.FileDes = ::open(::ptsname(peer_), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const SerialOpenMode m{baud, 0, 3, 0, 0, 0x01};
    opened_ = port.FileDes >= 0 && SciPort_Open(port, kPlain, -1, &m) == 1;
  }
  ~PtyPort() {
    if (port.FileDes >= 0) ::close(port.FileDes);
    if (peer_ >= 0) ::close(peer_);
  }
  bool opened() const { return opened_; }
  int peer() const { return peer_; }
  // Everything the peer's end holds now.
  std::string Drain() const {
    std::string got;
    char buf[4096];
    for (ssize_t r; (r = ::read(peer_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
    return got;
  }
  static constexpr SciTraits kPlain{0, 0, 0, 0, nullptr};
  SciPort port{"/dev/ttyTest"};

 private:
  int peer_ = -1;
  bool opened_ = false;
};

}  // namespace

// The transceiver bit (4 of the port-mode shift register) follows the line mode
// at every successful open of SCI1, and a refused open leaves it.
TEST_F(SerialTest, Sci1DrivesTheTransceiverBitOnEveryOpen) {
  ASSERT_EQ(SCI1_Init(3), 1);
  struct Case {
    u8 flow, proto;
    bool rs485;
  };
  const Case cases[] = {
      {3, 0x01, true}, {0, 0x01, false}, {4, 0x01, true}, {2, 0x01, false},
      {5, 0x01, false}, {3, 0x31, true},  {1, 0x01, false},
  };
  for (const Case& c : cases) {
    const SerialOpenMode m{5, 0, 3, 0, c.flow, c.proto};
    ASSERT_EQ(Vcomm_Drv[3].Open(3, &m), 1) << int(c.flow);
    EXPECT_EQ((Ssp2OutData[2] & 4) != 0, c.rs485) << "flow " << int(c.flow) << " proto " << int(c.proto);
  }
  const SerialOpenMode rs485{5, 0, 3, 0, 3, 0x03};
  ASSERT_EQ(Vcomm_Drv[3].Open(3, &rs485), 1);
  const SerialOpenMode refused{5, 0, 3, 0, 0, 0x02};  // Modbus RTU holds the port
  EXPECT_EQ(Vcomm_Drv[3].Open(3, &refused), 0);
  EXPECT_NE(Ssp2OutData[2] & 4, 0u);
}

// The frame goes out at once; the receiver comes back when the turnaround timer
// (58.333 ms, periodic) finds the line drained, not by waiting in the caller.
TEST_F(SerialTest, Sci2TurnaroundIsReleasedByItsTimer) {
  ASSERT_EQ(SCI2_Init(0), 1);
  const SerialOpenMode m{5, 0, 3, 0, 5, 0x03};
  ASSERT_EQ(Vcomm_Drv[0].Open(0, &m), 1);
  ASSERT_NE(sci2.hdEnd, 0);
  Host("/dev/ttySP0");
  for (u8 b : {0x01, 0x03, 0x02}) Vcomm_Drv[0].PutTx(0, b);
  Vcomm_Drv[0].RtuTx(0);
  EXPECT_EQ(sci2.tx_busy, 1);
  EXPECT_EQ(RCT_State(sci2.hdEnd), 2);
  EXPECT_EQ(Receive("/dev/ttySP0", 3), std::string("\x01\x03\x02", 3));

  FakeClock::Advance(583);
  RctISR(0);
  EXPECT_EQ(sci2.tx_busy, 1);
  FakeClock::Advance(1);
  RctISR(0);
  EXPECT_EQ(sci2.tx_busy, 0);
  EXPECT_EQ(RCT_State(sci2.hdEnd), 1);

  // The next frame turns the line round again.
  Vcomm_Drv[0].PutTx(0, 0x7F);
  Vcomm_Drv[0].RtuTx(0);
  EXPECT_EQ(sci2.tx_busy, 1);
  EXPECT_EQ(Receive("/dev/ttySP0", 1), "\x7F");
}

// The end of a Modbus RTU frame is the line's silence after the last byte that came
// in: 3.5 character times at the port's baud rate, 9 with flag nibble 0 (the
// 100-us tick's rounding and one tick more: 9360 us at 9600 baud is 95 ticks). It
// counts from the read that brought the byte, not from when it was taken, and a byte
// that comes in within it continues the frame. Receive time-outs armed through IoCtl
// run on the port's capture timer.
TEST_F(SerialTest, FrameSilenceAndReceiveTimeoutRunOnTheCaptureTimers) {
  ASSERT_EQ(SCI0_Init(1), 1);
  struct Case {
    u8 baud, flags;
    u32 ticks;
  };
  for (const Case c : {Case{4, 0x00, 189}, Case{5, 0x00, 95}, Case{9, 0x00, 9}, Case{6, 0x20, 20},
                       Case{9, 0x20, 5}}) {
    SCOPED_TRACE("baud index " + std::to_string(c.baud) + " flags " + std::to_string(c.flags));
    RCT_Init();
    const SerialOpenMode m{c.baud, 0, 3, 0, 0, static_cast<u8>(c.flags | 0x03)};
    ASSERT_EQ(Vcomm_Drv[1].Open(1, &m), 1);
    EXPECT_EQ(RCT_State(1), 1) << "the port holds the first capture timer";
    ASSERT_EQ(::write(Host("/dev/ttySP3"), "xy", 2), 2);
    ASSERT_TRUE(WaitUntil([] { return Vcomm_Drv[1].CountRx(1) == 2; }));
    EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'x');
    FakeClock::Advance(c.ticks);
    EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'y') << "taken late, read with x";
    EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 255) << "the silence counts from the read";
    EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 0) << "reported once";
    ASSERT_EQ(::write(Host("/dev/ttySP3"), "z", 1), 1);
    ASSERT_TRUE(WaitForByte(1));
    EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'z');
    FakeClock::Advance(c.ticks - 1);
    EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 0);
    ASSERT_EQ(::write(Host("/dev/ttySP3"), "w", 1), 1);
    ASSERT_TRUE(WaitForByte(1)) << "a byte within the silence continues the frame";
    EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'w');
    FakeClock::Advance(c.ticks - 1);
    EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 0);
    FakeClock::Advance(1);
    EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 255);
  }
  // A receive time-out, on the Modbus port and on a port another protocol holds.
  for (u8 proto : {0x03, 0x01}) {
    RCT_Init();
    const SerialOpenMode m{5, 0, 3, 0, 0, proto};
    ASSERT_EQ(Vcomm_Drv[1].Open(1, &m), 1);
    u32 us = 5000;
    EXPECT_EQ(Vcomm_Drv[1].IoCtl(1, 1, &us), 1);
    FakeClock::Advance(50);
    EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 0) << int(proto);
    FakeClock::Advance(1);
    EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 255) << int(proto);
  }
}

// A port reads what has come in at once and hands it out byte by byte: the count
// holds the bytes read ahead, in order, and a flush or a new open drops them with
// the device's own.
TEST_F(SerialTest, BytesReadAheadAreCountedAndGoWithAFlushOrAnOpen) {
  ASSERT_EQ(SCI0_Init(1), 1);
  const SerialOpenMode m{5, 0, 3, 0, 0, 0x01};
  ASSERT_EQ(Vcomm_Drv[1].Open(1, &m), 1);
  const int host = Host("/dev/ttySP3");
  ASSERT_EQ(::write(host, "abcdef", 6), 6);
  ASSERT_TRUE(WaitUntil([] { return Vcomm_Drv[1].CountRx(1) == 6; }));
  EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'a');
  EXPECT_EQ(Vcomm_Drv[1].CountRx(1), 5);
  EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 1);
  EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'b');
  EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'c');
  Vcomm_Drv[1].FlushRx(1);
  EXPECT_EQ(Vcomm_Drv[1].CountRx(1), 0);
  EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 0) << "d, e and f went with the flush";

  ASSERT_EQ(::write(host, "gh", 2), 2);
  ASSERT_TRUE(WaitUntil([] { return Vcomm_Drv[1].CountRx(1) == 2; }));
  EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'g');
  ASSERT_EQ(Vcomm_Drv[1].Open(1, &m), 1);
  EXPECT_EQ(Vcomm_Drv[1].CheckRx(1), 0) << "h went with the new open";
  ASSERT_EQ(::write(host, "i", 1), 1);
  ASSERT_TRUE(WaitForByte(1));
  EXPECT_EQ(Vcomm_Drv[1].GetRx(1), 'i');
}

// The IEC runtime reads a port's descriptor itself once it takes the port: the bytes
// the port's driver read ahead come to it first, in order, then the device's.
TEST_F(SerialTest, TheIecRuntimeTakesWhatThePortReadAhead) {
  ASSERT_EQ(SCI1_Init(3), 1);
  const SerialOpenMode m{5, 0, 3, 0, 0, 0x01};
  ASSERT_EQ(Vcomm_Drv[3].Open(3, &m), 1);
  const int host = Host("/dev/ttySP4");
  ASSERT_EQ(::write(host, "abcdef", 6), 6);
  ASSERT_TRUE(WaitUntil([] { return Vcomm_Drv[3].CountRx(3) == 6; }));
  EXPECT_EQ(Vcomm_Drv[3].GetRx(3), 'a');
  i32 handle = FileDesForMJ3;
  char got[16] = {};
  EXPECT_EQ(T5Serial_Receive(&handle, 3, got), 3u);
  EXPECT_EQ(std::string(got, 3), "bcd");
  ASSERT_EQ(::write(host, "gh", 2), 2);
  std::string rest;
  ASSERT_TRUE(WaitUntil([&] {
    char buf[16];
    const u32 n = T5Serial_Receive(&handle, sizeof buf, buf);
    rest.append(buf, n);
    return rest.size() >= 4;
  }));
  EXPECT_EQ(rest, "efgh");
}

// A peer that never reads fills the line's buffer. A write then waits no longer than
// the line needs for its bytes and gives up the rest: false, the bytes counted on the
// port, and one line said for the run however many writes follow, each through every
// way a protocol writes (none of them waits while the line is held). Once the peer
// reads, the writes go out whole again.
TEST_F(SerialTest, BytesTheLineDoesNotTakeAreDroppedCountedAndSaidOnce) {
  PtyPort pty;
  ASSERT_TRUE(pty.opened());
  SciPort& port = pty.port;
  const std::vector<u8> chunk(1024, 0x55);
  u32 taken = 0;
  while (SciPort_Write(port, chunk.data(), static_cast<u32>(chunk.size()))) {
    taken += static_cast<u32>(chunk.size());
    ASSERT_LT(taken, 64u << 20) << "the terminal's buffer never filled";
  }
  const u32 first = port.tx_dropped;
  ASSERT_GT(first, 0u) << "the bytes the line did not take are counted";
  ASSERT_LE(first, chunk.size());
  taken += static_cast<u32>(chunk.size()) - first;

  // The line stays held: every further write is dropped whole.
  struct Way {
    const char* name;
    u32 bytes;
    std::function<void()> write;
  };
  const Way ways[] = {
      {"Write", 1024, [&] { EXPECT_FALSE(SciPort_Write(port, chunk.data(), 1024)); }},
      {"PutTx", 1, [&] { SciPort_PutTx(port, PtyPort::kPlain, 'x'); }},
      {"PutnTx", 300, [&] { SciPort_PutnTx(port, PtyPort::kPlain, chunk.data(), 300); }},
      {"PutsTx", 5, [&] { SciPort_PutsTx(port, PtyPort::kPlain, "hello"); }},
      {"RtuTx", 8,
       [&] {
         port.tx_in = 8;
         SciPort_RtuTx(port);
       }},
  };
  u32 dropped = first;
  for (int round = 0; round < 4; ++round) {
    for (const Way& w : ways) {
      w.write();
      dropped += w.bytes;
      EXPECT_EQ(port.tx_dropped, dropped) << w.name << ", round " << round;
    }
  }
  const std::string console = root.read("/sim/console.log");
  const std::string word = "serial /dev/ttyTest: the line did not take ";
  const size_t at = console.find(word);
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_NE(console.find(std::to_string(first) + " bytes within ", at), std::string::npos) << console;
  EXPECT_EQ(console.find(word, at + 1), std::string::npos) << "said once for the run:\n" << console;

  // What the terminal holds reaches the peer's end by the kernel's own worker.
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    got += pty.Drain();
    return got.size() >= taken;
  }));
  EXPECT_EQ(got.size(), taken) << "the peer has every byte the line took, and none dropped";
  EXPECT_TRUE(SciPort_Write(port, chunk.data(), static_cast<u32>(chunk.size())));
  EXPECT_EQ(port.tx_held, 0);
  EXPECT_EQ(port.tx_dropped, dropped);
}

// A peer that reads, however slowly it takes the bytes, gets every one of them in
// order: the writes wait for the room it makes, more than the terminal holds at once.
TEST_F(SerialTest, APeerThatReadsSlowlyGetsEveryByte) {
  PtyPort pty;
  ASSERT_TRUE(pty.opened());
  std::string sent;
  for (u32 i = 0; i < 256 * 1024; ++i) sent.push_back(static_cast<char>(i * 7 + i / 251));
  // The peer stops at what the port says it sent: a byte dropped is missing from it.
  std::atomic<size_t> want{sent.size()};
  std::string got;
  std::thread peer([&] {
    // A little at a time with a pause between: the writer keeps finding the buffer
    // full. The bound only ends a test that would hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (got.size() < want && std::chrono::steady_clock::now() < giveUp) {
      char buf[256];
      const ssize_t r = ::read(pty.peer(), buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  });
  bool all = true;
  for (size_t at = 0; at < sent.size(); at += 4096)
    all = SciPort_Write(pty.port, reinterpret_cast<const u8*>(sent.data()) + at, 4096) && all;
  want = sent.size() - pty.port.tx_dropped;
  peer.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(pty.port.tx_dropped, 0u);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, or not in order";
}

// A peer that takes the bytes at the line's own rate (8N1 at 115200 baud) behind a
// line buffer of 4 KiB, as a UART's: the buffer is full, and each write of a buffer's
// worth waits as long as the line needs to carry it, past a quarter second, and goes
// out whole.
TEST_F(SerialTest, APeerThatTakesTheBytesAtTheLinesRateGetsEveryByteOfALongWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  SciPort port{"/dev/ttyTest"};
  port.FileDes = fds[1];
  port.mode.baud = 9;  // 115200
  constexpr size_t kChunk = 4096, kChunks = 4;
  std::string sent;
  for (size_t i = 0; i < kChunk * kChunks; ++i) sent.push_back(static_cast<char>(i * 13 + i / 241));
  // The first chunk fills the buffer at once; the line starts carrying it now.
  ASSERT_TRUE(SciPort_Write(port, reinterpret_cast<const u8*>(sent.data()), kChunk));
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  std::thread peer([&] {
    // Never more than the line has carried since it started: 11520 characters a
    // second. It ends when the writer has closed and all is read; the bound only ends
    // a test that would hang.
    const auto giveUp = start + std::chrono::seconds(120);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < giveUp) {
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      const size_t carried = static_cast<size_t>(us) * 11520 / 1000000;
      if (carried > got.size()) {
        char buf[4096];
        const size_t want = std::min(carried - got.size(), sizeof buf);
        const ssize_t r = ::read(fds[0], buf, want);
        if (r == 0) break;  // the writer is done and all it wrote is read
        if (r > 0) got.append(buf, static_cast<size_t>(r));
      }
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  });
  bool all = true;
  for (size_t at = kChunk; at < sent.size(); at += kChunk)
    all = SciPort_Write(port, reinterpret_cast<const u8*>(sent.data()) + at, kChunk) && all;
  ::close(fds[1]);
  port.FileDes = -1;
  peer.join();
  ::close(fds[0]);
  EXPECT_TRUE(all);
  EXPECT_EQ(port.tx_dropped, 0u);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, or not in order";
}

// A peer that takes a little now and then starts a new run of dropped writes each
// time it does: the port says so once, not once a run, or a peer that reads a byte a
// second would fill the console over a day.
TEST_F(SerialTest, RunsOfDroppedWritesCloseTogetherAreSaidOnce) {
  PtyPort pty(9);  // 115200 baud: a dropped write waits no more than its bytes take
  ASSERT_TRUE(pty.opened());
  SciPort& port = pty.port;
  const std::vector<u8> chunk(1024, 0x55);
  for (int run = 0; run < 3; ++run) {
    u32 writes = 0;
    while (SciPort_Write(port, chunk.data(), static_cast<u32>(chunk.size())))
      ASSERT_LT(++writes, 1u << 16) << "the terminal's buffer never filled";
    ASSERT_EQ(port.tx_held, 1) << "run " << run;
    // The peer takes what the line holds; the next write goes out whole and ends the run.
    ASSERT_TRUE(WaitUntil([&] {
      pty.Drain();
      return SciPort_Write(port, chunk.data(), 1);
    }));
    ASSERT_EQ(port.tx_held, 0) << "run " << run;
  }
  const std::string console = root.read("/sim/console.log");
  const std::string word = "serial /dev/ttyTest: the line did not take ";
  const size_t at = console.find(word);
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.find(word, at + 1), std::string::npos) << "said once for the three runs:\n" << console;
}

// A read with nothing come gives 0 at once rather than wait on the line; the byte
// that comes later is read.
TEST_F(SerialTest, AReadWithNothingComeReturnsAtOnce) {
  PtyPort pty;
  ASSERT_TRUE(pty.opened());
  EXPECT_EQ(SciPort_GetRx(pty.port), 0);
  ASSERT_EQ(::write(pty.peer(), "x", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return SciPort_GetRx(pty.port) == 'x'; }));
}
