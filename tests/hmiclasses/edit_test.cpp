// EDIT: a data field shows its register, refreshes at most every 150 ms, opens
// a keypad and writes the edited value back.
#include <cstring>

#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "hmi/classes.h"
#include "hmi/edit_inst.h"
#include "hmi/field_edit.h"
#include "platform/syslink.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

static_assert(sizeof(EditInstance) <= 1024);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace edit_test {

namespace {

constexpr u16 kBlack = 0x0000, kWhite = 0xFFDF, kBlue = 0x001F;

// An EDIT at (10,10)-(209,49): white on blue, font 32, the register %Rn.
Rec EditRec(u16 kind, u8 width, u32 reg, u8 decimals = 0, u32 flags = 0x101, u8 bits = 32) {
  Rec r(CLS_EDIT, 80);
  r.Flags(flags).Rect(10, 10, 209, 49).Put16(18, kBlue).Put16(20, 0xFFFF);
  r.Put16(32, kWhite).Put16(34, RegR(reg)).Put8(36, bits);
  r.Put32(40, 0).Put32(44, 0xFFFFFFFF).Put16(56, kind).Put8(58, 2).Put8(59, width).Put8(60, decimals).Put8(61, 32);
  return r.OwnLength();
}

std::string Text(ObjInstance* in) { return reinterpret_cast<const char*>(reinterpret_cast<EditInstance*>(in)->text); }

}  // namespace

TEST_F(ClsTest, EditShowsItsRegisterInEveryKind) {
  struct C {
    u16 kind;
    u8 width, decimals;
    u16 lo, hi;
    const char* shown;
  } cases[] = {
      {FK_UDEC, 5, 0, 42, 0, "42"},
      {FK_UDEC, 5, 1, 425, 0, "42.5"},
      {FK_SDEC, 5, 0, 0xFFFB, 0xFFFF, "-5"},
      {FK_HEX, 4, 0, 0xBEEF, 0, "BEEF"},
      {FK_BIN, 8, 0, 5, 0, "101"},
      {FK_FLOAT, 6, 2, 0x0000, 0x3FC0, "1.50"},  // 1.5f
      {FK_PASSWORD, 4, 0, 1234, 0, "****"},
      {FK_IP, 15, 0, 0x0001, 0x0A00, "10.0.0.1"},
      {FK_SECTIME, 0, 0, 3725, 0, "62:05"},
      {FK_UDEC_NOCHECK, 5, 0, 7, 0, "7"},
  };
  for (const auto& c : cases) {
    SYS_ResetRCBs(0);
    PutR(1, c.lo);
    PutR(2, c.hi);
    Rec r = EditRec(c.kind, c.width, 1, c.decimals);
    if (c.kind == FK_FLOAT) r.Put32(40, 0xFF7FFFFF).Put32(44, 0x7F7FFFFF);  // +-FLT_MAX
    if (c.kind == FK_SDEC) r.Put32(40, 0x80000000).Put32(44, 0x7FFFFFFF);
    if (c.kind == FK_SECTIME) r.Put32(44, 360000);
    ObjInstance* in = Inst();
    ASSERT_LE(EDIT_Create(r.data(), in), EDIT_INST_SIZE);
    EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 1) & OS_REPAINT, OS_REPAINT);
    EXPECT_EQ(Text(in), c.shown) << "kind " << c.kind;
  }
}

// The object manager places the next object's area where the size EDIT_Create
// returns ends: every text a field writes stays inside it, whatever width its
// record gives (an IP address and a timer are written whole).
TEST_F(ClsTest, EditWritesNothingPastTheSizeCreateReturns) {
  struct C {
    u16 kind;
    u8 width, decimals, format;
    u16 lo, hi;
    const char* shown;
  } cases[] = {
      {FK_IP, 0, 0, 0, 0xFFFF, 0xFFFF, "255.255.255.255"},
      {FK_IP, 4, 0, 0, 0xFFFF, 0xFFFF, "255.255.255.255"},
      {FK_SECTIME, 0, 0, 0x09, 0xFFFF, 0xFFFF, "1193046:28:15.000"},  // H:M:S.u in seconds
      {FK_SECTIME, 1, 0, 0x08, 0xFFFF, 0xFFFF, "71582788:15.000"},    // M:S.u
      {FK_FLOATEXP, 3, 2, 0, 0xFFFF, 0xFF7F, "-3.40E+38"},
      {FK_SDEC, 1, 0, 0, 0xFFFF, 0xFFFF, "-1"},
  };
  for (const auto& c : cases) {
    SYS_ResetRCBs(0);
    PutR(1, c.lo);
    PutR(2, c.hi);
    Rec r = EditRec(c.kind, c.width, 1, c.decimals);
    r.Put32(40, 0x80000000).Put32(44, 0x7FFFFFFF);
    if (c.kind == FK_IP || c.kind == FK_SECTIME) r.Put32(44, 0xFFFFFFFF);
    if (c.kind == FK_FLOATEXP) r.Put32(40, 0xFF7FFFFF).Put32(44, 0x7F7FFFFF);
    if (c.kind == FK_SECTIME) r.Put8(60, c.format);
    ObjInstance* in = Inst();
    const u16 used = EDIT_Create(r.data(), in);
    ASSERT_LE(used, EDIT_INST_SIZE);
    std::memset(inst_ + used, 0xA5, sizeof inst_ - used);
    EDIT_Signal(r.data(), in, OM_UPDATE, 1);
    EDIT_Paint(r.data(), in, 3);
    EXPECT_EQ(Text(in), c.shown) << "kind " << c.kind << " width " << int(c.width);
    size_t bad = 0;
    for (size_t i = used; i < sizeof inst_; ++i) bad += inst_[i] != 0xA5;
    EXPECT_EQ(bad, 0u) << "kind " << c.kind << " width " << int(c.width) << ": written past " << used;
  }
}

