// The committed-WAL checkpoint: a checkpoint taken while a started engine takes writes publishes a pair equal to
// the live state at its seq, built cold and then from the warm mirror; the deferral and refusal rules (nothing
// committed, nothing new, an apply hole, a frame still settling under the target, a warm mirror ahead, the identity
// budget, the deadline, an install during the build), the reason a failed checkpoint keeps, the generation heal of
// an incoherent pair, the live writer going first, the content check that turns the warm mirror off, the census
// anchors, and a checkpoint killed at every sync leaving a pair a boot recovers.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_ckpt_runtime.h"
#include "checkpoint/ledger_ckpt_test_hooks.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "checkpoint/ledger_warm_feed.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_dedup.h"
#include "engine/ledger_engine_fingerprint.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_log.h"
#include "support/apply_test_support.h"
#include "support/snapshot_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using namespace snaptest;
using applytest::LogCapture;
using applytest::slurp;

int checkpoint(TransferEngine& t, uint64_t* seq = nullptr) { return ledger_write_committed_wal_checkpoint(t.e(), seq); }

// The state a node fed the leader's committed frames through seq stands in.
uint64_t reference_fingerprint(TransferEngine& leader, uint64_t seq) {
  TransferEngine ref;
  replicate(leader, ref);
  engine_apply_note_committed(ref.e(), 0, seq);
  drain_all(ref.e());
  EXPECT_EQ(ref.e()->applied.applied_seq.load(), seq);
  return engine_state_fingerprint(ref.e());
}

// The state the published pair holds: a mirror seeded from it, not replayed past it.
uint64_t pair_fingerprint(TransferEngine& leader, uint64_t seq) {
  char dir[CHECKPOINT_MIRROR_PATH_MAX];
  uint64_t at = 0;
  LedgerEngine* m = engine_ckpt_test_mirror_build(leader.e(), 0, dir, sizeof dir, &at);
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return 0;
  EXPECT_EQ(at, seq);
  uint64_t fp = engine_state_fingerprint(m);
  engine_ckpt_test_mirror_free(m, dir);
  return fp;
}

std::vector<std::string> mirror_dirs(const std::string& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir + "/runtime", ec))
    if (entry.path().filename().string().rfind("checkpoint_mirror_", 0) == 0) out.push_back(entry.path().string());
  return out;
}

void load_cold_then_warm(uint32_t threads);

// Serially and through the parallel window (the replay's frames applied by a pool, the feed's counters untouched).
TEST(CommittedCheckpoint, DuringAWriteLoadColdThenWarmEachPairEqualsTheStateAtItsSeq) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("checkpoint_warm_apply_threads " + std::to_string(threads));
    load_cold_then_warm(threads);
  }
}

