// Test hooks of the checkpoint mirror (see ledger_ckpt_test_hooks.h).
#include "checkpoint/ledger_ckpt_test_hooks.h"

#include <string.h>

#include <algorithm>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_apply.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_start.h"
#include "wal/wal.h"

namespace {

// Replays the committed frames from..to into the mirror: the last seq it stands at, or 0 when a frame failed.
uint64_t replay_into(LedgerEngine* live, LedgerEngine* mirror, uint64_t from, uint64_t to) {
  // highest_seq starts at from, so a replay that applies no frame still reports from rather than
  // 0.
  MirrorApplyContext ctx{};
  ctx.mirror = mirror;
  ctx.target_seq = to;
  ctx.highest_seq = from;
  wal_replay_from_lanes_readonly(live->wal, nullptr, nullptr, from, 0, to, checkpoint_mirror_apply_frame, &ctx);
  // One corrupt or failed frame voids the whole replay, even if later frames were applied, so a
  // mirror with a missing change is not reported as standing at a seq.
  if (ctx.corrupt_frames != 0 || ctx.failed_frames != 0) return 0;
  return std::max(ctx.highest_seq, from);
}

// Prunes with bounds computed from the live engine at the time of the call; the counters are
// required outputs that nothing here reads.
void prune_at(LedgerEngine* live, LedgerEngine* mirror, uint64_t seq) {
  CheckpointPruneBounds bounds = checkpoint_prune_bounds_live(live);
  uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
  uint32_t threads = 0;
  checkpoint_mirror_prune_at(mirror, live, seq, &bounds, &a, &b, &c, &threads, &d, &e);
}

}  // namespace

LedgerEngine* engine_ckpt_test_mirror_build(LedgerEngine* live, uint64_t seq, char* dir, size_t dir_size,
                                            uint64_t* out_seq) {
  if (out_seq != nullptr) *out_seq = 0;
  if (live == nullptr || dir == nullptr || dir_size == 0) return nullptr;
  dir[0] = 0;
  LedgerEngine* mirror = nullptr;
  if (checkpoint_mirror_open(live, &mirror, dir, dir_size, nullptr) != 0) return nullptr;
  uint64_t base = 0, term = 0, pidx_seq = 0, coverage = 0;
  const char* stage = nullptr;
  CheckpointLanes lanes{};
  bool seeded =
      checkpoint_seed_mirror_from_live(mirror, live, &base, &term, &lanes, &pidx_seq, &coverage, &stage, nullptr) == 0;
  // With base 120 and seq 100 the mirror stays at 120, since replay only moves forward; with base
  // 80 it is replayed towards 100.
  uint64_t at = !seeded ? 0 : base >= seq ? base : replay_into(live, mirror, base, seq);
  // For seq 0 the base is always high enough, so at 0 is then a valid position and not a failed
  // replay.
  if (!seeded || (at == 0 && seq != 0)) {
    engine_ckpt_test_mirror_free(mirror, dir);
    dir[0] = 0;
    return nullptr;
  }
  if (out_seq != nullptr) *out_seq = at;
  return mirror;
}

int engine_ckpt_test_mirror_advance(LedgerEngine* live, LedgerEngine* mirror, uint64_t from, uint64_t to) {
  // The null test on the WAL comes before wal_lane_count, which is called with that pointer.
  if (live == nullptr || mirror == nullptr || live->wal == nullptr || wal_lane_count(live->wal) != 1) return -1;
  if (to < from) return -1;
  if (to == from) return 0;
  // A replay that ends short of to also fails here, before the prune, so the mirror is not pruned
  // at a seq it never reached.
  if (replay_into(live, mirror, from, to) != to) return -1;
  prune_at(live, mirror, to);
  return 0;
}

void engine_ckpt_test_mirror_free(LedgerEngine* mirror, const char* dir) {
  if (mirror != nullptr) {
    // The engine is shut down before it is deleted, and its directory is removed last.
    checkpoint_mirror_engine_shutdown(mirror);
    delete mirror;
  }
  if (dir != nullptr && dir[0] != 0) (void)checkpoint_mirror_remove_tree(dir);
}

uint64_t engine_ckpt_test_warm_digest(LedgerEngine* live, MirrorStateDigest* out) {
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (live == nullptr) return 0;
  // Taking the pointer out of the slot gives this call sole use of the mirror; another exchange in
  // the meantime finds null and gives up.
  CheckpointMirror* r = live->warm->slot.exchange(nullptr);
  if (r == nullptr) return 0;
  prune_at(live, r->engine, r->applied_seq);
  if (out != nullptr) mirror_state_digest_above_keep(r->engine, out, MIRROR_NO_KEEP_FLOOR, nullptr, nullptr);
  // The seq is read before the mirror goes back, because after the store another thread may take
  // it.
  uint64_t seq = r->applied_seq;
  live->warm->slot.store(r);
  return seq;
}

int engine_ckpt_test_warm_vs_live(LedgerEngine* live, MirrorVsLive* out) {
  if (live == nullptr) return -1;
  CheckpointMirror* r = live->warm->slot.exchange(nullptr);
  if (r == nullptr) return -1;
  int rc = mirror_audit_vs_live(live, r->engine, r->applied_seq, out);
  // The mirror is put back whatever the audit returned.
  live->warm->slot.store(r);
  return rc;
}
