// Run handles: refusals at open, exact lookups with and without filters, verification before the first absence,
// fail-closed answers after a body CRC failure, retired index and dropped filter, addressing damage, references.
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_fuse.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup_test_support.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_log.h"

using dedup_test::Id;
using dedup_test::random_ids;
using dedup_test::TempDir;

namespace {

// Writes ids (sorted) with seq = 1000 + i; expected 0 gives a run without filter.
void write_ids(const std::string& path, const std::vector<Id>& ids, uint64_t expected, int mode = 0) {
  // Entry i can be recognised by its values after a lookup: entry 7 carries sequence 1007 and
  // status 2. A failed ASSERT returns from this helper only, so the calling test runs on.
  DedupRunWriter* w = nullptr;
  ASSERT_EQ(dedup_run_writer_open_filter(path.c_str(), expected, mode, &w), 0);
  for (size_t i = 0; i < ids.size(); i++) {
    DedupRunEntry e{};
    memcpy(e.id, ids[i].b, 32);
    terminal_id_pack(1000 + i, uint32_t(i % 8192), &e.terminal_id);
    e.status = uint8_t(i % 5);
    e.phase = 1;
    ASSERT_EQ(dedup_run_writer_append(w, &e), 0);
  }
  ASSERT_EQ(dedup_run_writer_finish(w), 0);
}

// Flips bits of one byte and recomputes no checksum, so the file stops matching the CRC that
// covers that byte. A non-zero mask is certain to change it; the offset must lie inside the file.
void patch(const std::string& path, size_t off, uint8_t xor_mask) {
  std::vector<uint8_t> f;
  ASSERT_TRUE(dedup_test::read_file(path, &f));
  ASSERT_LT(off, f.size());
  f[off] ^= xor_mask;
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  fwrite(f.data(), 1, f.size(), out);
  fclose(out);
}

// Stores v lowest byte first whatever the host order, so 0x01020304 becomes 04 03 02 01. The
// vector must already hold off + 4 bytes; nothing is grown.
void put32(std::vector<uint8_t>* f, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) (*f)[off + i] = uint8_t(v >> (8 * i));
}

// Replaces one 32-bit header word. The header is 64 bytes, with the CRC of its first 60 bytes kept
// at offset 60. With fix_crc set the checksum is valid again, so a refusal must come from the
// changed field itself; without it the checksum is what fails.
void rewrite_header(const std::string& path, size_t off, uint32_t value, bool fix_crc) {
  std::vector<uint8_t> f;
  ASSERT_TRUE(dedup_test::read_file(path, &f));
  put32(&f, off, value);
  if (fix_crc) put32(&f, 60, wal_crc32(f.data(), 60));
  FILE* out = fopen(path.c_str(), "wb");
  fwrite(f.data(), 1, f.size(), out);
  fclose(out);
}

std::vector<std::string> g_events;
void capture(int, const char*, const char* event, const char*) { g_events.push_back(event); }
size_t count_event(const char* e) {
  size_t n = 0;
  for (const auto& x : g_events) n += x == e;
  return n;
}

