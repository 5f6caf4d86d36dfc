// Who holds the programming link when the controller answers busy (0x60): on the
// simulated board, the processes that have another host's port open; and how tools
// that share one port (proglink, ieclink, the front panel) take turns on it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace proglink {

// `port` is the host end this link uses (ROOT/sim/serial/NAME). The text names the
// processes holding the board's other programming port ("front-panel (pid 12) on
// ttySP0"), or says that none does (then an Ethernet or CAN host holds the link);
// empty when the port is not a simulated board's.
std::string LinkHolders(const std::string& port, const std::string& procDir = "/proc");

// The simulated board a link leads to (its root), whose console the tools read: the
// root of a board's serial port (`port`), or over TCP (`tcpHost`, HOST[:PORT], 18501 by
// default) to this machine's loopback, the running root's (CONTROLLER_ROOT or
// ./run/root) when its controller shares this network namespace and listens on that
// port itself; "" for any other link (another board's controller on its own ports).
std::string LinkBoard(const std::string& port, const std::string& tcpHost);

// The controller's own clone load holds its link from the load's start to its end, and
// its console on the simulated board (BOARD/sim/console.log) says both. While one runs
// (since the controller's last start): "the controller is loading a clone (...)"; else,
// or without a board (""), "".
std::string CloneLoadUnderWay(const std::string& board);
// The size of the board's console now, to read what it says from there on; 0 without
// a board.
size_t ConsoleSize(const std::string& board);
// The console's lines since `offset` whose text (after the time stamp) begins with
// `head`, without their stamps.
std::vector<std::string> ConsoleSaidSince(const std::string& board, size_t offset, const std::string& head);

// The other processes that have this very port open ("front-panel (pid 12) on ttyGS0"),
// the tools it is shared with; empty when none (or the port cannot be resolved).
std::string PortUsers(const std::string& port, const std::string& procDir = "/proc");

// How long a tool waits for its turn on a port that another tool uses.
constexpr int kPortWaitMs = 10000;
// Takes the port's advisory lock, waiting up to waitMs for the tool that holds it:
// frames of two tools interleaved would garble both exchanges. 0 when taken; else
// EWOULDBLOCK (another tool kept it) or the lock's own error, and the port is not taken.
int PortLock(int fd, int waitMs);
// What a tool says when PortLock failed: "link busy: another tool on PORT kept it for
// N s (USERS)", or "link busy: cannot lock PORT: WHY" for the lock's own error.
std::string PortBusyText(const std::string& port, int waitMs, int error);

}  // namespace proglink
