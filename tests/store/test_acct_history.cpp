// Account history log: record sizes and normal form, round trips (plain and sealed), the reader's torn and
// zero-filled ends against damage, the append's torn-tail cut at every offset, skips of events already
// logged, per-account reads with paging, walks, the index, probes, and appends killed at a sync point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "acct_test_support.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_status.h"

namespace {

// The flag goes to StorageKeyScope, whose key then goes to the temporary store, so one test body
// covers both the 112-byte plain record and the 128-byte sealed one.
struct Mode {
  const char* name;
  bool sealed;
};
const Mode MODES[] = {{"plain", false}, {"sealed", true}};

std::string hlog(const AcctTempDir& d) { return path_in(d, "accounts.history.log"); }

// Flags start at zero, and a test that needs one sets it afterwards. An event logged without a
// position reads back with frame sequence 0, so positioned events in these tests use 1 or higher.
AccountHistoryPosition at(uint64_t seq, uint32_t index) { return AccountHistoryPosition{seq, index, 0}; }

// A hand-made version 2 record (as an older build wrote them), plain.
std::vector<uint8_t> v2_record(const AccountHistoryEvent& e, uint8_t version = 2) {
  // The buffer starts zeroed, so whatever is not set below, including the checksum field at bytes
  // 8 to 11, is zero when the CRC is computed. Passing another version changes only byte 4 and the
  // checksum that follows from it.
  std::vector<uint8_t> r(ACCT_HIST_RECORD_V2, 0);
  put32(r.data(), ACCT_HISTORY_MAGIC);
  r[4] = version;
  memcpy(r.data() + ACCT_HIST_HEADER_V2, e.bytes, AccountHistoryEvent::SIZE);
  // The CRC covers the whole record with its own field still zero, so it has to be stored last. A
  // byte changed after this line no longer matches it.
  put32(r.data() + 8, wal_crc32(r.data(), r.size()));
  return r;
}

// Gives the encoder an event with junk in its unused bytes, then appends the same event and reads
// it back. The log must hold the normal form and not the caller's bytes, while the position and
// its flag must survive.
TEST(AcctHistory, RecordSizesAndNormalForm) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    StorageKeyScope key(m.sealed);
    AccountHistoryEvent e = make_event(1, 1, 100);
    e.bytes[AccountHistoryEvent::HAS_VALUE] = 0;  // value bytes must be written as zero
    e.bytes[77] = 0xAB;                           // reserved bytes too
    uint8_t out[128];
    AccountHistoryPosition p = at(7, 2);
    p.flags = ACCOUNT_HISTORY_POS_NODE_LOCAL;
    ASSERT_EQ(m.sealed ? 128u : 112u, history_encode_record(key.get(), &e, &p, out));
    // Sealing adds the lowest bit to the flags byte: 3 is the plain record's 2 plus 1.
    EXPECT_EQ(m.sealed ? 3 : 2, out[ACCT_HIST_OFF_FLAGS]);
    AcctTempDir d(key.get());
    AcctLogScope logs;
    ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, &e, &p, 1));
    EXPECT_EQ(m.sealed ? 128 : 112, file_size(hlog(d)));
    ReadBack rb = read_log(hlog(d), d.key);
    ASSERT_EQ(1u, rb.events.size());
    // The expected event is the caller's with two places cleared: bytes 64 to 71, the value that
    // HAS_VALUE 0 declares absent, and reserved byte 77.
    AccountHistoryEvent want = e;
    memset(want.bytes + 64, 0, 8);
    want.bytes[77] = 0;
    EXPECT_TRUE(same_event(want, rb.events[0]));
    EXPECT_EQ(7u, rb.positions[0].frame_seq);
    EXPECT_EQ(2u, rb.positions[0].event_index);
    EXPECT_EQ(ACCOUNT_HISTORY_POS_NODE_LOCAL, rb.positions[0].flags);
    EXPECT_EQ(3u, rb.versions[0]);
  }
}

