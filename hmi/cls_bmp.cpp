// BMP: one of N downloaded pictures, chosen by a register. Compressed pictures
// are unpacked once when the page opens (into the frame-buffer driver's bitmap
// memory) or, for JPEG sets of more than two, decoded when chosen. A touch can
// step through the pictures or drive a two-picture register as a switch.
#include <algorithm>

#include "core/cfmgr.h"
#include "graphics/gdi.h"
#include "graphics/vdr.h"
#include "hmi/classes.h"
#include "hmi/cls_bmp.h"
#include "hmi/cls_common.h"
#include "hmi/cls_picture.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

constexpr u32 BM_COUNT = 28, BM_FG = 32, BM_BG = 34, BM_REG = 36, BM_REG_LEN = 38, BM_ROW = 39, BM_BPP = 40,
              BM_ENTRIES = 42;
constexpr u32 F_MOMENTARY = 0x10, F_SET = 0x20, F_RESET = 0x40, F_TOGGLE = 0x80, F_SWITCH = 0x800;
constexpr u32 UNPACK_LIMIT = 0x100000;

struct BmpPicture {
  const u8* px;  // unpacked pixels (16-bit, or spans with transparency); null: not unpacked
  u32 len;
};

struct BmpInstance {
  ObjInstance head;  // rect: the object
  u8 unpacked, touch, pressed;
  RCB* select;
  RCB* ctl;
  DIB dib;
  u32 last;
  u8* jpeg;          // decode buffer of the JPEG pictures
  u8* buffer;        // the unpacked pictures
  u32 bufferLen;
  u32 entry;         // bytes per picture entry
  BmpPicture pics[BMP_MAX_PICTURES];
};
static_assert(sizeof(BmpInstance) <= BMP_INST_MAX);

// Only the pictures the set has are used: the instance ends after them.
constexpr u32 InstanceBytes(u32 n) { return static_cast<u32>(offsetof(BmpInstance, pics) + n * sizeof(BmpPicture)); }

u8 Count(const u8* rec) { return Cls_Rec8(rec, Cls_RecLength(rec), BM_COUNT); }
u8 Bpp(const u8* rec) { return Cls_Rec8(rec, Cls_RecLength(rec), BM_BPP); }
u32 Width(const u8* rec) { return static_cast<u32>(Obj_I16(rec, OR_RIGHT) - Obj_I16(rec, OR_LEFT)); }
u32 Height(const u8* rec) { return static_cast<u32>(Obj_I16(rec, OR_BOTTOM) - Obj_I16(rec, OR_TOP)); }
u32 RowBytes(const u8* rec) {
  const u32 row = Pic_RowBytes(Width(rec), Bpp(rec));
  return row ? row : Cls_Rec8(rec, Cls_RecLength(rec), BM_ROW);
}

// The object exists only when it lies on the screen and its entries fit its record.
bool Created(const u8* rec) {
  const GDI_Rect o = Obj_Rect(rec);
  if (o.left < 0 || o.top < 0 || o.right <= o.left || o.bottom <= o.top || o.right > scr_wdt || o.bottom > scr_hgt)
    return false;
  const u32 n = Count(rec), len = Cls_RecLength(rec);
  return n > 0 && len >= BM_ENTRIES && (len - BM_ENTRIES) / n >= 4;
}

struct Entry {
  u32 offset;
  bool transparent;
  u16 colour;
};
Entry EntryOf(const u8* rec, const BmpInstance* in, u32 i) {
  const u8* e = rec + BM_ENTRIES + i * in->entry;
  Entry out{LE_Get32(e), false, 0};
  if (in->entry > 4) {
    out.transparent = (LE_Get16(e + 6) & 1) != 0;
    out.colour = LE_Get16(e + 4);
  }
  return out;
}

// The stored picture i, when it lies whole inside its slot.
bool Stored(const u8* rec, const BmpInstance* in, u32 i, PicStored* p) {
  const Entry e = EntryOf(rec, in, i);
  if (!Pic_Find(e.offset, p)) return false;
  return Pic_Fits(*p, RowBytes(rec), Height(rec), Bpp(rec) == 16 && e.transparent);
}

void SetTransparency(DIB* d, const Entry& e) {
  d->transColor = e.transparent ? e.colour : 0;
  d->flags = e.transparent ? 1 : 0;
}

// The descriptor as the record gives it, pointing at stored picture i (no data when it is unusable).
void DescribeStored(const u8* rec, const BmpInstance* in, u32 i, DIB* d) {
  const u32 len = Cls_RecLength(rec);
  PicStored p{};
  const bool ok = Stored(rec, in, i, &p);
  *d = DIB{};
  d->width = static_cast<u16>(Width(rec));
  d->height = static_cast<u16>(Height(rec));
  d->bytesPerRow = static_cast<u16>(RowBytes(rec));
  d->bpp = Bpp(rec);
  d->fgColor = static_cast<i16>(Cls_Rec16(rec, len, BM_FG));
  d->bgColor = static_cast<i16>(Cls_Rec16(rec, len, BM_BG));
  SetTransparency(d, EntryOf(rec, in, i));
  if (!ok) return;
  d->compression = p.type;
  d->dataLen = p.type == 0 && !(d->flags && d->bpp == 16) ? d->bytesPerRow * static_cast<u32>(d->height) : p.stored;
  d->data = p.data;
}

