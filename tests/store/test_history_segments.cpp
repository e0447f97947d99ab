// History segment store: file format, directory boot scan, appends, spares and sealing, reads and scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "segment_test_support.h"

namespace {

// Each test gets its own ScratchDir and starts with an empty event list, so saw_event only answers
// for events captured since SetUp or since the last explicit clear. Tests that check an event from
// one particular call clear the list again just before that call.
class Segments : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    captured_events().clear();
    ledger_log_set_capture(capture_event);
  }
  void TearDown() override {
    // The capture callback belongs to the logger, not to the fixture, so it has to be removed here
    // or it would keep collecting after the test has ended.
    ledger_log_set_capture(nullptr);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
  }
  ScratchDir scratch;
};

// Value-initialising the fields leaves count, prefix and the sequence range at zero, so the result
// is a blank header, the same shape a spare file carries. The encoder also fills in the checksum,
// which is why the version 2 and version 4 headers made here verify without further work.
SegmentFileHeader header_with(uint32_t version, uint64_t id) {
  SegmentHeaderFields f{};
  f.magic = SEGMENT_MAGIC;
  f.version = version;
  f.segment_id = id;
  SegmentFileHeader h;
  segment_header_encode(&f, &h);
  return h;
}

// ---------------------------------------------------------------------------------------------------------------
// Format.

TEST_F(Segments, RecordCrcCoversAllButItsOwnField) {
  TxnSegmentRecord r = make_record(10, 2, 7);
  EXPECT_EQ(txn_record_crc32(&r), crc32_record(&r));
  EXPECT_EQ(txn_record_verify(&r), 0);
  // The checksum is taken over all 384 bytes with its own field read as zero. Zeroing the field in
  // a copy and running the plain CRC must therefore give the stored value; with the field left in
  // place, the checksum would feed into itself.
  TxnSegmentRecord zeroed = r;
  put32(zeroed.bytes + TxnSegmentRecord::CRC, 0);
  EXPECT_EQ(wal_crc32(zeroed.bytes, 384), get32(r.bytes + TxnSegmentRecord::CRC));
  r.bytes[300] ^= 1;
  EXPECT_EQ(txn_record_verify(&r), -1);
  // A null record counts as a failed check. Note the opposite conventions: the record check
  // returns 0 for good and -1 for bad, while segment_header_verify returns 1 for good and 0 for
  // bad.
  EXPECT_EQ(txn_record_verify(nullptr), -1);
}

// Refused and valid are separate answers, and each row pins both. Refused means the file is
// recognisably another format, which must stop the boot. When both are 0 the header is damaged,
// which costs only that one file. A version 2 header gives 1 and 1: its checksum holds, but its
// version is not accepted.
TEST_F(Segments, HeaderRefusalAndDamageRules) {
  struct Case {
    const char* name;
    SegmentFileHeader header;
    int refused;
    int valid;
  };
  std::vector<Case> cases;
  cases.push_back({"v4 good", header_with(4, 9), 0, 1});
  SegmentFileHeader v4bad = header_with(4, 9);
  // The byte is flipped after encoding and the checksum is not redone, so the magic and version
  // still look right and only the CRC gives the damage away.
  v4bad.bytes[20] ^= 0xFF;
  cases.push_back({"v4 wrong crc is damage", v4bad, 0, 0});
  // Version 3 with its CRC over the first 252 bytes: an older layout, refused.
  SegmentFileHeader v3 = header_with(3, 9);
  // The checksum field at offset 36 lies inside the summed range, so it must be cleared before the
  // 252-byte sum is taken. Otherwise the value left by the encoder would become part of the new
  // one.
  put32(v3.bytes + 36, 0);
  put32(v3.bytes + 36, wal_crc32(v3.bytes, 252));
  cases.push_back({"v3 crc252 refused", v3, 1, 0});
  SegmentFileHeader v3flip = v3;
  // With one bit changed, the checksum matches neither the 252-byte nor the 256-byte form. The
  // version number alone is then no proof of an older layout, so the file counts as damaged rather
  // than refused.
  v3flip.bytes[17] ^= 1;
  cases.push_back({"v3 flipped is damage", v3flip, 0, 0});
  cases.push_back({"v2 crc256 refused", header_with(2, 9), 1, 1});
  SegmentFileHeader magic = header_with(4, 9);
  // The checksum is not recomputed, so it is wrong here too, yet the result is refused: a foreign
  // magic decides the matter without a matching CRC.
  put32(magic.bytes, 0x12345678);
  cases.push_back({"wrong magic refused", magic, 1, 0});
  // An all-zero header also lacks the magic but is exempt from refusal, so a file whose header
  // never reached the disk does not block the whole directory.
  SegmentFileHeader zero{};
  cases.push_back({"all zero never refused", zero, 0, 0});
  for (const Case& c : cases) {
    EXPECT_EQ(segment_header_format_refused(&c.header), c.refused) << c.name;
    EXPECT_EQ(segment_header_verify(&c.header), c.valid) << c.name;
  }
  EXPECT_EQ(segment_header_verify(nullptr), 0);
  EXPECT_EQ(segment_header_format_refused(nullptr), 0);
}

