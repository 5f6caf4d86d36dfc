// Every tool's arguments and files, checked before anything is sent or written:
// each mistake gets its own message (never the whole usage) and the exit code its
// --help names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/temp_root.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/number.h"
#include "tool_run.h"

namespace {

// Replaces whatever the file held with exactly these bytes, in binary mode so nothing is
// translated. An empty vector leaves an existing file of zero bytes, which the port and lock
// fixtures need. The stream is a temporary, so the file is flushed and closed before the next
// statement, and a tool started afterwards reads it whole.
void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The "exit codes:" part of a tool's --help, in lower case (asked once per tool).
std::string HelpExitCodes(const std::string& tool, const std::string& dir) {
  // The map lasts for the whole test process, so a tool that appears in many rows, or in both
  // tests that call this, is asked for its help once. An empty result is remembered too.
  static std::map<std::string, std::string> codes;
  if (!codes.count(tool)) {
    const ToolResult h = RunTool({tool, "--help"}, dir);
    EXPECT_EQ(h.code, 0) << tool;
    // Both streams are joined because here just the text matters;
    // EveryToolAnswersHelpAndNamesItsExitCodes checks that it comes on standard output. Lower case
    // lets a heading such as "Exit codes:" match, and the cast to unsigned char is needed because
    // tolower is undefined for negative char values.
    std::string text = h.out + h.err;
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = text.find("exit codes:");
    // Without the heading the entry is an empty string, which the callers turn into a failure of
    // their own instead of searching the rest of the help for a number.
    codes[tool] = at == std::string::npos ? "" : text.substr(at);
  }
  return codes[tool];
}

// Builds a folder of deliberately wrong input files, then runs a table of command lines against
// it. A row passes when the exit code is equal, the message occurs somewhere in standard error,
// and the tool's own help names that code. The files are shared by all rows and the checks after
// the loop look for traces left in the folder, so a new row must not write to plain.txt or create
// nobus or run.
TEST(ToolArguments, EachMistakeHasItsOwnMessageAndExitCode) {
  TempRoot scratch;
  const std::string s = scratch.dir();
  ::mkdir((s + "/dir").c_str(), 0755);
  // This empty file plays several parts: a --port that is no terminal, a download source that is
  // no folder, and a bus folder that is none. It must still be empty after the loop, which shows
  // that no tool wrote protocol bytes into it.
  Write(s + "/plain.txt", {});
  {
    // A socket's file (a local server's): no terminal to open.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding creates the socket's name in the file system, and closing the descriptor does not
    // remove it, so the tool finds a socket file with no server behind it. The path has to fit in
    // sun_path: the scratch folder takes 19 characters and "/link.sock" 10, well within the field.
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s/link.sock", s.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ::close(sock);
  }
  std::ofstream(s + "/bad.lad") << "FOO 1\n";
  std::ofstream(s + "/good.lad") << ".compact\nEND\n";
  std::ofstream(s + "/text.bin") << "LD %R1\nEND\n";
  // Three bytes fail the even-length check. short.bin below has four, so it gets past that check
  // and reaches the one for the trailer; with an odd size it would test the same message twice.
  Write(s + "/odd.bin", {1, 0, 2});
  Write(s + "/short.bin", {9, 0, 0, 0});
  Write(s + "/stored.pgm", LadAsm_Block({9}, true));
  std::ofstream(s + "/noend.lad") << ".compact\nC %I1\nOUT %Q1\n";
  std::ofstream(s + "/farcontact.lad") << ".compact\nC %M1\nOUT %Q1\nEND\n";
  {
    // The assembler refuses a program without END, as the noend.lad rows expect, so the binary
    // counterpart cannot come from ladder text. The words are put into the result by hand and
    // turned into a payload, and the disassembler's message then counts them: 3 words.
    LadAsmResult noEnd;
    noEnd.words = {0x2000, 38, 0x2800};
    Write(s + "/noend.bin", LadAsm_Payload(noEnd));
  }
  // A pid file left behind that names a live process (this test), with nobody holding the lock.
  ::mkdir((s + "/sim").c_str(), 0755);
  // The pid is this test's own, so a power-cut that relied on the pid file alone would signal the
  // running test. The row expects the tool to report that no controller runs instead.
  std::ofstream(s + "/sim/controller.pid") << ::getpid() << "\n";
  // Slot 0 is fitted with the module the io rows call a VQ250, with pins 1..12, so pin 13 is the
  // first one past the end. Slot 1 is the one reported as empty. Changing either value changes the
  // messages those rows expect.
  std::ofstream(s + "/sim/board.conf") << "io_slot0=0xA20F\nio_slot1=255\n";
  Write(s + "/sim/controller.lock", {});

  const std::string P = PROGLINK_BINARY, L = LADASM_BINARY, C = CANBUS_BINARY, S = SCREENSHOT_BINARY,
                    B = BOARD_BINARY, G = SCRGEN_BINARY, T = T5IMG_BINARY, FP = FIELDBUS_PEER_BINARY;
  std::ofstream(s + "/home.scr") << "screens\n  home 5\npage 1\n  object PAGE 0 0 799 479\n";
  // The second object ends at x 900. That is past 799 on the default 800 x 480 screen, so the
  // build is refused, but inside 0..1023 when the row passes --screen 1024x600, and the same file
  // then builds with code 0.
  std::ofstream(s + "/offscreen.scr") << "screens\n  home 1\npage 1\n  object PAGE 0 0 799 479\n  object PAGE 700 400 900 479\n";
  std::ofstream(s + "/farreg.scr") << "screens\n  home 1\npage 1\n  object PAGE 0 0 799 479\n  object BAR 10 10 50 100\n"
                                      "    value %R5000\n";
  std::ofstream(s + "/unknown.t5") << "app Blocks\ncycle 0\nclass NOSUCHBLOCK\nvar A DINT\nprogram Main\n  ADD A A A\nend\ntask Main Main\n";
  // A regular file as the port shows the order of the checks. A wrong argument must give its own
  // message and code 2 although the port is unusable too; with correct arguments, as in plain
  // getmode, the port itself is refused with code 1.
  const std::string port = s + "/plain.txt";
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string message;
  };
  // Many values sit just past a limit: item 35 where 34 is the last, 0x10000 (65536) where 16 bits
  // end at 65535, pin 13 of 12. Rows with code 0 and an empty message are the accepted
  // counterparts of a refused row, so they guard against a check that refuses too much. Paths are
  // spelled out in a message where the exact wording around them matters.
  std::vector<Case> cases = {
      {{P, "--port", port, "mode", "walk"}, 2, "mode: \"walk\" is not a mode (stop, run or a number 0..4)"},
      {{P, "--port", port, "mode", "7"}, 2, "\"7\" is not a mode"},
      {{P, "--port", port, "mode"}, 2, "mode takes one argument: stop, run or 0..4 (getmode reads the mode)"},
      {{P, "--port", port, "clone"}, 2, "clone takes save or load"},
      {{P, "--port", port, "clone", "load", "x"}, 2, "clone load: the password must be a number 0..4294967295, not \"x\""},
      {{P, "--port", port, "clone", "save", "1"}, 2, "clone save: unknown argument \"1\""},
      {{P, "--port", port, "clone", "load", "--seconds", "0"}, 2, "--seconds needs a number of seconds 1..3600"},
      {{P, "--port", port, "set", "%R5", "hello"}, 2, "set: \"hello\" is not a number"},
      {{P, "--port", port, "set", "%R5", "70000"}, 2, "set: 70000 does not fit in 16 bits (-32768..65535)"},
      {{P, "--port", port, "set", "%M1", "2", "1"}, 2, "set: 2 does not fit in 1 bit (0..1)"},
      {{P, "--port", port, "get", "%Z1"}, 2, "get: \"%Z1\" names no register"},
      {{P, "--port", port, "get", "%R50241"}, 2, "get: \"%R50241\" names no register"},
      {{P, "--port", port, "get", "IEC:WIDGET:1"}, 2, "get: \"IEC:WIDGET:1\" names no register"},
      {{P, "--port", port, "get", "IEC:7:1"}, 2, "get: \"IEC:7:1\" names no register"},
      {{P, "--port", port, "get", "IEC:DINT:1048576"}, 2, "get: \"IEC:DINT:1048576\" names no register"},
      {{P, "--port", port, "get", "IEC:DINT"}, 2, "get: \"IEC:DINT\" names no register"},
      {{P, "--port", port, "get", "%R1", "12"}, 2, "get: BITS must be 1, 8, 16 or 32, not \"12\""},
      {{P, "--port", port, "getmode", "now"}, 2, "getmode takes no arguments, not 1 argument"},
      {{P, "--port", port, "frob"}, 2, "unknown command \"frob\""},
      {{P, "--timeout", "abc", "--port", port, "getmode"}, 2, "--timeout: \"abc\" is not a time-out in ms"},
      {{P, "--node", "300", "--port", port, "getmode"}, 2, "--node: \"300\" is not a node id 0..255"},
      {{P, "--port", port, "wait", "%R5", "5"}, 2, "wait: takes REG = VALUE or REG != VALUE, then [BITS] [--seconds S], not 2 words"},
      {{P, "--port", port, "wait", "%R5", "==", "5"}, 2, "wait: \"==\" is no comparison: = or != (with spaces around it)"},
      {{P, "--port", port, "wait", "%Z5", "=", "5"}, 2, "wait: \"%Z5\" names no register"},
      {{P, "--port", port, "wait", "%R5", "=", "x"}, 2, "wait: \"x\" is not a number"},
      {{P, "--port", port, "wait", "%R5", "=", "0x10000"}, 2, "wait: 0x10000 does not fit in 16 bits (-32768..65535)"},
      {{P, "--port", port, "wait", "%R5", "=", "1", "12"}, 2, "wait: BITS must be 1, 8, 16 or 32, not \"12\""},
      {{P, "--port", port, "wait", "%R5", "=", "1", "--seconds", "0"}, 2, "wait: --seconds needs a number of seconds 1..3600, not \"0\""},
      {{P, "--port", port, "wait", "%R5", "=", "1", "--seconds"}, 2, "wait: --seconds needs a number of seconds 1..3600"},
      {{P, "--port", port, "--seconds", "5", "getmode"}, 2, "unknown option \"--seconds\""},
      {{P, "--bogus", "--port", port, "getmode"}, 2, "unknown option \"--bogus\""},
      {{P, "getmode"}, 1, "say where the controller is: --port PATH or --tcp HOST"},
      {{P, "--port", port, "getmode"}, 1, "plain.txt: a regular file, not a terminal"},
      {{P, "--port", s + "/dir", "getmode"}, 1, "a folder, not a terminal"},
      {{P, "--port", s + "/link.sock", "getmode"}, 1,
       "proglink: --port " + s + "/link.sock: a socket, not a terminal (a controller over TCP: --tcp HOST[:PORT])"},
      {{P, "--port", port, "upload", "0", s + "/no/such/item.bin"}, 8, "upload: cannot write"},
      {{P, "--port", port, "upload", "0", s + "/dir"}, 8, "is a folder, not a file"},
      {{P, "--port", port, "upload", "35", s + "/x.bin"}, 2, "upload: \"35\" is not an item number 0..34"},
      {{P, "--port", port, "upload", "3", s + "/x.bin"}, 2,
       "proglink: upload: the controller keeps no item 3 (it keeps items 0, 2, 4 to 11, 17, 19 to 22, 24 to 29, 33 and 34)"},
      {{P, "--port", port, "verify", "23", s + "/odd.bin"}, 2, "proglink: verify: the controller keeps no item 23"},
      {{P, "--port", port, "verify", "17", s + "/odd.bin"}, 2,
       "proglink: verify: item 17 (I/O Status) is not verified: the controller builds it"},
      {{P, "--port", port, "verify", "5", s + "/good.lad"}, 2, "proglink: verify: ladder text (" + s + "/good.lad) is item 0"},
      {{P, "--port", port, "verify", "0", s + "/bad.lad"}, 8, "proglink: verify: " + s + "/bad.lad: line 1: unknown mnemonic"},
      {{P, "--port", "/dev/null", "getmode"}, 1, "proglink: --port /dev/null: a device that is not a terminal"},
      {{IECLINK_BINARY, "frobnicate"}, 2, "ieclink: unknown command frobnicate"},
      {{IECLINK_BINARY, "read"}, 2, "ieclink: read: wrong number of arguments"},
      {{IECLINK_BINARY, "--serial", "/dev/null", "poll", "1"}, 2, "ieclink: poll: wrong number of arguments"},
      {{B, "io", "0", "pin", "x", "on"}, 2, "io: pin x: the VQ250 in slot 0 has pins 1..12"},
      {{P, "--port", port, "download", s + "/missing.lad"}, 8, "cannot read"},
      {{P, "--port", port, "download", s + "/bad.lad"}, 8, "bad.lad: line 1: unknown mnemonic: FOO"},
      {{P, "--port", port, "download", s + "/plain.txt"}, 8, "is a file: give a folder of item-N.bin files"},
      {{P, "--port", port, "download", "0:" + s + "/text.bin"}, 8, "it is text, not an assembled program"},
      {{P, "--port", port, "download", "0:" + s + "/odd.bin"}, 8, "odd length (3)"},
      {{P, "--port", port, "download", "0:" + s + "/short.bin"}, 8, "too short for the program trailer"},
      {{P, "--port", port, "download", "0:" + s + "/stored.pgm"}, 8, "stored block with its 8-byte header"},
      {{P, "--port", port, "download", "40:" + s + "/odd.bin"}, 8, "needs an item number 0..34"},
      {{P, "--port", port, "download", s + "/dir"}, 8, "holds no item-N.bin files"},
      {{L, "asm", s + "/dir", s + "/o.bin"}, 1, "cannot read " + s + "/dir: is a folder, not a file"},
      {{L, "asm", s + "/missing.lad", s + "/o.bin"}, 1, "No such file or directory"},
      {{L, "asm", s + "/bad.lad", s + "/o.bin"}, 1, "line 1: unknown mnemonic: FOO"},
      {{L, "asm", s + "/good.lad", s + "/dir"}, 1, "cannot write " + s + "/dir: is a folder"},
      {{L, "asm", s + "/good.lad", s + "/no/such/o.bin"}, 1, "cannot write"},
      {{L, "asm", s + "/good.lad"}, 2, "asm takes two arguments"},
      {{L, "dis", s + "/odd.bin"}, 1, "is not a ladder item: 3 bytes"},
      {{L, "dis", s + "/text.bin"}, 1, "text.bin is text, not a ladder item (ladasm asm assembles ladder text)"},
      {{L, "dis", s + "/noend.bin"}, 1, "noend.bin is not a ladder item: no END instruction in its 3 words"},
      {{L, "asm", s + "/noend.lad", s + "/o.bin"}, 1, "noend.lad: the program has no END"},
      {{L, "asm", s + "/farcontact.lad", s + "/o.bin"}, 1,
       "line 2: contact bit outside 0x400..0xFFFF: C %M1 cannot be encoded in a .compact program"},
      {{P, "--port", port, "download", s + "/noend.lad"}, 8, "noend.lad: the program has no END"},
      {{L, "dis", s + "/dir"}, 1, "is a folder"},
      {{L, "frob"}, 2, "unknown command \"frob\""},
      {{G, "build", s + "/home.scr", s + "/out"}, 3, "home.scr: line 2: home 5: no page 5 is defined (pages: 1)"},
      {{G, "build", s + "/offscreen.scr", s + "/out"}, 3,
       "line 5: object PAGE 700 400 900 479: lies outside the 800 x 480 screen (x 0..799, y 0..479"},
      {{G, "build", "--screen", "1024x600", s + "/offscreen.scr", s + "/out"}, 0, ""},
      {{G, "build", s + "/farreg.scr", s + "/out"}, 3,
       "line 6: value: %R5000 lies beyond a 16-bit reference: a screen's register fields reach bit addresses up to "
       "0xFFFF, that is %R1..%R2048"},
      {{G, "build", "--screen", "800", s + "/home.scr", s + "/out"}, 2, "--screen needs the display's size as WxH"},
      {{T, "asm", s + "/unknown.t5", s + "/t5out/deeper"}, 3, "unknown.t5: line 3: class NOSUCHBLOCK is no block the controller has"},
      {{T, "asm", "--addon", "NOSUCHBLOCK", s + "/unknown.t5", s + "/t5out/deeper"}, 0, ""},
      {{T, "asm", s + "/dir", s + "/t5out"}, 1, "cannot read " + s + "/dir: is a folder, not a file"},
      {{T, "dis", s + "/good.lad"}, 1, "good.lad: not a builder image (a t5.cod or item-0.bin is needed)"},
      {{T, "frob"}, 2, "unknown command \"frob\""},
      {{P, "--tcp", "127.0.0.1:1", "getmode"}, 1, "cannot connect to 127.0.0.1:1: Connection refused (no controller listens there"},
      {{C, "dump", s + "/nobus"}, 1, "no bus folder " + s + "/nobus"},
      {{C, "dump", s + "/plain.txt"}, 1, "is not a bus folder"},
      {{C, "dump", s + "/dir", "--count", "x"}, 2, "--count: \"x\" is not a number"},
      {{C, "dump", s + "/dir", "--pcap", s + "/dir", "--count", "1"}, 1, "cannot write " + s + "/dir"},
      {{C, "send", s + "/dir", "800#00"}, 2, "bad frame \"800#00\""},
      {{C, "send", s + "/dir"}, 2, "send needs at least one frame"},
      {{C, "frob", s + "/dir"}, 2, "unknown command \"frob\""},
      {{S, s, s + "/o.png"}, 3, "no controller runs on " + s},
      {{S}, 2, "usage: board-screenshot"},
      {{B, "frob"}, 2, "unknown subcommand \"frob\""},
      {{B, "touch", "x", "1"}, 1, "touch: X must be a number"},
      {{B, "power-cut"}, 1, "power-cut: no controller runs under "},  // not signalled
      {{B, "tap", "900", "10"}, 1, "tap: 900,10 lies outside the 800 x 480 screen (x 0..799, y 0..479)"},
      {{B, "tap", "10"}, 1, "tap X Y"},
      {{B, "touch", "-5", "10"}, 1, "touch: a raw value outside the panel (0..65535)"},
      {{B, "io", "1", "pin", "1", "on"}, 1,
       "io: no controller runs under " + s + " (start it with bash tools/start.sh), and slot 1 is empty: board.conf "
       "fits no module there"},
      {{B, "io", "0", "pin", "13", "on"}, 2, "io: pin 13: the VQ250 in slot 0 has pins 1..12"},
      {{B, "io", "0", "pin", "1", "maybe"}, 2, "io: pin 1 \"maybe\": a pin is on or off (1 or 0)"},
      {{B, "io", "0", "frob"}, 2, "io SLOT pin N on|off"},
      {{FP, "canopen", s + "/nobus/can1", "9", "--seconds", "1"}, 1,
       "no bus folder " + s + "/nobus/can1: No such file or directory"},
      {{FP, "j1939", s + "/plain.txt", "0", "--seconds", "1"}, 1, "is not a bus folder"},
      {{FP, "devicenet", s + "/nobus", "10", "--seconds", "1"}, 1, "no bus folder " + s + "/nobus"},
  };
#ifdef PANEL_BINARY
  // The panel's rows are added only when the build defines its binary; otherwise the table runs
  // without them.
  const std::string F = PANEL_BINARY;
  cases.push_back({{F}, 2, "ROOT is needed"});
  cases.push_back({{F, s, "--http-port", "70000"}, 2, "--http-port needs a port number 0..65535"});
  cases.push_back({{F, s, "--reg", "%Z1"}, 2, "--reg: \"%Z1\" names no register"});
  cases.push_back({{F, s + "/missing"}, 2, "ROOT " + s + "/missing: No such file"});
  // A port another server holds, even one that shares it (as a second panel would ask to).
  uint16_t held = 0;
  // The port number is 0 going in and is read back from held afterwards. The listening socket is
  // left open while the loop runs, because the row below needs the port to be in use when the
  // panel tries to serve on it.
  const int taken = LoopbackListen(&held, 1, true);
  ASSERT_GE(taken, 0);
  const std::string takenPort = std::to_string(held);
  cases.push_back({{F, s, "--http-port", takenPort}, 1, "cannot serve on 127.0.0.1:" + takenPort + " (in use?)"});
#endif
  for (const Case& c : cases) {
    std::string shown;
    // Keeps the part after the last slash, so a failure shows "bad.lad" and not the whole scratch
    // path. For an argument without a slash rfind gives npos, and npos + 1 wraps to 0, so "%R5"
    // stays complete.
    for (const auto& a : c.argv) shown += " " + a.substr(a.rfind('/') + 1);
    const ToolResult r = RunTool(c.argv, s);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    // An empty message is found at position 0, so the rows that expect success pass here whatever
    // is on standard error.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\nstderr: " << r.err;
    // The heading "commands:" stands for the full usage text. A tool that prints it after its
    // message would still match the line above, so it is looked for separately.
    EXPECT_EQ(r.err.find("commands:"), std::string::npos) << shown << ": the whole usage instead of the mistake";
    // A tool that announces it is listening went on to serve instead of stopping at the mistake.
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << shown;
    // The code is one the tool's --help names.
    const std::string& tool = c.argv[0];
    const std::string codes = HelpExitCodes(tool, s);
    ASSERT_NE(codes, "") << tool << " --help names no exit codes";
    // The spaces around the number keep a code from matching inside a longer one: " 1 " is not
    // found in " 10 ". The help text therefore has to set each code off with a space on both
    // sides.
    EXPECT_NE(codes.find(" " + std::to_string(c.code) + " "), std::string::npos)
        << tool << " --help does not name exit code " << c.code;
  }
  // The regular file given as a port collected nothing, and no bus folder was made.
  EXPECT_EQ(scratch.read("/plain.txt"), "");
  struct stat made {};
  // A failing stat means the folder does not exist. Several rows name nobus or a folder in it, and
  // a tool that created its bus folder on demand would leave it here.
  EXPECT_NE(::stat((s + "/nobus").c_str(), &made), 0);
  // A root given relative to another folder than the controller's: refused there, nothing made in it.
  const ToolResult relative =
      RunTool({"/usr/bin/env", "-C", s, FIELDBUS_PEER_BINARY, "canopen", "run/root/sim/canbus/can1", "9", "--seconds", "1"}, s);
  EXPECT_EQ(relative.code, 1) << relative.err;
  EXPECT_NE(relative.err.find("no bus folder run/root/sim/canbus/can1: No such file or directory"), std::string::npos)
      << relative.err;
  // Looks at the topmost folder of the relative path, so even a partly created run/root/sim/canbus
  // is noticed.
  EXPECT_NE(::stat((s + "/run").c_str(), &made), 0);
}

