// The warm checkpoint mirror's feed (see ledger_warm_feed.h): committed frames of the live WAL's one lane, read
// through a cursor kept on the record between feeds, applied to the kept mirror serially or through the parallel
// window, with the mirror pruned every few seconds so that its identities stay within the budget.
// Invariant: the record's applied seq moves only over frames applied without a corrupt or rejected frame; any apply
// failure discards the mirror. The record is held out of its slot while the feed works on it, so a take on another
// thread finds the slot empty (and builds cold) rather than freeing a mirror in use.
// Called by the checkpoint worker (and tests) on the thread that runs the checkpoints.
#include "checkpoint/ledger_warm_feed.h"

#include <stdlib.h>

#include <algorithm>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_apply.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_pending_index.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "store/acct_store.h"
#include "store/ledger_partition_index.h"
#include "wal/wal.h"

namespace {

constexpr uint64_t FEED_PRUNE_INTERVAL_NS = 4999999999ULL;  // a prune when more than this passed since the last

uint64_t frame_seq_of(const WalFrameHeader* h) { return h->global_seq != 0 ? h->global_seq : h->batch_seq; }

// Drops a record the feed held: the mirror, its cursor, pool, window and directory. The gauge follows the slot (a
// checkpoint on another thread may have kept a mirror of its own meanwhile).
void feed_discard(LedgerEngine* live, CheckpointMirror* record) {
  checkpoint_warm_free(record);
  live->ckpt_gauges.warm_mirror_kept.store(live->warm->slot.load() != nullptr ? 1 : 0);
}

void discard_with_line(LedgerEngine* live, CheckpointMirror* record, uint64_t seq, const char* what,
                       const char* status) {
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_discarded",
                     "[checkpoint] warm mirror feed: frame %llu was %s (%s); the mirror is discarded and the next "
                     "checkpoint builds cold\n",
                     (unsigned long long)seq, what, status);
  feed_discard(live, record);
}

const char* first_failure_name(const MirrorApplyContext& ctx) {
  return ctx.failed_frames != 0 ? ledger_status_str(uint32_t(ctx.first_failure_status)) : "-";
}

// Puts the record back into the empty slot; when a checkpoint kept another mirror meanwhile, that one is newer and
// this one is dropped.
void feed_return(LedgerEngine* live, CheckpointMirror* record) {
  CheckpointMirror* expected = nullptr;
  if (live->warm->slot.compare_exchange_strong(expected, record)) return;
  ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_warm_discarded",
                     "[checkpoint] warm mirror at seq %llu (published %llu) discarded (a checkpoint kept another "
                     "mirror during the feed; published snapshot at %llu)\n",
                     (unsigned long long)record->applied_seq, (unsigned long long)record->published_seq,
                     (unsigned long long)live->ckpt.snapshot_index.load());
  feed_discard(live, record);
}

}  // namespace

bool checkpoint_par_ready(ParallelApplyPool** pool, uint32_t* pool_threads, ParallelApplyWindow** window,
                         uint32_t threads) {
  if (threads <= 1) {
    // Serial by setting: nothing kept idle.
    mirror_par_pool_destroy(*pool);
    *pool = nullptr;
    *pool_threads = 0;
    mirror_par_window_destroy(*window);
    *window = nullptr;
    return false;
  }
  if (*pool != nullptr && *pool_threads != threads) {
    mirror_par_pool_destroy(*pool);
    *pool = nullptr;
    *pool_threads = 0;
  }
  if (*pool == nullptr) {
    *pool = mirror_par_pool_create(threads);
    if (*pool == nullptr) return false;
    *pool_threads = threads;
  }
  if (*window == nullptr) *window = mirror_par_window_create();
  return *window != nullptr;
}

uint64_t checkpoint_mirror_identity_budget(const LedgerEngine* mirror) {
  if (mirror == nullptr) return 1;
  const PartitionIndex& index = mirror->partition_index;
  uint64_t budget = uint64_t(index.partition_count) * uint64_t(index.slot_cap) * CHECKPOINT_IDENTITY_BUDGET_PCT / 100;
  return std::max<uint64_t>(budget, 1);
}

