#include "core/nvram.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/bkuprstr.h"
#include "core/crc16.h"
#include "core/item_default.h"
#include "core/plc.h"
#include "core/plc_regs.h"

alignas(8) u8 ladder_bl[LADDER_BL_SIZE];
u8 ladder_olp[LADDER_BL_SIZE];
u8 io_config_bl[IO_CONFIG_BL_SIZE];
u8 net_config_bl[NET_CONFIG_BL_SIZE];
u8 promgr_table_bl[PROMGR_BL_SIZE];
u8 sms_table_bl[SMS_BL_SIZE];
u8 datalog_table[DATALOG_BL_SIZE];
u8 report_table[REPORT_BL_SIZE];
u8 recipe_tbl[RECIPE_BL_SIZE];
u8 can2port_tbl[CAN2PORT_BL_SIZE];
u8 audio_tbl[AUDIO_BL_SIZE];
u8 login_tbl[LOGIN_BL_SIZE];
u8 mqtt_tbl[MQTT_BL_SIZE];
u8 retain_tbl[RETAIN_BL_SIZE];
u8 vex_pgm_bl[VEX_PGM_BL_SIZE];
alignas(16) u8 dnld_image[DNLD_IMAGE_SIZE];
u8 text_table_bl[TEXT_TABLE_BL_SIZE];
u8 string_table_bl[STRING_TABLE_BL_SIZE];
u8 font_table_bl[FONT_TABLE_BL_SIZE];
u8 flash_parm_tbl[FLASH_PARM_BL_SIZE];
u8 rom_map_tbl[BMP_MAP_SIZE];
u8 ram_map_tbl[BMP_MAP_SIZE];
u8 bmp_table[BMP_SLOTS * BMP_SLOT_SIZE];
u8 io_force[FORCE_TABLE_SIZE];

u32 NV_EditorFeatures = 0;
u8 fwload_set_def = 0;
u8 nv_registers_lost = 0;
u8 nv_registers_cold = 0;
u32 nv_load_defaulted = 0;
u32 nv_check_defaulted = 0;

