// A fresh run-time root in a temporary folder for one test.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/rootpath.h"

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/ctlroot.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("CONTROLLER_ROOT", dir_.c_str(), 1);
    Root_Reset();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // Host path of a target path.
  std::string path(const char* target) const { return dir_ + target; }
  // Whole contents of a target file ("" when missing).
  std::string read(const char* target) const {
    std::ifstream in(path(target));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
};
