// Follower append: the leader's entries for one lane are written with the leader's header values, made durable
// with one sync and recorded in the synced-through record before the call answers; retransmits already held
// are confirmed without a write, a term conflict cuts the uncommitted suffix first, and a same-term conflict
// stops this node's log (status 17). Also the chain repair's truncation of an uncommitted suffix.
// Invariant: 0 is answered only when every entry is durably held (or at or below the commit index); entries at
// or below the commit index are never compared or rewritten.
// Callers: the fabric server's replication threads (batch), the replication layer's chain repair.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_watchdog.h"
#include "wal/wal_internal.h"

namespace {

bool header_is_frame(const WalFrameHeader& h) { return h.magic == WAL_FRAME_MAGIC && h.version == WAL_FORMAT_VERSION; }

// Counts the half-open range [from, to), so entries skipped as already held are not counted again.
void count_written(WalState* wal, const WalFrameHeader* headers, uint32_t from, uint32_t to) {
  uint64_t items = 0;
  for (uint32_t k = from; k < to; k++) items += headers[k].count;
  wal->counters.replica_frames.fetch_add(to - from);
  wal->counters.replica_items.fetch_add(items);
}

// Tells whether the synced-through record has to be advanced for this lane. A single-node log
// relies on the segment sync alone.
bool clustered_record(const WalState* wal, uint32_t lane) { return !wal->single_node && lane < WAL_MAX_LANES; }

// Writes entries [from, count) under the lane write lock (held on entry, released on return).
int write_entries_locked(WalState* wal, uint32_t lane_index, const WalFrameHeader* headers,
                         const uint8_t* const* payloads, const uint32_t* lengths, uint32_t from, uint32_t count,
                         bool profile, bool batch_messages, uint64_t lock_taken_ns) {
  WalLane* lane = &wal->lanes[lane_index];
  const char* prefix = batch_messages ? "replica batch append" : "replica append";
  // The direct-I/O stage is flushed once after the writes, or released when no longer in force.
  bool flush_stage = false;
  if (lane->dio_stage != nullptr) {
    // Bytes still staged must reach the file even when direct I/O has been switched off since, so
    // they count as much as the active flag. Deferring then spares a flush for each frame.
    if (wal->dio_active.load() || wal_dio_has_staged(wal, lane_index)) {
      flush_stage = true;
      wal_dio_set_defer(wal, lane_index, 1);
    } else {
      wal_dio_free_lane(wal, lane_index);
    }
  }
  // Turns deferral off before flushing and clears the flag, so a second call does nothing and
  // returns 0. Every exit after the stage was marked has to go through here, or the lane would
  // stay deferred.
  auto flush_marked = [&]() -> int {
    if (!flush_stage) return 0;
    wal_dio_set_defer(wal, lane_index, 0);
    flush_stage = false;
    return wal_dio_flush(wal, lane_index);
  };
  // Common exit for failures that leave the lane's durability in doubt. It drops the lane lock
  // before marking the log unhealthy, so a caller returns its result at once and must not unlock
  // again.
  auto latch = [&](const char* reason) {
    pthread_rwlock_unlock(&lane->write_lock);
    wal->counters.replica_failures.fetch_add(1);
    char text[160];
    snprintf(text, sizeof(text), "%s: %s", prefix, reason);
    wal_mark_unhealthy(wal, ERR_DISK_WRITE, text);
    return -1;
  };
  uint32_t written = from;
  for (uint32_t k = from; k < count; k++) {
    const WalFrameHeader& h = headers[k];
    // Batch seq, global seq and term come from the leader's header and are not assigned here, so
    // both nodes hold the frame under the same numbers.
    int64_t off = frame_write(wal, h.batch_seq, h.global_seq, lane_index, h.frame_type, h.ledger_id, h.count, h.term,
                              payloads[k], lengths[k]);
    if (off < 0) {
      if (batch_messages) {
        WAL_LOG(LOG_LEVEL_ERROR, "write_failed", "[WAL] batch append: frame_write failed seq=%llu plen=%u maxplen=%u",
                (unsigned long long)h.batch_seq, lengths[k], wal->max_payload);
      }
      // A full ring is a refusal, not damage. What happens next depends on whether this call has
      // already written frames that need to be accounted for.
      bool ring_full = lane->last_write_status.load() == ERR_CAPACITY;
      if (ring_full && written == from) {
        (void)flush_marked();
        pthread_rwlock_unlock(&lane->write_lock);
        wal->counters.replica_failures.fetch_add(1);
        return -1;  // the leader retries later; the log stays healthy
      }
      if (ring_full) {
        // The prefix already written is made durable and recorded before the refusal.
        uint64_t last = headers[written - 1].batch_seq;
        uint64_t elapsed = 0;
        // The order is stage flush, segment sync, then record: the synced-through record must not
        // name frames that could still be lost.
        if (flush_marked() != 0 || wal_lane_fdatasync(lane, lane->slots[lane->active].fd, &elapsed) != 0 ||
            (clustered_record(wal, lane_index) && wal_synced_record_advance(wal, lane_index, last) != 0)) {
          return latch("fdatasync of the prefix before a full ring failed");
        }
        // The tip moves to the end of the written prefix. If entries 11 to 15 arrive and 14 is
        // refused, the tip becomes 13 and the call still answers -1, because 14 and 15 are not
        // held. A retransmit then finds 11 to 13 in place.
        lane->next_seq.exchange(last);
        pthread_rwlock_unlock(&lane->write_lock);
        wal_atomic_raise(lane->durable_seq, last);
        count_written(wal, headers, from, written);
        wal->counters.replica_failures.fetch_add(1);
        return -1;
      }
      (void)flush_marked();
      return latch("frame write failed");
    }
    // Raised after each frame rather than at the end, so it also covers frames of a batch that
    // fails further on.
    wal_atomic_raise(lane->foreign_written_through, h.batch_seq);
    written = k + 1;
  }
  uint64_t write_done = ledger_mono_ns();
  uint64_t last = headers[count - 1].batch_seq;
  uint64_t elapsed = 0;
  // One sync covers the whole batch. If it fails, next_seq has not moved, yet frames may already
  // be in the file, so the log is latched instead of letting a retry write over them.
  if (flush_marked() != 0 || wal_lane_fdatasync(lane, lane->slots[lane->active].fd, &elapsed) != 0) {
    return latch("fdatasync failed (frames written but not durable)");
  }
  uint64_t synced_done = ledger_mono_ns();
  if (clustered_record(wal, lane_index) && wal_synced_record_advance(wal, lane_index, last) != 0) {
    return latch("synced-through record not durable");
  }
  uint64_t record_done = ledger_mono_ns();
  // The three phases share their boundary timestamps, so together they cover the time from taking
  // the lock to the finished record.
  if (profile) {
    wal->counters.replica_calls.fetch_add(1);
    wal->counters.replica_write_ns.fetch_add(write_done - lock_taken_ns);
    wal->counters.replica_seg_sync_ns.fetch_add(synced_done - write_done);
    wal->counters.replica_synced_rec_ns.fetch_add(record_done - synced_done);
  }
  // The tip is published only after both the sync and the record succeeded, and still under the
  // lock, so the next writer starts from entries that are durable here.
  lane->next_seq.exchange(last);
  pthread_rwlock_unlock(&lane->write_lock);
  ledger_stall_flush();
  wal_atomic_raise(lane->durable_seq, last);
  count_written(wal, headers, from, count);
  return 0;
}

// The common path of the batch and single-entry forms after their own checks.
int append_checked(WalState* wal, const WalFrameHeader* headers, const uint8_t* const* payloads,
                   const uint32_t* lengths, uint32_t count, uint64_t commit_index, bool batch_messages) {
  uint32_t lane_index = headers[0].lane;
  WalLane* lane = &wal->lanes[lane_index];
  // The comparison below runs without the lane lock. This generation, read before the tip, is
  // checked again under the lock, so a truncation in between invalidates the call instead of
  // leaving it to act on old findings.
  uint64_t generation = lane->truncation_generation.load();
  uint64_t tip = lane->next_seq.load();
  uint32_t start = 0;
  bool truncate = false;
  if (headers[0].batch_seq <= tip) {
    // Committed entries this node holds are never compared or rewritten; committed entries it does not hold
    // yet are written like any other (answering 0 for them would claim frames the log lacks).
    uint64_t skip_through = commit_index < tip ? commit_index : tip;
    while (start < count && headers[start].batch_seq <= skip_through) start++;
    if (start == count) return 0;
    // Uncommitted entries up to the tip are compared one by one. For entries 6 to 12 with commit
    // index 8 and tip 10, 6 to 8 are skipped, 9 and 10 are compared and, if they match, writing
    // starts at 11 without a truncation. If 9 has another term, the lane is cut from 9 and 9 to 12
    // are written.
    uint32_t k = start;
    for (; k < count && headers[k].batch_seq <= tip; k++) {
      int m = wal_replica_entry_matches(wal, &headers[k], payloads[k], lengths[k]);
      if (m == 1) continue;
      if (m < 0) return wal_replica_same_term_conflict(wal, &headers[k], payloads[k]);
      break;  // nothing held there (or damaged) or another term: the conflict point
    }
    // The whole batch is already held, but being in the file does not prove it was synced and
    // recorded, so that is settled before 0 is answered.
    if (k == count) return wal_replica_record_held(wal, lane_index, headers[count - 1].batch_seq, generation);
    start = k;
    // True only if the loop stopped at a conflict inside the held range; a loop that ran past the
    // tip leaves a plain append.
    truncate = headers[k].batch_seq <= tip;
  } else if (headers[0].batch_seq != tip + 1) {
    // The first entry lies beyond the next expected seq. Writing it would leave a hole in the
    // lane, so the caller has to send the earlier entries first.
    if (batch_messages) {
      WAL_LOG(LOG_LEVEL_WARN, "batch_append_warning", "[WAL] batch append: gap seq=%llu current=%llu start_k=%u",
              (unsigned long long)headers[0].batch_seq, (unsigned long long)tip, 0u);
    }
    return -1;
  }
  uint64_t t0 = ledger_mono_ns();
  pthread_rwlock_wrlock(&lane->write_lock);
  uint64_t t1 = ledger_mono_ns();
  if (batch_messages) wal->counters.replica_wrlock_ns.fetch_add(t1 - t0);
  if (lane->truncation_generation.load() != generation) {
    pthread_rwlock_unlock(&lane->write_lock);
    return -1;  // a truncation raced this call: nothing is written at a stale position
  }
  // Cut and rewrite happen under the same lock hold, so no other appender can slip frames in
  // between them.
  if (truncate && wal_truncate_suffix(wal, lane_index, headers[start].batch_seq) != 0) {
    pthread_rwlock_unlock(&lane->write_lock);
    wal->counters.replica_failures.fetch_add(1);
    return -1;
  }
  // Another append can move the tip without changing the truncation generation. If this call saw
  // tip 10 for entry 11 and another thread has since written 11, the next expected seq is 12 and
  // the entry is refused rather than written twice.
  if (headers[start].batch_seq != lane->next_seq.load() + 1) {
    pthread_rwlock_unlock(&lane->write_lock);
    if (batch_messages) {
      WAL_LOG(LOG_LEVEL_WARN, "batch_append_warning",
              "[WAL] batch append: seq=%llu no longer follows the lane tip under the lock; refusing",
              (unsigned long long)headers[start].batch_seq);
    }
    return -1;
  }
  // Ownership of the lane lock passes to the callee, which releases it on every path.
  return write_entries_locked(wal, lane_index, headers, payloads, lengths, start, count, batch_messages,
                              batch_messages, t1);
}

}  // namespace

