// Moving a live lane backwards: suffix truncation (follower conflicts, chain repair, quorum fail-stop), reset
// to a snapshot's seqs, and the quorum fail-stop recovery that clears a status-12 latch; plus the truncation
// bookkeeping (thread report, last start and total, stranded ranges the engine had already applied).
// Invariant: a cut never leaves a watermark (synced-through record, quorum-acked, durable, chain) above the
// frames the lane still holds; the fail-stop recovery never cuts at or below the quorum-acked seq or the commit
// index. Callers hold the lane write lock for wal_truncate_suffix; the other entry points take it themselves.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "wal/wal_internal.h"

namespace {

// Per thread: the lowest seq cut by the truncation this thread is reporting on.
thread_local uint64_t t_truncation_start = 0;

// Lowers a watermark to v and never raises it: 90 with v 50 becomes 50, while 40 stays 40. A
// failed exchange reloads cur, so if another thread has meanwhile brought the value to v or below,
// the loop ends without a write.
void lower_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_acquire);
  while (cur > v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
  }
}

// Guards stranded and stranded_count. The flag is not recursive, so a thread that already holds it
// would spin forever; keep the section short and do not log or call back inside it.
void spin_lock(WalState* wal) {
  while (wal->stranded_spin.test_and_set(std::memory_order_acquire)) {
  }
}
void spin_unlock(WalState* wal) { wal->stranded_spin.clear(std::memory_order_release); }

// Merges [lo, hi] into the table (spin flag held); returns the merged range.
WalStrandedRange merge_stranded_locked(WalState* wal, uint64_t lo, uint64_t hi) {
  // The scan restarts after each absorbed range, because the widened [lo, hi] may now touch a
  // range that was passed over earlier. With [10,20] and [31,40] in the table, adding [21,30]
  // first gives [10,30] and then [10,40].
  bool again = true;
  while (again) {
    again = false;
    for (uint32_t i = 0; i < wal->stranded_count; i++) {
      WalStrandedRange r = wal->stranded[i];
      // Ranges that merely touch count as one: [10,20] and [21,30] join because 20 + 1 is not
      // below 21, while [10,20] and [22,30] stay apart.
      if (!(hi + 1 < r.low) && !(r.high + 1 < lo)) {
        if (r.low < lo) lo = r.low;
        if (r.high > hi) hi = r.high;
        // The last entry fills the gap, so the table has no order. Slot i now holds an entry that
        // was not compared yet, which is another reason to start over.
        wal->stranded[i] = wal->stranded[--wal->stranded_count];
        again = true;
        break;
      }
    }
  }
  // The count can still be at the limit here only if nothing was absorbed, since each absorbed
  // range gave up an entry.
  if (wal->stranded_count < WAL_STRANDED_RANGES) {
    wal->stranded[wal->stranded_count++] = WalStrandedRange{lo, hi};
    return WalStrandedRange{lo, hi};
  }
  // Full: widen the range that needs the least widening (the first among equals).
  uint32_t best = 0;
  uint64_t best_cost = UINT64_MAX;
  for (uint32_t i = 0; i < wal->stranded_count; i++) {
    const WalStrandedRange& r = wal->stranded[i];
    // No remaining range overlaps [lo, hi], so r lies wholly below or wholly above it and neither
    // subtraction can wrap. For [100,110], a range [50,90] costs 10 and [115,120] costs 5, so the
    // second one is widened to [100,120].
    uint64_t cost = r.high < lo ? lo - r.high : r.low - hi;
    if (cost < best_cost) {
      best_cost = cost;
      best = i;
    }
  }
  WalStrandedRange& r = wal->stranded[best];
  // Widening also covers the gap between the two ranges, 111 to 114 in the example above. A lookup
  // in a table that has been full may therefore report a seq that was not stranded, but it does
  // not lose one that was.
  r.low = r.low < lo ? r.low : lo;
  r.high = r.high > hi ? r.high : hi;
  return r;
}

