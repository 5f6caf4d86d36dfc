/*
 * Emulates a DeviceNet slave that answers explicit messages and poll commands on the simulated CAN
 * bus. Step drains the bus under the mutex, records each frame and gives it to Handle, which sorts
 * it by CAN identifier. Explicit requests, reassembled first if fragmented, go to Explicit, and
 * Respond sends the answer whole or starts a fragmented one that the master's acknowledges then
 * drive forward. Polls are served only once an allocation has asked for them. The private helpers
 * rely on the lock held by Step, and the remaining accessors take it themselves.
 */
#include "sim/peers/dnpeer.h"

#include <cstring>

#include "sim/canbus.h"

DnPeer::DnPeer(const std::string& busDir, const DnPeerConfig& cfg) : cfg_(cfg) {
  h_ = SimCan_Open(busDir.c_str(), cfg.bitrate, ("dnpeer" + std::to_string(cfg.mac)).c_str());
  in_.assign(cfg.inputs, 0);
  out_.assign(cfg.outputs, 0);
  object_ = {1, 2, 3};
}

DnPeer::~DnPeer() {
  if (h_ >= 0) SimCan_Close(h_);
}

void DnPeer::Tx(uint32_t id, const std::vector<uint8_t>& d) {
  SimCanFrame f;
  f.id = id & 0x7FF;
  f.len = static_cast<uint8_t>(d.size() > 8 ? 8 : d.size());
  if (f.len) std::memcpy(f.data.data(), d.data(), f.len);
  uint8_t wire[SIMCAN_FRAME_SIZE];
  SimCan_Encode(f, wire);
  SimCan_Write(h_, wire, sizeof wire);
}

// The group 2 identifier carries the MAC above the three message bits: MAC 5 gives 0x403 + 0x28 =
// 0x42B. The other form follows the message number that the open reply announced.
uint32_t DnPeer::RspId(bool g2) const {
  return g2 ? 0x403u + (static_cast<uint32_t>(cfg_.mac) << 3) : 0x600u + (msgId_ << 6) + cfg_.mac;
}

void DnPeer::Respond(bool g2, const std::vector<uint8_t>& body) {
  // body: service and data; up to 7 bytes in one frame, else fragments with acknowledges.
  if (body.size() <= 7) {
    std::vector<uint8_t> d = {master_};
    d.insert(d.end(), body.begin(), body.end());
    Tx(RspId(g2), d);
    return;
  }
  // The whole body is kept, because the later fragments go out from Handle, one per acknowledge.
  pendingRsp_ = body;
  rspAt_ = 0;
  rspCount_ = 0;
  rspG2_ = g2;
  // Six bytes remain in a frame after the header and the fragment byte. A 14 byte body goes out as
  // 6, 6 and 2, with fragment bytes 0x00, 0x41 and 0x82.
  const size_t take = 6;
  std::vector<uint8_t> d = {static_cast<uint8_t>(master_ | 0x80), 0x00};
  d.insert(d.end(), body.begin(), body.begin() + take);
  rspAt_ = take;
  Tx(RspId(g2), d);
}

