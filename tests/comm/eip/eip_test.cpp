// The EtherNet/IP adapter in process: the path parser and the objects by table,
// encapsulated messages through `EncapMsg`, and connections driven by the scan
// on a stepped clock, with the test's own sockets on loopback as the originator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/eip.h"
#include "support/free_port.h"
#include "core/plc_regs.h"
#include "cfg_builder.h"
#include "enet_server.h"
#include "own_fd.h"
#include "support/loopback.h"
#include "platform/system.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;

void Add16(Bytes& b, u16 v) {
  b.push_back(static_cast<u8>(v));
  b.push_back(static_cast<u8>(v >> 8));
}
void Add32(Bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}
u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

Bytes Encap(u16 command, const Bytes& data, u32 session = 0) {
  Bytes b;
  Add16(b, command);
  Add16(b, static_cast<u16>(data.size()));
  Add32(b, session);
  Add32(b, 0);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<u8>(0xC0 + i));  // sender context
  Add32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// SendRRData around a CIP request, with extra items after the data item.
Bytes RR(const Bytes& cip, const Bytes& extraItems = {}, u16 extraCount = 0, u32 handle = 0) {
  Bytes d;
  Add32(d, handle);
  Add16(d, 0);
  Add16(d, static_cast<u16>(2 + extraCount));
  Add16(d, 0);
  Add16(d, 0);
  Add16(d, 0xB2);
  Add16(d, static_cast<u16>(cip.size()));
  d.insert(d.end(), cip.begin(), cip.end());
  d.insert(d.end(), extraItems.begin(), extraItems.end());
  return Encap(0x6F, d);
}

Bytes Get(u8 cls, u8 inst, u8 attr, u8 service = 0x0E) { return {service, 3, 0x20, cls, 0x24, inst, 0x30, attr}; }

struct FwdOpen {
  u8 transport = 0xA3;  // class 3, server
  u8 multiplier = 0;
  u32 otRpi = 10000, toRpi = 10000;
  u16 otParams = 0x4200 | 500, toParams = 0x4200 | 500;
  u32 otId = 0, toId = 0x55667788;
  u16 serial = 0x1234;
  Bytes path = {0x20, 0x02, 0x24, 0x01};
  int extraData = 0;
};
// A class-1 datagram of connection `id`: sequenced address item, then the data
// item with its sequence count, the run header and two words; `extra` bytes
// past them make its length wrong.
Bytes Class1Datagram(u32 id, u32 seq, u16 first, u16 second, u32 extra) {
  Bytes d;
  Add16(d, 2);
  Add16(d, 0x8002);
  Add16(d, 8);
  Add32(d, id);
  Add32(d, seq);
  Add16(d, 0xB1);
  Add16(d, static_cast<u16>(6 + 4 + extra));
  Add16(d, static_cast<u16>(seq));
  Add32(d, 1);  // run
  Add16(d, first);
  Add16(d, second);
  for (u32 i = 0; i < extra; ++i) d.push_back(0xEE);
  return d;
}

Bytes ForwardOpen(const FwdOpen& f) {
  Bytes b = {0x54, 2, 0x20, 0x06, 0x24, 0x01};
  b.push_back(0x0A);
  b.push_back(0x0E);
  Add32(b, f.otId);
  Add32(b, f.toId);
  Add16(b, f.serial);
  Add16(b, 0x1337);
  Add32(b, 0xCAFE0001);
  b.push_back(f.multiplier);
  b.insert(b.end(), {0, 0, 0});
  Add32(b, f.otRpi);
  Add16(b, f.otParams);
  Add32(b, f.toRpi);
  Add16(b, f.toParams);
  b.push_back(f.transport);
  b.push_back(static_cast<u8>(f.path.size() / 2));
  b.insert(b.end(), f.path.begin(), f.path.end());
  for (int i = 0; i < f.extraData; ++i) b.push_back(0);
  return b;
}
Bytes ForwardClose(u16 serial) {
  Bytes b = {0x4E, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
  Add16(b, serial);
  Add16(b, 0x1337);
  Add32(b, 0xCAFE0001);
  b.push_back(0);
  b.push_back(0);
  return b;
}

// The I/O connection path as scanners send it: key, configuration instance, O-to-T, T-to-O.
const Bytes kIoPath = {0x34, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x04, 0x24, 0x66, 0x2C, 0x64, 0x2C, 0x65};

using enet_server::g_ms;

class Eip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    offset_ = enet_server::MovePorts({EIP_TCP_PORT, EIP_UDP_PORT}, 1500, 19000);  // 44818 + offset a port number
  }
  void SetUp() override {
    PortConfig& c = enet_server::OnLoopback(0, SVC_EIP);
    const u8 mac[6] = {0x00, 0x0C, 0xB1, 0x12, 0x34, 0x56};
    std::memcpy(tinyImage + 8, mac, 6);
    Identity_Class_Init();
    Message_Router_Class_Init();
    Assembly_Class_Init();
    Conn_Manager_Class_Init();
    Connection_Class_Init();
    Conn_Cfg_Class_Init();
    TcpIp_Class_Init();
    Enet_Lnk_Class_Init();
    c.EipSlot[0][0] = ADDR_R + 16 * 200;  // produced: %R201.., 8 bytes
    c.EipSlot[0][1] = 8;
    c.EipSlot[1][0] = ADDR_R + 16 * 300;  // consumed: %R301.., 4 bytes
    c.EipSlot[1][1] = 4;
    c.EipSlot[2][0] = ADDR_R + 16 * 399;  // status: %R400
    c.EipSlot[2][1] = 2;
    enet_server::UseSteppedClock(1000);
    EipSession = 0;
    std::memset(EipRxData, 0, sizeof EipRxData);
    std::memset(EipTxData, 0, sizeof EipTxData);
    ASSERT_EQ(Eip_Init(0, enet_server::Pool()), 0u);
  }
  void TearDown() override {
    for (u32 i = 0; i < 8; ++i) Scan();
    Eip_DeInit(0);
    Eip_Init(0, enet_server::Pool());  // closes what the test left open
    Eip_DeInit(0);
    enet_server::UseRealClock();
  }
  static void Scan() {
    Eip_Scan(0);
    EnetThread();
  }
  struct Reply {
    u32 result;
    Bytes bytes;
  };
  static Reply Msg(const Bytes& req, u32 peer = 0x7F000001) {
    u8 tx[EIP_BUF];
    u32 n = 0;
    const u32 r = EncapMsg(0, peer, req.data(), static_cast<u32>(req.size()), tx, &n);
    return {r, Bytes(tx, tx + n)};
  }
  // The UCMM reply inside a SendRRData answer.
  static Bytes Cip(const Reply& r) {
    if (r.bytes.size() < 40) return {};
    const u16 len = Get16(&r.bytes[38]);
    return Bytes(r.bytes.begin() + 40, r.bytes.begin() + 40 + len);
  }
  static u16 RegR(u32 n) {
    u8 b[2] = {};
    PlcReg_Get(b, ADDR_R + 16 * (n - 1), 16);
    return LE_Get16(b);
  }
  static void SetR(u32 n, u16 v) {
    u8 b[2];
    LE_Put16(b, v);
    PlcReg_Set(ADDR_R + 16 * (n - 1), b, 16);
  }
  static int offset_;
};
int Eip::offset_ = 0;

