// STAND-IN: the graphics core replaces this whole file (device contexts, frame
// buffer, text console, page copy). Until then the console writes each text to
// standard output and keeps a copy under the root so the self-test can be read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/rootpath.h"
#include "graphics/gdi.h"
#include "graphics/media.h"
#include "graphics/tty.h"
#include "graphics/vdr.h"

struct GDI_DC {
  i32 layer;
};

namespace {
GDI_DC g_dcs[6];

void ConsoleCopy(const char* text) {
#ifdef CONTROLLER_HOST
  int fd = ::open(Root_Path("/sim/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::string(text) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
#else
  (void)text;
#endif
}
}  // namespace

u16 scr_wdt = 800;
u16 scr_hgt = 480;
u8 StillOpened = 0;

i32 GDI_Init() { return 1; }
GDI_DC* GDI_GetDisplayDC() { return &g_dcs[0]; }
GDI_DC* GDI_CreateDC(i32 kind, i32 layer) {
  if (kind != 0 || layer < 0 || layer > 5) return nullptr;
  g_dcs[layer].layer = layer;
  return &g_dcs[layer];
}
void GDI_SetClipRect(GDI_DC*, i16, i16, i16, i16) {}
void GDI_SetPen(GDI_DC*, i32, i32, i16) {}
void GDI_SetFillColor(GDI_DC*, i16) {}
void GDI_SetTextColor(GDI_DC*, i16) {}
i32 GDI_SelectFont(GDI_DC*, i32, i32*, i32*) { return 1; }
i32 GDI_SetTextAlign(GDI_DC*, i32) { return 0; }
void GDI_Rectangle(GDI_DC*, i16, i16, i16, i16) {}
i32 GDI_TextOut(GDI_DC*, i16, i16, const char* text) {
  ConsoleCopy(text);
  return static_cast<i32>(std::strlen(text));
}

void TTY_Allocate(GDI_DC*) {}
void TTY_SetPos(i32, i32) {}
void TTY_Puts(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
  ConsoleCopy(text);
}

i32 VDR_IsPageCopied() { return 1; }
i32 VDR_CopyPage() { return 1; }
void VDR_SetActiveFrame(i32) {}
void PXP_WaitUpdate() {}

// STAND-IN: AudioScan, the audio playback thread of the media player.
void* AudioScan(void*) {
  for (;;) ::pause();
}
void VideoPlayStreamInit() {}
void VIDM_Init() {}
