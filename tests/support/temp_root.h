// A fresh run-time root in a temporary folder for one test, removed when the test is
// done with it, however its process ends.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/rootpath.h"
#include "support/folder_guard.h"

class TempRoot {
 public:
  TempRoot() {
    if (const char* was = std::getenv("CONTROLLER_ROOT")) before_ = was;
    char tmpl[] = "/tmp/ctlroot.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("CONTROLLER_ROOT", dir_.c_str(), 1);
    Root_Reset();
    guard_.RemoveWhenProcessEnds(dir_);
  }
  // The root before this one comes back: left pointing here, the tests after wrote
  // into a removed folder, or into the host's own "/" where the root had been unset.
  ~TempRoot() {
    guard_.RemoveNow();
    const char* now = std::getenv("CONTROLLER_ROOT");
    if (now && dir_ == now) {
      if (before_.empty()) ::unsetenv("CONTROLLER_ROOT");
      else ::setenv("CONTROLLER_ROOT", before_.c_str(), 1);
      Root_Reset();
    }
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
  std::string before_;
  FolderGuard guard_;
};
