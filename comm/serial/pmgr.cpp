// The protocol manager: at the start of run mode each driver image of the
// Protocols block is written out as "/dev/shm/drvN.so" and bound with dlopen;
// every PLC scan moves each port's pass and scan entries on (PMGR_Scan), every
// main-loop pass walks a port's scan list calling the driver (PMGR_TheLoop).
#include "comm/serial/pmgr.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "comm/enet/vcomm.h"
#include "comm/serial/talk.h"
#include "core/command.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "platform/rootpath.h"
#include "platform/sci.h"
#include "platform/touch.h"

// Binds communication drivers to ports and runs their work in passes shared between two callers.
// PMGR_Start checks the stored block and has StartDriver fill a port record and a host block, the
// driver's table of callbacks, for each driver. PMGR_Scan then decides when a pass begins and
// prepares its entries, while PMGR_TheLoop makes the read and write calls and marks the pass
// finished. The two meet in the port's state: 0 off, 1 starting, 2 running, 3 finished, 4 waiting
// for the interval, 5 waiting for the trigger. PMGR_Stop must come before the next start, as it
// gives the ports back.
u8* promgr_table = nullptr;
// Indexed by the driver's place in the block, not by port number; the port a driver serves is in
// its record.
PmgrPort pmgr_ports[PMGR_DRIVERS];
PmgrTimer pmgr_timers[PMGR_TIMERS];

