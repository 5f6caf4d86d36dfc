// Bytes from outside: 16-byte frames put on the simulated bus by another node and
// taken in by the CAN driver; the same bytes as a raw ICMP datagram for ping.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/main.h"
#include "platform/candrv.h"
#include "platform/nx_api.h"
#include "platform/rootpath.h"
#include "sim/canbus.h"

#include "support/fuzz_root.h"

namespace {

u32 g_now = 0;
u32 Tick() { return g_now; }
int g_peer = -1;
std::string g_root;

void Setup() {
  g_root = FuzzRoot_Make("ctlfuzz");
  SimCanIf_Init();
  MasterScriptPipefd[1] = -1;
  Can_SetTickSource(Tick);
  for (int proto : {0, 5}) {
    const int port = proto == 5 ? 1 : 0;
    u8 setting[12] = {};
    setting[6] = 1;
    setting[9] = static_cast<u8>(proto);
    _Can_Init(port, setting);
  }
  for (int i = 0; i < 10; ++i) {
    g_now += 10001;
    Can_Isr();
  }
  // Both ports sit on their own default buses; the fuzzing node joins can0's.
  g_peer = SimCan_Open(SimCanIf_BusDir("can0").c_str(), 250000, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  for (size_t off = 0; off + SIMCAN_FRAME_SIZE <= size; off += SIMCAN_FRAME_SIZE) {
    SimCan_Write(g_peer, data + off, SIMCAN_FRAME_SIZE);
    SimCanFrame f;
    SimCan_Decode(data + off, SIMCAN_FRAME_SIZE, &f);
  }
  Can_Isr();
  while (CanFrame* f = _Can_GetRx(0)) {
    if (f->length > 15) __builtin_trap();
    _Can_NextRx(0);
  }
  _Can_Data(0, 1);
  const u16 id = size >= 2 ? static_cast<u16>(data[0] << 8 | data[1]) : 0;
  Nx_IsEchoReply(data, size, 0x7F000001, id);
  return 0;
}
