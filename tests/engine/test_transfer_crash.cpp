// Crash: a child posts batches and reports each acknowledged transfer to its parent through a pipe; it is killed
// with SIGKILL at a WAL sync (just before one, or just after one returned), and its files then lose what a power
// loss would lose (cut back to their last synced length). The parent reopens the WAL and finds every acknowledged
// transfer in a frame at the acknowledged seq, as POSTED, with the acknowledged fields. The child's WAL syncs are
// audited: no frame may be counted durable before its sync.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "transfer_test_support.h"

using namespace xfertest;

namespace {

struct AckedTransfer {
  uint64_t seq;
  uint32_t frame_index;
  uint32_t reserved;
  uint8_t identity[32];
  uint64_t debit;
  uint64_t credit;
  uint64_t amount;
};
static_assert(sizeof(AckedTransfer) == 72);

constexpr uint32_t CRASH_ACCOUNTS = 40;
constexpr uint32_t CRASH_BATCHES = 400;
constexpr uint32_t CRASH_BATCH_SIZE = 6;

bool write_all(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

[[noreturn]] void child(const std::string& dir, int fd, int64_t countdown, int phase, waltest::PowerLoss& loss) {
  loss.arm_child();
  TransferEngine f(EngineOptions(), dir);
  waltest::audit_register(f.w());
  for (uint64_t id = 1; id <= CRASH_ACCOUNTS; id++) {
    AccountCreateRequest r = enginetest::create_req(id, LEDGER, CURRENCY);
    if (engine_create_account(f.e(), &r) != OK) _exit(2);
  }
  waltest::arm_kill_at_sync(countdown, phase);
  for (uint32_t b = 0; b < CRASH_BATCHES; b++) {
    TransferRequest batch[CRASH_BATCH_SIZE];
    for (uint32_t i = 0; i < CRASH_BATCH_SIZE; i++) {
      uint64_t debit = 1 + (b * 7 + i) % CRASH_ACCOUNTS;
      uint64_t credit = 1 + (b * 13 + i * 5 + 1) % CRASH_ACCOUNTS;
      batch[i] = req("c" + std::to_string(b) + "-" + std::to_string(i), debit, credit, 1 + b + i);
    }
    TransferResult res[CRASH_BATCH_SIZE];
    uint32_t st[CRASH_BATCH_SIZE];
    engine_transfer_batch(f.e(), batch, CRASH_BATCH_SIZE, res, st);
    for (uint32_t i = 0; i < CRASH_BATCH_SIZE; i++) {
      if (st[i] != OK) continue;
      AckedTransfer a{};
      a.seq = uint64_t(res[i].seq);
      a.frame_index = res[i].frame_index;
      memcpy(a.identity, res[i].identity, 32);
      a.debit = get_u64le(batch[i].debit_account_id);
      a.credit = get_u64le(batch[i].credit_account_id);
      a.amount = batch[i].amount;
      if (!write_all(fd, &a, sizeof(a))) _exit(4);
    }
  }
  _exit(3);  // the kill should have come first
}

}  // namespace

TEST(TransferCrash, AcknowledgedTransfersSurviveKill9AtAWalSync) {
  struct Case {
    int64_t countdown;
    int phase;  // 0 just before a sync, 1 just after one succeeded
  };
  const Case cases[] = {{5, 0}, {9, 1}, {30, 0}, {61, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("countdown " + std::to_string(c.countdown) + " phase " + std::to_string(c.phase));
    TempDir dir;
    waltest::PowerLoss loss(dir.path);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(dir.path, fds[1], c.countdown, c.phase, loss);
    }
    close(fds[1]);
    std::vector<AckedTransfer> acked;
    AckedTransfer a;
    size_t have = 0;
    for (;;) {
      ssize_t r = read(fds[0], reinterpret_cast<uint8_t*>(&a) + have, sizeof(a) - have);
      if (r <= 0) break;
      have += size_t(r);
      if (have == sizeof(a)) {
        acked.push_back(a);
        have = 0;
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    ASSERT_GE(acked.size(), size_t(CRASH_BATCH_SIZE)) << "the kill came before a whole batch was acknowledged";
    loss.apply();

    // Reopen the log and read what boot recovery would replay.
    waltest::quiet_logs();
    auto engine = walengine::make_engine(dir.path);
    engine->config.wal_max_payload_bytes = EngineOptions().wal_max_payload;
    waltest::WalPtr wal = walengine::open_wal(engine.get());
    ASSERT_NE(wal, nullptr);
    std::map<std::string, WalRecordSeen> by_id;
    for (const WalRecordSeen& s : wal_records(wal.get())) {
      std::string key(reinterpret_cast<const char*>(s.record.transfer_id), 32);
      EXPECT_EQ(by_id.count(key), 0u) << "an identity appears twice in the log";
      by_id[key] = s;
    }
    for (const AckedTransfer& t : acked) {
      auto it = by_id.find(std::string(reinterpret_cast<const char*>(t.identity), 32));
      ASSERT_NE(it, by_id.end()) << "acknowledged transfer at seq " << t.seq << " lost";
      const WalRecordSeen& s = it->second;
      EXPECT_EQ(s.seq, t.seq);
      EXPECT_EQ(s.position, t.frame_index);
      EXPECT_EQ(s.record.phase, PHASE_POSTED);
      EXPECT_EQ(s.record.amount, t.amount);
      EXPECT_EQ(get_u64le(s.record.debit_account_id), t.debit);
      EXPECT_EQ(get_u64le(s.record.credit_account_id), t.credit);
    }
    wal.reset();
  }
}