// Every tool answers --help on standard output with exit code 0, and lists its exit codes.
TEST(ToolArguments, EveryToolAnswersHelpAndNamesItsExitCodes) {
  TempRoot scratch;
  std::string list = HELP_BINARIES;
  // Splits the list at each bar. For "a|bc" the first pass takes 0..1 and moves to 2; the second
  // finds no bar, takes the end at 4 and moves to 5, which is past the size and ends the loop.
  // Moving to end + 1 after the last entry is what stops it.
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find('|', at);
    if (end == std::string::npos) end = list.size();
    const std::string tool = list.substr(at, end - at);
    at = end + 1;
    const ToolResult h = RunTool({tool, "--help"}, scratch.dir());
    EXPECT_EQ(h.code, 0) << tool << "\n" << h.err;
    EXPECT_NE(h.out.find("usage"), std::string::npos) << tool << ": no usage on standard output";
    EXPECT_NE(h.out.find("exit codes:"), std::string::npos) << tool << " --help names no exit codes";
    // proglink finds the controller of the root by itself: its first line shows the port optional.
    if (tool == PROGLINK_BINARY) {
      // Compares the whole first line, so any change to proglink's synopsis has to be made here as
      // well.
      EXPECT_EQ(h.out.substr(0, h.out.find('\n')), "usage: proglink [--port PATH | --tcp HOST[:PORT]] [options] COMMAND [ARGS]");
    }
  }
}