TEST(AcctHistory, RoundTripWithAndWithoutPositionsAndOlderRecords) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    StorageKeyScope key(m.sealed);
    AcctLogScope logs;
    AcctTempDir d(key.get());
    // Writing the old record first makes the appends below extend a log begun in version 2, so one
    // file holds both versions. In sealed mode a plain record then sits in front of sealed ones.
    // It also shifts the appended events to start at index 1 of the read-back.
    write_file(hlog(d), v2_record(make_event(9, 1, 5)));  // an older build's record stays readable
    std::vector<AccountHistoryEvent> ev = {make_event(1, 1, 10), make_event(2, 1, 11), make_event(1, 2, 12)};
    std::vector<AccountHistoryPosition> pos = {at(5, 0), at(5, 1), at(6, 0)};
    ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 3));
    AccountHistoryEvent loose = make_event(2, 2, 13);
    ASSERT_EQ(0, acct_store_append_history(d.store, &loose));
    ReadBack rb = read_log(hlog(d), d.key);
    ASSERT_EQ(5u, rb.events.size());
    EXPECT_EQ(0, rb.last);
    EXPECT_EQ(2u, rb.versions[0]);
    EXPECT_EQ(0u, rb.positions[0].frame_seq);
    EXPECT_TRUE(same_event(make_event(9, 1, 5), rb.events[0]));
    for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(same_event(ev[i], rb.events[i + 1]));
      EXPECT_EQ(pos[i].frame_seq, rb.positions[i + 1].frame_seq);
      EXPECT_EQ(pos[i].event_index, rb.positions[i + 1].event_index);
    }
    EXPECT_TRUE(same_event(loose, rb.events[4]));
    EXPECT_EQ(0u, rb.positions[4].frame_seq);
    EXPECT_FALSE(saw_event("integrity_error"));
  }
}

TEST(AcctHistory, SealedLogNeedsTheRightKey) {
  AcctLogScope logs;
  StorageKeyScope key(true);
  StorageKeyScope other(true, ACCT_KEY_HEX_OTHER);
  AcctTempDir d(key.get());
  AccountHistoryEvent e = make_event(1, 1, 10);
  ASSERT_EQ(0, acct_store_append_history(d.store, &e));
  // Both a missing key and a wrong one must end the read with -1. A result of 0 would pass the
  // unreadable log off as a normal end.
  EXPECT_EQ(-1, read_log(hlog(d), nullptr).last);
  EXPECT_EQ(-1, read_log(hlog(d), other.get()).last);
  EXPECT_TRUE(saw_event("crypto_failed"));
}

