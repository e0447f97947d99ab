// Partition index walks: pending count, open-hold minima, eviction of final identities (batches delivered
// outside the lock), pruning below a seq with approval and batch callbacks, emptying a partition, and a
// seeded randomized run of all of them against a plain map keyed by the 32 identity bytes.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <unordered_map>
#include <vector>

#include "partition_test_support.h"
#include "store/ledger_partition_index.h"

namespace {



// An id that lands in the given partition (of 16 or fewer) and sprig.
Id IdIn(std::mt19937_64& rng, uint32_t partition, uint8_t sprig = 0) {
  // The first 12 bits of the id carry the partition number, so partition 3 gives bytes 0x00 and
  // 0x30. The rest stays random, which keeps ids distinct inside one partition, apart from byte
  // 18, which picks the sprig.
  Id id = RandomId(rng);
  id[0] = static_cast<uint8_t>(partition >> 4);
  id[1] = static_cast<uint8_t>((partition & 0xf) << 4);
  id[18] = sprig;
  return id;
}


// Holds one partition's lock for the length of a scope, so an ASSERT that returns early still
// unlocks. A copy would unlock twice, so instances stay as plain locals.
struct Locked {
  PartitionSlab* slab;
  Locked(PartitionIndex* index, uint32_t partition) : slab(&index->slabs[partition]) { partition_lock(slab); }
  ~Locked() { partition_unlock(slab); }
};

// A seq of 0 means the entry has no sequence, and a segment of 0 means it has no known location.
// Several walks treat such entries differently.
struct Spec {
  uint8_t kind, phase;
  uint64_t segment, seq;
};

// Takes the partition lock itself, so callers that hold it in a Locked must let that scope end
// first. Returns 0 on success. With the other location arguments at 0, the stored location is
// segment << 24, which the eviction test relies on.
int Insert(PartitionIndex* index, const Id& id, const Spec& spec) {
  uint32_t partition = PartitionOf(id, index->partition_count);
  Locked hold(index, partition);
  return partition_insert(index, id.data(), partition, spec.kind, spec.phase, spec.segment, 0, 0, spec.seq, 0);
}

// The entry pointer is only compared with null while the lock is held and does not leave the
// function. Removed entries count as absent.
bool Present(PartitionIndex* index, const Id& id) {
  uint32_t partition = PartitionOf(id, index->partition_count);
  Locked hold(index, partition);
  return partition_probe(index, id.data(), partition) != nullptr;
}

// Adds the per-partition counters without locking, so the sum is exact only while no other thread
// changes the index, as in these tests.
uint64_t LiveTotal(PartitionIndex* index) {
  uint64_t live = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p)
    live += index->slabs[p].live.load();
  return live;
}

// The slot an identity occupied, found by scanning (a removed entry is no longer reachable by probe).
const PartitionEntry* FindSlot(PartitionIndex* index, const Id& id) {
  // Reads the tables without the lock and returns a pointer into them, so use the result before
  // anything rebuilds that sprig. Tombstones still match here because removal leaves the id bytes
  // in the slot.
  PartitionSlab* slab = &index->slabs[PartitionOf(id, index->partition_count)];
  for (uint32_t s = 0; s < slab->sprig_count; ++s)
    for (uint32_t i = 0; i < slab->sprigs[s].slots; ++i)
      if (slab->sprigs[s].table[i].state != PARTITION_SLOT_EMPTY &&
          memcmp(slab->sprigs[s].table[i].id, id.data(), 32) == 0)
        return &slab->sprigs[s].table[i];
  return nullptr;
}

// Recounts slot states from the tables and compares them with the stored counters at both levels,
// sprig and partition. A removal that updates one level but not the other fails here. Takes no
// lock, so call it once the walks are done.
void ExpectCountsMatchTables(PartitionIndex* index) {
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    uint64_t used = 0, tombs = 0;
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      uint32_t sprig_used = 0, sprig_tombs = 0;
      for (uint32_t i = 0; i < slab->sprigs[s].slots; ++i) {
        sprig_used += slab->sprigs[s].table[i].state == PARTITION_SLOT_USED;
        sprig_tombs += slab->sprigs[s].table[i].state == PARTITION_SLOT_TOMBSTONE;
      }
      EXPECT_EQ(slab->sprigs[s].used, sprig_used);
      EXPECT_EQ(slab->sprigs[s].tombstones, sprig_tombs);
      used += sprig_used;
      tombs += sprig_tombs;
    }
    EXPECT_EQ(slab->live.load(), used);
    EXPECT_EQ(slab->tombstones, tombs);
  }
}

