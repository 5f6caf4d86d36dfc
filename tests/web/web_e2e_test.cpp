// The web server of the running example: curl, a python3-requests client,
// HTTPS (curl and openssl s_client), headless Chromium long-polling %R1, and the
// stop and restart around a web project upload. The test moves itself into a
// network namespace of its own (root), so the controller binds ports 80 and 443.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "sim/volumes.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"
#include "support/own_netns.h"
#include "support/soak.h"
#include "tools/slow_storage.h"

namespace {

bool Have(const char* path) { return ::access(path, X_OK) == 0; }

// A raw exchange: sends the bytes, reads until the server closes (or 60 s pass).
std::string Exchange(const std::string& bytes, bool* closed = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval tv{60, 0};  // a bound only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
    if (closed) *closed = n == 0;
  }
  ::close(fd);
  return got;
}

enum class Pem { Good, Bad, None };

class WebServer : public ::testing::Test {
 protected:
  void Start(Pem pem, const char* program = EXAMPLE_DIR) {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    if (!Have("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    std::filesystem::create_directories(root_.path("/sim"));
    std::ofstream(root_.path("/sim/board.conf")) << "io_slot0=0xA20F\n";
    std::string error;
    ASSERT_TRUE(SimVolume_Insert(0, true, &error)) << error;
    card_ = root_.path("/sim/cards/sd");
    std::filesystem::create_directories(card_ + "/Tovia/wwwroot");
    if (pem == Pem::Good) {
      ASSERT_EQ(Tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=127.0.0.1", "-keyout", root_.path("/key.pem"), "-out", root_.path("/cert.pem")})
                    .code,
                0);
      std::ofstream(card_ + "/server.pem") << std::ifstream(root_.path("/key.pem")).rdbuf()
                                           << std::ifstream(root_.path("/cert.pem")).rdbuf();
    } else if (pem == Pem::Bad) {
      std::ofstream(card_ + "/server.pem") << "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n";
    }
    if (slow_.empty()) {
      ASSERT_TRUE(ctl_.Start());
    } else {
      std::ofstream(slow_) << "0\n";
      ASSERT_TRUE(StartOnSlowStorage(ctl_, slow_));
    }
    // Long answer time-outs: a bound only, for a loaded machine.
    const std::vector<std::string> download = {PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "60000",
                                               "--quiet", "download", program};
    // A controller still busy with its start on a loaded machine refuses downloads
    // until it is ready.
    ToolResult d;
    WaitUntil([&] {
      d = Tool(download);
      return d.code != 4;
    });
    ASSERT_EQ(d.code, 0) << d.out << d.err;
    ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "60000", "mode", "run"}).code, 0);
    // The server starts after the main loop's first hundred passes.
    ASSERT_TRUE(WaitUntil([&] { return Curl({"-X", "POST", "http://127.0.0.1/Tovia/?info"}).find("scada") != std::string::npos; }));
  }
  void TearDown() override {
    EXPECT_EQ(ctl_.Stderr().find("runtime error"), std::string::npos) << ctl_.Stderr();
    EXPECT_EQ(ctl_.Stderr().find("Sanitizer"), std::string::npos) << ctl_.Stderr();
  }
  ToolResult Tool(const std::vector<std::string>& argv) { return RunTool(argv, root_.dir()); }
  // curl's output with the status code on a last line.
  std::string Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/curl", "-s", "-m", "60", "-w", "\n%{http_code}"});
    return Tool(args).out;
  }

  TempRoot root_;
  ControllerProc ctl_{root_};
  std::string card_;
  std::string slow_;  // when set, the controller's syncs wait as this file says (slow_storage.h)
};

