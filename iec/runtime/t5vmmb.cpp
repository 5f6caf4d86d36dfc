/*
 * Joins a database to the Modbus engine: it finds the configuration in the code image and the area
 * in section 30, and hands both to the T5MB calls. A cold or hot build fills the area first and
 * then links it to the database; opening, activation, exchange and serving all work on that same
 * area. The run state is tested here before the engine is entered: activation and serving rest
 * only on the stopped flag, the exchanges also on a requested stop and the held I/O mode.
 */
#include "iec/runtime/t5vmmb.h"

#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5vm.h"

namespace {

T5MbSection SectionOf(const T5CodeImage& c) { return T5MB_Section(c.data, c.size, T5VMCode_MBClientConfig(c)); }

bool Stopped(u8* db) { return (T5VM_State(db) & T5STATE_STOPPED) != 0; }

// The exchanges rest while stopped, while a stop is asked, and in the held I/O mode.
bool ExchangeHeld(u8* db) {
  const u16 state = T5VM_State(db);
  if (state & (T5STATE_STOPPED | T5STATE_STOPREQ)) return true;
  return (T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x08) && (state & 0x08);
}

}  // namespace

u32 T5VMCode_MBClientConfig(const T5CodeImage& c) { return T5VMCode_ExtSlot(c, 2, 2); }

u32 T5MB_GetMemorySizing(const T5CodeImage& c) { return T5MB_SectionSizing(SectionOf(c)); }

u8* T5VM_ModbusArea(u8* db) {
  if (!db || T5VM_SectionSize(T5VM_Rec(db, T5MB_SECTION)) < sizeof(T5MbArea)) return nullptr;
  return T5VM_Section(db, T5MB_SECTION);
}

u32 T5VM_BuildModbus(const T5CodeImage& c, u8* db) {
  u8* area = T5VM_ModbusArea(db);
  if (!area) return 0;
  T5MB_Build(SectionOf(c), area, T5VM_SectionSize(T5VM_Rec(db, T5MB_SECTION)));
  return T5MB_Link(area, db);
}

u32 T5VM_BuildModbusHOT(const T5CodeImage& c, u8* db) {
  u8* area = T5VM_ModbusArea(db);
  // The fit is tested before anything is written, so a refused change returns 50 with the area as
  // it was.
  if (T5MB_CanBuildHOT(SectionOf(c), area)) return 50;
  if (!area) return 0;
  T5MB_BuildHOT(SectionOf(c), area);
  return T5MB_Link(area, db);
}

u32 T5MB_CanHotRestart(u8* db, const T5CodeImage& c) {
  return T5MB_CanBuildHOT(SectionOf(c), T5VM_ModbusArea(db)) ? 50 : 0;
}

u32 T5VM_OpenModbus(u8* db) { return T5MB_Open(T5VM_ModbusArea(db)); }
void T5VM_CloseModbus(u8* db) { T5MB_Close(T5VM_ModbusArea(db)); }

void T5VM_ActivateModbus(u8* db, u32 now) {
  if (db && !Stopped(db)) T5MB_Activate(T5VM_ModbusArea(db), now);
}

void T5VM_ExchangeModbusData(u8* db) {
  if (db && !ExchangeHeld(db)) T5MB_Exchange(T5VM_ModbusArea(db), db);
}
void T5VM_ExchangeModbusDataClient(u8* db) {
  if (db && !ExchangeHeld(db)) T5MB_ExchangeClientOnly(T5VM_ModbusArea(db), db);
}
void T5VM_ExchangeModbusDataServer(u8* db) {
  if (db && !ExchangeHeld(db)) T5MB_ExchangeServerOnly(T5VM_ModbusArea(db), db);
}

u32 T5VM_ServeModbus(u8* db, u16 kind, const u8* request, u32 length, u8* answer) {
  if (!db || Stopped(db)) {
    if (answer) answer[0] = 0;
    return 1;
  }
  if (kind == 16) {
    // An 8-byte RTU frame goes on as 6 bytes; one under 4 bytes gets no answer at all.
    if (length < 4) return 0;
    length -= 2;  // the RTU check the server verified
  }
  return T5MB_Serve(T5VM_ModbusArea(db), request, length, answer, kind == 17);
}
