// The frame writer, segment creation, the roll onto a pinned spare and the keeping of spares in the ring.
// Invariant: a failed frame_write leaves the active segment's write offset where it was; a roll never leaves
// the lane without an active segment; frames sit at 64 plus multiples of 512 and never span two segments.
// Callers: the lane writer thread and the inline submit, both holding the lane write lock; wal_open for spares.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal_internal.h"

// A frame that would end past this offset goes to the next segment. The mark is 70% of the
// segment, lowered when a largest frame would not fit above it. With segment_bytes 1,000,000 and a
// largest frame of 100,000 it is 700,000; with 400,000 the sum passes the segment, so it drops to
// 600,000. When the frame is at least as large as the segment, the mark is the segment size
// itself.
uint64_t wal_roll_threshold(const WalState* wal) {
  uint64_t s = wal->segment_bytes;
  uint64_t f = uint64_t(WAL_FRAME_HEADER_SIZE) + wal->max_payload;
  uint64_t t = 70 * s / 100;
  if (t + f > s) t = f < s ? s - f : s;
  return t;
}

// Copies the active slot's id and offset into atomics, with release order, for readers that do not
// walk the slot table. An empty lane publishes nothing, so callers must raise seg_count first.
void wal_lane_publish_active(WalLane* lane) {
  if (lane->seg_count == 0) return;
  const WalSegmentSlot& slot = lane->slots[lane->active];
  lane->active_segment_id.store(slot.segment_id, std::memory_order_release);
  lane->active_offset.store(slot.write_offset, std::memory_order_release);
}

// Writes the header at offset 0 but does not sync it; both callers follow with
// wal_fdatasync_checked before they rely on it.
static int write_segment_header(int fd, uint64_t segment_id, uint64_t first_seq, uint8_t flags, uint64_t prev_last) {
  WalSegmentHeader h{};
  h.version = WAL_FORMAT_VERSION;
  h.segment_id = segment_id;
  h.first_seq = first_seq;
  h.flags = flags;
  h.prev_last_seq = prev_last;
  uint8_t bytes[WAL_SEGMENT_HEADER_SIZE];
  wal_segment_header_encode(&h, bytes);
  ssize_t n = pwrite(fd, bytes, sizeof(bytes), 0);
  if (n != (ssize_t)sizeof(bytes)) {
    // A short write does not set errno, so EIO is put there for callers that log or return it.
    if (n >= 0) errno = EIO;
    return -1;
  }
  ledger_io_bytes_add(IO_CLASS_WAL, sizeof(bytes));
  return 0;
}

