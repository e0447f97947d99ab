// Submission and waiting: the batch pool, the submit checks, the single-node inline write, the wait (and the
// caller's bounded look at it), the in-flight table joining local durability with quorum acknowledgement, the
// unhealthy latch and term marks.
// Invariant: a batch is done exactly once; done without failure only when durable (and quorum-acknowledged on a
// clustered WAL); a refused submit never leaves a waiter behind; a batch whose waiter gave up (its lane was
// rebased) is never reused while the WAL still holds it; elapsed time alone never fails a batch or latches the
// WAL. No allocation on submit or wait.
// Callers: every writer of the log (wal_submit, wal_wait); the replication layer (quorum entry points).
#include <errno.h>
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "foundation/ledger_watchdog.h"

#include "wal/wal_internal.h"

namespace {

// Per thread: a thread keeps one pool-cache slot in every WAL; the counter only spreads threads over the slots.
std::atomic<uint32_t> g_cache_slot_counter{0};
// -1 means this thread has not drawn a slot yet; cache_slot draws one on the first call and keeps
// it.
thread_local int t_cache_slot = -1;

uint32_t cache_slot() {
  if (t_cache_slot < 0) t_cache_slot = int(g_cache_slot_counter.fetch_add(1) % WAL_POOL_CACHE_SLOTS);
  return uint32_t(t_cache_slot);
}

// Runs when wal_batch_alloc hands a batch out, while no other thread shares it, so relaxed stores
// are enough. The zeros carry meaning: global_seq 0 is what wal_assign_global_seq reads as "no
// number yet", and abandoned 0 means the waiter has not given up. The payload bytes, lock and
// condition are left as they are.
void reset_batch(WalSubmitBatch* b) {
  b->payload_len = 0;
  b->count = 0;
  b->ledger_id = 0;
  b->term = 0;
  b->frame_type = 0;
  b->lane = 0;
  b->local_durable = 0;
  b->quorum_acked = 0;
  b->failed = 0;
  b->done.store(0, std::memory_order_relaxed);
  b->waiter_sleeping = 0;
  b->submit_generation = 0;
  b->status = 0;
  b->batch_seq = 0;
  b->global_seq = 0;
  b->file_offset = 0;
  b->write_ns = 0;
  b->fsync_ns = 0;
  b->next = nullptr;
  b->inflight_next = nullptr;
  b->abandoned.store(0, std::memory_order_relaxed);
}

// Sets `done` (and the given flags) under the batch lock and wakes a sleeping waiter.
void finish_locked(WalSubmitBatch* b) {
  // The release store pairs with the acquire loads of `done`, so whoever reads 1 also sees the
  // flags and status set before it. waiter_sleeping changes under the same lock, which is why the
  // broadcast can be skipped when it is 0 without losing a wakeup.
  b->done.store(1, std::memory_order_release);
  if (b->waiter_sleeping) pthread_cond_broadcast(&b->cond);
}

// Under the batch lock: the waiter gave up on the batch (its lane was rebased); its own answer stands and the WAL
// only lets go of it (wal_batch_let_go, once the lock is released).
bool given_up(const WalSubmitBatch* b) { return b->abandoned.load(std::memory_order_relaxed) != 0; }

// The waiter gives up (batch lock held): the batch is answered with `status` while the WAL may still hold it.
void give_up_locked(WalSubmitBatch* b, uint32_t status) {
  // The caller is the waiter itself, so there is nobody to wake. Setting abandoned to 1 under the
  // batch lock settles the race with the completing side: either that side finished first and the
  // waiter saw `done`, or it later sees given_up and leaves the answer alone.
  b->failed = 1;
  b->status = int32_t(status);
  b->abandoned.store(1, std::memory_order_relaxed);
  b->done.store(1, std::memory_order_release);
}

// Answers the batch as failed, or lets go of it when its waiter has already left. The result is a
// constant -1 so that submit paths can return it directly. The let-go comes after the unlock
// because it may put the batch back in the pool, where another thread can take it.
int refuse(WalState* wal, WalSubmitBatch* b, uint32_t status) {
  pthread_mutex_lock(&b->lock);
  bool gave_up = given_up(b);
  if (!gave_up) {
    b->failed = 1;
    b->status = int32_t(status);
    finish_locked(b);
  }
  pthread_mutex_unlock(&b->lock);
  if (gave_up) wal_batch_let_go(wal, b);
  return -1;
}

// The caller holds inflight_lock. The mask works as a modulo only while inflight_size is a power
// of two: with 4096 buckets, seq 5000 lands in bucket 904. The lane is not part of the hash, so
// equal seqs of different lanes share a bucket and lookups must compare both.
void inflight_insert_locked(WalState* wal, WalSubmitBatch* b) {
  uint32_t bucket = uint32_t(b->batch_seq & (wal->inflight_size - 1));
  b->inflight_next = wal->inflight[bucket];
  wal->inflight[bucket] = b;
}

// Walks the links rather than the batches, so the head of a bucket and a batch in the middle are
// removed the same way. Returns null when the seq has no batch in the table; the caller holds
// inflight_lock.
WalSubmitBatch* inflight_unlink_locked(WalState* wal, uint32_t lane, uint64_t seq) {
  uint32_t bucket = uint32_t(seq & (wal->inflight_size - 1));
  WalSubmitBatch** link = &wal->inflight[bucket];
  while (*link != nullptr) {
    WalSubmitBatch* b = *link;
    if (b->lane == lane && b->batch_seq == seq) {
      *link = b->inflight_next;
      b->inflight_next = nullptr;
      return b;
    }
    link = &b->inflight_next;
  }
  return nullptr;
}

// Matches by pointer, not by lane and seq. A true result means this caller took over the table's
// hold on the batch and must let go of it; false means some other holder has it and will do so.
bool inflight_remove_batch(WalState* wal, WalSubmitBatch* target) {
  pthread_mutex_lock(&wal->inflight_lock);
  bool found = false;
  if (wal->inflight != nullptr) {
    uint32_t bucket = uint32_t(target->batch_seq & (wal->inflight_size - 1));
    for (WalSubmitBatch** link = &wal->inflight[bucket]; *link != nullptr; link = &(*link)->inflight_next) {
      if (*link == target) {
        *link = target->inflight_next;
        target->inflight_next = nullptr;
        found = true;
        break;
      }
    }
  }
  pthread_mutex_unlock(&wal->inflight_lock);
  return found;
}

// The end of an inline write: the lane is free again, so a writer lingering behind it may leave now. The flag is
// cleared while the lock is still held, so it never clears the flag of the next inline writer.
void inline_done(WalLane* lane) {
  lane->inline_syncing.store(0);
  pthread_rwlock_unlock(&lane->write_lock);
  // Read after the write lock is released, so a writer woken here can take the lane. Signalling
  // under lane->lock means a writer that holds that lock from its last check until it sleeps
  // cannot miss the wakeup.
  if (lane->writer_sleeping.load()) {
    pthread_mutex_lock(&lane->lock);
    pthread_cond_signal(&lane->cond);
    pthread_mutex_unlock(&lane->lock);
  }
}

// The single-node inline write: the caller holds lane 0's write lock.
int inline_write(WalState* wal, WalSubmitBatch* b, uint64_t entered_ns) {
  WalLane* lane = &wal->lanes[0];
  lane->inline_syncing.store(1);
  // next_seq holds the last number given out, not the next one: at 41 this yields 42 and leaves 42
  // behind.
  uint64_t seq = lane->next_seq.fetch_add(1) + 1;
  int fresh_global = wal_assign_global_seq(wal, b, seq);
  b->write_ns = ledger_mono_ns();
  int64_t off = frame_write(wal, seq, b->global_seq, 0, b->frame_type, b->ledger_id, b->count, b->term, b->payload,
                            b->payload_len);
  if (off < 0) {
    // The lane seq is handed back so the next frame reuses it. A global number drawn from the
    // source cannot be returned, so it is only counted as wasted.
    wal_lane_return_failed_range(wal, 0, seq, seq);
    if (fresh_global != 0) wal->counters.wasted_global_seqs.fetch_add(1);
    // Read before inline_done: once the lane is released, another write could replace this status.
    uint32_t status = lane->last_write_status.load();
    inline_done(lane);
    return refuse(wal, b, status);
  }
  b->batch_seq = seq;
  b->file_offset = uint64_t(off);
  lane->last_written_seq.store(seq);
  // Staged direct I/O bytes must reach the file before the sync, otherwise the sync would not
  // cover this frame. A failed flush skips the sync and takes the failure path below.
  int dio_rc = (lane->dio_stage != nullptr) ? wal_dio_flush(wal, 0) : 0;
  uint64_t elapsed = 0;
  int rc = dio_rc == 0 ? wal_lane_fdatasync(lane, lane->slots[lane->active].fd, &elapsed) : -1;
  b->fsync_ns = ledger_mono_ns();
  if (rc == 0) {
    wal->counters.appends.fetch_add(1);
    wal->counters.items.fetch_add(b->count);
    // Measured from the entry into wal_submit, not from the start of the sync, so it includes the
    // write. Exceeding the limit only counts and logs an alert; the batch still succeeds.
    uint64_t waited_us = (b->fsync_ns - entered_ns) / 1000;
    if (wal->fsync_timeout_us != 0 && waited_us > wal->fsync_timeout_us) {
      wal->counters.fsync_alerts.fetch_add(1);
      WAL_LOG(LOG_LEVEL_INFO, "fsync", "[WAL] ALERT direct fsync=%llu µs > timeout=%u µs",
              (unsigned long long)waited_us, wal->fsync_timeout_us);
    }
    // Raised before the batch is answered, so a caller that has its answer finds its own seq
    // covered by wal_lane_durable_seq.
    wal_atomic_raise(lane->durable_seq, seq);
    pthread_mutex_lock(&b->lock);
    b->local_durable = 1;
    // This path is single-node, so local durability is all the acknowledgement there is.
    b->quorum_acked = 1;
    b->status = 0;
    finish_locked(b);
    pthread_mutex_unlock(&b->lock);
    inline_done(lane);
    return 0;
  }
  // Saved first, because the logging below may overwrite errno.
  int err = errno;
  if (err == EIO) {
    WAL_LOG(LOG_LEVEL_ERROR, "disk_io_error",
            "[WAL] EIO on fdatasync — storage device failure or corruption. Engine will fail closed. Inspect disk "
            "health immediately.");
    wal->counters.eio.fetch_add(1);
  }
  WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] fdatasync failed: %s", strerror(err));
  wal->counters.sync_errors.fetch_add(1);
  wal->counters.write_errors.fetch_add(1);
  // The latch is set while the write lock is still held. The next submit to win that lock
  // re-checks it in wal_submit and refuses, so no inline write follows on a log whose sync has
  // failed. The truncation gets this frame's own offset, and the seq is returned before the lane
  // is released.
  wal_mark_unhealthy(wal, ERR_DISK_WRITE, "direct fdatasync failure");
  wal_truncate_active_segment_after_failed_sync(wal, 0, lane->active, uint64_t(off));
  wal_lane_return_failed_range(wal, 0, seq, seq);
  inline_done(lane);
  return refuse(wal, b, ERR_DISK_WRITE);
}

}  // namespace

