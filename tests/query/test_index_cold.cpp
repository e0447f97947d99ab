// The index cold store: run files written by appends (layout, order, bloom, seal), opening and recovering a
// tier (temporary files, damaged and odd files, the prune floor, parallel header loads), the prune floor on
// the append path and the statistics.
#include <fcntl.h>

#include "planning/ledger_io_stats.h"
#include "query/index_cold_test_support.h"

using namespace coldtest;

namespace {

class ColdStore : public ColdTier {};

}  // namespace

// Keyed runs are sorted by (key, seq), carry a bloom, survive a reopen, and run seqs keep growing across opens.
TEST_F(ColdStore, KeyedAppendWritesSortedRunsThatReopen) {
  ASSERT_EQ(Open(true), 0);
  ASSERT_EQ(Append({{3, 12}, {1, 15}, {3, 10}, {2, 11}, {1, 13}}), 0);
  ASSERT_EQ(Append({{2, 20}, {1, 21}}), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 2u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 7u);
  EXPECT_EQ(ledger_cold_store_bytes(&store), 7u * KEYED_SIZE + 2u * 96u);
  EXPECT_EQ(ledger_cold_store_min_seq(&store), 10u);
  EXPECT_EQ(ledger_cold_store_max_seq(&store), 21u);
  EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_SPILL), 2u);
  EXPECT_EQ(ledger_cold_store_write_bytes(&store, COLD_WRITE_SPILL), 2u * (96 + 512) + 7u * KEYED_SIZE);
  EXPECT_EQ(ledger_cold_store_write_runs(&store, 3), 0u);

  ColdRunHeader h = Header(1);
  EXPECT_EQ(h.magic, 0x314E5243u);
  EXPECT_EQ(h.flags, COLD_FLAG_SORTED);
  EXPECT_EQ(h.record_count, 5u);
  EXPECT_EQ(h.min_seq, 10u);
  EXPECT_EQ(h.max_seq, 15u);
  EXPECT_EQ(h.bloom_bytes, 512u);
  std::string file = ReadFile(RunPath(1));
  ASSERT_EQ(file.size(), 96u + 512u + 5u * KEYED_SIZE);
  const uint8_t* records = reinterpret_cast<const uint8_t*>(file.data()) + 96 + 512;
  std::vector<std::pair<uint8_t, uint64_t>> order;
  for (int i = 0; i < 5; i++)
    order.push_back({records[i * KEYED_SIZE], get_u64le(records + i * KEYED_SIZE + KEYED_SEQ)});
  EXPECT_EQ(order, (std::vector<std::pair<uint8_t, uint64_t>>{{1, 13}, {1, 15}, {2, 11}, {3, 10}, {3, 12}}));
  EXPECT_EQ(h.records_crc, wal_crc32(records, 5 * KEYED_SIZE));
  // Bloom positions of the key 01 x 16, worked out by hand from the FNV-1a variant.
  const uint8_t* bloom = reinterpret_cast<const uint8_t*>(file.data()) + 96;
  EXPECT_EQ(h.bloom_crc, wal_crc32(bloom, 512));
  ColdBloomProbe probe;
  cold_bloom_probe(KeyOf(1).data(), KEY_LEN, &probe);
  const std::pair<uint16_t, uint8_t> expected[6] = {{266, 3}, {436, 6}, {95, 1}, {265, 4}, {435, 7}, {94, 2}};
  for (int k = 0; k < 6; k++) {
    EXPECT_EQ(probe.byte[k], expected[k].first);
    EXPECT_EQ(probe.mask[k], 1u << expected[k].second);
    EXPECT_NE(bloom[expected[k].first] & (1u << expected[k].second), 0u);
  }

  uint64_t sorts_before = ledger_cold_test_full_sorts(&store);
  ASSERT_EQ(Reopen(), 0);
  ColdOpenStats stats;
  ledger_cold_store_open_stats(&store, &stats);
  EXPECT_EQ(stats.runs_loaded, 2u);
  EXPECT_EQ(stats.damaged_at_open, 0u);
  EXPECT_EQ(stats.run_bytes, 2u * (96 + 512) + 7u * KEYED_SIZE);
  EXPECT_EQ(stats.header_bytes_read, 2u * 608u);
  EXPECT_EQ(ledger_cold_test_full_sorts(&store), sorts_before + 1);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 7u);
  EXPECT_EQ(SortedScan(0, 0), (std::vector<uint64_t>{10, 11, 12, 13, 15, 20, 21}));
  auto key1 = KeyOf(1);
  EXPECT_EQ(SortedScan(0, 0, key1.data()), (std::vector<uint64_t>{13, 15, 21}));

  ASSERT_EQ(Append({{9, 30}}), 0);
  EXPECT_TRUE(Exists(RunPath(3)));
}

