// The user program blocks: one static block per download item, each behind an
// 8-byte header (u16 CRC-16 of the payload, u16 0, u32 payload length), their
// check at start-up and after downloads, and their defaults.
#pragma once
#include <array>

#include "core/force_table.h"
#include "core/types.h"

constexpr u32 BLK_HDR = 8;

// Block sizes (header included); the payload room is size - 8.
constexpr u32 LADDER_BL_SIZE = 4u << 20;
constexpr u32 IO_CONFIG_BL_SIZE = 0xFE000;
constexpr u32 NET_CONFIG_BL_SIZE = 4096;
constexpr u32 PROMGR_BL_SIZE = 4u << 20;
constexpr u32 SMS_BL_SIZE = 0x20000;
constexpr u32 DATALOG_BL_SIZE = 0x20000;
constexpr u32 REPORT_BL_SIZE = 0x40000;
constexpr u32 RECIPE_BL_SIZE = 0x40000;
constexpr u32 CAN2PORT_BL_SIZE = 0x20000;
constexpr u32 AUDIO_BL_SIZE = 0x40000;
constexpr u32 LOGIN_BL_SIZE = 0x10000;
constexpr u32 MQTT_BL_SIZE = 8u << 20;
constexpr u32 RETAIN_BL_SIZE = 1u << 20;
constexpr u32 VEX_PGM_BL_SIZE = 1u << 20;
constexpr u32 TEXT_TABLE_BL_SIZE = 0x7F000;
constexpr u32 STRING_TABLE_BL_SIZE = 0x7F000;
constexpr u32 FONT_TABLE_BL_SIZE = 4u << 20;
constexpr u32 FLASH_PARM_BL_SIZE = 64u << 10;
constexpr u32 BMP_SLOTS = 64;
constexpr u32 BMP_SLOT_SIZE = 0x40000;
constexpr u32 BMP_MAP_SIZE = 520;  // 64 x {u32 CRC, u32 length}, u16 CRC, u32 total at 516

// The security block and the force table live in the register file.
constexpr u32 OFS_SECURITY = 109088;
constexpr u32 SECURITY_SIZE = 80;
constexpr u32 FORCE_TABLE_SIZE = kForceTableBytes;

constexpr u32 LADDER_BL_CAPACITY = LADDER_BL_SIZE - BLK_HDR;

extern u8 ladder_bl[LADDER_BL_SIZE];
extern u8 ladder_olp[LADDER_BL_SIZE];
extern u8 io_config_bl[IO_CONFIG_BL_SIZE];
extern u8 net_config_bl[NET_CONFIG_BL_SIZE];
extern u8 promgr_table_bl[PROMGR_BL_SIZE];
extern u8 sms_table_bl[SMS_BL_SIZE];
extern u8 datalog_table[DATALOG_BL_SIZE];
extern u8 report_table[REPORT_BL_SIZE];
extern u8 recipe_tbl[RECIPE_BL_SIZE];
extern u8 can2port_tbl[CAN2PORT_BL_SIZE];
extern u8 audio_tbl[AUDIO_BL_SIZE];
extern u8 login_tbl[LOGIN_BL_SIZE];
extern u8 mqtt_tbl[MQTT_BL_SIZE];
extern u8 retain_tbl[RETAIN_BL_SIZE];
extern u8 vex_pgm_bl[VEX_PGM_BL_SIZE];
extern u8 text_table_bl[TEXT_TABLE_BL_SIZE];
extern u8 string_table_bl[STRING_TABLE_BL_SIZE];
extern u8 font_table_bl[FONT_TABLE_BL_SIZE];
extern u8 flash_parm_tbl[FLASH_PARM_BL_SIZE];
extern u8 rom_map_tbl[BMP_MAP_SIZE];
extern u8 ram_map_tbl[BMP_MAP_SIZE];
extern u8 bmp_table[BMP_SLOTS * BMP_SLOT_SIZE];
// The download-image area; the display driver's bitmap pool hands its bytes out.
constexpr u32 DNLD_IMAGE_SIZE = 6291456;
extern u8 dnld_image[DNLD_IMAGE_SIZE];
// The I/O force table the scan applies (copied from register bytes 640..).
extern u8 io_force[FORCE_TABLE_SIZE];

extern u32 NV_EditorFeatures;
extern u8 fwload_set_def;  // no register file existed: the next block check is cold
// The saved register image was unusable: the next block check starts the registers
// cold but keeps the program loaded from its files when it passes its check.
extern u8 nv_registers_lost;
// Set by nvram_init: the registers start cold (a cold start or lost registers);
// blocks defaulted because they were damaged leave the registers as they are.
extern u8 nv_registers_cold;