// Walks the frame headers of one slot from offset 64: fn(header, offset) returns true to stop. 0 at the end of
// the slot's frames, 1 when fn stopped, -1 on a header announcing more than 64 MiB.
template <typename Fn>
int walk_slot(const WalSegmentSlot& slot, Fn fn) {
  uint64_t off = WAL_SEGMENT_HEADER_SIZE;
  uint8_t bytes[WAL_FRAME_HEADER_SIZE];
  for (;;) {
    if (ledger_pread_full(slot.fd, bytes, sizeof(bytes), off) != (ssize_t)sizeof(bytes)) return 0;
    if (get_u32le(bytes + WAL_FRAME_OFF_MAGIC) != WAL_FRAME_MAGIC || bytes[WAL_FRAME_OFF_VERSION] != WAL_FORMAT_VERSION)
      return 0;
    WalFrameHeader h;
    // This test comes before the decode so that an oversized length is reported as -1. A header
    // that merely fails to decode counts as the end of the frames and gives 0.
    if (get_u32le(bytes + WAL_FRAME_OFF_PAYLOAD_LEN) > WAL_READ_PAYLOAD_MAX) return -1;
    if (wal_frame_header_decode(bytes, sizeof(bytes), &h) != 0) return 0;
    if (fn(h, off)) return 1;
    // Payloads are stepped over unread, so a walk judges frames by their headers alone. The step
    // has to include the alignment and the slot's tag length, otherwise the next read would land
    // off a frame boundary and the walk would stop early.
    off += wal_frame_aligned_size(h.payload_len, wal_tag_len(slot.sealed_frames));
  }
}

// Removes the term runs that begin at or after f and caps the last written seq at f - 1, which
// shortens a run that spans the cut. With runs starting at 1, 50 and 80 and f = 60, the run at 80
// goes, the run at 50 stays and run_last_written is at most 59. The version moves before and after
// the change, so a reader comparing two readings can tell that the runs changed under it.
void drop_term_runs_from(WalLane* lane, uint64_t f) {
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
  while (lane->run_count > 0 && lane->runs[lane->run_count - 1].first_seq >= f) lane->run_count--;
  uint64_t keep = f == 0 ? 0 : f - 1;
  if (lane->run_last_written > keep) lane->run_last_written = keep;
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
}

// The whole index is wiped rather than just the removed seqs, so a lookup cannot follow an old
// entry to bytes that were cut or rewritten. A lane without an index is left alone.
void clear_seq_index(WalLane* lane) {
  if (lane->seq_index != nullptr) memset(lane->seq_index, 0, WAL_SEQ_INDEX_ENTRIES * sizeof(WalSeqIndexEntry));
}

}  // namespace

// Begin and end bracket work on one thread. Each truncation made in between keeps the lowest start
// seq, and the end call returns it and clears it. 0 means no truncation ran, because
// wal_truncate_suffix records at least 1.
void wal_truncation_report_begin(void) { t_truncation_start = 0; }

uint64_t wal_truncation_report_end(void) {
  uint64_t v = t_truncation_start;
  t_truncation_start = 0;
  return v;
}

// Both values are set before the cut is tried, so a truncation that later fails is counted too.
uint64_t wal_suffix_trunc_last_from(WalState* wal) { return wal == nullptr ? 0 : wal->trunc_last_from.load(); }
uint64_t wal_suffix_trunc_total(WalState* wal) { return wal == nullptr ? 0 : wal->trunc_total.load(); }

// Returns 1 and the bounds of the range holding seq, or 0 with the outputs untouched. Seq 0 is
// refused at once because stranded ranges start at 1 or higher. The first hit is enough, since
// merging keeps the ranges apart.
int wal_stranded_range_find(WalState* wal, uint64_t seq, uint64_t* out_low, uint64_t* out_high) {
  if (wal == nullptr || seq == 0) return 0;
  int found = 0;
  spin_lock(wal);
  for (uint32_t i = 0; i < wal->stranded_count; i++) {
    if (wal->stranded[i].low <= seq && seq <= wal->stranded[i].high) {
      if (out_low != nullptr) *out_low = wal->stranded[i].low;
      if (out_high != nullptr) *out_high = wal->stranded[i].high;
      found = 1;
      break;
    }
  }
  spin_unlock(wal);
  return found;
}

void wal_suffix_trunc_forget(WalState* wal) {
  if (wal == nullptr) return;
  spin_lock(wal);
  wal->stranded_count = 0;
  spin_unlock(wal);
}

