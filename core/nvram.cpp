#include "core/nvram.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/bkuprstr.h"
#include "core/crc16.h"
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

namespace {

// Stored defaults: an END-only ladder program and empty configurations.
constexpr u8 ladder_default[2] = {0x09, 0x00};
constexpr u8 io_config_default[12] = {};
constexpr u8 net_config_default[34] = {};
constexpr u8 security_default[SECURITY_SIZE] = {};
constexpr u8 graph_default[8] = {};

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

// Optional configuration blocks, checked when the feature word names them.
struct OptBlock {
  u8* block;
  u32 size;
  u32 minLen, maxLen;
  u32 features;  // 0: always checked
  u32 srLen, srCrc;
};
const std::array<OptBlock, 10> kOptional = {{
    {promgr_table_bl, PROMGR_BL_SIZE, 1, 0x400000, 0x01, 123, 130},
    {sms_table_bl, SMS_BL_SIZE, 1, 0x20000, 0x02, 143, 147},
    {datalog_table, DATALOG_BL_SIZE, 1, 0x20000, 0x04, 145, 0},
    {report_table, REPORT_BL_SIZE, 1, 0x40000, 0x10, 0, 0},
    {recipe_tbl, RECIPE_BL_SIZE, 1, 0x40000, 0x20, 0, 0},
    {can2port_tbl, CAN2PORT_BL_SIZE, 0, 0x20000, 0, 0, 0},
    {audio_tbl, AUDIO_BL_SIZE, 1, 0x40000, 0x40, 0, 0},
    {login_tbl, LOGIN_BL_SIZE, 1, 0x10000, 0x80, 0, 0},
    {mqtt_tbl, MQTT_BL_SIZE, 1, 0x800000, 0x80 | 0x10, 0, 0},
    {retain_tbl, RETAIN_BL_SIZE, 1, 0x100000, 0x100, 0, 0},
}};

struct GfxBlock {
  u8* block;
  u32 size;
  u32 maxLen;
  u32 srLen, srCrc;
};
const std::array<GfxBlock, 3> kGraphics = {{
    {vex_pgm_bl, VEX_PGM_BL_SIZE, 0x100000, 113, 125},
    {text_table_bl, TEXT_TABLE_BL_SIZE, 0x7F000, 119, 128},
    {string_table_bl, STRING_TABLE_BL_SIZE, 0x7F000, 115, 126},
}};

// Program blocks nv_default_block replaced since the last block check: bit 0 the
// I/O configuration, bit 1 the network configuration, bit 2 + i optional block i.
u32 g_loadDefaulted = 0;
constexpr u32 kLoadIo = 1, kLoadNet = 2;
u32 LoadBit(const OptBlock& b) { return 4u << static_cast<u32>(&b - kOptional.data()); }
// The block is one nv_default_block replaced, and nothing wrote it since.
bool LoadDefaulted(u32 bit, const u8* block, const u8* def, u32 len) {
  return (g_loadDefaulted & bit) && Blk_Len(block) == len && Blk_Crc(block) == crc16(def, len);
}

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

// Each program block as its default, with its mirrored registers.
void DefaultLadder() { SetBlock(ladder_bl, LADDER_BL_SIZE, ladder_default, sizeof ladder_default, 11, 23); }
void DefaultIoConfig() {
  SetBlock(io_config_bl, IO_CONFIG_BL_SIZE, io_config_default, sizeof io_config_default, 17, 26);
}
void DefaultNetConfig() {
  SetBlock(net_config_bl, NET_CONFIG_BL_SIZE, net_config_default, sizeof net_config_default, 19, 27);
}
void DefaultOptional(const OptBlock& b) {
  SetBlock(b.block, b.size, graph_default, sizeof graph_default, b.srLen, b.srCrc);
}

// Length and CRC of data held in the register file against their mirrors.
bool RegHeldValid(const u8* data, u32 room, u32 srLen, u32 srCrc) {
  const u32 len = SR_Get32(srLen);
  return len >= 1 && len <= room && crc16(data, len) == SR_Get(srCrc);
}

void DefaultForces() {
  S_Put(12, false);
  std::memset(&plc_reg[OFS_FORCE], 0, 4);
  SR_Put32(15, 4);
  SR_Put(25, crc16(&plc_reg[OFS_FORCE], 4));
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
  if (!Blk_Valid(io_config_bl, IO_CONFIG_BL_SIZE, 1, 0x7F000) ||
      LoadDefaulted(kLoadIo, io_config_bl, io_config_default, sizeof io_config_default)) {
    DefaultIoConfig();
    failed = true;
  }
  if (!Blk_Valid(ladder_bl, LADDER_BL_SIZE, 1, 0x200000)) {
    DefaultLadder();
    failed = true;
  }
  if ((!Blk_Valid(net_config_bl, NET_CONFIG_BL_SIZE, 1, 4096) && !Blk_Emptied(net_config_bl)) ||
      LoadDefaulted(kLoadNet, net_config_bl, net_config_default, sizeof net_config_default)) {
    DefaultNetConfig();
    failed = true;
  }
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
  for (const OptBlock& b : kOptional) {
    if (b.features && !(features & b.features)) continue;
    if (!Blk_Valid(b.block, b.size, b.minLen, b.maxLen) ||
        LoadDefaulted(LoadBit(b), b.block, graph_default, sizeof graph_default)) {
      DefaultOptional(b);
      failed = true;
    }
  }
  return failed;
}

void DefaultProgram() {
  DefaultLadder();
  DefaultIoConfig();
  DefaultNetConfig();
  DefaultForces();
  DefaultSecurity();
  for (const OptBlock& b : kOptional) DefaultOptional(b);
  NV_EditorFeatures = nv_get_features();
}

// After the registers were lost: the mirrors of the loaded blocks are taken from
// their headers again; the force table, kept only in the registers, is lost with
// them, and so is a security block the program files did not hold.
void RebuildMirrors() {
  // The register image saved next carries the marker: a later start finds it warm.
  std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
  auto mirror = [](const u8* block, u32 srLen, u32 srCrc) {
    if (srLen) SR_Put32(srLen, Blk_Len(block));
    if (srCrc) SR_Put(srCrc, Blk_Crc(block));
  };
  mirror(ladder_bl, 11, 23);
  mirror(io_config_bl, 17, 26);
  mirror(net_config_bl, 19, 27);
  for (const OptBlock& b : kOptional) mirror(b.block, b.srLen, b.srCrc);
  for (const GfxBlock& b : kGraphics) mirror(b.block, b.srLen, b.srCrc);
  mirror(font_table_bl, 121, 129);
  SR_Put32(117, LE_Get32(rom_map_tbl + 516));
  SR_Put(127, LE_Get16(rom_map_tbl + 512));
  std::memset(&plc_reg[OFS_FORCE], 0, FORCE_TABLE_SIZE);
  SR_Put32(15, 4);
  SR_Put(25, crc16(&plc_reg[OFS_FORCE], 4));
  if (!RegHeldValid(&plc_reg[OFS_SECURITY], SECURITY_SIZE, 21, 28)) {
    std::memcpy(&plc_reg[OFS_SECURITY], security_default, SECURITY_SIZE);
    SR_Put32(21, SECURITY_SIZE);
    SR_Put(28, crc16(security_default, SECURITY_SIZE));
  }
}

// Graphics parts, checked and defaulted one by one.
enum : u32 { G_SCREENS = 1, G_TEXTS = 2, G_STRINGS = 4, G_BITMAPS = 8, G_FONTS = 16, G_ALL = 31 };

bool BitmapsValid() {
  const u32 total = LE_Get32(rom_map_tbl + 516);
  if (total < 1 || total > 0x1000000) return false;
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
  for (u32 i = 0; i < kGraphics.size(); ++i)
    if (!Blk_Valid(kGraphics[i].block, kGraphics[i].size, 1, kGraphics[i].maxLen)) bad |= 1u << i;
  if (!BitmapsValid()) bad |= G_BITMAPS;
  const u32 vexLen = Blk_Len(vex_pgm_bl);
  const u8* vex = vex_pgm_bl + BLK_HDR;
  if (!(bad & G_SCREENS) && vexLen >= 24 && LE_Get32(vex + 20) != 0 && LE_Get16(vex + 8) >= 24) {
    if (!Blk_Valid(font_table_bl, FONT_TABLE_BL_SIZE, 1, 0x400000)) bad |= G_FONTS;
  }
  return bad;
}

// Sets the graphics parts of `parts` to their defaults; after a failure they are
// left empty (length and CRC 0) and %SR4 bit 0x4000 reports it.
void DefaultGraphics(bool failed, u32 parts = G_ALL) {
  const u16 defCrc = crc16(graph_default, sizeof graph_default);
  auto put = [&](u8* block, u32 size, u32 srLen, u32 srCrc) {
    SetBlock(block, size, graph_default, sizeof graph_default);
    if (failed) {
      Blk_SetHeader(block, 0, 0);
      SR_Put32(srLen, 0);
      SR_Put(srCrc, 0);
    } else {
      SR_Put32(srLen, sizeof graph_default);
      SR_Put(srCrc, defCrc);
    }
  };
  for (u32 i = 0; i < kGraphics.size(); ++i)
    if (parts & (1u << i)) put(kGraphics[i].block, kGraphics[i].size, kGraphics[i].srLen, kGraphics[i].srCrc);
  if (parts & G_FONTS) put(font_table_bl, FONT_TABLE_BL_SIZE, 121, 129);
  if (parts & G_BITMAPS) {
    std::memset(rom_map_tbl, 0, BMP_MAP_SIZE);
    for (u32 k = 0; k < BMP_SLOTS; ++k) {
      std::memset(bmp_table + k * BMP_SLOT_SIZE, 0, sizeof graph_default);
      LE_Put32(rom_map_tbl + 8 * k, defCrc);
      LE_Put32(rom_map_tbl + 8 * k + 4, sizeof graph_default);
    }
    const u32 total = failed ? 0 : BMP_SLOTS * sizeof graph_default;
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

bool nv_bitmaps_valid() { return BitmapsValid(); }
bool nv_bitmaps_emptied() { return LE_Get32(rom_map_tbl + 516) == 0 && LE_Get16(rom_map_tbl + 512) == 0; }

void nv_default_block(u8* block) {
  if (block == io_config_bl) {
    DefaultIoConfig();
    g_loadDefaulted |= kLoadIo;
  } else if (block == net_config_bl) {
    DefaultNetConfig();
    g_loadDefaulted |= kLoadNet;
  } else if (block == flash_parm_tbl) {
    // Never checked: empty, as on a board that never had settings written.
    std::memset(flash_parm_tbl, 0, 1024);
    return;
  } else if (block == rom_map_tbl || block == bmp_table) {
    DefaultGraphics(true, G_BITMAPS);
    return;
  } else if (block == font_table_bl) {
    DefaultGraphics(true, G_FONTS);
    return;
  } else {
    for (u32 i = 0; i < kGraphics.size(); ++i) {
      if (block == kGraphics[i].block) {
        DefaultGraphics(true, 1u << i);
        return;
      }
    }
    const auto opt = std::find_if(kOptional.begin(), kOptional.end(), [&](const OptBlock& b) { return b.block == block; });
    if (opt == kOptional.end()) return;
    DefaultOptional(*opt);
    g_loadDefaulted |= LoadBit(*opt);
  }
}

u32 nv_get_features() {
  const u32 len = Blk_Len(ladder_bl);
  if (len < 9 || len > LADDER_BL_SIZE - BLK_HDR) return 0;
  const u8* payload = ladder_bl + BLK_HDR;
  if (payload[len - 1] >= 254) return 0;
  return LE_Get32(payload + len - 9);
}

int nvram_init(int cold, int keepProgram, int graphicsDefault) {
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
  int defaulted = (cold || g_loadDefaulted) ? 1 : 0;
  g_loadDefaulted = 0;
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
    DefaultGraphics(true, bad);
    return 1;
  }
  DefaultGraphics(false);
  return 1;
}
