// Requests handed to the host's communication server as a TCP client's complete
// frame in slot 1, without a socket: the host serves them on its next _Serve.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "iec/runtime/t5cs.h"

inline std::vector<u8> CsFrame(u8 kind, const std::vector<u8>& data) {
  std::vector<u8> f = {'T', '5', static_cast<u8>((data.size() + 1) >> 8), static_cast<u8>(data.size() + 1), kind};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}
inline std::vector<u8> CsStartData(const T5CSStartInfo& s) {
  std::vector<u8> d = {s.flag1, s.flag2};
  for (const char* p = s.name; p && *p; ++p) d.push_back(static_cast<u8>(*p));
  d.push_back(0);
  return d;
}
inline std::vector<u8> CsLoadData(const T5CSLoadInfo& l) {
  std::vector<u8> d = {l.kind, static_cast<u8>(l.length >> 24), static_cast<u8>(l.length >> 16),
                       static_cast<u8>(l.length >> 8), static_cast<u8>(l.length)};
  for (const char* p = l.name; p && *p; ++p) d.push_back(static_cast<u8>(*p));
  d.push_back(0);
  if (l.data) d.insert(d.end(), l.data, l.data + l.length);
  return d;
}
// Puts the frame into slot 1 as complete.
inline void CsPost(const std::vector<u8>& frame) {
  T5CSSlot& sl = csData.slots[0];
  std::memset(&sl, 0, sizeof sl);
  sl.socket = 0xFFFFFFFFu;
  sl.serial = -1;
  sl.number = 1;
  sl.flags = T5CSF_TCP | T5CSF_INUSE | T5CSF_COMPLETE;
  std::memcpy(sl.request, frame.data(), frame.size());
  sl.received = sl.expected = static_cast<u16>(frame.size());
}
// The return code answered in slot 1 (-1: no answer), and the slot freed.
inline int CsTakeAnswer() {
  T5CSSlot& sl = csData.slots[0];
  const int r = (sl.flags & T5CSF_ANSWER) && sl.answerLength == 7 ? (sl.answer[5] << 8 | sl.answer[6]) : -1;
  std::memset(&sl, 0, sizeof sl);
  sl.socket = 0xFFFFFFFFu;
  sl.serial = -1;
  return r;
}

#include "support/free_port.h"

// An offset for CONTROLLER_PORT_OFFSET under which `base` + offset is free now.
inline int CsFreeOffset(int base) { return FreePortOffset({base}); }
