// Kernel services of the embedded RTOS, emulated over Linux on the main thread:
// queues in caller memory, event-flag words, a polled 10-slot timer table and a
// millisecond tick. Nothing blocks and no thread ever runs: every wait option is
// accepted and ignored. Names and status codes are the RTOS's own, because the
// communication code tests them.
#pragma once
#include "core/types.h"

constexpr u32 TX_SUCCESS = 0x00;
constexpr u32 TX_PTR_ERROR = 0x03;      // thread entry or stack missing
constexpr u32 TX_NO_EVENTS = 0x07;      // event flags not satisfied
constexpr u32 TX_QUEUE_EMPTY = 0x0A;
constexpr u32 TX_QUEUE_FULL = 0x0B;
constexpr u32 TX_THREAD_ERROR = 0x0E;   // thread control block missing
constexpr u32 TX_START_ERROR = 0x10;    // auto-start option above 1
constexpr u32 TX_TIMER_ERROR = 0x15;    // all 10 timer slots taken
constexpr u32 TX_ACTIVATE_ERROR = 0x17; // timer active already, or its count is 0
constexpr u32 TX_THRESH_ERROR = 0x18;   // preemption threshold above the priority
constexpr u32 TX_SIZE_ERROR = 0x05;     // queue message size 0 or storage below one message

constexpr u32 TX_NO_WAIT = 0;
constexpr u32 TX_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr u32 TX_OR = 0;
constexpr u32 TX_OR_CLEAR = 1;
constexpr u32 TX_AND = 2;
constexpr u32 TX_AND_CLEAR = 3;
constexpr u32 TX_AUTO_START = 1;
constexpr u32 TX_DONT_START = 0;
constexpr u32 TX_AUTO_ACTIVATE = 1;
constexpr u32 TX_NO_ACTIVATE = 0;

constexpr int TX_TIMER_SLOTS = 10;

// Message queue: a ring of fixed-size messages in the caller's storage.
struct TX_QUEUE {
  u32 tx_queue_id;
  const char* tx_queue_name;
  u32 tx_queue_message_size;       // in 32-bit words
  u32 tx_queue_capacity;           // messages
  u32 tx_queue_enqueued;           // messages held
  u32 tx_queue_available_storage;  // free places
  u32* tx_queue_start;
  u32* tx_queue_end;               // start + capacity x message size
  u32* tx_queue_read;
  u32* tx_queue_write;
  u32 tx_queue_reserved[5];
};

struct TX_EVENT_FLAGS_GROUP {
  u32 tx_event_flags_group_id;
  const char* tx_event_flags_group_name;
  u32 tx_event_flags_group_current;
  u32 tx_event_flags_group_reserved[7];
};

struct TX_TIMER {
  i32 tx_timer_slot;                    // index in TimerPtr, -1 after delete
  const char* tx_timer_name;
  u32 tx_timer_remaining;               // ms
  u32 tx_timer_reload;                  // ms, 0 = one-shot
  void (*tx_timer_expiry)(u32);
  u32 tx_timer_expiry_arg;
  u32 tx_timer_reserved1[2];
  const TX_TIMER* tx_timer_active;      // non-null while active (the block itself)
  u32 tx_timer_reserved2[2];
  u32 tx_timer_start;                   // tick (100 us) the remaining count runs from
};

struct TX_THREAD {
  u32 tx_thread_id;
  u32 tx_thread_run_count;
  void* tx_thread_stack_ptr;
  void* tx_thread_stack_start;
  void* tx_thread_stack_end;            // start + size - 1
  u32 tx_thread_stack_size;
  u32 tx_thread_time_slice;
  u32 tx_thread_new_time_slice;
  const char* tx_thread_name;
  u32 tx_thread_priority;
  u32 tx_thread_user_priority;
  u32 tx_thread_preempt_threshold;
  void (*tx_thread_entry)(u32);
  u32 tx_thread_entry_parameter;
  u32 tx_thread_state;
};

// The timer table the main loop polls (null = free slot).
extern TX_TIMER* TimerPtr[TX_TIMER_SLOTS];

u32 _txe_queue_create(TX_QUEUE* queue, const char* name, u32 messageWords, void* start, u32 sizeBytes);
u32 _txe_queue_send(TX_QUEUE* queue, const void* source, u32 wait);
u32 _txe_queue_receive(TX_QUEUE* queue, void* destination, u32 wait);

u32 _txe_event_flags_create(TX_EVENT_FLAGS_GROUP* group, const char* name);
u32 _txe_event_flags_delete(TX_EVENT_FLAGS_GROUP* group);
u32 _txe_event_flags_set(TX_EVENT_FLAGS_GROUP* group, u32 flags, u32 setOption);
u32 _txe_event_flags_get(TX_EVENT_FLAGS_GROUP* group, u32 requested, u32 getOption, u32* actual, u32 wait);

u32 _txe_timer_create(TX_TIMER* timer, const char* name, void (*expiry)(u32), u32 arg, u32 initialMs, u32 reloadMs,
                      u32 autoActivate);
u32 _txe_timer_activate(TX_TIMER* timer);
u32 _txe_timer_deactivate(TX_TIMER* timer);
u32 _txe_timer_delete(TX_TIMER* timer);
// Runs the timers that are due; called once per main-loop pass (and slice).
void tx_timer_check();

// Milliseconds since the free-running tick started, wrapping with it.
u32 _tx_time_get();

u32 _txe_thread_create(TX_THREAD* thread, const char* name, void (*entry)(u32), u32 arg, void* stackStart,
                       u32 stackSize, u32 priority, u32 preemptThreshold, u32 timeSlice, u32 autoStart);
u32 _txe_thread_resume(TX_THREAD* thread);
u32 _txe_thread_suspend(TX_THREAD* thread);
u32 _txe_thread_terminate(TX_THREAD* thread);
u32 _txe_thread_delete(TX_THREAD* thread);
void _txe_thread_relinquish();
void _txe_thread_preemption_change(TX_THREAD* thread, u32 newThreshold, u32* oldThreshold);
void _tx_thread_sleep(u32 ticks);
void _tx_initialize_kernel_enter();

// Test hook: the tick the timers and `_tx_time_get` read (FPGA_GetFrt by default).
void Tx_SetTickSource(u32 (*tick)());
