// Variable exchange between runtimes in process: a publishing runtime behind a
// real event server on loopback, a consuming runtime whose links connect to it,
// subscriptions of an event client through the request server, and the change
// event table and the consumer's frame handling on their own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iec/cs_inject.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5evs.h"
#include "iec/runtime/t5rtclk.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5vmsrv.h"
#include "iec/runtime/t5vmstr.h"
#include "iec_fixture.h"
#include "support/wait_until.h"
#include "tools/ieclink/client.h"

namespace {

using Bytes = std::vector<u8>;

void Be16(Bytes& b, u16 v) { b.push_back(static_cast<u8>(v >> 8)), b.push_back(static_cast<u8>(v)); }
void Be32(Bytes& b, u32 v) { Be16(b, static_cast<u16>(v >> 16)), Be16(b, static_cast<u16>(v)); }

const char kPublisher[] =
    "app Pub\ncycle 0\nvar Count DINT\nvar Level DINT\nvar Name STRING cap 16 = \"pump\"\n"
    "task Main P\nprogram P\nend\n"
    "publish Count 7\npublish Name 9\n";

std::string Consumer(u16 port) {
  return "app Sub\ncycle 0\nvar Got DINT\nvar GotReal REAL\nvar Code INT\nvar Number DINT\nvar Bits USINT\n"
         "var When TIME\nvar Day UDINT\nvar Label STRING cap 8\n"
         "task Main P\nprogram P\nend\n"
         "exchange 127.0.0.1 " + std::to_string(port) + "\n"
         "import Label 9\nimport Got 7\nimport GotReal 7\n"
         "linkstatus Code code\nlinkstatus Number number\nlinkstatus Bits bit 2\nremotetime When\nremotedate Day\n";
}

// One publisher with its event server, one consumer: each pass runs the publisher,
// its server and the consumer's links once, at the test's clock.
struct Pair {
  std::unique_ptr<T5EvsServer> evs = std::make_unique<T5EvsServer>();
  T5EvsSettings settings;
  BuiltDB pub{Assemble(kPublisher)};
  std::unique_ptr<BuiltDB> sub;
  u32 now = 1000;
  Pair() {
    settings.port = static_cast<u32>(9000 + CsFreeOffset(9000));
    sub = std::make_unique<BuiltDB>(Assemble(Consumer(static_cast<u16>(settings.port))));
  }
  ~Pair() {
    T5EAX_Close(sub->p());
    T5Evs_Close(evs.get());
  }
  void Pass() {
    T5EA_ManageChangeEvents(pub.p(), evs.get());
    T5Evs_Activate(evs.get(), now);
    T5EAX_Activate(sub->p(), now);
  }
  bool Until(const std::function<bool()>& ok) {
    return WaitUntil([&] {
      Pass();
      return ok();
    });
  }
  i32 SubD(u32 i) { return t5v::I(sub->p(), i); }
};

TEST(Exchange, BoundVariablesFollowThePublishedValuesAndTheLinkStatusFollowsTheRemote) {
  Pair x;
  ASSERT_EQ(x.pub.result, 0u);
  ASSERT_EQ(x.sub->result, 0u);
  ASSERT_EQ(T5Evs_Open(x.evs.get(), x.settings), 0u);
  ASSERT_EQ(T5EA_Open(x.pub.code, x.pub.p(), x.evs.get()), 0u);
  T5EAX_Open(x.sub->p(), x.now);
  // Connecting (code 1), not yet good: number 1, bit 2 set.
  EXPECT_EQ(t5v::W(x.sub->p(), 1), 1);
  EXPECT_EQ(x.SubD(3), 1);
  EXPECT_EQ(t5v::B(x.sub->p(), 1), 4);
  t5v::SetD(x.pub.p(), 1, 41);
  ASSERT_TRUE(x.Until([&] { return x.SubD(1) == 41; }));
  // Converted to the local type, and the text by its own identifier.
  float real = 0;
  std::memcpy(&real, T5VM_Section(x.sub->p(), T5S_D32) + 4 * 2, 4);
  EXPECT_EQ(real, 41.0f);
  EXPECT_STREQ(T5VMStr_GetText(x.sub->p(), 1), "pump");
  ASSERT_TRUE(x.Until([&] { return T5EAX_GetStatus(x.sub->p(), 0) == 0; }));
  EXPECT_EQ(t5v::W(x.sub->p(), 1), 0);
  EXPECT_EQ(x.SubD(3), 0);
  EXPECT_EQ(t5v::B(x.sub->p(), 1), 0);
  EXPECT_EQ(t5v::D(x.sub->p(), 4), T5RtClk_GetCurDateStamp());  // the remote's date stamp
  t5v::SetD(x.pub.p(), 1, 42);
  ASSERT_TRUE(x.Until([&] { return x.SubD(1) == 42; }));

  // The remote application stops: status 4 (not running), bit set; it starts again: 0.
  T5EA_Close(x.pub.p(), x.evs.get());
  ASSERT_TRUE(x.Until([&] { return t5v::W(x.sub->p(), 1) == 4; }));
  EXPECT_EQ(t5v::B(x.sub->p(), 1), 4);
  ASSERT_EQ(T5EA_Open(x.pub.code, x.pub.p(), x.evs.get()), 0u);
  t5v::SetD(x.pub.p(), 1, 43);
  ASSERT_TRUE(x.Until([&] { return x.SubD(1) == 43 && t5v::W(x.sub->p(), 1) == 0; }));

  // The remote runtime dies: not connected (or timed out) and retried every 3 s.
  T5Evs_Close(x.evs.get());
  ASSERT_TRUE(x.Until([&] {
    const u16 code = t5v::W(x.sub->p(), 1);
    return code == 2 || code == 3;
  }));
  ASSERT_EQ(T5Evs_Open(x.evs.get(), x.settings), 0u);
  T5EA_Open(x.pub.code, x.pub.p(), x.evs.get());
  for (int i = 0; i < 20; ++i) x.Pass();
  EXPECT_NE(t5v::W(x.sub->p(), 1), 0);  // no retry before 3 s
  x.now += 3001;
  t5v::SetD(x.pub.p(), 1, 44);
  ASSERT_TRUE(x.Until([&] { return x.SubD(1) == 44 && t5v::W(x.sub->p(), 1) == 0; }));

  // A silent remote (no frame for more than 3 s) counts as timed out.
  T5Evs_Close(x.evs.get());
  x.now += 3001;
  T5EAX_Activate(x.sub->p(), x.now);
  T5EAX_Activate(x.sub->p(), x.now);
  EXPECT_NE(T5EAX_GetStatus(x.sub->p(), 0), 0u);
}

// A remote that sends a frame longer than the receive frame, or not an event frame, is
// dropped: the link closes and shows "not connected" until it retries.
TEST(Exchange, ALinkThatGetsAnOverlongOrForeignFrameCloses) {
  for (const Bytes& bad : {Bytes{'T', '5', 0x04, 0x00, 18, 0}, Bytes{'X', 'Y', 0, 2, 18, 0}}) {
    const u16 port = static_cast<u16>(9000 + CsFreeOffset(9000));
    u32 listen = T5_INVSOCKET;
    ASSERT_EQ(T5Socket_CreateListeningSocket(port, 1, &listen, 0), 0u);
    BuiltDB b(Assemble(Consumer(port)));
    ASSERT_EQ(b.result, 0u);
    T5EAX_Open(b.p(), 1000);
    int peer = -1;
    ASSERT_TRUE(WaitUntil([&] {
      T5EAX_Activate(b.p(), 1000);
      if (peer < 0) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        peer = ::accept(static_cast<int>(listen), reinterpret_cast<sockaddr*>(&from), &n);
      }
      return peer >= 0 && T5EAX_GetStatus(b.p(), 0) == 4;  // connected, remote not yet seen running
    }));
    ASSERT_EQ(::send(peer, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    EXPECT_TRUE(WaitUntil([&] {
      T5EAX_Activate(b.p(), 1000);
      return T5EAX_GetStatus(b.p(), 0) == 2;
    })) << int(bad[0]);
    EXPECT_EQ(t5v::W(b.p(), 1), 2);  // the status variable says so
    char c;
    EXPECT_TRUE(WaitUntil([&] { return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0; }));  // closed on its side
    ::close(peer);
    T5Socket_CloseSocket(listen);
    T5EAX_Close(b.p());
  }
}

// A client subscribed through the request server gets class-4 events (code 2) for
// the moves beyond its hysteresis only.
TEST(Exchange, SubscriptionsSendMovesBeyondTheirHysteresisUntilUnsubscribed) {
  auto evs = std::make_unique<T5EvsServer>();
  T5EvsSettings st;
  st.port = static_cast<u32>(9000 + CsFreeOffset(9000));
  ASSERT_EQ(T5Evs_Open(evs.get(), st), 0u);
  BuiltDB a(Assemble(kPublisher));
  ASSERT_EQ(a.result, 0u);
  ASSERT_EQ(T5EA_Open(a.code, a.p(), evs.get()), 0u);
  ieclink::EventClient c;
  std::string error;
  ASSERT_TRUE(c.Open("127.0.0.1", static_cast<u16>(st.port), &error)) << error;
  std::vector<ieclink::Event> ev;
  auto next = [&] {
    ieclink::Status r = ieclink::Status::Timeout;
    EXPECT_TRUE(WaitUntil([&] {
      T5EA_ManageChangeEvents(a.p(), evs.get());
      T5Evs_Activate(evs.get(), 1000);
      return (r = c.Next(&ev, 1)) != ieclink::Status::Timeout;
    }));
    return r == ieclink::Status::Ok;
  };
  ASSERT_TRUE(next());
  ASSERT_TRUE(c.Ack(0x04));  // class 4 only
  ASSERT_TRUE(WaitUntil([&] {
    T5Evs_Activate(evs.get(), 1000);
    return T5Evs_GetCnxPrefs(evs.get(), 0) == 0x04;
  }));
  // Subscribe Level (DINT 2) for client 1: up 10, down 5, then a refused item (no such type).
  Bytes rq = {7, 4, 0, 0, 2, 2, 0, 2, 0, 1, 4};
  Be32(rq, 10), Be32(rq, 5);
  for (u8 b : {9, 0, 1, 0, 1, 0}) rq.push_back(b);
  rq[2] = static_cast<u8>((rq.size() - 4) >> 8), rq[3] = static_cast<u8>(rq.size() - 4);
  u8 ans[4 + T5SRV_ROOM + 64];
  const u16 n = T5VM_ServeEx(a.p(), rq.data(), static_cast<u32>(rq.size()), ans, 9000);
  ASSERT_EQ(n, 4u + 9u);
  EXPECT_EQ(ans[1], 0);
  EXPECT_EQ(Bytes(ans + 4, ans + n), (Bytes{2, 2, 0, 2, 0, 9, 0, 1, 1}));
  for (i32 v : {0, 9, 10, 6, 5, 15, 25}) {
    t5v::SetD(a.p(), 2, static_cast<u32>(v));
    T5EA_ManageChangeEvents(a.p(), evs.get());
  }
  // What was queued, in order: (identifier, value) of the private events.
  std::vector<std::pair<u16, i32>> seen;
  ASSERT_TRUE(WaitUntil([&] {
    T5Evs_Activate(evs.get(), 1000);
    if (c.Next(&ev, 1) == ieclink::Status::Ok) {
      c.Ack(0x04);
      for (const auto& e : ev)
        if (e.cls == 4 && e.code == 2 && e.data.size() >= 9)
          seen.push_back({static_cast<u16>(e.data[0] << 8 | e.data[1]),
                          static_cast<i32>(e.data[5] << 24 | e.data[6] << 16 | e.data[7] << 8 | e.data[8])});
    }
    return seen.size() >= 5;
  }));
  // Registration 3 (after the two published variables); 9 moves less than 10 up, 6 less than 5 down.
  EXPECT_EQ(seen, (std::vector<std::pair<u16, i32>>{{3, 0}, {3, 10}, {3, 5}, {3, 15}, {3, 25}}));
  // Unsubscribed: the record goes. Client 0 (the published variables) cannot be named from outside.
  Bytes un = {7, 5, 0, 11, 2, 2, 0, 2, 0, 1, 2, 0, 1, 0, 0};
  T5VM_ServeEx(a.p(), un.data(), static_cast<u32>(un.size()), ans, 9000);
  EXPECT_EQ(T5_Get16(T5VM_Rec(a.p(), T5S_EVENTS) + 12), 2u);  // the two published variables
  T5Evs_Close(evs.get());
}

TEST(Exchange, TheChangeEventTableSharesRecordsKeepsTheSmallerHysteresisAndFillsHoles) {
  BuiltDB a(Assemble(kPublisher));
  ASSERT_EQ(a.result, 0u);
  u8* db = a.p();
  T5EA_Open(a.code, db, nullptr);
  ASSERT_EQ(T5_Get16(T5VM_Rec(db, T5S_EVENTS) + 12), 2u);
  auto rec = [&](u16 n) { return T5VM_Section(db, T5S_EVENTS) + T5EA_RECORD * (n - 1u); };
  const i32 up1 = 10, down1 = 3, up2 = 4, down2 = 8;
  const u16 r1 = T5EA_RegisterChangeEvent(db, 1, T5C_DINT, 2, 0, reinterpret_cast<const u8*>(&up1),
                                          reinterpret_cast<const u8*>(&down1), 0);
  const u16 r2 = T5EA_RegisterChangeEvent(db, 2, T5C_DINT, 2, 0, reinterpret_cast<const u8*>(&up2),
                                          reinterpret_cast<const u8*>(&down2), 0);
  ASSERT_EQ(r1, 3u);
  EXPECT_EQ(r2, r1);  // one record, two subscribers
  EXPECT_EQ(T5_Get16(rec(r1) + T5EA_SUBS), 2u);
  EXPECT_EQ(T5_Get32(rec(r1) + T5EA_HUP), 4u);
  EXPECT_EQ(T5_Get32(rec(r1) + T5EA_HDOWN), 3u);
  // Refused: no size for the type, outside its table, a client past 8.
  struct Bad {
    u16 client;
    u8 type;
    u32 index;
  };
  for (const Bad& b : {Bad{1, 99, 1}, Bad{1, T5C_DINT, 5000}, Bad{9, T5C_DINT, 1}})
    EXPECT_EQ(T5EA_RegisterChangeEvent(db, b.client, b.type, b.index, 0, nullptr, nullptr, 0), 0u) << int(b.type);
  EXPECT_EQ(T5EA_UnregisterChangeEvent(db, 1, T5C_DINT, 2, 0), 0u);
  EXPECT_EQ(T5_Get16(T5VM_Section(db, T5S_EVENTS) + T5EA_RECORD * 2 + T5EA_SUBS), 1u);
  // The first broadcast goes: the last record moves into its place.
  EXPECT_EQ(T5EA_UnregisterChangeEvent(db, 0, T5C_DINT, 1, 0), 0u);
  ASSERT_EQ(T5_Get16(T5VM_Rec(db, T5S_EVENTS) + 12), 2u);
  EXPECT_EQ(T5_Get32(T5VM_Section(db, T5S_EVENTS) + T5EA_INDEX), 2u);
  EXPECT_EQ(T5EA_UnregisterChangeEvent(db, 2, T5C_DINT, 2, 0), 0u);
  EXPECT_EQ(T5EA_UnregisterChangeEvent(db, 2, T5C_DINT, 2, 0), 1u);  // nothing left to remove
  // Full table: registration 0.
  const u16 cap = T5_Get16(T5VM_Rec(db, T5S_EVENTS) + 14);
  for (u32 i = 0; i < cap; ++i) {
    u8* r = T5VM_Section(db, T5S_EVENTS) + T5EA_RECORD * i;
    r[T5EA_TYPE] = T5C_DINT;
    T5_Set32(r + T5EA_INDEX, 0xFFFF);
  }
  T5_Set16(T5VM_Rec(db, T5S_EVENTS) + 12, cap);
  EXPECT_EQ(T5EA_RegisterChangeEvent(db, 1, T5C_DINT, 1, 0, nullptr, nullptr, 0), 0u);
  T5EA_Close(db, nullptr);
  EXPECT_EQ(T5_Get16(T5VM_Rec(db, T5S_EVENTS) + 12), 0u);
}

// Hysteresis compared in the variable's own type: the value last sent moves only when a
// new one is at least UP above or DOWN below it.
TEST(Exchange, HysteresisIsComparedInTheVariablesType) {
  BuiltDB a(Assemble("app H\nvar U USINT\nvar W UINT\nvar R REAL\nvar L LINT\nvar D LREAL\ntask Main P\nprogram P\nend\n"));
  ASSERT_EQ(a.result, 0u);
  u8* db = a.p();
  T5EA_Open(a.code, db, nullptr);
  struct Case {
    const char* what;
    u8 type;
    double up, down;
    std::vector<double> values, lastSent;
  };
  const Case cases[] = {
      {"USINT", T5C_USINT, 10, 10, {0, 9, 10, 1, 0, 255}, {0, 0, 10, 10, 0, 255}},
      {"UINT near its top", T5C_UINT, 100, 100, {65500, 65535, 65436, 65400}, {65500, 65500, 65500, 65400}},
      {"REAL", T5C_REAL, 0.5, 0.25, {0, 0.4, 0.5, 0.3, 0.25}, {0, 0, 0.5, 0.5, 0.25}},
      {"LINT below zero", T5C_LINT, 5, 5, {-10, -6, -5, -10, -9}, {-10, -10, -5, -10, -10}},
      {"LREAL", T5C_LREAL, 1e-3, 1e-3, {1, 1.0005, 1.001, 0.9999}, {1, 1, 1.001, 0.9999}},
  };
  auto put = [](u8 type, double v, u8* out) {
    switch (type) {
      case T5C_USINT: out[0] = static_cast<u8>(v); break;
      case T5C_UINT: { const u16 x = static_cast<u16>(v); std::memcpy(out, &x, 2); break; }
      case T5C_REAL: { const float x = static_cast<float>(v); std::memcpy(out, &x, 4); break; }
      case T5C_LINT: { const i64 x = static_cast<i64>(v); std::memcpy(out, &x, 8); break; }
      default: std::memcpy(out, &v, 8); break;
    }
  };
  for (const Case& c : cases) {
    u8 up[8] = {}, down[8] = {};
    put(c.type, c.up, up), put(c.type, c.down, down);
    const u16 n = T5EA_RegisterChangeEvent(db, 1, c.type, 1, 0, up, down, 0);
    ASSERT_NE(n, 0u) << c.what;
    u8* rec = T5VM_Section(db, T5S_EVENTS) + T5EA_RECORD * (n - 1u);
    u8* var = T5VM_Ref(db, T5_Get32(rec + T5EA_DATA));
    ASSERT_NE(var, nullptr);
    for (size_t k = 0; k < c.values.size(); ++k) {
      put(c.type, c.values[k], var);
      T5EA_ManageChangeEvents(db, nullptr);
      u8 want[8] = {};
      put(c.type, c.lastSent[k], want);
      EXPECT_EQ(std::memcmp(rec + T5EA_LAST, want, rec[T5EA_SIZE]), 0) << c.what << " after " << c.values[k];
    }
  }
}

// The image check refuses exchange tables that do not end inside the image.
TEST(Exchange, TheImageCheckRefusesExchangeTablesWithoutTheirEnd) {
  const std::vector<u8> good = Assemble(Consumer(9000) + "publish Got 3\n");
  const T5CodeImage gc{good.data(), static_cast<u32>(good.size())};
  ASSERT_EQ(T5VMCode_CheckCode(gc), 0u);
  const u32 ext = T5_Get32(good.data() + 40);
  const u32 events = T5_Get32(good.data() + ext + 16), links = T5_Get32(good.data() + ext + 20);
  struct Case {
    const char* why;
    u32 at;
    u16 value;
  };
  const Case cases[] = {
      {"static events without their end", events + 6, 0xFFFF},
      {"exchange link outside the image or address without its end", links, 5},
      {"exchange link outside the image or address without its end", links, 0xFFF0},
  };
  for (const Case& c : cases) {
    std::vector<u8> bad = good;
    T5_Set16(bad.data() + c.at, c.value);
    std::string why;
    EXPECT_EQ(T5VMCode_CheckCode(T5CodeImage{bad.data(), static_cast<u32>(bad.size())}, &why), 1u) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

// Frames as a consumer's link receives them: a value event for identifier 7.
Bytes Frame(const std::vector<Bytes>& events) {
  Bytes body = {18, static_cast<u8>(events.size())};
  for (const Bytes& e : events) body.insert(body.end(), e.begin(), e.end());
  Bytes f = {'T', '5'};
  Be16(f, static_cast<u16>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
Bytes Ev(u8 cls, u8 code, const Bytes& data, u32 date = 0x07EA0C0D, u32 time = 5000) {
  Bytes e = {cls, code, static_cast<u8>(data.size()), 1};
  Be32(e, date), Be32(e, time);
  e.insert(e.end(), data.begin(), data.end());
  return e;
}
Bytes Value(u16 id, i32 v, u16 index = 1) {
  Bytes d;
  Be16(d, id);
  d.push_back(T5C_DINT);
  Be16(d, index);
  Be32(d, static_cast<u32>(v));
  if (index == 0) Be32(d, 64);
  return d;
}

TEST(Exchange, ConsumerTakesTheValuesOfItsIdentifiersFromWellFormedFramesOnly) {
  BuiltDB b(Assemble(Consumer(1)));
  ASSERT_EQ(b.result, 0u);
  u8* db = b.p();
  struct Case {
    const char* what;
    Bytes frame;
    bool ok;
    i32 got;
  };
  const Bytes shortEvent = [] {
    Bytes f = Frame({Ev(4, 255, Value(7, 5))});
    f[5] = 2;  // claims a second event that is not there
    return f;
  }();
  const Case cases[] = {
      {"a value", Frame({Ev(4, 255, Value(7, 11))}), true, 11},
      {"another identifier", Frame({Ev(4, 255, Value(8, 12))}), true, 11},
      {"private code", Frame({Ev(4, 2, Value(7, 13))}), true, 11},
      {"with offset and status", Frame({Ev(4, 255, [] { Bytes d = Value(7, 14, 0); Be32(d, 1), Be32(d, 2); return d; }())}), true, 14},
      {"cut value", Frame({Ev(4, 255, Bytes{0, 7, 2, 0, 1, 0})}), true, 14},
      {"length past its events", shortEvent, false, 14},
      {"bad length", Bytes{'T', '5', 0, 9, 18, 0}, false, 14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(T5EAX_OnFrame(db, 0, c.frame.data(), static_cast<u32>(c.frame.size())), c.ok) << c.what;
    EXPECT_EQ(t5v::I(db, 1), c.got) << c.what;
  }
  // A forced variable keeps its value.
  T5VM_Section(db, T5S_LOCK)[1] |= T5LOCK_32;
  const Bytes f = Frame({Ev(4, 255, Value(7, 99))});
  EXPECT_TRUE(T5EAX_OnFrame(db, 0, f.data(), static_cast<u32>(f.size())));
  EXPECT_EQ(t5v::I(db, 1), 14);
}

// Two links to one source: a value older than the one the partner link gave is not taken
// (anystamp on the second link lets that link take any).
TEST(Exchange, PairedLinksTakeOnlyValuesNotOlderThanTheirPartnersUnlessAnyStamp) {
  for (const bool any : {false, true}) {
    BuiltDB b(Assemble(std::string("app Two\nvar A DINT\nvar B DINT\ntask Main P\nprogram P\nend\n"
                                   "exchange 127.0.0.1 1 pairnext\nimport A 7\n"
                                   "exchange 127.0.0.1 2 pairprev") + (any ? " anystamp" : "") + "\nimport A 7\n"));
    ASSERT_EQ(b.result, 0u);
    u8* db = b.p();
    struct Step {
      u32 link, time;
      i32 value, expect;
    };
    const i32 older = any ? 2 : 1;
    for (const Step& s : {Step{0, 5000, 1, 1}, Step{1, 4000, 2, older}, Step{1, 6000, 3, 3}, Step{0, 5500, 4, 3}}) {
      const Bytes f = Frame({Ev(4, 255, Value(7, s.value), 0x07EA0C0D, s.time)});
      ASSERT_TRUE(T5EAX_OnFrame(db, s.link, f.data(), static_cast<u32>(f.size())));
      EXPECT_EQ(t5v::I(db, 1), s.expect) << "anystamp " << any << " value " << s.value;
    }
  }
}

}  // namespace
