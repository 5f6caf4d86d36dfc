// System services that other modules read: the grey-scale flag, the fault address,
// the screen program's header words, the factory identity's address texts through
// the pseudo registers, and the download-image area of the bitmap pool.
#include <csignal>
#include <cstring>
#include <string>

#include "board_fixture.h"
#include "comm/enet/dpr.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "graphics/vdr.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

using Services = BoardTest;

TEST_F(Services, InitTurnsGreyScaleOffAndTheFaultHandlerKeepsTheAddress) {
  SYS_fGrayScale = 1;
  const char* signon = nullptr;
  SYS_Init(&signon);
  EXPECT_EQ(SYS_fGrayScale, 0);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
  EXPECT_TRUE(now.sa_flags & SA_SIGINFO) << "the handler is told where the fault struck";
  siginfo_t info {};
  info.si_addr = reinterpret_cast<void*>(0x1234ABCDu);
  SYS_RecordException(&info, nullptr);
  EXPECT_EQ(SYS_ExcpAddr, 0x1234ABCDu);
  signal(SIGBUS, SIG_DFL);
  for (int sig : {SIGSEGV, SIGFPE, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
}

TEST_F(Services, ScreenProgramHeaderWordsAreReadAndTheFirstSixWritten) {
  u8* p = vex_pgm_bl + BLK_HDR;
  for (u32 i = 0; i < 40; ++i) p[i] = static_cast<u8>(i + 1);
  EXPECT_EQ(SYS_ReadSeg(1, 3), 0x0807u);
  EXPECT_EQ(SYS_ReadSeg(2, 1), 0x0A090807u) << "the u32 words start after the first word";
  SYS_WriteSeg(1, 5, 0xBEEF);
  EXPECT_EQ(SYS_ReadSeg(1, 5), 0xBEEFu);
  SYS_WriteSeg(2, 5, 0x11223344);
  EXPECT_EQ(LE_Get32(p + 22), 0x11223344u);
  SYS_WriteSeg(1, 6, 0);
  SYS_WriteSeg(2, 6, 0);
  EXPECT_EQ(SYS_ReadSeg(1, 6), 0x0E0Du) << "words past the sixth are not written";
  EXPECT_EQ(SYS_ReadSeg(2, 6), 0x1E1D1C1Bu);
  std::memset(p, 0, 40);
}

// The identity downloaded with the maker's address: its addresses are applied, and
// the pseudo registers 1014 and 1018 read the address texts the Ethernet layer keeps.
TEST_F(Services, AppliedIdentityAddressesReadThroughTheirPseudoRegisters) {
  const u8 id[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0C, 0xB1, 0x01, 0x02, 0x03, 0x00, 0x0C, 0xB1, 0x0A, 0x0B, 0x0C};
  for (u32 board : {0u, 187u}) {
    std::memset(tinyImage, 0, sizeof tinyImage);
    std::memcpy(tinyImage, id, sizeof id);
    BoardID = board;
    ASSERT_EQ(SaveAndSetMACID(), 0);
    EXPECT_EQ(SR_Get(36), 0xB101);
    SYS_ResetRCBs(2);
    RCB* eth0 = SYS_32LinkReg(1014, 0xC0 | 17);
    RCB* eth1 = SYS_32LinkReg(1018, 0xC0 | 17);
    char a[18] = {}, b[18] = {};
    SYS_ReadReg(reinterpret_cast<u8*>(a), eth0, 17);
    SYS_ReadReg(reinterpret_cast<u8*>(b), eth1, 17);
    EXPECT_EQ(std::string(a), "00:0C:B1:01:02:03") << board;
    EXPECT_EQ(std::string(b), board == 187 ? "00:0C:B1:0A:0B:0C" : "") << "only that board has a second port";
  }
  BoardID = 0;
  std::memset(tinyImage, 0, sizeof tinyImage);
}

// The system menu's LAN page edits the network settings' records of eth0 and eth1
// through pseudo registers; a 16-bit DHCP value changes only the DHCP byte, not the
// port's service flags beside it.
TEST_F(Services, LanPseudoRegistersReachThePortRecords) {
  PortConfig keep[2] = {Dpr_Configuration[0], Dpr_Configuration[1]};
  Dpr_Configuration[0].ServiceFlags = 0x42;
  Dpr_Configuration[1].DnsServer = 0x0A010203;
  SYS_ResetRCBs(2);
  RCB* dhcp = SYS_32LinkReg(992, 16);
  RCB* ip = SYS_32LinkReg(1015, 0xC0 | 4);
  RCB* gw2 = SYS_32LinkReg(1021, 0xC0 | 4);
  RCB* dns2 = SYS_32LinkReg(995, 0xC0 | 4);
  const u8 on[2] = {1, 0};
  SYS_WriteReg(dhcp, on, 2);
  EXPECT_EQ(Dpr_Configuration[0].DhcpOn, 1);
  EXPECT_EQ(Dpr_Configuration[0].ServiceFlags, 0x42);
  u8 v[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  SYS_ReadReg(v, dhcp, 2);
  EXPECT_EQ(LE_Get16(v), 1) << "the flags byte is not part of the value";
  LE_Put32(v, 0xC0A80A05);
  SYS_WriteReg(ip, v, 4);
  EXPECT_EQ(Dpr_Configuration[0].IpAddress, 0xC0A80A05u);
  LE_Put32(v, 0xC0A80A01);
  SYS_WriteReg(gw2, v, 4);
  EXPECT_EQ(Dpr_Configuration[1].Gateway, 0xC0A80A01u);
  SYS_ReadReg(v, dns2, 4);
  EXPECT_EQ(LE_Get32(v), 0x0A010203u);
  Dpr_Configuration[0] = keep[0];
  Dpr_Configuration[1] = keep[1];
}

TEST_F(Services, TheBitmapPoolHandsOutTheCoresDownloadImage) {
  VDR_BmpClrMem();
  EXPECT_EQ(VDR_BmpGetMem(10), dnld_image);
  EXPECT_EQ(VDR_BmpGetMem(DNLD_IMAGE_SIZE - 12), dnld_image + 12);
  EXPECT_EQ(VDR_BmpGetMem(1), nullptr);
  VDR_BmpClrMem();
}

}  // namespace
