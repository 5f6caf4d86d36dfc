// The platform's JPEG decoder on the simulated board, over Debian's libjpeg-turbo:
// RGB888 scanlines truncated to RGB565, rows clipped to the caller's size.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "graphics/jpegd.h"

namespace {

// Zero is success. jpegd_get_file_info and jpegd_decode_frame pass the codes from Decode on
// unchanged.
enum : i32 { kOk = 0, kNoInput = 11, kBadStream = 12, kNoMemory = 13, kNotReady = 14 };

// pub has to stay the first member: libjpeg only knows a pointer to it, and OnError casts that
// pointer back to ErrorMgr to find jump.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// lands at the setjmp in Decode instead.
void OnError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1); }
// Drops warnings and trace text. Damage that libjpeg can conceal only raises a warning, so such a
// picture still decodes to kOk.
void Quiet(j_common_ptr, int) {}

// Runs the decode (header only when out is null); returns a library code.
i32 Decode(JPEGD_Decoder_Object* obj, u16* out, u32* lines) {
  const u8* data = nullptr;
  u32 len = 0;
  // The callback is asked again on each run, so reading the header and decoding the frame fetch
  // the stream separately. libjpeg reads the bytes in place, so they must stay valid until Decode
  // returns.
  if (!obj->input || obj->input(&data, &len) != 0 || !data || len == 0) return kNoInput;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = Quiet;
  // Scanline memory lives in the working memory the caller allocated.
  u8* row = static_cast<u8*>(obj->mem);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return kBadStream;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, len);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return kBadStream;
  }
  // Stored before the header-only exit, because jpegd_query_dec_mem sizes the row buffer from
  // width and jpegd_decoder_init copies height.
  obj->width = cinfo.image_width;
  obj->height = cinfo.image_height;
  obj->components = static_cast<u32>(cinfo.num_components);
  if (!out) {
    jpeg_destroy_decompress(&cinfo);
    return kOk;
  }
  // Must come after the header is read, which sets the defaults, and before the start, which fixes
  // the conversion. It gives three bytes per pixel for grey pictures too.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const u32 w = cinfo.output_width;
  if (!row || obj->mem_size < w * 3u) {
    jpeg_destroy_decompress(&cinfo);
    return kNoMemory;
  }
  const u32 ow = obj->out_width ? obj->out_width : w;
  const u32 oh = obj->out_height ? obj->out_height : cinfo.output_height;
  u32 y = 0;
  // Rows beyond the caller's limits are still read, since jpeg_finish_decompress raises an error
  // when scanlines are left over.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row;
    jpeg_read_scanlines(&cinfo, &r, 1);
    if (y < oh && y < *lines) {
      u16* dst = out + static_cast<size_t>(y) * ow;
      // Keeps the top 5, 6 and 5 bits: red 255, green 128, blue 0 gives 31<<11 | 32<<5 | 0 =
      // 0xFC00.
      for (u32 x = 0; x < w && x < ow; ++x)
        dst[x] = static_cast<u16>((row[3 * x] >> 3) << 11 | (row[3 * x + 1] >> 2) << 5 | (row[3 * x + 2] >> 3));
    }
    ++y;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  *lines = y < *lines ? y : *lines;
  return kOk;
}

}  // namespace

i32 jpegd_register_jpegd_get_new_data(JPEGD_GetNewData callback, JPEGD_Decoder_Object* obj) {
  if (!obj || !callback) return kNoInput;
  obj->input = callback;
  return kOk;
}

i32 jpegd_get_file_info(JPEGD_Decoder_Object* obj, u32* width, u32* height, u32* components) {
  if (!obj) return kNotReady;
  u32 lines = 0;
  const i32 rc = Decode(obj, nullptr, &lines);
  if (rc != kOk) return rc;
  if (width) *width = obj->width;
  if (height) *height = obj->height;
  if (components) *components = obj->components;
  return kOk;
}

// Needs an earlier jpegd_get_file_info to set width. A picture 800 pixels wide asks for 2400
// bytes, one RGB888 row, which the caller then allocates as mem.
i32 jpegd_query_dec_mem(JPEGD_Decoder_Object* obj) {
  if (!obj || obj->width == 0) return kNotReady;
  obj->mem_size = obj->width * 3u;
  return kOk;
}

i32 jpegd_decoder_init(JPEGD_Decoder_Object* obj) {
  if (!obj || !obj->mem || obj->mem_size == 0) return kNoMemory;
  obj->lines = obj->height;
  return kOk;
}

i32 jpegd_decode_frame(JPEGD_Decoder_Object* obj, u16** out, u32* lines, u32 lineCount) {
  if (!obj || !out || !*out || !lines) return kNotReady;
  *lines = lineCount;
  return Decode(obj, *out, lines);
}
