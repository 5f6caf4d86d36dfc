// VEXIO from the command line on a running controller: a base emulated by
// `canbus vexio` on the controller's can0 bus folder, found, numbered and listed
// by `proglink vexio`, and a scan that finds nothing said as such.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"
#include "tools/vexio_beside.h"

namespace vexio_cli_test {

// The README's way: the emulator started without --bitrate joins at the controller's
// bit rate (it once joined at 250000 on a 125000 bus, where nothing was found and the
// empty scan still ended with 0).
TEST(VexioCli, ABaseFromCanbusIsFoundNumberedAndListedAndAnEmptyScanSaysSo) {
  VexioBeside v;
  ASSERT_NO_FATAL_FAILURE(StartVexioBeside(v, "4,13"));
  ASSERT_TRUE(WaitUntil([&] { return v.base.Output().find("VEXIO base") != std::string::npos; }));

  const std::string P = PROGLINK_BINARY;
  auto proglink = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {P, "--timeout", "20000", "--port", v.ctl.Port(), "vexio"});
    return RunTool(args, v.root.dir());
  };
  ToolResult r = proglink({"scan"});
  EXPECT_EQ(r.code, 0) << r.err << v.base.Output();
  EXPECT_EQ(r.out, "100102030405060708090A21 252\n") << r.err << v.base.Output();
  r = proglink({"assign", "100102030405060708090A21", "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "accepted\n");
  EXPECT_TRUE(WaitUntil([&] { return v.base.Output().find("network id 7") != std::string::npos; }));
  r = proglink({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "100102030405060708090A21 7\n");
  r = proglink({"types", "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("slot 0: type 4\nslot 1: type 13\n", 0), 0u) << r.out;
  // The only base is numbered now: a scan finds nothing and says so.
  r = proglink({"scan"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no unnumbered base answered"), std::string::npos) << r.err;
}

// A bit rate given that the bus does not run is named, not left to silence.
TEST(VexioCli, CanbusSaysWhenItsBitrateIsNotTheBusOwn) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::string bus, rate;
  ASSERT_TRUE(WaitForCanPort(root, &bus, &rate));
  const std::string other = rate == "250000" ? "500000" : "250000";
  const ToolResult r = RunTool({CANBUS_BINARY, "send", bus, "--bitrate", other, "123#01"}, root.dir());
  EXPECT_NE(r.err.find("runs at " + std::to_string(std::stol(rate)) + " bit/s"), std::string::npos) << r.err;
}

}  // namespace vexio_cli_test
