// Moving a lane backwards: a truncation from seq 1 empties the lane, a truncation whose frame is gone fails
// after lowering the watermarks, stranded ranges merge (and widen the nearest when the table is full), waiters
// on removed frames are failed, a reset to a snapshot rebases the lane, the quorum fail-stop recovery keeps
// acknowledged, committed and foreign frames, and a kill during a truncation never leaves the synced-through
// record promising frames the lane no longer holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

struct Entries {
  std::vector<WalFrameHeader> headers;
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<const uint8_t*> payloads;
  std::vector<uint32_t> lengths;
};

Entries make_entries(uint64_t first, uint64_t last, uint64_t term, uint32_t len = 300) {
  Entries e;
  for (uint64_t s = first; s <= last; s++) {
    WalFrameHeader h{};
    h.magic = WAL_FRAME_MAGIC;
    h.version = WAL_FORMAT_VERSION;
    h.batch_seq = s;
    h.global_seq = s;
    h.ledger_id = 7;
    h.count = 1;
    h.payload_len = len;
    h.term = term;
    std::vector<uint8_t> body(len);
    fill_payload(body.data(), len, 0, (term << 40) ^ s);
    e.headers.push_back(h);
    e.bodies.push_back(std::move(body));
    e.lengths.push_back(len);
  }
  for (auto& b : e.bodies) e.payloads.push_back(b.data());
  return e;
}

int send(WalState* wal, uint64_t first, uint64_t last, uint64_t term, uint64_t commit = 0, uint32_t len = 300) {
  Entries e = make_entries(first, last, term, len);
  return wal_append_replica_frames_batch(wal, e.headers.data(), e.payloads.data(), e.lengths.data(),
                                         uint32_t(e.headers.size()), commit);
}

std::unique_ptr<NodeConfig> clustered_config(const std::string& dir, bool small_segments) {
  auto config = make_config(dir);
  config->replica_count = 2;
  config->wal_chain_mode = 1;
  if (small_segments) {
    config->wal_segment_bytes = 16384;
    config->wal_max_payload_bytes = 4096;
    config->wal_segment_count = 16;
  }
  return config;
}

int truncate_locked(WalState* wal, uint64_t from) {
  pthread_rwlock_wrlock(&wal->lanes[0].write_lock);
  int rc = wal_truncate_suffix(wal, 0, from);
  pthread_rwlock_unlock(&wal->lanes[0].write_lock);
  return rc;
}

uint64_t held_count(WalState* wal) {
  LaneRead r = read_lane(wal, 0, true);
  EXPECT_FALSE(r.failed) << r.reason;
  for (size_t i = 0; i < r.frames.size(); i++) EXPECT_EQ(i + 1, r.frames[i].header.batch_seq);
  return r.frames.size();
}

TEST(WalTruncate, FromSeqOneEmptiesTheLane) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, true);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), 1, 7, 3, 0, 4000));  // two to a segment: four slots in use
  const WalLane& lane = wal->lanes[0];
  ASSERT_GE(lane.active, 3u);
  ASSERT_EQ(0, truncate_locked(wal.get(), 1));
  EXPECT_EQ(0u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(0u, wal_lane_durable_seq(wal.get(), 0));
  EXPECT_EQ(0u, wal_synced_through(wal.get(), 0));
  EXPECT_EQ(0u, lane.active);
  EXPECT_EQ(1u, lane.slots[0].first_seq);
  EXPECT_EQ(0u, lane.slots[0].sealed_inactive);
  for (uint32_t s = 1; s < lane.seg_count; s++) {
    EXPECT_EQ(0u, lane.slots[s].first_seq) << s;
    EXPECT_EQ(1u, lane.slots[s].sealed_inactive) << s;
  }
  EXPECT_EQ(0u, held_count(wal.get()));
  uint64_t head_seq = 99;
  uint8_t head[32];
  ASSERT_EQ(1, wal_chain_head(wal.get(), 0, &head_seq, head));
  EXPECT_EQ(0u, head_seq);
  ASSERT_EQ(0, send(wal.get(), 1, 5, 4, 0, 4000));
  EXPECT_EQ(5u, held_count(wal.get()));
}

