// Who holds the programming link when the controller answers busy (0x60): on the
// simulated board, the processes that have another host's port open; and who shares
// this tool's own port when another tool kept it.
#pragma once
#include <string>

namespace proglink {

// `port` is the host end this link uses (ROOT/sim/serial/NAME). The text names the
// processes holding the board's other programming port ("front-panel (pid 12) on
// ttySP0"), or says that none does (then an Ethernet or CAN host holds the link);
// empty when the port is not a simulated board's.
std::string LinkHolders(const std::string& port, const std::string& procDir = "/proc");

// The other processes that have this very port open ("front-panel (pid 12) on ttyGS0"),
// the tools it is shared with; empty when none (or the port cannot be resolved).
std::string PortUsers(const std::string& port, const std::string& procDir = "/proc");

}  // namespace proglink
