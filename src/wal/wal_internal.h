// Private to the write-ahead log: the log's state (settings, lanes, segment slots, batch pool, counters) and
// the helpers shared by its source files (the frame writer, segment preparation, the back ends' writer-side
// calls, the io_uring state and the direct-I/O stage).
// Invariant: nothing outside src/wal (and its tests) includes this header; other folders reach the state only
// through the functions of wal.h.
// Callers: the files of src/wal and tests/wal only.
#pragma once

#include <errno.h>
#include <string.h>

#include <mutex>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

#define WAL_LOG(level, event, ...) ledger_log_message((level), "wal", (event), __VA_ARGS__)

// ---------------------------------------------------------------------------------------------------------
// Lane and log state.

struct WalSegmentSlot {
  uint64_t segment_id;
  uint64_t first_seq;    // 0 for a spare not yet activated
  uint64_t highest_seq;  // highest batch seq written into it since activation
  int32_t fd;            // -1 when closed
  uint32_t dio_fd_plus1; // O_DIRECT descriptor plus one, 0 when none
  uint64_t write_offset;
  uint64_t capacity;
  uint8_t sealed_inactive;
  uint8_t sealed_frames;
  uint8_t archived;
  uint8_t prev_last_valid;
  uint64_t prev_last_seq;
  uint64_t hole_first_seq;  // boot hole report: first seq of the hole before this segment, 0 = none
  uint64_t creation;
  uint64_t generation;  // raised when the slot is cut or reset
  uint32_t archive_generation;  // raised whenever the segment is rewound (archive copies of older content are stale)
  // Sealing: whether this process knows every seq sealed into the segment (it created the file) and the highest.
  uint8_t seal_known;
  uint64_t sealed_seq_high;
  char path[WAL_PATH_MAX];
};

// One segment copy for the archive thread (copied by value into the lane's queue).
struct WalArchiveJob {
  int32_t fd;
  uint64_t segment_id;
  uint64_t first_seq;
  uint64_t last_seq;
  uint32_t slot;
  uint8_t encrypted;
  uint32_t archive_generation;
  uint8_t chain_mode;
  uint8_t chain_start_known;
  uint8_t chain_end_known;
  uint64_t chain_start_seq;
  uint64_t chain_end_seq;
  uint8_t chain_start_head[32];
  uint8_t chain_end_head[32];
  char path[WAL_PATH_MAX];
};

constexpr uint32_t WAL_ARCHIVE_QUEUE_RING = 64;

// Per-lane archive queue: a bounded ring guarded by its mutex; the head job is the one being copied. The lane's
// failed latch is WalLane::archive_failed (set on the first failed copy, never cleared while the WAL is open).
struct WalArchiveQueue {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // signalled on every enqueue and every completion
  WalArchiveJob jobs[WAL_ARCHIVE_QUEUE_RING];
  uint32_t read_index;
  uint32_t write_index;
  uint32_t count;
  uint8_t uploading;   // the archive command runs for the head job
  pthread_t thread;
  uint8_t thread_started;
};

struct WalSeqIndexEntry {
  uint64_t seq;
  uint64_t file_offset;
  int32_t slot;
};

struct WalTermRun {
  uint64_t first_seq;
  uint64_t term;
  uint64_t delta;  // global seq minus batch seq
};

struct WalSyncRequest {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint32_t counter;
  int32_t fd;
  uint64_t target_seq;
};

struct WalDioStage;
struct WalIouring;
struct WalLane;

// Copies of recently written frames (direct I/O only), so lane readers need not go to the file.
struct WalFrameCacheEntry {
  uint64_t seq;
  uint64_t ring_pos;
  uint64_t generation;
  uint64_t segment_id;
  uint64_t file_offset;
  uint32_t size;  // header, payload and tag
  uint8_t sealed;
};
struct WalFrameCache {
  uint8_t* buf;
  uint64_t capacity;
  uint64_t head;  // bytes ever appended
  std::atomic<uint64_t> generation;
  WalFrameCacheEntry* entries;  // WAL_SEQ_INDEX_ENTRIES, by seq mod 65536
  WalLane* lane;
};

