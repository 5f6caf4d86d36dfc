// A controller on a pseudo-terminal for the tools' tests: it serves the node id, the
// mode, register reads, the upload (its header too) and the verify of item 0, and
// counts the uploads of the item. Its line can hold one answer back, as a slow link
// does: what it sends after that answer waits behind it.
#pragma once
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tools/ladasm/ladasm.h"
#include "tools/proglink/link.h"

// An IEC variable at index I reads I plus 1000 times the application's number; every
// other register reads 0; the mode is run.
class FakeController {
 public:
  FakeController() {
    char name[128];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) name_ = name;
    line_ = std::thread([this] { Line(); });
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeController() {
    stop_ = true;
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(lineMu_);
      lineStop_ = true;
    }
    lineCv_.notify_all();
    line_.join();
    ::close(slave_);
    ::close(master_);
  }
  const std::string& port() const { return name_; }
  void Load(const proglink::Bytes& item0, unsigned number) {
    std::lock_guard<std::mutex> lock(mu_);
    item0_ = item0;
    number_ = number;
  }
  int uploads() const { return uploads_; }
  // The first upload stops after its first frame, as a loaded controller's answer lapses.
  void LapseFirstUpload() { lapse_ = true; }
  // The answer sent `n`-th (1 the first: a single byte or a frame) reaches the host
  // `ms` late, and everything sent after it behind it.
  void HoldAnswer(int n, int ms) {
    holdAnswer_ = n;
    holdMs_ = ms;
  }
  // The answer sent `n`-th comes only once the next request came: it reaches the
  // host right before that request's own answer, whatever the host's time-out.
  void HoldAnswerForTheNext(int n) { holdForNext_ = n; }
  // Nothing after the `n`-th answer: a save that outlasts the host's wait.
  void FallSilentAfter(int n) { silentAfter_ = n; }

 private:
  int Byte() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t b = 0;
      if (::read(master_, &b, 1) == 1) return b;
    }
    return -1;
  }
  void Put(const proglink::Bytes& b) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> lock(lineMu_);
    Clock::time_point due = Clock::now();
    if (silentAfter_ > 0 && answers_ >= silentAfter_) return;
    if (++answers_ == holdForNext_) {
      parked_ = b;
      return;
    }
    if (answers_ == holdAnswer_) due += std::chrono::milliseconds(holdMs_);
    lineQueue_.push_back({std::max(due, lineLast_), b});
    lineLast_ = lineQueue_.back().first;
    lineCv_.notify_all();
  }
  // Writes what Put queued, each at its time, in order.
  void Line() {
    std::unique_lock<std::mutex> lock(lineMu_);
    for (;;) {
      lineCv_.wait(lock, [&] { return lineStop_ || !lineQueue_.empty(); });
      if (lineQueue_.empty()) return;
      if (lineCv_.wait_until(lock, lineQueue_.front().first, [&] { return lineStop_.load(); })) return;
      const proglink::Bytes b = std::move(lineQueue_.front().second);
      lineQueue_.pop_front();
      ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
  }
  // What the host sent that is not the answer awaited, as the controller flushes it.
  void FlushIn() {
    uint8_t junk[256];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::read(master_, junk, sizeof junk) > 0) {
    }
  }
  void Reply(const proglink::Bytes& data) { Put(proglink::Link::Frame(0, 0xFF, data)); }
  void Serve() {
    while (!stop_) {
      const int code = Byte();
      int len = Byte();
      if (code < 0 || len < 0) return;
      if (len == 0xFF) len = Byte() | (Byte() << 8);
      proglink::Bytes d;
      for (int i = 0; i <= len; ++i) d.push_back(static_cast<uint8_t>(Byte()));  // data and check byte
      std::lock_guard<std::mutex> lock(mu_);
      {
        std::lock_guard<std::mutex> line(lineMu_);
        if (!parked_.empty()) {
          lineQueue_.push_back({std::max(std::chrono::steady_clock::now(), lineLast_), parked_});
          lineLast_ = lineQueue_.back().first;
          parked_.clear();
        }
      }
      if (code == 9) {
        Reply({1});
      } else if (code == 1) {
        Reply({2});
      } else if (code == 22) {
        const uint32_t a16 = d[2] | (d[3] << 8);
        const uint32_t at = a16 ? a16 : d[4] | (d[5] << 8) | (d[6] << 16) | (static_cast<uint32_t>(d[7]) << 24);
        proglink::Bytes v(d[1] / 8, 0);
        if (at == 3072 + 16 * 10 && v.size() == 26) {  // %SR11..12 the length, %SR23 the CRC of item 0
          const uint32_t n = static_cast<uint32_t>(item0_.size());
          const uint16_t crc = LadAsm_Crc16(item0_.data(), item0_.size());
          v = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
          v.resize(24);
          v.push_back(static_cast<uint8_t>(crc));
          v.push_back(static_cast<uint8_t>(crc >> 8));
        } else if (!v.empty()) {
          const uint32_t value = (at & 0xFFFFF) + 1000 * number_;
          for (size_t i = 0; i < v.size() && i < 4; ++i) v[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        Reply(v);
      } else if (code == 5 && d[1] == 0) {
        // The stored block's header (CRC-16, 0, length) when asked for, else the item.
        proglink::Bytes item = item0_;
        const bool header = len >= 3 && d[2];
        if (header) {
          const uint32_t n = static_cast<uint32_t>(item0_.size());
          const uint16_t crc = LadAsm_Crc16(item0_.data(), item0_.size());
          item = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0, 0, static_cast<uint8_t>(n),
                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
        } else {
          ++uploads_;
        }
        Put({proglink::kAck});
        for (size_t at = 0;; at += 64) {
          const size_t n = at < item.size() ? std::min<size_t>(64, item.size() - at) : 0;
          Reply(proglink::Bytes(item.begin() + static_cast<long>(std::min(at, item.size())),
                                item.begin() + static_cast<long>(std::min(at, item.size()) + n)));
          const int answer = Byte();
          if (answer != proglink::kAck) FlushIn();
          if (answer != proglink::kAck || n == 0 || (lapse_ && !header && uploads_ == 1)) break;
        }
      } else if (code == 3 && d[1] == 0) {
        verifyAt_ = 0;
        Put({proglink::kAck});
      } else if (code == 0xFF) {  // a frame of a verify: the same bytes as item 0's there
        const size_t n = static_cast<size_t>(len);
        const bool same = verifyAt_ + n <= item0_.size() && std::equal(d.begin(), d.begin() + len, item0_.begin() + static_cast<long>(verifyAt_));
        verifyAt_ += n;
        Put({same ? proglink::kAck : proglink::kRefused});
      } else {
        Put({proglink::kRefused});
      }
    }
  }
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::mutex mu_;
  proglink::Bytes item0_;
  unsigned number_ = 0;
  size_t verifyAt_ = 0;
  std::atomic<int> uploads_{0};
  std::atomic<bool> lapse_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> holdAnswer_{0}, holdMs_{0}, holdForNext_{0}, silentAfter_{0};
  int answers_ = 0;
  proglink::Bytes parked_;  // the answer held for the next request
  std::mutex lineMu_;
  std::condition_variable lineCv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, proglink::Bytes>> lineQueue_;
  std::chrono::steady_clock::time_point lineLast_{};
  std::atomic<bool> lineStop_{false};
  std::thread line_;
  std::thread thread_;
};

