// Clustered completion: a batch finishes only when it is both locally durable and acknowledged by a quorum;
// quorum failures fail the waiters and keep the lowest failed data seq; the term check refuses frames of a
// term this node does not lead; the synced-through record follows durable groups.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// Context for replicate. The counters are atomic because the test thread polls them while the
// callback may run on another; wal and ack_at_once are plain, so they are set before the callback
// is installed.
struct Replication {
  WalState* wal = nullptr;
  bool ack_at_once = false;
  std::atomic<uint64_t> last_seen{0};
  std::atomic<uint32_t> calls{0};
};

// With ack_at_once the acknowledgement is given from inside the callback, so an append completes
// without a second thread. Otherwise the batch stays open until the test acknowledges it.
int replicate(void* ctx, uint32_t lane, uint64_t first, uint64_t last) {
  auto* r = static_cast<Replication*>(ctx);
  r->calls++;
  r->last_seen.store(last);
  if (r->ack_at_once) wal_on_quorum_ack_range(r->wal, lane, first, last);
  return 0;
}

// A replica count of 2 makes completion depend on a quorum. The config moves to the caller, where
// it is declared before the WalPtr and so destroyed after it.
WalPtr clustered(const TempDir& dir, std::unique_ptr<NodeConfig>* config_out) {
  quiet_logs();
  auto config = make_config(dir.path);
  config->replica_count = 2;
  config->wal_lane_count = 2;
  WalPtr wal = open_wal(config.get());
  *config_out = std::move(config);
  return wal;
}

// With nothing to carry frames to a replica, no acknowledgement could arrive, so append fails with
// a status instead of blocking.
TEST(WalQuorum, WithoutReplicationCallbackDurableBatchesFailWithConfig) {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal = clustered(dir, &config);
  ASSERT_TRUE(wal);
  uint32_t status = 0;
  EXPECT_EQ(0u, append(wal.get(), 0, 10, 1, &status));
  EXPECT_EQ(uint32_t(ERR_CONFIG), status);
}

TEST(WalQuorum, BatchWaitsForTheAcknowledgement) {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal = clustered(dir, &config);
  ASSERT_TRUE(wal);
  Replication rep;
  rep.wal = wal.get();
  wal_set_replication_callback(wal.get(), replicate, &rep);
  // All ones is neither 0, the failure result, nor the seq expected here, so it shows that append
  // has not returned yet.
  std::atomic<uint64_t> result{~0ULL};
  std::thread writer([&] { result = append(wal.get(), 1, 10, 1); });
  uint64_t deadline = ledger_mono_ns() + 5000000000ULL;
  while (rep.last_seen.load() < 1 && ledger_mono_ns() < deadline) usleep(1000);
  ASSERT_EQ(1u, rep.last_seen.load());
  EXPECT_EQ(1, wal_inflight_waiter_peek(wal.get(), 1, 1));  // a data frame (type 0) waits
  EXPECT_EQ(~0ULL, result.load());                          // durable but not acknowledged
  // The synced record follows local durability alone, so it covers seq 1 before any
  // acknowledgement.
  EXPECT_GE(wal_synced_through(wal.get(), 1), 1u);
  wal_on_quorum_ack_range(wal.get(), 1, 1, 1);
  writer.join();
  EXPECT_EQ(1u, result.load());
  EXPECT_EQ(1u, wal_lane_quorum_acked_seq(wal.get(), 1));
  EXPECT_EQ(0, wal_inflight_waiter_peek(wal.get(), 1, 1));
}

TEST(WalQuorum, ShutdownAnswersBatchesStillWaitingForAQuorum) {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal = clustered(dir, &config);
  ASSERT_TRUE(wal);
  Replication rep;
  rep.wal = wal.get();
  wal_set_replication_callback(wal.get(), replicate, &rep);
  uint32_t status = 0;
  std::atomic<uint64_t> result{~0ULL};
  std::thread writer([&] { result = append(wal.get(), 1, 10, 1, &status); });
  uint64_t deadline = ledger_mono_ns() + 5000000000ULL;
  while (rep.last_seen.load() < 1 && ledger_mono_ns() < deadline) usleep(1000);
  ASSERT_EQ(1u, rep.last_seen.load());
  // Ownership leaves the WalPtr because the order matters: shutdown answers the waiting batch, the
  // writer can then return and be joined, and only then may the state be freed, since append uses
  // it until it returns.
  WalState* w = wal.release();
  wal_shutdown(w);
  writer.join();
  wal_state_free(w);
  EXPECT_EQ(0u, result.load());
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), status);
}

