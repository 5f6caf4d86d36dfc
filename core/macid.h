// Factory assignment of MAC addresses from a card: "/mnt/USB/MACIDS.TXT" holds the
// next free address and the last one of the maker's range; each assignment takes
// the next one into the identity record and "/mnt/cfg/TINYIMGE.BIN".
#pragma once
#include "core/types.h"

// The maker's address block: the first three bytes of every address it assigns.
inline constexpr u8 MAC_MAKER_PREFIX[3] = {0x00, 0x0C, 0xB1};

// Results of SaveMACID.
enum : int {
  MACID_OK = 0,
  MACID_NOT_UPDATED = 1,  // the identity file could not be written
  MACID_INVALID = 2,      // the card file does not hold two of the maker's addresses
  MACID_MISSING = 3,      // no card file
  MACID_EMPTY = 4,        // the range is used up, or the slot holds an address already
  MACID_WRITE_FAILED = 5, // the card file could not be written back as meant
};

// Takes the next address of the card file into slot `index` (0: bytes 8..13,
// 1: bytes 14..19) of the 124-byte identity record, moves the card file on by
// one and writes the record to "/mnt/cfg/TINYIMGE.BIN".
int SaveMACID(u8* record, int index);

// Six two-digit hexadecimal numbers separated by single characters (17 characters).
bool convert_MACSTR_MACINT(const char* text, u8 mac[6]);
// Two upper-case hexadecimal digits.
void convert_BYTE_ASCIIHEX(u8 value, char out[2]);
// True when the address carries the maker's prefix.
bool MacIsMakers(const u8* mac);
