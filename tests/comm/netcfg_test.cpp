// Mailbox channel, register windows, the network configuration parser and the
// Ethernet step's master-script lines and FTP user files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cfg_builder.h"
#include "comm/enet.h"
#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "support/temp_root.h"

void LoadIoConfig(const std::vector<std::vector<u8>>& blocks) {
  std::memset(io_config_bl, 0, BLK_HDR + 4096);
  u32 at = BLK_HDR;
  for (const auto& b : blocks) {
    std::memcpy(io_config_bl + at, b.data(), b.size());
    at += static_cast<u32>((b.size() + 3) & ~size_t{3});
  }
  LE_Put16(io_config_bl + at, 0);
  LE_Put16(io_config_bl + at + 2, 0xFFFF);
  at += 4;
  LE_Put32(io_config_bl + 4, at - BLK_HDR);
  LE_Put16(io_config_bl, static_cast<u16>(LE_Get16(io_config_bl) + 1));
}

namespace {

TEST(EtnWindows, RequestsStayInsideTheirWindow) {
  Dpr_Init();
  struct Case {
    u32 address, bits;
    i32 want;
  } cases[] = {
      {1272, 16, 1}, {1264, 16, 0}, {22520, 7, 0}, {22520, 8, 1}, {1000, 1, 1},
      {32768, 16, 0}, {832752 - 16, 16, 0}, {832752 - 16, 32, 1}, {0x10008000u, 16, 0}, {0x1000BFF0u, 32, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(EtnValidateReq(c.address, c.bits), c.want) << c.address << "/" << c.bits;
}

TEST(EtnChannel, BytesBlocksAndTheTransmitBound) {
  Dpr_Init();
  // The Ethernet side puts a block and a single byte: the single byte goes first.
  const u8 block[3] = {1, 2, 3};
  std::memcpy(&DprMap[DPR_RX_DATA], block, 3);
  LE_Put16(&DprMap[DPR_RX_BLOCK + 2], 3);
  DprMap[DPR_RX_BLOCK] = 1;
  DprMap[DPR_RX_BYTE + 2] = 9;
  DprMap[DPR_RX_BYTE] = 1;
  std::string got;
  while (Etn_CheckRx()) got += static_cast<char>('0' + Etn_GetRx());
  EXPECT_EQ(got, "9123");
  EXPECT_EQ(DprMap[DPR_RX_BLOCK], DprMap[DPR_RX_BLOCK + 1]) << "the block is marked taken";
  // 0x70 only flips the link toggle.
  const u8 toggle = DprMap[DPR_LINK_TOGGLE];
  Etn_PutTx(0x70);
  EXPECT_NE(DprMap[DPR_LINK_TOGGLE], toggle);
  EXPECT_EQ(DprMap[DPR_TX_BLOCK], DprMap[DPR_TX_BLOCK + 1]) << "nothing sent";
  // A long answer is kept whole beside the 68-byte block.
  u8 big[200];
  for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<u8>(i);
  DprMap[DPR_RX_BYTE + 2] = 0x55;
  Etn_PutnTx(big, sizeof big);
  EXPECT_EQ(LE_Get16(&DprMap[DPR_TX_BLOCK + 2]), sizeof big);
  EXPECT_EQ(std::memcmp(Etn_TxData(), big, sizeof big), 0);
  EXPECT_EQ(DprMap[DPR_RX_BYTE + 2], 0x55) << "the channel behind the block is untouched";
}

TEST(NetConfig, GeneralModbusTextsAndNtpRecords) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/etc"));
  Dpr_Init();
  const std::string longName(50, 'x');
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.Ntp({})  // every slot empty: the records after it must still be read
      .General((1u << 15) | (1u << 29), 0xC0A80101, 0x0A010203,
               {{SR_Addr(100), 16}, {SR_Addr(101), 16}, {1272, 16}, {0, 0}, {0, 0}, {0, 0}})
      .Modbus(1, 1502, SR_Addr(120))
      .Texts(true, {{"alice", "secret", ""}, {"bob", "", ""}, {"carol", "pw", ""}})
      .Texts(false, {{longName, "pw", "x"}}, 3);
  CfgBlock eth1(0x0A000001, 0xFF000000);
  eth1.General(8, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
  LoadIoConfig({eth0.Bytes(), eth1.Bytes()});
  Dpr_Config();
  const PortConfig& c = Dpr_Configuration[0];
  EXPECT_EQ(c.IpAddress, 0xC0A80105u);
  EXPECT_EQ(c.Gateway, 0xC0A80101u);
  EXPECT_EQ(c.DnsServer, 0x0A010203u);
  EXPECT_TRUE(c.ServiceFlags & SVC_MODBUS);
  EXPECT_EQ(c.IdentityReg, SR_Addr(100));
  EXPECT_EQ(c.IpAddressReg, 0u) << "a register beyond its window is refused";
  EXPECT_EQ(c.MbTransport, 1);
  EXPECT_EQ(c.MbPort, 1502);
  EXPECT_EQ(c.MbWriteInhibit, SR_Addr(120));
  EXPECT_STREQ(c.FtpUser[0].text[0], "alice");
  EXPECT_STREQ(c.FtpUser[0].text[1], "secret");
  EXPECT_STREQ(c.FtpUser[1].text[0], "bob");
  EXPECT_EQ(std::strlen(c.HttpLogin.text[0]), TEXT_MAX) << "longer texts are cut to 40";
  EXPECT_STREQ(c.HttpLogin.text[1], "pw");
  EXPECT_EQ(c.HttpLogin.rights, 3);
  EXPECT_EQ(NTP_Enabled, 1);
  EXPECT_EQ(root.read("/etc/ntp.conf"), "");
  EXPECT_FALSE(Dpr_Configuration[1].ServiceFlags & SVC_MODBUS) << "flag 3 switches Modbus off";
  EXPECT_EQ(Dpr_Configuration[1].IpAddress, 0x0A000001u);
  EXPECT_TRUE(Dpr_Configuration[2].AddressFlags & AF_NOCONFIG);
}

TEST(NetConfig, TruncatedAndHostileBlocksEndCleanly) {
  CfgBlock b(1, 2);
  b.General(0, 0, 0, {{0, 0}, {0, 0}, {0, 0}}).Texts(true, {{"a", "b", "c"}});
  std::vector<u8> bytes = b.Bytes();
  PortConfig c;
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::vector<u8> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    DprParseBlock(part.data(), static_cast<u32>(part.size()), 0, &c);
  }
  std::vector<u8> lies = bytes;
  lies[2] = 0xF0;  // a length far beyond the buffer
  lies[3] = 0x7F;
  EXPECT_EQ(DprParseBlock(lies.data(), static_cast<u32>(lies.size()), 1, &c), 0u);
  EXPECT_EQ(c.IpAddress, 1u);
}

TEST(EnetStep, ConfigurationChangeFeedsTheMasterScript) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/opt/varnel"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  MasterFilePresent = 0;
  MasterScriptPipefd[1] = fds[1];
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.General((1u << 15), 0, 0x0A010203, {{0, 0}, {0, 0}, {0, 0}})
      .Texts(true, {{"alice", "secret", ""}, {"bob", "", ""}});
  LoadIoConfig({eth0.Bytes()});
  EnetMain(0);  // first pass: parse and start
  EnetMain(0);
  // The new download names another DNS server: the step keeps the last one it
  // sent for the life of the process, so only a change is sure to be sent,
  // whatever an earlier test left there.
  CfgBlock changed(0xC0A80105, 0xFFFFFF00);
  changed.General((1u << 15), 0, 0x0A010204, {{0, 0}, {0, 0}, {0, 0}})
      .Texts(true, {{"alice", "secret", ""}, {"bob", "", ""}});
  LoadIoConfig({changed.Bytes()});
  LE_Put16(&io_config_bl[0], 0x4242);  // a new download
  EnetMain(0);                          // the mailbox raises a request
  EnetMain(0);                          // the step re-configures
  MasterFilePresent = -1;
  MasterScriptPipefd[1] = -1;
  ::close(fds[1]);
  std::string pipe;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) pipe.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_NE(pipe.find(std::string("dnsSet_4_0_10.1.2.4\n\0", 21)), std::string::npos) << pipe;
  EXPECT_NE(pipe.find(std::string("stopall\n\0", 9)), std::string::npos);
  EXPECT_NE(pipe.find(std::string("startall\n\0", 10)), std::string::npos);
  EXPECT_LT(pipe.find("stopall"), pipe.find("startall"));
  EXPECT_EQ(root.read("/opt/varnel/ftp/newpwdfile1"), "alice:secret\n") << "a user without a password is left out";
  EXPECT_EQ(root.read("/opt/varnel/ftp/newvsftpd.chroot_list1"), "alice:1\n");
  EXPECT_EQ(root.read("/opt/varnel/main_conf"), "ftp0\n");
}

