// IEC variables by name: a small application's database stands for the loaded
// one; names with a bit (".b") and a length ("@n") suffix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "iec/iec_fixture.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vmmap.h"
#include "support/wait_until.h"
#include "web/webvars.h"

namespace {

const char kApp[] = R"(app Web
var Count DINT = 7
var Half INT = 300
var Flag BOOL = TRUE
var Ratio REAL = 0.25
var Name STRING cap 5 = "abc"
var Small USINT = 65
var Wait TIME = 500
var After TIME = 7
task Main P
program P
  ADD Count Count 0
end
)";

std::string Call(bool write, const char* name, const char* value = "") {
  tovia_buffer* b = tovia_buffer_get(TB_MEMORY, 256, 1 << 20, 0);
  tovia_request_context ctx{write ? TRC_WRITE : TRC_READ, b, 0, nullptr, nullptr, 0};
  if (write) tovia_write_data_simple_cb(&ctx, nullptr, name, value, static_cast<u32>(std::strlen(value)));
  else tovia_read_data_simple_cb(&ctx, nullptr, name);
  std::string s(reinterpret_cast<char*>(b->data), b->length);
  tovia_buffer_return(b);
  return s;
}

// The web names see this database as the running application's, and nothing once the
// test ends, also when an assertion ends it early.
struct Running {
  explicit Running(u8* db) {
    pDB = db;
    GravlinRuntime = 1;
    gravlin_variables_enumerateded = 1;
    WebVars_Clear();
  }
  ~Running() {
    WebVars_Clear();
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
    pDB = nullptr;
  }
};

TEST(WebVarsIec, NamesBitsAndLengths) {
  BuiltDB d{Assemble(kApp)};
  ASSERT_EQ(d.result, 0u);
  const Running running(d.p());
  struct Case {
    const char* name;
    u8 type;
    u8 width;
    const char* read;
  } cases[] = {
      {"Count", WT_INT32, 32, "\"value\":7,"},      {"Count.1", WT_BOOL, 1, "\"value\":true,"},
      {"Count.3", WT_BOOL, 1, "\"value\":false,"},  {"Half.8", WT_BOOL, 1, "\"value\":true,"},
      {"Half", WT_INT16, 16, "\"value\":300,"},     {"Flag", WT_BOOL, 1, "\"value\":true,"},
      {"Ratio", WT_FLOAT32, 32, "\"value\":0.25,"}, {"Name", WT_CHAR, 5, "\"value\":\"abc\","},
      {"Small@1", WT_CHAR, 1, "\"value\":\"A\","},   {"Small", WT_UINT8, 8, "\"value\":65,"},
      // A TIME is the runtime's 4 bytes of milliseconds, its neighbour's bytes no part of it.
      {"Wait", WT_TIME, 32, "\"value\":500,"},     {"After", WT_TIME, 32, "\"value\":7,"},
  };
  for (const Case& c : cases) {
    WebVar v{};
    ASSERT_EQ(tovia_parse_parameterized_variable(c.name, &v), 1) << c.name;
    EXPECT_EQ(v.dataType, c.type) << c.name;
    EXPECT_EQ(v.width, c.width) << c.name;
    EXPECT_EQ(v.ref >> 30, 3u) << c.name;
    void* id = nullptr;
    u32 flag = 0, error = 0;
    tovia_subscribe_data_cb(nullptr, nullptr, c.name, &id, &flag, &error);
    ASSERT_EQ(error, 0u) << c.name;
    EXPECT_NE(Call(false, c.name).find(c.read), std::string::npos) << c.name << " " << Call(false, c.name);
  }
  for (const char* bad : {"Nothing", "Count.32", "Count@99", "Name.1", "@R_0_0_INT16"}) {
    WebVar v{};
    EXPECT_EQ(tovia_parse_parameterized_variable(bad, &v), 0) << bad;
  }
  EXPECT_EQ(Call(true, "Count", "-9"), "{\"error\":0}");
  EXPECT_EQ(T5Map_GetLongValue(d.p(), T5Map_GetBySymbol(d.p(), "Count")), -9);
  EXPECT_EQ(Call(true, "Name", "xyz"), "{\"error\":0}");
  EXPECT_NE(Call(false, "Name").find("\"value\":\"xyz\""), std::string::npos);
  EXPECT_EQ(Call(true, "Name", "toolong"), "{\"error\":304,\"errorstring\":\"Buffer overflow\"}");
  EXPECT_EQ(Call(true, "Wait", "1000"), "{\"error\":0}");
  EXPECT_EQ(T5Map_GetLongValue(d.p(), T5Map_GetBySymbol(d.p(), "Wait")), 1000);
  EXPECT_EQ(T5Map_GetLongValue(d.p(), T5Map_GetBySymbol(d.p(), "After")), 7);
  EXPECT_EQ(Call(true, "Wait", "4294967296"), "{\"error\":10000,\"errorstring\":\"Invalid Data\"}");
}

