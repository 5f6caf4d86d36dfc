// proglink: the programming-link client. Talks to the controller's programming
// command protocol over a serial or USB terminal.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/proglink/cal.h"
#include "tools/proglink/link.h"
#include "tools/proglink/tcp_link.h"

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

namespace {

const char kUsage[] =
    "usage: proglink --port PATH [options] COMMAND [ARGS]\n"
    "\n"
    "Talks to the controller's programming port. On the simulated board the ports'\n"
    "host ends are <root>/sim/serial/ttyGS0 (USB device port) and\n"
    "<root>/sim/serial/ttySP0 (serial programming port).\n"
    "\n"
    "options:\n"
    "  --port PATH      terminal to use (this or --tcp is required)\n"
    "  --tcp HOST[:P]   the controller over TCP (port 18501 by default)\n"
    "  --password N     password value sent with each TCP request (security on)\n"
    "  --login          challenge login before the first TCP request\n"
    "  --node N         target node id (default: asked of the controller; 255 = broadcast)\n"
    "  --oem N          OEM code of the controller (check-byte seed, default 0)\n"
    "  --timeout MS     answer time-out (default 3000)\n"
    "  --negotiate N    ask for reply frames of up to N bytes first (64..1024)\n"
    "  --quiet          no progress bar\n"
    "\n"
    "commands:\n"
    "  mode stop|run|N            set the controller mode\n"
    "  getmode                    print the controller mode\n"
    "  version                    print the controller type and firmware version\n"
    "  id                         print the node id\n"
    "  download DIR|ITEM:FILE...  stop, download the items (DIR holds item-N.bin files),\n"
    "                             the program is saved on the controller's flash volume\n"
    "  upload ITEM FILE [--header]  write an item's stored payload (or its 8-byte header) to FILE\n"
    "  verify ITEM FILE           compare FILE with the stored item\n"
    "  get REG [BITS]             read a register (%R1, %SR5, %M3, ... or a bit address; BITS default 16)\n"
    "  set REG VALUE [BITS]       write a register (BITS 1, 16 or 32; default 16)\n"
    "  cal SLOT ...               module calibration (proglink cal for its commands)\n"
    "\n"
    "exit codes: 0 ok, 1 usage, 2 cannot open the port, 3 no answer, 4 refused (0x09),\n"
    "  5 bad frame / mismatch (0x0F), 6 link busy (0x60), 7 unexpected reply\n";

bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Fail(Status s, const char* what) {
  std::fprintf(stderr, "proglink: %s: %s\n", what, proglink::StatusText(s));
  return static_cast<int>(s);
}

// The items of a program directory (item-N.bin), in download order.
bool CollectItems(const std::vector<std::string>& args, std::map<int, std::string>* items) {
  for (const std::string& a : args) {
    const size_t colon = a.find(':');
    if (colon != std::string::npos) {
      (*items)[std::atoi(a.substr(0, colon).c_str())] = a.substr(colon + 1);
      continue;
    }
    DIR* d = ::opendir(a.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
      int n = -1;
      char tail[8] = {};
      if (std::sscanf(e->d_name, "item-%d.%7s", &n, tail) == 2 && std::strcmp(tail, "bin") == 0 && n >= 0 && n <= 34)
        (*items)[n] = a + "/" + e->d_name;
    }
    ::closedir(d);
  }
  return !items->empty();
}

class Bar {
 public:
  Bar(bool quiet, const char* name) : quiet_(quiet), name_(name) {}
  void operator()(uint64_t done, uint64_t total) {
    if (quiet_ || total == 0) return;
    const int width = 40;
    const int fill = static_cast<int>(done * width / total);
    std::fprintf(stderr, "\r%-16s [%.*s%*s] %3d%%", name_, fill, "========================================",
                 width - fill, "", static_cast<int>(done * 100 / total));
    if (done == total) std::fputc('\n', stderr);
  }

