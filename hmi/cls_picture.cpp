#include "hmi/cls_picture.h"

#include "core/nvram.h"
#include "core/pgm.h"

bool Pic_Find(u32 offset, PicStored* out) {
  if (!pPGM_Bitmaps) return false;
  const u32 slot = offset / BMP_SLOT_SIZE, at = offset % BMP_SLOT_SIZE;
  if (slot >= BMP_SLOTS) return false;
  u32 len = LE_Get32(ram_map_tbl + 8 * slot + 4);
  if (len > BMP_SLOT_SIZE) len = BMP_SLOT_SIZE;
  if (at < 6 || at > len) return false;
  const u8* data = pPGM_Bitmaps + offset;
  *out = PicStored{data, data[-6], LE_Get32(data - 4), len - at};
  return true;
}

u32 Pic_RowBytes(u32 width, u8 bpp) {
  switch (bpp) {
    case 16: return 2 * width;
    case 8: return width;
    case 4: return (width + 1) / 2;
    default: return 0;
  }
}

bool Pic_Fits(const PicStored& p, u32 rowBytes, u32 height, bool spans) {
  if (rowBytes == 0 || height == 0 || p.type > 4) return false;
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
