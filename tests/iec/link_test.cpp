// The runtime's link in process: the request server against a built application,
// the communication server's framing (TCP and serial) fed byte by byte, its own
// kinds, and discovery and slots on loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "comm/enet/enet.h"
#include "comm/serial/modbus.h"
#include "core/command.h"
#include "core/vcomm.h"
#include "iec/cs_inject.h"
#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5evs.h"
#include "iec/runtime/t5log.h"
#include "iec/runtime/t5rtclk.h"
#include "iec/runtime/t5vmbsmp.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5vmsrv.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tic_fixture.h"
#include "tools/ieclink/client.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace link_test {

namespace {

using Bytes = std::vector<u8>;

void Be16(Bytes& b, u16 v) { b.push_back(static_cast<u8>(v >> 8)), b.push_back(static_cast<u8>(v)); }
void Be32(Bytes& b, u32 v) { Be16(b, static_cast<u16>(v >> 16)), Be16(b, static_cast<u16>(v)); }

const char kApp[] =
    "app Link\ncycle 0\nvar Count DINT\nvar One DINT = 1\nvar Flag BOOL\nvar Word INT = -2\nvar Big LREAL = 2.5\n"
    "var Text STRING cap 8 = \"abc\"\nvar Span TIME = 1500\n"
    "task Main P\nprogram P\n  op 117 Count Count One\nend\n";

struct Served {
  u8 status;
  Bytes data;
};

// One request to the server: tag 7, the code, the data.
Served Serve(u8* db, u8 code, const Bytes& data, u32 extra = 0) {
  Bytes rq = {7, code};
  Be16(rq, static_cast<u16>(data.size() + extra));
  rq.insert(rq.end(), data.begin(), data.end());
  u8 ans[4 + 1 + T5SRV_ROOM + 64];
  const u16 n = T5VM_ServeEx(db, rq.data(), static_cast<u32>(rq.size()), ans, 9000);
  EXPECT_EQ(ans[0], 7);
  EXPECT_EQ(n, 4u + (ans[2] << 8 | ans[3]));
  return {ans[1], Bytes(ans + 4, ans + n)};
}

u32 Be32Of(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

Bytes Objects(const std::vector<std::pair<u8, u16>>& objs) {
  Bytes d = {static_cast<u8>(objs.size())};
  for (auto [k, p] : objs) d.push_back(k), Be16(d, p);
  return d;
}

TEST(RequestServer, CodesOutsideOneToEightAndDataPastTheFrameFail) {
  TicVm vm(kApp);
  for (u8 code : {0, 9, 200}) {
    const Served s = Serve(vm.db(), code, {});
    EXPECT_EQ(s.status, 255) << int(code);
    EXPECT_TRUE(s.data.empty());
  }
  // A length field that claims more than the frame holds.
  EXPECT_EQ(Serve(vm.db(), 2, Objects({{3, 0}}), 40).status, 255);
}

TEST(RequestServer, ConnectChecksThePasswordOnlyWhenTheApplicationHasOne) {
  TicVm vm(kApp);
  Served s = Serve(vm.db(), 1, {});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.data, (Bytes{0x23, 0x28, 0, 0, 0, 0}));  // port 9000
  T5_Set32(T5VM_Section(vm.db(), T5S_CONTEXT) + 20, 0x1234);
  EXPECT_EQ(Serve(vm.db(), 1, {0, 0, 0x12, 0x35}).status, 255);
  EXPECT_EQ(Serve(vm.db(), 1, {}).status, 255);  // no value: 0 is compared
  EXPECT_EQ(Serve(vm.db(), 1, {0, 0, 0x12, 0x34}).status, 0);
  EXPECT_EQ(Serve(nullptr, 1, {}).status, 0);
}

TEST(RequestServer, ReadObjectsAnswersValuesBigEndianWithTheirLockFlag) {
  TicVm vm(kApp);
  vm.Cycle();
  vm.Cycle();
  const Served s = Serve(vm.db(), 2,
                         Objects({{1, 0}, {3, 0}, {11, vm.Index("Count")}, {10, vm.Index("Word")},
                                  {12, vm.Index("Big")}, {14, vm.Index("Text")}, {13, vm.Index("Span")}}));
  ASSERT_EQ(s.status, 0);
  Bytes want = {7, 1, 0, 0, 4, 'L', 'i', 'n', 'k', 0, 3, 0, 0, '.', 'X', 'T', 'I'};
  want.insert(want.end(), {11, 0, static_cast<u8>(vm.Index("Count")), 0, 0, 0, 0, 2});
  want.insert(want.end(), {10, 0, static_cast<u8>(vm.Index("Word")), 0, 0xFF, 0xFE});
  want.insert(want.end(), {12, 0, static_cast<u8>(vm.Index("Big")), 0, 0x40, 0x04, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), {14, 0, static_cast<u8>(vm.Index("Text")), 0, 3, 'a', 'b', 'c', 0});
  want.insert(want.end(), {13, 0, static_cast<u8>(vm.Index("Span")), 0, 0, 0, 0x05, 0xDC});
  EXPECT_EQ(s.data, want);
}

// External variables by their slot (xv: slot k + 1 names the k-th), objects of the CT
// segment by offset; a slot that names nothing, an offset past the segment or a
// kind the segment cannot hold fails the request.
TEST(RequestServer, ReadObjectsServesExternalVariablesAndTheCtSegment) {
  TicVm vm("app X\nxv 8 B I D L T S\nct 16 16\nctinit 0 0 0 1 2\nctinit 8 4 3 120 121 122\n"
           "var B BOOL = TRUE\nvar I INT = -2\nvar D DINT = 7\nvar L LREAL = 2.5\nvar T TIME = 1500\n"
           "var S STRING cap 8 = \"abc\"\ntask Main P\nprogram P\nend\n");
  T5VM_Section(vm.db(), T5S_LOCK)[1] |= 0x80;  // slot 1 locked as an external variable
  Bytes rq = Objects({{20, 1}, {21, 2}, {22, 3}, {23, 4}, {24, 5}, {25, 6}});
  for (u8 b : {31, 11, 0, 0, 0, 0, 31, 14, 0, 0, 0, 8}) rq.push_back(b);
  rq[0] = 8;
  const Served s = Serve(vm.db(), 2, rq);
  ASSERT_EQ(s.status, 0);
  const Bytes want = {8,  20, 0, 1, 0x80, 1,  21, 0, 2, 0, 0xFF, 0xFE,  22, 0, 3, 0, 0, 0, 0, 7,
                      23, 0, 4, 0, 0x40, 0x04, 0, 0, 0, 0, 0, 0,  24, 0, 5, 0, 0, 0, 0x05, 0xDC,
                      25, 0, 6, 0, 3, 'a', 'b', 'c', 0,  11, 0, 0, 0, 0x02, 0x01, 0, 0,
                      14, 0, 0, 0, 3, 'x', 'y', 'z', 0};
  EXPECT_EQ(s.data, want);
  const Bytes bad[] = {Objects({{22, 0}}), Objects({{22, 7}}), Objects({{22, 8}}), Bytes{1, 31, 11, 0, 0, 0, 13},
                       Bytes{1, 31, 15, 0, 0, 0, 0}, Bytes{1, 31, 11, 0, 0}};
  for (const Bytes& b : bad) EXPECT_EQ(Serve(vm.db(), 2, b).status, 255) << int(b[1]) << " " << int(b.back());
  // The type definitions of an application with a CT segment, by 512-byte page; none without one.
  const Served page = Serve(vm.db(), 2, Objects({{32, 0}, {32, 1000}}));
  ASSERT_EQ(page.status, 0);
  ASSERT_GE(page.data.size(), 1u + 3 + 8 + 3 + 8);
  const u32 total = Be32Of(page.data.data() + 4);
  const u32 first = std::min<u32>(total, 512);
  EXPECT_EQ(page.data[8] << 8 | page.data[9], first);
  EXPECT_EQ(page.data.size(), 1u + 3 + 8 + first + 3 + 8);  // page 1000 lies past the end: empty
  TicVm plain(kApp);
  EXPECT_EQ(Serve(plain.db(), 2, Objects({{32, 0}})).status, 255);
}

TEST(RequestServer, ReadObjectsFailsWholeOnUnknownKindsIndexesPastTheTableOrAnOverfullAnswer) {
  TicVm vm(kApp);
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"kind 8", Objects({{3, 0}, {8, 0}})},
      {"kind 34", Objects({{34, 0}})},
      {"index past the 32-bit table", Objects({{11, 60000}})},
      {"string index past the table", Objects({{14, 999}})},
      {"count past the data", Bytes{3, 3, 0, 0}},
      {"twenty runtime names (54 bytes each)", Objects(std::vector<std::pair<u8, u16>>(20, {0, 7}))},
  };
  for (const Case& c : cases) {
    const Served s = Serve(vm.db(), 2, c.data);
    EXPECT_EQ(s.status, 255) << c.what;
    EXPECT_TRUE(s.data.empty()) << c.what;
  }
  // Without an application only what needs none is answered.
  EXPECT_EQ(Serve(nullptr, 2, Objects({{3, 0}})).status, 0);
  EXPECT_EQ(Serve(nullptr, 2, Objects({{1, 0}})).status, 255);
}

