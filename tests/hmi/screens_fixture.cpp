/*
 * Builds screen program and string blocks in memory and puts logging probe classes into the object
 * manager's class table, so tests can check which calls an object receives. A builder grows one
 * byte vector by appending pages and objects, and installing it copies the bytes behind the block
 * header and hands them to the object manager. The probe callbacks share three globals: the event
 * log, the signal answer and the size override. Set-up resets these before a test, and tear-down
 * destroys the page before it drops the probe table.
 */
#include "tests/hmi/screens_fixture.h"

#include <sys/stat.h>

#include <cstring>

#include "core/crc16.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/fonts.h"
#include "graphics/vidmgr.h"
#include "hmi/objm.h"
#include "hmi/strmgr.h"
#include "platform/board.h"
#include "platform/syslink.h"

std::vector<ProbeEvent> g_probe;
std::function<u16(u16, u16, u32)> g_probeAnswer;
u16 g_probeCreateReturns = 0;

namespace {
// The callbacks cast the manager's ObjInstance pointer to this type, so head must stay first. The
// id is copied at create because the later callbacks ignore the record.
struct ProbeInst {
  PopupInstance head;  // a probe may stand for a popup: its argument and callback stay
  u16 id;
};
u16 Probe_Create(const u8* rec, ObjInstance* inst) {
  auto* p = reinterpret_cast<ProbeInst*>(inst);
  p->id = Obj_U16(rec, 20);
  if (Obj_Flags(rec) & OF_VISIBLE) inst->state |= OST_VISIBLE;
  if (Obj_U16(rec, 18) & 1) inst->state |= OST_INACTIVE;
  g_probe.push_back({p->id, 'C', 0, 0, {}});
  // A nonzero override lets a test report an area size other than the real instance's.
  return g_probeCreateReturns ? g_probeCreateReturns : sizeof(ProbeInst);
}
void Probe_Paint(const u8*, ObjInstance* inst, u16 mode) {
  auto* p = reinterpret_cast<ProbeInst*>(inst);
  // The clip is copied now, since the device context may change after the call; without a context
  // an empty rectangle is logged.
  g_probe.push_back({p->id, 'P', mode, 0, inst->dc ? inst->dc->clip : GDI_Rect{}});
}
u16 Probe_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  auto* p = reinterpret_cast<ProbeInst*>(inst);
  g_probe.push_back({p->id, 'S', msg, arg, {}});
  return g_probeAnswer ? g_probeAnswer(p->id, msg, arg) : 0;
}
void Probe_Destroy(const u8*, ObjInstance* inst) {
  auto* p = reinterpret_cast<ProbeInst*>(inst);
  g_probe.push_back({p->id, 'D', 0, 0, {}});
}
}  // namespace

ProgBuilder::ProgBuilder(u16 headerLength, u16 home) : bytes_(headerLength, 0) {
  if (headerLength < SH_LENGTH + 2) return;  // raw bytes follow
  Put16(SH_LENGTH, headerLength);
  Put16(SH_HOME, home);
}
// The offset is not checked: both bytes must already exist in the vector.
void ProgBuilder::Put16(size_t at, u16 v) { LE_Put16(&bytes_[at], v); }
void ProgBuilder::Put32(size_t at, u32 v) { LE_Put32(&bytes_[at], v); }
void ProgBuilder::SetPages(u16 n) { Put16(SH_PAGES, n); }

// The count is stored as given and not checked against the objects appended, so a test can make
// the two disagree.
size_t ProgBuilder::Page(u16 number, i16 count, i16 background, u16 kind, i16 status) {
  const size_t at = bytes_.size();
  const size_t len = kind == 0 ? 14 : kind == 1 ? 22 : 24;
  bytes_.resize(at + len, 0);
  Put16(at + PR_NUMBER, number);
  Put16(at + PR_STATUS, static_cast<u16>(status));
  Put16(at + PR_COUNT, static_cast<u16>(count));
  Put16(at + PR_BKCOLOR, static_cast<u16>(background));
  Put16(at + PR_KIND, kind);
  // Each page raises the header's page count; call SetPages after the last page to store a
  // different one.
  Put16(SH_PAGES, static_cast<u16>(LE_Get16(&bytes_[SH_PAGES]) + 1));
  return at;
}

