// Boot repair of a torn history tail and the cut guard: every byte offset of a torn last record is cut and
// guarded, the replay of that frame ends the guard, any other append is refused and the bytes go back;
// damage that is not provably a torn last append stays in the log (a batch at the replay base, damage
// followed by another frame's or a node-local whole record, a torn v2 record, an unnamed tail after a frame
// at the base); pending and stale guard files, the verdicts of frame apply and snapshot install, and a
// repair killed at each of its sync points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "acct_test_support.h"
#include "foundation/ledger_durable.h"

namespace {

std::string hlog(const AcctTempDir& d) { return path_in(d, "accounts.history.log"); }
std::string guard(const AcctTempDir& d) { return path_in(d, "accounts.history.log.cut"); }

struct Batch {
  std::vector<AccountHistoryEvent> events;
  std::vector<AccountHistoryPosition> positions;
};

Batch frame(uint64_t seq, uint32_t first_index, uint32_t count) {
  Batch b;
  for (uint32_t i = 0; i < count; i++) {
    b.events.push_back(make_event(seq * 10 + first_index + i, 1, seq * 100 + first_index + i));
    b.positions.push_back(AccountHistoryPosition{seq, first_index + i, 0});
  }
  return b;
}

// The batch's records as the store writes them, sealed with key (null: plain).
std::vector<uint8_t> encode(const Batch& b, const StorageKey* key = nullptr) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < b.events.size(); i++) {
    uint8_t rec[128];
    size_t n = history_encode_record(key, &b.events[i], &b.positions[i], rec);
    out.insert(out.end(), rec, rec + n);
  }
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int append(const AcctTempDir& d, const Batch& b) {
  return acct_store_append_history_batch_pos(d.store, b.events.data(), b.positions.data(),
                                             static_cast<uint32_t>(b.events.size()));
}

// A restart as far as the store is concerned: its in-memory tables for the directory are gone.
void restart(const AcctTempDir& d) { acct_store_history_index_forget(d.store); }

HistoryCutRecord guard_record(const AcctTempDir& d) {
  HistoryCutRecord r{};
  EXPECT_EQ(1, hcut_load(d.store, &r, nullptr));
  return r;
}

// Frame 10 (two whole records), then frame 11's three records with the last torn at every byte offset.
// Boot repair with replay base 10 cuts and guards; the replay of frame 11 ends the guard; a different
// first append is refused, the cut bytes go back and the history fails closed.
TEST(AcctHistoryCut, TornLastRecordAtEveryOffsetIsCutAndGuarded) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    StorageKeyScope key(sealed);
    const size_t R = sealed ? 128 : 112;
    std::vector<uint8_t> whole = concat({encode(frame(10, 0, 2), key.get()), encode(frame(11, 0, 3), key.get())});
    ASSERT_EQ(5 * R, whole.size());
    for (bool rewrite : {true, false}) {
      for (size_t k = 1; k < R; k++) {
        SCOPED_TRACE(testing::Message() << (rewrite ? "rewrite " : "other ") << k);
        AcctTempDir d(key.get());
        AcctLogScope logs;
        std::vector<uint8_t> torn(whole.begin(), whole.begin() + 4 * R + k);
        write_file(hlog(d), torn);
        uint64_t cut_len = 0;
        ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 10, &cut_len));
        ASSERT_TRUE(saw_event("history_torn_batch_cut"));
        EXPECT_EQ(HISTORY_CUT_GUARDING, acct_store_history_cut_state(d.store));
        HistoryCutRecord r = guard_record(d);
        EXPECT_EQ(11u, r.first_seq);
        EXPECT_EQ(cut_len, r.cut_length);
        EXPECT_EQ(static_cast<off_t>(r.cut_offset), file_size(hlog(d)));
        if (k >= 32) {  // the torn record names its frame: the whole batch is cut
          EXPECT_EQ(11u, r.last_seq);
          EXPECT_EQ(2 * R, r.cut_offset);
          EXPECT_EQ(0u, r.first_index);
          EXPECT_EQ(3u, r.record_count);
        } else {  // nothing names it: cut from the torn record, any frame from (11, 2) on
          EXPECT_EQ(UINT64_MAX, r.last_seq);
          EXPECT_EQ(4 * R, r.cut_offset);
          EXPECT_EQ(2u, r.first_index);
          EXPECT_EQ(1u, r.record_count);
        }
        if (rewrite) {
          ASSERT_EQ(0, append(d, frame(11, 0, 3)));
          EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
          EXPECT_FALSE(file_exists(guard(d)));
          ReadBack rb = read_log(hlog(d), d.key);
          ASSERT_EQ(5u, rb.events.size());
          EXPECT_EQ(0, rb.last);
          EXPECT_EQ(11u, rb.positions[4].frame_seq);
          EXPECT_EQ(2u, rb.positions[4].event_index);
        } else {
          EXPECT_EQ(-1, append(d, frame(12, 5, 1)));
          EXPECT_TRUE(saw_event("history_torn_cut_refused"));
          EXPECT_EQ(HISTORY_CUT_REFUSED, acct_store_history_cut_state(d.store));
          EXPECT_EQ(torn, read_file(hlog(d)));  // the evidence is back
          EXPECT_FALSE(file_exists(guard(d)));
          EXPECT_EQ(-1, append(d, frame(11, 0, 3)));
          EXPECT_TRUE(saw_event("history_torn_cut_refused_append"));
        }
        restart(d);
      }
    }
  }
}

