// Scans and maintenance of the index cold tier: seq bounds and key scans, the descriptor budget, runs that change
// under a scan, runs found corrupt, compaction, both prunes, the retain rewrite (with failed and interrupted
// syncs) and truncation of a damaged tier.
#include <sys/stat.h>

#include <thread>

#include "query/index_cold_test_support.h"

using namespace coldtest;

namespace {

class ColdScan : public ColdTier {
 protected:
  // Runs 1: seqs 1..10, 2: 11..20, 3: 21..30 (keyed runs hold key 1 on odd seqs, key 2 on even ones).
  void ThreeRuns(bool is_keyed) {
    ASSERT_EQ(Open(is_keyed), 0);
    for (uint64_t base = 0; base < 30; base += 10) {
      std::vector<Ref> refs;
      for (uint64_t s = base + 1; s <= base + 10; s++)
        refs.push_back({uint8_t(s % 2 == 1 ? 1 : 2), s});
      ASSERT_EQ(Append(refs), 0);
    }
  }
  static void CountHook(void* context) { (*static_cast<int*>(context))++; }
};

}  // namespace

TEST_F(ColdScan, SeqBoundsSelectRunsAndRecords) {
  ThreeRuns(false);
  struct Case {
    uint64_t after, upto;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, 0, Seqs(1, 30)},  {10, 0, Seqs(11, 30)},  // after == run 1's max skips run 1
      {0, 11, Seqs(1, 11)},                         // upto == run 2's min includes run 2
      {5, 25, Seqs(6, 25)}, {30, 0, {}},           {0, 1, {1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SortedScan(c.after, c.upto), c.want) << c.after << ".." << c.upto;
  // Runs are emitted from the last list entry to the first, each in file order.
  Scanned s;
  ASSERT_EQ(Scan(8, 23, nullptr, &s), 0);
  EXPECT_EQ(s.seqs, (std::vector<uint64_t>{21, 22, 23, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 9, 10}));

  // A later run with older refs takes its place by (min seq, run seq), before and after a reopen.
  ASSERT_EQ(Append({{0, 6}, {0, 5}}), 0);
  const std::vector<uint64_t> order = {21, 22, 23, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 6, 5, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(Scan(4, 23, nullptr, &s), 0);
  EXPECT_EQ(s.seqs, order);
  ASSERT_EQ(Reopen(), 0);
  ASSERT_EQ(Scan(4, 23, nullptr, &s), 0);
  EXPECT_EQ(s.seqs, order);
}

TEST_F(ColdScan, KeyScans) {
  ThreeRuns(true);
  auto key1 = KeyOf(1), key2 = KeyOf(2), key9 = KeyOf(9);
  std::vector<uint64_t> odd, even;
  for (uint64_t s = 1; s <= 30; s++)
    (s % 2 == 1 ? odd : even).push_back(s);
  EXPECT_EQ(SortedScan(0, 0, key1.data()), odd);
  EXPECT_EQ(SortedScan(0, 0, key2.data()), even);
  EXPECT_EQ(SortedScan(12, 17, key2.data()), (std::vector<uint64_t>{14, 16}));
  EXPECT_EQ(SortedScan(0, 0, key9.data()), std::vector<uint64_t>{});
  Scanned s;
  ASSERT_EQ(Scan(0, 0, key1.data(), &s), 0);
  for (const auto& r : s.records)
    EXPECT_EQ(r[0], 1);
}

TEST_F(ColdScan, KeyScanOfUnkeyedTierIgnoresTheKey) {
  ThreeRuns(false);
  auto key = KeyOf(1);
  EXPECT_EQ(SortedScan(4, 26, key.data()), Seqs(5, 26));
}

TEST_F(ColdScan, DescriptorBudget) {
  ThreeRuns(false);
  ledger_cold_scan_fd_limits_set(0, 0);
  EXPECT_EQ(ledger_cold_scan_fd_budget(), 1u);
  EXPECT_EQ(ledger_cold_scan_fds_per_scan(), 1u);
  ledger_cold_scan_fd_limits_set(100, 10);
  EXPECT_EQ(ledger_cold_scan_fds_per_scan(), 10u);

  // One descriptor at a time still reads all three runs, batch after batch.
  ledger_cold_scan_fd_limits_set(1, 1);
  ledger_cold_scan_fds_peak_reset();
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 30));
  EXPECT_EQ(ledger_cold_scan_fds_peak(), 1u);
  EXPECT_EQ(ledger_cold_scan_fds_in_use(), 0u);

  // With the only descriptor held elsewhere a scan gives up after its bounded wait.
  ASSERT_EQ(cold_fd_acquire(1), 1u);
  EXPECT_EQ(ledger_cold_scan_fds_in_use(), 1u);
  uint64_t exhausted = ledger_cold_scan_fd_budget_exhausted_total();
  Scanned s;
  EXPECT_EQ(Scan(0, 0, nullptr, &s), -1);
  EXPECT_EQ(ledger_cold_scan_fd_budget_exhausted_total(), exhausted + 1);
  EXPECT_NE(
      LastMessage("cold_scan_fd_budget_exhausted").find("(1, all in use by other scans) stayed exhausted for 20 ms"),
      std::string::npos);
  EXPECT_EQ(ledger_cold_store_scan_failures(&store), 0u);
  cold_fd_release(1);
  EXPECT_EQ(ledger_cold_scan_fds_peak_reset(), 1u);
  EXPECT_EQ(ledger_cold_scan_fds_peak(), 0u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 30));
}

