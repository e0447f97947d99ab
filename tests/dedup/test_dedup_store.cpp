// Front of the idempotency store: slot forwarding, empty-slot answers, the leaked-reserve filter and the memory
// back end. A scripted back end stands in for a tier so every slot's path is driven.
#include <string.h>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_status.h"

namespace {

// Scripted back end: answers lookups from fixed fields and records which slots ran.
struct FakeState {
  // Return code scripted for both lookup slots: 1 means found and fills the entry, while 0 or a
  // negative value leaves the caller's entry untouched.
  int lookup_rc = 1;
  PartitionEntry answer{};
  int plain_lookups = 0;
  int batched_lookups = 0;
  int prefetches = 0;
  int batch_begins = 0;
  int batch_ends = 0;
  int floor_calls = 0;
  int closes = 0;
  // Only the address of this field matters. It serves as the batch pointer, so a test can tell
  // that the front handed back the same pointer it was given; the value 7 is not read.
  int batch_token = 7;
};

// The cast is unchecked, so these slots may run only on handles whose state points to a FakeState.
FakeState* fake(DedupStoreHandle* h) { return static_cast<FakeState*>(h->state); }

// Writes through e without a null check. Tests that look up with a null entry therefore depend on
// the front passing an entry of its own.
int fake_lookup(DedupStoreHandle* h, const uint8_t* id, PartitionEntry* e) {
  fake(h)->plain_lookups++;
  if (fake(h)->lookup_rc == 1) {
    *e = fake(h)->answer;
    // Must follow the struct copy, which would otherwise overwrite the id with the zeroed one in
    // the scripted answer.
    memcpy(e->id, id, 32);
  }
  return fake(h)->lookup_rc;
}
int fake_prefetch(DedupStoreHandle* h, const uint8_t (*)[32], size_t count) {
  fake(h)->prefetches++;
  return int(count);
}
void* fake_batch_begin(DedupStoreHandle* h, const uint8_t (*)[32], size_t, int) {
  fake(h)->batch_begins++;
  return &fake(h)->batch_token;
}
int fake_lookup_batched(DedupStoreHandle* h, void* batch, const uint8_t* id, PartitionEntry* e) {
  // Fails the test if the front passes on any pointer other than the one fake_batch_begin
  // returned.
  EXPECT_EQ(batch, &fake(h)->batch_token);
  fake(h)->batched_lookups++;
  if (fake(h)->lookup_rc == 1) {
    *e = fake(h)->answer;
    memcpy(e->id, id, 32);
  }
  return fake(h)->lookup_rc;
}
void fake_batch_end(DedupStoreHandle* h, void*) { fake(h)->batch_ends++; }
// Returns 40, 2 and 3, all different, so a mixed-up result or output pointer shows in the
// assertions.
int64_t fake_floor_drop(DedupStoreHandle* h, uint64_t, uint32_t* dropped, uint32_t* kept) {
  fake(h)->floor_calls++;
  *dropped = 2;
  *kept = 3;
  return 40;
}
// Sets one field only and leaves the rest alone, which lets a test see whether the front cleared
// the struct beforehand.
void fake_debt(DedupStoreHandle*, DedupCompactionDebt* debt) { debt->total_runs = 5; }
void fake_close(DedupStoreHandle* h) { fake(h)->closes++; }

DedupStoreOps fake_ops() {
  // Value initialisation leaves each slot not assigned below null, among them open, stats,
  // persist_batch and scan_all.
  DedupStoreOps ops{};
  ops.name = "fake";
  ops.lookup = fake_lookup;
  ops.prefetch = fake_prefetch;
  ops.batch_begin = fake_batch_begin;
  ops.lookup_batched = fake_lookup_batched;
  ops.batch_end = fake_batch_end;
  ops.floor_drop = fake_floor_drop;
  ops.compaction_debt = fake_debt;
  ops.close = fake_close;
  return ops;
}

// The id stays zero here; the fake lookups stamp the requested id into the copy they return.
PartitionEntry entry_of(uint8_t phase, uint8_t status, uint64_t seq) {
  PartitionEntry e{};
  e.phase = phase;
  e.kind = status;
  e.seq = seq;
  e.state = PARTITION_SLOT_USED;
  return e;
}

const uint8_t kId[32] = {0xAB, 0x01, 0x02};

TEST(DedupStoreFront, MemoryBackEndAnswersAbsentAndCounts) {
  DedupStoreHandle* h = dedup_store_memory_create();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->ops->name, "memory");
  EXPECT_EQ(h->ops->open(h, "/nonexistent"), 0);
  PartitionEntry e{};
  // Passes null for i = 0, 2 and 4 and a real entry for 1 and 3, so both forms of the call must
  // answer absent.
  for (int i = 0; i < 5; i++) EXPECT_EQ(dedup_store_lookup(h, kId, i % 2 ? &e : nullptr), 0);
  // With a null batch this counts as one more ordinary lookup, which makes the total below 5 + 1 =
  // 6.
  EXPECT_EQ(dedup_store_lookup_batched(h, nullptr, kId, &e), 0);
  DedupStoreStats st;
  // Filled with 0xFF so that the zeros checked below must have been written by the stats slot.
  memset(&st, 0xFF, sizeof(st));
  h->ops->stats(h, &st);
  EXPECT_EQ(st.lookups, 6u);
  EXPECT_EQ(st.found, 0u);
  EXPECT_EQ(st.cold_entries, 0u);
  EXPECT_EQ(st.false_positive_rate, 0.0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  // Persisting and advancing coverage report -1 when the back end has no slot for them, so a
  // caller cannot mistake a skipped write for a finished one. The maintenance calls further down
  // answer 0 instead, as there is nothing to do.
  EXPECT_EQ(dedup_store_persist_uncovered(h, &e, 1), -1);
  EXPECT_EQ(dedup_store_coverage_advance(h, 9), -1);
  EXPECT_FALSE(dedup_store_has_batch(h));
  EXPECT_FALSE(dedup_store_has_prefetch(h));
  EXPECT_FALSE(dedup_store_lookup_may_block(h));
  EXPECT_EQ(dedup_store_publish_blocked(h), 0);
  EXPECT_EQ(dedup_store_compact_step(h), 0);
  EXPECT_EQ(dedup_store_quarantined(h), 0u);
  EXPECT_EQ(dedup_store_retire_quarantined(h), 0);
  EXPECT_EQ(dedup_store_reset(h), 0);
  EXPECT_EQ(dedup_store_scan_all(h, nullptr, nullptr), 0);
  const uint8_t ids[1][32] = {};
  EXPECT_EQ(dedup_store_batch_begin(h, ids, 1, 1), nullptr);
  dedup_store_close(h);
}

TEST(DedupStoreFront, MemoryBackEndWithoutStateRefuses) {
  // Lives on the stack, so it must not go to dedup_store_close, which frees the handle.
  DedupStoreHandle h{&g_memory_ops, nullptr};
  EXPECT_EQ(g_memory_ops.open(&h, "/x"), -3);
  EXPECT_EQ(dedup_store_lookup(&h, kId, nullptr), -3);  // cannot prove absence: negative, never 0
  // Only open, lookup, stats and close are filled.
  EXPECT_EQ(g_memory_ops.prefetch, nullptr);
  EXPECT_EQ(g_memory_ops.persist_batch, nullptr);
  EXPECT_EQ(g_memory_ops.scan_all, nullptr);
  EXPECT_NE(g_memory_ops.stats, nullptr);
  EXPECT_NE(g_memory_ops.close, nullptr);
}

TEST(DedupStoreFront, NullHandleTableAndSlotAnswers) {
  DedupStoreOps empty{};
  empty.name = "empty";
  DedupStoreHandle no_table{nullptr, nullptr};
  DedupStoreHandle no_slots{&empty, nullptr};
  // The cast gives all three list elements the same type; a bare nullptr would stop the loop's
  // list type from being deduced.
  for (DedupStoreHandle* h : {static_cast<DedupStoreHandle*>(nullptr), &no_table, &no_slots}) {
    PartitionEntry e{};
    // No back end at all answers absent, unlike the memory back end without its state, which
    // answers -3.
    EXPECT_EQ(dedup_store_lookup(h, kId, &e), 0);
    EXPECT_EQ(dedup_store_lookup_batched(h, nullptr, kId, &e), 0);
    EXPECT_FALSE(dedup_store_lookup_may_block(h));
    EXPECT_FALSE(dedup_store_has_batch(h));
    EXPECT_EQ(dedup_store_prefetch(h, nullptr, 3), 0);
    EXPECT_EQ(dedup_store_persist_uncovered(h, &e, 1), -1);
    EXPECT_EQ(dedup_store_coverage_advance(h, 1), -1);
    EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
    // Preset to 9 so the zeros below prove that the front clears both outputs even when no slot
    // runs.
    uint32_t dropped = 9, kept = 9;
    EXPECT_EQ(dedup_store_floor_drop(h, 100, &dropped, &kept), 0);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(kept, 0u);
    DedupCompactionDebt debt;
    memset(&debt, 0xEE, sizeof(debt));
    dedup_store_compaction_debt(h, &debt);
    EXPECT_EQ(debt.total_runs, 0u);
    EXPECT_EQ(debt.pending_bytes, 0u);
    dedup_store_compaction_debt(h, nullptr);
    dedup_store_batch_end(h, nullptr);
  }
  dedup_store_close(nullptr);
}

// The leaked-reserve shape is answered absent and counted; any other field differing keeps the answer found.
TEST(DedupStoreFront, LeakedReserveFilterTable) {
  // One scripted answer and the expected return code: 0 when the filter hides the entry, 1 when it
  // stays found.
  struct Case {
    uint8_t phase;
    uint8_t status;
    uint64_t seq;
    int want;
  };
  // The first row is the filtered shape. Each later row changes one field of it: seq, phase,
  // status, then phase again.
  const Case cases[] = {
      {PHASE_VOIDED, uint8_t(ERR_DISK_WRITE), 0, 0},  // leaked reserve
      {PHASE_VOIDED, uint8_t(ERR_DISK_WRITE), 1, 1},
      {PHASE_POSTED, uint8_t(ERR_DISK_WRITE), 0, 1},
      {PHASE_VOIDED, 0, 0, 1},
      {PHASE_EXPIRED, uint8_t(ERR_DISK_WRITE), 0, 1},
  };
  FakeState st;
  DedupStoreOps ops = fake_ops();
  DedupStoreHandle h{&ops, &st};
  // Shares the slot table and state with h but is not used for lookups. Its zero count at the end
  // shows that the counter belongs to the handle, not to the back end state.
  DedupStoreHandle other{&ops, &st};
  for (const Case& c : cases) {
    for (int path = 0; path < 3; path++) {
      st.answer = entry_of(c.phase, c.status, c.seq);
      // The counter grows over the whole loop, so each step compares the difference. Only the
      // first case adds to it, once per path, giving the final 3.
      uint64_t before = dedup_store_cold_leaked_reserve_ignored_total(&h);
      PartitionEntry e{};
      int rc;
      if (path == 0) rc = dedup_store_lookup(&h, kId, &e);
      else if (path == 1) rc = dedup_store_lookup(&h, kId, nullptr);  // scratch entry still filtered
      else rc = dedup_store_lookup_batched(&h, &st.batch_token, kId, nullptr);
      EXPECT_EQ(rc, c.want) << "phase " << int(c.phase) << " seq " << c.seq << " path " << path;
      EXPECT_EQ(dedup_store_cold_leaked_reserve_ignored_total(&h) - before, c.want == 0 ? 1u : 0u);
      // Path 0 is the only one that passes in an entry, so only there can the returned id be
      // checked.
      if (path == 0 && c.want == 1) {
        EXPECT_EQ(memcmp(e.id, kId, 32), 0);
      }
    }
  }
  // Each handle counts only what it answered.
  EXPECT_EQ(dedup_store_cold_leaked_reserve_ignored_total(&h), 3u);
  EXPECT_EQ(dedup_store_cold_leaked_reserve_ignored_total(&other), 0u);
  EXPECT_EQ(dedup_store_cold_leaked_reserve_ignored_total(nullptr), 0u);
}

TEST(DedupStoreFront, NegativeAnswersPassThrough) {
  FakeState st;
  DedupStoreOps ops = fake_ops();
  DedupStoreHandle h{&ops, &st};
  // A negative code must reach the caller unchanged: turning it into 0 would claim an absence that
  // the back end did not prove.
  for (int rc : {-1, -2, -3, 0}) {
    st.lookup_rc = rc;
    EXPECT_EQ(dedup_store_lookup(&h, kId, nullptr), rc);
    EXPECT_EQ(dedup_store_lookup_batched(&h, &st.batch_token, kId, nullptr), rc);
    EXPECT_EQ(dedup_store_lookup_batched(&h, nullptr, kId, nullptr), rc);
  }
}

TEST(DedupStoreFront, BatchPathsAndDisableSwitch) {
  FakeState st;
  DedupStoreOps ops = fake_ops();
  DedupStoreHandle h{&ops, &st};
  const uint8_t ids[2][32] = {{1}, {2}};
  EXPECT_TRUE(dedup_store_lookup_may_block(&h));
  EXPECT_TRUE(dedup_store_has_prefetch(&h));
  EXPECT_TRUE(dedup_store_has_batch(&h));
  // Null ids, a zero count and a null handle are each refused before any slot runs; the later
  // checks for exactly one batch begin and one prefetch depend on that.
  EXPECT_EQ(dedup_store_batch_begin(&h, nullptr, 2, 1), nullptr);
  EXPECT_EQ(dedup_store_batch_begin(&h, ids, 0, 1), nullptr);
  EXPECT_EQ(dedup_store_batch_begin(nullptr, ids, 2, 1), nullptr);
  void* b = dedup_store_batch_begin(&h, ids, 2, 1);
  EXPECT_EQ(b, &st.batch_token);
  EXPECT_EQ(dedup_store_lookup_batched(&h, b, ids[0], nullptr), 1);
  EXPECT_EQ(st.batched_lookups, 1);
  EXPECT_EQ(dedup_store_lookup_batched(&h, nullptr, ids[0], nullptr), 1);  // null batch: plain lookup
  EXPECT_EQ(st.plain_lookups, 1);
  dedup_store_batch_end(&h, b);
  // Ending a null batch does not reach the slot, so the count stays at 1.
  dedup_store_batch_end(&h, nullptr);
  EXPECT_EQ(st.batch_ends, 1);

  // The switch takes no handle and so outlives this one. It returns the previous setting, 0 here
  // and 1 when restored below; leaving it on would break later tests that expect batches.
  EXPECT_EQ(dedup_store_test_disable_batch(1), 0);
  EXPECT_FALSE(dedup_store_has_batch(&h));
  EXPECT_EQ(dedup_store_batch_begin(&h, ids, 2, 1), nullptr);  // falls back to prefetch
  EXPECT_EQ(st.prefetches, 1);
  EXPECT_EQ(st.batch_begins, 1);
  EXPECT_EQ(dedup_store_batch_begin(&h, ids, 2, 0), nullptr);  // no prefetch asked
  EXPECT_EQ(st.prefetches, 1);
  EXPECT_EQ(dedup_store_test_disable_batch(0), 1);
  EXPECT_TRUE(dedup_store_has_batch(&h));

  // A batch without a batched slot falls back to the plain lookup.
  ops.lookup_batched = nullptr;
  // The handle points at ops, so clearing the slot takes effect at once. The plain count goes from
  // 1 to 2 although a batch is passed.
  EXPECT_EQ(dedup_store_lookup_batched(&h, &st.batch_token, ids[1], nullptr), 1);
  EXPECT_EQ(st.plain_lookups, 2);
  EXPECT_EQ(dedup_store_prefetch(&h, ids, 2), 2);
  EXPECT_EQ(dedup_store_prefetch(&h, ids, 0), 0);
}

TEST(DedupStoreFront, FloorDropZeroSkipsBackEnd) {
  FakeState st;
  DedupStoreOps ops = fake_ops();
  DedupStoreHandle h{&ops, &st};
  uint32_t dropped = 7, kept = 7;
  // A floor of 0 is answered by the front itself: the outputs go from 7 to 0 and the slot is not
  // called.
  EXPECT_EQ(dedup_store_floor_drop(&h, 0, &dropped, &kept), 0);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(st.floor_calls, 0);
  EXPECT_EQ(dedup_store_floor_drop(&h, 5, &dropped, &kept), 40);
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(kept, 3u);
  DedupCompactionDebt debt;
  memset(&debt, 0xEE, sizeof(debt));
  dedup_store_compaction_debt(&h, &debt);
  EXPECT_EQ(debt.total_runs, 5u);
  EXPECT_EQ(debt.pending_runs, 0u);  // zeroed before the slot fills it
}

TEST(DedupStoreFront, CloseCallsSlotThenFreesHandle) {
  FakeState st;
  DedupStoreOps ops = fake_ops();
  // Allocated with new because closing deletes the handle. The state and slot table stay owned by
  // the test, so st can still be read afterwards.
  auto* h = new DedupStoreHandle{&ops, &st};
  dedup_store_close(h);
  EXPECT_EQ(st.closes, 1);
  ops.close = nullptr;
  dedup_store_close(new DedupStoreHandle{&ops, &st});  // no close slot: the handle is still freed
}

}  // namespace
