// Outside input of the modem drivers: reply lines of the GSM/GPRS modem and
// responses of the cellular modem (unsolicited lines, fields, received data).
// The first byte picks the kind, the second the field separator.
#include <cstddef>
#include <cstdint>

#include "datalog/at_engine.h"
#include "datalog/gsm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t kind = data[0] & 1;
  const uint16_t sep = data[1];
  data += 2;
  size -= 2;
  if (kind == 0) {
    GSM_Reset();
    for (size_t i = 0; i < size; ++i) {
      const u16 r = GsmLine_Feed(data[i]);
      if (r != GSM_BUSY && r > GSM_LISTEN) __builtin_trap();
    }
  } else {
    AT_ParseResponse(data, size, sep);
    for (const ModemSocket& s : Globalsocket_st)
      if (s.rxCount > MODEM_RX || s.rxPos > MODEM_RX) __builtin_trap();
    AT_Reset();
  }
  return 0;
}
