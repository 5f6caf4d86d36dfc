/*
 * Unpacks a ZIP archive, held whole in memory, into a folder and answers the command line that
 * asks for it. The command maps both paths under the root and checks their resolved forms before
 * it unpacks. The unpacker finds the end record, walks the central directory and, for a file,
 * follows the offset to the local header, decodes the data in memory and checks its CRC before the
 * output is opened. Entries with unsuitable names or types are passed over without an error, while
 * damage stops the run and leaves the files written so far in place.
 */
#include "sim/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "platform/rootpath.h"

namespace {

constexpr size_t kArchiveMax = 64u << 20;  // the board's RAM disk holds no more
constexpr size_t kFileMax = 64u << 20;

// The whole file; false when it cannot be read or is too big.
bool ReadAll(const std::string& path, std::vector<u8>* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kArchiveMax;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      // A read may return fewer bytes than asked for, so it is repeated; a file that shrank after
      // fstat ends the loop early and fails the size comparison.
      const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out->size();
  }
  ::close(fd);
  return ok;
}

// A name that stays inside the folder: relative, no "..", no empty or "." parts.
bool SafeParts(std::string_view name, std::vector<std::string>* parts) {
  parts->clear();
  if (name.empty() || name[0] == '/') return false;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view p = name.substr(i, j - i);
    // A NUL is refused because c_str() would later cut the name there. Empty and "." parts are
    // dropped: "a//b/./c" gives a, b, c, while "./" leaves no parts and is refused.
    if (p == ".." || p.find('\0') != std::string_view::npos) return false;
    if (!p.empty() && p != ".") parts->emplace_back(p);
    i = j + 1;
  }
  return !parts->empty();
}

