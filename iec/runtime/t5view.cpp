#include "iec/runtime/t5view.h"

#include <pthread.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "core/hdisk.h"
#include "core/savewatch.h"
#include "core/storedfile.h"
#include "iec/runtime/t5host.h"
#include "platform/rootpath.h"

namespace {

pthread_mutex_t g_view = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
thread_local int t_depth = 0;  // this thread's nesting of the lock

// A save taken under the lock: the file's new bytes, or its removal, or item 0's file.
// A save larger than kHeldCopyMax is not copied: its bytes are written beside the file
// at once, from where they are, and only put in its place (synced, renamed) at the
// release. A stop's hot-start image is the whole database (up to 256 MiB): a copy of
// it held while the stop frees the database doubled the stop's memory.
constexpr size_t kHeldCopyMax = 16u << 20;
struct Held {
  std::string path;
  std::vector<u8> bytes;
  bool remove = false;
  bool aside = false;  // the new bytes are in "<path>.tmp"
};
// Touched only by the lock's holder.
std::vector<Held> g_held;
bool g_item0Held = false;

Held* Find(const char* path) {
  for (Held& h : g_held)
    if (h.path == path) return &h;
  return nullptr;
}

// The bytes an earlier save put beside the file are not the file's any more.
void DropAside(Held& h) {
  const SaveUnderWay storage;  // a storage wait, on the pass too: watched as a save is
  if (h.aside) std::remove((Root_Path(h.path) + ".tmp").c_str());
  h.aside = false;
}

// A later save of the same file replaces the earlier one where it stood.
Held& Take(const char* path) {
  if (Held* h = Find(path)) {
    DropAside(*h);
    return *h;
  }
  g_held.push_back(Held{path, {}, false, false});
  return g_held.back();
}

bool Exists(const char* path) {
  struct stat st {};
  return ::stat(Root_Path(path).c_str(), &st) == 0;
}

void Write(const Held& h) {
  const SaveUnderWay storage;  // the removal as the write: storage waits, watched as a save is
  if (h.remove) {
    std::remove(Root_Path(h.path).c_str());
  } else if (!(h.aside ? Hdisk_PutAsideInPlace(h.path.c_str())
                       : Hdisk_WriteFile(h.path.c_str(), {std::span<const u8>(h.bytes)}))) {
    T5EVSTRACE("cannot write %s", h.path.c_str());
  }
}

}  // namespace

void IecView_Lock() {
  pthread_mutex_lock(&g_view);
  ++t_depth;
}

bool IecView_TryLock() {
  if (pthread_mutex_trylock(&g_view) != 0) return false;
  ++t_depth;
  return true;
}

void IecView_Unlock() {
  if (--t_depth > 0) {
    pthread_mutex_unlock(&g_view);
    return;
  }
  std::vector<Held> saves = std::move(g_held);
  g_held.clear();
  const bool item0 = std::exchange(g_item0Held, false);
  pthread_mutex_unlock(&g_view);
  for (const Held& h : saves) Write(h);
  if (item0) T5SaveLadderPgm();  // a failed write is reported by the save itself
}

bool IecView_Save(const char* path, std::span<const u8> bytes) {
  if (t_depth == 0) return Hdisk_WriteFile(path, {bytes});
  Held& h = Take(path);
  h.remove = false;
  if (bytes.size() <= kHeldCopyMax) {
    h.bytes.assign(bytes.begin(), bytes.end());
    return true;
  }
  std::vector<u8>().swap(h.bytes);
  h.aside = Hdisk_WriteAside(path, {bytes});
  if (h.aside) return true;
  // Not written: the file stays as it was, and the caller says so.
  std::erase_if(g_held, [&](const Held& x) { return x.path == path; });
  return false;
}

bool IecView_Remove(const char* path) {
  if (t_depth == 0) {
    const SaveUnderWay storage;  // a storage wait, on the pass too: watched as a save is
    return std::remove(Root_Path(path).c_str()) == 0;
  }
  const Held* before = Find(path);
  const bool was = before ? !before->remove : Exists(path);
  Held& h = Take(path);
  std::vector<u8>().swap(h.bytes);
  h.remove = true;
  return was;
}

void IecView_Replaced(const char* path) {
  if (t_depth == 0) return;
  std::erase_if(g_held, [&](Held& h) {
    if (h.path != path) return false;
    DropAside(h);
    return true;
  });
}

void IecView_SaveItem0() {
  if (t_depth == 0) {
    T5SaveLadderPgm();
    return;
  }
  g_item0Held = true;
}

FILE* IecView_OpenRead(const char* path) { return IecView_OpenRead(path, kStoredFileMax); }

FILE* IecView_OpenRead(const char* path, size_t bound) {
  const Held* h = t_depth > 0 ? Find(path) : nullptr;
  if (!h) return Stored_FopenRead(Root_Path(path), bound);
  if (h->remove) return nullptr;
  if (h->aside) return Stored_FopenRead(Root_Path(path) + ".tmp", bound);
  // An empty buffer cannot be opened for reading: a stream with nothing to read instead.
  if (h->bytes.empty()) return fmemopen(nullptr, 1, "w+");
  return fmemopen(const_cast<u8*>(h->bytes.data()), h->bytes.size(), "r");
}
