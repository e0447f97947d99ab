// The follower's replication endpoints: AppendEntries into the WAL, snapshot chunks into the snapshot store, chain
// lookup and chain repair of the WAL hash chain, plus the replica-apply queue and thread that apply what commits.
// Invariant: one follower append lock serialises every WAL change made here (append, suffix cut, install), and an
// append is acknowledged only after the WAL wrote and synced it; every refusal is still a reply frame.
// Callers: dispatch (server_handle_repl_request); the server start and stop (apply thread and its wake).
#include "server/ledger_repl_endpoints.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_snapshot_install.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_disk_guard.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "store/snapshot_store.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t RAFT_AE_DEFAULT_PAYLOAD = 204800;
constexpr uint64_t KEY_FORMAT_LOG_INTERVAL_MS = 10000;
constexpr uint64_t DISK_LOG_INTERVAL_MS = 60000;
constexpr uint64_t APPLY_POLL_MS = 50;
constexpr uint32_t REPL_DEFAULT_DEPTH = 128;
// Replica-apply counters in LedgerServer::repl_counters: three queue counters, then the apply pass's six.
constexpr uint32_t REPL_QUEUED = 0, REPL_REFUSED = 1, REPL_DRAINED = 2, REPL_APPLY_FIRST = 3;
static_assert(REPL_APPLY_FIRST + 6 == SERVER_REPL_COUNTERS);
static_assert(WIRE_HEADER_SIZE + WIRE_APPEND_REPLY_BASE == 48 && WIRE_HEADER_SIZE + WIRE_APPEND_REPLY_CHAIN == 104);
static_assert(WIRE_HEADER_SIZE + WIRE_CHAIN_LOOKUP_REPLY_SIZE == 80);
static_assert(WIRE_HEADER_SIZE + WIRE_CHAIN_REPAIR_REPLY_SIZE == 56);

static_assert(FAE_PROFILE_COUNTERS == ENGINE_FOLLOWER_PROFILE_COUNTERS);

uint32_t seal(uint8_t* reply, uint8_t type, uint32_t payload_len) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, payload_len, 0, 0, 0};
  wire_header_encode(&h, reply);
  h.crc = wire_crc32(reply, reply + WIRE_HEADER_SIZE, payload_len);
  wire_header_encode(&h, reply);
  return WIRE_HEADER_SIZE + payload_len;
}

ClusterState* cluster_of(LedgerEngine* engine) { return engine != nullptr ? engine->runtime.cluster : nullptr; }

uint32_t lane_count(LedgerEngine* engine) {
  return engine != nullptr && engine->wal != nullptr ? wal_lane_count(engine->wal) : 0;
}

// The lane's commit position; lane 0 of a single-lane node falls back to the node's commit position.
uint64_t lane_commit(LedgerEngine* engine, uint32_t lane) {
  uint64_t commit = engine_apply_lane_commit(engine, lane);
  if (commit == 0 && lane == 0 && lane_count(engine) == 1) commit = cluster_commit_index(cluster_of(engine));
  return commit;
}

uint8_t wire_chain_mode(LedgerEngine* engine) {
  uint32_t mode = engine != nullptr && engine->wal != nullptr ? wal_chain_mode(engine->wal) : 0;
  return mode == 0 ? APPEND_CHAIN_MODE_NONE : uint8_t(mode);
}

