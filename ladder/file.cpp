#include "ladder/ladder_blocks.h"

// STAND-IN: void File_Init() and u8 File_Access(LadderVm&, u8 top) (position at the
// opcode): the file access functions replace these. Until then an instruction that
// reaches one stops the scan with a program fault at its opcode, so that its operands
// are never run as instructions.
void File_Init() {}
u8 File_Access(LadderVm& vm, u8) {
  vm.Fetch();  // the opcode word itself
  vm.Fault();
  return 0;
}
