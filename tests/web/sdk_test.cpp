// The web server SDK in process: JSON tokens, the request engine fed with raw
// request bytes, sessions and their queues, and the connection layer on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/iobatch.h"
#include "support/free_port.h"
#include "support/wait_until.h"
#include "web/sdk/tovia_sdk.h"

namespace {

std::string Flatten(tovia_buffer* chain) {
  std::string s;
  for (tovia_buffer* r = chain; r;) {
    for (tovia_buffer* p = r; p; p = p->chained) s.append(reinterpret_cast<char*>(p->data), p->length);
    tovia_buffer* n = r->next;
    tovia_buffer_return(r);
    r = n;
  }
  return s;
}

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string Post(const std::string& method, const std::string& body, const std::string& xtovia = "") {
  std::string r = "POST /Tovia/?" + method + " HTTP/1.0\r\n";
  if (!xtovia.empty()) r += "X-Tovia: " + xtovia + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

std::vector<std::string> g_logged;

class Sdk : public ::testing::Test {
 protected:
  void SetUp() override {
    tovia_server_initialize();
    g_logged.clear();
    tovia_server_set_error_logging_cb([](const char* t) { g_logged.push_back(t); });
    tovia_server_options().feature_level = 2;
  }
  void TearDown() override {
    tovia_server_clear();
    tovia_server_free();
    tovia_buffer_return(pending_);
  }
  // The responses to raw bytes, concatenated; *rc the splitter's result.
  std::string Feed(const std::string& raw, int* rc = nullptr) {
    tovia_buffer* in = tovia_buffer_get(TB_MEMORY, static_cast<u32>(raw.size()) + 1, 1u << 24, 0);
    tovia_buffer_put_data(in, raw.data(), static_cast<u32>(raw.size()));
    tovia_buffer* resp = nullptr;
    const int r = tovia_engine_handle_data(nullptr, &pending_, in, &resp);
    if (rc) *rc = r;
    tovia_buffer_return(in);
    return Flatten(resp);
  }
  tovia_buffer* pending_ = nullptr;
};

// ---------------------------------------------------------------- JSON

TEST(Json, TokensAsTheWriterPutsThem) {
  auto str = [](const std::string& in) {
    const u32 n = tovia_json_put_string(nullptr, 0, in.data(), static_cast<i32>(in.size()));
    std::string out(n, '?');
    EXPECT_EQ(tovia_json_put_string(reinterpret_cast<u8*>(out.data()), n, in.data(), static_cast<i32>(in.size())), n);
    return out;
  };
  EXPECT_EQ(str("\"/\x01"), "\"\\\"\\/\\u0001\"");
  EXPECT_EQ(str("a\tb\n\\"), "\"a\\tb\\n\\\\\"");
  EXPECT_EQ(str("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");  // UTF-8 stays
  EXPECT_EQ(str("\xE9t\xE9"), "\"\\u00e9t\\u00e9\"");            // Latin-1 bytes become code points
  EXPECT_EQ(str("\xC3"), "\"\\u00c3\"");                        // a cut sequence too
  struct Case {
    double v;
    const char* want;
  } reals[] = {{1e300, "1e+300"}, {NAN, "null"}, {INFINITY, "null"}, {0.5, "0.5"}, {-3, "-3"}};
  for (const Case& c : reals) {
    char b[40] = {};
    const u32 n = tovia_json_put_real(reinterpret_cast<u8*>(b), sizeof b, c.v);
    EXPECT_EQ(std::string(b, n), c.want);
  }
  struct Stamp {
    u32 s, us;
    const char* want;
  } stamps[] = {{1700000000, 0, "1700000000000"}, {1, 500000, "1500"}, {0, 1500, "1.500"}, {2, 1, "2000.001"}};
  for (const Stamp& c : stamps) {
    char b[40] = {};
    const u32 n = tovia_json_put_timestamp(reinterpret_cast<u8*>(b), sizeof b, c.s, c.us);
    EXPECT_EQ(std::string(b, n), c.want) << c.s << " " << c.us;
  }
  struct Int {
    i64 v;
    int isUnsigned;
    const char* want;
  } ints[] = {{0, 0, "0"},
              {-7, 0, "-7"},
              {INT64_MIN, 0, "-9223372036854775808"},
              {INT64_MAX, 0, "9223372036854775807"},
              {-1, 1, "18446744073709551615"},
              {4294967295, 1, "4294967295"}};
  for (const Int& c : ints) {
    char b[40] = {};
    const u32 n = tovia_json_put_integer(reinterpret_cast<u8*>(b), sizeof b, c.v, c.isUnsigned);
    EXPECT_EQ(std::string(b, n), c.want) << c.v;
    EXPECT_EQ(tovia_json_put_integer(nullptr, 0, c.v, c.isUnsigned), n);
  }
  char small[3] = {'x', 'x', 'x'};
  EXPECT_EQ(tovia_json_put_string(reinterpret_cast<u8*>(small), sizeof small, "abcdef", -1), 8u);  // count, nothing written
  EXPECT_EQ(std::string(small, 3), "xxx");
  EXPECT_EQ(tovia_json_put_delimiter(nullptr, 0, 9), 0u);
}

TEST(Buffers, ReturnedTwiceIsLoggedAndThePoolStaysWhole) {
  tovia_server_initialize();
  std::vector<std::string> logged;
  static std::vector<std::string>* sink;
  sink = &logged;
  tovia_server_set_error_logging_cb([](const char* t) { sink->push_back(t); });
  // The sink lives in this test only: no later test may log into it.
  struct Unhook {
    ~Unhook() { tovia_server_set_error_logging_cb(nullptr); }
  } unhook;
  tovia_buffer* b = tovia_buffer_get(TB_MEMORY, 8192, 1 << 20, 0);
  ASSERT_NE(b, nullptr);
  const u32 pooled = tovia_buffer_pool_count();
  tovia_buffer_return(b);
  tovia_buffer_return(b);
  EXPECT_EQ(tovia_buffer_pool_count(), pooled + 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "DEBUG: Tried to free already freed buffer");
  tovia_buffer* again = tovia_buffer_get(TB_MEMORY, 0, 16, 0);
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->data, nullptr);  // more than 4096 bytes were freed on return
  EXPECT_EQ(tovia_buffer_grow(again, 17), 1);
  EXPECT_TRUE(tovia_buffer_is_overflowed(again));
  tovia_buffer_return(again);
  const char* text;
  tovia_get_error_strings(462, &text, nullptr);
  EXPECT_STREQ(text, "The nonce was already used - reply attack?");
  tovia_get_error_strings(12345, &text, nullptr);
  EXPECT_STREQ(text, "Cannot convert error code to an error string");
}

// ---------------------------------------------------------------- engine

TEST_F(Sdk, RequestLinesAndDispatchErrors) {
  struct Case {
    std::string raw;
    const char* status;
    const char* body;  // a part of the body
  } cases[] = {
      {Post("read", "address[]=a"), "HTTP/1.0 200 OK", "{\"error\":454,\"errorstring\":\"X-Tovia is missing\"}"},
      {Post("reads", ""), "HTTP/1.0 200 OK", "{\"error\":300,\"errorstring\":\"Unknown method\"}"},
      {Post("rea", ""), "HTTP/1.0 200 OK", "{\"error\":300,"},
      {Post("queryfilter", "", "") , "HTTP/1.0 200 OK", "{\"error\":454,"},
      {"POST /Tovia/read<b> HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found",
       "<p>Requested Entity: /Tovia/read&lt;b&gt;</p>"},
      {"POST /other/?read HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", "/other/?read"},
      {"GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", "/index.html"},
      {"PUT / HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Invalid method", "<h1>Invalid method</h1>"},
      {"X / HTTP/1.0\r\n\r\n", "HTTP/1.0 500 No recognizable method found in request", ""},
      {Post("login", "", ""), "HTTP/1.0 200 OK", "454"},
  };
  for (const Case& c : cases) {
    const std::string r = Feed(c.raw);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status) << c.raw;
    EXPECT_NE(Body(r).find(c.body), std::string::npos) << r;
  }
  tovia_server_options().feature_level = 1;
  EXPECT_NE(Feed(Post("queryfilter", "")).find("\"error\":300"), std::string::npos);  // above the level
  const std::string head = Feed("HEAD /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos);
  EXPECT_EQ(Body(head), "");
}

TEST_F(Sdk, AuthorizationChallenges) {
  tovia_options& o = tovia_server_options();
  o.realm = "Tovia";
  struct Case {
    u32 method;
    const char* want;
  } cases[] = {{1, "HTTP/1.0 401 Authorization Required\r\n"}, {2, "HTTP/1.0 401 Authorization Required\r\n"},
               {4, "HTTP/1.0 401 Authorization Required\r\n"}, {7, "HTTP/1.0 500 Internal error - HTTP auth needed and not supported\r\n"}};
  for (const Case& c : cases) {
    o.auth_method = c.method;
    const std::string r = Flatten(tovia_auth_generate_401_response(0, nullptr));
    EXPECT_EQ(r.rfind(c.want, 0), 0u) << r;
    if (c.method == 7) continue;
    EXPECT_NE(r.find("Content-Length: 126\r\n"), std::string::npos);
    EXPECT_EQ(Body(r).size(), 126u);
  }
  o.auth_method = 2;
  const std::string d = Flatten(tovia_auth_generate_401_response(0, ", stale=true"));
  const size_t at = d.find("WWW-Authenticate: Digest realm=\"Tovia\", domain=\"/\", nonce=\"");
  ASSERT_NE(at, std::string::npos) << d;
  const std::string nonce = d.substr(d.find("nonce=\"") + 7, 32);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  EXPECT_NE(d.find("\", algorithm=MD5, qop=\"auth\", stale=true\r\n"), std::string::npos) << d;
  o.auth_method = 1;
  EXPECT_NE(Flatten(tovia_auth_generate_401_response(0, nullptr)).find("WWW-Authenticate: Basic realm=\"Tovia\"\r\n"),
            std::string::npos);
}

TEST_F(Sdk, InfoMembersInOrder) {
  tovia_server_options().server_name = "Tovia_server";
  const std::string body = Body(Feed(Post("info", "")));
  EXPECT_EQ(body,
            "{\"loginmethod\":\"none\",\"encryptionmodulus\":\"\",\"encryptionexponent\":\"\",\"certificationlevel\":"
            "\"scada\",\"features\":[\"session\",\"read\",\"write\",\"browsertime\"],\"longpollsupport\":true,"
            "\"securitysupport\":true,\"maxtimeout\":60,\"vendorinfo\":\"\",\"servername\":\"Tovia_server\"}");
  tovia_server_options().feature_level = 0;
  EXPECT_NE(Body(Feed(Post("info", ""))).find("\"features\":[\"read\",\"write\",\"browsertime\"]"), std::string::npos);
}

// The info answer is kept whole between requests: byte for byte it stays the JSON
// envelope of the info body, for either keep-alive choice, across a new second of
// the clock, a new software name and a changed option.
u64 g_utc = 1700000000;
TEST_F(Sdk, InfoAnswerFollowsItsHeadAndBody) {
  tovia_set_utc_clock([] { return g_utc; });
  tovia_options& o = tovia_server_options();
  o.server_name = "Tovia_server";
  const std::function<void()> steps[] = {
      [] {},
      [] { ++g_utc; },
      [&] { o.software = "Other/1.0"; },
      [&] { o.timeout = 120; },
      [&] { o.longpoll = 0; },
  };
  for (size_t k = 0; k < std::size(steps); ++k) {
    steps[k]();
    std::string body(tovia_engine_write_handle_info_request(nullptr, 0), '?');
    tovia_engine_write_handle_info_request(reinterpret_cast<u8*>(body.data()), static_cast<u32>(body.size()));
    for (int keep : {0, 1}) {
      tovia_buffer* content = tovia_buffer_get(TB_MEMORY, static_cast<u32>(body.size()), 1u << 20, 0);
      tovia_buffer_put_data(content, body.data(), static_cast<u32>(body.size()));
      const std::string want = Flatten(tovia_engine_construct_json_response(content, keep));
      const std::string ask = keep ? "POST /Tovia/?info HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"
                                   : Post("info", "");
      // Twice: the answer written and the answer kept.
      for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(Feed(ask), want) << "step " << k << " keep-alive " << keep;
    }
  }
  EXPECT_NE(Feed(Post("info", "")).find("\"maxtimeout\":120,"), std::string::npos);
  tovia_set_utc_clock(nullptr);
}

TEST_F(Sdk, StreamSplitting) {
  int rc = 0;
  // Two pipelined requests in one read: both answered, in order.
  std::string two = Feed(Post("info", "") + Post("reads", ""), &rc);
  EXPECT_EQ(rc, 0);
  const size_t first = two.find("certificationlevel"), second = two.find("\"error\":300");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // A whole request and the start of the next in one read: the first is answered,
  // the rest waits for its end.
  const std::string next = Post("info", "");
  const std::string answered = Feed(Post("reads", "") + next.substr(0, 10));
  EXPECT_NE(answered.find("\"error\":300"), std::string::npos);
  EXPECT_EQ(answered.find("certificationlevel"), std::string::npos);
  EXPECT_NE(Feed(next.substr(10)).find("certificationlevel"), std::string::npos);
  // Half a request waits for the rest.
  const std::string whole = Post("reads", "abc=1");
  EXPECT_EQ(Feed(whole.substr(0, 20)), "");
  EXPECT_EQ(Feed(whole.substr(20, whole.size() - 22)), "");
  EXPECT_NE(Feed(whole.substr(whole.size() - 2)).find("\"error\":300"), std::string::npos);
  // Without Content-Length there is no body: what follows is the next request.
  const std::string r = Feed("POST /Tovia/?reads HTTP/1.0\r\n\r\n" + Post("info", ""));
  EXPECT_NE(r.find("\"error\":300"), std::string::npos);
  EXPECT_NE(r.find("certificationlevel"), std::string::npos);
  // Content-Length above the request maximum, or negative: the connection closes.
  for (const char* len : {"131073", "-1", "x"}) {
    Feed(std::string("POST /Tovia/?info HTTP/1.0\r\nContent-Length: ") + len + "\r\n\r\n", &rc);
    EXPECT_EQ(rc, -1) << len;
    tovia_buffer_return(pending_);
    pending_ = nullptr;
  }
  // A head that never ends is not buffered without bound.
  Feed("POST /Tovia/?info HTTP/1.0\r\nX: " + std::string(80000, 'a'), &rc);
  EXPECT_EQ(rc, -1);
}

// Read and write callbacks that record what they were handed.
std::vector<std::vector<std::string>> g_batches;
std::vector<u32> g_indexes;
std::vector<std::pair<std::string, std::string>> g_pairs;

TEST_F(Sdk, ReadBatchesAndWritePairs) {
  tovia_server_options().feature_level = 0;  // no session needed
  g_batches.clear();
  g_indexes.clear();
  tovia_server_set_basic_callbacks_multi(
      [](tovia_request_context* ctx, void*, const char** list) {
        g_batches.emplace_back();
        g_indexes.push_back(ctx->item_index);
        for (; *list; ++list) {
          g_batches.back().push_back(*list);
          tovia_data_value v{};
          v.type = TV_STRING;
          v.v.s = *list;
          tovia_data_read_return(ctx, &v, nullptr, 0, nullptr, nullptr, 0);
        }
      },
      [](tovia_request_context* ctx, void*, const char** a, const char** v, const u32*) {
        for (u32 i = 0; a[i]; ++i) {
          g_pairs.push_back({a[i], v[i]});
          tovia_data_write_return(ctx, i ? 301 : 0);
        }
      });
  std::string body;
  for (int i = 0; i < 70; ++i) body += (i ? "&" : "") + std::string("address[]=n") + std::to_string(i);
  const std::string r = Body(Feed(Post("read", body)));
  ASSERT_EQ(g_batches.size(), 3u);
  EXPECT_EQ(g_batches[0].size(), 32u);
  EXPECT_EQ(g_batches[1].size(), 32u);
  EXPECT_EQ(g_batches[2].size(), 6u);
  EXPECT_EQ(g_indexes, (std::vector<u32>{0, 32, 64}));
  EXPECT_EQ(g_batches[2][5], "n69");
  EXPECT_EQ(r.substr(0, 35), "{\"result\":[{\"value\":\"n0\",\"error\":0}");
  EXPECT_NE(r.find(",{\"value\":\"n69\",\"error\":0}]}"), std::string::npos);
  EXPECT_EQ(Body(Feed(Post("read", "x=1"))), "{\"result\":[]}");
  g_pairs.clear();
  const std::string w = Body(Feed(Post("write", "address[]=a&value[]=1&address[]=b&value[]=%32&address[]=c")));
  EXPECT_EQ(g_pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(w, "{\"result\":[{\"error\":0},{\"error\":301,\"errorstring\":\"Address not found\"}]}");
  tovia_server_set_basic_callbacks_multi(nullptr, nullptr);
  EXPECT_NE(Body(Feed(Post("read", "address[]=a"))).find("\"error\":502"), std::string::npos);
  EXPECT_NE(Body(Feed(Post("write", "address[]=a&value[]=1"))).find("\"error\":503"), std::string::npos);
  EXPECT_EQ(Body(Feed(Post("listprocessimage", ""))), "{\"result\":[]}");
}

// ---------------------------------------------------------------- sessions

struct Client {
  std::string id, secret;
  u32 cnonce = 1;
  std::string Header(u32 n) {
    const std::string t = id + ":" + secret + ":" + std::to_string(n);
    char d[33];
    tovia_md5_hex(t.data(), t.size(), d);
    return "sessionid=\"" + id + "\", cnonce=\"" + std::to_string(n) + "\", digest=\"" + d + "\"";
  }
  std::string Next() { return Header(cnonce++); }
};

std::string Field(const std::string& body, const std::string& key) {
  const size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  size_t v = at + key.size() + 3;
  if (body[v] == '"') return body.substr(v + 1, body.find('"', v + 1) - v - 1);
  return body.substr(v, body.find_first_of(",}", v) - v);
}

tovia_sub_item* g_item = nullptr;
u32 g_unsubscribed = 0;

class Sessions : public Sdk {
 protected:
  void SetUp() override {
    Sdk::SetUp();
    g_item = nullptr;
    g_unsubscribed = 0;
    tovia_server_set_advanced_callbacks(
        [](tovia_sub_item* item, void*, const char* address, void** id, u32* flag, u32* error) {
          if (std::strcmp(address, "bad") == 0) {
            *error = 301;
            return;
          }
          g_item = item;
          *id = item;
          *flag = 1;
          tovia_data_value v{};
          v.type = TV_INT32;
          v.v.i32v = 7;
          tovia_data_notify(item, &v, nullptr, 0, nullptr, nullptr);
        },
        [](void*, u32*) { ++g_unsubscribed; });
  }
  Client Create() {
    Client c;
    const std::string b = Body(Feed(Post("createsession", "user=&timeout=100000")));
    c.id = Field(b, "sessionid");
    c.secret = Field(b, "secret");
    return c;
  }
  std::string Ask(Client& c, const std::string& method, const std::string& body) {
    return Body(Feed(Post(method, body, c.Next())));
  }
};

TEST_F(Sessions, CreateCheckAndLimits) {
  Client a = Create();
  ASSERT_EQ(a.id, "00000001");
  EXPECT_EQ(a.secret.size(), 32u);
  EXPECT_NE(Body(Feed(Post("createsession", "user=x&timeout=0"))).find("\"timeout\":1"), std::string::npos);
  EXPECT_NE(Body(Feed(Post("createsession", "timeout=5"))).find("\"error\":457"), std::string::npos);
  Create();
  Create();
  EXPECT_NE(Body(Feed(Post("createsession", "user=x"))).find("\"error\":450"), std::string::npos);
  // The counter: reused, too old, or far ahead is refused; a little behind and unused passes.
  struct Step {
    u32 cnonce;
    const char* want;
  } steps[] = {{10, "\"error\":502"}, {10, "\"error\":462"}, {7, "\"error\":502"}, {7, "\"error\":462"},
               {2, "\"error\":462"},  {70000, "\"error\":462"}, {11, "\"error\":502"}};
  for (const Step& s : steps)
    EXPECT_NE(Body(Feed(Post("read", "", a.Header(s.cnonce)))).find(s.want), std::string::npos) << s.cnonce;
  struct Bad {
    std::string header;
    const char* want;
  } bad[] = {{"sessionid=\"00000001\"", "\"error\":453"},
             {"sessionid=\"000000ff\", cnonce=\"1\", digest=\"00\"", "\"error\":451"},
             {"sessionid=\"00000001\", cnonce=\"12\", digest=\"0123\"", "\"error\":403"},
             {a.Header(20) + ", servername=\"far\"", "\"error\":601"}};
  for (const Bad& b : bad) EXPECT_NE(Body(Feed(Post("read", "", b.header))).find(b.want), std::string::npos) << b.header;
  EXPECT_NE(Body(Feed(Post("deletesession", "", a.Header(30)))).find("\"result\":0"), std::string::npos);
  EXPECT_NE(Body(Feed(Post("read", "", a.Header(31)))).find("\"error\":451"), std::string::npos);
  EXPECT_EQ(tovia_engine_session_count(), 3u);
}

TEST_F(Sessions, SubscribeMergePublishAndUnsubscribe) {
  Client a = Create();
  Client b = Create();
  EXPECT_EQ(Ask(a, "createsubscription", ""), "{\"result\":{\"subscriptionid\":1}}");
  EXPECT_EQ(Ask(a, "subscribedata", "subscriptionid=9&address[]=x"), "{\"error\":459,\"errorstring\":\"Subscription id not found\"}");
  EXPECT_EQ(Ask(a, "subscribedata", "subscriptionid=1&address[]=x&address[]=bad&address[]=x"),
            "{\"result\":[{\"error\":0},{\"error\":301,\"errorstring\":\"Address not found\"},{\"error\":465,"
            "\"errorstring\":\"Subscribed data item already subscribed in this frame\"}]}");
  ASSERT_NE(g_item, nullptr);
  tovia_sub_item* item = g_item;
  // A second page subscribes the same item: it joins and gets the first value too.
  Ask(b, "createsubscription", "");
  Ask(b, "subscribedata", "subscriptionid=1&address[]=x");
  EXPECT_EQ(g_item, item);
  EXPECT_EQ(tovia_subscription_item_count(), 1u);
  // Two changes before a publish leave one entry, holding the second value.
  for (int v : {8, 9}) {
    tovia_data_value d{};
    d.type = TV_INT32;
    d.v.i32v = v;
    const tovia_timestamp ts{1, 500000};
    tovia_data_notify(item, &d, &ts, 0, nullptr, nullptr);
  }
  EXPECT_EQ(Ask(a, "publish", "maxitems=5&longpoll=0"),
            "{\"result\":[{\"subscriptionids\":[1],\"address\":\"x\",\"value\":9,\"timestamp\":1500,\"error\":0}],"
            "\"remaining\":0}");
  EXPECT_EQ(Ask(a, "publish", "longpoll=0"), "{\"result\":[],\"remaining\":0}");
  EXPECT_NE(Ask(b, "publish", "longpoll=0").find("\"value\":9"), std::string::npos);
  EXPECT_EQ(Ask(a, "unsubscribedata", "subscriptionid=1&address[]=x&address[]=y"),
            "{\"result\":[{\"error\":0},{\"error\":460,\"errorstring\":\"Subscribed data item not found\"}]}");
  EXPECT_EQ(g_unsubscribed, 0u);  // the other page still has it
  EXPECT_EQ(Ask(b, "deletesubscription", "subscriptionid=1"), "{\"result\":0}");
  EXPECT_EQ(g_unsubscribed, 1u);
  EXPECT_EQ(tovia_subscription_item_count(), 0u);
}

TEST_F(Sessions, RemainingCountsWhatIsLeftAndTheQueueIsBounded) {
  tovia_server_options().queue_limit = 5;
  Client a = Create();
  Ask(a, "createsubscription", "");
  std::string body = "subscriptionid=1";
  for (int i = 0; i < 7; ++i) body += "&address[]=v" + std::to_string(i);
  Ask(a, "subscribedata", body);
  ASSERT_EQ(g_logged.size(), 1u);  // the sixth and seventh first values overflowed: logged once
  EXPECT_EQ(g_logged[0], "Publish queue overflow on session 00000001 (5 items)");
  const std::string p = Ask(a, "publish", "maxitems=2");
  EXPECT_NE(p.find("\"remaining\":3}"), std::string::npos) << p;
  EXPECT_NE(p.find("\"address\":\"v1\""), std::string::npos);
}

TEST_F(Sessions, ExpiryByInactivity) {
  static u64 now = 1000;
  tovia_set_monotonic_clock([] { return now; });
  Client a = Create();
  EXPECT_NE(Body(Feed(Post("createsession", "user=&timeout=10"))).find("\"timeout\":10"), std::string::npos);
  now += 11;
  tovia_engine_idle_tick(now);
  EXPECT_EQ(tovia_engine_session_count(), 1u);
  ASSERT_FALSE(g_logged.empty());
  EXPECT_EQ(g_logged.back(), "Expiring session 00000002 due to session (inactivity) timeout from webpage's");
  now += 200;
  tovia_engine_idle_tick(now);
  EXPECT_EQ(tovia_engine_session_count(), 0u);
  tovia_set_monotonic_clock(nullptr);
}

// Four forgotten sessions do not shut other pages out: with every place taken, a
// new page takes the place of a session never used since its creation once it
// has been silent ten seconds, the oldest first. A page that polls keeps its
// session through the silences between its polls; a used session gives its
// place only once silent a minute, and until then a new page is told 450.
TEST_F(Sessions, ANewPageTakesThePlaceOfAForgottenSessionNotOfAPollingOne) {
  static u64 now = 1000;
  tovia_set_monotonic_clock([] { return now; });
  struct Restore {
    ~Restore() { tovia_set_monotonic_clock(nullptr); }
  } restore;
  Client a = Create();
  EXPECT_EQ(Ask(a, "publish", "longpoll=0"), "{\"result\":[],\"remaining\":0}");  // a is used
  now = 1003;
  Client b = Create(), c = Create(), d = Create();
  const auto create = [&] { return Body(Feed(Post("createsession", "user=x"))); };
  now = 1008;  // a silent 8 s, b, c, d 5 s: not yet
  EXPECT_NE(create().find("\"error\":450"), std::string::npos);
  now = 1014;  // a silent 14 s, b, c, d 11 s: the unused ones go, oldest first
  Client* gone[] = {&b, &c, &d};
  std::vector<Client> pages;
  for (Client* g : gone) {
    pages.push_back(Create());
    EXPECT_EQ(pages.back().id, "0000000" + std::to_string(pages.size() + 4));
    EXPECT_NE(Ask(*g, "read", "").find("\"error\":451"), std::string::npos) << g->id;
    EXPECT_EQ(Ask(pages.back(), "publish", "longpoll=0"), "{\"result\":[],\"remaining\":0}");  // used
  }
  EXPECT_EQ(g_logged.front(), "Session 00000002 gives its place to a new one (silent 11 s)");
  // Used sessions keep their places through the silences of polling pages: a,
  // silent 28 s and then 59 s, and the new ones; the next page is told 450.
  for (const u64 t : {u64{1028}, u64{1000 + CONN_KEEP_MS / 1000 - 1}}) {
    now = t;
    EXPECT_NE(create().find("\"error\":450"), std::string::npos) << "a used session silent " << t - 1000 << " s gave way";
  }
  EXPECT_EQ(Ask(pages.front(), "publish", "longpoll=0"), "{\"result\":[],\"remaining\":0}");
  // Silent a minute, a gives its place.
  now = 1000 + CONN_KEEP_MS / 1000;
  EXPECT_NE(create().find("\"sessionid\":\"00000008\""), std::string::npos);
  EXPECT_NE(Ask(a, "read", "").find("\"error\":451"), std::string::npos);
  EXPECT_EQ(tovia_engine_session_count(), 4u);
}

// ---------------------------------------------------------------- connections

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u16>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Below the range the system hands out by itself: see free_port.h.
int FreePort() { return FreeLoopbackPort(SOCK_STREAM); }

TEST_F(Sdk, ElevenHundredConnectionsAreAllServed) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2400) GTEST_SKIP() << "needs 2400 descriptors";
  tovia_options& o = tovia_server_options();
  o.http_port = FreePort();
  o.https_port = 0;
  ASSERT_EQ(tovia_server_prepare(), 0);
  ASSERT_EQ(tovia_server_mainloop(), 0);
  constexpr int kConns = 1100;
  std::vector<int> fds;
  std::string req = "POST /Tovia/?reads HTTP/1.0\r\n\r\n";
  for (int i = 0; i < kConns; ++i) {
    fds.push_back(Connect(o.http_port));
    // Accepted as they come, so the backlog never fills.
    tovia_comm_mainloop_accept_conn();
  }
  ASSERT_TRUE(WaitUntil([&] {
    tovia_comm_mainloop_accept_conn();
    return tovia_comm_active_count() == kConns;
  }));
  for (int fd : fds) ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::vector<std::string> got(kConns);
  std::vector<bool> closed(kConns);
  int done = 0;
  ASSERT_TRUE(WaitUntil([&] {
    tovia_comm_mainloop_accept_conn();
    for (int i = 0; i < kConns; ++i) {
      if (closed[i]) continue;
      char buf[1024];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) got[i].append(buf, n);
      if (n == 0) {
        closed[i] = true;
        ++done;
      }
    }
    return done == kConns;
  }));
  for (int i = 0; i < kConns; ++i) {
    EXPECT_NE(got[i].find("\"error\":300"), std::string::npos) << i;
    ::close(fds[i]);
  }
  ASSERT_TRUE(WaitUntil([&] {
    tovia_comm_mainloop_accept_conn();
    return tovia_comm_active_count() == 0;
  }));
  tovia_comm_mainloop_exit();
}