uint64_t elapsed(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

// A guarded filesystem below a quarter of its reserve (sampled at most every 250 ms).
int disk_exhausted(LedgerEngine* engine) {
  return engine != nullptr ? ledger_disk_guard_exhausted(&engine->write.admission.disk_guard) : 0;
}

const char* key_format_name(uint8_t code) {
  if (code == 1) return "iso20022 (use_iso20022_ref_size = 1)";
  if (code == 2) return "sha3 (use_iso20022_ref_size = 0)";
  return "not stated";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Reply builders and shared checks.

uint32_t resp_append_chain(uint8_t* reply, uint64_t term, uint64_t match, uint8_t success, uint8_t code,
                           LedgerEngine* engine, uint32_t lane, uint8_t request_flags) {
  bool chain = (request_flags & APPEND_FLAG_CHAIN_TRAILER) != 0 && engine != nullptr;
  WireAppendEntriesReply r{};
  r.term = term;
  r.match_seq = match;
  r.success = success;
  r.code = code;
  r.max_payload = WIRE_MAX_PAYLOAD;
  if (engine != nullptr && engine->config.raft_ae_max_payload_bytes == RAFT_AE_DEFAULT_PAYLOAD)
    r.max_payload = RAFT_AE_DEFAULT_PAYLOAD;
  if (chain) {
    r.chain_mode = wire_chain_mode(engine);
    if (lane < lane_count(engine) && lane < APPEND_CHAIN_LANES_MAX) {
      static_assert(WAL_CHAIN_HEAD_BYTES == WIRE_APPEND_CHAIN_HASH_BYTES);
      uint64_t head_seq = 0;
      uint8_t head[WAL_CHAIN_HEAD_BYTES] = {};
      if (wal_chain_head(engine->wal, lane, &head_seq, head) == 1) {
        r.chain_head_present = 1;
        r.chain_head_seq = head_seq;
        memcpy(r.chain_head_hash, head, WAL_CHAIN_HEAD_BYTES);
      }
      r.follower_commit = lane_commit(engine, lane);
    }
  }
  return seal(reply, MSG_REPLY_APPEND_ENTRIES, cluster_ae_reply_encode(&r, chain, reply + WIRE_HEADER_SIZE));
}

int server_key_format_refused(LedgerEngine* engine, const char* label, uint32_t leader, uint8_t stated_code) {
  uint8_t mine = engine != nullptr && engine->config.use_iso20022_ref_size ? 1 : 2;
  if (stated_code == 0 || stated_code == mine) return 0;
  if (engine == nullptr) return 1;
  EngineFollowerState& follower = engine->follower;
  follower.key_format_refusals.fetch_add(1);
  follower.key_format_suppressed.fetch_add(1);
  uint64_t now = ledger_now_ms();
  uint64_t last = follower.key_format_last_log_ms.load();
  if ((last == 0 || now - last >= KEY_FORMAT_LOG_INTERVAL_MS) &&
      follower.key_format_last_log_ms.compare_exchange_strong(last, now == 0 ? 1 : now)) {
    // The count includes this refusal; the line reports the ones before it that were not logged.
    uint64_t suppressed = follower.key_format_suppressed.exchange(0) - 1;
    ledger_log_message(LOG_LEVEL_ERROR, "server", "key_format_mismatch",
                       "[%s] refusing leader=%u: its idempotency key format is %s, this node's is %s; nothing "
                       "written. A cluster runs one format (use_iso20022_ref_size on every node). %llu more refused "
                       "since the last line",
                       label, leader, key_format_name(stated_code), key_format_name(mine),
                       (unsigned long long)suppressed);
  }
  return 1;
}

int server_chain_head_answer(LedgerEngine* engine, uint32_t lane, uint64_t seq, uint8_t out[32]) {
  if (engine == nullptr || engine->wal == nullptr || out == nullptr) return 0;
  uint64_t head_seq = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  if (wal_chain_head(engine->wal, lane, &head_seq, head) != 1 || head_seq < seq) return 0;
  if (seq > 0) return wal_chain_head_at(engine->wal, lane, seq, out) == 1 ? 1 : 0;
  // The start of the chain is the zero hash only where the lane's log begins at the genesis.
  ClusterState* cluster = cluster_of(engine);
  if (cluster_lane_snapshot_base(cluster, lane) != 0) return 0;
  if (lane == 0 && lane_count(engine) == 1 && cluster_snapshot_base(cluster) != 0) return 0;
  memset(out, 0, WAL_CHAIN_HEAD_BYTES);
  return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// AppendEntries.

uint32_t server_handle_append_entries(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                      uint8_t* reply, ServerReplEnqueueFn enqueue_fn, void* enqueue_ctx) {
  uint64_t t_start = ledger_mono_ns();
  ClusterState* cluster = cluster_of(engine);
  WalState* wal = engine->wal;
  uint32_t payload_len = header->payload_len;
  uint64_t match = cluster_commit_index(cluster);
  if (payload_len < WIRE_APPEND_ENTRIES_SIZE) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "append_local_error",
                       "[append] LOCAL_ERROR: payload %u < WireAppendEntries %zu (truncated frame)", payload_len,
                       size_t(WIRE_APPEND_ENTRIES_SIZE));
    return resp_append_chain(reply, cluster_current_term(cluster), match, 0, APPEND_REJECT_LOCAL_ERROR, engine, 0, 0);
  }
  WireAppendEntries ae;
  cluster_ae_request_decode(payload, &ae);
  uint64_t req_term = ae.term, prev_index = ae.prev_seq, prev_term = ae.prev_term;
  uint64_t leader_commit = ae.leader_commit, first_seq = ae.first_seq;
  uint32_t leader = ae.leader_id, entry_bytes = ae.entry_bytes;
  uint8_t entry_count = ae.entry_count, flags = ae.flags, key_format = ae.key_format;
  uint32_t lane = ae.lane, req_lane_count = ae.lane_count;
  cluster_ae_trace_stage(cluster, 3, prev_index);
  auto base_refusal = [&](uint8_t code) {
    return resp_append_chain(reply, cluster_current_term(cluster), match, 0, code, engine, lane, 0);
  };
  if (uint64_t(WIRE_APPEND_ENTRIES_SIZE) + entry_bytes != payload_len) {
    ledger_log_message(LOG_LEVEL_WARN, "server", "append_local_error",
                       "[append] LOCAL_ERROR: entry_payload_len %u + header != payload %u (frame length mismatch)",
                       entry_bytes, payload_len);
    return base_refusal(APPEND_REJECT_LOCAL_ERROR);
  }
  if (entry_count == 0 || (flags & APPEND_FLAG_PACKED) == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "append_local_error",
                       "[append] LOCAL_ERROR: AppendEntries from leader=%u is in a retired format (entry_count=%u, "
                       "fields_v2=%d); this build accepts packed entries with authoritative transfer counts only",
                       leader, unsigned(entry_count), (flags & APPEND_FLAG_PACKED) != 0 ? 1 : 0);
    return base_refusal(APPEND_REJECT_LOCAL_ERROR);
  }
  if (server_key_format_refused(engine, "append", leader, key_format) != 0)
    return base_refusal(APPEND_REJECT_LOCAL_ERROR);

  engine->follower.append_calls.fetch_add(1);
  engine->follower.append_entries.fetch_add(entry_count);
  cluster_server_note(cluster, CLUSTER_NOTE_AE_RECEIVED, entry_count);
  auto refusal = [&](uint8_t code) {
    return resp_append_chain(reply, cluster_current_term(cluster), match, 0, code, engine, lane, flags);
  };
  uint64_t t_accept = ledger_mono_ns();
  uint32_t code = 0;
  int accepted =
      cluster_accept_append(cluster, lane, req_lane_count, wal, req_term, leader, prev_index, prev_term, &code, &match);
  uint64_t t_accepted = ledger_mono_ns();
  if (!accepted) {
    ledger_log_message(LOG_LEVEL_INFO, "server", "server_message",
                       "[append] reject prev_log_index=%llu local_match=%llu term=%llu leader=%u role=%u code=%u\n",
                       (unsigned long long)prev_index, (unsigned long long)match, (unsigned long long)req_term, leader,
                       unsigned(cluster_raft_role(cluster)), code);
    return refusal(uint8_t(code));
  }

  std::unique_lock<std::mutex> lock(engine->follower.append_lock);
  uint64_t t_locked = ledger_mono_ns();
  uint64_t commit = lane_commit(engine, lane);

  // The entries are parsed in place; only their 56-byte frame headers are built, on the stack.
  WalFrameHeader frames[APPEND_MAX_ENTRIES];
  const uint8_t* bodies[APPEND_MAX_ENTRIES];
  uint32_t lengths[APPEND_MAX_ENTRIES];
  AppendEntryWalk walk;
  cluster_ae_entry_walk(payload + WIRE_APPEND_ENTRIES_SIZE, entry_bytes, entry_count, frames, bodies, lengths, &walk);
  if (walk.missing_global_seq)
    ledger_log_message(LOG_LEVEL_ERROR, "server", "append_local_error",
                       "[append] LOCAL_ERROR: packed entry seq=%llu carries no global_batch_seq (a retired wire "
                       "form)",
                       (unsigned long long)walk.missing_seq);
  uint32_t parsed = walk.parsed;
  uint64_t transfers = walk.transfers;
  bool parse_ok = walk.parse_ok != 0, data_with_transfers = walk.data_with_transfers != 0;
  if (parsed < entry_count) {
    lock.unlock();
    ledger_log_message(LOG_LEVEL_WARN, "server", "append_local_error",
                       "[append] LOCAL_ERROR: packed-entry parse failed (parse_ok=%d parsed=%u of ecount=%u, seq "
                       "from %llu)",
                       parse_ok ? 1 : 0, parsed, unsigned(entry_count), (unsigned long long)first_seq);
    return refusal(APPEND_REJECT_LOCAL_ERROR);
  }

  // A follower short of disk lags instead of filling it: only transfers are refused.
  if (data_with_transfers && disk_exhausted(engine)) {
    lock.unlock();
    engine->follower.disk_refusals.fetch_add(1);
    uint64_t refusals = engine->write.admission.disk_replication_refused_total.fetch_add(1) + 1;
    uint64_t now = ledger_now_ms();
    std::atomic<uint64_t>& logged_ms = engine->write.admission.disk_replication_logged_ms;
    uint64_t last = logged_ms.load();
    if ((last == 0 || now - last >= DISK_LOG_INTERVAL_MS) &&
        logged_ms.compare_exchange_strong(last, now == 0 ? 1 : now)) {
      const DiskGuardFs* tight = ledger_disk_guard_tightest(&engine->write.admission.disk_guard);
      ledger_log_message(LOG_LEVEL_ERROR, "server", "disk_replication_refused",
                         "[append] DISK EXHAUSTED: %s has %llu MiB free, below a quarter of its reserve of %llu MiB. "
                         "Replicated TRANSFERS are refused (APPEND_REJECT_DISK_LOW) so this node lags instead of "
                         "filling the disk and dying; barriers, purges and config still apply, and it catches up "
                         "once space is freed. %llu refusal(s) so far; logged at most once a minute\n",
                         tight != nullptr ? tight->path : "?",
                         (unsigned long long)(tight != nullptr ? tight->free_bytes.load() >> 20 : 0),
                         (unsigned long long)(tight != nullptr ? tight->reserve_bytes.load() >> 20 : 0),
                         (unsigned long long)refusals);
    }
    return refusal(APPEND_REJECT_DISK_LOW);
  }

  std::vector<uint8_t> forged;
  uint64_t forge_seq = lane == 0 ? engine->follower.test_forge_seq.load() : 0;
  for (uint32_t k = 0; forge_seq != 0 && k < parsed; k++) {
    if (frames[k].batch_seq != forge_seq || lengths[k] == 0 ||
        !engine->follower.test_forge_seq.compare_exchange_strong(forge_seq, 0))
      continue;
    forged.assign(bodies[k], bodies[k] + lengths[k]);
    forged.back() ^= 0x01;
    bodies[k] = forged.data();
    ledger_log_message(LOG_LEVEL_WARN, "server", "test_forged_frame",
                       "[append] test switch: lane 0 seq=%llu stored with its last payload byte flipped\n",
                       (unsigned long long)forge_seq);
  }

  uint64_t t_wal = ledger_mono_ns();
  wal_truncation_report_begin();
  int rc = wal_append_replica_frames_batch(wal, frames, bodies, lengths, parsed, commit);
  uint64_t truncated_from = wal_truncation_report_end();
  cluster_check_truncation_stranded(cluster, lane, truncated_from, 2);
  uint64_t t_walled = ledger_mono_ns();
  if (rc != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "server", "error", "[append] wal batch append failed seq=%llu..%llu rc=%d\n",
                       (unsigned long long)frames[0].batch_seq, (unsigned long long)frames[parsed - 1].batch_seq, rc);
    lock.unlock();
    return refusal(wal_capacity_latched(wal) != 0 ? APPEND_REJECT_SEGMENT_CAPACITY : APPEND_REJECT_LOCAL_ERROR);
  }

  // Commit marking: the highest appended frame the leader's commit covers.
  if (leader_commit != 0) {
    int best = -1;
    for (uint32_t k = 0; k < parsed; k++) {
      uint64_t position = frames[k].global_seq != 0 ? frames[k].global_seq : frames[k].batch_seq;
      if (position <= leader_commit && (best < 0 || frames[k].batch_seq > frames[best].batch_seq)) best = int(k);
    }
    if (best >= 0) {
      uint64_t seq = frames[best].batch_seq, term = frames[best].term;
      if (term == 0) {
        WalFrameHeader stored{};
        uint8_t* body = nullptr;
        uint32_t body_len = 0;
        if (wal_fetch_frame(wal, lane, seq, &stored, &body, &body_len) == 0 && stored.term != 0) term = stored.term;
        free(body);
      }
      cluster_mark_committed(cluster, lane, seq, term, leader);
      // A node without cluster state keeps the commit positions replication reported itself.
      engine_apply_note_committed(engine, lane, seq);
    }
  }
  uint64_t t_committed = ledger_mono_ns();
  match = frames[parsed - 1].batch_seq;
  cluster_follower_match_raise(cluster, lane, match);
  // A heartbeat commit from this leader in this term may advance as far as what it appended here.
  cluster_note_follower_appended(cluster, lane, req_term, leader, match);

  if (enqueue_fn == nullptr || enqueue_fn(enqueue_ctx, payload, payload_len) != 0) {
    lock.unlock();
    ledger_log_message(LOG_LEVEL_WARN, "server", "append_local_error",
                       "[append] LOCAL_ERROR: replica apply queue FULL (depth=%u) — follower durable but rejecting AE "
                       "seq=%llu; raise repl_apply_queue_depth or slow ingress",
                       engine->config.repl_apply_queue_depth, (unsigned long long)frames[0].batch_seq);
    return refusal(APPEND_REJECT_LOCAL_ERROR);
  }
  uint64_t t_enqueued = ledger_mono_ns();
  lock.unlock();
  cluster_vote_abstain_recheck(cluster);
  cluster_ae_trace_stage(cluster, 8, match);
  uint32_t n = resp_append_chain(reply, cluster_current_term(cluster), match, 1, APPEND_ACCEPTED, engine, lane, flags);
  uint64_t t_end = ledger_mono_ns();
  const uint64_t adds[FAE_PROFILE_COUNTERS] = {1,
                                               parsed,
                                               transfers,
                                               payload_len,
                                               elapsed(t_start, t_end),
                                               elapsed(t_accept, t_accepted),
                                               elapsed(t_accepted, t_locked),
                                               elapsed(t_wal, t_walled),
                                               elapsed(t_walled, t_committed),
                                               elapsed(t_committed, t_enqueued),
                                               elapsed(t_enqueued, t_end)};
  for (uint32_t i = 0; i < FAE_PROFILE_COUNTERS; i++)
    engine->follower.profile[i].fetch_add(adds[i]);
  return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Chain lookup and chain repair.

