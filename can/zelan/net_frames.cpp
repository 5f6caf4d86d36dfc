/*
 * Turns runs of 16-bit words into CAN frames and received frames back into words of a node's
 * record. The sender picks a data length from which Decode recovers start and count: an even
 * length up to 8 starts at word 0, an odd one ends in a byte naming the start, and 9 or more names
 * a block of four. A bit mask in the record is set as words are stored and, if the sender is given
 * the record, cleared as they are sent.
 */
#include "can/zelan/net_frames.h"

#include "can/zelan.h"

#include <cstring>

namespace zelan {

bool Decode(u8 length, const u8* data, u32* start, u32* count) {
  if (length == 0) return false;
  // Length 9 gives start 4 and count 4, the block after the one that length 8 carries.
  if (length >= 9) {
    *start = (length - 8u) * 4u;
    *count = 4;
  } else if (length % 2 == 0) {
    *start = 0;
    *count = length / 2u;
  } else {
    *count = (length - 1u) / 2u;
    *start = data[length - 1];
  }
  return true;
}

void StoreWords(u8* rec, u32 base, u32 maskOfs, u32 limit, const CanFrame& f) {
  u32 start = 0, count = 0;
  if (!Decode(f.length, f.data, &start, &count)) return;
  if (start >= limit) return;
  if (start + count > limit) count = limit - start;
  for (u32 i = 0; i < count; ++i) LE_Put16(rec + base + 2 * (start + i), LE_Get16(&f.data[2 * i]));
  LE_Put32(rec + maskOfs, LE_Get32(rec + maskOfs) | (WordMask(count) << start));
}

bool SendEmpty(int port, u32 id, u8 remote) {
  CanFrame* f = _Can_NextTx(port);
  if (!f) return false;
  std::memset(f, 0, sizeof *f);
  f->identifier = id;
  f->remote = remote;
  _Can_PutTx(port, f);
  return true;
}

bool SendWords(int port, u32 id, u32 start, const u16* words, u32 count, bool fixed, bool optimized, u8* maskRec,
               u32 maskOfs) {
  // Five words from 0 go as four with length 8, then one with length 3 whose last byte is 4.
  u32 s = start, c = count, w = 0;
  while (c > 0) {
    CanFrame* f = _Can_NextTx(port);
    // A full ring can stop a long run partway; frames already queued stay queued and their mask
    // bits stay cleared.
    if (!f) return false;
    std::memset(f, 0, sizeof *f);
    f->identifier = id;
    u32 n;
    if (fixed) {
      n = c < 4 ? c : 4;
      f->length = static_cast<u8>(8 + s / 4);
    } else if (optimized && s % 4 == 0 && c % 4 == 0) {
      n = 4;
      f->length = static_cast<u8>(8 + s / 4);
    } else if (s != 0) {
      n = c >= 3 ? 3 : c;
      f->length = static_cast<u8>(2 * n + 1);
      f->data[2 * n] = static_cast<u8>(s);
    } else {
      n = c < 4 ? c : 4;
      f->length = static_cast<u8>(2 * n);
    }
    for (u32 i = 0; i < n; ++i) LE_Put16(&f->data[2 * i], words[w + i]);
    _Can_PutTx(port, f);
    if (maskRec) LE_Put32(maskRec + maskOfs, LE_Get32(maskRec + maskOfs) & ~(WordMask(n) << s));
    s += n;
    c -= n;
    w += n;
  }
  return true;
}

void ErrorStatus(int port, u8* status) {
  const u8 s = _Can_Status(port);
  if (s & 0x0C) {
    _Can_AbortTx(port);
    *status |= NST_SENDFAIL;
  }
  *status = static_cast<u8>((*status & ~NST_PASSIVE) | ((s & 0x40) ? NST_PASSIVE : 0));
  *status = static_cast<u8>((*status & ~NST_BUSOFF) | ((s & 0x80) ? NST_BUSOFF : 0));
}

}  // namespace zelan