void wal_fail_batch(WalState* wal, WalSubmitBatch* b, uint32_t status) { refuse(wal, b, status); }

// Fails the chain from first through last, both included, and stops at last even if its next
// pointer leads on. The link and the is_last test are read before refuse, since the batch may be
// recycled and its next pointer rewritten right after.
void wal_fail_run(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last, uint32_t status) {
  WalSubmitBatch* b = first;
  while (b != nullptr) {
    WalSubmitBatch* next = b->next;
    bool is_last = b == last;
    wal->lanes[lane].pending_count.fetch_sub(1);
    refuse(wal, b, status);  // the waiter may free b from here on
    if (is_last) break;
    b = next;
  }
}

// Returns null for a payload above max_payload, and when the pool is empty while the WAL is
// stopping or latched. A latched WAL still hands out a batch if one is free; wal_submit then
// refuses it.
WalSubmitBatch* wal_batch_alloc(WalState* wal, uint32_t len) {
  if (wal == nullptr || !wal->pool_ready || len > wal->max_payload) return nullptr;
  uint32_t slot = cache_slot();
  // The exchange empties the slot in one step, so two threads sharing a slot cannot get the same
  // batch.
  WalSubmitBatch* b = wal->pool_cache[slot].exchange(nullptr, std::memory_order_acq_rel);
  if (b == nullptr) {
    pthread_mutex_lock(&wal->pool_lock);
    // Announces the sleeper before the caches are searched: wal_batch_free reads this count after
    // parking a batch in a cache slot and signals only when it is above zero.
    wal->pool_waiters++;
    // A latched WAL refuses every submit: waiting for a batch that a hung write may hold would be unbounded.
    while (wal->pool_free == nullptr && !wal_is_stopping(wal) && !wal_is_unhealthy(wal)) {
      bool found = false;
      // A free batch may sit in another thread's cache slot, where the free list does not show it.
      // Sweeping all the slots keeps a thread from napping while such batches lie idle.
      for (uint32_t i = 0; i < WAL_POOL_CACHE_SLOTS; i++) {
        WalSubmitBatch* c = wal->pool_cache[i].exchange(nullptr, std::memory_order_acq_rel);
        if (c != nullptr) {
          c->next = wal->pool_free;
          wal->pool_free = c;
          found = true;
        }
      }
      if (found) break;
      // Bounded nap; the loop re-checks the free list, the caches, the stop flag and the latch.
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_nsec += 10000000;
      // Carries into seconds, as tv_nsec must stay below one billion: 995,000,000 + 10,000,000
      // becomes one more second and 5,000,000 ns.
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
      }
      ledger_cond_timedwait_cancel_safe(&wal->pool_cond, &wal->pool_lock, &deadline);
    }
    wal->pool_waiters--;
    // The loop can also end through the stop flag or the latch with an empty list; then b is null
    // and batches_out stays unchanged.
    b = wal->pool_free;
    if (b != nullptr) wal->pool_free = b->next;
    if (b != nullptr) wal->batches_out.fetch_add(1);
    pthread_mutex_unlock(&wal->pool_lock);
    if (b == nullptr) return nullptr;
  } else {
    wal->batches_out.fetch_add(1);
  }
  reset_batch(b);
  // The whole buffer size, not the length asked for: len only serves as a check on entry.
  b->capacity = wal->max_payload;
  return b;
}

