// Run handles beyond lookups: sequential streams across chunk boundaries, walk descriptors, stride prefetch and
// its hook, cache dropping behind verification, resident-damage codes, and the load hooks.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup_test_support.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"

using dedup_test::Id;
using dedup_test::random_ids;
using dedup_test::TempDir;

namespace {

// The identities are appended in the order given, so the caller must pass them strictly ascending:
// append refuses one that is equal to or smaller than its predecessor. A nonzero expected count
// makes the writer add a filter section, which the lookup and verdict tests below depend on, and
// mode 0 gives it 16-bit fingerprints.
std::string write_run(const TempDir& dir, const char* name, const std::vector<Id>& ids) {
  std::string path = dir.file(name);
  DedupRunWriter* w = nullptr;
  EXPECT_EQ(dedup_run_writer_open_filter(path.c_str(), ids.size(), 0, &w), 0);
  for (size_t i = 0; i < ids.size(); i++) {
    DedupRunEntry e{};
    memcpy(e.id, ids[i].b, 32);
    // The sequence number grows by one per entry while the index wraps, because packing refuses an
    // index above 8191. Entry 8192 therefore gets sequence 8199 and index 0.
    terminal_id_pack(7 + i, uint32_t(i % 8192), &e.terminal_id);
    e.phase = 1;
    EXPECT_EQ(dedup_run_writer_append(w, &e), 0);
  }
  EXPECT_EQ(dedup_run_writer_finish(w), 0);
  return path;
}

struct StreamCase {
  size_t n;
  uint64_t first;
  uint64_t chunk;  // stream chunk hook; 0 keeps 1 MiB
  // A request, not a promise: a file system may decline direct reads, so the test checks the mode
  // just for buffered cases.
  int direct;
  size_t max_per_read;
};

// The same run is read twice, once in a single bulk read that serves as the reference and once
// through the stream, and the two must agree byte for byte from the starting entry on.
TEST(DedupRunStream, StreamsReadEveryEntryAcrossChunkBoundaries) {
  TempDir dir;
  std::vector<StreamCase> cases = {
      {1000, 0, 4096, 0, 256},    // entries split across 4 KiB chunks
      {1000, 37, 4096, 1, 7},     // direct when the file system allows it, an odd first entry and read size
      {5000, 4999, 8192, 0, 64},  // only the last entry
      {3000, 0, 0, 0, 1000},      // default chunk
      {3000, 10, 5000, 0, 300},   // a chunk that is not a page multiple is ignored
      {10, 10, 4096, 0, 4},       // starting at the end
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.n * 1000 + c.first);
    // The name and the random seed both depend on n and first, so the two cases with 3000 entries
    // get separate files and identities.
    std::string path = write_run(dir, ("s" + std::to_string(c.n) + "-" + std::to_string(c.first)).c_str(),
                                 random_ids(c.n, c.n + c.first));
    DedupRun* run = nullptr;
    ASSERT_EQ(dedup_run_open(path.c_str(), &run), 0);
    std::vector<DedupRunEntry> want(c.n);
    size_t got = 0;
    ASSERT_EQ(dedup_run_read(run, 0, want.data(), c.n, &got), 0);
    ASSERT_EQ(got, c.n);
    // The chunk hook takes no handle and applies to streams opened later, so it is set before the
    // open and put back to 0 after the close. Left set, it would change the chunk of the next
    // test's stream.
    dedup_run_stream_test_chunk(c.chunk);
    DedupRunStream* s = dedup_run_stream_open(run, c.first, c.direct);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(dedup_run_stream_fd(s), 0);
    if (!c.direct) {
      EXPECT_EQ(dedup_run_stream_is_direct(s), 0);
    }
    std::vector<DedupRunEntry> read;
    std::vector<DedupRunEntry> buf(c.max_per_read);
    // The guard turns a stream that never reports its end into a failed size check instead of a
    // hang. The smallest reads need far fewer rounds: 963 entries at 7 per read take 138.
    for (int guard = 0; guard < 100000; guard++) {
      // The count starts nonzero so that a read which leaves it untouched cannot pass for the end
      // of the stream.
      size_t count = 99;
      ASSERT_EQ(dedup_run_stream_read(s, buf.data(), buf.size(), &count), 0);
      // Success with a count of zero is the end marker. The case that starts at entry 10 of 10
      // gets it on its first read and compares nothing.
      if (count == 0) break;
      read.insert(read.end(), buf.begin(), buf.begin() + count);
    }
    ASSERT_EQ(read.size(), c.n - c.first);
    // Stream position 0 is entry c.first of the run, so with a start of 37 the first entry read is
    // compared with want[37]. An entry is 48 bytes.
    for (size_t i = 0; i < read.size(); i++)
      ASSERT_EQ(memcmp(&read[i], &want[c.first + i], 48), 0) << i;
    dedup_run_stream_close(s);
    dedup_run_stream_test_chunk(0);
    dedup_run_unref(run);
  }
}

