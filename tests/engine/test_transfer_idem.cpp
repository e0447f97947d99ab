// The idempotency glue against a cold tier: identities evicted from memory still answer their retries with the
// first outcome (posted or refused), a cold tier that cannot prove absence halts the engine instead of admitting a
// possible duplicate, and the eviction decision follows the hot target.
#include <map>
#include <mutex>

#include "dedup/ledger_dedup_store.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

// A cold tier that keeps what it is given in memory and can be told to fail its lookups.
struct FakeCold {
  std::mutex mutex;
  std::map<std::string, PartitionEntry> entries;
  int lookup_error = 0;  // non-zero: every lookup answers it
  uint64_t lookups = 0;
  int persist_refusals = 0;  // the next persists refused while the store says publishing is blocked
  int compactions = 0;
  uint64_t coverage = 0;
};

FakeCold* cold_of(DedupStoreHandle* h) { return static_cast<FakeCold*>(h->state); }

int fake_lookup(DedupStoreHandle* h, const uint8_t* id, PartitionEntry* out) {
  FakeCold* c = cold_of(h);
  std::lock_guard<std::mutex> hold(c->mutex);
  c->lookups++;
  if (c->lookup_error != 0) return c->lookup_error;
  auto it = c->entries.find(std::string(reinterpret_cast<const char*>(id), 32));
  if (it == c->entries.end()) return 0;
  *out = it->second;
  return 1;
}

int fake_persist(DedupStoreHandle* h, const PartitionEntry* e, size_t n) {
  FakeCold* c = cold_of(h);
  std::lock_guard<std::mutex> hold(c->mutex);
  if (c->persist_refusals > 0) return -1;
  for (size_t i = 0; i < n; i++)
    c->entries[std::string(reinterpret_cast<const char*>(e[i].id), 32)] = e[i];
  return 0;
}

int fake_blocked(DedupStoreHandle* h) { return cold_of(h)->persist_refusals > 0 ? 1 : 0; }

int fake_compact(DedupStoreHandle* h) {
  FakeCold* c = cold_of(h);
  std::lock_guard<std::mutex> hold(c->mutex);
  c->compactions++;
  if (c->persist_refusals > 0) c->persist_refusals--;
  return 1;  // one run compacted away
}

int fake_coverage_advance(DedupStoreHandle* h, uint64_t seq) {
  cold_of(h)->coverage = seq;
  return 0;
}

uint64_t fake_coverage(DedupStoreHandle* h) { return cold_of(h)->coverage; }

const DedupStoreOps fake_ops = [] {
  DedupStoreOps ops{};
  ops.name = "fake-cold";
  ops.lookup = fake_lookup;
  ops.persist_batch_uncovered = fake_persist;
  ops.publish_blocked = fake_blocked;
  ops.compact_step = fake_compact;
  ops.coverage_advance = fake_coverage_advance;
  ops.coverage_seq = fake_coverage;
  return ops;
}();

struct ColdEngine {
  FakeCold cold;
  DedupStoreHandle handle{&fake_ops, &cold};
  std::unique_ptr<TransferEngine> f;
  ColdEngine() {
    EngineOptions o;
    o.real_open = false;  // the open builds its own store; this one is the test's
    f = std::make_unique<TransferEngine>(o);
    f->e()->dedup_store = &handle;
    f->account(1, -100);
    f->account(2);
  }
  ~ColdEngine() { f->e()->dedup_store = nullptr; }
};

// The hot ring would answer first: empty it, as its time to live would.
}  // namespace

TEST(TransferIdem, EvictedIdentitiesAnswerRetriesFromTheColdTier) {
  ColdEngine c;
  LedgerEngine* e = c.f->e();
  Posted posted = post(e, req("kept", 1, 2, 40));
  Posted refused = post(e, req("refused", 1, 2, 500));
  ASSERT_EQ(posted.status, OK);
  ASSERT_EQ(refused.status, uint32_t(ERR_LIMIT));
  uint64_t frames = c.f->frames();
  ExpireHotRing(e);
  EXPECT_EQ(engine_dedup_evict_below(e, frames), 2);
  EXPECT_EQ(engine_partition_live_total(e), 0u);
  EXPECT_EQ(c.cold.entries.size(), 2u);
  Posted again = post(e, req("kept", 1, 2, 40));
  EXPECT_EQ(again.status, uint32_t(OK_DUPLICATE));
  EXPECT_EQ(again.result.seq, posted.result.seq);
  EXPECT_EQ(again.result.duplicate, 1);
  Posted refused_again = post(e, req("refused", 1, 2, 500));
  EXPECT_EQ(refused_again.status, uint32_t(ERR_LIMIT)) << "the recorded refusal, not a fresh evaluation";
  EXPECT_EQ(c.f->frames(), frames) << "retries write nothing";
  EXPECT_EQ(c.f->net(2), 40);
  EXPECT_EQ(e->write.counters.dedup_cold_duplicate_total.load(), 2u);
  EXPECT_EQ(engine_idem_key_retained(e, nullptr, again.result.identity), 1);
}

