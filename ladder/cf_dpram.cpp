/*
 * Passes file requests to the card manager through one slot of the dual-port memory, shared by all
 * six functions. A call without bit 7 in `drive` writes names, data and a record of offsets, then
 * Post marks the slot as pending; calls with bit 7 poll until the request and acknowledge bytes
 * are equal again. A poll reads whatever the slot last finished, so the caller must poll with the
 * function and request it posted. A refusal with 86 comes before Post, so nothing is pending.
 */
#include "ladder/cf_dpram.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/cf_datafile.h"
#include "core/dpram.h"

namespace {

constexpr u32 kSlot = DPRAM_FILE_SLOT;
constexpr u32 kRecord = kSlot + 8;
constexpr u32 kSlotEnd = DPRAM_KIND_LOGGER - 2;  // the next client's region starts here

u8* At(u32 ofs) { return dpram.area + ofs; }
// Request and acknowledge are equal while the slot is free and differ while a request is pending.
u8& Req() { return At(kSlot)[0]; }
u8& Ack() { return At(kSlot + 1)[0]; }
i16 Final() { return static_cast<i16>(LE_Get16(At(kSlot + 4))); }

// Copies a name into the slot: up to its end or its first space, "/" as "\". A name
// with no end within 512 characters, or one that would run into the next client's
// region, is refused.
bool PutName(const char* name, u32 ofs, u32 end) {
  if (!name) return false;
  const size_t n = strnlen(name, 512);
  if (n == 512) return false;
  std::string s(name, n);
  const size_t sp = s.find(' ');
  if (sp != std::string::npos) s.resize(sp);
  std::replace(s.begin(), s.end(), '/', '\\');
  if (ofs + s.size() + 1 > end) return false;
  std::memcpy(At(ofs), s.c_str(), s.size() + 1);
  return true;
}

bool HasCsv(const char* n) { return std::strstr(n, ".csv") || std::strstr(n, ".CSV"); }

// Appends ".csv" to the name in the slot.
bool AppendCsv(u32 ofs, u32 end) {
  // Relies on PutName having ended the name in the slot. The 5 bytes are the four characters and
  // the closing zero.
  const size_t n = std::strlen(reinterpret_cast<char*>(At(ofs)));
  if (ofs + n + 5 > end) return false;
  std::memcpy(At(ofs + static_cast<u32>(n)), ".csv", 5);
  return true;
}

// Elements a request moves: a read by column takes its row limit from the count's
// high half (0: 600); counting rows gives one u32.
u64 DataBytes(const CfFileRequest* r, bool reading = false) {
  if (r->marker == 76 || r->marker == 77) return r->bytes;
  if (r->elementType > 9) return 0;
  const i32 sel = static_cast<i32>(r->position1);
  // Counting rows ignores `count` and the element type's width.
  if (reading && sel == -1) return 4;
  u64 n = r->count;
  // A count of 0x00640000 asks for 100 rows. Element type 0 has a fixed size of 126 instead,
  // whatever the count says.
  if (reading && sel < -1) n = r->elementType == 0 ? 126 : ((r->count >> 16) ? (r->count >> 16) : 600);
  // Type 2 is packed eight to a byte and rounded up, so 10 elements take 2 bytes.
  if (r->elementType == 2) return (n + 7) / 8;
  return n * CF_TypeWidth[r->elementType] / 8;
}

// Commands are 0 read, 1 write, 2 rename, 3 delete, 4 format and 5 copy. The record must be
// complete before this is called.
i16 Post(u8 command, u8 drive) {
  At(kSlot + 2)[0] = command;
  At(kSlot + 3)[0] = drive;
  LE_Put16(At(kSlot + 4), static_cast<u16>(-2));
  // Written last, since this makes the slot pending: an acknowledge of 0 gives a request of 1, and
  // 1 gives 0.
  Req() = static_cast<u8>(Ack() ^ 1);
  return -2;
}

void Put32(u32 ofs, u32 v) { LE_Put32(At(ofs), v); }

bool Structured(const CfFileRequest* r) { return r->marker == 76 || r->marker == 77; }

// The layout (the record instruction's image) goes behind the record's bytes.
// Its offset into `*at`, 0 when there is none; false when it does not fit.
bool PutLayout(const CfFileRequest* r, u32* at) {
  *at = 0;
  if (!r->layout) return true;
  // Rounded up to a multiple of 4, so that 10 record bytes put the layout 12 bytes into the data
  // area.
  const u32 ofs = DPRAM_FILE_DATA + ((static_cast<u32>(r->bytes) + 3u) & ~3u);
  if (!r->layoutBytes || ofs + static_cast<u64>(r->layoutBytes) > DPRAM_FILE_DATA + DPRAM_FILE_DATA_MAX) return false;
  std::memcpy(At(ofs), r->layout, r->layoutBytes);
  *at = ofs;
  return true;
}

}  // namespace

