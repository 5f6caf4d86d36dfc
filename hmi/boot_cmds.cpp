/*
 * Splits a command line into words, expands the file patterns among them and returns the result as
 * an argument vector. Split keeps two forms of each word: the plain text, and a pattern in which
 * quoted special characters are escaped. Boot_CommandLine hands words with an unquoted wildcard to
 * Expand, which either adds the matching paths or declines, and then the plain text is used.
 * Boot_PathInfoLines is a separate step that cuts a text into lines. No state is kept between
 * calls.
 */
#include "hmi/boot_cmds.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>

#include "platform/rootpath.h"

namespace {

struct Word {
  std::string text;
  std::string pattern;  // the text with quoted wildcard characters escaped for fnmatch
  bool wild = false;    // an unquoted wildcard character
};

bool Wildcard(char c) { return c == '*' || c == '?' || c == '['; }
bool ShellOnly(char c) {
  return c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '`' || c == '$' || c == '(' || c == ')';
}

// For quoted or escaped characters: text gets the character alone, pattern gets it with a
// backslash if fnmatch would treat it specially. A quoted * thus gives * and \*, and wild stays
// unset.
void AddLiteral(Word* w, char c) {
  w->text.push_back(c);
  if (Wildcard(c) || c == '\\' || c == ']') w->pattern.push_back('\\');
  w->pattern.push_back(c);
}

bool Split(std::string_view line, std::vector<Word>* words, std::string* error) {
  Word cur;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (inWord) words->push_back(std::move(cur));
      cur = Word{};
      inWord = false;
      continue;
    }
    if (c == '#' && !inWord) break;  // a comment
    if (ShellOnly(c)) {
      *error = std::string("needs a shell: '") + c + "'";
      return false;
    }
    // Set before the quotes are read, so '' yields an empty word. Quoted and plain pieces that
    // touch join into one word: a'b c'd becomes ab cd.
    inWord = true;
    if (c == '\\') {
      if (++i == line.size()) {
        *error = "ends in a backslash";
        return false;
      }
      AddLiteral(&cur, line[i]);
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        *error = "open quote";
        return false;
      }
      for (size_t k = i + 1; k < end; ++k) AddLiteral(&cur, line[k]);
      i = end;
    } else if (c == '"') {
      size_t k = i + 1;
      for (; k < line.size() && line[k] != '"'; ++k) {
        if (line[k] == '$' || line[k] == '`') {
          *error = std::string("needs a shell: '") + line[k] + "'";
          return false;
        }
        // Before any other character the backslash is itself kept, so "a\n" gives three
        // characters: a, backslash, n.
        if (line[k] == '\\' && k + 1 < line.size() &&
            (line[k + 1] == '"' || line[k + 1] == '\\' || line[k + 1] == '$' || line[k + 1] == '`'))
          ++k;
        AddLiteral(&cur, line[k]);
      }
      if (k == line.size()) {
        *error = "open quote";
        return false;
      }
      i = k;
    } else {
      cur.text.push_back(c);
      cur.pattern.push_back(c);
      cur.wild = cur.wild || Wildcard(c);
    }
  }
  if (inWord) words->push_back(std::move(cur));
  return true;
}

// The entries of the word's folder that its last part matches, as target paths.
// Only absolute paths with wildcards in their last part are patterns.
bool Expand(const Word& w, std::vector<std::string>* out) {
  const size_t slash = w.pattern.rfind('/');
  // false means the word is no pattern and the caller passes its text unchanged, as for a relative
  // *.txt. true with nothing added means no match, which is also the result when the folder cannot
  // be opened.
  if (w.text.empty() || w.text[0] != '/' || slash == std::string::npos) return false;
  const std::string folderPattern = w.pattern.substr(0, slash);
  if (std::any_of(folderPattern.begin(), folderPattern.end(), Wildcard)) return false;
  const std::string leaf = w.pattern.substr(slash + 1);
  if (leaf.empty()) return false;
  // The folder as written, without the pattern's escapes.
  std::string folder;
  for (size_t i = 0; i < folderPattern.size(); ++i) {
    if (folderPattern[i] == '\\' && i + 1 < folderPattern.size()) ++i;
    folder.push_back(folderPattern[i]);
  }
  std::vector<std::string> found;
  if (DIR* d = ::opendir(Root_Path(folder.empty() ? std::string("/") : folder).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (::fnmatch(leaf.c_str(), name.c_str(), FNM_PERIOD) == 0) found.push_back(folder + "/" + name);
      // Stopping at 1025 entries is enough to trip the caller's limit of 1024, so the cut-off list
      // is not run.
      if (found.size() > BOOT_ARGS_MAX) break;  // too many for one command anyway
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

}  // namespace

std::vector<std::string> Boot_PathInfoLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (const char c : text) {
    if (c == '\r') {
      lines.push_back(std::move(cur));
      cur.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
      cur.push_back(c);
    }
  }
  return lines;
}

bool Boot_CommandLine(std::string_view line, CmdArgs* argv, std::vector<std::string>* unmatched,
                      std::string* error) {
  argv->clear();
  if (line.size() > BOOT_LINE_MAX) {
    *error = "line too long";
    return false;
  }
  std::vector<Word> words;
  if (!Split(line, &words, error)) return false;
  for (const Word& w : words) {
    // Comparing sizes tells a pattern without matches from one that added paths.
    const size_t before = argv->size();
    if (w.wild && Expand(w, argv)) {
      if (argv->size() == before && unmatched) unmatched->push_back(w.text);
    } else {
      argv->push_back(w.text);
    }
    // Checked after each word, so exactly 1024 pass, and argv is emptied so that no partial
    // command is left.
    if (argv->size() > BOOT_ARGS_MAX) {
      *error = "too many words";
      argv->clear();
      return false;
    }
  }
  return true;
}
