// SETCANID: changes the controller's node ID on its own CAN network and checks,
// over a few scans, that no other node answers to the new ID.
#include "can/scan.h"
#include "can/zelan.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"
#include "platform/candrv.h"
#include "platform/fpga.h"

using namespace t5v;

namespace {

constexpr int kPort = 0;
constexpr u32 kAnswerTicks = 5000;  // half a second for another node to answer
constexpr u8 kRetries = 2;

u8 dup_id_test_state = 0;
u32 dup_id_chk_frt = 0;
u8 retry = 0;

}  // namespace

u32 SETCANID(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_ACCEPTCT ? 1 : 0;
  switch (dup_id_test_state) {
    case 0: {
      const i32 id = static_cast<i16>(W(db, Op(o, 0)));
      if (id < 1 || id > 254 - static_cast<i32>(SR_Get(61)) || id == SR_Get(29)) return 0;
      SR_Put(29, static_cast<u16>(id));
      Plc_NetInit();
      Net_Test(3);
      retry = 0;
      if (!(_Can_Status(kPort) & 0x40)) {
        Plc_StopRxHandler();
        dup_id_test_state = 1;
      } else {
        Net_Test(5);
      }
      return 0;
    }
    case 1:
      Net_ReqQG(SR_Get(29));
      dup_id_chk_frt = FPGA_GetFrt();
      dup_id_test_state = 2;
      return 0;
    case 2:
      Can_Isr();
      if (!_Can_GetEvent(kPort, 0)) Net_RxHandler();
      if (Net_Test(2) & NST_DUPLICATE) {
        // Another node answers to the ID: the network stays refused.
        Net_Test(4);
        dup_id_test_state = 3;
      } else if (FPGA_GetFrt() - dup_id_chk_frt > kAnswerTicks) {
        dup_id_test_state = ++retry < kRetries ? 1 : 3;
      }
      return 0;
    default:
      Plc_ResumeRxHandler();
      if (Net_Test(2) == NST_UNTESTED) Net_Test(6);
      dup_id_test_state = 0;
      return 0;
  }
}

void T5PfbCanId_ResetForTest() { dup_id_test_state = 0, dup_id_chk_frt = 0, retry = 0; }
u8 T5PfbCanId_Step() { return dup_id_test_state; }
