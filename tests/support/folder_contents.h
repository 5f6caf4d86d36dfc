// A folder's entries by name: a file's bytes, or "a folder". Tests compare a folder
// before and after an operation that must leave it alone.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

inline std::map<std::string, std::string> FolderContents(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_directory()) {
      m[e.path().filename()] = "a folder";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    m[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return m;
}
