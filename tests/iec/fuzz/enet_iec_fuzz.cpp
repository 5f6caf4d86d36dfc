// Fuzz target: the Modbus and SRTP servers over an IEC application's variables.
// The input: 10 bytes of port IEC map (holding and input table: kind in bits 0-2,
// byte-offset form in bit 3; the four tables' first index; their sizes), one byte
// choosing the write-inhibit word, then one request: a Modbus frame (MBAP header
// first) when it is shorter than 56 bytes, else an SRTP segment.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/enet/srtp.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"
#include "t5img/t5img.h"

namespace {

const char kApp[] = R"(app Fuzz
var B1 BOOL
var B2 BOOL
var B3 BOOL
var S1 SINT
var I1 INT
var I2 INT
var I3 INT
var D1 DINT
var D2 DINT
var L1 LINT
var L2 LINT
var T1 STRING cap 4
)";

struct Db {
  std::vector<u8> image, db;
  std::vector<u32> slots;
  bool ok = false;
  Db() {
    const T5ImgResult r = T5Img_Assemble(kApp);
    image = r.image;
    slots.assign(T5_SLOT_WORDS, 0);
    const T5CodeImage code{image.data(), static_cast<u32>(image.size())};
    u8 sizing[T5DB_TABLE];
    if (!r.error.empty() || T5VM_GetDBSize(code, sizing)) return;
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    ok = T5VM_Build(code, db.data()) == 0;
  }
};

u32 Loc(u32 kind, u32 index) { return 0xC0000000u | kind << 26 | index; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Db d;
  if (!d.ok || size < 11) return 0;
  Dpr_Init();
  LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
  pDB = d.db.data();
  GravlinI0_VarLoc = reinterpret_cast<const u8*>(d.slots.data());
  iVmAlive = 1;
  GravlinRuntime = 1;
  gravlin_variables_enumerateded = 1;
  PortConfig& c = Dpr_Configuration[0];
  c = PortConfig{};
  c.MbIecTable[MB_IEC_HOLDING] = Loc(data[0] & 7, data[2] & 15) | ((data[0] & 8) ? VMDB_CT : 0);
  c.MbIecTable[MB_IEC_INPUT] = Loc(data[1] & 7, data[3] & 15) | ((data[1] & 8) ? VMDB_CT : 0);
  c.MbIecTable[MB_IEC_COILS] = Loc(0, data[4] & 15);
  c.MbIecTable[MB_IEC_DISCRETE] = Loc(0, data[5] & 15);
  for (u32 t = 0; t < 4; ++t) c.MbIecMore[t] = data[6 + t];
  c.MbIecBase = (data[10] & 1) ? Loc(0, data[10] >> 4) : (data[10] & 2) ? ADDR_Q + (data[10] >> 2) : 0;
  const u8* p = data + 11;
  const u32 n = static_cast<u32>(size - 11 < 1540 ? size - 11 : 1540);
  if (n < SRTP_HEADER) {
    u8 req[SRTP_HEADER] = {};
    std::memcpy(req, p, n);
    if (n >= 6 && static_cast<u32>(req[4] << 8 | req[5]) <= n - 6) {
      u8 out[266];
      ModbusPending pend{};
      const u32 len = Modbus_Handle(0, req, 6 + static_cast<u32>(req[4] << 8 | req[5]), out, &pend);
      if (len > sizeof out) __builtin_trap();
      if (pend.pending && Modbus_BuildRead(pend, out) > sizeof out) __builtin_trap();
    }
  } else {
    static SrtpConnState st;
    Srtp_ResetConn(st);
    static u8 out[2 * SRTP_FRAME], answer[SRTP_HEADER + SRTP_TEXT_MAX];
    u32 outLen = 0;
    Srtp_Segment(0, st, p, n, out, &outLen);
    if (outLen > sizeof out) __builtin_trap();
    if (st.readPending && Srtp_ReadAnswer(st, answer) > sizeof answer) __builtin_trap();
  }
  pDB = nullptr;
  GravlinI0_VarLoc = nullptr;
  iVmAlive = 0;
  GravlinRuntime = 0;
  gravlin_variables_enumerateded = 0;
  return 0;
}