// The probe returns 1 and fills in path, magic and version only when it finds a header in a
// refused format. An empty directory, a file shorter than a header and a missing directory all
// give 0, so callers can run it before the store exists.
TEST_F(Segments, ProbeReportsRefusedFileAndIgnoresShortOnes) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  char text[512];
  uint32_t magic = 0, version = 0;
  EXPECT_EQ(segment_dir_probe_unsupported(scratch.seg().c_str(), text, sizeof text, &magic, &version), 0);
  int fd = open(scratch.file(1).c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(write(fd, "short", 5), 5);
  close(fd);
  EXPECT_EQ(segment_dir_probe_unsupported(scratch.seg().c_str(), text, sizeof text, &magic, &version), 0);
  SegmentFileHeader v2 = header_with(2, 2);
  fd = open(scratch.file(2).c_str(), O_CREAT | O_WRONLY, 0644);
  // 256 bytes is exactly one header, with no record behind it, and that is enough for the probe to
  // judge the format.
  ASSERT_EQ(write(fd, v2.bytes, 256), 256);
  close(fd);
  EXPECT_EQ(segment_dir_probe_unsupported(scratch.seg().c_str(), text, sizeof text, &magic, &version), 1);
  EXPECT_EQ(std::string(text), scratch.file(2));
  EXPECT_EQ(magic, SEGMENT_MAGIC);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(segment_dir_probe_unsupported((scratch.path + "/absent").c_str(), text, sizeof text, &magic, &version), 0);
  EXPECT_EQ(segment_dir_probe_unsupported("", text, sizeof text, &magic, &version), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Directory set-up.

TEST_F(Segments, InitBoundsAndRollPercent) {
  // The table size must lie in 1 to 16384; both ends are probed from outside and the upper one
  // also from inside. The same struct is reused after each failed init, so a refusal must leave it
  // fit for another attempt.
  SegmentDirectory d{};
  EXPECT_EQ(segment_dir_init(&d, scratch.seg().c_str(), 0, 2), -1);
  EXPECT_TRUE(saw_event("segment_table_size_invalid"));
  EXPECT_EQ(segment_dir_init(&d, scratch.seg().c_str(), 16385, 2), -1);
  ASSERT_EQ(segment_dir_init(&d, scratch.seg().c_str(), 16384, 2), 0);
  EXPECT_EQ(d.roll_records, SEGMENT_ROLL_DEFAULT);
  // Accepted percentages run from 50 to 95, and 0 selects the default. Here 49 and 96 fall just
  // outside, and 50 percent of 1048576 slots gives 524288.
  EXPECT_EQ(segment_dir_set_roll_pct(&d, 49), -1);
  EXPECT_EQ(segment_dir_set_roll_pct(&d, 96), -1);
  EXPECT_EQ(segment_dir_set_roll_pct(&d, 50), 0);
  EXPECT_EQ(d.roll_records, 524288u);
  EXPECT_EQ(segment_dir_set_roll_pct(&d, 0), 0);
  EXPECT_EQ(d.roll_records, SEGMENT_ROLL_DEFAULT);
  segment_dir_shutdown(&d);
  // The pure conversion clamps instead of refusing. 99 percent of 1048576 would be 1038090, but
  // the result stops at 1032192, which is 1048576 minus 16384. 70 percent is 734003.2, rounded
  // down to 734003, and 0 gives the same figure as 70.
  EXPECT_EQ(segment_roll_records_for_pct(99), 1032192u);
  EXPECT_EQ(segment_roll_records_for_pct(70), 734003u);
  EXPECT_EQ(segment_roll_records_for_pct(0), 734003u);
}

TEST_F(Segments, EmptyDirectoryPreparesTwoAndActivatesTheFirst) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  ASSERT_EQ(d->count, 2u);
  EXPECT_EQ(d->table[0].segment_id, 1u);
  EXPECT_EQ(d->table[1].segment_id, 2u);
  EXPECT_EQ(d->active_index.load(), 0u);
  // Only the active file is extended to its full length. The spare stays at 256 bytes, a bare
  // header, until it is activated, so preparing spares ahead of time costs almost no disk space.
  EXPECT_EQ(file_size(scratch.file(1)), static_cast<off_t>(SEGMENT_FILE_BYTES));
  EXPECT_EQ(file_size(scratch.file(2)), 256);
}

// ---------------------------------------------------------------------------------------------------------------
// Appends, rolls and reads.

TEST_F(Segments, AppendsReadBackAcrossRollsAndSealedFilesAreCut) {
  // The same sequence runs once per append mode and must leave identical files. The inner
  // ScratchDir gives each pass an empty directory, so the second pass does not boot from the
  // segments of the first.
  for (int pwrite_mode = 0; pwrite_mode < 2; pwrite_mode++) {
    ScratchDir dir;
    OpenDir d;
    ASSERT_EQ(d.init(dir.seg(), 64, 2, 8), 0);  // roll when the next slot reaches 8
    // The setter returns the previous mode, not the new one, which is why 1 is expected in both
    // passes, including the one that switches to 0.
    EXPECT_EQ(segment_dir_set_append_pwrite(d.get(), pwrite_mode), 1);  // a fresh directory appends with pwrite
    ASSERT_EQ(d.scan(), 0);
    std::vector<std::pair<uint64_t, uint32_t>> where;
    std::vector<TxnSegmentRecord> all;
    // Ten batches of three against a roll at slot 8: the batches start at slots 1, 4 and 7. The
    // one at 7 is still below 8, so it is accepted whole and the segment ends with 9 records. The
    // roll count is thus a threshold that a batch may overshoot, not a hard limit. The 30 records
    // fall as 9, 9, 9 and 3.
    for (uint32_t b = 0; b < 10; b++) {
      std::vector<TxnSegmentRecord> batch;
      for (uint32_t i = 0; i < 3; i++) batch.push_back(make_record(b + 1, i, b * 10 + i));
      uint64_t ids[3];
      uint32_t slots[3];
      ASSERT_EQ(segment_write_txn_batch(d.get(), batch.data(), 3, ids, slots), 0);
      for (uint32_t i = 0; i < 3; i++) {
        where.push_back({ids[i], slots[i]});
        all.push_back(batch[i]);
        EXPECT_EQ(ids[i], where[where.size() - 1 - i + i].first);
      }
      // A batch never straddles two segments.
      EXPECT_EQ(ids[0], ids[2]);
      EXPECT_EQ(slots[2], slots[0] + 2);
    }
    for (size_t i = 0; i < all.size(); i++) {
      TxnSegmentRecord out;
      ASSERT_EQ(segment_read_record(d.get(), where[i].first, where[i].second, &out), 0) << i;
      EXPECT_TRUE(same_record(out, all[i])) << i;
    }
    // Segment 1 took slots 1..9 (three batches: 1, 4, 7) and was sealed at 9 records.
    EXPECT_EQ(file_size(dir.file(1)), static_cast<off_t>(10 * 384));
    int fd = open(dir.file(1).c_str(), O_RDONLY);
    uint8_t slot0[384];
    ASSERT_EQ(pread(fd, slot0, 384, 0), 384);
    close(fd);
    // Slot 0 is as wide as a record but the header fills only 256 bytes of it. The remaining 128
    // are zero, and the padding lets record n sit at offset n * 384.
    for (int i = 256; i < 384; i++) ASSERT_EQ(slot0[i], 0) << i;
    SegmentFileHeader h;
    memcpy(h.bytes, slot0, 256);
    SegmentHeaderFields f;
    segment_header_decode(&h, &f);
    EXPECT_EQ(segment_header_verify(&h), 1);
    // The sealed header sums up the records: batches 1 to 3 give the sequence range, and a prefix
    // equal to the count says that the whole segment is in key order.
    EXPECT_EQ(f.count, 9u);
    EXPECT_EQ(f.lowest_seq, 1u);
    EXPECT_EQ(f.highest_seq, 3u);
    EXPECT_EQ(f.prefix, 9u);
    EXPECT_EQ(f.stamp, SEGMENT_PREFIX_STAMP);
    EXPECT_EQ(f.unsorted, 0);
    // Window scan returns everything in key order.
    std::vector<TxnSegmentRecord> page(64);
    uint32_t got = 0;
    // The two zeros after the directory are the cursor and the third is the upper sequence bound,
    // where 0 means no bound. Sequences here start at 1, so a cursor of (0, 0) skips nothing.
    ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 64, page.data(), &got), 0);
    ASSERT_EQ(got, all.size());
    for (size_t i = 0; i < all.size(); i++) EXPECT_TRUE(same_record(page[i], all[i])) << i;
    TxnSegmentRecord out;
    // Slot 0 holds the header, slot 10 is one past the 9 records and segment 999 does not exist.
    // All three must come back as not found, kept apart from the damaged result so that a bad
    // address is not taken for corruption.
    EXPECT_EQ(segment_read_record(d.get(), 1, 0, &out), SEGMENT_READ_NOT_FOUND);
    EXPECT_EQ(segment_read_record(d.get(), 1, 10, &out), SEGMENT_READ_NOT_FOUND);
    EXPECT_EQ(segment_read_record(d.get(), 999, 1, &out), SEGMENT_READ_NOT_FOUND);
  }
}

