/*
 * Acts as one module node, driven by Poll on the caller's clock. Poll hands each decoded frame to
 * Take, which stores the addressed words and passes words 2 and 3 to Handshake; that sets progress
 * bits in qg_[2], which Publish sends back with the inputs. SendWords and Take share one length
 * coding, so a change to one needs the same change in the other.
 */
#include "sim/quibmod.h"

#include <cerrno>
#include <cstring>

namespace {
// Frame types of the network in the low 3 bits of an 11-bit identifier.
constexpr u32 kQG = 0, kAQG = 3, kIG = 4, kAIG = 7;
}  // namespace

SimQuibModule::SimQuibModule(const std::string& busDir, u32 bitrate, u8 node, u8 type, u8 firmware)
    : node_(node), firmware_(firmware), reported_(type) {
  handle_ = SimCan_Open(busDir.c_str(), bitrate, ("quib" + std::to_string(node)).c_str());
  // Type in the low byte, firmware in the high byte: type 0x12 with firmware 3 gives 0x0312.
  qg_[3] = static_cast<u16>(reported_ | firmware_ << 8);
}

SimQuibModule::~SimQuibModule() {
  if (handle_ >= 0) SimCan_Close(handle_);
}

// Inputs, reported type, received frames and the heartbeat count survive. Clearing published_
// makes the next Poll that is not silent publish at once.
void SimQuibModule::Restart() {
  std::memset(ig_, 0, sizeof ig_);
  std::memset(aig_, 0, sizeof aig_);
  qg_[2] = 0;
  hbCode_ = hbCount_ = 0;
  published_ = false;
}

void SimQuibModule::SetFault(bool on) {
  qg_[2] = on ? static_cast<u16>(qg_[2] | 0x0800) : static_cast<u16>(qg_[2] & ~0x0800);
}

void SimQuibModule::SetReportedType(u8 type) {
  reported_ = type;
  qg_[3] = static_cast<u16>(reported_ | firmware_ << 8);
}

void SimQuibModule::SetInputs(u16 w0, u16 w1) {
  qg_[0] = w0;
  qg_[1] = w1;
}

void SimQuibModule::SetAnalogInputs(const std::vector<u16>& words) {
  analogCount_ = static_cast<u32>(words.size() < 32 ? words.size() : 32);
  for (u32 i = 0; i < analogCount_; ++i) aqg_[i] = words[i];
}

// Four words from a multiple of four go in one frame whose length code names
// the start (8 + start / 4); other runs carry the start in a last byte.
void SimQuibModule::SendWords(u32 type, const u16* words, u32 start, u32 count) {
  while (count > 0) {
    SimCanFrame f;
    f.id = static_cast<u32>(node_) << 3 | type;
    u32 n;
    // Start 0 gives length 8, start 4 gives 9 and start 8 gives 10.
    if (start % 4 == 0 && count >= 4) {
      n = 4;
      f.len = static_cast<u8>(start == 0 ? 8 : 8 + start / 4);
    } else {
      // Three words at most, since the start needs a byte too: 2 * 3 + 1 = 7. The odd length tells
      // Take to look for it.
      n = count < 3 ? count : 3;
      f.len = static_cast<u8>(2 * n + 1);
      f.data[2 * n] = static_cast<u8>(start);
    }
    for (u32 i = 0; i < n; ++i) {
      f.data[2 * i] = static_cast<u8>(words[i]);
      f.data[2 * i + 1] = static_cast<u8>(words[i] >> 8);
    }
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    SimCan_Write(handle_, wire, sizeof wire);
    words += n;
    start += n;
    count -= n;
  }
}

void SimQuibModule::Publish() {
  SendWords(kQG, qg_, 0, 4);
  // Rounded up to whole frames of four: 5 words go out as 8. The count never passes 32, the size
  // of aqg_.
  if (analogCount_) SendWords(kAQG, aqg_, 0, (analogCount_ + 3) & ~3u);
}

void SimQuibModule::Handshake(u16 code, u16 count) {
  switch (code & 0xFF) {
    case 0x00:
      // Only the low byte is cleared, so a fault set in bit 11 outlasts a new handshake.
      if (code == 0 && count == 0) qg_[2] = static_cast<u16>(qg_[2] & 0xFF00);  // start again
      break;
    case 0x01:
      hbCode_ = code;
      hbCount_ = count;
      qg_[2] |= 1;
      break;
    case 0x03:
      qg_[2] |= 2;
      break;
    case 0x07:
      qg_[2] |= 4;
      break;
    case 0x0B:
      qg_[2] |= 8;
      break;
    default:
      break;
  }
}

void SimQuibModule::Take(const SimCanFrame& f) {
  if (f.id & (SIMCAN_EFF_FLAG | SIMCAN_ERR_FLAG)) return;
  const u32 node = (f.id >> 3) & 0xFF, type = f.id & 7;
  if (node != node_) return;
  // A remote request is answered at once and leaves the publish timer alone.
  if (f.id & SIMCAN_RTR_FLAG) {
    if (type == kQG) SendWords(kQG, qg_, 0, 4);
    if (type == kAQG && analogCount_) SendWords(kAQG, aqg_, 0, (analogCount_ + 3) & ~3u);
    return;
  }
  if (type != kIG && type != kAIG) return;
  if (f.len == 0) {
    ++heartbeats_;
    return;
  }
  received_.push_back(f);
  u32 start, count;
  // Lengths from 9 name the start, and the data is still eight bytes: length 10 gives start (10 -
  // 8) * 4 = 8, words 8 to 11.
  if (f.len >= 9) {
    start = (f.len - 8u) * 4u;
    count = 4;
  } else if (f.len % 2 == 0) {
    start = 0;
    count = f.len / 2u;
  } else {
    // Length 5 carries two words, with their start in data[4].
    count = (f.len - 1u) / 2u;
    start = f.data[f.len - 1];
  }
  u16* dst = type == kIG ? ig_ : aig_;
  // The start byte can be as high as 255, so words past the 32 held are dropped.
  for (u32 i = 0; i < count && start + i < 32; ++i)
    dst[start + i] = static_cast<u16>(f.data[2 * i] | f.data[2 * i + 1] << 8);
  // Words 2..3 addressed to a module are its handshake.
  if (type == kIG && start <= 2 && start + count >= 4) Handshake(ig_[2], ig_[3]);
}

void SimQuibModule::Poll(u64 nowMs) {
  u8 wire[SIMCAN_FRAME_SIZE];
  for (;;) {
    const ssize_t n = SimCan_Read(handle_, wire, sizeof wire);
    if (n != static_cast<ssize_t>(sizeof wire)) break;
    SimCanFrame f;
    // A silent module still reads the bus, so old frames do not wait to be handled when it speaks
    // again.
    if (!SimCan_Decode(wire, sizeof wire, &f) || silent_) continue;
    Take(f);
  }
  if (silent_) return;
  if (!published_ || nowMs - lastPublish_ >= publishMs_) {
    Publish();
    lastPublish_ = nowMs;
    published_ = true;
  }
}