struct WalLane {
  WalState* wal;
  uint32_t index;
  // Segment ring, under the lane write lock.
  WalSegmentSlot slots[WAL_MAX_SEGMENTS];
  uint32_t seg_count;
  uint32_t active;
  uint64_t highest_id_seen;
  uint32_t hole_count;
  uint64_t last_hole_first;
  uint64_t last_hole_last;
  uint32_t unwritten_gaps;
  // Published for readers and metrics without the lane lock.
  std::atomic<uint64_t> active_segment_id;
  std::atomic<uint64_t> active_offset;
  // Frame building.
  uint8_t* frame_buf;
  uint32_t frame_buf_size;
  WalSeqIndexEntry* seq_index;
  // Term runs.
  WalTermRun runs[WAL_TERM_RUNS];
  uint32_t run_count;
  uint64_t run_last_written;
  std::atomic<uint64_t> run_version;
  // Writer.
  std::atomic<WalSubmitBatch*> stack;  // lock-free, newest first
  WalSubmitBatch* pending_head;        // owned by the writer, oldest first
  WalSubmitBatch* pending_tail;
  std::atomic<uint32_t> pending_count;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  std::atomic<uint8_t> writer_sleeping;
  std::atomic<uint8_t> inline_syncing;  // a submitter writes and syncs its own frame (single node, lane 0)
  pthread_rwlock_t write_lock;
  std::atomic<uint64_t> next_seq;  // last assigned seq
  std::atomic<uint64_t> last_written_seq;
  std::atomic<uint64_t> durable_seq;
  std::atomic<uint64_t> written_seq;
  std::atomic<uint32_t> last_write_status;
  pthread_t writer;
  uint8_t writer_started;
  // Quorum and rebase.
  std::atomic<uint64_t> rebase_generation;
  std::atomic<uint64_t> quorum_acked_seq;
  std::atomic<uint64_t> failed_kept_seq;
  // Asynchronous sync.
  WalSyncRequest sync_req;
  pthread_t sync_thread;
  uint8_t sync_started;
  // Direct I/O.
  WalDioStage* dio_stage;
  WalFrameCache* frame_cache;
  // Counters.
  std::atomic<uint64_t> submits;
  // Highest seq a leader's frames reached through follower append (raised by boot replay too).
  std::atomic<uint64_t> foreign_written_through;
  // Durable-tail reads that saw the term-run table change under them.
  std::atomic<uint64_t> durable_tail_retries;
  // Hash chain: head and seq change under chain_version (odd while changing); the ring keeps recent heads.
  uint8_t chain_head[32];
  uint64_t chain_seq;
  std::atomic<uint8_t> chain_known;
  std::atomic<uint64_t> chain_version;
  struct WalChainRingEntry* chain_ring;
  // Reclaim.
  std::atomic<uint64_t> reclaimed_through;
  uint64_t reclaim_last_hash, reclaim_last_ns, reclaim_unchanged;
  std::atomic<uint8_t> archive_failed;  // the lane's archive copy failed (set by the archive)
  WalArchiveQueue archive_queue;
  // Truncation generation (raised by every suffix truncation and reset) and the replica profile's inputs.
  std::atomic<uint64_t> truncation_generation;
  // Lane readers (cursors and fetch).
  std::atomic<uint64_t> cursor_index_opens, cursor_scan_opens, cache_hits, cache_misses, fetch_beyond_tip;
  std::atomic<uint64_t> fetch_lock_waits, fetch_lock_wait_ns, fetch_lock_wait_max_ns, fetch_lock_held_ns;
  std::atomic<uint64_t> fetch_index_hits, fetch_index_misses, fetch_near_hits, headers_scanned;
};