TEST_F(Segments, ConcurrentWritersReadBackBySlotAndByWindow) {
  OpenDir d;
  // Each writer stores 40 batches of 1 to 5 records, 120 in all, so the four together store 480.
  // With a roll at slot 40 that spreads over about a dozen segments, well above the five demanded
  // below.
  ASSERT_EQ(d.init(scratch.seg(), 256, 2, 40), 0);
  ASSERT_EQ(d.scan(), 0);
  constexpr int WRITERS = 4;
  constexpr int BATCHES = 40;
  struct Placed {
    TxnSegmentRecord record;
    uint64_t id;
    uint32_t slot;
  };
  // The outer vector gets its full size before any thread starts, and thread w appends only to
  // placed[w]. No lock is needed, and the main thread reads the lists only after the joins.
  std::vector<std::vector<Placed>> placed(WRITERS);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> seq{1};
  std::atomic<int> failures{0};
  for (int w = 0; w < WRITERS; w++) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < BATCHES; b++) {
        uint32_t k = 1 + (b % 5);
        std::vector<TxnSegmentRecord> batch;
        // The sequence is drawn before the append, so a later number can reach the store first and
        // a segment may end up out of order. Each pair of sequence and index is still unique,
        // which lets the scans below be compared with one sorted list.
        uint64_t s = seq.fetch_add(1);
        for (uint32_t i = 0; i < k; i++) batch.push_back(make_record(s, i, w * 100000 + b * 10 + i));
        std::vector<uint64_t> ids(k);
        std::vector<uint32_t> slots(k);
        if (segment_write_txn_batch(d.get(), batch.data(), k, ids.data(), slots.data()) != 0) {
          // Worker threads count failures in an atomic instead of asserting, because a fatal
          // assertion would only leave the lambda and not stop the test. The count is asserted
          // after the joins.
          failures++;
          continue;
        }
        for (uint32_t i = 0; i < k; i++) placed[w].push_back({batch[i], ids[i], slots[i]});
        // Concurrent readers see whole records only.
        TxnSegmentRecord out;
        if (segment_read_record(d.get(), ids[0], slots[0], &out) != 0 || !same_record(out, batch[0])) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  std::map<std::pair<uint64_t, uint32_t>, int> seen;
  std::vector<TxnSegmentRecord> expected;
  for (auto& v : placed) {
    for (auto& p : v) {
      // The post-increment yields 0 only on the first visit to a location, so a slot handed to two
      // writers shows up as 1.
      EXPECT_EQ(seen[std::make_pair(p.id, p.slot)]++, 0) << "two records at one location";
      TxnSegmentRecord out;
      ASSERT_EQ(segment_read_record(d.get(), p.id, p.slot, &out), 0);
      EXPECT_TRUE(same_record(out, p.record));
      expected.push_back(p.record);
    }
  }
  EXPECT_GT(d->count, 5u) << "the test must cross several rolls";
  std::sort(expected.begin(), expected.end(), [](const TxnSegmentRecord& a, const TxnSegmentRecord& b) {
    return std::make_pair(txn_record_batch_seq(&a), txn_record_item_index(&a)) <
           std::make_pair(txn_record_batch_seq(&b), txn_record_item_index(&b));
  });
  // Eight spare entries let a record returned twice raise the count above the expected size; an
  // exact fit would hide it.
  std::vector<TxnSegmentRecord> page(expected.size() + 8);
  uint32_t got = 0;
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, static_cast<uint32_t>(page.size()), page.data(), &got), 0);
  ASSERT_EQ(got, expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_TRUE(same_record(page[i], expected[i])) << i;
  // Paged by window: resume after the last key of each page.
  std::vector<TxnSegmentRecord> paged;
  uint64_t from = 0;
  uint32_t from_index = 0;
  bool first = true;
  // 480 records in pages of 7 take 69 pages, and one empty page then ends the loop. The guard
  // turns a cursor that fails to advance into a failed size check instead of an endless loop.
  for (int guard = 0; guard < 1000; guard++) {
    TxnSegmentRecord small[7];
    uint32_t n = 0;
    ASSERT_EQ(segment_scan_all(d.get(), from, first ? 0 : from_index, 0, 7, small, &n), 0);
    if (first && n > 0 && txn_record_batch_seq(&small[0]) == 0) break;
    if (n == 0) break;
    first = false;
    for (uint32_t i = 0; i < n; i++) paged.push_back(small[i]);
    // The cursor needs both sequence and index, since a page can end in the middle of a batch.
    // Resuming by sequence alone would either repeat or lose the rest of that batch.
    from = txn_record_batch_seq(&small[n - 1]);
    from_index = txn_record_item_index(&small[n - 1]);
  }
  ASSERT_EQ(paged.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_TRUE(same_record(paged[i], expected[i])) << i;
}

TEST_F(Segments, OutOfOrderAppendMarksUnsortedAndKeepsPrefix) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  // The sequences 5, 7, 6 break the order at the third record. The sorted prefix therefore stays
  // at 2, covering 5 and 7, however many records follow. The append itself succeeds; the disorder
  // is only marked and logged.
  TxnSegmentRecord recs[3] = {make_record(5, 0), make_record(7, 0), make_record(6, 0)};
  ASSERT_EQ(segment_write_txn_batch(d.get(), recs, 3, nullptr, nullptr), 0);
  SegmentEntry* e = &d->table[d->active_index.load()];
  EXPECT_EQ(e->unsorted, 1);
  EXPECT_EQ(e->running_prefix, 2u);
  EXPECT_TRUE(saw_event("segment_append_out_of_order"));
  EXPECT_EQ(segment_scan_sorted_prefix(e, 3), 2u);
  TxnSegmentRecord page[3];
  uint32_t got = 0;
  // The scan must look past the prefix as well. A scan that took the whole segment for sorted
  // would hand back 5, 7, 6.
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 3, page, &got), 0);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(txn_record_batch_seq(&page[0]), 5u);
  EXPECT_EQ(txn_record_batch_seq(&page[1]), 6u);
  EXPECT_EQ(txn_record_batch_seq(&page[2]), 7u);
}