namespace {

void* g_lib[PMGR_DRIVERS];
// These tables lie inside the loaded libraries, so an entry must be dropped when its library in
// g_lib is closed.
const drv_word* g_header[PMGR_DRIVERS];
// Working memory handed to each driver through its host block; PMGR_Start zeroes it, so nothing
// carries over from one run to the next.
alignas(16) u8 g_data[PMGR_DRIVERS][PMGR_DATA_SIZE];
// True until PMGR_Start finds a usable block. g_loaded is narrower: at least one driver of that
// block came up.
bool g_absent = true;
bool g_loaded = false;
u32 g_count = 0;

constexpr u32 kBlockMin = 48;  // size, count and the first driver record

// Without a block the size is 0, so ImageFits fails on its first test, before the null pointer is
// read.
u32 Size() { return promgr_table ? LE_Get32(promgr_table) : 0; }
const u8* DrvRec(u32 i) { return promgr_table + 16 + 32 * i; }

// The driver record's image and configuration lie inside a block of `size` bytes.
bool ImageFitsIn(const u8* block, u32 size, u32 i) {
  // Records are 32 bytes each after a 16-byte head: driver 0 needs 48 bytes, driver 2 needs 112.
  if (16 + 32 * (i + 1) > size) return false;
  const u8* rec = block + 16 + 32 * i;
  const u32 from = LE_Get32(rec), to = LE_Get32(rec + 4);
  // The configuration starts where the image ends and is read up to its byte 45, hence the 46. The
  // sum is made in 64 bits so that a huge offset cannot wrap round and pass.
  return from < to && to <= size && static_cast<u64>(to) + 46 <= size;
}
bool ImageFits(u32 i) { return ImageFitsIn(promgr_table, Size(), i); }

// The port number of a configuration port byte.
u32 PortOf(u8 b) {
  // Bits 0x20, 0x40 and 0x80 select a group of virtual ports, starting at 4, 6 and 8; the lowest
  // bit set wins. So 0x21 gives 5, 0x41 gives 7, and a byte with none of the three, such as 2, is
  // the port itself.
  for (u32 k = 0; k < 3; ++k)
    if (b & (0x20u << k)) return (b & 0x0Fu) + 2 * (k + 2);
  return b;
}

// ---- host services of the serial ports (virtual ports: EtnVComm_*) -----------------

const SerialDriver* Serial(int port) {
  // Null both for a number outside the four serial ports and for a port with no mode, so callers
  // that get a driver may read its mode.
  if (port < 0 || port > 3) return nullptr;
  const SerialDriver& d = Vcomm_Drv[port];
  return d.mode ? &d : nullptr;
}
int HostOpen(int port, const void* mode) {
  const SerialDriver* d = Serial(port);
  return d && d->Open ? d->Open(port, static_cast<const SerialOpenMode*>(mode)) : 0;
}
void HostFlushTx(int port) {
  if (const SerialDriver* d = Serial(port); d && d->FlushTx) d->FlushTx(port);
}
u8 HostPutTx(int port, u8 b) {
  const SerialDriver* d = Serial(port);
  return d && d->PutTx ? d->PutTx(port, b) : b;
}
void HostSendTx(int port) {
  if (const SerialDriver* d = Serial(port); d && d->RtuTx) d->RtuTx(port);
}
void HostFlushRx(int port) {
  if (const SerialDriver* d = Serial(port); d && d->FlushRx) d->FlushRx(port);
}
int HostCheckRx(int port) {
  const SerialDriver* d = Serial(port);
  return d && d->CheckRx ? d->CheckRx(port) : 0;
}
// Gives -1 when nothing can be read. A count of 255 is the drivers' mark for a silence, not
// waiting data, so it must not lead to a GetRx call.
int HostGetRx(int port) {
  const SerialDriver* d = Serial(port);
  if (!d || !d->CheckRx || !d->GetRx) return -1;
  const int c = d->CheckRx(port);
  if (c == 0 || c == 255) return -1;
  return static_cast<i16>(d->GetRx(port));
}
void HostInitWait(int port, uint32_t us, uint8_t flag) {
  if (const SerialDriver* d = Serial(port); d && d->InitWait) d->InitWait(port, us, flag);
}
int HostWaitRx(int port, uint8_t* b) {
  const SerialDriver* d = Serial(port);
  return d && d->WaitRx ? d->WaitRx(port, b) : 0;
}
int HostIoCtl(int port, uint32_t code, uint32_t* arg) {
  const SerialDriver* d = Serial(port);
  return d && d->IoCtl ? d->IoCtl(port, code, arg) : 0;
}
void HostPutnTx(int port, const uint8_t* buf, uint32_t n) {
  if (const SerialDriver* d = Serial(port); d && d->PutnTx) d->PutnTx(port, buf, n);
}
int HostWait() {
  ExecuteSubLoop_Wait();
  return 0;
}
void HostBeep(uint32_t ticks) { TCH_Beep(ticks); }
uint8_t* HostPtr(uint32_t a, uint32_t bits) { return PlcReg_Ptr(a, bits); }
int HostGet(void* d, uint32_t a, uint32_t bits) { return PlcReg_Get(d, a, bits); }
int HostSet(uint32_t a, const void* s, uint32_t bits) { return PlcReg_Set(a, s, bits); }

bool BitSet(const u8* p, u8 mask) { return p && (*p & mask); }

void VcInitWait(int port, uint32_t us, uint8_t flag) { EtnVComm_InitWait(port, us, flag); }
void VcClose(int port) { EtnVComm_Close1(port); }

// The peer table of the Ethernet drivers (one per controller): a 16-byte row per
// device, a row of zeros at the end. The port record's word at 16 gets its handle
// (1): a 64-bit pointer does not fit there; drivers read it from the host block.
constexpr u32 kPeerRows = PMGR_DEVICES + 1;
// One row more than the largest device count: the clearing in FillPeerTable then leaves a zero row
// at the end even when every device is used.
alignas(4) u8 g_peers[16 * kPeerRows];
void FillPeerTable(PmgrPort& p) {
  std::memset(g_peers, 0, sizeof g_peers);
  for (u32 k = 0; k < p.devCount && k < PMGR_DEVICES; ++k) {
    const u8* d = p.dev[k].rec;
    const u16 len = LE_Get16(d + 26);
    u8* row = g_peers + 16 * k;
    LE_Put32(row, LE_Get32(d + 4));
    u32 portWord = LE_Get16(d + 24), alt = 0;
    // Byte 29 exists just in records longer than 28 bytes, and the 32-bit word at 32 needs 36, so
    // the record's own length is tested before each is read.
    const u8 options = len > 28 ? d[29] : 0;
    if ((options & 2) && len >= 36) portWord = alt = LE_Get32(d + 32);
    LE_Put32(row + 4, portWord);
    LE_Put16(row + 8, options);
    LE_Put16(row + 10, 0xA5);
    LE_Put32(row + 12, alt);
  }
  LE_Put32(p.cfg + 16, 1);
}

// The port-release bit (format version 6 on, flag bit 4, serial ports only).
u8* ReleaseBit(const PmgrPort& p, u8* mask) {
  // Null means that the port has no release bit, and both callers then treat it as not given back.
  if (p.port > 3 || LE_Get32(promgr_table + 12) < 6 || !(LE_Get16(p.cfg + 20) & 0x10)) return nullptr;
  // The address takes bytes 42 to 45, the last of the 46 that ImageFitsIn checks. Its low three
  // bits pick the bit: an address ending in 13 gives bit 5, mask 0x20.
  const u32 a = static_cast<u32>(p.cfg[42]) | p.cfg[43] << 8 | p.cfg[44] << 16 | static_cast<u32>(p.cfg[45]) << 24;
  u8* b = a ? PlcReg_Ptr(a, 1) : nullptr;
  *mask = static_cast<u8>(1u << (a & 7));
  return b;
}

// Puts a port at the start of its cycle with no command pending: a triggered one waits in state 5,
// an untimed or timed one begins a pass at once.
void Ready(PmgrPort& p) {
  p.cmd = 0;
  p.cmdResult = 0;
  p.state = p.trig ? 5 : 1;
}

// Algorithm of the port-release bit: true while the port stays given back.
bool Released(PmgrPort& p) {
  u8 mask = 0;
  u8* bit = ReleaseBit(p, &mask);
  if (!bit) return false;
  const SerialDriver* d = Serial(p.port);
  // A port without a driver counts as protocol 1, so there is nothing to switch away from.
  const u32 proto = d ? d->mode->proto & 15 : 1;
  if (*bit & mask) {
    // The hand-over is done once. State 0 then keeps PMGR_TheLoop off the port, and `switched`
    // records that the driver has to be initialised again.
    if (!p.switched && proto != 1) {
      Talk_Release(p.port);
      HostOpen(p.port, &zelan_mode);
      p.state = 0;
      p.switched = 1;
    }
    return true;
  }
  // The way back needs the line in protocol 1 and the port free. If Init refuses, the port is
  // released and `switched` stays set, so the next scan tries again; state 0 meanwhile keeps
  // passes from running.
  if (p.switched && proto == 1 && Talk_Override(p.port)) {
    if (p.Init && p.Init(&p.host) == 0) {
      Ready(p);
      p.switched = 0;
    } else {
      Talk_Release(p.port);
    }
  }
  return false;
}

// For driver 0, the first one bound in a start, this closes the libraries from slot 0 up to the
// first empty slot; for another driver it closes just that slot.
void CloseLibraries(u32 n) {
  if (n == 0) {
    for (u32 k = 0; k < PMGR_DRIVERS && g_lib[k]; ++k) {
      ::dlclose(g_lib[k]);
      g_lib[k] = nullptr;
    }
  } else if (g_lib[n]) {
    ::dlclose(g_lib[n]);
    g_lib[n] = nullptr;
  }
}

// The header of driver n, loading it when none is cached.
const drv_word* Header(u32 n, bool* fileFailed) {
  // A cached header spares writing and loading the file again.
  if (g_header[n]) return g_header[n];
  if (!ImageFits(n)) return nullptr;
  if (!PMGR_Config(n)) {
    *fileFailed = true;
    // Reports a file that could not be opened, which makes PMGR_Start give up on the drivers after
    // this one too. The other failures here return null and cost just this driver.
    return nullptr;
  }
  if (!g_lib[n]) return nullptr;
  ::dlerror();
  // The dlerror call before this clears any older message, so the one after it reports on this
  // lookup alone.
  void* f = ::dlsym(g_lib[n], "DRV_Header");
  if (::dlerror() || !f) return nullptr;
  g_header[n] = reinterpret_cast<const drv_word* (*)()>(f)();
  return g_header[n];
}

// Turns word k of the header into a function pointer. A zero word becomes a null pointer, so Init,
// Stop, Slave, Command and the statistics entries are tested before they are called.
template <typename F>
F Entry(const drv_word* h, u32 k) {
  return reinterpret_cast<F>(h[k]);
}

// Binds driver i and, unless its port is given back, initialises it. `loaded` is set on success
// alone, so after any false return the scan and the loop pass the port over.
bool StartDriver(u32 i, bool* stopAll) {
  PmgrPort& p = pmgr_ports[i];
  const drv_word* h = Header(i, stopAll);
  if (!h || (h[DRV_H_MAGIC] & 0xFFFFFFFFu) != DRV_MAGIC) return false;
  const u8* rec = DrvRec(i);
  p.drvRec = rec;
  // The image's end offset doubles as the configuration's start; ImageFits vouched for both when
  // the header was loaded.
  p.cfg = promgr_table + LE_Get32(rec + 4);
  p.port = static_cast<u16>(PortOf(p.cfg[1]));
  p.version = LE_Get16(rec + 28);
  p.data = g_data[i];
  p.slave = (LE_Get16(p.cfg + 20) & 0x8000) ? 1 : 0;
  p.Init = Entry<int (*)(DrvHost*)>(h, DRV_H_INIT);
  p.Stop = Entry<void (*)()>(h, DRV_H_STOP);
  p.Read = Entry<int (*)(u8*, u8*)>(h, DRV_H_READ);
  p.Write = Entry<int (*)(u8*, uintptr_t)>(h, DRV_H_WRITE);
  p.TypeOf = Entry<int (*)(u8, u16)>(h, DRV_H_TYPEOF);
  p.GetStats = Entry<void (*)(u16*)>(h, DRV_H_GETSTATS);
  p.ResetStats = Entry<void (*)()>(h, DRV_H_RESETSTATS);
  p.Command = Entry<int (*)(u32, uintptr_t)>(h, DRV_H_COMMAND);
  p.Slave = p.slave ? Entry<void (*)()>(h, DRV_H_SLAVE) : nullptr;
  const u32 trigA = LE_Get32(p.cfg + 32), stationA = LE_Get32(p.cfg + 36);
  p.trig = nullptr;
  p.station = nullptr;
  p.iecTrig = p.iecStation = 0;
  if (!trigA) {
    p.passStart = sysDTic;
  } else {
    p.trig = PlcReg_Ptr(trigA, 1);
    // With both top bits set the address names an IEC variable, a whole byte tested with mask 1.
    // Otherwise the low three bits number the bit, so an address ending in 0x1D gives mask 0x20.
    p.trigMask = (trigA >> 30) == 3 ? 1 : static_cast<u8>(1u << (trigA & 7));
    if (stationA) p.station = PlcReg_Ptr(stationA, 16);
    // A trigger that cannot be resolved refuses the driver, since the port would wait in state 5
    // with nothing to start it.
    if (!p.trig) return false;
    if ((trigA >> 30) == 3) p.iecTrig = trigA;
    if (stationA && (stationA >> 30) == 3) p.iecStation = stationA;
  }
  if (PMGR_LoadDevices(p, i)) return false;
  // The static scan list.
  if ((LE_Get32(rec + 20) & 0xFFFF) > PMGR_ENTRIES) return false;
  if (LoadScanList(p, i, 1)) return false;
  p.dynCount = 0;
  if (const u32 sa = LE_Get32(p.cfg + 8)) p.stats = PlcReg_Ptr(sa, 64);
  else p.stats = nullptr;
  // The host block.
  DrvHost& host = p.host;
  // Starting from a fresh block leaves no hook or pause flag of an earlier run behind.
  host = DrvHost{};
  host.header = h;
  host.data = p.data;
  host.portConfig = p.cfg;
  host.Beep = HostBeep;
  host.Wait = HostWait;
  host.CreateTimer = CreateTimer;
  host.WriteTimer = WriteTimer;
  host.ReadTimer = ReadTimer;
  host.CloseTimer = CloseTimer;
  host.Open = HostOpen;
  host.FlushTx = HostFlushTx;
  host.PutTx = HostPutTx;
  host.SendTx = HostSendTx;
  host.FlushRx = HostFlushRx;
  host.CheckRx = HostCheckRx;
  host.GetRx = HostGetRx;
  host.InitWait = HostInitWait;
  host.WaitRx = HostWaitRx;
  host.IoCtl = HostIoCtl;
  const drv_word consts[7] = {32768, 24576, 16384, 3072, 512, 512, 50240};
  std::memcpy(host.constants, consts, sizeof consts);
  host.PutnTx = HostPutnTx;
  host.PlcRegPtr = HostPtr;
  host.PlcRegGet = HostGet;
  host.PlcRegSet = HostSet;
  host.started = 1;
  // Slave is called without arguments, so the driver finds its device and first scan record here.
  if (p.slave) {
    host.device = p.dev[0].rec;
    host.scan = p.staticCount ? p.list[0].rec : nullptr;
  }
  if (p.port > 3) {
    // A virtual serial port: the Ethernet serial operations, the device record of
    // the first device, and the peer table of the Ethernet drivers.
    host.Open = EtnVComm_Open;
    host.FlushTx = EtnVComm_FlushTx;
    host.PutTx = EtnVComm_PutTx;
    host.SendTx = EtnVComm_DoTx;
    host.FlushRx = EtnVComm_FlushRx;
    host.CheckRx = EtnVComm_CheckRx;
    host.GetRx = EtnVComm_GetRx;
    host.InitWait = VcInitWait;
    host.WaitRx = EtnVComm_WaitRx;
    host.IoCtl = EtnVComm_IoCtl;
    host.PutnTx = nullptr;
    host.Close = VcClose;
    if (p.staticCount) {
      host.device = p.dev[0].rec;
      FillPeerTable(p);
    }
    host.peerTable = g_peers;
    // A virtual port has no serial line to share, so it is initialised without the ownership steps
    // used further down.
    if (!p.Init || p.Init(&host) != 0) return false;
    p.cmdResult = p.Command ? static_cast<u32>(p.Command(2, 0)) : 0;
    Ready(p);
    p.passStat = 0;
    p.loaded = 1;
    return true;
  }
  // Port ownership.
  if (!p.switched) {
    if (!Talk_Override(p.port)) return false;
  } else {
    p.loaded = 1;
    return true;
  }
  // Taking the port first proves that it can be had. It is released again for Init, so a driver
  // that refuses leaves nothing held.
  Talk_Release(p.port);
  if (!p.Init || p.Init(&host) != 0) return false;
  Talk_Override(p.port);  // the logic keeps off the port while the driver runs it
  p.cmdResult = p.Command ? static_cast<u32>(p.Command(2, 0)) : 0;
  Ready(p);
  p.passStat = 0;
  p.loaded = 1;
  return true;
}

}  // namespace

