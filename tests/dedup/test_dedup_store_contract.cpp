// Contract of the idempotency store front, run on every back end through its DedupStoreOps table: random
// publishes, lookups (plain, batched, without an entry), floor drops, coverage moves and reopens checked against
// a reference set. A back end that stores nothing must answer absent to everything and refuse every publish.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dedup/dedup_test_support.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

using dedup_test::TempDir;

namespace {

struct BackEnd {
  const char* name;
  uint32_t shards;  // 0: the memory back end
};

std::ostream& operator<<(std::ostream& os, const BackEnd& b) { return os << b.name; }

using Id = std::array<uint8_t, 32>;

struct Outcome {
  uint64_t seq;
  uint32_t index;
  uint8_t status;
  uint8_t phase;
};

class DedupStoreContract : public ::testing::TestWithParam<BackEnd> {
 protected:
  TempDir dir;
  DedupStoreHandle* h = nullptr;

  void SetUp() override {
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    open_store();
  }
  void TearDown() override { dedup_store_close(h); }

  bool stores() const { return GetParam().shards != 0; }

  void open_store() {
    h = stores() ? dedup_store_run_create(GetParam().shards) : dedup_store_memory_create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->ops->open(h, dir.path.c_str()), 0);
  }
  void reopen() {
    dedup_store_close(h);
    h = nullptr;
    open_store();
  }
  DedupStoreStats stats() {
    DedupStoreStats st;
    memset(&st, 0xAB, sizeof(st));
    h->ops->stats(h, &st);
    return st;
  }
  // Covered publishes go through slot 7 (what the snapshot loader and the coverage indexer use), uncovered ones
  // through the front; an empty slot is a refusal.
  int publish(const std::vector<PartitionEntry>& batch, bool covered) {
    if (covered) return h->ops->persist_batch ? h->ops->persist_batch(h, batch.data(), batch.size()) : -1;
    return dedup_store_persist_uncovered(h, batch.data(), batch.size());
  }
};

Id random_id(std::mt19937_64& rng) {
  Id id;
  for (int w = 0; w < 4; w++) {
    uint64_t v = rng();
    memcpy(id.data() + 8 * w, &v, 8);
  }
  return id;
}

PartitionEntry entry_of(const Id& id, const Outcome& o) {
  PartitionEntry e{};
  memcpy(e.id, id.data(), 32);
  e.seq = o.seq;
  e.result = int32_t(o.index);
  e.kind = o.status;
  e.phase = o.phase;
  e.state = PARTITION_SLOT_USED;
  return e;
}

bool leaked_shape(const Outcome& o) {
  return o.phase == PHASE_VOIDED && o.status == uint8_t(ERR_DISK_WRITE) && o.seq == 0;
}

TEST_P(DedupStoreContract, NeverPublishedIsAbsentAndCounted) {
  std::mt19937_64 rng(3);
  std::vector<Id> ids;
  for (int i = 0; i < 64; i++)
    ids.push_back(random_id(rng));
  for (const Id& id : ids) {
    PartitionEntry e{};
    EXPECT_EQ(dedup_store_lookup(h, id.data(), &e), 0);
    EXPECT_EQ(dedup_store_lookup(h, id.data(), nullptr), 0);
  }
  void* batch = dedup_store_batch_begin(h, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), ids.size(), 1);
  EXPECT_EQ(batch != nullptr, dedup_store_has_batch(h));
  for (const Id& id : ids)
    EXPECT_EQ(dedup_store_lookup_batched(h, batch, id.data(), nullptr), 0);
  dedup_store_batch_end(h, batch);
  DedupStoreStats st = stats();
  EXPECT_EQ(st.lookups, 3u * ids.size());
  EXPECT_EQ(st.found, 0u);
  EXPECT_EQ(st.errors, 0u);
  EXPECT_EQ(st.cold_entries, 0u);
  EXPECT_EQ(st.empty_lookups, stores() ? 3u * ids.size() : 0u);
  EXPECT_EQ(st.false_positives, 0u);
  EXPECT_EQ(st.false_positive_rate, 0.0);
  EXPECT_EQ(dedup_store_lookup_may_block(h), stores());
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  uint32_t runs = 9, kept = 9;
  EXPECT_EQ(dedup_store_floor_drop(h, 0, &runs, &kept), 0);
  EXPECT_EQ(runs + kept, 0u);
}