// Starts a test with an empty event list and detaches the callback at scope end. The zero throttle
// window lets repeated events through, which the exact counts in the tests depend on.
struct LogCapture {
  LogCapture() {
    g_events.clear();
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~LogCapture() { ledger_log_set_capture(nullptr); }
};

TEST(DedupRunHandle, HeaderRefusalsTable) {
  TempDir dir;
  LogCapture logs;
  std::vector<Id> ids = random_ids(100, 1);
  // Rows with fix_crc prove that a field is checked on its own. The row at offset 60 must leave it
  // false, or the recomputed CRC would overwrite the damage.
  struct Case {
    size_t off;
    uint32_t value;
    bool fix_crc;
  };
  const Case cases[] = {
      {0, 0x314E5553, true},  // magic
      {4, 2, true},           // version
      {8, 101, false},        // any header byte without its CRC
      {60, 0, false},         // header CRC itself
      {48, 4096, true},       // legacy bloom section
  };
  for (const Case& c : cases) {
    std::string path = dir.file("r.sst");
    write_ids(path, ids, ids.size());
    rewrite_header(path, c.off, c.value, c.fix_crc);
    DedupRun* r = nullptr;
    EXPECT_EQ(dedup_run_open(path.c_str(), &r), -1) << c.off;
    EXPECT_EQ(dedup_run_verify_path(path.c_str()), -1);
  }
  EXPECT_EQ(count_event("dedup_run_bloom_format_refused"), 2u);  // open and verify_path
  // A zero placeholder header (a writer killed before finish) is not a run.
  std::string path = dir.file("zero.sst");
  write_ids(path, ids, 0);
  std::vector<uint8_t> f;
  ASSERT_TRUE(dedup_test::read_file(path, &f));
  memset(f.data(), 0, 64);
  FILE* out = fopen(path.c_str(), "wb");
  fwrite(f.data(), 1, f.size(), out);
  fclose(out);
  DedupRun* r = nullptr;
  EXPECT_EQ(dedup_run_open(path.c_str(), &r), -1);
  EXPECT_EQ(dedup_run_open(dir.file("missing.sst").c_str(), &r), -1);
}

// Every present identity is found with its fields; absent ones answer 0; identities below the smallest key too.
TEST(DedupRunHandle, ExactLookupsAcrossFilterShapes) {
  TempDir dir;
  std::vector<Id> all = random_ids(6000, 2);
  std::vector<Id> present, absent;
  // Every third identity is held back, so 2000 are absent and 4000 present, and absent keys are
  // searched for in between stored ones.
  for (size_t i = 0; i < all.size(); i++) (i % 3 == 0 ? absent : present).push_back(all[i]);
  struct Case {
    uint64_t expected;
    int mode;
    uint32_t strides;
  };
  // An expected count of 1 is enough to get a filter even though 4000 entries follow. The last row
  // builds its filter with the stride override set to 3.
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {1, 0, 3}};
  for (const Case& c : cases) {
    // The override is in force only while the run is written and goes back to 0 before the open,
    // so it cannot leak into the next shape or another test.
    dedup_run_test_fuse_block_strides(c.strides);
    std::string path = dir.file("l.sst");
    write_ids(path, present, c.expected, c.mode);
    dedup_run_test_fuse_block_strides(0);
    DedupRun* r = nullptr;
    ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
    EXPECT_EQ(dedup_run_has_valid_filter(r), c.expected ? 1 : 0);
    EXPECT_EQ(dedup_run_entry_count(r), present.size());
    for (size_t i = 0; i < present.size(); i++) {
      DedupRunEntry e{};
      ASSERT_EQ(dedup_run_lookup(r, present[i].b, &e), 1) << i;
      EXPECT_EQ(terminal_id_seq(e.terminal_id), 1000 + i);
      EXPECT_EQ(e.status, i % 5);
    }
    for (const Id& id : absent) ASSERT_EQ(dedup_run_lookup(r, id.b, nullptr), 0);
    Id low{};
    EXPECT_EQ(dedup_run_lookup(r, low.b, nullptr), 0);
    // The first lookup reaching the records, found or absent, verified the body.
    EXPECT_EQ(dedup_run_body_state(r), 1);
    // Batched verdicts agree with the single path; absent verdicts are only ever for absent identities.
    std::vector<uint8_t> v(all.size());
    // The cast treats the vector as packed 32-byte keys, which holds only while Id is nothing but
    // its 32 bytes.
    dedup_run_filter_verdict_many(r, reinterpret_cast<const uint8_t(*)[32]>(all.data()), nullptr, all.size(), v.data());
    for (size_t i = 0; i < all.size(); i++) {
      if (c.expected == 0) {
        EXPECT_EQ(v[i], RUN_VERDICT_NO_FILTER);
      } else if (i % 3 != 0) {
        // Only present identities are held to one verdict. An absent one may also get MAYBE, as a
        // filter can have false positives, but ABSENT for a stored key would hide a record.
        ASSERT_EQ(v[i], RUN_VERDICT_MAYBE) << i;
      }
      ASSERT_EQ(dedup_run_lookup_hinted(r, all[i].b, nullptr, v[i]), i % 3 == 0 ? 0 : 1);
    }
    uint64_t min_seq = 0, max_seq = 0;
    ASSERT_EQ(dedup_run_header_seq_range(r, &min_seq, &max_seq), 0);
    EXPECT_EQ(min_seq, 1000u);
    EXPECT_EQ(max_seq, 1000u + present.size() - 1);
    // The buffer has room for 10 entries more than the run holds and reading starts at entry 100,
    // so the read must stop at the end of the run and report 3900.
    std::vector<DedupRunEntry> back(present.size() + 10);
    size_t got = 0;
    ASSERT_EQ(dedup_run_read(r, 100, back.data(), back.size(), &got), 0);
    EXPECT_EQ(got, present.size() - 100);
    EXPECT_EQ(memcmp(back[0].id, present[100].b, 32), 0);
    dedup_run_close(r);
  }
}

