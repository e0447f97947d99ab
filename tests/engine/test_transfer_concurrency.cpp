// Many threads posting random batches among a few thousand accounts, with retries of earlier batches (their own
// and other threads') and identities that every thread races to post: money is conserved, every transfer is
// posted exactly once, and each account's balance is the sum of the transfers that posted on it.
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "transfer_test_support.h"

using namespace xfertest;

namespace {

// Workers share one engine and run three posting rounds for each round that retries a finished
// batch, their own or another thread's. Finished batches and failure texts pass through Shared
// under its mutex, while each worker fills its own ThreadOut, which is read only after the join.
// The main thread then rebuilds the expected balances from the items that answered OK and holds
// them against the accounts, the engine's counter and the log.
constexpr uint32_t ACCOUNTS = 2000;
constexpr uint32_t THREADS = 8;
// Rounds 3, 7, up to 27 are retries, which leaves 23 posting rounds and 7 retry rounds per thread.
constexpr uint32_t BATCHES_PER_THREAD = 30;
// Counts the random items only; the race item comes on top, so a batch can reach 25.
constexpr uint32_t MAX_BATCH = 24;

// The three vectors run in parallel: index i is the same item in each.
struct DoneBatch {
  std::vector<TransferRequest> requests;
  std::vector<TransferResult> results;
  std::vector<uint32_t> statuses;
};

struct Shared {
  std::mutex mutex;
  std::vector<DoneBatch> done;
  std::vector<std::string> failures;
  // Takes the mutex itself, so it must not be called while holding it; std::mutex is not recursive
  // and the thread would block itself.
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    failures.push_back(what);
  }
};

struct ThreadOut {
  std::vector<TransferRequest> posted;  // first answers with status 0
  uint32_t retries = 0;
};

void check_retry(Shared* shared, LedgerEngine* e, const DoneBatch& first) {
  uint32_t n = uint32_t(first.requests.size());
  std::vector<TransferResult> res(n);
  std::vector<uint32_t> st(n);
  engine_transfer_batch(e, first.requests.data(), n, res.data(), st.data());
  for (uint32_t i = 0; i < n; i++) {
    // A first OK turns into OK_DUPLICATE. Other answers must repeat, including an OK_DUPLICATE a
    // thread got for losing a race already decided.
    uint32_t want = first.statuses[i] == OK ? uint32_t(OK_DUPLICATE) : first.statuses[i];
    if (first.statuses[i] == ERR_WRONG_PHASE) continue;  // lost a race while the winner was in flight
    if (st[i] != want || res[i].seq != first.results[i].seq || res[i].frame_index != first.results[i].frame_index ||
        memcmp(res[i].identity, first.results[i].identity, 32) != 0) {
      shared->fail("retry of " + std::string(first.requests[i].txn_id) + " answered " + std::to_string(st[i]) +
                   " seq " + std::to_string(res[i].seq) + " instead of " + std::to_string(want) + " seq " +
                   std::to_string(first.results[i].seq));
    }
  }
}

void worker(uint32_t t, LedgerEngine* e, Shared* shared, ThreadOut* out) {
  // A fixed seed per thread repeats its random draws from run to run, but not how the threads
  // interleave.
  std::mt19937_64 rng(0x5EED0000u + t);
  for (uint32_t b = 0; b < BATCHES_PER_THREAD; b++) {
    if (b % 4 == 3) {
      DoneBatch pick;
      {
        std::lock_guard<std::mutex> hold(shared->mutex);
        // Copied under the lock, because another thread's push_back may move the vector's
        // elements. The retry itself runs after the lock is released, so engine calls still
        // overlap.
        pick = shared->done[rng() % shared->done.size()];
      }
      check_retry(shared, e, pick);
      out->retries++;
      continue;
    }
    uint32_t n = 1 + uint32_t(rng() % MAX_BATCH);
    DoneBatch batch;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t debit = 1 + rng() % ACCOUNTS;
      // May equal the debit account; such an item adds and subtracts the same amount and leaves
      // the expected net alone.
      uint64_t credit = 1 + rng() % ACCOUNTS;
      uint64_t amount = 1 + rng() % 1000;
      std::string txn = "t" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i);
      batch.requests.push_back(req(txn, debit, credit, amount));
    }
    // Every thread races to post the same identity once per round.
    batch.requests.push_back(req("race-" + std::to_string(b), 1, 2, 1));
    // Recounted to include the race item, which the check below recognises by being last.
    n = uint32_t(batch.requests.size());
    batch.results.resize(n);
    batch.statuses.resize(n);
    engine_transfer_batch(e, batch.requests.data(), n, batch.results.data(), batch.statuses.data());
    for (uint32_t i = 0; i < n; i++) {
      uint32_t s = batch.statuses[i];
      bool race = i + 1 == n;
      if (s == OK) {
        // Only the thread that got OK records the item, so a race identity is counted once however
        // many threads sent it.
        out->posted.push_back(batch.requests[i]);
      } else if (!(race && (s == OK_DUPLICATE || s == ERR_WRONG_PHASE))) {
        shared->fail("item " + std::string(batch.requests[i].txn_id) + " answered " + std::to_string(s));
      }
    }
    // Shared only after the engine has answered, so a retry always compares against a complete
    // first outcome.
    std::lock_guard<std::mutex> hold(shared->mutex);
    shared->done.push_back(std::move(batch));
  }
}

}  // namespace