constexpr std::array<StoredBlock, STORED_BLOCKS> kStoredBlocks = {{
    {"ladder", 0, BlockKind::Ladder, ladder_bl, LADDER_BL_SIZE, 1, 0x200000, 0, 11, 23, false},
    {"I/O configuration", 5, BlockKind::Program, io_config_bl, IO_CONFIG_BL_SIZE, 1, 0x7F000, 0, 17, 26, false},
    // Earlier firmware stored it emptied after an I/O configuration download (not configured).
    {"network configuration", 6, BlockKind::Program, net_config_bl, NET_CONFIG_BL_SIZE, 1, 4096, 0, 19, 27, true},
    {"security", 4, BlockKind::Security, nullptr, SECURITY_SIZE, 1, SECURITY_SIZE, 0, 21, 28, false},
    // A failed graphics check leaves the graphics blocks emptied.
    {"screens", 7, BlockKind::Graphics, vex_pgm_bl, VEX_PGM_BL_SIZE, 1, 0x100000, 0, 113, 125, true},
    {"bitmaps", 9, BlockKind::Bitmaps, rom_map_tbl, BMP_MAP_SIZE, 1, 0x1000000, 0, 117, 127, true},
    {"strings", 8, BlockKind::Graphics, string_table_bl, STRING_TABLE_BL_SIZE, 1, 0x7F000, 0, 115, 126, true},
    {"text tables", 10, BlockKind::Graphics, text_table_bl, TEXT_TABLE_BL_SIZE, 1, 0x7F000, 0, 119, 128, true},
    {"fonts", 11, BlockKind::Graphics, font_table_bl, FONT_TABLE_BL_SIZE, 1, 0x400000, 0, 121, 129, true},
    {"protocol drivers", 20, BlockKind::Optional, promgr_table_bl, PROMGR_BL_SIZE, 1, 0x400000, 0x01, 123, 130, false},
    {"SMS", 21, BlockKind::Optional, sms_table_bl, SMS_BL_SIZE, 1, 0x20000, 0x02, 143, 147, false},
    {"data log", 22, BlockKind::Optional, datalog_table, DATALOG_BL_SIZE, 1, 0x20000, 0x04, 145, 0, false},
    {"flash parameters", -1, BlockKind::Unchecked, flash_parm_tbl, FLASH_PARM_BL_SIZE, 0, 0, 0, 0, 0, false},
    {"report", 24, BlockKind::Optional, report_table, REPORT_BL_SIZE, 1, 0x40000, 0x10, 0, 0, false},
    {"recipe", 25, BlockKind::Optional, recipe_tbl, RECIPE_BL_SIZE, 1, 0x40000, 0x20, 0, 0, false},
    {"second CAN port", 27, BlockKind::Optional, can2port_tbl, CAN2PORT_BL_SIZE, 0, 0x20000, 0, 0, 0, false},
    {"audio", 28, BlockKind::Optional, audio_tbl, AUDIO_BL_SIZE, 1, 0x40000, 0x40, 0, 0, false},
    {"login", 29, BlockKind::Optional, login_tbl, LOGIN_BL_SIZE, 1, 0x10000, 0x80, 0, 0, false},
    {"MQTT", 33, BlockKind::Optional, mqtt_tbl, MQTT_BL_SIZE, 1, 0x800000, 0x80 | 0x10, 0, 0, false},
    {"retain variables", 34, BlockKind::Optional, retain_tbl, RETAIN_BL_SIZE, 1, 0x100000, 0x100, 0, 0, false},
}};
static_assert(kStoredBlocks[ROW_LADDER].block == ladder_bl && kStoredBlocks[ROW_IO_CONFIG].block == io_config_bl &&
              kStoredBlocks[ROW_NET_CONFIG].block == net_config_bl && kStoredBlocks[ROW_SECURITY].block == nullptr &&
              kStoredBlocks[ROW_SCREENS].block == vex_pgm_bl && kStoredBlocks[ROW_BITMAPS].block == rom_map_tbl &&
              kStoredBlocks[ROW_STRINGS].block == string_table_bl && kStoredBlocks[ROW_TEXTS].block == text_table_bl &&
              kStoredBlocks[ROW_FONTS].block == font_table_bl && kStoredBlocks[ROW_PROTOCOLS].block == promgr_table_bl &&
              kStoredBlocks[ROW_SMS].block == sms_table_bl);

constexpr u64 ConfigFileMax() {
  u64 n = 0;
  for (const StoredBlock& b : kStoredBlocks) {
    switch (b.kind) {
      case BlockKind::Ladder: break;  // a file of its own
      case BlockKind::Security: n += 4 + SECURITY_SIZE; break;
      case BlockKind::Bitmaps: n += BMP_MAP_SIZE + u64{BMP_SLOTS} * BMP_SLOT_SIZE; break;
      default: n += b.size; break;
    }
  }
  return n;
}
// The largest bitmaps item a download takes fits with every other block.
static_assert(ConfigFileMax() > u64{BMP_SLOTS} * BMP_SLOT_SIZE + MQTT_BL_SIZE);

u64 nv_config_file_max() { return ConfigFileMax(); }

