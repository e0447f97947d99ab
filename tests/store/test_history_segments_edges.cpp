// History segment store edge cases: refused seals and their repair at boot, deferred write-back, record sync,
// spare ids already in use, table warnings, reserved-id overflow, legacy headers, budgets and read-ahead.
#include <gtest/gtest.h>
#include <errno.h>

#include "segment_test_support.h"

namespace {

// Runs the segment store on real files in a scratch directory and checks its in-memory table
// against the sizes and bytes on disk. A test calls init and then scan, which recovers what the
// directory holds and picks the append target, before it appends, reads or purges. Settings that
// the scan itself must obey, such as encryption or the reseal budget, go in between those two
// calls. Restart cases open a second OpenDir on the same directory once the first is gone. The log
// capture and the range-sync hook are process-wide, so the fixture clears both after each test.
class SegmentEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    // The tests count events, so the throttle window is zero: a count of 1 then means the store
    // logged once, not that the log held back repeats.
    ledger_log_throttle_set_window_ns(0);
    captured_events().clear();
    ledger_log_set_capture(capture_event);
  }
  void TearDown() override {
    ledger_log_set_capture(nullptr);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    // A failed ASSERT returns from a test before the test can remove its own hook. Clearing it
    // here keeps a failing or counting hook out of the next test.
    g_segment_range_sync_hook = nullptr;
  }
  // A fixture object is built per test, so segment ids start from 1 each time. The OpenDir locals
  // of a test body are destroyed before this directory is.
  ScratchDir scratch;
};

// Matches the whole event name, so an event whose name merely begins with the wanted one is not
// counted.
int count_events(const char* event) {
  int n = 0;
  for (const std::string& e : captured_events()) n += e == event;
  return n;
}

// Fails phase 0 of a range sync and lets other phases pass. Installed around a roll, this is
// enough to make the seal fail.
int fail_seal_window(const SegmentEntry*, uint64_t, uint64_t, int phase) { return phase == 0 ? 1 : 0; }

// Segment 1 gets seqs 1 to 3 and a seal that fails, segment 2 gets seqs 4 and 5. The roll still
// returns 0, because moving the append target does not depend on sealing the old segment. The
// second boot has to finish the seal from the records alone.
TEST_F(SegmentEdges, RefusedSealLeavesTheHeaderActiveAndBootReseals) {
  std::vector<TxnSegmentRecord> recs = records_from(1, 5);
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    ASSERT_EQ(d.scan(), 0);
    ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data(), 3, nullptr, nullptr), 0);
    g_segment_range_sync_hook = fail_seal_window;
    EXPECT_EQ(segment_dir_roll(d.get()), 0);
    // The hook comes off before the later sync, so the -1 from segment_dir_sync_records is caused
    // by the unsealed segment 1 and not by another injected failure.
    g_segment_range_sync_hook = nullptr;
    EXPECT_EQ(count_events("segment_seal_writeback_failed"), 1);
    EXPECT_FALSE(d->table[0].not_appendable) << "segment 1 stays unsealed";
    EXPECT_EQ(file_size(scratch.file(1)), static_cast<off_t>(SEGMENT_FILE_BYTES)) << "never cut";
    int fd = open(scratch.file(1).c_str(), O_RDONLY);
    SegmentFileHeader h;
    ASSERT_EQ(pread(fd, h.bytes, 256, 0), 256);
    close(fd);
    SegmentHeaderFields f;
    segment_header_decode(&h, &f);
    // A highest_seq of 0 is how a header says its segment is still active, although its count
    // already says 3. Boot relies on that difference to know that the seal never completed.
    EXPECT_EQ(f.highest_seq, 0u) << "the on-disk header stays active";
    EXPECT_EQ(f.count, 3u);
    EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u);
    ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data() + 3, 2, nullptr, nullptr), 0);
    EXPECT_EQ(segment_dir_sync_records(d.get()), -1) << "a recovery mark cannot vouch for segment 1";
    TxnSegmentRecord out;
    ASSERT_EQ(segment_read_record(d.get(), 1, 3, &out), 0);
    // Ends without segment_dir_close, so the next OpenDir meets segment 1 exactly as the failed
    // seal left it.
    d.crash();
  }
  // Drops the first run's events, so the reseal event checked below can only come from the second
  // boot.
  captured_events().clear();
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_TRUE(saw_event("segment_boot_reseal"));
  EXPECT_TRUE(d->table[0].not_appendable);
  // The completed seal cuts the file to its used slots: the header slot plus three records, 4 *
  // 384 = 1,536 bytes.
  EXPECT_EQ(file_size(scratch.file(1)), 4 * 384);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u);
  TxnSegmentRecord page[8];
  uint32_t got = 0;
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 8, page, &got), 0);
  ASSERT_EQ(got, 5u);
  for (uint32_t i = 0; i < 5; i++) EXPECT_TRUE(same_record(page[i], recs[i]));
  EXPECT_EQ(segment_dir_sync_records(d.get()), 0);
}

