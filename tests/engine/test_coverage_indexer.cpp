// The coverage indexer against a real WAL, partition index and run tier: coverage only moves over frames whose
// identities the tier holds (checked against a reference set read back from the WAL), publish and lookup faults
// hold it, unprovable identities stall it, the durable-flag shortcut is caught when it lies, a restart resumes from
// the recorded coverage, and a kill -9 anywhere in a cycle leaves a tier that backs every frame it claims.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>

#include "dedup/ledger_dedup_runstore.h"
#include "engine/ledger_engine_dedup.h"
#include "foundation/ledger_durable.h"
#include "support/node_api.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

// Fault switches of the wrapped run back end.
std::atomic<int> g_fail_publish{0};
std::atomic<int> g_fail_lookup{0};
DedupStoreOps g_faulty_ops;

int faulty_publish(DedupStoreHandle* h, const PartitionEntry* e, size_t n) {
  if (g_fail_publish.load()) return -1;
  return RUN_STORE_OPS.persist_batch_uncovered(h, e, n);
}
int faulty_lookup(DedupStoreHandle* h, const uint8_t* id, PartitionEntry* out) {
  if (g_fail_lookup.load()) return -2;
  return RUN_STORE_OPS.lookup(h, id, out);
}

std::vector<std::string> g_gap_lines;
void capture_gap_lines(int, const char*, const char* event, const char* message) {
  if (event != nullptr && std::string(event) == "dedup_index_coverage_gap") g_gap_lines.push_back(message);
}

struct Ref {
  uint8_t id[32];
  uint64_t seq;
  uint8_t phase;
};

// A transfer engine with a run tier in <dir>/idem, and the indexer started the way engine start does it.
struct Rig {
  static EngineOptions options(uint64_t wal_segment_bytes) {
    EngineOptions o;
    o.open_wal = wal_segment_bytes == 0;
    o.real_open = false;  // the rig replaces parts of the engine (its WAL, its store) and reopens over frames
    return o;
  }
  TransferEngine t;
  explicit Rig(const std::string& at = std::string(), bool with_ring = true, uint64_t wal_segment_bytes = 0)
      : t(options(wal_segment_bytes), at) {
    if (wal_segment_bytes != 0) {
      t.e()->config.wal_segment_bytes = wal_segment_bytes;
      t.wal = walengine::open_wal(t.e());
      EXPECT_NE(t.wal, nullptr);
      t.e()->wal = t.wal.get();
      t.e()->wal_opened.store(1);
    }
    g_fail_publish = 0;
    g_fail_lookup = 0;
    g_faulty_ops = RUN_STORE_OPS;
    g_faulty_ops.persist_batch_uncovered = faulty_publish;
    g_faulty_ops.lookup = faulty_lookup;
    LedgerEngine* e = t.e();
    e->config.dedup_hot_target_entries = 100000;
    DedupStoreHandle* h = dedup_store_run_create(4);
    EXPECT_NE(h, nullptr);
    std::string dir = t.path + "/idem";
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(h->ops->open(h, dir.c_str()), 0);
    h->ops = &g_faulty_ops;
    e->dedup_store = h;
    if (at.empty()) {
      t.account(1);
      t.account(2);
    }
    EXPECT_EQ(engine_dedup_index_will_activate(e), 1);
    engine_dedup_index_activate(e);
    if (with_ring) {
      EXPECT_EQ(engine_dedup_index_init(e), 0);
    }
    engine_dedup_index_seed_cursor(e, dedup_store_coverage_seq(h));
    engine_dedup_index_arm_gap_check(e);
  }
  ~Rig() {
    LedgerEngine* e = t.e();
    engine_dedup_index_free(e);
    e->dedup_store->ops = &RUN_STORE_OPS;
    dedup_store_close(e->dedup_store);
    e->dedup_store = nullptr;
  }
  LedgerEngine* e() { return t.e(); }
  uint64_t coverage() { return dedup_store_coverage_seq(e()->dedup_store); }
  const DedupIndexCounters& c() { return e()->dedup_index.counters; }
  // Posts n transfers (one frame each) named prefix0..; returns their results.
  std::vector<TransferResult> post_n(const std::string& prefix, int n) {
    std::vector<TransferResult> out;
    for (int i = 0; i < n; i++) {
      Posted p = post(e(), req(prefix + std::to_string(i), 1, 2, 1));
      EXPECT_EQ(p.status, uint32_t(OK));
      out.push_back(p.result);
    }
    return out;
  }
  // Every final identity the WAL holds, with its frame.
  std::vector<Ref> reference() {
    std::vector<Ref> out;
    for (const WalRecordSeen& s : wal_records(e()->wal)) {
      if (s.record.phase < PHASE_POSTED || s.record.phase > PHASE_EXPIRED) continue;
      Ref r{};
      memcpy(r.id, s.record.transfer_id, 32);
      r.seq = s.seq;
      r.phase = s.record.phase;
      out.push_back(r);
    }
    return out;
  }
  // Identities of frames at or below through that the tier does not hold at their frame or later.
  std::vector<uint64_t> missing_through(uint64_t through) {
    std::vector<uint64_t> missing;
    for (const Ref& r : reference()) {
      if (r.seq > through) continue;
      PartitionEntry got{};
      int rc = RUN_STORE_OPS.lookup(e()->dedup_store, r.id, &got);
      if (rc != 1 || got.seq < r.seq) missing.push_back(r.seq);
    }
    return missing;
  }
  PartitionEntry* resident(const uint8_t* id) {
    PartitionIndex* index = &e()->partition_index;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    return partition_probe(index, id, p);
  }
};

