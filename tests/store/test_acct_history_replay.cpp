// Replay over an older build's log: events held while the log holds only unpositioned records, the leading
// ones already logged (plainly or twice in a row) dropped at finish, the rest appended with positions.
#include <gtest/gtest.h>

#include "acct_test_support.h"

namespace {

std::string hlog(const AcctTempDir& d) { return path_in(d, "accounts.history.log"); }

// The older build's record of event e (version 2, plain); its old limits and timestamp may differ from
// the replayed event's.
std::vector<uint8_t> v2_of(AccountHistoryEvent e) {
  acct_event_put_u64(&e, AccountHistoryEvent::TIMESTAMP, 1);
  acct_event_put_u64(&e, AccountHistoryEvent::OLD_LIMIT_LOW, 12345);
  std::vector<uint8_t> r(ACCT_HIST_RECORD_V2, 0);
  put32(r.data(), ACCT_HISTORY_MAGIC);
  r[4] = 2;
  memcpy(r.data() + ACCT_HIST_HEADER_V2, e.bytes, AccountHistoryEvent::SIZE);
  put32(r.data() + 8, wal_crc32(r.data(), r.size()));
  return r;
}

AccountHistoryEvent ev(uint64_t i) { return make_event(i, i == 1 ? 1 : 2, 1000 + i); }

void write_v2_log(const AcctTempDir& d, std::initializer_list<uint64_t> ids) {
  std::vector<uint8_t> log;
  for (uint64_t i : ids) {
    std::vector<uint8_t> r = v2_of(ev(i));
    log.insert(log.end(), r.begin(), r.end());
  }
  write_file(hlog(d), log);
}

struct CapturedLines {
  FILE* f = tmpfile();
  CapturedLines() {
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_set_output(f);
  }
  ~CapturedLines() {
    ledger_log_set_output(nullptr);
    fclose(f);
  }
  std::string text() {
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
  }
};

// Replays events ids[k] at frame 100 + k, in one or more calls, then finishes.
int replay(const AcctTempDir& d, std::vector<uint64_t> ids) {
  for (size_t k = 0; k < ids.size(); k++) {
    AccountHistoryEvent e = ev(ids[k]);
    AccountHistoryPosition p{100 + k, 0, 0};
    if (acct_store_append_history_replay(d.store, &e, &p, 1) != 0) return -1;
  }
  return acct_store_history_replay_finish(d.store);
}

TEST(AcctHistoryReplay, OlderLogTailMatchedAndOnlyNewEventsAppended) {
  struct Case {
    const char* name;
    std::vector<uint64_t> log;
    std::vector<uint64_t> replayed;
    size_t appended;  // the last `appended` replayed events are written
    const char* message;
  };
  const Case cases[] = {
      {"tail match", {1, 2, 3, 4, 5}, {4, 5, 6}, 1, "2 of 3 replayed history event(s) were already in the log"},
      {"folded match", {1, 1, 2, 2}, {1, 2, 3}, 1, "(each twice in a row, as an older leader logged them)"},
      {"no match", {1, 2}, {7, 8, 9}, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcctTempDir d;
    std::vector<uint8_t> log;
    for (uint64_t i : c.log) {
      std::vector<uint8_t> r = v2_of(ev(i));
      log.insert(log.end(), r.begin(), r.end());
    }
    write_file(hlog(d), log);
    CapturedLines lines;
    ASSERT_EQ(0, replay(d, c.replayed));
    EXPECT_EQ(static_cast<off_t>(log.size() + c.appended * 112), file_size(hlog(d)));
    ReadBack rb = read_log(hlog(d));
    ASSERT_EQ(c.log.size() + c.appended, rb.events.size());
    for (size_t j = 0; j < c.appended; j++) {
      size_t k = c.replayed.size() - c.appended + j;
      EXPECT_TRUE(same_event(ev(c.replayed[k]), rb.events[c.log.size() + j]));
      EXPECT_EQ(100 + k, rb.positions[c.log.size() + j].frame_seq);
    }
    std::string text = lines.text();
    if (c.message) {
      EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    } else {
      EXPECT_EQ(std::string::npos, text.find("history_replay_v2_matched")) << text;
    }
    acct_store_history_index_forget(d.store);
  }
}

TEST(AcctHistoryReplay, HeldUntilFinishAndDroppedByAbort) {
  AcctLogScope logs;
  AcctTempDir d;
  write_v2_log(d, {1, 2});
  AccountHistoryEvent e = ev(5);
  AccountHistoryPosition p{100, 0, 0};
  ASSERT_EQ(0, acct_store_append_history_replay(d.store, &e, &p, 1));
  EXPECT_EQ(2 * 104, file_size(hlog(d)));
  EXPECT_EQ(0, acct_store_history_replay_abort(d.store));
  EXPECT_EQ(0, acct_store_history_replay_finish(d.store));
  EXPECT_EQ(2 * 104, file_size(hlog(d)));
  acct_store_history_index_forget(d.store);
}

TEST(AcctHistoryReplay, PositionedOrEmptyLogAppendsDirectly) {
  AcctLogScope logs;
  AcctTempDir d;
  AccountHistoryEvent e = ev(5);
  AccountHistoryPosition p{100, 0, 0};
  ASSERT_EQ(0, acct_store_append_history_replay(d.store, &e, &p, 1));  // no log yet: written at once
  EXPECT_EQ(112, file_size(hlog(d)));
  AccountHistoryEvent f = ev(6);
  AccountHistoryPosition q{101, 0, 0};
  ASSERT_EQ(0, acct_store_append_history_replay(d.store, &f, &q, 1));  // a positioned log: written at once
  EXPECT_EQ(224, file_size(hlog(d)));
  AccountHistoryEvent bad = make_event(7, 3, 1);
  EXPECT_EQ(-1, acct_store_append_history_replay(d.store, &bad, &q, 1));
  EXPECT_EQ(0, acct_store_history_replay_finish(d.store));
  acct_store_history_index_forget(d.store);
}

// Every store holds its own replay buffer: nine directories replaying over older logs at once in one process
// each hold their events back (no process-wide table to run out of), and each finish writes only its own.
TEST(AcctHistoryReplay, EveryStoreHoldsItsOwnReplay) {
  AcctLogScope logs;
  std::vector<AcctTempDir> dirs(9);
  AccountHistoryEvent e = ev(5);
  AccountHistoryPosition p{100, 0, 0};
  for (int i = 0; i < 9; i++) {
    write_v2_log(dirs[i], {1});
    EXPECT_EQ(0, acct_store_append_history_replay(dirs[i].store, &e, &p, 1)) << i;
    EXPECT_EQ(104, file_size(hlog(dirs[i]))) << i;  // held back
  }
  EXPECT_FALSE(saw_event("history_replay_slots_full"));
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(0, acct_store_history_replay_finish(dirs[i].store)) << i;
    EXPECT_EQ(104 + 112, file_size(hlog(dirs[i]))) << i;
  }
  for (AcctTempDir& d : dirs) {
    acct_store_history_index_forget(d.store);
  }
}

}  // namespace