TEST(DedupRunHandle, EmptyRunAnswersAbsentWithoutReads) {
  TempDir dir;
  std::string path = dir.file("e.sst");
  write_ids(path, {}, 0);
  DedupRun* r = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
  Id id{};
  id.b[0] = 7;
  EXPECT_EQ(dedup_run_lookup(r, id.b, nullptr), 0);
  EXPECT_EQ(dedup_run_lookup_reads(r), 0u);
  EXPECT_EQ(dedup_run_verify(r), 0);
  EXPECT_EQ(dedup_run_lookup(nullptr, id.b, nullptr), -1);
  EXPECT_EQ(dedup_run_lookup(r, nullptr, nullptr), -1);
  dedup_run_close(r);
}

// A damaged filter section is discarded at open; answers stay exact through the records.
TEST(DedupRunHandle, BadFilterSectionIsDiscardedAndAnswersStayExact) {
  TempDir dir;
  LogCapture logs;
  std::vector<Id> all = random_ids(3000, 3);
  std::vector<Id> present(all.begin(), all.begin() + 2000);
  std::sort(present.begin(), present.end());
  std::string path = dir.file("f.sst");
  write_ids(path, present, present.size());
  std::vector<uint8_t> f;
  ASSERT_TRUE(dedup_test::read_file(path, &f));
  // The filter section ends the file, so a byte near the end damages the filter and leaves the
  // records intact. The copy in f serves only for its size.
  patch(path, f.size() - 3, 0x40);  // a fingerprint byte
  DedupRun* r = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
  EXPECT_EQ(count_event("dedup_run_fuse_discarded"), 1u);
  EXPECT_EQ(dedup_run_has_valid_filter(r), 0);
  DedupRunFilterInfo info;
  dedup_run_filter_info(r, &info);
  EXPECT_EQ(info.kind, 0u);
  EXPECT_EQ(info.drops, 1u);
  for (const Id& id : present) ASSERT_EQ(dedup_run_lookup(r, id.b, nullptr), 1);
  for (size_t i = 2000; i < all.size(); i++) ASSERT_EQ(dedup_run_lookup(r, all[i].b, nullptr), 0);
  // A verdict of "absent" handed in after the filter is gone is ignored.
  EXPECT_EQ(dedup_run_lookup_hinted(r, present[5].b, nullptr, RUN_VERDICT_ABSENT), 1);
  // Without a usable filter no hint value makes an absence.
  for (uint8_t hint : {uint8_t(0), uint8_t(1), uint8_t(3), uint8_t(8), uint8_t(11), uint8_t(255)}) {
    EXPECT_EQ(dedup_run_lookup_hinted(r, present[6].b, nullptr, hint), 1) << int(hint);
  }
  dedup_run_close(r);
  EXPECT_EQ(dedup_run_verify_path(path.c_str()), -1);  // a present filter must be usable for publishing
}

// After a body CRC failure no record search answers, neither absent nor found (the flipped status byte would be
// answered as the outcome); the filter's own rejections still answer 0.
TEST(DedupRunHandle, BodyCrcFailureFailsClosed) {
  TempDir dir;
  LogCapture logs;
  std::vector<Id> all = random_ids(4000, 4);
  std::vector<Id> present;
  for (size_t i = 0; i < all.size(); i += 2) present.push_back(all[i]);
  for (uint64_t expected : {uint64_t(0), uint64_t(1)}) {
    g_events.clear();
    std::string path = dir.file("b.sst");
    write_ids(path, present, expected);
    // The offset skips the 64-byte header, 77 records of 48 bytes and 44 bytes of the next record:
    // 64 + 3696 + 44 = 3804. The status there was 77 % 5 = 2 and becomes 3, again a value that
    // write_ids uses, so the byte does not look wrong by itself.
    patch(path, 64 + 48 * 77 + 44, 0x01);  // status byte of entry 77: identities still searchable
    DedupRun* r = nullptr;
    ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
    for (const Id& id : present)
      ASSERT_EQ(dedup_run_lookup(r, id.b, nullptr), -1);
    size_t zero = 0, neg = 0;
    for (size_t i = 1; i < all.size(); i += 2) {
      uint8_t v = dedup_run_test_filter_verdict(r, all[i].b);
      int rc = dedup_run_lookup(r, all[i].b, nullptr);
      // The filter is undamaged, so its rejection proves an absence without reading the bad
      // records.
      if (v == RUN_VERDICT_ABSENT) {
        EXPECT_EQ(rc, 0);
        zero++;
      } else {
        ASSERT_EQ(rc, -1) << "an absence from a corrupt body";
        neg++;
      }
      // Whenever the records are searched (the filter passed the identity), the answer is "cannot prove".
      ASSERT_EQ(dedup_run_lookup_hinted(r, all[i].b, nullptr, RUN_VERDICT_MAYBE), -1);
    }
    EXPECT_EQ(dedup_run_body_state(r), -1);
    EXPECT_EQ(count_event("dedup_run_body_corrupt"), 1u);
    // Without a filter all 2000 absent identities reach the records and get -1. With one, some
    // rejections must show up; neg is left open there because it depends on false positives.
    if (expected == 0) {
      EXPECT_GT(neg, 0u);
      EXPECT_EQ(zero, 0u);
    } else {
      EXPECT_GT(zero, 0u);
    }
    EXPECT_EQ(dedup_run_verify(r), -1);
    dedup_run_close(r);
    EXPECT_EQ(dedup_run_verify_path(path.c_str()), -1);
  }
}

