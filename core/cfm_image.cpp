#include "core/cfm_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "graphics/jpegdec.h"

namespace {

constexpr u32 kFileHeader = 14, kInfoHeader = 40, kDataOffset = kFileHeader + kInfoHeader;
constexpr u32 kJpegMax = 768000;

// The name with its placeholders expanded and the extension added when it has none.
bool Name(const char* in, const char* ext, std::string* out) {
  char buf[FX_MAX_PATH + 1];
  std::snprintf(buf, sizeof buf, "%s", in ? in : "");
  if (!ConvertMeta(buf, sizeof buf)) return false;
  std::string n = buf;
  const size_t slash = n.find_last_of("/\\");
  const std::string last = slash == std::string::npos ? n : n.substr(slash + 1);
  if (last.find('.') == std::string::npos) n += ext;
  *out = n;
  return true;
}

// Creates the file; a missing folder is made on the SD card and the create tried again.
i16 Create(FX_FILE* f, const std::string& name) {
  i16 st = CF_Open(f, name.c_str(), CF_MODE_CREATE);
  if (st == CF_NOT_FOUND) {
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0) {
      CF_MakeDir(0, name.substr(0, slash).c_str());
      st = CF_Open(f, name.c_str(), CF_MODE_CREATE);
    }
  }
  return st;
}

i16 ReadAll(const char* name, std::vector<u8>* out, u32 limit, bool* tooBig) {
  FX_FILE f{-1, 0, 0, 0, 0};
  i16 st = CF_Open(&f, name, CF_MODE_READ);
  if (st != CF_OK) return st;
  *tooBig = f.size > limit;
  if (*tooBig) {
    CF_Close(&f);
    return CF_OK;
  }
  out->resize(static_cast<size_t>(f.size));
  size_t at = 0;
  while (at < out->size()) {
    u32 got = 0;
    st = CF_Read(&f, out->data() + at, static_cast<u32>(out->size() - at), &got);
    if (st != CF_OK || got == 0) break;
    at += got;
  }
  CF_Close(&f);
  out->resize(at);
  return CF_OK;
}

}  // namespace

i16 SaveBitmap(const char* name, const CfmImageRequest* image) {
  std::string path;
  if (!image || !image->pixels || !Name(name, ".BMP", &path)) return CF_INVALID;
  const u32 w = image->width, h = image->height;
  const u32 rowPixels = (w + 1) & ~1u;  // rows of an even number of pixels (4-byte aligned)
  const u32 rowBytes = rowPixels * 2;
  FX_FILE f{-1, 0, 0, 0, 0};
  i16 st = Create(&f, path);
  if (st != CF_OK) return st;
  // A 16-bit bitmap without colour masks is read as 5-5-5: the capture's pixels are.
  u8 head[kDataOffset] = {'B', 'M'};
  LE_Put32(head + 2, kDataOffset + rowBytes * h);
  LE_Put32(head + 10, kDataOffset);
  LE_Put32(head + 14, kInfoHeader);
  LE_Put32(head + 18, w);
  LE_Put32(head + 22, h);
  LE_Put16(head + 26, 1);
  LE_Put16(head + 28, 16);
  LE_Put32(head + 30, 0);
  LE_Put32(head + 34, rowBytes * h);
  LE_Put32(head + 38, 2835);
  LE_Put32(head + 42, 2835);
  u32 n = 0;
  st = CF_Write(&f, head, sizeof head, &n);
  std::vector<u8> block(static_cast<size_t>(rowBytes) * 20);
  for (u32 y = 0; st == CF_OK && y < h; y += 20) {
    const u32 rows = std::min<u32>(20, h - y);
    std::fill(block.begin(), block.end(), 0);
    for (u32 r = 0; r < rows; ++r) {
      for (u32 x = 0; x < w; ++x) LE_Put16(block.data() + r * rowBytes + 2 * x, image->pixels[(y + r) * w + x]);
    }
    st = CF_Write(&f, block.data(), rows * rowBytes, &n);
  }
  const i16 closed = CF_Close(&f);
  return st != CF_OK ? st : closed;
}

i16 SaveJpeg(const char* name, const CfmImageRequest* image) {
  std::string path;
  if (!image || !Name(name, ".JPG", &path)) return CF_INVALID;
  // STAND-IN: JpegCompress(source, width, height, out, room) of the JPEG encoder comes
  // with the display's media services; until then a JPEG capture is not written.
  return CF_MEDIA_ERROR;
}

i16 ReadBitmap(const char* name, CfmImageRequest* image) {
  std::vector<u8> file;
  bool big = false;
  const i16 st = ReadAll(name, &file, 64u << 20, &big);
  if (st != CF_OK) return st;
  if (big || file.size() < kDataOffset) return 73;
  const u32 w = LE_Get32(file.data() + 18), h = LE_Get32(file.data() + 22);
  const bool sizeOk = (w == image->width && h == image->height) || (w == 640 && h == 480);
  if (file[0] != 'B' || file[1] != 'M' || LE_Get16(file.data() + 28) != 16 || !sizeOk) return 1050;
  const u32 offset = LE_Get32(file.data() + 10);
  const u32 rowBytes = ((w + 1) & ~1u) * 2;
  if (offset > file.size() || static_cast<u64>(rowBytes) * h > file.size() - offset) return 73;
  if (!image->pixels) return CF_INVALID;
  const u32 cw = std::min(w, image->width), ch = std::min(h, image->height);
  for (u32 y = 0; y < ch; ++y) {
    for (u32 x = 0; x < cw; ++x) image->pixels[y * image->width + x] = LE_Get16(file.data() + offset + y * rowBytes + 2 * x);
  }
  return CF_OK;
}

i16 ReadJpeg(const char* name, CfmImageRequest* image) {
  std::vector<u8> file;
  bool big = false;
  const i16 st = ReadAll(name, &file, kJpegMax, &big);
  if (st != CF_OK) return st;
  if (big) return 1050;
  if (!image->pixels) return CF_INVALID;
  u16 w = static_cast<u16>(image->width), h = static_cast<u16>(image->height);
  return JpegDecompress(image->pixels, file.data(), static_cast<u32>(file.size()), &w, &h, 0) == 0 ? CF_OK : 1050;
}