// A case gives the log's bytes, how many records the reader must hand out before it stops, its
// final result and an event it must log. Result 0 stands for an end that a crash can leave behind,
// -1 for damage that must not be passed over.
TEST(AcctHistory, ReaderTellsTornAndZeroEndsFromDamage) {
  std::vector<AccountHistoryEvent> ev;
  std::vector<AccountHistoryPosition> pos;
  for (uint32_t i = 0; i < 6; i++) {
    ev.push_back(make_event(i, 1, 100 + i));
    pos.push_back(at(10 + i, 0));
  }
  AcctTempDir d;
  {
    AcctLogScope logs;
    ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 6));
  }
  std::vector<uint8_t> full = read_file(hlog(d));
  ASSERT_EQ(6u * 112, full.size());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t records;
    int last;
    const char* event;
  };
  std::vector<Case> cases;
  {
    // 5 * 112 + 40 is 600 bytes: five whole records and a stub that is dropped without being an
    // error.
    std::vector<uint8_t> b(full.begin(), full.begin() + 5 * 112 + 40);
    cases.push_back({"first 40 bytes of a record", b, 5, 0, "partial_record"});
  }
  {
    std::vector<uint8_t> b = full;
    // 8192 is not a multiple of 112 (73 records and 16 bytes over), so the zeros must be
    // recognised as a tail although they do not divide into whole records.
    b.resize(b.size() + 8192, 0);
    cases.push_back({"8192 zero bytes after the log", b, 6, 0, "zero_tail"});
  }
  {
    // Record 4 spans bytes 448..560: its data stops at the 512 boundary and zeros run on to byte 1024.
    std::vector<uint8_t> b(full.begin(), full.begin() + 5 * 112);
    std::fill(b.begin() + 512, b.end(), 0);
    b.resize(1024, 0);
    cases.push_back({"last sectors never written", b, 4, 0, "zero_tail"});
    // Record 4 is half zero as before, but the intact record 5 now follows at byte 560. The zeros
    // no longer run to the end of the file, so a crash during the last write cannot explain them
    // and the result must be -1.
    std::vector<uint8_t> c(b.begin(), b.begin() + 560);
    c.insert(c.end(), full.begin() + 5 * 112, full.end());
    cases.push_back({"the same record followed by a whole one", c, 4, -1, "integrity_error"});
  }
  {
    std::vector<uint8_t> b = full;
    // The flip is inside record 2, so records 0 and 1 are still handed out before the checksum
    // fails.
    b[2 * 112 + 50] ^= 1;
    cases.push_back({"flipped event byte", b, 2, -1, "integrity_error"});
  }
  {
    std::vector<uint8_t> b = full;
    // Only the version byte of record 3 changes and the CRC is left stale. The expected event is
    // still the version refusal, so the reader has to judge the version even when the checksum
    // would fail too.
    b[3 * 112 + 4] = 1;
    cases.push_back({"version 1 in the middle", b, 3, -1, "acct_history_version_refused"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcctLogScope logs;
    write_file(hlog(d), c.bytes);
    ReadBack rb = read_log(hlog(d));
    EXPECT_EQ(c.records, rb.events.size());
    EXPECT_EQ(c.last, rb.last);
    EXPECT_TRUE(saw_event(c.event));
  }
}

// A crash that tore the last record at any byte: the next append cuts the torn bytes, then writes, and the
// whole log reads back.
TEST(AcctHistory, AppendCutsATornLastRecordAtEveryOffset) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    StorageKeyScope key(m.sealed);
    size_t rec = m.sealed ? 128 : 112;
    AcctTempDir d(key.get());
    std::vector<AccountHistoryEvent> ev = {make_event(1, 1, 10), make_event(2, 1, 11), make_event(3, 1, 12)};
    std::vector<AccountHistoryPosition> pos = {at(4, 0), at(4, 1), at(5, 0)};
    {
      AcctLogScope logs;
      ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 3));
    }
    std::vector<uint8_t> full = read_file(hlog(d));
    ASSERT_EQ(3 * rec, full.size());
    // The cut runs from 1 to one byte short of a record, 111 plain or 127 sealed. At 0 there would
    // be no torn bytes to remove, and at a full record nothing would be torn.
    for (size_t cut = 1; cut < rec; cut++) {
      SCOPED_TRACE(cut);
      AcctLogScope logs;
      std::vector<uint8_t> torn(full.begin(), full.begin() + 2 * rec + cut);
      // The store stays open while its file is rewritten for each cut. The append must therefore
      // find the torn tail in the file as it is now, not from what it knew after the previous
      // pass.
      write_file(hlog(d), torn);
      ReadBack before = read_log(hlog(d), d.key);
      ASSERT_EQ(2u, before.events.size());
      EXPECT_EQ(0, before.last);
      // The new event differs from the torn one in content and has frame 6 instead of 5, so
      // leftovers of the old third record cannot pass for it.
      AccountHistoryEvent next = make_event(3, 2, 20);
      AccountHistoryPosition np = at(6, 0);
      ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, &next, &np, 1));
      EXPECT_TRUE(saw_event("history_torn_tail_truncated"));
      // With a cut of 40 a plain log goes from 264 bytes to 224 and then to 336. Appending without
      // the cut would give 376 bytes and a new record that starts off the record boundary.
      EXPECT_EQ(static_cast<off_t>(3 * rec), file_size(hlog(d)));
      ReadBack after = read_log(hlog(d), d.key);
      ASSERT_EQ(3u, after.events.size());
      EXPECT_EQ(0, after.last);
      EXPECT_TRUE(same_event(next, after.events[2]));
      EXPECT_EQ(6u, after.positions[2].frame_seq);
    }
  }
}

