// Drives the command processor in-process: the USB device port in intercept
// mode carries the host's bytes in and the controller's answers out.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "can/zelan.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "graphics/gdi.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/candrv.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "platform/sci.h"
#include "support/temp_root.h"
#include "tools/proglink/link.h"

using Bytes = std::vector<u8>;

// The free-running tick on a clock that moves one tick at every read (so busy
// waits end) and as far as a test moves it.
struct StepClock {
  static inline timespec now{1000, 0};
  static void Read(timespec* t) {
    Advance(1);
    *t = now;
  }
  static void Advance(u64 ticks) {
    const u64 ns = static_cast<u64>(now.tv_nsec) + (ticks % 10000) * 100000;
    now.tv_sec += static_cast<time_t>(ticks / 10000 + ns / 1000000000);
    now.tv_nsec = static_cast<long>(ns % 1000000000);
  }
};

class CmdFixture : public ::testing::Test {
 protected:
  // The command processor's reply and hold timers run on the stepped clock: a test
  // process held off its core for a while does not time out an exchange.
  void SetUp() override {
    StepClock::now = {1000, 0};
    FPGA_SetClockSource(&StepClock::Read);
    FPGA_ResetTickBase();
    Board_Init();
    if (!pDC) {
      GDI_Init();
      pDC = GDI_GetDisplayDC();
    }
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
    SR_Put(29, kNode);
    SR_Put(137, 500);
    SR_Put(136, 5000);
    OemCode = 0;
    Vcomm_Lock = 0;
    Vcomm_Host = 0;
    Vcomm_Mode = 0;
    is_t5protocol = 0;
    Cmd_Downloading = 0;
    // No network link and a tested network, whatever an earlier test left.
    can_info[0].socketOpen = 0;
    Net_Test(6);
    SCI4_SetIntrcpt(3, 1);
    Cmd_Init(0);
  }
  void TearDown() override {
    SCI4_SetIntrcpt(3, 0);
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
  }

  void Raw(const Bytes& bytes) {
    for (u8 b : bytes) SCI4_StuffRx(3, b);
  }
  void Send(u8 code, const Bytes& data) { Raw(proglink::Link::Frame(Cmd_Seed(), code, data)); }
  // Runs the command check a number of passes and returns what the controller sent.
  Bytes Pump(int passes = 4) {
    Bytes out;
    for (int i = 0; i < passes; ++i) {
      Cmd_Check();
      u8 b;
      while (SCI4_DrainTx(3, &b)) out.push_back(b);
    }
    return out;
  }
  Bytes Exchange(u8 code, const Bytes& data, int passes = 4) {
    Send(code, data);
    return Pump(passes);
  }
  // Data of a reply frame (code 0xFF) at the start of `out`; empty optional on a bad frame.
  static bool ParseFrame(const Bytes& out, Bytes* data, size_t* used = nullptr) {
    if (out.size() < 3 || out[0] != 0xFF) return false;
    size_t pos = 2, len = out[1];
    if (len == 0xFF) {
      if (out.size() < 5) return false;
      len = out[2] | (out[3] << 8);
      pos = 4;
    }
    if (out.size() < pos + len + 1) return false;
    unsigned sum = Cmd_Seed();
    for (size_t i = 0; i < pos + len + 1; ++i) sum += out[i];
    if ((sum & 0xFF) != 0) return false;
    data->assign(out.begin() + static_cast<long>(pos), out.begin() + static_cast<long>(pos + len));
    if (used) *used = pos + len + 1;
    return true;
  }
  // Downloads one item; returns the answers (one per frame).
  Bytes Download(u8 item, const Bytes& payload, const Bytes& extra = {}) {
    Bytes args{kNode, item};
    args.insert(args.end(), extra.begin(), extra.end());
    Bytes answers = Exchange(4, args);
    for (size_t off = 0; off < payload.size(); off += 1024) {
      const size_t n = std::min<size_t>(1024, payload.size() - off);
      const Bytes part = Exchange(0xFF, Bytes(payload.begin() + static_cast<long>(off),
                                              payload.begin() + static_cast<long>(off + n)));
      answers.insert(answers.end(), part.begin(), part.end());
      if (!part.empty() && part.back() != 0xA0) return answers;
    }
    const Bytes end = Exchange(0xFF, {});
    answers.insert(answers.end(), end.begin(), end.end());
    return answers;
  }

  // A host as the tests drive it: its frame handed to the controller, and what `passes`
  // passes of the command check answered it; the mode its hold of the link puts the
  // controller in.
  struct Host {
    std::function<void(u8 code, const Bytes& data)> send;
    std::function<Bytes(int passes)> pump;
    u32 heldMode;
    Bytes Exchange(u8 code, const Bytes& data) const {
      send(code, data);
      return pump(4);
    }
  };
  // The host on the USB device port.
  Host Usb() {
    return {[this](u8 code, const Bytes& data) { Send(code, data); }, [this](int passes) { return Pump(passes); },
            VMODE_LOCAL};
  }

  // The host's next download or verify frame, there before the pass that reads it came
  // more than the reply time-out late (the controller busy, not the host silent), goes
  // on with the exchange; the same pause with nothing from the host ends it. Each on a
  // fresh fixture; a verify's program is first downloaded over the USB device port,
  // then `afterDownload` readies the link for `host`.
  void ExpectALateFrameGoesOnWithTheExchange(const Host& host, const std::function<void()>& afterDownload = {}) {
    const Bytes program{0x09, 0x00, 1, 2};
    for (const u8 code : {u8{4}, u8{3}}) {
      SCOPED_TRACE(code == 4 ? "download" : "verify");
      TearDown();
      SetUp();
      if (code == 3) {
        ASSERT_EQ(Download(0, program).back(), ANS_ACK);
        if (afterDownload) afterDownload();
      }
      ASSERT_EQ(host.Exchange(25, {kNode, 1}), Bytes{ANS_ACK});  // hold the link
      ASSERT_EQ(Vcomm_Mode, host.heldMode);
      ASSERT_EQ(host.Exchange(code, {kNode, 0}), Bytes{ANS_ACK});
      host.send(0xFF, program);
      StepClock::Advance(6000);  // the next pass comes 600 ms later
      EXPECT_EQ(host.pump(2), Bytes{ANS_ACK});
      EXPECT_EQ(host.Exchange(0xFF, {}), Bytes{ANS_ACK});
      EXPECT_EQ(CmdRun, 255);
      // Silence as long ends it.
      ASSERT_EQ(host.Exchange(code, {kNode, 0}), Bytes{ANS_ACK});
      StepClock::Advance(6000);
      host.pump(2);
      EXPECT_EQ(CmdRun, 255);
      EXPECT_EQ(Cmd_Downloading, 0);
    }
  }

  static constexpr u8 kNode = 7;
  TempRoot root_;
};
