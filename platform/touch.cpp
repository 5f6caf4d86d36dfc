/*
 * Turns the function keys and the touch panel into callback codes, and runs the beeper, the screen
 * saver and the tick counters. TimerISR drives it by polling: it turns elapsed clock time into
 * ticks, scans the keys and steps the saver on the 10 ms ticks, then drains the touch events.
 * These steps share the state in T, which TCH_Open resets before it opens the device. While the
 * saver is dark a touch is not reported but asks for the light, and the key scan and the saver
 * exchange this through saverMode and saverReset.
 */
#include "platform/touch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "hmi/keys.h"
#include "platform/fpga.h"
#include "platform/imx28.h"
#include "platform/pollset.h"
#include "platform/regio.h"
#include "platform/rootpath.h"
#include "platform/ssp2_xch.h"
#include "platform/system.h"

// tchTic counts milliseconds, while sysTic and sysDTic count 10 ms steps. TCH_Open clears sysTic
// but leaves the other two running.
u32 tchTic = 0;
u32 sysTic = 0;
u32 sysDTic = 0;
u8 sysFlash = 1;
u32 BoardID = 0;
u8 Sys_ManualLoadKey = 0;
i32 PrmTbl[7] = {0, 0, 0, 0, 0, 0, 0};

namespace {

// Held in one struct so that TCH_Open can restore the defaults with a single assignment. xMax and
// yMax both at 1 mean that no raw extremes are known.
struct Touch {
  u16 releaseMode = 0, releaseCount = 5, releaseDelta = 25;
  i32 xOff = 0, xScale = 800, yOff = 0, yScale = 480, xMax = 1, yMax = 1;
  u8 beepEnable = 1;
  u16 beepCount = 0;
  u8 beepOverride = 0;
  u32 saverPreset = 0, saverTimer = 0;
  // 0 off, 1 counting down, 2 dark, 3 lit again but still swallowing input.
  u16 saverState = 0;
  u8 saverMode = 0, saverReset = 0;
  TouchCallback callback = nullptr;
  u16 touchState = 0;
  u8 sysKeyMask = 1, fkeyMask = 2;
  // keyState is 0 idle, 1 waiting for release, 2 system key held alone, 3 timing a combination.
  u8 keyState = 0, sampleIndex = 0;
  u8 samples[4] = {0, 0, 0, 0};
  u8 combo = 0;
  u16 delay = 0, hold = 0;
  u32 lastBlink = 0;
  // Touch position.
  i32 rawX = 0, rawY = 0, lastX = 0, lastY = 0, reportedX = -1, reportedY = -1;
  u16 readings = 0;
  bool pressed = false;
  bool calibrated = false;
} T;

int g_fd = -1;
u32 g_lastCall = 0, g_last10 = 0, g_last100 = 0;
bool g_first = true, g_boardIdRead = false;

constexpr u32 kBuzzerBit = 1u << 21;  // GPIO bank 0

// The set and clear registers change just the written bit, so the other pins of the bank need no
// read-modify-write.
void Buzzer(bool on) { RegIO_Write(RegBlock::Pinctrl, imx::Dout(0) + (on ? imx::SET : imx::CLR), kBuzzerBit); }

void Emit(u32 code, i32 a, i32 b) {
  if (T.callback) T.callback(code, a, b);
}

// A scale equal to the screen size makes the offset and scale step in Report neutral. 800 by 480
// stands in while the screen size is still 0.
void IdentityCalibration() {
  T.xOff = T.yOff = 0;
  T.xScale = scr_wdt ? scr_wdt : 800;
  T.yScale = scr_hgt ? scr_hgt : 480;
}

void LoadCalibration() {
  if (!SYS_ValidateParmTbl()) return;
  SYS_GetParmTbl();
  // Without both extremes the table is ignored and calibrated stays false, so a later press of the
  // system key tries again.
  if (PrmTbl[5] && PrmTbl[6]) {
    T.xOff = PrmTbl[1];
    T.yOff = PrmTbl[2];
    T.xScale = PrmTbl[3] ? PrmTbl[3] : T.xScale;
    T.yScale = PrmTbl[4] ? PrmTbl[4] : T.yScale;
    T.xMax = PrmTbl[5];
    T.yMax = PrmTbl[6];
    T.calibrated = true;
  }
}

// Raw key code (inverted low 6 bits) to key bits.
u8 KeyBits(u32 code) {
  // Code 32 is the system key, bit 0, and may pair with one other key: 33 is 32 + 1 and gives 1 |
  // 2 = 3. Pairs without it give 0.
  switch (code) {
    case 1: return 2;
    case 2: return 4;
    case 4: return 32;
    case 8: return 16;
    case 16: return 8;
    case 32: return 1;
    case 33: return 3;
    case 34: return 5;
    case 36: return 33;
    case 40: return 17;
    case 48: return 9;
    default: return 0;
  }
}

// The lowest set bit above bit 0 wins, so 0x18 gives 3. Bit 0 alone gives 0.
i32 FunctionNumber(u8 bits) {
  for (i32 k = 1; k < 8; ++k) {
    if (bits & (1u << k)) return k;
  }
  return 0;
}

void StartCombination(u8 set, u16 delay) {
  T.keyState = 3;
  T.combo = set;
  T.delay = delay;
}

// Drops a press in progress without calling the callback.
void ResetInput() {
  T.keyState = 0;
  T.touchState = 0;
  T.pressed = false;
}

void ScanKeys() {
  T.sampleIndex = static_cast<u8>((T.sampleIndex + 1) & 3);
  const u32 raw = Ssp2_Xch(0, 0, 0);
  // The board number is taken from bits 8 to 15 of the first transfer and then kept.
  if (!g_boardIdRead) {
    BoardID = (raw >> 8) & 0xFF;
    g_boardIdRead = true;
  }
  // The key lines are active low: low bits 0x3E mean code 1.
  const u32 code = ~raw & 0x3F;
  u8 cur = (code && code < 49) ? KeyBits(code) : 0;
  // The forced-off mask is applied last, so it wins over a forced-on bit.
  cur = static_cast<u8>((cur | PressKeyimageON) & ~PressKeyimageOFF);
  T.samples[T.sampleIndex] = cur;
  // Four equal samples in a row, about 40 ms, debounce a key.
  const bool stable = T.samples[0] == cur && T.samples[1] == cur && T.samples[2] == cur && T.samples[3] == cur;
  const u8 all = static_cast<u8>(T.samples[0] | T.samples[1] | T.samples[2] | T.samples[3]);
  // Tested after sampling, so the history is current when the keys are enabled again.
  if (!SYS_KeyEnabled()) return;

  // Stands before the switch, so the system key with bit 3 starts its combination even on a dark
  // screen, where other keys just wake it.
  if (T.keyState != 3 && stable && (cur & T.sysKeyMask) && (cur & 0x08)) {
    StartCombination(cur, 125);
    if (T.beepEnable) TCH_Beep(3);
    return;
  }
  switch (T.keyState) {
    case 0:
      // Uses the union of the samples, so the two keys need not go down in the same scan.
      if (all == 0x11 && S_Get(1)) SR_Put(5, 0);
      if (!stable || cur == 0) break;
      if (T.saverMode) {
        T.saverReset = 1;  // the key only wakes the screen
        break;
      }
      T.saverTimer = T.saverPreset;
      if (cur == T.sysKeyMask) {
        if (!T.calibrated) LoadCalibration();
        Emit(26, 0, 0);
        T.keyState = 2;
        T.hold = 0;
      } else if (!(cur & T.sysKeyMask)) {
        Emit(static_cast<u32>(FunctionNumber(cur)), 0, 0);
        T.keyState = 1;
      } else {
        StartCombination(cur, 125);
      }
      break;
    case 1:
      if (all == 0) {
        Emit(255, 0, 0);
        T.keyState = 0;
      }
      break;
    case 2:
      if (stable && cur == 0) {
        Emit(255, 0, 0);
        T.keyState = 0;
      } else if (stable && (cur & T.sysKeyMask) && cur != T.sysKeyMask) {
        StartCombination(cur, 125);
      } else if (cur == T.sysKeyMask && ++T.hold >= 125) {
        // Reached after about 1.25 s of holding the system key alone. Another 250 scans, about 2.5
        // s, must pass before state 3 sets BootMode.
        StartCombination(T.sysKeyMask, 250);
      }
      break;
    case 3:
      // A single differing sample cancels the combination. State 1 then waits for the release and
      // sends 255.
      if (cur != T.combo) {
        T.keyState = 1;
        break;
      }
      // A delay of 125 lets the action through on the 125th matching scan.
      if (T.delay && --T.delay) break;
      if (T.combo == T.sysKeyMask) {
        BootMode = 1;
        SR_Put(3, 22);
      } else {
        const i32 fk = FunctionNumber(static_cast<u8>(T.combo & ~T.sysKeyMask));
        if (fk == 3) Sys_ManualLoadKey = 1;
        Emit(26, fk, 0);
      }
      T.keyState = 1;
      break;
    default: T.keyState = 0; break;
  }
}

void ScreenSaver() {
  switch (T.saverState) {
    case 1:
      if (T.saverTimer) --T.saverTimer;
      if (T.saverTimer == 0) {
        T.saverMode = 1;
        SYS_BacklightRaw(0);
        ResetInput();
        T.saverState = 2;
      }
      break;
    case 2:
      if (T.saverReset) {
        T.saverReset = 0;
        SYS_BacklightRaw(SR_Get(57) & 0x7FFF);
        // Keeps saverMode set for another 125 passes, about 1.25 s, so the touch or key that woke
        // the screen does not also operate it.
        T.saverTimer = 125;
        T.saverState = 3;
      }
      break;
    case 3:
      if (T.saverTimer) --T.saverTimer;
      if (T.saverTimer == 0) {
        T.saverTimer = T.saverPreset;
        T.saverMode = 0;
        T.saverState = 1;
      }
      break;
    default: break;
  }
}

}  // namespace

