/*
 * Converts between RGB565 images and 8-bit RGB PNGs through libpng. The two file writers share one
 * path, in which RGB565 pixels are widened to RGB888 and then written row by row; the in-memory
 * encoder widens one row at a time into a byte vector instead. The reader has libpng turn the
 * accepted input formats into plain RGB rows and narrows those. libpng reports its errors with a
 * longjmp, so each function sets its jump point before the first call that can fail and frees the
 * libpng structures there.
 */
#include "tools/screenshot/pngio.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace {

// Lets a unique_ptr own a FILE, so that each early return closes it.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Drops the low bits of each channel: 255, 255, 255 becomes 0xFFFF and 132, 0, 0 becomes 16 << 11.
uint16_t RgbTo565(const uint8_t* p) {
  return static_cast<uint16_t>(((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3));
}

}  // namespace

void Png_565ToRgb(uint16_t c, uint8_t rgb[3]) {
  const uint8_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  // The top bits are repeated in the freed low bits so that full scale stays full scale: 31 gives
  // 248 | 7 = 255, and 16 gives 128 | 4 = 132, which narrows back to 16.
  rgb[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
  rgb[1] = static_cast<uint8_t>((g << 2) | (g >> 4));
  rgb[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
}

bool Png_WriteRgb(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                  std::string* error) {
  // A buffer larger than needed is accepted and its tail ignored. The product is taken in size_t
  // so that it is not cut to 32 bits.
  if (rgb.size() < static_cast<size_t>(width) * height * 3 || width == 0 || height == 0) {
    if (error) *error = "empty image";
    return false;
  }
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    if (error) *error = "cannot create " + path;
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    if (error) *error = "libpng";
    return false;
  }
  // libpng jumps back here on an error in the calls below. png and info are set before this point
  // and not changed after it, so their values are still defined when the jump lands.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (error) *error = "libpng write error";
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool Png_Write565(const std::string& path, const Rgb565Image& img, std::string* error) {
  std::vector<uint8_t> rgb(static_cast<size_t>(img.width) * img.height * 3);
  // Both bounds count: missing pixels stay black, and surplus pixels are dropped.
  for (size_t i = 0; i < img.px.size() && i * 3 < rgb.size(); ++i) Png_565ToRgb(img.px[i], &rgb[i * 3]);
  return Png_WriteRgb(path, img.width, img.height, rgb, error);
}

// Out of line, so that no string of the message lives in the frame that called
// setjmp (a longjmp back into it may clobber such locals).
[[gnu::noinline]] static void SetError(std::string* error, const char* what, const std::string& path) {
  if (error) *error = what + path;
}

bool Png_Read565(const std::string& path, Rgb565Image* img, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    SetError(error, "cannot open ", path);
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (error) *error = "libpng";
    return false;
  }
  // Declared ahead of setjmp, so that a longjmp does not leave the scope of a vector that owns
  // memory.
  std::vector<uint8_t> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    SetError(error, "bad PNG ", path);
    return false;
  }
  png_init_io(png, f.get());
  png_read_info(png, info);
  // These four steps bring palette, low-depth grey, 16-bit and alpha images to the same 8-bit RGB
  // rows. They must be requested before png_read_update_info, which makes the row size below
  // describe the converted layout.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  png_read_update_info(png, info);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 3 || w > 16384 || h > 16384) {
    png_destroy_read_struct(&png, &info, nullptr);
    SetError(error, "unsupported PNG layout ", path);
    return false;
  }
  // The caller's image is touched only once the layout is accepted; an error while reading rows
  // leaves it with the new size and the rows read so far.
  img->width = w;
  img->height = h;
  img->px.assign(static_cast<size_t>(w) * h, 0);
  row.resize(static_cast<size_t>(w) * 3);
  for (uint32_t y = 0; y < h; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (uint32_t x = 0; x < w; ++x) img->px[static_cast<size_t>(y) * w + x] = RgbTo565(&row[x * 3]);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

namespace {
// libpng's write callback; the io pointer is the output vector handed to png_set_write_fn.
void AppendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// A vector has nothing to flush, but a null callback would make libpng use its own flush, which
// expects a FILE.
void NoFlush(png_structp) {}
}  // namespace

bool Png_Encode565(const Rgb565Image& img, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  // Unlike the file writer for RGB565, this refuses an image with too few pixels, because the row
  // loop indexes them directly.
  if (img.width == 0 || img.height == 0 || img.px.size() < static_cast<size_t>(img.width) * img.height) {
    if (error) *error = "empty image";
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    if (error) *error = "libpng";
    return false;
  }
  std::vector<uint8_t> row(static_cast<size_t>(img.width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (error) *error = "libpng write error";
    return false;
  }
  png_set_write_fn(png, out, AppendBytes, NoFlush);
  png_set_compression_level(png, 1);  // a live view wants speed more than size
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) Png_565ToRgb(img.px[static_cast<size_t>(y) * img.width + x], &row[x * 3]);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
