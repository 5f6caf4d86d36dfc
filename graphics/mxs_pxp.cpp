// The i.MX28 pixel pipeline: composes the drawn page over the previous picture
// or the gradient background into the scan-out frame, keeps a hole for video
// and composes screen captures. Registers only through the register seam.
#include "graphics/mxs_pxp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "graphics/gdi.h"
#include "graphics/vdr.h"
#include "platform/regio.h"
#include "platform/rootpath.h"
#ifdef CONTROLLER_HOST
#include "sim/pxp.h"
#endif

namespace {

// Drives the engine by writing frame addresses and overlay settings to its registers, then setting
// the start bit. PXP_Init must come first: it resets the engine, translates the eight frames to
// physical addresses and fills g_image, the register values later calls build on or return to. The
// gradient, hole and wait calls only change flags and the hole rectangle, which PXP_buf_next reads
// when it composes the page into frame 7. Screen capture borrows overlay 0 and the output address
// for one run and then resets them.
enum : u32 {
  CTRL = 0x000,
  CTRL_SET = 0x004,
  CTRL_CLR = 0x008,
  OUT_BUF = 0x020,
  OUT_BUF2 = 0x030,
  OUT_SIZE = 0x040,
  S0_BUF = 0x050,
  S0_UBUF = 0x060,
  S0_VBUF = 0x070,
  S0_PARAM = 0x080,
  S0_BACKGROUND = 0x090,
  S0_CROP = 0x0A0,
  S0_SCALE = 0x0B0,
  S0_OFFSET = 0x0C0,
  S0_KEY_LOW = 0x180,
  S0_KEY_HIGH = 0x190,
  OL_KEY_LOW = 0x1A0,
  OL_KEY_HIGH = 0x1B0,
};
constexpr u32 OlBuf(u32 n) { return 0x200 + 0x40 * n; }
constexpr u32 OlSize(u32 n) { return 0x210 + 0x40 * n; }
constexpr u32 OlParam(u32 n) { return 0x220 + 0x40 * n; }

constexpr u32 kStart = 1u, kInPlace = 0x00200000u;
constexpr u32 FLAG_GRADIENT = 1, FLAG_HOLE = 2, FLAG_WAIT = 4;
// Slots that PXP_Init loads with their frame's address; the others are written as zeros.
constexpr u8 kSlotEnabled[8] = {1, 0, 1, 0, 1, 0, 1, 0};

// Register image, in register order.
struct RegImage {
  u32 ctrl, outBuf, outBuf2, outSize, s0Buf, s0UBuf, s0VBuf, s0Param, s0Background, s0Crop, s0Scale, s0Offset,
      s0KeyLow, s0KeyHigh, olKeyLow, olKeyHigh;
  struct {
    u32 buf, size, param, param2;
  } ol[8];
};
static_assert(sizeof(RegImage) == 16 * 4 + 8 * 16);

// Frame roles by index: 7 is the scan-out frame, 4 the gradient, 3 a copy of it, 6 the
// intermediate picture of the hole pass and 1 the capture. A null regsVirt means the engine is not
// set up.
struct Pxp {
  u32 frameSize = 0;
  u32 flags = 0;
  GDI_Rect hole{};
  RegImage* regsVirt = nullptr;
  u32 regsPhys = 0;
  u32* virt[8] = {};
  u32 phys[8] = {};
  u32 block = 0;  // B: the 8-pixel block size of the frames
} pxp;

RegImage g_image;

u32 Rd(u32 off) { return RegIO_Read(RegBlock::Pxp, off); }
void Wr(u32 off, u32 v) { RegIO_Write(RegBlock::Pxp, off, v); }

// Every wait gives up after 262,143 reads and goes on as if the engine had finished.
template <typename Pred>
void WaitFor(Pred done) {
  for (u32 n = 1; (n & 0x3FFFF) != 0; ++n)
    if (done(Rd(CTRL))) return;
}
void WaitIdle() {
  WaitFor([](u32 c) { return (c & kStart) == 0; });
}

void LoadOverlay(u32 n) {
  Wr(OlBuf(n), g_image.ol[n].buf);
  Wr(OlSize(n), g_image.ol[n].size);
  Wr(OlParam(n), g_image.ol[n].param);
}

}  // namespace

