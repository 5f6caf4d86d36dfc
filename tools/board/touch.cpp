// Touch: 16-byte input events (32-bit target layout) into "/dev/input/ts0": `touch`
// sends raw panel values, `tap` a press and release at a screen pixel, turned into
// the raw values that the controller's calibration maps to that pixel.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tools/board/board.h"

namespace {

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// {i32 sec, i32 usec, u16 type, u16 code, i32 value}, little-endian.
void Event(std::vector<uint8_t>* out, uint16_t type, uint16_t code, int32_t value) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  uint8_t e[16];
  Put32(e, static_cast<uint32_t>(tv.tv_sec));
  Put32(e + 4, static_cast<uint32_t>(tv.tv_usec));
  e[8] = static_cast<uint8_t>(type);
  e[9] = static_cast<uint8_t>(type >> 8);
  e[10] = static_cast<uint8_t>(code);
  e[11] = static_cast<uint8_t>(code >> 8);
  Put32(e + 12, static_cast<uint32_t>(value));
  out->insert(out->end(), e, e + 16);
}

// The last value of a board.conf key (the last line for a key wins).
long ConfNumber(const char* key, long fallback) {
  std::ifstream in(BoardPath("/sim/board.conf"));
  std::string line, k = std::string(key) + "=";
  long v = fallback;
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0) v = std::strtol(line.c_str() + k.size(), nullptr, 0);
  return v;
}

// What the controller's touch driver does with a raw position: its calibration
// (mnt/cfg/cal.dta: raw extremes, offsets, scales) or, without one, raw = pixel.
struct Panel {
  long w = 800, h = 480;
  long xOff = 0, yOff = 0, xScale = 800, yScale = 480, xMax = 1, yMax = 1;
  bool calibrated = false;
  bool pressureKernel = false;  // newer kernels report x first

  Panel() {
    w = ConfNumber("fb_width", 800);
    h = ConfNumber("fb_height", 480);
    xScale = w;
    yScale = h;
    pressureKernel = ConfNumber("kernel_build", 25) > 3548;
    std::ifstream in(BoardPath("/mnt/cfg/cal.dta"), std::ios::binary);
    uint8_t b[24];
    if (!in.read(reinterpret_cast<char*>(b), 24)) return;
    auto v = [&](int i) {
      return static_cast<long>(static_cast<int32_t>(b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 |
                                                    static_cast<uint32_t>(b[4 * i + 3]) << 24));
    };
    // The file's order: x and y extremes, x and y offsets, x and y scales.
    if (!v(0) || !v(1)) return;
    xMax = v(0), yMax = v(1), xOff = v(2), yOff = v(3);
    if (v(4)) xScale = v(4);
    if (v(5)) yScale = v(5);
    calibrated = true;
  }
  long ScreenX(long raw) const {
    long long x = raw;
    if (xMax != 1 || yMax != 1) x = xMax ? static_cast<long long>(w) * x / xMax : x;
    return xScale ? static_cast<long>((x - xOff) * w / xScale) : static_cast<long>(x);
  }
  long ScreenY(long raw) const {
    long long y = raw;
    if (xMax != 1 || yMax != 1) y = yMax ? h - static_cast<long long>(h) * y / yMax : y;
    return yScale ? static_cast<long>((y - yOff) * h / yScale) : static_cast<long>(y);
  }
};

