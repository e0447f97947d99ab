// The index builder: the intake ring and overflow-gap list the append path publishes into, the "odb-indexer"
// thread that files them into the three query indexes (replaying gap-listed slots from the history segments),
// the rebuild fencing (pause, cover, inline and publish gates) and the waits checkpoints and reads use.
// Invariant: publishing never blocks on the indexer (a full ring degrades to the gap list); durable_through never
// passes an event whose evicted references are not durable in the cold tier; an event a rebuild's cover indexed
// already is skipped. The builder's mutex is held only to publish, drain, take gap slots and sleep.
// Callers: the query append path, query-index rebuilds, checkpoints, reads, engine open and shutdown.
#include "query/ledger_index_builder.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "engine/ledger_engine.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "query/ledger_index_cold_writer.h"
#include "query/ledger_query_state.h"

namespace {

// A smaller request is raised to this floor, so asking for 10 slots yields 64.
constexpr uint32_t RING_SLOTS_MIN = 64;
// Bounds both the time spent copying under the mutex and the size of the indexer's stack array of
// events.
constexpr uint32_t DRAIN_MAX = 64;
constexpr uint32_t REPLAY_MAX = 64;
// Gap capacities must be powers of two, because positions are turned into indexes with `&
// (capacity - 1)`. Doubling from 256 lands exactly on the maximum of 65536 after eight steps; a
// new first or maximum value has to keep that property.
constexpr uint32_t GAP_CAPACITY_FIRST = 256;
constexpr uint32_t GAP_CAPACITY_MAX = 65536;
constexpr uint32_t INLINE_BACKOFF_TRIES = 200;
constexpr auto INLINE_BACKOFF = std::chrono::microseconds(100);
constexpr auto POLL_INTERVAL = std::chrono::microseconds(200);
constexpr uint64_t NS_PER_MS = 1000000;
constexpr uint64_t ALL_ONES = ~uint64_t(0);

// Test seams: set only by tests, off in the program.
std::atomic<int> g_test_gate_held{0};
// Makes ledger_index_builder_wait_drained report 0 at once, as if the backlog never cleared; the
// flag above makes ledger_index_builder_publish_tryenter answer busy.
std::atomic<int> g_test_never_drain{0};

// Overwrites pointers without freeing them, so it must run on a builder that owns no buffers.
// live_threads and the two gates are left untouched here.
void reset_fields(IndexBuilder* b, LedgerEngine* engine) {
  b->engine = engine;
  b->ring = nullptr;
  b->ring_slots = 0;
  b->published = b->consumed = 0;
  b->indexer_waiting = b->running = b->stop = 0;
  b->async = 0;
  b->applied_max_seq = 0;
  // Counted in ring positions, the same unit as `published` and `consumed`, whereas
  // applied_max_seq above holds a batch seq. The two must not be compared with each other.
  b->durable_through = 0;
  b->cover_segments = nullptr;
  b->cover_slots = nullptr;
  b->cover_count = 0;
  b->paused = 0;
  b->cover_generation_in_force = 0;
  b->cover_generation = 0;
  b->covered_skipped = 0;
  b->inline_gate_ok = b->publish_gate_ok = 0;
  b->inline_intents = 0;
  b->published_total = b->intake_dropped = 0;
  b->intake_depth = b->intake_high_water = 0;
  b->gaps = nullptr;
  b->gap_capacity = 0;
  b->gap_head = b->gap_tail = 0;
  b->gap_recorded = b->gap_processed = b->gap_applied = b->gap_covered = b->intake_lost = 0;
  b->replaying = 0;
  // All ones means no replay is in flight; std::min then lets the first slot taken set the real
  // value.
  b->replay_min_seq = ALL_ONES;
  b->drop_episodes = b->drop_first_unix_ms = b->drop_last_unix_ms = 0;
  b->overflowing = 0;
  b->apply_ns = b->spill_ns = b->compact_ns = b->gap_ns = b->iter_ns_max = b->compact_ns_max = 0;
  b->cold_writer = nullptr;
  b->cold_queue_high_water = b->cold_queue_bytes_high_water = 0;
  b->spill_busy = 0;
  b->spill_serial = b->spill_serial_staged = b->spill_serial_durable = 0;
  b->cold_waits = b->cold_wait_ns = 0;
}

// The widening comes before the multiplication: 5000 ms is 5,000,000,000 ns, which would not fit
// in 32 bits.
uint64_t deadline_after(uint32_t timeout_ms) { return ledger_mono_ns() + uint64_t(timeout_ms) * NS_PER_MS; }

// Under the mutex: a rebuild's cover indexed this location already, for an event published before it was set.
bool covered_locked(const IndexBuilder* b, uint64_t generation, uint64_t segment_id, uint32_t slot) {
  // An event stamped with the generation in force, or a later one, was published after the cover
  // was taken and must be filed even when its location matches.
  if (generation >= b->cover_generation_in_force || b->cover_count == 0) return false;
  const uint64_t* first = b->cover_segments;
  const uint64_t* end = first + b->cover_count;
  // The binary search relies on set_cover having sorted the segments. With a cover of segment 7 up
  // to slot 100, slot 100 of that segment is skipped and slot 101 is filed; a segment absent from
  // the cover is filed whole.
  const uint64_t* it = std::lower_bound(first, end, segment_id);
  return it != end && *it == segment_id && slot <= b->cover_slots[it - first];
}

// Files one history record into every enabled index; one repair request when any of them fails.
void apply_record(LedgerEngine* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot) {
  // Segment 0 and slot 0 are treated as no location, so such a record is dropped without a repair
  // request.
  if (engine == nullptr || segment_id == 0 || slot == 0) return;
  QueryState& q = *engine->query;
  const NodeConfig& config = engine->config;
  uint64_t timestamp = txn_record_timestamp(record);
  uint64_t seq = txn_record_batch_seq(record);
  // The results are gathered with `|=`, which does not short-circuit, so a failure in one index
  // does not keep the record out of the next.
  bool failed = false;
  if (config.disable_account_history_index == 0) {
    failed |= ledger_account_history_index_record_pair(
                  &q.account_history, record->bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID,
                  record->bytes + TxnSegmentRecord::CREDIT_ACCOUNT_ID, timestamp, seq, segment_id, slot) != 0;
  }
  if (config.disable_timestamp_index == 0) {
    failed |= ledger_timestamp_index_record(&q.timestamp, timestamp, seq, segment_id, slot) != 0;
  }
  if (config.disable_facet_time_index == 0) {
    failed |= ledger_facet_time_index_record_txn(&q.facet_time, record, segment_id, slot) != 0;
  }
  // The caller gets no result, and the record counts as applied either way; the repair request is
  // how a failed filing is followed up.
  if (failed) ledger_query_repair_request(engine);
}

// Under the mutex: takes up to DRAIN_MAX events from `consumed` on, copying the uncovered ones to out. Returns
// the number taken; *filed is the number copied, *max_seq the highest batch seq taken.
uint32_t drain_locked(IndexBuilder* b, IndexIntakeEvent* out, uint32_t* filed, uint64_t* max_seq) {
  uint32_t taken = 0;
  *filed = 0;
  *max_seq = 0;
  // `consumed` and `published` only grow, and their difference is the backlog. The remainder by
  // ring_slots picks the place: in a ring of 64, position 70 is index 6.
  while (taken < DRAIN_MAX && b->consumed != b->published) {
    const IndexIntakeEvent& event = b->ring[b->consumed % b->ring_slots];
    // Advanced before the cover check, so a skipped event still counts as taken and its batch seq
    // still reaches max_seq. A batch can therefore return 64 taken with 0 filed.
    b->consumed++;
    taken++;
    *max_seq = std::max(*max_seq, txn_record_batch_seq(&event.record));
    if (covered_locked(b, event.cover_generation, event.segment_id, event.slot)) {
      b->covered_skipped.fetch_add(1);
      continue;
    }
    // Copied by value because a publisher may overwrite this ring slot as soon as the mutex is
    // released.
    out[(*filed)++] = event;
  }
  b->intake_depth = b->published - b->consumed;
  return taken;
}

// Runs without the mutex, so publishers are not held up while records are filed. The applied seq
// is raised after the loop, since wait_applied takes it as proof that the ring's records up to
// that seq are in the indexes. A batch whose events were all covered still raises it.
void apply_drained(IndexBuilder* b, const IndexIntakeEvent* events, uint32_t filed, uint64_t max_seq) {
  uint64_t start = ledger_mono_ns();
  for (uint32_t i = 0; i < filed; i++)
    apply_record(b->engine, &events[i].record, events[i].segment_id, events[i].slot);
  index_builder_raise(b->applied_max_seq, max_seq);
  b->apply_ns.fetch_add(ledger_mono_ns() - start);
}

// On false, whether from the size limit or a failed malloc, the old list is intact and still
// usable.
bool gap_grow_locked(IndexBuilder* b) {
  if (b->gap_capacity >= GAP_CAPACITY_MAX) return false;
  uint32_t capacity = b->gap_capacity == 0 ? GAP_CAPACITY_FIRST : b->gap_capacity * 2;
  auto* grown = static_cast<IndexGapEntry*>(malloc(size_t(capacity) * sizeof(IndexGapEntry)));
  if (grown == nullptr) return false;
  uint64_t live = b->gap_tail - b->gap_head;
  // Unwraps the live entries to the front in order, using the old mask. With capacity 256, head
  // 300 and tail 556, the first entry comes from index 44 and the list becomes head 0, tail 256.
  // On the first growth `live` is 0, so the null array is not read.
  for (uint64_t i = 0; i < live; i++)
    grown[i] = b->gaps[(b->gap_head + i) & (b->gap_capacity - 1)];
  free(b->gaps);
  b->gaps = grown;
  b->gap_capacity = capacity;
  // Positions restart here, so head and tail cannot serve as running totals; gap_recorded and
  // gap_processed do that job.
  b->gap_head = 0;
  b->gap_tail = live;
  return true;
}

// Under the mutex: the event does not fit in the ring; record it in the gap list (1) or lose it (0).
int publish_to_gap_locked(IndexBuilder* b, uint64_t seq, uint64_t segment_id, uint32_t slot,
                          uint64_t cover_generation) {
  uint64_t now_ms = ledger_wall_now_ms();
  // An episode lasts until a publish fits in the ring again. Three overflows in a row, one event
  // that fits and one more overflow make two episodes and four dropped events.
  if (b->overflowing == 0) {
    b->overflowing = 1;
    b->drop_episodes++;
    if (b->drop_first_unix_ms == 0) b->drop_first_unix_ms = now_ms;
  }
  b->drop_last_unix_ms = now_ms;
  // Counts each event that missed the ring, including those the gap list keeps; intake_lost counts
  // the ones that were kept nowhere.
  b->intake_dropped.fetch_add(1);
  if (b->gap_tail != b->gap_head) {
    IndexGapEntry& newest = b->gaps[(b->gap_tail - 1) & (b->gap_capacity - 1)];
    // Consecutive slots share one entry, so a long burst costs little memory. An entry for slots 5
    // to 7 of a segment grows to 5 to 8 when slot 8 arrives, while slot 10 starts a new entry. The
    // generation must match too, because coverage is judged per entry generation. The UINT32_MAX
    // test stops `last_slot + 1` from wrapping to 0. An entry already partly replayed can still
    // grow, as it leaves the list only after its last slot is taken.
    if (newest.segment_id == segment_id && newest.cover_generation == cover_generation &&
        newest.last_slot != UINT32_MAX && slot == newest.last_slot + 1) {
      newest.last_slot = slot;
      newest.min_batch_seq = std::min(newest.min_batch_seq, seq);
      b->gap_recorded.fetch_add(1);
      if (b->indexer_waiting != 0) b->work_cond.notify_one();
      return 1;
    }
  }
  // Also true for the initial empty list with capacity 0, so the array is first allocated when an
  // overflow happens.
  if (b->gap_tail - b->gap_head == b->gap_capacity && !gap_grow_locked(b)) {
    b->intake_lost.fetch_add(1);
    return 0;
  }
  b->gaps[b->gap_tail & (b->gap_capacity - 1)] = IndexGapEntry{segment_id, cover_generation, seq, slot, slot};
  b->gap_tail++;
  // Counts slots rather than entries, to match gap_processed, which grows by the number of slots
  // taken.
  b->gap_recorded.fetch_add(1);
  if (b->indexer_waiting != 0) b->work_cond.notify_one();
  return 1;
}

// Coverage is decided while the mutex is held and carried along, because the cover may be replaced
// once the pass works unlocked.
struct GapSlot {
  uint64_t segment_id;
  uint32_t slot;
  bool covered;
};

// One replay pass over at most REPLAY_MAX gap-listed slots (none while paused): covered slots are skipped, the
// others read back from their segment and filed. Returns the number of slots taken.
uint32_t replay_pass(IndexBuilder* b) {
  GapSlot slots[REPLAY_MAX];
  uint32_t taken = 0;
  {
    std::lock_guard<std::mutex> guard(b->mutex);
    if (b->paused != 0) return 0;
    while (taken < REPLAY_MAX && b->gap_head != b->gap_tail) {
      IndexGapEntry& entry = b->gaps[b->gap_head & (b->gap_capacity - 1)];
      // An entry can leave the list before its records are filed. This minimum keeps
      // applied_through_locked from reporting those batches as applied in the meantime.
      b->replay_min_seq = std::min(b->replay_min_seq, entry.min_batch_seq);
      uint32_t slot = entry.next_slot;
      slots[taken++] = {entry.segment_id, slot, covered_locked(b, entry.cover_generation, entry.segment_id, slot)};
      // A long entry is consumed over several passes: slots 5 to 100 give 5 to 68 in the first
      // pass, leave next_slot at 69, and finish in the second.
      if (slot == entry.last_slot) {
        b->gap_head++;
      } else {
        entry.next_slot = slot + 1;
      }
    }
    if (taken == 0) return 0;
    // Set in the same critical section that tested `paused`. A pause therefore either stops this
    // pass from starting or sees `replaying` and waits for it.
    b->replaying = 1;
  }
  uint64_t start = ledger_mono_ns();
  LedgerEngine* engine = b->engine;
  uint64_t applied = 0, covered = 0;
  uint32_t unreadable = 0;
  uint64_t first_unreadable_segment = 0;
  for (uint32_t i = 0; i < taken; i++) {
    if (slots[i].covered) {
      covered++;
      continue;
    }
    TxnSegmentRecord record;
    // Segment reads happen outside the mutex. Without an engine each uncovered slot is counted as
    // unreadable.
    int rc = engine != nullptr ? segment_read_record(engine->segments, slots[i].segment_id, slots[i].slot, &record)
                               : SEGMENT_READ_NOT_FOUND;
    if (rc == SEGMENT_READ_PURGED) continue;  // retention removed it; nothing to index
    if (rc != SEGMENT_READ_OK) {
      if (unreadable++ == 0) first_unreadable_segment = slots[i].segment_id;
      continue;
    }
    if (txn_record_batch_seq(&record) == 0) continue;  // an empty slot
    apply_record(engine, &record, slots[i].segment_id, slots[i].slot);
    applied++;
  }
  // Replayed records may land below an evict floor: their spills go out now rather than wait for a drain.
  if (applied != 0) engine_flush_index_spill(engine);
  if (unreadable != 0) {
    if (engine != nullptr) engine->query->unreadable_slots.fetch_add(unreadable);
    ledger_log_message(LOG_LEVEL_ERROR, "index", "query_index_unreadable_slot",
                       "[index-builder] %u overflow-gap record(s) would not read from their segment (first: segment "
                       "%llu); skipped, the derived indexes lack them (see query_index_unreadable_slots_total)\n",
                       unreadable, (unsigned long long)first_unreadable_segment);
  }
  b->gap_applied.fetch_add(applied);
  b->gap_covered.fetch_add(covered);
  {
    // The three fields change together, after filing and spilling, so a waiter cannot see slots
    // that are neither in flight nor processed. gap_processed grows by `taken`, including covered,
    // purged, empty and unreadable slots; otherwise waits would never see the list catch up.
    std::lock_guard<std::mutex> guard(b->mutex);
    b->replay_min_seq = ALL_ONES;
    b->gap_processed.fetch_add(taken);
    b->replaying = 0;
  }
  b->gap_ns.fetch_add(ledger_mono_ns() - start);
  return taken;
}

// Under the mutex (held on entry and return): sleeps until there is work for an unpaused indexer or stop; a
// staged spill is handed to the cold writer before sleeping. false on stop.
bool wait_for_work(IndexBuilder* b, std::unique_lock<std::mutex>& lock) {
  bool staged_checked = false;
  for (;;) {
    // Stop wins over pending work; indexer_shutdown files what is left in the ring.
    if (b->stop != 0) return false;
    // While paused, published events stay in the ring and then overflow to the gap list.
    if (b->paused == 0 && (b->published != b->consumed || b->gap_head != b->gap_tail)) return true;
    if (!staged_checked) {
      // The two mutexes are never held together; only this thread stages, so the flag cannot rise while it sleeps.
      lock.unlock();
      if (index_cold_staged(b) != 0) index_cold_handoff(b, 1);
      lock.lock();
      staged_checked = true;
      // The lock was released, so an event, pause or stop may have arrived; the conditions are
      // tested again before sleeping.
      continue;
    }
    // Publishers read this flag under the same mutex and skip the notify when the indexer is
    // awake. Setting it before the wait releases the mutex means no wakeup is missed, and the loop
    // absorbs spurious ones.
    b->indexer_waiting = 1;
    b->work_cond.wait(lock);
    b->indexer_waiting = 0;
  }
}

// On stop: everything published is filed and spilled, paused or not, and the gap list replayed.
void indexer_shutdown(IndexBuilder* b, IndexIntakeEvent* events) {
  // Spills staged by earlier batches go out first, because the loop below raises durable_through
  // past those batches too.
  index_cold_handoff(b, 1);
  index_cold_wait_queue_empty(b);
  for (;;) {
    uint32_t filed = 0;
    uint64_t max_seq = 0, through = 0;
    {
      std::lock_guard<std::mutex> guard(b->mutex);
      // Draining pays no attention to `paused`; it ends when the ring is empty.
      if (drain_locked(b, events, &filed, &max_seq) == 0) break;
      through = b->consumed;
    }
    apply_drained(b, events, filed, max_seq);
    // The spill must come before durable_through is raised, or a waiter would take events as
    // durable whose evicted references are not.
    engine_flush_index_spill(b->engine);
    index_builder_raise(b->durable_through, through);
  }
  while (replay_pass(b) != 0) {
  }
}

void indexer_main(IndexBuilder* b) {
  pthread_setname_np(pthread_self(), "odb-indexer");
  ledger_log_message(LOG_LEVEL_INFO, "index", "index_builder_started",
                     "[index-builder] async indexer started (ring=%u)\n", b->ring_slots);
  IndexIntakeEvent events[DRAIN_MAX];
  for (;;) {
    uint32_t taken = 0, filed = 0;
    uint64_t max_seq = 0, through = 0;
    {
      std::unique_lock<std::mutex> lock(b->mutex);
      if (!wait_for_work(b, lock)) break;
      taken = drain_locked(b, events, &filed, &max_seq);
      // The ring position just past this batch. It is read under the mutex together with the
      // drain, so it matches the events copied.
      through = b->consumed;
    }
    uint64_t start = ledger_mono_ns();
    // Zero when the wakeup was for gap entries alone. The test uses `taken` and not `filed`, so a
    // fully covered batch still passes its position to the spill step; pause and wait_drained
    // compare durable_through with ring positions.
    if (taken != 0) {
      apply_drained(b, events, filed, max_seq);
      index_cold_spill_step(b, through);
    }
    // One bounded pass per round, so a long gap list delays the next drain by at most REPLAY_MAX
    // slots.
    replay_pass(b);
    index_builder_raise(b->iter_ns_max, ledger_mono_ns() - start);
  }
  indexer_shutdown(b, events);
  ledger_log_message(LOG_LEVEL_INFO, "index", "index_builder_stopped", "[index-builder] async indexer stopped\n");
  // The last use of the builder by this thread, after the shutdown work; start did the matching
  // add before creating the thread.
  b->live_threads.fetch_sub(1);
}

// Under the mutex: caught up through seq, including every gap-listed event at or below it.
bool applied_through_locked(const IndexBuilder* b, uint64_t seq) {
  if (b->applied_max_seq.load() < seq) return false;
  // Cheap exit when no gap slot is outstanding, which avoids the scan below.
  if (b->gap_processed.load() == b->gap_recorded.load()) return true;
  if (b->replay_min_seq <= seq) return false;
  // Each entry's lowest batch seq decides. With 120 applied from the ring and an entry whose
  // minimum is 90, a wait for 80 succeeds and a wait for 95 does not.
  for (uint64_t pos = b->gap_head; pos != b->gap_tail; pos++) {
    if (b->gaps[pos & (b->gap_capacity - 1)].min_batch_seq <= seq) return false;
  }
  return true;
}

}  // namespace

