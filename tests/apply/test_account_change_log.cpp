// Direct account changes (the active flag, a limit low or high) go through the log as the metadata records every
// replica applies: after a kill -9 at the acknowledgement and a power loss, the reopened node holds the last
// acknowledged flag and limits whatever frame-borne changes to the same account came before, between or after them,
// and a follower fed the recovered log from an empty start holds the same. A change the log refuses changes
// nothing; transfers racing a freeze are ordered by the freeze's frame.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ledger_engine_fingerprint.h"
#include "support/snapshot_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using namespace snaptest;

constexpr uint64_t SUBJECT = 3;  // the account whose flag and limits change
constexpr uint64_t COUNTERPART = 4;
constexpr uint64_t CREATED = 30;      // the account a frame-borne batch create adds
constexpr int64_t LOOSE_HIGH = 1000;  // a frame-borne high limit the later tightening must stay below
constexpr int64_t TIGHT_HIGH = 500;
constexpr int64_t FRAME_LOW = -2000;
constexpr int64_t OPENING_DEBIT = 25;

AccountKey subject_key() { return enginetest::key_of(SUBJECT, LEDGER, CURRENCY); }

Bytes active_body(const AccountKey& k, bool active) {
  Bytes b(WIRE_ACCOUNT_ACTIVE_SIZE, 0);
  wire_account_key_encode(b.data(), k);
  b[WIRE_ACCOUNT_KEY_SIZE] = active ? 1 : 0;
  return b;
}

Bytes update_body(LedgerEngine* e, const AccountKey& k, uint8_t kind, int64_t value) {
  AccountUpdateRequest u{};
  u.key = k;
  u.kind = kind;
  u.new_limit_low = value;
  u.new_limit_high = value;
  Bytes b(WIRE_ACCOUNT_UPDATE_SIZE);
  wire_encode_account_update(&u, b.data());
  put_u64le(b.data() + WIRE_ACCOUNT_UPDATE_TIMESTAMP, engine_hlc_now(e));
  return b;
}

