// Frame-buffer driver: maps the display, lays out the pages, writes pixels
// through the raster operations and draws bitmaps.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cwchar>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/jpegdec.h"
#include "graphics/mxs_pxp.h"
#include "graphics/vdr.h"
#include "platform/rootpath.h"
#ifdef CONTROLLER_HOST
#include "sim/display.h"
#endif

static_assert(std::endian::native == std::endian::little, "pages hold the even pixel in the low half-word");

static_assert(VDR_POOL_BYTES == DNLD_IMAGE_SIZE, "the bitmap pool is the download-image area");

u16 scr_wdt = 0;
u16 scr_hgt = 0;
u16 act_wdt = 0;
u16 kernel_build = 0;
u8 fPxpEnable = 0;
u32* pCurrentMem = nullptr;
u8 StillOpened = 0;

namespace {

alignas(16) u8 g_static[4][VDR_PAGE_BYTES];
alignas(16) u8 g_imageBuf[VDR_PAGE_BYTES];

struct Driver {
  int fd = -1;
  fb_fix_screeninfo fix {};
  fb_var_screeninfo var {};
  u32 dispSize = 0;
  u8* map = nullptr;
  size_t mapLen = 0;
  u32* mainPage = nullptr;
  u32* work1 = nullptr;
  u32* work2 = nullptr;
  u32* work3 = nullptr;
  u32* frames[8] = {};
  u8* poolNext = nullptr;
  u8* poolEnd = nullptr;
};
Driver g_drv;

// Shared pixel-write state: the word, its mask and the source word.
struct PixelState {
  u32* addr;
  u32 mask;
  u32 src;
};
PixelState g_px;

}  // namespace

void VDR_CopyRop() { *g_px.addr = (*g_px.addr & ~g_px.mask) | (g_px.src & g_px.mask); }

