// The simulated CAN bus: one Unix datagram socket per node in the bus folder.
#include "sim/canbus.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "platform/devwatch.h"
#include "platform/pollset.h"
#include "platform/rootpath.h"
#include "sim/devfiles.h"
#include "sim/sim.h"

namespace {

constexpr u32 kTxQueueLen = 10;     // frames a node holds before writes fail
constexpr u32 kWarning = 96;
constexpr u32 kPassive = 128;
constexpr u32 kBusOff = 256;

struct Pending {
  std::array<u8, SIMCAN_FRAME_SIZE> wire{};
  bool targeted = false;               // the receivers below were chosen
  u32 delivered = 0;
  std::vector<std::string> remaining;  // receivers still owed the frame
};

struct Node {
  int fd = -1;
  std::string busDir;
  std::string name;   // own endpoint in busDir ("" while the link is down)
  u32 bitrate = 0;
  u32 errMask = 0;
  bool ownFrames = false;
  bool down = false;
  bool busOff = false;
  u32 tec = 0;
  std::deque<Pending> pending;
  std::deque<std::array<u8, SIMCAN_FRAME_SIZE>> local;  // error frames and own frames
  std::vector<std::pair<std::string, u32>> peers;        // name, bit rate
  u32 peersListed = 0;   // the folder's change count when the peers were listed, 0 never
  bool peersStale = true;  // a peer vanished: list again
  std::string ifname;
};

std::map<int, Node>& Nodes() {
  static std::map<int, Node> nodes;
  return nodes;
}

struct IfState {
  bool up = false;
  u32 bitrate = 0;
};
std::map<std::string, IfState>& Ifs() {
  static std::map<std::string, IfState> ifs;
  return ifs;
}

// Changes seen per bus folder: every node of this process on the folder lists
// its peers again after one, without listing the folder on every call.
std::map<std::string, u32>& FolderChanges() {
  static std::map<std::string, u32> changes;
  return changes;
}

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
  }
}

bool FillAddr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void PushLocal(Node& n, const SimCanFrame& f) {
  std::array<u8, SIMCAN_FRAME_SIZE> w{};
  SimCan_Encode(f, w.data());
  n.local.push_back(w);
}

void ErrorFrame(Node& n, u32 cls, u8 detail) {
  if ((n.errMask & cls) == 0) return;
  SimCanFrame f;
  f.id = SIMCAN_ERR_FLAG | cls;
  f.len = 8;
  f.data[1] = detail;
  PushLocal(n, f);
}

// Raises the transmit error counter and reports the state it crosses into.
void TxError(Node& n) {
  const u32 before = n.tec;
  n.tec += 8;
  if (before < kWarning && n.tec >= kWarning) ErrorFrame(n, SIMCAN_ERR_CRTL, SIMCAN_ERR_CRTL_TX_WARNING);
  if (before < kPassive && n.tec >= kPassive) ErrorFrame(n, SIMCAN_ERR_CRTL, SIMCAN_ERR_CRTL_TX_PASSIVE);
  if (n.tec >= kBusOff) {
    n.busOff = true;
    n.pending.clear();
    ErrorFrame(n, SIMCAN_ERR_BUSOFF, 0);
  }
}

// Nodes join and leave by creating and removing their socket in the folder: the
// folder is listed again only after it changed.
void RefreshPeers(Node& n) {
  u32& changes = FolderChanges()[n.busDir];
  if (DevWatch_Changed(n.busDir) || changes == 0) ++changes;
  if (!n.peersStale && n.peersListed == changes) return;
  n.peersStale = false;
  n.peersListed = changes;
  n.peers.clear();
  DIR* d = ::opendir(n.busDir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN) continue;
    const std::string name = e->d_name;
    if (name == n.name || name[0] == '.') continue;
    char* end = nullptr;
    const unsigned long rate = std::strtoul(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '.') continue;
    // A node whose process has gone without removing its socket (killed) is no
    // node: left in place, its bit rate would break the bus for every later node.
    // The pid is this pid namespace's: nodes of one bus share it (the tools, the
    // controllers and the tests make network namespaces only).
    char* pidEnd = nullptr;
    const long pid = std::strtol(end + 1, &pidEnd, 10);
    if (pidEnd != end + 1 && *pidEnd == '.' && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::unlink((n.busDir + "/" + name).c_str());
      continue;
    }
    n.peers.emplace_back(name, static_cast<u32>(rate));
  }
  ::closedir(d);
}

