/*
 * Rewrites item 0 of the ladder block when the IEC application changes, either from an on-line
 * change or from a freshly loaded program. The payload is a 16-byte head, the code, the binding
 * slots and whatever follows them, so a new code length shifts everything behind it. Both writers
 * check the fit first, then set the code length, the CRC and block header, mirror the ladder row
 * and save item 0, in that order. IecCodeFileFromItem goes the other way and brings the code file
 * in line with the block.
 */
#include "iec/runtime/olp_iec.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "iec/runtime/t5view.h"
#include "platform/rootpath.h"

namespace {

constexpr u32 kItemHead = 16;  // u16 74, u16 0, "XTI\0", u32 code length, u32 0

// Comparing 4 bytes takes in the NUL after "XTI".
bool IsIecItem(const u8* payload) { return LE_Get16(payload) == 74 && std::memcmp(payload + 4, "XTI", 4) == 0; }

bool ReadUpdate(std::vector<u8>* out) {
  FILE* f = IecView_OpenRead("/mnt/cfg/t5.upd");
  if (!f) return false;
  u8 piece[4096];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) {
    out->insert(out->end(), piece, piece + n);
    // Stops soon after the limit is passed; the size test at the end then refuses the update.
    if (out->size() > LADDER_BL_CAPACITY) break;
  }
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  return !bad && !out->empty() && out->size() <= LADDER_BL_CAPACITY;
}

}  // namespace

bool OlpInstallIecChange() {
  u8* lad = ladder_bl + BLK_HDR;
  const u32 olpLen = Blk_Len(ladder_olp);
  // The lower bound on olpLen keeps the subtraction in the last copy below from wrapping.
  if (!IsIecItem(lad) || olpLen < OLP_SLOT_BYTES + 4 || olpLen > LADDER_BL_CAPACITY) return false;
  std::vector<u8> upd;
  if (!ReadUpdate(&upd)) return false;
  // Checked before anything moves: a change that cannot fit leaves both blocks as they were.
  const u64 total = u64{olpLen} + 12 + upd.size();
  // The 12 is the 16-byte head less the on-line block's marker word, which is not copied. With
  // olpLen 30000 and 5000 bytes of code: 16 + 5000 + 25856 + 4140 = 35012.
  if (total > LADDER_BL_CAPACITY) return false;
  // Saved before either block is touched, so a failed write returns with both unchanged.
  if (!IecView_Save("/mnt/cfg/t5.cod", upd)) return false;
  const u8* olp = ladder_olp + BLK_HDR;
  std::memcpy(lad + kItemHead, upd.data(), upd.size());
  std::memcpy(lad + kItemHead + upd.size(), olp, OLP_SLOT_BYTES);
  std::memcpy(lad + kItemHead + upd.size() + OLP_SLOT_BYTES, olp + OLP_SLOT_BYTES + 4, olpLen - OLP_SLOT_BYTES - 4);
  // The marker lies inside the checked payload, so the on-line block needs its CRC computed again
  // right after.
  LE_Put32(ladder_olp + BLK_HDR + OLP_SLOT_BYTES, 1);
  Blk_SetHeader(ladder_olp, crc16(ladder_olp + BLK_HDR, olpLen), olpLen);
  // Has to precede the CRC, which covers this length word.
  LE_Put32(lad + 8, static_cast<u32>(upd.size()));
  const u16 crc = crc16(lad, static_cast<u32>(total));
  Blk_SetHeader(ladder_bl, crc, static_cast<u32>(total));
  nv_mirror_row(ROW_LADDER);
  IecView_SaveItem0();
  return true;
}

namespace {

// The bytes that follow the slots of item 0's code (nothing, for an item built from text
// alone), and where they begin; false when the ladder block carries no IEC application.
bool IecTail(u32* tail, u64* at) {
  const u8* lad = ladder_bl + BLK_HDR;
  const u32 len = Blk_Len(ladder_bl);
  if (len < kItemHead || len > LADDER_BL_CAPACITY || !IsIecItem(lad)) return false;
  *at = u64{kItemHead} + LE_Get32(lad + 8) + OLP_SLOT_BYTES;
  *tail = *at < len ? static_cast<u32>(len - *at) : 0;
  // With len 40000 and 10000 bytes of code, at is 16 + 10000 + 25856 = 35872 and tail is 4128.
  return true;
}

}  // namespace

// Also true when item 0 carries no IEC application, so true alone does not mean that
// IecStoreLoaded will store.
bool IecItemHolds(u32 codeLen) {
  u32 tail = 0;
  u64 at = 0;
  return !IecTail(&tail, &at) || u64{kItemHead} + codeLen + OLP_SLOT_BYTES + tail <= LADDER_BL_CAPACITY;
}

const u8* IecStoreLoaded(const u8* code, u32 codeLen, const u8* slots) {
  u8* lad = ladder_bl + BLK_HDR;
  u32 tail = 0;
  u64 oldEnd = 0;
  if (!IecTail(&tail, &oldEnd) || !IecItemHolds(codeLen)) return nullptr;
  const u64 total = u64{kItemHead} + codeLen + OLP_SLOT_BYTES + tail;
  // Built aside first: CODE and SLOTS may lie in the block being rewritten.
  std::vector<u8> item(static_cast<size_t>(total), 0);
  std::memcpy(item.data(), lad, kItemHead);
  LE_Put32(item.data() + 8, codeLen);
  std::memcpy(item.data() + kItemHead, code, codeLen);
  // Null slots leave the zeros the vector was filled with.
  if (slots) std::memcpy(item.data() + kItemHead + codeLen, slots, OLP_SLOT_BYTES);
  if (tail) std::memcpy(item.data() + total - tail, lad + oldEnd, tail);
  std::memcpy(lad, item.data(), item.size());
  const u16 crc = crc16(lad, static_cast<u32>(total));
  Blk_SetHeader(ladder_bl, crc, static_cast<u32>(total));
  nv_mirror_row(ROW_LADDER);
  IecView_SaveItem0();  // a failed write is reported by the save itself
  // Points into the ladder block itself, so a later store with another code length moves the slots
  // away from this address.
  return lad + kItemHead + codeLen;
}

bool IecCodeFileFromItem() {
  u32 tail = 0;
  u64 at = 0;
  if (!IecTail(&tail, &at)) return false;
  const u8* lad = ladder_bl + BLK_HDR;
  const std::span<const u8> code(lad + kItemHead, LE_Get32(lad + 8));
  std::vector<u8> file;
  if (FILE* f = IecView_OpenRead("/mnt/cfg/t5.cod")) {
    u8 piece[4096];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0 && file.size() <= code.size()) file.insert(file.end(), piece, piece + n);
    std::fclose(f);
  }
  // An equal file is not written again. A missing one reads as empty and so differs from any code
  // that is not empty.
  if (file.size() == code.size() && std::equal(code.begin(), code.end(), file.begin())) return true;
  return IecView_Save("/mnt/cfg/t5.cod", code);
}
