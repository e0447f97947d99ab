// Cluster administration requests: the reconfiguration (one step, or joint consensus in two commits) and the
// promotion of a caught-up standby learner, each behind the membership-change gate.
// Invariant: nothing changes before the first commit; the configuration mutex is held only to copy or read the
// persisted configuration, never across a commit; success is answered only when the committed configuration is
// the persisted one. Called by dispatch (ids 96 and 98) through the gated entry points.
#include "server/ledger_cluster_admin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "apply/ledger_apply_metadata.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "server/ledger_server_reply.h"
#include "wal/wal.h"

namespace {

// Used when the configured quorum timeout is 0, where doubling would give no waiting time at all.
constexpr uint32_t CHANGE_TIMEOUT_DEFAULT_MS = 10000;
constexpr uint32_t TOPOLOGY_ISSUES_MAX = 64;
constexpr size_t TOPOLOGY_TEXT_MAX = 219;
constexpr size_t STRICT_TEXT_SIZE = 320;
// Bounds both the local lane_commit array and the walk over a peer's lane_match, so a larger lane
// count from the log cannot index past either.
constexpr uint32_t LANES_MAX = 16;

// The persisted configuration, copied under the configuration mutex.
void copy_persisted(ClusterState* cluster, ClusterConfig* out) {
  cluster_config_lock(cluster);
  cluster_config_persisted_locked(cluster, out);
  cluster_config_unlock(cluster);
}

// The first entry with this node id decides: a node listed in another role, such as learner, gives
// false just as an absent node does. The readiness check relies on this to treat a learner
// becoming a voter as a new voter.
bool is_voter_in(const ClusterConfig* config, uint32_t node_id) {
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (cluster_member_node_id(&config->members[i]) == node_id)
      return cluster_member_role(&config->members[i]) == CLUSTER_ROLE_VOTER;
  return false;
}

// Encodes config into a new buffer: 0 with *out and *len set, or the status with text (texts: sizing, alloc, encode).
struct EncodeTexts {
  // One failure text for each step of encode_config, supplied by the caller so the client can tell
  // which configuration and which step failed.
  const char* sizing;
  const char* alloc;
  const char* encode;
};
// Sizes first, then allocates exactly that many bytes, then encodes. *text is set only on failure
// and *len only on success, so callers test the returned status before using either.
uint32_t encode_config(const ClusterConfig* config, const EncodeTexts& texts, std::unique_ptr<uint8_t[]>* out,
                       uint32_t* len, const char** text) {
  uint32_t size = cluster_config_encoded_size(config);
  if (size == 0) {
    *text = texts.sizing;
    return ERR_CONFIG;
  }
  // The non-throwing form turns an allocation failure into an ERR_CAPACITY reply instead of an
  // exception.
  out->reset(new (std::nothrow) uint8_t[size]);
  if (*out == nullptr) {
    *text = texts.alloc;
    return ERR_CAPACITY;
  }
  // The encoder must fill exactly the size computed above; a shorter or longer result would put a
  // malformed configuration into the log, so it counts as a failure.
  if (cluster_config_encode(config, out->get(), size) != int(size)) {
    *text = texts.encode;
    return ERR_CONFIG;
  }
  *len = size;
  return 0;
}

// Encodes and commits config; the reply on failure, 0 on success.
uint32_t encode_and_commit(LedgerEngine* engine, const ClusterConfig* config, const EncodeTexts& texts,
                           uint8_t* reply) {
  // Owns the encoded bytes until the commit call has returned, and releases them on every return
  // path.
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t len = 0;
  const char* text = nullptr;
  uint32_t st = encode_config(config, texts, &bytes, &len, &text);
  if (st != 0) return resp_error(reply, st, text);
  // Filled by the commit on failure, so the client receives the reason for the step that stopped
  // rather than a general text.
  char commit_text[CLUSTER_ADMIN_COMMIT_TEXT] = {};
  st = server_commit_one_config_frame(engine, bytes.get(), len, commit_text, sizeof(commit_text));
  return st != 0 ? resp_error(reply, st, commit_text) : 0;
}

// Topology gate of a proposal: 0 admitted, else the refusal written into reply.
uint32_t topology_gate(LedgerEngine* engine, const ClusterConfig* proposal, uint8_t* reply) {
  // Runs before any configuration is read or committed. Only an issue of severity REJECT refuses
  // the proposal; with a lesser result, the awareness switch off, or a policy name that does not
  // parse or means none, the proposal goes on.
  if (!engine->config.topology_awareness) return 0;
  const char* name = engine->config.topology_policy[0] != 0 ? engine->config.topology_policy : "none";
  TopologyPolicy policy = TOPOLOGY_POLICY_NONE;
  if (cluster_config_topology_policy_from_str(name, &policy) != 0 || policy == TOPOLOGY_POLICY_NONE) return 0;
  auto issues = std::make_unique<TopologyIssue[]>(TOPOLOGY_ISSUES_MAX);
  uint32_t count = 0;
  if (cluster_config_topology_validate(proposal, policy, issues.get(), TOPOLOGY_ISSUES_MAX, &count) !=
      TOPOLOGY_SEVERITY_REJECT)
    return 0;
  const char* first = "topology policy violation";
  // The count is capped at the array size, so a reported total above 64 does not read past the
  // issues that were stored.
  for (uint32_t i = 0; i < std::min(count, TOPOLOGY_ISSUES_MAX); i++) {
    if (issues[i].severity == TOPOLOGY_SEVERITY_REJECT) {
      // Forces a terminator into the message buffer before it is printed with %s. The pointer
      // stays valid because issues lives until the function returns.
      issues[i].message[sizeof(issues[i].message) - 1] = 0;
      first = issues[i].message;
      break;
    }
  }
  char text[TOPOLOGY_TEXT_MAX + 1];
  // The buffer holds 219 characters and the terminator; snprintf cuts a longer policy message to
  // fit.
  snprintf(text, sizeof(text), "rejected by topology policy '%s': %s", cluster_config_topology_policy_str(policy),
           first);
  return resp_error(reply, ERR_CONFIG, text);
}

// The readiness step of both reconfiguration roads: 0, or the refusal in reply.
uint32_t readiness_gate(ClusterState* cluster, const ClusterConfig* current, const ClusterConfig* proposal,
                        uint8_t* reply) {
  // The message is both logged and sent, so the operator and the client see the same reason.
  char msg[CLUSTER_ADMIN_READINESS_TEXT] = {};
  if (reconfig_promotion_readiness(cluster, current, proposal, msg, sizeof(msg)) == 0) return 0;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "reconfig_promotion_not_ready", "[cluster] reconfig: %s\n", msg);
  return resp_error(reply, ERR_CONFIG, msg);
}