// Makes one segment file and then fills its slot. The slot is touched after the header and the
// directory entry are synced, so a failure leaves the table as it was. A non-zero first_seq
// prepares a segment ready for frames; zero prepares a spare, whose header segment_roll rewrites
// on activation. O_TRUNC empties a file that already has this id.
int seg_prepare_file(WalState* wal, uint32_t lane_index, uint64_t segment_id, uint64_t first_seq, uint32_t slot_index) {
  char path[WAL_DIR_MAX + 64];
  // Lane 3 and segment 42 give lane_03/0000000000000042.wal; the zero padding keeps names in id
  // order when sorted as text.
  snprintf(path, sizeof(path), "%s/lane_%02u/%016llu.wal", wal->dir, lane_index, (unsigned long long)segment_id);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved at once, because logging and close may overwrite errno before the caller sees it.
    int err = errno;
    ledger_fd_exhausted_note(err);
    WAL_LOG(LOG_LEVEL_ERROR, "segment_open_failed", "[WAL] open segment %s: %s", path, strerror(err));
    errno = err;
    return -1;
  }
  uint8_t flags = wal->encryption ? WAL_SEGMENT_FLAG_SEALED : 0;
  if (write_segment_header(fd, segment_id, first_seq, flags, 0) != 0) {
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "write_failed", "[WAL] write segment header: %s", strerror(err));
    close(fd);
    errno = err;
    return -1;
  }
  uint64_t elapsed = 0;
  if (wal_fdatasync_checked(wal, fd, &elapsed) != 0) {
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] fdatasync segment header: %s", strerror(err));
    close(fd);
    errno = err;
    return -1;
  }
  // Syncing the file does not cover its name in the directory. Without this step a crash could
  // lose the whole file, along with frames already synced into it.
  if (wal_fsync_lane_dir(wal, lane_index) != 0) {
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "segment_create_dir_not_durable", "[WAL] segment directory entry is not durable: %s",
            strerror(err));
    close(fd);
    unlink(path);
    wal_mark_unhealthy(wal, ERR_DISK_WRITE, "segment create directory fsync failure");
    errno = err;
    return -1;
  }
  WalSegmentSlot& s = wal->lanes[lane_index].slots[slot_index];
  memset(&s, 0, sizeof(s));
  s.segment_id = segment_id;
  s.first_seq = first_seq;
  s.fd = fd;
  // Zero marks a spare that cannot take frames yet; activation moves the offset past the header.
  s.write_offset = first_seq != 0 ? WAL_SEGMENT_HEADER_SIZE : 0;
  s.capacity = wal->segment_bytes;
  s.sealed_frames = wal->encryption ? 1 : 0;
  // This process has just created the file, so what was sealed under its id is known: nothing, as
  // sealed_seq_high was zeroed above. That lets frame_write use the segment without rolling away
  // from it.
  s.seal_known = 1;
  // Every new slot starts as inactive. seg_precreate_slots clears the flag for a lane's first
  // active segment, segment_roll for a spare it activates.
  s.sealed_inactive = 1;
  s.creation = wal->creation_counter.fetch_add(1) + 1;
  s.generation = wal->slot_generation.fetch_add(1) + 1;
  // A path too long for the field leaves it empty rather than cut short; the segment still works
  // through its descriptor.
  if (strlen(path) < WAL_PATH_MAX) memcpy(s.path, path, strlen(path) + 1);
  return 0;
}

// Appends n segments with consecutive ids behind the last slot. seg_count grows after all of them
// are ready, so a failure part way adds none to the lane. A non-zero first_seq makes the first new
// segment the active one; zero makes all of them spares.
int seg_precreate_slots(WalState* wal, uint32_t lane_index, uint64_t first_id, uint32_t n, uint64_t first_seq) {
  WalLane* lane = &wal->lanes[lane_index];
  uint32_t cap = wal->segment_count;
  if (n == 0) return -1;
  if (n > cap) n = cap;
  if (lane->seg_count + n > cap) {
    WAL_LOG(LOG_LEVEL_WARN, "segment_table_full", "[WAL] segment table full (lane=%u)", lane_index);
    return -1;
  }
  uint64_t base = first_id == 0 ? 1 : first_id;
  // Raised before any file exists, so on an empty lane a retry after a failure starts past these
  // ids. With base 5 and n 3 it becomes 7.
  if (base + n - 1 > lane->highest_id_seen) lane->highest_id_seen = base + n - 1;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t slot = lane->seg_count + i;
    if (seg_prepare_file(wal, lane_index, base + i, i == 0 ? first_seq : 0, slot) != 0) {
      int err = errno;
      // Closes the descriptors of the files already made in this call. Their slots lie at or past
      // seg_count, so nothing else in the lane would close them.
      for (uint32_t j = 0; j < i; j++) {
        WalSegmentSlot& s = lane->slots[lane->seg_count + j];
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
      }
      errno = err;
      return -1;
    }
    WAL_LOG(LOG_LEVEL_INFO, "segment_prepared", "[WAL] prepared pinned segment %llu (lane=%u): %s",
            (unsigned long long)(base + i), lane_index, lane->slots[slot].path);
  }
  if (first_seq != 0) {
    // Uses seg_count before it grows, which is the index of the first new slot.
    lane->active = lane->seg_count;
    lane->slots[lane->active].sealed_inactive = 0;
  }
  lane->seg_count += n;
  // Must follow the growth of seg_count, since publishing on a count of zero does nothing.
  wal_lane_publish_active(lane);
  return 0;
}

