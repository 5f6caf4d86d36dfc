// The pixel pipeline model: a composition runs when the start bit is written
// and reads busy for a configurable number of control reads ("pxp_busy_reads",
// default 0) or while a test holds it.
#include "sim/pxp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/rootpath.h"
#include "sim/sim.h"

namespace {

constexpr u32 CTRL = 0x000, OUT_BUF = 0x020, OUT_SIZE = 0x040, S0_BUF = 0x050, OL_KEY_LOW = 0x1A0,
              OL_KEY_HIGH = 0x1B0;
constexpr u32 kStart = 1u, kInPlace = 0x00200000u;

std::unordered_map<u32, u32> g_regs;
u32 g_busyReads = 0;
bool g_hold = false;
u32 g_compositions = 0;

struct FbMap {
  u8* base = nullptr;
  size_t len = 0;
  ino_t ino = 0;
} g_fb;

u32 Get(u32 off) {
  auto it = g_regs.find(off);
  return it == g_regs.end() ? 0 : it->second;
}

bool MapFb() {
  const std::string path = Root_Path("/dev/fb0");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return false;
  if (g_fb.base && g_fb.ino == st.st_ino && g_fb.len == static_cast<size_t>(st.st_size)) return true;
  if (g_fb.base) ::munmap(g_fb.base, g_fb.len);
  g_fb = {};
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return false;
  g_fb = {static_cast<u8*>(m), static_cast<size_t>(st.st_size), st.st_ino};
  return true;
}

// A frame by its fake physical address, with room for `bytes`.
u8* Frame(u32 phys, size_t bytes) {
  if (phys < SIM_PXP_PHYS_BASE) return nullptr;
  const size_t off = phys - SIM_PXP_PHYS_BASE;
  if (off + bytes > g_fb.len) return nullptr;
  return g_fb.base + off;
}

// RGB565 widened without replication: 0x0001 becomes 8.
u32 Widen(u16 c) { return static_cast<u32>(c >> 11) << 19 | static_cast<u32>((c >> 5) & 63) << 10 | (c & 31u) << 3; }
u16 Narrow(u32 p) { return static_cast<u16>(((p >> 19) & 31) << 11 | ((p >> 10) & 63) << 5 | ((p >> 3) & 31)); }

struct Plane {
  u8* data = nullptr;
  bool rgb565 = false;
  bool keyed = false;
  u32 Pixel(size_t i) const {
    if (rgb565) return Widen(static_cast<u16>(data[2 * i] | data[2 * i + 1] << 8));
    u32 v;
    std::memcpy(&v, data + 4 * i, 4);
    return v & 0x00FFFFFF;
  }
};

// The smallest RGB565 value whose widened value is at least `key` (0x10000: none).
u32 FirstAtLeast(u32 key) {
  u32 lo = 0, hi = 0x10000;
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (Widen(static_cast<u16>(mid)) >= key) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Every plane RGB565 (the page over the scan-out frame, the usual update, run on
// every paint on the main thread): widening and narrowing give back the same
// pixel, and widening keeps the order of pixel values, so the key becomes a range
// of RGB565 values and a plane is laid over the frame by a plain loop. Planes that
// share memory with the output go pixel by pixel, as the engine reads them.
static_assert(std::endian::native == std::endian::little, "frames hold little-endian RGB565");
void ComposeRgb565(u8* out, const u8* src, const Plane* ol, int nol, size_t n, u32 keyLow, u32 keyHigh) {
  // Keyed out: RGB565 values in [lo, hi] (an empty range when lo > hi).
  const bool keyNone = keyLow > keyHigh || keyLow > Widen(0xFFFF);
  const u32 lo = keyNone ? 1 : FirstAtLeast(keyLow);
  const u32 hi = keyNone ? 0 : (keyHigh >= Widen(0xFFFF) ? 0xFFFF : FirstAtLeast(keyHigh + 1) - 1u);
  const auto keyed = [&](u16 v) { return v >= lo && v <= hi; };
  bool apart = !src || src == out;
  for (int k = 0; k < nol && apart; ++k) apart = ol[k].data + 2 * n <= out || out + 2 * n <= ol[k].data;
  if (apart) {
    if (!src) std::memset(out, 0, 2 * n);
    for (int k = 0; k < nol; ++k) {
      const u8* d = ol[k].data;
      if (!ol[k].keyed || lo > hi) {
        std::memcpy(out, d, 2 * n);
        continue;
      }
      for (size_t i = 0; i < n; ++i) {
        u16 v;
        std::memcpy(&v, d + 2 * i, 2);
        if (!keyed(v)) std::memcpy(out + 2 * i, &v, 2);
      }
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    u16 px = 0;
    if (src) std::memcpy(&px, src + 2 * i, 2);
    for (int k = 0; k < nol; ++k) {
      u16 v;
      std::memcpy(&v, ol[k].data + 2 * i, 2);
      if (!ol[k].keyed || !keyed(v)) px = v;
    }
    std::memcpy(out + 2 * i, &px, 2);
  }
}

void Compose() {
  ++g_compositions;
  if (!MapFb()) return;
  const u32 ctrl = Get(CTRL), size = Get(OUT_SIZE);
  const u32 w = (size >> 12) & 0xFFF, h = size & 0xFFF;
  const size_t n = static_cast<size_t>(w) * h;
  if (n == 0) return;
  const u32 outPhys = Get(OUT_BUF);
  // The scan-out frame (start of the device) and format-4 outputs are RGB565.
  const bool out565 = outPhys == SIM_PXP_PHYS_BASE || ((ctrl >> 4) & 15) == 4;
  u8* out = Frame(outPhys, n * (out565 ? 2 : 4));
  if (!out) return;
  Plane src;
  if (ctrl & kInPlace) {
    src = {out, out565, false};
  } else {
    src.data = Frame(Get(S0_BUF), n * 4);
    src.rgb565 = false;
  }
  Plane ol[8];
  int nol = 0;
  for (u32 k = 0; k < 8; ++k) {
    const u32 param = Get(0x220 + 0x40 * k);
    if (!(param & 1)) continue;
    const u32 phys = Get(0x200 + 0x40 * k);
    // Pages and the scan-out frame are RGB565 (format 4); other frames 32-bit.
    const bool is565 = ((param >> 4) & 15) == 4 || phys == SIM_PXP_PHYS_BASE;
    u8* d = Frame(phys, n * (is565 ? 2 : 4));
    if (!d) continue;
    ol[nol++] = {d, is565, (param & 8) != 0};
  }
  const u32 keyLow = Get(OL_KEY_LOW) & 0x00FFFFFF, keyHigh = Get(OL_KEY_HIGH) & 0x00FFFFFF;
  bool all565 = out565 && (!src.data || src.rgb565);
  for (int k = 0; k < nol; ++k) all565 = all565 && ol[k].rgb565;
  if (all565) {
    ComposeRgb565(out, src.data, ol, nol, n, keyLow, keyHigh);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    u32 px = src.data ? src.Pixel(i) : 0;
    for (int k = 0; k < nol; ++k) {
      const u32 v = ol[k].Pixel(i);
      if (ol[k].keyed && v >= keyLow && v <= keyHigh) continue;
      px = v;
    }
    if (out565) {
      const u16 c = Narrow(px);
      out[2 * i] = static_cast<u8>(c);
      out[2 * i + 1] = static_cast<u8>(c >> 8);
    } else {
      const u32 v = 0xFF000000u | px;
      std::memcpy(out + 4 * i, &v, 4);
    }
  }
}

}  // namespace

void SimPxp_Reset() {
  g_regs.clear();
  g_busyReads = 0;
  g_hold = false;
  g_compositions = 0;
}

void SimPxp_HoldBusy(bool hold) {
  g_hold = hold;
  if (!hold) g_busyReads = 0;
}

u32 SimPxp_Compositions() { return g_compositions; }

u32 SimPxp_Read(u32 offset) {
  const u32 base = offset & ~0xFu;
  if (base != CTRL) return Get(base);
  u32 v = Get(CTRL);
  // The reset bits settle at once.
  if (g_hold) return v | kStart;
  if (g_busyReads > 0) {
    --g_busyReads;
    return v | kStart;
  }
  return v & ~kStart;
}

void SimPxp_Write(u32 offset, u32 value) {
  const u32 base = offset & ~0xFu, alias = offset & 0xF;
  u32& r = g_regs[base];
  switch (alias) {
    case 4: r |= value; break;
    case 8: r &= ~value; break;
    case 0xC: r ^= value; break;
    default: r = value; break;
  }
  if (base == CTRL) {
    // Soft reset: clock gate follows the reset bit, as the driver's wait expects.
    if (r & 0x80000000u) r |= 0x40000000u;
    if (r & kStart) {
      Compose();
      r &= ~kStart;
      g_busyReads = static_cast<u32>(Sim_ConfigInt("pxp_busy_reads", 0));
    }
  }
}

u32 SimPxp_VirtToPhys(const void* p) {
  char want[PATH_MAX];
  if (!::realpath(Root_Path("/dev/fb0").c_str(), want)) return 0xFFFFFFFF;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return 0xFFFFFFFF;
  const auto addr = reinterpret_cast<uintptr_t>(p);
  u32 result = 0xFFFFFFFF;
  char line[PATH_MAX + 128];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0, off = 0;
    char path[PATH_MAX] = {};
    if (std::sscanf(line, "%lx-%lx %*s %lx %*s %*s %4095[^\n]", &lo, &hi, &off, path) < 3) continue;
    if (addr < lo || addr >= hi || std::strcmp(path, want) != 0) continue;
    result = static_cast<u32>(SIM_PXP_PHYS_BASE + off + (addr - lo));
    break;
  }
  std::fclose(f);
  return result;
}
