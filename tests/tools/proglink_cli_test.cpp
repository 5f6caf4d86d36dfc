// proglink as a PLC engineer uses it against a running controller: values printed
// by their type (signed registers, IEC variables by name and by their own type), a
// busy link that names its holder, and a late answer that is not taken for the next.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "tools/proglink/holder.h"
#include "tools/proglink/link.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"

namespace proglink_cli_test {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

struct Running {
  TempRoot root;
  ControllerProc ctl{root};
  ToolResult Proglink(std::vector<std::string> args) {
    args.insert(args.begin(), {PROGLINK_BINARY, "--timeout", "20000", "--port", ctl.Port()});
    return RunTool(args, root.dir());
  }
};

TEST(ProglinkCli, GetSignedPrintsANegativeRegisterAsSuch) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_EQ(r.Proglink({"set", "%R101", "-2"}).code, 0);
  EXPECT_EQ(r.Proglink({"get", "%R101"}).out, "65534\n");
  const ToolResult s = r.Proglink({"--signed", "get", "%R101"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "-2\n");
  EXPECT_EQ(r.Proglink({"--signed", "get", "%R101", "32"}).out, std::to_string(65534) + "\n") << "%R102 is 0";
}

// An application whose 32-bit table holds a DINT, a REAL and a DINT, with two strings.
TEST(ProglinkCli, IecVariablesAreReadByNameAndPrintedByTheirOwnType) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  const std::string text =
      "app Values\ncycle 0\nvar Count DINT = 3\nvar Temp REAL = 21.5\nvar Neg DINT = -7\n"
      "var Label STRING cap 12 = \"pump two\"\nvar Small INT = -300\ntask Main P\nprogram P\nend\n";
  std::ofstream(r.root.path("/app.t5")) << text;
  ToolResult t = RunTool({T5IMG_BINARY, "asm", r.root.path("/app.t5"), r.root.path("/app")}, r.root.dir());
  ASSERT_EQ(t.code, 0) << t.err;
  t = r.Proglink({"--quiet", "download", r.root.path("/app")});
  ASSERT_EQ(t.code, 0) << t.err;
  t = r.Proglink({"mode", "run"});
  ASSERT_EQ(t.code, 0) << t.err;

  const struct {
    const char* ref;
    const char* out;
  } kCases[] = {
      {"IEC:Temp", "21.5\n"},  {"IEC:temp", "21.5\n"},     {"IEC:Count", "3\n"},    {"IEC:Neg", "-7\n"},
      {"IEC:Small", "-300\n"}, {"IEC:Label", "pump two\n"}, {"IEC:STRING:1", "pump two\n"},
      {"IEC:REAL:2", "21.5\n"}, {"IEC:2:2", "21.5\n"},     {"IEC:DINT:1", "3\n"},
  };
  for (const auto& c : kCases) {
    t = r.Proglink({"get", c.ref});
    EXPECT_EQ(t.code, 0) << c.ref << ": " << t.err;
    EXPECT_EQ(t.out, c.out) << c.ref;
  }
  // REAL:1 is the DINT Count: refused, naming it and where the REAL is.
  t = r.Proglink({"get", "IEC:REAL:1"});
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_NE(t.err.find("index 1 of the 32-bit table is DINT Count, not a REAL"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("Temp REAL (IEC:REAL:2)"), std::string::npos) << t.err;
  t = r.Proglink({"get", "IEC:Missing"});
  EXPECT_EQ(t.code, 1);
  EXPECT_NE(t.err.find("the application has no variable Missing; its variables: Count DINT (IEC:DINT:1)"),
            std::string::npos)
      << t.err;
}

// wait reads until the register holds the value (or, with !=, leaves it), prints it,
// and gives up with exit code 12 when the value does not come in time.
TEST(ProglinkCli, WaitReturnsOnceTheRegisterHoldsTheValue) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_EQ(r.Proglink({"set", "%R101", "5"}).code, 0);
  // The value comes while the wait runs: another host writes it through the serial port.
  ToolResult waited;
  std::thread waiter([&] { waited = r.Proglink({"wait", "%R101", "=", "0x2A", "--seconds", "120"}); });
  Link serial;
  serial.SetTimeoutMs(20000);
  uint32_t r101 = 0;
  // The wait's reads may hold the link a moment (busy): the write is asked again.
  const bool written = r.ctl.Connect(serial, "ttySP0") && proglink::ParseRegister("%R101", &r101) &&
                       WaitUntil([&] { return serial.WriteRegister(r101, 16, {42, 0}) == Status::Ok; });
  waiter.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.out, "42\n");
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } kCases[] = {
      {{"wait", "%R101", "!=", "0"}, 0, "42\n", ""},
      {{"wait", "%R101", "=", "-1", "8", "--seconds", "1"}, 12, "",
       "%R101 still reads 42 (0x2A) after 1 s, wanted 255 (0xFF); give it longer (--seconds)"},
      {{"wait", "%R101", "!=", "42", "--seconds", "1"}, 12, "",
       "%R101 still reads 42 (0x2A) after 1 s, wanted a value other than 42 (0x2A)"},
  };
  for (const auto& c : kCases) {
    const ToolResult t = r.Proglink(c.args);
    EXPECT_EQ(t.code, c.code) << c.args[2] << " " << c.args[3] << ": " << t.err;
    EXPECT_EQ(t.out, c.out);
    EXPECT_NE(t.err.find(c.err), std::string::npos) << t.err;
  }
}

// Another host (here this test, on the serial programming port) holds the link: the
// busy answer names it after the tries.
TEST(ProglinkCli, ABusyLinkNamesTheProcessHoldingTheOtherPort) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  Link serial;
  ASSERT_TRUE(r.ctl.Connect(serial, "ttySP0"));
  ASSERT_EQ(serial.CommLock(true), Status::Ok);
  const ToolResult t = r.Proglink({"get", "%R1"});
  EXPECT_EQ(t.code, 6) << t.out << t.err;
  EXPECT_NE(t.err.find("link busy"), std::string::npos) << t.err;
  const std::string self = "(pid " + std::to_string(::getpid()) + ") on ttySP0";
  EXPECT_NE(t.err.find(self), std::string::npos) << t.err;
  EXPECT_EQ(serial.CommLock(false), Status::Ok);
  EXPECT_EQ(r.Proglink({"get", "%R1"}).code, 0);
  // Nobody on the other port: the holder is a network host.
  EXPECT_NE(proglink::LinkHolders(r.ctl.Port()).find("no other process"), std::string::npos)
      << proglink::LinkHolders(r.ctl.Port());
}

// A reply frame that comes late (the answer to an earlier request asked again) is not
// the answer to the command after it.
TEST(ProglinkLink, ALateReplyFrameIsSkippedBeforeACommandsAnswer) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  Link link;
  ASSERT_TRUE(link.Open(name));
  std::thread peer([&] {
    uint8_t req[16];
    size_t got = 0;
    while (got < 5) {  // code 2, length 2, node, mode, check
      const ssize_t n = ::read(master, req + got, sizeof req - got);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    Bytes out = Link::Frame(0, 0xFF, {7});  // the late frame
    out.push_back(proglink::kAck);
    ASSERT_EQ(::write(master, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  });
  EXPECT_EQ(link.SetMode(0), Status::Ok);
  peer.join();
  ::close(slave);
  ::close(master);
}

}  // namespace proglink_cli_test
