// enetcfg: the documented example built, read back and taken by the controller's
// own parsers; texts that come back word for word; the mistakes it refuses, in
// text and in bytes, with their exit codes.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/etnio.h"
#include "iec/library/gravlin_bind.h"
#include "support/temp_root.h"
#include "tools/enetcfg/enetcfg.h"
#include "tools/tool_run.h"
#include "support/read_text.h"

namespace {

using Bytes = std::vector<uint8_t>;


// The first block of the list with this identifier (its header included), or empty.
Bytes Block(const Bytes& list, uint16_t id) {
  // Walks the list block by block; the bound makes sure a whole four-byte header is there before
  // its bytes are read, so an empty or spent list ends in the empty result.
  for (size_t at = 0; at + 4 <= list.size();) {
    // Both header fields are 16 bits, low byte first: the identifier, then the length of the body
    // without this header.
    const uint32_t bid = list[at] | list[at + 1] << 8, len = list[at + 2] | list[at + 3] << 8;
    // A length of 0xFFFF marks the end of the list. It has to be tested before the size is worked
    // out, or it would be taken for a real body.
    if (len == 0xFFFF) break;
    // Bodies are padded to a multiple of four and the length does not count the padding: a length
    // of 5 takes 4 + 8 = 12 bytes. Stepping by the bare length would land inside the padding.
    const size_t size = 4 + ((len + 3u) & ~3u);
    if (bid == id) return Bytes(list.begin() + static_cast<long>(at), list.begin() + static_cast<long>(at + size));
    at += size;
  }
  return {};
}

// Where the parsers' results place %Rn: register 1 is at 32768 and each further register 16
// higher, so R(701) is 32768 + 11200 = 43968.
constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }

