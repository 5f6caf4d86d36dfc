// BOOT: the boot installer screen. A technician installs the controller's whole
// system software from a micro-SD card or USB stick (kernel, flash volumes,
// controller firmware, MAC address, OEM byte, splash picture, an update package
// and the FPGA image), or only the firmware, or only the FPGA image. One long
// step runs per periodic update; every command goes through the command runner
// as an argument vector, and a progress log is written to the card.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/cf_fw_load.h"
#include "core/cmdrun.h"
#include "core/hdisk.h"
#include "core/macid.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "core/storedfile.h"
#include "graphics/util.h"
#include "graphics/vdr.h"
#include "hmi/boot_cmds.h"
#include "hmi/classes.h"
#include "hmi/cls_boot.h"
#include "hmi/cls_common.h"
#include "platform/fpga.h"
#include "platform/fx_api.h"
#include "platform/persist.h"
#include "platform/rootpath.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

constexpr u32 BT_FILL = 18, BT_FRAME = 20;
constexpr u16 BLUE = 63, RED = 0xF820, WHITE = 0xFFDF, BLACK = 0;
constexpr i32 TEXT_FONT = 32, CENTRE = 36;

enum : u16 { ST_FIND = 1, ST_CHOOSE = 2, ST_CONFIRM = 3, ST_CHECK = 4, ST_EXECUTE = 5, ST_RESULT = 6 };
enum : u16 { MODE_NONE = 0, MODE_INSTALL = 1, MODE_FIRMWARE = 2, MODE_FPGA = 3 };
enum : u8 { FL_TOOLS = 0x01, FL_IMAGES = 0x02, FL_IDENTITY = 0x04, FL_FPGA = 0x08, FL_MOUNTED = 0x10 };

// Rectangles for drawing and touching: right and bottom exclusive.
struct BootInstance {
  ObjInstance head;  // rect: the whole display (inclusive)
  GDI_Rect screen;
  GDI_Rect button[3];  // install, firmware update, FPGA update
  GDI_Rect dialog;
  GDI_Rect yes, no, ok;
  u16 state, mode, success;
  u8 checked;  // the check passed: the check screen's paint lets the steps run
  u8 down;     // a finger is down: a press acts once, not again while it moves
};
static_assert(sizeof(BootInstance) <= OBJ_INST_DEFAULT);

// Texts are line lists: a count byte, then that many lines each ended by 0.
char bnStr[200];  // result
char lpStr[100];  // completion
u8 fileList;
char bnMntD[20];  // the card's device
int logFile = -1;
int MACID_Save_error = 0;
int FPGA_Save_error = 0;
CmdArgs cpStr;       // the firmware copy
int g_variant = -1;  // firmware image on the card: 0 standard, 1 CANopen, 2 J1939, 3 DeviceNet
bool g_fourInch = false;
u8 g_calibration[28];
u8 g_identity[124];

// What the screen takes from a running controller, given back when it closes:
// the time slice, the watchdog time and the SD card's volume.
u8 g_savedSlice = 0;
int g_savedWatchdog = 0;
bool g_cardWasMounted = false;

constexpr const char* kImages[4] = {"corvoe", "corvoec", "corvoej", "corvoed"};
constexpr const char* kNetworkLines[4] = {"Installed Zelan Firmware", "Installed CANopen Firm'e",
                                          "Installed J1939 Firmware", "Installed DeviceNet Firm"};
constexpr const char* kMounting[] = {"Please Wait.....", " ", "PLUG", "MICRO-SD or USB", "to the Controller"};
constexpr const char* kWorking[] = {"Please Wait.....", " ", "DO NOT UNPLUG", "MICRO-SD/USB or POWER"};
constexpr const char* kVolumes[] = {"/mnt/USB/merlkern.sb", "/mnt/USB/merlinit.ufs", "/mnt/USB/merlfirm.ufs",
                                    "/mnt/USB/merlcfg.ufs"};
constexpr const char* kMissingVolume[] = {"Missing File:merlkern.sb", "Missing File:merlinit.ufs",
                                          "Missing File:merlfirm.ufs", "Missing File:merlcfg.ufs"};
