/*
 * Keeps one backup of the PLC registers in crcsize_tbl, with a copy in bkpreg.dta, and steps the
 * making and loading of card clones. Bkup_MenuRequests drives it: each pass it reads the request
 * bits of %SR164, runs a backup or erase at once, rebuilds two status bits from the area, then
 * moves a clone on by a step. The clone functions do not wait for the card: they send a request
 * through pClnCFCB and poll for its answer on later passes, keeping their place in file-level
 * variables. The backup functions load the record on first use through EnsureLoaded; RestoreSRReg
 * reads it anew.
 */
#include "core/bkuprstr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/console_note.h"
#include "core/cfmgr.h"
#include "core/clone.h"
#include "core/console_note.h"
#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/rootpath.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "core/storedfile.h"

// Only the first 109,192 bytes (8 + 109,176 + 4 + 4) go to the file; EraseArea fills the rest with
// 0xFF too.
u8 crcsize_tbl[BKP_AREA_SIZE];
void (*Bkup_WarmReset)(const char* cause) = [](const char* cause) { SYS_WarmReset(cause); };

namespace {

constexpr u32 kImage = 8;
constexpr u32 kMarker = 109184;
constexpr u32 kState = 109188;
constexpr u32 kFileBytes = kState + 4;  // header, image, marker and state word

bool g_loaded = false;

// An erased area reads 0xFFFFFFFF here, which is how EraseBackupData tells that nothing is held.
u32 Length() { return LE_Get32(crcsize_tbl + 4); }

// The length is compared first, so an erased area fails without a CRC run over the image.
bool BackupValid() {
  return Length() == PLC_REG_SIZE && crc16(crcsize_tbl + kImage, PLC_REG_SIZE) == LE_Get16(crcsize_tbl);
}

void EraseArea() { std::memset(crcsize_tbl, 0xFF, sizeof crcsize_tbl); }

// "bkpreg.dta" holds the record's header and image (as the register files do) and
// then the marker and the restore state.
bool WriteRecord() { return Hdisk_WriteFile("/mnt/cfg/bkpreg.dta", {{crcsize_tbl, kFileBytes}}); }

// The area is erased before the file is opened, so a file that is missing, ends inside the image
// or fails its CRC leaves the same state: no backup.
void ReadRecord() {
  EraseArea();
  const int fd = Stored_OpenRead(Root_Path("/mnt/cfg/bkpreg.dta"), kStoredFileMax);
  if (fd < 0) return;
  u32 got = 0;
  while (got < kFileBytes) {
    const ssize_t n = ::read(fd, crcsize_tbl + got, kFileBytes - got);
    if (n <= 0) break;
    got += static_cast<u32>(n);
  }
  ::close(fd);
  if (got < kImage + PLC_REG_SIZE || !BackupValid()) {
    EraseArea();
    return;
  }
  // With 109,184 to 109,191 bytes read, the image is whole but the marker words are not: the
  // backup counts as present and not yet restored (state 255).
  if (got < kFileBytes) {  // a file without the marker words: a backup that was taken
    crcsize_tbl[kMarker] = 'Z';
    crcsize_tbl[kState] = 255;
  }
}

void EnsureLoaded() {
  if (!g_loaded) {
    ReadRecord();
    g_loaded = true;
  }
}

// Clone state of the menu requests.
u32 g_makeState = 0;
// Step of a clone load: 0 start, 1 the controller's security record, 2 the clone's, 3 the load
// itself, 4 the release after a failure.
u32 g_loadStatus = 0;
// 1 while a request is out: the next pass then polls instead of sending another.
u32 g_loadWait = 0;
u8 g_makeInited = 0, g_loadInited = 0, g_loadClone = 0;
u8 g_security[80];
char g_cloneName[64];
u32 g_parm[6];
u8 g_lastFailed = 0;

}  // namespace

// Swaps the two 16-bit halves, then XORs: 0x00010002 becomes 0x00020001 and then 0x3B6C91D6.
u32 Encrypt(u32 value) { return ((value >> 16) | (value << 16)) ^ 0x3B6E91D7u; }

// Reads up to word 19, so the record must hold at least 80 bytes. Word 1 is compared
// unconditionally; words 2, 8 and 14 count only when bit 0 of words 7, 13 and 19 is set.
int ValidatePassword(const u8* record, u32 scrambled) {
  if (LE_Get32(record + 4) == scrambled) return 1;
  static constexpr u32 kUser[3][2] = {{2, 7}, {8, 13}, {14, 19}};
  for (const auto& u : kUser) {
    if ((LE_Get32(record + 4 * u[1]) & 1) && LE_Get32(record + 4 * u[0]) == scrambled) return 1;
  }
  return 0;
}