// Compares a leader's entry with the one held at the same lane and seq. Returns 1 if they are
// identical, 0 if nothing readable is held or the terms differ, and -1 if the term is the same but
// the content is not. Only -1 is fatal; 0 marks a place that may be cut and rewritten.
int wal_replica_entry_matches(WalState* wal, const WalFrameHeader* header, const uint8_t* payload, uint32_t len) {
  if (wal == nullptr || header == nullptr) return 0;
  WalFrameHeader held;
  uint8_t* held_payload = nullptr;
  uint32_t held_len = 0;
  // A held frame that fails its CRC or seal is not returned by the fetch: it counts as absent.
  if (wal_fetch_frame(wal, header->lane, header->batch_seq, &held, &held_payload, &held_len) != 0) return 0;
  int result;
  if (held.term != header->term) {
    result = 0;
  } else {
    // Payload bytes are compared only when the lengths agree, and an empty payload matches without
    // looking at either pointer.
    bool same = held.global_seq == header->global_seq && held.count == header->count &&
                held.frame_type == header->frame_type && held.ledger_id == header->ledger_id && held_len == len &&
                (len == 0 || (payload != nullptr && held_payload != nullptr && memcmp(held_payload, payload, len) == 0));
    result = same ? 1 : -1;
  }
  free(held_payload);
  return result;
}