TEST(RequestServer, StepsAndTransitionsAnswerTheirStateAndBreakpointFlag) {
  TicVm vm("app S\nsteps 3\ntransitions 2\nvar A DINT\nprogram P\nend\n");
  u8* steps = T5VM_Section(vm.db(), 20);
  T5_Set32(steps + 12, 1500);       // step 1: active 1.5 s
  T5_Set16(steps + 12 + 8, 3);      // to be deactivated: still shown active
  T5_Set16(steps + 12 + 10, 0x102);
  u8* trans = T5VM_Section(vm.db(), 21);
  T5_Set16(trans + 4, 1);
  T5_Set16(trans + 6, 5);
  const Served s = Serve(vm.db(), 2, Objects({{18, 1}, {33, 1}, {19, 1}, {18, 2}}));
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.data, (Bytes{4, 18, 0, 1, 1, 2, 33, 0, 1, 1, 2, 0, 0, 0x05, 0xDC, 19, 0, 1, 1, 5, 18, 0, 2, 0, 0}));
  EXPECT_EQ(Serve(vm.db(), 2, Objects({{18, 300}})).status, 255);  // past the step table
  EXPECT_EQ(Serve(vm.db(), 2, Objects({{19, 300}})).status, 255);
}

TEST(RequestServer, DescriptionsOfTheFollowingItemsRideAlongTheLastOne) {
  TicVm vm(kApp);
  const Served s = Serve(vm.db(), 2, Objects({{28, 0}}));
  ASSERT_EQ(s.status, 0);
  std::vector<std::string> names;
  for (size_t at = 1; at + 15 <= s.data.size();) {
    ASSERT_EQ(s.data[at], 28);
    const u8 len = s.data[at + 3 + 10];
    names.emplace_back(reinterpret_cast<const char*>(&s.data[at + 3 + 11]), len);
    at += 3 + 12 + len;
  }
  EXPECT_EQ(s.data[0], names.size());
  EXPECT_EQ(names, (std::vector<std::string>{"Count", "One", "Flag", "Word", "Big", "Text", "Span"}));
}

TEST(RequestServer, PollAnswersASectionWindowOrOneErrorByte) {
  TicVm vm(kApp);
  const u32 stamp = T5_Get32(T5VM_Status(vm.db()) + 52);
  auto poll = [&](u8 sec, u32 off, u16 len, u32 st) {
    Bytes d = {sec};
    Be32(d, off), Be16(d, len), Be32(d, st);
    return Serve(vm.db(), 8, d);
  };
  Served s = poll(0, 0, 4, stamp);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.data, (Bytes{0, 0, 0, 0, 0, 0, 0, 4, 'L', 'i', 'n', 'k'}));
  EXPECT_EQ(poll(40, 0, 4, stamp).data, Bytes{6});
  EXPECT_EQ(poll(0, 0, 1001, stamp).data, Bytes{6});
  EXPECT_EQ(poll(0, 0, 4, stamp + 1).data, Bytes{'F'});
  EXPECT_EQ(poll(0, 240, 16, stamp).data, Bytes{6});  // past the 248-byte status record
  EXPECT_EQ(Serve(nullptr, 8, Bytes(11, 0)).data, Bytes{'E'});
  EXPECT_EQ(poll(255, 0, 4, stamp).data.size(), 12u);
}

TEST(RequestServer, QueuedCommandsRunOnceAfterTheNextCycleAsOneSequence) {
  TicVm vm(kApp);
  const u16 count = vm.Index("Count"), word = vm.Index("Word");
  Bytes lock, store;
  Be16(lock, 273), Be16(lock, count);
  Be16(store, 271), Be16(store, count), Be32(store, 42);
  Be16(store, 267), Be16(store, word), Be16(store, 77);
  EXPECT_EQ(Serve(vm.db(), 3, lock).status, 0);
  EXPECT_EQ(Serve(vm.db(), 3, store).status, 0);  // the same cycle: appended
  vm.Cycle();
  EXPECT_EQ(vm.Val("Count"), "42");
  EXPECT_EQ(vm.Val("Word"), "77");
  // Forced: the guarded add leaves it; nothing runs twice.
  T5_Set32(vm.Addr("Count"), 50);
  vm.Cycle();
  vm.Cycle();
  EXPECT_EQ(vm.Val("Count"), "50");
  Bytes unlock;
  Be16(unlock, 274), Be16(unlock, count);
  EXPECT_EQ(Serve(vm.db(), 3, unlock).status, 0);
  vm.Cycle();
  vm.Cycle();
  EXPECT_EQ(vm.Val("Count"), "51");
  // A sequence that does not fit the work area is refused whole.
  const Served full = Serve(vm.db(), 3, Bytes(1024, 0));
  EXPECT_EQ(full.status, 255);
  EXPECT_EQ(T5VM_Execute(vm.db(), Bytes(1024, 0).data(), 1024), 5u);
}

TEST(RequestServer, SubscriptionsCountPastTheirDataFail) {
  TicVm vm(kApp);
  // Two items announced, one given.
  Bytes d = {2, 2, 0, 1, 0, 1, 0};
  EXPECT_EQ(Serve(vm.db(), 4, d).status, 255);
  EXPECT_EQ(Serve(nullptr, 4, {0}).status, 255);
  EXPECT_EQ(Serve(vm.db(), 5, {0}).status, 0);
}

// --- framing --------------------------------------------------------------

struct Slot {
  T5CSServer* s = new T5CSServer{};
  T5CSSlot& sl;
  explicit Slot(u16 flags) : sl(s->slots[0]) {
    std::memset(s, 0, sizeof *s);
    sl.number = 1;
    sl.flags = flags;
    sl.socket = 0xFFFFFFFFu;
    sl.serial = -1;
  }
  ~Slot() { delete s; }
  bool Complete() const { return sl.flags & T5CSF_COMPLETE; }
};

Bytes T5(u8 kind, u16 len) {
  Bytes f = {'T', '5'};
  Be16(f, len);
  f.push_back(kind);
  f.resize(4 + len, 0x11);
  return f;
}

// A header that does not parse ends the connection: the bytes behind it, a whole
// request here, are no frame's start and are not read.
TEST(CsFraming, TcpFramesAreCutByTheirHeaders) {
  struct Case {
    const char* what;
    Bytes in;
    bool complete;
    u16 received;  // bytes of the frame in the slot afterwards
    u16 kind;      // GetQuestion's kind when complete
    bool dropped;  // the connection ended
  };
  Bytes big = T5(1, 1024);
  Bytes mb = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  Bytes t5Len0 = {'T', '5', 0, 0, 0, 2, 1, 3};
  const Bytes small = T5(6, 3);
  auto then = [&](Bytes header) {
    header.insert(header.end(), small.begin(), small.end());
    return header;
  };
  const Case cases[] = {
      {"length 1024 (1028 bytes)", big, true, 1028, 1, false},
      {"Modbus TCP", mb, true, 12, 17, false},
      {"T5 with length 0 is a Modbus header", t5Len0, true, 8, 17, false},
      {"MBAP length 0", then({0, 1, 0, 0, 0, 0}), false, 0, 0, true},
      {"MBAP length 257", then({0, 1, 0, 0, 0x01, 0x01}), false, 0, 0, true},
      {"protocol identifier not 0", then({0, 1, 0, 7, 0, 6}), false, 0, 0, true},
      {"length 0x0401", then({'T', '5', 0x04, 0x01}), false, 0, 0, true},
      {"half a frame waits", Bytes(small.begin(), small.begin() + 5), false, 5, 0, false},
  };
  for (const Case& c : cases) {
    Slot t(T5CSF_TCP | T5CSF_INUSE);
    // Byte by byte and whole: the same result.
    for (bool whole : {false, true}) {
      std::memset(&t.sl, 0, sizeof t.sl);
      t.sl.number = 1, t.sl.flags = T5CSF_TCP | T5CSF_INUSE, t.sl.socket = 0xFFFFFFFFu;
      bool kept = true;
      if (whole) {
        kept = T5CS_FeedTcp(t.s, t.sl, c.in.data(), static_cast<u32>(c.in.size()));
      } else {
        for (u8 b : c.in) kept = T5CS_FeedTcp(t.s, t.sl, &b, 1) && kept;
      }
      EXPECT_EQ(!kept, c.dropped) << c.what;
      EXPECT_EQ(t.sl.flags == 0, c.dropped) << c.what;
      EXPECT_EQ(t.Complete(), c.complete) << c.what;
      EXPECT_EQ(t.sl.received, c.received) << c.what;
      u16 slot = 0;
      EXPECT_EQ(T5CS_GetQuestion(t.s, &slot), c.kind) << c.what;
    }
  }
}