// Returns 0 when every device record is usable and 1 at the first that is not. The port's device
// count is stored at the very end, once all have passed.
int PMGR_LoadDevices(PmgrPort& p, u32 driver) {
  const u8* rec = DrvRec(driver);
  const u32 size = Size();
  // Devices: each record at its own length, inside the block.
  const u32 devCount = LE_Get32(rec + 12);
  if (devCount < 1 || devCount > PMGR_DEVICES) return 1;
  u32 at = LE_Get32(rec + 8);
  for (u32 k = 0; k < devCount; ++k) {
    // The record's length is at byte 26, so 28 bytes must be there before it can be read. The next
    // record follows directly: one at 200 with length 28 puts it at 228.
    if (static_cast<u64>(at) + 28 > size) return 1;
    u8* d = promgr_table + at;
    const u16 len = LE_Get16(d + 26);
    if (len < 28 || static_cast<u64>(at) + len > size) return 1;
    PmgrDevice& dev = p.dev[k];
    dev = PmgrDevice{};
    dev.rec = d;
    dev.cfg = p.cfg;
    if (const u32 sa = LE_Get32(d)) {
      dev.status = PlcReg_Ptr(sa, 32);
      // A status address that is given but cannot be resolved refuses the whole driver; an address
      // of 0 just means no status.
      if (!dev.status) return 1;
      std::memset(dev.status, 0, 4);
    }
    if ((LE_Get16(d + 20) & 0x0F) == 2 && LE_Get32(promgr_table + 12) >= 6) {
      // The disable bit's address is the last four bytes of the record, whatever its length. If it
      // resolves to nothing, BitSet reads it as clear and the device stays enabled.
      const u32 da = LE_Get32(d + len - 4);
      dev.disable = PlcReg_Ptr(da, 1);
      dev.disableMask = static_cast<u8>(1u << (da & 7));
    }
    at += len;
  }
  p.devCount = devCount;
  return 0;
}

