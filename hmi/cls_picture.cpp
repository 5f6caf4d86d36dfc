/*
 * Checks a picture's header against the slot table before its pixels are used, and keeps a decoded
 * copy where that saves work. Pic_Dial combines Pic_Find and Pic_Fits into a descriptor, which
 * Pic_Unpack may expand and Pic_Draw puts on the screen. The stored form remains the source
 * throughout: it is drawn when there is no copy and decoded again when the copy is lost.
 */
#include "hmi/cls_picture.h"

#include "core/nvram.h"
#include "core/pgm.h"
#include "core/cfmgr.h"
#include "graphics/vdr.h"

bool Pic_Find(u32 offset, PicStored* out) {
  if (!pPGM_Bitmaps) return false;
  const u32 slot = offset / BMP_SLOT_SIZE, at = offset % BMP_SLOT_SIZE;
  if (slot >= BMP_SLOTS) return false;
  u32 len = LE_Get32(ram_map_tbl + 8 * slot + 4);
  if (len > BMP_SLOT_SIZE) len = BMP_SLOT_SIZE;
  // The 6 header bytes must lie in the same slot. An offset right at the end passes with a room of
  // 0, which Pic_Fits then refuses; the check also keeps len - at from wrapping.
  if (at < 6 || at > len) return false;
  const u8* data = pPGM_Bitmaps + offset;
  *out = PicStored{data, data[-6], LE_Get32(data - 4), len - at};
  return true;
}

u32 Pic_RowBytes(u32 width, u8 bpp) {
  switch (bpp) {
    case 16: return 2 * width;
    case 8: return width;
    // An odd width takes a whole last byte: 5 pixels need 3.
    case 4: return (width + 1) / 2;
    default: return 0;
  }
}

bool Pic_Fits(const PicStored& p, u32 rowBytes, u32 height, bool spans) {
  if (rowBytes == 0 || height == 0 || p.type > 4) return false;
  // Multiplied in 64 bits, so a huge size cannot wrap round and appear to fit.
  if (p.type == 0 && !spans) return static_cast<u64>(rowBytes) * height <= p.room;
  return p.stored > 0 && p.stored <= p.room;
}

bool Pic_Dial(u32 offset, i32 width, i32 height, u8 bpp, DIB* dib) {
  if (width <= 0 || height <= 0) return false;
  PicStored p{};
  if (!Pic_Find(offset, &p) || p.type > 3 || !Pic_Fits(p, Pic_RowBytes(width, bpp), height, false)) return false;
  *dib = DIB{};
  dib->width = static_cast<u16>(width);
  dib->height = static_cast<u16>(height);
  dib->bytesPerRow = static_cast<u16>(Pic_RowBytes(width, bpp));
  dib->dataLen = p.stored;
  dib->compression = p.type;
  dib->bpp = bpp;
  dib->bgColor = -1;
  dib->data = p.data;
  return true;
}

namespace {

// Unpacks into the picture's own buffer; the pixels stay null when it fails.
void Refill(const DIB& stored, PicUnpacked* u) {
  DIB d = stored;
  // A plain picture is read as its rows (Pic_Dial checked they lie in the slot).
  if (d.compression == 0) d.dataLen = static_cast<u32>(d.bytesPerRow) * d.height;
  u->px = VDR_BmpUnpack(&d, u->buf, u->cap, nullptr);
}

}  // namespace

void Pic_Unpack(const DIB& stored, bool staticObject, PicUnpacked* u) {
  *u = PicUnpacked{};
  // Only opaque pictures that cost a decode or a conversion at every paint.
  if (staticObject || !stored.data || (stored.flags & 1) || stored.compression > 3) return;
  // Already in the target format, so a copy would gain nothing.
  if (stored.compression == 0 && stored.bpp == 16) return;
  if (stored.bpp != 4 && stored.bpp != 8 && stored.bpp != 16) return;
  const u64 cap = u64{stored.width} * stored.height * 3;
  if (cap == 0 || cap > VDR_PAGE_BYTES) return;
  u->buf = VDR_BmpGetMem(static_cast<u32>(cap));
  if (!u->buf) return;
  u->cap = static_cast<u32>(cap);
  Refill(stored, u);
}

i32 Pic_Draw(GDI_DC* dc, i16 x, i16 y, const DIB& stored, PicUnpacked* u) {
  // A buffer whose first unpacking failed is tried again here too, since only `buf` is tested.
  if (u->buf && CFM_IsDmemCorrupt()) Refill(stored, u);
  // The stored palette forms go through the raster operation, the 16-bit form does not.
  if (!u->px || !dc || dc->ropCode != 4)
    return GDI_WriteDIB(dc, x, y, static_cast<i16>(stored.width), static_cast<i16>(stored.height), &stored, 0, 0);
  DIB d {};
  d.width = stored.width;
  d.height = stored.height;
  d.bytesPerRow = static_cast<u16>(2 * stored.width);
  d.dataLen = 2u * stored.width * stored.height;
  d.bpp = 16;
  d.data = u->px;
  return GDI_WriteDIB(dc, x, y, static_cast<i16>(d.width), static_cast<i16>(d.height), &d, 0, 0);
}