namespace {

void ROP_Not() { *g_px.addr ^= g_px.mask; }
void ROP_Xor() { *g_px.addr ^= (g_px.src & g_px.mask); }
void ROP_And() { *g_px.addr &= (~g_px.mask | g_px.src); }
void ROP_NotCopy() { *g_px.addr = (*g_px.addr & ~g_px.mask) | (~g_px.src & g_px.mask); }
void ROP_Or() { *g_px.addr |= (g_px.src & g_px.mask); }
void ROP_NotOr() { *g_px.addr |= (~g_px.src & g_px.mask); }

constexpr GDI_RopFn kRops[8] = {nullptr, ROP_Not, ROP_Xor, ROP_And, VDR_CopyRop, ROP_NotCopy, ROP_Or, ROP_NotOr};

inline u32 Pair(i16 colour) {
  const u32 c = static_cast<u16>(colour);
  return c | (c << 16);
}

inline u16* Pix16(u32* page) { return reinterpret_cast<u16*>(page); }

inline void PutPixel(GDI_DC* dc, i32 x, i32 y, u16 colour) {
  g_px.addr = dc->page + (x >> 1) + (scr_wdt >> 1) * y;
  g_px.mask = (x & 1) ? 0xFFFF0000u : 0x0000FFFFu;
  g_px.src = Pair(static_cast<i16>(colour));
  dc->rop();
}

// The common raster operation writes straight into the page; the others go
// through the shared pixel-write state.
inline bool IsCopy(const GDI_DC* dc) { return dc->rop == VDR_CopyRop; }

inline void PutPixelTo(GDI_DC* dc, bool copy, i32 x, i32 y, u16 colour) {
  if (copy) {
    Pix16(dc->page)[y * scr_wdt + x] = colour;
  } else {
    PutPixel(dc, x, y, colour);
  }
}

// A long run: wmemset on whole page words (as fast as memset), after a pixel
// of an odd x. Out of line, so that the short runs' callers need no frame.
__attribute__((noinline)) void FillLongRun(u16* px, u32 n, u16 colour) {
  if (reinterpret_cast<uintptr_t>(px) & 2) {
    *px++ = colour;
    --n;
  }
  static_assert(sizeof(wchar_t) == sizeof(u32));
  std::wmemset(reinterpret_cast<wchar_t*>(px), static_cast<wchar_t>(Pair(static_cast<i16>(colour))), n / 2);
  if (n & 1) px[n - 1] = colour;
}

// Runs from this length on (whole rows of the page one after the other) go to
// wmemset; shorter ones are stored inline, which spares the call a row.
constexpr u32 kLibraryRun = 1024;

// Fills n pixels from px with one colour: sixteen pixels a store (the last one
// may overlap the one before; those between aligned), fewer pixels as a pair
// of overlapping 16-, 8- or 2-byte stores; runs of whole rows through wmemset.
__attribute__((always_inline)) inline void FillRun(u16* px, u32 n, u16 colour) {
  if (n >= 16) {
    if (n >= kLibraryRun) {
      FillLongRun(px, n, colour);
      return;
    }
    using Hex = u16 __attribute__((vector_size(32)));
    const Hex hex = Hex {} + colour;
    u16* const last = px + n - 16;
    std::memcpy(px, &hex, sizeof hex);
    u16* p = reinterpret_cast<u16*>((reinterpret_cast<uintptr_t>(px) + 32) & ~uintptr_t {31});
    for (; p + 16 < last; p += 32) {
      std::memcpy(p, &hex, sizeof hex);
      std::memcpy(p + 16, &hex, sizeof hex);
    }
    if (p < last) std::memcpy(p, &hex, sizeof hex);
    std::memcpy(last, &hex, sizeof hex);
  } else if (n) {
    VDR_ShortRun(px, n, colour);
  }
}

// A run through a raster operation other than copy, word by word.
void RopRun(GDI_DC* dc, i32 x, i32 y, i32 n, u16 colour) {
  u32* p = dc->page + (x >> 1) + (scr_wdt >> 1) * y;
  g_px.src = Pair(static_cast<i16>(colour));
  if (x & 1) {
    g_px.addr = p++;
    g_px.mask = 0xFFFF0000u;
    dc->rop();
    --n;
  }
  g_px.mask = 0xFFFFFFFFu;
  for (; n >= 2; n -= 2) {
    g_px.addr = p++;
    dc->rop();
  }
  if (n == 1) {
    g_px.addr = p;
    g_px.mask = 0x0000FFFFu;
    dc->rop();
  }
}

// Rows of a block through a raster operation other than copy.
__attribute__((noinline)) void RopBlock(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, u16 colour) {
  for (i32 r = 0; r < height; ++r) RopRun(dc, x, y + r, width, colour);
}

__attribute__((always_inline)) inline void ScanLine(GDI_DC* dc, i16 x, i16 y, i16 length, i16 colour) {
  if (!dc->page || length <= 0) return;
  if (!IsCopy(dc)) {
    RopRun(dc, x, y, length, static_cast<u16>(colour));
    return;
  }
  FillRun(Pix16(dc->page) + y * scr_wdt + x, static_cast<u32>(length), static_cast<u16>(colour));
}

__attribute__((always_inline)) inline void FillRect(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, i16 colour) {
  if (!dc->page || width <= 0 || height <= 0) return;
  const u16 c = static_cast<u16>(colour);
  if (!IsCopy(dc)) {
    RopBlock(dc, x, y, width, height, c);
    return;
  }
  // The stride in a local: the page's 16-bit stores might alias the global.
  const i32 stride = scr_wdt;
  u16* row = Pix16(dc->page) + y * stride + x;
  // Whole rows lie one after the other: one run.
  if (width == stride) {
    FillRun(row, static_cast<u32>(width) * static_cast<u32>(height), c);
    return;
  }
  if (width == 1) {
    i32 r = 0;
    for (; r + 4 <= height; r += 4, row += 4 * stride) {
      row[0] = c;
      row[stride] = c;
      row[2 * stride] = c;
      row[3 * stride] = c;
    }
    for (; r < height; ++r, row += stride) *row = c;
    return;
  }
  const u32 n = static_cast<u32>(width);
  if (n >= 16 && n < kLibraryRun && (stride & 15) == 0) {
    // Rows 32-byte multiples apart start alike against 32-byte lines: the
    // stores of a row, laid out once, serve every row.
    using Hex = u16 __attribute__((vector_size(32)));
    const Hex hex = Hex {} + c;
    const u32 o = static_cast<u32>(((reinterpret_cast<uintptr_t>(row) + 32) & ~uintptr_t {31}) -
                                   reinterpret_cast<uintptr_t>(row)) / 2;  // first aligned pixel
    const u32 last = n - 16;
    const u32 pairs = last > o + 16 ? (last - o - 16 + 31) / 32 : 0;
    const bool single = o + 32 * pairs < last;
    for (i32 r = 0; r < height; ++r, row += stride) {
      std::memcpy(row, &hex, sizeof hex);
      u16* p = row + o;
      for (u32 i = 0; i < pairs; ++i, p += 32) {
        std::memcpy(p, &hex, sizeof hex);
        std::memcpy(p + 16, &hex, sizeof hex);
      }
      if (single) std::memcpy(p, &hex, sizeof hex);
      std::memcpy(row + last, &hex, sizeof hex);
    }
    return;
  }
  for (i32 r = 0; r < height; ++r, row += stride) FillRun(row, n, c);
}

// Both are built twice: once with AVX2's 32-byte stores, taken where the
// processor has them (asked once, at start), and once for any processor.
#if defined(__x86_64__) && defined(__GNUC__)
constexpr bool kMayHaveAvx2 = true;
__attribute__((target("avx2"), noinline)) void ScanLineAvx2(GDI_DC* dc, i16 x, i16 y, i16 length, i16 colour) {
  ScanLine(dc, x, y, length, colour);
}
__attribute__((target("avx2"), noinline)) void FillRectAvx2(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height,
                                                            i16 colour) {
  FillRect(dc, x, y, width, height, colour);
}
__attribute__((target("avx2"), noinline)) void CopyRunAvx2(u16* px, u32 n, u16 colour) { FillRun(px, n, colour); }
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool g_avx2 = HasAvx2();
#else
constexpr bool kMayHaveAvx2 = false;
constexpr bool g_avx2 = false;
void ScanLineAvx2(GDI_DC*, i16, i16, i16, i16) {}
void CopyRunAvx2(u16*, u32, u16) {}
void FillRectAvx2(GDI_DC*, i16, i16, i16, i16, i16) {}
#endif
__attribute__((noinline)) void CopyRunPlain(u16* px, u32 n, u16 colour) { FillRun(px, n, colour); }
__attribute__((noinline)) void ScanLinePlain(GDI_DC* dc, i16 x, i16 y, i16 length, i16 colour) {
  ScanLine(dc, x, y, length, colour);
}
__attribute__((noinline)) void FillRectPlain(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, i16 colour) {
  FillRect(dc, x, y, width, height, colour);
}

u32* AlignedPage(u8* buf) {
  return reinterpret_cast<u32*>((reinterpret_cast<uintptr_t>(buf) + 15) & ~static_cast<uintptr_t>(15));
}

int FbIoctl(int fd, unsigned long req, void* arg) {
#ifdef CONTROLLER_HOST
  return Sim_FbIoctl(fd, req, arg);
#else
  return ::ioctl(fd, req, arg);
#endif
}

void CloseFb() {
  if (g_drv.map) ::munmap(g_drv.map, g_drv.mapLen);
  g_drv.map = nullptr;
  if (g_drv.fd >= 0) ::close(g_drv.fd);
  g_drv.fd = -1;
}

// --- colour tables -----------------------------------------------------------

constexpr u16 kPalette16[16] = {0x0000, 0x000F, 0x03E0, 0x03EF, 0x7800, 0x780F, 0x7BE0, 0x7BEF,
                                0xC618, 0x001F, 0x07E0, 0x07FF, 0xF800, 0xF81F, 0xFFE0, 0xFFFF};

// Index bits RRRGGGBB; 0xDB is the one entry off the rule.
struct Palette256 {
  u16 c[256];
};
constexpr Palette256 MakePalette256() {
  constexpr u16 kBlue[4] = {0x00, 0x08, 0x10, 0x1F};
  Palette256 p {};
  for (u32 i = 0; i < 256; ++i) {
    const u32 r = i >> 5, g = (i >> 2) & 7, b = i & 3;
    const u16 red = r == 7 ? 0xF800 : static_cast<u16>(r * 0x2000);
    const u16 green = g == 7 ? 0x07E0 : static_cast<u16>(g * 0x100);
    p.c[i] = static_cast<u16>(red | green | kBlue[b]);
  }
  p.c[0xDB] = 0xC618;
  return p;
}
constexpr Palette256 kPalette256Table = MakePalette256();
constexpr const u16* kPalette256 = kPalette256Table.c;

// --- bitmap families ------------------------------------------------------

// Bits per pixel -> source reader for column c of a row starting at p.
inline u16 ReadIndex(const u8* row, u32 c, u8 bpp) {
  switch (bpp) {
    case 1: return (row[c >> 3] & (0x80 >> (c & 7))) ? 1 : 0;
    case 4: return (c & 1) ? (row[c >> 1] & 0x0F) : (row[c >> 1] >> 4);
    case 8: return row[c];
    default: return LE_Get16(row + 2 * c);
  }
}

// Decoded pixel and whether it is drawn.
struct Family {
  u8 bpp;
  u16 fg, bg;
  bool bgTransparent;
  bool transOn;
  u16 trans;
};

inline bool Resolve(const Family& f, u16 index, u16* colour) {
  switch (f.bpp) {
    case 1:
      if (index) {
        *colour = f.fg;
      } else {
        if (f.bgTransparent) return false;
        *colour = f.bg;
      }
      return true;
    case 4: *colour = kPalette16[index & 15]; break;
    case 8: *colour = kPalette256[index & 0xFF]; break;
    default: *colour = index; break;
  }
  return !(f.transOn && *colour == f.trans);
}

// Columns c0..c1-1 of a 1-bit row from source column col0 whose bit is set,
// each handed to Put(c): a byte's clear rest is passed over whole.
template <typename PutFn>
__attribute__((always_inline)) inline void SetBits(const u8* row, u32 col0, i32 c0, i32 c1, PutFn put) {
  for (i32 c = c0; c < c1;) {
    const u32 s = col0 + static_cast<u32>(c);
    u32 bits = (row[s >> 3] << (s & 7)) & 0xFF;  // column c in bit 7
    const i32 next = c + static_cast<i32>(8 - (s & 7));
    while (bits) {
      const i32 skip = std::countl_zero(static_cast<u8>(bits));  // on to the next set bit
      c += skip;
      if (c >= c1) return;
      put(c);
      ++c;
      bits = (bits << (skip + 1)) & 0xFF;
    }
    c = next;
  }
}

// Columns c0..c1-1 of one bitmap row at (x + c, dy), one loop per family.
// Put(c, colour) writes column c; the copy operation's Put stores straight into
// the row, so the loops run without a call or an address sum per pixel.
template <typename PutFn>
__attribute__((always_inline)) inline void IndexedRow(const Family& f, const u8* row, u32 col0, i32 c0, i32 c1,
                                                      PutFn put) {
  switch (f.bpp) {
    case 1:
      if (!f.bgTransparent && !(f.transOn && (f.fg == f.trans || f.bg == f.trans))) {
        // Every pixel drawn, in one of two colours.
        for (i32 c = c0; c < c1; ++c) {
          const u32 s = col0 + static_cast<u32>(c);
          put(c, (row[s >> 3] << (s & 7)) & 0x80 ? f.fg : f.bg);
        }
        return;
      }
      if (f.bgTransparent) {
        // Text and icons: only set bits are drawn; a byte's clear rest is
        // passed over whole.
        if (f.transOn && f.fg == f.trans) return;
        SetBits(row, col0, c0, c1, [&](i32 c) { put(c, f.fg); });
        return;
      }
      for (i32 c = c0; c < c1; ++c) {
        const u32 s = col0 + static_cast<u32>(c);
        u16 colour;
        if (row[s >> 3] & (0x80 >> (s & 7))) {
          colour = f.fg;
        } else {
          if (f.bgTransparent) continue;
          colour = f.bg;
        }
        if (f.transOn && colour == f.trans) continue;
        put(c, colour);
      }
      return;
    case 4:
      for (i32 c = c0; c < c1; ++c) {
        const u32 s = col0 + static_cast<u32>(c);
        const u16 colour = kPalette16[(s & 1) ? (row[s >> 1] & 0x0F) : (row[s >> 1] >> 4)];
        if (f.transOn && colour == f.trans) continue;
        put(c, colour);
      }
      return;
    case 8:
      if (!f.transOn) {
        for (i32 c = c0; c < c1; ++c) put(c, kPalette256[row[col0 + static_cast<u32>(c)]]);
        return;
      }
      for (i32 c = c0; c < c1; ++c) {
        const u16 colour = kPalette256[row[col0 + static_cast<u32>(c)]];
        if (colour == f.trans) continue;
        put(c, colour);
      }
      return;
    default:
      for (i32 c = c0; c < c1; ++c) {
        const u16 colour = LE_Get16(row + 2 * (col0 + static_cast<u32>(c)));
        if (f.transOn && colour == f.trans) continue;
        put(c, colour);
      }
      return;
  }
}

// Columns 0..w-1 of rows of a 1-bit bitmap from source column col0 under the
// copy operation, set bits only, in one colour: a byte's clear rest is passed
// over whole.
void InkRows(u16* out, u32 stride, const u8* row, u32 rowBytes, i32 rows, u32 col0, i32 w, u16 fg) {
  for (; rows > 0; --rows, out += stride, row += rowBytes) SetBits(row, col0, 0, w, [out, fg](i32 c) { out[c] = fg; });
}

void DrawIndexedRow(GDI_DC* dc, bool copy, const Family& f, const u8* row, u32 col0, i32 c0, i32 c1, i32 x, i32 dy) {
  if (copy) {
    u16* out = Pix16(dc->page) + dy * scr_wdt + x;
    IndexedRow(f, row, col0, c0, c1, [out](i32 c, u16 colour) { out[c] = colour; });
  } else {
    IndexedRow(f, row, col0, c0, c1, [dc, x, dy](i32 c, u16 colour) { PutPixel(dc, x + c, dy, colour); });
  }
}

u32 MinRowBytes(u32 width, u8 bpp) { return (width * bpp + 7) / 8; }

// Draws span-form rows; the walk is bounded by the data length and the width.
i32 DrawSpans(GDI_DC* dc, i16 x, i16 y, i16 w, i16 h, u32 sx, u32 sy, const DIB* dib, const u8* data, u32 len) {
  u32 pos = 0;
  const u32 width = dib->width;
  for (u32 row = 0; row < dib->height && row < sy + static_cast<u32>(h); ++row) {
    u32 col = 0;
    while (col < width) {
      if (len - pos < 6 || pos > len) return 0;
      const u32 skip = LE_Get16(data + pos + 2);
      const u32 count = LE_Get16(data + pos + 4);
      pos += 6;
      if (skip == 0 && count == 0) return 0;  // malformed: no progress
      col += skip;
      if (col + count > width || static_cast<u64>(count) * 2 > len - pos) return 0;
      const i32 dy = y + static_cast<i32>(row - sy);
      if (row >= sy && dy >= dc->clip.top && dy <= dc->clip.bottom) {
        // The span's source columns inside the block and, placed at x, inside the clip.
        const i64 base = static_cast<i64>(sx) - x;
        const i64 lo = std::max<i64>({col, sx, dc->clip.left + base});
        const i64 hi = std::min<i64>({static_cast<i64>(col) + count, static_cast<i64>(sx) + w, dc->clip.right + base + 1});
        if (lo < hi)
          std::memcpy(Pix16(dc->page) + dy * scr_wdt + (lo - base), data + pos + 2 * (lo - col), static_cast<size_t>(2 * (hi - lo)));
      }
      pos += count * 2;
      col += count;
    }
  }
  return 1;
}

// Backwards-safe widening of one row into 16-bit pixels.
alignas(4) u8 g_rowBuf[65536 * 2];
alignas(4) u8 g_spanBuf[65536 * 8 + 16];

// Builds one row's span records into g_spanBuf; returns their byte length.
u32 RowToSpans(const u16* px, u32 width, u16 trans) {
  u32 n = 0, col = 0;
  while (col < width) {
    u32 skip = 0;
    while (col + skip < width && px[col + skip] == trans) ++skip;
    u32 count = 0;
    while (col + skip + count < width && px[col + skip + count] != trans) ++count;
    LE_Put16(g_spanBuf + n, trans);
    LE_Put16(g_spanBuf + n + 2, static_cast<u16>(skip));
    LE_Put16(g_spanBuf + n + 4, static_cast<u16>(count));
    n += 6;
    std::memcpy(g_spanBuf + n, px + col + skip, count * 2);
    n += count * 2;
    col += skip + count;
  }
  return n;
}

}  // namespace