// An unkeyed store keeps arrival order and writes no bloom.
TEST_F(ColdStore, UnkeyedAppendKeepsArrivalOrder) {
  ASSERT_EQ(Open(false), 0);
  ASSERT_EQ(Append({{0, 9}, {0, 4}, {0, 7}}), 0);
  ColdRunHeader h = Header(1);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.bloom_bytes, 0u);
  std::string file = ReadFile(RunPath(1));
  ASSERT_EQ(file.size(), 96u + 3u * PLAIN_SIZE);
  const uint8_t* records = reinterpret_cast<const uint8_t*>(file.data()) + 96;
  EXPECT_EQ(get_u64le(records + PLAIN_SEQ), 9u);
  EXPECT_EQ(get_u64le(records + PLAIN_SIZE + PLAIN_SEQ), 4u);
  EXPECT_EQ(get_u64le(records + 2 * PLAIN_SIZE + PLAIN_SEQ), 7u);
}

TEST_F(ColdStore, RefusesBadArgumentsAndClosedStores) {
  IndexColdStore other;
  std::string long_dir(COLD_PATH_MAX, 'a');
  std::string blocker = root + "/file";
  WriteFile(blocker, "x");
  EXPECT_EQ(ledger_cold_store_open(nullptr, root.c_str(), nullptr, "k", 32, 8, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_open(&other, nullptr, nullptr, "k", 32, 8, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_open(&other, root.c_str(), nullptr, nullptr, 32, 8, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_open(&other, root.c_str(), nullptr, "k", 0, 8, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_open(&other, "", nullptr, "k", 32, 8, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_open(&other, long_dir.c_str(), nullptr, "k", 32, 8, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_open(&other, (blocker + "/cold").c_str(), nullptr, "k", 32, 8, 0, 0), -1);
  EXPECT_EQ(ledger_cold_store_open(&other, blocker.c_str(), nullptr, "k", 32, 8, 0, 0), -1);  // kind dir under a file

  // Nested components are made one by one.
  std::string nested = root + "/a/b/c";
  ASSERT_EQ(ledger_cold_store_open(&other, nested.c_str(), nullptr, "k", 32, 8, 0, 0), 0);
  EXPECT_TRUE(Exists(nested + "/k/prune.floor"));
  ledger_cold_store_close(&other);

  // Closed store: every operation does nothing.
  std::vector<uint8_t> refs = MakeRefs(false, {{0, 1}});
  EXPECT_EQ(ledger_cold_store_append_run(&other, refs.data(), 1), -1);
  EXPECT_EQ(ledger_cold_store_scan(
                &other, 0, 0, nullptr, [](void*, const void*) {}, nullptr),
            -1);
  EXPECT_EQ(ledger_cold_store_retain_below(&other, 5, 0), -1);
  EXPECT_EQ(ledger_cold_store_prune_below(&other, 5), 0u);
  EXPECT_EQ(ledger_cold_store_compact(&other, 0, 0), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&other), 0u);
  EXPECT_EQ(ledger_cold_store_append_run(nullptr, refs.data(), 1), -1);
  EXPECT_EQ(ledger_cold_store_record_count(nullptr), 0u);
  EXPECT_EQ(ledger_cold_store_damaged(nullptr), 0u);
  ColdOpenStats stats;
  memset(&stats, 0xFF, sizeof stats);
  ledger_cold_store_open_stats(nullptr, &stats);
  EXPECT_EQ(stats.runs_loaded, 0u);
  EXPECT_EQ(stats.open_ns, 0u);

  // Open store: an empty batch is fine, a missing one is not.
  ASSERT_EQ(Open(false), 0);
  EXPECT_EQ(ledger_cold_store_append_run(&store, nullptr, 0), 0);
  EXPECT_EQ(ledger_cold_store_append_run(&store, nullptr, 3), -1);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 0u);
}

TEST_F(ColdStore, TierOfOnlyTemporaryFilesOpensEmptyWithoutThem) {
  std::string tier = root + "/timestamp";
  ASSERT_EQ(mkdir(tier.c_str(), 0755), 0);
  WriteFile(tier + "/" + RunName(1) + ".tmp", std::string(200, 'x'));
  WriteFile(tier + "/" + RunName(2) + ".tmp", "");
  WriteFile(tier + "/prune.floor.tmp", "junk");
  ASSERT_EQ(Open(false), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 0u);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(ListDir(tier), std::vector<std::string>{"prune.floor"});
}

// A run whose size or name disagrees with its header is damage; reads then refuse, appends still work.
TEST_F(ColdStore, RunFileDisagreeingWithItsHeaderIsDamagedAtOpen) {
  struct Case {
    const char* what;
    int size_delta;
    uint64_t rename_to;
  } cases[] = {{"one byte longer", 1, 0}, {"one byte shorter", -1, 0}, {"name seq differs", 0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ledger_cold_store_close(&store);
    RemoveTree(root + "/account_history");
    ASSERT_EQ(Open(true), 0);
    ASSERT_EQ(Append(SeqRange(1, 10)), 0);
    ASSERT_EQ(Append(SeqRange(11, 20)), 0);
    std::string bytes = ReadFile(RunPath(2));
    if (c.size_delta > 0) bytes.push_back('\0');
    if (c.size_delta < 0) bytes.pop_back();
    WriteFile(RunPath(2), bytes);
    if (c.rename_to != 0) {
      ASSERT_EQ(rename(RunPath(2).c_str(), RunPath(c.rename_to).c_str()), 0);
    }
    size_t logged = EventCount("cold_open_damaged");
    ASSERT_EQ(Reopen(), 0);
    ColdOpenStats stats;
    ledger_cold_store_open_stats(&store, &stats);
    EXPECT_EQ(stats.runs_loaded, 1u);
    EXPECT_EQ(stats.damaged_at_open, 1u);
    EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
    EXPECT_EQ(EventCount("cold_open_damaged"), logged + 1);
    Scanned s;
    EXPECT_EQ(Scan(0, 0, nullptr, &s), -1);
    EXPECT_NE(LastMessage("cold_scan_failed").find("1 damaged run file(s) found at open"), std::string::npos);
    EXPECT_EQ(Append(SeqRange(21, 22)), 0);
    // A new run never reuses a listed seq.
    EXPECT_TRUE(Exists(RunPath(c.rename_to != 0 ? c.rename_to + 1 : 3)));
  }
}

TEST_F(ColdStore, OddNamesAreIgnoredAndLeftInPlace) {
  ASSERT_EQ(Open(false), 0);
  ASSERT_EQ(Append(SeqRange(1, 3)), 0);
  std::vector<std::string> odd = {RunName(5) + "x",
                                  "run-0000000000000000005.crun",
                                  "run-000000000000000000005.crun",
                                  "run-0000000000000000000a.crun",
                                  "RUN-00000000000000000005.crun",
                                  "notes"};
  for (const std::string& name : odd)
    WriteFile(Tier() + "/" + name, "odd");
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 1u);
  for (const std::string& name : odd)
    EXPECT_TRUE(Exists(Tier() + "/" + name)) << name;
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 3));
}

TEST_F(ColdStore, PruneFloorFileAtOpen) {
  // Fresh tier: written with floor 0.
  ASSERT_EQ(Open(false), 0);
  EXPECT_EQ(ReadFile(Tier() + "/prune.floor"), FloorBytes(0));
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);

  // Missing beside runs: damage.
  ASSERT_EQ(Append(SeqRange(1, 5)), 0);
  ASSERT_EQ(unlink((Tier() + "/prune.floor").c_str()), 0);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
  EXPECT_EQ(store.floor_damaged, 1u);
  EXPECT_NE(LastMessage("cold_floor_damaged").find("missing beside existing runs"), std::string::npos);
  EXPECT_FALSE(Exists(Tier() + "/prune.floor"));

  // Corrupt: damage, whatever the runs.
  std::string corrupt = FloorBytes(3);
  corrupt[9] ^= 1;
  WriteFile(Tier() + "/prune.floor", corrupt);
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
  EXPECT_NE(LastMessage("cold_floor_damaged").find("unreadable or corrupt"), std::string::npos);
  WriteFile(Tier() + "/prune.floor", FloorBytes(3).substr(0, 23));
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);

  // A sound floor is taken.
  WriteFile(Tier() + "/prune.floor", FloorBytes(3));
  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(ledger_cold_store_min_seq(&store), 4u);
}

