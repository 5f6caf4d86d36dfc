// The board's serial devices on the host: each of "/dev/ttySP0", "/dev/ttySP2",
// "/dev/ttySP3", "/dev/ttySP4" and "/dev/ttyGS0" is a pseudo-terminal under the
// run-time root (a symbolic link to the controller's end), wired to a second
// pseudo-terminal whose end a user or a test opens at
//   <root>/sim/serial/ttySP0, ttySP2, ttySP3, ttySP4, ttyGS0
// (raw mode, any speed). The board kernel's private serial requests are refused
// by these terminals, as by a kernel build without them. The USB gadget's link
// state is the file "/sys/devices/platform/kdr-usb2-udc/gadget/suspended"
// ("0" attached, "1" suspended).
#pragma once

// Creates the device (once per root and device) and starts the wire between its two ends.
void Sim_SerialEnsure(const char* targetDevice);
// Host path of the host-side end of a device ("/dev/ttySP0" -> "<root>/sim/serial/ttySP0").
const char* Sim_SerialHostPath(const char* targetDevice);
// Removes the links to this process's terminals (the board's devices and their host
// ends) as the board powers off: left behind, they would lead to the next terminals
// the system hands out under those numbers, maybe another controller's.
void Sim_SerialRemoveLinks();