void wal_batch_free(WalState* wal, WalSubmitBatch* b) {
  if (wal == nullptr || b == nullptr) return;
  // Its waiter gave up while the WAL still holds it: the WAL gives it back when it lets go.
  uint8_t held = 1;
  // Moves abandoned from 1 to 2, meaning "the owner has freed it too". The batch must not enter
  // the pool yet; wal_batch_let_go sees the 2 and returns it. In the ordinary case the value is 0,
  // the exchange fails and the batch goes to the pool now.
  if (b->abandoned.compare_exchange_strong(held, 2, std::memory_order_acq_rel)) return;
  b->next = nullptr;
  uint32_t slot = cache_slot();
  WalSubmitBatch* expected = nullptr;
  // Only an empty slot takes the batch; an occupied one sends it to the shared list under
  // pool_lock.
  if (wal->pool_cache[slot].compare_exchange_strong(expected, b, std::memory_order_acq_rel)) {
    wal->batches_out.fetch_sub(1);
    if (wal->pool_waiters.load() > 0) {
      pthread_mutex_lock(&wal->pool_lock);
      pthread_cond_signal(&wal->pool_cond);
      pthread_mutex_unlock(&wal->pool_lock);
    }
    return;
  }
  pthread_mutex_lock(&wal->pool_lock);
  b->next = wal->pool_free;
  wal->pool_free = b;
  wal->batches_out.fetch_sub(1);
  pthread_cond_signal(&wal->pool_cond);
  pthread_mutex_unlock(&wal->pool_lock);
}

