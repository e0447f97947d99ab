// Durability back ends: the checked fdatasync every segment sync goes through, the cut-back after a failed
// sync, the asynchronous per-lane sync thread, and the io_uring back end with in-order retirement per lane.
// Invariant: a lane's groups are reported durable strictly in seq order, and nothing after a failed or timed-out
// group of the lane is ever reported durable; every failed sync latches the WAL unhealthy with ERR_DISK_WRITE;
// frames a failed cut-back leaves under failed callers are reported kept.
// Callers: the lane writer, the frame writer's roll, the inline submit, shutdown.
#include <errno.h>
#include <liburing.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "foundation/ledger_durable.h"
#include "wal/wal_internal.h"

// Set around the observer's AFTER call in wal_iouring_sync_done to the end offset the finished
// sync covers; -1 means no bound. Thread-local, because the observer runs on the thread that reaps
// and must not see the bound of another.
thread_local std::atomic<int64_t> g_ledger_sync_after_bound{-1};

// One group whose fdatasync was handed to the ring. The record's index travels as the completion's
// user data, so a record must not be reused while its completion is outstanding. abandoned marks a
// group whose batches have already been answered and which waits only for that completion.
// start_offset is where a failure cuts the segment back to.
struct WalIouringSync {
  WalSubmitBatch* first;
  WalSubmitBatch* last;
  uint64_t seq;
  uint64_t submit_ns;
  uint32_t lane;
  uint32_t slot;
  uint64_t start_offset;
  int32_t fd;
  uint64_t end_offset;
  uint32_t in_use, completed, failed, abandoned;
};

// The mutex covers the ring, the records and the two work arrays. Those arrays are allocated once
// at setup, so retirement needs no memory and cannot fail for lack of it. inflight counts the
// records in use, completed but unretired ones included.
struct WalIouring {
  struct io_uring ring;
  uint32_t capacity;
  uint32_t inflight;
  pthread_mutex_t mutex;
  WalIouringSync* records;
  WalRetireCandidate* scratch;
  WalRetireAction* actions;
};

// The latency is recorded for failed syncs as well. errno is saved right after the sync and put
// back last, since callers test it for the cause.
int wal_fdatasync_checked(WalState* wal, int fd, uint64_t* elapsed_ns) {
  uint64_t t0 = ledger_mono_ns();
  wal_test_sync_stall();
  int rc = ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC);
  int err = errno;
  uint64_t dt = ledger_mono_ns() - t0;
  wal_fsync_latency_record(wal, dt);
  if (elapsed_ns != nullptr) *elapsed_ns = dt;
  errno = err;
  return rc;
}

// The deadline is an absolute monotonic time, not a duration: 2500000000 becomes 2 s and 500000000
// ns.
int wal_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline_mono_ns) {
  struct timespec ts;
  ts.tv_sec = time_t(deadline_mono_ns / 1000000000ULL);
  ts.tv_nsec = long(deadline_mono_ns % 1000000000ULL);
  return ledger_cond_timedwait_cancel_safe(cond, mutex, &ts);
}

namespace {

// Lowest seq among the lane's frames from `offset` to the slot's write offset, no-op frames left out; 0 when none.
uint64_t lowest_kept_seq(const WalSegmentSlot& slot, uint32_t lane, uint64_t offset) {
  uint64_t lowest = 0;
  uint64_t off = offset;
  uint8_t hdr[WAL_FRAME_HEADER_SIZE];
  // Follows the frames header by header. The position of the next frame comes from the payload
  // length of this one, so the scan has to end at the first header that cannot be read or decoded.
  while (off + WAL_FRAME_HEADER_SIZE <= slot.write_offset) {
    WalFrameHeader h;
    if (ledger_pread_full(slot.fd, hdr, sizeof(hdr), off) != (ssize_t)sizeof(hdr) ||
        wal_frame_header_decode(hdr, sizeof(hdr), &h) != 0) {
      break;
    }
    bool noop = h.frame_type == WAL_FRAME_TYPE_DATA && h.ledger_id == WAL_BATCH_KIND_NOOP;
    // Batch seq 0 is skipped because 0 is the value for "none" here and in wal_report_failed_kept.
    if (h.lane == lane && h.batch_seq != 0 && !noop && (lowest == 0 || h.batch_seq < lowest)) lowest = h.batch_seq;
    off += wal_frame_aligned_size(h.payload_len, wal_tag_len(slot.sealed_frames));
  }
  return lowest;
}

}  // namespace

