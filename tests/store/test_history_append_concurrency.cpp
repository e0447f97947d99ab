// History segment appends from many threads at once: every record lands exactly once and reads back, while
// completed 16 MiB windows are written back outside the append lock and segments roll; after a crash that keeps
// only the bytes some sync covered, everything appended before a record sync is still there.
// Invariant checked: a byte range counts as durable only once a range sync over it has returned.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "segment_test_support.h"

namespace {

// The durable image of each segment file: the bytes every returned range sync covered, read as the sync saw them.
struct DurableImages {
  std::mutex mutex;
  // Segment id -> (offset, bytes) in the order the syncs returned: a later sync of a range supersedes an earlier.
  std::map<uint64_t, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>> ranges;
};
DurableImages* g_images = nullptr;

int capture_synced_range(const SegmentEntry* entry, uint64_t offset, uint64_t length, int phase) {
  if (phase != 1 || g_images == nullptr) return 0;
  std::vector<uint8_t> bytes(length);
  if (pread(entry->fd, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) abort();
  std::lock_guard<std::mutex> hold(g_images->mutex);
  g_images->ranges[entry->segment_id].emplace_back(offset, std::move(bytes));
  return 0;
}

// Rewrites a segment file as a crash would leave it: its size kept, only the synced ranges' bytes, zero elsewhere.
void cut_to_durable(const std::string& path, uint64_t segment_id) {
  off_t size = file_size(path);
  ASSERT_GT(size, 0);
  int fd = open(path.c_str(), O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (const auto& [offset, bytes] : g_images->ranges[segment_id]) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
}

struct Placed {
  uint64_t tag;
  uint64_t segment_id;
  uint32_t slot;
};

// Writer w appends `batches` gathered batches of k records; record tags are unique across writers and phases.
void append_batches(SegmentDirectory* dir, uint32_t w, uint32_t phase, uint32_t batches, uint32_t k,
                    std::atomic<uint64_t>* seq, std::vector<Placed>* placed, std::atomic<int>* failures) {
  // Every other element of a larger array: the records the append gathers are not contiguous.
  std::vector<TxnSegmentRecord> spread(2 * size_t{k});
  std::vector<const TxnSegmentRecord*> pointers(k);
  std::vector<uint64_t> ids(k);
  std::vector<uint32_t> slots(k);
  for (uint32_t b = 0; b < batches; b++) {
    uint64_t s = seq->fetch_add(1);
    for (uint32_t i = 0; i < k; i++) {
      uint64_t tag = (uint64_t{phase} << 48) | (uint64_t{w} << 32) | (uint64_t{b} * k + i);
      spread[2 * i] = make_record(s, i, tag);
      pointers[i] = &spread[2 * i];
    }
    if (segment_write_txn_gather(dir, pointers.data(), k, ids.data(), slots.data()) != 0) {
      (*failures)++;
      continue;
    }
    for (uint32_t i = 0; i < k; i++) {
      placed->push_back({(uint64_t{phase} << 48) | (uint64_t{w} << 32) | (uint64_t{b} * k + i), ids[i], slots[i]});
    }
  }
}

uint64_t tag_of(const TxnSegmentRecord& r) {
  uint64_t tag = 0;
  for (int i = 7; i >= 0; i--)
    tag = (tag << 8) | r.bytes[TxnSegmentRecord::TRANSFER_ID + i];
  return tag;
}

class SegmentAppendConcurrency : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    g_images = &images;
    g_segment_range_sync_hook = capture_synced_range;
  }
  void TearDown() override {
    g_segment_range_sync_hook = nullptr;
    g_images = nullptr;
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
  }
  ScratchDir scratch;
  DurableImages images;
};

TEST_P(SegmentAppendConcurrency, EveryRecordOnceAndASyncedPrefixSurvivesACrash) {
  constexpr uint32_t WRITERS = 8;
  constexpr uint32_t K = 256;
  constexpr uint32_t ROLL = 60000;  // about 23 MB a segment: each one completes a 16 MiB window before it rolls
  std::atomic<uint64_t> seq{1};
  std::atomic<int> failures{0};
  std::vector<std::vector<Placed>> durable(WRITERS), later(WRITERS);
  std::set<uint64_t> files;
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg(), 64, 2, ROLL), 0);
    segment_dir_set_append_pwrite(d.get(), GetParam());
    ASSERT_EQ(d.scan(), 0);
    auto run_phase = [&](uint32_t phase, uint32_t batches, std::vector<std::vector<Placed>>* out) {
      std::vector<std::thread> threads;
      for (uint32_t w = 0; w < WRITERS; w++) {
        threads.emplace_back(append_batches, d.get(), w, phase, batches, K, &seq, &(*out)[w], &failures);
      }
      for (auto& t : threads)
        t.join();
    };
    // Phase 1: two segments and most of a third (past its first window), then a record sync: all of it is
    // reported durable.
    run_phase(1, 83, &durable);
    ASSERT_EQ(failures.load(), 0);
    EXPECT_GE(d->count, 3u) << "the appends must cross rolls";
    EXPECT_GE(d->table[0].not_appendable, 1) << "the first segment was sealed";
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> at;
    for (const auto& v : durable) {
      for (const Placed& p : v) {
        EXPECT_TRUE(at.emplace(std::make_pair(p.segment_id, p.slot), p.tag).second) << "two records at one slot";
        TxnSegmentRecord out;
        ASSERT_EQ(segment_read_record(d.get(), p.segment_id, p.slot, &out), SEGMENT_READ_OK);
        EXPECT_EQ(tag_of(out), p.tag);
      }
    }
    uint32_t active = d->active_index.load();
    ASSERT_LT(active, d->count);
    EXPECT_GT(d->table[active].writeback_off.load(), 0u) << "the active segment had a window written back";
    EXPECT_EQ(segment_dir_sync_records(d.get()), 0);
    // Phase 2: more appends, never synced as a whole; then the crash.
    run_phase(2, 24, &later);
    ASSERT_EQ(failures.load(), 0);
    for (uint32_t i = 0; i < d->count; i++)
      files.insert(d->table[i].segment_id);
    d.crash();
  }
  for (uint64_t id : files)
    cut_to_durable(scratch.file(id), id);

  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, ROLL), 0);
  segment_dir_set_append_pwrite(d.get(), GetParam());
  ASSERT_EQ(d.scan(), 0);
  std::vector<TxnSegmentRecord> all(WRITERS * K * (83 + 24) + 16);
  uint32_t got = 0;
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, static_cast<uint32_t>(all.size()), all.data(), &got), 0);
  std::set<uint64_t> seen;
  for (uint32_t i = 0; i < got; i++) {
    EXPECT_EQ(txn_record_verify(&all[i]), 0);
    EXPECT_TRUE(seen.insert(tag_of(all[i])).second) << "a record read back twice";
  }
  size_t missing = 0;
  for (const auto& v : durable) {
    for (const Placed& p : v) {
      if (seen.count(p.tag) == 0) missing++;
      TxnSegmentRecord out;
      if (segment_read_record(d.get(), p.segment_id, p.slot, &out) != SEGMENT_READ_OK || tag_of(out) != p.tag) {
        missing++;
      }
    }
  }
  EXPECT_EQ(missing, 0u) << "records synced before the crash were lost";
  for (const auto& v : later) {
    for (const Placed& p : v)
      seen.erase(p.tag);
  }
  size_t durable_count = 0;
  for (const auto& v : durable)
    durable_count += v.size();
  EXPECT_EQ(seen.size(), durable_count) << "only appended records come back";
}

INSTANTIATE_TEST_SUITE_P(WriteModes, SegmentAppendConcurrency, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param ? "PositionedWrites" : "Mapping");
                         });

}  // namespace
