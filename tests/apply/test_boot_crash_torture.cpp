// Crash torture of boot recovery: a forked child runs a seeded mix of writes on a started engine (plain batches,
// reservations with commits and rollbacks, tiered holds and commits, expiry passes, retries, live state snapshots)
// and streams every acknowledged outcome to its parent; it dies by SIGKILL at a chosen sync (just before it, or
// just after it returned) or when the parent kills it after a seeded number of acknowledgements. The parent drops
// what a power loss drops, reopens the directory with a fresh engine and checks that every acknowledged outcome is
// there exactly once, that money is conserved, and that the state equals a reference engine fed the recovered
// log's frames from an empty start through the follower's committed-frame apply.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_durable.h"
#include "support/apply_test_support.h"
#include "support/snapshot_test_support.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal_durability_check.h"

namespace {

using namespace snaptest;

enum AckKind : uint32_t { ACK_PLAIN = 1, ACK_HOLD, ACK_FINAL, ACK_END };

// One acknowledged outcome as the child saw it: the identity's phase and the seq of the frame that gave it.
struct Ack {
  uint8_t identity[32];
  uint64_t seq;
  uint32_t kind;
  uint32_t phase;
  uint64_t debit;
  uint64_t credit;
  uint64_t amount;
  char txn[40];
};
static_assert(sizeof(Ack) == 112);

struct TortureRun {
  uint32_t seed;
  int64_t sync_kill;         // kill at this sync (counted from the end of the setup); 0: the parent kills
  int phase;                 // LEDGER_SYNC_PHASE_BEFORE or LEDGER_SYNC_PHASE_AFTER
  uint32_t kill_after_acks;  // parent kill after this many acknowledgements (sync_kill == 0)
  bool snapshots;
  uint32_t lanes;
  const char* dedup_backend;
  bool false_ack_selftest;
};

constexpr int STEPS = 220;

std::atomic<int64_t> g_countdown{0};
std::atomic<int> g_kill_phase{0};

int kill_at_sync(int, int, int phase) {
  if (phase == g_kill_phase.load() && g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1) raise(SIGKILL);
  return 0;
}

const char* g_backend = "run";
void tweak(NodeConfig* c) { snprintf(c->dedup_backend, sizeof(c->dedup_backend), "%s", g_backend); }

EngineOptions options_for(uint32_t lanes) {
  EngineOptions o;
  o.lanes = lanes;
  o.tweak = tweak;
  return o;
}

// The identity's entry: the partition index, else the cold tier. False when neither holds it.
bool lookup(LedgerEngine* e, const uint8_t* id, PartitionEntry* out) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  PartitionEntry* hit = partition_probe(index, id, p);
  if (hit != nullptr) *out = *hit;
  partition_unlock(&index->slabs[p]);
  if (hit != nullptr) return true;
  return e->dedup_store != nullptr && dedup_store_lookup(e->dedup_store, id, out) == 1;
}

struct OpenHold {
  std::array<uint8_t, 32> id;
  bool tiered;
};