TEST(TransferIdem, AColdTierThatCannotProveAbsenceHaltsTheEngine) {
  ColdEngine c;
  LedgerEngine* e = c.f->e();
  c.cold.lookup_error = -5;
  Posted p = post(e, req("doubt", 1, 2, 1));
  EXPECT_EQ(p.status, uint32_t(ERR_CORRUPTION));
  EXPECT_EQ(engine_halted(e), 1);
  EXPECT_EQ(c.f->frames(), 0u);
  AccountRecord credit = c.f->record(2);
  EXPECT_EQ(acct_get_u64(&credit, AccountRecord::CREDITS_POSTED), 0u);
}

TEST(TransferIdem, EvictionFollowsTheHotTargetAndKeepsInFlightIdentities) {
  ColdEngine c;
  LedgerEngine* e = c.f->e();
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(post(e, req("e" + std::to_string(i), 2, 1, 1)).status, OK);
  // An identity claimed for a refusal (in flight) is never evicted.
  uint8_t claimed[32] = {9, 9, 9};
  uint32_t p = partition_id_from_digest(claimed, e->partition_index.partition_count);
  RejectClaim claim{};
  ASSERT_EQ(engine_reject_claim(e, claimed, p, ERR_LIMIT, &claim, nullptr, nullptr, nullptr), OK);
  e->config.dedup_hot_target_entries = 0;
  EXPECT_EQ(engine_dedup_maybe_evict(e), 0) << "no target, nothing to do";
  e->config.dedup_hot_target_entries = 4;
  int64_t removed = engine_dedup_maybe_evict(e);
  EXPECT_GT(removed, 0);
  EXPECT_LT(removed, 10);
  EXPECT_GT(e->write.eviction.last_bound.load(), 0u);
  EXPECT_EQ(engine_dedup_evict_below(e, UINT64_MAX), 10 - removed);
  EXPECT_EQ(engine_partition_live_total(e), 1u) << "the claim stays";
  engine_reject_claim_release(e, claimed, p, &claim);
  EXPECT_EQ(engine_partition_live_total(e), 0u);
  // Without a store that persists batches there is no eviction.
  e->dedup_store = nullptr;
  EXPECT_EQ(engine_dedup_evict_below(e, UINT64_MAX), -1);
}

TEST(TransferIdem, RetiredIdentitiesBelowThePurgeFloorAreNewAgain) {
  TransferEngine f;  // opened: it has a history segment directory and so a purge floor
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  ASSERT_NE(e->segments, nullptr);
  Posted first = post(e, req("old", 1, 2, 3));
  ASSERT_EQ(first.status, OK);
  ExpireHotRing(e);
  uint32_t p = partition_id_from_digest(first.result.identity, e->partition_index.partition_count);
  // A claim takes over the retired outcome; released, the outcome is back as it was.
  e->segments->floor.store(uint64_t(first.result.seq));
  RejectClaim claim{};
  ASSERT_EQ(engine_reject_claim(e, first.result.identity, p, ERR_LIMIT, &claim, nullptr, nullptr, nullptr), OK);
  EXPECT_EQ(claim.took_over, 1);
  engine_reject_claim_release(e, first.result.identity, p, &claim);
  partition_lock(&e->partition_index.slabs[p]);
  PartitionEntry* entry = partition_probe(&e->partition_index, first.result.identity, p);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->phase, PHASE_POSTED);
  EXPECT_EQ(entry->seq, uint64_t(first.result.seq));
  partition_unlock(&e->partition_index.slabs[p]);
  // Below the floor the identity is retired: the same key posts again as a new transfer.
  Posted again = post(e, req("old", 1, 2, 3));
  EXPECT_EQ(again.status, OK);
  EXPECT_GT(again.result.seq, first.result.seq);
  EXPECT_EQ(f.net(2), 6);
  e->segments->floor.store(0);
}

