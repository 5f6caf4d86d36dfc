// Device requests that only the target's kernel understands (ioctl and private
// system calls). On the host build the simulated board answers them instead, so
// nothing here reaches the development machine's kernel.
#pragma once
#include <string>

#include "core/types.h"

// Command block of the kernel's I2C service (system call 366 on kernel builds above 31).
struct I2cCmd {
  u32 address;  // 8-bit device address (7-bit address x 2)
  u8* buffer;
  u32 length;
  u32 speed;      // 1 = 100 kHz, 2 = 400 kHz
  u32 direction;  // 0 write, 1 read, 2 timing only
  u32 result;     // non-zero: acknowledged / done
};
constexpr u32 I2C_DIR_WRITE = 0, I2C_DIR_READ = 1, I2C_DIR_TIMING = 2;

// Issues the command block to the kernel service; returns the result word.
u32 Dev_I2cKernel(I2cCmd* cmd);

// Broken-down hardware clock time (the kernel's rtc_time fields).
struct RtcTime {
  i32 sec, min, hour, mday, mon, year;  // mon 0..11, year since 1900
  // How long ago, in microseconds, the second above began: a read says how far
  // into it the clock is, a write when the time written was taken. A clock
  // that runs on across a stop keeps its phase only when both are known.
  i64 ageUs;
};
int Dev_RtcRead(int fd, RtcTime* t);         // 0 on success
int Dev_RtcWrite(int fd, const RtcTime* t);  // 0 on success

int Dev_WdtSetTimeout(int fd, int seconds);  // 0 on success
int Dev_WdtTimeLeft(int fd, int* seconds);   // 0 on success
int Dev_WdtKick(int fd);                     // writes "w"
int Dev_WdtStop(int fd);                     // writes the magic "V"

// Sets the system time (seconds since 1970, UTC). The host's clock is never set.
int Dev_SetSystemTime(u32 seconds);

// Wireless statistics of a Wi-Fi interface (link quality, signal level in dBm) and
// the hardware address of an interface, asked on a datagram socket `fd`; 0 on success.
int Dev_WirelessStats(int fd, const char* ifname, int* quality, int* levelDbm);
int Dev_HwAddress(int fd, const char* ifname, u8 mac[6]);

// Files of the board's drivers that the controller writes as it runs (a sysfs attribute,
// a driver's /proc record), by target path. On the target the kernel takes the write at
// once; the simulated board's device thread writes its file (sim/devfiles.h), so that
// the caller never waits on the host's disk.
void Dev_FileWrite(const char* target, const void* data, size_t n);
// The file's contents as the driver holds them (at most `max` bytes); false when missing.
bool Dev_FileRead(const char* target, std::string* out, size_t max);
// Before the process ends without its exit handlers: what was written reaches the files
// (the simulated board's, within a bound); nothing to do on the target.
void Dev_FilesSettle();
