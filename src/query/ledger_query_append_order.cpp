// Turns of the ordered history append: tickets, the bounded wait for a step's turn and its hand-on.
// Invariant: a step's `next` only rises; it passes a ticket only once that ticket is marked done or a waiter of a
// later ticket gave up on it (past its deadline, while it was not doing the step), and every rise wakes the
// tickets it reached.
// Called by the query append path (ledger_query_append_flush_ordered) and, for tickets, by the write paths.
#include "query/ledger_query_append_order.h"

#include <limits.h>
#include <time.h>

#include "engine/ledger_engine.h"
#include "foundation/ledger_futex.h"
#include "foundation/ledger_status.h"
#include "query/ledger_query_state.h"

namespace {

// A turn handed on by a running thread usually comes within a step's time: spin that long before sleeping.
constexpr uint64_t TURN_SPIN_NS = 20000;
// A sleeper looks again at least this often, whatever wakes it.
constexpr uint64_t TURN_NAP_NS = 1000000;

QueryAppendTurnSlot& slot_of(QueryAppendTurn& turn, uint64_t ticket) {
  return turn.slots[ticket % QUERY_APPEND_ORDER_SLOTS];
}

void wake_ticket(QueryAppendTurn& turn, uint64_t ticket) {
  QueryAppendTurnSlot& slot = slot_of(turn, ticket);
  if (slot.sleepers.load(std::memory_order_seq_cst) == 0) return;
  slot.wake.fetch_add(1, std::memory_order_seq_cst);
  ledger_futex_wake(&slot.wake, INT_MAX);
}

// Raises next from what it is to `to` (never lowers it) and wakes the tickets it now lets through.
void raise_next(QueryAppendTurn& turn, uint64_t to) {
  uint64_t seen = turn.next.load(std::memory_order_seq_cst);
  while (seen < to && !turn.next.compare_exchange_weak(seen, to, std::memory_order_seq_cst)) {
  }
  if (seen >= to) return;
  uint64_t first = to - seen > QUERY_APPEND_ORDER_SLOTS ? to - QUERY_APPEND_ORDER_SLOTS + 1 : seen + 1;
  for (uint64_t t = first; t <= to; t++)
    wake_ticket(turn, t);
}

bool reached(const QueryAppendTurn& turn, uint64_t ticket) {
  return turn.next.load(std::memory_order_seq_cst) >= ticket;
}

// What this thread spent waiting for turns since its last take (the batch timing reads it).
thread_local uint64_t tl_turn_wait_ns = 0;

}  // namespace

uint64_t ledger_query_append_turn_wait_take(void) {
  uint64_t ns = tl_turn_wait_ns;
  tl_turn_wait_ns = 0;
  return ns;
}

void query_append_turn_wait_add(uint64_t ns) { tl_turn_wait_ns += ns; }

uint64_t ledger_query_append_ticket(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  return engine->query->append_order.tickets.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void query_append_turn_wait(LedgerEngine* engine, QueryAppendOrder* order, uint32_t step, uint64_t ticket,
                            uint64_t deadline_ns) {
  QueryAppendTurn& turn = order->steps[step];
  uint64_t waited_from = 0;
  if (!reached(turn, ticket)) {
    uint64_t now = ledger_mono_ns();
    waited_from = now;
    uint64_t spin_until = now + TURN_SPIN_NS;
    while (now < spin_until && !reached(turn, ticket)) {
      for (uint32_t i = 0; i < 64; i++)
        ledger_cpu_pause();
      now = ledger_mono_ns();
    }
  }
  if (!reached(turn, ticket)) {
    QueryAppendTurnSlot& slot = slot_of(turn, ticket);
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      uint32_t seen = slot.wake.load(std::memory_order_seq_cst);
      uint64_t next = turn.next.load(std::memory_order_seq_cst);
      if (next >= ticket) break;
      uint64_t now = ledger_mono_ns();
      bool holder_working = turn.working.load(std::memory_order_seq_cst) == next;
      if ((now >= deadline_ns && !holder_working) || engine_halted(engine) != 0) {
        // An earlier append is late (or will never come): take the turn rather than hold this one and every later
        // one. The late one then does its step out of order.
        order->overtaken_total.fetch_add(1, std::memory_order_relaxed);
        raise_next(turn, ticket);
        break;
      }
      uint64_t nap = now < deadline_ns && deadline_ns - now < TURN_NAP_NS ? deadline_ns - now : TURN_NAP_NS;
      struct timespec timeout = {time_t(nap / 1000000000ULL), long(nap % 1000000000ULL)};
      ledger_futex_wait(&slot.wake, seen, &timeout);
    }
    slot.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (waited_from != 0) tl_turn_wait_ns += ledger_mono_ns() - waited_from;
  turn.working.store(ticket, std::memory_order_seq_cst);
}

bool query_append_turn_reached(const QueryAppendOrder* order, uint32_t step, uint64_t ticket) {
  return reached(order->steps[step], ticket);
}

void query_append_turn_pass(QueryAppendOrder* order, uint32_t step, uint64_t ticket) {
  QueryAppendTurn& turn = order->steps[step];
  uint64_t mine = ticket;
  turn.working.compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
  slot_of(turn, ticket).done.store(ticket, std::memory_order_seq_cst);
  // Hand the turn on over every consecutive done ticket; whoever marks the last of a run done moves next past it.
  for (;;) {
    uint64_t next = turn.next.load(std::memory_order_seq_cst);
    if (slot_of(turn, next).done.load(std::memory_order_seq_cst) != next) return;
    if (turn.next.compare_exchange_strong(next, next + 1, std::memory_order_seq_cst)) wake_ticket(turn, next + 1);
  }
}