// Tells the rest of the system that frames from seq on were reported as failed but remain in the
// log. The lane's own mark is lowered before the callback runs, so the callback can already rely
// on it. A seq of 0 means nothing was kept and does nothing.
void wal_report_failed_kept(WalState* wal, uint32_t lane, uint64_t seq, const char* reason) {
  if (seq == 0) return;
  wal->counters.failed_kept_reports.fetch_add(1);
  if (lane < WAL_MAX_LANES) wal_lane_lower_failed_kept(&wal->lanes[lane], seq);
  if (wal->failed_kept_fn != nullptr) wal->failed_kept_fn(wal->failed_kept_ctx, lane, seq, reason);
}

// Cuts the segment back to offset and makes the cut durable. Calling it for a range that is
// already gone is harmless, because offset >= write_offset returns at once; fail_unsubmitted
// depends on that. On success the slot, the frame cache and the hash chain all return to the cut;
// on failure the slot keeps its offset and the frames are reported kept.
void wal_truncate_active_segment_after_failed_sync(WalState* wal, uint32_t lane_index, uint32_t slot_index,
                                                   uint64_t offset) {
  WalLane* lane = &wal->lanes[lane_index];
  if (slot_index >= lane->seg_count) return;
  WalSegmentSlot& slot = lane->slots[slot_index];
  if (slot.fd < 0 || offset >= slot.write_offset) return;
  uint8_t first_cut[WAL_FRAME_HEADER_SIZE];
  WalFrameHeader cut_header;
  // The first cut frame's seq has to be read now, as the truncation removes the header; the chain
  // is rewound with it further down.
  bool know_cut = ledger_pread_full(slot.fd, first_cut, sizeof(first_cut), offset) == (ssize_t)sizeof(first_cut) &&
                  wal_frame_header_decode(first_cut, sizeof(first_cut), &cut_header) == 0 && cut_header.batch_seq != 0;
  // Read before the cut: once ftruncate ran the frames are gone from the page cache, not from the disk.
  uint64_t kept = lowest_kept_seq(slot, lane_index, offset);
  int err = 0;
  uint64_t elapsed = 0;
  bool failed = true;
  int forced = g_wal_test_faults.truncate_fail_errno.load(std::memory_order_relaxed);
  if (forced != 0 || ftruncate(slot.fd, (off_t)offset) != 0) {
    err = forced != 0 ? forced : errno;
    WAL_LOG(LOG_LEVEL_ERROR, "truncate_failed", "[WAL] failed to truncate uncommitted frames at offset %llu: %s",
            (unsigned long long)offset, strerror(err));
  } else if (wal_fdatasync_checked(wal, slot.fd, &elapsed) != 0) {
    // An unsynced truncation counts as a failure although the file already looks shorter: after a
    // crash the old length, and with it the frames, may return.
    err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "truncate_sync_failed", "[WAL] failed to fdatasync truncation at offset %llu: %s",
            (unsigned long long)offset, strerror(err));
  } else {
    failed = false;
  }
  if (failed) {
    // The callers are told their frames failed, yet the frames stay in the log (a crash may bring back even a
    // truncation that was not synced): the lowest of them is reported kept, so replay and callers agree.
    wal->counters.write_errors.fetch_add(1);
    wal->counters.cutback_failures.fetch_add(1);
    wal_report_failed_kept(wal, lane_index, kept, "cut-back after a failed sync failed: the frames stay in the log");
    errno = err;
    return;
  }
  slot.write_offset = offset;
  // The same offset will soon hold other frames. The new generation and layout epoch let holders
  // of the old state notice that, and the lane is published after the slot has its final values.
  slot.generation = wal->slot_generation.fetch_add(1) + 1;
  wal->layout_epoch.fetch_add(1);
  wal_fc_bump_generation(lane->frame_cache);
  wal_lane_publish_active(lane);
  // The chain had advanced over the frames just cut; without their first seq it cannot be trusted.
  if (know_cut) {
    // The chain goes back to the last seq that stays: if the first frame cut has seq 41, it is
    // rewound to 40.
    wal_chain_rewind(wal, lane_index, cut_header.batch_seq - 1);
  } else {
    wal_chain_pause(wal, lane_index);
  }
  WAL_LOG(LOG_LEVEL_WARN, "uncommitted_frame_truncated",
          "[WAL] truncated uncommitted frame group at offset %llu after failed durability confirmation",
          (unsigned long long)offset);
}