// Takes the mutex itself, so it must not be called with the mutex held.
int index_builder_stopping(IndexBuilder* builder) {
  std::lock_guard<std::mutex> guard(builder->mutex);
  return builder->stop != 0 ? 1 : 0;
}

IndexBuilder* ledger_index_builder_of(LedgerEngine* engine) {
  return engine != nullptr ? &engine->query->builder : nullptr;
}

int ledger_index_builder_init(IndexBuilder* builder, LedgerEngine* engine, uint32_t ring_slots, uint32_t threads) {
  if (builder == nullptr) return -1;
  reset_fields(builder, engine);
  // A failed gate does not fail init; its flag stays 0 and the calls on that gate then return
  // without locking.
  builder->inline_gate_ok = pthread_rwlock_init(&builder->inline_gate, nullptr) == 0 ? 1 : 0;
  builder->publish_gate_ok = pthread_rwlock_init(&builder->publish_gate, nullptr) == 0 ? 1 : 0;
  // Zero threads selects inline mode: no ring, `async` left at 0, success returned. Any other
  // value gives one indexer thread.
  if (threads == 0) return 0;
  uint32_t slots = std::max(ring_slots, RING_SLOTS_MIN);
  builder->ring = static_cast<IndexIntakeEvent*>(calloc(slots, sizeof(IndexIntakeEvent)));
  if (builder->ring == nullptr) return -1;
  builder->ring_slots = slots;
  builder->cold_writer = index_cold_writer_create(builder);  // without one the indexer spills itself
  // Set after the ring exists, because publish tests `async` before it touches the ring.
  builder->async = 1;
  return 0;
}

