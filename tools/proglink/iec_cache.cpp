// The variable map of the loaded IEC application, kept on the host by item 0's
// length and CRC so that a read of a variable costs a register read, not an
// upload of the whole code image.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/ladasm/ladasm.h"
#include "tools/proglink/iecmap.h"

namespace proglink {

namespace {

constexpr uint32_t kSr11 = 3072 + 16 * 10;  // %SR11..12 item 0's length, %SR23 its CRC
constexpr uint8_t kSr11To23Bits = 13 * 16;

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

// First line: "iec E M" (item 0 holds an IEC image, is empty, its map was found);
// then one variable a line: type index maxLen name.
bool ReadCache(const std::string& path, IecApp* app) {
  std::ifstream in(path);
  std::string tag;
  int iec = 0, empty = 0, mapped = 0;
  if (!(in >> tag >> iec >> empty >> mapped) || tag != "iec") return false;
  app->iec = iec;
  app->empty = empty;
  app->mapped = mapped;
  app->vars.clear();
  IecVar v;
  while (in >> v.type >> v.index >> v.maxLen && in.get() == ' ' && std::getline(in, v.name)) app->vars.push_back(v);
  return in.eof();
}

void WriteCache(const std::string& dir, const std::string& path, const IecApp& app) {
  if (!MakeDirs(dir)) return;
  std::ostringstream out;
  out << "iec " << app.iec << ' ' << app.empty << ' ' << app.mapped << '\n';
  for (const IecVar& v : app.vars) out << v.type << ' ' << v.index << ' ' << v.maxLen << ' ' << v.name << '\n';
  // Whole or not at all: another proglink may read it at the same time.
  const std::string tmp = path + "." + std::to_string(::getpid());
  {
    std::ofstream f(tmp);
    f << out.str();
    if (!f.flush()) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

IecApp IecApp_FromItem(const Bytes& item) {
  IecApp app;
  app.empty = item.empty();
  app.iec = item.size() >= 8 && item[0] == 74 && item[1] == 0 && item[4] == 'X' && item[5] == 'T' && item[6] == 'I';
  if (app.iec) app.mapped = IecMap_Parse(item, &app.vars);
  return app;
}

Status IecApp_Load(Link& link, const std::function<Status(const Exchange&, int*)>& tried, IecApp* app, int* tries,
                   std::string* failed) {
  Bytes key;
  Status s = tried([&] {
    key.clear();
    const Status r = link.ReadRegister(kSr11, kSr11To23Bits, &key);
    return r == Status::Ok && key.size() != kSr11To23Bits / 8 ? Status::BadReply : r;
  }, tries);
  if (s != Status::Ok) {
    *failed = "read of item 0's length and CRC, %SR11..23";
    return s;
  }
  const std::string dir = CacheDir();
  const uint32_t length = key[0] | (key[1] << 8) | (key[2] << 16) | (static_cast<uint32_t>(key[3]) << 24);
  if (!dir.empty() && ReadCache(CachePath(dir, length, static_cast<uint16_t>(key[24] | (key[25] << 8))), app))
    return Status::Ok;
  Bytes item;
  s = tried([&] {
    item.clear();
    return link.Upload(0, {}, &item);
  }, tries);
  if (s != Status::Ok) {
    *failed = "upload of item 0";
    return s;
  }
  *app = IecApp_FromItem(item);
  // Kept under the item's own length and CRC: a download between the two reads must
  // not leave this map under the pair of the application before it.
  if (!dir.empty())
    WriteCache(dir, CachePath(dir, static_cast<uint32_t>(item.size()), LadAsm_Crc16(item.data(), item.size())), *app);
  return Status::Ok;
}

}  // namespace proglink
