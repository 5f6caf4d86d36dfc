// A recipe block for the tests, written in its text form.
#pragma once
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "tools/blocks/datalog_block.h"

// Builds the block from `text` and installs it where the download puts it;
// false with `err` when the text does not build.
inline bool InstallRecipeTable(const std::string& text, std::string* err) {
  blocks::Bytes item;
  if (!blocks::RecipeFromText(text, &item, err)) return false;
  std::memset(recipe_tbl, 0, RECIPE_BL_SIZE);
  std::memcpy(recipe_tbl + 8, item.data(), item.size());
  return true;
}
