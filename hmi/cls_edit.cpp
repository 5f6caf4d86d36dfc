// EDIT: the data field of a user screen. Shows one register in one of the
// field kinds, refreshes it at most every 150 ms, opens a keypad when touched
// and writes the edited value back.
#include <algorithm>
#include <cstring>

#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "datalog/recipe.h"
#include "graphics/fonts.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/edit_inst.h"
#include "hmi/field_edit.h"
#include "hmi/objm.h"
#include "hmi/strmgr.h"
#include "iec/library/gravlin_bind.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

// Record layout.
enum : u32 {
  // A colour, where -1 means no fill; in a record with a gradient the same word is the offset of
  // the gradient block.
  ED_FILL = 18,
  ED_BORDER = 20,
  ED_CAPTION = 22,
  ED_CAPCODE = 26,
  ED_CAPFONT = 27,
  ED_COLOUR = 32,
  ED_DATAREF = 34,
  ED_DATABITS = 36,
  ED_RECIPE = 38,
  ED_MIN = 40,
  ED_MAX = 44,
  ED_WORD3 = 48,
  ED_WORD4 = 52,
  ED_KIND = 56,
  ED_FFLAGS = 58,
  ED_WIDTH = 59,
  ED_DECIMALS = 60,
  ED_FONT = 61,
  ED_SUFFIX = 62,
  // Equal to ED_SIZE because the four colour words are optional and follow the fixed part;
  // GradientAt and LrealLimitsAt deal with the other optional parts.
  ED_COLOURS = 66,
  ED_SIZE = 66,
};

enum : u32 {
  EF_BORDER = 0x4,
  EF_SUFFIX = 0x10,
  EF_HIGHLIGHT = 0x80,
  EF_EDITABLE = 0x100,
  EF_CAPTION = 0x800,
  EF_RAISED = 0x10000,
  EF_CURSORREG = 0x20000,
};

// Indexed by the low two bits of the field flags. The results are the alignment codes that the
// origin in EDIT_Create and the highlighting in EDIT_Paint are built on.
constexpr u8 kAlignMode[4] = {1, 2, 0, 0};  // right, centre, left, left

EditInstance* In(ObjInstance* i) { return reinterpret_cast<EditInstance*>(i); }

u16 Kind(const u8* rec) { return LE_Get16(rec + ED_KIND); }

// With a gradient the fill word is an offset, so -1 is tested only without one.
bool Transparent(const u8* rec) { return !Obj_HasGradient(rec) && static_cast<i16>(LE_Get16(rec + ED_FILL)) == -1; }

// Offset of the gradient block, or 0 when there is none inside the record.
u32 GradientAt(const u8* rec) {
  if (!Obj_HasGradient(rec)) return 0;
  const u32 at = LE_Get16(rec + ED_FILL);
  // The block must start behind the fixed part and its 12 bytes must fit: in a record of 90 bytes
  // offset 78 is accepted and 79 is not.
  return at >= ED_SIZE && at + 12 <= Cls_RecLength(rec) ? at : 0;
}

// Where the two 64-bit limits of kind 15 lie.
u32 LrealLimitsAt(const u8* rec) {
  // The limits follow the optional parts: at 66 without them, at 74 behind the four colours, at 86
  // behind colours and gradient. The caller checks that they lie inside the record.
  u32 at = ED_SIZE;
  if (Obj_CtlMask(rec) & 0xF0) at += 8;
  if (Obj_HasGradient(rec)) at += 12;
  return at;
}

// A string of the string block: its first character and the count byte before it.
const u8* StringAt(u32 offset, u8* count) {
  // A missing text returns null and leaves the count as the caller preset it. In 16-bit text mode
  // the count is a word, cut here to its low byte.
  const void* t = Cls_ProgramText(offset);
  if (!t) return nullptr;
  const u8* p = static_cast<const u8*>(t);
  if (count) *count = PGM_UnicodePresent ? static_cast<u8>(LE_Get16(p - 2)) : p[-1];
  return p;
}

// Leaves the font selected in the context; EDIT_Create relies on that when it measures the caption
// right after asking for its height. Without a context the height is 0.
i16 FontHeight(GDI_DC* dc, u8 font) {
  if (!dc) return 0;
  i32 w = 0, h = 0;
  GDI_SelectFont(dc, font, &w, &h);
  return static_cast<i16>(h);
}

i32 FontCharWidth(GDI_DC* dc, u8 font) {
  if (!dc) return 0;
  i32 w = 0, h = 0;
  GDI_SelectFont(dc, font, &w, &h);
  return w;
}

// The kinds whose register value is held in 4 bytes and passes through Format. The first
// comparison depends on the order of the kind numbers.
bool IsNumericKind(u16 k) {
  return k <= FK_FLOATEXP || k == FK_ENUM || k == FK_PASSWORD || k == FK_IP || k == FK_SECTIME;
}

// Formats a 4-byte value in the field's kind.
void Format(EditInstance* in, u32 v, int reset) {
  // The formatters work on the field control block, whose text pointer is the instance's buffer.
  // Reset is 1 when a keypad opens and 0 for plain display or after editing ends.
  FCB* f = &in->fcb;
  switch (f->kind) {
    case FK_FLOAT:
    case FK_FLOATEXP: FLD_FloatUpdate(f, v, reset); break;
    case FK_ENUM: FLD_EnumUpdate(f, v, reset); break;
    case FK_IP: FLD_IPUpdate(f, v, reset); break;
    case FK_SECTIME: FLD_SecTimeUpdate(f, v, reset); break;
    default: FLD_NumUpdate(f, v, reset); break;
  }
}

