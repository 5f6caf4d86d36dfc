// The field-bus slave module in slot 1: configuration with its station address,
// the start that announces the data sizes, and the process data both ways while
// its master exchanges data.
#include "io_fixture.h"
#include "platform/ioapi.h"

namespace {

class Fieldbus : public IoTest {
 protected:
  // 16 %I bits to %R300, 16 %Q bits from %R310, diagnostic word %R320, module word %R321.
  void Start(const std::string& station) {
    Fit("io_slot1=0x9F0F");
    Configure("slot 0 none\nslot 1 VQ9SL\nu32 0 " + station +
              "\nu32 8 16\nu32 12 %R300\nu32 16 16\nu32 20 %R310\nu32 36 %R320\nu32 40 %R321\n");
    ASSERT_EQ(IoConfig_Modules(), 0);
    IoCommand(14, 1);
  }
  u8 in_[2] = {};
};

TEST_F(Fieldbus, StartAnnouncesTheSizesAndTheStationAndRuns) {
  Start("7");
  EXPECT_EQ(std::string(io_slots[1].label, 10), "I/O: VQ9SL");
  EXPECT_EQ(io_slots[1].dis, 16);
  EXPECT_EQ(io_slots[1].dqs, 16);
  EXPECT_EQ(Output("fb_station", 1), "7");
  EXPECT_EQ(Output("fb_sizes", 1), "2,0,2,0");
  EXPECT_EQ(Output("fb_run", 1), "1");
  EXPECT_EQ(R(321), 0x0105) << "the module word read at the start";
  IoStop();
  EXPECT_EQ(Output("fb_run", 1), "0");
}

TEST_F(Fieldbus, ProcessDataGoBothWaysWhileTheMasterExchanges) {
  Start("7");
  ASSERT_EQ(Tool("fieldbus 1 send A55A"), 0);
  IoGetIs(in_, 1, 128, 16);
  EXPECT_EQ(in_[0], 0xA5);
  EXPECT_EQ(in_[1], 0x5A);
  u8 out[2] = {0x34, 0x12};
  IoPutQs(out, 1, 128, 16);
  EXPECT_EQ(Output("fb_out", 1), "3412");
  EXPECT_EQ(R(320), 0) << "no diagnostic";
  // The master goes away: the inputs hold their last values, the outputs stay where they were.
  ASSERT_EQ(Tool("fieldbus 1 online off"), 0);
  ASSERT_EQ(Tool("fieldbus 1 send 0000"), 0);
  IoGetIs(in_, 1, 128, 16);
  EXPECT_EQ(in_[0], 0xA5);
  out[0] = 0;
  IoPutQs(out, 1, 128, 16);
  EXPECT_EQ(Output("fb_out", 1), "3412");
  EXPECT_EQ(R(320), 1) << "the diagnostic word names the missing master";
}

TEST_F(Fieldbus, StationFromARegisterAndOneOutOfRangeIsReported) {
  SetR(50, 42);
  Start("%R50");
  EXPECT_EQ(Output("fb_station", 1), "42");
  IoConfig_Forget();
  Start("200");
  EXPECT_EQ(R(320), 65278) << "a station outside 1..125";
  EXPECT_EQ(Output("fb_station", 1), "42") << "the module keeps the station it had";
}

}  // namespace
