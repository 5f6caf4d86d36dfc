// An SR remote I/O node on a simulated CAN bus (a bus folder): a node of the
// controller's own CAN network with 8 channels. It publishes its identity and
// state as global words 0..3 (word 0 its configuration result, low byte 0 =
// accepted; word 2 bit 0 set until configured, bit 11 fault, bit 15 reset;
// word 3 its type 12 and firmware version), takes each channel's settings as
// 4 words addressed to it from word 4 x channel, publishes its channels' inputs
// as analog global data (4 words a channel) and takes outputs as analog words.
//
// Scriptable: silent, restart, fault, a type byte other than 12, its inputs.
#pragma once
#include <string>
#include <vector>

#include "core/types.h"
#include "sim/canbus.h"

class SimSrNode {
 public:
  SimSrNode(const std::string& busDir, u32 bitrate, u8 node, u8 firmware = 3);
  ~SimSrNode();
  SimSrNode(const SimSrNode&) = delete;
  SimSrNode& operator=(const SimSrNode&) = delete;
  bool ok() const { return handle_ >= 0; }

  void Poll(u64 nowMs);
  void SetSilent(bool on) { silent_ = on; }
  void Restart();  // forgets its settings and reports a reset (word 2 bit 15)
  void SetFault(bool on);
  void SetType(u8 type);
  // Input words of a channel (up to 4, at analog words 4 x channel).
  void SetInputs(u32 channel, const std::vector<u16>& words);

  bool configured() const { return (qg_[2] & 1) == 0; }
  // The 4 settings words of a channel as received.
  const u16* settings(u32 channel) const { return ig_ + 4 * (channel % 8); }
  u16 output(u32 word) const { return word < 32 ? aig_[word] : 0; }
  // Analog frames addressed to the node: (length code, first data bytes).
  const std::vector<SimCanFrame>& outputFrames() const { return aigFrames_; }
  u32 heartbeats() const { return heartbeats_; }

 private:
  void Publish();
  void SendWords(u32 type, const u16* words, u32 start, u32 count);
  void Take(const SimCanFrame& f);

  int handle_ = -1;
  u8 node_;
  bool silent_ = false;
  u64 last_ = 0;
  bool published_ = false;
  u16 qg_[4] = {};
  u16 aqg_[32] = {};
  u16 ig_[32] = {};
  u16 aig_[32] = {};
  u32 settingsSeen_ = 0;  // channels whose settings arrived (bits)
  u32 heartbeats_ = 0;
  std::vector<SimCanFrame> aigFrames_;
};
