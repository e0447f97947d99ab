// Boot replay (every lane merged by global seq, then the tail repair), the read-only replay of a live log,
// the boot tail cut, the rewrite of a segment as header only, and the report of boot holes.
// Invariant: a torn tail is cut only above what was delivered; damage that could hide committed frames latches
// the log unhealthy with ERR_CORRUPTION and cuts nothing; each lane's counters resume at its last frame.
// Callers: the engine's recovery once after the open (boot replay); checkpoint mirror and probes (read-only).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>

#include "planning/ledger_io_stats.h"
#include "foundation/ledger_endian.h"
#include "wal/wal_internal.h"

namespace {

constexpr uint64_t PROGRESS_EVERY_FRAMES = 100000;

// Replay state of one lane. The array is zero-filled at allocation, so a lane starts neither ready
// nor exhausted. last_delivered is a batch seq of this lane and starts at the lane's skip seq,
// while last_skipped is filled by the cursor's peek. delivered is counted by the boot replay
// alone, which uses it to recognise a lane's first frame.
struct LaneReplay {
  WalReplayCursor cursor;
  uint64_t last_delivered;
  uint64_t last_skipped;
  uint64_t delivered;
};

// The lane a slot belongs to, or -1.
int lane_of_slot(WalState* wal, const WalSegmentSlot* slot) {
  // Ownership is found by address: the slot pointer is compared with each lane's slot array. A
  // slot outside every array yields -1, and the reset then leaves the frame cache generation
  // alone.
  for (uint32_t l = 0; l < wal->lane_count && l < WAL_MAX_LANES; l++) {
    const WalSegmentSlot* first = &wal->lanes[l].slots[0];
    if (slot >= first && slot < first + WAL_MAX_SEGMENTS) return int(l);
  }
  return -1;
}

// The number a frame is ordered by: its global seq, or its batch seq when the global seq is 0. A
// frame with global 0 and batch 7 orders as 7; one with global 90 and batch 7 orders as 90.
uint64_t frame_order_seq(const uint8_t header[WAL_FRAME_HEADER_SIZE]) {
  uint64_t g = get_u64le(header + WAL_FRAME_OFF_GLOBAL_SEQ);
  return g != 0 ? g : get_u64le(header + WAL_FRAME_OFF_BATCH_SEQ);
}

// Builds one cursor per lane, or returns null after logging when memory runs out. A per-lane
// array, when given, replaces the matching scalar for every lane; the two are not combined. The
// caller checks that lane_count is not zero and later hands the array to release_lanes.
LaneReplay* alloc_lanes(WalState* wal, const uint64_t* lane_skip_seqs, const uint64_t* lane_start_segments,
                        uint64_t skip_seq, uint64_t start_segment, bool read_only) {
  LaneReplay* lanes = static_cast<LaneReplay*>(calloc(wal->lane_count, sizeof(LaneReplay)));
  if (lanes == nullptr) {
    WAL_LOG(LOG_LEVEL_ERROR, "replay_warning", "[WAL] replay: OOM allocating lane cursors");
    return nullptr;
  }
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    uint64_t skip = lane_skip_seqs != nullptr ? lane_skip_seqs[l] : skip_seq;
    replay_cursor_init(wal, &lanes[l].cursor, l, read_only ? 1 : 0, skip);
    lanes[l].cursor.start_segment = lane_start_segments != nullptr ? lane_start_segments[l] : start_segment;
    if (read_only) lanes[l].cursor.single_node = 0;
    // Seeding with the skip seq matters for a lane that delivers nothing. With skip 40 and a tail
    // torn at once, the cut is made for next seq 41 and the counters resume at 40 instead of 0.
    lanes[l].last_delivered = skip;
  }
  return lanes;
}

// Peeks every lane not yet ready or exhausted; returns the ready lane with the smallest order seq (lower lane
// on a tie), or -1.
int choose_lane(WalState* wal, LaneReplay* lanes, uint64_t* segments_skipped, uint64_t* frames_skipped) {
  int chosen = -1;
  uint64_t best = 0;
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalReplayCursor* c = &lanes[l].cursor;
    // A lane that is already ready keeps its pending frame from an earlier round, so each round
    // peeks only lanes whose frame was consumed or that have not been read yet.
    if (!c->ready && !c->exhausted) replay_cursor_peek(wal, c, segments_skipped, frames_skipped, &lanes[l].last_skipped);
    if (!c->ready) continue;
    uint64_t g = get_u64le(c->ready_header + WAL_FRAME_OFF_GLOBAL_SEQ);
    // The strict comparison keeps the lower lane on a tie. The raw global seq is compared here,
    // without the batch seq fallback, so a frame carrying 0 goes ahead of every numbered one.
    if (chosen < 0 || g < best) {
      chosen = int(l);
      best = g;
    }
  }
  return chosen;
}