uint32_t server_handle_chain_lookup(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                    uint8_t* reply) {
  if ((header->flags & WIRE_FLAG_FABRIC) == 0)
    return resp_error(reply, ERR_PERMISSION, "chain lookup requires internal fabric flag");
  WireChainLookup req{};
  if (cluster_chain_lookup_decode(payload, header->payload_len, &req) != 0)
    return resp_error(reply, ERR_WIRE_PARSE, "bad chain lookup payload");
  if (req.lane >= lane_count(engine)) return resp_error(reply, ERR_CONFIG, "chain lookup lane out of range");
  WireChainLookupReply r{};
  r.seq = req.seq;
  r.committed = lane_commit(engine, req.lane);
  uint64_t head_seq = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  if (wal_chain_head(engine->wal, req.lane, &head_seq, head) == 1) {
    r.chain_on = 1;
    r.head_present = uint8_t(server_chain_head_answer(engine, req.lane, req.seq, r.head));
    if (r.head_present == 0) memset(r.head, 0, sizeof(r.head));
  }
  cluster_chain_lookup_reply_encode(&r, reply + WIRE_HEADER_SIZE);
  return seal(reply, MSG_REPLY_CHAIN_LOOKUP, WIRE_CHAIN_LOOKUP_REPLY_SIZE);
}

