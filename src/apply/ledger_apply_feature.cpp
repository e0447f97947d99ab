// The leader's replicated writes that change cluster-wide state through one metadata frame: feature activation,
// export-lease ownership, history purge and account changes. Each checks that this node may write, commits the
// record in the admitted term, reads the committed frame back and applies it locally exactly as every follower will.
// Invariant: every refusal happens before a frame is written; a committed frame's position is reported also when
// its local apply fails, and a committed account change that is not applied here halts the engine. Callers: the
// server (features, leases), history retention (purge) and the engine's account-change road.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "apply/ledger_apply_metadata.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "wal/wal.h"

namespace {

ClusterState* cluster_of(LedgerEngine* engine) { return engine->runtime.cluster; }

uint32_t lane_count(const LedgerEngine* engine) {
  return engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
}

// Submits the record in term, reads it back from lane 0 and applies it. The cut barrier is held by the caller.
// *committed is set once the frame is in the log.
LedgerStatus commit_and_apply(LedgerEngine* engine, uint32_t kind, uint64_t term, const uint8_t* body, uint32_t len,
                              uint64_t* out_position, bool* committed) {
  *committed = false;
  // The global seq (several lanes) is taken by lane 0 where it orders the frame; the frame header carries it.
  uint64_t seq = wal_metadata_submit_and_wait_ex(engine->wal, kind, term, body, len, 0);
  if (seq == 0) return ERR_QUORUM_TIMEOUT;
  *committed = true;
  if (out_position != nullptr) *out_position = seq;
  WalFrameHeader header{};
  uint8_t* payload = nullptr;
  uint32_t payload_len = 0;
  if (wal_fetch_frame(engine->wal, 0, seq, &header, &payload, &payload_len) != 0) return ERR_CORRUPTION;
  if (out_position != nullptr) *out_position = metadata_frame_seq(&header);
  LedgerStatus st = engine_apply_metadata_wal_frame_ex(engine, &header, payload, payload_len, nullptr, 0);
  free(payload);
  if (st <= OK_DUPLICATE) engine_note_metadata_frame_applied(engine, seq);
  return st == OK_DUPLICATE ? OK : st;
}

}  // namespace

size_t engine_feature_activation_payload(LedgerEngine* engine, uint32_t feature, uint8_t* out, size_t capacity) {
  bool long_form = engine != nullptr && feature == FEATURE_HISTORY_PURGE;
  size_t need = long_form ? FEATURE_ACTIVATION_HP_SIZE : 4;
  if (out == nullptr || capacity < need) return 0;
  put_u32le(out, feature);
  if (!long_form) return 4;
  put_u16le(out + 4, 1);
  put_u16le(out + 6, 8);
  put_u64le(out + 8, engine_hlc_now(engine));
  return FEATURE_ACTIVATION_HP_SIZE;
}

LedgerStatus engine_activate_feature_replicated(LedgerEngine* engine, uint32_t feature, uint64_t* out_position) {
  if (out_position != nullptr) *out_position = 0;
  if (engine == nullptr || feature > FEATURE_ID_MAX || ((ledger_features_supported_mask() >> feature) & 1) == 0) {
    return ERR_CONFIG;
  }
  if (ledger_features_is_active(&engine->features, feature)) return OK;
  if (!engine_leader_admission_ready(engine)) return ERR_QUORUM_TIMEOUT;
  uint64_t term = cluster_current_term(cluster_of(engine));
  if (feature == FEATURE_HISTORY_PURGE && engine_history_purge_activation_refusal(engine) != nullptr) {
    return ERR_CONFIG;
  }
  uint8_t record[FEATURE_ACTIVATION_HP_SIZE];
  size_t len = engine_feature_activation_payload(engine, feature, record, sizeof(record));
  if (len == 0) return ERR_CONFIG;
  engine_cut_enter(engine);
  LedgerStatus st = ERR_QUORUM_TIMEOUT;
  if (cluster_current_term(cluster_of(engine)) == term && engine_admission_term(engine) == term) {
    bool committed = false;
    st = commit_and_apply(engine, META_KIND_FEATURE_ACTIVATE, term, record, uint32_t(len), out_position, &committed);
  }
  engine_admission_term_adopt(0);
  engine_cut_exit(engine);
  return st;
}

