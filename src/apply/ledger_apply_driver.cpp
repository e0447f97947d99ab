// The committed-frame drain: walks every lane's committed frames in commit order and applies each once (transfer,
// metadata or configuration frame), parks while a local stage pins the next frame, and routes one frame by type.
// Invariant: a frame is marked applied only after it applied with OK or OK_DUPLICATE; a failed frame keeps its
// lane's cursor where it was and is retried on the next pass. Called by the replica-apply thread (one per engine),
// the warm-join migration (typed apply per fetched frame) and tests.
#include <stdlib.h>

#include <chrono>

#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_apply_transfer.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_state.h"
#include "wal/wal.h"

namespace {

constexpr uint64_t PARK_FIRST_WAIT_NS = 100000;
constexpr uint64_t PARK_MAX_WAIT_NS = 5000000;
constexpr uint64_t PIN_LONG_NS = 1000000000;

uint32_t drain_lanes(LedgerEngine* engine) {
  uint32_t n = engine->wal != nullptr ? wal_lane_count(engine->wal) : 1;
  if (n == 0) return 1;
  return n > APPLY_DRAIN_MAX_LANES ? APPLY_DRAIN_MAX_LANES : n;
}

ClusterState* cluster_of(LedgerEngine* engine) { return engine->runtime.cluster; }

// The global commit index and last-applied index; a node without peers takes lane 0's.
uint64_t commit_index(LedgerEngine* engine) {
  ClusterState* c = cluster_of(engine);
  return cluster_has_peers(c) ? cluster_commit_index(c) : engine_apply_lane_commit(engine, 0);
}

uint64_t last_applied_index(LedgerEngine* engine) {
  ClusterState* c = cluster_of(engine);
  return cluster_has_peers(c) ? cluster_last_applied_index(c) : 0;
}

void clear_pin_at_or_below(LedgerEngine* engine, uint64_t seq) {
  uint64_t pin = engine->mid_stage_seq.load();
  while (pin != 0 && pin <= seq && !engine->mid_stage_seq.compare_exchange_weak(pin, 0)) {
  }
}

void add(uint64_t* counter, uint64_t v) {
  if (counter != nullptr) *counter += v;
}

// Publishes seq and marks it applied under the drain's mutex (held by the caller).
void publish_and_mark(LedgerEngine* engine, uint64_t seq) {
  engine_publish_batch_seq(engine, seq);
  engine_apply_mark_applied(engine, seq);
}

enum class Decision { APPLY, WAIT, SKIP };

Decision decide(LedgerEngine* engine, uint32_t lanes, uint64_t seq) {
  ApplyDriverState* d = &engine->apply_driver;
  if (lanes > 1) {
    uint64_t next = d->next_expected.load();
    if (next == 0) next = seq;  // not seeded: the first committed frame met is the next one
    if (seq == next) return Decision::APPLY;
    return seq > next ? Decision::WAIT : Decision::SKIP;
  }
  if (seq <= engine->published_batch_seq.load()) return Decision::SKIP;
  bool above = seq > engine->applied.applied_seq.load();
  bool hole = engine->applied.gap_open_seq.load() != 0;
  if (above && (!hole || engine_frame_already_applied(engine, seq) != 1)) return Decision::APPLY;
  // Applied already (by a local writer or an earlier pass): publish it and go on as for an applied frame.
  d->skipped_applied.fetch_add(1);
  publish_and_mark(engine, seq);
  return Decision::SKIP;
}

void log_failed(LedgerEngine* engine, uint64_t seq, LedgerStatus st) {
  bool leader = cluster_raft_role(cluster_of(engine)) == RAFT_ROLE_LEADER;
  engine->apply_driver.failed.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "async_apply_failed",
                     "[apply] engine_apply_replica_wal_frame failed for seq=%llu status=%d — apply_index pinned; %s",
                     (unsigned long long)seq, int(st),
                     leader ? "this node is LEADER, so no snapshot install will repair it: the apply drain retries "
                              "this frame on its next pass"
                            : "awaiting a snapshot install from the leader");
}