// Serves the asynchronous mode: takes the lane's latest request, syncs its descriptor and raises
// durable_seq to the request's target. Requests that arrive during a sync collapse into one, since
// only the newest fd and target are kept. After a failed sync durable_seq is left alone and the
// WAL is latched.
void* wal_sync_thread_fn(void* lane_context) {
  WalLane* lane = static_cast<WalLane*>(lane_context);
  WalState* wal = lane->wal;
  // Linux limits a thread name to 15 characters plus the terminator; the prefix takes 13, which
  // leaves two digits for the lane.
  char name[16];
  snprintf(name, sizeof(name), "odb-wal-sync-%u", lane->index);
  pthread_setname_np(pthread_self(), name);
  WAL_LOG(LOG_LEVEL_INFO, "thread_started", "[WAL] sync thread started lane=%u", lane->index);
  for (;;) {
    pthread_mutex_lock(&lane->sync_req.mutex);
    while (lane->sync_req.counter == 0 && !wal_is_stopping(wal)) {
      // The wait ends after 100 ms at the latest, so the stop flag is noticed even without a
      // signal.
      wal_cond_timedwait_cancel_safe(&lane->sync_req.cond, &lane->sync_req.mutex, ledger_mono_ns() + 100000000ULL);
    }
    // The counter is tested and not the stop flag: a request posted before the stop is still
    // synced, and the thread exits on the round after it.
    if (lane->sync_req.counter == 0) {
      pthread_mutex_unlock(&lane->sync_req.mutex);
      WAL_LOG(LOG_LEVEL_INFO, "thread_exiting", "[WAL] sync thread exiting lane=%u", lane->index);
      return nullptr;
    }
    // The request is copied and cleared under the mutex and synced without it, so that a slow disk
    // does not block those who post the next one.
    lane->sync_req.counter = 0;
    int fd = lane->sync_req.fd;
    uint64_t target = lane->sync_req.target_seq;
    pthread_mutex_unlock(&lane->sync_req.mutex);
    uint64_t elapsed = 0;
    if (wal_fdatasync_checked(wal, fd, &elapsed) != 0) {
      int err = errno;
      WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] async fdatasync failed: %s", strerror(err));
      wal->counters.write_errors.fetch_add(1);
      if (err == EIO) wal->counters.eio.fetch_add(1);
      wal_mark_unhealthy(wal, ERR_DISK_WRITE, "async fdatasync failure");
      continue;
    }
    // elapsed is in nanoseconds and the limit in microseconds. Exceeding it raises an alert and
    // nothing more; the sync did succeed and its target is still reported.
    if (wal->fsync_timeout_us != 0 && elapsed / 1000 > wal->fsync_timeout_us) {
      wal->counters.fsync_alerts.fetch_add(1);
      WAL_LOG(LOG_LEVEL_INFO, "fsync", "[WAL] ALERT async group fsync=%llu µs > timeout=%u µs",
              (unsigned long long)(elapsed / 1000), wal->fsync_timeout_us);
    }
    if (!wal->single_node && lane->index < WAL_MAX_LANES) {
      // The synced-through record goes first. Were durable_seq raised before it, a group could be
      // acknowledged that the record does not cover after a restart. Single-node operation keeps
      // no such record.
      if (wal_synced_record_advance(wal, lane->index, target) != 0) {
        wal_mark_unhealthy(wal, ERR_DISK_WRITE, "synced-through record not durable");
        continue;
      }
    }
    wal_atomic_raise(lane->durable_seq, target);
  }
}

