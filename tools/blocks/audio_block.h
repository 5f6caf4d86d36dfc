// The audio configuration block (item 28) as readable text and back.
//
//   control %R100          control word (volume, pause); the status word follows it
//   trigger %R110          trigger bits, bit i plays file i
//   file b:\music\a.mp3    a file by name
//   file register %R200    a file whose name the program keeps in registers
//
// Registers are %Rn or a plain bit address. Lines starting with '#' are comments.
// Offsets in the block count from its start, the 8-byte header the controller
// writes in front of the item included.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace blocks {

using Bytes = std::vector<uint8_t>;

// Text to the item's payload; false with *error (line number and reason).
bool AudioFromText(const std::string& text, Bytes* item, std::string* error);
// Payload to text; false with *error when it is not an audio block.
bool AudioToText(const Bytes& item, std::string* text, std::string* error);

}  // namespace blocks