// Ties three things together: the page's example, the tool's two directions and the controller's
// parsers. Changing a value in the documented example means changing the expectations below as
// well.
TEST(Enetcfg, TheDocumentedExampleComesBackAndTheControllerReadsIt) {
  const std::string doc = ReadText(SOURCE_DIR "/docs/enetcfg.md");
  // The 8 is the length of the opening fence with its newline, so the text starts on the first
  // line inside it and runs up to the closing fence.
  const size_t start = doc.find("```text\n") + 8, end = doc.find("```", start);
  ASSERT_NE(end, std::string::npos);
  const std::string text = doc.substr(start, end - start);
  TempRoot scratch;
  const std::string in = scratch.dir() + "/network.txt", bin = scratch.dir() + "/network.bin";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(in) << text;
  ToolResult r = RunTool({ENETCFG_BINARY, "build", in, bin}, scratch.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({ENETCFG_BINARY, "dis", bin}, scratch.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  // An exact comparison: the example has to be written just as `dis` prints it, spacing and number
  // forms included.
  EXPECT_EQ(r.out, text);

  std::ifstream f(bin, std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const Bytes port = Block(bytes, 0xEF00);
  ASSERT_FALSE(port.empty());
  GravlinRuntime = 0;
  PortConfig c{};
  // This parser takes the block with its header and returns 0 when it accepts it. The Ethernet I/O
  // parser further down is handed only the body.
  ASSERT_EQ(DprParseBlock(port.data(), static_cast<u32>(port.size()), 1, &c), 0u);
  EXPECT_EQ(c.IpAddress, 0x0A000005u);
  EXPECT_EQ(c.Gateway, 0x0A000001u);
  // The mask leaves other service bits out of the comparison, yet still proves that SVC_HTTP is
  // off.
  EXPECT_EQ(c.ServiceFlags & (SVC_MODBUS | SVC_HTTP | SVC_EIP), SVC_MODBUS | SVC_EIP);
  EXPECT_EQ(c.MbTransport, 1);
  EXPECT_EQ(c.MbPort, 5020);
  EXPECT_EQ(c.MbWriteInhibit, 10240u + 99);
  EXPECT_EQ(c.EipSlot[0][0], R(1));
  EXPECT_EQ(c.EipSlot[1][0], R(701));
  EXPECT_EQ(c.EipSlot[1][1], 32u);
  EXPECT_EQ(c.EgdExchanges, 1u);
  // The exchanges are read from tables outside `c`, at index 1. The status registers lie in one
  // flat array, so the entry for the same index starts at EGD_EXCHANGES.
  EXPECT_EQ(Dpr_EgdTable[1].x[0].rangeCount, 2);
  EXPECT_EQ(Dpr_EgdStatusReg[EGD_EXCHANGES + 0], R(721));
  EXPECT_EQ(c.PingTimeout, 500u);
  EXPECT_EQ(c.PingResultReg, R(802));
  EXPECT_EQ(c.AsciiEnable, 6000u);
  EXPECT_EQ(c.AsciiReg[4], R(850));
  EXPECT_TRUE(c.AddressFlags & AF_ASCII);

  const Bytes io = Block(bytes, ETNIO_BLOCK_ID);
  ASSERT_FALSE(io.empty());
  EtnIoModuleCfg m[ETNIO_MODULES];
  // The four header bytes are skipped in the pointer and taken off the size; both have to change
  // together.
  ASSERT_EQ(EtnIo_ParseBlock(io.data() + 4, static_cast<u32>(io.size() - 4), m), 1);
  EXPECT_EQ(m[0].ip, 0x0A000014u);
  EXPECT_EQ(m[0].statusReg, R(900));
  EXPECT_EQ(m[0].mac[5], 0x14);
  // An assertion, not an expectation, because the next check reads the second channel.
  ASSERT_EQ(m[0].channels, 2);
  EXPECT_EQ(m[0].ch[1].type, 5);
  EXPECT_EQ(m[0].inBytes, 1u);
  EXPECT_EQ(m[0].outBytes, 1u);
  EXPECT_EQ(bytes.size() % 4, 0u);
}

// Texts in the form `dis` writes: built and read back, they come back as they are.
TEST(Enetcfg, TextsComeBackWordForWord) {
  const char* texts[] = {
      // The IEC map of the Modbus server and the extended record.
      "port address 192.168.1.5 netmask 255.255.255.0\n"
      "modbus flags 0x40000 transport 0 port 502 iec inhibit %Q100 holding IEC:2:3 2 input IEC:2:4 1 "
      "coils IEC:0:1 1 discrete IEC:0:1 1 spare 0\n"
      "modbus flags 0x60000 transport 0 port 502 inhibit 0 extra 1 2 3 4 5 6 7 8\n",
      // DNS server and address registers; port blocks of ports 1 and 2.
      "port address 10.0.0.5 netmask 255.0.0.0\n"
      "general flags 0x20008000 gateway 10.0.0.1 dns 8.8.8.8 regs %R1 16 %R2 16 %R3 32 %R5 32 %R7 32 %R9 32\n"
      "port id 0xEF01 address 0.0.0.0 netmask 0.0.0.0\n"
      "ping timeout 200 target %R10 result %M17\n",
      // Records the named lines cannot hold: an FTP user, an assembly with a word
      // its line does not keep; another block of the list; an empty Ethernet I/O module.
      "port address 1.2.3.4 netmask 255.255.255.0\n"
      "record 0x8000000 0x48474603 0x48474603 0x48474603 1 0\n"
      "record 0x10000002 7 0 0 0 0x8000 32 0\n"
      "block 0xA20F 2 0 25 0\n"
      "etnio\n"
      "module address 10.0.0.9 status 0 mac aa:bb:cc:dd:ee:ff in8 0 out8 0 in 0 out 0\n"
      "module address 10.0.0.10 status %R5 mac 00:00:00:00:00:01 in8 %R10 out8 %R20 in %R30 out %R40\n"
      "channel type 14 config 0x12345678\n"
      "end\n",
      // EGD exchanges: an address dotted, a producer's group number, an address in a register.
      "port address 192.168.1.5 netmask 255.255.255.0\n"
      "egd type 0x80000001 header 1 192.168.1.7 100 500 ranges %R1 16\n"
      "egd type 0x80000003 header 1 5 20 0 ranges %R1 16 %R721 0x8001\n"
      "egd type 0x80020001 header 2 0x8080 100 500 ranges %R5 4\n",
  };
  // Comparing the text as well as the bytes pins the output format: a new spelling, column or
  // order in `dis` fails here even if the bytes stay right.
  for (const char* t : texts) {
    const enetcfg::Result b = enetcfg::Build(t);
    ASSERT_TRUE(b.ok) << b.error << "\n" << t;
    const enetcfg::Result d = enetcfg::Dis(b.bytes);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.text, t);
  }
}

// The dotted address and its hexadecimal form, first byte most significant, are one word.
TEST(Enetcfg, AnEgdAddressIsDottedOrItsWordFirstByteHighest) {
  // An egd line is a record and is refused outside a port block, so each text starts with this
  // line.
  const std::string port = "port address 192.168.1.5 netmask 255.255.255.0\n";
  const enetcfg::Result dotted = enetcfg::Build(port + "egd type 0x80000001 header 1 192.168.1.7 100 500 ranges %R1 16\n");
  const enetcfg::Result hex = enetcfg::Build(port + "egd type 0x80000001 header 1 0xC0A80107 100 500 ranges %R1 16\n");
  ASSERT_TRUE(dotted.ok) << dotted.error;
  ASSERT_TRUE(hex.ok) << hex.error;
  EXPECT_EQ(dotted.bytes, hex.bytes);
  const std::vector<uint8_t> word = {0x07, 0x01, 0xA8, 0xC0};
  // Equal bytes alone would also pass if both forms were stored in the same wrong order; finding
  // the word settles the order.
  EXPECT_NE(std::search(dotted.bytes.begin(), dotted.bytes.end(), word.begin(), word.end()), dotted.bytes.end());
  const enetcfg::Result bad = enetcfg::Build(port + "egd type 0x80000001 header 1 192.168.1 100 500 ranges %R1 16\n");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("not an address: 192.168.1"), std::string::npos) << bad.error;
}

TEST(Enetcfg, StrictTextNamesTheLine) {
  const std::string port = "port address 10.0.0.5 netmask 255.255.255.0\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"ping timeout 1 target %R1 result %R3\n", "line 1: a record outside a port block"},
      {port + "pong timeout 1\n", "line 2: unknown line pong"},
      {"port address 10.0.0.256 netmask 0.0.0.0\n", "line 1: not an address: 10.0.0.256"},
      {port + "ping timeout 1 target %X1 result %R3\n", "line 2: not a register: %X1"},
      {port + "ping timeout 1 target %R1\n", "line 2: expected result"},
      {port + "ping timeout 1 target %R1 result %R3 extra\n", "line 2: unexpected extra"},
      {port + "ping timeout 0x100000000 target %R1 result %R3\n", "not a 32-bit number"},
      {port + "general flags 0 gateway 0.0.0.0 regs 0 0 0 0\n", "line 2: too few values"},
      {port + "egd type 3 header 1 5 20 0 ranges %R1 16\n", "bit 31"},
      {port + "egd type 0x80000003 header 1 5 20 0 ranges 0 16\n", "it would end the list"},
      {port + "modbus flags 0x20000 transport 0 port 502 inhibit 0\n", "line 2: expected extra"},
      {port + "eip both reg %R1 bytes 2\n", "produced, consumed or status"},
      {"etnio\nchannel type 1 config 0\n", "line 2: channel outside a module"},
      {"etnio\nmodule address 1.2.3.4 status 0 mac 1:2:3:4:5:6 in8 0 out8 0 in 0 out 0\n", "not a MAC address"},
      {"etnio\nmodule address 1.2.3.4 status 0 mac 00:00:00:00:00:01 in8 0 out8 0 in 0 out 0\n"
       "channel type 17 config 0\n",
       "line 3: channel types are 1..16"},
      {"end\n" + port, "line 2: nothing may follow end"},
      {"block 0xEF00 1 2\n", "another identifier"},
      {"port id 0xEF02 address 1.2.3.4 netmask 0.0.0.0\n", "line 1: a port block is 0xEF00 or 0xEF01"},
      {port + "record 0x40000000 0 0 500 0\n", "line 2: the record's words do not end where its type says"},
      {port + "record 0x1000000 0 0 502 0 5\n", "line 2: a Modbus record ends with a zero word"},
      {port + "modbus flags 0 transport 0 port 502 iec inhibit 0 holding 0 0 input 0 0 coils 0 0 discrete 0 0 spare 0\n",
       "the holding table needs a base variable"},
  };
  // The expected error is looked for as a part of the message, so a case may leave out the line
  // number or the wording around it.
  for (const Case& k : cases) {
    const enetcfg::Result r = enetcfg::Build(k.text);
    EXPECT_FALSE(r.ok) << k.text;
    EXPECT_NE(r.error.find(k.error), std::string::npos) << r.error << "\n" << k.text;
  }
  std::string many = "etnio\n";
  for (int m = 0; m < 17; ++m) many += "module address 1.2.3.4 status 0 mac 00:00:00:00:00:01 in8 0 out8 0 in 0 out 0\n";
  EXPECT_NE(enetcfg::Build(many).error.find("line 18: more than 16 modules"), std::string::npos);
}

