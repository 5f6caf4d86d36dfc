// The I/O module driver: one entry point for the messages of the built-in I/O
// interface, its per-slot state, and the conversion, pulse and metering helpers.
//
// Module wiring the driver and the simulated board share (where the modules'
// documents leave it open):
//  - expander 0x40 (16-bit): port 0 inputs 1..8; port 1 bit 1 the field supply
//    (reads 0 when missing), bit 7 the EEPROM write protection (1 protected);
//  - expander 0x42 (16-bit): outputs 1..16, 0x44 (8-bit): outputs 17..24, both
//    written inverted (type 3 reads 0x44 as inputs and has no outputs 17..24);
//  - type 4 converter 0x9C: configuration byte written, 3 bytes read: value high,
//    value low, status (bit 7 set while converting); junction sensor LM92 0x96
//    or TMP275 0x9E; DACs 0x98/0x9A take a 12-bit code high byte first;
//  - metering chip 0x50/0x52: a register is selected by writing {1, reg}; its
//    readings are big-endian (4-byte reads: 32-bit unsigned; 3-byte energy
//    reads: a signed 16-bit increment in the first two bytes, then a sequence
//    byte; frequency 12 bits in bytes 1..2); 2-byte peak reads big-endian;
//  - generic modules: header at the base (16 bytes), control byte at base + 3.
#pragma once
#include "core/types.h"
#include "platform/ioapi.h"

constexpr u16 IO_NO_TYPE = 0xFFFF;
constexpr u16 CAL_MARKER = 0xF19E;

// Flags of a slot.
constexpr u16 IOF_CAL_VALID = 0x0001, IOF_CALIBRATING = 0x0002, IOF_LOADED = 0x0004;

struct IoSlotState {
  u16 type = IO_NO_TYPE;
  u16 gain[16] = {};
  i16 offset[16] = {};
  u16 flags = 0;
  i32 acc[8] = {};
  i32 filt[8] = {};
  u8 range[4] = {};
  u8 outmode[4] = {};
  u8 filter = 0;
  u16 options = 0;
  u8 image[4] = {};
  u16 stopMask = 0, stopState = 0;
  u8 stopSel = 0;
  u8 aqHold[4] = {};
  u16 aqStop[4] = {};
  u32 pulseStop[4] = {};
  u32 protBase = 0;
  u32 refs[6] = {};  // counter status, presets, values, preset/match, pulse outputs, output status
  u32 ctrParam[4][2] = {};
  u32 ctrCount = 2;
  u32 outRef = 0;      // output modules: register of the stop values (option bit 11)
  i32 cjTemp = 0;      // junction temperature, 1/40 degC
  i32 cj[8] = {};
  bool cjRead = false;
  u32 cjLast = 0;
  // type-4 converter sequence
  u8 adcState = 0;
  u32 readyAt = 0;
  i32 raw[6] = {};
  bool fresh[6] = {};
  u16 ai[12] = {};    // last converted analog values (also the read-back)
  u16 aq[4] = {};     // analog output values last applied
  bool primed[8] = {};  // filter started since the constants were loaded or the I/O started
  u8 readSince = 0;      // type 4: channels converted since the I/O started (bit per channel)
  const u8* block = nullptr;
  u32 blockLen = 0;
  u8 fpgaOut[2] = {0xFF, 0xFF};  // plain levels last written to 0x40 / 0x80
  u8 genHdr[16] = {};
  u32 genBase = 0;
  u32 genMode = 0;
};

extern IoSlotState io_tbl[3];  // slot 2 (Ethernet I/O) never holds a module here
extern u16 iosd[16];  // stop data and the calibration output words
extern u8 PwmMode;
extern u8 hscMode;
extern u8 runmode;

void io_driver(IoMsg* msg);
// Whether every analog input of the slot holds a reading taken since the I/O
// started (modules read at once always do; a converter after a conversion each).
bool Io_AnalogWhole(u32 slot);
// Whether the slot holds a generic module, whose inputs the scan reads after its
// outputs (the first scan after a start would see none without a first reading).
bool Io_Generic(u32 slot);
void io_driver_reset();

