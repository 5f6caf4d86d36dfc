#include "platform/fatname.h"

#include "platform/rootpath.h"

bool Fat_TakesName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
      case '*': case '?': case ':': case '<': case '>': case '"': case '|': case '\\': case '/': return false;
      default: break;
    }
  }
  return true;
}

namespace {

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
  for (const char* mount : {"/mnt/USB0", "/mnt/USB1"}) {
    const std::string m = Root_Path(mount);
    if (hostPath.size() > m.size() && hostPath.substr(0, m.size()) == m && hostPath[m.size()] == '/')
      return TakesNames(hostPath.substr(m.size() + 1), "/");  // a backslash in a host name is part of it
  }
  return true;
}
