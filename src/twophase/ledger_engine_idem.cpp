// Engine side of idempotency: identity keys, retention against the history purge floor, cold-tier verdicts
// (halting when absence cannot be proven), batched cold lookups and terminal stamps.
// Invariant: an identity is answered absent only when both tiers prove it absent or it is retired; every doubt of
// the cold tier halts the engine instead of re-admitting a transfer that may be committed.
// Called by the batch paths, durable rejections and (later) the two-phase paths and the evictor.
#include <string.h>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "store/ledger_transfer_id.h"
#include "wal/wal.h"

namespace {

// Per thread: the dedup lookup batch open on this thread, and the store it belongs to.
thread_local void* tl_dedup_batch = nullptr;
// A lookup uses the batch only when this store is the engine's own, so a second engine on the same
// thread falls back to plain lookups.
thread_local DedupStoreHandle* tl_dedup_batch_store = nullptr;

// Rounds of dropping and retaking the partition lock before the cold lookup is simply done with
// the lock held.
constexpr int OPTIMISTIC_ATTEMPTS = 4;

// Both range tests depend on the numeric order of the phase constants; a new phase must be placed
// with that in mind.
bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }
bool phase_in_flight(uint8_t phase) { return phase >= PHASE_COMMITTING && phase <= PHASE_RESERVING; }

// Decides whether the optimistic protocol applies: only a store with this operation gets the
// unlocked lookup with a coverage check.
bool store_persists(const DedupStoreHandle* store) {
  return store != nullptr && store->ops != nullptr && store->ops->persist_batch_uncovered != nullptr;
}

}  // namespace

// The answer an earlier outcome gives a new request for the same identity.
uint32_t engine_idem_answer_status(uint8_t phase, uint8_t kind) {
  // No outcome exists yet, so the client is told to come back rather than that it is a duplicate.
  if (phase_in_flight(phase)) return ERR_WRONG_PHASE;
  // Only a voided entry whose kind is a final refusal status from 2 to 48 repeats that status. A
  // kind of 0, a retryable kind or ERR_WRONG_PHASE falls through to OK_DUPLICATE; repeating
  // ERR_WRONG_PHASE would make a finished identity look in flight.
  if (phase == PHASE_VOIDED && kind >= 2 && kind <= 48 && kind != ERR_WRONG_PHASE &&
      !ledger_status_is_retryable(kind)) {
    return kind;
  }
  return OK_DUPLICATE;
}

// Reads several fields of the entry, so an entry that lives in the index must be passed with its
// partition lock held. The account snapshots in the result are not touched.
void engine_idem_fill_answer(TransferResult* out, const uint8_t* id, const PartitionEntry* entry) {
  if (out == nullptr) return;
  memcpy(out->identity, id, 32);
  out->phase = entry->phase;
  out->seq = int64_t(entry->seq);
  out->frame_index = uint32_t(entry->result);
  out->status = engine_idem_answer_status(entry->phase, entry->kind);
  out->duplicate = 1;
}

namespace {
// Single and batch derivation both take the flag from here, so one transaction id gives the same
// identity on either path. Without an engine the flag is 1.
int derive_iso(const LedgerEngine* engine) {
  return engine == nullptr ? 1 : (engine->config.use_iso20022_ref_size ? 1 : 0);
}
}  // namespace

uint8_t* derive_key(uint8_t out[32], LedgerEngine* engine, uint32_t source, uint32_t ledger, uint32_t currency,
                    const char* txn_id, uint8_t length) {
  return ledger_txn_derive_key(out, source, ledger, currency, txn_id, int8_t(length), derive_iso(engine));
}

void derive_keys(LedgerEngine* engine, size_t n, const LedgerTxnKey* keys, uint8_t* const* out) {
  ledger_txn_derive_keys(n, keys, out, derive_iso(engine));
}

// The raw floor, with no check of how far the log has come; retirement decisions use
// engine_idem_retire_floor instead.
uint64_t engine_idem_purge_floor(const LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr) return 0;
  return engine->segments->floor.load(std::memory_order_acquire);
}