// --- colour tables -----------------------------------------------------------

u16 VDR_Palette16(u32 index) { return kPalette16[index & 15]; }

u16 VDR_Palette256(u32 index) { return kPalette256[index & 0xFF]; }

// --- opening ---------------------------------------------------------------

i32 VDR_Init(GDI_DC* dc) {
#ifdef CONTROLLER_HOST
  Sim_DisplayPrepare();
#endif
  CloseFb();
  kernel_build = static_cast<u16>((LE_Get16(&plc_reg[2 * 54283]) >> 8) * 10 + LE_Get16(&plc_reg[2 * 54284]) - 528);
  fPxpEnable = kernel_build > 31;

  g_drv.fd = ::open(Root_Path("/dev/fb").c_str(), O_RDWR | O_CLOEXEC);
  if (g_drv.fd < 0) return 0;
  if (FbIoctl(g_drv.fd, FBIOGET_FSCREENINFO, &g_drv.fix) != 0 ||
      FbIoctl(g_drv.fd, FBIOGET_VSCREENINFO, &g_drv.var) != 0) {
    CloseFb();
    return 0;
  }
  const u32 w = g_drv.var.xres, h = g_drv.var.yres;
  // The static pages hold at most 800 x 480; pixel pairs need an even width.
  if (w == 0 || h == 0 || w > VDR_MAX_W || h > VDR_MAX_H || (w & 1) || g_drv.var.bits_per_pixel != 16) {
    CloseFb();
    return 0;
  }
  const size_t frame = static_cast<size_t>(w) * h * 2;
  // Builds up to 20 are given a whole frame too: half a frame cannot hold a page.
  g_drv.mapLen = kernel_build >= 32 ? frame * 16 : frame;
  if (g_drv.fix.smem_len != 0 && g_drv.fix.smem_len < g_drv.mapLen) {
    CloseFb();
    return 0;
  }
  void* m = ::mmap(nullptr, g_drv.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, g_drv.fd, 0);
  if (m == MAP_FAILED || m == nullptr) {
    g_drv.map = nullptr;
    CloseFb();
    return 0;
  }
  g_drv.map = static_cast<u8*>(m);
  if (g_drv.fix.visual != FB_VISUAL_TRUECOLOR) {
    CloseFb();
    return 0;
  }
  scr_wdt = static_cast<u16>(w);
  scr_hgt = static_cast<u16>(h);
  act_wdt = static_cast<u16>(w);
  g_drv.dispSize = w * h;

  dc->extent = {0, 0, static_cast<i16>(w - 1), static_cast<i16>(h - 1)};
  dc->bpp = 16;
  dc->ropCode = 4;
  dc->rop = VDR_CopyRop;

  g_drv.work3 = AlignedPage(g_static[3]);
  if (kernel_build <= 20) {
    g_drv.mainPage = AlignedPage(g_static[0]);
    g_drv.work1 = AlignedPage(g_static[1]);
    g_drv.work2 = AlignedPage(g_static[2]);
  } else if (kernel_build <= 31) {
    g_drv.mainPage = reinterpret_cast<u32*>(g_drv.map);
    g_drv.work1 = AlignedPage(g_static[1]);
    g_drv.work2 = AlignedPage(g_static[2]);
  } else {
    u32* slots[8];
    for (u32 i = 0; i < 8; ++i) slots[i] = reinterpret_cast<u32*>(g_drv.map + static_cast<size_t>(i) * 4 * w * h);
    for (u32 i = 1; i < 8; ++i) g_drv.frames[i - 1] = slots[i];
    g_drv.frames[7] = slots[0];
    g_drv.mainPage = slots[1];
    g_drv.work2 = slots[2];
    g_drv.work1 = slots[3];
  }
  dc->page = g_drv.mainPage;
  pCurrentMem = g_drv.mainPage;
  if (fPxpEnable) PXP_Init(g_drv.frames, g_drv.dispSize);
  return 1;
}

