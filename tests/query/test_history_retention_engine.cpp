// History retention on a real engine: purge passes driven with the decision's time override (the HLC's wall clock
// replaced so records carry chosen ages), the decisions they make (window and margin, open holds, export gating),
// the physical removal of segment files behind a checkpoint, and a pass killed at every sync it makes.
// Invariant checked throughout: nothing above the replicated floor is lost and the floor never goes back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "engine/ledger_engine_replica_apply.h"
#include "engine/ledger_engine_start.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_hlc.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_state.h"
#include "query/ledger_query_api.h"
#include "store/ledger_segment.h"
#include "support/higher_floor_steps.h"
#include "support/node_api.h"
#include "wal/wal_durability_check.h"

using namespace xfertest;

namespace {

constexpr uint64_t WINDOW_S = 3600;  // history_retention_hours = 1
constexpr uint32_t ROLL = 11;        // ten history records per segment
constexpr uint32_t OLD = 40, YOUNG = 30;

std::atomic<uint64_t> g_fake_ms{0};
uint64_t fake_wall_ms() { return g_fake_ms.load(); }

bool g_gated = false;
void retention_config(NodeConfig* c) {
  c->history_retention_hours = 1;
  c->history_purge_requires_export = g_gated;
  c->history_purge_interval_ms = 86400000;  // the thread never runs a pass of its own here
  c->wal_segment_bytes = 16384;             // a small ring, so a checkpoint releases part of the log
  c->wal_max_payload_bytes = 4096;
  c->wal_segment_count = 16;
  c->dedup_hot_target_entries = 0;
}

// The HLC reads a wall clock the test moves (whole seconds, ahead of the real one so it never goes back).
struct FakeClock {
  uint64_t start_s;
  FakeClock() {
    start_s = uint64_t(time(nullptr)) + 5;
    g_fake_ms = start_s * 1000;
    ledger_hlc_test_set_wall_ms(fake_wall_ms);
  }
  ~FakeClock() { ledger_hlc_test_set_wall_ms(nullptr); }
  void advance_s(uint64_t s) { g_fake_ms += s * 1000; }
};

struct Written {
  std::vector<TransferId> ids;
  std::vector<uint64_t> seqs;
};

EngineOptions retention_options(bool gated) {
  g_gated = gated;
  EngineOptions o;
  o.tweak = retention_config;
  return o;
}

void post_n(LedgerEngine* e, const std::string& prefix, uint32_t n, Written* out) {
  for (uint32_t i = 0; i < n; i++) {
    Posted p = post(e, req(prefix + std::to_string(i), 1 + i % 4, 1 + (i + 1) % 4, 1));
    ASSERT_EQ(p.status, uint32_t(OK)) << prefix << i;
    TransferId id;
    memcpy(id.bytes, p.result.identity, sizeof id.bytes);
    out->ids.push_back(id);
    out->seqs.push_back(uint64_t(p.result.seq));
  }
}

// OLD records at the clock's start, YOUNG ones two hours later; accounts 1..4.
void populate(TransferEngine& f, FakeClock& clock, Written* old_ones, Written* young_ones) {
  for (uint64_t a = 1; a <= 4; a++)
    f.account(a);
  f.e()->segments->roll_records = ROLL;
  post_n(f.e(), "old-", OLD, old_ones);
  clock.advance_s(2 * WINDOW_S);
  post_n(f.e(), "young-", YOUNG, young_ones);
}

LedgerStatus read_txn(LedgerEngine* e, const TransferId& id) {
  TxnSegmentRecord rec;
  return engine_get_transaction(e, &rec, &id);
}

uint64_t floor_of(LedgerEngine* e) {
  uint64_t floor = 0, position = 0;
  segment_dir_floor_read(e->segments, &floor, &position);
  return floor;
}

HistoryPurgeGauges& gauges(LedgerEngine* e) { return history_retention_state(e)->purge.gauges; }

std::set<std::string> segment_files(LedgerEngine* e) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(e->segments->path)) {
    std::string name = entry.path().filename().string();
    if (name.find("history_purge") == std::string::npos) names.insert(name);
  }
  return names;
}