namespace {

// Stored defaults: an END-only ladder program and empty configurations, the bytes
// `proglink clear` sends for the same items.
constexpr const u8* ladder_default = kLadderDefault;
constexpr const u8* io_config_default = kIoConfigDefault;
constexpr const u8* net_config_default = kNetConfigDefault;
constexpr const u8* security_default = kSecurityDefault;
constexpr const u8* graph_default = kEmptyBlockDefault;
static_assert(sizeof kSecurityDefault == SECURITY_SIZE && sizeof kForcesDefault <= FORCE_TABLE_SIZE);

struct StaticBlock {
  u8* start;
  u32 size;
};
const std::array<StaticBlock, 22> kBlocks = {{
    {ladder_bl, LADDER_BL_SIZE},         {ladder_olp, LADDER_BL_SIZE},
    {io_config_bl, IO_CONFIG_BL_SIZE},   {net_config_bl, NET_CONFIG_BL_SIZE},
    {promgr_table_bl, PROMGR_BL_SIZE},   {sms_table_bl, SMS_BL_SIZE},
    {datalog_table, DATALOG_BL_SIZE},    {report_table, REPORT_BL_SIZE},
    {recipe_tbl, RECIPE_BL_SIZE},        {can2port_tbl, CAN2PORT_BL_SIZE},
    {audio_tbl, AUDIO_BL_SIZE},          {login_tbl, LOGIN_BL_SIZE},
    {mqtt_tbl, MQTT_BL_SIZE},            {retain_tbl, RETAIN_BL_SIZE},
    {vex_pgm_bl, VEX_PGM_BL_SIZE},       {text_table_bl, TEXT_TABLE_BL_SIZE},
    {string_table_bl, STRING_TABLE_BL_SIZE}, {font_table_bl, FONT_TABLE_BL_SIZE},
    {flash_parm_tbl, FLASH_PARM_BL_SIZE}, {rom_map_tbl, BMP_MAP_SIZE},
    {ram_map_tbl, BMP_MAP_SIZE},         {bmp_table, BMP_SLOTS * BMP_SLOT_SIZE},
}};

// Sets a block to `data` with its header and the mirrored registers.
void SetBlock(u8* block, u32 size, const u8* data, u32 len, u32 srLen = 0, u32 srCrc = 0) {
  // Only the header and the new payload are written: the length says where the
  // block's data ends.
  std::memset(block, 0xFF, std::min<u32>(size, 1024));
  std::memcpy(block + BLK_HDR, data, len);
  const u16 crc = crc16(data, len);
  Blk_SetHeader(block, crc, len);
  if (srLen) SR_Put32(srLen, len);
  if (srCrc) SR_Put(srCrc, crc);
}

// The default of a Ladder, Program or Optional row.
struct Default {
  const u8* data;
  u32 len;
};
Default DefaultOf(u32 row) {
  switch (row) {
    case ROW_LADDER: return {ladder_default, sizeof kLadderDefault};
    case ROW_IO_CONFIG: return {io_config_default, sizeof kIoConfigDefault};
    case ROW_NET_CONFIG: return {net_config_default, sizeof kNetConfigDefault};
    default: return {graph_default, sizeof kEmptyBlockDefault};
  }
}

// A Ladder, Program or Optional row as its default, with its mirrored registers.
void DefaultRow(u32 row) {
  const StoredBlock& b = kStoredBlocks[row];
  const Default d = DefaultOf(row);
  SetBlock(b.block, b.size, d.data, d.len, b.srLen, b.srCrc);
}

// The block is one the load replaced by its default, and nothing wrote it since.
bool LoadDefaulted(u32 row) {
  const u8* block = kStoredBlocks[row].block;
  const Default d = DefaultOf(row);
  return (nv_load_defaulted & StoredBit(row)) && Blk_Len(block) == d.len && Blk_Crc(block) == crc16(d.data, d.len);
}

bool OptionalChecked(const StoredBlock& b, u32 features) { return !b.features || (features & b.features); }

// Length and CRC of data held in the register file against their mirrors.
bool RegHeldValid(const u8* data, u32 room, u32 srLen, u32 srCrc) {
  const u32 len = SR_Get32(srLen);
  return len >= 1 && len <= room && crc16(data, len) == SR_Get(srCrc);
}

void DefaultForces() {
  S_Put(12, false);
  std::memcpy(&plc_reg[OFS_FORCE], kForcesDefault, sizeof kForcesDefault);
  SR_Put32(15, sizeof kForcesDefault);
  SR_Put(25, crc16(&plc_reg[OFS_FORCE], sizeof kForcesDefault));
  std::memcpy(io_force, &plc_reg[OFS_FORCE], FORCE_TABLE_SIZE);
}

void DefaultSecurity() {
  std::memcpy(&plc_reg[OFS_SECURITY], security_default, SECURITY_SIZE);
  SR_Put32(21, SECURITY_SIZE);
  SR_Put(28, crc16(security_default, SECURITY_SIZE));
}

// Checks the program blocks one by one and replaces each damaged one by its
// default, so that a damaged block costs that block only; true when any was.
bool RepairProgram() {
  bool failed = false;
  auto check = [&](u32 row) {
    const StoredBlock& b = kStoredBlocks[row];
    const bool valid = Blk_Valid(b.block, b.size, b.minLen, b.maxLen) || (b.mayBeEmptied && Blk_Emptied(b.block));
    if (!valid || LoadDefaulted(row)) {
      if (!valid) nv_check_defaulted |= StoredBit(row);
      DefaultRow(row);
      failed = true;
    }
  };
  check(ROW_IO_CONFIG);
  check(ROW_LADDER);
  check(ROW_NET_CONFIG);
  std::memcpy(io_force, &plc_reg[OFS_FORCE], FORCE_TABLE_SIZE);
  if (!RegHeldValid(io_force, FORCE_TABLE_SIZE, 15, 25)) {
    DefaultForces();
    failed = true;
  }
  if (!RegHeldValid(&plc_reg[OFS_SECURITY], SECURITY_SIZE, 21, 28)) {
    DefaultSecurity();
    failed = true;
  }
  const u32 features = nv_get_features();
  for (u32 row = 0; row < STORED_BLOCKS; ++row) {
    if (kStoredBlocks[row].kind == BlockKind::Optional && OptionalChecked(kStoredBlocks[row], features)) check(row);
  }
  return failed;
}

void DefaultProgram() {
  DefaultRow(ROW_LADDER);
  DefaultRow(ROW_IO_CONFIG);
  DefaultRow(ROW_NET_CONFIG);
  DefaultForces();
  DefaultSecurity();
  for (u32 row = 0; row < STORED_BLOCKS; ++row)
    if (kStoredBlocks[row].kind == BlockKind::Optional) DefaultRow(row);
  NV_EditorFeatures = nv_get_features();
}

// After the registers were lost: the mirrors of the loaded blocks are taken from
// their headers again; the force table, kept only in the registers, is lost with
// them, and so is a security block the program files did not hold.
void RebuildMirrors() {
  // The register image saved next carries the marker: a later start finds it warm.
  std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
  for (u32 row = 0; row < STORED_BLOCKS; ++row) nv_mirror_row(row);
  std::memset(&plc_reg[OFS_FORCE], 0, FORCE_TABLE_SIZE);
  SR_Put32(15, 4);
  SR_Put(25, crc16(&plc_reg[OFS_FORCE], 4));
  if (!RegHeldValid(&plc_reg[OFS_SECURITY], SECURITY_SIZE, 21, 28)) {
    std::memcpy(&plc_reg[OFS_SECURITY], security_default, SECURITY_SIZE);
    SR_Put32(21, SECURITY_SIZE);
    SR_Put(28, crc16(security_default, SECURITY_SIZE));
  }
}

// Graphics parts, checked and defaulted one by one (StoredBit of their rows).
constexpr u32 G_ALL = StoredBit(ROW_SCREENS) | StoredBit(ROW_BITMAPS) | StoredBit(ROW_STRINGS) | StoredBit(ROW_TEXTS) |
                      StoredBit(ROW_FONTS);

// The directory a download leaves when it names no bitmap (`clear 9`, a clone or a
// folder without bitmaps): every slot emptied (8 zero bytes and their CRC), no bitmap
// byte stored, and the directory's own CRC over its entries.
bool NoBitmapNamed() {
  if (LE_Get16(rom_map_tbl + 512) != crc16(rom_map_tbl, 512)) return false;
  const u8 zeros[8] = {};
  const u32 emptied = crc16(zeros, sizeof zeros);
  for (u32 k = 0; k < BMP_SLOTS; ++k)
    if (LE_Get32(rom_map_tbl + 8 * k) != emptied || LE_Get32(rom_map_tbl + 8 * k + 4) != sizeof zeros) return false;
  return true;
}

bool BitmapsValid() {
  const u32 total = LE_Get32(rom_map_tbl + 516);
  if ((total < 1 && !NoBitmapNamed()) || total > 0x1000000) return false;
  for (u32 k = 0; k < BMP_SLOTS; ++k) {
    const u32 crc = LE_Get32(rom_map_tbl + 8 * k);
    const u32 len = LE_Get32(rom_map_tbl + 8 * k + 4);
    if (len > BMP_SLOT_SIZE || (crc & 0xFFFF) != crc16(bmp_table + k * BMP_SLOT_SIZE, len)) return false;
  }
  return true;
}

// The parts that fail their check.
u32 CheckGraphics() {
  u32 bad = 0;
  auto check = [&](u32 row) {
    const StoredBlock& b = kStoredBlocks[row];
    if (!Blk_Valid(b.block, b.size, b.minLen, b.maxLen)) bad |= StoredBit(row);
  };
  for (u32 row : {ROW_SCREENS, ROW_TEXTS, ROW_STRINGS}) check(row);
  if (!BitmapsValid()) bad |= StoredBit(ROW_BITMAPS);
  // The fonts only when the screens use them.
  const u32 vexLen = Blk_Len(vex_pgm_bl);
  const u8* vex = vex_pgm_bl + BLK_HDR;
  if (!(bad & StoredBit(ROW_SCREENS)) && vexLen >= 24 && LE_Get32(vex + 20) != 0 && LE_Get16(vex + 8) >= 24)
    check(ROW_FONTS);
  return bad;
}

// Sets the graphics parts of `parts` to their defaults; after a failure they are
// left empty (length and CRC 0) and %SR4 bit 0x4000 reports it.
void DefaultGraphics(bool failed, u32 parts = G_ALL) {
  const u16 defCrc = crc16(graph_default, sizeof kEmptyBlockDefault);
  for (u32 row : {ROW_SCREENS, ROW_TEXTS, ROW_STRINGS, ROW_FONTS}) {
    if (!(parts & StoredBit(row))) continue;
    const StoredBlock& b = kStoredBlocks[row];
    SetBlock(b.block, b.size, graph_default, sizeof kEmptyBlockDefault);
    if (failed) {
      Blk_SetHeader(b.block, 0, 0);
      SR_Put32(b.srLen, 0);
      SR_Put(b.srCrc, 0);
    } else {
      SR_Put32(b.srLen, sizeof kEmptyBlockDefault);
      SR_Put(b.srCrc, defCrc);
    }
  }
  if (parts & StoredBit(ROW_BITMAPS)) {
    std::memset(rom_map_tbl, 0, BMP_MAP_SIZE);
    for (u32 k = 0; k < BMP_SLOTS; ++k) {
      std::memset(bmp_table + k * BMP_SLOT_SIZE, 0, sizeof kEmptyBlockDefault);
      LE_Put32(rom_map_tbl + 8 * k, defCrc);
      LE_Put32(rom_map_tbl + 8 * k + 4, sizeof kEmptyBlockDefault);
    }
    const u32 total = failed ? 0 : BMP_SLOTS * sizeof kEmptyBlockDefault;
    LE_Put16(rom_map_tbl + 512, failed ? 0 : defCrc);
    LE_Put32(rom_map_tbl + 516, total);
    std::memcpy(ram_map_tbl, rom_map_tbl, BMP_MAP_SIZE);
    SR_Put32(117, total);
    SR_Put(127, failed ? 0 : defCrc);
  }
  if (failed) SR_Put(4, SR_Get(4) | 0x4000);
}

}  // namespace

