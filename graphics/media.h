// Audio and video playback support.
#pragma once

void* AudioScan(void* arg);
void VideoPlayStreamInit();
void VIDM_Init();
