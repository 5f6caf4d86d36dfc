#include "core/main.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "can/zelan.h"
#include "comm/enet.h"
#include "core/itemcheck.h"
#include "core/cmdrun.h"
#include "core/command.h"
#include "core/console_note.h"
#include "core/hdisk.h"
#include "core/pgm.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "platform/rootpath.h"
#include "core/storedfile.h"
#include "core/services.h"
#include "core/startguard.h"
#include "core/cfmgr.h"
#include "datalog/modem.h"
#include "graphics/media.h"
#include "graphics/tty.h"
#include "graphics/vdr.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/gravlin.h"
#include "platform/board.h"
#include "platform/candrv.h"
#include "platform/fpga.h"
#include "platform/fx_api.h"
#include "platform/ioapi.h"
#include "platform/monoclock.h"
#include "platform/oem_info.h"
#include "platform/ocb.h"
#include "platform/sci.h"
#include "platform/system.h"
#include "platform/timers.h"
#include "platform/touch.h"
#include "platform/tx_api.h"
#include "web/tovia.h"
#include "core/workersig.h"

volatile u8 Sliced = 0;
volatile u8 Vint = 0;
u8 Sys_AutoLoad = 0;
u8 Sys_AppLoad = 0;
u8 DntTmeSlc = 0;
volatile u32 PowerdownSignal = 0;
u32 BIS = 0;
u8 BootMode = 0;
u32 WatchDogDisable = 0;
i32 MasterFilePresent = -1;
i32 MasterScriptPipefd[2] = {-1, -1};
i32 WDmainPid = 0;
const char* pProduct = "";
GDI_DC* pDC = nullptr;
GDI_DC* pMemDC = nullptr;
GDI_DC* pMem2DC = nullptr;
GDI_DC* pMem3DC = nullptr;
volatile sig_atomic_t Main_StopRequested = 0;
void (*Main_TestHook)(int nested) = nullptr;