// The raw value (0..65535) whose screen value is `target`: the middle of the run of
// raw values that map to it; -1 when none does.
long Inverse(const std::function<long(long)>& f, long target) {
  const bool up = f(65535) >= f(0);
  auto before = [&](long raw, long t) { return up ? f(raw) < t : f(raw) > t; };
  auto first = [&](long t) {  // the first raw value not before t
    long lo = 0, hi = 65536;
    while (lo < hi) {
      const long mid = (lo + hi) / 2;
      if (before(mid, t)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const long a = first(target), b = first(up ? target + 1 : target - 1);
  if (a > 65535 || f(a) != target || b <= a) return -1;
  return (a + b - 1) / 2;
}

int Send(const std::vector<uint8_t>& ev, const char* what) {
  const int fd = ::open(BoardPath("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "board: %s: the controller does not have the touch device open (is it running?)\n", what);
    return 1;
  }
  const bool ok = ::write(fd, ev.data(), ev.size()) == static_cast<ssize_t>(ev.size());
  ::close(fd);
  return ok ? 0 : BoardFail("touch: write failed");
}

bool Whole(const char* s, long* v) {
  char* end = nullptr;
  *v = std::strtol(s, &end, 10);
  return *s && !*end;
}

}  // namespace

int Cmd_Touch(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "up") != 0))
    return BoardFail("touch RAW1 RAW2 [up]   (raw panel values; board tap X Y takes screen pixels)");
  long a = 0, b = 0;
  if (!Whole(argv[1], &a)) return BoardFail("touch: X must be a number");
  if (!Whole(argv[2], &b)) return BoardFail("touch: Y must be a number");
  if (a < 0 || b < 0 || a > 65535 || b > 65535)
    return BoardFail("touch: a raw value outside the panel (0..65535); board tap X Y takes screen pixels");
  const bool up = argc == 4;
  const Panel p;
  // The order the driver reads the two values in depends on the kernel.
  const long rawX = p.pressureKernel ? a : b, rawY = p.pressureKernel ? b : a;
  const long sx = p.ScreenX(rawX), sy = p.ScreenY(rawY);
  if (sx < 0 || sy < 0 || sx >= p.w || sy >= p.h)
    std::fprintf(stderr,
                 "board: note: raw %ld %ld is screen %ld,%ld, outside the %ld x %ld screen: the controller ignores it "
                 "except while the calibration page takes the panel's corner (board tap X Y takes screen pixels)\n",
                 a, b, sx, sy, p.w, p.h);
  std::vector<uint8_t> ev;
  Event(&ev, 3, 0, static_cast<int32_t>(a));
  Event(&ev, 3, 1, static_cast<int32_t>(b));
  Event(&ev, 3, 24, up ? 0 : 1000);
  Event(&ev, 0, 0, 0);
  return Send(ev, "touch");
}

int Cmd_Tap(int argc, char** argv) {
  if (argc != 3) return BoardFail("tap X Y   (a press and release at screen pixel X,Y)");
  long x = 0, y = 0;
  if (!Whole(argv[1], &x) || !Whole(argv[2], &y)) return BoardFail("tap: X and Y must be whole numbers (screen pixels)");
  const Panel p;
  if (x < 0 || y < 0 || x >= p.w || y >= p.h) {
    std::fprintf(stderr, "board: tap: %ld,%ld lies outside the %ld x %ld screen (x 0..%ld, y 0..%ld)\n", x, y, p.w,
                 p.h, p.w - 1, p.h - 1);
    return 1;
  }
  const long rawX = Inverse([&](long r) { return p.ScreenX(r); }, x);
  const long rawY = Inverse([&](long r) { return p.ScreenY(r); }, y);
  if (rawX < 0 || rawY < 0) {
    std::fprintf(stderr, "board: tap: the panel's calibration (mnt/cfg/cal.dta) reaches no raw value for %ld,%ld\n", x, y);
    return 1;
  }
  std::vector<uint8_t> ev;
  Event(&ev, 3, 0, static_cast<int32_t>(p.pressureKernel ? rawX : rawY));
  Event(&ev, 3, 1, static_cast<int32_t>(p.pressureKernel ? rawY : rawX));
  Event(&ev, 3, 24, 1000);
  Event(&ev, 0, 0, 0);
  Event(&ev, 3, 24, 0);
  Event(&ev, 0, 0, 0);
  if (const int rc = Send(ev, "tap")) return rc;
  std::printf("tapped %ld,%ld (raw %ld %ld%s)\n", x, y, p.pressureKernel ? rawX : rawY, p.pressureKernel ? rawY : rawX,
              p.calibrated ? ", through the calibration" : "");
  return 0;
}
