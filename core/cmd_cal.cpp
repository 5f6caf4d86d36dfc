#include "core/cmd_cal.h"

#include <algorithm>
#include <cstring>

#include "core/command.h"
#include "platform/ioapi.h"

void cal_module() {
  // Length byte, then the frame's data (data[1] is the slot); the reply
  // comes back in place: its length in byte 0, the bytes after it.
  u8 buf[1 + 64 + 3] = {};
  const u32 n = std::min<u32>(CmdBuf.length, sizeof buf - 1);
  buf[0] = static_cast<u8>(n);
  std::memcpy(buf + 1, CmdBuf.data, n);
  IoCal(buf, sizeof buf);
  put_packet(0xFF, std::min<u32>(buf[0], sizeof buf - 1), buf + 1);
  CmdRun = 255;
}