void DnPeer::Explicit(bool g2, const std::vector<uint8_t>& b) {
  // b: service, path (in the reported format), attribute, data
  if (b.empty()) return;
  const uint8_t svc = b[0];
  size_t k = 1;
  // Reads the next path field, low byte first when wide. Past the end it gives 0, so a short
  // request cannot read outside b.
  auto take = [&](bool wide) -> uint16_t {
    if (k >= b.size()) return 0;
    uint16_t v = b[k++];
    if (wide && k < b.size()) v = static_cast<uint16_t>(v | b[k++] << 8);
    return v;
  };
  const uint8_t f = cfg_.format;
  // The format sets the field widths: the class is 16 bits in formats 2 and 3, the instance in 1
  // and 2. A wrong width would shift the attribute and data after them.
  const uint16_t cls = take(f == 2 || f == 3);
  take(f == 1 || f == 2);  // instance
  switch (svc) {
    case 0x4B:
      // Bit 0x02 of the allocation choice enables polling. A later allocation without that bit
      // does not clear it.
      allocated_ = allocated_ || (k < b.size() && (b[k] & 0x02));
      Respond(g2, {0xCB, f});
      return;
    case 0x4C: Respond(g2, {0xCC}); return;
    case 0x17: Respond(g2, {0x97}); return;
    case 0x0E: {
      const uint8_t attr = k < b.size() ? b[k] : 0;
      // The reply carries the size in bytes as a 16-bit value, low byte first.
      if (cls == 5 && attr == 8) Respond(g2, {0x8E, cfg_.outputs, 0});
      else if (cls == 5 && attr == 7) Respond(g2, {0x8E, cfg_.inputs, 0});
      else if (cls == 0x64) {
        std::vector<uint8_t> r = {0x8E};
        r.insert(r.end(), object_.begin(), object_.end());
        Respond(g2, r);
      } else Respond(g2, {0x94, 0x14, 0xFF});
      return;
    }
    case 0x10: {
      // b[k] is the attribute, so the new value starts one byte later; it may be empty.
      if (cls == 0x64 && k < b.size()) object_.assign(b.begin() + static_cast<long>(k) + 1, b.end());
      Respond(g2, {0x90});
      return;
    }
    default: Respond(g2, {0x94, 0x08, 0xFF}); return;
  }
}

void DnPeer::Handle(uint32_t id, const std::vector<uint8_t>& d) {
  const uint8_t mac = cfg_.mac;
  // UCMM request (group 3 message 6) addressed to this MAC.
  if ((id & 0x7C0) == 0x780 && !d.empty() && (d[0] & 0x3F) == mac) {
    if (!cfg_.ucmm || d.size() < 2) return;
    // The low six bits of the identifier are the master's MAC: 0x781 comes from master 1. Replies
    // start with it, and later requests on the open connection are matched against it.
    master_ = static_cast<uint8_t>(id & 0x3F);
    if (d[1] == 0x4B) {
      open_ = true;
      Tx(0x740u + mac, {master_, 0xCB, cfg_.format, static_cast<uint8_t>(msgId_ << 4), 0x05, 0x00});
    } else if (d[1] == 0x4C) {
      open_ = false;
      Tx(0x740u + mac, {master_, 0xCC});
    }
    return;
  }
  const bool ucmmReq = open_ && id == 0x600u + (msgId_ << 6) + master_ && !d.empty() && (d[0] & 0x3F) == mac;
  const bool g2Req = (id == 0x404u + (static_cast<uint32_t>(mac) << 3) || id == 0x406u + (static_cast<uint32_t>(mac) << 3)) &&
                     !d.empty();
  // Here the header byte names the master, so it is learned from the request; requests on 0x404
  // use the one already known.
  if (g2Req && id == 0x406u + (static_cast<uint32_t>(mac) << 3)) master_ = d[0] & 0x3F;
  if (ucmmReq || g2Req) {
    const bool g2 = !ucmmReq;
    // Bit 7 of the header marks a fragment; without it the rest of the frame is the complete
    // request.
    if (!(d[0] & 0x80)) {
      Explicit(g2, std::vector<uint8_t>(d.begin() + 1, d.end()));
      return;
    }
    if (d.size() < 2) return;
    const uint8_t type = d[1] & 0xC0, cnt = d[1] & 0x3F;
    if (type == 0xC0) {  // the master's acknowledge of a response fragment
      // A repeated or stale acknowledge has the wrong count and is ignored; otherwise it would
      // push out the next fragment too early.
      if (pendingRsp_.empty() || cnt != rspCount_) return;
      ++rspCount_;
      // This acknowledge was for the last fragment, so the response is finished and further ones
      // find nothing pending.
      if (rspAt_ >= pendingRsp_.size()) {
        pendingRsp_.clear();
        return;
      }
      const size_t take = std::min<size_t>(6, pendingRsp_.size() - rspAt_);
      const bool last = rspAt_ + take >= pendingRsp_.size();
      std::vector<uint8_t> f = {static_cast<uint8_t>(master_ | 0x80), static_cast<uint8_t>((last ? 0x80 : 0x40) + rspCount_)};
      f.insert(f.end(), pendingRsp_.begin() + static_cast<long>(rspAt_), pendingRsp_.begin() + static_cast<long>(rspAt_ + take));
      rspAt_ += take;
      Tx(RspId(rspG2_), f);
      return;
    }
    // Type 0 is a first fragment: it discards whatever an unfinished request left behind.
    if (type == 0) reqFrag_.clear();
    reqFrag_.insert(reqFrag_.end(), d.begin() + 2, d.end());
    // Every fragment is acknowledged with its own count, the last one before its request is
    // carried out.
    Tx(RspId(g2), {static_cast<uint8_t>(master_ | 0x80), static_cast<uint8_t>(0xC0 + cnt), 0});
    if (type == 0x80) {
      Explicit(g2, reqFrag_);
      reqFrag_.clear();
    }
    return;
  }
  // Poll command.
  if (id == 0x405u + (static_cast<uint32_t>(mac) << 3) && allocated_) {
    if (cfg_.outputs <= 8) {
      out_.assign(d.begin(), d.end());
    } else {
      if (d.empty()) return;
      // Above 8 bytes the first byte of each frame is a fragment header. out_ is replaced only on
      // the last fragment (0x80), so Outputs() does not show a half-received image, and the
      // earlier fragments get no poll reply.
      if ((d[0] & 0xC0) == 0) outFrag_.clear();
      outFrag_.insert(outFrag_.end(), d.begin() + 1, d.end());
      if ((d[0] & 0xC0) != 0x80) return;
      out_ = outFrag_;
    }
    if (in_.size() <= 8) {
      Tx(0x3C0u + mac, in_);
    } else {
      uint8_t count = 0;
      // Seven bytes fit beside the fragment byte: 20 inputs go out as 7, 7 and 6 with 0x00, 0x41
      // and 0x82. No acknowledge is awaited between them.
      for (size_t at = 0; at < in_.size(); at += 7, ++count) {
        const size_t take = std::min<size_t>(7, in_.size() - at);
        const bool last = at + take >= in_.size();
        std::vector<uint8_t> f = {static_cast<uint8_t>((at == 0 ? 0 : last ? 0x80 : 0x40) + count)};
        f.insert(f.end(), in_.begin() + static_cast<long>(at), in_.begin() + static_cast<long>(at + take));
        Tx(0x3C0u + mac, f);
      }
    }
  }
}

