// Reading a live lane beside its writer: the seq cursor that streams frames from a seq, and the fetch of one
// frame by lane and seq, both served from the frame cache when they can and found through the seq index.
// Invariant: the lane lock is held for reading only to copy slot facts and hints; frames are read through
// duplicated descriptors; index hints are stored only while the segment-ring generation is unchanged.
// Callers: replication, follower append checks, committed-frame apply, query emitter, checkpoint feeder.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "foundation/ledger_durable.h"
#include "wal/wal_internal.h"
#include "foundation/ledger_endian.h"

namespace {

// Serves frames of a lane that may still be growing, either as a stream or one at a time. Both
// routes take a snapshot of the segment slots under the read lock, try the seq index for a
// starting position, and otherwise step from header to header through the files. A stream is
// opened, peeked, then advanced by next or skip, and closed; its two latest positions can be
// stored as hints in between. Hints are not trusted alone: the frame at the position must carry
// the expected seq. The slot generation ties stored slot numbers to the ring they came from.
constexpr uint32_t FETCH_NEAR_STEPS = 8;
// Bounds the headers a fetch scan keeps as future hints, so the array can live on the stack
// however long the scan is.
constexpr uint32_t FETCH_REMEMBER = 128;

// A cheap test of magic and version that tells a scan whether a frame starts here. It does not
// prove the content intact; that takes the CRC check.
inline bool header_plausible(const uint8_t* hdr) {
  return get_u32le(hdr + WAL_FRAME_OFF_MAGIC) == WAL_FRAME_MAGIC && hdr[WAL_FRAME_OFF_VERSION] == WAL_FORMAT_VERSION;
}

inline uint32_t header_payload_len(const uint8_t* hdr) { return get_u32le(hdr + WAL_FRAME_OFF_PAYLOAD_LEN); }
inline uint64_t header_seq(const uint8_t* hdr) { return get_u64le(hdr + WAL_FRAME_OFF_BATCH_SEQ); }

// A snapshot indexed by slot number, so index hints apply to it directly. It owns its duplicated
// descriptors until close_slots runs or a cursor takes them over.
struct SlotCopy {
  uint32_t count;
  int32_t fds[WAL_MAX_SEGMENTS];
  uint64_t ids[WAL_MAX_SEGMENTS];
  uint64_t first[WAL_MAX_SEGMENTS];
  uint8_t sealed[WAL_MAX_SEGMENTS];
};

// Under the lane read lock: duplicates every slot's descriptor.
void copy_slots_locked(const WalLane* lane, SlotCopy* out) {
  out->count = lane->seg_count < WAL_MAX_SEGMENTS ? lane->seg_count : WAL_MAX_SEGMENTS;
  for (uint32_t i = 0; i < out->count; i++) {
    const WalSegmentSlot& s = lane->slots[i];
    // The duplicate stays usable when the writer closes its own descriptor. A failed duplication
    // gives -1, and the readers pass over that slot.
    out->fds[i] = s.fd >= 0 ? fcntl(s.fd, F_DUPFD_CLOEXEC, 0) : -1;
    out->ids[i] = s.segment_id;
    out->first[i] = s.first_seq;
    out->sealed[i] = s.sealed_frames;
  }
}

void close_slots(SlotCopy* slots) {
  for (uint32_t i = 0; i < slots->count; i++) {
    if (slots->fds[i] >= 0) close(slots->fds[i]);
    slots->fds[i] = -1;
  }
  // A zero count makes a second call do nothing.
  slots->count = 0;
}

// The last slot with a descriptor and an activation seq at or below `seq` (0 when none).
uint32_t start_slot_for(const int32_t* fds, const uint64_t* first, uint32_t count, uint64_t seq) {
  uint32_t chosen = 0;
  for (uint32_t i = 0; i < count; i++) {
    // With first seqs 1, 100 and 200, a search for 150 picks slot 1. The last match wins, so slots
    // are expected in rising order; a first seq of 0 does not qualify.
    if (fds[i] >= 0 && first[i] != 0 && first[i] <= seq) chosen = i;
  }
  return chosen;
}

// Reads a header at a position and checks it holds `seq` with a plausible length.
bool header_holds(int fd, uint64_t offset, uint64_t seq, uint8_t hdr[WAL_FRAME_HEADER_SIZE]) {
  // An index hint may be stale, so its position counts only if the header read there names the
  // wanted seq. An offset inside the segment header cannot be a frame.
  if (fd < 0 || offset < WAL_SEGMENT_HEADER_SIZE) return false;
  if (ledger_pread_full(fd, hdr, WAL_FRAME_HEADER_SIZE, offset) != (ssize_t)WAL_FRAME_HEADER_SIZE) return false;
  return header_plausible(hdr) && header_seq(hdr) == seq && header_payload_len(hdr) <= WAL_READ_PAYLOAD_MAX;
}

void cursor_drop_copy(WalLaneCursor* c) {
  free(c->copy);
  c->copy = nullptr;
  c->copy_size = 0;
}

// Moves past the peeked frame and hands back where it was. The outputs must be taken before the
// offset advances, since next still has to read the frame there. After seq 8 follows 7, prev_seq
// is 7, last_seq 8 and next_seq 9.
void cursor_consume(WalLaneCursor* c, uint64_t* seq, uint64_t* offset, uint32_t* slot) {
  *seq = header_seq(c->peeked_header);
  *offset = c->offset;
  *slot = c->slot;
  c->prev_seq = c->last_seq;
  c->prev_offset = c->last_offset;
  c->prev_slot = c->last_slot;
  c->last_seq = *seq;
  c->last_offset = *offset;
  c->last_slot = *slot;
  c->next_seq = *seq + 1;
  // Sealed segments can carry a tag after the payload, so the step to the next frame depends on
  // the slot as well as on the payload length.
  uint32_t tag_len = wal_tag_len(c->sealed[c->slot]);
  c->offset += wal_frame_aligned_size(header_payload_len(c->peeked_header), tag_len);
  c->peeked = 0;
}

// Relaxed order is enough because these counters are statistics and no other data depends on them.
void note_fetch_lock_wait(WalLane* lane, uint64_t waited) {
  lane->fetch_lock_waits.fetch_add(1, std::memory_order_relaxed);
  lane->fetch_lock_wait_ns.fetch_add(waited, std::memory_order_relaxed);
  wal_atomic_raise(lane->fetch_lock_wait_max_ns, waited);
}

}  // namespace

