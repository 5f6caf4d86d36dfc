// Every absolute path of the target file system is reached through Root_Path,
// so that the whole controller can run under a folder on a development host.
#pragma once
#include <string>

// The run-time root: $CONTROLLER_ROOT, or "/" when unset (the target).
const std::string& Root_Dir();

// Re-reads $CONTROLLER_ROOT (tests change it between cases).
void Root_Reset();

// "/mnt/cfg/x" -> "<root>/mnt/cfg/x". Relative paths are returned unchanged.
std::string Root_Path(const char* abs);
inline std::string Root_Path(const std::string& abs) { return Root_Path(abs.c_str()); }
// The same under a root given by the caller (a tool that looks at a board's root is
// handed it, its environment may name none).
std::string Root_PathUnder(const std::string& root, const char* abs);

// True when an absolute host path lies inside the root.
bool Root_Contains(const std::string& hostPath);
