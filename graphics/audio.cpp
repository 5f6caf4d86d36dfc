#include <unistd.h>

#include "graphics/media.h"

// STAND-IN: void* AudioScan(void*), the audio playback thread; comes with media playback.
void* AudioScan(void*) {
  for (;;) ::pause();
}