// A run pruned below the floor after the scan chose it is skipped; one merged away fails the scan.
TEST_F(ColdScan, RunsChangingBetweenSelectionAndOpen) {
  struct Case {
    const char* what;
    void (*change)(IndexColdStore*, void*);
    int rc;
    std::vector<uint64_t> want;
    uint64_t list_changed;
  } cases[] = {
      {"pruned", [](IndexColdStore* s, void*) { EXPECT_EQ(ledger_cold_store_prune_below(s, 10), 1u); }, 0, Seqs(11, 30),
       0},
      {"merged", [](IndexColdStore* s, void*) { EXPECT_EQ(ledger_cold_store_compact(s, 0, 0), 2); }, -1, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ledger_cold_store_close(&store);
    RemoveTree(root + "/timestamp");
    ThreeRuns(false);
    ledger_cold_test_scan_selected_hook(c.change, nullptr);
    Scanned s;
    int rc = Scan(0, 0, nullptr, &s);
    ledger_cold_test_scan_selected_hook(nullptr, nullptr);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      std::sort(s.seqs.begin(), s.seqs.end());
      EXPECT_EQ(s.seqs, c.want);
    }
    EXPECT_EQ(ledger_cold_store_scan_list_changed(&store), c.list_changed);
    EXPECT_EQ(ledger_cold_store_scan_failures(&store), c.list_changed);
    if (c.list_changed != 0) {
      EXPECT_NE(LastMessage("cold_scan_list_changed").find("was merged or rewritten"), std::string::npos);
    }
    EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
    EXPECT_EQ(SortedScan(0, 0), c.rc == 0 ? c.want : Seqs(1, 30));  // the next scan sees the new list
  }
}

