/*
 * Feeds hand-built algorithm byte arrays and FPGA images to the SSPI embedded engine and checks
 * its result and how many transactions the simulated FPGA counted. Algo builds an array, the
 * fixture's Run installs and executes it, and a result of 2 means success and 0 failure. The last
 * two tests call the decompressor directly and reopen the register channel after a failure.
 */
#include <vector>

#include "board_fixture.h"
#include "platform/sspiem/sspiem.h"

namespace {

// Builds an algorithm: header with the given identifier and compression, then the body.
std::vector<u8> Algo(u32 id, u8 compression, const std::vector<u8>& body, bool wildcardSum = false) {
  // These 19 bytes are all the checksum covers. Their sum is at most 19 x 255 = 4845, so two bytes
  // hold it, high byte first.
  std::vector<u8> a = {0xA2, static_cast<u8>(id >> 24), static_cast<u8>(id >> 16), static_cast<u8>(id >> 8),
                       static_cast<u8>(id), 0xA3, 1, 0, 0, 0xA4, 50, 0xA5, 3, 0xA6, 4, 0xA7, 0, 0xA9,
                       compression};
  u32 sum = 0;
  for (u8 b : a) sum += b;
  a.push_back(0xA8);
  a.push_back(wildcardSum ? 0xFF : static_cast<u8>(sum >> 8));
  a.push_back(wildcardSum ? 0xFF : static_cast<u8>(sum));
  a.push_back(0x60);
  a.insert(a.end(), body.begin(), body.end());
  return a;
}

// One transaction that always fails: the 8 bits read from the configuration port
// before a command completes are 0xFF, never 0x00.
const std::vector<u8> kFailing = {0x10, 0x12, 0x08, 0x22, 0x98, 0x13, 0x08, 0x22, 0x00};

// SetUp loads an image whose first byte, 1, matches the compression the tests pass to Algo, so a
// failing run has another cause.
class SspiemTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    const u8 image[] = {1, 0};
    FPGA_SetImage(image, sizeof image);
  }
  void TearDown() override {
    // Dropped before algo_ is destroyed with the fixture, so the engine is not left pointing at
    // freed bytes.
    SSPIEm_UseAlgorithm(nullptr, 0);
    BoardTest::TearDown();
  }
  int Run(const std::vector<u8>& algo) {
    // Callers pass temporaries; the member copy keeps the bytes alive after Run returns.
    algo_ = algo;
    SSPIEm_UseAlgorithm(algo_.data(), static_cast<u32>(algo_.size()));
    return SSPIEm(SSPIEM_ALGO_ID);
  }
  std::vector<u8> algo_;
};

}  // namespace

TEST_F(SspiemTest, BuiltInAlgorithmPassesTheHeaderCheckOnlyWithItsIdentifier) {
  EXPECT_EQ(SSPIEm_init(SSPIEM_ALGO_ID), 1);
  EXPECT_EQ(SSPIEm_init(0x10293848), 0);
  EXPECT_EQ(g_pucAlgoArray.size(), 550u);
}

TEST_F(SspiemTest, ChecksumOfFFFFPassesAnyHeaderAndAWrongOneFails) {
  std::vector<u8> a = Algo(SSPIEM_ALGO_ID, 1, {0x61}, true);
  EXPECT_EQ(Run(a), 2);
  a = Algo(SSPIEM_ALGO_ID, 1, {0x61});
  // The array ends with 0xA8, the two sum bytes, 0x60 and 0x61, so this flip puts the stored sum
  // out of step with the header.
  a[a.size() - 3] ^= 1;  // high byte of the checksum
  EXPECT_EQ(Run(a), 0);
}

TEST_F(SspiemTest, ALoopWhoseBodyAlwaysFailsRunsExactlyNTimesThenFails) {
  // 0x43 retries its body until it succeeds, here at most 3 times, so three failures mean three
  // transactions.
  std::vector<u8> body = {0x43, 3};
  body.insert(body.end(), kFailing.begin(), kFailing.end());
  body.push_back(0x44);
  body.push_back(0x61);
  EXPECT_EQ(Run(Algo(SSPIEM_ALGO_ID, 1, body)), 0);
  EXPECT_EQ(SimFpga_Transactions(), 3u);
}

TEST_F(SspiemTest, ARepeatStopsAtTheFirstFailingRun) {
  // 0x41 repeats its body while it succeeds, so the first failure leaves the other four runs
  // undone.
  std::vector<u8> body = {0x41, 5};
  body.insert(body.end(), kFailing.begin(), kFailing.end());
  body.push_back(0x42);
  body.push_back(0x61);
  EXPECT_EQ(Run(Algo(SSPIEM_ALGO_ID, 1, body)), 0);
  EXPECT_EQ(SimFpga_Transactions(), 1u);
}

TEST_F(SspiemTest, MismatchedLoopEndIsRefused) {
  // 0x41 is closed by 0x42 and 0x43 by 0x44; this body mixes the pairs.
  EXPECT_EQ(Run(Algo(SSPIEM_ALGO_ID, 1, {0x41, 2, 0x14, 0x44, 0x61})), 0);
}

TEST_F(SspiemTest, ImageWithAnotherCompressionFlagIsRefusedBeforeAnyTransaction) {
  const u8 plain[] = {0, 0};
  FPGA_SetImage(plain, sizeof plain);
  EXPECT_EQ(Run(Algo(SSPIEM_ALGO_ID, 1, {0x10, 0x12, 0x20, 0x22, 0x98, 0, 0, 0, 0x1F, 0x61})), 0);
  EXPECT_EQ(SimFpga_Transactions(), 0u);
}

TEST_F(SspiemTest, ARunOfFFWithCountThreeGivesThreeBytes) {
  const u8 image[] = {1, 1, 0xFF, 3, 0x12};
  FPGA_SetImage(image, sizeof image);
  // No algorithm runs here to supply the flag, so the test sets it before dataInit.
  compression = 1;
  ASSERT_EQ(dataInit(1), 1);
  ASSERT_EQ(decomp_initFrame(4), 1);
  u8 b[4];
  for (u8& x : b) ASSERT_EQ(decomp_getByte(&x), 1);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(b[2], 0xFF);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(decomp_getByte(&b[0]), 0);  // past the end of the data
}

TEST_F(SspiemTest, AFailedRunLeavesTheChannelClosed) {
  std::vector<u8> body = kFailing;
  body.push_back(0x61);
  EXPECT_EQ(Run(Algo(SSPIEM_ALGO_ID, 1, body)), 0);
  // The register channel of the same SSP opens again.
  SSPIEm_UseAlgorithm(nullptr, 0);
  EXPECT_EQ(FPGA_Get_JTAG_ID(), FPGA_JTAG_EXPECTED);
}
