// libFuzzer target: the screen-program loader and the object manager must stay
// inside their blocks, tables and pools for any screens block, then for any
// sequence of touches, program keys and screen requests.
//   input: u16 program length L, L bytes of program, then 5-byte events
//          {op, x (u16), y (u16)}; one screen pass follows every event.
//   The program bytes are also the bitmap set's slot 0, so that picture
//   offsets of the records can name pictures inside them.
//   With bit 15 of L set (L = the low 15 bits), the program is followed by the
//   string, text-table and login blocks, each a u16 length and its bytes (the
//   payloads of download items 8, 10 and 29), before the events. Without them
//   the three blocks are empty.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/crc16.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "hmi/usrmgr.h"
#include "platform/touch.h"
#include "support/fuzz_root.h"

namespace {
// Takes a u16 length and that many bytes (as many as there are) into a block.
void TakeBlock(const u8*& p, size_t& left, u8* block, u32 room) {
  u32 n = 0;
  if (left >= 2) {
    n = LE_Get16(p);
    p += 2;
    left -= 2;
  }
  n = static_cast<u32>(std::min<size_t>({n, left, room - BLK_HDR}));
  std::memcpy(block + BLK_HDR, p, n);
  Blk_SetHeader(block, crc16(p, n), n);
  p += n;
  left -= n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  FuzzRoot_Display("screensfuzz");
  if (size < 2) return 0;
  const bool blocks = (LE_Get16(data) & 0x8000) != 0;
  u32 len = LE_Get16(data) & 0x7FFF;
  if (len > size - 2) len = static_cast<u32>(size - 2);
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  std::memset(vex_pgm_bl, 0, BLK_HDR + 0x10000 + 64);
  std::memcpy(vex_pgm_bl + BLK_HDR, data + 2, len);
  Blk_SetHeader(vex_pgm_bl, crc16(data + 2, len), len);
  std::memcpy(bmp_table, data + 2, len);
  LE_Put32(ram_map_tbl + 4, len);
  const u8* ev = data + 2 + len;
  size_t left = size - 2 - len;
  // Blocks of an earlier input never show through: what is not given is empty.
  std::memset(string_table_bl, 0, BLK_HDR + 8);
  std::memset(text_table_bl, 0, BLK_HDR + 8);
  std::memset(login_tbl, 0, BLK_HDR + 8);
  if (blocks) {
    TakeBlock(ev, left, string_table_bl, STRING_TABLE_BL_SIZE);
    TakeBlock(ev, left, text_table_bl, TEXT_TABLE_BL_SIZE);
    TakeBlock(ev, left, login_tbl, LOGIN_BL_SIZE);
  }
  PGM_Create(1);
  PGM_TheLoop();
  for (int n = 0; left >= 5 && n < 64; ++n, ev += 5, left -= 5) {
    const u16 x = LE_Get16(ev + 1), y = LE_Get16(ev + 3);
    switch (ev[0] % 8) {
      case 0: KEY_Press(0x200, x, y); break;
      case 1: KEY_Press(0x100, x, y); break;
      case 2: PressKeyON = ev[0] >> 7; KEY_Press(16, x & 31, 0); break;
      case 3: SR_Put(1, x); break;
      case 4: SR_Put(2, x); break;
      case 5: SR_Put(3, static_cast<u16>(x % 24)); break;
      case 6: PGM_SetPopupMode(static_cast<u16>(x % 3)); break;
      default: sysTic += x % 4096; break;  // time passes: refreshes, repeats, keypad time-outs
    }
    PGM_TheLoop();
  }
  PressKeyON = 0;
  OBJM_DestroyPage();
  USRMGR_logout();
  return 0;
}