i16 VDR_Ioctl(GDI_DC* dc, i32 code, i32 value) {
  switch (code) {
    case 1: {
      if (value < 1 || value > 7) return -1;
      const i16 prev = static_cast<i16>(dc->ropCode);
      dc->ropCode = static_cast<u16>(value);
      dc->rop = kRops[value];
      return prev;
    }
    case 4:
      switch (value) {
        case 0: dc->page = g_drv.mainPage; return 0;
        case 1: dc->page = g_drv.work1; return 0;
        case 2: dc->page = g_drv.work2; return 0;
        case 4: dc->page = g_drv.work3; return 0;
        case 5: dc->page = nullptr; return 0;
        default: return -1;
      }
    case 5: dc->page = g_drv.work1; return 0;
    default: return -1;
  }
}

i16 VDR_SetPixel(GDI_DC* dc, i16 x, i16 y, i16 colour) {
  if (!dc->page) return 0;
  if (dc->penStyle == 4 && Pix16(dc->page)[y * scr_wdt + x] != static_cast<u16>(dc->fillColor)) return 0;
  PutPixelTo(dc, IsCopy(dc), x, y, static_cast<u16>(colour));
  return 1;
}

i16 VDR_GetPixel(GDI_DC* dc, i16 x, i16 y) {
  if (!dc->page) return -1;
  return static_cast<i16>(Pix16(dc->page)[y * scr_wdt + x]);
}

