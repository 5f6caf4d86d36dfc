#include "can/scan.h"

// STAND-IN: the port-2 protocols (CANOpen2*, DeviceNet2*, J1939_2*) and the remote I/O
// scanners (Sr_ZelanIo, Sr2_ZelanIo and their Init functions) come with the CAN
// networks and remote I/O (issue 37: SR; issue 38: CANOpen2*, DeviceNet2*, J1939_2*).
void CANOpen2Init(const NetSetup*) {}
void CANOpen2RxMsg() {}
void CANOpen2TxMsg() {}
void DeviceNet2Init(const NetSetup*) {}
void DeviceNet2RxMsg() {}
void DeviceNet2TxMsg() {}
void J1939_2Init(const NetSetup*) {}
void J1939_2Rx() {}
void J1939_2Tx() {}
void Sr_ZelanIo() {}
void Sr2_ZelanIo() {}
void Sr_ZelanInit() {}
void Sr2_ZelanInit() {}
