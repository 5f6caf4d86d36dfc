// The built-in I/O interface between the PLC core and the module driver.
#include "platform/ioapi.h"

#include <algorithm>
#include <cstring>

#include "platform/i2c_io.h"
#include "platform/iodriver.h"

IoSlot io_slots[3] = {};
// 255 stands for an empty slot. The third entry is not a module; get_io_info reports the same
// fixed 64000 for it.
u16 io_init[3] = {255, 255, 64000};
u16 IoIdentity[2] = {255, 255};
u8 VQKT20_present = 0;

// The row number is the module type that other code tests, such as 16 and 17 for metering and 7
// for motor protection, so rows must not be moved. 0xAE0F appears twice, in rows 14 and 27, both
// with class 244, so get_ident gives the same answer for either.
const IoIdentRow io_ident[28] = {
    {0x0100, "VQ210 ", 12, 24, 12, 0, 240, 2},  {0xA60F, "VQ220 ", 12, 24, 12, 14, 241, 3},
    {0xA00F, "VQ230 ", 32, 24, 12, 14, 242, 3}, {0xA40F, "VQ240 ", 32, 24, 12, 14, 242, 3},
    {0xA20F, "VQ250 ", 32, 24, 12, 14, 243, 3}, {0x720F, "NQC   ", 0, 0, 0, 0, 244, 0},
    {0x700F, "NMB   ", 0, 0, 0, 0, 244, 0},     {0x7F0E, "VQ7PM ", 4, 4, 5, 0, 243, 0},
    {0x7F0F, "NT09  ", 0, 0, 0, 0, 244, 0},     {0xBF0F, "NG40  ", 0, 0, 0, 0, 244, 0},
    {0x3F0F, "NY02  ", 0, 0, 0, 0, 244, 0},     {0xDF0F, "NCM51 ", 0, 0, 0, 0, 244, 0},
    {0x5F0F, "NK12  ", 0, 0, 0, 0, 244, 0},     {0x9F0F, "VQ9SL ", 8, 8, 108, 108, 246, 0},
    {0xAE0F, "VQ2UV ", 0, 0, 0, 0, 244, 0},     {0xAC0F, "NUV4  ", 0, 0, 0, 0, 244, 0},
    {0x500F, "VQ7AC ", 20, 8, 28, 28, 245, 0},  {0x520F, "VQ7AD ", 20, 8, 28, 28, 245, 0},
    {0x8F0F, "VA4010", 0, 0, 0, 4, 243, 0},     {0x0F0F, "VA2010", 0, 0, 0, 2, 243, 0},
    {0x1F0F, "VQKT20", 0, 0, 0, 0, 0, 0},       {0xDF0E, "VQ260 ", 32, 38, 12, 14, 243, 3},
    {0xEF0F, "NW21A ", 0, 0, 0, 0, 244, 0},     {0xEE0F, "NW21AL", 0, 0, 0, 0, 244, 0},
    {0x6F0F, "NW31A ", 0, 0, 0, 0, 244, 0},     {0x6E0F, "NW31AL", 0, 0, 0, 0, 244, 0},
    {0xAF0F, "NW41A ", 0, 0, 0, 0, 244, 0},     {0xAE0F, "NW41AL", 0, 0, 0, 0, 244, 0},
};

