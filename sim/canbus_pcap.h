// Traffic of the simulated CAN bus in a pcap file (LINKTYPE_CAN_SOCKETCAN),
// which tshark and wireshark decode.
#pragma once
#include <cstdio>

#include "core/types.h"

constexpr u32 PCAP_LINKTYPE_CAN_SOCKETCAN = 227;

// Writes the file header; false when the write fails.
bool CanPcap_Begin(std::FILE* f);
// One 16-byte frame as it is on the bus, with its time stamp.
bool CanPcap_Frame(std::FILE* f, const u8* wire, u32 seconds, u32 micros);