// Records corrupted on disk: the scan covering the run fails, marks it bad once and calls the hook once; every
// later scan covering it fails too, scans beside it do not.
TEST_F(ColdScan, CorruptRunIsMarkedBadOnce) {
  struct Case {
    const char* what;
    bool sealed;
    size_t back;  // byte flipped, counted from the end of run 2
  } cases[] = {
      {"plain record byte", false, 5}, {"sealed record byte", true, 5}, {"sealed tag byte", true, 10 * 48 + 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ledger_cold_store_close(&store);
    RemoveTree(root + "/account_history");
    open_key = c.sealed ? &key : nullptr;
    ThreeRuns(true);
    int hook_calls = 0;
    ledger_cold_store_set_bad_hook(&store, CountHook, &hook_calls);
    FlipFromEnd(2, c.back);
    Scanned s;
    EXPECT_EQ(Scan(0, 0, nullptr, &s), -1);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
    EXPECT_NE(LastMessage("cold_scan_failed").find("run 2 failed verification"), std::string::npos);
    auto key1 = KeyOf(1);
    EXPECT_EQ(Scan(0, 0, key1.data(), &s), -1);
    EXPECT_EQ(Scan(15, 15, nullptr, &s), -1);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(ledger_cold_store_scan_failures(&store), 3u);
    // Seq bounds and the bloom decide whether the bad run is covered at all.
    EXPECT_EQ(SortedScan(20, 0), Seqs(21, 30));  // after == its max: skipped
    EXPECT_EQ(SortedScan(0, 10), Seqs(1, 10));
    EXPECT_EQ(Scan(0, 11, nullptr, &s), -1);  // upto == its min: covered
    auto key9 = KeyOf(9);
    EXPECT_EQ(Scan(0, 0, key9.data(), &s), 0);  // its bloom rules the key out
    EXPECT_EQ(hook_calls, 1);
  }
}

TEST_F(ColdScan, CompactionMergesSmallRuns) {
  ASSERT_EQ(Open(true), 0);
  for (uint64_t base = 0; base < 50; base += 10)
    ASSERT_EQ(Append(SeqRange(base + 1, base + 10, uint8_t(base / 10))), 0);
  ASSERT_EQ(Append(SeqRange(51, 100, 9)), 0);  // large: not a seed, but joins a group

  // Busy maintenance lock: nothing happens.
  store.maint_lock.lock();
  EXPECT_EQ(ledger_cold_store_compact(&store, 20, 30), 0);
  store.maint_lock.unlock();

  // small 20, cap 30: runs 1..3 make the first group (run 4 would pass the cap).
  EXPECT_EQ(ledger_cold_store_compact(&store, 20, 30), 2);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 4u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 100u);
  EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_COMPACTION), 1u);
  EXPECT_FALSE(Exists(RunPath(1)));
  EXPECT_FALSE(Exists(RunPath(3)));
  ColdRunHeader merged = Header(7);
  EXPECT_EQ(merged.record_count, 30u);
  EXPECT_EQ(merged.min_seq, 1u);
  EXPECT_EQ(merged.max_seq, 30u);

  // Defaults (4096 / 262144): everything left merges into one sorted run.
  EXPECT_EQ(ledger_cold_store_compact(&store, 0, 0), 3);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 1u);
  EXPECT_EQ(ledger_cold_store_compact(&store, 0, 0), 0);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 100));
  auto key9 = KeyOf(9);
  EXPECT_EQ(SortedScan(0, 0, key9.data()), Seqs(51, 100));
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 100u);
}

// Runs whose refs all lie at or below the floor (a floor saved before a crash deleted them) vanish in a merge;
// partly covered runs keep only their refs above it.
TEST_F(ColdScan, CompactionDropsRefsAtOrBelowTheFloor) {
  ThreeRuns(false);
  ledger_cold_store_close(&store);
  WriteFile(Tier() + "/prune.floor", FloorBytes(20));
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 3u);
  EXPECT_EQ(ledger_cold_store_compact(&store, 5, 0), 0);  // no run is small
  // small 11, cap 20: runs 1 and 2 form the group; their 20 refs are all at or below the floor.
  EXPECT_EQ(ledger_cold_store_compact(&store, 11, 20), 2);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 1u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 10u);
  EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_COMPACTION), 0u);
  EXPECT_FALSE(Exists(RunPath(1)));
  EXPECT_FALSE(Exists(RunPath(2)));
  EXPECT_EQ(SortedScan(0, 0), Seqs(21, 30));
}

TEST_F(ColdScan, CompactionSkipsBadRunsAndMarksUnreadableMembers) {
  ThreeRuns(true);
  int hook_calls = 0;
  ledger_cold_store_set_bad_hook(&store, CountHook, &hook_calls);
  FlipFromEnd(2, 1);
  EXPECT_EQ(ledger_cold_store_compact(&store, 0, 0), 0);  // reading run 2 fails: merge abandoned, run marked
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 3u);
  EXPECT_TRUE(Exists(RunPath(1)));
  EXPECT_EQ(ledger_cold_store_compact(&store, 0, 0), 0);  // no group can form around the bad run
  EXPECT_EQ(hook_calls, 1);
}