// Drops closed slots from the front of the table, shifts the rest down and returns how many were
// dropped. The run stops before the active slot. With run 2, seg_count 6 and active 3, slot 5
// becomes slot 3, seg_count 4 and active 1. Slot pointers and indexes taken before the call are
// stale afterwards.
uint32_t seg_compact_ring_locked(WalState* wal, uint32_t lane_index) {
  WalLane* lane = &wal->lanes[lane_index];
  uint32_t run = 0;
  while (run < lane->seg_count && run < lane->active && lane->slots[run].fd < 0) run++;
  if (run == 0) return 0;
  // A slot named by a queued archive job is pinned: the job finds its segment by slot index.
  pthread_mutex_lock(&lane->archive_queue.mutex);
  run = wal_archive_free_leading_locked(wal, lane_index, run);
  if (run == 0) {
    pthread_mutex_unlock(&lane->archive_queue.mutex);
    return 0;
  }
  // Bumped before the first slot moves and once a move is certain; both early returns leave it
  // unchanged.
  wal->layout_epoch.fetch_add(1);
  uint64_t reslotted_before = wal->counters.archive_reslotted.load();
  uint32_t old_count = lane->seg_count;
  // Descriptor ownership moves with the copied slot, so the leftover copies at the end are wiped
  // without closing anything.
  for (uint32_t i = run; i < old_count; i++) lane->slots[i - run] = lane->slots[i];
  for (uint32_t i = old_count - run; i < old_count; i++) {
    memset(&lane->slots[i], 0, sizeof(WalSegmentSlot));
    // The memset leaves descriptor 0, which is a valid one; -1 marks the slot as closed.
    lane->slots[i].fd = -1;
  }
  lane->seg_count -= run;
  lane->active -= run;
  // Done under the same queue lock as the move, so no archive job is seen with an index from the
  // old layout.
  wal_archive_reslot_locked(wal, lane_index, run);
  pthread_mutex_unlock(&lane->archive_queue.mutex);
  uint32_t reslotted = uint32_t(wal->counters.archive_reslotted.load() - reslotted_before);
  for (uint32_t i = 0; i < WAL_SEQ_INDEX_ENTRIES && lane->seq_index != nullptr; i++) {
    WalSeqIndexEntry& e = lane->seq_index[i];
    if (e.seq == 0) continue;
    // The segment behind this entry has left the table. Keeping the entry would point a lookup at
    // whichever segment now has that index.
    if (e.slot < (int32_t)run) {
      e = WalSeqIndexEntry{0, 0, -1};
    } else {
      e.slot -= (int32_t)run;
    }
  }
  wal->counters.ring_compactions.fetch_add(1);
  WAL_LOG(LOG_LEVEL_WARN, "segment_ring_compacted",
          "[WAL] lane=%u reused %u reclaimed slot(s): seg_count %u -> %u, active_seg -> %u, archive_jobs_reslotted=%u",
          lane_index, run, old_count, lane->seg_count, lane->active, reslotted);
  return run;
}

// Tops the lane up to pinned_segments, a count that includes the active segment. With 3 pinned,
// active 2 and seg_count 4, two are ready and one is made. It also returns 0 when the table is
// full and nothing can be reclaimed, so a caller that needs a spare must check for one itself; -1
// means that creating segments failed.
int seg_ensure_spares(WalState* wal, uint32_t lane_index, uint64_t seq_hint) {
  WalLane* lane = &wal->lanes[lane_index];
  uint32_t p = wal->pinned_segments;
  uint32_t n = wal->segment_count;
  if (p == 0) return 0;
  // The first pass may find the table full and compact it; the second then uses the room that was
  // gained.
  for (int attempt = 0; attempt < 2; attempt++) {
    uint32_t ready = lane->seg_count == 0 ? 0 : lane->seg_count - lane->active;
    if (ready >= p) return 0;
    if (lane->seg_count < n) {
      uint32_t make = p - ready;
      if (make > n - lane->seg_count) make = n - lane->seg_count;
      if (lane->seg_count == 0) {
        // An empty lane needs an active segment at once, and so a real first seq: the hint, or one
        // past next_seq when there is none.
        uint64_t first_seq = seq_hint != 0 ? seq_hint : lane->next_seq.load() + 1;
        return seg_precreate_slots(wal, lane_index, lane->highest_id_seen + 1, make, first_seq);
      }
      return seg_precreate_slots(wal, lane_index, lane->slots[lane->seg_count - 1].segment_id + 1, make, 0);
    }
    if (seg_compact_ring_locked(wal, lane_index) == 0) break;
  }
  uint32_t leading_free = 0;
  while (leading_free < lane->seg_count && lane->slots[leading_free].fd < 0) leading_free++;
  int fds[4];
  // -99 stands for an index past seg_count, to tell it in the log from -1, a closed slot.
  for (int i = 0; i < 4; i++) fds[i] = (uint32_t)i < lane->seg_count ? lane->slots[i].fd : -99;
  WAL_LOG(LOG_LEVEL_WARN, "spare_refused",
          "[WAL] lane=%u no spare: seg_count=%u active=%u leading_free=%u archive_inflight=%llu fds=[%d %d %d %d]",
          lane_index, lane->seg_count, lane->active, leading_free,
          (unsigned long long)wal->counters.archive_inflight.load(), fds[0], fds[1], fds[2], fds[3]);
  return 0;
}

