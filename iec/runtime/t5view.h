// The IEC application as other threads see it, and the saves its replacement holds back.
//
// Whatever replaces or frees the database, the code image, the variable map or the
// binding slots holds the view lock (the main thread, around a start, stop, download,
// change or hot start: never in the scan), and so does every access by IEC name from
// another thread (the web server's), which then never meets a half-made or freed
// application. Recursive: a stop inside a start, or a nested main-loop pass, takes it
// again.
//
// The lock is never held across a save: storage may take up to the save bound, and a
// web client waiting for an IEC name would wait that long. A runtime file written or
// removed under the lock is taken in memory (IecView_Save, IecView_Remove) and written
// when the holder's outermost lock is released, in the order given; a read of such a
// file meanwhile (IecView_OpenRead) reads what was given. One larger than 16 MiB (a
// large application's hot-start image) is not copied: it is written beside the file
// at once and only synced and put in place at the release. A file written without the
// lock held is written at once.
#pragma once
#include <cstdio>
#include <span>

#include "core/types.h"

void IecView_Lock();
// False when another thread holds it: the caller goes on without the application.
bool IecView_TryLock();
// The outermost release writes what was saved under the lock, after letting go of it.
void IecView_Unlock();

struct IecViewLock {
  IecViewLock() { IecView_Lock(); }
  ~IecViewLock() { IecView_Unlock(); }
  IecViewLock(const IecViewLock&) = delete;
  IecViewLock& operator=(const IecViewLock&) = delete;
};

// Replaces the runtime file `path` ("/mnt/cfg/..."): at once without the lock, when it is
// released with it. False only for a write made at once that failed (a held write that
// fails is traced when it is made).
bool IecView_Save(const char* path, std::span<const u8> bytes);
// Removes `path` likewise; true when there was a file (or a held write) to remove.
bool IecView_Remove(const char* path);
// A file that took `path`'s place outside these calls (a download's rename): what was
// held for it is dropped, so the release does not write the older bytes over it.
void IecView_Replaced(const char* path);
// Item 0's file (ladder.pgm) written from the ladder block at the release.
void IecView_SaveItem0();
// Opens `path` for reading as the held saves leave it (null: no such file).
FILE* IecView_OpenRead(const char* path);
// The same for a file larger by design than the stored-file rule's bound: `bound` is
// the largest read from the volume.
FILE* IecView_OpenRead(const char* path, size_t bound);