// Asks the cluster whether the move from current to proposal may go ahead, with what naming the
// request for the message. A refusal gets ERR_RECONFIG_NO_QUORUM, which lets a client tell it from
// the ERR_CONFIG of the topology and readiness gates.
uint32_t strict_gate(ClusterState* cluster, const ClusterConfig* current, const ClusterConfig* proposal,
                     const char* what, uint8_t* reply) {
  char msg[STRICT_TEXT_SIZE] = {};
  if (cluster_strict_reconfig_check(cluster, current, proposal, what, msg, sizeof(msg)) == 0) return 0;
  return resp_error(reply, ERR_RECONFIG_NO_QUORUM, msg);
}

// The working set of one reconfiguration (each ClusterConfig is about 14 KiB: kept off the stack).
struct ReconfigWork {
  // The direct road uses current and proposal only; joint and persisted are filled when a change
  // needs two commits. The promotion borrows the same struct and keeps its new configuration in
  // proposal.
  ClusterConfig current, proposal, joint, persisted;
};

// Holds the membership-change gate around the whole handler, so reading the current configuration,
// checking it and committing its successor form one unit against other gated changes. A refusal
// inside the handler is an ordinary return from the lambda and still reaches the release below.
template <typename Handler>
uint32_t run_gated(LedgerEngine* engine, uint8_t* reply, Handler handler) {
  if (engine == nullptr) return resp_error(reply, ERR_CONFIG, "unknown msg_type");
  ClusterState* cluster = engine->runtime.cluster;
  // A result of 0 means the gate was not obtained in time. The handler is then not run and the
  // gate is not released, since this call does not own it.
  if (cluster_config_change_begin(cluster, server_cluster_change_timeout_ms(engine->config.quorum_ack_timeout_ms)) == 0)
    return resp_error(reply, ERR_CONFIG, CLUSTER_ADMIN_GATE_BUSY);
  uint32_t n = handler();
  cluster_config_change_end(cluster);
  return n;
}

}  // namespace

