// What the tests that drive the running controller from outside read back: the
// display file as board-screenshot reads it, the simulated beeper's log and system
// registers over the programming link. The target links boardframe.
#pragma once
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "support/temp_root.h"
#include "tools/proglink/link.h"
#include "tools/screenshot/frame.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

// The display as board-screenshot grabs it; false when there is none yet. Read
// here rather than by running the tool: tests wait on the screen by reading it
// again and again, and a process and a PNG per look would keep a core busy.
inline bool OnCtl_Shot(const TempRoot& root, Rgb565Image* img) {
  std::string error;
  return Frame_Read(root.dir(), img, &error);
}

// The inclusive rectangle (l, t)-(r, b) of a picture; empty when it does not lie inside.
inline Rgb565Image OnCtl_Crop(const Rgb565Image& img, int l, int t, int r, int b) {
  Rgb565Image c;
  if (l < 0 || t < 0 || r < l || b < t || img.width <= static_cast<uint32_t>(r) || img.height <= static_cast<uint32_t>(b))
    return c;
  c.width = static_cast<uint32_t>(r - l + 1);
  c.height = static_cast<uint32_t>(b - t + 1);
  for (int y = t; y <= b; ++y)
    for (int x = l; x <= r; ++x) c.px.push_back(img.px[static_cast<size_t>(y) * img.width + x]);
  return c;
}

// The lengths in milliseconds of the beeps the simulated beeper logged so far.
inline std::vector<unsigned> OnCtl_Beeps(const TempRoot& root) {
  std::ifstream in(root.path("/sim/beeper.log"));
  std::vector<unsigned> out;
  std::string line;
  unsigned at = 0, len = 0;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(), "beep at %u ms for %u ms", &at, &len) == 2) out.push_back(len);
  return out;
}

// A system register over the link; -1 when it could not be read.
inline int OnCtl_Sr(proglink::Link& link, u32 n) {
  proglink::Bytes v;
  return link.ReadRegister(SR_Addr(n), 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | (v[1] << 8) : -1;
}