// The connection layer on loopback with the SDK clock in the test's hand: the cap
// on connections, the one that gives way to a new client, the idle time-out and
// running out of descriptors.
class Conns : public Sessions {
 protected:
  static inline u64 now = 1000;
  void SetUp() override {
    Sessions::SetUp();
    now = 1000;
    tovia_set_monotonic_clock([] { return now; });
    tovia_options& o = tovia_server_options();
    o.http_port = FreePort();
    o.https_port = 0;
    o.timeout = 600;  // long polls wait 300 s: no answer comes during a test
    o.idle_timeout = 0;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    tovia_comm_mainloop_exit();
    tovia_set_monotonic_clock(nullptr);
    Sessions::TearDown();
  }
  void Start() {
    ASSERT_EQ(tovia_server_prepare(), 0);
    ASSERT_EQ(tovia_server_mainloop(), 0);
  }
  // A client whose connection the kernel has completed: it waits in the listener's
  // queue before the next pass, so what that pass does with it (or must not do) is
  // not left to when the loopback handshake ends.
  int Open() {
    const u32 queued = Queued();
    fds_.push_back(Connect(tovia_server_options().http_port));
    EXPECT_TRUE(WaitUntil([&] { return Queued() > queued; })) << "the connection never reached the listener";
    return fds_.back();
  }
  // Connections waiting in the HTTP listener's queue (a listening socket's TCP_INFO
  // holds its accept queue's length).
  static u32 Queued() {
    tcp_info info{};
    socklen_t n = sizeof info;
    if (::getsockopt(tovia_comm_listener(0), IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return 0;
    return info.tcpi_unacked;
  }
  static int Pass() { return tovia_comm_mainloop_accept_conn(); }
  // Passes until `n` connections are open.
  static bool Active(u32 n) {
    return WaitUntil([&] {
      Pass();
      return tovia_comm_active_count() == n;
    });
  }
  // What the server sent on `fd` until the answer's body is whole; "" when it closed first.
  static std::string Answer(int fd) {
    std::string got;
    WaitUntil([&] {
      Pass();
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      const size_t head = got.find("\r\n\r\n"), cl = got.find("Content-Length: ");
      return n == 0 || (head != std::string::npos && cl != std::string::npos &&
                        got.size() >= head + 4 + std::stoul(got.substr(cl + 16)));
    });
    return got;
  }
  // The server closed `fd` (end of stream or reset).
  static bool Closed(int fd) {
    return WaitUntil([&] {
      Pass();
      char c;
      const ssize_t n = ::recv(fd, &c, 1, 0);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
  }
  // Open and not closed by the server: nothing to read yet.
  static bool IsOpen(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  static void Send(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  static std::string KeepAlive(const std::string& method, const std::string& body, const std::string& xtovia = "") {
    std::string r = Post(method, body, xtovia);
    return r.insert(r.find("\r\n") + 2, "Connection: keep-alive\r\n");
  }
  // A keep-alive connection that asked for info and got it: heard from at `now`.
  int Answered() {
    const int fd = Open();
    const u32 before = tovia_comm_active_count();
    EXPECT_TRUE(Active(before + 1));
    Send(fd, KeepAlive("info", ""));
    EXPECT_NE(Answer(fd).find("\"servername\""), std::string::npos);
    return fd;
  }
  // A connection whose page waits in a long poll.
  int Parked() {
    Client page = Create();
    const int fd = Open();
    const u32 before = tovia_comm_active_count();
    EXPECT_TRUE(Active(before + 1));
    Send(fd, KeepAlive("publish", "maxitems=5", page.Next()));
    EXPECT_TRUE(WaitUntil([&] {
      Pass();
      return IsOpen(fd) && ParkedSeen();
    }));
    return fd;
  }
  // Passes that change nothing: a client the server must not take stays waiting.
  static void Passes(int n) {
    for (int i = 0; i < n; ++i) Pass();
  }
  static bool ParkedSeen() {
    for (u32 id = 1; id < 64; ++id)
      if (tovia_connection_info* c = tovia_comm_find(id); c && c->parked) return true;
    return false;
  }
  std::vector<int> fds_;
};

// Every place taken: a new client waits while nobody may give way; a connection
// never heard from goes once its look since its handshake is over, before a
// working client, which keeps its place through a minute of silence and only
// then may go; a long poll never goes, and half a first request goes once its
// look is over.
TEST_F(Conns, TheConnectionSilentLongestGivesWayWhenAllAreTaken) {
  tovia_server_options().max_connections = 3;
  Start();
  const int a = Answered();  // heard at 1000
  now = 1001;
  const int b = Open();  // never heard
  ASSERT_TRUE(Active(2));
  const int c = Parked();
  ASSERT_TRUE(Active(3));
  const int d = Open();
  Passes(50);
  EXPECT_EQ(tovia_comm_active_count(), 3u);
  EXPECT_TRUE(IsOpen(a) && IsOpen(b) && IsOpen(c));
  EXPECT_NE(std::find(g_logged.begin(), g_logged.end(), "All 3 connections taken: a new one waits"), g_logged.end());
  // b's look is over: never heard from, it gives way to d; a, silent 2 s, stays.
  now = 1002;
  ASSERT_TRUE(Closed(b));
  ASSERT_TRUE(Active(3));
  EXPECT_TRUE(IsOpen(a) && IsOpen(c));
  // d says nothing: once its look is over it gives way to e, not a nor c's long poll.
  const int e = Open();
  now = 1003;
  ASSERT_TRUE(Closed(d));
  ASSERT_TRUE(Active(3));
  EXPECT_TRUE(IsOpen(a) && IsOpen(c));
  Send(e, KeepAlive("info", ""));
  EXPECT_NE(Answer(e).find("\"servername\""), std::string::npos);
  // a, silent 5 s and then 59 s, keeps its place: f waits.
  for (const u64 t : {u64{1005}, u64{1000 + CONN_KEEP_MS / 1000 - 1}}) {
    now = t;
    if (t == 1005) Open();
    Passes(50);
    EXPECT_TRUE(IsOpen(a) && IsOpen(c) && IsOpen(e)) << "a working client silent " << t - 1000 << " s was closed";
  }
  // Silent a minute, a gives way to f; e (silent 57 s) and c's page stay.
  now = 1000 + CONN_KEEP_MS / 1000;
  ASSERT_TRUE(Closed(a));
  ASSERT_TRUE(Active(3));
  EXPECT_TRUE(IsOpen(c) && IsOpen(e));
  // f holds half a first request: past its look it gives way to g before e.
  const int f = fds_.back();
  Send(f, "POST /Tovia/?info HTTP/1.0\r\n");
  now += 2;
  Open();
  ASSERT_TRUE(Closed(f));
  EXPECT_TRUE(IsOpen(c) && IsOpen(e));
}

TEST_F(Conns, TheCapFollowsTheDescriptorLimit) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  struct Row {
    rlim_t limit;
    u32 cap;
  } rows[] = {{4096, 2048}, {1024, 512}, {256, 128}};
  for (const Row& r : rows) {
    if (r.limit > old.rlim_max) continue;
    rlimit lim = old;
    lim.rlim_cur = r.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    tovia_server_options().max_connections = 0;
    ASSERT_EQ(tovia_comm_mainloop(), 0);
    EXPECT_EQ(tovia_comm_connection_cap(), r.cap) << r.limit;
    tovia_comm_mainloop_exit();
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
}

// A connection silent past the idle time-out closes; one waiting in a long poll stays.
TEST_F(Conns, ASilentConnectionClosesAfterTheIdleTimeOut) {
  tovia_server_options().idle_timeout = 60;
  Start();
  const int a = Answered();
  const int c = Parked();
  now = 1059;
  Passes(10);
  EXPECT_TRUE(IsOpen(a));
  now = 1060;
  EXPECT_TRUE(Closed(a));
  now = 1200;
  Passes(10);
  EXPECT_TRUE(IsOpen(c));
  EXPECT_EQ(tovia_comm_active_count(), 1u);
}

// Out of descriptors, accept fails: the server neither spins on the waiting client
// nor loses it. Nobody may give way: the listener rests until a second passed; a
// connection silent five seconds gives way at once.
TEST_F(Conns, OutOfDescriptorsTheListenerRestsInsteadOfSpinning) {
  Start();
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{old};
  // No descriptor left: the limit is the lowest free one.
  const auto exhaust = [&] {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit lim = old;
    lim.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  };
  const int x = Open();
  exhaust();
  Pass();
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0], "Accepting a connection failed");
  // Nothing is ready any more: the pass is idle, the client still waits.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Pass(), 0) << i;
  EXPECT_EQ(tovia_comm_active_count(), 0u);
  ::setrlimit(RLIMIT_NOFILE, &old);
  now = 1001;
  ASSERT_TRUE(Active(1));
  EXPECT_TRUE(IsOpen(x));
  // x is never heard from; five seconds later it gives way to y under the same shortage.
  const int y = Open();
  exhaust();
  now = 1006;
  ASSERT_TRUE(Closed(x));
  EXPECT_EQ(tovia_comm_active_count(), 1u);
  ::setrlimit(RLIMIT_NOFILE, &old);
  Send(y, KeepAlive("info", ""));
  EXPECT_NE(Answer(y).find("\"servername\""), std::string::npos);
}

// ---------------------------------------------------------------- batched calls

// A pass's receives and its answers written whole go to the kernel together
// (platform/iobatch.h); with CONTROLLER_IO_URING=0 the same tests run with every
// call made on its own.
class Ring : public Conns {
 protected:
  void SetUp() override {
    Conns::SetUp();
    tovia_set_utc_clock([] { return u64{1700000000}; });  // the answers' dates stay put
    taken_ = IoBatch_Sent();
  }
  void TearDown() override {
    Conns::TearDown();
    tovia_set_utc_clock(nullptr);
  }
  // `n` open connections, accepted.
  std::vector<int> Clients(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(Open());
    EXPECT_TRUE(Active(static_cast<u32>(n)));
    return fds;
  }
  // Passes until every client has read what it is owed (`got[i]` grows to
  // `want[i]`'s size) or its connection ended (`ended[i]`).
  static bool ReadAll(const std::vector<int>& fds, std::vector<std::string>& got, const std::vector<std::string>& want,
                      std::vector<bool>* ended = nullptr) {
    return WaitUntil([&] {
      Pass();
      bool all = true;
      for (size_t i = 0; i < fds.size(); ++i) {
        for (;;) {
          char buf[4096];
          const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
          if (n > 0) {
            got[i].append(buf, static_cast<size_t>(n));
            continue;
          }
          if (n == 0 && ended) (*ended)[i] = true;
          break;
        }
        if (got[i].size() < want[i].size() && !(ended && (*ended)[i])) all = false;
      }
      return all;
    });
  }
  // The batch took sends in this test (when this thread has a ring).
  bool RingUsed() const { return !IoBatch_On() || IoBatch_Sent() > taken_; }
  u64 taken_ = 0;
};

// Keep-alive clients answered in the same passes, each asking once, then, while
// that answer may still be in the ring, once or twice more in one go (answered by
// send or by one sendmsg behind what the ring holds): every client gets every
// answer whole and in the order asked.
TEST_F(Ring, ManyClientsGetEveryAnswerWholeAndInOrder) {
  Start();
  const std::string asks[] = {KeepAlive("info", ""), KeepAlive("nosuchmethod", ""), KeepAlive("read", "x")};
  std::string answers[std::size(asks)];
  for (size_t k = 0; k < std::size(asks); ++k) answers[k] = Feed(asks[k]);
  ASSERT_NE(answers[0], answers[1]);
  ASSERT_NE(answers[1], answers[2]);
  constexpr int kClients = 8, kRounds = 40;
  const std::vector<int> fds = Clients(kClients);
  std::vector<std::string> got(kClients), want(kClients);
  const auto ask = [&](int i, size_t from, int count) {
    std::string text;
    for (int j = 0; j < count; ++j) {
      const size_t k = (from + static_cast<size_t>(j)) % std::size(asks);
      text += asks[k];
      want[i] += answers[k];
    }
    Send(fds[i], text);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i) ask(i, static_cast<size_t>(round + i), 1);
    Pass();
    for (int i = 0; i < kClients; ++i) ask(i, static_cast<size_t>(round + i + 1), 1 + (round + i) % 2);
    ASSERT_TRUE(ReadAll(fds, got, want)) << "round " << round;
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(got[i], want[i]) << "client " << i;
  EXPECT_TRUE(RingUsed());
}

// Clients asking in the same pass are read with one system call and answered
// with one more, whatever their number; each gets its own answer.
TEST_F(Ring, ThePassReadsAndAnswersItsClientsInTwoSubmits) {
  Start();
  if (!IoBatch_On()) GTEST_SKIP() << "every call is the plain one here";
  const std::string ask = KeepAlive("info", "");
  const std::string answer = Feed(ask);
  constexpr int kClients = 16;
  const std::vector<int> fds = Clients(kClients);
  for (int fd : fds) {
    Send(fd, ask);
    ASSERT_TRUE(WaitUntil([&] {
      int unacked = -1;
      return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
    }));
  }
  const u64 submits = IoBatch_Submits();
  ASSERT_EQ(Pass(), kClients);
  EXPECT_EQ(IoBatch_Submits(), submits + 2);
  std::vector<std::string> got(kClients), want(kClients, answer);
  ASSERT_TRUE(ReadAll(fds, got, want));
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(got[i], answer) << i;
}

// An answer that closes its connection is queued, then the write side shuts and
// the connection closes: every client reads the whole answer, then the end.
TEST_F(Ring, AClosingAnswerArrivesWholeBeforeTheEnd) {
  Start();
  const std::string ask = Post("info", "");
  const std::string answer = Feed(ask);
  ASSERT_EQ(answer.find("keep-alive"), std::string::npos);
  constexpr int kClients = 32;
  for (int round = 0; round < 5; ++round) {
    const std::vector<int> fds = Clients(kClients);
    for (int fd : fds) Send(fd, ask);
    // One pass answers, the next ends the answered connections' streams at once.
    Pass();
    Pass();
    std::vector<std::string> got(kClients), want(kClients, answer);
    std::vector<bool> ended(kClients);
    ASSERT_TRUE(ReadAll(fds, got, std::vector<std::string>(kClients, answer + "#"), &ended)) << "round " << round;
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(got[i], answer) << "round " << round << " client " << i;
      EXPECT_TRUE(ended[i]);
      ::close(fds[i]);
    }
    for (int fd : fds) std::erase(fds_, fd);
    ASSERT_TRUE(Active(0));
  }
  EXPECT_TRUE(RingUsed());
}

// A client that sends its requests and then ends its half of the stream still
// reads every answer, then the end: the answers the kernel could not take yet (a
// small send buffer, a client reading only after its end) are not dropped with
// the connection.
TEST_F(Ring, AClientThatEndsItsHalfAfterItsRequestsReadsEveryAnswer) {
  Start();
  const std::string ask = KeepAlive("info", "");
  const std::string answer = Feed(ask);
  const int fd = Clients(1)[0];
  tovia_connection_info* held = nullptr;
  for (u32 id = 1; id < 64 && !held; ++id)
    if (tovia_connection_info* c = tovia_comm_find(id); c && c->fd >= 0) held = c;
  ASSERT_NE(held, nullptr);
  int small = 4096;
  ::setsockopt(held->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string asks;
  std::vector<std::string> got(1), want(1);
  for (int i = 0; i < 100; ++i) {
    asks += ask;
    want[0] += answer;
  }
  ASSERT_GT(want[0].size(), 4u * small) << "the answers must not all fit in the kernel's queues";
  Send(fd, asks);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::vector<bool> ended(1);
  ASSERT_TRUE(ReadAll({fd}, got, std::vector<std::string>{want[0] + "#"}, &ended));
  EXPECT_TRUE(ended[0]);
  EXPECT_EQ(got[0].size(), want[0].size());
  EXPECT_TRUE(got[0] == want[0]) << "the answers arrived out of order or changed";
  EXPECT_TRUE(Active(0));
}

// A page that asks for a long poll and then ends its half of the stream (with an
// answer still queued before it or not) reads the poll's answer when a change
// comes, then the end: the connection waits for the poll as for a queued answer.
TEST_F(Ring, AClientThatEndsItsHalfDuringALongPollReadsThePollsAnswer) {
  Start();
  Client page = Create();
  ASSERT_EQ(Ask(page, "createsubscription", ""), "{\"result\":{\"subscriptionid\":1}}");
  ASSERT_EQ(Ask(page, "subscribedata", "subscriptionid=1&address[]=x"), "{\"result\":[{\"error\":0}]}");
  ASSERT_NE(g_item, nullptr);
  ASSERT_NE(Ask(page, "publish", "longpoll=0").find("\"value\":7"), std::string::npos);
  const std::string info = Feed(KeepAlive("info", ""));
  struct Case {
    const char* what;
    int infosBefore;  // answered before the poll, still queued when the end comes (small buffers)
  };
  for (const Case& k : {Case{"the poll alone", 0}, Case{"behind queued answers", 100}}) {
    Ask(page, "publish", "longpoll=0");  // the change of the case before is taken: the poll waits
    const int fd = Open();
    ASSERT_TRUE(Active(1)) << k.what;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (u32 id = 1; id < 256; ++id)
      if (tovia_connection_info* c = tovia_comm_find(id); c && c->fd >= 0)
        ::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string asks, want;
    for (int i = 0; i < k.infosBefore; ++i) {
      asks += KeepAlive("info", "");
      want += info;
    }
    Send(fd, asks + KeepAlive("publish", "maxitems=5", page.Next()));
    ASSERT_TRUE(WaitUntil([&] {
      Pass();
      return ParkedSeen();
    })) << k.what;
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    // The server has read the end while the poll waits: the connection is gone or knows.
    ASSERT_TRUE(WaitUntil([&] {
      Pass();
      for (u32 id = 1; id < 256; ++id)
        if (tovia_connection_info* c = tovia_comm_find(id); c && c->fd >= 0) return c->read_shut != 0;
      return true;
    })) << k.what;
    if (k.infosBefore == 0) {
      // Nothing to read or write until the change: a watch would find it ready at every look.
      for (u32 id = 1; id < 256; ++id) {
        if (tovia_connection_info* c = tovia_comm_find(id); c && c->fd >= 0) {
          EXPECT_EQ(c->events, 0u) << k.what;
        }
      }
    }
    const int value = 100 + k.infosBefore;
    tovia_data_value d{};
    d.type = TV_INT32;
    d.v.i32v = value;
    const tovia_timestamp ts{1, 0};
    tovia_data_notify(g_item, &d, &ts, 0, nullptr, nullptr);
    // Read until the server ends the stream (or resets it).
    std::string got;
    ssize_t n = 0;
    ASSERT_TRUE(WaitUntil([&] {
      Pass();
      char buf[4096];
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    })) << k.what;
    EXPECT_EQ(n, 0) << k.what << ": reset instead of ended";
    EXPECT_EQ(got.substr(0, want.size()), want) << k.what;
    EXPECT_NE(got.find("\"value\":" + std::to_string(value), want.size()), std::string::npos)
        << k.what << ": the poll's answer was lost with the connection";
    ::close(fd);
    std::erase(fds_, fd);
    ASSERT_TRUE(Active(0)) << k.what;
  }
}

// A client that asks and never reads: what it has not taken fills the kernel's
// queue only up to the ring's bound, then waits in the server as plain sends do,
// while another client is served all along. Read at last, its stream is whole.
TEST_F(Ring, AClientThatNeverReadsIsBoundedAndTheOtherIsServed) {
  Start();
  const std::string ask = KeepAlive("info", "");
  const std::string answer = Feed(ask);
  const std::vector<int> fds = Clients(2);
  const int reader = fds[0], silent = fds[1];
  // Small buffers: the silent client's window and the server's queue fill soon.
  // Each ask on its own (no waiting for the server's acknowledgement): answered one by one.
  int small = 4096, one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(silent, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tovia_connection_info* held = nullptr;
  for (u32 id = 1; id < 64 && !held; ++id)
    if (tovia_connection_info* c = tovia_comm_find(id); c && c->fd >= 0) {
      sockaddr_in mine{}, peer{};
      socklen_t n = sizeof mine, m = sizeof peer;
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&mine), &n);
      ::getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &m);
      if (peer.sin_port == mine.sin_port) held = c;
    }
  ASSERT_NE(held, nullptr);
  const u32 heldId = held->id;
  int sndbuf = 16384;
  ::setsockopt(held->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::vector<std::string> got(1), want(1);
  // Both asks are answered in one pass, the silent client's second: the ring takes
  // it. Far more than its window and the server's queue together.
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    Send(reader, ask);
    Send(silent, ask);
    want[0] += answer;
    Pass();
    ASSERT_TRUE(ReadAll({reader}, got, want)) << "round " << round;
    ASSERT_EQ(tovia_comm_find(heldId), held) << "the silent client's connection ended in round " << round;
  }
  EXPECT_EQ(got[0], want[0]);
  std::vector<std::string> late(1), owed(1);
  for (int i = 0; i < kRounds; ++i) owed[0] += answer;
  ASSERT_TRUE(ReadAll({silent}, late, owed));
  EXPECT_EQ(late[0], owed[0]);
  EXPECT_EQ(tovia_comm_find(heldId), held);
  EXPECT_TRUE(RingUsed());
}

// A client that asked and reset its connection before the pass: its request may
// be read and answered into the batch, whose send to it fails; that costs its
// connection only, and a client asking in the same pass gets its answer whole.
TEST_F(Ring, AClientThatResetsAfterAskingCostsOnlyItsConnection) {
  Start();
  const std::string ask = KeepAlive("info", "");
  const std::string answer = Feed(ask);
  for (int round = 0; round < 20; ++round) {
    const std::vector<int> fds = Clients(2);
    const int gone = fds[0], kept = fds[1];
    Send(gone, ask);
    Send(kept, ask);
    for (int fd : fds)
      ASSERT_TRUE(WaitUntil([&] {
        int unacked = -1;
        return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
      }));
    const linger hard{1, 0};
    ASSERT_EQ(::setsockopt(gone, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(gone);
    std::erase(fds_, gone);
    std::vector<std::string> got(1), want{answer};
    ASSERT_TRUE(ReadAll({kept}, got, want)) << "round " << round;
    EXPECT_EQ(got[0], answer) << "round " << round;
    ASSERT_TRUE(Active(1)) << "the reset connection ends, round " << round;
    ::close(kept);
    std::erase(fds_, kept);
    ASSERT_TRUE(Active(0));
  }
}

}  // namespace
