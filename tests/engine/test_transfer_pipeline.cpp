// Pipelined plain batches (engine_transfer_batch_begin / _end): clients that keep batches in flight, and mix in
// whole batches, still settle every account in log order and answer every transfer once; ends go in begin order
// and a thread's begun batches are bounded; a shutdown waits for a begun batch, which then answers durably.
#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "engine/ledger_engine_admit_gate.h"
#include "transfer_test_support.h"

using namespace xfertest;

namespace {

struct InFlight {
  TransferRequest reqs[16];
  TransferResult results[16];
  uint32_t statuses[16];
  EngineBatchTicket* ticket = nullptr;
};

}  // namespace

// Each thread keeps up to three batches in flight and every fourth batch posts a whole batch in between (which must
// first end the thread's begun ones: they are earlier in the log). Every answer is then the log-order prefix of
// the shared account, and posting everything again answers each transfer as a duplicate of its first answer.
TEST(TransferPipeline, PipelinedClientsSettleInLogOrderAndAnswerOnce) {
  constexpr uint32_t THREADS = 6;
  constexpr uint32_t BATCHES = 24;
  constexpr uint32_t ITEMS = 16;
  constexpr uint32_t DEPTH = 3;
  TransferEngine f;
  for (uint64_t a = 1; a <= 5; a++)
    f.account(a);
  AccountRecord before = f.record(1);
  std::vector<std::vector<SettleAnswer>> seen(THREADS);
  std::vector<std::vector<TransferRequest>> sent(THREADS);
  std::atomic<uint32_t> call_failures{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      std::vector<InFlight> slots(BATCHES);
      std::deque<uint32_t> open;
      auto collect = [&](InFlight& s) {
        for (uint32_t i = 0; i < ITEMS; i++) {
          sent[t].push_back(s.reqs[i]);
          if (s.statuses[i] != OK) continue;
          seen[t].push_back(settle_answer(s.reqs[i], s.results[i]));
        }
      };
      for (uint32_t b = 0; b < BATCHES; b++) {
        InFlight& s = slots[b];
        for (uint32_t i = 0; i < ITEMS; i++) {
          uint64_t amount = uint64_t(t) * 1000 + b * ITEMS + i + 1;
          s.reqs[i] =
              req("p-" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i), 1, 2 + t % 4, amount);
        }
        if (b % 4 == 3) {
          if (engine_transfer_batch(f.e(), s.reqs, ITEMS, s.results, s.statuses) != OK) call_failures++;
          collect(s);
        } else {
          if (open.size() == DEPTH) {
            InFlight& oldest = slots[open.front()];
            open.pop_front();
            if (engine_transfer_batch_end(f.e(), oldest.ticket) != OK) call_failures++;
            collect(oldest);
          }
          if (engine_transfer_batch_begin(f.e(), s.reqs, ITEMS, s.results, s.statuses, &s.ticket) != OK ||
              s.ticket == nullptr) {
            call_failures++;
            collect(s);
          } else {
            open.push_back(b);
          }
        }
      }
      while (!open.empty()) {
        InFlight& oldest = slots[open.front()];
        open.pop_front();
        if (engine_transfer_batch_end(f.e(), oldest.ticket) != OK) call_failures++;
        collect(oldest);
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(call_failures.load(), 0u);
  size_t total = 0;
  uint64_t sum = 0, record_seq = 0;
  uint32_t out_of_order = answers_out_of_log_order(seen, before, &total, &sum, &record_seq);
  ASSERT_EQ(total, size_t(THREADS) * BATCHES * ITEMS);
  EXPECT_EQ(out_of_order, 0u) << "answers that are not the log-order prefix of the shared account";
  AccountRecord after = f.record(1);
  EXPECT_EQ(acct_get_u64(&after, AccountRecord::DEBITS_POSTED), sum);
  EXPECT_EQ(f.e()->applied.applied_seq.load(), f.frames());
  EXPECT_EQ(f.e()->write.counters.unc_settle_order_timeouts.load(), 0u);
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u) << "effects left behind by a pipelined batch";

  // Everything again: each transfer is a duplicate of its first answer and no balance moves.
  for (uint32_t t = 0; t < THREADS; t++) {
    for (size_t start = 0; start < sent[t].size(); start += ITEMS) {
      TransferResult results[ITEMS];
      uint32_t statuses[ITEMS];
      ASSERT_EQ(engine_transfer_batch(f.e(), &sent[t][start], ITEMS, results, statuses), OK);
      for (uint32_t i = 0; i < ITEMS; i++)
        ASSERT_EQ(statuses[i], OK_DUPLICATE) << "thread " << t << " item " << start + i;
    }
  }
  AccountRecord again = f.record(1);
  EXPECT_EQ(acct_get_u64(&again, AccountRecord::DEBITS_POSTED), sum);
}

