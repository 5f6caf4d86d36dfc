#include "tools/panel/busview.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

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

#include "sim/canbus.h"

namespace {

constexpr size_t kLastFrames = 12;

struct Node {
  std::string tag;
  long rate = 0;
};
struct Heartbeat {
  unsigned state = 0;
  int64_t atMs = 0;
  int64_t periodMs = 0;  // between the last two heard (0 until two were)
};
struct Port {
  std::string ifname, dir;
  long rate = 0;               // the controller's bit rate (its attribute file)
  int handle = -1;             // the listener while it is on the bus
  long handleRate = 0;
  std::vector<Node> nodes;
  std::map<unsigned, Heartbeat> heartbeats;  // CANopen node id -> last state
  std::deque<std::pair<int64_t, std::string>> frames;
};

std::mutex g_mu;
Port g_ports[2];
std::string g_root;
std::atomic<bool> g_stop{false};
std::thread g_thread;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string BusDir(const std::string& root, const std::string& ifname) {
  std::ifstream in(root + "/sim/board.conf");
  const std::string key = ifname + "_bus=";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return root + "/sim/canbus/" + ifname;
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

// Joins or leaves each bus as its nodes and bit rate say (under g_mu).
void Review(Port& p) {
  p.dir = BusDir(g_root, p.ifname);
  std::ifstream(g_root + "/sys/devices/platform/FlexCAN." + std::string(p.ifname == "can0" ? "0" : "1") + "/bitrate") >>
      p.rate;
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
      if (NowMs() - reviewed >= 500) {
        reviewed = NowMs();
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
        if (!SimCan_Decode(wire, sizeof wire, &f)) continue;
        const int64_t now = NowMs();
        const u32 id = f.id & 0x7FF;
        if (!(f.id & (SIMCAN_EFF_FLAG | SIMCAN_RTR_FLAG)) && id > 0x700 && id <= 0x77F && f.len >= 1) {
          Heartbeat& h = p.heartbeats[id - 0x700];
          h.periodMs = h.atMs ? now - h.atMs : 0;
          h.state = f.data[0];
          h.atMs = now;
        }
        p.frames.emplace_back(now, FrameText(f));
        if (p.frames.size() > kLastFrames) p.frames.pop_front();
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
std::string HeartbeatState(const Heartbeat& h, int64_t now) {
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

void BusView_Start(const std::string& root) {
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
    j += "],\"heartbeats\":[";
    bool first = true;
    for (const auto& [node, hb] : p.heartbeats) {
      j += std::string(first ? "" : ",") + "{\"node\":" + std::to_string(node) + ",\"state\":" +
           Quote(HeartbeatState(hb, now)) + ",\"ageMs\":" + std::to_string(now - hb.atMs) +
           ",\"periodMs\":" + std::to_string(hb.periodMs) + "}";
      first = false;
    }
    j += "],\"frames\":[";
    for (size_t k = 0; k < p.frames.size(); ++k)
      j += std::string(k ? "," : "") + "{\"frame\":" + Quote(p.frames[k].second) + ",\"ageMs\":" +
           std::to_string(now - p.frames[k].first) + "}";
    j += "]}";
  }
  return j + "]";
}