// Syncs that go through the ring do not pass through ledger_sync_fd, so this function and
// wal_iouring_sync_done make the observer's two calls for them. A nonzero answer from the observer
// before the sync counts as an EIO.
int wal_iouring_sync_gate(void* ctx, int fd) {
  (void)ctx;
  LedgerSyncObserverFn observer = g_ledger_sync_observer;
  if (observer != nullptr && observer(fd, LEDGER_SYNC_FDATASYNC, LEDGER_SYNC_PHASE_BEFORE) != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void wal_iouring_sync_done(int fd, uint64_t end_offset) {
  // The segment may have grown after the sync was submitted, so the observer must credit this sync
  // with no more than the bytes up to end_offset.
  g_ledger_sync_after_bound.store(int64_t(end_offset));
  LedgerSyncObserverFn observer = g_ledger_sync_observer;
  if (observer != nullptr) observer(fd, LEDGER_SYNC_FDATASYNC, LEDGER_SYNC_PHASE_AFTER);
  g_ledger_sync_after_bound.store(-1);
}

// ----------------------------------------------------------------------------------------------------------
// io_uring.

int wal_iouring_setup(WalState* wal) {
  WalIouring* u = static_cast<WalIouring*>(calloc(1, sizeof(WalIouring)));
  if (u == nullptr) {
    WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] io_uring init failed at runtime — using sync fdatasync");
    return -1;
  }
  u->capacity = wal->iouring_depth;
  int rc = g_wal_test_faults.refuse_iouring.load() ? -EPERM : io_uring_queue_init(u->capacity, &u->ring, 0);
  // A refusal by the kernel's policy is kept apart from other errors: it is a configuration
  // matter, gets a warning that names the setting, and does not count as a malfunction.
  if (rc == -EPERM) {
    WAL_LOG(LOG_LEVEL_WARN, "iouring_disabled_by_kernel",
            "[WAL] the kernel refuses io_uring (EPERM: kernel.io_uring_disabled is set; RHEL 9 ships 2). The WAL uses "
            "fdatasync. To allow it for this service only: kernel.io_uring_disabled = 1 and kernel.io_uring_group = "
            "the obridb group's gid (sysctl.d)");
    free(u);
    return -1;
  }
  if (rc < 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "wal_event", "[WAL] io_uring_queue_init failed: %s", strerror(-rc));
    WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] io_uring init failed at runtime — using sync fdatasync");
    free(u);
    return -1;
  }
  u->records = static_cast<WalIouringSync*>(calloc(u->capacity, sizeof(WalIouringSync)));
  u->scratch = static_cast<WalRetireCandidate*>(calloc(u->capacity, sizeof(WalRetireCandidate)));
  u->actions = static_cast<WalRetireAction*>(calloc(u->capacity + wal->lane_count, sizeof(WalRetireAction)));
  if (u->records == nullptr || u->scratch == nullptr || u->actions == nullptr) {
    WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] io_uring init failed at runtime — using sync fdatasync");
    io_uring_queue_exit(&u->ring);
    free(u->records);
    free(u->scratch);
    free(u->actions);
    free(u);
    return -1;
  }
  pthread_mutex_init(&u->mutex, nullptr);
  // Published last, when the ring, the arrays and the mutex are all usable; the other functions
  // take a null pointer here to mean that there is no ring.
  wal->iouring = u;
  return 0;
}

// Plans without touching the WAL: for each lane it picks the lowest seq not yet handled and stops
// at the first group that is incomplete or failed. With seqs 5 done, 6 pending and 7 done, only 5
// is retired and 7 waits for 6. Kind 1 retires a group, kind 2 fails the lane from that group on.
// It marks candidates as retired, so the array is used up by the call.
uint32_t wal_iouring_plan_retirement_inplace(WalRetireCandidate* c, uint32_t count, uint32_t lane_count,
                                             WalRetireAction* actions, uint32_t action_capacity) {
  uint32_t n = 0;
  for (uint32_t lane = 0; lane < lane_count; lane++) {
    for (;;) {
      int best = -1;
      for (uint32_t i = 0; i < count; i++) {
        if (!c[i].eligible || c[i].retired || c[i].lane != lane) continue;
        if (best < 0 || c[i].seq < c[best].seq) best = int(i);
      }
      if (best < 0 || !c[best].completed) break;
      if (c[best].failed) {
        if (n < action_capacity) actions[n++] = WalRetireAction{2, uint32_t(best), lane, c[best].slot, c[best].start_offset};
        break;
      }
      if (n < action_capacity) actions[n++] = WalRetireAction{1, uint32_t(best), lane, c[best].slot, 0};
      c[best].retired = 1;
    }
  }
  return n;
}