TEST(Enetcfg, BytesItCannotGiveBackAreRefused) {
  // The smallest useful image: one port block with one record. Its last eight bytes are the word
  // ending the records and the word ending the block list, which is what the offsets from the end
  // below rely on.
  const enetcfg::Result good =
      enetcfg::Build("port address 10.0.0.5 netmask 255.255.255.0\nping timeout 1 target %R1 result %R3\nend\n");
  ASSERT_TRUE(good.ok);
  struct Case {
    const char* what;
    size_t at;      // byte changed (SIZE_MAX: cut the last 4 bytes off)
    uint8_t value;
  } cases[] = {
      {"block length", 4, 0x40},
      {"the end word of the records", good.bytes.size() - 8, 1},
      {"the block list's end", good.bytes.size() - 4, 1},
      {"a magic of an Ethernet I/O block", 0, 0x01},
      {"a block cut short", SIZE_MAX, 0},
  };
  // Each case damages a fresh copy, so one change cannot hide behind another.
  for (const Case& k : cases) {
    Bytes b = good.bytes;
    if (k.at == SIZE_MAX) {
      // Six bytes go: the list's end word and half of the word that ends the records, which leaves
      // a size that is no multiple of four.
      b.resize(b.size() - 6);
    } else if (k.at == 0) {
      // The identifier takes two bytes, low byte first, so both are replaced to make 0xCF01; the
      // case's own value is not used in this branch.
      b[0] = 0x01;
      b[1] = 0xCF;  // the port block read as an Ethernet I/O block
    } else {
      // Offset 4 is the first byte after the list header, so that case leaves the header's own
      // length as it was.
      b[k.at] = k.value;
    }
    EXPECT_FALSE(enetcfg::Dis(b).ok) << k.what;
  }
}