// ---- timers --------------------------------------------------------------------

u32 CreateTimer() {
  for (u32 k = 0; k < PMGR_TIMERS; ++k) {
    if (!pmgr_timers[k].used) {
      pmgr_timers[k] = {sysDTic, 0, 1};
      return k;
    }
  }
  // With every timer in use, timer 0 is started afresh and handed out again, so the caller always
  // receives a valid number.
  pmgr_timers[0] = {sysDTic, 0, 1};
  return 0;
}

void WriteTimer(u32 id, u32 ms) {
  if (id >= PMGR_TIMERS) return;
  // Milliseconds become 10 ms ticks, rounded up so that a wait is not cut short: 25 ms gives 3
  // ticks, 1 ms gives 1. The field holds 16 bits, so 655350 ms is the longest period that fits.
  pmgr_timers[id].period = static_cast<u16>((ms + 9) / 10);
  pmgr_timers[id].start = sysDTic;
}

// Returns the ticks left, not milliseconds, and 0 once the time is up or the number is out of
// range.
u32 ReadTimer(u32 id) {
  if (id >= PMGR_TIMERS) return 0;
  PmgrTimer& t = pmgr_timers[id];
  const u32 now = sysDTic, gone = now - t.start;
  // The remainder becomes the new period, counted from now. A period of 50 read after 20 ticks
  // leaves 30; read again 35 ticks later it gives 0. The unsigned difference stays right when the
  // tick counter wraps.
  t.period = static_cast<u16>(gone >= t.period ? 0 : t.period - gone);
  t.start = now;
  // Unless SR_Get(5) gives 2 the timer is freed and reads 0, so a driver waiting on it is let go.
  if (SR_Get(5) != 2) {
    t = PmgrTimer{};
    return 0;
  }
  return t.period;
}

