// Boot stage of the segment-history proof: the segment mark against the segments, the certificate withdrawn when
// they no longer vouch for it, the emitter backfill of frames the WAL still holds below the snapshot, and the
// emitter holes of committed ranges whose records can no longer be written.
// Invariant: a certificate survives only when a synced mark vouches for the segments and no hole is recorded; holes
// never stop the boot, they are recorded and the certificate goes.
// Called by boot recovery (ledger_recover) before the dedup coverage proof, single-threaded.
#include "apply/ledger_boot_segments.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <vector>

#include "apply/ledger_boot_proof.h"
#include "apply/ledger_emit_cert.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "query/ledger_recovery_bits.h"
#include "query/ledger_txn_presence.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

// Takes precedence over a more specific reason in the mark check: when the sync failed, this text
// goes with the withdrawal even if a listed segment is also gone.
const char* const SEGMENTS_NOT_SYNCED_REASON = "the segments could not be synced, so what they hold is not evidence";
const char* const SEGMENTS_NO_MARK_REASON =
    "there is no segment mark beside it, so nothing shows the segments are all here";

namespace {

constexpr const char* COMPONENT = "recovery";
// Only quoted in the full-table refusal as the limit an operator can raise max_segments to;
// nothing here enforces it.
constexpr uint32_t SEGMENT_TABLE_CEILING = 16384;

// The mark comes from calloc, so the pointer must release it with free rather than delete.
struct MarkFree {
  void operator()(SegmentMark* m) const { free(m); }
};
using MarkPtr = std::unique_ptr<SegmentMark, MarkFree>;

// Zeroed memory matters: write_fresh_mark appends at count and expects it to start at 0. The
// result is null when memory runs out, so each caller tests it.
MarkPtr mark_alloc() { return MarkPtr(static_cast<SegmentMark*>(calloc(1, sizeof(SegmentMark)))); }

// The presence of the marker file is the whole signal here; its contents are not read. A marker
// left by an earlier boot counts the same as one appended moments ago.
bool emit_hole_marker_exists(LedgerEngine* engine) {
  char path[1024];
  return emit_hole_path(engine, path, sizeof path) == 0 && access(path, F_OK) == 0;
}

// Returns 0 once the certificate is gone and -1 with the refusal text when removal failed, which
// makes the callers stop the boot. An errno of 0 is reported as EIO so that the message does not
// describe a failure as success.
int withdraw_or_refuse(LedgerEngine* engine, const char* reason, BootSegmentsResult* out, char* err, size_t err_size) {
  if (emit_cert_withdraw(engine, reason) == 0) {
    out->cert_withdrawn = 1;
    return 0;
  }
  if (err != nullptr && err_size != 0) {
    snprintf(err, err_size,
             "the emit certificate must be withdrawn (%s) and removing it durably failed (%s); refusing to start "
             "rather than leave a certificate that claims a history the segments no longer hold",
             reason, strerror(errno != 0 ? errno : EIO));
  }
  return -1;
}

// A new mark over what the segments hold now; a failure is left to the next checkpoint's mark.
bool write_fresh_mark(LedgerEngine* engine, const SegmentMark* old, uint64_t m) {
  MarkPtr fresh = mark_alloc();
  if (!fresh) return false;
  SegmentDirectory* dir = engine->segments;
  if (dir != nullptr && dir->table != nullptr) {
    segment_dir_read_lock(dir);
    fresh->highest_segment_id = dir->highest_id_seen;
    for (uint32_t i = 0; i < dir->count; i++) {
      const SegmentEntry& s = dir->table[i];
      // Empty segments count towards the highest id but are not listed in ids. The next check
      // expects each listed id to hold records, so listing an empty one would look like a loss.
      fresh->highest_segment_id = std::max(fresh->highest_segment_id, s.segment_id);
      if (s.count.load() != 0 && fresh->count < SEGMENT_MARK_MAX_IDS) fresh->ids[fresh->count++] = s.segment_id;
    }
    segment_dir_read_unlock(dir);
  }
  // The old mark's highest id is carried over, so losing the newest segments does not move the
  // recorded id backwards.
  if (old != nullptr) fresh->highest_segment_id = std::max(fresh->highest_segment_id, old->highest_segment_id);
  fresh->highest_record_seq = m;
  // Zero claims no proven range: the backfill shortens its walk only when complete_through is
  // above the window start, which 0 cannot be.
  fresh->complete_through = 0;
  return segment_mark_write(engine, fresh.get()) == 0;
}

// Whether the segment with that id is in the directory and holds records.
bool segment_holds_records(SegmentDirectory* dir, uint64_t id) {
  if (dir == nullptr || dir->table == nullptr) return false;
  bool found = false;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count && !found; i++) {
    found = dir->table[i].segment_id == id && dir->table[i].count.load() != 0;
  }
  segment_dir_read_unlock(dir);
  return found;
}

