/*
 * Serves file commands that arrive as text, a step at a time. parse_fxp_cmd posts the text in
 * FxpIf and polls for the numeric result; FxpMain, which must be called again and again, hands the
 * posted text to Run and otherwise moves an open transfer on by one step. File data crosses a ring
 * buffer: Fxp_DoWriteData fills it and FxpMain empties it into the upload, while for downloads and
 * listings FxpMain fills it and Fxp_DoReadData empties it. FxpIf.state ties the sides together: 0
 * idle, 1 and 2 download, 3 and 4 upload, 5 and 6 listing.
 */
#include "core/fxphost.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/command.h"
#include "core/services.h"
#include "platform/fx_api.h"

FxpInterface FxpIf;

namespace {

// Current folder of each medium ("/" or "/A/B"), the medium of the last command.
std::string FxpCwd[3] = {"/", "/", "/"};
int g_medium = 0;
std::string FxpPathRestore = "/";

FX_FILE g_file{-1, 0, 0, 0, 0};
CfAtomicFile g_upload;      // "stor": written beside its target, renamed when complete
bool g_uploading = false;
// g_flush marks a volume flush that is owed, and g_written that one is done, which the sender of
// an upload waits for. stor clears g_written so that an earlier command's flush cannot answer for
// the new file.
bool g_readError = false, g_writeError = false, g_refused = false, g_flush = false, g_written = false;
std::string g_listing;       // the whole listing, formatted once
size_t g_listPos = 0;

FX_MEDIA* Media(int m) { return CF_Media(m); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void RingClear() {
  FxpIf.writeIndex = FxpIf.readIndex = FxpIf.count = 0;
}

u32 RingFree() { return FXP_RING - FxpIf.count; }

// Does not check for room: the caller must have compared n with RingFree first, or unread bytes
// are overwritten and count grows past the ring.
void RingPut(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    FxpIf.ring[FxpIf.writeIndex] = p[i];
    FxpIf.writeIndex = static_cast<u16>((FxpIf.writeIndex + 1) % FXP_RING);
  }
  FxpIf.count = static_cast<u16>(FxpIf.count + n);
}

u32 RingTake(u8* p, u32 n) {
  n = std::min<u32>(n, FxpIf.count);
  for (u32 i = 0; i < n; ++i) {
    p[i] = FxpIf.ring[FxpIf.readIndex];
    FxpIf.readIndex = static_cast<u16>((FxpIf.readIndex + 1) % FXP_RING);
  }
  FxpIf.count = static_cast<u16>(FxpIf.count - n);
  return n;
}

// Ends a transfer still open; a partly written file is dropped.
void CloseTransfer() {
  if (g_uploading) {
    CF_AtomicAbort(&g_upload);
    g_uploading = false;
  }
  if (g_file.open) _fxe_file_close(&g_file);
  g_listing.clear();
  g_listPos = 0;
  FxpIf.state = 0;
}

// Splits a command into at most three words; a word in quotes may hold blanks. False when
// a quoted word is not closed or does not end at a blank (a name with a quote of its own):
// read as words, it would name another file.
bool Words(const char* text, std::vector<std::string>* w) {
  const char* p = text;
  // Text after the third word is ignored. rnfr "A B" C gives the words rnfr, A B and C, and an
  // empty pair of quotes still counts as a word.
  while (*p && w->size() < 3) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string word;
    if (*p == '"') {
      ++p;
      while (*p && *p != '"') word += *p++;
      if (*p != '"') return false;
      ++p;
      if (*p && *p != ' ' && *p != '\t') return false;
    } else {
      while (*p && *p != ' ' && *p != '\t') word += *p++;
    }
    w->push_back(word);
  }
  return true;
}

