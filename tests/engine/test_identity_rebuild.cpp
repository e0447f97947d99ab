// Identity rebuild from history segments: every committed identity comes back after the partition index is lost,
// none of a truncated WAL suffix does (supersession map, WAL cross-check, marker), the exclusions by seq, the
// marker hook that halts the engine when it cannot record a truncation, and the marker surviving a kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_identity_rebuild.h"
#include "engine_test_support.h"
#include "store/ledger_transfer_id.h"
#include "transfer_test_support.h"

namespace {

using xfertest::TransferEngine;

// A transfer engine with a history segment directory under its data directory.
struct RebuildEngine {
  // Declared before segs, so it is built first and destroyed last. The engine therefore outlives
  // the directory it points to, which is why the destructor has to detach that pointer.
  TransferEngine t;
  std::unique_ptr<SegmentDirectory> segs = std::make_unique<SegmentDirectory>();
  // Passing a path opens the engine over an existing directory, which is how a restart is played
  // out.
  explicit RebuildEngine(bool open_wal = true, const std::string& at = std::string()) : t(options(open_wal), at) {
    std::string dir = t.path + "/segments";
    // The result is ignored because the directory may exist from an earlier engine at the same
    // path. The scan below then picks up the segments already in it.
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(segment_dir_init(segs.get(), dir.c_str(), 16, 2), 0);
    EXPECT_EQ(segment_dir_scan(segs.get()), 0);
    t.engine->segments = segs.get();
    for (uint64_t id = 1; id <= 4; id++)
      t.account(id);
  }
  ~RebuildEngine() {
    // The sync observer is global, so a veto or kill set up by one test would otherwise still be
    // in place for the next.
    g_ledger_sync_observer = nullptr;
    // Detached before the shutdown, because the engine is torn down after this body and after segs
    // is freed, and must not reach a directory that is gone.
    t.engine->segments = nullptr;
    segment_dir_shutdown(segs.get());
  }
  static xfertest::EngineOptions options(bool open_wal) {
    xfertest::EngineOptions o;
    o.open_wal = open_wal;
    o.real_open = false;  // the test attaches its own segment directory and reopens over frames
    return o;
  }
  LedgerEngine* e() { return t.e(); }
  std::string marker() const { return t.path + "/segments/" + TRUNCATED_RECORDS_MARKER; }