TEST_F(SegmentEdges, DeferredWritebackSyncsCompletedWindowsOnly) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  // In deferred mode an append only raises pending when a window fills. The sync waits for
  // segment_dir_writeback_completed, which returns how many windows it synced.
  d->deferred.store(1);
  std::vector<TxnSegmentRecord> batch(1000);
  uint64_t seq = 1;
  // Slots 1..43,690: the next slot's offset reaches the first 16 MiB boundary.
  for (uint32_t written = 0; written < 43690;) {
    // Forty-three batches of 1,000 leave 690 for the last one, so the final append is the one that
    // crosses the boundary and the earlier ones must leave pending at 0.
    uint32_t k = std::min<uint32_t>(1000, 43690 - written);
    for (uint32_t i = 0; i < k; i++) batch[i] = make_record(seq, i, written + i);
    seq++;
    ASSERT_EQ(segment_write_txn_batch(d.get(), batch.data(), k, nullptr, nullptr), 0);
    written += k;
    if (written < 43690) {
      EXPECT_EQ(d->pending.load(), 0) << written;
    }
  }
  EXPECT_EQ(d->pending.load(), 1);
  EXPECT_EQ(d->table[0].writeback_off.load(), 0u) << "deferred: nothing synced on the append path";
  EXPECT_EQ(segment_dir_writeback_completed(d.get()), 1u);
  // The offset stops at the window boundary, 16,777,216, although slot 43,690 ends at 43,691 * 384
  // = 16,777,344. The last 128 bytes belong to a window that is not complete yet.
  EXPECT_EQ(d->table[0].writeback_off.load(), SEGMENT_WINDOW_BYTES);
  EXPECT_EQ(d->pending.load(), 0);
  EXPECT_EQ(segment_dir_writeback_completed(d.get()), 0u);
  EXPECT_EQ(segment_dir_sync_records(d.get()), 0);
  // Segment 1 still counts as one segment to sync, since those 128 bytes lie outside the window
  // already written back.
  EXPECT_EQ(d->sync_segments, 1u);
}

// The hook has no context argument, so its count lives in a global, which the test resets before
// installing the hook.
int g_window_syncs = 0;
// Counts only phase 1 of a sync that covers exactly the first window. Returning 0 lets the sync go
// ahead, so writeback_off can still advance.
int count_window_sync(const SegmentEntry*, uint64_t offset, uint64_t length, int phase) {
  if (phase == 1 && offset == 0 && length == SEGMENT_WINDOW_BYTES) g_window_syncs++;
  return 0;
}

