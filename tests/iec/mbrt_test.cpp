// The application's Modbus configuration in the runtime: builder lines and the
// image check, the area laid out in the database, the server tables served on the
// programming port, values between buffers and variables, the client schedule
// with a test-driven clock and a device the test plays, and pymodbus servers polled
// by the cycle.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>

#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmhot.h"
#include "iec/runtime/t5vmmb.h"
#include "mb_peer.h"
#include "t5img/t5img.h"
#include "tic_fixture.h"

#ifdef IEC_HAVE_LIBMODBUS
#include <modbus.h>
#endif

namespace {

// An assembly error is reported but does not stop the test. The image comes back even then, so
// callers that read offsets from it check those offsets first.
std::vector<u8> Image(const std::string& text) {
  T5ImgResult r = T5Img_Assemble(text);
  EXPECT_TRUE(r.error.empty()) << r.error;
  return r.image;
}

T5MbArea* AreaOf(TicVm& vm) { return reinterpret_cast<T5MbArea*>(T5VM_ModbusArea(vm.db())); }

// A server definition with holding registers 100..109 and coils 0..15, and a
// client device whose request is never sent here.
const char kServerApp[] = R"(app MbSrv
var Count DINT
var One DINT = 1
var H0 INT = 5
var H1 INT = 6
var Pair DINT = 70000
var C3 BOOL = TRUE
var Later INT = 9
task Main P
program P
  ADD Count Count One
end
mbdevice 1 Plant server=3
mbrequest 1 1 0 3 100 10
mbrequest 2 1 0 1 0 16
mbvar H0 1 0
mbvar H1 1 1
mbvar Pair 1 2 long
mbvar C3 2 3
mbvar Later 9 0
mbrequest 9 1 0 3 200 4
mbrequest 3 5 0 3 0 4
)";

// The text goes to an image, back to text and to an image again, and both images must be equal
// byte for byte. Then one Modbus record at a time is damaged, and the check has to refuse each
// copy with a reason that names Modbus.
TEST(MbConfig, BuilderTextRoundTripsAndTheImageCheckRefusesBrokenRecords) {
  const std::string text = std::string(kServerApp) + R"(mbsize 4096
mbdevice 5 UDP:127.0.0.1 port=1502 pause=20 reconnect=300
mbunit 5 7
mbrequest 4 5 7 16 10 3 periodic=250 tries=3 timeout=400 retry=900
mbvar ct:16:REAL 4 1 role=out scale=2.5,1
mbvar Count 4 0 role=unit-errors
vlist 1 H0 C3
)";
  const std::vector<u8> img = Image(text);
  std::string err;
  const std::string back = T5Img_Disassemble(img, {}, &err);
  ASSERT_TRUE(err.empty()) << err;
  // Request 4 was written without a size, and the listing adds size=6: three registers of two
  // bytes.
  for (const char* line : {"mbdevice 1 Plant server=3", "mbvar Pair 1 2 long", "mbvar C3 2 3",
                           "mbdevice 5 UDP:127.0.0.1 port=1502 pause=20 reconnect=300", "mbunit 5 7",
                           "mbrequest 4 5 7 16 10 3 periodic=250 tries=3 timeout=400 size=6 retry=900",
                           "mbvar ct:16:REAL 4 1 role=out scale=2.5,1", "mbvar Count 4 0 role=unit-errors",
                           "mbsize 4096", "vlist 1 H0 C3"})
    EXPECT_NE(back.find(line), std::string::npos) << line << "\n" << back;
  EXPECT_EQ(Image(back), img) << back;

  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  // Offset of the Modbus configuration in the image. Zero means there is none, and the offsets
  // below would then land in the image's head, hence the fatal assertion.
  const u32 mb = T5VMCode_MBClientConfig(code);
  ASSERT_NE(mb, 0u);
  EXPECT_EQ(T5VMCode_CheckCode(code), 0u);
  // The first record is the server device (its text "Plant" ends at byte 19); the next a request.
  struct Case {
    const char* what;
    u32 at;
    u16 value;
  } cases[] = {
      {"request shorter than its fields", mb + 8 + 20, 20},
      {"device text without its end", mb + 8, 19},
      {"record past the image", mb + 8, 0xFFF0},
  };
  for (const Case& c : cases) {
    std::vector<u8> bad = img;
    if (c.value == 20) {
      // A record starts with its 16-bit length, so the request begins at the device record's
      // offset plus the length stored there. Setting the request's own length to 20 then cuts its
      // fields short.
      const u32 req = mb + 8 + T5_Get16(bad.data() + mb + 8);
      T5_Set16(bad.data() + req, 20);
    } else {
      T5_Set16(bad.data() + c.at, c.value);
      // With the length cut to 19, byte 18 is the last of the record. Making it 'x' rules out a
      // zero byte there, so the text has no end inside the record.
      if (c.value == 19) bad[mb + 8 + 18] = 'x';
    }
    std::string why;
    EXPECT_NE(T5VMCode_CheckCode(T5CodeImage{bad.data(), static_cast<u32>(bad.size())}, &why), 0u) << c.what;
    EXPECT_NE(why.find("Modbus"), std::string::npos) << c.what << ": " << why;
  }
  // Errors of the lines themselves.
  for (const char* line : {"mbvar Nobody 1 0", "mbrequest 1 1 0 3", "mbdevice 1 X port=70000", "mbvar H0 1 0 role=sing"})
    EXPECT_FALSE(T5Img_Assemble(std::string(kServerApp) + line + "\n").error.empty()) << line;
}

