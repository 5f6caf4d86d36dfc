// File API of the removable volumes (SD card A:, USB stick B:) and the flash
// volume (Z:) for the card manager and the screens. Paths take an optional drive
// letter and "\" or "/" separators; every call answers a CfStatus code.
#pragma once
#include <string>

#include "core/types.h"
#include "platform/fx_api.h"

// Status codes (the screens show a message for each).
constexpr i16 CF_OK = 0;
constexpr i16 CF_EOF = -1;
constexpr i16 CF_BAD_FORMAT = 1;
constexpr i16 CF_NO_CARD = 2;
constexpr i16 CF_INITIALISING = 4;
constexpr i16 CF_MEDIA_ERROR = 5;
constexpr i16 CF_NOT_FOUND = 66;
constexpr i16 CF_BAD_FILE = 73;
constexpr i16 CF_PROTECTED = 77;
constexpr i16 CF_EXISTS = 81;
constexpr i16 CF_BUSY = 82;
constexpr i16 CF_INVALID = 86;
constexpr i16 CF_WRITE_FAILED = 92;
constexpr i16 CF_TOO_DEEP = 96;

// Status of the last call and the emulation's raw status behind it.
extern i16 CfStatus;
extern u32 CfResult;
// Set while a format or tree-removal job holds a removable volume.
extern volatile unsigned long RmFormatOpsThreadId;

// Open modes (bit mask): 0 read, 1 append, 2/4/8 create anew, 8 also system + archive.
constexpr u32 CF_MODE_READ = 0, CF_MODE_APPEND = 1, CF_MODE_CREATE = 2, CF_MODE_CREATE_SYS = 8;

// A directory walk's record, owned by the caller.
struct CfSearch {
  char name[512];     // as stored
  char base[256];     // name part before the first ".", upper case (a folder: whole name)
  char ext[15];       // after the first ".", upper case, at most 14 characters
  u8 attributes;      // FX_READ_ONLY .. FX_ARCHIVE, 0x10 folder
  u16 time;           // hour << 11 | minute << 5 | second / 2
  u16 date;           // (year - 1980) << 9 | month << 5 | day
  u32 size;
  // Walk state: the pattern and the folder current before the walk.
  int media;
  char patBase[256];
  char patExt[15];
  char savedFolder[FX_MAX_PATH + 1];
  bool active;
};

// A parsed path: media index (0 A:, 1 B:, 2 Z:), folder part, name and extension.
struct CfPath {
  int media = 0;
  bool letter = false;
  std::string folder;  // up to and including the last separator ("" none)
  std::string name;    // upper case
  std::string ext;     // upper case
  std::string rawName; // the name as given (before upper-casing)
  // Folder + name[.ext] without the letter, "\" turned into "/".
  std::string Fx() const;
  std::string FxRaw() const;
};
// 0 on success, CF_INVALID for an unparsable path or a name starting with "." that is
// neither "." nor "..". `drive` (-1 none) picks the media when the path has no letter.
i16 CF_PathParse(const char* path, int drive, CfPath* out);
FX_MEDIA* CF_Media(int media);

// Translation of the emulation's status and of the volume state.
i16 CfStatusFrom(u32 fxStatus, int drive);
i16 CfStateDecode(int state);
// The words every user of the card shows for a status (the card's and the file
// system's codes), null for others.
const char* CF_StatusText(i32 code);
// Pattern match of one name part or extension ("?" any one, "*" the rest).
bool CfPatternCmp(const char* pattern, const char* name);

i16 CF_Init();
i16 CF_GetStatus(int drive);
i16 CF_FormatCard(int drive);
i16 CF_Open(FX_FILE* file, const char* path, u32 mode);
i16 CF_Read(FX_FILE* file, void* buffer, u32 count, u32* actual);
i16 CF_Write(FX_FILE* file, const void* buffer, u32 count, u32* actual);
i16 CF_Close(FX_FILE* file);
i16 CF_Size(FX_FILE* file, u32* size);
i16 CF_RenameFile(int drive, const char* oldPath, const char* newPath);
i16 CF_DeleteFile(int drive, const char* pattern);
i16 CF_MakeDir(int drive, const char* path);
i16 CF_RemoveDir(int drive, const char* path);
i16 CF_ChangeDir(int drive, const char* path);
i16 CF_GetFirst(int drive, CfSearch* s, const char* pattern);
i16 CF_GetNext(int drive, CfSearch* s);
i16 CF_GetDone(int drive, CfSearch* s);
i16 CF_GetFreeSpace(int drive, u32* totalKb, u32* freeKb);
i16 CF_CopyFile(int drive, const char* source, const char* dest);
// Buffered writes through one shared 512-byte buffer; count 0 flushes. Returns the
// bytes taken, or -1 when a write failed (status in CfResult).
int CfWriteBuffered(FX_FILE* file, const void* bytes, u32 count);
void CfWriteBufferedReset();

// Whole-file replacement: the data go to a temporary file beside the target, which
// is synced and then renamed over it, so a power cut leaves the old or the new file.
struct CfAtomicFile {
  FX_FILE file{-1, 0, 0, 0, 0};
  std::string target;  // host path
  std::string temp;    // host path
};
i16 CF_AtomicBegin(CfAtomicFile* f, const char* path, bool mustBeNew);
i16 CF_AtomicCommit(CfAtomicFile* f);
void CF_AtomicAbort(CfAtomicFile* f);
// True for a file marked "system" through this API (plain host files never are).
bool CF_IsSystemFile(FX_MEDIA* media, const std::string& fxName);
// Host path of a card path ("" when it does not resolve).
std::string CF_HostPath(const char* path, int drive = -1);
