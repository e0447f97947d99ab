// Read side of the log: one frame read and verified at a known position, the per-lane replay cursor that
// tells a torn tail from damage that must stop the node, the padding repair, and the directory probes.
// Invariant: nothing here writes a frame; a frame is delivered only when magic, version, length, seq order,
// CRC and (sealed) the seal all check; damage that could hide committed data is a hard stop, never a cut.
// Callers: boot replay and read-only replay drivers, the open scan, offline tools and tests.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "wal/wal_internal.h"

namespace {

bool wal_has_key(const WalState* wal) { return wal_holds_key(wal); }

// Frames above the recovery's span floor are counted as present on disk (0 turns the count off).
void count_on_disk(WalState* wal, uint64_t seq) {
  uint64_t floor = wal->replay_span_floor.load(std::memory_order_relaxed);
  if (floor != 0 && seq > floor) wal->frames_on_disk.fetch_add(1, std::memory_order_relaxed);
}

// 0 verified (and opened), 1 CRC mismatch, 2 seal refused.
int verify_detail(WalState* wal, uint64_t segment_id, int sealed, uint8_t header[WAL_FRAME_HEADER_SIZE],
                  uint8_t* payload, const uint8_t* tag, uint32_t* computed_crc) {
  uint32_t payload_len = get_u32le(header + WAL_FRAME_OFF_PAYLOAD_LEN);
  uint32_t stored = get_u32le(header + WAL_FRAME_OFF_CRC);
  uint32_t tag_len = wal_tag_len(sealed);
  uint32_t crc = crc32_frame_bytes(header, payload, payload_len, tag, tag_len);
  if (computed_crc != nullptr) *computed_crc = crc;
  // The CRC covers the bytes as stored, tag included, so it is checked before the seal is opened.
  // Opening rewrites payload in place, so a sealed buffer can pass through here only once.
  if (crc != stored) return 1;
  if (sealed) {
    if (!wal_has_key(wal)) return 2;
    uint8_t ad[WAL_FRAME_HEADER_SIZE];
    memcpy(ad, header, sizeof(ad));
    // The CRC field is zeroed in the authenticated header because the CRC is computed over the
    // tag, and the tag does not exist until sealing is done.
    memset(ad + WAL_FRAME_OFF_CRC, 0, 4);
    uint64_t term = get_u64le(header + WAL_FRAME_OFF_TERM);
    uint64_t seq = get_u64le(header + WAL_FRAME_OFF_BATCH_SEQ);
    // Term, segment id and seq all go into the open call, so the id passed in must be that of the
    // segment the bytes came from, or an intact frame is refused.
    if (ledger_crypto_open_in_place(ledger_storage_seal_key(&wal->seal), WAL_SEAL_LABEL,
                                    wal_seal_number_a(term, segment_id), seq, ad, sizeof(ad), payload, payload_len, tag,
                                    WAL_SEAL_TAG_BYTES) != 0) {
      return 2;
    }
  }
  return 0;
}

const char* cursor_path(WalState* wal, const WalReplayCursor* c) {
  if (c->read_only) return c->own_path[0] != 0 ? c->own_path : "(unknown segment)";
  const WalLane* lane = &wal->lanes[c->lane];
  if (c->slot >= lane->seg_count || lane->slots[c->slot].path[0] == 0) return "(unknown segment)";
  return lane->slots[c->slot].path;
}

// Only the first reason is kept. Setting exhausted ends the replay, and failed is what tells the
// driver that this was not the normal end of the log.
void hard_stop(WalReplayCursor* c, const char* reason) {
  if (!c->failed) {
    c->failed = 1;
    snprintf(c->reason, sizeof(c->reason), "%s", reason);
  }
  c->exhausted = 1;
}

// Records where the log stops being readable, as slot and offset of the first bad frame, without
// setting failed. No file is cut here; the position is left for the caller.
void mark_torn(WalReplayCursor* c) {
  if (!c->torn) {
    c->torn = 1;
    c->torn_slot = c->slot;
    c->torn_offset = c->offset;
  }
  c->exhausted = 1;
}

// The recovery cursor borrows the slot's descriptor and must not close it, while a read-only
// cursor closes its own duplicate. Slot is stepped only for recovery; a read-only cursor finds its
// next segment by id.
void leave_segment(WalReplayCursor* c) {
  if (c->owns_fd && c->fd >= 0) close(c->fd);
  c->owns_fd = 0;
  c->fd = -1;
  if (!c->read_only) c->slot++;
}

// 1 when a segment is open at offset 64, 0 when the lane is exhausted or stopped.
int open_next_segment(WalState* wal, WalReplayCursor* c, uint64_t* segments_skipped) {
  WalLane* lane = &wal->lanes[c->lane];
  for (;;) {
    if (!c->read_only) {
      while (c->slot < lane->seg_count && lane->slots[c->slot].fd < 0) c->slot++;
      if (c->slot >= lane->seg_count) {
        c->exhausted = 1;
        return 0;
      }
      const WalSegmentSlot& s = lane->slots[c->slot];
      c->fd = s.fd;
      c->owns_fd = 0;
      c->segment_id = s.segment_id;
      c->path = s.path;
    } else {
      // The read lock keeps the slots still while one is picked. After the unlock the cursor
      // relies only on its duplicate descriptor, the id and its copy of the path, so the slot may
      // be closed or reused without disturbing the read.
      pthread_rwlock_rdlock(&lane->write_lock);
      int chosen = -1;
      for (uint32_t i = 0; i < lane->seg_count; i++) {
        const WalSegmentSlot& s = lane->slots[i];
        if (s.fd < 0) continue;
        // Segment id 0 means nothing has been read yet. Otherwise the first higher id wins: with
        // ids 4, 5, 7 in the slots and 5 just read, 7 is chosen. That is the next segment only
        // while the slots are in ascending id order.
        if (c->segment_id == 0 || s.segment_id > c->segment_id) {
          chosen = int(i);
          break;
        }
      }
      if (chosen < 0) {
        pthread_rwlock_unlock(&lane->write_lock);
        c->exhausted = 1;
        return 0;
      }
      const WalSegmentSlot& s = lane->slots[chosen];
      int fd = fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
      c->slot = uint32_t(chosen);
      c->segment_id = s.segment_id;
      snprintf(c->own_path, sizeof(c->own_path), "%s", s.path);
      pthread_rwlock_unlock(&lane->write_lock);
      if (fd < 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "read_failed", "[WAL] replay: dup of segment fd for %s failed: %s", c->own_path,
                strerror(errno));
        hard_stop(c, "WAL segment fd dup failed");
        return 0;
      }
      c->fd = fd;
      c->owns_fd = 1;
      c->path = c->own_path;
    }
    uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
    ssize_t got = ledger_pread_full(c->fd, hb, sizeof(hb), 0);
    const char* reason = nullptr;
    // The signed cast matters: a negative result from a failed read must compare as less than the
    // header size, not as a huge unsigned number.
    if (got < (ssize_t)sizeof(hb)) {
      reason = "bad WAL segment header";
    } else if (get_u32le(hb + WAL_SEG_OFF_MAGIC) != WAL_SEGMENT_MAGIC) {
      reason = "bad WAL segment magic";
    } else if ((hb[WAL_SEG_OFF_FLAGS] & WAL_SEGMENT_FLAG_SEALED) && !wal_has_key(wal)) {
      reason = "encrypted WAL segment without key";
    }
    if (reason != nullptr) {
      const char* path = c->path != nullptr ? c->path : "(unknown segment)";
      if (c->read_only) {
        WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] replay: %s in %s", reason, path);
        leave_segment(c);
      } else if (strcmp(reason, "bad WAL segment header") == 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] replay: bad segment header in %s", path);
      } else if (strcmp(reason, "bad WAL segment magic") == 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] replay: bad segment magic in %s", path);
      } else {
        WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] replay: encrypted segment requires storage encryption key in %s",
                path);
      }
      hard_stop(c, reason);
      return 0;
    }
    c->sealed = (hb[WAL_SEG_OFF_FLAGS] & WAL_SEGMENT_FLAG_SEALED) ? 1 : 0;
    c->offset = WAL_SEGMENT_HEADER_SIZE;
    // The header has been checked by now, so a bad header stops replay even in a segment that
    // would be skipped. For a read-only cursor segment_id stays set and steers the next search
    // past this one.
    if (c->start_segment != 0 && c->segment_id < c->start_segment) {
      if (segments_skipped != nullptr) (*segments_skipped)++;
      leave_segment(c);
      continue;
    }
    return 1;
  }
}

