// The register file: all controller data in one byte array, addressed by 32-bit
// bit addresses (1024 + 8 x byte offset + bit), with windows for %T, %M and the
// upper system registers, external registers of protocol devices and IEC variables.
#pragma once
#include <array>

#include "core/types.h"

constexpr u32 PLC_REG_SIZE = 109176;

extern u8 plc_reg[PLC_REG_SIZE];
extern u8 old_reg[PLC_REG_SIZE];

// External registers of protocol devices.
constexpr u32 EXT_REG_COUNT = 1023;
constexpr u32 EXT_REG_SLOT = 32;
extern u8 ExternalRegs[EXT_REG_COUNT][EXT_REG_SLOT];
extern u8* ExternalRegsOffsets[EXT_REG_COUNT];
extern u8 Ext_Obj_Comm_Status[EXT_REG_COUNT][4];

extern const u8 on_mask[8];
extern const u8 off_mask[8];

// Bit addresses of the areas.
constexpr u32 ADDR_IG = 1024, ADDR_QG = 1280, ADDR_S = 1536, ADDR_AIG = 2048, ADDR_AQG = 2560;
constexpr u32 ADDR_SR = 3072, ADDR_I = 8192, ADDR_Q = 10240, ADDR_AI = 16384, ADDR_AQ = 24576;
constexpr u32 ADDR_R = 32768, ADDR_R_END = 836608;
constexpr u32 WIN_T = 0x10008000, WIN_T_END = 0x1000C000;
constexpr u32 WIN_M = 0x1001C000, WIN_M_END = 0x10020000;
constexpr u32 WIN_SR = 0x10030000, WIN_SR_END = 0x10031000;

// Byte offsets of the areas in plc_reg.
constexpr u32 OFS_FORCE = 640, OFS_T = 104448, OFS_M = 106496, OFS_SR193 = 108544;
constexpr u32 OFS_PROGRAM_TAIL = 109088, OFS_WATCHBAT = 109168;

// Bit address of %SRn (1..448).
constexpr u32 SR_Addr(u32 n) { return n <= 192 ? ADDR_SR + 16 * (n - 1) : WIN_SR + 16 * (n - 193); }
// Byte offset of %SRn in plc_reg.
constexpr u32 SR_Ofs(u32 n) { return n <= 192 ? 2 * (n + 127) : OFS_SR193 + 2 * (n - 193); }

// Direct access to system registers, without the write rules.
inline u16 SR_Get(u32 n) { return LE_Get16(&plc_reg[SR_Ofs(n)]); }
inline void SR_Put(u32 n, u16 v) { LE_Put16(&plc_reg[SR_Ofs(n)], v); }
inline u32 SR_Get32(u32 n) { return LE_Get32(&plc_reg[SR_Ofs(n)]); }
inline void SR_Put32(u32 n, u32 v) { LE_Put32(&plc_reg[SR_Ofs(n)], v); }

// Direct access to the status bits %Sn (1..256).
inline bool S_Get(u32 n) { return (plc_reg[64 + (n - 1) / 8] >> ((n - 1) & 7)) & 1; }
inline void S_Put(u32 n, bool v) {
  u8& b = plc_reg[64 + (n - 1) / 8];
  b = v ? static_cast<u8>(b | on_mask[(n - 1) & 7]) : static_cast<u8>(b & off_mask[(n - 1) & 7]);
}

// Pointer to the storage of `bits` bits at `address`, or null when the address
// is invalid or the access would leave its storage.
u8* PlcReg_Ptr(u32 address, u32 bits);
// Non-zero on success, 0 for an invalid address.
int PlcReg_Get(void* dest, u32 address, u32 bits);
// 1 (or `bits` for a single bit) on success, 0 when rejected. Applies the
// system-register limits and side effects.
int PlcReg_Set(u32 address, const void* src, u32 bits);
u8* OldReg_Ptr(u32 address, u32 bits);

void PlcOldInit();
void PlcTmpClear();
void PlcRegClear();
void PlcRegInit(int cold);
int PlcBatCheck();
void VmDbWordSR_MinMax(u16* min, u16* max, u32 n);

// Checks and repairs of the system registers at every start (cold: defaults).
void SysReg_StartChecks(int cold);

// The system-register write-limit table.
struct SrInfo {
  u32 width;
  u32 min;
  u32 max;
};
constexpr u32 SR_INFO_ROWS = 361;
extern const std::array<SrInfo, SR_INFO_ROWS> sr_info;

// Firmware version text and number (%SR38).
extern const char kFirmwareVersion[];
u16 FirmwareVersionNumber();