// Moves the bits of the double unchanged and hands them over as low and high word.
void FormatLreal(EditInstance* in, double v, int reset) {
  u64 b;
  std::memcpy(&b, &v, 8);
  FLD_LrealUpdate(&in->fcb, static_cast<u32>(b), static_cast<u32>(b >> 32), reset);
}

void FormatTime(EditInstance* in, int reset) {
  u8 t[6];
  for (int i = 0; i < 3; ++i) LE_Put16(t + 2 * i, in->lastTime[i]);
  FLD_TimeUpdate(&in->fcb, t, reset);
}

// Reads the text register into the value buffer; 0x20 when it changed.
u16 LoadLitBuf(EditInstance* in, int mode) {
  // A mode other than 0 reports a change even when the text is the same. A width of 0 empties the
  // text without reading the register.
  const u32 width = in->fcb.width;
  if (width == 0) {
    in->text[0] = 0;
    return 0;
  }
  // Zeroed because the register may supply fewer bytes than the field is wide.
  u8 scratch[257] = {};
  SYS_ReadReg(scratch, in->data, std::min<u32>(width, 256));
  const bool stars = FLD_NoData(&in->fcb);
  u16 changed = mode ? 0x20 : 0;
  for (u32 i = 0; i < width && i < 256; ++i) {
    // Without valid data each non-zero character becomes a star, so the length of the text stays
    // visible but its content does not.
    const u8 c = stars && scratch[i] ? '*' : scratch[i];
    if (in->text[i] != c) {
      in->text[i] = c;
      changed = 0x20;
    }
  }
  in->text[std::min<u32>(width, 256)] = 0;
  in->fcb.length = static_cast<u8>(std::strlen(reinterpret_cast<char*>(in->text)));
  return changed;
}

// Sets the field's status from the kind of reference. Where a communication status is taken over,
// the added 0x10 keeps the result non-zero, which makes numeric and time fields format again on
// each refresh even if the value stands still.
void NoDataStatus(EditInstance* in) {
  if (!in->data) return;
  const u32 r = in->data->reference;
  if (GravlinRuntime && gravlin_variables_enumerateded && (r & 0xC0000000u) == 0xC0000000u) {
    if (r == 0xFFFFFFFFu)
      in->fcb.status = static_cast<u8>(Ext_Obj_Comm_Status[0x1FF][2] | 0x10);
    else
      in->fcb.status = 0;
    return;
  }
  if (static_cast<i32>(r) < 0) {
    // The low nine bits select the unit; a unit outside the table gets the fixed status 0x11.
    const u32 unit = r & 0x1FF;
    in->fcb.status = unit < EXT_REG_COUNT ? static_cast<u8>(Ext_Obj_Comm_Status[unit][2] | 0x10) : 0x11;
  } else {
    in->fcb.status = 0;
  }
}

// Recipe kind: the trigger bit and the name shown.
u16 RecipeRefresh(const u8* rec, EditInstance* in) {
  const u32 flags = Obj_Flags(rec);
  const u16 sel = LE_Get16(rec + ED_RECIPE);
  u16 status = 0;
  if (!(flags & 0x300) && (sel & 7) && in->data) {
    const u32 ref = in->data->reference;
    const bool plain = ref >= 1025 && ref < 0x10030FFFu;
    const bool iec = GravlinRuntime && gravlin_variables_enumerateded && (ref & 0xC0000000u) == 0xC0000000u;
    if (plain || iec) {
      u8 bit = 0;
      PlcReg_Get(&bit, ref, 1);
      bit &= 1;
      // Only the change from 0 to 1 opens the popup. A bit that stays set does nothing more, and a
      // falling bit is just remembered so that the next rise counts again.
      if (bit != in->recipeBit) {
        in->recipeBit = bit;
        if (bit) {
          OBJM_MorfObj(CLS_RSPOP, nullptr);
          status |= 0x420;
        }
      }
    }
  }
  // Starts zeroed, so the field is blank when selection bit 8 is off.
  char name[40] = {};
  if (sel & 8) {
    const char* path = nullptr;
    GetRecipeNamePath(in->fcb.word4 & 0xFFFF, name, &path, (sel & 7) ? 1 : 0);
  }
  // Copies 32 bytes, exactly the buffer EDIT_Create reserves for this kind, and the last one is
  // forced to be the end mark.
  std::memcpy(in->text, name, 32);
  in->text[31] = 0;
  return static_cast<u16>(status | 0x20);
}

// ------------------------------------------------------------------ cursor highlight

EditInstance* hlInst = nullptr;
// State for Callback while one text is drawn: the position of the next character counted from 1,
// the step, and the first highlighted position. Right-aligned text is counted down from its
// length, other text up from 1.
i32 hlIndex = 0;
i32 hlDir = 1;
i32 hlFrom = 0;

// Swaps the colours of the characters inside the highlighted run: from position 3 with length 3 it
// touches 3, 4 and 5. The position advances for every character, highlighted or not.
void Callback(i32, DIB* dib, u32) {
  if (!hlInst) return;
  const i32 i = hlIndex;
  hlIndex += hlDir;
  if (i >= hlFrom && i < hlFrom + hlInst->hlLength) std::swap(dib->fgColor, dib->bgColor);
}

}  // namespace

