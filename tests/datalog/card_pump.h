// A card with the card manager running in-process: each pump is one pass of the
// mailbox service and the server.
#pragma once
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "platform/syslink.h"
#include "sim/volumes.h"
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
  using Files = std::vector<std::pair<std::string, std::string>>;
  // A card folder holding only `files` (name, bytes); none: no folder.
  void Lay(const std::string& folder, const Files& files) {
    std::filesystem::remove_all(Card(folder));
    for (const auto& [name, text] : files) Put(folder + "/" + name, text);
  }
  // The files a card folder holds, by name.
  Files Listed(const std::string& folder) {
    Files v;
    for (const auto& e : std::filesystem::directory_iterator(Card(folder)))
      v.emplace_back(e.path().filename().string(), Get(folder + "/" + e.path().filename().string()));
    std::sort(v.begin(), v.end());
    return v;
  }
  // The card out, seen out by the card layer, and another card in whose `folder`
  // holds only `files`.
  void SwapCard(const std::string& folder, const Files& files) {
    std::string err;
    ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
    ASSERT_NE(Cf_Check(0), 3);
    Lay(folder, files);
    Insert(0);
  }
  static void SetWord(u32 bit, u16 v) { LE_Put16(plc_reg + (bit - 1024) / 8, v); }
  static u16 Word(u32 bit) { return LE_Get16(plc_reg + (bit - 1024) / 8); }
  static void SetText(u32 bit, const std::string& s) { std::memcpy(plc_reg + (bit - 1024) / 8, s.c_str(), s.size() + 1); }
  static std::string Text(u32 bit) { return reinterpret_cast<const char*>(plc_reg + (bit - 1024) / 8); }
};

constexpr u32 Reg(u32 n) { return ADDR_R + 16 * (n - 1); }
