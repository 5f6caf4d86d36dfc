// Serial ports, the serial driver table and the USB device port.
#pragma once

void SCI0_Init(int slot);
void SCI1_Init(int slot);
void SCI2_Init(int slot);
void SCI3_Init(int slot);
void SCI4_Init(int slot);
void USBPortMon();
