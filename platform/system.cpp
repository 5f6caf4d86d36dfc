#include "platform/system.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cfmgr.h"
#include "core/console_note.h"
#include "core/cmdrun.h"
#include "core/crc16.h"
#include "core/dpram.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/rootpath.h"
#include "graphics/gdi.h"
#include "hmi/cls_common.h"
#include "graphics/avplayer.h"
#include "graphics/mxs_pxp.h"
#include "graphics/vdr.h"
#include "platform/board.h"
#include "platform/devctl.h"
#include "platform/fpga.h"
#include "platform/imx28.h"
#include "platform/nx_api.h"
#include "platform/persist.h"
#include "platform/ocb.h"
#include "platform/regio.h"
#include "platform/syslink.h"
#include "platform/touch.h"
#include "web/tovia.h"
#include "core/storedfile.h"

u8 tinyImage[124];
int wdog = -1;
char KernelRev[10];
u16 InitRdVer = 0;
u8 SYS_RegisterLoadFailed = 0;

namespace {

constexpr int kWatchdogTimeout = 5;
u32 g_bbrOffset = 128;
// Records kept at the top of the image, whatever the allocation below claims.
u32 g_bbrTop = BBRAM_SIZE;
u8 g_packRegs = 0;
u16 g_lastUser = 0;
u16 g_lastBacklight = 0xFFFF;
u16 g_lastBeepOvrd = 0;
u8 g_keyDown = 0;
u32 g_resetCountdown = 59;
int g_wdtTimeout = 0;

std::string ReadSmall(const char* target, size_t max) {
  std::string out;
  const int fd = Stored_OpenRead(Root_Path(target), kStoredRecordMax);
  if (fd < 0) return out;
  out.resize(max);
  const ssize_t n = ::read(fd, out.data(), max);
  ::close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void GpioBit(u32 bank, u32 bit, bool on) {
  RegIO_Write(RegBlock::Pinctrl, imx::Dout(bank) + (on ? imx::SET : imx::CLR), 1u << bit);
}

void Console(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// --- start-up -----------------------------------------------------------------

void SYS_KernelRevFrom(const char* uname, char out[10]) {
  char collected[64];
  size_t n = 0;
  for (const char* p = uname; *p && n < sizeof collected - 1; ++p) {
    const char c = *p;
    if ((c >= '0' && c <= '9') || c == '.') {
      if (c == '4' && n == 0) continue;
      collected[n++] = c;
    } else if (c == ' ' && n > 0) {
      break;
    }
  }
  std::memset(out, 0, 10);
  // The first seven characters and the last two.
  size_t k = 0;
  for (size_t i = 0; i < n && i < 7; ++i) out[k++] = collected[i];
  if (n > 7) {
    for (size_t i = n >= 9 ? n - 2 : 7; i < n; ++i) out[k++] = collected[i];
  }
}

u32 SYS_KernelBuildNumber() {
  u32 v = 0;
  for (int i : {4, 5, 7, 8}) {
    const char c = KernelRev[i];
    v = v * 10 + static_cast<u32>(c >= '0' && c <= '9' ? c - '0' : 0);
  }
  return v;
}

void SYS_HardwareCheck() {
  Board_Init();
  std::memset(tinyImage, 0, sizeof tinyImage);
  const std::string id = ReadSmall("/mnt/cfg/TINYIMGE.BIN", sizeof tinyImage);
  if (id.size() == sizeof tinyImage) {
    std::memcpy(tinyImage, id.data(), sizeof tinyImage);
    LE_Put32(tinyImage + 4, 24);
  }
  CmdRunner_Run({"killall", "-9", "inetd"});
  CmdRunner_Echo("10", "/proc/sys/vm/dirty_writeback_centisecs");
  CmdRunner_Echo("20", "/proc/sys/vm/dirty_expire_centisecs");
  CmdRunner_Echo("0", "/proc/sys/net/ipv4/conf/eth0/arp_filter");
  CmdRunner_Echo("0", "/proc/sys/net/ipv4/conf/eth1/arp_filter");
  CmdRunner_Echo("1", "/proc/sys/net/ipv4/conf/all/arp_ignore");
  CmdRunner_Echo("1", "/proc/sys/net/ipv4/conf/all/proxy_arp");
  CmdRunner_Echo("5", "/proc/sys/net/ipv4/tcp_retries2");
  CmdRunner_RunToFile({"uname", "-a"}, "/dev/shm/rev.txt");
  if (FILE* f = std::fopen(Root_Path("/sys/class/graphics/fbcon/cursor_blink").c_str(), "w")) {
    std::fputc(0, f);
    std::fclose(f);
  }
  Etn_SetMacId(tinyImage + 8, 0);
  if (tinyImage[15]) Etn_SetMacId(tinyImage + 14, 1);
  SYS_KernelRevFrom(ReadSmall("/dev/shm/rev.txt", 255).c_str(), KernelRev);
  const std::string ver = ReadSmall("/usr/version", 32);
  u32 v = 0;
  for (char c : ver) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<u32>(c - '0');
  }
  InitRdVer = static_cast<u16>(v);
  SR_Put(200, InitRdVer);
  // The battery test of the start-up runs before the first board tick.
  TCH_ReadPowerdown();
  std::memcpy(&plc_reg[SR_Ofs(201)], KernelRev, sizeof KernelRev);
}

u8 SYS_fGrayScale = 0;
uintptr_t SYS_ExcpAddr = 0;

namespace {
pid_t g_mainThread = 0;
// The address was recorded by the thread that faulted and handed the signal over.
volatile sig_atomic_t g_excpForwarded = 0;
}  // namespace

void SYS_RecordException(const siginfo_t* info, const void* context) {
  uintptr_t at = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  // The instruction that failed, where the machine context tells it.
  if (const auto* uc = static_cast<const ucontext_t*>(context)) {
#if defined(__x86_64__)
    at = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    at = static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
    at = static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#endif
  }
  SYS_ExcpAddr = at;
}

int SYS_Init(const char** signon) {
  static char text[32];
  SR_Put(37, 57);
  std::snprintf(text, sizeof text, "Controller: %.5s", kFirmwareVersion);
  *signon = text;
  struct sigaction sa {};
  g_mainThread = static_cast<pid_t>(::syscall(SYS_gettid));
  sa.sa_sigaction = [](int sig, siginfo_t* info, void* context) {
    // A signal sent to the process may reach any thread that does not block it
    // (the kernel passes over the main thread while a slice tick is pending on
    // it); the panel and the restart belong to the main thread, which owns the
    // display and the touch driver. A thread that faulted itself cannot go on:
    // it hands the signal over and stops here.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != g_mainThread) {
      const bool fault = info && info->si_code > 0;
      if (fault) SYS_RecordException(info, context);
      g_excpForwarded = fault;
      ::syscall(SYS_tgkill, ::getpid(), g_mainThread, sig);
      if (!fault) return;
      for (;;) ::pause();
    }
    if (!g_excpForwarded) SYS_RecordException(info, context);
    ExceptionISR(sig);
  };
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  SYS_fGrayScale = 0;
  return 0;
}

u32 SYS_ReadSeg(u32 kind, u32 i) {
  const u8* p = vex_pgm_bl + BLK_HDR;
  if (kind == 1 && 2 * i + 2 <= VEX_PGM_BL_SIZE - BLK_HDR) return LE_Get16(p + 2 * i);
  if (kind == 2 && 2 + 4 * i + 4 <= VEX_PGM_BL_SIZE - BLK_HDR) return LE_Get32(p + 2 + 4 * i);
  return 0;
}

void SYS_WriteSeg(u32 kind, u32 i, u32 value) {
  if (i > 5) return;
  u8* p = vex_pgm_bl + BLK_HDR;
  if (kind == 1) LE_Put16(p + 2 * i, static_cast<u16>(value));
  else if (kind == 2) LE_Put32(p + 2 + 4 * i, value);
}

void SYS_InitGFX() {
  TCH_ScreenSaver((SR_Get(185) && SR_Get(186)) ? SR_Get(186) : 0);
  TCH_BeepEnable(SR_Get(183));
  BKLT_Ctrl(1, 100);
}

u8 alarmBuf[256];

void SYS_Update() {
  // The alarm bits latched in the register mailbox, taken once a pass.
  DpramRegMailbox& m = dpram.reg;
  if (m.request != m.acknowledge) {
    std::memcpy(alarmBuf, m.data, std::min<u32>(m.bits / 8, sizeof alarmBuf));
    m.acknowledge = m.request;
  }
  CFM_ServiceMailbox();
  const u16 ovr = SR_Get(184);
  if (SR_Get(5) == 2) {
    if (ovr != g_lastBeepOvrd) TCH_BeepOvrd(ovr != 0);
    g_lastBeepOvrd = ovr;
  } else if (g_lastBeepOvrd) {
    TCH_BeepOvrd(0);
    g_lastBeepOvrd = 0;
  }
  u16 bl = SR_Get(57);
  if (bl & 0x8000) {
    bl &= 0x7FFF;
    SR_Put(57, bl);
    TCH_TickleSaver();
  }
  if (bl != g_lastBacklight) BKLT_Ctrl(0, bl);
  if (TchSenRcb) {
    u8 v[2] = {};
    SYS_ReadReg(v, TchSenRcb, 2);
    const u16 sens = LE_Get16(v);
    if (sens != TchSenLast) {
      TchSenLast = sens;
      TCH_Ctrl(16, sens);
    }
  }
}

// --- register helpers ---------------------------------------------------------------

void SYS_WriteSys(u32 n, u16 value) {
  if (n < 1 || n > 448) return;
  u8 v[2];
  LE_Put16(v, value);
  // The bit address of every system register, the upper window included.
  PlcReg_Set(SR_Addr(n), v, 16);
  if (n == 1) g_lastUser = value;
}

u16 SYS_ReadSys(u32 n) { return (n >= 1 && n <= 448) ? SR_Get(n) : 0; }

// Waits `ticks` of the free-running clock (100 us each). The clock decides the
// end, but the waiter sleeps between its looks instead of spinning. A clock that
// moved less than the waiter slept is a test's stepped clock (it moves as it is
// read, or not at all): on such a clock the wait looks without sleeping, as
// sleeping would cost real time for every tick it is stepped.
void SYS_WaitTicks(u32 ticks) {
  const u32 start = FPGA_GetFrt();
  u32 seen = start;
  while (seen - start < ticks) {
    const u32 rest = std::min<u32>(ticks - (seen - start), 100);
    const timespec ts{0, static_cast<long>(rest) * 100000L};
    ::nanosleep(&ts, nullptr);
    const u32 now = FPGA_GetFrt();
    if (now - seen < rest / 2) {
      while (FPGA_GetFrt() - start < ticks) {
      }
      return;
    }
    seen = now;
  }
}

void SYS_Wait(u32 n) { SYS_WaitTicks(100 * n); }

void SYS_Contrast(u16) {}
void SYS_LoadRCBs() {}
void SYS_SetStatusLeds() {}
int SYS_GetModel() { return 0; }
int SYS_Test() { return 0; }

void SYS_MenuOption(u32 option, u16 on) {
  if (option == 0) GpioBit(3, 14, on != 0);
  else if (option == 1) GpioBit(2, 27, on != 0);
}

void SYS_MenuOption2(u16 code) { OCB_DfltPortChange(code); }

int SYS_BattTest() {
  if (SYS_RegisterLoadFailed) return 0;
  const u16 st = SR_Get(196);
  return (SR_Get(198) > 3000 && st != 3 && st != 7 && st != 10) ? 1 : 0;
}

int SYS_GetRunLed() {
  if (SR_Get(5) == 0) return 0;
  return (SR_Get(5) == 2 && LE_Get16(ladder_bl + BLK_HDR) != 9) ? 1 : 2;
}

int SYS_GetOkLed() {
  if (SR_Get(34) == 0 || S_Get(11)) return 2;
  return SR_Get(55) == 0 ? 1 : 0;
}

u16 SYS_RunMode() { return SR_Get(5); }
int SYS_KeyEnabled() { return SR_Get(173) == 0 ? 1 : 0; }

int SYS_KeyPut(u16 key) {
  SR_Put(56, key);
  u8* fkeys = PlcReg_Ptr(1792, 16);
  if (!fkeys) return 1;
  u16 word = LE_Get16(fkeys);
  const bool toggle = SR_Get(33) != 0;
  if (key >= 1 && key <= 10) {
    const u16 bit = static_cast<u16>(1u << (key - 1));
    word = toggle ? static_cast<u16>(word ^ bit) : static_cast<u16>(word | bit);
    g_keyDown = static_cast<u8>(key);
  } else {
    if (g_keyDown && !toggle) word &= static_cast<u16>(~(1u << (g_keyDown - 1)));
    g_keyDown = 0;
  }
  LE_Put16(fkeys, word);
  return 1;
}

u16 SYS_GetPriority() {
  const u16 p = SR_Get(167);
  if (p >= 2 && p <= 50) return p;
  SR_Put(167, 2);
  return 2;
}

u8 SYS_PackRegs(u8 flag) {
  const u8 old = g_packRegs;
  g_packRegs = flag;
  return old;
}

void SYS_GetMACID(u8* buffer) { std::memcpy(buffer, tinyImage, sizeof tinyImage); }

// --- battery-backed image ---------------------------------------------------------

void SYS_InitBBR() {
  g_bbrOffset = 128;
  g_bbrTop = BBRAM_SIZE;
}
u32 SYS_AllocBBR() { return g_bbrOffset; }
void SYS_ExpandBBR(u32 n) { g_bbrOffset += (n + 1) & ~1u; }
u32 SYS_ReserveTopBBR(u32 n) {
  const u32 even = (n + 1) & ~1u;
  if (even > g_bbrTop || g_bbrTop - even < g_bbrOffset) return 0;
  g_bbrTop = (g_bbrTop - even) & ~1u;
  return g_bbrTop;
}
u32 SYS_BBRLimit() { return g_bbrTop; }

u32 SYS_WriteCmd(const u8* data, u32 offset, u32 n) {
  if (offset >= BBRAM_SIZE) return 0;
  const u32 k = n < BBRAM_SIZE - offset ? n : BBRAM_SIZE - offset;
  std::memcpy(bbram + offset, data, k);
  return k;
}

u32 SYS_ReadCmd(u8* data, u32 offset, u32 n) {
  if (offset >= BBRAM_SIZE) return 0;
  const u32 k = n < BBRAM_SIZE - offset ? n : BBRAM_SIZE - offset;
  std::memcpy(data, bbram + offset, k);
  return k;
}

void SYS_ClearCmd() { std::memset(bbram + 128, 0, BBRAM_SIZE - 128); }
void SYS_ClearBBR(u32 from, u32 to) {
  from = from < 128 ? 128 : from;
  to = to > BBRAM_SIZE ? BBRAM_SIZE : to;
  if (from < to) std::memset(bbram + from, 0, to - from);
}

int SYS_FlashWrite(const u8* source, u8* destination, u32 words) {
  std::memmove(destination, source, 2 * static_cast<size_t>(words));
  return 1;
}

int SYS_BlockErase(u8* area, u32 n) {
  std::memset(area, 0xFF, n < 1024 ? n : 1024);
  return 1;
}

// --- touch calibration table ---------------------------------------------------------

int SYS_SaveParmTbl(const u8* table) { return StrTchClb(table); }

i32* SYS_GetParmTbl() {
  u8 rec[28] = {};
  if (ReadTchClb(rec)) {
    for (int i = 0; i < 7; ++i) PrmTbl[i] = static_cast<i32>(LE_Get32(rec + 4 * i));
  }
  return PrmTbl;
}

int SYS_ValidateParmTbl() {
  u8 rec[28] = {};
  if (!ReadTchClb(rec)) return 0;
  return LE_Get16(rec) == 8 && LE_Get16(rec + 2) == crc16(rec + 4, 8);
}

// --- watchdog -------------------------------------------------------------------------

void StartWatchdog() {
  if (WatchDogDisable) return;
  if (wdog < 0) {
    const std::string p = Root_Path("/dev/watchdog");
    wdog = ::open(p.c_str(), O_RDWR);
    if (wdog == 6) {
      // Descriptor 6 is kept for the system image's version file.
      ::close(wdog);
      const int v = ::open(Root_Path("/usr/version").c_str(), O_RDONLY);
      wdog = ::open(p.c_str(), O_RDWR);
      (void)v;
    }
  }
  if (wdog < 0) return;
  if (Dev_WdtSetTimeout(wdog, kWatchdogTimeout) == 0) g_wdtTimeout = kWatchdogTimeout;
}

void TickleWatchdogReal() {
  if (wdog >= 0) Dev_WdtKick(wdog);
}

void StopWatchdog() {
  if (wdog < 0) return;
  Dev_WdtStop(wdog);
  ::close(wdog);
  wdog = -1;
}

void set_watchdog_time(int seconds) {
  if (wdog >= 0 && Dev_WdtSetTimeout(wdog, seconds) == 0) g_wdtTimeout = seconds;
}

void LogicTickleWatchdog() {}

int Watchdog_Timeout() { return g_wdtTimeout; }

bool Watchdog_AboutToExpire() {
  if (wdog < 0 || g_wdtTimeout <= 0) return false;
  int left = 0;
  if (Dev_WdtTimeLeft(wdog, &left) != 0) return false;
  const int window = g_wdtTimeout / 5 > 1 ? g_wdtTimeout / 5 : 1;
  return left <= window;
}

// --- backlight and reset --------------------------------------------------------------

void SYS_BacklightRaw(u32 level) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%u", level);
  Dev_FileWrite("/sys/class/backlight/mxs-bl/brightness", text, static_cast<size_t>(n));
}

