#include "tools/panel/busview.h"

#include <dirent.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rootpath.h"
#include "sim/canbus.h"

namespace {

constexpr size_t kLastFrames = 12;

struct Node {
  std::string tag;
  long rate = 0;
};
struct Port {
  std::string ifname, dir;
  long rate = 0;               // the controller's bit rate (its attribute file)
  int handle = -1;             // the listener while it is on the bus
  long handleRate = 0;
  std::vector<Node> nodes;
  BusHistory heard;
};

std::string g_root;  // the board's root, set before the reader starts
std::mutex g_mu;
Port g_ports[2];
std::string g_program;  // the stored program's identity when last looked at
std::atomic<bool> g_stop{false};
std::thread g_thread;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Live nodes of the folder from their socket names ("<bitrate>.<pid>.<tag>.<n>"), this process's own left out.
std::vector<Node> Nodes(const std::string& dir) {
  std::vector<Node> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long rate = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '.') continue;
    const long pid = std::strtol(end + 1, &end, 10);
    if (*end != '.' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) continue;
    std::string tag = end + 1;
    tag = tag.substr(0, tag.rfind('.'));
    out.push_back({tag, rate});
  }
  ::closedir(d);
  return out;
}

std::string FrameText(const SimCanFrame& f) {
  char buf[64];
  const bool ext = f.id & SIMCAN_EFF_FLAG;
  int n = std::snprintf(buf, sizeof buf, ext ? "%08X#" : "%03X#", f.id & (ext ? 0x1FFFFFFFu : 0x7FFu));
  if (f.id & SIMCAN_RTR_FLAG) return std::string(buf) + "R";
  for (unsigned i = 0; i < f.len && i < 8; ++i) n += std::snprintf(buf + n, sizeof buf - n, "%02X", f.data[i]);
  return buf;
}

