// Picture files of screen captures: a 16-bit uncompressed BMP (RGB555, rows
// bottom-up) or a JPEG. Written to a side file and renamed, so that a failed
// write leaves no partial picture behind.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "core/cf_api.h"
#include "core/savewatch.h"
#include "graphics/enc.h"
#include "graphics/vidmgr.h"

namespace {

// BITMAPFILEHEADER and BITMAPINFOHEADER, little-endian.
constexpr u32 kBmpHeader = 14 + 40;

bool WriteAll(int fd, const u8* p, size_t n) {
  while (n > 0) {
    // Pieces of at most 32 KiB, as the card writes them.
    const ssize_t k = ::write(fd, p, n > 32768 ? 32768 : n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Writes the file whole through a side file; logs and removes it on failure.
template <typename Body>
i16 WriteWhole(const char* path, const char* what, Body body) {
  if (!path || !*path) return CF_INVALID;
  const SaveUnderWay storage;  // the picture's writes and rename wait on the card: watched as a save is
  // Beside it, within the longest name a card's volume takes.
  const std::string target = path;
  const size_t at = target.find_last_of('/') + 1;
  const std::string tmp = target.substr(0, at) + target.substr(at, 255 - 5) + ".part";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "screen capture: cannot create %s\n", path);
    return CF_MEDIA_ERROR;
  }
  const bool ok = body(fd);
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed || ::rename(tmp.c_str(), path) != 0) {
    ::unlink(tmp.c_str());
    std::fprintf(stderr, "screen capture: writing the %s %s failed\n", what, path);
    return CF_MEDIA_ERROR;
  }
  return CF_OK;
}

bool ValidImage(const CaptImage* img) {
  return img && img->pixels && img->width > 0 && img->height > 0 &&
         static_cast<u64>(img->width) * img->height <= VIDM_BUF_BYTES / 2;
}

}  // namespace

i16 Pic_WriteBitmap(const char* path, const CaptImage* img) {
  if (!ValidImage(img)) return CF_INVALID;
  return WriteWhole(path, "bitmap", [&](int fd) {
    const u32 stride = (img->width * 2 + 3) & ~3u;
    const u32 data = stride * img->height;
    std::array<u8, kBmpHeader> h{};
    h[0] = 'B';
    h[1] = 'M';
    LE_Put32(&h[2], kBmpHeader + data);
    LE_Put32(&h[10], kBmpHeader);
    LE_Put32(&h[14], 40);
    LE_Put32(&h[18], img->width);
    LE_Put32(&h[22], img->height);  // positive: rows bottom-up, as CaptBuf holds them
    LE_Put16(&h[26], 1);
    LE_Put16(&h[28], 16);
    LE_Put32(&h[30], 0);  // uncompressed 16-bit: RGB555
    LE_Put32(&h[34], data);
    LE_Put32(&h[38], 2835);
    LE_Put32(&h[42], 2835);
    if (!WriteAll(fd, h.data(), h.size())) return false;
    std::string row(stride, '\0');
    for (u32 y = 0; y < img->height; ++y) {
      const u16* src = img->pixels + static_cast<size_t>(y) * img->width;
      for (u32 x = 0; x < img->width; ++x) LE_Put16(&row[2 * x], src[x]);
      if (!WriteAll(fd, reinterpret_cast<const u8*>(row.data()), row.size())) return false;
    }
    return true;
  });
}

i16 Pic_WriteJpeg(const char* path, const CaptImage* img) {
  if (!ValidImage(img)) return CF_INVALID;
  static u8 out[VIDM_BUF_BYTES];
  const u32 n = JpegCompress(out, sizeof out, img->pixels, static_cast<u16>(img->width),
                             static_cast<u16>(img->height), 0);
  if (n == 0) {
    std::fprintf(stderr, "screen capture: the picture does not fit the JPEG buffer\n");
    return CF_MEDIA_ERROR;
  }
  return WriteWhole(path, "JPEG", [&](int fd) { return WriteAll(fd, out, n); });
}