// Repeats a batch to show that positions make an append safe to retry: what the log holds is
// counted as skipped, and only the rest is written.
TEST(AcctHistory, AppendSkipsEventsTheLogHolds) {
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<AccountHistoryEvent> ev = {make_event(1, 1, 10), make_event(2, 1, 11), make_event(3, 1, 12)};
  std::vector<AccountHistoryPosition> pos = {at(8, 0), at(8, 1), at(8, 2)};
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 2));
  uint64_t skips = acct_store_history_already_logged_total(d.store);
  // Positions (8, 0) and (8, 1) are already logged, so only (8, 2) is written and the counter
  // grows by 2. The next repeat skips all three, 5 in total, and the file stays at 336 bytes.
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 3));
  EXPECT_EQ(skips + 2, acct_store_history_already_logged_total(d.store));
  EXPECT_EQ(3 * 112, file_size(hlog(d)));
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 3));
  EXPECT_EQ(skips + 5, acct_store_history_already_logged_total(d.store));
  EXPECT_EQ(3 * 112, file_size(hlog(d)));
  EXPECT_EQ(1, acct_store_history_holds(d.store, &pos[1]));
  // Position (7, 5) sorts below the newest one held but was never logged. Comparing with the
  // newest position alone would wrongly report it as held.
  AccountHistoryPosition gap = at(7, 5);
  EXPECT_EQ(0, acct_store_history_holds(d.store, &gap));
  AccountHistoryPosition above = at(9, 0);
  EXPECT_EQ(0, acct_store_history_holds(d.store, &above));

  AccountHistoryEvent bad = make_event(4, 3, 13);
  std::vector<AccountHistoryEvent> mixed = {make_event(4, 1, 13), bad};
  // One refused event refuses the whole batch: the acceptable first event is not written either,
  // so the file size does not move.
  EXPECT_EQ(-1, acct_store_append_history_batch(d.store, mixed.data(), 2));
  EXPECT_EQ(3 * 112, file_size(hlog(d)));
  EXPECT_EQ(0, acct_store_append_history_batch(d.store, mixed.data(), 0));
  EXPECT_EQ(-1, acct_store_append_history_batch(nullptr, mixed.data(), 1));
}

// The answer has three values: 1 for held, 0 for not held and -1 for cannot tell. A log with only
// unpositioned events has nothing to compare with, and frame sequence 0 is not a position that can
// be asked about.
TEST(AcctHistory, HoldsIsUnknownWithoutPositions) {
  AcctLogScope logs;
  AcctTempDir d;
  AccountHistoryEvent e = make_event(1, 1, 10);
  ASSERT_EQ(0, acct_store_append_history(d.store, &e));
  AccountHistoryPosition p = at(3, 0);
  EXPECT_EQ(-1, acct_store_history_holds(d.store, &p));
  AccountHistoryPosition zero = at(0, 0);
  EXPECT_EQ(-1, acct_store_history_holds(d.store, &zero));
}

// Per-account reads: the account's events in log order after the cursor, paged by capacity.
TEST(AcctHistory, PerAccountReadsInOrderWithPaging) {
  for (const Mode& m : MODES) {
    SCOPED_TRACE(m.name);
    StorageKeyScope key(m.sealed);
    AcctLogScope logs;
    AcctTempDir d(key.get());
    std::vector<AccountHistoryEvent> ev;
    std::vector<AccountHistoryPosition> pos;
    for (uint32_t i = 0; i < 10; i++) {
      // Accounts 0 and 1 alternate, so account 1 owns the odd entries, with timestamps 101, 103,
      // 105, 107 and 109.
      ev.push_back(make_event(i % 2, i < 2 ? 1 : 2, 100 + i));
      pos.push_back(at(20 + i, 0));
    }
    ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 10));
    AccountKey k = key_of(1);
    std::vector<AccountHistoryEvent> got;
    uint64_t cursor = 0;
    // With room for two events the pages hold 2, 2 and 1, and a fourth, empty page ends the loop.
    // The bound of ten keeps a cursor that does not advance from looping forever.
    for (int page = 0; page < 10; page++) {
      AccountHistoryEvent buf[2];
      uint32_t n = 99;
      ASSERT_EQ(0, acct_store_read_history(d.store, cursor, buf, 2, &n, &k));
      if (n == 0) break;
      EXPECT_LE(n, 2u);
      for (uint32_t i = 0; i < n; i++) got.push_back(buf[i]);
      // The cursor is the timestamp of the last event received, and the next read starts strictly
      // after it: 103 after the first page, so 105 comes next. The account's timestamps all differ
      // here, so no page break falls between two equal ones.
      cursor = acct_event_get_u64(&buf[n - 1], AccountHistoryEvent::TIMESTAMP);
    }
    ASSERT_EQ(5u, got.size());
    for (uint32_t i = 0; i < 5; i++) EXPECT_TRUE(same_event(ev[2 * i + 1], got[i])) << i;
    AccountHistoryEvent first;
    AccountHistoryPosition fp;
    int found = 0;
    ASSERT_EQ(0, acct_store_read_history_first(d.store, &first, &fp, &found, &k));
    EXPECT_EQ(1, found);
    EXPECT_TRUE(same_event(ev[1], first));
    EXPECT_EQ(21u, fp.frame_seq);
    AccountKey other = key_of(7);
    // Starts at 5 so that a read that finds nothing has to store 0 itself. An account without
    // events is not an error.
    uint32_t n = 5;
    EXPECT_EQ(0, acct_store_read_history(d.store, 0, &first, 1, &n, &other));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(0, acct_store_read_history_first(d.store, &first, &fp, &found, &other));
    EXPECT_EQ(0, found);
    AcctTempDir empty(key.get());
    EXPECT_EQ(0, acct_store_read_history(empty.store, 0, &first, 1, &n, &k));
    EXPECT_EQ(0u, n);
  }
}

