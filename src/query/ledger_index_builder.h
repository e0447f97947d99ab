// The index builder: where filing into the three query indexes happens (inline on the committing thread, or on
// the "odb-indexer" thread fed by an intake ring with an overflow-gap list that is replayed from the segments),
// the "odb-icold" cold writer that makes evicted references durable in the cold tier, the rebuild machinery
// (pause, cover, publish and inline gates) and the waits checkpoints and reads use.
// Invariant: the append path never blocks on the indexer: a full ring degrades to the gap list, a full gap list
// loses the event and the caller asks for a repair; an event a rebuild's cover already indexed is skipped;
// durable_through never passes an event whose evicted references are not durable (or given up) in the cold tier.
// Callers: the query append path (publish, inline gate), the query-index rebuild, checkpoints (publish gate,
// drains, cold flush), reads (wait_applied), engine open and shutdown.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/ledger_segment.h"

struct LedgerEngine;
struct AccountHistoryRef;
struct TimestampRef;
struct FacetTimeRef;

struct IndexIntakeEvent {
  TxnSegmentRecord record;
  uint64_t segment_id;
  uint32_t slot;
  uint64_t cover_generation;
};

struct IndexGapEntry {
  uint64_t segment_id;
  uint64_t cover_generation;
  uint64_t min_batch_seq;
  uint32_t next_slot;
  uint32_t last_slot;
};

struct IndexSpillBatch {
  AccountHistoryRef* ah = nullptr;
  uint32_t ah_count = 0;
  TimestampRef* ts = nullptr;
  uint32_t ts_count = 0;
  FacetTimeRef* ft = nullptr;
  uint32_t ft_count = 0;
  uint64_t through = 0;
  uint64_t serial = 0;
};

constexpr uint32_t INDEX_COLD_QUEUE_SLOTS = 64;

struct IndexBuilder;

struct IndexColdWriter {
  IndexBuilder* builder = nullptr;
  IndexSpillBatch queue[INDEX_COLD_QUEUE_SLOTS];
  uint64_t head = 0;
  uint64_t tail = 0;
  uint64_t queued_bytes = 0;
  uint64_t budget_bytes = 0;
  IndexSpillBatch staging;
  uint32_t staged = 0;
  uint64_t merging = 0;  // 1 + the queue slot a producer merges into; 0 = none
  std::mutex mutex;
  std::condition_variable work_cond;
  std::condition_variable progress_cond;
  std::thread thread;
  uint32_t running = 0;
  uint32_t stop = 0;
};

struct IndexBuilder {
  LedgerEngine* engine = nullptr;
  IndexIntakeEvent* ring = nullptr;
  uint32_t ring_slots = 0;
  uint64_t published = 0;
  uint64_t consumed = 0;
  std::mutex mutex;
  std::condition_variable work_cond;
  uint32_t indexer_waiting = 0;
  uint32_t running = 0;
  uint32_t stop = 0;
  std::atomic<uint32_t> async{0};
  std::atomic<uint64_t> applied_max_seq{0};
  std::atomic<uint64_t> durable_through{0};
  uint64_t* cover_segments = nullptr;
  uint32_t* cover_slots = nullptr;
  uint32_t cover_count = 0;
  uint32_t paused = 0;
  uint64_t cover_generation_in_force = 0;
  std::atomic<uint64_t> cover_generation{0};
  std::atomic<uint64_t> covered_skipped{0};
  pthread_rwlock_t inline_gate;
  uint8_t inline_gate_ok = 0;
  std::atomic<int32_t> inline_intents{0};
  pthread_rwlock_t publish_gate;
  uint8_t publish_gate_ok = 0;
  std::atomic<uint64_t> published_total{0};
  std::atomic<uint64_t> intake_dropped{0};
  uint64_t intake_depth = 0;
  uint64_t intake_high_water = 0;
  IndexGapEntry* gaps = nullptr;
  uint32_t gap_capacity = 0;
  uint64_t gap_head = 0;
  uint64_t gap_tail = 0;
  std::atomic<uint64_t> gap_recorded{0};
  std::atomic<uint64_t> gap_processed{0};
  std::atomic<uint64_t> gap_applied{0};
  std::atomic<uint64_t> gap_covered{0};
  std::atomic<uint64_t> intake_lost{0};
  uint32_t replaying = 0;
  uint64_t replay_min_seq = ~uint64_t(0);
  uint64_t drop_episodes = 0;
  uint64_t drop_first_unix_ms = 0;
  uint64_t drop_last_unix_ms = 0;
  uint32_t overflowing = 0;
  std::atomic<uint64_t> apply_ns{0};
  std::atomic<uint64_t> spill_ns{0};
  std::atomic<uint64_t> compact_ns{0};
  std::atomic<uint64_t> gap_ns{0};
  std::atomic<uint64_t> iter_ns_max{0};
  std::atomic<uint64_t> compact_ns_max{0};
  IndexColdWriter* cold_writer = nullptr;
  uint64_t cold_queue_high_water = 0;
  uint64_t cold_queue_bytes_high_water = 0;
  std::atomic<uint32_t> spill_busy{0};
  std::atomic<uint64_t> spill_serial{0};
  std::atomic<uint64_t> spill_serial_staged{0};
  std::atomic<uint64_t> spill_serial_durable{0};
  std::atomic<uint64_t> cold_waits{0};
  std::atomic<uint64_t> cold_wait_ns{0};
  std::atomic<uint64_t> spill_ticks{0};  // spill writes with a compaction tick
  std::atomic<int32_t> live_threads{0};  // the indexer, from its start until its main returns
  std::thread thread;
};

