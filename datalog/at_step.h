// One step of the cellular modem's AT script, as the constant tables hold it and
// as their file format lays it out (2072 bytes, little-endian). The authoring tool
// (tools/attable) writes the tables from datalog/at_cmd.txt.
#pragma once
#include <cstdint>

struct AtStep {
  uint8_t textLen;      // 0: a parameter or test step whose text is a label
  char text[1024];
  uint8_t expectLen;    // 0: no expected response
  char expect[1024];    // "NUL" when there is none
  uint16_t reserved;
  uint32_t timeout;     // 100-us ticks, 0: do not wait
  uint16_t flags;       // AT_F_END ends a command line, AT_F_PARSE: parse steps follow
  uint16_t separator;   // of the response's fields
  uint16_t terminator;  // sent after the text (13, 26, 0), or a parse step's longest field
  uint16_t config;      // configuration string inserted or written
  int16_t jump;         // steps to move on when the step finishes
  uint16_t pad;
  uint32_t delay;       // 100-us ticks before the next command
};
static_assert(sizeof(AtStep) == 2072);
static_assert(__builtin_offsetof(AtStep, expectLen) == 1025 && __builtin_offsetof(AtStep, timeout) == 2052 &&
              __builtin_offsetof(AtStep, jump) == 2064 && __builtin_offsetof(AtStep, delay) == 2068);

constexpr uint16_t AT_F_PARSE = 0x01, AT_F_END = 0x10;
constexpr int AT_STEPS = 119, AT_EXT_STEPS = 20;

extern const AtStep at_cmd[AT_STEPS];
extern const AtStep at_cmd_ext[AT_EXT_STEPS];