struct WalkSeen {
  std::vector<uint64_t> seqs;
  // A negative value means the callback never stops the walk.
  int stop_after = -1;
};

int walk_collect(void* ctx, const AccountHistoryEvent* e, const AccountHistoryPosition* p, uint64_t end) {
  (void)e;
  (void)end;
  WalkSeen* s = static_cast<WalkSeen*>(ctx);
  s->seqs.push_back(p->frame_seq);
  // A non-zero return ends the walk. The event is recorded first, so the one that reaches the
  // limit is counted.
  if (s->stop_after >= 0 && static_cast<int>(s->seqs.size()) >= s->stop_after) return 1;
  return 0;
}

TEST(AcctHistory, WalksOverFrameRanges) {
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<AccountHistoryEvent> ev;
  std::vector<AccountHistoryPosition> pos;
  for (uint32_t i = 0; i < 30; i++) {
    ev.push_back(make_event(i, 1, 100 + i));
    pos.push_back(at(i + 1, 0));
  }
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 30));
  AccountHistoryEvent loose = make_event(99, 1, 5);
  ASSERT_EQ(0, acct_store_append_history(d.store, &loose));
  WalkSeen s;
  int truncated = 7;
  // The range leaves out its start and includes its end: 10 to 20 delivers frames 11 to 20, ten
  // events.
  ASSERT_EQ(0, acct_store_history_walk(d.store, 10, 20, 0, 0, walk_collect, &s, &truncated));
  EXPECT_EQ(0, truncated);
  ASSERT_EQ(10u, s.seqs.size());
  EXPECT_EQ(11u, s.seqs.front());
  EXPECT_EQ(20u, s.seqs.back());
  WalkSeen all;
  // The final argument 1 also lets unpositioned events through. The loose one arrives last with
  // frame sequence 0, which makes 30 + 1 = 31.
  ASSERT_EQ(0, acct_store_history_walk_ex(d.store, 0, 100, 0, 0, walk_collect, &all, nullptr, 1));
  ASSERT_EQ(31u, all.seqs.size());
  EXPECT_EQ(0u, all.seqs.back());
  WalkSeen from_offset;
  // Starting at byte 2800 skips the first 25 records and leaves frames 26 to 30. The loose event
  // after them is not delivered by this form of the walk.
  ASSERT_EQ(0, acct_store_history_walk(d.store, 0, 100, 25 * 112, 0, walk_collect, &from_offset, nullptr));
  EXPECT_EQ(5u, from_offset.seqs.size());
  WalkSeen stopped;
  stopped.stop_after = 3;
  // A stop asked for by the callback counts as success, unlike the range from 5 to 5 below, which
  // can hold no frame and is refused.
  EXPECT_EQ(0, acct_store_history_walk(d.store, 0, 100, 0, 0, walk_collect, &stopped, nullptr));
  EXPECT_EQ(3u, stopped.seqs.size());
  EXPECT_EQ(-1, acct_store_history_walk(d.store, 5, 5, 0, 0, walk_collect, &s, nullptr));
}

