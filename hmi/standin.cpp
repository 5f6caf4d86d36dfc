// STAND-IN: the HMI screen objects replace these (KEY_Init, KEY_Flush, OBJM_DestroyPage).
#include "hmi/keys.h"
#include "platform/touch.h"
#include "hmi/objm.h"

u8 openPageExec = 0;
u32 ISRCountOnOpenPage = 0;

// STAND-IN: KEY_Press(u32 code, i32 a, i32 b), PressKeyimageON, PressKeyimageOFF and
// the key and touch rings come with the screen objects; here KEY_Init registers
// KEY_Press with the touch driver and the last events are kept in a small ring.
u32 PressKeyimageON = 0;
u32 PressKeyimageOFF = 0;
KeyEvent KEY_Ring[32];
u32 KEY_RingCount = 0;
void KEY_Press(u32 code, i32 a, i32 b) { KEY_Ring[KEY_RingCount++ % 32] = {code, a, b}; }
void KEY_Init() { TCH_Open(KEY_Press); }
void KEY_Flush() {}
void OBJM_DestroyPage() {}
