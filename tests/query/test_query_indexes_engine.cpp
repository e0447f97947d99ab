// The query indexes on an opened engine: what the three indexes and their cold tiers hold against a brute-force
// scan of the history segments, under a randomized workload, through eviction to cold runs, a checkpoint and
// reload, and a rebuild; the bound on each index; the rebuild's answers (identities missing, giving way to an
// install, no checkpoint to catch up on, a corrupt record, a stale generation); a damaged cold run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/ledger_engine_maint.h"
#include "engine/ledger_engine_start.h"
#include "engine/maint_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_query_state.h"
#include "support/higher_floor_steps.h"
#include "support/node_api.h"

namespace {

using namespace xfertest;

// One reference of any index, as comparable bytes: the index kind, then the reference's own fields.
using Ref = std::tuple<int, std::string, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t>;

struct Expected {
  std::multiset<Ref> refs;
  uint64_t records = 0;
};

std::string account_key(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 16); }

// Every reference the three indexes must hold for the records in the segments (brute force).
Expected scan_segments(LedgerEngine* e) {
  Expected out;
  SegmentDirectory* dir = e->segments;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry& s = dir->table[i];
    for (uint32_t slot = 1; slot <= s.count.load(); slot++) {
      TxnSegmentRecord r;
      if (segment_read_record(dir, s.segment_id, slot, &r) != SEGMENT_READ_OK) continue;
      const uint8_t* b = r.bytes;
      uint64_t seq = get_u64le(b + TxnSegmentRecord::BATCH_SEQ), ts = get_u64le(b + TxnSegmentRecord::TIMESTAMP);
      if (seq == 0) continue;
      out.records++;
      std::string debit = account_key(b + TxnSegmentRecord::DEBIT_ACCOUNT_ID);
      std::string credit = account_key(b + TxnSegmentRecord::CREDIT_ACCOUNT_ID);
      out.refs.insert(Ref{0, debit, ts, seq, s.segment_id, 0, slot});
      if (credit != debit) out.refs.insert(Ref{0, credit, ts, seq, s.segment_id, 0, slot});
      if (ts != 0) out.refs.insert(Ref{1, "", ts, seq, s.segment_id, 0, slot});
      uint64_t facets[4] = {b[TxnSegmentRecord::STATUS], get_u32le(b + TxnSegmentRecord::CURRENCY),
                            b[TxnSegmentRecord::PHASE], get_u32le(b + TxnSegmentRecord::LEDGER)};
      for (int k = 0; k < 4; k++)
        out.refs.insert(Ref{2 + k, "", ts, seq, s.segment_id, facets[k], slot});
    }
  }
  segment_dir_read_unlock(dir);
  return out;
}

void add_ah(std::multiset<Ref>* out, const AccountHistoryRef& r) {
  out->insert(Ref{0, account_key(r.account_id), r.timestamp, r.batch_seq, r.segment_id, 0, r.slot});
}
void add_ts(std::multiset<Ref>* out, const TimestampRef& r) {
  out->insert(Ref{1, "", r.timestamp, r.batch_seq, r.segment_id, 0, r.slot});
}
void add_ft(std::multiset<Ref>* out, const FacetTimeRef& r) {
  out->insert(Ref{1 + r.facet_kind, "", r.timestamp, r.batch_seq, r.segment_id, r.facet_value, r.slot});
}