TEST(EpathParse, SegmentsAndErrors) {
  struct Case {
    Bytes path;
    u32 result;
    u8 apps;
    u16 cls, instance, attribute;
  } cases[] = {
      {{0x20, 0x04, 0x24, 0x65, 0x30, 0x03}, 0, 1, 4, 101, 3},
      {{0x21, 0x00, 0x04, 0x00}, 1, 0, 0, 0, 0},                           // 16-bit class
      {{0x01, 0x00, 0x20, 0x02, 0x24, 0x01}, 0, 1, 2, 1, 0},               // port 1, slot 0
      {{0x12, 0x02, 0x0A, 0x0B, 0x20, 0x01, 0x24, 0x01}, 0, 1, 1, 1, 0},   // port 2, 2-byte link
      {{0x34, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x20, 0x04, 0x2C, 0x64}, 0, 1, 4, 0, 0},
      {{0x24, 0x01}, 1, 0, 0, 0, 0},                                       // instance without a class
      {{0x20, 0x04, 0x24, 0x01, 0x28, 0x01}, 1, 0, 0, 0, 0},               // member segment
      {{0x20, 0x04, 0x24, 0x01, 0x30}, 1, 0, 0, 0, 0},                     // cut attribute
      {{0x20, 1, 0x20, 2, 0x20, 3, 0x20, 4}, 1, 0, 0, 0, 0},               // a fourth application path
      {{0x34, 0x04, 1, 2, 3}, 1, 0, 0, 0, 0},                              // cut key
      {{0x12, 0x09, 1, 2}, 1, 0, 0, 0, 0},                                 // link longer than the path
      {{0x80, 0x00}, 1, 0, 0, 0, 0},                                       // network segment
  };
  for (const Case& c : cases) {
    EpathResult r;
    ASSERT_EQ(Epath_Parse(c.path.data(), &r, static_cast<u32>(c.path.size())), c.result) << testing::PrintToString(c.path);
    if (c.result) continue;
    ASSERT_EQ(r.appCount, c.apps);
    EXPECT_EQ(r.app[0].cls, c.cls);
    EXPECT_EQ(r.app[0].instance, c.instance);
    EXPECT_EQ(r.app[0].attribute, c.attribute);
  }
  // Connection points without a class of their own take the previous one's.
  EpathResult r;
  ASSERT_EQ(Epath_Parse(kIoPath.data(), &r, static_cast<u32>(kIoPath.size())), 0u);
  ASSERT_EQ(r.appCount, 3);
  EXPECT_EQ(r.app[1].cls, 4);
  EXPECT_EQ(r.app[1].point, 100);
  EXPECT_EQ(r.app[2].cls, 4);
  EXPECT_EQ(r.app[2].point, 101);
  EXPECT_TRUE(r.hasKey);
}

TEST_F(Eip, SessionsListServicesAndUnknownCommands) {
  Reply r = Msg(Encap(0x65, {1, 0, 0, 0}));
  ASSERT_EQ(r.result, 1u);
  ASSERT_EQ(r.bytes.size(), 28u);
  EXPECT_EQ(Get32(&r.bytes[4]), 0u);  // the first session is handle 0
  EXPECT_EQ(Get16(&r.bytes[24]), 1u);
  EXPECT_EQ(Bytes(r.bytes.begin() + 12, r.bytes.begin() + 20), Bytes({0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}));
  EXPECT_EQ(Get32(&Msg(Encap(0x65, {1, 0, 0, 0})).bytes[4]), 1u);
  r = Msg(Encap(0x04, {}));
  ASSERT_EQ(r.bytes.size(), 24u + 26u);
  EXPECT_EQ(Get16(&r.bytes[26]), 0x0100);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.bytes[34])), "Communications");
  EXPECT_EQ(Msg(Encap(0x00, {})).result, 0u);   // NOP
  // ListIdentity: one identity item with the product name; ListInterfaces: none.
  r = Msg(Encap(0x63, {}));
  ASSERT_EQ(r.result, 1u);
  ASSERT_EQ(r.bytes.size(), 24u + 6u + 34u + 6u);
  EXPECT_EQ(Get16(&r.bytes[2]), 6u + 34u + 6u);
  EXPECT_EQ(Get16(&r.bytes[24]), 1u);
  EXPECT_EQ(Get16(&r.bytes[26]), 0x000C);
  EXPECT_EQ(Get16(&r.bytes[28]), 34u + 6u);
  EXPECT_EQ(r.bytes[32], 0);  // sin_family, big-endian
  EXPECT_EQ(r.bytes[33], 2);
  EXPECT_EQ(r.bytes[34] << 8 | r.bytes[35], 44818);
  EXPECT_EQ(r.bytes[62], 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.bytes[63]), 6), "KRW510");
  r = Msg(Encap(0x64, {}));
  ASSERT_EQ(r.result, 1u);
  ASSERT_EQ(r.bytes.size(), 26u);
  EXPECT_EQ(Get16(&r.bytes[24]), 0u);
  EXPECT_EQ(Msg(Encap(0x66, {})).result, 2u);   // UnRegisterSession closes
  // Format errors answer status 3 with no data.
  const Bytes badItem = {0, 0, 0, 0, 0, 0, 2, 0, 0x34, 0x12, 0, 0, 0xB2, 0, 0, 0};
  for (const Bytes& req : {RR(Get(1, 1, 1), {}, 0, 5), Encap(0x6F, badItem), Encap(0x70, badItem), Encap(0x6F, {0, 0})}) {
    r = Msg(req);
    ASSERT_EQ(r.result, 1u);
    ASSERT_EQ(r.bytes.size(), 24u);
    EXPECT_EQ(Get32(&r.bytes[8]), 3u);
  }
}

TEST_F(Eip, IdentityAndObjectsAnswerByTable) {
  struct Case {
    Bytes req;
    u8 general;
    Bytes data;
  } cases[] = {
      {Get(1, 1, 1), 0, {0xFF, 0xFF}},
      {Get(1, 1, 3), 0, {20, 0}},
      {Get(1, 1, 4), 0, {1, 0}},
      {Get(1, 1, 6), 0, {0x56, 0x34, 0x12, 0xB1}},  // MAC bytes 2..5 as a big-endian number
      {Get(1, 1, 7), 0, {'K', 'R', 'W', '5', '1', '0'}},
      {Get(1, 1, 8), 0x14, {}},
      {Get(1, 0, 1), 0x08, {}},
      {Get(1, 9, 1), 0x16, {}},
      {Get(1, 1, 1, 0x01), 0x08, {}},                 // Get_Attributes_All is not served
      {Get(0x77, 1, 1), 0x16, {}},                    // no such class
      {{0x0E, 2, 0x21, 0x00, 0x01, 0x00}, 0x04, {}},  // 16-bit class segment
      {{0x0E, 9, 0x20, 0x01}, 0x04, {}},              // path longer than the request
      {Get(2, 1, 1), 0x08, {}},                       // Message Router
      {Get(0xF5, 1, 1), 0, {1, 0, 0, 0}},
      {Get(0xF5, 1, 4), 0, {2, 0, 0x20, 0xF6, 0x24, 0x01}},
      {{0x10, 3, 0x20, 0xF5, 0x24, 0x01, 0x30, 0x03, 1, 2, 3}, 0x13, {}},
      {{0x10, 3, 0x20, 0xF5, 0x24, 0x01, 0x30, 0x03, 1, 2, 3, 4}, 0, {}},
      {Get(0xF6, 1, 1), 0, {100, 0, 0, 0}},
      {Get(0xF6, 1, 3), 0, {0x00, 0x0C, 0xB1, 0x12, 0x34, 0x56}},
      {Get(4, 100, 3), 0, {0, 0, 0, 0}},
      {Get(4, 100, 4), 0x14, {}},
      {Get(6, 1, 1), 0x08, {}},
  };
  for (const Case& c : cases) {
    const Bytes cip = Cip(Msg(RR(c.req)));
    ASSERT_GE(cip.size(), 4u) << testing::PrintToString(c.req);
    EXPECT_EQ(cip[0], c.req[0] | 0x80);
    EXPECT_EQ(cip[2], c.general) << testing::PrintToString(c.req);
    if (c.general == 0) {
      EXPECT_EQ(Bytes(cip.begin() + 4, cip.end()), c.data) << testing::PrintToString(c.req);
    }
  }
}