// Hands the pending frame to the callback and records how far replay has come. Without a callback
// the frame is still accounted for. last_good rises in order seqs across lanes, while
// last_delivered is this lane's own batch seq; the two numberings must not be mixed, since the
// tail cut works with batch seqs. Clearing ready is left to the caller, which still reads the
// header afterwards.
void deliver(LaneReplay* lane, WalReplayFn fn, void* ctx, uint64_t* last_good) {
  WalReplayCursor* c = &lane->cursor;
  WalFrameHeader h;
  wal_frame_header_decode(c->ready_header, WAL_FRAME_HEADER_SIZE, &h);
  if (fn != nullptr) fn(&h, c->payload, c->ready_len, ctx);
  uint64_t order = frame_order_seq(c->ready_header);
  if (order > *last_good) *last_good = order;
  lane->last_delivered = h.batch_seq;
}

// The cursors live inside the array, so each is released before the array itself is freed.
void release_lanes(WalState* wal, LaneReplay* lanes) {
  for (uint32_t l = 0; l < wal->lane_count; l++) replay_cursor_release(&lanes[l].cursor);
  free(lanes);
}

void log_complete(WalState* wal, uint64_t last_good, uint64_t segments_skipped, uint64_t frames_skipped,
                  uint64_t frames_applied) {
  // The skipped count is also kept on the log, by the boot replay and the read-only replay alike,
  // so the latest run overwrites the earlier value.
  wal->replay_frames_skipped.store(frames_skipped);
  WAL_LOG(LOG_LEVEL_INFO, "replay_complete",
          "[WAL] replay complete — last_good_seq=%llu segments_skipped=%u frames_skipped=%llu frames_applied=%llu",
          (unsigned long long)last_good, unsigned(segments_skipped), (unsigned long long)frames_skipped,
          (unsigned long long)frames_applied);
}

// Rewrites one slot's file as a bare header (the slot is known to be open).
int reset_slot_file(WalState* wal, int lane_index, WalSegmentSlot* slot, uint64_t first_seq, int inactive) {
  // The generation moves before the file is touched and again once the slot is rebuilt. From 10 it
  // goes to 11 here and to 12 at the end, and the slot is stamped 12, so a generation remembered
  // from before or during the rewrite no longer matches.
  wal->slot_generation.fetch_add(1);
  if (ftruncate(slot->fd, 0) != 0) {
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_step_failed", "[WAL] reset segment id=%llu FAILED at step=ftruncate: errno=%d (%s)",
            (unsigned long long)slot->segment_id, err, strerror(err));
    return -1;
  }
  // Read once, so that the sealed flag in the file header and the slot's sealed_frames field
  // agree.
  bool key = wal_holds_key(wal);
  WalSegmentHeader h{};
  h.version = WAL_FORMAT_VERSION;
  h.segment_id = slot->segment_id;
  h.first_seq = first_seq;
  h.flags = key ? WAL_SEGMENT_FLAG_SEALED : 0;
  uint8_t bytes[WAL_SEGMENT_HEADER_SIZE];
  wal_segment_header_encode(&h, bytes);
  // A short write leaves errno as it was; clearing it first keeps an old error out of the log
  // line.
  errno = 0;
  ssize_t n = pwrite(slot->fd, bytes, sizeof(bytes), 0);
  if (n != (ssize_t)sizeof(bytes)) {
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_step_failed",
            "[WAL] reset segment id=%llu FAILED at step=write-header (short write or errno=%d (%s) — a short pwrite "
            "sets no errno, so treat this value as unreliable)",
            (unsigned long long)slot->segment_id, err, strerror(err));
    return -1;
  }
  ledger_io_bytes_add(IO_CLASS_WAL, sizeof(bytes));
  uint64_t elapsed = 0;
  // The header is synced before any slot field below changes. When a step fails, the in-memory
  // description of the slot stays as it was, even though the file may already be empty.
  if (wal_fdatasync_checked(wal, slot->fd, &elapsed) != 0) {
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_step_failed", "[WAL] reset segment id=%llu FAILED at step=fdatasync: errno=%d (%s)",
            (unsigned long long)slot->segment_id, err, strerror(err));
    return -1;
  }
  slot->first_seq = first_seq;
  slot->highest_seq = 0;
  slot->prev_last_valid = 0;
  slot->prev_last_seq = 0;
  // A remembered hole survives only if it starts below the new first seq. With first_seq 50, a
  // hole from 30 is kept and one from 50 is cleared; with first_seq 0 it is cleared in any case.
  if (first_seq == 0 || slot->hole_first_seq >= first_seq) slot->hole_first_seq = 0;
  // An emptied slot without a first seq gets write offset 0 although its file holds a header. A
  // slot that will take frames starts right behind the header.
  slot->write_offset = first_seq == 0 ? 0 : WAL_SEGMENT_HEADER_SIZE;
  // fetch_add returns the value before the addition, so the 1 is added again to stamp the slot
  // with the counter's new value.
  slot->generation = wal->slot_generation.fetch_add(1) + 1;
  if (lane_index >= 0) wal_fc_bump_generation(wal->lanes[lane_index].frame_cache);
  slot->sealed_inactive = inactive ? 1 : 0;
  slot->sealed_frames = key ? 1 : 0;
  slot->archived = 0;
  return 0;
}

