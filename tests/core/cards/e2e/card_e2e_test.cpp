// The controller process with a simulated SD card: the media registers follow the
// card, and a downloaded ladder program writes and reads CSV files on it.
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "controller_proc.h"
#include "core/cards/struct_record.h"
#include "sim/volumes.h"
#include "support/wait_until.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/file_xfer.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

// How long an answer may take: a bound only, as a loaded machine answers late.
constexpr int kAnswerBoundMs = 30000;

constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }
constexpr uint32_t SR(uint32_t n) { return 3072 + 16 * (n - 1); }

uint32_t Read(Link& link, uint32_t addr, uint8_t bits = 16) {
  Bytes v;
  if (link.ReadRegister(addr, bits, &v) != Status::Ok || v.size() < bits / 8u) return 0xFFFFFFFF;
  uint32_t x = 0;
  for (size_t i = 0; i < bits / 8u; ++i) x |= static_cast<uint32_t>(v[i]) << (8 * i);
  return x;
}

bool Write16(Link& link, uint32_t addr, uint16_t v) {
  return link.WriteRegister(addr, 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}) == Status::Ok;
}

// Polls the controller until the condition holds (each poll is a round trip on the link).
bool WaitFor(const std::function<bool()>& cond, int seconds = 60) { return WaitUntil(cond, std::chrono::seconds(seconds)); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

void Push32(std::vector<uint16_t>& w, uint32_t v) {
  w.push_back(static_cast<uint16_t>(v));
  w.push_back(static_cast<uint16_t>(v >> 16));
}

std::vector<uint16_t> RegFile(uint16_t op, uint8_t flags, uint32_t data, uint16_t type, uint32_t pos, uint32_t count,
                              uint32_t status, const std::string& name) {
  std::vector<uint16_t> w = {op, 0, static_cast<uint16_t>(1 | (flags << 8))};
  Push32(w, data);
  w.push_back(type);
  Push32(w, pos);
  Push32(w, count);
  Push32(w, status);
  std::vector<uint16_t> n((name.size() + 2) / 2, 0);
  for (size_t i = 0; i < name.size(); ++i) n[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(name[i]) << (8 * (i % 2)));
  Push32(w, static_cast<uint32_t>(n.size()));
  w.insert(w.end(), n.begin(), n.end());
  return w;
}

class CardE2e : public ::testing::Test {
 protected:
  TempRoot root;
  ControllerProc ctl{root};
  Link link;

  void SetUp() override {
    ASSERT_TRUE(ctl.Start());
    ASSERT_TRUE(ctl.Connect(link));
    link.SetTimeoutMs(kAnswerBoundMs);
  }
  void Insert() {
    std::string err;
    ASSERT_TRUE(SimVolume_Insert(0, true, &err)) << err;
  }
  // Downloads a program of one rung a given instruction, rung i enabled by %R(200 + i).
  void DownloadRungs(const std::vector<std::vector<uint16_t>>& rungs) {
    std::ostringstream t;
    t << ".full\n";
    for (size_t i = 0; i < rungs.size(); ++i) {
      t << "C @" << R(200 + static_cast<uint32_t>(i)) << "\n.word ";
      for (size_t k = 0; k < rungs[i].size(); ++k) t << (k ? ", " : "") << rungs[i][k];
      t << "\n";
    }
    t << "END\n";
    const LadAsmResult r = LadAsm_Assemble(t.str());
    ASSERT_TRUE(r.ok) << r.error;
    const std::vector<uint8_t> block = LadAsm_Block(r.words, r.compact);
    ASSERT_EQ(DownloadWhole(link, {{0, Bytes(block.begin() + 8, block.end())}, {5, Bytes(12, 0)}, {6, Bytes(34, 0)}}),
              Status::Ok);
  }
};

TEST_F(CardE2e, MediaRegistersFollowTheCardAndTheRemovalRequest) {
  EXPECT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 2; })) << "no card: 2";
  // The card is a folder of the host's disk, whose free space other programs change
  // meanwhile: the register must lie within what the disk had from before the insert
  // to after the read (a 64 KB margin for block rounding).
  struct statvfs before {};
  ASSERT_EQ(::statvfs(root.dir().c_str(), &before), 0);  // the same disk
  ASSERT_EQ(std::system(BOARD_TOOL " card insert sd >/dev/null"), 0);
  ASSERT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 0 && Read(link, SR(178), 32) != 0; }));
  const double freeKb = Read(link, SR(176), 32);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(root.path("/sim/cards/sd").c_str(), &sv), 0);
  const uint32_t kb = static_cast<uint32_t>(sv.f_bsize / 1024);
  EXPECT_EQ(Read(link, SR(178), 32), static_cast<uint32_t>(sv.f_blocks) * kb);
  const double a = static_cast<double>(before.f_bfree) * kb, b = static_cast<double>(sv.f_bfree) * kb;
  EXPECT_GE(freeKb, std::min(a, b) - 64.0 * 1024);
  EXPECT_LE(freeKb, std::max(a, b) + 64.0 * 1024);

  ASSERT_TRUE(Write16(link, SR(174), 1));
  EXPECT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 6 && Read(link, SR(174)) == 3; }));
  EXPECT_EQ(Read(link, SR(176), 32), 0u);
  ASSERT_TRUE(Write16(link, SR(174), 0));
  EXPECT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 0 && Read(link, SR(178), 32) != 0; }));

  ASSERT_EQ(std::system(BOARD_TOOL " card remove sd >/dev/null"), 0);
  EXPECT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 2; })) << "pulled: 2";
}