uint64_t engine_export_lease_owner_wall_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

uint32_t engine_export_lease_owner_ttl_ms(uint32_t ttl_ms) {
  return ttl_ms == 0 ? EXPORT_LEASE_OWNER_TTL_DEFAULT_MS : ttl_ms;
}

LedgerStatus engine_export_lease_owner_claim(LedgerEngine* engine, uint64_t pipeline_key, uint64_t owner_tag,
                                             uint32_t requested_ttl_ms, uint64_t* out_position) {
  if (out_position != nullptr) *out_position = 0;
  if (engine == nullptr || pipeline_key == 0 || owner_tag == 0) return ERR_CONFIG;
  uint64_t ttl = engine_export_lease_owner_ttl_ms(
      engine->config.export_lease_ttl_ms > requested_ttl_ms ? engine->config.export_lease_ttl_ms : requested_ttl_ms);
  std::lock_guard<std::mutex> claim(engine->export_leases.claim_mutex);
  engine_admission_term_adopt(0);
  ClusterState* cluster = cluster_of(engine);
  uint64_t term = cluster_current_term(cluster);
  if (!cluster_is_leader_or_standalone(cluster) || !cluster_leader_admission_ready(cluster) ||
      cluster_current_term(cluster) != term) {
    return ERR_QUORUM_TIMEOUT;
  }
  if (term != 0) engine_admission_term_adopt(term);
  uint64_t now = engine_export_lease_owner_wall_ms();
  uint64_t bound_owner = 0;
  uint64_t bound_ms = 0;
  bool bound = ledger_features_elo_lookup(&engine->features, pipeline_key, &bound_owner, &bound_ms);
  bool rebinding = false;
  if (bound && bound_owner != owner_tag) {
    if (now < bound_ms + 2 * ttl) {
      engine_admission_term_adopt(0);
      return ERR_PERMISSION;
    }
    rebinding = true;
  } else if (bound) {
    if (now < bound_ms + ttl / 2) {
      engine_admission_term_adopt(0);
      return OK;  // the binding is fresh: nothing to write
    }
  } else {
    ExportLeaseOwnerRow victim{};
    if (ledger_features_elo_victim(&engine->features, pipeline_key, &victim) != 0 && victim.wall_ms + 2 * ttl > now) {
      engine_admission_term_adopt(0);
      return ERR_CAPACITY;
    }
  }
  uint8_t record[EXPORT_LEASE_OWNER_RECORD_SIZE];
  put_u64le(record, EXPORT_LEASE_OWNER_TAG);
  put_u64le(record + 8, pipeline_key);
  put_u64le(record + 16, owner_tag);
  put_u64le(record + 24, now);
  engine_cut_enter(engine);
  LedgerStatus st = ERR_QUORUM_TIMEOUT;
  uint64_t position = 0;
  if (engine_admission_term(engine) == cluster_current_term(cluster)) {
    bool committed = false;
    st = commit_and_apply(engine, META_KIND_EXPORT_LEASE_OWNER, term, record, sizeof(record), &position, &committed);
    if (out_position != nullptr) *out_position = position;
  }
  engine_admission_term_adopt(0);
  engine_cut_exit(engine);
  if (st != OK) return st;
  if (!bound) {
    ledger_log_message(LOG_LEVEL_INFO, "export", "export_lease_key_bound",
                       "[export-lease] pipeline 0x%016llx is bound to owner tag 0x%016llx cluster-wide (log position "
                       "%llu): every node refuses any other principal for it until it lapses (2 x ttl %llu ms unused)",
                       (unsigned long long)pipeline_key, (unsigned long long)owner_tag, (unsigned long long)position,
                       (unsigned long long)ttl);
  } else if (rebinding) {
    ledger_log_message(LOG_LEVEL_WARN, "export", "export_lease_key_rebound",
                       "[export-lease] pipeline 0x%016llx lapsed (unused for over %llu ms) and is now bound to owner "
                       "tag 0x%016llx (was 0x%016llx), log position %llu",
                       (unsigned long long)pipeline_key, (unsigned long long)(2 * ttl), (unsigned long long)owner_tag,
                       (unsigned long long)bound_owner, (unsigned long long)position);
  }
  return OK;
}