// The stored program as a file: every save replaces "ladder.pgm" by a new file
// (a download, an on-line change, a card load), so its inode and change time differ.
std::string ProgramStamp() {
  struct stat st {};
  if (::stat(Root_PathUnder(g_root, "/mnt/cfg/ladder.pgm").c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + "." + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Joins or leaves each bus as its nodes and bit rate say (under g_mu).
void Review(Port& p) {
  p.dir = SimCanIf_BusDir(p.ifname.c_str(), g_root);
  p.rate = 0;
  std::ifstream(SimCanIf_AttrPath(p.ifname.c_str(), "bitrate", g_root)) >> p.rate;
  p.nodes = Nodes(p.dir);
  bool other = false, controller = false;
  for (const Node& n : p.nodes) {
    if (n.tag == p.ifname) controller = n.rate == p.rate;
    else if (n.rate == p.rate) other = true;
  }
  const bool listen = controller && other && p.rate > 0;
  if (p.handle >= 0 && (!listen || p.handleRate != p.rate)) {
    SimCan_Close(p.handle);
    p.handle = -1;
  }
  if (listen && p.handle < 0) {
    p.handle = SimCan_Open(p.dir.c_str(), static_cast<u32>(p.rate), "panel");
    p.handleRate = p.rate;
  }
}

void Reader() {
  int64_t reviewed = 0;
  while (!g_stop) {
    pollfd fds[2];
    {
      std::lock_guard<std::mutex> lock(g_mu);
      const int64_t now = NowMs();
      if (now - reviewed >= 500) {
        reviewed = now;
        const std::string program = ProgramStamp();
        if (program != g_program) {
          for (Port& p : g_ports) p.heard = BusHistory{};
          g_program = program;
        }
        for (Port& p : g_ports) Review(p);
      }
      for (int i = 0; i < 2; ++i) fds[i] = {g_ports[i].handle, POLLIN, 0};
    }
    ::poll(fds, 2, 50);
    std::lock_guard<std::mutex> lock(g_mu);
    for (Port& p : g_ports) {
      u8 wire[SIMCAN_FRAME_SIZE];
      while (p.handle >= 0 && SimCan_Read(p.handle, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
        SimCanFrame f;
        if (SimCan_Decode(wire, sizeof wire, &f)) BusHistory_Heard(p.heard, f, NowMs());
      }
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  for (Port& p : g_ports)
    if (p.handle >= 0) SimCan_Close(p.handle), p.handle = -1;
}

const char* StateName(unsigned s) {
  switch (s & 0x7F) {
    case 0: return "boot-up";
    case 4: return "stopped";
    case 5: return "operational";
    case 0x7F: return "pre-operational";
    default: return "?";
  }
}

// A node silent for more than two of its heartbeat periods (as heard) is gone: its
// last state would otherwise read as if it still held.
std::string HeartbeatState(const BusHeartbeat& h, int64_t now) {
  if (h.periodMs > 0 && now - h.atMs > 2 * h.periodMs) return std::string("lost (was ") + StateName(h.state) + ")";
  return StateName(h.state);
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 32) out += c;
  }
  return out + "\"";
}

}  // namespace

void BusHistory_Heard(BusHistory& h, const SimCanFrame& f, int64_t nowMs) {
  const u32 id = f.id & 0x7FF;
  if (!(f.id & (SIMCAN_EFF_FLAG | SIMCAN_RTR_FLAG)) && id > 0x700 && id <= 0x77F && f.len >= 1) {
    const auto [at, fresh] = h.heartbeats.try_emplace(id - 0x700);
    BusHeartbeat& b = at->second;
    b.periodMs = fresh ? 0 : nowMs - b.atMs;
    b.state = f.data[0];
    b.atMs = nowMs;
  }
  h.frames.emplace_back(nowMs, FrameText(f));
  if (h.frames.size() > kLastFrames) h.frames.pop_front();
}

void BusHistory_Age(BusHistory& h, int64_t nowMs) {
  // Signed differences: a stamp ahead of now (a clock stepped back) is kept, not aged.
  for (auto it = h.heartbeats.begin(); it != h.heartbeats.end();) {
    const int64_t bound = std::max(kBusForgetMs, 4 * it->second.periodMs);
    it = nowMs - it->second.atMs > bound ? h.heartbeats.erase(it) : std::next(it);
  }
  while (!h.frames.empty() && nowMs - h.frames.front().first > kBusForgetMs) h.frames.pop_front();
}

std::string BusHistory_Json(const BusHistory& h, int64_t nowMs) {
  std::string j = "\"heartbeats\":[";
  bool first = true;
  for (const auto& [node, hb] : h.heartbeats) {
    j += std::string(first ? "" : ",") + "{\"node\":" + std::to_string(node) + ",\"state\":" +
         Quote(HeartbeatState(hb, nowMs)) + ",\"ageMs\":" + std::to_string(nowMs - hb.atMs) +
         ",\"periodMs\":" + std::to_string(hb.periodMs) + "}";
    first = false;
  }
  j += "],\"frames\":[";
  for (size_t k = 0; k < h.frames.size(); ++k)
    j += std::string(k ? "," : "") + "{\"frame\":" + Quote(h.frames[k].second) + ",\"ageMs\":" +
         std::to_string(nowMs - h.frames[k].first) + "}";
  return j + "]";
}

void BusView_Start(const std::string& root) {
  // The bus folders and the controller's attribute files are where the controller
  // finds them: the simulated board's own paths, under this root (set before the
  // reader starts, read-only after).
  g_root = root;
  g_ports[0].ifname = "can0";
  g_ports[1].ifname = "can1";
  g_stop = false;
  g_thread = std::thread(Reader);
}

void BusView_Stop() {
  g_stop = true;
  if (g_thread.joinable()) g_thread.join();
}

std::string BusView_Json() {
  std::lock_guard<std::mutex> lock(g_mu);
  const int64_t now = NowMs();
  for (Port& p : g_ports) BusHistory_Age(p.heard, now);
  std::string j = "[";
  for (int i = 0; i < 2; ++i) {
    const Port& p = g_ports[i];
    j += std::string(i ? "," : "") + "{\"port\":" + std::to_string(i + 1) + ",\"bus\":" + Quote(p.dir) +
         ",\"bitrate\":" + std::to_string(p.rate) + ",\"listening\":" + (p.handle >= 0 ? "true" : "false") +
         ",\"nodes\":[";
    for (size_t k = 0; k < p.nodes.size(); ++k) {
      const Node& n = p.nodes[k];
      const std::string state = n.tag == p.ifname ? "the controller" : n.rate == p.rate ? "on the bus"
                                : "bit rate " + std::to_string(n.rate) + ": hears nothing";
      j += std::string(k ? "," : "") + "{\"name\":" + Quote(n.tag) + ",\"bitrate\":" + std::to_string(n.rate) +
           ",\"state\":" + Quote(state) + "}";
    }
    j += "]," + BusHistory_Json(p.heard, now);
    j += "}";
  }
  return j + "]";
}