TEST_F(CardE2e, LadderWritesCsvThatPythonReadsAndReadsCsvThatPythonWrote) {
  if (Shell("/usr/bin/python3 -c 'print(1)'") != "1\n") GTEST_SKIP() << "python3 is missing";
  Insert();
  ASSERT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 0; }));
  // A CSV written by python3's csv module.
  const std::string py = root.path("/sim/cards/sd/py.csv");
  Shell("/usr/bin/python3 -c \"import csv,sys; w=csv.writer(open(sys.argv[1],'w',newline='')); "
      "w.writerows([[10,-20,30],[40,50,60],[70,80,90],[100,110,120]])\" " + py);
  ASSERT_TRUE(std::filesystem::exists(py));

  const std::vector<std::vector<uint16_t>> rungs = {
      RegFile(251, 0x10, R(1), 5, 10, 100, R(300), "A:\\$Y$M$D.CSV"),
      RegFile(250, 0, R(400), 5, 2, 6, R(302), "A:\\PY.CSV"),
      RegFile(250, 0, R(500), 5, 0x80000000u | (3u << 16), 1 | (4u << 16), R(304), "A:\\py.csv"),
  };
  ASSERT_NO_FATAL_FAILURE(DownloadRungs(rungs));
  for (uint32_t i = 1; i <= 100; ++i) ASSERT_TRUE(Write16(link, R(i), static_cast<uint16_t>(i * 3 - 150)));
  ASSERT_EQ(link.SetMode(2), Status::Ok);

  ASSERT_TRUE(Write16(link, R(200), 1));
  ASSERT_TRUE(WaitFor([&] { return Read(link, R(300)) == 0; }));
  EXPECT_EQ(Read(link, R(301)), 100u);
  char name[16];
  std::snprintf(name, sizeof name, "%02u%02u%02u.CSV", Read(link, SR(49)) % 100, Read(link, SR(48)), Read(link, SR(47)));
  const std::string csvPath = root.path("/sim/cards/sd/") + name;
  ASSERT_TRUE(std::filesystem::exists(csvPath)) << name;
  const std::string parsed = Shell(
      "/usr/bin/python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1],newline=''))); "
      "print(len(rows), set(len(r) for r in rows), [int(v) for r in rows for v in r] == [i*3-150 for i in range(1,101)])\" " +
      csvPath);
  EXPECT_EQ(parsed, "10 {10} True\n");

  ASSERT_TRUE(Write16(link, R(200), 0));
  ASSERT_TRUE(WaitFor([&] { return Read(link, R(300)) == 65532; }));
  ASSERT_TRUE(Write16(link, R(201), 1));
  ASSERT_TRUE(WaitFor([&] { return Read(link, R(302)) == 0; }));
  const int16_t byRow[] = {30, 40, 50, 60, 70, 80};
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(static_cast<int16_t>(Read(link, R(400 + k))), byRow[k]) << k;
  ASSERT_TRUE(Write16(link, R(201), 0));
  ASSERT_TRUE(WaitFor([&] { return Read(link, R(302)) == 65532; }));
  ASSERT_TRUE(Write16(link, R(202), 1));
  ASSERT_TRUE(WaitFor([&] { return Read(link, R(304)) == 0; }));
  // Rows 0..3 with a limit of 4: a span (3) below the limit takes that many rows, evenly.
  EXPECT_EQ(Read(link, R(305)), 3u);
  const int16_t byColumn[] = {-20, 50, 110};
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(static_cast<int16_t>(Read(link, R(500 + k))), byColumn[k]) << k;
}

