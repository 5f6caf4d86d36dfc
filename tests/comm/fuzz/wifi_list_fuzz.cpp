// libFuzzer target: the Wi-Fi script's scan list as the Wi-Fi control reads it.
#include <cstddef>
#include <cstdint>

#include "comm/netcfg/wifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WifiNetwork list[WIFI_LIST_MAX];
  const u32 n = Wifi_ParseScanList(reinterpret_cast<const char*>(data), size, list, WIFI_LIST_MAX);
  for (u32 i = 0; i < n; ++i)
    if (list[i].ssid[16] != 0) __builtin_trap();  // names stay cut and ended
  return 0;
}