uint32_t server_handle_chain_repair(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                    uint8_t* reply) {
  static const char* const WHY[] = {"applied",   "committed",    "truncate_failed", "stale_term",  "not_leader",
                                    "short_log", "prev_changed", "head_changed",    "unverifiable"};
  if ((header->flags & WIRE_FLAG_FABRIC) == 0)
    return resp_error(reply, ERR_PERMISSION, "chain repair requires internal fabric flag");
  WireChainRepair req{};
  if (cluster_chain_repair_decode(payload, header->payload_len, &req) != 0)
    return resp_error(reply, ERR_WIRE_PARSE, "bad chain repair payload");
  uint32_t lane = req.lane, leader = req.leader;
  uint64_t term = req.term, divergence = req.divergence;
  uint64_t observed_commit = req.follower_committed;
  const uint8_t* expected_prev = req.prev_head;
  const uint8_t* seen_at_divergence = req.seen_head;
  if (lane >= lane_count(engine)) return resp_error(reply, ERR_CONFIG, "chain repair lane out of range");
  if (divergence == 0) return resp_error(reply, ERR_WIRE_PARSE, "chain repair divergence seq is zero");
  if (leader == 0 || term == 0) return resp_error(reply, ERR_WIRE_PARSE, "chain repair missing leader term");

  ClusterState* cluster = cluster_of(engine);
  uint8_t result = CHAIN_REPAIR_APPLIED, applied = 0, already = 0;
  uint64_t commit = 0, tail = 0, match = 0, truncated_from = 0;
  if (cluster_accept_chain_repair(cluster, term, leader) == 0) {
    result = term < cluster_current_term(cluster) ? CHAIN_REPAIR_STALE_TERM : CHAIN_REPAIR_NOT_LEADER;
    commit = lane_commit(engine, lane);
    tail = wal_lane_assigned_seq(engine->wal, lane);
  } else {
    std::lock_guard<std::mutex> lock(engine->follower.append_lock);
    commit = lane_commit(engine, lane);
    tail = wal_lane_assigned_seq(engine->wal, lane);
    uint8_t hash[WAL_CHAIN_HEAD_BYTES];
    if (divergence > tail + 1) {
      result = CHAIN_REPAIR_SHORT_LOG;
    } else if (server_chain_head_answer(engine, lane, divergence - 1, hash) == 0) {
      result = CHAIN_REPAIR_UNVERIFIABLE;
    } else if (memcmp(hash, expected_prev, WAL_CHAIN_HEAD_BYTES) != 0) {
      result = CHAIN_REPAIR_PREV_CHANGED;
    } else if (divergence <= tail && server_chain_head_answer(engine, lane, divergence, hash) == 0) {
      result = CHAIN_REPAIR_UNVERIFIABLE;
    } else if (divergence <= tail && memcmp(hash, seen_at_divergence, WAL_CHAIN_HEAD_BYTES) != 0) {
      result = CHAIN_REPAIR_HEAD_CHANGED;
    } else if (commit < divergence) {
      already = divergence == tail + 1;
      wal_truncation_report_begin();
      if (wal_truncate_uncommitted_suffix(engine->wal, lane, divergence, commit) == 0) {
        applied = 1;
        match = divergence - 1;
        cluster_follower_match_lower(cluster, lane, match);
      } else {
        result = CHAIN_REPAIR_TRUNCATE_FAILED;
      }
      truncated_from = wal_truncation_report_end();
    } else {
      result = CHAIN_REPAIR_COMMITTED;
    }
  }
  if (applied) {
    cluster_check_truncation_stranded(cluster, lane, truncated_from, 3);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_repair_apply",
                       "[cluster] applied chain suffix repair lane=%u divergence_seq=%llu committed=%llu "
                       "observed_committed=%llu match=%llu%s\n",
                       lane, (unsigned long long)divergence, (unsigned long long)commit,
                       (unsigned long long)observed_commit, (unsigned long long)match,
                       already ? " (already repaired: nothing to cut)" : "");
  } else if (result == CHAIN_REPAIR_COMMITTED || result == CHAIN_REPAIR_TRUNCATE_FAILED) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "chain_repair_refused",
                       "[cluster] refused chain suffix repair lane=%u divergence_seq=%llu why=%s committed=%llu "
                       "observed_committed=%llu current=%llu\n",
                       lane, (unsigned long long)divergence, WHY[result], (unsigned long long)commit,
                       (unsigned long long)observed_commit, (unsigned long long)tail);
  } else {
    engine->follower.chain_repair_stale.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "chain_repair_refused_stale",
                       "[cluster] refused STALE chain suffix repair lane=%u divergence_seq=%llu why=%s term=%llu "
                       "local_term=%llu committed=%llu current=%llu: the request no longer describes this log (a late "
                       "duplicate, or the log changed after the leader's lookup); nothing truncated, the leader "
                       "retries with fresh evidence\n",
                       lane, (unsigned long long)divergence, WHY[result], (unsigned long long)term,
                       (unsigned long long)cluster_current_term(cluster), (unsigned long long)commit,
                       (unsigned long long)tail);
  }
  WireChainRepairReply r{applied, result, already, divergence, commit, match};
  cluster_chain_repair_reply_encode(&r, reply + WIRE_HEADER_SIZE);
  return seal(reply, MSG_REPLY_CHAIN_REPAIR, WIRE_CHAIN_REPAIR_REPLY_SIZE);
}