// The codes told apart: 0 for success, 1 for a file that cannot be read or bytes that `dis`
// refuses, 2 for wrong arguments, 3 for a text that `build` refuses.
TEST(Enetcfg, ExitCodesAsTheHelpSays) {
  TempRoot scratch;
  const std::string s = scratch.dir();
  std::ofstream(s + "/bad.txt") << "port address 1.2.3.4 netmask 0.0.0.0\nnothing\n";
  // Read as a block header, these four letters give a length of 0x6B6E, or 27502 bytes, far more
  // than the file holds.
  std::ofstream(s + "/junk.bin") << "junk";
  const std::string E = ENETCFG_BINARY;
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string text;  // in stdout (code 0) or stderr
  } cases[] = {
      {{E, "--help"}, 0, "exit codes: 0 ok"},
      {{E}, 2, "wrong arguments"},
      {{E, "build", s + "/bad.txt"}, 2, "wrong arguments"},
      {{E, "build", s + "/missing.txt", s + "/out.bin"}, 1, "cannot read"},
      {{E, "build", s + "/bad.txt", s + "/out.bin"}, 3, "line 2: unknown line nothing"},
      {{E, "dis", s + "/junk.bin"}, 1, "block at byte 0"},
  };
  // The bad text appears twice on purpose: without an output path the arguments are refused with
  // 2, and only with one does its second line give 3.
  for (const Case& k : cases) {
    const ToolResult r = RunTool(k.argv, s);
    EXPECT_EQ(r.code, k.code) << k.argv.size();
    // The expected code picks the stream to search, so a message printed on the wrong one fails
    // the case.
    EXPECT_NE((k.code == 0 ? r.out : r.err).find(k.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
