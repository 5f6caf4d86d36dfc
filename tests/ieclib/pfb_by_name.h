// A block of the controller table by its name, for the tests that call blocks
// through the table.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "iec/library/t5pfb.h"
#include "iec/runtime/t5vmfbl.h"

inline T5FbHandler Pfb(const char* name) {
  for (u32 i = 0; PFB[i].name; ++i)
    if (std::strcmp(PFB[i].name, name) == 0) return PFB[i].proc;
  ADD_FAILURE() << name;
  return nullptr;
}