struct WalCounters {
  std::atomic<uint64_t> appends, items, bytes, fsync_alerts, write_errors, disk_full, eio;
  std::atomic<uint64_t> wait_ns, wait_count, groups, grouped_batches, largest_group;
  std::atomic<uint64_t> linger_ns, writer_busy_ns, writer_loops, unhealthy_naps;
  std::atomic<uint64_t> term_refused, oversize_refused, capacity_refused, rollover_failures;
  std::atomic<uint64_t> ring_compactions, iouring_fallbacks, record_not_durable, failed_kept_reports;
  std::atomic<uint64_t> wasted_global_seqs, late_batches_failed, sync_errors;
  // Bounded looks that passed wal_write_timeout_us before their batch was done; cut-backs after a failed sync that
  // failed.
  std::atomic<uint64_t> write_timeouts, cutback_failures;
  // Follower appends: calls, and the time spent waiting for the write lock, writing, syncing and recording.
  std::atomic<uint64_t> replica_calls, replica_wrlock_ns, replica_write_ns, replica_seg_sync_ns, replica_synced_rec_ns;
  std::atomic<uint64_t> dio_writes, dio_bytes, dio_tail_rewrites, dio_tail_rewrite_bytes, dio_buffered_tail_bytes;
  // Archive: archived, bytes, failures, in flight, most in flight, back-pressure waits and time-outs,
  // superseded, retracted, pruned, jobs re-slotted by a ring compaction.
  std::atomic<uint64_t> archived, archived_bytes, archive_failures, archive_inflight, archive_inflight_max;
  std::atomic<uint64_t> archive_bp_waits, archive_bp_timeouts, archive_superseded, archive_retracted;
  std::atomic<uint64_t> archive_pruned, archive_reslotted;
  // Follower append.
  std::atomic<uint64_t> replica_frames, replica_items, replica_failures;
};

// Seq ranges a truncation removed although the engine had already applied them.
constexpr uint32_t WAL_STRANDED_RANGES = 8;
struct WalStrandedRange {
  uint64_t low;
  uint64_t high;
};

struct WalLatencyHistogram {
  std::atomic<uint64_t> buckets[WAL_LATENCY_BUCKETS];
  std::atomic<uint64_t> total_ns;
  std::atomic<uint64_t> max_ns;
};

struct WalState {
  // Settings, fixed from wal_open to wal_shutdown.
  char dir[WAL_DIR_MAX];
  uint32_t lane_count;
  uint64_t segment_bytes;
  uint32_t segment_count;
  uint32_t pinned_segments;
  uint32_t group_max_batches;
  uint64_t group_flush_ns;
  uint32_t group_early_flush;
  uint32_t fsync_timeout_us;
  uint32_t write_timeout_us;  // wal_write_timeout_us; 0 means no limit
  uint32_t max_payload;
  uint32_t pool_size;
  uint8_t single_node;
  uint8_t backend_requested;
  uint8_t backend_effective;
  uint8_t backend_fallback;
  uint32_t iouring_depth;
  uint8_t async_flush;
  uint8_t dio_requested;
  uint64_t frame_cache_bytes;
  uint8_t encryption;
  StorageSeal seal;  // this WAL's key, held while encryption is on
  uint8_t csw_probe;
  uint32_t chain_mode;
  uint8_t archive_enabled;
  uint8_t archive_fail_closed;
  char archive_dir[WAL_DIR_MAX];
  uint32_t archive_backlog_bound;
  uint32_t archive_backpressure_timeout_ms;
  uint64_t archive_pace_bytes;
  uint64_t archive_pace_ns;
  uint32_t archive_retention_hours;
  uint64_t archive_max_bytes;
  char archive_command[512];
  std::atomic<uint8_t> archive_stop;
  std::atomic<uint64_t> archive_copy_attempts;

  // WAL-wide state.
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> unhealthy;
  std::atomic<uint32_t> unhealthy_status;
  std::atomic<uint8_t> threads_started;
  std::atomic<int64_t> local_open_term;
  std::atomic<uint64_t> closed_through;
  std::atomic<uint64_t> slot_generation;
  std::atomic<uint64_t> layout_epoch;  // wal_layout_epoch: bumped at every ring move
  std::atomic<uint64_t> creation_counter;

