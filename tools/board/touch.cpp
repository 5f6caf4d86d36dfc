// Touch: 16-byte input events (32-bit target layout) into "/dev/input/ts0".
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/board/board.h"

namespace {

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// {i32 sec, i32 usec, u16 type, u16 code, i32 value}, little-endian.
void Event(uint8_t* out, uint16_t type, uint16_t code, int32_t value) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  Put32(out, static_cast<uint32_t>(tv.tv_sec));
  Put32(out + 4, static_cast<uint32_t>(tv.tv_usec));
  out[8] = static_cast<uint8_t>(type);
  out[9] = static_cast<uint8_t>(type >> 8);
  out[10] = static_cast<uint8_t>(code);
  out[11] = static_cast<uint8_t>(code >> 8);
  Put32(out + 12, static_cast<uint32_t>(value));
}

}  // namespace

int Cmd_Touch(int argc, char** argv) {
  if (argc < 3 || argc > 4) return BoardFail("touch X Y [up]");
  char* end = nullptr;
  const long x = std::strtol(argv[1], &end, 10);
  if (*end) return BoardFail("touch: X must be a number");
  const long y = std::strtol(argv[2], &end, 10);
  if (*end) return BoardFail("touch: Y must be a number");
  const bool up = argc == 4 && std::strcmp(argv[3], "up") == 0;
  uint8_t ev[4 * 16];
  Event(ev, 3, 0, static_cast<int32_t>(x));
  Event(ev + 16, 3, 1, static_cast<int32_t>(y));
  Event(ev + 32, 3, 24, up ? 0 : 1000);
  Event(ev + 48, 0, 0, 0);
  const int fd = ::open(BoardPath("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return BoardFail("touch: the controller does not have the touch device open");
  const bool ok = ::write(fd, ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
  ::close(fd);
  return ok ? 0 : BoardFail("touch: write failed");
}
