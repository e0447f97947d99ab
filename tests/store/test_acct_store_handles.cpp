// Account store handles over different directories share nothing: not the lock (an append through one runs
// while the other's lock is held), not the history index or change-log tail (nine stores, more than any fixed
// table would hold, keep their own and see only their own appends), and closing one leaves the others working.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "acct_test_support.h"

namespace {

AccountHistoryPosition at(uint64_t seq, uint32_t index) { return AccountHistoryPosition{seq, index, 0}; }

// One create of account n at frame seq: the change-log record, then the positioned history event.
int create_at(AcctStore* store, uint64_t n, uint64_t seq) {
  AccountRecord r = make_account(n);
  AccountHistoryEvent e = create_event_of(r);
  AccountHistoryPosition p = at(seq, 0);
  if (acct_store_append(store, &r) != 0) return -1;
  return acct_store_append_history_batch_pos(store, &e, &p, 1);
}

TEST(AcctStoreHandles, OneStoresLockDoesNotHoldAnother) {
  AcctLogScope logs;
  AcctTempDir a;
  AcctTempDir b;
  ASSERT_EQ(0, create_at(a.store, 1, 10));
  std::promise<int> done;
  std::future<int> result = done.get_future();
  acct_store_lock(a.store);  // as a checkpoint write of a would hold it for its whole duration
  std::thread writer([&] {
    int rc = create_at(b.store, 2, 20);
    AcctLoad got = load_store(b.store);
    done.set_value(rc == 0 && got.rc == 1 ? 0 : -1);
  });
  // Bounded: the appends and the load take milliseconds; a shared lock would keep them waiting until released.
  std::future_status status = result.wait_for(std::chrono::seconds(60));
  acct_store_unlock(a.store);
  writer.join();
  EXPECT_EQ(std::future_status::ready, status) << "b's appends waited for a's lock";
  EXPECT_EQ(0, result.get());
  EXPECT_EQ(1, load_store(a.store).rc);
}

TEST(AcctStoreHandles, EachStoreKeepsItsOwnIndexAndTail) {
  AcctLogScope logs;
  constexpr int STORES = 9;
  std::vector<AcctTempDir> dirs(STORES);
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < STORES; i++) {
      ASSERT_EQ(0, create_at(dirs[i].store, 100 * round + i, 10 * (round + 1) + i)) << i;
    }
  }
  // One index built per store, each extended by its own appends and never rebuilt for another's.
  for (int i = 0; i < STORES; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1u, acct_store_history_index_builds(dirs[i].store));
    for (int j = 0; j < STORES; j++) {
      AccountHistoryPosition p = at(30 + j, 0);
      EXPECT_EQ(i == j ? 1 : 0, acct_store_history_holds(dirs[i].store, &p)) << "position of store " << j;
    }
    AcctLoad got = load_store(dirs[i].store);
    ASSERT_EQ(3, got.rc);
    for (int round = 0; round < 3; round++) {
      AccountKey k = key_of(100 * round + i);
      bool found = false;
      for (const AccountRecord& r : got.records) {
        AccountKey rk = acct_record_key(&r);
        found = found || acct_key_equal(&rk, &k);
      }
      EXPECT_TRUE(found) << "account " << 100 * round + i;
    }
    EXPECT_EQ(static_cast<off_t>(3 * ACCT_META_RECORD_SIZE), file_size(path_in(dirs[i], "accounts.meta.log")));
  }
  for (int i = 0; i < STORES; i++)
    EXPECT_EQ(1u, acct_store_history_index_builds(dirs[i].store)) << i;
}

TEST(AcctStoreHandles, ClosingOneLeavesTheOtherWorking) {
  AcctLogScope logs;
  AcctTempDir b;
  AcctStore* a = nullptr;
  {
    AcctTempDir a_dir;
    a = acct_store_open(a_dir.path.c_str(), nullptr);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, create_at(a, 1, 10));
    ASSERT_EQ(0, create_at(b.store, 2, 20));
    EXPECT_EQ(0, acct_store_history_lost_refuse(a, "a test refusal"));
    EXPECT_EQ(HISTORY_CUT_LOST, acct_store_history_cut_state(a));
    acct_store_close(a);
  }
  uint64_t builds = acct_store_history_index_builds(b.store);
  EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(b.store));
  AccountHistoryPosition p = at(20, 0);
  EXPECT_EQ(1, acct_store_history_holds(b.store, &p));
  EXPECT_EQ(builds, acct_store_history_index_builds(b.store)) << "b's index was rebuilt";
  ASSERT_EQ(0, create_at(b.store, 3, 30));
  p = at(30, 0);
  EXPECT_EQ(1, acct_store_history_holds(b.store, &p));
  EXPECT_EQ(builds, acct_store_history_index_builds(b.store));
  EXPECT_EQ(2, load_store(b.store).rc);
}

}  // namespace
