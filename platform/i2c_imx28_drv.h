// I2C0 master of the module bus: the SoC block through its registers, or the
// kernel's I2C service on kernel builds above 31. Addresses are 8-bit.
#pragma once
#include "core/types.h"

extern u32 KernelBuild;
extern u8 i2c_version;

int i2c0_init();
int i2c0_close();
int i2c_timing(int code);  // 1 = 100 kHz, 2 = 400 kHz
int i2c0_query(u32 address, int stop);
int i2c_data_read(u32 address, u8* buf, u32 length);
int i2c_data_write(u32 address, const u8* buf, u32 length);