// ---------------------------------------------------------------------------------------------------------------
// Snapshot install.

uint32_t server_handle_install_snapshot(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                        uint8_t* reply) {
  ClusterState* cluster = cluster_of(engine);
  uint32_t payload_len = header->payload_len;
  auto answer = [&](uint64_t index, uint64_t position, uint8_t success, uint8_t code) {
    return resp_snapshot(reply, engine, cluster_current_term(cluster), index, position, success, code);
  };
  if (payload_len < WIRE_SNAPSHOT_CHUNK_HEADER_SIZE) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_rejected",
                       "[snapshot] install rejected: payload %u < header %zu", payload_len,
                       size_t(WIRE_SNAPSHOT_CHUNK_HEADER_SIZE));
    return answer(0, 0, 0, 3);
  }
  uint64_t leader_term = get_u64le(payload), index = get_u64le(payload + 8), snap_term = get_u64le(payload + 16);
  uint64_t offset = get_u64le(payload + 24), total = get_u64le(payload + 32);
  uint32_t leader = get_u32le(payload + 40), chunk_len = get_u32le(payload + 44);
  uint8_t last = payload[48], chain_mode = payload[49], key_format = payload[50];
  const uint8_t* chunk = payload + WIRE_SNAPSHOT_CHUNK_HEADER_SIZE;
  if (uint64_t(chunk_len) + WIRE_SNAPSHOT_CHUNK_HEADER_SIZE != payload_len) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_rejected",
                       "[snapshot] install rejected: chunk_len %u + header != payload %u", chunk_len, payload_len);
    return answer(index, 0, 0, 3);
  }
  uint32_t code = 0;
  if (cluster_accept_snapshot(cluster, leader_term, leader, &code) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_rejected",
                       "[snapshot] install rejected by accept gate: leader=%u snap_term=%llu my_term=%llu "
                       "snapshot_index=%llu reject_code=%u",
                       leader, (unsigned long long)leader_term, (unsigned long long)cluster_current_term(cluster),
                       (unsigned long long)index, code);
    return answer(index, 0, 0, uint8_t(code));
  }
  uint8_t mine = wire_chain_mode(engine);
  if (chain_mode != mine) {
    engine->follower.chain_mode_refusals.fetch_add(1);
    ledger_log_message(LOG_LEVEL_ERROR, "wal", "chain_snapshot_mode_refused",
                       "[snapshot] refusing the install of snapshot_index=%llu from leader=%u: it runs "
                       "wal_chain_mode=%u, this node %u, and the mode is fixed per data directory; nothing staged. "
                       "Run every node of a cluster in one mode (runbooks.md section 19)",
                       (unsigned long long)index, leader, unsigned(chain_mode), unsigned(mine));
    return answer(index, 0, 0, 4);
  }
  if (server_key_format_refused(engine, "snapshot", leader, key_format) != 0) return answer(index, 0, 0, 3);
  if (index == 0 && total == 0 && chunk_len == 0) return answer(0, 0, 1, 0);

  cluster_note_snapshot_install_activity(cluster);
  uint64_t applied = engine->applied.applied_seq.load();
  if (cluster_has_peers(cluster) != 0) {
    uint64_t cluster_applied = cluster_last_applied_index(cluster);
    // Frames above the contiguous watermark still waiting hold the applied position down to it.
    applied = engine->applied.ooo_count.load() != 0 && applied < cluster_applied ? applied : cluster_applied;
  }
  if (applied >= index) {
    ledger_log_message(LOG_LEVEL_INFO, "snapshot", "install_skipped",
                       "[snapshot] install skipped: snapshot_index=%llu <= applied=%llu (already covered; "
                       "apply_index=%llu)",
                       (unsigned long long)index, (unsigned long long)applied,
                       (unsigned long long)cluster_last_applied_index(cluster));
    cluster_release_snapshot_install_hold(cluster);
    return answer(index, total, 1, 0);
  }

  if (last) ledger_install_window_begin(engine);
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> lock(engine->follower.append_lock);
    const char* dir = engine_snapshot_dir(engine);
    bool gap_prestaged = false;
    if (last) {
      if (engine_install_gap_prestage(engine, index) != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_record_gap_prestage_failed",
                           "[snapshot] could not record the record gap before publishing the snapshot at seq=%llu "
                           "(%s); refusing the install",
                           (unsigned long long)index, "prestage failed");
        cluster_release_snapshot_install_hold(cluster);
        n = answer(index, 0, 0, 3);
      } else {
        gap_prestaged = true;
      }
    }
    if (n == 0) {
      int mode_found = 0;
      uint64_t next = 0;
      int rc =
          snapshot_store_stage_chunk_ex(dir, engine_storage_key(engine), chunk, offset, chunk_len, total, last, index,
                                        snap_term, mine == APPEND_CHAIN_MODE_NONE ? 0 : mine, &mode_found, &next);
      if (rc == -3) {
        engine->follower.chain_mode_refusals.fetch_add(1);
        ledger_log_message(LOG_LEVEL_ERROR, "wal", "chain_snapshot_mode_refused",
                           "[snapshot] refusing the install of snapshot_index=%llu: it was written in "
                           "wal_chain_mode=%u, this node runs wal_chain_mode=%u, and the mode is fixed per data "
                           "directory; discarded before publishing, nothing changed. Run every node of a cluster in "
                           "one mode (runbooks.md section 19)",
                           (unsigned long long)index, unsigned(mode_found),
                           unsigned(mine == APPEND_CHAIN_MODE_NONE ? 0 : mine));
        cluster_release_snapshot_install_hold(cluster);
        if (gap_prestaged) engine_install_gap_prestage_abort(engine);
        n = answer(index, 0, 0, 3);
      } else if (rc == 1) {
        ledger_log_message(LOG_LEVEL_WARN, "snapshot", "install_offset_mismatch",
                           "[snapshot] chunk offset mismatch: got %llu expected %llu (total %llu)",
                           (unsigned long long)offset, (unsigned long long)next, (unsigned long long)total);
        cluster_release_snapshot_install_hold(cluster);
        if (gap_prestaged) engine_install_gap_prestage_abort(engine);
        n = answer(index, next, 0, 2);
      } else if (rc != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_stage_failed",
                           "[snapshot] staging chunk failed rc=%d offset=%llu len=%u total=%llu — check snapshot_dir "
                           "writability/space",
                           rc, (unsigned long long)offset, chunk_len, (unsigned long long)total);
        cluster_release_snapshot_install_hold(cluster);
        if (last) {
          int restored = engine_install_gap_after_stage_failure(engine, index, rc == -2);
          if (rc == -2)
            ledger_log_message(
                LOG_LEVEL_ERROR, "snapshot", "install_stage_published_not_durable",
                "[snapshot] the snapshot at seq=%llu was published but not made durable; rollback: %s",
                (unsigned long long)index,
                restored != 0 ? "previous snapshot restored" : "FAILED -- record gap kept for the live snapshot");
        }
        n = answer(index, 0, 0, 3);
      } else if (!last) {
        n = answer(index, next, 1, 0);
      } else {
        uint64_t seq = 0, term = 0;
        int past_reset = 0, rc_install;
        {
          std::unique_lock<std::shared_mutex> apply_lock(engine->apply_driver.apply_lock);
          engine_install_expect_label(engine, index);
          rc_install = ledger_install_state_snapshot_ex(engine, &seq, &term, &past_reset);
          engine_install_expect_label(engine, 0);
          if (rc_install == 0) fullsync_begin_after_install(engine, seq, index);
        }
        if (rc_install == 0) {
          engine_install_gap_prestage_clear(engine);
          cluster_note_snapshot_install_done(cluster);
          ledger_log_message(LOG_LEVEL_INFO, "snapshot", "install_complete",
                             "[snapshot] INSTALLED snapshot seq=%llu term=%llu (%llu bytes) — follower state rebuilt",
                             (unsigned long long)seq, (unsigned long long)term, (unsigned long long)total);
          n = answer(seq, total, 1, 0);
        } else {
          const char* rollback;
          if (past_reset) {
            engine_install_gap_prestage_clear(engine);
            rollback = "not attempted (past WAL rebase)";
          } else {
            int restored = snapshot_store_rollback_to_prev(dir) == 0;
            engine_install_gap_after_failed_install(engine, index, restored);
            rollback = restored ? "previous snapshot restored" : "ROLLBACK FAILED — no retained generation";
          }
          cluster_release_snapshot_install_hold(cluster);
          ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "install_failed",
                             "[snapshot] FINAL install failed for snapshot_index=%llu (total_len=%llu) — follower "
                             "stays behind; rollback: %s",
                             (unsigned long long)index, (unsigned long long)total, rollback);
          n = answer(index, 0, 0, 3);
        }
      }
    }
  }
  if (last) ledger_install_window_end(engine);
  return n;
}

