#include "graphics/media.h"

// STAND-IN: void VideoPlayStreamInit(), the video playback support; comes with media playback.
void VideoPlayStreamInit() {}