// A refused frame: the cursor stays, the pin or the refusal is recorded, the cluster hears the progress.
void on_refused(LedgerEngine* engine, uint64_t seq, LedgerStatus st) {
  ApplyDriverState* d = &engine->apply_driver;
  if (st == ERR_WRONG_PHASE && engine_replica_refused_midstage()) {
    d->midstage_refusals.fetch_add(1);
    engine->mid_stage_seq.store(seq);
    ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "async_apply_midstage_refusal",
                       "[apply] seq=%llu REFUSED while a local stage is unresolved — pinning the apply cursor rather "
                       "than recording it as applied; it is retried once the stage resolves",
                       (unsigned long long)seq);
    // The stage may have resolved and marked the frame applied between the refusal and the pin.
    if (engine_frame_already_applied(engine, seq) == 1) {
      uint64_t pinned = seq;
      engine->mid_stage_seq.compare_exchange_strong(pinned, 0);
    }
  } else {
    if (st == ERR_WRONG_PHASE) {
      uint64_t total = d->refused_committed.fetch_add(1) + 1;
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "async_apply_refused_committed",
                         "[apply] seq=%llu is COMMITTED but this node's state refused it (WRONG_PHASE, not a mid-stage "
                         "refusal) — NOT recording it as applied; apply_index pinned until a snapshot install repairs "
                         "this node (replica_apply_refused_total=%llu)",
                         (unsigned long long)seq, (unsigned long long)total);
    }
    log_failed(engine, seq, st);
  }
  cluster_report_apply_progress(cluster_of(engine));
}

// Drains one lane; answers the frames processed (skipped or applied).
uint64_t drain_lane(LedgerEngine* engine, uint32_t lane, uint32_t lanes, const std::atomic<uint8_t>* stop,
                    const ApplyDrainStats* stats, bool* stopped) {
  ApplyDriverState* d = &engine->apply_driver;
  uint64_t processed = 0;
  for (;;) {
    if (stop != nullptr && stop->load() != 0) {
      *stopped = true;
      return processed;
    }
    uint64_t cursor = engine_apply_lane_cursor(engine, lane);
    if (lanes == 1) {
      if (cursor == 0) cursor = last_applied_index(engine);
      uint64_t limit = engine_apply_lane_commit(engine, 0);
      if (limit == 0) limit = commit_index(engine);
      if (cursor >= limit || commit_index(engine) < cursor + 1) return processed;
    } else if (cursor >= engine_apply_lane_commit(engine, lane)) {
      return processed;
    }
    uint64_t t0 = ledger_mono_ns();
    std::shared_lock<std::shared_mutex> apply_lock(d->apply_lock);
    uint64_t t1 = ledger_mono_ns();
    add(stats != nullptr ? stats->lock_wait_ns : nullptr, t1 - t0);
    WalFrameHeader header{};
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    if (engine->wal == nullptr || wal_fetch_frame(engine->wal, lane, cursor + 1, &header, &payload, &len) != 0) {
      return processed;
    }
    add(stats != nullptr ? stats->frames_fetched : nullptr, 1);
    uint64_t seq = header.global_seq != 0 ? header.global_seq : header.batch_seq;
    Decision decision;
    {
      std::lock_guard<std::mutex> g(d->mutex);
      decision = decide(engine, lanes, seq);
    }
    if (decision == Decision::WAIT) {
      free(payload);
      return processed;  // the frame waits for the other lanes
    }
    if (decision == Decision::APPLY) {
      engine_idem_frame_pos_set(seq);
      engine_apply_thread_context()->midstage_refused = 0;
      LedgerStatus st = ERR_CORRUPTION;
      if (header.frame_type <= WAL_FRAME_TYPE_CONFIG && engine_halted(engine) == 0) {
        st = engine_apply_replica_wal_frame_typed(engine, header.batch_seq, header.ledger_id, header.frame_type,
                                                  payload, len);
      }
      engine_idem_frame_pos_set(0);
      add(stats != nullptr ? stats->apply_ns : nullptr, ledger_mono_ns() - t1);
      if (!engine_drain_status_is_applied(st)) {
        free(payload);
        apply_lock.unlock();
        add(stats != nullptr ? stats->lock_hold_ns : nullptr, ledger_mono_ns() - t1);
        on_refused(engine, seq, st);
        return processed;
      }
      std::lock_guard<std::mutex> g(d->mutex);
      publish_and_mark(engine, seq);
      if (lanes > 1) {
        d->next_expected.store(seq + 1);
      } else if (seq == d->digest_cut_seq.load()) {
        engine_digest_cut_apply_hook(engine, seq);
      }
    } else if (lanes > 1) {
      // Below the next expected seq: applied before (a snapshot or an earlier pass); nothing to do.
    }
    free(payload);
    apply_lock.unlock();
    add(stats != nullptr ? stats->lock_hold_ns : nullptr, ledger_mono_ns() - t1);
    clear_pin_at_or_below(engine, seq);
    cluster_apply_entry(cluster_of(engine), lane, 0, 0, header.batch_seq, header.term);
    cluster_report_apply_progress(cluster_of(engine));
    d->cursors[lane].store(header.batch_seq);
    processed++;
  }
}

}  // namespace