TEST(WalTruncate, AMissingFrameFailsAfterTheWatermarksWereLowered) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, true);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), 1, 10, 3, 0, 4000));
  wal_on_quorum_ack_range(wal.get(), 0, 1, 10);
  wal_reclaim_segments(wal.get(), 4);  // seqs 1 to 4 leave the lane
  ASSERT_EQ(4u, wal_reclaimed_through(wal.get(), 0));
  EXPECT_EQ(-1, truncate_locked(wal.get(), 2));
  EXPECT_EQ(1u, wal_lane_quorum_acked_seq(wal.get(), 0));
  EXPECT_EQ(1u, wal_synced_through(wal.get(), 0));
  EXPECT_EQ(10u, wal_lane_assigned_seq(wal.get(), 0));
}

struct StrandCall {
  uint32_t lane;
  uint64_t start, applied, high, low;
};
std::vector<StrandCall> g_strand_calls;
int record_strand(void*, uint32_t lane, uint64_t start, uint64_t applied, uint64_t high, uint64_t low) {
  g_strand_calls.push_back({lane, start, applied, high, low});
  return 0;
}

TEST(WalTruncate, StrandedRangesMergeAndAreFound) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  std::atomic<uint64_t> applied{120};
  g_strand_calls.clear();
  wal_set_strand_hook(wal.get(), record_strand, nullptr, &applied);
  ASSERT_EQ(0, send(wal.get(), 1, 130, 3));
  ASSERT_EQ(0, truncate_locked(wal.get(), 100));
  ASSERT_EQ(1u, g_strand_calls.size());
  EXPECT_EQ(100u, g_strand_calls[0].start);
  EXPECT_EQ(120u, g_strand_calls[0].applied);
  EXPECT_EQ(120u, g_strand_calls[0].high);
  EXPECT_EQ(100u, g_strand_calls[0].low);
  ASSERT_EQ(0, send(wal.get(), 100, 130, 4));
  ASSERT_EQ(0, truncate_locked(wal.get(), 115));
  ASSERT_EQ(2u, g_strand_calls.size());
  EXPECT_EQ(100u, g_strand_calls[1].low);
  EXPECT_EQ(120u, g_strand_calls[1].high);
  uint64_t lo = 0, hi = 0;
  EXPECT_EQ(1, wal_stranded_range_find(wal.get(), 110, &lo, &hi));
  EXPECT_EQ(100u, lo);
  EXPECT_EQ(120u, hi);
  EXPECT_EQ(0, wal_stranded_range_find(wal.get(), 121, &lo, &hi));
  EXPECT_EQ(0, wal_stranded_range_find(wal.get(), 0, &lo, &hi));
  // Below the applied seq nothing is stranded.
  applied.store(50);
  ASSERT_EQ(0, truncate_locked(wal.get(), 110));
  EXPECT_EQ(2u, g_strand_calls.size());
  wal_suffix_trunc_forget(wal.get());
  EXPECT_EQ(0, wal_stranded_range_find(wal.get(), 110, &lo, &hi));
  EXPECT_EQ(3u, wal_suffix_trunc_total(wal.get()));
}

TEST(WalTruncate, ANinthDistantRangeWidensTheNearestStoredOne) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  std::atomic<uint64_t> applied{0};
  wal_set_strand_hook(wal.get(), nullptr, nullptr, &applied);
  ASSERT_EQ(0, send(wal.get(), 1, 1000, 3, 0, 64));
  for (uint64_t s = 900; s >= 100; s -= 100) {
    applied.store(s + 1);
    ASSERT_EQ(0, truncate_locked(wal.get(), s)) << s;
  }
  uint64_t lo = 0, hi = 0;
  struct Want {
    uint64_t probe, lo, hi;
  } wants[] = {{901, 900, 901}, {300, 300, 301}, {150, 100, 201}, {100, 100, 201}, {201, 100, 201}};
  for (const Want& w : wants) {
    ASSERT_EQ(1, wal_stranded_range_find(wal.get(), w.probe, &lo, &hi)) << w.probe;
    EXPECT_EQ(w.lo, lo) << w.probe;
    EXPECT_EQ(w.hi, hi) << w.probe;
  }
  EXPECT_EQ(0, wal_stranded_range_find(wal.get(), 250, &lo, &hi));
}

