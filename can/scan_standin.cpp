#include "can/scan.h"

// STAND-IN: the port-2 protocols (CANOpen2*, DeviceNet2*, J1939_2*) come with
// issue 38; the serial talk channels of user serial I/O (TalkThru_IsOpen(int),
// TalkThru_Close(int, int), the serial TalkOpened/TalkClosed) with issue 36.
void CANOpen2Init(const NetSetup*) {}
void CANOpen2RxMsg() {}
void CANOpen2TxMsg() {}
void DeviceNet2Init(const NetSetup*) {}
void DeviceNet2RxMsg() {}
void DeviceNet2TxMsg() {}
void J1939_2Init(const NetSetup*) {}
void J1939_2Rx() {}
void J1939_2Tx() {}
int TalkThru_IsOpen(int) { return 0; }
void TalkThru_Close(int, int) {}
