// The pending-hold index on a bare engine: the slot hash, capacities and the hold limit, a million holds, the
// incremental resize step by step, removals in every position of a running resize, the tiered second leg, the
// age heaps and the oldest holds, stamp seqs, the lock-free negative lookup, and a randomized run against a
// reference map with the self-check after every step.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"

namespace {

// The 32 bytes are wrapped in a struct so that ids can be returned by value and used as std::map
// keys. Model also casts an entry's transfer_id to this type in place, so it must stay exactly
// these 32 bytes with no other member.
struct Id {
  uint8_t b[32];
  bool operator<(const Id& o) const { return memcmp(b, o.b, 32) < 0; }
};

// Distinct, well-spread ids from small numbers.
Id make_id(uint64_t n) {
  // Each of the four 8-byte words adds the odd constant to x once more and scrambles the sum.
  // Every step of the scrambling is reversible, so two different n differ in the first word
  // already. The same n gives the same id in every run, which lets the tests name a hold by its
  // number alone.
  Id id{};
  uint64_t x = n + 0x9E3779B97F4A7C15ULL;
  for (int w = 0; w < 4; w++) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    put_u64le(id.b + 8 * w, z ^ (z >> 31));
  }
  return id;
}

// The slot hash as defined, written out independently of the index.
uint32_t reference_hash(const uint8_t id[32]) {
  // Only the first 16 bytes of the id enter the hash, so ids that differ only in bytes 16 to 31
  // share a slot hash and a presence bucket and must be told apart by a full comparison.
  uint64_t x = (get_u64le(id + 8) * 0x9E3779B97F4A7C15ULL) ^ get_u64le(id);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return uint32_t(x);
}

// The number goes into the first 8 bytes and the rest stays zero, so a test can read it back with
// get_u64le. A leg that was never filled reads as account 0, which is why the tests number
// accounts from 1.
void account(uint8_t out[16], uint64_t n) {
  memset(out, 0, 16);
  put_u64le(out, n);
}

// Owns one engine with an initialised index. The capacities must be in the config before
// pc_index_init runs, because the index takes its table size from there. The destructor body frees
// the index while the engine still exists; the unique_ptr member releases the engine afterwards.
// One test frees the index early, so pc_index_free runs twice on the same engine and has to accept
// that.
struct Index {
  std::unique_ptr<LedgerEngine> engine = std::make_unique<LedgerEngine>();
  explicit Index(uint32_t initial_slots = 1024, uint32_t max_slots = 0) {
    engine->config.pending_index_initial_slots = initial_slots;
    engine->config.pending_index_max_slots = max_slots;
    // A fatal ASSERT cannot be used in a constructor, because it expands to a return with a value;
    // a failed init is therefore recorded and the test goes on.
    EXPECT_EQ(pc_index_init(engine.get()), 0);
  }
  ~Index() { pc_index_free(engine.get()); }
  LedgerEngine* e() { return engine.get(); }
  PendingCache& pc() { return engine->pending; }

  // The hold number fixes the id and the partition (n % 16), while source, ledger, currency and
  // txn id are constant. An hlc of 0 means unstamped: such a hold enters neither age heap.
  // Repeating a number addresses the same hold again, which is how the tests replace one.
  LedgerStatus put(uint64_t n, uint64_t hlc = 0, int64_t amount = 100, uint8_t flags = 0, uint64_t debit = 1,
                   uint64_t credit = 2) {
    Id id = make_id(n);
    uint8_t d[16], c[16];
    account(d, debit);
    account(c, credit);
    return pc_put(e(), d, c, 7, id.b, 3, 840, amount, flags, "txn", 3, uint32_t(n % 16), hlc);
  }
  LedgerStatus del(uint64_t n) { return pc_del(e(), make_id(n).b); }
  bool has(uint64_t n) { return pc_get(e(), make_id(n).b) != nullptr; }
  // pc_verify_locked expects the caller to hold the mutex and returns null when it finds nothing
  // wrong. The result becomes a string, so a comparison with "" prints the complaint itself when
  // it fails.
  std::string verify() {
    pc_lock(e());
    const char* v = pc_verify_locked(e());
    pc_unlock(e());
    return v != nullptr ? v : "";
  }
  PendingCacheStats stats() {
    PendingCacheStats s;
    pc_stats(e(), &s);
    return s;
  }
  // Takes a position in the dense entry array, not a hold number: removals move the last entry
  // into the hole, so the two drift apart. The id is copied while the mutex is held, because the
  // entry belongs to the index and may move once it is released.
  Id dense_id(uint32_t i) {
    Id id{};
    pc_lock(e());
    const PendingCacheEntry* h = pc_live_at_locked(e(), i);
    if (h != nullptr) memcpy(id.b, h->transfer_id, 32);
    pc_unlock(e());
    EXPECT_NE(h, nullptr) << "dense " << i;
    return id;
  }
};

TEST(PendingIndex, SlotWordsCarryTheDefinedHash) {
  uint8_t counting[32];
  for (int i = 0; i < 32; i++)
    counting[i] = uint8_t(i);
  uint8_t ones[32];
  memset(ones, 0xFF, 32);
  // The two literals pin the hash itself. Without them, a matching change to the reference and to
  // the index would go unnoticed.
  EXPECT_EQ(reference_hash(counting), 0xC1A64574u);
  EXPECT_EQ(reference_hash(ones), 0xECA8F520u);
  Index x;
  uint8_t d[16] = {}, c[16] = {};
  ASSERT_EQ(pc_put(x.e(), d, c, 1, counting, 1, 840, 5, 0, "t", 1, 0, 0), OK);
  uint32_t h = 0xC1A64574u;
  // A slot word holds the full hash in its upper half and the entry's dense position plus one in
  // its lower half, so the first hold stores 1 and the second 2. Here 0xC1A64574 & 1023 is slot
  // 372 and 0xECA8F520 & 1023 is slot 288; they don't collide, so each word sits in its home slot.
  EXPECT_EQ(x.pc().slots[h & 1023], (uint64_t(h) << 32) | 1);
  EXPECT_EQ(x.pc().presence[h & 0xFFF].load(), 1);
  ASSERT_EQ(pc_put(x.e(), d, c, 1, ones, 1, 840, 5, 0, "t", 1, 0, 0), OK);
  EXPECT_EQ(x.pc().slots[0xECA8F520u & 1023], (uint64_t(0xECA8F520u) << 32) | 2);
}