// Both feeds: with the ring the cycle publishes what the partition index handed over; without it the walk repairs
// every identity from its resident entry. Either way coverage reaches the last frame and the tier holds it all.
TEST(CoverageIndexer, CycleCoversEveryCommittedFrame) {
  for (bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "ring" : "walk only");
    Rig r(std::string(), ring);
    r.post_n("a", 12);
    uint64_t last = r.e()->published_batch_seq.load();
    ASSERT_GE(last, 12u);
    EXPECT_EQ(r.missing_through(last).size(), 12u) << "nothing is in the tier before the cycle";
    int64_t n = engine_dedup_index_committed_adaptive(r.e());
    EXPECT_EQ(n, 12);
    EXPECT_EQ(r.coverage(), last);
    EXPECT_EQ(r.c().durable_seq.load(), last);
    EXPECT_TRUE(r.missing_through(last).empty());
    EXPECT_EQ(ring ? r.c().marked_via_queue.load() : r.c().marked_via_walk.load(), 12u);
    EXPECT_EQ(r.c().repaired.load(), ring ? 0u : 12u);
    for (const Ref& x : r.reference()) {
      PartitionEntry* e = r.resident(x.id);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->flags & DEDUP_ENTRY_FLAG_DURABLE) << "published entries are marked for the sweep";
    }
    uint64_t floors[16];
    engine_dedup_index_reclaim_floor(r.e(), floors);
    EXPECT_EQ(floors[0], last);
    EXPECT_EQ(floors[1], ~uint64_t(0));
    // A second cycle finds nothing new and proves nothing twice.
    EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 0);
    EXPECT_EQ(r.coverage(), last);
  }
}

TEST(CoverageIndexer, InactiveOrHaltedDoesNothing) {
  Rig r;
  r.post_n("h", 2);
  r.e()->dedup_index.active.store(0);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 0);
  EXPECT_EQ(r.coverage(), 0u);
  r.e()->dedup_index.active.store(1);
  r.e()->halted.store(1);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), -1);
  EXPECT_EQ(r.coverage(), 0u);
  r.e()->halted.store(0);
}

// Faults hold coverage where it was; once they clear, the next cycle covers everything.
TEST(CoverageIndexer, PublishAndLookupFaultsNeverAdvanceCoverage) {
  struct {
    const char* name;
    std::atomic<int>* sw;
    bool ring;
  } faults[] = {{"publish from the ring", &g_fail_publish, true},
                {"publish from the walk", &g_fail_publish, false},
                {"lookup", &g_fail_lookup, false}};
  for (auto& f : faults) {
    SCOPED_TRACE(f.name);
    Rig r(std::string(), f.ring);
    r.post_n("f", 3);
    ASSERT_EQ(engine_dedup_index_committed_adaptive(r.e()), 3);
    uint64_t covered = r.coverage();
    r.post_n("g", 4);
    f.sw->store(1);
    EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), -1);
    EXPECT_EQ(r.coverage(), covered);
    EXPECT_EQ(r.c().durable_seq.load(), covered);
    EXPECT_EQ(r.missing_through(~0ULL).size(), 4u);
    f.sw->store(0);
    EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 4);
    uint64_t last = r.e()->published_batch_seq.load();
    EXPECT_EQ(r.coverage(), last);
    EXPECT_TRUE(r.missing_through(last).empty());
  }
}

