/*
 * Gives file access on three volumes (SD card, USB stick, flash volume) through the _fxe_ calls
 * and turns their codes into one set of CF_ statuses. CF_PathParse picks the volume and splits the
 * name; results then pass through FromFx or Done, which leave them in the shared CfResult and
 * CfStatus. Folder walks run as CF_GetFirst, CF_GetNext and CF_GetDone and borrow the volume's
 * current folder, so a volume takes one walk at a time. A whole file is replaced by
 * CF_AtomicBegin, writes, then CF_AtomicCommit or CF_AtomicAbort.
 */
#include "core/cf_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/console_note.h"
#include "core/hdisk.h"
#include "core/savewatch.h"
#include "platform/fatname.h"

// Holds what the last Done was given. Inner calls overwrite it, so a function that cleans up after
// an error calls Done again with its own status.
i16 CfStatus = CF_NO_CARD;
// The file system's own code behind the status. Done does not touch it, so it can be older than
// CfStatus.
u32 CfResult = 0;
volatile unsigned long RmFormatOpsThreadId = 0;

namespace {

// What every user of the card says to the card's and the file system's codes.
struct StatusText {
  i32 code;
  const char* text;
};
constexpr StatusText kStatusTexts[] = {
    {-1, "Attempt to read past file."},
    {2, "Media Card Not Present"},
    {3, "Invalid Type Media Card"},
    {4, "Media Card Initializing"},
    {6, "Operation Suspended"},
    {7, "WAIT - Suspending CF"},
    {66, "Specified file doesn't exist."},
    {73, "Bad file."},
    {77, "Attempt to del/ren open file."},
    {81, "Specified file already exists."},
    {86, "Invalid argument."},
    {88, "Too many open files."},
    {92, "Attempt to write failed."},
    {94, "Sharing violation."},
    {95, "No disk present."},
    {96, "Directory structure corrupt. "},
    {97, "Media task msg lost"},
    {3000, "Failure during FLASH write"},
};


// Indexed by the file system's code: 4 gives 66, 9 gives -1, 11 gives 81. CfStatusFrom handles
// codes beyond index 36 and checks a few special codes before it looks here.
constexpr std::array<i16, 37> CfStatusTable = {
    0,  5,  5,  5,  66, 73, 77, 73, 92, -1, 92, 81, 86, 66, 66, 81, 92, 2,  86,
    86, 86, 86, 86, 86, 86, 86, 5,  5,  5,  5,  5,  5,  5,  5,  5,  92, 86};

// Levels RemoveTree is in at the moment; each of its exits must take back the one it added.
int g_removeDepth = 0;

i16 Done(i16 st) {
  CfStatus = st;
  return st;
}

// A volume without room is told on the console once, when its writes start to
// fail; a write to it that goes through again ends the condition.
std::array<bool, FX_DRIVES> g_full{};

// The flag in g_full keeps a run of failing writes from filling the console: only the first one
// prints. A drive number outside the table is ignored.
void NoRoom(int drive) {
  if (drive < 0 || drive >= FX_DRIVES || g_full[drive]) return;
  g_full[drive] = true;
  static constexpr const char* kName[FX_DRIVES] = {"SD card", "USB stick", "flash volume"};
  char line[96];
  std::snprintf(line, sizeof line, "%s full: writes to it fail (status %d) until there is room", kName[drive],
                CF_WRITE_FAILED);
  Console_Note(line);
}

// File writes go through here rather than straight to _fxe_file_write, because a successful one
// rearms the "full" message for its drive.
u32 FxWrite(FX_FILE* file, const void* bytes, u32 count) {
  const u32 fx = _fxe_file_write(file, bytes, count);
  const int drive = static_cast<int>(file->drive);
  if (fx == FX_NO_MORE_SPACE) NoRoom(drive);
  else if (fx == FX_SUCCESS && drive >= 0 && drive < FX_DRIVES) g_full[drive] = false;
  return fx;
}

// Must get the drive the call really used, since it names the full volume and, for code 144, the
// drive whose state is asked.
i16 FromFx(u32 fx, int drive) {
  CfResult = fx;
  if (fx == FX_NO_MORE_SPACE) NoRoom(drive);
  return Done(CfStatusFrom(fx, drive));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Wild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// FAT time: hours from bit 11, minutes from bit 5, seconds halved. 13:45:31 gives 26624 + 1440 +
// 15 = 28079, so odd seconds are lost.
u16 FatTime(u32 h, u32 m, u32 s) { return static_cast<u16>((h << 11) | (m << 5) | (s / 2)); }
// FAT date: years since 1980 from bit 9, month from bit 5, day. 5 March 2024 gives 22528 + 96 + 5
// = 22629. A year before 1980 is stored as 1980.
u16 FatDate(u32 y, u32 mo, u32 d) { return static_cast<u16>(((y >= 1980 ? y - 1980 : 0) << 9) | (mo << 5) | d); }

// Fills the record's name fields from an entry name.
void SplitEntry(CfSearch* s, const char* name, bool folder) {
  std::snprintf(s->name, sizeof s->name, "%s", name);
  std::string n = name, base = n, ext;
  // Splits at the first dot, as CF_PathParse does, so that names and patterns compare part by
  // part: "log.tar.gz" gives LOG and TAR.GZ. A folder name stays whole in base, and so does a name
  // with a leading dot.
  if (!folder) {
    const size_t dot = n.find('.');
    if (dot != std::string::npos && dot != 0) {
      base = n.substr(0, dot);
      ext = n.substr(dot + 1);
    }
  }
  std::snprintf(s->base, sizeof s->base, "%s", Upper(base).c_str());
  std::snprintf(s->ext, sizeof s->ext, "%s", Upper(ext).substr(0, 14).c_str());
}

}  // namespace

// The host marks a file that this API set to "system" by mode 0700; plain host files
// (written by other programs) are ordinary files whatever their group bits.
bool CF_IsSystemFile(FX_MEDIA* media, const std::string& fxName) {
  char host[FX_MAX_PATH + 256];
  if (Fx_ResolvePath(media, fxName.c_str(), host, sizeof host) != FX_SUCCESS) return false;
  struct stat st {};
  return ::stat(host, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0700;
}

namespace {

// Entries of one folder matching a pattern (collected first: the emulation holds one
// open walk per volume).
struct Entry {
  std::string name;
  u32 attributes;
};
// Returns the status that ended the walk. CF_EXISTS is the normal end, with or without matches;
// anything else is a failure, and the entries found before it are still in the list.
i16 Collect(int drive, const std::string& pattern, std::vector<Entry>* out) {
  CfSearch s{};
  i16 st = CF_GetFirst(drive, &s, pattern.c_str());
  while (st == CF_OK) {
    out->push_back({s.name, s.attributes});
    st = CF_GetNext(drive, &s);
  }
  CF_GetDone(drive, &s);
  return st;
}

// Copies through a temporary file, so an existing target keeps its old content until the commit.
// Both paths need their volume letter unless they lie on volume 0.
i16 CopyOne(const std::string& src, const std::string& dst) {
  FX_FILE in{-1, 0, 0, 0, 0};
  i16 st = CF_Open(&in, src.c_str(), CF_MODE_READ);
  if (st != CF_OK) return st;
  CfAtomicFile out;
  st = CF_AtomicBegin(&out, dst.c_str(), false);
  if (st != CF_OK) {
    CF_Close(&in);
    return st;
  }
  std::array<u8, 1024> buf{};
  for (;;) {
    u32 n = 0;
    st = CF_Read(&in, buf.data(), buf.size(), &n);
    // Both an end-of-file status and a read of zero bytes end the copy as a success.
    if (st == CF_EOF || (st == CF_OK && n == 0)) {
      st = CF_OK;
      break;
    }
    if (st != CF_OK) break;
    u32 w = 0;
    st = CF_Write(&out.file, buf.data(), n, &w);
    if (st != CF_OK) break;
  }
  CF_Close(&in);
  if (st != CF_OK) {
    CF_AtomicAbort(&out);
    // Closing the source has overwritten CfStatus; this puts the copy's own error back.
    return Done(st);
  }
  return CF_AtomicCommit(&out);
}

// Empties the folder depth first and then deletes it; the first error stops the work and leaves
// the rest in place. A path of just "\" is emptied but not deleted. The 17th nested level is
// refused with CF_TOO_DEEP.
i16 RemoveTree(int drive, const std::string& path) {
  if (++g_removeDepth > 16) {
    --g_removeDepth;
    return Done(CF_TOO_DEEP);
  }
  std::string base = path;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  std::vector<Entry> entries;
  i16 st = Collect(drive, base + "*.*", &entries);
  // CF_EXISTS only says that the walk reached its end.
  if (st == CF_EXISTS) st = CF_OK;
  for (const Entry& e : entries) {
    if (st != CF_OK) break;
    if (e.attributes & FX_DIRECTORY) {
      // Skips "." and "..", which would otherwise lead the recursion back into this folder or its
      // parent.
      if (e.name[0] != '.') st = RemoveTree(drive, base + e.name);
    } else if (!(e.attributes & 0x08)) {
      CfPath p;
      CF_PathParse((base + e.name).c_str(), drive, &p);
      FX_MEDIA* m = CF_Media(p.media);
      // The read-only attribute is taken off first so that it does not stop the delete.
      if (e.attributes & FX_READ_ONLY) _fxe_file_attributes_set(m, p.FxRaw().c_str(), 0);
      const u32 fx = _fxe_file_delete(m, p.FxRaw().c_str());
      if (fx != FX_SUCCESS) st = FromFx(fx, drive);
    }
  }
  if (st == CF_OK) {
    std::string self = path;
    while (self.size() > 1 && (self.back() == '\\' || self.back() == '/')) self.pop_back();
    if (self.size() > 1) {
      CfPath p;
      CF_PathParse(self.c_str(), drive, &p);
      FX_MEDIA* m = CF_Media(p.media);
      _fxe_directory_attributes_set(m, p.FxRaw().c_str(), 0);
      const u32 fx = _fxe_directory_delete(m, p.FxRaw().c_str());
      if (fx != FX_SUCCESS) st = FromFx(fx, drive);
    }
  }
  --g_removeDepth;
  return Done(st);
}

}  // namespace

// ---------------------------------------------------------------- names

std::string CfPath::Fx() const {
  // The name to create: last part upper-cased, folder as written. "logs\Run.txt" gives
  // "logs/RUN.TXT" here and "logs/Run.txt" from FxRaw, which the lookups of existing files use.
  std::string s = folder + name;
  // "NAME." keeps its dot: without it, it would name another file.
  if (!ext.empty() || (name != "." && name != ".." && rawName.find('.') != std::string::npos)) s += "." + ext;
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string CfPath::FxRaw() const {
  std::string s = folder + rawName;
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A volume letter overrides drive: B is 1, Z is 2, any other is 0, as is a drive out of range
// without a letter. "Z:\data\Log.csv" gives media 2, folder "\data\", rawName "Log.csv", name
// "LOG" and ext "CSV". A path ending in a separator is accepted with an empty rawName, so callers
// that need a file must test for that.
i16 CF_PathParse(const char* path, int drive, CfPath* out) {
  if (!path) return CF_INVALID;
  std::string p = path;
  *out = CfPath{};
  out->media = (drive >= 0 && drive <= 2) ? drive : 0;
  if (p.size() >= 2 && p[1] == ':') {
    const char l = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    out->media = l == 'B' ? 1 : l == 'Z' ? 2 : 0;
    out->letter = true;
    p.erase(0, 2);
  }
  const size_t sep = p.find_last_of("/\\");
  if (sep != std::string::npos) {
    out->folder = p.substr(0, sep + 1);
    p.erase(0, sep + 1);
  }
  if (out->folder.size() > 511) return CF_INVALID;
  out->rawName = p;
  if (p == "." || p == "..") {
    out->name = p;
    return CF_OK;
  }
  // Apart from "." and "..", a name may not begin with a dot: its part before the dot would be
  // empty.
  if (!p.empty() && p[0] == '.') return CF_INVALID;
  const size_t dot = p.find('.');
  const std::string name = dot == std::string::npos ? p : p.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : p.substr(dot + 1);
  if (name.size() > 255 || ext.size() > 14) return CF_INVALID;
  out->name = Upper(name);
  out->ext = Upper(ext);
  return CF_OK;
}

FX_MEDIA* CF_Media(int media) {
  switch (media) {
    case 1: return &Cf_Media2;
    case 2: return &Cf_Media3;
    default: return &Cf_Media;
  }
}

// Returns an empty string when the path cannot be parsed or resolved, and sets no status itself.
std::string CF_HostPath(const char* path, int drive) {
  CfPath p;
  if (CF_PathParse(path, drive, &p) != CF_OK) return "";
  char host[FX_MAX_PATH + 256];
  if (Fx_ResolvePath(CF_Media(p.media), p.FxRaw().c_str(), host, sizeof host) != FX_SUCCESS) return "";
  return host;
}

// ---------------------------------------------------------------- status

i16 CfStateDecode(int state) {
  switch (state) {
    case 0: return CF_NO_CARD;
    case 1: return CF_INITIALISING;
    case 2: return CF_BAD_FORMAT;
    case 82: return CF_BUSY;
    default: return CF_OK;
  }
}

// Code 144 is answered from the drive's present state instead of the table; a state of
// CF_BAD_FORMAT is then reported as CF_MEDIA_ERROR.
i16 CfStatusFrom(u32 fx, int drive) {
  if (fx == 144) {
    const i16 s = CfStateDecode(Cf_Check(drive));
    return s == CF_BAD_FORMAT ? CF_MEDIA_ERROR : s;
  }
  if (fx == 137) return CF_INVALID;
  if (fx == FX_KEPT_FILE) return CF_PROTECTED;
  if (fx < CfStatusTable.size()) return CfStatusTable[fx];
  return CF_MEDIA_ERROR;
}

// The pattern is expected in upper case, as CF_PathParse makes it; the name may be in either. An
// empty pattern matches every name, so a search for "README" also finds README.TXT. Nothing after
// a '*' is compared: "A*B" matches "AXY".
bool CfPatternCmp(const char* pattern, const char* name) {
  if (!pattern[0] || pattern[0] == '*') return true;
  const size_t n = std::max(std::strlen(pattern), std::strlen(name));
  const size_t plen = std::strlen(pattern), nlen = std::strlen(name);
  for (size_t i = 0; i < n; ++i) {
    const char pc = i < plen ? pattern[i] : 0;
    const char nc = i < nlen ? name[i] : 0;
    if (pc == '*') return true;
    // '?' also matches past the end of the name: "LOG?" fits both LOG1 and LOG.
    if (pc == '?') continue;
    if (pc == nc || pc == std::toupper(static_cast<unsigned char>(nc))) continue;
    return false;
  }
  return true;
}

i16 CF_Init() {
  g_removeDepth = 0;
  g_full = {};
  CfWriteBufferedReset();
  return Done(CF_NO_CARD);
}

i16 CF_GetStatus(int drive) {
  if (drive < 0 || drive > 2) return Done(CF_INVALID);
  // While a format runs, an unmounted card or stick is reported busy rather than missing. Volume 2
  // is left out because CF_FormatCard does not take it.
  if (drive < 2 && RmFormatOpsThreadId && !MntDrive[drive].mounted) return Done(CF_BUSY);
  return Done(CfStateDecode(Cf_Check(drive)));
}

i16 CF_FormatCard(int drive) {
  if (drive < 0 || drive > 1) return Done(CF_INVALID);
  return Done(CfStateDecode(Cf_Format(nullptr, drive)));
}

// ---------------------------------------------------------------- files

i16 CF_Open(FX_FILE* file, const char* path, u32 mode) {
  CfPath p;
  if (CF_PathParse(path, -1, &p) != CF_OK || p.rawName.empty()) return Done(CF_INVALID);
  FX_MEDIA* m = CF_Media(p.media);
  if (mode == CF_MODE_READ) return FromFx(_fxe_file_open(m, file, p.FxRaw().c_str(), FX_OPEN_FOR_READ), p.media);
  if (mode & 0x0E) {
    // Makes way for the new file. The result is ignored because there is often nothing to delete;
    // if the old file stays, the create below reports it.
    _fxe_file_delete(m, p.FxRaw().c_str());
    const std::string name = p.Fx();
    u32 fx = _fxe_file_create(m, name.c_str());
    if (fx != FX_SUCCESS) return FromFx(fx, p.media);
    if (mode & CF_MODE_CREATE_SYS) _fxe_file_attributes_set(m, name.c_str(), FX_SYSTEM | FX_ARCHIVE);
    return FromFx(_fxe_file_open(m, file, name.c_str(), FX_OPEN_FOR_WRITE), p.media);
  }
  // Append: write at the end.
  return FromFx(_fxe_file_open(m, file, p.FxRaw().c_str(), 2), p.media);
}

i16 CF_Read(FX_FILE* file, void* buffer, u32 count, u32* actual) {
  return FromFx(_fxe_file_read(file, buffer, count, actual), static_cast<int>(file->drive));
}

// actual is all or nothing: count after a success, 0 after a failure, never a part.
i16 CF_Write(FX_FILE* file, const void* buffer, u32 count, u32* actual) {
  const u32 fx = FxWrite(file, buffer, count);
  if (actual) *actual = fx == FX_SUCCESS ? count : 0;
  return FromFx(fx, static_cast<int>(file->drive));
}

i16 CF_Close(FX_FILE* file) {
  // The sync has to come before the close, which gives up the descriptor.
  if (file->open && file->fd >= 0) Save_Fsync(file->fd);
  return FromFx(_fxe_file_close(file), static_cast<int>(file->drive));
}

i16 CF_Size(FX_FILE* file, u32* size) {
  if (size) *size = static_cast<u32>(file->size);
  return Done(CF_OK);
}

i16 CF_RenameFile(int drive, const char* oldPath, const char* newPath) {
  CfPath a, b;
  if (CF_PathParse(oldPath, drive, &a) != CF_OK || CF_PathParse(newPath, drive, &b) != CF_OK) return Done(CF_INVALID);
  // A rename cannot move a file between volumes; CF_CopyFile is the way across.
  if (a.media != b.media || a.rawName.empty() || b.rawName.empty()) return Done(CF_INVALID);
  FX_MEDIA* m = CF_Media(a.media);
  u32 attr = 0;
  if (_fxe_directory_attributes_read(m, a.FxRaw().c_str(), &attr) == FX_SUCCESS && (attr & FX_DIRECTORY))
    return FromFx(_fxe_directory_rename(m, a.FxRaw().c_str(), b.Fx().c_str()), a.media);
  return FromFx(_fxe_file_rename(m, a.FxRaw().c_str(), b.Fx().c_str()), a.media);
}

// Deletes the files that match and passes over folders, volume labels and system files. One
// deletion is enough for a good status, even if other matches were refused; only with none deleted
// does the last refusal come back, or CF_NOT_FOUND when nothing matched.
i16 CF_DeleteFile(int drive, const char* pattern) {
  CfPath p;
  if (CF_PathParse(pattern, drive, &p) != CF_OK || p.rawName.empty()) return Done(CF_INVALID);
  std::vector<Entry> entries;
  i16 end = Collect(drive, pattern, &entries);
  i16 error = CF_OK;
  int deleted = 0;
  FX_MEDIA* m = CF_Media(p.media);
  for (const Entry& e : entries) {
    if (e.attributes & (FX_DIRECTORY | 0x08)) continue;
    const std::string name = p.folder + e.name;
    if (CF_IsSystemFile(m, name)) {
      error = CF_PROTECTED;
      continue;
    }
    const u32 fx = _fxe_file_delete(m, name.c_str());
    if (fx == FX_SUCCESS) ++deleted;
    else error = CfStatusFrom(fx, p.media);
  }
  if (deleted) return FromFx(_fxe_media_flush(m), p.media);
  if (error != CF_OK) return Done(error);
  return Done(end == CF_EXISTS ? CF_NOT_FOUND : end);
}

i16 CF_MakeDir(int drive, const char* path) {
  // The whole path is upper-cased here, since CfPath::Fx would change only its last part. A null
  // path ends as CF_INVALID below.
  const std::string up = path ? Upper(path) : "";
  CfPath p;
  if (CF_PathParse(up.c_str(), drive, &p) != CF_OK) return Done(CF_INVALID);
  FX_MEDIA* m = CF_Media(p.media);
  std::string full = p.Fx();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full.empty() || full == "/") return Done(CF_INVALID);
  // Every level from the root down; an existing level is fine.
  for (size_t i = 1; i <= full.size(); ++i) {
    // Stops at each separator and at the end: "/DATA/LOG" creates "/DATA" at i = 5 and "/DATA/LOG"
    // at i = 9.
    if (i != full.size() && full[i] != '/') continue;
    const std::string level = full.substr(0, i);
    if (level.empty() || level == "/") continue;
    const u32 fx = _fxe_directory_create(m, level.c_str());
    if (fx != FX_SUCCESS && fx != FX_ALREADY_CREATED) return FromFx(fx, p.media);
    // Only the last level reports that it existed already. CF_CopyFile accepts that CF_EXISTS as
    // success.
    if (i == full.size() && fx == FX_ALREADY_CREATED) return FromFx(fx, p.media);
  }
  return FromFx(_fxe_media_flush(m), p.media);
}

i16 CF_RemoveDir(int drive, const char* path) {
  if (!path) return Done(CF_INVALID);
  std::string p = path;
  const bool rooted = !p.empty() && (p[0] == '/' || p[0] == '\\' || (p.size() > 1 && p[1] == ':'));
  // A path without a leading separator or letter is taken from the root, not from the current
  // folder: "logs" becomes "\logs".
  if (!rooted) p = "\\" + p;
  CfPath parsed;
  if (CF_PathParse(p.c_str(), drive, &parsed) != CF_OK) return Done(CF_INVALID);
  g_removeDepth = 0;
  const i16 st = RemoveTree(drive, p);
  _fxe_media_flush(CF_Media(parsed.media));
  return Done(st);
}

// The new folder is set as an absolute path: "logs" becomes "/logs", and an empty path becomes the
// root. A drive out of range is answered with CF_OK and changes nothing.
i16 CF_ChangeDir(int drive, const char* path) {
  if (drive < 0 || drive > 2) return Done(CF_OK);
  CfPath p;
  if (CF_PathParse(path, drive, &p) != CF_OK) return Done(CF_INVALID);
  FX_MEDIA* m = CF_Media(p.media);
  const std::string target = p.FxRaw();
  if (!target.empty() && target != "/") {
    const u32 fx = _fxe_directory_name_test(m, target.c_str());
    if (fx != FX_SUCCESS) return FromFx(fx, p.media);
  }
  std::string abs = target.empty() || target[0] != '/' ? "/" + target : target;
  return FromFx(_fxe_directory_local_path_set(m, nullptr, abs.c_str()), p.media);
}

// ---------------------------------------------------------------- walks

// Copies a directory entry into the search record when it matches the search's pattern.
static bool TakeIfMatch(CfSearch* s, const char* name, u32 attr, u32 size, u16 date, u16 time) {
  CfSearch probe{};
  SplitEntry(&probe, name, (attr & FX_DIRECTORY) != 0);
  if (!CfPatternCmp(s->patBase, probe.base) || !CfPatternCmp(s->patExt, probe.ext)) return false;
  std::memcpy(s->name, probe.name, sizeof s->name);
  std::memcpy(s->base, probe.base, sizeof s->base);
  std::memcpy(s->ext, probe.ext, sizeof s->ext);
  s->attributes = static_cast<u8>(attr);
  s->size = size;
  s->time = time;
  s->date = date;
  return true;
}

// Saves the volume's current folder and switches to the pattern's, which is taken from the root. A
// caller that stops before the end must call CF_GetDone, or the volume stays in that folder; a
// walk that ends or fails does so itself.
i16 CF_GetFirst(int drive, CfSearch* s, const char* pattern) {
  CfPath p;
  if (CF_PathParse(pattern, drive, &p) != CF_OK) return Done(CF_INVALID);
  FX_MEDIA* m = CF_Media(p.media);
  s->media = p.media;
  std::snprintf(s->patBase, sizeof s->patBase, "%s", p.name.c_str());
  std::snprintf(s->patExt, sizeof s->patExt, "%s", p.ext.c_str());
  std::snprintf(s->savedFolder, sizeof s->savedFolder, "%s", m->currentFolder);
  s->active = true;
  if (!p.folder.empty()) {
    std::string f = p.folder;
    std::replace(f.begin(), f.end(), '\\', '/');
    if (f[0] != '/') f = "/" + f;
    const u32 fx = _fxe_directory_name_test(m, f.c_str());
    if (fx != FX_SUCCESS) {
      CF_GetDone(drive, s);
      // A missing folder is reported as a bad path, which keeps it apart from a folder with no
      // match.
      return FromFx(fx == FX_NOT_FOUND ? FX_INVALID_PATH : fx, p.media);
    }
    _fxe_directory_local_path_set(m, nullptr, f.c_str());
  }
  char name[256];
  u32 attr = 0, size = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  u32 fx = _fxe_directory_first_full_entry_find(m, name, &attr, &size, &y, &mo, &d, &h, &mi, &se);
  while (fx == FX_SUCCESS) {
    if (TakeIfMatch(s, name, attr, size, FatDate(y, mo, d), FatTime(h, mi, se))) return Done(CF_OK);
    fx = _fxe_directory_next_full_entry_find(m, name, &attr, &size, &y, &mo, &d, &h, &mi, &se);
  }
  // Comes before FromFx because CF_GetDone sets CfStatus to CF_OK, which would hide how the walk
  // ended. The end itself is turned into the code that gives CF_EXISTS.
  CF_GetDone(drive, s);
  return FromFx(fx == FX_NO_MORE_ENTRIES ? FX_ALREADY_CREATED : fx, p.media);
}

i16 CF_GetNext(int drive, CfSearch* s) {
  // Asking again after the end gives the same answer as the end.
  if (!s->active) return Done(CF_EXISTS);
  FX_MEDIA* m = CF_Media(s->media);
  char name[256];
  u32 attr = 0, size = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  for (;;) {
    const u32 fx = _fxe_directory_next_full_entry_find(m, name, &attr, &size, &y, &mo, &d, &h, &mi, &se);
    if (fx != FX_SUCCESS) {
      CF_GetDone(drive, s);
      return FromFx(fx == FX_NO_MORE_ENTRIES ? FX_ALREADY_CREATED : fx, s->media);
    }
    if (TakeIfMatch(s, name, attr, size, FatDate(y, mo, d), FatTime(h, mi, se))) return Done(CF_OK);
  }
}

// May be called more than once: when the walk is no longer active it changes only CfStatus.
i16 CF_GetDone(int, CfSearch* s) {
  if (!s->active) return Done(CF_OK);
  FX_MEDIA* m = CF_Media(s->media);
  if (m->openFolder) {
    ::closedir(m->openFolder);
    m->openFolder = nullptr;
  }
  std::snprintf(m->currentFolder, sizeof m->currentFolder, "%s", s->savedFolder);
  s->active = false;
  return Done(CF_OK);
}

// Both sizes are in KiB and either pointer may be null. Nothing is written to them on a failure.
i16 CF_GetFreeSpace(int drive, u32* totalKb, u32* freeKb) {
  if (drive < 0 || drive > 2) return Done(CF_INVALID);
  if (drive < 2 && RmFormatOpsThreadId && !MntDrive[drive].mounted) return Done(CF_BUSY);
  FX_MEDIA* m = CF_Media(drive);
  u32 f = 0;
  const u32 fx = _fxe_media_space_available(m, &f);
  if (fx != FX_SUCCESS) return FromFx(fx, drive);
  if (freeKb) *freeKb = f;
  if (totalKb) *totalKb = m->blockSizeKb * m->totalBlocks;
  return FromFx(fx, drive);
}

// With a wildcard in the source, dest is a folder, made if needed, and each matching file is
// copied under its own name. The first failure ends the copy and leaves the files already done.
// Without a wildcard, dest is the file to write and its folders are made first.
i16 CF_CopyFile(int drive, const char* source, const char* dest) {
  CfPath s, d;
  if (CF_PathParse(source, drive, &s) != CF_OK || CF_PathParse(dest, drive, &d) != CF_OK || s.rawName.empty())
    return Done(CF_INVALID);
  // CF_PathParse cuts the letter off; it is put back for the later calls, because CF_Open and
  // CF_AtomicBegin read a path without one as volume 0.
  const std::string letterS = s.letter ? std::string(source, 2) : "";
  const std::string letterD = d.letter ? std::string(dest, 2) : "";
  if (Wild(s.name) || Wild(s.ext)) {
    std::string folder = dest;
    if (!d.rawName.empty()) {
      const i16 st = CF_MakeDir(drive, dest);
      if (st != CF_OK && st != CF_EXISTS) return Done(st);
    }
    if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += '\\';
    std::vector<Entry> entries;
    const i16 end = Collect(drive, source, &entries);
    int copied = 0;
    for (const Entry& e : entries) {
      if (e.attributes & (FX_DIRECTORY | 0x08)) continue;
      const i16 st = CopyOne(letterS + s.folder + e.name, folder + e.name);
      if (st != CF_OK) return Done(st);
      ++copied;
    }
    if (copied) return FromFx(_fxe_media_flush(CF_Media(d.media)), d.media);
    return Done(end == CF_EXISTS ? CF_NOT_FOUND : end);
  }
  if (!d.folder.empty() && d.folder != "\\" && d.folder != "/") {
    const i16 st = CF_MakeDir(drive, (letterD + d.folder).c_str());
    if (st != CF_OK && st != CF_EXISTS) return Done(st);
  }
  return CopyOne(source, dest);
}

// ---------------------------------------------------------------- buffered writes

namespace {
// One buffer serves all callers, and it does not remember its file: flush it with a count of 0
// before closing the file or writing to another.
std::array<u8, 512> g_wbuf{};
u32 g_wfill = 0;
}  // namespace

void CfWriteBufferedReset() { g_wfill = 0; }

// Returns count, or -1 with the code in CfResult; CfStatus is left alone. A count of 0 writes out
// what is pending. On a failure the buffered bytes are dropped and not kept for another try.
int CfWriteBuffered(FX_FILE* file, const void* bytes, u32 count) {
  if (count == 0) {
    if (g_wfill) {
      const u32 fx = FxWrite(file, g_wbuf.data(), g_wfill);
      g_wfill = 0;
      if (fx != FX_SUCCESS) {
        CfResult = fx;
        return -1;
      }
    }
    return 0;
  }
  const u8* p = static_cast<const u8*>(bytes);
  for (u32 i = 0; i < count;) {
    // With 500 bytes pending and 30 to add, 12 fill the buffer, 512 are written and the other 18
    // wait.
    const u32 take = std::min<u32>(count - i, static_cast<u32>(g_wbuf.size()) - g_wfill);
    std::memcpy(g_wbuf.data() + g_wfill, p + i, take);
    g_wfill += take;
    i += take;
    if (g_wfill == g_wbuf.size()) {
      const u32 fx = FxWrite(file, g_wbuf.data(), g_wfill);
      g_wfill = 0;
      if (fx != FX_SUCCESS) {
        CfResult = fx;
        return -1;
      }
    }
  }
  return static_cast<int>(count);
}

// ---------------------------------------------------------------- whole-file replacement

i16 CF_AtomicBegin(CfAtomicFile* f, const char* path, bool mustBeNew) {
  const SaveUnderWay storage;  // the temporary file's making and removal: storage waits, watched as a save is
  CfPath p;
  if (CF_PathParse(path, -1, &p) != CF_OK || p.rawName.empty()) return Done(CF_INVALID);
  FX_MEDIA* m = CF_Media(p.media);
  char host[FX_MAX_PATH + 256];
  // An existing file keeps its own name; a new one is upper-cased.
  u32 fx = Fx_ResolvePath(m, p.FxRaw().c_str(), host, sizeof host);
  if (fx != FX_SUCCESS) return FromFx(fx, p.media);
  if (::access(host, F_OK) != 0) {
    fx = Fx_ResolvePath(m, p.Fx().c_str(), host, sizeof host);
    if (fx != FX_SUCCESS) return FromFx(fx, p.media);
  } else if (mustBeNew) {
    return Done(CF_EXISTS);
  }
  // The temporary file is renamed over the target: the target is what is written, and
  // made under the name asked for or not at all.
  if (Stored_KeptBy(host) != StoredOwner::None) return FromFx(FX_KEPT_FILE, p.media);
  if (!Fat_TakesHostPath(host)) return FromFx(FX_INVALID_NAME, p.media);
  f->target = host;
  // Beside it, within the longest name the volume takes.
  std::string tempName = p.Fx().substr(p.folder.size());
  // Leaves room for the five characters of the suffix: a name of 255 is cut to 250. "Log.csv"
  // gives "LOG.CSV.~tmp". Standing in the target's folder, it can be put in place by a plain
  // rename.
  tempName.resize(std::min<size_t>(tempName.size(), 255 - 5));
  tempName += ".~tmp";
  f->temp = f->target.substr(0, f->target.find_last_of('/') + 1) + tempName;
  const std::string fxTemp = p.Fx().substr(0, p.folder.size()) + tempName;
  fx = _fxe_file_create(m, fxTemp.c_str());
  if (fx != FX_SUCCESS) return FromFx(fx, p.media);
  fx = _fxe_file_open(m, &f->file, fxTemp.c_str(), FX_OPEN_FOR_WRITE);
  if (fx != FX_SUCCESS) {
    ::unlink(f->temp.c_str());
    return FromFx(fx, p.media);
  }
  // The temporary file was resolved in any case: take its real host name.
  char real[FX_MAX_PATH + 256];
  if (Fx_ResolvePath(m, fxTemp.c_str(), real, sizeof real) == FX_SUCCESS) f->temp = real;
  return Done(CF_OK);
}

// The data is synced before the rename, so a power cut leaves the old file or the whole new one.
// Each failure up to the rename removes the temporary file and leaves the target as it was.
i16 CF_AtomicCommit(CfAtomicFile* f) {
  const SaveUnderWay storage;  // the rename over the target, or the removal: storage waits, watched as a save is
  const int drive = static_cast<int>(f->file.drive);
  // Only noted here and judged after the close, so the handle is closed in any case.
  const bool synced = f->file.fd >= 0 && Save_Fsync(f->file.fd) == 0;
  const u32 fx = _fxe_file_close(&f->file);
  // The target may have become a kept file's name (a link) while the data came.
  if (Stored_KeptBy(f->target) != StoredOwner::None) {
    ::unlink(f->temp.c_str());
    return FromFx(FX_KEPT_FILE, drive);
  }
  if (!synced || fx != FX_SUCCESS || ::rename(f->temp.c_str(), f->target.c_str()) != 0) {
    ::unlink(f->temp.c_str());
    CfResult = fx;
    return Done(CF_WRITE_FAILED);
  }
  // The rename itself is made durable with the folder.
  const std::string dir = f->target.substr(0, f->target.find_last_of('/'));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Its result does not change the status: by now the new file is in place.
    Save_Fsync(dfd);
    ::close(dfd);
  }
  return Done(CF_OK);
}

// Leaves the target untouched and sets no status itself, so the caller reports its own error, as
// CopyOne does.
void CF_AtomicAbort(CfAtomicFile* f) {
  const SaveUnderWay storage;
  _fxe_file_close(&f->file);
  if (!f->temp.empty()) ::unlink(f->temp.c_str());
}

// Returns null for a code not in the list, 0 among them, so the caller has to test the result
// before printing it.
const char* CF_StatusText(i32 code) {
  for (const StatusText& e : kStatusTexts)
    if (e.code == code) return e.text;
  return nullptr;
}