TEST(PendingIndex, CapacitiesFollowTheConfiguration) {
  // The initial size is rounded up to a power of two and is at least 8 (1500 becomes 2048, 3
  // becomes 8), and 0 selects 65536. A maximum is rounded down (5000 becomes 4096) but never below
  // the initial size, as 4096/1000 shows. The hold limit is three quarters of the maximum, 4096
  // giving 3072; without a configured maximum it is reported as 0, meaning no limit.
  struct Case {
    uint32_t initial_slots, max_slots;
    uint32_t initial_capacity, max_capacity;
    uint64_t hold_limit;
  } cases[] = {
      {0, 0, 65536, 1u << 31, 0},    {1024, 0, 1024, 1u << 31, 0},   {3, 0, 8, 1u << 31, 0},
      {1500, 0, 2048, 1u << 31, 0},  {1024, 5000, 1024, 4096, 3072}, {4096, 1000, 4096, 4096, 3072},
      {1024, 1024, 1024, 1024, 768},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.initial_slots) + "/" + std::to_string(k.max_slots));
    Index x(k.initial_slots, k.max_slots);
    EXPECT_EQ(x.pc().slot_capacity, k.initial_capacity);
    EXPECT_EQ(x.pc().max_capacity, k.max_capacity);
    // Starts at 99 so that a call that failed to write the limit could not pass the cases that
    // expect 0.
    uint64_t limit = 99, max_capacity = 0;
    pc_hold_limit(x.e(), &limit, &max_capacity);
    EXPECT_EQ(limit, k.hold_limit);
    EXPECT_EQ(max_capacity, k.max_capacity);
    EXPECT_EQ(x.pc().chunk_count, 1u);
    EXPECT_EQ(x.verify(), "");
  }
}

TEST(PendingIndex, NullAndUninitialisedIndexesAnswerWithoutHolds) {
  uint8_t id[32] = {1};
  uint8_t d[16] = {}, c[16] = {};
  EXPECT_EQ(pc_put(nullptr, d, c, 1, id, 1, 840, 5, 0, "t", 1, 0, 0), ERR_CONFIG);
  EXPECT_EQ(pc_del(nullptr, id), ERR_CONFIG);
  EXPECT_EQ(pc_get(nullptr, id), nullptr);
  EXPECT_EQ(pc_index_init(nullptr), -1);
  auto bare = std::make_unique<LedgerEngine>();
  EXPECT_EQ(pc_put(bare.get(), d, c, 1, id, 1, 840, 5, 0, "t", 1, 0, 0), ERR_CAPACITY);
  EXPECT_EQ(bare->pending.chunks, nullptr) << "a refused put leaves nothing behind";
  EXPECT_EQ(pc_get(bare.get(), id), nullptr);
  // Removing from an index that was never initialised succeeds, because the hold is absent
  // already; only an insert needs a table and reports ERR_CAPACITY.
  EXPECT_EQ(pc_del(bare.get(), id), OK);
  pc_index_free(bare.get());
  Index x;
  ASSERT_EQ(x.put(1), OK);
  pc_index_free(x.e());
  EXPECT_EQ(x.pc().slots, nullptr);
  EXPECT_EQ(x.pc().chunks, nullptr);
  EXPECT_EQ(x.pc().published_count.load(), 0u);
  EXPECT_FALSE(x.has(1));
}

// Two million holds in and out of a table that starts at 1,024 slots: it grows and shrinks only incrementally and
// every hold stays findable.
TEST(PendingIndex, MillionsOfHoldsInsertedAndRemoved) {
  constexpr uint32_t N = 2000000;
  Index x(1024, 0);
  for (uint32_t n = 0; n < N; n++)
    ASSERT_EQ(x.put(n, n % 3 == 0 ? 0 : (uint64_t(1000000 + n % 7919) << 16)), OK) << n;
  PendingCacheStats s = x.stats();
  EXPECT_EQ(s.live_count, N);
  EXPECT_EQ(x.pc().published_count.load(), N);
  // Growth starts once a table is more than half full. A table of 2^21 slots passes that point at
  // 1,048,576 holds, while 2^22 slots take 2,097,152, more than N, so growth stops there. From
  // 2^10 to 2^22 makes the twelve resizes checked below.
  EXPECT_EQ(s.slot_capacity, 1u << 22);
  EXPECT_GE(s.chunk_count, N / PC_CHUNK_ENTRIES);
  EXPECT_GE(s.memory_bytes, uint64_t(s.slot_capacity) * 8);
  EXPECT_EQ(s.resizes_completed, 12u);
  EXPECT_EQ(x.verify(), "");
  for (uint32_t n = 0; n < N; n += 9973)
    EXPECT_TRUE(x.has(n)) << n;
  EXPECT_FALSE(x.has(N));
  for (uint32_t n = 0; n < N; n++)
    ASSERT_EQ(x.del(n), OK) << n;
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(x.del(N + i), OK);  // removals of absent ids still step the shrink along
  s = x.stats();
  EXPECT_EQ(s.live_count, 0u);
  // Shrinking stops at the configured initial size, however empty the table gets, and the entry
  // storage falls back to a single chunk.
  EXPECT_EQ(s.slot_capacity, 1024u);
  EXPECT_EQ(s.chunk_count, 1u);
  EXPECT_EQ(s.young_heap_size, 0u);
  EXPECT_EQ(x.verify(), "");
  for (uint32_t n = 0; n < N; n += 9973)
    EXPECT_FALSE(x.has(n)) << n;
}

// Brings a 1,024-slot index to 512 holds (stamped, so the heaps follow every move): the operation that reaches
// it asks for a 2,048-slot table.
void fill_to_512(Index* x) {
  for (uint32_t n = 0; n < 512; n++) {
    ASSERT_EQ(x->put(n, uint64_t(1000 + n % 97) << 16), OK);
    // Holds 1 to 512 fill the table exactly to half, which must not start a resize yet; the 513th
    // insert does, and the callers make it themselves.
    ASSERT_EQ(x->pc().resize_target, nullptr) << n;
  }
  ASSERT_EQ(x->pc().prepared_capacity, 2048u);
  ASSERT_EQ(x->pc().slot_capacity, 1024u);
}

