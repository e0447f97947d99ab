// Reads by identity after a restart over the checkpoints: a clean stop after a committed checkpoint, and a kill -9
// with a tail after one (files cut back to what their syncs covered), with the partition-index checkpoint in its
// compact form and in its chained form, neither of which keeps history locations. After the restart every
// transfer is read back by identity from its own slot (one history record read), never by a walk of the history.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "engine/ledger_engine_query_flags.h"
#include "engine/ledger_engine_start.h"
#include "engine/transfer_test_support.h"
#include "query/ledger_query_api.h"
#include "support/node_api.h"
#include "wal/wal_durability_check.h"

namespace {

using namespace xfertest;

constexpr uint32_t ACCOUNTS = 10;
constexpr uint32_t BATCH = 32;

void compact_checkpoint(NodeConfig* c) { c->pidx_incremental = 0; }
void chained_checkpoint(NodeConfig* c) { c->pidx_incremental = 1; }

// The two partition-index checkpoint forms a committed checkpoint writes without pending holds.
struct CheckpointForm {
  const char* name;
  void (*tweak)(NodeConfig*);
};
constexpr CheckpointForm FORMS[] = {{"compact checkpoint", compact_checkpoint},
                                    {"chained checkpoint", chained_checkpoint}};

// batches batches of BATCH one-unit transfers named "<tag><batch>-<item>", then the emitter drained so their
// history records are in the segments.
void post(TransferEngine& f, const std::string& tag, uint32_t batches) {
  std::vector<TransferResult> results(BATCH);
  std::vector<uint32_t> statuses(BATCH);
  for (uint32_t b = 0; b < batches; b++) {
    std::vector<TransferRequest> reqs;
    for (uint32_t i = 0; i < BATCH; i++)
      reqs.push_back(
          req(tag + std::to_string(b) + "-" + std::to_string(i), 1 + i % ACCOUNTS, 1 + (i + 3) % ACCOUNTS, 1));
    engine_transfer_batch(f.e(), reqs.data(), BATCH, results.data(), statuses.data());
    for (uint32_t i = 0; i < BATCH; i++)
      ASSERT_EQ(statuses[i], uint32_t(OK)) << tag << b << "-" << i;
  }
  engine_query_emit_drain(f.e());
}

// The traffic before the restart: the first transfers in a history segment that is then sealed, as a full one
// is, a committed checkpoint over them, then `tail` more batches.
void load(TransferEngine& f, uint32_t tail) {
  for (uint64_t id = 1; id <= ACCOUNTS; id++)
    f.account(id);
  ASSERT_EQ(ledger_start(f.e()), 0);
  post(f, "a", 8);
  ASSERT_EQ(segment_dir_roll(f.e()->segments), 0);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_committed_wal_checkpoint(f.e(), &seq), 0);
  ASSERT_GT(seq, 0u);
  if (tail != 0) post(f, "b", tail);
}

// Waits (bounded) until no query-index catch-up is pending, as the repair thread leaves it after a deferred one.
bool catchup_settled(LedgerEngine* e) {
  for (int i = 0; i < 30000; i++) {
    if (e->query_flags.catchup_seq.load() == 0 && ledger_query_state_reads_safe(e) != 0) return true;
    struct timespec ts = {0, 1000000L};
    nanosleep(&ts, nullptr);
  }
  return false;
}

// Every record the history segments hold, in segment and slot order.
std::vector<TxnSegmentRecord> history(LedgerEngine* e) {
  std::vector<TxnSegmentRecord> out;
  SegmentDirectory* dir = e->segments;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry& s = dir->table[i];
    for (uint32_t slot = 1; slot <= s.count.load(); slot++) {
      TxnSegmentRecord r;
      if (segment_read_record(dir, s.segment_id, slot, &r) == SEGMENT_READ_OK && txn_record_batch_seq(&r) != 0)
        out.push_back(r);
    }
  }
  segment_dir_read_unlock(dir);
  return out;
}

// Every transfer the history holds is read back by identity, each from one history record read.
void expect_reads_by_id_take_one_record(LedgerEngine* e, size_t want) {
  engine_query_emit_drain(e);  // records a power loss cut from the segments are written again from the log
  std::vector<TxnSegmentRecord> records = history(e);
  ASSERT_EQ(records.size(), want);
  uint64_t slow = 0;
  for (const TxnSegmentRecord& r : records) {
    TransferId id;
    memcpy(id.bytes, r.bytes + TxnSegmentRecord::TRANSFER_ID, 32);
    TxnSegmentRecord got;
    uint64_t before = e->segments->record_reads.load();
    ASSERT_EQ(engine_get_transaction(e, &got, &id), OK);
    uint64_t reads = e->segments->record_reads.load() - before;
    EXPECT_EQ(memcmp(got.bytes, r.bytes, sizeof(r.bytes)), 0);
    if (reads != 1) slow++;
  }
  EXPECT_EQ(slow, 0u) << "reads by id that walked the history instead of their own slot, of " << records.size();
}

}  // namespace

TEST(ReadByIdRestart, ACleanStopAfterACheckpointKeepsReadsByIdOnTheirSlot) {
  for (const CheckpointForm& c : FORMS) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EngineOptions o;
    o.tweak = c.tweak;
    {
      TransferEngine f(o, dir.path);
      load(f, 0);
      if (HasFatalFailure()) return;
      expect_reads_by_id_take_one_record(f.e(), 8 * BATCH);
    }
    TransferEngine again(o, dir.path);
    ASSERT_EQ(ledger_start(again.e()), 0);
    ASSERT_TRUE(catchup_settled(again.e()));
    expect_reads_by_id_take_one_record(again.e(), 8 * BATCH);
  }
}

TEST(ReadByIdRestart, AKillNineAfterACheckpointKeepsReadsByIdOnTheirSlot) {
  for (const CheckpointForm& c : FORMS) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EngineOptions o;
    o.tweak = c.tweak;
    waltest::PowerLoss loss(dir.path);
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures_before = result->total_part_count();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      loss.arm_child();
      TransferEngine f(o, dir.path);
      load(f, 4);
      if (result->total_part_count() == failures_before) raise(SIGKILL);
      _exit(3);  // the load failed: the parent's "killed by SIGKILL" check reports it
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    loss.apply();
    TransferEngine again(o, dir.path);
    ASSERT_EQ(ledger_start(again.e()), 0);
    ASSERT_TRUE(catchup_settled(again.e()));
    expect_reads_by_id_take_one_record(again.e(), 12 * BATCH);
  }
}