// The running application changes under subscribed names (an on-line change that
// moves variables and drops one): each name reads and writes the variable of that name
// in the new application, and a name it lacks answers an error.
TEST(WebVarsIec, NamesFollowTheRunningApplication) {
  BuiltDB a{Assemble(kApp)};
  BuiltDB b{Assemble(R"(app Web
var Added DINT = 5
var Count DINT = 11
var Name STRING cap 8 = "longer"
var Flag BOOL = FALSE
task Main P
program P
  ADD Count Count 0
end
)")};
  ASSERT_EQ(a.result, 0u);
  ASSERT_EQ(b.result, 0u);
  const Running running(a.p());
  for (const char* name : {"Count", "Name", "Ratio", "Flag"}) {
    void* id = nullptr;
    u32 flag = 0, error = 0;
    tovia_subscribe_data_cb(nullptr, nullptr, name, &id, &flag, &error);
    ASSERT_EQ(error, 0u) << name;
  }
  EXPECT_NE(Call(false, "Count").find("\"value\":7,"), std::string::npos) << Call(false, "Count");
  pDB = b.p();
  struct Case {
    const char* name;
    const char* read;
  } cases[] = {
      {"Count", "\"value\":11,"}, {"Name", "\"value\":\"longer\","}, {"Flag", "\"value\":false,"},
  };
  for (const Case& c : cases) EXPECT_NE(Call(false, c.name).find(c.read), std::string::npos) << c.name << " " << Call(false, c.name);
  EXPECT_NE(Call(false, "Ratio").find("301"), std::string::npos) << Call(false, "Ratio");
  EXPECT_NE(Call(true, "Ratio", "1.5").find("301"), std::string::npos);
  EXPECT_EQ(Call(true, "Count", "-4"), "{\"error\":0}");
  EXPECT_EQ(T5Map_GetLongValue(b.p(), T5Map_GetBySymbol(b.p(), "Count")), -4);
  EXPECT_EQ(T5Map_GetLongValue(b.p(), T5Map_GetBySymbol(b.p(), "Added")), 5);  // the old place of Count
  EXPECT_EQ(Call(true, "Name", "eight ch"), "{\"error\":0}");  // the new capacity
  EXPECT_NE(Call(false, "Name").find("\"value\":\"eight ch\""), std::string::npos) << Call(false, "Name");
  // Back to the first application: the names bind there again.
  pDB = a.p();
  EXPECT_NE(Call(false, "Ratio").find("\"value\":0.25,"), std::string::npos) << Call(false, "Ratio");
}

// While another thread holds the IEC view (the main thread replacing the application),
// register names are read, written and subscribed without waiting, and the round-robin
// check passes over a watched IEC name instead of waiting for it; an IEC name's read is
// answered once the view is let go. The web calls run on a thread of their own, so that
// a wait fails the test instead of hanging it.
TEST(WebVarsIec, RegisterNamesNeverWaitForTheIecView) {
  BuiltDB d{Assemble(kApp)};
  ASSERT_EQ(d.result, 0u);
  const Running running(d.p());
  for (const char* name : {"Count", "@R_300_0_INT16"}) {
    void* id = nullptr;
    u32 flag = 0, error = 0;
    tovia_subscribe_data_cb(nullptr, nullptr, name, &id, &flag, &error);
    ASSERT_EQ(error, 0u) << name;
  }
  std::promise<void> held, release;
  std::thread holder([&] {
    IecViewLock view;
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::atomic<bool> registersDone{false}, iecDone{false};
  std::string wrote, read, iec;
  u32 subscribed = 1;
  std::thread web([&] {
    wrote = Call(true, "@R_300_0_INT16", "5");
    read = Call(false, "@R_300_0_INT16");
    void* id = nullptr;
    u32 flag = 0;
    tovia_subscribe_data_cb(nullptr, nullptr, "@R_301_0_INT16", &id, &flag, &subscribed);
    for (int i = 0; i < 6; ++i) tovia_automatic_update_variables();  // every record, twice
    registersDone = true;
    iec = Call(false, "Count");
    iecDone = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return registersDone.load(); }, std::chrono::seconds(20)));
  release.set_value();
  holder.join();
  EXPECT_TRUE(WaitUntil([&] { return iecDone.load(); }));
  web.join();
  EXPECT_EQ(wrote, "{\"error\":0}");
  EXPECT_NE(read.find("\"value\":5,"), std::string::npos) << read;
  EXPECT_EQ(subscribed, 0u);
  EXPECT_NE(iec.find("\"value\":7,"), std::string::npos) << iec;
}

}  // namespace
