/*
 * Maps the names used by the application and the runtime onto host files under the controller's
 * volumes, and serves the open ones by number. An open turns the name into a host path, puts the
 * stream into one shared table and returns its index, which reads, writes and the close then take;
 * 0 means the open failed. The T5File_ calls ask T5File_WhyNoWrite before they change a file, the
 * T5FT_ calls clean the name first and then do the same, and the T5Vfs_ calls write without
 * asking. The table has no lock, so calls must come from one thread at a time. A checksum and a
 * reader for sectioned settings files are built beside this.
 */
#include "iec/runtime/t5file.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "core/savewatch.h"
#include "platform/fatname.h"
#include "platform/keptfile.h"
#include "platform/rootpath.h"

// Raised by T5FT_Close once a t5.reg opened for writing is closed. Nothing here lowers it again,
// so that is left to whoever acts on it.
u8 bNewRegParams = 0;

namespace {

// The index is the handle. Slot 0 stays unused because 0 reports failure, which leaves room for 63
// open files.
std::array<FILE*, 64> g_streams{};
// Set while t5.reg is being written through T5FT_. It is tied to no handle: the next T5FT_Close
// consumes it and T5FT_OpenRead clears it, so no other T5FT_ file may be opened for reading or
// closed between that open and its close.
bool g_regMark = false;

FILE* Stream(u32 h) { return h && h < g_streams.size() ? g_streams[h] : nullptr; }

// Takes ownership of the stream. With the table full it closes the stream and returns 0, so the
// caller has nothing to clean up. A failed fopen may be passed straight in as null.
u32 Keep(FILE* f) {
  if (!f) return 0;
  for (u32 i = 1; i < g_streams.size(); ++i)
    if (!g_streams[i]) {
      g_streams[i] = f;
      return i;
    }
  std::fclose(f);
  return 0;
}

// Each call below that reaches a file waits on a volume's storage (the card's, the
// flash's: on the simulated board the host's disk) on the main pass, as a save does, and
// is watched alike: the pass it holds is fed up to the save bound, past which the
// storage is taken as stuck. A program may call them in a loop: their end is no sign of
// the pass.
u32 OpenMode(const char* path, const char* mode) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  const std::string p = T5File_HostPath(path);
  return p.empty() ? 0 : Keep(std::fopen(p.c_str(), (std::string(mode) + "e").c_str()));  // close-on-exec
}

}  // namespace

// Returns an empty string for a name that must not be opened, and callers take that as failure.
// "a.txt" becomes /mnt/cfg/a.txt below the root, "/mnt/cfg/../x" and "/etc/x" become empty.
std::string T5File_HostPath(const char* name) {
  if (!name || !*name) return {};
  const std::string n = name;
  // No way out of the controller's volumes: no ".." component, absolute names under /mnt/.
  if (n == ".." || n.starts_with("../") || n.find("/../") != std::string::npos || n.ends_with("/.."))
    return {};
  // A card's volume finds its names in any case.
  if (n[0] == '/') return n.starts_with("/mnt/") ? Fat_FindAnyCase(Root_Path(n)) : std::string();
  return Root_Path("/mnt/cfg/" + n);
}

// The general layer serves the application's file functions and the link: it writes
// no file the controller or the runtime keeps. The runtime's own files go through
// the file table (T5Vfs_).
u32 T5File_Open(const char* path, bool write) {
  // The refusal is used as a truth value here and in the calls below, so T5FILE_MAY has to stay 0.
  // Reading is not checked for ownership.
  return write && T5File_WhyNoWrite(path) ? 0 : OpenMode(path, write ? "wb" : "rb");
}
u32 T5File_OpenAppend(const char* path) { return T5File_WhyNoWrite(path) ? 0 : OpenMode(path, "ab"); }

// An unknown or already closed number is ignored, so failure paths may pass 0. The freed number
// goes to a later open, so a handle must not be used after its close.
void T5File_Close(u32 h) {
  if (FILE* f = Stream(h)) {
    const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
    std::fclose(f);
    g_streams[h] = nullptr;
  }
}