TEST(WalTruncate, WaitersOnRemovedFramesAreFailed) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), 1, 10, 3));
  WalSubmitBatch* kept = wal_batch_alloc(wal.get(), 8);
  WalSubmitBatch* removed = wal_batch_alloc(wal.get(), 8);
  ASSERT_TRUE(kept != nullptr && removed != nullptr);
  kept->batch_seq = 6;
  removed->batch_seq = 8;
  wal_test_park_waiter(wal.get(), kept);
  wal_test_park_waiter(wal.get(), removed);
  ASSERT_EQ(0, truncate_locked(wal.get(), 8));
  EXPECT_EQ(1u, removed->done.load());
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal_batch_result(removed));
  EXPECT_EQ(0u, kept->done.load());
  EXPECT_EQ(1, wal_inflight_waiter_peek(wal.get(), 0, 6));
  wal_on_quorum_ack_range(wal.get(), 0, 6, 6);
  EXPECT_EQ(1u, kept->done.load());
  wal_batch_free(wal.get(), kept);
  wal_batch_free(wal.get(), removed);
}

TEST(WalTruncate, ResetToSnapshotRebasesTheLane) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, true);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), 1, 5, 3, 0, 4000));  // three live slots
  const WalLane& lane = wal->lanes[0];
  uint32_t live = 0;
  for (uint32_t s = 0; s < lane.seg_count; s++) live += lane.slots[s].fd >= 0 && lane.slots[s].first_seq != 0;
  ASSERT_EQ(3u, live);
  WalSubmitBatch* waiter = wal_batch_alloc(wal.get(), 8);
  waiter->batch_seq = 4;
  wal_test_park_waiter(wal.get(), waiter);
  uint64_t generation = wal_lane_reset_generation(wal.get(), 0);
  EXPECT_EQ(-1, wal_reset_to_snapshot_per_lane(wal.get(), nullptr, 1));
  ASSERT_EQ(0, wal_reset_to_snapshot(wal.get(), 500));
  EXPECT_EQ(generation + 1, wal_lane_reset_generation(wal.get(), 0));
  EXPECT_EQ(0u, lane.active);
  EXPECT_EQ(501u, lane.slots[0].first_seq);
  for (uint32_t s = 1; s < lane.seg_count; s++) EXPECT_EQ(0u, lane.slots[s].first_seq) << s;
  EXPECT_EQ(500u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(500u, wal_lane_written_seq(wal.get(), 0));
  EXPECT_EQ(500u, wal_lane_durable_seq(wal.get(), 0));
  EXPECT_EQ(1u, waiter->done.load());
  EXPECT_EQ(uint32_t(ERR_WAL_TIMEOUT), wal_batch_result(waiter));
  wal_batch_free(wal.get(), waiter);
  EXPECT_EQ(0, wal_chain_head(wal.get(), 0, nullptr, nullptr));  // waits for the snapshot's seed
  // The leader's entries continue after the snapshot.
  ASSERT_EQ(0, send(wal.get(), 501, 503, 4));
  LaneRead r = read_lane(wal.get(), 0, true);
  ASSERT_EQ(3u, r.frames.size());
  EXPECT_EQ(501u, r.frames[0].header.batch_seq);
}

// Local frames on a clustered WAL whose quorum failed: the replication layer never acknowledges them.
struct NoAck {
  std::atomic<uint64_t> last_seen{0};
};
int note_only(void* ctx, uint32_t, uint64_t, uint64_t last) {
  static_cast<NoAck*>(ctx)->last_seen.store(last);
  return 0;
}

// Submits n local frames, acknowledges [1, acked], fails the rest by quorum (latching status 12).
void local_frames_then_quorum_failure(WalState* wal, NoAck* rep, uint64_t n, uint64_t acked) {
  wal_set_replication_callback(wal, note_only, rep);
  std::vector<WalSubmitBatch*> batches;
  for (uint64_t i = 1; i <= n; i++) {
    WalSubmitBatch* b = wal_batch_alloc(wal, 16);
    b->lane = 0;
    b->payload_len = 16;
    b->count = 1;
    b->ledger_id = 7;
    fill_payload(b->payload, 16, 0, i);
    ASSERT_EQ(0, wal_submit(wal, b));
    batches.push_back(b);
  }
  for (uint64_t end = ledger_mono_ns() + 30000000000ULL; rep->last_seen.load() < n && ledger_mono_ns() < end;) {
    sched_yield();
  }
  ASSERT_EQ(n, rep->last_seen.load());
  if (acked > 0) wal_on_quorum_ack_range(wal, 0, 1, acked);
  wal_on_quorum_failure_range(wal, 0, acked + 1, n);
  for (WalSubmitBatch* b : batches) {
    wal_wait(wal, b);
    wal_batch_free(wal, b);
  }
}