namespace {

// What IoInit found in a slot. cls 255 means nothing usable, and IoCal refuses such a slot.
struct SlotInfo {
  IoMsg* msg;
  u8 cls;
  u16 id;
};
SlotInfo slotinfo[2] = {{nullptr, 255, 255}, {nullptr, 255, 255}};
u8 slotBusy = 0;

// Messages handed to io_driver are static and reused, so these functions must not interrupt one
// another. Fields not set by a call keep what the previous one left, unless the message is cleared
// first.
IoMsg ioenv{}, iomsg{}, extmsg{}, querymsg{}, calmsg{};
u8 calbuf[64];

constexpr u8 kExid[2] = {76, 78};
constexpr u8 kExidSuf[2] = {14, 15};
constexpr u8 kGenid[2] = {8, 10};
constexpr u8 kIdpbs[2] = {28, 30};
// Addresses in the order they are tried, ended by 0. An answer at 166 (0xA6) gives id 0xA60F,
// which is the VQ220 row.
constexpr u8 kScan0[] = {166, 160, 164, 162, 80, 82, 0};
constexpr u8 kScan1[] = {114, 112, 0};

// Probes from the specific to the general: the expander address, the generic one, the EEPROM, then
// the scan list. The id has the code or address in the high byte and 0x0F or a slot suffix in the
// low one. A device that answers but cannot then be read gives 255, and the later addresses are
// not tried.
u16 Discover(u32 slot) {
  u8 buf[4] = {0xFF, 0xFF, 0, 0};
  if (I2C_query(kExid[slot]) == 0) {
    buf[0] = buf[1] = 0xFF;
    I2C_write_io(kExid[slot], buf, 1, 2);
    if (I2C_read_io(kExid[slot], buf, 1, 2) == 0) return static_cast<u16>(buf[1] << 8 | kExidSuf[slot]);
    return 255;
  }
  if (I2C_query(kGenid[slot]) == 0) return static_cast<u16>(kGenid[slot] << 8 | 0x0F);
  if (I2C_query(kIdpbs[slot]) == 0) {
    u8 b = 0xFF;
    if (read_io_eeprom(kIdpbs[slot], 8, 1, &b, 3) == 0) return static_cast<u16>(b << 8 | kExidSuf[slot]);
    return 255;
  }
  for (const u8* a = slot == 0 ? kScan0 : kScan1; *a; ++a) {
    if (I2C_query(*a) == 0) return static_cast<u16>(*a << 8 | 0x0F);
  }
  return 255;
}

// Read-modify-write of one bit of the slot-1 module's line expander.
void LineBit(u8 device, bool wide, u8 bit, bool set) {
  u8 b[2] = {0, 0};
  const u32 mode = wide ? 1 : 0;
  // Gives up when the read fails: writing back the zeros in b would change every other line of the
  // expander.
  if (I2C_read_io(device, b, mode, wide ? 2 : 1) != 0) return;
  // Only the first byte carries the bit; in wide mode the second is written back as it was read.
  b[0] = set ? static_cast<u8>(b[0] | bit) : static_cast<u8>(b[0] & ~bit);
  I2C_write_io(device, b, mode, wide ? 2 : 1);
}

bool IdIn(u16 id, std::initializer_list<u16> ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

const std::initializer_list<u16> kEight = {0xAF0F, 0x6F0F, 0x6E0F, 0xAE0F, 0xDF0F, 0xBF0F, 0xEE0F, 0xEF0F};
const std::initializer_list<u16> kSix = {0xAE0F, 0x6E0F, 0x6F0F, 0xEE0F, 0xEF0F, 0xAF0F};

void Transfer(u8 code, u32 slot, u8* data, u32 first, u32 count) {
  extmsg.code = code;
  extmsg.slot = static_cast<u8>(slot);
  // Slots above 1 have no module behind the driver, so the request is dropped here. first and
  // count are bytes for codes 9 and 10 and words for 11 and 12.
  if (slot > 1) return;
  extmsg.first = static_cast<u16>(first);
  extmsg.count = static_cast<u16>(count);
  extmsg.data = data;
  io_driver(&extmsg);
}

}  // namespace

void Io_ResetState() {
  slotinfo[0] = slotinfo[1] = {nullptr, 255, 255};
  slotBusy = 0;
  VQKT20_present = 0;
  io_init[0] = io_init[1] = 255;
  io_init[2] = 64000;
  IoIdentity[0] = IoIdentity[1] = 255;
  for (IoSlot& s : io_slots) s = IoSlot{};
  io_driver_reset();
}

int get_io_info(u16 ids[3]) {
  VQKT20_present = 0;
  for (u32 slot = 0; slot < 2; ++slot) {
    ids[slot] = 255;
    if (slot == 1 && VQKT20_present) break;
    ids[slot] = Discover(slot);
    if (slot == 1 && ids[slot] == 0x1F0F) VQKT20_present = 1;
  }
  ids[2] = 64000;
  return 3;
}

// Returns the class, not the row number. A miss is -1 because 0 is a real class, that of the
// VQKT20.
int get_ident(const u16* id) {
  for (const IoIdentRow& r : io_ident) {
    if (r.id == *id) return r.cls;
  }
  return -1;
}

// Records each slot's class and starts the driver. The result has one bit for each slot whose id
// is not in the table: {0x1234, 255} returns 1, since 255 is an empty slot and not an unknown
// module.
u32 IoInit(const u16* ids, u32 count) {
  u32 unknown = 0;
  const u32 n = std::min<u32>(count, 2);
  for (u32 slot = 0; slot < n; ++slot) {
    const int cls = get_ident(&ids[slot]);
    if (cls >= 0) {
      slotinfo[slot] = {&ioenv, static_cast<u8>(cls), ids[slot]};
    } else {
      slotinfo[slot] = {nullptr, 255, ids[slot]};
      if (ids[slot] != 255) unknown |= 1u << slot;
    }
    IoIdentity[slot] = ids[slot];
  }
  ioenv.code = 1;
  ioenv.ids[0] = n > 0 ? ids[0] : 255;
  ioenv.ids[1] = n > 1 ? ids[1] : 255;
  // The driver is started only if at least one slot holds a recognised module.
  if (!(slotinfo[0].cls == 255 && slotinfo[1].cls == 255)) io_driver(&ioenv);
  slotBusy = 0;
  return unknown;
}

// Sends the configuration block with code 4, then asks with code 2 what the slot now holds and
// copies the answer into the record. The order matters, as the status in the record should reflect
// the block just sent.
void IoCfg(IoSlot* record, u32 slot) {
  if (slot < 2) {
    iomsg.code = 4;
    iomsg.slot = static_cast<u8>(slot);
    iomsg.status = 0;
    iomsg.data = const_cast<u8*>(record->block);
    iomsg.blockLen = record->blockLen;
    // The 32-bit register pointer travels in two halves, low in first and high in count.
    iomsg.first = static_cast<u16>(record->regptr);
    iomsg.count = static_cast<u16>(record->regptr >> 16);
    io_driver(&iomsg);
    // Cleared so that fields the driver does not fill read as zero counts and no model.
    querymsg = IoMsg{};
    querymsg.code = 2;
    querymsg.slot = static_cast<u8>(slot);
    io_driver(&querymsg);
  } else {
    // Other slots never reach the driver. The cleared message gives zero counts and status 0, so
    // the record is marked ok.
    querymsg = IoMsg{};
    querymsg.model = "KRW510";
  }
  // The label is five blanks and a six-character model name, 11 characters with no terminating
  // zero written.
  std::memcpy(record->label, "     ", 5);
  if (querymsg.model) std::memcpy(record->label + 5, querymsg.model, 6);
  else std::memset(record->label + 5, ' ', 6);
  record->dis = querymsg.counts[0];
  record->dqs = querymsg.counts[1];
  record->ais = querymsg.counts[2];
  record->aqs = querymsg.counts[3];
  record->status = static_cast<char>(querymsg.status);
  record->ok = querymsg.status == 0 ? 1 : 0;
}

// Bit positions become byte positions, so both must be multiples of 8: bit 16 and 24 bits become
// byte 2 and 3 bytes. The analog calls below pass words unchanged.
void IoGetIs(u8* dest, u32 slot, u32 firstBit, u32 nBits) { Transfer(9, slot, dest, firstBit / 8, nBits / 8); }
void IoPutQs(u8* src, u32 slot, u32 firstBit, u32 nBits) { Transfer(10, slot, src, firstBit / 8, nBits / 8); }
void IoGetAIs(u8* dest, u32 slot, u32 firstWord, u32 nWords) { Transfer(11, slot, dest, firstWord, nWords); }
void IoPutAQs(u8* src, u32 slot, u32 firstWord, u32 nWords) { Transfer(12, slot, src, firstWord, nWords); }

void IoService(u32 slot) {
  iomsg.code = 6;
  iomsg.slot = static_cast<u8>(slot);
  if (slot > 1) return;
  io_driver(&iomsg);
}

void IoStop() {
  for (u32 slot = 0; slot < 2; ++slot) {
    extmsg.code = 13;
    extmsg.slot = static_cast<u8>(slot);
    io_driver(&extmsg);
  }
}

void IoCommand(u32 code, u32 slot) {
  iomsg.code = static_cast<u8>(code);
  iomsg.slot = static_cast<u8>(slot);
  // A slot above 2 has no record, so the message goes out with no block instead of indexing past
  // io_slots.
  iomsg.data = slot < 3 ? const_cast<u8*>(io_slots[slot].block) : nullptr;
  iomsg.blockLen = slot < 3 ? io_slots[slot].blockLen : 0;
  io_driver(&iomsg);
}

// buf[0] counts the bytes after it, buf[2] is the slot and the command starts at buf[3]: a count
// of 6 means 4 command bytes. The reply overwrites buf with its length first and data from buf[1].
// Fewer than 2 bytes could not hold even a refusal.
void IoCal(u8* buf, u32 size) {
  if (size < 2) return;
  const u32 slot = size > 2 ? buf[2] : 255;
  const u32 n = buf[0];
  // Slot 2 gets class 0 so that it passes the check below, but it is not sent to the driver; its
  // reply is the command itself.
  const int cls = slot < 2 ? slotinfo[slot].cls : (slot == 2 ? 0 : 255);
  // The command is what follows the slot byte, bounded by the buffer given
  // and by the 64-byte calibration buffer.
  if (slot >= 3 || cls >= 255 || n < 2) {
    buf[0] = 1;
    buf[1] = 0x40;
    return;
  }
  u32 len = std::min<u32>(n - 2, sizeof calbuf);
  len = std::min<u32>(len, size > 3 ? size - 3 : 0);
  std::memset(calbuf, 0, sizeof calbuf);
  std::memcpy(calbuf, buf + 3, len);
  calmsg = IoMsg{};
  calmsg.code = 8;
  calmsg.slot = static_cast<u8>(slot);
  calmsg.length = static_cast<u8>(len);
  calmsg.calbuf = calbuf;
  if (slot < 2) io_driver(&calmsg);
  // The driver may have changed the length, so it is bounded again by the calibration buffer and
  // by the room after buf[0].
  const u32 reply = std::min<u32>({calmsg.length, sizeof calbuf, size - 1});
  buf[0] = static_cast<u8>(reply);
  std::memcpy(buf + 1, calbuf, reply);
}

// Returns 1 when the message may go on, else 0 with the reason in status: 0xC0 for a slot above 2,
// 0x80 for a slot without a type. The slot is tested first, so type is not read for a bad slot.
int msg_slot_ok(IoMsg* msg, u16* type) {
  if (msg->slot > 2) {
    msg->status = 0xC0;
    return 0;
  }
  if (*type == IO_NO_TYPE) {
    msg->status = 0x80;
    return 0;
  }
  msg->status = 0;
  return 1;
}

// Copies at most n characters and returns the address of the terminating zero, so calls can be
// chained. dst needs n + 1 bytes: "ABCDE" with n = 3 writes "ABC" and a zero.
char* strmcpy(char* dst, const char* src, u32 n) {
  u32 i = 0;
  for (; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == 0) return dst + i;
  }
  dst[i] = 0;
  return dst + i;
}