// All or nothing: a short read returns 0, although the bytes it got are in the buffer and the
// position has moved. T5File_Fread gives the count instead.
u32 T5File_Read(u32 h, void* buf, u32 size) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  return f && std::fread(buf, 1, size, f) == size ? 1 : 0;
}

u32 T5File_Write(u32 h, const void* buf, u32 size) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  return f && std::fwrite(buf, 1, size, f) == size ? 1 : 0;
}

// The end shows only after a read has run into it: having read exactly the last byte, this still
// answers 0. A bad handle answers 1, so that loops waiting for the end stop.
u32 T5File_Eof(u32 h) {
  FILE* f = Stream(h);
  return !f || std::feof(f) ? 1 : 0;
}

// Keeps at most size - 1 characters and no more than 255, and drops zero bytes. The rest of a long
// line is read and discarded: with size 4, "abcdef" gives "abc" and the next call starts on the
// following line. A '\r' stays in the text. An empty line and the end of the file both return 0,
// so callers need T5File_Eof to tell them apart.
u32 T5File_ReadLine(u32 h, char* buf, u32 size) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  if (!buf || size == 0) return 0;
  u32 n = 0;
  int c;
  while (f && (c = std::fgetc(f)) != EOF && c != '\n') {
    if (c == 0) continue;
    if (n + 1 < size && n < 255) buf[n++] = static_cast<char>(c);
  }
  buf[n] = 0;
  return n;
}

u32 T5File_WriteLine(u32 h, const char* text) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  return f && std::fputs(text, f) >= 0 && std::fputc('\n', f) != EOF ? 1 : 0;
}

namespace {

// Delete and Rename do the bare work without the ownership check. The T5File_ calls check first,
// while T5Vfs_ comes here directly because it handles the runtime's own files.
u32 Delete(const char* path) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  const std::string p = T5File_HostPath(path);
  return !p.empty() && std::remove(p.c_str()) == 0 ? 1 : 0;
}

u32 Rename(const char* from, const char* to) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  const std::string a = T5File_HostPath(from), b = T5File_HostPath(to);
  return !a.empty() && !b.empty() && std::rename(a.c_str(), b.c_str()) == 0 ? 1 : 0;
}

// Takes over both handles and closes them on each way out, so the caller must not use them
// afterwards. Either may be 0 from a failed open. When a write fails, the part already copied
// stays in the target.
u32 Copy(u32 in, u32 out) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  if (!in || !out) {
    T5File_Close(in);
    T5File_Close(out);
    return 0;
  }
  u8 block[64];
  size_t n;
  bool ok = true;
  while (ok && (n = std::fread(block, 1, sizeof block, Stream(in))) > 0) ok = T5File_Write(out, block, static_cast<u32>(n)) == 1;
  T5File_Close(in);
  T5File_Close(out);
  return ok ? 1 : 0;
}

}  // namespace

u32 T5File_Delete(const char* path) { return T5File_WhyNoWrite(path) ? 0 : Delete(path); }

// Both names are checked, since a rename removes the first file as well as replacing the second.
u32 T5File_Rename(const char* from, const char* to) {
  return T5File_WhyNoWrite(from) || T5File_WhyNoWrite(to) ? 0 : Rename(from, to);
}

u32 T5File_Exist(const char* path) {
  struct stat st {};
  const std::string p = T5File_HostPath(path);
  return !p.empty() && ::stat(p.c_str(), &st) == 0 ? 1 : 0;
}

// 0 stands for a missing file, an empty one and one too large for 32 bits alike. T5File_Exist
// tells the first case from the others.
u32 T5File_GetSize(const char* path) {
  struct stat st {};
  const std::string p = T5File_HostPath(path);
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<u64>(st.st_size) <= 0xFFFFFFFFu ? static_cast<u32>(st.st_size) : 0;
}

