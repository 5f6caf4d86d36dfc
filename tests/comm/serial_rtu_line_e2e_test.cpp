// The Modbus RTU slave of the running controller frames what comes on serial port 1 by
// the line's own silence: the test sets the line's time through the wire's line socket
// (ROOT/sim/serial/ttySP3.line), so "a request 5 ms after the noise" is that on the line
// however late the host, the wire or the controller run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtu_request.h"
#include "support/wait_until.h"
#include "tools/proglink_running.h"

namespace {

using rtu_request::Crc;
using rtu_request::Frame;
using rtu_request::ReadRequest;

// The host's side of serial port 1: the line socket it writes through, on the line's
// own time, and the terminal the slave's answers come back on.
class RtuLine {
 public:
  explicit RtuLine(const std::string& root) {
    const std::string path = root + "/sim/serial/ttySP3.line";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    line_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(line_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(line_);
      line_ = -1;
    }
    answers_ = ::open((root + "/sim/serial/ttySP3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~RtuLine() {
    if (line_ >= 0) ::close(line_);
    if (answers_ >= 0) ::close(answers_);
  }
  bool Open() const { return line_ >= 0 && answers_ >= 0; }
  // `f` on the line, its first character `silentUs` after the last one before it.
  bool Send(u32 silentUs, const Frame& f) {
    Frame rec{static_cast<u8>(silentUs), static_cast<u8>(silentUs >> 8), static_cast<u8>(silentUs >> 16),
              static_cast<u8>(silentUs >> 24)};
    rec.insert(rec.end(), f.begin(), f.end());
    return ::send(line_, rec.data(), rec.size(), 0) == static_cast<ssize_t>(rec.size());
  }
  // The registers the answers carry, in order, up to and with the answer to `last`.
  std::vector<int> AnswersUpTo(int last) {
    std::vector<int> got;
    Frame in;
    WaitUntil([&] {
      u8 buf[64];
      const ssize_t n = ::read(answers_, buf, sizeof buf);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      while (in.size() >= 7) {
        got.push_back(in[3] << 8 | in[4]);
        in.erase(in.begin(), in.begin() + 7);
      }
      return !got.empty() && got.back() == last;
    });
    return got;
  }

 private:
  int line_ = -1, answers_ = -1;
};

// At 9600, 19200 and 38400 baud (3.5 characters: 3.6, 1.8 and 0.9 ms), a request
// 5 ms after noise on the line is a frame of its own and answered, and so is each of
// two requests 5 ms apart, though the test writes them back to back; with no silence
// between them two requests are one frame, of which the first is answered. A last
// request shows the answers before it are all there were.
TEST(RtuOnTheController, FramesAreToldApartByTheLinesOwnSilence) {
  proglink_running::Running r;
  ASSERT_TRUE(r.ctl.Start());
  for (const char* reg : {"%R2", "%R3", "%R16"})
    ASSERT_TRUE(r.Set(reg, std::to_string(std::atoi(reg + 2) - 1).c_str(), "16"));
  const Frame noise{0x55, 0x01, 0x7E};
  struct Rate {
    int index;
    const char* name;
  };
  for (const Rate rate : {Rate{5, "9600"}, Rate{6, "19200"}, Rate{7, "38400"}}) {
    SCOPED_TRACE(rate.name);
    // Slave 1 on port 1, 8N1, its frames ended by 3.5 characters of silence.
    const std::string program = "C %S7; TALKOPEN 1, " + std::to_string(rate.index) +
                                ", 0, 3, 0, 0, 35; TALKMODBUS 1, 1, 0, 0, %R900, %R899; OUT %Q7\nEND\n";
    const ToolResult t = r.DownloadAndRun(r.File("rtu.lad", program));
    ASSERT_EQ(t.code, 0) << t.err;
    ASSERT_TRUE(WaitUntil([&] { return r.Get("%Q7", "1") == 1; })) << "the port opened";
    RtuLine line(r.root.dir());
    ASSERT_TRUE(line.Open());
    struct Case {
      const char* what;
      Frame first;
      u32 silentUs;  // between the first frame and the request for %R3
      std::vector<int> answered;
    };
    const std::vector<Case> cases = {
        {"noise, 5 ms, a request", noise, 5000, {2}},
        {"a request, 5 ms, a request", ReadRequest(1), 5000, {1, 2}},
        {"a request, no silence, a request", ReadRequest(1), 0, {1}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.silentUs == 0) {
        Frame both = c.first;
        const Frame second = ReadRequest(2);
        both.insert(both.end(), second.begin(), second.end());
        ASSERT_TRUE(line.Send(5000, both));
      } else {
        ASSERT_TRUE(line.Send(5000, c.first));
        ASSERT_TRUE(line.Send(c.silentUs, ReadRequest(2)));
      }
      ASSERT_TRUE(line.Send(5000, ReadRequest(15)));
      std::vector<int> want = c.answered;
      want.push_back(15);
      EXPECT_EQ(line.AnswersUpTo(15), want);
    }
  }
}

}  // namespace