// The append reports its finished window in a SegmentWriteback and leaves the sync to the caller.
// Until segment_dir_writeback runs, neither the sync count nor writeback_off may move.
TEST_F(SegmentEdges, AnAppendThatHandsItsWritebackOffSyncsNothingUntilItsCallerRunsIt) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  g_window_syncs = 0;
  g_segment_range_sync_hook = count_window_sync;
  std::vector<TxnSegmentRecord> batch(1000);
  std::vector<const TxnSegmentRecord*> pointers(1000);
  // The pointers are set once: later rounds overwrite the records in place and the vector is never
  // resized, so the addresses stay valid.
  for (uint32_t i = 0; i < 1000; i++)
    pointers[i] = &batch[i];
  std::vector<uint64_t> ids(1000);
  std::vector<uint32_t> slots(1000);
  uint64_t seq = 1;
  SegmentWriteback handed;
  // Slots 1..43,690: the append whose end reaches the first 16 MiB boundary hands its write-back back.
  for (uint32_t written = 0; written < 43690;) {
    uint32_t k = std::min<uint32_t>(1000, 43690 - written);
    for (uint32_t i = 0; i < k; i++)
      batch[i] = make_record(seq, i, written + i);
    seq++;
    ASSERT_EQ(segment_write_txn_gather_deferred(d.get(), pointers.data(), k, ids.data(), slots.data(), &handed), 0);
    EXPECT_EQ(slots[0], written + 1);
    written += k;
    if (written < 43690) {
      // An end of 0 means no window was completed. The same object is passed to each append, so
      // this also shows that a call leaves no stale end behind.
      EXPECT_EQ(handed.end, 0u) << written;
    }
  }
  EXPECT_EQ(handed.segment_id, 1u);
  EXPECT_EQ(handed.end, uint64_t(43691) * SEGMENT_SLOT_BYTES);
  EXPECT_EQ(g_window_syncs, 0) << "the append ran the write-back itself";
  EXPECT_EQ(d->table[0].writeback_off.load(), 0u);
  segment_dir_writeback(d.get(), &handed);
  EXPECT_EQ(g_window_syncs, 1);
  EXPECT_EQ(d->table[0].writeback_off.load(), SEGMENT_WINDOW_BYTES);
  SegmentWriteback none;
  segment_dir_writeback(d.get(), &none);  // nothing handed: nothing synced
  EXPECT_EQ(g_window_syncs, 1);
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), 1, 43690, &out), SEGMENT_READ_OK);
  // The last batch held 690 records starting at slot 43,001, so slot 43,690 is index 689.
  EXPECT_TRUE(same_record(out, batch[689]));
}

// Appends written through the file start their write-out only once a mebibyte of them waits, so a trickle of small
// history frames does not put a device write beside every WAL sync.
TEST_F(SegmentEdges, SmallAppendsStartTheirWriteOutAMebibyteAtATime) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  const uint32_t K = 16;  // 6 KiB an append
  std::vector<TxnSegmentRecord> batch(K);
  std::vector<const TxnSegmentRecord*> pointers(K);
  for (uint32_t i = 0; i < K; i++)
    pointers[i] = &batch[i];
  std::vector<uint64_t> ids(K);
  std::vector<uint32_t> slots(K);
  const uint64_t MIB = uint64_t(1) << 20;
  uint64_t seq = 1, end = 0, started_at = 0;
  // Slot 1 starts at byte 384, so append n ends at 384 + 6,144 * n. The bound lies just past two
  // mebibytes, which leaves room for two write-outs to start.
  for (uint32_t written = 0; end < 2 * MIB + 4096; written += K) {
    for (uint32_t i = 0; i < K; i++)
      batch[i] = make_record(seq, i, written + i);
    seq++;
    SegmentWriteback handed;
    ASSERT_EQ(segment_write_txn_gather_deferred(d.get(), pointers.data(), K, ids.data(), slots.data(), &handed), 0);
    ASSERT_EQ(handed.start_len, uint64_t(K) * SEGMENT_SLOT_BYTES) << "written through the file";
    segment_dir_writeback(d.get(), &handed);
    end = handed.start_off + handed.start_len;
    uint64_t now = d->table[0].write_out_off.load();
    // The wait is measured from the end of the last write-out, not from mebibyte boundaries. The
    // first one starts at append 171, end 1,051,008, and the second another 171 appends later, at
    // 2,101,632.
    if (end - started_at >= MIB) {
      EXPECT_EQ(now, end) << "a mebibyte waited: its write-out starts, up to this append's end";
      started_at = end;
    } else {
      EXPECT_EQ(now, started_at) << "less waits: left for a later append";
    }
  }
  EXPECT_GE(started_at, 2 * MIB);
}

