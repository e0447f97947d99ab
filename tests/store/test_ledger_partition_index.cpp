// Partition index: creation rules, the slot hash, insert/probe/update/tombstone with their hooks, admission
// undo, inherited reconciliation, inline and grower growth, reserve, and a seeded randomized run and a
// concurrent run, both checked against a plain map keyed by the 32 identity bytes.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "planning/ledger_mem_plan.h"
#include "partition_test_support.h"
#include "store/ledger_partition_index.h"

namespace {




// Locks the identity's partition for one call.
struct Locked {
  PartitionSlab* slab;
  // Indexes slabs with no range check, so the partition must be below partition_count. Tests that
  // pass an out-of-range partition on purpose therefore call the index functions without this
  // guard.
  Locked(PartitionIndex* index, uint32_t partition) : slab(&index->slabs[partition]) { partition_lock(slab); }
  ~Locked() { partition_unlock(slab); }
};

// Picks the partition from the identity, locks it and returns partition_insert's code, 0 or -1.
// Because it takes the lock itself, tests that already hold a Locked call partition_insert
// directly instead.
int Insert(PartitionIndex* index, const Id& id, uint8_t kind, uint8_t phase, uint64_t segment, uint64_t slot,
           uint64_t deadline, uint64_t seq, int32_t result) {
  uint32_t partition = PartitionOf(id, index->partition_count);
  Locked hold(index, partition);
  return partition_insert(index, id.data(), partition, kind, phase, segment, slot, deadline, seq, result);
}

// Writes kind 0, posted, location 0, no deadline and result 0. The literal Model{0, PHASE_POSTED,
// 0, 0, 0, 7, 0} used by several tests mirrors these values and the default seq of 7, so the two
// must change together.
int InsertPlain(PartitionIndex* index, const Id& id, uint64_t seq = 7) {
  return Insert(index, id, 0, PHASE_POSTED, 0, 0, 0, seq, 0);
}

// Copies the entry out while the lock is still held, because the probed pointer leads into a table
// that a later growth may replace. On a miss, out is left untouched.
bool Probe(PartitionIndex* index, const Id& id, PartitionEntry* out = nullptr) {
  uint32_t partition = PartitionOf(id, index->partition_count);
  Locked hold(index, partition);
  PartitionEntry* entry = partition_probe(index, id.data(), partition);
  if (entry != nullptr && out != nullptr) *out = *entry;
  return entry != nullptr;
}

// Every counter matches the table it describes, and every used entry is reachable by its own probe.
void ExpectConsistent(PartitionIndex* index) {
  for (uint32_t p = 0; p < index->partition_count; ++p) {
    PartitionSlab* slab = &index->slabs[p];
    // Held for the whole partition, so the counters and the tables they describe are read in one
    // state even if other threads exist.
    Locked hold(index, p);
    uint64_t used_sum = 0, tomb_sum = 0, slots_sum = 0;
    for (uint32_t s = 0; s < slab->sprig_count; ++s) {
      PartitionSprig* sprig = &slab->sprigs[s];
      uint32_t used = 0, tombs = 0;
      for (uint32_t i = 0; i < sprig->slots; ++i) {
        PartitionEntry* entry = &sprig->table[i];
        if (entry->state == PARTITION_SLOT_USED) {
          ++used;
          ASSERT_EQ(partition_sprig_index(slab, entry->id), s);
          // Demands the very slot being looked at, not just some match. Two used slots with the
          // same identity would fail here, since one probe can return only one of them.
          ASSERT_EQ(partition_probe(index, entry->id, p), entry);
        } else if (entry->state == PARTITION_SLOT_TOMBSTONE) {
          ++tombs;
        } else {
          ASSERT_EQ(entry->state, PARTITION_SLOT_EMPTY);
        }
      }
      ASSERT_EQ(sprig->used, used);
      ASSERT_EQ(sprig->tombstones, tombs);
      used_sum += used;
      tomb_sum += tombs;
      slots_sum += sprig->slots;
    }
    ASSERT_EQ(slab->live.load(), used_sum);
    ASSERT_EQ(slab->tombstones, tomb_sum);
    ASSERT_EQ(slab->total_slots, slots_sum);
  }
}

// Sums the per-partition counters without taking locks, so the total is exact only while no writer
// is running.
uint64_t LiveTotal(PartitionIndex* index) {
  uint64_t live = 0;
  for (uint32_t p = 0; p < index->partition_count; ++p)
    live += index->slabs[p].live.load();
  return live;
}

// The fields the reference model keeps for each identity.
struct Model {
  // Field order matters, since the tests build a Model by position: kind, phase, flags, location,
  // deadline, seq, result. The location is packed as segment << 24 | slot, so segment 5 with slot
  // 6 is (5 << 24) | 6.
  uint8_t kind, phase, flags;
  uint64_t location, deadline, seq;
  int32_t result;
};

using Reference = std::unordered_map<Id, Model, IdHash>;

// Finds each reference entry in the index and compares it field by field. That alone would miss
// surplus entries in the index, which the live total below rules out.
void ExpectMatches(PartitionIndex* index, const Reference& ref) {
  for (const auto& [id, model] : ref) {
    PartitionEntry entry;
    ASSERT_TRUE(Probe(index, id, &entry));
    ASSERT_EQ(entry.kind, model.kind);
    ASSERT_EQ(entry.phase, model.phase);
    ASSERT_EQ(entry.flags, model.flags);
    ASSERT_EQ(entry.location, model.location);
    ASSERT_EQ(entry.deadline, model.deadline);
    ASSERT_EQ(entry.seq, model.seq);
    ASSERT_EQ(entry.result, model.result);
  }
  // With every reference identity found above, an equal count means the index holds nothing else.
  ASSERT_EQ(LiveTotal(index), ref.size());
  ExpectConsistent(index);
}

// Hook calls seen, in order.
struct HookCall {
  char which;  // 't' terminal, 'd' deadline
  Id id;
  uint64_t value;  // seq or deadline
};

// Appends to a plain vector with no lock of its own, so it serves single-threaded tests only.
struct HookLog {
  std::vector<HookCall> calls;
  // Static, because a hook is a plain function pointer. The log comes back through the user
  // pointer that Install registered.
  static void Terminal(void* user, const uint8_t* id, uint64_t seq) {
    HookCall call{'t', {}, seq};
    memcpy(call.id.data(), id, 32);
    static_cast<HookLog*>(user)->calls.push_back(call);
  }
  static void Deadline(void* user, const uint8_t* id, uint32_t, uint64_t deadline) {
    HookCall call{'d', {}, deadline};
    memcpy(call.id.data(), id, 32);
    static_cast<HookLog*>(user)->calls.push_back(call);
  }
  // Stores this in the index, so the log must stay at the same address for as long as calls can
  // fire hooks. Tests that first need a starting entry install the log after inserting it, which
  // keeps that insert out of the record.
  void Install(PartitionIndex* index) {
    index->terminal_hook = Terminal;
    index->terminal_user = this;
    index->deadline_hook = Deadline;
    index->deadline_user = this;
  }
  // "" for no call, else one letter per call.
  std::string Letters() const {
    std::string out;
    for (const auto& call : calls)
      out += call.which;
    return out;
  }
};

// Pins the hash to fixed results, so any change to the mixing shows up here even if insert and
// probe still agree with each other.
TEST(PartitionIndexHash, KnownAnswers) {
  Id counting, pattern{}, byte2{}, byte10{};
  for (int i = 0; i < 32; ++i)
    counting[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; ++i)
    pattern[i] = static_cast<uint8_t>((i * 37 + 11) & 0xff);
  // An otherwise zero identity with a single bit set. Bytes 2 and 10 both lie in the range that
  // feeds the hash, so each must give its own known result.
  byte2[2] = 1;
  byte10[10] = 1;
  EXPECT_EQ(partition_id_hash(counting.data()), 0x2e2aff8e9726f411ULL);
  EXPECT_EQ(partition_id_hash(pattern.data()), 0x9e4aa529e51224d5ULL);
  EXPECT_EQ(partition_id_hash(byte2.data()), 0xe4d971771b652c20ULL);
  EXPECT_EQ(partition_id_hash(byte10.data()), 0xc5f6502baec035beULL);
  // Bytes outside 2..17 do not move the slot.
  Id other = counting;
  // Bytes 0, 1 and 18 sit just outside the hashed range on either side, and 31 is the last byte.
  // Byte 18 matters to other tests, which use it to steer an identity to a chosen sprig.
  other[0] ^= 0xff;
  other[1] ^= 0xff;
  other[18] ^= 0xff;
  other[31] ^= 0xff;
  EXPECT_EQ(partition_id_hash(other.data()), partition_id_hash(counting.data()));
}

// Expects one sprig per 128 slots, rounded down to a power of two and kept between 1 and 64. So
// 384 slots give 3, rounded to 2, and 8320 give 65, held at 64. A non-zero cap also limits the
// count to the largest power of two within it: 16384 slots under a cap of 12 give 8.
TEST(PartitionIndexCreate, SprigCountRule) {
  struct Case {
    uint32_t slots, cap, sprigs;
  } cases[] = {
      {0, 0, 1},     {64, 0, 1},    {127, 0, 1},      {128, 0, 1},   {256, 0, 2},    {384, 0, 2},    {8192, 0, 64},
      {8319, 0, 64}, {8320, 0, 64}, {1 << 20, 0, 64}, {16384, 8, 8}, {16384, 12, 8}, {1024, 100, 8}, {1024, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(partition_sprig_count_for(c.slots, c.cap), c.sprigs) << c.slots << " cap " << c.cap;
}

// Refused shapes are partition counts of 0, 3 and 8192, slot counts of 0 and 100, and some caps
// below the slot count. Such a cap becomes the starting size when it is a power of two: 8 slots
// with cap 4 start at 4, while cap 6 for 8 slots and cap 200 for 256 are refused.
TEST(PartitionIndexCreate, Arguments) {
  struct Case {
    uint32_t partitions, slots, cap;
    int rc;
    uint32_t sprigs, sprig_slots, sprig_cap;
  } cases[] = {
      {0, 64, 0, -1, 0, 0, 0},      {3, 64, 0, -1, 0, 0, 0},  {8192, 64, 0, -1, 0, 0, 0},
      {4, 0, 0, -1, 0, 0, 0},       {4, 100, 0, -1, 0, 0, 0}, {4, 256, 200, -1, 0, 0, 0},
      {4096, 256, 0, 0, 2, 128, 0}, {1, 64, 0, 0, 1, 64, 0},  {2, 1024, 512, 0, 4, 128, 512},
      {1, 16384, 0, 0, 64, 256, 0}, {2, 8, 4, 0, 1, 4, 4},    {2, 8, 6, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.partitions << "x" << c.slots << " cap " << c.cap);
    TestIndex index;
    ASSERT_EQ(partition_index_init_ex(index.get(), nullptr, c.partitions, c.slots, 0, c.cap), c.rc);
    // A refused init must leave the index empty, with no slab array and a partition count of 0, so
    // nothing half built remains to be used or torn down.
    if (c.rc != 0) {
      EXPECT_EQ(index->slabs, nullptr);
      EXPECT_EQ(index->partition_count, 0u);
      continue;
    }
    EXPECT_EQ(index->partition_count, c.partitions);
    // The init call passes 0 as the load percentage, and 0 selects the default of 70.
    EXPECT_EQ(index->load_factor_pct, 70u);
    for (uint32_t p = 0; p < c.partitions; ++p) {
      const PartitionSlab& slab = index->slabs[p];
      ASSERT_EQ(slab.sprig_count, c.sprigs);
      ASSERT_EQ(slab.total_slots, static_cast<uint64_t>(c.sprigs) * c.sprig_slots);
      ASSERT_EQ(slab.slot_cap, c.cap);
      for (uint32_t s = 0; s < slab.sprig_count; ++s) {
        ASSERT_EQ(slab.sprigs[s].slots, c.sprig_slots);
        // A sprig cap of 0 goes with an uncapped index. With a cap of 512 each of the 4 sprigs may
        // grow to 512 by itself, and the partition's own slot_cap limits their sum.
        ASSERT_EQ(slab.sprigs[s].slot_cap, c.sprig_cap);
        ASSERT_NE(slab.sprigs[s].table, nullptr);
      }
    }
  }
  EXPECT_EQ(partition_index_init_ex(nullptr, nullptr, 4, 64, 0, 0), -1);
}

TEST(PartitionIndexCreate, NotesTableBytesAndUsesCallerMemory) {
  // The counter may already hold bytes from elsewhere in the process, so only the difference
  // across init is compared.
  uint64_t before = ledger_mem_noted(LEDGER_MEM_SLOT_PARTITION_INDEX);
  // Declared before the index, so it is destroyed after it and the tables inside it stay valid for
  // the index's whole life.
  std::vector<PartitionEntry> memory(4 * 256);
  // Fills the block with a non-zero pattern first. Otherwise the later check that each slot is
  // empty would pass even if init had not cleared the memory.
  memset(static_cast<void*>(memory.data()), 0xee, memory.size() * sizeof(PartitionEntry));
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), memory.data(), 4, 256), 0);
  // 4 partitions of 256 slots at 64 bytes each make 65536 bytes, noted although the memory came
  // from the caller.
  EXPECT_EQ(ledger_mem_noted(LEDGER_MEM_SLOT_PARTITION_INDEX) - before, 4u * 256 * 64);
  // Partition p takes slots [p * 256, p * 256 + 256), its two sprigs side by side, all zeroed.
  for (uint32_t p = 0; p < 4; ++p) {
    EXPECT_EQ(index->slabs[p].sprigs[0].table, memory.data() + p * 256);
    EXPECT_EQ(index->slabs[p].sprigs[1].table, memory.data() + p * 256 + 128);
    EXPECT_EQ(index->slabs[p].sprigs[0].alloc_kind, PARTITION_ALLOC_CALLER);
  }
  for (const PartitionEntry& entry : memory)
    ASSERT_EQ(entry.state, PARTITION_SLOT_EMPTY);