bool single_lane_open(const LedgerEngine* engine) { return engine->wal != nullptr && wal_lane_count(engine->wal) < 2; }

}  // namespace

// Compares the mark, a record of what an earlier checkpoint saw, with the segments as they are
// now. Agreement plus a certificate plus a good sync sets segments_vouched; a shortage, a missing
// mark or a failed sync withdraws the certificate. It returns -1 only for null arguments, lack of
// memory or a failed withdrawal.
int recovery_segment_mark_check(LedgerEngine* engine, BootSegmentsResult* out, char* err, size_t err_size) {
  if (engine == nullptr || out == nullptr) return -1;
  out->mark_checked = 1;
  uint64_t cert = emit_cert_read(engine);
  bool has_cert = cert != UINT64_MAX;
  SegmentDirectory* dir = engine->segments;
  // The sync comes before the highest seq is read, so that the value compared with the mark
  // describes records on disk. Having no directory counts as synced because there is nothing to
  // flush.
  bool synced = dir == nullptr || segment_dir_sync_records(dir) == 0;
  out->synced = synced ? 1 : 0;
  uint64_t m = engine_segment_record_max_seq(engine);
  out->segment_max_seq = m;
  MarkPtr mark = mark_alloc();
  if (!mark) {
    if (err != nullptr && err_size != 0) snprintf(err, err_size, "out of memory checking the segment mark");
    return -1;
  }
  bool present = segment_mark_read(engine, mark.get()) == 0;
  out->mark_present = present ? 1 : 0;
  // Starts from not vouched, so the early returns below leave no earlier value standing. Only the
  // branch where the mark agrees, a certificate exists and the sync worked sets it to 1.
  engine->boot_proof->segments_vouched.store(0);
  if (!present) {
    if (has_cert) {
      if (withdraw_or_refuse(engine, synced ? SEGMENTS_NO_MARK_REASON : SEGMENTS_NOT_SYNCED_REASON, out, err,
                             err_size) != 0) {
        return -1;
      }
    }
    out->proven_high_water = m;
    engine->emit_cert->segment_high_water.store(m);
    return 0;
  }
  char reason[256] = {};
  uint64_t purged_below = dir != nullptr ? segment_dir_purged_below_id(dir) : 0;
  for (uint32_t i = 0; i < mark->count && reason[0] == 0; i++) {
    uint64_t id = mark->ids[i];
    // Ids below the purge bound are expected to be gone. With purged_below 5 and ids 3, 5 and 6,
    // id 3 is passed over while 5 and 6 must still hold records.
    if (id < purged_below || segment_holds_records(dir, id)) continue;
    snprintf(reason, sizeof reason,
             "segment %llu, which held records at the last checkpoint, is gone or empty (a lost segment, or an older "
             "copy restored)",
             (unsigned long long)id);
  }
  // Only a shortfall is a loss. A mark at 900 with segments reaching 850 is short; segments
  // reaching 950 are normal, since records may be written after the checkpoint.
  if (reason[0] == 0 && mark->highest_record_seq > m) {
    snprintf(reason, sizeof reason,
             "the segments reach seq %llu but a checkpoint saw seq %llu on disk (the newest records were lost, or an "
             "older copy was restored)",
             (unsigned long long)m, (unsigned long long)mark->highest_record_seq);
  }
  if (reason[0] == 0) {
    if (has_cert && !synced) {
      if (withdraw_or_refuse(engine, SEGMENTS_NOT_SYNCED_REASON, out, err, err_size) != 0) return -1;
    } else if (has_cert) {
      engine->boot_proof->segments_vouched.store(1);
    }
  } else {
    out->mark_short = 1;
    // No fresh mark is written on this path: the segments' content is unproven, so the old mark
    // stays for the next boot to compare against.
    if (has_cert && !synced) {
      if (withdraw_or_refuse(engine, SEGMENTS_NOT_SYNCED_REASON, out, err, err_size) != 0) return -1;
    } else if (has_cert) {
      if (withdraw_or_refuse(engine, reason, out, err, err_size) != 0) return -1;
      // The rewrite must follow the withdrawal. In the other order, a crash between the two would
      // leave the old certificate beside a new mark that agrees with the shortened segments, and
      // the next boot would vouch for them.
      out->mark_rewritten = write_fresh_mark(engine, mark.get(), m) ? 1 : 0;
    } else {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "segments_short_of_mark", "[recovery] %s\n", reason);
      // With no certificate to withdraw, the new mark only resets the baseline, so the same loss
      // is not reported at the next boot.
      if (synced) out->mark_rewritten = write_fresh_mark(engine, mark.get(), m) ? 1 : 0;
    }
  }
  // Without a sync, only what the earlier checkpoint saw is credited: with m at 900 and the mark
  // at 850, the high water is 850.
  uint64_t high = synced ? m : std::min(m, mark->highest_record_seq);
  out->proven_high_water = high;
  engine->emit_cert->segment_high_water.store(high);
  return 0;
}