u32 PagemapLookup(const char* path, uintptr_t addr, long pageSize) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0xFFFFFFFF;
  // The map holds eight bytes per page: with 4096-byte pages, address 0x12345 lies in page 18,
  // whose entry is at offset 144.
  const off_t at = static_cast<off_t>(addr / static_cast<uintptr_t>(pageSize)) * 8;
  u8 entry[8] = {};
  u32 result = 0xFFFFFFFF;
  if (::lseek(fd, at, SEEK_SET) == at) {
    const ssize_t got = ::read(fd, entry, 8);
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | entry[i];
    const u32 pfn = static_cast<u32>(v);
    // Bit 63 marks a page present in memory. A short read leaves the top byte zero and so counts
    // as unknown, as does page number 0, which Linux reports to callers without the privilege.
    // Page number 0x40000 with address 0x12345 gives 0x40000345.
    if (got > 0 && (v >> 63) != 0 && pfn != 0)
      result = static_cast<u32>(pfn * static_cast<u64>(pageSize) + addr % static_cast<uintptr_t>(pageSize));
  }
  ::close(fd);
  return result;
}

u32 mem_virt2phy(const void* virt) {
#ifdef CONTROLLER_HOST
  // The simulated board hands out fake physical addresses of its display frames.
  return SimPxp_VirtToPhys(virt);
#else
  const long page = ::sysconf(_SC_PAGESIZE);
  // Locking brings the page into memory, so that its map entry holds a page number. Only the page
  // of this address is looked up: a frame must be physically contiguous for its start address to
  // serve the engine.
  const auto addr = reinterpret_cast<uintptr_t>(virt);
  ::mlock(reinterpret_cast<void*>(addr & ~static_cast<uintptr_t>(page - 1)), static_cast<size_t>(page));
  return PagemapLookup(Root_Path("/proc/self/pagemap").c_str(), addr, page);
#endif
}

void PXP_Init(u32* const frames[8], u32 frameSize) {
  // Also clears the flags, so a gradient, hole or wait asked for earlier has to be asked for
  // again.
  pxp = Pxp{};
  pxp.frameSize = frameSize;
  // Reset.
  Wr(CTRL, 0);
  WaitFor([](u32 c) { return (c & 0x80000000u) == 0; });
  Wr(CTRL_SET, 0x80000000u);
  WaitFor([](u32 c) { return (c & 0x80000000u) != 0; });
  Wr(CTRL_CLR, 0x80000000u);
  WaitFor([](u32 c) { return (c & 0x80000000u) == 0; });
  Wr(CTRL_CLR, 0x40000000u);
  WaitFor([](u32 c) { return (c & 0x40000000u) == 0; });

  for (u32 i = 0; i < 8; ++i) {
    pxp.virt[i] = frames[i];
    pxp.phys[i] = frames[i] ? mem_virt2phy(frames[i]) : 0;
  }
  pxp.regsVirt = &g_image;
  pxp.regsPhys = mem_virt2phy(&g_image);

  const u32 w = scr_wdt, h = scr_hgt;
  // Width and height in blocks of 8 pixels: 800 x 480 gives 100 and 60, packed as 0x643C.
  pxp.block = ((w >> 3) & 0xFF) << 8 | ((h >> 3) & 0xFF);
  g_image = RegImage{};
  g_image.outBuf = pxp.phys[7];
  g_image.outSize = 0xFF000000u | (w & 0xFFF) << 12 | (h & 0xFFF);
  g_image.s0Buf = pxp.phys[7];
  g_image.s0Param = pxp.block;
  g_image.s0Background = 0xFF000000u;
  g_image.s0Crop = 0;
  g_image.s0Scale = 0x10001000u;
  g_image.s0KeyLow = 0x00FFFFFF;
  g_image.s0KeyHigh = 0xFF000000u;
  g_image.olKeyLow = 8;
  g_image.olKeyHigh = 8;
  Wr(OUT_BUF, g_image.outBuf);
  Wr(OUT_SIZE, g_image.outSize);
  Wr(S0_BUF, g_image.s0Buf);
  Wr(S0_PARAM, g_image.s0Param);
  Wr(S0_BACKGROUND, g_image.s0Background);
  Wr(S0_CROP, g_image.s0Crop);
  Wr(S0_SCALE, g_image.s0Scale);
  Wr(S0_KEY_LOW, g_image.s0KeyLow);
  Wr(S0_KEY_HIGH, g_image.s0KeyHigh);
  Wr(OL_KEY_LOW, g_image.olKeyLow);
  Wr(OL_KEY_HIGH, g_image.olKeyHigh);
  for (u32 n = 0; n < 8; ++n) {
    if (frames[n] && kSlotEnabled[n]) {
      g_image.ol[n].buf = pxp.phys[n];
      g_image.ol[n].size = pxp.block;
      g_image.ol[n].param = n == 0 ? 0xFF49 : 0xFF00;
    }
    LoadOverlay(n);
  }
  g_image.ctrl = 0;
  Wr(CTRL, g_image.ctrl | kStart);
  WaitIdle();
}

