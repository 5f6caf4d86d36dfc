/*
 * Maps absolute target paths to host paths by prefixing a root that is read from the environment
 * on first use and cached until Root_Reset. The cached root has no trailing slash unless it is "/"
 * itself, which both joining and the containment test rely on.
 */
#include "platform/rootpath.h"

#include <cstdlib>

namespace {
std::string g_root;
bool g_rootRead = false;

void ReadRoot() {
  const char* env = std::getenv("CONTROLLER_ROOT");
  g_root = (env && *env) ? env : "/";
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
  g_rootRead = true;
}
}  // namespace

const std::string& Root_Dir() {
  if (!g_rootRead) ReadRoot();
  return g_root;
}

void Root_Reset() { ReadRoot(); }

std::string Root_Path(const char* abs) { return Root_PathUnder(Root_Dir(), abs); }

std::string Root_PathUnder(const std::string& root, const char* abs) {
  if (abs == nullptr) return root;
  if (abs[0] != '/' || root == "/") return abs;
  return root + abs;
}

bool Root_Contains(const std::string& hostPath) {
  const std::string& root = Root_Dir();
  if (root == "/") return !hostPath.empty() && hostPath[0] == '/';
  if (hostPath.compare(0, root.size(), root) != 0) return false;
  // With root /tmp/a, this rejects /tmp/ab/x but lets /tmp/a itself through.
  if (hostPath.size() != root.size() && hostPath[root.size()] != '/') return false;
  return hostPath.find("/../") == std::string::npos &&
         !(hostPath.size() >= 3 && hostPath.compare(hostPath.size() - 3, 3, "/..") == 0);
}