// The unpacked picture k as 16-bit pixels or spans.
void DescribeUnpacked(const u8* rec, BmpInstance* in, u32 k) {
  const Entry e = EntryOf(rec, in, k);
  in->dib.compression = 0;
  in->dib.bpp = 16;
  in->dib.bytesPerRow = static_cast<u16>(2 * in->dib.width);
  in->dib.data = in->pics[k].px;
  in->dib.dataLen = in->pics[k].len;
  SetTransparency(&in->dib, e);
}

void Uncompress(const u8* rec, BmpInstance* in) {
  in->unpacked = 1;
  const u32 n = Count(rec), pixels = Width(rec) * Height(rec);
  u8* dest = in->buffer;
  u8* const end = in->buffer + in->bufferLen;
  for (u32 i = 0; i < n; ++i) {
    const Entry e = EntryOf(rec, in, i);
    DIB d{};
    DescribeStored(rec, in, i, &d);
    in->pics[i] = {nullptr, 0};
    if (e.transparent) {
      dest = in->buffer + ((dest - in->buffer + 3) & ~static_cast<std::ptrdiff_t>(3));
    }
    if (d.data && d.compression == 0 && d.bpp == 16 && e.transparent) {
      // Stored as spans already.
      in->pics[i] = {d.data, d.dataLen};
    } else if (d.data && dest < end) {
      u32 outLen = 0;
      const u8* px = VDR_BmpUnpack(&d, dest, static_cast<u32>(end - dest), &outLen);
      if (px) in->pics[i] = {px, outLen};
    }
    dest += static_cast<std::ptrdiff_t>(pixels) * (e.transparent ? 3 : 2);
  }
  in->dib.width = static_cast<u16>(Width(rec));
  in->dib.height = static_cast<u16>(Height(rec));
  DescribeUnpacked(rec, in, 0);
}

u16 Shown(const BmpInstance* in, u16 result) {
  result |= OS_REPAINT;
  if ((in->dib.flags & 1) && (in->head.state & OST_VISIBLE)) result |= OS_RESTORE;
  return result;
}

// Points the descriptor at picture k (decoding a JPEG picture when it is chosen).
void Choose(const u8* rec, BmpInstance* in, u32 k) {
  if (in->unpacked) {
    DescribeUnpacked(rec, in, k);
    return;
  }
  DescribeStored(rec, in, k, &in->dib);
  if (in->dib.compression != 4 || !in->dib.data) return;
  const u32 pixels = Width(rec) * Height(rec);
  if (!in->jpeg) in->jpeg = VDR_BmpGetMem(pixels * 3);
  if (!in->jpeg) return;
  u32 outLen = 0;
  const u8* px = VDR_BmpUnpack(&in->dib, in->jpeg, pixels * 3, &outLen);
  if (!px) return;
  in->dib.compression = 0;
  in->dib.bpp = 16;
  in->dib.bytesPerRow = static_cast<u16>(2 * in->dib.width);
  in->dib.data = px;
  in->dib.dataLen = outLen;
}

bool Refused(const u8* rec) { return !UserGotAccess(static_cast<u8>(Obj_AccessLevel(rec))); }

}  // namespace

u16 BMP_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<BmpInstance*>(inst);
  in->select = in->ctl = nullptr;
  in->head.rect = Obj_Rect(rec);
  // Off the screen, without pictures or with entries past the record: not created.
  if (!Created(rec)) {
    in->head.state = 0;
    return sizeof(ObjInstance);
  }
  const u32 n = Count(rec), len = Cls_RecLength(rec);
  in->entry = (len - BM_ENTRIES) / n;
  in->touch = 1;
  in->pressed = 0;
  in->last = 0xFFFFFFFF;
  in->unpacked = 0;
  in->jpeg = nullptr;
  in->buffer = nullptr;
  in->bufferLen = 0;
  DescribeStored(rec, in, 0, &in->dib);
  u32 used = InstanceBytes(0);
  const u32 pixels = Width(rec) * Height(rec);
  u64 total = 0;
  for (u32 i = 0; i < n; ++i) total += EntryOf(rec, in, i).transparent ? u64{pixels} * 3 + 3 : u64{pixels} * 2;
  const u8 type0 = in->dib.data ? in->dib.compression : 0;
  // Packed pictures, and plain palette ones (converted pixel by pixel at every
  // paint otherwise). Static objects outlive the page's bitmap memory: they
  // draw their pictures as stored.
  const bool converts = type0 != 0 || Bpp(rec) == 4 || Bpp(rec) == 8;
  if (total < UNPACK_LIMIT && converts && !(type0 == 4 && n > 2) && !(Obj_Flags(rec) & OF_STATIC)) {
    // The unpacker works in width x height x 3 bytes: room for the last picture's third.
    const u32 room = static_cast<u32>(total) + pixels;
    if (u8* buf = VDR_BmpGetMem(room)) {
      in->buffer = buf;
      in->bufferLen = room;
      Uncompress(rec, in);
      used = InstanceBytes(n);
    }
  }
  if (Obj_Flags(rec) & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  if (const u16 ref = Cls_Rec16(rec, len, BM_REG)) in->select = SYS_LinkReg(ref, Cls_Rec8(rec, len, BM_REG_LEN));
  if (const u16 ref = Obj_CtlReg(rec)) in->ctl = SYS_LinkReg(ref, 16);
  return static_cast<u16>(used);
}