// Structured records (opcode 248): the ladder writes a record as a row under a
// header line that python's csv module reads by name, and reads it back in.
TEST_F(CardE2e, LadderStructuredRecordsReachPythonAndComeBack) {
  // The system's interpreter by its full path: another python3 first on PATH (a version
  // manager's shim, a virtual environment) is not the one the tests were made with.
  const std::string python = "/usr/bin/python3";
  if (Shell(python + " -c 'print(1)'") != "1\n") GTEST_SKIP() << "python3 is missing";
  Insert();
  ASSERT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 0; }));
  const std::vector<structrec::Field> fields = {{"Temp", 1, 5}, {"Name", 6, 0}, {"Vals", 2, 8}};
  const std::vector<std::vector<uint16_t>> rungs = {
      structrec::Record(77, 1, R(10), R(300), 2, fields, 12, "A:\\REC\\DAY.CSV"),
      structrec::Record(76, 1, R(40), R(310), R(313), fields, 12, "A:\\REC\\DAY.CSV"),
  };
  ASSERT_NO_FATAL_FAILURE(DownloadRungs(rungs));
  const uint16_t record[] = {static_cast<uint16_t>(-5), 'a' | 'b' << 8, 'c', 0, 7, 65535};
  for (uint32_t k = 0; k < 6; ++k) ASSERT_TRUE(Write16(link, R(10 + k), record[k]));
  ASSERT_EQ(link.SetMode(2), Status::Ok);

  ASSERT_TRUE(Write16(link, R(200), 1));
  ASSERT_TRUE(WaitFor([&] { return Read(link, R(300)) == 0; })) << Read(link, R(300));
  EXPECT_EQ(Read(link, R(301)), 4u) << "values written";
  ASSERT_TRUE(Write16(link, R(200), 0));
  EXPECT_EQ(Shell(python + " -c \"import csv,sys; print(list(csv.DictReader(open(sys.argv[1],newline=''))))\" " +
                  root.path("/sim/cards/sd/REC/DAY.CSV")),
            "[{'Temp': '-5', 'Name': 'abc', 'Vals[0]': '7', 'Vals[1]': '65535'}]\n");

  // The restart bit starts the reading behind the header line.
  ASSERT_TRUE(Write16(link, R(313), 1));
  ASSERT_TRUE(Write16(link, R(201), 1));
  ASSERT_TRUE(WaitFor([&] { return Read(link, R(310)) == 0; })) << Read(link, R(310));
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(Read(link, R(40 + k)), record[k]) << k;
  EXPECT_EQ(Read(link, R(312)), 2u) << "the next record";
  EXPECT_EQ(Read(link, R(313)), 0u) << "the restart bit is cleared";
}

