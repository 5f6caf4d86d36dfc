// JPEG pictures (compression-4 bitmaps, card pictures) through the platform's
// decoder library.
#include "graphics/jpegdec.h"

#include <algorithm>
#include <cstdlib>

#include "graphics/jpegd.h"

namespace {
const u8* JPEGD_input_buffer_ptr = nullptr;
u32 img_size = 0;
constexpr u16 kNoMemory = 0x0D;
// Refused before decoding: the picture is larger than both the caller's size and
// any screen this board drives. A few hundred bytes can declare a picture of
// gigapixels, whose decoding would hold the main loop for minutes.
constexpr u16 kTooLarge = 0x0F;
constexpr u32 kMaxSide = 2048;
}  // namespace

i32 jpegd_get_new_data(const u8** data, u32* length) {
  *data = JPEGD_input_buffer_ptr;
  *length = img_size;
  return 0;
}

u16 JpegDecompress(u16* dst, const u8* src, u32 len, u16* width, u16* height, i32) {
  // The library is offered exactly the data there is.
  JPEGD_input_buffer_ptr = src;
  img_size = len;
  JPEGD_Decoder_Object obj{};
  obj.dct_method = 1;
  obj.output_format = 1;
  obj.scale = 0;
  obj.rotate = 0;
  obj.dither = 1;
  obj.fancy = 0;
  obj.out_width = *width;
  obj.out_height = *height;
  if (i32 rc = jpegd_register_jpegd_get_new_data(jpegd_get_new_data, &obj)) return static_cast<u16>(rc);
  u32 w = 0, h = 0, comps = 0;
  if (i32 rc = jpegd_get_file_info(&obj, &w, &h, &comps)) return static_cast<u16>(rc);
  if (w > std::max<u32>(*width, kMaxSide) || h > std::max<u32>(*height, kMaxSide)) return kTooLarge;
  if (i32 rc = jpegd_query_dec_mem(&obj)) return static_cast<u16>(rc);
  obj.mem = std::malloc(obj.mem_size);
  if (!obj.mem) return kNoMemory;
  if (i32 rc = jpegd_decoder_init(&obj)) {
    std::free(obj.mem);
    return static_cast<u16>(rc);
  }
  u16* out = dst;
  u32 lines = 0;
  // Without a size to hold them no rows are asked for.
  const u32 want = (*width && *height) ? obj.lines : 0;
  const i32 rc = jpegd_decode_frame(&obj, &out, &lines, want);
  // 0x0001 marks a running video window: a picture never produces it.
  const u32 n = static_cast<u32>(*width) * *height;
  for (u32 i = 0; i < n; ++i)
    if (dst[i] == 0x0001) dst[i] = 0x0002;
  std::free(obj.mem);
  return static_cast<u16>(rc);
}