// Guards reset_slot_file, which uses the descriptor without checking it. No system call has run at
// this point, so the message leaves errno out.
bool slot_precondition(const WalSegmentSlot* slot) {
  if (slot == nullptr || slot->fd < 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "wal_reset_step_failed",
            "[WAL] reset segment FAILED at step=precondition: %s (a reclaimed/freed slot is not a resettable segment; "
            "no syscall ran, so errno is meaningless here)",
            slot == nullptr ? "seg=NULL" : "seg->fd=-1");
    return false;
  }
  return true;
}

}  // namespace

// Empties one segment file down to its header and resets the slot to match. The owning lane is
// derived from the slot's address. Returns 0, or -1 for a null log, an unusable slot or a failed
// step.
int wal_reset_segment_file(WalState* wal, WalSegmentSlot* slot, uint64_t first_seq, int inactive) {
  if (wal == nullptr || !slot_precondition(slot)) return -1;
  return reset_slot_file(wal, lane_of_slot(wal, slot), slot, first_seq, inactive);
}

// Drops everything in the lane from byte offset of the given slot onwards, including all later
// slots, and makes that slot active again. next_seq is the first batch seq to be written after the
// cut. The files are changed first and the lane counters last, so a -1 can leave some slots
// emptied while the counters still show the old tip.
int wal_recover_truncate_lane_suffix(WalState* wal, uint32_t lane_index, uint32_t slot_index, uint64_t offset,
                                     uint64_t next_seq) {
  if (wal == nullptr || lane_index >= wal->lane_count) return -1;
  WalLane* lane = &wal->lanes[lane_index];
  if (slot_index >= lane->seg_count || lane->slots[slot_index].fd < 0) return -1;
  // Several steps below use next_seq - 1, which would wrap around to a huge value for 0.
  if (next_seq == 0) next_seq = 1;
  wal->layout_epoch.fetch_add(1);
  for (uint32_t s = slot_index; s < lane->seg_count; s++) {
    // The archive side is told about every affected open slot before the first file changes.
    if (lane->slots[s].fd >= 0) wal_archive_note_rewound(wal, lane_index, s);
  }
  // Later slots are emptied first, newest first, and the cut slot last: a crash between the steps leaves a
  // prefix of the old frames, never frames after a hole.
  for (uint32_t s = lane->seg_count; s-- > slot_index + 1;) {
    if (!slot_precondition(&lane->slots[s])) return -1;
    if (reset_slot_file(wal, int(lane_index), &lane->slots[s], 0, 1) != 0) return -1;
  }
  WalSegmentSlot* slot = &lane->slots[slot_index];
  // A cut inside the segment keeps the header and the frames below offset. A cut at or below the
  // header's end leaves no frame, so the file is rewritten with next_seq as its first seq.
  if (offset > WAL_SEGMENT_HEADER_SIZE) {
    if (ftruncate(slot->fd, (off_t)offset) != 0) return -1;
    uint64_t elapsed = 0;
    if (wal_fdatasync_checked(wal, slot->fd, &elapsed) != 0) return -1;
    slot->write_offset = offset;
    slot->generation = wal->slot_generation.fetch_add(1) + 1;
    wal_fc_bump_generation(lane->frame_cache);
    slot->sealed_inactive = 0;
    slot->archived = 0;
  } else if (reset_slot_file(wal, int(lane_index), slot, next_seq, 0) != 0) {
    return -1;
  }
  lane->active = slot_index;
  wal_lane_publish_active(lane);
  // next_seq holds the last seq in use, not the next free one: a cut with next_seq 41 stores 40,
  // and the follower append then expects 41.
  lane->next_seq.store(next_seq - 1);
  wal_chain_rewind(wal, lane_index, next_seq - 1);
  wal_cfglog_drop_from(wal, lane_index, next_seq);
  // durable_seq is only ever lowered here. A cut that removes frames beyond the durable point must
  // not raise it.
  uint64_t durable = lane->durable_seq.load();
  if (durable > next_seq - 1) lane->durable_seq.store(next_seq - 1);
  // The version moves before and after the run table is edited, so a reader that compares it
  // around its own read can tell that the table changed. Runs starting at or above next_seq go
  // away; an earlier run stays and its end is capped. With runs starting at 1, 30 and 45 and
  // next_seq 41, the run from 45 is dropped and the last written seq becomes at most 40.
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
  while (lane->run_count > 0 && lane->runs[lane->run_count - 1].first_seq >= next_seq) lane->run_count--;
  if (lane->run_last_written > next_seq - 1) lane->run_last_written = next_seq - 1;
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
  wal->slot_generation.fetch_add(1);
  // The whole index is cleared, not just the cut range, so no entry can still lead to a removed
  // frame.
  if (lane->seq_index != nullptr) memset(lane->seq_index, 0, WAL_SEQ_INDEX_ENTRIES * sizeof(WalSeqIndexEntry));
  WAL_LOG(LOG_LEVEL_WARN, "wal_recovery_tail_truncated",
          "[WAL] recovery truncated lane=%u segment=%llu offset=%llu next_batch_seq=%llu", lane_index,
          (unsigned long long)slot->segment_id, (unsigned long long)offset, (unsigned long long)next_seq);
  return 0;
}