void VDR_ScanLine(GDI_DC* dc, i16 x, i16 y, i16 length, i16 colour) {
  if (kMayHaveAvx2 && g_avx2)
    ScanLineAvx2(dc, x, y, length, colour);
  else
    ScanLinePlain(dc, x, y, length, colour);
}

void VDR_CopyRun(u16* px, u32 n, u16 colour) {
  if (kMayHaveAvx2 && g_avx2)
    CopyRunAvx2(px, n, colour);
  else
    CopyRunPlain(px, n, colour);
}

void VDR_FillRect(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, i16 colour) {
  if (kMayHaveAvx2 && g_avx2)
    FillRectAvx2(dc, x, y, width, height, colour);
  else
    FillRectPlain(dc, x, y, width, height, colour);
}

void VDR_CreateDIB(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, DIB* dib) {
  // Bounded by the page and the work buffer.
  i32 w = width, h = height;
  if (x < 0 || y < 0 || w < 0 || h < 0) w = h = 0;
  if (x + w > scr_wdt) w = scr_wdt - x;
  if (y + h > scr_hgt) h = scr_hgt - y;
  if (w < 0 || h < 0 || !dc->page) w = h = 0;
  u16* out = reinterpret_cast<u16*>(g_imageBuf);
  for (i32 r = 0; r < h; ++r) std::memcpy(out + r * w, Pix16(dc->page) + (y + r) * scr_wdt + x, w * 2u);
  dib->width = static_cast<u16>(w);
  dib->height = static_cast<u16>(h);
  dib->colOffset = 0;
  dib->bytesPerRow = static_cast<u16>(2 * w);
  dib->dataLen = static_cast<u32>(w * h * 2);
  dib->bpp = 16;
  dib->transColor = 0;
  dib->flags = 0;
  dib->data = g_imageBuf;
}

