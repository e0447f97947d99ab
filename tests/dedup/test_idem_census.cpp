// The idempotency census over its own services record (a partition index, history segments and a run tier, no
// engine): the live tally's key and history-row rules, per-ledger slots, the recount over planted keys and
// history rows (missing on either side, below the floor, position unknown, open reservations, cold-tier keys), its
// metrics record, drift between recounts, lost anchors, and the thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "dedup/ledger_dedup_runset.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "dedup/ledger_idem_census.h"
#include "dedup_test_support.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "wal/ledger_wal_record.h"

namespace {

using dedup_test::TempDir;

// Writes the value lowest byte first whatever the host's byte order, so 0x0102 becomes 02 01
// followed by six zeros. Identities and the numeric fields of history rows are both built with it.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

struct Id {
  uint8_t b[32];
};
// The same tag gives the same identity wherever it is planted, which is how a case puts one key in
// the index, the tier, the history and the tally. The tag itself sits in bytes 8 to 15, so two
// tags never collide, and the last sixteen bytes stay zero.
Id id_of(uint64_t tag) {
  Id id{};
  put64(id.b, tag * 0x9E3779B97F4A7C15ULL);
  put64(id.b + 8, tag);
  return id;
}

// Fields not passed stay zero. The default flags matter: a POSTED record built without
// TRANSFER_FLAG_SINGLE_PHASE adds a history row but no key.
LedgerWalDecoded record(uint64_t tag, uint8_t phase, uint8_t flags = 0, uint32_t status = 0, uint32_t ledger = 1) {
  LedgerWalDecoded r{};
  memcpy(r.transfer_id, id_of(tag).b, 32);
  r.phase = phase;
  r.flags = flags;
  r.status = status;
  r.ledger_id = ledger;
  return r;
}

// What an engine would lend the census, here owned by the test: settings, a partition index, history segments
// and a run tier; the census initialised.
struct CensusRig {
  // Declared first so that it is destroyed last, after every member that keeps files under it.
  TempDir dir;
  NodeConfig config;
  PartitionIndex index{};
  std::unique_ptr<SegmentDirectory> segments;
  DedupStoreHandle* store = nullptr;
  // Holds only borrowed pointers into this rig, so it is valid no longer than the rig and the rig
  // has to stay at one address.
  DedupServices services;
  std::unique_ptr<IdemCensusState> census = std::make_unique<IdemCensusState>();
  explicit CensusRig(uint32_t lanes = 1) {
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    ledger_config_defaults(&config);
    snprintf(config.data_dir, sizeof(config.data_dir), "%s", dir.path.c_str());
    config.wal_lane_count = lanes;
    // Recounts in these tests are brought about explicitly, by recount_at, by run_waiting or by a
    // kick, not by an interval.
    config.idem_recount_interval_s = 0;
    EXPECT_EQ(partition_index_init(&index, nullptr, 4, 256), 0);
    std::string seg = dir.path + "/seg";
    mkdir(seg.c_str(), 0755);
    segments = std::make_unique<SegmentDirectory>();
    EXPECT_EQ(segment_dir_init(segments.get(), seg.c_str(), 64, 2), 0);
    EXPECT_EQ(segment_dir_scan(segments.get()), 0);
    std::string idem = dir.path + "/idem";
    mkdir(idem.c_str(), 0755);
    store = dedup_store_run_create(4);
    EXPECT_EQ(store->ops->open(store, idem.c_str()), 0);
    services.config = &config;
    services.partition_index = &index;
    services.store = store;
    services.segments = segments.get();
    dedup_census_init(census.get());
  }
  // The census goes first because it works through the services record, which points at everything
  // released after it. The segment directory is shut down while its object still exists, then
  // freed.
  ~CensusRig() {
    dedup_census_destroy(census.get());
    segment_dir_shutdown(segments.get());
    segments.reset();
    partition_index_destroy(&index);
    dedup_store_close(store);
    store = nullptr;
  }
  IdemCensusState* state() { return census.get(); }
  const DedupServices* svc() { return &services; }
  IdemCensusState& c() { return *census; }