// Returns 1 when the record reached the file. On 0 the area in memory is still valid and can be
// restored during this run.
int StoreBBRAM() {
  EnsureLoaded();
  // The request bit is dropped first, so a request is served once even when the file write fails.
  if (SR_Get(164) & 0x40) SR_Put(164, static_cast<u16>(SR_Get(164) & ~0x40));
  EraseArea();
  TCH_BeepOvrd(0);
  std::memcpy(crcsize_tbl + kImage, plc_reg, PLC_REG_SIZE);
  LE_Put16(crcsize_tbl, crc16(crcsize_tbl + kImage, PLC_REG_SIZE));
  LE_Put16(crcsize_tbl + 2, 0);
  LE_Put32(crcsize_tbl + 4, PLC_REG_SIZE);
  SR_Put(164, static_cast<u16>((SR_Get(164) | 0x08) & ~0x04));
  crcsize_tbl[kMarker] = 'Z';
  crcsize_tbl[kState] = 255;
  // The retained IEC variables are part of the backup: they live in the runtime, not here.
  if (GravlinRuntime) t5_reg_store_backup();
  const bool written = WriteRecord();
  Hdisk_TellBackupSave(written, errno);
  return written ? 1 : 0;
}

int EraseBackupData() {
  EnsureLoaded();
  if (Length() != 0xFFFFFFFFu) {
    EraseArea();
    TCH_BeepOvrd(0);
    SR_Put(164, static_cast<u16>(SR_Get(164) & ~(0x08 | 0x04)));
  }
  // Set even when nothing was held: with a marker other than 'Z', Bkup_MenuRequests takes both
  // status bits down.
  crcsize_tbl[kMarker] = 0;
  crcsize_tbl[kState] = 255;
  if (ClrRegFile()) return 1;
  // A backup file the volume keeps is read again at the next start: said, not left to surprise.
  const std::string line = "register backup not cleared (bkpreg.dta: " + std::string(std::strerror(errno)) +
                           "): a restart brings it back; let the flash volume take writes again, then clear it "
                           "again (system menu page 17, or %SR164 0x80)";
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
  return 0;
}

// Copies the register image and nothing else: unlike RestoreBBRAM it does not load the retained
// IEC variables, mark the backup as restored, store the registers or restart.
int CopyBkToBBRAM() {
  EnsureLoaded();
  if (!BackupValid()) return 0;
  std::memcpy(plc_reg, crcsize_tbl + kImage, PLC_REG_SIZE);
  return 1;
}

// Returns 0 only when there is no valid backup. A restore whose registers could not be stored also
// returns 1, but without the warm reset.
int RestoreBBRAM(int markRestored) {
  EnsureLoaded();
  if (!BackupValid()) return 0;  // a bad backup is never restored
  TCH_BeepOvrd(0);
  // %SR5 and the backup-present bit are read before the image is copied in and written back after
  // it. Only the low byte of %SR5 is kept: 0x0103 comes back as 0x0003.
  const u16 mode = SR_Get(5);
  const bool present = SR_Get(164) & 0x08;
  std::memcpy(plc_reg, crcsize_tbl + kImage, PLC_REG_SIZE);
  if (GravlinRuntime) t5_reg_load_backup();
  SR_Put(5, static_cast<u16>(mode & 0xFF));
  SR_Put(164, static_cast<u16>(present ? (SR_Get(164) | 0x08) : (SR_Get(164) & ~0x08)));
  if (markRestored == 1) {
    SR_Put(164, static_cast<u16>(SR_Get(164) | 0x04));
    // State 0 goes into the file as well, so that Bkup_MenuRequests still derives the restored bit
    // (0x04) after the restart.
    crcsize_tbl[kState] = 0;
    WriteRecord();
  }
  // Read after WriteRecord, so a change seen below comes from AutoSaveRegisters and not from
  // saving the record.
  const u32 refused = Hdisk_RefusedSaves();
  AutoSaveRegisters();
  // A restart now would bring back the registers stored before the restore, undoing
  // it untold: the controller runs on with the restored ones until they are stored.
  if (Hdisk_RefusedSaves() != refused) {
    const std::string line = "register restore not finished: the backup's registers are back in this run but could "
                             "not be stored (" + Hdisk_LastRefusal() +
                             "), so the controller does not restart; make room on the flash volume (proglink file "
                             "ls Z: lists it) or let it take writes again, then restore again (system menu, page 17)";
    std::fprintf(stderr, "%s\n", line.c_str());
    Console_Note(line.c_str());
    return 1;
  }
  Bkup_WarmReset("the register restore (system menu, page 17) copied the backup's registers back");
  return 1;
}