int checkpoint_warm_par_take(ParallelApplyWindow* window, LedgerEngine* mirror, MirrorApplyContext* context,
                             const WalFrameHeader* header, uint8_t* payload, uint32_t length) {
  if (window == nullptr || mirror == nullptr || context == nullptr || header == nullptr) return 0;
  uint64_t seq = frame_seq_of(header);
  if (seq == 0 || seq > context->target_seq || context->budget_reached != 0) return 0;
  // Metadata and configuration frames change what the records depend on: they always apply serially.
  if (header->frame_type != WAL_FRAME_TYPE_DATA) return 0;
  if (context->identity_budget != 0 &&
      (context->resident_estimate == 0 || context->resident_estimate + header->count > context->identity_budget)) {
    return 0;  // the serial apply re-reads the real count and decides
  }
  uint64_t limit = 0;
  pc_hold_limit(mirror, &limit, nullptr);
  int64_t hold_room = -1;
  if (limit != 0) {
    uint64_t holds = mirror->pending.published_count.load();
    hold_room = holds >= limit ? 0 : int64_t(limit - holds);
  }
  int rc = mirror_par_window_add(window, mirror, header, payload, length, seq, mirror->published_batch_seq.load(),
                                 hold_room);
  if (rc == -1) return -1;
  if (rc != 1) return 0;
  context->resident_estimate += header->count;
  return 1;
}

int64_t checkpoint_par_run(ParallelApplyPool* pool, ParallelApplyWindow* window, MirrorApplyContext* context,
                           CheckpointMirror* record) {
  if (context == nullptr) return 0;
  uint32_t frames = window != nullptr ? mirror_par_window_frames(window) : 0;
  if (frames == 0) return 0;
  LedgerEngine* mirror = context->mirror;
  partition_index_grow_pending(&mirror->partition_index);
  uint64_t error_seq = 0;
  LedgerStatus status = mirror_par_window_run(pool, window, mirror, &error_seq);
  if (status != OK) {
    if (context->failed_frames == 0) {
      context->first_failure_status = int32_t(status);
      context->first_failure_seq = error_seq;
      context->first_failure_frame_type = WAL_FRAME_TYPE_DATA;
      context->first_failure_resident = engine_partition_live_total(mirror);
    }
    context->failed_frames++;
    mirror_par_window_reset(window);
    return -1;
  }
  // The workers marked nothing: the frames are marked applied here, in frame order, as the serial apply marks them.
  for (uint32_t i = 0; i < frames; i++) {
    const ParallelApplyFrame* f = mirror_par_window_frame(window, i);
    uint64_t seq = f->frame_seq;
    engine_publish_batch_seq(mirror, seq);
    engine_apply_mark_applied(mirror, seq);
    context->applied_frames++;
    context->last_term = f->header.term;
    context->highest_seq = std::max(context->highest_seq, seq);
    if (f->header.lane < MIRROR_APPLY_LANES) {
      uint64_t& lane_high = context->lane_highest_batch_seq[f->header.lane];
      lane_high = std::max(lane_high, f->header.batch_seq);
    }
    if (record != nullptr) {
      record->applied_seq = seq;
      record->applied_term = f->header.term;
    }
  }
  partition_index_grow_pending(&mirror->partition_index);
  mirror_par_window_reset(window);
  return frames;
}

int checkpoint_warm_par_flush(LedgerEngine* live, CheckpointMirror* record, MirrorApplyContext* context) {
  if (record == nullptr || context == nullptr) return 0;
  int64_t frames = checkpoint_par_run(record->pool, record->window, context, record);
  if (frames < 0) return -1;
  if (live != nullptr && frames > 0) {
    live->warm->par_frames_total.fetch_add(uint64_t(frames));
    live->warm->par_windows_total.fetch_add(1);
  }
  return 0;
}