Bytes WithCrc(Bytes f, bool highFirst) {
  const u16 crc = T5CS_Crc16(f.data(), static_cast<u32>(f.size()));
  if (highFirst) f.push_back(static_cast<u8>(crc >> 8)), f.push_back(static_cast<u8>(crc));
  else f.push_back(static_cast<u8>(crc)), f.push_back(static_cast<u8>(crc >> 8));
  return f;
}

TEST(CsFraming, SerialFramesEndWhereTheirCrcFits) {
  struct Case {
    const char* what;
    Bytes in;
    bool complete;
    u16 kind;
  };
  Bytes t5bad = WithCrc(T5(5, 3), true);
  t5bad.back() ^= 1;
  const Case cases[] = {
      {"T5 frame, CRC high byte first", WithCrc(T5(5, 3), true), true, 5},
      {"T5 frame, CRC low byte first", WithCrc(T5(5, 3), false), false, 0},
      {"T5 frame, CRC wrong", t5bad, false, 0},
      {"T5 length 1024 (1030 bytes)", WithCrc(T5(1, 1024), true), true, 1},
      {"read registers: fits only at 8 bytes", WithCrc({1, 3, 0, 0, 0, 2}, false), true, 16},
      {"write multiple: 9 + byte count", WithCrc({1, 16, 0, 0, 0, 1, 2, 0, 5}, false), true, 16},
      {"write single", WithCrc({1, 6, 0, 1, 0, 3}, false), true, 16},
      {"unknown function", WithCrc({1, 99, 0, 1, 0, 3}, false), false, 0},
  };
  for (const Case& c : cases) {
    Slot t(T5CSF_SERIAL | T5CSF_INUSE);
    for (u8 b : c.in) T5CS_FeedSerial(t.s, t.sl, &b, 1);
    EXPECT_EQ(t.Complete(), c.complete) << c.what;
    u16 slot = 0;
    if (c.complete) {
      EXPECT_EQ(T5CS_GetQuestion(t.s, &slot), c.kind) << c.what;
    }
  }
}

