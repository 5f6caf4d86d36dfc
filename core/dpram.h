// The dual-port mailbox: a shared record through which other parts of the
// controller exchange requests with the core once per pass. The core owns the
// register mailbox (a latched image of register bits, used for the alarm bits)
// and the local command client's link-request slot.
#pragma once
#include "core/types.h"

struct DpramRegMailbox {
  u8 request;      // toggles: request != acknowledge while an image waits
  u8 acknowledge;
  u32 address;     // register bit address, 0 = mailbox off
  u32 bits;
  u8 data[256];
};

struct DpramLinkRequest {
  u8 request;
  u8 answer;
  u8 node;
  u8 result;  // 0 granted, 2 refused
};

// The card-manager clients' area: fixed byte offsets, pointers inside it stored as
// offsets from its start. Each client region: u8 request toggle, u8 answer toggle,
// u8 command kind, u8 drive, i16 final status, 2 spare bytes, the parameter block.
constexpr u32 DPRAM_SIZE = 74480;
constexpr u32 DPRAM_FILE_SLOT = 8464;   // the ladder's file requests
constexpr u32 DPRAM_FILE_DATA = 268;    // their data area
constexpr u32 DPRAM_FILE_DATA_MAX = 8192;  // ends before the file slot itself
// A structured record (the record instruction, opcode 248) travels as a read or
// write request in the variable-list mode of the register data files. Write
// record: marker 77 at +36; at +40 the header flag (low half: a line of the field
// names when the text file is new) and the record's byte count (high half); at
// +48 the mailbox offset of the layout. Read record: marker 76 and the byte count
// at +32, the layout's offset at +36, the values to skip at +24. Both: the record
// count at +16. The layout is the instruction's image, in the data area behind the
// record: u32 field count at its byte 24, u16 image length at 36, 8-byte field
// entries {u32 name offset from the image, u16 element count, u8 name length, u8
// type 0..10} from byte 40 (CF_ListFromImage).
// Kind-byte offsets of the ten client regions, in the mailbox service's order.
constexpr u32 DPRAM_KIND_LADDER = 8466, DPRAM_KIND_LOGGER = 8730, DPRAM_KIND_REPORT = 8754,
              DPRAM_KIND_RECIPE = 8778, DPRAM_KIND_ALARM = 8790, DPRAM_KIND_EMAIL = 8814,
              DPRAM_KIND_TREND = 74374, DPRAM_KIND_TRENDREAD = 74398, DPRAM_KIND_WEBTREND = 74422,
              DPRAM_KIND_DBGLOG = 74446;

// The data logger's file handle, path and line, which its requests name by offset.
constexpr u32 DPRAM_LOGGER_DATA = 8840, DPRAM_LOGGER_DATA_SIZE = 1280;
// The e-mail client's file handle, path and attachment chunk.
constexpr u32 DPRAM_EMAIL_DATA = 10240, DPRAM_EMAIL_DATA_SIZE = 1600;
// The trend log's and the trend reader's file handle, path and rows.
constexpr u32 DPRAM_TREND_DATA = 70144, DPRAM_TRENDREAD_DATA = 71808, DPRAM_TREND_DATA_SIZE = 1664;

struct Dpram {
  DpramRegMailbox reg;
  DpramLinkRequest link;
  u8 cfmRequest[8];  // request words of the card-manager client regions
  alignas(8) u8 area[DPRAM_SIZE];
};
extern Dpram dpram;

void Dpram_Init();
void Dpram_Service();
