// STAND-IN: the key handling replaces these (KEY_Init, KEY_Flush, KEY_Check, KEY_FlushTouch).
#include "hmi/keys.h"
#include "platform/touch.h"

// STAND-IN: KEY_Press(u32 code, i32 a, i32 b), PressKeyimageON, PressKeyimageOFF and
// the key and touch rings come with the screen objects; here KEY_Init registers
// KEY_Press with the touch driver and the last events are kept in a small ring.
u32 PressKeyimageON = 0;
u32 PressKeyimageOFF = 0;
KeyEvent KEY_Ring[32];
u32 KEY_RingCount = 0;
u8 PressKeyON = 0;
static u32 g_touchOut = 0;
void KEY_Press(u32 code, i32 a, i32 b) { KEY_Ring[KEY_RingCount++ % 32] = {code, a, b}; }
void KEY_Init() { TCH_Open(KEY_Press); }
void KEY_Flush() {}
// Touches (codes 16 and 256 up) are handed to the callback one at a time, oldest first.
u32 KEY_Check(KeyCallback callback) {
  while (g_touchOut != KEY_RingCount) {
    if (KEY_RingCount - g_touchOut > 32) g_touchOut = KEY_RingCount - 32;
    const KeyEvent e = KEY_Ring[g_touchOut++ % 32];
    if (e.code == 16 || e.code >= 256) return callback ? callback(e.code, e.a, e.b) : 0;
  }
  return 0;
}
void KEY_FlushTouch() { g_touchOut = KEY_RingCount; }
void KEY_EnableFunctionKeys() {}
void KEY_DisableFunctionKeys() {}