// An identity the WAL makes final but that neither the tier nor the partition index holds cannot be proven:
// the walk stalls at its frame and coverage stays on the frame before it.
TEST(CoverageIndexer, UnprovableIdentityStallsTheWalkAtItsFrame) {
  Rig r(std::string(), false);
  std::vector<TransferResult> res = r.post_n("s", 6);
  uint64_t lost = uint64_t(res[3].seq);
  PartitionIndex* index = &r.e()->partition_index;
  uint32_t p = partition_id_from_digest(res[3].identity, index->partition_count);
  ASSERT_EQ(partition_tombstone(index, res[3].identity, p), 0);
  for (int cycle = 1; cycle <= 3; cycle++) {
    EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 0) << "a stall is not an error";
    EXPECT_EQ(r.coverage(), lost - 1);
    EXPECT_EQ(r.c().stall_seq.load(), lost);
    EXPECT_EQ(r.c().stall_retries.load(), uint64_t(cycle));
    EXPECT_EQ(r.e()->dedup_index.stall_cycles, uint64_t(cycle));
  }
  EXPECT_TRUE(r.missing_through(lost - 1).empty());
  // A frame whose apply never became visible does not halt the engine, however long the stall.
  EXPECT_EQ(engine_halted(r.e()), 0);
  // Once the identity is back (recovery rebuilt it), the walk repairs it and moves on.
  ASSERT_EQ(partition_insert(index, res[3].identity, p, 0, PHASE_POSTED, 0, 0, 0, lost, 0), 0);
  EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 1);
  uint64_t last = r.e()->published_batch_seq.load();
  EXPECT_EQ(r.coverage(), last);
  EXPECT_EQ(r.c().stall_seq.load(), 0u);
  EXPECT_TRUE(r.missing_through(last).empty());
}

// A resident entry that claims durability the tier does not back is caught by the 1-in-64 sample: the cycle
// fails, the shortcut goes off for good, and the next cycle repairs every identity the lie had let through.
TEST(CoverageIndexer, LyingDurableFlagIsCaughtAndRepaired) {
  Rig r(std::string(), false);
  std::vector<TransferResult> res = r.post_n("d", 64);
  for (const TransferResult& t : res) r.resident(t.identity)->flags |= DEDUP_ENTRY_FLAG_DURABLE;
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), -1);
  EXPECT_EQ(r.coverage(), 0u);
  EXPECT_EQ(r.c().flag_mismatches.load(), 1u);
  EXPECT_EQ(r.c().flag_shortcut_off.load(), 1u);
  EXPECT_EQ(r.c().flag_hits.load(), 63u);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 64);
  uint64_t last = r.e()->published_batch_seq.load();
  EXPECT_EQ(r.coverage(), last);
  EXPECT_TRUE(r.missing_through(last).empty());
}

// A capped base batch moves coverage in steps, each step backed by what was published before it.
TEST(CoverageIndexer, BaseBatchLimitsEachCycle) {
  Rig r(std::string(), false);
  r.e()->config.dedup_evict_max_batch = 4;
  r.e()->config.dedup_evict_adaptive_max_batch = 4;
  r.post_n("b", 10);
  uint64_t last = r.e()->published_batch_seq.load();
  uint64_t previous = 0;
  for (int cycle = 0; cycle < 10 && r.coverage() < last; cycle++) {
    EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 0);
    EXPECT_GT(r.coverage(), previous);
    EXPECT_TRUE(r.missing_through(r.coverage()).empty());
    previous = r.coverage();
  }
  EXPECT_EQ(r.coverage(), last);
  EXPECT_EQ(r.c().batch.load(), 4u);
}

// Identities replaced by a later outcome before the ring drained are skipped, not published at the old position.
TEST(CoverageIndexer, RingSkipsIdentitiesThatMovedOn) {
  Rig r;
  std::vector<TransferResult> res = r.post_n("m", 2);
  PartitionEntry* e = r.resident(res[0].identity);
  ASSERT_NE(e, nullptr);
  e->seq += 100;  // a later outcome the ring has not seen yet
  uint8_t absent[32] = {0xEE, 0xEE, 1};
  engine_dedup_index_note_terminal(r.e(), absent, 1);
  EXPECT_GE(engine_dedup_index_committed(r.e(), 0), 1);
  EXPECT_EQ(r.c().skipped.load(), 1u);
  EXPECT_EQ(r.c().replay_dups.load(), 1u);
  EXPECT_EQ(r.c().terminal.load(), 1u);
}

