// Lines and tokens of the screen source text: words, numbers, quoted texts with
// C escapes, '#' comments; and the writer's quoting.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scr {

struct Token {
  std::string text;  // the word, or the quoted text without quotes and escapes resolved
  bool quoted = false;
};

struct Line {
  int number = 0;
  std::vector<Token> tokens;
};

// Splits the source into lines of tokens; false with *error ("line N: ...").
bool Tokenize(std::string_view source, std::vector<Line>* lines, std::string* error);

// A number: decimal, 0x hex, negative with '-'.
bool ParseNumber(const std::string& text, int64_t* value);

// A quoted form of bytes that Tokenize reads back to the same bytes.
std::string Quote(std::string_view bytes);
// Hex pairs, space separated.
std::string Hex(const uint8_t* data, size_t n);
std::string HexNumber(uint64_t v);

}  // namespace scr
