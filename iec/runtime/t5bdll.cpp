// The add-on block library, bound at VM start from the working folder.
#include "iec/runtime/t5bdll.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

void* g_lib = nullptr;
using NameFn = const char* (*)(u32);
// Points into the loaded library, so it is valid only while g_lib is open.
NameFn g_name = nullptr;

}  // namespace

// Closes an earlier library first, so a repeated call does not leak its handle. A library that
// fails the validity check or lacks the name function is unloaded again.
void T5Bdll_OpenDynaLinks() {
  T5Bdll_CloseDynaLinks();
  g_lib = dlopen("./libt5blocks.so", RTLD_NOW);
  if (!g_lib) return;  // no library is the usual case
  using ValidFn = int (*)();
  const auto valid = reinterpret_cast<ValidFn>(dlsym(g_lib, "T5Blocks_IsValid"));
  if (valid && valid()) {
    g_name = reinterpret_cast<NameFn>(dlsym(g_lib, "T5Blocks_GetBlockName"));
    if (g_name) {
      std::printf("Load libt5blocks.so successful\n");
      std::fflush(stdout);
      return;
    }
  }
  T5Bdll_CloseDynaLinks();
}

void T5Bdll_CloseDynaLinks() {
  // Handlers obtained from T5Bdll_GetProc lie in the library too and must not be called after
  // this.
  if (g_lib) dlclose(g_lib);
  g_lib = nullptr;
  g_name = nullptr;
}

u32 T5Bdll_StartEnumerate() { return g_lib && g_name ? 1 : 0; }
void T5Bdll_StopEnumerate() {}

// Ids run from 1, and the first id without a name ends the enumeration.
u32 T5Bdll_GetFirstID(u32* id) {
  if (!g_name || !g_name(1)) return 0;
  *id = 1;
  return 1;
}

u32 T5Bdll_GetNextID(u32* id) {
  ++*id;
  return g_name && g_name(*id) ? 1 : 0;
}

const char* T5Bdll_GetName(u32 id) { return g_name ? g_name(id) : nullptr; }

T5FbHandler T5Bdll_GetProc(u32 id) {
  const char* name = T5Bdll_GetName(id);
  return name && g_lib ? reinterpret_cast<T5FbHandler>(dlsym(g_lib, name)) : nullptr;
}