TEST(DedupRunHandle, DamagedResidentIndexIsRetiredAndLookupsSearchOnDisk) {
  TempDir dir;
  LogCapture logs;
  std::vector<Id> all = random_ids(3000, 5);
  std::vector<Id> present;
  for (size_t i = 0; i < all.size(); i += 2) present.push_back(all[i]);
  std::string path = dir.file("i.sst");
  write_ids(path, present, 0);
  DedupRun* r = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
  // Damages eight slots, 0, 3 and so on up to 21, of the index held in memory; the file stays
  // intact. A search misled by them could miss a stored key, which is why an absence needs the
  // body check first.
  for (uint32_t j = 0; j < 24; j += 3) dedup_run_test_rot_resident(r, 0, j);
  // The first absence verifies the body, which retires the index; the search is redone on disk.
  EXPECT_EQ(dedup_run_lookup(r, all[1].b, nullptr), 0);
  DedupRunFilterInfo info;
  dedup_run_filter_info(r, &info);
  EXPECT_EQ(info.index_retirements, 1u);
  EXPECT_EQ(count_event("dedup_run_index_retired"), 1u);
  uint64_t reads_before = dedup_run_lookup_reads(r);
  for (const Id& id : present) ASSERT_EQ(dedup_run_lookup(r, id.b, nullptr), 1);
  for (size_t i = 1; i < all.size(); i += 2) ASSERT_EQ(dedup_run_lookup(r, all[i].b, nullptr), 0);
  // The two loops make 3000 lookups, 1500 present and 1500 absent, and the bound is also 3000, so
  // the average must exceed one read per lookup.
  EXPECT_GT(dedup_run_lookup_reads(r) - reads_before, 2 * all.size() / 2);  // index probes now read the disk
  dedup_run_close(r);
}

TEST(DedupRunHandle, RottedFingerprintsAreDroppedByVerification) {
  TempDir dir;
  LogCapture logs;
  std::vector<Id> ids = random_ids(1000, 6);
  std::string path = dir.file("z.sst");
  write_ids(path, ids, ids.size());
  DedupRun* r = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
  // The damage is made in memory after the open has accepted the filter, so the check at open
  // cannot have caught it.
  dedup_run_test_rot_resident_fuse(r);
  EXPECT_EQ(dedup_run_verify(r), 0);  // the body is fine; only the filter goes
  EXPECT_EQ(dedup_run_has_valid_filter(r), 0);
  EXPECT_EQ(count_event("dedup_run_fuse_dropped"), 1u);
  for (const Id& id : ids) ASSERT_EQ(dedup_run_lookup(r, id.b, nullptr), 1);
  dedup_run_close(r);
}