TEST_F(ColdScan, PruneAtOrAbove) {
  ThreeRuns(false);
  int straddles = -1;
  EXPECT_EQ(ledger_cold_store_prune_at_or_above(&store, 0, &straddles), 0u);
  EXPECT_EQ(straddles, 0);
  EXPECT_EQ(ledger_cold_store_prune_at_or_above(&store, 25, &straddles), 0u);
  EXPECT_EQ(straddles, 1);
  EXPECT_EQ(ledger_cold_store_prune_at_or_above(&store, 11, &straddles), 2u);
  EXPECT_EQ(straddles, 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 1u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 10u);
  EXPECT_FALSE(Exists(RunPath(2)));
  EXPECT_FALSE(Exists(RunPath(3)));
  EXPECT_EQ(ledger_cold_store_prune_at_or_above(&store, 5, nullptr), 0u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 10));
}

TEST_F(ColdScan, RetainBelowWithNothingStraddling) {
  ThreeRuns(true);
  EXPECT_EQ(ledger_cold_store_retain_below(&store, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_retain_below(&store, 21, 0), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 2u);
  EXPECT_FALSE(Exists(RunPath(3)));
  EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_REWRITE), 0u);
  EXPECT_EQ(DataSyncs().load(), 0);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 20));
}

// A straddling run is rewritten durably under its own seq without its refs at or above the seq.
TEST_F(ColdScan, RetainBelowRewritesStraddlingRun) {
  ThreeRuns(true);
  EXPECT_EQ(ledger_cold_store_retain_below(&store, 15, 0), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 2u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 14u);
  EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_REWRITE), 1u);
  EXPECT_EQ(DataSyncs().load(), 1);
  EXPECT_EQ(store.active_rewrites, 0u);
  ColdRunHeader h = Header(2);
  EXPECT_EQ(h.record_count, 4u);
  EXPECT_EQ(h.max_seq, 14u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 14));
  EXPECT_EQ(ledger_cold_store_max_seq(&store), 14u);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 14));

  // A run whose refs are all at or above the seq after all is dropped, not rewritten.
  EXPECT_EQ(ledger_cold_store_retain_below(&store, 11, 0), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 1u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 10));
}

// Every refusal of the rewrite leaves the straddling run as it was (the runs at or above the seq are gone).
TEST_F(ColdScan, RetainBelowRefusals) {
  struct Case {
    const char* what;
    int mode;  // 0 bad run, 1 over the limit, 2 over the test cap, 3 sync vetoed, 4 damaged tier
  } cases[] = {{"straddling bad run", 0}, {"limit", 1}, {"test cap", 2}, {"sync vetoed", 3}, {"damage", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ledger_cold_store_close(&store);
    RemoveTree(root + "/account_history");
    ThreeRuns(true);
    uint64_t limit = 0;
    std::string old_run = ReadFile(RunPath(2));
    if (c.mode == 0) {
      FlipFromEnd(2, 1);
      Scanned s;
      ASSERT_EQ(Scan(0, 0, nullptr, &s), -1);
      old_run = ReadFile(RunPath(2));
    }
    if (c.mode == 1) limit = 9;
    if (c.mode == 2) ledger_cold_test_rewrite_cap(9);
    if (c.mode == 3) FailKind() = LEDGER_SYNC_FDATASYNC;
    if (c.mode == 4) {
      ledger_cold_store_close(&store);
      WriteFile(Tier() + "/" + RunName(7), "junk");
      ASSERT_EQ(Reopen(), 0);
    }
    EXPECT_EQ(ledger_cold_store_retain_below(&store, 15, limit), -1);
    FailKind() = -1;
    ledger_cold_test_rewrite_cap(0);
    EXPECT_FALSE(Exists(RunPath(3)));
    EXPECT_EQ(ReadFile(RunPath(2)), old_run);
    EXPECT_FALSE(Exists(RunPath(2) + ".tmp"));
    EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_REWRITE), 0u);
    EXPECT_EQ(store.active_rewrites, 0u);
    EXPECT_EQ(ledger_cold_store_run_count(&store), 2u);
    if (c.mode != 0 && c.mode != 4) {
      EXPECT_EQ(SortedScan(0, 0), Seqs(1, 20));  // the old run is still readable
    }
  }
  // Within the limit the same rewrite succeeds.
  ledger_cold_store_close(&store);
  RemoveTree(root + "/account_history");
  ThreeRuns(true);
  EXPECT_EQ(ledger_cold_store_retain_below(&store, 15, 10), 0);
}

