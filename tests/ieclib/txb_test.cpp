// Text buffers through their blocks on a database with a handle heap.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iec/library/t5pfb.h"
#include "iec/library/t5xs.h"
#include "iec/runtime/t5vmstr.h"
#include "iec/tic_fixture.h"
#include "ieclib_fixture.h"
#include "pfb_by_name.h"
#include "platform/rootpath.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

extern char** environ;
u32 _STFS_TCPCONNECT(u8*, const u16*, u32);
u32 _STFS_TCPISCONNECTED(u8*, const u16*, u32);
u32 _STFS_TCPISVALID(u8*, const u16*, u32);
u32 _STFS_TCPCLOSE(u8*, const u16*, u32);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace txb_test {

namespace {

std::string HeapApp(u32 heap) {
  std::string t = LibApp();
  return "heap " + std::to_string(heap) + "\n" + t.replace(t.find("cap 40"), 6, "cap 3");  // S1 is a STRING(3)
}

struct Txb : ::testing::Test {
  LibDB db{Assemble(HeapApp(8192))};
  void SetUp() override { ASSERT_EQ(db.result, 0u); }
  void Run(const char* name, std::vector<u16> ops) { Pfb(name)(0, db.p(), nullptr, nullptr, ops.data()); }
  void Str(u32 i, const char* t) { T5VMStr_AscForceC(db.p(), i, t); }
  std::string Str(u32 i) { return T5VMStr_GetText(db.p(), i); }
  i32 Err() {
    Run("TXBLASTERROR", {39});
    return db.D(39);
  }
  // A new buffer's handle in D1.
  u32 New() {
    Run("TXBNEW", {1});
    return static_cast<u32>(db.D(1));
  }
};

TEST_F(Txb, LengthsAppendAndCount) {
  ASSERT_NE(New(), 0u);
  Run("TXBGETLENGTH", {1, 2});
  EXPECT_EQ(db.D(2), 0);
  Run("TXBAPPENDEOL", {1, 1});
  EXPECT_EQ(db.B(1), 1);
  Run("TXBGETLENGTH", {1, 2});
  EXPECT_EQ(db.D(2), 1);
  db.D(3, 42);
  Run("TXBAPPEND", {T5C_DINT, 1, 3, 1});
  db.F(4, 2.5f);
  Run("TXBAPPEND", {T5C_REAL, 1, 4, 1});
  Str(2, "xyz");
  Run("TXBAPPEND", {T5C_STRING, 1, 2, 1});
  Run("TXBGETSTRING", {1, 3});
  EXPECT_EQ(Str(3), "\n422.5xyz");
  Run("TXBMANAGER", {2, 5});
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(db.D(5), 1);
  Run("TXBFREE", {1, 1});
  EXPECT_EQ(db.B(1), 1);
  Run("TXBFREE", {1, 1});  // stale
  EXPECT_EQ(db.B(1), 0);
  EXPECT_EQ(Err(), 4);
  Run("TXBMANAGER", {2, 5});
  EXPECT_EQ(db.D(5), 0);
}

TEST_F(Txb, LinesAreCutAtTheRoomMinusTwo) {
  New();
  Str(2, "a\r\nb");
  Run("TXBSETSTRING", {1, 2, 1});
  // S3 has room for 40: 'a' with its carriage return, then 'b', then nothing.
  Run("TXBGETLINE", {1, 3, 2});
  EXPECT_EQ(Str(3), "a\r");
  EXPECT_EQ(db.B(2), 1);
  Run("TXBGETLINE", {1, 3, 2});
  EXPECT_EQ(Str(3), "b");
  Run("TXBGETLINE", {1, 3, 2});
  EXPECT_EQ(Str(3), "");
  EXPECT_EQ(db.B(2), 0);
  // S1 is a STRING(3): 'abc\n' gives 'ab' (error 5), then 'c'.
  Str(2, "abc\n");
  Run("TXBSETSTRING", {1, 2, 1});
  Run("TXBGETLINE", {1, 1, 2});
  EXPECT_EQ(Str(1), "ab");
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(Err(), 5);
  Run("TXBGETLINE", {1, 1, 2});
  EXPECT_EQ(Str(1), "c");
  EXPECT_EQ(Err(), 0);
  Run("TXBREWIND", {1, 2});
  Run("TXBGETLINE", {1, 1, 2});
  EXPECT_EQ(Str(1), "ab");
}

TEST_F(Txb, StaleAndForeignHandlesGiveError4) {
  const u32 h = New();
  Run("TXBFREE", {1, 1});
  for (i32 bad : {static_cast<i32>(h), 0, -1, 12345, 1}) {
    db.D(1, bad);
    Str(3, "keep");
    Run("TXBGETSTRING", {1, 3});
    EXPECT_EQ(Err(), 4) << bad;
    Run("TXBAPPENDEOL", {1, 2});
    EXPECT_EQ(db.B(2), 0);
    EXPECT_EQ(Err(), 4);
  }
}

TEST_F(Txb, CopyAppendAndArrays) {
  New();
  const i32 a = db.D(1);
  New();
  const i32 b = db.D(1);
  db.D(1, a);
  db.D(2, b);
  Str(2, "one");
  Run("TXBSETSTRING", {1, 2, 1});
  Run("TXBCOPY", {2, 1, 1});
  Run("TXBAPPENDTXB", {2, 1, 1});
  Run("TXBAPPENDTXB", {2, 2, 1});  // onto itself
  Run("TXBGETSTRING", {2, 3});
  EXPECT_EQ(Str(3), "oneoneoneone");
  // Bytes of B10..B13 in, and out into B20..B23 (3 characters and a NUL).
  for (u32 k = 0; k < 4; ++k) db.B(10 + k, static_cast<u8>('w' + k));
  Run("TXBSETDATA", {1, 10, 4, 1});
  Run("TXBGETSTRING", {1, 3});
  EXPECT_EQ(Str(3), "wxyz");
  db.B(24, 0x55);
  Run("TXBGETDATA", {1, 20, 4, 2});
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(db.B(20), 'w');
  EXPECT_EQ(db.B(22), 'y');
  EXPECT_EQ(db.B(23), 0);
  EXPECT_EQ(db.B(24), 0x55);
  Run("TXBUTF8TOANSI", {1, 2});
  EXPECT_EQ(db.B(2), 0);
  EXPECT_EQ(Err(), 10);
}

TEST_F(Txb, ExhaustedHeapGivesError9AndKeepsTheText) {
  LibDB small(Assemble(HeapApp(256)));
  ASSERT_EQ(small.result, 0u);
  const u32 h = T5XS_Alloc(small.p(), 32, nullptr);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(T5XS_Append(small.p(), h, "keep"), 1u);
  const std::string big(400, 'x');
  EXPECT_EQ(T5XS_Append(small.p(), h, big.c_str()), 0u);
  EXPECT_EQ(T5XS_GetError(small.p()), 9u);
  char out[16];
  T5XS_Get(small.p(), h, out, sizeof out);
  EXPECT_STREQ(out, "keep");
  // Allocations until the heap is full: each fails whole, the count stays true.
  u32 made = 1;
  while (T5XS_Alloc(small.p(), 40, nullptr)) ++made;
  EXPECT_EQ(T5XS_GetError(small.p()), 9u);
  EXPECT_EQ(T5XS_Count(small.p()), made);
}

TEST_F(Txb, NoHeapAnswersNothing) {
  LibDB none;
  u16 ops[] = {1};
  Pfb("TXBNEW")(0, none.p(), nullptr, nullptr, ops);
  EXPECT_EQ(none.D(1), 0);
  EXPECT_EQ(T5XS_GetError(none.p()), 0u);
}

TEST_F(Txb, FilesRoundTrip) {
  TempRoot root;  // the root is read again: a repeated run gets its own folder
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  New();
  Str(2, "line1");
  Run("TXBSETSTRING", {1, 2, 1});
  Run("TXBAPPENDEOL", {1, 1});
  Str(4, "out.txt");
  Run("TXBWRITEFILE", {1, 4, 2});
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(root.read("/mnt/cfg/out.txt"), "line1\n");
  Run("TXBREADFILE", {4, 5});
  ASSERT_NE(db.D(5), 0);
  Run("TXBGETSTRING", {5, 3});
  EXPECT_EQ(Str(3), "line1\n");
  Str(4, "missing.txt");
  Run("TXBREADFILE", {4, 5});
  EXPECT_EQ(db.D(5), 0);
  EXPECT_EQ(Err(), 6);
}

// Python peer: accepts one connection, reads a request line "SEND n", answers n
// bytes of a counting pattern, then closes its side and waits for ours.
const char* kTcpPeer = R"(
import socket
t = socket.socket(); t.bind(('127.0.0.1', 0)); t.listen(1); t.settimeout(60)
print(t.getsockname()[1], flush=True)
c, _ = t.accept(); c.settimeout(60)
d = b''
while not d.endswith(b'\n'):
    x = c.recv(4096)
    if not x: break
    d += x
n = int(d.split()[1])
c.sendall(bytes(65 + i % 26 for i in range(n)))
c.shutdown(socket.SHUT_WR)
try: c.recv(1)
except OSError: pass
)";

// Python peer that answers each block upper-cased.
const char* kEchoPeer = R"(
import socket
t = socket.socket(); t.bind(('127.0.0.1', 0)); t.listen(1); t.settimeout(60)
print(t.getsockname()[1], flush=True)
c, _ = t.accept(); c.settimeout(60)
try:
    while True:
        d = c.recv(512)
        if not d: break
        c.sendall(d.upper())
except OSError:
    pass
)";