// What the hot indexes and their cold tiers hold together.
std::multiset<Ref> held(LedgerEngine* e) {
  QueryState& q = *e->query;
  std::multiset<Ref> out;
  AccountHistoryRef* ah = nullptr;
  TimestampRef* ts = nullptr;
  FacetTimeRef* ft = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(ledger_account_history_index_copy_refs(&q.account_history, &ah, &n), 0);
  for (uint32_t i = 0; i < n; i++)
    add_ah(&out, ah[i]);
  free(ah);
  EXPECT_EQ(ledger_timestamp_index_copy_refs(&q.timestamp, &ts, &n), 0);
  for (uint32_t i = 0; i < n; i++)
    add_ts(&out, ts[i]);
  free(ts);
  EXPECT_EQ(ledger_facet_time_index_copy_refs(&q.facet_time, &ft, &n), 0);
  for (uint32_t i = 0; i < n; i++)
    add_ft(&out, ft[i]);
  free(ft);
  if (q.cold_tier_on.load() != 0) {
    struct Sink {
      std::multiset<Ref>* out;
      int kind;
    };
    ColdScanEmit emit = [](void* c, const void* rec) {
      Sink* s = static_cast<Sink*>(c);
      if (s->kind == 0) add_ah(s->out, *static_cast<const AccountHistoryRef*>(rec));
      if (s->kind == 1) add_ts(s->out, *static_cast<const TimestampRef*>(rec));
      if (s->kind == 2) add_ft(s->out, *static_cast<const FacetTimeRef*>(rec));
    };
    for (int k = 0; k < 3; k++) {
      Sink sink{&out, k};
      EXPECT_EQ(ledger_cold_store_scan(q.cold_stores[k], 0, 0, nullptr, emit, &sink), 0) << "cold tier " << k;
    }
  }
  return out;
}

// Posts count random transfers between accounts 1..accounts in batches; returns the number posted.
uint64_t post_random(LedgerEngine* e, std::mt19937_64& rng, uint64_t count, uint64_t accounts, const char* tag) {
  std::vector<TransferRequest> reqs;
  std::vector<TransferResult> results(64);
  std::vector<uint32_t> statuses(64);
  uint64_t posted = 0;
  for (uint64_t done = 0; done < count;) {
    uint32_t n = uint32_t(std::min<uint64_t>(64, count - done));
    reqs.clear();
    for (uint32_t i = 0; i < n; i++) {
      uint64_t debit = 1 + rng() % accounts, credit = 1 + rng() % accounts;  // sometimes the same account
      reqs.push_back(req(std::string(tag) + "-" + std::to_string(done + i), debit, credit, 1 + rng() % 100));
    }
    engine_transfer_batch(e, reqs.data(), n, results.data(), statuses.data());
    for (uint32_t i = 0; i < n; i++)
      posted += statuses[i] == OK ? 1 : 0;
    done += n;
  }
  return posted;
}

void settle_indexer(LedgerEngine* e) {
  IndexBuilder* b = ledger_index_builder_of(e);
  ASSERT_EQ(ledger_index_builder_wait_drained(b, 20000), 1);
  ASSERT_EQ(ledger_index_builder_cold_flush_through(e, 20000, 1), 1);
}

void expect_indexes_match_segments(LedgerEngine* e, const char* when) {
  settle_indexer(e);
  Expected want = scan_segments(e);
  std::multiset<Ref> got = held(e);
  EXPECT_GT(want.records, 0u) << when;
  EXPECT_EQ(got.size(), want.refs.size()) << when;
  EXPECT_TRUE(got == want.refs) << when << ": the indexes and their cold tiers differ from the segments";
  QueryState& q = *e->query;
  EXPECT_EQ(q.account_history.spill_gap.load() + q.timestamp.spill_gap.load() + q.facet_time.spill_gap.load(), 0u)
      << when << ": gaps " << q.account_history.spill_gap.load() << " " << q.timestamp.spill_gap.load() << " "
      << q.facet_time.spill_gap.load() << " floors " << q.account_history.evict_floor.load() << " "
      << q.timestamp.evict_floor.load() << " " << q.facet_time.evict_floor.load();
}

void accounts(TransferEngine& f, uint64_t n) {
  for (uint64_t id = 1; id <= n; id++)
    f.account(id);
}

void inline_small(NodeConfig* c) {
  c->index_memory_budget_bytes = 0;
  c->index_memory_pct = 0;  // unbounded: nothing is evicted
}

void async_cold(NodeConfig* c) {
  c->index_builder_threads = 1;
  c->index_intake_ring_slots = 64;  // a small ring: bursts go through the gap list
  c->index_cold_tier = 1;
  c->index_memory_budget_bytes = 1;  // every index at its least bound, 256 references
}

