// The warm mirror's feed: a kept mirror fed while the live node takes writes reaches the live state at the same
// seq, serially and through the parallel window; a step stops at n frames; nothing is done when feeding is off,
// the log has several lanes or no mirror is kept; a rejected frame or a stale record discards the mirror (line,
// slot, gauge, directory); the WAL cursor is kept between feeds and reopened when the log's layout moved.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_ckpt_runtime.h"
#include "checkpoint/ledger_mirror_apply.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "checkpoint/ledger_warm_feed.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_fingerprint.h"
#include "foundation/ledger_log.h"
#include "support/node_api.h"
#include "support/snapshot_test_support.h"

namespace {

// A failed stat reads as false, so a removed directory, a missing path and a plain file all answer
// the same.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The term is dropped; the tests work out expected frame counts from this seq. With writes running
// the answer can be out of date at once, so exact comparisons are made only while the live node is
// quiet.
uint64_t target_of(LedgerEngine* live) {
  uint64_t seq = 0, term = 0;
  checkpoint_pick_target(live, &seq, &term);
  return seq;
}

// A live node whose log goes to a file of its own, unthrottled (the feed's lines are WARN and INFO), and the mirrors
// it keeps.
struct FeedRig {
  snaptest::TransferEngine live;
  FILE* log = tmpfile();
  // The rig's own copy, so a test can still look for the directory after the feed has discarded
  // the record.
  std::string path;  // the kept mirror's directory

  explicit FeedRig(const xfertest::EngineOptions& options = xfertest::EngineOptions()) : live(options) {
    // The plain format lets the tests search the log for whole sentences.
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_set_output(log);
    ledger_log_throttle_set_window_ns(0);  // every discard line is seen
  }
  // The order matters. The mirror is released while the live engine still exists, because members
  // are destroyed only after this body. Logging goes back to stderr before the file is closed, so
  // the engine's own shutdown never writes to a closed FILE. The throttle window is process-wide
  // state and is set back to one second for later tests.
  ~FeedRig() {
    engine_checkpoint_warm_release(live.e());
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_set_output(stderr);
    waltest::quiet_logs();
    fclose(log);
  }
  LedgerEngine* e() { return live.e(); }
  // Null when no mirror is kept. A discard empties the slot, so a pointer taken earlier must not
  // be used after a feed that returned -1 or after a release; load it again instead.
  CheckpointMirror* record() { return e()->warm->slot.load(); }
  // Returns the number of frames applied, 0 when there was nothing to do, and -1 when the mirror
  // was discarded. An n of 0 means no bound.
  int64_t feed(uint64_t n) { return ledger_checkpoint_warm_feed(e(), n); }