// Works on a copy, because the in-place planner writes into its candidates. At most 1024
// candidates are looked at; the rest are ignored.
uint32_t wal_iouring_plan_retirement(const WalRetireCandidate* candidates, uint32_t count, uint32_t lane_count,
                                     WalRetireAction* actions, uint32_t action_capacity) {
  thread_local WalRetireCandidate scratch[1024];  // per thread: scratch for this one call, whichever WAL
  if (candidates == nullptr) return 0;
  if (count > 1024) count = 1024;
  memcpy(scratch, candidates, sizeof(WalRetireCandidate) * count);
  return wal_iouring_plan_retirement_inplace(scratch, count, lane_count, actions, action_capacity);
}

namespace {

// Zeroing clears in_use too, which makes the index available again. Call it once per counted
// record, with the mutex held, or inflight no longer matches the records.
void free_record(WalIouring* u, WalIouringSync* r) {
  memset(r, 0, sizeof(*r));
  u->inflight--;
}

// Reaps every available completion; with `wait`, blocks (bounded) for one when nothing was ready.
void reap(WalState* wal, WalIouring* u, bool wait) {
  bool reaped = false;
  while (u->inflight > 0 && !wal_test_completions_held()) {
    struct io_uring_cqe* cqe = nullptr;
    int rc = io_uring_peek_cqe(&u->ring, &cqe);
    if (rc != 0 || cqe == nullptr) {
      bool pending = false;
      for (uint32_t i = 0; i < u->capacity && !pending; i++)
        pending = u->records[i].in_use && !u->records[i].completed;
      // Waiting makes sense only while some record still lacks its completion. A group refused by
      // the gate is marked completed without ever entering the ring, and blocking for it would
      // never end.
      if (!wait || reaped || !pending) break;
      // One wait lasts at most 10 ms. On a timeout or an interrupt the loop starts over and looks
      // at the inflight count and the test hold again.
      struct __kernel_timespec ts = {0, 10000000};
      rc = io_uring_wait_cqe_timeout(&u->ring, &cqe, &ts);
      if (rc != 0 || cqe == nullptr) {
        if (rc == -ETIME || rc == -EINTR) continue;
        break;
      }
    }
    // Both values are copied before io_uring_cqe_seen, which gives the entry back to the kernel
    // for reuse.
    uint64_t data = io_uring_cqe_get_data64(cqe);
    int res = cqe->res;
    io_uring_cqe_seen(&u->ring, cqe);
    reaped = true;
    // The no-ops that replace a failed submit carry ~0 as their user data and are dropped here, as
    // they stand for no record.
    if (data >= u->capacity) continue;
    WalIouringSync* r = &u->records[data];
    if (!r->in_use || r->completed) continue;
    if (res < 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] io_uring fsync failed: %s", strerror(-res));
      wal->counters.write_errors.fetch_add(1);
      r->failed = 1;
    } else {
      wal_iouring_sync_done(r->fd, r->end_offset);
    }
    uint64_t dt = ledger_mono_ns() - r->submit_ns;
    wal_fsync_latency_record(wal, dt);
    if (wal->fsync_timeout_us != 0 && dt / 1000 > wal->fsync_timeout_us) wal->counters.fsync_alerts.fetch_add(1);
    r->completed = 1;
    // The batches of an abandoned group were answered long ago; the record was held back only for
    // this completion. Freed earlier, its index could have gone to a new group, which the late
    // completion would then have marked as synced.
    if (r->abandoned) free_record(u, r);
  }
}

// Fails every group of the lane still in the ring from the failed one on: cut back to its start,
// seqs given back, every batch answered with `status`. io_uring mutex held.
void fail_lane_from(WalState* wal, WalIouring* u, const WalRetireAction& act, uint32_t status) {
  WalIouringSync* r = &u->records[act.record];
  WalLane* ln = &wal->lanes[act.lane];
  // The failed group is the lowest one left in the lane, because the planner retires the lower
  // seqs first. Cutting at its start therefore also removes the frames of all later groups in that
  // segment, which is why they are failed along with it below.
  wal_truncate_active_segment_after_failed_sync(wal, act.lane, act.slot, r->start_offset);
  uint64_t first_seq = r->first->batch_seq;
  uint64_t top = ln->next_seq.load();
  // next_seq holds the last seq handed out, so the range returned reaches from the failed group to
  // the newest batch, including any that never got into the ring.
  if (top >= first_seq) wal_lane_return_failed_range(wal, act.lane, first_seq, top);
  for (uint32_t i = 0; i < u->capacity; i++) {
    WalIouringSync* o = &u->records[i];
    if (!o->in_use || o->abandoned || o->lane != act.lane) continue;
    wal_fail_run(wal, act.lane, o->first, o->last, status);
    o->abandoned = 1;
    // A record whose completion has been seen can be freed at once; the others stay abandoned
    // until reap sees theirs.
    if (o->completed) free_record(u, o);
  }
}

