// File-system services of the embedded RTOS over Linux files on the three
// volumes: drive A: the SD card at "/mnt/USB0", B: the USB stick at "/mnt/USB1",
// Z: the flash volume at "/mnt/cfg". The removable drives are found under
// "/sys/block" and mounted on first use; `BackTsk` publishes their free space.
// Names and status codes are the RTOS file system's own.
#pragma once
#include <dirent.h>

#include "core/types.h"
#include "platform/keptfile.h"

constexpr u32 FX_SUCCESS = 0x00;
constexpr u32 FX_NOT_FOUND = 0x04;
constexpr u32 FX_NOT_A_FILE = 0x05;
constexpr u32 FX_IO_ERROR = 0x06;        // any other failure
constexpr u32 FX_NOT_OPEN = 0x07;
constexpr u32 FX_END_OF_FILE = 0x09;
constexpr u32 FX_NO_MORE_SPACE = 0x0A;   // ENOSPC, EDQUOT, EFBIG: the volume has no room
constexpr u32 FX_ALREADY_CREATED = 0x0B;
// A name the card's FAT volume does not take (Fat_TakesName): refused where it would be made.
constexpr u32 FX_INVALID_NAME = 0x0C;
constexpr u32 FX_INVALID_PATH = 0x0D;
constexpr u32 FX_NOT_DIRECTORY = 0x0E;
constexpr u32 FX_NO_MORE_ENTRIES = 0x0F;
constexpr u32 FX_DIR_NOT_EMPTY = 0x10;
constexpr u32 FX_MEDIA_NOT_OPEN = 0x11;  // drive not mounted or letter unknown
constexpr u32 FX_INVALID_ATTR = 0x19;
constexpr u32 FX_WRITE_PROTECT = 0x23;
constexpr u32 FX_TOO_MANY_FILES = 0x90;  // ENFILE
// A file the controller or its IEC runtime keeps (Stored_KeptBy): written, removed and
// renamed only by the controller itself, never through these calls.
constexpr u32 FX_KEPT_FILE = 0x92;

constexpr u32 FX_READ_ONLY = 0x01;
constexpr u32 FX_SYSTEM = 0x04;
constexpr u32 FX_DIRECTORY = 0x10;
constexpr u32 FX_ARCHIVE = 0x20;

constexpr u32 FX_OPEN_FOR_READ = 0;
constexpr u32 FX_OPEN_FOR_WRITE = 1;
constexpr u32 FX_OPEN_FOR_WRITE_TRUNC = 4;  // any other type appends

constexpr u32 FX_SEEK_BEGIN = 0;
constexpr u32 FX_SEEK_END = 1;
constexpr u32 FX_SEEK_FORWARD = 2;  // from the current position

constexpr int FX_MAX_PATH = 512;
constexpr int FX_DRIVES = 3;

// A drive's current folder: relative to its mount point, ending in "/" unless empty.
struct FX_LOCAL_PATH {
  u8 reserved[92];
  char folder[1028];
};
static_assert(sizeof(FX_LOCAL_PATH) == 1120, "local-path record is 1120 bytes");

struct FX_MEDIA {
  u32 drive;                   // 0, 1 or 2
  FX_LOCAL_PATH* savedPath;    // last record set or restored
  DIR* openFolder;             // folder walked by the entry-find calls
  char openFolderPath[FX_MAX_PATH + 1];
  u32 blockSizeKb;             // after a space query
  u32 totalBlocks;
  u32 multiplier;
  u32 flag;                    // non-zero: ready (read by the data-log status)
  char currentFolder[FX_MAX_PATH + 1];
};

struct FX_FILE {
  int fd;                      // -1 when closed
  u32 open;
  u64 size;
  u64 currentSize;
  u32 drive;                   // the drive it was opened on
};

