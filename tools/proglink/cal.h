// proglink cal: module calibration over the programming link (command 23).
#pragma once
#include <string>
#include <vector>

#include "tools/proglink/link.h"

extern const char kCalUsage[];
// Runs "cal SLOT ..."; returns the tool's exit code.
int Cal_Run(proglink::Link& link, const std::vector<std::string>& args);
// The store selector (calibration command byte 1) that puts a module's
// constants where the module loads them from; 0 for modules without them.
unsigned Cal_StoreSelector(unsigned moduleId);