// Reports both versions of the entry and latches the log with ERR_CORRUPTION; the held entry is
// not changed. Always returns -1, so the append can return it directly. The latched status then
// makes both append functions refuse further entries.
int wal_replica_same_term_conflict(WalState* wal, const WalFrameHeader* header, const uint8_t* payload) {
  if (wal == nullptr || header == nullptr) return -1;
  WalFrameHeader held{};
  uint8_t* held_payload = nullptr;
  uint32_t held_len = 0;
  // The entry is fetched again just for the message. If that fails, the held fields print as zeros
  // and the line ends with a note that the entry was unreadable.
  bool readable = wal_fetch_frame(wal, header->lane, header->batch_seq, &held, &held_payload, &held_len) == 0;
  uint32_t held_crc = readable && held_len > 0 ? wal_crc32(held_payload, held_len) : 0;
  uint32_t incoming_crc = payload != nullptr && header->payload_len > 0 ? wal_crc32(payload, header->payload_len) : 0;
  free(held_payload);
  char head_at[65] = "unknown", head_before[65] = "unknown";
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  if (wal->chain_mode != 0) {
    if (wal_chain_head_at(wal, header->lane, header->batch_seq, head) == 1) wal_hex32(head, head_at);
    // Seq 1 has no predecessor in the lane, so the head before it stays "unknown", as both heads
    // do when the chain is off.
    if (header->batch_seq >= 2 && wal_chain_head_at(wal, header->lane, header->batch_seq - 1, head) == 1)
      wal_hex32(head, head_before);
  }
  WAL_LOG(LOG_LEVEL_ERROR, "same_term_conflict",
          "[WAL] replica entry lane=%u seq=%llu term=%llu differs from the one already held at the SAME (index, term) "
          "-- Log Matching violated. Keeping the held entry and failing this replica closed (CORRUPTION); reconcile "
          "before restarting it (runbook: same-(index, term) mismatch). HELD: term=%llu gseq=%llu type=%u ledger=%u "
          "count=%u len=%u crc32=%08x chain_head=%s | INCOMING: term=%llu gseq=%llu type=%u ledger=%u count=%u len=%u "
          "crc32=%08x | chain_head_before=%s%s",
          unsigned(header->lane), (unsigned long long)header->batch_seq, (unsigned long long)header->term,
          (unsigned long long)held.term, (unsigned long long)held.global_seq, unsigned(held.frame_type),
          uint32_t(held.ledger_id), held.count, held_len, held_crc, head_at, (unsigned long long)header->term,
          (unsigned long long)header->global_seq, unsigned(header->frame_type), uint32_t(header->ledger_id),
          header->count, header->payload_len, incoming_crc, head_before, readable ? "" : " (held entry unreadable)");
  wal->counters.replica_failures.fetch_add(1);
  wal_mark_unhealthy(wal, ERR_CORRUPTION, "same-term entry mismatch");
  return -1;
}

