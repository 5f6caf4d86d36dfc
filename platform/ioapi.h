// The built-in I/O interface: module discovery, the driver messages of the PLC
// scan, calibration relay and the control lines of communication modules.
#pragma once
#include "core/types.h"

// Slot record (one per slot 0..2), filled by IoCfg and IoConfig. The register
// pointer is held apart from the label, which the label would overwrite.
struct IoSlot {
  const u8* block;   // the slot's module block in the I/O configuration, null none
  u32 blockLen;      // its data length
  char status;       // driver status after IoCfg; IoConfig's status character after
  char label[11];    // "I/O: " and the model name, or the slot state's text
  u32 regptr;        // register pointer passed on in the configure message
  u16 dis, dqs, ais, aqs;  // %I bits, %Q bits, %AI words, %AQ words
  u8 ok;             // 1 when the query was good
  u8 state;          // 1 empty, 2 matching, 3 missing, 4 different, 5 not configured, 6 unsupported
  u16 fitted, configured;  // module IDs (255 none)
};

// The message record of the driver. One record per purpose, reused.
struct IoMsg {
  u8 code;
  u8 slot;
  u8 status;
  u8 length;          // calibration request/reply length
  u16 first, count;   // first point and number (bytes for digital, words for analog)
  u16 ids[2];         // init: ID codes of slot 0 and slot 1
  u8* data;           // transfer data; configure: the module block
  u32 blockLen;       // configure: length of the module block
  u8* calbuf;         // calibration command/reply buffer (64 bytes)
  const char* model;  // query reply: six characters
  u16 counts[4];      // query reply: %I bits, %Q bits, %AI words, %AQ words
  u16 setup[12];      // read setup reply
};

extern IoSlot io_slots[3];
extern u16 io_init[3];   // fitted IDs of slots 0, 1 and the Ethernet I/O slot
extern u16 IoIdentity[2];  // the fitted IDs of slots 0 and 1 (board identity words)
extern u8 VQKT20_present;

struct IoIdentRow {
  u16 id;
  char name[7];
  u8 is, qs, ais, aqs, cls, features;
};
extern const IoIdentRow io_ident[28];

int get_io_info(u16 ids[3]);
u32 IoInit(const u16* ids, u32 count);
void IoCfg(IoSlot* record, u32 slot);
void IoGetIs(u8* dest, u32 slot, u32 firstBit, u32 nBits);
void IoPutQs(u8* src, u32 slot, u32 firstBit, u32 nBits);
void IoGetAIs(u8* dest, u32 slot, u32 firstWord, u32 nWords);  // little-endian words
void IoPutAQs(u8* src, u32 slot, u32 firstWord, u32 nWords);
void IoService(u32 slot);
void IoStop();
void IoCommand(u32 code, u32 slot);  // a bare message (start: 14)
// Calibration relay: buf[0] request length, buf[2] slot, command from buf[3];
// on return buf[0] is the reply length and the reply starts at buf[1]. The
// buffer holds at least 1 + 64 bytes.
void IoCal(u8* buf, u32 size);
int get_ident(const u16* id);
int msg_slot_ok(IoMsg* msg, u16* type);
char* strmcpy(char* dst, const char* src, u32 n);
int write_io_eeprom(u8 device, u16 address, u16 length, u8* data, u16 mode);
int read_io_eeprom(u8 device, u16 address, u16 length, u8* data, u16 mode);
void IoTick();
void api_tickle_watchdog();
void io_driver_init();

// Control lines of the communication module in slot 1.
void IoPutDTR(int port, int on);
void IoCommShdn(int port, int on);
void IoCommOnOf(int port, int on);
void IoCommPwr(int port, int on);
void IoCommReset(int port, int on);
int IoGetDCD();

// Forgets the discovery, the driver's slot states and the shadows (tests, restart).
void Io_ResetState();