void Blk_SetHeader(u8* block, u16 crc, u32 length) {
  LE_Put16(block, crc);
  LE_Put16(block + 2, 0);
  LE_Put32(block + 4, length);
}

bool Blk_Valid(const u8* block, u32 size, u32 minLen, u32 maxLen) {
  // The payload room bounds the length whatever the table allows.
  const u32 room = size - BLK_HDR;
  const u32 len = Blk_Len(block);
  if (len < minLen || len > maxLen || len > room) return false;
  return crc16(block + BLK_HDR, len) == Blk_Crc(block);
}

bool nv_block_of(const u8* p, u8** start, u32* size) {
  for (const StaticBlock& b : kBlocks) {
    if (p >= b.start && p < b.start + b.size) {
      *start = b.start;
      *size = b.size;
      return true;
    }
  }
  return false;
}

bool nv_write(u8* dest, const void* src, u32 length) {
  u8* start = nullptr;
  u32 size = 0;
  if (!nv_block_of(dest, &start, &size)) {
    std::memmove(dest, src, length);
    return true;
  }
  const u32 at = static_cast<u32>(dest - start);
  if (length > size - at) return false;
  std::memmove(dest, src, length);
  // Flash is written in 16-bit units: an odd length is padded with 0xFF.
  if ((length & 1) && length < size - at) dest[length] = 0xFF;
  return true;
}

