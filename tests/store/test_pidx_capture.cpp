// Captures of a live partition index (whole, or armed at a cut and collected later) and the private index rebuilt
// from one, the callback walk, the live count and the occupancy statistics.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/ledger_log.h"
#include "store/pidx_test_support.h"

using namespace pidxtest;

namespace {

struct Capture {
  PartitionEntry* entries = nullptr;
  uint32_t* partitions = nullptr;
  uint64_t count = 0;
  ~Capture() {
    free(entries);
    free(partitions);
  }
};

}  // namespace

// A capture rebuilt into a private index gives back every entry's 64 bytes, location and flags included.
TEST(PidxCapture, RebuildKeepsExactImages) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  TestIndex src;
  MakeIndex(src.get(), 16, 256);
  std::mt19937_64 rng(301);
  Model model = Fill(src.get(), rng, 5000);
  // Flags as a checkpoint load leaves them on some entries.
  uint32_t stamped = 0;
  for (auto& kv : model) {
    if (++stamped % 3 != 0) continue;
    uint32_t p = PartitionOf(kv.first, 16);
    partition_lock(&src->slabs[p]);
    partition_probe(src.get(), kv.first.data(), p)->flags = 0xA5;
    partition_unlock(&src->slabs[p]);
    kv.second.flags = 0xA5;
  }
  PartitionEntry leaked = RandomEntry(rng);
  leaked.phase = PHASE_VOIDED;
  leaked.kind = 18;
  leaked.seq = 0;
  ASSERT_EQ(Insert(src.get(), leaked), 0);
  Capture c;
  ASSERT_EQ(pidx_store_capture_live(src.get(), &c.entries, &c.partitions, &c.count), 0);
  ASSERT_EQ(c.count, model.size() + 1);
  for (uint64_t i = 0; i < c.count; ++i)
    ASSERT_EQ(c.partitions[i], PartitionOf(*reinterpret_cast<const Id*>(c.entries[i].id), 16));
  uint64_t before = pidx_store_leaked_reserve_scrubbed_total();
  TestIndex rebuilt;
  ASSERT_EQ(pidx_store_index_from_capture(rebuilt.get(), 16, 0, 0, c.entries, c.partitions, c.count), 0);
  EXPECT_EQ(pidx_store_leaked_reserve_scrubbed_total(), before + 1);
  Model got = ModelOf(rebuilt.get());
  ASSERT_EQ(got.size(), model.size());
  for (const auto& kv : model)
    ASSERT_EQ(memcmp(&got[kv.first], &kv.second, sizeof(PartitionEntry)), 0);
}