TEST_F(Segments, EncryptedRecordsRoundTripAndAreBoundToTheirSlot) {
  SegmentEncryptionSettings keys{};
  keys.enabled = 1;
  keys.key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  keys.key_file = "";
  std::vector<TxnSegmentRecord> recs = records_from(1, 3);
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    char err[256];
    // The key is set between init and scan, here and at each reopening below, so it is in place
    // before the boot scan touches any file.
    ASSERT_EQ(segment_dir_set_encryption(d.get(), &keys, err, sizeof err), 0) << err;
    ASSERT_EQ(d.scan(), 0);
    uint32_t slots[3];
    ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data(), 3, nullptr, slots), 0);
    TxnSegmentRecord out;
    ASSERT_EQ(segment_read_record(d.get(), 1, slots[1], &out), 0);
    EXPECT_TRUE(same_record(out, recs[1]));
    int fd = open(scratch.file(1).c_str(), O_RDONLY);
    uint8_t raw[384];
    // Offset 384 is slot 1, the first record. On disk it is 368 encrypted bytes followed by a
    // 16-byte tag, so an encrypted record takes the same 384-byte slot as a plain one and offsets
    // do not change.
    ASSERT_EQ(pread(fd, raw, 384, 384), 384);
    close(fd);
    EXPECT_NE(memcmp(raw, recs[0].bytes, 368), 0) << "bytes 0..367 are encrypted";
    bool tag_nonzero = false;
    for (int i = 368; i < 384; i++) tag_nonzero |= raw[i] != 0;
    EXPECT_TRUE(tag_nonzero);
    ASSERT_EQ(segment_dir_close(d.get()), 0);
  }
  // Reopen sealed; then move a sealed record to another slot: it no longer opens.
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    char err[256];
    ASSERT_EQ(segment_dir_set_encryption(d.get(), &keys, err, sizeof err), 0);
    ASSERT_EQ(d.scan(), 0);
    for (uint32_t i = 0; i < 3; i++) {
      TxnSegmentRecord out;
      ASSERT_EQ(segment_read_record(d.get(), 1, i + 1, &out), 0);
      EXPECT_TRUE(same_record(out, recs[i]));
    }
  }
  int fd = open(scratch.file(1).c_str(), O_RDWR);
  uint8_t raw[384];
  ASSERT_EQ(pread(fd, raw, 384, 384), 384);
  // The bytes of slot 1 are copied unchanged over slot 2. They are a genuine record under the
  // right key, so only the binding to the slot can reject them.
  ASSERT_EQ(pwrite(fd, raw, 384, 2 * 384), 384);
  close(fd);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  char err[256];
  ASSERT_EQ(segment_dir_set_encryption(d.get(), &keys, err, sizeof err), 0);
  ASSERT_EQ(d.scan(), 0);
  TxnSegmentRecord out;
  // Clearing here proves that the event comes from the read and not from the boot scan, which
  // accepted the altered file without failing.
  captured_events().clear();
  EXPECT_EQ(segment_read_record(d.get(), 1, 2, &out), SEGMENT_READ_DAMAGED);
  EXPECT_TRUE(saw_event("integrity_error"));
  // Slot 1 still opens, so the copied bytes themselves are intact and the failure above is due to
  // their place alone.
  EXPECT_EQ(segment_read_record(d.get(), 1, 1, &out), 0);
  // A directory without the key reads the sealed records as damaged, never as plain bytes.
  OpenDir plain;
  ASSERT_EQ(plain.init(scratch.seg()), 0);
  ASSERT_EQ(plain.scan(), 0);
  EXPECT_EQ(segment_read_record(plain.get(), 1, 1, &out), SEGMENT_READ_DAMAGED);
}