// Counts the lane's frames with seqs in [low, high], both ends included, and reports their lowest
// and highest term. It scans the headers of all live slots. No frames gives 0 with both terms 0;
// -1 means a bad lane or an oversized header, and then the outputs are not written.
int64_t wal_suffix_term_range_locked(WalState* wal, uint32_t lane_index, uint64_t low, uint64_t high,
                                     uint64_t* out_lowest_term, uint64_t* out_highest_term) {
  if (wal == nullptr || lane_index >= wal->lane_count) return -1;
  WalLane* lane = &wal->lanes[lane_index];
  int64_t frames = 0;
  uint64_t lowest = UINT64_MAX, highest = 0;
  for (uint32_t i = 0; i < lane->seg_count; i++) {
    const WalSegmentSlot& slot = lane->slots[i];
    if (slot.fd < 0) continue;
    int rc = walk_slot(slot, [&](const WalFrameHeader& h, uint64_t) {
      if (h.lane == lane_index && h.batch_seq >= low && h.batch_seq <= high) {
        frames++;
        if (h.term < lowest) lowest = h.term;
        if (h.term > highest) highest = h.term;
      }
      // The walk is never stopped early: a match does not end it, because the count and both terms
      // need all the frames.
      return false;
    });
    if (rc < 0) return -1;
  }
  if (out_lowest_term != nullptr) *out_lowest_term = frames == 0 ? 0 : lowest;
  if (out_highest_term != nullptr) *out_highest_term = highest;
  return frames;
}