// Refs at or below the floor never reach a run; the rest of a batch does.
TEST_F(ColdStore, AppendSkipsRefsAtOrBelowTheFloor) {
  ASSERT_EQ(Open(true), 0);
  EXPECT_EQ(ledger_cold_store_prune_below(&store, 100), 0u);
  EXPECT_EQ(ReadFile(Tier() + "/prune.floor"), FloorBytes(100));

  EXPECT_EQ(Append(SeqRange(90, 100)), 0);
  EXPECT_EQ(ledger_cold_store_spill_skipped(&store), 11u);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 0u);
  EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_SPILL), 0u);
  EXPECT_FALSE(Exists(RunPath(1)));

  EXPECT_EQ(Append({{1, 99}, {2, 101}, {1, 100}, {3, 102}}), 0);
  EXPECT_EQ(ledger_cold_store_spill_skipped(&store), 13u);
  EXPECT_EQ(ledger_cold_store_record_count(&store), 2u);
  EXPECT_EQ(SortedScan(0, 0), (std::vector<uint64_t>{101, 102}));
  EXPECT_EQ(ledger_cold_store_min_seq(&store), 101u);

  ASSERT_EQ(Reopen(), 0);  // the floor persists
  EXPECT_EQ(Append(SeqRange(50, 60)), 0);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 1u);
}

