// A second network namespace for a peer (a scanner, another controller), held by
// a sleeping process, and commands run here or inside it.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peers.h"
#include "support/wait_until.h"

namespace peerns {

inline const char* Ip() { return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

inline int Cmd(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutMs = 30000) {
  std::string o;
  const int rc = RunPeer(argv, [] {}, &o, timeoutMs);
  if (out) *out = o;
  return rc;
}

// The peer's namespace: held by a sleeping process, left when the test ends.
class PeerNamespace {
 public:
  bool Start() {
    const char* argv[] = {"/usr/bin/unshare", "-n", "/bin/sleep", "600", nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    // The namespace is there once the holder's differs from ours.
    return WaitUntil([&] {
      char a[64] = {}, b[64] = {};
      const std::string mine = "/proc/self/ns/net", its = "/proc/" + std::to_string(pid_) + "/ns/net";
      return ::readlink(mine.c_str(), a, sizeof a) > 0 && ::readlink(its.c_str(), b, sizeof b) > 0 &&
             std::string(a) != std::string(b);
    });
  }
  ~PeerNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net"});
    return argv;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A veth pair: this namespace's end is eth0, the other end `name` in the peer's
// namespace. Deleting one end deletes both, and it is deleted when the test ends:
// a peer namespace's devices otherwise go with it only when the kernel gets to it,
// and the next test's eth0 would find the old one still there.
class VethPair {
 public:
  bool Add(const PeerNamespace& peer, const std::string& name) {
    Cmd({Ip(), "link", "del", "eth0"});  // a leftover of a test that did not end
    added_ = Cmd({Ip(), "link", "add", "eth0", "type", "veth", "peer", "name", name, "netns",
                  std::to_string(peer.pid())}) == 0;
    return added_;
  }
  ~VethPair() {
    if (added_) Cmd({Ip(), "link", "del", "eth0"});
  }

 private:
  bool added_ = false;
};

// Runs `fn` with the process inside `peer`'s namespace (children started there
// stay there), then returns to the namespace it came from.
template <typename Fn>
bool InsideNamespace(const PeerNamespace& peer, Fn fn) {
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = ::open(("/proc/" + std::to_string(peer.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    ok = ::setns(own, CLONE_NEWNET) == 0;
  }
  if (own >= 0) ::close(own);
  if (other >= 0) ::close(other);
  return ok;
}

}  // namespace peerns
