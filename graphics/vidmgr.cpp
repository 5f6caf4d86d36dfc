#include "graphics/media.h"

// STAND-IN: void VIDM_Init(), the video manager (screen capture requests); comes with media playback.
void VIDM_Init() {}
