#include "platform/keptfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "platform/rootpath.h"

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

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

std::string Stored_RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string s = r;
  std::free(r);
  return s;
}

namespace {

// The folder as it really is and the name in it.
bool Place(const std::string& path, std::string* dir, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  *name = p.substr(slash + 1);
  *dir = Stored_RealPath(slash == 0 ? "/" : p.substr(0, slash));
  return !dir->empty() && !name->empty() && *name != "." && *name != "..";
}

// The flash volume's folder or a folder above it, by whatever name or link: removing
// or moving it takes every kept file with it. A link named as itself is moved or
// removed alone; named as a folder ("link/") it leads there.
bool HoldsKept(const std::string& path, const std::string& dir, const std::string& name, const std::string& cfg) {
  const std::string at = dir + "/" + name;
  struct stat st {};
  if (!path.ends_with('/') && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  const std::string real = Stored_RealPath(at);
  if (real.empty()) return false;
  return real == cfg || cfg.starts_with(real.back() == '/' ? real : real + "/");
}

}  // namespace

StoredOwner Stored_KeptBy(const std::string& hostPath) {
  const std::string cfg = Stored_RealPath(Root_Path("/mnt/cfg"));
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