TEST_F(CardE2e, FilesMoveBothWaysByteExact) {
  Insert();
  ASSERT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 0; }));
  Bytes data(1 << 20);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  proglink::FxpReply rep;
  ASSERT_EQ(proglink::FxpCommand(link, "mkd A:\\IN", &rep), Status::Ok);
  EXPECT_EQ(rep.result, 257);
  uint16_t result = 0;
  ASSERT_EQ(proglink::FxpPut(link, data, "A:\\IN\\BIG.BIN", &result), Status::Ok);
  EXPECT_EQ(result, 150);
  std::ifstream in(root.path("/sim/cards/sd/IN/BIG.BIN"), std::ios::binary);
  const Bytes onCard((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(onCard == data) << onCard.size();
  Bytes back;
  ASSERT_EQ(proglink::FxpGet(link, "A:\\in\\big.bin", &back, &result), Status::Ok);
  EXPECT_TRUE(back == data) << back.size();
  std::string listing;
  ASSERT_EQ(proglink::FxpList(link, "A:\\IN", &listing, &result), Status::Ok);
  EXPECT_EQ(listing.rfind("F BIG.BIN 1048576 ", 0), 0u) << listing;
  ASSERT_EQ(proglink::FxpCommand(link, "rmd A:\\IN", &rep), Status::Ok);
  EXPECT_EQ(rep.result, 617) << "not empty";
  ASSERT_EQ(proglink::FxpCommand(link, "cdup", &rep), Status::Ok);
  EXPECT_EQ(rep.result, 618) << "at the root";
}

TEST_F(CardE2e, FirmwareFromTheUpdateFolderIsStagedThenTheControllerReboots) {
  const std::string card = root.path("/sim/cards/sd/UPDATE");
  std::string image(300000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 >> 5);
  std::filesystem::create_directories(card + "/V0015076");
  std::filesystem::create_directories(card + "/V0016001");
  std::ofstream(card + "/V0015076/corvoe", std::ios::binary) << "older";
  std::ofstream(card + "/V0016001/corvoe", std::ios::binary) << image;
  Insert();
  ASSERT_TRUE(WaitFor([&] { return Read(link, SR(175)) == 0; }));
  ASSERT_EQ(Read(link, SR(38)) / 100, 15u) << "the running firmware is version 15";
  ASSERT_TRUE(Write16(link, SR(154), 0x200));
  ASSERT_TRUE(WaitFor([&] { return ReadAll(root.path("/sim/commands.log")).find("reboot\tlogged") != std::string::npos; }));
  EXPECT_EQ(ReadAll(root.path("/mnt/firm/firmware")), image);
  const std::string log = ReadAll(root.path("/sim/commands.log"));
  EXPECT_NE(log.find("mount -t vfat /dev/mmcblk0p1 /mnt/USB\tsim"), std::string::npos);
  EXPECT_FALSE(ReadAll(root.path("/mnt/cfg/autoreg.dta")).empty()) << "registers saved";
  const std::string persist = ReadAll(root.path("/sim/persistent.bin"));
  ASSERT_EQ(persist.size(), 24u);
  EXPECT_EQ(static_cast<uint8_t>(persist[12]) | (static_cast<uint8_t>(persist[13]) << 8), 0x8000);
  EXPECT_EQ(persist.substr(16, 4), std::string(4, '\0'));
  // The controller ends itself after the reboot command (seen without reaping it).
  EXPECT_TRUE(WaitFor([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(ctl.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }));
  EXPECT_EQ(ctl.Stop(SIGKILL), 0);
}

// Programs of the clone test: each counts its scans in a register of its own.
Bytes Program(uint32_t counter) {
  std::ostringstream t;
  t << ".compact\nLD %R" << counter << "\nLDK 1\nADD\nST %R" << counter << "\nEND\n";
  const LadAsmResult r = LadAsm_Assemble(t.str());
  const std::vector<uint8_t> block = LadAsm_Block(r.words, r.compact);
  return Bytes(block.begin() + 8, block.end());
}

Bytes Security(bool on, uint32_t master) {
  Bytes s(80, 0);
  s[0] = on ? 1 : 0;
  const uint32_t scrambled = ((master >> 16) | (master << 16)) ^ 0x3B6E91D7u;
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<uint8_t>(scrambled >> (8 * i));
  return s;
}

void Load(Link& link, const Bytes& program, const Bytes& security) {
  ASSERT_EQ(DownloadWhole(link, {{0, program}, {4, security}, {5, Bytes(12, 0)}, {6, Bytes(34, 0)}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
}

// Waits until the clone bits of %SR164 under `mask` read `want`. While the controller
// clones it serves its own local link, and a request from outside goes unanswered
// until the clone lets the port go: each poll gives up after a second and asks again,
// rather than after the link's long time-out.
bool WaitForCloneBits(Link& link, int restoreTimeoutMs, uint16_t mask, uint16_t want, int seconds) {
  link.SetTimeoutMs(1000);
  const bool ok = WaitFor([&] { return (Read(link, SR(164)) & mask) == want; }, seconds);
  link.SetTimeoutMs(restoreTimeoutMs);
  return ok;
}

bool Write32(Link& link, uint32_t addr, uint32_t v) {
  Bytes b(4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return link.WriteRegister(addr, 32, b) == Status::Ok;
}

// A controller of a clone test started and `link` connected to it, its answers bound.
void StartAndConnect(ControllerProc& c, Link& link) {
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.Connect(link));
  link.SetTimeoutMs(kAnswerBoundMs);
}

// The card in the controller's slot, inserted; with `from`, a copy of that card's folder.
void InsertCard(const TempRoot& root, const std::string& from = "") {
  if (!from.empty()) {
    std::filesystem::create_directories(root.path("/sim/cards"));
    std::filesystem::copy(from, root.path("/sim/cards/sd"), std::filesystem::copy_options::recursive);
  }
  std::string err;
  ASSERT_TRUE(SimVolume_Insert(0, true, &err)) << err;
}

TEST(CloneE2e, ProgramAndRegistersMoveToAnotherControllerBehindItsPassword) {
  TempRoot rootA;
  std::string cardA;
  {
    ControllerProc a(rootA);
    Link link;
    ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, link));
    ASSERT_NO_FATAL_FAILURE(InsertCard(rootA));
    Load(link, Program(1), Security(false, 0));
    ASSERT_TRUE(Write16(link, R(5), 4321));
    ASSERT_TRUE(Write16(link, SR(164), 0x100));
    ASSERT_TRUE(WaitForCloneBits(link, kAnswerBoundMs, 0x500, 0x400, 60)) << Read(link, SR(164));
    cardA = rootA.path("/sim/cards/sd");
    EXPECT_TRUE(std::filesystem::exists(cardA + "/AUTOLOAD.PGM"));
    EXPECT_EQ(std::filesystem::file_size(cardA + "/CLONE.DAT"), 109176u + 2);
  }
  TempRoot rootB;
  ControllerProc b(rootB);
  Link link;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(b, link));
  Load(link, Program(2), Security(true, 1111));
  ASSERT_NO_FATAL_FAILURE(InsertCard(rootB, cardA));
  const std::string ownProgram = ReadAll(rootB.path("/mnt/cfg/ladder.pgm"));

  // A wrong password: the load is abandoned, B keeps its program.
  ASSERT_TRUE(Write32(link, SR(104), 2222));
  ASSERT_TRUE(Write16(link, SR(164), 0x200));
  ASSERT_TRUE(WaitForCloneBits(link, kAnswerBoundMs, 0xA00, 0x800, 60)) << Read(link, SR(164));
  EXPECT_EQ(ReadAll(rootB.path("/mnt/cfg/ladder.pgm")), ownProgram);
  EXPECT_EQ(Read(link, SR(104), 32), 0u) << "the password registers are cleared";

  ASSERT_TRUE(Write16(link, SR(164), 0));
  ASSERT_TRUE(Write32(link, SR(104), 1111));
  ASSERT_TRUE(Write16(link, SR(164), 0x200));
  ASSERT_TRUE(WaitForCloneBits(link, kAnswerBoundMs, 0xA00, 0, 60)) << Read(link, SR(164));
  EXPECT_EQ(Read(link, R(5)), 4321u) << "A's registers";
  EXPECT_TRUE(WaitFor([&] { return Read(link, SR(5)) == 2; }));
  const uint32_t before = Read(link, R(1));
  EXPECT_TRUE(WaitFor([&] { return Read(link, R(1)) != before; })) << "A's program runs";
  const Bytes stored = [&] {
    const std::string s = ReadAll(rootB.path("/mnt/cfg/ladder.pgm"));
    return Bytes(s.begin() + 8, s.end());
  }();
  EXPECT_EQ(stored, Program(1));
}

// A controller whose program files are gone loads the card's clone at its start
// (auto-load, %SR164 0x20) and stores it whole: the start after it finds no block
// damaged. (A clone without bitmaps left a bitmaps directory of no bytes, dropped as
// damaged at that start.)
TEST(CloneE2e, AnAutoloadedCloneStartsAgainWithNoBlockDamaged) {
  TempRoot root;
  {
    ControllerProc a(root);
    Link link;
    ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, link));
    ASSERT_NO_FATAL_FAILURE(InsertCard(root));
    Load(link, Program(1), Security(false, 0));
    ASSERT_TRUE(Write16(link, SR(164), 0x100));
    ASSERT_TRUE(WaitForCloneBits(link, kAnswerBoundMs, 0x500, 0x400, 60)) << Read(link, SR(164));
    ASSERT_TRUE(Write16(link, SR(164), 0x20));
    a.Stop(SIGTERM);
  }
  for (const char* name : {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm"}) std::filesystem::remove(root.path(name));
  {
    ControllerProc b(root);
    Link link;
    ASSERT_NO_FATAL_FAILURE(StartAndConnect(b, link));
    ASSERT_TRUE(WaitFor([&] { return root.read("/sim/console.log").find("clone loaded") != std::string::npos; }, 90))
        << root.read("/sim/console.log");
    b.Stop(SIGTERM);
  }
  const size_t before = root.read("/sim/console.log").size();
  ControllerProc c(root);
  Link link;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(c, link));
  const std::string since = root.read("/sim/console.log").substr(before);
  EXPECT_EQ(since.find("damaged"), std::string::npos) << since;
  EXPECT_EQ(Read(link, SR(218), 32), 0u) << "no block is told dropped";
  const std::string stored = ReadAll(root.path("/mnt/cfg/ladder.pgm"));
  ASSERT_GT(stored.size(), 8u);
  EXPECT_EQ(Bytes(stored.begin() + 8, stored.end()), Program(1));
}

// proglink on a controller's port, its output and errors.
std::string ProglinkOn(const std::string& port, const std::string& args) {
  return Shell(std::string(PROGLINK_BINARY) + " --timeout 30000 --port " + port + " " + args + " 2>&1");
}

// Kept (DINT 2 of the IEC example: it counts cycles and is retained).
uint32_t IecKept(const std::string& port) {
  return static_cast<uint32_t>(std::strtoul(ProglinkOn(port, "get IEC:DINT:2 32").c_str(), nullptr, 10));
}

// The IEC example downloaded and run until it counts, then stopped with Kept set to `value`.
void RunIecExampleAndSetKept(const ControllerProc& c, Link& link, const std::string& item, uint32_t value) {
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(item.begin(), item.end())}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_TRUE(WaitFor([&] { return IecKept(c.Port()) > 0; }, 60));
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  ASSERT_EQ(ProglinkOn(c.Port(), "set IEC:DINT:2 " + std::to_string(value) + " 32"), "");
}