// Walks the frame headers and returns the highest seq of this lane, or 0 if there is none. It
// stops quietly at the first header that cannot be read or decoded, and it does not check
// payloads. Bytes past write_offset are ignored, as a failed write may have left them.
uint64_t wal_segment_last_seq(const WalSegmentSlot& slot, uint32_t lane_index) {
  uint64_t best = 0;
  uint64_t off = WAL_SEGMENT_HEADER_SIZE;
  uint8_t hdr[WAL_FRAME_HEADER_SIZE];
  while (off + WAL_FRAME_HEADER_SIZE <= slot.write_offset) {
    if (ledger_pread_full(slot.fd, hdr, sizeof(hdr), off) != (ssize_t)sizeof(hdr)) break;
    WalFrameHeader h;
    if (wal_frame_header_decode(hdr, sizeof(hdr), &h) != 0) break;
    if (h.lane == lane_index && h.batch_seq > best) best = h.batch_seq;
    // The step must match the size frame_write used, including the tag of a sealed segment. Frames
    // of 512 and 1024 bytes put the headers at 64 and 576 and the end at 1600.
    off += wal_frame_aligned_size(h.payload_len, wal_tag_len(slot.sealed_frames));
  }
  return best;
}

// Seals the active segment and activates a spare whose first frame is `seq`. `leaving_rewound` marks a roll
// away from a segment whose tail was given up (seqs given back or cut): bytes of the frames given up that a
// failed write left past its last frame are cut, and its last frame is found again for the link.
static int segment_roll(WalState* wal, uint32_t lane_index, uint64_t seq, bool leaving_rewound) {
  WalLane* lane = &wal->lanes[lane_index];
  // Staged frames belong to the segment being left, so they are flushed before it is cut, synced
  // and sealed.
  if (lane->dio_stage != nullptr && wal_dio_flush(wal, lane_index) != 0) return -1;
  uint64_t roll_start = ledger_mono_ns();
  int rc = -1;
  WalSegmentSlot* active = &lane->slots[lane->active];
  // The loop runs once; a break leaves rc at -1 and still reaches the stall timing below.
  do {
    if (leaving_rewound) {
      if (ftruncate(active->fd, off_t(active->write_offset)) != 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "truncate_failed", "[WAL] truncate segment %s before the roll: %s", active->path,
                strerror(errno));
        break;
      }
      // The remembered value may be a seq that was given up; zero makes the link code below scan
      // the file instead.
      active->highest_seq = 0;
    }
    if (wal->iouring != nullptr) {
      wal_iouring_drain_lane(wal, lane_index, 1);
      // The drain's result is not returned here, so a failed sync is noticed through the health
      // flag.
      if (wal_is_unhealthy(wal)) {
        WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed",
                "[WAL] io_uring drain before roll surfaced an fsync failure (lane=%u segment %llu) — refusing to "
                "roll; caller will fail the batch",
                lane_index, (unsigned long long)active->segment_id);
        break;
      }
    }
    uint64_t elapsed = 0;
    // The old segment must be durable before the next one takes frames, or a crash could keep
    // later frames and lose earlier ones.
    if (wal_fdatasync_checked(wal, active->fd, &elapsed) != 0) {
      int err = errno;
      WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed",
              "[WAL] fdatasync on seal failed (segment %llu): %s — refusing to roll; caller will fail the batch",
              (unsigned long long)active->segment_id, strerror(err));
      wal_mark_unhealthy(wal, ERR_DISK_WRITE, "fdatasync on segment seal failed");
      break;
    }
    if (lane->seg_count > 0) {
      seg_compact_ring_locked(wal, lane_index);
      // Compaction may have shifted the slots, so the pointer is taken again.
      active = &lane->slots[lane->active];
    }
    if (lane->active + 1 >= lane->seg_count) {
      seg_ensure_spares(wal, lane_index, seq);
      active = &lane->slots[lane->active];
    }
    // seg_ensure_spares reports success even without a spare, so this check decides. ERR_CAPACITY
    // replaces the ERR_DISK_WRITE that frame_write set on entry.
    if (lane->active + 1 >= lane->seg_count) {
      wal->counters.rollover_failures.fetch_add(1);
      lane->last_write_status.store(ERR_CAPACITY);
      WAL_LOG(LOG_LEVEL_WARN, "segment_rollover_unavailable",
              "[WAL] no pinned spare segment available for rollover lane=%u (durable_seq=%llu, segments=%u x %llu "
              "bytes). The ring must retain back to the fallback snapshot generation -- about 2 x "
              "snapshot_interval_batches of WAL. If reclaim is not advancing, that retention exceeds this ring: raise "
              "wal_segment_count/wal_segment_bytes or lower snapshot_interval_batches",
              lane_index, (unsigned long long)lane->durable_seq.load(), wal->segment_count,
              (unsigned long long)wal->segment_bytes);
      break;
    }
    // Already set when an earlier roll got this far and then failed; the test keeps the retry from
    // logging the seal twice.
    if (!active->sealed_inactive) {
      active->sealed_inactive = 1;
      WAL_LOG(LOG_LEVEL_INFO, "segment_sealed", "[WAL] sealed segment %llu at offset %llu",
              (unsigned long long)active->segment_id, (unsigned long long)active->write_offset);
    }
    int handed_to_archive = 0;
    if (wal->archive_enabled && !active->archived) {
      // This rc hides the outer one, which stays at -1 when the break is taken.
      int rc = wal_archive_hand_off(wal, lane_index, lane->active, seq);
      if (rc != 0) {
        // The archive is behind: the frame is refused as a capacity shortage (retryable); the roll is tried
        // again by the next write.
        if (errno == EAGAIN) lane->last_write_status.store(ERR_CAPACITY);
        break;
      }
      // From here a failed activation marks the WAL unhealthy, because the segment still active in
      // the lane has already been given to the archive. Without a hand-off the same failure fails
      // just this roll.
      handed_to_archive = 1;
    }
    WalSegmentSlot* spare = &lane->slots[lane->active + 1];
    if (spare->fd < 0) {
      if (handed_to_archive) wal_mark_unhealthy(wal, ERR_DISK_WRITE, "spare activation failed after archive hand-off");
      break;
    }
    // The link is the last seq before the new segment, stored in its header. It comes from
    // highest_seq, else from a scan, else from the link the old segment itself carried. If the old
    // segment got no frames but its own link says 41, then 41 is passed on. When none is found the
    // flag stays clear, which tells an unknown link from a stored value.
    uint8_t link_valid = 0;
    uint64_t link = 0;
    if (active->fd >= 0 && active->first_seq != 0) {
      if (active->highest_seq != 0) {
        link = active->highest_seq;
        link_valid = 1;
      } else {
        if (active->write_offset > 119) link = wal_segment_last_seq(*active, lane_index);
        if (link != 0) {
          link_valid = 1;
        } else if (active->prev_last_valid) {
          link = active->prev_last_seq;
          link_valid = 1;
        }
      }
    }
    // Removes whatever the spare still holds, so that no old frames follow the new header.
    if (ftruncate(spare->fd, 0) != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "truncate_failed", "[WAL] truncate segment %s: %s", spare->path, strerror(errno));
      if (handed_to_archive) wal_mark_unhealthy(wal, ERR_DISK_WRITE, "spare activation failed after archive hand-off");
      break;
    }
    uint8_t flags = uint8_t((wal->encryption ? WAL_SEGMENT_FLAG_SEALED : 0) | (link_valid ? WAL_SEGMENT_FLAG_PREV_LAST : 0));
    if (write_segment_header(spare->fd, spare->segment_id, seq, flags, link) != 0) {
      WAL_LOG(LOG_LEVEL_INFO, "wal_event", "[WAL] rewrite segment header: %s", strerror(errno));
      if (handed_to_archive) wal_mark_unhealthy(wal, ERR_DISK_WRITE, "spare activation failed after archive hand-off");
      break;
    }
    if (wal_fdatasync_checked(wal, spare->fd, &elapsed) != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] fdatasync segment header: %s", strerror(errno));
      if (handed_to_archive) wal_mark_unhealthy(wal, ERR_DISK_WRITE, "spare activation failed after archive hand-off");
      break;
    }
    // The slot changes after the disk steps have succeeded. sealed_seq_high and seal_known are
    // deliberately absent from this list: the segment id is unchanged, so seqs sealed under it
    // earlier still count, and frame_write may have to roll again.
    spare->first_seq = seq;
    spare->highest_seq = 0;
    spare->write_offset = WAL_SEGMENT_HEADER_SIZE;
    spare->sealed_inactive = 0;
    spare->sealed_frames = wal->encryption ? 1 : 0;
    spare->prev_last_valid = link_valid;
    spare->prev_last_seq = link;
    spare->creation = wal->creation_counter.fetch_add(1) + 1;
    // Moved after the slot is complete and before publishing, so readers get the id and offset of
    // a ready segment.
    lane->active += 1;
    wal_lane_publish_active(lane);
    WAL_LOG(LOG_LEVEL_INFO, "segment_activated", "[WAL] activated pinned segment %llu: %s",
            (unsigned long long)spare->segment_id, spare->path);
    // If making new spares fails, the roll returns -1 although the new segment is already active;
    // a later write starts from there. The hint is unused because the lane is not empty.
    if (seg_ensure_spares(wal, lane_index, 0) != 0) break;
    rc = 0;
  } while (false);
  ledger_stall_note_deferred(STALL_WAL_ROLL_LOCK, ledger_mono_ns() - roll_start);
  return rc;
}

