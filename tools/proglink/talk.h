// proglink talk: CAN port 2 of the controller as a raw CAN interface
// (talk-through, programming commands 36 and 37).
#pragma once
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

// Control bytes of command 37 (sub-command, parameters) for one `talk` line;
// false with the reason in *error.
bool TalkControl(const std::vector<std::string>& args, Bytes* out, std::string* error);
// Frames of a command-36 reply as "ID#HEX" lines (remote frames "ID#R", length codes past 8 "/L").
std::vector<std::string> TalkFrames(const Bytes& reply);

int Talk_Run(Link& link, const std::vector<std::string>& args);

}  // namespace proglink