// The engine's builder (never null for an engine).
IndexBuilder* ledger_index_builder_of(LedgerEngine* engine);

int ledger_index_builder_init(IndexBuilder* builder, LedgerEngine* engine, uint32_t ring_slots, uint32_t threads);
int ledger_index_builder_start(IndexBuilder* builder);
// Stops and joins the indexer, then the cold writer; a null or never started builder is ignored.
void ledger_index_builder_stop(IndexBuilder* builder);
// Frees what init allocated (the indexer must be stopped first); a null builder is ignored.
void ledger_index_builder_free(IndexBuilder* builder);
// 1 when asynchronous filing runs (the intake ring exists), else 0.
int ledger_index_builder_is_async(const IndexBuilder* builder);
// Indexer threads of the builder started and not yet returned (0 or 1).
int32_t ledger_index_builder_live_threads(const IndexBuilder* builder);

// 1 when the event is in the ring or the gap list, 0 when lost (and without asynchronous filing).
int ledger_index_builder_publish(IndexBuilder* builder, const TxnSegmentRecord* record, uint64_t segment_id,
                                 uint32_t slot, uint64_t cover_generation);
uint64_t ledger_index_builder_cover_generation(IndexBuilder* builder);

// Inline gate: taken shared by inline filing, exclusively by a rebuild.
int ledger_index_builder_inline_enter(IndexBuilder* builder);
void ledger_index_builder_inline_exit(IndexBuilder* builder, int taken);
void ledger_index_builder_inline_intent(IndexBuilder* builder, int on);
int ledger_index_builder_inline_block(IndexBuilder* builder);
int ledger_index_builder_inline_tryblock(IndexBuilder* builder);
void ledger_index_builder_inline_unblock(IndexBuilder* builder);
// Publish gate: taken shared by query-index checkpoints, exclusively by a rebuild.
int ledger_index_builder_publish_enter(IndexBuilder* builder);
int ledger_index_builder_publish_tryenter(IndexBuilder* builder);
void ledger_index_builder_publish_exit(IndexBuilder* builder, int taken);
int ledger_index_builder_rebuild_exclude(IndexBuilder* builder);
void ledger_index_builder_rebuild_admit(IndexBuilder* builder, int taken);

// Rebuild fencing.
int ledger_index_builder_pause(IndexBuilder* builder, uint32_t timeout_ms, const std::atomic<uint8_t>* abort_flag);
void ledger_index_builder_resume(IndexBuilder* builder);
int ledger_index_builder_set_cover(IndexBuilder* builder, const uint64_t* segment_ids, const uint32_t* slots,
                                   uint32_t count);
void ledger_index_builder_end_cover(IndexBuilder* builder);

// Waits (polling every 200 microseconds).
int ledger_index_builder_wait_applied(IndexBuilder* builder, uint64_t seq, uint32_t timeout_ms);
int ledger_index_builder_wait_drained(IndexBuilder* builder, uint32_t timeout_ms);
uint64_t ledger_index_builder_cold_queue_depth(IndexBuilder* builder);
uint64_t ledger_index_cold_queue_bytes_for(uint64_t bytes);
// 1 when every reference evicted so far is durable in the cold tier (at once when the tier is off), 0 on timeout.
int ledger_index_builder_cold_flush_through(LedgerEngine* engine, uint32_t timeout_ms, int inline_flush);
// Takes the three spill lists and writes them to the cold tier on this thread, with a compaction tick.
void engine_flush_index_spill(LedgerEngine* engine);

// Test seams, off by default: a rebuild holds the publish gate; the indexer never drains.
void ledger_index_builder_test_hold_gate(int held);
void ledger_index_builder_test_never_drain(int on);
