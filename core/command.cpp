#include "core/command.h"

u8 Cmd_Downloading = 0;

// STAND-IN: Cmd_Init, Cmd_Check, Cmd_PortInit and Vcomm_Init of the programming
// command protocol (frames, host links, command table).
void Cmd_Init(int) {}
void Cmd_Check() {}
void Cmd_PortInit(u16) {}
void Vcomm_Init() {}
