#include "core/cf_fw_load.h"

// STAND-IN: CfFirmwareTriggers(), SD_check_fw_file(path), Load_fw_file_from_mSD(name)
// and GetFirmwareDir(drive, request) of the firmware update; until then the update
// bits of %SR154 are left as they are.
void CfFirmwareTriggers() {}
int SD_check_fw_file(const char*) { return 0; }
int Load_fw_file_from_mSD(const char*) { return 1; }
int GetFirmwareDir(int, CfmListRequest*) { return 1; }
