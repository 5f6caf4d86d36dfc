#include "datalog/recipe.h"

// STAND-IN: u8 RecipeLadderBlock(LadderVm& vm, u8 top): the recipe manager replaces
// this; until then the rung ends FALSE.
u8 RecipeLadderBlock(LadderVm&, u8) { return 0; }