// Waits twice the quorum timeout for the gate, saturating instead of wrapping: 5000 gives 10000,
// while 3000000000 would wrap to a shorter wait when doubled and therefore gives UINT32_MAX.
uint32_t server_cluster_change_timeout_ms(uint32_t quorum_ack_timeout_ms) {
  if (quorum_ack_timeout_ms == 0) return CHANGE_TIMEOUT_DEFAULT_MS;
  return quorum_ack_timeout_ms > UINT32_MAX / 2 ? UINT32_MAX : quorum_ack_timeout_ms * 2;
}

// Takes one encoded configuration through the local log, quorum replication and the apply step,
// then compares it with what is persisted. Returns 0 only if all of that held; otherwise a status,
// with the reason in text when a buffer was given. A failure after replication does not mean that
// the cluster is unchanged.
uint32_t server_commit_one_config_frame(LedgerEngine* engine, const uint8_t* encoded_config, uint32_t len, char* text,
                                        size_t text_size) {
  auto fail = [&](uint32_t status, const char* why) {
    if (text != nullptr && text_size > 0) snprintf(text, text_size, "%s", why);
    return status;
  };
  if (engine == nullptr || encoded_config == nullptr || len == 0) return fail(ERR_CONFIG, "no configuration");
  ClusterState* cluster = engine->runtime.cluster;
  // Reserved before the submit because the number is handed over together with the frame.
  uint64_t global_seq = engine_reserve_global_batch_seq(engine);
  uint64_t seq =
      wal_config_submit_and_wait_ex(engine->wal, cluster_current_term(cluster), encoded_config, len, global_seq);
  // Sequence 0 is the submit's failure value, so nothing is replicated under it.
  if (seq == 0) return fail(ERR_QUORUM_TIMEOUT, "cluster_config WAL submit failed");
  uint32_t replicated = cluster_replicate_batch(cluster, engine, encoded_config, len, seq);
  if (replicated != 0) return fail(replicated, "cluster_config quorum-commit failed");
  WalFrameHeader frame{};
  uint8_t* committed = nullptr;
  uint32_t committed_len = 0;
  // The frame is read back from the log, and the apply step below works on that copy and its
  // header rather than on the caller's bytes. By now the quorum has accepted it, so a failed read
  // is recorded with the engine as a frame stepped over before the error is returned.
  if (wal_fetch_frame(engine->wal, 0, seq, &frame, &committed, &committed_len) != 0) {
    engine_note_config_frame_stepped_over(engine, seq, "reconfig RPC");
    return fail(ERR_CORRUPTION, "cluster_config wal_fetch_frame failed");
  }
  uint32_t unstarted[LEDGER_MAX_NODES] = {};
  uint32_t unstarted_count = 0;
  LedgerStatus applied = engine_apply_config_wal_frame_ex(engine, &frame, committed, committed_len, unstarted,
                                                          LEDGER_MAX_NODES, &unstarted_count);
  // Released before the status is examined, so the success and failure paths both free the fetched
  // frame.
  free(committed);
  if (applied != OK) return fail(applied, ledger_status_str(applied));
  auto submitted = std::make_unique<ClusterConfig>();
  auto persisted = std::make_unique<ClusterConfig>();
  // The apply step can return OK while leaving a newer configuration in place, so its status alone
  // is not enough. Sequence and term must both match: submitting term 4, seq 9 while term 4, seq
  // 10 is persisted ends in the superseded error.
  if (cluster_config_decode(encoded_config, len, submitted.get()) == 0) {
    copy_persisted(cluster, persisted.get());
    if (submitted->seq != persisted->seq || submitted->term != persisted->term) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_commit_skipped",
                         "[cluster] config term=%llu seq=%llu was NOT applied -- persisted is term=%llu seq=%llu, "
                         "which is newer. Reporting this as a failure rather than success: nothing changed\n",
                         (unsigned long long)submitted->term, (unsigned long long)submitted->seq,
                         (unsigned long long)persisted->term, (unsigned long long)persisted->seq);
      // The frame is finished with even though it changed nothing, so it is noted as applied here
      // just as on the normal path.
      engine_note_metadata_frame_applied(engine, seq);
      return fail(ERR_CONFIG, "config superseded: a newer config is already persisted (refresh and retry)");
    }
  }
  engine_note_metadata_frame_applied(engine, seq);
  if (unstarted_count != 0) {
    // Committed and applied, yet a peer it names gets no frames: success would hide a quorum that cannot form.
    char nodes[CLUSTER_ADMIN_COMMIT_TEXT / 2];
    // The list has room for LEDGER_MAX_NODES ids, so the reported count is capped before it is
    // used as a length.
    cluster_node_list_text(unstarted, std::min<uint32_t>(unstarted_count, LEDGER_MAX_NODES), nodes, sizeof(nodes));
    char why[CLUSTER_ADMIN_COMMIT_TEXT + sizeof(nodes)];
    snprintf(why, sizeof(why),
             "configuration seq=%llu committed, but the replica thread of node(s) %s is not running; leader "
             "maintenance retries it; retry this request",
             (unsigned long long)(submitted->seq != 0 ? submitted->seq : seq), nodes);
    // Here the new configuration is already persisted despite the error. encode_and_commit passes
    // the status on as a failure, so a two-step change stops before its second commit.
    return fail(ERR_RECONFIG_NO_QUORUM, why);
  }
  return 0;
}