void TCH_ReadPowerdown() {
  const int fd = ::open(Root_Path("/proc/powerdown").c_str(), O_RDONLY);
  if (fd < 0) return;
  u8 rec[10];
  // A short read leaves the registers as they were. A full record holds five little-endian words
  // for registers 194 to 198.
  if (::read(fd, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
    for (u32 i = 0; i < 5; ++i) SR_Put(194 + i, LE_Get16(rec + 2 * i));
  }
  ::close(fd);
}

namespace {

i32 ScreenW() { return scr_wdt ? scr_wdt : 800; }
i32 ScreenH() { return scr_hgt ? scr_hgt : 480; }

void Release() {
  // The callback hears of a release just when a position was reported before. Clearing the
  // reported position lets the next one past the movement filter.
  if (T.touchState != 0) Emit(256, T.lastX, T.lastY);
  T.touchState = 0;
  T.pressed = false;
  T.readings = 0;
  T.reportedX = T.reportedY = -1;
}

// Maps the raw position to the screen and reports it.
void Report() {
  i64 x = T.rawX, y = T.rawY;
  if (T.xMax != 1 || T.yMax != 1) {
    // Raw y grows upwards, hence the subtraction below. With extremes of 4000 on an 800 by 480
    // screen, raw (1000, 1000) becomes (200, 360).
    if (T.xMax) x = static_cast<i64>(ScreenW()) * x / T.xMax;
    if (T.yMax) y = ScreenH() - static_cast<i64>(ScreenH()) * y / T.yMax;
  }
  // Fine correction in screen units: at width 800, offset 10 and scale 780, x = 400 gives 390 *
  // 800 / 780 = 400.
  if (T.xScale) x = (x - T.xOff) * ScreenW() / T.xScale;
  if (T.yScale) y = (y - T.yOff) * ScreenH() / T.yScale;
  // The calibration's first step captures the panel's raw extreme, which lies
  // past the screen: in raw reporting without extremes such points are reported.
  const bool capture = T.releaseMode == 2 && T.xMax == 1 && T.yMax == 1;
  const bool outside = x >= ScreenW() || y >= ScreenH();
  // The 65535 limit holds in raw reporting too, because registers 171 and 172 take 16 bits.
  if (x < 0 || y < 0 || x > 65535 || y > 65535 || (outside && !capture)) {
    Release();
    return;
  }
  const i32 sx = static_cast<i32>(x), sy = static_cast<i32>(y);
  // A jump of more than 44 pixels ends the touch instead of dragging it. Positions count again
  // after the next press event.
  if (T.touchState != 0 && (std::abs(sx - T.lastX) > 44 || std::abs(sy - T.lastY) > 44)) {
    Release();
    return;
  }
  if (T.saverMode) {
    T.saverReset = 1;
    return;
  }
  T.saverTimer = T.saverPreset;
  // Small movements are dropped when both axes stay below releaseDelta, but they have already
  // restarted the saver's countdown.
  if (T.reportedX >= 0 && std::abs(sx - T.reportedX) < T.releaseDelta && std::abs(sy - T.reportedY) < T.releaseDelta)
    return;
  T.lastX = sx;
  T.lastY = sy;
  T.reportedX = sx;
  T.reportedY = sy;
  T.touchState = 3;
  SR_Put(171, static_cast<u16>(sx));
  SR_Put(172, static_cast<u16>(sy));
  Emit(512, sx, sy);
}

void TouchEvents() {
  // Nothing came in since the pass's poll: no read.
  if (g_fd < 0 || PollSet_Input(g_fd) == PollSeen::Idle) return;
  const u32 build = SYS_KernelBuildNumber();
  // Newer builds send x and y in the opposite order, and code 24 carries a pressure instead of on
  // or off.
  const bool pressureKernel = build > 3548;
  u8 buf[TOUCH_EVENT_SIZE * 16];
  for (;;) {
    const ssize_t n = ::read(g_fd, buf, sizeof buf);
    if (n < 0 && errno == EBADF) {
      // The stale descriptor leaves the poll set before the device is opened again under what may
      // be another number.
      PollSet_Remove(g_fd);
      g_fd = ::open(Root_Path("/dev/input/ts0").c_str(), O_RDONLY | O_NONBLOCK);
      if (g_fd < 0) return;
      PollSet_Add(g_fd);
      continue;
    }
    if (n <= 0) {
      PollSet_Drained(g_fd);
      return;
    }
    bool position = false;
    // Decodes complete records; a trailing fragment is dropped.
    for (ssize_t off = 0; off + static_cast<ssize_t>(TOUCH_EVENT_SIZE) <= n; off += TOUCH_EVENT_SIZE) {
      const TouchEvent e = TouchEvent_Decode(buf + off);
      // Type 3 is Linux's absolute-axis event, with code 0 for x, 1 for y and 24 for pressure.
      if (e.type != 3) continue;
      if (e.code == 0) {
        (pressureKernel ? T.rawX : T.rawY) = e.value;
        position = true;
      } else if (e.code == 1) {
        (pressureKernel ? T.rawY : T.rawX) = e.value;
        position = true;
      } else if (e.code == 24) {
        bool press;
        if (pressureKernel) {
          // The reading is weighted by the x known so far, so events must be taken in order. At
          // rawX = 300 a pressure of 50 becomes 250 and passes the default threshold of 200.
          i64 p = e.value;
          if (T.rawX < 201) p *= 10;
          else if (T.rawX <= 400) p *= 5;
          else if (T.rawX <= 800) p *= 4;
          else if (T.rawX <= 2096) p = p * 3 / 2;
          const i32 threshold = SR_Get(10) ? SR_Get(10) : 200;
          press = p > threshold;
          if (press) SR_Put(9, static_cast<u16>(p > 65535 ? 65535 : p));
        } else {
          press = e.value != 0;
        }
        if (!press) {
          // A press whose release came in the same read is reported before it ends.
          if (position && T.pressed) Report();
          T.rawX = T.rawY = 0;
          SR_Put(171, 0);
          SR_Put(172, 0);
          Release();
          position = false;
        } else {
          T.pressed = true;
        }
      }
    }
    // Reported after the batch, so several positions in one read collapse into the latest.
    if (position && T.pressed) {
      // Without extremes on an older kernel, the third reading of a touch writes 21 to register 3.
      // The count must come last in the test so that it advances under these conditions alone.
      if (!pressureKernel && T.xMax == 1 && T.yMax == 1 && T.releaseMode != 2 && ++T.readings == 3) {
        SR_Put(3, 21);
        IdentityCalibration();
      }
      Report();
    }
  }
}

}  // namespace

// Fixed 16-byte little-endian record: seconds at 0, microseconds at 4, type at 8, code at 10,
// value at 12. TouchEvent_Decode must mirror it.
void TouchEvent_Encode(const TouchEvent& e, u8* out) {
  LE_Put32(out, static_cast<u32>(e.sec));
  LE_Put32(out + 4, static_cast<u32>(e.usec));
  LE_Put16(out + 8, e.type);
  LE_Put16(out + 10, e.code);
  LE_Put32(out + 12, static_cast<u32>(e.value));
}

TouchEvent TouchEvent_Decode(const u8* in) {
  return {static_cast<i32>(LE_Get32(in)), static_cast<i32>(LE_Get32(in + 4)), LE_Get16(in + 8), LE_Get16(in + 10),
          static_cast<i32>(LE_Get32(in + 12))};
}

namespace {

// Compares device and inode, which shows whether the path now names another file. A failed stat
// counts as different.
bool SameFile(int fd, const std::string& path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

int TCH_Open(TouchCallback callback) {
  // The beep setting survives the reset of T.
  const u8 beep = T.beepEnable;
  T = Touch{};
  T.beepEnable = beep;
  IdentityCalibration();
  LoadCalibration();
  T.callback = callback;
  sysTic = 0;
  sysFlash = 1;
  // Makes TimerISR take new time bases, so the time before opening is not counted as ticks.
  g_first = true;
  // The open device stays open: closing its last reader would drop the events
  // already written to it, and a tap written just then would be lost.
  if (g_fd >= 0 && !SameFile(g_fd, Root_Path("/dev/input/ts0"))) {
    PollSet_Remove(g_fd);
    ::close(g_fd);
    g_fd = -1;
  }
  if (g_fd < 0) {
    g_fd = ::open(Root_Path("/dev/input/ts0").c_str(), O_RDONLY | O_NONBLOCK);
    PollSet_Add(g_fd);
  }
  if (g_fd < 0) std::printf("\nTouch Open Error");
  return g_fd >= 0 ? 1 : 0;
}

TouchCallback TCH_SetCallback(TouchCallback callback) {
  const TouchCallback old = T.callback;
  T.callback = callback;
  return old;
}

void TCH_Close() {
  // Removed before closing, since the system may hand the same number to another file.
  PollSet_Remove(g_fd);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  T.callback = nullptr;
}

i32 TCH_Ctrl(u32 code, i32 arg) {
  switch (code) {
    case 0: T.releaseDelta = 25; T.releaseMode = 0; T.releaseCount = 5; return 0;
    case 1: T.releaseDelta = 1; T.releaseMode = 1; T.releaseCount = 1; return 0;
    case 2:
      // Raw reporting for calibration: neutral scales and no extremes let Report pass the panel's
      // own coordinates on.
      IdentityCalibration();
      T.xMax = T.yMax = 1;
      T.releaseMode = 2;
      T.releaseCount = 5;
      T.releaseDelta = 25;
      return 0;
    case 4: T.xOff = arg; return 0;
    case 5: T.yOff = arg; return 0;
    case 6: T.xScale = arg; return 0;
    case 7: T.yScale = arg; return 0;
    case 8: return T.xOff;
    case 9: return T.yOff;
    case 10: return T.xScale;
    case 11: return T.yScale;
    case 14: return ScreenW();
    case 15: return ScreenH();
    case 16: {
      const i32 v = arg < 0 ? 0 : (arg > 5 ? 5 : arg);
      // Steps of 25 pixels: 0 and 1 both give 25, 3 gives 75, and 7 is clamped to 5 and gives 125.
      T.releaseDelta = static_cast<u16>(v == 0 ? 25 : 25 * v);
      return 0;
    }
    case 17: T.xMax = arg; return 0;
    case 18: T.yMax = arg; return 0;
    default: return 0;
  }
}

void TCH_BeepEnable(u16 on) { T.beepEnable = on ? 1 : 0; }

void TCH_Beep(u32 ticks) {
  if (!T.beepEnable) return;
  T.beepCount = static_cast<u16>(ticks);
  Buzzer(true);
}

void TCH_BeepOvrd(u16 on) {
  T.beepOverride = on ? 1 : 0;
  // Ending the override lets a beep still counting down finish.
  Buzzer(on != 0 || T.beepCount != 0);
}

void TCH_BeepStop() {
  T.beepCount = 0;
  T.beepOverride = 0;
  Buzzer(false);
}

void TCH_ScreenSaver(u16 minutes) {
  if (minutes) {
    // 6000 ticks of 10 ms make a minute.
    T.saverPreset = 6000u * minutes;
    T.saverTimer = T.saverPreset;
    T.saverState = 1;
  } else {
    T.saverState = 0;
    // Switching the saver off on a dark screen must restore the light here, as state 0 does
    // nothing.
    if (T.saverMode) SYS_BacklightRaw(SR_Get(57) & 0x7FFF);
    T.saverMode = 0;
  }
}

void TCH_TickleSaver() {
  if (T.saverMode) T.saverReset = 1;
  else T.saverTimer = T.saverPreset;
}

void TimerISR() {
  const u32 now = FPGA_GetFrt();
  if (g_first) {
    g_first = false;
    g_lastCall = g_last10 = g_last100 = now;
  }
  if (now - g_lastCall >= 10) {
    // The remainder is carried: 57 clock units count as 5 ms and leave 7 for the next call.
    const u32 ms = (now - g_lastCall) / 10;
    tchTic += ms;
    g_lastCall += ms * 10;
    if (now - g_last10 >= 100) {
      // After a gap the counters catch up by several steps, but the keys and the saver run once,
      // so their delays stretch when calls come late.
      const u32 steps = (now - g_last10) / 100;
      g_last10 += steps * 100;
      sysTic += steps;
      sysDTic += steps;
      if (sysTic - T.lastBlink > 49) {
        sysFlash ^= 1;
        T.lastBlink = sysTic;
      }
      ScanKeys();
      ScreenSaver();
      if (now - g_last100 >= 1000) {
        g_last100 = now;
        TCH_ReadPowerdown();
      }
    }
    // Counts once per call in which at least 1 ms has passed, so late calls lengthen a beep.
    if (T.beepCount && --T.beepCount == 0 && !T.beepOverride) Buzzer(false);
  }
  TouchEvents();
}

bool TCH_BuzzerOn() { return (RegIO_Read(RegBlock::Pinctrl, imx::Dout(0)) & kBuzzerBit) != 0; }
bool TCH_ScreenDark() { return T.saverMode != 0; }
u32 TCH_SaverTimer() { return T.saverTimer; }
u16 TCH_ReleaseDelta() { return T.releaseDelta; }
