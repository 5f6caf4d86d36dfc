// What the scrgen tests expect of sources: refused ones, named and raw forms
// of the same record, and items that survive their own disassembly.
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

// `named` and `raw` both build, to the same items; the named build in *a.
inline void ExpectSameBuild(const std::string& named, const std::string& raw, scr::BuildResult* a) {
  *a = scr::Build(named);
  const scr::BuildResult b = scr::Build(raw);
  ASSERT_TRUE(a->ok) << a->error;
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(a->items, b.items);
}

// The items disassemble to a text that builds them again.
inline void ExpectRoundTrip(const scr::BuildResult& a) {
  std::string text, error;
  ASSERT_TRUE(scr::Disassemble(a.items, &text, &error)) << error;
  const scr::BuildResult b = scr::Build(text);
  ASSERT_TRUE(b.ok) << b.error << "\n" << text;
  EXPECT_EQ(a.items, b.items) << text;
}