TEST(PendingIndex, GrowthStartsAfterHalfFullAndMoves64PerOperation) {
  Index x(1024, 0);
  fill_to_512(&x);
  ASSERT_EQ(x.put(512), OK);  // starts the resize and moves its first 64
  EXPECT_NE(x.pc().resize_target, nullptr);
  EXPECT_EQ(x.pc().target_capacity, 2048u);
  // The cursor counts dense entries already carried over to the new table. The insert that starts
  // the resize does a full share of the work, so it stands at 64 and not at 0.
  EXPECT_EQ(x.pc().migration_cursor, 64u);
  EXPECT_EQ(x.stats().target_capacity, 2048u);
  EXPECT_EQ(x.verify(), "");
  // Inserts, removals of absent ids and of present ones each move 64 more.
  uint32_t expected_cursor = 64;
  uint32_t op = 0;
  // The live count swings between 513 and 514 while the cursor gains 64 an operation. After seven
  // operations it stands at 512, still short of 514; the eighth takes it to 576 and ends the
  // resize.
  while (x.pc().resize_target != nullptr) {
    // Bounds the loop, so a resize that never ends fails the test and does not hang it.
    ASSERT_LT(op, 20u);
    LedgerStatus st = op % 3 == 0 ? x.put(1000 + op) : op % 3 == 1 ? x.del(99999) : x.del(op);
    ASSERT_EQ(st, OK);
    op++;
    expected_cursor += 64;
    if (x.pc().resize_target != nullptr) {
      EXPECT_EQ(x.pc().migration_cursor, expected_cursor) << op;
    }
    EXPECT_EQ(x.verify(), "") << op;
  }
  EXPECT_GE(expected_cursor, x.pc().live_count);
  EXPECT_LT(expected_cursor - 64, x.pc().live_count) << "finished on the operation that reached the live count";
  EXPECT_EQ(x.pc().slot_capacity, 2048u);
  EXPECT_EQ(x.pc().resizes_completed, 1u);
  EXPECT_EQ(x.stats().target_capacity, 0u);
  for (uint32_t n = 0; n <= 512; n++) {
    // Operation number op removed hold op whenever op % 3 was 2, so with eight operations holds 2
    // and 5 are gone. The bound n < op keeps numbers the loop never reached out of the removed
    // set.
    bool removed = n >= 2 && n < op && n % 3 == 2;
    EXPECT_EQ(x.has(n), !removed) << n;
  }
}

// Only an insert that meets the three-quarter limit finishes a resize at once; here the prepared table is held
// back (as if its allocation were still outstanding) so that the limit is met while the resize runs.
TEST(PendingIndex, OnlyAnInsertAtTheLoadLimitFinishesAResizeAtOnce) {
  Index x(1024, 0);
  fill_to_512(&x);
  pc_lock(x.e());
  // While the pointer is held here, the index has no reference to the table, so it must be put
  // back below for the index to use and own again. All three fields change under one mutex hold,
  // so no operation sees a half-changed state.
  uint64_t* held_back = x.pc().prepared;
  x.pc().prepared = nullptr;
  x.pc().prepared_capacity = 0;
  x.pc().allocation_requested = 1;
  pc_unlock(x.e());
  // Brings the index to 760 holds, well past half full. Without a prepared table the inserts
  // simply go on filling the old one, which is allowed up to 768 of 1,024 slots.
  for (uint32_t n = 512; n < 760; n++)
    ASSERT_EQ(x.put(n), OK);
  EXPECT_EQ(x.pc().resize_target, nullptr);
  EXPECT_EQ(x.pc().slot_capacity, 1024u);
  pc_lock(x.e());
  x.pc().prepared = held_back;
  x.pc().prepared_capacity = 2048;
  x.pc().allocation_requested = 0;
  pc_unlock(x.e());
  // Eight inserts move 8 * 64 = 512 entries while the live count reaches 768. That leaves 256
  // entries unmoved, so the resize cannot have ended by its ordinary steps before the next insert.
  for (uint32_t n = 760; n < 768; n++) {
    ASSERT_EQ(x.put(n), OK);
    EXPECT_EQ(x.pc().migration_cursor, (n - 759) * 64u);
  }
  EXPECT_EQ(x.pc().live_count, 768u);
  EXPECT_NE(x.pc().resize_target, nullptr);
  EXPECT_EQ(x.verify(), "");
  // A 769th hold would break the three-quarter limit of the old table, so this insert moves
  // everything that remains in one go and then lands in the 2,048-slot table.
  ASSERT_EQ(x.put(768), OK);
  EXPECT_EQ(x.pc().resize_target, nullptr);
  EXPECT_EQ(x.pc().slot_capacity, 2048u);
  EXPECT_EQ(x.pc().resizes_completed, 1u);
  EXPECT_EQ(x.verify(), "");
  for (uint32_t n = 0; n <= 768; n++)
    ASSERT_TRUE(x.has(n)) << n;
}

TEST(PendingIndex, TheHoldLimitRefusesAndUnlimitedKeepsDoubling) {
  {
    // With the maximum equal to the initial size the table cannot grow, so the limit of 768 holds
    // comes from these 1,024 slots.
    Index x(1024, 1024);
    for (uint32_t n = 0; n < 768; n++)
      ASSERT_EQ(x.put(n), OK) << n;
    uint64_t mutations = x.pc().mutation_count;
    EXPECT_EQ(x.put(768), ERR_CAPACITY);
    EXPECT_FALSE(x.has(768));
    EXPECT_EQ(x.pc().live_count, 768u);
    EXPECT_EQ(x.pc().mutation_count, mutations) << "a refused insert changes nothing";
    EXPECT_EQ(x.pc().slot_capacity, 1024u);
    EXPECT_EQ(x.verify(), "");
    ASSERT_EQ(x.del(3), OK);
    EXPECT_EQ(x.put(768), OK) << "room again after a removal";
  }
  {
    Index x(1024, 2048);  // one doubling, then the limit of 1,536
    for (uint32_t n = 0; n < 1536; n++)
      ASSERT_EQ(x.put(n), OK) << n;
    EXPECT_EQ(x.put(1536), ERR_CAPACITY);
    EXPECT_EQ(x.pc().slot_capacity, 2048u);
    EXPECT_EQ(x.verify(), "");
  }
  {
    Index x(1024, 0);
    for (uint32_t n = 0; n < 20000; n++)
      ASSERT_EQ(x.put(n), OK) << n;
    // 32,768 slots are half full at 16,384 holds, fewer than the 20,000 inserted, so one more
    // doubling follows. From 2^10 to 2^16 is six resizes.
    EXPECT_EQ(x.pc().slot_capacity, 65536u);
    EXPECT_EQ(x.pc().resizes_completed, 6u);
    EXPECT_EQ(x.verify(), "");
  }
}