// The spare 4096 bytes avoid a realloc when the next frame is slightly larger, and give a non-null
// buffer for an empty payload. If realloc fails, the old buffer stays with the cursor and
// replay_cursor_release frees it.
bool grow_payload(WalReplayCursor* c, uint32_t len) {
  if (c->payload_capacity >= len && c->payload != nullptr) return true;
  uint64_t want = uint64_t(len) + 4096;
  uint8_t* p = static_cast<uint8_t*>(realloc(c->payload, want));
  if (p == nullptr) return false;
  c->payload = p;
  c->payload_capacity = uint32_t(want);
  return true;
}

// Single-node proof of mid-log damage: a valid frame with a higher seq further on.
bool find_valid_frame_beyond(WalState* wal, WalReplayCursor* c, uint64_t* found_offset) {
  // The damaged header's length cannot be used to find the next frame, so each aligned position is
  // tried, first in the rest of this segment and then in later slots. A hit needs a decodable
  // header, a seq above validated and a matching CRC; the seal is not opened.
  WalLane* lane = &wal->lanes[c->lane];
  for (uint32_t s = c->slot; s < lane->seg_count; s++) {
    const WalSegmentSlot& slot = lane->slots[s];
    if (slot.fd < 0) continue;
    int sealed = c->sealed;
    if (s != c->slot) {
      uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
      if (ledger_pread_full(slot.fd, hb, sizeof(hb), 0) != (ssize_t)sizeof(hb)) continue;
      if (get_u32le(hb) != WAL_SEGMENT_MAGIC) continue;
      sealed = (hb[WAL_SEG_OFF_FLAGS] & WAL_SEGMENT_FLAG_SEALED) ? 1 : 0;
      if (sealed && !wal_has_key(wal)) continue;
    }
    struct stat st;
    if (fstat(slot.fd, &st) != 0) continue;
    uint64_t size = uint64_t(st.st_size);
    uint64_t off = s == c->slot ? c->offset + WAL_FRAME_ALIGN : WAL_SEGMENT_HEADER_SIZE;
    for (; off + WAL_FRAME_HEADER_SIZE <= size; off += WAL_FRAME_ALIGN) {
      uint8_t hdr[WAL_FRAME_HEADER_SIZE];
      if (ledger_pread_full(slot.fd, hdr, sizeof(hdr), off) != (ssize_t)sizeof(hdr)) break;
      WalFrameHeader h;
      // Seqs at or below validated prove nothing, because only a later frame shows that the log
      // went on after the damage.
      if (wal_frame_header_decode(hdr, sizeof(hdr), &h) != 0 || h.batch_seq <= c->validated) continue;
      uint32_t tag_len = wal_tag_len(sealed);
      uint64_t body = uint64_t(h.payload_len) + tag_len;
      uint8_t* buf = static_cast<uint8_t*>(malloc(body == 0 ? 1 : body));
      if (buf == nullptr) return false;
      bool ok = ledger_pread_full(slot.fd, buf, body, off + WAL_FRAME_HEADER_SIZE) == (ssize_t)body &&
                crc32_frame_bytes(hdr, buf, h.payload_len, buf + h.payload_len, tag_len) == h.crc;
      free(buf);
      if (ok) {
        *found_offset = off;
        return true;
      }
    }
  }
  return false;
}

