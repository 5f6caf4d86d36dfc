// proglink wait: reads a register until it holds (or leaves) a value, so that a script
// goes on once the controller has got there (a bus booted, a link up) rather than
// after a guessed time.
#pragma once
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
};

// REG =|!= VALUE [BITS] [--seconds S]; false with the reason in *error.
bool Wait_Parse(const std::vector<std::string>& args, WaitArgs* w, std::string* error);
// Reads every 100 ms until the value is there (prints it, 0), the time is up
// (kExitWaitTimeout; when no read was answered at all, the link's status code) or
// the controller refuses the read (its status code). The port is claimed for each
// read only (waiting up to portWaitMs): other tools on it go on between the reads.
int Wait_Run(Link& link, const std::vector<std::string>& args, int portWaitMs);

}  // namespace proglink