TEST(PartitionScanHolds, PendingCountAndOpenHoldMinimum) {
  struct Case {
    const char* name;
    std::vector<Spec> entries;
    // Expected results, where a minimum of 0 means none was found. min_segment covers holds with
    // or without a seq, while min_segment_no_seq covers only those without one: the last case has
    // segment 3 with seq 60 and segment 8 with no seq, giving 3 and 8.
    uint64_t pending, holds, min_seq, min_segment, min_segment_no_seq;
  } cases[] = {
      {"empty", {}, 0, 0, 0, 0, 0},
      {"pending hold known by nothing pins seq 1", {{0, PHASE_PENDING, 0, 0}}, 1, 1, 1, 0, 0},
      {"committing with neither seq nor location is ignored", {{0, PHASE_COMMITTING, 0, 0}}, 0, 0, 0, 0, 0},
      {"in flight known by segment only", {{0, PHASE_COMMITTING, 7, 0}}, 0, 1, 0, 7, 7},
      {"reserving with a seq", {{0, PHASE_RESERVING, 0, 40}}, 0, 1, 40, 0, 0},
      {"mixed",
       {{0, PHASE_PENDING, 9, 50},
        {0, PHASE_PENDING, 12, 30},
        {0, PHASE_ROLLING_BACK, 5, 0},
        {0, PHASE_POSTED, 1, 10},
        {3, PHASE_PENDING, 2, 2},
        {0, PHASE_VOIDED, 0, 0}},
       3,
       3,
       30,
       5,
       5},
      {"unknown hold beats a known seq", {{0, PHASE_PENDING, 0, 20}, {0, PHASE_PENDING, 0, 0}}, 2, 2, 1, 0, 0},
      {"segment of a hold with seq", {{0, PHASE_COMMITTING, 3, 60}, {0, PHASE_COMMITTING, 8, 0}}, 0, 2, 60, 3, 8},
  };
  std::mt19937_64 rng(21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 4, 16), 0);
    for (const Spec& spec : c.entries)
      ASSERT_EQ(Insert(index.get(), RandomId(rng), spec), 0);
    // Pending entries of each kind are counted, but only kind 0 can be an open hold. In "mixed"
    // the kind 3 entry makes pending 3, yet its seq 2 and segment 2 do not lower the minima, which
    // stay at 30 and 5.
    EXPECT_EQ(partition_count_pending(index.get()), c.pending);
    // Starting at 99 proves that the outputs are written even when nothing is found: the empty
    // case must turn each into 0.
    uint64_t min_seq = 99, min_segment = 99, min_segment_no_seq = 99;
    EXPECT_EQ(partition_min_open_hold_ex(index.get(), &min_seq, &min_segment, &min_segment_no_seq), c.holds);
    EXPECT_EQ(min_seq, c.min_seq);
    EXPECT_EQ(min_segment, c.min_segment);
    EXPECT_EQ(min_segment_no_seq, c.min_segment_no_seq);
    // Reset so that the shorter form has to write its own outputs instead of passing on values
    // left by the call above.
    min_seq = min_segment = 99;
    EXPECT_EQ(partition_min_open_hold(index.get(), &min_seq, &min_segment), c.holds);
    EXPECT_EQ(min_seq, c.min_seq);
    EXPECT_EQ(min_segment, c.min_segment);
  }
  EXPECT_EQ(partition_count_pending(nullptr), 0u);
  EXPECT_EQ(partition_min_open_hold_ex(nullptr, nullptr, nullptr, nullptr), 0u);
}