// One convention for every tool: a usage error exits 2, and a root with no controller
// gives the code the tool's --help names for it, saying so first.
TEST(ToolArguments, EveryToolExitsTwoOnAUsageErrorAndItsOwnCodeWithNoController) {
  // Runs two groups of command lines in a root that has a sim folder but no controller: usage
  // errors, which must exit with 2, and correct commands that need a controller, which must exit
  // with the code their own help gives. Unlike the table in the first test, a message here has to
  // start standard error, so the tool's name and the real cause come first.
  TempRoot scratch;
  const std::string s = scratch.dir();
  ::mkdir((s + "/sim").c_str(), 0755);
  std::ofstream(s + "/in.txt") << "\n";
  std::vector<std::string> tools;
  for (size_t at = 0, end = 0; at <= std::string(HELP_BINARIES).size(); at = end + 1) {
    const std::string list = HELP_BINARIES;
    end = list.find('|', at);
    if (end == std::string::npos) end = list.size();
    tools.push_back(list.substr(at, end - at));
  }
#ifdef PANEL_BINARY
  tools.push_back(PANEL_BINARY);
#endif
  const std::string inside = std::string(SOURCE_DIR) + "/tools/inside", start = std::string(SOURCE_DIR) + "/tools/start.sh";
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string says;  // what the message starts with; ending in a newline, the whole of it
  };
  std::vector<Case> cases;
  // The wording is left open for this row of each tool: an empty text skips the message
  // comparison, while the exit code and a non-empty standard error are still required.
  for (const std::string& t : tools) cases.push_back({{t, "--bogus"}, 2, ""});
  cases.push_back({{"/bin/bash", start, "--bogus"}, 2, "start: unknown option \"--bogus\""});
  cases.push_back({{"/bin/bash", inside}, 2, "usage: tools/inside"});
  // An option is not taken for a file name.
  cases.push_back({{PORT2CFG_BINARY, "--bogus", s + "/out"}, 2, "port2cfg: unknown option \"--bogus\""});
  cases.push_back({{IOCFG_BINARY, "--bogus", s + "/out.bin"}, 2, "iocfg: unknown option \"--bogus\""});
  // Here the option follows two valid file names, so a tool that looks for options just at the
  // front would take it for another file.
  cases.push_back({{IOCFG_BINARY, s + "/in.txt", s + "/out.bin", "--bogus", s + "/in.txt"}, 2,
                   "iocfg: unknown option \"--bogus\""});
  // Outside any root the unknown subcommand is what is wrong.
  cases.push_back({{"/usr/bin/env", "-u", "CONTROLLER_ROOT", "-C", s, BOARD_BINARY, "--bogus"}, 2,
                   "board: unknown subcommand \"--bogus\""});
  // A mistake in a command is told before the missing controller.
  cases.push_back({{PROGLINK_BINARY, "get", "%Z1"}, 2, "proglink: get: \"%Z1\" names no register"});
  // No controller under the root.
  const std::string none = "no controller runs under " + s;
  // The message names the variable and not its value, unlike the board and screenshot rows, which
  // print the path itself.
  cases.push_back({{PROGLINK_BINARY, "get", "%R1"}, 1, "proglink: no controller runs under $CONTROLLER_ROOT"});
  cases.push_back({{PROGLINK_BINARY, "wait", "%R1", "=", "1"}, 1, "proglink: no controller runs under $CONTROLLER_ROOT"});
  cases.push_back({{PROGLINK_BINARY, "--port", s + "/sim/serial/ttyGS0", "getmode"}, 1, "proglink: --port " + s});
  cases.push_back({{BOARD_BINARY, "io", "0", "pin", "1", "on"}, 1, "board: io: " + none});
  cases.push_back({{BOARD_BINARY, "power-cut"}, 1, "board: power-cut: " + none});
  cases.push_back({{SCREENSHOT_BINARY, s, s + "/o.png"}, 3, "board-screenshot: no controller runs on " + s});
  cases.push_back({{"/bin/bash", inside, "true"}, 3, "inside: " + none});
  // The text ends in a newline, so standard error must be equal to it as a whole, with nothing
  // before or after.
  cases.push_back({{IECLINK_BINARY, "--port", "1", "state"}, 1,
                   "ieclink: cannot connect to 127.0.0.1:1: Connection refused (is the link switched to the runtime? "
                   "`ieclink switch`)\n"});
  const char* was = std::getenv("CONTROLLER_ROOT");
  // Puts the variable back on every way out, including the early return of a failed ASSERT. The
  // value is copied because a later setenv can invalidate the pointer from getenv, and the flag
  // tells an unset variable from an empty one. It is destroyed before scratch, whose destructor
  // restores the earlier root only if the variable still names its own folder.
  struct Restore {
    std::string value;
    bool set;
    ~Restore() { set ? ::setenv("CONTROLLER_ROOT", value.c_str(), 1) : ::unsetenv("CONTROLLER_ROOT"); }
  } restore{was ? was : "", was != nullptr};
  ::setenv("CONTROLLER_ROOT", s.c_str(), 1);
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += " " + a.substr(a.rfind('/') + 1);
    SCOPED_TRACE(shown);
    const ToolResult r = RunTool(c.argv, s);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.says.empty() && c.says.back() == '\n') {
      EXPECT_EQ(r.err, c.says);
    } else if (!c.says.empty()) {
      // Searching backwards from position 0 can match nowhere but at the start, which makes this a
      // prefix test: the same words further on in the output do not count.
      EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    }
    EXPECT_NE(r.err, "") << "a mistake is told";
    // The tool's own --help names the code (the tool is the line's first program past bash or env).
    std::string tool;
    // Takes the first absolute path that is not bash, env or something in the scratch folder. In
    // the env row that skips env, its options and the folder after -C and arrives at the board
    // binary; in the bash rows it gives the script. A tool given by a relative path would not be
    // found.
    for (const auto& a : c.argv)
      if (tool.empty() && a[0] == '/' && a != "/bin/bash" && a != "/usr/bin/env" && a.rfind(s, 0) != 0) tool = a;
    const std::string codes = HelpExitCodes(tool, s);
    ASSERT_NE(codes, "") << tool << " --help names no exit codes";
    if (c.code == 2) {
      // For usage errors the word must follow the number directly, so a help text that uses 2 for
      // something else fails.
      EXPECT_NE(codes.find(" 2 usage"), std::string::npos) << tool << " --help: " << codes;
    } else {
      EXPECT_NE(codes.find(" " + std::to_string(c.code) + " "), std::string::npos) << tool << " --help: " << codes;
      // Looks for the word anywhere in the exit code part, so it shows that the no-controller case
      // is described there but not that it stands beside this code.
      EXPECT_NE(codes.find("controller"), std::string::npos) << tool << " --help names no no-controller code: " << codes;
    }
  }
}

