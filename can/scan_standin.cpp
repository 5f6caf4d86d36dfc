#include "can/scan.h"

// STAND-IN: the SR node scanners (Sr_ZelanIo, Sr2_ZelanIo and their Init functions)
// come with the remote I/O (issue 37).
void Sr_ZelanIo() {}
void Sr2_ZelanIo() {}
void Sr_ZelanInit() {}
void Sr2_ZelanInit() {}