// A removal in each position a running resize distinguishes; the self-check stays silent and every other hold
// stays findable until and after the resize ends.
TEST(PendingIndex, RemovalsDuringAResizeKeepTheIndexSound) {
  // The positions differ in which side of the cursor the hole lies on, and in whether the last
  // entry has to move to fill it. A move across the cursor takes an entry from the part not yet
  // migrated into the part that is, so its slot has to follow it there. Position 63 is the last
  // one below a cursor of 64.
  struct Case {
    const char* name;
    bool last;       // the last dense entry, else `dense`
    uint32_t dense;  // the cursor stands at 64
  } cases[] = {
      {"below the cursor", false, 10},
      {"at the cursor's edge", false, 63},
      {"above the cursor", false, 400},
      {"the last dense entry", true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Index x(1024, 0);
    fill_to_512(&x);
    ASSERT_EQ(x.put(512), OK);
    ASSERT_EQ(x.pc().migration_cursor, 64u);
    // Read after the 513th insert, so the last position is 512. Taking it live keeps the case
    // correct if the fill changes.
    uint32_t position = k.last ? x.pc().live_count - 1 : k.dense;
    Id gone = x.dense_id(position);
    int removed = 0;
    ASSERT_EQ(pc_del_reported(x.e(), &removed, gone.b), OK);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(x.verify(), "");
    EXPECT_EQ(pc_get(x.e(), gone.b), nullptr);
    EXPECT_EQ(x.pc().live_count, 512u);
    // One more removal below the (now advanced) cursor moves the last entry into the migrated range.
    Id second = x.dense_id(5);
    ASSERT_EQ(pc_del(x.e(), second.b), OK);
    EXPECT_EQ(x.verify(), "");
    for (uint32_t i = 0; i < 20 && x.pc().resize_target != nullptr; i++) {
      ASSERT_EQ(x.del(100000 + i), OK);
      EXPECT_EQ(x.verify(), "") << i;
    }
    EXPECT_EQ(x.pc().resize_target, nullptr);
    uint32_t found = 0;
    // Both removals went by dense position, so the hold numbers they hit are not assumed; counting
    // is enough: 513 inserted less two leaves 511.
    for (uint32_t n = 0; n <= 512; n++)
      found += x.has(n) ? 1 : 0;
    EXPECT_EQ(found, 511u);
  }
}

TEST(PendingIndex, ATieredPutFillsTheSecondLegOnce) {
  Index x;
  Id id = make_id(42);
  // Returns a copy, because pc_get hands out this thread's lookup buffer and the next lookup on
  // the thread overwrites it. The hold must exist, since the pointer is used without a null check.
  auto hold = [&] { return *pc_get(x.e(), id.b); };
  auto acct = [](const uint8_t* a) { return get_u64le(a); };
  ASSERT_EQ(x.put(42, 0, 10, PC_FLAG_TIERED, 1, 2), OK);
  EXPECT_EQ(hold().leg_count, 1);
  uint64_t mutations = x.pc().mutation_count;
  // A tiered put that repeats the first leg's accounts counts as the same leg again. Its amount of
  // 99 is ignored and the mutation count stays put, so a repeated put cannot pass for a second
  // leg.
  ASSERT_EQ(x.put(42, 0, 99, PC_FLAG_TIERED, 1, 2), OK);  // the first leg's accounts again
  EXPECT_EQ(hold().amount, 10);
  EXPECT_EQ(hold().leg_count, 1);
  EXPECT_EQ(hold().second_amount, 0);
  EXPECT_EQ(x.pc().mutation_count, mutations);
  ASSERT_EQ(x.put(42, 0, 20, PC_FLAG_TIERED, 3, 4), OK);
  PendingCacheEntry h = hold();
  EXPECT_EQ(h.leg_count, 2);
  EXPECT_EQ(h.amount, 10);
  EXPECT_EQ(h.second_amount, 20);
  EXPECT_EQ(acct(h.debit_account), 1u);
  EXPECT_EQ(acct(h.credit_account), 2u);
  EXPECT_EQ(acct(h.second_debit_account), 3u);
  EXPECT_EQ(acct(h.second_credit_account), 4u);
  EXPECT_EQ(x.pc().mutation_count, mutations + 1);
  ASSERT_EQ(x.put(42, 0, 30, PC_FLAG_TIERED, 5, 6), OK);  // a third leg changes nothing
  EXPECT_EQ(hold().amount, 10);
  EXPECT_EQ(hold().second_amount, 20);
  EXPECT_EQ(acct(hold().second_debit_account), 3u);
  EXPECT_EQ(x.pc().mutation_count, mutations + 1);
  // A plain put replaces a tiered hold whole, and a tiered put replaces a plain one.
  ASSERT_EQ(x.put(42, 0, 50, 0, 7, 8), OK);
  EXPECT_EQ(hold().leg_count, 1);
  EXPECT_EQ(hold().amount, 50);
  EXPECT_EQ(acct(hold().second_debit_account), 0u);
  ASSERT_EQ(x.put(42, 0, 60, PC_FLAG_TIERED, 1, 2), OK);
  EXPECT_EQ(hold().amount, 60);
  EXPECT_EQ(hold().flags, PC_FLAG_TIERED);
  // pc_put_tiered records both legs at once.
  uint8_t a[16], b[16], c[16], d[16];
  account(a, 11);
  account(b, 12);
  account(c, 13);
  account(d, 14);
  Id other = make_id(43);
  // One amount is passed and both legs get it, hence 70 twice below. The flags go in as 0x01 and
  // come back as 0x09, because the call marks the hold as tiered itself.
  ASSERT_EQ(pc_put_tiered(x.e(), a, b, c, d, other.b, 1, 3, 840, 70, 0x01, "tx", 2, 0, 0), OK);
  h = *pc_get(x.e(), other.b);
  EXPECT_EQ(h.leg_count, 2);
  EXPECT_EQ(h.flags, 0x09);
  EXPECT_EQ(h.amount, 70);
  EXPECT_EQ(h.second_amount, 70);
  EXPECT_EQ(acct(h.second_credit_account), 14u);
  EXPECT_EQ(x.verify(), "");
}

// The second argument is fixed, so stamps made here order purely by millisecond and two holds of
// the same millisecond have equal stamps.
uint64_t hlc_at(uint64_t ms) { return ledger_hlc_encode(ms, 1); }

TEST(PendingIndex, AgeStatsFollowTheThresholdBothWays) {
  Index x;
  constexpr uint64_t NOW = 1700000000000ULL;
  constexpr uint64_t MS = 1000000ULL;
  ASSERT_EQ(x.put(1, hlc_at(NOW - 10000)), OK);
  ASSERT_EQ(x.put(2, hlc_at(NOW - 5000)), OK);
  ASSERT_EQ(x.put(3, hlc_at(NOW - 1000)), OK);
  ASSERT_EQ(x.put(4, 0), OK);  // unstamped: in no heap, never counted
  // The steps run on one index, one after the other, so each starts from the split the previous
  // one left: going from 4,000 to 8,000 ms moves the 5,000 ms hold back, and 500 ms then brings
  // over all three. The age is given in nanoseconds and rounded up to whole milliseconds, so one
  // nanosecond past 1,000 ms becomes 1,001 and drops the hold that is exactly 1,000 ms old.
  struct Step {
    uint64_t age_ns;
    uint64_t count;
    uint32_t threshold_ms;
  } steps[] = {
      {4000 * MS, 2, 4000},
      {8000 * MS, 1, 8000},
      {500 * MS, 3, 500},
      {1000 * MS - 999, 3, 1000},  // rounded up to 1,000 ms: the hold exactly 1,000 ms old counts
      {1000 * MS + 1, 2, 1001},
      {0, 0, 0},
      {20000 * MS, 0, 20000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.age_ns);
    uint64_t oldest = 0, count = 99;
    pc_age_stats(x.e(), NOW, s.age_ns, &oldest, &count);
    EXPECT_EQ(count, s.count);
    // The oldest age covers all stamped holds whatever the threshold, so it stays at 10,000 ms
    // even where the count is 0.
    EXPECT_EQ(oldest, 10000 * MS);
    EXPECT_EQ(x.pc().age_threshold_ms, s.threshold_ms);
    // Heap 1 holds what has reached the threshold and heap 0 the rest, so the count is simply the
    // size of heap 1. Together they hold the three stamped holds; the fourth is in neither.
    EXPECT_EQ(x.pc().heap_size[1], s.count);
    EXPECT_EQ(x.pc().heap_size[0] + x.pc().heap_size[1], 3u);
    EXPECT_EQ(x.verify(), "");
  }
  // A hold stamped in the future has no age yet.
  Index future;
  ASSERT_EQ(future.put(1, hlc_at(NOW + 5000)), OK);
  uint64_t oldest = 1, count = 1;
  pc_age_stats(future.e(), NOW, 1000 * MS, &oldest, &count);
  EXPECT_EQ(oldest, 0u);
  EXPECT_EQ(count, 0u);
  Index unstamped;
  ASSERT_EQ(unstamped.put(1, 0), OK);
  pc_age_stats(unstamped.e(), NOW, 1000 * MS, &oldest, &count);
  EXPECT_EQ(oldest, 0u);
  EXPECT_EQ(count, 0u);
}

// More holds cross the threshold than one mutex hold moves: the work resumes until all have moved, both ways.
TEST(PendingIndex, AgeStatsMoveMoreThanOneBatch) {
  Index x(8192, 0);
  constexpr uint64_t NOW = 1700000000000ULL;
  // 7919 and 3000 have no common factor, so (n * 7919) % 3000 takes each value from 0 to 2999
  // once, in scattered order. The ages thus run from 60,000 to 62,999 ms: all of them over the 30
  // s threshold and none over the 120 s one.
  for (uint32_t n = 0; n < 3000; n++)
    ASSERT_EQ(x.put(n, hlc_at(NOW - 60000 - (n * 7919) % 3000)), OK);
  uint64_t oldest = 0, count = 0;
  pc_age_stats(x.e(), NOW, 30000ULL * 1000000, &oldest, &count);
  EXPECT_EQ(count, 3000u);
  EXPECT_EQ(oldest, 62999ULL * 1000000);
  EXPECT_EQ(x.verify(), "");
  pc_age_stats(x.e(), NOW, 120000ULL * 1000000, &oldest, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(x.pc().heap_size[0], 3000u);
  EXPECT_EQ(x.verify(), "");
}

TEST(PendingIndex, OldestReturnsAtMost21StampedHoldsOldestFirst) {
  Index x;
  constexpr uint64_t NOW = 1700000000000ULL;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> stamps;
  for (uint32_t n = 0; n < 110; n++) {
    // Ten of the 110 holds are unstamped, leaving 100 candidates, far more than one call returns.
    uint64_t hlc = n % 11 == 0 ? 0 : hlc_at(NOW - rng() % 100000);
    ASSERT_EQ(x.put(n, hlc), OK);
    if (hlc != 0) stamps.push_back(hlc);
  }
  std::sort(stamps.begin(), stamps.end());
  PendingCacheEntry out[100];
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "after the heaps split" : "one heap");
    // Once a threshold divides the holds between two heaps, the oldest-first order has to come out
    // the same as from one heap. The two assertions make sure that neither heap is empty, or this
    // round would only repeat the first.
    if (split) {
      uint64_t oldest, count;
      pc_age_stats(x.e(), NOW, 50000ULL * 1000000, &oldest, &count);
      ASSERT_GT(count, 0u);
      ASSERT_GT(x.pc().heap_size[0], 0u);
    }
    uint32_t n = pc_oldest(x.e(), 100, out);
    ASSERT_EQ(n, PC_OLDEST_MAX);
    for (uint32_t i = 0; i < n; i++) {
      EXPECT_NE(out[i].hlc, 0u);
      // Compares stamps and not ids: two holds may share a millisecond, and their order among
      // themselves is not fixed.
      EXPECT_EQ(out[i].hlc, stamps[i]) << i;
    }
    EXPECT_EQ(pc_oldest(x.e(), 5, out), 5u);
    EXPECT_EQ(out[4].hlc, stamps[4]);
  }
  EXPECT_EQ(pc_oldest(x.e(), 0, out), 0u);
  Index only_unstamped;
  ASSERT_EQ(only_unstamped.put(1, 0), OK);
  EXPECT_EQ(pc_oldest(only_unstamped.e(), 100, out), 0u);
}