uint64_t cached_size(WalReplayCursor* c) {
  // The size is cached by descriptor number, so it is refreshed on entering another segment. Only
  // the padding repair uses it, and that returns early for read-only cursors, whose duplicates are
  // closed so that their numbers can be reused.
  if (c->size_fd != c->fd) {
    struct stat st;
    if (fstat(c->fd, &st) != 0) return UINT64_MAX;
    c->size_fd = c->fd;
    c->size = uint64_t(st.st_size);
  }
  return c->size;
}

}  // namespace

bool wal_holds_key(const WalState* wal) {
  return wal != nullptr && wal->encryption && ledger_storage_seal_key(&wal->seal) != nullptr;
}

// On success a sealed payload has been decrypted in place, so the buffer now holds plain bytes.
// CRC and seal failures both come back as -1.
int wal_frame_verify_open(WalState* wal, uint64_t segment_id, int sealed, uint8_t header[WAL_FRAME_HEADER_SIZE],
                          uint8_t* payload, const uint8_t* tag) {
  if (header == nullptr) return -1;
  return verify_detail(wal, segment_id, sealed, header, payload, tag, nullptr) == 0 ? 0 : -1;
}

// Reads one frame without a cursor; expected_seq 0 accepts any seq. On success the caller owns
// *out_payload and must free it. An empty payload succeeds with *out_payload null, so the return
// value and not the pointer tells success.
int wal_read_frame_at_fd(WalState* wal, int fd, uint64_t segment_id, int sealed, uint64_t offset, uint64_t expected_seq,
                         WalFrameHeader* out_header, uint8_t** out_payload, uint32_t* out_len) {
  if (out_payload != nullptr) *out_payload = nullptr;
  uint8_t hdr[WAL_FRAME_HEADER_SIZE];
  if (ledger_pread_full(fd, hdr, sizeof(hdr), offset) != (ssize_t)sizeof(hdr)) return -1;
  WalFrameHeader h;
  if (wal_frame_header_decode(hdr, sizeof(hdr), &h) != 0) return -1;
  if (expected_seq != 0 && h.batch_seq != expected_seq) return -1;
  if (sealed && !wal_has_key(wal)) return -1;
  uint32_t tag_len = wal_tag_len(sealed);
  // Payload and tag come in one read, the tag right behind the payload. The tag bytes stay in the
  // returned buffer past out_len.
  uint64_t body = uint64_t(h.payload_len) + tag_len;
  uint8_t* buf = static_cast<uint8_t*>(malloc(body == 0 ? 1 : body));
  if (buf == nullptr) return -1;
  if (ledger_pread_full(fd, buf, body, offset + WAL_FRAME_HEADER_SIZE) != (ssize_t)body ||
      verify_detail(wal, segment_id, sealed, hdr, buf, buf + h.payload_len, nullptr) != 0) {
    free(buf);
    return -1;
  }
  if (out_header != nullptr) *out_header = h;
  if (out_len != nullptr) *out_len = h.payload_len;
  if (out_payload != nullptr && h.payload_len > 0) {
    *out_payload = buf;
  } else {
    free(buf);
  }
  return 0;
}

// committed_floor and start_segment are 0 after this, so a driver that needs them sets them
// afterwards. A cursor in use must be released first, as the memset forgets its buffer and
// descriptor.
void replay_cursor_init(WalState* wal, WalReplayCursor* c, uint32_t lane, int read_only, uint64_t skip_through) {
  memset(c, 0, sizeof(*c));
  c->lane = lane;
  c->fd = -1;
  c->size_fd = -1;
  c->read_only = read_only ? 1 : 0;
  c->resume_by_id = c->read_only;
  c->skip_through = skip_through;
  // Frames up to skip_through count as validated from the start. On a replicated node with
  // skip_through 40 and a committed floor of 50, a CRC failure before any new frame is judged as
  // 40 against 50 and stops replay.
  c->validated = skip_through;
  c->single_node = wal != nullptr && wal->single_node;
}

void replay_cursor_release(WalReplayCursor* c) {
  if (c->owns_fd && c->fd >= 0) close(c->fd);
  c->owns_fd = 0;
  c->fd = -1;
  free(c->payload);
  c->payload = nullptr;
  c->payload_capacity = 0;
}

