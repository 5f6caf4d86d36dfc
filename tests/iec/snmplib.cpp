// A stand-in SNMP agent for the tests: it records what the runtime gave it and
// asks the runtime's callback for every item when asked to.
#include <cstdio>
#include <cstring>
#include <string>

using Callback = int (*)(void* data, unsigned instance, unsigned item, char* text);

namespace {
Callback g_cb = nullptr;
void* g_data = nullptr;
std::string g_folder, g_argument;
int g_running = 0;
}  // namespace

extern "C" {
void T5SNMP_SetFolderMIB(const char* folder) { g_folder = folder; }
int T5SNMP_StartAgent(const char* argument, Callback cb, void* data) {
  g_argument = argument, g_cb = cb, g_data = data, g_running = 1;
  return 1;
}
void T5SNMP_StopAgent() { g_running = 0; }
// For the test: "folder|argument|running|instance:item=text;..." for items 1..8 of an instance.
const char* TestAgent_Query(unsigned instance) {
  static std::string out;
  out = g_folder + "|" + g_argument + "|" + std::to_string(g_running) + "|";
  for (unsigned item = 1; item <= 8 && g_cb; ++item) {
    char text[64] = "-";
    const int r = g_cb(g_data, instance, item, text);
    out += std::to_string(item) + (r ? "=" + std::string(text) : "x") + ";";
  }
  return out.c_str();
}
}
