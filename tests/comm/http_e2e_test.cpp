// The controller's own HTTP server (web HMI server off: the port's settings turn
// HTTP on) against curl: card files by GET, HEAD, PUT and DELETE, the register
// pages, the answers to bad requests, and Digest logins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "bg_proc.h"
#include "cfg_builder.h"
#include "core/progstore/controller_proc.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tcp_pieces.h"

namespace {

using proglink::Bytes;
using proglink::Status;

// Asks for execute permission rather than mere existence, because the tests go on to start the
// program.
bool Have(const char* path) { return ::access(path, X_OK) == 0; }

struct Reply {
  int rc;
  // Ends with the status line that "-w" appends, so Code() and Body() cut it at the last newline.
  std::string out;
};

// SetUp starts a controller with a card but no program. A test therefore has to call Configure()
// first, which loads the settings that turn HTTP on and puts 12345 into %R100 for the register
// pages.
class HttpServerOnTheController : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    if (!Have("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    ::mkdir(root_.path("/sim").c_str(), 0755);
    // The card goes in, and the command is waited for, before the controller starts, so the file
    // requests have a card from the beginning.
    BgProc card({BOARD_BINARY, "card", "insert", "sd"});
    ASSERT_EQ(card.Wait(), 0) << card.Output();
    ASSERT_TRUE(ctl_.Start()) << ctl_.Stderr();
  }
  void TearDown() override {
    // The controller's log is printed only for a failed test, and here because ctl_ is gone once
    // the fixture is destroyed.
    if (HasFailure()) std::fprintf(stderr, "%s", ctl_.Stderr().c_str());
  }
  // The example's ladder and a port whose settings turn the own HTTP server on.
  void Configure(const std::vector<std::vector<std::string>>& login) {
    CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
    eth0.General(0, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
    // With an empty list the block carries no login texts at all. The tests that send no
    // credentials for card files depend on that.
    if (!login.empty()) eth0.Texts(false, login);
    Bytes io = eth0.Bytes();
    for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
    // The example's program (its screens too: without them the web HMI server
    // keeps HTTP) with this port's settings in place of its own.
    const std::string dir = root_.path("/program");
    ::mkdir(dir.c_str(), 0755);
    // item-5.bin is left out of the list because the settings built above are written under that
    // name below.
    for (const char* item : {"item-0.bin", "item-7.bin", "item-8.bin", "item-9.bin", "item-10.bin", "item-29.bin"}) {
      const Bytes b = ReadFileBytes(std::string(EXAMPLE_DIR) + "/" + item);
      std::ofstream(dir + "/" + item, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    }
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the download reads the directory.
    std::ofstream(dir + "/item-5.bin", std::ios::binary).write(reinterpret_cast<const char*>(io.data()), static_cast<long>(io.size()));
    // Each command is waited for and must exit with 0 before the next, so run mode is requested
    // only after the whole program is loaded.
    BgProc load({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", dir});
    ASSERT_EQ(load.Wait(), 0) << load.Output();
    BgProc run({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"});
    ASSERT_EQ(run.Wait(), 0) << run.Output();
    proglink::Link link;
    ASSERT_TRUE(ctl_.Connect(link));
    // The address counts bits: %R1 starts at 32768 and each register takes 16, so %R100 lies 99 *
    // 16 further on, at 34352. The low byte goes first: 0x39, 0x30 is 0x3039, or 12345.
    ASSERT_EQ(link.WriteRegister(32768 + 16 * 99, 16, {0x39, 0x30}), Status::Ok);  // %R100 := 12345
    // Up once the register page answers.
    ASSERT_TRUE(WaitUntil([&] { return Curl({"http://127.0.0.1/readreg.htm?reg-R100"}).out.find("12345") != std::string::npos; }))
        << Curl({"-v", "http://127.0.0.1/readreg.htm?reg-R100"}).out << ctl_.Stderr();
  }
  // curl's exit code and output: "-w" adds the status code on a last line.
  Reply Curl(std::vector<std::string> args) {
    // "-s" keeps the progress meter out of the output. The newline before the status code is there
    // even when the body is empty, which gives Code() and Body() a place to cut.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    BgProc p(argv);
    const int rc = p.Wait();
    return Reply{rc, p.Output()};
  }
  // "short\n200" gives "200". Without a newline rfind returns npos, adding 1 wraps to 0, and the
  // whole output comes back.
  static std::string Code(const Reply& r) { return r.out.substr(r.out.rfind('\n') + 1); }
  static std::string Body(const Reply& r) { return r.out.substr(0, r.out.rfind('\n')); }
  TempRoot root_;
  // Declared after root_ because it is built from it. Members are destroyed in reverse order, so
  // the controller goes before its directory does.
  ControllerProc ctl_{root_};
};

TEST_F(HttpServerOnTheController, CardFilesAndRegisterPagesWithoutALogin) {
  Configure({});
  const std::string url = "http://127.0.0.1/";
  // The two sources for the uploads lie in the temporary root, not on the card. They reach the
  // card only through PUT, which is what "-T" sends.
  std::ofstream(root_.path("/long.txt")) << "a longer first text";
  std::ofstream(root_.path("/short.txt")) << "short";
  EXPECT_EQ(Code(Curl({"-T", root_.path("/long.txt"), url + "note.txt"})), "200");
  EXPECT_EQ(Body(Curl({url + "note.txt"})), "a longer first text");
  // A shorter PUT leaves nothing of the old tail.
  EXPECT_EQ(Code(Curl({"-T", root_.path("/short.txt"), url + "note.txt"})), "200");
  // Overwriting without truncation would give "shortger first text" here, so the exact comparison
  // matters.
  EXPECT_EQ(Body(Curl({url + "note.txt"})), "short");
  // "-I" sends HEAD. The length must be that of the file as it is now, the 5 bytes of "short",
  // although no body follows.
  const Reply head = Curl({"-I", url + "note.txt"});
  EXPECT_NE(head.out.find("Content-Length: 5"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Type: text/plain"), std::string::npos) << head.out;
  EXPECT_EQ(Code(Curl({"-X", "DELETE", url + "note.txt"})), "200");
  const Reply gone = Curl({url + "note.txt"});
  EXPECT_EQ(Code(gone), "404");
  EXPECT_NE(gone.out.find("HTTP Server unable to find file: /note.txt"), std::string::npos);
  // Nothing outside the card.
  EXPECT_EQ(Code(Curl({"--path-as-is", url + "../sim/board.conf"})), "400");
  // The rows read %R100 = 12345 = 0x3039 = 0011000000111001 in different formats. Bits count from
  // 1 at the low end, so R100.1 is set and R100.2 is clear, and R1.17 is refused. As an address
  // the low two bytes are 48 and 57; as text, low byte first, they are "9" and "0".
  struct Case {
    const char* query;
    const char* code;
    // A fragment the page must contain; an empty string means that only the status code is
    // checked.
    const char* body;
  } cases[] = {
      {"reg-R100&fmt-INT", "200", "<body>12345</body>"},
      {"reg-R100&fmt-HEX", "200", "<body>3039</body>"},
      {"reg-R100.1&fmt-BOOL-on-off", "200", "<body>on</body>"},
      {"reg-R100.2&fmt-BOOL", "200", "<body>FALSE</body>"},
      {"reg-R100&fmt-BIN", "200", "<body>0011000000111001</body>"},
      {"reg-R100&fmt-IPADR", "200", "<body>0.0.48.57</body>"},
      {"reg-R100&fmt-INT&rfs-5&fnt-3-Arial-red", "200",
       "<head><meta http-equiv=\"refresh\" content=\"5\"></head>\r\n\r\n<body><font size=\"3\" face=\"Arial\" "
       "color=\"red\">12345</font></body>"},
      {"reg-R1.17", "500", ""},
      {"reg-I1.1&fmt-BOOL", "500", ""},
      {"reg-R100&fmt-ASCII-32", "500", ""},
      {"reg-R100&fmt-ASCII-31", "200", "<body>90</body>"},
      {"reg-X1", "500", ""},
      // Texts of the request go into the page as text, never as markup.
      {"reg-R100&fmt-INT&fnt-3-%3Cscript%3E-red%22%20onload%3D%22x", "200",
       "<font size=\"3\" face=\"&lt;script&gt;\" color=\"red&quot; onload=&quot;x\">12345</font>"},
      {"reg-R100.1&fmt-BOOL-%3Cb%3E%26", "200", "<body>&lt;b&gt;&amp;</body>"},
      // A refresh that is not a number of seconds sends nobody elsewhere: it is left out.
      {"reg-R100&fmt-INT&rfs-0;url=http://elsewhere.example/", "200", "<body>12345</body>"},
  };
  for (const Case& c : cases) {
    const Reply r = Curl({url + "readreg.htm?" + c.query});
    EXPECT_EQ(Code(r), c.code) << c.query << "\n" << r.out << " curl " << r.rc;
    if (*c.body) {
      EXPECT_NE(r.out.find(c.body), std::string::npos) << c.query << "\n" << r.out;
    }
    // These three checks run for every row, not just the hostile ones. Curl runs without "-v"
    // here, so the output holds no echo of the request that could match by itself.
    EXPECT_EQ(r.out.find("<script>"), std::string::npos) << c.query << "\n" << r.out;
    EXPECT_EQ(r.out.find("<b>"), std::string::npos) << c.query << "\n" << r.out;
    EXPECT_EQ(r.out.find("url="), std::string::npos) << c.query << "\n" << r.out;
  }
  EXPECT_EQ(Code(Curl({"--data", "value=-2", url + "writereg.htm?reg-R101&fmt-INT"})), "204");
  // -2 is stored in 16 bits as 0xFFFE, which reads back unsigned as 65534.
  EXPECT_NE(Curl({url + "readreg.htm?reg-R101&fmt-UINT"}).out.find("65534"), std::string::npos);
  EXPECT_EQ(Code(Curl({"--data", "value=1.5", url + "writereg.htm?reg-R102&fmt-REAL"})), "204");
  EXPECT_NE(Curl({url + "readreg.htm?reg-R102&fmt-REAL-E"}).out.find("1.500000E+00"), std::string::npos);
  // The digits before the "x" do not count as a value: text left over after the number makes the
  // whole write fail.
  EXPECT_EQ(Code(Curl({"--data", "value=12x", url + "writereg.htm?reg-R101&fmt-INT"})), "500");
  EXPECT_EQ(Code(Curl({"--data", "value=10.1.2.3", url + "writereg.htm?reg-R104&fmt-IPADR"})), "204");
  EXPECT_NE(Curl({url + "readreg.htm?reg-R104&fmt-IPADR"}).out.find("10.1.2.3"), std::string::npos);
  // Methods the server does not serve.
  EXPECT_EQ(Code(Curl({"-X", "TRACE", url})), "501");
  const Reply options = Curl({"-X", "OPTIONS", url});
  // Exit code 52 is curl's "empty reply from server". No status line arrives, so the exit code is
  // checked instead of the HTTP status.
  EXPECT_EQ(options.rc, 52) << "dropped without an answer: " << options.out;
}

TEST_F(HttpServerOnTheController, ALoginGuardsFilesButNotTheRegisterPages) {
  Configure({{"op", "secret", ""}});
  const std::string url = "http://127.0.0.1/";
  std::ofstream(root_.path("/f.txt")) << "guarded";
  // "-i" puts the response headers into the output, where the challenge is looked for.
  const Reply anon = Curl({"-i", "-T", root_.path("/f.txt"), url + "f.txt"});
  EXPECT_EQ(Code(anon), "401");
  // The challenge is compared word for word, nonce included, so a change in its order, quoting or
  // spacing in the server fails here.
  EXPECT_NE(anon.out.find("WWW-Authenticate: Digest realm=\"Controller HTTP Server\", algorithm=\"md5\", "
                          "nonce=\"c7e1d3b9f2a6e8d4c1b5f7a3e9d2c6b8f4a\", qop=\"auth\""),
            std::string::npos)
      << anon.out;
  // With "--digest" curl first asks without an answer, takes the 401 and its challenge, then
  // repeats the request. The code reported is that of the last response, so 401 here means the
  // computed answer was refused.
  EXPECT_EQ(Code(Curl({"--digest", "-u", "op:wrong", "-T", root_.path("/f.txt"), url + "f.txt"})), "401");
  EXPECT_EQ(Code(Curl({"--digest", "-u", "op:secret", "-T", root_.path("/f.txt"), url + "f.txt"})), "200");
  EXPECT_EQ(Body(Curl({"--digest", "-u", "op:secret", url + "f.txt"})), "guarded");
  // DELETE's digest covers its whole method word.
  EXPECT_EQ(Code(Curl({"--digest", "-u", "op:secret", "-X", "DELETE", url + "f.txt"})), "200");
  const Reply gone = Curl({"-v", "--digest", "-u", "op:secret", url + "f.txt"});
  EXPECT_EQ(Code(gone), "404") << gone.out << " curl " << gone.rc;
  // No credentials are given for either register page, so both the read and the write have to pass
  // without a challenge.
  EXPECT_EQ(Code(Curl({url + "readreg.htm?reg-R100&fmt-INT"})), "200");
  EXPECT_EQ(Code(Curl({"--data", "value=7", url + "writereg.htm?reg-R105"})), "204");
}

// Clients that send half a request (or nothing) and wait do not hold the one
// connection the server serves against the others: while another client waits,
// such a request gives way within half a second.
TEST_F(HttpServerOnTheController, HalfSentRequestsGiveWayToWaitingClients) {
  Configure({});
  std::atomic<bool> stop{false};
  // Counts half requests sent in total, not connections open at the moment.
  std::atomic<int> held{0};
  auto halfSender = [&] {
    while (!stop) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(80);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The 100 ms receive timeout lets the thread look at stop regularly; a recv without it could
      // block for good and hang the join.
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Ends after the request line. The blank line that would finish the headers never comes,
        // so the server is left waiting for more.
        const std::string half = "GET /readreg.htm?reg-R100&fmt-INT HTTP/1.0\r\n";
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        ++held;
        char b[256];
        // Until the server lets go of it.
        while (!stop) {
          const ssize_t n = ::recv(fd, b, sizeof b, 0);
          // 0 means the server closed the connection. A timeout or an interrupted call just waits
          // on, and any other error counts as being let go. The outer loop then connects again at
          // once, so the pressure lasts through all the requests.
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
      }
      ::close(fd);
    }
  };
  std::thread h1(halfSender), h2(halfSender);
  ASSERT_TRUE(WaitUntil([&] { return held >= 2; }));
  int answered = 0;
  std::string failures;
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    // The 4 seconds bound how long a whole request may wait behind the half ones, well above the
    // half second in which each should give way.
    BgProc p({"/usr/bin/curl", "-s", "--max-time", "4", "-w", "\n%{http_code}", "http://127.0.0.1/readreg.htm?reg-R100&fmt-INT"});
    const int rc = p.Wait();
    const std::string out = p.Output();
    if (rc == 0 && out.find("<body>12345</body>") != std::string::npos) ++answered;
    else failures += "curl " + std::to_string(rc) + ": " + out + "\n";
  }
  // Has to be set before the joins, since the threads loop until they see it.
  stop = true;
  h1.join();
  h2.join();
  EXPECT_EQ(answered, kRequests) << failures;
  // Each of the two threads sends another half request only after losing its connection, so a
  // count above 2 proves the server dropped at least one.
  EXPECT_GT(held.load(), 2) << "the half requests were let go of";
}

// A request that comes in pieces, cut anywhere, is answered once whole.
TEST_F(HttpServerOnTheController, ARequestInPiecesIsAnswered) {
  Configure({});
  const std::string get = "GET /readreg.htm?reg-R100&fmt-INT HTTP/1.0\r\n\r\n";
  const tcp_pieces::Bytes whole(get.begin(), get.end());
  const int fd = tcp_pieces::Client(80);
  ASSERT_GE(fd, 0);
  size_t from = 0;
  // The request has 46 bytes, cut at 1, 20 and 44: inside "GET", inside the query after "?reg",
  // and in the middle of the closing "\r\n\r\n". The end of the headers is thus only recognisable
  // across two pieces.
  for (const size_t cut : {size_t{1}, size_t{20}, get.size() - 2}) {
    ASSERT_TRUE(tcp_pieces::SendPiece(fd, whole, from, cut));
    from = cut;
  }
  ASSERT_TRUE(tcp_pieces::SendPiece(fd, whole, from, whole.size()));
  const std::string a = tcp_pieces::Answer(fd, 0);
  // rfind with position 0 matches only at the start, so the answer must open with the status line.
  EXPECT_EQ(a.rfind("HTTP/1.", 0), 0u) << a;
  EXPECT_NE(a.find("<body>12345</body>"), std::string::npos) << a;
  ::close(fd);
}

}  // namespace
