// Shared by the raft work queue and quorum failure tests: a cluster state built by cluster_init (node 1 with peers
// 2 and 3, or alone) on a virtual clock, a real WAL opened with replication in the test's directory, frames written
// with chosen terms before the WAL is attached, parked waiters whose outcome shows what the WAL was told, and an
// engine stand-in answering the applied-frames position and recording halts.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "cluster/ledger_cluster.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_status.h"

namespace rwtest {

constexpr uint64_t T0 = 1000000;  // virtual start, far from 0

// What the cluster asks of the engine: the applied-frames position it answers and the halts it was asked for.
struct EngineProbe {
  uint64_t applied_frames = 0;
  std::vector<std::string> halt_events;
  std::vector<std::string> halt_reasons;
  static uint64_t applied(void* ctx) { return static_cast<EngineProbe*>(ctx)->applied_frames; }
  static void halt(void* ctx, const char* event, const char* reason) {
    auto* p = static_cast<EngineProbe*>(ctx);
    p->halt_events.push_back(event);
    p->halt_reasons.push_back(reason);
  }
};

// A replicate stand-in: records (lane, seq, term) and answers the scripted status and failure kind.
struct Replicate {
  struct Call {
    uint32_t lane;
    uint64_t seq, term;
  };
  std::vector<Call> calls;
  uint32_t status = 0, kind = 0;
  static uint32_t fn(void* ctx, uint32_t lane, uint64_t seq, uint64_t term, uint32_t* failure_kind) {
    auto* r = static_cast<Replicate*>(ctx);
    r->calls.push_back(Call{lane, seq, term});
    *failure_kind = r->kind;
    return r->status;
  }
};

enum Outcome { PENDING = -1, ACKED = 0, FAILED = 12 };

class RaftWorkTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  test_support::TempDir wal_dir{"rwork"};
  waltest::WalPtr wal;
  std::unique_ptr<ctrltest::Node> node;
  EngineProbe engine;
  Replicate replicate;
  alignas(8) unsigned char engine_marker[8] = {};
  std::vector<WalSubmitBatch*> parked;

  void SetUp() override {
    waltest::quiet_logs();
    cluster_set_build_features(ctrltest::BUILD_FEATURES);
    ledger_clock_init(&clock);
    ledger_clock_bind_thread(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, T0);
  }
  void TearDown() override {
    node.reset();  // the stop fails what is still queued or deferred
    if (wal) {
      for (WalSubmitBatch* b : parked) {
        if (!wal_batch_answered(b)) wal_on_quorum_ack_range(wal.get(), b->lane, b->batch_seq, b->batch_seq);
        wal_batch_free(wal.get(), b);
      }
    }
    parked.clear();
    wal.reset();
    engine = EngineProbe{};
    replicate = Replicate{};
    ledger_clock_unbind_thread();
  }

  // Node 1, with peers 2 and 3 unless alone; short waits.
  ClusterState* make_node(bool alone = false, bool halt_on_stranded = true) {
    std::vector<ctrltest::PeerSpec> peers;
    if (!alone) peers = {{2, "127.0.0.1:19802"}, {3, "127.0.0.1:19803"}};
    node.reset(new ctrltest::Node(1, peers, [&](NodeConfig* c) {
      c->quorum_ack_timeout_ms = 300;
      c->raft_append_timeout_ms = 100;
      c->quorum_failstop_halt_on_stranded = halt_on_stranded ? 1 : 0;
    }));
    return node->get();
  }
  ClusterState* c() const { return node->get(); }

