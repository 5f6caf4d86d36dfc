// Command lines of the boot installer (its fixed commands and the lines of an
// update package's "path.info") become argument vectors without a shell:
// quoting as the shell reads it, wildcards expanded here, and a line that needs
// a shell for anything else is refused.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdrun.h"

// Bounds of one command line.
constexpr size_t BOOT_LINE_MAX = 4096;   // characters
constexpr size_t BOOT_ARGS_MAX = 1024;   // words after the wildcards are expanded

// The lines of a "path.info": each one ends with a carriage return (a last line
// without one is not a line); control characters are dropped from them.
std::vector<std::string> Boot_PathInfoLines(std::string_view text);

// Turns one line into the argument vector to run. Words are separated by blanks;
// '...' and "..." quote, a backslash takes the next character as it is (inside
// "..." only before " \ $ `); an unquoted # at a word's start ends the line.
// Wildcards (* ? [...]) unquoted in the last part of an absolute path are
// expanded over that folder under the root (sorted, hidden names only when the
// pattern starts with a dot); a pattern that matches nothing is dropped and
// named in *unmatched. An empty line gives an empty vector.
// false, with *error, for a line that needs a shell (; | & < > ` $ ( ) unquoted),
// an open quote, a line over BOOT_LINE_MAX or more than BOOT_ARGS_MAX words.
bool Boot_CommandLine(std::string_view line, CmdArgs* argv, std::vector<std::string>* unmatched,
                      std::string* error);