void BKLT_Ctrl(int mode, u32 level) {
  if (mode == 0) {
    if (level > 100) level = 100;
    SR_Put(57, static_cast<u16>(level));
    g_lastBacklight = static_cast<u16>(level);
  }
  SYS_BacklightRaw(level);
}

namespace {
void (*g_warmResetHook)() = nullptr;
}  // namespace

void SYS_SetWarmResetHook(void (*hook)()) { g_warmResetHook = hook; }

namespace {
// Every warm reset ends here, its cause said first on the console ("warm reset: <cause>"):
// the end of the process reads as nothing else. An erasing one says what it erased, or
// what the volume kept, which the restart brings back.
[[noreturn]] void WarmReset(const char* cause, bool erase) {
  std::string line = std::string("warm reset: ") + cause;
  if (erase) {
    const std::string kept = Hdisk_EraseProgramAndRegisters();
    line += kept.empty() ? std::string(", with ") + kHdiskErased + " erased"
                         : std::string(", but not all of ") + kHdiskErased + " erased (" + kept +
                               "): the restart brings back what the flash volume kept";
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
  // Board register 254096 of the mapped I/O area is the reset-surviving status
  // word: the restart counts as a clean stop.
  Persist_Write(3, 0x8000);
  if (!erase) AutoSaveRegisters();
  // Data-log rows the card has not taken are told; the clean-stop mark is left only
  // over the register file stored at this end (an erase stores none).
  CreateSavedFile(erase);
  CmdRunner_Run({"sync"});
  CmdRunner_Run({"reboot"});
  Dev_FilesSettle();  // the reset-surviving status word above, the clock
  if (g_warmResetHook) g_warmResetHook();  // must not return
  std::_Exit(0);  // the board restarts here
}
}  // namespace

void SYS_WarmReset(const char* cause) { WarmReset(cause, false); }

void SYS_VDG(const char* cause) { WarmReset(cause, true); }

void SYS_SetResetCountdown(u32 seconds) { g_resetCountdown = seconds; }

namespace {
volatile i32 g_excpX = -1, g_excpY = -1;
void ExcpTch(u32 code, i32 x, i32 y) {
  if (code != 512) return;
  g_excpX = x;
  g_excpY = y;
}

constexpr u16 kExcpBack = 0xFFDF, kExcpAlarm = 0xF820, kExcpText = 0x003F, kExcpButton = 0xFFFF,
              kExcpShade = 0xC638;

const char* ExcpCause(int sig) {
  return sig == SIGSEGV   ? "Invalid Memory Access Fault"
         : sig == SIGBUS  ? "Memory Alignment Fault"
         : sig == SIGILL  ? "Illegal Code execution"
         : sig == SIGABRT ? "Buffer Overflow error"
                          : "Erroneous Arithmetic Operation performed";
}

// Where the panel's parts lie on a screen of w x h (inclusive rectangles).
struct ExcpLayout {
  GDI_Rect lines[6];
  u32 count = 0;
  GDI_Rect yes, no, left;
};

i32 ExcpLineHeight(GDI_DC* dc) {
  i32 fw = 0, fh = 0;
  GDI_SelectFont(dc, 32, &fw, &fh);
  return fh > 0 ? fh : 16;
}

ExcpLayout ExcpPlace(GDI_DC* dc, u32 lines, bool buttons) {
  const i32 w = scr_wdt, h = scr_hgt, cx = w / 2;
  const i32 pitch = ExcpLineHeight(dc) + 4;
  const i32 buttonH = buttons ? 2 * pitch : 0;
  // The text lines, the buttons and the count, with equal room around the groups.
  const i32 content = static_cast<i32>(lines) * pitch + buttonH + (buttons ? pitch : 0);
  const i32 gap = std::max<i32>(2, (h - content) / 5);
  ExcpLayout l;
  l.count = lines;
  i32 y = gap;
  for (u32 i = 0; i < lines; ++i) {
    if (i == 2) y += gap / 2;  // the question apart from the cause
    l.lines[i] = {2, static_cast<i16>(y), static_cast<i16>(w - 3), static_cast<i16>(y + pitch - 1)};
    y += pitch;
  }
  y += gap;
  l.yes = {static_cast<i16>(cx - 160), static_cast<i16>(y), static_cast<i16>(cx - 50), static_cast<i16>(y + buttonH - 1)};
  l.no = {static_cast<i16>(cx + 50), static_cast<i16>(y), static_cast<i16>(cx + 160), static_cast<i16>(y + buttonH - 1)};
  y += buttonH + gap;
  l.left = {2, static_cast<i16>(y), static_cast<i16>(w - 3), static_cast<i16>(y + pitch - 1)};
  return l;
}

GDI_Rect Exclusive(const GDI_Rect& r) {
  return {r.left, r.top, static_cast<i16>(r.right + 1), static_cast<i16>(r.bottom + 1)};
}

void ExcpFill(GDI_DC* dc, const GDI_Rect& r, u16 colour) {
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Rectangle(dc, r.left, r.top, static_cast<i16>(r.right + 1), static_cast<i16>(r.bottom + 1));
}

void ExcpText(GDI_DC* dc, const GDI_Rect& r, const char* text, u16 colour) {
  // Font 32; a line too wide for a narrow display takes the largest built-in font
  // of its height or below that fits, so that the operator reads it whole.
  for (i32 font : {32, 2, 1, 0}) {
    GDI_SelectFont(dc, font, nullptr, nullptr);
    i32 tw = 0, th = 0;
    GDI_ByteTextExtent(dc, text, &tw, &th);
    if (tw <= r.right - r.left + 1) break;
  }
  Cls_DrawText(dc, text, colour, 36, Exclusive(r));
}

// Paints the inclusive rectangle straight into the page: the drawing calls take
// 0xFFFF for "no colour", and the buttons are white.
void ExcpPaint(GDI_DC* dc, const GDI_Rect& r, u16 colour) {
  u16* page = reinterpret_cast<u16*>(dc->page);
  const i32 w = scr_wdt, h = scr_hgt;
  for (i32 y = std::max<i32>(r.top, 0); y <= r.bottom && y < h; ++y)
    for (i32 x = std::max<i32>(r.left, 0); x <= r.right && x < w; ++x) page[y * w + x] = colour;
}

// A white button in a grey outline with a grey shade along its right and bottom.
void ExcpButton(GDI_DC* dc, const GDI_Rect& r, const char* label) {
  ExcpPaint(dc, r, kExcpShade);
  ExcpPaint(dc, {static_cast<i16>(r.left + 1), static_cast<i16>(r.top + 1), static_cast<i16>(r.right - 3),
                 static_cast<i16>(r.bottom - 3)},
            kExcpButton);
  ExcpText(dc, r, label, kExcpText);
}

bool ExcpInside(const GDI_Rect& r, i32 x, i32 y) { return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom; }

// The lines of the panel for a signal, each with its colour.
u32 ExcpLines(int sig, const char** text, u16* colour) {
  static char code[40];
  u32 n = 0;
  auto add = [&](const char* t, u16 c) {
    text[n] = t;
    colour[n++] = c;
  };
  add("System Exception Occurred", kExcpAlarm);
  if (sig == 0) {
    add("BOOT FAILURE", kExcpAlarm);
    std::snprintf(code, sizeof code, "Error Code:%.17s", reinterpret_cast<const char*>(tinyImage + 32));
    add(code, kExcpText);
    add("Please Contact Factory for further details", kExcpText);
    return n;
  }
  add(ExcpCause(sig), kExcpAlarm);
  add("System will Reset!", kExcpText);
  if (scr_hgt && scr_hgt <= 240) {
    add("Would you like to erase", kExcpText);
    add("the Application Program ?", kExcpText);
  } else {
    add("Would you like to erase the Application Program ?", kExcpText);
  }
  return n;
}

void ExcpPrepare(GDI_DC* dc) {
  const GDI_Rect all = {0, 0, 32767, 32767};
  GDI_SetClipRect(dc, &all, nullptr);
  GDI_SetROP(dc, 4);
  GDI_SetTextAlign(dc, 0);
  GDI_SetTextCallBk(dc, nullptr, 0);
}

}  // namespace

void SYS_DrawExceptionCount(GDI_DC* dc, int sig, u32 secondsLeft) {
  if (!dc || !dc->page || sig == 0) return;
  const char* text[6];
  u16 colour[6];
  ExcpPrepare(dc);
  const ExcpLayout l = ExcpPlace(dc, ExcpLines(sig, text, colour), true);
  char line[32];
  std::snprintf(line, sizeof line, "Reset in:%02u", secondsLeft > 99 ? 99u : secondsLeft);
  ExcpFill(dc, l.left, kExcpBack);
  ExcpText(dc, l.left, line, kExcpText);
}

void SYS_DrawExceptionPanel(GDI_DC* dc, int sig, u32 secondsLeft) {
  if (!dc || !dc->page) return;
  const char* text[6];
  u16 colour[6];
  const u32 n = ExcpLines(sig, text, colour);
  ExcpPrepare(dc);
  const i32 w = scr_wdt, h = scr_hgt;
  GDI_SetPen(dc, 1, 2, static_cast<i16>(kExcpText));
  GDI_SetFillColor(dc, static_cast<i16>(kExcpBack));
  GDI_Rectangle(dc, 0, 0, static_cast<i16>(w), static_cast<i16>(h));
  const ExcpLayout l = ExcpPlace(dc, n, sig != 0);
  for (u32 i = 0; i < n; ++i) ExcpText(dc, l.lines[i], text[i], colour[i]);
  if (sig == 0) return;
  ExcpButton(dc, l.yes, "Yes");
  ExcpButton(dc, l.no, "No");
  SYS_DrawExceptionCount(dc, sig, secondsLeft);
}

int SYS_ExceptionButton(GDI_DC* dc, int sig, i32 x, i32 y) {
  // Only a drawn button acts: without a panel on the display no touch erases anything.
  if (sig == 0 || !dc || !dc->page) return 0;
  const char* text[6];
  u16 colour[6];
  const ExcpLayout l = ExcpPlace(dc, ExcpLines(sig, text, colour), true);
  if (ExcpInside(l.yes, x, y)) return 1;
  if (ExcpInside(l.no, x, y)) return 2;
  return 0;
}

namespace {
void ExcpShow() {
  PXP_WaitUpdate();
  VID_Update();
}
}  // namespace

void ExceptionISR(int sig) {
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  if (sig != 0) GenLogFile();
  VideoStop();
  ToviaServerState = 0;
  GDI_DC* const dc = pDC;
  const char* text[6];
  u16 colour[6];
  // The panel's texts also go to the console for whoever reads the board's output.
  for (u32 i = 0, n = ExcpLines(sig, text, colour); i < n; ++i) Console(text[i]);
  u32 left = g_resetCountdown;
  SYS_DrawExceptionPanel(dc, sig, left);
  if (dc && dc->page) ExcpShow();
  if (sig == 0) {
    StopWatchdog();
    for (;;) ::pause();
  }
  Console("[Yes]  [No]");
  StopWatchdog();
  char line[64];
  std::snprintf(line, sizeof line, "Reset in:%02u", left);
  Console(line);
  // Touches go to the panel now: a press keeps its position.
  g_excpX = -1;
  g_excpY = -1;
  TCH_SetCallback(ExcpTch);
  u32 mark = FPGA_GetFrt();
  while (left > 0) {
    TimerISR();
    if (g_excpX >= 0) {
      const i32 x = g_excpX, y = g_excpY;
      g_excpX = -1;
      const int button = SYS_ExceptionButton(dc, sig, x, y);
      if (button == 1) {
        TCH_Beep(3);
        std::snprintf(line, sizeof line, "a crash (signal %d), Yes on its panel", sig);
        SYS_VDG(line);
      }
      if (button == 2) break;
    }
    if (FPGA_GetFrt() - mark >= 10000) {
      mark += 10000;
      --left;
      std::snprintf(line, sizeof line, "Reset in:%02u", left);
      Console(line);
      SYS_DrawExceptionCount(dc, sig, left);
      if (dc && dc->page) ExcpShow();
    }
  }
  TCH_Beep(3);
  std::snprintf(line, sizeof line, "a crash (signal %d)", sig);
  SYS_WarmReset(line);
}
