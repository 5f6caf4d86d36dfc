// The runtime's Modbus frames, ports and server tables: frames byte for byte,
// answer checks, the server's answers, and exchanges with pymodbus servers and
// an mbpoll master on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/peers.h"
#include "mb_peer.h"
#include "support/wait_until.h"
#include "tic_fixture.h"
#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5tools.h"
#include "iec/library/t5builtin.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vmfbl.h"

// Declared at global scope, ahead of mb_test: declared inside that namespace they would name other
// functions, and the link would fail.
u32 _STFS_F_LEN(u8*, const u16*, u32);
u32 _STFS_MBSLAVEIDENT(u8*, const u16*, u32);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace mb_test {

namespace {

using Bytes = std::vector<u8>;

// Bytes are written as digit pairs in line order, so a 16-bit word reads high byte first: "07
// 0064" gives 07 00 64. A space may stand between pairs but must not split one, and a single digit
// left at the end is dropped.
Bytes Hex(const char* s) {
  Bytes b;
  for (size_t i = 0; s[i] && s[i + 1];) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<u8>(std::stoul(std::string(s + i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// Low byte first, the order of the configuration records and value buffers, while the frames carry
// words high byte first. The vector must already reach off + 1, as nothing here grows it.
void Put16(Bytes& b, u32 off, u16 v) {
  b[off] = static_cast<u8>(v);
  b[off + 1] = static_cast<u8>(v >> 8);
}

// A request record: unit, mode, function, address, count, tries, time-out, buffer size.
Bytes RequestRecord(u16 unit, u16 fn, u16 addr, u16 count, u16 timeout, u16 size) {
  // The record starts with its own length, 28. The fields not set below (offsets 4, 6, 12 and 26)
  // stay 0.
  Bytes r(28, 0);
  Put16(r, 0, 28);
  Put16(r, 2, 2);
  Put16(r, 8, unit);
  Put16(r, 10, 1);
  Put16(r, 14, fn);
  Put16(r, 16, addr);
  Put16(r, 18, count);
  Put16(r, 20, 1);
  Put16(r, 22, timeout);
  Put16(r, 24, size);
  return r;
}

Bytes DeviceRecord(const std::string& address, u16 port, u16 flags) {
  Bytes r(14 + address.size() + 1, 0);
  Put16(r, 0, static_cast<u16>(r.size()));
  Put16(r, 2, 1);
  Put16(r, 6, port);
  Put16(r, 10, flags);
  std::memcpy(r.data() + 14, address.c_str(), address.size());
  return r;
}

// A request together with the memory it points to. `r` holds raw pointers into `cfg` and `data`,
// so the Req must outlive whatever uses `r`, and a copied Req would still point at the buffers of
// the one it was copied from.
struct Req {
  Bytes cfg;
  Bytes data;
  T5MbRequest r;
  Req(u16 unit, u16 fn, u16 addr, u16 count, u16 size, bool server = false, u16 timeout = 500)
      : cfg(RequestRecord(unit, fn, addr, count, timeout, size)), data(2u * size, 0) {
    // The buffer was made twice `size`: the first half holds the values, the second half takes the
    // change marks when a server writes to the table. Without that second half the marks would
    // land past the end.
    r.cfg = cfg.data();
    r.data = data.data();
    r.server = server ? 1 : 0;
  }
};

// After a build `expected` is the length of the whole frame, so this takes just the bytes to be
// sent.
Bytes Frame(const T5MbDevice& d) { return Bytes(d.frame, d.frame + d.expected); }

// The CRC goes low byte first, unlike the addresses and values ahead of it.
Bytes WithCrc(Bytes b) {
  const u16 c = T5Tools_Crc16(b.data(), static_cast<u32>(b.size()));
  b.push_back(static_cast<u8>(c));
  b.push_back(static_cast<u8>(c >> 8));
  return b;
}

TEST(MbFrames, RequestFramesByFunctionAndTransport) {
  struct Case {
    u8 transport;
    u16 fn, addr, qty;
    Bytes data;
    const char* expected;  // RTU frames without their CRC, which is checked apart
  };
  // Buffer bytes {0x34, 0x12} are the word 0x1234 and leave as 12 34. For function 5 bit 0 of the
  // buffer decides: 0x01 sends FF00, 0x02 sends 0000. The TCP length counts from the unit on: two
  // registers by function 16 make 1 + 1 + 2 + 2 + 1 + 4 = 11, or 000B. Function 7 sends neither
  // address nor count, so its length is 2.
  const Case cases[] = {
      {0, 3, 100, 10, {}, "0001 0000 0006 07 03 0064 000A"},
      {0, 2, 0, 2000, {}, "0001 0000 0006 07 02 0000 07D0"},
      {0, 5, 9, 1, {0x01}, "0001 0000 0006 07 05 0009 FF00"},
      {0, 5, 9, 1, {0x02}, "0001 0000 0006 07 05 0009 0000"},
      {0, 6, 1, 1, {0x34, 0x12}, "0001 0000 0006 07 06 0001 1234"},
      {0, 15, 3, 10, {0xA5, 0x03}, "0001 0000 0009 07 0F 0003 000A 02 A5 03"},
      {0, 16, 3, 2, {0x01, 0x00, 0xFF, 0x7F}, "0001 0000 000B 07 10 0003 0002 04 0001 7FFF"},
      {0, 101, 12, 0, {}, "0001 0000 0007 07 65 000C FF 01 00"},
      {0, 7, 12, 3, {}, "0001 0000 0002 07 07"},
      {1, 4, 0x10, 1, {}, "07 04 0010 0001"},
      {1, 16, 0, 1, {0xCD, 0xAB}, "07 10 0000 0001 02 ABCD"},
  };
  for (const Case& c : cases) {
    Req q(7, c.fn, c.addr, c.qty, 8);
    std::copy(c.data.begin(), c.data.end(), q.data.begin());
    // A new device per case starts the transaction numbers over, which is why the expected TCP
    // frames all begin with 0001.
    T5MbDevice d;
    T5MBFram_Build(&d, c.transport, 7, &q.r);
    const Bytes want = c.transport == 1 ? WithCrc(Hex(c.expected)) : Hex(c.expected);
    EXPECT_EQ(Frame(d), want) << "function " << c.fn << " transport " << int(c.transport);
    EXPECT_EQ(d.done, 0);
    EXPECT_EQ(d.timeout, 500u);
  }
}

TEST(MbFrames, TransactionNumberWrapsFrom2000To1) {
  Req q(1, 3, 0, 1, 2);
  T5MbDevice d;
  // The first build takes the last number, 2000. The second goes on to 1, not 0, and the frame
  // carries it high byte first.
  d.trans = 1999;
  T5MBFram_Build(&d, 0, 1, &q.r);
  EXPECT_EQ(d.trans, 2000);
  T5MBFram_Build(&d, 0, 1, &q.r);
  EXPECT_EQ(d.trans, 1);
  EXPECT_EQ(d.frame[0], 0);
  EXPECT_EQ(d.frame[1], 1);
}

// Answers are placed straight into the device's frame and given to Extract, so no port is
// involved. Each outcome is seen in the request's state, error and counts, and in the buffer,
// which must stay zero when the answer is refused.
TEST(MbFrames, AnswerChecks) {
  struct Case {
    const char* name;
    u8 transport, ascii;
    u16 fn;
    Bytes answer;
    u16 devError, state, error;
    Bytes data;  // first bytes of the buffer afterwards
  };
  // The LRC is the negated byte sum: 07 + 03 + 02 + 12 + 34 = 52 (hex), so the last byte is AE.
  const Bytes lrcFn3 = [] {
    Bytes b = Hex("07 03 02 1234");
    u8 s = 0;
    for (u8 x : b) s = static_cast<u8>(s + x);
    b.push_back(static_cast<u8>(-s));
    return b;
  }();
  // Error 129 is a wrong checksum and 130 an answer that does not fit the request or its own
  // length. An exception passes its code on as the error, but code 0 becomes 130, since error 0
  // stands for success. A device error set beforehand wins even over a well-formed answer, and
  // nothing is stored.
  const Case cases[] = {
      {"tcp registers", 0, 0, 3, Hex("0001 0000 0007 07 03 04 1234 ABCD"), 0, 0, 0, {0x34, 0x12, 0xCD, 0xAB}},
      {"tcp bits", 0, 0, 1, Hex("0001 0000 0004 07 01 01 05"), 0, 0, 0, {0x05, 0}},
      {"device time-out", 0, 0, 3, Hex("0001 0000 0007 07 03 04 1234 ABCD"), 128, 7, 128, {0, 0}},
      {"rtu good", 1, 0, 3, WithCrc(Hex("07 03 02 1234")), 0, 0, 0, {0x34, 0x12}},
      {"rtu bad crc", 1, 0, 3, Hex("07 03 02 1234 0000"), 0, 7, 129, {0, 0}},
      {"ascii good", 1, 1, 3, lrcFn3, 0, 0, 0, {0x34, 0x12}},
      {"ascii bad lrc", 1, 1, 3, Hex("07 03 02 1234 00"), 0, 7, 129, {0, 0}},
      {"wrong unit", 0, 0, 3, Hex("0001 0000 0007 08 03 04 1234 ABCD"), 0, 7, 130, {0, 0}},
      {"wrong function", 0, 0, 3, Hex("0001 0000 0007 07 04 04 1234 ABCD"), 0, 7, 130, {0, 0}},
      {"exception", 0, 0, 3, Hex("0001 0000 0003 07 83 02"), 0, 7, 2, {0, 0}},
      {"exception code 0", 0, 0, 3, Hex("0001 0000 0003 07 83 00"), 0, 7, 130, {0, 0}},
      // Shorter than its byte count: nothing is stored past the answer.
      {"short answer", 0, 0, 3, Hex("0001 0000 0005 07 03 08 1234"), 0, 7, 130, {0, 0}},
      {"short 101", 0, 0, 101, Hex("0001 0000 0005 07 65 60 1234"), 0, 7, 130, {0, 0}},
      {"write echo", 0, 0, 16, Hex("0001 0000 0006 07 10 0000 0002"), 0, 0, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    Req q(7, c.fn, 0, 2, 4);
    T5MbDevice d;
    std::memcpy(d.frame, c.answer.data(), c.answer.size());
    // `done` is the number of bytes that arrived; Extract needs it to tell an announced byte count
    // from the data really there.
    d.done = static_cast<u16>(c.answer.size());
    d.ascii = c.ascii;
    d.error = c.devError;
    // No request was built on this device, yet the answers numbered 0001 are accepted: Extract
    // does not compare transaction numbers. Old answers are dropped earlier, in T5MBComm_Receive.
    T5MBFram_Extract(&d, c.transport, 7, &q.r);
    EXPECT_EQ(q.r.state, c.state) << c.name;
    EXPECT_EQ(q.r.error, c.error) << c.name;
    EXPECT_EQ(q.r.good, c.state == 0 ? 1 : 0) << c.name;
    EXPECT_EQ(q.r.failed, c.state == 7 ? 1 : 0) << c.name;
    EXPECT_EQ(Bytes(q.data.begin(), q.data.begin() + c.data.size()), c.data) << c.name;
  }
}

TEST(MbFrames, Function101StoresSixteenValuesSixBytesApart) {
  // The buffer needs 2 + 16 * 6 = 98 bytes, as the values begin at offset 2. In the answer 0x60 is
  // the 96 data bytes, and the length 0x63 adds unit, function and byte count.
  Req q(1, 101, 0, 16, 98);
  Bytes a = Hex("0001 0000 0063 01 65 60");
  for (int i = 0; i < 16; ++i) {
    const u64 v = 0x010203040506ull + static_cast<u64>(i);
    // High byte first on the wire; the buffer is expected to hold the six bytes in the opposite
    // order.
    for (int b = 5; b >= 0; --b) a.push_back(static_cast<u8>(v >> (8 * b)));
  }
  T5MbDevice d;
  std::memcpy(d.frame, a.data(), a.size());
  d.done = static_cast<u16>(a.size());
  T5MBFram_Extract(&d, 0, 1, &q.r);
  ASSERT_EQ(q.r.error, 0);
  for (int i = 0; i < 16; ++i) {
    u64 v = 0;
    // Six bytes go into a zeroed eight-byte integer, so the top two stay 0. This reads the value
    // correctly on a little-endian host.
    std::memcpy(&v, q.data.data() + 2 + 6 * i, 6);
    EXPECT_EQ(v, 0x010203040506ull + static_cast<u64>(i));
  }
}

TEST(MbFrames, CountsSkipZeroWhenTheyWrap) {
  Req q(7, 3, 0, 1, 2);
  // One more would turn the 16-bit count to 0; it must go to 1.
  q.r.good = 65535;
  T5MbDevice d;
  const Bytes a = Hex("0001 0000 0005 07 03 02 0001");
  std::memcpy(d.frame, a.data(), a.size());
  d.done = static_cast<u16>(a.size());
  T5MBFram_Extract(&d, 0, 7, &q.r);
  EXPECT_EQ(q.r.good, 1);
}

// A server with a coil table (1..16), discrete inputs, holding registers (100..109) and input registers.
struct Server {
  // The arguments are unit, function, first address, count and size in bytes. Sixteen coils take 2
  // bytes, so their change marks begin at data[2]; ten holding registers take 20, so theirs begin
  // at data[20].
  Req coils{0, 1, 1, 16, 2, true};
  Req inputs{0, 2, 0, 8, 1, true};
  Req holding{0, 3, 100, 10, 20, true};
  Req inregs{0, 4, 0, 4, 8, true};
  // Copies of the four requests, but their pointers still lead to the buffers in the Reqs above.
  // That is how a test sees a served write in `holding.data`. The device points at this array, so
  // a Server must not be copied.
  T5MbRequest tables[4];
  T5MbDevice dev;
  Server() {
    tables[0] = coils.r;
    tables[1] = inputs.r;
    tables[2] = holding.r;
    tables[3] = inregs.r;
    dev.requests = tables;
    dev.nbReq = 4;
  }
  // The request starts at the unit and has neither TCP header nor CRC, and the answer has the same
  // form. The caller adds the framing.
  Bytes Serve(const Bytes& rq) {
    u8 an[260];
    const u32 n = T5MBSrv_Serve(&dev, rq.data(), static_cast<u32>(rq.size()), an);
    return Bytes(an, an + n);
  }
};

TEST(MbServer, AnswersByFunction) {
  Server s;
  s.holding.data[0] = 0x34;  // register 100 = 0x1234
  s.holding.data[1] = 0x12;
  s.coils.data[0] = 0x05;  // coils 1 and 3
  // Input register 3, low byte, at offset 2 * 3.
  s.inregs.data[6] = 0x07;
  struct Case {
    const char* rq;
    const char* an;
  };
  // A refusal repeats the function with its top bit set, then a code: 03 becomes 83. Code 01
  // answers a function or sub-function that is not served, 02 an address or count out of range, 03
  // a request with too few bytes. Eleven registers from 100 would reach 110, one past the table's
  // last, so they get 02.
  const Case cases[] = {
      {"01 03 0064 0002", "01 03 04 1234 0000"},
      {"01 01 0001 0003", "01 01 01 05"},
      {"01 04 0003 0001", "01 04 02 0007"},
      {"01 02 0000 0008", "01 02 01 00"},
      {"01 01 0000 0003", "01 81 02"},   // below the table
      {"01 03 0064 000B", "01 83 02"},   // past its end
      {"01 01 0001 07D1", "01 81 02"},   // 2001 bits
      {"01 03 0064 007E", "01 83 02"},   // 126 registers
      {"01 08 0000 A537", "01 08 0000 A537"},
      {"01 08 0001 A537", "01 88 01"},
      {"01 11", "01 11 01 FF"},
      {"01 07", "01 87 01"},
      {"01 00", "01 80 01"},
      {"01 03 00", "01 83 03"},           // too short
      {"01 10 0064 0002 04 0001", "01 90 03"},  // fewer data than announced
      {"01 2B 0E 04 81", "01 2B 0E 04 83 00 00 01 81 02 0000"},
      {"01 2B 0E 02 00", "01 AB 0E 01"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Serve(Hex(c.rq)), Hex(c.an)) << c.rq;
}

TEST(MbServer, WritesSetValuesAndTheirChangeMarks) {
  Server s;
  EXPECT_EQ(s.Serve(Hex("01 05 0002 0001")), Hex("01 05 0002 0001"));  // any non-zero value sets
  // Coil 2 is bit 1, because the table starts at coil 1.
  EXPECT_EQ(s.coils.data[0], 0x02);
  EXPECT_EQ(s.coils.data[2], 0x02);  // change area behind the data
  // Coils 9 to 11 are bits 0 to 2 of the second byte. The value 05 sets 9 and 11, but the mark is
  // 07: coil 10 counts as written although it was written as 0.
  EXPECT_EQ(s.Serve(Hex("01 0F 0009 0003 01 05")), Hex("01 0F 0009 0003"));
  EXPECT_EQ(s.coils.data[1], 0x05);
  EXPECT_EQ(s.coils.data[3], 0x07);
  EXPECT_EQ(s.Serve(Hex("01 06 0065 BEEF")), Hex("01 06 0065 BEEF"));
  // Register 101 lies at 2 * (101 - 100) = 2, low byte first. Its mark has the same offset in the
  // second half, 20 + 2.
  EXPECT_EQ(s.holding.data[2], 0xEF);
  EXPECT_EQ(s.holding.data[3], 0xBE);
  EXPECT_EQ(s.holding.data[20 + 2], 0xFF);
  EXPECT_EQ(s.holding.data[20 + 0], 0x00);  // register 100 untouched: no mark
  EXPECT_EQ(s.Serve(Hex("01 10 0068 0002 04 0102 0304")), Hex("01 10 0068 0002"));
  // Registers 104 and 105 start at offset 8: 0102 is stored as 02 01 and 0304 as 04 03, which puts
  // 03 at offset 11.
  EXPECT_EQ(s.holding.data[8], 0x02);
  EXPECT_EQ(s.holding.data[11], 0x03);
  EXPECT_EQ(s.Serve(Hex("01 06 0000 0001")), Hex("01 86 02"));  // input registers are not written
}

TEST(MbServer, DeviceIdentificationDefaultsAndSetTexts) {
  Server s;
  // The identification belongs to no device: the call takes none, and what it sets is reported by
  // whichever Server answers next. The test therefore starts from a known state and resets it at
  // the end.
  T5MBSrv_SetDevIdent("", "", "", nullptr, 0);
  Bytes want = Hex("01 2B 0E 01 01 00 00 03");
  // Each object is its id, its length and its text, after an eight-byte head that ends with the
  // number of objects.
  for (auto [id, text] : {std::pair<u8, std::string>{0, "Tovia Automation"}, {1, "T5"}, {2, "9.1.161102"}}) {
    want.push_back(id);
    want.push_back(static_cast<u8>(text.size()));
    want.insert(want.end(), text.begin(), text.end());
  }
  EXPECT_EQ(s.Serve(Hex("01 2B 0E 01 00")), want);
  // Object 0x80 + n reports values[n], so 0x87 reads the eighth value, 0x8888.
  const u16 values[9] = {1, 2, 3, 4, 5, 6, 7, 0x8888, 9};
  const std::string longText(60, 'x');
  EXPECT_EQ(T5MBSrv_SetDevIdent(longText.c_str(), "P", "R", values, 9), 1u);
  const Bytes a = s.Serve(Hex("01 2B 0E 01 00"));
  ASSERT_GT(a.size(), 10u);
  // a[8] is the id of the first object and a[9] its length.
  EXPECT_EQ(a[9], 51);  // cut to 51 characters
  EXPECT_EQ(s.Serve(Hex("01 2B 0E 04 87")), Hex("01 2B 0E 04 83 00 00 01 87 02 8888"));
  // A read that starts at object 2 lists from there on, so just one object is left: length 1 and
  // 52, the letter R.
  EXPECT_EQ(s.Serve(Hex("01 2B 0E 01 02")), Hex("01 2B 0E 01 01 00 00 01 02 01 52"));
  T5MBSrv_SetDevIdent("", "", "", nullptr, 0);
  EXPECT_EQ(s.Serve(Hex("01 2B 0E 04 87")), Hex("01 2B 0E 04 83 00 00 01 87 02 0000"));
}

// A serial line: one end is the device's port, the test holds the other.
struct Line {
  // A connected socket pair carries bytes both ways like a line. Line owns both descriptors and
  // closes them, so a device given fd[0] must not close it too.
  int fd[2] = {-1, -1};
  Line() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Line() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // Does not wait: an empty string means nothing has been sent yet, or that the read failed.
  std::string Read() {
    char b[512];
    const ssize_t n = ::recv(fd[1], b, sizeof b, MSG_DONTWAIT);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  }
  void Write(const std::string& s) { ASSERT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

TEST(MbSerial, AsciiFramesOnTheLineBothWays) {
  Line line;
  i32 port = line.fd[0];
  // The ASCII state between frames. It is the caller's and must be passed on from call to call,
  // because a frame can stop in the middle of a byte.
  u32 state = 0x80000000u;
  // Unit 7, read 1 register at 0x10: the CRC place carries the LRC.
  const Bytes frame = WithCrc(Hex("07 04 0010 0001"));
  // The two CRC bytes count in the length but are not sent as such. The six bytes before them sum
  // to 1C (hex), so E4 goes out in their place, and the result still reports all 8 bytes as sent.
  EXPECT_EQ(T5SerialAsc_Send(port, static_cast<u32>(frame.size()), frame.data(), &state), frame.size());
  EXPECT_EQ(line.Read(), ":070400100001E4\r\n");
  // Digits in either case, split anywhere, with noise between them.
  line.Write(":07040");
  // ":07040" holds two whole bytes and the first digit of a third. The digit stays in the state
  // until the "2" of the next piece completes 02; AB and CD then make three bytes for that call.
  // The line end is not stored.
  u8 got[8] = {};
  EXPECT_EQ(T5SerialAsc_Receive(&port, 8, got, &state), 2u);
  EXPECT_TRUE(state & 0x40000000u);  // half a byte waits
  line.Write("2abcd\r\n");
  EXPECT_EQ(T5SerialAsc_Receive(&port, 6, got + 2, &state), 3u);
  EXPECT_EQ(Bytes(got, got + 5), Hex("07 04 02 AB CD"));
  T5SerialAsc_Flush(&port, &state);
  EXPECT_EQ(state, 0x80000000u);
}

// A line that takes at most `g_room` characters per write.
std::string g_line;
// The writer is a plain function without a context argument, so the room and the text collected go
// through these globals.
u32 g_room = 0;
// Returns how many characters were taken, which may be fewer than offered. The sender has to offer
// the rest again.
u32 NarrowWrite(i32, u32 length, const void* bytes) {
  const u32 n = length < g_room ? length : g_room;
  g_line.append(static_cast<const char*>(bytes), n);
  return n;
}

TEST(MbSerial, AsciiFrameResumesWhereANarrowLineStopped) {
  const Bytes frame = WithCrc(Hex("07 04 0010 0001"));
  // The line is 17 characters long: the colon, 14 digits and the line end. A room of 1, 3 or 5
  // stops inside a byte's digits, while 64 takes it all in one write.
  for (const u32 room : {1u, 2u, 3u, 5u, 64u}) {
    g_line.clear();
    g_room = room;
    T5SerialAsc_SetWriter(NarrowWrite);
    u32 state = 0x80000000u, done = 0;
    // Send counts frame bytes, not characters, so a call may move the line on without finishing a
    // byte; `state` keeps that position. One character per call needs at least 17 calls, and the
    // limit of 40 ends a sender that gets nowhere.
    for (int call = 0; call < 40 && done < frame.size(); ++call)
      done += T5SerialAsc_Send(0, static_cast<u32>(frame.size()) - done, frame.data() + done, &state);
    // Taken out before the checks, so that a failing one cannot leave later tests writing to
    // g_line.
    T5SerialAsc_SetWriter(nullptr);
    EXPECT_EQ(done, frame.size()) << "room " << room;
    EXPECT_EQ(g_line, ":070400100001E4\r\n") << "room " << room;
    EXPECT_EQ(state, 0x80000000u) << "room " << room;
  }
}

TEST(MbSerial, DeviceReadsRtuAndAsciiAnswersOverItsPort) {
  for (const bool ascii : {false, true}) {
    Line line;
    const Bytes cfg = DeviceRecord(ascii ? "ASCII:ttySP0" : "ttySP0", 0, 0x10);
    T5MbDevice d;
    d.cfg = cfg.data();
    d.cfgLength = static_cast<u16>(cfg.size());
    d.transport = 1;
    // The descriptor is set directly, so the port name in the record is not opened.
    d.serial = line.fd[0];
    d.asciiState = ascii ? 0x80000000u : 0;
    Req q(7, 3, 0, 2, 4);
    T5MBFram_Build(&d, 1, 7, &q.r);
    T5MBComm_Send(&d);
    EXPECT_EQ(d.state, T5MB_SENT);
    EXPECT_FALSE(line.Read().empty());
    // Sending used these counts for the request, and receiving uses them for the answer. They must
    // go back to 0 before the state becomes T5MB_WAITING, or the answer would be taken to start
    // partway through the frame.
    d.done = d.expected = 0;
    d.state = T5MB_WAITING;
    if (ascii) {
      line.Write(":0703041234ABCD");
      u8 s = 0;
      for (u8 x : Hex("07 03 04 1234 ABCD")) s = static_cast<u8>(s + x);
      char lrc[8];
      // The sum of the seven bytes is 1CC (hex), cut to CC, so the LRC sent is "34".
      std::snprintf(lrc, sizeof lrc, "%02X\r\n", static_cast<u8>(-s));
      line.Write(lrc);
    } else {
      const Bytes a = WithCrc(Hex("07 03 04 1234 ABCD"));
      line.Write(std::string(a.begin(), a.end()));
    }
    // The whole answer is already on the line, so a single call has to take it.
    T5MBComm_Receive(&d, 0);
    ASSERT_EQ(d.state, T5MB_ANSWERED) << ascii;
    T5MBFram_Extract(&d, 1, 7, &q.r);
    EXPECT_EQ(q.r.error, 0) << ascii;
    EXPECT_EQ(q.data[0], 0x34);
    EXPECT_EQ(q.data[3], 0xAB);
    // Line closes this descriptor; the device lets go of it first.
    d.serial = -1;
  }
}

TEST(MbSerial, TimeOutCountsAcrossMidnight) {
  T5MbDevice d;
  d.transport = 1;
  d.timeout = 100;
  // 50 ms before the day's 86400000 ms are over. At 40 the time passed is 50 + 40 = 90 ms, under
  // the limit of 100; at 60 it is 110. A plain subtraction would go wrong here.
  d.sendTime = 86399950;
  T5MBComm_Receive(&d, 40);  // 90 ms later
  EXPECT_EQ(d.state, 0);
  T5MBComm_Receive(&d, 60);  // 110 ms later
  // A time-out ends in the answered state with an error set, so the caller goes on to Extract,
  // which reports it in the request.
  EXPECT_EQ(d.state, T5MB_ANSWERED);
  EXPECT_EQ(d.error, T5MBERR_TIMEOUT);
}

// --- real peers on loopback ---------------------------------------------------

u32 NowMs() {
  // Wrapped at one day, as T5MBComm_Receive reckons. It comes from the steady clock, so it is no
  // time of day and serves just for differences.
  return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count() % 86400000);
}

// Opens, sends and waits for one answer; true when it came (any outcome). The
// device's own time-out ends a lost request; the bound only ends a hung one.
bool Exchange(T5MbDevice* d, T5MbRequest* q, u8 transport) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (d->state == T5MB_CONNECTING) {
    T5MBComm_CheckPendingConnect(d);
    if (std::chrono::steady_clock::now() > end) return false;
  }
  // A refused or failed connection ends in some other state than idle, and nothing can be sent on
  // it.
  if (d->state != T5MB_IDLE) return false;
  T5MBFram_Build(d, transport, 7, q);
  T5MBComm_Send(d);
  if (d->state != T5MB_SENT) return false;
  d->done = d->expected = 0;
  d->sendTime = NowMs();
  d->state = T5MB_WAITING;
  while (d->state == T5MB_WAITING) {
    T5MBComm_Receive(d, NowMs());
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  // Extract also runs for a time-out or an exception, so a true result does not mean success:
  // callers look at q->error. Back in idle, the device can take another request.
  T5MBFram_Extract(d, transport, 7, q);
  d->state = T5MB_IDLE;
  return true;
}

TEST(MbPeers, ReadsAPymodbusServerOverTcpAndUdp) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  for (const bool udp : {false, true}) {
    const u16 port = FreeLoopbackPort(udp ? SOCK_DGRAM : SOCK_STREAM);
    PyServer server(udp, port);
    const Bytes cfg = DeviceRecord(udp ? "UDP:127.0.0.1" : "127.0.0.1", port, 0);
    // Registers 1 to 3 of the server hold 22, 33 and 44; register 0, with 11, is left out so that
    // an address off by one shows. All are below 256, so the checks need just the low bytes.
    Req q(7, 3, 1, 3, 6);
    // The server may still be starting: a refused connection or no datagram answer
    // (or one later than the request's time-out on a loaded machine) is tried again.
    ASSERT_TRUE(WaitUntil([&] {
      // Each try gets a new device, as a refused one cannot be used to send.
      T5MbDevice d;
      d.cfg = cfg.data();
      d.cfgLength = static_cast<u16>(cfg.size());
      T5MBComm_Open(&d);
      const bool ok = Exchange(&d, &q.r, 0) && q.r.error == 0;
      T5MBComm_Close(&d);
      return ok;
    })) << (udp ? "udp" : "tcp");
    EXPECT_EQ(q.data[0], 22);
    EXPECT_EQ(q.data[2], 33);
    EXPECT_EQ(q.data[4], 44);
  }
}

// mbpoll reads and writes a table of this server through a small MBAP loop.
TEST(MbPeers, MbpollReadsAndWritesTheServerTables) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  Server s;
  s.holding.data[0] = 0x39;  // register 100 = 12345
  s.holding.data[1] = 0x30;
  u32 listen = T5_INVSOCKET;
  const u16 port = FreeLoopbackPort(SOCK_STREAM);
  ASSERT_EQ(T5Socket_CreateListeningSocketOn(port, 2, "127.0.0.1", &listen), 0u);
  int conn = -1;
  Bytes in;
  // Runs again and again while mbpoll works, so it must not wait for data. It takes one connection
  // and then serves what has arrived on it.
  auto poll = [&] {
    if (conn < 0) {
      sockaddr_in a{};
      socklen_t l = sizeof a;
      conn = ::accept4(static_cast<int>(listen), reinterpret_cast<sockaddr*>(&a), &l, SOCK_NONBLOCK);
      return;
    }
    u8 b[300];
    const ssize_t n = ::recv(conn, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) in.insert(in.end(), b, b + n);
    // TCP keeps no message borders: `in` may hold part of a request or several. Bytes 4 and 5 give
    // the length after the six-byte header, and a request is served once 6 + length bytes are
    // there.
    while (in.size() >= 6 && in.size() >= 6u + ((in[4] << 8) | in[5])) {
      const u32 len = (in[4] << 8) | in[5];
      u8 an[300];
      // The answer is written behind room for its header. The header repeats the transaction and
      // protocol numbers, and its length is that of the answer.
      const u32 m = T5MBSrv_Serve(&s.dev, in.data() + 6, len, an + 6);
      std::memcpy(an, in.data(), 4);
      an[4] = static_cast<u8>(m >> 8);
      an[5] = static_cast<u8>(m);
      ASSERT_EQ(::send(conn, an, 6 + m, MSG_NOSIGNAL), static_cast<ssize_t>(6 + m));
      in.erase(in.begin(), in.begin() + 6 + len);
    }
  };
  std::string out;
  const std::string p = std::to_string(port);
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-o", "10", "-p", p, "-a", "1", "-t", "4", "-r", "101", "-c", "2", "-1",
                     "127.0.0.1"}, poll, &out), 0) << out;
  // mbpoll counts from 1, so its 101 is address 100 on the wire, the table's first register.
  EXPECT_NE(out.find("[101]: \t12345"), std::string::npos) << out;
  if (conn >= 0) ::close(conn);
  // The next mbpoll connects anew, and `poll` accepts just while `conn` is negative. Bytes left
  // from the old connection would be read as the start of a new request.
  conn = -1;
  in.clear();
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-o", "10", "-p", p, "-a", "1", "-t", "4", "-r", "103", "-1", "127.0.0.1",
                     "777"}, poll, &out), 0) << out;
  // mbpoll's 103 is address 102, at offset 4; its mark is at 20 + 4.
  EXPECT_EQ(s.holding.data[4] | (s.holding.data[5] << 8), 777);
  EXPECT_EQ(s.holding.data[20 + 4], 0xFF);
  if (conn >= 0) ::close(conn);
  conn = -1;
  in.clear();
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-o", "10", "-p", p, "-a", "1", "-t", "0", "-r", "2", "-1", "127.0.0.1",
                     "1", "0", "1"}, poll, &out), 0) << out;
  // mbpoll's 2 is address 1, the table's first coil, so the values 1, 0, 1 fill bits 0 to 2.
  EXPECT_EQ(s.coils.data[0] & 0x07, 0x05);
  if (conn >= 0) ::close(conn);
  T5Socket_CloseSocket(listen);
}

