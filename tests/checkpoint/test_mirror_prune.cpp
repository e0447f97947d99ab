// Pruning of the checkpoint mirror's partition index: the floor prune's bound and what it keeps, the tier prune
// against a live run tier (only what it holds at or above the entry's seq leaves), expected and unexpected
// absences with their logs and counters, lookup errors, batched lookups, the ranges on prune threads, and the
// sampling-off latch loaded at open and cleared by a clean prune.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apply/ledger_boot_proof.h"
#include "checkpoint/ledger_ckpt_boot.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/engine_open_test_support.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "store/ledger_partition_index.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"

namespace {

using applytest::BareEngine;
using applytest::LogCapture;
using applytest::SyncWatch;

// Distinct identities spread over every partition (the partition comes from the first bytes).
void id_of(uint64_t n, uint8_t out[32]) {
  memset(out, 0, 32);
  // The multiplier is odd, so multiplying modulo 2^64 gives every n its own leading eight bytes,
  // and consecutive n land far apart instead of sharing a partition.
  uint64_t mixed = n * 0x9E3779B97F4A7C15ULL;
  memcpy(out, &mixed, 8);
  // The plain n keeps ids distinct whatever the mixed word holds. For n = 0 both words are zero,
  // and the byte set last is what keeps that id from being all zeros.
  memcpy(out + 8, &n, 8);
  out[31] = 0x5A;
}

// The length is passed because ids are binary and contain zero bytes. A constructor that stops at
// the first zero would turn the id of n = 0 into an empty key.
std::string key(const uint8_t* id) { return std::string(reinterpret_cast<const char*>(id), 32); }

// A mirror: a bare engine with a partition index (and history segments only for their floor).
struct Mirror {
  // Members are destroyed in reverse order, so segments goes before b. The engine holds a bare
  // pointer to segments, which is why the destructors of both fixtures clear that pointer first.
  BareEngine b;
  std::unique_ptr<SegmentDirectory> segments = std::make_unique<SegmentDirectory>();
  explicit Mirror(uint32_t partitions = 4, uint32_t slots = 1024) {
    EXPECT_EQ(partition_index_init(&b.e()->partition_index, nullptr, partitions, slots), 0);
    b.e()->segments = segments.get();
  }
  ~Mirror() {
    // Without this the engine inside b would still point at a freed directory while it is torn
    // down.
    b.e()->segments = nullptr;
    partition_index_destroy(&b.e()->partition_index);
  }
  LedgerEngine* e() { return b.e(); }
  // Inserts identity n as if the mirror had replayed it; phase and seq are the two values the
  // prune decides on. The method returns void because ASSERT needs that. A failed insert ends put
  // but not the calling test, so tests that depend on the full set check the total themselves.
  void put(uint64_t n, uint8_t phase, uint64_t seq) {
    uint8_t id[32];
    id_of(n, id);
    PartitionIndex* index = &e()->partition_index;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    ASSERT_EQ(partition_insert(index, id, p, 0, phase, 1, n % 1000, 0, seq, 0), 0) << n;
  }
  bool has(uint64_t n) {
    uint8_t id[32];
    id_of(n, id);
    PartitionIndex* index = &e()->partition_index;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    // The probe runs under the slab lock, and its pointer is reduced to a bool before the unlock,
    // so nothing that points at an entry is used after the lock is released.
    partition_lock(&index->slabs[p]);
    bool found = partition_probe(index, id, p) != nullptr;
    partition_unlock(&index->slabs[p]);
    return found;
  }
};

// A live engine: a bare engine with history segments (for the live floor) and a tier set by each test.
struct Live {
  BareEngine b;
  std::unique_ptr<SegmentDirectory> segments = std::make_unique<SegmentDirectory>();
  Live() { b.e()->segments = segments.get(); }
  ~Live() {
    b.e()->segments = nullptr;
    // This also takes the handle that FakeTierOn allocates, which FakeTierOn itself does not
    // delete. Setting the field to null afterwards keeps the teardown of the engine from seeing a
    // store that is already closed.
    dedup_store_close(b.e()->dedup_store);
    b.e()->dedup_store = nullptr;
  }
  LedgerEngine* e() { return b.e(); }
};

// A scripted tier: entries by identity, identities whose lookup fails, and counts of its batch calls.
struct FakeTier {
  // Prune threads call the tier concurrently, so each callback takes this lock. hold and fail
  // change the maps without it, so they have to be called before the prune starts, and the tests
  // read the counts after it has returned.
  std::mutex mu;
  std::map<std::string, PartitionEntry> held;
  std::set<std::string> failing;
  // When false, fake_batch_begin returns null and the prune has to use the single lookup for each
  // candidate.
  bool batches = true;
  int begun = 0, ended = 0, batched_lookups = 0, single_lookups = 0;
  // Sum of the sizes announced to fake_batch_begin. It equals the number of candidates when each
  // one is put in exactly one batch.
  uint64_t batched_ids = 0;
  std::set<pthread_t> threads;  // that looked identities up
  std::set<std::string> names;  // and their names
};
// The callbacks ignore the handle they are given and reach the scripted tier through this pointer,
// so one FakeTierOn can be active at a time.
FakeTier* g_fake = nullptr;

// Returns 1 and fills the entry when the tier holds the id, 0 when it does not, and -1 when the
// lookup is scripted to fail. The failure is tested first, so an id that is both held and failing
// gives an error. The caller must hold the tier's lock.
int fake_answer(const uint8_t* id, PartitionEntry* entry) {
  // insert reports true the first time a thread is seen, so the name is read once per thread
  // rather than once per lookup.
  if (g_fake->threads.insert(pthread_self()).second) {
    // Linux limits a thread name to 16 bytes with its terminator, so the buffer fits any name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    g_fake->names.insert(name);
  }
  std::string k = key(id);
  if (g_fake->failing.count(k) != 0) return -1;
  auto it = g_fake->held.find(k);
  if (it == g_fake->held.end()) return 0;
  *entry = it->second;
  return 1;
}
int fake_lookup(DedupStoreHandle*, const uint8_t* id, PartitionEntry* entry) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  g_fake->single_lookups++;
  return fake_answer(id, entry);
}
void* fake_batch_begin(DedupStoreHandle*, const uint8_t (*)[32], size_t count, int) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  // A refused batch is not counted as begun, so begun and ended both stay 0 for a tier without
  // batches.
  if (!g_fake->batches) return nullptr;
  g_fake->begun++;
  g_fake->batched_ids += count;
  // Any non-null pointer serves as the batch token, since fake_lookup_batched and fake_batch_end
  // do not read it.
  return g_fake;
}
int fake_lookup_batched(DedupStoreHandle*, void*, const uint8_t* id, PartitionEntry* entry) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  g_fake->batched_lookups++;
  return fake_answer(id, entry);
}
void fake_batch_end(DedupStoreHandle*, void*) {
  std::lock_guard<std::mutex> g(g_fake->mu);
  g_fake->ended++;
}

