// Warm join manifests and the range collector: the chained window digest, the manifest builder, the live scan of
// the WAL (read-only replay), the comparison of a joiner's manifest with a source's, and the collection of one
// seq range as MigFrameEntry + payload records.
// Invariant: everything here runs on the caller's thread in caller-owned memory and only reads the log; the
// collector hands out a range only when every seq of it was delivered and each frame's CRC checked out.
#include <stdlib.h>
#include <string.h>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

// Folds WAL frames into fixed-width digest windows, matches two window lists, and copies one seq
// range out of the log. A scan feeds replayed frames through mig_scan_fold_cb into the builder,
// which opens a window or chains the frame into the current one; mig_verify_manifest then walks
// two such lists side by side. Collection replays through mig_collect_cb, whose CollectState holds
// the next expected seq and sticky failure flags that mig_collect_range_frames turns into a return
// code. This hook, when set, runs for each frame that replay delivers, before the range filter.
void (*mig_collect_test_frame_hook)(WalState*, uint64_t) = nullptr;

namespace {

uint64_t mix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// min_term and max_term are not compared because every frame's term is already folded into digest.
bool window_same(const MigWindow& a, const MigWindow& b) {
  return a.first_seq == b.first_seq && a.last_seq == b.last_seq && a.frame_count == b.frame_count &&
         a.digest == b.digest;
}

void mig_scan_fold_cb(const WalFrameHeader* header, const uint8_t*, uint32_t, void* ctx) {
  mig_manifest_builder_add(static_cast<MigManifestState*>(ctx), header->global_seq, header->term, header->crc);
}

int scan_manifest(WalState* wal, uint64_t upto_seq, bool live, uint32_t window_frames, MigWindow* windows,
                  uint32_t capacity, MigManifestState* state_out) {
  if (wal == nullptr || windows == nullptr || capacity == 0) return -1;
  MigManifestState state;
  mig_manifest_builder_init(&state, window_frames, windows, capacity);
  if (live) {
    wal_replay_from_lanes_readonly(wal, nullptr, nullptr, 0, 0, upto_seq, mig_scan_fold_cb, &state);
  } else {
    wal_replay(wal, mig_scan_fold_cb, &state);
  }
  uint32_t count = mig_manifest_builder_finish(&state);
  // The return value is only the window count; overflow and order_error reach the caller through
  // state_out, whose windows pointer still refers to the caller's array.
  if (state_out != nullptr) *state_out = state;
  return int(count);
}

struct CollectState {
  WalState* wal;
  uint64_t lo, hi, max_bytes;
  bool check_crc;  // off on a sealed log: the replay hands out opened payloads, its own check covered the frame
  uint8_t* buf;
  uint64_t cap, used;
  uint64_t next, frames;
  bool gap, overflow, alloc_failed;
};

bool collect_flagged(const CollectState* c) { return c->gap || c->overflow || c->alloc_failed; }

// The frame's CRC recomputed as the WAL computes it at append: header (CRC field zero) and payload.
bool frame_crc_ok(const WalFrameHeader* header, const uint8_t* payload, uint32_t payload_len) {
  uint8_t bytes[WAL_FRAME_HEADER_SIZE];
  wal_frame_header_encode(header, bytes);
  return crc32_frame_bytes(bytes, payload, payload_len, nullptr, 0) == header->crc;
}

// Doubles from 4096 until need fits, so a need of 10000 gives 16384. If realloc fails the old
// block stays in c->buf, and mig_collect_range_frames frees it.
bool collect_reserve(CollectState* c, uint64_t need) {
  if (need <= c->cap) return true;
  uint64_t cap = c->cap == 0 ? 4096 : c->cap;
  while (cap < need)
    cap *= 2;
  uint8_t* grown = static_cast<uint8_t*>(realloc(c->buf, size_t(cap)));
  if (grown == nullptr) return false;
  c->buf = grown;
  c->cap = cap;
  return true;
}

void mig_collect_cb(const WalFrameHeader* header, const uint8_t* payload, uint32_t payload_len, void* ctx) {
  CollectState* c = static_cast<CollectState*>(ctx);
  uint64_t seq = header->global_seq;
  if (mig_collect_test_frame_hook != nullptr) mig_collect_test_frame_hook(c->wal, seq);
  // The callback has no return value to stop the replay with, so once a flag is set the remaining
  // frames are ignored.
  if (seq < c->lo || seq > c->hi || collect_flagged(c)) return;
  // Catches a hole as well as a repeated seq: with lo 10 and frames 10, 11, 13, next is 12 when 13
  // arrives and the range is marked incomplete.
  if (seq != c->next) {
    c->gap = true;
    return;
  }
  if (c->check_crc && !frame_crc_ok(header, payload, payload_len)) {
    // A frame whose bytes do not match its CRC is never served: the range reads as incomplete.
    ledger_log_message(LOG_LEVEL_WARN, "migrate", "migrate_collect_crc_mismatch",
                       "[migrate] collecting [%llu..%llu]: frame %llu does not match its CRC 0x%08x; the range is "
                       "not handed out\n",
                       static_cast<unsigned long long>(c->lo), static_cast<unsigned long long>(c->hi),
                       static_cast<unsigned long long>(seq), header->crc);
    c->gap = true;
    return;
  }
  // The limit counts entry headers as well as payloads; a total equal to max_bytes still fits, and
  // max_bytes 0 means no limit.
  uint64_t need = c->used + MIG_FRAME_ENTRY_BYTES + payload_len;
  if (c->max_bytes != 0 && need > c->max_bytes) {
    c->overflow = true;
    return;
  }
  if (!collect_reserve(c, need)) {
    c->alloc_failed = true;
    return;
  }
  MigFrameEntry entry{seq,         header->term,       header->crc,      header->ledger_id,
                      payload_len, header->frame_type, header->batch_seq};
  mig_frame_entry_encode(&entry, c->buf + c->used);
  if (payload_len > 0) memcpy(c->buf + c->used + MIG_FRAME_ENTRY_BYTES, payload, payload_len);
  c->used = need;
  c->next = seq + 1;
  c->frames++;
}

// On a one-lane log: the head of [lo, ..] is gone (below the oldest retained seq or reclaimed).
bool head_not_retained(WalState* wal, uint64_t lo) {
  // With more than one lane the answer is false, so a missing head surfaces as -3 from the
  // collector instead of -2.
  if (wal_lane_count(wal) != 1) return false;
  return lo < wal_oldest_retained_seq(wal, 0) || lo <= wal_reclaimed_through(wal, 0);
}

}  // namespace

