// Kernel services of the embedded RTOS, emulated over Linux: queues and the
// polled timer table.
#pragma once
#include "core/types.h"

constexpr u32 TX_SUCCESS = 0x00;

struct TX_QUEUE {
  const char* name;
  u32 msgWords;
  u32* start;
  u32 sizeBytes;
};

u32 _txe_queue_create(TX_QUEUE* queue, const char* name, u32 messageWords, void* start, u32 sizeBytes);
void tx_timer_check();