DedupStoreOps make_fake_ops() {
  // Value initialisation leaves the operations that are not set below null. The coverage is among
  // them: these tests hand it to the prune through its bounds, not through the tier.
  DedupStoreOps ops{};
  ops.name = "fake";
  ops.lookup = fake_lookup;
  ops.batch_begin = fake_batch_begin;
  ops.lookup_batched = fake_lookup_batched;
  ops.batch_end = fake_batch_end;
  return ops;
}
// Handles keep a pointer to this table, so it lives at namespace scope and outlasts them.
const DedupStoreOps FAKE_OPS = make_fake_ops();

// Installs a fake tier as the live engine's store for the life of the object.
struct FakeTierOn {
  FakeTier tier;
  // Must be created after the Live it is installed in. It is then destroyed first, and the handle
  // stays in the engine until the destructor of Live closes it.
  FakeTierOn(LedgerEngine* live) {
    g_fake = &tier;
    auto* handle = new DedupStoreHandle();
    handle->ops = &FAKE_OPS;
    live->dedup_store = handle;
  }
  // From here until Live closes the handle there is no tier behind it, so a callback that runs
  // during the close must not use g_fake.
  ~FakeTierOn() { g_fake = nullptr; }
  // Makes the tier hold n at seq, which may differ from the seq the mirror has for it. A second
  // call for the same n replaces the first.
  void hold(uint64_t n, uint8_t phase, uint64_t seq) {
    PartitionEntry e{};
    id_of(n, e.id);
    e.phase = phase;
    e.seq = seq;
    e.state = PARTITION_SLOT_USED;
    tier.held[key(e.id)] = e;
  }
  // Independent of hold: an id can be held and still fail, which lets a test show that the error
  // alone keeps it in the mirror.
  void fail(uint64_t n) {
    uint8_t id[32];
    id_of(n, id);
    tier.failing.insert(key(id));
  }
};

