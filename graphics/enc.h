// Baseline JPEG encoder for screen captures: fixed quality, no chroma
// subsampling, the standard Huffman tables, a JFIF header.
#pragma once
#include "core/types.h"

// Encodes width x height pixels (format 1 RGB565, otherwise RGB555) into dst,
// which holds `capacity` bytes. Returns the file's length, or 0 when it would
// not fit (nothing beyond dst[capacity - 1] is written) or the size is empty.
u32 JpegCompress(u8* dst, u32 capacity, const u16* src, u16 width, u16 height, u8 format);