TEST(DedupRunStream, WalkDescriptorReadsAndFailedAddressingRefuses) {
  TempDir dir;
  std::vector<Id> ids = random_ids(300, 9);
  std::string path = write_run(dir, "walk", ids);
  DedupRun* run = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &run), 0);
  int fd = dedup_run_open_walk_fd(run);
  ASSERT_GE(fd, 0);
  std::vector<DedupRunEntry> a(300), b(300);
  size_t na = 0, nb = 0;
  // The read asks for 300 entries from entry 5 and is clipped at the end of the run, which leaves
  // 295. The second read passes -1 instead of a descriptor and must return the same bytes.
  ASSERT_EQ(dedup_run_read_fd(run, fd, 5, a.data(), 300, &na), 0);
  ASSERT_EQ(dedup_run_read_fd(run, -1, 5, b.data(), 300, &nb), 0);
  EXPECT_EQ(na, 295u);
  ASSERT_EQ(na, nb);
  EXPECT_EQ(memcmp(a.data(), b.data(), na * 48), 0);
  // The walk descriptor belongs to the caller and is closed here, while the run handle stays
  // usable.
  close(fd);
  // A run replaced under its name: the walk descriptor would be another file, so none is handed out.
  ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
  // The open handle still refers to the renamed file, so a walk descriptor opened by name would
  // now reach a run of 5 other identities.
  write_run(dir, "walk", random_ids(5, 10));
  EXPECT_EQ(dedup_run_open_walk_fd(run), -1);
  // Once addressing is marked as failed, offsets can no longer be relied on, so both the stream
  // open and the plain read refuse instead of returning entries.
  dedup_run_test_fail_addressing(run);
  EXPECT_EQ(dedup_run_stream_open(run, 0, 0), nullptr);
  EXPECT_EQ(dedup_run_read_fd(run, -1, 0, a.data(), 1, &na), -1);
  dedup_run_unref(run);
}

struct PrefetchSeen {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};
PrefetchSeen g_seen;
// The run passes back the context pointer given when the hook was set, here g_seen, and the ranges
// are kept in call order so that a test can compare the newest one.
void record_prefetch(void* context, DedupRun*, uint64_t offset, uint64_t length) {
  static_cast<PrefetchSeen*>(context)->ranges.emplace_back(offset, length);
}

