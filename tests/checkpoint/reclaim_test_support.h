// A hand-built engine over a small WAL ring for the reclaim tests: frames written, published and applied, the
// snapshot cursor and every reader's position set directly, and what the ring still holds read back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_ckpt_runtime.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "cluster/ledger_cluster.h"
#include "engine/engine_wal_test_support.h"
#include "engine/ledger_engine_replica_apply.h"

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

  explicit Rig(uint32_t segments = 64) {
    engine = walengine::make_engine(dir.path);
    small_ring(&engine->config, segments);
  }
  ~Rig() {
    cluster_test_set_reclaim_floors(nullptr);
    close();
  }
  LedgerEngine* e() { return engine.get(); }
  void open() {
    wal = walengine::open_wal(engine.get());
    ASSERT_TRUE(wal);
    engine->wal = wal.get();
    engine->wal_opened.store(1);
  }
  void close() {
    engine->wal_opened.store(0);
    engine->wal = nullptr;
    wal.reset();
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