TEST_F(ClsTest, EditTimeTextAndLrealKinds) {
  // Time: seconds, minutes, hours in %R1..%R3.
  PutR(1, 5);
  PutR(2, 7);
  PutR(3, 13);
  Rec t = EditRec(FK_TIME, 8, 1, 2, 0x101, 48);
  ObjInstance* in = Inst();
  EDIT_Create(t.data(), in);
  EDIT_Signal(t.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "13:07:05");
  // Text: two characters per register, low byte first.
  SYS_ResetRCBs(0);
  PutR(5, 'H' | 'I' << 8);
  PutR(6, '!');
  Rec s = EditRec(FK_TEXT, 6, 5);
  in = Inst();
  EDIT_Create(s.data(), in);
  EDIT_Signal(s.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "HI!");
  // A text field of width 0 shows nothing.
  Rec z = EditRec(FK_TEXT, 0, 5);
  in = Inst();
  EDIT_Create(z.data(), in);
  EDIT_Signal(z.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "");
  // 64-bit float with its limits after the fixed record.
  SYS_ResetRCBs(0);
  const double v = 2.25;
  u16 words[4];
  std::memcpy(words, &v, 8);
  for (int i = 0; i < 4; ++i) PutR(10 + i, words[i]);
  Rec l(CLS_EDIT, 82);
  l.b = EditRec(FK_LREAL, 6, 10, 2, 0x101, 64).b;
  l.b.resize(82);
  const double lo = -100, hi = 100;
  std::memcpy(&l.b[66], &lo, 8);
  std::memcpy(&l.b[74], &hi, 8);
  l.OwnLength();
  in = Inst();
  EDIT_Create(l.data(), in);
  EDIT_Signal(l.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "2.25");
}

TEST_F(ClsTest, EditPaintsTheValueInItsColour) {
  PutR(1, 42);
  Clear(dc_, 300, 100, 0);
  const Rec r = EditRec(FK_UDEC, 5, 1);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EDIT_Paint(r.data(), in, 3);
  EXPECT_EQ(Px(150, 30), kBlue);
  // Left-aligned "42" near the left edge, nothing at the right end.
  EXPECT_GT(Count({14, 14, 60, 45}, kWhite), 20);
  EXPECT_EQ(Count({120, 14, 200, 45}, kWhite), 0);
  EXPECT_EQ(Px(220, 20), kBlack);
}

TEST_F(ClsTest, EditRefreshesAtMostEvery150ms) {
  PutR(1, 1);
  const Rec r = EditRec(FK_UDEC, 5, 1);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EDIT_Paint(r.data(), in, 3);
  PutR(1, 2);
  sysTic += 14;
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 0) & OS_REPAINT, 0);
  EXPECT_EQ(Text(in), "1");
  sysTic += 1;
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 0) & OS_REPAINT, OS_REPAINT);
  EXPECT_EQ(Text(in), "2");
  // An unchanged value is not reformatted.
  sysTic += 20;
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 0) & OS_REPAINT, 0);
}

TEST_F(ClsTest, EditControlRegisterHidesAndShows) {
  PutR(1, 3);
  Rec r = EditRec(FK_UDEC, 5, 1);
  r.Put16(OR_CTLMASK, 1).Put16(OR_CTLREG, RegR(9));
  PutR(9, 1);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 1) & 0x3000, 0);
  PutR(9, 0);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 0) & 0x2020, 0x2020);
  EXPECT_EQ(in->state & OST_VISIBLE, 0);
  PutR(9, 1);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 0) & 0x1020, 0x1020);
}