constexpr char kMissingImage[] = "Missing File:corvoe/c/j/d";
constexpr char kMissingFpga[] = "Missing File:brisaef.hex";

// --- line lists --------------------------------------------------------------

size_t ListEnd(const char* list) {
  size_t end = 1;
  for (u8 i = 0; i < static_cast<u8>(list[0]); ++i) end += std::strlen(list + end) + 1;
  return end;
}
void ListClear(char* list) { list[0] = 0; }
// A line that does not fit is left out.
void ListAdd(char* list, size_t size, const char* line) {
  const size_t end = ListEnd(list), n = std::strlen(line);
  if (end + n + 1 > size || static_cast<u8>(list[0]) == 255) return;
  std::memcpy(list + end, line, n + 1);
  ++list[0];
}
void ListSet(char* list, size_t size, std::span<const char* const> lines) {
  ListClear(list);
  for (const char* l : lines) ListAdd(list, size, l);
}
void Result(const char* line) { ListAdd(bnStr, sizeof bnStr, line); }
// Adds the list's lines from the `from`th on to the result.
void ResultLines(const char* list, u8 from) {
  size_t at = 1;
  for (u8 i = 0; i < static_cast<u8>(list[0]); ++i, at += std::strlen(list + at) + 1)
    if (i >= from) Result(list + at);
}

// --- files, log and commands ---------------------------------------------------

bool Exists(const char* target) { return ::access(Root_Path(target).c_str(), F_OK) == 0; }

void Log(const char* text, size_t n) {
  const SaveUnderWay storage;  // a synced write to the card: a storage wait of the pass, watched as a save is
  while (logFile >= 0 && n > 0) {
    const ssize_t w = ::write(logFile, text, n);
    if (w <= 0) break;
    text += w;
    n -= static_cast<size_t>(w);
  }
}
void Log(const char* text) { Log(text, std::strlen(text)); }
void LogClose() {
  if (logFile >= 0) ::close(logFile);
  logFile = -1;
}

// Runs the command and copies what it prints into the card log.
void LOGCMD(const CmdArgs& argv) {
  std::string out;
  CmdRunner_RunOutput(argv, &out, 1u << 16);
  Log("--------------------Starting Req Cmd\n");
  Log(out.data(), out.size());
  Log("----------------------Ended Req Cmd\n");
}
void Meminfo() { LOGCMD({"cat", "/proc/meminfo"}); }

// Runs one command line (see Boot_CommandLine); a refused line runs nothing and is
// logged. A command left with its program alone because its patterns matched
// nothing is not run either. Returns the exit status (-1: not run).
int Run(std::string_view line) {
  CmdArgs argv;
  std::vector<std::string> unmatched;
  std::string error;
  if (!Boot_CommandLine(line, &argv, &unmatched, &error)) {
    Log(("-- Refused: " + std::string(line) + " (" + error + ")\n").c_str());
    return -1;
  }
  for (const std::string& u : unmatched) Log(("-- No file matches " + u + "\n").c_str());
  if (argv.empty()) return 0;
  if (!unmatched.empty() && argv.size() == 1) return -1;
  return CmdRunner_Run(argv);
}

// A failing step: its line in the result and a red title bar.
void Fail(BootInstance* in, const char* line) {
  Result(line);
  in->success = 0;
}

int FindFirmware() {
  for (int i = 0; i < 4; ++i)
    if (Exists((std::string("/mnt/USB/") + kImages[i]).c_str())) return i;
  return -1;
}

void SetCopy(int variant) {
  cpStr = {"cp", std::string("/mnt/USB/") + kImages[variant < 0 ? 0 : variant],
           g_fourInch ? "/mnt/firm/brisae" : "/mnt/firm/firmware"};
}

// The five completion lines with the network firmware that was installed.
void LoadCompletion() {
  const char* lines[] = {"    ", "Operation Completed", kNetworkLines[g_variant < 0 ? 0 : g_variant],
                         "Remove SD/USB media", "and RESET the unit"};
  ListSet(lpStr, sizeof lpStr, lines);
}

