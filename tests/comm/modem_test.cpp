// The modem dialler on a port of memory with a scripted Hayes modem behind it and
// the test's 100 us clock: the command sequence, numeric results and the echo, time-outs,
// the hang-up's 250 ms of DTR low, and the answer's ring count.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/serial/modem.h"
#include "comm/serial/talk.h"
#include "iec/library/t5svc.h"
#include "platform/sci.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace modem_test {

namespace {

u32 g_tick = 0;
std::string g_line;               // what the dialler is sending
std::vector<std::string> g_sent;  // whole lines (at a carriage return) and "+++"
std::deque<u8> g_rx;
bool g_dtr = false, g_dcd = false, g_silent = false;
std::vector<std::pair<bool, u32>> g_dtrChanges;  // (on, tick)
SerialOpenMode g_mode{};

void Say(const std::string& s) {
  for (char c : s) g_rx.push_back(static_cast<u8>(c));
}
// The modem: echoes until E0, answers numerically; "10" is a CONNECT with speed.
void Modem(const std::string& line) {
  static bool echo = true;
  if (line.rfind("ATE0", 0) == 0 && g_sent.size() <= 2) echo = true;  // each sequence starts echoing
  if (g_silent) return;
  if (echo) Say(line + "\r\n");
  if (line.rfind("ATE0", 0) == 0) echo = false;
  if (line.rfind("ATD", 0) == 0) {
    Say("\r\n10\r\n");
    g_dcd = true;
  } else {
    Say("0\r");
  }
}
u8 PutTx(int, u8 b) {
  if (b == '\r') {
    g_sent.push_back(g_line);
    Modem(g_line);
    g_line.clear();
  } else {
    g_line += static_cast<char>(b);
    if (g_line == "+++") {
      g_sent.push_back(g_line);
      g_line.clear();
    }
  }
  return b;
}
int CheckRx(int) { return g_rx.empty() ? 0 : 1; }
u8 GetRx(int) {
  const u8 b = g_rx.front();
  g_rx.pop_front();
  return b;
}
void FlushRx(int) { g_rx.clear(); }
void Enable(int, int on) {
  g_dtr = on;
  g_dtrChanges.push_back({on != 0, g_tick});
}
int GetDCD(int) { return g_dcd; }

class Dialler : public ::testing::Test {
 protected:
  SerialDriver saved_{};
  u16 status_ = 0;
  u8 data_[128] = {};
  void SetUp() override {
    saved_ = Vcomm_Drv[2];
    SerialDriver d{};
    d.mode = &g_mode;
    d.PutTx = PutTx;
    d.CheckRx = CheckRx;
    d.GetRx = GetRx;
    d.FlushRx = FlushRx;
    d.Enable = Enable;
    d.GetDCD = GetDCD;
    Vcomm_Drv[2] = d;
    g_tick = 5;
    g_sent.clear();
    g_line.clear();
    g_rx.clear();
    g_dtrChanges.clear();
    g_dcd = g_silent = false;
    Modem_SetTickSource([] { return g_tick; });
    ModemInit(2);
  }
  void TearDown() override {
    Vcomm_Drv[2] = saved_;
    Modem_SetTickSource(nullptr);
    modem[2] = ModemRec{};
  }
  // Steps of 10 ms until the status is no longer busy (bounded).
  void Run(u32 op, u32 maxMs = 200000) {
    for (u32 ms = 0; ms < maxMs && status_ == MODEM_BUSY; ms += 10) {
      g_tick += 100;
      ModemExecute(2, op);
    }
  }
  void Text(u32 op, const std::string& s, u16 flags = 0) {
    u8* p = data_;
    if (op == 1) {
      std::memcpy(p, &flags, 2);
      p += 2;
    }
    const u16 n = static_cast<u16>(s.size());
    std::memcpy(p, &n, 2);
    std::memcpy(p + 2, s.data(), s.size());
  }
  void Start(u32 op) {
    const ModemOp o{0, static_cast<u16>(op), &status_, data_};
    ASSERT_EQ(ModemStart(2, o), 1);
    EXPECT_EQ(status_, MODEM_BUSY);
  }
};

TEST(ModemResults, NumericCodesOkTheEchoAndThreeDigits) {
  struct Case {
    const char* line;
    u16 code;
  } cases[] = {{"OK", 0}, {"0", 0}, {"1", 1}, {"3", 3}, {"4", 4}, {"5", 1}, {"10", 1}, {"BUSY", 4}, {"ATDT1", 65534}};
  for (const Case& c : cases) EXPECT_EQ(ResultToBin(c.line, "ATDT1"), c.code) << c.line;
  char d[4];
  BinToDec(2, d);
  EXPECT_STREQ(d, "002");
  BinToDec(999, d);
  EXPECT_STREQ(d, "999");
}

TEST_F(Dialler, DialsThroughTheSequenceAndConnectsOnTen) {
  Text(1, "5551234");
  Start(1);
  Run(1);
  EXPECT_EQ(status_, MR_CONNECT);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[0], "+++");
  EXPECT_EQ(g_sent[1], "ATE0S0=0Q0V0X0&C1&D2");
  EXPECT_EQ(g_sent[2], "ATDT5551234");
  EXPECT_EQ(ModemExecute(2, 1), 1);  // connected with the carrier there
  // The carrier goes: DTR drops, the output falls, the status keeps its value.
  g_dcd = false;
  EXPECT_EQ(ModemExecute(2, 1), 0);
  EXPECT_FALSE(g_dtr);
  EXPECT_EQ(status_, MR_CONNECT);
  // Hang-up: DTR low for 250 ms, then up again, the status idle.
  g_dtrChanges.clear();
  EXPECT_EQ(ModemStop(2, 1), 0);
  while (!ModemStop(2, 1)) g_tick += 10;
  ASSERT_EQ(g_dtrChanges.size(), 2u);
  EXPECT_FALSE(g_dtrChanges[0].first);
  EXPECT_TRUE(g_dtrChanges[1].first);
  EXPECT_GE(g_dtrChanges[1].second - g_dtrChanges[0].second, 2500u);
  EXPECT_LT(g_dtrChanges[1].second - g_dtrChanges[0].second, 2600u);
  EXPECT_EQ(status_, MODEM_IDLE);
  // A second start while one runs is refused.
  Start(0);
  const ModemOp other{0, 1, &status_, data_};
  EXPECT_EQ(ModemStart(2, other), 0);
}