// Reopens the directory: recovery loads the query-index checkpoint (a tail catch-up left to the background runs
// here); the indexes match the segments, and again after a live repair, with reads open and each index bounded.
void reopen_and_check(const std::string& path, void (*tweak)(NodeConfig*)) {
  EngineOptions o;
  o.tweak = tweak;
  TransferEngine f(o, path);
  LedgerEngine* e = f.e();
  EXPECT_EQ(e->query->health.load_succeeded.load(), 1u) << "the checkpoint was loaded, not rebuilt over";
  uint64_t tail = e->published_batch_seq.load();
  if (e->query_flags.catchup_seq.load() != 0) {
    ASSERT_EQ(engine_rebuild_query_index_tail_catchup(e, tail), 0);
  }
  expect_indexes_match_segments(e, "after the reload");
  ASSERT_EQ(engine_rebuild_query_index_with_mode(e, tail, 0, 1), 0);
  expect_indexes_match_segments(e, "after a live repair");
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
  uint32_t bound = e->query->account_history.max_refs;
  if (bound != 0) {
    EXPECT_LE(ledger_account_history_index_ref_count(&e->query->account_history), bound);
  }
}

// Inline filing, unbounded: the indexes equal the segments, after a checkpoint and a reopen, and after a live
// repair.
TEST(QueryIndexesEngine, InlineIndexesMatchTheSegmentsThroughCheckpointReloadAndRebuild) {
  TempDir dir;
  std::mt19937_64 rng(7);
  uint64_t seq = 0;
  {
    EngineOptions o;
    o.tweak = inline_small;
    TransferEngine f(o, dir.path);
    accounts(f, 20);
    EXPECT_GT(post_random(f.e(), rng, 700, 20, "a"), 600u);
    expect_indexes_match_segments(f.e(), "after the workload");
    EXPECT_EQ(ledger_query_state_reads_safe(f.e()), 1);
    seq = f.e()->published_batch_seq.load();
    uint64_t stamped = 0;
    ASSERT_EQ(test_support::publish_query_index_checkpoint(f.e(), seq, &stamped), 0);
    EXPECT_EQ(stamped, seq);
    EXPECT_GT(post_random(f.e(), rng, 300, 20, "b"), 250u);  // a tail above the checkpoint
  }
  reopen_and_check(dir.path, inline_small);
}

// Inline filing through the filer, the account-history index at its least bound and no cold tier: whether the
// filer evicted ahead between batches or a filing met the limit, the index stays within its bound and holds
// exactly the segments' references above its floor, batch after batch.
TEST(QueryIndexesEngine, InlineFilingEvictingBetweenBatchesKeepsTheNewestReferencesWithinTheBound) {
  TempDir dir;
  std::mt19937_64 rng(13);
  EngineOptions o;
  o.tweak = [](NodeConfig* c) { c->index_memory_budget_bytes = 1; };  // every index at 256 references
  TransferEngine f(o, dir.path);
  LedgerEngine* e = f.e();
  ASSERT_EQ(ledger_index_builder_is_async(ledger_index_builder_of(e)), 0);
  ASSERT_EQ(e->query->filer.running, 1);
  AccountHistoryIndex* ah = &e->query->account_history;
  ASSERT_EQ(ah->max_refs, 256u);
  accounts(f, 30);
  for (int round = 0; round < 60; round++) {
    // Batches of 8: a few of them take the index from its keep mark past the mark where eviction ahead starts.
    EXPECT_EQ(post_random(e, rng, 8, 30, ("r" + std::to_string(round)).c_str()), 8u);
    EXPECT_LE(ledger_account_history_index_ref_count(ah), 256u) << round;
  }
  EXPECT_GT(ah->evicted_total.load(), 500u);
  // The filer is stopped so nothing moves while the index is compared.
  query_filer_stop(&e->query->filer);
  uint64_t floor = ledger_account_history_index_evict_floor(ah);
  std::multiset<Ref> want;
  for (const Ref& r : scan_segments(e).refs) {
    if (std::get<0>(r) == 0 && std::get<3>(r) > floor) want.insert(r);
  }
  std::multiset<Ref> got;
  AccountHistoryRef* refs = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(ledger_account_history_index_copy_refs(ah, &refs, &n), 0);
  for (uint32_t i = 0; i < n; i++)
    add_ah(&got, refs[i]);
  free(refs);
  EXPECT_GE(n, 200u);
  EXPECT_TRUE(got == want) << n << " held against " << want.size() << " above the floor " << floor;
}

