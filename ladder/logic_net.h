// Ladder instructions of the own CAN network: global data, heartbeats and the
// node-ID change. Each reads its operands from the program (position just past
// the opcode) and updates the top of `l_stack`, which the caller has checked.
#pragma once
#include "ladder/logic.h"

// 88 send / 89 receive global data at a register.
void LogicGlobalData(LadderVm& vm, u16 op);
// 216 heartbeat send / 217 heartbeat check.
void LogicHeartbeat(LadderVm& vm, u16 op);
// 521 receive / 522 send global data through a register pointer.
void LogicPointerGlobalData(LadderVm& vm, u16 op);
// 544 node-ID change with the duplicate-ID test, over several scans.
void LogicNodeIdChange(LadderVm& vm);
// Test hook: the duplicate-ID test back to its idle state.
void LogicNodeIdReset();
