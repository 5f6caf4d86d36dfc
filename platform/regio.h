// Access to the SoC's register windows (mapped from "/dev/mem" on the target).
// Every read and write of a hardware register goes through here; on the host
// the simulated board answers.
#pragma once
#include "core/types.h"

enum class RegBlock : u8 { Pinctrl, Clkctrl, Ssp1, Ssp2, I2c0, Lradc, Power, Rtc, Uart, Pxp, Count };

u32 RegIO_Read(RegBlock block, u32 offset);
void RegIO_Write(RegBlock block, u32 offset, u32 value);