TEST(WalTruncate, FailStopRecoveryRefusesAnythingButAQuorumLatch) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), 1, 5, 3));
  uint64_t out = 0;
  EXPECT_EQ(-1, wal_quorum_failstop_recover(wal.get(), 0, 3, 9, 0, nullptr, &out));  // not latched
  wal_mark_unhealthy(wal.get(), ERR_DISK_WRITE, "test");
  EXPECT_EQ(-1, wal_quorum_failstop_recover(wal.get(), 0, 3, 9, 1, nullptr, &out));
  EXPECT_EQ(3u, out);
  EXPECT_EQ(uint32_t(ERR_DISK_WRITE), wal->unhealthy_status.load());
  EXPECT_EQ(5u, held_count(wal.get()));
  wal->unhealthy_status.store(ERR_QUORUM_TIMEOUT);
  EXPECT_EQ(-1, wal_quorum_failstop_recover(wal.get(), 0, 0, 9, 1, nullptr, &out));  // floor 0
  EXPECT_EQ(-1, wal_quorum_failstop_recover(wal.get(), 4, 3, 9, 1, nullptr, &out));  // no such lane
}

TEST(WalTruncate, FailStopRecoveryDiscardsTheLocalTailAboveTheAcknowledgedSeq) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  config->quorum_failstop_halt_on_stranded = 0;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  NoAck rep;
  local_frames_then_quorum_failure(wal.get(), &rep, 5, 2);
  ASSERT_TRUE(wal->unhealthy.load());
  ASSERT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal->unhealthy_status.load());
  uint64_t out = 0;
  // The caller's floor of 1 is below the acknowledged seq 2: raised to 3 under the lock.
  ASSERT_EQ(0, wal_quorum_failstop_recover(wal.get(), 0, 1, 0, 0, nullptr, &out));
  EXPECT_EQ(3u, out);
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(2u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(2u, held_count(wal.get()));
  EXPECT_EQ(2u, wal_synced_through(wal.get(), 0));
}

// The scheduler state of thread tid of this process ('S' while it sleeps, on a lock for instance).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// True once done() holds, polled for at most 10 s.
bool wait_until(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !done() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A fail-stop recovery of lane 0 from floor on a thread of its own; rc stays -2 until it returns.
struct Recovery {
  std::atomic<pid_t> tid{0};
  std::atomic<int> rc{-2};
  std::thread thread;
  void start(WalState* wal, uint64_t floor) {
    thread = std::thread([this, wal, floor] {
      tid = pid_t(syscall(SYS_gettid));
      uint64_t out = 0;
      rc = wal_quorum_failstop_recover(wal, 0, floor, 0, 0, nullptr, &out);
    });
  }
  bool sleeping() const { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }
};

// A clustered WAL holding frames 1..5, 1 and 2 acknowledged, latched by the quorum failure of 3..5.
struct LatchedWal {
  TempDir dir;
  std::unique_ptr<NodeConfig> config = clustered_config(dir.path, false);
  NoAck rep;
  WalPtr wal;
  LatchedWal() {
    config->quorum_failstop_halt_on_stranded = 0;
    wal = open_wal(config.get());
    if (wal) local_frames_then_quorum_failure(wal.get(), &rep, 5, 2);
  }
};

// Two recoveries both saw the latch; the first cleared it while the second waited for the lane lock, and writes
// went on above the floor. The second must cut nothing and leave the WAL healthy: re-latching it left every node
// of a cluster refusing candidacy for good once each had recovered from a quorum failure that way.
TEST(WalTruncate, FailStopRecoveryThatFindsTheLatchClearedCutsNothingAndStaysHealthy) {
  quiet_logs();
  LatchedWal latched;
  WalPtr& wal = latched.wal;
  ASSERT_TRUE(wal);
  ASSERT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal->unhealthy_status.load());
  pthread_rwlock_wrlock(&wal->lanes[0].write_lock);
  Recovery second;
  second.start(wal.get(), 3);
  // Past the latch check it sleeps on the lane lock: nothing before that in the call blocks.
  bool waiting = wait_until([&] { return second.sleeping(); });
  // What the first recovery leaves: the latch cleared; frames 3..5 now stand for writes made after it.
  wal->unhealthy_status.store(0);
  wal->unhealthy.store(0);
  pthread_rwlock_unlock(&wal->lanes[0].write_lock);
  second.thread.join();
  ASSERT_TRUE(waiting) << "the second recovery never waited for the lane lock";
  EXPECT_EQ(0, second.rc.load());
  EXPECT_FALSE(wal->unhealthy.load()) << "healthy again, and it stays so";
  EXPECT_EQ(0, wal_health_fault(wal.get(), nullptr, nullptr, 0));
  EXPECT_EQ(5u, held_count(wal.get())) << "nothing cut above the floor";
}

