/*
 * Emulates an RTOS's queues, event flags and timers by plain calls that return at once, working on
 * control blocks the caller owns. Queue and flag calls touch just the block they are given. Timers
 * also share TimerPtr, which create fills, delete empties and tx_timer_check scans; an expiry
 * function therefore runs inside that poll, on its caller's stack, and no timer fires unless the
 * poll is called. Thread calls check and record their arguments but never call the entry function.
 */
#include "platform/tx_api.h"

#include <cstring>

#include "platform/fpga.h"

// Holds pointers to the callers' blocks, not copies, so a timer block must stay alive until
// _txe_timer_delete frees its slot.
TX_TIMER* TimerPtr[TX_TIMER_SLOTS] = {};

namespace {
// Counts in 100 us steps; the divisions by 10 below turn it into milliseconds.
u32 (*g_tick)() = FPGA_GetFrt;
}

// Null restores the default. Start stamps of active timers come from the old source, so a switch
// while timers run distorts their elapsed time.
void Tx_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

// ---------------------------------------------------------------- queues

u32 _txe_queue_create(TX_QUEUE* queue, const char* name, u32 messageWords, void* start, u32 sizeBytes) {
  if (!queue || !start) return TX_PTR_ERROR;
  // A zero message size would divide by zero below.
  if (messageWords == 0) return TX_SIZE_ERROR;
  std::memset(queue, 0, sizeof *queue);
  // Rounds down to whole messages: 50 bytes with 3-word messages give 4 places and leave 2 bytes
  // unused. The end pointer thus falls on a message boundary, which the wrap in send and receive
  // relies on.
  const u32 capacity = sizeBytes / (messageWords * 4);
  queue->tx_queue_name = name;
  queue->tx_queue_message_size = messageWords;
  queue->tx_queue_capacity = capacity;
  queue->tx_queue_available_storage = capacity;
  queue->tx_queue_start = static_cast<u32*>(start);
  queue->tx_queue_end = queue->tx_queue_start + static_cast<size_t>(capacity) * messageWords;
  queue->tx_queue_read = queue->tx_queue_start;
  queue->tx_queue_write = queue->tx_queue_start;
  return TX_SUCCESS;
}

// The source must supply a full message of tx_queue_message_size words. Read and write pointers
// are equal both when the ring is empty and when it is full, so the two counters, whose sum stays
// at the capacity, tell these states apart.
u32 _txe_queue_send(TX_QUEUE* queue, const void* source, u32) {
  if (queue->tx_queue_available_storage == 0) return TX_QUEUE_FULL;
  std::memcpy(queue->tx_queue_write, source, queue->tx_queue_message_size * 4u);
  queue->tx_queue_enqueued++;
  queue->tx_queue_available_storage--;
  queue->tx_queue_write += queue->tx_queue_message_size;
  if (queue->tx_queue_write >= queue->tx_queue_end) queue->tx_queue_write = queue->tx_queue_start;
  return TX_SUCCESS;
}

u32 _txe_queue_receive(TX_QUEUE* queue, void* destination, u32) {
  if (queue->tx_queue_enqueued == 0) return TX_QUEUE_EMPTY;
  std::memcpy(destination, queue->tx_queue_read, queue->tx_queue_message_size * 4u);
  queue->tx_queue_read += queue->tx_queue_message_size;
  if (queue->tx_queue_read >= queue->tx_queue_end) queue->tx_queue_read = queue->tx_queue_start;
  queue->tx_queue_enqueued--;
  queue->tx_queue_available_storage++;
  return TX_SUCCESS;
}

// ---------------------------------------------------------------- event flags

u32 _txe_event_flags_create(TX_EVENT_FLAGS_GROUP* group, const char* name) {
  std::memset(group, 0, sizeof *group);
  group->tx_event_flags_group_name = name;
  return TX_SUCCESS;
}

u32 _txe_event_flags_delete(TX_EVENT_FLAGS_GROUP*) { return TX_SUCCESS; }

u32 _txe_event_flags_set(TX_EVENT_FLAGS_GROUP* group, u32 flags, u32) {
  group->tx_event_flags_group_current |= flags;
  return TX_SUCCESS;
}

// Bit 1 of the option asks for all requested flags, bit 0 clears them on success. With current 6
// and requested 3, TX_OR_CLEAR succeeds, reports 6 and leaves 4, while TX_AND fails and changes
// nothing.
u32 _txe_event_flags_get(TX_EVENT_FLAGS_GROUP* group, u32 requested, u32 getOption, u32* actual, u32) {
  const u32 current = group->tx_event_flags_group_current;
  const bool all = (getOption & TX_AND) != 0;
  const bool satisfied = all ? (current & requested) == requested : (current & requested) != 0;
  if (!satisfied) return TX_NO_EVENTS;
  // The caller gets the whole word from before the clearing, including flags it did not request.
  if (actual) *actual = current;
  if (getOption & 1u) group->tx_event_flags_group_current = current & ~requested;
  return TX_SUCCESS;
}

// ---------------------------------------------------------------- timers