// A link is bound while the records are read in order, so it finds only requests that stand before
// it. A request whose device does not exist is dropped, but a variable without a request keeps its
// link, with a null `req`.
TEST(MbArea, RecordsBindOnlyToThoseBeforeThemAndServerTablesGetChangeAreas) {
  TicVm vm(kServerApp);
  T5MbArea* a = AreaOf(vm);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->nbDev, 1);
  // Request 3 names device 5, which does not exist.
  EXPECT_EQ(a->nbReq, 3);
  // One link for each of the five mbvar lines; the one for `Later` counts although it is bound to
  // nothing.
  ASSERT_EQ(a->nbLink, 5);
  EXPECT_EQ(a->firstServer, &a->devices[0]);
  EXPECT_EQ(a->devices[0].nbReq, 3);
  // The variable naming request 9 stands before it: unbound.
  EXPECT_EQ(a->links[4].req, nullptr);
  EXPECT_NE(T5MBReq_ChangeArea(a->requests[0]), nullptr);
  // The change area lies right behind the values: 10 registers of 2 bytes put it at byte 20.
  EXPECT_EQ(T5MBReq_ChangeArea(a->requests[0]), a->requests[0].data + 20);
  EXPECT_EQ(a->links[0].data, vm.Addr("H0"));
  EXPECT_EQ(a->links[3].bit, 1);
  // In a coil table the place within the request becomes a bit mask: coil 3 gives 1 << 3 = 8.
  EXPECT_EQ(a->links[3].mask, 1u << 3);
  // The area never ends past its section.
  EXPECT_LE(a->requests[2].data + 8, T5VM_ModbusArea(vm.db()) + a->size);

  // An on-line change that needs a larger area is refused; one that fits is not.
  const std::vector<u8> bigger = Image(std::string(kServerApp) + "mbrequest 7 1 0 4 0 120\n");
  const std::vector<u8> same = Image(kServerApp);
  // 50 is the refusal for want of room: the added table of 120 registers takes 240 bytes for its
  // values alone.
  EXPECT_EQ(T5MB_CanHotRestart(vm.db(), T5CodeImage{bigger.data(), static_cast<u32>(bigger.size())}), 50u);
  EXPECT_EQ(T5MB_CanHotRestart(vm.db(), T5CodeImage{same.data(), static_cast<u32>(same.size())}), 0u);
  // Least size of the head.
  const std::vector<u8> least = Image(std::string(kServerApp) + "mbsize 65536\n");
  EXPECT_EQ(T5MB_GetMemorySizing(T5CodeImage{least.data(), static_cast<u32>(least.size())}), 65536u);
}