TEST_F(Segments, CorruptRecordIsReportedNotReturned) {
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    ASSERT_EQ(d.scan(), 0);
    std::vector<TxnSegmentRecord> recs = records_from(1, 4);
    ASSERT_EQ(segment_write_txn_batch(d.get(), recs.data(), 4, nullptr, nullptr), 0);
    // The directory is closed before the file is touched, so the change lands in a finished
    // segment that the second boot has to load from disk.
    ASSERT_EQ(segment_dir_close(d.get()), 0);
  }
  int fd = open(scratch.file(1).c_str(), O_RDWR);
  uint8_t b;
  // Byte 100 of slot 2, at offset 868, lies inside a record and outside the header, so the segment
  // loads normally and the damage surfaces only when that record is read.
  ASSERT_EQ(pread(fd, &b, 1, 2 * 384 + 100), 1);
  b ^= 0x40;
  ASSERT_EQ(pwrite(fd, &b, 1, 2 * 384 + 100), 1);
  close(fd);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  TxnSegmentRecord out;
  captured_events().clear();
  EXPECT_EQ(segment_read_record(d.get(), 1, 2, &out), SEGMENT_READ_DAMAGED);
  EXPECT_TRUE(saw_event("integrity_error"));
  EXPECT_EQ(segment_read_record(d.get(), 1, 1, &out), 0);
  TxnSegmentRecord page[8];
  uint32_t got = 0;
  // On damage the scan still reports how many records it delivered. Sequence 1 comes before the
  // bad record and is returned; 3 and 4 are intact but not delivered, so callers must check the
  // return code before treating the page as complete.
  EXPECT_EQ(segment_scan_all(d.get(), 0, 0, 0, 8, page, &got), SEGMENT_READ_DAMAGED);
  EXPECT_EQ(got, 1u) << "the partial page holds only what verified";
  EXPECT_EQ(txn_record_batch_seq(&page[0]), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Spares (mended top-up) and the all-or-nothing append.

TEST_F(Segments, SpareTopUpCountsExistingSpares) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 3, 4), 0);  // three pinned: the active segment and two spares
  ASSERT_EQ(d.scan(), 0);
  ASSERT_EQ(d->count, 3u);
  // With a roll at slot 4 each segment takes three records, so 30 appends fill ten segments. The
  // table then needs at most about 13 of its 64 entries. A top-up that ignored the spares already
  // prepared would widen the gap with every roll and run towards the cap.
  for (uint64_t s = 1; s <= 30; s++) {
    TxnSegmentRecord r = make_record(s, 0);
    ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, nullptr, nullptr), 0) << s;
    uint32_t a = d->active_index.load();
    // Checked first because the subtraction below is unsigned and would wrap to a huge value if
    // the index were not below the count.
    ASSERT_LT(a, d->count);
    EXPECT_EQ(d->count - a, 3u) << "exactly two spares ahead of the active segment after " << s;
  }
  EXPECT_EQ(d->table_full.load(), 0u);
  EXPECT_FALSE(saw_event("segment_table_at_cap"));
  // Rolling by hand keeps the same shape.
  ASSERT_EQ(segment_dir_roll(d.get()), 0);
  EXPECT_EQ(d->count - d->active_index.load(), 3u);
}

TEST_F(Segments, RollingActivatesTheSpareAndPreparesTheNext) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_EQ(segment_dir_roll(d.get()), 0) << "an empty active segment does not roll";
  EXPECT_EQ(d->count, 2u);
  TxnSegmentRecord r = make_record(1, 0);
  // segment_write_txn returns the slot it used, not a status, so 1 here means the first record
  // slot.
  ASSERT_EQ(segment_write_txn(d.get(), &r), 1);
  ASSERT_EQ(segment_dir_roll(d.get()), 0);
  ASSERT_EQ(d->count, 3u);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u);
  EXPECT_EQ(d->table[2].segment_id, 3u);
  // 768 bytes is slot 0 plus one record, so a roll by hand cuts the sealed file just as an
  // automatic one does.
  EXPECT_EQ(file_size(scratch.file(1)), 768);
  EXPECT_EQ(file_size(scratch.file(3)), 256);
}

// The publication hook is a plain function pointer without a context argument, so its counters
// have to be globals. They are reset right before the append under test.
uint32_t g_publishes = 0;
uint32_t g_published_records = 0;
void count_publish(SegmentDirectory*, uint64_t, uint32_t, uint32_t records) {
  g_publishes++;
  g_published_records += records;
}

TEST_F(Segments, BatchThatDoesNotFitGoesWholeIntoTheNextSegment) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, SEGMENT_SLOTS), 0);
  ASSERT_EQ(d.scan(), 0);
  TxnSegmentRecord r = make_record(1, 0);
  ASSERT_EQ(segment_write_txn(d.get(), &r), 1);
  // Pretend the active segment is six slots short of its end (its other slots are never read).
  SegmentEntry* active = &d->table[0];
  // The two fields are moved together to keep next_slot equal to count + 1. Slots SEGMENT_SLOTS -
  // 6 to SEGMENT_SLOTS - 1 remain, six places for a batch of ten. The roll count was set to
  // SEGMENT_SLOTS so that the physical end, not the roll threshold, is what forces the move.
  active->count.store(SEGMENT_SLOTS - 7);
  d->next_slot.store(SEGMENT_SLOTS - 6);
  std::vector<TxnSegmentRecord> batch = records_from(2, 10);
  g_publishes = g_published_records = 0;
  g_segment_append_published_hook = count_publish;
  uint64_t ids[10];
  uint32_t slots[10];
  ASSERT_EQ(segment_write_txn_batch(d.get(), batch.data(), 10, ids, slots), 0);
  g_segment_append_published_hook = nullptr;
  EXPECT_EQ(g_publishes, 1u) << "one append, one publication";
  EXPECT_EQ(g_published_records, 10u);
  for (uint32_t i = 0; i < 10; i++) {
    EXPECT_EQ(ids[i], 2u);
    EXPECT_EQ(slots[i], i + 1);
  }
  EXPECT_EQ(active->count.load(), SEGMENT_SLOTS - 7) << "nothing was added to the old segment";
  // The old segment is closed to appends although six slots are free. Leaving them unused is the
  // price of keeping a batch in one segment.
  EXPECT_EQ(active->not_appendable, 1);
}