// Removes seq f and everything after it, keeping seqs through f - 1. Up to the ring cut a failure
// returns -1 with no frame removed, though reports and watermarks may already have moved. Once the
// ring is being cut, a failure also marks the WAL unhealthy.
int wal_truncate_suffix(WalState* wal, uint32_t lane_index, uint64_t f) {
  if (wal == nullptr || lane_index >= wal->lane_count) return -1;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t s = f == 0 ? 1 : f;
  uint64_t kept = f == 0 ? 0 : f - 1;
  // 1-2. Reports, counters and the stranded range the engine had already applied.
  if (t_truncation_start == 0 || t_truncation_start > s) t_truncation_start = s;
  wal->trunc_last_from.store(s);
  wal->trunc_total.fetch_add(1);
  if (wal->applied_seq != nullptr) {
    uint64_t applied = wal->applied_seq->load(std::memory_order_acquire);
    uint64_t tip = lane->next_seq.load();
    // The stranded range ends at the lower of the applied seq and the lane's tip, as nothing above
    // the tip can be removed. With s = 100, tip 120 and applied 130 it is [100,120]; with applied
    // 95 nothing was stranded.
    uint64_t a = applied < tip ? applied : tip;
    if (a >= s) {
      spin_lock(wal);
      WalStrandedRange merged = merge_stranded_locked(wal, s, a);
      spin_unlock(wal);
      WAL_LOG(LOG_LEVEL_WARN, "truncation_stranded",
              "[WAL] lane %u truncation from seq %llu removes seqs through %llu the engine already applied "
              "(stranded range now [%llu..%llu])",
              lane_index, (unsigned long long)s, (unsigned long long)a, (unsigned long long)merged.low,
              (unsigned long long)merged.high);
      // Runs after the spin flag is released, so the callback may itself look up stranded ranges
      // without spinning forever.
      if (wal->strand_fn != nullptr) (void)wal->strand_fn(wal->strand_ctx, lane_index, s, a, merged.high, merged.low);
    }
  }
  // 3-4.
  if (wal->iouring != nullptr) wal_iouring_drain_lane(wal, lane_index, 1);
  // Staged direct-I/O bytes go to the file first, so the cut below sees every frame where it lies.
  if (lane->dio_stage != nullptr && wal_dio_has_staged(wal, lane_index) && wal_dio_flush(wal, lane_index) != 0) return -1;
  lane->truncation_generation.fetch_add(1);
  wal->layout_epoch.fetch_add(1);  // before the cut: a half cut moved frames too
  // 5. The record must never promise frames this node no longer holds.
  if (!wal->single_node && lane_index < WAL_MAX_LANES && wal_synced_record_lower_for_cut(wal, lane_index, kept) != 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed",
            "[WAL] lane %u truncation from seq %llu: synced-through record could not be lowered: %s", lane_index,
            (unsigned long long)s, strerror(errno));
    // The record is lowered before any file is touched. A crash between the two steps then leaves
    // frames the record does not mention; the reverse order could leave it promising frames that
    // are gone.
    return -1;
  }
  // 6.
  lower_to(lane->quorum_acked_seq, kept);
  lower_to(lane->last_written_seq, kept);
  lower_to(lane->foreign_written_through, kept);
  // 7. Find the frame carrying seq f.
  uint32_t found_slot = 0;
  uint64_t found_off = 0;
  bool found = false;
  for (uint32_t i = 0; i < lane->seg_count && !found; i++) {
    const WalSegmentSlot& slot = lane->slots[i];
    if (slot.fd < 0) continue;
    int rc = walk_slot(slot, [&](const WalFrameHeader& h, uint64_t off) {
      // The match is on the exact seq, and the offset of that header becomes the new end of the
      // file. A seq beyond the lane's tip is therefore not found and nothing is cut.
      if (h.batch_seq == f) {
        found = true;
        found_slot = i;
        found_off = off;
        return true;
      }
      return false;
    });
    if (rc < 0) return -1;
  }
  if (!found) {
    WAL_LOG(LOG_LEVEL_WARN, "truncation_target_missing",
            "[WAL] lane %u truncation from seq %llu: no frame carries that seq in the lane's segments", lane_index,
            (unsigned long long)f);
    return -1;
  }
  // 8-9. Later slots are emptied first, newest first, and slot I is cut last: a crash at any step leaves the
  // lane holding a prefix of its old frames, never frames after a hole.
  for (uint32_t i = found_slot; i < lane->seg_count; i++) {
    if (lane->slots[i].fd >= 0) wal_archive_note_rewound(wal, lane_index, i);
  }
  // From here a failed step leaves the ring half cut: the log latches rather than write into it.
  auto ring_failed = [&](const char* step) {
    // errno is saved first because the logging and marking calls may overwrite it, and callers
    // read it after the -1.
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "truncate_failed", "[WAL] lane %u truncation from seq %llu failed at %s: %s", lane_index,
            (unsigned long long)s, step, strerror(err));
    wal_mark_unhealthy(wal, ERR_DISK_WRITE, "suffix truncation left the segment ring half cut");
    errno = err;
    return -1;
  };
  // The decrement happens in the test, so the body sees seg_count - 1 down to found_slot + 1. With
  // 4 slots and the cut in slot 1 it empties slot 3, then slot 2.
  for (uint32_t i = lane->seg_count; i-- > found_slot + 1;) {
    if (lane->slots[i].fd < 0) continue;
    if (wal_reset_segment_file(wal, &lane->slots[i], 0, 1) != 0) return ring_failed("reset of a later segment");
  }
  WalSegmentSlot* slot = &lane->slots[found_slot];
  if (ftruncate(slot->fd, off_t(found_off)) != 0) return ring_failed("ftruncate");
  // Seq f was the first frame in this slot, so no frame remains and the slot is reset to begin at
  // f. Otherwise the frames before found_off stay and just the slot's bookkeeping is renewed.
  if (found_off == WAL_SEGMENT_HEADER_SIZE) {
    if (wal_reset_segment_file(wal, slot, f, 0) != 0) return ring_failed("reset of the cut segment");
  } else {
    slot->highest_seq = 0;
    slot->write_offset = found_off;
    // fetch_add returns the old value, so the + 1 gives this slot the number just taken. The slot
    // gets fresh numbers because its contents are no longer what the old ones described.
    slot->creation = wal->creation_counter.fetch_add(1) + 1;
    slot->generation = wal->slot_generation.fetch_add(1) + 1;
    wal_fc_bump_generation(lane->frame_cache);
    slot->sealed_inactive = 0;
    uint64_t elapsed = 0;
    // The shorter length must be durable before the lane goes on, or a power loss could bring the
    // removed frames back.
    if (wal_fdatasync_checked(wal, slot->fd, &elapsed) != 0) return ring_failed("fdatasync of the cut segment");
  }
  // The cut slot becomes the one being written again, and new frames continue at its new end.
  lane->active = found_slot;
  wal_lane_publish_active(lane);
  // 10.
  lane->next_seq.exchange(kept);
  wal_cfglog_drop_from(wal, lane_index, s);
  lower_to(lane->durable_seq, kept);
  lower_to(lane->written_seq, kept);
  drop_term_runs_from(lane, s);
  // 11.
  wal->slot_generation.fetch_add(1);
  clear_seq_index(lane);
  // 12. The chain follows the cut, or pauses when the head at the cut left its ring.
  if (wal->chain_mode != 0 && lane->chain_known.load()) {
    wal_chain_rewind(wal, lane_index, kept);
    if (!lane->chain_known.load()) {
      WAL_LOG(LOG_LEVEL_WARN, "chain_rewind_miss",
              "[WAL] lane %u chain rewind to seq %llu aged out of ring; chain paused until next snapshot seed",
              lane_index, (unsigned long long)kept);
    }
  }
  // 13. Local writers waiting on removed frames are answered.
  uint32_t failed = wal_inflight_fail_lane(wal, lane_index, s, ERR_QUORUM_TIMEOUT, 0);
  if (failed != 0) {
    WAL_LOG(LOG_LEVEL_WARN, "truncated_frame_waiters_failed",
            "[WAL] lane %u truncation from seq %llu failed %u parked waiter(s) whose frames it removed", lane_index,
            (unsigned long long)s, failed);
  }
  // 14.
  uint64_t fk = lane->failed_kept_seq.load();
  // The remembered seq was itself removed, so there is no kept frame left to report. The exchange
  // clears just the value read above; one stored meanwhile by another thread survives.
  if (fk >= s) lane->failed_kept_seq.compare_exchange_strong(fk, 0);
  return 0;
}