// Works in three steps. It picks the window (w, s] of frames at or below the snapshot that the WAL
// can still supply and rewrites their missing records. It then records as holes the ranges that
// can't be rewritten, and finally extends the certificate or withdraws it. The mark check must run
// first on a single lane, because the window may be shortened on the strength of segments_vouched.
int recovery_emit_hole_backfill(LedgerEngine* engine, const BootSegmentsInputs* in, BootSegmentsResult* out, char* err,
                                size_t err_size) {
  if (engine == nullptr || in == nullptr || out == nullptr) return -1;
  if (err != nullptr && err_size != 0) err[0] = 0;
  uint64_t cert = emit_cert_read(engine);
  bool has_cert = cert != UINT64_MAX;
  uint64_t h = engine_segment_record_max_seq(engine);
  out->highest_record_seq = h;
  SegmentDirectory* dir = engine->segments;
  uint64_t purged_through = dir != nullptr ? segment_dir_purged_through_seq(dir) : 0;
  uint64_t s = in->snapshot_loaded != 0 ? in->snapshot_seq : 0;
  bool single = single_lane_open(engine);
  uint64_t oldest = single ? wal_oldest_retained_seq(engine->wal, 0) : 0;
  uint64_t w = 0;
  bool window = s > 0 && single && oldest != 0;
  if (window) {
    // w is the last seq outside the window. With the oldest retained frame at 101 and a purge
    // through 120, w is 120, so purged history is not written back.
    w = std::max(oldest - 1, purged_through);
    uint64_t lowest = recovery_segments_lowest_seq(engine);
    // When the purge floor is unknown, the lowest seq still in the segments stands in for it, and
    // nothing beneath that seq is backfilled.
    if (dir != nullptr && dir->floor_unknown != 0 && lowest != 0) w = std::max(w, lowest - 1);
    out->window = 1;
    out->window_start = w;
  }
  if (window && w < s) {
    uint64_t from = w;
    bool walk = true;
    MarkPtr mark = mark_alloc();
    // Every condition is needed to trust the mark's complete_through: the certificate must start
    // no later than the window's first frame, this boot must have vouched for the segments, and no
    // hole may be recorded.
    if (has_cert && engine->boot_proof->segments_vouched.load() != 0 && !emit_hole_marker_exists(engine) &&
        cert <= w + 1 && mark && segment_mark_read(engine, mark.get()) == 0 && mark->complete_through > w) {
      // With w 100, s 500 and complete_through 400, only (400, 500] is walked. At 500 or more the
      // whole window is proven and the walk is skipped.
      uint64_t proven = std::min(mark->complete_through, s);
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "emit_hole_window_bounded",
                         "[recovery] emitter-hole check: frames (%llu, %llu] are proven by the emit certificate and "
                         "the segment mark (emit_through); checking only (%llu, %llu]\n",
                         (unsigned long long)w, (unsigned long long)proven, (unsigned long long)proven,
                         (unsigned long long)s);
      from = proven;
      walk = proven < s;
    }
    if (walk) {
      // The seqs that already hold some record are the only ones that may be partly written; the others are
      // written without a probe. A window that could not be built or read whole makes every seq suspect.
      uint64_t* window_bits = nullptr;
      engine_build_recovery_seg_seq_bits_window_from(engine, from + 1, from + 1, s, &window_bits);
      int all_suspect = window_bits == nullptr || engine->txn_lookup->recovery_bits.read_error != 0 ? 1 : 0;
      std::vector<uint8_t> fallback;
      if (window_bits == nullptr) {
        try {
          // One bit per seq rounded up, plus a spare byte: 20 seqs take 4 bytes. The bits carry no
          // information, as all_suspect is already 1 in this case.
          fallback.assign(size_t((s - from + 7) / 8 + 1), 0);
        } catch (...) {
          engine_free_recovery_seg_seq_bits(engine);
          if (err != nullptr && err_size != 0) snprintf(err, err_size, "out of memory checking the segment mark");
          return -1;
        }
      }
      // Bit (seq - from - 1) of the window's words is that bit of its bytes on this little-endian target.
      static_assert(std::endian::native == std::endian::little);
      const uint8_t* suspect = window_bits != nullptr ? reinterpret_cast<const uint8_t*>(window_bits) : fallback.data();
      auto t0 = std::chrono::steady_clock::now();
      EmitReport& rep = out->backfill;
      rep = EmitReport{};
      engine->boot_proof->emit_backfill_start.store(from + 1);
      engine_presence_pass_begin(engine);
      engine_query_emit_backfill(engine, from, s, suspect, all_suspect, has_cert ? 0 : 1, &rep);
      engine_presence_pass_end(engine);
      engine_free_recovery_seg_seq_bits(engine);
      free(window_bits);
      out->backfill_ran = 1;
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // A full table refuses the boot before any hole is recorded, because the WAL still holds the
      // frames and a restart with more segments can write them.
      if (rep.capacity_refused != 0) {
        uint32_t max_segments = dir != nullptr ? dir->max_segments : 0;
        ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "recovery_segment_table_full",
                           "[recovery] the %s must write the history of committed frames from seq %llu and the "
                           "query segment table is FULL (max_segments=%u). Refusing to start rather than record "
                           "committed history as lost: the WAL still holds every frame. Restart with a larger "
                           "max_segments (ceiling %u); history retention cannot run until the node starts\n",
                           "emitter-hole backfill", (unsigned long long)rep.first_capacity_seq, max_segments,
                           SEGMENT_TABLE_CEILING);
        if (err != nullptr && err_size != 0) {
          snprintf(err, err_size,
                   "the query segment table is full (max_segments=%u) and the %s must write committed history from "
                   "seq %llu; restart with a larger max_segments (nothing is lost, the WAL holds it)",
                   max_segments, "emitter-hole backfill", (unsigned long long)rep.first_capacity_seq);
        }
        return -1;
      }
      bool missing = rep.lowest_missing_seq != 0;
      // The report names no first failed seq: the walk's start is the lowest the failure can be.
      uint64_t first_failed = std::max<uint64_t>(rep.start_seq != 0 ? rep.start_seq : from + 1, from + 1);
      // Missing frames take precedence over failed writes. Either way the cap is the seq just
      // below the first doubtful one: a failure with from at 400 and no start_seq caps at 400.
      if (rep.failed != 0 && !missing) engine_emit_through_cap(engine, first_failed - 1);
      if (missing) engine_emit_through_cap(engine, rep.lowest_missing_seq - 1);
      const char* tail = rep.failed != 0 && !missing ? "; INCOMPLETE (a write failed or a slot would not read)"
                         : missing                   ? "; frames missing from the WAL"
                                                     : "";
      ledger_log_message(tail[0] != 0 ? LOG_LEVEL_ERROR : LOG_LEVEL_WARN, COMPONENT, "emit_hole_backfilled",
                         "[recovery] the query emitter had not written segment records from seq %llu (checkpoint at "
                         "%llu); re-walked %llu frame(s) from %llu out of the WAL: %llu record(s) written, %llu "
                         "already present%s in %.1f ms\n",
                         (unsigned long long)(rep.first_written_seq != 0 ? rep.first_written_seq : from + 1),
                         (unsigned long long)s, (unsigned long long)rep.frames_visited,
                         (unsigned long long)(rep.first_forward_seq != 0 ? rep.first_forward_seq : from + 1),
                         (unsigned long long)rep.records_written, (unsigned long long)rep.records_skipped, tail, ms);
    }
  }
  if (s > 0) {
    // u is the highest seq at or below the snapshot that the WAL can't supply: the window's start,
    // or the whole snapshot range when there is no window.
    uint64_t u = window && w < s ? w : s;
    uint64_t q = in->query_checkpoint_seq;
    uint64_t f = engine->boot_proof->install_floor.load();
    auto append = [&](uint64_t lo, uint64_t hi, const char* reason) -> int {
      // A hole that can't be recorded stops the boot, since going on would leave the gap unknown
      // to later starts.
      if (emit_hole_marker_append(engine, lo, hi, reason, err, err_size) != 0) return -1;
      out->holes_appended++;
      return 0;
    };
    // When neither the query checkpoint nor the install floor covers h, the hole includes h
    // itself, because its frame may be only partly written. With h 100, q 90, f 0 and u 150 the
    // hole is [100, 150]; with q 100 it is [101, 150].
    if (q < h && f < h && u >= h) {
      if (append(h, u, "the WAL no longer holds the frames") != 0) return -1;
    } else {
      uint64_t lo = std::max({h, q, f}) + 1;
      if (u >= lo && append(lo, u, "the WAL no longer holds the frames") != 0) return -1;
    }
    const EmitReport& rep = out->backfill;
    if (out->backfill_ran != 0 && rep.lowest_missing_seq != 0) {
      uint64_t lo = std::max(rep.lowest_missing_seq, f + 1);
      if (rep.highest_missing_seq >= lo && append(lo, rep.highest_missing_seq, "frames missing from the WAL") != 0) {
        return -1;
      }
    }
    if (out->backfill_ran != 0 && rep.failed != 0 && rep.lowest_missing_seq == 0) {
      // Without a reported start, the range begins at the window's start, which is at or below the
      // walk's, and runs to the snapshot, so it can't leave out a failed frame. The install floor
      // still trims it from below.
      uint64_t lo = std::max<uint64_t>(rep.start_seq != 0 ? rep.start_seq : out->window_start + 1, f + 1);
      uint64_t hi = s;
      if (hi >= lo &&
          append(lo, hi, "the backfill could not finish: a segment write was refused or a slot would not read") != 0) {
        return -1;
      }
    }
  }
  uint64_t start = 0;
  if (s > 0) {
    // The first seq whose records this boot can vouch for: just above the window's start, or just
    // above the snapshot when there was no window to walk.
    start = window && w < s ? w + 1 : s + 1;
  } else {
    start = std::max({in->replay_base + 1, oldest, purged_through + 1});
  }
  out->replay_start = start;
  // Looked up again after the appends above, so that holes recorded in this call also block the
  // extension.
  bool hole = emit_hole_marker_exists(engine);
  if (single && !hole) emit_cert_extend(engine, start);
  if (hole) {
    out->hole_present = 1;
    engine->boot_proof->emit_hole_present.store(1);
    engine_emit_hole_load(engine);
    // The certificate is read afresh, and a failed withdrawal refuses the boot: a certificate must
    // not stand beside a recorded hole.
    if (emit_cert_read(engine) != UINT64_MAX &&
        emit_cert_withdraw(engine, "a range with no segment records is recorded in emit_hole.marker") != 0) {
      if (err != nullptr && err_size != 0) {
        snprintf(err, err_size, "withdrawing the emit certificate over a recorded hole failed (%s)",
                 strerror(errno != 0 ? errno : EIO));
      }
      return -1;
    }
    engine->boot_proof->segments_vouched.store(0);
    char path[1024] = "emit_hole.marker";
    emit_hole_path(engine, path, sizeof path);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "segment_emit_hole_present",
                       "[recovery] POSTURE: %s records committed range(s) with no segment records that can no longer "
                       "be written. History, list and search are incomplete over them, and a dedup rebuild from "
                       "segments refuses while it exists (gauge obridb_segment_emit_hole_present=1)\n",
                       path);
  }
  return 0;
}

int recovery_segment_history(LedgerEngine* engine, const BootSegmentsInputs* in, BootSegmentsResult* out, char* err,
                             size_t err_size) {
  if (engine == nullptr || in == nullptr || out == nullptr) return -1;
  *out = BootSegmentsResult{};
  // The mark check is limited to a single lane. It must come before the backfill, which reads the
  // certificate and segments_vouched as the check left them. Both stages fill the same result,
  // which is cleared once, above.
  if (single_lane_open(engine) && recovery_segment_mark_check(engine, out, err, err_size) != 0) return -1;
  return recovery_emit_hole_backfill(engine, in, out, err, err_size);
}