int write_io_eeprom(u8 device, u16 address, u16 length, u8* data, u16 mode) {
  // Joins device and address into one location. Mode 3 leaves 16 bits for the address, so device
  // 0xA6 and address 0x10 give 0xA60010. Other modes shift by 7, giving 0x5310; with an even
  // device number, addresses below 256 do not overlap it.
  const u32 loc = mode == 3 ? (static_cast<u32>(device) << 16 | address) : (static_cast<u32>(device) << 7 | address);
  return I2C_write_mem(data, loc, length, mode);
}

int read_io_eeprom(u8 device, u16 address, u16 length, u8* data, u16 mode) {
  const u32 loc = mode == 3 ? (static_cast<u32>(device) << 16 | address) : (static_cast<u32>(device) << 7 | address);
  return I2C_read_mem(data, loc, length, mode);
}

void IoTick() {}
void api_tickle_watchdog() {}
void io_driver_init() {}

// The line is active low, so on clears the bit. Like the other line functions it goes by the
// slot-1 module, ignores its first argument and does nothing for other ids.
void IoPutDTR(int, int on) {
  const u16 id = IoIdentity[1];
  if (id == 0x700F) LineBit(0x70, false, 0x08, !on);
  else if (IdIn(id, kEight)) LineBit(0x4E, true, 0x40, !on);
}