// Boot replay in fixed phases: merge and deliver, cut torn tails, latch hard failures, then set
// the lane counters. It changes files and counters, so it must not run on a log in use; the
// read-only form serves that case. Returns the highest seq delivered or skipped, and 0 for a null
// log, no lanes, a failed allocation or a log with nothing in it.
uint64_t wal_replay_from_lanes(WalState* wal, const uint64_t* lane_skip_seqs, const uint64_t* lane_start_segments,
                               uint64_t skip_seq, uint64_t start_segment, uint64_t commit_floor,
                               const uint64_t* lane_commit_floors, WalReplayFn fn, void* ctx) {
  if (wal == nullptr || wal->lane_count == 0) return 0;
  wal->frames_on_disk.store(0);
  uint32_t total_segments = 0;
  for (uint32_t l = 0; l < wal->lane_count; l++) total_segments += wal->lanes[l].seg_count;
  WAL_LOG(LOG_LEVEL_INFO, "replay",
          "[WAL] replay starting — %u segment(s) across %u lane(s) scalar_skip_seq=%llu scalar_start_seg=%llu "
          "per_lane_skip=%s per_lane_seg=%s",
          total_segments, wal->lane_count, (unsigned long long)skip_seq, (unsigned long long)start_segment,
          lane_skip_seqs != nullptr ? "yes" : "no", lane_start_segments != nullptr ? "yes" : "no");
  LaneReplay* lanes = alloc_lanes(wal, lane_skip_seqs, lane_start_segments, skip_seq, start_segment, false);
  if (lanes == nullptr) return 0;
  bool several = wal->lane_count > 1;
  uint64_t replay_floor = wal->replay_commit_floor.load();
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    uint64_t floor = 0;
    // With one lane the cursor's floor is the larger of the caller's floor and the one stored by
    // wal_set_replay_commit_floor: 100 and 120 give 120. With several lanes only the per-lane
    // floors count, and without them the floor is 0; the scalar then matters only for the gap
    // check below.
    if (!several) {
      floor = lane_commit_floors != nullptr ? lane_commit_floors[0] : commit_floor;
      if (replay_floor > floor) floor = replay_floor;
    } else if (lane_commit_floors != nullptr) {
      floor = lane_commit_floors[l];
    }
    lanes[l].cursor.committed_floor = floor;
  }
  uint64_t segments_skipped = 0, frames_skipped = 0, delivered = 0, last_good = 0, prev_order = 0;
  for (;;) {
    int chosen = choose_lane(wal, lanes, &segments_skipped, &frames_skipped);
    if (chosen < 0) break;
    WalReplayCursor* c = &lanes[chosen].cursor;
    uint64_t g = get_u64le(c->ready_header + WAL_FRAME_OFF_GLOBAL_SEQ);
    // The first frame delivered has no predecessor, so a log may begin at any seq. After frame 10,
    // frame 11 follows directly, while 12 is a gap: a commit floor of 15 may excuse it, a floor of
    // 11 or 0 may not.
    if (several && delivered > 0 && prev_order + 1 < g) {
      // A gap in the global order: excused only below the commit floor, where every frame is known committed.
      bool stop = commit_floor == 0 || commit_floor < g;
      if (!stop && lane_commit_floors != nullptr) {
        for (uint32_t l = 0; l < wal->lane_count && !stop; l++) {
          // Even below the floor, a lane that has ended short of its own floor lacks committed
          // frames. A lane exhausted at 70 with a floor of 75 therefore stops the replay instead
          // of having the gap excused.
          if (lanes[l].cursor.exhausted && lanes[l].last_delivered < lane_commit_floors[l]) stop = true;
        }
      }
      if (stop) {
        WAL_LOG(LOG_LEVEL_WARN, "replay_warning",
                "[WAL] replay: global seq gap after %llu (next frame %llu on lane %d) — stopping here; the lanes are "
                "cut at their pending frames",
                (unsigned long long)prev_order, (unsigned long long)g, chosen);
        for (uint32_t l = 0; l < wal->lane_count; l++) {
          WalReplayCursor* lc = &lanes[l].cursor;
          // A lane already torn keeps its own, earlier found cut position, and a lane without a
          // pending frame has nothing to give back.
          if (!lc->ready || lc->torn) continue;
          lc->torn = 1;
          lc->torn_slot = lc->slot;
          // The cursor's offset lies behind the pending frame, so taking off the aligned length
          // gives the frame's start. With offset 8192 and an aligned length of 512, the cut falls
          // at 7680 and the undelivered frame goes too.
          lc->torn_offset = lc->offset - lc->ready_aligned;
        }
        break;
      }
    }
    // Taken before the counter moves, because the chain replay further down needs to know whether
    // this frame is the lane's first.
    bool first_of_lane = lanes[chosen].delivered == 0;
    deliver(&lanes[chosen], fn, ctx, &last_good);
    lanes[chosen].delivered++;
    delivered++;
    if (delivered % PROGRESS_EVERY_FRAMES == 0) {
      WAL_LOG(LOG_LEVEL_INFO, "replay_progress", "[WAL] replay progress — %llu frames applied, at seq=%llu",
              (unsigned long long)delivered, (unsigned long long)g);
    }
    wal_chain_replay_frame(wal, uint32_t(chosen), c->ready_header, c->payload, c->ready_len, first_of_lane);
    uint64_t batch_seq = get_u64le(c->ready_header + WAL_FRAME_OFF_BATCH_SEQ);
    // Term runs are indexed by batch seq, so a frame without one is not noted.
    if (chosen < int(WAL_MAX_LANES) && batch_seq != 0) {
      wal_term_run_note(&wal->lanes[chosen], batch_seq, g, get_u64le(c->ready_header + WAL_FRAME_OFF_TERM));
    }
    if (c->ready_header[WAL_FRAME_OFF_TYPE] == WAL_FRAME_TYPE_CONFIG) {
      wal_cfglog_note(wal, uint32_t(chosen), batch_seq, g, get_u64le(c->ready_header + WAL_FRAME_OFF_TERM),
                      c->payload, c->ready_len);
    }
    prev_order = frame_order_seq(c->ready_header);
    // Releases the frame, so the next round peeks this lane again. It has to come last, since the
    // steps above still read the cursor's header and payload.
    c->ready = 0;
  }
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    // Skipped frames count towards the result: if everything up to 500 was skipped and nothing
    // delivered, the answer is 500, not 0.
    if (lanes[l].last_skipped > last_good) last_good = lanes[l].last_skipped;
  }
  // Finish: cut torn tails first, so a lane that also stopped hard leaves its healthy neighbours repaired.
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalReplayCursor* c = &lanes[l].cursor;
    if (!c->torn) continue;
    // The cursor's own descriptor is closed before the file is cut through the slot's descriptor.
    if (c->owns_fd && c->fd >= 0) {
      close(c->fd);
      c->fd = -1;
      c->owns_fd = 0;
    }
    // Tails torn on disk and lanes stopped by a global gap are cut the same way, right behind the
    // last delivered frame. A lane that delivered up to 40 is cut with next seq 41. A failed cut
    // latches the log but does not keep the other lanes from being repaired.
    if (wal_recover_truncate_lane_suffix(wal, l, c->torn_slot, c->torn_offset, lanes[l].last_delivered + 1) != 0) {
      wal_mark_unhealthy(wal, ERR_DISK_WRITE, "WAL recovery tail truncate failed");
    }
  }
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalReplayCursor* c = &lanes[l].cursor;
    if (!c->failed) continue;
    // Only an empty halt reason is filled, so with several failed lanes the text of the first one
    // stays. The slot's path is preferred to the cursor's when the slot has one.
    if (wal->halt_reason[0] == 0) {
      const char* path = c->path;
      if (c->slot < wal->lanes[l].seg_count && wal->lanes[l].slots[c->slot].path[0] != 0) {
        path = wal->lanes[l].slots[c->slot].path;
      }
      char text[sizeof(c->reason) + WAL_PATH_MAX + 64];
      snprintf(text, sizeof(text), "%s in %s at offset %llu (lane %u)",
               c->reason[0] != 0 ? c->reason : "WAL replay hard stop", path != nullptr ? path : "(unknown segment)",
               (unsigned long long)c->offset, l);
      size_t len = strnlen(text, sizeof(wal->halt_reason) - 1);  // cut to the field
      memcpy(wal->halt_reason, text, len);
      wal->halt_reason[len] = 0;
    }
    wal_mark_unhealthy(wal, ERR_CORRUPTION, c->reason[0] != 0 ? c->reason : "WAL replay hard stop");
  }
  // All counters hold the last used seq and are set after the cuts, for failed lanes as well. A
  // lane at 0 neither delivered nor skipped anything and keeps the values it had.
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    uint64_t seq = lanes[l].last_delivered;
    if (seq == 0) continue;
    WalLane* lane = &wal->lanes[l];
    lane->next_seq.store(seq);
    lane->written_seq.store(seq);
    lane->last_written_seq.store(seq);
    lane->durable_seq.store(seq);
    lane->foreign_written_through.exchange(seq);
  }
  release_lanes(wal, lanes);
  log_complete(wal, last_good, segments_skipped, frames_skipped, delivered);
  return last_good;
}