// With storage encryption on, 600 records make 3 seal groups (256, 256, 88) and 96 bytes of tags; the records
// are not on disk in the clear and read back through scans and a reopen.
TEST_F(ColdStore, SealedRunOfSixHundredRecords) {
  open_key = &key;
  ASSERT_EQ(Open(true), 0);
  std::vector<Ref> refs;
  for (uint64_t s = 1; s <= 600; s++)
    refs.push_back({uint8_t(s % 5), s});
  ASSERT_EQ(Append(refs), 0);
  ColdRunHeader h = Header(1);
  EXPECT_EQ(h.flags, COLD_FLAG_SORTED | COLD_FLAG_SEALED);
  EXPECT_EQ(h.per_group, 256u);
  EXPECT_EQ(h.group_count, 3u);
  EXPECT_NE(h.nonce_base, 0u);
  std::string file = ReadFile(RunPath(1));
  ASSERT_EQ(file.size(), 96u + 512u + 96u + 600u * KEYED_SIZE);
  std::vector<uint8_t> plain = MakeRefs(true, {{4, 599}});
  EXPECT_EQ(file.find(std::string(reinterpret_cast<const char*>(plain.data()), KEYED_SIZE)), std::string::npos);

  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 600));
  auto key3 = KeyOf(3);
  std::vector<uint64_t> want;
  for (uint64_t s = 3; s <= 600; s += 5)
    if (s > 250 && s <= 400) want.push_back(s);
  EXPECT_EQ(SortedScan(250, 400, key3.data()), want);

  ASSERT_EQ(Reopen(), 0);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  EXPECT_EQ(SortedScan(0, 0), Seqs(1, 600));

  // Reopened without the key the sealed run cannot be read: the scan fails and marks it.
  open_key = nullptr;
  ASSERT_EQ(Reopen(), 0);
  Scanned s;
  EXPECT_EQ(Scan(0, 0, nullptr, &s), -1);
  EXPECT_EQ(ledger_cold_store_damaged(&store), 1u);
}