uint64_t engine_apply_lane_cursor(LedgerEngine* engine, uint32_t lane) {
  if (engine == nullptr || lane >= APPLY_DRAIN_MAX_LANES) return 0;
  ClusterState* c = cluster_of(engine);
  uint64_t own = engine->apply_driver.cursors[lane].load();
  if (!cluster_has_peers(c)) return own;
  uint64_t theirs = cluster_lane_apply_cursor(c, lane);
  return theirs > own ? theirs : own;
}

uint64_t engine_apply_lane_commit(LedgerEngine* engine, uint32_t lane) {
  if (engine == nullptr || lane >= APPLY_DRAIN_MAX_LANES || engine->wal == nullptr) return 0;
  ClusterState* c = cluster_of(engine);
  if (cluster_has_peers(c)) return cluster_lane_commit_position(c, lane);
  // A node without peers: committed is what this node published itself (its own frames, applied when staged:
  // the drain only moves its cursor over them) or what replication reported committed, never past the durable log.
  // With several lanes the published seq is a global seq, not a lane index: only reported positions count there.
  uint64_t durable = wal_lane_durable_seq(engine->wal, lane);
  uint64_t own = drain_lanes(engine) == 1 ? engine->published_batch_seq.load() : 0;
  uint64_t reported = engine->apply_driver.replica_committed[lane].load();
  uint64_t committed = own > reported ? own : reported;
  return committed < durable ? committed : durable;
}

void engine_apply_note_committed(LedgerEngine* engine, uint32_t lane, uint64_t seq) {
  if (engine == nullptr || lane >= APPLY_DRAIN_MAX_LANES) return;
  std::atomic<uint64_t>& at = engine->apply_driver.replica_committed[lane];
  uint64_t cur = at.load();
  while (cur < seq && !at.compare_exchange_weak(cur, seq)) {
  }
}

uint64_t engine_apply_committed_drain(LedgerEngine* engine, const std::atomic<uint8_t>* stop,
                                      const ApplyDrainStats* stats) {
  if (engine == nullptr || engine_halted(engine) != 0) return 0;
  uint32_t lanes = drain_lanes(engine);
  uint64_t processed = 0;
  bool stopped = false;
  for (uint32_t lane = 0; lane < lanes && !stopped; lane++)
    processed += drain_lane(engine, lane, lanes, stop, stats, &stopped);
  if (processed != 0) {
    engine->apply_driver.passes.fetch_add(1);
    engine->apply_driver.frames.fetch_add(processed);
    if (stats != nullptr) {
      add(stats->passes_applied, 1);
      add(stats->frames_processed, processed);
    }
  }
  return processed;
}

int engine_apply_drain_park(LedgerEngine* engine, std::mutex* mutex, std::condition_variable* cond,
                            const std::atomic<uint8_t>* stop, ApplyParkState* park) {
  if (engine == nullptr || park == nullptr) return 0;
  ApplyDriverState* d = &engine->apply_driver;
  uint64_t pin = engine->mid_stage_seq.load();
  if (pin == 0) {
    park->pinned_seen = 0;
    park->next_wait_ns = 0;
    return 0;
  }
  if (drain_lanes(engine) == 1) {
    uint64_t cursor = engine_apply_lane_cursor(engine, 0);
    if (cursor == 0) cursor = last_applied_index(engine);
    if (pin != cursor + 1) {
      // Stale: the pin is not the lane's next frame, so nothing the drain waits for.
      uint64_t expected = pin;
      engine->mid_stage_seq.compare_exchange_strong(expected, 0);
      *park = ApplyParkState{};
      return 0;
    }
  }
  uint64_t now = ledger_mono_ns();
  uint64_t wait_ns;
  if (park->pinned_seen == pin && park->next_wait_ns != 0) {
    if (park->long_logged == 0 && now - park->first_seen_mono_ns > PIN_LONG_NS) {
      park->long_logged = 1;
      uint64_t total = d->pin_long_total.fetch_add(1) + 1;
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "apply_midstage_pin_long",
                         "[apply] seq=%llu is committed but this node's local stage for it has been unresolved for "
                         "%llums; the apply cursor stays pinned below it until the stage finalizes or is undone "
                         "(apply_midstage_pin_long_total=%llu)",
                         (unsigned long long)pin, (unsigned long long)((now - park->first_seen_mono_ns) / 1000000),
                         (unsigned long long)total);
    }
    wait_ns = park->next_wait_ns;
    park->next_wait_ns = wait_ns * 2 > PARK_MAX_WAIT_NS ? PARK_MAX_WAIT_NS : wait_ns * 2;
  } else {
    park->pinned_seen = pin;
    park->first_seen_mono_ns = now;
    park->long_logged = 0;
    wait_ns = PARK_FIRST_WAIT_NS;
    park->next_wait_ns = PARK_FIRST_WAIT_NS * 2;
  }
  d->park_waits.fetch_add(1);
  std::mutex own_mutex;
  std::condition_variable own_cond;
  std::unique_lock<std::mutex> lock(mutex != nullptr && cond != nullptr ? *mutex : own_mutex);
  std::condition_variable* cv = mutex != nullptr && cond != nullptr ? cond : &own_cond;
  bool resolved = cv->wait_for(lock, std::chrono::nanoseconds(wait_ns), [&] {
    return engine->mid_stage_seq.load() != pin || (stop != nullptr && stop->load() != 0) || engine_halted(engine);
  });
  if (resolved && engine->mid_stage_seq.load() != pin) d->park_wakes_resolved.fetch_add(1);
  return 1;
}

