// JPEG decoding of pictures and stored bitmaps.
#pragma once
#include "core/types.h"

// Decodes into dst (*width x *height RGB565 pixels at most); 0 on success. A
// picture wider or taller than both that size and 2048 pixels is refused (0x0F)
// before any of it is decoded.
u16 JpegDecompress(u16* dst, const u8* src, u32 len, u16* width, u16* height, i32 flags);