// Keeps a compact history of which term, and which distance between global and lane seq, applies
// from each seq on. After seqs 1 to 10 in term 1, seq 11 in term 2 opens a run at 11. If seq 8 is
// then written in term 2, the run at 11 is dropped and one opens at 8. The caller must not pass
// seq 0, as s - 1 would wrap.
void wal_term_run_note(WalLane* lane, uint64_t s, uint64_t g, uint64_t t) {
  uint64_t d = g == 0 ? 0 : g - s;
  if (lane->run_count > 0) {
    const WalTermRun& newest = lane->runs[lane->run_count - 1];
    // The common case: the newest run already covers this seq, so no run changes and the version
    // stays as it is.
    if (newest.first_seq < s && newest.term == t && newest.delta == d) {
      lane->run_last_written = s;
      return;
    }
  }
  // The version is raised before and after the edit, so a reader comparing it around its copy can
  // notice that the runs changed meanwhile.
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
  while (lane->run_count > 0 && lane->runs[lane->run_count - 1].first_seq >= s) lane->run_count--;
  if (lane->run_last_written > s - 1) lane->run_last_written = s - 1;
  bool differs = lane->run_count == 0 || lane->runs[lane->run_count - 1].term != t ||
                 lane->runs[lane->run_count - 1].delta != d;
  if (differs) {
    if (lane->run_count == WAL_TERM_RUNS) {
      // A full table forgets its oldest run to make room.
      memmove(&lane->runs[0], &lane->runs[1], sizeof(WalTermRun) * (WAL_TERM_RUNS - 1));
      lane->run_count--;
    }
    lane->runs[lane->run_count++] = WalTermRun{s, t, d};
  }
  lane->run_last_written = s;
  lane->run_version.fetch_add(1, std::memory_order_acq_rel);
}

