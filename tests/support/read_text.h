// A whole text file as one string ("" when it cannot be read).
#pragma once
#include <fstream>
#include <iterator>
#include <string>

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