// Places the cursor before the first frame after after_seq: behind the indexed frame after_seq,
// else at the indexed frame after_seq + 1, else by scanning. It also returns 0 when no such frame
// exists yet; peek then reports the end.
int wal_seq_cursor_open(WalState* wal, uint32_t lane_index, uint64_t after_seq, WalLaneCursor* c) {
  if (c == nullptr || wal == nullptr || lane_index >= WAL_MAX_LANES) return -1;
  memset(c, 0, sizeof(*c));
  // The memset left 0, which is a real descriptor number; -1 keeps close from closing something
  // the cursor does not own.
  for (uint32_t i = 0; i < WAL_MAX_SEGMENTS; i++) c->fds[i] = -1;
  c->wal = wal;
  c->lane = lane_index;
  c->next_seq = after_seq + 1;
  WalLane* lane = &wal->lanes[lane_index];
  SlotCopy slots;
  pthread_rwlock_rdlock(&lane->write_lock);
  copy_slots_locked(lane, &slots);
  // Read under the same lock as the slots, so it names the ring this snapshot came from;
  // wal_seq_cursor_remember compares against it later.
  c->ring_generation = wal->slot_generation.load();
  WalSeqIndexEntry by_after{}, by_next{};
  if (lane->seq_index != nullptr) {
    // The mask maps seqs that lie WAL_SEQ_INDEX_ENTRIES apart to the same cell. The entry
    // therefore stores its own seq, which is compared before use.
    by_after = lane->seq_index[after_seq & (WAL_SEQ_INDEX_ENTRIES - 1)];
    by_next = lane->seq_index[(after_seq + 1) & (WAL_SEQ_INDEX_ENTRIES - 1)];
  }
  bool have_index = lane->seq_index != nullptr;
  pthread_rwlock_unlock(&lane->write_lock);
  c->slot_count = slots.count;
  for (uint32_t i = 0; i < slots.count; i++) {
    // Ownership of the duplicates passes to the cursor here, so close_slots must not be called on
    // this snapshot.
    c->fds[i] = slots.fds[i];
    c->segment_ids[i] = slots.ids[i];
    c->sealed[i] = slots.sealed[i];
  }
  c->open = 1;
  uint8_t hdr[WAL_FRAME_HEADER_SIZE];
  if (have_index) {
    if (after_seq != 0 && by_after.seq == after_seq && by_after.slot >= 0 && uint32_t(by_after.slot) < c->slot_count &&
        header_holds(c->fds[by_after.slot], by_after.file_offset, after_seq, hdr)) {
      c->slot = uint32_t(by_after.slot);
      // The start is one frame further on: an indexed frame at offset 4096 with an aligned size of
      // 512 puts the cursor at 4608.
      c->offset = by_after.file_offset + wal_frame_aligned_size(header_payload_len(hdr), wal_tag_len(c->sealed[c->slot]));
      lane->cursor_index_opens.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    if (by_next.seq == after_seq + 1 && by_next.slot >= 0 && uint32_t(by_next.slot) < c->slot_count &&
        header_holds(c->fds[by_next.slot], by_next.file_offset, after_seq + 1, hdr)) {
      c->slot = uint32_t(by_next.slot);
      c->offset = by_next.file_offset;
      lane->cursor_index_opens.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
  }
  lane->cursor_scan_opens.fetch_add(1, std::memory_order_relaxed);
  c->slot = start_slot_for(c->fds, slots.first, c->slot_count, after_seq + 1);
  c->offset = WAL_SEGMENT_HEADER_SIZE;
  while (c->slot < c->slot_count) {
    int fd = c->fds[c->slot];
    // An unreadable or implausible header marks the end of this segment's frames, and the scan
    // tries the next slot.
    if (fd < 0 || ledger_pread_full(fd, hdr, sizeof(hdr), c->offset) != (ssize_t)sizeof(hdr) || !header_plausible(hdr)) {
      c->slot++;
      c->offset = WAL_SEGMENT_HEADER_SIZE;
      continue;
    }
    // Without a believable length the start of the following frame cannot be worked out, so the
    // open fails.
    if (header_payload_len(hdr) > WAL_READ_PAYLOAD_MAX) return -1;
    // Stops at the first larger seq, not just at after_seq + 1. With after_seq 10 and frames 9 and
    // 12, the cursor stands at 12 and the caller sees the gap.
    if (header_seq(hdr) > after_seq) return 0;
    c->offset += wal_frame_aligned_size(header_payload_len(hdr), wal_tag_len(c->sealed[c->slot]));
  }
  return 0;
}

// Returns 1 with a frame, 0 at the end and -1 on error. The frame stays peeked until next or skip,
// so repeated calls give the same header without another read. Once the slots are used up the
// cursor stays at the end; frames appended later need a new cursor.
int wal_seq_cursor_peek(WalLaneCursor* c, WalFrameHeader* out_header) {
  if (c == nullptr || !c->open) return -1;
  if (!c->peeked) {
    WalLane* lane = &c->wal->lanes[c->lane];
    for (;;) {
      if (c->slot >= c->slot_count) return 0;
      if (c->fds[c->slot] < 0) {
        c->slot++;
        c->offset = WAL_SEGMENT_HEADER_SIZE;
        continue;
      }
      // The lookup names the segment and offset as well as the seq, because the cursor is bound to
      // a place in a file. The lock covers the copy and nothing more.
      if (lane->frame_cache != nullptr && c->next_seq != 0) {
        uint32_t size = 0;
        pthread_rwlock_rdlock(&lane->write_lock);
        uint8_t* copy = wal_fc_copy_at_locked(lane->frame_cache, c->next_seq, c->segment_ids[c->slot], c->offset,
                                              &size, nullptr, nullptr);
        pthread_rwlock_unlock(&lane->write_lock);
        if (copy != nullptr) {
          uint32_t len = header_payload_len(copy);
          uint32_t want = len < 8 ? len : 8;
          // The copy must hold at least the header and the prefix about to be taken from it;
          // otherwise it is freed and the file is read.
          if (size >= WAL_FRAME_HEADER_SIZE + want && header_plausible(copy)) {
            memcpy(c->peeked_header, copy, WAL_FRAME_HEADER_SIZE);
            memcpy(c->prefix, copy + WAL_FRAME_HEADER_SIZE, want);
            c->prefix_len = want;
            cursor_drop_copy(c);
            c->copy = copy;
            c->copy_size = size;
            lane->cache_hits.fetch_add(1, std::memory_order_relaxed);
            c->peeked = 1;
            break;
          }
          free(copy);
        }
      }
      // One small read fetches the header and the first payload bytes together. Near the end of
      // the file it may come back short: with a 20-byte payload and 3 bytes behind the header,
      // prefix_len becomes 3 instead of 8.
      uint8_t buf[64];
      ssize_t n = ledger_pread_full(c->fds[c->slot], buf, sizeof(buf), c->offset);
      if (n >= (ssize_t)WAL_FRAME_HEADER_SIZE && header_plausible(buf)) {
        uint32_t len = header_payload_len(buf);
        if (len > WAL_READ_PAYLOAD_MAX) return -1;
        uint32_t avail = uint32_t(n) - WAL_FRAME_HEADER_SIZE;
        uint32_t want = len < 8 ? len : 8;
        if (want > avail) want = avail;
        memcpy(c->peeked_header, buf, WAL_FRAME_HEADER_SIZE);
        memcpy(c->prefix, buf + WAL_FRAME_HEADER_SIZE, want);
        c->prefix_len = want;
        c->peeked = 1;
        break;
      }
      c->slot++;
      c->offset = WAL_SEGMENT_HEADER_SIZE;
    }
  }
  if (out_header != nullptr) wal_frame_header_decode(c->peeked_header, WAL_FRAME_HEADER_SIZE, out_header);
  return 1;
}

// Checks the CRC over header, payload and tag without consuming the frame. A cached copy is used
// if its size matches exactly; otherwise the body is read from the file.
int wal_seq_cursor_verify_peeked(WalLaneCursor* c) {
  if (c == nullptr || !c->open || !c->peeked) return -1;
  uint32_t len = header_payload_len(c->peeked_header);
  uint32_t tag_len = wal_tag_len(c->sealed[c->slot]);
  uint64_t body = uint64_t(len) + tag_len;
  const uint8_t* bytes = nullptr;
  uint8_t* owned = nullptr;
  if (c->copy != nullptr && c->copy_size == WAL_FRAME_HEADER_SIZE + body) {
    bytes = c->copy + WAL_FRAME_HEADER_SIZE;
  } else {
    // malloc(0) may return null, which would look like a lack of memory, so an empty body asks for
    // one byte.
    owned = static_cast<uint8_t*>(malloc(body == 0 ? 1 : body));
    if (owned == nullptr) return -1;
    if (ledger_pread_full(c->fds[c->slot], owned, body, c->offset + WAL_FRAME_HEADER_SIZE) != (ssize_t)body) {
      free(owned);
      return -1;
    }
    bytes = owned;
  }
  uint32_t crc = crc32_frame_bytes(c->peeked_header, bytes, len, bytes + len, tag_len);
  // Null when the cached copy was used, and free accepts that. The cursor's copy remains for a
  // later next.
  free(owned);
  return crc == get_u32le(c->peeked_header + WAL_FRAME_OFF_CRC) ? 0 : -1;
}

// Needs a peeked frame, since the peeked header gives the distance to move.
int wal_seq_cursor_skip(WalLaneCursor* c) {
  if (c == nullptr || !c->open || !c->peeked) return -1;
  uint64_t seq, offset;
  uint32_t slot;
  cursor_consume(c, &seq, &offset, &slot);
  cursor_drop_copy(c);
  return 0;
}

int wal_seq_cursor_next(WalLaneCursor* c, WalFrameHeader* out_header, uint8_t** out_payload, uint32_t* out_len) {
  if (out_payload != nullptr) *out_payload = nullptr;
  if (c == nullptr || out_header == nullptr) return -1;
  int p = wal_seq_cursor_peek(c, nullptr);
  if (p != 1) return p;
  uint64_t seq, offset;
  uint32_t slot;
  // The cursor advances before the payload is read, so a failed read returns -1 with the cursor
  // already behind that frame.
  cursor_consume(c, &seq, &offset, &slot);
  uint8_t* copy = c->copy;
  uint32_t copy_size = c->copy_size;
  // The cursor lets go of the copy before wal_fc_open receives it, so cursor_drop_copy cannot free
  // it a second time.
  c->copy = nullptr;
  c->copy_size = 0;
  if (copy != nullptr && wal_fc_open(c->wal, copy, copy_size, c->segment_ids[slot], c->sealed[slot], seq, out_header,
                                     out_payload, out_len) == 0) {
    return 1;
  }
  // The fallback uses the offset and slot saved by cursor_consume, because c->offset already
  // points at the next frame.
  if (wal_read_frame_at_fd(c->wal, c->fds[slot], c->segment_ids[slot], c->sealed[slot], offset, seq, out_header,
                           out_payload, out_len) != 0) {
    return -1;
  }
  return 1;
}

// Stores the two latest positions so that a later open after either seq can start there without a
// scan. It must run before close, which clears open.
void wal_seq_cursor_remember(WalLaneCursor* c) {
  if (c == nullptr || !c->open) return;
  WalLane* lane = &c->wal->lanes[c->lane];
  pthread_rwlock_rdlock(&lane->write_lock);
  // Slot numbers mean the same files only while the generation is unchanged; otherwise the hints
  // are dropped.
  if (lane->seq_index != nullptr && c->wal->slot_generation.load() == c->ring_generation) {
    if (c->prev_seq != 0 && c->prev_slot < c->slot_count) {
      lane->seq_index[c->prev_seq & (WAL_SEQ_INDEX_ENTRIES - 1)] =
          WalSeqIndexEntry{c->prev_seq, c->prev_offset, int32_t(c->prev_slot)};
    }
    if (c->last_seq != 0 && c->last_slot < c->slot_count) {
      lane->seq_index[c->last_seq & (WAL_SEQ_INDEX_ENTRIES - 1)] =
          WalSeqIndexEntry{c->last_seq, c->last_offset, int32_t(c->last_slot)};
    }
  }
  pthread_rwlock_unlock(&lane->write_lock);
}

// Resets what it releases, so closing twice does no harm.
void wal_seq_cursor_close(WalLaneCursor* c) {
  if (c == nullptr) return;
  cursor_drop_copy(c);
  for (uint32_t i = 0; i < c->slot_count && i < WAL_MAX_SEGMENTS; i++) {
    if (c->fds[i] >= 0) close(c->fds[i]);
    c->fds[i] = -1;
  }
  c->open = 0;
  c->slot_count = 0;
  c->peeked = 0;
}

// Tries the frame cache, then the exact index hint, then a scan that may start from a hint just
// below seq. Returns 0 with the frame, or -1 if it cannot be found or read.
int wal_fetch_frame(WalState* wal, uint32_t lane_index, uint64_t seq, WalFrameHeader* out_header, uint8_t** out_payload,
                    uint32_t* out_len) {
  if (out_payload != nullptr) *out_payload = nullptr;
  if (wal == nullptr || lane_index >= wal->lane_count || seq == 0) return -1;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t tip = lane->next_seq.load();
  // Refuses a seq beyond the lane's next_seq before taking the lock. A next_seq of 0 gives no
  // limit, so the search goes on.
  if (tip != 0 && tip < seq) {
    lane->fetch_beyond_tip.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  uint64_t t0 = ledger_mono_ns();
  pthread_rwlock_rdlock(&lane->write_lock);
  uint64_t t1 = ledger_mono_ns();
  note_fetch_lock_wait(lane, t1 - t0);
  if (lane->frame_cache != nullptr) {
    uint32_t size = 0;
    uint64_t segment_id = 0;
    uint8_t sealed = 0;
    // A fetch knows no position yet, so it passes 0 for segment and offset and gets the segment id
    // and sealed flag back for opening the copy.
    uint8_t* copy = wal_fc_copy_at_locked(lane->frame_cache, seq, 0, 0, &size, &segment_id, &sealed);
    if (copy != nullptr) {
      // The copy is private, so it is opened after unlocking and the writer does not wait for that
      // work.
      pthread_rwlock_unlock(&lane->write_lock);
      lane->fetch_lock_held_ns.fetch_add(ledger_mono_ns() - t1, std::memory_order_relaxed);
      if (wal_fc_open(wal, copy, size, segment_id, sealed, seq, out_header, out_payload, out_len) == 0) {
        lane->cache_hits.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
      lane->cache_misses.fetch_add(1, std::memory_order_relaxed);
      pthread_rwlock_rdlock(&lane->write_lock);
      // Restarting the clock keeps the time spent opening the copy out of the lock-held statistic.
      t1 = ledger_mono_ns();
    } else {
      lane->cache_misses.fetch_add(1, std::memory_order_relaxed);
    }
  }
  SlotCopy slots;
  copy_slots_locked(lane, &slots);
  // Slots, generation and hints are taken under one hold of the lock, so they describe the same
  // ring.
  uint64_t generation = wal->slot_generation.load();
  bool direct = false, near = false;
  WalSeqIndexEntry direct_entry{}, near_entry{};
  if (lane->seq_index != nullptr) {
    WalSeqIndexEntry e = lane->seq_index[seq & (WAL_SEQ_INDEX_ENTRIES - 1)];
    if (e.seq == seq) {
      direct = true;
      direct_entry = e;
    } else {
      // For seq 100 this tries 99 down to 92 and takes the nearest hit. The bound back < seq keeps
      // it from reaching seq 0.
      for (uint64_t back = 1; back <= FETCH_NEAR_STEPS && back < seq; back++) {
        WalSeqIndexEntry p = lane->seq_index[(seq - back) & (WAL_SEQ_INDEX_ENTRIES - 1)];
        if (p.seq == seq - back) {
          near = true;
          near_entry = p;
          break;
        }
      }
    }
  }
  pthread_rwlock_unlock(&lane->write_lock);
  lane->fetch_lock_held_ns.fetch_add(ledger_mono_ns() - t1, std::memory_order_relaxed);

  int result = -1;
  // If the read at the exact hint fails, the fetch is not over; it goes on to the scan.
  if (direct && direct_entry.slot >= 0 && uint32_t(direct_entry.slot) < slots.count) {
    uint32_t s = uint32_t(direct_entry.slot);
    if (wal_read_frame_at_fd(wal, slots.fds[s], slots.ids[s], slots.sealed[s], direct_entry.file_offset, seq, out_header,
                             out_payload, out_len) == 0) {
      lane->fetch_index_hits.fetch_add(1, std::memory_order_relaxed);
      close_slots(&slots);
      return 0;
    }
  }
  lane->fetch_index_misses.fetch_add(1, std::memory_order_relaxed);
  uint32_t start_slot = 0;
  uint64_t start_offset = WAL_SEGMENT_HEADER_SIZE;
  bool from_near = false;
  uint8_t hdr[WAL_FRAME_HEADER_SIZE];
  if (near && near_entry.slot >= 0 && uint32_t(near_entry.slot) < slots.count &&
      header_holds(slots.fds[near_entry.slot], near_entry.file_offset, near_entry.seq, hdr)) {
    lane->fetch_near_hits.fetch_add(1, std::memory_order_relaxed);
    start_slot = uint32_t(near_entry.slot);
    // The near frame itself is known to be another seq, so the scan begins right behind it.
    start_offset = near_entry.file_offset +
                   wal_frame_aligned_size(header_payload_len(hdr), wal_tag_len(slots.sealed[start_slot]));
    from_near = true;
  }
  WalSeqIndexEntry remembered[FETCH_REMEMBER];
  // The second pass runs only when the first started from a near hint and the ring changed
  // meanwhile.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!from_near) {
      if (slots.count == 0) {
        WAL_LOG(LOG_LEVEL_DEBUG, "fetch_miss", "[WAL] fetch miss: target=%llu overall_last=%llu seg_count=%u wal_seq=%llu",
                (unsigned long long)seq, 0ULL, 0u, (unsigned long long)lane->next_seq.load());
        break;
      }
      start_slot = start_slot_for(slots.fds, slots.first, slots.count, seq);
      start_offset = WAL_SEGMENT_HEADER_SIZE;
    }
    uint32_t remembered_count = 0, remembered_head = 0;
    uint64_t highest = 0, found_offset = 0;
    int32_t found_slot = -1;
    bool implausible = false;
    for (uint32_t s = start_slot; s < slots.count && found_slot < 0 && !implausible; s++) {
      // The hinted offset belongs to the first slot alone; later slots start right after their
      // segment header.
      uint64_t off = s == start_slot ? start_offset : WAL_SEGMENT_HEADER_SIZE;
      uint32_t frames = 0;
      if (slots.fds[s] < 0) continue;
      for (;;) {
        ssize_t n = ledger_pread_full(slots.fds[s], hdr, sizeof(hdr), off);
        if (n == 0) break;
        lane->headers_scanned.fetch_add(1, std::memory_order_relaxed);
        // A partial or implausible header ends this slot only, and the outer loop moves to the
        // next one.
        if (n != (ssize_t)sizeof(hdr) || !header_plausible(hdr)) {
          WAL_LOG(LOG_LEVEL_INFO, "wal_event",
                  "[WAL] fetch scan stop: seg=%u off=%llu last_seq=%llu frames=%u nr=%zd magic=0x%x version=%u (R3-M14)",
                  s, (unsigned long long)off, (unsigned long long)highest, frames, n,
                  n >= 4 ? get_u32le(hdr) : 0u, n >= 5 ? unsigned(hdr[WAL_FRAME_OFF_VERSION]) : 0u);
          break;
        }
        uint32_t len = header_payload_len(hdr);
        // A length over the cap ends the whole fetch with -1, and no hints are stored from this
        // scan.
        if (len > WAL_READ_PAYLOAD_MAX) {
          implausible = true;
          break;
        }
        uint64_t fseq = header_seq(hdr);
        frames++;
        if (fseq == seq) {
          found_slot = int32_t(s);
          found_offset = off;
          break;
        }
        if (fseq != 0) {
          // Works as a ring that keeps the newest headers: after 200 of them the count stays at
          // 128, the head is at 72, and the oldest 72 have been overwritten.
          remembered[remembered_head] = WalSeqIndexEntry{fseq, off, int32_t(s)};
          remembered_head = (remembered_head + 1) % FETCH_REMEMBER;
          if (remembered_count < FETCH_REMEMBER) remembered_count++;
          if (fseq > highest) highest = fseq;
        }
        off += wal_frame_aligned_size(len, wal_tag_len(slots.sealed[s]));
      }
    }
    if (implausible) break;
    if (found_slot >= 0) {
      result = wal_read_frame_at_fd(wal, slots.fds[found_slot], slots.ids[found_slot], slots.sealed[found_slot],
                                    found_offset, seq, out_header, out_payload, out_len);
    } else {
      WAL_LOG(LOG_LEVEL_DEBUG, "fetch_miss", "[WAL] fetch miss: target=%llu overall_last=%llu seg_count=%u wal_seq=%llu",
              (unsigned long long)seq, (unsigned long long)highest, slots.count,
              (unsigned long long)lane->next_seq.load());
    }
    pthread_rwlock_rdlock(&lane->write_lock);
    bool unchanged = wal->slot_generation.load() == generation;
    // The scanned positions become hints for later fetches, even when the wanted frame was not
    // found.
    if (unchanged && lane->seq_index != nullptr) {
      for (uint32_t i = 0; i < remembered_count; i++) {
        const WalSeqIndexEntry& e = remembered[i];
        lane->seq_index[e.seq & (WAL_SEQ_INDEX_ENTRIES - 1)] = e;
      }
      if (result == 0) {
        lane->seq_index[seq & (WAL_SEQ_INDEX_ENTRIES - 1)] = WalSeqIndexEntry{seq, found_offset, found_slot};
      }
    }
    pthread_rwlock_unlock(&lane->write_lock);
    if (unchanged || !from_near) break;
    // The ring changed under a scan that trusted a hint: rescan from the slot's start.
    if (result == 0 && out_payload != nullptr) {
      // The payload from the first pass is released and its pointer cleared, so the second pass
      // neither leaks it nor leaves it dangling.
      free(*out_payload);
      *out_payload = nullptr;
    }
    result = -1;
    from_near = false;
  }
  close_slots(&slots);
  return result;
}

// Seq 0 stands for the point before the first frame and succeeds with term 0. A failed fetch also
// leaves 0 in *out_term, so callers must look at the return code.
int wal_fetch_term(WalState* wal, uint32_t lane, uint64_t seq, uint64_t* out_term) {
  if (out_term != nullptr) *out_term = 0;
  if (seq == 0) return 0;
  WalFrameHeader h;
  // Null payload outputs ask for the header alone, so there is nothing to free here.
  if (wal_fetch_frame(wal, lane, seq, &h, nullptr, nullptr) != 0) return -1;
  if (out_term != nullptr) *out_term = h.term;
  return 0;
}