i16 CF_DpramReadFile(u8 drive, const CfFileRequest* r) {
  if (drive & 0x80) {
    if (Req() != Ack()) return -2;
    const i16 st = Final();
    const u32 got = LE_Get32(At(kSlot + 48));
    CfFileRequest done = *r;
    // Only what arrived is copied: if 40 of 100 elements came, the other 60 in the caller's
    // registers keep their values. A structured read copies its full `bytes`.
    if (done.marker != 76 && static_cast<i32>(done.position1) >= 0) done.count = got;
    // For a read by column the answer is already the element count, so the selector is cleared to
    // stop DataBytes from treating it as a row limit.
    if (static_cast<i32>(done.position1) < -1) {
      done.position1 = 0;
      done.count = done.elementType == 0 ? std::min<u32>(got, 126) : got;
    }
    const u64 n = std::min<u64>(DataBytes(&done, static_cast<i32>(r->position1) == -1), DPRAM_FILE_DATA_MAX);
    // Other statuses leave the registers alone, though the answer is still passed on below.
    if (r->data && (st == 0 || st == -1)) std::memcpy(r->data, At(DPRAM_FILE_DATA), static_cast<size_t>(n));
    if (r->answer) *r->answer = got;
    return st;
  }
  if (Req() != Ack()) return -3;
  if (r->elementType > 9 || DataBytes(r, true) > DPRAM_FILE_DATA_MAX) return 86;
  // The read record takes 40 bytes and the answer word 4, so the name starts at 44.
  const u32 nameOfs = kRecord + 44;  // 8516
  if (!PutName(r->name, nameOfs, kSlotEnd)) return 86;
  if (r->mode == 1 && r->marker == 76 && !HasCsv(r->name) && !AppendCsv(nameOfs, kSlotEnd)) return 86;
  Put32(kRecord, r->mode);
  Put32(kRecord + 4, nameOfs);
  Put32(kRecord + 8, DPRAM_FILE_DATA);
  Put32(kRecord + 12, r->elementType);
  Put32(kRecord + 16, r->count);
  Put32(kRecord + 20, kSlot + 48);  // 8512
  Put32(kRecord + 24, r->position1);
  Put32(kRecord + 28, 0);
  Put32(kRecord + 32, r->marker | (static_cast<u32>(r->bytes) << 16));
  u32 layout = 0;
  if (Structured(r) && !PutLayout(r, &layout)) return 86;
  Put32(kRecord + 36, layout);
  // Cleared so that a count left by an earlier request cannot be taken for this one's.
  Put32(kSlot + 48, 0);
  return Post(0, drive);
}

i16 CF_DpramWriteFile(u8 drive, const CfFileRequest* r) {
  if (drive & 0x80) {
    if (Req() != Ack()) return -2;
    if (r->answer) *r->answer = LE_Get32(At(kSlot + 60));
    return Final();
  }
  if (Req() != Ack()) return -3;
  const u64 n = DataBytes(r);
  if (r->elementType > 9 || n > DPRAM_FILE_DATA_MAX) return 86;
  // The write record is longer than the read's: 52 bytes, then the answer word, then the name at
  // 56.
  const u32 nameOfs = kRecord + 56;  // 8528
  if (!PutName(r->name, nameOfs, kSlotEnd)) return 86;
  if (r->mode == 1 && r->marker == 77) {
    // Folded to upper case so that an ending such as ".Csv" counts and no second one is added.
    std::string up = r->name;
    for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (up.find(".CSV") == std::string::npos && !AppendCsv(nameOfs, kSlotEnd)) return 86;
  }
  if (r->data && n) std::memcpy(At(DPRAM_FILE_DATA), r->data, static_cast<size_t>(n));
  Put32(kRecord, r->mode);
  Put32(kRecord + 4, nameOfs);
  Put32(kRecord + 8, DPRAM_FILE_DATA);
  Put32(kRecord + 12, r->elementType);
  Put32(kRecord + 16, r->count);
  Put32(kRecord + 20, kSlot + 60);  // 8524
  Put32(kRecord + 24, r->position1);
  Put32(kRecord + 28, r->position2);
  Put32(kRecord + 32, r->flag);
  Put32(kRecord + 36, r->marker);
  Put32(kRecord + 40, r->param | (static_cast<u32>(r->bytes) << 16));
  Put32(kRecord + 44, r->identity);
  u32 layout = 0;
  if (Structured(r) && !PutLayout(r, &layout)) return 86;
  Put32(kRecord + 48, layout);
  Put32(kSlot + 60, 0);
  return Post(1, drive);
}

namespace {
// Serves rename and copy, whose record is just two name offsets. The names are ignored when
// polling.
i16 TwoNames(u8 command, u8 drive, const char* a, const char* b) {
  if (drive & 0x80) return Req() != Ack() ? -2 : Final();
  if (Req() != Ack()) return -3;
  const u32 first = kRecord + 8;  // 8480
  // The second name goes into the data area, which these commands do not need for data, so the
  // first has the rest of the slot to itself.
  if (!PutName(a, first, kSlotEnd) || !PutName(b, DPRAM_FILE_DATA, DPRAM_FILE_DATA + DPRAM_FILE_DATA_MAX)) return 86;
  Put32(kRecord, first);
  Put32(kRecord + 4, DPRAM_FILE_DATA);
  return Post(command, drive);
}
}  // namespace

i16 CF_DpramRenameFile(u8 drive, const char* oldName, const char* newName) {
  return TwoNames(2, drive, oldName, newName);
}

i16 CF_DpramCopyFile(u8 drive, const char* source, const char* dest) { return TwoNames(5, drive, source, dest); }

// The record is a single offset word with the name right behind it.
i16 CF_DpramDeleteFile(u8 drive, const char* name) {
  if (drive & 0x80) return Req() != Ack() ? -2 : Final();
  if (Req() != Ack()) return -3;
  if (!PutName(name, kRecord + 4, kSlotEnd)) return 86;
  Put32(kRecord, kRecord + 4);  // 8476
  return Post(3, drive);
}

// Needs no record; the drive byte that Post stores is the only argument.
i16 CF_DpramFormatCard(u8 drive) {
  if (drive & 0x80) return Req() != Ack() ? -2 : Final();
  if (Req() != Ack()) return -3;
  return Post(4, drive);
}
