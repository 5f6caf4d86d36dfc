/*
 * Plays a remote I/O base on the simulated CAN bus. Poll reads frames, Take filters them and joins
 * their bytes per sender into messages, Message acts on each one, and Reply cuts answers back into
 * frames. The current ID decides both which frames are accepted and under which ID answers leave.
 * Changed inputs are held until a controller has been heard and has assigned an ID, then go to the
 * node that spoke last.
 */
#include "sim/vexiobase.h"

#include <cstring>

namespace {
constexpr u8 kShared = 252, kAccepted = 160;
// Input words of a module type: digital, analog.
constexpr u8 kInWords[17][2] = {{0, 0}, {1, 3}, {1, 0}, {0, 0}, {1, 0}, {1, 0}, {0, 4}, {0, 0}, {1, 0},
                                {0, 0}, {0, 0}, {0, 8}, {0, 8}, {1, 4}, {0, 0}, {0, 0}, {0, 0}};
}  // namespace

SimVexioBase::SimVexioBase(const std::string& busDir, u32 bitrate, const std::array<u8, 12>& uuid,
                           const std::array<u8, 8>& slotTypes)
    : uuid_(uuid), types_(slotTypes) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "vexio%02x%02x", uuid[10], uuid[11]);
  handle_ = SimCan_Open(busDir.c_str(), bitrate, tag);
  for (u32 s = 0; s < 8; ++s) {
    // The table ends at type 16; a higher type is treated as a module without input words.
    const u8 t = types_[s] <= 16 ? types_[s] : 0;
    // Fixes the slot's word count for good: type 13 gets 1 + 4 = 5 words, and SetInputs never
    // grows it.
    inputs_[s].assign(kInWords[t][0] + kInWords[t][1], 0);
  }
}

SimVexioBase::~SimVexioBase() {
  if (handle_ >= 0) SimCan_Close(handle_);
}

// The inputs, status bytes, counters and last sender survive; only what the controller had set up
// and half-received messages are lost.
void SimVexioBase::Restart() {
  id_ = kShared;
  for (auto& c : config_) c.clear();
  for (auto& o : outputs_) o.clear();
  for (auto& p : pending_) p.clear();
}

void SimVexioBase::SetInputs(u32 slot, const std::vector<u16>& words) {
  slot %= 8;
  // Surplus words are dropped, and words not given keep their old values.
  for (size_t i = 0; i < words.size() && i < inputs_[slot].size(); ++i) inputs_[slot][i] = words[i];
  inputsChanged_[slot] = true;
}

void SimVexioBase::Reply(u8 to, const std::vector<u8>& bytes) {
  for (size_t off = 0; off < bytes.size(); off += 7) {
    SimCanFrame f;
    // The node ID sits above the 3 type bits: 252 gives 252 * 8 + 2 = 2018.
    f.id = static_cast<u32>(id_) << 3 | 2;
    // Each frame spends byte 0 on the receiver, leaving 7 for the message: the 18-byte status
    // answer goes out as 7, 7 and 4.
    const size_t k = bytes.size() - off < 7 ? bytes.size() - off : 7;
    f.len = static_cast<u8>(1 + k);
    f.data[0] = to;
    std::memcpy(f.data.data() + 1, bytes.data() + off, k);
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    SimCan_Write(handle_, wire, sizeof wire);
  }
}

void SimVexioBase::SendInputs(u8 to, u32 slot) {
  const std::vector<u16>& in = inputs_[slot];
  if (in.empty()) return;
  // The length counts the slot byte and two bytes a word, so 5 words give 11. Words go low byte
  // first.
  std::vector<u8> r = {104, static_cast<u8>(1 + 2 * in.size()), static_cast<u8>(slot)};
  for (u16 w : in) {
    r.push_back(static_cast<u8>(w));
    r.push_back(static_cast<u8>(w >> 8));
  }
  Reply(to, r);
}