void mig_range_digest_init(MigWindow* window) {
  if (window != nullptr) *window = {};
}

int mig_range_digest_update(MigWindow* window, uint64_t seq, uint64_t term, uint32_t crc) {
  if (window == nullptr) return 0;
  if (window->frame_count > 0 && seq <= window->last_seq) return 0;
  // The previous digest goes into each step, which makes the result depend on frame order. The
  // term is multiplied before mixing so that equal seq and term values, say 7 and 7, do not cancel
  // under xor. Joiner and source compare these digests, so both must compute them identically.
  uint64_t x =
      window->digest ^ mix64(seq) ^ mix64(term * 0x9e3779b97f4a7c15ULL) ^ (uint64_t(crc) * 0xff51afd7ed558ccdULL);
  window->digest = mix64(x);
  if (window->frame_count == 0) {
    window->first_seq = seq;
    window->min_term = window->max_term = term;
  } else {
    if (term < window->min_term) window->min_term = term;
    if (term > window->max_term) window->max_term = term;
  }
  window->last_seq = seq;
  window->frame_count++;
  return 1;
}

int mig_range_digest_equal(const MigWindow* a, const MigWindow* b) {
  return a != nullptr && b != nullptr && window_same(*a, *b) ? 1 : 0;
}

void mig_manifest_builder_init(MigManifestState* state, uint32_t window_size, MigWindow* windows, uint32_t capacity) {
  if (state == nullptr) return;
  *state = {};
  state->window_size = window_size == 0 ? 1 : window_size;
  state->windows = windows;
  state->capacity = capacity;
}