void load_cold_then_warm(uint32_t threads) {
  TransferEngine leader;
  leader.e()->config.checkpoint_warm_apply_threads = threads;
  ASSERT_EQ(ledger_start(leader.e()), 0);
  setup_registry(leader);
  write_load(leader, 41, 40, nullptr);
  LedgerEngine* e = leader.e();
  std::atomic<bool> stop{false};
  std::thread load([&] { write_load(leader, 42, 3000, &stop); });
  std::vector<uint64_t> seqs;
  for (int attempt = 0; attempt < 200 && seqs.size() < 4; attempt++) {
    uint64_t seq = 0;
    int rc = checkpoint(leader, &seq);
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    if (rc == 0) seqs.push_back(seq);
  }
  stop.store(true);
  load.join();
  ASSERT_GE(seqs.size(), 2u);
  for (size_t i = 1; i < seqs.size(); i++)
    EXPECT_GT(seqs[i], seqs[i - 1]);
  EXPECT_EQ(e->ckpt_committed->cold_total.load(), 1u) << "the first builds cold, the rest reuse the warm mirror";
  EXPECT_GE(e->ckpt_committed->warm_total.load(), seqs.size() - 1);
  EXPECT_EQ(e->ckpt_committed->written_total.load(), seqs.size());
  EXPECT_EQ(e->ckpt_committed->last_seq.load(), seqs.back());
  EXPECT_EQ(e->ckpt_committed->seq_advance.load(), seqs.back() - seqs[seqs.size() - 2]);
  const NodeConfig& c = e->config;
  PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.seq, seqs.back());
  EXPECT_EQ(p.pidx_seq, seqs.back());
  EXPECT_EQ(e->ckpt.snapshot_index.load(), seqs.back());
  EXPECT_EQ(pair_fingerprint(leader, seqs.back()), reference_fingerprint(leader, seqs.back()));
  // Quiet now: the warm mirror is fed to the live engine's seq and equals it value by value.
  uint64_t last = 0;
  ASSERT_EQ(checkpoint(leader, &last), 0);
  EXPECT_EQ(last, e->published_batch_seq.load());
  MirrorVsLive vs{};
  ASSERT_EQ(engine_ckpt_test_warm_vs_live(e, &vs), 1);
  // Every value but the identity hash, which also covers each identity's history location: the started live
  // engine's history writer stamps it, the mirror keeps none (its query indexes are derived at boot).
  MirrorStateDigest live_d = vs.live, mirror_d = vs.mirror;
  live_d.pidx = mirror_d.pidx = 0;
  EXPECT_EQ(memcmp(&live_d, &mirror_d, sizeof live_d), 0);
  EXPECT_EQ(vs.live.pidx_count, vs.mirror.pidx_count);
  EXPECT_EQ(vs.identities_missing + vs.identities_differing, 0u) << vs.first;
  EXPECT_EQ(engine_state_fingerprint(e), pair_fingerprint(leader, last));
  EXPECT_EQ(mirror_dirs(leader.path).size(), 1u) << "only the kept warm mirror has a directory";
  CheckpointMirror* kept = e->warm->slot.load();
  ASSERT_NE(kept, nullptr);
  if (threads > 1) {
    EXPECT_NE(kept->pool, nullptr) << "the replay's pool is handed on to the kept mirror";
    EXPECT_EQ(kept->pool_threads, threads);
  } else {
    EXPECT_EQ(kept->pool, nullptr);
  }
  EXPECT_EQ(e->warm->par_frames_total.load(), 0u) << "the parallel counters are the feed's";
  engine_checkpoint_warm_release(e);
  EXPECT_TRUE(mirror_dirs(leader.path).empty());
}

// Nothing new: a regular request at the published seq defers and keeps the warm mirror; a rotate request writes a
// new pair at that same seq, and the one it replaces becomes the fallback generation.
TEST(CommittedCheckpoint, AtThePublishedSeqARegularRequestDefersAndARotateRepublishes) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 43, 40, nullptr);
  LedgerEngine* e = leader.e();
  uint64_t s1 = 0;
  ASSERT_EQ(checkpoint(leader, &s1), 0);
  uint64_t seq = 99;
  EXPECT_EQ(checkpoint(leader, &seq), 1);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(e->ckpt_committed->deferred_total.load(), 1u);
  EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 1u) << "the deferral keeps the mirror";
  uint64_t prev_snapshot = 0;
  LogCapture logs;
  ASSERT_EQ(ledger_rotate_committed_wal_generation(e, &seq), 0);
  EXPECT_EQ(seq, s1);
  EXPECT_EQ(logs.of("checkpoint_generation_rotate").size(), 1u);
  EXPECT_EQ(e->ckpt.fallback_seq.load(), s1);
  ASSERT_EQ(snapshot_store_read_prev_seq(leader.path.c_str(), &prev_snapshot), 0);
  EXPECT_EQ(prev_snapshot, s1);
  EXPECT_EQ(e->ckpt_committed->written_total.load(), 2u);
}

TEST(CommittedCheckpoint, NothingCommittedDefersWithoutAMirror) {
  TransferEngine leader;
  uint64_t seq = 5;
  EXPECT_EQ(checkpoint(leader, &seq), 1);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(leader.e()->ckpt_committed->cold_total.load(), 0u);
  EXPECT_TRUE(mirror_dirs(leader.path).empty());
  EXPECT_EQ(ledger_write_committed_wal_checkpoint(nullptr, &seq), -1);
}

