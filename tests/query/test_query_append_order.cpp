// The turns of the ordered history append: hand-on over done tickets in any order, overtaking a late ticket at the
// deadline but never one doing its step, and many threads running their steps in ticket order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "query/ledger_query_append_order.h"

namespace {

constexpr uint32_t SEGMENTS = QUERY_APPEND_STEP_SEGMENTS;

TEST(QueryAppendTurn, TicketsDoneInAnyOrderHandTheTurnOnOnlyOverAnUnbrokenRun) {
  auto order = std::make_unique<QueryAppendOrder>();
  QueryAppendTurn& turn = order->steps[SEGMENTS];
  // 1 2 3 4 5 6, done as 3 5 1 2 6 4: the turn stands at 1 until 1 is done, then runs over 2 and 3 (done before
  // it), stops at 4, and after 4 runs over 5 and 6.
  struct Case {
    uint64_t done;
    uint64_t next_after;
  } cases[] = {{3, 1}, {5, 1}, {1, 2}, {2, 4}, {6, 4}, {4, 7}};
  for (const Case& c : cases) {
    query_append_turn_pass(order.get(), SEGMENTS, c.done);
    EXPECT_EQ(turn.next.load(), c.next_after) << "after ticket " << c.done;
  }
  // Each step keeps its own turn.
  EXPECT_EQ(order->steps[QUERY_APPEND_STEP_FACET_TIME].next.load(), 1u);
  EXPECT_EQ(order->overtaken_total.load(), 0u);
}

TEST(QueryAppendTurn, ALateTicketIsOvertakenAtTheDeadlineAndItsLatePassLowersNothing) {
  auto order = std::make_unique<QueryAppendOrder>();
  QueryAppendTurn& turn = order->steps[SEGMENTS];
  // Ticket 1 never began the step; ticket 3 waits with its deadline already past.
  query_append_turn_pass(order.get(), SEGMENTS, 2);
  query_append_turn_wait(nullptr, order.get(), SEGMENTS, 3, /*deadline_ns=*/0);
  EXPECT_EQ(order->overtaken_total.load(), 1u);
  EXPECT_EQ(turn.next.load(), 3u);
  EXPECT_EQ(turn.working.load(), 3u);
  query_append_turn_pass(order.get(), SEGMENTS, 3);
  EXPECT_EQ(turn.next.load(), 4u);
  EXPECT_EQ(turn.working.load(), 0u);
  // The overtaken ticket comes at last: it does not wait, and the turn does not go back.
  query_append_turn_wait(nullptr, order.get(), SEGMENTS, 1, 0);
  query_append_turn_pass(order.get(), SEGMENTS, 1);
  EXPECT_EQ(turn.next.load(), 4u);
  EXPECT_EQ(order->overtaken_total.load(), 1u);
}

TEST(QueryAppendTurn, ATurnHeldByATicketDoingItsStepIsWaitedForPastTheDeadline) {
  auto order = std::make_unique<QueryAppendOrder>();
  QueryAppendTurn& turn = order->steps[SEGMENTS];
  (void)ledger_query_append_turn_wait_take();
  query_append_turn_wait(nullptr, order.get(), SEGMENTS, 1, 0);  // its turn: ticket 1 begins the step
  ASSERT_EQ(turn.working.load(), 1u);
  EXPECT_EQ(ledger_query_append_turn_wait_take(), 0u) << "a turn that had come is no wait";
  std::atomic<bool> returned{false};
  uint64_t waited = 0, after_take = 1;
  std::thread second([&] {
    query_append_turn_wait(nullptr, order.get(), SEGMENTS, 2, 0);  // deadline long past
    waited = ledger_query_append_turn_wait_take();
    after_take = ledger_query_append_turn_wait_take();
    returned.store(true);
  });
  // Ticket 2 must go to sleep in its slot rather than overtake; bounded, in case it does not.
  for (int i = 0; i < 20000 && !returned.load() && turn.slots[2].sleepers.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  EXPECT_FALSE(returned.load()) << "ticket 2 overtook a turn whose ticket was doing its step";
  query_append_turn_pass(order.get(), SEGMENTS, 1);
  second.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(order->overtaken_total.load(), 0u);
  EXPECT_EQ(turn.working.load(), 2u);
  // The batch timing's tally: the sleeping ticket's wait is counted on its own thread, and a take clears it.
  EXPECT_GT(waited, 0u);
  EXPECT_EQ(after_take, 0u);
}

TEST(QueryAppendTurn, WaitersOfManyThreadsRunTheirStepsInTicketOrder) {
  constexpr uint32_t THREADS = 8;
  constexpr uint64_t TICKETS = 400;
  auto order = std::make_unique<QueryAppendOrder>();
  std::atomic<uint64_t> taken{0};
  std::vector<uint64_t> done_order;
  std::mutex done_lock;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < THREADS; t++) {
    threads.emplace_back([&] {
      for (;;) {
        uint64_t ticket = taken.fetch_add(1) + 1;
        if (ticket > TICKETS) return;
        for (uint32_t step = 0; step < QUERY_APPEND_STEPS; step++) {
          query_append_turn_wait(nullptr, order.get(), step, ticket, ~uint64_t(0));
          if (step == SEGMENTS) {
            std::lock_guard<std::mutex> guard(done_lock);
            done_order.push_back(ticket);
          }
          query_append_turn_pass(order.get(), step, ticket);
        }
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  ASSERT_EQ(done_order.size(), TICKETS);
  for (uint64_t i = 0; i < TICKETS; i++)
    ASSERT_EQ(done_order[i], i + 1);
  for (uint32_t step = 0; step < QUERY_APPEND_STEPS; step++)
    EXPECT_EQ(order->steps[step].next.load(), TICKETS + 1);
  EXPECT_EQ(order->overtaken_total.load(), 0u);
}

}  // namespace