// Decides what a CRC or seal failure means. On a replicated WAL with a committed floor of 100,
// validated 90 is a hard stop, since committed frames would be cut, while validated 100 puts the
// damage past the floor and marks a torn tail. A floor of 0 turns the comparison off. Read-only
// cursors get no exemption here.
void replay_cursor_mark_integrity_boundary(WalReplayCursor* c, const char* reason) {
  if (c->single_node) {
    WAL_LOG(LOG_LEVEL_ERROR, "integrity_error",
            "[WAL] replay: %s at validated=%llu on a single-node WAL — every durable frame is committed with no peer "
            "to backfill; refusing to truncate, failing closed",
            reason, (unsigned long long)c->validated);
    hard_stop(c, reason);
    return;
  }
  if (c->committed_floor != 0 && c->validated < c->committed_floor) {
    WAL_LOG(LOG_LEVEL_ERROR, "integrity_error",
            "[WAL] replay: %s below committed floor (validated=%llu committed=%llu) — refusing to truncate committed "
            "frames, failing closed",
            reason, (unsigned long long)c->validated, (unsigned long long)c->committed_floor);
    hard_stop(c, reason);
    return;
  }
  mark_torn(c);
}

// Used when the header itself is not believable, so the frame's length and seq are unknown. A
// read-only cursor just ends there, a single node stops hard if a later valid frame proves the
// damage is mid-log, and a replicated node goes by the committed floor.
void replay_cursor_mark_header_corruption(WalState* wal, WalReplayCursor* c, const char* reason) {
  if (c->read_only) {
    mark_torn(c);
    return;
  }
  const char* path = cursor_path(wal, c);
  if (c->single_node) {
    uint64_t found = 0;
    if (find_valid_frame_beyond(wal, c, &found)) {
      WAL_LOG(LOG_LEVEL_FATAL, "integrity_error",
              "[WAL] replay: %s in %s at offset %llu on a single-node WAL, but a valid higher-batch_seq frame exists "
              "beyond it -- mid-log header corruption, not a torn tail; refusing to truncate, failing closed. Restore "
              "the WAL from a backup",
              reason, path, (unsigned long long)c->offset);
      hard_stop(c, reason);
      return;
    }
    mark_torn(c);
    return;
  }
  if (c->committed_floor != 0 && c->validated < c->committed_floor) {
    WAL_LOG(LOG_LEVEL_FATAL, "integrity_error",
            "[WAL] replay: %s in %s at offset %llu, at or below the committed floor (validated=%llu committed=%llu) -- a "
            "committed frame this replica acknowledged is damaged; refusing to truncate, failing closed. Re-seed this "
            "node from a peer",
            reason, path, (unsigned long long)c->offset, (unsigned long long)c->validated,
            (unsigned long long)c->committed_floor);
    hard_stop(c, reason);
    return;
  }
  // The seq in the header is unusable, so the one after validated stands in. With validated 41, a
  // synced record of 41 gives the warning and 42 the error; the cursor is marked torn either way,
  // so only the log differs.
  uint64_t approx = c->validated + 1;
  uint64_t synced = wal_synced_through(wal, c->lane);
  if (approx > synced) {
    WAL_LOG(LOG_LEVEL_WARN, "replay_warning",
            "[WAL] replay: %s in %s at offset %llu (seq ~%llu) above the synced-through record %llu: never synced or "
            "acked, truncating",
            reason, path, (unsigned long long)c->offset, (unsigned long long)approx, (unsigned long long)synced);
  } else {
    WAL_LOG(LOG_LEVEL_ERROR, "integrity_error",
            "[WAL] replay: %s in %s at offset %llu (seq ~%llu) at or below the synced-through record %llu: truncating; "
            "frames this node synced are lost, so it will abstain from voting until a leader refills the log "
            "(TSIM-18)",
            reason, path, (unsigned long long)c->offset, (unsigned long long)approx, (unsigned long long)synced);
  }
  mark_torn(c);
}

// Handles a file that ends inside a frame's padding with the content complete. At offset 64 with
// content 300 and aligned 512, a file of 400 bytes lies between 364 and 576 and is extended to
// 576. Failures return silently and replay goes on, as no frame data is missing.
void replay_restore_short_padding(WalState* wal, WalReplayCursor* c, uint64_t seq, uint32_t content_len,
                                  uint32_t aligned) {
  if (c->read_only || content_len >= aligned || c->fd < 0) return;
  WalLane* lane = &wal->lanes[c->lane];
  if (c->slot >= lane->seg_count) return;
  WalSegmentSlot& slot = lane->slots[c->slot];
  if (slot.fd != c->fd) return;
  uint64_t s = cached_size(c);
  if (s == UINT64_MAX) return;
  if (!(c->offset + content_len <= s && s < c->offset + aligned)) return;
  uint64_t end = c->offset + aligned;
  // Extending with ftruncate fills the gap with zeros, as padding should be. The sync comes before
  // write_offset moves, so the slot is not advanced to a length that a crash could still take
  // back.
  if (ftruncate(c->fd, (off_t)end) != 0) return;
  uint64_t elapsed = 0;
  if (wal_fdatasync_checked(wal, c->fd, &elapsed) != 0) return;
  c->size = end;
  if (slot.write_offset < end) {
    slot.write_offset = end;
    slot.generation = wal->slot_generation.fetch_add(1) + 1;
  }
  WAL_LOG(LOG_LEVEL_WARN, "wal_recovery_padding_restored",
          "[WAL] replay: segment %llu ended %lld B into the %u B padding of seq=%llu at %llu; extended it to the frame "
          "end %llu",
          (unsigned long long)slot.segment_id, (long long)(s - c->offset - content_len), aligned - content_len,
          (unsigned long long)seq, (unsigned long long)c->offset, (unsigned long long)end);
}

