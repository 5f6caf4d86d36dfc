#include "hmi/cls_widget.h"

#include "platform/syslink.h"
#include "platform/touch.h"

u32 Wgt_Flags(const u8* rec, const RCB* ctl, u16* value) {
  u32 flags = Obj_Flags(rec);
  *value = 0;
  if (!ctl) return flags;
  u16 v = 0;
  SYS_ReadReg(&v, ctl, 2);
  const u16 mask = Obj_CtlMask(rec);
  *value = v & mask;
  const u16 flagMask = mask & static_cast<u16>(~0x00F0);
  return (flags & ~static_cast<u32>(flagMask)) | (v & flagMask);
}

u16 Wgt_Visibility(ObjInstance* head, u32 flags) {
  const bool shown = (head->state & OST_VISIBLE) != 0;
  if ((flags & OF_VISIBLE) && !shown) {
    head->state = static_cast<u16>((head->state | OST_VISIBLE) & ~OST_INACTIVE);
    return OS_SHOW | OS_REPAINT;
  }
  if (!(flags & OF_VISIBLE) && shown) {
    head->state = static_cast<u16>((head->state | OST_INACTIVE) & ~OST_VISIBLE);
    return OS_HIDE | OS_REPAINT;
  }
  return 0;
}

u16 Wgt_AltColour(const u8* rec, u16 value, u16 base) {
  const u32 len = Cls_RecLength(rec);
  for (u32 bit = 4; bit < 8; ++bit)
    if (value & (1u << bit)) {
      const u32 at = 56 + 2 * (bit - 4);
      return at + 2 <= len ? LE_Get16(rec + at) : base;
    }
  return base;
}

u16 Wgt_Flash(u32 flags, u8* phase) {
  if (flags & OF_FLASH) {
    const u8 p = sysFlash ? 1 : 0;
    if (p == *phase) return 0;
    *phase = p;
    return OS_REPAINT;
  }
  if (!*phase) return 0;
  *phase = 0;
  return OS_REPAINT;
}

bool Wgt_GaugeControl(const u8* rec, const RCB* ctl, ObjInstance* head, u16 base, u16* colour, u16* status) {
  u16 value = 0;
  const u32 flags = Wgt_Flags(rec, ctl, &value);
  if (Obj_CtlMask(rec) & 0x00F0) {
    const u16 chosen = Wgt_AltColour(rec, value, base);
    if (chosen != *colour) {
      *colour = chosen;
      *status |= OS_REPAINT;
    }
  }
  const u16 vis = Wgt_Visibility(head, flags);
  if (vis & OS_HIDE) {
    *status = vis;
    return false;
  }
  *status |= vis;
  return true;
}