TEST(CoverageIndexer, OneSlotRingDropsOverflowAndTheWalkStillCovers) {
  TempDir dir;
  Rig r(dir.path, false);
  r.t.account(1);
  r.t.account(2);
  r.e()->config.dedup_index_queue_slots = 1;
  ASSERT_EQ(engine_dedup_index_init(r.e()), 0);
  EXPECT_EQ(r.e()->dedup_index.ring_slots, 1u);
  r.post_n("o", 3);
  EXPECT_EQ(r.c().pushed.load(), 1u);
  EXPECT_EQ(r.c().overflow.load(), 2u);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 3);
  uint64_t last = r.e()->published_batch_seq.load();
  EXPECT_EQ(r.coverage(), last);
  EXPECT_TRUE(r.missing_through(last).empty());
}

// The engine's metrics record carries the handoff ring's counters (the daemon publishes them from there): every
// identity that landed on the ring, and every push dropped because its slot was still taken.
TEST(CoverageIndexer, TheMetricsRecordCarriesTheHandoffRingCounters) {
  TempDir dir;
  Rig r(dir.path, false);
  r.t.account(1);
  r.t.account(2);
  r.e()->config.dedup_index_queue_slots = 2;
  ASSERT_EQ(engine_dedup_index_init(r.e()), 0);
  auto m = std::make_unique<EngineMetrics>();
  auto expect_counts = [&](uint64_t pushed, uint64_t overflow) {
    engine_get_metrics(r.e(), m.get());
    EXPECT_EQ(m->dedup_index_q_pushed, pushed);
    EXPECT_EQ(m->dedup_index_q_overflow, overflow);
    EXPECT_EQ(r.c().pushed.load(), pushed);
    EXPECT_EQ(r.c().overflow.load(), overflow);
  };
  expect_counts(0, 0);
  r.post_n("m", 5);
  expect_counts(2, 3);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 5);  // the cycle empties the ring
  r.post_n("n", 1);
  expect_counts(3, 3);
}

// Frames reclaimed before the tier covered them: with nothing to vouch for them the node latches uncovered (its
// durable marker labelled with the gap's last seq, and the log line reporting the marker's real outcome) and,
// standalone, halts; once recovery vouches for them (its floor reaches the gap) the walk republishes the resident
// identities up to the gap and steps over it.
TEST(CoverageIndexer, ReclaimedGapLatchesUnlessRecoveryVouches) {
  Rig r(std::string(), false, 16384);
  r.post_n("w", 160);
  uint64_t last = r.e()->published_batch_seq.load();
  wal_reclaim_segments(r.e()->wal, last - 20);
  uint64_t reclaimed = wal_reclaimed_through(r.e()->wal, 0);
  ASSERT_GT(reclaimed, 0u) << "a sealed segment was reclaimed";
  EXPECT_EQ(r.e()->latches.dedup_coverage_ok.load(), 1u);
  g_gap_lines.clear();
  ledger_log_set_capture(capture_gap_lines);
  EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 0);
  ledger_log_set_capture(nullptr);
  EXPECT_EQ(r.coverage(), 0u);
  const RecoveryLatchState& latches = r.e()->latches;
  EXPECT_EQ(latches.dedup_uncovered.load(), 1u);
  EXPECT_EQ(latches.dedup_uncovered_marker_valid.load(), 1u);
  EXPECT_EQ(latches.dedup_uncovered_covering.load(), 0u);
  EXPECT_EQ(latches.dedup_coverage_ok.load(), 0u);
  uint64_t label = latches.dedup_uncovered_label.load();
  EXPECT_GE(label, reclaimed) << "the label is the gap's last seq";
  EXPECT_LE(label, last);
  EXPECT_EQ(opentest::read_file(r.t.path + "/" + DEDUP_UNCOVERED_MARKER_FILE),
            "dedup-uncovered v2\nlabel=" + std::to_string(label) + " covering=0 bound=0 mclock=0\n");
  ASSERT_EQ(g_gap_lines.size(), 1u);
  EXPECT_NE(g_gap_lines[0].find("(marker written)"), std::string::npos) << g_gap_lines[0];
  EXPECT_EQ(r.c().coverage_gaps.load(), 1u);
  EXPECT_EQ(engine_halted(r.e()), 1) << "a node without a cluster halts";
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), -1) << "a halted engine runs no cycle";
  // Recovery rebuilt the resident identities through the reclaimed range.
  r.e()->halted.store(0);
  r.e()->dedup_index.recovery_floor.store(reclaimed);
  EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 160);
  EXPECT_EQ(r.coverage(), last);
  EXPECT_TRUE(r.missing_through(last).empty());
  EXPECT_EQ(r.c().coverage_gaps.load(), 1u);
}

