// A fresh root with the simulated SD card (and optionally the USB stick) inserted.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cf_api.h"
#include "core/cf_datafile.h"
#include "platform/board.h"
#include "platform/fx_api.h"
#include "sim/volumes.h"
#include "support/fx_state.h"
#include "support/temp_root.h"

// Four 32-bit words written to `path` as a register data file that replaces it, as the
// ladder's and the IEC application's data-file functions write one; the card's status.
inline i16 WriteDataFile(int drive, const char* path) {
  static std::array<u8, 64> words{};
  u32 out = 0;
  CfDataFileRecord r;
  r.path = path;
  r.data = words.data();
  r.capacity = static_cast<u32>(words.size());
  r.type = 5;
  r.count = 4;
  r.outCount = &out;
  r.fileMode = 3;
  return CF_WriteFile(drive, &r);
}

class CardTest : public ::testing::Test {
 protected:
  TempRoot root;

  void SetUp() override {
    Board_Init();
    FxTestState_Reset();
    RmFormatOpsThreadId = 0;
    CF_Init();
    std::filesystem::create_directories(root.path("/mnt/cfg"));
  }

  void Insert(int slot = 0) {
    std::string err;
    ASSERT_TRUE(SimVolume_Insert(slot, true, &err)) << err;
    ASSERT_EQ(Cf_Check(slot), 3);
  }
  // Host path of a file on the card ("sd" or "usb").
  std::string Card(const std::string& rel, const char* card = "sd") {
    return root.path("/sim/cards/") + card + "/" + rel;
  }
  void Put(const std::string& rel, const std::string& text, const char* card = "sd") {
    const std::filesystem::path p = Card(rel, card);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Get(const std::string& rel, const char* card = "sd") {
    std::ifstream in(Card(rel, card), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel, const char* card = "sd") { return std::filesystem::exists(Card(rel, card)); }
};
