// The settle turn hands on to the next frame once a frame's balances are settled, before it is finalized: a frame
// held between the two lets a later frame settle and finalize, yet the applied watermark does not pass the held
// one; and under many threads every answer's balance and record seq are the log-order prefix of its account. An
// item whose partition another thread holds at finalize does not hold up the rest of its frame.
#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "transfer_test_support.h"

using namespace xfertest;

namespace {

struct HeldFinalize {
  std::atomic<uint32_t> calls{0};
  uint64_t held_seq = 0;
  std::promise<Posted> answer;
  std::thread poster;
  bool later_done = false;
  Posted later{};
  uint64_t applied_while_held = 0;
  uint32_t held_applied = 0;
  uint32_t later_applied = 0;
};

// On the first frame only: posts a later frame from another thread and waits (bounded) for its answer while this
// frame is settled but not finalized, then looks at the watermark. The test joins the poster.
void hold_first_finalize(LedgerEngine* engine, uint32_t seq, void* ctx) {
  HeldFinalize* h = static_cast<HeldFinalize*>(ctx);
  if (h->calls.fetch_add(1) != 0) return;
  h->held_seq = seq;
  std::future<Posted> later = h->answer.get_future();
  h->poster = std::thread([engine, h] { h->answer.set_value(post(engine, req("later", 1, 2, 20))); });
  h->later_done = later.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (h->later_done) h->later = later.get();
  h->applied_while_held = engine->applied.applied_seq.load();
  h->held_applied = engine_frame_already_applied(engine, seq);
  h->later_applied = engine_frame_already_applied(engine, uint64_t(seq) + 1);
}

// The phase an identity's partition entry holds now (0: none), the partition's lock taken unless held already.
uint8_t phase_of(LedgerEngine* engine, const uint8_t* id, bool locked) {
  PartitionIndex* index = &engine->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  if (!locked) partition_lock(&index->slabs[p]);
  PartitionEntry* e = partition_probe(index, id, p);
  uint8_t phase = e != nullptr ? e->phase : 0;
  if (!locked) partition_unlock(&index->slabs[p]);
  return phase;
}

// The transfer id of the history record an identity's partition entry points at (zeros: none or unreadable).
std::array<uint8_t, 32> located_id(LedgerEngine* engine, const uint8_t* id) {
  uint64_t location = partition_entry_of(engine, id).location;
  std::array<uint8_t, 32> named{};
  TxnSegmentRecord record;
  if (location != 0 && segment_read_record(engine->segments, location >> 24, uint32_t(location & 0xFFFFFF), &record) ==
                           SEGMENT_READ_OK) {
    memcpy(named.data(), record.bytes + TxnSegmentRecord::TRANSFER_ID, 32);
  }
  return named;
}

// At the frame's finalize another thread takes the first item's partition and keeps it until told to let go. When
// the finalize is about to wait for it, this frame's thread notes what every item reads, then lets it go.
struct HeldPartition {
  const TransferResult* results = nullptr;
  uint32_t count = 0;
  std::thread holder;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  bool waited = false;
  uint32_t others = 0;
  uint32_t others_posted = 0;
  uint8_t first_phase_meanwhile = 0;
};

// Bounded: a wait that never ends is the test's failure, not a hang.
void wait_for(const std::atomic<bool>& flag) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

void hold_first_partition(LedgerEngine* engine, uint32_t, void* ctx) {
  HeldPartition* h = static_cast<HeldPartition*>(ctx);
  if (h->holder.joinable()) return;
  h->holder = std::thread([engine, h] {
    PartitionIndex* index = &engine->partition_index;
    PartitionSlab* slab = &index->slabs[partition_id_from_digest(h->results[0].identity, index->partition_count)];
    partition_lock(slab);
    h->holding.store(true);
    wait_for(h->release);
    partition_unlock(slab);
  });
  wait_for(h->holding);
}

void note_and_release(LedgerEngine* engine, uint32_t, void* ctx) {
  HeldPartition* h = static_cast<HeldPartition*>(ctx);
  PartitionIndex* index = &engine->partition_index;
  uint32_t held = partition_id_from_digest(h->results[0].identity, index->partition_count);
  h->waited = true;
  for (uint32_t i = 1; i < h->count; i++) {
    const uint8_t* id = h->results[i].identity;
    if (partition_id_from_digest(id, index->partition_count) == held) continue;
    h->others++;
    h->others_posted += phase_of(engine, id, false) == PHASE_POSTED ? 1 : 0;
  }
  // The holder holds the partition: reading its entry under that hold is safe.
  h->first_phase_meanwhile = phase_of(engine, h->results[0].identity, true);
  h->release.store(true);
}

}  // namespace