// Crash stage 1 stops a durable write after its sync and before its rename; stage 2 after the rename and before
// the list update. Both fail the rewrite; the next open finds a consistent tier.
TEST_F(ColdScan, RetainRewriteCrashStages) {
  ThreeRuns(false);
  ledger_cold_test_rewrite_crash_stage(1);
  EXPECT_EQ(ledger_cold_store_retain_below(&store, 15, 0), -1);
  EXPECT_TRUE(Exists(RunPath(2) + ".tmp"));
  EXPECT_EQ(Header(2).record_count, 10u);
  ledger_cold_test_rewrite_crash_stage(0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_FALSE(Exists(RunPath(2) + ".tmp"));
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 20));

  ledger_cold_test_rewrite_crash_stage(2);
  EXPECT_EQ(ledger_cold_store_retain_below(&store, 15, 0), -1);
  EXPECT_EQ(Header(2).record_count, 4u);
  ledger_cold_test_rewrite_crash_stage(0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 14));
}

// A scan started while a retain rewrite is active ends with a changed-list failure.
TEST_F(ColdScan, ScanDuringActiveRewriteFails) {
  ThreeRuns(false);
  {
    std::lock_guard<std::mutex> guard(store.list_lock);
    store.active_rewrites = 1;
  }
  Scanned s;
  EXPECT_EQ(Scan(0, 0, nullptr, &s), -1);
  EXPECT_EQ(ledger_cold_store_scan_list_changed(&store), 1u);
  EXPECT_NE(LastMessage("cold_scan_list_changed").find("run 0 was merged"), std::string::npos);
  {
    std::lock_guard<std::mutex> guard(store.list_lock);
    store.active_rewrites = 0;
  }
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 30));
}

TEST_F(ColdScan, PruneBelowRaisesTheFloorAndDeletesCoveredRuns) {
  ThreeRuns(false);
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 0), 0u);
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 15), 1u);
  EXPECT_EQ(ReadFile(Tier() + "/prune.floor"), FloorBytes(15));
  EXPECT_FALSE(Exists(RunPath(1)));
  EXPECT_EQ(ledger_cold_store_min_seq(&store), 16u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 20u);
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 10), 0u);  // the floor never falls
  EXPECT_EQ(ReadFile(Tier() + "/prune.floor"), FloorBytes(15));
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 30), 2u);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 0u);
  EXPECT_EQ(ledger_cold_store_min_seq(&store), 0u);
}

// When the floor cannot be saved no run above the last saved floor is deleted, and the failure is logged.
TEST_F(ColdScan, PruneBelowWithUnwritableFloor) {
  ThreeRuns(false);
  ASSERT_EQ(mkdir((Tier() + "/prune.floor.tmp").c_str(), 0755), 0);  // the temporary floor cannot be created
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 25), 0u);
  EXPECT_EQ(ledger_cold_store_floor_persist_failures(&store), 1u);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 3u);
  EXPECT_TRUE(Exists(RunPath(1)));
  EXPECT_NE(LastMessage("cold_floor_persist_failed").find("cannot save the prune floor 25"), std::string::npos);
  ASSERT_EQ(rmdir((Tier() + "/prune.floor.tmp").c_str()), 0);

  // With a saved floor of 10, a failed save still prunes below 10; a vetoed directory sync fails the save too.
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 10), 1u);
  FailKind() = LEDGER_SYNC_FSYNC;
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 25), 0u);
  FailKind() = -1;
  EXPECT_EQ(ledger_cold_store_floor_persist_failures(&store), 2u);
  EXPECT_NE(LastMessage("cold_floor_persist_failed").find("pruning only below the saved floor 10"), std::string::npos);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 2u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(11, 30));
}