uint32_t server_handle_repl_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                    const uint8_t* payload, uint8_t* response) {
  if (engine == nullptr || engine->wal == nullptr) return resp_error(response, ERR_CONFIG, "unknown msg_type");
  switch (header->msg_type) {
    case MSG_APPEND_ENTRIES:
      return server_handle_append_entries(engine, header, payload, response, server_repl_apply_enqueue_fn, server);
    case MSG_INSTALL_SNAPSHOT:
      return server_handle_install_snapshot(engine, header, payload, response);
    case MSG_CHAIN_LOOKUP:
      return server_handle_chain_lookup(engine, header, payload, response);
    case MSG_CHAIN_REPAIR:
      return server_handle_chain_repair(engine, header, payload, response);
    default:
      return resp_error(response, ERR_CONFIG, "unknown msg_type");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Replica-apply queue and thread. A queued wake-up carries no data: the thread always takes committed frames from
// the WAL, so the queue only bounds how far accepted appends may run ahead of the apply.

int server_repl_apply_enqueue_fn(void* arg, const uint8_t* payload, uint32_t len) {
  (void)payload;
  (void)len;
  LedgerServer* s = static_cast<LedgerServer*>(arg);
  if (s == nullptr) return -1;
  uint32_t capacity = s->repl_capacity != 0 ? s->repl_capacity : REPL_DEFAULT_DEPTH;
  pthread_mutex_lock(&s->repl_mutex);
  int rc = -1;
  if (s->stop.load() == 0 && s->repl_depth < capacity) {
    s->repl_depth++;
    s->repl_counters[REPL_QUEUED].fetch_add(1);
    pthread_cond_signal(&s->repl_cond);
    rc = 0;
  } else {
    s->repl_counters[REPL_REFUSED].fetch_add(1);
  }
  pthread_mutex_unlock(&s->repl_mutex);
  return rc;
}

void server_repl_apply_wake(void* arg) {
  LedgerServer* s = static_cast<LedgerServer*>(arg);
  if (s == nullptr) return;
  pthread_mutex_lock(&s->repl_mutex);
  pthread_cond_broadcast(&s->repl_cond);
  pthread_mutex_unlock(&s->repl_mutex);
}

namespace {

// Whether some lane has committed frames its apply cursor has not reached.
bool apply_behind(LedgerEngine* engine) {
  if (engine == nullptr || engine->wal == nullptr) return false;
  uint32_t lanes = lane_count(engine);
  for (uint32_t lane = 0; lane < lanes && lane < APPLY_DRAIN_MAX_LANES; lane++)
    if (engine_apply_lane_cursor(engine, lane) < engine_apply_lane_commit(engine, lane)) return true;
  return false;
}

}  // namespace

void* server_repl_apply_thread(void* arg) {
  LedgerServer* s = static_cast<LedgerServer*>(arg);
  LedgerEngine* engine = s->engine;
  uint64_t counts[6] = {};
  ApplyDrainStats stats{&counts[0], &counts[1], &counts[2], &counts[3], &counts[4], &counts[5]};
  ApplyParkState park{};
  // The pass's stop flag mirrors the server's: the pass checks it between frames, the server's stop ends the loop.
  std::atomic<uint8_t> pass_stop{0};
  for (;;) {
    pthread_mutex_lock(&s->repl_mutex);
    pthread_cleanup_push(server_mutex_cleanup_unlock, &s->repl_mutex);
    while (s->repl_depth == 0 && s->stop.load() == 0 && !apply_behind(engine))
      server_cond_timedwait_cancel_safe(&s->repl_cond, &s->repl_mutex, APPLY_POLL_MS);
    if (s->stop.load() == 0 && s->repl_depth > 0) {
      s->repl_counters[REPL_DRAINED].fetch_add(s->repl_depth);
      s->repl_depth = 0;
      pthread_cond_broadcast(&s->repl_space_cond);
    }
    pthread_cleanup_pop(1);
    if (s->stop.load() != 0) break;
    pass_stop.store(uint8_t(s->stop.load() != 0));
    engine_apply_daemon_pass(engine, nullptr, nullptr, &pass_stop, &stats, &park);
    for (uint32_t i = 0; i < 6; i++)
      s->repl_counters[REPL_APPLY_FIRST + i].store(counts[i]);
  }
  return nullptr;
}

void server_fae_prof_get(const LedgerEngine* engine, uint64_t* out) {
  if (engine == nullptr || out == nullptr) return;
  for (uint32_t i = 0; i < FAE_PROFILE_COUNTERS; i++)
    out[i] = engine->follower.profile[i].load();
}

void server_follower_counters_get(const LedgerEngine* engine, ServerFollowerCounters* out) {
  if (engine == nullptr || out == nullptr) return;
  out->append_calls = engine->follower.append_calls.load();
  out->append_entries = engine->follower.append_entries.load();
  out->disk_refusals = engine->follower.disk_refusals.load();
  out->chain_repair_stale = engine->follower.chain_repair_stale.load();
  out->chain_mode_refusals = engine->follower.chain_mode_refusals.load();
  out->key_format_refusals = engine->follower.key_format_refusals.load();
}
