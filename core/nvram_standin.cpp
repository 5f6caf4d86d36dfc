#include "core/nvram.h"

// STAND-IN: the program-block check (nvram_init, crc16, the block defaults) replaces
// this file; the ladder block starts as a two-byte program holding END.
alignas(4) u8 ladder_bl[8 + LADDER_BL_CAPACITY] = {0, 0, 0, 0, 2, 0, 0, 0, 9, 0};
u16* ladder = reinterpret_cast<u16*>(ladder_bl + 8);
u32 NV_EditorFeatures = 0;

// Feature word: when the last payload byte is below 254, the 32-bit word that
// starts 9 bytes before the end of the payload; otherwise 0.
u32 nv_get_features() {
  const u32 len = LE_Get32(ladder_bl + 4);
  if (len < 9 || len > LADDER_BL_CAPACITY) return 0;
  const u8* payload = ladder_bl + 8;
  if (payload[len - 1] >= 254) return 0;
  return LE_Get32(payload + len - 9);
}