TEST(TransferSettleOrder, AnItemWhosePartitionIsHeldIsFinalizedAfterTheRestOfItsFrame) {
  constexpr uint32_t ITEMS = 16;
  TransferEngine f;
  for (uint64_t a = 1; a <= 2; a++)
    f.account(a);
  TransferRequest reqs[ITEMS];
  TransferResult results[ITEMS] = {};
  uint32_t statuses[ITEMS] = {};
  for (uint32_t i = 0; i < ITEMS; i++)
    reqs[i] = req("held-partition-" + std::to_string(i), 1, 2, i + 1);
  HeldPartition h;
  h.results = results;
  h.count = ITEMS;
  engine_test_set_finalize_hook(hold_first_partition, &h);
  engine_test_set_finalize_wait_hook(note_and_release, &h);
  uint32_t rc = engine_transfer_batch(f.e(), reqs, ITEMS, results, statuses);
  engine_test_set_finalize_wait_hook(nullptr, nullptr);
  engine_test_set_finalize_hook(nullptr, nullptr);
  h.release.store(true);
  if (h.holder.joinable()) h.holder.join();

  ASSERT_EQ(rc, OK);
  ASSERT_TRUE(h.waited) << "the finalize never came to the held partition";
  ASSERT_GT(h.others, 0u) << "every item fell in the first one's partition";
  EXPECT_EQ(h.others_posted, h.others) << "items of other partitions waited for the held one";
  EXPECT_EQ(h.first_phase_meanwhile, PHASE_COMMITTING);
  // Once the partition is free the held item is finalized too, and the answers are those of any frame.
  for (uint32_t i = 0; i < ITEMS; i++) {
    EXPECT_EQ(statuses[i], OK) << i;
    EXPECT_EQ(results[i].phase, PHASE_POSTED) << i;
    EXPECT_EQ(results[i].seq, results[0].seq) << i;
    EXPECT_EQ(results[i].frame_index, i) << i;
    EXPECT_EQ(phase_of(f.e(), results[i].identity, false), PHASE_POSTED) << i;
    // Each identity, the held one too, points at its own history record.
    std::array<uint8_t, 32> named = located_id(f.e(), results[i].identity);
    EXPECT_EQ(memcmp(named.data(), results[i].identity, 32), 0) << i;
  }
  EXPECT_EQ(f.e()->applied.applied_seq.load(), uint64_t(results[0].seq));
  EXPECT_EQ(f.net(2), int64_t(ITEMS * (ITEMS + 1) / 2));
}

TEST(TransferSettleOrder, AReaderAtTheAppliedWatermarkNeverSeesAFrameHalfFinalized) {
  TransferEngine f;
  for (uint64_t a = 1; a <= 2; a++)
    f.account(a);
  Posted first = post(f.e(), req("before", 1, 2, 1));
  ASSERT_EQ(first.status, OK);
  AccountRecord before = f.record(1);
  HeldFinalize h;
  engine_test_set_finalize_hook(hold_first_finalize, &h);
  Posted held = post(f.e(), req("held", 1, 2, 10));
  engine_test_set_finalize_hook(nullptr, nullptr);
  if (h.poster.joinable()) h.poster.join();

  EXPECT_EQ(f.e()->write.counters.unc_settle_order_timeouts.load(), 0u) << "the later frame waited out its turn";
  EXPECT_EQ(f.e()->write.settle_degraded.load(), 0);
  ASSERT_EQ(held.status, OK);
  ASSERT_TRUE(h.later_done) << "the later frame did not settle while the earlier one waited to finalize";
  EXPECT_EQ(uint64_t(held.result.seq), h.held_seq);
  ASSERT_EQ(h.later.status, OK);
  EXPECT_EQ(uint64_t(h.later.result.seq), h.held_seq + 1);
  // The later frame is finalized and marked, but the watermark stays below the half-finalized one.
  EXPECT_EQ(h.applied_while_held, h.held_seq - 1);
  EXPECT_EQ(h.held_applied, 0u);
  EXPECT_EQ(h.later_applied, 1u);
  // It settled after the held frame: its answer carries the held amount and the next record seq.
  uint64_t d0 = acct_get_u64(&before, AccountRecord::DEBITS_POSTED);
  uint64_t s0 = acct_get_u64(&before, AccountRecord::RECORD_SEQ);
  EXPECT_EQ(held.result.debit.debits_posted, d0 + 10);
  EXPECT_EQ(held.result.debit.account_word, s0 + 1);
  EXPECT_EQ(h.later.result.debit.debits_posted, d0 + 30);
  EXPECT_EQ(h.later.result.debit.account_word, s0 + 2);
  // Once the held frame is finalized the watermark covers both.
  EXPECT_EQ(f.e()->applied.applied_seq.load(), h.held_seq + 1);
  EXPECT_EQ(f.net(1), -31);
}

TEST(TransferSettleOrder, BalancesSettleInLogOrderUnderManyThreads) {
  constexpr uint32_t THREADS = 8;
  constexpr uint32_t BATCHES = 25;
  constexpr uint32_t ITEMS = 16;
  TransferEngine f;
  for (uint64_t a = 1; a <= 5; a++)
    f.account(a);
  AccountRecord before = f.record(1);
  std::vector<std::vector<SettleAnswer>> seen(THREADS);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (uint32_t b = 0; b < BATCHES; b++) {
        TransferRequest reqs[ITEMS];
        TransferResult results[ITEMS];
        uint32_t statuses[ITEMS];
        for (uint32_t i = 0; i < ITEMS; i++) {
          uint64_t amount = uint64_t(t) * 1000 + b * ITEMS + i + 1;
          reqs[i] =
              req("o-" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i), 1, 2 + t % 4, amount);
        }
        if (engine_transfer_batch(f.e(), reqs, ITEMS, results, statuses) != OK) continue;
        for (uint32_t i = 0; i < ITEMS; i++) {
          if (statuses[i] != OK) continue;
          seen[t].push_back(settle_answer(reqs[i], results[i]));
        }
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  size_t total = 0;
  uint64_t sum = 0, record_seq = 0;
  uint32_t out_of_order = answers_out_of_log_order(seen, before, &total, &sum, &record_seq);
  ASSERT_EQ(total, size_t(THREADS) * BATCHES * ITEMS);
  EXPECT_EQ(out_of_order, 0u) << "answers that are not the log-order prefix of the shared account";
  AccountRecord after = f.record(1);
  EXPECT_EQ(acct_get_u64(&after, AccountRecord::DEBITS_POSTED), sum);
  EXPECT_EQ(acct_get_u64(&after, AccountRecord::RECORD_SEQ), record_seq);
  EXPECT_EQ(f.e()->applied.applied_seq.load(), f.frames());
}