// A controller under `root` running the IEC example with Kept = `value` saves its clone
// on its card: the card's folder.
void SaveIecExampleClone(const TempRoot& root, const std::string& item, uint32_t value, std::string* card) {
  ControllerProc a(root);
  Link link;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(a, link));
  ASSERT_NO_FATAL_FAILURE(InsertCard(root));
  ASSERT_NO_FATAL_FAILURE(RunIecExampleAndSetKept(a, link, item, value));
  ASSERT_EQ(ProglinkOn(a.Port(), "get IEC:DINT:2 32"), std::to_string(value) + "\n");
  ASSERT_TRUE(Write16(link, SR(164), 0x100));
  ASSERT_TRUE(WaitForCloneBits(link, kAnswerBoundMs, 0x500, 0x400, 60)) << Read(link, SR(164));
  *card = root.path("/sim/cards/sd");
  ASSERT_TRUE(std::filesystem::exists(*card + "/EIECclone.dat"));
}

// A clone of a controller running an IEC application carries its retained
// variables: a second controller that loads it goes on from the clone's values.
TEST(CloneE2e, IecRetainedVariablesMoveWithTheClone) {
  const std::string item = ReadAll(IEC_EXAMPLE_DIR "/item-0.bin");
  ASSERT_FALSE(item.empty());
  constexpr uint32_t kKept = 5000000;
  TempRoot rootA;
  std::string cardA;
  ASSERT_NO_FATAL_FAILURE(SaveIecExampleClone(rootA, item, kKept, &cardA));
  TempRoot rootB;
  ControllerProc b(rootB);
  Link link;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(b, link));
  ASSERT_NO_FATAL_FAILURE(InsertCard(rootB, cardA));
  ASSERT_TRUE(Write16(link, SR(164), 0x200));
  ASSERT_TRUE(WaitForCloneBits(link, kAnswerBoundMs, 0xA00, 0, 90)) << Read(link, SR(164));
  ASSERT_FALSE(ReadAll(rootB.path("/mnt/cfg/t5.cod")).empty()) << "the IEC application came with the clone";
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  uint32_t kept = 0;
  EXPECT_TRUE(WaitFor([&] {
    kept = IecKept(b.Port());
    return kept > kKept;
  }, 60)) << "Kept is " << kept << ", the clone's value was " << kKept;
  EXPECT_EQ(b.Stderr().find("runtime error"), std::string::npos) << b.Stderr();
  EXPECT_EQ(b.Stderr().find("Sanitizer"), std::string::npos) << b.Stderr();
}

