#include "graphics/jpegdec.h"

// STAND-IN: u16 JpegDecompress(u16* dst, const u8* src, u32 len, u16* width,
// u16* height, i32 flags); JPEG decoding comes with the picture decoder.
u16 JpegDecompress(u16*, const u8*, u32, u16*, u16*, i32) { return 1; }