  // The "checkpoint_warm_discarded" lines logged so far.
  std::vector<std::string> discards() { return snaptest::logged_lines(log, "checkpoint_warm_discarded"); }
  LedgerEngine* open_mirror(std::string* dir) { return snaptest::open_empty_mirror(e(), dir); }
  // Keeps `m` as the warm mirror at applied seq `seq`, tied to the published pair as it stands.
  void keep(LedgerEngine* m, uint64_t seq, uint64_t term) {
    // The snapshot index and the install generation are read at this moment, and a later change of
    // either makes the record stale. The path member must already name the directory of the
    // mirror, since it is what gets recorded.
    checkpoint_warm_keep(e(), m, path.c_str(), seq, term, e()->ckpt.snapshot_index.load(),
                         e()->write.install_generation.load(), nullptr, 0, ledger_mono_ns());
  }
  // Publishes a snapshot of the load so far and keeps a mirror seeded from it, as a checkpoint leaves one.
  void keep_seeded() {
    uint64_t seq = 0;
    ASSERT_EQ(ledger_write_state_snapshot(e(), &seq), SNAPSHOT_WRITTEN);
    LedgerEngine* m = open_mirror(&path);
    uint64_t base = 0, term = 0, pidx_seq = 0, coverage = 0;
    CheckpointLanes lanes{};
    const char* stage = nullptr;
    ASSERT_EQ(checkpoint_seed_mirror_from_live(m, e(), &base, &term, &lanes, &pidx_seq, &coverage, &stage, nullptr), 0)
        << stage;
    // This holds only if nothing is written between the snapshot and the seeding, so the helper
    // must run before a test starts its writer thread. Tests then count fed frames from this seq.
    ASSERT_EQ(base, seq);
    keep(m, base, term);
    ASSERT_NE(record(), nullptr);
  }
  // The mirror's state against the live node's, both standing at the same seq.
  void expect_same_state(const char* what) {
    // Call this only when no writer is running: the target, the fingerprints and the holds are
    // read one after another, and a write in between would make equal states look different.
    ASSERT_NE(record(), nullptr) << what;
    LedgerEngine* m = record()->engine;
    EXPECT_EQ(record()->applied_seq, target_of(e())) << what;
    // The record's seq is the feed's own count, while these two are kept inside the mirror engine.
    // Comparing all three catches a feed that moves its record forward without the engine having
    // followed.
    EXPECT_EQ(m->applied.applied_seq.load(), record()->applied_seq) << what << ": every frame marked applied";
    EXPECT_EQ(m->published_batch_seq.load(), record()->applied_seq) << what;
    EXPECT_EQ(engine_state_fingerprint(m), engine_state_fingerprint(e())) << what;
    EXPECT_TRUE(snaptest::holds_of(m) == snaptest::holds_of(e())) << what;
  }
};

TEST(CheckpointWarmFeed, AMirrorFedWhileTheLiveNodeWritesReachesItsState) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("checkpoint_warm_apply_threads " + std::to_string(threads));
    FeedRig rig;
    // Set before the first feed, because the kept record's worker pool is expected to match it: no
    // pool for 1, a pool of four threads for 4.
    rig.e()->config.checkpoint_warm_apply_threads = threads;
    snaptest::setup_registry(rig.live);
    snaptest::write_load(rig.live, 5, 30, nullptr);
    rig.keep_seeded();
    uint64_t base = rig.record()->applied_seq;
    // A new account (a metadata frame, applied serially, and an account the mirror must merge) and its transfers.
    uint64_t ts = engine_hlc_now(rig.e());
    // Account 30 is committed after the mirror was seeded, so the mirror can learn of it only
    // through the feed. It must be applied before the five transfers that credit it.
    snaptest::commit_meta(rig.live, META_KIND_ACCOUNT_CREATE,
                          snaptest::account_body(30, xfertest::LEDGER, 0, INT64_MIN / 2, ts));
    for (int i = 0; i < 5; i++) {
      TransferRequest t = xfertest::req("to-30-" + std::to_string(i), 1, 30, 10 + i);
      TransferResult result{};
      ASSERT_EQ(engine_transfer(rig.e(), &t, &result), OK);
    }

    std::atomic<bool> finished{false};
    // The flag is stored after the last write, so the loop below keeps feeding for as long as the
    // load runs.
    std::thread writer([&] {
      snaptest::write_load(rig.live, 17, 400, nullptr);
      finished.store(true);
    });
    int64_t fed = 0;
    uint64_t feeds_during_writes = 0;
    // Small steps of at most 64 frames make many feeds overlap the writes. The iteration bound
    // ends the loop even if the writer never finishes; it is not a count the test expects to
    // reach.
    for (uint64_t i = 0; i < 1000000 && !finished.load(); i++) {
      int64_t got = rig.feed(64);
      ASSERT_GE(got, 0);
      ASSERT_LE(got, 64);
      fed += got;
      if (got > 0) feeds_during_writes++;
    }
    writer.join();
    EXPECT_GT(feeds_during_writes, 0u) << "the feed ran beside the writes";
    // With the writer joined the target stands still, so feeding until a step returns 0 brings the
    // mirror to the live seq. The loop is bounded too, and the state check after it fails if the
    // mirror stopped short.
    for (int i = 0; i < 10000; i++) {
      int64_t got = rig.feed(4096);
      ASSERT_GE(got, 0);
      if (got == 0) break;
      fed += got;
    }
    rig.expect_same_state("fed to the live seq");
    LedgerEngine* e = rig.e();
    CheckpointMirror* r = rig.record();
    EXPECT_EQ(uint64_t(fed), r->applied_seq - base) << "every frame above the seed counted once";
    EXPECT_EQ(e->warm->fed_frames_total.load(), uint64_t(fed));
    EXPECT_EQ(e->warm->mirror_applied_seq.load(), r->applied_seq);
    EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 1u);
    // The log has a single lane, so the seq of lane 0 and the overall applied seq are the same
    // number.
    EXPECT_EQ(r->lane_seqs[0], r->applied_seq);
    EXPECT_EQ(r->applied_segment_id, wal_segment_id_for_seq(rig.live.w(), r->applied_seq));
    EXPECT_GT(e->warm->feed_ns.load(), 0u);
    EXPECT_GT(e->warm->feed_fetch_ns.load(), 0u);
    EXPECT_TRUE(rig.discards().empty());
    if (threads > 1) {
      EXPECT_GT(e->warm->par_windows_total.load(), 0u);
      // If every window held one frame the two counters would be equal, for example 10 and 10. A
      // larger frame count proves that at least one window held two or more.
      EXPECT_GT(e->warm->par_frames_total.load(), e->warm->par_windows_total.load()) << "windows gather frames";
      // The account creation above guarantees the difference: it counts as a fed frame but never
      // enters a window.
      EXPECT_LT(e->warm->par_frames_total.load(), uint64_t(fed)) << "registry frames apply serially";
      EXPECT_NE(r->pool, nullptr);
      EXPECT_EQ(r->pool_threads, threads);
    } else {
      EXPECT_EQ(e->warm->par_windows_total.load(), 0u);
      EXPECT_EQ(e->warm->par_frames_total.load(), 0u);
      EXPECT_EQ(r->pool, nullptr);
    }
  }
}

