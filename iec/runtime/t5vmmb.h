// The database's side of the runtime Modbus: the area in section 30, built and
// bound with the application, and the host's entries into it.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

constexpr u32 T5MB_SECTION = 30;

// Offset of the Modbus configuration in the image (extension slot 2), 0 without one.
u32 T5VMCode_MBClientConfig(const T5CodeImage& c);
u32 T5MB_GetMemorySizing(const T5CodeImage& c);
// The area of a database (null when its section is too small to hold one).
u8* T5VM_ModbusArea(u8* db);
// Build and bind (cold build, hot start from a saved database).
u32 T5VM_BuildModbus(const T5CodeImage& c, u8* db);
// On-line change: rebuilt in the area's own size; 50 when it does not fit.
u32 T5VM_BuildModbusHOT(const T5CodeImage& c, u8* db);
u32 T5MB_CanHotRestart(u8* db, const T5CodeImage& c);

u32 T5VM_OpenModbus(u8* db);
void T5VM_CloseModbus(u8* db);
void T5VM_ActivateModbus(u8* db, u32 now);
void T5VM_ExchangeModbusData(u8* db);
void T5VM_ExchangeModbusDataClient(u8* db);
void T5VM_ExchangeModbusDataServer(u8* db);
// A request the communication server took (kind 16: unit byte first, CRC behind;
// 17: MBAP header): the answer's length (1 while the application is stopped).
u32 T5VM_ServeModbus(u8* db, u16 kind, const u8* request, u32 length, u8* answer);