int ledger_index_builder_start(IndexBuilder* builder) {
  // Starting an inline or already running builder does nothing and reports success. `thread` is
  // assigned and joined without a lock, so start and stop must not overlap.
  if (builder == nullptr || builder->async.load() == 0 || builder->running != 0) return 0;
  index_cold_writer_start(builder);
  builder->stop = 0;
  builder->live_threads.fetch_add(1);
  try {
    builder->thread = std::thread(indexer_main, builder);
  } catch (...) {
    builder->live_threads.fetch_sub(1);
    index_cold_writer_stop(builder);
    return -1;
  }
  builder->running = 1;
  return 0;
}

void ledger_index_builder_stop(IndexBuilder* builder) {
  if (builder == nullptr) return;
  if (builder->running != 0) {
    {
      std::lock_guard<std::mutex> guard(builder->mutex);
      // Written under the mutex so the indexer cannot test `stop`, miss the notify and then sleep
      // for good.
      builder->stop = 1;
    }
    builder->work_cond.notify_all();
    // Returns after indexer_shutdown has finished. The cold writer is stopped after this, since
    // the shutdown still hands spills to it.
    builder->thread.join();
    builder->running = 0;
  }
  index_cold_writer_stop(builder);
}

void ledger_index_builder_free(IndexBuilder* builder) {
  if (builder == nullptr) return;
  // The indexer must have ended before the gates, the ring and the lists it uses go away.
  ledger_index_builder_stop(builder);
  if (builder->inline_gate_ok != 0) pthread_rwlock_destroy(&builder->inline_gate);
  if (builder->publish_gate_ok != 0) pthread_rwlock_destroy(&builder->publish_gate);
  builder->inline_gate_ok = builder->publish_gate_ok = 0;
  index_cold_writer_destroy(builder->cold_writer);
  builder->cold_writer = nullptr;
  free(builder->ring);
  free(builder->gaps);
  free(builder->cover_segments);
  free(builder->cover_slots);
  builder->ring = nullptr;
  builder->gaps = nullptr;
  builder->cover_segments = nullptr;
  builder->cover_slots = nullptr;
  builder->ring_slots = builder->gap_capacity = builder->cover_count = 0;
  builder->async = 0;
}