namespace {

u8 g_pmgrBusy = 0;        // protocol-manager entries running lower on the stack
u16 g_dnldCalls = 0;      // download progress: data frames since the last step
u8 DA_cnt = 0;            // download progress: the lit square
u8 g_webPasses = 0;       // main-thread passes outside downloads, gates the web steps
pid_t g_backPid = -1;     // the free-space publisher
pid_t g_masterPid = -1;   // the master shell script


constexpr i16 kFillNone = -1;
constexpr i16 kFillGrey = -33;
constexpr i16 kGreen = 0x07E0;

// A foreground pass only notes when its long jobs start. The nested pass runs at
// the long jobs' first slice point (every reading of the tick) once they have
// lasted a whole slice: the slice point reads the clock, so a pass whose long jobs
// end within the slice costs no timer call, no signal and no interrupted wait.
// A timer armed by Enable_Interrupt asks for the nested pass the same way.
volatile i64 g_sliceDueNs = 0;  // when a nested pass is due while the long jobs run
volatile sig_atomic_t g_slicePending = 0;  // the slice timer asked for a nested pass
bool g_inSlice = false;                    // a nested pass runs from a slice point
pthread_t g_longJobThread{};               // the thread whose long jobs are sliced

i64 SliceNs() { return static_cast<i64>(SR_Get(167)) * 1'000'000; }

void ArmSliceTimerUs(i64 us) {
  if (us < 1) us = 1;
  itimerval t{};
  t.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  t.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
  setitimer(ITIMER_REAL, &t, nullptr);
}

void ArmSliceTimer(u32 ms) { ArmSliceTimerUs(static_cast<i64>(ms) * 1000); }

void DisarmSliceTimer() {
  itimerval t{};
  setitimer(ITIMER_REAL, &t, nullptr);
}

// %SR55: %SR4, with the network bits hidden while the network options are 0.
void StatusCopy() {
  u16 s = SR_Get(4);
  if (SR_Get(31) == 0) s &= static_cast<u16>(~(0x10 | 0x20 | 0x80));
  SR_Put(55, s);
}

void StatusBits() {
  const u16 sr4 = SR_Get(4);
  S_Put(6, (sr4 & 0x40) == 0);
  S_Put(2, (sr4 & (0x10 | 0x20 | 0x80)) == 0);
  S_Put(11, S_Get(12) && (LE_Get16(&plc_reg[OFS_FORCE]) != 0 || LE_Get16(&plc_reg[OFS_FORCE + 2]) != 0));
}

// Stopping the controller powers the board down: registers saved, clean mark written.
volatile sig_atomic_t g_stopSignal = 0;  // the signal that asked, 0 for the power-fail notice
void StopSignal(int sig) {
  g_stopSignal = sig;
  PowerdownSignal = 1;
}

void ProgressSquare(u32 k, i16 fill) {
  const i16 x0 = static_cast<i16>((scr_wdt - 295) / 2);
  const i16 y0 = static_cast<i16>((scr_hgt - 43) / 2);
  GDI_SetFillColor(pDC, fill);
  GDI_Rectangle(pDC, static_cast<i16>(x0 + 7 + 36 * k), static_cast<i16>(y0 + 7), static_cast<i16>(x0 + 37 + 36 * k),
                static_cast<i16>(y0 + 37));
}

// Starts the master shell script with its standard input on a pipe.
void StartMasterScript() {
  MasterFilePresent = ::access(Root_Path("/opt/varnel/MasterScript.sh").c_str(), F_OK);
  if (MasterFilePresent != 0) return;
  CmdRunner_Run({"killall", "MasterScript.sh"});
  int writeFd = -1;
  g_masterPid = CmdRunner_SpawnPiped({"/bin/sh", "/opt/varnel/MasterScript.sh"}, &writeFd);
  MasterScriptPipefd[0] = -1;
  MasterScriptPipefd[1] = writeFd;
}

// Threads other than the main one never run the slice handler.
bool StartThreadNoAlarm(void* (*body)(void*)) {
  WorkerSignals mask;
  pthread_t th;
  int rc = pthread_create(&th, nullptr, body, nullptr);
  if (rc == 0) pthread_detach(th);
  return rc == 0;
}

u16 SystemVersionNumber() {
  const u8* v = &plc_reg[SR_Ofs(201)];
  return static_cast<u16>(1000 * (v[4] & 15) + 100 * (v[5] & 15) + 10 * (v[7] & 15) + (v[8] & 15));
}

void Shutdown() {
  DisarmSliceTimer();
  if (MasterScriptPipefd[1] >= 0) ::close(MasterScriptPipefd[1]);
  for (pid_t pid : {g_masterPid, g_backPid}) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void Delay(u32 ms) { SYS_WaitTicks(ms * 10); }

int VID_Update() {
  if (StillOpened) {
    VDR_SetActiveFrame(pDC);
    StillOpened = 0;
    return 1;
  }
  return VDR_CopyPage();
}

int VID_WaitUpdate() { return VDR_IsPageCopied(); }

void SystemMsg(GDI_DC* dc, const char* title, const char* text) {
  while (!VDR_IsPageCopied()) {
  }
  TTY_Allocate(dc);
  TTY_SetPos(1, 1);
  TTY_Puts(title);
  TTY_SetPos(2, 5);
  TTY_Puts(text);
  PXP_WaitUpdate();
  VID_Update();
}

void DebugMsg(const char* text) {
  i32 w = 0, h = 0;
  GDI_SetTextColor(pDC, 0);
  GDI_SelectFont(pDC, 0, &w, &h);
  GDI_SetTextAlign(pDC, 0);
  const GDI_Rect box = {5, 110, 300, 140};
  GDI_SetClipRect(pDC, &box, nullptr);
  GDI_SetFillColor(pDC, kFillGrey);
  GDI_Rectangle(pDC, 5, 110, 300, 140);
  GDI_TextOut(pDC, 10, 120, text);
  VID_Update();
  Delay(200);
}

void VID_DnldMsg(u32 item) {
  PXP_WaitUpdate();
  VID_Update();
  const char* name = item > 34 ? nullptr : Item_PanelName(item);
  if (!name) return;
  SystemMsg(pDC, "LOADING PROGRAM", name);
  const i16 x0 = static_cast<i16>((scr_wdt - 295) / 2);
  const i16 y0 = static_cast<i16>((scr_hgt - 43) / 2);
  GDI_SetPen(pDC, 1, 1, 0);
  GDI_SetFillColor(pDC, kFillNone);
  GDI_Rectangle(pDC, x0, y0, static_cast<i16>(x0 + 296), static_cast<i16>(y0 + 44));
  DA_cnt = 0;
  g_dnldCalls = 0;
  for (u32 k = 0; k < 8; ++k) ProgressSquare(k, k == DA_cnt ? kGreen : kFillGrey);
  PXP_WaitUpdate();
  VID_Update();
}

void VID_DnldUpdate() {
  if (++g_dnldCalls <= 9) return;
  g_dnldCalls = 0;
  TickleWatchdogReal();
  while (!VDR_IsPageCopied()) {
  }
  ProgressSquare(DA_cnt, kFillGrey);
  DA_cnt = static_cast<u8>((DA_cnt + 1) % 8);
  ProgressSquare(DA_cnt, kGreen);
  PXP_WaitUpdate();
  VID_Update();
}

void VID_DnldHalted() {
  SystemMsg(pDC, "DOWNLOAD ABORTED", "Program/Graphics may be invalid");
  PGM_state = 6;
}

void Enable_Interrupt(int on) {
  if (on == 1)
    ArmSliceTimer(SR_Get(167));
  else
    DisarmSliceTimer();
}

void ExecutePMGR_Loop() {
  // Driver count: 32-bit at offset 8; 32-byte records from offset 16.
  auto count = []() -> u32 { return promgr_table ? LE_Get32(promgr_table + 8) : 0; };
  u32 n = count();
  if (n - 1 > 9) return;
  for (u32 i = 0; i < n; ++i) {
    if (LE_Get32(promgr_table) < 16 + 32 * n) return;  // records would lie outside the block
    const u8 bit = static_cast<u8>(1u << i);
    if (LE_Get16(promgr_table + 16 + 32 * i + 28) <= 314 && Sliced) return;
    if (g_pmgrBusy & bit) continue;
    g_pmgrBusy |= bit;
    PMGR_TheLoop(static_cast<int>(i));
    g_pmgrBusy &= static_cast<u8>(~bit);
    n = count();
    if (n - 1 > 9) return;
  }
}

void The_Loop() {
  Can_Isr();
  TimerISR();
  RctISR(0);
  ExecutePMGR_Loop();
  StatusBits();
  if (!Sys_AutoLoad) PlcScan();
  OCB_Update();
  if (!Sliced) Cmd_Check();
  Dpram_Service();
  if (SYS_BattTest())
    SR_Put(4, SR_Get(4) & static_cast<u16>(~0x1000));
  else
    SR_Put(4, SR_Get(4) | 0x1000);
  FxpMain(1);
  StatusCopy();
  Datagram_Check();
  if (!Sliced) {
    const bool armed = SR_Get(5) != 0 && DntTmeSlc == 0;
    if (armed) {
      const i64 now = Mono_Ns();
      g_sliceDueNs = now + SliceNs();
      g_longJobThread = pthread_self();
      g_slicePending = 0;
      Vint = 1;
    }
    if (Main_TestHook) Main_TestHook(0);
    CFM_TheLoop();
    if (PGM_state != 2) PGM_TheLoop();
    Vint = 0;  // a pending timer finds the long jobs done and stays disarmed
    g_slicePending = 0;
    Sliced = 0;
  }
  if (BIS != 2 && GravlinRuntime) Gravlin_Comm_service();
  EnetMain(Sliced);
  tx_timer_check();
  USBPortMon();
  TickleWatchdogReal();
  ModemCycle();
  if (PowerdownSignal) {
    const std::string why = g_stopSignal ? "stop: signal " + std::to_string(g_stopSignal) + ", powering down"
                                         : std::string("power-fail notice: powering down");
    Console_Note(why.c_str());
    PowerDown();
  }
}

void ExecuteSubLoop_Wait() { The_Loop(); }
void Main_DisarmSliceTimer() { DisarmSliceTimer(); }

void TimerIRQ(int) {
  if (!Vint) return;
  const int savedErrno = errno;
  const i64 now = Mono_Ns();
  if (now < g_sliceDueNs) {
    // Armed by an earlier pass: these long jobs have not yet run a whole slice.
    ArmSliceTimerUs((g_sliceDueNs - now + 999) / 1000);
    errno = savedErrno;
    return;
  }
  // The signal may have stopped the long jobs inside malloc or stdio, whose locks
  // a pass run from here would wait for forever: the nested pass runs at the
  // long jobs' next slice point instead.
  g_slicePending = 1;
  errno = savedErrno;
}

namespace {

// A slice point: the slice timer fired while the long jobs run, so the nested pass
// runs here, on the thread of the long jobs, outside any library call.
void SlicePoint() {
  if (!Vint || g_inSlice || !pthread_equal(pthread_self(), g_longJobThread)) return;
  if (!g_slicePending && Mono_Ns() < g_sliceDueNs) return;
  g_slicePending = 0;
  // A slice that interrupts a page opening is counted here, once, whether the timer
  // or the clock brought it: the signal only asks for the slice.
  if (openPageExec == 1) ++ISRCountOnOpenPage;
  g_inSlice = true;
  const int savedErrno = errno;
  Sliced = 1;
  if (Main_TestHook) Main_TestHook(1);
  The_Loop();
  g_sliceDueNs = Mono_Ns() + SliceNs();
  errno = savedErrno;
  g_inSlice = false;
}

const bool g_slicePointSet = (FPGA_SlicePoint = SlicePoint, true);

}  // namespace

void* WatchdogScan(void*) {
  bool saveOverdue = false;
  for (;;) {
    // A save under way holds the main pass: fed here up to the save's bound.
    saveOverdue = Hdisk_WatchSaves(Mono_Ns());
    if (Watchdog_AboutToExpire()) break;
    watchdogStModeStatus();
    ::usleep(500000);
  }
  // A storage that holds one save past its bound would hold this one too.
  if (!saveOverdue) AutoSaveRegisters();
  for (;;) ::pause();  // the hardware watchdog resets the board
}

void SelfTest_Show() {
  if (SR_Get(55) == 0) {
    SystemMsg(pDC, pProduct, "*** Self-Test Passed ***");
    return;
  }
  struct Row {
    u16 bit;
    const char* title;
    const char* text;
  };
  static constexpr std::array<Row, 10> kRows = {{
      {0x0008, "Static RAM", "Memory Error"},
      {0x0001, "BIOS Flash", "Memory Error"},
      {0x0002, "Engine Flash", "Memory Error"},
      {0x0004, "User Program", "Memory Error"},
      {0x4000, "User Graphics", "Memory Error"},
      {0x0200, "Real-Time-Clock", "Default Set"},
      {0x0040, "I/O Module", "Config Error"},
      {0x0080, nullptr, "Network Offline"},
      {0x0010, "Duplicate Network ID", "Network Disabled"},
      {0x1000, "Battery", "Missing or Low Voltage"},
  }};
  const u16 s = SR_Get(4);
  for (const Row& r : kRows) {
    if (!(s & r.bit)) continue;
    TCH_Beep(50);
    const char* title = r.title;
    if (r.bit == 0x0080) {
      const u16 net = Net_Status();
      title = (net & 1) ? "No Network Power" : (net & 2) ? "No Network Response" : nullptr;
    }
    if (title) SystemMsg(pDC, title, r.text);
    Delay(300);
  }
  SystemMsg(pDC, pProduct, "*** Self-Test FAILED ***");
}

void MainThread_Pass() {
  The_Loop();
  mqttStateLoop();
  if (BIS == 2) return;
  if (PGM_state == 1) ToviaHttp = 1;
  // The web thread takes and releases its own pass lock (demoMutex); the main thread
  // never takes it. The IEC application the web thread reads by name is replaced under
  // the IEC view lock (t5view.h), which the main thread holds only while it replaces the
  // application in memory: the files it saves are written after it lets go, and the web
  // thread takes that lock only for IEC names.
  if (ToviaHttp && g_webPasses > 100) {
    tovia_check_ftp_state();
    if (Cmd_Downloading) {
      ToviaServerState = 0;
    } else {
      switch (ToviaServerState) {
        case 2:
          if (!ToviaFtping && !ToviaThreadCreated) {
            // Both marks before the thread: it moves 3 on to 4 and clears the first
            // when it ends, which a later write here would undo.
            ToviaThreadCreated = 1;
            ToviaServerState = 3;
            tovia_thread_create();
          }
          break;
        case 4:
          if (ToviaUpdateNewIp == 1) ToviaServerState = 0;
          break;
        case 1:
          if (ToviaUpdateNewIp == 1) {
            ToviaUpdateNewIp = 0;
            ToviaServerState = 2;
          }
          break;
        default:
          break;
      }
    }
    Vexio_Rsp_Check();
    return;
  }
  if (!Cmd_Downloading) ++g_webPasses;
  Vexio_Rsp_Check();
}

int Controller_Main(int argc, char**) {
  // Nothing is touched before the root is known to be the controller's own and free.
  const StartGuardResult guard = StartGuard_Acquire();
  if (!guard.ok) {
    std::fprintf(stderr, "controller: %s\n", guard.message.c_str());
    return 1;
  }
  if (!guard.message.empty()) std::fprintf(stderr, "controller: %s\n", guard.message.c_str());
  {
    const std::string mark = "controller start, pid " + std::to_string(::getpid()) +
                             (argc == 2 ? ", boot mode" : "") + (guard.message.empty() ? "" : "; " + guard.message);
    Console_Note(mark.c_str());
  }

  // 1. Open-file limit.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("Failed to get limit..\n");
    return -1;
  }
  lim.rlim_cur = 4096;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur) lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("Failed to set limit..\n");
    return -1;
  }

  // 2. Hardware and graphics.
  SYS_HardwareCheck();
  GDI_Init();
  GPIOInit();
  pDC = GDI_GetDisplayDC();
  pMemDC = GDI_CreateDC(0, 1);
  pMem2DC = GDI_CreateDC(0, 4);
  pMem3DC = GDI_CreateDC(0, 5);
  const GDI_Rect all = {0, 0, 32767, 32767};
  GDI_SetClipRect(pDC, &all, nullptr);
  Timer_Init(&fpga_port, 100);
  KEY_Init();

  // 3, 4. Arguments.
  u32 loadDamage = 0;  // rows the load replaced by their defaults
  vexPowerCycled = 0xFFFF;
  BIS = static_cast<u32>(argc);
  if (argc == 2) {
    BootMode = 1;
    SYS_WriteSys(3, 22);
  } else {
    if (argc > 2) WatchDogDisable = 1;
    if (argc < 2) CmdRunner_Echo("0", "/proc/sys/kernel/printk");
    BootMode = 0;
    for (int i = 0; i < 10 && !LoadProgram(); ++i) {
    }
    loadDamage = nv_load_defaulted;
    for (int i = 0; i < 10 && !AutoLoadRegisters(); ++i) {
    }
    // A clone save or load asked in %SR164 belongs to the run that asked it: one the
    // registers kept over a crash (saved while a load ran) is not carried out again.
    SR_Put(164, static_cast<u16>(SR_Get(164) & ~(0x100 | 0x200)));
  }

  // 5. Card-manager queues.
  WDmainPid = ::getpid();
  CFM_CreateQueues();

  // 6. Time slice.
  struct sigaction sa {};
  sa.sa_handler = TimerIRQ;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);

  // 7. Free-space publisher. It opens its own files: what it inherited (the servers'
  // ports the stored program opened, the card and file descriptors) is closed, or it
  // would hold them for as long as it lives.
  std::fflush(nullptr);
  g_backPid = ::fork();
  if (g_backPid == 0) {
    CmdRunner_CloseInherited();
    BackTsk();
  }

  // Ctrl-C and SIGTERM end the main loop through the power-down (the child keeps the defaults).
  struct sigaction stop {};
  stop.sa_handler = StopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  // 8. Audio and watchdog threads.
  StartThreadNoAlarm(AudioScan);
  if (SystemVersionNumber() > 3543) StartThreadNoAlarm(WatchdogScan);

  // 9, 10.
  VideoPlayStreamInit();
  StartMasterScript();

  // 11.
  StartWatchdog();
  TTY_Allocate(pDC);
  Dpram_Init();
  Fpga_Init();
  const int defaults = SYS_Init(&pProduct);
  SystemMsg(pDC, pProduct, "Self-test Running...");

  // 12.
  SR_Put(4, 0);
  SR_Put(34, 0);
  Vcomm_Init();
  SCI0_Init(1);
  SCI2_Init(0);
  SCI3_Init(2);
  SCI4_Init(3);
  SCI1_Init(3);

  // 13.
  SYS_MenuOption(0, SR_Get(164) & 1);
  SYS_MenuOption(1, SR_Get(164) & 2);
  SYS_MenuOption2(SR_Get(163));

  // 14.
  const int defaulted = nvram_init(defaults, 0, 0);
  // Damage is told and kept before the defaults are stored over it.
  if (!BootMode) Hdisk_DamageAtStart(loadDamage, nv_check_defaulted);
  if (defaulted) SaveProgram();
  // A block replaced by its default costs that block, not the registers.
  PlcInit(nv_registers_cold);
  Hdisk_ShowDamage();
  // Forces outlive a restart: a start where any stand says so.
  if (!BootMode) Plc_TellForcesAtStart();
  NetConfig();
  TickleWatchdogReal();

  // 15.
  if (SYS_BattTest() == 0) SR_Put(4, SR_Get(4) | 0x1000);
  IoConfig();
  // The board identifier is the identity of the board in slot 1 (255: none fitted).
  static char signon[21];
  Oem_GetSignon(signon, SR_Get(37), IoIdentity[1]);
  pProduct = signon;
  Oem_GetModel(&plc_reg[SR_Ofs(131)], SR_Get(37), IoIdentity[1]);
  Net_Test(1);
  NetStatusDecode();

  // 16, 17.
  StatusCopy();
  TickleWatchdogReal();
  SelfTest_Show();
  SYS_Wait(30);
  TickleWatchdogReal();

  // 18. Auto-load-run wanted when the stored program is bad or empty.
  if (SR_Get(164) & 0x20) {
    if ((SR_Get(4) & (0x4000 | 0x0004)) || SR_Get32(11) == 2) Sys_AppLoad = 1;
  }

  // 19.
  Cmd_Init(OCB_Open());
  OCB_Init();
  StatusBits();
  KEY_Flush();
  SR_Put(2, 0);
  SR_Put(3, 0);
  SYS_ResetRCBs(2);
  CFM_Open();
  PGM_InitRunCtrl();
  RCT_Init();
  SYS_LoadRCBs();

  // 20.
  PGM_state = (SR_Get(4) & 0x4000) ? 1 : 4;
  PGM_Create(1);
  PGM_state = 4;

  // 21. The saved mode is applied through the mode change.
  const u8 mode = static_cast<u8>(SR_Get(5) & 0xFF);
  SR_Put(5, 0);
  SetPlcMode(mode);
  if (SR_Get(5) > 1) IoStart();

  // 22.
  if ((SR_Get(164) & 0x20) && Sys_AppLoad == 1 && Sys_AutoLoad == 0) {
    Sys_AutoLoad = 1;
    Sys_ALstmcInited = 0;
    OBJM_DestroyPage();
    SYS_WriteSys(3, 0);
    SystemMsg(pDC, "Absent/Corrupt User Tables", "Initializing Auto-Load-Run...");
    Delay(200);
  }

  // 23.
  VIDM_Init();
  if (BootMode) SR_Put(29, 254);
  SR_Put(40, FPGA_GetVer());

  // 24.
  if (FILE* f = std::fopen(Root_Path("/mnt/USB0/EndOfFTP.txt").c_str(), "r")) {
    std::fclose(f);
    CmdRunner_Run({"rm", "/mnt/USB0/EndOfFTP.txt"});
    Stored_SyncFolder(Root_Path("/mnt/USB0"));
  }

  // 25.
  pthread_mutex_init(&demoMutex, nullptr);
  Cf_Check(0);
  Cf_Check(2);

  while (!Main_StopRequested) {
    MainThread_Pass();
    Board_PassEnd();
  }
  Shutdown();
  return 0;
}