// A path argument: its medium and its absolute folder path on that medium ("/A/B/NAME").
// False when it would climb above the volume's root.
bool Resolve(const std::string& arg, int* medium, std::string* abs) {
  std::string p = Upper(arg);
  int m = g_medium;
  if (p.size() >= 2 && p[1] == ':') {
    m = p[0] == 'B' ? 1 : p[0] == 'Z' ? 2 : p[0] == 'A' ? 0 : -1;
    if (m < 0) return false;
    p.erase(0, 2);
    if (p.empty() || (p[0] != '/' && p[0] != '\\')) p = FxpCwd[m] + "/" + p;
  } else if (p.empty() || (p[0] != '/' && p[0] != '\\')) {
    p = FxpCwd[m] + "/" + p;
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t i = 0;
  // Rebuilds the path from its parts: "/A/./B/../C" collects A and B, takes B off at "..", adds C
  // and ends as "/A/C". Empty parts from doubled slashes drop out.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  *abs = out.empty() ? "/" : out;
  if (abs->size() > 511) return false;
  *medium = m;
  return true;
}

// A kept file (Stored_KeptBy) is refused with 553 and, as the value, the status the IEC
// link's file services give the same refusal (11 the runtime's code file, 12 another
// file the runtime keeps, 13 the controller's own), so that both tools say it alike.
constexpr u32 kKept = 553;
u32 Kept(int m, const std::string& a, const std::string& b, u32* value) {
  StoredOwner o = Fx_KeptBy(Media(m), a.c_str());
  if (o == StoredOwner::None && !b.empty()) o = Fx_KeptBy(Media(m), b.c_str());
  *value = o == StoredOwner::IecCode ? 11 : o == StoredOwner::IecRuntime ? 12 : 13;
  return kKept;
}

bool Ready(int medium) { return medium == 2 || Cf_Check(medium) == 3; }

bool IsDir(int m, const std::string& abs) { return abs == "/" || _fxe_directory_name_test(Media(m), abs.c_str()) == FX_SUCCESS; }

std::string Two(u32 v) {
  char t[16];
  FxpIntAscii(v, t);
  return t;
}

// A 1200-byte file of 3 February 2024, 09:05, gives "F LOG.TXT 1200 09:05:00 03/02/24 rsh": day
// before month, year modulo 100, and a capital R, S or H where the attribute is set.
std::string Line(const char* name, u32 attr, u32 size, u32 y, u32 mo, u32 d, u32 h, u32 mi, u32 s) {
  std::string l = (attr & 0x08) ? "V" : (attr & FX_DIRECTORY) ? "D" : "F";
  l += " ";
  l += name;
  l += " " + std::to_string(size) + " ";
  l += Two(h) + ":" + Two(mi) + ":" + Two(s) + " ";
  l += Two(d) + "/" + Two(mo) + "/" + Two(y % 100) + " ";
  l += (attr & FX_READ_ONLY) ? "R" : "r";
  l += (attr & FX_SYSTEM) ? "S" : "s";
  l += (attr & 0x02) ? "H" : "h";
  l += "\r\n";
  return l;
}

u32 Listing(int m, const std::string& abs, std::string* out) {
  FX_MEDIA* media = Media(m);
  u32 attr = 0, size = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!IsDir(m, abs)) {
    if (_fxe_directory_information_get(media, abs.c_str(), &attr, &size, &y, &mo, &d, &h, &mi, &s) != FX_SUCCESS)
      return 550;
    if (!CF_IsSystemFile(media, abs)) attr &= ~FX_SYSTEM;
    *out = Line(abs.substr(abs.find_last_of('/') + 1).c_str(), attr, size, y, mo, d, h, mi, s);
    return 0;
  }
  // The search needs the volume's current folder set to the listed one; an exit added before it is
  // put back must restore it too.
  const std::string saved = media->currentFolder;
  _fxe_directory_local_path_set(media, nullptr, abs.c_str());
  std::vector<std::string> lines;
  char name[256];
  u32 fx = _fxe_directory_first_full_entry_find(media, name, &attr, &size, &y, &mo, &d, &h, &mi, &s);
  while (fx == FX_SUCCESS) {
    if (std::strcmp(name, ".") && std::strcmp(name, "..")) {
      const std::string full = (abs == "/" ? "" : abs) + "/" + name;
      if (!CF_IsSystemFile(media, full)) attr &= ~FX_SYSTEM;
      lines.push_back(Line(name, attr, size, y, mo, d, h, mi, s));
    }
    fx = _fxe_directory_next_full_entry_find(media, name, &attr, &size, &y, &mo, &d, &h, &mi, &s);
  }
  if (media->openFolder) {
    ::closedir(media->openFolder);
    media->openFolder = nullptr;
  }
  std::snprintf(media->currentFolder, sizeof media->currentFolder, "%s", saved.c_str());
  // Compares from the third character, skipping the type letter and its blank, so folders and
  // files are mixed in one order by name.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) { return a.substr(2) < b.substr(2); });
  out->clear();
  for (const std::string& l : lines) *out += l;
  return 0;
}