// Drops all frames of the lane and makes q its last seq, so writing resumes at q + 1. It takes the
// lane write lock itself, so the caller must not hold it; each error path leaves through fail(),
// which releases it.
static int reset_lane(WalState* wal, uint32_t l, uint64_t q) {
  WalLane* lane = &wal->lanes[l];
  pthread_rwlock_wrlock(&lane->write_lock);
  if (wal->iouring != nullptr) wal_iouring_drain_lane(wal, l, 1);
  // The flush result is ignored because the slots are about to be reset and the staged frames
  // would go with them.
  if (lane->dio_stage != nullptr && wal_dio_has_staged(wal, l)) (void)wal_dio_flush(wal, l);
  auto fail = [&]() {
    pthread_rwlock_unlock(&lane->write_lock);
    return -1;
  };
  if (!wal->single_node && wal_synced_record_lower_for_cut(wal, l, q) != 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] reset-to-snapshot lane=%u: synced-through record not durable: %s",
            l, strerror(errno));
    return fail();
  }
  // These go to 0 and not to q: they describe frames held in the lane, and after the reset there
  // are none. next_seq, written_seq and durable_seq do become q further down, as the snapshot
  // stands for everything through q.
  lane->quorum_acked_seq.store(0);
  lane->last_written_seq.store(0);
  lane->foreign_written_through.store(0);
  lane->failed_kept_seq.store(0);
  lane->truncation_generation.fetch_add(1);
  wal->layout_epoch.fetch_add(1);
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
  lane->run_count = 0;
  lane->run_last_written = 0;
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
  uint64_t lane_seq = lane->next_seq.load();
  if (lane->seg_count == 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_no_segments",
            "[WAL] reset-to-snapshot FAILED lane=%u: seg_count=0 (lane_seq=%llu) — nothing to rebase onto", l,
            (unsigned long long)lane_seq);
    return fail();
  }
  // Slots with a negative fd are freed and cannot be rewritten, so the lane is rebuilt from the
  // first slot that still has a file.
  int32_t first_live = -1;
  for (uint32_t i = 0; i < lane->seg_count; i++) {
    if (lane->slots[i].fd >= 0) {
      first_live = int32_t(i);
      break;
    }
  }
  if (first_live < 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_no_live_segment",
            "[WAL] reset-to-snapshot FAILED lane=%u: all %u slots are freed (fd=-1), lane_seq=%llu — nothing live to "
            "rebase onto",
            l, lane->seg_count, (unsigned long long)lane_seq);
    return fail();
  }
  for (uint32_t i = uint32_t(first_live); i < lane->seg_count; i++) {
    WalSegmentSlot* slot = &lane->slots[i];
    if (slot->fd < 0) continue;
    wal_archive_note_rewound(wal, l, i);
    bool first = i == uint32_t(first_live);
    // The first live slot is prepared to take the next frame and the others are emptied behind it.
    // For q = 500 the first begins at 501 and the rest get 0.
    if (wal_reset_segment_file(wal, slot, first ? q + 1 : 0, first ? 0 : 1) != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_segment_failed",
              "[WAL] reset-to-snapshot FAILED lane=%u seg=%u/%u: min_seq=%llu sealed=%u lane_seq=%llu (cause: see the "
              "wal_reset_step_failed line above — errno is NOT read here, it is not valid after the call returns)",
              l, i, lane->seg_count, (unsigned long long)slot->first_seq, unsigned(slot->sealed_inactive),
              (unsigned long long)lane_seq);
      return fail();
    }
  }
  uint32_t old_active = lane->active;
  uint64_t old_written = lane->written_seq.load(), old_durable = lane->durable_seq.load();
  lane->active = uint32_t(first_live);
  wal_lane_publish_active(lane);
  lane->next_seq.exchange(q);
  lane->written_seq.store(q);
  lane->durable_seq.store(q);
  wal->slot_generation.fetch_add(1);
  clear_seq_index(lane);
  wal_cfglog_drop_from(wal, l, 0);
  if (wal->chain_mode != 0) {
    static const uint8_t zero[WAL_CHAIN_HEAD_BYTES] = {0};
    lane->chain_version.fetch_add(1, std::memory_order_acq_rel);
    memcpy(lane->chain_head, zero, sizeof(zero));
    lane->chain_seq = q;
    // A zero head is right only for a log that starts from nothing. For q above 0 the head at q is
    // not known here, so the chain stays marked unknown.
    lane->chain_known.store(q == 0 ? 1 : 0);  // else it waits for the seed after the install
    lane->chain_version.fetch_add(1, std::memory_order_acq_rel);
    if (lane->chain_ring != nullptr) {
      // Old ring entries carry seqs from before the reset; zeroing them keeps a later rewind from
      // matching one.
      for (uint32_t i = 0; i < WAL_CHAIN_RING_ENTRIES; i++) lane->chain_ring[i].seq.store(0);
    }
  }
  lane->reclaimed_through.store(0);
  // Raised once the new state is in place and while the lock is held. Two equal readings through
  // wal_lane_reset_generation mean no reset of this lane completed in between.
  uint64_t gen_before = lane->rebase_generation.fetch_add(1);
  WAL_LOG(LOG_LEVEL_INFO, "lane_rebased",
          "[WAL] lane %u rebased to snapshot seq=%llu — generation %llu->%llu, active_seg %u->%u, lane_seq "
          "%llu->%llu, pwritten %llu->%llu, durable %llu->%llu",
          l, (unsigned long long)q, (unsigned long long)gen_before, (unsigned long long)(gen_before + 1), old_active,
          lane->active, (unsigned long long)lane_seq, (unsigned long long)q, (unsigned long long)old_written,
          (unsigned long long)q, (unsigned long long)old_durable, (unsigned long long)q);
  // The lock is released before the waiters are answered. They are failed from seq 0 on, so all
  // waiters of this lane are covered.
  pthread_rwlock_unlock(&lane->write_lock);
  (void)wal_inflight_fail_lane(wal, l, 0, ERR_WAL_TIMEOUT, 0);
  return 0;
}