  // Growing out of caller memory moves to an allocated table and leaves the caller's block alone
  // (the sanitizer would report a free of it).
  std::mt19937_64 rng(11);
  Reference ref;
  // 800 identities over 8 sprigs of 128 slots average 100 per sprig, so at least one sprig must
  // reach the 90 entries that ask for growth, however the random identities fall.
  while (ref.size() < 800) {
    Id id = RandomId(rng);
    ASSERT_EQ(InsertPlain(index.get(), id), 0);
    ref[id] = Model{0, PHASE_POSTED, 0, 0, 0, 7, 0};
  }
  partition_index_grow_pending(index.get());
  ExpectMatches(index.get(), ref);
  bool moved_out = false;
  for (uint32_t p = 0; p < 4; ++p)
    for (uint32_t s = 0; s < 2; ++s)
      moved_out |= index->slabs[p].sprigs[s].alloc_kind != PARTITION_ALLOC_CALLER;
  // At least one sprig has to have left the caller's block. Those that never passed the threshold
  // may still live in it.
  EXPECT_TRUE(moved_out);
}

TEST(PartitionIndexInsert, InsertProbeOverwriteAndRange) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 16, 64), 0);
  std::mt19937_64 rng(1);
  Id id = RandomId(rng);
  uint32_t partition = PartitionOf(id, 16);
  // Uses the largest segment (40 bits) and slot (24 bits) that fit. Packed together they fill all
  // 64 bits of the location, so an overlap or a lost bit between the two would show.
  ASSERT_EQ(Insert(index.get(), id, 3, PHASE_PENDING, (1ULL << 40) - 1, (1ULL << 24) - 1, 99, 12, -5), 0);
  PartitionEntry entry;
  ASSERT_TRUE(Probe(index.get(), id, &entry));
  EXPECT_EQ(memcmp(entry.id, id.data(), 32), 0);
  EXPECT_EQ(entry.location, (((1ULL << 40) - 1) << 24) | ((1ULL << 24) - 1));
  EXPECT_EQ(entry.deadline, 99u);
  EXPECT_EQ(entry.seq, 12u);
  EXPECT_EQ(entry.result, -5);
  EXPECT_EQ(entry.kind, 3);
  EXPECT_EQ(entry.phase, PHASE_PENDING);
  EXPECT_EQ(entry.state, PARTITION_SLOT_USED);
  EXPECT_EQ(entry.flags, 0);
  EXPECT_EQ(index->slabs[partition].live.load(), 1u);

  // Overwrite in place clears the engine's flags and keeps one live entry.
  {
    // The inner scope releases the lock before the next Insert, which takes the same partition's
    // lock again.
    Locked hold(index.get(), partition);
    partition_probe(index.get(), id.data(), partition)->flags = 0x1a;
  }
  ASSERT_EQ(Insert(index.get(), id, 0, PHASE_POSTED, 5, 6, 0, 20, 8), 0);
  ASSERT_TRUE(Probe(index.get(), id, &entry));
  EXPECT_EQ(entry.flags, 0);
  EXPECT_EQ(entry.location, (5ULL << 24) | 6);
  EXPECT_EQ(entry.deadline, 0u);
  EXPECT_EQ(entry.seq, 20u);
  EXPECT_EQ(index->slabs[partition].live.load(), 1u);

  Id other = RandomId(rng);
  uint32_t other_partition = PartitionOf(other, 16);
  struct Case {
    PartitionIndex* index;
    uint32_t partition;
    uint64_t segment, slot;
  } refused[] = {
      {index.get(), other_partition, 1ULL << 40, 0},
      {index.get(), other_partition, 0, 1ULL << 24},
      {index.get(), 16, 0, 0},
      {nullptr, 0, 0, 0},
  };
  // Called without a lock, because partition 16 of a 16-partition index has no slab to lock and
  // the last case has no index at all.
  for (const Case& c : refused) {
    EXPECT_EQ(partition_insert(c.index, other.data(), c.partition, 0, PHASE_POSTED, c.segment, c.slot, 0, 1, 0), -1);
  }
  EXPECT_FALSE(Probe(index.get(), other));
  // Refusing bad arguments is not counted. The counter is for inserts that found no room, as the
  // cap tests check.
  EXPECT_EQ(index->insert_failures.load(), 0u);
  ExpectConsistent(index.get());
}

