// Video manager: one capture per rising edge of the capture-control register,
// handed to the card manager as request 21; the still image of the card browser.
#include "graphics/vidmgr.h"

#include <algorithm>
#include <cstring>

#include "core/cfmgr.h"
#include "core/nvram.h"
#include "graphics/media.h"
#include "graphics/mxs_pxp.h"
#include "graphics/vdr.h"
#include "platform/syslink.h"

u16 ViewBuf[VIDM_BUF_BYTES / 2];
ViewImage ViewBMP;
u16 CaptBuf[VIDM_BUF_BYTES / 2];
CaptImage CaptBMP;
GDI_DC* pBitDC = nullptr;
u16 save_state = 0;
u8 fSave = 0;

namespace {
RCB* pScrnRcb = nullptr;
u8 format = 0;
u8 fScrnLast = 0;
}  // namespace

// The capture's file name from the string sets; a name that does not end inside
// them gives none (the card manager then refuses the save).
static const char* CaptureName(u32 at) {
  // The block length is capped before use, and len <= 4 is tested first so that the unsigned len -
  // 4 cannot wrap. With len 104, offset 90 leaves ten bytes in which the ending zero must be
  // found.
  if (!pPGM_Strings) return "";
  const u32 len = std::min<u32>(Blk_Len(string_table_bl), STRING_TABLE_BL_SIZE - BLK_HDR);
  if (len <= 4 || at >= len - 4) return "";
  const char* p = reinterpret_cast<const char*>(pPGM_Strings + at);
  return std::memchr(p, 0, len - 4 - at) ? p : "";
}

void VIDM_Init() {
  pBitDC = GDI_CreateDC(0, 2);
  ViewBMP.pixels = ViewBuf;
  save_state = 0;
  if (!pPGM_Scap) {
    pScrnRcb = nullptr;
    return;
  }
  fSave = 0;
  format = pPGM_Scap[5] & 3;
  // The address is two little-endian halves, low one first: 0x1234 then 0x0001 make 0x00011234.
  // Address 0 leaves pScrnRcb null, and VIDM_Update then watches no register.
  const u32 address = LE_Get16(pPGM_Scap) | static_cast<u32>(LE_Get16(pPGM_Scap + 2)) << 16;
  pScrnRcb = address ? SYS_32LinkReg(address, 1) : nullptr;
}

i32 VIDM_Open() { return 1; }

// Prefers the PXP picture and falls back to the display page. CaptBuf holds 384000 pixels, exactly
// 800 by 480, so scr_wdt times scr_hgt must stay within that.
void ScrnCapture() {
  const u16* src = nullptr;
  if (fPxpEnable) src = reinterpret_cast<const u16*>(PXP_Screen_Capture());
  GDI_DC* dc = GDI_GetDisplayDC();
  if (!src && dc) src = reinterpret_cast<const u16*>(dc->page);
  if (!src) return;
  const u32 w = scr_wdt, h = scr_hgt;
  for (u32 y = 0; y < h; ++y) {
    const u16* row = src + static_cast<size_t>(y) * w;
    u16* out = CaptBuf + static_cast<size_t>(format == 0 ? h - 1 - y : y) * w;
    // Blue stays in place; 0xFFC0 drops the lowest green bit before red and green move down one,
    // so RGB565 0xFFFF becomes RGB555 0x7FFF.
    for (u32 x = 0; x < w; ++x) out[x] = static_cast<u16>((row[x] & 0x1F) | ((row[x] & 0xFFC0) >> 1));
  }
}