TEST(CsServer, QueryKindAndFileTransferAreAnsweredByTheServerItself) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  Slot t(T5CSF_TCP | T5CSF_INUSE);
  auto ask = [&](const Bytes& frame) {
    std::memset(&t.sl, 0, sizeof t.sl);
    t.sl.number = 1, t.sl.flags = T5CSF_TCP | T5CSF_INUSE, t.sl.socket = 0xFFFFFFFFu;
    T5CS_FeedTcp(t.s, t.sl, frame.data(), static_cast<u32>(frame.size()));
    u16 slot = 0;
    EXPECT_EQ(T5CS_GetQuestion(t.s, &slot), 0u);  // served inside, nothing left for the host
    return Bytes(t.sl.answer, t.sl.answer + t.sl.answerLength);
  };
  EXPECT_EQ(ask(ieclink::Frame(21, {0, 1}, false)), (Bytes{'T', '5', 0, 3, 21, 0, 0}));
  EXPECT_EQ(ask(ieclink::Frame(21, {0, 2}, false)), (Bytes{'T', '5', 0, 3, 21, 0, 1}));
  // A file written in two pieces, its CRC, read back.
  Bytes open = {1, 0, 0, 0, 6, 'f', '.', 't', 'x', 't', 0};
  EXPECT_EQ(ask(ieclink::Frame(19, open, false)), (Bytes{'T', '5', 0, 4, 19, 0, 0, 1}));
  for (const char* piece : {"abc", "def"}) {
    Bytes w = {2, 0, 3};
    w.insert(w.end(), piece, piece + 3);
    EXPECT_EQ(ask(ieclink::Frame(19, w, false)), (Bytes{'T', '5', 0, 4, 19, 0, 0, 2}));
  }
  const u32 crc = ieclink::Crc32Step(0xFFFFFFFFu, reinterpret_cast<const u8*>("abcdef"), 6);
  Bytes closed = ask(ieclink::Frame(19, {3}, false));
  EXPECT_EQ(closed, (Bytes{'T', '5', 0, 8, 19, 0, 0, 3, static_cast<u8>(crc >> 24), static_cast<u8>(crc >> 16),
                           static_cast<u8>(crc >> 8), static_cast<u8>(crc)}));
  EXPECT_EQ(root.read("/mnt/cfg/f.txt"), "abcdef");
  // Writes without an open file, or a count past the frame: status 3, nothing written.
  EXPECT_EQ(ask(ieclink::Frame(19, {2, 0, 1, 'x'}, false))[6], 3);
  ask(ieclink::Frame(19, open, false));
  EXPECT_EQ(ask(ieclink::Frame(19, {2, 0, 9, 'x'}, false))[6], 3);
  ask(ieclink::Frame(19, {3}, false));
  // Read back: size, the bytes, then count 0 at the end.
  Bytes name = {4, 'f', '.', 't', 'x', 't', 0};
  ask(ieclink::Frame(19, {1, 0, 0, 0, 6, 'f', '.', 't', 'x', 't', 0}, false));
  ask(ieclink::Frame(19, {2, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'}, false));
  ask(ieclink::Frame(19, {3}, false));
  EXPECT_EQ(ask(ieclink::Frame(19, name, false)), (Bytes{'T', '5', 0, 8, 19, 0, 0, 4, 0, 0, 0, 6}));
  EXPECT_EQ(ask(ieclink::Frame(19, {5}, false)), (Bytes{'T', '5', 0, 12, 19, 0, 0, 5, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(ask(ieclink::Frame(19, {5}, false)), (Bytes{'T', '5', 0, 6, 19, 0, 0, 5, 0, 0}));
  EXPECT_EQ(ask(ieclink::Frame(19, {99}, false))[6], 1);
  T5CS_Close(t.s);
}

// --- sockets ----------------------------------------------------------------

// A client of the address `from` (any address of the loopback's 127/8).
int Connect(u16 port, u32 from = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(from);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// For the tests' stepped time of day: a connection has waited no time in the
// queue (the kernel's account is in real milliseconds), for the scope.
struct QuietClock {
  QuietClock() {
    Conn_SetPeerQuiet([](int) { return 0u; });
    Conn_SetPeerAge([](int) { return 0u; });
  }
  ~QuietClock() {
    Conn_SetPeerQuiet(nullptr);
    Conn_SetPeerAge(nullptr);
  }
};

// A link server on a free port, as one test's host runs it: its passes take each
// question and release it, at the time of day `now` where set, else at the
// runtime's tick. `q` asks the kind of the runtime; `answer` is its return code.
struct CsRig {
  static constexpr u32 kDay = 86400000u;
  T5CSServer* const s = new T5CSServer;
  T5CSSettings set;
  int opened;
  std::optional<u32> now;
  const Bytes q = ieclink::Frame(21, {0, 1}, false);
  const Bytes answer = {'T', '5', 0, 3, 21, 0, 0};

  // With discovery: on the port after the link's, naming event port 9000.
  explicit CsRig(bool discovery = false) {
    const int off = CsFreeOffset(1100);
    set.tcpPort = static_cast<u16>(1100 + off);
    if (discovery) set.discPort = static_cast<u16>(1101 + off), set.evsPort = 9000;
    opened = T5CS_Open(s, set, 0);
  }
  ~CsRig() {
    T5CS_Close(s);
    delete s;
  }
  CsRig(const CsRig&) = delete;
  CsRig& operator=(const CsRig&) = delete;

  int Client(u32 from = INADDR_LOOPBACK) const { return Connect(set.tcpPort, from); }
  void Pass() {
    if (now)
      T5CS_ActivateStamp(s, *now % kDay);
    else
      T5CS_Activate(s);
    u16 slot;
    if (T5CS_GetQuestion(s, &slot)) T5CS_ReleaseQuestion(s, slot);
  }
  // Passes until `n` clients hold slots.
  bool Holds(u32 n) {
    return WaitUntil([&] {
      Pass();
      return T5CS_GetNbHostTCP(s) == n;
    });
  }
  void Send(int fd) const { ::send(fd, q.data(), q.size(), MSG_NOSIGNAL); }
  // Passes until a 7-byte return-code answer came on `fd`: whether it is `answer`.
  bool Answered(int fd) {
    u8 a[7] = {};
    size_t got = 0;
    const bool whole = WaitUntil([&] {
      Pass();
      const ssize_t n = ::recv(fd, a + got, 7 - got, MSG_DONTWAIT);
      if (n > 0) got += static_cast<size_t>(n);
      return got == 7 || n == 0;
    });
    return whole && got == 7 && Bytes(a, a + 7) == answer;
  }
  bool Ask(int fd) {
    Send(fd);
    return Answered(fd);
  }
};

// The server closed `fd`: its end of the stream, or an abortive close.
bool Closed(int fd) {
  u8 b;
  const ssize_t r = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(CsServer, DiscoveryNamesThePortsAndANinthClientIsClosedAtOnce) {
  CsRig cs(true);
  ASSERT_EQ(cs.opened, 0);
  T5CSServer* const s = cs.s;
  // Discovery: exactly "disc"; a line feed behind it gets nothing.
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(cs.set.discPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto probe = [&](const char* text, size_t n) {
    ::sendto(udp, text, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    T5CS_Activate(s);
    char buf[64] = {};
    pollfd p{udp, POLLIN, 0};
    return ::poll(&p, 1, 200) == 1 ? std::string(buf, ::recv(udp, buf, sizeof buf, 0)) : std::string();
  };
  EXPECT_EQ(probe("disc\n", 5), "");
  EXPECT_EQ(probe("disc", 4), "disc:" + std::to_string(cs.set.tcpPort) + ",9000,T5");
  ::close(udp);
  // Eight clients get slots, the ninth is closed; the eight still talk.
  std::vector<int> fds;
  for (int i = 0; i < 9; ++i) {
    fds.push_back(cs.Client());
    ASSERT_TRUE(cs.Holds(std::min<u32>(i + 1, 8)));
  }
  char c;
  pollfd p{fds[8], POLLIN, 0};
  ASSERT_TRUE(WaitUntil([&] {
    T5CS_Activate(s);
    return ::poll(&p, 1, 0) == 1;
  }));
  EXPECT_LE(::recv(fds[8], &c, 1, 0), 0);
  for (int i = 0; i < 8; ++i) cs.Send(fds[i]);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(cs.Answered(fds[i])) << i;
  for (int fd : fds) ::close(fd);
  // Silent clients are closed after the time-out, counted from the first check.
  T5CS_CheckSilentSockets(s, 86399000, 3000);
  T5CS_CheckSilentSockets(s, 1500, 3000);  // across midnight: 2.5 s
  T5CS_CheckSilentSockets(s, 2100, 3000);
  EXPECT_EQ(T5CS_GetNbHostTCP(s), 0u);
}

// The runtime's millisecond tick, stepped by the test, for the scope.
struct SteppedTick {
  static inline u32 now = 1000;
  SteppedTick() { T5_SetTickSource([] { return now; }); }
  ~SteppedTick() { T5_SetTickSource(nullptr); }
};

// A client whose header does not parse, a whole request behind it, loses its
// connection at once without an answer, and the server says why; the next client is
// served.
TEST(CsServer, AHeaderThatDoesNotParseClosesItsConnectionUnanswered) {
  SteppedTick tick;
  struct Case {
    const char* what;
    Bytes header;
    const char* traced;
  };
  const Case cases[] = {
      {"T5 length 1025", {'T', '5', 0x04, 0x01}, "link frame length 1025 over 1024"},
      {"MBAP length 257", {0, 1, 0, 0, 0x01, 0x01}, "Modbus frame length 257"},
      {"MBAP length 0", {0, 1, 0, 0, 0, 0}, "Modbus frame length 0"},
      {"protocol identifier 7", {0, 1, 0, 7}, "Modbus protocol identifier 7"},
  };
  CsRig cs;
  ASSERT_EQ(cs.opened, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SteppedTick::now += 1000;  // a second on: the trace says each
    const int bad = cs.Client();
    Bytes sent = c.header;
    sent.insert(sent.end(), cs.q.begin(), cs.q.end());
    ::send(bad, sent.data(), sent.size(), MSG_NOSIGNAL);
    testing::internal::CaptureStdout();
    Bytes got;
    bool closed = false;
    const bool ended = WaitUntil([&] {
      cs.Pass();
      u8 b[16];
      const ssize_t n = ::recv(bad, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), b, b + n);
      closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      return closed || got.size() >= cs.answer.size();
    });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended && closed) << "the connection stays open";
    EXPECT_EQ(got, Bytes()) << "the request behind the header was answered";
    EXPECT_NE(out.find(c.traced), std::string::npos) << out;
    EXPECT_NE(out.find("its connection is closed"), std::string::npos) << out;
    ::close(bad);
    const int next = cs.Client();
    EXPECT_TRUE(cs.Ask(next)) << "the next client is not served";
    ::close(next);
  }
}

// A client that reconnects and sends a header that does not parse, again and again,
// costs the trace a line a second at most, which counts the connections closed so
// far; another client is served between them.
TEST(CsServer, HeadersThatDoNotParseInALoopAreTracedOnceASecondWithTheirCount) {
  SteppedTick tick;
  CsRig cs;
  ASSERT_EQ(cs.opened, 0);
  auto badClient = [&] {
    const int bad = cs.Client();
    ::send(bad, "T5\x04\x01", 4, MSG_NOSIGNAL);
    EXPECT_TRUE(WaitUntil([&] {
      cs.Pass();
      return Closed(bad);
    })) << "the connection stays open";
    ::close(bad);
  };
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) badClient();
  const int good = cs.Client();
  EXPECT_TRUE(cs.Ask(good)) << "the other client is not served";
  ::close(good);
  SteppedTick::now += 999;
  badClient();
  SteppedTick::now += 1;
  badClient();
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t at = out.find("its connection is closed"); at != std::string::npos;
       at = out.find("its connection is closed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_NE(out.find("link frame length 1025 over 1024: its connection is closed (1 so far)"), std::string::npos) << out;
  EXPECT_NE(out.find("link frame length 1025 over 1024: its connection is closed (22 so far)"), std::string::npos) << out;
}

// With the time of day (the host's passes), a client past the eighth waits in the
// backlog instead of being closed; once the silent clients' look since their
// handshake is over, one never heard from gives way (not the one that talked) and
// the waiting client's request is answered. The same across midnight.
TEST(CsServer, SilentClientsGiveWayToAWaitingOneAfterTheirTimeOut) {
  QuietClock quiet;
  for (const u32 start : {1000u, CsRig::kDay - 2000u}) {
    SCOPED_TRACE(start);
    CsRig cs;
    ASSERT_EQ(cs.opened, 0);
    cs.now = start;
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(cs.Client());
    ASSERT_TRUE(cs.Holds(8));
    // The first one talks; the others never do.
    ASSERT_TRUE(cs.Ask(fds[0]));
    const int waiting = cs.Client();
    cs.Send(waiting);
    // Half the look: the kernel's count of the connections' age runs on the host's
    // clock, a few milliseconds here.
    cs.now = start + CONN_LOOK_MS / 2;
    cs.Pass();
    cs.Pass();
    u8 b;
    EXPECT_EQ(::recv(waiting, &b, 1, MSG_DONTWAIT), -1) << "accepted before anyone gave way, or closed";
    EXPECT_EQ(T5CS_GetNbHostTCP(cs.s), 8u);
    cs.now = start + CONN_LOOK_MS + 1;
    EXPECT_TRUE(cs.Answered(waiting));
    // One silent client was closed for it; the one that talked is still served.
    int closed = -1;
    EXPECT_TRUE(WaitUntil([&] {
      for (int i = 1; i < 8 && closed < 0; ++i)
        if (::recv(fds[i], &b, 1, MSG_DONTWAIT) == 0) closed = i;
      return closed > 0;
    }));
    for (int i = 1; i < 8; ++i) {
      if (i == closed) continue;
      EXPECT_EQ(::recv(fds[i], &b, 1, MSG_DONTWAIT), -1) << i;
    }
    EXPECT_TRUE(cs.Ask(fds[0]));
    for (int fd : fds) ::close(fd);
    ::close(waiting);
  }
}

// Eight working clients of one address hold every place: a client of another
// address waiting with a request is taken in the record kept for a newcomer and
// answered, and none of the eight is closed for it; while it works there, the next
// newcomer waits in the backlog and nobody is closed for that one either.
TEST(CsServer, ANewcomerOfAnotherAddressIsServedAndNoWorkingClientIsClosedForIt) {
  QuietClock quiet;
  CsRig cs;
  ASSERT_EQ(cs.opened, 0);
  cs.now = 1000;
  std::vector<int> working;
  for (int i = 0; i < 8; ++i) {
    working.push_back(cs.Client());
    ASSERT_TRUE(cs.Holds(static_cast<u32>(i + 1)));
    ASSERT_TRUE(cs.Ask(working.back())) << i;
  }
  const int newcomer = cs.Client(0x7F000003);
  cs.Send(newcomer);
  *cs.now += CONN_QUEUE_LOOK_MS;  // the listen queue is looked at anew
  EXPECT_TRUE(cs.Answered(newcomer));
  EXPECT_EQ(T5CS_GetNbHostTCP(cs.s), 8u) << "the count never passes what the port serves";
  const int next = cs.Client(0x7F000004);
  cs.Send(next);
  *cs.now += CONN_QUEUE_LOOK_MS;
  for (int i = 0; i < 3; ++i) cs.Pass();
  u8 b;
  EXPECT_EQ(::recv(next, &b, 1, MSG_DONTWAIT), -1) << "the next newcomer waits, not answered nor closed";
  for (int fd : working) EXPECT_TRUE(cs.Ask(fd)) << "a working client kept its place";
  EXPECT_TRUE(cs.Ask(newcomer));
  // The newcomer leaves: its record takes the next one.
  ::close(newcomer);
  *cs.now += CONN_QUEUE_LOOK_MS;
  EXPECT_TRUE(cs.Answered(next));
  for (int fd : working) ::close(fd);
  ::close(next);
}

// Clients that send a link frame's header and then a byte every 3 s cannot hold
// the slots: with a client waiting, one whose request has been half sent past
// its grace gives way; a request half sent 5 s closes its connection anyway; and
// a working client idle 6 s between its reads keeps its slot beside 7 tricklers
// that reconnect as soon as they are closed.
TEST(CsServer, TricklingClientsGiveWayAndAWorkingClientKeepsItsSlot) {
  QuietClock quiet;
  const Bytes frame = ieclink::Frame(1, Bytes(40, 7), false);  // what the tricklers send, 4 + 41 bytes
  for (const u32 tricklers : {8u, 7u}) {
    SCOPED_TRACE(tricklers);
    CsRig cs;
    ASSERT_EQ(cs.opened, 0);
    cs.now = CsRig::kDay - 10000;  // across midnight too
    // A trickler: connected, taken, its header sent.
    struct Trickler {
      int fd;
      size_t sent;
      u32 since;  // when its header went
    };
    std::vector<Trickler> trick;
    u32 ms = 0;
    auto trickle = [&] {
      const int fd = cs.Client();
      ::send(fd, frame.data(), 4, MSG_NOSIGNAL);
      trick.push_back({fd, 4, ms});
    };
    int working = -1;
    if (tricklers == 7) {
      working = cs.Client();
      ASSERT_TRUE(cs.Ask(working));
    }
    for (u32 i = 0; i < tricklers; ++i) trickle();
    ASSERT_TRUE(cs.Holds(8));
    // One more waits (the ieclink client, or a silent one).
    const int waiting = cs.Client();
    if (tricklers == 8) cs.Send(waiting);
    // Half a second at a time for 30 s: a byte every 3 s from each trickler, a
    // closed one reconnects, the working client reads every 6 s.
    int reads = 0;
    bool waitingServed = false;
    for (ms = 500; ms <= 30000; ms += 500) {
      *cs.now += 500;
      for (Trickler& t : trick) {
        if (t.fd < 0) continue;
        if (Closed(t.fd)) {
          ::close(t.fd);
          t.fd = -1;
          continue;
        }
        // Half a request is held 5 s at most from its accept; before it, a trickler
        // may wait in the backlog while the slots' newest are in their look (the
        // kernel counts that wait on the host's clock, not on this test's).
        EXPECT_LE(ms - t.since, CONN_PARTIAL_MS + CONN_LOOK_MS + 500) << ms << " ms: a trickler holds its slot";
        if ((ms - t.since) % 3000 == 0) ::send(t.fd, &frame[t.sent++], 1, MSG_NOSIGNAL);
      }
      const size_t open = std::count_if(trick.begin(), trick.end(), [](const Trickler& t) { return t.fd >= 0; });
      for (size_t k = open; k < tricklers; ++k) trickle();
      for (int i = 0; i < 20; ++i) cs.Pass();
      if (tricklers == 8 && !waitingServed) {
        u8 a[7];
        waitingServed = ::recv(waiting, a, sizeof a, MSG_DONTWAIT) == 7 && Bytes(a, a + 7) == cs.answer;
        if (ms >= CONN_LOOK_MS + 500) {
          EXPECT_TRUE(waitingServed) << ms << " ms: the ieclink client still waits";
        }
      }
      if (working >= 0 && ms % 6000 == 0) {
        EXPECT_TRUE(cs.Ask(working)) << ms << " ms: the working client lost its read";
        ++reads;
      }
    }
    if (working >= 0) {
      EXPECT_EQ(reads, 5);
    }
    for (const Trickler& t : trick)
      if (t.fd >= 0) ::close(t.fd);
    if (working >= 0) ::close(working);
    ::close(waiting);
  }
}

TEST(Sockets, AddressTextsAndTheMarkerOfTheLink) {
  sockaddr_in a;
  T5Socket_UdpAddrMake(&a, "127.0.0.1:502", 1100);
  EXPECT_EQ(ntohs(a.sin_port), 502);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  T5Socket_UdpAddrMake(&a, "10.1.2.3", 1100);
  EXPECT_EQ(ntohs(a.sin_port), 1100);
  const u8 hr[] = {0x48, 0x52, 1, 2}, t5[] = {'T', '5', 0, 1};
  IsCommMode_Zelan = 0;
  EXPECT_EQ(T5Socket_CheckMarker(t5, 4), 4u);
  EXPECT_EQ(t5_rcv, 1);
  EXPECT_EQ(T5Socket_CheckMarker(hr, 4), 0u);
  EXPECT_EQ(IsCommMode_Zelan, 1);
  t5_rcv = 0;
  // A pending connect sends nothing and is not closed.
  u32 h = 0, pending = 0, closed = 9;
  EXPECT_EQ(T5Socket_CreateConnectedSocket("127.0.0.1", 9, &h, &pending, 0), pending ? 0u : T5Socket_CreateConnectedSocket("127.0.0.1", 9, &h, &pending, 0));
  T5Socket_CloseSocket(h);
  EXPECT_EQ(T5Socket_Send(0xFFFFFFFFu, 1, "x", &closed), 0u);
  EXPECT_EQ(closed, 1u);
}

SerialOpenMode g_markMode{};
SerialOpenMode g_markOpened{};
int MarkOpen(int, const SerialOpenMode* m) {
  g_markOpened = *m;
  return 1;
}

TEST(Sockets, TheSerialMarkerHandsTheProgrammingPortBackAndTellsModbus) {
  const SerialDriver saved = Vcomm_Drv[0];
  const u32 savedHost = Vcomm_Host, savedPort = ProgrammingPort;
  SerialDriver d{};
  g_markMode = SerialOpenMode{7, 0, 3, 0, 0, 0x36};
  d.mode = &g_markMode;
  d.Open = MarkOpen;
  Vcomm_Drv[0] = d;
  Vcomm_Host = HOST_SERIAL;
  ProgrammingPort = 0;
  T5Set_Runtime_modbusinit(0);
  i32 handle = 5;
  const u8 hr[] = {0x48, 0x52};
  EXPECT_EQ(T5Serial_CheckMarker(&handle, hr, 2), 0u);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(g_markMode.proto, 0x31);  // the programming protocol, the flags kept
  EXPECT_EQ(g_markOpened.baud, 5);
  EXPECT_EQ(g_markOpened.proto, 0x31);
  EXPECT_EQ(T5Get_Runtime_modbusinit(), 1u);
  T5Set_Runtime_modbusinit(0);
  Vcomm_Drv[0] = saved;
  Vcomm_Host = savedHost;
  ProgrammingPort = savedPort;
}

}  // namespace

namespace {

// --- event server -------------------------------------------------------------

// A port still held when the server opens (the sockets of a controller before this one
// closing) is tried again each second, so the server does not stay deaf for the run.
TEST(EventServer, APortHeldAtOpenIsTakenOnceItIsFree) {
  T5EvsSettings st;
  st.port = static_cast<u32>(9000 + CsFreeOffset(9000));
  u32 holder = 0xFFFFFFFFu;
  ASSERT_EQ(T5Socket_CreateListeningSocket(static_cast<u16>(st.port), 1, &holder, 0), 0u);
  auto s = std::make_unique<T5EvsServer>();
  ASSERT_EQ(T5Evs_Open(s.get(), st), 0u);
  u32 now = 86399500;  // the retry's second runs across midnight
  T5Evs_Activate(s.get(), now);
  EXPECT_EQ(s->listenSocket, 0xFFFFFFFFu);
  T5Socket_CloseSocket(holder);
  now = 86399900;
  T5Evs_Activate(s.get(), now);
  EXPECT_EQ(s->listenSocket, 0xFFFFFFFFu) << "not tried again within the second";
  now = 500;
  T5Evs_Activate(s.get(), now);
  ASSERT_NE(s->listenSocket, 0xFFFFFFFFu);
  ieclink::EventClient c;
  std::string error;
  ASSERT_TRUE(c.Open("127.0.0.1", static_cast<u16>(st.port), &error)) << error;
  std::vector<ieclink::Event> ev;
  ieclink::Status r = ieclink::Status::Timeout;
  EXPECT_TRUE(WaitUntil([&] {
    T5Evs_Activate(s.get(), now);
    return (r = c.Next(&ev, 1)) != ieclink::Status::Timeout;
  }));
  EXPECT_EQ(r, ieclink::Status::Ok);  // the idle frame on connection
  // Closed, the port is let go and not taken again.
  T5Evs_Close(s.get());
  now += 5000;
  T5Evs_Activate(s.get(), now);
  EXPECT_EQ(s->listenSocket, 0xFFFFFFFFu);
}

TEST(EventServer, ClientsGetTheirClassesAndAnUnacknowledgedFrameGoesAgainToTheNextClient) {
  auto* s = new T5EvsServer;
  T5EvsSettings st;
  st.port = static_cast<u32>(9000 + CsFreeOffset(9000));
  ASSERT_EQ(T5Evs_Open(s, st), 0u);
  u32 now = 86399000;  // the 3 s run across midnight
  std::vector<ieclink::Event> ev;
  auto next = [&](ieclink::EventClient& c) {
    ieclink::Status r = ieclink::Status::Timeout;
    EXPECT_TRUE(WaitUntil([&] {
      T5Evs_Activate(s, now);
      return (r = c.Next(&ev, 1)) != ieclink::Status::Timeout;
    }));
    return r;
  };
  std::string error;
  auto a = std::make_unique<ieclink::EventClient>();
  ASSERT_TRUE(a->Open("127.0.0.1", static_cast<u16>(st.port), &error)) << error;
  ASSERT_EQ(next(*a), ieclink::Status::Ok);  // the idle frame on connection
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].cls, 8);
  EXPECT_EQ(ev[0].data, (Bytes{9, 1, 1}));
  ASSERT_TRUE(a->Ack(0x0F));
  ASSERT_TRUE(WaitUntil([&] {
    T5Evs_Activate(s, now);
    return T5Evs_GetCnxPrefs(s, 0) == 0x0F;
  }));
  EXPECT_EQ(T5Evs_HasNewConections(s), 1u);
  T5Evs_OnAppStart(s, "Plant");
  T5Evs_Trace(s, std::string(300, 'x').c_str());
  ASSERT_EQ(next(*a), ieclink::Status::Ok);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, 5);
  EXPECT_EQ(std::string(ev[0].data.begin(), ev[0].data.end()), "Plant");
  EXPECT_EQ(ev[1].cls, 8);
  EXPECT_EQ(ev[1].data.size(), 255u);  // texts are cut to 255 bytes
  ASSERT_TRUE(a->Ack(0x0F));
  // Acknowledged: gone. The next event is not acknowledged: after 3 s the client is dropped.
  ASSERT_TRUE(WaitUntil([&] {
    T5Evs_Activate(s, now);
    return s->clients[0].state == 1;
  }));
  T5Evs_OnAppStop(s, "Plant");
  ASSERT_EQ(next(*a), ieclink::Status::Ok);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 6);
  now = (now + 3000) % 86400000;
  T5Evs_Activate(s, now);
  EXPECT_EQ(T5Evs_GetNbClient(s), 1u);
  now += 1;
  T5Evs_Activate(s, now);
  EXPECT_EQ(T5Evs_GetNbClient(s), 0u);
  // The next client in that place gets the stop again once it subscribes.
  auto b = std::make_unique<ieclink::EventClient>();
  ASSERT_TRUE(b->Open("127.0.0.1", static_cast<u16>(st.port), &error));
  ASSERT_EQ(next(*b), ieclink::Status::Ok);
  ASSERT_TRUE(b->Ack(0x01));
  ASSERT_EQ(next(*b), ieclink::Status::Ok);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 6);
  T5Evs_Close(s);
  delete s;
}

// Connections on the event port that a test keeps: they connect, and once they
// had their idle frame say nothing or trickle an acknowledgement that never
// ends, a byte a step; one closed by the server connects again.
struct Crowd {
  u16 port;
  bool trickle;
  std::vector<int> fds;
  std::vector<size_t> sent;
  std::vector<bool> heard;  // had bytes from the server
  void Join() {
    fds.push_back(Connect(port));
    sent.push_back(0);
    heard.push_back(false);
  }
  void Step() {
    static const u8 ack[] = {'T', '5', 0x03, 0xF0, 18, 0x0F};  // a length of 1008
    for (size_t i = 0; i < fds.size(); ++i) {
      u8 b[256];
      const ssize_t r = ::recv(fds[i], b, sizeof b, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fds[i]);
        fds[i] = Connect(port);
        sent[i] = 0;
        heard[i] = false;
        continue;
      }
      if (r > 0) heard[i] = true;
      if (trickle && heard[i] && sent[i] < sizeof ack) ::send(fds[i], &ack[sent[i]++], 1, MSG_NOSIGNAL);
    }
  }
  ~Crowd() {
    for (int fd : fds) ::close(fd);
  }
};

// The place of the client whose subscription is `mask` (-1 none).
int PlaceOf(const T5EvsServer* s, u16 mask) {
  for (int i = 0; i < 8; ++i)
    if (s->clients[i].socket != 0xFFFFFFFFu && s->clients[i].subscription == mask) return i;
  return -1;
}

// Eight connections that say nothing, or trickle an acknowledgement, hold every
// place and connect again as soon as they are closed: a subscriber waits in the
// backlog while their look lasts, then takes the place of one of them, and keeps
// it for 20 s with every event posted, the crowd around it reconnecting.
TEST(EventServer, ACrowdThatNeverAcknowledgesGivesWayToASubscriberThatKeepsItsPlace) {
  QuietClock quiet;
  constexpr u32 kDay = 86400000u;
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling" : "silent");
    auto s = std::make_unique<T5EvsServer>();
    T5EvsSettings st;
    st.port = static_cast<u32>(9000 + CsFreeOffset(9000));
    ASSERT_EQ(T5Evs_Open(s.get(), st), 0u);
    u32 now = kDay - 1500;  // across midnight
    auto pass = [&] { T5Evs_Activate(s.get(), now % kDay); };
    Crowd crowd{static_cast<u16>(st.port), trickle, {}, {}, {}};
    for (int i = 0; i < 8; ++i) crowd.Join();
    ASSERT_TRUE(WaitUntil([&] {
      crowd.Step();
      pass();
      return T5Evs_GetNbClient(s.get()) == 8 && std::all_of(std::begin(s->clients), std::end(s->clients), [&](auto& c) {
               return c.state == 3 && (!trickle || c.position > 0);
             });
    }));
    ieclink::EventClient sub;
    std::string error;
    ASSERT_TRUE(sub.Open("127.0.0.1", static_cast<u16>(st.port), &error)) << error;
    std::vector<ieclink::Event> ev;
    // Within the crowd's look nobody gives way, and the subscriber is not closed.
    now += CONN_LOOK_MS - 1;
    for (int i = 0; i < 20; ++i) pass();
    EXPECT_EQ(sub.Next(&ev, 0), ieclink::Status::Timeout);
    now += 2;
    ieclink::Status r = ieclink::Status::Timeout;
    ASSERT_TRUE(WaitUntil([&] {
      crowd.Step();
      pass();
      return (r = sub.Next(&ev, 0)) != ieclink::Status::Timeout;
    }));
    ASSERT_EQ(r, ieclink::Status::Ok) << "the subscriber was closed";
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].cls, 8);  // the idle beat
    ASSERT_TRUE(sub.Ack(0x0F));
    int place = -1;
    ASSERT_TRUE(WaitUntil([&] {
      pass();
      return (place = PlaceOf(s.get(), 0x0F)) >= 0;
    }));
    // 20 s a quarter at a time: a trace each second, every one received.
    int posted = 0, got = 0;
    for (u32 ms = 250; ms <= 20000; ms += 250) {
      now += 250;
      crowd.Step();
      if (ms % 1000 == 0) T5Evs_Trace(s.get(), ("tick " + std::to_string(++posted)).c_str());
      ASSERT_TRUE(WaitUntil([&] {
        pass();
        while ((r = sub.Next(&ev, 0)) == ieclink::Status::Ok) {
          got += static_cast<int>(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.cls == 8 && e.code == 1; }));
          sub.Ack(0x0F);
        }
        return r != ieclink::Status::Timeout || (s->clients[place].state == 1 && got == posted);
      })) << ms << " ms";
      ASSERT_EQ(r, ieclink::Status::Timeout) << ms << " ms: the subscriber was closed";
      ASSERT_EQ(s->clients[place].subscription, 0x0F) << ms << " ms";
    }
    EXPECT_EQ(got, 20);
    EXPECT_EQ(T5Evs_GetNbClient(s.get()), 8u);  // the crowd has the other places
    T5Evs_Close(s.get());
  }
}