  // Installed by other subsystems.
  WalReplicationFn replication_fn;
  void* replication_ctx;
  WalFailedKeptFn failed_kept_fn;
  void* failed_kept_ctx;
  WalStrandHookFn strand_fn;
  void* strand_ctx;
  // Several lanes: hands out the global seq of a frame that has none, under the lane's write lock, so that
  // along every lane the global seq rises with the batch seq.
  WalGlobalSeqFn global_seq_fn;
  void* global_seq_ctx;
  const std::atomic<uint64_t>* applied_seq;
  std::atomic<uint32_t> replication_limit;
  std::atomic<uint8_t> capacity_latch;
  uint8_t halt_on_stranded;

  // Held by one segment reclaim at a time, so two callers never walk the same lane's slots together.
  std::mutex reclaim_mutex;
  // Held over a whole quorum fail-stop recovery: it answers waiters and clears the latch after it lets the lane's
  // write lock go, and a second recovery in that window would re-latch the WAL the first one had just healed.
  std::mutex failstop_recover_mutex;
  // Held over every read-modify-write of this WAL's chain_base.dat.
  pthread_mutex_t chain_base_lock = PTHREAD_MUTEX_INITIALIZER;

  // Synced-through record.
  pthread_mutex_t synced_mutex;
  uint64_t synced[WAL_MAX_LANES];
  uint64_t synced_floor[WAL_MAX_LANES];
  uint64_t synced_hold[WAL_MAX_LANES];
  int32_t synced_fd;  // the WAL directory, kept open for the record's replace-and-rename writes

  // Config-frame log.
  pthread_mutex_t cfglog_mutex;
  WalConfigLogEntry* cfglog;
  uint32_t cfglog_count;
  uint32_t cfglog_capacity;
  uint64_t cfglog_generation;
  uint8_t cfglog_on;

  // Batch pool.
  WalSubmitBatch* pool_records;
  uint8_t* pool_payload;
  size_t pool_payload_bytes;
  pthread_mutex_t pool_lock;
  pthread_cond_t pool_cond;
  WalSubmitBatch* pool_free;
  std::atomic<uint32_t> pool_waiters;
  std::atomic<WalSubmitBatch*> pool_cache[WAL_POOL_CACHE_SLOTS];
  std::atomic<uint32_t> batches_out;  // taken from the pool and not given back
  uint8_t pool_ready;

  // In-flight table (clustered).
  WalSubmitBatch** inflight;
  uint32_t inflight_size;
  pthread_mutex_t inflight_lock;

  WalLane lanes[WAL_MAX_LANES];

  // io_uring back end.
  WalIouring* iouring;
  std::atomic<uint8_t> iouring_degraded;

  // Direct I/O.
  std::atomic<uint8_t> dio_active;
  uint8_t dio_mode;
  uint8_t dio_fallback;
  uint32_t dio_align;
  uint32_t dio_buf_align;

  // Hash chain pause watch (lane 0), in ms.
  std::atomic<uint64_t> chain_pause_start_ms;
  std::atomic<uint64_t> chain_pause_warned_ms;

  // Boot replay.
  std::atomic<uint64_t> replay_commit_floor;  // global seq set by the recovery before a boot replay; 0 = none
  std::atomic<uint64_t> replay_span_floor;    // frames above it are counted on disk; 0 = no count
  std::atomic<uint64_t> frames_on_disk;
  std::atomic<uint64_t> replay_frames_skipped;
  char halt_reason[384];

  // Suffix truncation bookkeeping.
  std::atomic<uint64_t> trunc_last_from;
  std::atomic<uint64_t> trunc_total;
  std::atomic_flag stranded_spin = ATOMIC_FLAG_INIT;
  WalStrandedRange stranded[WAL_STRANDED_RANGES];
  uint32_t stranded_count;