Bytes batch_body(uint64_t id, uint64_t ts) {
  Bytes record = account_body(id, LEDGER, 0, INT64_MIN / 2, ts);
  Bytes b(4);
  put_u32le(b.data(), 1);
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

int64_t low_of(const AccountRecord& r) { return int64_t(acct_get_u64(&r, AccountRecord::LIMIT_LOW)); }
int64_t high_of(const AccountRecord& r) { return int64_t(acct_get_u64(&r, AccountRecord::LIMIT_HIGH)); }
bool inactive(const AccountRecord& r) { return (acct_get_u16(&r, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE) != 0; }

// The account's flag and limits as one node holds them.
struct AccountState {
  uint64_t found;
  uint64_t inactive;
  int64_t low;
  int64_t high;
};
static_assert(sizeof(AccountState) == 32);

AccountState state_of(LedgerEngine* e, uint64_t id) {
  AccountRecord r{};
  if (!enginetest::find_account(e, enginetest::key_of(id, LEDGER, CURRENCY), &r)) return AccountState{0, 0, 0, 0};
  return AccountState{1, inactive(r) ? 1u : 0u, low_of(r), high_of(r)};
}

// The steps of one run, in order: F freezes and T tightens the high limit directly; L (a limit-low update),
// A (a re-activation) and B (a batch create of another account) are frame-borne, written and applied as the server
// does; S writes a live state snapshot. The account ends as `want` says.
struct Scenario {
  const char* name;
  const char* steps;
  AccountState want;
};

[[noreturn]] void child(const std::string& dir, int fd, const char* steps, waltest::PowerLoss& loss) {
  loss.arm_child();
  TransferEngine f(EngineOptions(), dir);
  if (ledger_start(f.e()) != 0) _exit(2);
  setup_registry(f);
  AccountKey k = subject_key();
  // Frame-borne changes the direct ones come after: replaying them must not undo what follows.
  commit_meta(f, META_KIND_ACCOUNT_SET_ACTIVE, active_body(k, true));
  commit_meta(f, META_KIND_ACCOUNT_UPDATE, update_body(f.e(), k, ACCOUNT_UPDATE_LIMIT_HIGH, LOOSE_HIGH));
  if (state_of(f.e(), SUBJECT).high != LOOSE_HIGH) _exit(5);
  TransferResult res{};
  TransferRequest opening = req("opening", SUBJECT, COUNTERPART, OPENING_DEBIT);
  if (engine_transfer(f.e(), &opening, &res) != OK) _exit(5);
  for (const char* s = steps; *s != 0; s++) {
    switch (*s) {
      case 'F':
        if (engine_set_account_active(f.e(), 0, &k) != OK || !state_of(f.e(), SUBJECT).inactive) _exit(6);
        break;
      case 'T':
        if (engine_update_account_limit_high(f.e(), TIGHT_HIGH, &k) != OK) _exit(7);
        if (state_of(f.e(), SUBJECT).high != TIGHT_HIGH) _exit(7);
        break;
      case 'L':
        commit_meta(f, META_KIND_ACCOUNT_UPDATE, update_body(f.e(), k, ACCOUNT_UPDATE_LIMIT_LOW, FRAME_LOW));
        if (state_of(f.e(), SUBJECT).low != FRAME_LOW) _exit(8);
        break;
      case 'A':
        commit_meta(f, META_KIND_ACCOUNT_SET_ACTIVE, active_body(k, true));
        if (state_of(f.e(), SUBJECT).inactive) _exit(8);
        break;
      case 'B':
        commit_meta(f, META_KIND_ACCOUNT_BATCH, batch_body(CREATED, engine_hlc_now(f.e())));
        if (state_of(f.e(), CREATED).found == 0) _exit(9);
        break;
      case 'S': {
        uint64_t seq = 0;
        if (ledger_write_state_snapshot(f.e(), &seq) != SNAPSHOT_WRITTEN) _exit(10);
        break;
      }
      default:
        _exit(11);
    }
  }
  // Everything is acknowledged: report what this node answered, then the power goes.
  AccountState acked = state_of(f.e(), SUBJECT);
  if (ledger_write_full(fd, &acked, sizeof(acked)) != 0) _exit(4);
  raise(SIGKILL);
  _exit(3);
}

void check_scenario(const Scenario& s) {
  TempDir dir;
  waltest::PowerLoss loss(dir.path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child(dir.path, fds[1], s.steps, loss);
  }
  close(fds[1]);
  AccountState acked{};
  ssize_t got = read(fds[0], &acked, sizeof(acked));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(got, ssize_t(sizeof(acked))) << "the child was killed before every change was acknowledged";
  loss.apply();

  ASSERT_EQ(acked.found, 1u);
  ASSERT_EQ(acked.inactive, s.want.inactive);
  ASSERT_EQ(acked.low, s.want.low);
  ASSERT_EQ(acked.high, s.want.high);

  TransferEngine rec(EngineOptions(), dir.path);
  LedgerEngine* e = rec.e();
  ASSERT_NE(e->wal, nullptr);
  ASSERT_EQ(engine_halted(e), 0);
  AccountState now = state_of(e, SUBJECT);
  EXPECT_EQ(now.found, 1u);
  EXPECT_EQ(now.inactive, acked.inactive) << "the active flag is not the one last acknowledged";
  EXPECT_EQ(now.high, acked.high) << "the high limit is not the one last acknowledged";
  EXPECT_EQ(now.low, acked.low);
  EXPECT_EQ(rec.net(SUBJECT), -OPENING_DEBIT);
  if (strchr(s.steps, 'B') != nullptr) {
    EXPECT_EQ(state_of(e, CREATED).found, 1u);
  }
  TransferResult res{};
  TransferRequest after = req("after", SUBJECT, COUNTERPART, 5);
  EXPECT_EQ(engine_transfer(e, &after, &res), acked.inactive != 0 ? uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE) : OK);

  // The log alone holds the same account: a follower fed it from an empty start through the committed-frame apply.
  TransferEngine follower;
  waltest::LaneRead lane = waltest::read_lane(e->wal, 0, true);
  ASSERT_FALSE(lane.frames.empty());
  ASSERT_EQ(lane.frames.front().header.batch_seq, 1u) << "the log was reclaimed: no empty-start follower";
  for (const waltest::Frame& fr : lane.frames)
    ASSERT_EQ(wal_append_replica_frame(follower.w(), &fr.header, fr.payload.data(), 0), 0) << fr.header.batch_seq;
  engine_apply_note_committed(follower.e(), 0, lane.frames.back().header.batch_seq);
  drain_all(follower.e());
  EXPECT_EQ(follower.e()->apply_driver.failed.load(), 0u);
  AccountState followed = state_of(follower.e(), SUBJECT);
  EXPECT_EQ(followed.inactive, acked.inactive);
  EXPECT_EQ(followed.low, acked.low);
  EXPECT_EQ(followed.high, acked.high);
}

// The seq of the lane-0 metadata frame of `kind` naming the account, 0 when there is none (the last one wins).
uint64_t account_frame_seq(WalState* wal, uint32_t kind, const AccountKey& k) {
  uint64_t found = 0;
  for (const waltest::Frame& fr : waltest::read_lane(wal, 0, true).frames) {
    WalMetadataDecoded d;
    if (wal_metadata_decode(&fr.header, fr.payload.data(), uint32_t(fr.payload.size()), &d) != 0) continue;
    AccountKey named{};
    if (d.kind != kind || d.body_len < WIRE_ACCOUNT_KEY_SIZE || wire_account_key_decode(d.body, &named) != 0) continue;
    if (acct_key_equal(&named, &k)) found = metadata_frame_seq(&fr.header);
  }
  return found;
}

}  // namespace

