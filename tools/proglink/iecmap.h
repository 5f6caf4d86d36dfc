// The published variables of an IEC application as item 0 carries them (its code
// image's variable map): name, type and index, so that proglink reads a variable by
// its name and prints it by its own type.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

struct IecVar {
  std::string name;
  uint16_t type = 0;    // 1 BOOL, 2 DINT, 3 REAL, 4 TIME, 5 STRING, 10 SINT, 11 INT, 12 LINT, 13 LREAL,
                        // 14 USINT, 15 UINT, 16 UDINT, 17 ULINT
  uint16_t index = 0;   // in its table (the tables are shared by width: DINT, REAL and UDINT share one)
  uint16_t maxLen = 0;  // STRING
};

// The variables of item 0 (u16 74, u16 0, "XTI\0", u32 code length, u32 0, code, ...); false
// when it carries no IEC code image or its map leaves the image.
bool IecMap_Parse(const Bytes& item0, std::vector<IecVar>* vars);
// The type's name ("DINT"), "" for none; its code from a name, 0 for none.
const char* IecType_Name(uint16_t type);
uint16_t IecType_Code(const std::string& upperName);
// The location kind of a type (0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit, 4 STRING, 5 TIME), -1 for none.
int IecType_Kind(uint16_t type);
// The variable's value as text from the bytes read at its address (little-endian; a STRING's
// characters up to its end).
std::string IecVar_Text(uint16_t type, const Bytes& value);

}  // namespace proglink
