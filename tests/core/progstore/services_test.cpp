// Datagram windows, the dual-port mailbox, the serial drivers' rings and open
// rules, the USB port monitor and the factory identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/datagram.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "platform/fpga.h"
#include "platform/oem_info.h"
#include "platform/sci.h"
#include "platform/system.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

// Calls the services directly in the test process and judges them by their return values and by
// the globals they work on, such as DgDefTable, dpram, plc_reg and sci4. These globals outlive a
// test, so tests clear or initialise what they rely on first, or put back what they changed. Tests
// that open ports do so under a TempRoot. Datagram expiry runs on a clock the test steps, while
// the end of a serial frame is awaited in real time.
TEST(Datagram, EscapeGivesTheUpperHalfOfLaterAddresses) {
  Datagram_Delete(255, 0);
  // A zero word is not an address: the word after it becomes the upper half of what follows. So
  // 100 stands alone, and 0, 1, 200 give 1 * 65536 + 200 = 65736.
  const u16 v[] = {100, 0, 1, 200};
  const u8 e = Datagram_Create(0, 7, v, 4);
  ASSERT_LT(e, DG_WINDOWS);
  EXPECT_EQ(DgDefTable[e].count, 2);
  EXPECT_EQ(DgDefTable[e].addresses[0], 100u);
  EXPECT_EQ(DgDefTable[e].addresses[1], 65736u);
  const u16 many[31] = {};
  EXPECT_EQ(Datagram_Create(0, 7, many, 31), 255);
  // The window was created for 7, so 8 may not delete it; window number 255 clears it even with
  // the unrelated 1234.
  EXPECT_EQ(Datagram_Delete(e, 8), 255);
  EXPECT_EQ(Datagram_Delete(70, 7), 255);
  EXPECT_EQ(Datagram_Delete(255, 1234), 0);
  EXPECT_EQ(DgDefTable[e].inUse, 0);
}

// The free-running timer on a clock the test steps.
timespec g_clockNow{};
void SteppedClock(timespec* ts) { *ts = g_clockNow; }
void StepClockMs(long ms) {
  // The carry keeps tv_nsec below one second: 990000000 plus 20 ms is 1010000000, which becomes
  // one more second and 10000000 ns.
  g_clockNow.tv_nsec += ms * 1000000;
  g_clockNow.tv_sec += g_clockNow.tv_nsec / 1000000000;
  g_clockNow.tv_nsec %= 1000000000;
}

TEST(Datagram, UnusedWindowsExpire) {
  // Started two seconds behind the real clock, so that the real clock taken back
  // afterwards does not run backwards.
  clock_gettime(CLOCK_MONOTONIC, &g_clockNow);
  // The loop below steps 65 times by 20 ms, 1.3 s in all, so the stepped clock stays behind the
  // real one.
  g_clockNow.tv_sec -= 2;
  FPGA_SetClockSource(SteppedClock);
  struct RealClockAgain {
    ~RealClockAgain() { FPGA_SetClockSource(nullptr); }
  } realClockAgain;
  Datagram_Delete(255, 0);
  const u16 v[] = {2064};
  const u8 kept = Datagram_Create(5, 1, v, 1);
  const u8 dropped = Datagram_Create(5, 2, v, 1);
  u16 out[DG_WORDS];
  for (int ms = 0; ms < 1300; ms += 20) {
    Datagram_Check();
    // Reads fall at 0, 400, 800 and 1200 ms: the kept window is never unread for longer than 400
    // ms, the other for 1280 ms at the last check.
    if (ms % 400 == 0) {
      EXPECT_EQ(Datagram_Read(kept, 1, out), 1) << ms;
    }
    StepClockMs(20);
  }
  EXPECT_EQ(DgDefTable[kept].inUse, 1);
  EXPECT_EQ(DgDefTable[dropped].inUse, 0);
}

TEST(Dpram, ABitSetBetweenTwoTakesIsSeen) {
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  Dpram_Init();
  dpram.reg.address = 8192;  // %I1..%I16
  dpram.reg.bits = 16;
  dpram.reg.acknowledge = dpram.reg.request;  // the consumer took the last image
  Dpram_Service();
  EXPECT_EQ(dpram.reg.data[0], 0);
  plc_reg[896] = 0x04;  // set for one scan
  // No acknowledge comes until both services have run, so the bit must outlast the register's
  // return to 0; the image drops it only after the acknowledge.
  Dpram_Service();
  plc_reg[896] = 0;
  Dpram_Service();
  EXPECT_EQ(dpram.reg.data[0], 0x04);
  dpram.reg.acknowledge = dpram.reg.request;
  Dpram_Service();
  EXPECT_EQ(dpram.reg.data[0], 0);
}

TEST(Dpram, LinkRequestIsAnswered) {
  Dpram_Init();
  dpram.link.request ^= 1;
  Dpram_Service();
  EXPECT_EQ(dpram.link.answer, dpram.link.request);
  EXPECT_EQ(dpram.link.result, 0);
}

