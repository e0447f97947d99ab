// The committed-WAL gap closer and the boot replay's frame callback: both apply committed frames from this node's
// own log (an inherited tail after a promotion, a leader's own frames its writers finalized, a replayed log).
// Invariant: a frame is published and marked applied only once it applied or is proven applied or absent; an
// unknown applied state halts rather than guessing. Callers: quorum-ack handling and boot recovery.
#include "apply/ledger_apply_gap.h"

#include <stdlib.h>

#include <mutex>

#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_query_emit.h"
#include "apply/ledger_query_emit_backfill.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_log.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

// Resolves committed frames one seq at a time, by handing them to the apply routine for their
// frame type or by proving that nothing is left to apply. The gap closer pulls frames from the log
// itself, starting above the published or applied position, and stops at the first seq it cannot
// settle. The replay callback is handed frames by the log and instead notes failures in its
// context and carries on. Both use publish_and_mark for metadata and configuration frames, while
// data frames are published inside their own apply. The blocked-configuration fields in
// apply_driver are set when such a frame is refused and cleared once the cursor is past it.
void report(uint64_t* out, uint64_t v) {
  if (out != nullptr) *out = v;
}

// For seqs that no apply routine publishes: metadata, configuration and empty ones. A caller must
// have settled the frame first, because afterwards it counts as applied.
void publish_and_mark(LedgerEngine* engine, uint64_t seq) {
  engine_publish_batch_seq(engine, seq);
  engine_apply_mark_applied(engine, seq);
}

// Raises the configuration mint watermark to a stepped-over frame's configuration so a later leadership here
// cannot re-issue an identifier the cluster already used.
void step_over_config(LedgerEngine* engine, const WalFrameHeader* h, uint64_t seq, const uint8_t* payload,
                      uint32_t len) {
  ClusterState* cluster = engine->runtime.cluster;
  ClusterConfig* decoded = static_cast<ClusterConfig*>(calloc(1, sizeof(ClusterConfig)));
  if (decoded != nullptr && cluster_config_decode(payload, len, decoded) == 0) {
    cluster_config_lock(cluster);
    // The comparison and the raise share one hold of the configuration lock, so the watermark can
    // only move up here. With the watermark at 7, a frame carrying configuration seq 9 raises it
    // to 9, while one carrying 5 changes nothing and logs nothing.
    if (decoded->seq > cluster_config_mint_watermark_locked(cluster)) {
      cluster_config_mint_watermark_raise_locked(cluster, decoded->seq);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_mint_watermark_raised",
                         "[cluster] stepped over config seq=%llu term=%llu without applying it; raised the mint "
                         "watermark to match so a later leadership here cannot re-issue an identifier the cluster "
                         "already used",
                         (unsigned long long)seq, (unsigned long long)h->term);
    }
    cluster_config_unlock(cluster);
  }
  // free accepts null, so a failed allocation leaves by the same path as a decoded configuration.
  free(decoded);
  engine->apply_driver.gap_config_stepped.fetch_add(1);
}

void halt_unknown(LedgerEngine* engine, uint64_t seq) {
  AppliedWatermark* w = &engine->applied;
  uint64_t lo, hi, marked;
  {
    // The three fields are copied under one lock so that they describe the same moment; the lock
    // is released before the halt is raised.
    std::lock_guard<std::mutex> g(w->mutex);
    lo = w->far_low;
    hi = w->far_high;
    marked = w->far_marked;
  }
  // Both ends are included: far_low 100 and far_high 109 span 10 seqs, and with 7 marked the
  // message reports 3 unrecorded applies. The comparisons here and in the message keep the
  // unsigned subtractions from wrapping.
  uint64_t span = hi >= lo ? hi - lo + 1 : 0;
  engine->apply_driver.gap_unknown_halts.fetch_add(1);
  engine_halt_fmt(engine, "engine", "apply_gap_unknown_state",
                  "[recovery] gap closer cannot tell whether seq=%llu was already applied: the out-of-order record "
                  "lost the range %llu..%llu and that range has a gap in it (%llu unrecorded applies). Applying may "
                  "double-post; skipping would lose the frame. Halting -- restart rebuilds the applied state from "
                  "the snapshot and WAL, which CAN answer. Waiting here would only fill the ring.",
                  (unsigned long long)seq, (unsigned long long)lo, (unsigned long long)hi,
                  (unsigned long long)(span > marked ? span - marked : 0));
}

}  // namespace

