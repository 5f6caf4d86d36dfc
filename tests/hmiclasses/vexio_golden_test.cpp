// The VEXIO settings pop-up as drawn: every status text of the rack list, and
// the list without bases.
#include <cstring>
#include <string>

#include "can/iocfg_blocks.h"
#include "can/scan.h"
#include "can/vexio.h"
#include "core/nvram.h"
#include "hmi/objm.h"
#include "tests/hmiclasses/cls_fixture.h"
#include "tools/iocfg/iocfg_text.h"

namespace {

// Draws the rack list from a configuration built out of text and from simulated base replies, then
// compares the display with stored pictures. Bases loads the configuration, Heard feeds in the
// replies of one base, and Open paints the page last so that it shows both. The configuration
// block and the VEXIO state outlive a test, so TearDown clears them.
class VexioGolden : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    Vexio_ResetForTest();
    ScreensUp();
  }
  void TearDown() override {
    ScreensDown();
    std::memset(io_config_bl, 0, 4096);
    Vexio_ResetForTest();
    ClsTest::TearDown();
  }
  void Bases(const std::string& text) {
    const iocfg::Result r = iocfg::Build(text);
    ASSERT_TRUE(r.ok) << r.error;
    // Clears 64 bytes beyond the new data too, so nothing of an earlier configuration follows it
    // directly.
    std::memset(io_config_bl, 0, BLK_HDR + r.bytes.size() + 64);
    std::memcpy(io_config_bl + BLK_HDR, r.bytes.data(), r.bytes.size());
    // The data length sits at byte 4 of the header and is set before Vexio_ZelanInit gets the data
    // behind it.
    LE_Put32(io_config_bl + 4, static_cast<u32>(r.bytes.size()));
    Vexio_ZelanInit(io_config_bl + BLK_HDR);
  }
  // Base `b` answered with status byte `at` set to `v` and one module.
  static void Heard(u8 b, u32 at, u8 v) {
    VexioCmdBuf st{};
    st.code = 102;
    st.length = 16;
    st.payload[at] = v;
    VexioProcessRsp(b, st);
    VexioCmdBuf m{};
    m.code = 107;
    m.length = 9;
    m.payload[0] = 1;
    m.payload[1] = 5;
    VexioProcessRsp(b, m);
    Vexio_Update_HB_Timer(b);
  }
  void Open() {
    Rec r(CLS_VEXIO);
    r.Flags(OF_VISIBLE | OF_FOCUS).Rect(0, 0, 799, 479);
    OpenPage({r}, 0, 0);
    OBJM_Update(dc_);
    OBJM_Update(dc_);
  }
};

TEST_F(VexioGolden, EveryStatusOfTheRackList) {
  std::string text;
  const char* names[4] = {"LineA", "LineB", "Mixer", "Spare"};
  // Status registers lie 20 apart: %R1, %R21, %R41 and %R61. The fourth base is disabled and gets
  // no replies.
  for (int i = 0; i < 4; ++i)
    text += "vexbase 0102030405060708090A0B1" + std::to_string(i) + " " + std::to_string(i + 1) +
            " status=%R" + std::to_string(20 * i + 1) + " slots=1 name=" + names[i] + (i == 3 ? " enabled=0" : "") +
            "\nvexslot 0 5\n";
  Bases(text);
  Heard(0, 0, 0);  // OK
  Heard(1, 4, 1);  // a configuration error
  Heard(2, 6, 1);  // a fault
  Open();
  ExpectGolden("vexio_statuses", dc_, 800, 480);
}

TEST_F(VexioGolden, NoBases) {
  Open();
  ExpectGolden("vexio_none", dc_, 800, 480);
}

}  // namespace