TEST(PendingIndex, StampSeqsAndConditionalRemoval) {
  Index x;
  x.e()->applied.applied_seq.store(5);
  ASSERT_EQ(x.put(1), OK);
  EXPECT_EQ(pc_get(x.e(), make_id(1).b)->stamp_seq, 5u) << "the contiguous applied seq";
  // The override applies to later puts on this thread until it is switched off, so it has to be
  // cleared before hold 3 or that hold would take 77 as well.
  pc_stamp_seq_set(1, 77);
  ASSERT_EQ(x.put(2), OK);
  pc_stamp_seq_set(0, 0);
  EXPECT_EQ(pc_get(x.e(), make_id(2).b)->stamp_seq, 77u) << "the thread's override";
  ASSERT_EQ(x.put(3), OK);
  EXPECT_EQ(pc_get(x.e(), make_id(3).b)->stamp_seq, 5u) << "override off again";
  // pc_put_entry keeps a carried stamp seq and fills in a missing one.
  PendingCacheEntry carried = *pc_get(x.e(), make_id(2).b);
  ASSERT_EQ(x.del(2), OK);
  ASSERT_EQ(pc_put_entry(x.e(), &carried), OK);
  EXPECT_EQ(pc_get(x.e(), make_id(2).b)->stamp_seq, 77u);
  PendingCacheEntry fresh = carried;
  // Flipping one bit makes a second id, so this put adds a hold beside the carried one and does
  // not replace it.
  fresh.transfer_id[0] ^= 1;
  fresh.stamp_seq = 0;
  ASSERT_EQ(pc_put_entry(x.e(), &fresh), OK);
  EXPECT_EQ(pc_get(x.e(), fresh.transfer_id)->stamp_seq, 5u);
  // Only the matching stamp seq removes.
  int removed = 9;
  EXPECT_EQ(pc_del_if_since(x.e(), 76, &removed, make_id(2).b), OK);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(x.has(2));
  EXPECT_EQ(pc_del_if_since(x.e(), 77, &removed, make_id(2).b), OK);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(x.has(2));
  EXPECT_EQ(pc_del_if_since(x.e(), 77, &removed, make_id(2).b), OK);
  EXPECT_EQ(removed, 0);
  // A replacing put takes the new stamp seq.
  x.e()->applied.applied_seq.store(9);
  ASSERT_EQ(x.put(1, 0, 555), OK);
  EXPECT_EQ(pc_get(x.e(), make_id(1).b)->stamp_seq, 9u);
  EXPECT_EQ(x.verify(), "");
}