// Highest sequence at or below which a final identity counts as retired; 0 retires nothing.
uint64_t engine_idem_retire_floor(const LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr) return 0;
  uint64_t floor = 0, position = 0;
  segment_dir_floor_read(engine->segments, &floor, &position);
  if (floor == 0) return 0;
  bool wal_open = engine->wal != nullptr && engine->wal_opened.load() != 0;
  // With no open log, or during replay, there is no live lane position to compare with, so the
  // floor is taken as it is.
  if (!wal_open || engine->replay_active.load() != 0) return floor;
  // The floor counts only once lane 0 has assigned its position. With floor 500 recorded at
  // position 900, an assigned sequence of 800 gives 0, and from 900 on it gives 500.
  return position <= wal_lane_assigned_seq(engine->wal, 0) ? floor : 0;
}

// With a retire floor of 500, a final entry at 500 is retired and one at 501 is not. Sequence 0
// and phases that are not final never retire.
int engine_idem_key_retired_pos(const LedgerEngine* engine, uint8_t phase, uint64_t terminal_seq) {
  return phase_final(phase) && terminal_seq > 0 && terminal_seq <= engine_idem_retire_floor(engine) ? 1 : 0;
}

// Returns 1 when the identity must be kept, 0 when it is absent or retired, and -1 when that
// cannot be told. The floor is read once, so both tiers are judged against the same value.
int engine_idem_key_retained(LedgerEngine* engine, uint64_t* out_seq, const uint8_t* id) {
  if (out_seq != nullptr) *out_seq = 0;
  if (engine == nullptr || id == nullptr) return -1;
  uint64_t floor = engine_idem_retire_floor(engine);
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs != nullptr) {
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    PartitionEntry* e = partition_probe(index, id, p);
    if (e != nullptr) {
      uint64_t seq = e->seq;
      bool retained = seq == 0 || seq > floor || !phase_final(e->phase);
      partition_unlock(slab);
      if (out_seq != nullptr) *out_seq = seq;
      // A retired index entry does not settle the question: the cold store is still asked, and its
      // sequence then replaces the one reported.
      if (retained) return 1;
    } else {
      partition_unlock(slab);
    }
  }
  if (engine->dedup_store == nullptr) return 0;
  PartitionEntry found{};
  int rc = dedup_store_lookup(engine->dedup_store, id, &found);
  if (rc == 0) return 0;
  // A failed lookup proves nothing, so it must not be folded into the 0 that means absent.
  if (rc != 1) return -1;
  if (out_seq != nullptr) *out_seq = found.seq;
  return (found.seq == 0 || found.seq > floor || !phase_final(found.phase)) ? 1 : 0;
}