// Turns the record into a ready instance: field block, geometry, register links, then buffer size.
// The return value is the memory used, which varies with the length of the text buffer.
u16 EDIT_Create(const u8* rec, ObjInstance* inst) {
  EditInstance* in = In(inst);
  GDI_DC* dc = inst->dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 kind = Kind(rec);
  const GDI_Rect r = Obj_Rect(rec);
  // Clears everything between the head, which already carries the context, and the text buffer.
  // The buffer is left alone because its size is not known yet.
  std::memset(reinterpret_cast<u8*>(in) + sizeof(ObjInstance), 0, offsetof(EditInstance, text) - sizeof(ObjInstance));
  in->head.rect = r;
  in->outer = r;
  in->colour = LE_Get16(rec + ED_COLOUR);
  in->hlLength = 1;

  FCB* f = &in->fcb;
  f->kind = static_cast<u8>(kind);
  f->flags = rec[ED_FFLAGS];
  u8 width = rec[ED_WIDTH];
  u8 dec = rec[ED_DECIMALS];
  // For these kinds the record's width counts all digits, so the decimals are taken off: width 8
  // with 3 decimals becomes 5 and 3. Limiting the decimals first keeps the subtraction from going
  // below zero. Integer kinds keep the full width.
  if (kind == FK_FLOAT || kind == FK_FLOATEXP || kind == FK_LREAL) {
    dec = std::min(dec, width);
    width = static_cast<u8>(width - dec);
  } else if (kind <= FK_HEX) {
    dec = std::min(dec, width);
  }
  f->width = width;
  f->format = dec;
  f->minimum = static_cast<i32>(LE_Get32(rec + ED_MIN));
  f->maximum = static_cast<i32>(LE_Get32(rec + ED_MAX));
  f->word3 = LE_Get32(rec + ED_WORD3);
  f->word4 = LE_Get32(rec + ED_WORD4);
  f->text = in->text;
  f->keyState[1] = 255;
  if (kind == FK_LREAL) {
    const u32 at = LrealLimitsAt(rec);
    if (at + 16 <= len) {
      u64 lo = static_cast<u64>(LE_Get32(rec + at)) | static_cast<u64>(LE_Get32(rec + at + 4)) << 32;
      u64 hi = static_cast<u64>(LE_Get32(rec + at + 8)) | static_cast<u64>(LE_Get32(rec + at + 12)) << 32;
      std::memcpy(&f->lmin, &lo, 8);
      std::memcpy(&f->lmax, &hi, 8);
    } else {
      // Limits outside the record: no value passes the check.
      f->lmin = 1;
      f->lmax = 0;
    }
  }
  if (kind == FK_ENUM) FLD_ProgramTextTable(f, f->word3);

  // Geometry.
  GDI_Rect val{static_cast<i16>(r.left + 4), static_cast<i16>(r.top + 4), static_cast<i16>(r.right - 5),
               static_cast<i16>(r.bottom - 5)};
  in->face = r;
  if (flags & EF_RAISED) {
    // The insets are fractions of the shorter side. With 100 pixels the bevel takes 7, the
    // remaining 86 give a further 4, so the face lies 11 inside, and the value area starts 14
    // inside.
    const i32 s = std::min(r.right - r.left, r.bottom - r.top);
    GDI_Rect face = r;
    const i16 d1 = static_cast<i16>(s * 15 / 200);
    GDI_DeflateRect(&face, d1, d1);
    const i32 s2 = std::min(face.right - face.left, face.bottom - face.top);
    const i16 d2 = static_cast<i16>(s2 * 102 / 2000);
    GDI_DeflateRect(&face, d2, d2);
    in->face = face;
    val = r;
    const i16 d3 = static_cast<i16>(s * 29 / 200);
    GDI_DeflateRect(&val, d3, d3);
  }
  // The caption gets the whole inner area here; only code 36 narrows it below, while the other
  // codes take the caption's room from the value.
  in->capRect = val;
  const u8 valueFont = rec[ED_FONT];
  const i16 h = FontHeight(dc, valueFont);
  if (flags & EF_CAPTION) {
    // The preset of one line stands if the caption cannot be read.
    u8 n = 1;
    const u8* cap = StringAt(LE_Get32(rec + ED_CAPTION), &n);
    in->kpTitle = cap;
    const u8 code = rec[ED_CAPCODE];
    const i16 ch = FontHeight(dc, rec[ED_CAPFONT]);
    i32 cw = 0, chh = 0;
    // Measures in the caption font that the height query just above selected.
    if (cap) GDI_GetTextExtent(dc, reinterpret_cast<const char*>(cap), &cw, &chh);
    // The code decides the side of the caption: 17, 18 and 20 put it above the value, 65, 66 and
    // 68 below, 33 to the left, 34 to the right. A text field gives up the caption's lines; the
    // other kinds keep a strip of one font height at the opposite edge.
    switch (code) {
      case 17: case 18: case 20:
        if (kind == FK_TEXT)
          val.top = static_cast<i16>(val.top + ch * n);
        else
          val.top = static_cast<i16>(val.bottom - h);
        break;
      case 33: val.left = static_cast<i16>(val.left + cw + 1); break;
      case 34: val.right = static_cast<i16>(in->capRect.right - 1 - cw); break;
      case 36: {
        // The caption gets the right half and the value the left: from 4 to 104 the caption starts
        // at 54 and the value ends at 53.
        const i16 half = static_cast<i16>((val.right - val.left) / 2);
        in->capRect.left = static_cast<i16>(in->capRect.right - half);
        val.right = static_cast<i16>(in->capRect.left - 1);
        if (kind == FK_TEXT) val.top = in->capRect.top;
        break;
      }
      case 65: case 66: case 68:
        if (kind == FK_TEXT)
          val.bottom = static_cast<i16>(val.bottom - ch * n);
        else
          val.bottom = static_cast<i16>(val.top + h);
        break;
      default: break;
    }
  }
  // How many pixels the area lacks for the font, at most 3, which are added around it. A font of
  // 16 in 14 pixels gives 2, one more at the bottom and one at the top. Larger shortages still
  // gain only 3 and are clipped when drawn.
  const i32 d = std::min<i32>(h + val.top - val.bottom, 3);
  if (d == 1) {
    val.bottom += 1;
  } else if (d == 2) {
    val.bottom += 1;
    val.top -= 1;
  } else if (d == 3) {
    val.bottom += 2;
    val.top -= 1;
  }
  in->align = kAlignMode[f->flags & 3];
  // The origin is the left edge, the middle or the last pixel on the right, to match the alignment
  // passed to the text output.
  switch (in->align) {
    case 0: in->originX = val.left; break;
    case 2: in->originX = static_cast<i16>(val.left + (val.right - val.left) / 2); break;
    default: in->originX = static_cast<i16>(val.right - 1); break;
  }
  // With bit 0x10 the origin belongs to the last line of a text field, and EDIT_Paint moves up
  // from it for the lines before.
  if (kind == FK_TEXT) {
    const u8 code = rec[ED_CAPCODE];
    if (code & 0x40)
      in->originY = static_cast<i16>(val.top + h / 2);
    else if (code & 0x10)
      in->originY = static_cast<i16>(val.bottom - h);
    else
      in->originY = static_cast<i16>(val.top + (val.bottom - val.top - h) / 2);
  } else {
    // Centres with rounding: 20 pixels and a font of 16 count as 21, which puts the text 3 below
    // the top.
    i32 height = val.bottom - val.top;
    if (height > h) ++height;
    in->originY = static_cast<i16>(val.top + (height - h + 1) / 2);
  }
  // The enlargement above can reach past the field's outline; this cuts it back, since the
  // rectangle later serves as clip and as the area to clear.
  GDI_IntersectRect(&in->valRect, &val, &r);

  // Links.
  const u16 ref = LE_Get16(rec + ED_DATAREF);
  // Text links by byte count, marked with 0x8000; the other kinds link by the bit count from the
  // record.
  u16 size = kind == FK_TEXT ? static_cast<u16>(width | 0x8000) : rec[ED_DATABITS];
  // 64 bits does not fit the length code's 6-bit count: ask for 8 bytes instead.
  if (kind != FK_TEXT && size == 64) size = 0xC0 | 8;
  in->data = SYS_LinkReg(ref, size);
  if (const u16 cref = Obj_CtlReg(rec)) {
    in->ctl = SYS_LinkReg(cref, 16);
    // When the register controls visibility the object starts inactive, and the first update that
    // finds it hidden or shown settles the state.
    if (Obj_CtlMask(rec) & 1) inst->state |= OST_INACTIVE;
  }
  if (flags & 1) inst->state |= OST_VISIBLE;
  in->editable = (flags & EF_EDITABLE) ? 1 : 0;
  // Gives a read-only field the look of an editable one; a field with the edit flag does not need
  // it.
  in->highlight = ((flags & EF_HIGHLIGHT) && !(flags & EF_EDITABLE)) ? 1 : 0;
  if (const u32 g = GradientAt(rec)) {
    in->gradE = LE_Get16(rec + g + 8);
    in->gradS = LE_Get16(rec + g + 10);
  }
  if (flags & EF_SUFFIX) {
    u8 n = 0;
    const u8* s = StringAt(LE_Get32(rec + ED_SUFFIX), &n);
    in->suffixLen = s ? static_cast<u8>(std::min<size_t>(UTIL_StrLen(s), 255)) : 0;
  }
  // Remembers the trigger's present state, so a bit already set when the screen opens does not
  // count as a rise in RecipeRefresh.
  if (kind == FK_RECIPE && in->data) {
    u8 bit = 0;
    PlcReg_Get(&bit, in->data->reference, 1);
    in->recipeBit = bit & 1;
  }
  in->kpText = in->text;
  in->lastTick = static_cast<u16>(sysTic);
  // Value buffer: the kind's text plus room for a point, a sign and an exponent.
  // An IP address (16 bytes with its end) and a timer (at most 21) are written
  // whole whatever width the record gives, so their buffer holds them: the next
  // object's area starts where this one ends.
  u32 buf = kind == FK_RECIPE ? 32 : width + dec + 8u;
  if (kind == FK_TIME || kind == FK_IP || kind == FK_SECTIME) buf = std::max<u32>(buf, 24);
  // 16-bit characters need two bytes each. A numeric field with width 5 and 3 decimals has 16
  // bytes, or 32 with a suffix in that mode.
  if ((kind == FK_ENUM && f->wide) || (PGM_UnicodePresent && (flags & EF_SUFFIX))) buf *= 2;
  buf = std::min<u32>(buf, EDIT_TEXT_MAX);
  // Counts only the used part of the text buffer, so the text has to remain the last member:
  // anything behind it would lie outside the reported size.
  return static_cast<u16>(offsetof(EditInstance, text) + buf);
}
static_assert(EDIT_INST_SIZE >= sizeof(EditInstance));