// A device connected to a loopback peer of the test's, its request (transaction 7,
// three words from 1) sent and read whole by the peer.
struct AskingDevice {
  u32 listen = T5_INVSOCKET;
  // A member, not a local of Ask, because `d.cfg` points into it for as long as the device is
  // used.
  Bytes cfg;
  T5MbDevice d;
  int conn = -1;
  Bytes asked;  // the request as the peer read it

  // An ASSERT in here leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Ask() {
    const u16 port = FreeLoopbackPort(SOCK_STREAM);
    ASSERT_EQ(T5Socket_CreateListeningSocketOn(port, 2, "127.0.0.1", &listen), 0u);
    cfg = DeviceRecord("127.0.0.1", port, 0);
    d.cfg = cfg.data();
    d.cfgLength = static_cast<u16>(cfg.size());
    T5MBComm_Open(&d);
    // One thread plays both ends: each round moves the device's pending connect on and tries to
    // accept it.
    ASSERT_TRUE(WaitUntil([&] {
      if (d.state == T5MB_CONNECTING) T5MBComm_CheckPendingConnect(&d);
      if (conn < 0) conn = ::accept4(static_cast<int>(listen), nullptr, nullptr, SOCK_NONBLOCK);
      return d.state != T5MB_CONNECTING && conn >= 0;
    }));
    ASSERT_EQ(d.state, T5MB_IDLE);
    Req q(7, 3, 1, 3, 6);
    T5MBFram_Build(&d, 0, 7, &q.r);
    T5MBComm_Send(&d);
    ASSERT_EQ(d.state, T5MB_SENT);
    ASSERT_TRUE(WaitUntil([&] {
      u8 b[64];
      const ssize_t n = ::recv(conn, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) asked.insert(asked.end(), b, b + n);
      // The request is 12 bytes: a 6-byte header, then unit, function, address and count. Its
      // first two bytes are the transaction number the tests must send back.
      return asked.size() >= 12;
    }));
  }
  ~AskingDevice() {
    if (conn >= 0) ::close(conn);
    T5MBComm_Close(&d);
    if (listen != T5_INVSOCKET) T5Socket_CloseSocket(listen);
  }
};