// The source is opened first, so a missing source leaves an existing target untouched rather than
// emptied.
u32 T5File_Copy(const char* from, const char* to) {
  const u32 in = T5File_Open(from, false);
  return in ? Copy(in, T5File_Open(to, true)) : 0;
}

// Counts whole items, not bytes: 10 bytes left with size 4 and count 3 return 2.
u32 T5File_Fread(u32 h, u32 size, u32 count, void* buf) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  return f && buf ? static_cast<u32>(std::fread(buf, size, count, f)) : 0;
}

u32 T5File_Fwrite(u32 h, u32 size, u32 count, const void* buf) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  return f && buf ? static_cast<u32>(std::fwrite(buf, size, count, f)) : 0;
}

u32 T5File_Fseek(u32 h, u32 origin, i32 offset) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};  // a write under way is flushed first
  FILE* f = Stream(h);
  // An origin other than 1 or 2 counts from the start.
  const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  return f && std::fseek(f, offset, whence) == 0 ? 1 : 0;
}

u32 T5File_Fflush(u32 h) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  return f && std::fflush(f) == 0 ? 1 : 0;
}

char* T5_GetFullPath(const char* name, char buf[256]) {
  if (!buf) return nullptr;
  static const char kPrefix[] = "";  // the runtime's files keep their names
  // Prefix and name together may have 254 characters. A longer name is refused instead of cut, as
  // a cut name could hit another file.
  if (!name || !*name || std::strlen(kPrefix) + std::strlen(name) > 254) return nullptr;
  std::snprintf(buf, 256, "%s%s", kPrefix, name);
  return buf;
}

// Cleans a name that may come with backslashes. "..\a\x.csv" becomes "../a/x.csv" and then
// "x.csv". Null, empty and overlong names give an empty string, which callers treat as failure.
std::string _GetFullPath(const char* name) {
  if (!name) return {};
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  // A ".." step would climb: the last name alone is kept. Two dots inside a name are
  // that name's own ("X..Y.CSV"), and the name keeps its place.
  const std::string padded = "/" + n + "/";
  // The added slashes let one search find a ".." at the start, in the middle or at the end.
  // Without any slash, rfind gives npos and npos + 1 is 0, so the name stays whole: a bare ".."
  // remains and is refused by T5File_HostPath.
  if (padded.find("/../") != std::string::npos) n = n.substr(n.rfind('/') + 1);
  if (n.starts_with("./")) n.erase(0, 2);
  char buf[256];
  return T5_GetFullPath(n.c_str(), buf) ? std::string(buf) : std::string();
}

u32 T5FT_OpenRead(const char* name, u32* size) {
  g_regMark = false;
  const std::string n = _GetFullPath(name);
  const u32 h = n.empty() ? 0 : T5File_Open(n.c_str(), false);
  if (size) *size = h ? T5File_GetSize(n.c_str()) : 0;
  return h;
}

namespace {

u16 OwnerRefusal(StoredOwner o) {
  switch (o) {
    case StoredOwner::IecCode: return T5FILE_CODE;
    case StoredOwner::IecRuntime: return T5FILE_RUNTIME;
    case StoredOwner::Controller: return T5FILE_CONTROLLER;
    case StoredOwner::None: break;
  }
  return T5FILE_MAY;
}

}  // namespace

