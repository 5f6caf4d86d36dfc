// Where the tools find the controller of the simulated board: $CONTROLLER_ROOT, else
// ./run/root, where tools/start.sh starts it, once a controller has made its board there.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string RunningRoot() {
  const char* env = std::getenv("CONTROLLER_ROOT");
  if (env && *env) return env;
  struct stat st {};
  if (::stat("run/root/sim", &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return "";
  return std::string(cwd) + "/run/root";
}
