// What the scrgen tests expect of a source the tool must refuse.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tools/screens/scrgen.h"

// The source (pictures read from `dir`) does not build, and the error says `error`.
inline void ExpectRefused(const std::string& source, const std::string& error, const std::string& dir = "") {
  const scr::BuildResult r = scr::Build(source, dir);
  EXPECT_FALSE(r.ok) << source;
  EXPECT_NE(r.error.find(error), std::string::npos) << source << "\n  gave: " << r.error;
}
