// Outside input of the e-mail client: SMTP replies fed in pieces cut where the
// input says, DNS answers, and Base64 of any bytes into a buffer of any room.
// The first byte picks the kind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datalog/email.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t kind = data[0] % 3;
  const uint8_t cut = data[1];
  data += 2;
  size -= 2;
  if (kind == 0) {
    static SmtpReply r;
    SmtpReply_Reset(&r);
    size_t at = 0;
    while (at < size) {
      const size_t piece = cut ? std::min<size_t>(cut, size - at) : size - at;
      size_t taken = 0;
      if (SmtpReply_Feed(&r, data + at, piece, &taken)) {
        if (r.code > 999 || taken > piece) __builtin_trap();
        SmtpReply_Class(r.code);
        SmtpReply_Reset(&r);
      }
      if (taken == 0) break;
      at += taken;
    }
  } else if (kind == 1) {
    const u32 a = Dns_ParseAnswer(data, size, static_cast<u16>(cut << 8 | cut));
    (void)a;
  } else {
    static char out[4096];
    u32 n = cut * 16u;
    if (!EtnEmailBase64Encd(data, static_cast<u32>(size), out, &n, cut & 1) && n > cut * 16u) __builtin_trap();
    if (n > cut * 16u) __builtin_trap();
  }
  return 0;
}