// Checkpoints twice (the second becomes the fallback's successor), so the WAL below them is released.
void checkpoint_and_release(TransferEngine& f) {
  for (int i = 0; i < 2; i++) {
    uint64_t seq = 0;
    ASSERT_EQ(test_support::write_state_snapshot(f.e(), &seq), 0);
  }
}

}  // namespace

TEST(HistoryRetentionEngine, ReasonNamesAndUnknown) {
  EXPECT_STREQ(history_purge_reason_name(0), "none");
  EXPECT_STREQ(history_purge_reason_name(3), "open_2pc_hold");
  EXPECT_STREQ(history_purge_reason_name(4), "wal_or_checkpoint");
  EXPECT_STREQ(history_purge_reason_name(16), "snapshot");
  EXPECT_STREQ(history_purge_reason_name(20), "export_group_incomplete");
  EXPECT_STREQ(history_purge_reason_name(21), "unknown");
}

TEST(HistoryRetentionEngine, RetentionOffPurgesNothing) {
  FakeClock clock;
  TransferEngine f;  // history_retention_hours = 0
  Written old_ones, young_ones;
  populate(f, clock, &old_ones, &young_ones);
  EXPECT_EQ(history_retention_run_pass(f.e(), clock.start_s + 10 * WINDOW_S), 0);
  EXPECT_EQ(history_retention_state(f.e()), nullptr);
  EXPECT_EQ(floor_of(f.e()), 0u);
  EXPECT_EQ(read_txn(f.e(), old_ones.ids[0]), OK);
}

// The window plus the 60 s margin: 30 s past the window nothing is proven old; 62 s past it the cut is the last
// old record, never a young one. The logical floor answers purged at once; the log still holds the records, so
// no file goes (the physical stop is "wal_or_checkpoint").
TEST(HistoryRetentionEngine, AgeCutKeepsTheMarginAndStopsAtTheYoungRecords) {
  FakeClock clock;
  TransferEngine f(retention_options(false));
  Written old_ones, young_ones;
  populate(f, clock, &old_ones, &young_ones);
  LedgerEngine* e = f.e();
  std::set<std::string> files = segment_files(e);

  EXPECT_EQ(history_retention_run_pass(e, clock.start_s + WINDOW_S + 30), 0);
  EXPECT_EQ(floor_of(e), 0u);
  EXPECT_EQ(gauges(e).age_cut.load(), 0u);
  EXPECT_EQ(gauges(e).blocked.load(), 0u);

  EXPECT_EQ(history_retention_run_pass(e, clock.start_s + WINDOW_S + 62), 0);
  EXPECT_EQ(floor_of(e), old_ones.seqs.back());
  EXPECT_EQ(gauges(e).age_cut.load(), old_ones.seqs.back());
  EXPECT_EQ(gauges(e).reason.load(), 0u);
  for (const TransferId& id : old_ones.ids)
    EXPECT_EQ(read_txn(e, id), ERR_HISTORY_PURGED);
  for (const TransferId& id : young_ones.ids)
    EXPECT_EQ(read_txn(e, id), OK);
  EXPECT_EQ(gauges(e).physical_reason.load(), 4u);
  EXPECT_STREQ(history_purge_reason_name(gauges(e).physical_reason.load()), "wal_or_checkpoint");
  EXPECT_GT(gauges(e).physical_lag_segments.load(), 0u);
  EXPECT_EQ(segment_files(e), files);

  // A later pass at the same time moves nothing: the floor is already at the cut.
  uint64_t frames = f.frames();
  EXPECT_EQ(history_retention_run_pass(e, clock.start_s + WINDOW_S + 62), 0);
  EXPECT_EQ(f.frames(), frames) << "no second purge record";
}