TEST(TransferIdem, AOneShotRejectionWhoseWriteFailsLeavesNoTrace) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  TransferRequest r = req("one-shot", 1, 2, 9);
  uint8_t id[32];
  derive_key(id, e, r.source_id, r.ledger_id, r.currency_id, r.txn_id, r.txn_id_len);
  uint32_t p = partition_id_from_digest(id, e->partition_index.partition_count);
  TransferResult res{};
  EXPECT_EQ(engine_record_rejected_transfer(e, &r, id, p, PHASE_VOIDED, ERR_WAL_TIMEOUT, nullptr, nullptr, &res),
            uint32_t(ERR_WAL_TIMEOUT))
      << "a retryable reason is answered, not recorded";
  EXPECT_EQ(engine_partition_live_total(e), 0u);
  enginetest::veto_syncs_of(".wal");
  LedgerStatus st = engine_record_rejected_transfer(e, &r, id, p, PHASE_VOIDED, ERR_LIMIT, nullptr, nullptr, &res);
  g_ledger_sync_observer = nullptr;
  EXPECT_NE(st, OK);
  EXPECT_EQ(res.phase, PHASE_VOIDED);
  EXPECT_EQ(engine_partition_live_total(e), 0u) << "the claim was released";
  EXPECT_EQ(e->write.counters.reject_walseq0_single_total.load(), 1u);
}

TEST(TransferIdem, RepublishAfterARebuildWaitsOutBackpressureAndAdvancesCoverage) {
  ColdEngine c;
  LedgerEngine* e = c.f->e();
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(post(e, req("r" + std::to_string(i), 2, 1, 1)).status, OK);
  ASSERT_EQ(post(e, req("no", 1, 2, 1000)).status, uint32_t(ERR_LIMIT));
  uint64_t upto = c.f->frames();
  ASSERT_EQ(post(e, req("later", 2, 1, 1)).status, OK);
  c.cold.persist_refusals = 2;
  EXPECT_EQ(engine_dedup_republish_rebuilt(e, upto), 6);
  EXPECT_EQ(c.cold.compactions, 2);
  EXPECT_EQ(c.cold.entries.size(), 6u);
  EXPECT_EQ(c.cold.coverage, upto);
  EXPECT_EQ(engine_partition_live_total(e), 1u) << "the identity above the bound stays in memory";
  ExpireHotRing(e);
  EXPECT_EQ(post(e, req("r3", 2, 1, 1)).status, uint32_t(OK_DUPLICATE));
  EXPECT_EQ(post(e, req("no", 1, 2, 1000)).status, uint32_t(ERR_LIMIT));
  e->dedup_store = nullptr;
  EXPECT_EQ(engine_dedup_republish_rebuilt(e, upto), -1);
}

TEST(TransferIdem, SweepRemovesTheOldestProvenIdentitiesAboveEachPartitionsShare) {
  ColdEngine c;
  LedgerEngine* e = c.f->e();
  for (int i = 0; i < 48; i++)
    ASSERT_EQ(post(e, req("s" + std::to_string(i), 2, 1, 1)).status, OK);
  // Publish them all to the store and mark them proven there, as the coverage indexer would.
  PartitionIndex* index = &e->partition_index;
  std::vector<PartitionEntry> all;
  std::vector<uint64_t> newest(index->partition_count, 0);
  std::vector<uint64_t> live_before(index->partition_count, 0);
  for (uint32_t p = 0; p < index->partition_count; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    live_before[p] = slab->live.load();
    for (uint32_t s = 0; s < slab->sprig_count; s++) {
      for (uint32_t i = 0; i < slab->sprigs[s].slots; i++) {
        PartitionEntry* en = &slab->sprigs[s].table[i];
        if (en->state != PARTITION_SLOT_USED) continue;
        en->flags |= PARTITION_FLAG_IN_COLD_TIER;
        all.push_back(*en);
        newest[p] = std::max(newest[p], en->seq);
      }
    }
    partition_unlock(slab);
  }
  ASSERT_EQ(engine_dedup_publish_uncovered(e, all.data(), all.size()), 0);
  snprintf(e->config.reclaim_owner, sizeof(e->config.reclaim_owner), "%s", "d1");
  e->config.dedup_hot_target_entries = index->partition_count;  // one identity per partition
  EXPECT_EQ(engine_dedup_sweep_partitions(e, index->partition_count), 0) << "d1 owns reclaim";
  snprintf(e->config.reclaim_owner, sizeof(e->config.reclaim_owner), "%s", "sweep");
  int64_t expected = 0;
  for (uint64_t live : live_before)
    expected += live > 1 ? int64_t(live - 1) : 0;
  EXPECT_EQ(engine_dedup_sweep_partitions(e, index->partition_count), expected);
  EXPECT_EQ(e->write.eviction.sweep_passes.load(), 1u);
  for (uint32_t p = 0; p < index->partition_count; p++) {
    SCOPED_TRACE(p);
    EXPECT_EQ(index->slabs[p].live.load(), std::min<uint64_t>(live_before[p], 1));
    if (live_before[p] == 0) continue;
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; s++) {
      for (uint32_t i = 0; i < slab->sprigs[s].slots; i++) {
        const PartitionEntry& en = slab->sprigs[s].table[i];
        if (en.state == PARTITION_SLOT_USED) {
          EXPECT_EQ(en.seq, newest[p]) << "the newest stays";
        }
      }
    }
    partition_unlock(slab);
  }
  // Swept identities still answer their retries, from the store.
  ExpireHotRing(e);
  for (int i = 0; i < 48; i += 7)
    EXPECT_EQ(post(e, req("s" + std::to_string(i), 2, 1, 1)).status, uint32_t(OK_DUPLICATE));
  EXPECT_EQ(c.f->net(1), 48);
}