  WalCounters counters;
  WalLatencyHistogram sync_latency, write_latency;
  std::atomic<uint64_t> write_slow, write_slow_inv, write_slow_vol, write_slow_preempted;
};

// Functions over the state's internal parts.
// A copy of a cached frame's bytes (caller holds the lane lock for reading), or nothing; see the rules in the
// implementation; wal_fc_open (wal.h) opens such a copy.
uint8_t* wal_fc_copy_at_locked(WalFrameCache* ring, uint64_t seq, uint64_t segment_id, uint64_t offset,
                               uint32_t* out_size, uint64_t* out_segment_id, uint8_t* out_sealed);
// Records a frame just written (the lane write lock is held); raises nothing.
void wal_fc_note(WalFrameCache* ring, uint64_t seq, uint64_t segment_id, uint64_t file_offset, const uint8_t* bytes,
                 uint32_t size, int sealed);
// Makes every copy of the lane dead at once (a slot was cut or reset).
void wal_fc_bump_generation(WalFrameCache* ring);
int wal_reset_segment_file(WalState* wal, WalSegmentSlot* slot, uint64_t first_seq, int inactive);
// The lane's append lock is held; nothing happens with the chain off or the lane paused.
void wal_chain_advance_locked(WalState* wal, WalLane* lane, const WalFrameHeader* header, const uint8_t* payload,
                              uint32_t payload_len);
// Fills a job for the segment in `slot` (first seq from its header, last seq = next seq - 1).
void wal_archive_job_from_segment(WalState* wal, uint32_t lane, WalArchiveJob* out, const WalSegmentSlot* slot,
                                  const WalSegmentHeader* header, uint64_t next_seq, uint32_t slot_index);
// Appends a copy under the lane's queue mutex: 0, or -1 with EIO (lane's archive failed) or EAGAIN (full).
int wal_archive_enqueue_locked(WalState* wal, uint32_t lane, const WalArchiveJob* job);
void* wal_archive_thread_fn(void* lane_context);
// 0 published (or archiving off), 1 superseded by a rewind, -1 with errno.
int wal_archive_copy_job(WalState* wal, uint32_t lane, const WalArchiveJob* job);

inline uint32_t wal_tag_len(int sealed) { return sealed ? WAL_SEAL_TAG_BYTES : 0; }
inline bool wal_is_stopping(const WalState* wal) { return wal->stop.load(std::memory_order_acquire) != 0; }
inline bool wal_is_unhealthy(const WalState* wal) { return wal->unhealthy.load(std::memory_order_acquire) != 0; }
// Whether a lone submitter on this lane writes and syncs its own frame (lane 0 of a single node, syncs awaited).
inline bool wal_lane_writes_inline(const WalState* wal, uint32_t lane) {
  return wal->single_node && !wal->async_flush && lane == 0;
}
inline uint32_t wal_latched_status(const WalState* wal) {
  uint32_t s = wal->unhealthy_status.load(std::memory_order_acquire);
  return s != 0 ? s : ERR_DISK_WRITE;
}
// Raises an atomic to v if v is higher (never lowers).
inline void wal_atomic_raise(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_acquire);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
  }
}

// Sentinel left on a lane's submission stack once shutdown closed it: a later push is refused.
inline WalSubmitBatch* wal_stack_closed() { return reinterpret_cast<WalSubmitBatch*>(uintptr_t(1)); }

// Frame writer and segments (wal_segment.cpp).
int64_t frame_write(WalState* wal, uint64_t seq, uint64_t global_seq, uint32_t lane, uint8_t frame_type,
                    int32_t ledger_id, uint32_t count, uint64_t term, const uint8_t* payload, uint32_t payload_len);
