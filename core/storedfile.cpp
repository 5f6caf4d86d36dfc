/*
 * Opens files for reading only when they are regular and within a size limit, and syncs files and
 * folders through Save_Fsync, which puts the wait under the save watch. The check is made on the
 * open descriptor, not on the path, so what was examined is what gets read. A refused file is told
 * once by PassedOver; one that cannot be opened gives -1 in silence.
 */
#include "core/storedfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/console_note.h"
#include "core/savewatch.h"

namespace {

// Told once: a start reads some files more than once.
void PassedOver(const std::string& path, const std::string& why) {
  static std::mutex m;
  static std::vector<std::string> told;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string line = path.substr(path.rfind('/') + 1) + " is not a small regular file (" + why + "): passed over";
  {
    std::lock_guard<std::mutex> lock(m);
    if (std::find(told.begin(), told.end(), line) != told.end()) return;
    told.push_back(line);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  Console_Note(line.c_str());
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
  // fdopen takes over the descriptor only when it succeeds; after a failure it is still ours to
  // close.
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
      // A link fails to open under O_NOFOLLOW and a FIFO cannot block; subfolders, "." and ".."
      // fall out at the S_ISREG test.
      const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) Save_Fsync(fd);
      ::close(fd);
    }
    ::closedir(d);
  }
  // Last, so that the folder's entries are synced after the contents they name.
  Stored_SyncFolder(hostDir);
}
