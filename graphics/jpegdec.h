// JPEG decoding of pictures and stored bitmaps.
#pragma once
#include "core/types.h"

// Decodes into dst (*width x *height RGB565 pixels at most); 0 on success.
u16 JpegDecompress(u16* dst, const u8* src, u32 len, u16* width, u16* height, i32 flags);