// A capture armed at a cut and collected later is the index as it stood at the arm, whatever changed it in
// between: each kind of change below runs after the arm, some partitions already collected and some not. The
// copies go to the heap, to an arena with room for some of the partitions only, or to one with room for all.
TEST(PidxCapture, ArmedCaptureIsTheIndexAtTheArm) {
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  struct Case {
    const char* name;
    void (*change)(PartitionIndex* index, const Model& model, std::mt19937_64& rng);
  };
  const Case cases[] = {
      {"inserts that grow sprigs inline and by the grower",
       [](PartitionIndex* index, const Model&, std::mt19937_64& rng) {
         for (int i = 0; i < 6000; ++i)
           ASSERT_EQ(Insert(index, RandomEntry(rng)), 0);
         partition_index_grow_pending(index);
       }},
      {"phase, seq and flags changed in place",
       [](PartitionIndex* index, const Model& model, std::mt19937_64&) {
         for (const auto& kv : model) {
           uint32_t p = PartitionOf(kv.first, index->partition_count);
           partition_lock(&index->slabs[p]);
           PartitionEntry* e = partition_probe(index, kv.first.data(), p);
           e->phase = PHASE_POSTED;
           e->seq += 1000;
           e->flags = PARTITION_FLAG_SWEEP_QUEUED;
           partition_unlock(&index->slabs[p]);
         }
       }},
      {"phase and seq changed in place under try locks, each found held by a second try",
       [](PartitionIndex* index, const Model& model, std::mt19937_64&) {
         for (const auto& kv : model) {
           uint32_t p = PartitionOf(kv.first, index->partition_count);
           ASSERT_TRUE(partition_try_lock(&index->slabs[p]));
           ASSERT_FALSE(partition_try_lock(&index->slabs[p]));
           PartitionEntry* e = partition_probe(index, kv.first.data(), p);
           e->phase = PHASE_VOIDED;
           e->seq += 7;
           partition_unlock(&index->slabs[p]);
         }
       }},
      {"removals",
       [](PartitionIndex* index, const Model& model, std::mt19937_64&) {
         int n = 0;
         for (const auto& kv : model)
           if (++n % 2 == 0) {
             ASSERT_EQ(Remove(index, kv.first.data()), 0);
           }
       }},
      {"every partition cleared",
       [](PartitionIndex* index, const Model&, std::mt19937_64&) {
         for (uint32_t p = 0; p < index->partition_count; ++p) {
           partition_lock(&index->slabs[p]);
           partition_slab_clear(&index->slabs[p]);
           partition_unlock(&index->slabs[p]);
         }
       }},
  };
  const uint64_t arena_rows[] = {0, 1000, 4000};
  for (const Case& c : cases)
    for (uint64_t rows : arena_rows) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(rows);
      TestIndex src;
      MakeIndex(src.get(), 8, 128);
      std::mt19937_64 rng(307);
      Model model = Fill(src.get(), rng, 3000);
      PartitionCaptureArena arena;
      ASSERT_EQ(partition_capture_arena_init(&arena, rows), rows != 0);
      ASSERT_EQ(partition_capture_arm(src.get(), rows != 0 ? &arena : nullptr), 0);
      ASSERT_EQ(partition_capture_arm(src.get(), nullptr), -1);  // one capture at a time
      // Half the partitions are copied by a lock before the change, the rest by the change's own locks.
      for (uint32_t p = 0; p < 4; ++p) {
        partition_lock(&src->slabs[p]);
        partition_unlock(&src->slabs[p]);
      }
      c.change(src.get(), model, rng);
      Capture got;
      ASSERT_EQ(pidx_store_capture_collect(src.get(), &got.entries, &got.partitions, &got.count), 0);
      Model captured;
      for (uint64_t i = 0; i < got.count; ++i) {
        EXPECT_EQ(got.partitions[i], PartitionOf(*reinterpret_cast<const Id*>(got.entries[i].id), 8));
        captured[*reinterpret_cast<const Id*>(got.entries[i].id)] = got.entries[i];
      }
      // Rows were cut from the arena while it had room, and only then.
      EXPECT_EQ(arena.used.load() != 0, rows != 0);
      partition_capture_arena_free(&arena);
      ASSERT_EQ(captured.size(), model.size());
      for (const auto& kv : model)
        ASSERT_EQ(memcmp(&captured[kv.first], &kv.second, sizeof(PartitionEntry)), 0);
      // Collected and dropped: the next capture arms and sees the changed index.
      Model now = ModelOf(src.get());
      ASSERT_EQ(partition_capture_arm(src.get(), nullptr), 0);
      Capture again;
      ASSERT_EQ(pidx_store_capture_collect(src.get(), &again.entries, &again.partitions, &again.count), 0);
      EXPECT_EQ(again.count, now.size());
    }
  // A capture given up before it is collected frees its copies and lets the next one arm.
  TestIndex src;
  MakeIndex(src.get(), 4, 128);
  std::mt19937_64 rng(308);
  Fill(src.get(), rng, 500);
  ASSERT_EQ(partition_capture_arm(src.get(), nullptr), 0);
  ASSERT_EQ(Insert(src.get(), RandomEntry(rng)), 0);
  partition_capture_drop(src.get());
  // The same with the copies in an arena: the drop leaves them to the arena, and so does the index's destroy.
  PartitionCaptureArena arena;
  ASSERT_TRUE(partition_capture_arena_init(&arena, 600));
  EXPECT_EQ(partition_capture_arm(src.get(), &arena), 0);
  ASSERT_EQ(Insert(src.get(), RandomEntry(rng)), 0);
  partition_capture_drop(src.get());
  {
    TestIndex other;
    MakeIndex(other.get(), 4, 128);
    Fill(other.get(), rng, 500);
    ASSERT_EQ(partition_capture_arm(other.get(), &arena), 0);
    ASSERT_EQ(Insert(other.get(), RandomEntry(rng)), 0);
  }
  partition_capture_arena_free(&arena);
}

TEST(PidxCapture, EmptyIndex) {
  TestIndex src;
  MakeIndex(src.get(), 8, 128);
  Capture c;
  ASSERT_EQ(pidx_store_capture_live(src.get(), &c.entries, &c.partitions, &c.count), 0);
  EXPECT_EQ(c.count, 0u);
  TestIndex rebuilt;
  ASSERT_EQ(pidx_store_index_from_capture(rebuilt.get(), 8, 0, 0, c.entries, c.partitions, 0), 0);
  EXPECT_EQ(pidx_store_live_count(rebuilt.get()), 0u);
  EXPECT_EQ(pidx_store_capture_live(src.get(), nullptr, &c.partitions, &c.count), -1);
}