struct EvictLog {
  PartitionIndex* index = nullptr;
  std::vector<Id> ids;
  std::vector<uint64_t> left_at_call;  // evictable entries still live in partition 0 at each call
  bool locked_during_call = false;
  // Upper seq limit for the count in left_at_call. At the default 0 no entry qualifies, since the
  // count also requires a nonzero seq.
  uint64_t floor_for_left = 0;
};

// Records the id, then looks at the index from inside the delivery. Taking the partition lock here
// also exercises a callback that goes back into the index.
void EvictCallback(void* user, const uint8_t* id) {
  auto* log = static_cast<EvictLog*>(user);
  Id copy;
  memcpy(copy.data(), id, 32);
  log->ids.push_back(copy);
  // Must run before this function takes partition 0's lock, or it would report its own lock. The
  // tests use one thread, so a nonzero lock here belongs to the walk. The flag stays set once
  // raised.
  for (uint32_t p = 0; p < log->index->partition_count; ++p)
    log->locked_during_call |= log->index->slabs[p].lock.load() != 0;
  Locked hold(log->index, 0);
  PartitionSlab* slab = &log->index->slabs[0];
  uint64_t left = 0;
  for (uint32_t s = 0; s < slab->sprig_count; ++s)
    for (uint32_t i = 0; i < slab->sprigs[s].slots; ++i) {
      const PartitionEntry& e = slab->sprigs[s].table[i];
      left += e.state == PARTITION_SLOT_USED && e.phase == PHASE_POSTED && e.seq != 0 && e.seq <= log->floor_for_left;
    }
  log->left_at_call.push_back(left);
}

TEST(PartitionScanEvict, FloorAndBoundSelectFinalEntriesOnly) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 4, 64), 0);
  std::mt19937_64 rng(22);
  std::vector<Id> want_evicted, want_kept;
  const uint8_t finals[] = {PHASE_POSTED, PHASE_VOIDED, PHASE_EXPIRED};
  // Kind and phase both follow seq % 3, so nonzero kinds must be evicted too: seq 2 is kind 2 and
  // expired. Segment equals seq so that the location can be checked after eviction.
  for (uint64_t seq = 1; seq <= 80; ++seq) {
    Id id = RandomId(rng);
    ASSERT_EQ(Insert(index.get(), id, {static_cast<uint8_t>(seq % 3), finals[seq % 3], seq, seq}), 0);
    (seq <= 50 ? want_evicted : want_kept).push_back(id);
  }
  // These have seq 10, well under the limit of 50, so only their phase keeps them.
  for (uint8_t phase : {PHASE_PENDING, PHASE_COMMITTING, PHASE_ROLLING_BACK, PHASE_RESERVING}) {
    Id id = RandomId(rng);
    ASSERT_EQ(Insert(index.get(), id, {0, phase, 0, 10}), 0);
    want_kept.push_back(id);
  }
  // Final, but without a seq it cannot be compared with the floor, so it must stay.
  Id unsequenced = RandomId(rng);
  ASSERT_EQ(Insert(index.get(), unsequenced, {0, PHASE_POSTED, 0, 0}), 0);
  want_kept.push_back(unsequenced);

  EvictLog log;
  log.index = index.get();
  partition_scan_expired_upto(index.get(), nullptr, 50, EvictCallback, &log);  // no floor: nothing
  EXPECT_TRUE(log.ids.empty());
  // The lower of floor and bound decides, and both are inclusive. With floor 100 and bound 50, seq
  // 50 goes and 51 stays.
  uint64_t floor = 100;
  partition_scan_expired_upto(index.get(), &floor, 50, EvictCallback, &log);
  EXPECT_FALSE(log.locked_during_call);
  std::vector<Id> got = log.ids;
  // Delivery order follows table position, not insertion, so both lists are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  std::sort(want_evicted.begin(), want_evicted.end());
  EXPECT_EQ(got, want_evicted);
  for (const Id& id : want_kept)
    EXPECT_TRUE(Present(index.get(), id));
  for (const Id& id : want_evicted) {
    EXPECT_FALSE(Present(index.get(), id));
    // Eviction changes only the slot state.
    const PartitionEntry* slot = FindSlot(index.get(), id);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->state, PARTITION_SLOT_TOMBSTONE);
    // The tombstone keeps its seq and location, unlike a pruned slot, which is wiped. Segment was
    // set to seq at insertion, hence the shift by 24 in the next check.
    EXPECT_NE(slot->seq, 0u);
    EXPECT_EQ(slot->location, slot->seq << 24);
    EXPECT_NE(slot->phase, PHASE_PENDING);
  }
  // Each partition tracks only its own removals, so the maximum over all four must be the largest
  // evicted seq, 50.
  uint64_t highest = 0;
  for (uint32_t p = 0; p < 4; ++p)
    highest = std::max(highest, index->slabs[p].highest_removed_seq.load());
  EXPECT_EQ(highest, 50u);
  EXPECT_EQ(LiveTotal(index.get()), want_kept.size());
  ExpectCountsMatchTables(index.get());

  // The unbounded form then takes everything final up to the floor.
  log.ids.clear();
  // Seqs 51 to 80 remain under the floor of 100, which makes 30. The 50 tombstones from the first
  // walk must not be delivered again.
  partition_scan_expired(index.get(), &floor, EvictCallback, &log);
  EXPECT_EQ(log.ids.size(), 30u);
}