// Modbus sends 16-bit values high byte first: 0x01 0x2C is 300.
u16 Be(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// The area holds absolute pointers, and a copied database still carries those of the old memory.
// The copy gets its main links and is then relinked, before anything is exchanged or served from
// it.
TEST(MbArea, ASavedDatabaseGetsItsAreaLaidOutAgainWhereItIsLoaded) {
  BuiltDB b(Image(kServerApp));
  ASSERT_EQ(b.result, 0u);
  T5VM_ExchangeModbusData(b.p());
  std::vector<u8> saved = b.db;  // as read back from t5.hot into other memory
  T5VM_BuildDBMainLinks(saved.data());
  ASSERT_EQ(T5VM_RelinkHot(b.code, saved.data()), 0u);
  auto* a = reinterpret_cast<T5MbArea*>(T5VM_ModbusArea(saved.data()));
  ASSERT_NE(a, nullptr);
  // `b.db` is still alive, so a pointer left over from it could be read without a crash and even
  // give the right value. Comparing with the bounds of the copy tells the two apart.
  const u8* lo = saved.data();
  const u8* hi = saved.data() + saved.size();
  for (const u8* p : {reinterpret_cast<const u8*>(a->devices), reinterpret_cast<const u8*>(a->links[0].data),
                      static_cast<const u8*>(a->requests[0].data)})
    EXPECT_TRUE(p >= lo && p < hi);
  T5VM_ExchangeModbusData(saved.data());
  u8 an[300];
  // MBAP frame: transaction 1, protocol 0, length 6, unit 3, function 3, register 100, count 1.
  // The answer has 11 bytes: the 7-byte header with the unit, function, byte count and one
  // register, whose value starts at byte 9.
  const u8 read[] = {0, 1, 0, 0, 0, 6, 3, 3, 0, 100, 0, 1};
  ASSERT_EQ(T5VM_ServeModbus(saved.data(), 17, read, sizeof read, an), 11u);
  EXPECT_EQ(Be(an + 9), 5);
}

// The mbsize line keeps 8192 bytes for the area, more than the first configuration needs. A change
// within that room is built into the running database; one beyond it is refused by the check, and
// the area in use goes on serving.
TEST(MbArea, OnLineChangeRebuildsTheAreaInItsRoomOrIsRefused) {
  const std::string base = std::string(kServerApp) + "mbsize 8192\n";
  BuiltDB b(Image(base));
  ASSERT_EQ(b.result, 0u);
  // One more table and variable fit the room kept.
  const T5ImgResult more = T5Img_AssembleChange(base + "mbrequest 8 1 0 4 50 4\nmbvar H1 8 2 role=out\n", b.image);
  ASSERT_EQ(more.error, "");
  const T5CodeImage next{more.image.data(), static_cast<u32>(more.image.size())};
  ASSERT_EQ(T5VM_CanHOTStart(next, b.p()), 0u);
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 200), 0u);
  T5VM_ExchangeModbusData(b.p());
  u8 an[300];
  // The new table starts at input register 50 and H1 sits at offset 2 in it, hence address 52.
  const u8 read[] = {0, 9, 0, 0, 0, 6, 3, 4, 0, 52, 0, 1};  // input register 52: H1
  ASSERT_EQ(T5VM_ServeModbus(b.p(), 17, read, sizeof read, an), 11u);
  EXPECT_EQ(Be(an + 9), 6);
  EXPECT_EQ(reinterpret_cast<T5MbArea*>(T5VM_ModbusArea(b.p()))->nbReq, 4);
  // A configuration beyond the room is refused with 50 and the area stays.
  std::string big = base;
  // 40 tables of 100 registers hold 8000 bytes of values. With their records and the earlier
  // tables they need more than the 8192 kept.
  for (int k = 0; k < 40; ++k) big += "mbrequest " + std::to_string(20 + k) + " 1 0 3 " + std::to_string(1000 + 100 * k) + " 100\n";
  const T5ImgResult huge = T5Img_AssembleChange(big, more.image);
  ASSERT_EQ(huge.error, "");
  EXPECT_EQ(T5VM_CanHOTStart(T5CodeImage{huge.image.data(), static_cast<u32>(huge.image.size())}, b.p()), 50u);
  EXPECT_EQ(T5VM_ServeModbus(b.p(), 17, read, sizeof read, an), 11u);
  // `more` and `next` are destroyed before `b`, so the database is pointed back at b's own code,
  // which still exists when `b` is torn down.
  T5VM_SetCode(b.p(), &b.code);
}