// Posted, voided and expired call the terminal hook when seq is non-zero, even with a deadline
// set. Pending and reserving call the deadline hook when a deadline is set, even with seq 0.
// Committing and rolling back call neither.
TEST(PartitionIndexInsert, HooksByPhaseSeqAndDeadline) {
  struct Case {
    uint8_t phase;
    uint64_t deadline, seq;
    const char* letters;
  } cases[] = {
      {PHASE_POSTED, 0, 5, "t"}, {PHASE_VOIDED, 9, 5, "t"},    {PHASE_EXPIRED, 0, 5, "t"},
      {PHASE_POSTED, 9, 0, ""},  {PHASE_PENDING, 9, 5, "d"},   {PHASE_RESERVING, 9, 0, "d"},
      {PHASE_PENDING, 0, 5, ""}, {PHASE_COMMITTING, 9, 5, ""}, {PHASE_ROLLING_BACK, 9, 5, ""},
  };
  std::mt19937_64 rng(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << int(c.phase) << " deadline " << c.deadline << " seq " << c.seq);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
    HookLog log;
    log.Install(index.get());
    Id id = RandomId(rng);
    ASSERT_EQ(Insert(index.get(), id, 0, c.phase, 0, 0, c.deadline, c.seq, 0), 0);
    EXPECT_EQ(log.Letters(), c.letters);
    // Some cases expect no call, so the first record is read only when there is one.
    if (!log.calls.empty()) {
      EXPECT_EQ(log.calls[0].id, id);
      EXPECT_EQ(log.calls[0].value, log.calls[0].which == 't' ? c.seq : c.deadline);
    }
  }
}

TEST(PartitionIndexGrowth, LoadThresholdRaisesFlagOnly) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 128), 0);
  PartitionSlab* slab = &index->slabs[0];
  ASSERT_EQ(slab->sprig_count, 1u);
  std::mt19937_64 rng(3);
  // 89 entries stay below the threshold: 89 * 100 = 8900 against 128 * 70 = 8960.
  for (int i = 0; i < 89; ++i)
    ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);
  EXPECT_EQ(slab->sprigs[0].grow_requested, 0);
  EXPECT_EQ(index->grow_requests.load(), 0u);
  // The 90th: 90 * 100 >= 128 * 70.
  ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);
  EXPECT_EQ(slab->sprigs[0].grow_requested, 1);
  EXPECT_EQ(slab->grow_requested.load(), 1);
  EXPECT_EQ(index->grow_requests.load(), 1u);
  // Crossing the threshold only raises flags. The insert that crosses it leaves the table at its
  // old size, and growth waits for the grower pass.
  EXPECT_EQ(slab->sprigs[0].slots, 128u);
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);
  EXPECT_EQ(slab->sprigs[0].slots, 128u);
  EXPECT_EQ(slab->live.load(), 120u);
  EXPECT_EQ(index->grow_requests.load(), 1u);  // the slab's request is still pending: not counted again

  // The grower pass doubles it and settles the requests.
  partition_index_grow_pending(index.get());
  EXPECT_EQ(slab->sprigs[0].slots, 256u);
  EXPECT_EQ(slab->sprigs[0].grow_requested, 0);
  EXPECT_EQ(slab->grow_requested.load(), 0);
  EXPECT_EQ(index->grows_completed.load(), 1u);
  // Counts entries carried into the new table: the 90 up to the threshold plus the 30 added after
  // it.
  EXPECT_EQ(index->grow_entries_moved.load(), 120u);
  // Equal counters mean no request is outstanding, the state the stall check relies on.
  EXPECT_EQ(index->grow_requests_handled.load(), index->grow_requests.load());
  ExpectConsistent(index.get());
}

// A sprig that passes the threshold while its slab already waits for a grower pass is grown by that pass too.
TEST(PartitionIndexGrowth, ASecondSprigAskingWhileItsSlabWaitsIsGrownByTheSamePass) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 256), 0);
  PartitionSlab* slab = &index->slabs[0];
  ASSERT_EQ(slab->sprig_count, 2u);
  std::mt19937_64 rng(5);
  // Fill each sprig just past 70 % of its 128 slots, the first before the second.
  uint32_t filled[2] = {0, 0};
  for (uint32_t sprig = 0; sprig < 2; ++sprig) {
    // 95 entries are past the 90 at which a 128-slot sprig asks for growth, yet well short of
    // full, so no inline growth interferes.
    while (filled[sprig] < 95) {
      Id id = RandomId(rng);
      uint32_t s = partition_sprig_index(slab, id.data());
      // Identities that map to the other sprig are thrown away, so sprig 0 has asked before sprig
      // 1 receives anything.
      if (s != sprig) continue;
      ASSERT_EQ(InsertPlain(index.get(), id), 0);
      filled[sprig]++;
    }
    EXPECT_EQ(slab->sprigs[sprig].grow_requested, 1) << sprig;
  }
  // Requests are counted per slab, not per sprig. The second sprig raises its own flag while the
  // slab's flag is already up, so the count stays at 1.
  EXPECT_EQ(index->grow_requests.load(), 1u);
  EXPECT_NE(index->grow_requests.load(), index->grow_requests_handled.load());
  partition_index_grow_pending(index.get());
  EXPECT_EQ(slab->sprigs[0].slots, 256u);
  EXPECT_EQ(slab->sprigs[1].slots, 256u);
  EXPECT_EQ(slab->grow_requested.load(), 0);
  EXPECT_EQ(index->grow_requests_handled.load(), index->grow_requests.load());
  EXPECT_EQ(slab->live.load(), 190u);
  ExpectConsistent(index.get());
  // Past the threshold again after the pass: a new request is counted.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);
  // The slab now holds 390 entries in two sprigs of 256, so one has at least 195, above the 180
  // that trigger a request. If both cross, it still counts once because the slab is already
  // waiting.
  EXPECT_EQ(index->grow_requests.load(), 2u);
}

// Fills an 8-slot sprig to the last slot and inserts a ninth identity with no grower pass in
// between. Uncapped, the insert itself doubles the table to 16. With a cap of 8 or 12 it returns
// -1 and the first 8 entries stay findable.
TEST(PartitionIndexGrowth, FullSprigGrowsInlineOrFailsAtCap) {
  struct Case {
    uint32_t cap;
    int last_rc;
    uint64_t inline_rehashes, insert_failures;
  } cases[] = {{0, 0, 1, 0}, {8, -1, 0, 1}, {12, -1, 0, 1} /* the sprig cap is 8, the power of two below 12 */};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap);
    TestIndex index;
    ASSERT_EQ(partition_index_init_ex(index.get(), nullptr, 1, 8, 0, c.cap), 0);
    std::mt19937_64 rng(4);
    std::vector<Id> ids;
    for (int i = 0; i < 9; ++i) {
      ids.push_back(RandomId(rng));
      ASSERT_EQ(InsertPlain(index.get(), ids.back()), i < 8 ? 0 : c.last_rc);
    }
    EXPECT_EQ(index->inline_rehashes.load(), c.inline_rehashes);
    EXPECT_EQ(index->insert_failures.load(), c.insert_failures);
    EXPECT_EQ(index->slabs[0].sprigs[0].slots, c.last_rc == 0 ? 16u : 8u);
    // Identities 0 to 7 must be found in every case. The ninth is there only where the table could
    // grow, so a refused insert must leave no trace of it.
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(Probe(index.get(), ids[i]), i < 8 || c.last_rc == 0);
    ExpectConsistent(index.get());
  }
}

TEST(PartitionIndexGrowth, PartitionCapStopsInlineGrowthOfTheLastSprig) {
  // Two 128-slot sprigs under a 384-slot partition cap: the first may double, then no room is left.
  TestIndex index;
  ASSERT_EQ(partition_index_init_ex(index.get(), nullptr, 1, 256, 0, 384), 0);
  std::mt19937_64 rng(18);
  // Returns how many of count inserts were refused, so callers can demand exactly one failure.
  auto insert_into = [&](uint8_t sprig, int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      Id id = RandomId(rng);
      // Overwriting byte 18 with 0 or 1 sends the identity to that sprig of the two, while the
      // other bytes stay random.
      id[18] = sprig;
      failures += InsertPlain(index.get(), id) != 0;
    }
    return failures;
  };
  // The first 128 fill sprig 0 and the 129th doubles it to 256, which brings the partition to 256
  // + 128 = 384 slots, exactly its cap.
  EXPECT_EQ(insert_into(0, 129), 0);
  EXPECT_EQ(index->slabs[0].sprigs[0].slots, 256u);
  EXPECT_EQ(index->slabs[0].total_slots, 384u);
  // Sprig 1 takes 128. The 129th would need the sprig at 256 and the partition at 512, above 384,
  // so this one insert is refused.
  EXPECT_EQ(insert_into(1, 129), 1);
  EXPECT_EQ(index->slabs[0].sprigs[1].slots, 128u);
  EXPECT_EQ(index->insert_failures.load(), 1u);
  ExpectConsistent(index.get());
}

