// CAN talk-through on port 2: the programming tool uses the port as a raw CAN
// interface through two programming commands (receive 36, control 37).
#pragma once
#include "core/types.h"

constexpr u32 TALK_IDS = 50;
constexpr u32 TALK_RECORD = 14, TALK_FRAMES = 4;
constexpr u32 TALK_REPLY_MAX = 1 + TALK_RECORD * TALK_FRAMES;

// Control: sub-command 1..7 with its parameter bytes (`n` of them; missing ones
// read as 0). 1 done, 0 refused.
u32 CAN2_TalkthruCMD(u8 sub, const u8* params, u32 n);
// Received frames into `reply` (a count byte, then 14-byte records); the reply
// length, or 0 when mode 1 still waits for a frame.
u32 CAN2_TalkthruRX(u8 mode, u8* reply);
// 1 while talk-through is open (port 2's protocols keep off the port).
u32 CAN2_Talkthrough();

// Test hooks.
void Talkthru_ResetForTest();
void Talkthru_SetTickSource(u32 (*tick)());