// Only records the refusal; stopping at the frame is up to the caller, which returns the status
// itself. A null header is logged as term 0 and a null arm as an empty text.
void engine_note_config_apply_blocked(LedgerEngine* engine, uint64_t seq, const WalFrameHeader* header,
                                      LedgerStatus status, const char* arm) {
  if (engine == nullptr) return;
  ApplyDriverState* d = &engine->apply_driver;
  d->gap_config_blocked.fetch_add(1);
  d->blocked_config_seq.store(seq);
  // exchange stores the seq and returns the previous one, so retries of the same frame are counted
  // but not logged again. Refusals at 50, 50 and 51 log the first and the third.
  if (d->blocked_config_logged.exchange(seq) == seq) return;
  ledger_log_message(LOG_LEVEL_WARN, "core", "apply_gap_config_blocked",
                     "[apply] committed CONFIG frame seq=%llu could NOT be applied (status=%s arm=%s frame_term=%llu "
                     "current_term=%llu) — the apply cursor is PINNED here and will not advance past it. Nothing "
                     "else applies this frame, so every later frame waits behind it. A config frame that decodes on "
                     "its writer and not here is most likely from a NEWER binary inherited during a rolling "
                     "upgrade, in which case this node stays pinned until it is upgraded",
                     (unsigned long long)seq, ledger_status_str(status), arm != nullptr ? arm : "",
                     (unsigned long long)(header != nullptr ? header->term : 0),
                     (unsigned long long)cluster_current_term(engine->runtime.cluster));
}

void engine_apply_gap_gauge_reconcile(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return;
  ApplyDriverState* d = &engine->apply_driver;
  uint64_t blocked = d->blocked_config_seq.load();
  if (blocked == 0 || blocked > seq) return;
  // If another seq was recorded as blocked since the load, the exchange fails and both fields keep
  // their values. Zeroing the logged seq lets a later refusal of that same seq be logged again.
  if (d->blocked_config_seq.compare_exchange_strong(blocked, 0)) d->blocked_config_logged.store(0);
}