TEST(AcctHistory, WalkDeadlineTruncatesBeforeThe64thRead) {
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<AccountHistoryEvent> ev;
  std::vector<AccountHistoryPosition> pos;
  for (uint32_t i = 0; i < 100; i++) {
    ev.push_back(make_event(i, 1, 100 + i));
    pos.push_back(at(i + 1, 0));
  }
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 100));
  WalkSeen s;
  int truncated = 0;
  // A deadline of 1 on the monotonic clock is long past, yet 63 events are still delivered: the
  // deadline is not acted on at every record. The call returns 0, so only the truncated flag tells
  // a partial walk from a complete one.
  ASSERT_EQ(0, acct_store_history_walk(d.store, 0, 1000, 0, 1, walk_collect, &s, &truncated));
  EXPECT_EQ(1, truncated);
  EXPECT_EQ(63u, s.seqs.size());
  WalkSeen later;
  ASSERT_EQ(0, acct_store_history_walk(d.store, 0, 1000, 0, ledger_mono_ns() + 60000000000ULL, walk_collect, &later,
                                       &truncated));
  EXPECT_EQ(0, truncated);
  EXPECT_EQ(100u, later.seqs.size());
}

TEST(AcctHistory, IndexChunksAndRebuilds) {
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<AccountHistoryEvent> ev;
  std::vector<AccountHistoryPosition> pos;
  // One record more than a chunk's 4096, so the last one opens a second chunk. Four events share a
  // frame, and entry 4096 gets frame 1000 + 1024 = 2024 with index 0.
  for (uint32_t i = 0; i < 4097; i++) {
    ev.push_back(make_event(i, 1, 100 + i));
    pos.push_back(at(1000 + i / 4, i % 4));
  }
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 4097));
  // The index is reached through a function that expects the store's lock, and the pointer is used
  // only until the unlock below.
  acct_store_lock(d.store);
  HistoryLogIndex* ix = hidx_get_locked(d.store);
  ASSERT_NE(nullptr, ix);
  EXPECT_EQ(2u, ix->chunk_count);
  EXPECT_EQ(4096u, ix->chunks[0].records);
  EXPECT_EQ(1u, ix->chunks[1].records);
  EXPECT_EQ(2024u, ix->max_position.frame_seq);
  EXPECT_EQ(0u, ix->max_position.event_index);
  EXPECT_EQ(1, hidx_contains(ix, d.key, hlog(d).c_str(), &pos[4096]));
  EXPECT_EQ(1, ix->cached_chunk);  // found without reading the first chunk
  EXPECT_EQ(1, hidx_contains(ix, d.key, hlog(d).c_str(), &pos[17]));
  // Frame 1001 lies inside the first chunk's range, but its events have indexes 0 to 3 only. The
  // range cannot settle the question, so the records must.
  AccountHistoryPosition absent = at(1001, 9);
  EXPECT_EQ(0, hidx_contains(ix, d.key, hlog(d).c_str(), &absent));
  acct_store_unlock(d.store);

  uint64_t builds = acct_store_history_index_builds(d.store);
  std::vector<uint8_t> bytes = read_file(hlog(d));
  bytes.resize(10 * 112);
  std::string replacement = hlog(d) + ".new";
  write_file(replacement, bytes);
  // The rename puts a different, shorter file under the log's name without going through the
  // store. The index must notice and be rebuilt once, or it would go on answering from the old
  // file.
  ASSERT_EQ(0, rename(replacement.c_str(), hlog(d).c_str()));
  AccountHistoryPosition p = pos[5];
  EXPECT_EQ(1, acct_store_history_holds(d.store, &p));
  EXPECT_EQ(builds + 1, acct_store_history_index_builds(d.store));
  // Entry 20 was in the old log but not among the ten records kept, so a stale index would answer
  // 1 here.
  p = pos[20];
  EXPECT_EQ(0, acct_store_history_holds(d.store, &p));
  EXPECT_EQ(0, acct_store_history_index_forget(d.store));
}