// Passes a commit floor of 0, so with several lanes any global gap ends the replay. With one lane
// the floor stored on the log still applies.
uint64_t wal_replay_from(WalState* wal, uint64_t skip_seq, uint64_t start_segment, WalReplayFn fn, void* ctx) {
  return wal_replay_from_lanes(wal, nullptr, nullptr, skip_seq, start_segment, 0, nullptr, fn, ctx);
}

uint64_t wal_replay(WalState* wal, WalReplayFn fn, void* ctx) { return wal_replay_from(wal, 0, 0, fn, ctx); }

// Delivers frames in the same merged order but cuts nothing, latches nothing and leaves the lane
// counters alone. A global gap or a torn tail simply ends the run, as frames may still be
// arriving. stop_seq 0 means no limit.
uint64_t wal_replay_from_lanes_readonly(WalState* wal, const uint64_t* lane_skip_seqs,
                                        const uint64_t* lane_start_segments, uint64_t skip_seq,
                                        uint64_t start_segment, uint64_t stop_seq, WalReplayFn fn, void* ctx) {
  if (wal == nullptr || wal->lane_count == 0) return 0;
  LaneReplay* lanes = alloc_lanes(wal, lane_skip_seqs, lane_start_segments, skip_seq, start_segment, true);
  if (lanes == nullptr) return 0;
  bool several = wal->lane_count > 1;
  uint64_t segments_skipped = 0, frames_skipped = 0, delivered = 0, last_good = 0, prev_order = 0;
  for (;;) {
    int chosen = choose_lane(wal, lanes, &segments_skipped, &frames_skipped);
    if (chosen < 0) break;
    WalReplayCursor* c = &lanes[chosen].cursor;
    uint64_t g = get_u64le(c->ready_header + WAL_FRAME_OFF_GLOBAL_SEQ);
    // With stop_seq 100, a pending frame 101 is left undelivered. Once 100 itself has been
    // delivered, the check at the end of the loop leaves before another peek.
    if (stop_seq != 0 && g > stop_seq) break;
    if (several && delivered > 0 && prev_order + 1 < g) break;
    deliver(&lanes[chosen], fn, ctx, &last_good);
    delivered++;
    if (delivered % PROGRESS_EVERY_FRAMES == 0) {
      WAL_LOG(LOG_LEVEL_INFO, "replay_progress", "[WAL] replay progress — %llu frames applied, at seq=%llu",
              (unsigned long long)delivered, (unsigned long long)g);
    }
    prev_order = frame_order_seq(c->ready_header);
    c->ready = 0;
    if (stop_seq != 0 && last_good >= stop_seq) break;
  }
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    if (lanes[l].last_skipped > last_good) last_good = lanes[l].last_skipped;
  }
  release_lanes(wal, lanes);
  log_complete(wal, last_good, segments_skipped, frames_skipped, delivered);
  return last_good;
}

