// The Modbus slave on the simulated board's serial port 1 ("/dev/ttySP3"),
// through the board's own serial driver and its frame silence, against mbpoll on
// the port's host end, and against frames a test writes on a clock of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/serial/modbus.h"
#include "core/plc_regs.h"
#include "peers.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/rootpath.h"
#include "platform/sci.h"
#include "platform/timers.h"
#include "rtu_request.h"
#include "sim/serial.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

TEST(SerialModbusBoard, MbpollReadsRegistersOnPortOne) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  TempRoot root;
  FPGA_ResetTickBase();
  std::memset(plc_reg, 0, sizeof plc_reg);
  Board_Init();
  RCT_Init();
  Dpr_Init();
  ASSERT_EQ(SCI0_Init(1), 1);
  const SerialOpenMode rtu{6, 0, 3, 0, 0, 0x03};  // 19200 8N1, Modbus RTU
  ASSERT_EQ(Vcomm_Drv[1].Open(1, &rtu), 1);
  for (u32 k = 1; k <= 125; ++k) LE_Put16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * (k - 1)], static_cast<u16>(k));
  u16 control = 0, status = 0;
  ModbusParams p{};
  p.own = 1;
  p.control = &control;
  p.status = &status;
  ModbusInit(1, &p);
  std::string out;
  const int rc = RunPeer({"/usr/bin/mbpoll", "-m", "rtu", "-0", "-t", "4", "-r", "3000", "-c", "125", "-a", "1",
                          "-1", "-b", "19200", "-P", "none", "-o", "2", Sim_SerialHostPath("/dev/ttySP3")},
                         [] { ModbusExecute(1); }, &out, 60000);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[3000]: \t1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[3124]: \t125\n"), std::string::npos) << out;
  EXPECT_EQ(mb_pcb[1].st.slaveMsg, 1u);
  mb_pcb[1] = ModbusPortBlock{};
}

// The board's clock, moved on by the test in 100-us ticks. The board's serial wire
// reads it too, from its own thread.
struct LineClock {
  static constexpr u64 kStart = 1000ull * 10000;
  static inline std::atomic<u64> ticks{kStart};
  static void Read(timespec* t) {
    const u64 v = ticks.load();
    t->tv_sec = static_cast<time_t>(v / 10000);
    t->tv_nsec = static_cast<long>(v % 10000) * 100000;
  }
  static void Advance(u32 n) { ticks += n; }
};

using rtu_request::Crc;
using rtu_request::Frame;
using rtu_request::ReadRequest;

class RtuFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    LineClock::ticks = LineClock::kStart;
    FPGA_SetClockSource(&LineClock::Read);
    FPGA_ResetTickBase();
    std::memset(plc_reg, 0, sizeof plc_reg);
    Board_Init();
    RCT_Init();
    Dpr_Init();
    ASSERT_EQ(SCI0_Init(1), 1);
    for (u32 k = 1; k <= 16; ++k) LE_Put16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * (k - 1)], static_cast<u16>(k));
    host_ = ::open(Sim_SerialHostPath("/dev/ttySP3"), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(host_, 0);
  }
  void TearDown() override {
    ::close(host_);
    mb_pcb[1] = ModbusPortBlock{};
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
  }
  void Open(u8 baud) {
    const SerialOpenMode rtu{baud, 0, 3, 0, 0, 0x23};  // 8N1, Modbus RTU, 3.5 character silence
    ASSERT_EQ(Vcomm_Drv[1].Open(1, &rtu), 1);
    params_ = ModbusParams{};
    params_.own = 1;
    params_.control = &control_;
    params_.status = &status_;
    ModbusInit(1, &params_);
  }
  // Bytes on the line: the slave's step runs once they have reached the port.
  void Send(const Frame& f) {
    ASSERT_EQ(::write(host_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ASSERT_TRUE(WaitUntil([&] { return Vcomm_Drv[1].CountRx(1) >= static_cast<int>(f.size()); }));
    ModbusExecute(1);
  }
  // Bytes on the line, the slave not looking: once the port holds `held` bytes in all.
  void Arrive(const Frame& f, int held) {
    ASSERT_EQ(::write(host_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ASSERT_TRUE(WaitUntil([&] { return Vcomm_Drv[1].CountRx(1) >= held; }));
  }
  // The line silent for `ticks`, the slave looking at it on each tick.
  void Quiet(u32 ticks) {
    for (u32 t = 0; t < ticks; ++t) {
      LineClock::Advance(1);
      ModbusExecute(1);
    }
  }
  // The registers the answers carry, in order, up to and with the answer to `last`.
  std::vector<int> AnswersUpTo(u8 last) {
    std::vector<int> got;
    Frame in;
    WaitUntil([&] {
      u8 buf[64];
      const ssize_t n = ::read(host_, buf, sizeof buf);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      while (in.size() >= 7) {
        got.push_back((in[3] << 8 | in[4]) - 1);
        in.erase(in.begin(), in.begin() + 7);
      }
      return !got.empty() && got.back() == last;
    });
    return got;
  }
  int host_ = -1;
  u16 control_ = 0, status_ = 0;
  ModbusParams params_{};
};

// Frames are told apart by the line's silence, 3.5 character times at the port's
// baud rate (20 ticks at 19200 baud, 5 at 115200, each with the tick's rounding):
// two requests with less between them are one frame, of which the first request is
// served; with the silence between them both are. Noise before a request, silent
// for the gap, costs the request nothing; garbage after it neither. A last request,
// after the silence, shows the answers before it are all there were.
TEST_F(RtuFraming, FramesAreToldApartByTheLinesSilence) {
  const Frame noise{0x55, 0x01, 0x7E}, garbage{0x01, 0x03, 0x99};
  for (const u8 baud : {u8{6}, u8{9}}) {
    Open(baud);
    const u32 gap = baud == 6 ? 20 : 5;
    struct Case {
      const char* what;
      std::vector<Frame> line;  // each after the one before it and `between` ticks of silence
      u32 between;
      std::vector<int> answered;
    };
    const std::vector<Case> cases = {
        {"two requests below the gap", {ReadRequest(1), ReadRequest(2)}, gap - 1, {1}},
        {"two requests at the gap", {ReadRequest(3), ReadRequest(4)}, gap, {3, 4}},
        {"noise then a request, at the gap", {noise, ReadRequest(5)}, gap, {5}},
        {"a request then garbage, at the gap", {ReadRequest(6), garbage}, gap, {6}},
        {"a request then garbage, below the gap", {ReadRequest(7), garbage}, gap - 1, {7}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (baud == 6 ? " at 19200" : " at 115200"));
      for (size_t i = 0; i < c.line.size(); ++i) {
        if (i) Quiet(c.between);
        Send(c.line[i]);
      }
      Quiet(gap);
      Send(ReadRequest(15));
      Quiet(gap);
      std::vector<int> want = c.answered;
      want.push_back(15);
      EXPECT_EQ(AnswersUpTo(15), want);
    }
  }
}

// The master's answer is framed the same way: noise before it, silent for the gap
// (seen, or only on the line while the master did not look), and garbage right after
// it cost the answer nothing.
TEST_F(RtuFraming, TheMastersAnswerIsToldApartByTheLinesSilence) {
  const Frame noise{0x55, 0x01, 0x7E}, garbage{0x01, 0x03, 0x99};
  for (const u8 baud : {u8{6}, u8{9}}) {
    const u32 gap = baud == 6 ? 20 : 5;
    struct Case {
      const char* what;
      bool noiseFirst, garbageAfter, unseen;
    };
    for (const Case& c : {Case{"noise, the gap, the answer", true, false, false},
                          Case{"the answer, then garbage", false, true, false},
                          Case{"noise, 5 ms unseen, the answer", true, false, true}}) {
      SCOPED_TRACE(std::string(c.what) + (baud == 6 ? " at 19200" : " at 115200"));
      const SerialOpenMode rtu{baud, 0, 3, 0, 0, 0x23};
      ASSERT_EQ(Vcomm_Drv[1].Open(1, &rtu), 1);
      u16 request[6] = {1, 3, 0, 1, 8, 9};  // station 1, read holding register 0 into %R10
      u16 control = 0, status = 0;
      ModbusParams p{};
      p.control = &control;
      p.request = request;
      p.status = &status;
      ModbusInit(1, &p);
      LE_Put16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * 9], 0);
      control = 1;
      ModbusExecute(1);
      Frame sent;
      ASSERT_TRUE(WaitUntil([&] {
        u8 buf[16];
        const ssize_t n = ::read(host_, buf, sizeof buf);
        if (n > 0) sent.insert(sent.end(), buf, buf + n);
        return sent.size() >= 8;
      }));
      ModbusExecute(1);  // the request is out: the answer is awaited
      if (c.noiseFirst && c.unseen) {
        Arrive(noise, static_cast<int>(noise.size()));
        LineClock::Advance(50);
      } else if (c.noiseFirst) {
        Send(noise);
        Quiet(gap);
      }
      Frame answer{1, 3, 2, 0, 42};
      const u16 crc = Crc(answer);
      answer.push_back(static_cast<u8>(crc));
      answer.push_back(static_cast<u8>(crc >> 8));
      if (c.garbageAfter) answer.insert(answer.end(), garbage.begin(), garbage.end());
      if (c.unseen) {
        Arrive(answer, static_cast<int>(noise.size() + answer.size()));
        ModbusExecute(1);
      } else {
        Send(answer);
      }
      Quiet(gap);
      EXPECT_EQ(status, 1);
      EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * 9]), 42);
      mb_pcb[1] = ModbusPortBlock{};
    }
  }
}