// An apply hole whose frame the log still holds refuses the checkpoint (the gap stays repairable).
TEST(CommittedCheckpoint, AnApplyHoleStillInTheLogRefusesTheCheckpoint) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 44, 30, nullptr);
  LedgerEngine* e = leader.e();
  e->applied.gap_open_seq.store(3);
  uint64_t refused = e->snapshot->checkpoint_over_hole_total.load();
  EXPECT_EQ(checkpoint(leader), -1);
  EXPECT_EQ(e->snapshot->checkpoint_over_hole_total.load(), refused + 1);
  EXPECT_EQ(e->ckpt.snapshot_index.load(), 0u);
  EXPECT_EQ(e->ckpt_committed->failures_total.load(), 1u);
  EXPECT_TRUE(mirror_dirs(leader.path).empty()) << "a failed checkpoint tears its mirror down";
  e->applied.gap_open_seq.store(0);
  EXPECT_EQ(checkpoint(leader), 0);
}

// Writers settle their frames slightly out of order, so under load the frame above the applied seq is usually
// still being settled when the target is picked: the checkpoint lets it settle and is written, where it used to
// refuse it as an apply hole (and the daemon then waited for its time fallback while the WAL ring filled).
TEST(CommittedCheckpoint, AFrameStillSettlingUnderTheTargetIsWaitedForNotRefused) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 50, 20, nullptr);
  LedgerEngine* e = leader.e();
  uint64_t top = e->published_batch_seq.load();
  ASSERT_EQ(e->applied.applied_seq.load(), top);
  // The top frame is logged and published, but its writer has not settled it yet.
  e->applied.applied_seq.store(top - 1);
  e->applied.settled_seq.store(top - 1);
  e->applied.gap_open_seq.store(top);
  std::atomic<bool> waited{false};
  std::thread writer([&] {
    // Its writer settles it once the checkpoint sleeps on it (bounded: without the wait nobody sleeps).
    for (int i = 0; i < 100000 && e->applied.sleepers.load() == 0; i++)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    waited = e->applied.sleepers.load() != 0;
    engine_note_frame_settled(e, top);
    engine_note_frame_applied(e, top);
  });
  uint64_t seq = 0;
  EXPECT_EQ(checkpoint(leader, &seq), 0);
  writer.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(seq, top);
  EXPECT_EQ(e->snapshot->checkpoint_over_hole_total.load(), 0u);
  EXPECT_EQ(e->ckpt_committed->failures_total.load(), 0u);
}

// A warm mirror that applied past the committed target is discarded; the next checkpoint builds cold.
TEST(CommittedCheckpoint, AWarmMirrorAheadOfTheTargetIsDiscarded) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 45, 30, nullptr);
  LedgerEngine* e = leader.e();
  ASSERT_EQ(checkpoint(leader), 0);
  write_load(leader, 46, 10, nullptr);
  CheckpointMirror* r = e->warm->slot.load();
  ASSERT_NE(r, nullptr);
  r->applied_seq = e->published_batch_seq.load() + 50;
  LogCapture logs;
  EXPECT_EQ(checkpoint(leader), -1);
  EXPECT_EQ(logs.of("checkpoint_warm_ahead").size(), 1u);
  EXPECT_EQ(e->warm->slot.load(), nullptr);
  EXPECT_TRUE(mirror_dirs(leader.path).empty());
  uint64_t seq = 0;
  EXPECT_EQ(checkpoint(leader, &seq), 0);
  EXPECT_EQ(seq, e->published_batch_seq.load());
  EXPECT_EQ(e->ckpt_committed->cold_total.load(), 2u);
}