TEST(AcctHistory, ProbesReadOnlyHeaders) {
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<uint8_t> log = v2_record(make_event(1, 1, 1));
  std::vector<uint8_t> v2b = v2_record(make_event(2, 1, 2));
  log.insert(log.end(), v2b.begin(), v2b.end());
  write_file(hlog(d), log);
  AccountHistoryEvent e = make_event(3, 1, 3);
  AccountHistoryPosition p = at(4, 0);
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, &e, &p, 1));
  uint32_t version = 0;
  EXPECT_EQ(0, acct_store_history_max_version(hlog(d).c_str(), &version));
  EXPECT_EQ(3u, version);
  EXPECT_EQ(0, acct_store_history_needs_migration(d.store));
  char path[512];
  uint32_t found = 0, supported = 0;
  EXPECT_EQ(0, acct_store_probe_unsupported(d.store, path, sizeof path, &found, &supported));

  AcctTempDir old;
  std::vector<uint8_t> v1 = v2_record(make_event(1, 1, 1), 1);
  // With a version 1 record in front, the probe answers 1 although version 2 and 3 records follow,
  // and that makes the store need migration.
  v1.insert(v1.end(), log.begin(), log.end());
  write_file(hlog(old), v1);
  EXPECT_EQ(0, acct_store_history_max_version(hlog(old).c_str(), &version));
  EXPECT_EQ(1u, version);
  EXPECT_EQ(1, acct_store_history_needs_migration(old.store));
  EXPECT_EQ(1, acct_store_probe_unsupported(old.store, path, sizeof path, &found, &supported));
  EXPECT_EQ(1u, found);
  EXPECT_EQ(3u, supported);
  AcctTempDir none;
  // A log that does not exist has no version to report, hence -1, but it needs no migration
  // either.
  EXPECT_EQ(-1, acct_store_history_max_version(hlog(none).c_str(), &version));
  EXPECT_EQ(0, acct_store_history_needs_migration(none.store));
}

// Both counters are used in the forked child only. The parent's copies stay 0, so each child
// starts counting from zero.
int g_kill_at_sync = 0;
int g_sync_calls = 0;
int kill_observer(int fd, int kind, int phase) {
  (void)fd;
  (void)kind;
  // SIGKILL cannot be caught, so no handler, destructor or buffer flush runs. Bytes already
  // written stay in the system's page cache, so this models the death of the process and not a
  // loss of power.
  if (phase == LEDGER_SYNC_PHASE_BEFORE && ++g_sync_calls == g_kill_at_sync) raise(SIGKILL);
  return 0;
}

// Kill the appender before a batch's sync returns: every acknowledged batch reads back, and the next
// append works on whatever the kill left.
TEST(AcctHistory, KilledAtASyncPointLosesNothingAcknowledged) {
  for (int kill_at : {1, 2, 5, 9}) {
    SCOPED_TRACE(kill_at);
    AcctTempDir d;
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      ledger_log_set_output(fopen("/dev/null", "w"));
      g_kill_at_sync = kill_at;
      g_ledger_sync_observer = kill_observer;
      for (uint32_t i = 1; i <= 10; i++) {
        AccountHistoryEvent ev[2] = {make_event(i, 1, 10 * i), make_event(i, 2, 10 * i + 1)};
        AccountHistoryPosition pos[2] = {at(i, 0), at(i, 1)};
        // _exit leaves the child without running destructors or the test framework's exit work,
        // which belong to the parent. Any normal exit, whatever its code, fails the parent's
        // WIFSIGNALED check.
        if (acct_store_append_history_batch_pos(d.store, ev, pos, 2) != 0) _exit(2);
        // The batch number is sent only after the append has returned 0, so what the parent reads
        // is a lower bound on what the log must hold.
        if (write(pipefd[1], &i, sizeof i) != sizeof i) _exit(4);
      }
      _exit(0);
    }
    // The parent has to close its own write end, or the read loop below would never see end of
    // file after the child dies.
    close(pipefd[1]);
    uint32_t acked = 0, v = 0;
    while (read(pipefd[0], &v, sizeof v) == sizeof v) acked = v;
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    AcctLogScope logs;
    ReadBack rb = read_log(hlog(d));
    EXPECT_EQ(0, rb.last);
    // More events than acknowledged are allowed, because the killed batch may have reached the
    // file before its sync. Fewer would mean an acknowledged batch was lost.
    ASSERT_GE(rb.events.size(), 2u * acked);
    for (uint32_t i = 0; i < 2 * acked; i++) {
      EXPECT_EQ(i / 2 + 1, rb.positions[i].frame_seq);
      EXPECT_EQ(i % 2, rb.positions[i].event_index);
    }
    // Frame 50 is above the child's frames 1 to 10, so neither event can be skipped as already
    // logged and the count must grow by exactly 2.
    AccountHistoryEvent ev[2] = {make_event(50, 1, 500), make_event(50, 2, 501)};
    AccountHistoryPosition pos[2] = {at(50, 0), at(50, 1)};
    ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev, pos, 2));
    EXPECT_EQ(rb.events.size() + 2, read_log(hlog(d)).events.size());
  }
}

}  // namespace
