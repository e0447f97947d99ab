// Per-lane writer thread: groups submitted batches into one run of frames and one sync, then completes them.
// Invariant: a waiter is released only after the durable sequence covers its frame (sync and io_uring back
// ends; the blocking path checks it, with the group's consecutive seqs, and halts if it fails); a group never
// spans two segments; a failed sync cuts the segment back and fails the whole group; a slow one only delays it.
// Entry points: wal_submit() queues, wal_wait() blocks; the writer is started by wal_open().
#include <errno.h>
#include <stdio.h>

#include "foundation/ledger_assert.h"
#include "foundation/ledger_watchdog.h"
#include "wal/wal_internal.h"

namespace {

void timed_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline_ns) {
  wal_cond_timedwait_cancel_safe(cond, mutex, deadline_ns);
}

// Moves the submission stack, in arrival order, to the end of the pending queue.
void take_stack(WalLane* lane) {
  WalSubmitBatch* s = lane->stack.exchange(nullptr, std::memory_order_acq_rel);
  if (s == wal_stack_closed()) {
    lane->stack.store(s);
    return;
  }
  WalSubmitBatch* reversed = nullptr;
  WalSubmitBatch* tail = s;
  while (s != nullptr) {
    WalSubmitBatch* next = s->next;
    s->next = reversed;
    reversed = s;
    s = next;
  }
  if (reversed == nullptr) return;
  if (lane->pending_tail != nullptr) {
    lane->pending_tail->next = reversed;
  } else {
    lane->pending_head = reversed;
  }
  lane->pending_tail = tail;
}

bool stack_empty(WalLane* lane) {
  WalSubmitBatch* s = lane->stack.load(std::memory_order_acquire);
  return s == nullptr || s == wal_stack_closed();
}

WalSubmitBatch* pop_pending(WalLane* lane) {
  WalSubmitBatch* b = lane->pending_head;
  if (b == nullptr) return nullptr;
  lane->pending_head = b->next;
  if (lane->pending_head == nullptr) lane->pending_tail = nullptr;
  b->next = nullptr;
  return b;
}

void fail_pending(WalState* wal, WalLane* lane, uint32_t status) {
  while (WalSubmitBatch* b = pop_pending(lane)) {
    lane->pending_count.fetch_sub(1);
    wal_fail_batch(wal, b, status);
  }
}

void unhealthy_step(WalState* wal, WalLane* lane) {
  fail_pending(wal, lane, wal_latched_status(wal));
  if (wal->iouring != nullptr) wal_iouring_retire_lane(wal, lane->index);
  pthread_mutex_lock(&lane->lock);
  lane->writer_sleeping.store(1);
  if (stack_empty(lane) && !wal_is_stopping(wal) && wal_is_unhealthy(wal)) {
    wal->counters.unhealthy_naps.fetch_add(1);
    timed_wait_until(&lane->cond, &lane->lock, ledger_mono_ns() + 100000000ULL);
  }
  lane->writer_sleeping.store(0);
  pthread_mutex_unlock(&lane->lock);
}

bool term_refused(WalState* wal, WalLane* lane, WalSubmitBatch* b) {
  if (wal->single_node) return false;
  uint64_t t = b->term;
  uint64_t closed = wal->closed_through.load();
  int64_t open_term = wal->local_open_term.load();
  bool refuse = false;
  if (t != 0 && t <= closed) refuse = true;
  if (!refuse && !(open_term == -1 || (uint64_t(open_term) == t && t != 0))) refuse = true;
  if (!refuse) return false;
  wal->counters.term_refused.fetch_add(1);
  WAL_LOG(LOG_LEVEL_WARN, "local_frame_term_closed",
          "[WAL] lane=%u REFUSED a local frame stamped term %llu: this node does not lead that term (closed through "
          "%llu, open term %llu). Writing it would put a second entry at an index a peer may already hold at the same "
          "term. Caller gets status=%u",
          lane->index, (unsigned long long)t, (unsigned long long)closed,
          (unsigned long long)(open_term < 0 ? 0 : open_term), unsigned(ERR_QUORUM_TIMEOUT));
  lane->pending_count.fetch_sub(1);
  wal_fail_batch(wal, b, ERR_QUORUM_TIMEOUT);
  return true;
}