i32 PXP_buf_next() {
  if (!pxp.regsVirt) return 1;
  // Registers must not change under a running composition. The wait flag is left set, so it
  // applies to the next call that does start one.
  if (Rd(CTRL) & kStart) return 0;
  // Finds the drawn page among the frames to get its physical address; without a match overlay 0
  // keeps the address it had.
  for (u32 n = 0; n < 8; ++n)
    if (pxp.virt[n] && pxp.virt[n] == pCurrentMem) Wr(OlBuf(0), pxp.phys[n]);
  // The hole is cut only when the gradient is on as well; alone, its flag changes nothing here.
  if ((pxp.flags & FLAG_HOLE) && (pxp.flags & FLAG_GRADIENT)) {
    // Hole pass: page over the gradient into frame 6, then punch the hole.
    Wr(OUT_BUF, pxp.phys[6]);
    Wr(S0_BUF, pxp.phys[4]);
    Wr(OlBuf(4), 0);
    Wr(OlSize(4), 0);
    Wr(OlParam(4), 0);
    Wr(OL_KEY_LOW, 8);
    Wr(OL_KEY_HIGH, 8);
    Wr(OlSize(0), pxp.block);
    Wr(OlParam(0), g_image.ol[0].param | 9);
    Wr(CTRL_CLR, kInPlace);
    Wr(CTRL_SET, kStart);
    // The processor writes into frame 6 next, so the engine has to be done with it.
    WaitIdle();
    if (u32* f6 = pxp.virt[6]) {
      // Clipped to the screen, as a video rectangle may reach past it and the loops would write
      // outside the frame: 700 to 900 on an 800-pixel screen fills columns 700 to 799. The value 8
      // is the overlay key set above.
      const i32 l = pxp.hole.left < 0 ? 0 : pxp.hole.left, t = pxp.hole.top < 0 ? 0 : pxp.hole.top;
      const i32 r = pxp.hole.right > scr_wdt ? scr_wdt : pxp.hole.right;
      const i32 b = pxp.hole.bottom > scr_hgt ? scr_hgt : pxp.hole.bottom;
      for (i32 y = t; y < b; ++y)
        for (i32 x = l; x < r; ++x) f6[y * scr_wdt + x] = 8;
    }
    // Final pass: frame 6 over the scan-out frame, whose video shows in the hole.
    Wr(OlBuf(6), pxp.phys[6]);
    Wr(OlSize(6), pxp.block);
    Wr(OlParam(6), g_image.ol[6].param | 9);
    // The page is already part of frame 6, so its own overlay is switched off for this pass.
    Wr(OlBuf(0), 0);
    Wr(OlSize(0), 0);
    Wr(OlParam(0), 0);
    Wr(S0_BUF, pxp.phys[7]);
    Wr(CTRL_SET, kInPlace);
  } else {
    Wr(OlSize(0), pxp.block);
    Wr(OlParam(0), g_image.ol[0].param | 9);
    if (pxp.flags & FLAG_GRADIENT) {
      Wr(S0_BUF, pxp.phys[4]);
      Wr(CTRL_CLR, kInPlace);
    } else {
      Wr(S0_BUF, pxp.phys[7]);
      Wr(CTRL_SET, kInPlace);
    }
  }
  // The hole pass pointed the output at frame 6; the last run has to go to the scan-out frame.
  Wr(OUT_BUF, g_image.outBuf);
  Wr(CTRL_SET, kStart);
  if (pxp.flags & FLAG_WAIT) {
    WaitIdle();
    pxp.flags &= ~FLAG_WAIT;
  }
  return 1;
}

