// Headless Chromium driven over the DevTools protocol on a pipe pair
// (--remote-debugging-pipe: commands on the browser's fd 3, answers on its fd 4,
// each message ending with a NUL byte). Just enough JSON for the tests.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/exec_args.h"

// Runs one browser process and talks to it in blocking request/answer steps. Start must succeed
// before Call, since the pipe ends stay -1 until then. Call writes a numbered command and reads
// until the answer with that number arrives, dropping other messages on the way and keeping
// surplus bytes in buf_ for the next call. Field and Base64 then unpack text and binary data from
// an answer, and the destructor ends the process.
class Chromium {
 public:
  static std::string Binary() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }

  bool Start(const std::string& profileDir) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) return false;
    const ExecArgs exec({Binary(), "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-first-run", "--force-device-scale-factor=1", "--window-size=1100,700",
                         "--remote-debugging-pipe", "--user-data-dir=" + profileDir, "about:blank"});
    // Flushed before the fork so that the child inherits no copy of unwritten stdio text.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toBrowser[0], 3);
      ::dup2(fromBrowser[1], 4);
      // Also closes the original pipe ends numbered here: a browser holding the write end of its
      // own command pipe would never see it end.
      for (int fd = 5; fd < 1024; ++fd) ::close(fd);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      exec.Exec();
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    out_ = toBrowser[1];
    in_ = fromBrowser[0];
    return pid_ > 0;
  }

  ~Chromium() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    // The guard matters: kill with pid -1 would signal every process it may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends a command (`params` a JSON object) and returns its answer ("" on time-out).
  std::string Call(const std::string& method, const std::string& params = "{}", const std::string& session = "") {
    const int id = ++lastId_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session.empty()) msg += ",\"sessionId\":\"" + session + "\"";
    msg += "}";
    msg.push_back('\0');
    if (::write(out_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    // The trailing comma keeps id 1 from matching the answer to id 12.
    const std::string want = "{\"id\":" + std::to_string(id) + ",";
    // One deadline for the whole call, so a stream of events cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Searched before polling, because one read may have brought several messages.
      const size_t end = buf_.find('\0');
      if (end != std::string::npos) {
        std::string m = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        if (m.compare(0, want.size(), want) == 0) return m;
        continue;  // events and other answers
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{in_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return "";
      char chunk[65536];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The string value of `"key":"..."` in a message (JSON escapes of quotes kept simple).
  static std::string Field(const std::string& msg, const std::string& key) {
    const std::string k = "\"" + key + "\":\"";
    const size_t at = msg.find(k);
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + k.size(); i < msg.size() && msg[i] != '"'; ++i) {
      if (msg[i] == '\\' && i + 1 < msg.size()) ++i;
      out += msg[i];
    }
    return out;
  }

  static std::vector<uint8_t> Base64(const std::string& s) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else continue;
      // "TW" gives 19 and 22: acc = 19 * 64 + 22 = 1238 with 12 bits, so 1238 >> 4 = 77 ('M') goes
      // out and 4 bits wait. Bits already output stay above them until the cast cuts them off.
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<uint8_t>(acc >> bits));
      }
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int lastId_ = 0;
  // Bytes read but not yet consumed; may end in a partial message.
  std::string buf_;
};
