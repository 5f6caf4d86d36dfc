// Frame packing and unpacking of the own CAN network, shared by the node on
// port 1 and the reduced node on port 2: how a data length code names the
// first word and the word count, and how words of a node's record are sent.
#pragma once
#include "core/types.h"
#include "platform/candrv.h"

namespace zelan {

inline u32 WordMask(u32 count) { return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1; }

// Start and word count from a data length; false when the frame carries no words.
bool Decode(u8 length, const u8* data, u32* start, u32* count);

// Stores the words of `f` into the record `rec` (words at `base`, the received
// mask at `maskOfs`), at most `limit` words.
void StoreWords(u8* rec, u32 base, u32 maskOfs, u32 limit, const CanFrame& f);

// The packing rule: words from `start`, one frame per step on `port`; false
// when the ring is full. With `maskRec`, each sent word's bit is cleared in the
// mask at `maskOfs` of that record.
bool SendWords(int port, u32 id, u32 start, const u16* words, u32 count, bool fixed, bool optimized, u8* maskRec,
               u32 maskOfs);

// An empty frame (data or remote); false when the ring is full.
bool SendEmpty(int port, u32 id, u8 remote);

// The port's error state into a node's status byte: a failed send is aborted and
// flagged, error passive and bus-off follow the controller.
void ErrorStatus(int port, u8* status);

}  // namespace zelan
