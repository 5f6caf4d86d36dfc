// The published variables of an IEC application as item 0 carries them (its code
// image's variable map): name, type and index, so that proglink reads a variable by
// its name and prints it by its own type.
#pragma once
#include <cstdint>
#include <functional>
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

// What reading an IEC variable needs of item 0.
struct IecApp {
  bool iec = false;     // item 0 carries an IEC code image
  bool empty = false;   // item 0 is empty
  bool mapped = false;  // the image's variable map was found
  std::vector<IecVar> vars;
  Bytes head;  // the head of item 0 all of the above was read from (item 0's length aside)
};
IecApp IecApp_FromItem(const Bytes& item0);

// A kept map as its file holds it: "iec2 LENGTH CRC IEC EMPTY MAPPED COUNT", the head
// of item 0 in hex, one variable a line (type index maxLen name), then "sum" and the
// checksum of all before it. The parse is false unless the text is whole and names
// that length and CRC.
std::string IecCache_Text(uint32_t length, uint16_t crc, const IecApp& app);
bool IecCache_Parse(const std::string& text, uint32_t length, uint16_t crc, IecApp* app);

// Item 0's application without uploading item 0 again while it is unchanged: the
// controller mirrors item 0's length and CRC in %SR11..12 and %SR23 (one register
// read), and the maps already seen are kept under that pair in the user's cache
// folder ($XDG_CACHE_HOME/proglink or ~/.cache/proglink), each with the head of item 0
// it was read from. A kept map is taken only when the controller finds that head the
// same as its item 0's (a verify of those bytes: two applications whose pair is the
// same never share a map) and the file is whole (its checksum); a regular file only,
// never waited on. Anything else uploads item 0 and keeps its map. `tried` runs one
// exchange with the tool's retries; *tries gets the count of the exchange that failed.
using Exchange = std::function<Status()>;
Status IecApp_Load(Link& link, const std::function<Status(const Exchange&, int*)>& tried, IecApp* app,
                   int* tries, std::string* failed);

// The variables of item 0 (u16 74, u16 0, "XTI\0", u32 code length, u32 0, code, ...); false
// when it carries no IEC code image or its map leaves the image. *used (when given): the
// length of the head of item 0 the result was read from.
bool IecMap_Parse(const Bytes& item0, std::vector<IecVar>* vars, size_t* used = nullptr);
// The type's name ("DINT"), "" for none; its code from a name, 0 for none.
const char* IecType_Name(uint16_t type);
uint16_t IecType_Code(const std::string& upperName);
// The location kind of a type (0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit, 4 STRING, 5 TIME), -1 for none.
int IecType_Kind(uint16_t type);
// IEC:NAME (a variable by its name, not IEC:KIND:INDEX): true with the name in *name.
bool IecVar_NameRef(const std::string& ref, std::string* name);
// VALUE as the bytes of a variable of the type (a number with a point for REAL and
// LREAL, 0 or 1 for BOOL, a whole number within the type's range otherwise); false
// with the reason in *error (a STRING is not taken).
bool IecVar_Bytes(uint16_t type, const std::string& text, Bytes* out, std::string* error);
// The variable's value as text from the bytes read at its address (little-endian; a STRING's
// characters up to its end).
std::string IecVar_Text(uint16_t type, const Bytes& value);

}  // namespace proglink