TEST(TransferIdem, AnUndoneAdmissionOverASweepQueuedRetiredIdentityLeavesItToTheNextSweep) {
  TransferEngine f;  // opened: it has a history segment directory and so a purge floor
  f.account(1);
  f.account(2);
  LedgerEngine* e = f.e();
  PartitionIndex* index = &e->partition_index;
  Posted first = post(e, req("old", 1, 2, 3));
  ASSERT_EQ(first.status, OK);
  uint32_t p = partition_id_from_digest(first.result.identity, index->partition_count);
  // A newer identity of the same partition, so the partition is above its share of a one-per-partition target.
  std::string newer;
  for (int k = 0; newer.empty() && k < 10000; k++) {
    TransferRequest r = req("n" + std::to_string(k), 1, 2, 1);
    uint8_t id[32];
    derive_key(id, e, r.source_id, r.ledger_id, r.currency_id, r.txn_id, r.txn_id_len);
    if (partition_id_from_digest(id, index->partition_count) == p) newer = "n" + std::to_string(k);
  }
  ASSERT_FALSE(newer.empty());
  ASSERT_EQ(post(e, req(newer, 1, 2, 1)).status, OK);
  ExpireHotRing(e);
  // A sweep has proven "old" in the cold tier and queued it for removal; the purge floor has retired it.
  PartitionSlab* slab = &index->slabs[p];
  partition_lock(slab);
  PartitionEntry* entry = partition_probe(index, first.result.identity, p);
  ASSERT_NE(entry, nullptr);
  entry->flags |= PARTITION_FLAG_SWEEP_QUEUED | PARTITION_FLAG_IN_COLD_TIER;
  PartitionEntry queued = *entry;
  partition_unlock(slab);
  e->segments->floor.store(uint64_t(first.result.seq));
  // The same key is staged as a new transfer over the retired entry, and its frame's sync fails (the cut-back after
  // it succeeds, so nothing is kept and the engine goes on): the admission is undone.
  enginetest::veto_syncs_of(".wal", 1);
  Posted failed = post(e, req("old", 1, 2, 3));
  g_ledger_sync_observer = nullptr;
  e->segments->floor.store(0);
  ASSERT_EQ(failed.result.undone, 1) << failed.status;
  partition_lock(slab);
  entry = partition_probe(index, first.result.identity, p);
  ASSERT_NE(entry, nullptr);
  PartitionEntry restored = *entry;
  partition_unlock(slab);
  // Restored as it was, but no longer queued: the staging insert had already cancelled the sweep's removal.
  PartitionEntry want = queued;
  want.flags = PARTITION_FLAG_IN_COLD_TIER;
  EXPECT_EQ(memcmp(&restored, &want, sizeof(want)), 0) << "flags " << int(restored.flags);
  // So the next sweep takes it, instead of skipping it as already queued for good.
  FakeCold cold;
  DedupStoreHandle handle{&fake_ops, &cold};
  DedupStoreHandle* own = e->dedup_store;
  e->dedup_store = &handle;
  snprintf(e->config.reclaim_owner, sizeof(e->config.reclaim_owner), "%s", "sweep");
  e->config.dedup_hot_target_entries = index->partition_count;  // one identity per partition
  EXPECT_EQ(engine_dedup_sweep_partitions(e, index->partition_count), 1);
  EXPECT_EQ(e->write.eviction.sweep_already_queued.load(), 0u);
  partition_lock(slab);
  EXPECT_EQ(partition_probe(index, first.result.identity, p), nullptr) << "swept";
  partition_unlock(slab);
  e->dedup_store = own;
}