TEST(PendingIndex, ArmedRemovalFaultsRefuseWithoutRemoving) {
  Index x;
  ASSERT_EQ(x.put(1), OK);
  // Each removal attempt uses up one armed fault, whichever function makes it: the first two calls
  // below take the count to 0 and the third removes normally.
  x.pc().delete_fault_count.store(2);
  int removed = 9;
  EXPECT_EQ(pc_del_reported(x.e(), &removed, make_id(1).b), ERR_CAPACITY);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(pc_del_if_since(x.e(), 0, &removed, make_id(1).b), ERR_CAPACITY);
  EXPECT_TRUE(x.has(1));
  EXPECT_EQ(x.pc().delete_fault_count.load(), 0);
  EXPECT_EQ(pc_del_reported(x.e(), &removed, make_id(1).b), OK);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(pc_del_reported(x.e(), &removed, make_id(1).b), OK);
  EXPECT_EQ(removed, 0) << "absent: OK and nothing reported";
}

TEST(PendingIndex, SnapshotsCopyOrZero) {
  Index x;
  ASSERT_EQ(x.put(1, 0, 11), OK);
  ASSERT_EQ(x.put(3, 0, 33), OK);
  PendingCacheEntry one;
  // The buffer is filled with a pattern first, so any byte the snapshot fails to write shows up.
  // For an absent id the whole struct is compared with zeros, padding included, so clearing field
  // by field would not be enough.
  memset(&one, 0xAB, sizeof(one));
  pc_snapshot(&one, x.e(), make_id(1).b);
  EXPECT_EQ(one.amount, 11);
  EXPECT_EQ(one.live, 1);
  EXPECT_EQ(std::string(one.txn_id), "txn");
  pc_snapshot(&one, x.e(), make_id(2).b);
  PendingCacheEntry zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&one, &zero, sizeof(one)), 0);
  uint8_t ids[3][32];
  for (uint32_t i = 0; i < 3; i++)
    memcpy(ids[i], make_id(i + 1).b, 32);
  PendingCacheEntry many[3];
  memset(many, 0xAB, sizeof(many));
  // The results keep the order of the ids, with a zeroed entry in the place of the absent hold 2,
  // and the return value counts only the holds found.
  EXPECT_EQ(pc_snapshot_many(x.e(), ids, 3, many), 2u);
  EXPECT_EQ(many[0].amount, 11);
  EXPECT_EQ(memcmp(&many[1], &zero, sizeof(zero)), 0);
  EXPECT_EQ(many[2].amount, 33);
}

TEST(PendingIndex, ClearEmptiesEvenDuringAResize) {
  Index x(1024, 0);
  fill_to_512(&x);
  ASSERT_EQ(x.put(512, hlc_at(1000)), OK);
  ASSERT_NE(x.pc().resize_target, nullptr);
  uint64_t mutations = x.pc().mutation_count;
  pc_clear(x.e());
  EXPECT_EQ(x.pc().live_count, 0u);
  EXPECT_EQ(x.pc().resize_target, nullptr);
  EXPECT_EQ(x.pc().heap_size[0], 0u);
  EXPECT_EQ(x.pc().published_count.load(), 0u);
  // Clearing counts as one mutation, however many holds it drops.
  EXPECT_EQ(x.pc().mutation_count, mutations + 1);
  // The bucket counts have to fall to zero together with the holds. A count left behind would send
  // lookups of absent ids in that bucket through the mutex from then on.
  for (uint32_t b = 0; b < PC_PRESENCE_BUCKETS; b++)
    ASSERT_EQ(x.pc().presence[b].load(), 0) << b;
  EXPECT_EQ(x.verify(), "");
  EXPECT_FALSE(x.has(5));
  ASSERT_EQ(x.put(5), OK);
  EXPECT_TRUE(x.has(5));
  pc_lock(x.e());
  pc_clear_locked(x.e());
  pc_unlock(x.e());
  EXPECT_FALSE(x.has(5));
  EXPECT_EQ(x.verify(), "");
}