TEST_F(Segments, FailedAppendPublishesNothingAndItsRetryWritesOnce) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, SEGMENT_SLOTS), 0);
  ASSERT_EQ(d.scan(), 0);
  TxnSegmentRecord r = make_record(1, 0);
  ASSERT_EQ(segment_write_txn(d.get(), &r), 1);
  SegmentEntry* active = &d->table[0];
  active->count.store(SEGMENT_SLOTS - 7);
  d->next_slot.store(SEGMENT_SLOTS - 6);
  // The spare cannot be activated: the append needs it and must fail whole.
  SegmentEntry* spare = &d->table[1];
  int saved_fd = spare->fd;
  // Without a descriptor the spare cannot take over. The real one is saved so that the retry can
  // use it and it is not leaked.
  spare->fd = -1;
  std::vector<TxnSegmentRecord> batch = records_from(2, 10);
  // -1 reports an append that failed on the way; a batch refused for lack of room returns -2
  // instead, as the reservation test shows.
  EXPECT_EQ(segment_write_txn_batch(d.get(), batch.data(), 10, nullptr, nullptr), -1);
  EXPECT_EQ(active->count.load(), SEGMENT_SLOTS - 7) << "no part of the failed append is published";
  EXPECT_EQ(spare->count.load(), 0u);
  spare->fd = saved_fd;
  uint64_t ids[10];
  uint32_t slots[10];
  ASSERT_EQ(segment_write_txn_batch(d.get(), batch.data(), 10, ids, slots), 0);
  uint32_t total = 0;
  for (uint32_t i = 0; i < d->count; i++) {
    // Segment 1 is left out because its count was forged above. All others are added up, so a copy
    // left behind by the failed attempt would push the total above 10.
    if (d->table[i].segment_id != 1) total += d->table[i].count.load();
  }
  EXPECT_EQ(total, 10u) << "each record of the retried append is stored exactly once";
  for (uint32_t i = 0; i < 10; i++) {
    TxnSegmentRecord out;
    ASSERT_EQ(segment_read_record(d.get(), ids[i], slots[i], &out), 0);
    EXPECT_TRUE(same_record(out, batch[i]));
  }
}

TEST_F(Segments, RoomAndReservation) {
  OpenDir d;
  // A roll at slot 5 leaves slots 1 to 4 for records. Three table entries of four records each
  // give the 12 expected as room.
  ASSERT_EQ(d.init(scratch.seg(), 3, 2, 5), 0);  // P = 4 records per segment
  ASSERT_EQ(d.scan(), 0);
  // Active 1 (room 4), spare 2 (4), one free entry (4).
  EXPECT_EQ(segment_dir_append_room(d.get()), 12u);
  EXPECT_EQ(d->headroom.load(), 2u);
  // With a headroom of two segments, a reservation of one full segment passes and one record more
  // is reported as short, so part of the headroom is held back.
  EXPECT_EQ(segment_dir_reserve_short(d.get(), 4), 0);
  EXPECT_EQ(segment_dir_reserve_short(d.get(), 5), 1);
  EXPECT_EQ(segment_dir_admission_blocked(d.get()), 0);
  std::vector<TxnSegmentRecord> big = records_from(1, 13);
  // Thirteen records exceed the room of 12. The refusal comes before any write, which is why the
  // active segment still counts 0.
  EXPECT_EQ(segment_write_txn_batch(d.get(), big.data(), 13, nullptr, nullptr), -2);
  EXPECT_EQ(d->table[0].count.load(), 0u) << "a refused batch writes nothing";
  // Three full batches use up the active segment, the spare and the last free entry in turn. After
  // that even a single record is refused and admission is blocked.
  ASSERT_EQ(segment_write_txn_batch(d.get(), big.data(), 4, nullptr, nullptr), 0);
  ASSERT_EQ(segment_write_txn_batch(d.get(), big.data() + 4, 4, nullptr, nullptr), 0);
  ASSERT_EQ(segment_write_txn_batch(d.get(), big.data() + 8, 4, nullptr, nullptr), 0);
  EXPECT_EQ(segment_dir_append_room(d.get()), 0u);
  EXPECT_EQ(segment_write_txn_batch(d.get(), big.data() + 12, 1, nullptr, nullptr), -2);
  EXPECT_TRUE(saw_event("segment_rollover_unavailable"));
  EXPECT_EQ(segment_dir_admission_blocked(d.get()), 1);
}

TEST_F(Segments, ReserveShortWithDefaultRoll) {
  SegmentDirectory d{};
  ASSERT_EQ(segment_dir_init(&d, scratch.seg().c_str(), 8, 2), 0);
  // No scan runs here; the headroom is set by hand to test the arithmetic alone. The default roll
  // of 734003 leaves 734002 records per segment, one less because slot 0 is the header. The
  // largest 64-bit request must come out as short, not wrap round into a small one.
  d.headroom.store(2);
  EXPECT_EQ(segment_dir_reserve_short(&d, 734003), 1);
  EXPECT_EQ(segment_dir_reserve_short(&d, 734002), 0);
  EXPECT_EQ(segment_dir_reserve_short(&d, UINT64_MAX), 1);
  segment_dir_shutdown(&d);
}

// ---------------------------------------------------------------------------------------------------------------
// Boot scan.

TEST_F(Segments, RebootKeepsSealedAndActiveAndPreparesOneSpare) {
  std::vector<TxnSegmentRecord> all;
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg(), 64, 2, 4), 0);
    ASSERT_EQ(d.scan(), 0);
    for (uint64_t s = 1; s <= 11; s++) {
      all.push_back(make_record(s, 0, s));
      ASSERT_EQ(segment_write_txn_batch(d.get(), &all.back(), 1, nullptr, nullptr), 0);
    }
    // Segments 1, 2 sealed with 3 records each... the active one holds the rest.
    d.crash();
  }
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, 4), 0);
  ASSERT_EQ(d.scan(), 0);
  uint32_t a = d->active_index.load();
  ASSERT_LT(a, d->count);
  // 11 records at three per segment fall as 3, 3, 3 and 2, so segment 4 is active with two records
  // and the next free slot is 3. Segment 5 is the blank spare of the first run, whose id is taken
  // up again.
  EXPECT_EQ(d->table[a].segment_id, 4u);
  EXPECT_EQ(d->table[a].count.load(), 2u);
  EXPECT_EQ(d->next_slot.load(), 3u);
  EXPECT_EQ(d->count - a, 2u) << "one spare ahead";
  EXPECT_EQ(d->table[a + 1].segment_id, 5u);
  TxnSegmentRecord page[16];
  uint32_t got = 0;
  ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 16, page, &got), 0);
  ASSERT_EQ(got, all.size());
  for (size_t i = 0; i < all.size(); i++) EXPECT_TRUE(same_record(page[i], all[i]));
  // Appending continues after the reloaded records.
  TxnSegmentRecord r = make_record(12, 0, 12);
  EXPECT_EQ(segment_write_txn(d.get(), &r), 3);
}