int seg_prepare_file(WalState* wal, uint32_t lane, uint64_t segment_id, uint64_t first_seq, uint32_t slot);
int seg_ensure_spares(WalState* wal, uint32_t lane, uint64_t seq_hint);
int seg_precreate_slots(WalState* wal, uint32_t lane, uint64_t first_id, uint32_t n, uint64_t first_seq);
uint32_t seg_compact_ring_locked(WalState* wal, uint32_t lane);
uint64_t wal_roll_threshold(const WalState* wal);
void wal_lane_publish_active(WalLane* lane);
// Highest batch seq of `lane` among a segment's frames, walking headers from offset 64 up to its write offset:
// the walk stops at the first header that cannot be read or does not decode (a torn or damaged tail), so it
// names the last frame of the readable prefix; 0 when there is none. Used by the roll (the next segment's link)
// and by the open (holes between segments).
uint64_t wal_segment_last_seq(const WalSegmentSlot& slot, uint32_t lane);

// fdatasync of one of the lane's segments (lane write lock held).
inline int wal_lane_fdatasync(WalLane* lane, int fd, uint64_t* elapsed_ns) {
  return wal_fdatasync_checked(lane->wal, fd, elapsed_ns);
}

// Writer (wal_writer.cpp).
void* wal_writer_thread(void* lane_context);
void wal_fail_batch(WalState* wal, WalSubmitBatch* batch, uint32_t status);
void wal_fail_run(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last, uint32_t status);
void wal_note_append(WalState* wal, WalSubmitBatch* batch);
// Completes a durable run as wal_complete_durable_group does; the replication callback only when `call_back`.
void wal_complete_group(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last, uint64_t now_ns,
                        bool call_back);
// The WAL's last touch of a batch whose waiter gave up: the batch goes back to its caller, or to the pool when
// the caller already freed it. Called after the batch lock was released.
void wal_batch_let_go(WalState* wal, WalSubmitBatch* batch);

// Lowers the lane's failed-kept seq to seq (0 counts as unset): the lowest frame kept under failed callers.
inline void wal_lane_lower_failed_kept(WalLane* lane, uint64_t seq) {
  uint64_t cur = lane->failed_kept_seq.load();
  while ((cur == 0 || cur > seq) && !lane->failed_kept_seq.compare_exchange_weak(cur, seq)) {
  }
}

// Back ends (wal_durable.cpp).
void* wal_sync_thread_fn(void* lane_context);
// Frames stay in the log although their callers were failed: lowers the lane's failed-kept seq to `seq`, counts
// it and tells the installed failed-kept hook. Nothing for seq 0.
void wal_report_failed_kept(WalState* wal, uint32_t lane, uint64_t seq, const char* reason);
// Lowest batch seq of a run, no-op frames left out; 0 when none.
uint64_t wal_run_lowest_data_seq(const WalSubmitBatch* first, const WalSubmitBatch* last);
int wal_iouring_setup(WalState* wal);
void wal_iouring_teardown(WalState* wal);
// 0 when the group was handed to the ring; 1 when the caller must sync it itself (blocking path taken after
// the lane's in-flight syncs drained); -1 when the group was failed.
int wal_iouring_submit_group(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last,
                             uint64_t last_seq, uint32_t slot, uint64_t start_offset, int fd, uint64_t end_offset);
void wal_iouring_drain_lane(WalState* wal, uint32_t lane, int wait);
void wal_iouring_drain_all(WalState* wal);

// Direct I/O (wal_dio.cpp).
void wal_dio_probe(WalState* wal);
void wal_dio_free(WalState* wal);
void wal_dio_free_lane(WalState* wal, uint32_t lane);
void wal_fc_free(WalState* wal, uint32_t lane);
// Stages one built frame at the lane's write offset and flushes it unless the writer flushes at group end.
int wal_dio_stage_prepare(WalState* wal, uint32_t lane, uint64_t aligned, uint8_t** out_buf);
int wal_dio_stage_commit(WalState* wal, uint32_t lane, uint64_t aligned, int flush_now);
int wal_dio_has_staged(WalState* wal, uint32_t lane);
// While set, staged frames wait for the writer's flush at the end of its group.
void wal_dio_set_defer(WalState* wal, uint32_t lane, int defer);
// 1 when a frame of `aligned` bytes still fits behind the stage's staged end (or the lane stages nothing).
int wal_dio_stage_fits(WalState* wal, uint32_t lane, uint64_t aligned);

