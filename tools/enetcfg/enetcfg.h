// Text form of the Ethernet blocks of the I/O configuration (program item 5): the
// port blocks (0xEF00 and the ports after it) with their records, and the
// Ethernet I/O blocks (0xCF01). Build makes the blocks from text; Dis gives the
// text that builds the same bytes again, or fails.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace enetcfg {

struct Result {
  bool ok = false;
  std::vector<uint8_t> bytes;  // Build
  std::string text;            // Dis
  std::string error;           // with the line number (Build) or block offset (Dis)
};

Result Build(const std::string& text);
Result Dis(const std::vector<uint8_t>& bytes);

}  // namespace enetcfg
