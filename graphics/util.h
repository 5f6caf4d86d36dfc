// Drawing utilities: strings in the program's text mode, values stored as
// 16-bit words, scaling, colour shades and bevelled frames.
#pragma once
#include "core/types.h"
#include "graphics/gdi.h"

// Strings (16-bit operations never look past 1024 characters).
u16 UTIL_WordStrLen(const u16* s);
void UTIL_WordStrCpy(u16* dst, const u16* src);
void UTIL_WordStrNCat(u16* dst, const u16* src, u16 n);
u16 UTIL_StrLen(const void* s);
void* UTIL_StrCpy(void* dst, const void* src);
void* UTIL_StrNCat(void* dst, const void* src, u16 n);
void ConvertToWord(u16* s);
u16 UTIL_StringLines(const void* s);
i16 UTIL_StringWidth(GDI_DC* dc, const void* s);
// dst[0] gets the line count, the text starts at dst[1], whose address is returned.
u8* UTIL_ByteLimitMultiStr(u8* dst, const u8* src, i32 maxLines, i32 maxChars);
u16* UTIL_WordLimitMultiStr(u16* dst, const u16* src, i32 maxLines, i32 maxChars);
void* UTIL_LimitMultiStr(void* dst, const void* src, i32 maxLines, i32 maxChars);

// Values stored as 16-bit words, least significant word first.
u32 UTIL_GetDword(const u16* p);
void UTIL_PutDword(u16* p, u32 value);
float UTIL_GetFloat(const u16* p);
double UTIL_GetDouble(const u16* p);
void UTIL_PutDouble(u16* p, double value);

// Scaling of 16-bit register values (size must be 16).
u16 UTIL_U16Scale(u16 value, u16 size, u16 max, u16 min, u16 span);
u16 UTIL_S16Scale(u16 value, u16 size, u16 max, u16 min, u16 span);
u16 UTIL_U16Unscale(u16 position, u16 size, u16 max, u16 min, u16 span);
float UTIL_F32Scale(u16 value, u16 size, u16 max, u16 min, float span);

// Colours.
u16 UTIL_IsBright(u16 colour);
i32 UTIL_InvertIntensity(u16 colour);
u32 UTIL_3DShades(u32 mode, u16 colour, u16* light, u16* dark);

// Drawing (right and bottom exclusive).
i32 UTIL_ShadeRect(GDI_DC* dc, const GDI_Rect* rect, u16 topLeft, u16 bottomRight, i32 inset);
void UTIL_Button(GDI_DC* dc, const GDI_Rect* rect, u32 mode);
i32 UTIL_GradButton(GDI_DC* dc, u16 topBand, u16 bottomBand, const GDI_Rect* rect, u32 unused);
void UTIL_3DEtch(GDI_DC* dc, const GDI_Rect* rect, u16 a, u16 b);
void UTIL_Bezel(GDI_DC* dc, const GDI_Rect* rect);
void UTIL_HexNut(GDI_DC* dc, const GDI_Rect* rect);
void UTIL_RoundButton(GDI_DC* dc, const GDI_Rect* rect, u32 mode);

constexpr u16 UTIL_LIGHT = 0xFFDF;
constexpr u16 UTIL_SILVER = 0xC638;
constexpr u16 UTIL_DARK = 0x7BEF;
constexpr u16 UTIL_BLACK = 0x0000;
