// The simulated display. The controller maps the device file as it maps the
// frame buffer on the board; board-screenshot reads the visible page from it.
#include "sim/display.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/plc_regs.h"
#include "platform/rootpath.h"
#include "sim/sim.h"

namespace {

// Only the leading decimal digits count, so "800px" gives 800. An empty value, one with no digits
// or one above 65535 gives the fallback, while 0 is accepted as it stands.
unsigned ConfigNumber(const char* key, unsigned fallback) {
  const std::string v = Sim_Config(key, "");
  if (v.empty()) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (end == v.c_str() || n > 65535) return fallback;
  return static_cast<unsigned>(n);
}

// Register-file words that carry the kernel build.
constexpr u32 kBuildWordA = 54283;
constexpr u32 kBuildWordB = 54284;

}  // namespace

// The width is widened before the multiplication, so the product is formed in unsigned long. 800
// by 480 at two bytes a pixel gives 768000 bytes, and from build 32 on sixteen times that,
// 12288000.
unsigned long Sim_FbLength(unsigned width, unsigned height, unsigned build) {
  const unsigned long frame = static_cast<unsigned long>(width) * height * 2;
  return build >= 32 ? frame * 16 : frame;
}

void Sim_DisplayPrepare() {
  const unsigned w = ConfigNumber("fb_width", 800);
  const unsigned h = ConfigNumber("fb_height", 480);
  const unsigned build = ConfigNumber("kernel_build", 25);

  u8* a = &plc_reg[2 * kBuildWordA];
  u8* b = &plc_reg[2 * kBuildWordB];
  // Both words at zero count as not filled in; a build already published there wins over the
  // configured one.
  if (LE_Get16(a) == 0 && LE_Get16(b) == 0) {
    // Build 25 gives 553: 55 goes into the high byte of the first word and 3 into the second. The
    // reverse step below computes 55 * 10 + 3 - 528 = 25.
    const unsigned v = build + 528;
    LE_Put16(a, static_cast<u16>((v / 10) << 8));
    LE_Put16(b, static_cast<u16>(v % 10));
  }
  // The device is sized for the page layout of the build in force.
  const u16 inForce = static_cast<u16>((LE_Get16(a) >> 8) * 10 + LE_Get16(b) - 528);

  const std::string dev = Root_Path("/dev");
  ::mkdir(dev.c_str(), 0755);
  const std::string fb0 = Root_Path("/dev/fb0");
  const int fd = ::open(fb0.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const off_t want = static_cast<off_t>(Sim_FbLength(w, h, inForce));
    struct stat st {};
    // A file that already has the right length is left alone, so its pixels outlast a restart.
    if (::fstat(fd, &st) == 0 && st.st_size != want) {
      if (::ftruncate(fd, want) != 0) {
      }
    }
    ::close(fd);
  }
  const std::string fb = Root_Path("/dev/fb");
  struct stat lst {};
  // lstat looks at the link itself, so a link whose target is absent still counts as present. The
  // relative target resolves beside the link, whatever the root is.
  if (::lstat(fb.c_str(), &lst) != 0) {
    if (::symlink("fb0", fb.c_str()) != 0) {
    }
  }
}

int Sim_FbIoctl(int fd, unsigned long request, void* arg) {
  struct stat st {};
  // fstat serves as the test for an open descriptor, and its size becomes smem_len below.
  if (fd < 0 || ::fstat(fd, &st) != 0 || arg == nullptr) {
    errno = EBADF;
    return -1;
  }
  const unsigned w = ConfigNumber("fb_width", 800);
  const unsigned h = ConfigNumber("fb_height", 480);
  const unsigned bpp = ConfigNumber("fb_bpp", 16);
  if (request == FBIOGET_FSCREENINFO) {
    fb_fix_screeninfo fix {};
    std::memcpy(fix.id, "simfb", 6);
    fix.smem_len = static_cast<u32>(st.st_size);
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = ConfigNumber("fb_visual", FB_VISUAL_TRUECOLOR);
    // Bytes per row: 800 pixels at 16 bits give 1600.
    fix.line_length = w * bpp / 8;
    std::memcpy(arg, &fix, sizeof fix);
    return 0;
  }
  if (request == FBIOGET_VSCREENINFO) {
    fb_var_screeninfo var {};
    var.xres = var.xres_virtual = w;
    var.yres = var.yres_virtual = h;
    var.bits_per_pixel = bpp;
    // Each triple is bit offset, length and msb_right: 5-6-5 colour with red in the top bits.
    var.red = {11, 5, 0};
    var.green = {5, 6, 0};
    var.blue = {0, 5, 0};
    std::memcpy(arg, &var, sizeof var);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}
