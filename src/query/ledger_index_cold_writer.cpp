// The index builder's cold writer, "odb-icold": references the three query indexes evicted travel from the
// indexer's spill step through one staging batch (which keeps absorbing spills while the writer is busy) and a
// queue of 64 batches bounded by a byte budget into cold runs; plus the synchronous spill write and cold flush.
// Invariant: durable_through and spill_serial_durable rise only after a batch was written (or its loss recorded in
// the index's spill_gap); this file never holds the builder's mutex, and spill_busy covers every taken spill list
// until it is merged, queued or written.
// Callers: ledger_index_builder.cpp (indexer loop, start, stop, free), checkpoints (cold flush), the engine.
#include "query/ledger_index_cold_writer.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "query/ledger_query_state.h"

namespace {

constexpr uint64_t MIB = 1048576;
constexpr uint64_t COLD_BUDGET_FIRST_BYTES = 64 * MIB;
constexpr uint64_t COLD_BUDGET_MIN_BYTES = 1 * MIB;
constexpr uint64_t COMPACT_SMALL_RUN = 4096;
constexpr uint64_t COMPACT_MERGE_BOUND = 262144;
constexpr uint64_t SPILL_TICKS_PER_COMPACTION = 256;
constexpr uint64_t NS_PER_MS = 1000000;

uint64_t batch_bytes(const IndexSpillBatch& b) {
  return uint64_t(b.ah_count) * sizeof(AccountHistoryRef) + uint64_t(b.ts_count) * sizeof(TimestampRef) +
         uint64_t(b.ft_count) * sizeof(FacetTimeRef);
}

bool batch_has_refs(const IndexSpillBatch& b) { return b.ah_count != 0 || b.ts_count != 0 || b.ft_count != 0; }

void batch_release(IndexSpillBatch* b) {
  free(b->ah);
  free(b->ts);
  free(b->ft);
  *b = IndexSpillBatch{};
}

// Grows *dst to hold n references; a failure leaves it as it was.
template <class Ref>
bool grow_to(Ref** dst, uint64_t n) {
  if (n == 0) return true;
  Ref* grown = static_cast<Ref*>(realloc(*dst, size_t(n) * sizeof(Ref)));
  if (grown == nullptr) return false;
  *dst = grown;
  return true;
}

template <class Ref>
void append_refs(Ref* dst, uint32_t* dst_count, Ref** src, uint32_t* src_count) {
  if (*src_count != 0) memcpy(dst + *dst_count, *src, size_t(*src_count) * sizeof(Ref));
  *dst_count += *src_count;
  free(*src);
  *src = nullptr;
  *src_count = 0;
}

// Appends src's references to dst (through and serial become the larger); src is left empty. -1 when an array
// cannot grow: the counts of both are then unchanged (a grown array only has spare room).
int batch_merge(IndexSpillBatch* dst, IndexSpillBatch* src) {
  uint64_t ah = uint64_t(dst->ah_count) + src->ah_count;
  uint64_t ts = uint64_t(dst->ts_count) + src->ts_count;
  uint64_t ft = uint64_t(dst->ft_count) + src->ft_count;
  if (ah > UINT32_MAX || ts > UINT32_MAX || ft > UINT32_MAX) return -1;
  if (!grow_to(&dst->ah, src->ah_count != 0 ? ah : 0) || !grow_to(&dst->ts, src->ts_count != 0 ? ts : 0) ||
      !grow_to(&dst->ft, src->ft_count != 0 ? ft : 0)) {
    return -1;
  }
  append_refs(dst->ah, &dst->ah_count, &src->ah, &src->ah_count);
  append_refs(dst->ts, &dst->ts_count, &src->ts, &src->ts_count);
  append_refs(dst->ft, &dst->ft_count, &src->ft, &src->ft_count);
  dst->through = std::max(dst->through, src->through);
  dst->serial = std::max(dst->serial, src->serial);
  src->through = 0;
  src->serial = 0;
  return 0;
}

void take_spill_lists(LedgerEngine* engine, IndexSpillBatch* batch) {
  QueryState& q = *engine->query;
  ledger_account_history_index_take_spill(&q.account_history, &batch->ah, &batch->ah_count);
  ledger_timestamp_index_take_spill(&q.timestamp, &batch->ts, &batch->ts_count);
  ledger_facet_time_index_take_spill(&q.facet_time, &batch->ft, &batch->ft_count);
}

// One index's part of a spill write: append the run; on failure those references are lost to the cold tier, so
// the index's spill gap rises to their highest seq. Either way they are no longer pending.
template <class Ref, class Index>
void write_refs(IndexColdStore* store, Index* index, Ref** refs, uint32_t* count,
                void (*set_spill_gap)(Index*, uint64_t), void (*spill_done)(Index*, uint32_t)) {
  if (*count == 0) return;
  if (store == nullptr || ledger_cold_store_append_run(store, *refs, *count) != 0) {
    uint64_t highest = 0;
    for (uint32_t i = 0; i < *count; i++)
      highest = std::max(highest, (*refs)[i].batch_seq);
    set_spill_gap(index, highest);
  }
  spill_done(index, *count);
  free(*refs);
  *refs = nullptr;
  *count = 0;
}

void compaction_tick(IndexBuilder* builder) {
  uint64_t tick = builder->spill_ticks.fetch_add(1) + 1;
  if (tick % SPILL_TICKS_PER_COMPACTION != 0) return;
  IndexColdStore* store = builder->engine->query->cold_stores[(tick / SPILL_TICKS_PER_COMPACTION) % 3];
  if (store == nullptr) return;
  uint64_t start = ledger_mono_ns();
  ledger_cold_store_compact(store, COMPACT_SMALL_RUN, COMPACT_MERGE_BOUND);
  uint64_t spent = ledger_mono_ns() - start;
  builder->compact_ns.fetch_add(spent);
  index_builder_raise(builder->compact_ns_max, spent);
}

// Writes the batch's references to the three cold tiers and frees its arrays.
void spill_write(IndexBuilder* builder, IndexSpillBatch* batch, bool with_tick) {
  LedgerEngine* engine = builder->engine;
  if (engine == nullptr) {
    batch_release(batch);
    return;
  }
  uint64_t start = ledger_mono_ns();
  QueryState& q = *engine->query;
  write_refs(q.cold_stores[0], &q.account_history, &batch->ah, &batch->ah_count,
             ledger_account_history_index_set_spill_gap, ledger_account_history_index_spill_done);
  write_refs(q.cold_stores[1], &q.timestamp, &batch->ts, &batch->ts_count, ledger_timestamp_index_set_spill_gap,
             ledger_timestamp_index_spill_done);
  write_refs(q.cold_stores[2], &q.facet_time, &batch->ft, &batch->ft_count, ledger_facet_time_index_set_spill_gap,
             ledger_facet_time_index_spill_done);
  builder->spill_ns.fetch_add(ledger_mono_ns() - start);
  if (with_tick) compaction_tick(builder);
}

// Takes the three spill lists and writes them on the calling thread.
void flush_spill_now(LedgerEngine* engine, bool with_tick) {
  if (engine == nullptr || engine->query->cold_tier_on.load() == 0) return;
  IndexBuilder* builder = &engine->query->builder;
  builder->spill_busy.fetch_add(1);
  IndexSpillBatch batch;
  take_spill_lists(engine, &batch);
  if (batch_has_refs(batch)) spill_write(builder, &batch, with_tick);
  builder->spill_busy.fetch_sub(1);
}

// Waits on progress_cond until done() holds, counted as a cold-queue wait.
template <class Done>
void wait_progress(IndexBuilder* builder, IndexColdWriter* w, std::unique_lock<std::mutex>& lock, Done done) {
  if (done()) return;
  uint64_t start = ledger_mono_ns();
  builder->cold_waits.fetch_add(1);
  w->progress_cond.wait(lock, done);
  builder->cold_wait_ns.fetch_add(ledger_mono_ns() - start);
}

void note_bytes_high_water(IndexBuilder* builder, IndexColdWriter* w) {
  uint64_t bytes = w->queued_bytes + (w->staged != 0 ? batch_bytes(w->staging) : 0);
  if (bytes > builder->cold_queue_bytes_high_water) builder->cold_queue_bytes_high_water = bytes;
}

// The hand-off of the staging batch, under the writer's mutex (released while waiting or merging).
void handoff_locked(IndexBuilder* builder, IndexColdWriter* w, std::unique_lock<std::mutex>& lock, bool forced) {
  if (w->staged == 0) return;
  bool queue_empty = w->head == w->tail;
  if (!batch_has_refs(w->staging)) {
    if (queue_empty) {
      // Nothing ahead of it is unwritten: its events are durable already.
      index_builder_raise(builder->durable_through, w->staging.through);
      w->staging = IndexSpillBatch{};
      w->staged = 0;
      return;
    }
    if (!forced) return;
  } else if (!forced && !queue_empty) {
    return;  // keeps absorbing later spills until the writer is idle
  }
  uint64_t bytes = batch_bytes(w->staging);
  wait_progress(builder, w, lock, [&] { return w->queued_bytes == 0 || w->queued_bytes + bytes <= w->budget_bytes; });
  bool merged = false;
  if (w->head - w->tail >= 2) {
    // Only this thread moves head, and the writer will not take the slot while `merging` names it.
    uint64_t slot = (w->head - 1) % INDEX_COLD_QUEUE_SLOTS;
    w->merging = 1 + slot;
    lock.unlock();
    int rc = batch_merge(&w->queue[slot], &w->staging);
    lock.lock();
    w->merging = 0;
    w->progress_cond.notify_all();
    if (rc == 0) {
      w->queued_bytes += bytes;
      merged = true;
    }
  }
  if (!merged) {
    wait_progress(builder, w, lock, [&] { return w->head - w->tail < INDEX_COLD_QUEUE_SLOTS; });
    w->queue[w->head % INDEX_COLD_QUEUE_SLOTS] = w->staging;
    w->head++;
    w->queued_bytes += bytes;
    if (w->head - w->tail > builder->cold_queue_high_water) builder->cold_queue_high_water = w->head - w->tail;
  }
  w->staging = IndexSpillBatch{};
  w->staged = 0;
  note_bytes_high_water(builder, w);
  w->work_cond.notify_one();
}

void writer_main(IndexColdWriter* w) {
  pthread_setname_np(pthread_self(), "odb-icold");
  IndexBuilder* builder = w->builder;
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    w->work_cond.wait(lock, [&] { return w->head != w->tail || w->stop != 0; });
    if (w->head == w->tail) break;  // stop with an empty queue
    w->progress_cond.wait(lock, [&] { return w->merging != 1 + w->tail % INDEX_COLD_QUEUE_SLOTS; });
    IndexSpillBatch batch = w->queue[w->tail % INDEX_COLD_QUEUE_SLOTS];
    w->queue[w->tail % INDEX_COLD_QUEUE_SLOTS] = IndexSpillBatch{};
    uint64_t bytes = batch_bytes(batch), through = batch.through, serial = batch.serial;
    lock.unlock();
    if (batch_has_refs(batch)) spill_write(builder, &batch, true);
    lock.lock();
    w->tail++;
    w->queued_bytes -= std::min(w->queued_bytes, bytes);
    index_builder_raise(builder->durable_through, through);
    index_builder_raise(builder->spill_serial_durable, serial);
    w->progress_cond.notify_all();
  }
}