u32 _txe_timer_create(TX_TIMER* timer, const char* name, void (*expiry)(u32), u32 arg, u32 initialMs, u32 reloadMs,
                      u32 autoActivate) {
  timer->tx_timer_name = name;
  timer->tx_timer_remaining = initialMs;
  timer->tx_timer_reload = reloadMs;
  timer->tx_timer_expiry = expiry;
  timer->tx_timer_expiry_arg = arg;
  timer->tx_timer_reserved1[0] = timer->tx_timer_reserved1[1] = 0;
  timer->tx_timer_active = nullptr;
  timer->tx_timer_reserved2[0] = timer->tx_timer_reserved2[1] = 0;
  timer->tx_timer_start = 0;
  // A block created again without a delete keeps its slot rather than taking a second one.
  int slot = -1;
  // The stored index counts only if the table points back at this block, so a zeroed block with
  // index 0 cannot take over another timer's slot.
  if (timer->tx_timer_slot >= 0 && timer->tx_timer_slot < TX_TIMER_SLOTS && TimerPtr[timer->tx_timer_slot] == timer)
    slot = timer->tx_timer_slot;
  for (int i = 0; slot < 0 && i < TX_TIMER_SLOTS; ++i) {
    if (TimerPtr[i] == nullptr) slot = i;
  }
  if (slot < 0) {
    timer->tx_timer_slot = -1;
    return TX_TIMER_ERROR;
  }
  TimerPtr[slot] = timer;
  timer->tx_timer_slot = slot;
  // An initial count of 0 makes this return TX_ACTIVATE_ERROR, though the slot stays taken.
  if (autoActivate == TX_AUTO_ACTIVATE) return _txe_timer_activate(timer);
  return TX_SUCCESS;
}

u32 _txe_timer_activate(TX_TIMER* timer) {
  // An expired one-shot keeps its active mark with a count of 0, so it is refused here until it is
  // created again.
  if (timer->tx_timer_active || timer->tx_timer_remaining == 0) return TX_ACTIVATE_ERROR;
  timer->tx_timer_active = timer;
  timer->tx_timer_start = g_tick();
  return TX_SUCCESS;
}

u32 _txe_timer_deactivate(TX_TIMER* timer) {
  // The remaining count stays as the last poll left it, and a later activate resumes from there.
  timer->tx_timer_active = nullptr;
  return TX_SUCCESS;
}

u32 _txe_timer_delete(TX_TIMER* timer) {
  const i32 slot = timer->tx_timer_slot;
  if (slot >= 0 && slot < TX_TIMER_SLOTS && TimerPtr[slot] == timer) TimerPtr[slot] = nullptr;
  timer->tx_timer_slot = -1;
  timer->tx_timer_active = nullptr;
  return TX_SUCCESS;
}

void tx_timer_check() {
  for (int i = 0; i < TX_TIMER_SLOTS; ++i) {
    TX_TIMER* t = TimerPtr[i];
    if (!t || !t->tx_timer_active || t->tx_timer_remaining == 0) continue;
    // Unsigned subtraction keeps the difference right when the tick wraps.
    const u32 elapsed = g_tick() - t->tx_timer_start;
    if (elapsed / 10 >= t->tx_timer_remaining) {
      // Zeroed before the call so that a non-zero count afterwards shows the expiry function
      // re-armed the timer, and so that a nested poll skips it.
      t->tx_timer_remaining = 0;
      if (t->tx_timer_expiry) t->tx_timer_expiry(t->tx_timer_expiry_arg);
      // The expiry function may have deleted or re-armed the timer.
      if (TimerPtr[i] == t && t->tx_timer_reload != 0 && t->tx_timer_remaining == 0) {
        t->tx_timer_remaining = t->tx_timer_reload;
        // The next period starts after the expiry function returns, so late polls delay later
        // expiries instead of causing a burst.
        t->tx_timer_start = g_tick();
      }
    } else if (elapsed > 9) {
      // Whole milliseconds are taken off; the fraction stays in the start stamp.
      t->tx_timer_remaining -= elapsed / 10;
      // With 5 ms remaining and 37 ticks elapsed, 3 ms come off and the stamp is set 7 ticks back,
      // so frequent polling does not lose fractions.
      t->tx_timer_start = g_tick() - (elapsed % 10);
    }
  }
}

u32 _tx_time_get() { return g_tick() / 10; }

// ---------------------------------------------------------------- threads (never run)

u32 _txe_thread_create(TX_THREAD* thread, const char* name, void (*entry)(u32), u32 arg, void* stackStart,
                       u32 stackSize, u32 priority, u32 preemptThreshold, u32 timeSlice, u32 autoStart) {
  if (!thread) return TX_THREAD_ERROR;
  if (!entry || !stackStart) return TX_PTR_ERROR;
  // A lower number means a higher priority, so the threshold may not exceed the priority.
  if (preemptThreshold > priority) return TX_THRESH_ERROR;
  if (autoStart > TX_AUTO_START) return TX_START_ERROR;
  // Cleared only after the checks, so a rejected call leaves the block untouched.
  std::memset(thread, 0, sizeof *thread);
  thread->tx_thread_stack_start = stackStart;
  thread->tx_thread_stack_end = static_cast<u8*>(stackStart) + (stackSize ? stackSize - 1 : 0);
  thread->tx_thread_stack_size = stackSize;
  thread->tx_thread_new_time_slice = timeSlice;
  thread->tx_thread_name = name;
  thread->tx_thread_priority = priority;
  thread->tx_thread_user_priority = priority;
  thread->tx_thread_entry = entry;
  thread->tx_thread_entry_parameter = arg;
  return TX_SUCCESS;
}

u32 _txe_thread_resume(TX_THREAD*) { return TX_SUCCESS; }
u32 _txe_thread_suspend(TX_THREAD*) { return TX_SUCCESS; }
u32 _txe_thread_terminate(TX_THREAD*) { return TX_SUCCESS; }
u32 _txe_thread_delete(TX_THREAD*) { return TX_SUCCESS; }
void _txe_thread_relinquish() {}
void _txe_thread_preemption_change(TX_THREAD*, u32, u32*) {}
// Returns at once: a loop that sleeps while waiting gets no delay from it, and timers do not
// advance meanwhile.
void _tx_thread_sleep(u32) {}
void _tx_initialize_kernel_enter() {}