// Looks only at nodes that would gain a vote and stops at the first that is not ready: -1 with its
// reason in msg_out, otherwise 0. A null configuration gives 0, and msg_out may be null when only
// the verdict matters. The written text is limited to CLUSTER_ADMIN_READINESS_TEXT even if the
// caller's buffer is larger.
int reconfig_promotion_readiness(ClusterState* cluster, const ClusterConfig* current, const ClusterConfig* proposed,
                                 char* msg_out, size_t msg_size) {
  size_t size = std::min<size_t>(msg_size, CLUSTER_ADMIN_READINESS_TEXT);
  if (msg_out != nullptr && size > 0) msg_out[0] = 0;
  if (current == nullptr || proposed == nullptr) return 0;
  uint32_t self = cluster_self_node_id(cluster);
  bool full_sync = cluster_join_full_sync_active(cluster) != 0;
  uint64_t term = cluster_current_term(cluster);
  for (uint32_t i = 0; i < proposed->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterMember* m = &proposed->members[i];
    uint32_t node = cluster_member_node_id(m);
    // Learners, this node itself and nodes that already vote gain nothing from the proposal, so an
    // existing voter with missing join flags does not block an unrelated change.
    if (cluster_member_role(m) != CLUSTER_ROLE_VOTER || node == self || is_voter_in(current, node)) continue;
    ClusterPeerJoinView peer{};
    const char* why = nullptr;
    // The order picks the most basic reason first. Under full sync the term is compared before any
    // flag bit is read, because flags reported under another term say nothing to this leader; the
    // client then hears that it may retry shortly instead of being told of a missing flag.
    if (cluster_peer_join_view(cluster, node, &peer) == 0)
      why = "promotion refused: node %u has reported no join readiness (not a known peer)";
    else if (full_sync && peer.flags_term != term)
      why = "promotion refused: node %u has not reported its join readiness to this leader yet (retry in a moment)";
    else if ((peer.join_flags & CLUSTER_JOIN_DEDUP_OK) == 0)
      why =
          "promotion refused: node %u lacks dedup coverage (join flag DEDUP_OK unset) -- as a voter it could "
          "accept a duplicate of a pre-snapshot transfer";
    else if ((peer.join_flags & CLUSTER_JOIN_MIGRATE_OK) == 0)
      why = "promotion refused: node %u has an incomplete delta migration (join flag MIGRATE_OK unset)";
    else if (full_sync && (peer.join_flags & CLUSTER_JOIN_HISTORY_OK) == 0)
      why =
          "promotion refused: node %u lacks HISTORY_OK -- its full-copy join has not finished (obrictl "
          "join-status on it)";
    if (why == nullptr) continue;
    // Each reason text carries exactly one %u, filled with the node id; a new reason must keep
    // that form.
    if (msg_out != nullptr && size > 0) snprintf(msg_out, size, why, node);
    return -1;
  }
  return 0;
}