// Polls every 200 microseconds until done() holds (1), or the deadline passes or the builder stops (0).
template <class Done>
int poll_until(IndexBuilder* builder, uint64_t deadline_ns, Done done) {
  for (;;) {
    if (done()) return 1;
    if (index_builder_stopping(builder) || ledger_mono_ns() >= deadline_ns) return done() ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

IndexColdWriter* index_cold_writer_create(IndexBuilder* builder) {
  IndexColdWriter* w = new (std::nothrow) IndexColdWriter();
  if (w == nullptr) return nullptr;
  w->builder = builder;
  w->budget_bytes = COLD_BUDGET_FIRST_BYTES;
  return w;
}

void index_cold_writer_destroy(IndexColdWriter* w) {
  if (w == nullptr) return;
  if (w->running != 0) {
    {
      std::lock_guard<std::mutex> guard(w->mutex);
      w->stop = 1;
    }
    w->work_cond.notify_all();
    w->thread.join();
    w->running = 0;
  }
  for (IndexSpillBatch& batch : w->queue)
    batch_release(&batch);
  batch_release(&w->staging);
  delete w;
}

int index_cold_writer_start(IndexBuilder* builder) {
  IndexColdWriter* w = builder->cold_writer;
  if (w == nullptr || w->running != 0) return 0;
  if (builder->engine != nullptr) {
    const QueryState& q = *builder->engine->query;
    uint64_t hot_bytes = uint64_t(q.account_history.max_refs) * sizeof(AccountHistoryRef) +
                         uint64_t(q.timestamp.max_refs) * sizeof(TimestampRef) +
                         uint64_t(q.facet_time.max_refs) * sizeof(FacetTimeRef);
    if (hot_bytes != 0) w->budget_bytes = std::max(COLD_BUDGET_MIN_BYTES, hot_bytes / 8);
  }
  w->stop = 0;
  try {
    w->thread = std::thread(writer_main, w);
  } catch (...) {
    ledger_log_message(LOG_LEVEL_WARN, "index", "index_cold_writer_start_failed",
                       "[index-builder] could not start the cold writer; odb-indexer writes cold spills itself\n");
    return -1;
  }
  w->running = 1;
  return 0;
}

void index_cold_writer_stop(IndexBuilder* builder) {
  IndexColdWriter* w = builder->cold_writer;
  if (w == nullptr || w->running == 0) return;
  {
    std::lock_guard<std::mutex> guard(w->mutex);
    w->stop = 1;
  }
  w->work_cond.notify_all();
  w->thread.join();
  w->running = 0;
}

int index_cold_writer_running(const IndexBuilder* builder) {
  return builder->cold_writer != nullptr && builder->cold_writer->running != 0 ? 1 : 0;
}

void index_cold_spill_step(IndexBuilder* builder, uint64_t through) {
  LedgerEngine* engine = builder->engine;
  bool tier_on = engine != nullptr && engine->query->cold_tier_on.load() != 0;
  if (index_cold_writer_running(builder) == 0) {
    if (tier_on) flush_spill_now(engine, true);
    index_builder_raise(builder->durable_through, through);
    return;
  }
  IndexColdWriter* w = builder->cold_writer;
  builder->spill_busy.fetch_add(1);
  IndexSpillBatch batch;
  batch.through = through;
  if (tier_on) take_spill_lists(engine, &batch);
  if (batch_has_refs(batch)) batch.serial = builder->spill_serial.fetch_add(1) + 1;
  uint64_t bytes = batch_bytes(batch);
  std::unique_lock<std::mutex> lock(w->mutex);
  uint64_t staged_bytes = w->staged != 0 ? batch_bytes(w->staging) : 0;
  if (bytes + staged_bytes + w->queued_bytes > w->budget_bytes) {
    handoff_locked(builder, w, lock, true);
    // Bounded by the writer's progress; a batch larger than the whole budget goes once the queue is empty.
    wait_progress(builder, w, lock, [&] { return w->queued_bytes == 0 || w->queued_bytes + bytes <= w->budget_bytes; });
  }
  if (w->staged == 0) {
    w->staging = batch;
  } else if (batch_merge(&w->staging, &batch) != 0) {
    handoff_locked(builder, w, lock, true);
    w->staging = batch;
  }
  w->staged = 1;
  index_builder_raise(builder->spill_serial_staged, w->staging.serial);
  builder->spill_busy.fetch_sub(1);
  note_bytes_high_water(builder, w);
  handoff_locked(builder, w, lock, false);
}

int index_cold_staged(IndexBuilder* builder) {
  IndexColdWriter* w = builder->cold_writer;
  if (w == nullptr) return 0;
  std::lock_guard<std::mutex> guard(w->mutex);
  return w->staged != 0 ? 1 : 0;
}

void index_cold_handoff(IndexBuilder* builder, int forced) {
  if (index_cold_writer_running(builder) == 0) return;
  IndexColdWriter* w = builder->cold_writer;
  std::unique_lock<std::mutex> lock(w->mutex);
  handoff_locked(builder, w, lock, forced != 0);
}

void index_cold_wait_queue_empty(IndexBuilder* builder) {
  if (index_cold_writer_running(builder) == 0) return;
  IndexColdWriter* w = builder->cold_writer;
  std::unique_lock<std::mutex> lock(w->mutex);
  w->progress_cond.wait(lock, [&] { return w->head == w->tail; });
}

uint64_t ledger_index_builder_cold_queue_depth(IndexBuilder* builder) {
  if (builder == nullptr || builder->cold_writer == nullptr) return 0;
  std::lock_guard<std::mutex> guard(builder->cold_writer->mutex);
  return builder->cold_writer->head - builder->cold_writer->tail;
}

uint64_t ledger_index_cold_queue_bytes_for(uint64_t bytes) { return std::max(bytes / 8, COLD_BUDGET_MIN_BYTES); }

void engine_flush_index_spill(LedgerEngine* engine) { flush_spill_now(engine, true); }

int ledger_index_builder_cold_flush_through(LedgerEngine* engine, uint32_t timeout_ms, int inline_flush) {
  if (engine == nullptr || engine->query->cold_tier_on.load() == 0) return 1;
  IndexBuilder* builder = &engine->query->builder;
  QueryState& q = *engine->query;
  uint64_t deadline = ledger_mono_ns() + uint64_t(timeout_ms) * NS_PER_MS;
  if (inline_flush != 0) {
    flush_spill_now(engine, false);
  } else if (poll_until(builder, deadline, [&] {
               return ledger_account_history_index_spill_staged(&q.account_history) == 0 &&
                      ledger_timestamp_index_spill_staged(&q.timestamp) == 0 &&
                      ledger_facet_time_index_spill_staged(&q.facet_time) == 0;
             }) == 0) {
    return 0;
  }
  return poll_until(builder, deadline, [&] {
    return builder->spill_busy.load() == 0 &&
           builder->spill_serial_durable.load() >= builder->spill_serial_staged.load();
  });
}
