// The engine metrics record: its slot layout as the daemon reads it, an absent engine, and the counters that
// exist today (WAL, partition index, arena, watchdog, process, clock skew, halt, open-hold ages) moving with their
// events.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine_wal_test_support.h"
#include "foundation/ledger_arena.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_watchdog.h"
#include "store/ledger_partition_index.h"
#include "support/node_api.h"
#include "wal/wal_test_support.h"

namespace {

// Views the record as a flat array of 64-bit slots, so slot n is the eight bytes at offset 8 * n.
// The layout checks below depend on this view, and callers must keep the index under
// ENGINE_METRICS_SLOTS.
const uint64_t* slots_of(const EngineMetrics& m) { return reinterpret_cast<const uint64_t*>(&m); }

// Takes one snapshot into its own heap record, so a test can hold a "before" and an "after" side
// by side. The record spans thousands of slots, tens of kilobytes, which is why it is not a local.
// A null engine is accepted.
std::unique_ptr<EngineMetrics> gather(LedgerEngine* engine) {
  auto m = std::make_unique<EngineMetrics>();
  memset(m.get(), 0xAB, sizeof(*m));  // anything the gather leaves unset would show
  engine_get_metrics(engine, m.get());
  return m;
}

// Because gather fills the record with 0xAB first, a zero here proves that the slot was written,
// not merely left alone.
TEST(EngineMetrics, AbsentEngineYieldsAnAllZeroRecord) {
  auto m = gather(nullptr);
  const uint64_t* s = slots_of(*m);
  for (size_t i = 0; i < ENGINE_METRICS_SLOTS; i++) ASSERT_EQ(s[i], 0u) << "slot " << i;
}

// Each named field lands in the slot (and the part of the slot) the published key is read from.
TEST(EngineMetrics, FieldsSitInTheirSlots) {
  struct Case {
    const char* name;
    void (*set)(EngineMetrics*);
    size_t slot;
    // The whole slot is compared, so fields narrower than 64 bits also show their position inside
    // it. dedup_total_runs shares slot 161 with dedup_worst_shard and sits in the upper half, so 7
    // reads as 7 << 32. wal_chain_mode is the second byte of slot 275, so 2 reads as 0x200. Both
    // values assume a little-endian machine.
    uint64_t slot_value;
  } cases[] = {
      {"transfers_total", [](EngineMetrics* m) { m->transfers_total = 7; }, 0, 7},
      {"duplicates_total", [](EngineMetrics* m) { m->duplicates_total = 7; }, 22, 7},
      {"wal_reclaim_capped_by", [](EngineMetrics* m) { m->wal_reclaim_capped_by = 7; }, 33, 7},
      {"census ready", [](EngineMetrics* m) { m->census.counts_ready = 1; }, 63, 1},
      {"census hlc", [](EngineMetrics* m) { m->census.oldest_commit_hlc = 7; }, 75, 7},
      {"census last recount", [](EngineMetrics* m) { m->census.last_unix_ms = 7; }, 86, 7},
      {"process_rss_bytes", [](EngineMetrics* m) { m->process_rss_bytes = 7; }, 147, 7},
      {"dedup_worst_shard", [](EngineMetrics* m) { m->dedup_worst_shard = 7; }, 161, 7},
      {"dedup_total_runs", [](EngineMetrics* m) { m->dedup_total_runs = 7; }, 161, uint64_t(7) << 32},
      {"dedup_shard_count", [](EngineMetrics* m) { m->dedup_shard_count = 7; }, 162, 7},
      {"engine_halted", [](EngineMetrics* m) { m->engine_halted = 1; }, 202, 1},
      {"wal_chain_seq", [](EngineMetrics* m) { m->wal_chain_seq = 7; }, 270, 7},
      {"wal_chain_head[0]", [](EngineMetrics* m) { m->wal_chain_head[0] = 7; }, 271, 7},
      {"wal_chain_valid", [](EngineMetrics* m) { m->wal_chain_valid = 1; }, 275, 1},
      {"wal_chain_mode", [](EngineMetrics* m) { m->wal_chain_mode = 2; }, 275, 0x200},
      {"current_batch_seq", [](EngineMetrics* m) { m->current_batch_seq = 7; }, 289, 7},
      {"arena_virtual_bytes", [](EngineMetrics* m) { m->arena_virtual_bytes = 7; }, 314, 7},
      {"wal.appends", [](EngineMetrics* m) { m->wal.appends = 7; }, 315, 7},
      {"cluster first slot", [](EngineMetrics* m) { m->cluster.node_id = 7; }, 470, 7},
      {"cluster leader_id", [](EngineMetrics* m) { m->cluster.leader_id = 7; }, 471, 7},
      {"cluster commit_index", [](EngineMetrics* m) { m->cluster.commit_index = 7; }, 472, 7},
      {"cluster peer_count", [](EngineMetrics* m) { m->cluster.peer_count = 7; }, 8730, 7},
      {"peer_hlc_skew_ms_max", [](EngineMetrics* m) { m->peer_hlc_skew_ms_max = 7; }, 8731, 7},
      {"watchdog_alerts_total", [](EngineMetrics* m) { m->watchdog_alerts_total = 7; }, 8734, 7},
      {"jwks_credential_age_seconds", [](EngineMetrics* m) { m->jwks_credential_age_seconds = 7; }, 8741, 7},
  };
  auto m = std::make_unique<EngineMetrics>();
  for (const Case& c : cases) {
    // Without this reset the field set by the previous case would still be there and break the
    // count of nonzero slots.
    memset(m.get(), 0, sizeof(*m));
    c.set(m.get());
    const uint64_t* s = slots_of(*m);
    EXPECT_EQ(s[c.slot], c.slot_value) << c.name;
    // Exactly one slot may change, which catches a field that straddles two slots. Each case must
    // therefore store a nonzero value.
    size_t nonzero = 0;
    for (size_t i = 0; i < ENGINE_METRICS_SLOTS; i++) nonzero += s[i] != 0;
    EXPECT_EQ(nonzero, 1u) << c.name;
  }
}

// An engine with an arena, a partition index and an open WAL, as the open leaves them.
struct MetricsEngine {
  // Member order matters: the directory is declared first, so it is built before the engine that
  // takes its path and is destroyed last.
  waltest::TempDir dir;
  std::unique_ptr<LedgerEngine> engine = walengine::make_engine(dir.path);
  waltest::WalPtr wal;
  std::vector<uint8_t> partition_memory;
  MetricsEngine() {
    waltest::quiet_logs();
    EXPECT_EQ(arena_init(&engine->arena, 8u << 20, 1u << 20, 90), 0);
    // Room for 4 sub-tables of 64 entries, sized before the index is given the pointer. The vector
    // must not be resized while the index is in use.
    partition_memory.resize(size_t(4) * 64 * sizeof(PartitionEntry));
    EXPECT_EQ(partition_index_init(&engine->partition_index, partition_memory.data(), 4, 64), 0);
    wal = walengine::open_wal(engine.get());
    engine->wal = wal.get();
    // The flag is raised after the pointer is set, so a thread that reads 1 also finds the WAL
    // pointer in place.
    engine->wal_opened.store(1);
  }
  // Undoes the setup in reverse: the flag drops and the pointer is cleared before the WAL is
  // freed, and the index is destroyed while its memory still exists.
  ~MetricsEngine() {
    engine->wal_opened.store(0);
    engine->wal = nullptr;
    wal.reset();
    partition_index_destroy(&engine->partition_index);
    arena_destroy(&engine->arena);
  }
};

TEST(EngineMetrics, WalPartitionArenaHaltAndClockCountersMove) {
  MetricsEngine f;
  LedgerEngine* e = f.engine.get();
  auto before = gather(e);
  EXPECT_EQ(before->idem_live_entries, 0u);
  EXPECT_EQ(before->engine_halted, 0u);
  EXPECT_EQ(before->arena_virtual_bytes, 8u << 20);
  EXPECT_GE(before->arena_committed_bytes, 1u << 20);
  EXPECT_GT(before->process_rss_bytes, 0u);
  EXPECT_GE(before->process_vsz_bytes, before->process_rss_bytes);
  EXPECT_GT(before->process_cpu_user_ns + before->process_cpu_sys_ns, 0u);
  // Counts the table's capacity, 4 * 64 = 256 slots, which is there before any entry is inserted.
  EXPECT_GE(before->idem_slab_slots_allocated, 4u * 64);

  // Partition index: entries in, live counts and the fullest sub-table follow.
  for (uint32_t i = 0; i < 20; i++) {
    uint8_t id[32] = {};
    // Gives each of the 20 ids a distinct, nonzero first byte, so none is taken for a duplicate.
    id[0] = uint8_t(i + 1);
    id[1] = 0x5A;
    // Partition i % 4 spreads 20 entries evenly, 5 to each sub-table, which is the
    // partition_worst_live expected below.
    ASSERT_EQ(partition_insert(&e->partition_index, id, i % 4, 0, PHASE_POSTED, 0, 0, 0, 100 + i, 0), 0);
  }
  // WAL: two appended frames move the append counters, the lane-0 seqs and the chain.
  waltest::append(f.wal.get(), 0, 64, 1);
  waltest::append(f.wal.get(), 0, 64, 2);
  // Clock skew (observed only with peers configured) and halt.
  e->config.peer_count = 1;
  // The peer's stamp is ten minutes ahead of the local wall clock. The check below accepts 590000
  // ms, as the skew shrinks by whatever time passes before it is observed.
  engine_hlc_observe_peer(e, 2, ledger_hlc_encode(ledger_wall_now_ms() + 600000, 0));
  ledger_halt(e, ERR_INVARIANT_VIOLATED, "metrics test halt");

  auto after = gather(e);
  EXPECT_EQ(after->idem_live_entries, 20u);
  EXPECT_EQ(after->dedup_resident_live, 20u);
  EXPECT_EQ(after->partition_worst_live, 5u);
  EXPECT_GE(after->partition_worst_capacity, after->partition_worst_used);
  // Compared with the earlier snapshot, so records written while opening the WAL do not matter.
  EXPECT_EQ(after->wal.appends, before->wal.appends + 2);
  EXPECT_EQ(after->wal_lane0_durable_seq, before->wal_lane0_durable_seq + 2);
  EXPECT_EQ(after->wal_lane0_assigned_seq, after->wal.lane0_assigned_seq);
  uint64_t chain_seq = 0;
  uint8_t head[32];
  // The expected head comes from the WAL itself, with no append since the snapshot. If the WAL has
  // no head to give, the record must mark its own as invalid.
  if (wal_chain_head(f.wal.get(), 0, &chain_seq, head) == 0) {
    EXPECT_EQ(after->wal_chain_valid, 1u);
    EXPECT_EQ(after->wal_chain_seq, chain_seq);
    EXPECT_EQ(memcmp(after->wal_chain_head, head, 32), 0);
  } else {
    EXPECT_EQ(after->wal_chain_valid, 0u);
  }
  EXPECT_GE(after->peer_hlc_skew_ms_max, 590000u);
  EXPECT_GE(after->peer_hlc_skew_warnings_total, 1u);
  EXPECT_EQ(after->engine_halted, 1u);
  // Subsystems that have not landed read zero.
  EXPECT_EQ(after->transfers_total, 0u);
  EXPECT_EQ(after->census.counts_ready, 0u);
  // Setting config.peer_count to 1 above turns on skew observation but does not fill the cluster
  // section.
  EXPECT_EQ(after->cluster.peer_count, 0u);
}

// Slots 2-3: the open holds' ages against pending_reserve_alert_age_ns, at the wall clock.
TEST(EngineMetrics, OpenHoldAgesAgainstTheAlertAge) {
  waltest::TempDir dir;
  auto engine = walengine::make_engine(dir.path);
  LedgerEngine* e = engine.get();
  ASSERT_EQ(pc_index_init(e), 0);
  // The ULL suffix is needed: 60 * 1000000000 overflows a 32-bit int.
  e->config.pending_reserve_alert_age_ns = 60ULL * 1000000000;  // a minute
  auto none = gather(e);
  EXPECT_EQ(none->pending_reserve_oldest_age_ns, 0u);
  EXPECT_EQ(none->pending_reserve_over_threshold, 0u);
  // Read once, so all three holds are aged from the same instant.
  uint64_t now_ms = ledger_wall_now_ms();
  // An hour, two minutes and zero: against the one-minute alert age, the first two count as over.
  const uint64_t opened_ago_ms[] = {3600000, 120000, 0};
  for (uint8_t i = 0; i < 3; i++) {
    uint8_t id[32] = {uint8_t(i + 1)}, debit[16] = {1}, credit[16] = {2};
    ASSERT_EQ(pc_put(e, debit, credit, 1, id, 1, 840, 5, 0, "h", 1, 0, ledger_hlc_encode(now_ms - opened_ago_ms[i], 0)),
              OK);
  }
  auto m = gather(e);
  EXPECT_EQ(m->pending_reserve_over_threshold, 2u);
  // The snapshot is taken after now_ms, so the age can only be an hour or slightly more. The
  // two-hour ceiling tolerates a slow run but rejects a wrong unit or epoch.
  EXPECT_GE(m->pending_reserve_oldest_age_ns, 3600000ULL * 1000000);
  EXPECT_LT(m->pending_reserve_oldest_age_ns, 2 * 3600000ULL * 1000000);
  pc_index_free(e);
}

// Holds carry HLC (wall) stamps while the cluster clock counts from boot: the age must be taken against wall time,
// or an open hold would never age. A virtual clock far from its wall time shows the difference.
TEST(EngineMetrics, OpenHoldsAgeByWallTimeNotTheClusterClock) {
  waltest::TempDir dir;
  auto engine = walengine::make_engine(dir.path);
  LedgerEngine* e = engine.get();
  ASSERT_EQ(pc_index_init(e), 0);
  e->config.pending_reserve_alert_age_ns = 60ULL * 1000000000;  // a minute
  VirtualClock clock;
  ledger_clock_init(&clock);
  ledger_clock_set_ms(&clock, 1000);  // a second after boot
  ledger_clock_set_wall_offset_ms(&clock, 1700000000000LL);
  ledger_clock_use_virtual(&clock, 1);
  // The clock is fully set before it is bound to this thread, and the HLC is seeded only
  // afterwards, so that the hold's stamp comes from virtual time.
  ledger_clock_bind_thread(&clock);
  engine_hlc_seed(e);
  uint8_t id[32] = {7}, debit[16] = {1}, credit[16] = {2};
  ASSERT_EQ(pc_put(e, debit, credit, 1, id, 1, 840, 5, 0, "h", 1, 0, engine_hlc_now(e)), OK);
  // Advances accumulate: 0, 30000, 90000, then 120000 ms of age, crossing the 60000 ms alert age
  // at the third step. By the end the cluster clock reads only 121000 ms, far below a stamp near
  // 1700000001000, so an age taken from it could not match.
  struct Step {
    uint64_t advance_ms, age_ms, over;
  } steps[] = {{0, 0, 0}, {30000, 30000, 0}, {60000, 90000, 1}, {30000, 120000, 1}};
  for (const Step& s : steps) {
    ledger_clock_advance_ms(&clock, s.advance_ms);
    SCOPED_TRACE(testing::Message() << "cluster clock " << ledger_now_ms());
    auto m = gather(e);
    // Exact equality works because virtual time moves only through the advance above.
    EXPECT_EQ(m->pending_reserve_oldest_age_ns, s.age_ms * 1000000);
    EXPECT_EQ(m->pending_reserve_over_threshold, s.over);
  }
  // The clock is a local, so the thread must let go of it before the test returns.
  ledger_clock_unbind_thread();
  pc_index_free(e);
}

// Atomic because the watchdog's thread may read it while the test moves it forward.
std::atomic<uint64_t> g_fake_mono_ms{5000000};
uint64_t fake_mono_ms(void) { return g_fake_mono_ms.load(); }
// Derived from the same counter, so wall and monotonic time jump together.
uint64_t fake_wall_ms(void) { return 1700000000000ULL + g_fake_mono_ms.load(); }

TEST(EngineMetrics, WatchdogAlertsReachTheRecord) {
  waltest::TempDir dir;
  auto engine = walengine::make_engine(dir.path);
  waltest::quiet_logs();
  // Installed before registering, so the slot's first timestamp is already in fake time.
  ledger_watchdog_test_set_clocks(fake_mono_ms, fake_wall_ms);
  int slot = ledger_watchdog_register("metrics-test");
  ASSERT_GE(slot, 0);
  // The watchdog is not tied to this engine, so alerts raised earlier in the process may already
  // be counted; only an increase matters.
  uint64_t before = gather(engine.get())->watchdog_alerts_total;
  ASSERT_EQ(ledger_watchdog_start(10, 1000), 0);
  g_fake_mono_ms += 60000;  // the registered thread has not ticked for a minute
  bool alerted = false;
  // The alert is raised in the background, so the record is polled. The limit uses the real steady
  // clock, since the fake one stands still and would never expire.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!alerted && std::chrono::steady_clock::now() < deadline) {
    alerted = gather(engine.get())->watchdog_alerts_total > before;
    if (!alerted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The watchdog stops first, so it is no longer running when its slot is released and the clock
  // functions are reset.
  ledger_watchdog_stop();
  ledger_watchdog_unregister(slot);
  ledger_watchdog_test_set_clocks(nullptr, nullptr);
  EXPECT_TRUE(alerted);
}

}  // namespace
