// Ownership of the programming link, shared by the command processor, the CAN
// network code and the local command client.
#pragma once
#include "core/types.h"

// Hosts.
constexpr u32 HOST_SERIAL = 0, HOST_ETHERNET = 1, HOST_CAN = 2, HOST_USB = 3, HOST_LOCAL = 4;
// Modes.
constexpr u32 VMODE_LOCAL = 0, VMODE_PASS = 1, VMODE_NETHOST = 2;

extern u32 Vcomm_Lock;  // bit 0 exchange in progress, bit 1 held by the tool
extern u32 Vcomm_Host;
extern u32 Vcomm_Mode;
extern u8 Vcomm_ConnectId;
extern u16 Vcomm_Idle;

void Vcomm_ModeSet(int force, u32 host, u32 mode, u8 connectId);
void Vcomm_LockSet(int operation);
void Vcomm_Init();
void* Vcomm_GetEvtPtr();