// Returns 1 with a verified frame in the cursor, or 0 at the end or a stop; failed and torn tell
// which. While ready is set, repeat calls return the same frame, so it has to be cleared to move
// on.
int replay_cursor_peek(WalState* wal, WalReplayCursor* c, uint64_t* segments_skipped, uint64_t* frames_skipped,
                       uint64_t* last_skipped_seq) {
  if (c->ready) return 1;
  if (c->exhausted) return 0;
  for (;;) {
    if (c->fd < 0 && open_next_segment(wal, c, segments_skipped) == 0) return 0;
    ssize_t n = ledger_pread_full(c->fd, c->header, WAL_FRAME_HEADER_SIZE, c->offset);
    // An I/O error says nothing about where the log ends, so it must not be treated as a torn
    // tail.
    if (n < 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "read_failed", "[WAL] replay: header read failed at %llu — fail closed",
              (unsigned long long)c->offset);
      hard_stop(c, "WAL frame header read failed");
      return 0;
    }
    // Zero bytes exactly at a frame boundary is the normal end of a segment, and reading goes on
    // in the next one.
    if (n == 0) {
      leave_segment(c);
      continue;
    }
    if (n < (ssize_t)WAL_FRAME_HEADER_SIZE) {
      WAL_LOG(LOG_LEVEL_WARN, "read_failed", "[WAL] replay: short header read at %llu — truncated",
              (unsigned long long)c->offset);
      mark_torn(c);
      return 0;
    }
    uint32_t magic = get_u32le(c->header + WAL_FRAME_OFF_MAGIC);
    uint8_t version = c->header[WAL_FRAME_OFF_VERSION];
    if (magic != WAL_FRAME_MAGIC) {
      WAL_LOG(LOG_LEVEL_INFO, "replay_warning", "[WAL] replay: bad frame magic 0x%08X at offset %llu — stop", magic,
              (unsigned long long)c->offset);
      replay_cursor_mark_header_corruption(wal, c, "bad WAL frame magic");
      return 0;
    }
    if (version != WAL_FORMAT_VERSION) {
      // In recovery on a replicated node, version 0 behind a good magic counts as a damaged header
      // and goes through the corruption rules. Every other mismatch is a hard stop, because frames
      // of another format must not be cut off as a torn tail.
      if (version == 0 && !(c->read_only || c->single_node)) {
        replay_cursor_mark_header_corruption(wal, c, "WAL frame version 0 under the frame magic");
        return 0;
      }
      WAL_LOG(LOG_LEVEL_ERROR, "replay_warning",
              "[WAL] replay: unknown frame version %u (engine knows %u) at offset %llu — stop. Pre-1.0 "
              "wipe-and-restart upgrade policy applies; see docs/operations/upgrade-policy.md",
              unsigned(version), unsigned(WAL_FORMAT_VERSION), (unsigned long long)c->offset);
      hard_stop(c, "unknown WAL frame version");
      return 0;
    }
    uint32_t payload_len = get_u32le(c->header + WAL_FRAME_OFF_PAYLOAD_LEN);
    if (payload_len > WAL_READ_PAYLOAD_MAX) {
      WAL_LOG(LOG_LEVEL_WARN, "replay_warning", "[WAL] replay: implausible payload_len %u — stop", payload_len);
      replay_cursor_mark_header_corruption(wal, c, "implausible WAL payload_len");
      return 0;
    }
    uint64_t seq = get_u64le(c->header + WAL_FRAME_OFF_BATCH_SEQ);
    // Seqs must rise strictly but may have gaps: after 12, both 11 and 12 stop replay and 15 goes
    // on. Skipped frames take part too, since prev_seq is set before the skip test.
    if (c->prev_seq != 0 && seq <= c->prev_seq) {
      WAL_LOG(LOG_LEVEL_ERROR, "integrity_error",
              "[WAL] replay: lane %u frame at offset %llu carries seq %llu, not after the previous frame's %llu -- a "
              "misplaced frame (misdirected or phantom write)",
              c->lane, (unsigned long long)c->offset, (unsigned long long)seq, (unsigned long long)c->prev_seq);
      hard_stop(c, "non-monotonic frame seq");
      return 0;
    }
    c->prev_seq = seq;
    uint32_t tag_len = wal_tag_len(c->sealed);
    uint32_t content = WAL_FRAME_HEADER_SIZE + payload_len + tag_len;
    uint32_t aligned = uint32_t(wal_frame_aligned_size(payload_len, tag_len));
    // Skipped frames are stepped over by header length alone, so their payload is not read and
    // neither CRC nor seal is checked. The padding repair still applies, because the last frame in
    // the file may be one of them.
    if (seq <= c->skip_through) {
      if (frames_skipped != nullptr) (*frames_skipped)++;
      if (last_skipped_seq != nullptr && *last_skipped_seq < seq) *last_skipped_seq = seq;
      count_on_disk(wal, seq);
      replay_restore_short_padding(wal, c, seq, content, aligned);
      c->offset += aligned;
      continue;
    }
    if (!grow_payload(c, payload_len)) {
      WAL_LOG(LOG_LEVEL_ERROR, "replay_warning", "[WAL] replay: OOM");
      hard_stop(c, "WAL replay OOM");
      return 0;
    }
    n = payload_len == 0 ? 0 : ledger_pread_full(c->fd, c->payload, payload_len, c->offset + WAL_FRAME_HEADER_SIZE);
    if (n < 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "read_failed", "[WAL] replay: payload read failed at %llu — fail closed",
              (unsigned long long)c->offset);
      hard_stop(c, "WAL frame payload read failed");
      return 0;
    }
    if (n < (ssize_t)payload_len) {
      WAL_LOG(LOG_LEVEL_WARN, "truncate_failed", "[WAL] replay: short payload at %llu — truncated",
              (unsigned long long)c->offset);
      mark_torn(c);
      return 0;
    }
    if (tag_len != 0) {
      n = ledger_pread_full(c->fd, c->tag, tag_len, c->offset + WAL_FRAME_HEADER_SIZE + payload_len);
      if (n < 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "read_failed", "[WAL] replay: encryption tag read failed at %llu — fail closed",
                (unsigned long long)c->offset);
        hard_stop(c, "WAL frame tag read failed");
        return 0;
      }
      if (n < (ssize_t)tag_len) {
        WAL_LOG(LOG_LEVEL_WARN, "truncate_failed", "[WAL] replay: short encryption tag at %llu — truncated",
                (unsigned long long)c->offset);
        mark_torn(c);
        return 0;
      }
    }
    uint32_t computed = 0;
    int v = verify_detail(wal, c->segment_id, c->sealed, c->header, c->payload, c->tag, &computed);
    if (v == 1) {
      WAL_LOG(LOG_LEVEL_ERROR, "integrity_error",
              "[WAL] replay: CRC mismatch at offset %llu (stored=0x%08X computed=0x%08X) — recovery boundary",
              (unsigned long long)c->offset, get_u32le(c->header + WAL_FRAME_OFF_CRC), computed);
      replay_cursor_mark_integrity_boundary(c, "CRC mismatch");
      return 0;
    }
    if (v == 2) {
      WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] replay: encryption tag mismatch at offset %llu — recovery boundary",
              (unsigned long long)c->offset);
      replay_cursor_mark_integrity_boundary(c, "encryption tag mismatch");
      return 0;
    }
    // Padding is not part of the bytes given to the CRC, so non-zero bytes there only raise a
    // warning and the frame is still delivered. A short read means the file ends inside the
    // padding and goes to the repair; a read error is ignored, as no frame data depends on it.
    uint32_t pad = aligned - content;
    if (pad > 0) {
      uint8_t padding[WAL_FRAME_ALIGN];
      ssize_t got = ledger_pread_full(c->fd, padding, pad, c->offset + content);
      if (got >= 0 && got < (ssize_t)pad) {
        replay_restore_short_padding(wal, c, seq, content, aligned);
      } else if (got == (ssize_t)pad) {
        bool nonzero = false;
        for (uint32_t i = 0; i < pad && !nonzero; i++) nonzero = padding[i] != 0;
        if (nonzero) {
          WAL_LOG(LOG_LEVEL_WARN, "integrity_warning",
                  "[WAL] replay: non-zero alignment padding at offset=%llu seq=%llu pad_len=%u — possible silent "
                  "corruption (CRC OK). See R3-L4.",
                  (unsigned long long)c->offset, (unsigned long long)seq, pad);
        }
      }
    }
    // The header is copied because the next header read overwrites c->header. The payload is not:
    // it stays in c->payload and is good only until a later peek reads another frame.
    memcpy(c->ready_header, c->header, WAL_FRAME_HEADER_SIZE);
    c->ready = 1;
    c->ready_len = payload_len;
    c->ready_aligned = aligned;
    c->tag_len = tag_len;
    // Offset already points at the next frame on return, so the delivered frame starts at offset
    // minus ready_aligned.
    c->offset += aligned;
    if (seq > c->validated) c->validated = seq;
    count_on_disk(wal, seq);
    return 1;
  }
}