i32 VDR_WriteDIB(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, i16 sx, i16 sy, const DIB* dib) {
  if (!dc->page || !dib || !dib->data || width <= 0 || height <= 0 || sx < 0 || sy < 0) return 0;
  const u8 bpp = dib->bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16) return 0;
  const bool transOn = dib->flags & 1;
  const u32 col0 = static_cast<u32>(sx) + dib->colOffset;
  const u32 rowBytes = dib->bytesPerRow;
  const u32 needBytes = rowBytes * dib->height;

  // Decompressed data lives in the work buffer, bounded by its size.
  const u8* data = dib->data;
  u32 dataLen = dib->dataLen;
  if (dib->compression >= 1 && dib->compression <= 3) {
    u32 n = 0;
    if (dib->compression == 1) n = VDR_DecodeZeroEscape(dib->data, dib->dataLen, g_imageBuf, sizeof g_imageBuf);
    if (dib->compression == 2) n = VDR_DecodeByteRLE(dib->data, dib->dataLen, g_imageBuf, sizeof g_imageBuf);
    if (dib->compression == 3) n = VDR_DecodeWordRLE(dib->data, dib->dataLen, g_imageBuf, sizeof g_imageBuf);
    if (!(bpp == 16 && transOn && dib->compression != 3)) {
      if (needBytes > sizeof g_imageBuf) return 0;
      if (n < needBytes) std::memset(g_imageBuf + n, 0, needBytes - n);
    }
    data = g_imageBuf;
    dataLen = n;
  } else if (dib->compression != 0) {
    return 0;
  }

  if (bpp == 16 && transOn && dib->compression != 3) {
    return DrawSpans(dc, x, y, width, height, col0, static_cast<u32>(sy), dib, data, dataLen);
  }

  // Source rectangle bounded by the bitmap.
  i32 w = width, h = height;
  if (rowBytes < MinRowBytes(col0 + w, bpp)) {
    const i32 cols = static_cast<i32>(rowBytes * 8 / bpp) - static_cast<i32>(col0);
    if (cols <= 0) return 0;
    w = cols;
  }
  if (sy + h > dib->height) h = dib->height - sy;
  if (h <= 0) return 0;

  Family f {bpp, static_cast<u16>(dib->fgColor), static_cast<u16>(dib->bgColor), dib->bgColor == -1, transOn,
            dib->transColor == 0xFFDF ? static_cast<u16>(0xFFFF) : dib->transColor};

  if (bpp == 16 && !transOn) {
    for (i32 r = 0; r < h; ++r) {
      const u8* src = data + (sy + r) * rowBytes + 2 * col0;
      std::memcpy(Pix16(dc->page) + (y + r) * scr_wdt + x, src, w * 2u);
    }
    return 1;
  }
  const bool copy = IsCopy(dc);
  if (copy && !transOn && bpp == 1 && f.bgTransparent) {
    // Text and icons: set bits only, row after row without a dispatch a row.
    InkRows(Pix16(dc->page) + y * scr_wdt + x, scr_wdt, data + sy * rowBytes, rowBytes, h, col0, w, f.fg);
    return 1;
  }
  for (i32 r = 0; r < h; ++r) {
    const u8* row = data + (sy + r) * rowBytes;
    const i32 dy = y + r;
    // With transparency the clip is the driver's: whole rows, then the columns inside it.
    i32 c0 = 0, c1 = w;
    if (transOn) {
      if (dy < dc->clip.top || dy > dc->clip.bottom) continue;
      if (dc->clip.left > x) c0 = dc->clip.left - x;
      if (dc->clip.right - x + 1 < c1) c1 = dc->clip.right - x + 1;
    }
    DrawIndexedRow(dc, copy, f, row, col0, c0, c1, x, dy);
  }
  return 1;
}