// The leaked-reserve shape is answered absent and counted whichever back end holds it; one field off, it is
// an ordinary outcome.
TEST_P(DedupStoreContract, LeakedReserveAnsweredAbsent) {
  if (!stores()) GTEST_SKIP() << "a back end that stores nothing cannot hold one";
  std::mt19937_64 rng(4);
  Id leaked = random_id(rng), real = random_id(rng);
  Outcome shape{0, 0, uint8_t(ERR_DISK_WRITE), PHASE_VOIDED};
  Outcome later{1, 0, uint8_t(ERR_DISK_WRITE), PHASE_VOIDED};
  ASSERT_EQ(publish({entry_of(leaked, shape), entry_of(real, later)}, false), 0);
  uint64_t before = dedup_store_cold_leaked_reserve_ignored_total(h);
  PartitionEntry e{};
  EXPECT_EQ(dedup_store_lookup(h, leaked.data(), &e), 0);
  EXPECT_EQ(dedup_store_lookup(h, leaked.data(), nullptr), 0);
  EXPECT_EQ(dedup_store_lookup_batched(h, nullptr, leaked.data(), nullptr), 0);
  EXPECT_EQ(dedup_store_cold_leaked_reserve_ignored_total(h) - before, 3u);
  ASSERT_EQ(dedup_store_lookup(h, real.data(), &e), 1);
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(stats().found, 4u);  // the back end found all four; the front filtered three
}