  // A segment record of one transfer; the identity is stored or left for the rebuild to derive.
  TxnSegmentRecord record(const std::string& txn, uint64_t seq, uint32_t index, bool store_identity,
                          uint8_t phase = PHASE_POSTED) {
    // The fields have to match what derive hashes: source 0, the same ledger and currency and the
    // same transaction id. Otherwise a record without a stored identity would come back under
    // another key.
    TxnSegmentRecord r{};
    uint8_t id[32];
    derive(txn, id);
    memcpy(r.bytes + TxnSegmentRecord::TRANSFER_ID, id, 32);
    put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
    put_u64le(r.bytes + TxnSegmentRecord::AMOUNT, 10);
    put_u32le(r.bytes + TxnSegmentRecord::LEDGER, xfertest::LEDGER);
    put_u32le(r.bytes + TxnSegmentRecord::CURRENCY, xfertest::CURRENCY);
    put_u32le(r.bytes + TxnSegmentRecord::SOURCE_ID, 0);
    put_u32le(r.bytes + TxnSegmentRecord::ITEM_INDEX, index);
    r.bytes[TxnSegmentRecord::PHASE] = phase;
    memcpy(r.bytes + TxnSegmentRecord::TXN_ID, txn.data(), txn.size());
    r.bytes[TxnSegmentRecord::TXN_ID_LEN] = uint8_t(txn.size());
    if (store_identity) {
      memcpy(r.bytes + TxnSegmentRecord::IDENTITY, id, 32);
      r.bytes[TxnSegmentRecord::IDENTITY_PRESENT] = 1;
    }
    // Stamped last, over the finished record. A caller that changes a field afterwards, as the
    // first test does with the status, has to compute it again.
    put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
    return r;
  }
  // Appends a single record, so the order of calls is the order in the segment. The rebuild
  // depends on it: of two records at the same seq and index, the later one counts.
  void write(const TxnSegmentRecord& r) { ASSERT_EQ(segment_write_txn_batch(segs.get(), &r, 1, nullptr, nullptr), 0); }
  void derive(const std::string& txn, uint8_t id[32]) {
    // The length is passed as a signed 8-bit number, so transaction ids in these tests must not
    // exceed 127 bytes.
    ledger_txn_derive_key(id, 0, xfertest::LEDGER, xfertest::CURRENCY, txn.data(), int8_t(txn.size()),
                          e()->config.use_iso20022_ref_size ? 1 : 0);
  }
  // The live entry of a transaction id, or a zeroed one with state EMPTY.
  PartitionEntry entry(const std::string& txn) {
    uint8_t id[32];
    derive(txn, id);
    // The partition comes from the top 12 bits of the identity, cut down by a mask that works only
    // for a power-of-two count. With bytes 0xAB and 0xCD the value is 0xABC, and with 16
    // partitions that is partition 12.
    uint32_t p = ((uint32_t(id[0]) << 4) | (id[1] >> 4)) & (e()->partition_index.partition_count - 1);
    PartitionSlab* slab = &e()->partition_index.slabs[p];
    partition_lock(slab);
    PartitionEntry* found = partition_probe(&e()->partition_index, id, p);
    PartitionEntry out{};
    // Copied while the lock is held, so the caller never keeps a pointer into a slab that may
    // change after the unlock.
    if (found != nullptr && found->state == PARTITION_SLOT_USED) out = *found;
    partition_unlock(slab);
    return out;
  }
  void lose_index() {
    for (uint32_t p = 0; p < e()->partition_index.partition_count; p++) {
      PartitionSlab* slab = &e()->partition_index.slabs[p];
      partition_lock(slab);
      partition_slab_clear(slab);
      partition_unlock(slab);
    }
    ASSERT_EQ(engine_partition_live_total(e()), 0u);
  }
  uint64_t newest_count() {
    uint64_t best = 0, count = 0;
    for (uint32_t i = 0; i < segs->count; i++) {
      // The newest segment is the one with the highest id, not the last slot of the table, and
      // slots without records are passed over. The result is 0 if no segment holds a record.
      if (segs->table[i].count.load() != 0 && segs->table[i].segment_id >= best) {
        best = segs->table[i].segment_id;
        count = segs->table[i].count.load();
      }
    }
    return count;
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Leaves out the location, which a rebuild may set differently because it points the entry at its
// history record. The first test checks that field on its own.
bool same_identity_state(const PartitionEntry& a, const PartitionEntry& b) {
  return memcmp(a.id, b.id, 32) == 0 && a.phase == b.phase && a.kind == b.kind && a.seq == b.seq &&
         a.result == b.result && a.state == b.state;
}

TEST(IdentityRebuild, RecreatesEveryCommittedIdentityAndNoneOfATruncatedSuffix) {
  RebuildEngine re;
  std::vector<std::string> committed;
  for (int i = 0; i < 10; i++) {
    std::string txn = "pay-" + std::to_string(i);
    ASSERT_EQ(xfertest::post(re.e(), xfertest::req(txn, 1 + i % 2, 3, 5 + i)).status, uint32_t(OK));
    committed.push_back(txn);
  }
  std::vector<xfertest::WalRecordSeen> seen = xfertest::wal_records(re.e()->wal);
  ASSERT_EQ(seen.size(), 10u);
  // A record of another transfer at seq 3 index 0, older than the real one: a rewritten suffix left it behind.
  re.write(re.record("ghost-superseded", seen[2].seq, seen[2].position, true));
  // Even items store their identity and odd ones leave it to be derived, so both ways are covered
  // in one pass. Seq and position are taken from the real WAL, because the rebuild compares each
  // record with its frame.
  for (size_t i = 0; i < seen.size(); i++) {
    TxnSegmentRecord r = re.record(committed[i], seen[i].seq, seen[i].position, i % 2 == 0);
    r.bytes[TxnSegmentRecord::STATUS] = uint8_t(seen[i].record.status);
    put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
    re.write(r);
  }
  // A record at the seq the next frame takes, then a truncation of that seq: the marker voids it.
  uint64_t next = seen.back().seq + 1;
  // Index 1 matters: the record that later reuses this seq has index 0, so the supersession map
  // never sees the two as rivals and the marker has to void this one.
  re.write(re.record("ghost-truncated", next, 1, false));
  engine_wal_strand_hook(re.e(), 0, next, next, next, next);
  ASSERT_EQ(engine_halted(re.e()), 0);
  ASSERT_EQ(xfertest::post(re.e(), xfertest::req("after-truncation", 2, 4, 9)).status, uint32_t(OK));
  // Written after the hook ran, so it lies behind the position noted in the marker and is kept
  // although its seq falls in the truncated range.
  re.write(re.record("after-truncation", next, 0, true));
  committed.push_back("after-truncation");
  // A record whose frame carries another identity, written after the marker: only the WAL check stops it.
  re.write(re.record("ghost-not-in-frame", seen[4].seq, 7, true));

  // The entries are copied before the index is lost, giving the rebuild the engine's own state to
  // match instead of values written by hand.
  std::vector<PartitionEntry> before;
  for (const std::string& txn : committed) {
    before.push_back(re.entry(txn));
    ASSERT_EQ(before.back().state, PARTITION_SLOT_USED) << txn;
  }
  re.lose_index();
  // Starts at a value other than 0, so a call that never wrote the output would be noticed.
  uint64_t missing = 99;
  ASSERT_EQ(engine_dedup_rebuild_from_segments_ex(re.e(), next, &missing), 0);
  EXPECT_EQ(missing, 0u);
  for (size_t i = 0; i < committed.size(); i++) {
    PartitionEntry now = re.entry(committed[i]);
    EXPECT_TRUE(same_identity_state(now, before[i]))
        << committed[i] << " phase " << int(now.phase) << " seq " << now.seq << " index " << now.result;
    EXPECT_NE(now.location, 0u) << "points at its history record";
  }
  for (const char* ghost : {"ghost-superseded", "ghost-truncated", "ghost-not-in-frame"}) {
    EXPECT_EQ(re.entry(ghost).state, PARTITION_SLOT_EMPTY) << ghost;
  }
  EXPECT_EQ(engine_partition_live_total(re.e()), committed.size());
  // One skip in each counter shows that the marker stopped one ghost and the WAL check another,
  // rather than a single rule catching both.
  EXPECT_EQ(re.e()->rebuild.truncation_skips.load(), 1u);
  EXPECT_EQ(re.e()->rebuild.wal_superseded_skips.load(), 1u);

  // Without the WAL to cross-check, the map and the marker alone keep the first two out.
  re.lose_index();
  WalState* wal = re.e()->wal;
  // Taking the WAL away switches off the frame comparison. The ghost that only this check could
  // expose now comes back, which shows what the other two rules cannot decide.
  re.e()->wal = nullptr;
  ASSERT_EQ(engine_dedup_rebuild_from_segments(re.e(), next), 0);
  re.e()->wal = wal;
  EXPECT_EQ(re.entry("ghost-superseded").state, PARTITION_SLOT_EMPTY);
  EXPECT_EQ(re.entry("ghost-truncated").state, PARTITION_SLOT_EMPTY);
  EXPECT_EQ(re.entry("after-truncation").state, PARTITION_SLOT_USED) << "after the marker's position";
  EXPECT_EQ(re.entry("ghost-not-in-frame").state, PARTITION_SLOT_USED) << "nothing else can tell it apart";
}

// The bounds differ in whether they include their end. Above 2 and upto 5 gives 3 to 5, a
// checkpoint at 3 covers 1 to 3, a replay bound of 5 leaves out 5 itself, and a floor of 2 retires
// 1 and 2. A value of 0 excludes nothing.
TEST(IdentityRebuild, SeqExclusionsAndSeveralLanes) {
  struct Case {
    const char* name;
    uint64_t above, upto, checkpoint, replay_bound, floor;
    uint32_t lanes;
    std::vector<int> back;  // seqs 1..6 whose identity comes back
  };
  const std::vector<Case> cases = {
      {"everything", 0, 6, 0, 0, 0, 1, {1, 2, 3, 4, 5, 6}},
      {"above and upto", 2, 5, 0, 0, 0, 1, {3, 4, 5}},
      {"checkpoint covers", 0, 6, 3, 0, 0, 1, {4, 5, 6}},
      {"replay bound", 0, 6, 0, 5, 0, 1, {1, 2, 3, 4}},
      {"retired below the history floor", 0, 6, 0, 0, 2, 1, {3, 4, 5, 6}},
      {"several lanes: the marker and the map are not used", 0, 6, 0, 0, 0, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened without a WAL, so no frame can be compared and only the seq bounds, the map and the
    // marker decide.
    RebuildEngine re(false);
    re.e()->config.wal_lane_count = c.lanes;
    for (int s = 1; s <= 5; s++)
      re.write(re.record("t" + std::to_string(s), uint64_t(s), 0, s % 2 == 0));
    // Two ghosts: superseded at (2, 0) by a newer record, and voided by a marker line at seq 6.
    re.write(re.record("ghost7", 2, 0, true));
    // The same transfer is written a second time at (2, 0), which makes ghost7 the older record
    // there. The t2 written before the ghost would not displace it.
    re.write(re.record("t2", 2, 0, true));
    re.write(re.record("ghost8", 6, 1, true));
    // Built before t6 is appended, so the position in the line includes ghost8 and excludes t6.
    // Both have seq 6 but different indexes, which leaves the decision to the marker.
    std::string line = "6 6 " + std::to_string(re.segs->table[re.segs->active_index.load()].segment_id) + " " +
                       std::to_string(re.newest_count()) + "\n";
    re.write(re.record("t6", 6, 0, true));  // the rewritten frame, after the marker's position
    {
      std::ofstream out(re.marker());
      out << line;
    }
    re.e()->rebuild.pidx_checkpoint_seq.store(c.checkpoint);
    re.e()->rebuild.replay_bound.store(c.replay_bound);
    re.segs->floor.store(c.floor);
    ASSERT_EQ(engine_dedup_rebuild_from_segments_above(re.e(), c.above, c.upto), 0);
    std::vector<int> back;
    for (int s = 1; s <= 8; s++) {
      // Numbers 7 and 8 in the result stand for the two ghosts, whose real seqs are 2 and 6. They
      // are expected only in the case with two lanes.
      std::string txn = s <= 6 ? "t" + std::to_string(s) : "ghost" + std::to_string(s);
      if (re.entry(txn).state == PARTITION_SLOT_USED) back.push_back(s);
    }
    EXPECT_EQ(back, c.back);
    if (c.floor != 0) {
      // With the floor at 2 this is 3. Ghost7 also has seq 2 but is not among the retired records
      // counted.
      EXPECT_EQ(re.e()->rebuild.retired_skips.load(), c.floor + 1) << "t2 twice, t1";
    }
  }
}

TEST(IdentityRebuild, MalformedMarkerLineEndsTheReadingAndForgetRemovesIt) {
  RebuildEngine re(false);
  re.write(re.record("a", 1, 0, true));
  re.write(re.record("b", 2, 0, true));
  uint64_t seg = re.segs->table[re.segs->active_index.load()].segment_id;
  {
    std::ofstream out(re.marker());
    // Position 5 lies beyond the two records written, so each well-formed line would cover both of
    // them and the seq range alone decides which is voided. Only the first line may take effect.
    out << "1 1 " << seg << " 5\n"
        << "2 x " << seg << " 5\n"
        << "2 2 " << seg << " 5\n";
  }
  ASSERT_EQ(engine_dedup_rebuild_from_segments(re.e(), 2), 0);
  EXPECT_EQ(re.entry("a").state, PARTITION_SLOT_EMPTY) << "the line before the malformed one is used";
  EXPECT_EQ(re.entry("b").state, PARTITION_SLOT_USED) << "lines after it are ignored";
  ASSERT_EQ(engine_trunc_records_forget(re.e()), 0);
  EXPECT_NE(access(re.marker().c_str(), F_OK), 0);
  EXPECT_EQ(engine_trunc_records_forget(re.e()), 0) << "nothing to forget is not an error";
  // The second pass runs over the same segments without the marker, and the voided identity
  // returns. The marker is thus the only thing keeping it out, and forgetting it too early would
  // bring it back.
  ASSERT_EQ(engine_dedup_rebuild_from_segments(re.e(), 2), 0);
  EXPECT_EQ(re.entry("a").state, PARTITION_SLOT_USED);
}

// A rebuild may meet entries that are already live. The record wins over an older pending entry
// but not over a newer one, nor over one in flight, even with seq 2 against 5. Below the history
// floor it may still settle a pending entry, but leaves a final one alone.
TEST(IdentityRebuild, ExistingEntriesAreUpdatedOnlyByANewerState) {
  struct Case {
    const char* name;
    uint8_t entry_phase;
    uint64_t entry_seq;
    uint64_t floor;
    uint8_t want_phase;
    uint64_t want_seq;
  };
  // The record: POSTED at seq 5.
  const Case cases[] = {
      {"older pending entry is settled", PHASE_PENDING, 3, 0, PHASE_POSTED, 5},
      {"newer entry stays", PHASE_VOIDED, 9, 0, PHASE_VOIDED, 9},
      {"in-flight entry stays", PHASE_COMMITTING, 2, 0, PHASE_COMMITTING, 2},
      {"retired record still settles a pending entry", PHASE_PENDING, 3, 6, PHASE_POSTED, 5},
      {"retired record leaves a final entry", PHASE_EXPIRED, 4, 6, PHASE_EXPIRED, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildEngine re(false);
    re.write(re.record("x", 5, 2, true));
    uint8_t id[32];
    re.derive("x", id);
    // The same calculation as in entry, with the mask fixed at 15, so it holds only while the
    // index has 16 partitions.
    uint32_t p = ((uint32_t(id[0]) << 4) | (id[1] >> 4)) & 15;
    PartitionSlab* slab = &re.e()->partition_index.slabs[p];
    partition_lock(slab);
    ASSERT_EQ(partition_insert(&re.e()->partition_index, id, p, 0, c.entry_phase, 0, 0, 0, c.entry_seq, 0), 0);
    partition_unlock(slab);
    re.segs->floor.store(c.floor);
    ASSERT_EQ(engine_dedup_rebuild_from_segments(re.e(), 10), 0);
    PartitionEntry e = re.entry("x");
    EXPECT_EQ(e.phase, c.want_phase);
    EXPECT_EQ(e.seq, c.want_seq);
    if (c.want_seq == 5) {
      // The record was written with item index 2, and the settled entry takes that as its result.
      // The inserted entry had 0, so the update covers more than phase and seq.
      EXPECT_EQ(e.result, 2);
    }
  }
}

std::vector<std::string> g_events;
// The log hook is a plain function pointer and cannot carry state, so the events go into a global
// list. The null check is needed because a string cannot be built from a null pointer.
void capture(int, const char*, const char* event, const char*) { g_events.push_back(event != nullptr ? event : ""); }

TEST(IdentityRebuild, FullPartitionsCountMissesAndLogTheFirstOnly) {
  RebuildEngine re(false);
  // Four slots per partition, never grown: most of 200 identities cannot be held.
  partition_index_destroy(&re.e()->partition_index);
  // 16 partitions of 4 slots hold 64 identities at most, so at least 136 of the 200 must be
  // missed. The check below asks for more than 100.
  ASSERT_EQ(partition_index_init_ex(&re.e()->partition_index, nullptr, 16, 4, 70, 4), 0);
  for (int s = 1; s <= 200; s++)
    re.write(re.record("m" + std::to_string(s), uint64_t(s), 0, true));
  g_events.clear();
  ledger_log_set_capture(capture);
  uint64_t missing = 0;
  EXPECT_EQ(engine_dedup_rebuild_from_segments_ex(re.e(), 200, &missing), 0);
  ledger_log_set_capture(nullptr);
  EXPECT_GT(missing, 100u);
  EXPECT_EQ(re.e()->rebuild.misses.load(), missing) << "the counters were reset for this pass";
  // Every identity is either live or counted as missing, so the two numbers must add up to all
  // 200; a miss dropped silently or counted twice would break the sum.
  EXPECT_EQ(engine_partition_live_total(re.e()) + missing, 200u);
  EXPECT_EQ(re.e()->rebuild.insert_full_seen.load(), 1u);
  uint64_t lowest = re.e()->rebuild.lowest_missing_seq.load();
  EXPECT_GT(lowest, 0u);
  // The pass latches the node once, durably, with its count, its bound, its lowest miss and the slab-cap cause.
  const RecoveryLatchState& latches = re.e()->latches;
  EXPECT_EQ(latches.dedup_missing_latched.load(), 1);
  EXPECT_EQ(latches.dedup_missing_count.load(), missing);
  EXPECT_EQ(latches.dedup_missing_lowest.load(), lowest);
  EXPECT_EQ(latches.dedup_missing_cause_full.load(), 1);
  EXPECT_EQ(latches.dedup_coverage_ok.load(), 0u);
  EXPECT_EQ(opentest::read_file(re.t.path + "/" + DEDUP_REBUILD_MISSING_FILE),
            "dedup-rebuild-missing v2\nmissing=" + std::to_string(missing) +
                " through=200 lowest=" + std::to_string(lowest) + "\n");
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), std::string("rebuild_dedup_identity_missing")), 1);
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), std::string("dedup_rebuild_missing_latched")), 1);
  // Identities are complete nowhere while misses stand.
  EXPECT_EQ(engine_identity_digest_resident_floor(re.e(), 500), 500u);
  uint64_t misses = re.e()->rebuild.misses.load();
  EXPECT_EQ(engine_dedup_rebuild_from_segments(re.e(), 200), -1) << "without a miss counter the first miss fails";
  // The plain call stops at its first miss and adds it to the total already there, while the
  // variant with a miss counter runs through all records and starts counting afresh.
  EXPECT_EQ(re.e()->rebuild.misses.load(), misses + 1);
}

