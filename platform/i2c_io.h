// I2C services of the module bus: port expanders, serial EEPROMs, temperature sensor.
#pragma once
#include "core/types.h"

extern const u8 i2cbytemap0[3];
extern const u8 i2cbytemap1[3];
extern const u8 i2cbytemap2[3];

int I2C_init(u32 speed);  // 0 when the bus could not be set up
int I2C_query(u32 address);  // 0 when a device acknowledges
int I2C_write_io(u32 address, u8* buf, u32 mode, u32 n);  // 0 ok, 1 failure
int I2C_read_io(u32 address, u8* buf, u32 mode, u32 n);   // 0 ok, 1 failure
int I2C_write_mem(const u8* data, u32 location, u32 length, u32 mode);  // 0 ok, 1 page failed, 2 refused
int I2C_read_mem(u8* dest, u32 location, u32 length, u32 mode);         // 0 ok, 1 failure
int I2C_read_LM92(u32 address, i32* out);  // 0 with 1/16 degC in out, 1 on failure
// Test seam: the next I2C_init sets the bus up again.
void I2C_ResetForTest();