TEST(PartitionScanEvict, ManyEvictionsReachTheCallbackInBatchesOutsideTheLock) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 2, 256), 0);
  std::mt19937_64 rng(23);
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(Insert(index.get(), IdIn(rng, 0, static_cast<uint8_t>(i % 2)), {0, PHASE_POSTED, 0, 10}), 0);
  EvictLog log;
  log.index = index.get();
  // Matches the floor passed to the walk, so the callback counts just the entries that are still
  // waiting for eviction.
  log.floor_for_left = 10;
  uint64_t floor = 10;
  partition_scan_expired(index.get(), &floor, EvictCallback, &log);
  ASSERT_EQ(log.ids.size(), 150u);
  EXPECT_FALSE(log.locked_during_call);
  // Each batch of 64 is removed before it is delivered; the walk resumes after delivery.
  for (size_t call = 0; call < 150; ++call) {
    // Of 150 entries, 86 are left after the first batch and 22 after the second; the last batch
    // takes those 22. The entries are split 75 and 75 over two sprigs, so a batch has to carry on
    // from one sprig into the next.
    uint64_t want = call < 64 ? 86 : (call < 128 ? 22 : 0);
    ASSERT_EQ(log.left_at_call[call], want) << "call " << call;
  }
  EXPECT_EQ(LiveTotal(index.get()), 0u);
  ExpectCountsMatchTables(index.get());
}

struct PruneLog {
  std::vector<std::vector<Id>> shown;  // batches seen by the batch callback, including empty closers
  std::vector<Id> offered;
  bool offered_outside_batch = false;
  int mode = 1;  // 0 refuse all, 1 approve all, 2 approve odd last byte
};

// Only a return of 1 approves removal. Mode 2 answers 7 for an even last byte to show that another
// nonzero value still counts as a refusal.
int PruneApprove(void* user, const PartitionEntry* entry) {
  auto* log = static_cast<PruneLog*>(user);
  Id id;
  memcpy(id.data(), entry->id, 32);
  log->offered.push_back(id);
  // With a batch callback in use, an entry may be offered only while the latest batch contains it.
  // An offer after the empty closer is flagged too, because the last list is then empty. Without a
  // batch callback nothing has been shown and the check is skipped.
  if (!log->shown.empty()) {
    const std::vector<Id>& last = log->shown.back();
    log->offered_outside_batch |= std::find(last.begin(), last.end(), id) == last.end();
  }
  if (log->mode == 0) return 0;
  if (log->mode == 2) return (entry->id[31] & 1) ? 1 : 7;
  return 1;
}