TEST(PartitionIndexGrowth, InlineGrowthRetiresOldTableToGraveyardOnceGrowerRuns) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 8), 0);
  // There is nothing to grow yet. The pass matters because, once a grower has run, inline growth
  // parks the replaced table in the graveyard for a later pass to release.
  partition_index_grow_pending(index.get());  // a grower is now present
  std::mt19937_64 rng(5);
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);
  EXPECT_EQ(index->inline_rehashes.load(), 1u);
  // One old table of 8 slots at 64 bytes, so 512 bytes are parked.
  EXPECT_EQ(index->graveyard_bytes.load(), 8u * 64);
  EXPECT_NE(index->graveyard.load(), nullptr);
  // The next pass empties the graveyard, so its list is null and its byte count back to 0.
  partition_index_grow_pending(index.get());
  EXPECT_EQ(index->graveyard_bytes.load(), 0u);
  EXPECT_EQ(index->graveyard.load(), nullptr);
}

TEST(PartitionIndexGrowth, HeapTablesAboveOnePageRunGiveTheirPagesBack) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 2048), 0);  // 16 sprigs of 128
  uint64_t before = partition_heap_table_released_bytes();
  PartitionSlab* slab = &index->slabs[0];
  {
    // The rehash is called directly on the slab, so the test must hold the partition lock that the
    // insert helpers normally take.
    Locked hold(index.get(), 0);
    // 128 -> 2048 slots (128 KiB heap table), then -> 4096, freeing the 128 KiB heap table.
    ASSERT_EQ(partition_sprig_rehash_ex(index.get(), slab, &slab->sprigs[0], 2048), 0);
    ASSERT_EQ(partition_sprig_rehash_ex(index.get(), slab, &slab->sprigs[0], 4096), 0);
  }
  // Only a rise is asked for, not an exact amount, and it is measured against the value read
  // before the rehashes since the counter belongs to no single index.
  EXPECT_GT(partition_heap_table_released_bytes(), before);
  // One sprig went from 128 to 4096 slots and the other 15 stayed at 128, so the slab total must
  // be 6016.
  EXPECT_EQ(slab->total_slots, 15u * 128 + 4096);
}

TEST(PartitionIndexGrowth, GrowerSameSizeRebuildAfter256Tombstones) {
  // A 512-slot sprig holds 256 tombstones and a handful of live entries without ever filling.
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 512), 0);  // 4 sprigs of 128
  PartitionSlab* slab = &index->slabs[0];
  {
    Locked hold(index.get(), 0);
    // Enlarges sprig 0 by hand from 128 to 512 slots, so that it can collect 256 tombstones
    // without filling up or passing its load threshold.
    ASSERT_EQ(partition_sprig_rehash_ex(index.get(), slab, &slab->sprigs[0], 512), 0);
  }
  PartitionSprig* sprig = &slab->sprigs[0];
  std::mt19937_64 rng(7);
  std::vector<Id> ids;
  // 300 entries stay under the load threshold of a 512-slot sprig (30000 against 35840), so the
  // request checked below comes from the tombstones and not from load.
  for (int i = 0; i < 300; ++i) {
    Id id = RandomId(rng);
    id[18] = 4;  // sprig 0 of 4
    ASSERT_EQ(InsertPlain(index.get(), id), 0);
    ids.push_back(id);
  }
  Reference ref;
  // The first 256 identities are removed and the remaining 44 go into the reference, which must
  // survive the rebuild unchanged.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i < 256) {
      Locked hold(index.get(), 0);
      ASSERT_EQ(partition_tombstone(index.get(), ids[i].data(), 0), 0);
    } else {
      ref[ids[i]] = Model{0, PHASE_POSTED, 0, 0, 0, 7, 0};
    }
  }
  EXPECT_EQ(sprig->tombstones, 256u);
  EXPECT_EQ(sprig->grow_requested, 1);
  EXPECT_GE(index->grow_requests.load(), 1u);
  partition_index_grow_pending(index.get());
  // With only 44 live entries left the table needs no more room. The pass rebuilds it at the same
  // size, which drops the tombstones.
  EXPECT_EQ(sprig->slots, 512u);
  EXPECT_EQ(sprig->tombstones, 0u);
  EXPECT_EQ(sprig->used, 44u);
  EXPECT_EQ(slab->tombstones, 0u);
  EXPECT_EQ(index->same_size_rebuilds.load(), 1u);
  // A same-size rebuild has its own counter and does not count as a completed growth. The manual
  // rehash at the start does not count as one either.
  EXPECT_EQ(index->grows_completed.load(), 0u);
  ExpectMatches(index.get(), ref);
}

TEST(PartitionIndexGrowth, GrowerCountsRefusedDoubling) {
  TestIndex index;
  ASSERT_EQ(partition_index_init_ex(index.get(), nullptr, 1, 16, 0, 16), 0);
  std::mt19937_64 rng(8);
  // 12 of 16 slots pass the 70 % threshold (1200 against 1120), so a growth is requested although
  // the cap of 16 leaves no room for it.
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);
  ASSERT_EQ(index->slabs[0].sprigs[0].grow_requested, 1);
  partition_index_grow_pending(index.get());
  EXPECT_EQ(index->grow_failures.load(), 1u);
  EXPECT_EQ(index->slabs[0].sprigs[0].slots, 16u);
  // Still usable until full, then the insert fails.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);
  // 12 and then 4 more entries have used all 16 slots, so the 17th identity is refused. The
  // refused doubling and this refused insert are counted apart, in grow_failures and
  // insert_failures.
  EXPECT_EQ(InsertPlain(index.get(), RandomId(rng)), -1);
  EXPECT_EQ(index->insert_failures.load(), 1u);
}

// The plan returns 1 with a size to build, 0 when the target is no larger than the current table,
// and -1 when growth is refused. A target of 24 is refused because it is not a power of two.
TEST(PartitionIndexGrowth, RehashPlanRules) {
  struct Case {
    uint32_t slots, sprig_cap, slab_cap;
    uint64_t slab_total;
    uint32_t target;
    int rc;
    uint32_t planned;
  } cases[] = {
      {16, 0, 0, 16, 32, 1, 32},   {16, 0, 0, 16, 24, -1, 0},   {16, 0, 0, 16, 16, 0, 0},    {16, 0, 0, 16, 8, 0, 0},
      {16, 64, 0, 16, 128, 1, 64}, {64, 64, 0, 64, 128, -1, 0}, {16, 0, 40, 32, 64, -1, 0},  {16, 0, 48, 32, 64, 1, 32},
      {16, 0, 32, 32, 64, -1, 0},  {16, 0, 20, 16, 64, -1, 0},  {16, 0, 100, 32, 32, 1, 32},
  };
  // A target above what the caps allow is lowered to the largest power of two that fits. With 16
  // slots, a slab total of 32 and a slab cap of 48, the sprig may reach 32, so a target of 64 is
  // planned as 32. With a slab cap of 40 it may reach 24, which rounds down to its present 16, so
  // growth is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slots << " -> " << c.target << " caps " << c.sprig_cap << "/" << c.slab_cap);
    // Only sizes and caps are filled in and no table exists, so the plan has to work from these
    // numbers alone.
    PartitionSlab slab{};
    PartitionSprig sprig{};
    sprig.slots = c.slots;
    sprig.slot_cap = c.sprig_cap;
    slab.slot_cap = c.slab_cap;
    slab.total_slots = c.slab_total;
    uint32_t planned = 0;
    EXPECT_EQ(partition_sprig_rehash_plan(&slab, &sprig, c.target, &planned), c.rc);
    // The planned size is meaningful only with a return of 1, so it is not compared for the other
    // codes.
    if (c.rc == 1) {
      EXPECT_EQ(planned, c.planned);
    }
  }
}