void VDR_Close(GDI_DC*) {
  if (fPxpEnable) PXP_Exit();
}

// --- block copy ------------------------------------------------------------

i32 VDR_BitBlt(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, GDI_DC* src, i16 sx, i16 sy) {
  if (!dc->page || !src->page || width <= 0 || height <= 0) return 0;
  u16* d = Pix16(dc->page);
  const u16* s = Pix16(src->page);
  // Overlapping copies on one page run in the safe direction.
  const bool upward = !(dc->page == src->page && y > sy);
  for (i32 i = 0; i < height; ++i) {
    const i32 r = upward ? i : height - 1 - i;
    u16* drow = d + (y + r) * scr_wdt + x;
    const u16* srow = s + (sy + r) * scr_wdt + sx;
    if (dc->rop == VDR_CopyRop) {
      std::memmove(drow, srow, width * 2u);
      continue;
    }
    const bool leftToRight = !(dc->page == src->page && y == sy && x > sx);
    for (i32 k = 0; k < width; ++k) {
      const i32 c = leftToRight ? k : width - 1 - k;
      PutPixel(dc, x + c, y + r, srow[c]);
    }
  }
  return 1;
}

i32 VDR_CopyPage() {
  if (fPxpEnable) return PXP_buf_next();
  if (pCurrentMem && g_drv.mainPage && pCurrentMem != g_drv.mainPage)
    std::memcpy(g_drv.mainPage, pCurrentMem, static_cast<size_t>(scr_wdt) * scr_hgt * 2);
  return 1;
}

i32 VDR_SetActiveFrame(GDI_DC* dc) {
  if ((kernel_build < 21 || kernel_build > 31) && dc && dc->page) pCurrentMem = dc->page;
  return VDR_CopyPage();
}

i32 VDR_CheckActiveFrame(GDI_DC* dc) { return dc && dc->page == pCurrentMem ? 1 : 0; }
i32 VDR_GetActiveFrame() { return 0; }
i32 VDR_IsPageCopied() { return 1; }
void VidPageUpdate() {}

// --- bitmap pool -------------------------------------------------------------

void VDR_BmpClrMem() {
  g_drv.poolNext = dnld_image;
  g_drv.poolEnd = dnld_image + VDR_POOL_BYTES;
}

u8* VDR_BmpGetMem(u32 size) {
  if (!g_drv.poolNext) VDR_BmpClrMem();
  const size_t left = static_cast<size_t>(g_drv.poolEnd - g_drv.poolNext);
  if (size > left) return nullptr;
  u8* p = g_drv.poolNext;
  const size_t step = (static_cast<size_t>(size) + 3) & ~static_cast<size_t>(3);
  g_drv.poolNext += step > left ? left : step;
  return p;
}

// --- decoders ----------------------------------------------------------------

u32 VDR_DecodeZeroEscape(const u8* src, u32 len, u8* dst, u32 cap) {
  u32 in = 0, out = 0;
  while (in < len) {
    const u8 b = src[in];
    if (b != 0) {
      if (out >= cap) break;
      dst[out++] = b;
      in += 1;
      continue;
    }
    if (in + 1 >= len) break;
    const u8 n = src[in + 1];
    const u8 v = n >= 0x80 ? 0xFF : 0x00;
    u32 count = n & 0x7F;
    if (count > cap - out) count = cap - out;
    std::memset(dst + out, v, count);
    out += count;
    in += 2;
  }
  return out;
}

u32 VDR_DecodeByteRLE(const u8* src, u32 len, u8* dst, u32 cap) {
  u32 in = 0, out = 0;
  while (in < len) {
    const u8 c = src[in++];
    if (c == 0xFF) break;
    if (c >= 0x80) {
      if (in >= len) break;
      u32 count = (c & 0x7Fu) + 3;
      if (count > cap - out) count = cap - out;
      std::memset(dst + out, src[in++], count);
      out += count;
    } else {
      u32 count = c + 1u;
      if (count > len - in) count = len - in;
      if (count > cap - out) count = cap - out;
      std::memcpy(dst + out, src + in, count);
      out += count;
      in += c + 1u;
    }
  }
  return out;
}