// OM_UPDATE refreshes the value, OM_FOCUS is a touch that may open a keypad, OM_KEY feeds that
// keypad's keys to the field editor. Bit 0x20 in the result reports that the field's picture
// changed.
u16 EDIT_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  EditInstance* in = In(inst);
  FCB* f = &in->fcb;
  const u16 kind = Kind(rec);
  const u32 flags = Obj_Flags(rec);
  if (msg == OM_UPDATE) {
    u16 status = 0;
    bool force = arg != 0;
    NoDataStatus(in);
    u32 eff = flags;
    if (in->ctl) {
      u16 word = 0;
      SYS_ReadReg(&word, in->ctl, 2);
      const u16 mask = Obj_CtlMask(rec);
      const u16 m = word & mask;
      if (mask & 0xF0) {
        u16 colour = LE_Get16(rec + ED_COLOUR);
        // The lowest set bit wins: bits 5 and 6 together take the colour at offset 68. Without a
        // set bit, or with a colour outside the record, the record's normal text colour applies.
        for (u32 bit = 4; bit < 8; ++bit) {
          if (m & (1u << bit)) {
            const u32 at = ED_COLOURS + 2 * (bit - 4);
            if (at + 2 <= Cls_RecLength(rec)) colour = LE_Get16(rec + at);
            break;
          }
        }
        if (colour != in->colour) {
          in->colour = colour;
          status |= 0x20;
          force = true;
        }
      }
      // The register replaces just the flag bits its mask names. With flags 0x109, mask 1 and a
      // register of 0, the result is 0x108 and the field is hidden.
      eff = (flags & ~static_cast<u32>(mask & 0x0F)) | (m & 0x0F);
      const bool visible = inst->state & OST_VISIBLE;
      if ((eff & 1) && !visible) {
        inst->state = static_cast<u16>((inst->state | OST_VISIBLE) & ~OST_INACTIVE);
        status |= 0x1020;
        force = true;
      } else if (!(eff & 1) && visible) {
        inst->state = static_cast<u16>((inst->state & ~OST_VISIBLE) | OST_INACTIVE);
        status |= 0x2020;
      }
      // The register can switch editing only in a field whose record allows it. Switching it on
      // also asks EDIT_Paint for a new frame, as the frame depends on the state.
      if (flags & EF_EDITABLE) {
        const u8 on = (eff & 8) ? 1 : 0;
        if (on != in->editable) {
          in->editable = on;
          if (on) in->frameRepaint = 1;
          status |= 0x20;
        }
      }
    }
    // Each change of the flash phase forces a refresh past the time limit. When flashing ends
    // during the off phase, the phase is cleared so the text comes back.
    if (eff & 2) {
      const u8 phase = sysFlash ? 1 : 0;
      if (phase != in->flash) {
        in->flash = phase;
        force = true;
      }
    } else if (in->flash) {
      in->flash = 0;
      force = true;
    }
    if (!force) {
      // The 16-bit difference holds across a wrap of the tick. Changes found so far in the control
      // register are still returned, even when the value is not due yet.
      if (static_cast<u16>(static_cast<u16>(sysTic) - in->lastTick) < 15) return status;
    }
    in->lastTick = static_cast<u16>(sysTic);
    if (f->editing) return status;  // the keypad owns the text while editing
    bool changed = force;
    if (IsNumericKind(kind)) {
      u32 v = 0;
      SYS_ReadReg(&v, in->data, 4);
      // Besides a new value, a non-zero status or a field not painted yet also calls for
      // formatting, because the text then depends on more than the number.
      if (v != in->lastValue || force || f->status || !in->painted) {
        in->lastValue = v;
        Format(in, v, 0);
        changed = true;
      }
    } else if (kind == FK_TEXT) {
      if (LoadLitBuf(in, force ? 1 : 0)) changed = true;
      if (!in->painted) changed = true;
    } else if (kind == FK_TIME) {
      u8 t[6] = {};
      SYS_ReadReg(t, in->data, 6);
      for (int i = 0; i < 3; ++i) {
        const u16 w = LE_Get16(t + 2 * i);
        if (w != in->lastTime[i]) {
          in->lastTime[i] = w;
          changed = true;
        }
      }
      if (changed || f->status || !in->painted) {
        FormatTime(in, 0);
        changed = true;
      }
    } else if (kind == FK_LREAL) {
      double v = 0;
      SYS_ReadReg(&v, in->data, 8);
      // Compares the bits, not the numbers: a NaN is unequal to itself and would look like a
      // change on every refresh, while 0 and -0 would look alike.
      if (std::memcmp(&v, &in->lastLreal, 8) != 0 || force || f->status || !in->painted) {
        in->lastLreal = v;
        FormatLreal(in, v, 0);
        changed = true;
      }
    } else if (kind == FK_RECIPE) {
      status |= RecipeRefresh(rec, in);
      changed = true;
    } else if (kind == FK_UDEC_NOCHECK || kind == FK_NOEDIT) {
      u32 v = 0;
      SYS_ReadReg(&v, in->data, 4);
      if (v != in->lastValue || force || !in->painted) {
        in->lastValue = v;
        // Borrows the unchecked decimal kind for one call, so both kinds are shown as plain
        // numbers, and then restores the field's own kind.
        f->kind = FK_UDEC_NOCHECK;
        FLD_NumUpdate(f, v, 0);
        f->kind = static_cast<u8>(kind);
        changed = true;
      }
    }
    if (changed) status |= 0x20;
    // EDIT_Paint does not clear the value area of a field without fill, so a change there carries
    // an additional status bit.
    if ((status & 0x20) && Transparent(rec) && (inst->state & OST_VISIBLE)) status |= 0x4000;
    return status;
  }

  if (msg == OM_FOCUS) {
    // Access is checked before editability, so a refused user gets a different result from a touch
    // on a read-only field.
    if (!Cls_TouchGranted(rec)) return 0x8002;
    if (!in->editable) {
      TCH_Beep(50);
      return 2;
    }
    in->kpTitle = (flags & EF_CAPTION) ? StringAt(LE_Get32(rec + ED_CAPTION), nullptr) : nullptr;
    if (kind == FK_ENUM && f->wide) f->font = rec[ED_FONT];
    TCH_Beep(3);
    in->flash = 0;
    switch (kind) {
      case FK_TEXT:
        OBJM_MorfObj(CLS_ASCKPD, nullptr);
        LoadLitBuf(in, 1);
        // The text editor runs with the width raised by one, here and for each key. It must be put
        // back right away, since reading and writing the register use the same width.
        ++f->width;
        FLD_LitUpdate(f, 1);
        --f->width;
        return 0x420;
      case FK_TIME:
        OBJM_MorfObj(CLS_KPAD, nullptr);
        FormatTime(in, 1);
        in->hlLength = f->partWidth ? f->partWidth : 1;
        return 0x420;
      case FK_LREAL:
        OBJM_MorfObj(CLS_KPAD, nullptr);
        FormatLreal(in, in->lastLreal, 1);
        return 0x420;
      case FK_NOEDIT:
      case FK_UDEC_NOCHECK:
        return 0;
      case FK_RECIPE:
        // With the low three selection bits clear the field only shows a name, and a touch opens
        // nothing.
        if ((LE_Get16(rec + ED_RECIPE) & 7) == 0) return 0x20;
        OBJM_MorfObj(CLS_RSPOP, nullptr);
        return 0x420;
      default:
        if (!IsNumericKind(kind)) return 0;
        OBJM_MorfObj(CLS_KPAD, nullptr);
        // Editing starts from the value last shown, not from a new read of the register.
        Format(in, in->lastValue, 1);
        // An address is edited part by part, so a whole part of three digits is highlighted at
        // first.
        if (kind == FK_IP) in->hlLength = 3;
        return 0x420;
    }
  }

  if (msg != OM_KEY || kind > FK_LREAL) return 0;
  const u8 key = static_cast<u8>(arg);
  if (kind == FK_TEXT) {
    ++f->width;
    const u32 r = FLD_LitEdit(f, key);
    --f->width;
    switch (r) {
      case FED_ENTER: {
        SYS_WriteReg(in->data, in->text, f->width);
        // Stores the cursor position in the high byte of the word 16 bits ahead of the text and
        // keeps the low byte: 0x1234 with cursor 5 becomes 0x0534. The check keeps the bit address
        // from going below zero.
        if ((flags & EF_CURSORREG) && in->data && in->data->current >= 16) {
          u16 word = 0;
          PlcReg_Get(&word, in->data->current - 16, 16);
          word = static_cast<u16>((word & 0x00FF) | (f->cursor << 8));
          PlcReg_Set(in->data->current - 16, &word, 16);
        }
        FLD_LitUpdate(f, 0);
        return 0x22;
      }
      case FED_ESCAPE:
        // Reads the register again, which throws away what was typed.
        LoadLitBuf(in, 1);
        return 0x22;
      case FED_CHANGED: return 0x20;
      case FED_FULL: TCH_Beep(50); return 0;
      default: return 0;
    }
  }
  u32 r = 0;
  switch (kind) {
    case FK_TIME: {
      u8 t[6];
      // The editor works on a copy. The stored time changes only on enter, so formatting after
      // escape brings back the old one.
      for (int i = 0; i < 3; ++i) LE_Put16(t + 2 * i, in->lastTime[i]);
      r = FLD_TimeEdit(f, t, key);
      in->hlLength = f->partWidth ? f->partWidth : 1;
      if (r == FED_ENTER) {
        SYS_WriteReg(in->data, t, 6);
        for (int i = 0; i < 3; ++i) in->lastTime[i] = LE_Get16(t + 2 * i);
      }
      if (r == FED_ENTER || r == FED_ESCAPE) {
        FormatTime(in, 0);
        return 0x22;
      }
      return r == FED_CHANGED ? 0x20 : 0;
    }
    case FK_LREAL: {
      double v = in->lastLreal;
      r = FLD_LrealEdit(f, &v, key);
      if (r == FED_ENTER) {
        SYS_WriteReg(in->data, &v, 8);
        in->lastLreal = v;
      }
      if (r == FED_ENTER || r == FED_ESCAPE) {
        FormatLreal(in, in->lastLreal, 0);
        return 0x22;
      }
      return r == FED_CHANGED ? 0x20 : 0;
    }
    case FK_NOEDIT:
    case FK_UDEC_NOCHECK:
    case FK_RECIPE:
      return 0;
    default: {
      u32 v = in->lastValue;
      switch (kind) {
        case FK_FLOAT:
        case FK_FLOATEXP: r = FLD_FloatEdit(f, &v, key); break;
        case FK_ENUM: r = FLD_EnumEdit(f, &v, key); break;
        case FK_IP: r = FLD_IPEdit(f, &v, key); break;
        case FK_SECTIME: r = FLD_SecTimeEdit(f, &v, key); break;
        default: r = FLD_NumEdit(f, &v, key); break;
      }
      // Remembering the written value keeps the next update from taking it for a change. After
      // escape the stored value is untouched and is simply formatted again.
      if (r == FED_ENTER) {
        SYS_WriteReg(in->data, &v, 4);
        in->lastValue = v;
      }
      if (r == FED_ENTER || r == FED_ESCAPE) {
        Format(in, in->lastValue, 0);
        return 0x22;
      }
      // Once the operator leaves part-by-part editing, only a single character is highlighted.
      if (r == FED_CHANGED && kind == FK_IP) in->hlLength = f->editing == FE_PARTS ? 3 : 1;
      return r == FED_CHANGED ? 0x20 : 0;
    }
  }
}

