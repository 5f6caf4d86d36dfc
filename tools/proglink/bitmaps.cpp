/*
 * Packs bitmaps into item 9 and moves that item, and others, over a link. The item is a directory
 * with a CRC-16 and length per slot, followed by the slots' bytes in slot order. Build and Parse
 * convert between this form and a slot list; Download, Verify and Upload work slot by slot and use
 * the offset 0xFFFFFFFF for the directory. VerifyItem and UploadItem are the entry points for any
 * item number: they send item 9 to the bitmap functions and check other items against the stored
 * length, and on upload also the CRC.
 */
#include "tools/proglink/bitmaps.h"

#include <algorithm>
#include <cstdio>

#include "tools/ladasm/ladasm.h"

namespace proglink {

namespace {

uint32_t Le32(const Bytes& b, size_t at) {
  // The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
  // 24 would not fit an int. The caller must make sure that four bytes are there.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
Bytes Le32Bytes(uint32_t v) {
  Bytes b(4);
  Put32(b, 0, v);
  return b;
}

}  // namespace

// The slot numbers must be below kBitmapSlots, as they index a table directly. If two slots have
// the same number the later one is used, and a slot without data is treated as absent.
Bytes BitmapItem_Build(const std::vector<BitmapSlot>& slots) {
  Bytes dir(kBitmapDirSize, 0);
  std::vector<const BitmapSlot*> bySlot(kBitmapSlots, nullptr);
  for (const BitmapSlot& s : slots) bySlot[s.slot] = &s;
  uint32_t total = 0;
  Bytes data;
  // Going by slot number rather than by input order puts the data in the order Parse expects when
  // it walks the directory.
  for (uint32_t k = 0; k < kBitmapSlots; ++k) {
    if (!bySlot[k] || bySlot[k]->data.empty()) continue;
    const Bytes& d = bySlot[k]->data;
    Put32(dir, 8 * k, LadAsm_Crc16(d.data(), d.size()));
    Put32(dir, 8 * k + 4, static_cast<uint32_t>(d.size()));
    total += static_cast<uint32_t>(d.size());
    data.insert(data.end(), d.begin(), d.end());
  }
  // Covers the 512 bytes of slot entries, so it can only be computed once they are all filled in.
  // The total at 516 lies outside it.
  const uint16_t crc = LadAsm_Crc16(dir.data(), 512);
  dir[512] = static_cast<uint8_t>(crc);
  dir[513] = static_cast<uint8_t>(crc >> 8);
  Put32(dir, 516, total);
  dir.insert(dir.end(), data.begin(), data.end());
  return dir;
}

// Accepts only an item whose directory, lengths and CRCs all agree. After a failure the slot list
// may hold the slots read so far and should not be used.
bool BitmapItem_Parse(const Bytes& item, std::vector<BitmapSlot>* slots, std::string* error) {
  char buf[160];
  if (item.size() < kBitmapDirSize) {
    std::snprintf(buf, sizeof buf, "a bitmap item starts with its %u-byte directory, but this has %zu bytes",
                  kBitmapDirSize, item.size());
    *error = buf;
    return false;
  }
  slots->clear();
  if ((item[512] | (item[513] << 8)) != LadAsm_Crc16(item.data(), 512) || item[514] || item[515]) {
    *error = "the directory's CRC-16 (bytes 512-513, then two zero bytes) does not match its 512 bytes";
    return false;
  }
  uint64_t sum = 0;
  size_t at = kBitmapDirSize;
  for (uint32_t k = 0; k < kBitmapSlots; ++k) {
    const uint32_t len = Le32(item, 8 * k + 4);
    if (len == 0) {
      // An unused slot must have both fields zero; a CRC with no length is refused.
      if (Le32(item, 8 * k) == 0) continue;
      std::snprintf(buf, sizeof buf, "slot %u: a CRC for no bytes", k);
      *error = buf;
      return false;
    }
    if (len > kBitmapSlotSize) {
      std::snprintf(buf, sizeof buf, "slot %u: %u bytes do not fit a slot (at most %u)", k, len, kBitmapSlotSize);
      *error = buf;
      return false;
    }
    sum += len;
    // Must come before the copy below: it keeps at + len within the item. The 64-bit sum cannot
    // wrap while the lengths are added.
    if (sum > item.size() - kBitmapDirSize) {
      std::snprintf(buf, sizeof buf, "slot %u: the directory gives more bytes than the file holds", k);
      *error = buf;
      return false;
    }
    Bytes d(item.begin() + static_cast<long>(at), item.begin() + static_cast<long>(at + len));
    if (LadAsm_Crc16(d.data(), d.size()) != Le32(item, 8 * k)) {
      std::snprintf(buf, sizeof buf, "slot %u: its bytes do not have the directory's CRC", k);
      *error = buf;
      return false;
    }
    slots->push_back({k, std::move(d)});
    at += len;
  }
  // The first test compares with the stated total, the second catches bytes left over after the
  // last slot.
  if (sum != Le32(item, 516) || at != item.size()) {
    std::snprintf(buf, sizeof buf, "the directory's total (%u) and slot lengths (%llu) disagree with the %zu bytes after it",
                  Le32(item, 516), static_cast<unsigned long long>(sum), item.size() - kBitmapDirSize);
    *error = buf;
    return false;
  }
  // A consistent but empty directory is refused too; BitmapItem_Download makes its own exception
  // for it.
  if (slots->empty()) {
    *error = "the directory names no bitmap";
    return false;
  }
  return true;
}

Bytes BitmapItem_Mask(const std::vector<BitmapSlot>& slots) {
  Bytes mask(36, 0);
  // One bit per slot, lowest bit first: slot 37 sets bit 5 of byte 4.
  for (const BitmapSlot& s : slots) mask[4 * (s.slot / 32) + (s.slot % 32) / 8] |= static_cast<uint8_t>(1u << (s.slot % 8));
  return mask;
}

Status BitmapItem_Download(Link& link, const Bytes& item, const Link::Progress& progress) {
  std::vector<BitmapSlot> slots;
  std::string error;
  // A directory that names no bitmap (the controller's default) empties every slot.
  if (!BitmapItem_Parse(item, &slots, &error) && item != BitmapItem_Build({})) return Status::Usage;
  // Sent with each slot and again at the end, so every call names the full set of used slots.
  const Bytes mask = BitmapItem_Mask(slots);
  uint64_t total = 0, done = 0;
  for (const BitmapSlot& s : slots) total += s.data.size();
  for (const BitmapSlot& s : slots) {
    Bytes extra = Le32Bytes(s.slot * kBitmapSlotSize);
    extra.insert(extra.end(), mask.begin(), mask.end());
    // The link reports progress within one slot; adding the bytes of the finished slots makes it
    // run once over the whole item.
    const Status st = link.Download(9, s.data, extra, [&](uint64_t d, uint64_t) {
      if (progress) progress(done + d, total);
    });
    // Stops before the closing call, so that call is sent only after all the slots have gone
    // through.
    if (st != Status::Ok) return st;
    done += s.data.size();
  }
  // The closing call has no data, only the mask. For an item without bitmaps it is the only call,
  // and its mask is all zero.
  Bytes extra = Le32Bytes(0xFFFFFFFFu);
  extra.insert(extra.end(), mask.begin(), mask.end());
  return link.Download(9, {}, extra, nullptr);
}

// The directory expected from the controller after a download: an unused slot is listed there as 8
// zero bytes with their CRC, not as length 0.
Bytes BitmapItem_StoredDir(const std::vector<BitmapSlot>& slots) {
  Bytes dir(BitmapItem_Build(slots));
  dir.resize(kBitmapDirSize);
  const uint8_t zeros[8] = {};
  for (uint32_t k = 0; k < kBitmapSlots; ++k) {
    if (Le32(dir, 8 * k + 4) != 0) continue;
    Put32(dir, 8 * k, LadAsm_Crc16(zeros, sizeof zeros));
    Put32(dir, 8 * k + 4, sizeof zeros);
  }
  // The entries have changed since Build, so the directory's own CRC must be computed again.
  const uint16_t crc = LadAsm_Crc16(dir.data(), 512);
  dir[512] = static_cast<uint8_t>(crc);
  dir[513] = static_cast<uint8_t>(crc >> 8);
  return dir;
}

Status BitmapItem_Verify(Link& link, const Bytes& item) {
  std::vector<BitmapSlot> slots;
  std::string error;
  if (!BitmapItem_Parse(item, &slots, &error)) return Status::Usage;
  for (const BitmapSlot& s : slots) {
    const Status st = link.Verify(9, s.data, Le32Bytes(s.slot * kBitmapSlotSize));
    if (st != Status::Ok) return st;
  }
  // Comparing the directory as well covers the slots the item leaves unused, which the loop does
  // not look at.
  return link.Verify(9, BitmapItem_StoredDir(slots), Le32Bytes(0xFFFFFFFFu));
}

// Reads the directory first and then each used slot. If no slot is used the result is Ok with an
// empty item.
Status BitmapItem_Upload(Link& link, Bytes* item) {
  item->clear();
  Bytes map;
  Status st = link.Upload(9, Le32Bytes(0xFFFFFFFFu), &map);
  if (st != Status::Ok) return st;
  if (map.size() != 512) return Status::BadReply;
  const uint8_t zeros[8] = {};
  const uint32_t emptied = LadAsm_Crc16(zeros, sizeof zeros);
  std::vector<BitmapSlot> slots;
  for (uint32_t k = 0; k < kBitmapSlots; ++k) {
    const uint32_t crc = Le32(map, 8 * k), len = Le32(map, 8 * k + 4);
    // A slot is unused if its length is 0 or if it holds the 8 zero bytes of an emptied slot; a
    // real bitmap of that content is skipped as well.
    if (len == 0 || (len == sizeof zeros && crc == emptied)) continue;
    if (len > kBitmapSlotSize) return Status::BadReply;
    // An upload request names the slot's offset followed by the number of bytes wanted.
    Bytes extra = Le32Bytes(k * kBitmapSlotSize), want = Le32Bytes(len), data;
    extra.insert(extra.end(), want.begin(), want.end());
    st = link.Upload(9, extra, &data);
    if (st != Status::Ok) return st;
    // The length and CRC from the directory must both match, so a slot that changed or came
    // incomplete ends the upload.
    if (data.size() != len || LadAsm_Crc16(data.data(), data.size()) != crc) return Status::BadReply;
    slots.push_back({k, std::move(data)});
  }
  if (!slots.empty()) *item = BitmapItem_Build(slots);
  return Status::Ok;
}

namespace {

struct StoredHeader {
  uint32_t length = 0;
  uint16_t crc = 0;
};

// Asks for the item's description instead of its content. The reply has 8 bytes: the CRC in the
// first two and the length in the last four.
Status ReadHeader(Link& link, int item, StoredHeader* h) {
  Bytes raw;
  const Status s = link.Upload(static_cast<uint8_t>(item), {1}, &raw);
  if (s != Status::Ok) return s;
  if (raw.size() != 8) return Status::BadReply;
  h->crc = static_cast<uint16_t>(raw[0] | (raw[1] << 8));
  h->length = Le32(raw, 4);
  return Status::Ok;
}

// The I/O status record and the factory identity keep no CRC; an empty item's is not
// that of nothing.
bool CrcKept(int item, uint32_t length) { return item != 17 && item != 19 && length != 0; }

}  // namespace

Status VerifyItem(Link& link, int item, const Bytes& payload) {
  if (item == 9) return BitmapItem_Verify(link, payload);
  // The controller compares what it is sent, from the item's start: a leading part of
  // the stored item would pass there.
  StoredHeader h;
  const Status s = ReadHeader(link, item, &h);
  if (s != Status::Ok) return s;
  // Must come before the comparison, which would accept a payload that is only the beginning of
  // the stored item.
  if (h.length != payload.size()) return Status::Refused;
  return link.Verify(static_cast<uint8_t>(item), payload, {});
}

// When why is given it is filled only if bytes came but do not fit the stored header; for other
// failures the status alone tells the cause.
Status UploadItem(Link& link, int item, Bytes* payload, std::string* why) {
  payload->clear();
  if (item == 9) return BitmapItem_Upload(link, payload);
  StoredHeader h;
  Status s = ReadHeader(link, item, &h);
  if (s != Status::Ok) return s;
  s = link.Upload(static_cast<uint8_t>(item), {}, payload, std::min<size_t>(h.length, Link::kItemMax));
  // A BadReply with too many bytes goes on, so that the message below can say what was wrong;
  // other failures return at once.
  if (s != Status::Ok && !(s == Status::BadReply && payload->size() > h.length)) return s;
  char buf[160];
  if (payload->size() > h.length) {
    std::snprintf(buf, sizeof buf, "more than the stored item's %u bytes came", h.length);
  } else if (payload->size() != h.length) {
    std::snprintf(buf, sizeof buf, "%zu bytes came, but the stored item holds %u", payload->size(), h.length);
  } else if (CrcKept(item, h.length) && LadAsm_Crc16(payload->data(), payload->size()) != h.crc) {
    std::snprintf(buf, sizeof buf, "the %zu bytes that came do not have the stored item's CRC-16 (0x%04X)",
                  payload->size(), h.crc);
  } else {
    return Status::Ok;
  }
  if (why) *why = buf;
  return Status::BadReply;
}

}  // namespace proglink