// An open reservation among the old records holds the cut just below it.
TEST(HistoryRetentionEngine, AnOpenHoldKeepsTheCutBelowIt) {
  FakeClock clock;
  TransferEngine f(retention_options(false));
  LedgerEngine* e = f.e();
  for (uint64_t a = 1; a <= 4; a++)
    f.account(a);
  e->segments->roll_records = ROLL;
  Written before, after;
  post_n(e, "a-", 10, &before);
  TransferRequest hold = req("held", 1, 2, 3);
  TransferResult held{};
  ASSERT_EQ(engine_reserve(e, &hold, &held), OK);
  post_n(e, "b-", 10, &after);
  clock.advance_s(2 * WINDOW_S);
  EXPECT_EQ(history_retention_run_pass(e, clock.start_s + WINDOW_S + 62), 0);
  EXPECT_EQ(floor_of(e), uint64_t(held.seq) - 1);
  EXPECT_EQ(gauges(e).lowest_hold.load(), uint64_t(held.seq));
  EXPECT_EQ(gauges(e).blocked.load(), 1u);
  EXPECT_EQ(gauges(e).reason.load(), 3u);
  EXPECT_EQ(read_txn(e, before.ids.back()), ERR_HISTORY_PURGED);
  EXPECT_EQ(read_txn(e, after.ids.front()), OK);

  // Once it commits the hold is gone and the next pass reaches the age cut.
  TransferResult done{};
  ASSERT_EQ(engine_commit(e, &done, held.identity), OK);
  EXPECT_EQ(history_retention_run_pass(e, clock.start_s + WINDOW_S + 62), 0);
  EXPECT_EQ(floor_of(e), after.seqs.back());
  EXPECT_EQ(gauges(e).blocked.load(), 0u);
}

// Export-gated: no pipeline holds everything; a pipeline that has not acked holds from its first seen seq - 1;
// its ack releases history up to its credit.
TEST(HistoryRetentionEngine, ExportGatingHoldsUntilThePipelinesAck) {
  FakeClock clock;
  TransferEngine f(retention_options(true));
  Written old_ones, young_ones;
  populate(f, clock, &old_ones, &young_ones);
  LedgerEngine* e = f.e();
  const uint64_t when = clock.start_s + WINDOW_S + 62;
  const uint64_t last_old = old_ones.seqs.back();

  EXPECT_EQ(history_retention_run_pass(e, when), 0);
  EXPECT_EQ(floor_of(e), 0u);
  EXPECT_EQ(gauges(e).reason.load(), 1u) << history_purge_reason_name(gauges(e).reason.load());

  // Pipeline A read everything from the start and acked past the old records; B started reading at old[9].
  const uint64_t A = 0xA1, B = 0xB2;
  const uint64_t b_start = old_ones.seqs[9];
  ASSERT_EQ(history_retention_note_fetch(e, A, 0), 0);
  ASSERT_EQ(history_retention_note_served(e, A, young_ones.seqs.back()), 0);
  ASSERT_EQ(history_retention_note_durable_ack(e, A, young_ones.seqs[3], -1, 0), 0);
  ASSERT_EQ(history_retention_note_fetch(e, B, b_start), 0);
  ASSERT_EQ(history_retention_note_served(e, B, young_ones.seqs.back()), 0);
  EXPECT_EQ(history_retention_run_pass(e, when), 0);
  EXPECT_EQ(floor_of(e), b_start) << "B holds from its first seen seq - 1";
  EXPECT_EQ(gauges(e).reason.load(), 10u) << history_purge_reason_name(gauges(e).reason.load());
  EXPECT_EQ(gauges(e).never_acked.load(), 1u);
  EXPECT_EQ(gauges(e).pipelines.load(), 2u);
  EXPECT_EQ(read_txn(e, old_ones.ids[9]), ERR_HISTORY_PURGED);
  EXPECT_EQ(read_txn(e, old_ones.ids[10]), OK);

  // B acks below the age cut: the cut follows its credit; then past it: the age cut.
  ASSERT_EQ(history_retention_note_durable_ack(e, B, old_ones.seqs[20], -1, 0), 0);
  EXPECT_EQ(history_retention_run_pass(e, when), 0);
  EXPECT_EQ(floor_of(e), old_ones.seqs[20]);
  EXPECT_EQ(gauges(e).reason.load(), 2u) << history_purge_reason_name(gauges(e).reason.load());
  ASSERT_EQ(history_retention_note_durable_ack(e, B, young_ones.seqs[5], -1, 0), 0);
  EXPECT_EQ(history_retention_run_pass(e, when), 0);
  EXPECT_EQ(floor_of(e), last_old);
  EXPECT_EQ(gauges(e).blocked.load(), 0u);
  EXPECT_EQ(gauges(e).export_floor.load(), young_ones.seqs[3]);
}

