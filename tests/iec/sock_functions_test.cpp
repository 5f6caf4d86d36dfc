// TCP and UDP functions of the standard function table against a python peer on
// loopback: handles checked against the resource table, lost peers released.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vmlog.h"
#include "support/wait_until.h"
#include "tic_fixture.h"

// Calls the socket functions directly, without running a program: each call gets a list of
// variable indexes, and the test reads the outcome from the named result variable. A child process
// plays the remote end and reports its port numbers through a pipe, so a Peer must exist before a
// port is stored. Network answers take time, so receive and connection checks are repeated until
// the result changes. A handle stays usable from the call that creates it until it is closed or
// the peer is found to be gone. environ passes the test's environment on to the child.
extern char** environ;

// These functions share one signature, which lets Call and Until take any of them as a plain
// pointer.
u32 _STFS_TCPLISTEN(u8*, const u16*, u32);
u32 _STFS_TCPACCEPT(u8*, const u16*, u32);
u32 _STFS_TCPCONNECT(u8*, const u16*, u32);
u32 _STFS_TCPISCONNECTED(u8*, const u16*, u32);
u32 _STFS_TCPISVALID(u8*, const u16*, u32);
u32 _STFS_TCPCLOSE(u8*, const u16*, u32);
u32 _STFS_TCPSEND(u8*, const u16*, u32);
u32 _STFS_TCPRECEIVE(u8*, const u16*, u32);
u32 _STFS_TCPSENDARRAY(u8*, const u16*, u32);
u32 _STFS_TCPRCVARRAY(u8*, const u16*, u32);
u32 _STFS_UDPCREATE(u8*, const u16*, u32);
u32 _STFS_UDPADDRMAKE(u8*, const u16*, u32);
u32 _STFS_UDPSENDTO(u8*, const u16*, u32);
u32 _STFS_UDPRCVFROM(u8*, const u16*, u32);
u32 _STFS_UDPSENDTOARRAY(u8*, const u16*, u32);
u32 _STFS_UDPRCVFROMARRAY(u8*, const u16*, u32);

namespace {

// An absolute path is needed because posix_spawn, unlike posix_spawnp, does not search PATH.
const char* kPython = "/usr/bin/python3";

// Python peer: a TCP server that answers each block upper-cased and closes after
// "BYE", and a UDP socket that does the same to each datagram. It prints its ports.
const char* kPeer = R"(
import socket, select, sys
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind(('127.0.0.1', 0)); t.listen(4)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))
print(t.getsockname()[1], u.getsockname()[1], flush=True)
conns = []
while True:
    r, _, _ = select.select([t, u] + conns, [], [], 600)
    if not r: break
    for s in r:
        if s is t: conns.append(t.accept()[0])
        elif s is u:
            d, a = u.recvfrom(512); u.sendto(d.upper(), a)
        else:
            d = s.recv(512)
            if not d or d == b'BYE': s.close(); conns.remove(s)
            else: s.sendall(d.upper())
)";

