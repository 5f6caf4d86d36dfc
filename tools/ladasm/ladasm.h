// Ladder assembler: a readable text form of ladder programs <-> the program words the
// controller executes, and the ladder block image ("ladder.pgm") that holds them. The
// instruction table and the walk over the words are the firmware's (ladder/instructions.h):
// the listing and the controller's checks walk with the one decoder.
//
// Text form, one instruction per line ('#' starts a comment, ';' separates statements):
//   .compact | .full          operand form (compact 16-bit or full 32-bit references)
//   .protocols                the program carries a Protocols block (item 20): feature bit 0
//   name:                     label (targets of jumps, calls, skips and step branches)
//   C %I1                     contact (the bit is pushed onto the power-flow stack)
//   MNEMONIC op, op, ...      an opcode and its operands
//   .word 1, 0x2, -3          raw program words
// Operands: registers %R n, %AI n, %AQ n, %SR n (16-bit registers), bits %I, %Q, %M,
// %T, %S, %IG, %QG n, a raw bit address @0x8000; immediates 12, -3, 0x1F, f:1.5 (float
// bits), d:2.5 (double bits); strings "text"; labels by name.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct LadAsmResult {
  bool ok = false;
  std::string error;           // "line N: what" when !ok
  std::vector<uint16_t> words;  // the program
  bool compact = true;          // operand form chosen by the text
  uint32_t features = 0;        // feature bits besides the operand form (.protocols: bit 0)
};

LadAsmResult LadAsm_Assemble(std::string_view text);

// Text of the program words (re-assembles to the same words).
std::string LadAsm_Disassemble(const uint16_t* words, size_t count, bool compact);

// What an instruction does to the condition stack, as the controller runs it: the
// conditions it needs there and the change of the depth (+1 push, 0 read or replace the
// top, -1 pop, ...). Contacts are "C".
struct LadAsmCondition {
  int need = 0, delta = 0;
};
LadAsmCondition LadAsm_ConditionEffect(std::string_view mnemonic);

// Why a scan stopped at `position` (the controller's %SR53..54: the word just past the
// one it could not run): the instruction there and, when the condition stack explains
// it, that it was empty or full.
std::string LadAsm_ExplainStop(const std::vector<uint16_t>& words, bool compact, size_t position);

// A whole program as `ladasm asm` and `proglink download` take it: assembled, and
// refused without END.
LadAsmResult LadAsm_AssembleProgram(std::string_view text);

// The ladder block image: header (CRC-16, 0, payload length) and a payload of the
// program words followed by a trailer whose feature word marks the operand form.
std::vector<uint8_t> LadAsm_Block(const std::vector<uint16_t>& words, bool compact, uint32_t features = 0);

// CRC-16 of the program blocks (reflected 0xA001, start 0xFFFF).
uint16_t LadAsm_Crc16(const uint8_t* data, size_t length);

// Bit address of a register or bit name ("%R1", "%I3", "@0x8000"); false when unknown.
bool LadAsm_Address(std::string_view name, uint32_t& bit_address);

// The name of a bit address ("%R2" for 32784, "%I1" for 8192); "" when no area holds it
// at a unit boundary.
std::string LadAsm_Name(uint32_t bit_address);

// One row of the instruction table, for listings and the language reference.
struct LadAsmMnemonic {
  const char* name;
  uint16_t op;
  int sub;          // sub-operation word, or -1
  const char* sig;  // operand signature letters (see ladasm.cpp)
};
std::vector<LadAsmMnemonic> LadAsm_Mnemonics();
// Operand forms of a signature for people: "register, register, word".
std::string LadAsm_OperandText(const char* sig);

// What the programming link sends as the ladder item (item 0): the block's payload,
// program words and trailer; the controller writes the 8-byte header itself.
std::vector<uint8_t> LadAsm_Payload(const LadAsmResult& program);

// Whole files, with the reason when they cannot be read or written (a folder, a
// missing file, no permission).
bool LadAsm_ReadFile(const std::string& path, std::string* bytes, std::string* error);
bool LadAsm_WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
