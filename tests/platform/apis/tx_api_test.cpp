/*
 * Exercises the queue, event flag, timer, time and thread calls on one thread, judging them by
 * status codes and by the fields they leave in the control blocks. Time comes from a hand-moved
 * counter: a timer test advances g_now, calls tx_timer_check and then looks at what the expiry
 * callback recorded. The fixture resets the counter and the TimerPtr table around each test, since
 * both are shared by the whole program. Waits never block here, so even TX_WAIT_FOREVER is
 * expected to return an error at once.
 */
#include "platform/tx_api.h"

#include <gtest/gtest.h>

#include <vector>

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace tx_api_test {

namespace {

// Counts tenths of a millisecond: 10 ticks make one millisecond, so a 5 ms timer needs 50.
u32 g_now = 0;
u32 FakeTick() { return g_now; }

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    Tx_SetTickSource(FakeTick);
    // The loop variable is a reference to the pointer, so the table itself is cleared. Slot
    // numbers asserted in the tests, such as TimerPtr[0], depend on starting empty.
    for (auto*& p : TimerPtr) p = nullptr;
  }
  void TearDown() override {
    Tx_SetTickSource(nullptr);
    // Timers in these tests are locals, so their entries must go before a later tx_timer_check
    // could follow a pointer to a dead object.
    for (auto*& p : TimerPtr) p = nullptr;
  }
};

// ---------------------------------------------------------------- queues

TEST_F(TxTest, QueueOfOneMessageFillsAndEmpties) {
  TX_QUEUE q;
  u32 store[4];
  ASSERT_EQ(_txe_queue_create(&q, "CFI_REQUEST", 4, store, sizeof store), TX_SUCCESS);
  // 16 bytes of store divided by a 4-word message of 16 bytes gives one slot.
  EXPECT_EQ(q.tx_queue_capacity, 1u);
  // The end pointer is one past the last word, unlike the inclusive thread stack end checked
  // further down.
  EXPECT_EQ(q.tx_queue_end, store + 4);
  const u32 msg[4] = {1, 2, 3, 4};
  u32 out[4] = {};
  EXPECT_EQ(_txe_queue_send(&q, msg, TX_NO_WAIT), TX_SUCCESS);
  EXPECT_EQ(_txe_queue_send(&q, msg, TX_WAIT_FOREVER), TX_QUEUE_FULL);
  EXPECT_EQ(_txe_queue_receive(&q, out, TX_NO_WAIT), TX_SUCCESS);
  EXPECT_EQ(out[3], 4u);
  EXPECT_EQ(_txe_queue_receive(&q, out, TX_WAIT_FOREVER), TX_QUEUE_EMPTY);
}

TEST_F(TxTest, QueueKeepsOrderAcrossTheWrap) {
  TX_QUEUE q;
  u32 store[7];  // 3 two-word messages; the odd word is not used
  ASSERT_EQ(_txe_queue_create(&q, "Q", 2, store, sizeof store), TX_SUCCESS);
  ASSERT_EQ(q.tx_queue_capacity, 3u);
  u32 next = 0, expect = 0;
  // Two messages per round in three slots make the second round cross the end of the store. Five
  // rounds pass ten messages, so the crossing happens at different offsets.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 2; ++i, ++next) {
      // The complement in the second word shows up a message whose two words were mixed or only
      // partly copied.
      const u32 m[2] = {next, ~next};
      ASSERT_EQ(_txe_queue_send(&q, m, 0), TX_SUCCESS);
    }
    for (int i = 0; i < 2; ++i, ++expect) {
      u32 m[2];
      ASSERT_EQ(_txe_queue_receive(&q, m, 0), TX_SUCCESS);
      EXPECT_EQ(m[0], expect);
      EXPECT_EQ(m[1], ~expect);
    }
    EXPECT_EQ(q.tx_queue_enqueued, 0u);
    EXPECT_EQ(q.tx_queue_available_storage, 3u);
  }
}

TEST_F(TxTest, QueueRefusesZeroMessageSize) {
  TX_QUEUE q;
  u32 store[4];
  EXPECT_EQ(_txe_queue_create(&q, "Q", 0, store, sizeof store), TX_SIZE_ERROR);
}

// ---------------------------------------------------------------- event flags