// A count of 0 stores an empty list, which marks the end of the batch before it. Ids are copied
// because the log outlives the call.
void PruneBatch(const PartitionEntry* entries, uint32_t count, void* user) {
  std::vector<Id> batch;
  for (uint32_t i = 0; i < count; ++i) {
    Id id;
    memcpy(id.data(), entries[i].id, 32);
    batch.push_back(id);
  }
  static_cast<PruneLog*>(user)->shown.push_back(batch);
}

TEST(PartitionScanPrune, ApprovalDecidesAmongFinalEntriesBelowTheBound) {
  struct Case {
    const char* name;
    int mode;
    bool with_approve;
  } cases[] = {{"no callback removes all", 1, false},
               {"refuse all", 0, true},
               {"approve all", 1, true},
               {"approve some", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 4, 64), 0);
    // Seeded afresh for each case, so the four cases prune identical ids and differ only in the
    // approval.
    std::mt19937_64 rng(24);
    std::vector<Id> candidates, others;
    for (uint64_t seq = 1; seq <= 60; ++seq) {
      Id id = RandomId(rng);
      ASSERT_EQ(Insert(index.get(), id, {0, static_cast<uint8_t>(1 + seq % 3), 3, seq}), 0);
      (seq <= 40 ? candidates : others).push_back(id);
    }
    // Seq 5 is under the bound of 40, so these survive by phase alone and must not be offered for
    // approval.
    for (uint8_t phase : {PHASE_PENDING, PHASE_COMMITTING, PHASE_RESERVING}) {
      Id id = RandomId(rng);
      ASSERT_EQ(Insert(index.get(), id, {0, phase, 0, 5}), 0);
      others.push_back(id);
    }
    Id unsequenced = RandomId(rng);
    ASSERT_EQ(Insert(index.get(), unsequenced, {0, PHASE_VOIDED, 0, 0}), 0);
    others.push_back(unsequenced);

    PruneLog log;
    log.mode = c.mode;
    uint64_t refused = 99;
    // The bound is inclusive in spite of the name: seq 40 is a candidate and seq 41 is not.
    uint64_t removed =
        pidx_prune_terminal_below(index.get(), 40, c.with_approve ? PruneApprove : nullptr, &log, &refused);
    uint64_t want_removed = 0;
    for (const Id& id : candidates) {
      // Mode 1 covers both the null callback and the one that approves everything, as they must
      // remove the same entries.
      bool goes = c.mode == 1 || (c.mode == 2 && (id[31] & 1));
      want_removed += goes;
      EXPECT_EQ(Present(index.get(), id), !goes);
      if (goes) {
        const PartitionEntry* slot = FindSlot(index.get(), id);
        ASSERT_NE(slot, nullptr);
        // Pruning clears seq, location and phase but leaves the id, which is how FindSlot can
        // still locate the slot.
        EXPECT_EQ(slot->seq, 0u);
        EXPECT_EQ(slot->location, 0u);
        EXPECT_EQ(slot->phase, 0);
      }
    }
    for (const Id& id : others)
      EXPECT_TRUE(Present(index.get(), id));
    EXPECT_EQ(removed, want_removed);
    // Each candidate is either removed or refused. With no callback all 40 are removed and refused
    // must be overwritten with 0.
    EXPECT_EQ(refused, candidates.size() - want_removed);
    EXPECT_EQ(log.offered.size(), c.with_approve ? candidates.size() : 0u);
    ExpectCountsMatchTables(index.get());
  }
}

TEST(PartitionScanPrune, NothingForBoundZeroOrEmptyIndex) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 2, 16), 0);
  std::mt19937_64 rng(25);
  Id id = RandomId(rng);
  ASSERT_EQ(Insert(index.get(), id, {0, PHASE_POSTED, 0, 3}), 0);
  uint64_t refused = 99;
  EXPECT_EQ(pidx_prune_terminal_below(index.get(), 0, nullptr, nullptr, &refused), 0u);
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(Present(index.get(), id));
  // Not passed to partition_index_init, so the call must cope with an index that has no partitions
  // set up.
  TestIndex empty;
  EXPECT_EQ(pidx_prune_terminal_below(empty.get(), 10, nullptr, nullptr, &refused), 0u);
  EXPECT_EQ(pidx_prune_terminal_below(nullptr, 10, nullptr, nullptr, nullptr), 0u);
}

