// Stored pictures of the program's bitmap set, as the picture classes (BMP, the
// dial pictures of METER and ROT) find them: the data at an offset from the start
// of the set, the packing type 6 bytes before it and the stored length 4 before
// it. Every picture must lie whole inside one downloaded slot of the set.
#pragma once
#include "core/types.h"
#include "graphics/gdi.h"

struct PicStored {
  const u8* data;
  u8 type;      // 0 plain, 1..3 run-length forms, 4 JPEG
  u32 stored;   // the stored length (header bytes)
  u32 room;     // bytes from data to the end of its slot's downloaded part
};

// The picture at `offset`; false when its header does not lie inside a slot.
bool Pic_Find(u32 offset, PicStored* out);
// Row bytes of a picture `width` pixels wide (16, 8 or 4 bits per pixel; 0 otherwise).
u32 Pic_RowBytes(u32 width, u8 bpp);
// True when a picture of `rowBytes` x `height` can be drawn or unpacked without
// reading past its slot: plain pictures hold every row, packed ones (and plain
// 16-bit pictures drawn with a transparent colour, which are stored as spans)
// their stored length.
bool Pic_Fits(const PicStored& p, u32 rowBytes, u32 height, bool spans);
// A dial picture as large as its object (METER, ROT), drawn as stored: false
// when it is JPEG, its depth is not 16, 8 or 4 bits, or it does not lie whole
// inside its slot. The descriptor is written only for a usable picture.
bool Pic_Dial(u32 offset, i32 width, i32 height, u8 bpp, DIB* dib);

// A dial picture kept unpacked as 16-bit pixels in the page's bitmap memory,
// so that painting copies rows instead of decoding and converting every pixel.
struct PicUnpacked {
  u8* buf;        // bitmap memory holding it (null: drawn as stored)
  u32 cap;
  const u8* px;   // the 16-bit pixels, or null when unpacking failed
};
// Unpacks an opaque dial picture (Pic_Dial) once, when its object is created
// for the open page; static objects outlive the page's bitmap memory and keep
// drawing theirs as stored.
void Pic_Unpack(const DIB& stored, bool staticObject, PicUnpacked* u);
// Draws the picture at (x, y) as GDI_WriteDIB draws the stored one: from the
// unpacked pixels under the copy raster operation (unpacked again when the
// bitmap memory was overwritten), else as stored.
i32 Pic_Draw(GDI_DC* dc, i16 x, i16 y, const DIB& stored, PicUnpacked* u);