// Carries out one command and returns its reply number; *value is filled with 619 (a size in
// bytes) and 553, and otherwise left alone. A command refused before CloseTransfer leaves a
// running transfer as it was; one that gets past it ends the transfer, even if its word is
// unknown.
u32 Run(const char* text, u32* value) {
  std::vector<std::string> w;
  if (!Words(text, &w)) return 501;
  if (w.empty() || w[0].empty()) return 500;
  std::string cmd = w[0];
  for (char& c : cmd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int m = g_medium;
  std::string a, b;
  if (w.size() > 1 && !Resolve(w[1], &m, &a)) return 501;
  int m2 = m;
  if (w.size() > 2 && !Resolve(w[2], &m2, &b)) return 501;
  if (w.size() > 1) g_medium = m;
  if (!Ready(m)) return 611;
  // The current folder may be gone from the volume. The command is then not run, and the next one
  // starts from the root.
  if (!IsDir(m, FxpCwd[m])) {
    FxpCwd[m] = "/";
    return 616;
  }
  RingClear();
  FxpIf.endOfData = 0;
  CloseTransfer();
  FX_MEDIA* media = Media(m);
  const std::string name = a.substr(a.find_last_of('/') + 1);

  if (cmd == "mkd") {
    if (w.size() < 2 || a == "/") return 550;
    // Creates the missing levels from the top: "/A/B/C" tries "/A", "/A/B", then "/A/B/C". Levels
    // already there are passed over, so asking for an existing folder also answers 257, and a
    // failure midway leaves the levels made before it.
    std::string level;
    size_t i = 1;
    while (i <= a.size()) {
      size_t j = a.find('/', i);
      if (j == std::string::npos) j = a.size();
      level = a.substr(0, j);
      if (!IsDir(m, level)) {
        const u32 fx = _fxe_directory_create(media, level.c_str());
        if (fx == FX_KEPT_FILE) return Kept(m, level, "", value);
        if (fx == FX_INVALID_NAME) return 501;
        if (fx == FX_ALREADY_CREATED) return 614;  // a file of that name
        if (fx == FX_NO_MORE_SPACE) return 452;
        if (fx == FX_INVALID_PATH || fx == FX_NOT_FOUND) return 550;
        if (fx != FX_SUCCESS) return 611;
      }
      i = j + 1;
    }
    g_flush = true;
    return 257;
  }
  if (cmd == "cwd") {
    if (w.size() < 2) return 501;
    if (!IsDir(m, a)) return 550;
    FxpCwd[m] = a;
    return 250;
  }
  if (cmd == "cdup") {
    if (FxpCwd[m] == "/") return 618;
    // "/A/B" has its last slash at 2 and becomes "/A"; "/A" has it at 0, where cutting would leave
    // an empty path, so the root is set instead.
    const size_t slash = FxpCwd[m].find_last_of('/');
    FxpCwd[m] = slash == 0 ? "/" : FxpCwd[m].substr(0, slash);
    return 200;
  }
  if (cmd == "stor") {
    if (w.size() < 2 || name.empty() || a == "/" || IsDir(m, a)) return 501;
    // A folder that is not there is a missing path, not a name the volume refuses.
    const size_t slash = a.find_last_of('/');
    if (!IsDir(m, slash == 0 ? "/" : a.substr(0, slash))) return 550;
    const std::string letter = m == 1 ? "B:" : m == 2 ? "Z:" : "A:";
    const i16 st = CF_AtomicBegin(&g_upload, (letter + a).c_str(), false);
    if (st == CF_PROTECTED && CfResult == FX_KEPT_FILE) return Kept(m, a, "", value);
    if (st == CF_NOT_FOUND || st == CF_INVALID) return 501;
    if (st != CF_OK) return 611;
    g_uploading = true;
    g_writeError = false;
    g_written = false;
    FxpIf.state = 3;
    return 150;
  }
  if (cmd == "retr") {
    if (w.size() < 2) return 501;
    const u32 fx = _fxe_file_open(media, &g_file, a.c_str(), FX_OPEN_FOR_READ);
    if (fx == FX_NOT_FOUND || fx == FX_IO_ERROR || fx == 0x08 || fx == FX_INVALID_PATH) return 550;
    if (fx == FX_NOT_A_FILE) return 450;
    if (fx != FX_SUCCESS) return 611;
    g_readError = false;
    FxpIf.state = 1;
    *value = static_cast<u32>(g_file.size);
    return 619;
  }
  if (cmd == "rnfr") {
    if (w.size() < 3 || m2 != m) return 501;
    const bool dir = IsDir(m, a);
    const u32 fx = dir ? _fxe_directory_rename(media, a.c_str(), b.c_str()) : _fxe_file_rename(media, a.c_str(), b.c_str());
    switch (fx) {
      case FX_KEPT_FILE: return Kept(m, a, b, value);
      case FX_SUCCESS: g_flush = true; return 200;
      case FX_NOT_FOUND: case FX_IO_ERROR: return 550;
      case FX_NOT_A_FILE: case FX_INVALID_NAME: case FX_NOT_DIRECTORY: case FX_INVALID_PATH: return 501;
      case FX_ALREADY_CREATED: case FX_DIR_NOT_EMPTY: return 614;
      default: return 611;
    }
  }
  if (cmd == "dele") {
    if (w.size() < 2) return 501;
    switch (_fxe_file_delete(media, a.c_str())) {
      case FX_KEPT_FILE: return Kept(m, a, "", value);
      case FX_SUCCESS: g_flush = true; return 250;
      case FX_NOT_FOUND: case FX_IO_ERROR: return 550;
      case FX_NOT_A_FILE: return 501;
      default: return 611;
    }
  }
  if (cmd == "rmd") {
    if (w.size() < 2 || a == "/" || a == FxpPathRestore || a == FxpCwd[m]) return 501;
    switch (_fxe_directory_delete(media, a.c_str())) {
      case FX_SUCCESS: g_flush = true; return 250;
      case FX_NOT_FOUND: case FX_NOT_DIRECTORY: return 550;
      case FX_INVALID_NAME: return 501;
      case FX_DIR_NOT_EMPTY: return 617;
      default: return 611;
    }
  }
  if (cmd == "list") {
    const std::string target = w.size() > 1 ? a : FxpCwd[m];
    if (Listing(m, target, &g_listing) != 0) return 550;
    g_listPos = 0;
    FxpIf.state = 5;
    *value = static_cast<u32>(g_listing.size());
    return 619;
  }
  return 500;
}

}  // namespace