TEST(PartitionScanPrune, RangeCoversOnlyItsPartitions) {
  struct Case {
    uint32_t first, end;
    // The range is half open and cut at the partition count: 2..100 prunes 2 and 3, while 3..3 and
    // 5..9 prune nothing.
    std::vector<uint32_t> pruned;
  } cases[] = {{0, 4, {0, 1, 2, 3}}, {1, 3, {1, 2}}, {2, 100, {2, 3}}, {3, 3, {}}, {5, 9, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.end);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 4, 16), 0);
    std::mt19937_64 rng(26);
    std::vector<Id> ids;
    // One entry per partition, so the number removed equals the number of partitions visited.
    for (uint32_t p = 0; p < 4; ++p) {
      ids.push_back(IdIn(rng, p));
      ASSERT_EQ(Insert(index.get(), ids.back(), {0, PHASE_POSTED, 0, 5}), 0);
    }
    uint64_t refused = 0;
    EXPECT_EQ(pidx_prune_terminal_below_range(index.get(), c.first, c.end, 5, nullptr, nullptr, &refused),
              c.pruned.size());
    for (uint32_t p = 0; p < 4; ++p) {
      bool pruned = std::find(c.pruned.begin(), c.pruned.end(), p) != c.pruned.end();
      EXPECT_EQ(Present(index.get(), ids[p]), !pruned) << "partition " << p;
    }
  }
}

TEST(PartitionScanPrune, LargeSprigIsPrunedInBatchesEachClosedByAnEmptyCall) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 512), 0);  // 4 sprigs of 128
  {
    // The inner scope releases the lock before the inserts below take it. Sprig 0 is widened first
    // because all 300 entries go there and would not fit in 128 slots.
    Locked hold(index.get(), 0);
    ASSERT_EQ(partition_sprig_rehash_ex(index.get(), &index->slabs[0], &index->slabs[0].sprigs[0], 1024), 0);
  }
  std::mt19937_64 rng(27);
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(Insert(index.get(), IdIn(rng, 0, 0), {0, PHASE_POSTED, 0, 9}), 0);
  PruneLog log;
  log.mode = 2;
  uint64_t refused = 0;
  uint64_t removed = pidx_prune_terminal_below_range_ex(index.get(), 0, 1, 9, PruneApprove, PruneBatch, &log, &refused);
  // 300 entries make one batch of 256 and one of 44, each followed by an empty call, which gives
  // four calls.
  ASSERT_EQ(log.shown.size(), 4u);
  EXPECT_EQ(log.shown[0].size(), 256u);
  EXPECT_EQ(log.shown[1].size(), 0u);
  EXPECT_EQ(log.shown[2].size(), 44u);
  EXPECT_EQ(log.shown[3].size(), 0u);
  EXPECT_FALSE(log.offered_outside_batch);
  EXPECT_EQ(log.offered.size(), 300u);
  EXPECT_EQ(removed + refused, 300u);
  // Confirms that the ids produced both outcomes, so the checks on refused and removed entries are
  // not trivially met.
  EXPECT_GT(removed, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(index->slabs[0].live.load(), refused);
  // More than 255 tombstones asks the grower for a rebuild only when removals got that far.
  EXPECT_EQ(index->slabs[0].sprigs[0].grow_requested, removed > 255 ? 1 : 0);
  ExpectCountsMatchTables(index.get());
}

