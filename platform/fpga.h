// FPGA loading and the free-running 100-microsecond tick.
#pragma once
#include <ctime>

#include "core/types.h"

constexpr u32 FPGA_JTAG_EXPECTED = 0x809409C2;
constexpr u32 FPGA_IMAGE_MAX = 204800;

extern u32 fpga_port;       // last value FPGA_GetFrt returned
extern u32 FPGA_JTAG_Id;
extern u8 FPGAMode;
extern u32 fpga_ver_file;
extern u32 headersize;
extern u32 FPGA_filesize;

// Unsigned 32-bit count of 100-us units of monotonic time since the first call.
// Every reading is also a point where the main loop may run a due time slice
// (FPGA_SlicePoint, set by the main loop): busy waits all read the tick.
u32 FPGA_GetFrt();
extern void (*FPGA_SlicePoint)();
// The same tick, for a thread beside the main loop (the board's serial wire): no
// slice point and no register write.
u32 FPGA_ReadTick();
int Fpga_Init();
int Fpga_Close();
bool FPGA_Check();
u8 FPGA_present();
u8 FPGA_GetVer();
u8 FPGA_GetMod();
u32 spi_data_RD_nWR(u32 value, u16 address, u8 count, int read);
int FPGA_param();
// 1 when the engine programmed the FPGA, 0 on any failure.
int FPGA_program();
int fpgaImage_size(u32* size);
int fpgaImage_read(u8* byte, u32 index);

// Test seams: the clock the tick is read from (null = CLOCK_MONOTONIC), a fresh
// tick base, and an image placed in memory as if read from the file.
void FPGA_SetClockSource(void (*read)(timespec*));
void FPGA_ResetTickBase();
void FPGA_SetImage(const u8* data, u32 size);