TEST_F(Segments, BootLoadsFilesAndReservesDamagedIds) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  write_segment_file(scratch.file(1), 1, records_from(1, 3), true);
  write_segment_file(scratch.file(2), 2, records_from(4, 3), true);
  // This file is unsealed and 5000 bytes long, while its five records end at 6 * 384 = 2304. The
  // boot scan must therefore find the end from the contents; the length would suggest more slots.
  write_segment_file(scratch.file(3), 3, records_from(7, 5), false, SEGMENT_VERSION, 5000);
  // 4: damaged header; 5: blank spare (skipped, id free); 6 absent.
  write_segment_file(scratch.file(4), 4, records_from(20, 1), true);
  int fd = open(scratch.file(4).c_str(), O_RDWR);
  uint8_t b = 0x77;
  // One overwritten header byte breaks the checksum of segment 4. The file is not loaded, but its
  // id is reserved so that no new segment can take the same name and overwrite what is left of it.
  ASSERT_EQ(pwrite(fd, &b, 1, 20), 1);
  close(fd);
  {
    SegmentFileHeader blank = header_with(4, 5);
    fd = open(scratch.file(5).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, blank.bytes, 256), 256);
    close(fd);
  }
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_TRUE(saw_event("integrity_error"));
  ASSERT_GE(d->count, 4u);
  EXPECT_EQ(d->table[0].segment_id, 1u);
  EXPECT_EQ(d->table[1].segment_id, 2u);
  EXPECT_EQ(d->table[2].segment_id, 3u);
  uint32_t a = d->active_index.load();
  EXPECT_EQ(d->table[a].segment_id, 3u);
  EXPECT_EQ(d->next_slot.load(), 6u);
  EXPECT_EQ(d->table[3].segment_id, 5u) << "the spare takes the first id above the damaged one";
  ASSERT_EQ(d->reserved_count, 1u);
  EXPECT_EQ(d->reserved_ids[0], 4u);
  TxnSegmentRecord out;
  ASSERT_EQ(segment_read_record(d.get(), 3, 5, &out), 0);
  EXPECT_EQ(txn_record_batch_seq(&out), 11u);
}

TEST_F(Segments, BootResealsStrandedSegments) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  // Neither file is sealed, but only one segment can be active. The highest id stays open for
  // appends, and segment 1 is sealed during boot with its range and count rebuilt from its
  // records.
  write_segment_file(scratch.file(1), 1, records_from(1, 10), false);
  write_segment_file(scratch.file(2), 2, records_from(11, 4), false);
  {
    OpenDir d;
    ASSERT_EQ(d.init(scratch.seg()), 0);
    ASSERT_EQ(d.scan(), 0);
    EXPECT_TRUE(saw_event("segment_boot_reseal"));
    EXPECT_TRUE(d->table[0].not_appendable) << "segment 1 is sealed";
    EXPECT_EQ(d->table[0].lowest_seq, 1u);
    EXPECT_EQ(d->table[0].highest_seq, 10u);
    EXPECT_EQ(d->table[d->active_index.load()].segment_id, 2u);
    EXPECT_EQ(d->next_slot.load(), 5u);
    // The reseal also cuts the file: ten records plus slot 0 make 11 * 384 bytes.
    EXPECT_EQ(file_size(scratch.file(1)), 11 * 384);
    TxnSegmentRecord page[16];
    uint32_t got = 0;
    ASSERT_EQ(segment_scan_all(d.get(), 0, 0, 0, 16, page, &got), 0);
    EXPECT_EQ(got, 14u);
  }
  // The header is read back from disk to show that the rebuilt figures were written to the file
  // and not just kept in the table.
  int fd = open(scratch.file(1).c_str(), O_RDONLY);
  SegmentFileHeader h;
  ASSERT_EQ(pread(fd, h.bytes, 256, 0), 256);
  close(fd);
  SegmentHeaderFields f;
  segment_header_decode(&h, &f);
  EXPECT_EQ(f.highest_seq, 10u);
  EXPECT_EQ(f.count, 10u);
}

TEST_F(Segments, BootRefusesForeignFormatsAndTooManyFiles) {
  {
    ScratchDir s;
    ASSERT_EQ(mkdir(s.seg().c_str(), 0755), 0);
    // The version 2 header carries a matching checksum, so this is a foreign format and not
    // damage. The whole scan fails, where a damaged header would only have reserved one id.
    write_segment_file(s.file(1), 1, records_from(1, 2), true, 2);
    OpenDir d;
    ASSERT_EQ(d.init(s.seg()), 0);
    EXPECT_EQ(d.scan(), -1);
    EXPECT_TRUE(saw_event("segment_format_refused"));
  }
  {
    ScratchDir s;
    ASSERT_EQ(mkdir(s.seg().c_str(), 0755), 0);
    for (uint64_t id = 1; id <= 3; id++) write_segment_file(s.file(id), id, records_from(id * 10, 2), true);
    OpenDir d;
    // Three files do not fit a table of two. The scan fails instead of loading some of them, which
    // would silently hide part of the history.
    ASSERT_EQ(d.init(s.seg(), 2, 1), 0);
    EXPECT_EQ(d.scan(), -1);
    EXPECT_TRUE(saw_event("segment_scan_exceeds_table"));
  }
}