LedgerStatus engine_apply_committed_wal_gap(LedgerEngine* engine, uint32_t lane, uint64_t target,
                                            uint64_t* out_cursor) {
  if (engine == nullptr) return ERR_CONFIG;
  ApplyDriverState* d = &engine->apply_driver;
  uint64_t cursor = engine->published_batch_seq.load();
  uint64_t watermark = engine->applied.applied_seq.load();
  // A zero watermark is ignored. Otherwise the lower position wins: published 120 with watermark
  // 100 starts the walk at 101, so frames that were published but not recorded as applied are
  // examined again.
  if (watermark != 0 && watermark < cursor) cursor = watermark;
  report(out_cursor, cursor);
  // A missing log also answers OK, so a caller has to compare the reported cursor with its target
  // to know how far the walk got.
  if (cursor >= target || engine->wal == nullptr) return OK;
  WalState* wal = engine->wal;
  bool one_lane = wal_lane_count(wal) <= 1;
  ClusterState* cluster = engine->runtime.cluster;
  // Role and term are read once, so all frames of this call are judged by the same pair.
  bool leader = cluster_raft_role(cluster) == RAFT_ROLE_LEADER;
  uint64_t term = cluster_current_term(cluster);
  uint32_t processed = 0, own = 0;
  while (cursor < target) {
    uint64_t seq = cursor + 1;
    uint32_t applied = engine_frame_already_applied(engine, seq);
    // 0 means not applied, 1 applied, and anything higher unknown. After the halt the break leads
    // to the totals below, so frames already applied in this call are still counted, and the jump
    // to target is skipped because the cursor is short of it.
    if (applied > 1) {
      halt_unknown(engine, seq);
      break;
    }
    if (applied == 1) {
      // Publishing only when the published seq is directly below keeps it from moving backwards.
      // If the walk began at a lower watermark, the published seq is already ahead and is left
      // alone.
      if (cursor == engine->published_batch_seq.load()) engine_publish_batch_seq(engine, seq);
      cursor = seq;
      continue;
    }
    // Passes the cursor and not seq, because the frame at seq is still unresolved and a block
    // recorded for it has to stay.
    engine_apply_gap_gauge_reconcile(engine, cursor);
    // A local writer still owns this frame, and applying it here too could apply it twice.
    // mid_stage_seq is one value for the whole engine, so it is compared only when there is a
    // single lane; the waiter lookup names the lane. The cursor stays put, so a later call meets
    // the same seq again.
    if ((one_lane && engine->mid_stage_seq.load() == seq) || wal_inflight_waiter_peek(wal, lane, seq) != 0) {
      d->gap_waiting_writer.fetch_add(1);
      report(out_cursor, cursor);
      return ERR_WRONG_PHASE;
    }
    WalFrameHeader h{};
    // After a successful fetch this buffer belongs to the loop, which must free it on the early
    // return for a refused configuration as well as at the common point below.
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    d->gap_fetched.fetch_add(1);
    if (wal_fetch_frame(wal, lane, seq, &h, &payload, &len) != 0) {
      uint64_t next = wal_next_present_seq(wal, lane, seq);
      // A failed fetch alone does not prove the seq empty. Only a later seq present on the lane
      // does; without one the walk stops here and marks nothing.
      if (next == 0 || next <= seq) {
        report(out_cursor, cursor);
        return ERR_NOT_FOUND;
      }
      ledger_log_message(LOG_LEVEL_WARN, "core", "apply_gap_abandoned",
                         "[apply] lane=%u seq %llu..%llu holds no frame and no writer can still produce one (a live "
                         "segment already starts later); advancing the apply watermark to %llu. Without this the "
                         "watermark reads the discontinuity as a hole and the node advertises a position it is not "
                         "actually behind. WHY those seqs are empty is not asserted here: the emit path's equivalent "
                         "blames a ring that could not roll, and the 2026-09-11 run that motivated this had ZERO "
                         "append failures",
                         lane, (unsigned long long)seq, (unsigned long long)(next - 1), (unsigned long long)(next - 1));
      // With seq 50 and next 54 this settles 50 to 53, counts 4 and leaves the cursor at 53, so 54
      // is fetched next. next may lie beyond target, so the cursor can end above it; later tests
      // therefore use >=.
      for (uint64_t s = seq; s < next; s++) {
        publish_and_mark(engine, s);
        engine_apply_midstage_resolved(engine, s);
      }
      d->gap_abandoned.fetch_add(next - seq);
      cursor = next - 1;
      continue;
    }
    uint64_t frame_seq = h.global_seq != 0 ? h.global_seq : h.batch_seq;
    LedgerStatus st;
    if (h.frame_type == WAL_FRAME_TYPE_METADATA) {
      st = engine_apply_metadata_wal_frame(engine, &h, payload, len);
      if (engine_drain_status_is_applied(st)) publish_and_mark(engine, seq);
    } else if (h.frame_type == WAL_FRAME_TYPE_CONFIG) {
      // A leader treats a configuration frame of term 0, or of a term not below its own, as its
      // own. At term 7 it steps over frames of term 7 but applies one of term 6 as inherited.
      if (leader && (h.term == 0 || h.term >= term)) {
        step_over_config(engine, &h, seq, payload, len);  // this leader's own frame
        publish_and_mark(engine, seq);
        st = OK;
      } else {
        st = engine_apply_config_wal_frame_nonproducer(engine, &h, payload, len);
        if (!engine_drain_status_is_applied(st)) {
          engine_note_config_apply_blocked(engine, seq, &h, st, leader ? "inherited" : "follower");
          free(payload);
          report(out_cursor, cursor);
          return st;
        }
        // Clears the record only if it names this very seq. compare_exchange writes the found
        // value back on failure, hence the local copy.
        uint64_t blocked = seq;
        d->blocked_config_seq.compare_exchange_strong(blocked, 0);
        publish_and_mark(engine, seq);
      }
    } else if (h.frame_type == WAL_FRAME_TYPE_DATA) {
      // The emitter writes the history of the frames of its range; the apply writes what the segments lack of the
      // others. The frame is published by the apply, so the emitter neither starts nor stops in between.
      HistoryOwnerHold owner(engine);
      // The hold lives until the end of this branch, so the answer that picks the mode stays true
      // throughout the apply.
      int mode = owner.by_emitter(h.batch_seq) ? TRANSFER_APPLY_EMITTER : TRANSFER_APPLY_REPLAY;
      // Set just for the duration of the apply and reset to 0 straight after, so work outside this
      // frame does not pick up its position.
      engine_idem_frame_pos_set(frame_seq);
      st = engine_apply_wal_frame_internal(engine, h.batch_seq, 0, h.ledger_id, payload, len, mode, 1, nullptr);
      engine_idem_frame_pos_set(0);
    } else {
      // An unknown type is never published; it leaves through the stop below like any refused
      // frame.
      st = ERR_CORRUPTION;
    }
    free(payload);
    bool refused = !engine_drain_status_is_applied(st);
    // An accepted status is not enough: the published seq must also have reached this frame, which
    // for data frames depends on the apply having published it. In that second case the status
    // returned is the accepted one, and the reported cursor shows the shortfall.
    if (refused || engine->published_batch_seq.load() < seq) {
      uint64_t published = engine->published_batch_seq.load();
      ledger_log_message(st == ERR_WRONG_PHASE ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN, "core", "apply_gap_stop",
                         "[apply] gap close stopped at seq=%llu type=%u status=%s cursor=%llu (%s)",
                         (unsigned long long)seq, unsigned(h.frame_type), ledger_status_str(st),
                         (unsigned long long)published,
                         refused ? "apply returned non-OK" : "apply OK but cursor did not advance");
      report(out_cursor, published);
      return st;
    }
    processed++;
    if (leader && h.term == term) own++;
    cursor = seq;
  }
  report(out_cursor, cursor);
  // Seqs that were already applied or held no frame are not counted as processed, so a walk over
  // nothing else ends here without a log line.
  if (processed == 0) return OK;
  d->gap_replayed.fetch_add(processed);
  // The jump is valid only because the walk has settled each seq from its start up to target.
  if (cursor >= target) engine_applied_watermark_jump(engine, target);
  d->gap_own_term.fetch_add(own);
  if (own == processed) {
    ledger_log_message(LOG_LEVEL_DEBUG, "core", "apply_gap_own_frames",
                       "[apply] marked %u of this leader's own current-term frame(s) applied ahead of their writers "
                       "(cursor now %llu, target %llu); their writers had finalized them, nothing was replayed",
                       processed, (unsigned long long)cursor, (unsigned long long)target);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "core", "apply_gap_closed",
                       "[apply] replayed %u committed frame(s) from the local WAL that this node held but had not "
                       "applied (cursor now %llu, target %llu) — inherited tail after a promotion (%u of the %u were "
                       "this leader's own current-term writes)",
                       processed, (unsigned long long)cursor, (unsigned long long)target, own, processed);
  }
  return OK;
}