// Owns the child process and the read end of its output pipe. If the pipe or the interpreter
// fails, the ports stay 0, which is why the tests assert a port above 0 before using it.
struct Peer {
  pid_t pid = -1;
  int out = -1;
  int tcp = 0, udp = 0;
  Peer() {
    int p[2];
    if (::pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe, so its print of the ports
    // arrives here.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> argv = {kPython, "-c", kPeer};
    // args points into the strings of argv, so argv must stay unchanged until the spawn, and the
    // list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn(&pid, kPython, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The parent has given up its write end, so a child that dies early ends the read loop below;
    // otherwise the loop would wait for ever.
    out = p[0];
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    std::sscanf(line.c_str(), "%d %d", &tcp, &udp);
  }
  ~Peer() {
    // The check matters: kill with -1 would signal every process the user may reach. The peer
    // loops until it is killed, and waitpid then keeps it from staying behind as a zombie.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

class SocketFunctions : public ::testing::Test {
 protected:
  std::unique_ptr<TicVm> vm;
  void SetUp() override {
    std::string t = "app Sockets\nvar S DINT\nvar L DINT\nvar U DINT\nvar N DINT\nvar Port DINT\nvar Ok BOOL\n";
    // The runs A0..A15 and D0..D7 serve as arrays. A call passes the index of the first element
    // and a size, so each run must stay declared without gaps.
    for (int i = 0; i < 16; ++i) t += "var A" + std::to_string(i) + " USINT\n";
    for (int i = 0; i < 8; ++i) t += "var D" + std::to_string(i) + " USINT\n";
    t += "var Host STRING cap 20 = \"127.0.0.1\"\nvar Text STRING cap 20 = \"hello\"\nvar In STRING cap 20\n"
         "program P\n  op 285 178 2 Ok Host\nend\n";
    vm = std::make_unique<TicVm>(t);
  }
  u16 I(const char* name) { return vm->Index(name); }
  // The operands are mostly variable indexes, but array sizes such as 8 or 16 are passed in the
  // same list as plain numbers.
  u32 Call(u32 (*f)(u8*, const u16*, u32), std::vector<u16> ops) { return f(vm->db(), ops.data(), 0); }
  std::string Val(const char* name) { return vm->Val(name); }
  // Calls until the result variable is no longer `idle` (the peer answers in its own time).
  void Until(u32 (*f)(u8*, const u16*, u32), std::vector<u16> ops, const char* result, const char* idle) {
    WaitUntil([&] {
      Call(f, ops);
      return Val(result) != idle;
    });
  }
};

TEST_F(SocketFunctions, TcpExchangeWithAPeerAndALostConnectionReleased) {
  Peer peer;
  ASSERT_GT(peer.tcp, 0);
  vm->SetInt("Port", static_cast<u32>(peer.tcp));
  Call(_STFS_TCPCONNECT, {I("S"), I("Host"), I("Port")});
  ASSERT_NE(Val("S"), "-1");
  // A handle from connect does not yet mean a connection; sending has to wait until this turns 1.
  Until(_STFS_TCPISCONNECTED, {I("Ok"), I("S")}, "Ok", "0");
  ASSERT_EQ(Val("Ok"), "1");
  vm->SetInt("N", 100);  // more than the text: only its current length goes out
  Call(_STFS_TCPSEND, {I("N"), I("S"), I("N"), I("Text")});
  EXPECT_EQ(Val("N"), "5");
  // The send used N for its result as well and left 5 in it, so the limit for receiving is set
  // again.
  vm->SetInt("N", 100);
  Until(_STFS_TCPRECEIVE, {I("L"), I("S"), I("N"), I("In")}, "L", "0");
  EXPECT_EQ(Val("L"), "5");
  EXPECT_EQ(Val("In"), "HELLO");
  // Array form: "BYE" makes the peer close; the next receive sees it and releases the socket.
  vm->SetInt("D0", 'B');
  vm->SetInt("D1", 'Y');
  vm->SetInt("D2", 'E');
  vm->SetInt("N", 3);
  Call(_STFS_TCPSENDARRAY, {I("L"), I("S"), I("N"), I("D0"), 8});
  EXPECT_EQ(Val("L"), "3");
  // The loop watches validity, not the received count, because L is 0 both while nothing has
  // arrived and after the peer has closed.
  WaitUntil([&] {
    Call(_STFS_TCPRCVARRAY, {I("L"), I("S"), I("N"), I("D0"), 8});
    Call(_STFS_TCPISVALID, {I("Ok"), I("S")});
    return Val("Ok") != "1";
  });
  EXPECT_EQ(Val("Ok"), "0");
  EXPECT_EQ(Val("L"), "0");
  Call(_STFS_TCPCLOSE, {I("Ok"), I("S")});
  EXPECT_EQ(Val("Ok"), "0") << "already released";
}

TEST_F(SocketFunctions, ListenAcceptAndClose) {
  // Port 0 lets the system pick a free port, so the test cannot clash with another program.
  vm->SetInt("Port", 0);
  vm->SetInt("N", 2);
  Call(_STFS_TCPLISTEN, {I("L"), I("Port"), I("N")});
  ASSERT_NE(Val("L"), "-1");
  // Accept does not wait: with no client it answers -1 at once.
  Call(_STFS_TCPACCEPT, {I("S"), I("L")});
  EXPECT_EQ(Val("S"), "-1") << "nothing to accept";
  // 12345 was never entered in the resource table, so it is refused.
  vm->SetInt("U", 12345);
  Call(_STFS_TCPACCEPT, {I("S"), I("U")});
  EXPECT_EQ(Val("S"), "-1") << "not a known socket";
  Call(_STFS_TCPCLOSE, {I("Ok"), I("L")});
  EXPECT_EQ(Val("Ok"), "1");
  // The first close took the handle out of the table, so the second one finds nothing and answers
  // 0.
  Call(_STFS_TCPCLOSE, {I("Ok"), I("L")});
  EXPECT_EQ(Val("Ok"), "0");
}

TEST_F(SocketFunctions, UdpDatagramsBothWaysAndTheAddressSizeChecked) {
  Peer peer;
  ASSERT_GT(peer.udp, 0);
  vm->SetInt("Port", 0);
  Call(_STFS_UDPCREATE, {I("U"), I("Port")});
  ASSERT_NE(Val("U"), "-1");
  vm->SetInt("Port", static_cast<u32>(peer.udp));
  // An IPv4 socket address takes 16 bytes, so the same call is refused with a size of 8 and
  // accepted with 16.
  Call(_STFS_UDPADDRMAKE, {I("Ok"), I("Host"), I("Port"), I("A0"), 8});
  EXPECT_EQ(Val("Ok"), "0") << "USINT[8] is too small";
  Call(_STFS_UDPADDRMAKE, {I("Ok"), I("Host"), I("Port"), I("A0"), 16});
  ASSERT_EQ(Val("Ok"), "1");
  // N limits the send to the first three characters of "hello", so the peer's answer is "HEL".
  vm->SetInt("N", 3);
  Call(_STFS_UDPSENDTO, {I("Ok"), I("U"), I("N"), I("A0"), 16, I("Text")});
  EXPECT_EQ(Val("Ok"), "1");
  vm->SetInt("N", 20);
  Until(_STFS_UDPRCVFROM, {I("L"), I("U"), I("N"), I("A0"), 16, I("In")}, "L", "0");
  EXPECT_EQ(Val("L"), "3");
  EXPECT_EQ(Val("In"), "HEL");
  vm->SetInt("D0", 'x');
  vm->SetInt("D1", 'y');
  vm->SetInt("N", 2);
  Call(_STFS_UDPSENDTOARRAY, {I("Ok"), I("U"), I("N"), I("A0"), 16, I("D0"), 8});
  EXPECT_EQ(Val("Ok"), "1");
  vm->SetInt("N", 8);
  Until(_STFS_UDPRCVFROMARRAY, {I("L"), I("U"), I("N"), I("A0"), 16, I("D0"), 8}, "L", "0");
  EXPECT_EQ(Val("L"), "2");
  // Val gives a USINT as decimal text, so 'X' is expected as "88".
  EXPECT_EQ(Val("D0"), std::to_string('X'));
  // The TCP close function also releases a UDP socket.
  Call(_STFS_TCPCLOSE, {I("Ok"), I("U")});
  EXPECT_EQ(Val("Ok"), "1");
}

TEST_F(SocketFunctions, AFullResourceTableGivesMinusOne) {
  std::vector<u8*> taken;
  // Takes entries until none is free, filling each one before asking for the next. The kind is a
  // file and the handles are distinct made-up numbers, so none of them is a real socket.
  while (u8* e = T5VMRsc_GetFreeItem(vm->db())) {
    T5_Set16(e + 8, 1);
    T5_Set16(e + 10, T5RSC_FILE);
    T5_Set32(e, 0x7FFF0000u + static_cast<u32>(taken.size()));
    taken.push_back(e);
  }
  EXPECT_EQ(taken.size(), 128u);
  vm->SetInt("Port", 1);
  // With no entry left to record a handle, both functions must answer -1, the same value as for
  // any other failure.
  Call(_STFS_TCPCONNECT, {I("S"), I("Host"), I("Port")});
  EXPECT_EQ(Val("S"), "-1");
  Call(_STFS_UDPCREATE, {I("U"), I("Port")});
  EXPECT_EQ(Val("U"), "-1");
  for (u8* e : taken) std::memset(e, 0, 12);  // not real files: nothing to close
}

}  // namespace
