// The ladder instruction set as a program's words hold it: the table of the
// instructions and their operand forms, and the walk over a program instruction by
// instruction. The controller checks a downloaded program with the walk; the
// assembler (tools/ladasm) writes and lists programs with the same table, so both
// see the same instructions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One row of the table: an opcode, its sub-operation word (-1: none), its mnemonic
// and the letters of its operands (instructions.cpp says what each letter is).
struct LadderOp {
  uint16_t op;
  int sub;
  const char* name;
  const char* sig;
};
// Every row, in table order (the first row that fits a word wins).
std::span<const LadderOp> Ladder_Ops();
// The row of a mnemonic; null when there is none.
const LadderOp* Ladder_OpNamed(std::string_view name);
// The modem talk's two forms (0 a command text, 1 the dial flags and the number),
// told apart by its second operand rather than by a row of their own.
const LadderOp* Ladder_ModemOp(int form);
// Global data with a bit operand (GSENDC, GRECVC, PGSENDC): the word count carries a
// mark, its top bit, that the bit operand follows.
bool Ladder_FlaggedCount(const LadderOp* op);

// One decoded operand, as its letter reads it: an address (R, B, V, A, O), a number
// (the flag of a marked count already taken off), or the bytes of a literal or a
// format field (L, F: `bytes`, `len` of them up to a format's end).
struct LadderOperand {
  char form;
  uint64_t value;
  const uint8_t* bytes;
  size_t len;
};
// The instruction at `start`: its row (null for a word that is no complete known
// instruction, walked as one raw word) and the position after it; with `operands`
// given, its operands as well. A contact word (0x400 and up) is no row of the table.
size_t Ladder_Decode(const uint16_t* words, size_t count, size_t start, bool compact, const LadderOp** found,
                     std::vector<LadderOperand>* operands);

// One instruction of the walk: its words, its mnemonic ("C" for a contact, null for a
// word that is no complete known instruction, walked as one word) and its opcode.
struct LadderStep {
  size_t size;
  const char* name;
  uint16_t op;
};
LadderStep Ladder_Step(const uint16_t* words, size_t count, size_t at, bool compact);

// The program words of a ladder item's payload (program and trailer) and its operand form.
void Ladder_ItemWords(const uint8_t* payload, size_t length, std::vector<uint16_t>* words, bool* compact);

// True when the program holds an END instruction (not only a word 9 inside an operand):
// without one the scan runs off the program's end and the controller stops with a fault.
bool Ladder_HasEnd(const std::vector<uint16_t>& words, bool compact);

// True when every call, jump and skip of the walk lands inside the program and the
// words from each landing place meet a RET or END (or a jump the scan always takes)
// before the program's end: subroutines stand after the main program's END, so a
// program cut there still holds END, and only the call into the cut words tells it.
// False with the reason in `why`.
bool Ladder_CallsWhole(const std::vector<uint16_t>& words, bool compact, std::string* why);

// A ladder item's payload as the start takes it: a program whose scan can end.
// True, or false with `why` in words (the download's console line).
bool Ladder_ItemWhole(const uint8_t* data, uint32_t len, char* why, uint32_t whySize);