// Header loads use min(8, max(1, n / 64)) threads: 130 files take the caller and one more, 600 the caller and 7.
TEST_F(ColdStore, OpenSpreadsHeaderLoadsOverWorkers) {
  ASSERT_EQ(Open(false), 0);
  struct Case {
    uint64_t files;
    uint32_t workers;
  } cases[] = {{63, 1}, {130, 2}, {600, 8}};
  uint64_t written = 0;
  for (const Case& c : cases) {
    for (; written < c.files; written++)
      ASSERT_EQ(Append({{0, written + 1}}), 0);
    ASSERT_EQ(Reopen(), 0);
    EXPECT_EQ(ledger_cold_test_open_workers(&store), c.workers) << c.files;
    EXPECT_EQ(ledger_cold_store_run_count(&store), c.files);
    EXPECT_EQ(ledger_cold_store_damaged(&store), 0u);
  }
  EXPECT_EQ(SortedScan(595, 0), Seqs(596, 600));
}

// A run above 4 MiB is written in paced windows that are dropped from the page cache.
TEST_F(ColdStore, LargeRunIsWrittenInPacedWindows) {
  ASSERT_EQ(Open(false), 0);
  const uint64_t n = 140000;  // 4.48 MB of records
  EXPECT_EQ(ledger_cold_test_paced_windows(&store), 0u) << "a fresh store has counted no window";
  uint64_t io_bytes = ledger_io_bytes(IO_CLASS_QIDX_COLD);
  uint64_t dropped = ledger_io_drop_bytes(6);
  ASSERT_EQ(Append(SeqRange(1, n)), 0);
  EXPECT_EQ(ledger_cold_test_paced_windows(&store), 1u);
  EXPECT_GE(ledger_io_bytes(IO_CLASS_QIDX_COLD) - io_bytes, 96 + n * PLAIN_SIZE);
  EXPECT_EQ(ledger_io_drop_bytes(6) - dropped, 0x400000u);
  Scanned s;
  ASSERT_EQ(Scan(n - 10, 0, nullptr, &s), 0);
  EXPECT_EQ(s.seqs.size(), 10u);
}

// A failed spill leaves neither a run nor a temporary file, and its seq is not reused.
TEST_F(ColdStore, FailedSpillLeavesNothing) {
  ASSERT_EQ(Open(false), 0);
  ASSERT_EQ(mkdir((RunPath(1) + ".tmp").c_str(), 0755), 0);  // the temporary name cannot be created
  EXPECT_EQ(Append(SeqRange(1, 3)), -1);
  EXPECT_EQ(ledger_cold_store_run_count(&store), 0u);
  EXPECT_EQ(ledger_cold_store_write_runs(&store, COLD_WRITE_SPILL), 0u);
  ASSERT_EQ(rmdir((RunPath(1) + ".tmp").c_str()), 0);
  EXPECT_EQ(Append(SeqRange(1, 3)), 0);
  EXPECT_TRUE(Exists(RunPath(2)));
  EXPECT_EQ(ListDir(Tier()), (std::vector<std::string>{"prune.floor", RunName(2)}));
}