// Retires the finished groups of `lane` (or of every lane for -1) in seq order. io_uring mutex held.
void retire(WalState* wal, WalIouring* u, int lane) {
  uint32_t count = u->capacity;
  for (uint32_t i = 0; i < count; i++) {
    WalIouringSync& r = u->records[i];
    WalRetireCandidate& c = u->scratch[i];
    c = WalRetireCandidate{r.seq, r.start_offset, r.lane, r.slot, 0, r.completed, r.failed, r.abandoned};
    // Abandoned groups are left out: their batches have been answered, and planning them again
    // would answer them twice.
    c.eligible = r.in_use && !r.abandoned && (lane < 0 || r.lane == uint32_t(lane));
  }
  uint32_t n = wal_iouring_plan_retirement_inplace(u->scratch, count, wal->lane_count, u->actions,
                                                   u->capacity + wal->lane_count);
  for (uint32_t a = 0; a < n; a++) {
    WalRetireAction& act = u->actions[a];
    WalIouringSync* r = &u->records[act.record];
    WalLane* ln = &wal->lanes[act.lane];
    if (!r->in_use || r->abandoned) continue;  // failed with an earlier group of its lane in this pass
    if (act.kind != 1) {
      // Latched before the batches are answered, so a caller that wakes up with the error already
      // finds the WAL unhealthy.
      wal_mark_unhealthy(wal, ERR_DISK_WRITE, "io_uring fdatasync completion failure");
      fail_lane_from(wal, u, act, ERR_DISK_WRITE);
      continue;
    }
    if (!wal->async_flush && !wal->single_node && act.lane < WAL_MAX_LANES) {
      int rc = wal_synced_record_advance(wal, act.lane, r->seq);
      if (rc != 0) {
        wal->counters.write_errors.fetch_add(1);
        wal_mark_unhealthy(wal, ERR_DISK_WRITE, "synced-through record not durable");
        // The frames themselves were synced and stay in the log while their callers get an error,
        // so the lowest data seq of the run is reported as kept.
        wal_report_failed_kept(wal, act.lane, wal_run_lowest_data_seq(r->first, r->last),
                               "synced-through record not durable (io_uring)");
        wal_fail_run(wal, act.lane, r->first, r->last, ERR_DISK_WRITE);
        free_record(u, r);
        continue;
      }
    }
    // durable_seq is raised before the group is completed, so a caller that is woken sees its own
    // seq covered.
    wal_atomic_raise(ln->durable_seq, r->last->batch_seq);
    wal_complete_durable_group(wal, act.lane, r->first, r->last, ledger_mono_ns());
    free_record(u, r);
  }
}

// A group the ring does not take because the lane or the WAL failed meanwhile: its frames are cut back unless
// the cut of an earlier failed group already took them, and its seqs go back unless that cut returned them.
int fail_unsubmitted(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last, uint32_t slot,
                     uint64_t start_offset) {
  wal_truncate_active_segment_after_failed_sync(wal, lane, slot, start_offset);
  // If the cut of an earlier group had already returned the seqs, next_seq would lie below last's
  // seq; returning them again would disturb the numbering.
  if (wal->lanes[lane].next_seq.load() == last->batch_seq)
    wal_lane_return_failed_range(wal, lane, first->batch_seq, last->batch_seq);
  // The latch has to be set by now because the status for the batches is read from it in the next
  // step.
  if (!wal_is_unhealthy(wal)) wal_mark_unhealthy(wal, ERR_DISK_WRITE, "io_uring fdatasync completion failure");
  wal_fail_run(wal, lane, first, last, wal_latched_status(wal));
  return -1;
}