LedgerStatus engine_account_change_replicated(LedgerEngine* engine, uint32_t kind, const uint8_t* record,
                                              uint32_t length, uint64_t gate_term) {
  if (engine == nullptr || record == nullptr || length == 0 || engine->wal == nullptr) return ERR_CONFIG;
  ClusterState* cluster = cluster_of(engine);
  uint64_t term = cluster_current_term(cluster);
  LedgerStatus st = ERR_QUORUM_TIMEOUT;
  bool committed = false;
  uint64_t position = 0;
  if ((gate_term == 0 || gate_term == term) && engine_leader_admission_ready(engine) != 0 &&
      cluster_current_term(cluster) == term) {
    st = commit_and_apply(engine, kind, term, record, length, &position, &committed);
  }
  engine_admission_term_adopt(0);
  if (!committed || st <= OK_DUPLICATE) return st;
  if ((engine->write.admission_word.load() & WRITE_ADMISSION_CLOSED) != 0) {
    // A shutdown closed the writes meanwhile (the apply's own admission was refused): nothing more is written in this
    // process, and the next start applies the change from the log.
    ledger_log_message(LOG_LEVEL_WARN, "core", "account_change_unapplied_at_shutdown",
                       "[apply] account change msg_type=%u committed at seq=%llu was not applied before the shutdown "
                       "(%s); the next start applies it from the log",
                       kind, (unsigned long long)position, ledger_status_str(st));
    return st;
  }
  // The log holds a change this node's accounts do not: every transfer staged from here would be judged against
  // the account as it was, while replay and every follower judge it against the change. Nothing may be written.
  engine_halt_fmt(engine, "core", "account_change_unapplied",
                  "[apply] account change msg_type=%u committed at seq=%llu could not be applied here (%s): this "
                  "node's accounts no longer match the log, and later writes would be judged wrongly. Halting; a "
                  "restart replays the log",
                  kind, (unsigned long long)position, ledger_status_str(st));
  return ERR_CORRUPTION;
}

LedgerStatus engine_history_purge_replicated(LedgerEngine* engine, const uint8_t* record, uint64_t term,
                                             uint64_t* out_position) {
  return engine_history_purge_replicated_ex(engine, record, HISTORY_PURGE_FRAME_MIN, term, out_position);
}

LedgerStatus engine_history_purge_replicated_ex(LedgerEngine* engine, const uint8_t* record, uint32_t length,
                                                uint64_t term, uint64_t* out_position) {
  if (out_position != nullptr) *out_position = 0;
  if (engine == nullptr || record == nullptr || length < HISTORY_PURGE_FRAME_MIN || length > HISTORY_PURGE_FRAME_MAX ||
      !ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE) || lane_count(engine) > 1) {
    return ERR_CONFIG;
  }
  ClusterState* cluster = cluster_of(engine);
  if (cluster_peer_count(cluster) > 0 && cluster_raft_role(cluster) != RAFT_ROLE_LEADER) return ERR_CONFIG;
  uint8_t copy[HISTORY_PURGE_FRAME_MAX];
  memcpy(copy, record, length);
  uint32_t version = get_u32le(copy);
  // Version 1 is the header-only frame a single node commits; 2 to 4 carry export coverage. Any other version is
  // refused: answering 0 for it would tell the caller a purge happened that never will.
  if (version < 1 || version > 4) return ERR_CONFIG;
  if (version == 1 && length != HISTORY_PURGE_FRAME_MIN) return ERR_CONFIG;
  uint64_t bound = get_u64le(copy + 8);
  if (bound != 0 && history_retention_purge_horizon(engine) >= bound) {
    if (version == 1) return OK;  // nothing left to purge and no coverage to carry: nothing is written
    put_u64le(copy + 8, 0);       // coverage only
  }
  engine_cut_enter(engine);
  LedgerStatus st = ERR_QUORUM_TIMEOUT;
  if (term == cluster_current_term(cluster)) {
    bool committed = false;
    st = commit_and_apply(engine, META_KIND_HISTORY_PURGE, term, copy, length, out_position, &committed);
  }
  engine_cut_exit(engine);
  return st;
}
