// A card with the card manager running in-process: each pump is one pass of the
// mailbox service and the server.
#pragma once
#include <cstring>
#include <filesystem>
#include <string>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "platform/syslink.h"
#include "tests/core/cards/card_fixture.h"

class CardPump : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    PlcRegClear();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    SYS_ResetRCBs(2);
    CFM_CreateQueues();
    Dpram_Init();
    CFM_Open();
    Insert(0);
  }
  void Pump() {
    CFM_ServiceMailbox();
    CFM_TheLoop();
    CFM_ServiceMailbox();
  }
  // What the card's files hold, in bytes.
  unsigned long long CardBytes() {
    unsigned long long n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Card("")))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
  static void SetWord(u32 bit, u16 v) { LE_Put16(plc_reg + (bit - 1024) / 8, v); }
  static u16 Word(u32 bit) { return LE_Get16(plc_reg + (bit - 1024) / 8); }
  static void SetText(u32 bit, const std::string& s) { std::memcpy(plc_reg + (bit - 1024) / 8, s.c_str(), s.size() + 1); }
  static std::string Text(u32 bit) { return reinterpret_cast<const char*>(plc_reg + (bit - 1024) / 8); }
};

constexpr u32 Reg(u32 n) { return ADDR_R + 16 * (n - 1); }