[[noreturn]] void child(const std::string& dir, int fd, const TortureRun& run, waltest::PowerLoss& loss) {
  loss.arm_child();
  if (run.false_ack_selftest) {
    setenv("OBRIDB_FALSE_ACK_SELFTEST", "1", 1);
    engine_wal_ack_switches_reset_for_test();
  }
  TransferEngine f(options_for(run.lanes), dir);
  if (ledger_start(f.e()) != 0) _exit(2);
  setup_registry(f);
  auto send = [&](const Ack& a) {
    // The self-test forces the first acknowledgement through the durability hold: it must have been taken.
    if (run.false_ack_selftest && f.e()->write.counters.wal_false_ack_blocked_total.load() == 0) _exit(10);
    if (ledger_write_full(fd, &a, sizeof(a)) != 0) _exit(4);
  };
  if (run.sync_kill > 0) {
    g_kill_phase = run.phase;
    g_countdown = run.sync_kill;
    waltest::set_sync_hook(kill_at_sync);
  }
  std::mt19937 rng(run.seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  std::vector<OpenHold> open;
  std::vector<std::pair<TransferRequest, Ack>> posted;
  for (int step = 0; step < STEPS; step++) {
    std::string txn = "t" + std::to_string(run.seed) + "-" + std::to_string(step);
    uint32_t op = pick(10);
    if (run.snapshots && step % 40 == 39) {
      uint64_t seq = 0;
      int rc = ledger_write_state_snapshot(f.e(), &seq);
      if (rc != SNAPSHOT_WRITTEN && rc != SNAPSHOT_DEFERRED) _exit(6);
    }
    if (op <= 2) {
      uint32_t n = 1 + pick(6);
      std::vector<TransferRequest> batch;
      for (uint32_t i = 0; i < n; i++)
        batch.push_back(req(txn + "b" + std::to_string(i), 1 + pick(6), 1 + pick(6), 1 + pick(50)));
      std::vector<TransferResult> res(n);
      std::vector<uint32_t> st(n);
      engine_transfer_batch(f.e(), batch.data(), n, res.data(), st.data());
      for (uint32_t i = 0; i < n; i++) {
        if (st[i] != OK) continue;
        Ack a{};
        memcpy(a.identity, res[i].identity, 32);
        a.seq = uint64_t(res[i].seq);
        a.kind = ACK_PLAIN;
        a.phase = PHASE_POSTED;
        a.debit = get_u64le(batch[i].debit_account_id);
        a.credit = get_u64le(batch[i].credit_account_id);
        a.amount = batch[i].amount;
        memcpy(a.txn, batch[i].txn_id, batch[i].txn_id_len);
        send(a);
        posted.emplace_back(batch[i], a);
      }
    } else if (op == 3 || op == 4) {
      TransferRequest r = req(txn, 1 + pick(6), 1 + pick(6), 1 + pick(40));
      TransferResult res{};
      if (engine_reserve(f.e(), &r, &res) != OK) continue;
      Ack a{};
      memcpy(a.identity, res.identity, 32);
      a.seq = uint64_t(res.seq);
      a.kind = ACK_HOLD;
      a.phase = PHASE_PENDING;
      a.amount = r.amount;
      send(a);
      open.push_back(OpenHold{{}, false});
      memcpy(open.back().id.data(), res.identity, 32);
    } else if (op == 5) {
      TieredTransferRequest r = tiered(txn, 1 + pick(30));
      TieredTransferResult res{};
      uint32_t st = 0;
      engine_tiered_reserve_batch(f.e(), &r, 1, &res, &st);
      if (st != OK) continue;
      Ack a{};
      memcpy(a.identity, res.identity, 32);
      a.seq = uint64_t(res.seq);
      a.kind = ACK_HOLD;
      a.phase = PHASE_PENDING;
      a.amount = uint64_t(r.amount);
      send(a);
      open.push_back(OpenHold{{}, true});
      memcpy(open.back().id.data(), res.identity, 32);
    } else if (op == 6 && !open.empty()) {
      uint32_t i = pick(uint32_t(open.size()));
      OpenHold h = open[i];
      bool commit = pick(3) != 0;
      uint32_t st = 0;
      int64_t seq = 0;
      if (h.tiered) {
        TieredTransferResult res{};
        const uint8_t(*ids)[32] = reinterpret_cast<const uint8_t(*)[32]>(h.id.data());
        if (commit) {
          engine_tiered_commit_batch(f.e(), ids, 1, &res, &st);
        } else {
          engine_tiered_rollback_batch(f.e(), ids, 1, &res, &st);
        }
        seq = res.seq;
      } else {
        TransferResult res{};
        st = commit ? engine_commit(f.e(), &res, h.id.data()) : engine_rollback(f.e(), &res, h.id.data());
        seq = res.seq;
      }
      if (st != OK) continue;
      Ack a{};
      memcpy(a.identity, h.id.data(), 32);
      a.seq = uint64_t(seq);
      a.kind = ACK_FINAL;
      a.phase = commit ? PHASE_POSTED : PHASE_VOIDED;
      send(a);
      open.erase(open.begin() + i);
    } else if (op == 7 && !open.empty()) {
      // Expire the oldest open hold (and whatever else is due by then) with a pass at its deadline.
      PartitionEntry e{};
      if (!lookup(f.e(), open.front().id.data(), &e) || e.deadline == 0) _exit(7);
      engine_reserve_expiry_pass(f.e(), e.deadline + 1, 1);
      for (size_t i = 0; i < open.size();) {
        PartitionEntry now{};
        if (!lookup(f.e(), open[i].id.data(), &now)) _exit(7);
        if (now.phase != PHASE_EXPIRED) {
          i++;
          continue;
        }
        Ack a{};
        memcpy(a.identity, open[i].id.data(), 32);
        a.seq = now.seq;
        a.kind = ACK_FINAL;
        a.phase = PHASE_EXPIRED;
        send(a);
        open.erase(open.begin() + long(i));
      }
    } else if (op >= 8 && !posted.empty()) {
      // A retry of an earlier acknowledged transfer answers its first outcome and writes nothing.
      const auto& [r, first] = posted[pick(uint32_t(posted.size()))];
      TransferResult res{};
      uint32_t st = engine_transfer(f.e(), &r, &res);
      if (st == ERR_WAL_TIMEOUT) continue;
      if (st != OK_DUPLICATE || uint64_t(res.seq) != first.seq) _exit(8);
    }
  }
  Ack end{};
  end.kind = ACK_END;
  send(end);
  raise(SIGKILL);  // everything acknowledged: the power goes now
  _exit(3);
}

struct RunOutcome {
  bool reached_end = false;
  size_t acked = 0;
  bool snapshot_loaded = false;
};

int64_t field(const AccountRecord& r, size_t off) { return int64_t(acct_get_u64(&r, off)); }

void check_run(const TortureRun& run, RunOutcome* out) {
  g_backend = run.dedup_backend;
  TempDir dir;
  waltest::PowerLoss loss(dir.path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child(dir.path, fds[1], run, loss);
  }
  close(fds[1]);
  std::vector<Ack> acks;
  Ack a;
  size_t have = 0;
  bool killed = false;
  for (;;) {
    ssize_t r = read(fds[0], reinterpret_cast<uint8_t*>(&a) + have, sizeof(a) - have);
    if (r <= 0) break;
    have += size_t(r);
    if (have < sizeof(a)) continue;
    have = 0;
    if (a.kind == ACK_END) {
      out->reached_end = true;
      continue;
    }
    acks.push_back(a);
    if (run.sync_kill == 0 && !killed && acks.size() >= run.kill_after_acks) {
      kill(pid, SIGKILL);  // keep reading: what was written before the kill was acknowledged
      killed = true;
    }
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  out->acked = acks.size();
  loss.apply();

  std::map<std::string, Ack> last;
  for (const Ack& x : acks)
    last[std::string(reinterpret_cast<const char*>(x.identity), 32)] = x;

  bool failed_before = ::testing::Test::HasFailure();
  applytest::LogCapture logs;
  TransferEngine rec(options_for(run.lanes), dir.path);
  LedgerEngine* e = rec.e();
  ASSERT_EQ(::testing::Test::HasFailure(), failed_before) << "the recovered directory did not open";
  ASSERT_NE(e->wal, nullptr);
  ASSERT_EQ(engine_halted(e), 0);
  // The history segments a checkpoint saw on disk are still there: a segment the kill left active is read back,
  // so the boot keeps its emit certificate.
  {
    std::lock_guard<std::mutex> g(applytest::LogCapture::mu());
    for (const auto& l : applytest::LogCapture::lines())
      EXPECT_NE(l.event, "emit_cert_withdrawn") << l.message;
  }
  out->snapshot_loaded = e->ckpt.snapshot_index.load() != 0;

  // Every acknowledged outcome is there: a hold acknowledged open may since have ended by a frame that reached
  // the log unacknowledged, never the other way.
  for (const auto& [key, x] : last) {
    PartitionEntry got{};
    ASSERT_TRUE(lookup(e, x.identity, &got)) << "acknowledged identity at seq " << x.seq << " lost";
    if (x.phase == PHASE_PENDING && got.phase != PHASE_PENDING) {
      EXPECT_GT(got.seq, x.seq) << "hold acknowledged at seq " << x.seq;
      EXPECT_TRUE(got.phase == PHASE_POSTED || got.phase == PHASE_VOIDED || got.phase == PHASE_EXPIRED);
      continue;
    }
    EXPECT_TRUE(got.phase == x.phase && got.seq == x.seq)
        << "acknowledged phase " << x.phase << " at seq " << x.seq << ", recovered phase " << unsigned(got.phase)
        << " at seq " << got.seq;
  }

  // Exactly once: no identity is opened twice or ended twice in the log, and every acknowledged commit or
  // rollback is in the log at its seq.
  // Identity: the frames holding a record that opens it, and those holding one that ends it (a tiered item's
  // legs are records of one frame).
  std::map<std::string, std::pair<std::set<uint64_t>, std::set<uint64_t>>> seen;
  std::map<std::string, uint64_t> ends;
  struct VisitCtx {
    std::map<std::string, std::pair<std::set<uint64_t>, std::set<uint64_t>>>* seen;
    std::map<std::string, uint64_t>* ends;
  } vctx{&seen, &ends};
  for (uint32_t l = 0; l < run.lanes; l++) {
    waltest::LaneRead lane = waltest::read_lane(e->wal, l, true);
    for (const waltest::Frame& fr : lane.frames) {
      if (fr.header.frame_type != WAL_FRAME_TYPE_DATA) continue;
      wal_frame_visit_terminal_identities(
          fr.header.ledger_id, fr.header.batch_seq, fr.payload.data(), fr.payload.size(),
          [](const LedgerWalDecoded* r, uint64_t seq, uint32_t, void* c) {
            auto* x = static_cast<VisitCtx*>(c);
            std::string k(reinterpret_cast<const char*>(r->transfer_id), 32);
            auto& [opened, ended] = (*x->seen)[k];
            if (r->phase == PHASE_PENDING) {
              opened.insert(seq);
            } else {
              ended.insert(seq);
              (*x->ends)[k] = seq;
            }
          },
          &vctx);
    }
  }
  for (const auto& [key, counts] : seen) {
    EXPECT_LE(counts.first.size(), 1u) << "an identity is opened twice in the log";
    EXPECT_LE(counts.second.size(), 1u) << "an identity ends twice in the log";
  }
  for (const auto& [key, x] : last) {
    if (x.phase == PHASE_PENDING || x.phase == PHASE_EXPIRED) continue;
    auto it = ends.find(key);
    ASSERT_NE(it, ends.end()) << "acknowledged end at seq " << x.seq << " not in the log";
  }

  // Money is conserved: posted credits equal posted debits; pending debits equal the open holds' legs.
  uint32_t n = e->accounts.live_count.load();
  std::vector<AccountRecord> accounts(n + 1);
  uint32_t got = ledger_account_dir_flatten(&e->accounts, accounts.data(), n + 1);
  int64_t cp = 0, dp = 0, cpend = 0, dpend = 0;
  for (uint32_t i = 0; i < got; i++) {
    cp += field(accounts[i], AccountRecord::CREDITS_POSTED);
    dp += field(accounts[i], AccountRecord::DEBITS_POSTED);
    cpend += field(accounts[i], AccountRecord::CREDITS_PENDING);
    dpend += field(accounts[i], AccountRecord::DEBITS_PENDING);
  }
  int64_t held = 0;
  pc_lock(e);
  for (uint32_t i = 0; i < pc_live_count_locked(e); i++) {
    const PendingCacheEntry* h = pc_live_at_locked(e, i);
    held += h->amount;
    if (h->leg_count == 2) held += h->second_amount != 0 ? h->second_amount : h->amount;
  }
  pc_unlock(e);
  // A hold is carried on its debit legs only.
  EXPECT_EQ(cp, dp);
  EXPECT_EQ(cpend, 0);
  EXPECT_EQ(dpend, held);
  if (acks.size() > 8) {
    EXPECT_GT(cp, 0);
  }

  // The recovered state is the log's: a reference fed every frame the recovered log holds, from an empty start.
  uint64_t fingerprint = engine_state_fingerprint(e);
  {
    TransferEngine ref(options_for(run.lanes));
    for (uint32_t l = 0; l < run.lanes; l++) {
      waltest::LaneRead lane = waltest::read_lane(e->wal, l, true);
      ASSERT_FALSE(lane.frames.empty());
      ASSERT_EQ(lane.frames.front().header.batch_seq, 1u) << "the log was reclaimed: no empty-start reference";
      for (const waltest::Frame& fr : lane.frames)
        ASSERT_EQ(wal_append_replica_frame(ref.w(), &fr.header, fr.payload.data(), 0), 0) << fr.header.batch_seq;
      engine_apply_note_committed(ref.e(), l, lane.frames.back().header.batch_seq);
    }
    drain_all(ref.e());
    EXPECT_EQ(engine_halted(ref.e()), 0);
    EXPECT_EQ(ref.e()->apply_driver.failed.load(), 0u);
    EXPECT_EQ(engine_state_fingerprint(ref.e()), fingerprint);
  }

  // A retry of an acknowledged transfer answers OK_DUPLICATE with its seq and writes nothing.
  uint64_t before = e->published_batch_seq.load();
  for (const auto& [key, x] : last) {
    if (x.kind != ACK_PLAIN) continue;
    TransferRequest r = req(std::string(x.txn), x.debit, x.credit, x.amount);
    TransferResult res{};
    EXPECT_EQ(engine_transfer(e, &r, &res), OK_DUPLICATE) << x.txn;
    EXPECT_EQ(uint64_t(res.seq), x.seq) << x.txn;
  }
  EXPECT_EQ(e->published_batch_seq.load(), before);
  EXPECT_EQ(engine_state_fingerprint(e), fingerprint);
}

}  // namespace

TEST(BootCrashTorture, AcknowledgedWritesSurviveKill9AtSyncsAndAtRandomMoments) {
  auto start = std::chrono::steady_clock::now();
  std::vector<TortureRun> runs;
  const int64_t sync_points[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
  for (size_t i = 0; i < sizeof(sync_points) / sizeof(sync_points[0]); i++) {
    TortureRun r{};
    r.seed = uint32_t(100 + i);
    r.sync_kill = sync_points[i];
    r.phase = i % 2 == 0 ? LEDGER_SYNC_PHASE_BEFORE : LEDGER_SYNC_PHASE_AFTER;
    r.snapshots = i % 3 == 1;
    r.lanes = 1;
    r.dedup_backend = "run";
    r.false_ack_selftest = i == 4;
    runs.push_back(r);
  }
  std::mt19937 rng(20261217);
  for (uint32_t i = 0; i < 4; i++) {
    TortureRun r{};
    r.seed = 200 + i;
    r.kill_after_acks = 20 + rng() % 300;
    r.snapshots = i % 2 == 0;
    r.lanes = 1;
    r.dedup_backend = "run";
    runs.push_back(r);
  }
  int ended = 0, snapshot_boots = 0;
  for (const TortureRun& r : runs) {
    SCOPED_TRACE("seed " + std::to_string(r.seed) + " sync " + std::to_string(r.sync_kill) + " phase " +
                 std::to_string(r.phase) + " after acks " + std::to_string(r.kill_after_acks) +
                 (r.snapshots ? " snapshots" : ""));
    RunOutcome o;
    check_run(r, &o);
    if (HasFatalFailure()) return;
    if (r.false_ack_selftest) {
      EXPECT_GT(o.acked, 0u) << "the self-test's held acknowledgement was never given";
    }
    ended += o.reached_end ? 1 : 0;
    snapshot_boots += o.snapshot_loaded ? 1 : 0;
  }
  EXPECT_LE(ended, 3) << "most kills must fall inside the load";
  EXPECT_GE(snapshot_boots, 1) << "some boot must load a snapshot";
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("[ torture ] %zu runs, %d reached the end, %d booted from a snapshot, %.1f s\n", runs.size(), ended,
         snapshot_boots, s);
}

TEST(BootCrashTorture, TwoLanesAndTheMemoryDedupBackEnd) {
  const TortureRun runs[] = {
      {300, 40, LEDGER_SYNC_PHASE_AFTER, 0, true, 2, "memory", false},
      {301, 0, 0, 150, false, 2, "memory", false},
  };
  for (const TortureRun& r : runs) {
    SCOPED_TRACE("seed " + std::to_string(r.seed));
    RunOutcome o;
    check_run(r, &o);
    if (HasFatalFailure()) return;
  }
}

// An account's active flag and limits, changed and acknowledged, survive a kill -9 right after the answer and a
// power loss: the reopened engine reads them as acknowledged, and a write the flag refuses stays refused.
TEST(BootCrashTorture, AccountActiveFlagAndLimitsSurviveKill9) {
  g_backend = "run";
  TempDir dir;
  waltest::PowerLoss loss(dir.path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    loss.arm_child();
    TransferEngine f(options_for(1), dir.path);
    if (ledger_start(f.e()) != 0) _exit(2);
    setup_registry(f);
    TransferResult res{};
    TransferRequest before = req("before", 3, 4, 25);
    if (engine_transfer(f.e(), &before, &res) != OK) _exit(5);
    AccountKey k3 = enginetest::key_of(3, LEDGER, CURRENCY);
    AccountKey k4 = enginetest::key_of(4, LEDGER, CURRENCY);
    AccountKey k5 = enginetest::key_of(5, LEDGER, CURRENCY);
    if (engine_set_account_active(f.e(), 0, &k3) != OK) _exit(6);
    if (engine_update_account_limit_low(f.e(), -1000, &k4) != OK) _exit(7);
    if (engine_update_account_limit_high(f.e(), 5000, &k4) != OK) _exit(8);
    if (engine_set_account_active(f.e(), 0, &k5) != OK || engine_set_account_active(f.e(), 1, &k5) != OK) _exit(9);
    char done = 1;
    if (ledger_write_full(fds[1], &done, 1) != 0) _exit(4);
    raise(SIGKILL);
    _exit(3);
  }
  close(fds[1]);
  char done = 0;
  ssize_t got = read(fds[0], &done, 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(got, 1) << "the child was killed before every change was acknowledged";
  loss.apply();

  TransferEngine rec(options_for(1), dir.path);
  ASSERT_NE(rec.e()->wal, nullptr);
  AccountRecord a3 = rec.record(3), a4 = rec.record(4), a5 = rec.record(5);
  EXPECT_EQ(field(a4, AccountRecord::LIMIT_LOW), -1000);
  EXPECT_EQ(field(a4, AccountRecord::LIMIT_HIGH), 5000);
  EXPECT_EQ(field(a4, AccountRecord::CREDITS_POSTED), 25);
  EXPECT_EQ(field(a3, AccountRecord::DEBITS_POSTED), 25);
  EXPECT_EQ(acct_get_u16(&a5, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE, 0);
  EXPECT_NE(acct_get_u16(&a3, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE, 0);
  TransferResult res{};
  TransferRequest after = req("after", 3, 4, 5);
  EXPECT_NE(engine_transfer(rec.e(), &after, &res), OK) << "an inactive account takes no transfer";
}