// The scan leaves segment 1 active and segment 2 as the spare. The roll activates 2 and then needs
// a new spare under id 3, where a foreign file already sits.
TEST_F(SegmentEdges, SpareIdHoldingDataIsNeverReused) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  // The file is planted after the scan, so boot does not see it and the store first meets it while
  // creating the spare.
  int fd = open(scratch.file(3).c_str(), O_CREAT | O_WRONLY, 0644);
  std::vector<uint8_t> junk(1000, 0xAB);
  ASSERT_EQ(write(fd, junk.data(), junk.size()), 1000);
  close(fd);
  TxnSegmentRecord r = make_record(1, 0);
  ASSERT_EQ(segment_write_txn(d.get(), &r), 1);
  // A return of -1 here does not mean that the append target stayed put. Segment 2 is active by
  // now, and the next append lands in it.
  EXPECT_EQ(segment_dir_roll(d.get()), -1) << "the top-up after the activation failed";
  EXPECT_TRUE(saw_event("segment_id_in_use"));
  EXPECT_EQ(file_size(scratch.file(3)), 1000) << "left intact";
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u) << "the spare was still activated";
  TxnSegmentRecord r2 = make_record(2, 0);
  uint64_t id = 0;
  ASSERT_EQ(segment_write_txn_batch(d.get(), &r2, 1, &id, nullptr), 0);
  EXPECT_EQ(id, 2u);
}

// With one record to a segment, each append needs a segment of its own. Appends 1 to 20 fill the
// table, and 21 to 25 are refused without logging either warning again.
TEST_F(SegmentEdges, NearCapAndFullAreLoggedOnce) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 20, 2, 2), 0);  // one record per segment
  ASSERT_EQ(d.scan(), 0);
  int refused = 0;
  for (uint64_t s = 1; s <= 25; s++) {
    TxnSegmentRecord r = make_record(s, 0);
    if (segment_write_txn_batch(d.get(), &r, 1, nullptr, nullptr) != 0) refused++;
  }
  EXPECT_EQ(count_events("segment_table_near_cap"), 1);
  EXPECT_EQ(count_events("segment_table_at_cap"), 1);
  EXPECT_EQ(d->count, 20u);
  EXPECT_EQ(refused, 5) << "20 segments hold 20 records; the rest is refused, never dropped silently";
  EXPECT_EQ(segment_table_near_cap(18, 20), 1);
  EXPECT_EQ(segment_table_near_cap(17, 20), 0);
  // A full table, 15 of 15, does not count as near its cap. That state has its own event,
  // segment_table_at_cap.
  EXPECT_EQ(segment_table_near_cap(15, 15), 0);
}

TEST_F(SegmentEdges, ReservedIdOverflowStopsEveryPurge) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  uint8_t zero[256] = {};
  // Sixty-five files with all-zero headers are one more than the 64 ids the store keeps as
  // reserved, so the last one sets the overflow flag.
  for (uint64_t id = 1; id <= 65; id++) {
    int fd = open(scratch.file(id).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, zero, 256), 256);
    close(fd);
  }
  write_segment_file(scratch.file(100), 100, records_from(1, 2), true);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_EQ(d->reserved_count, 64u);
  EXPECT_EQ(d->reserved_overflow, 1);
  SegmentPurgeResult res;
  auto accept_all = [](void*, const SegmentPurgeCandidate*) { return 1; };
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_all, nullptr, &res), 0);
  // Segment 100 is sealed and the callback accepts it, yet nothing is purged: once the reserved
  // list has overflowed, it no longer names each id that has to be kept.
  EXPECT_EQ(res.purged, 0u);
  EXPECT_EQ(res.blocked, 1);
  EXPECT_EQ(file_size(scratch.file(100)), 3 * 384);
  // New ids go above the highest id found on disk, so the unreadable files 1 to 65 are not
  // overwritten.
  EXPECT_GT(d->table[d->active_index.load()].segment_id, 100u);
}