u32 VDR_DecodeWordRLE(const u8* src, u32 len, u8* dst, u32 cap) {
  u32 in = 0, out = 0;
  cap &= ~1u;
  while (in < len) {
    const u8 c = src[in++];
    if (c == 0xFF) break;
    if (c >= 0x80) {
      if (len - in < 2) break;
      const u8 lo = src[in], hi = src[in + 1];
      in += 2;
      for (u32 k = (c & 0x7Fu) + 3; k > 0 && out < cap; --k) {
        dst[out++] = lo;
        dst[out++] = hi;
      }
    } else {
      u32 bytes = 2 * (c + 1u);
      if (bytes > len - in) bytes = (len - in) & ~1u;
      if (bytes > cap - out) bytes = cap - out;
      std::memcpy(dst + out, src + in, bytes);
      out += bytes;
      in += 2 * (c + 1u);
    }
  }
  return out;
}

void memcpy_local(void* dst, const void* src, u32 len) {
  if (!dst || !src || !len) return;
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) != 0) {
    for (u32 i = 0; i < len; ++i) d[i] = s[i];
    return;
  }
  while (len && (reinterpret_cast<uintptr_t>(d) & 3)) {
    *d++ = *s++;
    --len;
  }
  for (; len >= 4; len -= 4, d += 4, s += 4) *reinterpret_cast<u32*>(d) = *reinterpret_cast<const u32*>(s);
  while (len--) *d++ = *s++;
}

// --- stored-bitmap conversion ------------------------------------------------

const u8* VDR_BmpUnpack(const DIB* dib, u8* dest, u32 capacity, u32* outLen) {
  if (!dib || !dest) return nullptr;
  if (dib->compression > 4) return dib->data;
  const u32 w = dib->width, h = dib->height;
  const u8 bpp = dib->compression == 4 ? 16 : dib->bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16) return nullptr;
  const u64 region = static_cast<u64>(w) * h * 3;
  if (region > capacity || w == 0 || h == 0) return nullptr;
  const u32 rowBytes = dib->compression == 4 ? w * 2 : dib->bytesPerRow;
  if (rowBytes < MinRowBytes(w, bpp)) return nullptr;
  const u64 inBytes = static_cast<u64>(rowBytes) * h;
  if (inBytes > capacity) return nullptr;

  switch (dib->compression) {
    case 0:
      if (!dib->data || dib->dataLen > capacity) return nullptr;
      std::memmove(dest, dib->data, dib->dataLen);
      if (dib->dataLen < inBytes) std::memset(dest + dib->dataLen, 0, inBytes - dib->dataLen);
      break;
    case 1: {
      const u32 n = VDR_DecodeZeroEscape(dib->data, dib->dataLen, dest, capacity);
      if (n < inBytes) std::memset(dest + n, 0, inBytes - n);
      break;
    }
    case 2: {
      const u32 n = VDR_DecodeByteRLE(dib->data, dib->dataLen, dest, capacity);
      if (n < inBytes) std::memset(dest + n, 0, inBytes - n);
      break;
    }
    case 3: {
      const u32 n = VDR_DecodeWordRLE(dib->data, dib->dataLen, dest, capacity);
      if (n < inBytes) std::memset(dest + n, 0, inBytes - n);
      break;
    }
    case 4: {
      u16 ow = static_cast<u16>(w), oh = static_cast<u16>(h);
      if (JpegDecompress(reinterpret_cast<u16*>(dest), dib->data, dib->dataLen, &ow, &oh, 0) != 0) return nullptr;
      break;
    }
  }

  bool transOn = dib->flags & 1;
  u16 trans = dib->transColor == 0xFFDF ? static_cast<u16>(0xFFFF) : dib->transColor;

  // Widen 1-, 4- and 8-bit rows to 16-bit pixels in place, each row through a
  // row buffer, in the direction that never overwrites rows not yet read.
  if (bpp != 16) {
    if (bpp == 1 && dib->bgColor == -1 && !transOn) {
      transOn = true;
      trans = 0xFFFF;
    }
    Family f {bpp, static_cast<u16>(dib->fgColor), static_cast<u16>(dib->bgColor), false, false, 0};
    const bool backwards = rowBytes <= 2 * w;
    for (u32 i = 0; i < h; ++i) {
      const u32 r = backwards ? h - 1 - i : i;
      std::memcpy(g_rowBuf, dest + static_cast<size_t>(r) * rowBytes, rowBytes);
      u16* out = reinterpret_cast<u16*>(g_spanBuf);
      for (u32 c = 0; c < w; ++c) {
        u16 colour = 0;
        Resolve(f, ReadIndex(g_rowBuf, c, bpp), &colour);
        out[c] = colour;
      }
      std::memcpy(dest + static_cast<size_t>(r) * w * 2, g_spanBuf, w * 2);
    }
  }

  if (!transOn) {
    if (outLen) *outLen = w * h * 2;
    return dest;
  }

  // Span form, written backwards from the end of the region, last row first;
  // a row's records never reach into rows not yet converted.
  size_t out = static_cast<size_t>(region);
  for (u32 i = 0; i < h; ++i) {
    const u32 r = h - 1 - i;
    std::memcpy(g_rowBuf, dest + static_cast<size_t>(r) * w * 2, w * 2);
    const u32 n = RowToSpans(reinterpret_cast<const u16*>(g_rowBuf), w, trans);
    if (n > out || out - n < static_cast<size_t>(r) * w * 2) return nullptr;
    out -= n;
    std::memmove(dest + out, g_spanBuf, n);
  }
  if (outLen) *outLen = static_cast<u32>(region - out);
  return dest + out;
}
