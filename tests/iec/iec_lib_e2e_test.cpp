// The library's functions and blocks in a downloaded application in the real
// controller: results read back through the programming link.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "controller_proc.h"
#include "ieclib/lib_app.h"
#include "support/wait_until.h"
#include "t5img/t5img.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

uint32_t IecGet(Link& link, const std::string& ref, uint8_t bits) {
  uint32_t addr = 0;
  EXPECT_TRUE(proglink::ParseRegister(ref, &addr)) << ref;
  Bytes v;
  if (link.ReadRegister(addr, bits, &v) != Status::Ok) return 0xFFFFFFFF;
  uint32_t r = 0;
  for (size_t i = 0; i < v.size() && i < 4; ++i) r |= static_cast<uint32_t>(v[i]) << (8 * i);
  return r;
}

TEST(IecLibrary, StringDateSignalQueueArrayAndStringBlocksRunInTheController) {
  const T5ImgResult app = T5Img_Assemble(LibUseApp());
  ASSERT_FALSE(app.image.empty()) << app.error;
  const std::vector<uint8_t> item0 = T5Img_Item0(app);
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(item0.begin(), item0.end())}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  auto dint = [&](int i) { return IecGet(link, "IEC:DINT:" + std::to_string(i), 32); };
  auto byte = [&](int i) { return IecGet(link, "IEC:USINT:" + std::to_string(i), 8); };
  // The stack fills to its 128 entries before its top settles; wait for the FIFO's third value.
  EXPECT_TRUE(WaitUntil([&] { return dint(7) == 3; })) << dint(7);
  EXPECT_EQ(dint(1), 3u);   // MLEN(MID('ABCDEF', 3, 2))
  EXPECT_EQ(dint(2), 2u);   // FIND
  EXPECT_EQ(dint(3), 3u);   // FIND('ABxyEF', 'xy')
  EXPECT_EQ(dint(4), 25u);  // DTHOUR of 25 h
  const uint32_t avg = dint(5);
  float f;
  std::memcpy(&f, &avg, 4);
  EXPECT_FLOAT_EQ(f, 2.5f);  // AVERAGE
  EXPECT_EQ(dint(6), 7u);    // FIFO output
  EXPECT_EQ(dint(8), 5u);    // STACKINT top
  EXPECT_EQ(dint(9), 0xFFFFFFFFu);  // ARSORT {3, -1, 2}: -1 first
  EXPECT_EQ(dint(11), 3u);
  EXPECT_EQ(dint(13), 65537u);  // FILL with 1
  EXPECT_GE(dint(14), 2024u);   // DTCURDATETIME's year
  EXPECT_EQ(byte(3), 1u);       // CTU reached its preset
  EXPECT_EQ(byte(4), 1u);       // sorted
  const char want[] = "001.23";  // INTTOASCII 123, 2 decimals, width 6, zero-filled
  for (int k = 0; k < 6; ++k) EXPECT_EQ(byte(6 + k), static_cast<uint8_t>(want[k])) << k;
  EXPECT_EQ(byte(12), 0u);
  EXPECT_EQ(IecGet(link, "%SR5", 16), 2u);  // still running
  EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

}  // namespace

namespace {

std::string Sh(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "exit " + std::to_string(WEXITSTATUS(st)) + ": " + out;
}

// The system's python (Debian's python3-* packages live there).
const std::string kPython = "/usr/bin/python3 ";

// A document as python writes it: a declaration, a comment, escapes and attributes.
constexpr char kPyWriter[] = R"(
import sys, xml.etree.ElementTree as ET
root = ET.Element('plant', {'site': 'A&B "north"', 'n': '3'})
for i, (name, text) in enumerate([('pump', 'on <1>'), ('valve', "it's > 2"), ('note', '')]):
    ET.SubElement(root, name, {'id': str(i)}).text = text or None
ET.SubElement(root, 'empty')
with open(sys.argv[1], 'wb') as f:
    f.write(b'<?xml version="1.0" encoding="us-ascii"?>\n<!-- written by python -->\n')
    f.write(ET.tostring(root))
)";
// Prints the canonical tree of each file given.
constexpr char kPyTree[] = R"(
import sys, xml.etree.ElementTree as ET
def tree(e):
    return (e.tag, sorted(e.attrib.items()), (e.text or '') if len(e) == 0 else '', [tree(c) for c in e])
for path in sys.argv[1:]:
    print(tree(ET.parse(path).getroot()))
)";
constexpr char kPyValues[] = R"(
import sys, xml.etree.ElementTree as ET
for v in ET.parse(sys.argv[1]).getroot():
    print(v.get('name'), v.get('type'), v.text)
)";

TEST(IecLibrary, XmlDocumentsOfTheApplicationAreReadByXmllintAndPython) {
  const T5ImgResult app = T5Img_Assemble(XmlUseApp());
  ASSERT_FALSE(app.image.empty()) << app.error;
  const std::vector<uint8_t> item0 = T5Img_Item0(app);
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::string py = root.path("/mnt/cfg/py.xml"), pyOut = root.path("/mnt/cfg/py_out.xml"),
                    vars = root.path("/mnt/cfg/vars.xml");
  const std::string writer = root.path("/writer.py"), treeScript = root.path("/tree.py"),
                    valueScript = root.path("/values.py");
  {
    std::ofstream(writer) << kPyWriter;
    std::ofstream(treeScript) << kPyTree;
    std::ofstream(valueScript) << kPyValues;
  }
  ASSERT_EQ(Sh(kPython + writer + " " + py), "");
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(item0.begin(), item0.end())}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  auto dint = [&](int i) { return IecGet(link, "IEC:DINT:" + std::to_string(i), 32); };
  ASSERT_TRUE(WaitUntil([&] { return dint(1) == 20 && root.read("/mnt/cfg/vars.xml").find(">20<") != std::string::npos; }))
      << root.read("/mnt/cfg/vars.xml");
  EXPECT_EQ(dint(5), 0u);  // the python file parsed without error
  const uint32_t count = dint(1), gainBits = dint(6);
  // Stopped, it no longer rewrites its document every cycle.
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  // The python file and what the controller wrote back are the same tree.
  const std::string trees = Sh(kPython + treeScript + " " + py + " " + pyOut);
  const size_t nl = trees.find('\n');
  ASSERT_NE(nl, std::string::npos) << trees;
  EXPECT_EQ(trees.substr(0, nl + 1), trees.substr(nl + 1)) << trees;
  EXPECT_NE(trees.find("A&B \"north\""), std::string::npos) << trees;
  // The variables' document: xmllint accepts it, and its values are the variables'.
  EXPECT_EQ(Sh("xmllint --noout " + vars), "");
  float gain;
  std::memcpy(&gain, &gainBits, 4);
  char gainText[32];
  std::snprintf(gainText, sizeof gainText, "%g", gain);
  EXPECT_EQ(Sh(kPython + valueScript + " " + vars),
            "Count DINT " + std::to_string(count) + "\nGain REAL " + gainText + "\nLabel STRING pump <A&B> 'x'\n");
  EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

}  // namespace