// The example's MQTT text names its add-on by file name only: the tool finds it in the build.
TEST(ToolArguments, MqttcfgFindsTheExampleAddOnInTheBuild) {
  TempRoot scratch;
  const ToolResult r = RunTool({MQTTCFG_BINARY, "build", std::string(SOURCE_DIR) + "/tools/example/mqtt.txt",
                                scratch.dir() + "/item.bin"}, scratch.dir());
  EXPECT_EQ(r.code, 0) << r.err;
  struct stat st {};
  // This has to end the test on failure, since the size checked next means something only after
  // stat has filled the structure.
  ASSERT_EQ(::stat((scratch.dir() + "/item.bin").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  // A missing add-on says how to name one.
  std::ofstream(scratch.dir() + "/m.txt") << "status %R930\nbroker b\n  host 127.0.0.1\n  addon nosuch.so\n";
  // The add-on named in the text does not exist. This is an error in the input and not in the
  // command line, so the code is 1 and not 2, and the message has to mention the option that names
  // a library.
  const ToolResult missing = RunTool({MQTTCFG_BINARY, "build", scratch.dir() + "/m.txt", scratch.dir() + "/o.bin"},
                                     scratch.dir());
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("--addon LIB.so"), std::string::npos) << missing.err;
}

// Without a root the board tool says so before anything else, whatever it was asked.
// It runs in a folder with no run/root (the one it would fall back on), wherever the
// tests were started.
TEST(ToolArguments, BoardSaysFirstThatItHasNoRoot) {
  // The loop changes the variable that TempRoot set, so the last line of the test points it back
  // at the scratch folder. Left unset, the destructor would take the root for someone else's and
  // not restore the one from before the test.
  TempRoot scratch;
  // The two values are different cases with different messages: set but empty gives "is empty",
  // and a null pointer stands for a variable that is not set at all.
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (value) ::setenv("CONTROLLER_ROOT", value, 1);
    else ::unsetenv("CONTROLLER_ROOT");
    for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
             {BOARD_BINARY, "tap", "10", "10"}, {BOARD_BINARY, "io", "0", "pin", "1", "on"}, {BOARD_BINARY, "key", "press", "sys"}}) {
      // Three words go in front, so the binary moves to argv[3] and the subcommand to argv[4],
      // which the failure messages below print.
      argv.insert(argv.begin(), {"/usr/bin/env", "-C", scratch.dir()});
      const ToolResult r = RunTool(argv, scratch.dir());
      EXPECT_EQ(r.code, 1) << argv[4];
      EXPECT_EQ(r.err.rfind(std::string("board: CONTROLLER_ROOT is ") + (value ? "empty" : "not set"), 0), 0u)
          << argv[4] << ": " << r.err;
    }
  }
  ::setenv("CONTROLLER_ROOT", scratch.dir().c_str(), 1);
}