  // A WAL opened with replication, written before it is attached (each write is answered at once then).
  void open_wal(uint32_t lanes) {
    auto config = waltest::make_config(wal_dir.path);
    config->replica_count = 2;
    config->wal_lane_count = lanes;
    wal = waltest::open_wal(config.get());
    ASSERT_TRUE(wal);
    wal_set_local_open_term(wal.get(), -1);  // any term may be written
  }
  // Appends count data frames of term on lane.
  void write_frames(uint32_t lane, uint32_t count, uint64_t term) {
    for (uint32_t i = 0; i < count; i++) {
      WalSubmitBatch* b = wal_batch_alloc(wal.get(), 16);
      ASSERT_NE(b, nullptr);
      b->lane = uint16_t(lane);
      b->frame_type = WAL_FRAME_TYPE_DATA;
      b->ledger_id = 7;
      b->count = 1;
      b->payload_len = 16;
      b->term = term;
      memset(b->payload, int(i), 16);
      wal_submit_and_wait(wal.get(), b);
      wal_batch_free(wal.get(), b);
    }
  }
  // As the engine open does: the engine stand-in, its hooks, then the WAL.
  void attach() {
    c()->engine = reinterpret_cast<LedgerEngine*>(engine_marker);
    ClusterEngineHooks hooks{};
    hooks.applied_frames_seq = EngineProbe::applied;
    hooks.halt = EngineProbe::halt;
    hooks.ctx = &engine;
    cluster_set_engine_hooks(c(), &hooks);
    cluster_attach_wal(c(), wal.get());
    c()->raft_work_replicate_hook = Replicate::fn;
    c()->raft_work_replicate_ctx = &replicate;
  }

  void lead(uint64_t term) {
    cluster_config_lock(c());
    c()->current_term.store(term);
    c()->role.store(RAFT_ROLE_LEADER);
    c()->leader_id.store(c()->node_id);
    cluster_config_unlock(c());
  }
  void follow(uint64_t term, uint32_t leader) {
    cluster_config_lock(c());
    c()->current_term.store(term);
    c()->role.store(RAFT_ROLE_FOLLOWER);
    c()->leader_id.store(leader);
    cluster_config_unlock(c());
  }

  // Waiters on seqs first..last of lane, as writers the WAL holds until a quorum answer.
  void park(uint32_t lane, uint64_t first, uint64_t last) {
    for (uint64_t s = first; s <= last; s++) {
      WalSubmitBatch* b = wal_batch_alloc(wal.get(), 8);
      ASSERT_NE(b, nullptr);
      b->lane = uint16_t(lane);
      b->batch_seq = s;
      b->global_seq = s;
      b->ledger_id = 7;
      wal_test_park_waiter(wal.get(), b);
      parked.push_back(b);
    }
  }
  int outcome(uint32_t lane, uint64_t seq) const {
    for (WalSubmitBatch* b : parked) {
      if (b->lane != lane || b->batch_seq != seq) continue;
      if (!wal_batch_answered(b)) return PENDING;
      return int(wal_batch_result(b));
    }
    ADD_FAILURE() << "no parked waiter at lane " << lane << " seq " << seq;
    return -2;
  }
  // The outcome of every seq of [first, last], or -3 when they differ.
  int outcomes(uint32_t lane, uint64_t first, uint64_t last) const {
    int o = outcome(lane, first);
    for (uint64_t s = first + 1; s <= last; s++)
      if (outcome(lane, s) != o) return -3;
    return o;
  }
  uint32_t latched() const {
    uint32_t status = 0;
    return wal_health_fault(wal.get(), &status, nullptr, 0) == 1 ? status : 0;
  }
  uint32_t queued() {
    pthread_mutex_lock(&c()->raft_work_mutex);
    uint32_t n = c()->raft_work_count;
    pthread_mutex_unlock(&c()->raft_work_mutex);
    return n;
  }
  std::vector<RaftWorkItem> queue() {
    std::vector<RaftWorkItem> out;
    pthread_mutex_lock(&c()->raft_work_mutex);
    for (RaftWorkItem* it = c()->raft_work_head; it != nullptr; it = it->next)
      out.push_back(*it);
    pthread_mutex_unlock(&c()->raft_work_mutex);
    return out;
  }
};

}  // namespace rwtest
