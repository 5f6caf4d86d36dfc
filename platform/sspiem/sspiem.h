// Slave-SPI programming engine of the board FPGA: interprets a byte-coded
// programming algorithm and streams the bit stream from the FPGA image.
#pragma once
#include <array>

#include "core/types.h"

constexpr u32 SSPIEM_ALGO_ID = 0x10293847;
constexpr u32 SSPIEM_ALGO_SIZE = 550;
extern const std::array<u8, SSPIEM_ALGO_SIZE> g_pucAlgoArray;

// 0 failure, 2 success (end opcode reached).
int SSPIEm(u32 algoId);
// Reads the FPGA's JTAG identifier over the engine's channel.
u32 FPGA_Get_JTAG_ID();
// True when the FPGA reports its configuration done (status command of the algorithm's device).
bool SSPIEm_Configured();

// Test seam: run another algorithm (null restores the built-in one).
void SSPIEm_UseAlgorithm(const u8* algo, u32 size);

// --- inside the engine ---------------------------------------------------
int algoGetByte(u8* out);
void algoUnget();
void algoReset();
int dataInit(u16 headerCompression);
void dataReset();
int dataGetByte(u8* out);          // raw image data byte
int decomp_initFrame(u32 frameBytes);  // starts a frame of an image transfer
int decomp_getByte(u8* out);
extern u16 compression;
extern u8 currentChannel;

int SPI_init();
int SPI_close();
void SPI_start();  // chip select active, short delay
void SPI_end();    // short delay, chip select inactive
void SPI_csToggle();
int SPI_send(const u8* buf, u32 n);
int SPI_receive(u8* buf, u32 n);
void SPI_clockRun();
void SPI_wait(u32 ms);

int SSPIEm_init(u32 algoId);
int SSPIEm_process(const u8* source, u32 length);
// Transfer modes: 0 command only, 1 inline out, 2 read, 3 image out, 4 image compare.
int TRANS_transceive_stream(u32 cmdBits, const u8* cmd, u32 dataBits, int mode, u8* data);