// Lists the learners of config in member order, up to capacity, and marks those fit to become
// voters. A learner that fails a test stays in the list with eligible 0, so the picker still knows
// of it. The return value counts listed learners, not eligible ones.
uint32_t server_standby_candidates(ClusterState* cluster, const ClusterConfig* config, const uint64_t* lane_commit,
                                   uint32_t lane_count, uint64_t current_term, uint64_t active_features,
                                   StandbyCandidate* out, uint32_t capacity) {
  bool full_sync = cluster_join_full_sync_active(cluster) != 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS && count < capacity; i++) {
    const ClusterMember* m = &config->members[i];
    if (cluster_member_role(m) != CLUSTER_ROLE_LEARNER) continue;
    uint32_t node = cluster_member_node_id(m);
    // The slot is taken before any test, and its eligible field stays 0 unless the end of the loop
    // body is reached.
    StandbyCandidate* c = &out[count++];
    *c = StandbyCandidate{node, 0};
    ClusterPeerJoinView peer{};
    if (cluster_peer_join_view(cluster, node, &peer) == 0) continue;
    bool caught_up = true;
    // Every lane must have reached the leader's commit. With commits 100 and 40, a peer matching
    // 100 and 39 is still behind, although its first lane is complete.
    for (uint32_t lane = 0; lane < lane_count && lane < LANES_MAX; lane++)
      caught_up = caught_up && peer.lane_match[lane] >= lane_commit[lane];
    // A lagging standby is passed over without a log line; the warnings below are kept for nodes
    // that have the data but fail another condition.
    if (!caught_up) continue;
    const char* event = nullptr;
    const char* text = nullptr;
    if ((peer.join_flags & CLUSTER_JOIN_DEDUP_OK) == 0) {
      event = "manual_promotion_uncovered";
      text =
          "[cluster] promote-standby: %u is caught up but lacks dedup coverage (legacy snapshot join) — not "
          "eligible\n";
    } else if ((peer.join_flags & CLUSTER_JOIN_MIGRATE_OK) == 0) {
      event = "manual_promotion_migrating";
      text = "[cluster] promote-standby: %u is caught up but has an incomplete delta migration — not eligible\n";
    } else if (full_sync && ((peer.join_flags & CLUSTER_JOIN_HISTORY_OK) == 0 || peer.flags_term != current_term)) {
      // Under full sync a HISTORY_OK flag counts only if it was reported in the current term; a
      // flag left from an earlier term is treated like a missing one.
      event = "manual_promotion_history_incomplete";
      text =
          "[cluster] promote-standby: %u is caught up but lacks HISTORY_OK (full-copy join not finished) — not "
          "eligible\n";
    } else if (active_features != 0 && (peer.supported_features & active_features) != active_features) {
      // The peer must support every active feature, not just one: an active mask of binary 101
      // against a supported mask of 001 is refused. A mask of 0 skips the test.
      event = "manual_promotion_feature_incompatible";
      text =
          "[cluster] promote-standby: %u is caught up but does not support an active cluster feature — not "
          "eligible\n";
    }
    if (event != nullptr) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", event, text, node);
      continue;
    }
    c->eligible = 1;
  }
  return count;
}

