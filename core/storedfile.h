// The controller's stored files: how one is opened for reading and how a change is synced.
// Which names are kept, and by whom: platform/keptfile.h.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// Opens a stored file for reading (close-on-exec) only when it is what the controller
// writes: a regular file of at most `maxBytes`. Anything else (a FIFO, a device, a
// folder, a link to one, a file too large) would block or stall the start: it is passed
// over, and the console says which and why. -1 when missing or passed over.
int Stored_OpenRead(const std::string& hostPath, size_t maxBytes);
// Bounds: a record of a few values, and anything the controller stores (its largest
// file, the program pair, is a few MB).
constexpr size_t kStoredRecordMax = 4096, kStoredFileMax = 16u << 20;

// The same for a stream ("rb"); null when missing or passed over.
std::FILE* Stored_FopenRead(const std::string& hostPath, size_t maxBytes);

// Syncs what changed in one folder (a file removed or renamed) without waiting on
// every dirty page of the machine, as a sync() would.
void Stored_SyncFolder(const std::string& hostDir);
// Syncs every regular file of a folder (not its subfolders) and the folder: what a
// copy into it wrote.
void Stored_SyncFiles(const std::string& hostDir);
