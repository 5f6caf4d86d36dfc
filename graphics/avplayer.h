// Video playback through the external media player in slave mode, driven by
// the video object's control record and a command FIFO.
#pragma once
#include <string>
#include <vector>

#include "core/types.h"

struct VidpsControl {
  u16 source;     // 2 camera, otherwise file
  u16 frameRate;  // 1..30, anything else plays at 30
  u16 camera;     // 1..4
  u32 command;    // bit 0 play, bit 1 pause (toggles), bit 6 scale instead of crop
  const char* fileName;
  u32 state;    // bit 0 playing allowed, bit 1 running, bit 3 ended
  u16 report;   // bit 0 playing, bit 1 paused, bit 4 camera out of range, bit 5 bad file
  u16 busy;
  i32 x, y, width, height;
  const char* fifo;  // "/dev/shm/mplayercnt"
  u16 spare = 0;     // the video object's spare word, passed through
};

void VideoPlayStreamInit();
VidpsControl* VidpsConfig();
void VideoStop();
void VideoStart();
void VideoSendStop();
// One pass of the playback thread's loop (the thread runs it every 100 ms).
void VideoPass();
// The player's argument vector built by the last VideoStart (empty when refused).
const std::vector<std::string>& VideoLastCommand();
extern u8 StopTheVideo;
extern u8 VideoPlaying;