// A clone load that does not bring every part says so on the console, in words and
// with the files named as the user names them, and what it does not load keeps the
// values from before the load: the clone of an IEC application without its retained
// variables' file loads the rest and says the variables keep their values, one
// without its register file says so; with the retained variables' file damaged or
// cut short, or without the clone's program (as a card that cannot be read), nothing
// is loaded and the console says why.
TEST(CloneE2e, ALoadWithoutAPartSaysWhatBecameOfIt) {
  const std::string item = ReadAll(IEC_EXAMPLE_DIR "/item-0.bin");
  ASSERT_FALSE(item.empty());
  constexpr uint32_t kClones = 5000000, kOwn = 9000000;  // Kept in the clone and on B
  TempRoot rootA;
  std::string cardA;
  ASSERT_NO_FATAL_FAILURE(SaveIecExampleClone(rootA, item, kClones, &cardA));
  struct Case {
    const char* what;
    std::function<void(const std::string& card)> spoil;
    uint16_t bits;       // %SR164 0xA00 at the end: 0 loaded, 0x800 refused
    const char* said;    // on the console
    uint32_t keptFrom = kOwn;  // Kept goes on from this value
  };
  const Case cases[] = {
      {"no EIECclone.dat", [](const std::string& card) { std::filesystem::remove(card + "/EIECclone.dat"); }, 0,
       "no A:\\EIECclone.dat: the retained IEC variables keep the values they had before the load"},
      {"EIECclone.dat damaged",
       [](const std::string& card) {
         std::fstream f(card + "/EIECclone.dat", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(6);
         f.put('\x5A');
       },
       0x800, "clone load failed: A:\\EIECclone.dat is damaged (checksum)"},
      {"EIECclone.dat cut short",
       [](const std::string& card) {
         const std::string path = card + "/EIECclone.dat";
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       0x800, "clone load failed: A:\\EIECclone.dat is cut short ("},
      {"no clone.dat", [](const std::string& card) { std::filesystem::remove(card + "/CLONE.DAT"); }, 0,
       "A:\\clone.dat is not on the card: the registers are unchanged; the retained IEC variables of "
       "A:\\EIECclone.dat", kClones},
      {"no AUTOLOAD.PGM (a card that cannot be read)",
       [](const std::string& card) { std::filesystem::remove(card + "/AUTOLOAD.PGM"); }, 0x800,
       "clone load failed: A:\\AUTOLOAD.PGM is not on the card; nothing was loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot rootB;
    ControllerProc b(rootB);
    Link link;
    ASSERT_NO_FATAL_FAILURE(StartAndConnect(b, link));
    ASSERT_NO_FATAL_FAILURE(RunIecExampleAndSetKept(b, link, item, kOwn));
    std::filesystem::create_directories(rootB.path("/sim/cards"));
    std::filesystem::copy(cardA, rootB.path("/sim/cards/sd"), std::filesystem::copy_options::recursive);
    c.spoil(rootB.path("/sim/cards/sd"));
    std::string err;
    ASSERT_TRUE(SimVolume_Insert(0, true, &err)) << err;
    ASSERT_TRUE(Write16(link, SR(164), 0x200));
    ASSERT_TRUE(WaitForCloneBits(link, kAnswerBoundMs, 0xA00, c.bits, 90)) << Read(link, SR(164));
    const std::string console = ReadAll(rootB.path("/sim/console.log"));
    EXPECT_NE(console.find(c.said), std::string::npos) << console;
    EXPECT_EQ(console.find("initial values"), std::string::npos) << console;
    EXPECT_EQ(console.find("/mnt/"), std::string::npos) << "a file named by its path inside: " << console;
    // Kept goes on from B's own value (or the clone's, when it loaded), now and after a restart.
    ASSERT_EQ(link.SetMode(2), Status::Ok);
    uint32_t now = 0;
    EXPECT_TRUE(WaitFor([&] { return (now = IecKept(b.Port())) > c.keptFrom; }, 60)) << now;
    ASSERT_EQ(link.SetMode(0), Status::Ok);
    ASSERT_EQ(b.Stop(SIGINT), 0);
    ASSERT_TRUE(b.Start());
    Link again;
    ASSERT_TRUE(b.Connect(again));
    again.SetTimeoutMs(kAnswerBoundMs);
    const uint32_t after = IecKept(b.Port());
    EXPECT_GT(after, c.keptFrom) << "after a restart";
    if (c.keptFrom == kClones) {
      EXPECT_LT(after, kOwn) << "the clone's values, not B's own";
    }
    EXPECT_EQ(b.Stderr().find("runtime error"), std::string::npos) << b.Stderr();
  }
}

}  // namespace