// pc_get for an id whose presence bucket is empty answers without the mutex: another thread holds it meanwhile.
// An absent id in a bucket that is not empty goes through the mutex and is told apart by its whole id.
TEST(PendingIndex, ANegativeLookupInAnEmptyBucketTakesNoLock) {
  Index x;
  ASSERT_EQ(x.put(1), OK);
  uint32_t bucket_of_1 = reference_hash(make_id(1).b) & (PC_PRESENCE_BUCKETS - 1);
  // Only hold 1 is in the index, so just one bucket is occupied and almost any id will do. The
  // search has to end before the mutex is taken, and its bound turns an endless search into a
  // failure.
  Id absent{};
  for (uint64_t n = 1000;; n++) {
    ASSERT_LT(n, 100000u);
    absent = make_id(n);
    if (x.pc().presence[reference_hash(absent.b) & (PC_PRESENCE_BUCKETS - 1)].load() == 0) break;
  }
  // Needs an id from the same bucket as hold 1, which about one in PC_PRESENCE_BUCKETS ids meets,
  // so the range searched is much wider.
  Id collider{};
  for (uint64_t n = 100000;; n++) {
    ASSERT_LT(n, 100000000u);
    collider = make_id(n);
    if ((reference_hash(collider.b) & (PC_PRESENCE_BUCKETS - 1)) == bucket_of_1) break;
  }
  pc_lock(x.e());
  // The id is passed by value, so each thread reads its own copy. Both lookups are launched with
  // async because a deferred one would run on this thread, which already holds the mutex.
  auto lookup = [&x](Id id) { return pc_get(x.e(), id.b) == nullptr; };
  std::future<bool> empty_bucket = std::async(std::launch::async, lookup, absent);
  // The wait is bounded and its outcome only stored. The mutex must be released before anything
  // waits on the futures without a limit, including their destructors, or a lookup blocked on it
  // would hang the test.
  bool answered = empty_bucket.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // This lookup may or may not reach the mutex before it is released, so only its answer is
  // checked, not whether it waited.
  std::future<bool> shared_bucket = std::async(std::launch::async, lookup, collider);
  pc_unlock(x.e());
  EXPECT_TRUE(answered) << "the lookup waited for the mutex";
  EXPECT_TRUE(empty_bucket.get());
  EXPECT_TRUE(shared_bucket.get());
}

TEST(PendingIndex, EachThreadHasItsOwnLookupBuffer) {
  Index x;
  ASSERT_EQ(x.put(1, 0, 11), OK);
  ASSERT_EQ(x.put(2, 0, 22), OK);
  const PendingCacheEntry* mine = pc_get(x.e(), make_id(1).b);
  ASSERT_NE(mine, nullptr);
  // get() waits for the other thread to finish, so its lookup has certainly happened before this
  // thread's copy is read again.
  std::async(std::launch::async, [&x] { EXPECT_EQ(pc_get(x.e(), make_id(2).b)->amount, 22); }).get();
  EXPECT_EQ(mine->amount, 11) << "another thread's lookup leaves this thread's copy alone";
}

// ---- Randomized run against a reference map ----------------------------------------------------------------

bool same_hold(const PendingCacheEntry& a, const PendingCacheEntry& b) {
  // Fields are compared one by one because padding may differ between an index copy and a model
  // entry. The txn id lengths are compared before the bytes, and the one extra byte checks the
  // terminator. Only a must be live: it is the copy that came from the index.
  return memcmp(a.transfer_id, b.transfer_id, 32) == 0 && memcmp(a.debit_account, b.debit_account, 16) == 0 &&
         memcmp(a.credit_account, b.credit_account, 16) == 0 &&
         memcmp(a.second_debit_account, b.second_debit_account, 16) == 0 &&
         memcmp(a.second_credit_account, b.second_credit_account, 16) == 0 && a.source_id == b.source_id &&
         a.ledger_id == b.ledger_id && a.currency_id == b.currency_id && a.amount == b.amount &&
         a.second_amount == b.second_amount && a.partition == b.partition && a.hlc == b.hlc &&
         a.stamp_seq == b.stamp_seq && a.flags == b.flags && a.leg_count == b.leg_count &&
         a.txn_id_len == b.txn_id_len && memcmp(a.txn_id, b.txn_id, a.txn_id_len + 1) == 0 && a.live == 1;
}

// A plain map with the same replacement rules as the index but no table, heaps or resizing, so a
// difference between the two points at the index's bookkeeping.
struct Model {
  std::map<Id, PendingCacheEntry> holds;

  static PendingCacheEntry plain(const Id& id, uint64_t debit, uint64_t credit, int64_t amount, uint8_t flags,
                                 uint64_t hlc, uint64_t seq, const std::string& txn) {
    // Zeroing the entry first supplies the empty second leg and the terminator after the txn id,
    // neither of which is set below.
    PendingCacheEntry e{};
    memcpy(e.transfer_id, id.b, 32);
    account(e.debit_account, debit);
    account(e.credit_account, credit);
    e.source_id = 7;
    e.ledger_id = 3;
    e.currency_id = 840;
    e.amount = amount;
    e.partition = id.b[0] % 16;
    e.hlc = hlc;
    e.stamp_seq = seq;
    e.flags = flags;
    e.leg_count = 1;
    e.txn_id_len = uint8_t(txn.size());
    memcpy(e.txn_id, txn.data(), txn.size());
    e.live = 1;
    return e;
  }
  void put(const PendingCacheEntry& e) {
    auto it = holds.find(*reinterpret_cast<const Id*>(e.transfer_id));
    if (it == holds.end()) {
      holds[*reinterpret_cast<const Id*>(e.transfer_id)] = e;
      return;
    }
    PendingCacheEntry& have = it->second;
    // Only two tiered puts merge, and only while the second leg is free and the accounts differ
    // from the first. The hlc and stamp seq stay those of the first leg, which matters for later
    // conditional removals and for the age heaps. Any other pair replaces the hold whole.
    if ((have.flags & PC_FLAG_TIERED) && (e.flags & PC_FLAG_TIERED)) {
      if (have.leg_count < 2 && (memcmp(have.debit_account, e.debit_account, 16) != 0 ||
                                 memcmp(have.credit_account, e.credit_account, 16) != 0)) {
        memcpy(have.second_debit_account, e.debit_account, 16);
        memcpy(have.second_credit_account, e.credit_account, 16);
        have.second_amount = e.amount;
        have.leg_count = 2;
      }
      return;
    }
    have = e;
  }
};

