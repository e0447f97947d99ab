// Per-account history table: newest positioned and unpositioned events per account, incremental scans,
// rescans for keys added later, bulk registration up to the key limit, and stale offsets answering -1.
#include <gtest/gtest.h>

#include "acct_test_support.h"

namespace {

std::string hlog(const AcctTempDir& d) { return path_in(d, "accounts.history.log"); }

// Sequence 0 selects an append without a position; the index is then ignored.
int append_one(const AcctTempDir& d, uint64_t account, uint64_t seq, uint32_t index, uint64_t ts) {
  AccountHistoryEvent e = make_event(account, 2, ts);
  AccountHistoryPosition p{seq, index, 0};
  return acct_store_append_history_batch_pos(d.store, &e, seq ? &p : nullptr, 1);
}

TEST(AcctHistoryAccounts, NewestPositionedAndUnpositioned) {
  AcctLogScope logs;
  AcctTempDir d;
  // Warming the index while the log is still empty means the later lookups have to pick up records
  // appended after it was built.
  ASSERT_EQ(0, acct_store_history_index_warm(d.store));
  ASSERT_EQ(0, append_one(d, 1, 0, 0, 10));  // account 1: unpositioned only
  ASSERT_EQ(0, append_one(d, 2, 7, 0, 11));
  ASSERT_EQ(0, append_one(d, 2, 7, 1, 12));  // same frame, higher index: the newest
  ASSERT_EQ(0, append_one(d, 3, 9, 0, 13));
  AccountKey k1 = key_of(1), k2 = key_of(2), k9 = key_of(9);
  AccountHistoryEvent e;
  AccountHistoryPosition p;
  uint64_t end = 0;
  EXPECT_EQ(0, acct_store_history_account_newest(d.store, &e, &p, &end, &k1));
  EXPECT_EQ(1, acct_store_history_account_unpositioned_from(d.store, 0, &k1));
  // Account 1's only record starts at byte 0, so a search from byte 1 must miss it.
  EXPECT_EQ(0, acct_store_history_account_unpositioned_from(d.store, 1, &k1));
  ASSERT_EQ(1, acct_store_history_account_newest(d.store, &e, &p, &end, &k2));
  EXPECT_EQ(7u, p.frame_seq);
  EXPECT_EQ(1u, p.event_index);
  // The reported end is the byte just after the newest record: account 2's second event is the
  // third record and ends at 336.
  EXPECT_EQ(3u * 112, end);
  EXPECT_TRUE(same_event(make_event(2, 2, 12), e));
  EXPECT_EQ(0, acct_store_history_account_unpositioned_from(d.store, 0, &k2));
  EXPECT_EQ(0, acct_store_history_account_newest(d.store, &e, &p, &end, &k9));
  // Appends extend the table from its scan end; an unpositioned event after the newest is seen.
  ASSERT_EQ(0, append_one(d, 2, 0, 0, 14));
  ASSERT_EQ(0, append_one(d, 2, 11, 0, 15));
  ASSERT_EQ(1, acct_store_history_account_newest(d.store, &e, &p, &end, &k2));
  EXPECT_EQ(11u, p.frame_seq);
  // The loose event sits at byte 448, after the end of the former newest at 336, and is found
  // although a positioned event follows it.
  EXPECT_EQ(1, acct_store_history_account_unpositioned_from(d.store, 3 * 112, &k2));
  EXPECT_EQ(-1, acct_store_history_account_newest(d.store, nullptr, &p, &end, &k2));
  acct_store_history_index_forget(d.store);
}

// Counts the records read for each lookup, to show that a known key costs only what was appended
// since, while a new key costs one pass over the older part.
TEST(AcctHistoryAccounts, LaterKeysRescanOnlyTheOlderPartForThemselves) {
  AcctLogScope logs;
  AcctTempDir d;
  std::vector<AccountHistoryEvent> ev;
  std::vector<AccountHistoryPosition> pos;
  for (uint32_t i = 0; i < 200; i++) {
    ev.push_back(make_event(i % 10, 2, 100 + i));
    pos.push_back(AccountHistoryPosition{1 + i, 0, 0});
  }
  ASSERT_EQ(0, acct_store_append_history_batch_pos(d.store, ev.data(), pos.data(), 200));
  ASSERT_EQ(0, acct_store_history_index_warm(d.store));
  AccountKey k0 = key_of(0), k3 = key_of(3);
  AccountHistoryEvent e;
  AccountHistoryPosition p;
  uint64_t end = 0;
  uint64_t before = acct_store_history_account_index_records(d.store);
  ASSERT_EQ(1, acct_store_history_account_newest(d.store, &e, &p, &end, &k0));
  // Account 0 owns entries 0, 10 and so on up to 190, and entry i has frame i + 1, so its newest
  // is 191.
  EXPECT_EQ(191u, p.frame_seq);
  EXPECT_EQ(before + 200, acct_store_history_account_index_records(d.store));
  ASSERT_EQ(1, acct_store_history_account_newest(d.store, &e, &p, &end, &k0));  // up to date: no reads
  EXPECT_EQ(before + 200, acct_store_history_account_index_records(d.store));
  ASSERT_EQ(0, append_one(d, 0, 500, 0, 900));
  ASSERT_EQ(1, acct_store_history_account_newest(d.store, &e, &p, &end, &k3));  // rescan 200, then 1 new
  EXPECT_EQ(194u, p.frame_seq);
  // The first lookup read 200 records and the repeat none. Key 3 then needs the 200 older ones for
  // itself plus the new one: 200 + 201 = 401.
  EXPECT_EQ(before + 401, acct_store_history_account_index_records(d.store));
  ASSERT_EQ(1, acct_store_history_account_newest(d.store, &e, &p, &end, &k0));
  EXPECT_EQ(500u, p.frame_seq);

  // The record at the stored offset no longer carries the stored position: -1 until the table is rebuilt.
  std::vector<uint8_t> bytes = read_file(hlog(d));
  std::vector<uint8_t> swapped = bytes;
  // Record 200 is overwritten with record 0, which is intact and belongs to the same account. Size
  // and checksum still fit; only the position, frame 1 instead of 500, shows that the stored
  // offset is stale.
  memcpy(swapped.data() + 200 * 112, bytes.data(), 112);
  write_file(hlog(d), swapped);
  EXPECT_EQ(-1, acct_store_history_account_newest(d.store, &e, &p, &end, &k0));
  acct_store_history_index_forget(d.store);
}

// Fills the key table, checks that a further key is turned away with its own result, and then
// shows that warming the index empties the table for new keys.
TEST(AcctHistoryAccounts, WantRegistersUpToTheLimitAndWarmClearsIt) {
  AcctLogScope logs;
  AcctTempDir d;
  ASSERT_EQ(0, append_one(d, 1, 3, 0, 10));
  ASSERT_EQ(0, acct_store_history_index_warm(d.store));
  EXPECT_EQ(0, acct_store_history_account_wanted(d.store));
  std::vector<AccountKey> keys(HISTORY_ACCOUNT_KEYS_MAX + 1);
  for (uint32_t i = 0; i < keys.size(); i++) keys[i] = AccountKey{i + 1, 77, 1, 2};
  acct_store_history_account_index_keys_peak(d.store);
  // One key more than the limit is offered. The result 1 says that not all of them fitted, and the
  // table holds exactly the limit.
  EXPECT_EQ(1, acct_store_history_account_want(d.store, keys.data(), static_cast<uint32_t>(keys.size())));
  EXPECT_EQ(1, acct_store_history_account_wanted(d.store));
  EXPECT_EQ(HISTORY_ACCOUNT_KEYS_MAX, acct_store_history_account_index_keys_peak(d.store));
  acct_store_lock(d.store);
  HistoryLogIndex* ix = hidx_find_locked(d.store);
  ASSERT_NE(nullptr, ix);
  EXPECT_EQ(HISTORY_ACCOUNT_KEYS_MAX, ix->account_count);
  acct_store_unlock(d.store);
  AccountKey k1 = key_of(1);
  AccountHistoryEvent e;
  AccountHistoryPosition p;
  uint64_t end = 0;
  // Account 1 has an event, but its key is not in the full table and cannot be added. That gives
  // -2, distinct from 0 for no such event and -1 for a failed lookup, so a caller cannot mistake
  // it for an empty history.
  EXPECT_EQ(-2, acct_store_history_account_newest(d.store, &e, &p, &end, &k1));
  EXPECT_EQ(-2, acct_store_history_account_unpositioned_from(d.store, 0, &k1));
  ASSERT_EQ(0, acct_store_history_index_warm(d.store));
  EXPECT_EQ(0, acct_store_history_account_wanted(d.store));
  // After the warm-up there is room again, so the same lookup registers the key and finds the
  // event at frame 3.
  EXPECT_EQ(1, acct_store_history_account_newest(d.store, &e, &p, &end, &k1));
  EXPECT_EQ(0, acct_store_history_account_want(d.store, &k1, 1));
  EXPECT_EQ(1, acct_store_history_account_wanted(d.store));
  acct_store_history_index_forget(d.store);
}

}  // namespace