int RestoreSRReg(int cold, int, int) {
  ReadRecord();
  g_loaded = true;
  for (u32 row : {ROW_LADDER, ROW_IO_CONFIG, ROW_NET_CONFIG, ROW_SCREENS, ROW_STRINGS, ROW_BITMAPS, ROW_TEXTS,
                  ROW_FONTS, ROW_PROTOCOLS, ROW_SMS})
    nv_mirror_row(row);
  // A failed battery check turns a warm start into a cold one: cold 0 then still returns 1.
  return (cold || !PlcBatCheck()) ? 1 : 0;
}

// ---------------------------------------------------------------- clone state machines

int Clon_LoadClone_GetData() { return g_loadClone; }
void Clon_LoadClone_SetData(int v) { g_loadClone = static_cast<u8>(v); }
int Clon_McInited_GetData() { return g_makeInited; }
void Clon_McInited_SetData(int v) { g_makeInited = static_cast<u8>(v); }
int Clon_McLinited_GetData() { return g_loadInited; }
void Clon_McLinited_SetData(int v) { g_loadInited = static_cast<u8>(v); }

// Acts only while g_loadClone is set and a step has failed. It clears g_loadClone, so one failure
// raises 0x800 once.
int CheckCloneError() {
  if (g_loadClone && g_lastFailed) {
    SR_Put(164, static_cast<u16>((SR_Get(164) | 0x800) & ~0x200));
    g_loadClone = 0;
    return 1;
  }
  return 0;
}

// One step a call: prepare the name, send the request once the block is free, poll until it ends.
// 0x400 is raised only when the request, the space check and MakeDat all succeed; 0x100 is dropped
// either way, so a failed clone is not repeated by itself.
void MakeCloneExecute() {
  u32 result = 0;
  switch (g_makeState) {
    case 0:
      SR_Put(164, static_cast<u16>(SR_Get(164) & ~0x400));
      g_parm[5] = 0;
      CFM_GetParm(g_parm);
      std::snprintf(g_cloneName, sizeof g_cloneName, "%s", "AUTOLOAD.PGM");
      g_makeState = 1;
      break;
    case 1:
      if (CFM_IsBlkReady(pClnCFCB)) {
        CFM_LoadReq(pClnCFCB, 0, 20, reinterpret_cast<uintptr_t>(g_cloneName), 0);
        g_makeState = 2;
      }
      break;
    case 2:
      if (CFM_PollReq(pClnCFCB, &result) != 4) break;
      SR_Put(164, static_cast<u16>(SR_Get(164) & ~0x100));
      g_makeInited = 0;
      g_makeState = 0;
      if (result == 0) {
        // The free space is counted in KiB: the register image needs 109,177 bytes.
        u32 parm[6] = {};
        CFM_GetParm(parm);
        // 106 KiB is 108,544 bytes and stops here; 107 KiB is 109,568 and goes on. The 64-bit
        // product keeps a volume with 4 GiB free or more from wrapping to a small number.
        if (static_cast<u64>(parm[0]) * 1024 <= 109177 || MakeDat("A:\\clone.dat") != 0) break;
        SR_Put(164, static_cast<u16>(SR_Get(164) | 0x400));
      }
      break;
    default: g_makeState = 0; break;
  }
}

namespace {
// Bit 0 of the record's first word tells whether a password is asked for. The entered value is
// scrambled before the comparison because the record holds scrambled ones. A wrong one leads to
// step 4, not straight to the end, so that the connection is released.
void PasswordCheck(u32 srFirst, u32 next) {
  if (!(LE_Get32(g_security) & 1)) {
    g_loadStatus = CheckCloneError() ? 0 : next;
    return;
  }
  const u32 entered = SR_Get32(srFirst);
  if (!ValidatePassword(g_security, Encrypt(entered))) {
    Console_Note(srFirst == 104 ? "clone load failed: the password in %SR104..105 is not this controller's program "
                                  "password; nothing was loaded"
                                : "clone load failed: the password in %SR106..107 is not the clone's program password; "
                                  "nothing was loaded");
    g_loadStatus = 4;
    return;
  }
  g_loadStatus = CheckCloneError() ? 0 : next;
}
}  // namespace

