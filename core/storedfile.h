// The controller's stored files: which names are its own, and how one is opened.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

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

// Who keeps a name of "/mnt/cfg" (its temporary, new and download copies included).
enum class StoredOwner { None, Controller, IecCode, IecRuntime };
StoredOwner Stored_Owner(std::string_view name);
// Who keeps the file at a host path, as every way in that writes, removes or renames
// files names it (the programming link's and the IEC link's file services, the card
// manager, the application's file functions, the web server): a name of the flash
// volume's folder as it really is, a link that leads to one, or a second name (a hard
// link) of a kept file, and the folder that holds them (the volume's own folder or one
// above it, reached by any name or link), which no way in removes or moves. None when
// a way in may write it.
StoredOwner Stored_KeptBy(const std::string& hostPath);
