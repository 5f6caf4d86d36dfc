/*
 * Tracks the colour, visibility and flash phase of an object built from a record, and turns
 * changes into state and status bits. Visual_Init must run first: it caches the gradient, links
 * the control register and sets `shown`, against which Visual_Update compares on each scan.
 * Visual_Fill then uses the cached gradient, or reads the plain colour from the record.
 * Visual_Create, Visual_Scan and Visual_SetFill pass a VisualInstance's two parts to these, with
 * the alternative colours at VIS_ALT.
 */
#include "hmi/cls_visual.h"

#include "platform/syslink.h"
#include "platform/touch.h"

void Visual_Init(const u8* rec, ObjInstance* head, VisualState* in, u16 colour) {
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  head->rect = Obj_Rect(rec);
  in->colour = colour;
  in->ctl = nullptr;
  in->hasGradient = 0;
  in->gradMode = 0;
  in->gradStart = in->gradEnd = 0;
  in->flash = 0;
  in->shown = 0;
  if (Obj_HasGradient(rec)) {
    // Kind, a spare word, start and end colour. A block outside the record
    // fills flat silver rather than reading past it.
    const u32 at = LE_Get16(rec + VIS_FILL);
    in->hasGradient = 1;
    // Testing `at <= len` first keeps the unsigned subtraction from wrapping. With a length of 40,
    // a block at 32 just fits, while one at 33 gets the silver.
    if (at <= len && len - at >= 8) {
      in->gradMode = static_cast<i16>(LE_Get16(rec + at));
      in->gradStart = LE_Get16(rec + at + 4);
      in->gradEnd = LE_Get16(rec + at + 6);
    } else {
      in->gradStart = in->gradEnd = 0xC638;
    }
  }
  if (flags & 0x1) {
    head->state |= 1;
    in->shown = 1;
  }
  if (Visual_Transparent(rec)) head->state |= 2;
  if (const u16 ref = LE_Get16(rec + OR_CTLREG)) {
    in->ctl = SYS_LinkReg(ref, 16);
    if (LE_Get16(rec + OR_CTLMASK) & 1) head->state |= 2;
  }
}

u16 Visual_Create(const u8* rec, VisualInstance* in, u16 colour) {
  Visual_Init(rec, &in->head, &in->v, colour);
  return sizeof(VisualInstance);
}
static_assert(sizeof(VisualInstance) <= OBJ_INST_DEFAULT);

u16 Visual_Scan(const u8* rec, VisualInstance* in, u32 arg, u16 baseColour) {
  return Visual_Update(rec, &in->head, &in->v, arg, baseColour, VIS_ALT);
}

bool Visual_SetFill(GDI_DC* dc, const u8* rec, const VisualInstance* in) { return Visual_Fill(dc, rec, &in->v); }

u16 Visual_Update(const u8* rec, ObjInstance* head, VisualState* in, u32 arg, u16 baseColour, u32 altAt) {
  const u32 len = Cls_RecLength(rec);
  const bool transparent = Visual_Transparent(rec);
  u32 flags = Obj_Flags(rec);
  u16 status = 0;
  if (in->ctl) {
    u16 value = 0;
    SYS_ReadReg(&value, in->ctl, 2);
    const u16 mask = LE_Get16(rec + OR_CTLMASK);
    // Bits 4-7 of the mask choose colours; the others override flags.
    const u16 flagMask = mask & static_cast<u16>(~0x00F0);
    // Register bits replace the record's flags under the mask. Flags 0x01 with mask 0x03 and value
    // 0x02 give 0x02: hidden, with flashing on.
    flags = (flags & ~static_cast<u32>(flagMask)) | (value & flagMask);
    if (mask & 0x00F0) {
      u16 colour = baseColour;
      const u16 chosen = value & mask & 0x00F0;
      // The lowest chosen bit wins: bits 5 and 6 together take the colour at altAt + 2. With no
      // bit set, or a record too short for the field, the colour goes back to `baseColour`.
      for (u32 bit = 4; bit < 8; ++bit) {
        if (chosen & (1u << bit)) {
          const u32 at = altAt + 2 * (bit - 4);
          if (at + 2 <= len) colour = LE_Get16(rec + at);
          break;
        }
      }
      if (colour != in->colour) {
        in->colour = colour;
        status |= 0x20;
      }
    }
  }
  const bool visible = (flags & 1) != 0;
  if (!visible && in->shown) {
    in->shown = 0;
    head->state = static_cast<u16>((head->state & ~1u) | 2u);
    status |= 0x2020;
  } else if (visible && !in->shown) {
    in->shown = 1;
    // `in->flash` still holds the last scan's phase here. If the phase drops in this same scan,
    // the flash step below shows the transparent object.
    if (!transparent) {
      head->state = static_cast<u16>((head->state & ~2u) | 1u);
      status |= 0x1020;
    } else if (!((flags & 2) && in->flash)) {
      // A transparent object hidden by the flash's on phase stays hidden.
      head->state |= 1;
      status |= 0x1020;
    }
  }
  if (flags & 2) {
    const u8 phase = sysFlash ? 1 : 0;
    if (phase != in->flash) {
      in->flash = phase;
      status |= 0x20;
      if (transparent && in->shown) {
        if (phase) {
          head->state &= static_cast<u16>(~1u);
          status |= 0x2000;
        } else {
          head->state |= 1;
          status |= 0x1000;
        }
      }
    }
  } else if (in->flash) {
    // Flashing stopped in the on phase: show the object again.
    in->flash = 0;
    status |= 0x20;
    if (transparent && in->shown) {
      head->state |= 1;
      status |= 0x1000;
    }
  }
  if (arg == 1) status |= 0x20;
  return status;
}

bool Visual_Fill(GDI_DC* dc, const u8* rec, const VisualState* in) {
  if (in->hasGradient) {
    GDI_SetFillColor(dc, static_cast<i16>(in->gradStart));
    GDI_SetEndColor(dc, static_cast<i16>(in->gradEnd));
    // Equal end colours, as in the silver fallback, need no gradient, so mode 0 is set.
    GDI_SetGradient(dc, in->gradStart == in->gradEnd ? 0 : static_cast<u8>(in->gradMode));
    return true;
  }
  GDI_SetFillColor(dc, static_cast<i16>(LE_Get16(rec + VIS_FILL)));
  return false;
}
