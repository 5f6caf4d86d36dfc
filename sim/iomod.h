// The built-in I/O modules of the simulated board: one module per slot from
// "/sim/board.conf" (io_slot0=ID, io_slot1=ID, io_slotN_cal=PATH|none,
// io_slotN_sensor=lm92|tmp275), with their I2C devices at the driver's
// addresses, the LRADC channel behind the module's multiplexer and the FPGA's
// counter and PWM registers.
//
// The board tool sets the inputs in "<root>/sim/io/slotN.in" (key=value lines:
// pins=MASK, supply=0|1, chK=ma:X|v:X|mv:X|ohm:X, junction=DEGC, pulsesK=N,
// voltsP=, ampsP=, hz=, energyP=, reactiveP=, vpeak=, apeak=, dinK=), written
// whole by rename; the models read it again when it has changed. They write the
// outputs, whenever they change, to "<root>/sim/io/slotN.out", and keep each
// module's EEPROM in "<root>/sim/io/slotN.eeprom" across restarts.
//
// The field-bus slave module (io_slot1=0x9F0F) stands for its master too: the
// inputs fbin=HEX (the master's output bytes, the controller's %I) and
// fbonline=0|1 (the master exchanges data; default 1); the outputs fb_run,
// fb_station, fb_sizes (%I bytes, %AI words, %Q bytes, %AQ words as the
// controller announced them) and fb_out=HEX (the controller's %Q bytes).
//
// A cellular module (io_slot1=0xBF0F, 0xDF0F, 0x6F0F, ...) writes modem=on|off
// (its power, reset and shutdown lines) and modem_starts=N (power-ups so far):
// sim/cellular_module.py runs a fake modem on the modem port while it is on and
// starts it afresh at each power-up.
#pragma once
#include "core/types.h"

void SimIoMod_Reset();
// The module-bus hooks: Start claims the address for a fitted module's device.
bool SimIoMod_Start(u8 address);
bool SimIoMod_Write(u8 b);
u8 SimIoMod_Read();
void SimIoMod_Stop();
// LRADC channel 0 behind the slot-0 module's multiplexer (bank 3 pins 5, 4).
u32 SimIoMod_Lradc(u32 gpioBank3);
// FPGA register port: I/O registers other than the identity ones.
u32 SimIoFpga_Read(u16 reg);
void SimIoFpga_Write(u16 reg, u32 value, u32 count);
u32 SimIoFpga_Writes();   // register writes since the reset
u32 SimIoFpga_Reg(u16 reg);  // last value written
// Bytes moved on the module bus since the reset (address bytes included).
u32 SimIoMod_BusBytes();
// Test seam: the memory of a generic module (header from byte 0).
void SimIoMod_SetMemory(int slot, const u8* data, u32 n);
// Test seam: read the input file again now.
void SimIoMod_Reload();