// Writes a reservation-expiry frame naming (identity, generation) and publishes it; returns its seq.
uint64_t write_expiry_frame(Rig& r, const uint8_t* id, uint64_t generation) {
  WalSubmitBatch* b = wal_batch_alloc(r.e()->wal, 62);
  EXPECT_NE(b, nullptr);
  memset(b->payload, 0, 62);
  put_u16le(b->payload, 60);
  memcpy(b->payload + 2, id, 32);
  put_u64le(b->payload + 2 + 36, generation);
  b->payload_len = 62;
  b->count = 1;
  b->ledger_id = -5;
  b->frame_type = WAL_FRAME_TYPE_DATA;
  b->lane = 0;
  wal_submit_and_wait(r.e()->wal, b);
  wal_batch_free(r.e()->wal, b);
  uint64_t seq = 0;
  for (const WalRecordSeen& x : wal_records(r.e()->wal)) seq = x.seq > seq ? x.seq : seq;
  r.e()->published_batch_seq.store(seq);
  return seq;
}

// Expiry frames: nothing to prove without a resident entry or for a reservation at another generation; a
// reservation still pending at the expired generation holds the walk until the frame is applied (then it is a
// counted no-op); an entry expired at the frame is repaired into the tier.
TEST(CoverageIndexer, ExpiryFrames) {
  enum Resident { NONE, PENDING_SAME, PENDING_OTHER, EXPIRED_HERE };
  struct {
    const char* name;
    Resident resident;
    bool waits;
    uint64_t repaired;
  } cases[] = {{"no resident entry", NONE, false, 0},
               {"pending at another generation", PENDING_OTHER, false, 0},
               {"pending at the expired generation", PENDING_SAME, true, 0},
               {"expired at the frame", EXPIRED_HERE, false, 1}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r(std::string(), false);
    r.post_n("x", 1);
    uint8_t id[32] = {0x42, 0x10, 7, 7};
    PartitionIndex* index = &r.e()->partition_index;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    const uint64_t generation = 1;
    uint64_t s = write_expiry_frame(r, id, generation);
    ASSERT_GT(s, 1u);
    if (tc.resident == PENDING_SAME || tc.resident == PENDING_OTHER) {
      ASSERT_EQ(partition_insert(index, id, p, 0, PHASE_PENDING, 0, 0, 0, tc.resident == PENDING_SAME ? generation : 99,
                                 0),
                0);
    } else if (tc.resident == EXPIRED_HERE) {
      ASSERT_EQ(partition_insert(index, id, p, 0, PHASE_EXPIRED, 0, 0, 0, s, 0), 0);
    }
    EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 0);
    EXPECT_EQ(r.coverage(), tc.waits ? s - 1 : s);
    EXPECT_EQ(r.c().apply_waits.load(), tc.waits ? 1u : 0u);
    EXPECT_EQ(r.c().repaired.load(), 1u + tc.repaired) << "the posted transfer, then the expiry's own repair";
    if (tc.resident == EXPIRED_HERE) {
      PartitionEntry got{};
      EXPECT_EQ(RUN_STORE_OPS.lookup(r.e()->dedup_store, id, &got), 1);
      EXPECT_EQ(got.seq, s);
    }
    if (!tc.waits) continue;
    engine_note_frame_applied(r.e(), s);
    ASSERT_EQ(engine_frame_already_applied(r.e(), s), 1u);
    EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 0);
    EXPECT_EQ(r.coverage(), s);
    EXPECT_EQ(r.c().expire_noops.load(), 1u);
  }
}

// A WAL reclaim before start: when the tier's coverage reaches the WAL's first frame, activation republishes the
// resident identities of the reclaimed range and covers it; once active, reclaims are capped instead.
TEST(CoverageIndexer, PrestartReclaimIsCoveredAtActivation) {
  Rig r(std::string(), false);
  r.e()->dedup_index.active.store(0);
  r.post_n("p", 5);
  uint64_t last = r.e()->published_batch_seq.load();
  EXPECT_EQ(engine_dedup_index_note_prestart_reclaim(r.e(), last - 1), 1);
  EXPECT_EQ(r.e()->dedup_index.prestart_coverable, 1u);
  engine_dedup_index_activate(r.e());
  EXPECT_EQ(r.coverage(), last - 1);
  EXPECT_EQ(r.c().prestart_republished.load(), 4u);
  EXPECT_TRUE(r.missing_through(last - 1).empty());
  EXPECT_EQ(engine_dedup_index_note_prestart_reclaim(r.e(), last), 0) << "active: the caller caps the reclaim";
  engine_dedup_index_seed_cursor(r.e(), r.coverage());
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 1);
  EXPECT_EQ(r.coverage(), last);
}