// A failed checkpoint keeps why it failed for its caller's log line, and the one after the cause is gone is
// written; one row per cause, each over a kept warm mirror and a load above it.
TEST(CommittedCheckpoint, AFailedCheckpointNamesItsCauseAndTheNextOneIsWritten) {
  struct Case {
    const char* name;
    void (*cause)(LedgerEngine*);
    void (*clear)(LedgerEngine*);  // none: the failure itself removed the cause
    const char* reason;            // what the reason text says
  };
  const Case cases[] = {
      {"an apply hole still in the log", [](LedgerEngine* e) { e->applied.gap_open_seq.store(3); },
       [](LedgerEngine* e) { e->applied.gap_open_seq.store(0); }, "apply hole"},
      {"a warm mirror past the target",
       [](LedgerEngine* e) { e->warm->slot.load()->applied_seq = e->published_batch_seq.load() + 50; }, nullptr,
       "past the committed target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine leader;
    setup_registry(leader);
    LedgerEngine* e = leader.e();
    char why[CHECKPOINT_FAILURE_REASON_BYTES];
    checkpoint_last_failure_reason(e, why, sizeof why);
    EXPECT_STREQ(why, "unknown") << "nothing failed yet";
    write_load(leader, 48, 20, nullptr);
    ASSERT_EQ(checkpoint(leader), 0);
    ASSERT_NE(e->warm->slot.load(), nullptr);
    write_load(leader, 49, 10, nullptr);
    c.cause(e);
    EXPECT_EQ(checkpoint(leader), -1);
    checkpoint_last_failure_reason(e, why, sizeof why);
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    if (c.clear != nullptr) c.clear(e);
    uint64_t seq = 0;
    EXPECT_EQ(checkpoint(leader, &seq), 0);
    EXPECT_EQ(seq, e->published_batch_seq.load());
    EXPECT_EQ(e->ckpt_committed->failures_total.load(), 1u);
  }
}

// The identity budget (half the mirror index's capacity): a replay that reaches it publishes what fits; a mirror
// that already fills it at its base cannot progress, and the next written checkpoint clears the flag.
void budget_bounds_then_blocks(uint32_t threads);

TEST(CommittedCheckpoint, TheIdentityBudgetBoundsTheRangeThenBlocksUntilItGrows) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("checkpoint_warm_apply_threads " + std::to_string(threads));
    budget_bounds_then_blocks(threads);
  }
}

void budget_bounds_then_blocks(uint32_t threads) {
  EngineOptions one_partition;
  one_partition.partitions = 1;
  TransferEngine leader(one_partition);
  leader.e()->config.checkpoint_warm_apply_threads = threads;
  setup_registry(leader);
  LedgerEngine* e = leader.e();
  write_load(leader, 47, 300, nullptr);
  ASSERT_GT(engine_partition_live_total(e), 300u);
  // The mirror copies the live configuration at its open: the smallest slot ceiling gives it a small budget.
  uint32_t saved = e->config.idem_slab_max_slots;
  e->config.idem_slab_max_slots = 512;  // 1 partition x 512 slots x 50% = 256 identities
  LogCapture logs;
  uint64_t seq = 0;
  ASSERT_EQ(checkpoint(leader, &seq), 0);
  EXPECT_LT(seq, e->published_batch_seq.load());
  EXPECT_GT(seq, 0u);
  EXPECT_EQ(e->ckpt_committed->range_bounded_total.load(), 1u);
  EXPECT_EQ(logs.of("checkpoint_range_bounded").size(), 1u);
  EXPECT_EQ(pair_fingerprint(leader, seq), reference_fingerprint(leader, seq));
  // Nothing is retired in the mirror (no cold tier covers it): the warm mirror is full at its base.
  EXPECT_EQ(checkpoint(leader), -1);
  EXPECT_EQ(e->ckpt_committed->impossible.load(), 1u);
  ASSERT_EQ(logs.of("checkpoint_impossible").size(), 1u);
  EXPECT_EQ(logs.of("checkpoint_impossible")[0].level, LOG_LEVEL_ERROR);
  e->config.idem_slab_max_slots = saved;
  uint64_t seq2 = 0;
  ASSERT_EQ(checkpoint(leader, &seq2), 0);
  EXPECT_EQ(seq2, e->published_batch_seq.load());
  EXPECT_EQ(e->ckpt_committed->impossible.load(), 0u);
}