// Ends go in begin order: an end out of order, a second end and a foreign pointer are refused without effect, and
// a thread holds at most ENGINE_PIPELINE_MAX begun batches.
TEST(TransferPipeline, EndsInBeginOrderAndBegunBatchesAreBounded) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  std::vector<InFlight> slots(ENGINE_PIPELINE_MAX + 1);
  for (uint32_t b = 0; b < slots.size(); b++)
    slots[b].reqs[0] = req("bound-" + std::to_string(b), 1, 2, b + 1);
  for (uint32_t b = 0; b < ENGINE_PIPELINE_MAX; b++) {
    ASSERT_EQ(
        engine_transfer_batch_begin(f.e(), slots[b].reqs, 1, slots[b].results, slots[b].statuses, &slots[b].ticket),
        OK);
    ASSERT_NE(slots[b].ticket, nullptr);
  }
  InFlight& over = slots[ENGINE_PIPELINE_MAX];
  EXPECT_EQ(engine_transfer_batch_begin(f.e(), over.reqs, 1, over.results, over.statuses, &over.ticket), ERR_CAPACITY);
  EXPECT_EQ(over.ticket, nullptr);
  EXPECT_EQ(over.statuses[0], ERR_CAPACITY);

  EXPECT_EQ(engine_transfer_batch_end(f.e(), slots[1].ticket), ERR_CONFIG) << "ended before the batch begun first";
  int dummy = 0;
  EXPECT_EQ(engine_transfer_batch_end(f.e(), reinterpret_cast<EngineBatchTicket*>(&dummy)), ERR_CONFIG);
  EXPECT_EQ(engine_transfer_batch_end(f.e(), nullptr), ERR_CONFIG);
  for (uint32_t b = 0; b < ENGINE_PIPELINE_MAX; b++) {
    ASSERT_EQ(engine_transfer_batch_end(f.e(), slots[b].ticket), OK) << b;
    EXPECT_EQ(slots[b].statuses[0], OK) << b;
    EXPECT_EQ(slots[b].results[0].status, OK) << b;
  }
  EXPECT_EQ(engine_transfer_batch_end(f.e(), slots[0].ticket), ERR_CONFIG) << "a second end";
  // Room again; the refused transfer posts now.
  ASSERT_EQ(engine_transfer_batch_begin(f.e(), over.reqs, 1, over.results, over.statuses, &over.ticket), OK);
  ASSERT_EQ(engine_transfer_batch_end(f.e(), over.ticket), OK);
  EXPECT_EQ(over.statuses[0], OK);
  uint64_t moved = 0;
  for (uint32_t b = 0; b <= ENGINE_PIPELINE_MAX; b++)
    moved += b + 1;
  EXPECT_EQ(f.net(1), -int64_t(moved));
  EXPECT_EQ(f.net(2), int64_t(moved));
}

// The shutdown's first step closes the write admission and waits while a begun batch is in flight; the batch then
// ends with its transfer applied, and a batch begun after the close is refused.
TEST(TransferPipeline, ShutdownWaitsForABegunBatchWhichThenAnswers) {
  TransferEngine f;
  f.account(1);
  f.account(2);
  InFlight s;
  s.reqs[0] = req("in-flight", 1, 2, 7);
  ASSERT_EQ(engine_transfer_batch_begin(f.e(), s.reqs, 1, s.results, s.statuses, &s.ticket), OK);
  ASSERT_NE(s.ticket, nullptr);
  std::atomic<bool> drained{false};
  std::thread closer([&] {
    engine_write_admission_close_and_drain(f.e(), 0);
    drained.store(true);
  });
  // Bounded: the close is a flag the closer sets before it waits.
  for (int i = 0; i < 2000000 && (f.e()->write.admission_word.load() & WRITE_ADMISSION_CLOSED) == 0; i++)
    std::this_thread::yield();
  ASSERT_NE(f.e()->write.admission_word.load() & WRITE_ADMISSION_CLOSED, 0u);
  EXPECT_FALSE(drained.load()) << "the drain passed a begun batch";
  InFlight late;
  late.reqs[0] = req("after-close", 1, 2, 5);
  EXPECT_EQ(engine_transfer_batch_begin(f.e(), late.reqs, 1, late.results, late.statuses, &late.ticket),
            ERR_WAL_TIMEOUT);
  EXPECT_EQ(late.ticket, nullptr);
  ASSERT_EQ(engine_transfer_batch_end(f.e(), s.ticket), OK);
  closer.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(s.statuses[0], OK);
  EXPECT_GT(s.results[0].seq, 0);
  EXPECT_LE(uint64_t(s.results[0].seq), wal_lane_durable_seq(f.w(), 0));
  EXPECT_EQ(f.net(1), -7);
}
