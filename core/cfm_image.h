// Pictures on the card: a screen capture saved as a 16-bit bitmap, and bitmap or
// JPEG files read back for the still-image viewer.
#pragma once
#include "core/types.h"

// The image handed with requests 21 and 22: the capture's rows (RGB555; bottom-up for
// a bitmap) or the destination of a read, at the screen's size.
struct CfmImageRequest {
  u32 width;
  u32 height;
  u16* pixels;
  u16 page;
  u16 format;  // 0 bitmap, otherwise JPEG
};

i16 SaveBitmap(const char* name, const CfmImageRequest* image);
i16 SaveJpeg(const char* name, const CfmImageRequest* image);
i16 ReadBitmap(const char* name, CfmImageRequest* image);
i16 ReadJpeg(const char* name, CfmImageRequest* image);
