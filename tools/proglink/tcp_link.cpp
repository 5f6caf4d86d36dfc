/*
 * Makes a controller reached over TCP look like a serial terminal. TcpLink_Start connects, logs in
 * if asked to, opens a pseudo-terminal and hands its path to the caller, while a detached thread
 * runs a Relay between the two. The Relay cuts the terminal's byte stream into units, sends each
 * behind a 28-byte header, and writes the data of the answers back without theirs. When the
 * connection ends, the thread takes the terminal out of the shared table and closes both
 * descriptors.
 */
#include "tools/proglink/tcp_link.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/common/deadline.h"
#include "tools/common/resolve.h"

namespace proglink {

namespace {

using Bytes = std::vector<uint8_t>;
// Fields used here, low byte first: key at 0, version at 4, kind at 10, length of the data at 26.
// In an answer, byte 7 is the status.
constexpr size_t kHdr = 28;

// The relays' terminals and the hosts they lead to, while they run: a Link opened on
// one finds its board (and the board's reset log) from the host, as from a serial path.
std::mutex g_relaysLock;
// Written by the starting call and by each relay's thread, so every access holds g_relaysLock.
std::map<std::string, std::string> g_relays;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error return; without it SIGPIPE would end the whole process by default.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendMsg(int fd, uint32_t key, uint16_t kind, const Bytes& data) {
  Bytes m(kHdr, 0);
  Put32(m.data(), key);
  Put16(m.data() + 4, 1);  // version 1: replies stay single frames
  Put16(m.data() + 10, kind);
  Put16(m.data() + 26, static_cast<uint32_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  return WriteAll(fd, m.data(), m.size());
}

// Reads one whole login answer by the time-out (and the line time of its few bytes).
bool ReadMsg(int fd, Bytes* header, Bytes* data, int timeoutMs) {
  Bytes in;
  auto due = toolwait::Deadline::In(timeoutMs, kHdr + 64);
  // The length at byte 26 is looked at only once the header is complete. A length of 4 makes the
  // loop go on until 32 bytes are in.
  while (in.size() < kHdr || in.size() < kHdr + Get16(&in[26])) {
    // Hang-up and error pass as well, so that recv reports the end at once instead of the wait
    // running out.
    if (!(toolwait::PollBy(fd, POLLIN, due) & (POLLIN | POLLHUP | POLLERR))) return false;
    uint8_t buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
    due.Carry(static_cast<size_t>(n));
  }
  header->assign(in.begin(), in.begin() + kHdr);
  data->assign(in.begin() + kHdr, in.begin() + static_cast<long>(kHdr + Get16(&in[26])));
  return true;
}

// Returns a connected socket that the caller has to close, or -1 with the reason in *error.
int Connect(const std::string& hostPort, int timeoutMs, std::string* error) {
  std::string host = hostPort, port = "18501";
  // The last colon separates the port; without one the default stays. "host:" leaves an empty
  // port, which is refused below.
  const size_t colon = hostPort.rfind(':');
  if (colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // The look-up and the connect end by the one time-out.
  const auto due = toolwait::Deadline::In(timeoutMs);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  char* end = nullptr;
  const unsigned long portNumber = std::strtoul(port.c_str(), &end, 10);
  // An empty port needs its own test, since strtoul then stops at the terminator and *end looks
  // like success. *end catches trailing text such as "80x".
  if (port.empty() || *end || portNumber < 1 || portNumber > 65535) {
    *error = "bad port " + port + " in " + hostPort + ": HOST[:PORT] with a port 1..65535";
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(portNumber));
  std::string unknown;
  switch (toolwait::ResolveBy(host, due, &a.sin_addr, &unknown)) {
    case toolwait::Resolved::Ok: break;
    case toolwait::Resolved::Unknown: *error = "cannot resolve " + host + ": " + unknown; return -1;
    case toolwait::Resolved::TimedOut:
      *error = "cannot resolve " + host + ": the name's look-up gave no answer within " + std::to_string(timeoutMs) +
               " ms (--timeout): is the name right and the name server reachable? (or give the address)";
      return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && toolwait::ConnectBy(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a, due) == 0;
  // Saved at once, because close and the building of the message may change errno.
  const int failed = errno;
  if (!ok) {
    if (fd >= 0) ::close(fd);
    const int why = failed;
    *error = "cannot connect to " + host + ":" + port + ": " +
             (why == ETIMEDOUT ? "no answer within " + std::to_string(timeoutMs) +
                                     " ms (--timeout): is the address right and the controller on the network?"
                               : std::string(std::strerror(why)));
    if (why == ECONNREFUSED)
      *error += " (no controller listens there: is it running, in its own network namespace (nsenter), or on "
                "another port (CONTROLLER_PORT_OFFSET)?)";
    return -1;
  }
  return fd;
}

// Splits the Link's byte stream into requests: frames (code, length, data,
// check) and the single answer bytes 0xA0 / 0x0F it sends while uploading.
class Relay {
 public:
  Relay(int tcp, int pty, const TcpOptions& o) : tcp_(tcp), pty_(pty), opt_(o) {}
  // Returns only when recv reports the end of the connection or an error; poll itself waits
  // without a limit.
  void Run() {
    for (;;) {
      pollfd p[2] = {{pty_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) {
        uint8_t buf[4096];
        const ssize_t n = ::read(pty_, buf, sizeof buf);
        if (n > 0) {
          out_.insert(out_.end(), buf, buf + n);
          // One read may bring several units or just part of one. Whole ones are sent, and the
          // rest stays in out_ until more bytes come.
          while (SendUnit()) {
          }
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buf[4096];
        const ssize_t n = ::recv(tcp_, buf, sizeof buf, 0);
        if (n <= 0) return;
        in_.insert(in_.end(), buf, buf + n);
        while (Deliver()) {
        }
      }
    }
  }

 private:
  bool SendUnit() {
    if (out_.empty()) return false;
    const uint8_t b = out_[0];
    // 0xA0 always stands alone. 0x0F does so only if more than one byte of data has been delivered
    // since the last message sent; otherwise it is taken as the code of a frame.
    if (b == 0xA0 || (b == 0x0F && lastWasFrame_)) {
      Emit({b});
      out_.erase(out_.begin());
      return true;
    }
    if (out_.size() < 3) return false;
    // A length byte of 0xFF means that the real length follows in two bytes. 03 02 and two data
    // bytes make a unit of 2 + 2 + 1 = 5 with the check; FF FF 00 02 announces 512 data bytes, 517
    // in all. Until the whole unit is there nothing is removed from out_.
    size_t len = out_[1], head = 2;
    if (len == 0xFF) {
      if (out_.size() < 4) return false;
      len = out_[2] | out_[3] << 8;
      head = 4;
    }
    if (out_.size() < head + len + 1) return false;
    Bytes frame(out_.begin(), out_.begin() + static_cast<long>(head + len + 1));
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(frame.size()));
    if (longBlocks_ && b == 0xFF) {
      // Download data: a long block the controller hands on in pieces.
      Bytes d = {0xFF, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
      // The head is always written in its three-byte form and the check byte is left out: a block
      // of two data bytes goes as FF 02 00 and those two.
      d.insert(d.end(), frame.begin() + static_cast<long>(head), frame.begin() + static_cast<long>(head + len));
      Emit(d);
    } else {
      // A frame with code 3 or 4 turns the block form on and any other frame turns it off. Blocks
      // sent in that form do not come through here, so it lasts over a run of them.
      longBlocks_ = b == 3 || b == 4;
      Emit(frame);
    }
    return true;
  }
  void Emit(const Bytes& d) {
    // Cleared for every unit sent, so a 0x0F can answer only what was delivered after it.
    lastWasFrame_ = false;
    SendMsg(tcp_, opt_.password, 0, d);
  }
  bool Deliver() {
    // Takes one whole message from in_, or leaves it untouched and returns false until the rest
    // has come.
    if (in_.size() < kHdr || in_.size() < kHdr + Get16(&in_[26])) return false;
    const size_t n = Get16(&in_[26]);
    const uint8_t status = in_[7];
    Bytes data(in_.begin() + kHdr, in_.begin() + static_cast<long>(kHdr + n));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(kHdr + n));
    // An empty refusal would write nothing to the terminal and leave the Link waiting, so it gets
    // a byte to read. Being a single byte, it does not count as a frame below.
    if (data.empty() && status == 1) data = {0x09};  // refused: wrong password
    if (data.size() > 1) lastWasFrame_ = true;
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left) {
      const ssize_t w = ::write(pty_, p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    return true;
  }
  int tcp_, pty_;
  TcpOptions opt_;
  Bytes out_, in_;
  bool longBlocks_ = false;
  bool lastWasFrame_ = false;
};

}  // namespace

// Gives a copy made under the lock, or an empty string when no relay runs on that terminal.
std::string TcpLink_HostOf(const std::string& terminal) {
  const std::lock_guard<std::mutex> hold(g_relaysLock);
  const auto at = g_relays.find(terminal);
  return at == g_relays.end() ? "" : at->second;
}

// After the XOR the two halves change places, as 0x12345678 would become 0x56781234.
uint32_t TcpLink_LoginKey(uint32_t reply) {
  const uint32_t c = reply ^ 0x3B6E91D7u;
  return (c >> 16) | (c << 16);
}

bool TcpLink_Start(const std::string& hostPort, const TcpOptions& options, std::string* terminal, std::string* error) {
  const int tcp = Connect(hostPort, options.timeoutMs, error);
  if (tcp < 0) return false;
  if (options.login) {
    Bytes h, d;
    const std::string within = " within " + std::to_string(options.timeoutMs) + " ms (--timeout)";
    // The login takes two exchanges: kind 32 with key 0 fetches the challenge, and the first four
    // bytes of that answer's header give the key for kind 64.
    if (!SendMsg(tcp, 0, 32, {}) || !ReadMsg(tcp, &h, &d, options.timeoutMs)) {
      *error = "no answer to the challenge request" + within;
      ::close(tcp);
      return false;
    }
    if (!SendMsg(tcp, TcpLink_LoginKey(Get32(h.data())), 64, {}) || !ReadMsg(tcp, &h, &d, options.timeoutMs)) {
      *error = "no answer to the login" + within;
      ::close(tcp);
      return false;
    }
    // ReadMsg has filled all 28 header bytes by now, so the status byte is there.
    if (h[7] != 0) {
      *error = "login refused";
      ::close(tcp);
      return false;
    }
  }
  // O_NOCTTY keeps the terminal from becoming the process's controlling one. O_CLOEXEC keeps
  // programs started later from inheriting it and holding it open after the relay closes it.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    *error = "no pseudo-terminal";
    ::close(tcp);
    return false;
  }
  termios t{};
  // Raw mode, because the default terminal settings would echo the bytes and translate line ends,
  // which spoils binary frames.
  if (::tcgetattr(master, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);
  }
  *terminal = ::ptsname(master);
  {
    const std::lock_guard<std::mutex> hold(g_relaysLock);
    // Entered before the thread starts, so that its erase comes later even if the connection drops
    // at once.
    g_relays[*terminal] = hostPort;
  }
  // Everything is captured by value, as the thread goes on after this call has returned and the
  // caller's strings may be gone. From here it owns both descriptors.
  std::thread([tcp, master, options, relayed = *terminal] {
    Relay r(tcp, master, options);
    r.Run();
    {
      const std::lock_guard<std::mutex> hold(g_relaysLock);
      // Erased before the terminal is closed: the system may give the same path to a new relay
      // afterwards, and a late erase would remove that one's entry.
      g_relays.erase(relayed);
    }
    ::close(tcp);
    // The Link's terminal hangs up with the connection: a controller that reset is
    // told at once, not taken for one that does not answer.
    ::close(master);
  }).detach();
  return true;
}

}  // namespace proglink
