// A downloaded GSM/GPRS configuration for tests of the modem's users: the block
// as the programming tool stores it, with its signature and header.
#pragma once
#include <cstring>

#include "core/nvram.h"
#include "core/types.h"
#include "datalog/gsm.h"

inline void LoadGsmConfig(const GsmConfig& c) {
  std::memset(sms_table_bl, 0, SMS_BL_SIZE);
  u8* p = sms_table_bl + BLK_HDR;
  const u32 len = GSM_CONFIG_AT + sizeof c;
  LE_Put32(p, len);
  LE_Put32(p + 4, GSM_SIGNATURE);
  std::memcpy(p + GSM_CONFIG_AT, &c, sizeof c);
  Blk_SetHeader(sms_table_bl, 1, len);
}