void expect_matches(Index* x, const Model& m, uint64_t now_ms) {
  ASSERT_EQ(x->pc().live_count, m.holds.size());
  for (const auto& [id, hold] : m.holds) {
    const PendingCacheEntry* got = pc_get(x->e(), id.b);
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(same_hold(*got, hold));
  }
  std::vector<uint64_t> stamps;
  // Uses the threshold the index has in force, so the expected count rests on the split that the
  // preceding random calls left behind. A threshold of 0 expects no hold to count.
  uint64_t threshold_ms = x->pc().age_threshold_ms, over = 0;
  for (const auto& [id, hold] : m.holds) {
    if (hold.hlc == 0) continue;
    stamps.push_back(hold.hlc);
    // Written as a sum because subtracting a stamp later than now_ms would wrap around in unsigned
    // arithmetic and count a future hold as very old.
    if (threshold_ms != 0 && now_ms >= ledger_hlc_physical_ms(hold.hlc) + threshold_ms) over++;
  }
  std::sort(stamps.begin(), stamps.end());
  // Has room for PC_OLDEST_MAX entries only; asking for 100 stays within it because pc_oldest
  // never returns more than that.
  PendingCacheEntry out[PC_OLDEST_MAX];
  uint32_t n = pc_oldest(x->e(), 100, out);
  ASSERT_EQ(n, std::min<size_t>(stamps.size(), PC_OLDEST_MAX));
  for (uint32_t i = 0; i < n; i++)
    ASSERT_EQ(out[i].hlc, stamps[i]);
  uint64_t oldest = 0, count = 0;
  // Passes the same threshold back, so the split stays as it was and the comparison does not
  // disturb the rest of the run.
  pc_age_stats(x->e(), now_ms, threshold_ms * 1000000, &oldest, &count);
  EXPECT_EQ(count, over);
}

// One fixed seed a test, so the seeds run side by side.
class PendingIndexRandom : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PendingIndexRandom, OperationsMatchAReferenceMap) {
  constexpr uint32_t STEPS = 6000;
  constexpr uint32_t PHASE = 2000;
  // A thousand ids can pass the 512 holds that start a growth from 1,024 slots, but never the
  // 1,024 that would start one from 2,048, so the table moves between these two sizes.
  constexpr uint32_t UNIVERSE = 1000;
  constexpr uint64_t NOW = 1700000000000ULL;
  Index x(1024, 0);
  Model m;
  std::mt19937_64 rng(GetParam());
  uint32_t grows = 0, shrinks = 0;
  uint32_t last_capacity = x.pc().slot_capacity;
  for (uint32_t step = 0; step < STEPS; step++) {
    // Phases that fill (towards ~90% of the ids) and drain (towards ~8%): the table grows and shrinks.
    bool filling = (step / PHASE) % 2 == 0;
    // One roll picks the operation. While filling, 80 of 100 rolls insert and at most 15 remove;
    // while draining, 7 insert and 78 remove outright. The small id range makes replacements,
    // second legs and removals of absent ids frequent.
    uint32_t roll = uint32_t(rng() % 100);
    Id id = make_id(rng() % UNIVERSE);
    uint64_t seq = 1 + rng() % 4;
    // Stored before the operation because pc_put stamps the hold with the applied seq, and the
    // model entry is built with the same value.
    x.e()->applied.applied_seq.store(seq);
    if (roll < (filling ? 72u : 5u)) {
      uint8_t flags = rng() % 4 == 0 ? PC_FLAG_TIERED : 0;
      uint64_t hlc = rng() % 5 == 0 ? 0 : hlc_at(NOW - rng() % 600000);
      uint64_t debit = 1 + rng() % 3, credit = 4 + rng() % 3;
      int64_t amount = int64_t(rng() % 1000);
      std::string txn = "t" + std::to_string(rng() % 100000);
      PendingCacheEntry e = Model::plain(id, debit, credit, amount, flags, hlc, seq, txn);
      ASSERT_EQ(pc_put(x.e(), e.debit_account, e.credit_account, e.source_id, id.b, e.ledger_id, e.currency_id, amount,
                       flags, txn.data(), uint8_t(txn.size()), e.partition, hlc),
                OK);
      m.put(e);
    } else if (roll < (filling ? 80u : 7u)) {
      // Stamp seqs of 40 to 42 lie outside the 1 to 4 that the conditional removals ask for, so
      // these holds must survive such a removal. pc_put_entry replaces the whole hold, so the
      // model assigns and does not merge.
      PendingCacheEntry e = Model::plain(id, 1, 2, int64_t(rng() % 50), uint8_t(0x01), 0, 40 + rng() % 3, "entry");
      if (rng() % 3 == 0) e.hlc = hlc_at(NOW - rng() % 600000);
      ASSERT_EQ(pc_put_entry(x.e(), &e), OK);
      m.holds[id] = e;
    } else if (roll < 85) {
      int removed = -1;
      ASSERT_EQ(pc_del_reported(x.e(), &removed, id.b), OK);
      ASSERT_EQ(removed, m.holds.erase(id) == 1 ? 1 : 0);
    } else if (roll < 95) {
      int removed = -1;
      uint64_t since = 1 + rng() % 4;
      ASSERT_EQ(pc_del_if_since(x.e(), since, &removed, id.b), OK);
      auto it = m.holds.find(id);
      bool match = it != m.holds.end() && it->second.stamp_seq == since;
      ASSERT_EQ(removed, match ? 1 : 0);
      if (match) m.holds.erase(it);
    } else if (roll < 99) {
      uint64_t oldest, count;
      // The threshold falls anywhere from 0 to 399,999 ms while the ages reach 599,999 ms, so
      // holds keep moving between the heaps in both directions. The model has nothing to update;
      // the self-check below watches the heaps.
      pc_age_stats(x.e(), NOW, (rng() % 400000) * 1000000ULL, &oldest, &count);
    } else if (rng() % 64 == 0) {
      // Reached in about one step of 6,400, so a run sees a clear about once, if at all; more
      // would keep the table from filling up.
      pc_clear(x.e());
      m.holds.clear();
    }
    ASSERT_EQ(x.verify(), "") << "step " << step;
    ASSERT_EQ(x.pc().live_count, m.holds.size()) << "step " << step;
    if (x.pc().slot_capacity > last_capacity) grows++;
    if (x.pc().slot_capacity < last_capacity) shrinks++;
    last_capacity = x.pc().slot_capacity;
    // Comparing every hold is slow, so it runs every 250 steps, 24 times in all, while the
    // self-check and the count run after each step.
    if (step % 250 == 249) {
      ASSERT_NO_FATAL_FAILURE(expect_matches(&x, m, NOW)) << "step " << step;
    }
  }
  // Proves that the run really took the table through resizes both ways; otherwise it could pass
  // without testing them.
  EXPECT_GT(grows, 0u);
  EXPECT_GT(shrinks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PendingIndexRandom, ::testing::Values(1u, 2u, 3u));

}  // namespace
