// The bitmap item (item 9) as a file: the 520-byte bitmap directory as the
// controller stores it (64 x {u32 CRC-16, u32 length}, u16 CRC-16 of those 512
// bytes, u16 0, u32 total), then the bytes of every slot whose length is not 0,
// in slot order. The controller takes it as one download per slot (u32 slot
// offset, slot mask) and a closing download of the directory (offset 0xFFFFFFFF).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

constexpr uint32_t kBitmapSlots = 64;
constexpr uint32_t kBitmapSlotSize = 0x40000;
constexpr uint32_t kBitmapDirSize = 520;

struct BitmapSlot {
  uint32_t slot;
  Bytes data;
};

// Builds the item file from its slots (slot numbers below 64, each used once).
Bytes BitmapItem_Build(const std::vector<BitmapSlot>& slots);
// Splits an item file into its slots; false with *error when it is not one
// (sizes, slot lengths or CRCs that disagree with the directory).
bool BitmapItem_Parse(const Bytes& item, std::vector<BitmapSlot>* slots, std::string* error);
// The 36-byte slot mask of the item frames: bit k of u32 k / 32 for each slot.
Bytes BitmapItem_Mask(const std::vector<BitmapSlot>& slots);
// Downloads every slot, then the directory with the slot mask.
Status BitmapItem_Download(Link& link, const Bytes& item, const Link::Progress& progress);
// The directory as the controller keeps it after downloading these slots: every
// slot left out holds 8 zero bytes.
Bytes BitmapItem_StoredDir(const std::vector<BitmapSlot>& slots);
// Reads the stored bitmaps back as an item file: the map, then each slot it names
// (slots a download left out hold 8 zero bytes and are left out again). Ok with an
// empty *item when the controller holds no bitmap.
Status BitmapItem_Upload(Link& link, Bytes* item);
// Compares an item file with the stored bitmaps as it was downloaded: each slot's
// bytes, then the directory. Refused when any differs; Usage when it is no bitmap item.
Status BitmapItem_Verify(Link& link, const Bytes& item);
// Compares any item file with the stored item (item 9 as above): its length with the
// stored header's, then every byte. Refused when they differ.
Status VerifyItem(Link& link, int item, const Bytes& payload);
// Reads item N whole, as `download` takes it back (item 9 as above): the stored header
// first, then the payload, which must have the header's length and CRC-16. BadReply
// (with *why, when given) for a payload that does not: an exchange cut or mixed with a
// late answer, to be asked again.
Status UploadItem(Link& link, int item, Bytes* payload, std::string* why = nullptr);

}  // namespace proglink
