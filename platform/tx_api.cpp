#include "platform/tx_api.h"

// STAND-IN: _txe_queue_create and tx_timer_check; the RTOS kernel emulation brings
// queues with the RTOS's status codes and the polled timer table.
u32 _txe_queue_create(TX_QUEUE* queue, const char* name, u32 messageWords, void* start, u32 sizeBytes) {
  queue->name = name;
  queue->msgWords = messageWords;
  queue->start = static_cast<u32*>(start);
  queue->sizeBytes = sizeBytes;
  return TX_SUCCESS;
}
void tx_timer_check() {}