TEST(DedupRunStream, PrefetchAsksForTheStrideThatHoldsTheIdentity) {
  TempDir dir;
  std::vector<Id> ids = random_ids(1000, 4);
  std::string path = write_run(dir, "pf", ids);
  DedupRun* run = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &run), 0);
  g_seen.ranges.clear();
  dedup_run_set_prefetch_hook(record_prefetch, &g_seen);
  // Entries 0 and 63 are the two ends of the first stride, 64 opens the second, and 999 lies in
  // the short last one.
  for (size_t i : {size_t(0), size_t(63), size_t(64), size_t(999)}) {
    uint64_t off = 0, len = 0;
    ASSERT_EQ(dedup_run_stride_range(run, ids[i].b, &off, &len), 1);
    // Integer division rounds down to the start of the stride: entry 999 gives 960. That leaves 40
    // entries, so the expected length is 40 * 48 = 1920 bytes rather than the full 3072.
    EXPECT_EQ(off, dedup_run_record_off(i / 64 * 64));
    EXPECT_EQ(len, std::min<uint64_t>(64, 1000 - i / 64 * 64) * 48);
    ASSERT_EQ(dedup_run_prefetch(run, ids[i].b), 1);
    ASSERT_FALSE(g_seen.ranges.empty());
    EXPECT_EQ(g_seen.ranges.back(), std::make_pair(off, len));
  }
  // Entries 0 and 63 share a stride and still count as two hints, so the counter follows requests
  // and not distinct ranges.
  EXPECT_EQ(dedup_run_prefetch_hints(run), 4u);
  EXPECT_EQ(dedup_run_prefetch(run, nullptr), -1);
  EXPECT_EQ(dedup_run_stride_range(run, ids[0].b, nullptr, nullptr), -1);
  // Absent identities the filter rejects ask for nothing; verdicts of 8 are skipped by the hinted form.
  std::vector<Id> absent = random_ids(200, 99);
  std::vector<uint8_t> verdicts(absent.size());
  dedup_run_filter_verdict_many(run, reinterpret_cast<const uint8_t(*)[32]>(absent.data()), nullptr, absent.size(),
                                verdicts.data());
  // These are the filter's false positives. Their number depends on the fingerprints, so it is
  // counted here instead of being fixed in the test.
  size_t maybe = 0;
  for (uint8_t v : verdicts)
    maybe += v == RUN_VERDICT_MAYBE;
  uint64_t before = dedup_run_prefetch_hints(run);
  EXPECT_EQ(dedup_run_prefetch_many_hinted(run, reinterpret_cast<const uint8_t(*)[32]>(absent.data()), verdicts.data(),
                                           1, absent.size()),
            maybe);
  // A filter has no false negatives, so all 100 stored identities pass it and each asks for its
  // stride.
  EXPECT_EQ(dedup_run_prefetch_many(run, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), 100), 100u);
  EXPECT_EQ(dedup_run_prefetch_hints(run), before + maybe + 100);
  // Without a resident index nothing can be located without disk reads.
  dedup_run_test_retire_resident(run);
  uint64_t off = 0, len = 0;
  // Zero means that the identity could not be located, which differs from the -1 returned above
  // for a null argument.
  EXPECT_EQ(dedup_run_stride_range(run, ids[0].b, &off, &len), 0);
  EXPECT_EQ(dedup_run_prefetch(run, ids[0].b), 0);
  // A stale "absent" verdict from before the filter was dropped is ignored: the record search finds it.
  DedupRunEntry e{};
  EXPECT_EQ(dedup_run_lookup_hinted(run, ids[10].b, &e, RUN_VERDICT_ABSENT), 1);
  // The hook is not tied to this run, so it is removed before the test ends; otherwise later
  // prefetches would go on adding to g_seen.
  dedup_run_set_prefetch_hook(nullptr, nullptr);
  dedup_run_unref(run);
}

TEST(DedupRunStream, VerificationDropsTheCacheBehindItsCursor) {
  TempDir dir;
  std::string path = write_run(dir, "big", random_ids(60000, 12));  // about 2.9 MB of entries
  DedupRun* run = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &run), 0);
  // The byte counter belongs to the drop site and not to a run, so the test works with the
  // difference from this starting value.
  uint64_t before = ledger_io_drop_bytes(IO_DROP_SITE_DEDUP_RUN_SCRUB);
  DedupRunVerifyCursor c;
  dedup_run_verify_begin(run, &c);
  dedup_run_verify_drop_behind(&c, IO_DROP_SITE_DEDUP_RUN_SCRUB);
  uint64_t bytes = 0;
  int rc = 0;
  // Each step gets a budget of 256 KiB and returns 0 while work remains. About a dozen steps
  // finish this file, so the limit of 1000 just stops a cursor that makes no progress.
  for (int i = 0; i < 1000 && rc == 0; i++)
    rc = dedup_run_verify_step(run, &c, 256 << 10, &bytes);
  EXPECT_EQ(rc, 1);
  // Verification accounts for each byte after the 64-byte header, including the sparse index and
  // the filter section.
  EXPECT_EQ(bytes, dedup_run_file_bytes(run) - 64);
  uint64_t dropped = ledger_io_drop_bytes(IO_DROP_SITE_DEDUP_RUN_SCRUB) - before;
  // The lower bound of 2 MiB sits well below the file size of about 3 MB, so the test does not
  // depend on how much of the tail is dropped.
  EXPECT_GE(dropped, 2u << 20);
  EXPECT_LE(dropped, dedup_run_file_bytes(run));
  EXPECT_GT(dedup_run_drop_cache_all(run, IO_DROP_SITE_DEDUP_RUN_OUTPUT), 0u);
  EXPECT_EQ(dedup_run_drop_cache(run, 8192, 4096, 0), 0u);
  dedup_run_unref(run);
}

struct RotCase {
  uint32_t code;
  bool addressing;  // else: the filter directory, caught by verification
};

