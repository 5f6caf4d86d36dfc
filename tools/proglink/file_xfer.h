// Files on the controller's volumes (A: SD card, B: USB stick, Z: flash) through the
// programming link: text commands (28), data to the controller (29), data from it (30).
#pragma once
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

struct FxpReply {
  uint16_t result = 0;   // 150, 200, 250, 257, 619, ... or a failure code
  uint32_t value = 0;    // with 619: the file size or the listing size
  bool hasValue = false;
};

Status FxpCommand(Link& link, const std::string& text, FxpReply* reply);
// Sends a file; *result is the text command's code (150 when the controller took it).
Status FxpPut(Link& link, const Bytes& data, const std::string& remote, uint16_t* result);
Status FxpGet(Link& link, const std::string& remote, Bytes* out, uint16_t* result);
Status FxpList(Link& link, const std::string& remote, std::string* out, uint16_t* result);

// proglink's "file" command: put LOCAL REMOTE | get REMOTE LOCAL | ls [REMOTE] |
// mkdir REMOTE | rm REMOTE | rmdir REMOTE | mv FROM TO. Returns the exit code.
int FileMain(Link& link, const std::vector<std::string>& args);

}  // namespace proglink