// Eight subscribers, one of them asking for no acknowledgements, keep their
// places against newcomers that wait; the one that stops reading its frames
// loses its place once they are held back longer than an acknowledgement may
// take, and a newcomer gets it.
TEST(EventServer, SubscribersKeepTheirPlacesAgainstNewcomersUnlessTheyStopReading) {
  QuietClock quiet;
  auto s = std::make_unique<T5EvsServer>();
  T5EvsSettings st;
  st.port = static_cast<u32>(9000 + CsFreeOffset(9000));
  ASSERT_EQ(T5Evs_Open(s.get(), st), 0u);
  u32 now = 5000;
  auto pass = [&] { T5Evs_Activate(s.get(), now); };
  std::vector<std::unique_ptr<ieclink::EventClient>> subs;
  std::vector<ieclink::Event> ev;
  std::string error;
  // The first seven acknowledge (class 1); the last asks for traces without.
  for (int i = 0; i < 8; ++i) {
    subs.push_back(std::make_unique<ieclink::EventClient>());
    ASSERT_TRUE(subs[i]->Open("127.0.0.1", static_cast<u16>(st.port), &error)) << error;
    ieclink::Status r = ieclink::Status::Timeout;
    ASSERT_TRUE(WaitUntil([&] {
      pass();
      return (r = subs[i]->Next(&ev, 0)) != ieclink::Status::Timeout;
    }));
    ASSERT_EQ(r, ieclink::Status::Ok);
    subs[i]->Ack(i < 7 ? 0x01 : 0x28);
  }
  ASSERT_TRUE(WaitUntil([&] {
    pass();
    return PlaceOf(s.get(), 0x28) >= 0 && std::count_if(std::begin(s->clients), std::end(s->clients), [](auto& c) {
                                             return c.subscription == 0x01;
                                           }) == 7;
  }));
  const int quiet8 = PlaceOf(s.get(), 0x28);
  Crowd newcomers{static_cast<u16>(st.port), false, {}, {}, {}};
  for (int i = 0; i < 4; ++i) newcomers.Join();
  bool reading = true;
  // The subscribers read (and acknowledge) what came; true once all are ready.
  auto serve = [&] {
    for (int i = 0; i < 8; ++i) {
      if (i == 7 && !reading) continue;
      ieclink::Status r;
      while ((r = subs[i]->Next(&ev, 0)) == ieclink::Status::Ok)
        if (i < 7) subs[i]->Ack(0x01);
      EXPECT_EQ(r, ieclink::Status::Timeout) << "subscriber " << i << " was closed";
    }
    for (int i = 0; i < 8; ++i)
      if (s->clients[i].state != 1 && (reading || i != quiet8)) return false;
    return true;
  };
  for (u32 ms = 250; ms <= 12000; ms += 250) {
    now += 250;
    if (ms % 1000 == 0) T5Evs_OnAppChange(s.get(), "Plant");
    T5Evs_Trace(s.get(), "tick");
    ASSERT_TRUE(WaitUntil([&] {
      pass();
      newcomers.Step();
      return serve();
    })) << ms << " ms";
    for (bool h : newcomers.heard) ASSERT_FALSE(h) << ms << " ms: a newcomer took a subscriber's place";
    ASSERT_EQ(T5Evs_GetNbClient(s.get()), 8u);
  }
  // The last one stops reading while traces keep coming: once its connection
  // holds what a client may leave untaken, its frames wait, and after the time
  // of an acknowledgement its place goes to a newcomer.
  reading = false;
  const std::string text(250, 't');
  bool taken = false;
  for (u32 ms = 250; ms <= 60000 && !taken; ms += 250) {
    now += 250;
    for (int k = 0; k < 50; ++k) {
      for (int i = 0; i < 3; ++i) T5Evs_Trace(s.get(), text.c_str());
      pass();
    }
    ASSERT_TRUE(WaitUntil([&] {
      pass();
      newcomers.Step();
      return serve();
    })) << ms << " ms";
    taken = s->clients[quiet8].subscription != 0x28;
  }
  ASSERT_TRUE(taken) << "a client that does not read keeps its place";
  ASSERT_TRUE(WaitUntil([&] {
    pass();
    newcomers.Step();
    serve();
    return std::count(newcomers.heard.begin(), newcomers.heard.end(), true) == 1;
  }));
  EXPECT_EQ(s->clients[quiet8].subscription, 0) << "the place went to a newcomer";
  for (int i = 0; i < 8; ++i) {
    if (i != quiet8) {
      EXPECT_EQ(s->clients[i].subscription, 0x01) << i;
    }
  }
  T5Evs_Close(s.get());
}