TEST_F(TxTest, EventFlagsGetTable) {
  struct Case {
    u32 option;
    u32 requested;
    u32 status;
    // Stays at the 0xDEAD marker when the get fails, which shows that the output is written only
    // on success. On success it holds the flags as they were before any clearing.
    u32 actualAfter;
    u32 flagsAfter;
  };
  const Case cases[] = {
      {TX_AND, 0x3, TX_NO_EVENTS, 0xDEAD, 0x5},        // only bit 0 of 0x3 set
      {TX_AND_CLEAR, 0x3, TX_NO_EVENTS, 0xDEAD, 0x5},
      {TX_OR, 0x3, TX_SUCCESS, 0x5, 0x5},
      {TX_OR_CLEAR, 0x3, TX_SUCCESS, 0x5, 0x4},        // clears exactly the requested bits
      {TX_AND, 0x5, TX_SUCCESS, 0x5, 0x5},
      {TX_AND_CLEAR, 0x5, TX_SUCCESS, 0x5, 0x0},
      {TX_OR, 0x2, TX_NO_EVENTS, 0xDEAD, 0x5},
  };
  for (const auto& c : cases) {
    TX_EVENT_FLAGS_GROUP g;
    ASSERT_EQ(_txe_event_flags_create(&g, "E"), TX_SUCCESS);
    EXPECT_EQ(_txe_event_flags_set(&g, 0x1, 0), TX_SUCCESS);
    // The second set adds to the first: 0x1 then 0x4 gives 0x5, the starting value for each row.
    EXPECT_EQ(_txe_event_flags_set(&g, 0x4, 0), TX_SUCCESS);
    u32 actual = 0xDEAD;
    EXPECT_EQ(_txe_event_flags_get(&g, c.requested, c.option, &actual, TX_WAIT_FOREVER), c.status)
        << "option " << c.option << " requested " << c.requested;
    EXPECT_EQ(actual, c.actualAfter);
    EXPECT_EQ(g.tx_event_flags_group_current, c.flagsAfter);
    EXPECT_EQ(_txe_event_flags_delete(&g), TX_SUCCESS);
  }
}

// ---------------------------------------------------------------- timers

std::vector<u32> g_fired;
// Records the argument of each firing, so tests can check both count and value. The vector
// outlives a test, so timer tests that inspect it clear it first.
void Expiry(u32 arg) { g_fired.push_back(arg); }

TEST_F(TxTest, PeriodicMinuteTimerKeepsTheFraction) {
  g_fired.clear();
  TX_TIMER t{};
  ASSERT_EQ(_txe_timer_create(&t, "minute", Expiry, 7, 60000, 60000, TX_AUTO_ACTIVATE), TX_SUCCESS);
  // Passes every 1.7 ms for ten minutes: the 0.7 ms fractions must add up. Each
  // firing restarts from the pass that saw it, so a period may run one pass late.
  const u32 start = g_now;
  // A period is 600000 ticks, but passes come every 17, so a firing is seen at 35295 * 17 =
  // 600015. Ten such periods end at 6000150, inside the limit of 6000170, and an eleventh is far
  // beyond it.
  while (g_now - start < 10u * (600000u + 17u)) {
    g_now += 17;
    tx_timer_check();
    if (g_fired.size() == 1 && g_now - start < 600000u) ADD_FAILURE() << "fired early at " << g_now - start;
  }
  EXPECT_EQ(g_fired.size(), 10u);
  EXPECT_EQ(g_fired.front(), 7u);
}

TEST_F(TxTest, OneShotFiresOnceAndThenRefusesActivation) {
  g_fired.clear();
  TX_TIMER t{};
  ASSERT_EQ(_txe_timer_create(&t, "once", Expiry, 1, 5, 0, TX_NO_ACTIVATE), TX_SUCCESS);
  // Time that passes before activation must not count towards the 50 ticks.
  g_now += 100;
  tx_timer_check();
  EXPECT_TRUE(g_fired.empty()) << "not active";
  EXPECT_EQ(_txe_timer_activate(&t), TX_SUCCESS);
  EXPECT_EQ(_txe_timer_activate(&t), TX_ACTIVATE_ERROR) << "already active";
  g_now += 49;
  tx_timer_check();
  EXPECT_TRUE(g_fired.empty());
  g_now += 1;
  tx_timer_check();
  // A second pass at the same time proves that the expired timer does not fire again.
  tx_timer_check();
  EXPECT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(t.tx_timer_remaining, 0u);
  EXPECT_NE(t.tx_timer_active, nullptr);
  // Expiry leaves the active mark set, so it is removed first; the refusal below then comes from
  // the zero count and not from the timer being active.
  _txe_timer_deactivate(&t);
  EXPECT_EQ(_txe_timer_activate(&t), TX_ACTIVATE_ERROR) << "count is 0";
}