// Confirms a retransmit whose entries are all held up to seq, without writing a frame. The caller
// passes the truncation generation it read before comparing. A changed generation or a tip below
// seq gives -1 without latching the log, since the comparison is merely out of date.
int wal_replica_record_held(WalState* wal, uint32_t lane_index, uint64_t seq, uint64_t truncation_generation) {
  if (wal == nullptr || lane_index >= wal->lane_count) return -1;
  WalLane* lane = &wal->lanes[lane_index];
  pthread_rwlock_wrlock(&lane->write_lock);
  if (lane->truncation_generation.load() != truncation_generation || lane->next_seq.load() < seq) {
    pthread_rwlock_unlock(&lane->write_lock);
    return -1;
  }
  wal_atomic_raise(lane->foreign_written_through, seq);
  // If the record already reaches seq, an earlier sync covered these frames and the answer costs
  // no I/O.
  if (wal->single_node || wal_synced_through(wal, lane_index) >= seq) {
    pthread_rwlock_unlock(&lane->write_lock);
    return 0;
  }
  uint64_t elapsed = 0;
  // Frames are synced before the record is advanced over them. Unlike a stale comparison, a
  // failure here latches the log.
  if (wal_lane_fdatasync(lane, lane->slots[lane->active].fd, &elapsed) == 0 &&
      wal_synced_record_advance(wal, lane_index, seq) == 0) {
    pthread_rwlock_unlock(&lane->write_lock);
    ledger_stall_flush();
    return 0;
  }
  pthread_rwlock_unlock(&lane->write_lock);
  wal->counters.replica_failures.fetch_add(1);
  wal_mark_unhealthy(wal, ERR_DISK_WRITE, "replica retransmit: held frames could not be synced and recorded");
  return -1;
}