TEST(CheckpointWarmFeed, NBoundsAStep) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("checkpoint_warm_apply_threads " + std::to_string(threads));
    FeedRig rig;
    rig.e()->config.checkpoint_warm_apply_threads = threads;
    snaptest::setup_registry(rig.live);
    snaptest::write_load(rig.live, 3, 10, nullptr);
    rig.keep_seeded();
    uint64_t base = rig.record()->applied_seq;
    snaptest::write_load(rig.live, 4, 60, nullptr);
    uint64_t target = target_of(rig.e());
    // Leaves frames over after the step of five, so the unbounded step that follows has real work
    // to do.
    ASSERT_GT(target, base + 10);
    EXPECT_EQ(rig.feed(5), 5);
    EXPECT_EQ(rig.record()->applied_seq, base + 5);
    EXPECT_EQ(rig.e()->warm->mirror_applied_seq.load(), base + 5);
    // With a target of base + 60, for example, the first step leaves the mirror at base + 5 and
    // this one returns 55.
    EXPECT_EQ(rig.feed(0), int64_t(target - base - 5)) << "n = 0: no bound";
    EXPECT_EQ(rig.feed(0), 0) << "nothing above the target";
    rig.expect_same_state("after the bounded steps");
  }
}

// The mirror is pruned at its applied seq when five seconds passed since its last prune, or when the identity
// budget (half the mirror index's slot capacity) bounded the step.
TEST(CheckpointWarmFeed, TheMirrorIsPrunedOnTimeOrWhenTheBudgetBoundsAStep) {
  FeedRig rig;
  snaptest::setup_registry(rig.live);
  snaptest::write_load(rig.live, 6, 10, nullptr);
  rig.keep_seeded();
  snaptest::write_load(rig.live, 7, 80, nullptr);
  // The pointer stays valid across the feeds of this test because none of them discards the
  // mirror.
  CheckpointMirror* r = rig.record();
  ASSERT_EQ(rig.feed(1), 1);
  uint64_t first_prune = r->last_prune_ns;
  EXPECT_NE(first_prune, 0u) << "the first feed prunes";
  ASSERT_EQ(rig.feed(1), 1);
  EXPECT_EQ(r->last_prune_ns, first_prune) << "within five seconds of the last prune";
  // Moving the stored time back by five seconds stands in for waiting. Whatever time passed since
  // the first prune only adds to the interval, so the next feed is due to prune.
  r->last_prune_ns -= 5000000000ULL;
  ASSERT_EQ(rig.feed(1), 1);
  EXPECT_GT(r->last_prune_ns, first_prune) << "five seconds passed";

  // A budget a few identities above the mirror's resident count stops the step early.
  LedgerEngine* m = r->engine;
  uint64_t resident = engine_partition_live_total(m);
  uint32_t partitions = m->partition_index.partition_count;
  // The budget is partitions * slot_cap / 2, so this solves for a budget just above the resident
  // count; the + 1 makes up for the truncating division. With 60 residents and 16 partitions,
  // slot_cap is 64 * 2 / 16 + 1 = 9 and the budget is 72, between 64 and the limit of 80 checked
  // below.
  m->partition_index.slot_cap = uint32_t((resident + 4) * 2 / partitions + 1);
  uint64_t budget = checkpoint_mirror_identity_budget(m);
  EXPECT_EQ(budget, uint64_t(partitions) * m->partition_index.slot_cap / 2) << "half the slot capacity";
  ASSERT_LT(budget, resident + 4 + partitions);
  uint64_t before = r->applied_seq;
  uint64_t target = target_of(rig.e());
  uint64_t last_prune = r->last_prune_ns;
  // No frame bound is given, so only the identity budget can stop this step before the target.
  int64_t got = rig.feed(0);
  ASSERT_GE(got, 0);
  EXPECT_LT(r->applied_seq, target) << "the budget bounded the step";
  EXPECT_LE(engine_partition_live_total(m), budget);
  EXPECT_EQ(r->applied_seq, before + uint64_t(got));
  // The previous prune was moments ago, so the five-second rule cannot explain a newer time; the
  // budget must have caused it.
  EXPECT_GT(r->last_prune_ns, last_prune) << "a bounded step prunes at once";
  EXPECT_EQ(m->applied.applied_seq.load(), r->applied_seq);
  EXPECT_TRUE(rig.discards().empty()) << "a bounded step is no failure";
}