void CloseTimer(u32 id) {
  if (id < PMGR_TIMERS) pmgr_timers[id].used = 0;
}

// ---- driver files ----------------------------------------------------------------

int PMGR_Config(u32 n) {
  const SaveUnderWay storage;  // the driver file: a storage wait of the pass, watched as a save is
  if (n >= PMGR_DRIVERS || !ImageFits(n)) return 0;
  // The old library has to be closed before the file is truncated, because its code may still be
  // mapped from that same file.
  CloseLibraries(n);
  g_header[n] = nullptr;
  char name[] = "/dev/shm/drv0.so";
  // Position 12 is the digit in the name: driver 3 is written to drv3.so.
  name[12] = static_cast<char>('0' + n);
  const std::string path = Root_Path(name);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const u32 from = LE_Get32(DrvRec(n)), to = LE_Get32(DrvRec(n) + 4);
  const ssize_t w = ::write(fd, promgr_table + from, to - from);
  ::close(fd);
  // A short write would leave a damaged library, so it is not loaded at all.
  g_lib[n] = w == static_cast<ssize_t>(to - from) ? ::dlopen(path.c_str(), RTLD_LAZY) : nullptr;
  return 1;
}

int Get_protocol_id(u32 n) {
  if (n >= PMGR_DRIVERS || !g_header[n]) return 0;
  // The header word holds the address of a 16-bit number, not the number itself.
  const auto* kind = reinterpret_cast<const i16*>(g_header[n][DRV_H_KIND]);
  return kind ? *kind : 0;
}

