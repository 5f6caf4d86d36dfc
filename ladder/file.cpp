#include "ladder/ladder_blocks.h"

// STAND-IN: void File_Init() and u8 File_Access(LadderVm&, u8 top) (position at the
// opcode): the file access functions replace these; until then the rung ends FALSE.
void File_Init() {}
u8 File_Access(LadderVm& vm, u8) {
  vm.Fetch();  // the opcode word itself
  return 0;
}