// A warm mirror whose record claims a hold's frame it never applied refuses the hold's commit: the checkpoint fails
// naming the refused frame, serially and when the frame sits in a parallel window among others, and the next one
// builds cold and is written.
TEST(CommittedCheckpoint, AFrameTheMirrorRefusesFailsTheCheckpointAndTheNextBuildsCold) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("checkpoint_warm_apply_threads " + std::to_string(threads));
    TransferEngine leader;
    LedgerEngine* e = leader.e();
    e->config.checkpoint_warm_apply_threads = threads;
    setup_registry(leader);
    write_load(leader, 55, 20, nullptr);
    uint64_t base = 0;
    ASSERT_EQ(checkpoint(leader, &base), 0);
    ASSERT_NE(e->warm->slot.load(), nullptr);
    TransferRequest hold = xfertest::req("replay-hold", 1, 2, 7);
    TransferResult result{};
    ASSERT_EQ(engine_reserve(e, &hold, &result), OK);
    uint8_t identity[32];
    memcpy(identity, result.identity, sizeof identity);
    ASSERT_EQ(engine_commit(e, &result, identity), OK);
    write_load(leader, 56, 10, nullptr);
    uint64_t end = e->published_batch_seq.load();
    ASSERT_GT(end, base + 3) << "the hold, its commit and the transfers after them";
    e->warm->slot.load()->applied_seq = base + 1;  // as if the hold had been applied
    LogCapture logs;
    EXPECT_EQ(checkpoint(leader), -1);
    char why[CHECKPOINT_FAILURE_REASON_BYTES];
    checkpoint_last_failure_reason(e, why, sizeof why);
    std::string at = "at seq " + std::to_string(base + 2) + ")";
    EXPECT_NE(std::string(why).find(at), std::string::npos) << why;
    EXPECT_NE(std::string(why).find("rejected frames"), std::string::npos) << why;
    EXPECT_EQ(logs.of("checkpoint_mirror_replay_error").size(), 1u);
    EXPECT_EQ(e->warm->slot.load(), nullptr) << "the refusing mirror is not kept";
    uint64_t seq = 0;
    ASSERT_EQ(checkpoint(leader, &seq), 0);
    EXPECT_EQ(seq, end);
    EXPECT_EQ(e->ckpt_committed->cold_total.load(), 2u);
    EXPECT_EQ(pair_fingerprint(leader, seq), reference_fingerprint(leader, seq));
  }
}

// The shutdown budget: past the deadline before the build, or too little of it left for a pair write as long as the
// last one, the checkpoint defers and publishes nothing.
TEST(CommittedCheckpoint, ADeadlineThatPassedOrCannotFitAPairWriteDefers) {
  struct Case {
    const char* what;
    uint64_t deadline_from_now_ms;  // 0: already passed
    uint64_t last_pair_ms;
    const char* text;
  } cases[] = {
      {"passed before the build", 0, 0, "abandoned before the mirror build: past its deadline"},
      {"a 3 s pair write with 5 s left", 5000, 3000, "the last pair write took 3000ms and only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferEngine leader;
    setup_registry(leader);
    write_load(leader, 48, 20, nullptr);
    LedgerEngine* e = leader.e();
    e->ckpt_committed->last_pair_write_ns.store(c.last_pair_ms * 1000000ULL);
    e->ckpt_committed->deadline_ns.store(
        c.deadline_from_now_ms == 0 ? 1 : ledger_mono_ns() + c.deadline_from_now_ms * 1000000ULL);
    LogCapture logs;
    EXPECT_EQ(checkpoint(leader), 1);
    auto lines = logs.of("checkpoint_deadline_passed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(c.text), std::string::npos) << lines[0].message;
    EXPECT_EQ(e->ckpt_committed->deadline_abandoned_total.load(), 1u);
    EXPECT_EQ(e->ckpt.snapshot_index.load(), 0u);
    e->ckpt_committed->deadline_ns.store(0);
    EXPECT_EQ(checkpoint(leader), 0);
  }
}

// A snapshot install that lands while the mirror is built makes the checkpoint defer before anything is written.
TEST(CommittedCheckpoint, AnInstallDuringTheBuildDefersBeforeAnythingIsWritten) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 49, 30, nullptr);
  LedgerEngine* e = leader.e();
  std::atomic<int> rc{-100};
  std::thread worker;
  {
    std::unique_lock<std::mutex> held(e->ckpt.checkpoint_mutex);
    worker = std::thread([&] { rc.store(checkpoint(leader)); });
    // The mirror's directory appears once the checkpoint has read the install generation and built cold.
    bool building = false;
    for (int i = 0; i < 100000 && !building; i++) {
      building = !mirror_dirs(leader.path).empty();
      if (!building) usleep(100);
    }
    ASSERT_TRUE(building);
    e->write.install_generation.fetch_add(1);
  }
  worker.join();
  EXPECT_EQ(rc.load(), 1);
  EXPECT_EQ(e->ckpt.snapshot_index.load(), 0u);
  EXPECT_EQ(slurp(leader.path + "/state_snapshot.dat"), "<absent>");
}

