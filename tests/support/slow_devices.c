// Preloaded into a controller under test (or linked into a test binary): writes behind a
// busy disk. While the file that SLOW_DEVICE_FILE names holds a number, every call that
// changes a file below one of the host paths SLOW_DEVICE_PATHS names (colon-separated)
// waits that many milliseconds first: an open that makes or empties it, a write, a
// rename over it, a new folder or link, a removal. The file is read again as the wait goes on (0 ends it).
// Each wait adds its path as a line to "<that file>.held": a test knows what was held.
#include "slow_shim.h"

#include <stdarg.h>
#include <sys/stat.h>

// Whether this process is slowed at all (a test in the process sets the variables itself).
static int Active(void) {
  return getenv("SLOW_DEVICE_PATHS") && getenv("SLOW_DEVICE_FILE") && Shim_Slowed();
}

// Whether the host path lies below (or is) one of the paths named.
static int Below(const char* path) {
  const char* list = getenv("SLOW_DEVICE_PATHS");
  for (const char* p = list; p && *p;) {
    const char* end = strchr(p, ':');
    const size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n > 0 && strncmp(path, p, n) == 0 && (path[n] == '/' || path[n] == '\0')) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

static void MarkHeld(const char* control, void* path) {
  char held[4096];
  if (snprintf(held, sizeof held, "%s.held", control) >= (int)sizeof held) return;
  FILE* f = fopen(held, "ae");
  if (!f) return;
  fprintf(f, "%s\n", (const char*)path);
  fclose(f);
}

static void HoldPath(const char* path) {
  if (Below(path)) Shim_Hold(getenv("SLOW_DEVICE_FILE"), MarkHeld, (void*)path);
}

// A path relative to a folder's descriptor (or the working folder) made whole.
static void HoldAt(int dirfd, const char* path) {
  if (!path || !Active()) return;
  char dir[4096] = "", whole[8192];
  if (path[0] != '/') {
    if (dirfd == AT_FDCWD) {
      if (!getcwd(dir, sizeof dir)) return;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = readlink(link, dir, sizeof dir - 1);
      if (n <= 0) return;
      dir[n] = '\0';
    }
  }
  snprintf(whole, sizeof whole, "%s%s%s", dir, dir[0] ? "/" : "", path);
  HoldPath(whole);
}

static void HoldFd(int fd) {
  if (!Active()) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  HoldPath(path);
}

// An open that makes or empties a file changes it; one that only opens it for writing
// waits with its writes.
static int Changes(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

// The mode argument, there when the flags create a file.
#define OPEN_MODE(flags, mode)           \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list ap;                          \
    va_start(ap, flags);                 \
    mode = va_arg(ap, mode_t);           \
    va_end(ap);                          \
  }

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  if (Changes(flags)) HoldAt(AT_FDCWD, path);
  return ((int (*)(const char*, int, ...))Shim_Real("open"))(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  if (Changes(flags)) HoldAt(AT_FDCWD, path);
  return ((int (*)(const char*, int, ...))Shim_Real("open64"))(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  if (Changes(flags)) HoldAt(dirfd, path);
  return ((int (*)(int, const char*, int, ...))Shim_Real("openat"))(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  if (Changes(flags)) HoldAt(dirfd, path);
  return ((int (*)(int, const char*, int, ...))Shim_Real("openat64"))(dirfd, path, flags, mode);
}
ssize_t write(int fd, const void* data, size_t n) {
  HoldFd(fd);
  return ((ssize_t(*)(int, const void*, size_t))Shim_Real("write"))(fd, data, n);
}
ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
  HoldFd(fd);
  return ((ssize_t(*)(int, const void*, size_t, off_t))Shim_Real("pwrite"))(fd, data, n, at);
}
ssize_t pwrite64(int fd, const void* data, size_t n, off_t at) {
  HoldFd(fd);
  return ((ssize_t(*)(int, const void*, size_t, off_t))Shim_Real("pwrite64"))(fd, data, n, at);
}
int rename(const char* from, const char* to) {
  HoldAt(AT_FDCWD, to);
  return ((int (*)(const char*, const char*))Shim_Real("rename"))(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  HoldAt(toDir, to);
  return ((int (*)(int, const char*, int, const char*))Shim_Real("renameat"))(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  HoldAt(toDir, to);
  return ((int (*)(int, const char*, int, const char*, unsigned))Shim_Real("renameat2"))(fromDir, from, toDir, to,
                                                                                          flags);
}
int unlink(const char* path) {
  HoldAt(AT_FDCWD, path);
  return ((int (*)(const char*))Shim_Real("unlink"))(path);
}
int rmdir(const char* path) {
  HoldAt(AT_FDCWD, path);
  return ((int (*)(const char*))Shim_Real("rmdir"))(path);
}
int mkdir(const char* path, mode_t mode) {
  HoldAt(AT_FDCWD, path);
  return ((int (*)(const char*, mode_t))Shim_Real("mkdir"))(path, mode);
}
int symlink(const char* target, const char* path) {
  HoldAt(AT_FDCWD, path);
  return ((int (*)(const char*, const char*))Shim_Real("symlink"))(target, path);
}
