// The board's real-time clock as proglink reads and sets it: the local date and time
// in %SR44..49 (written whole, as one 96-bit record, which sets the hardware clock)
// and the UTC copy in %SR212..217, which follows it.
#pragma once
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

// `clock set` arguments: "now" (the host's local time), "YYYY-MM-DD HH:MM:SS" as one
// argument or two; the 12-byte record {second, minute, hour, day, month, year} (u16
// little-endian each). False with the reason in *error.
bool Clock_ParseSet(const std::vector<std::string>& args, Bytes* record, std::string* error);
// "YYYY-MM-DD HH:MM:SS" of a 12-byte record (as %SR44.. or %SR212.. read).
std::string Clock_Text(const Bytes& record);

}  // namespace proglink
