// An emulated J1939 ECU on the simulated CAN bus: periodic parameter groups,
// answers to the Request PGN (single frames, or BAM transfers for longer
// groups) and a record of what it received. Written on its own from the
// protocol: it shares nothing with the controller's J1939 code.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct J1939PeerFrame {
  uint32_t id;  // 29 bits
  std::vector<uint8_t> data;
  int64_t ms;
};

class J1939Peer {
 public:
  J1939Peer(const std::string& busDir, uint8_t source, uint32_t bitrate = 250000);
  ~J1939Peer();
  bool ok() const { return h_ >= 0; }
  // A group sent every `periodMs` with priority `prio`.
  void Periodic(uint16_t pgn, uint8_t prio, const std::vector<uint8_t>& data, uint32_t periodMs);
  // A group sent when requested (longer than 8 bytes: as a BAM transfer).
  void Answer(uint16_t pgn, const std::vector<uint8_t>& data);
  void SendBam(uint16_t pgn, const std::vector<uint8_t>& data);
  void SetSilent(bool silent);
  void Step(int64_t nowMs);
  std::vector<J1939PeerFrame> Received();

 private:
  void Tx(uint32_t id, const std::vector<uint8_t>& data);
  struct Periodic_ {
    uint16_t pgn;
    uint8_t prio;
    std::vector<uint8_t> data;
    uint32_t period;
    int64_t last;
  };
  int h_ = -1;
  uint8_t sa_;
  bool silent_ = false;
  int64_t now_ = 0;
  std::mutex mu_;
  std::vector<Periodic_> periodic_;
  std::map<uint16_t, std::vector<uint8_t>> answers_;
  std::vector<J1939PeerFrame> rx_;
};