TEST_F(Eip, AssemblyWritesOfTheWrongSizeLeaveTheImage) {
  const Bytes set = {0x10, 3, 0x20, 0x04, 0x24, 0x64, 0x30, 0x03};
  Bytes more = set, exact = set;
  more.insert(more.end(), {1, 2, 3, 4, 5});
  exact.insert(exact.end(), {9, 8, 7, 6});
  EXPECT_EQ(Cip(Msg(RR(more)))[2], 0x15);
  EXPECT_EQ(Bytes(EipRxData, EipRxData + 4), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(Cip(Msg(RR(exact)))[2], 0);
  EXPECT_EQ(Bytes(EipRxData, EipRxData + 4), Bytes({9, 8, 7, 6}));
  Scan();  // into the consumed registers
  EXPECT_EQ(RegR(301), 0x0809);
  EXPECT_EQ(RegR(302), 0x0607);
}

TEST_F(Eip, ForwardOpenRefusalsCarryThePartsCodes) {
  struct Case {
    const char* what;
    FwdOpen f;
    u8 general;
    u16 extended;  // 0: none
  };
  FwdOpen past;
  past.extraData = 1;
  FwdOpen badSize;
  badSize.transport = 0x01;
  badSize.path = kIoPath;
  badSize.otParams = 0x4000 | (4 + 6);
  badSize.toParams = 0x4000 | (8 + 3);
  FwdOpen badOtSize = badSize;
  badOtSize.toParams = 0x4000 | (8 + 2);
  badOtSize.otParams = 0x4000 | (4 + 2);
  FwdOpen wrongInstance = badSize;
  wrongInstance.toParams = 0x4000 | (8 + 2);
  wrongInstance.path = {0x20, 0x04, 0x24, 0x66, 0x2C, 0x70, 0x2C, 0x71};
  FwdOpen class2;
  class2.transport = 0x02;
  FwdOpen longPath;
  longPath.path.assign(34, 0);
  FwdOpen badPath;
  badPath.path = {0x21, 0x00, 0x04, 0x00};
  const Case cases[] = {
      {"one byte past the path", past, 0x15, 0},
      {"T-to-O size is not produced + 2", badSize, 0x01, 0x0109},
      {"O-to-T size is not consumed + 6", badOtSize, 0x01, 0x0109},
      {"neither point is an assembly of ours", wrongInstance, 0x01, 0x0315},
      {"transport class 2", class2, 0x01, 0x0108},
      {"path over 16 words", longPath, 0x01, 0x0315},
      {"path that does not parse", badPath, 0x01, 0x0315},
  };
  for (const Case& c : cases) {
    const Bytes cip = Cip(Msg(RR(ForwardOpen(c.f))));
    ASSERT_GE(cip.size(), 4u) << c.what;
    EXPECT_EQ(cip[2], c.general) << c.what;
    if (c.extended) {
      ASSERT_EQ(cip.size(), 16u) << c.what;
      EXPECT_EQ(cip[3], 1) << c.what;
      EXPECT_EQ(Get16(&cip[4]), c.extended) << c.what;
      EXPECT_EQ(Get16(&cip[6]), c.f.serial) << c.what;
    }
    EXPECT_EQ(Eip_Status(0), 0) << c.what;  // nothing half-built stays
  }
  const Bytes close = Cip(Msg(RR(ForwardClose(0x4444))));
  EXPECT_EQ(close[2], 0x01);
  EXPECT_EQ(Get16(&close[4]), 0x0107);
}

TEST_F(Eip, ClassThreeServesConnectedMessagesAndTimesOutAfterTenSeconds) {
  FwdOpen f;  // RPI 10 ms, multiplier 0: 40 ms by the formula, 10 s at the least
  const Bytes cip = Cip(Msg(RR(ForwardOpen(f))));
  ASSERT_EQ(cip.size(), 30u);
  ASSERT_EQ(cip[2], 0);
  const u32 otId = Get32(&cip[4]);
  EXPECT_NE(otId, 0u);  // the adapter picks the id the originator left open
  EXPECT_EQ(Get32(&cip[8]), f.toId);
  EXPECT_EQ(Eip_Status(0), 0x100);
  EXPECT_EQ(Eip_SlotView(0, 0).timeoutMs, 10000u);
  auto unit = [&](u16 seq, const Bytes& req) {
    Bytes d;
    Add32(d, 0);
    Add16(d, 0);
    Add16(d, 2);
    Add16(d, 0xA1);
    Add16(d, 4);
    Add32(d, otId);
    Add16(d, 0xB1);
    Add16(d, static_cast<u16>(2 + req.size()));
    Add16(d, seq);
    d.insert(d.end(), req.begin(), req.end());
    return Msg(Encap(0x70, d));
  };
  Reply r = unit(1, {0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x03});  // the first count sets the sequence
  ASSERT_EQ(r.result, 1u);
  ASSERT_EQ(r.bytes.size(), 24u + 22u + 6u);
  EXPECT_EQ(Get32(&r.bytes[24 + 12]), f.toId);
  EXPECT_EQ(Get16(&r.bytes[24 + 20]), 1);  // the request's sequence count
  EXPECT_EQ(Bytes(r.bytes.end() - 6, r.bytes.end()), Bytes({0x8E, 0, 0, 0, 20, 0}));
  EXPECT_EQ(unit(5, {0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x03}).result, 0u);  // out of sequence: no answer
  EXPECT_EQ(unit(1, {0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x03}).result, 0u);  // a repeat: no answer
  EXPECT_EQ(unit(2, {0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x03}).result, 1u);
  g_ms += 9999;
  Scan();
  EXPECT_TRUE(Eip_SlotView(0, 0).used);
  g_ms += 2;
  Scan();
  EXPECT_FALSE(Eip_SlotView(0, 0).used);
  EXPECT_EQ(Eip_Status(0), 0);
  EXPECT_EQ(RegR(400), 0x100);  // written before the connections are served
  Scan();
  EXPECT_EQ(RegR(400), 0);
}

// The originator's side of class 1 on loopback: its own socket receives the
// produced data (named by a T-to-O socket item) and sends to the adapter's 2222.
TEST_F(Eip, ClassOneMovesRegistersBothWaysUntilForwardClose) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t ml = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
  Bytes item;
  Add16(item, 0x8001);
  Add16(item, 16);
  item.insert(item.end(), {0, 2, static_cast<u8>(ntohs(me.sin_port) >> 8), static_cast<u8>(ntohs(me.sin_port)),
                           127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  FwdOpen f;
  f.transport = 0x01;
  f.path = kIoPath;
  f.multiplier = 2;  // RPI 10 ms x 16: 160 ms of silence closes the consuming half
  f.otParams = 0x4000 | (4 + 6);
  f.toParams = 0x4000 | (8 + 2);
  f.otId = 0x0A0B0C0D;
  const Reply r = Msg(RR(ForwardOpen(f), item, 1));
  const Bytes cip = Cip(r);
  ASSERT_EQ(cip.size(), 30u);
  ASSERT_EQ(cip[2], 0);
  EXPECT_EQ(Get32(&cip[4]), 0x0A0B0C0Du);
  EXPECT_EQ(Get16(&r.bytes[24 + 6]), 4);  // null, data, and the two socket items of the consuming half
  const size_t items = 40 + cip.size();
  ASSERT_EQ(r.bytes.size(), items + 40);
  EXPECT_EQ(Get16(&r.bytes[items]), 0x8000);
  EXPECT_EQ(Bytes(r.bytes.begin() + items + 4, r.bytes.begin() + items + 12),
            Bytes({0, 2, 0x08, 0xAE, 127, 0, 0, 1}));
  EXPECT_EQ(Get16(&r.bytes[items + 20]), 0x8001);
  EXPECT_EQ(Bytes(r.bytes.begin() + items + 28, r.bytes.begin() + items + 32), Bytes({239, 192, 1, 0}));
  EXPECT_EQ(Eip_Status(0), 2);
  EXPECT_EQ(Eip_SlotView(0, 1).timeoutMs, 160u);

  SetR(201, 0x1234);
  SetR(204, 0xBEEF);
  g_ms += 11;
  Scan();
  Scan();
  u8 in[600] = {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::recv(fd, in, sizeof in, 0), 28);
  EXPECT_EQ(Get32(&in[6]), f.toId);
  EXPECT_EQ(Get16(&in[16]), 10);  // produced size + 2
  EXPECT_EQ(Get16(&in[20]), 0x1234);
  EXPECT_EQ(Get16(&in[26]), 0xBEEF);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<u16>(EIP_UDP_PORT + offset_));
  auto send = [&](u32 seq, u16 value, u32 extra = 0) {
    const Bytes d = Class1Datagram(0x0A0B0C0D, seq, value, static_cast<u16>(value + 1), extra);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  send(1, 500);
  EXPECT_TRUE(WaitUntil([] { Scan(); return RegR(301) == 500; }));
  EXPECT_EQ(RegR(302), 501);
  send(2, 600, 2);  // the wrong length: ignored
  send(3, 700);
  EXPECT_TRUE(WaitUntil([] { Scan(); return RegR(301) == 700; }));
  EXPECT_EQ(RegR(400), 2);  // the status register: two I/O halves
  const Bytes close = Cip(Msg(RR(ForwardClose(f.serial))));
  ASSERT_EQ(close.size(), 14u);
  EXPECT_EQ(close[2], 0);
  EXPECT_EQ(Eip_Status(0), 0);
  ::close(fd);
}

TEST_F(Eip, ASilentOriginatorLosesItsConsumingHalf) {
  FwdOpen f;
  f.transport = 0x01;
  f.path = {0x20, 0x04, 0x2C, 0x64};  // consuming only
  f.toParams = 0;
  f.otParams = 0x4000 | (4 + 6);
  f.multiplier = 1;  // 10 ms x 8
  ASSERT_EQ(Cip(Msg(RR(ForwardOpen(f))))[2], 0);
  EXPECT_EQ(Eip_Status(0), 1);
  g_ms += 80;
  Scan();
  EXPECT_EQ(Eip_Status(0), 1);
  g_ms += 1;
  Scan();
  EXPECT_EQ(Eip_Status(0), 0);
}

// Only the connection's own data keeps a consuming half open: datagrams of any
// other kind arriving on the port while the scanner is gone leave the time-out
// running, so the connection closes and its outputs go to their safe state.
TEST_F(Eip, OnlyItsOwnDataKeepsAConsumingHalfOpen) {
  auto datagram = [](u32 id, u32 seq, u16 value, u32 extra) { return Class1Datagram(id, seq, value, 0, extra); };
  const u32 id = 0x0A0B0C0D;
  Bytes wrongItem = datagram(id, 5, 9, 0);
  wrongItem[2] = 0x01;  // not a sequenced address item
  const struct {
    const char* what;
    Bytes junk;
  } cases[] = {
      {"one byte", {0xAA}},
      {"a wrong length", datagram(id, 5, 9, 2)},
      {"another connection's data", datagram(id + 1, 5, 9, 0)},
      {"another address item", wrongItem},
      {"an old sequence count", datagram(id, 0, 9, 0)},
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<u16>(EIP_UDP_PORT + offset_));
  auto send = [&](const Bytes& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  u16 value = 700;
  for (const auto& c : cases) {
    ++value;
    FwdOpen f;
    f.transport = 0x01;
    f.path = {0x20, 0x04, 0x2C, 0x64};  // consuming only
    f.toParams = 0;
    f.otParams = 0x4000 | (4 + 6);
    f.otId = id;
    f.multiplier = 1;  // 10 ms x 8
    ASSERT_EQ(Cip(Msg(RR(ForwardOpen(f))))[2], 0) << c.what;
    const int own = OwnUdpFd(static_cast<u16>(EIP_UDP_PORT + offset_));
    ASSERT_GE(own, 0);
    send(datagram(id, 3, value, 0));
    ASSERT_TRUE(WaitUntil([&] { Scan(); return RegR(301) == value; })) << c.what;
    g_ms += 60;
    send(c.junk);
    ASSERT_TRUE(WaitUntil([&] { return Unread(own); })) << c.what;
    ASSERT_TRUE(WaitUntil([&] { Scan(); return !Unread(own); })) << c.what;
    EXPECT_EQ(Eip_Status(0), 1) << c.what << ": 60 ms of 80";
    g_ms += 30;
    Scan();
    EXPECT_EQ(Eip_Status(0), 0) << c.what << " kept the connection open";
    EXPECT_EQ(RegR(301), value) << c.what << " was taken as data";
    if (Eip_Status(0)) Cip(Msg(RR(ForwardClose(f.serial))));
  }
  ::close(fd);
}

// The scanner's 32-bit sequence number is compared in serial-number arithmetic with
// the last one taken: a newer number is taken, also across the wrap from 0xFFFFFFFF
// to 0 and after a gap; the same number or an older one is a repeat, ignored, and
// does not refresh the connection.
TEST_F(Eip, ConsumedDataTakesNewerSequenceNumbersAcrossTheWrap) {
  const u32 id = 0x0A0B0C0D;
  const struct {
    const char* what;
    std::vector<u32> taken;  // numbers sent first, each taken
    u32 probe;               // then this one
    bool newer;
  } cases[] = {
      {"the next number", {7}, 8, true},
      {"after a gap", {7}, 1000, true},
      {"just before the wrap", {0xFFFFFFFD}, 0xFFFFFFFE, true},
      {"0xFFFFFFFF", {0xFFFFFFFE}, 0xFFFFFFFF, true},
      {"0 after 0xFFFFFFFF", {0xFFFFFFFE, 0xFFFFFFFF}, 0, true},
      {"across the wrap with a gap", {0xFFFFFFF0}, 5, true},
      {"on after the wrap", {0xFFFFFFFF, 0}, 1, true},
      {"a repeat", {7}, 7, false},
      {"a repeat of 0", {0}, 0, false},
      {"a repeat after the wrap", {0xFFFFFFFF, 0}, 0, false},
      {"an older number", {10, 11}, 9, false},
      {"older than the last, newer than the first", {7, 100}, 50, false},
      {"from before the wrap", {0xFFFFFFFF, 1}, 0xFFFFFFFE, false},
      {"0xFFFFFFFF after 0", {0}, 0xFFFFFFFF, false},
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<u16>(EIP_UDP_PORT + offset_));
  u16 value = 100;
  for (const auto& c : cases) {
    FwdOpen f;
    f.transport = 0x01;
    f.path = {0x20, 0x04, 0x2C, 0x64};  // consuming only
    f.toParams = 0;
    f.otParams = 0x4000 | (4 + 6);
    f.otId = id;
    f.multiplier = 1;  // 10 ms x 8
    ASSERT_EQ(Cip(Msg(RR(ForwardOpen(f))))[2], 0) << c.what;
    const int own = OwnUdpFd(static_cast<u16>(EIP_UDP_PORT + offset_));
    ASSERT_GE(own, 0);
    // One datagram at a time, each read by the scan before the next is sent, each
    // 60 ms after the last: only taken ones keep the 80 ms time-out from running out.
    auto send = [&](u32 seq, u16 v) {
      g_ms += 60;
      const Bytes d = Class1Datagram(id, seq, v, 0, 0);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      EXPECT_TRUE(WaitUntil([&] { return Unread(own); })) << c.what;
      EXPECT_TRUE(WaitUntil([&] { Scan(); return !Unread(own); })) << c.what;
      Scan();  // the image taken reaches the registers
    };
    bool primed = true;
    for (u32 seq : c.taken) {
      send(seq, ++value);
      if (RegR(301) != value || Eip_Status(0) != 1) {
        ADD_FAILURE() << c.what << ": " << seq << " was not taken";
        primed = false;
        break;
      }
    }
    if (!primed) {
      if (Eip_Status(0)) Cip(Msg(RR(ForwardClose(f.serial))));
      continue;
    }
    const u16 before = value;
    send(c.probe, ++value);
    EXPECT_EQ(RegR(301), c.newer ? value : before) << c.what;
    g_ms += 30;  // 90 ms after the last datagram taken before the probe
    Scan();
    EXPECT_EQ(Eip_Status(0), c.newer ? 1 : 0) << c.what << (c.newer ? ": timed out" : ": kept the connection open");
    if (Eip_Status(0)) Cip(Msg(RR(ForwardClose(f.serial))));
  }
  ::close(fd);
}

// The images hold 256 bytes: a larger assembly switches the adapter off when
// the configuration is read, rather than run past them on the wire.
TEST(EipConfiguration, AssembliesOver256BytesAreRefused) {
  for (u32 bytes : {256u, 257u}) {
    CfgBlock b(0xC0A80105, 0xFFFFFF00);
    b.General(256, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
    for (u32 w : {0x10000002u, 0u, 0u, 0u, 0u, static_cast<u32>(ADDR_R), bytes, 0u}) b.Word(w);
    const std::vector<u8> block = b.Bytes();
    PortConfig c{};
    ASSERT_EQ(DprParseBlock(block.data(), static_cast<u32>(block.size()), 0, &c), 0u);
    EXPECT_EQ((c.ServiceFlags & SVC_EIP) != 0, bytes == 256) << bytes;
    EXPECT_EQ(c.EipSlot[0][1], bytes == 256 ? 256u : 0u);
  }
}

TEST_F(Eip, MulticastAddressFollowsTheHostId) {
  EXPECT_EQ(Eip_MulticastAddress(0xC0A80105, 0xFFFFFF00), 0xEFC00100u + 4 * 32);
  EXPECT_EQ(Eip_MulticastAddress(0x0A000001, 0), 0xEFC00100u);
  EXPECT_EQ(Eip_MulticastAddress(0x0A000401, 0xFFFF0000), 0xEFC00100u + (0x400 & 0x3FF) * 32);
}

TEST_F(Eip, TheSecondPortAnswersForInstanceOne) {
  _nx_ip_create(&Enet_IpInstance[1], "lo", 0x7F000001, 0xFF000000, enet_server::Pool());
  Dpr_Configuration[1] = Dpr_Configuration[0];
  const u8 mac1[6] = {0x00, 0x0C, 0xB1, 0xAA, 0xBB, 0xCC};
  std::memcpy(tinyImage + 14, mac1, 6);
  Eip_DeInit(0);
  ASSERT_EQ(Eip_Init(1, enet_server::Pool()), 0u);
  const Bytes req = Get(1, 1, 6);
  u8 reply[CIP_REPLY_MAX];
  const u32 n = Ucmm_Msg(1, req.data(), static_cast<u32>(req.size()), reply);
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(Get32(reply + 4), 0xB1AABBCCu);
  Eip_DeInit(1);
}

// A message handled in a pass may stamp its connection after the pass read the
// clock: the watchdog must take that for no silence at all, not for four billion
// milliseconds of it. Each reading of this clock is a millisecond later.
u32 TickingClock() { return g_ms++; }

Bytes UnitData(u32 otId, u16 seq, const Bytes& req) {
  Bytes d;
  Add32(d, 0);
  Add16(d, 0);
  Add16(d, 2);
  Add16(d, 0xA1);
  Add16(d, 4);
  Add32(d, otId);
  Add16(d, 0xB1);
  Add16(d, static_cast<u16>(2 + req.size()));
  Add16(d, seq);
  d.insert(d.end(), req.begin(), req.end());
  return Encap(0x70, d);
}

// A connected client of the adapter's TCP port.
int ConnectTcp() {
  const int fd = LoopbackConnect(Enet_HostPort(EIP_TCP_PORT));
  EXPECT_GE(fd, 0);
  return fd;
}

// A whole encapsulated reply: its header and the length it gives.
bool WholeEncap(const Bytes& got) { return got.size() >= 24 && got.size() >= 24u + Get16(&got[2]); }

// Sends `req` (when any) and scans until a whole encapsulated reply came back (fewer
// bytes when the session closed).
Bytes TcpExchange(int fd, const Bytes& req, void (*scan)()) { return enet_server::ExchangeUntil(fd, req, scan, WholeEncap); }

TEST_F(Eip, AClassThreeConnectionStampedAfterThePassReadTheClockStaysOpen) {
  const Bytes cip = Cip(Msg(RR(ForwardOpen(FwdOpen{}))));
  ASSERT_EQ(cip[2], 0);
  const u32 otId = Get32(&cip[4]);
  const Bytes identity = {0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x03};
  g_ms = 5001;  // the message stamps the connection at 5001...
  ASSERT_EQ(Msg(UnitData(otId, 1, identity)).result, 1u);
  g_ms = 5000;  // ...and the pass read 5000 before it
  Scan();
  EXPECT_TRUE(Eip_SlotView(0, 0).used) << "closed as silent for 2^32 - 1 ms";
  EXPECT_EQ(Eip_Status(0), 0x100);
}

// Thousands of connected messages over a session, on a clock that moves on every
// reading: the connection carries them all.
TEST_F(Eip, AClassThreeConnectionCarriesThousandsOfRequests) {
  Enet_SetClock(TickingClock);
  const int fd = ConnectTcp();
  ASSERT_TRUE(WaitUntil([] { Scan(); return Eip_Conn_Cnt(0) == 1; }));
  Bytes r = TcpExchange(fd, RR(ForwardOpen(FwdOpen{})), Scan);
  ASSERT_EQ(r.size(), 40u + 30u);
  ASSERT_EQ(r[40 + 2], 0);
  const u32 otId = Get32(&r[44]);
  const Bytes identity = {0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x03};
  for (u32 seq = 1; seq <= 3000; ++seq) {
    r = TcpExchange(fd, UnitData(otId, static_cast<u16>(seq), identity), Scan);
    ASSERT_EQ(r.size(), 24u + 22u + 6u) << "request " << seq;
    ASSERT_EQ(Get32(&r[8]), 0u) << "request " << seq << ": status";
    ASSERT_EQ(Get16(&r[24 + 20]), static_cast<u16>(seq));
  }
  EXPECT_EQ(Eip_Status(0), 0x100);
  ::close(fd);
}

// A class-1 producer sends once per RPI, however the passes fall, on average;
// an RPI of 2 ms gives 500 datagrams a second.
TEST_F(Eip, ClassOneProducesOncePerRpi) {
  struct Case {
    const char* what;
    u32 rpiUs;
    std::vector<u32> steps;  // milliseconds between passes, in turn
  } cases[] = {
      {"RPI 2 ms, a pass every millisecond", 2000, {1}},
      {"RPI 2 ms, passes of 1, 1 and 3 ms", 2000, {1, 1, 3}},
      {"RPI 10 ms, a pass every millisecond", 10000, {1}},
      {"RPI 8 ms, a pass every millisecond", 8000, {1}},
  };
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t ml = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
  Bytes item;
  Add16(item, 0x8001);
  Add16(item, 16);
  item.insert(item.end(), {0, 2, static_cast<u8>(ntohs(me.sin_port) >> 8), static_cast<u8>(ntohs(me.sin_port)),
                           127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  for (const Case& c : cases) {
    FwdOpen f;
    f.transport = 0x01;
    f.path = {0x20, 0x04, 0x2C, 0x65};  // producing only
    f.otParams = 0;
    f.toParams = 0x4000 | (8 + 2);
    f.toRpi = c.rpiUs;
    ASSERT_EQ(Cip(Msg(RR(ForwardOpen(f), item, 1)))[2], 0) << c.what;
    const u32 start = g_ms;
    u32 count = 0;
    u8 in[600];
    for (size_t k = 0; g_ms - start < 10000; ++k) {
      g_ms += c.steps[k % c.steps.size()];
      Scan();
      while (::recv(fd, in, sizeof in, MSG_DONTWAIT) > 0) ++count;  // loopback: a datagram sent is there
    }
    const u32 elapsed = g_ms - start;
    ASSERT_EQ(Cip(Msg(RR(ForwardClose(f.serial))))[2], 0) << c.what;
    const u32 want = elapsed * 1000 / c.rpiUs;
    EXPECT_GE(count + 1, want) << c.what << ": " << count << " datagrams in " << elapsed << " ms";
    EXPECT_LE(count, want + 1) << c.what << ": " << count << " datagrams in " << elapsed << " ms";
  }
  ::close(fd);
}

// An I/O half at an RPI below the adapter's smallest is refused with "RPI not
// supported"; at the smallest it opens.
TEST_F(Eip, ClassOneRpisBelowTwoMillisecondsAreRefused) {
  struct Case {
    const char* what;
    u32 otRpi, toRpi;
    u8 general;
  } cases[] = {
      {"both at 1 ms", 1000, 1000, 0x01},
      {"T-to-O at 1.999 ms", 10000, 1999, 0x01},
      {"O-to-T at 500 us", 500, 10000, 0x01},
      {"both at 2 ms", 2000, 2000, 0},
  };
  for (const Case& c : cases) {
    FwdOpen f;
    f.transport = 0x01;
    f.path = kIoPath;
    f.otParams = 0x4000 | (4 + 6);
    f.toParams = 0x4000 | (8 + 2);
    f.otRpi = c.otRpi;
    f.toRpi = c.toRpi;
    const Bytes cip = Cip(Msg(RR(ForwardOpen(f))));
    ASSERT_GE(cip.size(), 4u) << c.what;
    EXPECT_EQ(cip[2], c.general) << c.what;
    if (c.general) {
      ASSERT_EQ(cip.size(), 16u) << c.what;
      EXPECT_EQ(Get16(&cip[4]), 0x0111) << c.what;
      EXPECT_EQ(Eip_Status(0), 0) << c.what;
    } else {
      EXPECT_EQ(Eip_Status(0), 2) << c.what;
      EXPECT_EQ(Cip(Msg(RR(ForwardClose(f.serial))))[2], 0);
    }
  }
}

// Both sessions taken by scanners that went quiet: a third whose request is
// whole is served at once in the spare record, and the session never heard from
// gives way to it once its look is over, not after its minute of idleness; the
// one heard from stays.
TEST_F(Eip, SilentSessionsGiveWayToANewScanner) {
  const Bytes reg = Encap(0x65, {1, 0, 0, 0});
  const int heard = ConnectTcp();
  ASSERT_TRUE(WaitUntil([] { Scan(); return Eip_Conn_Cnt(0) == 1; }));
  ASSERT_EQ(TcpExchange(heard, reg, Scan).size(), 28u);
  g_ms = 4000;
  const int never = ConnectTcp();
  ASSERT_TRUE(WaitUntil([] { Scan(); return Eip_Conn_Cnt(0) == 2; }));
  const int late = ConnectTcp();
  ::send(late, reg.data(), reg.size(), MSG_NOSIGNAL);
  EXPECT_EQ(TcpExchange(late, {}, Scan).size(), 28u) << "the new scanner was not served";
  g_ms = 4000 + ENET_LOOK_MS;
  u8 b;
  EXPECT_TRUE(WaitUntil([&] { Scan(); return ::recv(never, &b, 1, MSG_DONTWAIT) == 0; }))
      << "the session never heard from was closed";
  EXPECT_EQ(TcpExchange(heard, Encap(0x04, {}), Scan).size(), 24u + 26u) << "the session heard from stays";
  EXPECT_EQ(TcpExchange(late, Encap(0x04, {}), Scan).size(), 24u + 26u) << "the new scanner stays";
  EXPECT_EQ(Eip_Conn_Cnt(0), 2u);
  for (int fd : {heard, never, late}) ::close(fd);
}

// Two scanners each sending a valid request a byte at a time cannot hold both
// sessions: the bytes restart no timer, and a request not whole within 5 s
// closes its session, so the next scanner gets served.
TEST_F(Eip, RequestsSentAByteAtATimeCannotHoldTheSessions) {
  const Bytes reg = Encap(0x65, {1, 0, 0, 0});
  int slow[2], own[2];
  for (int i = 0; i < 2; ++i) {
    slow[i] = ConnectTcp();
    ASSERT_TRUE(WaitUntil([&] { Scan(); return (own[i] = ServerEndOf(slow[i])) >= 0; }));
  }
  // One byte a second from each, every byte taken by the adapter before the next.
  for (size_t k = 0; k < 5; ++k) {
    if (k) g_ms += 1000;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::send(slow[i], &reg[k], 1, MSG_NOSIGNAL), 1);
      ASSERT_TRUE(WaitUntil([&] { return Unread(own[i]); }));
      ASSERT_TRUE(WaitUntil([&] { Scan(); return !Unread(own[i]); }));
    }
    EXPECT_EQ(Eip_Conn_Cnt(0), 2u) << k << " s: half a request may wait 5 s";
  }
  g_ms += 1001;  // 5 s and a little since the first byte
  bool closed[2] = {};
  EXPECT_TRUE(WaitUntil([&] {
    Scan();
    u8 b;
    for (int i = 0; i < 2; ++i) closed[i] = closed[i] || ::recv(slow[i], &b, 1, MSG_DONTWAIT) == 0;
    return closed[0] && closed[1];
  })) << "every request left half sent closes its session";
  for (int fd : slow) ::close(fd);
  const int next = ConnectTcp();
  EXPECT_EQ(TcpExchange(next, reg, Scan).size(), 28u) << "the next scanner was not served";
  ::close(next);
}

// Connections waiting behind two silent sessions have been silent all that
// time: once the sessions are past the limit, a scanner queued behind ten
// silent connections is served at once, not after each in turn was silent
// 5 s of its own.
u32 g_connectedAt[65536];
u32 SinceConnect(int fd) {
  sockaddr_in peer{};
  socklen_t n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return 0;
  const u32 at = g_connectedAt[ntohs(peer.sin_port)];
  return at ? g_ms - at : 0;
}
int ConnectTcpAt() {
  const int fd = ConnectTcp();
  sockaddr_in me{};
  socklen_t n = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &n);
  g_connectedAt[ntohs(me.sin_port)] = g_ms;
  return fd;
}

TEST_F(Eip, AScannerQueuedBehindSilentConnectionsIsServedAtOnce) {
  Enet_SetPeerQuiet(SinceConnect);
  Enet_SetPeerAge(SinceConnect);
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(ConnectTcpAt());
  // Both sessions and the spare records taken: counted are the two sessions served.
  ASSERT_TRUE(WaitUntil([] { Scan(); return Eip_Records(0) == 2 + ENET_SPARE_RECORDS; }));
  EXPECT_EQ(Eip_Conn_Cnt(0), 2u);
  g_ms = 1000 + 5001;  // the queued connections silent 5 s
  const int late = ConnectTcpAt();
  const Bytes reg = Encap(0x65, {1, 0, 0, 0});
  ::send(late, reg.data(), reg.size(), MSG_NOSIGNAL);
  const u32 start = g_ms;
  Bytes got;
  // A millisecond a pass, until the scanner is answered or would have waited
  // for every queued connection's own silence.
  while (g_ms - start < 25000 && got.size() < 28) {
    ++g_ms;
    Scan();
    u8 buf[64];
    const ssize_t n = ::recv(late, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got.size(), 28u);
  EXPECT_LT(g_ms - start, 5000u) << "the scanner waited for the queued connections in turn";
  Enet_SetPeerQuiet(nullptr);
  Enet_SetPeerAge(nullptr);
  for (int fd : silent) ::close(fd);
  ::close(late);
}

// Two scanners, each with its session and a class-3 connection, sending a
// connected message every 7 s, and a tool that every 2 s registers a session,
// asks for the identity and leaves: the tool is answered each time in a spare
// record, and the scanners keep their sessions and their connections (each
// message answered in sequence). With every record held by a working client a
// seventh waits in the listen queue, no session closed for it, and is answered
// once one leaves.
TEST_F(Eip, ScannersKeepTheirSessionsBesideOneShotTools) {
  const Bytes reg = Encap(0x65, {1, 0, 0, 0});
  const Bytes identity = {0x0E, 3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x03};
  // A request on `fd` and its whole reply; fewer bytes when the session closed.
  const auto ask = [](int fd, const Bytes& req) { return TcpExchange(fd, req, Scan); };
  struct Scanner {
    int fd;
    u32 otId;
    u16 seq;
  };
  std::vector<Scanner> scanners;
  for (u16 i = 0; i < 2; ++i) {
    Scanner sc{ConnectTcp(), 0, 1};
    ASSERT_EQ(ask(sc.fd, reg).size(), 28u);
    FwdOpen f;
    f.serial = static_cast<u16>(0x1000 + i);
    f.toId = 0x55660000u + i;
    const Bytes r = ask(sc.fd, RR(ForwardOpen(f)));
    ASSERT_EQ(r.size(), 40u + 30u);
    ASSERT_EQ(r[40 + 2], 0);
    sc.otId = Get32(&r[44]);
    scanners.push_back(sc);
  }
  const auto connected = [&](Scanner& sc) {
    const Bytes r = ask(sc.fd, UnitData(sc.otId, sc.seq, identity));
    return r.size() == 24u + 22u + 6u && Get16(&r[24 + 20]) == sc.seq++;
  };
  const auto tool = [&] {
    const int fd = ConnectTcp();
    const bool served = ask(fd, reg).size() == 28u && ask(fd, Encap(0x63, {})).size() > 24u;
    ::close(fd);
    return served;
  };
  for (Scanner& sc : scanners) ASSERT_TRUE(connected(sc));
  const u32 start = g_ms;
  for (u32 s = 1; s <= 40; ++s) {
    g_ms = start + s * 1000;
    for (u32 i = 0; i < 2; ++i) {
      if ((s + 3 * i) % 7 == 0) {
        ASSERT_TRUE(connected(scanners[i])) << "scanner " << i << " lost at " << s << " s";
      }
    }
    if (s % 2 == 0) {
      EXPECT_TRUE(tool()) << s << " s";
    }
  }
  EXPECT_EQ(Eip_Status(0), 0x200) << "both class-3 connections open";
  // Four more clients working in the spare records: every record holds one.
  std::vector<int> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(ConnectTcp());
    ASSERT_EQ(ask(more.back(), reg).size(), 28u) << "the spare record " << i;
  }
  const int late = ConnectTcp();
  ::send(late, reg.data(), reg.size(), MSG_NOSIGNAL);
  g_ms += ENET_LOOK_MS + 1;
  for (int k = 0; k < 50; ++k) Scan();
  u8 b;
  EXPECT_LT(::recv(late, &b, 1, MSG_DONTWAIT), 0) << "it waits in the listen queue";
  for (Scanner& sc : scanners) EXPECT_TRUE(connected(sc));
  for (int fd : more) EXPECT_EQ(ask(fd, Encap(0x04, {})).size(), 24u + 26u);
  ::close(more.front());
  EXPECT_EQ(TcpExchange(late, {}, Scan).size(), 28u) << "served once a client left";
  for (size_t i = 1; i < more.size(); ++i) ::close(more[i]);
  for (const Scanner& sc : scanners) ::close(sc.fd);
  ::close(late);
}

// Sends `piece` on `fd` and scans until the adapter took it from the socket:
// the next piece then arrives as a segment of its own.
void SendPiece(int fd, int own, const Bytes& piece, void (*scan)()) {
  ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
  ASSERT_TRUE(WaitUntil([&] { return Unread(own); }));
  ASSERT_TRUE(WaitUntil([&] { scan(); return !Unread(own); }));
}

// TCP is a byte stream: a message cut anywhere is answered once its rest comes,
// and messages written together with the start of another are each answered,
// the last once its rest comes.
TEST_F(Eip, MessagesInPiecesAndTogetherAreAllAnswered) {
  const Bytes reg = Encap(0x65, {1, 0, 0, 0});
  const int fd = ConnectTcp();
  int own = -1;
  ASSERT_TRUE(WaitUntil([&] { Scan(); return (own = ServerEndOf(fd)) >= 0; }));
  for (const size_t cut : {1u, 14u, 24u, 27u}) {
    SendPiece(fd, own, Bytes(reg.begin(), reg.begin() + cut), Scan);
    u8 b;
    EXPECT_LT(::recv(fd, &b, 1, MSG_DONTWAIT), 0) << cut << ": answered before the message was whole";
    const Bytes got = TcpExchange(fd, Bytes(reg.begin() + cut, reg.end()), Scan);
    ASSERT_EQ(got.size(), 28u) << cut;
    EXPECT_EQ(Get16(&got[0]), 0x65) << cut;
  }
  Bytes together = Encap(0x04, {});
  const Bytes list = Encap(0x04, {});
  together.insert(together.end(), list.begin(), list.end());
  together.insert(together.end(), reg.begin(), reg.begin() + 10);
  SendPiece(fd, own, together, Scan);
  Bytes got;
  ASSERT_TRUE(WaitUntil([&] {
    Scan();
    u8 buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return got.size() >= 2 * 50u;
  }));
  ASSERT_EQ(got.size(), 100u) << "the third message is not whole yet";
  EXPECT_EQ(Get16(&got[0]), 0x04);
  EXPECT_EQ(Get16(&got[50]), 0x04);
  got = TcpExchange(fd, Bytes(reg.begin() + 10, reg.end()), Scan);
  ASSERT_EQ(got.size(), 28u);
  EXPECT_EQ(Get16(&got[0]), 0x65);
  EXPECT_EQ(Eip_Conn_Cnt(0), 1u);
  ::close(fd);
}

// Sixteen connections each holding the first bytes of a request, more than the
// sessions, and each sending a byte now and then (the kernel counts their quiet
// from the last one): a scanner whose request is whole is served once the first
// ones' grace is over (the queued ones' counts from their handshake: they give
// way at once), within 2.5 s, not after each pair in turn had a grace of its own.
TEST_F(Eip, AScannerWithAWholeRequestDoesNotWaitBehindTricklingConnections) {
  Enet_SetPeerQuiet([](int) { return 0u; });
  Enet_SetPeerAge(SinceConnect);
  const Bytes reg = Encap(0x65, {1, 0, 0, 0});
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(ConnectTcpAt());
    ASSERT_EQ(::send(slow.back(), reg.data(), 1, MSG_NOSIGNAL), 1);
  }
  ASSERT_TRUE(WaitUntil([] { Scan(); return Eip_Records(0) == 2 + ENET_SPARE_RECORDS; }));  // with the spare records
  const int fresh = ConnectTcp();
  ASSERT_EQ(::send(fresh, reg.data(), reg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reg.size()));
  const u32 start = g_ms;
  Bytes got;
  // A millisecond a pass, until the scanner is answered or would have waited
  // for the half requests' time-outs.
  while (g_ms - start < 8 * ENET_PARTIAL_MS && got.size() < 28) {
    ++g_ms;
    Scan();
    u8 buf[64];
    const ssize_t n = ::recv(fresh, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  ASSERT_EQ(got.size(), 28u);
  EXPECT_LE(g_ms - start, 2500u) << "the scanner waited for the trickling connections' time-outs";
  // It keeps its session beside the connections still coming in.
  EXPECT_EQ(TcpExchange(fresh, Encap(0x04, {}), Scan).size(), 50u);
  for (int fd : slow) ::close(fd);
  ::close(fresh);
}

// What the head of a session's stream shows before it is whole: a command no
// client sends, or a status or options field that is not 0, is no request; a
// single zero byte may start a NOP or ListServices and waits.
TEST(EipHeader, WhatIsNoRequestIsToldFromTheFirstBytesThatShowIt) {
  Bytes reg = Encap(0x65, {1, 0, 0, 0});
  const struct {
    const char* what;
    Bytes head;
    bool notARequest;
  } cases[] = {
      {"RegisterSession", reg, false},
      {"its first byte", {0x65}, false},
      {"a single zero byte", {0}, false},
      {"ListIdentity, SendRRData, SendUnitData", {0x63, 0, 0, 0, 0x6F, 0, 0x70, 0}, false},
      {"a stray zero byte before RegisterSession", {0, 0x65}, true},
      {"a stray byte 0x02", {0x02}, true},
      {"a command above 0xFF", {0x65, 0x01}, true},
      {"a length past 1500 bytes", {0x6F, 0, 0xDD, 0x05}, true},
      {"a length of 1476 bytes", {0x6F, 0, 0xC4, 0x05}, false},
      {"a status that is not 0", {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {"options that are not 0", {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, true},
      {"a sender context is the client's own", {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Eip_NotARequest(c.head.data(), static_cast<u32>(c.head.size())), c.notARequest) << c.what;
}

// A stray byte behind a whole request, in its segment or alone: the session is
// closed as soon as the next request's first bytes show it out of step (not
// after the partial-request time-out), and nothing after it is answered.
TEST_F(Eip, AStrayByteClosesTheSessionAtTheNextRequest) {
  const Bytes reg = Encap(0x65, {1, 0, 0, 0});
  Bytes regAndZero = reg;
  regAndZero.push_back(0);
  const struct {
    const char* what;
    std::vector<Bytes> before;  // each answered as RegisterSession
    Bytes stray;                // sent alone, when any
  } cases[] = {
      {"a zero byte behind a request in its segment", {regAndZero}, {}},
      {"a zero byte alone between two requests", {reg}, {0}},
      {"a byte 0x65 alone between two requests", {reg}, {0x65}},
  };
  for (const auto& c : cases) {
    const int fd = ConnectTcp();
    int own = -1;
    ASSERT_TRUE(WaitUntil([&] { Scan(); return (own = ServerEndOf(fd)) >= 0; })) << c.what;
    for (const Bytes& b : c.before) {
      const Bytes got = TcpExchange(fd, b, Scan);
      ASSERT_EQ(got.size(), 28u) << c.what;
      EXPECT_EQ(Get16(&got[0]), 0x65) << c.what;
    }
    if (!c.stray.empty()) SendPiece(fd, own, c.stray, Scan);
    // The clock stands still: no time-out can close it.
    ::send(fd, reg.data(), reg.size(), MSG_NOSIGNAL);
    u8 b;
    ssize_t n = -1;
    EXPECT_TRUE(WaitUntil([&] { Scan(); return (n = ::recv(fd, &b, 1, MSG_DONTWAIT)) >= 0; })) << c.what;
    EXPECT_EQ(n, 0) << c.what << ": answered out of step";
    ::close(fd);
    ASSERT_TRUE(WaitUntil([] { Scan(); return Eip_Conn_Cnt(0) == 0; })) << c.what;
  }
}

}  // namespace