void nv_mirror_row(u32 row) {
  if (row >= STORED_BLOCKS) return;
  const StoredBlock& b = kStoredBlocks[row];
  if (!b.block) return;
  // The bitmaps' length and CRC are their directory's, not a block header's.
  const bool dir = b.kind == BlockKind::Bitmaps;
  if (b.srLen) SR_Put32(b.srLen, dir ? LE_Get32(b.block + 516) : Blk_Len(b.block));
  if (b.srCrc) SR_Put(b.srCrc, dir ? LE_Get16(b.block + 512) : Blk_Crc(b.block));
}

bool nv_bitmaps_valid() { return BitmapsValid(); }
bool nv_bitmaps_emptied() { return LE_Get32(rom_map_tbl + 516) == 0 && LE_Get16(rom_map_tbl + 512) == 0; }

namespace {

// Row `row`'s default: after damage (the graphics emptied, as a failed check leaves
// them) or as a program that does not carry the block has it (whole).
void SetRowDefault(u32 row, bool damaged) {
  const StoredBlock& b = kStoredBlocks[row];
  switch (b.kind) {
    case BlockKind::Unchecked:
      // Empty, as on a board that never had settings written.
      std::memset(b.block, 0, std::min<u32>(b.size, 1024));
      break;
    case BlockKind::Security:
      if (damaged) DefaultSecurity();  // else the register image brings it
      break;
    case BlockKind::Graphics:
    case BlockKind::Bitmaps:
      DefaultGraphics(damaged, StoredBit(row));
      break;
    default:
      DefaultRow(row);
      break;
  }
}

}  // namespace