// An exchange works in both directions: a place written by a client goes to its variable, and the
// other places are filled from theirs. The mark of a client's write lasts for one exchange, after
// which the application's value counts again.
TEST(MbServer, ClientWritesReachVariablesAndUnwrittenPlacesFollowThem) {
  TicVm vm(kServerApp);
  u8* db = vm.db();
  T5VM_ExchangeModbusData(db);  // unwritten places take the variables
  u8 an[300];
  // Read holding registers 100..103 over MBAP (kind 17).
  const u8 read[] = {0x12, 0x34, 0, 0, 0, 6, 3, 3, 0, 100, 0, 4};
  // 6 bytes up to the end of the length field, then the 11 that field announces: unit, function,
  // byte count and four registers.
  ASSERT_EQ(T5VM_ServeModbus(db, 17, read, sizeof read, an), 6u + 11u);
  EXPECT_EQ(Be(an), 0x1234);
  EXPECT_EQ(Be(an + 4), 11);
  EXPECT_EQ(Be(an + 9), 5);
  EXPECT_EQ(Be(an + 11), 6);
  EXPECT_EQ(Be(an + 13), 1);  // 70000 high word first
  EXPECT_EQ(Be(an + 15), 70000 - 65536);
  // A client writes register 101 (RTU form, kind 16: unit first, CRC behind).
  u8 write[8] = {3, 6, 0, 101, 0x01, 0x2C};
  // The CRC covers the first six bytes and is sent low byte first. The value written, 0x012C, is
  // 300, and register 101 is H1.
  const u16 crc = T5Tools_Crc16(write, 6);
  write[6] = static_cast<u8>(crc);
  write[7] = static_cast<u8>(crc >> 8);
  // For the serial form the answer comes back without a CRC, 6 bytes where the request had 8.
  ASSERT_EQ(T5VM_ServeModbus(db, 16, write, 8, an), 6u);
  // Both variables change after the client's write, so the exchange has to choose for each: H1 was
  // written by the client and takes 300, while H0 was not and passes its 77 to the table.
  vm.SetInt("H0", 77);
  vm.SetInt("H1", 1);
  T5VM_ExchangeModbusDataClient(db);  // client requests only: the table waits
  EXPECT_EQ(vm.Val("H1"), "1");
  T5VM_ExchangeModbusDataServer(db);
  EXPECT_EQ(vm.Val("H1"), "300");  // written by the client
  ASSERT_EQ(T5VM_ServeModbus(db, 17, read, sizeof read, an), 17u);
  EXPECT_EQ(Be(an + 9), 77);  // unwritten: follows its variable
  EXPECT_EQ(Be(an + 11), 300);
  // The next exchange gives the table back to the application.
  vm.SetInt("H1", 2);
  T5VM_ExchangeModbusData(db);
  ASSERT_EQ(T5VM_ServeModbus(db, 17, read, sizeof read, an), 17u);
  EXPECT_EQ(Be(an + 11), 2);
  // Coil 3 written off by a client reaches the BOOL.
  const u8 coil[] = {0, 1, 0, 0, 0, 6, 3, 5, 0, 3, 0, 0};
  // Function 5 writes one coil and its answer repeats the request, hence 12 bytes again.
  ASSERT_EQ(T5VM_ServeModbus(db, 17, coil, sizeof coil, an), 12u);
  T5VM_ExchangeModbusData(db);
  EXPECT_EQ(vm.Val("C3"), "0");

  // Another unit is ignored, a serial broadcast is done without an answer.
  u8 other[] = {0, 2, 0, 0, 0, 6, 4, 3, 0, 100, 0, 1};
  EXPECT_EQ(T5VM_ServeModbus(db, 17, other, sizeof other, an), 0u);
  u8 bcast[8] = {0, 6, 0, 100, 0, 42};
  const u16 bcrc = T5Tools_Crc16(bcast, 6);
  bcast[6] = static_cast<u8>(bcrc);
  bcast[7] = static_cast<u8>(bcrc >> 8);
  EXPECT_EQ(T5VM_ServeModbus(db, 16, bcast, 8, an), 0u);
  T5VM_ExchangeModbusData(db);
  EXPECT_EQ(vm.Val("H0"), "42");
  // Stopped: one byte, nothing served.
  T5VM_SetState(db, static_cast<u16>(T5VM_State(db) | T5STATE_STOPPED));
  EXPECT_EQ(T5VM_ServeModbus(db, 17, read, sizeof read, an), 1u);
}

// Values between a client request's buffer and the variables, both ways.
const char kValuesApp[] = R"(app MbVals
var Count DINT
var One DINT = 1
var B1 BOOL
var I1 INT
var D1 DINT
var D2 DINT
var R1 REAL
var R2 REAL
var S1 REAL
var L1 LREAL
var T1 STRING cap 4
var K1 INT = 3
var B2 BOOL = TRUE
var I2 INT = -2
var D3 DINT = 305419896
var R3 REAL = 2.5
var R4 REAL = 7.9
var S2 REAL = 2
var T2 STRING cap 8 = "Hi"
var Err DINT
task Main P
program P
  ADD Count Count One
end
mbdevice 1 127.0.0.1 port=1
mbrequest 1 1 1 3 0 20
mbrequest 2 1 1 16 0 12 change
mbvar B1 1 0 mask=4
mbvar I1 1 1 mask=255
mbvar D1 1 2 long
mbvar D2 1 4 longlow
mbvar R1 1 6 long
mbvar R2 1 8
mbvar S1 1 9 scale=10,5
mbvar L1 1 10
mbvar T1 1 11 role=strin
mbvar K1 1 16
mbvar Err 1 0 role=error
mbvar B2 2 0 mask=240 role=out
mbvar I2 2 1 role=out
mbvar D3 2 2 long role=out
mbvar R3 2 4 long role=out
mbvar R4 2 6 role=out
mbvar S2 2 7 role=out scale=10,5
mbvar T2 2 8 role=strout
mbvar T2 1 18
)";