TEST_F(ColdScan, PruneBelowLeavesFloorDamagedTierAlone) {
  ThreeRuns(false);
  ledger_cold_store_close(&store);
  ASSERT_EQ(unlink((Tier() + "/prune.floor").c_str()), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 25), 0u);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 3u);
  EXPECT_FALSE(Exists(Tier() + "/prune.floor"));
}

// Truncating a tier damaged at open removes the unlisted run files up to the highest seq listed at open, keeps
// later ones, and clears the damage when the floor is sound.
TEST_F(ColdScan, TruncateOfTierDamagedAtOpen) {
  ThreeRuns(true);
  ledger_cold_store_close(&store);
  std::string bytes = ReadFile(RunPath(3));  // the highest listed seq is itself unlisted now
  bytes.push_back('\0');
  WriteFile(RunPath(3), bytes);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
  WriteFile(Tier() + "/" + RunName(9), "written after the open");
  WriteFile(Tier() + "/notes", "keep");
  ledger_cold_store_truncate(&store);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 0u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 0u);
  EXPECT_EQ(ListDir(Tier()), (std::vector<std::string>{"notes", "prune.floor", RunName(9)}));
  EXPECT_EQ(SortedScan(0, 0), std::vector<uint64_t>{});
  ASSERT_EQ(Append(SeqRange(40, 42)), 0);
  EXPECT_EQ(SortedScan(0, 0), Seqs(40, 42));
}

// Truncating a tier whose floor was missing rewrites the floor as 0 and clears the damage; bad marks go too.
TEST_F(ColdScan, TruncateClearsFloorDamageAndBadRuns) {
  ThreeRuns(false);
  FlipFromEnd(1, 1);
  Scanned s;
  ASSERT_EQ(Scan(0, 0, nullptr, &s), -1);
  ledger_cold_store_close(&store);
  ASSERT_EQ(unlink((Tier() + "/prune.floor").c_str()), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
  ASSERT_EQ(Scan(0, 0, nullptr, &s), -1);
  ledger_cold_store_truncate(&store);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(store.floor_damaged, 0u);
  EXPECT_EQ(ReadFile(Tier() + "/prune.floor"), FloorBytes(0));
  EXPECT_EQ(ListDir(Tier()), std::vector<std::string>{"prune.floor"});

  // Bad marks of a sound tier.
  ASSERT_EQ(Append(SeqRange(1, 5)), 0);
  ASSERT_EQ(Append(SeqRange(6, 9)), 0);
  ASSERT_EQ(Header(5).min_seq, 6u);  // run seqs continue above those listed at open
  FlipFromEnd(5, 1);
  ASSERT_EQ(Scan(0, 0, nullptr, &s), -1);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
  ledger_cold_store_truncate(&store);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  ASSERT_EQ(Append(SeqRange(1, 5)), 0);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 5));
}

// Scans run concurrently with spills and compaction and always see a complete tier or fail.
TEST_F(ColdScan, ConcurrentScansSpillsAndCompaction) {
  ASSERT_EQ(Open(true), 0);
  ASSERT_EQ(Append(SeqRange(1, 10)), 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    for (int i = 0; i < 200 && !done.load(); i++) {
      Scanned s;
      struct Ctx {
        std::vector<uint64_t>* seqs;
      } ctx = {&s.seqs};
      int rc = ledger_cold_store_scan(
          &store, 0, 10, nullptr,
          [](void* c, const void* r) {
            static_cast<Ctx*>(c)->seqs->push_back(get_u64le(static_cast<const uint8_t*>(r) + KEYED_SEQ));
          },
          &ctx);
      std::sort(s.seqs.begin(), s.seqs.end());
      if (rc == 0 && s.seqs != Seqs(1, 10)) bad++;
    }
  });
  for (uint64_t base = 10; base < 200; base += 10) {
    EXPECT_EQ(Append(SeqRange(base + 1, base + 10)), 0);
    if (base % 30 == 0) ledger_cold_store_compact(&store, 0, 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  while (ledger_cold_store_compact(&store, 0, 0) > 0) {
  }
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 200));
}