int ledger_index_builder_is_async(const IndexBuilder* builder) {
  return builder != nullptr && builder->async.load() != 0 ? 1 : 0;
}

int32_t ledger_index_builder_live_threads(const IndexBuilder* builder) {
  return builder != nullptr ? builder->live_threads.load() : 0;
}

int ledger_index_builder_publish(IndexBuilder* builder, const TxnSegmentRecord* record, uint64_t segment_id,
                                 uint32_t slot, uint64_t cover_generation) {
  if (builder == nullptr || record == nullptr || builder->async.load() == 0) return 0;
  std::lock_guard<std::mutex> guard(builder->mutex);
  // A full ring diverts the event at once. As soon as there is room, new events use the ring again
  // even if older ones are still gap-listed, so filing order is not publishing order.
  if (builder->published - builder->consumed >= builder->ring_slots) {
    return publish_to_gap_locked(builder, txn_record_batch_seq(record), segment_id, slot, cover_generation);
  }
  IndexIntakeEvent& event = builder->ring[builder->published % builder->ring_slots];
  event.record = *record;
  event.segment_id = segment_id;
  event.slot = slot;
  event.cover_generation = cover_generation;
  builder->published++;
  // An event that fits ends the current overflow episode.
  builder->overflowing = 0;
  builder->intake_depth = builder->published - builder->consumed;
  builder->intake_high_water = std::max(builder->intake_high_water, builder->intake_depth);
  if (builder->indexer_waiting != 0) builder->work_cond.notify_one();
  builder->published_total.fetch_add(1);
  // The result is 1 whether the ring or the gap list took the event; 0 means it was not accepted.
  return 1;
}