void nv_default_row(u32 row) {
  if (row >= STORED_BLOCKS) return;
  SetRowDefault(row, true);
  nv_load_defaulted |= StoredBit(row);
}

void nv_whole_default_row(u32 row) {
  if (row < STORED_BLOCKS) SetRowDefault(row, false);
}

u32 nv_get_features() {
  const u32 len = Blk_Len(ladder_bl);
  if (len < 9 || len > LADDER_BL_SIZE - BLK_HDR) return 0;
  const u8* payload = ladder_bl + BLK_HDR;
  if (payload[len - 1] >= 254) return 0;
  return LE_Get32(payload + len - 9);
}

int nvram_init(int cold, int keepProgram, int graphicsDefault) {
  nv_check_defaulted = 0;
  if (fwload_set_def) {
    cold = 1;
    fwload_set_def = 0;
  }
  const bool registersLost = nv_registers_lost != 0;
  nv_registers_lost = 0;
  cold = RestoreSRReg(cold, keepProgram, graphicsDefault);
  // Registers lost to a damaged image make the start cold, but the operator's
  // register backup is a file of its own and stays.
  if (cold && !registersLost) EraseBackupData();
  nv_registers_cold = cold ? 1 : 0;
  SysReg_StartChecks(cold);

  // Lost registers cost the registers, never a program that passes its check.
  const bool checkStored = !cold || registersLost;
  if (cold && registersLost) RebuildMirrors();
  // A block that failed its check is never run, not even by a controller that
  // was running: it alone is replaced by its default, it is reported and the
  // controller stops.
  const bool repaired = checkStored && !keepProgram && RepairProgram();
  // Blocks the load defaulted are stored as their defaults, checked or not.
  int defaulted = (cold || nv_load_defaulted) ? 1 : 0;
  nv_load_defaulted = 0;
  if (repaired) {
    SR_Put(4, SR_Get(4) | 0x0004);
    SetPlcMode(0);
    defaulted = 1;
  }
  if (cold && !registersLost && SR_Get(5) != 2) {
    DefaultProgram();
    defaulted = 1;
  }
  NV_EditorFeatures = nv_get_features();

  if (checkStored && !graphicsDefault) {
    const u32 bad = CheckGraphics();
    if (!bad) {
      SR_Put(154, SR_Get(154) & 0x3FFF);
      return defaulted;
    }
    nv_check_defaulted |= bad;
    DefaultGraphics(true, bad);
    return 1;
  }
  DefaultGraphics(false);
  return 1;
}

bool Security_ItemWhole(const u8*, u32 len, char* why, u32 whySize) {
  if (len == SECURITY_SIZE) return true;
  std::snprintf(why, whySize, "it has %u bytes and the security record is %u (cut short or too long)", len,
                SECURITY_SIZE);
  return false;
}
