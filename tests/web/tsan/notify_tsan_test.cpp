// The SDK's locks under ThreadSanitizer: the server thread serves sessions,
// subscriptions and long-poll publishes over loopback while a second thread
// notifies changes of the subscribed item, as an application's worker would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "web/sdk/tovia_sdk.h"
#include "support/free_port.h"

namespace {

// Stored on the server thread inside the subscribe callback, then read by the test thread and the
// notifier. It is atomic so that this handover is no data race of the test's own.
std::atomic<tovia_sub_item*> g_item{nullptr};

// Below the range the system hands out by itself: see free_port.h.
int FreePort() { return FreeLoopbackPort(SOCK_STREAM); }

// One request on a fresh connection; the answer's body.
std::string Ask(int port, const std::string& method, const std::string& body, const std::string& xtovia) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u16>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  std::string r = "POST /Tovia/?" + method + " HTTP/1.0\r\n";
  if (!xtovia.empty()) r += "X-Tovia: " + xtovia + "\r\n";
  // Content-Length goes out for an empty body too, as 0. The read loop below ends when the server
  // closes the connection or recv fails, not by counting bytes.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  ::close(fd);
  // The body starts after the blank line, whose four bytes are skipped. An answer without one, or
  // none at all, gives "".
  const size_t at = got.find("\r\n\r\n");
  return at == std::string::npos ? "" : got.substr(at + 4);
}

std::string Field(const std::string& body, const std::string& key) {
  const size_t at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  // Skips the opening quote, the key and the three characters "\":\"" after it: for sessionid, 9 +
  // 4 = 13 bytes past the match. The value then runs to the next quote.
  const size_t v = at + key.size() + 4;
  return body.substr(v, body.find('"', v) - v);
}

TEST(SdkLocks, ANotifyingThreadBesideTheServerThread) {
  tovia_server_initialize();
  tovia_options& o = tovia_server_options();
  o.http_port = FreePort();
  o.https_port = 0;
  o.feature_level = 2;
  tovia_server_set_error_logging_cb([](const char*) {});
  tovia_server_set_advanced_callbacks(
      [](tovia_sub_item* item, void*, const char*, void** id, u32* flag, u32*) {
        g_item = item;
        *id = item;
        *flag = 1;
      },
      [](void*, u32*) {});
  ASSERT_EQ(tovia_server_prepare(), 0);
  ASSERT_EQ(tovia_server_mainloop(), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      tovia_comm_mainloop_accept_conn();
      tovia_comm_wait(5);
    }
  });
  const std::string made = Ask(o.http_port, "createsession", "user=", "");
  const std::string id = Field(made, "sessionid"), secret = Field(made, "secret");
  ASSERT_EQ(id.size(), 8u) << made;
  u32 cnonce = 0;
  // Call it once for each request: every call raises cnonce, and the digest is the MD5 of
  // id:secret:cnonce, so the first one covers "id:secret:1". The buffer holds 32 hex digits and
  // the terminating zero.
  auto header = [&] {
    const std::string n = std::to_string(++cnonce), t = id + ":" + secret + ":" + n;
    char d[33];
    tovia_md5_hex(t.data(), t.size(), d);
    return "sessionid=\"" + id + "\", cnonce=\"" + n + "\", digest=\"" + d + "\"";
  };
  Ask(o.http_port, "createsubscription", "", header());
  Ask(o.http_port, "subscribedata", "subscriptionid=1&address[]=x", header());
  // The notifier passes this pointer on without a check, so it must be set before that thread
  // starts.
  ASSERT_NE(g_item.load(), nullptr);
  std::atomic<int> value{0};
  std::thread notifier([&] {
    while (!stop) {
      tovia_data_value v{};
      v.type = TV_INT32;
      // Counts up from 1, so the first value published is already above the initial last of 0.
      v.v.i32v = ++value;
      tovia_data_notify(g_item, &v, nullptr, 0, nullptr, nullptr);
      std::this_thread::yield();
    }
  });
  // Only answers that carry a value count towards the 50; others are asked again. Values may jump,
  // say from 3 to 90, because the notifier does not wait for publishes.
  int last = 0, polls = 0;
  while (polls < 50) {
    const std::string p = Ask(o.http_port, "publish", "maxitems=10", header());
    const size_t at = p.find("\"value\":");
    if (at == std::string::npos) continue;
    // Skips the 8 characters of "value": with its quotes and colon; stoi stops at the first
    // character after the digits.
    const int v = std::stoi(p.substr(at + 8));
    EXPECT_GT(v, last);  // one entry per publish, always newer than the last
    last = v;
    ++polls;
  }
  // Both loops watch this flag. Both threads are joined before the teardown, since they use the
  // server and the item until they end.
  stop = true;
  notifier.join();
  server.join();
  tovia_comm_mainloop_exit();
  tovia_server_clear();
  tovia_server_free();
}

}  // namespace