// A published pair that is not coherent (the partition index missing, unreadable or at another seq) is replaced
// by a coherent one from live state; the next checkpoint proceeds.
TEST(CommittedCheckpoint, AnIncoherentPublishedPairIsHealedFromLiveState) {
  struct Case {
    const char* stage;
    const char* healed_text;
    void (*damage)(const std::string& dir, const std::string& old_pidx);
  } cases[] = {
      {"pidx-absent", "had no partition-index checkpoint beside it",
       [](const std::string& dir, const std::string&) { unlink((dir + "/partition_idx.dat").c_str()); }},
      {"pidx-read", "could not be read",
       [](const std::string& dir, const std::string&) {
         std::string bytes = slurp(dir + "/partition_idx.dat");
         bytes[bytes.size() / 2] ^= 0x5a;
         applytest::write_file(dir + "/partition_idx.dat", bytes);
       }},
      {"pidx-seq-mismatch", "the mismatched pair",
       [](const std::string& dir, const std::string& old_pidx) {
         applytest::write_file(dir + "/partition_idx.dat", old_pidx);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    TransferEngine leader;
    setup_registry(leader);
    LedgerEngine* e = leader.e();
    write_load(leader, 50, 20, nullptr);
    ASSERT_EQ(checkpoint(leader), 0);
    std::string old_pidx = slurp(leader.path + "/partition_idx.dat");
    write_load(leader, 51, 20, nullptr);
    ASSERT_EQ(checkpoint(leader), 0);
    engine_checkpoint_warm_release(e);  // the next checkpoint builds cold and reads the pair
    c.damage(leader.path, old_pidx);
    write_load(leader, 52, 10, nullptr);
    LogCapture logs;
    EXPECT_EQ(checkpoint(leader), 1);
    ASSERT_EQ(logs.of("checkpoint_mirror_seed_failed").size(), 1u);
    EXPECT_NE(logs.of("checkpoint_mirror_seed_failed")[0].message.find(std::string("stage=") + c.stage),
              std::string::npos);
    auto healed = logs.of("checkpoint_generation_healed");
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_NE(healed[0].message.find(c.healed_text), std::string::npos) << healed[0].message;
    EXPECT_EQ(e->ckpt_committed->generation_heals_total.load(), 1u);
    EXPECT_EQ(e->ckpt_committed->seed_pidx_unreadable_total.load(), strcmp(c.stage, "pidx-read") == 0 ? 1u : 0u);
    uint64_t at = 0;
    ASSERT_EQ(pidx_store_peek_seq(leader.path.c_str(), &at), 0);
    EXPECT_EQ(at, e->ckpt_committed->healed_seq.load());
    write_load(leader, 53, 10, nullptr);
    uint64_t seq = 0;
    ASSERT_EQ(checkpoint(leader, &seq), 0);
    EXPECT_EQ(pair_fingerprint(leader, seq), reference_fingerprint(leader, seq));
  }
}

// While a cleared missing-identity flag waits for its removal, the live writer publishes and no mirror is built.
TEST(CommittedCheckpoint, WithAClearedMissingFlagTheLiveWriterGoesFirst) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 54, 20, nullptr);
  LedgerEngine* e = leader.e();
  e->latches.dedup_missing_cleared_through.store(1);
  uint64_t written = e->snapshot->written.load();
  uint64_t seq = 0;
  ASSERT_EQ(checkpoint(leader, &seq), 0);
  EXPECT_EQ(seq, e->published_batch_seq.load());
  EXPECT_EQ(e->snapshot->written.load(), written + 1);
  EXPECT_EQ(e->ckpt_committed->cold_total.load(), 0u);
  EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 0u);
}

