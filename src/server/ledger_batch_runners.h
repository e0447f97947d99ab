// The leader's batch writes as the server runs them: the bracket around every engine batch call (prefill with the
// unanswered sentinel, settle what the engine left unanswered), the dispatch's own batch write, and the runners
// that serve a whole group of queued requests with as few engine calls as possible.
// Invariant: no client ever reads a status the engine did not write; a member whose reply cannot fit its buffer is
// refused before its items run, so a capacity refusal never follows a committed write.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"

struct LedgerEngine;
struct LedgerServer;
struct LeaderIngressRequest;

constexpr uint32_t SERVER_BATCH_SENTINEL = 0x7FFFFFFFu;

// Sets every status to the sentinel and zeroes count x result_size bytes of results; nothing for count 0.
void server_batch_prefill(uint32_t* statuses, void* results, size_t result_size, uint32_t count);
// Replaces every status still holding the sentinel (by the engine's status when 2 or more, else
// ERR_QUORUM_TIMEOUT) and logs the count; returns how many were replaced.
uint32_t server_batch_settle(uint8_t msg_type, uint32_t engine_status, uint32_t* statuses, uint32_t count);

// The dispatch's batch write (ids 21, 24..30): decode, one engine call, settle, encode; the reply frame's length.
uint32_t server_dispatch_batch_write(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                     uint8_t* response);

// The runners: run(first request of the group, number of requests).
void server_run_leader_transfer_batch(LeaderIngressRequest* first, uint32_t count);
void server_run_leader_reserve_batch(LeaderIngressRequest* first, uint32_t count);
void server_run_leader_commit_batch(LeaderIngressRequest* first, uint32_t count);
void server_run_leader_rollback_batch(LeaderIngressRequest* first, uint32_t count);
void server_run_leader_tiered_transfer_batch(LeaderIngressRequest* first, uint32_t count);
void server_run_leader_tiered_reserve_batch(LeaderIngressRequest* first, uint32_t count);
void server_run_leader_tiered_commit_batch(LeaderIngressRequest* first, uint32_t count);
void server_run_leader_tiered_rollback_batch(LeaderIngressRequest* first, uint32_t count);
// Test seam: the probe switches are read again from the environment and nothing counts as reported.
void server_ack_probe_test_reset(void);
// The run function of a batch write id, or null.
typedef void (*ServerBatchRunner)(LeaderIngressRequest* first, uint32_t count);
ServerBatchRunner server_batch_runner_for(uint8_t msg_type);