TEST(CoverageIndexer, PrestartReclaimBeyondTheTierIsNotCovered) {
  Rig r(std::string(), false, 16384);
  r.e()->dedup_index.active.store(0);
  r.post_n("u", 160);
  uint64_t last = r.e()->published_batch_seq.load();
  wal_reclaim_segments(r.e()->wal, last - 20);
  ASSERT_GT(wal_oldest_retained_seq(r.e()->wal, 0), 1u);
  EXPECT_EQ(engine_dedup_index_note_prestart_reclaim(r.e(), last - 20), 1);
  EXPECT_EQ(r.e()->dedup_index.prestart_coverable, 0u);
  engine_dedup_index_activate(r.e());
  EXPECT_EQ(r.coverage(), 0u) << "nothing vouches for the reclaimed frames";
}

// Reclaim owner "d1": published identities are not marked for the sweep; the indexer itself trims the hot tier
// down to its target, oldest published first, and only entries still at their published position.
TEST(CoverageIndexer, DeferredRemovalTrimsToTheHotTarget) {
  TempDir dir;
  Rig r(dir.path, false);
  r.t.account(1);
  r.t.account(2);
  snprintf(r.e()->config.reclaim_owner, sizeof(r.e()->config.reclaim_owner), "%s", "d1");
  r.e()->config.dedup_hot_target_entries = 3;
  ASSERT_EQ(engine_dedup_index_init(r.e()), 0);
  EXPECT_EQ(r.e()->dedup_index.deferred_capacity, 1024u);
  std::vector<TransferResult> res = r.post_n("t", 8);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 8 + 5);
  EXPECT_EQ(r.c().hot_removals.load(), 5u);
  EXPECT_EQ(engine_partition_live_total(r.e()), 3u);
  for (int i = 0; i < 8; i++) {
    PartitionEntry* e = r.resident(res[i].identity);
    if (i < 5) {
      EXPECT_TRUE(e == nullptr || e->state != PARTITION_SLOT_USED) << i << " oldest go first";
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_FALSE(e->flags & DEDUP_ENTRY_FLAG_DURABLE);
    }
  }
  uint64_t last = r.e()->published_batch_seq.load();
  EXPECT_EQ(r.coverage(), last);
  EXPECT_TRUE(r.missing_through(last).empty()) << "removed identities are answered by the tier";
}

// Producers on several threads against the single consumer: every push is either taken or counted as an
// overflow, and what is taken is published exactly when its resident entry still matches.
TEST(CoverageIndexer, ConcurrentProducersAndConsumer) {
  Rig r;
  std::vector<TransferResult> res = r.post_n("c", 16);
  std::atomic<int> running{4};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; t++) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        const TransferResult& x = res[(i + t) % res.size()];
        engine_dedup_index_note_terminal(r.e(), x.identity, uint64_t(x.seq));
      }
      running.fetch_sub(1);
    });
  }
  for (int cycles = 0; cycles < 100000 && running.load() > 0; cycles++) {
    ASSERT_GE(engine_dedup_index_committed(r.e(), 64), 0);
  }
  for (std::thread& p : producers) p.join();
  for (int i = 0; i < 4; i++) ASSERT_GE(engine_dedup_index_committed(r.e(), 0), 0);
  const DedupIndexCounters& c = r.c();
  EXPECT_EQ(c.pushed.load() + c.overflow.load(), 16u + 4u * 2000u);
  EXPECT_EQ(c.decoded.load(), c.pushed.load());
  EXPECT_EQ(c.terminal.load() + c.skipped.load() + c.replay_dups.load(), c.decoded.load());
  EXPECT_EQ(c.skipped.load(), 0u);
  uint64_t last = r.e()->published_batch_seq.load();
  EXPECT_EQ(r.coverage(), last);
  EXPECT_TRUE(r.missing_through(last).empty());
}