// The walk stops at the first non-zero answer, after exactly that many calls.
TEST(PidxCapture, CollectStopsOnNonZero) {
  TestIndex src;
  MakeIndex(src.get(), 8, 128);
  std::mt19937_64 rng(302);
  Model model = Fill(src.get(), rng, 100);
  struct Count {
    int calls = 0;
    Model seen;
  } all, three;
  ASSERT_EQ(pidx_store_collect_live_exp(
                src.get(),
                [](void* u, const PartitionEntry* e, uint8_t status, uint8_t phase, uint64_t seq, uint32_t idx,
                   uint64_t deadline) {
                  auto* c = static_cast<Count*>(u);
                  ++c->calls;
                  EXPECT_EQ(status, e->kind);
                  EXPECT_EQ(phase, e->phase);
                  EXPECT_EQ(seq, e->seq);
                  EXPECT_EQ(idx, uint32_t(e->result));
                  EXPECT_EQ(deadline, e->deadline);
                  c->seen[*reinterpret_cast<const Id*>(e->id)] = *e;
                  return 0;
                },
                &all),
            0);
  EXPECT_EQ(all.seen.size(), model.size());
  EXPECT_EQ(pidx_store_collect_live(
                src.get(),
                [](void* u, const PartitionEntry*, uint8_t, uint8_t, uint64_t, uint32_t) {
                  return ++static_cast<Count*>(u)->calls == 3 ? 1 : 0;
                },
                &three),
            -1);
  EXPECT_EQ(three.calls, 3);
  EXPECT_EQ(pidx_store_collect_live(nullptr, nullptr, nullptr), 0);
}

TEST(PidxCapture, CountsAndOccupancy) {
  TestIndex src;
  MakeIndex(src.get(), 4, 128);
  std::mt19937_64 rng(303);
  Model model = Fill(src.get(), rng, 300);
  EXPECT_EQ(pidx_store_live_count(src.get()), model.size());
  auto it = model.begin();
  for (int i = 0; i < 10; ++i, ++it)
    ASSERT_EQ(Remove(src.get(), it->first.data()), 0);
  EXPECT_EQ(pidx_store_live_count(src.get()), model.size() - 10);
  uint64_t slots = 0, tombstones = 0, fullest = 0, cap = 9;
  pidx_store_slab_stats(src.get(), &slots, &tombstones, &fullest, &cap);
  EXPECT_EQ(tombstones, 10u);
  EXPECT_EQ(cap, 0u);
  uint64_t sum_slots = 0, max_occupied = 0;
  for (uint32_t p = 0; p < 4; ++p) {
    uint64_t occ = 0;
    for (uint32_t s = 0; s < src->slabs[p].sprig_count; ++s) {
      sum_slots += src->slabs[p].sprigs[s].slots;
      occ += src->slabs[p].sprigs[s].used + src->slabs[p].sprigs[s].tombstones;
    }
    max_occupied = std::max(max_occupied, occ);
  }
  EXPECT_EQ(slots, sum_slots);
  EXPECT_EQ(fullest, max_occupied);
  uint64_t used = 0, tomb = 0, occupied = 0, capacity = 0, probe = 0;
  uint32_t part = 99;
  pidx_store_worst_sprig(src.get(), &used, &tomb, &occupied, &capacity, &part, &probe);
  EXPECT_LT(part, 4u);
  EXPECT_EQ(occupied, used + tomb);
  EXPECT_GT(capacity, 0u);
  EXPECT_GE(probe, 1u);
  EXPECT_LE(probe, capacity);
}

// The longest probe: a sprig with no empty slot reports its capacity; one with nothing occupied reports 1.
TEST(PidxCapture, LongestProbeEdges) {
  TestIndex empty;
  MakeIndex(empty.get(), 1, 64);
  uint64_t used, tomb, occ, capacity, probe = 0;
  uint32_t part;
  pidx_store_worst_sprig(empty.get(), &used, &tomb, &occ, &capacity, &part, &probe);
  EXPECT_EQ(probe, 1u);
  EXPECT_EQ(capacity, 64u);
  TestIndex full;
  MakeIndex(full.get(), 1, 64);
  PartitionSprig* sprig = &full->slabs[0].sprigs[0];
  for (uint32_t i = 0; i < sprig->slots; ++i)
    sprig->table[i].state = i % 2 ? PARTITION_SLOT_USED : PARTITION_SLOT_TOMBSTONE;
  pidx_store_worst_sprig(full.get(), &used, &tomb, &occ, &capacity, &part, &probe);
  EXPECT_EQ(probe, 64u);
}