// Returns 1 if the first frame has the current version, 0 if no frame is recognised, -1 with
// out_version for another non-zero version, and -2 with out_offset when the first frame looks
// damaged. Damage means version 0 under the magic, or no magic at first but one at a later aligned
// position.
int seg_frames_compatible_at(int fd, uint64_t file_size, uint32_t* out_version, uint64_t* out_offset) {
  uint8_t hdr[WAL_FRAME_HEADER_SIZE];
  bool magic_at_64 = false;
  if (ledger_pread_full(fd, hdr, sizeof(hdr), WAL_SEGMENT_HEADER_SIZE) == (ssize_t)sizeof(hdr) &&
      get_u32le(hdr) == WAL_FRAME_MAGIC) {
    magic_at_64 = true;
    uint8_t version = hdr[WAL_FRAME_OFF_VERSION];
    if (version == WAL_FORMAT_VERSION) return 1;
    if (version != 0) {
      if (out_version != nullptr) *out_version = version;
      return -1;
    }
    if (file_size < 580) {
      if (out_offset != nullptr) *out_offset = WAL_SEGMENT_HEADER_SIZE;
      return -2;
    }
  }
  if (!magic_at_64 && file_size < 580) return 0;
  // A later frame's offset is reported in preference to the first one's. The bound off + 3 <
  // file_size leaves room for the four magic bytes.
  for (uint64_t off = WAL_SEGMENT_HEADER_SIZE + WAL_FRAME_ALIGN; off + 3 < file_size; off += WAL_FRAME_ALIGN) {
    uint8_t m[4];
    if (ledger_pread_full(fd, m, 4, off) != 4) break;
    if (get_u32le(m) == WAL_FRAME_MAGIC) {
      if (out_offset != nullptr) *out_offset = off;
      return -2;
    }
  }
  if (magic_at_64) {
    if (out_offset != nullptr) *out_offset = WAL_SEGMENT_HEADER_SIZE;
    return -2;
  }
  return 0;
}

