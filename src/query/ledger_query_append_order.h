// The order committing threads append history in: a ticket per frame, taken in commit order, and one turn per
// step of the append (segments, then each query index), so batches reach the segments and the indexes in batch-seq
// order and the indexes evict without re-sorting, while different batches run different steps at once.
// Invariant: order is kept for speed only; every step is still made safe by its own lock, and a turn that has not
// come by the flush's deadline is taken anyway (moving the turn up), so no append waits on another for long.
// Private to src/query: the append path (ledger_query_append.cpp) is its only user.
#pragma once

#include <stdint.h>

#include "query/ledger_query_append.h"

struct LedgerEngine;

enum QueryAppendStep : uint32_t {
  QUERY_APPEND_STEP_SEGMENTS = 0,
  QUERY_APPEND_STEP_ACCOUNT_HISTORY = 1,
  QUERY_APPEND_STEP_TIMESTAMP = 2,
  QUERY_APPEND_STEP_FACET_TIME = 3,
};
static_assert(QUERY_APPEND_STEP_FACET_TIME + 1 == QUERY_APPEND_STEPS);

// Waits for the ticket's turn at the step (every lower ticket has done it, or was overtaken), then notes the ticket
// as doing the step. Past the deadline while the turn's ticket is not doing the step, or when the engine halts, it
// stops waiting and moves the turn up to the ticket.
void query_append_turn_wait(LedgerEngine* engine, QueryAppendOrder* order, uint32_t step, uint64_t ticket,
                            uint64_t deadline_ns);
// True when the ticket's turn at the step has come: a wait for it would return at once.
bool query_append_turn_reached(const QueryAppendOrder* order, uint32_t step, uint64_t ticket);
// Marks the step done for the ticket and passes the turn on over every consecutive done ticket.
void query_append_turn_pass(QueryAppendOrder* order, uint32_t step, uint64_t ticket);
// Adds a wait for the filing of this thread's append to what ledger_query_append_turn_wait_take answers.
void query_append_turn_wait_add(uint64_t ns);