TEST(EventServer, QueuesCountWhatTheyRefuseAndCallbacksShiftDown) {
  T5EvsClient c;
  T5EvsSettings st;
  st.sizes[0] = 40;
  T5Evs1_Open(&c, st, false);
  c.subscription = 0x0F;
  EXPECT_EQ(T5Evs1_Event(&c, 1, 5, 20, std::string(20, 'a').data()), 0u);
  EXPECT_EQ(T5Evs1_Event(&c, 1, 5, 20, std::string(20, 'b').data()), 1u);  // 32 + 32 > 40
  EXPECT_EQ(c.queues[0].lost, 1);
  EXPECT_EQ(T5EvsFrm_PutEventList(&c), 2u);  // the lost event, then the one kept
  EXPECT_EQ(c.frame[6], 1);
  EXPECT_EQ(c.frame[7], 1);  // queue 1 lost events
  // A frame limit of 100 leaves a 90-byte event queued.
  for (T5EvsQueue& q : c.queues) T5Evsq_FlushReadData(&q);
  EXPECT_EQ(c.queues[0].lost, 0);
  c.maxFrame = 100;
  T5Evs1_Event(&c, 8, 1, 90, std::string(90, 't').data());
  EXPECT_EQ(T5EvsFrm_PutEventList(&c), 0u);
  c.subscription = 0x1F;
  EXPECT_EQ(T5Evs1_Event(&c, 16, 1, 0, nullptr), 1u);  // subscribed, but no queue for class 16
  c.subscription = 0x0F;
  EXPECT_EQ(T5Evs1_Event(&c, 16, 1, 0, nullptr), 0u);  // not subscribed: dropped
  auto f1 = +[](u8, u8, u8, const u8*) {};
  auto f2 = +[](u8, u8, u8, const u8*) {};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(T5Evs1_SetCallback(&c, i == 7 ? f2 : f1), 0u);
  EXPECT_EQ(T5Evs1_SetCallback(&c, f1), 1u);
  EXPECT_EQ(T5Evs1_RemoveCallback(&c, f2), 0u);
  EXPECT_EQ(c.callbacks[7], nullptr);
  EXPECT_EQ(c.callbacks[6], f1);
  // Acknowledgements: a key that matches no queue subscribes to nothing.
  const u8 ack[] = {'T', '5', 0, 6, 18, 0x0F, 0, 0, 0, 7};
  EXPECT_TRUE(T5EvsFrm_GetAck(&c, ack, sizeof ack));
  EXPECT_EQ(c.subscription, 0);
  const u8 bad[] = {'T', '6', 0, 6, 18, 0x0F, 0, 0, 0, 0};
  EXPECT_FALSE(T5EvsFrm_GetAck(&c, bad, sizeof bad));
}

}  // namespace