namespace {

// Calls fn(path, fd, size, header check, header) for every segment file of every lane until fn returns true.
template <typename Fn>
bool walk_segments(const char* wal_dir, Fn fn) {
  if (wal_dir == nullptr || wal_dir[0] == 0) return false;
  // readdir gives no fixed order, so when several segments in a lane match, which one is reported
  // is not determined. Missing lane directories and files that cannot be opened are passed over.
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    char lane_dir[512];
    snprintf(lane_dir, sizeof(lane_dir), "%s/lane_%02u", wal_dir, l);
    DIR* d = opendir(lane_dir);
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      const char* name = e->d_name;
      // The length is checked first so that the suffix and digit tests stay inside the string. A
      // match has 16 digits before the suffix, such as 0000000000000042.wal.
      if (strlen(name) != 20 || strcmp(name + 16, ".wal") != 0) continue;
      bool digits = true;
      for (int i = 0; i < 16; i++) digits = digits && name[i] >= '0' && name[i] <= '9';
      if (!digits) continue;
      char path[800];
      snprintf(path, sizeof(path), "%s/%s", lane_dir, name);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
      WalSegmentHeader h{};
      int check = WAL_SEGHDR_SHORT;
      uint64_t size = 0;
      if (fstat(fd, &st) == 0) {
        size = uint64_t(st.st_size);
        ssize_t got = ledger_pread_full(fd, hb, sizeof(hb), 0);
        if (got > 0) check = wal_segment_header_decode(hb, size_t(got), &h);
      }
      // The path and descriptor are good only during the call, so fn must copy what it wants to
      // keep.
      bool stop = fn(path, fd, size, check, h);
      close(fd);
      if (stop) {
        closedir(d);
        return true;
      }
    }
    closedir(d);
  }
  return false;
}

void copy_out(char* out, size_t size, const char* path) {
  if (out != nullptr && size > 0) snprintf(out, size, "%s", path);
}

}  // namespace

// Returns 1 for the first match and fills the outputs, or 0 and leaves them alone. Files with an
// invalid header or nothing after it do not count as damage here.
int wal_dir_probe_damaged_first_frame(const char* wal_dir, char* out_path, size_t out_path_size, uint64_t* out_offset) {
  bool found = walk_segments(wal_dir, [&](const char* path, int fd, uint64_t size, int check, const WalSegmentHeader&) {
    if (check != WAL_SEGHDR_VALID || size <= WAL_SEGMENT_HEADER_SIZE) return false;
    uint32_t version = 0;
    uint64_t at = 0;
    if (seg_frames_compatible_at(fd, size, &version, &at) != -2) return false;
    copy_out(out_path, out_path_size, path);
    if (out_offset != nullptr) *out_offset = at;
    return true;
  });
  return found ? 1 : 0;
}