// ---- start, scan, loop, stop ---------------------------------------------------------

bool PMGR_BlockWhole(const u8* d, u32 len, char* why, u32 whySize) {
  // Up to 8 bytes of zeros is an empty block, which passes as whole: there are simply no drivers.
  if (len <= 8 && std::all_of(d, d + len, [](u8 b) { return b == 0; })) return true;
  if (len < kBlockMin) {
    std::snprintf(why, whySize, "its %u bytes are fewer than the %u of its head (cut short)", len, kBlockMin);
    return false;
  }
  const u32 size = LE_Get32(d), count = LE_Get32(d + 8);
  // The block may be longer than the size it states, but not shorter; later checks use the stated
  // size.
  if (size > len || size < kBlockMin) {
    std::snprintf(why, whySize, "it says %u bytes and has %u (cut short or damaged)", size, len);
    return false;
  }
  if (count == 0 || count > PMGR_DRIVERS) {
    std::snprintf(why, whySize, "it counts %u drivers; the manager runs 1 to %u", count, PMGR_DRIVERS);
    return false;
  }
  for (u32 i = 0; i < count; ++i) {
    if (ImageFitsIn(d, size, i)) continue;
    std::snprintf(why, whySize, "driver %u's record, image or configuration ends past its %u bytes (cut short)", i + 1,
                  size);
    return false;
  }
  return true;
}

void PMGR_Start() {
  // Each start binds its drivers afresh from the block stored now: a header kept
  // from an earlier block (one a refused start left behind) would run that driver.
  for (u32 n = 0; n < PMGR_DRIVERS; ++n) g_header[n] = nullptr;
  if (!(NV_EditorFeatures & 1)) return;
  // The 48 bytes cover the head and one driver record, so the size and count words can be read in
  // the lines that follow.
  promgr_table = Blk_Len(promgr_table_bl) >= 48 ? promgr_table_bl + BLK_HDR : nullptr;
  g_count = promgr_table ? LE_Get32(promgr_table + 8) : 0;
  g_absent = !promgr_table || Size() < kBlockMin || Size() > Blk_Len(promgr_table_bl) || g_count == 0 ||
             g_count > PMGR_DRIVERS;
  if (g_absent) {
    promgr_table = nullptr;
    return;
  }
  for (PmgrPort& p : pmgr_ports) {
    p.state = 0;
    p.loaded = 0;
  }
  for (PmgrTimer& t : pmgr_timers) t = PmgrTimer{};
  std::memset(g_data, 0, sizeof g_data);
  bool any = false;
  for (u32 i = 0; i < g_count; ++i) {
    bool stopAll = false;
    if (StartDriver(i, &stopAll)) any = true;
    // A driver that fails otherwise is skipped. This one could not be written to storage, so the
    // rest are not tried, while those already started keep running.
    if (stopAll) break;
  }
  g_loaded = any;
}