void post_sync_request(WalLane* lane, int fd, uint64_t last_seq) {
  pthread_mutex_lock(&lane->sync_req.mutex);
  lane->sync_req.fd = fd;
  lane->sync_req.target_seq = last_seq;
  lane->sync_req.counter++;
  pthread_cond_signal(&lane->sync_req.cond);
  pthread_mutex_unlock(&lane->sync_req.mutex);
}

// Failed sync of a group: cut back, latch, give the seqs back, fail the batches.
void fail_group_sync(WalState* wal, WalLane* lane, WalSubmitBatch* first, WalSubmitBatch* last, uint32_t slot,
                     uint64_t start_offset, const char* reason) {
  wal->counters.write_errors.fetch_add(1);
  wal_truncate_active_segment_after_failed_sync(wal, lane->index, slot, start_offset);
  wal_mark_unhealthy(wal, ERR_DISK_WRITE, reason);
  wal_lane_return_failed_range(wal, lane->index, first->batch_seq, last->batch_seq);
  wal_fail_run(wal, lane->index, first, last, ERR_DISK_WRITE);
}

// Group durable by a blocking sync: record, alert, durable seq, completion. Lane write lock held.
void finish_synced_group(WalState* wal, WalLane* lane, WalSubmitBatch* first, WalSubmitBatch* last, uint32_t slot,
                         uint64_t start_offset, uint64_t group_start_ns, bool alert_check) {
  uint64_t last_seq = last->batch_seq;
  if (!wal->single_node && lane->index < WAL_MAX_LANES) {
    int rc = wal_synced_record_advance(wal, lane->index, last_seq);
    if (rc != 0) {
      wal_fail_group_record_not_durable(wal, lane->index, first, last);
      return;
    }
  }
  uint64_t now = ledger_mono_ns();
  if (alert_check && wal->fsync_timeout_us != 0) {
    uint64_t us = (now - group_start_ns) / 1000;
    if (us > wal->fsync_timeout_us) {
      wal->counters.fsync_alerts.fetch_add(1);
      WAL_LOG(LOG_LEVEL_INFO, "fsync", "[WAL] ALERT group fsync=%llu µs > timeout=%u µs", (unsigned long long)us,
              wal->fsync_timeout_us);
    }
  }
  uint64_t durable_before = lane->durable_seq.load();
  wal_atomic_raise(lane->durable_seq, last_seq);
  // The lane write lock is held, so nothing lowers the durable seq meanwhile: it only rose, and it now covers
  // every frame of the group. A waiter is released below only for a frame its sync made durable.
  uint64_t durable = lane->durable_seq.load();
  LEDGER_ASSERT(durable >= durable_before);
  for (WalSubmitBatch* b = first;; b = b->next) {
    LEDGER_ASSERT(b->batch_seq != 0 && b->batch_seq <= durable);
    if (b == last) break;
  }
  wal_complete_durable_group(wal, lane->index, first, last, now);
}

