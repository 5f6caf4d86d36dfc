#include "comm/enet.h"

// STAND-IN: TalkInit(), TalkOpen/TalkClose/TalkModem/TalkModbus/IEC_TalkModbus
// (LadderVm&, u8 top) and IEC_TalkSend/IEC_TalkReceive (LadderVm&, u8 top, int mode):
// the serial talk functions replace these; until then the rung ends FALSE.
void TalkInit() {}
u8 TalkOpen(LadderVm&, u8) { return 0; }
u8 IEC_TalkSend(LadderVm&, u8, int) { return 0; }
u8 IEC_TalkReceive(LadderVm&, u8, int) { return 0; }
u8 TalkClose(LadderVm&, u8) { return 0; }
u8 TalkModem(LadderVm&, u8) { return 0; }
u8 TalkModbus(LadderVm&, u8) { return 0; }
u8 IEC_TalkModbus(LadderVm&, u8) { return 0; }