// Each damaged resident field is caught by its checksum: addressing damage refuses before anything is read
// through it; directory damage drops the filter and lookups stay exact by reading the records.
TEST(DedupRunStream, EveryResidentDamageIsCaught) {
  TempDir dir;
  ledger_log_throttle_set_window_ns(0);
  std::vector<Id> ids = random_ids(3000, 21);
  std::string path = write_run(dir, "rot", ids);
  std::vector<Id> absent = random_ids(50, 77);
  std::vector<RotCase> cases = {
      {RUN_ROT_ENTRY_COUNT, true},    {RUN_ROT_INDEX_COUNT, true},    {RUN_ROT_ENTRIES_OFFSET, true},
      {RUN_ROT_INDEX_OFFSET, true},   {RUN_ROT_BLOCK_COUNT, true},    {RUN_ROT_SECTION_POINTER, true},
      {RUN_ROT_SECTION_OFFSET, true}, {RUN_ROT_SECTION_LENGTH, true}, {RUN_ROT_FILTER_CRC, true},
      {RUN_ROT_DESCRIPTOR, true},     {RUN_ROT_BLOCK_KEY, false},     {RUN_ROT_BLOCK_WIDTH, false},
  };
  for (const RotCase& c : cases) {
    SCOPED_TRACE(c.code);
    // The damage is done to the fields held in memory, so the file stays intact and a new open
    // gives each case a clean handle.
    DedupRun* run = nullptr;
    ASSERT_EQ(dedup_run_open(path.c_str(), &run), 0);
    dedup_run_test_rot_resident(run, c.code, 0);
    DedupRunVerifyCursor cur;
    dedup_run_verify_begin(run, &cur);
    // An unlimited budget lets one call run to the end. It returns 2 when the addressing check
    // fails and 1 when verification completes, which it still does after dropping a damaged
    // filter.
    int rc = dedup_run_verify_step(run, &cur, UINT64_MAX, nullptr);
    if (c.addressing) {
      EXPECT_EQ(rc, 2);
      EXPECT_EQ(dedup_run_addressing_failed(run), 1);
      // The claim succeeds for the first caller and returns 0 after that, so one caller alone
      // takes on the handling of the failure.
      EXPECT_EQ(dedup_run_addressing_claim(run), 1);
      EXPECT_EQ(dedup_run_addressing_claim(run), 0);
      // Absent identities must get -1 too. An answer of 0 here would mean that the filter was
      // still consulted through damaged fields.
      for (const Id& id : absent)
        EXPECT_EQ(dedup_run_lookup(run, id.b, nullptr), -1);
      EXPECT_EQ(dedup_run_lookup(run, ids[5].b, nullptr), -1);
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(dedup_run_has_valid_filter(run), 0);
      DedupRunFilterInfo info;
      dedup_run_filter_info(run, &info);
      EXPECT_EQ(info.kind, 0u);
      EXPECT_EQ(info.drops, 1u);
      for (size_t i = 0; i < ids.size(); i += 97)
        EXPECT_EQ(dedup_run_lookup(run, ids[i].b, nullptr), 1);
      for (const Id& id : absent)
        EXPECT_EQ(dedup_run_lookup(run, id.b, nullptr), 0);
    }
    dedup_run_unref(run);
  }
}

TEST(DedupRunStream, FilterLoadHooksKeepLookupsExact) {
  TempDir dir;
  ledger_log_throttle_set_window_ns(0);
  std::vector<Id> ids = random_ids(5000, 31);
  std::string path = write_run(dir, "hooks", ids);
  std::vector<Id> absent = random_ids(100, 32);
  // Variant 0 makes the filter load run out of memory, so lookups must work from the records
  // alone. Variant 1 loads the filter in pieces of 4096 bytes; 5000 keys with 16-bit fingerprints
  // need more than two of them.
  for (int variant = 0; variant < 2; variant++) {
    SCOPED_TRACE(variant);
    if (variant == 0)
      dedup_run_test_fuse_load_nomem(1);
    else
      dedup_run_test_fuse_read_chunk(4096);
    DedupRun* run = nullptr;
    ASSERT_EQ(dedup_run_verify_open(path.c_str(), &run), 0);  // an unloaded filter does not fail verification
    EXPECT_EQ(dedup_run_has_valid_filter(run), variant == 0 ? 0 : 1);
    for (size_t i = 0; i < ids.size(); i += 41)
      EXPECT_EQ(dedup_run_lookup(run, ids[i].b, nullptr), 1);
    for (const Id& id : absent)
      EXPECT_EQ(dedup_run_lookup(run, id.b, nullptr), 0);
    dedup_run_unref(run);
    // Both hooks outlive the handle. If the first were not cleared here, variant 1 would also open
    // without a filter and fail its check.
    dedup_run_test_fuse_load_nomem(0);
    dedup_run_test_fuse_read_chunk(0);
  }
}

}  // namespace