uint64_t engine_apply_daemon_pass(LedgerEngine* engine, std::mutex* mutex, std::condition_variable* cond,
                                  const std::atomic<uint8_t>* stop, const ApplyDrainStats* stats,
                                  ApplyParkState* park) {
  if (engine == nullptr) return 0;
  uint64_t processed = engine_halted(engine) != 0 ? 0 : engine_apply_committed_drain(engine, stop, stats);
  engine_apply_drain_park(engine, mutex, cond, stop, park);
  return processed;
}

LedgerStatus engine_apply_replica_wal_frame_typed(LedgerEngine* engine, uint64_t seq, int32_t ledger_id,
                                                  uint32_t frame_type, const uint8_t* payload, uint32_t len) {
  engine_apply_thread_context()->midstage_refused = 0;
  if (engine == nullptr) return ERR_CONFIG;
  if (engine_halted(engine) != 0 || frame_type > WAL_FRAME_TYPE_CONFIG) return ERR_CORRUPTION;
  if (payload == nullptr && len != 0) return ERR_CORRUPTION;
  if (frame_type != WAL_FRAME_TYPE_DATA) {
    WalFrameHeader h{};
    h.frame_type = uint8_t(frame_type);
    h.batch_seq = seq;
    h.ledger_id = ledger_id;
    h.payload_len = len;
    h.global_seq = engine_idem_frame_pos(seq);
    LedgerStatus st = frame_type == WAL_FRAME_TYPE_CONFIG
                          ? engine_apply_config_wal_frame_nonproducer(engine, &h, payload, len)
                          : engine_apply_metadata_wal_frame_ex(engine, &h, payload, len, nullptr, 0);
    if (engine_drain_status_is_applied(st)) {
      std::lock_guard<std::mutex> g(engine->apply_driver.mutex);
      publish_and_mark(engine, h.global_seq);
    }
    return st;
  }
  ApplyHistoryBatch batch{};
  apply_history_batch_init(&batch);  // without rows each record is appended alone
  LedgerStatus st;
  {
    // The frame is published by the apply: the emitter neither starts nor stops between the choice and that.
    HistoryOwnerHold owner(engine);
    int mode = owner.by_emitter(seq) ? TRANSFER_APPLY_EMITTER : TRANSFER_APPLY_REPLICA;
    st = engine_apply_wal_frame_internal(engine, seq, 0, ledger_id, payload, len, mode, 1, &batch);
    if (apply_history_batch_flush(engine, &batch) != 0) ledger_query_state_invalidate(engine);
  }
  apply_history_batch_free(&batch);
  return st;
}

LedgerStatus engine_apply_replica_wal_frame(LedgerEngine* engine, uint64_t seq, int32_t ledger_id,
                                            const uint8_t* payload, uint32_t len) {
  uint32_t type = WAL_FRAME_TYPE_DATA;
  if (ledger_id == 0 && payload != nullptr && len >= 4) {
    uint32_t magic = get_u32le(payload);
    if (magic == CLUSTER_CONFIG_MAGIC) {
      type = len >= CLUSTER_CONFIG_HEADER_SIZE ? WAL_FRAME_TYPE_CONFIG : WAL_FRAME_TYPE_DATA;
    } else if (magic == WAL_METADATA_MAGIC) {
      WalFrameHeader h{};
      h.frame_type = WAL_FRAME_TYPE_METADATA;
      h.batch_seq = seq;
      h.payload_len = len;
      WalMetadataDecoded view{};
      if (wal_metadata_decode(&h, payload, len, &view) == 0) type = WAL_FRAME_TYPE_METADATA;
    }
  }
  return engine_apply_replica_wal_frame_typed(engine, seq, ledger_id, type, payload, len);
}
