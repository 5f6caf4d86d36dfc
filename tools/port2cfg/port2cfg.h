// port2cfg: the second CAN port's configuration (program item 27) and the CAN
// network configuration that selects its protocol (item 6), from text. See
// docs/fieldbus.md for the language.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace port2cfg {

struct Result {
  bool ok = false;
  std::string error;           // "line N: ..." when not ok
  uint16_t protocol = 0;       // 3 CANopen, 4 DeviceNet, 5 J1939
  std::vector<uint8_t> item27; // payload of item 27
  std::vector<uint8_t> item6;  // payload of item 6
};

Result Build(std::string_view text);

}  // namespace port2cfg