// Bytes after the bottom coordinate stay 0 until Put16 or Put32 fills them. With a 56-byte header
// and a kind 0 page at 56, the first object lands at 70 and a second at 102.
size_t ProgBuilder::Object(u16 classWord, u32 flags, i16 l, i16 t, i16 r, i16 b, u16 size) {
  const size_t at = bytes_.size();
  bytes_.resize(at + size, 0);
  Put16(at + OR_CLASS, classWord);
  Put32(at + OR_FLAGS, flags);
  Put16(at + OR_LEFT, static_cast<u16>(l));
  Put16(at + OR_TOP, static_cast<u16>(t));
  Put16(at + OR_RIGHT, static_cast<u16>(r));
  Put16(at + OR_BOTTOM, static_cast<u16>(b));
  return at;
}

// The CRC covers the payload without its header. The manager reads the copy in the block, so later
// edits to the builder need another Install.
void ProgBuilder::Install() const {
  std::memcpy(vex_pgm_bl + BLK_HDR, bytes_.data(), bytes_.size());
  Blk_SetHeader(vex_pgm_bl, crc16(bytes_.data(), static_cast<u32>(bytes_.size())), static_cast<u32>(bytes_.size()));
  vex_pgm = vex_pgm_bl + BLK_HDR;
  vex_pgm_len = static_cast<u32>(bytes_.size());
  OBJM_SetProgram(vex_pgm, vex_pgm_len);
}

void InstallEmptyScreens() { Blk_SetHeader(vex_pgm_bl, 0xFFFF, 0); }

void InstallPlainProgram() {
  ProgBuilder b(56, 1);
  b.Page(0, 0);
  b.Page(1, 0);
  b.Install();
  PGM_Create(1);
}

void InstallStrings(const std::vector<std::string>& sets, u32 setSize) {
  // Set i starts at 4 + i * setSize and must fit in setSize: two sets of 16 give 36 bytes, the
  // second at 20.
  std::vector<u8> p(4 + sets.size() * setSize, 0);
  LE_Put32(p.data(), static_cast<u32>(sets.size()));
  for (size_t i = 0; i < sets.size(); ++i) std::memcpy(&p[4 + i * setSize], sets[i].data(), sets[i].size());
  std::memcpy(string_table_bl + BLK_HDR, p.data(), p.size());
  Blk_SetHeader(string_table_bl, crc16(p.data(), static_cast<u32>(p.size())), static_cast<u32>(p.size()));
}

std::array<ObjClassOps, OBJ_CLASS_COUNT> ProbeTable(std::initializer_list<u16> rows, u32 instSize) {
  std::array<ObjClassOps, OBJ_CLASS_COUNT> t{};
  for (u16 i = 0; i < OBJ_CLASS_COUNT; ++i) t[i] = oDefTbl[i];
  // A probe row keeps the real row's size field; only the callbacks and the instance size change.
  for (u16 r : rows) t[r] = {oDefTbl[r].size, Probe_Create, Probe_Paint, Probe_Signal, Probe_Destroy, instSize};
  return t;
}

// The default for a matches any value; otherwise it selects the message of a signal or the mode of
// a paint.
int CountProbe(u16 id, char kind, u32 a) {
  int n = 0;
  for (const auto& e : g_probe)
    if (e.id == id && e.kind == kind && (a == 0xFFFFFFFF || e.a == a)) ++n;
  return n;
}

void ScreensTest::SetUp() {
  ::mkdir(root_.path("/sim").c_str(), 0755);
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  g_probe.clear();
  g_probeAnswer = nullptr;
  g_probeCreateReturns = 0;
  OBJM_UseClassTable(nullptr);
  OBJM_Init();
  OBJM_FlushUserScreens();
  OBJM_TakeSwitch();
  SYS_ResetRCBs(1);
  PAGE_mode = 0;
  PAGE_current = 0;
  PGM_fault = 0;
  PGM_popupState = 0;
  PGM_SetPopupMode(0);
  pPGM_Fonts = nullptr;
  PGM_UnicodePresent = 0;
  std::memset(vex_pgm_bl, 0, 4096);
  std::memset(string_table_bl, 0, 4096);
  InstallStrings({""}, 16);
}

void ScreensTest::TearDown() {
  // The page goes first, while the class table that created its objects is still in use.
  OBJM_DestroyPage();
  OBJM_UseClassTable(nullptr);
  g_probeAnswer = nullptr;
  PGM_state = 0;
  pPGM_Fonts = nullptr;
  PGM_UnicodePresent = 0;
  vex_pgm = nullptr;
  vex_pgm_len = 0;
  pPGM_ExtRef = nullptr;
  pPageExtRef = nullptr;
}

void ScreensTest::UseProbes(std::initializer_list<u16> rows, u32 instSize) {
  // The manager is given a pointer to the table, so it lives in the fixture and tear-down must
  // withdraw it.
  table_ = ProbeTable(rows, instSize);
  OBJM_UseClassTable(table_.data());
}