TEST_F(WebServer, CurlAnswers) {
  Start(Pem::None);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole output: body, a line feed and the status code
  } cases[] = {
      {{"-X", "POST", "http://127.0.0.1/Tovia/?read"}, "{\"error\":454,\"errorstring\":\"X-Tovia is missing\"}\n200"},
      {{"-X", "POST", "http://127.0.0.1/Tovia/?reads"}, "{\"error\":300,\"errorstring\":\"Unknown method\"}\n200"},
      {{"-X", "POST", "http://127.0.0.1/Tovia/read'<x>'"},
       "<!DOCTYPE html><html><head><title>404 Not found</title></head><body><h1>Not found</h1><p>Requested Entity: "
       "/Tovia/read&apos;&lt;x&gt;&apos;</p></body></html>\n404"},
      {{"-X", "PUT", "http://127.0.0.1/"},
       "<!DOCTYPE html><html><head><title>500 Invalid method</title></head><body><h1>Invalid method</h1><p>Requested "
       "Entity: </p></body></html>\n500"},
      {{"-I", "http://127.0.0.1/index.html"}, ""},
  };
  for (const Case& c : cases) {
    const std::string out = Curl(c.args);
    if (!c.want.empty()) {
      EXPECT_EQ(out, c.want) << c.args.back();
    }
  }
  const std::string head = Curl({"-I", "http://127.0.0.1/index.html"});
  EXPECT_EQ(head.rfind("HTTP/1.0 404 Not found\r\nServer: Tovia SDK/0.9.0\r\nDate: ", 0), 0u) << head;
  const std::string info = Curl({"-X", "POST", "http://127.0.0.1/Tovia/?info"});
  const std::vector<std::string> members = {"loginmethod",    "encryptionmodulus", "encryptionexponent", "certificationlevel",
                                            "features",       "longpollsupport",   "securitysupport",    "maxtimeout",
                                            "vendorinfo",     "servername"};
  size_t at = 0;
  for (const std::string& m : members) {
    const size_t next = info.find("\"" + m + "\":", at);
    ASSERT_NE(next, std::string::npos) << m << " in order in " << info;
    at = next;
  }
  EXPECT_NE(info.find("\"certificationlevel\":\"scada\""), std::string::npos);
  EXPECT_NE(info.find("\"encryptionexponent\":\"010001\""), std::string::npos);
  EXPECT_NE(info.find("\"servername\":\"Tovia_server\"}\n200"), std::string::npos);
  // Two pipelined requests are both answered, in order; a body above the maximum closes.
  const std::string two = Exchange(
      "POST /Tovia/?reads HTTP/1.0\r\nContent-Length: 0\r\n\r\nPOST /Tovia/?info HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(two.find("\"error\":300"), std::string::npos) << two;
  EXPECT_LT(two.find("\"error\":300"), two.find("certificationlevel")) << two;
  bool closed = false;
  EXPECT_EQ(Exchange("POST /Tovia/?info HTTP/1.0\r\nContent-Length: 131073\r\n\r\nabc", &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(WebServer, SessionsSubscriptionsAndPublishFromPython) {
  if (!Have("/usr/bin/python3") || Tool({"/usr/bin/python3", "-c", "import requests"}).code != 0)
    GTEST_SKIP() << "python3-requests is not installed";
  Start(Pem::None);
  const ToolResult r = Tool({"/usr/bin/python3", std::string(TESTS_DIR) + "/session_e2e.py", "http://127.0.0.1", TOOLS_WEB_DIR});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("done"), std::string::npos) << r.out << r.err;
  // The documented client: a write and a read of it.
  const ToolResult w = Tool({"/usr/bin/python3", std::string(TOOLS_WEB_DIR) + "/tovia_client.py", "write", "@R_600_0_INT16", "42"});
  EXPECT_EQ(w.out, "@R_600_0_INT16 ok\n") << w.err;
  const ToolResult rd = Tool({"/usr/bin/python3", std::string(TOOLS_WEB_DIR) + "/tovia_client.py", "read", "@R_600_0_INT16"});
  EXPECT_EQ(rd.out, "@R_600_0_INT16 42 \n") << rd.err;
  const ToolResult watch = Tool({"/usr/bin/python3", std::string(TOOLS_WEB_DIR) + "/tovia_client.py", "watch", "@R_1_0_INT16", "2"});
  EXPECT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(watch.out.rfind("@R_1_0_INT16 ", 0), 0u) << watch.out;
  EXPECT_EQ(std::count(watch.out.begin(), watch.out.end(), '\n'), 2) << watch.out;
  // What the server refuses, and a server that is not there: a non-zero exit and one line saying why.
  struct Refused {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Refused> refused = {
      {{"read", "@R_99999_0_INT16"}, 1, "tovia_client: read @R_99999_0_INT16: Address not found (error 301)\n"},
      {{"write", "@R_5_0_INT16", "70000"}, 1,
       "tovia_client: write @R_5_0_INT16 70000: the variable cannot take this value (outside its type's range, or "
       "refused by the register) (error 10000)\n"},
      {{"--url", "http://127.0.0.1:1", "read", "@R_1_0_INT16"}, 3,
       "tovia_client: cannot reach http://127.0.0.1:1: Connection refused (is the controller's web server running "
       "there? --url names it)\n"},
  };
  for (const Refused& c : refused) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TOOLS_WEB_DIR) + "/tovia_client.py"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ToolResult t = Tool(argv);
    EXPECT_EQ(t.code, c.code) << c.args[0] << "\n" << t.err;
    EXPECT_EQ(t.err, c.err) << c.args[0];
    EXPECT_EQ(t.out, "") << c.args[0];
  }
}

