// The change log cut back or torn against what the history log shows: a cut at a record boundary that drops
// accounts (or more than the last limit update) the history log holds is refused naming accounts.meta.log;
// a zero-filled tail and a partial last record are read as the log's end and cut before the next append.
#include <gtest/gtest.h>

#include <functional>

#include "acct_test_support.h"

namespace {

constexpr size_t REC = ACCT_META_RECORD_SIZE;

std::string meta_log(const std::string& dir) { return dir + "/accounts.meta.log"; }

// Loads a copy of `pristine` whose change log went through `damage`.
AcctLoad load_damaged(const std::string& pristine, const std::function<void(std::vector<uint8_t>&)>& damage,
                      const AcctTempDir& copy) {
  copy_dir_files(pristine, copy.path);
  std::vector<uint8_t> log = read_file(meta_log(copy.path));
  damage(log);
  write_file(meta_log(copy.path), log);
  return load_store(copy.store);
}

// Accounts 1..6 over six frames with a limit update between them (change log: C1 C2 C3 C4 U2 C5 C6), with or
// without the first two frames folded into accounts.dat. Every cut at a record boundary before the end
// loses at least one create the history log holds: refused, naming the change log and where it ends.
TEST(AcctStoreCut, ChangeLogCutAtARecordBoundaryIsRefused) {
  for (bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "with accounts.dat" : "change log only");
    AcctTempDir d;
    AcctStoreModel m(d.store);
    ASSERT_EQ(0, m.create(1, 1));
    ASSERT_EQ(0, m.create(2, 2));
    if (checkpoint) {
      ASSERT_EQ(0, acct_store_compact(d.store, 64));
    }
    ASSERT_EQ(0, m.create(4, 1));
    ASSERT_EQ(0, m.update(2, -5, 5));
    ASSERT_EQ(0, m.create(5, 1));
    ASSERT_EQ(0, m.create(6, 1));
    const size_t records = checkpoint ? 4 : 7;
    ASSERT_EQ(static_cast<off_t>(records * REC), file_size(meta_log(d.path)));
    {
      AcctLogScope logs;
      ASSERT_TRUE(load_matches(load_store(d.store), m));
    }
    for (size_t k = 0; k < records; k++) {
      SCOPED_TRACE(k);
      AcctLogScope logs;
      AcctTempDir copy;
      AcctLoad got = load_damaged(d.path, [&](std::vector<uint8_t>& b) { b.resize(k * REC); }, copy);
      EXPECT_EQ(-1, got.rc);
      EXPECT_TRUE(saw_event("acct_store_account_missing"));
      EXPECT_TRUE(error_mentions("accounts.meta.log ends at record " + std::to_string(k) + " "));
      EXPECT_TRUE(error_mentions("accounts.history.log holds the create of account"));
      if (checkpoint) {
        EXPECT_TRUE(error_mentions("accounts.dat holds 3 account(s)"));
      }
    }
  }
}

// Limit updates reach the history log before the change log, so a crash between the two leaves the history
// log's last update without its change-log record: that opens, as the write-ahead-log replay writes it
// again. Two or more missing updates cannot come from one crash: refused.
TEST(AcctStoreCut, TrailingUpdatesBeyondTheLastOneAreVouchedFor) {
  AcctTempDir d;
  AcctStoreModel m(d.store);
  ASSERT_EQ(0, m.create(1, 3));
  AccountRecord before_last = m.accounts.at(3);
  ASSERT_EQ(0, m.update(1, -10, 10));
  ASSERT_EQ(0, m.update(2, -20, 20));
  ASSERT_EQ(0, m.update(3, -30, 30));
  struct Case {
    size_t lost;  // update records cut off the end
    bool loads;
  };
  for (Case c : {Case{1, true}, Case{2, false}, Case{3, false}}) {
    SCOPED_TRACE(c.lost);
    AcctLogScope logs;
    AcctTempDir copy;
    AcctLoad got = load_damaged(d.path, [&](std::vector<uint8_t>& b) { b.resize(b.size() - c.lost * REC); }, copy);
    if (c.loads) {
      AcctStoreModel crash = m;
      crash.accounts[3] = before_last;
      EXPECT_TRUE(load_matches(got, crash));
    } else {
      EXPECT_EQ(-1, got.rc);
      EXPECT_TRUE(saw_event("acct_store_update_missing"));
      EXPECT_TRUE(error_mentions("accounts.meta.log holds " + std::to_string(3 - c.lost) + " update record(s)"));
    }
  }
}