  // Plants a key in the index only, with neither a tally frame nor a history row. Passing seq 0
  // makes a key whose position is unknown; kind carries the status, as in the leaked-reserve case.
  void resident(uint64_t tag, uint64_t seq, uint8_t phase = PHASE_POSTED, uint8_t kind = 0) {
    Id id = id_of(tag);
    PartitionIndex* index = &this->index;
    uint32_t p = partition_id_from_digest(id.b, index->partition_count);
    // The insert runs under the lock of the slab that the digest selects; drop_resident derives
    // the same partition from the same tag and so finds the entry again.
    partition_lock(&index->slabs[p]);
    EXPECT_EQ(partition_insert(index, id.b, p, kind, phase, 0, 0, 0, seq, 0), 0);
    partition_unlock(&index->slabs[p]);
  }
  // Removes the key without telling the tally, so the next recount finds one key fewer than the
  // tally accounts for.
  void drop_resident(uint64_t tag) {
    Id id = id_of(tag);
    PartitionIndex* index = &this->index;
    uint32_t p = partition_id_from_digest(id.b, index->partition_count);
    partition_lock(&index->slabs[p]);
    EXPECT_EQ(partition_tombstone(index, id.b, p), 0);
    partition_unlock(&index->slabs[p]);
  }
  // Publishes a single entry as uncovered, so the store's coverage sequence does not move. The
  // status travels in the entry's kind field.
  void cold(uint64_t tag, uint64_t seq, uint8_t phase = PHASE_POSTED, uint8_t status = 0) {
    PartitionEntry entry{};
    memcpy(entry.id, id_of(tag).b, 32);
    entry.seq = seq;
    entry.phase = phase;
    entry.kind = status;
    entry.state = PARTITION_SLOT_USED;
    EXPECT_EQ(dedup_store_persist_uncovered(store, &entry, 1), 0);
  }
  // Writes a history row without a key. Its timestamp is 1000 plus the sequence, so a row at seq 3
  // carries 1003, the value the recount cases expect as the oldest commit.
  void history(uint64_t tag, uint64_t seq, uint8_t phase = PHASE_POSTED) {
    TxnSegmentRecord r{};
    memcpy(r.bytes + TxnSegmentRecord::TRANSFER_ID, id_of(tag).b, 32);
    put64(r.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
    put64(r.bytes + TxnSegmentRecord::TIMESTAMP, 1000 + seq);
    r.bytes[TxnSegmentRecord::PHASE] = phase;
    // Computed once all the other fields are in place; a field changed after this point would no
    // longer match the stored checksum.
    uint32_t crc = txn_record_crc32(&r);
    for (int i = 0; i < 4; i++) r.bytes[TxnSegmentRecord::CRC + i] = uint8_t(crc >> (8 * i));
    EXPECT_GT(segment_write_txn(segments.get(), &r), 0);  // the slot written
  }
  // Empty frames up to seq, so the tally stands at seq.
  void tally_through(uint64_t seq) {
    // Starts after the last finished frame, so a tally already at or past seq is left alone:
    // standing at 12, a call with 10 runs no frame. The frames carry no records and so move the
    // position without changing a count.
    for (uint64_t s = c().last_done_seq + 1; s <= seq; s++) {
      dedup_tally_frame_begin(state(), svc(), s);
      dedup_tally_frame_done(state(), svc(), s);
    }
  }
  // A checkpoint at seq taking the anchor from the rig's own index (its own mirror), then the recount.
  int recount_at(uint64_t seq) {
    // The order matters: the tally has to stand at the anchor, the target has to name the sequence
    // before the index is offered for it, and only then is there an image to recount. The recount
    // runs on the calling thread and returns 0 when it completes, 1 when it defers and -1 when
    // nothing can be run.
    tally_through(seq);
    c().anchor_wanted.store(1);
    dedup_census_ckpt_target(state(), svc(), seq);
    dedup_census_ckpt_offer(state(), svc(), &index, seq);
    return dedup_census_run_waiting(state(), svc());
  }
  // Returns a copy of the latest result; its valid field is 0 until a recount has completed.
  IdemRecountResult last() {
    IdemRecountResult r;
    dedup_census_last(state(), &r);
    return r;
  }
};

// As the table shows, a PENDING record or one with the single-phase bit makes a key, and a record
// in any other phase than PENDING makes a history row. A key counts as accepted with status 0 and
// as rejected otherwise. Repeats of one identity within a frame count once.
TEST(IdemCensusTally, KeysAndHistoryRowsFollowTheRecordRules) {
  struct Rec {
    // Records of one frame must be adjacent and frames start at 1, because the loop below uses 0
    // for no open frame.
    uint64_t frame;
    uint64_t tag;
    uint8_t phase, flags;
    uint32_t status;
  };
  struct {
    const char* name;
    std::vector<Rec> records;
    uint64_t keys, history, accepted, rejected;
  } cases[] = {
      {"reserve then commit in one frame", {{1, 7, PHASE_PENDING, 0, 0}, {1, 7, PHASE_POSTED, 0, 0}}, 1, 1, 1, 0},
      {"reserve and commit in two frames", {{1, 7, PHASE_PENDING, 0, 0}, {2, 7, PHASE_POSTED, 0, 0}}, 1, 1, 1, 0},
      {"posted without the single-phase bit", {{1, 7, PHASE_POSTED, 0, 0}}, 0, 1, 0, 0},
      {"single-phase posting", {{1, 7, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE, 0}}, 1, 1, 1, 0},
      {"durable rejection", {{1, 7, PHASE_VOIDED, TRANSFER_FLAG_SINGLE_PHASE, ERR_DEBIT_ACCOUNT_INACTIVE}}, 1, 1, 0, 1},
      {"void and expiry are no keys", {{1, 7, PHASE_VOIDED, 0, 0}, {2, 8, PHASE_EXPIRED, 0, 0}}, 0, 2, 0, 0},
      {"same identity twice in a frame",
       {{1, 7, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE, 0}, {1, 7, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE, 0}},
       1, 1, 1, 0},
      {"two identities in a frame",
       {{1, 7, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE, 0}, {1, 8, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE, 0}},
       2, 2, 2, 0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CensusRig rig;
    uint64_t open = 0;
    for (const Rec& r : tc.records) {
      if (open != r.frame) {
        // A change of frame number closes the previous frame before the next one begins. For
        // frames 1 and 2 the calls are begin 1, record, done 1, begin 2, record, and the last done
        // comes after the loop.
        if (open != 0) dedup_tally_frame_done(rig.state(), rig.svc(), open);
        dedup_tally_frame_begin(rig.state(), rig.svc(), r.frame);
        open = r.frame;
      }
      LedgerWalDecoded d = record(r.tag, r.phase, r.flags, r.status);
      dedup_tally_record(rig.state(), rig.svc(), &d);
    }
    // The loop closes a frame only when another follows, so the last one is closed here.
    dedup_tally_frame_done(rig.state(), rig.svc(), open);
    EXPECT_EQ(rig.c().keys, tc.keys);
    EXPECT_EQ(rig.c().history, tc.history);
    IdemCensusMetrics m;
    dedup_census_get_metrics(rig.state(), rig.svc(), &m);
    EXPECT_EQ(m.accepted_total, tc.accepted);
    EXPECT_EQ(m.rejected_total, tc.rejected);
    // The counts are stamped with the last finished frame, 2 for the two-frame cases and 1 for the
    // others.
    EXPECT_EQ(m.counts_seq, open);
    EXPECT_EQ(m.counts_ready, 0u) << "no recount yet";
  }
}

TEST(IdemCensusTally, LedgerSlotsFillThenOverflowToOthers) {
  CensusRig rig;
  dedup_tally_frame_begin(rig.state(), rig.svc(), 1);
  // One ledger more than there are slots: 1 to 64 take a slot each and 65 falls into the shared
  // remainder.
  for (uint32_t ledger = 1; ledger <= 65; ledger++) {
    LedgerWalDecoded d = record(ledger, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE, 0, ledger);
    dedup_tally_record(rig.state(), rig.svc(), &d);
  }
  // A fresh identity on a ledger that already has its slot. It must be found there although the
  // table is full, and its nonzero status makes it a rejection, leaving ledger 3 with one accepted
  // and one rejected.
  LedgerWalDecoded again = record(1000, PHASE_PENDING, 0, ERR_CAPACITY, 3);
  dedup_tally_record(rig.state(), rig.svc(), &again);
  dedup_tally_frame_done(rig.state(), rig.svc(), 1);
  uint32_t used = 0;
  bool saw3 = false;
  for (uint32_t i = 0; i < IDEM_LEDGER_SLOTS; i++) {
    uint32_t ledger = 0;
    uint64_t accepted = 0, rejected = 0;
    // Only a return of 1 means the slot is in use and the outputs are filled.
    if (dedup_census_ledger_slot(rig.state(), rig.svc(), i, &ledger, &accepted, &rejected) != 1) continue;
    used++;
    if (ledger == 3) {
      saw3 = true;
      EXPECT_EQ(accepted, 1u);
      EXPECT_EQ(rejected, 1u);
    }
  }
  EXPECT_EQ(used, 64u);
  EXPECT_TRUE(saw3);
  uint64_t accepted = 0, rejected = 0;
  dedup_census_ledger_other(rig.state(), rig.svc(), &accepted, &rejected);
  EXPECT_EQ(accepted, 1u);
  EXPECT_EQ(rejected, 0u);
  // An index beyond the filled slots answers 0, and null outputs are accepted there.
  EXPECT_EQ(dedup_census_ledger_slot(rig.state(), rig.svc(), 64, nullptr, nullptr, nullptr), 0);
}

// A long run of frames without a recount: the history ring asks for one exactly once, at its 3,145,728th entry.
TEST(IdemCensusTally, HistoryRingHighWaterRequestsOneRecount) {
  CensusRig rig;
  // Voided without the single-phase bit, so each frame adds one history row and no key. The
  // identity is the same throughout, which shows that repeats are merged within a frame but not
  // across frames.
  LedgerWalDecoded d = record(1, PHASE_VOIDED);
  auto frame = [&](uint64_t s) {
    dedup_tally_frame_begin(rig.state(), rig.svc(), s);
    dedup_tally_record(rig.state(), rig.svc(), &d);
    dedup_tally_frame_done(rig.state(), rig.svc(), s);
  };
  uint64_t s = 1;
  // Reaching the high-water mark is not enough to raise the request; the first frame after it
  // does.
  for (; s <= IDEM_HISTORY_RING_HIGH_WATER; s++) frame(s);
  EXPECT_EQ(rig.c().anchor_wanted.load(), 0u);
  frame(s++);
  EXPECT_EQ(rig.c().anchor_wanted.load(), 1u);
  EXPECT_EQ(rig.c().kick.load(), 1u);
  // Cleared by hand, because a flag left at 1 would hide a second request. The next thousand
  // frames must leave it at 0.
  rig.c().anchor_wanted.store(0);
  for (int i = 0; i < 1000; i++) frame(s++);
  EXPECT_EQ(rig.c().anchor_wanted.load(), 0u) << "once per ring";
  // The counter already names the next frame, so s - 1 frames have run with one row each.
  EXPECT_EQ(rig.c().history, s - 1);
  EXPECT_EQ(rig.c().hist_overflow, 0u);
}

TEST(IdemCensusTally, TwoLanesDoNothing) {
  CensusRig rig(2);
  dedup_tally_frame_begin(rig.state(), rig.svc(), 1);
  LedgerWalDecoded d = record(1, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE);
  dedup_tally_record(rig.state(), rig.svc(), &d);
  dedup_tally_frame_done(rig.state(), rig.svc(), 1);
  rig.resident(1, 1);
  // With two lanes even a resident key and a complete checkpoint sequence give no recount.
  EXPECT_EQ(rig.recount_at(1), -1);
  IdemCensusMetrics m;
  // Filled with a nonzero pattern so that the comparison with zeros shows the call wrote the whole
  // record, not just some fields.
  memset(&m, 0xAB, sizeof(m));
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  IdemCensusMetrics zero{};
  EXPECT_EQ(memcmp(&m, &zero, sizeof(m)), 0);
  // Starting succeeds although no thread is created, so a caller need not treat several lanes as
  // an error.
  EXPECT_EQ(dedup_census_start(rig.state(), rig.svc()), 0);
  EXPECT_EQ(rig.c().started, 0u) << "no thread on a multi-lane engine";
}

// Every case starts from two consistent transfers (keys and history rows at seqs 3 and 4), plants one
// condition and recounts at seq 10.
TEST(IdemCensusRecount, PlantedCases) {
  struct Expect {
    // The case rows fill these by position, so a new field has to go at the end or every row must
    // change. The cold field counts all entries in the tier, including copies of resident keys,
    // leaked reserves and keys past the anchor, so it can be 1 while keys stays 2.
    uint64_t keys, keys_in_window, open_keys, missing, without_key, retired_held, unknown, cold, overlap, mismatch,
        ahead;
  };
  struct {
    const char* name;
    // Runs after the two consistent transfers are in place and before the recount, so each row
    // states the totals with those two included.
    void (*plant)(CensusRig&);
    Expect x;
  } cases[] = {
      {"consistent", [](CensusRig&) {}, {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"key without history", [](CensusRig& r) { r.resident(5, 5); }, {3, 3, 0, 1, 0, 0, 0, 0, 0, 1, 0}},
      {"history without key", [](CensusRig& r) { r.history(6, 6); }, {2, 2, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {"key below the floor",
       [](CensusRig& r) {
         // The floor is inclusive: a key at seq 2 under floor 2 has retired. It is still held in
         // the index, so it shows as retired_held and adds nothing to keys or mismatch.
         r.resident(2, 2);
         r.segments->floor.store(2);
       },
       {2, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"position unknown", [](CensusRig& r) { r.resident(9, 0); }, {3, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"position unknown absorbs a row without key",
       [](CensusRig& r) {
         // The key without a position might own the row at seq 6, so that row is not reported as
         // lacking a key and mismatch stays 0. It still counts among keys, giving 3, but not among
         // those in the window, which stay 2.
         r.resident(9, 0);
         r.history(6, 6);
       },
       {3, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"open reservation", [](CensusRig& r) { r.resident(7, 7, PHASE_PENDING); }, {3, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cold key with history",
       [](CensusRig& r) {
         // A key held only in the tier counts like a resident one: with the two base keys that
         // makes 3, all matched by history.
         r.cold(8, 8);
         r.history(8, 8);
       },
       {3, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"cold copy of a resident key", [](CensusRig& r) { r.cold(3, 3); }, {2, 2, 0, 0, 0, 0, 0, 1, 1, 0, 0}},
      {"leaked reserve in the tier",
       [](CensusRig& r) { r.cold(11, 0, PHASE_VOIDED, ERR_DISK_WRITE); },
       {2, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"leaked reserve resident",
       [](CensusRig& r) { r.resident(12, 0, PHASE_VOIDED, ERR_DISK_WRITE); },
       {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Published to the tier after the anchor: neither the key nor its history row is the anchor's.
      {"cold key published past the anchor",
       [](CensusRig& r) {
         // The anchor is at seq 10, so the entry at 20 is seen in the tier and counted as ahead,
         // while its key and its row stay out of the comparison.
         r.cold(20, 20);
         r.history(20, 20);
       },
       {2, 2, 0, 0, 0, 0, 0, 1, 0, 0, 1}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case, so nothing planted, including a moved floor, carries over.
    CensusRig rig;
    rig.resident(3, 3);
    rig.history(3, 3);
    rig.resident(4, 4);
    rig.history(4, 4);
    tc.plant(rig);
    ASSERT_EQ(rig.recount_at(10), 0);
    IdemRecountResult r = rig.last();
    EXPECT_EQ(r.valid, 1u);
    EXPECT_EQ(r.seq, 10u);
    EXPECT_EQ(r.keys, tc.x.keys);
    EXPECT_EQ(r.keys_in_window, tc.x.keys_in_window);
    EXPECT_EQ(r.open_keys, tc.x.open_keys);
    EXPECT_EQ(r.keys_missing_history, tc.x.missing);
    // Both fields must agree here, since no case has keys below the history floor.
    EXPECT_EQ(r.keys_without_history, tc.x.missing);
    EXPECT_EQ(r.history_without_key, tc.x.without_key);
    EXPECT_EQ(r.keys_retired_held, tc.x.retired_held);
    EXPECT_EQ(r.keys_position_unknown, tc.x.unknown);
    EXPECT_EQ(r.cold, tc.x.cold);
    EXPECT_EQ(r.overlap, tc.x.overlap);
    EXPECT_EQ(r.cold_ahead, tc.x.ahead);
    EXPECT_EQ(r.mismatch, tc.x.mismatch);
    EXPECT_EQ(r.keys_below_history_floor, 0u);
    // An open reservation has a key but no row yet, so it is added to the rows before comparing.
    // With one planted, two rows and one open key give the three that match the keys in the
    // window.
    EXPECT_EQ(r.expected_history, r.history_rows + r.open_keys);
    EXPECT_EQ(r.history, r.keys_in_gaps + r.expected_history);
    // The oldest planted row is the one at seq 3, stamped 1000 + 3; no case adds an earlier row.
    EXPECT_EQ(r.oldest_commit_hlc, 1003u);
    IdemCensusMetrics m;
    dedup_census_get_metrics(rig.state(), rig.svc(), &m);
    // No frame has been tallied since the anchor, so the metrics must repeat the recount's figures
    // unchanged.
    EXPECT_EQ(m.counts_ready, 1u);
    EXPECT_EQ(m.counts_current, 1u);
    EXPECT_EQ(m.keys_distinct, r.keys);
    EXPECT_EQ(m.history_retained, r.history);
    EXPECT_EQ(m.mismatch, r.mismatch);
    EXPECT_EQ(m.keys_missing_history, r.keys_missing_history);
    EXPECT_EQ(m.history_without_key, r.history_without_key);
    EXPECT_EQ(m.keys_position_unknown, r.keys_position_unknown);
    EXPECT_EQ(m.keys_retired_held, r.keys_retired_held);
    EXPECT_EQ(m.oldest_commit_hlc, r.oldest_commit_hlc);
    EXPECT_EQ(m.recount_seq, 10u);
    EXPECT_EQ(m.completed, 1u);
    EXPECT_GT(m.last_unix_ms, 0u);
  }
}

// The recount's walk of the cold runs drops what it read at the cold-walk site, and leaves the thread's walk site
// as it found it.
TEST(IdemCensusRecount, ColdWalkDropsBehindAtItsSite) {
  dedup_runset_test_drop_min_bytes(0);  // every run is big enough to drop behind
  CensusRig rig;
  rig.resident(3, 3);
  rig.history(3, 3);
  // Enough cold keys that every shard's run spans whole pages (a drop rounds to pages).
  std::vector<PartitionEntry> entries(2000);
  for (size_t i = 0; i < entries.size(); i++) {
    // Tags start at 100 to stay clear of the resident key. The sequence stays 0, and the POSTED
    // phase keeps these entries from having the leaked-reserve shape.
    memcpy(entries[i].id, id_of(100 + i).b, 32);
    entries[i].phase = PHASE_POSTED;
    entries[i].state = PARTITION_SLOT_USED;
  }
  ASSERT_EQ(dedup_store_persist_uncovered(rig.store, entries.data(), entries.size()), 0);
  // The counter accumulates, so only its growth across the recount says anything.
  uint64_t before = ledger_io_drop_bytes(IO_DROP_SITE_DEDUP_RUN_COLD_WALK);
  // A scope different from the cold walk's own is set beforehand, so a recount that failed to put
  // the caller's scope back would be noticed.
  ledger_io_walk_drop_scope_set(IO_DROP_SITE_SEGMENT_SCAN);
  ASSERT_EQ(rig.recount_at(10), 0);
  EXPECT_EQ(ledger_io_walk_drop_scope(), int(IO_DROP_SITE_SEGMENT_SCAN));
  ledger_io_walk_drop_scope_set(-1);
  // Raised to the maximum again, so that runs in later tests do not reach the size for dropping
  // behind.
  dedup_runset_test_drop_min_bytes(~0ULL);
  EXPECT_EQ(rig.last().cold, 2000u);
  EXPECT_GT(ledger_io_drop_bytes(IO_DROP_SITE_DEDUP_RUN_COLD_WALK), before);
}

// The metrics add what the tally counted since the recount and subtract what a moved floor retired.
TEST(IdemCensusRecount, MetricsFollowTheTallyAndTheFloor) {
  CensusRig rig;
  for (uint64_t s = 3; s <= 5; s++) {
    rig.resident(s, s);
    rig.history(s, s);
  }
  ASSERT_EQ(rig.recount_at(10), 0);
  // Two more single-phase transfers after the anchor.
  for (uint64_t s = 11; s <= 12; s++) {
    // These transfers go to the tally alone, with no index entry or history row. The totals of 5
    // below can therefore come only from the recount's 3 plus the tally's 2.
    dedup_tally_frame_begin(rig.state(), rig.svc(), s);
    LedgerWalDecoded d = record(s, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE);
    dedup_tally_record(rig.state(), rig.svc(), &d);
    dedup_tally_frame_done(rig.state(), rig.svc(), s);
  }
  IdemCensusMetrics m;
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  EXPECT_EQ(m.counts_ready, 1u);
  EXPECT_EQ(m.counts_seq, 12u);
  EXPECT_EQ(m.keys_distinct, 5u);
  EXPECT_EQ(m.history_retained, 5u);
  // The floor passes seqs 3 and 4: their keys retire with their history.
  rig.segments->floor.store(4);
  // No new recount is needed: the retired rows at seqs 3 and 4 are taken off as the metrics are
  // read, 5 - 2 = 3.
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  EXPECT_EQ(m.counts_current, 1u);
  EXPECT_EQ(m.keys_distinct, 3u);
  EXPECT_EQ(m.history_retained, 3u);
  uint64_t retired = 0;
  EXPECT_EQ(dedup_census_retired_since(rig.state(), rig.svc(), 4, &retired), 0);
  // Counts the rows above the previous floor up to the given one, here seqs 3 and 4; a floor of 11
  // takes in 3, 4, 5 and 11.
  EXPECT_EQ(retired, 2u);
  // Past the recount seq the history ring supplies the rows the tally recorded.
  EXPECT_EQ(dedup_census_retired_since(rig.state(), rig.svc(), 11, &retired), 0);
  EXPECT_EQ(retired, 4u);
  // Beyond what the tally has reached, or after the ring overflowed, nothing can be said.
  EXPECT_EQ(dedup_census_retired_since(rig.state(), rig.svc(), 50, &retired), -1);
  // Overflow is set by hand rather than by filling the ring. It withdraws only the claim that the
  // counts are current.
  rig.c().hist_overflow = 1;
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  EXPECT_EQ(m.counts_current, 0u);
  // A reseed starts a new epoch: the old result is no longer ready.
  rig.c().hist_overflow = 0;
  dedup_tally_reseed(rig.state(), rig.svc(), 12);
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  EXPECT_EQ(m.counts_ready, 0u);
  // The completed counter outlives the reseed, so it cannot be used to tell whether a usable
  // result exists.
  EXPECT_EQ(m.completed, 1u);
}

// Two recounts agree with the tally in between; a key that disappears without a frame is drift.
TEST(IdemCensusRecount, DriftBetweenRecounts) {
  CensusRig rig;
  rig.resident(3, 3);
  rig.history(3, 3);
  ASSERT_EQ(rig.recount_at(10), 0);
  // The transfer is given to the tally and also planted in the index and the history; with either
  // side left out, the recount at 20 would disagree with the tally.
  dedup_tally_frame_begin(rig.state(), rig.svc(), 11);
  LedgerWalDecoded d = record(11, PHASE_POSTED, TRANSFER_FLAG_SINGLE_PHASE);
  dedup_tally_record(rig.state(), rig.svc(), &d);
  dedup_tally_frame_done(rig.state(), rig.svc(), 11);
  rig.resident(11, 11);
  rig.history(11, 11);
  ASSERT_EQ(rig.recount_at(20), 0);
  IdemCensusMetrics m;
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  EXPECT_EQ(m.drift, 0u);
  EXPECT_EQ(m.last_drift_keys, 0);
  rig.drop_resident(3);  // lost without any committed frame
  ASSERT_EQ(rig.recount_at(30), 0);
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  EXPECT_EQ(m.drift, 1u);
  // The tally still accounts for two keys and the recount finds one, giving -1. The history row of
  // the lost key is still there, so the history side shows 0.
  EXPECT_EQ(m.last_drift_keys, -1);
  EXPECT_EQ(m.last_drift_history, 0);
  EXPECT_EQ(m.completed, 3u);
}

TEST(IdemCensusRecount, LostOrMissingAnchorsDefer) {
  CensusRig rig;
  rig.resident(3, 3);
  rig.tally_through(10);
  rig.c().anchor_wanted.store(1);
  dedup_census_ckpt_target(rig.state(), rig.svc(), 10);
  dedup_census_ckpt_offer(rig.state(), rig.svc(), &rig.index, 10);
  rig.c().anchor_wanted.store(1);
  dedup_census_ckpt_target(rig.state(), rig.svc(), 9);  // a newer anchor replaced the target
  // The image was taken at 10 but the target now says 9, so the recount defers instead of counting
  // against the wrong position, and no result becomes valid.
  EXPECT_EQ(dedup_census_run_waiting(rig.state(), rig.svc()), 1);
  IdemCensusMetrics m;
  dedup_census_get_metrics(rig.state(), rig.svc(), &m);
  EXPECT_EQ(m.deferred, 1u);
  EXPECT_EQ(m.completed, 0u);
  EXPECT_EQ(rig.last().valid, 0u);
  // An offer for a seq nobody asked for leaves no image.
  dedup_census_ckpt_offer(rig.state(), rig.svc(), &rig.index, 8);
  // Here -1 means no image was waiting at all, unlike the 1 above for an image that had to be
  // given up.
  EXPECT_EQ(dedup_census_run_waiting(rig.state(), rig.svc()), -1);
  // An on-demand recount without a checkpoint anchor defers and asks for one.
  rig.c().anchor_wanted.store(0);
  // The flag was cleared just before, so the 1 seen afterwards is this call's own request.
  EXPECT_EQ(dedup_census_recount(rig.state(), rig.svc()), 1);
  EXPECT_EQ(rig.c().anchor_wanted.load(), 1u);
  // An empty mirror index leaves no image.
  CensusRig empty;
  empty.tally_through(5);
  empty.c().anchor_wanted.store(1);
  dedup_census_ckpt_target(empty.state(), empty.svc(), 5);
  dedup_census_ckpt_offer(empty.state(), empty.svc(), &empty.index, 5);
  EXPECT_EQ(empty.c().image, nullptr);
}

// Bounded wait for a condition the census thread brings about.
template <typename F>
bool eventually(F done) {
  // Sleeps for at least ten seconds in total before giving up. The condition is called many times,
  // so it must be cheap to repeat.
  for (int i = 0; i < 10000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, for a condition that came true during the last sleep.
  return done();
}

TEST(IdemCensusThread, StartsRecountsAndStops) {
  CensusRig rig;
  rig.resident(3, 3);
  rig.history(3, 3);
  // The tally is brought to the anchor's position before the thread exists, so the later offer at
  // 10 matches it.
  rig.tally_through(10);
  EXPECT_EQ(dedup_census_start(rig.state(), rig.svc()), 0);
  EXPECT_EQ(rig.c().started, 1u);
  dedup_census_kick(rig.state());
  ASSERT_TRUE(eventually([&] { return rig.c().anchor_wanted.load() == 1; })) << "without a result it asks for one";
  // The test plays the checkpoint's part, and only after the thread has asked. The recount itself
  // is left to the thread, so run_waiting is not called here.
  dedup_census_ckpt_target(rig.state(), rig.svc(), 10);
  dedup_census_ckpt_offer(rig.state(), rig.svc(), &rig.index, 10);
  ASSERT_TRUE(eventually([&] {
    IdemCensusMetrics m;
    dedup_census_get_metrics(rig.state(), rig.svc(), &m);
    return m.completed == 1;
  }));
  EXPECT_EQ(rig.last().keys, 1u);
  // Stopped before the started flag is read and before the rig tears down what the thread works
  // on.
  dedup_census_stop(rig.state());
  EXPECT_EQ(rig.c().started, 0u);
  dedup_census_stop(rig.state());  // a second stop is harmless
  CensusRig bare;
  bare.c().initialised.store(0);
  EXPECT_EQ(dedup_census_start(bare.state(), bare.svc()), -1) << "not initialised";
  // Put back so that the rig's destructor destroys the census in the state that its init left.
  bare.c().initialised.store(1);
}

}  // namespace