// proglink's numbers: decimal (a leading 0 is not octal: "010" is ten) or 0x, nothing
// around them, inside the range.
TEST(ProglinkNumber, DecimalOrHexAndNothingElse) {
  // The range in the call is -10..34, so "35" is refused for its size alone while the other
  // refused texts fail on their form. "010" must give 10 and not 8, and "08", which is no octal
  // number, must give 8. The value in a refused row is a filler and is not compared.
  const struct {
    const char* text;
    bool taken;
    long long value;
  } cases[] = {
      {"10", true, 10},   {"010", true, 10},  {"0x1F", true, 31}, {"-5", true, -5},  {"0", true, 0},
      {"08", true, 8},    {"+5", false, 0},   {" 5", false, 0},   {"5 ", false, 0},  {"0x", false, 0},
      {"", false, 0},     {"1e3", false, 0},  {"0b1", false, 0},  {"35", false, 0},  {"-", false, 0},
  };
  for (const auto& c : cases) {
    // The start value lies outside the range and matches no row, so a call that reports success
    // without storing a number is caught by the comparison below.
    long long v = -99;
    EXPECT_EQ(proglink::Number(c.text, -10, 34, &v), c.taken) << '"' << c.text << '"';
    if (c.taken) {
      EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
  }
}

}  // namespace