int IoGetDCD() {
  const u16 id = IoIdentity[1];
  u8 b[2] = {0, 0};
  if (id == 0x700F) {
    if (I2C_read_io(0x70, b, 0, 1) != 0) return 0;
    // Also active low: a clear bit reports 1. A failed read reports 0, as if there were no
    // carrier.
    return (b[0] & 0x04) ? 0 : 1;
  }
  if (IdIn(id, kEight)) {
    b[0] = 0x20;
    I2C_write_io(0x4E, b, 1, 2);
    if (I2C_read_io(0x4E, b, 1, 2) != 0) return 0;
    return (b[0] & 0x20) ? 0 : 1;
  }
  return 0;
}

void IoCommShdn(int, int on) {
  // Active high, unlike the power line in IoCommPwr: on sets the bit.
  if (IdIn(IoIdentity[1], kSix)) LineBit(0x4E, true, 0x08, on);
}

void IoCommOnOf(int, int on) {
  if (IdIn(IoIdentity[1], kSix)) LineBit(0x4E, true, 0x04, on);
}

void IoCommPwr(int, int on) {
  const u16 id = IoIdentity[1];
  // Active low. The bit depends on the module: 0x08 is power on 0xDF0F and 0xBF0F but shutdown on
  // the kSix modules, so the two groups must stay apart.
  if (IdIn(id, kSix)) LineBit(0x4E, true, 0x02, !on);
  else if (id == 0xDF0F || id == 0xBF0F) LineBit(0x4E, true, 0x08, !on);
}

// Reset is active high on all five modules listed, but the expander and bit differ. 0x04 is reset
// on 0xBF0F and 0xDF0F, while IoCommOnOf uses the same bit on the kSix modules.
void IoCommReset(int, int on) {
  const u16 id = IoIdentity[1];
  if (id == 0x720F) LineBit(0x72, false, 0x40, on);
  else if (id == 0x700F) LineBit(0x70, false, 0x40, on);
  else if (id == 0x3F0F) LineBit(0x4E, true, 0x80, on);
  else if (id == 0xBF0F || id == 0xDF0F) LineBit(0x4E, true, 0x04, on);
  else if (id == 0x7F0F) LineBit(0x4E, true, 0x20, on);
}