// There is no return value, so outcomes go into the context as counts and first-failure positions,
// where a seq of 0 means none yet. Those fields must be zero when the replay starts.
void recovery_apply_frame(const WalFrameHeader* header, const uint8_t* payload, uint32_t length, void* context) {
  RecoveryReplayContext* ctx = static_cast<RecoveryReplayContext*>(context);
  if (header == nullptr || ctx == nullptr || ctx->engine == nullptr) return;
  LedgerEngine* engine = ctx->engine;
  uint64_t seq = header->global_seq != 0 ? header->global_seq : header->batch_seq;
  // Both bounds are inclusive: with first_seq 100 and an engaged cap of 200, frames 100 and 200
  // are taken while 99 and 201 are ignored. Ignored frames do not touch last_term or the highest
  // seqs either.
  if (seq < ctx->first_seq || (ctx->cap_engaged != 0 && seq > ctx->commit_cap)) return;
  LedgerStatus st = OK;
  bool known = true;
  if (header->frame_type == WAL_FRAME_TYPE_METADATA || header->frame_type == WAL_FRAME_TYPE_CONFIG) {
    if (header->frame_type == WAL_FRAME_TYPE_METADATA) {
      // The previous value is put back afterwards instead of 0, so a flag that was already raised
      // survives this frame.
      uint32_t was = engine->replay_active.exchange(1);
      st = engine_apply_metadata_wal_frame(engine, header, payload, length);
      engine->replay_active.store(was);
    } else {
      st = engine_apply_config_wal_frame(engine, header, payload, length);
    }
    if (engine_drain_status_is_applied(st)) {
      publish_and_mark(engine, seq);
      ctx->applied++;
    }
  } else if (header->frame_type == WAL_FRAME_TYPE_DATA) {
    int32_t kind = header->ledger_id;
    // Records the apply cannot write history for (tiered kinds, records without metadata) are left to the
    // emitter's replay, opened at the first such frame.
    if (kind == TRANSFER_FRAME_KIND_TIERED_PAIR || kind == TRANSFER_FRAME_KIND_GROUPS ||
        engine_frame_has_metaless_records(header, payload, length) != 0) {
      // Keeps the minimum, so the result does not depend on the order in which frames arrive.
      if (ctx->lowest_metaless_seq == 0 || seq < ctx->lowest_metaless_seq) ctx->lowest_metaless_seq = seq;
      bool one_lane = engine->wal != nullptr ? wal_lane_count(engine->wal) <= 1 : engine->config.wal_lane_count <= 1;
      // The begun flag is separate from the handle, so a begin that returns null is not tried
      // again at later frames. Without an open log the configured lane count decides.
      if (one_lane && ctx->emit_replay_begun == 0) {
        ctx->emit_replay = engine_query_emit_replay_begin(engine, seq);
        ctx->emit_replay_begun = 1;
      }
    }
    uint32_t was = engine->replay_active.exchange(1);
    engine_idem_frame_pos_set(seq);
    st = engine_apply_wal_frame_internal(engine, header->batch_seq, 0, kind, payload, length, TRANSFER_APPLY_REPLAY, 1,
                                         ctx->batch);
    engine_idem_frame_pos_set(0);
    engine->replay_active.store(was);
    partition_index_grow_pending(&engine->partition_index);
    if (engine_drain_status_is_applied(st)) {
      // The frame that opened the emitter's replay is passed to it as well, since the opening came
      // before the apply. Frames whose apply was refused are not passed on.
      if (ctx->emit_replay != nullptr) {
        engine_query_emit_replay_frame(engine, ctx->emit_replay, header, payload, length, ctx->batch);
      }
      ctx->applied++;
    }
  } else {
    known = false;
    ledger_log_message(LOG_LEVEL_ERROR, "recovery", "replay_frame_type_unknown",
                       "[recovery] frame seq=%llu has unknown frame_type=%u (ledger_id=0x%x) -- refused, not replayed "
                       "as a transfer",
                       (unsigned long long)seq, unsigned(header->frame_type), unsigned(header->ledger_id));
    if (ctx->first_fail_seq == 0) {
      ctx->first_fail_seq = seq;
      ctx->first_fail_lane = header->lane;
      ctx->first_fail_batch_seq = header->batch_seq;
    }
    if (ctx->first_unapplied_seq == 0) {
      ctx->first_unapplied_seq = seq;
      // The signed id is cast to 32 unsigned bits before widening, so a negative one cannot spill
      // over: id -1 with status 5 packs to 0xFFFFFFFF00000005.
      ctx->first_unapplied_ledger_status = (uint64_t(uint32_t(header->ledger_id)) << 32) | ERR_CORRUPTION;
      ctx->first_unapplied_len = length;
    }
    ctx->undecodable++;
  }
  if (known && !engine_drain_status_is_applied(st)) {
    if (ctx->first_fail_seq == 0) {
      ctx->first_fail_seq = seq;
      ctx->first_fail_lane = header->lane;
      ctx->first_fail_batch_seq = header->batch_seq;
    }
    bool transfer = header->frame_type == WAL_FRAME_TYPE_DATA;
    // Only the first capacity refusal halts the engine and writes this message; later ones still
    // count as rejected.
    if (transfer && st == ERR_CAPACITY && ctx->first_capacity_seq == 0) {
      ctx->first_capacity_seq = seq;
      engine_halt_fmt(engine, "recovery", "replay_capacity_refused",
                      "WAL replay could not apply frame seq=%llu: a slot it needs could not be reserved (partition "
                      "slab at its cap: idem_slab_max_slots=%u, 0 = derived from max_transfers; or the "
                      "pending-commit cache full). Raise idem_slab_max_slots (or max_transfers) and restart; the "
                      "frame is NOT skipped",
                      (unsigned long long)seq, unsigned(engine->config.idem_slab_max_slots));
    }
    // In this block the unapplied fields describe data frames alone, while the first_fail fields
    // above also cover metadata and configuration frames.
    if (transfer && ctx->first_unapplied_seq == 0) {
      ctx->first_unapplied_seq = seq;
      ctx->first_unapplied_ledger_status = (uint64_t(uint32_t(header->ledger_id)) << 32) | uint32_t(st);
      ctx->first_unapplied_len = length;
    }
    if (st == ERR_CORRUPTION) {
      // Each undecodable frame is counted, but the log line appears only while the count is still
      // 0. A frame of unknown type seen earlier has already raised it.
      if (ctx->undecodable++ == 0) {
        ledger_log_message(LOG_LEVEL_WARN, "recovery", "replay_frame_undecodable",
                           "[recovery] frame seq=%llu type=%u could NOT BE DECODED during replay — the watermark is "
                           "seeded below it, so this node advertises the position its state actually backs. A frame "
                           "that passed CRC and still failed to decode may be a control type from a newer binary "
                           "rather than damaged bytes",
                           (unsigned long long)seq, unsigned(header->frame_type));
      }
    } else if (ctx->rejected++ == 0) {
      ledger_log_message(LOG_LEVEL_WARN, "recovery", "replay_frame_rejected",
                         "[recovery] frame seq=%llu type=%u NOT applied during replay (status=%s) — the recovery "
                         "cursor still advances past it, so this node will claim a position its state does not back "
                         "and the leader will not resend these records",
                         (unsigned long long)seq, unsigned(header->frame_type), ledger_status_str(st));
    }
  }
  // Reached by failed frames too, so these fields tell how far the replay read, not what was
  // applied. The term is simply the latest one seen, whereas the seqs only grow.
  ctx->last_term = header->term;
  if (seq > ctx->highest_seq) ctx->highest_seq = seq;
  // Bounds the index into the 16-entry array; frames of higher lanes are replayed but get no
  // per-lane record.
  if (header->lane < 16 && header->batch_seq > ctx->lane_highest_batch_seq[header->lane]) {
    ctx->lane_highest_batch_seq[header->lane] = header->batch_seq;
  }
}