TEST(AccountChangeLog, DirectChangesSurviveKill9InLogOrderWithFrameBorneOnes) {
  constexpr int64_t ANY_LOW = INT64_MIN / 2;  // the low limit the account was created with
  const Scenario scenarios[] = {
      {"freeze then tighten", "FT", {1, 1, ANY_LOW, TIGHT_HIGH}},
      {"a frame-borne limit update between them", "FLT", {1, 1, FRAME_LOW, TIGHT_HIGH}},
      {"a frame-borne batch create between them", "FBT", {1, 1, ANY_LOW, TIGHT_HIGH}},
      {"a frame-borne limit update last", "FTL", {1, 1, FRAME_LOW, TIGHT_HIGH}},
      {"a frame-borne re-activation last", "FTA", {1, 0, ANY_LOW, TIGHT_HIGH}},
      {"a live snapshot between them", "FSLT", {1, 1, FRAME_LOW, TIGHT_HIGH}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    check_scenario(s);
    if (HasFatalFailure()) return;
  }
}

// A change whose log write fails is answered as failed (retryable) and leaves the account and its store as they
// were.
TEST(AccountChangeLog, AFailedLogWriteChangesNothing) {
  struct Case {
    const char* name;
    LedgerStatus (*change)(LedgerEngine*, const AccountKey&);
  } cases[] = {
      {"deactivate", [](LedgerEngine* e, const AccountKey& k) { return engine_set_account_active(e, 0, &k); }},
      {"limit low", [](LedgerEngine* e, const AccountKey& k) { return engine_update_account_limit_low(e, -7, &k); }},
      {"limit high", [](LedgerEngine* e, const AccountKey& k) { return engine_update_account_limit_high(e, 7, &k); }},
      {"prepared update outside a frame",
       [](LedgerEngine* e, const AccountKey& k) {
         AccountUpdateRequest u{};
         u.key = k;
         u.kind = ACCOUNT_UPDATE_LIMIT_HIGH;
         u.new_limit_high = 7;
         AccountRecord prepared;
         LedgerStatus st = engine_prepare_account_update(e, &u, &prepared);
         return st != OK ? st : engine_publish_prepared_account_update(e, &u, &prepared);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine f;
    f.account(SUBJECT);
    AccountKey k = subject_key();
    AccountRecord before = f.record(SUBJECT);
    uint64_t store_before = 0, store_after = 0;
    ASSERT_EQ(acct_store_meta_log_size(f.e()->acct_store, &store_before), 0);
    enginetest::veto_syncs_of(".wal");
    LedgerStatus st = c.change(f.e(), k);
    g_ledger_sync_observer = nullptr;
    EXPECT_NE(st, OK);
    EXPECT_TRUE(ledger_status_is_retryable(st)) << ledger_status_str(st);
    EXPECT_GT(enginetest::g_veto_count.load(), 0) << "the change never reached the log";
    AccountRecord after = f.record(SUBJECT);
    EXPECT_EQ(memcmp(before.bytes, after.bytes, AccountRecord::SIZE), 0);
    ASSERT_EQ(acct_store_meta_log_size(f.e()->acct_store, &store_after), 0);
    EXPECT_EQ(store_after, store_before) << "the account store took a change the log did not";
  }
}

// Refused changes write nothing; each accepted one writes one record of its kind (deactivating twice writes two),
// and a closed account is never re-activated.
TEST(AccountChangeLog, RefusedChangesWriteNoFrameAndEachAcceptedOneWritesItsRecord) {
  TransferEngine f;
  f.account(SUBJECT, -100, 100);
  f.account(COUNTERPART, -100, 100, ACCOUNT_FLAG_CLOSED);
  AccountKey k = subject_key();
  AccountKey closed = enginetest::key_of(COUNTERPART, LEDGER, CURRENCY);
  AccountKey missing = enginetest::key_of(77, LEDGER, CURRENCY);
  struct Case {
    const char* name;
    std::function<LedgerStatus()> change;
    LedgerStatus want;
    uint32_t kind;  // the record an accepted change writes; 0 for a refusal
  } cases[] = {
      {"re-activate a closed account", [&] { return engine_set_account_active(f.e(), 1, &closed); }, ERR_CONFIG, 0},
      {"deactivate a closed account", [&] { return engine_set_account_active(f.e(), 0, &closed); }, ERR_CONFIG, 0},
      {"deactivate an unknown account", [&] { return engine_set_account_active(f.e(), 0, &missing); }, ERR_NOT_FOUND,
       0},
      {"low above the net balance", [&] { return engine_update_account_limit_low(f.e(), 1, &k); }, ERR_LIMIT, 0},
      {"high below low", [&] { return engine_update_account_limit_high(f.e(), -101, &k); }, ERR_CONFIG, 0},
      {"deactivate", [&] { return engine_set_account_active(f.e(), 0, &k); }, OK, META_KIND_ACCOUNT_SET_ACTIVE},
      {"deactivate again", [&] { return engine_set_account_active(f.e(), 0, &k); }, OK, META_KIND_ACCOUNT_SET_ACTIVE},
      {"tighten high", [&] { return engine_update_account_limit_high(f.e(), 50, &k); }, OK, META_KIND_ACCOUNT_UPDATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<waltest::Frame> before = waltest::read_lane(f.w(), 0, true).frames;
    EXPECT_EQ(c.change(), c.want);
    std::vector<waltest::Frame> after = waltest::read_lane(f.w(), 0, true).frames;
    ASSERT_EQ(after.size(), before.size() + (c.kind != 0 ? 1 : 0));
    if (c.kind == 0) continue;
    WalMetadataDecoded d;
    ASSERT_EQ(wal_metadata_decode(&after.back().header, after.back().payload.data(),
                                  uint32_t(after.back().payload.size()), &d),
              0);
    EXPECT_EQ(d.kind, c.kind);
  }
  EXPECT_TRUE(inactive(f.record(SUBJECT)));
  EXPECT_EQ(high_of(f.record(SUBJECT)), 50);
  EXPECT_FALSE(inactive(f.record(COUNTERPART)));
}

// Transfers racing a freeze of their debit account: every one answered OK is in the log before the freeze's frame,
// every one staged after it is refused, and a follower fed the log reaches this node's state.
TEST(AccountChangeLog, TransfersRacingAFreezeAreOrderedByItsFrame) {
  constexpr uint32_t BEFORE_FREEZE = 20;  // transfers posted before the freeze starts
  constexpr uint32_t AFTER_FREEZE = 10;   // transfers begun after it returned
  constexpr uint32_t TRANSFERS_MAX = 4000;
  TransferEngine f;
  ASSERT_EQ(ledger_start(f.e()), 0);
  setup_registry(f);
  AccountKey k = subject_key();
  std::mutex mu;
  std::condition_variable cv;
  uint32_t posted = 0;
  std::atomic<bool> frozen{false};
  struct Answer {
    uint32_t status;
    uint64_t seq;
    bool begun_after_freeze;
  };
  std::vector<Answer> answers;
  answers.reserve(TRANSFERS_MAX);
  std::thread load([&] {
    uint32_t after = 0;
    for (uint32_t i = 0; i < TRANSFERS_MAX && after < AFTER_FREEZE; i++) {
      bool begun_after = frozen.load();
      after += begun_after ? 1 : 0;
      TransferRequest r = req("race-" + std::to_string(i), SUBJECT, COUNTERPART, 1);
      TransferResult res{};
      uint32_t st = engine_transfer(f.e(), &r, &res);
      std::lock_guard<std::mutex> g(mu);
      answers.push_back(Answer{st, uint64_t(res.seq), begun_after});
      posted++;
      cv.notify_all();
    }
  });
  bool reached = false;
  {
    std::unique_lock<std::mutex> g(mu);
    reached = cv.wait_for(g, std::chrono::seconds(60), [&] { return posted >= BEFORE_FREEZE; });
  }
  LedgerStatus st = engine_set_account_active(f.e(), 0, &k);
  frozen.store(true);
  load.join();
  ASSERT_TRUE(reached);
  ASSERT_EQ(st, OK);
  uint64_t freeze_seq = account_frame_seq(f.w(), META_KIND_ACCOUNT_SET_ACTIVE, k);
  ASSERT_NE(freeze_seq, 0u) << "the freeze wrote no frame";
  uint32_t ok = 0, refused_after = 0;
  for (size_t i = 0; i < answers.size(); i++) {
    SCOPED_TRACE(i);
    const Answer& a = answers[i];
    if (a.status == OK) {
      ok++;
      EXPECT_LT(a.seq, freeze_seq) << "a transfer answered OK is in the log after the freeze";
      EXPECT_FALSE(a.begun_after_freeze);
    } else {
      EXPECT_EQ(a.status, uint32_t(ERR_DEBIT_ACCOUNT_INACTIVE));
      refused_after += a.begun_after_freeze ? 1 : 0;
    }
  }
  EXPECT_GE(ok, BEFORE_FREEZE);
  EXPECT_EQ(refused_after, AFTER_FREEZE);

  TransferEngine follower;
  waltest::LaneRead lane = waltest::read_lane(f.w(), 0, true);
  for (const waltest::Frame& fr : lane.frames)
    ASSERT_EQ(wal_append_replica_frame(follower.w(), &fr.header, fr.payload.data(), 0), 0) << fr.header.batch_seq;
  engine_apply_note_committed(follower.e(), 0, lane.frames.back().header.batch_seq);
  drain_all(follower.e());
  EXPECT_EQ(follower.e()->apply_driver.failed.load(), 0u);
  EXPECT_EQ(state_of(follower.e(), SUBJECT).inactive, 1u);
  EXPECT_EQ(follower.net(SUBJECT), f.net(SUBJECT));
  EXPECT_EQ(engine_state_fingerprint(follower.e()), engine_state_fingerprint(f.e()));
}

// A committed change whose apply fails on this node (its account-store or history write refused) halts the engine
// with its message: later writes are refused at once instead of waiting for a frame that is never marked applied,
// and a restart replays the change from the log.
TEST(AccountChangeLog, ACommittedChangeThatCannotBeAppliedHereHaltsTheEngine) {
  struct Case {
    const char* name;
    const char* refused_file;
    uint32_t kind;
    LedgerStatus (*change)(LedgerEngine*, const AccountKey&);
    AccountState want;  // after the restart
  } cases[] = {
      {"deactivate", "accounts.meta.log", META_KIND_ACCOUNT_SET_ACTIVE,
       [](LedgerEngine* e, const AccountKey& k) { return engine_set_account_active(e, 0, &k); },
       {1, 1, INT64_MIN / 2, INT64_MAX / 2}},
      {"tighten high", "accounts.history.log", META_KIND_ACCOUNT_UPDATE,
       [](LedgerEngine* e, const AccountKey& k) { return engine_update_account_limit_high(e, TIGHT_HIGH, &k); },
       {1, 0, INT64_MIN / 2, TIGHT_HIGH}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AccountKey k = subject_key();
    {
      TransferEngine f(EngineOptions(), dir.path);
      ASSERT_EQ(ledger_start(f.e()), 0);
      setup_registry(f);
      enginetest::veto_syncs_of(c.refused_file);
      LedgerStatus st = c.change(f.e(), k);
      g_ledger_sync_observer = nullptr;
      EXPECT_GT(enginetest::g_veto_count.load(), 0) << "the apply never wrote " << c.refused_file;
      EXPECT_NE(account_frame_seq(f.w(), c.kind, k), 0u) << "the change is not in the log";
      EXPECT_EQ(st, ERR_CORRUPTION) << ledger_status_str(st);
      TransferRequest after = req("after-halt", SUBJECT, COUNTERPART, 5);
      TransferResult res{};
      EXPECT_EQ(engine_transfer(f.e(), &after, &res), uint32_t(ERR_CORRUPTION));
      EXPECT_EQ(f.e()->write.settle_degraded.load(), 0u) << "a writer waited out a frame never marked applied";
      ASSERT_EQ(engine_halted(f.e()), 1);
      std::string message = f.e()->halt_message;
      EXPECT_NE(message.find("account change msg_type=" + std::to_string(c.kind) + " committed at seq="),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("could not be applied here (ERR_DISK_WRITE)"), std::string::npos) << message;
    }
    TransferEngine again(EngineOptions(), dir.path);
    EXPECT_EQ(engine_halted(again.e()), 0);
    AccountState now = state_of(again.e(), SUBJECT);
    EXPECT_EQ(now.inactive, c.want.inactive);
    EXPECT_EQ(now.high, c.want.high);
  }
}
