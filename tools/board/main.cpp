/*
 * Picks the handler for the first argument from a table and runs it against one settled board
 * root. The name is checked first, then the root is looked up and put back into CONTROLLER_ROOT,
 * and only then does the handler run. That order matters because BoardPath reads the variable on
 * each call, so the handlers' paths follow whatever main stored there. The handler's return value
 * becomes the exit code.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/board/board.h"
#include "tools/common/running_root.h"

namespace {

// One row serves both the dispatch in main and the two help listings, so a new subcommand needs
// only its row here and its declaration in board.h.
const Subcommand kCommands[] = {
    {"key", "key tap|press|release sys|f1..f5   (tap: pressed until the controller saw it, then let go)", Cmd_Key},
    {"touch", "touch RAW1 RAW2 [up]   (raw panel values, the vertical axis first; 'up' releases)", Cmd_Touch},
    {"tap", "tap X Y          (press and release at screen pixel X,Y, through the calibration)", Cmd_Tap},
    {"power-cut", "power-cut        (power-fail signal 44 to the controller)", Cmd_PowerCut},
    {"battery", "battery MILLIVOLTS [STATUS]", Cmd_Battery},
    {"card", "card insert|remove sd|usb [--whole-disk] | card capacity sd|usb BYTES", Cmd_Card},
    {"io", "io 0|1 pin N on|off | ma|v|mv|ohm CH X | junction C | pulses K N | read [KEY]", Cmd_Io},
    {"fieldbus", "fieldbus 0|1 send HEX | online on|off | read [run|station|sizes|out]   (the module's master)",
     Cmd_Fieldbus},
    {"wifi", "wifi present on|off | networks [SSID:LEVEL[:PASSPHRASE] ...] | ap-fail 0..4 | show   (the Wi-Fi module)",
     Cmd_Wifi},
};

int Usage() {
  std::fprintf(stderr, "usage: board SUBCOMMAND ...   (the board under $CONTROLLER_ROOT, else ./run/root)\n");
  for (const Subcommand& c : kCommands) std::fprintf(stderr, "  board %s\n", c.usage);
  return 2;
}

}  // namespace

// Trailing slashes are dropped, so "/tmp/root/" and "/sim/keys" give "/tmp/root/sim/keys". Targets
// must bring their own leading slash, as none is added. With the variable unset, empty or "/", the
// target comes back unchanged.
std::string BoardPath(const char* target) {
  const char* root = std::getenv("CONTROLLER_ROOT");
  std::string r = (root && *root) ? root : "/";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r == "/" ? std::string(target) : r + target;
}

// Returns 1 so that a handler can print and leave in one statement.
int BoardFail(const char* text) {
  std::fprintf(stderr, "board: %s\n", text);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: board SUBCOMMAND ...   (the board under $CONTROLLER_ROOT, else ./run/root)\n");
    for (const Subcommand& c : kCommands) std::printf("  board %s\n", c.usage);
    std::printf("exit codes: 0 done, 1 refused or failed, as when no controller runs under the root (the message says\n"
                "  why), 2 usage\n");
    return 0;
  }
  // A mistyped subcommand is told before anything about the root.
  const Subcommand* cmd = nullptr;
  for (const Subcommand& c : kCommands)
    if (std::strcmp(argv[1], c.name) == 0) cmd = &c;
  if (!cmd) {
    std::fprintf(stderr, "board: unknown subcommand \"%s\" (board --help)\n", argv[1]);
    return 2;
  }
  // Every subcommand acts on the board under the root: without one, say so first.
  const char* root = std::getenv("CONTROLLER_ROOT");
  // An empty result means no root was found; the variable's own value then only decides the
  // wording of the message.
  const std::string found = RunningRoot();
  if (found.empty()) {
    std::fprintf(stderr, "board: CONTROLLER_ROOT is %s and ./run/root holds no board: set it to the controller's "
                         "root (tools/start.sh uses export CONTROLLER_ROOT=$PWD/run/root)\n", root ? "empty" : "not set");
    return 1;
  }
  ::setenv("CONTROLLER_ROOT", found.c_str(), 1);
  // Shifted by one so the handler finds its own name in argv[0]: `board io 0 read` arrives with
  // argc 3 and "0" in argv[1].
  return cmd->run(argc - 1, argv + 1);
}
