// Simulated removable cards. A card is a folder under the root
// ("/sim/cards/sd", "/sim/cards/usb") that keeps its files while it is out of
// the slot. Inserting it creates what the kernel would show: the "/sys/block"
// entry (mmcblk0 for the SD card, sda for the USB stick, with a partition entry
// unless the card has no partition table) and the device nodes under "/dev",
// which name the card folder. "mount", "umount" and "mkfs.vfat" of those
// devices are answered here: a mounted card's mount point is a link to its folder.
#pragma once
#include <string>

#include "core/cmdrun.h"

// slot 0: SD card (drive A:), slot 1: USB stick (drive B:).
bool SimVolume_Insert(int slot, bool partitioned, std::string* error);
bool SimVolume_Remove(int slot, std::string* error);
bool SimVolume_Inserted(int slot);
// The card's folder (target path under the root).
std::string SimVolume_Folder(int slot);
// Limits what the card holds (0: no limit); writes past it fail as on a full card.
void SimVolume_SetCapacity(int slot, unsigned long long bytes);
// A card with a capacity reports that size and what is left of it as its
// blocks and free blocks (in the file system's block size).
struct statvfs;
void SimVolume_AdjustSpace(int slot, struct statvfs* sv);
// True when a write of `bytes` more still fits on the card mounted at the device.
bool SimVolume_Fits(const char* device, unsigned long long bytes);
// Answers mount, umount and mkfs.vfat; false for other commands.
bool SimVolume_Command(const CmdArgs& argv, const char* outPath, int* status);
// The board tool's "card" command: card insert|remove sd|usb [--whole-disk], or
// card capacity sd|usb BYTES (0: no limit). Returns an exit status.
int SimVolume_CardCommand(int argc, const char* const* argv, std::string* message);