// Block access helpers (little-endian module blocks).
inline u8 Blk8(const IoSlotState& s, u32 off) { return off < s.blockLen ? s.block[off] : 0; }
inline u16 Blk16(const IoSlotState& s, u32 off) { return off + 1 < s.blockLen ? LE_Get16(s.block + off) : 0; }
inline u32 Blk32(const IoSlotState& s, u32 off) { return off + 3 < s.blockLen ? LE_Get32(s.block + off) : 0; }

// Analog conversion.
extern const u16* const tctbl[8];
extern const u16 pt100e_tab[257];
i32 tc_table(u16 x, const u16* table);
i32 rtd_table(u16 x, const u16* table);
void cj_comp(u32 slot, i32 t);
void Analog_Reset();
double lpf1();
double dround(double v);
extern double freq;
void io_get_cal_const(u32 slot);
int io_put_cal_const(u32 slot, u32 address);
int io_put_ee_word(u16 word, u32 offset, u32 slot, u32 address);
void io_q_put(u32 slot, u32 mode);
void input_ais(u32 slot, u8* dest, u32 first, u32 count);
void output_aqx(u32 slot, const u8* src, u32 first, u32 count);
// One calibrated input value (the conversion chain after the filter).
i32 Io_Scale(const IoSlotState& s, u32 type, u32 ch, i32 y);
// The channel's filter step.
i32 Io_Filter(IoSlotState& s, u32 ch, i32 x);
// The 4-20 mA mapping of range code 2.
inline i32 Io_Current(i32 r) {
  r = r < 0 ? 0 : (r > 32000 ? 32000 : r);
  return (5 * r - 32000) / 4;
}
// Analog output code of type 4's channel ch for the register value v.
u32 Io_DacCode(const IoSlotState& s, u32 ch, u16 v);

// Counters, PWM and stepper (FPGA).
void Pulse_Configure(u32 slot);
void Pulse_Inputs(u32 slot, bool analogScan);
void Pulse_Outputs(u32 slot, bool analogStep);  // digital step: levels, presets; analog: the rest
void Pulse_Stop(u32 slot);
void Pulse_Reset();
void Pwm_Compute(u32 freq, u32 duty, u32* onTime, u32* period);
struct StepProfile {
  u32 prescaleStart, prescaleRun;
  u16 accelFrac, decelFrac;
  u32 accelPre, decelPre;
};
StepProfile Stepper_Compute(u32 startFreq, u32 runFreq, u32 accel, u32 decel);

// Metering and motor protection.
void input_acm(u32 slot, u8* dest);
void Meter_Reset();
// A start: the filters start from the next readings, the powers from the next interval.
void Meter_Restart();
// Whether the powers were computed since the start.
bool Meter_Whole();
void Meter_Configure(u32 slot);
void Meter_Outputs(u32 slot);
void Meter_SetRatios(const u8* floats6);
void Meter_Power(float out[6]);  // real then reactive power of the three phases
void Meter_ClearEnergy();
void Protect_Scan(u32 slot, const u8* ai);
void Protect_Reset();
double Curve_TripTime(u32 curve, double td, double m);
extern const double ansi51p[7], ansi51a[7], ansi51b[7];

// The field-bus slave module (type 13): process data through its memory.
void Fieldbus_GetIs(IoMsg* m);
void Fieldbus_PutQs(IoMsg* m);
// The u32 at offset of a module block, 0 beyond its end.
u32 Fieldbus_BlockRef(const u8* block, u32 blockLen, u32 offset);

// Generic modules.
int io_get_gen_cfg(u32 slot);
void io_gen2xfer(u32 slot);
// Reads a generic module's inputs into its share of the registers; false when a
// read went unanswered.
bool Gen_ReadInputs(u32 slot);
// Register-file bit address of the first point of a generic module's area.
u32 Gen_BitAddress(u32 slot, int area);  // 0 inputs, 1 input words, 2 outputs, 3 output words
// Header check of a generic module (16 bytes): 0 when usable.
int Gen_CheckHeader(const u8* hdr);