TEST(TruncatedRecordsMarker, HookAppendsOneDurableLineAndIgnoresOtherLanes) {
  RebuildEngine re(false);
  engine_wal_strand_hook(re.e(), 0, 3, 4, 4, 3);
  EXPECT_NE(access(re.marker().c_str(), F_OK), 0) << "no segment holds records: nothing to record";
  re.write(re.record("a", 1, 0, true));
  re.write(re.record("b", 2, 0, true));
  uint64_t seg = re.segs->table[re.segs->active_index.load()].segment_id;
  // The hook's range 3 to 4 becomes the first two numbers of the line, followed by the segment id
  // and its record count at that moment, here 2. Records appended later lie beyond that count and
  // are not voided.
  engine_wal_strand_hook(re.e(), 0, 3, 4, 4, 3);
  engine_wal_strand_hook(re.e(), 1, 5, 6, 6, 5);  // another lane
  engine_wal_strand_hook(re.e(), 0, 9, 8, 9, 8);  // last below first
  engine_wal_strand_hook(re.e(), 0, 7, 7, 7, 7);
  EXPECT_EQ(read_file(re.marker()), "3 4 " + std::to_string(seg) + " 2\n7 7 " + std::to_string(seg) + " 2\n");
  struct stat st;
  ASSERT_EQ(stat(re.marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(engine_halted(re.e()), 0);
}

TEST(TruncatedRecordsMarker, UnwritableMarkerHaltsTheEngineNamingTheRemedy) {
  RebuildEngine re(false);
  re.write(re.record("a", 1, 0, true));
  enginetest::veto_syncs_of(TRUNCATED_RECORDS_MARKER);
  engine_wal_strand_hook(re.e(), 0, 2, 3, 3, 2);
  // Lifted as soon as the hook has returned, so that later syncs are not refused as well. The veto
  // count then proves that the marker's sync was really attempted.
  g_ledger_sync_observer = nullptr;
  EXPECT_GE(enginetest::g_veto_count.load(), 1);
  ASSERT_EQ(engine_halted(re.e()), 1) << "a rebuild could otherwise restore identities that never committed";
  std::string message = re.e()->halt_message;
  EXPECT_NE(message.find(TRUNCATED_RECORDS_MARKER), std::string::npos) << message;
  uint64_t seg = re.segs->table[re.segs->active_index.load()].segment_id;
  // The message has to carry the exact line for an operator to append by hand: range 2 to 3, the
  // segment id and its single record.
  EXPECT_NE(message.find("append \"2 3 " + std::to_string(seg) + " 1\""), std::string::npos) << message;
  EXPECT_NE(message.find("restart"), std::string::npos) << message;
  // The same when the marker cannot even be opened.
  RebuildEngine other(false);
  other.write(other.record("a", 1, 0, true));
  ASSERT_EQ(mkdir(other.marker().c_str(), 0700), 0);  // a directory where the file should be
  engine_wal_strand_hook(other.e(), 0, 2, 2, 2, 2);
  EXPECT_EQ(engine_halted(other.e()), 1);
  rmdir(other.marker().c_str());
}

// The child records a truncation and is killed right after the marker's sync; the restarted rebuild honours it.
TEST(TruncatedRecordsMarker, LineSurvivesAKillAndVoidsTheRecordAfterRestart) {
  // Owned by the parent, so the directory outlives the child. The parent opens its own engine only
  // after the child has ended, and the two never use the files at the same time.
  waltest::TempDir dir;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RebuildEngine re(false, dir.path);
    re.write(re.record("kept", 1, 0, true));
    re.write(re.record("discarded", 2, 0, false));
    // Armed after the records are written, so that their syncs are not counted and the first sync
    // to follow is the marker's.
    waltest::arm_kill_at_sync(0, LEDGER_SYNC_PHASE_AFTER);
    engine_wal_strand_hook(re.e(), 0, 2, 2, 2, 2);
    // Leaves without running destructors or the rest of the test program in the child. The exit
    // code makes the parent's signal check fail if the kill never fired.
    _exit(3);  // not reached when the kill fires
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  RebuildEngine re(false, dir.path);
  ASSERT_EQ(engine_dedup_rebuild_from_segments(re.e(), 2), 0);
  EXPECT_EQ(re.entry("kept").state, PARTITION_SLOT_USED);
  // This record stored no identity, so the rebuild would have had to derive it. The skip counter
  // below shows that it was the marker that held it back.
  EXPECT_EQ(re.entry("discarded").state, PARTITION_SLOT_EMPTY);
  EXPECT_EQ(re.e()->rebuild.truncation_skips.load(), 1u);
}

}  // namespace