// Opens (creating) each folder of `parts` below `dirFd`, never following a link.
int OpenFolders(int dirFd, const std::vector<std::string>& parts, size_t count) {
  // The loop closes each level as it descends, so it starts on a duplicate and dirFd stays open
  // for the next entry. The caller closes the result, also when count is 0.
  int fd = ::dup(dirFd);
  for (size_t i = 0; i < count && fd >= 0; ++i) {
    ::mkdirat(fd, parts[i].c_str(), 0755);
    // The folder may exist already, so the result of mkdirat is ignored and this open decides. A
    // file or link in its place gives -1, which ends the loop and is returned.
    const int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Decodes a raw deflate stream: negative window bits tell zlib to expect no header or trailer of
// its own. `out` must already have the expected size. A longer stream runs out of room before
// Z_STREAM_END, and a shorter one fails the total_out comparison.
bool Inflate(const u8* in, size_t inLen, std::vector<u8>* out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = const_cast<u8*>(in);
  z.avail_in = static_cast<uInt>(inLen);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.total_out == out->size();
  inflateEnd(&z);
  return ok;
}

// The real form of a host path (the deepest existing part resolved); "" when none.
std::string RealOf(const std::string& path) {
  // Moves trailing parts from p to rest until realpath succeeds: if only /r/a exists, /r/a/b/c
  // becomes the real form of /r/a plus "/b/c".
  std::string p = path, rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return std::string(buf) + rest;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") return "";
    rest = p.substr(slash) + rest;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

bool InsideRoot(const std::string& hostPath) {
  const std::string& root = Root_Dir();
  if (root.size() < 2 || root[0] != '/' || !Root_Contains(hostPath)) return false;
  const std::string realRoot = RealOf(root), real = RealOf(hostPath);
  // The part that does not exist yet was appended unresolved, so a ".." in it could still lead out
  // of the root.
  if (realRoot.empty() || real.empty() || real.find("/..") != std::string::npos) return false;
  // The added slash keeps /tmp/board2 from counting as inside /tmp/board, and also refuses the
  // root itself.
  return real.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}

}  // namespace

bool SimUnzip(const std::string& archive, const std::string& folder, std::string* error) {
  std::vector<u8> z;
  if (!ReadAll(archive, &z)) {
    *error = "cannot read the archive";
    return false;
  }
  // The end record: the last "PK\5\6" within the final 64 KiB + 22 bytes.
  if (z.size() < 22) {
    *error = "no end record";
    return false;
  }
  size_t end = z.size() - 22;
  // 65557 is the 22-byte record plus the longest comment, 65535 bytes. For an archive of 100000
  // bytes the search runs from 99978 down to 34443; stopping at `lowest` also keeps `end` from
  // wrapping below 0.
  const size_t lowest = z.size() > 65557 ? z.size() - 65557 : 0;
  for (;; --end) {
    if (LE_Get32(&z[end]) == 0x06054b50) break;
    if (end == lowest) {
      *error = "no end record";
      return false;
    }
  }
  const u32 entries = LE_Get16(&z[end + 10]);
  const u64 cdSize = LE_Get32(&z[end + 12]), cdAt = LE_Get32(&z[end + 16]);
  // The sum is made in 64 bits, so two large 32-bit fields cannot wrap. The header checks in the
  // loop rely on this bound to stay within z.
  if (cdAt + cdSize > end) {
    *error = "central directory outside the archive";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    *error = "cannot open the folder";
    return false;
  }
  bool ok = true;
  size_t at = static_cast<size_t>(cdAt);
  std::vector<std::string> parts;
  for (u32 e = 0; e < entries && ok; ++e) {
    if (at + 46 > cdAt + cdSize || LE_Get32(&z[at]) != 0x02014b50) {
      *error = "damaged central directory";
      ok = false;
      break;
    }
    const u8* c = &z[at];
    const u16 madeBy = LE_Get16(c + 4), flags = LE_Get16(c + 8), method = LE_Get16(c + 10);
    const u32 crc = LE_Get32(c + 16), csize = LE_Get32(c + 20), usize = LE_Get32(c + 24);
    const u16 nameLen = LE_Get16(c + 28), extraLen = LE_Get16(c + 30), commentLen = LE_Get16(c + 32);
    const u32 attributes = LE_Get32(c + 38), local = LE_Get32(c + 42);
    if (at + 46 + nameLen > cdAt + cdSize) {
      *error = "damaged central directory";
      ok = false;
      break;
    }
    const std::string name(reinterpret_cast<const char*>(c + 46), nameLen);
    // Moves to the next header before the first `continue`, so a skipped entry still advances the
    // walk. Lengths that lead too far are caught by the check at the top of the loop.
    at += 46u + nameLen + extraLen + commentLen;
    // Only a Unix host (3 in the high byte) keeps a file mode in the upper 16 attribute bits; for
    // others the mode counts as unknown.
    const u32 mode = (madeBy >> 8) == 3 ? attributes >> 16 : 0;
    const bool folderEntry = !name.empty() && name.back() == '/';
    // A Unix type other than file or folder (links, devices) is skipped; no type is a file.
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) continue;
    if (!SafeParts(name, &parts)) continue;
    if (folderEntry || (mode & S_IFMT) == S_IFDIR) {
      const int fd = OpenFolders(top, parts, parts.size());
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (flags & 1) {
      *error = "encrypted entry " + name;
      ok = false;
      break;
    }
    if (static_cast<u64>(local) + 30 > z.size() || LE_Get32(&z[local]) != 0x04034b50) {
      *error = "damaged entry " + name;
      ok = false;
      break;
    }
    // The name and extra lengths come from the local header, as its extra field may differ from
    // the central one. With local 100, a 5-byte name and 4 extra bytes, the data starts at 139.
    const u64 dataAt = static_cast<u64>(local) + 30 + LE_Get16(&z[local + 26]) + LE_Get16(&z[local + 28]);
    // These limits must hold before the buffer is allocated and filled. Method 0 is stored data,
    // whose two sizes must agree, and 8 is deflate.
    if (dataAt + csize > z.size() || usize > kFileMax || (method != 0 && method != 8) ||
        (method == 0 && csize != usize)) {
      *error = "damaged entry " + name;
      ok = false;
      break;
    }
    std::vector<u8> data(usize);
    if (method == 0) {
      if (usize) std::memcpy(data.data(), &z[dataAt], usize);
    } else if (!Inflate(&z[dataAt], csize, &data)) {
      *error = "damaged data of " + name;
      ok = false;
      break;
    }
    if (crc32(0, data.data(), static_cast<uInt>(data.size())) != crc) {
      *error = "CRC of " + name;
      ok = false;
      break;
    }
    // SafeParts left at least one part, so the subtraction cannot wrap; the last part is the
    // file's own name.
    const int dir = OpenFolders(top, parts, parts.size() - 1);
    if (dir < 0) continue;  // a part of the path is a file or a link: skipped
    const int fd = ::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ::close(dir);
    if (fd < 0) continue;
    size_t done = 0;
    // Repeats after a partial write. An empty file skips the loop and is still created.
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != data.size()) {
      *error = "cannot write " + name;
      ok = false;
    }
  }
  ::close(top);
  return ok;
}

// Returning false leaves *status untouched and the command unanswered; true means *status holds
// the exit status. -o and -q are accepted without effect, since existing files are overwritten and
// nothing is printed on success.
bool SimUnzip_Command(const CmdArgs& argv, int* status) {
  if (argv.empty() || argv[0] != "unzip") return false;
  std::string archive, folder;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-o" || a == "-q" || a == "-qq") continue;
    if (a == "-d" && i + 1 < argv.size()) {
      folder = argv[++i];
    } else if (!a.empty() && a[0] != '-' && archive.empty()) {
      archive = a;
    } else {
      // Reached by an unknown option, a second archive name or a "-d" with no folder after it.
      return false;
    }
  }
  if (archive.empty() || folder.empty() || archive[0] != '/' || folder[0] != '/') return false;
  const std::string a = Root_Path(archive), f = Root_Path(folder);
  if (!InsideRoot(a) || !InsideRoot(f)) return false;
  std::string error;
  if (::access(a.c_str(), R_OK) != 0) {
    *status = 9;  // as unzip: the archive is not there
    return true;
  }
  *status = SimUnzip(a, f, &error) ? 0 : 3;
  if (*status) std::fprintf(stderr, "unzip %s: %s\n", archive.c_str(), error.c_str());
  return true;
}
