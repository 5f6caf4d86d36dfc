/*
 * Plays one J1939 node whose regular work happens inside Step. Step drains the bus, records what
 * it decodes, answers requests from the answers_ table and then sends the periodic groups that are
 * due. Frames leave through Tx, where silence takes effect. Step, the setup calls and Received
 * share their state under mu_.
 */
#include "sim/peers/j1939peer.h"

#include <cstring>

#include "sim/canbus.h"

J1939Peer::J1939Peer(const std::string& busDir, uint8_t source, uint32_t bitrate) : sa_(source) {
  h_ = SimCan_Open(busDir.c_str(), bitrate, ("j1939peer" + std::to_string(source)).c_str());
}

J1939Peer::~J1939Peer() {
  if (h_ >= 0) SimCan_Close(h_);
}

void J1939Peer::Tx(uint32_t id, const std::vector<uint8_t>& data) {
  // Silence stops only the sending: Step still records frames and moves the periodic times on.
  if (silent_) return;
  SimCanFrame f;
  f.id = (id & 0x1FFFFFFF) | SIMCAN_EFF_FLAG;
  f.len = static_cast<uint8_t>(data.size() > 8 ? 8 : data.size());
  if (f.len) std::memcpy(f.data.data(), data.data(), f.len);
  uint8_t wire[SIMCAN_FRAME_SIZE];
  SimCan_Encode(f, wire);
  SimCan_Write(h_, wire, sizeof wire);
}

void J1939Peer::Periodic(uint16_t pgn, uint8_t prio, const std::vector<uint8_t>& data, uint32_t periodMs) {
  std::lock_guard<std::mutex> lock(mu_);
  // The time far in the past makes the group due at the first Step, for a clock starting at 0 and
  // periods up to 1000 s.
  periodic_.push_back({pgn, prio, data, periodMs, -1000000});
}

void J1939Peer::Answer(uint16_t pgn, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[pgn] = data;
}

void J1939Peer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

// Takes no lock, because Step calls it with mu_ held and std::mutex is not recursive.
void J1939Peer::SendBam(uint16_t pgn, const std::vector<uint8_t>& data) {
  // Rounded up to packets of seven bytes: 9 bytes give (9 + 6) / 7 = 2, the second filled with
  // five 0xFF.
  const uint8_t packets = static_cast<uint8_t>((data.size() + 6) / 7);
  Tx(7u << 26 | 0xECFFu << 8 | sa_, {0x20, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8), packets,
                                      0xFF, static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), 0});
  for (uint8_t p = 1; p <= packets; ++p) {
    std::vector<uint8_t> d = {p};
    for (size_t i = 0; i < 7; ++i) {
      const size_t at = (p - 1) * 7u + i;
      d.push_back(at < data.size() ? data[at] : 0xFF);
    }
    Tx(7u << 26 | 0xEBFFu << 8 | sa_, d);
  }
}

void J1939Peer::Step(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = nowMs;
  if (h_ < 0) return;
  uint8_t wire[SIMCAN_FRAME_SIZE];
  while (SimCan_Read(h_, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
    SimCanFrame f;
    if (!SimCan_Decode(wire, sizeof wire, &f) || (f.id & SIMCAN_ERR_FLAG)) continue;
    const uint32_t id = f.id & 0x1FFFFFFF;
    std::vector<uint8_t> d(f.data.begin(), f.data.begin() + (f.len > 8 ? 8 : f.len));
    rx_.push_back({id, d, nowMs});
    const uint8_t pf = static_cast<uint8_t>(id >> 16), ps = static_cast<uint8_t>(id >> 8);
    // The group number comes low byte first: EB FE 00 asks for 0xFEEB. A request without an entry
    // in answers_ gets no reply.
    if (pf == 0xEA && (ps == sa_ || ps == 0xFF) && d.size() >= 3) {
      const uint16_t pgn = static_cast<uint16_t>(d[0] | d[1] << 8);
      auto it = answers_.find(pgn);
      if (it == answers_.end()) continue;
      if (it->second.size() <= 8) Tx(6u << 26 | static_cast<uint32_t>(pgn) << 8 | sa_, it->second);
      else SendBam(pgn, it->second);
    }
  }
  for (Periodic_& p : periodic_) {
    // Counted from the last send, so a late Step sends a group once and does not catch up.
    if (nowMs - p.last < p.period) continue;
    p.last = nowMs;
    Tx(static_cast<uint32_t>(p.prio) << 26 | static_cast<uint32_t>(p.pgn) << 8 | sa_, p.data);
  }
}

std::vector<J1939PeerFrame> J1939Peer::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return rx_;
}