TEST(AcctHistoryCut, FirstBytesOfABatchAfterWholeBatches) {
  for (uint32_t start_index : {0u, 1u}) {
    SCOPED_TRACE(start_index);
    AcctTempDir d;
    AcctLogScope logs;
    std::vector<uint8_t> next = encode(frame(21, 0, 3));
    std::vector<uint8_t> log = concat({encode(frame(19, 0, 2)), encode(frame(20, 0, 1))});
    std::vector<uint8_t> torn = concat({log, std::vector<uint8_t>(next.begin(), next.begin() + 60)});
    write_file(hlog(d), torn);
    uint64_t cut = 0;
    ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 15, &cut));
    EXPECT_EQ(60u, cut);
    HistoryCutRecord r = guard_record(d);
    EXPECT_EQ(21u, r.first_seq);
    EXPECT_EQ(21u, r.last_seq);
    EXPECT_EQ(0u, r.first_index);
    EXPECT_EQ(1u, r.record_count);
    if (start_index == 0) {
      ASSERT_EQ(0, append(d, frame(21, 0, 3)));
      EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
      EXPECT_EQ(6u, read_log(hlog(d)).events.size());
    } else {
      EXPECT_EQ(-1, append(d, frame(21, 1, 2)));
      EXPECT_EQ(torn, read_file(hlog(d)));
      EXPECT_EQ(-1, append(d, frame(22, 0, 1)));
      EXPECT_TRUE(saw_event("history_torn_cut_refused_append"));
    }
    restart(d);
  }
}

TEST(AcctHistoryCut, WhatIsNotProvablyATornLastAppendStays) {
  std::vector<uint8_t> f90 = encode(frame(90, 0, 3));
  std::vector<uint8_t> damaged = encode(frame(30, 0, 1));
  damaged[40] ^= 0xFF;
  std::vector<uint8_t> v2(ACCT_HIST_RECORD_V2, 0);
  put32(v2.data(), ACCT_HISTORY_MAGIC);
  v2[4] = 2;
  struct Case {
    const char* name;
    std::vector<uint8_t> log;
    uint64_t replay_base;
    const char* event;
  };
  std::vector<Case> cases = {
      {"torn batch at the replay base", concat({encode(frame(89, 0, 1)), {f90.begin(), f90.begin() + 150}}), 90,
       "history_torn_end_not_cut"},
      {"damage followed by another frame's whole record",
       concat({encode(frame(29, 0, 1)), damaged, encode(frame(31, 0, 1))}), 10, "history_damage_not_torn_batch"},
      {"damage followed by a node-local record",
       concat({encode(frame(29, 0, 1)), damaged, encode(Batch{{make_event(1, 1, 1)}, {AccountHistoryPosition{}}})}),
       10, "history_damage_not_torn_batch"},
      {"torn v2 record", concat({encode(frame(29, 0, 1)), {v2.begin(), v2.begin() + 50}}), 10,
       "history_torn_end_not_cut"},
      {"unnamed tail after a frame at the base", concat({encode(frame(29, 0, 1)), std::vector<uint8_t>(20, 7)}), 29,
       "history_torn_end_not_cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcctTempDir d;
    AcctLogScope logs;
    write_file(hlog(d), c.log);
    uint64_t cut = 9;
    ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, c.replay_base, &cut));
    EXPECT_EQ(0u, cut);
    EXPECT_TRUE(saw_event(c.event));
    EXPECT_EQ(c.log, read_file(hlog(d)));
    EXPECT_FALSE(file_exists(guard(d)));
    EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
    restart(d);
  }
}

