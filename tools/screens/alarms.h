// The screen program's alarm configuration in source text: the `alarms` section.
// The block is a 176-byte record followed by one text offset per alarm; each
// alarm's text carries its group number in front (`text NAME group G "..."`).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/screens/layout.h"
#include "tools/screens/text.h"

namespace scr {

constexpr uint32_t kAlarmRecord = 176;
constexpr uint32_t kAlarmsMax = 2048;

struct AlarmSrc {
  bool present = false;
  int line = 0;
  uint32_t input = 0, options = 0, flags = 0;
  uint32_t colours[3] = {0, 0, 0};         // row texts: ALM; ACK and CLR; the others
  uint32_t buttons[6] = {0, 0, 0, 0, 0, 0};  // summary states 0, 1, 2, 4, 5, 6
  uint32_t logMode = 0, logDate = 0, logTime = 0, logControl = 0;
  std::string logFile;
  uint32_t remoteAck = 0, remoteClear = 0;
  struct Alarm {
    int line = 0;
    std::string name;     // a text of the strings section, or
    uint32_t offset = 0;  // its offset when no name is given
  };
  std::vector<Alarm> alarms;
};

// One line of the section (its keyword first); false with *why.
bool Alarms_ParseLine(const Line& l, AlarmSrc* a, std::string* why);
// The block; `text` gives a text name's offset (false: no such text).
bool Alarms_Encode(const AlarmSrc& a, const std::function<bool(const std::string&, uint32_t*)>& text, Bytes* out,
                   std::string* why);
// The block at `at` of the screens item when the source form gives it back byte
// for byte; *length its bytes.
bool Alarms_Decode(const Bytes& item, size_t at, AlarmSrc* a, size_t* length);
// The section's lines; text offsets shown through `text`.
std::vector<std::string> Alarms_Print(const AlarmSrc& a, const std::function<std::string(uint32_t)>& text);
// The text offsets the block at `at` names (empty when it does not decode).
std::vector<uint32_t> Alarms_TextOffsets(const Bytes& item, size_t at);

}  // namespace scr
