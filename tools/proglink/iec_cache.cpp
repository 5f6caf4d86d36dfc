// The variable map of the loaded IEC application, kept on the host by item 0's
// length and CRC so that a read of a variable costs a register read and a short
// verify, not an upload of the whole item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/ladasm/ladasm.h"
#include "tools/proglink/bitmaps.h"
#include "tools/proglink/iecmap.h"

namespace proglink {

namespace {

// %SR11..12 hold item 0's length and %SR23 its CRC: the thirteen registers from
// %SR11 through %SR23 are read at once.
constexpr uint32_t kItem0LengthReg = 3072 + 16 * 10;  // %SR11
constexpr uint8_t kItem0LengthToCrcBits = 13 * 16;
constexpr size_t kItem0CrcByte = 2 * (23 - 11);

// A kept map is a few kilobytes; anything much larger is not one.
constexpr off_t kCacheMost = 8 << 20;

std::string CacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/proglink";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.cache/proglink";
  return "";
}

bool MakeDirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string CachePath(const std::string& dir, uint32_t length, uint16_t crc) {
  char name[48];
  std::snprintf(name, sizeof name, "/item0-%08x-%04x.map", length, crc);
  return dir + name;
}

uint64_t Fnv64(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

bool FromHex(const std::string& s, Bytes* out) {
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// A regular file's bytes, read without waiting on it: a FIFO, a device or a file too
// large to be a kept map is no cache.
bool ReadRegular(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kCacheMost;
  text->clear();
  char buf[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text->append(buf, static_cast<size_t>(n));
    ok = text->size() <= static_cast<size_t>(kCacheMost);
  }
  ::close(fd);
  return ok;
}

void WriteCache(const std::string& dir, const std::string& path, const std::string& text) {
  if (!MakeDirs(dir)) return;
  // Whole or not at all: another proglink may read it at the same time.
  const std::string tmp = path + "." + std::to_string(::getpid());
  {
    std::ofstream f(tmp);
    f << text;
    if (!f.flush()) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

bool Printable(const std::vector<IecVar>& vars) {
  for (const IecVar& v : vars)
    for (unsigned char c : v.name)
      if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The map kept for the pair; false unless the file is whole and names that pair.
bool ReadCache(const std::string& path, uint32_t length, uint16_t crc, IecApp* app) {
  std::string text;
  return ReadRegular(path, &text) && IecCache_Parse(text, length, crc, app);
}

}  // namespace

std::string IecCache_Text(uint32_t length, uint16_t crc, const IecApp& app) {
  std::ostringstream out;
  out << "iec2 " << length << ' ' << crc << ' ' << app.iec << ' ' << app.empty << ' ' << app.mapped << ' '
      << app.vars.size() << '\n'
      << Hex(app.head) << '\n';
  for (const IecVar& v : app.vars) out << v.type << ' ' << v.index << ' ' << v.maxLen << ' ' << v.name << '\n';
  const std::string body = out.str();
  return body + "sum " + std::to_string(Fnv64(body)) + '\n';
}

bool IecCache_Parse(const std::string& text, uint32_t length, uint16_t crc, IecApp* app) {
  if (text.empty()) return false;
  const size_t sum = text.rfind("sum ", text.size() > 4 ? text.size() - 5 : 0);
  if (sum == std::string::npos || (sum != 0 && text[sum - 1] != '\n') || text.back() != '\n' ||
      text.substr(sum) != "sum " + std::to_string(Fnv64(text.substr(0, sum))) + '\n')
    return false;
  std::istringstream in(text.substr(0, sum));
  std::string tag, head;
  uint64_t len = 0, key = 0, count = 0;
  int iec = 0, empty = 0, mapped = 0;
  if (!(in >> tag >> len >> key >> iec >> empty >> mapped >> count) || tag != "iec2" || len != length || key != crc ||
      in.get() != '\n' || !std::getline(in, head) || !FromHex(head, &app->head))
    return false;
  app->iec = iec;
  app->empty = empty;
  app->mapped = mapped;
  app->vars.clear();
  IecVar v;
  while (app->vars.size() < count && in >> v.type >> v.index >> v.maxLen && in.get() == ' ' && std::getline(in, v.name))
    app->vars.push_back(v);
  return app->vars.size() == count && in.peek() == EOF;
}

IecApp IecApp_FromItem(const Bytes& item) {
  IecApp app;
  app.empty = item.empty();
  app.iec = item.size() >= 8 && item[0] == 74 && item[1] == 0 && item[4] == 'X' && item[5] == 'T' && item[6] == 'I';
  size_t used = std::min<size_t>(item.size(), 8);
  if (app.iec) app.mapped = IecMap_Parse(item, &app.vars, &used);
  app.head.assign(item.begin(), item.begin() + static_cast<long>(std::min(used, item.size())));
  return app;
}

Status IecApp_Load(Link& link, const std::function<Status(const Exchange&, int*)>& tried, IecApp* app, int* tries,
                   std::string* failed) {
  Bytes key;
  Status s = tried([&] {
    key.clear();
    const Status r = link.ReadRegister(kItem0LengthReg, kItem0LengthToCrcBits, &key);
    return r == Status::Ok && key.size() != kItem0LengthToCrcBits / 8 ? Status::BadReply : r;
  }, tries);
  if (s != Status::Ok) {
    *failed = "read of item 0's length and CRC, %SR11..23";
    return s;
  }
  const std::string dir = CacheDir();
  const uint32_t length = key[0] | (key[1] << 8) | (key[2] << 16) | (static_cast<uint32_t>(key[3]) << 24);
  const uint16_t crc = static_cast<uint16_t>(key[kItem0CrcByte] | (key[kItem0CrcByte + 1] << 8));
  if (!dir.empty() && ReadCache(CachePath(dir, length, crc), length, crc, app)) {
    // Another application may have the same length and CRC: the controller says
    // whether its item 0 begins with the bytes this map was read from.
    s = tried([&] { return link.Verify(0, app->head, {}); }, tries);
    if (s == Status::Ok) return s;
    if (s != Status::Refused) {
      *failed = "verify of item 0's head";
      return s;
    }
  }
  Bytes item;
  s = tried([&] { return UploadItem(link, 0, &item); }, tries);
  if (s != Status::Ok) {
    *failed = "upload of item 0";
    return s;
  }
  *app = IecApp_FromItem(item);
  // Kept under the item's own length and CRC: a download between the two reads must
  // not leave this map under the pair of the application before it.
  if (!dir.empty() && Printable(app->vars)) {
    const uint32_t len = static_cast<uint32_t>(item.size());
    const uint16_t own = LadAsm_Crc16(item.data(), item.size());
    WriteCache(dir, CachePath(dir, len, own), IecCache_Text(len, own, *app));
  }
  return Status::Ok;
}

}  // namespace proglink