uint64_t ledger_index_builder_cover_generation(IndexBuilder* builder) {
  return builder != nullptr ? builder->cover_generation.load() : 0;
}

// Inline writers share the read side of this gate and a rebuild takes the write side. Returns 1
// when the lock was taken; the result must go to inline_exit, which unlocks only for 1.
int ledger_index_builder_inline_enter(IndexBuilder* builder) {
  if (builder == nullptr || builder->async.load() != 0 || builder->inline_gate_ok == 0) return 0;
  // A waiting rebuild gets a head start, bounded so a committing thread is delayed at most about 20 ms.
  for (uint32_t i = 0; i < INLINE_BACKOFF_TRIES && builder->inline_intents.load() != 0; i++) {
    std::this_thread::sleep_for(INLINE_BACKOFF);
  }
  return pthread_rwlock_rdlock(&builder->inline_gate) == 0 ? 1 : 0;
}

void ledger_index_builder_inline_exit(IndexBuilder* builder, int taken) {
  if (builder != nullptr && taken == 1 && builder->inline_gate_ok != 0) pthread_rwlock_unlock(&builder->inline_gate);
}

void ledger_index_builder_inline_intent(IndexBuilder* builder, int on) {
  if (builder == nullptr) return;
  if (on != 0) {
    // A counter, so overlapping rebuilds can each announce themselves. Each `on` needs its `off`,
    // or inline writers keep paying the full backoff.
    builder->inline_intents.fetch_add(1);
  } else {
    builder->inline_intents.fetch_sub(1);
  }
}

