// The simulated display as the host tools see it: the frame-buffer device file
// "<ROOT>/dev/fb0" holds the shown frame at its start in RGB565, with the screen
// size of "<ROOT>/sim/board.conf" (fb_width, fb_height; 800 x 480 when absent).
#pragma once
#include <string>

#include "tools/screenshot/pngio.h"

// The visible frame. False with *error when there is no display file or it is short.
bool Frame_Read(const std::string& root, Rgb565Image* img, std::string* error);
