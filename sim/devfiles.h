// Device files of the simulated board that the controller writes as it runs: what a
// driver's attribute, a device's state or a register shows (the backlight's brightness,
// the watchdog's state, the hardware clock, the output shift register's shadow, the I/O
// modules' outputs and EEPROM, the clock block's reset-surviving registers, the FPGA's
// configuration flash, the CAN controllers' attributes). On the board a write to one costs its caller microseconds; here
// each is a file on the host's disk, whose rewrite can wait seconds while the disk is
// busy (a truncation waits for the old text's writeback, a rename or a new file for the
// journal). So the caller hands the new text over and goes on, and the board's device
// thread writes it: whole, beside the file and renamed over it, so that a reader finds
// the old text or the new, never a part. Of texts handed over faster than the disk takes
// them, the latest is written.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

// Hands `data` over as the new contents of the host file `path` and returns at once.
// With `mtime`, the file is stamped with that modification time (the clock's file tells
// the time it was taken by it).
void SimDevFile_Write(const std::string& path, std::string_view data, const timespec* mtime = nullptr);

// The contents of `path` as the device holds them: the latest text handed over until
// the file has it, else the file's own (at most `max` bytes). False when neither is there.
bool SimDevFile_Read(const std::string& path, std::string* out, size_t max = 1 << 20);

// Waits until every text handed over is in its file, at most `ms`; true when all are.
// Called as the board comes up (its files are there before anyone looks), before the
// process ends without its exit handlers (a power-down, a reset), and by tests that
// read the files.
bool SimDevFile_Settle(int ms);
