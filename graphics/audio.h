// Audio playback of MP3 and WAV files from the removable volumes, on a thread
// of its own, through ALSA and the decoder library loaded by name.
#pragma once
#include "core/types.h"

extern u16 now_playing;

// Player states.
enum : u16 { AUD_LOAD, AUD_IDLE, AUD_OPEN, AUD_FIRST, AUD_ALSA, AUD_NEXT, AUD_WRITE, AUD_PAUSED, AUD_CLOSE };

// Status bits (low byte, then high byte << 8).
enum : u16 {
  AUD_NO_ALSA = 0x01,
  AUD_NO_DECODER = 0x02,
  AUD_ALSA_SETUP = 0x04,
  AUD_BAD_NAME = 0x08,
  AUD_NO_MEMORY = 0x10,
  AUD_UNDERRUN = 0x20,
  AUD_WRITE_ERROR = 0x40,
  AUD_SHORT_WRITE = 0x80,
  AUD_RECOVER_FAILED = 0x100,
  AUD_EMPTY_NAME = 0x200,
};

void* AudioScan(void* arg);
// One pass of the player (the thread runs it in a loop); returns the pause in
// microseconds before the next pass.
u32 AudioPass();
// on = 1: stop playback and keep it off; on = 0: allow it again. Only signals
// the player thread, which closes the file and the device itself.
void AudioShutOFF(i32 on);
u16 AudioState();
// An audio configuration (item 28) the player reads whole: its fields, its file table
// and every file name inside it; false, with `why` in words, otherwise.
bool Audio_ConfigWhole(const u8* d, u32 len, char* why, u32 whySize);
u16 AudioStatus();
// Closes everything and forgets the libraries (tests, shut-down).
void AudioReset();

// A WAV header: the PCM format chunk and where the data chunk lies. False when
// it is not RIFF/WAVE PCM with a data chunk inside `len` bytes.
struct WavInfo {
  u16 channels;
  u16 bits;
  u32 rate;
  u32 dataOffset;
  u32 dataBytes;
};
bool ParseWavHeader(const u8* data, u32 len, WavInfo* out);