// Header fields of a block.
inline u16 Blk_Crc(const u8* block) { return LE_Get16(block); }
inline u32 Blk_Len(const u8* block) { return LE_Get32(block + 4); }
void Blk_SetHeader(u8* block, u16 crc, u32 length);
// True when the header's length lies in [minLen, min(maxLen, size-8)] and the
// payload's CRC-16 equals the header's.
bool Blk_Valid(const u8* block, u32 size, u32 minLen, u32 maxLen);
// A block emptied on purpose (CRC 0, length 0), not damaged: a network
// configuration block invalidated by an I/O configuration download of earlier
// firmware (not configured), or a graphics block a failed graphics check left.
inline bool Blk_Emptied(const u8* block) { return Blk_Crc(block) == 0 && Blk_Len(block) == 0; }
// A program that does not carry an item sends the empty block (up to 8 zero bytes).
inline bool Blk_EmptyItem(const u8* data, u32 len) {
  if (len > 8) return false;
  for (u32 i = 0; i < len; ++i)
    if (data[i]) return false;
  return true;
}
// The security record (item 4) as the start takes it: the passwords and each user's
// rights sit at fixed places in the whole record, so fewer bytes would leave the rest
// of the record as the last download left it. True, or false with `why` in words.
bool Security_ItemWhole(const u8* data, u32 len, char* why, u32 whySize);

// Writes into a program block (flash-write semantics: 16-bit units, an odd
// length padded with one 0xFF) or copies into ordinary memory. Returns false
// when the write would leave the destination block.
bool nv_write(u8* dest, const void* src, u32 length);
// The block (start and size) that contains `p`, or false.
bool nv_block_of(const u8* p, u8** start, u32* size);
u32 nv_get_features();

// The stored program's blocks, one row each: the ladder block ("ladder.pgm"), then
// the blocks of "config.pgm" in the order the file holds them. The load, the block
// check, the defaults, the mirrored registers and the console's names all read it.
enum class BlockKind : u8 {
  Ladder,     // the ladder program, a file of its own
  Program,    // always checked; its small default when damaged
  Security,   // kept in the register file; stored as a length and CRC word, then its bytes
  Graphics,   // checked by the graphics check; left empty (length and CRC 0) when damaged
  Bitmaps,    // the bitmap directory, then the bitmap bytes it counts
  Optional,   // checked when the feature word names it (or always); the 8-byte default
  Unchecked,  // stored and loaded, never checked: nothing keeps its CRC
};
struct StoredBlock {
  const char* name;  // as the console names it
  int item;          // the download item that brings it; -1: none
  BlockKind kind;
  u8* block;         // null: the security block (register bytes OFS_SECURITY..)
  u32 size;
  u32 minLen, maxLen;  // the check's length range
  u32 features;        // Optional: the feature bits that have it checked (0: always)
  u32 srLen, srCrc;    // its mirrored length and CRC registers (0: none)
  bool mayBeEmptied;   // stored emptied (CRC 0, length 0) on purpose, not damaged
};
constexpr u32 STORED_BLOCKS = 20;
extern const std::array<StoredBlock, STORED_BLOCKS> kStoredBlocks;
// The largest "config.pgm" the controller writes: every block of it at its fullest.
u64 nv_config_file_max();
// The rows the check and the defaults name one by one.
enum StoredRow : u32 { ROW_LADDER, ROW_IO_CONFIG, ROW_NET_CONFIG, ROW_SECURITY, ROW_SCREENS, ROW_BITMAPS, ROW_STRINGS,
                       ROW_TEXTS, ROW_FONTS, ROW_PROTOCOLS, ROW_SMS };
constexpr u32 StoredBit(u32 row) { return 1u << row; }
// Sets row `row`'s mirrored length and CRC registers (item 0's %SR11..12 and %SR23,
// ...) from its block as it now holds; the bitmaps' from their directory. A row
// without a block or mirrors is left alone.
void nv_mirror_row(u32 row);

// Rows of kStoredBlocks (StoredBit) that the load of the stored files replaced by
// their defaults since the last block check. The next block check counts each of
// them it checks, still holding its default, as failed (a program fault, as for
// damage the check finds itself), has them stored as defaults, and clears this.
extern u32 nv_load_defaulted;
// Rows of kStoredBlocks whose block the last nvram_init's check found failing (not
// as the load left them) and replaced by their defaults.
extern u32 nv_check_defaulted;
// Sets row `row`'s block to its default as a program that does not carry it has it:
// whole, passing the block check (the graphics too, unlike a failed check's).
void nv_whole_default_row(u32 row);
// Replaces row `row`'s block, which could not be loaded whole or was loaded
// damaged, by its default as the block check would (a graphics block by the empty
// one of a failed graphics check), and adds the row to nv_load_defaulted.
void nv_default_row(u32 row);
// The bitmap directory and every bitmap it describes pass their check.
bool nv_bitmaps_valid();
// The bitmap directory as a failed graphics check left it (no bitmaps).
bool nv_bitmaps_emptied();

// Checks every block; replaces each damaged one by its default. Non-zero when
// blocks were defaulted and must be saved (nv_registers_cold says whether the
// registers start cold too).
int nvram_init(int cold, int keepProgram, int graphicsDefault);