TEST(PartitionIndexGrowth, GrowerStalled) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
  // Starts at an odd value so the next check can see that the function sets it to 0 even when no
  // grower has run.
  uint64_t waited = 99;
  EXPECT_EQ(partition_grower_stalled(index.get(), 1ULL << 62, 0, &waited), 0);  // no grower yet
  EXPECT_EQ(waited, 0u);
  partition_index_grow_pending(index.get());
  uint64_t start = index->grower_pass_start_ns.load();
  // Five seconds have passed against a limit of one, but every request is handled, so this is
  // idleness and not a stall. The elapsed time is still reported, in milliseconds: 5000.
  EXPECT_EQ(partition_grower_stalled(index.get(), start + 5000000000ULL, 1000000000ULL, &waited), 0);  // all handled
  EXPECT_EQ(waited, 5000u);
  std::mt19937_64 rng(9);
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(InsertPlain(index.get(), RandomId(rng)), 0);  // raises a request
  // The same clock values as before, now with a request outstanding, count as a stall.
  EXPECT_EQ(partition_grower_stalled(index.get(), start + 5000000000ULL, 1000000000ULL, &waited), 1);
  // Half a second is within the one-second limit, so the outstanding request alone is not enough.
  EXPECT_EQ(partition_grower_stalled(index.get(), start + 500000000ULL, 1000000000ULL, &waited), 0);
  EXPECT_EQ(partition_grower_stalled(index.get(), start, 0, &waited), 0);  // pass start not before now
  EXPECT_EQ(partition_grower_stalled(nullptr, 1, 0, &waited), 0);
}

TEST(PartitionIndexGrowth, ReserveGrowsSprigsForExpectedCounts) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 2, 256), 0);  // 2 sprigs of 128 each
  // Partition 0: 200 more in sprig 0 -> need 200 * 100 / 70 + 1 = 286 -> 512; sprig 1 needs nothing.
  // Partition 1: 100 -> 143 -> 256 and 0.
  uint32_t expected[] = {200, 0, 100, 0};
  // The array holds one expected count per sprig, laid out partition by partition with a stride of
  // 2. The return value is the number of sprigs grown, here sprig 0 of each partition.
  EXPECT_EQ(partition_index_reserve(index.get(), expected, 2), 2u);
  EXPECT_EQ(index->slabs[0].sprigs[0].slots, 512u);
  EXPECT_EQ(index->slabs[0].sprigs[1].slots, 128u);
  EXPECT_EQ(index->slabs[1].sprigs[0].slots, 256u);
  EXPECT_EQ(index->slabs[0].total_slots, 640u);
  // A stride below the sprig count leaves every partition alone.
  EXPECT_EQ(partition_index_reserve(index.get(), expected, 1), 0u);

  // With a partition cap the whole slab is left alone when the targets do not fit.
  TestIndex capped;
  ASSERT_EQ(partition_index_init_ex(capped.get(), nullptr, 1, 256, 0, 512), 0);
  // Each 300 needs 300 * 100 / 70 + 1 = 429 slots, so 512. Two such sprigs make 1024, above the
  // cap of 512, and neither is grown, although one alone would be smaller.
  uint32_t too_many[] = {300, 300};
  EXPECT_EQ(partition_index_reserve(capped.get(), too_many, 2), 0u);
  EXPECT_EQ(capped->slabs[0].total_slots, 256u);
  // 100 needs 143 slots, so sprig 0 goes to 256. With the untouched 128 of sprig 1 the partition
  // has 384 slots, within the cap.
  uint32_t fits[] = {100, 0};
  EXPECT_EQ(partition_index_reserve(capped.get(), fits, 2), 1u);
  EXPECT_EQ(capped->slabs[0].total_slots, 384u);
  ExpectConsistent(capped.get());
}

TEST(PartitionIndexRemove, TombstoneReuseAndHighestRemovedSeq) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 64), 0);
  PartitionSprig* sprig = &index->slabs[0].sprigs[0];
  std::mt19937_64 rng(10);
  std::vector<Id> ids;
  // 40 entries in 64 slots stay below the load threshold (4000 against 4480), so the table pointer
  // and slot numbers used below remain valid. The rising seqs tell the removed entries apart.
  for (int i = 0; i < 40; ++i) {
    ids.push_back(RandomId(rng));
    ASSERT_EQ(InsertPlain(index.get(), ids.back(), 100 + i), 0);
  }
  // Find an id displaced from its home slot: its home holds another used entry, the first on its path.
  {
    Locked hold(index.get(), 0);
    const Id* displaced = nullptr;
    uint32_t first_on_path = 0;
    for (const Id& id : ids) {
      // The home slot is the hash masked to the table size, and 63 fits only this 64-slot table.
      uint32_t home = partition_id_hash(id.data()) & 63;
      // Subtracting the table start from the probed pointer gives the slot number where the entry
      // really sits.
      uint32_t at = static_cast<uint32_t>(partition_probe(index.get(), id.data(), 0) - sprig->table);
      if (at != home) {
        displaced = &id;
        first_on_path = home;
        break;
      }
    }
    ASSERT_NE(displaced, nullptr);
    // The identity and seq are copied before the removal, because the tombstone resets the slot's
    // seq to 0 and the slot is later reused for another identity.
    Id blocker;
    memcpy(blocker.data(), sprig->table[first_on_path].id, 32);
    uint64_t blocker_seq = sprig->table[first_on_path].seq;
    ASSERT_EQ(partition_tombstone(index.get(), blocker.data(), 0), 0);
    // Removing the displaced identity too forces the insert below to look for a free slot instead
    // of overwriting its own entry.
    ASSERT_EQ(partition_tombstone(index.get(), displaced->data(), 0), 0);
    EXPECT_EQ(sprig->table[first_on_path].state, PARTITION_SLOT_TOMBSTONE);
    EXPECT_EQ(sprig->table[first_on_path].seq, 0u);
    EXPECT_EQ(sprig->tombstones, 2u);
    ASSERT_EQ(partition_insert(index.get(), displaced->data(), 0, 0, PHASE_POSTED, 0, 0, 0, 1, 0), 0);
    // The insert must take the first tombstone on the probe path, here the home slot, and not the
    // identity's old place further along. The tombstone count therefore drops from 2 to 1.
    EXPECT_EQ(partition_probe(index.get(), displaced->data(), 0), &sprig->table[first_on_path]);
    EXPECT_EQ(sprig->tombstones, 1u);
    EXPECT_EQ(index->slabs[0].tombstones, 1u);
    // Not an equality, because the displaced identity was removed as well and may have had the
    // higher seq.
    EXPECT_GE(index->slabs[0].highest_removed_seq.load(), blocker_seq);
    EXPECT_EQ(partition_tombstone(index.get(), blocker.data(), 0), -1);
  }
  ExpectConsistent(index.get());
}

TEST(PartitionIndexRemove, RemovalRaisesHighestSeqOnlyForSettledOrOpenEntries) {
  struct Case {
    uint8_t phase;
    uint64_t seq;
    // Removing a posted or pending entry raises the slab's mark to its seq. Committing, reserving
    // and rolling back entries leave it at 0 even with seqs up to 90.
    uint64_t highest_after;
  } cases[] = {
      {PHASE_POSTED, 50, 50},    {PHASE_PENDING, 60, 60},  {PHASE_EXPIRED, 0, 0},
      {PHASE_COMMITTING, 70, 0}, {PHASE_RESERVING, 80, 0}, {PHASE_ROLLING_BACK, 90, 0},
  };
  std::mt19937_64 rng(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << int(c.phase) << " seq " << c.seq);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
    Id id = RandomId(rng);
    ASSERT_EQ(Insert(index.get(), id, 0, c.phase, 0, 0, 0, c.seq, 0), 0);
    // Declared after the index, so the lock is released before the index is destroyed at the end
    // of each round.
    Locked hold(index.get(), 0);
    ASSERT_EQ(partition_tombstone(index.get(), id.data(), 0), 0);
    EXPECT_EQ(index->slabs[0].highest_removed_seq.load(), c.highest_after);
  }
}

TEST(PartitionIndexRemove, TombstoneIfSeq) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
  std::mt19937_64 rng(13);
  Id id = RandomId(rng);
  ASSERT_EQ(InsertPlain(index.get(), id, 40), 0);
  {
    Locked hold(index.get(), 0);
    // A seq that differs from the stored one must leave the entry in place. This lets a caller
    // remove exactly the version it saw and not a later one.
    EXPECT_EQ(partition_tombstone_if_seq(index.get(), id.data(), 0, 41), -1);
    EXPECT_NE(partition_probe(index.get(), id.data(), 0), nullptr);
    EXPECT_EQ(partition_tombstone_if_seq(index.get(), id.data(), 0, 40), 0);
    EXPECT_EQ(partition_probe(index.get(), id.data(), 0), nullptr);
    EXPECT_EQ(partition_tombstone_if_seq(index.get(), id.data(), 0, 40), -1);
  }
  // Partition 1 does not exist in a one-partition index, so the call is made without a lock and
  // must be refused.
  EXPECT_EQ(partition_tombstone_if_seq(index.get(), id.data(), 1, 40), -1);
}