// Two kinds of mismatch share the outputs: *out_is_frame is 0 when the segment header has another
// version and 1 when the first frame does. Frames are looked at only under a valid segment header.
int wal_dir_probe_unsupported(const char* wal_dir, char* out_path, size_t out_path_size, uint32_t* out_version,
                              int* out_is_frame) {
  bool found = walk_segments(wal_dir, [&](const char* path, int fd, uint64_t size, int check, const WalSegmentHeader& h) {
    if (check == WAL_SEGHDR_OTHER_VERSION) {
      copy_out(out_path, out_path_size, path);
      if (out_version != nullptr) *out_version = h.version;
      if (out_is_frame != nullptr) *out_is_frame = 0;
      return true;
    }
    if (check != WAL_SEGHDR_VALID || size <= WAL_SEGMENT_HEADER_SIZE) return false;
    uint32_t version = 0;
    uint64_t at = 0;
    if (seg_frames_compatible_at(fd, size, &version, &at) != -1) return false;
    copy_out(out_path, out_path_size, path);
    if (out_version != nullptr) *out_version = version;
    if (out_is_frame != nullptr) *out_is_frame = 1;
    return true;
  });
  return found ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Frame cache.

void wal_fc_note(WalFrameCache* ring, uint64_t seq, uint64_t segment_id, uint64_t file_offset, const uint8_t* bytes,
                 uint32_t size, int sealed) {
  if (ring == nullptr || seq == 0 || size == 0 || size > ring->capacity) return;
  // Head is a running byte position that only grows; its remainder by capacity is the place in
  // buf. With capacity 1000 and head 950, a 100-byte frame starts at position 1000, which is place
  // 0, and head becomes 1100.
  uint64_t pos = ring->head;
  // A frame's bytes stay contiguous: start over at the ring's beginning when it would wrap.
  if (pos % ring->capacity + size > ring->capacity) pos = (pos / ring->capacity + 1) * ring->capacity;
  memcpy(ring->buf + pos % ring->capacity, bytes, size);
  ring->head = pos + size;
  // The mask picks an entry evenly only if the entry count is a power of two. A newer seq with the
  // same low bits replaces the older entry, which the lookup notices by comparing seq.
  ring->entries[seq & (WAL_SEQ_INDEX_ENTRIES - 1)] =
      WalFrameCacheEntry{seq, pos, ring->generation.load(), segment_id, file_offset, size, uint8_t(sealed ? 1 : 0)};
}

// Drops every entry at once without touching them, because lookups refuse an entry whose
// generation differs from the ring's.
void wal_fc_bump_generation(WalFrameCache* ring) {
  if (ring != nullptr) ring->generation.fetch_add(1);
}

// Takes no lock itself, so the caller must keep the ring and the lane's slots from changing during
// the call. A segment_id of 0 accepts the frame from any place. Returns a malloc'd copy that the
// caller owns, or null on a miss.
uint8_t* wal_fc_copy_at_locked(WalFrameCache* ring, uint64_t seq, uint64_t segment_id, uint64_t offset,
                               uint32_t* out_size, uint64_t* out_segment_id, uint8_t* out_sealed) {
  if (seq == 0 || ring == nullptr) return nullptr;
  const WalFrameCacheEntry& e = ring->entries[seq & (WAL_SEQ_INDEX_ENTRIES - 1)];
  // The bytes survive until head is more than one capacity past their start: with capacity 1000
  // and ring_pos 200, head 1200 is still a hit and 1201 is a miss.
  if (e.seq != seq || e.generation != ring->generation.load() || e.ring_pos + ring->capacity < ring->head) return nullptr;
  if (e.size < WAL_FRAME_HEADER_SIZE) return nullptr;
  if (segment_id != 0 && (e.segment_id != segment_id || e.file_offset != offset)) return nullptr;
  const WalLane* lane = ring->lane;
  bool present = false;
  uint32_t n = lane->seg_count < WAL_MAX_SEGMENTS ? lane->seg_count : WAL_MAX_SEGMENTS;
  for (uint32_t i = 0; i < n && !present; i++) {
    const WalSegmentSlot& s = lane->slots[i];
    // Cached bytes are served only while the lane still has the segment open and its first seq is
    // not above this one, so a frame whose segment is gone is not returned.
    present = s.segment_id == e.segment_id && s.fd >= 0 && s.first_seq != 0 && s.first_seq <= seq;
  }
  if (!present) return nullptr;
  uint8_t* copy = static_cast<uint8_t*>(malloc(e.size));
  if (copy == nullptr) return nullptr;
  // Handing out a copy leaves the cached bytes as stored, which matters because opening the seal
  // rewrites the buffer it is given.
  memcpy(copy, ring->buf + e.ring_pos % ring->capacity, e.size);
  if (out_size != nullptr) *out_size = e.size;
  if (out_segment_id != nullptr) *out_segment_id = e.segment_id;
  if (out_sealed != nullptr) *out_sealed = e.sealed;
  return copy;
}

// Takes ownership of copy and frees it on every path, so the caller must not touch it after the
// call. A null copy gives -1, which lets a cache miss be passed straight in. The caller frees
// *out_payload.
int wal_fc_open(WalState* wal, uint8_t* copy, uint32_t copy_size, uint64_t segment_id, int sealed,
                uint64_t expected_seq, WalFrameHeader* out_header, uint8_t** out_payload, uint32_t* out_len) {
  if (out_payload != nullptr) *out_payload = nullptr;
  int rc = -1;
  WalFrameHeader h;
  uint32_t tag_len = wal_tag_len(sealed);
  // The size has to match header, payload and tag exactly, so a cached frame is expected without
  // its padding. A length field that disagrees with copy_size fails here, before the payload is
  // touched.
  if (copy != nullptr && copy_size >= WAL_FRAME_HEADER_SIZE &&
      wal_frame_header_decode(copy, copy_size, &h) == 0 && (expected_seq == 0 || h.batch_seq == expected_seq) &&
      !(sealed && !wal_has_key(wal)) && uint64_t(WAL_FRAME_HEADER_SIZE) + h.payload_len + tag_len == copy_size) {
    uint8_t* payload = copy + WAL_FRAME_HEADER_SIZE;
    if (verify_detail(wal, segment_id, sealed, copy, payload, payload + h.payload_len, nullptr) == 0) {
      rc = 0;
      if (out_header != nullptr) *out_header = h;
      if (out_len != nullptr) *out_len = h.payload_len;
      if (out_payload != nullptr && h.payload_len > 0) {
        *out_payload = static_cast<uint8_t*>(malloc(h.payload_len));
        // The header and length outputs are already filled at this point, so callers must go by
        // the return code.
        if (*out_payload == nullptr) {
          rc = -1;
        } else {
          memcpy(*out_payload, payload, h.payload_len);
        }
      }
    }
  }
  free(copy);
  return rc;
}