TEST(Serial, InterceptRingsHoldAtMost2047Bytes) {
  TempRoot root;
  SCI4_SetIntrcpt(3, 1);
  // The last byte finds the ring full and is dropped: the oldest, 0, is still the first one read.
  for (int i = 0; i < 2048; ++i) SCI4_StuffRx(3, static_cast<u8>(i));
  EXPECT_EQ(SCI4_CountRx(3), 2047);
  EXPECT_EQ(SCI4_GetRx(3), 0);
  EXPECT_EQ(SCI4_PutsTx(3, "hello"), 5);
  u8 b = 0;
  std::string out;
  while (SCI4_DrainTx(3, &b)) out += static_cast<char>(b);
  EXPECT_EQ(out, "hello");
  SCI4_SetIntrcpt(3, 0);
}

TEST(Serial, OpenFollowsThePermissionTable) {
  TempRoot root;
  ASSERT_EQ(SCI0_Init(1), 1);  // the simulated board's terminal
  SerialOpenMode rtu{5, 0, 3, 0, 0, 0x23};
  EXPECT_EQ(Vcomm_Drv[1].Open(1, &rtu), 1);
  // Each open is judged against the mode left by the last accepted one, so the order matters: 2 is
  // refused over 3, 1 replaces 3, then 0 is refused over 1.
  SerialOpenMode m2{5, 0, 3, 0, 0, 0x02}, m1{5, 0, 3, 0, 0, 0x01}, m0{5, 0, 3, 0, 0, 0x00};
  EXPECT_EQ(Vcomm_Drv[1].Open(1, &m2), 0);
  EXPECT_EQ(Vcomm_Drv[1].mode->proto & 15, 3);
  EXPECT_EQ(Vcomm_Drv[1].Open(1, &m1), 1);
  EXPECT_EQ(Vcomm_Drv[1].Open(1, &m0), 0);
  SerialOpenMode bad{12, 0, 3, 0, 0, 0x01};
  EXPECT_EQ(Vcomm_Drv[1].Open(1, &bad), 0);
}

TEST(Serial, RtuFrameEndWithoutKernelSupportIsTimedHere) {
  TempRoot root;
  ASSERT_EQ(SCI2_Init(0), 1);
  SerialOpenMode rtu{5, 0, 3, 0, 0, 0x23};
  ASSERT_EQ(Vcomm_Drv[0].Open(0, &rtu), 1);
  // The peer sends one byte on the host end of the wire.
  std::ofstream(root.path("/sim/serial/ttySP0"), std::ios::binary) << 'x';
  int c = 0;
  ASSERT_TRUE(WaitUntil([&] { return (c = Vcomm_Drv[0].CheckRx(0)) == 1; })) << c;
  EXPECT_EQ(Vcomm_Drv[0].GetRx(0), 'x');
  int end = 0;
  EXPECT_TRUE(WaitUntil([&] { return (end = Vcomm_Drv[0].CheckRx(0)) == 255; })) << end;
  EXPECT_EQ(Vcomm_Drv[0].CheckRx(0), 0);  // reported once
}

TEST(UsbPort, MonitorClosesOnSuspendAndReopensOnReturn) {
  TempRoot root;
  ASSERT_EQ(SCI4_Init(3), 1);
  const std::string attr = root.path("/sys/devices/platform/kdr-usb2-udc/gadget/suspended");
  auto state = [&](const char* s) {
    // The temporary stream closes at the end of this statement, so the attribute is written out
    // before the monitor reads it.
    std::ofstream(attr) << s;
    USBPortMon();
  };
  state("0");
  ASSERT_GE(sci4.FileDes, 0);
  state("1");
  EXPECT_EQ(sci4.FileDes, -1);  // the closed number is not kept for reuse
  EXPECT_EQ(SCI4_CheckRx(3), 0);
  // A second look while still suspended meets a port already closed and must not hinder the
  // reopening.
  state("1");
  state("0");
  EXPECT_GE(sci4.FileDes, 0);
  EXPECT_EQ(*FileDesForUSB, sci4.FileDes);
}

TEST(Oem, SignonAndModelByCodeModelAndBoard) {
  struct Case {
    u8 oem;
    u16 model, board;
    const char* signon;
    const char* shortModel;
    size_t shortLen;
  } cases[] = {
      {0, 0x39, 0xAE0F, "VX110", "VX110", 6},
      {0, 0x39, 0x1234, "*Unknown*", "*Unknown*", 10},
      {0, 0x38, 0xAE0F, "*Unknown*", "*Unknown*", 10},
      {7, 0x39, 0x00FF, "*Unknown*", "*Unknown*", 10},
      {200, 0x39, 0x00FF, "*Unknown*", "*Unknown*", 10},
      {128, 0x39, 0x00FF, "VARNEL VX-100-CTL", "VX-100-CTL", 10},
  };
  for (const Case& c : cases) {
    tinyImage[3] = c.oem;
    char text[21];
    EXPECT_EQ(Oem_GetSignon(text, c.model, c.board), std::strlen(c.signon));
    EXPECT_STREQ(text, c.signon);
    u8 model[12];
    // The filler shows where writing stops: a ten-character model fills its field with no
    // terminator, while the nine of "*Unknown*" leave room for one.
    std::memset(model, 0xEE, sizeof model);
    Oem_GetModel(model, c.model, c.board);
    EXPECT_EQ(0, std::memcmp(model, c.shortModel, c.shortLen)) << c.signon;
    if (c.shortLen == 10 && std::strlen(c.shortModel) == 10) {
      EXPECT_EQ(model[10], 0xEE);  // not terminated
    }
  }
  tinyImage[3] = 0;
}

}  // namespace