// A recovery answers the waiters above its floor and clears the latch after it has let the lane lock go. A second
// recovery of the same failure in that window used to run to the end and clear the latch itself, so the first one
// found it cleared by someone else and re-latched the WAL for good. Recoveries now run one at a time.
TEST(WalTruncate, ASecondFailStopRecoveryWhileTheFirstAnswersItsWaitersLeavesTheWalHealthy) {
  quiet_logs();
  LatchedWal latched;
  WalPtr& wal = latched.wal;
  ASSERT_TRUE(wal);
  ASSERT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal->unhealthy_status.load());
  // The floor is above the tip, so nothing is cut and the waiter at it is answered only once the lane lock is let
  // go; the first recovery blocks on that answer while the test holds the waiter's lock.
  WalSubmitBatch* waiter = wal_batch_alloc(wal.get(), 8);
  ASSERT_TRUE(waiter != nullptr);
  waiter->batch_seq = 6;
  wal_test_park_waiter(wal.get(), waiter);
  pthread_mutex_lock(&waiter->lock);
  Recovery first, second;
  first.start(wal.get(), 6);
  bool parked = wait_until([&] { return wal_inflight_waiter_peek(wal.get(), 0, 6) == 0 && first.sleeping(); });
  second.start(wal.get(), 6);
  // The second either waits for the first or, as it used to, runs to its end.
  bool second_settled = wait_until([&] { return second.rc.load() != -2 || second.sleeping(); });
  pthread_mutex_unlock(&waiter->lock);
  first.thread.join();
  second.thread.join();
  ASSERT_TRUE(parked) << "the first recovery never reached the waiter above its floor";
  ASSERT_TRUE(second_settled);
  EXPECT_EQ(0, first.rc.load());
  EXPECT_EQ(0, second.rc.load());
  EXPECT_FALSE(wal->unhealthy.load()) << "healthy after both, for good";
  EXPECT_EQ(0, wal_health_fault(wal.get(), nullptr, nullptr, 0));
  EXPECT_EQ(5u, held_count(wal.get())) << "nothing at or above the floor to cut";
  EXPECT_EQ(1u, waiter->done.load());
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal_batch_result(waiter));
  wal_batch_free(wal.get(), waiter);
}

TEST(WalTruncate, FailStopRecoveryNeverCutsCommittedFrames) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  config->quorum_failstop_halt_on_stranded = 0;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  NoAck rep;
  local_frames_then_quorum_failure(wal.get(), &rep, 6, 0);
  uint64_t commit = 4, out = 0;
  ASSERT_EQ(0, wal_quorum_failstop_recover(wal.get(), 0, 2, 0, 0, &commit, &out));
  EXPECT_EQ(5u, out);
  EXPECT_EQ(4u, held_count(wal.get()));
}

TEST(WalTruncate, FailStopRecoveryKeepsFramesAnotherLeaderWrote) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), 1, 5, 7));  // written through follower append: foreign
  wal_mark_unhealthy(wal.get(), ERR_QUORUM_TIMEOUT, "test");
  uint64_t out = 0;
  // Terms above our ceiling and no foreign leader known: reconciliation first.
  EXPECT_EQ(-1, wal_quorum_failstop_recover(wal.get(), 0, 3, 5, 0, nullptr, &out));
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(5u, held_count(wal.get()));
  ASSERT_EQ(0, wal_quorum_failstop_recover(wal.get(), 0, 3, 5, 1, nullptr, &out));
  EXPECT_EQ(6u, out);
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(5u, held_count(wal.get()));
}