// A master that turns round in a few milliseconds, or noise just before a request:
// the slave reads both at once after a long pass, and still frames them by the
// silence the line had between them (when each byte came, not when it was read), at
// 9600, 19200 and 38400 baud. 3.5 character times and more apart they are two frames;
// a tick under that, one (of which a first request is served, and noise spoils the
// request). A last request, after the silence, shows the answers before it are all
// there were.
TEST_F(RtuFraming, FramesAreToldApartByWhenTheBytesCameNotWhenTheyWereRead) {
  const Frame noise{0x55, 0x01, 0x7E};
  struct Rate {
    u8 baud;
    const char* name;
    u32 gap;  // 3.5 character times in ticks, with the tick's rounding
  };
  for (const Rate r : {Rate{5, "9600", 38}, Rate{6, "19200", 20}, Rate{7, "38400", 11}}) {
    Open(r.baud);
    struct Case {
      const char* what;
      Frame first;
      u32 between;
      std::vector<int> answered;
    };
    const std::vector<Case> cases = {
        {"noise, 5 ms, a request", noise, 50, {2}},
        {"a request, 5 ms, a request", ReadRequest(1), 50, {1, 2}},
        {"noise, the gap, a request", noise, r.gap, {2}},
        {"a request, the gap, a request", ReadRequest(1), r.gap, {1, 2}},
        {"noise, a tick under the gap, a request", noise, r.gap - 1, {}},
        {"a request, a tick under the gap, a request", ReadRequest(1), r.gap - 1, {1}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + r.name);
      const Frame second = ReadRequest(2);
      Arrive(c.first, static_cast<int>(c.first.size()));
      LineClock::Advance(c.between);
      Arrive(second, static_cast<int>(c.first.size() + second.size()));
      Quiet(r.gap);
      Send(ReadRequest(15));
      Quiet(r.gap);
      std::vector<int> want = c.answered;
      want.push_back(15);
      EXPECT_EQ(AnswersUpTo(15), want);
    }
  }
}

