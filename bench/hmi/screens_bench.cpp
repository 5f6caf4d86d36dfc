// One object-manager cycle on a page of 200 objects: idle, and with 20 objects
// reporting a change each cycle (their dynamic part repainted and the frame copied).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "hmi/objm.h"
#include "tests/support/temp_root.h"

namespace {

// A lamp-like object: a filled box whose colour follows a change flag.
struct BoxInst {
  // The head has to stay the first member, because the handlers below receive an ObjInstance* and
  // cast it to BoxInst*.
  ObjInstance head;
  u16 colour;
};
// Indexed by the id stored at offset 22 of a record. Setup gives ids 0 to 199, so they stay inside
// the 256 entries.
u8 g_changes[256];
u16 Box_Create(const u8* rec, ObjInstance* inst) {
  inst->state = OST_VISIBLE;
  reinterpret_cast<BoxInst*>(inst)->colour = Obj_U16(rec, 20);
  return sizeof(BoxInst);
}
void Box_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  const GDI_Rect r = Obj_Rect(rec);
  GDI_SetPen(inst->dc, 0, 1, 0);
  // With bit value 2 of mode clear, the box is filled with the fixed 0x7BEF and the instance's
  // colour is ignored.
  GDI_SetFillColor(inst->dc, static_cast<i16>(mode & 2 ? reinterpret_cast<BoxInst*>(inst)->colour : 0x7BEF));
  // The record's right and bottom are the last pixels inside the box, hence the +1: a box from x =
  // 0 to 37 is 38 pixels wide.
  GDI_Rectangle(inst->dc, r.left, r.top, static_cast<i16>(r.right + 1), static_cast<i16>(r.bottom + 1));
}
u16 Box_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32) {
  if (msg != OM_UPDATE) return 0;
  const u16 id = Obj_U16(rec, 22);
  if (!g_changes[id]) return 0;
  // The XOR makes a flagged object differ from its last paint on each update: 0x07E0 becomes
  // 0xF81F, then 0x07E0 again.
  reinterpret_cast<BoxInst*>(inst)->colour ^= 0xFFFF;
  return OS_REPAINT;
}
void Box_Destroy(const u8*, ObjInstance*) {}

std::array<ObjClassOps, OBJ_CLASS_COUNT> g_table;
std::vector<u8> g_page;

void Setup() {
  // The static initialiser runs the set-up once per process, so the runs with 0 and 20 changes
  // share one open page.
  static bool done = [] {
    static TempRoot root;
    std::filesystem::create_directories(root.path("/sim"));
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    GDI_Init();
    pDC = GDI_GetDisplayDC();
    for (u16 i = 0; i < OBJ_CLASS_COUNT; ++i) g_table[i] = oDefTbl[i];
    // Just the LITE class gets the Box handlers. Its size still comes from the default table, and
    // the other classes keep their defaults.
    g_table[CLS_LITE] = {oDefTbl[CLS_LITE].size, Box_Create, Box_Paint, Box_Signal, Box_Destroy, 64};
    // One page of 200 LITE records of 42 bytes: a 20 x 10 grid of 38 x 46 boxes.
    g_page.assign(14 + 200 * 42, 0);
    LE_Put16(&g_page[PR_COUNT], 200);
    for (u16 i = 0; i < 200; ++i) {
      u8* r = &g_page[14 + 42u * i];
      LE_Put16(r + OR_CLASS, CLS_LITE);
      LE_Put32(r + OR_FLAGS, OF_VISIBLE);
      // Twenty boxes to a row: i = 25 is column 5 of row 1, so x = 200 and y = 48.
      const i16 x = static_cast<i16>((i % 20) * 40), y = static_cast<i16>((i / 20) * 48);
      LE_Put16(r + OR_LEFT, static_cast<u16>(x));
      LE_Put16(r + OR_TOP, static_cast<u16>(y));
      LE_Put16(r + OR_RIGHT, static_cast<u16>(x + 37));
      LE_Put16(r + OR_BOTTOM, static_cast<u16>(y + 45));
      LE_Put16(r + 20, 0x07E0);
      LE_Put16(r + 22, i);
    }
    OBJM_SetProgram(g_page.data(), static_cast<u32>(g_page.size()));
    OBJM_UseClassTable(g_table.data());
    OBJM_Init();
    return OBJM_OpenPage(pDC, g_page.data()) == 1;
  }();
  if (!done) ::abort();
}

void BM_ObjmUpdate(benchmark::State& st) {
  Setup();
  std::memset(g_changes, 0, sizeof g_changes);
  // Argument 20 sets flags 0, 10, up to 190. They stay set during the run, so the same 20 objects
  // report in each iteration.
  for (int i = 0; i < st.range(0); ++i) g_changes[i * 10] = 1;
  for (auto _ : st) benchmark::DoNotOptimize(OBJM_Update(pDC));
  st.counters["objects"] = 200;
}
BENCHMARK(BM_ObjmUpdate)->Arg(0)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
