/*
 * Drives the installer object the way an object manager would, against files under a temporary
 * root. SetUp installs the stepped clock and prepares the record; a test then fills the card,
 * calls Create, and moves the state on with Update and Tap, or with RunMode for a whole run.
 * Results are read back from the object's state, the painted pixels and two text logs: the
 * simulator's command log, read from a marked offset, and the card's own log.
 */
#include "tests/hmiboot/boot_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/main.h"
#include "hmi/classes.h"
#include "hmi/cls_boot.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "sim/sim.h"
#include "sim/volumes.h"

namespace {
// Carries on across the tests of one process, so SetUp resets the tick base after installing the
// clock.
u64 g_ns = 0;
// Every read moves the tick on by a millisecond.
void MovingClock(timespec* ts) {
  g_ns += 1'000'000;
  // With g_ns at 1,500,000,000 the time read is 1001 s and 500,000,000 ns.
  ts->tv_sec = static_cast<time_t>(1000 + g_ns / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(g_ns % 1'000'000'000);
}
}  // namespace

void BootTest::SetUp() {
  ClsTest::SetUp();
  Board_Init();
  FPGA_SetClockSource(MovingClock);
  FPGA_ResetTickBase();
  Fpga_Init();
  Put(Path("/mnt/cfg/bbram.dta"), "battery-backed memory");
  rec_.Flags(OF_VISIBLE | OF_DIRECT).Rect(0, 0, 799, 479).Put16(18, 0xC638).Put16(20, 0);
}

void BootTest::TearDown() {
  Fpga_Close();
  // The opened installer screen sets this global, which would otherwise stay set for the next
  // test.
  DntTmeSlc = 0;
  ClsTest::TearDown();
}

void BootTest::Configure(const std::string& lines) {
  // Opened for appending, so settings from earlier calls in the same test stay in the file.
  std::ofstream(Path("/sim/board.conf"), std::ios::app) << lines << "\n";
  Sim_ResetModels();
}

void BootTest::Put(const std::string& host, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
}

std::string BootTest::Read(const std::string& host) const {
  // A file that can't be opened reads as an empty string; use Exists to tell it from an empty one.
  std::ifstream in(host, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool BootTest::Exists(const std::string& host) const { return ::access(host.c_str(), F_OK) == 0; }

void BootTest::Insert(bool partitioned) {
  std::string err;
  ASSERT_TRUE(SimVolume_Insert(0, partitioned, &err)) << err;
}

void BootTest::Remove() {
  std::string err;
  ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
}

void BootTest::CompleteCard(const std::string& image) {
  for (const char* f : {"merlkern.sb", "merlinit.ufs", "merlfirm.ufs", "merlcfg.ufs"}) Put(Card(f), f);
  Put(Card(image), "firmware image " + image);
  // The first line is the next address to assign, and an install moves it on, here from 10:FE to
  // 10:FF.
  Put(Card("MACIDS.TXT"), "00:0C:B1:00:10:FE\r\n00:0C:B1:00:1F:FF\r\n");
  const std::vector<u8> fpga = SimFpga_MakeImage(23, 1);
  Put(Card("brisaef.hex"), std::string(fpga.begin(), fpga.end()));
  Put(Card("oeminfo.txt"), "7\n");
  Put(Card("splash.bmp"), "BM splash");
}

void BootTest::Create() {
  inst_obj_ = Inst();
  BOOT_Create(rec_.data(), inst_obj_);
  BOOT_Paint(rec_.data(), inst_obj_, 1);
  if (BOOT_Signal(rec_.data(), inst_obj_, OM_UPDATE, 1) & OS_REPAINT) BOOT_Paint(rec_.data(), inst_obj_, 2);
}

u16 BootTest::Update() {
  const u16 r = BOOT_Signal(rec_.data(), inst_obj_, OM_UPDATE, 0);
  if (r & OS_REPAINT) BOOT_Paint(rec_.data(), inst_obj_, 2);
  return r;
}

void BootTest::Tap(int x, int y) {
  // x goes in the high 16 bits and y in the low: 400, 240 gives 0x019000F0.
  const u32 arg = static_cast<u32>(x) << 16 | static_cast<u32>(y);
  if (BOOT_Signal(rec_.data(), inst_obj_, OM_TOUCH, arg) & OS_REPAINT) BOOT_Paint(rec_.data(), inst_obj_, 2);
  BOOT_Signal(rec_.data(), inst_obj_, OM_RELEASE, arg);
}

u16 BootTest::UpdateUntil(u16 state, int limit) {
  // The state is tested before each update, so none runs if it is already reached. Running out of
  // updates isn't reported here; callers compare the result.
  for (int i = 0; i < limit && State() != state; ++i) Update();
  return State();
}

void BootTest::RunMode(int mode) {
  ASSERT_EQ(UpdateUntil(2), 2) << "a card is found";
  const int xs[3] = {kInstallX, kFirmwareX, kFpgaX}, ys[3] = {kInstallY, kFirmwareY, kFpgaY};
  Tap(xs[mode - 1], ys[mode - 1]);
  ASSERT_EQ(State(), 3);
  // Marked before "Yes", so the commands of the check and the steps are counted but those of
  // finding the card are not.
  MarkCommands();
  Tap(kYesX, kYesY);
  ASSERT_EQ(UpdateUntil(6), 6);
}

u16 BootTest::State() const { return BOOT_StateOf(inst_obj_); }

void BootTest::MarkCommands() { mark_ = Read(Path("/sim/commands.log")).size(); }

std::vector<std::string> BootTest::CommandsSinceMark() const {
  // The log may only grow after the mark: substr throws if the offset lies past the end.
  std::istringstream in(Read(Path("/sim/commands.log")).substr(mark_));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> BootTest::ProgressLines() const {
  std::istringstream in(Read(Card("log.txt")));
  std::vector<std::string> lines;
  bool inCommand = false;
  for (std::string l; std::getline(in, l);) {
    // Set before the push and cleared after it, so both marker lines are left out along with the
    // output between them.
    if (l == "--------------------Starting Req Cmd") inCommand = true;
    if (!inCommand && !l.empty()) lines.push_back(l);
    if (l == "----------------------Ended Req Cmd") inCommand = false;
  }
  return lines;
}

u16 BootTest::TitleBar() const { return Px(190, 117); }

int RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c;
  // These pointers refer into argv, which must not change until the child has started.
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv("/usr/bin/python3", c.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // 127 means the interpreter could not be started, -1 that the child did not exit normally.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void MakeZip(const std::string& out, const std::vector<std::pair<std::string, std::string>>& files) {
  // Name and contents alternate in the arguments.
  std::vector<std::string> args = {out};
  for (const auto& [name, bytes] : files) {
    args.push_back(name);
    args.push_back(bytes);
  }
  const char* script =
      "import sys, zipfile\n"
      "a = sys.argv[1:]\n"
      "with zipfile.ZipFile(a[0], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(1, len(a), 2): z.writestr(a[i], a[i + 1].encode('latin-1'))\n";
  ASSERT_EQ(RunPython(script, args), 0);
}
