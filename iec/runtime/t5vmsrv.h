// VM request server: monitoring and debugging requests of the programming tool
// (connect, read objects, queued commands, subscriptions, raw section polls).
// Request body: u8 tag, u8 code, u16 length, data; answer: u8 tag, u8 status,
// u16 length, data. All big-endian.
#pragma once
#include "core/types.h"

constexpr u32 T5SRV_ROOM = 1022;  // answer bytes of read objects after the count byte

// `size` is how many request bytes the frame holds; the answer has room for
// 4 + 1 + T5SRV_ROOM bytes. Returns the answer's length (its data + 4).
u16 T5VM_ServeEx(u8* db, const u8* request, u32 size, u8* answer, u16 evsPort);
u16 T5VM_Serve(u8* db, const u8* request, u32 size, u8* answer);
// Queues words (big-endian on the wire) for one run after the next cycle's programs: 0, or 5 full.
u32 T5VM_Execute(u8* db, const u8* words, u32 bytes);
