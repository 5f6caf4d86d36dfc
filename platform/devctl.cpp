/*
 * Carries clock, watchdog, I2C, network-interface and driver-file requests to whoever answers
 * them. A build switch picks one of two sets with the same signatures: the host set hands each
 * request to the simulated board, the target set uses ioctls, a system call and plain file writes.
 * Device and socket descriptors belong to the caller, while the driver-file calls take a target
 * path, put it under the run-time root with Root_Path and, on the target, open and close it
 * themselves. Nothing is remembered between calls.
 */
#include "platform/devctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/savewatch.h"
#include "platform/rootpath.h"

#if CONTROLLER_HOST
#include "sim/devfiles.h"
#include "sim/sim.h"
#else
#include <linux/rtc.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <net/if.h>
#include <linux/wireless.h>
#include <cstring>
#endif

#if CONTROLLER_HOST

u32 Dev_I2cKernel(I2cCmd* cmd) { return SimI2c_Kernel(cmd); }
int Dev_RtcRead(int fd, RtcTime* t) { return SimRtc_Read(fd, t); }
int Dev_RtcWrite(int fd, const RtcTime* t) { return SimRtc_Write(fd, t); }
int Dev_WdtSetTimeout(int fd, int seconds) { return SimWdt_SetTimeout(fd, seconds); }
int Dev_WdtTimeLeft(int fd, int* seconds) { return SimWdt_TimeLeft(fd, seconds); }
int Dev_WdtKick(int fd) { return SimWdt_Write(fd, 'w'); }
int Dev_WdtStop(int fd) { return SimWdt_Write(fd, 'V'); }
int Dev_SetSystemTime(u32) { return 0; }
// The socket goes unused here, since the simulation is asked by interface name alone.
int Dev_WirelessStats(int, const char* ifname, int* quality, int* levelDbm) {
  return SimWifi_Stats(ifname, quality, levelDbm);
}
int Dev_HwAddress(int, const char* ifname, u8 mac[6]) { return SimWifi_HwAddress(ifname, mac); }
void Dev_FileWrite(const char* target, const void* data, size_t n) {
  SimDevFile_Write(Root_Path(target), {static_cast<const char*>(data), n});
}
bool Dev_FileRead(const char* target, std::string* out, size_t max) {
  return SimDevFile_Read(Root_Path(target), out, max);
}
// A power-down's or reset's last writes (the clock, the reset-surviving registers) are
// the next start's: a disk that holds them longer than this loses them, as a cut would.
// Waits for the device thread's writes, which wait on the host's disk: watched as a save.
void Dev_FilesSettle() {
  SaveUnderWay watched;
  SimDevFile_Settle(5000);
}

#else

// The answer comes back in the sixth word, which starts at 0, so a call the kernel turns down
// reads as not acknowledged.
u32 Dev_I2cKernel(I2cCmd* cmd) {
  // The kernel takes the block as six 32-bit words (the target's pointers are 32 bits).
  u32 block[6] = {cmd->address, static_cast<u32>(reinterpret_cast<uintptr_t>(cmd->buffer)), cmd->length, cmd->speed,
                  cmd->direction, 0};
  // The call passes one argument word, and that word holds the address of the block.
  u32 addr = static_cast<u32>(reinterpret_cast<uintptr_t>(block));
  ::syscall(366, 1, &addr, 0);
  cmd->result = block[5];
  return cmd->result;
}
int Dev_RtcRead(int fd, RtcTime* t) {
  rtc_time r{};
  // A failed read leaves *t untouched. After a good one ageUs is 0, because the ioctl reports
  // whole seconds.
  if (::ioctl(fd, RTC_RD_TIME, &r) != 0) return -1;
  *t = {r.tm_sec, r.tm_min, r.tm_hour, r.tm_mday, r.tm_mon, r.tm_year, 0};
  return 0;
}
int Dev_RtcWrite(int fd, const RtcTime* t) {
  rtc_time r{};
  r.tm_sec = t->sec;
  r.tm_min = t->min;
  r.tm_hour = t->hour;
  r.tm_mday = t->mday;
  r.tm_mon = t->mon;
  r.tm_year = t->year;
  return ::ioctl(fd, RTC_SET_TIME, &r);
}
// The driver may store the timeout it really chose through this pointer; that lands in the local
// copy and the caller does not see it.
int Dev_WdtSetTimeout(int fd, int seconds) { return ::ioctl(fd, WDIOC_SETTIMEOUT, &seconds); }
int Dev_WdtTimeLeft(int fd, int* seconds) { return ::ioctl(fd, WDIOC_GETTIMELEFT, seconds); }
int Dev_WdtKick(int fd) { return ::write(fd, "w", 1) == 1 ? 0 : -1; }
// With Linux's magic close, the timer stops at the close that follows this character, not at the
// write itself.
int Dev_WdtStop(int fd) { return ::write(fd, "V", 1) == 1 ? 0 : -1; }
int Dev_SetSystemTime(u32 seconds) {
  timeval tv{static_cast<time_t>(seconds), 0};
  return ::settimeofday(&tv, nullptr);
}

int Dev_WirelessStats(int fd, const char* ifname, int* quality, int* levelDbm) {
  iw_statistics st{};
  iwreq r{};
  // The request is zeroed and one byte is held back, so a long name is cut but stays terminated.
  std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
  r.u.data.pointer = &st;
  r.u.data.length = sizeof st;
  r.u.data.flags = 1;  // clear the updated flags
  // Failure leaves both outputs alone. The level byte holds the dBm value plus 256, so 200 becomes
  // -56.
  if (::ioctl(fd, SIOCGIWSTATS, &r) != 0) return -1;
  *quality = st.qual.qual;
  *levelDbm = static_cast<int>(st.qual.level) - 256;
  return 0;
}
int Dev_HwAddress(int fd, const char* ifname, u8 mac[6]) {
  ifreq r{};
  std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFHWADDR, &r) != 0) return -1;
  std::memcpy(mac, r.ifr_hwaddr.sa_data, 6);
  return 0;
}

void Dev_FileWrite(const char* target, const void* data, size_t n) {
  // Without O_CREAT a missing driver file is skipped, not made.
  const int fd = ::open(Root_Path(target).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t w = ::write(fd, data, n);
  ::close(fd);
}
bool Dev_FileRead(const char* target, std::string* out, size_t max) {
  const int fd = ::open(Root_Path(target).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(max, '\0');
  ssize_t n;
  do n = ::read(fd, out->data(), max);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed read still returns true with an empty string; false means the open failed.
  out->resize(n > 0 ? static_cast<size_t>(n) : 0);
  return true;
}
void Dev_FilesSettle() {}

#endif