// IEC names over the JSON methods follow the running application: one session across
// an on-line change that drops a name (then answered 301) and a download that moves them.
TEST_F(WebServer, IecNamesFollowTheRunningApplicationAcrossAChangeAndADownload) {
  if (!Have("/usr/bin/python3") || Tool({"/usr/bin/python3", "-c", "import requests"}).code != 0)
    GTEST_SKIP() << "python3-requests is not installed";
  Start(Pem::None, IEC_EXAMPLE_DIR);
  ToolResult sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool({IECLINK_BINARY, "--timeout", "30000", "switch", "--tcp", "127.0.0.1"})).code == 0; }))
      << sw.out << sw.err;
  const ToolResult r = Tool({"/usr/bin/python3", std::string(TESTS_DIR) + "/iec_names_e2e.py", "http://127.0.0.1",
                             TOOLS_WEB_DIR, IECLINK_BINARY});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("done"), std::string::npos) << r.out << r.err;
}

// The IEC link's stop saves the application on storage that does not finish its syncs
// while a page watches an IEC name: info, a page and a register read are answered
// while the save still waits, and the stop ends once storage is back.
TEST_F(WebServer, AnswersWhileTheIecStopSavesOnSlowStorage) {
  if (!Have("/usr/bin/python3") || Tool({"/usr/bin/python3", "-c", "import requests"}).code != 0)
    GTEST_SKIP() << "python3-requests is not installed";
  slow_ = root_.path("/slow");
  Start(Pem::None, IEC_EXAMPLE_DIR);
  ToolResult sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool({IECLINK_BINARY, "--timeout", "30000", "switch", "--tcp", "127.0.0.1"})).code == 0; }))
      << sw.out << sw.err;
  const ToolResult r = Tool({"/usr/bin/python3", std::string(TESTS_DIR) + "/slow_save_e2e.py", "http://127.0.0.1",
                             TOOLS_WEB_DIR, IECLINK_BINARY, slow_});
  EXPECT_EQ(r.code, 0) << r.out << r.err << ctl_.Stderr();
  EXPECT_NE(r.out.find("done"), std::string::npos) << r.out << r.err;
}