TEST_F(Dialler, AnswerSendsTheRingCountAsThreeDigits) {
  const u16 rings = 2;
  std::memcpy(data_, &rings, 2);
  Start(2);
  Run(2);
  EXPECT_EQ(status_, MR_OK);
  EXPECT_EQ(g_sent.back(), "ATS0=002");
}

TEST_F(Dialler, ASilentModemTimesOutAndALongCommandIsNeverSent) {
  g_silent = true;
  Text(0, "&F");
  Start(0);
  Run(0);
  EXPECT_EQ(status_, MODEM_TIMEOUT);
  EXPECT_EQ(g_sent.size(), 2u);  // "+++" and the init string; nothing after
  ModemStop(2, 0);
  // "AT" and 79 characters do not fit the 80-character command buffer.
  g_silent = false;
  g_sent.clear();
  Text(0, std::string(79, 'Z'));
  Start(0);
  Run(0);
  EXPECT_EQ(status_, MR_ERROR);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent.back(), "ATE0S0=0Q0V0X0&C1&D2");
  ModemStop(2, 0);
  // 78 fit.
  g_sent.clear();
  Text(0, std::string(78, 'Z'));
  Start(0);
  Run(0);
  EXPECT_EQ(status_, MR_OK);
  EXPECT_EQ(g_sent.back(), "AT" + std::string(78, 'Z'));
}

// The IEC block's request: port, function, status, the string's length and text.
TEST_F(Dialler, TheIecRequestRunsTheSameSequence) {
  g_mode.proto = 0x22;
  ModemRequest r{};
  const u16 head[4] = {2, 0, 0, 2};
  std::memcpy(r.bytes, head, sizeof head);
  std::memcpy(r.bytes + 8, "&F", 2);
  for (u32 ms = 0; ms < 200000; ms += 10) {
    g_tick += 100;
    T5TalkModem(&r, 1);
    u16 st;
    std::memcpy(&st, r.bytes + 4, 2);
    if (st != MODEM_BUSY && ms > 0) break;
  }
  u16 st;
  std::memcpy(&st, r.bytes + 4, 2);
  EXPECT_EQ(st, MR_OK);
  EXPECT_EQ(g_sent.back(), "AT&F");
  while (true) {
    g_tick += 100;
    T5TalkModem(&r, 0);
    std::memcpy(&st, r.bytes + 4, 2);
    if (st == MODEM_IDLE) break;
  }
  std::memset(Talk, 0, sizeof Talk);
}

}  // namespace

}  // namespace modem_test
