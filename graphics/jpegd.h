// The platform's JPEG decoder library (functions jpegd_*): a baseline JPEG held
// in memory into top-down RGB565 rows. Each function returns 0 on success.
#pragma once
#include "core/types.h"

// Input callback: hands the library the address and length of the data.
using JPEGD_GetNewData = i32 (*)(const u8** data, u32* length);

struct JPEGD_Decoder_Object {
  // Parameters set by the caller before the first call.
  u32 dct_method;     // 1
  u32 output_format;  // 1: RGB565
  u8 scale;           // 0
  u8 rotate;          // 0
  u8 dither;          // 1
  u8 fancy;           // 0
  u32 crop_x, crop_y, crop_w;  // 0
  u32 status;                  // 0; the library's
  // Output width and height in pixels of the caller's buffer (the rows written
  // are clipped to them); 0 means the picture's own.
  u32 out_width, out_height;
  // Working memory: the size comes from jpegd_query_dec_mem, the caller sets the address.
  u32 mem_size;
  void* mem;
  // After jpegd_decoder_init: the number of output lines of the frame.
  u32 lines;
  // The library's own.
  JPEGD_GetNewData input;
  u32 width, height, components;
};

i32 jpegd_register_jpegd_get_new_data(JPEGD_GetNewData callback, JPEGD_Decoder_Object* obj);
i32 jpegd_get_file_info(JPEGD_Decoder_Object* obj, u32* width, u32* height, u32* components);
i32 jpegd_query_dec_mem(JPEGD_Decoder_Object* obj);
i32 jpegd_decoder_init(JPEGD_Decoder_Object* obj);
i32 jpegd_decode_frame(JPEGD_Decoder_Object* obj, u16** out, u32* lines, u32 lineCount);