// Writes and makes durable one group taken from the head of the pending queue.
void process_group(WalState* wal, WalLane* lane) {
  uint64_t group_start = ledger_mono_ns();
  pthread_rwlock_wrlock(&lane->write_lock);
  if (wal->iouring != nullptr) wal_iouring_drain_lane(wal, lane->index, 0);
  if (wal_is_unhealthy(wal)) {
    pthread_rwlock_unlock(&lane->write_lock);
    fail_pending(wal, lane, wal_latched_status(wal));
    return;
  }
  bool flush_stage = lane->dio_stage != nullptr &&
                     (wal->dio_active.load() || wal_dio_has_staged(wal, lane->index));
  if (lane->dio_stage != nullptr && !wal->dio_active.load() && !wal_dio_has_staged(wal, lane->index)) {
    wal_dio_free_lane(wal, lane->index);
  }
  if (flush_stage) wal_dio_set_defer(wal, lane->index, 1);
  uint64_t threshold = wal_roll_threshold(wal);
  uint32_t tag_len = wal_tag_len(wal->encryption);
  WalSubmitBatch* first = nullptr;
  WalSubmitBatch* last = nullptr;
  uint32_t frames = 0;
  uint32_t group_slot = 0;
  uint64_t group_offset = 0;
  while (lane->pending_head != nullptr && frames < wal->group_max_batches) {
    WalSubmitBatch* b = lane->pending_head;
    if (frames > 0) {
      const WalSegmentSlot& active = lane->slots[lane->active];
      uint64_t aligned = wal_frame_aligned_size(b->payload_len, tag_len);
      uint64_t end = active.write_offset + aligned;
      if (end > threshold || end > active.capacity) break;
      if (flush_stage && !wal_dio_stage_fits(wal, lane->index, aligned)) break;
    }
    pop_pending(lane);
    if (term_refused(wal, lane, b)) {
      if (frames > 0) break;
      continue;
    }
    uint64_t seq = lane->next_seq.fetch_add(1) + 1;
    int fresh_global = wal_assign_global_seq(wal, b, seq);
    b->write_ns = ledger_mono_ns();
    int64_t off = frame_write(wal, seq, b->global_seq, lane->index, b->frame_type, b->ledger_id, b->count, b->term,
                              b->payload, b->payload_len);
    if (off < 0) {
      wal_lane_return_failed_range(wal, lane->index, seq, seq);
      wal->counters.write_errors.fetch_add(1);
      if (fresh_global != 0) wal->counters.wasted_global_seqs.fetch_add(1);
      uint32_t status = lane->last_write_status.load();
      WAL_LOG(LOG_LEVEL_ERROR, "append_failed",
              "[WAL] append FAILED lane=%u seq=%llu — frame not written, caller gets status=%u. A full ring is "
              "reported as CAPACITY (%u), a write fault as DISK_WRITE (%u): check segment count x size against the "
              "offered batch size and the checkpoint cadence",
              lane->index, (unsigned long long)seq, status, unsigned(ERR_CAPACITY), unsigned(ERR_DISK_WRITE));
      lane->pending_count.fetch_sub(1);
      wal_fail_batch(wal, b, status);
      if (frames > 0) break;
      if (wal_is_unhealthy(wal)) break;
      continue;
    }
    // The lane write lock is held from the group's first seq to its last and a failed frame ends the group, so
    // its frames carry consecutive seqs in list order (the completion and the cut-back rely on it).
    LEDGER_ASSERT(last == nullptr || seq == last->batch_seq + 1);
    b->batch_seq = seq;
    b->file_offset = uint64_t(off);
    lane->last_written_seq.store(seq);
    if (first == nullptr) {
      first = b;
      group_slot = lane->active;
      group_offset = uint64_t(off);
    } else {
      last->next = b;
    }
    last = b;
    frames++;
  }
  if (flush_stage) wal_dio_set_defer(wal, lane->index, 0);
  if (frames == 0) {
    if (flush_stage) wal_dio_flush(wal, lane->index);
    pthread_rwlock_unlock(&lane->write_lock);
    ledger_stall_flush();
    return;
  }
  last->next = nullptr;
  wal->counters.groups.fetch_add(1);
  wal->counters.grouped_batches.fetch_add(frames);
  wal_atomic_raise(wal->counters.largest_group, frames);
  if (flush_stage && wal_dio_flush(wal, lane->index) != 0) {
    wal_truncate_active_segment_after_failed_sync(wal, lane->index, group_slot, group_offset);
    wal_lane_return_failed_range(wal, lane->index, first->batch_seq, last->batch_seq);
    wal_fail_run(wal, lane->index, first, last, ERR_DISK_WRITE);
    pthread_rwlock_unlock(&lane->write_lock);
    ledger_stall_flush();
    return;
  }
  uint64_t last_seq = last->batch_seq;
  uint64_t first_seq = first->batch_seq;
  int fd = lane->slots[lane->active].fd;
  if (wal->async_flush) {
    // Answered at write time.
    lane->written_seq.store(last_seq);
    bool call_back = !wal->single_node && wal->replication_fn != nullptr;
    wal_complete_group(wal, lane->index, first, last, ledger_mono_ns(), false);
    pthread_rwlock_unlock(&lane->write_lock);
    post_sync_request(lane, fd, last_seq);
    if (call_back) wal->replication_fn(wal->replication_ctx, lane->index, first_seq, last_seq);
    ledger_stall_flush();
    return;
  }
  if (wal->iouring != nullptr) {
    int rc = wal_iouring_submit_group(wal, lane->index, first, last, last_seq, group_slot, group_offset, fd,
                                      lane->slots[group_slot].write_offset);
    if (rc == 1) {
      uint64_t elapsed = 0;
      if (wal_lane_fdatasync(lane, fd, &elapsed) != 0) {
        WAL_LOG(LOG_LEVEL_WARN, "fsync_failed", "[WAL] io_uring fallback fdatasync failed: %s", strerror(errno));
        fail_group_sync(wal, lane, first, last, group_slot, group_offset, "io_uring fallback fdatasync failure");
      } else {
        finish_synced_group(wal, lane, first, last, group_slot, group_offset, group_start, false);
      }
    }
    pthread_rwlock_unlock(&lane->write_lock);
    ledger_stall_flush();
    return;
  }
  uint64_t elapsed = 0;
  if (wal_lane_fdatasync(lane, fd, &elapsed) != 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] fdatasync failed: %s", strerror(errno));
    fail_group_sync(wal, lane, first, last, group_slot, group_offset, "sync fdatasync failure");
  } else {
    finish_synced_group(wal, lane, first, last, group_slot, group_offset, group_start, true);
  }
  pthread_rwlock_unlock(&lane->write_lock);
  ledger_stall_flush();
}

}  // namespace

