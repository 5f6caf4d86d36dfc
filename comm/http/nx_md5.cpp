/*
 * Computes an MD5 digest over data fed in pieces of any size. Initialize loads the start state,
 * update gathers bytes in the context's 64-byte block and runs the compression each time it fills,
 * and the digest call pads through update before reading the state out. Between calls fill stays
 * below 64. The digest call changes the context, so a new message needs initialize again.
 */
#include "comm/http/nx_md5.h"

#include <cstring>

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the table S gives 4 to 23.
u32 Rol(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }

void Block(NX_MD5* m5, const u8* p) {
  static const u32 K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const u32 S[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
  u32 m[16];
  // Words are little-endian. The top byte is cast first because a u8 promotes to int, where << 24
  // could reach the sign bit.
  for (u32 i = 0; i < 16; ++i) m[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | static_cast<u32>(p[4 * i + 3]) << 24;
  u32& a = m5->state[0];
  u32& b = m5->state[1];
  u32& c = m5->state[2];
  u32& d = m5->state[3];
  u32 A = a, B = b, C = c, D = d;
  for (u32 i = 0; i < 64; ++i) {
    u32 f, g;
    if (i < 16) {
      f = (B & C) | (~B & D);
      g = i;
    } else if (i < 32) {
      f = (D & B) | (~D & C);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = B ^ C ^ D;
      g = (3 * i + 5) & 15;
    } else {
      f = C ^ (B | ~D);
      g = (7 * i) & 15;
    }
    const u32 t = D;
    D = C;
    C = B;
    // Each round of 16 steps cycles through its own four shifts: i = 21 gives index 1 * 4 + 1 = 5,
    // a rotation by 9.
    B = B + Rol(A + f + K[i] + m[g], S[(i / 16) * 4 + (i & 3)]);
    A = t;
  }
  a += A;
  b += B;
  c += C;
  d += D;
}

}  // namespace

u32 _nx_md5_initialize(NX_MD5* m) {
  m->state[0] = 0x67452301;
  m->state[1] = 0xefcdab89;
  m->state[2] = 0x98badcfe;
  m->state[3] = 0x10325476;
  m->bytes = 0;
  m->fill = 0;
  return 0;
}

u32 _nx_md5_update(NX_MD5* m, const u8* p, u32 n) {
  m->bytes += n;
  while (n) {
    const u32 k = n < 64 - m->fill ? n : 64 - m->fill;
    std::memcpy(m->block + m->fill, p, k);
    m->fill += k;
    p += k;
    n -= k;
    if (m->fill == 64) {
      Block(m, m->block);
      m->fill = 0;
    }
  }
  return 0;
}

u32 _nx_md5_digest_calculate(NX_MD5* m, u8 out[16]) {
  // Taken before padding, because update counts the padding bytes too.
  const u64 bits = m->bytes * 8;
  const u8 one = 0x80, zero = 0;
  // The 0x80 is added even to a full-looking tail: with fill 60 it makes 61, three zeros complete
  // that block, and 56 more open the next, leaving 8 bytes for the length.
  _nx_md5_update(m, &one, 1);
  while (m->fill != 56) _nx_md5_update(m, &zero, 1);
  u8 len[8];
  for (u32 i = 0; i < 8; ++i) len[i] = static_cast<u8>(bits >> (8 * i));
  _nx_md5_update(m, len, 8);
  for (u32 i = 0; i < 16; ++i) out[i] = static_cast<u8>(m->state[i / 4] >> (8 * (i % 4)));
  return 0;
}

void Md5_Hex(const void* data, u32 length, char out[33]) {
  NX_MD5 m;
  _nx_md5_initialize(&m);
  _nx_md5_update(&m, static_cast<const u8*>(data), length);
  u8 d[16];
  _nx_md5_digest_calculate(&m, d);
  // Every signed web request checks one of these: digits from a table, not printf.
  static const char kHex[] = "0123456789abcdef";
  for (u32 i = 0; i < 16; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[32] = 0;
}
