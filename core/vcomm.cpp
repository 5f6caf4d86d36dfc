/*
 * Keeps the programming link's owner in plain globals, which Vcomm_ModeSet changes only as
 * Vcomm_Lock allows.
 */
#include "core/vcomm.h"

u32 Vcomm_Lock = 0;
u32 Vcomm_Host = 0;
u32 Vcomm_Mode = 0;
u8 Vcomm_ConnectId = 0;
u16 Vcomm_Idle = 0;

void Vcomm_ModeSet(int force, u32 host, u32 mode, u8 connectId) {
  // Force overrides a lock of 1, but not 2 or 3.
  if (Vcomm_Lock == 0 || (force && Vcomm_Lock == 1)) {
    Vcomm_Host = host;
    Vcomm_Mode = mode;
    Vcomm_ConnectId = connectId;
    Vcomm_Lock = 1;
  }
}

void Vcomm_LockSet(int operation) {
  const u32 before = Vcomm_Lock;
  switch (operation) {
    case 0: Vcomm_Lock = 0; break;
    case 1: Vcomm_Lock |= 1; break;
    case 2: Vcomm_Lock &= ~1u; break;
    case 3: Vcomm_Lock |= 2; break;
    case 4: Vcomm_Lock &= ~2u; break;
    default: break;
  }
  // From 3 to 2 is not idle yet; 2 to 0 counts.
  if (before != 0 && Vcomm_Lock == 0) ++Vcomm_Idle;
}

void Vcomm_Init() {}
void* Vcomm_GetEvtPtr() { return nullptr; }
