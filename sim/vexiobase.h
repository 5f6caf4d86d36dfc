// A VEXIO remote I/O base on a simulated CAN bus (a bus folder): known by its
// 12-byte UUID, it answers under the shared ID 252 until the controller gives
// it a network ID, then takes command messages addressed to that ID (type-1
// frames, byte 0 the ID) and answers in type-2 frames (byte 0 the controller's
// node): ID assignment, status, module list, slot configuration, inputs,
// outputs, heartbeat, UUID query, service dialogue, module settings.
//
// Scriptable: silent, restart (ID and configuration forgotten), a status byte
// of its own (for instance a configuration error in byte 4), its inputs.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "core/types.h"
#include "sim/canbus.h"

class SimVexioBase {
 public:
  SimVexioBase(const std::string& busDir, u32 bitrate, const std::array<u8, 12>& uuid,
               const std::array<u8, 8>& slotTypes);
  ~SimVexioBase();
  SimVexioBase(const SimVexioBase&) = delete;
  SimVexioBase& operator=(const SimVexioBase&) = delete;
  bool ok() const { return handle_ >= 0; }

  void Poll(u64 nowMs);

  void SetSilent(bool on) { silent_ = on; }
  void Restart();
  void SetStatusByte(u32 i, u8 v) { status_[i % 16] = v; }
  // Input words of a slot (its digital words, then its analog words).
  void SetInputs(u32 slot, const std::vector<u16>& words);

  u8 id() const { return id_; }
  // The 32 configuration bytes the controller sent for a slot (empty when none).
  const std::vector<u8>& slotConfig(u32 slot) const { return config_[slot % 8]; }
  // Output words of a slot as last written.
  const std::vector<u16>& outputs(u32 slot) const { return outputs_[slot % 8]; }
  u32 heartbeats() const { return heartbeats_; }
  // Every command message taken (code, length, payload), in order.
  const std::vector<std::vector<u8>>& commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }

 private:
  void Take(const SimCanFrame& f);
  void Message(u8 from, const std::vector<u8>& m);
  void Reply(u8 to, const std::vector<u8>& bytes);
  void SendInputs(u8 to, u32 slot);

  int handle_ = -1;
  std::array<u8, 12> uuid_;
  std::array<u8, 8> types_;
  u8 id_ = 252;
  u8 master_ = 0;  // the controller's node, once it spoke
  bool heard_ = false;
  bool silent_ = false;
  u8 status_[16] = {};
  std::vector<u8> pending_[256];  // command bytes per sending node
  u64 lastFrame_[256] = {};
  u64 now_ = 0;
  std::vector<u8> config_[8];
  std::vector<u16> outputs_[8];
  std::vector<u16> inputs_[8];
  bool inputsChanged_[8] = {};
  u32 heartbeats_ = 0;
  std::vector<std::vector<u8>> commands_;
};