// Random operations against a reference set. An identity must be found with its exact outcome until a floor at
// or above its sequence has been dropped; after that it may be found (with that outcome) or be absent. Never
// published identities are always absent, leaked reserves always answer absent through the front, and coverage
// is the largest sequence a covered publish or an advance made durable.
TEST_P(DedupStoreContract, RandomOperationsAgainstReferenceSet) {
  std::mt19937_64 rng(0xC0FFEE ^ GetParam().shards);
  std::map<Id, Outcome> published;
  std::vector<Id> order;  // published identities, for picking
  uint64_t next_seq = 1, max_floor = 0, coverage = 0;
  uint64_t backend_lookups = 0, backend_found = 0;
  int publishes = 0, reopens = 0, floors = 0;
  uint64_t dropped_seen = 0;  // published identities answered absent after a floor passed them

  auto check = [&](const Id& id, int answer, const PartitionEntry& got, bool entry_given, const char* how) {
    auto it = published.find(id);
    bool known = it != published.end() && stores();
    if (!known) {
      ASSERT_EQ(answer, 0) << how << ": never published";
      return;
    }
    const Outcome& o = it->second;
    if (leaked_shape(o)) {
      ASSERT_EQ(answer, 0) << how << ": leaked reserve";
      backend_found++;
      return;
    }
    bool required = o.seq > max_floor;
    if (required) {
      ASSERT_EQ(answer, 1) << how << ": published seq " << o.seq << " floor " << max_floor;
    }
    ASSERT_TRUE(answer == 0 || answer == 1) << how;
    dropped_seen += answer == 0;
    if (answer == 1) {
      backend_found++;
      if (entry_given) {
        ASSERT_EQ(memcmp(got.id, id.data(), 32), 0) << how;
        ASSERT_EQ(got.seq, o.seq) << how;
        ASSERT_EQ(uint32_t(got.result), o.index) << how;
        ASSERT_EQ(got.kind, o.status) << how;
        ASSERT_EQ(got.phase, o.phase) << how;
        ASSERT_EQ(got.state, PARTITION_SLOT_USED) << how;
      }
    }
  };

  for (int step = 0; step < 600; step++) {
    uint32_t op = uint32_t(rng() % 100);
    if (op < 8 && publishes < 40) {
      // Publish: fresh identities, some republished unchanged. (A leaked-reserve shape carries seq 0, which would
      // keep every run it is merged into above any floor; it has its own test.)
      std::vector<PartitionEntry> batch;
      std::vector<std::pair<Id, Outcome>> fresh;
      size_t n = 1 + rng() % 60;
      for (size_t i = 0; i < n; i++) {
        if (!order.empty() && rng() % 5 == 0) {
          const Id& again = order[rng() % order.size()];
          batch.push_back(entry_of(again, published[again]));
          continue;
        }
        Id id = random_id(rng);
        Outcome o{next_seq++, uint32_t(rng() % 8192), uint8_t(rng() % 48), uint8_t(1 + rng() % 3)};
        batch.push_back(entry_of(id, o));
        fresh.push_back({id, o});
      }
      bool covered = rng() % 2 == 0;
      int rc = publish(batch, covered);
      publishes++;
      if (!stores()) {
        ASSERT_EQ(rc, -1);
        continue;
      }
      ASSERT_EQ(rc, 0) << "publish " << publishes;
      for (const auto& f : fresh) {
        published[f.first] = f.second;
        order.push_back(f.first);
      }
      if (covered) {
        for (const auto& e : batch)
          coverage = std::max(coverage, e.seq);
      }
    } else if (op < 11) {
      // Now and then (early on, so later publishes stay required) a floor above everything published, so runs
      // are retired even after merges widened their ranges.
      bool above_all = rng() % 6 == 0 && step < 300;
      uint64_t floor = next_seq > 1 ? (above_all ? next_seq - 1 : rng() % (next_seq / 2 + 1)) : 0;
      uint32_t runs = 7, kept = 7;
      int64_t dropped = dedup_store_floor_drop(h, floor, &runs, &kept);
      floors++;
      ASSERT_GE(dropped, 0);
      if (!stores() || floor == 0) {
        ASSERT_EQ(dropped, 0);
        ASSERT_EQ(runs + kept, 0u);
      }
      ASSERT_EQ(dropped > 0, runs > 0);
      max_floor = std::max(max_floor, floor);
    } else if (op < 14) {
      uint64_t seq = rng() % (next_seq + 10);
      int rc = dedup_store_coverage_advance(h, seq);
      if (!stores()) {
        ASSERT_EQ(rc, -1);
      } else {
        ASSERT_EQ(rc, 0);
        coverage = std::max(coverage, seq);
      }
    } else if (op < 16) {
      reopen();
      reopens++;
      backend_lookups = backend_found = 0;  // counters belong to the back end's state
    } else if (op < 30 && !order.empty()) {
      // A batch mixing published and unknown identities, looked up batched.
      std::vector<Id> ids;
      size_t n = 1 + rng() % 40;
      for (size_t i = 0; i < n; i++)
        ids.push_back(rng() % 3 ? order[rng() % order.size()] : random_id(rng));
      void* batch =
          dedup_store_batch_begin(h, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), ids.size(), int(rng() % 2));
      for (const Id& id : ids) {
        PartitionEntry got{};
        int rc = dedup_store_lookup_batched(h, batch, id.data(), &got);
        backend_lookups++;
        check(id, rc, got, true, "batched");
      }
      dedup_store_batch_end(h, batch);
    } else {
      Id id = (!order.empty() && rng() % 2) ? order[rng() % order.size()] : random_id(rng);
      PartitionEntry got{};
      bool with_entry = rng() % 4 != 0;
      int rc = dedup_store_lookup(h, id.data(), with_entry ? &got : nullptr);
      backend_lookups++;
      check(id, rc, got, with_entry, "plain");
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(dedup_store_coverage_seq(h), stores() ? coverage : 0u) << "step " << step;
  }
  // A full scan hands each stored identity once with its outcome: everything the floor never reached, nothing
  // never published.
  struct Scan {
    std::map<Id, Outcome> seen;
    int duplicates = 0;
  } scan;
  auto visit = [](void* user, const DedupRunEntry* e, uint8_t status, uint8_t phase, uint64_t seq, uint32_t index) {
    auto* sc = static_cast<Scan*>(user);
    Id id;
    memcpy(id.data(), e->id, 32);
    sc->duplicates += sc->seen.count(id) != 0;
    sc->seen[id] = Outcome{seq, index, status, phase};
    return 0;
  };
  ASSERT_EQ(dedup_store_scan_all(h, visit, &scan), 0);
  EXPECT_EQ(scan.duplicates, 0);
  for (const auto& [id, o] : scan.seen) {
    auto it = published.find(id);
    ASSERT_NE(it, published.end()) << "scan returned an identity never published";
    EXPECT_EQ(o.seq, it->second.seq);
    EXPECT_EQ(o.index, it->second.index);
    EXPECT_EQ(o.status, it->second.status);
    EXPECT_EQ(o.phase, it->second.phase);
  }
  size_t required = 0;
  for (const auto& [id, o] : published) {
    if (o.seq <= max_floor) continue;
    required++;
    EXPECT_EQ(scan.seen.count(id), 1u) << "scan missed seq " << o.seq;
  }
  if (!stores()) {
    EXPECT_TRUE(scan.seen.empty());
  }
  if (h->ops->verify) {
    EXPECT_EQ(h->ops->verify(h), 0);
  }
  // Every identity the floor never reached is still there after one more reopen.
  reopen();
  backend_lookups = backend_found = 0;
  for (const auto& [id, o] : published) {
    PartitionEntry got{};
    int rc = dedup_store_lookup(h, id.data(), &got);
    backend_lookups++;
    check(id, rc, got, true, "final sweep");
  }
  DedupStoreStats st = stats();
  EXPECT_EQ(st.lookups, backend_lookups);
  EXPECT_EQ(st.found, stores() ? backend_found : 0u);
  EXPECT_EQ(st.errors, 0u);
  if (stores()) {
    EXPECT_GT(publishes, 10);
    EXPECT_GT(floors, 5);
    EXPECT_GT(reopens, 3);
    EXPECT_GT(published.size(), 300u);
    EXPECT_GT(dropped_seen, 0u);
    EXPECT_GT(required, 50u);
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DedupStoreContract,
                         ::testing::Values(BackEnd{"memory", 0}, BackEnd{"run1", 1}, BackEnd{"run4", 4},
                                           BackEnd{"run64", 64}),
                         [](const ::testing::TestParamInfo<BackEnd>& info) { return std::string(info.param.name); });

}  // namespace