// Phase, location, seq and result are taken even when the new seq is older. A strictly higher seq
// also clears the flags and adopts a non-zero deadline. The terminal hook fires on moving from a
// non-final to a final phase with a non-zero seq. The deadline hook fires for an open entry with a
// deadline when the seq is newer or the old phase was final or in flight.
TEST(PartitionIndexUpdate, FieldsAndHooks) {
  struct Case {
    const char* name;
    uint8_t old_phase;
    uint64_t old_seq, old_deadline;
    uint8_t new_phase;
    uint64_t new_seq, new_deadline;
    uint64_t want_deadline;
    uint8_t want_flags;
    const char* hooks;
  } cases[] = {
      {"newer final", PHASE_PENDING, 10, 500, PHASE_POSTED, 20, 0, 500, 0, "t"},
      {"newer open with deadline", PHASE_RESERVING, 10, 500, PHASE_PENDING, 20, 700, 700, 0, "d"},
      {"newer open without deadline", PHASE_RESERVING, 10, 500, PHASE_PENDING, 20, 0, 500, 0, "d"},
      {"older seq keeps deadline", PHASE_PENDING, 30, 500, PHASE_PENDING, 20, 700, 500, 0x5a, ""},
      {"same seq open unchanged", PHASE_PENDING, 30, 500, PHASE_RESERVING, 30, 0, 500, 0x5a, ""},
      {"final same seq", PHASE_POSTED, 30, 500, PHASE_PENDING, 30, 0, 500, 0x5a, "d"},
      {"final same seq to final", PHASE_POSTED, 30, 0, PHASE_VOIDED, 30, 0, 0, 0x5a, ""},
      {"older seq to final", PHASE_COMMITTING, 30, 0, PHASE_POSTED, 20, 0, 0, 0x5a, "t"},
      {"from in flight to open", PHASE_COMMITTING, 30, 500, PHASE_PENDING, 30, 0, 500, 0x5a, "d"},
      {"old seq 0", PHASE_PENDING, 0, 500, PHASE_PENDING, 0, 0, 500, 0x5a, ""},
      {"seq 0 final", PHASE_PENDING, 0, 0, PHASE_POSTED, 0, 0, 0, 0x5a, ""},
  };
  std::mt19937_64 rng(14);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
    Id id = RandomId(rng);
    // Inserted before the log is installed, so only the update's own hook calls are recorded.
    ASSERT_EQ(Insert(index.get(), id, 4, c.old_phase, 1, 2, c.old_deadline, c.old_seq, 3), 0);
    HookLog log;
    log.Install(index.get());
    Locked hold(index.get(), 0);
    // The pointer is kept across the update, which rewrites the entry in place and moves no table.
    PartitionEntry* entry = partition_probe(index.get(), id.data(), 0);
    // Gives the flags a recognizable value. Cases with a newer seq must end at 0, and the others
    // must keep 0x5a.
    entry->flags = 0x5a;
    ASSERT_EQ(partition_update_slot(index.get(), id.data(), 0, c.new_phase, 8, 9, c.new_seq, 77, c.new_deadline), 0);
    EXPECT_EQ(entry->phase, c.new_phase);
    EXPECT_EQ(entry->location, (8ULL << 24) | 9);
    EXPECT_EQ(entry->seq, c.new_seq);
    EXPECT_EQ(entry->result, 77);
    EXPECT_EQ(entry->kind, 4);
    EXPECT_EQ(entry->deadline, c.want_deadline);
    EXPECT_EQ(entry->flags, c.want_flags);
    EXPECT_EQ(log.Letters(), c.hooks);
  }
}

TEST(PartitionIndexUpdate, RefusesAbsentAndOutOfRange) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
  std::mt19937_64 rng(15);
  Id id = RandomId(rng);
  Locked hold(index.get(), 0);
  EXPECT_EQ(partition_update_slot(index.get(), id.data(), 0, PHASE_POSTED, 0, 0, 1, 0, 0), -1);
  ASSERT_EQ(partition_insert(index.get(), id.data(), 0, 0, PHASE_PENDING, 3, 4, 0, 5, 6), 0);
  // Segment and slot are each one past their 40-bit and 24-bit ranges. Both refusals must come
  // before anything is written, as the unchanged fields below confirm.
  EXPECT_EQ(partition_update_slot(index.get(), id.data(), 0, PHASE_POSTED, 1ULL << 40, 0, 9, 0, 0), -1);
  EXPECT_EQ(partition_update_slot(index.get(), id.data(), 0, PHASE_POSTED, 0, 1ULL << 24, 9, 0, 0), -1);
  PartitionEntry* entry = partition_probe(index.get(), id.data(), 0);
  EXPECT_EQ(entry->phase, PHASE_PENDING);
  EXPECT_EQ(entry->location, (3ULL << 24) | 4);
  EXPECT_EQ(entry->seq, 5u);
}