// Asynchronous filing with a small ring and the cold tier, each index at its least bound: many times the bound
// flows through eviction into cold runs; hot plus cold equals the segments, each hot index stays within its bound,
// through a checkpoint, a reopen and a rebuild.
TEST(QueryIndexesEngine, AsyncIndexesWithColdTierMatchTheSegmentsAndStayBounded) {
  TempDir dir;
  std::mt19937_64 rng(11);
  {
    EngineOptions o;
    o.tweak = async_cold;
    TransferEngine f(o, dir.path);
    LedgerEngine* e = f.e();
    ASSERT_EQ(ledger_index_builder_is_async(ledger_index_builder_of(e)), 1);
    ASSERT_EQ(e->query->cold_tier_on.load(), 1);
    EXPECT_EQ(e->query->account_history.max_refs, 256u);
    accounts(f, 30);
    EXPECT_GT(post_random(f.e(), rng, 2000, 30, "c"), 1900u);  // ~4,000 account-history refs: 15x the bound
    expect_indexes_match_segments(e, "after eviction to the cold tier");
    EXPECT_LE(ledger_account_history_index_ref_count(&e->query->account_history), 256u);
    EXPECT_LE(ledger_timestamp_index_ref_count(&e->query->timestamp), 256u);
    EXPECT_LE(ledger_facet_time_index_ref_count(&e->query->facet_time), 256u);
    EXPECT_GT(e->query->account_history.evicted_total.load(), 1000u);
    EXPECT_GT(ledger_cold_store_record_count(e->query->cold_stores[0]), 1000u);
    EXPECT_EQ(e->query->account_history.spill_gap.load(), 0u);
    uint64_t seq = e->published_batch_seq.load(), stamped = 0;
    ASSERT_EQ(test_support::publish_query_index_checkpoint(e, seq, &stamped), 0);
    EXPECT_GT(post_random(f.e(), rng, 500, 30, "d"), 450u);
    settle_indexer(e);
  }
  reopen_and_check(dir.path, async_cold);
}

// A boot rebuild that cannot re-create every identity answers -3 and says so.
TEST(QueryIndexesEngine, ABootRebuildThatMissesIdentitiesAnswersMinusThree) {
  EngineOptions o;
  o.tweak = inline_small;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts(f, 4);
  std::mt19937_64 rng(3);
  ASSERT_GT(post_random(e, rng, 200, 4, "m"), 150u);
  uint64_t seq = e->published_batch_seq.load();
  // Every identity gone from memory, and no room to put them back: each partition capped at its present size and
  // filled with other identities.
  PartitionIndex* index = &e->partition_index;
  std::mt19937_64 junk(99);
  for (uint32_t p = 0; p < index->partition_count; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    partition_slab_clear(slab);
    slab->slot_cap = uint32_t(slab->total_slots);
    for (uint32_t k = 0; k < slab->sprig_count; k++)
      slab->sprigs[k].slot_cap = slab->sprigs[k].slots;
    for (uint32_t failures = 0, tries = 0; failures < 256 && tries < (1u << 20); tries++) {
      uint8_t id[32];
      for (int w = 0; w < 4; w++)
        put_u64le(id + 8 * w, junk());
      failures = partition_insert(index, id, p, 0, PHASE_POSTED, 0, 0, 0, 1, 0) == 0 ? 0 : failures + 1;
    }
    partition_unlock(slab);
  }
  // A boot rebuild re-creates identities over the whole log.
  e->rebuild.pidx_checkpoint_seq.store(0);
  e->rebuild.replay_bound.store(0);
  mainttest::LogTap log;
  EXPECT_EQ(engine_rebuild_query_index(e, seq, 0), -3);
  EXPECT_GE(log.count("rebuild_dedup_incomplete"), 1);
  EXPECT_GE(log.count("could not be re-created (insert_full: raise idem_slab_max_slots)"), 1);
  // A live repair only stamps locations: it never reports identities missing.
  EXPECT_EQ(engine_rebuild_query_index_with_mode(e, seq, 0, 1), 0);
}

