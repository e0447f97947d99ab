// Private to the write-ahead log: helpers shared by its source files (little-endian access, the frame writer,
// segment preparation, the back ends' writer-side calls, the io_uring state and the direct-I/O stage).
// Invariant: nothing outside src/wal includes this header.
// Callers: the files of src/wal only.
#pragma once

#include <errno.h>
#include <string.h>

#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

#define WAL_LOG(level, event, ...) ledger_log_message((level), "wal", (event), __VA_ARGS__)

inline uint32_t wal_tag_len(int sealed) { return sealed ? WAL_SEAL_TAG_BYTES : 0; }
inline bool wal_is_stopping(const WalState* wal) { return wal->stop.load(std::memory_order_acquire) != 0; }
inline bool wal_is_unhealthy(const WalState* wal) { return wal->unhealthy.load(std::memory_order_acquire) != 0; }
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

// Write time-out. The lane's write-lock holder brackets each device call (write, flush, sync, cut-back) so that
// waiters can measure how long it has been running; a nested call keeps the outer start.
inline uint64_t wal_io_begin(WalLane* lane) {
  uint64_t outer = lane->io_since_ns.load(std::memory_order_relaxed);
  if (outer == 0) lane->io_since_ns.store(ledger_mono_ns(), std::memory_order_release);
  return outer;
}
inline void wal_io_end(WalLane* lane, uint64_t outer) {
  if (outer == 0) lane->io_since_ns.store(0, std::memory_order_release);
}
// Before reporting a written group durable, the writer claims the lane: false when a waiter of the lane gave up
// on a device call meanwhile (the group must then be failed, wal_fail_timed_out_group). Paired with the waiter's
// flag-then-look in wal_wait, so one of the two always sees the other. Nothing between claim and unclaim may
// touch the device: waiters wait for the unclaim.
inline bool wal_lane_claim(WalLane* lane) {
  lane->completing.fetch_add(1, std::memory_order_seq_cst);
  if (lane->write_timed_out.load(std::memory_order_seq_cst) == 0) return true;
  lane->completing.fetch_sub(1, std::memory_order_release);
  return false;
}
inline void wal_lane_unclaim(WalLane* lane) { lane->completing.fetch_sub(1, std::memory_order_release); }
// fdatasync of one of the lane's segments, timed for waiters (lane write lock held).
inline int wal_lane_fdatasync(WalLane* lane, int fd, uint64_t* elapsed_ns) {
  uint64_t outer = wal_io_begin(lane);
  int rc = wal_fdatasync_checked(fd, elapsed_ns);
  int err = errno;
  wal_io_end(lane, outer);
  errno = err;
  return rc;
}

// Writer (wal_writer.cpp).
void* wal_writer_thread(void* lane_context);
void wal_fail_batch(WalState* wal, WalSubmitBatch* batch, uint32_t status);
void wal_fail_run(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last, uint32_t status);
void wal_note_append(WalState* wal, WalSubmitBatch* batch);
// A written group that may not be reported durable because a waiter gave up on it: cut back, the synced-through
// record lowered to match, the seqs given back, every batch answered ERR_WAL_TIMEOUT. Lane write lock held.
void wal_fail_timed_out_group(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last,
                              uint32_t slot, uint64_t offset);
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
