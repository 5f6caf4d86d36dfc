/*
 * Sets up the shared record and serves its two slots on each call. The register slot takes a fresh
 * image when its request and acknowledge toggles agree, and gathers bits by OR while they differ.
 * The link slot is answered by bringing its two toggles level.
 */
#include "core/dpram.h"

#include <cstring>

#include "comm/serial/talk.h"
#include "core/command.h"
#include "core/plc_regs.h"

Dpram dpram;

void Dpram_Init() {
  std::memset(&dpram.reg, 0, sizeof dpram.reg);
  // The slot starts as if an image were waiting, so the first fresh copy needs an acknowledge.
  dpram.reg.request = static_cast<u8>(dpram.reg.acknowledge ^ 1);
  std::memset(&dpram.link, 0, sizeof dpram.link);
  std::memset(dpram.cfmRequest, 0, sizeof dpram.cfmRequest);
  for (u32 kind : {DPRAM_KIND_LADDER, DPRAM_KIND_LOGGER, DPRAM_KIND_REPORT, DPRAM_KIND_RECIPE, DPRAM_KIND_ALARM,
                   DPRAM_KIND_EMAIL, DPRAM_KIND_TREND, DPRAM_KIND_TRENDREAD, DPRAM_KIND_WEBTREND, DPRAM_KIND_DBGLOG})
    dpram.area[kind - 2] = dpram.area[kind - 1] = 0;
}

void Dpram_Service() {
  DpramRegMailbox& m = dpram.reg;
  const u32 bytes = (m.bits + 7) / 8;
  if (!Cmd_Downloading && m.address != 0 && m.bits != 0 && bytes <= sizeof m.data) {
    u8 now[sizeof m.data];
    if (PlcReg_Get(now, m.address, m.bits)) {
      if (m.request == m.acknowledge) {
        std::memcpy(m.data, now, m.bits == 1 ? 1 : bytes);
        m.request = static_cast<u8>(m.acknowledge ^ 1);
      } else if (m.bits == 1) {
        if (now[0]) m.data[0] |= 1;
      } else {
        // A bit set at any moment stays set until the consumer takes the image.
        for (u32 i = 0; i < bytes; ++i) m.data[i] |= now[i];
      }
    }
  }
  DpramLinkRequest& l = dpram.link;
  if (l.request != l.answer) {
    if (Talk_Override(ProgrammingPort)) {
      Talk_Release(ProgrammingPort);
      l.result = TalkOpened(ProgrammingPort) ? 2 : 0;
    } else {
      l.result = 2;
    }
    // Set after the result, which is therefore in place once the toggles agree.
    l.answer = l.request;
  }
}