// Expects the caller to hold the membership-change gate. The payload is a complete target
// configuration; the checks decide whether it can be committed directly or must go through a
// derived joint configuration first. Returns the length of the reply frame in both success and
// refusal.
uint32_t server_handle_cluster_reconfig_gated(LedgerEngine* engine, uint32_t payload_len, const uint8_t* payload,
                                              uint8_t* reply) {
  // The length is checked before decoding, so the decoder is given at least a full header.
  if (payload_len < CLUSTER_CONFIG_HEADER_SIZE || payload == nullptr)
    return resp_error(reply, ERR_WIRE_PARSE, "short cluster_config payload");
  auto work = std::unique_ptr<ReconfigWork>(new (std::nothrow) ReconfigWork);
  if (work == nullptr) return resp_error(reply, ERR_CAPACITY, "OOM");
  ClusterConfig* current = &work->current;
  ClusterConfig* proposal = &work->proposal;
  if (cluster_config_decode(payload, payload_len, proposal) != 0)
    return resp_error(reply, ERR_CORRUPTION, "cluster_config decode failed");
  // Kind 0 is stable and 1 is joint. A joint configuration taken from a client would bypass the
  // derivation and the checks made on it below.
  if (proposal->kind != 0)
    return resp_error(reply, ERR_CONFIG,
                      "client-submitted config must be kind=stable; joint configs are derived internally");
  // The gates return 0 to go on or the length of a reply already written, so a nonzero value is
  // returned at once and reply must not be written again.
  if (uint32_t n = topology_gate(engine, proposal, reply)) return n;
  ClusterState* cluster = engine->runtime.cluster;
  copy_persisted(cluster, current);

  // The configuration that the final commit replaces: the current one on the direct road, the
  // joint one after the first of two commits.
  const ClusterConfig* base = current;
  char why[160] = {};
  // A result of 0 means the step is safe in one commit. Otherwise why keeps the reason, which is
  // used only if deriving a joint configuration fails as well.
  if (cluster_config_check_safe_transition(current, proposal, why, sizeof(why)) == 0) {
    if (uint32_t n = strict_gate(cluster, current, proposal, "reconfig RPC", reply)) return n;
    if (uint32_t n = readiness_gate(cluster, current, proposal, reply)) return n;
  } else {
    ClusterConfig* joint = &work->joint;
    char why_joint[160] = {};
    if (cluster_config_derive_joint(current, proposal, joint, why_joint, sizeof(why_joint)) != 0) {
      // Large enough for the fixed words and both reasons, each at most 159 characters.
      char text[400];
      snprintf(text, sizeof(text), "rejected: single-server unsafe (%s); joint-derive failed (%s)", why, why_joint);
      return resp_error(reply, ERR_CONFIG, text);
    }
    // The quorum check looks at the joint configuration, since that is what gets committed next,
    // while the readiness check looks at the target, which says who will finally vote.
    if (uint32_t n = strict_gate(cluster, current, joint, "reconfig RPC (joint)", reply)) return n;
    if (uint32_t n = readiness_gate(cluster, current, proposal, reply)) return n;
    // Set after the gates, so a refused request uses up no number, and before encoding, because
    // the sequence is part of the encoded bytes.
    joint->seq = cluster_mint_config_seq(cluster);
    if (uint32_t n = encode_and_commit(
            engine, joint, {"joint encoded_size=0", "joint encode alloc failed", "joint encode failed"}, reply))
      return n;
    // Read again after the commit, so the target is built only on a joint configuration that is
    // really in force.
    copy_persisted(cluster, &work->persisted);
    uint64_t persisted_seq = work->persisted.seq;
    uint8_t persisted_kind = work->persisted.kind;
    // Both the kind and the sequence must match. Another joint configuration with a different
    // sequence, or a stable one that replaced this joint, stops the request before the target is
    // committed.
    if (persisted_kind != 1 || persisted_seq != joint->seq) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "reconfig_joint_not_persisted",
                         "[reconfig] ABORTING: the joint config was reported committed but is NOT the persisted "
                         "config (persisted seq=%llu kind=%u, expected seq=%llu kind=joint) — a concurrent config "
                         "landed mid-flight and this joint was skipped as stale. Committing the target now would "
                         "apply it under the OLD quorum\n",
                         (unsigned long long)persisted_seq, unsigned(persisted_kind), (unsigned long long)joint->seq);
      return resp_error(reply, ERR_CONFIG, "joint config was superseded mid-reconfig; retry");
    }
    base = joint;
  }
  // The client's own sequence, term and base are overwritten. After a joint commit the target
  // builds on it: if the joint was given sequence 12, the target carries base_seq 12 and a newly
  // minted sequence.
  proposal->seq = cluster_mint_config_seq(cluster);
  proposal->term = base->term;
  proposal->base_seq = base->seq;
  if (uint32_t n = encode_and_commit(
          engine, proposal,
          {"cluster_config encode sizing failed", "cluster_config encode alloc failed", "cluster_config encode failed"},
          reply))
    return n;
  return resp_ok_payload(reply, nullptr, 0);
}