// Holds the lock until the bus is empty, so other threads see the state between steps, not in the
// middle of a request.
void DnPeer::Step(int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = nowMs;
  if (h_ < 0) return;
  uint8_t wire[SIMCAN_FRAME_SIZE];
  while (SimCan_Read(h_, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
    SimCanFrame f;
    if (!SimCan_Decode(wire, sizeof wire, &f) || (f.id & SIMCAN_ERR_FLAG)) continue;
    std::vector<uint8_t> d(f.data.begin(), f.data.begin() + (f.len > 8 ? 8 : f.len));
    rx_.push_back({f.id & 0x7FF, d, nowMs});
    Handle(f.id & 0x7FF, d);
  }
}

void DnPeer::SetInputs(const std::vector<uint8_t>& in) {
  std::lock_guard<std::mutex> lock(mu_);
  in_ = in;
  // Cuts or zero-fills to the configured size, which keeps the poll reply as long as attribute 7
  // reports.
  in_.resize(cfg_.inputs, 0);
}
std::vector<uint8_t> DnPeer::Outputs() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}
// Sets the same bytes that service 0x10 on class 0x64 replaces and 0x0E returns.
void DnPeer::SetObject(const std::vector<uint8_t>& v) {
  std::lock_guard<std::mutex> lock(mu_);
  object_ = v;
}
std::vector<uint8_t> DnPeer::Object() {
  std::lock_guard<std::mutex> lock(mu_);
  return object_;
}
std::vector<DnPeerFrame> DnPeer::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return rx_;
}
bool DnPeer::Allocated() {
  std::lock_guard<std::mutex> lock(mu_);
  return allocated_;
}