// Moves each port by at most one state per call, then steps its devices and entries and updates
// its statistics.
void PMGR_Scan() {
  if (g_absent || !g_loaded) return;
  PMGR_LoadDynamicBlocks();
  for (u32 i = 0; i < g_count; ++i) {
    PmgrPort& p = pmgr_ports[i];
    if (!p.loaded) continue;
    if (Released(p)) continue;
    if (p.slave) {
      // A slave has no passes: its state stays at 1 or 5 and its entry point is called each scan,
      // unless its first device is disabled.
      if ((p.state == 1 || p.state == 5) && p.devCount && p.Slave) {
        const PmgrDevice& d = p.dev[0];
        if (!BitSet(d.disable, d.disableMask)) p.Slave();
      }
      continue;
    }
    // A trigger or station among the IEC variables: looked up each pass, as the
    // runtime's database moves at every stop and download; none, no pass.
    if (p.iecTrig && !(p.trig = PlcReg_Ptr(p.iecTrig, 1))) continue;
    if (p.iecStation && !(p.station = PlcReg_Ptr(p.iecStation, 16))) continue;
    const u32 now = sysDTic;
    // Counted in ticks of sysDTic from the start of one pass to the start of the next.
    const u32 interval = LE_Get32(p.cfg + 12);
    switch (p.state) {
      case 1:
      case 2:
        break;
      case 3:
        if (!p.trig) {
          // With interval 10, a pass found finished after 14 ticks is late: the overrun count goes
          // up and the next starts at once. After 6 ticks the port waits in state 4 until the
          // 11th. With interval 0 the statistic is the pass time instead, 3 ticks giving 30 ms.
          if (now - p.passStart > interval) {
            if (interval == 0)
              p.passStat = (now - p.passStart) * 10;
            else
              ++p.passStat;
            p.state = 1;
          } else {
            p.state = 4;
          }
        } else {
          *p.trig &= static_cast<u8>(~p.trigMask);
          // Ends the exchange begun in state 5: when the driver answered command 10 with 1, the
          // station number it may have changed goes back to the register.
          if ((LE_Get16(p.cfg + 20) & 0x100) && p.cmdResult) {
            if (p.cmdResult == 1 && p.station) LE_Put16(p.station, p.savedStation);
            p.cmdResult = 0;
          }
          p.state = 5;
        }
        break;
      case 4:
        if (now - p.passStart > interval) p.state = 1;
        break;
      case 5:
        if (p.trig && (*p.trig & p.trigMask)) {
          if (p.station) p.savedStation = static_cast<u8>(LE_Get16(p.station));
          // Station 255 under flag 0x100 queues command 10 with the address of the saved number.
          // PMGR_TheLoop delivers it before the pass's first entry.
          if ((LE_Get16(p.cfg + 20) & 0x100) && p.savedStation == 255) {
            p.cmd = 10;
            p.cmdArg = reinterpret_cast<uintptr_t>(&p.savedStation);
          }
          p.state = 1;
        }
        break;
      // State 0, a port given back, gets no steps and no statistics.
      default:
        continue;
    }
    for (u32 k = 0; k < p.devCount; ++k) PMGR_DeviceStep(p, p.dev[k]);
    for (u32 k = 0; k < p.staticCount + p.dynCount; ++k) {
      ScanEntry& e = p.list[k];
      if (e.dev && BitSet(e.dev->disable, e.dev->disableMask)) continue;
      PMGR_EntryStep(p, e);
    }
    if (p.stats) {
      // The top bit of the second word is the program's reset request. The count is stored around
      // it in 31 bits, so it cannot raise a request itself: 70000 is written as 0x1170 and 1.
      if (LE_Get16(p.stats + 2) & 0x8000) {
        if (p.ResetStats) p.ResetStats();
        std::memset(p.stats, 0, 4);
        p.passStat = 0;
      } else {
        if (p.GetStats) p.GetStats(reinterpret_cast<u16*>(p.stats + 4));
        LE_Put16(p.stats, static_cast<u16>(p.passStat));
        LE_Put16(p.stats + 2, static_cast<u16>((p.passStat >> 16) & 0x7FFF));
      }
    }
    // Done last, so that the device and entry steps above still see state 1 in the scan that opens
    // a pass.
    if (p.state == 1) {
      p.state = 2;
      p.passStart = now;
    }
  }
}

void PMGR_TheLoop(int entry) {
  if (g_absent || !g_loaded || entry < 0 || static_cast<u32>(entry) >= g_count) return;
  PmgrPort& p = pmgr_ports[entry];
  // States 4 and 5 are waits between passes, so no driver call is made in them.
  if (!p.loaded || p.state == 0 || p.state > 3) return;
  u8 mask = 0;
  if (u8* bit = ReleaseBit(p, &mask); bit && (*bit & mask)) {
    // The port is no longer the driver's, so a pause it asked for is dropped.
    p.host.pause = 0;
    return;
  }
  if (p.cmd) {
    const u32 code = p.cmd;
    const uintptr_t arg = p.cmdArg;
    // Cleared before the call, so each queued command is delivered once.
    p.cmd = 0;
    p.cmdArg = 0;
    if (p.Command) p.cmdResult = static_cast<u32>(p.Command(code, arg));
  }
  if (p.slave) return;
  const u32 n = p.staticCount + p.dynCount;
  for (u32 k = p.resume; k < n; ++k) {
    ScanEntry& e = p.list[k];
    if (e.dev && BitSet(e.dev->disable, e.dev->disableMask)) continue;
    // Other states need no driver call here.
    switch (e.state) {
      case 0: ReadBlk(p, e); break;
      case 3: WriteSub(p, e); break;
      case 5: WriteBlk(p, e); break;
      default: break;
    }
    // A driver that asks for a pause ends this call, and the next one resumes at the same entry.
    // The pass is not finished, so the state is left alone.
    if (p.host.pause) {
      p.resume = k;
      return;
    }
  }
  p.resume = 0;
  // State 0 is kept: if the port was taken away during the walk, writing 3 would bring it back to
  // life.
  if (p.state) p.state = 3;
}

