// The engine's entries to the coverage indexer and the idempotency census: each builds the services record from
// the engine and calls the dedup function over the engine's indexer or census state.
// Invariant: the record points at the engine's own objects and callbacks act on that engine only, so the dedup
// layer sees exactly what it would reading the engine itself; a null engine is passed on as a null state.
// Called by engine open/start/shutdown, the evictor, producers, the history writer, checkpoints and metrics.
#include "engine/ledger_engine_dedup.h"

#include <stdarg.h>
#include <stdio.h>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_record_gaps.h"

namespace {

// The context is the engine pointer that engine_dedup_services stores beside this callback, so the
// cast back is valid only while the two are set together. The same holds for the other callbacks
// here.
int publish_uncovered(void* context, const PartitionEntry* entries, size_t n) {
  return engine_dedup_publish_uncovered(static_cast<LedgerEngine*>(context), entries, n);
}

uint32_t frame_applied(void* context, uint64_t seq) {
  return engine_frame_already_applied(static_cast<LedgerEngine*>(context), seq);
}

int halted(void* context) { return engine_halted(static_cast<LedgerEngine*>(context)); }

// The halt text is cut where engine_halt_fmt would cut it.
void halt(void* context, const char* component, const char* event, const char* fmt, va_list args) {
  char text[ENGINE_HALT_MESSAGE_SIZE];
  // A null format gives an empty text, because vsnprintf must not be handed a null format. Longer
  // text is truncated and still ends in a null byte.
  vsnprintf(text, sizeof(text), fmt != nullptr ? fmt : "", args);
  // The finished text goes through "%s" and not as the format, so a percent sign that came from an
  // argument is not expanded a second time.
  engine_halt_fmt(static_cast<LedgerEngine*>(context), component, event, "%s", text);
}

// The census walks history without the install record gaps (the ranges whose records this node never had).
uint32_t install_gaps(void* context, uint64_t (*out)[2]) {
  // The ranges are copied through a local array because the callback's signature uses plain pairs:
  // out[i][0] is the low end and out[i][1] the high end. No capacity is passed in, so the caller's
  // array must have room for every pair the engine can report, and only the first n pairs are
  // written.
  SeqRange gaps[INSTALL_GAP_MAX];
  uint32_t n = engine_install_gap_get(static_cast<LedgerEngine*>(context), gaps);
  for (uint32_t i = 0; i < n; i++) {
    out[i][0] = gaps[i].lo;
    out[i][1] = gaps[i].hi;
  }
  return n;
}

int latch_uncovered(void* context, uint64_t label) {
  return engine_dedup_latch_uncovered(static_cast<LedgerEngine*>(context), label);
}

// Calls the hook with no null test. That relies on engine_dedup_services installing this wrapper
// only when the hook is set, and the hook is read again at call time, so it must not be cleared
// while a record is in use.
uint64_t history_drain(void* context, uint64_t frames) {
  LedgerEngine* engine = static_cast<LedgerEngine*>(context);
  return engine->dedup_hooks.history_drain(engine, frames);
}

int checkpoint(void* context) {
  LedgerEngine* engine = static_cast<LedgerEngine*>(context);
  return engine->dedup_hooks.checkpoint(engine);
}

// Testing the engine first matters: taking a member's address through a null engine would not give
// the null state the census functions are meant to receive.
IdemCensusState* census_of(LedgerEngine* engine) { return engine != nullptr ? &engine->idem_census : nullptr; }

}  // namespace

// Built afresh by each wrapper that needs it and returned by value. The config, partition index
// and both seq cursors are passed as addresses inside the engine, so the dedup layer sees their
// later changes. The store, log, segments and mirror are copied as they stand at the call, so a
// record kept for long would not follow a replacement. The engine must outlive the record.
DedupServices engine_dedup_services(LedgerEngine* engine) {
  DedupServices s;
  if (engine == nullptr) return s;
  s.config = &engine->config;
  s.partition_index = &engine->partition_index;
  s.store = engine->dedup_store;
  s.wal = engine->wal;
  s.segments = engine->segments;
  s.published_seq = &engine->published_batch_seq;
  s.applied_seq = &engine->applied.applied_seq;
  s.mirror = engine->mirror;
  s.context = engine;
  s.publish_uncovered = publish_uncovered;
  s.frame_applied = frame_applied;
  s.halted = halted;
  s.halt = halt;
  s.install_gaps = install_gaps;
  s.latch_uncovered = latch_uncovered;
  // The walk and the checkpoint stand above the engine: present only when node installed them.
  if (engine->dedup_hooks.history_drain != nullptr) s.history_drain = history_drain;
  if (engine->dedup_hooks.checkpoint != nullptr) s.checkpoint = checkpoint;
  return s;
}

