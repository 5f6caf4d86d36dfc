// Runs assembled ladder programs over a cleared register file.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "ladder/logic.h"
#include "tools/ladasm/ladasm.h"

// Assembles ladder text, runs it scan by scan through the engine and gives tests named access to
// registers and stacks. Load prepares the block, Scan executes it, and Run does both. The register
// file and stacks are globals shared by all tests, so SetUp clears the registers, and values must
// be set after it and before the scan.
class LadderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memset(old_reg, 0, PLC_REG_SIZE);
    old_change_screen = 0;
    SetBit("%I1", true);  // a contact that is always on
  }

  // Assembles `text` (compact form unless it says .full) and keeps its block.
  void Load(const std::string& text) {
    LadAsmResult r = LadAsm_Assemble(text);
    ASSERT_TRUE(r.ok) << r.error;
    block_ = LadAsm_Block(r.words, r.compact);
    // The flag must match the form the words were assembled in, or operands would be decoded
    // wrongly.
    NV_EditorFeatures = r.compact ? 0x8000 : 0;
    first_ = true;
  }
  // One scan; the first scan after Load latches the operand form.
  i32 Scan() {
    if (first_) S_Put(1, true);
    first_ = false;
    // The program words start after the block's 8-byte header.
    return LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8));
  }
  i32 Run(const std::string& text) {
    Load(text);
    return Scan();
  }

  static u32 Addr(const char* name) {
    u32 a = 0;
    EXPECT_TRUE(LadAsm_Address(name, a)) << name;
    return a;
  }
  // Addresses count bits from 0x400, so 0x410 is byte 2 of the register file.
  static u16 Word(const char* name) { return LE_Get16(plc_reg + (Addr(name) - 0x400) / 8); }
  static u32 Dword(const char* name) { return LE_Get32(plc_reg + (Addr(name) - 0x400) / 8); }
  static void SetWord(const char* name, u16 v) { LE_Put16(plc_reg + (Addr(name) - 0x400) / 8, v); }
  static void SetDword(const char* name, u32 v) { LE_Put32(plc_reg + (Addr(name) - 0x400) / 8, v); }
  static bool GetBit(const char* name) {
    // Address 0x40B gives b = 11, which is bit 3 of byte 1.
    const u32 b = Addr(name) - 0x400;
    return (plc_reg[b >> 3] >> (b & 7)) & 1;
  }
  static void SetBit(const char* name, bool v) {
    const u32 b = Addr(name) - 0x400;
    if (v)
      plc_reg[b >> 3] |= static_cast<u8>(1u << (b & 7));
    else
      plc_reg[b >> 3] &= static_cast<u8>(~(1u << (b & 7)));
  }
  static char* Bytes(const char* name) { return reinterpret_cast<char*>(plc_reg + (Addr(name) - 0x400) / 8); }

  static std::vector<u16> WordStack() { return std::vector<u16>(w_stack, w_stack + w_stack_depth); }
  static std::vector<u8> LogicStack() { return std::vector<u8>(l_stack, l_stack + l_stack_depth); }
  // 0xEE marks an empty stack, distinct from false (0) and true (0xFF).
  static u8 Top() { return l_stack_depth ? l_stack[l_stack_depth - 1] : 0xEE; }

  std::vector<u8> block_;
  bool first_ = true;
};

// Low word first: 0x12345678 becomes 0x5678, 0x1234.
inline std::vector<u16> W32(u32 v) { return {static_cast<u16>(v), static_cast<u16>(v >> 16)}; }
// Gives the float's bit pattern, not its rounded value: 1.0f yields 0x3F800000.
inline u32 F(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}