TEST_F(Segments, BlankHeaderIsASpareOnlyInASmallFile) {
  ASSERT_EQ(mkdir(scratch.seg().c_str(), 0755), 0);
  // 384 bytes is exactly slot 0, so a longer file may hold record data and cannot be written off
  // as an unused spare. One extra byte is enough to make it a loaded segment with no records.
  write_segment_file(scratch.file(1), 1, {}, false, SEGMENT_VERSION, 385);
  write_segment_file(scratch.file(2), 2, {}, false);
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  EXPECT_EQ(d->table[d->active_index.load()].segment_id, 1u) << "385 bytes: loaded as the active segment";
  EXPECT_EQ(d->reserved_count, 0u);
  EXPECT_EQ(d->table[1].segment_id, 2u) << "the 384-byte blank file's id is reused for the spare";
}

// ---------------------------------------------------------------------------------------------------------------
// The page of lowest keys.

TEST_F(Segments, PageKeepsTheLowestKeys) {
  TxnSegmentRecord store[3];
  SegmentPageHeap page;
  // The store has three entries but the page is given only two, so the third offer has to push out
  // the largest key. The offers 5.0, 3.1, 3.0 leave 3.0 and 3.1, put in ascending order by the
  // finish call. The return value 1 tells that a record was left out.
  segment_page_init(&page, store, 2);
  TxnSegmentRecord a = make_record(5, 0), b = make_record(3, 1), c = make_record(3, 0);
  EXPECT_EQ(segment_page_offer(&page, &a), 0);
  EXPECT_EQ(segment_page_offer(&page, &b), 0);
  EXPECT_EQ(segment_page_offer(&page, &c), 1);
  ASSERT_EQ(segment_page_finish(&page), 2u);
  EXPECT_TRUE(same_record(store[0], c));
  EXPECT_TRUE(same_record(store[1], b));

  segment_page_init(&page, store, 3);
  // y1 and y2 share the key (2, 0) and differ only in their tag. Offers that arrive in order and
  // fit never switch to heap mode, and equal keys keep their order of arrival.
  TxnSegmentRecord x = make_record(1, 0), y1 = make_record(2, 0, 1), y2 = make_record(2, 0, 2);
  EXPECT_EQ(segment_page_offer(&page, &x), 0);
  EXPECT_EQ(segment_page_offer(&page, &y1), 0);
  EXPECT_EQ(segment_page_offer(&page, &y2), 0);
  EXPECT_EQ(page.heap_mode, 0);
  ASSERT_EQ(segment_page_finish(&page), 3u);
  EXPECT_TRUE(same_record(store[1], y1));
  EXPECT_TRUE(same_record(store[2], y2));

  // Without a store the page acts as if already full, whatever its stated capacity: the offer is
  // turned away and the page reports being past the key.
  segment_page_init(&page, nullptr, 4);
  EXPECT_EQ(segment_page_offer(&page, &x), 1);
  EXPECT_EQ(segment_page_past(&page, 1), 1);
}

TEST_F(Segments, WindowScanStartsStrictlyAfterTheCursor) {
  OpenDir d;
  ASSERT_EQ(d.init(scratch.seg()), 0);
  ASSERT_EQ(d.scan(), 0);
  TxnSegmentRecord recs[4] = {make_record(10, 1), make_record(10, 2), make_record(10, 3), make_record(11, 0)};
  ASSERT_EQ(segment_write_txn_batch(d.get(), recs, 4, nullptr, nullptr), 0);
  TxnSegmentRecord page[4];
  uint32_t got = 0;
  // The cursor (10, 2) excludes itself and index 1, and the upper bound of 10 is inclusive, so
  // sequence 11 drops out. Only (10, 3) remains, although the page has room for four.
  ASSERT_EQ(segment_scan_all(d.get(), 10, 2, 10, 4, page, &got), 0);
  ASSERT_EQ(got, 1u);
  EXPECT_TRUE(same_record(page[0], recs[2]));
}

TEST_F(Segments, AccountScanFindsEitherSideAndHonoursBudget) {
  OpenDir d;
  // The roll at slot 4 spreads the 12 records over several segments, so the matches at sequences 1
  // and 8 lie in different files and the scan has to join them.
  ASSERT_EQ(d.init(scratch.seg(), 64, 2, 4), 0);
  ASSERT_EQ(d.scan(), 0);
  std::vector<TxnSegmentRecord> recs;
  for (uint64_t s = 1; s <= 12; s++) recs.push_back(make_record(s, 0, s));
  for (auto& r : recs) ASSERT_EQ(segment_write_txn_batch(d.get(), &r, 1, nullptr, nullptr), 0);
  // Account 101 is the debit side of tags 1 and 8, the credit side of none (credit ids are 200..204).
  TxnSegmentRecord page[16];
  uint32_t got = 0;
  ASSERT_EQ(segment_scan_account(d.get(), nullptr, nullptr, 0, 0, 0, 101, 0, 1, 840, 16, page, &got), 0);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(txn_record_batch_seq(&page[0]), 1u);
  EXPECT_EQ(txn_record_batch_seq(&page[1]), 8u);
  got = 0;
  ASSERT_EQ(segment_scan_account(d.get(), nullptr, nullptr, 0, 0, 0, 203, 0, 1, 840, 16, page, &got), 0);
  EXPECT_EQ(got, 2u);  // tags 3 and 8 credit 203
  ASSERT_EQ(segment_scan_account(d.get(), nullptr, nullptr, 0, 0, 0, 101, 0, 2, 840, 16, page, &got), 0);
  EXPECT_EQ(got, 0u) << "another ledger without a filter";
  uint64_t visited = 0, last = 0;
  uint8_t truncated = 0;
  uint32_t last_index = 0;
  // The budget counts records visited, not matches. The scan stops after sequences 1 to 5, before
  // the second match at 8, and sets truncated so that the caller knows the page is incomplete. The
  // last key reported is that of the match at 1, not of the fifth record visited.
  ASSERT_EQ(segment_scan_account_budgeted(d.get(), nullptr, nullptr, 0, 0, 0, 101, 0, 1, 840, 16, page, &got, 5,
                                          &visited, &truncated, &last, &last_index),
            0);
  EXPECT_EQ(visited, 5u);
  EXPECT_EQ(truncated, 1);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(last, 1u);
}

}  // namespace
