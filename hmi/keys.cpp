/*
 * Queues key and touch events and hands them on one at a time. KEY_Press sorts an event into the
 * key or touch ring; KEY_Check offers the oldest key to the system key register and the oldest
 * touch entry to its callback. A new entry is filled before its write index is stored with release
 * order, and KEY_Check loads that index with acquire order, so it finds the slot complete.
 * ProgramKey turns the on/off conditions of ladder and IEC programs into the same events.
 */
#include "hmi/keys.h"

#include "core/main.h"
#include "core/plc_regs.h"
#include "ladder/logic.h"
#include "platform/system.h"
#include "platform/touch.h"

u16 KEY_key[KEY_RING];
u16 KEY_sys[KEY_RING];
std::atomic<u16> KEY_index{0}, KEY_outdex{0};
u16 KEY_state = 0;
u16 TCH_action[TCH_RING];
u16 TCH_x[TCH_RING];
u16 TCH_y[TCH_RING];
std::atomic<u16> TCH_index{0}, TCH_outdex{0};
u16 KEY_state_function_keys = 1;
u32 PressKeyimageON = 0;
u32 PressKeyimageOFF = 0;
u16 PressKeyDelay = 0, PressKeyDelayCounter = 0;
u8 PressKeyON = 0;

namespace {

// Last program-driven repeat key of each path.
u16 g_lastLadderKey = 0;
u16 g_lastIecKey = 0;

constexpr u16 KeyNext(u16 i) { return static_cast<u16>((i + 1) % KEY_RING); }
constexpr u16 TchNext(u16 i) { return static_cast<u16>((i + 1) % TCH_RING); }

// Bit of a program-driven key in the press images; 0 for keys that are not taken.
u32 KeyBit(u16 key) {
  // The bits are distinct, so holding or releasing one key leaves the others' bits in both images
  // alone.
  switch (key) {
    case 1: return 0x2;
    case 2: return 0x4;
    case 3: return 0x8;
    case 4: return 0x10;
    case 5: return 0x20;
    case 6: return 0x40;
    case 7: return 0x80;
    case 13: return 0x40000;
    case 27: return 0x1000000;
    case 28: return 0x400000;
    case 29: return 0x800000;
    case 30: return 0x100000;
    case 31: return 0x80000;
    default: return 0;
  }
}

// Enter, Escape and the arrows repeat while held; the function keys do not.
bool Repeats(u16 key) { return key == 13 || (key >= 27 && key <= 31); }

void SystemKey(u16 action) {
  if (action == 0) {
    TCH_Beep(3);
    SYS_WriteSys(3, 1);  // the system menu
    return;
  }
  // The menu request above is handled before this test and so works with keys disabled; the
  // actions below are then dropped without a beep.
  if (!SYS_KeyEnabled()) return;
  switch (action) {
    case 1:
      TCH_Beep(3);
      SYS_WriteSys(3, 21);  // touch calibration
      break;
    case 2:
      TCH_BeepEnable(1);
      TCH_Beep(3);
      SYS_WarmReset("asked by the system key");
    case 4:
      TCH_BeepEnable(1);
      TCH_Beep(3);
      SYS_VDG("asked by the system key's erase and reset");
    default: break;
  }
}

// A program-driven key held (on) or let go (off).
u8 ProgramKey(u16 key, bool on, u16& lastKey) {
  const u32 bit = KeyBit(key);
  if (!bit) return 0;
  if (on) {
    PressKeyimageON |= bit;
    // A key pressed again is no longer masked as released from the key scan.
    PressKeyimageOFF &= ~bit;
    if (!Repeats(key)) {
      KEY_Press(key, 0, 0);
      return 1;
    }
    // The old value decides, so the wrap from 0 to 65535 does no harm: the counter is reloaded
    // below. A held key is queued on the first call, again 126 calls later (delay 125), then at
    // intervals of 51 calls (delay 50).
    const u16 was = PressKeyDelayCounter;
    PressKeyDelayCounter = static_cast<u16>(was - 1);
    if (was == 0) {
      // The key number travels as x in the touch ring, because KEY_Press keeps this code out of
      // the key ring.
      KEY_Press(KEY_CODE_PROGRAM, key, 0);
      PressKeyON = 1;
      const u16 delay = (key == lastKey && PressKeyDelay) ? 50 : 125;
      PressKeyDelay = PressKeyDelayCounter = delay;
      lastKey = key;
    }
    return 1;
  }
  // Repeated calls with the condition off stop here, so one hold queues one release.
  if (!(PressKeyimageON & bit)) return 0;
  PressKeyimageON &= ~bit;
  PressKeyimageOFF |= bit;
  KEY_Press(KEY_CODE_RELEASE, 0, 0);
  // A zero delay makes the next press start with the long wait, even for the same key.
  PressKeyDelay = PressKeyDelayCounter = 0;
  return 1;
}

}  // namespace

int KEY_Init() {
  KEY_index = 0;
  KEY_outdex = 0;
  TCH_index = 0;
  TCH_outdex = 0;
  KEY_state = 0;
  // The callback is registered after the rings are cleared, so the reset cannot wipe an event it
  // has just queued.
  return TCH_Open(KEY_Press);
}

