#include "platform/persist.h"

#include <cstdio>
#include <cstdlib>

#include "platform/regio.h"

namespace {
constexpr u32 kRtcPersist0 = 0x60;  // HW_RTC_PERSISTENT0, 0x10 apart
constexpr u32 kPowerReset = 0x100;  // HW_POWER_RESET
constexpr u32 kPowerSupply = 0x110;
}  // namespace

u32 Persist_Read(u32 n) { return RegIO_Read(RegBlock::Rtc, kRtcPersist0 + 0x10 * n); }
void Persist_Write(u32 n, u32 value) { RegIO_Write(RegBlock::Rtc, kRtcPersist0 + 0x10 * n, value); }
u32 Power_SupplyField() { return RegIO_Read(RegBlock::Power, kPowerSupply) & 0x3FF; }
void Power_SetReset(u32 value) { RegIO_Write(RegBlock::Power, kPowerReset, value); }

void Power_Off() {
  for (;;) {
    Power_SetReset(0x0C084293);
#if CONTROLLER_HOST
    // The simulated board has no supply to cut: the process ends here.
    std::fflush(nullptr);
    std::_Exit(0);
#endif
  }
}