// A step takes at least two calls: one sends its request and sets g_loadWait, a later one polls it
// and picks the next step. Step 0 only prepares and sends nothing.
void LoadCloneExecute() {
  u32 result = 0;
  if (!g_loadWait) {
    if (g_loadStatus == 0) {
      g_parm[5] = 0;
      CFM_GetParm(g_parm);
      std::snprintf(g_cloneName, sizeof g_cloneName, "%s", "A:\\AUTOLOAD.PGM");
      g_lastFailed = 0;
      g_loadStatus = 1;
      // Said as it starts: the tools tell a request the load keeps waiting by this.
      Console_Note("clone load: A:\\AUTOLOAD.PGM is being loaded (%SR164 0x200); until it ends the programming "
                   "link answers no other host");
      return;
    }
    if (!CFM_IsBlkReady(pClnCFCB)) return;
    switch (g_loadStatus) {
      case 1:
        g_loadClone = 1;
        CFM_LoadReq(pClnCFCB, 0, 16, reinterpret_cast<uintptr_t>(g_security), 0);
        break;
      case 2: CFM_LoadReq(pClnCFCB, 0, 17, reinterpret_cast<uintptr_t>(g_cloneName), reinterpret_cast<uintptr_t>(g_security)); break;
      case 3: CFM_LoadReq(pClnCFCB, 0, 18, 0, 0); break;
      default: CFM_LoadReq(pClnCFCB, 0, 19, 0, 0); break;
    }
    g_loadWait = 1;
    return;
  }
  if (CFM_PollReq(pClnCFCB, &result) != 4) return;
  g_loadWait = 0;
  // A failed release (step 4) goes on to its own case below; caught here, it would be sent again
  // without end.
  if (result != 0 && g_loadStatus != 4) {
    g_lastFailed = 1;
    g_loadStatus = 4;  // the connection is released next
    return;
  }
  switch (g_loadStatus) {
    case 1:
      PasswordCheck(104, 2);
      // Cleared after the check, whether right or wrong, so the password does not stay in the
      // registers.
      SR_Put32(104, 0);
      break;
    case 2:
      PasswordCheck(106, 3);
      SR_Put32(106, 0);
      break;
    case 3:
      CheckCloneError();
      g_loadStatus = 0;
      SR_Put(164, static_cast<u16>(SR_Get(164) & ~0x200));
      g_loadClone = 0;
      g_loadInited = 0;
      break;
    default:
      // A refused password arrives here with g_lastFailed still 0, and CheckCloneError would then
      // not raise 0x800.
      g_lastFailed = 1;
      CheckCloneError();
      Console_Note("clone load ended: nothing loaded (%SR164 0x800), the controller keeps its program and registers");
      // A load that failed at an early step has not cleared these two registers yet.
      SR_Put32(104, 0);
      SR_Put32(106, 0);
      g_loadStatus = 0;
      g_loadInited = 0;
      SR_Put(164, static_cast<u16>(SR_Get(164) & ~0x200));
      break;
  }
}

void Bkup_MenuRequests() {
  EnsureLoaded();
  u16 m = SR_Get(164);
  // Backup comes before erase: with both bits set the new backup is taken and then erased.
  if (m & 0x40) StoreBBRAM();
  if (m & 0x80) {
    EraseBackupData();
    SR_Put(164, static_cast<u16>(SR_Get(164) & ~0x80));
  }
  m = SR_Get(164);
  if (crcsize_tbl[kMarker] == 'Z' && BackupValid()) {
    m = static_cast<u16>(m | 0x08);
    m = crcsize_tbl[kState] != 255 ? static_cast<u16>(m | 0x04) : static_cast<u16>(m & ~0x04);
  } else {
    m = static_cast<u16>(m & ~(0x08 | 0x04));
  }
  SR_Put(164, m);
  // A clone starts only once Sys_CFinitTime is above 5; one already started goes on whatever it
  // reads.
  const bool cardReady = Sys_CFinitTime > 5;
  if ((m & 0x100) && (cardReady || g_makeInited)) {
    g_makeInited = 1;
    MakeCloneExecute();
  }
  // %SR164 is read again because MakeCloneExecute may just have dropped 0x100. A load waits for a
  // make to end: both use pClnCFCB, g_parm and g_cloneName.
  if ((SR_Get(164) & 0x200) && (cardReady || g_loadInited) && !(SR_Get(164) & 0x100)) {
    g_loadInited = 1;
    LoadCloneExecute();
  }
}