TEST(AcctHistoryCut, ZeroHeadDamageAfterPositionedRecordsIsCutForAnyLaterFrame) {
  std::vector<uint8_t> log = encode(frame(50, 0, 8));  // 896 bytes
  log.resize(1024, 0);
  log.resize(1100, 0xAB);
  for (int variant = 0; variant < 3; variant++) {
    SCOPED_TRACE(variant);
    AcctTempDir d;
    AcctLogScope logs;
    write_file(hlog(d), log);
    ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 40, nullptr));
    HistoryCutRecord r = guard_record(d);
    EXPECT_EQ(896u, r.cut_offset);
    EXPECT_EQ(50u, r.first_seq);
    EXPECT_EQ(8u, r.first_index);
    EXPECT_EQ(UINT64_MAX, r.last_seq);
    EXPECT_EQ(2u, r.record_count);
    if (variant == 0) {
      EXPECT_EQ(0, append(d, frame(50, 8, 2)));
      EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
    } else if (variant == 1) {
      EXPECT_EQ(0, append(d, frame(51, 0, 2)));
      EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
    } else {
      EXPECT_EQ(-1, append(d, frame(51, 0, 1)));  // fewer events than were cut
      EXPECT_EQ(log, read_file(hlog(d)));
    }
    restart(d);
  }
}

TEST(AcctHistoryCut, PendingAndStaleGuardFiles) {
  AcctTempDir d;
  AcctLogScope logs;
  std::vector<uint8_t> whole = concat({encode(frame(5, 0, 1)), encode(frame(6, 0, 2))});
  std::vector<uint8_t> torn(whole.begin(), whole.begin() + 112 + 150);
  write_file(hlog(d), torn);
  ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
  HistoryCutRecord r = guard_record(d);
  restart(d);
  // The next boot finds the guard file and the log still cut: the guard stays on.
  ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
  EXPECT_TRUE(saw_event("history_torn_cut_pending"));
  EXPECT_EQ(HISTORY_CUT_GUARDING, acct_store_history_cut_state(d.store));
  AccountHistoryPosition p{6, 1, 0};
  EXPECT_EQ(1, acct_store_history_cut_covers(d.store, &p));
  p.frame_seq = 5;
  EXPECT_EQ(0, acct_store_history_cut_covers(d.store, &p));
  restart(d);
  // A guard file whose cut offset is below the log's size is stale: removed, and the log analysed afresh.
  write_file(hlog(d), whole);
  ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
  EXPECT_FALSE(file_exists(guard(d)));
  EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
  EXPECT_EQ(whole, read_file(hlog(d)));
  // A guard file one byte longer than it says is invalid.
  std::vector<uint8_t> g(HISTORY_CUT_RECORD_SIZE, 0);
  put32(g.data(), HISTORY_CUT_MAGIC);
  put32(g.data() + 4, 1);
  put64(g.data() + 8, whole.size());
  put32(g.data() + 48, wal_crc32(g.data(), g.size()));
  write_file(guard(d), g);
  EXPECT_EQ(1, hcut_load(d.store, &r, nullptr));
  g.push_back(0);
  write_file(guard(d), g);
  EXPECT_EQ(-1, hcut_load(d.store, &r, nullptr));
  restart(d);
}

TEST(AcctHistoryCut, FrameDoneInstallAndLostVerdicts) {
  std::vector<uint8_t> whole = concat({encode(frame(5, 0, 1)), encode(frame(6, 0, 2))});
  std::vector<uint8_t> torn(whole.begin(), whole.begin() + 112 + 150);
  {
    AcctTempDir d;
    AcctLogScope logs;
    write_file(hlog(d), torn);
    ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
    EXPECT_EQ(0, acct_store_history_cut_frame_done(d.store, 7, 0));
    EXPECT_EQ(1, acct_store_history_cut_frame_done(d.store, 6, 0));
    EXPECT_EQ(HISTORY_CUT_REFUSED, acct_store_history_cut_state(d.store));
    EXPECT_EQ(torn, read_file(hlog(d)));
    EXPECT_EQ(0, acct_store_history_cut_installed(d.store, 100));
    EXPECT_EQ(HISTORY_CUT_REFUSED, acct_store_history_cut_state(d.store));
    EXPECT_EQ(0, acct_store_history_lost_refuse(d.store, nullptr));
    EXPECT_EQ(HISTORY_CUT_REFUSED, acct_store_history_cut_state(d.store));
    restart(d);
  }
  {
    AcctTempDir d;
    AcctLogScope logs;
    write_file(hlog(d), torn);
    ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
    EXPECT_EQ(1, acct_store_history_cut_installed(d.store, 100));
    EXPECT_TRUE(saw_event("history_torn_cut_installed"));
    EXPECT_FALSE(file_exists(guard(d)));
    EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
    EXPECT_EQ(112, file_size(hlog(d)));  // the log stays cut
    EXPECT_EQ(0, append(d, frame(7, 0, 1)));
    EXPECT_EQ(0, acct_store_history_lost_refuse(d.store, "test"));
    EXPECT_TRUE(saw_event("history_record_lost"));
    EXPECT_EQ(HISTORY_CUT_LOST, acct_store_history_cut_state(d.store));
    EXPECT_EQ(-1, append(d, frame(8, 0, 1)));
    restart(d);
    EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
  }
}

