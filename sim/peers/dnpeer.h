// An emulated DeviceNet slave on the simulated CAN bus: UCMM explicit
// connections (or the Group 2 only set), allocation of the polled I/O
// connection, its sizes and expected packet rate, polled I/O (fragmented
// both ways), keep-alive, and explicit requests with fragments both ways on an
// object of its own (class 0x64). Written on its own from the protocol: it
// shares nothing with the controller's DeviceNet code.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct DnPeerConfig {
  uint8_t mac = 10;
  bool ucmm = true;     // false: Group 2 only
  uint8_t format = 0;   // message body format reported (0 8/8, 1 8/16, 2 16/16, 3 16/8)
  uint8_t inputs = 4;   // bytes it produces
  uint8_t outputs = 2;  // bytes it consumes
  uint32_t bitrate = 125000;
};

struct DnPeerFrame {
  uint32_t id;
  std::vector<uint8_t> data;
  int64_t ms;
};

class DnPeer {
 public:
  DnPeer(const std::string& busDir, const DnPeerConfig& cfg);
  ~DnPeer();
  bool ok() const { return h_ >= 0; }
  void Step(int64_t nowMs);
  void SetInputs(const std::vector<uint8_t>& in);
  std::vector<uint8_t> Outputs();
  // The value of class 0x64 instance 1 attribute 1 (read and written by explicit requests).
  void SetObject(const std::vector<uint8_t>& v);
  std::vector<uint8_t> Object();
  std::vector<DnPeerFrame> Received();
  bool Allocated();

 private:
  void Tx(uint32_t id, const std::vector<uint8_t>& d);
  void Handle(uint32_t id, const std::vector<uint8_t>& d);
  void Explicit(bool g2, const std::vector<uint8_t>& body);
  void Respond(bool g2, const std::vector<uint8_t>& body);
  uint32_t RspId(bool g2) const;
  int h_ = -1;
  DnPeerConfig cfg_;
  std::mutex mu_;
  uint8_t master_ = 0;
  bool open_ = false, allocated_ = false;
  uint8_t msgId_ = 1;
  std::vector<uint8_t> in_, out_, object_;
  std::vector<uint8_t> reqFrag_, outFrag_;
  std::vector<uint8_t> pendingRsp_;  // response fragments waiting for acknowledges
  size_t rspAt_ = 0;
  uint8_t rspCount_ = 0;
  bool rspG2_ = false;
  int64_t now_ = 0;
  std::vector<DnPeerFrame> rx_;
};