// Lanes beyond count are reset to 0: with 4 lanes and seqs {100, 200} the result is 100, 200, 0,
// 0. Lanes are handled in order and the first failure ends the call, leaving the earlier lanes
// already reset.
int wal_reset_to_snapshot_per_lane(WalState* wal, const uint64_t* seqs, uint32_t count) {
  if (wal == nullptr || seqs == nullptr || count == 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_bad_args", "[WAL] reset-to-snapshot FAILED: bad args (w=%d per_lane=%d count=%u)",
            wal != nullptr ? 1 : 0, seqs != nullptr ? 1 : 0, count);
    return -1;
  }
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    if (reset_lane(wal, l, l < count ? seqs[l] : 0) != 0) return -1;
  }
  return 0;
}

int wal_reset_to_snapshot(WalState* wal, uint64_t seq) {
  uint64_t seqs[WAL_MAX_LANES];
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) seqs[l] = seq;
  return wal_reset_to_snapshot_per_lane(wal, wal == nullptr ? nullptr : seqs, WAL_MAX_LANES);
}

uint64_t wal_lane_reset_generation(WalState* wal, uint32_t lane) {
  if (wal == nullptr || lane >= wal->lane_count) return 0;
  return wal->lanes[lane].rebase_generation.load();
}

// Runs only while the WAL is latched with ERR_QUORUM_TIMEOUT. It raises the floor d past
// acknowledged and committed frames, keeps frames from another leader, cuts the rest, answers
// waiters and then clears the latch. A -1 during the suffix checks or the cut leaves the latch
// set. out_discard_floor is written even when the call is refused.
int wal_quorum_failstop_recover(WalState* wal, uint32_t lane_index, uint64_t d, uint64_t term_ceiling,
                                int foreign_leader_known, const uint64_t* commit_index, uint64_t* out_discard_floor) {
  if (out_discard_floor != nullptr) *out_discard_floor = d;
  if (wal == nullptr || d == 0 || lane_index >= wal->lane_count || !wal_is_unhealthy(wal) ||
      wal->unhealthy_status.load() != ERR_QUORUM_TIMEOUT) {
    return -1;
  }
  // Taken before the lane lock; keep that order, as the reverse elsewhere could deadlock. It keeps
  // recoveries of different lanes from clearing the shared latch at the same time.
  std::lock_guard<std::mutex> one_at_a_time(wal->failstop_recover_mutex);
  WalLane* lane = &wal->lanes[lane_index];
  pthread_rwlock_wrlock(&lane->write_lock);
  // Two recoveries may both see the latch before either runs. The one that comes second finds the latch cleared:
  // writes may already go on above the floor, so it cuts nothing, answers no waiter and leaves the WAL healthy.
  if (!wal_is_unhealthy(wal) || wal->unhealthy_status.load() != ERR_QUORUM_TIMEOUT) {
    bool healthy = !wal_is_unhealthy(wal);
    pthread_rwlock_unlock(&lane->write_lock);
    return healthy ? 0 : -1;
  }
  // 3. Frames a majority acknowledged, or that are committed, are never cut.
  uint64_t acked = lane->quorum_acked_seq.load();
  // The caller worked out d before the lock was held, so it is checked again here. With d = 100
  // and acked = 104 the floor becomes 105; the commit index is then tested against this raised
  // value, so the higher of the two limits wins.
  if (acked >= d) {
    WAL_LOG(LOG_LEVEL_WARN, "discard_floor_revalidated",
            "[WAL] lane %u discard floor raised under the lock from %llu to %llu — the quorum-acked watermark advanced "
            "after the caller computed it; those frames reached a majority and must not be truncated",
            lane_index, (unsigned long long)d, (unsigned long long)(acked + 1));
    d = acked + 1;
  }
  if (commit_index != nullptr && *commit_index >= d) {
    WAL_LOG(LOG_LEVEL_WARN, "discard_floor_revalidated",
            "[WAL] lane %u discard floor raised under the lock from %llu to %llu — the commit index advanced after the "
            "caller computed it; committed frames are never truncated",
            lane_index, (unsigned long long)d, (unsigned long long)(*commit_index + 1));
    d = *commit_index + 1;
  }
  if (out_discard_floor != nullptr) *out_discard_floor = d;
  // 4-5. Frames another leader wrote are kept unless their terms are ours to discard.
  uint64_t tip = lane->next_seq.load();
  uint64_t foreign = lane->foreign_written_through.load();
  // d and k part ways here: waiters are answered from d, but frames are cut from k. With d = 100,
  // foreign = 110 and tip = 120, k becomes 111, so 100 to 110 stay, 111 to 120 go, and waiters
  // from 100 on are failed.
  uint64_t k = d;
  if (tip >= d && foreign >= d) {
    uint64_t lo_term = 0, hi_term = 0;
    int64_t n = wal_suffix_term_range_locked(wal, lane_index, d, foreign, &lo_term, &hi_term);
    if (n < 0) {
      pthread_rwlock_unlock(&lane->write_lock);
      WAL_LOG(LOG_LEVEL_WARN, "quorum_recover_abort", "[WAL] lane %u suffix [%llu..%llu] failed header scan; keeping fail-stop",
              lane_index, (unsigned long long)d, (unsigned long long)foreign);
      return -1;
    }
    // Terms above the ceiling with no known leader leave open whose frames these are, so nothing
    // is cut and the latch stays for a later attempt.
    if (n > 0 && hi_term > term_ceiling && !foreign_leader_known) {
      pthread_rwlock_unlock(&lane->write_lock);
      WAL_LOG(LOG_LEVEL_WARN, "quorum_recover_defer",
              "[WAL] lane %u suffix [%llu..%llu] terms=[%llu..%llu] exceed own ceiling %llu and no foreign leader is "
              "known; keeping fail-stop until reconciliation is confirmed",
              lane_index, (unsigned long long)d, (unsigned long long)foreign, (unsigned long long)lo_term,
              (unsigned long long)hi_term, (unsigned long long)term_ceiling);
      return -1;
    }
    if (n > 0) {
      WAL_LOG(LOG_LEVEL_WARN, "quorum_suffix_reconciled",
              "[WAL] lane %u suffix [%llu..%llu] terms=[%llu..%llu] holds frames this node did not write locally "
              "(through %llu) — kept without truncation: another leader holds them and may have committed them",
              lane_index, (unsigned long long)d, (unsigned long long)foreign, (unsigned long long)lo_term,
              (unsigned long long)hi_term, (unsigned long long)lane->last_written_seq.load());
    }
    k = foreign + 1;
    if (out_discard_floor != nullptr) *out_discard_floor = k;
  }
  // 6. Our own unacknowledged tail goes.
  if (tip >= k) {
    uint64_t lo_term = 0, hi_term = 0;
    int64_t n = wal_suffix_term_range_locked(wal, lane_index, k, UINT64_MAX, &lo_term, &hi_term);
    if (n < 0) {
      pthread_rwlock_unlock(&lane->write_lock);
      WAL_LOG(LOG_LEVEL_WARN, "quorum_recover_abort", "[WAL] lane %u suffix [%llu..%llu] failed header scan; keeping fail-stop",
              lane_index, (unsigned long long)k, (unsigned long long)tip);
      return -1;
    }
    // An empty suffix must skip the cut, because wal_truncate_suffix returns -1 when no frame
    // carries the seq and the recovery would be abandoned for nothing.
    if (n > 0) {
      // Unlike the check on foreign frames, a high term is only logged here: k lies above
      // everything recorded as written by another leader.
      if (hi_term > term_ceiling) {
        WAL_LOG(LOG_LEVEL_WARN, "quorum_suffix_local",
                "[WAL] lane %u suffix [%llu..%llu] carries term %llu above the ceiling %llu but every frame in it was "
                "written locally by this node (local through %llu, foreign through %llu): discarding it as our own "
                "tail",
                lane_index, (unsigned long long)k, (unsigned long long)tip, (unsigned long long)hi_term,
                (unsigned long long)term_ceiling, (unsigned long long)lane->last_written_seq.load(),
                (unsigned long long)foreign);
      }
      if (wal_truncate_suffix(wal, lane_index, k) != 0) {
        pthread_rwlock_unlock(&lane->write_lock);
        WAL_LOG(LOG_LEVEL_WARN, "quorum_recover_abort", "[WAL] lane %u failed to truncate suffix [%llu..%llu]; keeping fail-stop",
                lane_index, (unsigned long long)k, (unsigned long long)tip);
        return -1;
      }
      WAL_LOG(LOG_LEVEL_WARN, "quorum_suffix_truncated",
              "[WAL] lane %u truncated uncommitted suffix [%llu..%llu] terms=[%llu..%llu] after quorum failure",
              lane_index, (unsigned long long)k, (unsigned long long)tip, (unsigned long long)lo_term,
              (unsigned long long)hi_term);
    }
  }
  // 7.
  uint64_t fk = lane->failed_kept_seq.load();
  // Repeats the clearing done by wal_truncate_suffix, for the case where no cut was needed. A
  // remembered seq below k stays, since its frame was kept.
  if (fk >= k) lane->failed_kept_seq.compare_exchange_strong(fk, 0);
  pthread_rwlock_unlock(&lane->write_lock);
  // 8. Waiters from the floor on are answered; those whose frames stay are remembered as failed-then-kept.
  (void)wal_inflight_fail_lane(wal, lane_index, d, ERR_QUORUM_TIMEOUT, k);
  // 9.
  uint64_t kept_seq = lane->failed_kept_seq.load();
  // The value is read again because answering the waiters may have just recorded a kept seq.
  if (wal->halt_on_stranded && kept_seq != 0) {
    char reason[160];
    snprintf(reason, sizeof(reason),
             "quorum_failed_then_kept: lane %u keeps seq %llu whose local caller was failed and unstaged", lane_index,
             (unsigned long long)kept_seq);
    wal_mark_unhealthy(wal, ERR_CORRUPTION, reason);
    // 0 says the suffix was dealt with, not that the WAL is healthy: it has just been marked
    // unhealthy with ERR_CORRUPTION.
    return 0;
  }
  // 10. Clear the latch, unless another failure class stored its status meanwhile.
  uint32_t expected = ERR_QUORUM_TIMEOUT;
  if (wal->unhealthy_status.compare_exchange_strong(expected, 0)) {
    wal->unhealthy.store(0);
    // Another thread may store its status after the exchange and set the flag just before the
    // store of 0 wipes it. Reading the status again catches that.
    if (wal->unhealthy_status.load() == 0) {
      WAL_LOG(LOG_LEVEL_WARN, "quorum_failstop_recovered",
              "[WAL] lane %u healthy again after quorum-failure suffix discard (seq resumes below %llu)", lane_index,
              (unsigned long long)d);
      return 0;
    }
  }
  // Reached when the exchange found a different status or when one appeared right after it.
  // Setting the flag again restores a latch that the store above may have erased.
  wal->unhealthy.store(1);
  WAL_LOG(LOG_LEVEL_WARN, "quorum_recover_abort", "[WAL] lane %u re-latched: another failure class raced the quorum recovery",
          lane_index);
  return -1;
}
