// Video manager: screen capture to picture files through the card manager, and
// the still image shown over the running screens.
#pragma once
#include "core/cfm_image.h"
#include "core/types.h"
#include "graphics/gdi.h"

// Image descriptor of the still image.
struct ViewImage {
  u32 width;
  u32 height;
  u16* pixels;  // always ViewBuf
  u16 spare;
  u16 form;  // 0 bottom-up RGB555, 1 top-down RGB565, other top-down RGB555
};

// Image descriptor handed to the card manager with a capture (request 21).
// The capture handed to the card manager with request 21 (rows bottom-up for a bitmap).
using CaptImage = CfmImageRequest;

constexpr u32 VIDM_BUF_BYTES = 768000;
extern u16 ViewBuf[VIDM_BUF_BYTES / 2];
extern ViewImage ViewBMP;
extern u16 CaptBuf[VIDM_BUF_BYTES / 2];
extern CaptImage CaptBMP;
extern GDI_DC* pBitDC;
extern u16 save_state;
extern u8 fSave;

// The screen program's capture block, current string set and page state (the
// screen program driver keeps them).
extern const u8* pPGM_Scap;
extern const u8* pPGM_Strings;
extern u16 PAGE_current;
extern u8 PAGE_mode;

void VIDM_Init();
void VIDM_Update();
void VIDM_Cmd(i32 command, i32 a, i32 b);
i32 VIDM_Open();
void ScrnCapture();
void OpenStill();
void CloseStill();

// Picture files of a capture at a host path (the card manager's SaveBitmap and
// SaveJpeg write with them). Both write the whole file or nothing: on failure no
// file is left and the failure is logged. 0 on success, else a card status code.
i16 Pic_WriteBitmap(const char* path, const CaptImage* img);
i16 Pic_WriteJpeg(const char* path, const CaptImage* img);