TEST_F(TxTest, EleventhTimerAndDelete) {
  TX_TIMER t[11]{};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(_txe_timer_create(&t[i], "t", Expiry, 0, 10, 0, 0), TX_SUCCESS);
  EXPECT_EQ(_txe_timer_create(&t[10], "t", Expiry, 0, 10, 0, 0), TX_TIMER_ERROR);
  // The array starts zero-filled, so -1 must have been written by the failed create.
  EXPECT_EQ(t[10].tx_timer_slot, -1);
  // The table is full at this point, so this succeeds only because the block already owns a slot.
  EXPECT_EQ(_txe_timer_create(&t[3], "again", Expiry, 0, 10, 0, 0), TX_SUCCESS) << "keeps its slot";
  _txe_timer_delete(&t[3]);
  EXPECT_EQ(t[3].tx_timer_slot, -1);
  EXPECT_EQ(TimerPtr[3], nullptr);
  EXPECT_EQ(_txe_timer_create(&t[10], "t", Expiry, 0, 10, 0, 0), TX_SUCCESS);
  // The slot freed by the delete is the only one open, so the timer refused earlier lands there.
  EXPECT_EQ(t[10].tx_timer_slot, 3);
}

TEST_F(TxTest, AutoActivateWithZeroCountReportsActivateError) {
  TX_TIMER t{};
  EXPECT_EQ(_txe_timer_create(&t, "z", Expiry, 0, 0, 100, TX_AUTO_ACTIVATE), TX_ACTIVATE_ERROR);
  EXPECT_EQ(TimerPtr[0], &t) << "registered all the same";
}

TEST_F(TxTest, TimeGetIsMillisecondsOfTheTick) {
  g_now = 123456;
  EXPECT_EQ(_tx_time_get(), 12345u);
  g_now = 0xFFFFFFFFu;
  // 4294967295 / 10 is 429496729.5, and the fraction is dropped.
  EXPECT_EQ(_tx_time_get(), 429496729u);
}

// ---------------------------------------------------------------- threads

void Entry(u32) {}

TEST_F(TxTest, ThreadCreateChecksInOrder) {
  struct Case {
    bool block, entry, stack;
    u32 priority, threshold, autoStart, status;
  };
  // Each row mends the fault reported by an earlier one while leaving later faults in place, so
  // the status reveals which check runs first. A threshold may equal the priority (5, 5) or be
  // lower (5, 3), but not higher (1, 5).
  const Case cases[] = {
      {false, false, false, 1, 5, 9, TX_THREAD_ERROR},
      {true, false, true, 1, 5, 9, TX_PTR_ERROR},
      {true, true, false, 1, 5, 9, TX_PTR_ERROR},
      {true, true, true, 1, 5, 9, TX_THRESH_ERROR},  // threshold checked before auto-start
      {true, true, true, 5, 5, 2, TX_START_ERROR},
      {true, true, true, 5, 3, 1, TX_SUCCESS},
  };
  alignas(8) static u8 stack[256];
  for (const auto& c : cases) {
    // Left uninitialised on purpose of the checks below: the fields read after success, including
    // the zero threshold, have to be written by the create call.
    TX_THREAD th;
    const u32 st = _txe_thread_create(c.block ? &th : nullptr, "th", c.entry ? Entry : nullptr, 9,
                                      c.stack ? stack : nullptr, sizeof stack, c.priority, c.threshold, 4, c.autoStart);
    EXPECT_EQ(st, c.status);
    if (st == TX_SUCCESS) {
      // Points at the last byte of the stack, not one past it.
      EXPECT_EQ(th.tx_thread_stack_end, stack + sizeof stack - 1);
      EXPECT_EQ(th.tx_thread_priority, 5u);
      EXPECT_EQ(th.tx_thread_user_priority, 5u);
      EXPECT_EQ(th.tx_thread_entry_parameter, 9u);
      EXPECT_EQ(th.tx_thread_new_time_slice, 4u);
      EXPECT_EQ(th.tx_thread_preempt_threshold, 0u) << "not stored";
      EXPECT_EQ(_txe_thread_resume(&th), TX_SUCCESS);
      EXPECT_EQ(_txe_thread_delete(&th), TX_SUCCESS);
    }
  }
}

}  // namespace

}  // namespace tx_api_test