TEST_F(ClsTest, EditTransparentAsksForTheBackground) {
  PutR(1, 3);
  Rec r = EditRec(FK_UDEC, 5, 1);
  r.Put16(18, 0xFFFF);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_UPDATE, 1) & OS_RESTORE, OS_RESTORE);
}

TEST_F(ClsTest, EditEnterWritesAndEscapeRestores) {
  PutR(1, 7);
  const Rec r = EditRec(FK_UDEC, 5, 1);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_FOCUS, 0), 0x420);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_KEY, FKEY_0 + 4), 0x20);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_KEY, FKEY_0 + 2), 0x20);
  EXPECT_EQ(Text(in), "42");
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_KEY, FKEY_ENTER), 0x22);
  EXPECT_EQ(GetR(1), 42);
  // Escape shows the register's value, not what was typed.
  EDIT_Signal(r.data(), in, OM_FOCUS, 0);
  EDIT_Signal(r.data(), in, OM_KEY, FKEY_0 + 9);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_KEY, FKEY_ESCAPE), 0x22);
  EXPECT_EQ(Text(in), "42");
  EXPECT_EQ(GetR(1), 42);
}

TEST_F(ClsTest, EditTextFieldWritesItsCharacters) {
  PutR(5, 'a' | 'b' << 8);
  const Rec r = EditRec(FK_TEXT, 4, 5);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_FOCUS, 0), 0x420);
  caps_key = 1;
  for (char c : std::string("OK")) EDIT_Signal(r.data(), in, OM_KEY, static_cast<u8>(c));
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_KEY, FKEY_ENTER), 0x22);
  EXPECT_EQ(GetR(5), 'O' | 'K' << 8);
  EXPECT_EQ(GetR(6), 0);
}

TEST_F(ClsTest, EditNotEditableBeepsAndRefuses) {
  const Rec r = EditRec(FK_UDEC, 5, 1, 0, 0x1);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EXPECT_EQ(EDIT_Signal(r.data(), in, OM_FOCUS, 0), 2);
  EXPECT_EQ(BeepLength(), 50u);
}

TEST_F(ClsTest, EditTextTableOffsetOutsideItsBlockShowsNothing) {
  // A table of two entries at offset 0; an offset past the block is refused.
  LE_Put32(text_table_bl + 4, 4 + 16);
  u8* t = text_table_bl + BLK_HDR;
  LE_Put16(t, 0);
  LE_Put16(t + 2, 2);
  const auto at = Strings({"LOW", "HIGH"});
  LE_Put32(t + 4, 10);
  LE_Put32(t + 8, at[0]);
  LE_Put32(t + 12, 20);
  LE_Put32(t + 16, at[1]);
  pPGM_TextTables = text_table_bl + BLK_HDR;
  PutR(1, 15);
  Rec r = EditRec(FK_ENUM, 8, 1);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "HIGH");
  PutR(1, 99);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "HIGH");
  PutR(1, 5);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "LOW");
  r.Put32(48, 1u << 30);
  in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "");
  // A table of form 0xFFFF holds addresses, never taken from a download.
  LE_Put16(t, 0xFFFF);
  r.Put32(48, 0);
  in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(Text(in), "");
  pPGM_TextTables = nullptr;
}

// The caption goes left of the value (placement 33) and is drawn there in the
// border colour; the value keeps to its own rectangle.
TEST_F(ClsTest, EditCaptionIsDrawnBesideTheValue) {
  const auto at = Strings({"Blinks:"});
  Rec r(CLS_EDIT, 66);
  r.Flags(0x805).Rect(40, 270, 379, 339).Put16(18, kWhite).Put16(20, 0x0000).Put32(22, at[0]).Put8(26, 33).Put8(27, 2);
  r.Put16(32, kBlue).Put16(34, RegR(2)).Put8(36, 0x50).Put32(44, 65535).Put16(56, FK_UDEC).Put8(59, 5).Put8(61, 2);
  PutR(2, 7);
  ObjInstance* in = Inst();
  EDIT_Create(r.data(), in);
  EDIT_Signal(r.data(), in, OM_UPDATE, 1);
  EDIT_Paint(r.data(), in, 3);
  const auto* e = reinterpret_cast<const EditInstance*>(in);
  ASSERT_GT(e->valRect.left, e->capRect.left + 20) << "the value starts after the caption";
  const GDI_Rect caption{static_cast<i16>(e->capRect.left + 1), static_cast<i16>(e->capRect.top + 1),
                         static_cast<i16>(e->valRect.left - 1), static_cast<i16>(e->capRect.bottom - 1)};
  EXPECT_GT(Count(caption, 0x0000), 30) << "caption text in the border colour";
  EXPECT_EQ(Count(caption, kBlue), 0);
  EXPECT_GT(Count(e->valRect, kBlue), 10) << "the value in the text colour";
}

}  // namespace edit_test