struct TcpPeer {
  pid_t pid = -1;
  int port = 0;
  explicit TcpPeer(const char* program = kTcpPeer) {
    int p[2];
    if (::pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::string py = "/usr/bin/python3", c = "-c", prog = program;
    char* args[] = {py.data(), c.data(), prog.data(), nullptr};
    if (posix_spawn(&pid, py.c_str(), &fa, nullptr, args, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string line;
    char ch;
    while (::read(p[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(p[0]);
    port = std::atoi(line.c_str());
  }
  ~TcpPeer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// D10 socket, D1 buffer, D11 sent, D12 received count; S4 the peer's address.
struct TxbTcp : ::testing::Test {
  LibDB big{Assemble(HeapApp(1 << 20))};
  void SetUp() override { ASSERT_EQ(big.result, 0u); }
  void Go(const char* name, std::vector<u16> ops) { Pfb(name)(0, big.p(), nullptr, nullptr, ops.data()); }
  void Stf(u32 (*f)(u8*, const u16*, u32), std::vector<u16> ops) { f(big.p(), ops.data(), 0); }
  std::string Text(u32 handle) {
    std::string t;
    EXPECT_TRUE(T5XS_Read(big.p(), handle, &t));
    return t;
  }
  // Connects to the peer: the socket in D10.
  bool Connect(int port) {
    T5VMStr_AscForceC(big.p(), 4, "127.0.0.1");
    big.D(13, port);
    Stf(_STFS_TCPCONNECT, {10, 4, 13});
    if (big.D(10) == -1) return false;
    return WaitUntil([&] {
      Stf(_STFS_TCPISCONNECTED, {2, 10});
      return big.B(2) == 1;
    });
  }
  void TearDown() override {
    if (big.D(10) != -1) Stf(_STFS_TCPCLOSE, {2, 10});
  }
};

TEST_F(TxbTcp, RequestOutAndALongAnswerInSlicesOfAtMost64KiB) {
  TcpPeer peer;
  ASSERT_GT(peer.port, 0);
  ASSERT_TRUE(Connect(peer.port));
  const u32 h = T5XS_Alloc(big.p(), 0, "SEND 300000\n");
  ASSERT_NE(h, 0u);
  big.D(1, static_cast<i32>(h));
  Go("TXBSENDTCP", {10, 1, 11});
  EXPECT_EQ(big.D(11), 12);
  EXPECT_EQ(Text(h), "SEND 300000\n") << "sending leaves the text";
  // Each call's text is what that call took; the count adds up over the calls.
  big.D(12, 0);
  std::string got;
  size_t most = 0;
  ASSERT_TRUE(WaitUntil([&] {
    Go("TXBRCVTCP", {10, 1, 12});
    const std::string part = Text(h);
    most = std::max(most, part.size());
    got += part;
    return got.size() >= 300000;
  }));
  EXPECT_EQ(big.D(12), 300000);
  EXPECT_LE(most, 64u * 1024);
  std::string want(300000, ' ');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('A' + i % 26);
  EXPECT_TRUE(got == want);
  // The peer has closed: a receive empties the buffer and leaves the socket to the application.
  Go("TXBRCVTCP", {10, 1, 12});
  EXPECT_EQ(Text(h), "");
  EXPECT_EQ(big.D(12), 300000);
  Stf(_STFS_TCPISVALID, {2, 10});
  EXPECT_EQ(big.B(2), 1);
}

TEST_F(TxbTcp, ALengthPast64KiBGoesOutModulo65536) {
  TcpPeer peer(kEchoPeer);
  ASSERT_GT(peer.port, 0);
  ASSERT_TRUE(Connect(peer.port));
  const std::string text = std::string(65536, 'z') + "abc";
  const u32 h = T5XS_Alloc(big.p(), 0, text.c_str());
  ASSERT_NE(h, 0u);
  big.D(1, static_cast<i32>(h));
  Go("TXBSENDTCP", {10, 1, 11});
  EXPECT_EQ(big.D(11), 3) << "65539 bytes count as 3";
  big.D(12, 0);
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    Go("TXBRCVTCP", {10, 1, 12});
    got += Text(h);
    return big.D(12) >= 3;
  }));
  EXPECT_EQ(got, "ZZZ") << "the first 3 bytes of the text";
}

TEST_F(TxbTcp, UnknownSocketsAndBadBuffersChangeNothing) {
  const u32 h = T5XS_Alloc(big.p(), 0, "keep");
  ASSERT_NE(h, 0u);
  T5XS_Free(big.p(), T5XS_Alloc(big.p(), 0, "gone"));
  const u32 stale = T5XS_Alloc(big.p(), 0, "x");
  T5XS_Free(big.p(), stale);
  struct Case {
    i32 socket;
    u32 buffer;
  };
  // A socket the resource table does not know (a standard stream, none), and a
  // freed buffer on a socket that is not known either.
  for (const Case& c : {Case{1, h}, Case{-1, h}, Case{12345, h}, Case{2, stale}}) {
    big.D(10, c.socket);
    big.D(1, static_cast<i32>(c.buffer));
    big.D(11, 77);
    big.D(12, 5);
    Go("TXBSENDTCP", {10, 1, 11});
    Go("TXBRCVTCP", {10, 1, 12});
    EXPECT_EQ(big.D(11), 77) << c.socket;
    EXPECT_EQ(big.D(12), 5) << c.socket;
    EXPECT_EQ(Text(h), "keep") << c.socket;
  }
  big.D(10, -1);
}

TEST_F(TxbTcp, AStaleBufferOnAKnownSocketGivesError4) {
  TcpPeer peer;
  ASSERT_GT(peer.port, 0);
  ASSERT_TRUE(Connect(peer.port));
  const u32 stale = T5XS_Alloc(big.p(), 0, "x");
  T5XS_Free(big.p(), stale);
  big.D(1, static_cast<i32>(stale));
  big.D(11, 77);
  big.D(12, 5);
  Go("TXBSENDTCP", {10, 1, 11});
  EXPECT_EQ(big.D(11), 77);
  EXPECT_EQ(T5XS_GetError(big.p()), 4u);
  T5XS_SetError(big.p(), 0);
  Go("TXBRCVTCP", {10, 1, 12});
  EXPECT_EQ(big.D(12), 5);
  EXPECT_EQ(T5XS_GetError(big.p()), 4u);
}


// The blocks found by name in the controller's block table and called by a
// program's cycle: the text goes out, the answer comes back into another buffer.
TEST(TxbTcpProgram, ABufferOutAndTheAnswerInThroughTheCycle) {
  TcpPeer peer(kEchoPeer);
  ASSERT_GT(peer.port, 0);
  TicVm vm(
      "app T\nheap 16384\nclass TXBSENDTCP\nclass TXBRCVTCP\ninstance Snd TXBSENDTCP\ninstance Rcv TXBRCVTCP\n"
      "var Sock DINT = -1\nvar Out DINT\nvar In DINT\nvar Sent DINT\nvar Count DINT\nvar Ok BOOL\nvar Port DINT\n"
      "var Host STRING cap 20 = \"127.0.0.1\"\n"
      "program P\n op 287 Snd 3 Sock Out Sent\n op 287 Rcv 3 Sock In Count\nend\n");
  ASSERT_FALSE(vm.State() & 0x4000) << "both blocks are in the table";
  vm.SetInt("Port", peer.port);
  const u16 connect[] = {vm.Index("Sock"), vm.Index("Host"), vm.Index("Port")};
  _STFS_TCPCONNECT(vm.db(), connect, 0);
  ASSERT_NE(vm.Val("Sock"), "-1");
  const u16 up[] = {vm.Index("Ok"), vm.Index("Sock")};
  ASSERT_TRUE(WaitUntil([&] { return _STFS_TCPISCONNECTED(vm.db(), up, 0), vm.Val("Ok") == "1"; }));
  const u32 out = T5XS_Alloc(vm.db(), 0, "hello"), in = T5XS_Alloc(vm.db(), 32, nullptr);
  vm.SetInt("Out", out);
  vm.SetInt("In", in);
  vm.Cycle();
  EXPECT_EQ(vm.Val("Sent"), "5");
  T5XS_Set(vm.db(), out, "", 0);  // sent once: later cycles send nothing
  // The answer may already have come in that first cycle.
  ASSERT_TRUE(WaitUntil([&] {
    if (vm.Val("Count") != "5") vm.Cycle();
    return vm.Val("Count") == "5";
  }));
  std::string text;
  ASSERT_TRUE(T5XS_Read(vm.db(), in, &text));
  EXPECT_EQ(text, "HELLO");
  vm.Cycle();
  EXPECT_EQ(vm.Val("Sent"), "0");
  EXPECT_EQ(vm.Val("Count"), "5");
  const u16 close[] = {vm.Index("Ok"), vm.Index("Sock")};
  _STFS_TCPCLOSE(vm.db(), close, 0);
}

}  // namespace

}  // namespace txb_test