// A completed group that is not retired yet still counts as in flight, so callers that loop on
// this wait for the answers to the batches and not just for the disk.
bool lane_in_flight(WalIouring* u, uint32_t lane) {
  for (uint32_t i = 0; i < u->capacity; i++)
    if (u->records[i].in_use && !u->records[i].abandoned && u->records[i].lane == lane) return true;
  return false;
}

}  // namespace

// With wait = 0 this is a single pass over what has finished; otherwise it repeats until the lane
// has no live group. Retiring may cut the active segment back and move its write offset, which is
// why wal_iouring_retire_lane holds the lane's write lock around the call.
void wal_iouring_drain_lane(WalState* wal, uint32_t lane, int wait) {
  WalIouring* u = wal->iouring;
  if (u == nullptr) return;
  pthread_mutex_lock(&u->mutex);
  for (;;) {
    reap(wal, u, false);
    retire(wal, u, int(lane));
    if (!wait || !lane_in_flight(u, lane)) break;
    reap(wal, u, true);
  }
  pthread_mutex_unlock(&u->mutex);
}

// Runs until no record is in use, abandoned ones included, since the kernel may still post
// completions for them.
void wal_iouring_drain_all(WalState* wal) {
  WalIouring* u = wal->iouring;
  if (u == nullptr) return;
  pthread_mutex_lock(&u->mutex);
  while (u->inflight > 0) {
    reap(wal, u, true);
    retire(wal, u, -1);
    bool any_live = false;
    for (uint32_t i = 0; i < u->capacity; i++) any_live = any_live || u->records[i].in_use;
    if (!any_live) break;
  }
  pthread_mutex_unlock(&u->mutex);
}

// Waits for completions without the lane's write lock, so that writers are not held up by the
// disk, and takes the lock just for the retirement. The ring mutex is released first: the order is
// write lock, then mutex, and holding the mutex while waiting for the lock could deadlock with a
// thread that has them in that order.
void wal_iouring_retire_lane(WalState* wal, uint32_t lane) {
  WalIouring* u = wal->iouring;
  if (u == nullptr) return;
  for (;;) {
    pthread_mutex_lock(&u->mutex);
    bool live = lane_in_flight(u, lane);
    bool any_done = false;
    for (uint32_t i = 0; i < u->capacity; i++) {
      const WalIouringSync& r = u->records[i];
      any_done = any_done || (r.in_use && !r.abandoned && r.lane == lane && r.completed);
    }
    if (live && !any_done) reap(wal, u, true);
    pthread_mutex_unlock(&u->mutex);
    if (!live) return;
    pthread_rwlock_wrlock(&wal->lanes[lane].write_lock);
    wal_iouring_drain_lane(wal, lane, 0);
    pthread_rwlock_unlock(&wal->lanes[lane].write_lock);
  }
}