void* wal_writer_thread(void* lane_context) {
  WalLane* lane = static_cast<WalLane*>(lane_context);
  WalState* wal = lane->wal;
  char name[16];
  snprintf(name, sizeof(name), "odb-wal-%u", lane->index);
  pthread_setname_np(pthread_self(), name);
  WAL_LOG(LOG_LEVEL_INFO, "thread_started", "[WAL] writer thread started lane=%u", lane->index);
  while (!wal_is_stopping(wal)) {
    take_stack(lane);
    if (wal_is_unhealthy(wal)) {
      unhealthy_step(wal, lane);
      continue;
    }
    if (lane->pending_head == nullptr) {
      pthread_mutex_lock(&lane->lock);
      lane->writer_sleeping.store(1);
      // Each nap is bounded; the loop re-checks the stack, the queue and the stop flag.
      while (stack_empty(lane) && lane->pending_head == nullptr && !wal_is_stopping(wal) && !wal_is_unhealthy(wal)) {
        timed_wait_until(&lane->cond, &lane->lock, ledger_mono_ns() + 100000000ULL);
      }
      lane->writer_sleeping.store(0);
      pthread_mutex_unlock(&lane->lock);
      take_stack(lane);
      if (lane->pending_head == nullptr) continue;
    }
    uint64_t busy_start = ledger_mono_ns();
    if (wal->group_flush_ns != 0 && wal->group_max_batches > 1 && !wal_is_stopping(wal)) {
      uint64_t deadline = busy_start + wal->group_flush_ns;
      // Where a lone submitter writes and syncs its own frame, a group waits for nothing but the device: the
      // writer lingers only while such a sync holds the lane and leaves as soon as it is free, the linger being
      // the bound.
      bool inline_lane = wal_lane_writes_inline(wal, lane->index);
      auto device_busy = [&] { return !inline_lane || lane->inline_syncing.load() != 0; };
      while (lane->pending_count.load() < wal->group_early_flush && !wal_is_stopping(wal) && device_busy() &&
             ledger_mono_ns() < deadline) {
        pthread_mutex_lock(&lane->lock);
        if (stack_empty(lane)) {
          lane->writer_sleeping.store(1);
          if (stack_empty(lane) && device_busy()) timed_wait_until(&lane->cond, &lane->lock, deadline);
          lane->writer_sleeping.store(0);
        }
        pthread_mutex_unlock(&lane->lock);
        take_stack(lane);
      }
      wal->counters.linger_ns.fetch_add(ledger_mono_ns() - busy_start);
    }
    while (lane->pending_head != nullptr) {
      if (wal_is_unhealthy(wal)) break;
      process_group(wal, lane);
    }
    if (wal->iouring != nullptr) wal_iouring_retire_lane(wal, lane->index);
    wal->counters.writer_busy_ns.fetch_add(ledger_mono_ns() - busy_start);
    wal->counters.writer_loops.fetch_add(1);
  }
  WAL_LOG(LOG_LEVEL_INFO, "thread_exiting", "[WAL] writer thread exiting");
  return nullptr;
}