TEST(PartitionScanClear, EmptiesAPartitionAndKeepsItsHighestRemovedSeq) {
  struct Case {
    const char* name;
    uint64_t removed_seq;  // removed before the clear; 0 = none
    uint64_t want_highest;
  } cases[] = {
      {"raised to the largest settled seq", 40, 90}, {"kept when already higher", 500, 500}, {"from zero", 0, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 2, 256), 0);
    std::mt19937_64 rng(28);
    if (c.removed_seq != 0) {
      Id gone = IdIn(rng, 0);
      ASSERT_EQ(Insert(index.get(), gone, {0, PHASE_POSTED, 0, c.removed_seq}), 0);
      // Lives until the end of this block, so the lock is free again before the next insert.
      Locked hold(index.get(), 0);
      ASSERT_EQ(partition_tombstone(index.get(), gone.data(), 0), 0);
    }
    // Of the three entries only the posted one may raise the highest removed seq. The committing
    // entry has 200, yet the expected result is 90.
    ASSERT_EQ(Insert(index.get(), IdIn(rng, 0, 0), {0, PHASE_POSTED, 0, 90}), 0);
    ASSERT_EQ(Insert(index.get(), IdIn(rng, 0, 1), {0, PHASE_PENDING, 0, 70}), 0);
    ASSERT_EQ(Insert(index.get(), IdIn(rng, 0, 1), {0, PHASE_COMMITTING, 0, 200}), 0);
    Id other = IdIn(rng, 1);
    ASSERT_EQ(Insert(index.get(), other, {0, PHASE_POSTED, 0, 1000}), 0);
    PartitionSlab* slab = &index->slabs[0];
    // Both request flags are set by hand so that the clear has something to reset at sprig and
    // partition level.
    slab->sprigs[1].grow_requested = 1;
    slab->grow_requested = 1;
    {
      Locked hold(index.get(), 0);
      partition_slab_clear(slab);
    }
    EXPECT_EQ(slab->highest_removed_seq.load(), c.want_highest);
    EXPECT_EQ(slab->live.load(), 0u);
    EXPECT_EQ(slab->tombstones, 0u);
    EXPECT_EQ(slab->grow_requested.load(), 0);
    // Clearing keeps the table sizes: two sprigs of 128 slots.
    EXPECT_EQ(slab->total_slots, 256u);
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      EXPECT_EQ(slab->sprigs[s].slots, 128u);
      EXPECT_EQ(slab->sprigs[s].used, 0u);
      EXPECT_EQ(slab->sprigs[s].tombstones, 0u);
      EXPECT_EQ(slab->sprigs[s].grow_requested, 0);
      for (uint32_t i = 0; i < slab->sprigs[s].slots; ++i) {
        // Compares whole slots, so ids and leftover fields must be wiped as well, not just the
        // state.
        static const PartitionEntry zero{};
        ASSERT_EQ(memcmp(&slab->sprigs[s].table[i], &zero, sizeof(zero)), 0);
      }
    }
    EXPECT_TRUE(Present(index.get(), other));
    EXPECT_EQ(index->slabs[1].live.load(), 1u);
    // The emptied partition takes new entries again.
    ASSERT_EQ(Insert(index.get(), IdIn(rng, 0), {0, PHASE_POSTED, 0, 1}), 0);
  }
  // Nothing is asserted about these two calls; they only have to return, the first one with a null
  // partition.
  partition_slab_clear(nullptr);
  partition_scan_stale_pending();
}