// A device's answer that comes in pieces, cut anywhere (a byte at a time, or the header
// split from its length), is taken whole, and so is one behind an old transaction's
// answer: only a header of no answer's length ends the connection.
TEST(MbTcp, AnAnswerInPiecesIsTakenWhole) {
  struct Case {
    const char* what;
    // Used over and over: {4, 2, 3} cuts a 15-byte answer into 4, 2, 3, 4 and 2. The first cut
    // falls right before the length field.
    std::vector<size_t> cuts;  // the sizes of the pieces, in turn
    bool oldFirst;             // an old transaction's answer comes first
  };
  const Case cases[] = {
      {"a byte at a time", {1}, false},
      {"the header split from its length", {4, 2, 3}, false},
      {"behind an old answer, cut anywhere", {4, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AskingDevice a;
    ASSERT_NO_FATAL_FAILURE(a.Ask());
    T5MbDevice& d = a.d;
    const int conn = a.conn;
    const Bytes& in = a.asked;
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece its own segment
    // Length 9 is unit, function, byte count and six data bytes, which makes 15 bytes in all.
    const Bytes answer = {in[0], in[1], 0, 0, 0, 9, 7, 3, 6, 0, 22, 0, 33, 0, 44};
    Bytes out;
    // Same unit, function and length as the awaited answer, with other values: just the changed
    // transaction number marks it as old.
    if (c.oldFirst) out = {static_cast<u8>(in[0] ^ 0x55), in[1], 0, 0, 0, 9, 7, 3, 6, 0, 1, 0, 2, 0, 3};
    out.insert(out.end(), answer.begin(), answer.end());
    d.done = d.expected = 0;
    d.state = T5MB_WAITING;
    size_t at = 0;
    for (size_t piece = 0; at < out.size(); ++piece) {
      const size_t n = std::min(out.size() - at, c.cuts[piece % c.cuts.size()]);
      ASSERT_EQ(::send(conn, out.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      at += n;
      ::poll(nullptr, 0, 2);  // room for the piece to arrive alone (its arrival is not what is waited on)
      d.sendTime = NowMs();   // the request's own time-out is not what is tested
      T5MBComm_Receive(&d, NowMs());
      // Until the last piece is out the device must go on waiting, even when the old answer has
      // come in whole.
      if (at < out.size()) {
        ASSERT_EQ(d.state, T5MB_WAITING) << "after " << at << " bytes";
      }
    }
    // The last piece may arrive after the call in the loop, so the device is called until it stops
    // waiting.
    ASSERT_TRUE(WaitUntil([&] {
      d.sendTime = NowMs();
      T5MBComm_Receive(&d, NowMs());
      return d.state != T5MB_WAITING;
    }));
    EXPECT_EQ(d.state, T5MB_ANSWERED);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(Bytes(d.frame, d.frame + answer.size()), answer);
  }
}

// A device's answer header whose length no answer has (over 256, or 0) ends the
// connection: the whole answer right behind it, of the request's transaction, is not
// taken, and the device reports a broken link.
TEST(MbTcp, AnAnswerHeaderOfNoAnswersLengthEndsTheConnectionAndNothingIsTaken) {
  // 257 is the first length above the limit of 256, and goes out as 01 01; 0 is the other end.
  for (const u16 length : {257, 0}) {
    SCOPED_TRACE(length);
    AskingDevice a;
    ASSERT_NO_FATAL_FAILURE(a.Ask());
    T5MbDevice& d = a.d;
    const int conn = a.conn;
    const Bytes& in = a.asked;
    // The bad header, then the answer the request waits for.
    Bytes out = {in[0], in[1], 0, 0, static_cast<u8>(length >> 8), static_cast<u8>(length)};
    const Bytes answer = {in[0], in[1], 0, 0, 0, 9, 7, 3, 6, 0, 22, 0, 33, 0, 44};
    out.insert(out.end(), answer.begin(), answer.end());
    // Header and answer go out in one send, so a device that skipped the bad header would find a
    // fitting answer right behind it.
    ASSERT_EQ(::send(conn, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    d.done = d.expected = 0;
    d.state = T5MB_WAITING;
    ASSERT_TRUE(WaitUntil([&] {
      d.sendTime = NowMs();  // the bytes are there: the request's own time-out is not what ends it
      T5MBComm_Receive(&d, NowMs());
      return d.state != T5MB_WAITING;
    }));
    EXPECT_EQ(d.state, T5MB_ERROR) << "an answer was taken";
    EXPECT_EQ(d.error, T5MBERR_COMM);
    EXPECT_EQ(d.socket, T5_INVSOCKET);
    u8 b;
    EXPECT_TRUE(d.socket == T5_INVSOCKET && WaitUntil([&] {
      // A result of 0 is an orderly close. An error other than "nothing there yet" is a reset,
      // which TCP may send when a socket is closed with bytes unread. Both show that the device
      // hung up.
      const ssize_t n = ::recv(conn, &b, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    })) << "the connection stays open";
  }
}

}  // namespace

// --- the library functions that reach them -------------------------------------

namespace {

TEST(MbLibrary, SlaveIdentSetsTheTextsTheServerReportsAndFLenGivesAnInt) {
  TicVm vm("app Ident\nvar Ok BOOL\nvar L INT\nvar V STRING cap 60 = \"Plant Seven\"\n"
           "var P STRING cap 20 = \"Mixer\"\nvar R STRING cap 20 = \"\"\nvar Vals DINT\n"
           "program P\n  op 285 178 2 Ok V\nend\n");
  // The first index names the variable for the result, the others the arguments. "Plant Seven" has
  // 11 characters.
  std::vector<u16> ops = {vm.Index("L"), vm.Index("V")};
  EXPECT_EQ(_STFS_F_LEN(vm.db(), ops.data(), 0), 1u);
  EXPECT_EQ(vm.Val("L"), "11");
  ops = {vm.Index("Ok"), vm.Index("V"), vm.Index("P"), vm.Index("R"), vm.Index("Vals"), 0};
  EXPECT_EQ(_STFS_MBSLAVEIDENT(vm.db(), ops.data(), 0), 1u);
  EXPECT_EQ(vm.Val("Ok"), "1");
  Server s;
  // Read from object 1 on, so "Plant Seven" is not listed, and two objects follow the head.
  EXPECT_EQ(s.Serve(Hex("01 2B 0E 01 01")),
            Bytes({1, 0x2B, 0x0E, 1, 1, 0, 0, 2, 1, 5, 'M', 'i', 'x', 'e', 'r', 2, 10, '9', '.', '1', '.', '1', '6',
                   '1', '1', '0', '2'}));
  // The texts outlive this test's Server, so they are reset for the tests after it.
  T5MBSrv_SetDevIdent("", "", "", nullptr, 0);
}

}  // namespace

// --- the client blocks against pymodbus -----------------------------------------

namespace {

// Calls the client block as a program's cycle would: the pins are variables of a small program,
// `ops` lists their indexes, and each Run is one call with a new clock value. The block keeps its
// progress in `inst`, so the same memory must go to its init, execute and exit calls.
class MbMasterBlock : public ::testing::Test {
 protected:
  std::unique_ptr<TicVm> vm;
  u8 inst[512] = {};
  std::vector<u16> ops;
  void SetUp() override {
    std::string t = "app Master\nvar En BOOL\nvar Snd BOOL\nvar Open BOOL\nvar Done BOOL\n";
    for (int i = 0; i < 4; ++i) t += "var X" + std::to_string(i) + " BOOL\n";
    t += "var Slave DINT\nvar Fn DINT\nvar RA DINT\nvar RC DINT\nvar WA DINT\nvar WC DINT\nvar Port DINT\n"
         "var Status DINT\nvar Tmo TIME\n";
    for (int i = 0; i < 4; ++i) t += "var D" + std::to_string(i) + " INT\n";
    t += "var Host STRING cap 20 = \"127.0.0.1\"\nprogram P\n  op 285 178 2 En Host\nend\n";
    vm = std::make_unique<TicVm>(t);
    T5stfb_MBMASTERTCP(T5FBCMD_INITINSTANCE, vm->db(), nullptr, inst, nullptr);
  }
  void TearDown() override { T5stfb_MBMASTERTCP(T5FBCMD_EXITINSTANCE, vm->db(), nullptr, inst, nullptr); }
  u16 I(const char* n) { return vm->Index(n); }
  void Ops(u16 type) {
    // The order is the block's pin order and must stay. The data pin is a first variable and a
    // count of 4: X0 to X3, or D0 to D3, declared one after another.
    ops = {type, I("En"), I("Snd"), I("Slave"), I("Fn"), I("RA"), I("RC"), I("WA"), I("WC"),
           static_cast<u16>(type == T5C_BOOL ? I("X0") : I("D0")), 4, I("Tmo"), I("Host"), I("Port"), I("Open"), I("Done"),
           I("Status")};
  }
  // The request's time-out: an answer expected from pymodbus must never meet it on
  // a loaded machine; only the request nobody answers waits it out.
  u32 tmo = 60000;
  void Run() {
    vm->SetInt("Tmo", tmo);  // the block's clock is the cycle tick the test sets
    T5_Set32(T5VM_Status(vm->db()) + T5ST_TICK, Now());
    T5stfb_MBMASTERTCP(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, ops.data());
  }
  static u32 Now() {
    return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  // One request: a rising edge of SEND, then calls until the block is ready again.
  std::string Request() {
    // The call with Snd at 0 lets the block see the low level. Without it a second request would
    // find Snd still 1 and no edge.
    vm->SetInt("Snd", 0);
    Run();
    vm->SetInt("Snd", 1);
    // The result of the wait is not checked: a block that hangs shows through the status returned
    // below. The limit lies 60 s past the request's own time-out, so that one comes first.
    WaitUntil([&] {
      Run();
      return inst[4] == 2;
    }, std::chrono::milliseconds(tmo) + std::chrono::seconds(60));
    return vm->Val("Status");
  }
};

TEST_F(MbMasterBlock, TcpRequestsAgainstPymodbus) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  const u16 port = FreeLoopbackPort(SOCK_STREAM);
  PyServer server(false, port);
  vm->SetInt("Port", port);
  Ops(T5C_INT);
  vm->SetInt("En", 1);
  // Connect, again after each refusal while the server starts (enable low for a call between).
  // A refusal shows as a status; a connection still pending is called on.
  ASSERT_TRUE(WaitUntil([&] {
    // Below 2 with status 0 the connect is still pending and needs more calls. Otherwise the
    // attempt has failed, and the block connects again after a call with En at 0.
    if (inst[4] < 2 && vm->Val("Status") == "0") {
      Run();
      return vm->Val("Open") == "1";
    }
    vm->SetInt("En", 0);
    Run();
    vm->SetInt("En", 1);
    Run();
    return vm->Val("Open") == "1";
  }));
  ASSERT_EQ(vm->Val("Open"), "1");
  struct Case {
    const char* name;
    u16 type;
    i64 slave, fn, ra, rc, wa, wc;
    const char* status;
  };
  // The block's addresses count from 1: RA 2 reads from wire address 1, hence 22, 33, 44. The
  // order matters, as the first read needs the server's starting values and "read them back" needs
  // the write before it. The server has 104 registers, so address 200 brings an exception, shown
  // as the function code 3.
  const Case cases[] = {
      {"read 3 registers", T5C_INT, 7, 3, 2, 3, 0, 0, "0"},
      {"write 2 registers", T5C_INT, 7, 16, 0, 0, 1, 2, "0"},
      {"read them back", T5C_INT, 7, 3, 1, 2, 0, 0, "0"},
      {"exception: the function code", T5C_INT, 7, 3, 200, 2, 0, 0, "3"},
      {"2001 bits", T5C_BOOL, 7, 1, 1, 2001, 0, 0, "204"},
      {"slave 256", T5C_INT, 256, 3, 1, 1, 0, 0, "200"},
      {"address 0", T5C_INT, 7, 3, 0, 1, 0, 0, "201"},
      {"BOOL for registers", T5C_BOOL, 7, 3, 1, 1, 0, 0, "203"},
      {"function 8", T5C_INT, 7, 8, 1, 1, 0, 0, "1"},
      {"write one coil", T5C_BOOL, 7, 5, 0, 0, 3, 1, "0"},
      {"read coils", T5C_BOOL, 7, 1, 2, 3, 0, 0, "0"},
      {"unknown unit: no answer", T5C_INT, 9, 3, 1, 1, 0, 0, "128"},
  };
  vm->SetInt("D0", 0);
  for (const Case& c : cases) {
    Ops(c.type);
    vm->SetInt("Slave", c.slave);
    vm->SetInt("Fn", c.fn);
    vm->SetInt("RA", c.ra);
    vm->SetInt("RC", c.rc);
    vm->SetInt("WA", c.wa);
    vm->SetInt("WC", c.wc);
    if (c.fn == 16) {
      vm->SetInt("D0", 501);
      vm->SetInt("D1", 502);
    }
    // D0 still holds the 501 that was sent. Cleared, it can get that value back just from the
    // server.
    if (c.fn == 3 && c.ra == 1) vm->SetInt("D0", 0);
    if (c.fn == 5) vm->SetInt("X0", 1);
    // No answer comes from unit 9, so this case waits its time-out out in full; 300 ms keeps that
    // short.
    tmo = std::string(c.status) == "128" ? 300 : 60000;
    EXPECT_EQ(Request(), c.status) << c.name;
    EXPECT_EQ(vm->Val("Done"), std::string(c.status) == "0" ? "1" : "0") << c.name;
    if (std::string(c.name) == "read 3 registers") {
      EXPECT_EQ(vm->Val("D0"), "22");
      EXPECT_EQ(vm->Val("D2"), "44");
    }
    if (std::string(c.name) == "read them back") {
      EXPECT_EQ(vm->Val("D0"), "501");
      EXPECT_EQ(vm->Val("D1"), "502");
    }
    if (std::string(c.name) == "read coils") {
      // X0 was 1 for the write before this case, so a 0 here shows that the read replaced it.
      EXPECT_EQ(vm->Val("X0"), "0");  // coil address 1
      EXPECT_EQ(vm->Val("X1"), "1");  // coil address 2, written above as address 3 - 1
    }
  }
  // Disabling closes the port and clears the status.
  vm->SetInt("En", 0);
  // Setting En changes just the variable; the block acts on it at its next call.
  Run();
  EXPECT_EQ(vm->Val("Open"), "0");
  EXPECT_EQ(vm->Val("Status"), "0");
}

}  // namespace

}  // namespace mb_test