// Rebuild answers that callers act on.
TEST(QueryIndexesEngine, RebuildGivesWayToAnInstallAndRefusesWhatItCannotDo) {
  EngineOptions o;
  o.tweak = inline_small;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts(f, 4);
  std::mt19937_64 rng(5);
  ASSERT_GT(post_random(e, rng, 50, 4, "g"), 40u);
  uint64_t seq = e->published_batch_seq.load();
  // A live repair while an install holds the gate gives way at once and asks to run again.
  uint64_t token = engine_install_rebuild_gate_enter(e);
  EXPECT_EQ(engine_rebuild_query_index_with_mode(e, seq, 0, 1), -2);
  EXPECT_EQ(e->query->repair_yield.load(), 1);
  EXPECT_EQ(engine_rebuild_query_index_tail_catchup(e, seq), -2);
  // The install's own rebuild runs inside the gate; outside it, it is refused.
  EXPECT_EQ(engine_rebuild_query_index_after_install(e, seq), 0);
  engine_install_rebuild_gate_exit(e, token);
  EXPECT_EQ(engine_rebuild_query_index_after_install(e, seq), -1);
  // No checkpoint loaded: nothing to catch up on.
  e->query->health.checkpoint_loaded.store(0);
  EXPECT_EQ(engine_rebuild_query_index_tail_catchup(e, seq), -4);
  // A completed live repair clears the yield and reopens reads.
  ledger_query_state_invalidate(e);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 0);
  EXPECT_EQ(engine_rebuild_query_index_with_mode(e, seq, 0, 1), 0);
  EXPECT_EQ(e->query->repair_yield.load(), 0);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
}

// A record whose transaction id is longer than 36 bytes fails the rebuild.
TEST(QueryIndexesEngine, ARecordWithAnOverlongTransactionIdFailsTheRebuild) {
  EngineOptions o;
  o.tweak = inline_small;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts(f, 2);
  ASSERT_EQ(post(e, req("ok-1", 1, 2, 5)).status, OK);
  TxnSegmentRecord bad{};
  put_u64le(bad.bytes + TxnSegmentRecord::BATCH_SEQ, e->published_batch_seq.load());
  bad.bytes[TxnSegmentRecord::TXN_ID_LEN] = 37;
  put_u32le(bad.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&bad));
  uint64_t segment = 0;
  uint32_t slot = 0;
  ASSERT_EQ(segment_write_txn_batch(e->segments, &bad, 1, &segment, &slot), 0);
  EXPECT_EQ(engine_rebuild_query_index_with_mode(e, e->published_batch_seq.load(), 0, 1), -1);
}

// The indexes count as complete only once every event the indexer diverted to its gap list was replayed; events
// merely queued in the ring do not count.
TEST(QueryIndexesEngine, IndexCompleteWaitsForGapReplayOnly) {
  EngineOptions o;
  o.tweak = inline_small;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  IndexBuilder* b = ledger_index_builder_of(e);
  EXPECT_EQ(ledger_query_state_index_complete(e), 1);
  b->gap_recorded.fetch_add(1);
  EXPECT_EQ(ledger_query_state_reads_safe(e), 1);
  EXPECT_EQ(ledger_query_state_index_complete(e), 0);
  EXPECT_EQ(ledger_query_state_index_usable(e), 0);
  b->gap_processed.fetch_add(1);
  EXPECT_EQ(ledger_query_state_index_complete(e), 1);
  ledger_query_state_invalidate(e);
  EXPECT_EQ(ledger_query_state_index_complete(e), 0);
  EXPECT_EQ(ledger_query_state_reads_servable(e), 1);
}

