// A scratch folder of a test's own in /tmp (not a controller's root: see temp_root.h),
// removed when the test is done with it, however its process ends.
#pragma once
#include <stdlib.h>

#include <string>

#include "support/folder_guard.h"

class TempDir {
 public:
  explicit TempDir(const char* prefix) : dir(Make(prefix)) { guard_.RemoveWhenProcessEnds(dir); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string dir;

 private:
  static std::string Make(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  FolderGuard guard_;
};