int ledger_index_builder_inline_block(IndexBuilder* builder) {
  if (builder == nullptr || builder->async.load() != 0 || builder->inline_gate_ok == 0) return 0;
  return pthread_rwlock_wrlock(&builder->inline_gate) == 0 ? 1 : 0;
}

int ledger_index_builder_inline_tryblock(IndexBuilder* builder) {
  if (builder == nullptr || builder->async.load() != 0 || builder->inline_gate_ok == 0) return 0;
  // Three results: 1 is held, 0 means there is no gate to take, -1 means busy. inline_unblock
  // takes no such result, so call it only after a 1.
  return pthread_rwlock_trywrlock(&builder->inline_gate) == 0 ? 1 : -1;
}

void ledger_index_builder_inline_unblock(IndexBuilder* builder) {
  if (builder != nullptr && builder->inline_gate_ok != 0) pthread_rwlock_unlock(&builder->inline_gate);
}

int ledger_index_builder_publish_enter(IndexBuilder* builder) {
  // Unlike the inline gate, this one does not look at `async` and works in both modes.
  if (builder == nullptr || builder->publish_gate_ok == 0) return 0;
  return pthread_rwlock_rdlock(&builder->publish_gate) == 0 ? 1 : 0;
}

int ledger_index_builder_publish_tryenter(IndexBuilder* builder) {
  if (g_test_gate_held.load() != 0) return -1;
  if (builder == nullptr || builder->publish_gate_ok == 0) return 0;
  return pthread_rwlock_tryrdlock(&builder->publish_gate) == 0 ? 1 : -1;
}