TEST(WalQuorum, ParkedWaiterCompletesOnAckAndFailureKeepsLowestDataSeq) {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal = clustered(dir, &config);
  ASSERT_TRUE(wal);
  // The seq is set by hand and the batch parked without being written, so acknowledgement is
  // tested apart from the write path.
  WalSubmitBatch* a = wal_batch_alloc(wal.get(), 8);
  a->lane = 1;
  a->batch_seq = 4;
  a->global_seq = 4;
  wal_test_park_waiter(wal.get(), a);
  wal_on_quorum_ack(wal.get(), 1, 4);
  EXPECT_EQ(4u, wal_wait(wal.get(), a));
  wal_batch_free(wal.get(), a);

  WalSubmitBatch* noop = wal_batch_alloc(wal.get(), 8);
  noop->lane = 1;
  noop->batch_seq = 5;
  // The no-op holds the lower seq, 5, but is not data, so the failure of 5..6 keeps 6.
  noop->ledger_id = WAL_BATCH_KIND_NOOP;
  WalSubmitBatch* data = wal_batch_alloc(wal.get(), 8);
  data->lane = 1;
  data->batch_seq = 6;
  data->ledger_id = 3;
  wal_test_park_waiter(wal.get(), noop);
  wal_test_park_waiter(wal.get(), data);
  wal_on_quorum_failure_range(wal.get(), 1, 5, 6);
  EXPECT_EQ(0u, wal_wait(wal.get(), noop));
  EXPECT_EQ(0u, wal_wait(wal.get(), data));
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal_batch_result(noop));
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal_batch_result(data));
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), wal->unhealthy_status.load());
  // Taking the kept seq also clears it, so the second call gives 0.
  EXPECT_EQ(6u, wal_lane_take_failed_kept(wal.get(), 1));
  EXPECT_EQ(0u, wal_lane_take_failed_kept(wal.get(), 1));
  wal_batch_free(wal.get(), noop);
  wal_batch_free(wal.get(), data);
  // Ignored ranges.
  wal_on_quorum_ack_range(wal.get(), 1, 0, 3);
  wal_on_quorum_ack_range(wal.get(), 1, 9, 8);
  EXPECT_EQ(4u, wal_lane_quorum_acked_seq(wal.get(), 1));
}

TEST(WalQuorum, FramesOfATermThisNodeDoesNotLeadAreRefused) {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal = clustered(dir, &config);
  ASSERT_TRUE(wal);
  Replication rep;
  rep.wal = wal.get();
  // A refused term carries the same status as a quorum timeout, so acknowledging at once rules out
  // a real timeout as the cause.
  rep.ack_at_once = true;
  wal_set_replication_callback(wal.get(), replicate, &rep);
  auto append_term = [&](uint64_t term, uint32_t* status) {
    WalSubmitBatch* b = wal_batch_alloc(wal.get(), 10);
    b->lane = 1;
    b->payload_len = 10;
    b->term = term;
    uint64_t seq = wal_submit_and_wait(wal.get(), b);
    *status = wal_batch_result(b);
    wal_batch_free(wal.get(), b);
    return seq;
  };
  uint32_t status = 0;
  // Open term -1: any term above the closed watermark is written.
  EXPECT_EQ(1u, append_term(3, &status));
  EXPECT_EQ(2u, append_term(0, &status));
  // With term 5 open, terms 4 and 0 are both refused, though 0 passed while no term was open.
  wal_set_local_open_term(wal.get(), 5);
  EXPECT_EQ(0u, append_term(4, &status));
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), status);
  EXPECT_EQ(0u, append_term(0, &status));
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), status);
  EXPECT_EQ(2u, wal_lane_assigned_seq(wal.get(), 1));  // refusals consumed no seq
  EXPECT_EQ(3u, append_term(5, &status));
  wal_close_local_terms_through(wal.get(), 5);
  EXPECT_EQ(0u, append_term(5, &status));
  EXPECT_EQ(uint32_t(ERR_QUORUM_TIMEOUT), status);
  // Unlike a failed quorum, a refused term leaves the log healthy.
  EXPECT_FALSE(wal->unhealthy.load());
}

TEST(WalQuorum, SyncedRecordHoldSupersedeAndFloor) {
  TempDir dir;
  std::unique_ptr<NodeConfig> config;
  WalPtr wal = clustered(dir, &config);
  ASSERT_TRUE(wal);
  WalState* w = wal.get();
  ASSERT_EQ(0, wal_synced_record_advance(w, 0, 60));
  ASSERT_EQ(0, wal_synced_record_advance(w, 0, 80));
  ASSERT_EQ(0, wal_synced_record_advance(w, 0, 70));  // lower: nothing written, floor stays 80
  EXPECT_EQ(80u, wal_synced_through(w, 0));
  // Supersede lowers to the larger of the seq and the advanced floor, never below the floor.
  ASSERT_EQ(0, wal_synced_record_supersede(w, 0, 40));
  EXPECT_EQ(80u, wal_synced_through(w, 0));
  w->synced_floor[0] = 60;  // as a truncation would leave it
  wal_synced_record_hold(w, 0, 50);
  // The result is max(40, 60) = 60, down from 80, and the hold at 50 is cleared with it.
  ASSERT_EQ(0, wal_synced_record_supersede(w, 0, 40));
  EXPECT_EQ(60u, wal_synced_through(w, 0));
  EXPECT_EQ(0u, w->synced_hold[0]);
  ASSERT_EQ(0, wal_synced_record_advance(w, 0, 90));
  // The advance to 90 raised the floor, so it is lowered by hand again; max(70, 60) = 70 is then
  // taken.
  w->synced_floor[0] = 60;
  ASSERT_EQ(0, wal_synced_record_supersede(w, 0, 70));
  EXPECT_EQ(70u, wal_synced_through(w, 0));
  // Lane 16 is ignored: advancing it succeeds and it reads back as 0.
  EXPECT_EQ(0, wal_synced_record_advance(w, 16, 5));
  EXPECT_EQ(0u, wal_synced_through(w, 16));
}

}  // namespace