TEST_F(SegmentEdges, LegacySealedHeaderGetsItsPrefixStamped) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  // The seqs run 10, 10, 12, 11. Equal neighbours keep the order, so the sorted prefix is three
  // records long, and the step down to 11 marks the segment unsorted.
  std::vector<TxnSegmentRecord> recs = {make_record(10, 0), make_record(10, 1), make_record(12, 0),
                                        make_record(11, 0)};
  write_segment_file(scratch.file(1), 1, recs, true);
  // Remove the stamp, as an older build wrote it.
  int fd = open(scratch.file(1).c_str(), O_RDWR);
  SegmentFileHeader h;
  ASSERT_EQ(pread(fd, h.bytes, 256, 0), 256);
  h.bytes[250] = h.bytes[251] = h.bytes[254] = 0;
  // Finalizing comes after the bytes are cleared, so the header written back is consistent with
  // its edited content.
  segment_header_finalize(&h);
  ASSERT_EQ(pwrite(fd, h.bytes, 256, 0), 256);
  close(fd);
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    ASSERT_EQ(d.scan(), 0);
    EXPECT_EQ(d->table[0].running_prefix, 3u);
    EXPECT_EQ(d->table[0].unsorted, 1);
    EXPECT_EQ(d->prefixes_derived.load(), 1u);
    // The derived prefix is written to disk in the same boot, so the work is done once. The block
    // closes the store before the header is read back.
    EXPECT_EQ(d->header_rewrites.load(), 1u);
  }
  fd = open(scratch.file(1).c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, h.bytes, 256, 0), 256);
  close(fd);
  SegmentHeaderFields f;
  segment_header_decode(&h, &f);
  EXPECT_EQ(segment_header_verify(&h), 1);
  EXPECT_EQ(f.prefix, 3u);
  EXPECT_EQ(f.stamp, SEGMENT_PREFIX_STAMP);
  EXPECT_EQ(f.unsorted, 1);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_EQ(d->prefixes_derived.load(), 0u) << "later boots trust the stamp";
  EXPECT_EQ(d->table[0].running_prefix, 3u);
}

// With seqs 5, 7, 6, a scan cut off after 7 would hand out a cursor that skips 6 on resume. The
// store therefore ignores the budget of 1, returns the full result and counts the refusal.
TEST_F(SegmentEdges, BudgetIsRefusedOverUnsortedSegments) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  TxnSegmentRecord recs[3] = {make_record(5, 0, 1), make_record(7, 0, 1), make_record(6, 0, 1)};
  ASSERT_EQ(segment_write_txn_batch(d.get(), recs, 3, nullptr, nullptr), 0);
  TxnSegmentRecord page[4];
  uint32_t got = 0;
  uint64_t visited = 0, last = 0;
  uint8_t truncated = 0;
  uint32_t last_index = 0;
  ASSERT_EQ(segment_scan_account_budgeted(d.get(), nullptr, nullptr, 0, 0, 0, 101, 0, 1, 840, 4, page, &got, 1,
                                          &visited, &truncated, &last, &last_index),
            0);
  EXPECT_EQ(got, 3u) << "the scan completes instead of truncating without a sound cursor";
  EXPECT_EQ(truncated, 0);
  EXPECT_EQ(d->scan_budget_refusals.load(), 1u);
  // The soundness check gives the same verdict when asked directly: 0 for a directory that holds
  // an unsorted segment.
  EXPECT_EQ(segment_dir_budget_sound(d.get(), 0, 0, 0, "x"), 0u);
}

TEST_F(SegmentEdges, SequentialReadsPrefetchFromTheFourthStep) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  write_segment_file(scratch.file(1), 1, records_from(1, 8), true);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  // Taken after the scan, so whatever boot read ahead is not mistaken for the effect of the slot
  // reads.
  uint64_t before = segment_seq_prefetch_bytes(d.get());
  TxnSegmentRecord out;
  for (uint32_t slot = 1; slot <= 5; slot++) {
    ASSERT_EQ(segment_read_record(d.get(), 1, slot, &out), 0);
    // Slots 1 to 3 must leave the counter alone, so a few neighbouring reads cost no read-ahead.
    // Slot 4 is the first that may raise it.
    if (slot < 4) {
      EXPECT_EQ(segment_seq_prefetch_bytes(d.get()), before) << slot;
    } else if (slot == 4) {
      EXPECT_GT(segment_seq_prefetch_bytes(d.get()), before);
    }
  }
}