void FxpIntAscii(u32 n, char* text) { std::sprintf(text, "%02u", n); }

void Fxp_Initialise() {
  CloseTransfer();
  std::memset(&FxpIf, 0, sizeof FxpIf);
  g_readError = g_writeError = g_refused = g_flush = g_written = false;
  FxpCwd[g_medium] = "/";
}

// With a text it posts the command and returns -1 whatever happened. With a null text it polls: -1
// while running, 612 once after a refused post, 615 when nothing was posted, otherwise the result,
// handed out once. Until then a new text is refused.
i32 Fxp_DoParseCommand(const char* text, u32 length, u32* value) {
  if (value) *value = 0xFFFFFFFF;
  if (text) {
    if (FxpIf.pending || FxpIf.done) {
      g_refused = true;
      return -1;
    }
    // The text area holds 511 characters and its end; a longer text is not taken.
    if (length >= FXP_TEXT) {
      FxpIf.result = 500;
      FxpIf.pending = 1;
      FxpIf.done = 1;
      return -1;
    }
    std::memcpy(FxpIf.text, text, length);
    FxpIf.text[length] = 0;
    FxpIf.result = 651;
    FxpIf.pending = 1;
    FxpIf.done = 0;
    return -1;
  }
  if (g_refused) {
    g_refused = false;
    return 612;
  }
  if (FxpIf.pending && !FxpIf.done) return -1;
  if (!FxpIf.pending || !FxpIf.done) return 615;
  FxpIf.pending = 0;
  FxpIf.done = 0;
  if ((FxpIf.result == 619 || FxpIf.result == kKept) && value) *value = FxpIf.value;
  return static_cast<i32>(FxpIf.result);
}