// Web clients read, write and subscribe IEC names while the IEC link stops, downloads
// and changes the application in a loop: every answer is the running application's
// value or 301, and the controller (the sanitizer build in CI) reports nothing.
TEST_F(WebServer, IecNamesHoldWhileTheLinkStopsDownloadsAndChanges) {
  // Under soak ctest runs it as web_iec_names_soak (a time-out that leaves room for it).
  if (Soak() != (std::getenv("WEB_IEC_SLOT") != nullptr))
    GTEST_SKIP() << (Soak() ? "its full count runs as web_iec_names_soak" : "the short count runs in the discovered copy");
  if (!Have("/usr/bin/python3") || Tool({"/usr/bin/python3", "-c", "import requests"}).code != 0)
    GTEST_SKIP() << "python3-requests is not installed";
  Start(Pem::None, IEC_EXAMPLE_DIR);
  ToolResult sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool({IECLINK_BINARY, "--timeout", "30000", "switch", "--tcp", "127.0.0.1"})).code == 0; }))
      << sw.out << sw.err;
  const std::string iec = std::string(TESTS_DIR) + "/../../tools/example/iec/";
  // Five link operations a round. Before the web thread kept out of a replacement every
  // run failed within the first sixty operations; the soak's count runs ten minutes and more.
  const std::string rounds = std::to_string(SoakCount(600, 30));
  const ToolResult r = Tool({"/usr/bin/python3", std::string(TESTS_DIR) + "/iec_stress_e2e.py", "http://127.0.0.1",
                             TOOLS_WEB_DIR, IECLINK_BINARY, iec + "example.t5", iec + "second.t5", iec + "second-v2.t5",
                             rounds});
  std::printf("%s", r.out.c_str());  // the count of operations and answers, and what the operations took
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("done"), std::string::npos) << r.out << r.err;
}

TEST_F(WebServer, HttpsWithTheCardsCertificate) {
  if (!Have("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  Start(Pem::Good);
  ASSERT_TRUE(WaitUntil([&] { return Curl({"-k", "-X", "POST", "https://127.0.0.1/Tovia/?info"}).find("scada") != std::string::npos; }));
  EXPECT_EQ(Curl({"-k", "-X", "POST", "https://127.0.0.1/Tovia/?reads"}),
            "{\"error\":300,\"errorstring\":\"Unknown method\"}\n200");
  const ToolResult s = Tool({"/bin/sh", "-c",
                             "printf 'POST /Tovia/?info HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect "
                             "127.0.0.1:443 2>/dev/null"});
  EXPECT_NE(s.out.find("HTTP/1.0 200 OK"), std::string::npos) << "out: " << s.out << "\nerr: " << s.err << "\n" << ctl_.Stderr();
  EXPECT_NE(s.out.find("\"certificationlevel\":\"scada\""), std::string::npos) << s.out;
}

TEST_F(WebServer, ABadCertificateLeavesHttpAlone) {
  Start(Pem::Bad);
  EXPECT_NE(Curl({"-X", "POST", "http://127.0.0.1/Tovia/?info"}).find("scada"), std::string::npos);
  EXPECT_EQ(Curl({"-k", "-X", "POST", "https://127.0.0.1/Tovia/?info"}), "\n000");  // nothing listens
  EXPECT_NE(ctl_.Stderr().find("cannot open"), std::string::npos) << ctl_.Stderr();
}

TEST_F(WebServer, AnUploadStopsItAndTheMarkerRestartsIt) {
  Start(Pem::None);
  auto up = [&] { return Curl({"-X", "POST", "http://127.0.0.1/Tovia/?info"}).find("scada") != std::string::npos; };
  std::filesystem::remove_all(card_ + "/Tovia/wwwroot");
  ASSERT_TRUE(WaitUntil([&] { return !up(); })) << "still serving";
  // It stays stopped through the card manager's next checks of the card (%SR176..179
  // written again), until the upload's end marker comes.
  const std::string shot = Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "60000", "get", "%SR175"}).out;
  EXPECT_EQ(shot, "0\n");
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "60000", "set", "%SR176", "12345"}).code, 0);
    ASSERT_TRUE(WaitUntil([&] {
      return Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "60000", "get", "%SR176"}).out != "12345\n";
    }));
  }
  EXPECT_FALSE(up()) << ctl_.Stderr() << root_.read("/sim/console.log");
  std::ofstream(card_ + "/EndOfFTP.txt") << "";
  ASSERT_TRUE(WaitUntil(up)) << "not restarted";
  EXPECT_FALSE(std::filesystem::exists(card_ + "/EndOfFTP.txt"));
}