TEST(TransferConcurrency, ConservedExactlyOnceAndBalancesMatchPostedTransfers) {
  EngineOptions o;
  o.max_accounts = 4096;
  o.partitions = 16;
  TransferEngine f(o);
  for (uint64_t id = 1; id <= ACCOUNTS; id++)
    f.account(id);
  // A failed ASSERT inside a helper returns from the helper alone, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  Shared shared;
  {  // the first retries need something to pick
    DoneBatch seed;
    seed.requests.push_back(req("seed", 3, 4, 5));
    seed.results.resize(1);
    seed.statuses.resize(1);
    engine_transfer_batch(f.e(), seed.requests.data(), 1, seed.results.data(), seed.statuses.data());
    ASSERT_EQ(seed.statuses[0], OK);
    shared.done.push_back(seed);
  }
  // Sized before the threads start, so the pointers given to the workers stay valid.
  std::vector<ThreadOut> outs(THREADS);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < THREADS; t++)
    threads.emplace_back(worker, t, f.e(), &shared, &outs[t]);
  for (std::thread& th : threads)
    th.join();
  for (const std::string& failure : shared.failures)
    ADD_FAILURE() << failure;

  std::map<uint64_t, int64_t> expected;
  // The seed was posted outside the workers and is in no ThreadOut, so its 5 from account 3 to 4
  // and its one posting are entered by hand.
  expected[3] -= 5;
  expected[4] += 5;
  uint64_t posted = 1;
  std::map<std::string, int> race_wins;
  uint32_t retries = 0;
  for (const ThreadOut& out : outs) {
    retries += out.retries;
    for (const TransferRequest& r : out.posted) {
      uint64_t debit = get_u64le(r.debit_account_id);
      uint64_t credit = get_u64le(r.credit_account_id);
      expected[debit] -= int64_t(r.amount);
      expected[credit] += int64_t(r.amount);
      posted++;
      std::string txn(r.txn_id, r.txn_id_len);
      if (txn.rfind("race-", 0) == 0) race_wins[txn]++;
    }
  }
  EXPECT_GT(retries, 0u);
  for (uint32_t b = 0; b < BATCHES_PER_THREAD; b++) {
    if (b % 4 == 3) continue;
    EXPECT_EQ(race_wins["race-" + std::to_string(b)], 1) << "race-" << b << " posted exactly once";
  }
  int64_t total = 0;
  for (uint64_t id = 1; id <= ACCOUNTS; id++) {
    int64_t net = f.net(id);
    total += net;
    // For an account no transfer touched, the map lookup creates a 0, which is the right
    // expectation.
    ASSERT_EQ(net, expected[id]) << "account " << id;
  }
  EXPECT_EQ(total, 0) << "money is conserved";
  EXPECT_EQ(f.e()->write.counters.transfers_total.load(), posted);
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
  // The log holds every posted identity exactly once, all as POSTED.
  std::map<std::string, int> in_log;
  for (const WalRecordSeen& s : wal_records(f.w())) {
    EXPECT_EQ(s.record.phase, PHASE_POSTED);
    // The length is given explicitly because an identity is binary and may contain zero bytes.
    in_log[std::string(reinterpret_cast<const char*>(s.record.transfer_id), 32)]++;
  }
  // Needed together with the loop below: the size counts distinct identities, so it would not
  // notice one that was logged twice.
  EXPECT_EQ(in_log.size(), posted);
  for (const auto& kv : in_log)
    EXPECT_EQ(kv.second, 1);
}
