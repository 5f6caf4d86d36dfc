// The controller's force table as the tools see it: item 2 of the program (register
// bytes 640.., words replaced by the scan while %S12 is set), read, changed and written
// back whole, so that every tool and the stored registers hold the same forces.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/force_table.h"
#include "tools/proglink/link.h"

namespace proglink {

// One word of the register file: the bits in `mask` read `value` after the scan forced them.
struct ForcedWord {
  uint16_t word = 0;  // index of the 16-bit word in the register file
  uint16_t mask = 0;
  uint16_t value = 0;
};

// First group: forced after the inputs are read; second: before the outputs are written.
struct ForceTable {
  std::vector<ForcedWord> inputs, outputs;
  bool enabled = false;  // %S12
};


// A register to force: the bytes it covers and where in the scan it is forced.
struct ForceTarget {
  std::string name;     // as listed: %I1, %R7
  uint32_t byte = 0;    // offset in the register file
  uint8_t bit = 0;      // for a single bit
  uint8_t bits = 16;    // 1, 16 or 32
  bool atInputs = false, atOutputs = false;
};

// REF (%I1, %Q2, %R7, %AI1, %M3, %T4, %IG1, %AQG2, ...) at BITS (0: the register's own
// width); false with a reason for what the force table cannot hold.
bool Force_Target(const std::string& ref, uint8_t bits, ForceTarget* t, std::string* error);

bool Force_Decode(const Bytes& item, ForceTable* t, std::string* error);
Bytes Force_Encode(const ForceTable& t);

// Forces the target to `value` (replacing a force it had); false when the table is full.
bool Force_Add(ForceTable* t, const ForceTarget& target, uint64_t value);
// Releases the target's force; false when it had none.
bool Force_Remove(ForceTable* t, const ForceTarget& target);
// The value the target is forced to, when every bit of it is forced.
bool Force_Value(const ForceTable& t, const ForceTarget& target, uint64_t* value);
// One line per forced register, "%I1 = 1", in register order.
std::vector<std::string> Force_Lines(const ForceTable& t);

// The table and %S12 as the controller holds them.
Status Force_Read(Link& link, ForceTable* t, std::string* error);
// Writes the table (and %S12: on while anything is forced, off when nothing is).
Status Force_Write(Link& link, const ForceTable& t);

// When the address is an input an I/O module writes at every scan (%I, %AI of a fitted
// slot): *note says so and how to hold it; empty otherwise.
Status Force_InputNote(Link& link, uint32_t bitAddress, uint8_t bits, const std::string& ref, std::string* note);

extern const char kForceUsage[];
// "force set|list|release ...": the check of the arguments before the port is opened.
bool Force_Parse(const std::vector<std::string>& args, std::string* error);
// Runs it on the claimed link; the tool's exit code.
int Force_Run(Link& link, const std::vector<std::string>& args);

}  // namespace proglink
