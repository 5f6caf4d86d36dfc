// proglink wait: reads a register until it holds (or leaves) a value, so that a script
// goes on once the controller has got there (a bus booted, a link up) rather than
// after a guessed time.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

// Exit code of a wait whose value did not come in time.
constexpr int kExitWaitTimeout = 12;

struct WaitArgs {
  std::string reg;
  uint32_t address = 0;
  uint8_t bits = 16;
  bool equal = true;     // "=": until it holds VALUE; "!=": until it holds another
  uint64_t value = 0;    // masked to BITS
  long long seconds = 60;
  std::string iecName;    // IEC:NAME: placed (address, bits, value) from the application's map
  std::string valueText;  // VALUE as given, read in the variable's type once it is placed
  uint16_t iecType = 0;   // the placed variable's type: the value prints as that type
  // Told a read the controller refused (the link unclaimed): an exit code once it has
  // said why in words (an IEC application that is not running), else 0.
  std::function<int(Status)> whyRefused;
};

// REG =|!= VALUE [BITS] [--seconds S]; false with the reason in *error. An IEC:NAME
// REG leaves address, bits and value to the caller (it takes no BITS).
bool Wait_Parse(const std::vector<std::string>& args, WaitArgs* w, std::string* error);
// Reads every 100 ms until the value is there (prints it, 0), the time is up
// (kExitWaitTimeout; when no read was answered at all, the link's status code) or
// the controller refuses the read (its status code). The port is claimed for each
// read only (waiting up to portWaitMs): other tools on it go on between the reads.
int Wait_Run(Link& link, const WaitArgs& w, int portWaitMs);

}  // namespace proglink