// Take passes on complete messages only, so m holds 2 + n bytes; each case checks n before it
// reads the payload.
void SimVexioBase::Message(u8 from, const std::vector<u8>& m) {
  commands_.push_back(m);
  const u8 code = m[0];
  const u8* p = m.data() + 2;
  const size_t n = m[1];
  switch (code) {
    case 101:
      if (n >= 13 && std::memcmp(p, uuid_.data(), 12) == 0) {
        // Set before the reply, so the acceptance already goes out under the new ID. A message
        // with another UUID gets no answer.
        id_ = p[12];
        Reply(from, {101, kAccepted});
      }
      break;
    case 102: {
      std::vector<u8> r = {102, 16};
      r.insert(r.end(), status_, status_ + 16);
      Reply(from, r);
      break;
    }
    case 103:
      if (n >= 33) {
        config_[p[0] % 8].assign(p + 1, p + 33);
        Reply(from, {103, kAccepted});
      }
      break;
    case 104:
      for (u32 s = 0; s < 8; ++s) SendInputs(from, s);
      break;
    case 105:
      if (n >= 1) {
        std::vector<u16>& o = outputs_[p[0] % 8];
        o.clear();
        // Stops at whole words: with n = 6 it reads bytes 1 to 4 and ignores the odd last one.
        for (size_t i = 1; i + 2 <= n; i += 2) o.push_back(static_cast<u16>(p[i] | p[i + 1] << 8));
      }
      break;
    case 107:
      if (n >= 1 && p[0] == 1) {
        std::vector<u8> r = {107, 9, 1};
        r.insert(r.end(), types_.begin(), types_.end());
        Reply(from, r);
      }
      break;
    case 108:
      ++heartbeats_;
      Reply(from, {108, 0});
      break;
    case 109:
      if (n >= 1 && p[0] == 2) {
        // Unnumbered bases answer the UUID query under a random ID of their own;
        // a numbered base keeps quiet (it is nobody's to assign).
        if (id_ != kShared) break;
        std::vector<u8> r = {109, 13, 2};
        r.insert(r.end(), uuid_.begin(), uuid_.end());
        const u8 own = id_;
        // Reply takes the sender from id_, so it is changed for this one answer and then put back.
        // The value follows from the UUID and stays within 160 to 239, clear of 252: last bytes
        // 0x12 and 0x34 give 160 + 38 = 198.
        if (id_ == kShared) id_ = static_cast<u8>(160 + (uuid_[11] ^ uuid_[10]) % 80);
        Reply(from, r);
        id_ = own;
      } else if (n >= 1) {
        Reply(from, {109, 2, p[0], kAccepted});
      }
      break;
    case 106: {
      std::vector<u8> r = {106, 8};
      r.insert(r.end(), types_.begin(), types_.end());
      Reply(from, r);
      break;
    }
    case 110:
      if (n >= 1) Reply(from, {110, 2, p[0], kAccepted});
      break;
    default:
      break;
  }
}

void SimVexioBase::Take(const SimCanFrame& f) {
  if (f.id & (SIMCAN_EFF_FLAG | SIMCAN_ERR_FLAG | SIMCAN_RTR_FLAG)) return;
  if ((f.id & 7) != 1 || f.len < 2 || f.len > 8) return;
  const u8 dest = f.data[0];
  // The shared ID is still accepted once the base has its own.
  if (dest != id_ && dest != kShared) return;
  const u8 from = static_cast<u8>((f.id >> 3) & 0xFF);
  master_ = from;
  heard_ = true;
  // One buffer per sender keeps interleaved messages apart.
  std::vector<u8>& buf = pending_[from];
  // A message cut off long ago is dropped: a new one starts.
  if (!buf.empty() && now_ - lastFrame_[from] > 200) buf.clear();
  lastFrame_[from] = now_;
  buf.insert(buf.end(), f.data.begin() + 1, f.data.begin() + f.len);
  // One frame may finish a message and begin the next, so complete ones are taken in turn: 108, 0,
  // 104 handles the first two bytes and keeps the third.
  while (buf.size() >= 2 && buf.size() >= 2u + buf[1]) {
    const std::vector<u8> m(buf.begin(), buf.begin() + 2 + buf[1]);
    buf.erase(buf.begin(), buf.begin() + 2 + buf[1]);
    Message(from, m);
  }
}

void SimVexioBase::Poll(u64 nowMs) {
  now_ = nowMs;
  u8 wire[SIMCAN_FRAME_SIZE];
  for (;;) {
    const ssize_t n = SimCan_Read(handle_, wire, sizeof wire);
    if (n != static_cast<ssize_t>(sizeof wire)) break;
    SimCanFrame f;
    // A silent base still drains the bus, so old frames are not answered once it speaks again.
    if (!SimCan_Decode(wire, sizeof wire, &f) || silent_) continue;
    Take(f);
  }
  // Returning here leaves the change flags set, so the inputs are sent later.
  if (silent_ || !heard_ || id_ == kShared) return;
  for (u32 s = 0; s < 8; ++s) {
    if (inputsChanged_[s]) {
      inputsChanged_[s] = false;
      SendInputs(master_, s);
    }
  }
}