int g_kill_at_sync = 0;
int g_sync_calls = 0;
int kill_observer(int fd, int kind, int phase) {
  (void)fd;
  (void)kind;
  if (phase == LEDGER_SYNC_PHASE_BEFORE && ++g_sync_calls == g_kill_at_sync) raise(SIGKILL);
  return 0;
}

// The repair killed at each of its syncs (guard file, directory, log cut): the next boot's repair still
// ends with the log cut under a guard, and the replay of the frame restores the whole history.
TEST(AcctHistoryCut, RepairKilledAtEachSyncPointRecovers) {
  std::vector<uint8_t> whole = concat({encode(frame(5, 0, 1)), encode(frame(6, 0, 2))});
  std::vector<uint8_t> torn(whole.begin(), whole.begin() + 112 + 150);
  for (int kill_at = 1; kill_at <= 4; kill_at++) {
    SCOPED_TRACE(kill_at);
    AcctTempDir d;
    write_file(hlog(d), torn);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ledger_log_set_output(fopen("/dev/null", "w"));
      g_kill_at_sync = kill_at;
      g_ledger_sync_observer = kill_observer;
      acct_store_history_repair_torn_tail(d.store, 5, nullptr);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    AcctLogScope logs;
    ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
    EXPECT_EQ(HISTORY_CUT_GUARDING, acct_store_history_cut_state(d.store));
    EXPECT_EQ(112, file_size(hlog(d)));
    ASSERT_EQ(0, append(d, frame(6, 0, 2)));
    EXPECT_EQ(whole, read_file(hlog(d)));
    EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
    restart(d);
  }
}

int g_veto_at = 0;
int g_veto_calls = 0;
int veto_observer(int fd, int kind, int phase) {
  (void)fd;
  (void)kind;
  return phase == LEDGER_SYNC_PHASE_BEFORE && ++g_veto_calls == g_veto_at ? 1 : 0;
}

// The guard file's sync or the directory sync after its rename failing: the repair answers -1 with
// history_torn_cut_failed, the log keeps its torn end, no temporary is left, and the renamed guard file
// (directory sync failed) does not match the uncut log, so the next repair removes it and cuts again.
TEST(AcctHistoryCut, FailedGuardWriteLeavesTheLogUncut) {
  std::vector<uint8_t> whole = concat({encode(frame(5, 0, 1)), encode(frame(6, 0, 2))});
  std::vector<uint8_t> torn(whole.begin(), whole.begin() + 112 + 150);
  for (int veto_at = 1; veto_at <= 2; veto_at++) {
    SCOPED_TRACE(veto_at);
    AcctTempDir d;
    AcctLogScope logs;
    write_file(hlog(d), torn);
    g_veto_at = veto_at;
    g_veto_calls = 0;
    g_ledger_sync_observer = veto_observer;
    EXPECT_EQ(-1, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
    g_ledger_sync_observer = nullptr;
    EXPECT_TRUE(saw_event("history_torn_cut_failed"));
    EXPECT_EQ(HISTORY_CUT_NONE, acct_store_history_cut_state(d.store));
    EXPECT_EQ(torn, read_file(hlog(d)));
    EXPECT_FALSE(file_exists(guard(d) + ".tmp"));
    EXPECT_EQ(veto_at == 2, file_exists(guard(d)));
    ASSERT_EQ(0, acct_store_history_repair_torn_tail(d.store, 5, nullptr));
    EXPECT_EQ(HISTORY_CUT_GUARDING, acct_store_history_cut_state(d.store));
    EXPECT_EQ(112, file_size(hlog(d)));
    ASSERT_EQ(0, append(d, frame(6, 0, 2)));
    EXPECT_EQ(whole, read_file(hlog(d)));
    restart(d);
  }
}

}  // namespace
