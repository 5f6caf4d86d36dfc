/*
 * Saves screen captures as picture files and reads bitmap or JPEG files into a pixel buffer.
 * Saving goes through one common path that completes the name, checks the volume and the host
 * path, makes a missing folder and then calls the writer for the format. Reading loads the whole
 * file into memory first and checks or decodes it there, so the file is closed before a pixel is
 * stored.
 */
#include "core/cfm_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "graphics/jpegdec.h"
#include "graphics/vidmgr.h"
#include "platform/fatname.h"
#include "platform/keptfile.h"

namespace {

// The pixel data can start at byte 14 + 40 = 54 at the earliest, so a shorter file cannot be a
// bitmap.
constexpr u32 kFileHeader = 14, kInfoHeader = 40, kDataOffset = kFileHeader + kInfoHeader;
constexpr u32 kJpegMax = 768000;

// The name with its placeholders expanded and the extension added when it has none.
bool Name(const char* in, const char* ext, std::string* out) {
  char buf[FX_MAX_PATH + 1];
  std::snprintf(buf, sizeof buf, "%s", in ? in : "");
  if (!ConvertMeta(buf, sizeof buf)) return false;
  std::string n = buf;
  const size_t slash = n.find_last_of("/\\");
  // Only the last part of the path is searched for a dot: A.1\PIC still becomes A.1\PIC.BMP.
  const std::string last = slash == std::string::npos ? n : n.substr(slash + 1);
  if (last.find('.') == std::string::npos) n += ext;
  *out = n;
  return true;
}

// A capture to a card file: the name resolved on its volume (a missing folder is made
// on the SD card), the card's state checked, the picture written whole.
i16 SavePicture(const char* name, const char* ext, const CfmImageRequest* image,
                i16 (*write)(const char*, const CfmImageRequest*)) {
  std::string path;
  if (!image || !image->pixels || !Name(name, ext, &path)) return CF_INVALID;
  CfPath parsed;
  if (CF_PathParse(path.c_str(), -1, &parsed) != CF_OK) return CF_INVALID;
  // The state asked for is that of the volume the name itself points at, not of a fixed drive.
  const i16 state = CF_GetStatus(parsed.media);
  if (state != CF_OK) return state;
  const std::string host = CF_HostPath(path.c_str());
  if (host.empty()) return CF_INVALID;
  if (Stored_KeptBy(host) != StoredOwner::None) return CF_PROTECTED;  // "Z:\config.pgm" keeps its extension
  if (!Fat_TakesHostPath(host)) return CF_INVALID;  // made under the name asked for, or not at all
  const size_t slash = path.find_last_of("/\\");
  struct stat st {};
  // The folder is looked up by its host path but made by its card path. The result of making it is
  // not looked at, so the caller learns of a failure from the writer's status.
  if (slash != std::string::npos && slash > 0 && ::stat(host.substr(0, host.find_last_of('/')).c_str(), &st) != 0) {
    CF_MakeDir(0, path.substr(0, slash).c_str());
  }
  return write(host.c_str(), image);
}

// A file over the limit returns CF_OK with tooBig set, which lets each caller choose its own
// status. A read that stops early also returns CF_OK with a shorter buffer, so callers must check
// the size.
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
  return SavePicture(name, ".BMP", image, Pic_WriteBitmap);
}

i16 SaveJpeg(const char* name, const CfmImageRequest* image) {
  return SavePicture(name, ".JPG", image, Pic_WriteJpeg);
}

i16 ReadBitmap(const char* name, CfmImageRequest* image) {
  std::vector<u8> file;
  bool big = false;
  const i16 st = ReadAll(name, &file, 64u << 20, &big);
  if (st != CF_OK) return st;
  if (big || file.size() < kDataOffset) return 73;
  const u32 w = LE_Get32(file.data() + 18), h = LE_Get32(file.data() + 22);
  // Besides the requested size, 640 x 480 is taken whatever the destination measures.
  const bool sizeOk = (w == image->width && h == image->height) || (w == 640 && h == 480);
  if (file[0] != 'B' || file[1] != 'M' || LE_Get16(file.data() + 28) != 16 || !sizeOk) return 1050;
  const u32 offset = LE_Get32(file.data() + 10);
  // Rows are padded to a multiple of four bytes: 5 pixels count as 6 and take 12 bytes.
  const u32 rowBytes = ((w + 1) & ~1u) * 2;
  // The offset is tested first, so the subtraction behind it cannot go below zero.
  if (offset > file.size() || static_cast<u64>(rowBytes) * h > file.size() - offset) return 73;
  if (!image->pixels) return CF_INVALID;
  // Only the common part is copied: a larger picture is cropped, and a smaller one leaves the rest
  // of the destination as it was.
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