// Returns 0 for absent or retired, 1 for a duplicate with the answer filled in, and otherwise the
// lookup's error after halting the engine.
int engine_dedup_cold_verdict(LedgerEngine* engine, TransferResult* out, const uint8_t* id) {
  if (engine == nullptr || id == nullptr) return ERR_CONFIG;
  DedupStoreHandle* store = engine->dedup_store;
  if (store == nullptr) return 0;
  int suspended = 0;
  // A lookup that may block leaves the stage gate first. The resume below gets the value kept here
  // and runs before the result is examined, so no return path skips it.
  if (dedup_store_lookup_may_block(store)) suspended = engine_stage_gate_suspend(engine);
  PartitionEntry found{};
  int rc = (tl_dedup_batch != nullptr && tl_dedup_batch_store == store)
               ? dedup_store_lookup_batched(store, tl_dedup_batch, id, &found)
               : dedup_store_lookup(store, id, &found);
  engine_stage_gate_resume(engine, suspended);
  if (rc == 0) return 0;
  if (rc != 1) {
    engine_halt_fmt(engine, "core", "dedup_cold_lookup_failed",
                    "[dedup] cold-store lookup could not prove absence (rc=%d); engine halted rather than risk "
                    "re-admitting a committed transfer",
                    rc);
    return rc;
  }
  // A retired row is reported as absent, which lets the identity be used again.
  if (engine_idem_key_retired_pos(engine, found.phase, found.seq) != 0) {
    engine->write.counters.idem_retired_absent_total.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  engine_idem_fill_answer(out, id, &found);
  engine->write.counters.dedup_cold_duplicate_total.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// Enter with the lock of held_slab held. Past the argument check, 0 returns with the lock still
// held, so the caller can insert at once; 1 (duplicate), 2 (in flight) and errors return with it
// released.
int engine_dedup_cold_verdict_locked_optimistic(LedgerEngine* engine, PartitionSlab* held_slab, uint32_t partition,
                                                TransferResult* out, const uint8_t* id) {
  if (engine == nullptr || held_slab == nullptr || id == nullptr) return ERR_CONFIG;
  DedupStoreHandle* store = engine->dedup_store;
  if (store == nullptr) return 0;
  // The batch's own lookup proves most absences without a read: then the partition lock is never dropped.
  if (tl_dedup_batch != nullptr && tl_dedup_batch_store == store &&
      dedup_store_absent_without_read(store, tl_dedup_batch, id) == 0) {
    return 0;
  }
  if (store_persists(store)) {
    for (int attempt = 0; attempt < OPTIMISTIC_ATTEMPTS; attempt++) {
      // Both marks are read before the lock is dropped, so a change during the unlocked lookup
      // shows up in the comparison below.
      uint64_t coverage = dedup_store_coverage_seq(store);
      uint64_t publishes = engine->write.counters.dedup_publish_count.load(std::memory_order_acquire);
      partition_unlock(held_slab);
      int verdict = engine_dedup_cold_verdict(engine, out, id);
      partition_lock(held_slab);
      if (verdict != 0) {
        partition_unlock(held_slab);
        return verdict;
      }
      // Another thread may have inserted the identity while the lock was free, so the earlier
      // index miss no longer holds.
      PartitionEntry* e = partition_probe(&engine->partition_index, id, partition);
      if (e != nullptr) {
        if (engine_idem_key_retired_pos(engine, e->phase, e->seq) != 0) {
          engine->write.counters.retired_index_hits_total.fetch_add(1, std::memory_order_relaxed);
        } else {
          engine_idem_fill_answer(out, id, e);
          // Taken before the unlock, because the entry may change as soon as the lock is free.
          bool in_flight = phase_in_flight(e->phase);
          partition_unlock(held_slab);
          return in_flight ? 2 : 1;
        }
      }
      // If the publish count went from 7 to 8 meanwhile, an identity may have moved to the cold
      // tier after it was searched; the absence is then stale and the round is repeated.
      if (dedup_store_coverage_seq(store) == coverage &&
          engine->write.counters.dedup_publish_count.load(std::memory_order_acquire) == publishes) {
        return 0;  // absence proven, lock held
      }
    }
  }
  // Reached after the last failed round, or at once for a store without the persist operation.
  // Keeping the lock makes other users of the partition wait, but needs no second check.
  int verdict = engine_dedup_cold_verdict(engine, out, id);
  if (verdict != 0) partition_unlock(held_slab);
  return verdict;
}

int engine_dedup_batch_enabled(LedgerEngine* engine) {
  if (engine == nullptr || engine->dedup_store == nullptr) return 0;
  if (dedup_store_has_batch(engine->dedup_store)) return 1;
  return engine->config.dedup_prefetch && dedup_store_has_prefetch(engine->dedup_store) ? 1 : 0;
}

void engine_dedup_batch_begin(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n, DedupBatchContext* context) {
  if (context == nullptr) return;
  // The thread's previous batch is saved before any early return, so batches can nest; they must
  // be ended on the same thread in reverse order.
  context->saved_store = tl_dedup_batch_store;
  context->saved_batch = tl_dedup_batch;
  context->handle = nullptr;
  if (engine == nullptr || engine->dedup_store == nullptr || ids == nullptr || n == 0) return;
  uint64_t start = ledger_mono_ns();
  int prefetch = engine->config.dedup_prefetch && dedup_store_has_prefetch(engine->dedup_store) ? 1 : 0;
  void* batch = dedup_store_batch_begin(engine->dedup_store, ids, n, prefetch);
  ledger_stall_note(STALL_DEDUP_BATCH_BEGIN, ledger_mono_ns() - start);
  // Without a new batch the thread state stays as it was, and the null handle turns the matching
  // end call into a no-op.
  if (batch == nullptr) return;
  context->handle = batch;
  tl_dedup_batch = batch;
  tl_dedup_batch_store = engine->dedup_store;
}

void engine_dedup_batch_end(LedgerEngine* engine, DedupBatchContext* context) {
  if (context == nullptr || context->handle == nullptr) return;
  // Read before the saved state is put back, since the batch has to be closed by the store that
  // opened it.
  DedupStoreHandle* store = tl_dedup_batch_store;
  tl_dedup_batch = context->saved_batch;
  tl_dedup_batch_store = context->saved_store;
  uint64_t start = ledger_mono_ns();
  if (store != nullptr) dedup_store_batch_end(store, context->handle);
  ledger_stall_note(STALL_DEDUP_BATCH_END, ledger_mono_ns() - start);
  context->handle = nullptr;
  (void)engine;
}

int engine_dedup_prefetch_enabled(LedgerEngine* engine) {
  return engine != nullptr && engine->dedup_store != nullptr && engine->config.dedup_prefetch &&
                 dedup_store_has_prefetch(engine->dedup_store)
             ? 1
             : 0;
}

void engine_dedup_prefetch_digests(LedgerEngine* engine, const uint8_t (*ids)[32], uint32_t n) {
  if (n == 0 || engine_dedup_prefetch_enabled(engine) == 0) return;
  dedup_store_prefetch(engine->dedup_store, ids, n);
}

// Stamps an outcome on an entry the caller already holds; it takes no partition lock itself. The
// entry's kind is left alone, and a voided identity is later answered from it.
int engine_terminal_identity_finalize(LedgerEngine* engine, PartitionEntry* entry, const uint8_t* id, uint64_t seq,
                                      int32_t value, uint8_t phase) {
  if (engine == nullptr || entry == nullptr || id == nullptr) return -1;
  // Without a WAL, sequence 0 is the normal case and is accepted.
  if (seq == 0 && engine->wal != nullptr && phase_final(phase)) {
    uint64_t n = engine->write.counters.terminal_seq0_refused_total.fetch_add(1) + 1;
    ledger_log_message(LOG_LEVEL_ERROR, "core", "terminal_seq0_refused",
                       "[dedup] refused a terminal identity stamp (phase=%u) with no WAL sequence: nothing durable "
                       "recorded it, so the identity is removed rather than answering retries as a duplicate "
                       "(terminal_seq0_refused_total=%llu)",
                       unsigned(phase), (unsigned long long)n);
    // The slot is checked first because the pointer may refer to a freed slot or one that holds
    // another identity.
    if (entry->state == PARTITION_SLOT_USED && memcmp(entry->id, id, 32) == 0) {
      uint32_t p = partition_id_from_digest(id, engine->partition_index.partition_count);
      partition_tombstone(&engine->partition_index, id, p);
    }
    return -1;
  }
  // Flags belong to the older outcome: going from 10 to 12 clears them, stamping 12 again keeps
  // them.
  if (seq > entry->seq) entry->flags = 0;
  entry->phase = phase;
  entry->seq = seq;
  entry->result = value;
  entry->deadline = 0;
  if (seq != 0 && phase_final(phase)) {
    PartitionIndex* index = &engine->partition_index;
    if (index->terminal_hook != nullptr) index->terminal_hook(index->terminal_user, id, seq);
    // The indexer's own hook has just handed the identity over; anything else still tells it here.
    if (index->terminal_hook != dedup_index_terminal_hook) engine_dedup_index_note_terminal(engine, id, seq);
  }
  return 0;
}
