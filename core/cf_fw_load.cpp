#include "core/cf_fw_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/cmdrun.h"
#include "core/console_note.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "platform/devctl.h"
#include "platform/fatname.h"
#include "platform/persist.h"
#include "platform/rootpath.h"
#include "platform/system.h"

void (*Fw_Reboot)() = [] {
  Dev_FilesSettle();
  std::_Exit(0);
};

namespace {

u16 g_savedMode = 0;
bool g_folderUpdate = false;  // an update from the update folder is under way
bool g_running = false;       // the update never runs twice at once
char g_pattern[] = "UPDATE\\*.*";
CfmListRequest g_fwList;

void Sr154Set(u16 bits) { SR_Put(154, static_cast<u16>(SR_Get(154) | bits)); }
void Sr154Clear(u16 bits) { SR_Put(154, static_cast<u16>(SR_Get(154) & ~bits)); }

// "/dev/" + the first "/sys/block" entry holding `key`.
std::string BlockDevice() {
  DIR* d = ::opendir(Root_Path("/sys/block").c_str());
  if (!d) return "";
  std::string dev;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.find("mmcblk") != std::string::npos) {
      dev = "/dev/" + n + "p1";
    } else if (n.find("sd") != std::string::npos) {
      dev = "/dev/" + n + "1";
    } else {
      continue;
    }
    const int fd = ::open(Root_Path(dev).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) dev = "/dev/" + n;
    else ::close(fd);
    break;
  }
  ::closedir(d);
  return dev;
}

// The host file of a card path below a mount point, each component matched in any case.
std::string AnyCase(const std::string& mount, const std::string& rel) {
  const std::string m = Root_Path(mount);
  return Fat_MatchAnyCase(m + "/" + rel, m.size());
}

// Names of card files handed to the copy: plain relative paths that stay on the card.
bool NameOk(const char* name) {
  const size_t n = strnlen(name, 48);
  if (n == 0 || n > 47) return false;
  const std::string s(name, n);
  if (s.find_first_of(";\"'`|&<>$\\*?\n") != std::string::npos) return false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j - i == 2 && s.compare(i, 2, "..") == 0) return false;
    i = j + 1;
  }
  return true;
}

// Copies the image to the staging file through a synced temporary file; false on any
// failure (the staging folder is then left without a torn image).
bool CopyImage(const std::string& from) {
  const SaveUnderWay storage;  // the copy's writes and rename wait on the storage: watched as a save is
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  ::mkdir(Root_Path("/mnt/firm").c_str(), 0755);
  const std::string target = Root_Path("/mnt/firm/firmware");
  const std::string temp = target + ".tmp";
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  ok = Save_Fsync(out) == 0 && ok;  // fed up to the save bound: a slow card is told, not a silent reset
  ok = ::close(out) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Empties the staging folder, file by file.
void ClearStaging() {
  const std::string dir = Root_Path("/mnt/firm");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& n : names) CmdRunner_Run({"rm", "-f", "/mnt/firm/" + n});
}

}  // namespace

std::string CF_CardDevice() { return BlockDevice(); }

int SD_check_fw_file(const char* path) {
  g_savedMode = SR_Get(5);
  SetPlcMode(0);
  FX_FILE f{-1, 0, 0, 0, 0};
  const std::string p = std::string("A:") + (path[0] == '\\' || path[0] == '/' ? "" : "\\") + path;
  if (CF_Open(&f, p.c_str(), CF_MODE_READ) == CF_OK) {
    const u64 size = f.size;
    CF_Close(&f);
    if (size != 0) return 1;
  }
  SetPlcMode(static_cast<u8>(g_savedMode));
  return 0;
}