// Decides in stages, and the order matters: the spelling of the name, the volume and depth, the
// owner by name, and last the file really on the disk. The owner by name also covers a kept file
// that does not exist yet, which the check on the disk cannot see.
u16 T5File_WhyNoWrite(const char* name) {
  if (!name || !*name) return T5FILE_NOT_PLAIN;
  // The name as the file layer places it, with "//", "/./" and a trailing "/" gone.
  const std::string v = name[0] == '/' ? std::string(name) : "/mnt/cfg/" + std::string(name);
  std::vector<std::string> parts;
  // Cuts at each '/'; past the last one, min turns npos into the length, and end + 1 then ends the
  // loop. "/mnt/USB1//a/./b.txt" gives mnt, USB1, a, b.txt.
  for (size_t at = 0; at <= v.size();) {
    const size_t end = std::min(v.find('/', at), v.size());
    const std::string part = v.substr(at, end - at);
    if (part == "..") return T5FILE_NOT_PLAIN;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  // On cfg exactly one name may follow, so subfolders are refused there. A USB volume allows
  // folders of any depth.
  const bool inCfg = parts.size() == 3 && parts[0] == "mnt" && parts[1] == "cfg";
  const bool onUsb = parts.size() >= 3 && parts[0] == "mnt" && parts[1].starts_with("USB");
  if (!inCfg && !onUsb) return T5FILE_NOT_PLAIN;
  // A card volume makes a file under the name asked for or not at all.
  if (onUsb)
    for (size_t i = 2; i < parts.size(); ++i)
      if (!Fat_TakesName(parts[i])) return T5FILE_BAD_NAME;
  if (inCfg)
    if (const u16 o = OwnerRefusal(Stored_Owner(parts[2]))) return o;
  // The file itself, as the open finds it (on a card in any case): its folder as it
  // really is, no link, nothing but a plain file.
  std::string host = Root_Path("/mnt");
  for (size_t i = 1; i < parts.size(); ++i) host += "/" + parts[i];
  host = Fat_FindAnyCase(host);
  const size_t slash = host.find_last_of('/');
  const std::string leaf = host.substr(slash + 1);
  const std::string dir = Stored_RealPath(host.substr(0, slash)), area = Stored_RealPath(Root_Path("/mnt/" + parts[1]));
  if (dir.empty() || area.empty()) return T5FILE_MAY;  // nothing there to write into: the open fails
  // The added "/" keeps a neighbour with a longer name out: a folder in USB10 starts with the text
  // of USB1 but not with "USB1/".
  if (inCfg ? dir != area : dir != area && !dir.starts_with(area + "/")) return T5FILE_NOT_PLAIN;
  struct stat st {};
  // lstat looks at a link itself, so a link fails the plain-file test below even when it points to
  // a plain file. A file that does not exist yet may be created.
  if (::lstat((dir + "/" + leaf).c_str(), &st) != 0) return T5FILE_MAY;
  if (!S_ISREG(st.st_mode)) return T5FILE_NOT_PLAIN;
  // A second name of a kept file is that file: the rule every way in passes.
  return OwnerRefusal(Stored_KeptBy(dir + "/" + leaf));
}

// Cleans the name as T5FT_OpenWrite does, so the reason given concerns the very file that call
// would open.
u16 T5FT_WhyNoWrite(const char* name) {
  const std::string n = _GetFullPath(name);
  if (n.empty()) return T5FILE_NOT_PLAIN;
  return T5File_WhyNoWrite(n.c_str());
}

u32 T5FT_OpenWrite(u32, const char* name) {
  const std::string n = _GetFullPath(name);
  const u32 h = n.empty() || T5File_WhyNoWrite(n.c_str()) ? 0 : T5File_Open(n.c_str(), true);
  // The comparison is exact and on the cleaned name: "./t5.reg" counts, "/mnt/cfg/t5.reg" and
  // "T5.REG" do not. A failed open leaves the mark alone.
  if (h && n == "t5.reg") g_regMark = true;
  return h;
}

// Returns the bytes read, at most 65535 a call, so larger requests need a loop.
u32 T5FT_Read(u32 h, u32 size, void* buf) {
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  FILE* f = Stream(h);
  return f && buf ? static_cast<u32>(std::fread(buf, 1, std::min<u32>(size, 0xFFFF), f)) : 0;
}

u32 T5FT_Write(u32 h, u32 size, const void* buf) { return T5File_Write(h, buf, size); }

void T5FT_Close(u32 h) {
  if (g_regMark) {
    bNewRegParams = 1;
    g_regMark = false;
  }
  T5File_Close(h);
}

u32 T5FT_Delete(const char* name) {
  const std::string n = _GetFullPath(name);
  return !n.empty() && !T5File_WhyNoWrite(n.c_str()) && T5File_Delete(n.c_str()) ? 1 : 0;
}

u32 T5FT_OpenDir(const char*) { return 0; }
u32 T5FT_GetDirEntry(u32, char*, u32*) { return 0; }
void T5FT_CloseDir(u32) {}

// The row with id 0 ends the search in InMemoryGroup, so new rows go before it.
const T5VfsFile T5Vfs_Files[15] = {
    {1, 0, 0, "/mnt/cfg/t5.hot"}, {2, 0, 0, "/mnt/cfg/t5.cod"}, {3, 0, 0, "/mnt/cfg/t5.upd"},
    {1, 1, 0, "/mnt/cfg/t5.hot"}, {2, 1, 0, "/mnt/cfg/t5.cod"}, {3, 1, 0, "/mnt/cfg/t5.upd"},
    {4, 1, 0, "t5.upl"},          {5, 1, 0, "t5.rsc"},          {6, 1, 0, "t5.rst"},
    {7, 1, 0, "t5.rbm"},          {8, 1, 0, "t5.rfn"},          {9, 1, 0, "t5.reg"},
    {10, 1, 0, "t5next.reg"},     {11, 1, 1, "/mnt/cfg/t5info.txt"}, {0, 0, 0, nullptr},
};

namespace {
// Compares the spelling, not the file: "/mnt/cfg/t5.cod" can match its row, while "t5.cod" cannot,
// though both open the same file.
bool InMemoryGroup(const char* path) {
  if (!path) return false;
  for (const T5VfsFile* f = T5Vfs_Files; f->id; ++f)
    if (f->group == 0 && std::strcmp(f->name, path) == 0) return true;
  return false;
}
}  // namespace

u32 T5Vfs_OpenReadRand(const char* path, u32* size) {
  const u32 h = T5File_Open(path, false);
  if (size) *size = h ? T5File_GetSize(path) : 0;
  return h;
}
// These two skip T5File_WhyNoWrite, which would refuse the runtime its own kept files.
// T5File_HostPath still limits where the path may lead.
u32 T5Vfs_OpenWriteCreate(const char* path) { return OpenMode(path, "wb"); }
u32 T5Vfs_OpenWriteAppend(const char* path) { return OpenMode(path, "ab"); }

// Offset -1 carries on from the present position, others count from the start. The result is the
// number of bytes, whereas T5Vfs_Write answers 1 or 0.
u32 T5Vfs_Read(u32 h, i32 offset, u32 size, void* buf) {
  if (offset != -1 && !T5File_Fseek(h, 0, offset)) return 0;
  return T5File_Fread(h, 1, size, buf);
}

u32 T5Vfs_Write(u32 h, i32 offset, u32 size, const void* buf) {
  if (offset != -1 && !T5File_Fseek(h, 0, offset)) return 0;
  return T5File_Fwrite(h, 1, size, buf) == size ? 1 : 0;
}

void T5Vfs_Close(u32 h) { T5File_Close(h); }
u32 T5Vfs_Eof(u32 h) { return T5File_Eof(h); }
u32 T5Vfs_Delete(const char* path) { return Delete(path); }
u32 T5Vfs_Rename(const char* from, const char* to) { return Rename(from, to); }
u32 T5Vfs_CopyTo(const char* from, const char* to) {
  const u32 in = T5File_Open(from, false);
  return in ? Copy(in, OpenMode(to, "wb")) : 0;
}

// Success means a size above 0, so an empty file answers like a missing one. T5Vfs_LoadToMemory
// relies on this to get no zero length.
u32 T5Vfs_GetSize(const char* path, u32* size) {
  const u32 n = T5File_Exist(path) ? T5File_GetSize(path) : 0;
  if (size) *size = n;
  return n ? 1 : 0;
}

i32 T5Vfs_GetMaxRamFileSize() { return -1; }
u32 T5Vfs_FileInFlash(const char*) { return 0; }
void T5Vfs_CleanSRAMBuffers() {}

// The block is zeroed and belongs to the caller, who gives it back with T5Vfs_ReleaseRamFile. No
// file is touched.
u8* T5Vfs_CreateRamFile(const char* name, u32 size) {
  return InMemoryGroup(name) && size ? static_cast<u8*>(std::calloc(1, size)) : nullptr;
}
void T5Vfs_ReleaseRamFile(u8* mem) { std::free(mem); }

// Returns the whole file in a block the caller owns, or null with *size at 0. 1200 bytes are read
// as 512, 512 and 176. One short piece, as when the file shrank meanwhile, frees the block, and
// the null pointer ends the loop.
u8* T5Vfs_LoadToMemory(const char* path, u32* size) {
  if (size) *size = 0;
  u32 n = 0;
  if (!InMemoryGroup(path) || !T5Vfs_GetSize(path, &n)) return nullptr;
  const u32 h = T5File_Open(path, false);
  u8* mem = h ? static_cast<u8*>(std::malloc(n)) : nullptr;
  for (u32 at = 0; mem && at < n; at += 512) {
    const u32 piece = std::min<u32>(512, n - at);
    if (T5File_Fread(h, 1, piece, mem + at) != piece) {
      std::free(mem);
      mem = nullptr;
    }
  }
  T5File_Close(h);
  if (mem && size) *size = n;
  return mem;
}
void T5Vfs_ReleaseFromMemory(u8* mem) { std::free(mem); }

// Bitwise, lowest bit first, with no inversion before or after. The result can therefore be passed
// in as crc to go on with the next block, and size 0 returns crc unchanged. The constant is not
// the one of the common CRC-32, so a library routine cannot replace this.
u32 T5Rc_Crc32(const u8* data, u32 size, u32 crc) {
  for (u32 i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA000A001u : crc >> 1;
  }
  return crc;
}

// Looks up key=value in one section, ignoring case. With "[net]" and "port=9000" it writes "9000"
// and returns 1. Without a match it writes the key itself and returns 0, so the result, not the
// text, tells whether there was an entry. The first match counts.
u32 T5Param_Get(u32, const char* file, const char* section, const char* key, char* out, u16 size) {
  auto put = [&](const std::string& v) {
    // Without this test size - 1u would wrap for size 0 and the copy would overrun the buffer.
    // Longer values are cut: size 3 leaves "90" of "9000".
    if (size == 0 || !out) return;
    const size_t n = std::min<size_t>(v.size(), size - 1u);
    std::memcpy(out, v.data(), n);
    out[n] = 0;
  };
  const std::string k = key ? key : "";
  const std::string head = "[" + std::string(section ? section : "") + "]";
  const u32 h = T5File_Open(file, false);
  char line[256];
  bool inSection = false, found = false;
  std::string value;
  while (h && !found && !T5File_Eof(h)) {
    const u32 n = T5File_ReadLine(h, line, sizeof line);
    // An empty line also returns 0 and must not end the search. A last line without a newline
    // returns its length with the end already reached, and is still examined.
    if (n == 0 && T5File_Eof(h)) break;
    if (!inSection) {
      // Just the start of the line is compared, so a '\r' or other text after the bracket does no
      // harm.
      inSection = strncasecmp(line, head.c_str(), head.size()) == 0;
    } else if (line[0] == '[') {
      // The next header ends the search, so a second section of the same name further down is not
      // read.
      break;
    } else if (!k.empty() && strncasecmp(line, k.c_str(), k.size()) == 0 && line[k.size()] == '=') {
      value = line + k.size() + 1;
      if (!value.empty() && value.back() == '\r') value.pop_back();
      found = true;
    }
  }
  T5File_Close(h);
  put(found ? value : k);
  return found ? 1 : 0;
}