// Behind a checkpoint that released the log, the pass removes the segment files wholly at or below the floor and
// only those; reads below answer purged, reads above are untouched.
TEST(HistoryRetentionEngine, PhysicalPurgeRemovesOnlySegmentsWhollyBelowTheFloor) {
  FakeClock clock;
  TransferEngine f(retention_options(false));
  Written old_ones, young_ones;
  populate(f, clock, &old_ones, &young_ones);
  LedgerEngine* e = f.e();
  ASSERT_EQ(ledger_start(e), 0);
  checkpoint_and_release(f);
  const uint64_t last_old = old_ones.seqs.back();
  ASSERT_GT(wal_oldest_retained_seq(e->wal, 0), last_old) << "the checkpoint released the old records' log";
  std::set<std::string> before = segment_files(e);

  int removed = history_retention_run_pass(e, clock.start_s + WINDOW_S + 62);
  EXPECT_GT(removed, 0);
  EXPECT_EQ(floor_of(e), last_old);
  EXPECT_EQ(gauges(e).segments_removed.load(), uint64_t(removed));
  std::set<std::string> after = segment_files(e);
  EXPECT_EQ(after.size() + size_t(removed), before.size());
  // Every remaining segment holds a record above the floor, or could not go for a reason the gauges name.
  SegmentDirectory* dir = e->segments;
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry& s = dir->table[i];
    if (s.count.load() == 0 || !s.not_appendable) continue;
    EXPECT_TRUE(s.highest_seq.load() > last_old || gauges(e).physical_reason.load() != 0)
        << "segment " << s.segment_id << " through " << s.highest_seq.load() << " stayed";
  }
  segment_dir_read_unlock(dir);
  EXPECT_GE(segment_dir_purged_below_id(dir), 2u);
  for (const TransferId& id : old_ones.ids)
    EXPECT_EQ(read_txn(e, id), ERR_HISTORY_PURGED);
  for (const TransferId& id : young_ones.ids)
    EXPECT_EQ(read_txn(e, id), OK);
}