 private:
  bool quiet_;
  const char* name_;
};

const char* ItemName(int item) {
  switch (item) {
    case 0: return "Master Logic";
    case 5: return "I/O Config";
    case 6: return "Network Config";
    case 7: return "Graphic Objects";
    case 8: return "String Objects";
    case 9: return "Bitmap Objects";
    case 10: return "Texttbl Objects";
    case 11: return "Fonts";
    default: return "item";
  }
}

int Download(Link& link, const std::vector<std::string>& args, bool quiet) {
  std::map<int, std::string> items;
  if (!CollectItems(args, &items)) {
    std::fprintf(stderr, "proglink: no items to download\n");
    return 1;
  }
  // The I/O configuration goes before the network configuration (it invalidates it).
  std::vector<std::pair<int, Bytes>> order;
  uint64_t total = 0;
  for (auto& [item, path] : items) {
    Bytes b;
    if (!ReadFile(path, &b)) {
      std::fprintf(stderr, "proglink: cannot read %s\n", path.c_str());
      return 1;
    }
    total += b.size();
    order.emplace_back(item, std::move(b));
  }
  Status s = link.SetMode(0);
  if (s != Status::Ok) return Fail(s, "mode stop");
  s = link.CommLock(true);
  if (s != Status::Ok) return Fail(s, "hold link");
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& [item, payload] : order) {
    Bar bar(quiet, ItemName(item));
    s = link.Download(static_cast<uint8_t>(item), payload, {}, std::ref(bar));
    if (s != Status::Ok) {
      if (!quiet) std::fputc('\n', stderr);
      return Fail(s, "download");
    }
    if (payload.empty()) bar(1, 1);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s = link.CommLock(false);
  if (s != Status::Ok) return Fail(s, "release link");
  std::printf("downloaded %llu bytes in %zu items, %.0f bytes/s\n", static_cast<unsigned long long>(total),
              order.size(), secs > 0 ? static_cast<double>(total) / secs : 0.0);
  return 0;
}

Bytes Value(unsigned long v, int bits) {
  Bytes b;
  const int n = bits == 1 ? 1 : bits / 8;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, tcp;
  proglink::TcpOptions tcpOptions;
  Link link;
  bool quiet = false;
  int negotiate = 0;
  bool nodeGiven = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      const char* v = next();
      if (!v) break;
      port = v;
    } else if (a == "--tcp") {
      const char* v = next();
      if (!v) break;
      tcp = v;
    } else if (a == "--password") {
      const char* v = next();
      if (!v) break;
      tcpOptions.password = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    } else if (a == "--login") {
      tcpOptions.login = true;
    } else if (a == "--node") {
      const char* v = next();
      if (!v) break;
      link.SetNode(static_cast<uint8_t>(std::atoi(v)));
      nodeGiven = true;
    } else if (a == "--oem") {
      const char* v = next();
      if (!v) break;
      link.SetSeed(static_cast<uint8_t>(std::strtoul(v, nullptr, 0)));
    } else if (a == "--timeout") {
      const char* v = next();
      if (!v) break;
      link.SetTimeoutMs(std::atoi(v));
    } else if (a == "--negotiate") {
      const char* v = next();
      if (!v) break;
      negotiate = std::atoi(v);
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      rest.push_back(a);
    }
  }
  if (!tcp.empty()) {
    std::string error;
    if (!proglink::TcpLink_Start(tcp, tcpOptions, &port, &error)) {
      std::fprintf(stderr, "proglink: %s\n", error.c_str());
      return 2;
    }
  }
  if (port.empty() || rest.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (!link.Open(port)) {
    std::fprintf(stderr, "proglink: cannot open %s\n", port.c_str());
    return 2;
  }
  if (!nodeGiven) {
    // get-local-id is served whatever node it names.
    Bytes id;
    const Status s = link.Query(9, {}, &id);
    if (s != Status::Ok || id.size() != 1) return Fail(s == Status::Ok ? Status::BadReply : s, "node id");
    link.SetNode(id[0]);
  }
  if (negotiate) {
    const Status s = link.Negotiate(static_cast<uint16_t>(negotiate));
    if (s != Status::Ok) return Fail(s, "negotiate");
  }
  const std::string cmd = rest[0];
  const std::vector<std::string> args(rest.begin() + 1, rest.end());
  Status s = Status::Ok;
  if (cmd == "mode" && args.size() == 1) {
    const int m = args[0] == "stop" ? 0 : args[0] == "run" ? 2 : std::atoi(args[0].c_str());
    s = link.SetMode(static_cast<uint8_t>(m));
    return s == Status::Ok ? 0 : Fail(s, "mode");
  }
  if ((cmd == "getmode" || cmd == "id" || cmd == "version") && args.empty()) {
    Bytes r;
    s = link.Query(cmd == "getmode" ? 1 : cmd == "id" ? 9 : 8, {}, &r);
    if (s != Status::Ok) return Fail(s, cmd.c_str());
    if (cmd == "version" && r.size() == 3) {
      std::printf("type %u version %u.%02u\n", r[0], r[1], r[2]);
    } else {
      for (size_t i = 0; i < r.size(); ++i) std::printf("%s%u", i ? " " : "", r[i]);
      std::printf("\n");
    }
    return 0;
  }
  if (cmd == "download" && !args.empty()) return Download(link, args, quiet);
  if (cmd == "upload" && (args.size() == 2 || (args.size() == 3 && args[2] == "--header"))) {
    Bytes out;
    Bytes extra;
    if (args.size() == 3) extra.push_back(1);
    s = link.Upload(static_cast<uint8_t>(std::atoi(args[0].c_str())), extra, &out);
    if (s != Status::Ok) return Fail(s, "upload");
    std::ofstream(args[1], std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                   static_cast<std::streamsize>(out.size()));
    std::printf("uploaded %zu bytes\n", out.size());
    return 0;
  }
  if (cmd == "verify" && args.size() == 2) {
    Bytes b;
    if (!ReadFile(args[1], &b)) {
      std::fprintf(stderr, "proglink: cannot read %s\n", args[1].c_str());
      return 1;
    }
    s = link.Verify(static_cast<uint8_t>(std::atoi(args[0].c_str())), b, {});
    if (s == Status::Refused) {
      std::printf("differs\n");
      return static_cast<int>(s);
    }
    if (s != Status::Ok) return Fail(s, "verify");
    std::printf("same\n");
    return 0;
  }
  if (cmd == "cal") return Cal_Run(link, args);
  uint32_t addr = 0;
  if (cmd == "get" && (args.size() == 1 || args.size() == 2) && proglink::ParseRegister(args[0], &addr)) {
    const int bits = args.size() == 2 ? std::atoi(args[1].c_str()) : 16;
    Bytes r;
    s = link.ReadRegister(addr, static_cast<uint8_t>(bits), &r);
    if (s != Status::Ok) return Fail(s, "get");
    unsigned long v = 0;
    for (size_t i = 0; i < r.size() && i < 8; ++i) v |= static_cast<unsigned long>(r[i]) << (8 * i);
    std::printf("%lu\n", v);
    return 0;
  }
  if (cmd == "set" && (args.size() == 2 || args.size() == 3) && proglink::ParseRegister(args[0], &addr)) {
    const int bits = args.size() == 3 ? std::atoi(args[2].c_str()) : 16;
    if (bits != 1 && bits != 8 && bits != 16 && bits != 32) {
      std::fputs(kUsage, stderr);
      return 1;
    }
    s = link.WriteRegister(addr, static_cast<uint8_t>(bits), Value(std::strtoul(args[1].c_str(), nullptr, 0), bits));
    return s == Status::Ok ? 0 : Fail(s, "set");
  }
  std::fputs(kUsage, stderr);
  return 1;
}
