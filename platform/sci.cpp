#include "platform/sci.h"

// STAND-IN: SCI0_Init .. SCI4_Init open the board's serial ports and fill the
// serial driver table; USBPortMon watches the USB device port.
void SCI0_Init(int) {}
void SCI1_Init(int) {}
void SCI2_Init(int) {}
void SCI3_Init(int) {}
void SCI4_Init(int) {}
void USBPortMon() {}