// The master script has ended (Ctrl-C reaches the controller's whole process group,
// the script with it) while the controller still has lines for it: they are lost, the
// controller is not (a broken pipe would end it before its power-down).
TEST(EnetStep, AMasterScriptThatEndedCostsItsLinesNotTheController) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  MasterFilePresent = 0;
  MasterScriptPipefd[1] = fds[1];
  Enet_MasterWrite("stopall\n", true);
  Enet_MasterWrite("startall\n", false);
  MasterFilePresent = -1;
  MasterScriptPipefd[1] = -1;
  ::close(fds[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no broken-pipe signal is left to end the controller later";
}

// FTP users reach "name:password" files: a name or password with ':' or a control
// character is refused alone, the rest of the configuration still applies, and
// the password file is for its owner only.
TEST(EnetStep, FtpUsersThatWouldSplitTheirRecordAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> users;
    const char* passwords;
    const char* chroot;
    const char* mainConf;
  } cases[] = {
      {"a line break and colons in a name", {{"op\nevil:x:0", "pw", ""}, {"alice", "secret", ""}}, "alice:secret\n",
       "alice:1\n", "ftp0\n"},
      {"a colon in a password", {{"bob", "pa:ss", ""}, {"carol", "ok", ""}}, "carol:ok\n", "carol:1\n", "ftp0\n"},
      {"a tab and a DEL", {{"tab\tname", "x", ""}, {"dan", "p\x7f", ""}}, "", "", ""},
  };
  for (const Case& c : cases) {
    TempRoot root;
    std::filesystem::create_directories(root.path("/opt/varnel/ftp"));
    // A password file left readable by everyone is tightened as well.
    { std::ofstream(root.path("/opt/varnel/ftp/newpwdfile1")) << "old\n"; }
    ::chmod(root.path("/opt/varnel/ftp/newpwdfile1").c_str(), 0644);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    MasterFilePresent = 0;
    MasterScriptPipefd[1] = fds[1];
    CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
    eth0.General((1u << 15), 0, 0x0A010203, {{0, 0}, {0, 0}, {0, 0}}).Texts(true, c.users);
    LoadIoConfig({eth0.Bytes()});
    EnetMain(0);
    EnetMain(0);
    LE_Put16(&io_config_bl[0], 0x4242);
    EnetMain(0);
    EnetMain(0);
    MasterFilePresent = -1;
    MasterScriptPipefd[1] = -1;
    ::close(fds[1]);
    ::close(fds[0]);
    EXPECT_EQ(root.read("/opt/varnel/ftp/newpwdfile1"), c.passwords) << c.what;
    EXPECT_EQ(root.read("/opt/varnel/ftp/newvsftpd.chroot_list1"), c.chroot) << c.what;
    EXPECT_EQ(root.read("/opt/varnel/main_conf"), c.mainConf) << c.what;
    EXPECT_EQ(Dpr_Configuration[0].IpAddress, 0xC0A80105u) << c.what;  // the rest applies
    struct stat st {};
    ASSERT_EQ(::stat(root.path("/opt/varnel/ftp/newpwdfile1").c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
  }
}

}  // namespace