// Ends the passes and returns the lines. The libraries stay open until PMGR_Config loads their
// slots again.
void PMGR_Stop() {
  if (g_absent) return;
  for (u32 i = 0; i < g_count && i < PMGR_DRIVERS; ++i) {
    PmgrPort& p = pmgr_ports[i];
    if (!p.loaded) continue;
    if (p.slave && p.Stop) p.Stop();
    if (p.state != 0) {
      p.state = 0;
      p.dynCount = 0;
    }
    if (p.port <= 3) {
      const SerialDriver* d = Serial(p.port);
      // Skipped when the line already runs protocol 1, so it is not reopened needlessly.
      if (d && (d->mode->proto & 15) != 1) HostOpen(p.port, &zelan_mode);
      Talk_Release(p.port);
    }
    p.loaded = 0;
    p.switched = 0;
    g_header[i] = nullptr;
  }
  // Closes 96 connection numbers for each virtual port, loaded or not, so a driver whose Init
  // refused is covered too. Port byte 0x21 gives 8448 to 8543; a byte below 32 gives 0 to 95.
  for (u32 i = 0; i < g_count && i < PMGR_DRIVERS; ++i) {
    const PmgrPort& p = pmgr_ports[i];
    if (!p.cfg || p.port <= 3) continue;
    const u32 base = p.cfg[1] >= 32 ? p.cfg[1] * 256u : 0;
    for (u32 k = 0; k < 96; ++k) EtnVComm_Close(static_cast<int>(base + k));
  }
  g_loaded = false;
}

// Fills two lines per port, the driver's name and its version, and leaves the default text where
// no driver is found.
void PMGR_GetDrvInfo(char (*lines)[26], u32 ports) {
  for (u32 k = 0; k < 2 * ports; ++k) std::snprintf(lines[k], 26, "%s", k % 2 ? "" : "(None Loaded)");
  // The running manager's block, else the stored one (listed without starting).
  const u8* blk = g_loaded ? promgr_table
                           : ((NV_EditorFeatures & 1) && Blk_Len(promgr_table_bl) >= 48 ? promgr_table_bl + BLK_HDR
                                                                                       : nullptr);
  if (!blk) return;
  u8* saved = g_loaded ? promgr_table : nullptr;
  // Header and DrvRec work on the global block pointer, so it is aimed at the listed block for now
  // and must be put back before returning.
  promgr_table = const_cast<u8*>(blk);
  const u32 n = LE_Get32(blk + 8);
  if (LE_Get32(blk) >= 48 && LE_Get32(blk) <= Blk_Len(promgr_table_bl) && n >= 1 && n <= 10) {
    for (u32 i = 0; i < n; ++i) {
      bool stop = false;
      const drv_word* h = Header(i, &stop);
      if (!h || (h[DRV_H_MAGIC] & 0xFFFFFFFFu) != DRV_MAGIC) break;
      const u8 port = blk[LE_Get32(DrvRec(i) + 4) + 1];
      // This is the raw port byte, not PortOf's result, so a virtual port with a group bit set
      // counts as 32 or more.
      if (port >= ports) continue;
      const char* name = reinterpret_cast<const char*>(h[DRV_H_NAME]);
      const auto* build = reinterpret_cast<const u16*>(h[DRV_H_BUILD]);
      const u16 version = LE_Get16(DrvRec(i) + 28);
      std::snprintf(lines[2 * port], 26, "%.20s", name ? name : "");
      // Version 215 with build 7 reads "Version  2.15.0007".
      std::snprintf(lines[2 * port + 1], 26, "Version %2d.%02d.%04d", version / 100, version % 100, build ? *build : 0);
    }
  }
  if (!saved) {
    // Listed only: the drivers stay unloaded until run mode starts them.
    for (u32 i = 0; i < PMGR_DRIVERS; ++i) g_header[i] = nullptr;
  }
  promgr_table = saved;
}