TEST(CheckpointWarmFeed, NothingIsDoneWhenFeedingIsOffOrNoMirrorIsKept) {
  // The changes are plain function pointers, which only lambdas without captures convert to, so
  // each gets the rig as an argument.
  struct Case {
    const char* what;
    void (*change)(FeedRig& rig);
  } cases[] = {
      {"checkpoint_warm_feed off", [](FeedRig& rig) { rig.e()->config.checkpoint_warm_feed = 0; }},
      {"checkpoint_warm_mirror off", [](FeedRig& rig) { rig.e()->config.checkpoint_warm_mirror = 0; }},
      {"no mirror kept", [](FeedRig& rig) { engine_checkpoint_warm_release(rig.e()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FeedRig rig;
    snaptest::setup_registry(rig.live);
    snaptest::write_load(rig.live, 8, 10, nullptr);
    rig.keep_seeded();
    CheckpointMirror* kept = rig.record();
    uint64_t base = kept->applied_seq;
    uint64_t fingerprint = engine_state_fingerprint(kept->engine);
    snaptest::write_load(rig.live, 9, 20, nullptr);
    // Frames are waiting above the mirror, so a feed that returns 0 was held back by the changed
    // condition and not by a lack of work.
    ASSERT_GT(target_of(rig.e()), base);
    c.change(rig);
    // Read again after the change, because the release case empties the slot and leaves the
    // earlier pointer dangling. For that case this is null and the checks on the record are
    // skipped.
    CheckpointMirror* before = rig.record();
    EXPECT_EQ(rig.feed(100), 0);
    EXPECT_EQ(rig.record(), before) << "the slot is left as it was";
    if (before != nullptr) {
      EXPECT_EQ(before->applied_seq, base);
      EXPECT_EQ(engine_state_fingerprint(before->engine), fingerprint);
      EXPECT_TRUE(is_dir(rig.path));
    }
    EXPECT_EQ(rig.e()->warm->fed_frames_total.load(), 0u);
    EXPECT_TRUE(rig.discards().empty());
  }

  // A mirror standing at the target: nothing to apply, nothing pruned, the record stays.
  FeedRig rig;
  snaptest::setup_registry(rig.live);
  snaptest::write_load(rig.live, 10, 10, nullptr);
  rig.keep_seeded();
  ASSERT_EQ(rig.record()->applied_seq, target_of(rig.e()));
  EXPECT_EQ(rig.feed(100), 0);
  EXPECT_NE(rig.record(), nullptr);
  // A first feed with work to do prunes, as the prune test shows, so a prune time of 0 means the
  // step ended before reaching that stage.
  EXPECT_EQ(rig.e()->warm->feed_prune_ns.load(), 0u);
}

TEST(CheckpointWarmFeed, ALogOfSeveralLanesIsNotFed) {
  xfertest::EngineOptions options;
  options.lanes = 2;
  FeedRig rig(options);
  snaptest::setup_registry(rig.live);
  // The mirror is left empty and merely claims seq 1. That is enough here: the target lies above
  // 1, so a feed that ignored the lane count would have frames to read and would open the reader.
  LedgerEngine* m = rig.open_mirror(&rig.path);
  rig.keep(m, 1, 1);
  ASSERT_GT(target_of(rig.e()), 1u);
  EXPECT_EQ(rig.feed(100), 0);
  ASSERT_NE(rig.record(), nullptr);
  EXPECT_EQ(rig.record()->applied_seq, 1u);
  EXPECT_FALSE(rig.record()->reader.open) << "the log was not read";
  EXPECT_TRUE(rig.discards().empty());
}

// The window takes a data frame within the target and the identity budget; everything else applies serially.
TEST(CheckpointWarmParTake, OnlyDataFramesWithinTheTargetAndTheBudgetJoinTheWindow) {
  FeedRig rig;
  snaptest::setup_registry(rig.live);
  snaptest::write_load(rig.live, 30, 10, nullptr);
  std::vector<waltest::Frame> frames = waltest::read_lane(rig.live.w(), 0, true).frames;
  // Both point into the frames vector, which must stay unchanged while the cases use them.
  const waltest::Frame* data = nullptr;
  const waltest::Frame* meta = nullptr;
  for (const waltest::Frame& f : frames) {
    if (f.header.frame_type == WAL_FRAME_TYPE_DATA && data == nullptr) data = &f;
    if (f.header.frame_type == WAL_FRAME_TYPE_METADATA && meta == nullptr) meta = &f;
  }
  ASSERT_NE(data, nullptr);
  ASSERT_NE(meta, nullptr);
  uint64_t seq = data->header.batch_seq;
  // The two cases at the edge of the budget need a frame that adds identities; with a count of 0
  // the estimate could not cross the limit.
  ASSERT_GT(data->header.count, 0u);

  // Each change edits a copy of the header and a context that starts out acceptable, so one
  // condition decides each refusal. The edge cases solve for the estimate: with a budget of 1000
  // and a count of 3, an estimate of 998 would reach 1001 and is refused, while 997 reaches
  // exactly 1000 and is taken.
  struct Case {
    const char* what;
    const waltest::Frame* frame;
    void (*change)(WalFrameHeader* h, MirrorApplyContext* ctx);
    int expected;
  } cases[] = {
      {"a data frame within the target and the budget", data, [](WalFrameHeader*, MirrorApplyContext*) {}, 1},
      {"no budget", data, [](WalFrameHeader*, MirrorApplyContext* ctx) { ctx->identity_budget = 0; }, 1},
      {"a metadata frame", meta, [](WalFrameHeader*, MirrorApplyContext*) {}, 0},
      {"seq 0", data, [](WalFrameHeader* h, MirrorApplyContext*) { h->global_seq = h->batch_seq = 0; }, 0},
      {"above the target", data, [](WalFrameHeader* h, MirrorApplyContext* ctx) { ctx->target_seq = h->batch_seq - 1; },
       0},
      {"the range is bounded", data, [](WalFrameHeader*, MirrorApplyContext* ctx) { ctx->budget_reached = 1; }, 0},
      {"no resident estimate yet", data, [](WalFrameHeader*, MirrorApplyContext* ctx) { ctx->resident_estimate = 0; },
       0},
      {"past the budget", data,
       [](WalFrameHeader* h, MirrorApplyContext* ctx) { ctx->resident_estimate = ctx->identity_budget - h->count + 1; },
       0},
      {"exactly at the budget", data,
       [](WalFrameHeader* h, MirrorApplyContext* ctx) { ctx->resident_estimate = ctx->identity_budget - h->count; }, 1},
  };
  std::string path;
  LedgerEngine* m = rig.open_mirror(&path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh window for each case, so its frame count afterwards is 1 or 0 and says whether this
    // frame joined.
    ParallelApplyWindow* w = mirror_par_window_create();
    ASSERT_NE(w, nullptr);
    MirrorApplyContext ctx{};
    ctx.mirror = m;
    ctx.target_seq = seq + 100;
    ctx.identity_budget = 1000;
    ctx.resident_estimate = 10;
    WalFrameHeader h = c.frame->header;
    c.change(&h, &ctx);
    // Taken after the change, since several cases set the estimate themselves.
    uint64_t estimate = ctx.resident_estimate;
    // Allocated with malloc because a refused payload is released with free below. The extra byte
    // avoids a request for zero bytes, for which malloc may return null.
    auto* payload = static_cast<uint8_t*>(malloc(c.frame->payload.size() + 1));
    memcpy(payload, c.frame->payload.data(), c.frame->payload.size());
    int rc = checkpoint_warm_par_take(w, m, &ctx, &h, payload, uint32_t(c.frame->payload.size()));
    EXPECT_EQ(rc, c.expected);
    if (rc != 1) free(payload);  // the window owns only what it took
    EXPECT_EQ(mirror_par_window_frames(w), rc == 1 ? 1u : 0u);
    EXPECT_EQ(ctx.resident_estimate, rc == 1 ? estimate + h.count : estimate) << "the estimate follows what joined";
    mirror_par_window_destroy(w);
  }
  // This mirror was never handed to the warm slot, so the test itself shuts it down and deletes
  // it, and removes its directory only once the engine is gone.
  ledger_shutdown(m);
  delete m;
  EXPECT_EQ(checkpoint_mirror_remove_tree(path.c_str()), 0);
}

// A mirror whose record claims a hold's frame it never applied: the hold's commit is refused there, so the feed
// discards the mirror.
TEST(CheckpointWarmFeed, ARejectedFrameDiscardsTheMirror) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("checkpoint_warm_apply_threads " + std::to_string(threads));
    FeedRig rig;
    LedgerEngine* e = rig.e();
    e->config.checkpoint_warm_apply_threads = threads;
    snaptest::setup_registry(rig.live);
    snaptest::write_load(rig.live, 12, 20, nullptr);
    rig.keep_seeded();
    uint64_t base = rig.record()->applied_seq;
    TransferRequest hold = xfertest::req("feed-hold", 1, 2, 7);
    TransferResult result{};
    ASSERT_EQ(engine_reserve(e, &hold, &result), OK);
    uint8_t identity[32];
    // Copied out first because the commit receives the same result object to fill in; passing the
    // identity from inside it would let input and output overlap.
    memcpy(identity, result.identity, sizeof identity);
    ASSERT_EQ(engine_commit(e, &result, identity), OK);
    ASSERT_EQ(target_of(e), base + 2) << "the hold and its commit";
    WalFrameHeader header{};
    uint8_t* payload = nullptr;
    uint32_t length = 0;
    // The fetched payload belongs to the caller and is freed below, after the twin has applied it.
    ASSERT_EQ(wal_fetch_frame(rig.live.w(), 0, base + 2, &header, &payload, &length), 0);

    // What the commit answers on a twin seeded from the same pair, without the hold.
    std::string twin_path;
    // The twin supplies the expected status text, so the test does not hard-code which status a
    // commit without its hold gets. It never enters the warm slot and is torn down here.
    LedgerEngine* twin = rig.open_mirror(&twin_path);
    uint64_t twin_base = 0, term = 0, pidx_seq = 0, coverage = 0;
    CheckpointLanes lanes{};
    const char* stage = nullptr;
    ASSERT_EQ(
        checkpoint_seed_mirror_from_live(twin, e, &twin_base, &term, &lanes, &pidx_seq, &coverage, &stage, nullptr), 0)
        << stage;
    MirrorApplyContext ctx{};
    ctx.mirror = twin;
    ctx.target_seq = UINT64_MAX;
    checkpoint_mirror_apply_frame(&header, payload, length, &ctx);
    free(payload);
    ledger_shutdown(twin);
    delete twin;
    EXPECT_EQ(checkpoint_mirror_remove_tree(twin_path.c_str()), 0);
    ASSERT_EQ(ctx.failed_frames, 1u) << "a commit of a hold the mirror lacks is refused";
    std::string status = ledger_status_str(uint32_t(ctx.first_failure_status));

    // The next feed starts at the seq after this one, so it skips the hold at base + 1 and meets
    // the commit at base + 2 first.
    rig.record()->applied_seq = base + 1;  // as if the hold had been applied
    EXPECT_EQ(rig.feed(4096), -1);
    EXPECT_EQ(rig.record(), nullptr) << "the slot is empty";
    EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 0u);
    EXPECT_FALSE(is_dir(rig.path)) << "the mirror's directory is removed";
    EXPECT_EQ(e->warm->fed_frames_total.load(), 0u);
    std::vector<std::string> lines = rig.discards();
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "[checkpoint] warm mirror feed: frame " + std::to_string(base + 2) + " was rejected (" +
                           status + "); the mirror is discarded and the next checkpoint builds cold";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0] << "expected: " << expected;
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    // The failure is reported once. With the slot empty, later feeds are the ordinary case of no
    // mirror and return 0, not -1.
    EXPECT_EQ(rig.feed(4096), 0) << "nothing kept any more";
  }
}

