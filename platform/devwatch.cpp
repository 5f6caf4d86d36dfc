/*
 * Remembers for each asked path whether something happened to it since the last question. On the
 * host a path gets one entry in g_watches, and its index is the handle, so entries are appended
 * and not removed. Inotify events wait in one shared descriptor until a question finds it ready;
 * Drain then turns them into changed flags, and the question clears its own flag.
 */
#include "platform/devwatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/pollset.h"

namespace {

struct Watch {
  std::string path;
  int wd;
  std::string name;  // the file in the watched folder; empty: anything in it
  bool changed;
};

#if CONTROLLER_HOST
int g_fd = -1;
std::vector<Watch> g_watches;

// Files in one folder share a watch descriptor, so the name tells them apart. An event without a
// name marks each watch on that descriptor.
void Mark(int wd, const char* name) {
  for (Watch& w : g_watches) {
    if (w.wd == wd && (w.name.empty() || !name || w.name == name)) w.changed = true;
  }
}

void Drain() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(g_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->mask & IN_Q_OVERFLOW) {
        // Events were lost, so any path may have changed.
        for (Watch& w : g_watches) w.changed = true;
      } else {
        Mark(e->wd, e->len ? e->name : nullptr);
      }
      // Records vary in length, as the name follows the fixed part.
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  PollSet_Drained(g_fd);
}

int Add(const std::string& path) {
  if (g_fd < 0) {
    g_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_fd >= 0) PollSet_Add(g_fd);
  }
  // A path that cannot be watched is remembered too, so it is not tried again.
  g_watches.push_back(Watch{path, -1, "", true});
  if (g_fd < 0) return static_cast<int>(g_watches.size() - 1);
  // The folder is watched, so a file replaced by a rename is seen too.
  constexpr u32 kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;
  Watch& w = g_watches.back();
  w.wd = ::inotify_add_watch(g_fd, path.c_str(), kMask | IN_ONLYDIR);
  // Not a folder that can be watched: for "/run/a" the parent "/run" is watched and "a" becomes
  // the filter.
  if (w.wd < 0) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      w.wd = ::inotify_add_watch(g_fd, slash == 0 ? "/" : path.substr(0, slash).c_str(), kMask);
      w.name = path.substr(slash + 1);
    }
  }
  return static_cast<int>(g_watches.size() - 1);
}
#endif

}  // namespace

int DevWatch_Handle(const std::string& path) {
#if CONTROLLER_HOST
  for (size_t i = 0; i < g_watches.size(); ++i) {
    if (g_watches[i].path == path) return static_cast<int>(i);
  }
  return Add(path);
#else
  (void)path;
  return -1;
#endif
}

bool DevWatch_ChangedAt(int handle) {
#if CONTROLLER_HOST
  if (handle < 0 || static_cast<size_t>(handle) >= g_watches.size()) return true;
  if (g_watches[static_cast<size_t>(handle)].wd < 0) return true;
  switch (PollSet_Input(g_fd)) {
    case PollSeen::Idle: break;
    case PollSeen::Ready: Drain(); break;
    case PollSeen::Unknown:
      Drain();
      g_watches[static_cast<size_t>(handle)].changed = true;  // no poll lately: read as before
      break;
  }
  Watch& w = g_watches[static_cast<size_t>(handle)];
  // The flag belongs to the path, so of two readers sharing it the first to ask takes the change.
  const bool changed = w.changed;
  w.changed = false;
  return changed;
#else
  (void)handle;
  return true;
#endif
}

bool DevWatch_Changed(const std::string& path) { return DevWatch_ChangedAt(DevWatch_Handle(path)); }
