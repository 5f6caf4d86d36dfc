// A private run-time root for a fuzz target: made once, removed when the process ends.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/main.h"
#include "graphics/gdi.h"
#include "platform/rootpath.h"

inline const std::string& FuzzRoot_Make(const char* tag) {
  static std::string root;
  if (!root.empty()) return root;
  std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  root = tmpl;
  ::setenv("CONTROLLER_ROOT", root.c_str(), 1);
  Root_Reset();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

// A target that draws: its root with the simulated board's folder, and the
// display up as the controller's display context (once).
inline void FuzzRoot_Display(const char* tag) {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string& root = FuzzRoot_Make(tag);
  std::filesystem::create_directories(root + "/sim");
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
}
