// proglink clone: the controller's clone on its SD card, asked for and waited out from
// the workstation, as the system menu's Make Clone and Load Clone do it (%SR164).
#pragma once
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

// Exit code of a clone the controller did not save or load whole.
constexpr int kExitClone = 16;

extern const char kCloneUsage[];

// "save" | "load" [PASSWORD] [--seconds S]; false with the reason in *error.
struct CloneArgs {
  bool load = false;
  bool password = false;
  uint32_t passwordValue = 0;
  long long seconds = 300;
};
bool Clone_Parse(const std::vector<std::string>& args, CloneArgs* a, std::string* error);
// Asks for the clone and reads %SR164 until the controller is done; says what it did
// (a failed load in its console's words when `port` is a simulated board's). The port
// is claimed for each exchange only: while the controller clones, it serves its own
// local link and answers every other request busy, and a read is asked again.
int Clone_Run(Link& link, const CloneArgs& a, int portWaitMs, const std::string& port);

}  // namespace proglink
