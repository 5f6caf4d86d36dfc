// proglink vexio: finding and numbering the VEXIO remote I/O bases on the
// controller's CAN network (programming command 100).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

// The command-100 arguments for a `vexio` line; false with the reason.
bool VexioArgs(const std::vector<std::string>& args, Bytes* out, std::string* error);
// Runs the line; a scan or list that finds no base says so and ends with 3 (no answer).
int Vexio_Run(Link& link, const std::vector<std::string>& args, FILE* out = stdout, FILE* err = stderr);

}  // namespace proglink