// Mount records: device, mount point, mounted flag.
struct MntDriveRec {
  char device[16];
  char mountPoint[16];
  u8 mounted;
};
extern MntDriveRec MntDrive[FX_DRIVES];
extern FX_MEDIA Cf_Media, Cf_Media2, Cf_Media3;
// Set while a long file job runs: space queries are turned away and presence checks skipped.
extern volatile u8 FileMutex;

u32 _fxe_file_open(FX_MEDIA* media, FX_FILE* file, const char* name, u32 openType, u32 size = 0);
u32 _fxe_file_create(FX_MEDIA* media, const char* name);
u32 _fxe_file_close(FX_FILE* file);
u32 _fxe_file_read(FX_FILE* file, void* buffer, u32 count, u32* actual);
u32 _fxe_file_write(FX_FILE* file, const void* buffer, u32 count);
u32 _fxe_file_seek(FX_FILE* file, u32 offset);
u32 _fxe_file_relative_seek(FX_FILE* file, u32 offset, u32 from);
u32 _fxe_file_truncate(FX_FILE* file, u32 length);
u32 _fxe_file_delete(FX_MEDIA* media, const char* name);
u32 _fxe_file_rename(FX_MEDIA* media, const char* oldName, const char* newName);
u32 _fxe_directory_rename(FX_MEDIA* media, const char* oldName, const char* newName);
u32 _fxe_directory_create(FX_MEDIA* media, const char* name);
u32 _fxe_directory_delete(FX_MEDIA* media, const char* name);
u32 _fxe_directory_name_test(FX_MEDIA* media, const char* name);
u32 _fxe_file_attributes_read(FX_MEDIA* media, const char* name, u32* attributes);
u32 _fxe_directory_attributes_read(FX_MEDIA* media, const char* name, u32* attributes);
u32 _fxe_file_attributes_set(FX_MEDIA* media, const char* name, u32 attributes);
u32 _fxe_directory_attributes_set(FX_MEDIA* media, const char* name, u32 attributes);
// Entry walks: the out pointers may be null.
u32 _fxe_directory_first_full_entry_find(FX_MEDIA* media, char* name, u32* attributes, u32* size, u32* year,
                                         u32* month, u32* day, u32* hour, u32* minute, u32* second);
u32 _fxe_directory_next_full_entry_find(FX_MEDIA* media, char* name, u32* attributes, u32* size, u32* year,
                                        u32* month, u32* day, u32* hour, u32* minute, u32* second);
u32 _fxe_directory_information_get(FX_MEDIA* media, const char* name, u32* attributes, u32* size, u32* year,
                                   u32* month, u32* day, u32* hour, u32* minute, u32* second);
u32 _fxe_directory_local_path_set(FX_MEDIA* media, FX_LOCAL_PATH* record, const char* path);
u32 _fxe_directory_local_path_restore(FX_MEDIA* media, FX_LOCAL_PATH* record);
u32 _fxe_directory_local_path_get(FX_MEDIA* media, char** out);
u32 _fxe_media_flush(FX_MEDIA* media);
u32 _fxe_media_space_available(FX_MEDIA* media, u32* freeKb);

// The host path a name resolves to on the media (status as the calls give it).
u32 Fx_ResolvePath(FX_MEDIA* media, const char* name, char* out, size_t outSize);
// Who keeps the file a name resolves to, for a refusal's words (FX_KEPT_FILE).
StoredOwner Fx_KeptBy(FX_MEDIA* media, const char* name);

void Cf_Init();
// 3 when the drive is mounted (mounting it when needed), else 0.
int Cf_Check(int drive);
// 1 when the drive is mounted, mounting it when needed; *mountPoint gets its mount point.
int MountDrive(int drive, const char** mountPoint = nullptr);
void UnmountDrive(const char* mountPoint);
// 3 formatted and mounted again, 2 failed, 0 the drive did not mount.
int Cf_Format(void* unused, int drive);
u64 fx_directory_size_get_recursive(void* unused, const char* path, int recurse);

// Body of the forked process that publishes the volumes' free space. Never returns.
void BackTsk();
// One round of it (tests).
void BackTsk_Publish();