// Sends one datagram to a peer: 1 taken, 0 queue full (try later), -1 peer gone.
int SendTo(Node& n, const std::string& peer, const u8* wire) {
  sockaddr_un a{};
  const std::string path = n.busDir + "/" + peer;
  if (!FillAddr(path, &a)) return -1;
  const ssize_t r = ::sendto(n.fd, wire, SIMCAN_FRAME_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (r == static_cast<ssize_t>(SIMCAN_FRAME_SIZE)) return 1;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
  if (errno == ECONNREFUSED) ::unlink(path.c_str());  // its process has gone
  return -1;
}

// Moves pending frames onto the bus, oldest first; one error per call at most.
void Flush(Node& n) {
  while (!n.pending.empty() && !n.busOff && !n.down) {
    Pending& p = n.pending.front();
    if (!p.targeted) {
      RefreshPeers(n);
      bool mismatch = false;
      p.remaining.clear();
      for (const auto& [name, rate] : n.peers) {
        if (rate != n.bitrate) mismatch = true;
        else p.remaining.push_back(name);
      }
      if (mismatch) {  // bit errors destroy the frame; it is sent again later
        TxError(n);
        return;
      }
      if (p.remaining.empty()) {  // nobody acknowledges
        if (n.tec < kPassive) TxError(n);
        return;
      }
      p.targeted = true;
    }
    while (!p.remaining.empty()) {
      const int r = SendTo(n, p.remaining.back(), p.wire.data());
      if (r == 0) return;  // a receiver is busy: the bus holds the frame
      if (r > 0) p.delivered++;
      else n.peersStale = true;
      p.remaining.pop_back();
    }
    if (p.delivered == 0) {  // every receiver vanished: choose again
      p.targeted = false;
      continue;
    }
    if (n.tec > 0) n.tec--;
    if (n.ownFrames) n.local.push_back(p.wire);
    n.pending.pop_front();
  }
}

Node* Find(int h) {
  auto it = Nodes().find(h);
  return it == Nodes().end() ? nullptr : &it->second;
}

bool BindNode(Node& n, const char* tag) {
  static u32 counter = 0;
  MakeDirs(n.busDir);
  n.name = std::to_string(n.bitrate) + "." + std::to_string(::getpid()) + "." + tag + "." + std::to_string(counter++);
  sockaddr_un a{};
  const std::string path = n.busDir + "/" + n.name;
  if (!FillAddr(path, &a)) {
    errno = ENAMETOOLONG;
    return false;
  }
  ::unlink(path.c_str());
  if (::bind(n.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return false;
  ::chmod(path.c_str(), 0666);
  // Room for many frames; the receive queue's datagram count still limits it.
  int sz = 1 << 18;
  ::setsockopt(n.fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  return true;
}

int NewSocket() {
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

std::string SimCanIf_AttrPath(const char* ifname, const char* attr, const std::string& root) {
  const int port = (ifname && std::strcmp(ifname, "can1") == 0) ? 1 : 0;
  return Root_PathUnder(root, ("/sys/devices/platform/FlexCAN." + std::to_string(port) + "/" + attr).c_str());
}

bool SimCan_Decode(const u8* wire, size_t size, SimCanFrame* out) {
  if (size != SIMCAN_FRAME_SIZE) return false;
  out->id = LE_Get32(wire);
  out->len = wire[4];
  std::memcpy(out->data.data(), wire + 8, 8);
  return true;
}

void SimCan_Encode(const SimCanFrame& f, u8* wire) {
  std::memset(wire, 0, SIMCAN_FRAME_SIZE);
  LE_Put32(wire, f.id);
  wire[4] = f.len;
  std::memcpy(wire + 8, f.data.data(), 8);
}

void SimCan_LeaveAll() {
  for (const auto& [fd, n] : Nodes())
    if (!n.name.empty()) ::unlink((n.busDir + "/" + n.name).c_str());
}

int SimCan_Open(const char* busDir, u32 bitrate, const char* tag) {
  // The process's nodes leave the bus when it exits; a killed one's are removed by
  // the next node that lists the bus.
  static const bool cleanupAtExit = [] {
    Nodes();  // made before the handler is registered, so it is destroyed after it runs
    std::atexit(SimCan_LeaveAll);
    return true;
  }();
  (void)cleanupAtExit;
  const int fd = NewSocket();
  if (fd < 0) return -1;
  Node n;
  n.fd = fd;
  n.busDir = busDir;
  n.bitrate = bitrate;
  if (!BindNode(n, tag)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  Nodes()[fd] = std::move(n);
  PollSet_Add(fd);
  return fd;
}

void SimCan_Close(int h) {
  Node* n = Find(h);
  if (!n) return;
  PollSet_Remove(n->fd);
  if (!n->name.empty()) ::unlink((n->busDir + "/" + n->name).c_str());
  ::close(n->fd);
  Nodes().erase(h);
}

void SimCan_SetErrorMask(int h, u32 mask) {
  if (Node* n = Find(h)) n->errMask = mask;
}

void SimCan_SetOwnFrames(int h, bool on) {
  if (Node* n = Find(h)) n->ownFrames = on;
}

ssize_t SimCan_Read(int h, void* buf, size_t size) {
  Node* n = Find(h);
  if (!n || size < SIMCAN_FRAME_SIZE) {
    errno = n ? EINVAL : EBADF;
    return -1;
  }
  Flush(*n);
  if (!n->local.empty()) {
    std::memcpy(buf, n->local.front().data(), SIMCAN_FRAME_SIZE);
    n->local.pop_front();
    return SIMCAN_FRAME_SIZE;
  }
  // Nothing came in since the pass's poll: no receive call.
  if (n->down || n->busOff || PollSet_Input(n->fd) == PollSeen::Idle) {
    errno = EAGAIN;
    return -1;
  }
  for (;;) {
    u8 wire[SIMCAN_FRAME_SIZE + 1];
    const ssize_t r = ::recv(n->fd, wire, sizeof wire, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) PollSet_Drained(n->fd);
      return -1;
    }
    if (r != static_cast<ssize_t>(SIMCAN_FRAME_SIZE)) continue;  // not a frame: ignored
    if (LE_Get32(wire) & SIMCAN_ERR_FLAG) continue;  // error frames come from our own controller only
    std::memcpy(buf, wire, SIMCAN_FRAME_SIZE);
    return SIMCAN_FRAME_SIZE;
  }
}

ssize_t SimCan_Write(int h, const void* buf, size_t size) {
  Node* n = Find(h);
  if (!n) {
    errno = EBADF;
    return -1;
  }
  if (size != SIMCAN_FRAME_SIZE) {
    errno = EINVAL;
    return -1;
  }
  if (n->down || n->busOff) {
    errno = ENETDOWN;
    return -1;
  }
  Flush(*n);
  if (n->busOff) {
    errno = ENETDOWN;
    return -1;
  }
  if (n->pending.size() >= kTxQueueLen) {
    errno = ENOBUFS;
    return -1;
  }
  Pending p;
  std::memcpy(p.wire.data(), buf, SIMCAN_FRAME_SIZE);
  n->pending.push_back(std::move(p));
  Flush(*n);
  return SIMCAN_FRAME_SIZE;
}

u32 SimCan_TxErrors(int h) {
  Node* n = Find(h);
  return n ? n->tec : 0;
}

bool SimCan_BusOff(int h) {
  Node* n = Find(h);
  return n && n->busOff;
}

u32 SimCan_Pending(int h) {
  Node* n = Find(h);
  return n ? static_cast<u32>(n->pending.size()) : 0;
}

// ---------------------------------------------------------------- interfaces

std::string SimCanIf_BusDir(const char* ifname, const std::string& root) {
  const std::string key = std::string(ifname) + "_bus";
  return Sim_Config(key.c_str(), Root_PathUnder(root, (std::string("/sim/canbus/") + ifname).c_str()).c_str(), root);
}

void SimCanIf_Init() {
  for (const char* ifname : {"can0", "can1"}) {
    for (const char* attr : {"bitrate", "abort"}) {
      const std::string p = SimCanIf_AttrPath(ifname, attr);
      MakeDirs(p.substr(0, p.rfind('/')));
      if (::access(p.c_str(), F_OK) != 0) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
}

bool SimCanIf_IpLink(const char* ifname, bool up) {
  IfState& s = Ifs()[ifname];
  if (!up) {
    s.up = false;
    for (auto& [fd, n] : Nodes()) {
      if (n.ifname != ifname || n.down) continue;
      ::unlink((n.busDir + "/" + n.name).c_str());
      n.name.clear();
      n.down = true;
      n.pending.clear();
    }
    return true;
  }
  // The controller's bit rate comes from its attribute, as the board's device thread
  // holds it; without one the link stays down.
  std::string text;
  if (!SimDevFile_Read(SimCanIf_AttrPath(ifname, "bitrate"), &text, 31)) text.clear();
  char* end = nullptr;
  const unsigned long rate = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || rate == 0 || rate > 1000000) {
    s.up = false;
    return false;
  }
  s.up = true;
  s.bitrate = static_cast<u32>(rate);
  // Sockets opened while the link was down join the bus now, as a socket bound to
  // a down interface does once it comes up (the IEC runtime opens its CAN ports
  // when an application starts, which may be before the driver's link-up steps end).
  for (auto& [fd, n] : Nodes()) {
    if (n.ifname != ifname || !n.down) continue;
    Node fresh;
    fresh.fd = NewSocket();
    fresh.busDir = SimCanIf_BusDir(ifname);
    fresh.bitrate = s.bitrate;
    if (fresh.fd < 0) continue;
    // A bound socket cannot be bound again: a new one takes over the descriptor.
    PollSet_Remove(fd);
    const bool joined = BindNode(fresh, ifname) && ::dup2(fresh.fd, fd) == fd;
    ::close(fresh.fd);
    if (!joined) continue;
    n.busDir = fresh.busDir;
    n.bitrate = fresh.bitrate;
    n.name = fresh.name;
    n.down = false;
    PollSet_Add(fd);
  }
  return true;
}

bool SimCanIf_IsUp(const char* ifname) {
  auto it = Ifs().find(ifname);
  return it != Ifs().end() && it->second.up;
}

int SimCanIf_Open(const char* ifname) {
  auto it = Ifs().find(ifname);
  if (it == Ifs().end() || !it->second.up) {
    const int fd = NewSocket();
    if (fd < 0) return -1;
    Node n;
    n.fd = fd;
    n.down = true;
    n.ifname = ifname;
    Nodes()[fd] = std::move(n);
    return fd;
  }
  const std::string dir = SimCanIf_BusDir(ifname);
  const int fd = SimCan_Open(dir.c_str(), it->second.bitrate, ifname);
  if (fd >= 0) Nodes()[fd].ifname = ifname;
  return fd;
}
