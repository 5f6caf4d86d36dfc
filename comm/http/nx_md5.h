// MD5 (RFC 1321), incremental: the HTTP server's digest authentication and the
// web HMI server's session digests.
#pragma once
#include "core/types.h"

struct NX_MD5 {
  u32 state[4];
  u64 bytes;
  u8 block[64];
  u32 fill;
};

u32 _nx_md5_initialize(NX_MD5* context);
u32 _nx_md5_update(NX_MD5* context, const u8* data, u32 length);
u32 _nx_md5_digest_calculate(NX_MD5* context, u8 digest[16]);
// MD5 of `length` bytes as 32 lower-case hexadecimal digits and NUL.
void Md5_Hex(const void* data, u32 length, char out[33]);
