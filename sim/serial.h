// The board's serial devices on the host: each of "/dev/ttySP0", "/dev/ttySP2",
// "/dev/ttySP3", "/dev/ttySP4" and "/dev/ttyGS0" is a pseudo-terminal under the
// run-time root (a symbolic link to the controller's end), wired to a second
// pseudo-terminal whose end a user or a test opens at
//   <root>/sim/serial/ttySP0, ttySP2, ttySP3, ttySP4, ttyGS0
// (raw mode, any speed). Beside each host end, <host end>.line is a socket
// (SOCK_SEQPACKET) through which a writer sets the line's own time: each record is the
// silence in microseconds before its first character (4 bytes, least significant
// first), then up to 4096 characters (a longer record costs the writer its connection, with a
// word on stderr). They reach the controller as the host end's
// bytes do, each stamped with the end of its character on the line at the speed and
// frame the controller set, so "a request 5 ms after the noise" is that on the line
// however late the host runs. The board kernel's private serial requests are refused
// by these terminals, as by a kernel build without them. The USB gadget's link
// state is the file "/sys/devices/platform/kdr-usb2-udc/gadget/suspended"
// ("0" attached, "1" suspended).
#pragma once
#include <termios.h>

#include "core/types.h"

// Creates the device (once per root and device) and starts the wire between its two ends.
void Sim_SerialEnsure(const char* targetDevice);
// Host path of the host-side end of a device ("/dev/ttySP0" -> "<root>/sim/serial/ttySP0").
const char* Sim_SerialHostPath(const char* targetDevice);
// The board's tick at which each of the next `n` bytes the controller reads from the
// device reached it (oldest first), as a UART stamps what it receives; the count of
// times given, fewer when the wire has none for the rest.
u32 Sim_SerialArrivals(const char* targetDevice, u32 n, u32* ticks);
// The frame the controller set on the device (`asked`, as it gave it to tcsetattr): the
// line's character time counts its data bits, parity and stop bits, which the
// pseudo-terminal itself does not keep.
void Sim_SerialFrame(const char* targetDevice, const termios& asked);
// Discards the controller's unread input on `fd` (its end of the device) and the times
// that went with it, as one step against the wire.
void Sim_SerialFlushRx(const char* targetDevice, int fd);
// Removes the links to this process's terminals (the board's devices and their host
// ends) as the board powers off: left behind, they would lead to the next terminals
// the system hands out under those numbers, maybe another controller's.
void Sim_SerialRemoveLinks();