bool DeviceThere() {
  const int fd = ::open(Root_Path(bnMntD).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Mounts the card on "/mnt/USB". The mount command gives no reason for a failure:
// a device that is gone is a missing card; otherwise the card is taken as one
// that only mounts read-only: mounted plainly, then remounted writable. When
// neither mounts it, it counts as missing (no step runs on the bare folder).
bool MountCard() {
  if (CmdRunner_Run({"mount", "-t", "vfat", bnMntD, "/mnt/USB"}) == 0) return true;
  if (!DeviceThere()) return false;
  std::printf("mount %s /mnt/USB\nmount -o remount,rw %s /mnt/USB\n", bnMntD, bnMntD);
  std::fflush(stdout);
  const bool plain = CmdRunner_Run({"mount", bnMntD, "/mnt/USB"}) == 0;
  const bool writable = CmdRunner_Run({"mount", "-o", "remount,rw", bnMntD, "/mnt/USB"}) == 0;
  return plain || writable;
}

// --- periodic update, by state -------------------------------------------------

u16 FindCard(BootInstance* in) {
  const std::string dev = CF_CardDevice();
  if (dev.empty() || dev.size() >= sizeof bnMntD) return 0;
  std::snprintf(bnMntD, sizeof bnMntD, "%s", dev.c_str());
  in->state = ST_CHOOSE;
  return OS_REPAINT;
}

// The install's checks: every file and tool is looked at and logged; the first
// missing one names the result.
bool CheckInstall(BootInstance* in) {
  Log("--INSTALL Mode\n");
  const char* missing = nullptr;
  for (int i = 0; i < 4 && !missing; ++i)
    if (!Exists(kVolumes[i])) missing = kMissingVolume[i];
  g_variant = FindFirmware();
  if (!missing && g_variant < 0) missing = kMissingImage;
  if (!missing) fileList |= FL_IMAGES;
  Log("--Done checking all files on uSD\n");
  Log("--Now checking whether required tools are present\n");
  if (Exists("/usr/bin/ubiformat"))
    fileList |= FL_TOOLS;
  else if (!missing)
    missing = "Required tools are missing";
  Log("--Now checking for TINYIMGE.BIN\n");
  if (Exists("/mnt/cfg/TINYIMGE.BIN") || Exists("/mnt/USB/MACIDS.TXT")) fileList |= FL_IDENTITY;
  Log("--Now checking FPGA\n");
  if (FPGA_Check() && Exists("/mnt/USB/brisaef.hex")) fileList |= FL_FPGA;
  const bool ready = (fileList & (FL_IMAGES | FL_TOOLS)) == (FL_IMAGES | FL_TOOLS);
  if (ready) in->success = (fileList & (FL_IDENTITY | FL_FPGA)) == (FL_IDENTITY | FL_FPGA) ? 1 : 0;
  else Fail(in, missing ? missing : kMissingImage);
  Log("--All checks for INSTALL mode is done\n");
  return ready;
}

u16 Check(BootInstance* in) {
  fileList = 0;
  ListClear(bnStr);
  in->checked = 0;
  g_variant = -1;
  LogClose();
  if (!MountCard()) {
    Fail(in, "Missing MICRO-SD or USB");
    Result("Insert and Try Again");
    in->state = ST_RESULT;
    return OS_REPAINT;
  }
  {
    const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
    logFile = ::open(Root_Path("/mnt/USB/log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0600);
  }
  Log("\n\nFile Successfully opened\n");
  fileList |= FL_MOUNTED;
  Log("--Media Present.. checking for required files on uSD\n");
  bool ok = false;
  switch (in->mode) {
    case MODE_INSTALL: ok = CheckInstall(in); break;
    case MODE_FIRMWARE:
      Log("--Checking files for UPDATE\n");
      g_variant = FindFirmware();
      ok = g_variant >= 0;
      if (ok) in->success = 1;
      else Fail(in, kMissingImage);
      Log("--Done checking files for UPDATE\n");
      break;
    case MODE_FPGA:
      Log("--Checking for UPDATEFPGA\n");
      ok = Exists("/mnt/USB/brisaef.hex");
      if (ok) in->success = 1;
      else Fail(in, kMissingFpga);
      Log("--Done checking UPDATEFPGA\n");
      break;
    default: break;
  }
  SetCopy(g_variant);
  LoadCompletion();
  if (!ok) {
    LogClose();  // no steps follow
    in->state = ST_RESULT;
  } else {
    in->checked = 1;
  }
  return OS_REPAINT;
}

void NandVolumes() {
  Log("-- Performing NAND operations\n");
  Run("umount /mnt/firm");
  Run("umount /mnt/cfg");
  Log("-- UBI Detach previous attach\n");
  Run("ubidetach /dev/ubi_ctrl -d 0");
  Log("-- UBI Format MTD1\n");
  Run("ubiformat /dev/mtd1 -q");
  Log("-- UBI Attach\n");
  Run("ubiattach /dev/ubi_ctrl -d 0 -m 1");
  Log("-- UBI make volumes\n");
  Run("ubimkvol /dev/ubi0 -N rootfs1 -s 26MiB");
  Run("ubimkvol /dev/ubi0 -N firm -s 15MiB");
  Run("ubimkvol /dev/ubi0 -N cfg -s 59MiB");
  Log("-- UBI update volumes\n");
  Run("ubiupdatevol /dev/ubi0_0 /mnt/USB/merlinit.ufs");
  Run("ubiupdatevol /dev/ubi0_1 /mnt/USB/merlfirm.ufs");
  Run("ubiupdatevol /dev/ubi0_2 /mnt/USB/merlcfg.ufs");
  Log("-- UBI mount /mnt/firm\n");
  Run("mount -t ubifs ubi0:firm /mnt/firm");
  Log("-- UBI mount /mnt/cfg\n");
  Run("mount -t ubifs ubi0:cfg /mnt/cfg");
}

bool StartedFromFlash() {
  char text[101] = {};
  const int fd = ::open(Root_Path("/proc/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, text, 100);
    if (n > 0) text[n] = 0;
    ::close(fd);
  }
  return std::strstr(text, "rootfstype=ubifs") != nullptr;
}

const char* MacResult(int code) {
  switch (code) {
    case MACID_NOT_UPDATED: return "MACID Not Updated";
    case MACID_INVALID: return "MACIDS.TXT: Invalid MACID";
    case MACID_MISSING: return "Missing File: MACIDS.TXT";
    case MACID_EMPTY: return "MACID EMPTY";
    default: return "MACID writing on SD failed";
  }
}

// The lines of the update package's "path.info", each an argument vector.
void RunPathInfo() {
  std::string text;
  const int fd = ::open(Root_Path("/dev/shm/update/path.info").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (const std::string& line : Boot_PathInfoLines(text)) Run(line);
}

void Install(BootInstance* in) {
  Log("-- Inside INSTALL\n");
  const i32* table = SYS_GetParmTbl();
  for (int i = 0; i < 7; ++i) LE_Put32(g_calibration + 4 * i, static_cast<u32>(table[i]));
  SYS_GetMACID(g_identity);
  Log("-- MAC-ID and Param table read\n");
  if ((fileList & (FL_IMAGES | FL_TOOLS)) != (FL_IMAGES | FL_TOOLS)) return;

  Meminfo();
  Log("-- Formating MTD0 for Kernel install\n");
  // A tool that exits with an error has failed as much as one that could not run.
  if (Run("flash_eraseall /dev/mtd0") != 0) return Fail(in, "Disk MTD0 Erase Error");
  Meminfo();
  Log("-- Installing Kernel with kobs-ng\n");
  if (Run("kobs-ng init /mnt/USB/merlkern.sb") != 0) return Fail(in, "Boot Update Error");
  Meminfo();
  Log("-- Checking whether booted from NAND\n");
  if (!StartedFromFlash()) {
    NandVolumes();
  } else {
    Run("rm /mnt/cfg/*.pgm");
    Run("rm /mnt/cfg/bbram.dta");
    Run("rm /mnt/firm/*");
  }
  Meminfo();
  if (CmdRunner_Run(cpStr) != 0) return Fail(in, "File Copy Error");
  Stored_SyncFiles(Root_Path("/mnt/firm"));
  Log("-- Copied Key Image\n");

  MACID_Save_error = SaveMACID(g_identity, 0);
  if (MACID_Save_error == MACID_OK && BoardID == 187) MACID_Save_error = SaveMACID(g_identity, 1);
  if (MACID_Save_error != MACID_OK) Result(MacResult(MACID_Save_error));
  // A controller that has its address keeps it when the flash volumes were made anew.
  if (MacIsMakers(g_identity + 8) && !Exists("/mnt/cfg/TINYIMGE.BIN"))
    Hdisk_WriteFile("/mnt/cfg/TINYIMGE.BIN", {{g_identity, sizeof g_identity}});
  Log("-- MAC ID Saving is Done\n");

  BOOT_StoreOemInfo();
  Log("-- OEMInfo Done\n");

  SYS_SaveParmTbl(g_calibration);
  Log("-- Saving touch calibration\n");
  DelAutoRegFile();

  Meminfo();
  Run("mount -t ubifs ubi0:rootfs1 /mnt/rwfs");
  Run("rm /mnt/rwfs/usr/splash.*");
  Run("cp /mnt/USB/splash.bmp /mnt/rwfs/usr/");
  Stored_SyncFiles(Root_Path("/mnt/rwfs/usr"));
  Log("-- Copying other set of files done\n");

  if (Exists("/mnt/USB/update.init")) {
    Meminfo();
    Run("mkdir /dev/shm/update");
    Run("unzip -o /mnt/USB/update.init -d /dev/shm/update");
    Log("-- Unzip of update.init done\n");
    RunPathInfo();
    Log("-- update.init installation done\n");
  }

  FPGA_Save_error = 0;
  if (FPGA_Check()) {
    Log("-- Programming FPGA\n");
    if (!(fileList & FL_FPGA)) {
      Result(kMissingFpga);
      FPGA_Save_error = 2;
    } else {
      Fpga_Close();
      if (!FPGA_program()) {
        Result("FPGA Update Failed");
        FPGA_Save_error = 1;
      }
    }
  }

  Log("-- Done.. Clearing status bits.. Syncing and Waiting for 1sec\n");
  Persist_Write(3, 0);
  Persist_Write(4, 0);
  Stored_SyncFolder(Root_Path("/mnt/cfg"));
  SYS_Wait(100);
  ResultLines(lpStr, 0);
  in->success = MACID_Save_error == MACID_OK && FPGA_Save_error == 0 ? 1 : 0;
  Log("-- Completed Install !!!!!\n");
  Log("\n\nDone Install Process\n");
}

void FirmwareUpdate(BootInstance* in) {
  Log("-- Firmware Update Mode !!!!!\n");
  MountCard();
  if (g_variant < 0) {
    Fail(in, kMissingImage);
  } else {
    Run("rm /mnt/firm/*");
    const int copied = CmdRunner_Run(cpStr);
    Stored_SyncFiles(Root_Path("/mnt/firm"));
    if (copied != 0) {
      Fail(in, "File Copy Error");
    } else {
      in->success = 1;
      if (!g_fourInch) {
        const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
        ::unlink(Root_Path("/mnt/firm/brisae").c_str());
      }
      DeleteProgram();
      DelAutoRegFile();
      ClrRegFile();
    }
    Stored_SyncFolder(Root_Path("/mnt/firm"));
    Stored_SyncFolder(Root_Path("/mnt/cfg"));
    SYS_Wait(100);
    if (in->success) ResultLines(lpStr, 1);
  }
  Log("-- Done...Firmware Update Mode !!!!!\n");
}

void FpgaUpdate(BootInstance* in) {
  Log("-- FPGA Update Mode !!!!!\n");
  if (FPGA_Check()) {
    if (!Exists("/mnt/USB/brisaef.hex")) {
      Fail(in, kMissingFpga);
    } else {
      Fpga_Close();
      if (!FPGA_program()) Fail(in, "FPGA Update Failed");
      else in->success = 1;
    }
  }
  if (bnStr[0] == 0) {
    Result("Operation Completed");
    Result("Remove SD/USB media");
    Result("and RESET the unit");
  }
  Log("-- FPGA Update Mode Done!!!!!\n");
}

u16 Execute(BootInstance* in) {
  Log("-- Inside Execute\n");
  TCH_BeepStop();
  Log("-- Beeper turned Off\n");
  switch (in->mode) {
    case MODE_INSTALL: Install(in); break;
    case MODE_FIRMWARE: FirmwareUpdate(in); break;
    case MODE_FPGA: FpgaUpdate(in); break;
    default: break;
  }
  LogClose();  // before the card is unmounted
  CmdRunner_Run({"umount", "/mnt/USB"});
  in->checked = 0;
  in->state = ST_RESULT;
  return OS_REPAINT;
}

// --- drawing -------------------------------------------------------------------

void Texts(GDI_DC* dc, const char* list, u16 colour, const GDI_Rect& r) {
  if (list[0] == 0) return;
  GDI_SelectFont(dc, TEXT_FONT, nullptr, nullptr);
  GDI_SetTextColor(dc, static_cast<i16>(colour));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_RectByteTextOut(dc, CENTRE, &r, list + 1);
}
void Text(GDI_DC* dc, const char* line, u16 colour, const GDI_Rect& r) {
  char list[80];
  ListClear(list);
  ListAdd(list, sizeof list, line);
  Texts(dc, list, colour, r);
}

void Button(GDI_DC* dc, const GDI_Rect& r, const char* label) {
  GDI_SetPen(dc, 1, 1, BLACK);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  UTIL_Button(dc, &r, 0);
  Text(dc, label, BLACK, r);
}

void Base(const u8* rec, const BootInstance* in, GDI_DC* dc) {
  const GDI_Rect& s = in->screen;
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(WHITE));
  GDI_Rectangle(dc, s.left, s.top, s.right, s.bottom);
  Text(dc, "Boot Installer Screen", BLUE, {s.left, 17, s.right, 53});
  const u16 fill = Obj_U16(rec, BT_FILL), frame = Obj_U16(rec, BT_FRAME);
  const GDI_Rect& b = in->button[0];
  GDI_SetPen(dc, 1, 1, static_cast<i16>(frame));
  GDI_SetFillColor(dc, static_cast<i16>(fill));
  GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
  u16 light = 0, dark = 0;
  UTIL_3DShades(0, fill, &light, &dark);
  UTIL_ShadeRect(dc, &b, light, dark, 1);
  Text(dc, "Install Bootloader", BLACK, b);
}

// The dialog box with its title bar; returns the area below the bar.
GDI_Rect Dialog(GDI_DC* dc, const BootInstance* in, u16 bar, const char* title) {
  const GDI_Rect& d = in->dialog;
  GDI_SetPen(dc, 1, 1, BLACK);
  GDI_SetFillColor(dc, static_cast<i16>(WHITE));
  GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  u16 light = 0, dark = 0;
  UTIL_3DShades(0, WHITE, &light, &dark);
  UTIL_ShadeRect(dc, &d, light, dark, 1);
  const GDI_Rect t = {static_cast<i16>(d.left + 4), static_cast<i16>(d.top + 4), static_cast<i16>(d.right - 4),
                      static_cast<i16>(d.top + 4 + 35)};
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(bar));
  GDI_Rectangle(dc, t.left, t.top, t.right, t.bottom);
  Text(dc, title, WHITE, t);
  return {static_cast<i16>(d.left + 6), static_cast<i16>(t.bottom + 4), static_cast<i16>(d.right - 6),
          static_cast<i16>(d.bottom - 6)};
}

bool Hit(const GDI_Rect& r, i16 x, i16 y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

}  // namespace

u16 BOOT_Create(const u8*, ObjInstance* inst) {
  auto* in = reinterpret_cast<BootInstance*>(inst);
  const i32 W = act_wdt ? act_wdt : scr_wdt, H = scr_hgt;
  in->head.rect = {0, 0, static_cast<i16>(W - 1), static_cast<i16>(H - 1)};
  in->head.state |= OST_VISIBLE;
  in->screen = {0, 0, static_cast<i16>(W), static_cast<i16>(H)};
  const i32 b = W >= 1024 ? W / 3 : W / 2, u = H / 12, v = H / 6;
  for (i32 k = 0; k < 3; ++k) {
    const i32 top = u + 2 * v + k * (v + u);
    in->button[k] = {static_cast<i16>(W / 2 - b / 2), static_cast<i16>(top), static_cast<i16>(W / 2 + b / 2),
                     static_cast<i16>(top + v)};
  }
  const i32 dw = b * 9 / 10 + 80;
  in->dialog = {static_cast<i16>(W / 2 - dw / 2), static_cast<i16>(H / 2 - u - 90), static_cast<i16>(W / 2 + dw / 2),
                static_cast<i16>(H / 2 + u + 90)};
  const i32 by = H / 2 + v / 4 - 20;
  in->yes = {static_cast<i16>(W / 2 - 120), static_cast<i16>(by), static_cast<i16>(W / 2 - 10), static_cast<i16>(by + 41)};
  in->no = {static_cast<i16>(W / 2 + 10), static_cast<i16>(by), static_cast<i16>(W / 2 + 120), static_cast<i16>(by + 41)};
  in->ok = {static_cast<i16>(W / 2 - 55), static_cast<i16>(in->dialog.bottom - 61), static_cast<i16>(W / 2 + 55),
            static_cast<i16>(in->dialog.bottom - 20)};
  in->state = ST_FIND;
  in->mode = MODE_NONE;
  in->success = 0;
  in->checked = 0;
  in->down = 0;
  g_savedSlice = DntTmeSlc;
  g_savedWatchdog = Watchdog_Timeout();
  g_cardWasMounted = MntDrive[0].mounted != 0;
  // The steps run long inside one pass: no time slice may cut into them.
  Enable_Interrupt(0);
  DntTmeSlc = 1;
  CmdRunner_Run({"umount", "/mnt/USB"});
  CmdRunner_Run({"umount", "-f", "/mnt/USB0"});
  g_fourInch = SR_Get(200) == 1;
  g_variant = -1;
  SetCopy(g_variant);
  LoadCompletion();
  ListClear(bnStr);
  set_watchdog_time(180);
  return sizeof(BootInstance);
}

void BOOT_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<BootInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  // The update part redraws the screen under its dialog, so that a dialog that
  // closed leaves nothing behind.
  if (mode & 3) Base(rec, in, dc);
  if (!(mode & 2)) return;
  switch (in->state) {
    case ST_FIND: {
      const GDI_Rect body = Dialog(dc, in, BLUE, "SD Drive Mounting");
      char list[120];
      ListSet(list, sizeof list, kMounting);
      Texts(dc, list, BLACK, body);
      break;
    }
    case ST_CONFIRM: {
      GDI_Rect body = Dialog(dc, in, BLUE, "Install Bootloader");
      body.bottom = in->yes.top;
      Text(dc, "Are you Sure?", BLACK, body);
      Button(dc, in->yes, "Yes");
      Button(dc, in->no, "No");
      break;
    }
    case ST_CHECK:
    case ST_EXECUTE: {
      GDI_Rect body = Dialog(dc, in, in->success ? BLUE : RED, "Install Bootloader");
      const char* wait = in->mode == MODE_FPGA && FPGA_Check() ? "Takes about 5 sec"
                         : in->mode == MODE_INSTALL          ? "Takes about 1 min"
                                                             : nullptr;
      if (wait) {
        GDI_Rect top = body;
        top.bottom = static_cast<i16>(body.top + 30);
        Text(dc, wait, BLACK, top);
        body.top = top.bottom;
      }
      char list[120];
      ListSet(list, sizeof list, kWorking);
      Texts(dc, list, BLACK, body);
      // The waiting text is on the screen: the next update runs the steps.
      if (in->state == ST_CHECK && in->checked) in->state = ST_EXECUTE;
      break;
    }
    case ST_RESULT: {
      GDI_Rect body = Dialog(dc, in, in->success ? BLUE : RED, "Install Bootloader");
      body.bottom = static_cast<i16>(in->ok.top - 4);
      Texts(dc, bnStr, BLACK, body);
      Button(dc, in->ok, "OK");
      break;
    }
    default: break;
  }
}

u16 BOOT_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<BootInstance*>(inst);
  if (msg == OM_UPDATE) {
    const u16 first = arg == 1 ? OS_REPAINT : 0;
    switch (in->state) {
      case ST_FIND: return static_cast<u16>(FindCard(in) | first);
      case ST_CHECK: return in->checked ? static_cast<u16>(OS_REPAINT) : Check(in);
      case ST_EXECUTE: return Execute(in);
      default: return first;
    }
  }
  if (msg == OM_RELEASE) {
    in->down = 0;
    return 0;
  }
  if (msg != OM_TOUCH || in->down) return 0;
  in->down = 1;
  const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
  switch (in->state) {
    case ST_CHOOSE:
      for (u16 k = 0; k < 3; ++k) {
        if (!Hit(in->button[k], x, y)) continue;
        in->mode = static_cast<u16>(MODE_INSTALL + k);
        in->state = ST_CONFIRM;
        TCH_Beep(3);
        return OS_REPAINT;
      }
      break;
    case ST_CONFIRM:
      if (Hit(in->yes, x, y)) {
        TCH_Beep(3);
        in->success = 0;
        in->state = ST_CHECK;  // the check runs at the next update, then its screen shows
        return 0;
      }
      if (Hit(in->no, x, y)) {
        TCH_Beep(3);
        in->state = ST_CHOOSE;
        return OS_REPAINT;
      }
      break;
    case ST_RESULT:
      if (Hit(in->ok, x, y)) {
        TCH_Beep(3);
        in->mode = MODE_NONE;
        in->state = (fileList & FL_MOUNTED) ? ST_CHOOSE : ST_FIND;
        return OS_REPAINT;
      }
      break;
    default: break;
  }
  return 0;
}

void BOOT_Destroy(const u8*, ObjInstance*) {
  LogClose();
  CmdRunner_Run({"umount", "/mnt/USB"});
  DntTmeSlc = g_savedSlice;
  if (g_savedWatchdog > 0) set_watchdog_time(g_savedWatchdog);
  // The card was taken from under the volume's record: it is mounted again as
  // drive A, or left for the next use when it is gone.
  if (g_cardWasMounted) {
    MntDrive[0].mounted = 0;
    MountDrive(0);
  }
}

void BOOT_StoreOemInfo() {
  const int fd = ::open(Root_Path("/mnt/USB/oeminfo.txt").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char digits[4] = {};
  const ssize_t n = ::read(fd, digits, 3);
  ::close(fd);
  if (n < 0) return;
  const u8 code = static_cast<u8>(std::atoi(digits));
  Hdisk_WriteFile("/mnt/cfg/oeminfo", {{&code, 1}});
}

u16 BOOT_StateOf(const ObjInstance* inst) { return reinterpret_cast<const BootInstance*>(inst)->state; }
u16 BOOT_ModeOf(const ObjInstance* inst) { return reinterpret_cast<const BootInstance*>(inst)->mode; }
u16 BOOT_SuccessOf(const ObjInstance* inst) { return reinterpret_cast<const BootInstance*>(inst)->success; }

std::vector<std::string> BOOT_ResultLines() {
  std::vector<std::string> lines;
  size_t at = 1;
  for (u8 i = 0; i < static_cast<u8>(bnStr[0]); ++i, at += std::strlen(bnStr + at) + 1) lines.emplace_back(bnStr + at);
  return lines;
}