// A writer on the line's own clock: the socket beside the host end of serial port 1.
int ConnectLine() {
  const std::string path = std::string(Sim_SerialHostPath("/dev/ttySP3")) + ".line";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
// A record of the line socket: `count` characters right after the line's last one.
bool SendLine(int fd, size_t count) {
  Frame rec(4 + count, 0x55);
  std::memset(rec.data(), 0, 4);
  return ::send(fd, rec.data(), rec.size(), 0) == static_cast<ssize_t>(rec.size());
}
// What reaches the controller's end of port 1, `n` bytes, with the line's time of each.
std::vector<u32> ArrivalTicks(int device, size_t n) {
  size_t got = 0;
  WaitUntil([&] {
    u8 buf[4096];
    const ssize_t r = ::read(device, buf, n - got < sizeof buf ? n - got : sizeof buf);
    if (r > 0) got += static_cast<size_t>(r);
    return got >= n;
  });
  std::vector<u32> ticks(got);
  ticks.resize(Sim_SerialArrivals("/dev/ttySP3", static_cast<u32>(got), ticks.data()));
  return ticks;
}

// Characters on the line take the time of the frame the program opened the port with,
// parity and stop bits counted (which the board's terminal does not keep itself): 20
// characters one after another at 19200 baud span 20 character times of that frame.
TEST_F(RtuFraming, TheLinesCharactersTakeTheTimeOfThePortsFrame) {
  struct Case {
    const char* what;
    u8 parity, data, stop;
    u32 bits;  // a character with its start bit
  };
  for (const Case& c : {Case{"8N1", 0, 3, 0, 10}, Case{"8E1", 2, 3, 0, 11}, Case{"8O2", 1, 3, 1, 12},
                        Case{"7E1", 2, 2, 0, 10}, Case{"7N1", 0, 2, 0, 9}}) {
    SCOPED_TRACE(c.what);
    const SerialOpenMode m{6, c.parity, c.data, c.stop, 0, 0x23};
    ASSERT_EQ(Vcomm_Drv[1].Open(1, &m), 1);
    // Read past the port (it is not stepped), where the wire's times are kept.
    const int device = ::open(Root_Path("/dev/ttySP3").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device, 0);
    const int line = ConnectLine();
    ASSERT_GE(line, 0);
    ASSERT_TRUE(SendLine(line, 21));
    const std::vector<u32> ticks = ArrivalTicks(device, 21);
    ASSERT_EQ(ticks.size(), 21u);
    EXPECT_NEAR(static_cast<double>(ticks[20] - ticks[0]), 20.0 * c.bits * 10000 / 19200, 1.0);
    ::close(line);
    ::close(device);
  }
}

// A record longer than the line takes at once (4096 characters) is not cut short without
// a word: its writer loses the line (and stderr says why); a record of 4096 arrives whole.
TEST_F(RtuFraming, ALineRecordTooLongCostsItsWriterTheLineNotItsTail) {
  Open(6);
  const int device = ::open(Root_Path("/dev/ttySP3").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(device, 0);
  const int tooLong = ConnectLine();
  ASSERT_GE(tooLong, 0);
  ASSERT_TRUE(SendLine(tooLong, 4097));
  EXPECT_TRUE(WaitUntil([&] {
    char b;
    return ::recv(tooLong, &b, 1, MSG_DONTWAIT) == 0;
  })) << "the writer of a record too long is closed";
  ::close(tooLong);
  const int line = ConnectLine();
  ASSERT_GE(line, 0);
  ASSERT_TRUE(SendLine(line, 4096));
  EXPECT_EQ(ArrivalTicks(device, 4096).size(), 4096u);
  ::close(line);
  ::close(device);
}

// The board's clock set back (as a test's clock may be) takes the line's clock with it:
// a record right after another follows it as far ahead of the board's clock as the one
// before ended, not the whole step ahead, where no frame could end until the board
// caught up.
TEST_F(RtuFraming, TheLinesClockFollowsTheBoardsClockSetBack) {
  Open(6);
  const int device = ::open(Root_Path("/dev/ttySP3").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(device, 0);
  const int line = ConnectLine();
  ASSERT_GE(line, 0);
  const u32 before = FPGA_ReadTick();
  ASSERT_TRUE(SendLine(line, 100));
  const std::vector<u32> first = ArrivalTicks(device, 100);
  ASSERT_EQ(first.size(), 100u);
  LineClock::ticks -= 10000;  // a second back
  const u32 now = FPGA_ReadTick();
  ASSERT_TRUE(SendLine(line, 1));
  const std::vector<u32> next = ArrivalTicks(device, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NEAR(static_cast<double>(static_cast<i32>(next[0] - now)),
              static_cast<double>(static_cast<i32>(first.back() - before)) + 10000.0 / 19200 * 10, 1.0);
  ::close(line);
  ::close(device);
}

}  // namespace