// ---------------------------------------------------------------------------------------------------------------
// Coverage indexer.

int engine_dedup_index_init(LedgerEngine* engine) {
  // The engine must not be null here, since the address of its index is formed without a test.
  DedupServices s = engine_dedup_services(engine);
  return dedup_index_init(&engine->dedup_index, &s);
}

void engine_dedup_index_free(LedgerEngine* engine) {
  DedupServices s = engine_dedup_services(engine);
  dedup_index_free(&engine->dedup_index, &s);
}

void engine_dedup_index_seed_cursor(LedgerEngine* engine, uint64_t seq) {
  dedup_index_seed_cursor(&engine->dedup_index, seq);
}

void engine_dedup_index_reseed_locked(LedgerEngine* engine, uint64_t seq) {
  dedup_index_reseed_locked(&engine->dedup_index, seq);
}

void engine_dedup_index_arm_gap_check(LedgerEngine* engine) {
  DedupServices s = engine_dedup_services(engine);
  dedup_index_arm_gap_check(&engine->dedup_index, &s);
}

void engine_dedup_index_activate(LedgerEngine* engine) {
  DedupServices s = engine_dedup_services(engine);
  dedup_index_activate(&engine->dedup_index, &s);
}

// Only the services record is passed, not the index state, unlike the activation call above.
int engine_dedup_index_will_activate(LedgerEngine* engine) {
  DedupServices s = engine_dedup_services(engine);
  return dedup_index_will_activate(&s);
}

int engine_dedup_index_note_prestart_reclaim(LedgerEngine* engine, uint64_t seq) {
  DedupServices s = engine_dedup_services(engine);
  return dedup_index_note_prestart_reclaim(&engine->dedup_index, &s, seq);
}

// The 16 in the parameter is not enforced by the language, because the array decays to a pointer.
// The caller must really supply sixteen entries.
void engine_dedup_index_reclaim_floor(LedgerEngine* engine, uint64_t floors[16]) {
  dedup_index_reclaim_floor(&engine->dedup_index, floors);
}

void engine_dedup_index_note_terminal(LedgerEngine* engine, const uint8_t* id, uint64_t seq) {
  dedup_index_note_terminal(engine != nullptr ? &engine->dedup_index : nullptr, id, seq);
}

void engine_dedup_index_note_expired(LedgerEngine* engine, const LedgerWalDecoded* record, uint64_t seq) {
  dedup_index_note_expired(engine != nullptr ? &engine->dedup_index : nullptr, record, seq);
}

int64_t engine_dedup_index_committed(LedgerEngine* engine, uint32_t max_batch) {
  // Returns before the record is built, so -1 here means there was no engine to index.
  if (engine == nullptr) return -1;
  DedupServices s = engine_dedup_services(engine);
  return dedup_index_committed(&engine->dedup_index, &s, max_batch);
}

int64_t engine_dedup_index_committed_adaptive(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  DedupServices s = engine_dedup_services(engine);
  return dedup_index_committed_adaptive(&engine->dedup_index, &s);
}

// ---------------------------------------------------------------------------------------------------------------
// Idempotency census.

void idem_census_init(LedgerEngine* engine) { dedup_census_init(census_of(engine)); }

int idem_census_start(LedgerEngine* engine) {
  DedupServices s = engine_dedup_services(engine);
  return dedup_census_start(census_of(engine), &s);
}

void idem_census_stop(LedgerEngine* engine) { dedup_census_stop(census_of(engine)); }

void idem_census_destroy(LedgerEngine* engine) { dedup_census_destroy(census_of(engine)); }

void idem_census_kick(LedgerEngine* engine) { dedup_census_kick(census_of(engine)); }

int idem_census_recount(LedgerEngine* engine) {
  DedupServices s = engine_dedup_services(engine);
  return dedup_census_recount(census_of(engine), &s);
}

void idem_census_last(LedgerEngine* engine, IdemRecountResult* out) { dedup_census_last(census_of(engine), out); }

void idem_census_get_metrics(LedgerEngine* engine, IdemCensusMetrics* metrics) {
  DedupServices s = engine_dedup_services(engine);
  dedup_census_get_metrics(census_of(engine), &s, metrics);
}

