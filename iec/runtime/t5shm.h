// Shared-memory I/O driver of the driver kit: IEC variables exchanged with named
// POSIX shared-memory areas, each guarded by a named semaphore of the same name.
#pragma once
#include <semaphore.h>

#include "core/types.h"

struct T5ShmArea {
  int fd = -1;               // the shared-memory object, -1 none
  sem_t* sem = nullptr;      // none when it could not be opened
  u8* data = nullptr;        // mapped address
  char name[65] = {};
  u32 size = 0;
  bool creator = false;
};

T5ShmArea* T5Shm_Create(const char* name, u32 size);
T5ShmArea* T5Shm_Link(const char* name, u32 size);
void T5Shm_Close(T5ShmArea* area);
u32 T5Shm_Lock(T5ShmArea* area);
void T5Shm_Unlock(T5ShmArea* area);
u8* T5Shm_GetData(T5ShmArea* area);

// The driver's handler (T5DdkHandler form).
u32 T5BUSSHM2(u32 command, u32 driverArg, u8* db, u32 kind, u8* data, u32 argument, u8* extra);

// Area properties (group record, from byte 8) and value properties (variable
// record, from byte 16), as the driver reads them.
constexpr u32 T5SHM_AREA_PROPS = 70, T5SHM_VALUE_PROPS = 8;
