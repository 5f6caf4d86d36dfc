// Frame-buffer driver: pages, pixel writes through raster operations, bitmaps,
// the bitmap pool and the page copy.
#pragma once
#include "core/types.h"
#include "graphics/gdi.h"

constexpr u32 VDR_MAX_W = 800;
constexpr u32 VDR_MAX_H = 480;
constexpr u32 VDR_PAGE_BYTES = VDR_MAX_W * VDR_MAX_H * 2 + 32;
constexpr u32 VDR_POOL_BYTES = 6291456;

// Driver operations (the GDI_DCDriver slots).
i32 VDR_Init(GDI_DC* dc);
i16 VDR_Ioctl(GDI_DC* dc, i32 code, i32 value);
i16 VDR_SetPixel(GDI_DC* dc, i16 x, i16 y, i16 colour);
i16 VDR_GetPixel(GDI_DC* dc, i16 x, i16 y);
void VDR_ScanLine(GDI_DC* dc, i16 x, i16 y, i16 length, i16 colour);
void VDR_CreateDIB(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, DIB* dib);
i32 VDR_WriteDIB(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, i16 sx, i16 sy, const DIB* dib);
void VDR_Close(GDI_DC* dc);

// The copy raster operation: under it runs and blocks are stored straight into
// the page.
void VDR_CopyRop();

// Fills 1 to 32 pixels from px with one colour: two or four stores that may
// overlap. Shapes store their short runs (outlines, the rows of small shapes)
// with it in place of a call to the driver.
constexpr u32 VDR_SHORT_RUN = 32;
inline void VDR_ShortRun(u16* px, u32 n, u16 colour) {
  if (n >= 8) {
    using Oct = u16 __attribute__((vector_size(16)));
    const Oct oct = Oct {} + colour;
    __builtin_memcpy(px, &oct, sizeof oct);
    if (n > 16) {
      __builtin_memcpy(px + 8, &oct, sizeof oct);
      __builtin_memcpy(px + n - 16, &oct, sizeof oct);
    }
    __builtin_memcpy(px + n - 8, &oct, sizeof oct);
  } else if (n >= 4) {
    const u64 quad = 0x0001000100010001ull * colour;
    __builtin_memcpy(px, &quad, sizeof quad);
    __builtin_memcpy(px + n - 4, &quad, sizeof quad);
  } else {
    px[0] = colour;
    px[n / 2] = colour;
    px[n - 1] = colour;
  }
}

// n pixels from px in one colour, as VDR_ScanLine stores a run under the copy
// operation (for shapes, which clip their runs and hold the page).
void VDR_CopyRun(u16* px, u32 n, u16 colour);

// A block of height runs of width pixels from (x, y), as that many VDR_ScanLine
// calls draw it (no clipping).
void VDR_FillRect(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, i16 colour);
i32 VDR_BitBlt(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, GDI_DC* src, i16 sx, i16 sy);
i32 VDR_CopyPage();
i32 VDR_SetActiveFrame(GDI_DC* dc);
i32 VDR_CheckActiveFrame(GDI_DC* dc);
i32 VDR_GetActiveFrame();
i32 VDR_IsPageCopied();
void VidPageUpdate();

// Bitmap pool over the download-image area.
void VDR_BmpClrMem();
u8* VDR_BmpGetMem(u32 size);

// Converts a stored bitmap into 16-bit or span form in dest (capacity bytes,
// at least width x height x 3). Returns the converted image (or the record's
// own data when nothing is converted); *outLen gets its byte length when
// outLen is not null. Returns null when the bitmap does not fit or is malformed.
const u8* VDR_BmpUnpack(const DIB* dib, u8* dest, u32 capacity, u32* outLen);

// Decoders, bounded by both the input length and the output capacity.
// They return the number of bytes written.
u32 VDR_DecodeZeroEscape(const u8* src, u32 len, u8* dst, u32 cap);
u32 VDR_DecodeByteRLE(const u8* src, u32 len, u8* dst, u32 cap);
u32 VDR_DecodeWordRLE(const u8* src, u32 len, u8* dst, u32 cap);

void memcpy_local(void* dst, const void* src, u32 len);

// Colour tables of the 4- and 8-bit forms.
u16 VDR_Palette16(u32 index);
u16 VDR_Palette256(u32 index);

// Driver state read by other modules.
extern u16 act_wdt;
extern u16 kernel_build;
extern u8 fPxpEnable;
extern u32* pCurrentMem;
extern u8 StillOpened;

void PXP_WaitUpdate();