TEST(DedupRunHandle, AddressingDamageAnswersCannotProve) {
  TempDir dir;
  LogCapture logs;
  std::vector<Id> ids = random_ids(500, 7);
  std::string path = dir.file("a.sst");
  write_ids(path, ids, 0);
  DedupRun* r = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
  Id absent{};
  absent.b[0] = 0xFF;
  // Unlike a damaged index, this has no fallback on disk: with the entry count in doubt neither a
  // presence nor an absence can be proven, so both lookups below give -1.
  dedup_run_test_rot_resident(r, 1, 0);  // entry count changes in RAM
  EXPECT_EQ(dedup_run_lookup(r, absent.b, nullptr), -1);
  EXPECT_EQ(dedup_run_addressing_failed(r), 1);
  EXPECT_EQ(count_event("dedup_run_addressing_failed"), 1u);
  EXPECT_EQ(dedup_run_lookup(r, ids[0].b, nullptr), -1);
  DedupRunVerifyCursor c;
  dedup_run_verify_begin(r, &c);
  EXPECT_EQ(dedup_run_verify_step(r, &c, 1 << 20, nullptr), 2);
  // The claim succeeds once per failed handle, so of several callers only one acts on the failure.
  EXPECT_EQ(dedup_run_addressing_claim(r), 1);
  EXPECT_EQ(dedup_run_addressing_claim(r), 0);
  dedup_run_close(r);
  ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
  EXPECT_EQ(dedup_run_addressing_claim(r), 0);
  dedup_run_test_fail_addressing(r);
  EXPECT_EQ(dedup_run_lookup(r, ids[0].b, nullptr), -1);
  dedup_run_close(r);
}

TEST(DedupRunHandle, StepwiseVerificationAndScrubVerdicts) {
  TempDir dir;
  LogCapture logs;
  std::vector<Id> ids = random_ids(2000, 8);
  std::string path = dir.file("v.sst");
  write_ids(path, ids, ids.size());
  DedupRun* r = nullptr;
  ASSERT_EQ(dedup_run_open(path.c_str(), &r), 0);
  DedupRunVerifyCursor c;
  dedup_run_verify_begin(r, &c);
  uint64_t bytes = 0;
  // A step returns 0 while work remains. The 2000 records alone take 96,000 bytes, about 19 steps
  // of 5000, well above the 10 required below. The limit of 1000 stops a cursor that makes no
  // progress from looping forever.
  int rc = 0, steps = 0;
  while ((rc = dedup_run_verify_step(r, &c, 5000, &bytes)) == 0) ASSERT_LT(++steps, 1000);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(bytes, dedup_run_file_bytes(r) - 64);
  EXPECT_GT(steps, 10);
  EXPECT_EQ(dedup_run_verify_step(r, &c, 5000, &bytes), 1);
  EXPECT_EQ(dedup_run_has_valid_filter(r), 1);
  EXPECT_EQ(dedup_run_record_scrub(r, 1), 0);
  EXPECT_EQ(dedup_run_body_state(r), 1);
  // The first bad scrub returns 1 because it changes the state; the repeat returns 0 and logs
  // nothing more, so a caller can react once per handle.
  EXPECT_EQ(dedup_run_record_scrub(r, 0), 1);
  EXPECT_EQ(dedup_run_record_scrub(r, 0), 0);
  EXPECT_EQ(dedup_run_body_state(r), -1);
  EXPECT_EQ(dedup_run_record_scrub(r, 1), 0);  // poisoned stays poisoned
  EXPECT_EQ(dedup_run_body_state(r), -1);
  EXPECT_EQ(count_event("dedup_run_scrub_corrupt"), 1u);
  dedup_run_close(r);
}

TEST(DedupRunHandle, VerifiedOpenReferencesAndUnlinkOnFree) {
  TempDir dir;
  std::vector<Id> ids = random_ids(300, 9);
  std::string path = dir.file("o.sst");
  write_ids(path, ids, ids.size());
  uint64_t live = dedup_run_handles_live();
  DedupRun* r = nullptr;
  ASSERT_EQ(dedup_run_verify_open(path.c_str(), &r), 0);
  EXPECT_EQ(dedup_run_body_state(r), 1);
  EXPECT_EQ(dedup_run_verify_path(path.c_str()), 0);
  // The hook makes one verification fail and is then used up, so the second call after it passes
  // on the same file.
  dedup_run_test_fail_verify(1);
  EXPECT_EQ(dedup_run_verify_path(path.c_str()), -1);
  EXPECT_EQ(dedup_run_verify_path(path.c_str()), 0);
  // The handle now has two references. The mark alone deletes nothing: unref leaves one and the
  // file stays, then the close drops the last one and removes it.
  dedup_run_ref(r);
  dedup_run_mark_for_unlink(r);
  dedup_run_unref(r);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);  // one reference left
  EXPECT_EQ(dedup_run_lookup(r, ids[3].b, nullptr), 1);
  dedup_run_close(r);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(dedup_run_handles_live(), live);
}

}  // namespace
