/*
 * Plays one node on the simulated CAN bus. Poll drains the waiting frames into Take, which answers
 * remote requests and stores the words addressed to this node, then publishes the node's own words
 * when due. Restart sets bits in qg_[2] that Take clears once all eight groups of settings have
 * arrived.
 */
#include "sim/srnode.h"

namespace {
constexpr u32 kQG = 0, kAQG = 3, kIG = 4, kAIG = 7;
constexpr u64 kPublishMs = 50;
}  // namespace

SimSrNode::SimSrNode(const std::string& busDir, u32 bitrate, u8 node, u8 firmware) : node_(node) {
  handle_ = SimCan_Open(busDir.c_str(), bitrate, ("sr" + std::to_string(node)).c_str());
  qg_[2] = 1;
  // Type in the low byte, firmware in the high one: firmware 3 gives 0x030C.
  qg_[3] = static_cast<u16>(12 | firmware << 8);
}

SimSrNode::~SimSrNode() {
  if (handle_ >= 0) SimCan_Close(handle_);
}

void SimSrNode::Restart() {
  for (u16& w : ig_) w = 0;
  for (u16& w : aig_) w = 0;
  settingsSeen_ = 0;
  qg_[0] = 0;
  // The fault bit 0x0800 outlives a restart.
  qg_[2] = static_cast<u16>(0x8001 | (qg_[2] & 0x0800));
  published_ = false;
}

void SimSrNode::SetFault(bool on) { qg_[2] = on ? static_cast<u16>(qg_[2] | 0x0800) : static_cast<u16>(qg_[2] & ~0x0800); }
void SimSrNode::SetType(u8 type) { qg_[3] = static_cast<u16>((qg_[3] & 0xFF00) | type); }

void SimSrNode::SetInputs(u32 channel, const std::vector<u16>& words) {
  // Channel 9 wraps to 1 and fills words 4 to 7; words not given keep their old values.
  for (size_t i = 0; i < words.size() && i < 4; ++i) aqg_[4 * (channel % 8) + i] = words[i];
}

// Four words from a multiple of four in one frame whose length code is 8 + start / 4.
void SimSrNode::SendWords(u32 type, const u16* words, u32 start, u32 count) {
  for (u32 s = start; s < start + count; s += 4) {
    SimCanFrame f;
    f.id = static_cast<u32>(node_) << 3 | type;
    f.len = static_cast<u8>(8 + s / 4);
    for (u32 i = 0; i < 4; ++i) {
      f.data[2 * i] = static_cast<u8>(words[s - start + i]);
      f.data[2 * i + 1] = static_cast<u8>(words[s - start + i] >> 8);
    }
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    SimCan_Write(handle_, wire, sizeof wire);
  }
}

void SimSrNode::Publish() {
  SendWords(kQG, qg_, 0, 4);
  if (configured()) SendWords(kAQG, aqg_, 0, 32);
}

void SimSrNode::Take(const SimCanFrame& f) {
  if (f.id & (SIMCAN_EFF_FLAG | SIMCAN_ERR_FLAG)) return;
  if (((f.id >> 3) & 0xFF) != node_) return;
  const u32 type = f.id & 7;
  if (f.id & SIMCAN_RTR_FLAG) {
    if (type == kQG) SendWords(kQG, qg_, 0, 4);
    if (type == kAQG && configured()) SendWords(kAQG, aqg_, 0, 32);
    return;
  }
  if (type != kIG && type != kAIG) return;
  if (f.len == 0) {
    ++heartbeats_;
    return;
  }
  u32 start, count;
  // Length 10 carries words 8 to 11, length 6 words 0 to 2, and length 5 two words from the index
  // in its last byte.
  if (f.len >= 9) {
    start = (f.len - 8u) * 4u;
    count = 4;
  } else if (f.len % 2 == 0) {
    start = 0;
    count = f.len / 2u;
  } else {
    count = (f.len - 1u) / 2u;
    start = f.data[f.len - 1];
  }
  u16* dst = type == kIG ? ig_ : aig_;
  for (u32 i = 0; i < count && start + i < 32; ++i) dst[start + i] = static_cast<u16>(f.data[2 * i] | f.data[2 * i + 1] << 8);
  if (type == kAIG) {
    aigFrames_.push_back(f);
    return;
  }
  // One bit per group of four words: start 8 sets bit 2. Groups may come in any order.
  settingsSeen_ |= 1u << (start / 4);
  if (settingsSeen_ == 0xFF) {
    qg_[0] = 0;  // every channel accepted
    qg_[2] = static_cast<u16>(qg_[2] & ~0x8001);
  }
}

void SimSrNode::Poll(u64 nowMs) {
  u8 wire[SIMCAN_FRAME_SIZE];
  for (;;) {
    if (SimCan_Read(handle_, wire, sizeof wire) != static_cast<ssize_t>(sizeof wire)) break;
    SimCanFrame f;
    // A silent node still empties its queue, so these frames are not acted on later.
    if (!SimCan_Decode(wire, sizeof wire, &f) || silent_) continue;
    Take(f);
  }
  if (silent_) return;
  // After a restart published_ is false, so the next poll publishes without waiting out the
  // period.
  if (!published_ || nowMs - last_ >= kPublishMs) {
    Publish();
    last_ = nowMs;
    published_ = true;
  }
}
