// Fuzz target: the SRTP stream reader. The input is a run of segments
// {u16 length, bytes} that one connection receives in turn; each goes through
// `Srtp_Segment`, a pending read is answered as the next poll would, and a
// refused stream starts over as the new connection the closed one makes room for.
#include <cstdint>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/enet/srtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    return true;
  }();
  (void)init;
  static SrtpConnState st;
  Srtp_ResetConn(st);
  static u8 out[2 * SRTP_FRAME], answer[SRTP_HEADER + SRTP_TEXT_MAX];
  size_t at = 0;
  while (size - at >= 2) {
    size_t n = data[at] | data[at + 1] << 8;
    at += 2;
    if (n > size - at) n = size - at;
    u32 outLen = 0;
    const bool ok = Srtp_Segment(0, st, data + at, static_cast<u32>(n), out, &outLen);
    if (outLen > sizeof out || st.rx.len > sizeof st.rx.buf) __builtin_trap();
    if (!ok) Srtp_ResetConn(st);
    if (Srtp_ReadAnswer(st, answer) > sizeof answer) __builtin_trap();
    st.readPending = 0;
    at += n;
  }
  return 0;
}
