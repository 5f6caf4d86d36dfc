// The simulated display: the frame-buffer device file under the root and the
// kernel's answers to the screen-information requests.
#pragma once

// Creates "<root>/dev/fb0" (and "/dev/fb" beside it) sized for the configured
// screen and page layout, and publishes the configured kernel build in the
// register file when the platform has not filled it. Board keys: fb_width,
// fb_height, fb_bpp, fb_visual, kernel_build.
void Sim_DisplayPrepare();

// Answers FBIOGET_FSCREENINFO and FBIOGET_VSCREENINFO for the device file;
// -1 with errno ENOTTY for anything else.
int Sim_FbIoctl(int fd, unsigned long request, void* arg);

// Byte length of the device file for a screen and kernel build.
unsigned long Sim_FbLength(unsigned width, unsigned height, unsigned build);