TEST_F(SegmentEdges, PurgeOfAFullTableRestoresAnAppendTarget) {
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg(), 4, 2, 2), 0);  // one record per segment
    ASSERT_EQ(d.scan(), 0);
    for (uint64_t s = 1; s <= 4; s++) {
      TxnSegmentRecord r = make_record(s, 0);
      ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, nullptr, nullptr), 0);
    }
    ASSERT_EQ(segment_dir_close(d.get()), 0);
  }
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 4, 2, 2), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_TRUE(saw_event("segment_table_full_at_boot"));
  EXPECT_EQ(d->table_full.load(), 1u);
  EXPECT_EQ(segment_dir_admission_blocked(d.get()), 1);
  TxnSegmentRecord r = make_record(5, 0);
  // A full table answers -2, so a caller can tell this refusal from the -1 of other failures.
  EXPECT_EQ(segment_write_txn_batch(d.get(), &r, 1, nullptr, nullptr), -2);
  auto accept_two = [](void*, const SegmentPurgeCandidate* c) { return c->segment_id <= 2 ? 1 : 0; };
  SegmentPurgeResult res;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_two, nullptr, &res), 0);
  EXPECT_EQ(res.purged, 2u);
  EXPECT_TRUE(saw_event("history_purge_append_restored"));
  EXPECT_EQ(d->table_full.load(), 0u);
  uint64_t id = 0;
  ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, &id, nullptr), 0);
  // The new segment takes id 5 although ids 1 and 2 have just been freed, so a purged id does not
  // come back with other records.
  EXPECT_EQ(id, 5u);
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), 3, 1, &out), 0);
  EXPECT_EQ(txn_record_batch_seq(&out), 3u);
}

TEST_F(SegmentEdges, ActiveSegmentInTheOtherEncryptionFormTakesNoAppends) {
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    ASSERT_EQ(d.scan(), 0);
    std::vector<TxnSegmentRecord> recs = records_from(1, 3);
    ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data(), 3, nullptr, nullptr), 0);
    d.crash();
  }
  SegmentEncryptionSettings keys{};
  keys.enabled = 1;
  keys.key_hex = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
  keys.key_file = "";
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  char err[256];
  // The keys must be set before the scan, because the scan compares the form of the active segment
  // with the settings and seals it when they differ.
  ASSERT_EQ(segment_dir_set_encryption(d.get(), &keys, err, sizeof err), 0) << err;
  ASSERT_EQ(d.scan(), 0);
  EXPECT_TRUE(d->table[0].not_appendable) << "the plain segment was sealed";
  uint32_t a = d->active_index.load();
  // Checks that there is an append target at all before its index is used on the table.
  ASSERT_LT(a, d->count);
  EXPECT_NE(d->table[a].segment_id, 1u);
  EXPECT_EQ(d->table[a].encrypted, 1);
  TxnSegmentRecord r = make_record(4, 0);
  uint64_t id = 0;
  uint32_t slot = 0;
  ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, &id, &slot), 0);
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), id, slot, &out), 0);
  EXPECT_TRUE(same_record(out, r));
  ASSERT_EQ(segment_read_record(d.get(), 1, 2, &out), 0) << "plain records of the sealed segment still read";
  EXPECT_EQ(txn_record_batch_seq(&out), 2u);
}

