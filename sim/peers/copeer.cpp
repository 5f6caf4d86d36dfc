/*
 * Emulates a CANopen slave whose behaviour is driven by an object dictionary and an NMT state.
 * Step drains the bus, records each valid frame and passes it to Handle, which changes the state,
 * serves SDO requests or moves process data; heartbeats follow once the bus is empty. Replies
 * leave through Tx, which also records them. One mutex guards all of this: the public calls that
 * touch the state take it, while Boot, Handle, Sdo and Tx expect it to be held already.
 * CoPeerRunner supplies the clock and steps its peers from a single thread.
 */
#include "sim/peers/copeer.h"

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "sim/canbus.h"

namespace {

// Packs index and subindex into one map key: 0x1018 sub 2 becomes 0x101802.
uint32_t Key(uint16_t index, uint8_t sub) { return static_cast<uint32_t>(index) << 8 | sub; }

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

CoPeer::CoPeer(const std::string& busDir, const CoPeerConfig& cfg) : cfg_(cfg) {
  h_ = SimCan_Open(busDir.c_str(), cfg.bitrate, ("copeer" + std::to_string(cfg.node)).c_str());
  od_[Key(0x1000, 0)] = {cfg.deviceType, 4, false};
  od_[Key(0x1001, 0)] = {0, 1, false};
  od_[Key(0x1017, 0)] = {cfg.heartbeatMs, 2, true};
  od_[Key(0x100C, 0)] = {0, 2, true};
  od_[Key(0x100D, 0)] = {0, 1, true};
  od_[Key(0x1018, 0)] = {4, 1, false};
  od_[Key(0x1018, 1)] = {cfg.vendor, 4, false};
  od_[Key(0x1018, 2)] = {cfg.product, 4, false};
  od_[Key(0x1018, 3)] = {cfg.revision, 4, false};
  od_[Key(0x1018, 4)] = {cfg.serial, 4, false};
  // One TPDO (inputs 0x6000) and one RPDO (outputs 0x6200), CiA 401 style.
  od_[Key(0x1800, 1)] = {0x180u + cfg.node, 4, true};
  od_[Key(0x1800, 2)] = {254, 1, true};
  od_[Key(0x1A00, 0)] = {1, 1, true};
  // A mapping entry holds index, subindex and length in bits: 0x60000108 is object 0x6000, sub 1,
  // 8 bits.
  od_[Key(0x1A00, 1)] = {0x60000108, 4, true};
  od_[Key(0x1400, 1)] = {0x200u + cfg.node, 4, true};
  od_[Key(0x1400, 2)] = {254, 1, true};
  od_[Key(0x1600, 0)] = {1, 1, true};
  od_[Key(0x1600, 1)] = {0x62000108, 4, true};
  od_[Key(0x6000, 1)] = {0, 1, true};
  od_[Key(0x6200, 1)] = {0, 1, true};
  // Setting booted_ keeps the first Step from calling Boot, which would send the boot-up message
  // and fall back to state 127.
  if (cfg.startOperational) {
    state_ = 5;
    booted_ = true;
  }
}

CoPeer::~CoPeer() {
  if (h_ >= 0) SimCan_Close(h_);
}

// An absent or silent peer drops the frame before it is recorded, so Sent() lists only frames
// handed to the bus.
void CoPeer::Tx(uint32_t id, const std::vector<uint8_t>& data, bool remote) {
  if (cfg_.absent || silent_) return;
  SimCanFrame f;
  f.id = id | (remote ? SIMCAN_RTR_FLAG : 0);
  f.len = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(f.data.data(), data.data(), data.size() > 8 ? 8 : data.size());
  uint8_t wire[SIMCAN_FRAME_SIZE];
  SimCan_Encode(f, wire);
  SimCan_Write(h_, wire, sizeof wire);
  tx_.push_back({id, remote, data, now_});
}

// Also runs on the NMT resets 0x81 and 0x82. The dictionary keeps its written values, and the
// first heartbeat is due one full period from now.
void CoPeer::Boot(int64_t now) {
  state_ = 0;
  toggle_ = false;
  Tx(0x700u + cfg_.node, {0});
  state_ = 127;
  booted_ = true;
  lastHb_ = now;
}

void CoPeer::Step(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = nowMs;
  if (h_ < 0) return;
  if (!booted_) Boot(nowMs);
  uint8_t wire[SIMCAN_FRAME_SIZE];
  while (SimCan_Read(h_, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
    SimCanFrame f;
    if (!SimCan_Decode(wire, sizeof wire, &f) || (f.id & SIMCAN_ERR_FLAG)) continue;
    CoPeerFrame g{f.id & 0x1FFFFFFF, (f.id & SIMCAN_RTR_FLAG) != 0,
                  std::vector<uint8_t>(f.data.begin(), f.data.begin() + (f.len > 8 ? 8 : f.len)), nowMs};
    // Recorded before it is handled, so Received() also shows what an absent peer ignored.
    rx_.push_back(g);
    Handle(g, nowMs);
  }
  // Read afresh at each step, so an SDO write to 0x1017 changes the period at once, and 0 stops
  // the heartbeat.
  const uint32_t hb = od_[Key(0x1017, 0)].value;
  if (hb && nowMs - lastHb_ >= hb) {
    lastHb_ = nowMs;
    Tx(0x700u + cfg_.node, {state_});
  }
}

void CoPeer::Handle(const CoPeerFrame& f, int64_t now) {
  if (cfg_.absent) return;
  if (f.id == 0 && f.data.size() >= 2) {
    // Node 0 addresses every slave; a command for another node is dropped.
    if (f.data[1] != 0 && f.data[1] != cfg_.node) return;
    switch (f.data[0]) {
      case 0x01: state_ = 5; break;
      case 0x02: state_ = 4; break;
      case 0x80: state_ = 127; break;
      case 0x81:
      case 0x82: Boot(now); break;
      default: break;
    }
    return;
  }
  if (f.remote && f.id == 0x700u + cfg_.node) {
    // Node guarding answer: bit 7 alternates from reply to reply, so in state 5 the master sees
    // 0x05, 0x85, 0x05. Boot starts the sequence again at 0.
    Tx(f.id, {static_cast<uint8_t>(state_ | (toggle_ ? 0x80 : 0))});
    toggle_ = !toggle_;
    return;
  }
  if (f.id == 0x600u + cfg_.node && state_ != 4) {
    Sdo(f);
    return;
  }
  const uint32_t rpdo = od_[Key(0x1400, 1)].value;
  // Outputs are taken only in state 5 and while bit 31 of the COB-ID, which marks the PDO as
  // disabled, is clear.
  if (state_ == 5 && !(rpdo & 0x80000000u) && f.id == (rpdo & 0x7FF) && !f.data.empty()) {
    od_[Key(0x6200, 1)].value = f.data[0];
    return;
  }
  const uint32_t tpdo = od_[Key(0x1800, 1)].value;
  // Inputs are sent only on a remote request; a change of 0x6000 alone sends nothing.
  if (state_ == 5 && f.remote && f.id == (tpdo & 0x7FF)) {
    Tx(f.id, {static_cast<uint8_t>(od_[Key(0x6000, 1)].value)});
  }
}

void CoPeer::Sdo(const CoPeerFrame& f) {
  if (f.data.size() != 8) return;
  const uint8_t cs = f.data[0];
  const uint16_t index = static_cast<uint16_t>(f.data[1] | f.data[2] << 8);
  const uint8_t sub = f.data[3];
  auto answer = [&](uint8_t cmd, uint32_t v) {
    Tx(0x580u + cfg_.node, {cmd, f.data[1], f.data[2], sub, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
  };
  // The top byte is widened before the shift, because a value of 0x80 or more would otherwise run
  // into the sign bit of an int.
  const uint32_t data = f.data[4] | f.data[5] << 8 | f.data[6] << 16 | static_cast<uint32_t>(f.data[7]) << 24;
  if ((cs & 0xE0) == 0x40) {
    auto it = od_.find(Key(index, sub));
    if (it == od_.end()) {
      // The abort code tells a missing subindex from a missing object by whether subindex 0
      // exists.
      answer(0x80, od_.count(Key(index, 0)) ? 0x06090011 : 0x06020000);
      return;
    }
    // The command byte carries the count of unused bytes: length 4 gives 0x43, length 2 gives 0x4B
    // and length 1 gives 0x4F.
    answer(static_cast<uint8_t>(0x43 | (4 - it->second.len) << 2), it->second.value);
    return;
  }
  if ((cs & 0xE0) == 0x20) {
    // Only expedited transfers, with the data inside the request, are accepted.
    if (!(cs & 2)) {
      answer(0x80, 0x05040001);
      return;
    }
    // Reverses that count: 0x2F writes 1 byte, 0x2B writes 2. Without the size bit all 4 bytes are
    // taken.
    const uint8_t len = (cs & 1) ? static_cast<uint8_t>(4 - ((cs >> 2) & 3)) : 4;
    auto it = od_.find(Key(index, sub));
    if (it != od_.end() && !it->second.writable) {
      answer(0x80, 0x06010002);
      return;
    }
    if (index < 0x1000) {
      answer(0x80, 0x06020000);
      return;
    }
    // Length 4 is kept apart because shifting a 32-bit value by 32 is undefined. Length 2 masks
    // with 0xFFFF.
    const uint32_t v = len == 4 ? data : data & ((1u << (8 * len)) - 1);
    od_[Key(index, sub)] = {v, len, true};
    answer(0x60, 0);
    return;
  }
  answer(0x80, 0x05040001);
}

void CoPeer::Emcy(uint16_t code, uint8_t reg, const std::vector<uint8_t>& vendor) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> d = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), reg};
  // Pads or cuts the vendor part to 5 bytes, so the message has 8 in all.
  for (size_t i = 0; i < 5; ++i) d.push_back(i < vendor.size() ? vendor[i] : 0);
  Tx(0x80u + cfg_.node, d);
}

std::vector<CoPeerFrame> CoPeer::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return rx_;
}
std::vector<CoPeerFrame> CoPeer::Sent() {
  std::lock_guard<std::mutex> lock(mu_);
  return tx_;
}
uint8_t CoPeer::state() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}
bool CoPeer::Object(uint16_t index, uint8_t sub, uint32_t* value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = od_.find(Key(index, sub));
  if (it == od_.end()) return false;
  *value = it->second.value;
  return true;
}
// Bypasses the read-only check in Sdo and leaves the object writable from the bus.
void CoPeer::SetObject(uint16_t index, uint8_t sub, uint32_t value, uint8_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  od_[Key(index, sub)] = {value, len, true};
}
void CoPeer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

struct CoPeerRunner::Impl {
  std::vector<CoPeer*> peers;
  std::atomic<bool> stop{false};
  std::thread t;
};

// The peers are borrowed, so they must outlive the runner.
CoPeerRunner::CoPeerRunner(std::vector<CoPeer*> peers) : impl_(new Impl) {
  impl_->peers = std::move(peers);
  impl_->t = std::thread([this] {
    while (!impl_->stop) {
      const int64_t now = NowMs();
      for (CoPeer* p : impl_->peers) p->Step(now);
      ::poll(nullptr, 0, 1);
    }
  });
}

// The thread uses impl_ until it has seen stop, so the join has to come before the delete.
CoPeerRunner::~CoPeerRunner() {
  impl_->stop = true;
  impl_->t.join();
  delete impl_;
}