// Appends a run of leader entries for one lane. Every header is checked before the first write, so
// a malformed batch changes nothing. Returns 0 when all entries are held, otherwise -1; after a
// full ring a prefix of the batch may have been kept.
int wal_append_replica_frames_batch(WalState* wal, const WalFrameHeader* headers, const uint8_t* const* payloads,
                                    const uint32_t* lengths, uint32_t count, uint64_t commit_index) {
  if (wal == nullptr || headers == nullptr || payloads == nullptr || lengths == nullptr || count == 0) return -1;
  for (uint32_t k = 0; k < count; k++) {
    const WalFrameHeader& h = headers[k];
    // Seq 0 is refused because it means "nothing yet" in the lane counters, where an empty lane
    // expects seq 1.
    if (!header_is_frame(h) || h.batch_seq == 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] batch append: bad magic/version at k=%u seq=%llu", k,
              (unsigned long long)h.batch_seq);
      return -1;
    }
    if (k > 0 && h.lane != headers[0].lane) {
      WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] batch append: mixed-lane batch at k=%u lane=%u expected=%u",
              k, unsigned(h.lane), unsigned(headers[0].lane));
      return -1;
    }
    // With the batch proved gapless, append_checked needs to compare only one seq with the lane
    // tip to place the rest.
    if (k > 0 && h.batch_seq != headers[k - 1].batch_seq + 1) {
      WAL_LOG(LOG_LEVEL_WARN, "batch_append_warning", "[WAL] batch append: gap at k=%u seq=%llu prev=%llu", k,
              (unsigned long long)h.batch_seq, (unsigned long long)headers[k - 1].batch_seq);
      return -1;
    }
    // The length the frame is written with must be the one its header announces.
    if (h.payload_len != lengths[k] || (lengths[k] > 0 && payloads[k] == nullptr)) {
      WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] batch append: payload length %u differs from header %u at k=%u",
              lengths[k], h.payload_len, k);
      return -1;
    }
  }
  // Checking the first header is enough, as the loop has shown that all entries name the same
  // lane.
  if (headers[0].lane >= wal->lane_count) {
    WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] batch append: out-of-range lane_id=%u (lane_count=%u)",
            unsigned(headers[0].lane), wal->lane_count);
    return -1;
  }
  if (wal_is_unhealthy(wal)) {
    // Only these two latched statuses block the append; a log marked unhealthy for another reason
    // still takes the leader's entries.
    uint32_t status = wal->unhealthy_status.load();
    if (status == ERR_CORRUPTION || status == ERR_DISK_WRITE) return -1;
  }
  return append_checked(wal, headers, payloads, lengths, count, commit_index, true);
}

