// Field editors: change a field's value one key at a time.
#pragma once
#include "hmi/fields.h"

// Key codes from the keypads.
enum : u8 {
  FKEY_BACKSPACE = 8,
  FKEY_ENTER = 13,
  FKEY_SIGN = 14,
  FKEY_POINT = 15,
  FKEY_0 = 16,
  FKEY_9 = 25,
  FKEY_ESCAPE = 27,
  FKEY_LEFT = 28,
  FKEY_RIGHT = 29,
  FKEY_UP = 30,
  FKEY_DOWN = 31,
  FKEY_SPACE = 32,
  FKEY_CAPS = 253,
  FKEY_SHIFT = 254,
  FKEY_RELEASE = 255,
};

// Results of every editor.
enum : u32 { FED_IGNORED = 0, FED_ENTER = 1, FED_ESCAPE = 2, FED_CHANGED = 3, FED_FULL = 4 };

// Shift and caps lock, shared by all fields.
extern u8 sft_key;
extern u8 caps_key;
extern const u8 ext_key[13][10];
extern const char shift_codes[11];
// Row of the translation table for a kind (0-18), key code 1-56 at index key - 1.
const u8* FLD_KeyRow(u8 kind);

// Rewrites the key in place (0 = refused); 1 a new key, 0 a repeat of a
// multi-tap key (replace the last character) or a refused key.
u32 KeyFilter(u8 state[2], u8* key, u8 kind);

u32 FLD_NumEdit(FCB* f, u32* value, u8 key);
u32 FLD_FloatEdit(FCB* f, u32* value, u8 key);
u32 FLD_LrealEdit(FCB* f, double* value, u8 key);
u32 FLD_EnumEdit(FCB* f, u32* value, u8 key);
u32 FLD_LitEdit(FCB* f, u8 key);
u32 FLD_IPEdit(FCB* f, u32* value, u8 key);
u32 FLD_TimeEdit(FCB* f, u8 time[6], u8 key);
u32 FLD_SecTimeEdit(FCB* f, u32* value, u8 key);
u32 FLD_BarEdit(FCB* f, u32* value, u8 key);
u32 FLD_GrafEdit(FCB* f, u32* value, u8 key);
