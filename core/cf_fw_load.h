// Firmware update from the card: a fixed image in the card's root or the newest
// image of its update folder is copied to the flash staging folder, then the
// controller reboots into it.
#pragma once
#include <string>

#include "core/types.h"

struct CfmListRequest;
// The media cycle's look at %SR154 (bits 0x100 and 0x200).
void CfFirmwareTriggers();
// 1 when the image exists and is not empty (the controller then stays stopped).
int SD_check_fw_file(const char* path);
// Copies the image and reboots; returns only on failure (1, bit 0x4000 set).
int Load_fw_file_from_mSD(const char* name);
int GetFirmwareDir(int drive, CfmListRequest* request);
// The end of an update after the "reboot" command (tests replace it).
extern void (*Fw_Reboot)();
// The card's device: the first "/sys/block" disk of an SD card or USB stick, its
// first partition when that opens, else the whole disk; "" when none is there.
std::string CF_CardDevice();
