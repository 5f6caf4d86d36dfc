#include "sim/devfiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/types.h"

namespace {

struct DevFile {
  std::string data;  // the latest text handed over
  timespec mtime{};
  bool stamped = false;
  u64 handed = 0;   // number of the latest text handed over
  u64 written = 0;  // number of the text the file holds
};

// The lock is held for copies only, never across a write to the disk.
struct DeviceThread {
  std::mutex lock;
  std::condition_variable work, settled;
  std::map<std::string, DevFile> files;
  u64 numbered = 0;
  bool running = false;
};

std::atomic<DeviceThread*> g_board{nullptr};
// Set while this thread holds the lock: a signal handler that interrupted it and hands
// a text over (the crash panel's countdown) writes the file itself instead of waiting
// for the lock its own thread holds.
thread_local bool t_holding = false;

// The file's text written beside it and renamed over it (a reader finds one whole text).
void WriteWhole(const std::string& path, std::string_view data, const timespec* mtime) {
  const size_t slash = path.rfind('/');
  const std::string next = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = true;
  for (size_t at = 0; ok && at < data.size();) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  if (ok && mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
    ok = ::futimens(fd, times) == 0;
  }
  ::close(fd);
  if (!ok || ::rename(next.c_str(), path.c_str()) != 0) ::unlink(next.c_str());
}

bool AllWritten(const DeviceThread& b) {
  for (const auto& [path, f] : b.files)
    if (f.handed != f.written) return false;
  return true;
}

void Run(DeviceThread* b) {
  std::unique_lock<std::mutex> lock(b->lock);
  for (;;) {
    b->work.wait(lock, [&] { return !AllWritten(*b); });
    for (auto& [path, f] : b->files) {
      if (f.handed == f.written) continue;
      const std::string where = path, data = f.data;
      const timespec mtime = f.mtime;
      const bool stamped = f.stamped;
      const u64 number = f.handed;
      lock.unlock();
      WriteWhole(where, data, stamped ? &mtime : nullptr);
      lock.lock();
      // Entries are never erased: `f` still stands.
      f.written = number;
    }
    if (AllWritten(*b)) b->settled.notify_all();
  }
}

DeviceThread& Board() {
  DeviceThread* b = g_board.load();
  if (b) return *b;
  static const bool forkForgets = [] {
    // A forked child has no device thread, and the lock may have been held by a thread
    // it does not have: it starts afresh (what it was handed stays the parent's).
    ::pthread_atfork(nullptr, nullptr, [] { g_board.store(new DeviceThread); });
    return true;
  }();
  (void)forkForgets;
  DeviceThread* made = new DeviceThread;
  if (!g_board.compare_exchange_strong(b, made)) {
    delete made;
    return *b;
  }
  return *made;
}

// Started with the first text. Its exit handler lets what was handed over reach the
// files before the process ends normally.
void StartThread(DeviceThread& b) {
  if (b.running) return;
  b.running = true;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(Run, &b).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  static const bool settleAtExit = [] {
    std::atexit([] { SimDevFile_Settle(5000); });
    return true;
  }();
  (void)settleAtExit;
}

}  // namespace

void SimDevFile_Write(const std::string& path, std::string_view data, const timespec* mtime) {
  if (t_holding) {
    WriteWhole(path, data, mtime);
    return;
  }
  DeviceThread& b = Board();
  {
    std::lock_guard<std::mutex> lock(b.lock);
    t_holding = true;
    DevFile& f = b.files[path];
    f.data.assign(data.data(), data.size());
    f.stamped = mtime != nullptr;
    if (mtime) f.mtime = *mtime;
    f.handed = ++b.numbered;
    StartThread(b);
    t_holding = false;
  }
  b.work.notify_one();
}

bool SimDevFile_Read(const std::string& path, std::string* out, size_t max) {
  if (!t_holding) {
    DeviceThread& b = Board();
    std::lock_guard<std::mutex> lock(b.lock);
    const auto it = b.files.find(path);
    if (it != b.files.end() && it->second.handed != it->second.written) {
      *out = it->second.data.substr(0, max);
      return true;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(max, '\0');
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(fd, out->data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

bool SimDevFile_Settle(int ms) {
  if (t_holding) return false;
  DeviceThread& b = Board();
  std::unique_lock<std::mutex> lock(b.lock);
  return b.settled.wait_for(lock, std::chrono::milliseconds(ms), [&] { return AllWritten(b); });
}
