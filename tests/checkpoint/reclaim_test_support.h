// A hand-built engine over a small WAL ring for the reclaim tests: frames written, published and applied, the
// snapshot cursor and every reader's position set directly, a cluster state of its own (a node alone, or a leader
// whose peers report their applied positions), and what the ring still holds read back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_ckpt_runtime.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "cluster/ledger_cluster.h"
#include "engine/engine_wal_test_support.h"
#include "engine/ledger_engine_replica_apply.h"
#include "support/cluster_role.h"

namespace reclaimtest {

constexpr uint32_t FRAME_BYTES = 4000;  // three frames fill a 16 KiB segment's roll threshold

inline void small_ring(NodeConfig* c, uint32_t segments) {
  c->wal_segment_bytes = 16384;
  c->wal_max_payload_bytes = 4096;
  c->wal_segment_count = segments;
  c->pinned_wal_segments = 2;
}

struct Rig {
  test_support::TempDir dir{"reclaim"};
  std::unique_ptr<LedgerEngine> engine;
  waltest::WalPtr wal;
  uint64_t written = 0;

  ClusterState* cluster = nullptr;
  std::optional<test_support::ClusterRoleScope> role;

  explicit Rig(uint32_t segments = 64) {
    engine = walengine::make_engine(dir.path);
    small_ring(&engine->config, segments);
    cluster = cluster_state_alloc();
    EXPECT_NE(cluster, nullptr);
    if (cluster != nullptr && cluster_init(cluster, &engine->config) == 0) engine->runtime.cluster = cluster;
    EXPECT_NE(engine->runtime.cluster, nullptr) << "the rig's cluster state did not start";
  }
  ~Rig() {
    role.reset();
    close();
    engine->runtime.cluster = nullptr;
    cluster_state_free(cluster);
  }
  LedgerEngine* e() { return engine.get(); }
  void open() {
    wal = walengine::open_wal(engine.get());
    ASSERT_TRUE(wal);
    engine->wal = wal.get();
    engine->wal_opened.store(1);
    cluster_attach_wal(cluster, wal.get());
  }
  void close() {
    cluster_attach_wal(cluster, nullptr);
    engine->wal_opened.store(0);
    engine->wal = nullptr;
    wal.reset();
  }
  // This node leads with one peer per entry (node ids from 2), each reporting that lane 0 applied position; this
  // node has applied everything written. The engine counts as clustered.
  void lead(std::initializer_list<uint64_t> peer_applied) {
    role.reset();
    role.emplace(cluster, RAFT_ROLE_LEADER, 2, uint32_t(peer_applied.size()));
    role->set_self_applied(written);
    role->set_commit(written);
    uint32_t node = 2;
    for (uint64_t applied : peer_applied)
      role->set_applied(node++, applied);
    engine->config.peer_count = uint32_t(peer_applied.size());
  }
  // This node alone, its own applied position at seq.
  void alone_applied(uint64_t seq) {
    role.reset();
    role.emplace(cluster, RAFT_ROLE_LEADER, 1, 0u);
    role->set_self_applied(seq);
  }
  // Appends n frames, each published and applied: 0 when one failed (status in *status).
  bool write(uint64_t n, uint32_t* status = nullptr) {
    for (uint64_t i = 0; i < n; i++) {
      uint64_t seq = waltest::append(wal.get(), 0, FRAME_BYTES, written + 1, status);
      if (seq == 0) return false;
      written = seq;
      engine_publish_batch_seq(engine.get(), seq);
      engine_note_frame_applied(engine.get(), seq);
    }
    return true;
  }
  void snapshot(uint64_t seq) { engine_snapshot_cursor_publish(engine.get(), seq, 1, nullptr); }
  // Every frame from seq through the last written is still in the ring.
  bool holds_from(uint64_t seq) {
    for (uint64_t s = seq; s <= written; s++) {
      WalFrameHeader h{};
      uint8_t* payload = nullptr;
      uint32_t len = 0;
      if (wal_fetch_frame(wal.get(), 0, s, &h, &payload, &len) != 0) return false;
      free(payload);
    }
    return true;
  }
};

// The emitter started with its cursor at seq (nothing drains it: no thread, and the frames above are no concern of
// these tests), and stopped without walking anything.
inline void start_emitter_at(LedgerEngine* e, uint64_t seq) {
  uint64_t published = e->published_batch_seq.load();
  query_emit_test_shadow_slots(1024);
  e->published_batch_seq.store(seq);
  ASSERT_EQ(engine_query_emit_init(e), 0);
  e->published_batch_seq.store(published);
}
inline void stop_emitter(LedgerEngine* e) {
  uint64_t published = e->published_batch_seq.load();
  e->published_batch_seq.store(engine_query_emit_cursor(e));
  engine_query_emit_free(e);  // this engine is not closed through the shutdown that frees it
  e->published_batch_seq.store(published);
  query_emit_test_shadow_slots(0);
}

}  // namespace reclaimtest