// Returns 651 when taken, 611 on failure and -1 for try again. A call with n 0 marks the end of
// the data and is repeated while it returns -1: FxpMain commits the file in one call and flushes
// the volume in a later one, and g_written then allows the 651.
i32 Fxp_DoWriteData(const u8* data, u32 n) {
  if (n == 0) {
    FxpIf.endOfData = 1;
    if (g_writeError) {
      g_writeError = false;
      return 611;
    }
    if (g_written && FxpIf.state == 0) {
      g_written = false;
      return 651;
    }
    return -1;
  }
  if (FxpIf.state != 3) return 611;
  if (n > RingFree()) {
    if (g_writeError) {
      g_writeError = false;
      return 611;
    }
    return -1;
  }
  RingPut(data, n);
  return 651;
}

// Once the ring is empty and the source is finished, one call moves the state from 1 to 2 or from
// 5 to 6 and returns -1; the next returns 0 as the end mark and goes idle.
i32 Fxp_DoReadData(u8* buffer, u32 max) {
  const u8 s = FxpIf.state;
  if (s != 1 && s != 2 && s != 5 && s != 6) return 653;
  if (s == 2 || s == 6) {
    RingClear();
    FxpIf.state = 0;
    FxpIf.endOfData = 0;
    return 0;
  }
  if (FxpIf.count) return static_cast<i32>(RingTake(buffer, max));
  if (FxpIf.endOfData) {
    FxpIf.state = static_cast<u8>(s + 1);
    return -1;
  }
  if (g_readError) {
    g_readError = false;
    return 611;
  }
  return -1;
}

void FxpMain(int arg) {
  if (arg == 0) {
    Fxp_Initialise();
    return;
  }
  // A posted command is run to its end in this call, ahead of a transfer step. Once done it no
  // longer holds the transfer up, so the ring can fill before the reply is fetched.
  if (FxpIf.pending && !FxpIf.done) {
    u32 value = 0xFFFFFFFF;
    FxpIf.result = Run(FxpIf.text, &value);
    FxpIf.value = value;
    FxpIf.done = 1;
    return;
  }
  switch (FxpIf.state) {
    case 1:
      // Waits for 1024 free bytes, then reads as much as fits. endOfData keeps the closed file
      // from being read again while the ring drains.
      if (!FxpIf.endOfData && RingFree() >= 1024) {
        u8 buf[FXP_RING];
        u32 got = 0;
        const u32 want = RingFree();
        const u32 fx = _fxe_file_read(&g_file, buf, want, &got);
        if (fx == FX_SUCCESS || fx == FX_END_OF_FILE) {
          RingPut(buf, got);
          if (fx == FX_END_OF_FILE || got == 0 || g_file.currentSize == 0) {
            // Short reads only at the end: a second look confirms it.
            if (fx == FX_END_OF_FILE) {
              FxpIf.endOfData = 1;
              _fxe_file_close(&g_file);
            }
          }
        } else {
          g_readError = true;
          RingClear();
          _fxe_file_close(&g_file);
          FxpIf.state = 0;
        }
      }
      break;
    case 3: {
      u8 buf[FXP_RING];
      const u32 n = RingTake(buf, FXP_RING);
      u32 w = 0;
      // After a failed write the part file is dropped and the state goes idle, so later data gets
      // 611 from the state test and an end call gets it from g_writeError.
      if (n && CF_Write(&g_upload.file, buf, n, &w) != CF_OK) {
        g_writeError = true;
        CF_AtomicAbort(&g_upload);
        g_uploading = false;
        RingClear();
        FxpIf.state = 0;
        break;
      }
      // An upload without data is committed here too. If the commit fails, Fxp_DoWriteData still
      // reports 611, because it looks at g_writeError before g_written.
      if (FxpIf.endOfData && FxpIf.count == 0) {
        FxpIf.state = 4;
        g_uploading = false;
        if (CF_AtomicCommit(&g_upload) != CF_OK) g_writeError = true;
        RingClear();
        FxpIf.state = 0;
        g_flush = true;
      }
      break;
    }
    case 5:
      while (g_listPos < g_listing.size()) {
        const size_t end = g_listing.find('\n', g_listPos);
        const size_t len = (end == std::string::npos ? g_listing.size() : end + 1) - g_listPos;
        // Lines go in whole; one that does not fit waits for a later call, and an empty listing
        // reaches its end at once.
        if (len > RingFree()) break;
        RingPut(reinterpret_cast<const u8*>(g_listing.data() + g_listPos), static_cast<u32>(len));
        g_listPos += len;
      }
      if (g_listPos >= g_listing.size()) FxpIf.endOfData = 1;
      break;
    default:
      // Not reached while states 1, 3 or 5 are moving data, so an upload's flush comes in a call
      // after its commit.
      if (g_flush) {
        _fxe_media_flush(Media(g_medium));
        g_flush = false;
        g_written = true;
      }
      break;
  }
}