// Single-entry form. It passes the header as an array of one into the same path, but with the
// batch messages off, so gaps and races are refused without a log line and the profile counters
// stay untouched.
int wal_append_replica_frame(WalState* wal, const WalFrameHeader* header, const uint8_t* payload,
                             uint64_t commit_index) {
  if (wal == nullptr || header == nullptr || !header_is_frame(*header) || header->batch_seq == 0 ||
      header->lane >= wal->lane_count) {
    return -1;
  }
  if (header->payload_len > 0 && payload == nullptr) return -1;
  if (wal_is_unhealthy(wal)) {
    uint32_t status = wal->unhealthy_status.load();
    if (status == ERR_CORRUPTION || status == ERR_DISK_WRITE) return -1;
  }
  uint32_t len = header->payload_len;
  const uint8_t* payloads[1] = {payload};
  return append_checked(wal, header, payloads, &len, 1, commit_index, false);
}

// Cuts the lane from seq to its tip. Refused when committed reaches seq: with committed 20, a cut
// from 21 is allowed and one from 20 is not. The committed value is the caller's and is not
// checked against the log.
int wal_truncate_uncommitted_suffix(WalState* wal, uint32_t lane_index, uint64_t seq, uint64_t committed) {
  if (wal == nullptr || lane_index >= wal->lane_count || committed >= seq) return -1;
  WalLane* lane = &wal->lanes[lane_index];
  pthread_rwlock_wrlock(&lane->write_lock);
  uint64_t tip = lane->next_seq.load();
  int rc = 0;
  // A tip below seq leaves nothing to cut and counts as success, so repeating the call does no
  // harm. The tip is read under the write lock, so it cannot move before the cut.
  if (tip >= seq) {
    rc = wal_truncate_suffix(wal, lane_index, seq);
    if (rc == 0) {
      WAL_LOG(LOG_LEVEL_WARN, "chain_suffix_repair",
              "[WAL] lane %u truncated repairable uncommitted suffix from seq=%llu (committed=%llu, old_tip=%llu)",
              lane_index, (unsigned long long)seq, (unsigned long long)committed, (unsigned long long)tip);
    }
  }
  pthread_rwlock_unlock(&lane->write_lock);
  return rc;
}

// Copies the batch append timings; a null log yields zeros. The counters are loaded one by one, so
// values read during an append may belong to different moments. wrlock_ns grows as soon as a batch
// gets the lock, calls only when its record step is done, so refused batches add to the first and
// not to the second.
void wal_replica_prof_get(const WalState* wal, WalReplicaProfile* out) {
  if (out == nullptr) return;
  *out = WalReplicaProfile{};
  if (wal == nullptr) return;
  out->calls = wal->counters.replica_calls.load();
  out->wrlock_ns = wal->counters.replica_wrlock_ns.load();
  out->write_ns = wal->counters.replica_write_ns.load();
  out->seg_sync_ns = wal->counters.replica_seg_sync_ns.load();
  out->synced_rec_ns = wal->counters.replica_synced_rec_ns.load();
}
