// Simulated removable cards: folders under the root, the kernel's view of them
// under "/sys/block" and "/dev", and the mount commands that link them in.
#include "sim/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/rootpath.h"

namespace fs = std::filesystem;

namespace {

struct Slot {
  const char* card;   // folder name under /sim/cards
  const char* disk;   // /sys/block entry
  const char* part;   // partition name
};
constexpr Slot kSlots[] = {{"sd", "mmcblk0", "mmcblk0p1"}, {"usb", "sda", "sda1"}};

bool ValidSlot(int slot) { return slot == 0 || slot == 1; }

std::string CardFolder(int slot) { return std::string("/sim/cards/") + kSlots[slot].card; }

std::string ReadText(const std::string& hostPath) {
  std::ifstream in(hostPath);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The card folder (target path) a device node names; "" when it is no card's.
std::string DeviceCard(const std::string& device) {
  if (device.compare(0, 5, "/dev/") != 0) return "";
  const std::string card = ReadText(Root_Path(device));
  if (card.rfind("/sim/cards/", 0) != 0 || card.find("..") != std::string::npos) return "";
  return card;
}

// The volumes' mount points, and "/mnt/USB" where a firmware update mounts the card.
bool MountPoint(const std::string& mp) { return mp == "/mnt/USB0" || mp == "/mnt/USB1" || mp == "/mnt/USB"; }

bool Mount(const std::string& device, const std::string& mountPoint) {
  const std::string card = DeviceCard(device);
  if (card.empty() || !MountPoint(mountPoint)) return false;
  const std::string mp = Root_Path(mountPoint);
  std::error_code ec;
  if (fs::is_symlink(mp, ec)) {
    // Mounted already: the same card again is a remount, another one is busy.
    return fs::read_symlink(mp, ec) == fs::path(Root_Path(card));
  }
  if (fs::is_directory(mp, ec)) {
    if (!fs::is_empty(mp, ec)) {
      // Files on the bare mount point stay hidden under the card, as a mount does.
      fs::rename(mp, Root_Path(std::string("/mnt/.") + mountPoint.substr(5) + ".under"), ec);
      if (ec) return false;
    } else {
      fs::remove(mp, ec);
    }
  }
  fs::create_directory_symlink(Root_Path(card), mp, ec);
  return !ec;
}

bool Unmount(const std::string& mountPoint) {
  if (!MountPoint(mountPoint)) return false;
  const std::string mp = Root_Path(mountPoint);
  std::error_code ec;
  if (!fs::is_symlink(mp, ec)) return false;  // not mounted
  fs::remove(mp, ec);
  const std::string under = Root_Path(std::string("/mnt/.") + mountPoint.substr(5) + ".under");
  if (fs::exists(under, ec)) fs::rename(under, mp, ec);
  else fs::create_directory(mp, ec);
  return true;
}

unsigned long long FolderBytes(const std::string& hostDir) {
  unsigned long long total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(hostDir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace

std::string SimVolume_Folder(int slot) { return ValidSlot(slot) ? CardFolder(slot) : ""; }

bool SimVolume_Inserted(int slot) {
  return ValidSlot(slot) && ::access(Root_Path(std::string("/sys/block/") + kSlots[slot].disk).c_str(), F_OK) == 0;
}

bool SimVolume_Insert(int slot, bool partitioned, std::string* error) {
  if (!ValidSlot(slot)) {
    if (error) *error = "no such slot";
    return false;
  }
  if (SimVolume_Inserted(slot)) {
    if (error) *error = "a card is in the slot already";
    return false;
  }
  const Slot& s = kSlots[slot];
  std::error_code ec;
  fs::create_directories(Root_Path(CardFolder(slot)), ec);
  fs::create_directories(Root_Path("/dev"), ec);
  // The device nodes first, then the "/sys/block" entry in one rename: whoever
  // sees the disk finds its partition and nodes complete.
  const std::string block = Root_Path(std::string("/sys/block/") + s.disk);
  const std::string staged = Root_Path(std::string("/sys/.") + s.disk + ".new");
  fs::remove_all(staged, ec);
  fs::create_directories(staged, ec);
  fs::create_directories(Root_Path("/sys/block"), ec);
  if (partitioned) {
    fs::create_directories(staged + "/" + s.part, ec);
    std::ofstream(Root_Path(std::string("/dev/") + s.part)) << CardFolder(slot) << "\n";
    std::ofstream(Root_Path(std::string("/dev/") + s.disk)) << "\n";  // the whole disk holds no file system
  } else {
    std::ofstream(Root_Path(std::string("/dev/") + s.disk)) << CardFolder(slot) << "\n";
  }
  fs::rename(staged, block, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

bool SimVolume_Remove(int slot, std::string* error) {
  if (!ValidSlot(slot) || !SimVolume_Inserted(slot)) {
    if (error) *error = "the slot is empty";
    return false;
  }
  const Slot& s = kSlots[slot];
  std::error_code ec;
  // The "/sys/block" entry leaves in one rename, before the nodes.
  const std::string gone = Root_Path(std::string("/sys/.") + s.disk + ".gone");
  fs::remove_all(gone, ec);
  fs::rename(Root_Path(std::string("/sys/block/") + s.disk), gone, ec);
  fs::remove_all(gone, ec);
  fs::remove(Root_Path(std::string("/dev/") + s.disk), ec);
  fs::remove(Root_Path(std::string("/dev/") + s.part), ec);
  // The mount point stays linked until the controller notices and unmounts it.
  return true;
}

void SimVolume_SetCapacity(int slot, unsigned long long bytes) {
  if (!ValidSlot(slot)) return;
  const std::string p = Root_Path(CardFolder(slot) + ".capacity");
  std::error_code ec;
  fs::create_directories(Root_Path("/sim/cards"), ec);
  if (bytes == 0) fs::remove(p, ec);
  else std::ofstream(p) << bytes << "\n";
}

void SimVolume_AdjustSpace(int slot, struct statvfs* sv) {
  if (!ValidSlot(slot) || !sv || sv->f_bsize == 0) return;
  const std::string cap = ReadText(Root_Path(CardFolder(slot) + ".capacity"));
  if (cap.empty()) return;
  const unsigned long long limit = std::strtoull(cap.c_str(), nullptr, 10);
  const unsigned long long used = FolderBytes(Root_Path(CardFolder(slot)));
  // A card smaller than a block still has that block: no blocks at all would read
  // as a failed space query, which the card manager shows as the card's status.
  sv->f_blocks = static_cast<fsblkcnt_t>((limit + sv->f_bsize - 1) / sv->f_bsize);
  sv->f_bfree = sv->f_bavail = static_cast<fsblkcnt_t>(used >= limit ? 0 : (limit - used) / sv->f_bsize);
}

bool SimVolume_Fits(const char* device, unsigned long long bytes) {
  const std::string card = DeviceCard(device ? device : "");
  if (card.empty()) return true;
  const std::string cap = ReadText(Root_Path(card + ".capacity"));
  if (cap.empty()) return true;
  const unsigned long long limit = std::strtoull(cap.c_str(), nullptr, 10);
  return FolderBytes(Root_Path(card)) + bytes <= limit;
}

bool SimVolume_Command(const CmdArgs& argv, const char*, int* status) {
  const std::string& prog = argv[0];
  if (prog == "mount") {
    // mount [-t vfat] [-o options] device mountpoint
    std::vector<std::string> pos;
    bool remount = false;
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == "-t" || argv[i] == "-o") {
        if (i + 1 < argv.size() && argv[i] == "-o" && argv[i + 1].find("remount") != std::string::npos) remount = true;
        ++i;
      } else {
        pos.push_back(argv[i]);
      }
    }
    if (pos.size() != 2) return false;
    if (remount) {
      *status = (::access(Root_Path(pos[1]).c_str(), F_OK) == 0 && !DeviceCard(pos[0]).empty()) ? 0 : 32;
    } else {
      *status = Mount(pos[0], pos[1]) ? 0 : 32;
    }
    return true;
  }
  if (prog == "umount") {
    const std::string& mp = argv.back();
    if (!MountPoint(mp)) return false;
    *status = Unmount(mp) ? 0 : 32;
    return true;
  }
  if (prog == "mkfs.vfat") {
    const std::string& device = argv.back();
    const std::string card = DeviceCard(device);
    if (card.empty()) {
      *status = 1;
      return true;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root_Path(card), ec)) fs::remove_all(e.path(), ec);
    *status = ec ? 1 : 0;
    return true;
  }
  return false;
}

int SimVolume_CardCommand(int argc, const char* const* argv, std::string* message) {
  // card insert|remove sd|usb [--whole-disk], card capacity sd|usb BYTES
  static const char kUsage[] = "usage: card insert|remove sd|usb [--whole-disk] | card capacity sd|usb BYTES";
  if (argc < 2) {
    *message = kUsage;
    return 2;
  }
  const std::string verb = argv[0], which = argv[1];
  const int slot = which == "sd" ? 0 : which == "usb" ? 1 : -1;
  if (verb == "capacity") {
    char* end = nullptr;
    const unsigned long long bytes = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
    if (slot < 0 || argc != 3 || !end || *end || argv[2][0] == '-') {
      *message = kUsage;
      return 2;
    }
    SimVolume_SetCapacity(slot, bytes);
    *message = "capacity " + which + ": " + (bytes ? std::to_string(bytes) + " bytes" : std::string("no limit"));
    return 0;
  }
  const bool whole = argc > 2 && std::strcmp(argv[2], "--whole-disk") == 0;
  if (slot < 0 || (verb != "insert" && verb != "remove")) {
    *message = kUsage;
    return 2;
  }
  std::string err;
  const bool ok = verb == "insert" ? SimVolume_Insert(slot, !whole, &err) : SimVolume_Remove(slot, &err);
  *message = ok ? verb + " " + which + ": done" : verb + " " + which + ": " + err;
  return ok ? 0 : 1;
}