void ledger_index_builder_publish_exit(IndexBuilder* builder, int taken) {
  if (builder != nullptr && taken == 1 && builder->publish_gate_ok != 0) {
    pthread_rwlock_unlock(&builder->publish_gate);
  }
}

int ledger_index_builder_rebuild_exclude(IndexBuilder* builder) {
  if (builder == nullptr || builder->publish_gate_ok == 0) return 0;
  // Waits until the publishers holding the read side have left.
  return pthread_rwlock_wrlock(&builder->publish_gate) == 0 ? 1 : 0;
}

void ledger_index_builder_rebuild_admit(IndexBuilder* builder, int taken) {
  // pthread_rwlock_unlock releases either side, so the exit path serves the writer as well.
  ledger_index_builder_publish_exit(builder, taken);
}

int ledger_index_builder_pause(IndexBuilder* builder, uint32_t timeout_ms, const std::atomic<uint8_t>* abort_flag) {
  if (builder == nullptr || builder->async.load() == 0) return 0;
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> guard(builder->mutex);
    // Events already taken from the ring must become durable; the rest stay queued. With 500
    // published and 480 consumed, the pause waits for durable_through to reach 480 and leaves 20
    // in the ring.
    target = builder->consumed;
    builder->paused = 1;
  }
  uint64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard<std::mutex> guard(builder->mutex);
      stopping = builder->stop != 0;
      if (!stopping && builder->durable_through.load() >= target && builder->replaying == 0) return 0;
    }
    // Tested after the success check, so a timeout of 0 still gets one look.
    if (stopping || (abort_flag != nullptr && abort_flag->load() != 0) || ledger_mono_ns() >= deadline) {
      // A failed pause leaves the indexer running; only a result of 0 needs a resume. `paused` is
      // a flag and not a count, so one resume ends any number of pauses.
      ledger_index_builder_resume(builder);
      return -1;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

void ledger_index_builder_resume(IndexBuilder* builder) {
  if (builder == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(builder->mutex);
    builder->paused = 0;
  }
  builder->work_cond.notify_all();
}

int ledger_index_builder_set_cover(IndexBuilder* builder, const uint64_t* segment_ids, const uint32_t* slots,
                                   uint32_t count) {
  if (builder == nullptr || (count != 0 && (segment_ids == nullptr || slots == nullptr))) return -1;
  // The new arrays are built outside the mutex. If an allocation fails, the cover in force is
  // unchanged.
  uint64_t* cover_segments = nullptr;
  uint32_t* cover_slots = nullptr;
  if (count != 0) {
    auto* pairs = new (std::nothrow) std::pair<uint64_t, uint32_t>[count];
    cover_segments = static_cast<uint64_t*>(malloc(size_t(count) * sizeof(uint64_t)));
    cover_slots = static_cast<uint32_t*>(malloc(size_t(count) * sizeof(uint32_t)));
    if (pairs == nullptr || cover_segments == nullptr || cover_slots == nullptr) {
      delete[] pairs;
      free(cover_segments);
      free(cover_slots);
      return -1;
    }
    for (uint32_t i = 0; i < count; i++)
      pairs[i] = {segment_ids[i], slots[i]};
    // Keeps each slot with its segment while ordering by segment, as covered_locked's search
    // requires.
    std::sort(pairs, pairs + count);
    for (uint32_t i = 0; i < count; i++) {
      cover_segments[i] = pairs[i].first;
      cover_slots[i] = pairs[i].second;
    }
    delete[] pairs;
  }
  {
    std::lock_guard<std::mutex> guard(builder->mutex);
    std::swap(builder->cover_segments, cover_segments);
    std::swap(builder->cover_slots, cover_slots);
    builder->cover_count = count;
    // fetch_add returns the old value: from 4, generation 5 comes into force, so events stamped 4
    // can be skipped and those stamped 5 are filed. Changing it in the same critical section as
    // the arrays keeps a drain from pairing one cover with another's generation.
    builder->cover_generation_in_force = builder->cover_generation.fetch_add(1) + 1;
  }
  // After the swap these hold the previous cover, freed once no one under the mutex can reach it.
  free(cover_segments);
  free(cover_slots);
  return 0;
}

void ledger_index_builder_end_cover(IndexBuilder* builder) {
  // Nothing to undo: only events published before the cover carry an older generation, and the rebuild indexed
  // those of them that it covers, so the cover stays in force until the next one replaces it.
  (void)builder;
}

int ledger_index_builder_wait_applied(IndexBuilder* builder, uint64_t seq, uint32_t timeout_ms) {
  // Without an indexer there is no backlog, so the wait succeeds at once.
  if (builder == nullptr || builder->async.load() == 0) return 1;
  uint64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(builder->mutex);
      if (applied_through_locked(builder, seq)) return 1;
    }
    if (ledger_mono_ns() >= deadline) return 0;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

int ledger_index_builder_wait_drained(IndexBuilder* builder, uint32_t timeout_ms) {
  if (g_test_never_drain.load() != 0) return 0;
  if (builder == nullptr || builder->async.load() == 0) return 1;
  uint64_t published = 0, gaps = 0;
  {
    std::lock_guard<std::mutex> guard(builder->mutex);
    // The goal is fixed at entry, so steady publishing cannot extend the wait.
    published = builder->published;
    gaps = builder->gap_recorded.load();
  }
  uint64_t deadline = deadline_after(timeout_ms);
  for (;;) {
    // Both the ring and the gap list must pass their goals. While the indexer is paused, events
    // still queued make this run into the deadline.
    if (builder->durable_through.load() >= published && builder->gap_processed.load() >= gaps) return 1;
    if (index_builder_stopping(builder) != 0 || ledger_mono_ns() >= deadline) return 0;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

void ledger_index_builder_test_hold_gate(int held) { g_test_gate_held.store(held != 0 ? 1 : 0); }
void ledger_index_builder_test_never_drain(int on) { g_test_never_drain.store(on != 0 ? 1 : 0); }
