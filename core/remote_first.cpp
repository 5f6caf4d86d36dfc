#include "core/remote_first.h"

namespace {
bool g_inputsOnly = false;
}  // namespace

void RemoteIo_SetInputsOnly(bool on) { g_inputsOnly = on; }
bool RemoteIo_InputsOnly() { return g_inputsOnly; }