// Each call polls the register, then moves the save on by at most one state: 0 idle, 1 waiting for
// the card, 2 request running. fSave stays set from the edge until the request ends, so a new edge
// cannot overwrite CaptBuf meanwhile.
void VIDM_Update() {
  if (pScrnRcb) {
    u8 v[2] = {};
    SYS_ReadReg(v, pScrnRcb, 2);
    if ((v[0] | v[1]) == 0) {
      fScrnLast = 0;
    } else if (!fScrnLast && !fSave) {
      fScrnLast = 1;
      fSave = 1;
      ScrnCapture();
    }
  }
  switch (save_state) {
    case 0:
      if (fSave) save_state = 1;
      break;
    case 1:
      if (removeSafe == 0 && CFM_IsBlkReady(pVidCFCB)) {
        CaptBMP.width = scr_wdt;
        CaptBMP.height = scr_hgt;
        CaptBMP.pixels = CaptBuf;
        // In mode 3 page 12 is reported as 9012.
        CaptBMP.page = static_cast<u16>(PAGE_current + (PAGE_mode == 3 ? 9000 : 0));
        CaptBMP.format = format;
        const u32 nameAt = pPGM_Scap ? (LE_Get16(pPGM_Scap + 8) | static_cast<u32>(LE_Get16(pPGM_Scap + 10)) << 16) : 0;
        const char* name = CaptureName(nameAt);
        CFM_LoadReq(pVidCFCB, 0, 21, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(&CaptBMP));
        save_state = 2;
      }
      break;
    case 2: {
      u32 result = 0;
      // 2 means still running, so the state is kept and the next call polls again.
      if (CFM_PollReq(pVidCFCB, &result) == 2) break;
      // Done or failed alike: the register returns to 0.
      const u8 zero[2] = {0, 0};
      if (pScrnRcb) SYS_WriteReg(pScrnRcb, zero, 2);
      save_state = 0;
      fSave = 0;
      break;
    }
    default: save_state = 0; break;
  }
}

void OpenStill() {
  GDI_DC* display = GDI_GetDisplayDC();
  if (VDR_GetActiveFrame() != 0) pBitDC = display;
  GDI_DC* dc = pBitDC ? pBitDC : display;
  if (!dc || !dc->page) return;
  u16* page = reinterpret_cast<u16*>(dc->page);
  // The descriptor comes from the card browser: never past the buffer or the page.
  const u32 w = ViewBMP.width <= scr_wdt ? ViewBMP.width : scr_wdt;
  const u32 h = ViewBMP.height <= scr_hgt ? ViewBMP.height : scr_hgt;
  const u32 srcW = ViewBMP.width;
  // The product is taken in 64 bits so that huge sizes cannot wrap and pass. An image that does
  // not fit is skipped, but the frame is still drawn.
  const bool fits = static_cast<u64>(ViewBMP.width) * ViewBMP.height <= VIDM_BUF_BYTES / 2;
  if (fits) {
    for (u32 y = 0; y < h; ++y) {
      // Counting from the full height keeps the picture's top when it is clipped: with 600 rows on
      // a 480-row screen, rows 599 down to 120 are shown.
      const u32 sy = ViewBMP.form == 0 ? ViewBMP.height - 1 - y : y;
      const u16* src = ViewBuf + static_cast<size_t>(sy) * srcW;
      u16* dst = page + static_cast<size_t>(y) * scr_wdt;
      for (u32 x = 0; x < w; ++x) {
        u16 q = src[x];
        if (ViewBMP.form != 1) {
          // The inverse of the capture's conversion: 0x7FFF becomes 0xFFDF, with the lowest green
          // bit left 0.
          q = static_cast<u16>((q & 0x1F) | ((q & 0x7FE0) << 1));
          if (q == 0x0001) q = 0x0002;
        }
        dst[x] = q;
      }
    }
  }
  GDI_SetPen(dc, 1, 1, 0);
  // The fill colour returned here is put back after both rectangles, so the DC leaves with the
  // fill it came with.
  const i16 fill = GDI_SetFillColor(dc, -1);
  GDI_Rectangle(dc, 0, 0, static_cast<i16>(scr_wdt), static_cast<i16>(scr_hgt));
  GDI_SetPen(dc, 3, 1, static_cast<i16>(0xFFDF));
  GDI_Rectangle(dc, 0, 0, static_cast<i16>(scr_wdt), static_cast<i16>(scr_hgt));
  GDI_SetFillColor(dc, fill);
  if (dc == display)
    VDR_CopyPage();
  else
    VDR_SetActiveFrame(dc);
  StillOpened = 1;
}

void CloseStill() {
  VDR_SetActiveFrame(GDI_GetDisplayDC());
  StillOpened = 0;
}

void VIDM_Cmd(i32 command, i32, i32) {
  if (command == 12) OpenStill();
  if (command == 13) CloseStill();
}