namespace {

// The runtime clock read through a fixed source: 2024-03-03 (a Sunday) 12:34:56.789 UTC.
TEST(RuntimeClock, StampsAndTextsComeFromOneReadingOfTheClock) {
  const char* tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  T5RtClk_SetSource([](time_t* s, u32* ms) { *s = 1709469296, *ms = 789; });
  u32 date = 1, time = 1, flag = 1;
  T5RtClk_GetCurDateTimeStamp(0, &date, &time, &flag);
  EXPECT_EQ(date, 2024u << 16 | 3u << 8 | 3u);
  EXPECT_EQ(time, ((12u * 60 + 34) * 60 + 56) * 1000 + 789);
  EXPECT_EQ(flag, 0u);
  T5RtClk_GetCurDateTimeStamp(1, &date, &time, nullptr);  // an hour east
  EXPECT_EQ(time, ((13u * 60 + 34) * 60 + 56) * 1000 + 789);
  EXPECT_EQ(T5RtClk_GetCurTimeStamp(), time);
  EXPECT_EQ(T5RtClk_GetCurDateStamp(), date);
  const std::pair<u32, const char*> texts[] = {{1, "13:34:56"}, {2, "Sunday"}, {7, "2024/03/03"}, {0, "2024/03/03"}};
  for (auto [selector, want] : texts) {
    char out[32];
    EXPECT_EQ(T5RtClk_GetString(selector, out), std::strlen(want));
    EXPECT_STREQ(out, want);
  }
  T5RtClk_SetSource(nullptr);
  if (tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(RuntimeLog, LinesGoToTheFileWhichRotatesAndASeventeenthInOnePeriodIsDropped) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  // Closed: nothing is queued.
  T5LOG_Trace("before");
  ASSERT_EQ(T5LOG_Open(T5LOG_FILE | T5LOG_TRACES), 1u);
  for (int i = 0; i < 17; ++i) T5LOG_Trace(("line " + std::to_string(i)).c_str());
  T5LOG_Err("not logged: errors not asked");
  auto lines = [&] {
    const std::string t = root.read("/mnt/cfg/t5.log");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  };
  ASSERT_TRUE(WaitUntil([&] { return lines() >= 16; }));
  const std::string t = root.read("/mnt/cfg/t5.log");
  EXPECT_EQ(t.find("before"), std::string::npos);
  EXPECT_NE(t.find("[T5TRACE] line 15"), std::string::npos);
  EXPECT_EQ(t.find("line 16"), std::string::npos);
  EXPECT_EQ(t.find("errors"), std::string::npos);
  // Past 65455 bytes the next write moves the file aside.
  std::ofstream(root.path("/mnt/cfg/t5.log"), std::ios::app) << std::string(70000, 'x') << "\n";
  T5LOG_Close();
  ASSERT_EQ(T5LOG_Open(T5LOG_FILE | T5LOG_TRACES), 1u);
  T5LOG_Warn(std::string(200, 'w').c_str());
  ASSERT_TRUE(WaitUntil([&] { return !root.read("/mnt/cfg/t5.old.log").empty() && lines() == 1; }));
  const std::string fresh = root.read("/mnt/cfg/t5.log");
  EXPECT_NE(fresh.find("[T5WARNING] www"), std::string::npos);
  EXPECT_EQ(fresh.size(), 80u);  // 79 characters and the line feed
  T5LOG_Close();
  char text[32];
  EXPECT_EQ(T5RtClk_GetString(7, text), 10u);  // the date form
  EXPECT_EQ(text[4], '/');
}

}  // namespace

namespace {

// --- binary sampling ------------------------------------------------------------

struct Sampler {
  TicVm vm{"app B\nvar A BOOL\nvar B BOOL\nvar C BOOL\nvar T BOOL\nvar D DINT\nprogram P\nend\n"};
  u8* rec() { return T5VM_Section(vm.db(), 27); }
  u16 flags() { return T5_Get16(rec() + 48); }
  u16 pos() { return T5_Get16(rec() + 54); }
  u32 count() { return T5_Get32(rec() + 16); }
  u32 Set(std::vector<u16> w) { return T5VMBsmp_Set(vm.db(), 0, w.data()); }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) {
      vm.Cycle();
      T5VMBsmp_Activate(vm.db());
    }
  }
  void SetBool(const char* name, u8 v) { *vm.Addr(name) = v; }
};