// Draws in two layers: frame and caption on bit 1, on the first paint or after editing was
// enabled, then the value on bit 2.
void EDIT_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  EditInstance* in = In(inst);
  GDI_DC* dc = inst->dc;
  const u32 flags = Obj_Flags(rec);
  const u16 kind = Kind(rec);
  const GDI_Rect r = Cls_DrawRect(in->outer);
  const i16 fill = static_cast<i16>(LE_Get16(rec + ED_FILL));
  const bool grad = GradientAt(rec) != 0;
  const i32 s = std::min(in->outer.right - in->outer.left, in->outer.bottom - in->outer.top);
  if ((mode & 1) || !in->painted || in->frameRepaint) {
    in->frameRepaint = 0;
    const i16 border = static_cast<i16>(LE_Get16(rec + ED_BORDER));
    GDI_SetPen(dc, ((flags & EF_BORDER) && border != -1) ? 1 : 0, 1, border);
    if (flags & EF_RAISED) {
      const i16 radius = static_cast<i16>(s / 3);
      const GDI_Rect fr = Cls_DrawRect(in->face);
      if (in->editable || grad) {
        GDI_SetFillColor(dc, 0);
        GDI_SetEndColor(dc, static_cast<i16>(0xFFDF));
        GDI_SetGradient(dc, 2);
        // The same fraction of the shorter side as the first inset in EDIT_Create, so the bevel
        // ends where the inset of the face begins.
        const i16 bevel = static_cast<i16>(s * 15 / 200);
        GDI_Grad3DRoundRect(dc, bevel, bevel, r.left, r.top, r.right, r.bottom, radius, radius);
        GDI_SetPen(dc, 0, 1, 0);
        if (grad && (in->editable || in->highlight)) {
          // Editable and highlighted fields run through the same two colours in opposite
          // directions.
          GDI_SetFillColor(dc, static_cast<i16>(in->editable ? in->gradS : in->gradE));
          GDI_SetEndColor(dc, static_cast<i16>(in->editable ? in->gradE : in->gradS));
          GDI_SetGradient(dc, 3);
          // Places the split at 62 percent of the face height, rounded down: 80 pixels give 49.
          const u16 split = static_cast<u16>((fr.bottom - fr.top) * 62 / 100);
          GDI_GradRoundRect(dc, split, 0, fr.left, fr.top, fr.right, fr.bottom, radius, radius);
        } else {
          GDI_SetGradient(dc, 0);
          GDI_SetFillColor(dc, grad ? static_cast<i16>(in->gradE) : fill);
          GDI_RoundRect(dc, fr.left, fr.top, fr.right, fr.bottom, radius, radius);
        }
      } else {
        GDI_SetGradient(dc, 0);
        GDI_SetFillColor(dc, fill);
        GDI_RoundRect(dc, r.left, r.top, r.right, r.bottom, radius, radius);
      }
    } else if (grad) {
      const u32 g = GradientAt(rec);
      if (in->editable || in->highlight) {
        GDI_SetFillColor(dc, static_cast<i16>(in->gradS));
        GDI_SetEndColor(dc, static_cast<i16>(in->gradE));
        GDI_SetGradient(dc, static_cast<u8>(LE_Get16(rec + g)));
        GDI_GradientRect(dc, LE_Get16(rec + g + 4), LE_Get16(rec + g + 6), r.left, r.top, r.right, r.bottom);
      } else {
        GDI_SetGradient(dc, 0);
        GDI_SetFillColor(dc, static_cast<i16>(in->gradE));
        GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
      }
    } else {
      GDI_SetGradient(dc, 0);
      GDI_SetFillColor(dc, fill);
      GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
    }
    // Turns the gradient off again, so the fills that follow are solid.
    GDI_SetGradient(dc, 0);
    if (flags & EF_CAPTION) {
      if (const u8* cap = StringAt(LE_Get32(rec + ED_CAPTION), nullptr)) {
        GDI_SelectFont(dc, rec[ED_CAPFONT], nullptr, nullptr);
        GDI_SetTextColor(dc, border == -1 ? static_cast<i16>(in->colour) : border);
        GDI_SetFillColor(dc, GDI_NOFILL);
        u8 code = rec[ED_CAPCODE];
        // EDIT_Create has already narrowed the caption area to the right half for code 36, so
        // inside it the caption is drawn as with code 33.
        if (code == 36) code = 33;
        const GDI_Rect cr = Cls_DrawRect(in->capRect);
        GDI_RectTextOut(dc, code, &cr, cap);
      }
    }
  }
  if (!(mode & 2) || in->valRect.bottom <= in->valRect.top) return;

  // The value and its suffix.
  char line[512];
  const char* value = reinterpret_cast<const char*>(in->text);
  size_t n = std::min<size_t>(std::strlen(value), sizeof line - 1);
  std::memcpy(line, value, n);
  line[n] = 0;
  if ((flags & EF_SUFFIX) && in->suffixLen) {
    const u8* sfx = StringAt(LE_Get32(rec + ED_SUFFIX), nullptr);
    // The suffix is added whole or not at all, leaving room for the end mark.
    if (sfx && n + in->suffixLen + 1 < sizeof line) {
      std::memcpy(line + n, sfx, in->suffixLen);
      line[n + in->suffixLen] = 0;
    }
  }
  const i32 valueChars = static_cast<i32>(n);
  const i32 total = static_cast<i32>(std::strlen(line));
  GDI_Rect saved{};
  GDI_SetClipRect(dc, &in->valRect, &saved);
  const GDI_Rect vr = Cls_DrawRect(in->valRect);
  i16 back = fill;
  if (grad) back = static_cast<i16>(in->gradE);
  // An editable or highlighted gradient field is not wiped, as a flat rectangle would cover the
  // gradient of the frame. A field without fill is not wiped either.
  if (!grad || !(in->editable || in->highlight)) {
    if (back != -1 || grad) {
      GDI_SetPen(dc, 0, 1, 0);
      GDI_SetFillColor(dc, back);
      GDI_Rectangle(dc, vr.left, vr.top, vr.right, vr.bottom);
    }
  }
  GDI_SelectFont(dc, rec[ED_FONT], nullptr, nullptr);
  GDI_SetTextAlign(dc, in->align);
  const u8 state = in->fcb.editing;
  // The callback swaps text and background colours, so a real colour is needed here; a field
  // without fill uses 0.
  const i16 bg = grad ? static_cast<i16>(in->gradS) : (fill == -1 ? 0 : fill);
  if (state == FE_OPENED || state == FE_TYPING) {
    if ((flags & EF_SUFFIX) && in->suffixLen) {
      hlInst = in;
      const u16 keep = in->hlLength;
      // Highlights the value but not the suffix. For "123" with "kg" aligned right the count runs
      // 5, 4 for the suffix and then 3, 2, 1 for the digits. The field's own highlight length is
      // borrowed for this and restored afterwards.
      in->hlLength = static_cast<u16>(valueChars);
      hlDir = in->align == 1 ? -1 : 1;
      hlIndex = in->align == 1 ? total : 1;
      hlFrom = 1;
      GDI_SetTextColor(dc, static_cast<i16>(in->colour));
      GDI_SetFillColor(dc, bg);
      GDI_SetTextCallBk(dc, Callback, 0);
      GDI_TextOut(dc, in->originX, in->originY, line);
      GDI_SetTextCallBk(dc, nullptr, 0);
      in->hlLength = keep;
      hlInst = nullptr;
    } else {
      // Without a suffix the whole text is highlighted, so exchanging the two colours is enough
      // and no callback is needed.
      GDI_SetTextColor(dc, bg);
      GDI_SetFillColor(dc, static_cast<i16>(in->colour));
      GDI_TextOut(dc, in->originX, in->originY, line);
    }
  } else if (state == FE_CURSOR || state == FE_PARTS) {
    hlInst = in;
    hlDir = in->align == 1 ? -1 : 1;
    hlIndex = in->align == 1 ? total : 1;
    // The highlight starts at the cursor and covers hlLength characters: one, or a whole part of a
    // time or an address. A cursor of 0 counts as the first character.
    hlFrom = in->fcb.cursor ? in->fcb.cursor : 1;
    GDI_SetTextColor(dc, static_cast<i16>(in->colour));
    GDI_SetFillColor(dc, bg);
    GDI_SetTextCallBk(dc, Callback, 0);
    GDI_TextOut(dc, in->originX, in->originY, line);
    GDI_SetTextCallBk(dc, nullptr, 0);
    hlInst = nullptr;
  } else if (in->flash) {
    // Flash on phase: no text.
  } else if (kind == FK_TEXT) {
    const i32 cw = FontCharWidth(dc, rec[ED_FONT]);
    GDI_SelectFont(dc, rec[ED_FONT], nullptr, nullptr);
    GDI_SetTextColor(dc, static_cast<i16>(in->colour));
    GDI_SetFillColor(dc, GDI_NOFILL);
    GDI_SetTextAlign(dc, 0);
    if (cw == 0) {
      GDI_TextOut(dc, vr.left, in->originY, "Font problem");
    } else {
      const i32 h = FontHeight(dc, rec[ED_FONT]);
      GDI_SelectFont(dc, rec[ED_FONT], nullptr, nullptr);
      // At least one character per line, so that the loop below moves forward even in a field
      // narrower than the font.
      const i32 per = std::max<i32>(1, (vr.right - vr.left) / cw);
      // Lines of `per` characters, extended while they still fit.
      i32 starts[64];
      i32 lens[64];
      i32 lines = 0;
      for (i32 at = 0; at < total && lines < 64;) {
        i32 take = std::min(per, total - at);
        // Narrow characters leave room at the end of a line; one more is taken as long as the
        // measured width stays within the area less two pixels.
        while (at + take < total) {
          i32 w = 0;
          GDI_GetTextnWidth(dc, line + at, &w, take + 1);
          if (w > vr.right - vr.left - 2) break;
          ++take;
        }
        starts[lines] = at;
        lens[lines] = take;
        ++lines;
        at += take;
      }
      i32 y = in->originY;
      // Three lines of 16 pixels start 32 above the origin, so the last one sits on it.
      if (rec[ED_CAPCODE] & 0x10) y -= (lines - 1) * h;
      for (i32 i = 0; i < lines && y < vr.bottom; ++i, y += h) {
        char buf[512];
        std::memcpy(buf, line + starts[i], static_cast<size_t>(lens[i]));
        buf[lens[i]] = 0;
        const i16 x = in->align == 1 ? static_cast<i16>(vr.right - 1) : (in->align == 2 ? in->originX : vr.left);
        GDI_SetTextAlign(dc, in->align);
        GDI_TextOut(dc, x, static_cast<i16>(y), buf);
      }
    }
  } else {
    GDI_SetTextColor(dc, static_cast<i16>(in->colour));
    GDI_SetFillColor(dc, GDI_NOFILL);
    GDI_TextOut(dc, in->originX, in->originY, line);
  }
  // Gives back the clip saved before the value was drawn. The shading below runs along the outer
  // edge, which the value's clip would cut off.
  GDI_SetClipRect(dc, &saved, nullptr);
  if (flags & EF_RAISED) {
    in->painted = 1;
  } else {
    in->painted = 1;
    // Only fields that are neither raised nor filled with a gradient get shaded edges, and only
    // when editable or highlighted. The shades derive from the fill, or from silver when there is
    // none.
    if (!grad && (in->editable || in->highlight)) {
      u16 light = 0, dark = 0;
      const u16 base = fill == -1 ? UTIL_SILVER : static_cast<u16>(fill);
      UTIL_3DShades(1, base, &light, &dark);
      UTIL_ShadeRect(dc, &r, light, dark, (flags & EF_BORDER) ? 1 : 0);
    }
  }
}

void EDIT_Destroy(const u8*, ObjInstance*) {}
