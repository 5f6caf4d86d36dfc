#include "can/scan.h"

// STAND-IN: the network on port 2 (Net2_Init, Net2_RxHandler), the remote I/O scanners (QuibScanner,
// QuibScanner2, Sr_ZelanIo, Sr2_ZelanIo, Vexio_ZelanIo and their Init functions) and
// the talk-through channels (TalkThru_IsOpen(int), TalkThru_Close(int, int)) come
// with the CAN networks and remote I/O (issue 37: Net2_*, Quib, SR, Vexio, talk-through).
void Net2_Init(const NetSetup*) {}
void Net2_RxHandler() {}
void QuibScanner() {}
void QuibScanner2() {}
void Sr_ZelanIo() {}
void Sr2_ZelanIo() {}
void Vexio_ZelanIo() {}
void InitQuibScanner() {}
void InitQuibScanner2() {}
void Sr_ZelanInit() {}
void Sr2_ZelanInit() {}
void Vexio_ZelanInit(const u8*) {}
int TalkThru_IsOpen(int) { return 0; }
void TalkThru_Close(int, int) {}