int Load_fw_file_from_mSD(const char* name) {
  Sr154Clear(0x4000 | 0x8000);
  if (g_running) return 1;
  g_running = true;
  auto fail = [&]() {
    SetPlcMode(static_cast<u8>(g_savedMode));
    Sr154Set(0x4000);
    g_running = false;
    return 1;
  };
  if (!NameOk(name)) return fail();
  const std::string dev = BlockDevice();
  if (dev.empty() || CmdRunner_Run({"mount", "-t", "vfat", dev, "/mnt/USB"}) != 0) return fail();
  ClearStaging();
  std::string rel = name;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const bool copied = CopyImage(AnyCase("/mnt/USB", rel));
  const int synced = CmdRunner_Run({"sync"});
  SetPlcMode(static_cast<u8>(g_savedMode));
  // Every step is checked: a failed copy is no reason to reboot.
  if (!copied || synced != 0) {
    Sr154Set(0x4000);
    g_running = false;
    return 1;
  }
  if (SR_Get(200) != 1) {
    const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
    ::unlink(Root_Path("/mnt/firm/brisae").c_str());
  }
  if (!(SR_Get(154) & 0x400)) Sr154Clear(0x200);
  Sr154Clear(0x100);
  StopWatchdog();
  const bool erase = SR_Get(154) & 0x800;
  const u32 refused = Hdisk_RefusedSaves();
  bool kept = true;
  std::string notErased;
  if (erase) {
    notErased = Hdisk_EraseProgramAndRegisters();
    kept = notErased.empty();
  } else {
    SaveProgram();
    AutoSaveRegisters();
    kept = Hdisk_RefusedSaves() == refused;
  }
  std::string card = std::string("A:\\") + name;
  std::replace(card.begin(), card.end(), '/', '\\');
  // A reboot now would lose what the flash volume did not take (registers since the
  // last save) or keep what was to be erased: the update waits for the volume.
  if (!kept) {
    StartWatchdog();
    Sr154Set(0x4000);
    g_running = false;
    const std::string line = "firmware load not done: the program and registers could not be " +
                             (erase ? "erased (" + notErased + ")" : "stored (" + Hdisk_LastRefusal() + ")") +
                             ", so the controller runs on with the firmware it has; make room on the flash volume "
                             "(proglink file ls Z: lists it) or let it take writes again, then ask again (%SR154)";
    std::fprintf(stderr, "%s\n", line.c_str());
    Console_Note(line.c_str());
    return 1;
  }
  // A clean end, erased or not: data-log rows not yet written are told, and the
  // clean-stop mark is left only when the registers are on the volume.
  CreateSavedFile(erase);
  // Said, or the end of the process reads as whatever stopped the controller last.
  const std::string line = "firmware load: " + card + " staged, " +
                           (erase ? std::string(kHdiskErased) + " erased (%SR154 0x800)"
                                  : std::string("the program and registers stored")) +
                           ", rebooting to install it";
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
  Persist_Write(3, 0x8000);
  Persist_Write(4, 0);
  CmdRunner_Run({"reboot"});
  Fw_Reboot();
  g_running = false;
  return 0;
}

int GetFirmwareDir(int drive, CfmListRequest* r) {
  if (CF_GetStatus(drive) != CF_OK || g_folderUpdate) {
    Sr154Clear(0x4000 | 0x8000);
    return 1;
  }
  const i16 st = GetDirectory(drive, r);
  if (st == 1000 || st == 1002) {
    Sr154Clear(0x8000);
    return st;
  }
  if (st != 0) return st;
  // The newest update folder: V, then four digits of version and three of build.
  int bestVer = -1, bestBuild = -1;
  std::string best;
  for (u32 i = 0; i < CfmEntryCount; ++i) {
    const CfmEntry& e = *pEntryTbl[i];
    if (!(e.attributes & FX_DIRECTORY) || (e.name[0] != 'V' && e.name[0] != 'v') || std::strlen(e.name) != 8) continue;
    bool digits = true;
    for (int k = 1; k < 8; ++k) digits = digits && e.name[k] >= '0' && e.name[k] <= '9';
    if (!digits) continue;
    const int ver = std::atoi(std::string(e.name + 1, 4).c_str()), build = std::atoi(e.name + 5);
    if (ver > bestVer || (ver == bestVer && build > bestBuild)) {
      bestVer = ver;
      bestBuild = build;
      best = e.name;
    }
  }
  // The running firmware: %SR38 is major x 100 + minor (version and build here).
  const int curVer = SR_Get(38) / 100, curBuild = SR_Get(38) % 100;
  const bool newer = bestVer > curVer || (bestVer == curVer && bestBuild > curBuild);
  bool started = false;
  if (newer) {
    const std::string path = "UPDATE/" + best + "/corvoe";
    if (SD_check_fw_file(path.c_str())) {
      started = true;
      g_folderUpdate = true;
      if (Load_fw_file_from_mSD(path.c_str()) != 0) Sr154Set(0x4000);
      g_folderUpdate = false;  // reached only when no reboot followed
    }
  }
  if (!started) Sr154Clear(0x8000);
  return 0;
}

void CfFirmwareTriggers() {
  const u16 bits = SR_Get(154);
  if (bits & 0x100) {
    if (SD_check_fw_file("\\corvoe") && Load_fw_file_from_mSD("corvoe") != 0) {
      Sr154Set(0x4000);
      Sr154Clear(0x100);  // no copy again every cycle after a failure
    }
  }
  if ((SR_Get(154) & 0x200) && CFM_IsBlkReady(pLoadSDFirmwareCFCB)) {
    std::memset(&g_fwList, 0, sizeof g_fwList);
    std::snprintf(g_fwList.path, sizeof g_fwList.path, "%s", g_pattern);
    CFM_LoadReq(pLoadSDFirmwareCFCB, 0, 27, reinterpret_cast<uintptr_t>(&g_fwList), 0);
  }
}
