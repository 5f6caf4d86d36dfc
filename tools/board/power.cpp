// Power: the power-fail signal and the battery in "/proc/powerdown".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "tools/board/board.h"
#include "tools/common/running_root.h"

namespace {

bool ReadRecord(uint8_t rec[10]) {
  const int fd = ::open(BoardPath("/proc/powerdown").c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::read(fd, rec, 10) == 10;
  ::close(fd);
  return ok;
}

bool WriteRecord(const uint8_t rec[10]) {
  const int fd = ::open(BoardPath("/proc/powerdown").c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, rec, 10) == 10;
  ::close(fd);
  return ok;
}

void Put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

int Cmd_PowerCut(int argc, char**) {
  if (argc != 1) return BoardFail("power-cut takes no argument");
  // The controller holds the root's lock: a pid file left by a killed one may name
  // a pid the system has since given to another program, which must not get the signal.
  const int pid = RootController(BoardPath(""));
  if (pid <= 1)
    return BoardFail(("power-cut: no controller runs under " + BoardPath("") + " (start it with bash tools/start.sh)").c_str());
  uint8_t rec[10] = {};
  ReadRecord(rec);
  Put16(rec, 1);  // the power-down signal word
  WriteRecord(rec);
  if (::kill(static_cast<pid_t>(pid), 44) != 0) return BoardFail("power-cut: the controller is not running");
  return 0;
}

int Cmd_Battery(int argc, char** argv) {
  if (argc < 2 || argc > 3) return BoardFail("battery MILLIVOLTS [STATUS]");
  char* end = nullptr;
  const long mv = std::strtol(argv[1], &end, 10);
  if (*end || mv < 0 || mv > 65535) return BoardFail("battery: millivolts 0..65535");
  uint8_t rec[10] = {};
  if (!ReadRecord(rec)) return BoardFail("battery: no simulated board under $CONTROLLER_ROOT");
  Put16(rec + 8, static_cast<unsigned>(mv));
  if (argc == 3) {
    const long st = std::strtol(argv[2], &end, 10);
    if (*end || st < 0 || st > 65535) return BoardFail("battery: status 0..65535");
    Put16(rec + 4, static_cast<unsigned>(st));
  }
  return WriteRecord(rec) ? 0 : BoardFail("battery: write failed");
}