int64_t ledger_checkpoint_warm_feed(LedgerEngine* live, uint64_t n) {
  if (live == nullptr) return 0;
  uint64_t started = ledger_mono_ns();
  WalState* wal = live->wal;
  if (live->config.checkpoint_warm_mirror == 0 || live->config.checkpoint_warm_feed == 0 || wal == nullptr ||
      wal_lane_count(wal) != 1 || live->warm->slot.load() == nullptr) {
    return 0;
  }
  CheckpointMirror* r = checkpoint_warm_take(live, live->write.install_generation.load(), 0);
  if (r == nullptr) {
    return live->warm->slot.load() == nullptr && live->ckpt_gauges.warm_mirror_kept.load() == 0 ? -1 : 0;
  }

  uint64_t target = 0, target_term = 0;
  checkpoint_pick_target(live, &target, &target_term);
  if (n > 0 && target > r->applied_seq && target - r->applied_seq > n) target = r->applied_seq + n;
  if (target <= r->applied_seq) {
    feed_return(live, r);
    return 0;
  }
  LedgerEngine* mirror = r->engine;

  uint64_t acct_sig = acct_store_signature(live->acct_store);
  if (acct_sig != r->acct_store_sig) {
    if (checkpoint_mirror_merge_accounts(mirror, live) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_discarded",
                         "[checkpoint] warm mirror feed: merging new accounts failed; the mirror is discarded and the "
                         "next checkpoint builds cold\n");
      feed_discard(live, r);
      return -1;
    }
    r->acct_store_sig = acct_sig;
  }

  MirrorApplyContext ctx{};
  ctx.mirror = mirror;
  ctx.target_seq = target;
  ctx.highest_seq = r->applied_seq;
  ctx.last_term = r->applied_term;
  ctx.identity_budget = checkpoint_mirror_identity_budget(mirror);
  ctx.resident_estimate = std::max<uint64_t>(engine_partition_live_total(mirror), 1);

  bool parallel =
      checkpoint_par_ready(&r->pool, &r->pool_threads, &r->window, live->config.checkpoint_warm_apply_threads);
  ParallelApplyWindow* window = parallel ? r->window : nullptr;

  uint64_t fetch_ns = 0;
  bool discarded = false;
  for (uint64_t p = r->applied_seq + 1; p <= target; p++) {
    WalFrameHeader header{};
    uint8_t* payload = nullptr;
    uint32_t length = 0;
    uint64_t read_start = ledger_mono_ns();
    int read = checkpoint_lane_read(wal, &r->reader, p, &header, &payload, &length);
    fetch_ns += ledger_mono_ns() - read_start;
    if (read != 0) break;  // no longer in the WAL: the frames so far count
    if (window != nullptr) {
      int offered = checkpoint_warm_par_take(window, mirror, &ctx, &header, payload, length);
      if (offered == 1) continue;  // the window owns the payload now
      if (checkpoint_warm_par_flush(live, r, &ctx) != 0) {
        free(payload);
        discard_with_line(live, r, ctx.first_failure_seq, "rejected", first_failure_name(ctx));
        discarded = true;
        break;
      }
      if (offered == -1 && checkpoint_warm_par_take(window, mirror, &ctx, &header, payload, length) == 1) continue;
    }
    checkpoint_mirror_apply_frame(&header, payload, length, &ctx);
    free(payload);
    if (ctx.budget_reached != 0) break;
    if (ctx.corrupt_frames != 0 || ctx.failed_frames != 0) {
      discard_with_line(live, r, p, ctx.corrupt_frames != 0 ? "corrupt" : "rejected", first_failure_name(ctx));
      discarded = true;
      break;
    }
    r->applied_seq = p;
    r->applied_term = header.term;
  }
  if (!discarded && window != nullptr && checkpoint_warm_par_flush(live, r, &ctx) != 0) {
    discard_with_line(live, r, ctx.first_failure_seq, "rejected", first_failure_name(ctx));
    discarded = true;
  }
  live->warm->feed_fetch_ns.fetch_add(fetch_ns);
  if (discarded) {
    live->warm->feed_ns.fetch_add(ledger_mono_ns() - started);
    return -1;
  }

  uint64_t applied = ctx.applied_frames;
  if (applied != 0) {
    r->lane_seqs[0] = r->applied_seq;
    r->lane_segment_ids[0] = wal_segment_id_for_seq_lane(wal, 0, r->applied_seq);
    r->applied_segment_id = wal_segment_id_for_seq(wal, r->applied_seq);
    live->warm->fed_frames_total.fetch_add(applied);
  }
  live->warm->mirror_applied_seq.store(r->applied_seq);
  uint64_t now = ledger_mono_ns();
  if (now - r->last_prune_ns > FEED_PRUNE_INTERVAL_NS || ctx.budget_reached != 0) {
    CheckpointPruneBounds bounds = checkpoint_prune_bounds_live(live);
    uint64_t floor_pruned = 0, tier_pruned = 0, withheld = 0, floor_done = 0, tier_done = 0;
    uint32_t threads = 0;
    (void)checkpoint_mirror_prune_at(mirror, live, r->applied_seq, &bounds, &floor_pruned, &tier_pruned, &withheld,
                                     &threads, &floor_done, &tier_done);
    uint64_t pruned_at = ledger_mono_ns();
    live->warm->feed_prune_ns.fetch_add(pruned_at - now);
    r->last_prune_ns = pruned_at;
  }
  feed_return(live, r);
  live->warm->feed_ns.fetch_add(ledger_mono_ns() - started);
  return int64_t(applied);
}