// Looks for batch seqs missing above seq in one lane and returns 1 with the range, or 0 with both
// outputs cleared. A slot whose hole starts at 30 and whose first frame is 50 lacks 30 to 49:
// asking above 40 reports all of 30 to 49, asking above 49 finds nothing there. The first matching
// slot in slot order wins.
int wal_boot_hole_above(WalState* wal, uint32_t lane_index, uint64_t seq, uint64_t* out_low, uint64_t* out_high) {
  if (out_low != nullptr) *out_low = 0;
  if (out_high != nullptr) *out_high = 0;
  if (wal == nullptr || lane_index >= wal->lane_count) return 0;
  WalLane* lane = &wal->lanes[lane_index];
  int found = 0;
  // The read lock keeps hole_first_seq and first_seq of a slot consistent with each other against
  // lane writers.
  pthread_rwlock_rdlock(&lane->write_lock);
  for (uint32_t s = 0; s < lane->seg_count; s++) {
    const WalSegmentSlot& slot = lane->slots[s];
    if (slot.fd < 0) continue;
    uint64_t m = slot.hole_first_seq, f = slot.first_seq;
    if (m != 0 && m < f && seq < f - 1) {
      if (out_low != nullptr) *out_low = m;
      if (out_high != nullptr) *out_high = f - 1;
      found = 1;
      break;
    }
  }
  pthread_rwlock_unlock(&lane->write_lock);
  return found;
}

// Must be called before the boot replay, which loads the value once at its start and uses it only
// for a log with one lane.
void wal_set_replay_commit_floor(WalState* wal, uint64_t seq) {
  if (wal != nullptr) wal->replay_commit_floor.store(seq);
}

// Returns 1 with the latched status and reason, or 0 for a healthy or null log. Both outputs are
// cleared first, so a caller never reads leftovers, and a long reason is cut to the buffer.
int wal_health_fault(WalState* wal, uint32_t* out_status, char* reason, size_t reason_size) {
  if (reason != nullptr && reason_size > 0) reason[0] = 0;
  if (out_status != nullptr) *out_status = 0;
  if (wal == nullptr || !wal_is_unhealthy(wal)) return 0;
  if (out_status != nullptr) *out_status = wal_latched_status(wal);
  if (reason != nullptr && reason_size > 0) snprintf(reason, reason_size, "%s", wal->halt_reason);
  return 1;
}