TEST(BinarySampling, EveryCycleWrapsOrStopsWhenFull) {
  for (const bool stopFull : {false, true}) {
    Sampler s;
    const u16 a = s.vm.Index("A"), c = s.vm.Index("C");
    ASSERT_EQ(s.Set({static_cast<u16>(stopFull ? 0x000B : 0x0003), 0, 0, 0, 0, 0, 0, 3, a, s.vm.Index("B"), c}), 0u);
    s.SetBool("A", 1);
    s.SetBool("C", 1);
    s.Cycles(1);
    EXPECT_EQ(s.rec()[58], 0x05) << "bits 0 and 2 only";
    s.Cycles(899);
    EXPECT_TRUE(s.flags() & 0x0200);
    EXPECT_EQ(s.pos(), stopFull ? 900 : 0);
    EXPECT_EQ(s.flags() & 0x0100, stopFull ? 0 : 0x0100);
    s.Cycles(5);
    EXPECT_EQ(s.count(), stopFull ? 900u : 905u);
  }
}

TEST(BinarySampling, StartTriggerWithDelayAndTheApplicationsStartAfterIt) {
  Sampler s;
  const u16 a = s.vm.Index("A"), t = s.vm.Index("T");
  ASSERT_EQ(s.Set({0x0001, 0, 0, t, 0, 2, 0, 1, a}), 0u);
  s.Cycles(3);
  EXPECT_EQ(s.count(), 0u);
  s.SetBool("T", 1);  // the rising edge, seen in the next cycle
  s.Cycles(1);
  EXPECT_EQ(s.count(), 0u);
  s.Cycles(1);
  EXPECT_EQ(s.count(), 0u);
  s.Cycles(1);
  EXPECT_EQ(s.count(), 1u) << "the first sample two cycles after the edge";
  T5VMBsmp_Ctl(s.vm.db(), 0, 0);
  EXPECT_EQ(s.flags() & 0x0100, 0);
  T5VMBsmp_Ctl(s.vm.db(), 0, 1);  // already triggered: stays stopped
  EXPECT_EQ(s.flags() & 0x0100, 0);
  // The settings and the data read back through the request server.
  const Served set = Serve(s.vm.db(), 2, Objects({{26, 0}}));
  ASSERT_EQ(set.status, 0);
  ASSERT_EQ(set.data.size(), 1u + 3 + 32);
  EXPECT_EQ(set.data[4], 0);
  EXPECT_EQ(set.data[5], 30);
  EXPECT_EQ(set.data[4 + 13], t);  // start trigger index, low byte
  const Served data = Serve(s.vm.db(), 2, Objects({{27, 0}}));
  ASSERT_EQ(data.status, 0);
  ASSERT_EQ(data.data.size(), 1u + 3 + 922);
  EXPECT_EQ(data.data[4 + 9], 1);  // one sample
}

TEST(BinarySampling, IndexesOutsideTheBoolTableAreRefusedAndMoreThanEightVariablesUseEight) {
  Sampler s;
  EXPECT_EQ(s.Set({0x0003, 0, 0, 0, 0, 0, 0, 1, 5000}), 1u);
  EXPECT_EQ(s.flags(), 0);
  EXPECT_EQ(s.Set({0x0003, 0, 0, 4000, 0, 0, 0, 0}), 1u);
  const u16 a = s.vm.Index("A");
  EXPECT_EQ(s.Set({0x0003, 0, 0, 0, 0, 0, 0, 9, a, a, a, a, a, a, a, a, 7000}), 0u);
  s.SetBool("A", 1);
  s.Cycles(1);
  EXPECT_EQ(s.rec()[58], 0xFF);
}

}  // namespace

namespace {

TEST(RequestServer, ThePasswordOfTheBuilderIsTheOneConnectChecks) {
  const std::string text = "app P\npassword 4660\nvar A DINT\nprogram P\nend\n";
  TicVm vm(text);
  EXPECT_EQ(Serve(vm.db(), 1, {0, 0, 0x12, 0x34}).status, 0);
  EXPECT_EQ(Serve(vm.db(), 1, {0, 0, 0x12, 0x35}).status, 255);
  const T5ImgResult r = T5Img_Assemble(text);
  std::string error;
  EXPECT_NE(T5Img_Disassemble(r.image, r.slots, &error).find("password 4660\n"), std::string::npos) << error;
}

}  // namespace

}  // namespace link_test
