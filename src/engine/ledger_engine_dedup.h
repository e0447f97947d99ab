// The engine's entries to the idempotency tier's background services: the coverage indexer and the census take
// the engine, lend the dedup layer the engine's objects through a services record, and answer its callbacks.
// Invariant: each entry does exactly what the dedup function it wraps does, on the engine's own state; a null
// engine behaves like a census or indexer that is not there.
// Callers: engine open/start/shutdown, the evictor thread, terminal stamps and expiry, the history writer, the
// committed-WAL checkpoint, WAL reclaim, snapshot install, the metrics readers and the daemon.
#pragma once

#include <stdint.h>

#include "dedup/ledger_dedup_coverage_indexer.h"
#include "dedup/ledger_dedup_services.h"
#include "dedup/ledger_idem_census.h"

struct LedgerEngine;
struct LedgerWalDecoded;

// What the engine's idempotency code asks of the floors above it: the census's history walk (apply's emitter), a
// committed-WAL checkpoint (checkpoint) and a state snapshot after an eviction moved identities to the cold tier
// (checkpoint). Part of the engine record; node installs them at attach. Null: a node without that subsystem (no
// walk, no checkpoint from here, no snapshot after an eviction).
struct EngineDedupHooks {
  uint64_t (*history_drain)(LedgerEngine* engine, uint64_t frames) = nullptr;
  int (*checkpoint)(LedgerEngine* engine) = nullptr;
  int (*state_snapshot)(LedgerEngine* engine) = nullptr;
};

// The record the dedup functions read the engine through; valid while the engine stands.
DedupServices engine_dedup_services(LedgerEngine* engine);

// Coverage indexer.
int engine_dedup_index_init(LedgerEngine* engine);
void engine_dedup_index_free(LedgerEngine* engine);
void engine_dedup_index_seed_cursor(LedgerEngine* engine, uint64_t seq);
void engine_dedup_index_reseed_locked(LedgerEngine* engine, uint64_t seq);
void engine_dedup_index_arm_gap_check(LedgerEngine* engine);
void engine_dedup_index_activate(LedgerEngine* engine);
int engine_dedup_index_will_activate(LedgerEngine* engine);
int engine_dedup_index_note_prestart_reclaim(LedgerEngine* engine, uint64_t seq);
void engine_dedup_index_reclaim_floor(LedgerEngine* engine, uint64_t floors[16]);
void engine_dedup_index_note_terminal(LedgerEngine* engine, const uint8_t* id, uint64_t seq);
void engine_dedup_index_note_expired(LedgerEngine* engine, const LedgerWalDecoded* record, uint64_t seq);
int64_t engine_dedup_index_committed(LedgerEngine* engine, uint32_t max_batch);
int64_t engine_dedup_index_committed_adaptive(LedgerEngine* engine);

// Idempotency census.
void idem_census_init(LedgerEngine* engine);
int idem_census_start(LedgerEngine* engine);
void idem_census_stop(LedgerEngine* engine);
void idem_census_destroy(LedgerEngine* engine);
void idem_census_kick(LedgerEngine* engine);
int idem_census_recount(LedgerEngine* engine);
void idem_census_last(LedgerEngine* engine, IdemRecountResult* out);
void idem_census_get_metrics(LedgerEngine* engine, IdemCensusMetrics* metrics);
int idem_census_ledger_slot(LedgerEngine* engine, uint32_t index, uint32_t* ledger, uint64_t* accepted,
                            uint64_t* rejected);
void idem_census_ledger_other(LedgerEngine* engine, uint64_t* accepted, uint64_t* rejected);

void idem_tally_frame_begin(LedgerEngine* engine, uint64_t seq);
void idem_tally_record(LedgerEngine* engine, const LedgerWalDecoded* record);
void idem_tally_frame_done(LedgerEngine* engine, uint64_t seq);
void idem_tally_reseed(LedgerEngine* engine, uint64_t seq);

void idem_census_ckpt_target(LedgerEngine* engine, uint64_t seq);
void idem_census_ckpt_offer(LedgerEngine* engine, LedgerEngine* mirror, uint64_t seq);

// Runs one recount of the waiting anchor image on the caller's thread: 0 completed, 1 deferred, -1 failed or no
// image (the recount thread does the same; tests call it to recount without waiting for the thread).
int idem_census_run_waiting(LedgerEngine* engine);
