/*
 * Checks names against what a FAT volume accepts and finds existing names regardless of case. Host
 * paths are first tested for lying below a card mount; others pass the check and the search
 * unchanged. The path checks split at separators and put each component to Fat_TakesName.
 */
#include "platform/fatname.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include "platform/rootpath.h"

bool Fat_TakesName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (const char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and accented
    // letters would be refused.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
      case '*': case '?': case ':': case '<': case '>': case '"': case '|': case '\\': case '/': return false;
      default: break;
    }
  }
  return true;
}

namespace {

constexpr const char* kCardMounts[] = {"/mnt/USB0", "/mnt/USB1"};

// The length of the card volume's mount point `hostPath` lies below, or 0.
size_t CardMount(std::string_view hostPath) {
  for (const char* mount : kCardMounts) {
    const std::string m = Root_Path(mount);
    // A separator must follow the mount name, so "/mnt/USB01/a" does not count as below
    // "/mnt/USB0".
    if (hostPath.size() > m.size() && hostPath.substr(0, m.size()) == m && hostPath[m.size()] == '/') return m.size();
  }
  return 0;
}

// Every name between the separators; "." and ".." steps are not names.
bool TakesNames(std::string_view path, const char* separators) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find_first_of(separators, at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != "." && name != ".." && !Fat_TakesName(name)) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

bool Fat_TakesPath(std::string_view path) { return TakesNames(path, "/\\"); }

bool Fat_TakesHostPath(std::string_view hostPath) {
  const size_t m = CardMount(hostPath);
  return !m || TakesNames(hostPath.substr(m + 1), "/");  // a backslash in a host name is part of it
}

std::string Fat_MatchAnyCase(const std::string& host, size_t fixed) {
  std::string done = host.substr(0, fixed);
  size_t i = fixed;
  while (i < host.size()) {
    size_t j = host.find('/', i);
    if (j == std::string::npos) j = host.size();
    std::string part = host.substr(i, j - i);
    // A name that exists as written wins over one differing in case. With no match the part stays
    // as given, so the path of a file yet to be made still comes out whole.
    if (!part.empty() && ::access((done + "/" + part).c_str(), F_OK) != 0) {
      if (DIR* d = ::opendir(done.c_str())) {
        while (dirent* e = ::readdir(d)) {
          if (::strcasecmp(e->d_name, part.c_str()) == 0) {
            part = e->d_name;
            break;
          }
        }
        ::closedir(d);
      }
    }
    // Empty parts are dropped, so "a//b" becomes "a/b".
    if (!part.empty()) done += "/" + part;
    i = j + 1;
  }
  if (!host.empty() && host.back() == '/') done += '/';
  return done;
}

std::string Fat_FindAnyCase(const std::string& hostPath) {
  const size_t m = CardMount(hostPath);
  return m ? Fat_MatchAnyCase(hostPath, m) : hostPath;
}