// Random contents, then each walk checked against what the map says it must find.
TEST(PartitionScanRandomized, WalksMatchReferenceMap) {
  struct Model {
    uint8_t kind, phase;
    uint64_t segment, seq;
  };
  // Map and index both live across the six rounds, so later rounds also walk old tombstones and
  // entries that earlier prunes refused.
  std::unordered_map<Id, Model, IdHash> ref;
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 8, 16), 0);
  std::mt19937_64 rng(29);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 400; ++i) {
      Id id = RandomId(rng);
      // Braced initialisers are evaluated left to right, so the draws come in a fixed order and a
      // failure repeats with the same seed. About a quarter get a nonzero kind, a third no segment
      // and a quarter no seq.
      Model m{static_cast<uint8_t>(rng() % 4 == 0 ? 1 + rng() % 3 : 0), static_cast<uint8_t>(rng() % 7),
              rng() % 3 == 0 ? 0 : rng() % 100, rng() % 4 == 0 ? 0 : rng() % 2000};
      ASSERT_EQ(Insert(index.get(), id, {m.kind, m.phase, m.segment, m.seq}), 0);
      ref[id] = m;
    }
    // Growth runs between the inserts and the walks, so the walks must find each entry even if its
    // table was rebuilt.
    partition_index_grow_pending(index.get());

    uint64_t pending = 0, holds = 0, min_seq = 0, min_segment = 0, min_segment_no_seq = 0;
    // Treats 0 as not set yet: from 0, values 50 then 30 give 50 then 30. Callers pass only
    // nonzero values.
    auto lower = [](uint64_t& at, uint64_t v) { at = (at == 0 || v < at) ? v : at; };
    for (const auto& [id, m] : ref) {
      // Counted before the kind filter below, since the pending count includes all kinds.
      pending += m.phase == PHASE_PENDING;
      bool in_flight = m.phase >= PHASE_COMMITTING;
      if (m.kind != 0 || !(m.phase == PHASE_PENDING || (in_flight && (m.seq != 0 || m.segment != 0)))) continue;
      ++holds;
      if (m.seq != 0) {
        lower(min_seq, m.seq);
        if (m.segment != 0) lower(min_segment, m.segment);
      } else if (m.segment != 0) {
        lower(min_segment, m.segment);
        lower(min_segment_no_seq, m.segment);
      } else {
        // A pending hold with neither seq nor segment could lie anywhere, so it pins the minimum
        // at 1. Later nonzero seqs cannot go below that, so the order of the map does not matter.
        min_seq = 1;
      }
    }
    EXPECT_EQ(partition_count_pending(index.get()), pending);
    uint64_t got_seq, got_segment, got_segment_no_seq;
    EXPECT_EQ(partition_min_open_hold_ex(index.get(), &got_seq, &got_segment, &got_segment_no_seq), holds);
    EXPECT_EQ(got_seq, min_seq);
    EXPECT_EQ(got_segment, min_segment);
    EXPECT_EQ(got_segment_no_seq, min_segment_no_seq);

    // Eviction under a random floor and bound.
    uint64_t floor = rng() % 2000, bound = rng() % 2000;
    EvictLog log;
    log.index = index.get();
    partition_scan_expired_upto(index.get(), &floor, bound, EvictCallback, &log);
    std::vector<Id> want;
    for (auto it = ref.begin(); it != ref.end();) {
      const Model& m = it->second;
      if (m.phase >= PHASE_POSTED && m.phase <= PHASE_EXPIRED && m.seq != 0 && m.seq <= floor && m.seq <= bound) {
        want.push_back(it->first);
        // erase returns the next iterator, so the loop advances only in the other branch.
        it = ref.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(want.begin(), want.end());
    std::sort(log.ids.begin(), log.ids.end());
    EXPECT_EQ(log.ids, want);

    // Pruning below a random bound, approving odd last bytes.
    uint64_t prune_bound = rng() % 2000;
    PruneLog prune;
    prune.mode = 2;
    uint64_t refused = 0;
    // Runs after eviction, so it sees just what that left: with floor 900, bound 400 and prune
    // bound 1200, its candidates are seqs 401 to 1200.
    uint64_t removed = pidx_prune_terminal_below(index.get(), prune_bound, PruneApprove, &prune, &refused);
    uint64_t want_removed = 0, want_refused = 0;
    for (auto it = ref.begin(); it != ref.end();) {
      const Model& m = it->second;
      if (m.phase >= PHASE_POSTED && m.phase <= PHASE_EXPIRED && m.seq != 0 && m.seq <= prune_bound) {
        // Same rule as mode 2 of PruneApprove. Refused entries stay in the map and can be evicted
        // or offered again in a later round.
        if (it->first[31] & 1) {
          ++want_removed;
          it = ref.erase(it);
          continue;
        }
        ++want_refused;
      }
      ++it;
    }
    EXPECT_EQ(removed, want_removed);
    EXPECT_EQ(refused, want_refused);

    // Checks that no walk removed too much; the live total then shows that nothing extra was left
    // behind.
    for (const auto& [id, m] : ref)
      ASSERT_TRUE(Present(index.get(), id));
    EXPECT_EQ(LiveTotal(index.get()), ref.size());
    ExpectCountsMatchTables(index.get());
  }
}

}  // namespace
