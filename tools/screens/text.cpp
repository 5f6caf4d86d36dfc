/*
 * Splits source text into numbered lines of tokens, and converts numbers and raw bytes to and from
 * their written form. Tokenize makes one pass, keeping the quoted flag so a caller can tell "12"
 * in quotes from a bare 12; ParseNumber then works on a single token's text. Quote is the inverse
 * of the quoted branch in Tokenize, so a change to the escapes in one must be matched in the
 * other. Nothing here keeps state between calls.
 */
#include "tools/screens/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace scr {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On failure *error names the line, and *lines still holds the lines completed before it.
bool Tokenize(std::string_view src, std::vector<Line>* lines, std::string* error) {
  lines->clear();
  int number = 0;
  size_t pos = 0;
  // The <= lets empty source or a trailing newline yield one last empty line, which is dropped
  // below; pos then becomes size + 1 and ends the loop.
  while (pos <= src.size()) {
    size_t end = src.find('\n', pos);
    if (end == std::string_view::npos) end = src.size();
    const std::string_view raw = src.substr(pos, end - pos);
    ++number;
    Line line;
    line.number = number;
    size_t i = 0;
    while (i < raw.size()) {
      const char c = raw[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      // Reached only between tokens, so a # inside quotes is ordinary text.
      if (c == '#') break;
      Token t;
      if (c == '"') {
        t.quoted = true;
        ++i;
        bool closed = false;
        while (i < raw.size()) {
          char d = raw[i++];
          if (d == '"') {
            closed = true;
            break;
          }
          if (d != '\\') {
            t.text.push_back(d);
            continue;
          }
          // A backslash ending the line leaves closed false, so it is reported as an unclosed
          // text.
          if (i >= raw.size()) break;
          d = raw[i++];
          switch (d) {
            case 'n': t.text.push_back('\n'); break;
            case 't': t.text.push_back('\t'); break;
            case '\\': t.text.push_back('\\'); break;
            case '"': t.text.push_back('"'); break;
            case 'x': {
              const int h = i < raw.size() ? HexDigit(raw[i]) : -1;
              const int l = i + 1 < raw.size() ? HexDigit(raw[i + 1]) : -1;
              if (h < 0 || l < 0) {
                *error = "line " + std::to_string(number) + ": \\x needs two hex digits";
                return false;
              }
              // Exactly two digits are taken: \x414 gives byte 65 ('A') and then the character 4.
              t.text.push_back(static_cast<char>(h * 16 + l));
              i += 2;
              break;
            }
            default:
              *error = "line " + std::to_string(number) + ": unknown escape \\" + std::string(1, d) +
                       " (use \\n \\t \\\\ \\\" or \\xNN)";
              return false;
          }
        }
        if (!closed) {
          *error = "line " + std::to_string(number) + ": a quoted text is not closed";
          return false;
        }
      } else {
        while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\r' && raw[i] != '#') {
          if (raw[i] == '"') {
            *error = "line " + std::to_string(number) + ": a quote inside a word";
            return false;
          }
          t.text.push_back(raw[i++]);
        }
      }
      line.tokens.push_back(std::move(t));
    }
    // Blank and comment-only lines are dropped, but number has already counted them, so messages
    // match the source.
    if (!line.tokens.empty()) lines->push_back(std::move(line));
    pos = end + 1;
  }
  return true;
}

// *value is written only on success.
bool ParseNumber(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  const char* s = text.c_str();
  bool neg = false;
  if (*s == '-') {
    neg = true;
    ++s;
  }
  if (!*s || *s == '-' || *s == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 10 is explicit so that a leading zero does not mean octal: 010 is ten.
  const unsigned long long v = std::strtoull(s, &end, (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10);
  // The limit applies to the magnitude before the sign, so results span -4294967295 to 4294967295.
  if (*end || errno || v > 0xFFFFFFFFull) return false;
  *value = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

std::string Quote(std::string_view bytes) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up fail the c < 127 test and print as two digits.
  for (unsigned char c : bytes) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c >= 32 && c < 127) out.push_back(static_cast<char>(c));
    else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    // The separator precedes every byte but the first: 1, 255 gives "01 FF".
    std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", data[i]);
    out += buf;
  }
  return out;
}

std::string HexNumber(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace scr