void PXP_WaitUpdate() { pxp.flags |= FLAG_WAIT; }

// Takes effect at the next composition. A null rectangle stops the hole even with on set.
void PXP_HoleRect(const GDI_Rect* rect, i32 on) {
  if (on && rect) {
    pxp.flags |= FLAG_HOLE;
    pxp.hole = *rect;
  } else {
    pxp.flags &= ~FLAG_HOLE;
    pxp.hole = {};
  }
}

i32 PXP_HoleGet(GDI_Rect* rect) {
  if (rect) *rect = pxp.hole;
  return (pxp.flags & FLAG_HOLE) ? 1 : 0;
}

namespace {
u32 g_fallback[VDR_MAX_W * VDR_MAX_H];  // background before the engine is set up
}  // namespace

u32* PXP_GradientEnabled(i32 on) {
  if (on)
    pxp.flags |= FLAG_GRADIENT;
  else
    pxp.flags &= ~FLAG_GRADIENT;
  // The fallback gives callers memory to draw into while there is no frame 4; it is not composed.
  return pxp.virt[4] ? pxp.virt[4] : g_fallback;
}

u32* PXP_GradientBkndEnab(i32 on) {
  if (on) {
    pxp.flags |= FLAG_GRADIENT;
    // Frame 3 receives the gradient as it is now; later drawing into frame 4 does not reach it.
    if (pxp.virt[3] && pxp.virt[4]) std::memcpy(pxp.virt[3], pxp.virt[4], static_cast<size_t>(scr_wdt) * scr_hgt * 4);
  } else {
    pxp.flags &= ~FLAG_GRADIENT;
  }
  return pxp.virt[3];
}

u32* PXP_Screen_Capture() {
  if (!(pxp.flags & FLAG_GRADIENT) || !pxp.regsVirt) return nullptr;
  // A composition under way has to end before its overlay and output registers are borrowed.
  WaitIdle();
  Wr(OlBuf(0), pxp.phys[7]);
  Wr(OlSize(0), pxp.block);
  Wr(OlParam(0), 0xFF01);
  Wr(OL_KEY_LOW, 0x00FFFFFF);
  Wr(OL_KEY_HIGH, 0xFF000000u);
  Wr(OUT_BUF, pxp.phys[1]);
  Wr(CTRL, 0x00200041u);
  WaitIdle();
  // Drops the capture's control bits, as PXP_buf_next sets and clears single bits and would leave
  // 0x40 in force. Overlay 0 can be zeroed because each composition loads it again.
  Wr(CTRL, g_image.ctrl);
  Wr(OlBuf(0), 0);
  Wr(OlSize(0), 0);
  Wr(OlParam(0), 0);
  Wr(OL_KEY_LOW, g_image.olKeyLow);
  Wr(OL_KEY_HIGH, g_image.olKeyHigh);
  Wr(OUT_BUF, g_image.outBuf);
  return pxp.virt[1];
}

// The frames go with the display: no pointer into them outlives it.
void PXP_Exit() {
  // Makes later compositions and captures return before they touch a register.
  pxp.regsVirt = nullptr;
  for (auto& v : pxp.virt) v = nullptr;
}
