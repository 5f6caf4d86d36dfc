// The live processes of a process group, as "pid comm" lines: what a script or a shell
// started in a group of its own left running.
#pragma once
#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> GroupMembers(pid_t pgid) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::stringstream text;
    text << std::ifstream(std::string("/proc/") + e->d_name + "/stat").rdbuf();
    const std::string stat = text.str();
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z")
      out.push_back(std::string(e->d_name) + " " + stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
  }
  ::closedir(d);
  return out;
}

inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "; ";
  return s;
}
