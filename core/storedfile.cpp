#include "core/storedfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/console_note.h"
#include "core/rootpath.h"
#include "core/savewatch.h"

namespace {

// Told once: a start reads some files more than once.
void PassedOver(const std::string& path, const std::string& why) {
  static std::mutex m;
  static std::vector<std::string> told;
  const std::string line = path.substr(path.rfind('/') + 1) + " is not a small regular file (" + why + "): passed over";
  {
    std::lock_guard<std::mutex> lock(m);
    if (std::find(told.begin(), told.end(), line) != told.end()) return;
    told.push_back(line);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

int Stored_OpenRead(const std::string& hostPath, size_t maxBytes) {
  // Non-blocking so that a FIFO without a writer cannot hold the open.
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    why = S_ISFIFO(st.st_mode) ? "a FIFO"
          : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
          : S_ISDIR(st.st_mode) ? "a folder"
                                : "a special file";
  else if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    why = std::to_string(st.st_size) + " bytes, more than the " + std::to_string(maxBytes) +
          " the controller stores there";
  if (!why.empty()) {
    ::close(fd);
    PassedOver(hostPath, why);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::FILE* Stored_FopenRead(const std::string& hostPath, size_t maxBytes) {
  const int fd = Stored_OpenRead(hostPath, maxBytes);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) ::close(fd);
  return f;
}

void Stored_SyncFolder(const std::string& hostDir) {
  const int fd = ::open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Save_Fsync(fd);
  ::close(fd);
}

void Stored_SyncFiles(const std::string& hostDir) {
  if (DIR* d = ::opendir(hostDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) Save_Fsync(fd);
      ::close(fd);
    }
    ::closedir(d);
  }
  Stored_SyncFolder(hostDir);
}

namespace {

StoredOwner OwnerOf(std::string_view name) {
  // Temporary, new and download copies are the file's own: a start or the download
  // completes or drops them.
  for (std::string_view tail : {".tmp", ".new", ".load"})
    if (EndsWith(name, tail) && name.size() > tail.size()) {
      const StoredOwner o = OwnerOf(name.substr(0, name.size() - tail.size()));
      if (o != StoredOwner::None) return o;
    }
  if (name == "t5.cod") return StoredOwner::IecCode;
  static constexpr std::array<std::string_view, 9> kIec = {"t5.upd",     "t5.hot",     "t5.ret",     "t5info.txt",
                                                           "t5_bkp.ret", "sp5ftr.tmp", "sp5ftw.tmp", "t5.log",
                                                           "t5.old.log"};
  for (std::string_view n : kIec)
    if (name == n) return StoredOwner::IecRuntime;
  static constexpr std::array<std::string_view, 7> kController = {
      "program.commit", "saved.dat", "damaged.lst", "oeminfo", "logfile", "tinyimge.bin", "mplayer"};
  for (std::string_view n : kController)
    if (name == n) return StoredOwner::Controller;
  // The program files and the register, calibration and backup records.
  if (EndsWith(name, ".pgm") || EndsWith(name, ".dta")) return StoredOwner::Controller;
  return StoredOwner::None;
}

}  // namespace

// In any case: the volumes' file API finds a name in any case, so "CONFIG.PGM" may
// stand for the stored program.
StoredOwner Stored_Owner(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return OwnerOf(lower);
}

namespace {

std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string s = r;
  std::free(r);
  return s;
}

// The folder as it really is and the name in it.
bool Place(const std::string& path, std::string* dir, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  *name = p.substr(slash + 1);
  *dir = RealPath(slash == 0 ? "/" : p.substr(0, slash));
  return !dir->empty() && !name->empty() && *name != "." && *name != "..";
}

// The flash volume's folder or a folder above it, by whatever name or link: removing
// or moving it takes every kept file with it. A link named as itself is moved or
// removed alone; named as a folder ("link/") it leads there.
bool HoldsKept(const std::string& path, const std::string& dir, const std::string& name, const std::string& cfg) {
  const std::string at = dir + "/" + name;
  struct stat st {};
  if (!path.ends_with('/') && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  const std::string real = RealPath(at);
  if (real.empty()) return false;
  return real == cfg || cfg.starts_with(real.back() == '/' ? real : real + "/");
}

}  // namespace

StoredOwner Stored_KeptBy(const std::string& hostPath) {
  const std::string cfg = RealPath(Root_Path("/mnt/cfg"));
  if (cfg.empty()) return StoredOwner::None;
  std::string dir, name;
  if (!Place(hostPath, &dir, &name)) return StoredOwner::None;
  if (HoldsKept(hostPath, dir, name, cfg)) return StoredOwner::Controller;
  // A link is followed, also one that leads nowhere yet: writing it would make its target.
  for (int hops = 0; hops < 16; ++hops) {
    if (dir == cfg)
      if (const StoredOwner o = Stored_Owner(name); o != StoredOwner::None) return o;
    const std::string at = dir + "/" + name;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return StoredOwner::None;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
      if (n <= 0) return StoredOwner::None;
      target[n] = 0;
      if (!Place(target[0] == '/' ? std::string(target) : dir + "/" + target, &dir, &name)) return StoredOwner::None;
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return StoredOwner::None;
    // A second name of a kept file is that file.
    StoredOwner owner = StoredOwner::None;
    if (DIR* d = ::opendir(cfg.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const StoredOwner o = Stored_Owner(e->d_name);
        struct stat kept {};
        if (o != StoredOwner::None && ::fstatat(::dirfd(d), e->d_name, &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
            kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) {
          owner = o;
          break;
        }
      }
      ::closedir(d);
    }
    return owner;
  }
  return StoredOwner::None;
}