// Returns 0 once the batch is queued or was written inline, and -1 when it was refused or its
// inline write failed. On -1 the batch is already done and holds its status, so the caller may
// read wal_batch_result at once and still owns the batch.
int wal_submit(WalState* wal, WalSubmitBatch* b) {
  if (wal == nullptr || b == nullptr) return -1;
  uint64_t entered = ledger_mono_ns();
  if (b->lane >= wal->lane_count) return refuse(wal, b, ERR_CONFIG);
  WalLane* lane = &wal->lanes[b->lane];
  // Taken before any queueing, so a rebase at any later moment makes the lane's generation differ
  // from this value and wal_wait notices it.
  b->submit_generation = lane->rebase_generation.load(std::memory_order_acquire);
  lane->submits.fetch_add(1, std::memory_order_relaxed);
  if (wal_is_unhealthy(wal)) return refuse(wal, b, wal_latched_status(wal));
  if (wal_is_stopping(wal)) return refuse(wal, b, ERR_CORRUPTION);
  // A limit of 0 means no limit. A payload exactly at the limit passes.
  uint32_t limit = wal->replication_limit.load(std::memory_order_relaxed);
  if (limit != 0 && b->payload_len > limit) {
    uint64_t n = wal->counters.oversize_refused.fetch_add(1);
    // Logs the first refusal and then one in 1024 (n = 0, 1024, 2048), while the counter records
    // them all.
    if (n % 1024 == 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "frame_oversize_refused",
              "[WAL] REFUSED a frame of %u payload bytes (frame_type=%u ledger_id=0x%x count=%u): above the %u-byte "
              "limit one AppendEntries can replicate. Committed, it would be rejected by every follower forever. The "
              "builder must split it. See wal_frame_oversize_refused_total.",
              b->payload_len, unsigned(b->frame_type), unsigned(b->ledger_id), b->count, limit);
    }
    return refuse(wal, b, ERR_CAPACITY);
  }
  // Only data frames that are not no-ops are held back; no-ops and other frame types still go
  // through while the latch is on.
  if (wal->capacity_latch.load(std::memory_order_acquire) && b->frame_type == WAL_FRAME_TYPE_DATA &&
      b->ledger_id != WAL_BATCH_KIND_NOOP) {
    wal->counters.capacity_refused.fetch_add(1);
    return refuse(wal, b, ERR_CAPACITY);
  }
  // Inline writing is tried only on an idle lane, and the try-lock never blocks: a busy lane sends
  // the batch to the queue.
  if (wal_lane_writes_inline(wal, b->lane) && lane->pending_count.load() == 0 &&
      pthread_rwlock_trywrlock(&lane->write_lock) == 0) {
    // Checked again under the write lock, because another submit, a stop or a latch may have come
    // between the first checks and the lock. If so, the lock is released and the batch is queued.
    if (lane->pending_count.load() == 0 && !wal_is_stopping(wal) && !wal_is_unhealthy(wal)) {
      int rc = inline_write(wal, b, entered);
      uint64_t spent = ledger_mono_ns() - entered;
      wal->counters.wait_ns.fetch_add(spent);
      wal->counters.wait_count.fetch_add(1);
      ledger_stall_flush();
      return rc;
    }
    pthread_rwlock_unlock(&lane->write_lock);
  }
  if (wal_is_stopping(wal)) return refuse(wal, b, ERR_CORRUPTION);
  if (int pause_ms = g_wal_test_faults.submit_pause_ms.load(std::memory_order_relaxed); pause_ms > 0) {
    struct timespec ts = {pause_ms / 1000, long(pause_ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  // Raised before the push, so whoever takes the batch and counts it down finds it already
  // counted, and a submit that sees the raised count will not write inline ahead of it.
  lane->pending_count.fetch_add(1);
  WalSubmitBatch* head = lane->stack.load(std::memory_order_acquire);
  do {
    if (head == wal_stack_closed()) {
      // Shutdown closed the lane after its writer's last take: this batch can no longer be written.
      lane->pending_count.fetch_sub(1);
      return refuse(wal, b, ERR_CORRUPTION);
    }
    // Each batch points to the one pushed before it, so the stack reads newest first. A failed
    // exchange reloads head, which repeats both the closed test and this link; a batch therefore
    // cannot be pushed onto a closed lane.
    b->next = head;
  } while (!lane->stack.compare_exchange_weak(head, b, std::memory_order_acq_rel));
  if (lane->writer_sleeping.load()) {
    pthread_mutex_lock(&lane->lock);
    pthread_cond_signal(&lane->cond);
    pthread_mutex_unlock(&lane->lock);
  }
  return 0;
}

// Returns the batch's global seq, or 0 on failure. There is no time limit: the wait ends when the
// batch is answered or its lane is rebased.
uint64_t wal_wait(WalState* wal, WalSubmitBatch* b) {
  if (wal == nullptr || b == nullptr) return 0;
  uint64_t start = ledger_mono_ns();
  // Spins briefly to spare a fast completion the sleep. The batch lock is taken afterwards even if
  // `done` was seen, so this cannot return while the finishing thread still holds that lock.
  for (int i = 0; i < 2048 && !b->done.load(std::memory_order_acquire); i++) _mm_pause();
  // A batch refused for a bad lane number can still be waited on; lane 0 keeps the index in range,
  // and since `done` is already set its generation is not consulted.
  WalLane* lane = &wal->lanes[b->lane < WAL_MAX_LANES ? b->lane : 0];
  bool rebased = false;
  uint64_t stale_current = 0;
  pthread_mutex_lock(&b->lock);
  b->waiter_sleeping = 1;
  while (!b->done.load(std::memory_order_acquire)) {
    uint64_t current = lane->rebase_generation.load();
    if (current != b->submit_generation) {
      give_up_locked(b, ERR_WAL_TIMEOUT);
      rebased = true;
      stale_current = current;
      break;
    }
    // A rebase does not signal the batch: each nap re-checks the generation.
    wal_cond_timedwait_cancel_safe(&b->cond, &b->lock, ledger_mono_ns() + 100000000ULL);
  }
  b->waiter_sleeping = 0;
  pthread_mutex_unlock(&b->lock);
  // Runs after the batch lock is released, so the table lock is not nested inside it. If the table
  // does not have the batch, its current holder lets go of it later.
  if (rebased) {
    // Found in the in-flight table, the batch had no other holder left: this waiter lets go of it.
    if (inflight_remove_batch(wal, b)) wal_batch_let_go(wal, b);
    WAL_LOG(LOG_LEVEL_ERROR, "stale_wal_generation",
            "[WAL] ERR_STALE_WAL_GENERATION: lane %u was rebased while a batch was in flight (submit_generation=%llu "
            "current=%llu, bseq=%llu) — the log this batch targeted was replaced by a snapshot install; failing the "
            "waiter instead of blocking forever",
            unsigned(b->lane), (unsigned long long)b->submit_generation, (unsigned long long)stale_current,
            (unsigned long long)b->batch_seq);
  }
  wal->counters.wait_ns.fetch_add(ledger_mono_ns() - start);
  wal->counters.wait_count.fetch_add(1);
  return b->failed ? 0 : b->global_seq;
}

// Returns 1 when the batch is answered, the lane was rebased or no timeout is configured, and 0
// when the deadline passed first. A 0 does not give the batch up: it stays with the WAL and the
// caller must still call wal_wait.
int wal_wait_bounded(WalState* wal, WalSubmitBatch* b, uint64_t since_ns) {
  if (wal == nullptr || b == nullptr || wal->write_timeout_us == 0) return 1;
  // Counted from the caller's own start, not from this call: 5000 µs gives since_ns + 5,000,000.
  // If that is already past, an unanswered batch gets the spin and one check, then 0.
  uint64_t deadline = since_ns + uint64_t(wal->write_timeout_us) * 1000ULL;
  for (int i = 0; i < 2048 && !b->done.load(std::memory_order_acquire); i++) _mm_pause();
  WalLane* lane = &wal->lanes[b->lane < WAL_MAX_LANES ? b->lane : 0];
  bool answered = true;
  pthread_mutex_lock(&b->lock);
  b->waiter_sleeping = 1;
  // A rebase ends the look too: the wait that follows answers it at once.
  while (!b->done.load(std::memory_order_acquire) &&
         lane->rebase_generation.load() == b->submit_generation) {
    uint64_t now = ledger_mono_ns();
    if (now >= deadline) {
      answered = false;
      break;
    }
    // Naps of at most 100 ms, since a rebase sends no signal, and never beyond the deadline: with
    // 250 ms left, up to 100, 100 and 50.
    wal_cond_timedwait_cancel_safe(&b->cond, &b->lock, std::min<uint64_t>(deadline, now + 100000000ULL));
  }
  b->waiter_sleeping = 0;
  pthread_mutex_unlock(&b->lock);
  if (!answered) wal->counters.write_timeouts.fetch_add(1);
  return answered ? 1 : 0;
}

// The WAL's half of the hand-over. If the owner freed first, the value is 2 and the batch goes to
// the pool here. If it is 1, it drops to 0 and the owner's later wal_batch_free pools it. Either
// order returns the batch once. It is reset to 0 before the free, so the free does not mistake it
// for one still held.
void wal_batch_let_go(WalState* wal, WalSubmitBatch* b) {
  if (b->abandoned.exchange(0, std::memory_order_acq_rel) == 2) wal_batch_free(wal, b);
}

uint64_t wal_submit_and_wait(WalState* wal, WalSubmitBatch* b) {
  if (wal_submit(wal, b) != 0) return 0;
  return wal_wait(wal, b);
}

// Status is 0 both for success and for a batch still pending, so the value means something only
// once wal_batch_answered is true.
uint32_t wal_batch_result(const WalSubmitBatch* b) { return b == nullptr ? ERR_CONFIG : uint32_t(b->status); }
bool wal_batch_answered(const WalSubmitBatch* b) { return b != nullptr && b->done.load(std::memory_order_acquire); }

// On a clustered WAL without a callback nothing can be acknowledged, and wal_complete_group fails
// the batches with ERR_CONFIG.
void wal_set_replication_callback(WalState* wal, WalReplicationFn fn, void* ctx) {
  if (wal == nullptr) return;
  wal->replication_ctx = ctx;
  wal->replication_fn = fn;
}

void wal_note_append(WalState* wal, WalSubmitBatch* b) {
  wal->counters.appends.fetch_add(1);
  wal->counters.items.fetch_add(b->count);
}

void wal_complete_durable_group(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last,
                                uint64_t now_ns) {
  wal_complete_group(wal, lane, first, last, now_ns, true);
}

// Takes a written and synced run and settles it in one of three ways: a single-node WAL finishes
// the batches, a clustered one with a callback parks them in the in-flight table until the quorum
// answers, and a clustered one without a callback fails them.
void wal_complete_group(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last, uint64_t now_ns,
                        bool call_back) {
  bool clustered = !wal->single_node;
  bool with_cb = clustered && wal->replication_fn != nullptr;
  // Copied up front because the batches may be gone by the time the callback needs these numbers.
  uint64_t first_seq = first->batch_seq;
  uint64_t last_seq = last->batch_seq;
  // Flags first, table second: once a batch is in the in-flight table an acknowledgement may complete it and
  // its caller free it, so nothing touches it after that.
  WalSubmitBatch* b = first;
  while (b != nullptr) {
    // Read before the batch can be answered; afterwards its owner may free it and the pool
    // rewrites next.
    WalSubmitBatch* next = b->next;
    bool is_last = b == last;
    b->fsync_ns = now_ns;
    wal_note_append(wal, b);
    wal->lanes[lane].pending_count.fetch_sub(1);
    pthread_mutex_lock(&b->lock);
    bool gave_up = given_up(b);
    if (with_cb) {
      if (!gave_up) b->local_durable = 1;  // done comes with the acknowledgement
      gave_up = false;                     // the table still holds it
    } else if (!gave_up && !clustered) {
      b->local_durable = 1;
      b->quorum_acked = 1;
      b->status = 0;
      finish_locked(b);
    } else if (!gave_up) {
      b->failed = 1;
      b->status = ERR_CONFIG;
      finish_locked(b);
    }
    pthread_mutex_unlock(&b->lock);
    if (gave_up) wal_batch_let_go(wal, b);
    if (is_last) break;
    b = next;
  }
  if (!with_cb) return;
  pthread_mutex_lock(&wal->inflight_lock);
  // Following b->next after the insert is sound here only because inflight_lock is held: an
  // acknowledgement needs that lock to unlink a batch. The buckets use inflight_next, so the run's
  // own chain stays intact.
  for (b = first;; b = b->next) {
    bool is_last = b == last;
    inflight_insert_locked(wal, b);
    if (is_last) break;
  }
  pthread_mutex_unlock(&wal->inflight_lock);
  // Called with no lock held, so the callback may acknowledge the range straight away. The batches
  // are already in the table and will be found.
  if (call_back) wal->replication_fn(wal->replication_ctx, lane, first_seq, last_seq);
}

void wal_fail_group_record_not_durable(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last) {
  const char* reason = "synced-through record not durable";
  wal->counters.record_not_durable.fetch_add(1);
  wal_mark_unhealthy(wal, ERR_DISK_WRITE, reason);
  // The lowest seq is computed before wal_fail_run, since the run may be recycled once it is
  // failed.
  wal_report_failed_kept(wal, lane, wal_run_lowest_data_seq(first, last), reason);
  wal_fail_run(wal, lane, first, last, ERR_DISK_WRITE);
}

// The smallest seq in the run leaving out no-ops, without assuming any order: a no-op 7 followed
// by 9 and 8 gives 8. A run of no-ops only gives 0, which cannot be mistaken for a seq because
// numbering starts at 1.
uint64_t wal_run_lowest_data_seq(const WalSubmitBatch* first, const WalSubmitBatch* last) {
  uint64_t lowest = 0;
  for (const WalSubmitBatch* b = first;; b = b->next) {
    bool noop = b->frame_type == WAL_FRAME_TYPE_DATA && b->ledger_id == WAL_BATCH_KIND_NOOP;
    if (!noop && (lowest == 0 || b->batch_seq < lowest)) lowest = b->batch_seq;
    if (b == last) break;
  }
  return lowest;
}

void wal_lane_return_failed_range(WalState* wal, uint32_t lane, uint64_t first, uint64_t last) {
  // The configuration entries of the range go before the seqs are handed back. Done the other way
  // round, a new frame could reuse a seq and have its own entry deleted here.
  pthread_mutex_lock(&wal->cfglog_mutex);
  uint32_t kept = 0;
  bool dropped = false;
  for (uint32_t i = 0; i < wal->cfglog_count; i++) {
    WalConfigLogEntry& e = wal->cfglog[i];
    if (e.lane == lane && e.seq >= first && e.seq <= last) {
      free(e.payload);
      dropped = true;
      continue;
    }
    // Compacts in place; kept never passes i, so no unread entry is overwritten.
    wal->cfglog[kept++] = e;
  }
  wal->cfglog_count = kept;
  if (dropped) wal->cfglog_generation++;
  pthread_mutex_unlock(&wal->cfglog_mutex);
  uint64_t expected = last;
  // Succeeds only if no later seq was given out. Returning 11..13 while next_seq is 13 sets it to
  // 10, so 11 comes next. If 14 was already given, nothing changes and `expected` receives 14 for
  // the log.
  if (!wal->lanes[lane].next_seq.compare_exchange_strong(expected, first - 1)) {
    WAL_LOG(LOG_LEVEL_WARN, "seq_rewind_skipped",
            "[WAL] lane=%u could not return failed seq range %llu..%llu (lane_seq is %llu): a wasted-seq hole remains "
            "and sequential consumers will stall on it",
            lane, (unsigned long long)first, (unsigned long long)last, (unsigned long long)expected);
  }
}

// Takes batches out of the table in steps of up to 256 seqs, then answers them outside the table
// lock. Seqs without a waiter are skipped, so acknowledging a seq twice has no second effect on
// its batch.
static void quorum_range(WalState* wal, uint32_t lane, uint64_t first, uint64_t last, bool ack) {
  uint64_t seq = first;
  while (seq <= last) {
    WalSubmitBatch* list = nullptr;
    pthread_mutex_lock(&wal->inflight_lock);
    for (uint32_t n = 0; n < 256 && seq <= last; n++, seq++) {
      WalSubmitBatch* b = inflight_unlink_locked(wal, lane, seq);
      if (b == nullptr) continue;
      // A failed quorum leaves the frame in the log, so the lane's mark is lowered to it before
      // the caller hears of the failure. No-ops are not recorded.
      if (!ack && lane < WAL_MAX_LANES && !(b->frame_type == WAL_FRAME_TYPE_DATA && b->ledger_id == WAL_BATCH_KIND_NOOP)) {
        wal_lane_lower_failed_kept(&wal->lanes[lane], b->batch_seq);
      }
      // Once unlinked, the batch's inflight_next is free to chain a private list. The list is
      // built from the front, so the highest seq is answered first.
      b->inflight_next = list;
      list = b;
    }
    pthread_mutex_unlock(&wal->inflight_lock);
    while (list != nullptr) {
      WalSubmitBatch* b = list;
      list = b->inflight_next;
      b->inflight_next = nullptr;
      pthread_mutex_lock(&b->lock);
      bool gave_up = given_up(b);
      if (!gave_up && ack) {
        b->quorum_acked = 1;
        // Both halves are needed for success: an acknowledgement alone does not finish a batch
        // that is not marked locally durable.
        if (b->local_durable) finish_locked(b);
      } else if (!gave_up) {
        b->failed = 1;
        b->status = ERR_QUORUM_TIMEOUT;
        finish_locked(b);
      }
      pthread_mutex_unlock(&b->lock);
      if (gave_up) wal_batch_let_go(wal, b);
    }
    if (seq == 0) break;  // wrapped past the largest seq
  }
}

void wal_on_quorum_ack_range(WalState* wal, uint32_t lane, uint64_t first, uint64_t last) {
  if (wal == nullptr || first == 0 || last < first) return;
  // Raised before the waiters are answered, so a woken caller already finds its seq covered. It
  // only moves up, so a late acknowledgement of an older range does not lower it.
  if (lane < WAL_MAX_LANES) wal_atomic_raise(wal->lanes[lane].quorum_acked_seq, last);
  quorum_range(wal, lane, first, last, true);
}

void wal_on_quorum_ack(WalState* wal, uint32_t lane, uint64_t seq) { wal_on_quorum_ack_range(wal, lane, seq, seq); }

void wal_on_quorum_failure_range(WalState* wal, uint32_t lane, uint64_t first, uint64_t last) {
  if (wal == nullptr || first == 0 || last < first) return;
  // An existing latch keeps its first status instead of being overwritten with the quorum one. The
  // latch is set before the batches are answered, so a caller that retries after its failure is
  // refused.
  if (!wal_is_unhealthy(wal)) {
    wal_mark_unhealthy(wal, ERR_QUORUM_TIMEOUT, "quorum failure left a durable uncommitted WAL suffix");
  }
  quorum_range(wal, lane, first, last, false);
}

void wal_on_quorum_failure(WalState* wal, uint32_t lane, uint64_t seq) {
  wal_on_quorum_failure_range(wal, lane, seq, seq);
}

uint64_t wal_lane_quorum_acked_seq(WalState* wal, uint32_t lane) {
  if (wal == nullptr || lane >= WAL_MAX_LANES) return 0;
  return wal->lanes[lane].quorum_acked_seq.load();
}

// Reads and clears in one step, so each recorded mark is handed to one caller; 0 means there was
// none.
uint64_t wal_lane_take_failed_kept(WalState* wal, uint32_t lane) {
  if (wal == nullptr || lane >= WAL_MAX_LANES) return 0;
  return wal->lanes[lane].failed_kept_seq.exchange(0);
}

void wal_set_local_open_term(WalState* wal, int64_t term) {
  if (wal != nullptr) wal->local_open_term.store(term);
}

// Only moves up: closing through 5 after 7 leaves 7.
void wal_close_local_terms_through(WalState* wal, uint64_t term) {
  if (wal == nullptr || term == 0) return;
  wal_atomic_raise(wal->closed_through, term);
}

void wal_mark_unhealthy(WalState* wal, uint32_t status, const char* reason) {
  if (wal == nullptr) return;
  // Stored before the flag, so a thread that sees the WAL unhealthy also finds the reason status.
  wal->unhealthy_status.store(status);
  wal->unhealthy.store(1);
  WAL_LOG(LOG_LEVEL_ERROR, "wal_unhealthy", "[WAL] marked unhealthy status=%d reason=%s; future writes will be rejected",
          int(status), reason != nullptr ? reason : "unknown");
  // Wakes each lane's writer so that a sleeping one notices the latch. This takes the lanes' locks
  // in turn, so the caller must not hold one.
  if (wal->threads_started.load()) {
    for (uint32_t l = 0; l < wal->lane_count && l < WAL_MAX_LANES; l++) {
      WalLane* lane = &wal->lanes[l];
      pthread_mutex_lock(&lane->lock);
      pthread_cond_signal(&lane->cond);
      pthread_mutex_unlock(&lane->lock);
    }
  }
}

void wal_fail_closed(WalState* wal, const char* reason) { wal_mark_unhealthy(wal, ERR_CORRUPTION, reason); }

// Returns the frame type plus one, so that 0 can mean "no waiter" even when the type itself is 0.
int wal_inflight_waiter_peek(WalState* wal, uint32_t lane, uint64_t seq) {
  if (wal == nullptr || wal->inflight == nullptr) return 0;
  int result = 0;
  pthread_mutex_lock(&wal->inflight_lock);
  for (WalSubmitBatch* b = wal->inflight[seq & (wal->inflight_size - 1)]; b != nullptr; b = b->inflight_next) {
    if (b->lane == lane && b->batch_seq == seq) {
      result = int(b->frame_type) + 1;
      break;
    }
  }
  pthread_mutex_unlock(&wal->inflight_lock);
  return result;
}

// Fails the lane's waiters from from_seq upward and returns how many it took, including those
// whose waiter had already given up. It scans until a pass finds none: 600 matches take passes of
// 256, 256, 88 and 0.
uint32_t wal_inflight_fail_lane(WalState* wal, uint32_t lane, uint64_t from_seq, uint32_t status, uint64_t kept_below) {
  if (wal == nullptr || wal->inflight == nullptr) return 0;
  uint32_t failed = 0;
  for (;;) {
    // At most 256 at a time under the table lock; each is answered outside it, under its own lock.
    WalSubmitBatch* list = nullptr;
    uint32_t taken = 0;
    pthread_mutex_lock(&wal->inflight_lock);
    // Buckets are chosen by seq alone and shared by the lanes, so finding one lane's batches means
    // visiting the whole table.
    for (uint32_t i = 0; i < wal->inflight_size && taken < 256; i++) {
      WalSubmitBatch** link = &wal->inflight[i];
      while (*link != nullptr && taken < 256) {
        WalSubmitBatch* b = *link;
        if (b->lane == lane && b->batch_seq >= from_seq) {
          *link = b->inflight_next;
          b->inflight_next = list;
          list = b;
          taken++;
          continue;
        }
        link = &b->inflight_next;
      }
    }
    pthread_mutex_unlock(&wal->inflight_lock);
    if (taken == 0) break;
    while (list != nullptr) {
      WalSubmitBatch* b = list;
      list = b->inflight_next;
      b->inflight_next = nullptr;
      bool noop = b->frame_type == WAL_FRAME_TYPE_DATA && b->ledger_id == WAL_BATCH_KIND_NOOP;
      // kept_below marks where the surviving frames end; 0 means none survive. With from_seq 10
      // and kept_below 15, seqs 10 to 14 lower the mark, while 15 and above are only failed.
      if (kept_below != 0 && !noop && b->batch_seq < kept_below && lane < WAL_MAX_LANES) {
        // Its frame stays in the log although its caller is told it failed.
        wal_lane_lower_failed_kept(&wal->lanes[lane], b->batch_seq);
      }
      refuse(wal, b, status);
      failed++;
    }
  }
  return failed;
}

// Parks a batch as if its local write were durable, so one acknowledgement is enough to finish it.
void wal_test_park_waiter(WalState* wal, WalSubmitBatch* b) {
  if (wal == nullptr || b == nullptr) return;
  pthread_mutex_lock(&b->lock);
  b->local_durable = 1;
  pthread_mutex_unlock(&b->lock);
  pthread_mutex_lock(&wal->inflight_lock);
  inflight_insert_locked(wal, b);
  pthread_mutex_unlock(&wal->inflight_lock);
}

void wal_set_replication_limit(WalState* wal, uint32_t bytes) {
  if (wal != nullptr) wal->replication_limit.store(bytes);
}

void wal_set_capacity_latch(WalState* wal, int on) {
  if (wal != nullptr) wal->capacity_latch.store(on ? 1 : 0);
}

int wal_capacity_latched(const WalState* wal) {
  return wal != nullptr && wal->capacity_latch.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

void wal_set_failed_kept_hook(WalState* wal, WalFailedKeptFn fn, void* ctx) {
  if (wal == nullptr) return;
  wal->failed_kept_ctx = ctx;
  wal->failed_kept_fn = fn;
}

void wal_set_global_seq_source(WalState* wal, WalGlobalSeqFn fn, void* ctx) {
  if (wal == nullptr) return;
  wal->global_seq_ctx = ctx;
  wal->global_seq_fn = fn;
}

// Keeps a number the batch already has, else asks the source when there are several lanes, else
// falls back to the lane seq. The result is 1 only when a number was drawn from the source, which
// tells the caller it is wasted if the write fails.
int wal_assign_global_seq(WalState* wal, WalSubmitBatch* b, uint64_t seq) {
  int fresh = 0;
  if (b->global_seq == 0 && wal->lane_count > 1 && wal->global_seq_fn != nullptr) {
    b->global_seq = wal->global_seq_fn(wal->global_seq_ctx);
    fresh = b->global_seq != 0 ? 1 : 0;
  }
  // Also covers a source that returns 0. The number must not stay 0, because wal_wait returns 0 to
  // report failure.
  if (b->global_seq == 0) b->global_seq = seq;
  return fresh;
}

// The pointer to applied_seq is kept, not its value, so the counter must outlive the WAL's use of
// it.
void wal_set_strand_hook(WalState* wal, WalStrandHookFn fn, void* ctx, const std::atomic<uint64_t>* applied_seq) {
  if (wal == nullptr) return;
  wal->strand_ctx = ctx;
  wal->strand_fn = fn;
  wal->applied_seq = applied_seq;
}

uint64_t wal_lane_durable_seq(WalState* wal, uint32_t lane) {
  return (wal == nullptr || lane >= WAL_MAX_LANES) ? 0 : wal->lanes[lane].durable_seq.load();
}
uint64_t wal_lane_written_seq(WalState* wal, uint32_t lane) {
  return (wal == nullptr || lane >= WAL_MAX_LANES) ? 0 : wal->lanes[lane].written_seq.load();
}
// An inline write stores this as soon as its frame is written and before the sync, so it can run
// ahead of the durable seq.
uint64_t wal_lane_last_written_seq(WalState* wal, uint32_t lane) {
  return (wal == nullptr || lane >= WAL_MAX_LANES) ? 0 : wal->lanes[lane].last_written_seq.load();
}
// The last seq given out, which may go down again when wal_lane_return_failed_range hands a failed
// range back.
uint64_t wal_lane_assigned_seq(WalState* wal, uint32_t lane) {
  return (wal == nullptr || lane >= WAL_MAX_LANES) ? 0 : wal->lanes[lane].next_seq.load();
}