// Replays the final identities of frames above `above` into the partition index, as boot recovery does.
void rebuild_resident(Rig& r, uint64_t above) {
  PartitionIndex* index = &r.e()->partition_index;
  for (const Ref& x : r.reference()) {
    if (x.seq <= above) continue;
    uint32_t p = partition_id_from_digest(x.id, index->partition_count);
    if (partition_probe(index, x.id, p) == nullptr) {
      ASSERT_EQ(partition_insert(index, x.id, p, 0, x.phase, 0, 0, 0, x.seq, 0), 0);
    }
  }
}

TEST(CoverageIndexer, RestartResumesFromTheRecordedCoverage) {
  TempDir dir;
  uint64_t first_last = 0;
  {
    Rig r(dir.path);
    r.t.account(1);
    r.t.account(2);
    r.post_n("r", 5);
    ASSERT_EQ(engine_dedup_index_committed_adaptive(r.e()), 5);
    first_last = r.coverage();
    ASSERT_GT(first_last, 0u);
  }
  Rig r(dir.path, false);
  EXPECT_EQ(r.coverage(), first_last);
  EXPECT_EQ(r.e()->dedup_index.cursor, first_last);
  // Boot replay positions the WAL after its last frame and the engine's published seq on it.
  uint64_t replayed = wal_replay(r.e()->wal, [](const WalFrameHeader*, const uint8_t*, uint32_t, void*) {}, nullptr);
  EXPECT_EQ(replayed, first_last);
  r.e()->published_batch_seq.store(first_last);
  engine_applied_watermark_jump(r.e(), first_last);
  r.t.account(1);
  r.t.account(2);
  r.post_n("q", 4);
  EXPECT_EQ(engine_dedup_index_committed_adaptive(r.e()), 4);
  uint64_t last = r.e()->published_batch_seq.load();
  EXPECT_EQ(r.coverage(), last);
  EXPECT_TRUE(r.missing_through(last).empty());
  EXPECT_EQ(r.c().frames.load(), last - first_last) << "the walk started after the recorded coverage";
}

// kill -9 at successive syncs of a cycle (before and after each): on reopen, every frame at or below the recorded
// coverage has all its final identities in the tier, and a cycle after recovery rebuilt the rest covers the log.
TEST(CoverageIndexerCrash, KillMidCycleNeverLeavesCoverageUnbacked) {
  int kills = 0;
  for (int phase = 0; phase < 2; phase++) {
    for (int64_t countdown : {0, 1, 2, 3, 5, 8, 13}) {
      SCOPED_TRACE("phase " + std::to_string(phase) + " countdown " + std::to_string(countdown));
      TempDir dir;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        {
          Rig r(dir.path, countdown % 2 == 0);
          r.t.account(1);
          r.t.account(2);
          r.post_n("k", 6);
          engine_dedup_index_committed_adaptive(r.e());
          r.post_n("l", 6);
          waltest::arm_kill_at_sync(countdown, phase);
          engine_dedup_index_committed_adaptive(r.e());
          g_ledger_sync_observer = nullptr;
        }
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) kills++;
      Rig r(dir.path, false);
      uint64_t covered = r.coverage();
      std::vector<Ref> all = r.reference();
      ASSERT_FALSE(all.empty());
      r.e()->published_batch_seq.store(all.back().seq);  // as boot recovery leaves it
      EXPECT_TRUE(r.missing_through(covered).empty()) << "coverage " << covered << " claims frames the tier lacks";
      rebuild_resident(r, covered);
      EXPECT_GE(engine_dedup_index_committed_adaptive(r.e()), 0);
      uint64_t last = all.back().seq;
      EXPECT_EQ(r.coverage(), last);
      EXPECT_TRUE(r.missing_through(last).empty());
    }
  }
  EXPECT_GE(kills, 10) << "most countdowns land inside the cycle";
}

}  // namespace

