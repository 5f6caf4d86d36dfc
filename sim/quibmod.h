// A Quib remote I/O module on a simulated CAN bus (a bus folder): a node of
// the controller's own CAN network that publishes its inputs as global data
// (digital words 0..1 and its handshake words 2..3, analog words as analog
// global data), takes its outputs and settings as words addressed to it, and
// walks the identification and configuration handshake the controller drives.
//
// Scriptable for tests and the `canbus quib` tool: silent (sends and answers
// nothing), restart (forgets its settings, status word 0), fault (status bit
// 11), a reported type other than its own, a firmware version.
#pragma once
#include <string>
#include <vector>

#include "core/types.h"
#include "sim/canbus.h"

class SimQuibModule {
 public:
  // `type`: the module's type code; `firmware`: the version it reports.
  SimQuibModule(const std::string& busDir, u32 bitrate, u8 node, u8 type, u8 firmware);
  ~SimQuibModule();
  SimQuibModule(const SimQuibModule&) = delete;
  SimQuibModule& operator=(const SimQuibModule&) = delete;
  bool ok() const { return handle_ >= 0; }

  // Takes what the bus brought and publishes when due; `nowMs` is the module's clock.
  void Poll(u64 nowMs);

  void SetSilent(bool on) { silent_ = on; }
  void Restart();
  void SetFault(bool on);
  void SetReportedType(u8 type);
  // Digital inputs (words 0..1) and analog inputs (up to 32 words).
  void SetInputs(u16 w0, u16 w1);
  void SetAnalogInputs(const std::vector<u16>& words);
  void SetPublishPeriod(u32 ms) { publishMs_ = ms; }

  // The handshake status word (its global word 2).
  u16 status() const { return qg_[2]; }
  bool running() const { return (qg_[2] & 1) != 0; }
  // Words the controller addressed to the module (digital at 0.., analog at 0..).
  u16 ig(u32 i) const { return i < 32 ? ig_[i] : 0; }
  u16 aig(u32 i) const { return i < 32 ? aig_[i] : 0; }
  // Every data frame addressed to the module, in order (heartbeats excluded).
  const std::vector<SimCanFrame>& received() const { return received_; }
  void ClearReceived() { received_.clear(); }
  // Controller heartbeats (empty addressed frames) seen.
  u32 heartbeats() const { return heartbeats_; }
  // Settings the handshake delivered: the (code, count) pairs of the heartbeat,
  // output and input times as sent.
  u16 hbCode() const { return hbCode_; }
  u16 hbCount() const { return hbCount_; }

 private:
  void Publish();
  void SendWords(u32 type, const u16* words, u32 start, u32 count);
  void Take(const SimCanFrame& f);
  void Handshake(u16 code, u16 count);

  int handle_ = -1;
  u8 node_, firmware_, reported_;
  bool silent_ = false;
  u32 publishMs_ = 50;
  u64 lastPublish_ = 0;
  bool published_ = false;
  u16 qg_[4] = {};
  u16 aqg_[32] = {};
  u32 analogCount_ = 0;
  u16 ig_[32] = {};
  u16 aig_[32] = {};
  u16 hbCode_ = 0, hbCount_ = 0;
  u32 heartbeats_ = 0;
  std::vector<SimCanFrame> received_;
};