void BMP_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  if (!(mode & 2) || !Created(rec)) return;
  auto* in = reinterpret_cast<BmpInstance*>(inst);
  if (in->unpacked && CFM_IsDmemCorrupt()) {
    Uncompress(rec, in);
    if (in->last != 0xFFFFFFFF) Choose(rec, in, std::min<u32>(in->last, Count(rec) - 1u));
  }
  const GDI_Rect o = Obj_Rect(rec);
  GDI_WriteDIB(in->head.dc, o.left, o.top, static_cast<i16>(in->dib.width), static_cast<i16>(in->dib.height), &in->dib, 0, 0);
}

u16 BMP_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  if (!Created(rec)) return 0;
  auto* in = reinterpret_cast<BmpInstance*>(inst);
  const u32 n = Count(rec);
  const u32 flags = Obj_Flags(rec);
  if (msg == OM_UPDATE) {
    u16 result = 0;
    if (in->ctl) {
      u16 v = 0;
      SYS_ReadReg(&v, in->ctl, 2);
      const u16 mask = Obj_CtlMask(rec);
      const u32 eff = (flags & ~static_cast<u32>(mask)) | (mask & v);
      const bool shown = (in->head.state & OST_VISIBLE) != 0;
      if ((eff & OF_VISIBLE) && !shown) {
        in->head.state |= OST_VISIBLE;
        result = OS_SHOW | OS_REPAINT;
      } else if (!(eff & OF_VISIBLE) && shown) {
        in->head.state = static_cast<u16>(in->head.state & ~OST_VISIBLE);
        result = OS_HIDE | OS_REPAINT;
      }
      in->touch = (eff & 0x8) ? 1 : 0;
    }
    u32 k = 0;
    if (!in->select) {
      if (!arg) return result;
    } else {
      SYS_ReadReg(&k, in->select, 4);
      if (k == in->last && !arg) return result;
    }
    in->last = k;
    Choose(rec, in, std::min(k, n - 1));
    return Shown(in, result);
  }
  if (msg == OM_TOUCH) {
    if (Refused(rec)) {
      TCH_Beep(125);
      return OS_DENIED | OS_REFUSE;
    }
    USRMGR_resetTimeout();
    if (!in->touch) {
      TCH_Beep(50);
      return 0;
    }
    in->pressed = 1;
    if ((flags & F_SWITCH) && (flags & F_MOMENTARY) && n == 2) {
      const u32 one = 1;
      SYS_WriteReg(in->select, &one, 4);
    }
    TCH_Beep(3);
    return 0;
  }
  if (msg == OM_RELEASE) {
    if (!in->pressed) return 0;
    in->pressed = 0;
    if (Refused(rec)) return OS_REFUSE;
    USRMGR_resetTimeout();
    if (!in->touch) {
      TCH_Beep(50);
      return 0;
    }
    u32 v = 0;
    if ((flags & F_SWITCH) && n == 2) {
      SYS_ReadReg(&v, in->select, 4);
      const u32 toggled = v <= 1 ? 1 - v : 0;
      if (flags & F_MOMENTARY) {
        v = 0;
        TCH_Beep(3);
      } else if (flags & F_TOGGLE) {
        v = toggled;
      } else if (flags & F_SET) {
        v = 1;
      } else if (flags & F_RESET) {
        v = 0;
      } else {
        v = toggled;
      }
    } else {
      v = in->last + 1;
      if (v >= n) v = 0;
      if (Cls_Rec8(rec, Cls_RecLength(rec), BM_REG_LEN) == 1 && v > 1) v = 0;
    }
    SYS_WriteReg(in->select, &v, 4);
    return 0;
  }
  return 0;
}

void BMP_Destroy(const u8* rec, ObjInstance* inst) {
  if (!Created(rec)) return;
  auto* in = reinterpret_cast<BmpInstance*>(inst);
  in->jpeg = nullptr;
  const u32 flags = Obj_Flags(rec);
  // A momentary two-picture switch held while its page closes lets go.
  if ((flags & F_SWITCH) && (flags & F_MOMENTARY) && in->pressed && Count(rec) == 2) {
    const u32 zero = 0;
    SYS_WriteReg(in->select, &zero, 4);
    in->pressed = 0;
  }
}