// Every line at INFO and above, rendered into a file: for the INFO lines a capture does not see.
struct InfoLog {
  // Declared before sink because the initialiser of sink opens this path.
  std::string path;
  FILE* sink;
  explicit InfoLog(const std::string& dir) : path(dir + "/log.txt"), sink(fopen(path.c_str(), "w+")) {
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_set_output(sink);
    // With a window of 0, repeats of a line are not throttled away, so the tests can rely on
    // finding the lines of every prune.
    ledger_log_throttle_set_window_ns(0);
  }
  ~InfoLog() {
    // Pending lines are flushed and the output is switched away before the file is closed, so the
    // logger never writes to a closed stream.
    ledger_log_flush(1000);
    ledger_log_set_output(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    fclose(sink);
  }
  std::string text() {
    // Two buffers lie between a log call and the file: the logger's own and that of the stdio
    // stream. Both are flushed, because the text is read back through the path and not through
    // sink.
    ledger_log_flush(1000);
    fflush(sink);
    return applytest::slurp(path);
  }
};

struct PruneOut {
  // The counts start at 99, a value no test expects, so an output the prune fails to set shows up
  // as a mismatch. The times start at 0 for the same reason, as a test requires the floor time to
  // be above 0.
  uint64_t floor_pruned = 99, tier_pruned = 99, withheld = 99;
  uint32_t threads = 99;
  uint64_t floor_ns = 0, tier_ns = 0;
};

// Runs one prune and returns all its outputs. The tier prune is bounded by the lower of a and
// coverage. The default d1 of -1 puts no extra bound on the floor prune, whereas a d1 of 0 stops
// it.
PruneOut prune(LedgerEngine* mirror, LedgerEngine* live, uint64_t a, uint64_t coverage, int64_t d1 = -1) {
  PruneOut o;
  CheckpointPruneBounds bounds{coverage, d1};
  EXPECT_EQ(checkpoint_mirror_prune_at(mirror, live, a, &bounds, &o.floor_pruned, &o.tier_pruned, &o.withheld,
                                       &o.threads, &o.floor_ns, &o.tier_ns),
            0);
  return o;
}

std::string line_floor(uint64_t n, uint64_t floor) {
  return "[checkpoint] dropped " + std::to_string(n) + " idempotency identities retired at the history floor " +
         std::to_string(floor) + " from the partition-index checkpoint\n";
}

// The effective floor is the lowest of the mirror's floor, the prune seq and a d1 that is not
// negative. With floor 100, d1 50 and prune seq 1000 it is 50, so the terminal identities at 40
// and 50 go and the one at 60 stays. If any of the bounds is 0, nothing is pruned.
TEST(MirrorPrune, FloorPruneDropsTerminalIdentitiesAtOrBelowTheLowestOfItsBounds) {
  struct Case {
    const char* what;
    uint64_t mirror_floor;
    int64_t d1;
    uint64_t a;
    uint64_t expected_floor;
  } cases[] = {
      {"the mirror's floor", 100, -1, 1000, 100},
      {"lowered to the indexer's durable seq", 100, 50, 1000, 50},
      {"an indexer ahead of the floor changes nothing", 100, 500, 1000, 100},
      {"lowered to the prune seq", 100, -1, 70, 70},
      {"a floor of 0 prunes nothing", 0, -1, 1000, 0},
      {"an indexer durable at 0 prunes nothing", 100, 0, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mirror m;
    Live live;
    InfoLog log(live.b.dir.path);
    m.segments->floor.store(c.mirror_floor);
    // Terminal at 40, 50, 60, 70, 80, 100, 101; open (pending) and a reservation at 10; a used slot without seq.
    const uint64_t terminal_seqs[] = {40, 50, 60, 70, 80, 100, 101};
    // Cycling the three phases over the seven seqs gives 40 posted, 50 voided, 60 expired, 70
    // posted and so on, so the drop is seen for each terminal phase.
    const uint8_t phases[] = {PHASE_POSTED, PHASE_VOIDED, PHASE_EXPIRED};
    for (uint64_t i = 0; i < 7; ++i)
      m.put(i, phases[i % 3], terminal_seqs[i]);
    // Seq 10 lies below every non-zero floor in the table, so the phase is the one thing that
    // keeps these two.
    m.put(100, PHASE_PENDING, 10);
    m.put(101, PHASE_RESERVING, 10);
    // Posted, and numerically below every floor, but a seq of 0 means that none is known, so it
    // must not count as retired.
    m.put(102, PHASE_POSTED, 0);

    PruneOut o = prune(m.e(), live.e(), c.a, 0, c.d1);
    uint64_t dropped = 0;
    for (uint64_t i = 0; i < 7; ++i) {
      bool below = c.expected_floor != 0 && terminal_seqs[i] <= c.expected_floor;
      dropped += below ? 1 : 0;
      EXPECT_EQ(m.has(i), !below) << "terminal at " << terminal_seqs[i];
    }
    for (uint64_t open : {100, 101, 102})
      EXPECT_TRUE(m.has(open)) << "open identities and ones without a seq stay: " << open;
    EXPECT_EQ(o.floor_pruned, dropped);
    // Live is new for each case, so the running total equals the count of this one prune.
    EXPECT_EQ(live.e()->ckpt_prune->idem_floor_mirror_pruned_total.load(), dropped);
    EXPECT_EQ(o.tier_pruned, 0u) << "coverage 0 skips the tier prune";
    EXPECT_EQ(o.withheld, 0u);
    EXPECT_EQ(o.threads, 1u);
    EXPECT_GT(o.floor_ns, 0u);
    // The tier prune is skipped here and tier_ns is still expected to be at least floor_ns, so it
    // cannot be read as the time of the tier prune alone.
    EXPECT_GE(o.tier_ns, o.floor_ns);
    std::string text = log.text();
    if (dropped > 0) {
      EXPECT_NE(text.find("checkpoint_pidx_floor_pruned"), std::string::npos) << text;
      EXPECT_NE(text.find(line_floor(dropped, c.expected_floor).substr(0, 60)), std::string::npos) << text;
      EXPECT_NE(text.find("from the partition-index checkpoint"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("checkpoint_pidx_floor_pruned"), std::string::npos) << text;
    }
  }
}

// The tier prune against the live engine's run tier: only what the tier holds at or above the entry's seq leaves.
TEST(MirrorPrune, TierPruneRemovesOnlyWhatTheLiveRunTierHolds) {
  Mirror m;
  Live live;
  std::string idem = live.b.dir.path + "/idem";
  // The run tier is opened on this directory, so it is created first.
  ASSERT_EQ(mkdir(idem.c_str(), 0755), 0);
  live.e()->dedup_store = dedup_store_run_create(4);
  ASSERT_NE(live.e()->dedup_store, nullptr);
  ASSERT_EQ(live.e()->dedup_store->ops->open(live.e()->dedup_store, idem.c_str()), 0);
  LogCapture cap;

  struct Row {
    const char* what;
    uint64_t n;
    uint8_t phase;
    uint64_t mirror_seq;
    uint64_t tier_seq;  // 0: the tier does not hold it
    bool removed;
  } rows[] = {
      {"held at its seq", 1, PHASE_POSTED, 100, 100, true},
      {"held later", 2, PHASE_VOIDED, 150, 180, true},
      {"held at the bound", 3, PHASE_EXPIRED, 500, 500, true},
      {"held at a lower seq", 4, PHASE_POSTED, 200, 120, false},
      {"absent, posted", 5, PHASE_POSTED, 300, 0, false},
      {"absent, voided", 6, PHASE_VOIDED, 310, 0, false},
      {"absent, expired", 7, PHASE_EXPIRED, 320, 0, false},
      {"absent, expired again", 8, PHASE_EXPIRED, 330, 0, false},
      {"held, but above the bound", 9, PHASE_POSTED, 501, 501, false},
      {"open, though the tier holds it", 10, PHASE_PENDING, 100, 100, false},
  };
  std::vector<PartitionEntry> tier;
  for (const Row& r : rows) {
    m.put(r.n, r.phase, r.mirror_seq);
    if (r.tier_seq == 0) continue;
    PartitionEntry e{};
    id_of(r.n, e.id);
    e.seq = r.tier_seq;
    // Row 10 is pending in the mirror but posted in the tier. It is the mirror's own phase that
    // decides, so an identity still open there stays even when the tier has a final entry for it.
    e.phase = r.phase == PHASE_PENDING ? PHASE_POSTED : r.phase;
    e.state = PARTITION_SLOT_USED;
    tier.push_back(e);
  }
  ASSERT_EQ(dedup_store_persist_uncovered(live.e()->dedup_store, tier.data(), tier.size()), 0);

  // Coverage 500 and prune seq 800: the bound is 500.
  PruneOut o = prune(m.e(), live.e(), 800, 500);
  for (const Row& r : rows)
    EXPECT_EQ(m.has(r.n), !r.removed) << r.what;
  // Rows 1, 2 and 3 leave. Row 4 stays because the tier's 120 is lower than the mirror's 200: the
  // tier has an older state, and dropping the entry would lose the newer one.
  EXPECT_EQ(o.tier_pruned, 3u);
  EXPECT_EQ(o.withheld, 5u) << "held lower plus four absent";
  EXPECT_EQ(o.threads, 1u);
  EXPECT_EQ(o.floor_pruned, 0u);
  const CheckpointPruneCounters& k = *live.e()->ckpt_prune;
  // This is the bound the prune used, the lower of 800 and 500. The next prune compares its
  // unexpected absences with it.
  EXPECT_EQ(k.highest_tier_prune_seq.load(), 500u);
  EXPECT_EQ(k.withheld_unexpected_above_total.load(), 5u) << "no earlier prune: every one is above";
  EXPECT_EQ(k.withheld_expected_total.load(), 0u);
  EXPECT_EQ(k.lookup_errors_total.load(), 0u);

  auto unexpected = cap.of("checkpoint_pidx_prune_withheld_unexpected");
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_EQ(unexpected[0].level, LOG_LEVEL_ERROR);
  // The posted pair is rows 4 and 5, the voided one is row 6 and the expired pair is rows 7 and 8.
  // An entry held at too low a seq is reported together with the absent ones.
  EXPECT_EQ(unexpected[0].message,
            "[checkpoint] kept 5 LIVE-window terminal idem entries below cold coverage=500 that the tier does not "
            "hold (posted=2 voided=1 expired=2): the coverage watermark over-claims; kept resident, nothing "
            "pruned\n");
  auto pruned = cap.of("checkpoint_pidx_pruned");
  // Ten identities went in and three left, which gives the 7 resident. Row 9 is among them without
  // being withheld, because an entry above the bound is not a candidate.
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(pruned[0].message,
            "[checkpoint] handed 3 terminal idem entries below cold coverage=500 to the run tier (resident now 7)\n");
  EXPECT_TRUE(cap.of("checkpoint_pidx_prune_lookup_error").empty());

  // A second prune at a higher bound: the unexpected ones are now at or below the earlier highest seq.
  PruneOut again = prune(m.e(), live.e(), 800, 600);
  EXPECT_EQ(again.tier_pruned, 1u);
  EXPECT_EQ(again.withheld, 5u);
  EXPECT_EQ(k.withheld_unexpected_above_total.load(), 5u) << "none above 500 this time";
  EXPECT_EQ(k.highest_tier_prune_seq.load(), 600u);
  EXPECT_FALSE(m.has(9)) << "held at 501: it leaves once the bound reaches it";
  EXPECT_TRUE(m.has(10)) << "an open identity never leaves";
}

TEST(MirrorPrune, ThePruneSeqBoundsTheTierPrune) {
  Mirror m;
  Live live;
  FakeTierOn fake(live.e());
  for (uint64_t n = 1; n <= 6; ++n) {
    m.put(n, PHASE_POSTED, n * 100);
    fake.hold(n, PHASE_POSTED, n * 100);
  }
  // Coverage 600 but prune seq 350: only 100..300 go.
  PruneOut o = prune(m.e(), live.e(), 350, 600);
  EXPECT_EQ(o.tier_pruned, 3u);
  EXPECT_EQ(o.withheld, 0u);
  for (uint64_t n = 1; n <= 6; ++n)
    EXPECT_EQ(m.has(n), n > 3) << n;
  // The recorded seq is the bound that was applied, not the coverage of 600. Identities 4 to 6 lie
  // between the two and are neither pruned nor withheld.
  EXPECT_EQ(live.e()->ckpt_prune->highest_tier_prune_seq.load(), 350u);
  // A prune seq of 0 prunes nothing at all.
  PruneOut none = prune(m.e(), live.e(), 0, 600);
  EXPECT_EQ(none.tier_pruned, 0u);
  EXPECT_EQ(none.threads, 1u);
  EXPECT_TRUE(m.has(4));
}

// An absence is expected when the slot is in use, the phase is final and the seq is at or below at
// least one of three marks: the live floor, the install floor or the rebuilt seq.
TEST(MirrorPrune, ExpectedAbsencesFollowTheLiveFloorTheInstallAndTheRebuild) {
  Live live;
  // This floor holds for every case, so the install and rebuild cases use seqs of 300 and more,
  // where the live floor cannot be what makes them expected.
  live.segments->floor.store(100);
  struct Case {
    const char* what;
    uint8_t phase;
    uint64_t seq;
    uint8_t state;
    uint64_t install_floor;
    int64_t rebuilt;
    int expected;
  } cases[] = {
      {"final at the live floor", PHASE_POSTED, 100, PARTITION_SLOT_USED, 0, 0, 1},
      {"expired below the live floor", PHASE_EXPIRED, 5, PARTITION_SLOT_USED, 0, 0, 1},
      {"above the live floor", PHASE_POSTED, 101, PARTITION_SLOT_USED, 0, 0, 0},
      {"not final", PHASE_PENDING, 50, PARTITION_SLOT_USED, 0, 0, 0},
      {"a slot not in use", PHASE_POSTED, 50, PARTITION_SLOT_TOMBSTONE, 0, 0, 0},
      {"within the install's set", PHASE_POSTED, 300, PARTITION_SLOT_USED, 300, 0, 1},
      {"above the install's set", PHASE_POSTED, 301, PARTITION_SLOT_USED, 300, 0, 0},
      {"rebuilt through", PHASE_VOIDED, 400, PARTITION_SLOT_USED, 0, 400, 1},
      {"above the rebuild", PHASE_VOIDED, 401, PARTITION_SLOT_USED, 0, 400, 0},
      {"a rebuild of -1 bounds nothing", PHASE_VOIDED, 401, PARTITION_SLOT_USED, 0, -1, 0},
  };
  for (const Case& c : cases) {
    PartitionEntry e{};
    e.phase = c.phase;
    e.seq = c.seq;
    e.state = c.state;
    // Both marks are stored anew for each case, so none of them inherits a mark from the case
    // before.
    live.e()->snapshot->install_floor.store(c.install_floor);
    // The mark is signed. If -1 were compared as an unsigned value it would exceed every seq and
    // make the last case expected.
    live.e()->boot_proof->dedup_rebuilt_through.store(c.rebuilt);
    EXPECT_EQ(checkpoint_prune_special(live.e(), &e), c.expected) << c.what;
  }
}

TEST(MirrorPrune, AbsencesBelowTheLiveFloorAreKeptAsExpectedAndWarnOnlyWhenTheyGrow) {
  Mirror m;
  Live live;
  FakeTierOn fake(live.e());
  live.segments->floor.store(150);  // the live node's floor; the mirror's own stays 0
  m.put(1, PHASE_POSTED, 100);
  m.put(2, PHASE_VOIDED, 150);
  m.put(3, PHASE_POSTED, 160);
  // Lies above the live floor but is held by the tier, so it leaves. Identities 1 and 2 get as far
  // as the tier prune because the mirror's own floor of 0 retires nothing.
  fake.hold(3, PHASE_POSTED, 160);
  InfoLog log(live.b.dir.path);

  PruneOut first = prune(m.e(), live.e(), 500, 500);
  EXPECT_EQ(first.tier_pruned, 1u);
  EXPECT_EQ(first.withheld, 2u);
  EXPECT_TRUE(m.has(1));
  EXPECT_TRUE(m.has(2));
  const CheckpointPruneCounters& k = *live.e()->ckpt_prune;
  EXPECT_EQ(k.withheld_expected_total.load(), 2u);
  EXPECT_EQ(k.last_withheld.load(), 2u);
  std::string message =
      "[checkpoint] kept 2 terminal idem entries below cold coverage=500 resident that the tier does not hold, as "
      "expected: their window closed (swept on the live node) or they are an uncovered install's set";
  std::string text = log.text();
  EXPECT_NE(text.find(message), std::string::npos) << text;
  EXPECT_EQ(text.find("withheld_unexpected"), std::string::npos) << text;
  EXPECT_EQ(k.withheld_unexpected_above_total.load(), 0u);

  // The same count again logs at INFO, a larger one at WARN: the capture sees WARN and above only.
  {
    LogCapture cap;
    prune(m.e(), live.e(), 500, 500);
    EXPECT_TRUE(cap.of("checkpoint_pidx_prune_withheld").empty()) << "the count did not grow";
    // The growth test compares with the prune before: 2 then and 2 now, so there is no warning.
    EXPECT_EQ(k.previous_withheld.load(), 2u);
    // One more absence below the live floor of 150 raises the count from 2 to 3, which is what
    // turns the line into a warning.
    m.put(4, PHASE_EXPIRED, 140);
    prune(m.e(), live.e(), 500, 500);
    auto grew = cap.of("checkpoint_pidx_prune_withheld");
    ASSERT_EQ(grew.size(), 1u);
    EXPECT_EQ(grew[0].level, LOG_LEVEL_WARN);
    EXPECT_EQ(grew[0].message,
              "[checkpoint] kept 3 terminal idem entries below cold coverage=500 resident that "
              "the tier does not hold, as expected: their window closed (swept on the live node) "
              "or they are an uncovered install's set\n");
  }
  // The total adds up over the three prunes: 2, then 2 again, then 3. An identity that stays is
  // counted each time.
  EXPECT_EQ(k.withheld_expected_total.load(), 7u);
}

TEST(MirrorPrune, ALookupErrorKeepsTheIdentityAndIsLogged) {
  Mirror m;
  Live live;
  FakeTierOn fake(live.e());
  for (uint64_t n = 1; n <= 4; ++n) {
    m.put(n, PHASE_POSTED, n * 10);
    fake.hold(n, PHASE_POSTED, n * 10);
  }
  // Both identities are also held at their exact seq, so without the error they would be pruned.
  fake.fail(2);
  fake.fail(4);
  LogCapture cap;
  PruneOut o = prune(m.e(), live.e(), 100, 100);
  EXPECT_EQ(o.tier_pruned, 2u);
  // Errors count as withheld in the result but have a total of their own, so they do not add to
  // the unexpected absences.
  EXPECT_EQ(o.withheld, 2u);
  EXPECT_TRUE(m.has(2));
  EXPECT_TRUE(m.has(4));
  EXPECT_FALSE(m.has(1));
  EXPECT_EQ(live.e()->ckpt_prune->lookup_errors_total.load(), 2u);
  EXPECT_EQ(live.e()->ckpt_prune->withheld_unexpected_above_total.load(), 0u) << "an error is not an absence";
  auto errors = cap.of("checkpoint_pidx_prune_lookup_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, LOG_LEVEL_ERROR);
  EXPECT_EQ(errors[0].message,
            "[checkpoint] the cold tier could not answer for 2 terminal idem entries below coverage=100; kept "
            "resident\n");
}

// Every candidate is looked up within a batch opened for it, and every batch opened is ended.
TEST(MirrorPrune, CandidatesAreLookedUpInBatchesThatAreAllEnded) {
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "a tier with batches" : "a tier without");
    // One partition puts all 700 candidates in the same slab, so its candidates have to be split
    // over several batches.
    Mirror m(1, 2048);
    Live live;
    FakeTierOn fake(live.e());
    fake.tier.batches = batches;
    LogCapture quiet;
    const uint64_t count = 700;
    for (uint64_t n = 1; n <= count; ++n) {
      m.put(n, PHASE_POSTED, n);
      // Every seventh identity is missing from the tier, 100 of the 700, so batches mix hits and
      // misses.
      if (n % 7 != 0) fake.hold(n, PHASE_POSTED, n);
    }
    m.put(5000, PHASE_PENDING, 1);  // never a candidate
    PruneOut o = prune(m.e(), live.e(), count, count);
    EXPECT_EQ(o.tier_pruned + o.withheld, count);
    EXPECT_EQ(o.withheld, count / 7);
    EXPECT_EQ(fake.tier.begun, fake.tier.ended);
    if (batches) {
      // 700 candidates at no more than 256 a batch need at least three batches, for example 256,
      // 256 and 188.
      EXPECT_GE(fake.tier.begun, 3) << "at most 256 candidates a batch";
      EXPECT_EQ(fake.tier.batched_ids, count);
      EXPECT_EQ(fake.tier.batched_lookups, int(count));
      EXPECT_EQ(fake.tier.single_lookups, 0);
    } else {
      EXPECT_EQ(fake.tier.single_lookups, int(count));
    }
  }
}

// The rows fit this rule: half the CPUs, limited by 8, by the partitions and by the shards when
// not 0, then rounded down to a power of two and never below 1. Twelve CPUs give 6 and so 4; three
// shards give 2. Fewer than 65536 resident identities get one thread, whatever the CPUs.
TEST(MirrorPrune, ThreadPlanFollowsCpusShardsAndPartitions) {
  struct Case {
    uint32_t partitions;
    uint64_t resident;
    int64_t cpus;
    uint32_t shards;
    uint32_t expected;
  } cases[] = {
      {16, 100000, 8, 0, 4},    {16, 100000, 8, 8, 4},  {16, 100000, 8, 2, 2}, {16, 65535, 8, 0, 1},
      {16, 65536, 8, 0, 4},     {1, 100000, 8, 0, 1},   {16, 100000, 1, 0, 1}, {16, 100000, 3, 0, 1},
      {16, 100000, 64, 0, 8},   {16, 100000, 12, 0, 4}, {2, 100000, 64, 0, 2}, {4, 100000, 64, 3, 2},
      {4096, 100000, 14, 0, 4}, {16, 100000, 4, 0, 2},  {8, 100000, 64, 0, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkpoint_prune_thread_plan(c.partitions, c.resident, c.cpus, c.shards), c.expected)
        << c.partitions << " partitions, " << c.resident << " resident, " << c.cpus << " cpus, " << c.shards
        << " shards";
}

// With 8 CPUs, 16 partitions and 100,000 identities four ranges prune (three on prune threads), and the counts of
// every range are summed.
TEST(MirrorPrune, ALargeIndexIsPrunedByFourRanges) {
  Mirror m(16, 16384);
  Live live;
  // Fixing the budget makes the plan independent of the machine the test runs on: half of 8 is 4,
  // and neither the 16 partitions nor the shard setting of 0 lowers it.
  live.e()->config.cpu_budget = 8;
  live.e()->config.dedup_run_shards = 0;
  FakeTierOn fake(live.e());
  LogCapture quiet;
  const uint64_t count = 100000;
  for (uint64_t n = 1; n <= count; ++n) {
    m.put(n, PHASE_POSTED, n);
    if (n % 10 != 0) fake.hold(n, PHASE_POSTED, n);
  }
  // put cannot stop the test when an insert fails, so the full count is checked before anything is
  // derived from it.
  ASSERT_EQ(engine_partition_live_total(m.e()), count);
  PruneOut o = prune(m.e(), live.e(), count, count);
  EXPECT_EQ(o.threads, 4u);
  EXPECT_EQ(fake.tier.threads.size(), 4u) << "every range looked its candidates up on a thread of its own";
  EXPECT_EQ(fake.tier.threads.count(pthread_self()), 1u) << "range 0 runs on the calling thread";
  EXPECT_EQ(fake.tier.names.count("odb-ckpt-prune"), 1u);
  // Every tenth identity is unheld, so 90000 leave and 10000 stay. These sums come out right only
  // if each range covers its own partitions and no range's counts are lost.
  EXPECT_EQ(o.tier_pruned, count - count / 10);
  EXPECT_EQ(o.withheld, count / 10);
  EXPECT_EQ(live.e()->ckpt_prune->withheld_unexpected_above_total.load(), count / 10);
  EXPECT_EQ(engine_partition_live_total(m.e()), count / 10);
  for (uint64_t n = 1; n <= 50; ++n)
    EXPECT_EQ(m.has(n), n % 10 == 0) << n;
  EXPECT_EQ(fake.tier.begun, fake.tier.ended);
}

TEST(MirrorPruneLatch, TheLatchFileSetsTheLatchAtOpen) {
  Live live;
  LogCapture cap;
  // The latch is loaded three times in this test: with no file, with a file in the wrong
  // directory, and with one in the right directory. The capture spans all three, so the single
  // line found at the end belongs to the last.
  engine_ckpt_sampling_latch_load(live.e());
  EXPECT_EQ(live.e()->ckpt_prune->checkpoint_prune_sampling_off.load(), 0) << "no file, no latch";
  EXPECT_TRUE(cap.of("checkpoint_prune_sampling_latched").empty());

  // The meta directory is where the file lives when one is configured.
  std::string meta = live.b.dir.path + "/meta";
  ASSERT_EQ(mkdir(meta.c_str(), 0755), 0);
  // The file is empty because its existence alone sets the latch.
  applytest::write_file(live.b.file(CHECKPOINT_PRUNE_SAMPLING_OFF_FILE), "");
  snprintf(live.e()->config.meta_dir, sizeof live.e()->config.meta_dir, "%s", meta.c_str());
  engine_ckpt_sampling_latch_load(live.e());
  EXPECT_EQ(live.e()->ckpt_prune->checkpoint_prune_sampling_off.load(), 0) << "the data directory's file is not it";

  std::string path = meta + "/" + CHECKPOINT_PRUNE_SAMPLING_OFF_FILE;
  applytest::write_file(path, "");
  engine_ckpt_sampling_latch_load(live.e());
  EXPECT_EQ(live.e()->ckpt_prune->checkpoint_prune_sampling_off.load(), 1);
  auto lines = cap.of("checkpoint_prune_sampling_latched");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(lines[0].message,
            "[checkpoint] sampled prune verification stays OFF: an earlier process found the dedup coverage "
            "watermark over-claiming (" +
                path +
                "). Every prune checks every identity until one finds them all vouched for, or the file is removed "
                "with the node stopped\n");
}

// One way a prune can end. The latch is cleared when at least one identity was examined, every one
// examined was vouched for and the file is gone afterwards.
struct LatchCase {
  const char* what;
  bool unexpected_absence;  // a terminal identity the tier does not hold, above the live floor
  bool lookup_error;
  bool nothing_examined;   // no candidate below the bound
  bool file_is_directory;  // unlink fails with something other than a missing file
  bool file_missing;
  bool cleared;
};

TEST(MirrorPruneLatch, OnlyACleanPruneThatExaminedIdentitiesClearsTheLatch) {
  const LatchCase cases[] = {
      {"clean", false, false, false, false, false, true},
      {"clean, the file already gone", false, false, false, false, true, true},
      {"an unexpected absence", true, false, false, false, false, false},
      {"a lookup error", false, true, false, false, false, false},
      {"nothing examined", false, false, true, false, false, false},
      {"the file cannot be removed", false, false, false, true, false, false},
  };
  for (const LatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    Mirror m;
    Live live;
    FakeTierOn fake(live.e());
    std::string path = live.b.file(CHECKPOINT_PRUNE_SAMPLING_OFF_FILE);
    if (c.file_is_directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      // unlink refuses a directory, and the file inside keeps an rmdir from succeeding, so the
      // path survives whichever call is used.
      applytest::write_file(path + "/keep", "x");
    } else if (!c.file_missing) {
      applytest::write_file(path, "");
    }
    live.e()->ckpt_prune->checkpoint_prune_sampling_off.store(1);
    // The bound is 500. At 900 the identity is above it and nothing is examined, and a prune that
    // checked nothing proves nothing about the coverage. At 100 it is a candidate.
    uint64_t seq = c.nothing_examined ? 900 : 100;
    m.put(1, PHASE_POSTED, seq);
    fake.hold(1, PHASE_POSTED, seq);
    // The live floor is 0 and no install or rebuild mark is set, so nothing makes this absence
    // expected.
    if (c.unexpected_absence) m.put(2, PHASE_POSTED, seq);
    if (c.lookup_error) {
      m.put(3, PHASE_POSTED, seq);
      fake.fail(3);
    }
    LogCapture cap;
    SyncWatch syncs;
    prune(m.e(), live.e(), 500, 500);
    // When the file cannot be removed the latch in memory stays set too. Otherwise this process
    // would sample again while the next open, finding the file, would switch sampling off.
    EXPECT_EQ(live.e()->ckpt_prune->checkpoint_prune_sampling_off.load(), c.cleared ? 0 : 1);
    auto rearmed = cap.of("checkpoint_prune_sampling_rearmed");
    auto failed = cap.of("checkpoint_prune_latch_clear_failed");
    struct stat st;
    // lstat looks at the name itself, so the directory case counts as present like a plain file.
    bool present = lstat(path.c_str(), &st) == 0;
    if (c.cleared) {
      EXPECT_FALSE(present);
      ASSERT_EQ(rearmed.size(), 1u);
      EXPECT_EQ(rearmed[0].level, LOG_LEVEL_WARN);
      EXPECT_EQ(rearmed[0].message,
                "[checkpoint] a full-check prune found every identity below coverage 500 vouched for by the run "
                "tier: sampled verification is back on\n");
      // Holds for both cleared cases, so the directory is synced even when the file was gone
      // before the prune.
      EXPECT_EQ(applytest::g_dir_syncs.load(), 1) << "the removal is made durable";
    } else {
      EXPECT_TRUE(rearmed.empty());
      EXPECT_EQ(present, !c.file_missing);
    }
    if (c.file_is_directory) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, LOG_LEVEL_ERROR);
      // The comparison stops before the errno value, because unlinking a directory reports a
      // different error on different systems.
      std::string prefix =
          "[checkpoint] a full prune verified every identity below coverage 500, but the "
          "sampling-off latch " +
          path + " could not be removed (errno=";
      EXPECT_EQ(failed[0].message.compare(0, prefix.size(), prefix), 0) << failed[0].message;
      EXPECT_NE(failed[0].message.find("); sampling stays off\n"), std::string::npos) << failed[0].message;
    } else {
      EXPECT_TRUE(failed.empty());
    }
  }
}

// The engine open loads the latch from the data directory (no meta directory configured).
TEST(MirrorPruneLatch, TheOpenLoadsTheLatch) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "file present" : "no file");
    test_support::TempDir dir("prunelatch");
    std::string path = dir.path + "/" + CHECKPOINT_PRUNE_SAMPLING_OFF_FILE;
    // The file has to be in place before the engine opens, and the capture below is set up before
    // that as well, because the line is logged during the open.
    if (present) applytest::write_file(path, "");
    LogCapture cap;
    NodeConfig config = opentest::test_config(dir.path);
    opentest::EnginePtr e = opentest::open_engine(config);
    EXPECT_EQ(e->ckpt_prune->checkpoint_prune_sampling_off.load(), present ? 1 : 0);
    auto lines = cap.of("checkpoint_prune_sampling_latched");
    ASSERT_EQ(lines.size(), present ? 1u : 0u);
    if (present) {
      EXPECT_NE(lines[0].message.find("(" + path + ")"), std::string::npos) << lines[0].message;
    }
  }
}