// A warm mirror due for its periodic cold check is imaged; a difference planted in it is reported, the cold build
// is what gets published, and the warm mirror stays off until restart.
TEST(CommittedCheckpoint, APlantedWarmDifferenceIsReportedAndTheColdBuildPublished) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 55, 40, nullptr);
  LedgerEngine* e = leader.e();
  ASSERT_EQ(checkpoint(leader), 0);
  write_load(leader, 56, 20, nullptr);
  ASSERT_GT(ledger_checkpoint_warm_feed(e, 0), 0);
  CheckpointMirror* r = e->warm->slot.load();
  ASSERT_NE(r, nullptr);
  // Seven hours old: a periodic cold checkpoint is due. A balance of the warm mirror is planted.
  r->cold_build_ns = ledger_mono_ns() - 7 * 3600ULL * 1000000000ULL;
  AccountDirectory* dir = &r->engine->accounts;
  AccountSlab* slab = nullptr;
  for (uint32_t i = 0; i < dir->slab_count && slab == nullptr; i++)
    if (dir->slabs[i].count > 0) slab = &dir->slabs[i];
  ASSERT_NE(slab, nullptr);
  AccountRecord* planted = &slab->records[0];
  acct_put_u64(planted, AccountRecord::CREDITS_POSTED, acct_get_u64(planted, AccountRecord::CREDITS_POSTED) + 7);
  LogCapture logs;
  uint64_t seq = 0;
  ASSERT_EQ(checkpoint(leader, &seq), 0);
  EXPECT_EQ(logs.of("checkpoint_warm_audit_mismatch").size(), 1u);
  EXPECT_EQ(e->warm_audit->warm_disabled.load(), 1u);
  EXPECT_EQ(e->warm_audit->mismatch_total.load(), 1u);
  EXPECT_EQ(e->ckpt_committed->cold_total.load(), 2u);
  EXPECT_EQ(pair_fingerprint(leader, seq), reference_fingerprint(leader, seq)) << "the cold build was published";
  EXPECT_EQ(e->ckpt_gauges.warm_mirror_kept.load(), 0u) << "the warm mirror stays off";
  EXPECT_EQ(logs.of("checkpoint_warm_disabled").size(), 1u);
  write_load(leader, 57, 10, nullptr);
  ASSERT_EQ(checkpoint(leader), 0);
  EXPECT_EQ(e->ckpt_committed->cold_total.load(), 3u);
  EXPECT_EQ(e->ckpt_committed->warm_total.load(), 0u);
}