TEST(PartitionIndexAdmission, PriorAndUndo) {
  TestIndex index;
  ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
  std::mt19937_64 rng(16);
  Id fresh = RandomId(rng), known = RandomId(rng), vanished = RandomId(rng);
  // One lock covers the whole test, so it calls the index functions directly and not the
  // self-locking helpers.
  Locked hold(index.get(), 0);

  // Prior empty: the claim is undone by removing the identity.
  PartitionEntry prior;
  // Fills the struct with garbage first, to prove that an absent identity yields an all-zero prior
  // and not leftover bytes.
  memset(&prior, 0x77, sizeof(prior));
  partition_admission_prior(index.get(), fresh.data(), 0, &prior);
  PartitionEntry zero{};
  EXPECT_EQ(memcmp(&prior, &zero, sizeof(prior)), 0);
  ASSERT_EQ(partition_insert(index.get(), fresh.data(), 0, 0, PHASE_COMMITTING, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(partition_undo_admission(index.get(), fresh.data(), 0, &prior), 0);
  EXPECT_EQ(partition_probe(index.get(), fresh.data(), 0), nullptr);
  // The first undo already removed the identity. With an empty prior there is nothing to put back,
  // so a second undo reports -1.
  EXPECT_EQ(partition_undo_admission(index.get(), fresh.data(), 0, &prior), -1);

  // Prior used: all 64 bytes come back, the sweep mark (bit 1 of the flags) cleared.
  ASSERT_EQ(partition_insert(index.get(), known.data(), 0, 9, PHASE_PENDING, 5, 6, 700, 40, 11), 0);
  // 0x0b has bits 0, 1 and 3 set. The undo must drop bit 1 and keep the others, giving 0x09.
  partition_probe(index.get(), known.data(), 0)->flags = 0x0b;
  partition_admission_prior(index.get(), known.data(), 0, &prior);
  // The claim overwrites the existing entry, including its kind, location, deadline, seq and
  // flags, so only the saved prior can bring these back.
  ASSERT_EQ(partition_insert(index.get(), known.data(), 0, 0, PHASE_COMMITTING, 0, 0, 0, 41, 0), 0);
  EXPECT_EQ(partition_undo_admission(index.get(), known.data(), 0, &prior), 0);
  PartitionEntry want = prior;
  want.flags = 0x09;
  EXPECT_EQ(memcmp(partition_probe(index.get(), known.data(), 0), &want, sizeof(want)), 0);

  // Prior used but the identity was removed meanwhile: it is inserted again, then overwritten.
  ASSERT_EQ(partition_insert(index.get(), vanished.data(), 0, 2, PHASE_POSTED, 1, 1, 0, 50, 3), 0);
  partition_probe(index.get(), vanished.data(), 0)->flags = 0x02;
  partition_admission_prior(index.get(), vanished.data(), 0, &prior);
  // Removes the entry after its prior was taken, so the undo finds no slot to overwrite and has to
  // make one.
  ASSERT_EQ(partition_tombstone(index.get(), vanished.data(), 0), 0);
  EXPECT_EQ(partition_undo_admission(index.get(), vanished.data(), 0, &prior), 0);
  want = prior;
  want.flags = 0;
  EXPECT_EQ(memcmp(partition_probe(index.get(), vanished.data(), 0), &want, sizeof(want)), 0);
  // A prior of another identity counts as none.
  EXPECT_EQ(partition_undo_admission(index.get(), known.data(), 0, &prior), 0);
  EXPECT_EQ(partition_probe(index.get(), known.data(), 0), nullptr);
}

TEST(PartitionIndexReconcile, InheritedAgainstLocal) {
  struct Case {
    const char* name;
    bool local_present;
    uint8_t local_phase;
    uint64_t local_seq, local_deadline;
    uint8_t in_kind, in_phase;
    uint64_t in_seq, in_deadline;
    // Expected to be 1 when the inherited record changed the index and 0 when the local entry
    // stood as it was.
    int rc;
    uint8_t want_phase, want_kind;
    // The location tells which side won. The local entry is inserted with slot 7, while an
    // inherited record that takes over leaves 0. Adopting only a deadline keeps the 7.
    uint64_t want_seq, want_deadline, want_location;
    const char* hooks;
  } cases[] = {
      {"absent", false, 0, 0, 0, 5, PHASE_POSTED, 30, 0, 1, PHASE_POSTED, 5, 30, 0, 0, "t"},
      {"absent open", false, 0, 0, 0, 0, PHASE_PENDING, 30, 900, 1, PHASE_PENDING, 0, 30, 900, 0, "d"},
      {"local newer", true, PHASE_PENDING, 40, 0, 5, PHASE_POSTED, 30, 0, 0, PHASE_PENDING, 0, 40, 0, 7, ""},
      {"same seq posted over reserving", true, PHASE_RESERVING, 30, 0, 5, PHASE_POSTED, 30, 0, 1, PHASE_POSTED, 5, 30,
       0, 0, "t"},
      {"same seq posted over posted", true, PHASE_POSTED, 30, 0, 5, PHASE_POSTED, 30, 0, 0, PHASE_POSTED, 0, 30, 0, 7,
       ""},
      {"same seq adopts deadline", true, PHASE_PENDING, 30, 0, 5, PHASE_PENDING, 30, 900, 1, PHASE_PENDING, 0, 30, 900,
       7, "d"},
      {"same seq keeps deadline", true, PHASE_PENDING, 30, 800, 5, PHASE_PENDING, 30, 900, 0, PHASE_PENDING, 0, 30, 800,
       7, ""},
      {"same seq in flight adopts silently", true, PHASE_COMMITTING, 30, 0, 5, PHASE_PENDING, 30, 900, 1,
       PHASE_COMMITTING, 0, 30, 900, 7, ""},
      {"inherited newer final", true, PHASE_PENDING, 20, 800, 5, PHASE_VOIDED, 30, 0, 1, PHASE_VOIDED, 5, 30, 800, 0,
       "t"},
      {"inherited newer open", true, PHASE_RESERVING, 20, 0, 5, PHASE_PENDING, 30, 900, 1, PHASE_PENDING, 5, 30, 900, 0,
       "dd"},
  };
  std::mt19937_64 rng(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIndex index;
    ASSERT_EQ(partition_index_init(index.get(), nullptr, 1, 16), 0);
    Id id = RandomId(rng);
    if (c.local_present) {
      ASSERT_EQ(Insert(index.get(), id, 0, c.local_phase, 0, 7, c.local_deadline, c.local_seq, 1), 0);
    }
    HookLog log;
    // Installed after the local insert, so the letters cover the reconciliation only. A newer open
    // record that also brings a deadline is expected to report that deadline twice.
    log.Install(index.get());
    Locked hold(index.get(), 0);
    EXPECT_EQ(
        partition_reconcile_inherited(index.get(), id.data(), 0, c.in_kind, c.in_phase, c.in_deadline, c.in_seq, 2),
        c.rc);
    PartitionEntry* entry = partition_probe(index.get(), id.data(), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->phase, c.want_phase);
    EXPECT_EQ(entry->kind, c.want_kind);
    EXPECT_EQ(entry->seq, c.want_seq);
    EXPECT_EQ(entry->deadline, c.want_deadline);
    EXPECT_EQ(entry->location, c.want_location);
    EXPECT_EQ(log.Letters(), c.hooks);
  }
}

// Random operations against the reference map, with the grower run now and then.
struct RandomizedCase {
  // A load_pct of 70 equals the default, and a cap of 0 means no limit. The seed fixes the whole
  // run of operations, so a failing case can be repeated exactly.
  uint32_t partitions, slots, load_pct, cap;
  uint64_t seed;
};

class PartitionIndexRandomized : public ::testing::TestWithParam<RandomizedCase> {};

TEST_P(PartitionIndexRandomized, MatchesReferenceMap) {
  const RandomizedCase& c = GetParam();
  TestIndex index;
  ASSERT_EQ(partition_index_init_ex(index.get(), nullptr, c.partitions, c.slots, c.load_pct, c.cap), 0);
  std::mt19937_64 rng(c.seed);
  Reference ref;
  std::vector<Id> keys;  // may hold removed ids too; looked up in ref
  uint64_t failures = 0;
  // Needs at least one key. The first branch below guarantees it by inserting whenever the list is
  // empty.
  auto pick = [&]() -> Id { return keys[rng() % keys.size()]; };
  for (int step = 0; step < 12000; ++step) {
    uint32_t op = rng() % 100;
    if (op < 35 || keys.empty()) {
      Id id = RandomId(rng);
      // The deadline is 0 two times out of three, so entries with and without one are both common.
      // The phase covers all values from 0 to 6.
      Model model{static_cast<uint8_t>(rng() % 3),         static_cast<uint8_t>(rng() % 7), 0,
                  ((rng() % 1000) << 24) | (rng() % 1000), rng() % 3 ? 0 : rng() % 10000,   rng() % 5000,
                  static_cast<int32_t>(rng() % 40)};
      // Splits the packed location back into segment and slot, the reverse of how the model built
      // it.
      int rc = Insert(index.get(), id, model.kind, model.phase, model.location >> 24, model.location & 0xffffff,
                      model.deadline, model.seq, model.result);
      if (rc == 0) {
        ref[id] = model;
        keys.push_back(id);
      } else {
        ASSERT_NE(c.cap, 0u) << "only a capped index refuses";
        ++failures;
      }
    } else if (op < 45) {
      Id id = pick();
      auto it = ref.find(id);
      Model model{1, PHASE_POSTED, 0, 5ULL << 24, 0, rng() % 5000, 3};
      int rc = Insert(index.get(), id, model.kind, model.phase, 5, 0, 0, model.seq, model.result);
      // An identity still in the index is overwritten in its own slot, so this must succeed even
      // when a capped table is full. Only one that was removed earlier can be refused.
      if (it != ref.end()) {
        ASSERT_EQ(rc, 0);
        it->second = model;
      } else if (rc == 0) {
        ref[id] = model;
      } else {
        ++failures;
      }
    } else if (op < 65) {
      Id id = pick();
      uint32_t partition = PartitionOf(id, c.partitions);
      uint8_t phase = rng() % 7;
      uint64_t seq = rng() % 5000, deadline = rng() % 2 ? 0 : rng() % 10000, segment = rng() % 50, slot = rng() % 50;
      int32_t result = static_cast<int32_t>(rng() % 40);
      Locked hold(index.get(), partition);
      int rc = partition_update_slot(index.get(), id.data(), partition, phase, segment, slot, seq, result, deadline);
      auto it = ref.find(id);
      ASSERT_EQ(rc, it == ref.end() ? -1 : 0);
      if (it != ref.end()) {
        Model& m = it->second;
        m.phase = phase;
        m.location = (segment << 24) | slot;
        // Repeats the update's rule in the model: only a strictly higher seq clears the flags and
        // adopts a non-zero deadline. The comparison has to come before m.seq is overwritten
        // below.
        if (seq > m.seq) {
          m.flags = 0;
          if (deadline != 0) m.deadline = deadline;
        }
        m.seq = seq;
        m.result = result;
      }
    } else if (op < 77) {
      Id id = pick();
      uint32_t partition = PartitionOf(id, c.partitions);
      Locked hold(index.get(), partition);
      int rc = partition_tombstone(index.get(), id.data(), partition);
      // erase returns 1 or 0, so the index must report success exactly when the model still held
      // the identity.
      ASSERT_EQ(rc, ref.erase(id) ? 0 : -1);
    } else if (op < 82) {
      Id id = pick();
      uint32_t partition = PartitionOf(id, c.partitions);
      auto it = ref.find(id);
      // Half the time the true seq is used so the removal succeeds. A random seq may match by
      // chance, so the expected result comes from a comparison and not from which branch was
      // taken.
      uint64_t seq = (it != ref.end() && rng() % 2) ? it->second.seq : rng() % 5000;
      bool should = it != ref.end() && it->second.seq == seq;
      Locked hold(index.get(), partition);
      ASSERT_EQ(partition_tombstone_if_seq(index.get(), id.data(), partition, seq), should ? 0 : -1);
      if (should) ref.erase(it);
    } else if (op < 87) {
      Id id = pick();
      auto it = ref.find(id);
      if (it == ref.end()) continue;
      uint32_t partition = PartitionOf(id, c.partitions);
      uint8_t flags = static_cast<uint8_t>(rng());
      Locked hold(index.get(), partition);
      partition_probe(index.get(), id.data(), partition)->flags = flags;
      it->second.flags = flags;
    } else if (op < 92) {
      // A claim that is undone leaves the identity as it was, its sweep mark cleared.
      Id id = rng() % 2 ? pick() : RandomId(rng);
      uint32_t partition = PartitionOf(id, c.partitions);
      Locked hold(index.get(), partition);
      PartitionEntry prior;
      partition_admission_prior(index.get(), id.data(), partition, &prior);
      // Can fail only for an absent identity in a full capped partition. There is then no claim to
      // undo, so the step ends after counting the failure.
      if (partition_insert(index.get(), id.data(), partition, 0, PHASE_COMMITTING, 0, 0, 0, 0, 0) != 0) {
        ++failures;
        continue;
      }
      ASSERT_EQ(partition_undo_admission(index.get(), id.data(), partition, &prior), 0);
      auto it = ref.find(id);
      // An absent identity has been removed again and the model needs no change. A present one
      // gets its old bytes back except for the sweep mark.
      if (it != ref.end()) it->second.flags &= static_cast<uint8_t>(~PARTITION_FLAG_SWEEP_QUEUED);
    } else if (op < 95) {
      partition_index_grow_pending(index.get());
    } else {
      Id absent = RandomId(rng);
      ASSERT_FALSE(Probe(index.get(), absent));
    }
    if (step % 2000 == 1999) {
      // An ASSERT inside a helper returns from that helper only. This wrapper stops the test
      // itself as well.
      ASSERT_NO_FATAL_FAILURE(ExpectMatches(index.get(), ref));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectMatches(index.get(), ref));
  // Every refused insert was counted by the test, so the index must have counted the same number,
  // with none missed and none counted twice.
  EXPECT_EQ(index->insert_failures.load(), failures);
  // Checks that the run reached what it is meant to cover: growth when uncapped, refused inserts
  // when capped.
  if (c.cap == 0) {
    EXPECT_GT(index->grows_completed.load() + index->inline_rehashes.load(), 0u);
  } else {
    EXPECT_GT(failures, 0u);
    for (uint32_t p = 0; p < c.partitions; ++p)
      EXPECT_LE(index->slabs[p].total_slots, c.cap);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PartitionIndexRandomized,
                         ::testing::Values(RandomizedCase{4, 8, 70, 0, 101}, RandomizedCase{2, 256, 70, 0, 202},
                                           RandomizedCase{4, 8, 90, 64, 303}, RandomizedCase{1, 128, 50, 0, 404}),
                         [](const ::testing::TestParamInfo<RandomizedCase>& info) {
                           const RandomizedCase& c = info.param;
                           // Yields names such as p4_slots8_load90_cap64. The seed is not part of
                           // the name, so two cases that differ only in seed would clash.
                           return "p" + std::to_string(c.partitions) + "_slots" + std::to_string(c.slots) + "_load" +
                                  std::to_string(c.load_pct) + "_cap" + std::to_string(c.cap);
                         });

// Writers on disjoint and shared identities while another thread scans, grows and reserves.
TEST(PartitionIndexConcurrent, WritersScannerAndGrowerAgreeWithReference) {
  constexpr uint32_t PARTITIONS = 8;
  constexpr int WRITERS = 4;
  constexpr int OPS = 4000;
  constexpr uint64_t FLOOR = 500;  // writers use seqs above it; only the evictable set lies below
  TestIndex index;
  // Starts at only 8 slots per partition, so tables have to grow many times while the writers and
  // the scanner are running.
  ASSERT_EQ(partition_index_init_ex(index.get(), nullptr, PARTITIONS, 8, 70, 0), 0);

  std::mt19937_64 seed_rng(77);
  std::vector<Id> shared(150), evictable(200);
  for (Id& id : shared)
    id = RandomId(seed_rng);
  for (Id& id : evictable)
    id = RandomId(seed_rng);
  // The 200 identities get seqs 1 to 200, all below the floor of 500, and are in place before any
  // thread starts.
  for (size_t i = 0; i < evictable.size(); ++i)
    ASSERT_EQ(InsertPlain(index.get(), evictable[i], 1 + i % (FLOOR - 1)), 0);
  // Derives the seq from the identity, giving 1000 to 1255. All writers agree on it without
  // talking to each other, and it stays above the floor.
  auto shared_seq = [](const Id& id) { return 1000 + uint64_t(id[5]); };

  // One map per writer, so the maps need no lock and are merged only after the threads are joined.
  std::vector<Reference> own(WRITERS);
  std::atomic<int> writers_left{WRITERS};
  // Worker threads only record a mismatch here. The main thread asserts on it after joining them,
  // and writers that see it set stop early.
  std::atomic<bool> failed{false};
  auto writer = [&](int w) {
    std::mt19937_64 rng(1000 + w);
    std::vector<Id> mine;
    Reference& ref = own[w];
    for (int op = 0; op < OPS && !failed; ++op) {
      uint32_t choice = rng() % 10;
      if (choice < 3 || mine.empty()) {
        Id id = RandomId(rng);
        // Seqs run from 1000 to 9999, above the floor, so the scanner must not evict these
        // entries. The result holds the writer's number.
        Model m{0, static_cast<uint8_t>(rng() % 7), 0, (rng() % 100) << 24, 0, 1000 + rng() % 9000, w};
        if (Insert(index.get(), id, m.kind, m.phase, m.location >> 24, 0, 0, m.seq, m.result) != 0) failed = true;
        ref[id] = m;
        mine.push_back(id);
      } else if (choice < 5) {
        Id id = mine[rng() % mine.size()];
        uint32_t partition = PartitionOf(id, PARTITIONS);
        uint64_t seq = 1000 + rng() % 9000;
        Locked hold(index.get(), partition);
        // Passes a deadline of 0, which leaves the stored one alone, so the model below does not
        // touch its deadline.
        int rc = partition_update_slot(index.get(), id.data(), partition, PHASE_POSTED, 1, 2, seq, 9, 0);
        auto it = ref.find(id);
        if (rc != (it == ref.end() ? -1 : 0)) failed = true;
        if (it != ref.end()) {
          if (seq > it->second.seq) it->second.flags = 0;
          it->second.phase = PHASE_POSTED;
          it->second.location = (1ULL << 24) | 2;
          it->second.seq = seq;
          it->second.result = 9;
        }
      } else if (choice < 7) {
        Id id = mine[rng() % mine.size()];
        uint32_t partition = PartitionOf(id, PARTITIONS);
        Locked hold(index.get(), partition);
        int rc = partition_tombstone(index.get(), id.data(), partition);
        if (rc != (ref.erase(id) ? 0 : -1)) failed = true;
      } else {
        // Shared identities: insert when absent, else check the one value every writer gives them.
        const Id& id = shared[rng() % shared.size()];
        uint32_t partition = PartitionOf(id, PARTITIONS);
        // One lock covers the probe and the insert, so no other writer can add the identity
        // between the two.
        Locked hold(index.get(), partition);
        PartitionEntry* entry = partition_probe(index.get(), id.data(), partition);
        if (entry == nullptr) {
          if (partition_insert(index.get(), id.data(), partition, 0, PHASE_POSTED, 3, 4, 0, shared_seq(id), 1) != 0)
            failed = true;
        } else if (entry->seq != shared_seq(id) || entry->phase != PHASE_POSTED ||
                   entry->location != ((3ULL << 24) | 4)) {
          failed = true;
        }
      }
    }
    // Reached after a failure too, since the loop just ends. Without it the scanner would never
    // stop.
    writers_left.fetch_sub(1);
  };

  uint64_t scans = 0;
  std::vector<Id> evicted;
  std::thread scanner([&] {
    uint64_t floor = FLOOR;
    // One expected entry for each of up to 64 sprigs in all 8 partitions. The stride of 64 is at
    // least any sprig count, so no partition is skipped for a short stride.
    std::vector<uint32_t> expected(PARTITIONS * 64, 1);
    // Runs the body before testing the counter, so at least one full pass happens even if the
    // writers finish first. That pass is enough to evict the entries inserted at the start.
    do {
      partition_index_grow_pending(index.get());
      partition_count_pending(index.get());
      uint64_t min_seq = 0, min_segment = 0;
      partition_min_open_hold(index.get(), &min_seq, &min_segment);
      uint64_t refused = 0;
      // The limit of 20500 lies above every seq in use, and the callback returns 0 for each entry
      // it is given. The final comparison with the merged map shows that nothing was lost to this
      // call.
      pidx_prune_terminal_below(
          index.get(), FLOOR + 20000, [](void*, const PartitionEntry*) { return 0; }, nullptr, &refused);
      partition_scan_expired(
          index.get(), &floor,
          [](void* user, const uint8_t* id) {
            Id copy;
            // Copies the 32 bytes during the callback and keeps no pointer to them.
            memcpy(copy.data(), id, 32);
            static_cast<std::vector<Id>*>(user)->push_back(copy);
          },
          &evicted);
      if (scans % 8 == 0) partition_index_reserve(index.get(), expected.data(), 64);
      ++scans;
    } while (writers_left.load() > 0);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back(writer, w);
  for (auto& t : writers)
    t.join();
  // Must come before evicted and scans are read, since the scanner writes both without a lock.
  scanner.join();
  ASSERT_FALSE(failed.load());
  EXPECT_GE(scans, 1u);

  Reference merged;
  for (const Reference& ref : own)
    merged.insert(ref.begin(), ref.end());
  // Expects every shared identity to be present. Four writers with 4000 steps spend about 3 in 10
  // on them, roughly 4800 picks over 150 identities, or 32 each.
  for (const Id& id : shared)
    merged[id] = Model{0, PHASE_POSTED, 0, (3ULL << 24) | 4, 0, shared_seq(id), 1};
  for (const Id& id : evictable)
    EXPECT_FALSE(Probe(index.get(), id));
  // Equal sizes mean the scans reported one eviction per evictable identity, with none repeated
  // over the many passes.
  EXPECT_EQ(evicted.size(), evictable.size());
  ASSERT_NO_FATAL_FAILURE(ExpectMatches(index.get(), merged));
}

}  // namespace
