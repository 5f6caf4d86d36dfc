// The simulated USB Wi-Fi module: its files under the root, shared with the board tool.
#pragma once

#define SIMWIFI_DIR "/sim/wifi"
#define SIMWIFI_USB_DIR "/sys/devices/platform/kdr-ehci.0/usb2/2-1"

// Writes the Wi-Fi script model and the default networks; the module is present
// unless board.conf says "wifi=0".
void SimWifi_Setup();
// Plugs the module in (its USB identity files) or pulls it out.
void SimWifi_SetPresent(bool present);
