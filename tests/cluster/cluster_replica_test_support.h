// What the replica-cycle tests share: data frames written to a leader's WAL, and one cycle run on the test's
// thread the way the quorum wait posts it.
// Used by test_cluster_replica.cpp and test_cluster_chain.cpp.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include "cluster/ledger_cluster.h"
#include "wal/wal.h"
#include "wal/wal_test_support.h"

namespace replicatest {

// Appends frames data frames of bytes each, in term, to lane 0 (each waited for).
inline void append_frames(WalState* wal, uint32_t frames, uint32_t bytes, uint64_t term) {
  for (uint32_t i = 0; i < frames; i++) {
    WalSubmitBatch* b = wal_batch_alloc(wal, bytes);
    ASSERT_NE(b, nullptr);
    b->lane = 0;
    b->frame_type = WAL_FRAME_TYPE_DATA;
    b->ledger_id = 7;
    b->count = 1;
    b->term = term;
    b->payload_len = bytes;
    waltest::fill_payload(b->payload, bytes, 0, wal_lane_assigned_seq(wal, 0) + 1);
    wal_submit_and_wait(wal, b);
    ASSERT_EQ(wal_batch_result(b), 0);
    wal_batch_free(wal, b);
  }
}

// Posts {target, term, lane 0} to peer slot 0 and runs the cycle on this thread: the worker's answer (-1 none).
inline int run_cycle(ClusterState* c, uint64_t target, uint64_t term) {
  ReplicaWorker* w = &c->peers[0].worker;
  pthread_mutex_lock(&w->mutex);
  w->target_seq = target;
  w->request_term = term;
  w->lane = 0;
  w->done = 0;
  w->request_pending = 1;
  pthread_mutex_unlock(&w->mutex);
  EXPECT_EQ(cluster_sim_peer_replica_tick(c, 0), 1);
  pthread_mutex_lock(&w->mutex);
  int result = w->done && w->answered_seq == target ? w->result : -1;
  pthread_mutex_unlock(&w->mutex);
  return result;
}

}  // namespace replicatest