// A repair request inside the cool-down after a repair is deferred, outside it is a request.
TEST(QueryIndexesEngine, RepairRequestsHonourTheCoolDown) {
  EngineOptions o;
  o.tweak = inline_small;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  EngineQueryFlags& q = e->query_flags;
  e->config.query_repair_cooldown_ms = 60000;
  struct Case {
    uint64_t last_repair_ns;
    uint8_t requested, deferred;
  } cases[] = {{0, 1, 0}, {ledger_mono_ns(), 0, 1}, {1, 1, 0}};
  for (const Case& c : cases) {
    q.repair_requested.store(0);
    q.repair_pending.store(0);
    q.reads_closed.store(0);
    q.last_repair_ns.store(c.last_repair_ns);
    uint64_t inv = q.invalidations.load();
    ledger_query_repair_request(e);
    EXPECT_EQ(q.repair_requested.load(), c.requested);
    EXPECT_EQ(q.repair_pending.load(), c.deferred);
    EXPECT_EQ(q.reads_closed.load(), 1);
    EXPECT_EQ(q.invalidations.load(), inv + 1);
  }
}

// A cold run damaged on disk is never served: the scan refuses, the bad-run hook flags the engine, and a repair
// rebuilds the indexes and empties the tier.
TEST(QueryIndexesEngine, ADamagedColdRunIsReportedAndRepairedNeverServed) {
  EngineOptions o;
  o.tweak = async_cold;
  TransferEngine f(o);
  LedgerEngine* e = f.e();
  accounts(f, 10);
  std::mt19937_64 rng(19);
  ASSERT_GT(post_random(e, rng, 1200, 10, "z"), 1100u);
  settle_indexer(e);
  IndexColdStore* store = e->query->cold_stores[1];
  ASSERT_GT(ledger_cold_store_run_count(store), 0u);
  // Flip a byte in the records of the first run.
  std::string victim;
  {
    std::lock_guard<std::mutex> hold(store->list_lock);
    char name[COLD_PATH_MAX + 64];
    snprintf(name, sizeof(name), "%s/run-%020llu.crun", store->dir, (unsigned long long)store->runs[0].run_seq);
    victim = name;
  }
  FILE* fp = fopen(victim.c_str(), "r+b");
  ASSERT_NE(fp, nullptr);
  fseek(fp, -5, SEEK_END);
  int ch = fgetc(fp);
  fseek(fp, -5, SEEK_END);
  fputc(ch ^ 0x5A, fp);
  fclose(fp);
  e->query_flags.cold_damage.store(0);
  uint64_t served = 0;
  ColdScanEmit count = [](void* c, const void*) { ++*static_cast<uint64_t*>(c); };
  EXPECT_EQ(ledger_cold_store_scan(store, 0, 0, nullptr, count, &served), -1);
  EXPECT_EQ(ledger_cold_store_scan(store, 0, 0, nullptr, count, &served), -1) << "a bad run stays bad";
  EXPECT_NE(ledger_cold_store_damaged(store), 0u);
  EXPECT_EQ(e->query_flags.cold_damage.load(), 1) << "the bad-run hook flags the engine for its repair thread";
  QueryRepairLocal local{1, 0};
  int step = query_repair_step(e, &local, ledger_mono_ns(), nullptr);
  EXPECT_NE(step, QUERY_REPAIR_EXIT);
  // The repair truncated the damaged tier and rebuilt hot plus cold from the segments.
  EXPECT_EQ(ledger_cold_store_damaged(store), 0u);
  expect_indexes_match_segments(e, "after the cold repair");
}

}  // namespace