// ---------------------------------------------------------------- command handlers

namespace {
void Reply(u8 b) {
  if (!CmdGlobal) putbyte(b);
}
}  // namespace

// Called again each pass for the same frame: CmdMode 0 posts the text behind the first data byte,
// up to a zero byte or the frame's end, and CmdMode 1 polls. The reply has 2 bytes for a plain
// result such as 250, and 6 when a value comes with it.
void parse_fxp_cmd() {
  u32 value = 0xFFFFFFFF;
  if (CmdMode == 0) {
    const u32 n = CmdBuf.length > 1 ? CmdBuf.length - 1u : 0u;
    const char* text = reinterpret_cast<const char*>(CmdBuf.data + 1);
    const u32 len = static_cast<u32>(strnlen(text, n));
    Fxp_DoParseCommand(text, len, &value);
    if (g_refused) {
      g_refused = false;
      Reply(ANS_REFUSED);
      CmdRun = 255;
      return;
    }
    CmdMode = 1;
  }
  const i32 r = Fxp_DoParseCommand(nullptr, 0, &value);
  if (r == -1) return;  // still running: called again next pass
  u8 out[6];
  LE_Put16(out, static_cast<u16>(r));
  if (value != 0xFFFFFFFF) {
    LE_Put32(out + 2, value);
    put_packet(0xFF, 6, out);
  } else {
    put_packet(0xFF, 2, out);
  }
  CmdRun = 255;
}

// Returning without an answer leaves CmdRun as it is, so the same frame can be offered again while
// the ring is full or an end frame waits for commit and flush.
void write_fxp_data() {
  const u32 n = CmdBuf.length > 1 ? CmdBuf.length - 1u : 0u;
  const i32 r = Fxp_DoWriteData(CmdBuf.data + 1, n);
  if (r == -1) return;
  Reply(r == 651 ? ANS_ACK : ANS_REFUSED);
  CmdRun = 255;
}

void read_fxp_data() {
  u8 buf[CMD_DATA_MAX];
  const i32 r = Fxp_DoReadData(buf, std::min<u32>(CmdDataMax, CMD_DATA_MAX));
  if (r == -1) return;
  if (r < 0 || r > static_cast<i32>(CMD_DATA_MAX) || r == 611 || r == 653) {
    // 611 and 653 are results, not byte counts: a count never exceeds the frame.
    if (r == 611 || r == 653 || r > static_cast<i32>(CMD_DATA_MAX)) Reply(ANS_REFUSED);
    CmdRun = 255;
    return;
  }
  put_packet(0xFF, static_cast<u32>(r), buf);
  CmdRun = 255;
}