// Identities the tier was not marked as holding may be proven by a lookup only at or below the indexer's
// verified seq: with the indexer inactive the sweep removes none of them, active it proves and drops them, and
// their retries still get the first outcome from the tier.
TEST(CoverageIndexer, TheSweepProvesOnlyBelowTheVerifiedSeq) {
  Rig r;
  LedgerEngine* e = r.e();
  r.post_n("v", 40);
  uint64_t last = e->published_batch_seq.load();
  ASSERT_EQ(engine_dedup_index_committed_adaptive(e), 40);
  ASSERT_EQ(r.c().durable_seq.load(), last);
  for (const Ref& x : r.reference()) {
    PartitionEntry* entry = r.resident(x.id);
    ASSERT_NE(entry, nullptr);
    entry->flags &= uint8_t(~DEDUP_ENTRY_FLAG_DURABLE);  // the sweep must prove each one itself
  }
  PartitionIndex* index = &e->partition_index;
  snprintf(e->config.reclaim_owner, sizeof(e->config.reclaim_owner), "%s", "sweep");
  e->config.dedup_hot_target_entries = index->partition_count;
  uint64_t live_before = engine_partition_live_total(e);
  e->dedup_index.active.store(0);
  EXPECT_EQ(engine_dedup_sweep_partitions(e, index->partition_count), 0) << "nothing is verified";
  e->dedup_index.active.store(1);
  int64_t removed = engine_dedup_sweep_partitions(e, index->partition_count);
  EXPECT_GT(removed, 0);
  EXPECT_EQ(engine_partition_live_total(e), live_before - uint64_t(removed));
  ExpireHotRing(e);
  for (int i = 0; i < 40; i += 3) {
    EXPECT_EQ(post(e, req("v" + std::to_string(i), 1, 2, 1)).status, uint32_t(OK_DUPLICATE)) << i;
  }
}

// An identity the drain published (and so flagged durable) in a frame the walk has not reached yet stays resident
// through the sweep: the walk proves it from that copy instead of reading it back from the tier. Once the walk has
// passed its frame the sweep lets it go like any other.
TEST(CoverageIndexer, TheSweepKeepsDurableEntriesTheWalkHasStillToProve) {
  Rig r;
  LedgerEngine* e = r.e();
  std::vector<TransferResult> res = r.post_n("h", 40);
  uint64_t last = e->published_batch_seq.load();
  // A capped cycle: the drain publishes 20 identities, the walk stops below the frame of the last one taken.
  ASSERT_EQ(engine_dedup_index_committed(e, 20), 20);
  uint64_t cursor = r.c().durable_seq.load();
  ASSERT_GT(cursor, 0u);
  ASSERT_LT(cursor, last);
  std::vector<const TransferResult*> ahead;  // flagged durable, above the cursor
  for (const TransferResult& t : res) {
    PartitionEntry* entry = r.resident(t.identity);
    ASSERT_NE(entry, nullptr);
    if (entry->seq > cursor && (entry->flags & DEDUP_ENTRY_FLAG_DURABLE) != 0) ahead.push_back(&t);
  }
  ASSERT_FALSE(ahead.empty());
  PartitionIndex* index = &e->partition_index;
  snprintf(e->config.reclaim_owner, sizeof(e->config.reclaim_owner), "%s", "sweep");
  e->config.dedup_hot_target_entries = 1;
  EXPECT_GT(engine_dedup_sweep_partitions(e, index->partition_count), 0);
  for (const TransferResult* t : ahead) EXPECT_NE(r.resident(t->identity), nullptr) << "held for the walk";
  EXPECT_GE(e->write.eviction.sweep_held_for_walk.load(), ahead.size());
  uint64_t hits_before = r.c().flag_hits.load() + r.c().flag_sampled.load();
  ASSERT_GE(engine_dedup_index_committed_adaptive(e), 0);
  EXPECT_EQ(r.coverage(), last);
  EXPECT_GE(r.c().flag_hits.load() + r.c().flag_sampled.load() - hits_before, ahead.size())
      << "the walk proved the held identities by their flag";
  EXPECT_GT(engine_dedup_sweep_partitions(e, index->partition_count), 0);
  for (const TransferResult* t : ahead) EXPECT_EQ(r.resident(t->identity), nullptr) << "released once walked";
  EXPECT_TRUE(r.missing_through(last).empty());
}

// The metrics record carries the indexer's own counters: what it published, its cursor and the flag shortcut.
TEST(CoverageIndexer, TheMetricsRecordCarriesThePublishAndWalkCounters) {
  Rig r;
  r.post_n("k", 12);
  ASSERT_EQ(engine_dedup_index_committed_adaptive(r.e()), 12);
  auto m = std::make_unique<EngineMetrics>();
  engine_get_metrics(r.e(), m.get());
  EXPECT_EQ(m->dedup_index_entries, 12u);
  EXPECT_EQ(m->dedup_index_marked_queue_total, 12u);
  EXPECT_EQ(m->dedup_index_durable_seq, r.e()->published_batch_seq.load());
  EXPECT_EQ(m->dedup_index_verify_flag_hits_total + m->dedup_index_verify_flag_sampled_total, 12u);
  EXPECT_GT(m->dedup_index_publish_ns_total, 0u);
  EXPECT_EQ(m->dedup_index_flag_shortcut_off, 0u);
}
