#include "core/console_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "core/savewatch.h"
#include "platform/rootpath.h"

void Console_Note(const char* text) {
#ifdef CONTROLLER_HOST
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &tm);
  // One note, one line: a name or a peer's words quoted in it (a data log's, an MQTT
  // connection's) never starts a line of its own that reads as the controller's.
  std::string line = std::string(stamp) + text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  // The simulated console is a file on the host's disk; a pass may note many lines.
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  const int fd = ::open(Root_Path("/sim/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
#else
  (void)text;
#endif
}

std::string Console_FaultText(unsigned short sr4, unsigned long fault) {
  struct Bit {
    unsigned short bit;
    const char* name;
  };
  static constexpr Bit kBits[] = {{0x0001, "BIOS flash"},   {0x0002, "engine flash"}, {0x0004, "user program bad"},
                                  {0x0008, "static RAM"},   {0x0100, "ladder fault"}, {0x0800, "fault 0x0800"}};
  std::string out;
  char buf[96];
  for (const Bit& b : kBits) {
    if (!(sr4 & b.bit)) continue;
    if (b.bit == 0x0100)
      std::snprintf(buf, sizeof buf, "%s0x%04X %s (%%SR53..54 = %lu)", out.empty() ? "" : ", ", b.bit, b.name, fault);
    else
      std::snprintf(buf, sizeof buf, "%s0x%04X %s", out.empty() ? "" : ", ", b.bit, b.name);
    out += buf;
  }
  return out.empty() ? out : "%SR4 bits " + out;
}