// Test seams (wal_seams.cpp): a slow or hung device at each segment sync, a hung frame write or stage flush,
// held io_uring completions.
void wal_test_sync_stall(void);
void wal_test_write_stall(void);
bool wal_test_completions_held(void);

// Metrics (wal_metrics.cpp): per-thread context-switch read.
int wal_read_thread_csw(uint64_t* involuntary, uint64_t* voluntary);

// Gives a frame written at lane seq `seq` its global seq (the source's on several lanes, else the lane seq) unless
// it already has one; the lane's write lock is held. Answers 1 when the source handed one out.
int wal_assign_global_seq(WalState* wal, WalSubmitBatch* b, uint64_t seq);
// Term-run table (wal_segment.cpp): notes (batch seq, global seq, term) for the lane; writer or boot replay.
void wal_term_run_note(WalLane* lane, uint64_t seq, uint64_t global_seq, uint64_t term);
// 1 when the WAL holds the storage key (frames it writes are sealed).
bool wal_holds_key(const WalState* wal);
// Config-frame tracker: drops a lane's tracked frames at or above `seq`; raises the generation when any went.
void wal_cfglog_drop_from(WalState* wal, uint32_t lane, uint64_t seq);

// Hash chain (wal_chain.cpp): ring allocation at open (-1 when memory is short) and release.
int wal_chain_alloc(WalState* wal);
void wal_chain_free(WalState* wal);
// Boot replay hands each delivered frame to the chain; the first frame of a lane must follow the chain's seq,
// else the lane's chain pauses (it was not seeded for where replay starts).
void wal_chain_replay_frame(WalState* wal, uint32_t lane, const uint8_t header[WAL_FRAME_HEADER_SIZE],
                            const uint8_t* payload, uint32_t payload_len, bool first_of_lane);

// Archive (wal_archive.cpp).
int wal_archive_start(WalState* wal);
void wal_archive_stop(WalState* wal);
// Seal-time hand-off of the segment in `slot` (lane write lock held; next_seq opens the next segment): waits
// for queue space as configured. 0 queued (or archiving off / fail-open failure), -1 with errno.
int wal_archive_hand_off(WalState* wal, uint32_t lane, uint32_t slot, uint64_t next_seq);
// Reclaim's enqueue of a sealed segment (no waiting): 0 queued, -1 with errno (EAGAIN full, EIO failed).
int wal_archive_enqueue_slot(WalState* wal, uint32_t lane, uint32_t slot, uint64_t last_seq);
// Under the queue mutex: 1 when a job for the segment is queued; *failed and *archived report the lane's latch
// and the slot's archived flag.
int wal_archive_probe(WalState* wal, uint32_t lane, uint32_t slot, int* failed, int* archived);
// One slot rewound (truncation, boot cut or reset): see wal_segment_archive_rewound.
void wal_archive_note_rewound(WalState* wal, uint32_t lane, uint32_t slot);
// Ring compaction: leading slots named by queued jobs stay (pinned); returns how many leading free slots may go.
uint32_t wal_archive_free_leading_locked(WalState* wal, uint32_t lane, uint32_t run);
// After a compaction moved slots down by `run`, queued jobs follow them.
void wal_archive_reslot_locked(WalState* wal, uint32_t lane, uint32_t run);

// Synced-through record lowered by a cut (truncation to kept_through, or reset to that snapshot seq): the
// advanced floor drops to it, the record to the larger of it and the hold. 0, or -1 when the write failed.
int wal_synced_record_lower_for_cut(WalState* wal, uint32_t lane, uint64_t kept_through);
// Fails the lane's in-flight batches with seq >= from_seq with `status`; a failed batch (not a no-op) below a
// non-zero kept_below keeps its frame and lowers the lane's failed-kept seq. Returns how many were failed.
uint32_t wal_inflight_fail_lane(WalState* wal, uint32_t lane, uint64_t from_seq, uint32_t status, uint64_t kept_below);