// What a crash leaves at the end of the change log: zeros where the file grew but no data landed, or part
// of the last record. Both read as the log's end; the next append cuts them first, so a later load reads
// every record again.
TEST(AcctStoreCut, ZeroFilledTailAndPartialLastRecordReadAsTheEnd) {
  AcctTempDir d;
  AcctStoreModel m(d.store);
  ASSERT_EQ(0, m.create(1, 2));
  ASSERT_EQ(0, m.create(3, 1));
  ASSERT_EQ(0, m.update(1, -1, 1));
  uint8_t torn[ACCT_META_RECORD_SIZE_SEALED];
  {
    AccountRecord next = make_account(9);
    AcctTempDir scratch;
    ASSERT_EQ(0, acct_store_append(scratch.store, &next));
    std::vector<uint8_t> one = read_file(meta_log(scratch.path));
    ASSERT_EQ(REC, one.size());
    memcpy(torn, one.data(), REC);
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  auto zeros = [](size_t n) { return [n](std::vector<uint8_t>& b) { b.resize(b.size() + n, 0); }; };
  auto partial = [&](size_t n) { return [&torn, n](std::vector<uint8_t>& b) { b.insert(b.end(), torn, torn + n); }; };
  std::vector<Case> cases = {
      {"zeros, one record long", zeros(REC)},
      {"zeros, three records long", zeros(3 * REC)},
      {"zeros, one page", zeros(4096)},
      {"partial header", partial(10)},
      {"header only", partial(ACCT_META_HEADER_SIZE)},
      {"all but the last byte", partial(REC - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcctLogScope logs;
    AcctTempDir copy;
    ASSERT_TRUE(load_matches(load_damaged(d.path, c.damage, copy), m));
    AcctStoreModel after(copy.store);
    after.accounts = m.accounts;
    after.frame = m.frame;
    ASSERT_EQ(0, after.create(4, 1));
    EXPECT_EQ(static_cast<off_t>(5 * REC), file_size(meta_log(copy.path)));
    EXPECT_TRUE(load_matches(load_store(copy.store), after));
  }
}

// A flipped sealed bit on the last record of a plain change log makes a whole record look like a longer
// one cut short; reading it as a torn end would drop an acknowledged account. Refused, and an append does
// not cut it away.
TEST(AcctStoreCut, FlippedSealedBitOnTheLastRecordIsDamage) {
  AcctTempDir d;
  AcctStoreModel m(d.store);
  ASSERT_EQ(0, m.create(1, 2));
  ASSERT_EQ(0, m.create(3, 1));
  AcctLogScope logs;
  AcctTempDir copy;
  AcctLoad got =
      load_damaged(d.path, [](std::vector<uint8_t>& b) { b[b.size() - REC + ACCT_META_OFF_FLAGS] ^= 1; }, copy);
  EXPECT_EQ(-1, got.rc);
  EXPECT_TRUE(error_mentions(meta_log(copy.path)));
  std::vector<uint8_t> damaged = read_file(meta_log(copy.path));
  AccountRecord next = make_account(7);
  acct_store_append(copy.store, &next);
  std::vector<uint8_t> after = read_file(meta_log(copy.path));
  ASSERT_GE(after.size(), damaged.size());
  EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), after.begin()));
  EXPECT_EQ(-1, load_store(copy.store).rc);
}

}  // namespace
