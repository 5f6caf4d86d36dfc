// User program blocks: the downloaded application behind 8-byte headers
// (u16 CRC-16, u16 0, u32 payload length), checked at start and after downloads.
#pragma once
#include "core/types.h"

// Payload capacity of the ladder block.
constexpr u32 LADDER_BL_CAPACITY = 4u * 1024u * 1024u - 8u;

// STAND-IN: u8 ladder_bl[8 + LADDER_BL_CAPACITY] (the ladder block with its header),
// u16* ladder (its first program word), u32 NV_EditorFeatures and
// u32 nv_get_features(): the program-block check replaces these. Here the block
// holds the empty program (END) until something stores a ladder image in it.
extern u8 ladder_bl[8 + LADDER_BL_CAPACITY];
extern u16* ladder;
extern u32 NV_EditorFeatures;
u32 nv_get_features();