// Returns 0 when the group now has a record and will be answered by a later retirement, 1 when the
// caller must run a blocking fdatasync itself, and -1 when the group has been failed and its
// batches answered. The group's frames must be the last in the slot, so that write_offset equals
// end_offset on entry.
int wal_iouring_submit_group(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last,
                             uint64_t last_seq, uint32_t slot, uint64_t start_offset, int fd, uint64_t end_offset) {
  WalIouring* u = wal->iouring;
  pthread_mutex_lock(&u->mutex);
  const char* degrade_reason = nullptr;
  if (u->inflight >= u->capacity) {
    reap(wal, u, true);
    retire(wal, u, int(lane));
    // The retirement just done may have failed an earlier group and cut this one's frames as well.
    // A changed write offset reveals that; submitting now would sync, and later acknowledge,
    // frames that are gone.
    if (wal_is_unhealthy(wal) || wal->lanes[lane].slots[slot].write_offset != end_offset) {
      pthread_mutex_unlock(&u->mutex);
      wal->counters.write_errors.fetch_add(1);
      return fail_unsubmitted(wal, lane, first, last, slot, start_offset);
    }
  }
  if (u->inflight < u->capacity) {
    uint32_t idx = 0;
    while (idx < u->capacity && u->records[idx].in_use) idx++;
    WalIouringSync* r = &u->records[idx];
    *r = WalIouringSync{first, last, last_seq, ledger_mono_ns(), lane, slot, start_offset, fd, end_offset, 1, 0, 0, 0};
    if (wal_iouring_sync_gate(nullptr, fd) != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] io_uring fsync failed before submission: %s", strerror(EIO));
      wal->counters.write_errors.fetch_add(1);
      // A refusal by the gate is stored as a finished, failed sync instead of being returned. It
      // then goes through the same ordered retirement, after the earlier groups of the lane.
      r->completed = 1;
      r->failed = 1;
      u->inflight++;
      pthread_mutex_unlock(&u->mutex);
      return 0;
    }
    struct io_uring_sqe* sqe = io_uring_get_sqe(&u->ring);
    if (sqe == nullptr) {
      // A full submission queue is pushed to the kernel once to make room before the ring is given
      // up for this group.
      io_uring_submit(&u->ring);
      sqe = io_uring_get_sqe(&u->ring);
    }
    if (sqe == nullptr) {
      degrade_reason = "no free SQE";
    } else {
      bool forced_fail = g_wal_test_faults.iouring_submit_fail.load() != 0;
      if (forced_fail) {
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, ~0ULL);
      } else {
        io_uring_prep_fsync(sqe, fd, IORING_FSYNC_DATASYNC);
        io_uring_sqe_set_data64(sqe, idx);
      }
      int rc = io_uring_submit(&u->ring);
      // A result of 0 means that the kernel took nothing, although no error was raised. Four more
      // tries follow before it is treated as -EAGAIN.
      for (int retry = 0; rc == 0 && retry < 4; retry++) rc = io_uring_submit(&u->ring);
      if (rc == 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "wal_event", "[WAL] io_uring_submit left %u SQE(s) unsent after %d retries", 1u, 4);
        rc = -EAGAIN;
      }
      if (forced_fail) rc = -EAGAIN;
      if (rc > 0) {
        u->inflight++;
        // The exchange logs the recovery once per transition, the counterpart of the degraded
        // message below.
        if (wal->iouring_degraded.exchange(0)) {
          WAL_LOG(LOG_LEVEL_INFO, "iouring_recovered", "[WAL] io_uring accepting fsyncs again (wal_iouring_degraded=0)");
        }
        pthread_mutex_unlock(&u->mutex);
        return 0;
      }
      WAL_LOG(LOG_LEVEL_ERROR, "wal_event", "[WAL] io_uring_submit failed: %s", strerror(-rc));
      if (!forced_fail) {
        // The entry may still be in the queue: make it a no-op whose completion names no record.
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, ~0ULL);
      }
      degrade_reason = "submit failed";
    }
    // No completion will carry this index, so the record can be cleared directly. inflight was not
    // raised for it, which is why free_record would be wrong here.
    memset(r, 0, sizeof(*r));
  } else {
    degrade_reason = "no free record";
  }
  wal->counters.iouring_fallbacks.fetch_add(1);
  if (!wal->iouring_degraded.exchange(1)) {
    WAL_LOG(LOG_LEVEL_WARN, "iouring_degraded",
            "[WAL] io_uring cannot take fsyncs (%s); groups fall back to a blocking fdatasync until a submit succeeds "
            "(wal_iouring_degraded=1)",
            degrade_reason);
  }
  // Blocking path: every earlier sync of the lane first.
  for (;;) {
    reap(wal, u, false);
    retire(wal, u, int(lane));
    if (!lane_in_flight(u, lane)) break;
    reap(wal, u, true);
  }
  pthread_mutex_unlock(&u->mutex);
  // An earlier group may have failed while the lane was drained, and its cut then took this
  // group's frames too. A blocking sync would succeed on the shortened file and prove nothing
  // about them.
  if (wal_is_unhealthy(wal)) return fail_unsubmitted(wal, lane, first, last, slot, start_offset);
  return 1;
}

void wal_iouring_teardown(WalState* wal) {
  WalIouring* u = wal->iouring;
  if (u == nullptr) return;
  // Each live group is answered before the ring goes away, since its batches can be reached
  // through the records alone. No other thread may use the ring by then: the mutex is destroyed
  // and the memory freed.
  wal_iouring_drain_all(wal);
  io_uring_queue_exit(&u->ring);
  pthread_mutex_destroy(&u->mutex);
  free(u->records);
  free(u->scratch);
  free(u->actions);
  free(u);
  wal->iouring = nullptr;
}