// Each change moves one of the two values the record was tied to when it was kept, so it must come
// after keep_seeded. The second load leaves frames to feed, yet none may be applied to a stale
// mirror.
TEST(CheckpointWarmFeed, ARecordTheTakeRefusesIsDiscarded) {
  struct Case {
    const char* reason;
    void (*change)(LedgerEngine*);
  } cases[] = {
      {"another writer published a snapshot since",
       [](LedgerEngine* e) { e->ckpt.snapshot_index.store(e->ckpt.snapshot_index.load() + 9); }},
      {"a snapshot install ran since", [](LedgerEngine* e) { e->write.install_generation += 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FeedRig rig;
    snaptest::setup_registry(rig.live);
    snaptest::write_load(rig.live, 14, 10, nullptr);
    rig.keep_seeded();
    snaptest::write_load(rig.live, 15, 10, nullptr);
    c.change(rig.e());
    EXPECT_EQ(rig.feed(4096), -1);
    EXPECT_EQ(rig.record(), nullptr);
    EXPECT_EQ(rig.e()->ckpt_gauges.warm_mirror_kept.load(), 0u);
    EXPECT_FALSE(is_dir(rig.path));
    std::vector<std::string> lines = rig.discards();
    ASSERT_EQ(lines.size(), 1u);
    // The opening bracket and the semicolon pin the whole reason, so a longer or different one
    // does not match.
    EXPECT_NE(lines[0].find(std::string("discarded (") + c.reason + ";"), std::string::npos) << lines[0];
  }
}

// The cursor stays open between feeds; it is reopened when it does not stand at the next seq or when the log's
// layout epoch moved since it was opened (an open stamps the cursor's ring generation afresh).
TEST(CheckpointWarmFeed, TheCursorIsKeptAndReopenedWhenTheLogMoved) {
  constexpr uint64_t MARK = 0x5eed5eed5eedULL;  // planted where only an open writes
  struct Case {
    const char* what;
    // The changes edit the reader's own notes and leave the log alone. To the feed, a noted epoch
    // that differs from the log's looks the same as a log whose layout moved.
    void (*change)(CheckpointMirror* r);
    bool reopened;
  } cases[] = {
      {"nothing moved", [](CheckpointMirror*) {}, false},
      {"the layout epoch moved", [](CheckpointMirror* r) { r->reader.epoch += 3; }, true},
      {"the cursor stands elsewhere", [](CheckpointMirror* r) { r->reader.seq += 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FeedRig rig;
    snaptest::setup_registry(rig.live);
    snaptest::write_load(rig.live, 20, 10, nullptr);
    rig.keep_seeded();
    snaptest::write_load(rig.live, 21, 40, nullptr);
    ASSERT_EQ(rig.feed(10), 10);
    CheckpointMirror* r = rig.record();
    ASSERT_TRUE(r->reader.open);
    // After ten frames above a seed at base, the mirror stands at base + 10 and the cursor at base
    // + 11, ready for the next step without a search.
    EXPECT_EQ(r->reader.seq, r->applied_seq + 1);
    EXPECT_EQ(r->reader.epoch, wal_layout_epoch(rig.live.w()));
    // Planted before the change, so the following feed either leaves it, which shows the cursor
    // was reused, or overwrites it by opening again.
    r->reader.cursor.ring_generation = MARK;
    c.change(r);
    ASSERT_EQ(rig.feed(10), 10);
    ASSERT_EQ(rig.record(), r);
    EXPECT_EQ(r->reader.cursor.ring_generation != MARK, c.reopened);
    // Holds in every case: a kept cursor never lost the match, and a reopened one has noted the
    // current epoch and moved to the next seq.
    EXPECT_EQ(r->reader.epoch, wal_layout_epoch(rig.live.w()));
    EXPECT_EQ(r->reader.seq, r->applied_seq + 1);
    // Drains the rest of the load, so the state comparison also shows that reopening neither
    // skipped nor repeated a frame.
    ASSERT_GE(rig.feed(0), 0);
    rig.expect_same_state(c.what);
  }
}

}  // namespace