// No socket is used. The test fills the input registers and sets the request flags by hand, runs
// the exchange, and compares the variables and the output registers.
TEST(MbExchange, InputsAndOutputsConvertByFormatMaskAndScale) {
  TicVm vm(kValuesApp);
  T5MbArea* a = AreaOf(vm);
  ASSERT_NE(a, nullptr);
  T5MbRequest& in = a->requests[0];
  T5MbRequest& out = a->requests[1];
  auto put = [&](T5MbRequest& r, u32 reg, u16 v) { T5_Set16(r.data + 2 * reg, v); };
  // I1 masks 0x1234 with 255 to 0x34 = 52. D1 takes the words 1, 2 high first, 65536 + 2 = 65538;
  // D2 takes them low first, 2 * 65536 + 1 = 131073. R1 is 0x3FC00000 = 1.5 and S1 is (25 - 5) /
  // 10 = 2. T1 is offered "ABCDE" and keeps the 4 characters it has room for.
  const u16 regs[] = {0x0004, 0x1234, 1, 2, 1, 2, 0x3FC0, 0, 300, 25, 7, 0x4142, 0x4344, 0x4500, 0, 0, 99};
  for (u32 i = 0; i < sizeof regs / 2; ++i) put(in, i, regs[i]);
  // No answer yet: inputs stay.
  T5VM_ExchangeModbusData(vm.db());
  EXPECT_EQ(vm.Val("D1"), "0");
  // These two fields make the request look answered without error. While `noData` is set, the
  // exchange leaves the variables alone.
  in.noData = 0;
  in.state = 0;
  // A locked variable keeps its value.
  T5VM_Section(vm.db(), T5S_LOCK)[vm.Index("K1")] |= 2;
  // Bit 0 lies outside B2's mask of 240. The output changes only the bits under its mask, so
  // 0x0001 becomes 0x00F1.
  put(out, 0, 0x0001);
  T5VM_ExchangeModbusData(vm.db());
  const std::pair<const char*, const char*> want[] = {
      {"B1", "1"},       {"I1", "52"}, {"D1", "65538"}, {"D2", "131073"}, {"R1", "1.5"},
      {"R2", "300"},     {"S1", "2"},  {"L1", "7"},     {"T1", "ABCD"},   {"K1", "3"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(vm.Val(name), value) << name;
  // A number role never writes into a string.
  EXPECT_EQ(a->links[a->nbLink - 1].data, nullptr);
  EXPECT_EQ(vm.Val("T2"), "Hi");
  // -2 goes out as 0xFFFE, 305419896 is 0x12345678 split high word first, and 2.5 is 0x40200000.
  // 7.9 is cut to 7, S2 gives 2 * 10 + 5 = 25, and "Hi" fills one register with 0x4869, followed
  // by a zero.
  const std::pair<u32, u16> outRegs[] = {{0, 0x00F1}, {1, 0xFFFE}, {2, 0x1234}, {3, 0x5678}, {4, 0x4020},
                                         {5, 0},      {6, 7},      {7, 25},     {8, 0x4869}, {9, 0}};
  for (const auto& [reg, value] : outRegs) EXPECT_EQ(T5_Get16(out.data + 2 * reg), value) << "register " << reg;
  // An on-change request is due once its data changed.
  EXPECT_EQ(out.pendingSend, 1);
  // Clearing the three fields plays a finished send. With unchanged variables the next exchange
  // must not make the request due again.
  out.pendingSend = 0;
  out.state = 0;
  out.noData = 0;
  T5VM_ExchangeModbusData(vm.db());
  EXPECT_EQ(out.pendingSend, 0);
  vm.SetInt("I2", 5);
  T5VM_ExchangeModbusData(vm.db());
  EXPECT_EQ(out.pendingSend, 1);
  // While the request is under way, outputs wait.
  out.state = T5MB_WAITING;
  vm.SetInt("I2", 6);
  T5VM_ExchangeModbusData(vm.db());
  EXPECT_EQ(T5_Get16(out.data + 2), 5);
}

// The device is a UDP socket of the test: it sees each request and answers or not.
struct UdpDevice {
  int fd = -1;
  u16 port = 0;
  UdpDevice() {
    // Non-blocking, so that Take can give up after a number of tries and Nothing can return at
    // once.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the system chose one at the bind; it is read back here for the
    // application's text.
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~UdpDevice() { ::close(fd); }
  // The next request (waiting for it), or empty; `from` takes its sender.
  std::vector<u8> Take(sockaddr_in* from) {
    u8 b[300];
    socklen_t l = sizeof *from;
    for (int i = 0; i < 2000; ++i) {
      const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(from), &l);
      if (n > 0) return std::vector<u8>(b, b + n);
      std::this_thread::yield();
    }
    return {};
  }
  // Looks once, without waiting. A datagram found here is also taken out of the queue.
  bool Nothing() {
    u8 b[300];
    return ::recv(fd, b, sizeof b, 0) <= 0;
  }
  // Answers a read of holding registers with `v` in each.
  void Answer(const std::vector<u8>& rq, const sockaddr_in& to, u16 v) {
    const u16 n = Be(rq.data() + 10);
    // The length counts unit, function, byte count and data, 3 + 2 * n, so 5 for one register. It
    // is put in a single byte, which limits n to 126. Transaction and unit are copied from the
    // request, as a Modbus answer must match them.
    std::vector<u8> an = {rq[0], rq[1], 0, 0, 0, static_cast<u8>(3 + 2 * n), rq[6], 3, static_cast<u8>(2 * n)};
    for (u16 i = 0; i < n; ++i) an.insert(an.end(), {static_cast<u8>(v >> 8), static_cast<u8>(v)});
    ::sendto(fd, an.data(), an.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// `request` has to define request 1, because the mbvar lines below name it by that number.
std::string ClientApp(u16 port, const std::string& request) {
  return R"(app MbCli
var Count DINT
var One DINT = 1
var V INT
var Err DINT
var Retry DINT
var Good DINT
var Failed DINT
var UErr DINT
var UCount DINT
task Main P
program P
  ADD Count Count One
end
mbdevice 1 UDP:127.0.0.1 port=)" + std::to_string(port) + R"(
mbunit 1 7
)" + request + R"(
mbvar V 1 0
mbvar Err 1 0 role=error
mbvar Retry 1 0 role=retries
mbvar Good 1 0 role=good
mbvar Failed 1 0 role=failed
mbvar UErr 1 0 role=unit-errors
mbvar UCount 1 0 role=unit-exchanges
)";
}

// Steps the schedule with the clock the test gives, exchanging after each step.
void Step(TicVm& vm, u32 now) {
  // The schedule runs before the exchange. An answer received in this step is therefore in its
  // variables when the step returns, whereas a trigger variable set before the step is latched by
  // the exchange and sent only in the next step.
  T5VM_ActivateModbus(vm.db(), now);
  T5VM_ExchangeModbusData(vm.db());
}

// `tries` counts sends, not repeats: 3 gives three sends, and 0 acts like 1. The retry counter
// follows the sends while some are left, and the error appears only after the last one.
TEST(MbClient, TriesRetryATimedOutRequestThenPublishTheError) {
  struct Case {
    u16 tries;
    int sends;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const Case& c : cases) {
    UdpDevice dev;
    // On change: sent once at start, and again at once after a failure.
    TicVm vm(ClientApp(dev.port, "mbrequest 1 1 7 3 0 1 change tries=" + std::to_string(c.tries) + " timeout=100"));
    T5VM_OpenModbus(vm.db());
    u32 now = 1000;
    int sends = 0;
    // A pass sends at 1000 and looks again at 1150, past the time-out of 100. The published error
    // ends the loop, and the limit of 10 ends it if no error ever comes.
    for (int k = 0; k < 10 && vm.Val("Err") == "0"; ++k) {
      Step(vm, now);
      sockaddr_in from{};
      if (!dev.Take(&from).empty()) ++sends;
      now += 150;  // past the time-out
      Step(vm, now);
      if (sends < c.sends) {
        EXPECT_EQ(vm.Val("Retry"), std::to_string(sends)) << "tries " << c.tries;
      }
    }
    EXPECT_EQ(sends, c.sends) << "tries " << c.tries;
    EXPECT_EQ(vm.Val("Err"), "128") << "tries " << c.tries;
    // However many sends it took, the request counts as one failure and as one exchange of its
    // unit.
    EXPECT_EQ(vm.Val("Failed"), "1");
    EXPECT_EQ(vm.Val("UErr"), "1");
    EXPECT_EQ(vm.Val("UCount"), "1");
    EXPECT_TRUE(dev.Nothing());
    T5VM_CloseModbus(vm.db());
  }
}

TEST(MbClient, StatusRecordOfAReadVariableTakesTheRequestQualityAndTime) {
  UdpDevice dev;
  std::vector<u8> img = Image(ClientApp(dev.port, "mbrequest 1 1 7 3 0 1 change timeout=100"));
  // Map items with status records.
  const u32 map = T5VMCode_GetPublishedList(T5CodeImage{img.data(), static_cast<u32>(img.size())});
  // This has to happen before the database is built, since the build works from the image and the
  // link's `vsi` is expected to point at a record afterwards.
  img[map + 7] = static_cast<u8>(img[map + 7] | 0x02);
  BuiltDB b(img);
  ASSERT_EQ(b.result, 0u);
  T5MbArea* a = reinterpret_cast<T5MbArea*>(T5VM_ModbusArea(b.p()));
  ASSERT_NE(a, nullptr);
  const u8* vsi = a->links[0].vsi;
  ASSERT_NE(vsi, nullptr);
  T5MbRequest& r = a->requests[0];
  T5VM_OpenModbus(b.p());
  sockaddr_in from{};
  T5VM_ActivateModbus(b.p(), 1000);
  ASSERT_FALSE(dev.Take(&from).empty());
  T5VM_ActivateModbus(b.p(), 1200);  // timed out
  T5VM_ExchangeModbusData(b.p());
  EXPECT_EQ(r.error, T5MBERR_TIMEOUT);
  // This bit of the status word is set while the request is in error and cleared after the next
  // good answer.
  EXPECT_TRUE(T5_Get32(vsi + 4) & 0x40000u);
  EXPECT_EQ(T5_Get32(vsi + 8), r.date);
  EXPECT_EQ(T5_Get32(vsi + 12), r.time);
  T5VM_ActivateModbus(b.p(), 1300);  // on change: sent again at once
  const std::vector<u8> rq = dev.Take(&from);
  ASSERT_FALSE(rq.empty());
  dev.Answer(rq, from, 5);
  // The clock stays at 1300, so the request cannot time out however long the answer takes to come
  // in.
  for (int k = 0; k < 2000 && r.good == 0; ++k) T5VM_ActivateModbus(b.p(), 1300);
  T5VM_ExchangeModbusData(b.p());
  EXPECT_EQ(r.error, 0);
  EXPECT_FALSE(T5_Get32(vsi + 4) & 0x40000u);
  EXPECT_EQ(T5_Get16(a->links[0].data), 5);
  T5VM_CloseModbus(b.p());
}

TEST(MbClient, PeriodicRequestGoesOncePerPeriodAcrossMidnight) {
  UdpDevice dev;
  TicVm vm(ClientApp(dev.port, "mbrequest 1 1 7 3 0 1 periodic=1000 timeout=500"));
  T5VM_OpenModbus(vm.db());
  // The clock counts the milliseconds of a day and starts again at 0. The send is 600 ms before
  // midnight, so 300 on the new day is 600 + 300 = 900 ms later, short of the period of 1000, and
  // 401 is 1001.
  u32 now = 86400000 - 600;
  sockaddr_in from{};
  Step(vm, now);
  std::vector<u8> rq = dev.Take(&from);
  ASSERT_EQ(rq.size(), 12u);
  EXPECT_EQ(rq[6], 7);
  dev.Answer(rq, from, 321);
  for (int k = 0; k < 2000 && vm.Val("V") != "321"; ++k) Step(vm, now);
  EXPECT_EQ(vm.Val("V"), "321");
  EXPECT_EQ(vm.Val("Good"), "1");
  // 900 ms later, past midnight: not yet due.
  now = 300;
  Step(vm, now);
  EXPECT_TRUE(dev.Nothing());
  now = 401;  // 1001 ms after the send
  Step(vm, now);
  rq = dev.Take(&from);
  ASSERT_EQ(rq.size(), 12u);
  dev.Answer(rq, from, 654);
  for (int k = 0; k < 2000 && vm.Val("V") != "654"; ++k) Step(vm, now);
  EXPECT_EQ(vm.Val("V"), "654");
  EXPECT_EQ(vm.Val("Good"), "2");
  EXPECT_EQ(vm.Val("UCount"), "2");
  T5VM_CloseModbus(vm.db());
}

// The request has neither a period nor `change`, so its trigger variable alone makes it due. Go
// falls back to 0 once the answer is in, which keeps the request from being sent again.
TEST(MbClient, TriggerWithAcknowledgeSendsOnceAndResetsItsVariable) {
  UdpDevice dev;
  TicVm vm(ClientApp(dev.port, "mbrequest 1 1 7 3 0 1 timeout=500") + "var Go BOOL\nmbvar Go 1 0 role=ack\n");
  T5VM_OpenModbus(vm.db());
  sockaddr_in from{};
  Step(vm, 5000);
  EXPECT_TRUE(dev.Nothing());
  vm.SetBool("Go", 1);
  Step(vm, 5000);  // the exchange latches the trigger
  Step(vm, 5000);  // the schedule sends
  std::vector<u8> rq = dev.Take(&from);
  ASSERT_FALSE(rq.empty());
  dev.Answer(rq, from, 9);
  for (int k = 0; k < 2000 && vm.Val("Go") != "0"; ++k) Step(vm, 5000);
  EXPECT_EQ(vm.Val("Go"), "0");
  EXPECT_EQ(vm.Val("V"), "9");
  Step(vm, 5000);
  EXPECT_TRUE(dev.Nothing());
  T5VM_CloseModbus(vm.db());
}

// --- pymodbus servers polled by the cycle -------------------------------------

u32 WallMs() {
  // Milliseconds since midnight UTC, in the range 0 to 86399999 that the schedule's clock runs
  // through.
  return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() % 86400000);
}

template <typename F>
bool CycleUntil(TicVm& vm, F done, int seconds = 60) {
  // The deadline uses the steady clock, so a change of the system time can neither stretch nor cut
  // the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    Step(vm, WallMs());
    if (done()) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(MbPeersPolled, PymodbusServersOverTcpAndUdpAreReadAndRecoverAfterARestart) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  const u16 tcp = FreeLoopbackPort(SOCK_STREAM), udp = FreeLoopbackPort(SOCK_DGRAM);
  const std::string text = R"(app MbPoll
var Count DINT
var One DINT = 1
var A INT
var B INT
var ErrA DINT
var ErrB DINT
task Main P
program P
  ADD Count Count One
end
mbdevice 1 127.0.0.1 port=)" + std::to_string(tcp) + R"( reconnect=100
mbdevice 2 UDP:127.0.0.1 port=)" + std::to_string(udp) + R"(
mbrequest 1 1 7 3 1 2 periodic=50 timeout=300
mbrequest 2 2 7 3 2 2 periodic=50 timeout=300
mbvar A 1 0
mbvar ErrA 1 0 role=error
mbvar B 2 1
mbvar ErrB 2 0 role=error
)";
  TicVm vm(text);
  // The piecewise form builds both servers in place, the first from (false, tcp) and the second
  // from (true, udp). One pointer holds them, so they stop and start together.
  auto servers = std::make_unique<std::pair<PyServer, PyServer>>(std::piecewise_construct, std::forward_as_tuple(false, tcp),
                                                                   std::forward_as_tuple(true, udp));
  T5VM_OpenModbus(vm.db());
  // A is offset 0 of a read from register 1, B offset 1 of a read from register 2, so they show
  // the servers' registers 1 and 3.
  EXPECT_TRUE(CycleUntil(vm, [&] { return vm.Val("A") == "22" && vm.Val("B") == "44" && vm.Val("ErrA") == "0"; }))
      << vm.Val("A") << " " << vm.Val("B") << " " << vm.Val("ErrA") << " " << vm.Val("ErrB");
  servers.reset();
  // The TCP request reports 130 once its server is gone. UDP has no connection to lose, so its
  // request shows the time-out, 128.
  EXPECT_TRUE(CycleUntil(vm, [&] { return vm.Val("ErrA") == "130" && vm.Val("ErrB") == "128"; }))
      << vm.Val("ErrA") << " " << vm.Val("ErrB");
  // Zeroed so that 22 and 44 have to be read again from the restarted servers.
  vm.SetInt("A", 0);
  vm.SetInt("B", 0);
  servers = std::make_unique<std::pair<PyServer, PyServer>>(std::piecewise_construct, std::forward_as_tuple(false, tcp),
                                                            std::forward_as_tuple(true, udp));
  EXPECT_TRUE(CycleUntil(vm, [&] {
    return vm.Val("A") == "22" && vm.Val("B") == "44" && vm.Val("ErrA") == "0" && vm.Val("ErrB") == "0";
  })) << vm.Val("A") << " " << vm.Val("B") << " " << vm.Val("ErrA") << " " << vm.Val("ErrB");
  T5VM_CloseModbus(vm.db());
}

#ifdef IEC_HAVE_LIBMODBUS
// A libmodbus TCP server in a thread of the test, answering until the test shuts its sockets.
TEST(MbPeersPolled, LibmodbusTcpServerIsReadOnChangeWritten) {
  const u16 port = FreeLoopbackPort(SOCK_STREAM);
  modbus_t* srv = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 16, 0);
  ASSERT_NE(map, nullptr);
  // A takes registers 2 and 3 high word first: 1000 * 65536 + 2000 = 65538000.
  map->tab_registers[2] = 1000;
  map->tab_registers[3] = 2000;
  int listen = modbus_tcp_listen(srv, 1);
  ASSERT_GE(listen, 0);
  // Set by the server thread and read by the test at the end; it stays -1 if no client was
  // accepted.
  std::atomic<int> conn{-1};
  std::thread server([&] {
    if (modbus_tcp_accept(srv, &listen) < 0) return;
    conn = modbus_get_socket(srv);
    for (;;) {
      u8 q[MODBUS_TCP_MAX_ADU_LENGTH];
      // A negative result comes when the connection is closed or broken, and it ends the thread.
      // Zero is a query to pass over.
      const int n = modbus_receive(srv, q);
      if (n > 0) modbus_reply(srv, q, n, map);
      else if (n < 0) return;
    }
  });
  TicVm vm(R"(app MbLib
var Count DINT
var One DINT = 1
var A DINT
var Out INT = 77
var Err DINT
task Main P
program P
  ADD Count Count One
end
mbdevice 1 127.0.0.1 port=)" + std::to_string(port) + R"(
mbrequest 1 1 1 3 2 2 periodic=50 timeout=2000
mbrequest 2 1 1 16 5 1 change timeout=2000
mbvar A 1 0 long
mbvar Err 1 0 role=error
mbvar Out 2 0 role=out
)");
  T5VM_OpenModbus(vm.db());
  EXPECT_TRUE(CycleUntil(vm, [&] { return vm.Val("A") == "65538000" && map->tab_registers[5] == 77; }))
      << vm.Val("A") << " " << vm.Val("Err") << " " << map->tab_registers[5];
  vm.SetInt("Out", 78);
  EXPECT_TRUE(CycleUntil(vm, [&] { return map->tab_registers[5] == 78; }));
  T5VM_CloseModbus(vm.db());
  ::shutdown(listen, SHUT_RDWR);
  if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
  // The shutdowns come before the join because they wake a thread still blocked in accept or
  // receive. The mapping and the context are freed after it, since the thread uses both until it
  // returns.
  server.join();
  ::close(listen);
  modbus_mapping_free(map);
  modbus_close(srv);
  modbus_free(srv);
}
#endif

}  // namespace