namespace {

int g_kill_pipe = -1;
int64_t g_kill_countdown = -1;
int g_kill_phase = 0;
LedgerEngine* g_killed_engine = nullptr;

// Reports the floor in force, then dies, at the chosen sync of the chosen phase.
int kill_at_sync(int, int, int phase) {
  if (phase != g_kill_phase || g_kill_countdown < 0 || g_kill_countdown-- != 0) return 0;
  uint64_t floor = g_killed_engine != nullptr ? g_killed_engine->segments->floor.load() : 0;
  (void)!write(g_kill_pipe, &floor, sizeof floor);
  kill(getpid(), SIGKILL);
  return 0;
}

void copy_tree(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace

// A pass killed at each sync it makes (the purge frame, the manifest copies, the directory after the unlinks),
// just before or just after it, with the files cut back to what a power loss keeps: the reopened engine has lost
// nothing above the floor, the floor is not below the one in force at the kill, and the next pass ends where an
// uninterrupted pass ends.
TEST(HistoryRetentionEngine, PurgeSurvivesKill9AtEachSync) {
  FakeClock clock;
  waltest::TempDir root;
  const std::string prep = root.path + "/prep", work = root.path + "/work";
  ASSERT_TRUE(std::filesystem::create_directory(prep));
  const EngineOptions o = retention_options(false);
  Written old_ones, young_ones;
  {
    TransferEngine f(o, prep);
    populate(f, clock, &old_ones, &young_ones);
    ASSERT_EQ(ledger_start(f.e()), 0);
    checkpoint_and_release(f);
  }
  const uint64_t when = clock.start_s + WINDOW_S + 62;
  const uint64_t last_old = old_ones.seqs.back();
  std::set<std::string> reference;
  {
    copy_tree(prep, work);
    TransferEngine f(o, work);
    ASSERT_GT(history_retention_run_pass(f.e(), when), 0);
    ASSERT_EQ(floor_of(f.e()), last_old);
    reference = segment_files(f.e());
  }
  uint32_t kills = 0;
  for (int phase : {0, 1}) {
    for (int64_t k = 0; k < 40; k++) {
      SCOPED_TRACE("sync " + std::to_string(k) + (phase == 0 ? " before" : " after"));
      copy_tree(prep, work);
      waltest::PowerLoss loss(work);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        loss.arm_child();
        TransferEngine f(o, work);
        g_killed_engine = f.e();
        g_kill_pipe = fds[1];
        g_kill_phase = phase;
        g_kill_countdown = k;
        waltest::set_sync_hook(kill_at_sync);
        history_retention_run_pass(f.e(), when);
        _exit(0);
      }
      close(fds[1]);
      uint64_t floor_at_kill = 0;
      ssize_t got = read(fds[0], &floor_at_kill, sizeof floor_at_kill);
      close(fds[0]);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        break;  // the pass made fewer syncs than k
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      ASSERT_EQ(got, ssize_t(sizeof floor_at_kill));
      kills++;
      loss.apply();

      TransferEngine f(o, work);
      LedgerEngine* e = f.e();
      uint64_t floor = floor_of(e);
      EXPECT_GE(floor, floor_at_kill) << "the floor went back";
      EXPECT_TRUE(floor == 0 || floor == last_old) << floor;
      for (const TransferId& id : young_ones.ids)
        EXPECT_EQ(read_txn(e, id), OK);
      for (const TransferId& id : old_ones.ids) {
        LedgerStatus st = read_txn(e, id);
        EXPECT_TRUE(st == (floor == last_old ? ERR_HISTORY_PURGED : OK) || st == ERR_HISTORY_PURGED) << int(st);
      }
      EXPECT_GE(history_retention_run_pass(e, when), 0);
      EXPECT_EQ(floor_of(e), last_old);
      EXPECT_EQ(segment_files(e), reference);
      for (const TransferId& id : young_ones.ids)
        EXPECT_EQ(read_txn(e, id), OK);
    }
  }
  EXPECT_GE(kills, 6u) << "the frame, both manifest copies and the unlinks each sync";
}

// A second engine whose log receives the first one's committed frames and applies them through the committed-frame
// drain ends with the same floor at the same log position, reads below it answering purged there too, and the
// same history segment files.
TEST(HistoryRetentionEngine, ASecondEngineFedTheFramesPurgesAtTheSameLogPosition) {
  FakeClock clock;
  const EngineOptions o = retention_options(false);
  TransferEngine leader(o), second(o);
  Written old_ones, young_ones;
  populate(leader, clock, &old_ones, &young_ones);
  for (uint64_t a = 1; a <= 4; a++)
    second.account(a);  // accounts reach a replica outside the log here
  second.e()->segments->roll_records = ROLL;
  ASSERT_GT(history_retention_run_pass(leader.e(), clock.start_s + WINDOW_S + 62), -1);
  uint64_t floor = 0, position = 0;
  segment_dir_floor_read(leader.e()->segments, &floor, &position);
  ASSERT_EQ(floor, old_ones.seqs.back());
  ASSERT_GT(position, young_ones.seqs.back());

  waltest::LaneRead lane = waltest::read_lane(leader.w(), 0, true);
  ASSERT_FALSE(lane.failed) << lane.reason;
  for (const waltest::Frame& frame : lane.frames)
    ASSERT_EQ(wal_append_replica_frame(second.w(), &frame.header, frame.payload.data(), 0), 0);
  engine_apply_note_committed(second.e(), 0, lane.frames.back().header.batch_seq);
  for (int i = 0; i < 100 && engine_apply_committed_drain(second.e(), nullptr, nullptr) != 0; i++) {
  }
  ASSERT_EQ(engine_apply_lane_cursor(second.e(), 0), lane.frames.back().header.batch_seq);
  uint64_t second_floor = 0, second_position = 0;
  segment_dir_floor_read(second.e()->segments, &second_floor, &second_position);
  EXPECT_EQ(second_floor, floor);
  EXPECT_EQ(second_position, position);
  EXPECT_EQ(segment_files(second.e()), segment_files(leader.e()));
  EXPECT_EQ(read_txn(second.e(), old_ones.ids.back()), ERR_HISTORY_PURGED);
  EXPECT_EQ(read_txn(second.e(), young_ones.ids.front()), OK);
}