void KEY_Press(u32 code, i32 x, i32 y) {
  if (code < 256 && code != KEY_CODE_PROGRAM) {
    const u16 in = KEY_index.load(std::memory_order_relaxed);
    if (KeyNext(in) == KEY_outdex.load(std::memory_order_acquire)) {
      // Full: the release must not be lost, so it takes the newest entry's place.
      if (code == KEY_CODE_RELEASE) KEY_key[(in + KEY_RING - 1) % KEY_RING] = KEY_CODE_RELEASE;
      return;
    }
    // Applies to the system key as well as function keys. Releases pass, so a key held while the
    // gate closes can still be let go.
    if (code != KEY_CODE_RELEASE && !KEY_state_function_keys) return;
    KEY_key[in] = static_cast<u16>(code);
    KEY_sys[in] = static_cast<u16>(x);
    KEY_index.store(KeyNext(in), std::memory_order_release);
    return;
  }
  const u16 in = TCH_index.load(std::memory_order_relaxed);
  u16 at = in;
  const bool full = TchNext(in) == TCH_outdex.load(std::memory_order_acquire);
  if (full) {
    // A touch release must survive a full ring: it overwrites the newest entry and the write index
    // stays put. With in at 0 that is slot 31.
    if (code != TCH_CODE_UP) return;
    at = static_cast<u16>((in + TCH_RING - 1) % TCH_RING);
  }
  TCH_action[at] = static_cast<u16>(code);
  TCH_x[at] = static_cast<u16>(x);
  TCH_y[at] = static_cast<u16>(y);
  if (!full) TCH_index.store(TchNext(in), std::memory_order_release);
}

u32 KEY_Check(KeyCallback callback) {
  const u16 kout = KEY_outdex.load(std::memory_order_relaxed);
  if (kout != KEY_index.load(std::memory_order_acquire)) {
    const u16 k = KEY_key[kout];
    // Beep and system action happen on the first offer. A refused key stays in the ring with
    // KEY_state 1, and later calls just retry SYS_KeyPut.
    if (KEY_state == 0) {
      if (!Sys_AutoLoad) {
        if (k == KEY_CODE_SYSTEM) SystemKey(KEY_sys[kout]);
        else if (k != KEY_CODE_RELEASE) TCH_Beep(3);
      }
      if (SYS_KeyPut(static_cast<u16>(k & 0xFF))) KEY_outdex.store(KeyNext(kout), std::memory_order_release);
      else KEY_state = 1;
    } else if (SYS_KeyPut(static_cast<u16>(k & 0xFF))) {
      KEY_state = 0;
      KEY_outdex.store(KeyNext(kout), std::memory_order_release);
    }
  }
  const u16 tout = TCH_outdex.load(std::memory_order_relaxed);
  if (tout == TCH_index.load(std::memory_order_acquire)) return 0;
  // Copied out before the read index moves on, since the writer may reuse the slot after that.
  const u16 code = TCH_action[tout], x = TCH_x[tout], y = TCH_y[tout];
  TCH_outdex.store(TchNext(tout), std::memory_order_release);
  return callback ? callback(code, x, y) : 0;
}

void KEY_Flush() { KEY_outdex.store(KEY_index.load(std::memory_order_acquire), std::memory_order_release); }

void KEY_FlushTouch() { TCH_outdex.store(TCH_index.load(std::memory_order_acquire), std::memory_order_release); }

void KEY_FlushDowns() {
  const u16 in = TCH_index.load(std::memory_order_acquire);
  u16 out = TCH_outdex.load(std::memory_order_relaxed);
  // For down, down, up the front moves to the up; for downs alone it stops at the last one.
  if (TCH_Pending() <= 1 || TCH_action[out] != TCH_CODE_DOWN) return;
  while (TCH_action[out] == TCH_CODE_DOWN && TchNext(out) != in) out = TchNext(out);
  TCH_outdex.store(out, std::memory_order_release);
}

void KEY_EnableFunctionKeys() { KEY_state_function_keys = 1; }
void KEY_DisableFunctionKeys() { KEY_state_function_keys = 0; }

// The ring size is added first to keep the difference positive: write 1, read 6 gives (1 + 8 - 6)
// % 8 = 3.
u16 KEY_Pending() { return static_cast<u16>((KEY_index.load() + KEY_RING - KEY_outdex.load()) % KEY_RING); }
u16 TCH_Pending() { return static_cast<u16>((TCH_index.load() + TCH_RING - TCH_outdex.load()) % TCH_RING); }

u8 PressKeyProcess(LadderVm& vm, u8 enabled) {
  // Operands: the key number, the condition bit (one word compact, two full), and an
  // optional block announced by 1023 whose next word counts the words after those two.
  const u16 key = vm.Fetch();
  const u32 ref = RegTokLen_16b ? vm.Fetch() : vm.Fetch32();
  if (!vm.bad && vm.pc < vm.end && *vm.pc == 1023) {
    vm.Fetch();
    const u16 n = vm.Fetch();
    vm.Take(n);
  }
  // Tested after the operands are taken, so the program counter moves past them with the power
  // flow off too.
  if (vm.bad || !enabled) return 0;
  if (ref <= 1024 || ref >= 0x10030FFFu) return 0;
  u8 bit = 0;
  if (!PlcReg_Get(&bit, ref, 1)) return 0;
  return ProgramKey(key, bit != 0, g_lastLadderKey);
}

// Has its own last-key memory, but shares the press images and the repeat countdown with the
// ladder path.
u8 T5_PressKeyProcess(u16 key, u8 pressed) { return ProgramKey(key, pressed != 0, g_lastIecKey); }
