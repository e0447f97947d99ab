// Consistency check: a small engine (accounts, partition index, hot ring, pending-hold index) is clean; each
// planted fault of each step is found and named as the first violation; the orphan scan and its two-scan periodic
// confirmation.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_check.h"
#include "engine_test_support.h"

namespace {

using enginetest::EngineFixture;

constexpr uint32_t RING_SLOTS = 16;

// Identity whose partition (first 12 bits masked) is `partition`, distinct per n.
void make_id(uint8_t id[32], uint32_t partition, uint32_t n) {
  memset(id, 0, 32);
  // The first 12 bits hold the partition, high bits first: partition 3 gives bytes 0x00 0x30,
  // which read back as 0x003. A partition of 4096 or more would lose its upper bits in these
  // casts.
  id[0] = uint8_t(partition >> 4);
  id[1] = uint8_t(partition << 4);
  put_u32le(id + 4, n);
  id[20] = uint8_t(n * 37);
}

// Baseline that the tests disturb: four partitions, an empty pending-hold index, a 16-slot hot
// ring with one live slot, accounts 1 and 2, and three posted identities in partition 0. The exact
// counts asserted in the clean-engine test come from this setup, so a change here must be matched
// there.
struct CheckEngine {
  EngineFixture fx;
  std::vector<HotRingSlot> ring = std::vector<HotRingSlot>(RING_SLOTS);
  CheckEngine() {
    LedgerEngine* e = fx.e();
    EXPECT_EQ(partition_index_init(&e->partition_index, nullptr, 4, 64), 0);
    EXPECT_EQ(pc_index_init(e), 0);
    e->config.hot_ring_slots = RING_SLOTS;
    for (HotRingSlot& s : ring)
      memset(static_cast<void*>(&s), 0, sizeof(s));
    // The engine works on the vector's own storage, so a test that writes ring[7].state changes
    // what the check reads. The vector must not be resized after this call.
    EXPECT_EQ(engine_hot_ring_attach(e, ring.data(), RING_SLOTS, 0), 0);
    EXPECT_EQ(enginetest::apply_create(e, enginetest::create_req(1, 1)), OK);
    EXPECT_EQ(enginetest::apply_create(e, enginetest::create_req(2, 1)), OK);
    for (uint32_t n = 1; n <= 3; n++)
      insert(0, n, PHASE_POSTED, 0, 0, 10 + n);
    // The slot is filled by hand, without going through the engine. Its phase and partition must
    // be valid too, because the check tests both on a live slot.
    ring[3].state = HOT_RING_LIVE;
    ring[3].phase = PHASE_POSTED;
    ring[3].partition = 0;
  }
  // This body runs before the members are destroyed, so both indexes are released while the engine
  // still exists. The lookup hook is a global and would otherwise stay set for the next test.
  ~CheckEngine() {
    g_check_pending_hold_lookup = nullptr;
    pc_index_free(fx.e());
    partition_index_destroy(&fx.e()->partition_index);
  }
  LedgerEngine* e() { return fx.e(); }
  // Phase comes before status here, while partition_insert takes status first. The partition
  // number indexes the slab array directly, so it must stay below 4, and the slab lock is held
  // around the insert.
  void insert(uint32_t partition, uint32_t n, uint8_t phase, uint8_t status, uint64_t deadline, uint64_t seq) {
    uint8_t id[32];
    make_id(id, partition, n);
    PartitionSlab* slab = &e()->partition_index.slabs[partition];
    partition_lock(slab);
    EXPECT_EQ(partition_insert(&e()->partition_index, id, partition, status, phase, 1, n, deadline, seq, 0), 0);
    partition_unlock(slab);
  }
  // An open hold for the identity (partition, n), recorded under `partition`.
  void hold(uint32_t partition, uint32_t n) {
    uint8_t id[32];
    make_id(id, partition, n);
    uint8_t debit[16] = {1}, credit[16] = {2};
    // The partition number is handed over as it is: hold(4, 50) is accepted although the index has
    // partitions 0 to 3, which is how the out-of-range case gets its fault in.
    EXPECT_EQ(pc_put(e(), debit, credit, 1, id, 1, 840, 10, 0, "h", 1, partition, 0), OK);
  }
  // The first open hold, to plant a fault in.
  PendingCacheEntry* first_hold() {
    pc_lock(e());
    // Position 0 is the sole hold when a case has put exactly one, as the baseline has none. The
    // const is cast away so that the case can write into the stored entry itself.
    PendingCacheEntry* h = const_cast<PendingCacheEntry*>(pc_live_at_locked(e(), 0));
    pc_unlock(e());
    return h;
  }
  // Returns the stored record, not a copy, so writes through it reach what the check reads. The
  // key must match the one created in the constructor, where ids 1 and 2 are made.
  AccountRecord* account(uint64_t id) {
    AccountKey k = enginetest::key_of(id, 1);
    AccountSlab* slab = ledger_account_slab_at(&e()->accounts, ledger_account_slab_id(&e()->accounts, &k));
    return ledger_account_slab_find_exact(slab, &k);
  }
  AccountSlab* slab_of(uint64_t id) {
    AccountKey k = enginetest::key_of(id, 1);
    return ledger_account_slab_at(&e()->accounts, ledger_account_slab_id(&e()->accounts, &k));
  }
  // An undo step calls this again after its fault raised `used` by one; the counter is then still
  // non-zero, so the search lands on the same sprig.
  PartitionSprig* first_used_sprig(uint32_t partition) {
    PartitionSlab* slab = &e()->partition_index.slabs[partition];
    for (uint32_t s = 0; s < slab->sprig_count; s++) {
      if (slab->sprigs[s].used != 0) return &slab->sprigs[s];
    }
    return nullptr;
  }
  PartitionEntry* first_live(uint32_t partition) {
    PartitionSprig* sprig = first_used_sprig(partition);
    for (uint32_t i = 0; sprig != nullptr && i < sprig->slots; i++) {
      if (sprig->table[i].state == PARTITION_SLOT_USED) return &sprig->table[i];
    }
    return nullptr;
  }
};

TEST(ConsistencyCheck, CleanEngineIsConsistentAndCounted) {
  CheckEngine ce;
  ConsistencyReport r;
  // Filled with junk first, so a counter the check failed to set would show as a huge number
  // instead of passing for zero.
  memset(&r, 0xAB, sizeof(r));
  ASSERT_EQ(ledger_engine_check_consistency(ce.e(), &r), OK) << r.first_violation;
  EXPECT_EQ(r.violations, 0u);
  EXPECT_STREQ(r.first_violation, "");
  EXPECT_EQ(r.account_slabs_checked, 4u);
  EXPECT_EQ(r.accounts_checked, 2u);
  EXPECT_EQ(r.partitions_checked, 4u);
  EXPECT_EQ(r.partition_live_entries, 3u);
  EXPECT_EQ(r.partition_tombstones, 0u);
  EXPECT_GE(r.partition_entries_checked, 4u * 64u);
  EXPECT_EQ(r.hot_ring_slots_checked, RING_SLOTS);
  EXPECT_EQ(r.hot_ring_live_entries, 1u);
  EXPECT_EQ(r.pending_index_slots, 65536u);
  EXPECT_EQ(r.pending_index_live_entries, 0u);
  EXPECT_EQ(ledger_engine_is_consistent(ce.e()), 1);
  // Open holds are counted and cross-checked.
  ce.hold(1, 40);
  // Neither identity has an entry in the partition index, and the check still passes: a hold
  // without such an entry is not a violation.
  ce.hold(3, 41);
  ASSERT_EQ(ledger_engine_check_consistency(ce.e(), &r), OK) << r.first_violation;
  EXPECT_EQ(r.pending_index_live_entries, 2u);
  EXPECT_EQ(r.pending_holds_cross_checked, 2u);
  // A tombstone is counted as one, not as a fault.
  uint8_t id[32];
  make_id(id, 0, 2);
  PartitionSlab* slab = &ce.e()->partition_index.slabs[0];
  partition_lock(slab);
  ASSERT_EQ(partition_tombstone(&ce.e()->partition_index, id, 0), 0);
  partition_unlock(slab);
  ASSERT_EQ(ledger_engine_check_consistency(ce.e(), &r), OK) << r.first_violation;
  EXPECT_EQ(r.partition_live_entries, 2u);
  EXPECT_EQ(r.partition_tombstones, 1u);
}

TEST(ConsistencyCheck, NullEngineAndNullReport) {
  ConsistencyReport r;
  // The report is not initialised here, so the next two lines also show that the null-engine path
  // fills it in.
  EXPECT_EQ(ledger_engine_check_consistency(nullptr, &r), ERR_INVARIANT_VIOLATED);
  EXPECT_EQ(r.violations, 1u);
  EXPECT_STREQ(r.first_violation, "engine is null");
  EXPECT_EQ(ledger_engine_check_consistency(nullptr, nullptr), ERR_INVARIANT_VIOLATED);
  EXPECT_EQ(ledger_engine_is_consistent(nullptr), 0);
  ledger_consistency_report_init(nullptr);
}

// A row of the fault table: plant damages a fresh engine, the check must name `first` as its first
// violation, and undo then runs before the engine is torn down.
struct PlantedFault {
  const char* name;
  std::function<void(CheckEngine&)> plant;
  const char* first;
  // A lower bound, because one fault can break several rules at once.
  uint32_t min_violations;
  std::function<void(CheckEngine&)> undo;  // puts back what the teardown walks
};

TEST(ConsistencyCheck, EachPlantedFaultIsNamedFirst) {
  auto nothing = [](CheckEngine&) {};
  std::vector<PlantedFault> cases = {
      {"partition_count not a power of two", [](CheckEngine& c) { c.e()->config.partition_count = 6; },
       "partition_count must be a non-zero power of two", 3, nothing},
      {"max_accounts zero", [](CheckEngine& c) { c.e()->config.max_accounts = 0; }, "max_accounts must be non-zero", 2,
       nothing},
      {"hot ring size differs from config", [](CheckEngine& c) { c.e()->config.hot_ring_slots = 32; },
       "hot ring slot_count does not match config", 1, nothing},
      {"engine halted", [](CheckEngine& c) { ledger_halt(c.e(), 1, "test"); }, "engine is halted", 1, nothing},
      {"negative counter",
       [](CheckEngine& c) { acct_put_u64(c.account(1), AccountRecord::DEBITS_PENDING, uint64_t(-5)); },
       "account cumulative/pending counters must be non-negative", 1, nothing},
      {"limits crossed",
       [](CheckEngine& c) {
         // With a low limit of 60 above a high limit of 50, no balance can satisfy both, so the
         // balance rule fails as well and the row expects at least two violations.
         acct_put_u64(c.account(1), AccountRecord::LIMIT_LOW, 60);
         acct_put_u64(c.account(1), AccountRecord::LIMIT_HIGH, 50);
       },
       "account limit_low exceeds limit_high", 2, nothing},
      {"balance above limit",
       [](CheckEngine& c) {
         acct_put_u64(c.account(2), AccountRecord::CREDITS_POSTED, 100);
         acct_put_u64(c.account(2), AccountRecord::LIMIT_HIGH, 50);
       },
       "account effective balance is outside configured limits", 1, nothing},
      {"balance near 2^63 does not wrap",
       [](CheckEngine& c) {
         // In signed 64-bit arithmetic the two credits would add up to 2^64 - 2, which wraps to -2
         // and slips under the high limit. The expected violation holds the check to a sum that
         // does not wrap.
         acct_put_u64(c.account(2), AccountRecord::CREDITS_POSTED, uint64_t(INT64_MAX));
         acct_put_u64(c.account(2), AccountRecord::CREDITS_PENDING, uint64_t(INT64_MAX));
         acct_put_u64(c.account(2), AccountRecord::LIMIT_HIGH, uint64_t(INT64_MAX));
       },
       "account effective balance is outside configured limits", 1, nothing},
      {"slab count above capacity",
       [](CheckEngine& c) {
         AccountSlab* s = c.slab_of(1);
         s->capacity = s->count - 1;
       },
       "account slab count exceeds capacity", 1, nothing},
      {"directory total off", [](CheckEngine& c) { c.e()->accounts.live_count.fetch_add(1); },
       "account directory total does not equal slab live count", 1, nothing},
      {"partition slab live count off", [](CheckEngine& c) { c.e()->partition_index.slabs[0].live.fetch_add(1); },
       "partition slab live_count does not match live entries", 1,
       [](CheckEngine& c) { c.e()->partition_index.slabs[0].live.fetch_sub(1); }},
      {"sprig live count off", [](CheckEngine& c) { c.first_used_sprig(0)->used += 1; },
       "partition sprig live_count does not match live entries", 1,
       [](CheckEngine& c) { c.first_used_sprig(0)->used -= 1; }},
      {"sprig tombstone count off", [](CheckEngine& c) { c.first_used_sprig(0)->tombstones += 1; },
       "partition sprig tombstone_count does not match tombstone entries", 1,
       [](CheckEngine& c) { c.first_used_sprig(0)->tombstones -= 1; }},
      {"entry state invalid", [](CheckEngine& c) { c.e()->partition_index.slabs[1].sprigs[0].table[5].state = 7; },
       "partition entry has invalid state", 1,
       [](CheckEngine& c) { c.e()->partition_index.slabs[1].sprigs[0].table[5].state = 0; }},
      {"live entry phase invalid", [](CheckEngine& c) { c.first_live(0)->phase = 9; },
       "live partition entry has invalid phase", 1, nothing},
      {"slab slot count off", [](CheckEngine& c) { c.e()->partition_index.slabs[2].total_slots += 1; },
       "partition slab slot_count does not match sprig slots", 1,
       [](CheckEngine& c) { c.e()->partition_index.slabs[2].total_slots -= 1; }},
      {"hot ring state invalid", [](CheckEngine& c) { c.ring[7].state = 3; }, "hot ring entry has invalid state", 1,
       nothing},
      {"hot ring live phase invalid", [](CheckEngine& c) { c.ring[3].phase = 7; },
       "live hot ring entry has invalid phase", 1, nothing},
      {"hot ring partition out of range", [](CheckEngine& c) { c.ring[3].partition = 4; },
       "hot ring partition_id is out of range", 1, nothing},
      {"hold index self-check fails", [](CheckEngine& c) { c.e()->pending.presence[9].fetch_add(1); },
       "pc presence count != live holds in its bucket", 1, nothing},
      {"hold transaction id too long",
       [](CheckEngine& c) {
         c.hold(0, 50);
         c.first_hold()->txn_id_len = 37;
       },
       "pc_cache txn_id_len exceeds max", 1, nothing},
      {"hold with three legs",
       [](CheckEngine& c) {
         c.hold(0, 50);
         c.first_hold()->leg_count = 3;
       },
       "pc_cache leg_count exceeds supported max", 1, nothing},
      {"hold partition out of range", [](CheckEngine& c) { c.hold(4, 50); }, "pc_cache partition_id is out of range", 1,
       nothing},
      {"hold names an unbuilt partition slab",
       [](CheckEngine& c) {
         c.hold(2, 50);
         PartitionSlab* s = &c.e()->partition_index.slabs[2];
         // Both counts go to zero together. If total_slots kept its value, the slot-count rule
         // would fail too and could be named first in place of the one under test. The sprig array
         // itself stays in place for undo.
         s->sprig_count = 0;
         s->total_slots = 0;
       },
       "pc_cache LIVE entry references an uninitialized partition slab", 1,
       [](CheckEngine& c) {
         PartitionSlab* s = &c.e()->partition_index.slabs[2];
         s->sprig_count = 1;
         s->total_slots = s->sprigs[0].slots;
       }},
      {"hot ring names an unbuilt partition slab",
       [](CheckEngine& c) {
         PartitionSlab* s = &c.e()->partition_index.slabs[2];
         s->sprig_count = 0;
         s->total_slots = 0;
         c.ring[3].partition = 2;
       },
       "hot ring LIVE entry references an uninitialized partition slab", 1,
       [](CheckEngine& c) {
         PartitionSlab* s = &c.e()->partition_index.slabs[2];
         s->sprig_count = 1;
         s->total_slots = s->sprigs[0].slots;
       }},
  };
  for (const PlantedFault& f : cases) {
    SCOPED_TRACE(f.name);
    // A new engine for each row, so faults do not add up and each expected text is judged alone.
    CheckEngine ce;
    // Slab 2 must be a one-sprig slab for the unbuilt-slab case to put it back.
    ASSERT_EQ(ce.e()->partition_index.slabs[2].sprig_count, 1u);
    f.plant(ce);
    ConsistencyReport r;
    // A failed EXPECT lets the row go on to undo. An ASSERT would return from the test here and
    // leave the destructor to run on a damaged engine.
    EXPECT_EQ(ledger_engine_check_consistency(ce.e(), &r), ERR_INVARIANT_VIOLATED);
    EXPECT_STREQ(r.first_violation, f.first);
    EXPECT_GE(r.violations, f.min_violations);
    EXPECT_EQ(ledger_engine_is_consistent(ce.e()), 0);
    f.undo(ce);
  }
}

// Answers "no hold" for every identity: the pending-hold index has nothing open.
int no_hold(LedgerEngine*, const uint8_t*) { return 0; }

TEST(ConsistencyCheck, OrphanIsPendingWithoutStatusDeadlineOrHold) {
  struct Case {
    const char* name;
    uint8_t status;
    uint64_t deadline;
    bool hold;
    uint64_t orphans;
  };
  // The first row meets all the conditions of an orphan; each other row changes one of them, and
  // that one is enough to clear the entry.
  const Case cases[] = {
      {"no deadline, no status, no hold", 0, 0, false, 1},
      {"a hold deadline", 0, 5000, false, 0},
      {"another status byte", 3, 0, false, 0},
      {"a hold behind it", 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckEngine ce;
    ce.insert(3, 77, PHASE_PENDING, c.status, c.deadline, 42);
    if (c.hold) ce.hold(3, 77);  // the pending-hold index itself answers
    OrphanPending first;
    EXPECT_EQ(engine_orphan_pending_scan(ce.e(), &first), c.orphans);
    ConsistencyReport r;
    EXPECT_EQ(ledger_engine_check_consistency(ce.e(), &r), c.orphans != 0 ? ERR_INVARIANT_VIOLATED : OK);
    if (c.orphans != 0) {
      uint8_t id[32];
      make_id(id, 3, 77);
      EXPECT_EQ(memcmp(first.id, id, 32), 0);
      EXPECT_EQ(first.seq, 42u);
      EXPECT_STREQ(r.first_violation,
                   "PENDING idempotency entry with no hold deadline and no pending-cache hold (orphan: a resolved "
                   "transfer set back)");
    }
  }
}

TEST(ConsistencyCheck, PeriodicCheckConfirmsOnlyAnOrphanSeenTwice) {
  CheckEngine ce;
  g_check_pending_hold_lookup = no_hold;
  ce.insert(1, 5, PHASE_PENDING, 0, 0, 30);
  // No ledger lets reservations expire: nothing to look for.
  EXPECT_EQ(engine_orphan_pending_check(ce.e(), "test"), 0u);
  EXPECT_EQ(engine_orphan_pending_check(ce.e(), "test"), 0u);
  LedgerRecord rec{};
  rec.currency = 840;
  rec.active = 1;
  // A non-zero time to live on an active ledger turns the search on. The two calls above left no
  // sighting behind, since the next one still counts as the first.
  rec.reserve_ttl_ns = 1000000;
  uint32_t ledger_id = 0;
  ASSERT_EQ(ledger_directory_create(&ce.e()->ledgers, &rec, &ledger_id), OK);
  EXPECT_EQ(engine_orphan_pending_check(ce.e(), "test"), 0u) << "a first sighting is not confirmed";
  EXPECT_EQ(engine_orphan_pending_check(ce.e(), "test"), 1u);
  EXPECT_EQ(ce.e()->orphans.reported_total.load(), 1u);
  // The same identity at another seq is a new sighting.
  ce.first_live(1)->seq = 31;
  // Confirmation needs the same id and the same seq in two checks in a row: moving the entry from
  // seq 30 to 31 drops the earlier sighting, and the result goes 0, then 1 again. A null second
  // argument is accepted.
  EXPECT_EQ(engine_orphan_pending_check(ce.e(), nullptr), 0u);
  EXPECT_EQ(engine_orphan_pending_check(ce.e(), nullptr), 1u);
  // Resolved: gone from the next check.
  ce.first_live(1)->phase = PHASE_POSTED;
  EXPECT_EQ(engine_orphan_pending_check(ce.e(), nullptr), 0u);
  engine_orphan_pending_free(ce.e());
  EXPECT_EQ(ce.e()->orphans.previous, nullptr);
}

}  // namespace