// The census asks the checkpoint for its anchor: a recount run on demand gets one and completes, with no drift
// between the identities and the history. (The started census thread also recounts a waiting anchor: when it takes
// the one a checkpoint just offered, that recount is the one that completes.)
TEST(CommittedCheckpoint, TheCensusRecountGetsItsAnchorFromACheckpoint) {
  TransferEngine leader;
  ASSERT_EQ(ledger_start(leader.e()), 0);
  setup_registry(leader);
  write_load(leader, 58, 60, nullptr);
  LedgerEngine* e = leader.e();
  ASSERT_NE(e->segments, nullptr) << "the census counts against the history writer";
  auto completed = [e]() {
    std::lock_guard<std::mutex> lock(e->idem_census.result_lock);
    return e->idem_census.completed;
  };
  uint64_t before = completed();
  // Whether this call or the census thread recounts the offered anchor, the call answers with that outcome.
  EXPECT_EQ(idem_census_recount(e), 0);
  EXPECT_GT(completed(), before);
  IdemRecountResult last{};
  idem_census_last(e, &last);
  EXPECT_EQ(last.valid, 1u);
  EXPECT_EQ(last.mismatch, 0u);
  EXPECT_GT(last.keys, 0u);
  EXPECT_GE(e->ckpt_committed->written_total.load() + e->ckpt_committed->deferred_total.load(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Killed at every sync of a checkpoint, files cut to what their syncs covered: the previous pair still stands (or
// the new one, whole), and a node booted on the files recovers the live state.

std::atomic<int> g_countdown{0};
std::atomic<int> g_syncs{0};
int kill_at_countdown(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  g_syncs++;
  if (g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1) raise(SIGKILL);
  return 0;
}

TEST(CommittedCheckpointCrash, KilledAtEverySyncThePreviousPairStandsAndABootRecovers) {
  auto prepare = [](TransferEngine& leader, uint64_t* s1) {
    setup_registry(leader);
    write_load(leader, 60, 30, nullptr);
    ASSERT_EQ(checkpoint(leader, s1), 0);
    write_load(leader, 61, 30, nullptr);
    engine_checkpoint_warm_release(leader.e());  // the killed checkpoint builds cold: every step of it
  };
  int syncs = 0;
  {
    TransferEngine leader;
    uint64_t s1 = 0;
    prepare(leader, &s1);
    g_syncs = 0;
    g_countdown = 0;
    waltest::set_sync_hook(kill_at_countdown);
    ASSERT_EQ(checkpoint(leader), 0);
    waltest::set_sync_hook(nullptr);
    syncs = g_syncs.load();
  }
  ASSERT_GE(syncs, 4);
  int killed = 0, old_pair = 0, window = 0, new_pair = 0;
  for (int n = 1; n <= syncs; n++) {
    SCOPED_TRACE("sync " + std::to_string(n) + " of " + std::to_string(syncs));
    TransferEngine leader;
    uint64_t s1 = 0;
    prepare(leader, &s1);
    uint64_t s2 = leader.e()->published_batch_seq.load();
    uint64_t live_fp = engine_state_fingerprint(leader.e());
    waltest::PowerLoss loss(leader.path);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      loss.arm_child();
      g_countdown = n;
      waltest::set_sync_hook(kill_at_countdown);
      checkpoint(leader);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    killed++;
    loss.apply();
    const NodeConfig& c = leader.e()->config;
    PublishedPair p = read_pair(leader.path, c.partition_count, uint32_t(c.max_accounts));
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.pidx_seq == s1 || p.pidx_seq == s2) << p.pidx_seq;
    old_pair += p.seq == s1 && p.pidx_seq == s1 ? 1 : 0;
    new_pair += p.seq == s2 && p.pidx_seq == s2 ? 1 : 0;
    if (p.seq != p.pidx_seq) {
      window++;
      uint64_t prev = 0;
      ASSERT_EQ(snapshot_store_read_prev_seq(leader.path.c_str(), &prev), 0);
      EXPECT_EQ(prev, p.pidx_seq) << "the partition index belongs to the retained snapshot";
    }
    test_support::TempDir copy("boot");
    std::filesystem::copy(leader.path, copy.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    TransferEngine booted(EngineOptions(), copy.path);
    ASSERT_NE(booted.w(), nullptr) << "the boot was refused";
    EXPECT_EQ(booted.e()->applied.applied_seq.load(), s2);
    EXPECT_EQ(engine_state_fingerprint(booted.e()), live_fp);
  }
  EXPECT_EQ(killed, syncs);
  EXPECT_GE(old_pair, 1) << "kills before the snapshot's publish leave the previous pair";
  EXPECT_GE(window + new_pair, 1) << "kills after it leave the new snapshot beside one of the two indexes";
}

}  // namespace