TEST(WalTruncate, FailedThenKeptLatchesWhenTheSwitchIsOn) {
  quiet_logs();
  TempDir dir;
  auto config = clustered_config(dir.path, false);
  config->quorum_failstop_halt_on_stranded = 1;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), 1, 4, 1));  // another leader's frames, within our term ceiling: kept
  WalSubmitBatch* waiter = wal_batch_alloc(wal.get(), 8);
  waiter->batch_seq = 3;
  wal_test_park_waiter(wal.get(), waiter);
  wal_mark_unhealthy(wal.get(), ERR_QUORUM_TIMEOUT, "test");
  uint64_t out = 0;
  // The waiter on seq 3 is failed but its frame stays: the log halts rather than apply what a caller was told
  // had failed.
  ASSERT_EQ(0, wal_quorum_failstop_recover(wal.get(), 0, 1, 5, 0, nullptr, &out));
  EXPECT_EQ(5u, out);
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal_batch_result(waiter));
  EXPECT_EQ(3u, wal->lanes[0].failed_kept_seq.load());
  EXPECT_EQ(4u, held_count(wal.get()));
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), wal->unhealthy_status.load());
  wal_batch_free(wal.get(), waiter);
}

// Crash: a follower holding 1..20 of term 3 is told by a new leader to replace 15.. and is killed at a sync
// of the truncation or the writes; its files then lose what a power loss would lose. Reopened, 1..14 are intact,
// every later seq holds one version or the other, the synced-through record promises nothing beyond what is
// held, and the chain verifies.
[[noreturn]] void truncating_child(const std::string& data_dir, int64_t countdown, int phase, PowerLoss& loss) {
  loss.arm_child();
  quiet_logs();
  auto config = clustered_config(data_dir, true);
  WalState* wal = wal_state_alloc();
  if (open_from_config(wal, config.get()) != 0) _exit(3);
  audit_register(wal);
  if (send(wal, 1, 20, 3, 0, 2000) != 0) _exit(4);
  arm_kill_at_sync(countdown, phase);
  if (send(wal, 15, 22, 4, 14, 2000) != 0) _exit(5);
  _exit(0);
}

TEST(WalTruncate, KillDuringATruncationKeepsThePromiseHonest) {
  uint32_t killed = 0;
  for (int64_t countdown = 0; countdown < 6; countdown++) {
    for (int phase = 0; phase < 2; phase++) {
      TempDir dir;
      PowerLoss loss(dir.path);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) truncating_child(dir.path, countdown, phase, loss);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      ASSERT_TRUE(WIFSIGNALED(wstatus) || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0))
          << "child exit " << WEXITSTATUS(wstatus);
      killed += WIFSIGNALED(wstatus) ? 1 : 0;
      loss.apply();
      quiet_logs();
      auto config = clustered_config(dir.path, true);
      {
        WalPtr wal = open_wal(config.get());
        ASSERT_TRUE(wal);
        wal_replay(wal.get(), nullptr, nullptr);
        LaneRead r = read_lane(wal.get(), 0, true);
        ASSERT_FALSE(r.failed) << r.reason;
        ASSERT_GE(r.frames.size(), 14u) << countdown << "/" << phase;
        Entries old_terms = make_entries(1, 20, 3, 2000), new_terms = make_entries(15, 22, 4, 2000);
        bool seen_new = false;  // once the new leader's version starts, every later seq holds it
        for (size_t i = 0; i < r.frames.size(); i++) {
          const Frame& f = r.frames[i];
          ASSERT_EQ(i + 1, f.header.batch_seq);
          bool old_v = !seen_new && i < 20 && f.payload == old_terms.bodies[i];
          bool new_v = i >= 14 && f.payload == new_terms.bodies[i - 14];
          seen_new = seen_new || new_v;
          EXPECT_TRUE(i < 14 ? old_v : (old_v || new_v)) << "seq " << i + 1;
        }
        EXPECT_LE(wal_synced_through(wal.get(), 0), r.frames.size()) << countdown << "/" << phase;
      }
      WalChainVerifyReport rep;
      ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
      EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message;
    }
  }
  EXPECT_GE(killed, 8u);
}

}  // namespace
