// An emulated CANopen slave (CiA 301) on the simulated CAN bus, for tests and
// for trying the controller's CANopen master without hardware: identity,
// writable objects, NMT, expedited SDO, heartbeat, node guarding, EMCY, one
// TPDO and one RPDO. Written on its own from the protocol: it shares nothing
// with the controller's CANopen code.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct CoPeerConfig {
  uint8_t node = 5;
  uint32_t deviceType = 0x00000191;
  uint32_t vendor = 0x0000ABCD;
  uint32_t product = 0x1234;
  uint32_t revision = 0x00010002;
  uint32_t serial = 0x55AA;
  uint16_t heartbeatMs = 0;        // 0x1017 at start
  bool startOperational = false;   // already running (sends no boot-up at start)
  bool absent = false;             // answers nothing at all
  uint32_t bitrate = 250000;
};

struct CoPeerFrame {
  uint32_t id;
  bool remote;
  std::vector<uint8_t> data;
  int64_t ms;  // the peer's clock when seen or sent
};

class CoPeer {
 public:
  CoPeer(const std::string& busDir, const CoPeerConfig& cfg);
  ~CoPeer();
  bool ok() const { return h_ >= 0; }
  // Reads what the bus holds and does what is due at `nowMs`.
  void Step(int64_t nowMs);
  // Sends an emergency message.
  void Emcy(uint16_t code, uint8_t reg, const std::vector<uint8_t>& vendor);
  // Frames this peer received and sent, in order (copies; thread-safe).
  std::vector<CoPeerFrame> Received();
  std::vector<CoPeerFrame> Sent();
  uint8_t state();
  // An object's value (writable objects are created by the first write).
  bool Object(uint16_t index, uint8_t sub, uint32_t* value);
  void SetObject(uint16_t index, uint8_t sub, uint32_t value, uint8_t len);
  void SetSilent(bool silent);

 private:
  void Boot(int64_t now);
  void Handle(const CoPeerFrame& f, int64_t now);
  void Sdo(const CoPeerFrame& f);
  void Tx(uint32_t id, const std::vector<uint8_t>& data, bool remote = false);
  struct Obj {
    uint32_t value;
    uint8_t len;
    bool writable;
  };
  int h_ = -1;
  CoPeerConfig cfg_;
  std::mutex mu_;
  uint8_t state_ = 0;  // 0 boot, 4, 5, 127
  std::map<uint32_t, Obj> od_;
  int64_t lastHb_ = 0, now_ = 0;
  bool toggle_ = false, silent_ = false, booted_ = false;
  std::vector<CoPeerFrame> rx_, tx_;
};

// Runs `peers` in a thread of their own, stepping them every millisecond.
class CoPeerRunner {
 public:
  explicit CoPeerRunner(std::vector<CoPeer*> peers);
  ~CoPeerRunner();

 private:
  struct Impl;
  Impl* impl_;
};