TEST_F(WebServer, ThePanelPageLongPollsR1InChromium) {
  const char* chromium = Have("/usr/bin/chromium") ? "/usr/bin/chromium" : nullptr;
  if (!chromium) GTEST_SKIP() << "chromium is not installed (bash tools/deps.sh installs it)";
  Start(Pem::None);
  // No files are served: the page is opened from disk, with web security off.
  const ToolResult r = Tool({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                             "--disable-web-security", "--user-data-dir=" + root_.path("/chromium"),
                             "--virtual-time-budget=2000", "--dump-dom",
                             "file://" + std::string(TOOLS_WEB_DIR) + "/panel.html?stop=3"});
  EXPECT_NE(r.out.find("<p id=\"state\">rose "), std::string::npos) << r.out;
}

// The shipped page says standing forces as the front panel does: values the scan holds
// (%S12 = 1), a table suspended (%S12 = 0), none.
TEST_F(WebServer, ThePanelPageSaysStandingForcesInChromium) {
  const char* chromium = Have("/usr/bin/chromium") ? "/usr/bin/chromium" : nullptr;
  if (!chromium) GTEST_SKIP() << "chromium is not installed (bash tools/deps.sh installs it)";
  Start(Pem::None);
  auto proglink = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "60000"});
    return Tool(args);
  };
  auto page = [&] {
    return Tool({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-web-security", "--user-data-dir=" + root_.path("/chromium"), "--virtual-time-budget=2000",
                 "--dump-dom", "file://" + std::string(TOOLS_WEB_DIR) + "/panel.html?stop=3"})
        .out;
  };
  struct Case {
    std::vector<std::string> step;  // proglink's arguments before the page is opened
    std::string says;
  } const cases[] = {
      {{"getmode"}, "<p id=\"forces\">forces: none</p>"},
      {{"force", "set", "%R50", "12000"},
       "<p id=\"forces\">forces: on (%S12 = 1): the scan holds the forced values whatever the program writes; "
       "proglink force list lists them, proglink force release all releases them</p>"},
      {{"set", "%S12", "0"},
       "<p id=\"forces\">forces: suspended (%S12 = 0): the force table holds values the scan does not apply; "
       "proglink force list lists them</p>"},
      {{"force", "release", "all"}, "<p id=\"forces\">forces: none</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ASSERT_EQ(proglink(c.step).code, 0);
    const std::string dom = page();
    EXPECT_NE(dom.find(c.says), std::string::npos) << dom;
    EXPECT_NE(dom.find("<p id=\"state\">rose "), std::string::npos) << dom;
  }
}

// Ten minutes (tools/test.sh --soak) of 16 Modbus pollers, MQTT publishes, an
// EtherNet/IP class-1 connection and web clients together: no long poll ends
// without its answer and every new connection to port 80 is answered.
TEST_F(WebServer, HoldsUnderCombinedLoad) {
  // ctest runs it as web_combined_load_soak (a time-out that leaves room for it).
  if (!Soak() || !std::getenv("WEB_LOAD_SLOT")) GTEST_SKIP() << "ten minutes: tools/test.sh --soak";
  for (const char* p : {"/usr/bin/mbpoll", "/usr/sbin/mosquitto", "/usr/bin/mosquitto_pub", "/usr/bin/node"})
    if (!Have(p)) GTEST_SKIP() << p << " is not installed";
  const std::string repo = std::string(TESTS_DIR) + "/../..";
  if (!std::filesystem::exists(repo + "/tools/eip/node_modules/st-ethernet-ip"))
    GTEST_SKIP() << "st-ethernet-ip is not installed (bash tools/deps.sh)";
  Start(Pem::None);
  std::filesystem::create_directories(card_ + "/Tovia/wwwroot");
  const ToolResult r = Tool({"/bin/bash", repo + "/bench/web/load_peers.sh", "600"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("failures 0"), std::string::npos) << r.out;
}

}  // namespace
