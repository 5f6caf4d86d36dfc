// The simulated board: its configuration ("/sim/board.conf" under the root) and
// the models that answer the platform layer's register accesses and device requests.
#pragma once
#include <string>
#include <vector>

#include "core/types.h"
#include "platform/rootpath.h"

struct I2cCmd;
struct RtcTime;

// A key of the board's configuration, under the process's root or the one given.
std::string Sim_Config(const char* key, const char* fallback, const std::string& root = Root_Dir());
long Sim_ConfigInt(const char* key, long fallback);

// Re-reads the configuration and puts every model in its power-on state
// (Board_Init calls it; tests call it after changing the configuration).
void Sim_ResetModels();

// Block models behind RegIO_Read / RegIO_Write.
u32 SimSoc_Read(u8 block, u32 offset);
void SimSoc_Write(u8 block, u32 offset, u32 value);

// The board FPGA on SSP1: chip-select changes and one byte exchanged.
void SimFpga_Reset();
void SimFpga_Select(int port, bool active);  // port 1 configuration, 2 registers
u8 SimFpga_Exchange(u8 mosi);
bool SimFpga_Configured();
u32 SimFpga_Transactions();  // configuration-port transactions since the reset
// An FPGA image file: seven header lines, then the compressed frames.
std::vector<u8> SimFpga_MakeImage(u8 version, u8 mode);
// Writes the configuration flash as the factory leaves it: holding the design
// with this version and mode (an empty "/sim/fpga.flash" is a blank FPGA).
void SimFpga_ProgramFlash(u8 version, u8 mode);

// The module bus devices behind I2C0 (and the kernel's I2C service).
void SimI2c_Reset();
bool SimI2c_Start(u8 address);       // true when a device acknowledges
bool SimI2c_WriteByte(u8 b);         // true when acknowledged
u8 SimI2c_ReadByte();
void SimI2c_Stop();
u32 SimI2c_Kernel(I2cCmd* cmd);

// The key shift register behind the SSP2 lines.
void SimKeys_Reset();
void SimKeys_Latch(int channel, bool active);
void SimKeys_Clock(bool dataOut);
bool SimKeys_DataIn();

// "/dev/rtc0" and "/dev/watchdog".
int SimRtc_Read(int fd, RtcTime* t);
int SimRtc_Write(int fd, const RtcTime* t);
int SimWdt_SetTimeout(int fd, int seconds);
int SimWdt_TimeLeft(int fd, int* seconds);
int SimWdt_Write(int fd, char c);
void SimWdt_Reset();
void SimWdt_Age(double seconds);  // test seam: the last kick lies further back

// The USB Wi-Fi module: present while its USB identity files exist; mlan0's
// statistics follow the network the Wi-Fi script model joined ("/sim/wifi/link")
// and that network's level in "/sim/wifi/networks" (the board tool sets both).
int SimWifi_Stats(const char* ifname, int* quality, int* levelDbm);
int SimWifi_HwAddress(const char* ifname, u8 mac[6]);
