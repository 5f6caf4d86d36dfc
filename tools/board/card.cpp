// board card insert|remove sd|usb [--whole-disk]: puts a simulated card into
// its slot or takes it out; the controller sees it under "/sys/block".
#include <cstdio>

#include "platform/rootpath.h"
#include "sim/volumes.h"
#include "tools/board/board.h"

int Cmd_Card(int argc, char** argv) {
  Root_Reset();
  std::string message;
  const int rc = SimVolume_CardCommand(argc - 1, argv + 1, &message);
  std::fprintf(rc == 0 ? stdout : stderr, "board: %s\n", message.c_str());
  return rc;
}