// Builds one frame, writes it at the active segment's offset and returns that offset, or -1. It
// rolls first when needed, and updates the indexes, cache and chain after the write has succeeded.
// It does not sync the frame itself. last_write_status has meaning after a -1: it is set to
// ERR_DISK_WRITE on entry and not cleared on success.
int64_t frame_write(WalState* wal, uint64_t seq, uint64_t global_seq, uint32_t lane_index, uint8_t frame_type,
                    int32_t ledger_id, uint32_t count, uint64_t term, const uint8_t* payload, uint32_t payload_len) {
  WalLane* lane = &wal->lanes[lane_index];
  lane->last_write_status.store(ERR_DISK_WRITE);
  uint32_t tag_len = wal_tag_len(wal->encryption);
  uint64_t aligned = wal_frame_aligned_size(payload_len, tag_len);
  if (lane->frame_buf == nullptr) {
    WAL_LOG(LOG_LEVEL_WARN, "wal_event", "[WAL] write buffer unavailable");
    wal->counters.write_errors.fetch_add(1);
    return -1;
  }
  // Checked before any roll, so a frame that can never be written does not use up a spare.
  if (payload_len > wal->max_payload || aligned > lane->frame_buf_size) {
    WAL_LOG(LOG_LEVEL_INFO, "wal_event", "[WAL] frame exceeds fixed startup capacity payload=%u max=%u aligned=%u buf=%u",
            payload_len, wal->max_payload, (unsigned)aligned, lane->frame_buf_size);
    wal->counters.write_errors.fetch_add(1);
    return -1;
  }
  if (lane->seg_count == 0) {
    wal->counters.write_errors.fetch_add(1);
    return -1;
  }
  WalSegmentSlot* slot = &lane->slots[lane->active];
  // The cipher counter is (term, segment, seq). A seq given back after a failed write or sync, or cut by a
  // truncation, may already have been sealed into this segment, and so may any seq of a segment an earlier
  // process wrote: sealing other bytes under it again would reuse the counter. Such a frame opens a fresh
  // segment instead (a new segment id, the seqs stay contiguous). Rolling can land on a spare that a truncation
  // reset, which may have sealed the seq as well; every roll moves to the next slot, so this ends.
  for (uint32_t rolls = 0; tag_len != 0 && (!slot->seal_known || seq <= slot->sealed_seq_high); rolls++) {
    // If the segment has sealed up to seq 50, seq 48 rolls and seq 51 stays. The limit of
    // segment_count rolls stops the search with an error.
    if (rolls == wal->segment_count || segment_roll(wal, lane_index, seq, true) != 0) return -1;
    slot = &lane->slots[lane->active];
  }
  uint64_t threshold = wal_roll_threshold(wal);
  // With a threshold of 700,000, a 512-byte frame at 699,456 ends at 699,968 and stays; the next
  // would end at 700,480 and rolls.
  if (slot->write_offset + aligned > threshold || slot->write_offset + aligned > slot->capacity) {
    if (segment_roll(wal, lane_index, seq, false) != 0) return -1;
    slot = &lane->slots[lane->active];
  }
  bool use_dio = lane->dio_stage != nullptr && wal->dio_active.load(std::memory_order_acquire);
  uint8_t* buf = lane->frame_buf;
  if (use_dio && wal_dio_stage_prepare(wal, lane_index, aligned, &buf) != 0) return -1;
  // Clears what an earlier frame left in the buffer, so the padding written to disk is zero.
  memset(buf, 0, aligned);
  WalFrameHeader h{};
  h.magic = WAL_FRAME_MAGIC;
  h.version = WAL_FORMAT_VERSION;
  h.frame_type = frame_type;
  h.lane = uint16_t(lane_index);
  h.batch_seq = seq;
  h.ledger_id = ledger_id;
  h.count = count;
  h.payload_len = payload_len;
  h.term = term;
  // The header goes into both the sealing and the checksum with this field at zero; the real value
  // is put in afterwards. Anything that recomputes either must zero the field first.
  h.crc = 0;
  h.global_seq = global_seq;
  wal_frame_header_encode(&h, buf);
  if (payload_len > 0) memcpy(buf + WAL_FRAME_HEADER_SIZE, payload, payload_len);
  uint8_t* tag = buf + WAL_FRAME_HEADER_SIZE + payload_len;
  if (tag_len != 0) {
    uint64_t a = wal_seal_number_a(term, slot->segment_id);
    if (ledger_crypto_seal_in_place(ledger_storage_seal_key(&wal->seal), WAL_SEAL_LABEL, a, seq, buf,
                                    WAL_FRAME_HEADER_SIZE, buf + WAL_FRAME_HEADER_SIZE, payload_len, tag) != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "encryption_failed", "[WAL] frame encryption failed");
      wal->counters.write_errors.fetch_add(1);
      return -1;
    }
    // Counted as used from here on, whether or not the bytes reach the file.
    if (seq > slot->sealed_seq_high) slot->sealed_seq_high = seq;
  }
  // Taken after sealing, so it covers the encrypted payload and the tag and can be checked without
  // the key.
  uint32_t crc = crc32_frame_bytes(buf, buf + WAL_FRAME_HEADER_SIZE, payload_len, tag, tag_len);
  put_u32le(buf + WAL_FRAME_OFF_CRC, crc);
  uint64_t offset = slot->write_offset;
  if (use_dio) {
    if (wal_dio_stage_commit(wal, lane_index, aligned, 0) != 0) return -1;
  } else {
    int fail_errno = g_wal_test_faults.pwrite_fail_errno.load(std::memory_order_relaxed);
    uint64_t inv0 = 0, vol0 = 0;
    int have_csw = wal->csw_probe ? (wal_read_thread_csw(&inv0, &vol0) == 0) : 0;
    uint64_t t0 = ledger_mono_ns();
    // Inside the timed span, so a held write shows up as a slow one.
    wal_test_write_stall();
    ssize_t n;
    if (fail_errno != 0) {
      errno = fail_errno;
      n = -1;
    } else {
      n = pwrite(slot->fd, buf, aligned, (off_t)offset);
    }
    // Saved before the statistics calls below, which may change errno.
    int err = errno;
    uint64_t dt = ledger_mono_ns() - t0;
    if (n > 0) ledger_io_bytes_add(IO_CLASS_WAL, uint64_t(n));
    ledger_stall_note_deferred(STALL_WAL_PWRITE, dt);
    uint64_t inv1 = 0, vol1 = 0;
    // The second reading of the switch counts is taken just for writes slower than 5 ms.
    if (have_csw && dt > 5000000 && wal_read_thread_csw(&inv1, &vol1) == 0) {
      wal_pwrite_latency_record(wal, dt, 1, inv1 > inv0 ? inv1 - inv0 : 0, vol1 > vol0 ? vol1 - vol0 : 0);
    } else {
      wal_pwrite_latency_record(wal, dt, 0, 0, 0);
    }
    // A short write counts as a failure too. write_offset stays put, so the bytes that did land
    // are overwritten by the next frame or cut by a roll.
    if (n != (ssize_t)aligned) {
      if (n < 0 && (err == ENOSPC || err == EDQUOT)) wal->counters.disk_full.fetch_add(1);
      wal->counters.write_errors.fetch_add(1);
      errno = n < 0 ? err : EIO;
      return -1;
    }
    slot->write_offset = offset + aligned;
  }
  if (lane->frame_cache != nullptr) {
    wal_fc_note(lane->frame_cache, seq, slot->segment_id, offset, buf, WAL_FRAME_HEADER_SIZE + payload_len + tag_len,
                tag_len != 0);
  }
  slot->highest_seq = seq;
  if (lane->seq_index != nullptr && seq != 0) {
    // The mask works as a remainder only if the table size is a power of two. Seqs that far apart
    // share an entry and the newer one wins, so a lookup must compare the stored seq.
    lane->seq_index[seq & (WAL_SEQ_INDEX_ENTRIES - 1)] = WalSeqIndexEntry{seq, offset, (int32_t)lane->active};
  }
  if (seq != 0) wal_term_run_note(lane, seq, global_seq, term);
  // Gets the caller's plain payload, not the buffer, which may hold encrypted bytes by now.
  wal_chain_advance_locked(wal, lane, &h, payload, payload_len);
  if (frame_type == WAL_FRAME_TYPE_CONFIG) {
    wal_cfglog_note(wal, lane_index, seq, global_seq, term, payload, payload_len);
  }
  wal->counters.bytes.fetch_add(aligned);
  // Published last, so a reader that acquires the new offset also sees the slot updates made
  // before it.
  lane->active_offset.store(slot->write_offset, std::memory_order_release);
  return (int64_t)offset;
}

uint64_t wal_roll_threshold_for_test(const WalState* wal) { return wal_roll_threshold(wal); }