// Opened engines: a live node on the run tier and a checkpoint mirror configured from it. The mirror's index holds
// what it replayed; the prune leaves in it what the floor did not retire and the live tier does not hold.
TEST(MirrorPrune, AnOpenedMirrorIsPrunedAgainstTheLiveRunTier) {
  waltest::quiet_logs();
  test_support::TempDir dir("prunelive");
  NodeConfig lc = opentest::test_config(dir.path);
  snprintf(lc.dedup_backend, sizeof lc.dedup_backend, "%s", "run");
  opentest::EnginePtr live = opentest::open_engine(lc);
  ASSERT_NE(live->dedup_store, nullptr);
  NodeConfig mc{};
  char mirror_path[CHECKPOINT_MIRROR_PATH_MAX];
  // The mirror's settings are derived from the open live engine, and the path filled in here is
  // the tree removed at the end of the test.
  ASSERT_EQ(checkpoint_mirror_config_from_live(live.get(), &mc, mirror_path, sizeof mirror_path), 0);
  opentest::EnginePtr mirror = opentest::open_engine(mc, nullptr, -1, /*mirror=*/true);
  ASSERT_EQ(mirror->mirror, 1u);
  ASSERT_NE(mirror->segments, nullptr);

  // 1..40 terminal at seq n, 41..45 still open; the tier holds the even ones of 11..40.
  PartitionIndex* index = &mirror->partition_index;
  std::vector<PartitionEntry> tier;
  for (uint64_t n = 1; n <= 45; ++n) {
    uint8_t id[32];
    id_of(n, id);
    uint8_t phase = n > 40 ? PHASE_PENDING : PHASE_POSTED;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    ASSERT_EQ(partition_insert(index, id, p, 0, phase, 1, n, 0, n, 0), 0);
    // The even identities from 12 to 40, 15 in all. The odd ones from 11 to 39, another 15, are
    // absent from the tier.
    if (n > 10 && n <= 40 && n % 2 == 0) {
      PartitionEntry e{};
      memcpy(e.id, id, 32);
      e.seq = n;
      e.phase = phase;
      e.state = PARTITION_SLOT_USED;
      tier.push_back(e);
    }
  }
  ASSERT_EQ(dedup_store_persist_uncovered(live->dedup_store, tier.data(), tier.size()), 0);
  // Set after the open and before the prune, which reads the mirror's floor. The floor prune has
  // to come first: 1 to 10 are not in the tier either, and would raise the withheld count from 15
  // to 25.
  mirror->segments->floor.store(10);  // the mirror's history retired 1..10

  LogCapture cap;
  PruneOut o = prune(mirror.get(), live.get(), 40, 40);
  EXPECT_EQ(o.floor_pruned, 10u);
  EXPECT_EQ(o.tier_pruned, 15u);
  EXPECT_EQ(o.withheld, 15u);
  EXPECT_EQ(engine_partition_live_total(mirror.get()), 20u) << "15 odd ones the tier lacks and 5 open";
  for (uint64_t n = 1; n <= 45; ++n) {
    uint8_t id[32];
    id_of(n, id);
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    // The same locked probe as in the Mirror fixture, written out because this mirror is a fully
    // opened engine.
    partition_lock(&index->slabs[p]);
    bool kept = partition_probe(index, id, p) != nullptr;
    partition_unlock(&index->slabs[p]);
    EXPECT_EQ(kept, n > 40 || (n > 10 && n % 2 == 1)) << n;
  }
  EXPECT_EQ(live->ckpt_prune->idem_floor_mirror_pruned_total.load(), 10u);
  EXPECT_EQ(mirror->ckpt_prune->idem_floor_mirror_pruned_total.load(), 0u) << "the counters are the live engine's";
  EXPECT_EQ(cap.of("checkpoint_pidx_prune_withheld_unexpected").size(), 1u);
  // The mirror is shut down before its directory tree is removed, so no open engine is still using
  // the files.
  mirror.reset();
  EXPECT_EQ(checkpoint_mirror_remove_tree(mirror_path), 0);
}

}  // namespace
