// The Wi-Fi module (USB): access point on "uap0" (instance 3) or station on
// "mlan0" (instance 2). The controller never drives the radio: it sends command
// lines for the Wi-Fi script through the master script's pipe and reads back the
// script's status and scan files, the interface's MAC and its wireless statistics.
#pragma once
#include <cstddef>

#include "core/types.h"

// The part of the control record the WIFI screen shares (from the requested mode on).
struct WifiShared {
  u8 reqMode;    // 0 disable, 1 access point, 2 station, 3 re-apply, 5 load, 6 unload, 7 scan
  u8 hwPresent;
  u8 macValid;
  char mac[32];
  char apSsid[32], apPass[32];
  u8 apEnc;      // 2 WEP, 32 WPA2
  u8 apChannel;  // 0, 1, 6, 11
  char country[32];
  u32 countryEnabled;
  u32 apAddr;
  char stSsid[36], stPass[36];
  u8 stOption, stFlag, renewPending;
  u8 stState;    // 1 connected, 2 connecting, 3 lost
  u8 level;      // dBm as a signed byte; 128 when lost
  u32 stAddr;
};

// Change requests the screen sets in the menu record.
enum : u16 {
  WCH_MODE = 1u << 0,
  WCH_AP_SSID = 1u << 1,
  WCH_AP_PASS = 1u << 2,
  WCH_AP_ENC = 1u << 3,
  WCH_AP_ADDR = 1u << 4,
  WCH_AP_CHANNEL = 1u << 5,
  WCH_ST_SSID = 1u << 6,
  WCH_ST_PASS = 1u << 7,
  WCH_ST_FLAG = 1u << 8,
  WCH_SCAN = 1u << 9,
};

constexpr u32 WIFI_LIST_MAX = 16;
struct WifiNetwork {
  char ssid[17];  // cut to 16 characters
  i16 signal;     // dBm
};

struct WifiMenu {
  WifiShared s;
  u16 change;
  WifiNetwork list[WIFI_LIST_MAX];
  i8 lastIndex;  // networks found less one; -1 none
};

struct WifiControl {
  // What the Ethernet step reads: the Wi-Fi mode in force (0 none, 1 access point
  // up, 2 station), settings present, the step's protocols started for that mode,
  // and the station owning the default route.
  u8 mode;
  u8 configured;
  u8 applied;
  u8 noWiredGateway;
  u32 step;       // 0 apply, 1 access point, 2 scan, 3 station, 4 disable, 5 load, 6 unload, 7 monitor
  u32 confMode;
  u8 hwSeen, reload, appliedMode, spare, firstRun, restartWanted, apUp, stConnected;
  u8 apStarting, macKnown;
  int sock;
  char ifName[16];
  u8 hwAddr[6];
  WifiShared s;
};

extern WifiControl wifiCntFlw;
extern WifiMenu wifiMenuCntInfo;
extern u16 statusRegVal;

void WiFi_Init(WifiControl* w);
int WiFi_Scan(WifiControl* w);
// Writes the script line for the requested mode; false when a station text would
// split or extend the line (then nothing is written).
bool sendCmdToMscript(WifiControl* w, const char* command);
void wifiHwStatus(WifiControl* w);
void getMacAddress(WifiControl* w);
void updateScanResult();
// The scan list's lines "SSID:SIGNAL" (the last colon separates; names cut to 16
// characters; lines without a colon skipped) into at most `max` entries.
u32 Wifi_ParseScanList(const char* text, size_t n, WifiNetwork* list, u32 max);
void setWifiStatusReg(u32 bitOffset, u32 value, u32 width);
// Reads mlan0's link quality and level (the watchdog thread calls it twice a
// second); getStModeStatus returns the last reading.
void watchdogStModeStatus();
void getStModeStatus(int* link, int* level);
// run 0 starts the timer; otherwise 1 once more than `ticks` (100 us) passed.
int nonBlkDelay(u32* timer, u32 ticks, int run);

// The AP texts' check: 4..16 (SSID) or 8..16 (passphrase) characters, each a
// letter, digit or one of "~!@#$%^*_+-=.".
bool Wifi_ApTextOk(const char* text, u32 minLen);
// A station text goes into a space-separated script line: no blank, control or
// quoting character.
bool Wifi_StationTextOk(const char* text);

// Test hooks: the tick source (FPGA_GetFrt by default).
void Wifi_SetTickSource(u32 (*tick)());