int idem_census_ledger_slot(LedgerEngine* engine, uint32_t index, uint32_t* ledger, uint64_t* accepted,
                            uint64_t* rejected) {
  DedupServices s = engine_dedup_services(engine);
  return dedup_census_ledger_slot(census_of(engine), &s, index, ledger, accepted, rejected);
}

void idem_census_ledger_other(LedgerEngine* engine, uint64_t* accepted, uint64_t* rejected) {
  DedupServices s = engine_dedup_services(engine);
  dedup_census_ledger_other(census_of(engine), &s, accepted, rejected);
}

void idem_tally_frame_begin(LedgerEngine* engine, uint64_t seq) {
  DedupServices s = engine_dedup_services(engine);
  dedup_tally_frame_begin(census_of(engine), &s, seq);
}

void idem_tally_record(LedgerEngine* engine, const LedgerWalDecoded* record) {
  DedupServices s = engine_dedup_services(engine);
  dedup_tally_record(census_of(engine), &s, record);
}

void idem_tally_frame_done(LedgerEngine* engine, uint64_t seq) {
  DedupServices s = engine_dedup_services(engine);
  dedup_tally_frame_done(census_of(engine), &s, seq);
}

void idem_tally_reseed(LedgerEngine* engine, uint64_t seq) {
  DedupServices s = engine_dedup_services(engine);
  dedup_tally_reseed(census_of(engine), &s, seq);
}

void idem_census_ckpt_target(LedgerEngine* engine, uint64_t seq) {
  DedupServices s = engine_dedup_services(engine);
  dedup_census_ckpt_target(census_of(engine), &s, seq);
}

void idem_census_ckpt_offer(LedgerEngine* engine, LedgerEngine* mirror, uint64_t seq) {
  // Two engines meet here: the services come from the live engine, while the partition index
  // offered to the census belongs to the mirror. Without a mirror a null index is passed on.
  DedupServices s = engine_dedup_services(engine);
  dedup_census_ckpt_offer(census_of(engine), &s, mirror != nullptr ? &mirror->partition_index : nullptr, seq);
}

int idem_census_run_waiting(LedgerEngine* engine) {
  DedupServices s = engine_dedup_services(engine);
  return dedup_census_run_waiting(census_of(engine), &s);
}

// Hands a batch of entries to the dedup store and returns 0 on success or a negative code on
// failure. A missing engine or store gives -2 even for an empty batch, because that test comes
// first.
int engine_dedup_publish_uncovered(LedgerEngine* engine, const PartitionEntry* entries, size_t n) {
  if (engine == nullptr || engine->dedup_store == nullptr) return -2;
  if (n == 0) return 0;
  // Entries need not be sorted by seq, so the whole batch is scanned: seqs 40, 75 and 60 give 75.
  uint64_t high = 0;
  for (size_t i = 0; i < n; i++)
    high = entries[i].seq > high ? entries[i].seq : high;
  std::atomic<uint64_t>& hi = engine->write.counters.dedup_uncovered_published_hi;
  uint64_t cur = hi.load();
  // Raises the shared mark and never lowers it. A failed exchange reloads cur, so the loop ends
  // once another thread has stored an equal or higher value. With high 75, a mark of 70 becomes 75
  // and a mark of 90 stays. This happens before the store write, so engine_dedup_tier_seq_hi
  // already accounts for entries still being written. If the write fails the mark stays raised,
  // which makes it an upper bound and not proof that the entries were stored.
  while (high > cur && !hi.compare_exchange_weak(cur, high)) {
  }
  int rc = dedup_store_persist_uncovered(engine->dedup_store, entries, n);
  // Callers see failures as negative only: a store result of 3 becomes -1, while -5 passes through
  // unchanged.
  if (rc != 0) return rc < 0 ? rc : -1;
  // Counts successful batches, not entries; empty and failed batches are left out.
  engine->write.counters.dedup_publish_count.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

// Gives the higher of the store's coverage seq and the uncovered mark, since entries can be
// published above the coverage. Coverage 120 with a mark of 150 gives 150. Without a store the
// result is 0.
uint64_t engine_dedup_tier_seq_hi(LedgerEngine* engine) {
  if (engine == nullptr || engine->dedup_store == nullptr) return 0;
  uint64_t coverage = dedup_store_coverage_seq(engine->dedup_store);
  uint64_t uncovered = engine->write.counters.dedup_uncovered_published_hi.load();
  return coverage > uncovered ? coverage : uncovered;
}