// Picks an eligible learner for the named group and commits a copy of the persisted configuration
// in which it votes. Like the reconfiguration, it expects the caller to hold the membership-change
// gate. On success the reply carries the id of the promoted node.
uint32_t server_handle_cluster_promote_standby(LedgerEngine* engine, uint32_t payload_len, const uint8_t* payload,
                                               uint8_t* reply) {
  if (payload_len == 0 || payload == nullptr) return resp_error(reply, ERR_WIRE_PARSE, "promote-standby: empty group");
  // The payload is raw bytes without a promised terminator. The zeroed array has one byte more
  // than is ever copied, so the name is terminated, and a longer name is cut at
  // CLUSTER_ADMIN_GROUP_MAX.
  char group[CLUSTER_ADMIN_GROUP_MAX + 1] = {};
  memcpy(group, payload, std::min(payload_len, CLUSTER_ADMIN_GROUP_MAX));
  ClusterState* cluster = engine->runtime.cluster;
  // Checked before any candidate is judged, because the comparison uses the leader's commit
  // positions and the join state that peers report to it.
  if (cluster_raft_role(cluster) != RAFT_ROLE_LEADER)
    return resp_error(reply, ERR_CONFIG, "promote-standby must be sent to the leader");

  auto work = std::unique_ptr<ReconfigWork>(new (std::nothrow) ReconfigWork);
  if (work == nullptr) return resp_error(reply, ERR_CAPACITY, "OOM");
  ClusterConfig* current = &work->current;
  ClusterConfig* promoted = &work->proposal;
  // Held between 1 and 16: at least one lane is compared even without a log, and no more than
  // lane_commit can hold.
  uint32_t lane_count = engine->wal != nullptr ? std::clamp(wal_lane_count(engine->wal), 1u, LANES_MAX) : 1u;
  uint64_t lane_commit[LANES_MAX] = {};
  StandbyCandidate candidates[CLUSTER_ADMIN_CANDIDATES_MAX] = {};
  cluster_config_lock(cluster);
  cluster_config_persisted_locked(cluster, current);
  for (uint32_t lane = 0; lane < lane_count; lane++)
    lane_commit[lane] = cluster_lane_commit_position(cluster, lane);
  // When lane 0 reports no position, the commit index stands in for it; a bare 0 would let any
  // known standby pass as caught up on that lane.
  if (lane_commit[0] == 0) lane_commit[0] = cluster_commit_index(cluster);
  // The candidates' views take the main mutex themselves. A match index only grows, so one read after the unlock
  // still proves a standby caught up with the commit read above.
  cluster_config_unlock(cluster);
  uint32_t count = server_standby_candidates(cluster, current, lane_commit, lane_count, cluster_current_term(cluster),
                                             ledger_features_activated_mask(&engine->features), candidates,
                                             CLUSTER_ADMIN_CANDIDATES_MAX);

  char msg[160] = {};
  uint32_t chosen = cluster_config_pick_standby(current, group, candidates, count, msg, sizeof(msg));
  // Node id 0 means that no standby was picked, and msg then holds the picker's reason.
  if (chosen == 0) return resp_error(reply, ERR_CONFIG, msg);
  *promoted = *current;
  // Byte 4 of a member entry is its role. Only the chosen node's role changes, and the other
  // members keep the bytes copied from current.
  for (uint32_t i = 0; i < promoted->member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (cluster_member_node_id(&promoted->members[i]) == chosen) promoted->members[i].bytes[4] = CLUSTER_ROLE_VOTER;
  promoted->kind = 0;
  // The readiness gate is not repeated here, since an eligible candidate has already passed the
  // join flag tests while the list was built.
  if (uint32_t n = strict_gate(cluster, current, promoted, "promote-standby RPC", reply)) return n;
  promoted->seq = cluster_mint_config_seq(cluster);
  // The promotion replaces the configuration it was copied from; naming an older one would read as a lost update.
  promoted->base_seq = current->seq;
  // All three encoding steps share this text, so the client sees one message whichever of them
  // fails.
  const char* encode_failed = "promote-standby: encode failed";
  if (uint32_t n = encode_and_commit(engine, promoted, {encode_failed, encode_failed, encode_failed}, reply)) return n;
  // The success payload is the chosen node id as four little-endian bytes, which tells the client
  // which standby was taken.
  uint8_t node[4];
  put_u32le(node, chosen);
  return resp_ok_payload(reply, node, sizeof(node));
}

// The entry point that takes the gate. The header is read only inside the lambda, so neither it
// nor the payload is touched when the engine is null or the gate is busy.
uint32_t server_handle_cluster_reconfig(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                        uint8_t* reply) {
  return run_gated(engine, reply,
                   [&] { return server_handle_cluster_reconfig_gated(engine, header->payload_len, payload, reply); });
}

// Shares the gate with the reconfiguration entry point, so a promotion and a reconfiguration
// cannot both work from the same persisted configuration at once.
uint32_t server_handle_cluster_promote_standby_rpc(LedgerEngine* engine, const WireHeader* header,
                                                   const uint8_t* payload, uint8_t* reply) {
  return run_gated(engine, reply,
                   [&] { return server_handle_cluster_promote_standby(engine, header->payload_len, payload, reply); });
}