// Four unsealed files are found. The one with the highest id, 4, becomes the append target, and 1
// to 3 are stranded and need a reseal. Each takes 4 * 384 = 1,536 bytes of the budget, so after
// the first only 464 are left and 2 and 3 wait.
TEST_F(SegmentEdges, StrandedResealsStopAtTheBudget) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  for (uint64_t id = 1; id <= 4; id++) write_segment_file(scratch.file(id), id, records_from(id * 10, 3), false);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  d->reseal_budget = 2000;  // room for the first stranded segment (1,536 bytes) only
  ASSERT_EQ(d.scan(), 0);
  EXPECT_TRUE(d->table[0].not_appendable) << "the first stranded segment is always repaired";
  EXPECT_FALSE(d->table[1].not_appendable);
  EXPECT_FALSE(d->table[2].not_appendable);
  EXPECT_EQ(d->stranded_deferred.load(), 2u);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 4u);
  // Deferred segments stay readable, and a purge stops at the first of them.
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), 2, 3, &out), 0);
  auto accept_all = [](void*, const SegmentPurgeCandidate*) { return 1; };
  SegmentPurgeResult res;
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_all, nullptr, &res), 0);
  EXPECT_EQ(res.purged, 1u);
  // Purging removes a prefix of the segments and does not step over an unsealed one, so segment 3
  // is not reached either, although the callback accepts it.
  EXPECT_EQ(res.blocking_id, 2u);
}

TEST_F(SegmentEdges, WalksStepAsideForAWaitingWriterWithinTheirBudget) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  // The flag is raised by hand with no writer behind it, so nothing clears it during the walk and
  // the whole yield budget gets spent.
  d->writer_waiting.store(1);
  segment_dir_read_lock_walk(d.get());  // waits at most its 50 ms budget, then reads anyway
  EXPECT_GT(d->walk_yields.load(), 0u);
  uint64_t yields = d->walk_yields.load();
  EXPECT_EQ(segment_dir_walk_next(d.get(), 0), 1u) << "budget spent: the walk goes on";
  EXPECT_EQ(d->walk_yields.load(), yields);
  segment_dir_read_unlock(d.get());
  d->writer_waiting.store(0);
}

TEST_F(SegmentEdges, PurgeIsBusyWhileTheTableIsHeld) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  segment_dir_read_lock(d.get());
  auto accept_all = [](void*, const SegmentPurgeCandidate*) { return 1; };
  SegmentPurgeResult res;
  // This thread holds the read lock itself, so a purge that waited without limit would never
  // return. It gives up with result 0, and only res.busy tells that apart from a purge with
  // nothing to do.
  ASSERT_EQ(segment_purge_prefix(d.get(), 16, accept_all, nullptr, &res), 0);  // about 2 s of retries
  EXPECT_EQ(res.busy, 1);
  EXPECT_EQ(d->purge_busy.load(), 1u);
  segment_dir_read_unlock(d.get());
  uint64_t first = 0, end = 0;
  segment_dir_read_lock(d.get());
  errno = 0;
  EXPECT_EQ(segment_dir_reserve_ids(d.get(), 2, &first, &end), -1);
  EXPECT_EQ(errno, EBUSY);
  segment_dir_read_unlock(d.get());
}

// Returning 0 hides a record and 1 keeps it, so scans show even seqs only.
int hide_odd(void*, const TxnSegmentRecord* r, uint64_t, uint32_t) { return txn_record_batch_seq(r) % 2 == 0; }
int keep_all(void*, const TxnSegmentRecord*, uint64_t, uint32_t) { return 1; }

TEST_F(SegmentEdges, ScanCallbackHidesRecordsFromWindowScans) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  std::vector<TxnSegmentRecord> recs = records_from(1, 6);
  ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data(), 6, nullptr, nullptr), 0);
  TxnSegmentRecord page[8];
  uint32_t got = 0;
  segment_dir_set_scan_callback(d.get(), keep_all, nullptr);
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 8, page, &got), 0);
  EXPECT_EQ(got, 6u) << "a callback that keeps every record hides nothing";
  segment_dir_set_scan_callback(d.get(), hide_odd, nullptr);
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 8, page, &got), 0);
  ASSERT_EQ(got, 3u);
  // Seqs 2, 4 and 6 remain, closed up in the page without gaps for the hidden ones.
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(txn_record_batch_seq(&page[i]), 2u * (i + 1));
  TxnSegmentRecord out;
  EXPECT_EQ(segment_read_record(d.get(), 1, 1, &out), 0) << "point reads are not filtered";
}

}  // namespace
