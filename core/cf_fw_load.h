// Firmware update from the card: a fixed image in the card's root or the newest
// image of its update folder is copied to the flash staging folder, then the
// controller reboots into it.
#pragma once
#include "core/types.h"

struct CfmListRequest;
// The media cycle's look at %SR154 (bits 0x100 and 0x200).
void CfFirmwareTriggers();
int SD_check_fw_file(const char* path);
int Load_fw_file_from_mSD(const char* name);
int GetFirmwareDir(int drive, CfmListRequest* request);