int mig_manifest_builder_add(MigManifestState* state, uint64_t seq, uint64_t term, uint32_t crc) {
  if (state == nullptr || state->windows == nullptr || seq == 0) return 0;
  // Window borders follow from the seq alone, so two logs that start at different seqs still cut
  // at the same places. With size 4, seqs 1 to 4 fall in bucket 0 and 5 to 8 in bucket 1; seq 0
  // was refused above because seq - 1 would wrap.
  uint64_t bucket = (seq - 1) / state->window_size;
  if (state->has_current && bucket < state->bucket) {
    state->order_error = 1;
    return 0;
  }
  if (state->has_current && bucket == state->bucket) {
    if (mig_range_digest_update(&state->windows[state->count - 1], seq, term, crc) == 1) return 1;
    state->order_error = 1;
    return 0;
  }
  if (state->count >= state->capacity) {
    state->overflow = 1;
    return 0;
  }
  // Only a bucket that received a frame takes a slot, so windows are dense in the array even where
  // their seqs are not.
  MigWindow* window = &state->windows[state->count];
  mig_range_digest_init(window);
  mig_range_digest_update(window, seq, term, crc);
  state->count++;
  state->bucket = bucket;
  state->has_current = 1;
  return 1;
}

uint32_t mig_manifest_builder_finish(MigManifestState* state) { return state != nullptr ? state->count : 0; }

int mig_scan_wal_manifest_live(WalState* wal, uint64_t upto_seq, uint32_t window_frames, MigWindow* windows,
                               uint32_t capacity, MigManifestState* state_out) {
  return scan_manifest(wal, upto_seq, true, window_frames, windows, capacity, state_out);
}

int mig_scan_wal_manifest(WalState* wal, uint32_t window_frames, MigWindow* windows, uint32_t capacity,
                          MigManifestState* state_out) {
  return scan_manifest(wal, 0, false, window_frames, windows, capacity, state_out);
}

int mig_verify_manifest(const MigWindow* joiner, uint32_t joiner_count, const MigWindow* source, uint32_t source_count,
                        MigManifestMatch* match_out) {
  if (match_out == nullptr) return 0;
  *match_out = {};
  if (joiner == nullptr && source == nullptr) return 0;
  if (joiner == nullptr) joiner_count = 0;
  if (source == nullptr) source_count = 0;
  uint32_t s = 0;
  for (uint32_t j = 0; j < joiner_count; j++) {
    const MigWindow& w = joiner[j];
    if (w.frame_count == 0) continue;
    while (s < source_count && source[s].first_seq < w.first_seq)
      s++;
    if (s < source_count && window_same(source[s], w)) {
      match_out->common = w.last_seq;
      s++;
      continue;
    }
    // The first joiner window without an equal ends the match, even if it is merely shorter.
    // Joiner windows 1..4 and 5..6 against source windows 1..4 and 5..8 give common 4, fork 5 and
    // resume index 1.
    match_out->diverged = 1;
    match_out->fork = w.first_seq;
    break;
  }
  uint32_t resume = 0;
  while (resume < source_count && source[resume].first_seq <= match_out->common)
    resume++;
  match_out->resume = resume;
  return match_out->common != 0 ? 1 : 0;
}

int mig_collect_range_frames(WalState* wal, uint64_t lo, uint64_t hi, uint64_t max_bytes, uint8_t** buf_out,
                             uint64_t* len_out) {
  if (buf_out != nullptr) *buf_out = nullptr;
  if (len_out != nullptr) *len_out = 0;
  if (wal == nullptr || buf_out == nullptr || len_out == nullptr || lo == 0 || hi < lo) return -1;
  if (head_not_retained(wal, lo)) return -2;
  CollectState c = {};
  c.wal = wal;
  c.lo = lo;
  c.hi = hi;
  c.max_bytes = max_bytes;
  c.check_crc = !wal_seals_frames(wal);
  // Expecting lo first makes a log that begins later than lo count as a gap.
  c.next = lo;
  wal_replay_from_lanes_readonly(wal, nullptr, nullptr, 0, 0, hi, mig_collect_cb, &c);
  int rc = 0;
  if (c.alloc_failed || c.overflow) {
    rc = -1;
  } else if (head_not_retained(wal, lo)) {
    rc = -2;  // a reclaim ran during the walk
  } else if (c.gap || c.frames == 0 || c.next != hi + 1) {
    // next catches a log that ends early: for hi 20 and a last frame of 18, next is 19 and not 21.
    rc = -3;
  }
  // Every failure frees the partial copy and leaves the outputs null and 0; on success the buffer
  // passes to the caller, who releases it with free.
  if (rc != 0) {
    free(c.buf);
    return rc;
  }
  *buf_out = c.buf;
  *len_out = c.used;
  return 0;
}
