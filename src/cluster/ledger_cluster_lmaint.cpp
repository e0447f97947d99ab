// Leader maintenance: the thread that, on a leader, evicts stale voters, writes placement drift, promotes standbys,
// completes joint configurations and refreshes the configuration, then retries unstarted replicas and the no-op
// barrier. Invariant: one pass at a time, none of its changes while an operator's change holds the change flag, and
// a change counts done only once it is committed, applied here as submitted and served by running replicas.
// Callers: cluster_start (the thread), the simulation (one pass per tick), the engine never (it answers via hooks).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t DEFAULT_HEARTBEAT_MS = 50;
constexpr uint32_t SLEEP_SLICE_MS = 10;  // the stop flag is seen within this
// It also spaces retries after a commit that failed, because the eviction step records such a
// failure in the same memory as a refusal.
constexpr uint64_t EVICT_REFUSAL_MEMORY_MS = 5000;
// Counted from the start of an attempt, whether or not it found a joint configuration, so a
// failing completion is tried at most once in 2 s.
constexpr uint64_t JOINT_COMPLETE_EVERY_MS = 2000;
constexpr uint64_t REFRESH_EVERY_MS = 100;
constexpr uint64_t AUTO_PROMOTE_DEFAULT_AFTER_MS = 30000;
constexpr uint64_t STALL_AFTER_MS = 30000;
// Bits of a peer's node_flags, tested one by one when a standby is judged for promotion. The
// values are compared with what the peer reported, so they must keep matching the sender's.
constexpr uint8_t JOIN_FLAG_DEDUP_OK = 0x01, JOIN_FLAG_MIGRATE_OK = 0x02, JOIN_FLAG_HISTORY_OK = 0x10;
constexpr uint32_t UNSTARTED_CAP = 32;
constexpr size_t WHY_BYTES = 256;

// The maintenance changes; each has its own lines (logged verbatim by commit_config and the steps).
enum class Step { EVICT, DRIFT, PROMOTE, JOINT, REFRESH };

// Clamps at 0 because the subtraction is unsigned: with now 100 and then 105 it gives 0, where the
// plain difference would wrap to a huge age and make a fresh timestamp look expired.
uint64_t ms_since(uint64_t now_ms, uint64_t then_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }

// The silence a standby may show and still count as live: eight heartbeats, but at least one
// second. A 50 ms heartbeat gives 400, raised to 1000; a 200 ms heartbeat gives 1600.
uint64_t heard_limit_ms(const ClusterState* c) {
  return c->raft_heartbeat_ms != 0 ? std::max<uint64_t>(1000, 8ull * c->raft_heartbeat_ms) : 1000;
}

bool leads(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }

// A step changes nothing unless this node leads with an engine above it to apply the change.
bool leads_with_engine(const ClusterState* c) {
  // The null test must stay first, since the others dereference c. Leadership can be lost right
  // after this returns true, so it only admits a step; the outcome is decided by the quorum wait
  // and the checks in commit_config.
  return c != nullptr && c->sync_ready && c->peer_count != 0 && leads(c) && c->engine != nullptr &&
         c->engine_hooks.apply_config_frame != nullptr;
}

// A copy on the heap: a configuration is 14 KiB, too large for the maintenance thread's frames to hold several.
std::unique_ptr<ClusterConfig> new_config() {
  // Returns null instead of throwing when memory runs out; each caller tests for that and gives up
  // the pass, leaving the persisted configuration as it was.
  return std::unique_ptr<ClusterConfig>(new (std::nothrow) ClusterConfig());
}

// Returns a pointer into config itself, so edits through it change that configuration, and it
// stays valid only as long as config does.
ClusterMember* find_member(ClusterConfig* config, uint32_t node_id) {
  // The second bound keeps a member_count larger than the array from running past its end; the
  // other member loops here do the same.
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (cluster_member_node_id(&config->members[i]) == node_id) return &config->members[i];
  return nullptr;
}

uint32_t voter_count(const ClusterConfig* config) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++)
    n += cluster_member_role(&config->members[i]) == CLUSTER_ROLE_VOTER ? 1 : 0;
  return n;
}

// The peer entry for node_id that is still a member, or null (main mutex held).
ClusterPeer* member_peer_locked(ClusterState* c, uint32_t node_id) {
  // A negative index means no entry exists. The pointer aims into the live peer table, so callers
  // use it only while they still hold the mutex.
  int at = cluster_peer_index_locked(c, node_id);
  if (at < 0 || c->peers[at].removed) return nullptr;
  return &c->peers[at];
}

// The event names and texts differ per step; node is printed for an eviction and label for a
// promotion. The switch has no default, so a new Step value logs nothing until it gets a case here
// and in the two functions below.
void log_wal_failed(Step step, const char* label, uint32_t node) {
  switch (step) {
    case Step::EVICT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "follower_evict_wal_failed",
                         "[cluster] follower_evict node_id=%u: WAL submit failed\n", node);
      break;
    case Step::DRIFT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_reconcile_wal_failed",
                         "[cluster] topology reconcile: WAL submit failed\n");
      break;
    case Step::PROMOTE:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                         "[cluster] auto-promote: WAL submit failed (%s)\n", label);
      break;
    case Step::JOINT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "joint_complete_wal_failed",
                         "[cluster] joint_phase auto-complete: WAL submit failed\n");
      break;
    case Step::REFRESH:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_refresh_wal_failed",
                         "[cluster] post-snapshot config refresh: WAL submit failed\n");
      break;
  }
}

void log_quorum_failed(Step step, const char* label, uint32_t node, int status) {
  switch (step) {
    case Step::EVICT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "follower_evict_quorum_failed",
                         "[cluster] follower_evict node_id=%u: quorum-commit failed status=%d — config NOT applied "
                         "locally; will retry on a future tick\n",
                         node, status);
      break;
    case Step::DRIFT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_reconcile_quorum_failed",
                         "[cluster] topology reconcile: quorum-commit failed status=%d — will retry next tick\n",
                         status);
      break;
    case Step::PROMOTE:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                         "[cluster] auto-promote: quorum-commit failed status=%d (%s)\n", status, label);
      break;
    case Step::JOINT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "joint_complete_quorum_failed",
                         "[cluster] joint_phase auto-complete: quorum-commit failed status=%d — will retry after "
                         "throttle\n",
                         status);
      break;
    case Step::REFRESH:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_refresh_quorum_failed",
                         "[cluster] post-snapshot config refresh: quorum-commit failed status=%d — will retry after "
                         "throttle\n",
                         status);
      break;
  }
}

void log_apply_failed(Step step, const char* label, uint32_t node, int status) {
  switch (step) {
    case Step::EVICT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "follower_evict_apply_failed",
                         "[cluster] follower_evict node_id=%u: apply failed status=%d\n", node, status);
      break;
    case Step::DRIFT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_reconcile_apply_failed",
                         "[cluster] topology reconcile: apply failed status=%d\n", status);
      break;
    case Step::PROMOTE:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                         "[cluster] auto-promote: apply failed status=%d (%s)\n", status, label);
      break;
    case Step::JOINT:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "joint_complete_apply_failed",
                         "[cluster] joint_phase auto-complete: apply failed status=%d\n", status);
      break;
    case Step::REFRESH:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_refresh_apply_failed",
                         "[cluster] post-snapshot config refresh: apply failed status=%d\n", status);
      break;
  }
}

// The name a stepped-over frame is recorded under: the step's own.
const char* step_name(Step step) {
  // The strings are literals, so the hook that receives one need not copy it to keep it. The
  // return after the switch covers a value outside the enumerators.
  switch (step) {
    case Step::EVICT:
      return "cluster_evict_one_stale_peer";
    case Step::DRIFT:
      return "cluster_check_topology_drift";
    case Step::PROMOTE:
      return "auto-promote";
    case Step::JOINT:
      return "cluster_maybe_complete_joint_phase";
    case Step::REFRESH:
      return "cluster_maybe_refresh_cluster_config";
  }
  return "leader maintenance";
}

// The six steps of a maintenance commit. 0 only when the change took effect here as submitted and every peer of it
// is served; a change superseded by a newer persisted configuration, or applied with a replica thread not running,
// is a failure the step retries under its own throttle (the frame itself is committed and marked applied).
int commit_config(ClusterState* c, const ClusterConfig* config, Step step, const char* label, uint32_t node) {
  const ClusterEngineHooks& h = c->engine_hooks;
  LedgerEngine* engine = c->engine;
  uint32_t size = cluster_config_encoded_size(config);
  // At least one byte is allocated so that data() is usable even for size 0. That case skips the
  // encoder and takes the failure path through len = -1.
  std::vector<uint8_t> encoded(size != 0 ? size : 1);
  int len = size != 0 ? cluster_config_encode(config, encoded.data(), size) : -1;
  if (len <= 0) {
    if (step == Step::PROMOTE) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                         "[cluster] auto-promote: config encode failed (%s)\n", label);
    } else {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "maintenance_config_encode_failed",
                         "[cluster] %s: config seq=%llu (%u members) does not encode; nothing was submitted\n", label,
                         (unsigned long long)config->seq, config->member_count);
    }
    return -1;
  }
  cluster_lock(c, __LINE__);
  WalState* wal = c->wal;
  cluster_unlock(c);
  // Read once and passed to both the WAL submit and the replication wait, so the two speak of the
  // same term even if this node's term moves on in between.
  const uint64_t term = c->current_term.load();
  // Without the hook the frame carries global sequence 0.
  const uint64_t global_seq = h.reserve_global_batch_seq != nullptr ? h.reserve_global_batch_seq(h.ctx) : 0;
  const uint64_t seq =
      wal != nullptr ? wal_config_submit_and_wait_ex(wal, term, encoded.data(), uint32_t(len), global_seq) : 0;
  // Sequence 0 stands for failure, which also covers a missing WAL: the expression above yields 0
  // without calling submit.
  if (seq == 0) {
    log_wal_failed(step, label, node);
    return -1;
  }
  uint32_t replicated = cluster_replicate_batch_seq(c, engine, 0, seq, term);
  // The frame is already in the local WAL here, but it is not applied, so this node does not act
  // on a configuration the quorum has not confirmed.
  if (replicated != 0) {
    log_quorum_failed(step, label, node, int(replicated));
    return -1;
  }
  WalFrameHeader frame{};
  uint8_t* payload = nullptr;
  uint32_t payload_len = 0;
  // The committed frame is read back by lane 0 and its sequence, so the apply hook gets the stored
  // header and payload, not the buffer encoded above. On success the payload belongs to this
  // function and is released with free after the apply.
  if (wal_fetch_frame(wal, 0, seq, &frame, &payload, &payload_len) != 0) {
    // The frame is committed but cannot be applied from here, so the engine is told which sequence
    // was passed over and by which step.
    if (h.config_frame_stepped_over != nullptr) h.config_frame_stepped_over(h.ctx, seq, step_name(step));
    if (step == Step::PROMOTE) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                         "[cluster] auto-promote: WAL fetch failed (%s)\n", label);
    }
    return -1;
  }
  // Filled by the hook with ids of nodes whose replica thread is not running. The count is treated
  // as possibly larger than the array, hence the std::min where the ids are printed.
  uint32_t unstarted[UNSTARTED_CAP] = {};
  uint32_t unstarted_count = 0;
  uint32_t applied =
      h.apply_config_frame(h.ctx, &frame, payload, payload_len, unstarted, UNSTARTED_CAP, &unstarted_count);
  free(payload);
  // The frame is committed whatever its apply said: its position is marked, so the applied watermark moves past it,
  // and a failed change is made again by a later pass as a new frame.
  if (h.metadata_frame_applied != nullptr) h.metadata_frame_applied(h.ctx, seq);
  if (applied != 0) {
    log_apply_failed(step, label, node, int(applied));
    return -1;
  }
  cluster_enqueue_repair_item_forced(c, seq, label, 1);  // its signal wakes the raft work thread
  if (leads(c)) {
    ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "repair_tick",
                       "[cluster] direct repair tick commit=%llu term=%llu\n", (unsigned long long)seq,
                       (unsigned long long)term);
  }
  // A successful apply does not prove that this configuration is the one in force. If seq 12 was
  // submitted and seq 13 is persisted by now, the pair differs and the call reports failure. Both
  // fields are read in one hold so that they belong to the same configuration.
  cluster_lock(c, __LINE__);
  const uint64_t persisted_seq = c->persisted_config.seq, persisted_term = c->persisted_config.term;
  cluster_unlock(c);
  if (persisted_seq != config->seq || persisted_term != config->term) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "maintenance_config_superseded",
                       "[cluster] %s: config seq=%llu term=%llu committed but did not take effect: persisted is "
                       "seq=%llu term=%llu; not counted done, retried on a later pass\n",
                       label, (unsigned long long)config->seq, (unsigned long long)config->term,
                       (unsigned long long)persisted_seq, (unsigned long long)persisted_term);
    return -1;
  }
  if (unstarted_count != 0) {
    // Room for ten digits and one separator per id, plus the terminator: 32 * 11 + 1 = 353 bytes.
    char nodes[UNSTARTED_CAP * 11 + 1];
    cluster_node_list_text(unstarted, std::min(unstarted_count, UNSTARTED_CAP), nodes, sizeof(nodes));
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "maintenance_config_unstarted",
                       "[cluster] %s: config seq=%llu committed, but the replica thread of node(s) %s is not running; "
                       "not counted done, retried on a later pass\n",
                       label, (unsigned long long)config->seq, nodes);
    return -1;
  }
  return 0;
}

// Which step a label belongs to (the public commit takes only the label).
Step step_for_label(const char* label) {
  if (label == nullptr) return Step::REFRESH;
  if (strcmp(label, "follower_evict") == 0) return Step::EVICT;
  if (strcmp(label, "topology_reconcile") == 0) return Step::DRIFT;
  // A prefix match on 12 characters, so auto_promote, auto_promote_joint and auto_promote_stable
  // all map to the same step. An unknown label falls through to REFRESH and is logged with that
  // step's lines.
  if (strncmp(label, "auto_promote", 12) == 0) return Step::PROMOTE;
  if (strcmp(label, "joint_complete") == 0) return Step::JOINT;
  return Step::REFRESH;
}

// The eviction's refusal memory: the node is not tried again within 5 s of a refused or failed attempt.
bool evict_refused_recently(const ClusterState* c, uint32_t node_id, uint64_t now_ms) {
  // evict_refused_ms == 0 means nothing is remembered. The memory has one slot, so a refusal of
  // another node replaces the earlier one.
  return c->evict_refused_ms != 0 && c->evict_refused_node == node_id &&
         ms_since(now_ms, c->evict_refused_ms) < EVICT_REFUSAL_MEMORY_MS;
}

void evict_remember_refusal(ClusterState* c, uint32_t node_id, uint64_t now_ms) {
  // A clock reading of 0 is stored as 1, because 0 is the mark for an empty memory. The other
  // throttle stamps in this file use the same trick.
  c->evict_refused_ms = now_ms != 0 ? now_ms : 1;
  c->evict_refused_node = node_id;
}

// The first non-removed voter peer silent for longer than follower_evict_ms and not under the refusal memory.
uint32_t stale_voter(ClusterState* c) {
  cluster_lock(c, __LINE__);
  const uint64_t now = ledger_now_ms();
  uint32_t found = 0;
  // The search stops at the first hit, and 0 serves as "none", which the iteration tests before it
  // evicts. At most one voter is demoted per pass, so the next demotion starts from the
  // configuration this one left persisted.
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES && found == 0; i++) {
    const ClusterPeer& p = c->peers[i];
    // A last_heard_ms of 0 gives no moment to measure silence from, so such a peer is left alone
    // here; promotion has its own rule for voters never heard from.
    if (p.removed || p.role == CLUSTER_ROLE_LEARNER || p.last_heard_ms == 0) continue;
    // Silence exactly equal to the limit is still tolerated. Skipping a recently refused node lets
    // a second stale voter further down the table get its turn instead of being hidden behind the
    // first.
    if (ms_since(now, p.last_heard_ms) <= c->follower_evict_ms || evict_refused_recently(c, p.node_id, now)) continue;
    found = p.node_id;
  }
  cluster_unlock(c);
  return found;
}

// Auto-promotion's two waits: T, after which a silent voter counts as down, and R, the retry after a refusal.
uint64_t promote_after_ms(const ClusterState* c) {
  uint32_t t = c->config.topology_auto_promote_after_ms;
  return t != 0 ? t : AUTO_PROMOTE_DEFAULT_AFTER_MS;
}

// An eighth of the long wait, kept between 250 and 5000 ms. The default 30000 gives 3750, 2000
// gives 250, and anything from 40000 up gives 5000; below 2000 the result is fixed at 250.
uint64_t promote_retry_ms(uint64_t after_ms) { return after_ms >= 2000 ? std::min<uint64_t>(after_ms / 8, 5000) : 250; }

// A voter of the persisted configuration is down when silent for longer than after_ms; one never heard from only
// when it is not alive, its sends fail and its address was resolved longer ago than that.
bool voter_down_locked(const ClusterPeer& p, uint64_t now_ms, uint64_t after_ms) {
  // For a voter heard at least once, silence alone decides. With after_ms at 30000, a gap of 30000
  // is still up and 30001 is down.
  if (p.heard) return p.last_heard_ms != 0 && ms_since(now_ms, p.last_heard_ms) > after_ms;
  // Without a resolved address there is no starting point, so resolved_ms becomes 0 and the voter
  // is not called down. This keeps a node that could not yet be contacted from losing its vote.
  uint64_t resolved_ms = p.heartbeat_sa_len != 0 ? (p.last_heard_ms != 0 ? p.last_heard_ms : p.resolve_attempt_ms) : 0;
  // Never heard from, so not alive: the failing sends and the resolution's age decide.
  return p.send_fail_count > 0 && resolved_ms != 0 && ms_since(now_ms, resolved_ms) > after_ms;
}

// Taking the array by reference keeps its size in the type, so sizeof(out) is the whole buffer;
// with a plain pointer parameter it would be the size of a pointer.
void member_group(const ClusterMember* m, char (&out)[CLUSTER_MEMBER_TEXT_MAX]) {
  cluster_member_text(m, CLUSTER_MEMBER_TOPOLOGY_GROUP, out, sizeof(out));
}

// What one auto-promotion attempt chose (under the main mutex), or why it chose nothing.
struct PromoteChoice {
  uint32_t down_voter = 0;  // the voter the standby replaces (0: an owed vote)
  uint32_t owed_node = 0;   // the evicted learner whose group is owed a vote
  // 0 means nothing was chosen, and the caller tests this field alone. When it is set, exactly one
  // of down_voter and owed_node says why.
  uint32_t standby = 0;
  uint64_t promote_lag = 0;
  char group[CLUSTER_MEMBER_TEXT_MAX] = {};
  bool blocked = false;  // something needs a promotion, none is possible now (logged)
};

// Looks first for a down voter and only then for an owed vote, both in member order. The main
// mutex must be held, because peer entries are read throughout. It changes no configuration; the
// result goes into out, and a need that cannot be met is logged with its first reason.
void choose_promotion_locked(ClusterState* c, const ClusterConfig* config, const uint64_t* boundaries, uint32_t lanes,
                             uint64_t after_ms, uint64_t retry_ms, PromoteChoice* out) {
  const uint64_t now = ledger_now_ms();
  char why[WHY_BYTES] = {};
  uint32_t first_down = 0;
  char first_down_group[CLUSTER_MEMBER_TEXT_MAX] = {};
  char first_down_why[WHY_BYTES] = {};
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterMember* m = &config->members[i];
    uint32_t id = cluster_member_node_id(m);
    // The leader skips itself, as it has no peer entry to judge its own silence by.
    if (cluster_member_role(m) != CLUSTER_ROLE_VOTER || id == c->node_id) continue;
    char group[CLUSTER_MEMBER_TEXT_MAX];
    member_group(m, group);
    const ClusterPeer* p = member_peer_locked(c, id);
    // A voter without a topology group is passed over, since its replacement is searched for by
    // group and there would be nothing to match.
    if (group[0] == 0 || p == nullptr || !voter_down_locked(*p, now, after_ms)) continue;
    uint64_t lag = 0;
    uint32_t standby =
        cluster_pick_auto_promote_candidate_locked(c, config, group, boundaries, lanes, why, sizeof(why), &lag);
    if (standby != 0) {
      out->down_voter = id;
      out->standby = standby;
      out->promote_lag = lag;
      snprintf(out->group, sizeof(out->group), "%s", group);
      return;
    }
    // The loop goes on after a voter without a standby, since a later down voter may have one.
    // Only the first such voter is kept for the log line, so a pass writes one line and not one
    // per voter.
    if (first_down == 0) {
      first_down = id;
      snprintf(first_down_group, sizeof(first_down_group), "%s", group);
      snprintf(first_down_why, sizeof(first_down_why), "%s", why[0] != 0 ? why : "no eligible standby learner");
    }
  }
  if (first_down != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_no_standby",
                       "[cluster] auto-promote: voter %u in group '%s' is down but no promotion — %s (commit boundary "
                       "lane0=%llu; retrying in %llu ms)\n",
                       first_down, first_down_group, first_down_why, (unsigned long long)boundaries[0],
                       (unsigned long long)retry_ms);
    out->blocked = true;
    // Returning here puts a down voter ahead of an owed vote: while one is down with no standby,
    // no eviction is repaired.
    return;
  }
  // No voter is down: a group whose voter was evicted is owed its vote back.
  bool owed_seen = false;
  char owed_group[CLUSTER_MEMBER_TEXT_MAX] = {};
  char owed_why[WHY_BYTES] = {};
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterMember* m = &config->members[i];
    // Eviction leaves its node as a learner carrying the evicted mark, and that mark is the record
    // that a vote is missing.
    if (cluster_member_role(m) != CLUSTER_ROLE_LEARNER || cluster_member_evicted_voter(m) == 0) continue;
    uint32_t id = cluster_member_node_id(m);
    char group[CLUSTER_MEMBER_TEXT_MAX];
    member_group(m, group);
    uint32_t standby = 0;
    uint64_t lag = 0;
    why[0] = 0;
    // With a group, any suitable learner of that group may take the vote, perhaps the evicted node
    // itself. Without one there is no set to choose from, so only the evicted node can win back
    // its own vote, once it has caught up.
    if (group[0] != 0) {
      standby = cluster_pick_auto_promote_candidate_locked(c, config, group, boundaries, lanes, why, sizeof(why), &lag);
    } else if (cluster_standby_caught_up_locked(c, id, boundaries, lanes, &lag) == 1) {
      standby = id;
    } else {
      snprintf(why, sizeof(why), "demoted node %u is not caught up yet", id);
    }
    if (standby != 0) {
      out->owed_node = id;
      out->standby = standby;
      out->promote_lag = lag;
      snprintf(out->group, sizeof(out->group), "%s", group);
      return;
    }
    if (!owed_seen) {
      owed_seen = true;
      snprintf(owed_group, sizeof(owed_group), "%s", group[0] != 0 ? group : "(no topology)");
      snprintf(owed_why, sizeof(owed_why), "%s", why[0] != 0 ? why : "no eligible standby learner");
    }
  }
  if (owed_seen) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_owed_no_standby",
                       "[cluster] auto-promote: group '%s' is owed a voter (evicted) but has no promotable standby yet "
                       "— %s (commit boundary lane0=%llu; retrying in %llu ms)\n",
                       owed_group, owed_why, (unsigned long long)boundaries[0], (unsigned long long)retry_ms);
    out->blocked = true;
  }
}

// The REJECT a configured topology policy finds in target, or false when none applies or nothing is rejected.
bool policy_rejects(const ClusterState* c, const ClusterConfig* target, char* policy_name, size_t policy_size,
                    char* message, size_t message_size) {
  if (!c->config.topology_awareness || c->config.topology_policy[0] == 0) return false;
  TopologyPolicy policy = TOPOLOGY_POLICY_NONE;
  // A policy name that does not parse counts as no policy, so it does not block a promotion.
  if (cluster_config_topology_policy_from_str(c->config.topology_policy, &policy) != 0 ||
      policy == TOPOLOGY_POLICY_NONE)
    return false;
  TopologyIssue issues[16];
  uint32_t count = 0;
  if (cluster_config_topology_validate(target, policy, issues, 16, &count) != TOPOLOGY_SEVERITY_REJECT) return false;
  snprintf(policy_name, policy_size, "%s", c->config.topology_policy);
  // A general text is set first and replaced by the first rejecting issue's own message. It
  // remains when none of the up to 16 stored issues carries the REJECT severity.
  snprintf(message, message_size, "topology policy violation");
  for (uint32_t i = 0; i < count && i < 16; i++) {
    if (issues[i].severity != TOPOLOGY_SEVERITY_REJECT) continue;
    snprintf(message, message_size, "%s", issues[i].message);
    break;
  }
  return true;
}

// The commit boundary auto-promotion judges standbys against: each lane's commit, lane 0 falling back to the
// cluster commit index.
uint32_t commit_boundaries(const ClusterState* c, uint64_t (&boundaries)[CLUSTER_LANES]) {
  // Lanes beyond the active count are set to 0, so the whole array is defined. The returned count
  // tells the standby check how many entries to compare.
  uint32_t lanes = cluster_position_lanes(c);
  for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++)
    boundaries[lane] = lane < lanes ? c->lane_commit[lane].load() : 0;
  if (boundaries[0] == 0) boundaries[0] = c->commit_index.load();
  return lanes;
}

// The no-op barrier retry: no entry of this term has committed yet, so the barrier write is made again, at most
// every 5 heartbeats and not within the grace after the election win that wrote the first one.
void noop_barrier_retry(ClusterState* c) {
  // In Raft a leader may count older entries as committed only through an entry of its own term,
  // so a leader whose first barrier did not commit needs another. A barrier still in flight is
  // left to finish.
  if (!leads(c) || c->peer_count == 0 || c->noop_in_flight.load() != 0) return;
  const ClusterEngineHooks& h = c->engine_hooks;
  uint32_t wal_status = 0;
  if (h.wal_unhealthy != nullptr && h.wal_unhealthy(h.ctx, &wal_status) != 0) return;
  const uint64_t term = c->current_term.load(), commit_term = c->commit_term.load();
  // With term 7 and commit term 6 nothing of this term has committed and the retry goes on; at
  // commit term 7 the barrier has done its work.
  if (term <= commit_term) return;
  const uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  const bool in_grace = now < c->lmaint_grace_until_ms;
  const bool have_wal = c->wal != nullptr;
  cluster_unlock(c);
  // A 50 ms heartbeat gives 250 ms, the same as the fallback for an unset heartbeat.
  const uint64_t period = c->raft_heartbeat_ms != 0 ? 5ull * c->raft_heartbeat_ms : 250;
  // The due check paces the write as well as the log line. It comes last, so it is not consulted
  // during the grace or without a WAL.
  if (in_grace || !have_wal || !cluster_log_due(c->noop_retry_log_ms, now, period)) return;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "noop_barrier_retry",
                     "[cluster] no entry of term %llu has committed yet (commit term %llu); retrying the leader no-op "
                     "barrier\n",
                     (unsigned long long)term, (unsigned long long)commit_term);
  // The warning is logged for any lane count, but the barrier is written from here only with a
  // single position lane. Its result is dropped because the commit term shows on a later pass
  // whether it worked.
  if (cluster_position_lanes(c) == 1) (void)cluster_write_leader_noop(c);
}

}  // namespace

// Lets other code commit a ready configuration through the same path as the steps. The engine must
// be the one attached to the cluster, and config must already carry its seq and term, since
// commit_config compares both with what is persisted afterwards. Returns 0 when the change took
// effect and -1 otherwise.
int cluster_auto_commit_config(ClusterState* cluster, LedgerEngine* engine, const ClusterConfig* config,
                               const char* label) {
  if (!leads_with_engine(cluster) || config == nullptr || engine != cluster->engine) return -1;
  if (label == nullptr) label = "post_snapshot_config_refresh";
  Step step = step_for_label(label);
  uint32_t node = 0;
  if (step == Step::EVICT) {
    // The eviction lines name the demoted node: the tagged learner that is a voter of the persisted configuration.
    cluster_lock(cluster, __LINE__);
    for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS && node == 0; i++) {
      const ClusterMember* m = &config->members[i];
      // The persisted configuration still holds the old roles at this point. Comparing against it
      // separates the node being demoted now from learners that were marked by earlier evictions.
      const ClusterMember* was = cluster_config_find_member(&cluster->persisted_config, cluster_member_node_id(m));
      if (cluster_member_evicted_voter(m) != 0 && was != nullptr && cluster_member_role(was) == CLUSTER_ROLE_VOTER)
        node = cluster_member_node_id(m);
    }
    cluster_unlock(cluster);
  }
  return commit_config(cluster, config, step, label, node);
}

// Builds a copy of the persisted configuration with this voter turned into a marked learner, runs
// three checks on it and commits it. Returns 1 only for a demotion that took effect. Refusals by a
// check and failed commits are remembered; a node that is not a voter is simply ignored.
int cluster_evict_one_stale_peer(ClusterState* c, uint32_t node_id) {
  if (!leads_with_engine(c) || node_id == 0 || node_id == c->node_id) return 0;
  auto current = new_config();
  auto target = new_config();
  if (current == nullptr || target == nullptr) return 0;
  const uint64_t now = ledger_now_ms();
  cluster_lock(c, __LINE__);
  if (evict_refused_recently(c, node_id, now)) {
    cluster_unlock(c);
    return 0;
  }
  *current = c->persisted_config;
  *target = c->persisted_config;
  // The copy, its base and its new seq come from one hold of the mutex, so the base names exactly
  // the configuration that was copied.
  target->base_seq = c->persisted_config.seq;
  target->seq = cluster_mint_config_seq_locked(c);
  target->term = c->current_term.load();
  cluster_unlock(c);
  ClusterMember* m = find_member(target.get(), node_id);
  if (m == nullptr || cluster_member_role(m) != CLUSTER_ROLE_VOTER) return 0;  // not a voter: nothing to demote
  const uint32_t voters = voter_count(current.get());
  // Compares the majority before and after. Going from 4 voters to 3 lowers it from 3 to 2 and
  // passes; going from 3 to 2 keeps it at 2 and is refused, as is 5 to 4, which stays at 3. The
  // subtraction cannot wrap, because the node was just found to be a voter.
  if (c->config.follower_evict_require_quorum_gain != 0 && (voters - 1) / 2 + 1 >= voters / 2 + 1) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "follower_evict_below_floor",
                       "[cluster] follower_evict skipped node_id=%u: demoting it would not lower the quorum "
                       "requirement, so it buys no availability while the node is down and DELAYS restoring fault "
                       "tolerance when it returns (catch-up + promotion instead of an immediate vote). The node keeps "
                       "its vote. Demotion pays only when it takes an even voter count to odd, or when a standby fills "
                       "the slot in the same config change (atomic swap). Set follower_evict_require_quorum_gain=0 "
                       "only to exercise the bare demote path deliberately.\n",
                       node_id);
    evict_remember_refusal(c, node_id, now);
    return 0;
  }
  cluster_member_set_identity(m, node_id, CLUSTER_ROLE_LEARNER);  // membership and endpoints kept
  // The mark lets auto-promotion see later that a vote is owed; without it the lost voter would
  // look like an ordinary learner.
  cluster_member_set_evicted_voter(m, 1);
  char why[WHY_BYTES] = {};
  if (cluster_config_check_safe_transition(current.get(), target.get(), why, sizeof(why)) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "follower_evict_unsafe",
                       "[cluster] follower_evict skipped node_id=%u: %s\n", node_id, why);
    evict_remember_refusal(c, node_id, now);
    return 0;
  }
  if (cluster_strict_reconfig_check(c, current.get(), target.get(), "follower evict", why, sizeof(why)) != 0) {
    evict_remember_refusal(c, node_id, now);
    return 0;
  }
  c->evict_refused_ms = 0;
  c->evict_refused_node = 0;
  if (commit_config(c, target.get(), Step::EVICT, "follower_evict", node_id) != 0) {
    // The clock is read again because the commit may have waited long for the quorum. The 5 s then
    // run from the failure and not from the start of the attempt.
    evict_remember_refusal(c, node_id, ledger_now_ms());  // the same memory paces the retry of a failed commit
    return 0;
  }
  c->follower_evictions_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "follower_evict_triggered",
                     "[cluster] follower_evict_ms demoted stale voter node_id=%u to learner (config_seq=%llu; it stays "
                     "a member and is promotable again once it returns and catches up)\n",
                     node_id, (unsigned long long)target->seq);
  return 1;
}

// Copies the topology each peer reports about itself into the configuration when the two differ.
// All drifted members go into one change, and a pass without differences commits nothing.
void cluster_check_topology_drift(ClusterState* c) {
  if (!leads_with_engine(c)) return;
  auto config = new_config();
  if (config == nullptr) return;
  bool changed = false;
  cluster_lock(c, __LINE__);
  *config = c->persisted_config;
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    ClusterMember* m = &config->members[i];
    uint32_t id = cluster_member_node_id(m);
    const ClusterPeer* p = id == c->node_id ? nullptr : member_peer_locked(c, id);
    // A peer that has not reported its topology is skipped; otherwise its unset fields would
    // overwrite what the configuration holds.
    if (p == nullptr || !p->topo_known) continue;
    // This array and the next are parallel: position f in both must mean the same field. The
    // pointers lead into the peer entry and are used under the mutex only.
    const char* reported[] = {p->topo_region, p->topo_zone, p->topo_domain, p->topo_group};
    const ClusterMemberTextField fields[] = {CLUSTER_MEMBER_TOPOLOGY_REGION, CLUSTER_MEMBER_TOPOLOGY_ZONE,
                                             CLUSTER_MEMBER_TOPOLOGY_DOMAIN, CLUSTER_MEMBER_TOPOLOGY_GROUP};
    bool differs = cluster_member_topology_priority(m) != p->topo_priority;
    for (uint32_t f = 0; f < 4 && !differs; f++) {
      char held[CLUSTER_MEMBER_TEXT_MAX];
      cluster_member_text(m, fields[f], held, sizeof(held));
      differs = strcmp(held, reported[f]) != 0;
    }
    if (!differs) continue;
    for (uint32_t f = 0; f < 4; f++)
      cluster_member_set_text(m, fields[f], reported[f]);
    cluster_member_set_topology_priority(m, p->topo_priority);
    changed = true;
  }
  if (changed) {
    // The mint happens only for a real change, so quiet passes use up no configuration sequence.
    config->base_seq = c->persisted_config.seq;
    config->seq = cluster_mint_config_seq_locked(c);
  }
  cluster_unlock(c);
  if (!changed || commit_config(c, config.get(), Step::DRIFT, "topology_reconcile", 0) != 0) return;
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "topology_reconciled",
                     "[cluster] topology reconciled into committed config (config_seq=%llu)\n",
                     (unsigned long long)config->seq);
}

// Picks a standby under the mutex, builds the target outside it, then commits in one step if the
// transition allows that, or through a joint configuration if not. The persisted configuration
// stays as it was until a commit succeeds.
void cluster_check_auto_promote(ClusterState* c) {
  if (!leads_with_engine(c) || !c->config.topology_auto_promote) return;
  const uint64_t after_ms = promote_after_ms(c);
  const uint64_t retry_ms = promote_retry_ms(after_ms);
  const uint64_t now = ledger_now_ms();
  // The wait length was set by the previous attempt. With the default settings that is 3750 ms
  // after finding no standby and 30000 ms after choosing one.
  if (c->auto_promote_last_ms != 0 && ms_since(now, c->auto_promote_last_ms) < c->auto_promote_wait_ms) return;
  c->auto_promote_last_ms = now != 0 ? now : 1;
  // Set before the allocations and the search, so each early return below up to the choice leaves
  // the short wait in place.
  c->auto_promote_wait_ms = retry_ms;  // nothing chosen, or refused: the short wait
  auto persisted = new_config();
  auto target = new_config();
  auto joint = new_config();
  if (persisted == nullptr || target == nullptr || joint == nullptr) return;
  uint64_t boundaries[CLUSTER_LANES];
  PromoteChoice choice;
  cluster_lock(c, __LINE__);
  const uint32_t lanes = commit_boundaries(c, boundaries);
  *persisted = c->persisted_config;
  choose_promotion_locked(c, persisted.get(), boundaries, lanes, after_ms, retry_ms, &choice);
  cluster_unlock(c);
  if (choice.standby == 0) return;
  // A policy rejection, a failed joint derivation or a failed commit keeps this long wait.
  c->auto_promote_wait_ms = after_ms;  // a standby was chosen: the long wait, unless the strict check refuses

  *target = *persisted;
  ClusterMember* standby = find_member(target.get(), choice.standby);
  if (standby == nullptr) return;
  cluster_member_set_identity(standby, choice.standby, CLUSTER_ROLE_VOTER);
  // A promoted learner may itself be an evicted voter; its mark goes, or the next pass would see a
  // vote still owed.
  cluster_member_set_evicted_voter(standby, 0);
  // Demoted in the same change that promotes the standby, so the number of voters stays equal. No
  // evicted mark is set, because the vote has moved to the standby and nothing is owed.
  if (ClusterMember* down = choice.down_voter != 0 ? find_member(target.get(), choice.down_voter) : nullptr)
    cluster_member_set_identity(down, choice.down_voter, CLUSTER_ROLE_LEARNER);
  // The debt is paid even when another learner of the group took the vote. Left in place, the mark
  // would cause one more promotion and one voter too many.
  if (ClusterMember* owed = choice.owed_node != 0 ? find_member(target.get(), choice.owed_node) : nullptr)
    cluster_member_set_evicted_voter(owed, 0);

  char policy[sizeof(c->config.topology_policy) + 1] = {};
  char why[WHY_BYTES] = {};
  if (policy_rejects(c, target.get(), policy, sizeof(policy), why, sizeof(why))) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                       "[cluster] auto-promote: target rejected by policy '%s': %s (down voter %u, standby %u) — no "
                       "promotion\n",
                       policy, why, choice.down_voter, choice.standby);
    return;
  }
  char single_why[WHY_BYTES] = {};
  // The reason goes into its own buffer because the rejection below prints it next to the joint
  // derivation's reason.
  const bool single =
      cluster_config_check_safe_transition(persisted.get(), target.get(), single_why, sizeof(single_why)) == 0;
  // The joint configuration is derived only when the direct change is unsafe, so joint has content
  // only when single is false.
  if (!single && cluster_config_derive_joint(persisted.get(), target.get(), joint.get(), why, sizeof(why)) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                       "[cluster] auto-promote: single-server unsafe (%s); joint-derive failed (%s) — no promotion\n",
                       single_why, why);
    return;
  }
  // The strict check judges the configuration that would be committed first: the target itself, or
  // the joint one that leads to it.
  if (cluster_strict_reconfig_check(c, persisted.get(), single ? target.get() : joint.get(),
                                    single ? "auto-promote" : "auto-promote (joint)", why, sizeof(why)) != 0) {
    c->auto_promote_wait_ms = retry_ms;
    return;
  }
  const char* group_text = choice.group[0] != 0 ? choice.group : "(no topology)";
  if (choice.down_voter != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_submitted",
                       "[cluster] auto-promote: voter %u down in group '%s' — promoting standby %u, demoting %u to "
                       "learner (atomic swap)\n",
                       choice.down_voter, group_text, choice.standby, choice.down_voter);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_submitted",
                       "[cluster] auto-promote: group '%s' is owed a voter (evicted member %u) — promoting caught-up "
                       "standby %u to restore the pre-failure voter count (eviction repair)\n",
                       group_text, choice.owed_node, choice.standby);
  }
  if (single) {
    // target still holds the persisted seq here, so it must be saved as the base before the mint
    // replaces it. With seq 40 persisted, the base becomes 40 and the new seq is whatever the mint
    // returns.
    target->base_seq = target->seq;
    target->seq = cluster_mint_config_seq(c);
    if (commit_config(c, target.get(), Step::PROMOTE, "auto_promote", 0) != 0) return;
  } else {
    joint->seq = cluster_mint_config_seq(c);
    if (commit_config(c, joint.get(), Step::PROMOTE, "auto_promote_joint", 0) != 0) return;
    // The joint seq is checked and the target's seq minted in one hold, so the target is based on
    // a joint configuration that is persisted at that moment and nothing can replace it between
    // the two.
    cluster_lock(c, __LINE__);
    const uint64_t persisted_seq = c->persisted_config.seq;
    const uint8_t persisted_kind = c->persisted_config.kind;
    const bool is_joint = persisted_seq == joint->seq && persisted_kind == 1;
    if (is_joint) {
      target->base_seq = joint->seq;
      target->seq = cluster_mint_config_seq_locked(c);
    }
    cluster_unlock(c);
    if (!is_joint) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "topology_auto_promotion_aborted",
                         "[cluster] auto-promote ABORTED: the joint config was reported committed but is NOT the "
                         "persisted config (persisted seq=%llu kind=%u, expected seq=%llu kind=joint). Advancing to "
                         "the stable target would commit it under the OLD quorum\n",
                         (unsigned long long)persisted_seq, unsigned(persisted_kind), (unsigned long long)joint->seq);
      return;
    }
    // If this fails, the joint configuration stays persisted, and
    // cluster_maybe_complete_joint_phase carries it to a stable one from there.
    if (commit_config(c, target.get(), Step::PROMOTE, "auto_promote_stable", 0) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_rejected",
                         "[cluster] auto-promote: joint committed but stable target failed; joint-phase completion "
                         "retries on a later tick\n");
      return;
    }
  }
  // Reached only after the final target took effect, so a promotion that stopped at the joint
  // stage is not counted here.
  c->auto_promotions_total.fetch_add(1);
  if (choice.down_voter != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_committed",
                       "[cluster] auto-promote: standby %u promoted to voter, down voter %u demoted to learner "
                       "(config_seq=%llu; voter count unchanged)\n",
                       choice.standby, choice.down_voter, (unsigned long long)target->seq);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_committed",
                       "[cluster] auto-promote: standby %u promoted to voter in group '%s' (config_seq=%llu; eviction "
                       "repaired, pre-failure voter count restored; promote_lag=%llu)\n",
                       choice.standby, group_text, (unsigned long long)target->seq,
                       (unsigned long long)choice.promote_lag);
  }
}

// Looks only at the persisted configuration, so it also finishes a joint phase that was begun
// elsewhere or under an earlier leader, not just one left by auto-promotion.
void cluster_maybe_complete_joint_phase(ClusterState* c) {
  if (!leads_with_engine(c)) return;
  const uint64_t now = ledger_now_ms();
  if (c->joint_complete_last_ms != 0 && ms_since(now, c->joint_complete_last_ms) < JOINT_COMPLETE_EVERY_MS) return;
  c->joint_complete_last_ms = now != 0 ? now : 1;
  auto post = new_config();
  if (post == nullptr) return;
  cluster_lock(c, __LINE__);
  // Kind 1 is the joint form. A derivation that fails is treated like having no joint
  // configuration: nothing is minted or committed, and the next attempt comes after the throttle.
  bool joint = c->persisted_config.kind == 1 && cluster_config_derive_post_joint(&c->persisted_config, post.get()) == 0;
  if (joint) post->seq = cluster_mint_config_seq_locked(c);
  cluster_unlock(c);
  if (!joint || commit_config(c, post.get(), Step::JOINT, "joint_complete", 0) != 0) return;
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "joint_phase_completed",
                     "[cluster] joint_phase auto-completed; cluster_config now stable (seq=%llu members=%u)\n",
                     (unsigned long long)post->seq, post->member_count);
}

// Commits the persisted configuration again unchanged. No new seq is minted, so the check in
// commit_config still passes when the same seq and term are in force afterwards.
void cluster_maybe_refresh_cluster_config(ClusterState* c) {
  if (!leads_with_engine(c)) return;
  // This count is compared again at the end. If 2 is read here and a third request arrives during
  // the commit, the exchange finds 3, leaves it alone, and another refresh follows.
  uint32_t requested = c->config_refresh_requested.load();
  if (requested == 0) return;
  const uint64_t now = ledger_now_ms();
  if (c->config_refresh_last_ms != 0 && ms_since(now, c->config_refresh_last_ms) < REFRESH_EVERY_MS) return;
  c->config_refresh_last_ms = now != 0 ? now : 1;
  auto config = new_config();
  if (config == nullptr) return;
  cluster_lock(c, __LINE__);
  *config = c->persisted_config;
  cluster_unlock(c);
  // An empty configuration is not sent out, and the request stays pending until there are members.
  if (config->member_count == 0) return;
  if (commit_config(c, config.get(), Step::REFRESH, "post_snapshot_config_refresh", 0) != 0) return;
  // Served: a request that came in meanwhile may not have seen this configuration, so it stays for the next pass.
  c->config_refresh_requested.compare_exchange_strong(requested, 0);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "config_refreshed_post_snapshot",
                     "[cluster] cluster_config refreshed after follower snapshot install (seq=%llu)\n",
                     (unsigned long long)config->seq);
}

// Only raises a counter, so it needs no lock and does not wait for the commit. Several requests
// made before a pass are served by one refresh.
void cluster_request_config_refresh(ClusterState* c) {
  if (c != nullptr) c->config_refresh_requested.fetch_add(1);
}

// Returns 1 when the peer may receive a vote, 0 otherwise, with the main mutex held. Liveness is
// tested first, then position, then stalled replication, then what the peer reported about its
// join and features. The lag is written before the later tests, so it is available even when one
// of them refuses.
int cluster_standby_caught_up_locked(ClusterState* c, uint32_t node_id, const uint64_t* boundaries, uint32_t lane_count,
                                     uint64_t* out_max_lag) {
  if (out_max_lag != nullptr) *out_max_lag = 0;
  if (c == nullptr || boundaries == nullptr) return 0;
  const ClusterPeer* p = member_peer_locked(c, node_id);
  if (p == nullptr) return 0;
  const uint64_t now = ledger_now_ms();
  if (!p->heard || p->last_heard_ms == 0 || ms_since(now, p->last_heard_ms) > heard_limit_ms(c)) {
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "topology_auto_promotion_not_live",
                       "[cluster] auto-promote: standby %u has not been heard from recently (last_seen_ms=%llu) — not "
                       "eligible for promotion\n",
                       node_id, (unsigned long long)p->last_heard_ms);
    return 0;
  }
  const uint64_t tolerance = c->config.write_admit_max_peer_lag;
  // Clamped to the range from 1 to CLUSTER_LANES, so lane 0 is always compared and neither array
  // is read past its end.
  const uint32_t lanes = std::min<uint32_t>(std::max<uint32_t>(lane_count, 1), CLUSTER_LANES);
  bool behind = false;
  uint64_t max_lag = 0;
  for (uint32_t lane = 0; lane < lanes; lane++) {
    const uint64_t boundary = boundaries[lane];
    const uint64_t applied = p->applied_seq[lane].load();
    if (boundary > applied) max_lag = std::max(max_lag, boundary - applied);
    // With boundary 1000 and tolerance 100 the floor is 900: applied 900 passes with a lag of 100,
    // and 899 is behind. The first test avoids unsigned wrap, so a boundary at or below the
    // tolerance accepts any position.
    if (boundary > tolerance && applied < boundary - tolerance) {
      ledger_log_message(LOG_LEVEL_INFO, "cluster", "topology_auto_promotion_lag",
                         "[cluster] auto-promote: standby %u lane %u applied=%llu below floor %llu (committed boundary "
                         "%llu minus tolerance %llu)\n",
                         node_id, lane, (unsigned long long)applied, (unsigned long long)(boundary - tolerance),
                         (unsigned long long)boundary, (unsigned long long)tolerance);
      // The loop carries on, so each lagging lane gets its line and max_lag covers them all.
      behind = true;
    }
  }
  if (out_max_lag != nullptr) *out_max_lag = max_lag;
  if (behind) return 0;
  // The order test guards the unsigned subtraction against a progress stamp later than now.
  const bool progress_old = now >= p->last_progress_ms && now - p->last_progress_ms >= STALL_AFTER_MS;
  // Age alone is not a stall: on an idle cluster the cursor rests for long, but it equals the
  // commit index. Only old progress together with a remaining gap and failing sends refuses the
  // standby.
  if (progress_old && p->match_index[0].load() < c->commit_index.load() && p->send_fail_count > 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_stalled",
                       "[cluster] auto-promote: standby %u looks caught up but replication is STALLED (cursor static "
                       "%llu ms, sends failing) — not eligible for promotion\n",
                       node_id, (unsigned long long)ms_since(now, p->last_progress_ms));
    return 0;
  }
  if ((p->node_flags & JOIN_FLAG_DEDUP_OK) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_uncovered",
                       "[cluster] auto-promote: standby %u is caught up but lacks dedup coverage (legacy snapshot "
                       "join) — not eligible for promotion\n",
                       node_id);
    return 0;
  }
  if ((p->node_flags & JOIN_FLAG_MIGRATE_OK) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_migrating",
                       "[cluster] auto-promote: standby %u is caught up but has an incomplete delta migration — not "
                       "eligible for promotion\n",
                       node_id);
    return 0;
  }
  // Asked for only while full-copy joins are active. The flags must also stem from the current
  // term, so a report from an earlier term does not count as finished history.
  if (cluster_join_full_sync_active(c) != 0 &&
      ((p->node_flags & JOIN_FLAG_HISTORY_OK) == 0 || p->node_flags_term != c->current_term.load())) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_history_incomplete",
                       "[cluster] auto-promote: standby %u is caught up but lacks HISTORY_OK (full-copy join not "
                       "finished) — not eligible for promotion\n",
                       node_id);
    return 0;
  }
  const ClusterEngineHooks& h = c->engine_hooks;
  const uint64_t active = h.features_activated != nullptr ? h.features_activated(h.ctx) : 0;
  // Keeps the active bits the standby lacks: active 0110 and supported 0010 leave 0100, which
  // refuses it. Without the hook active is 0, and this test passes.
  if ((active & ~p->supported_features) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_auto_promotion_feature_incompatible",
                       "[cluster] auto-promote: standby %u is caught up but does not support an active cluster "
                       "feature — not eligible for promotion\n",
                       node_id);
    return 0;
  }
  return 1;
}

// Judges each learner of the group and leaves the final choice to cluster_config_pick_standby.
// Returns 0 when none is chosen; the main mutex must be held, as the caught-up test reads peer
// entries.
uint32_t cluster_pick_auto_promote_candidate_locked(ClusterState* c, const ClusterConfig* config, const char* group,
                                                    const uint64_t* boundaries, uint32_t lane_count, char* why,
                                                    size_t why_size, uint64_t* out_lag) {
  if (out_lag != nullptr) *out_lag = 0;
  if (c == nullptr || config == nullptr) return 0;
  StandbyCandidate candidates[CLUSTER_MAX_MEMBERS];
  uint64_t lags[CLUSTER_MAX_MEMBERS] = {};
  uint32_t count = 0;
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterMember* m = &config->members[i];
    if (cluster_member_role(m) != CLUSTER_ROLE_LEARNER) continue;
    char member_group_text[CLUSTER_MEMBER_TEXT_MAX];
    member_group(m, member_group_text);
    if (group == nullptr || strcmp(member_group_text, group) != 0) continue;
    uint32_t id = cluster_member_node_id(m);
    candidates[count].node_id = id;
    // Ineligible learners are passed on too, marked as such, so the picker sees the whole group
    // when it fills why. candidates and lags share the index count, which grows only for matching
    // members and so stays within the arrays.
    candidates[count].eligible = uint8_t(cluster_standby_caught_up_locked(c, id, boundaries, lane_count, &lags[count]));
    count++;
  }
  uint32_t chosen = cluster_config_pick_standby(config, group, candidates, count, why, why_size);
  for (uint32_t i = 0; i < count && out_lag != nullptr; i++)
    if (candidates[i].node_id == chosen) *out_lag = lags[i];
  return chosen;
}

// The configuration steps run only if the change flag could be taken; the last three calls run
// either way. Each step copies the persisted configuration afresh, so promotion can see an
// eviction made moments earlier in the same pass.
void cluster_leader_maintenance_iteration(ClusterState* c) {
  if (c == nullptr || !c->sync_ready || c->peer_count == 0 || !leads(c)) return;
  // The flag is released once, at the end of this block. A return added between the two calls
  // would leave it taken and shut out later changes.
  if (cluster_config_change_try_begin(c)) {
    if (c->follower_evict_ms != 0 && leads_with_engine(c)) {
      uint32_t stale = stale_voter(c);
      if (stale != 0) (void)cluster_evict_one_stale_peer(c, stale);
    }
    cluster_check_topology_drift(c);
    cluster_check_auto_promote(c);
    cluster_maybe_complete_joint_phase(c);
    cluster_maybe_refresh_cluster_config(c);
    cluster_config_change_end(c);
  }
  cluster_retry_unstarted_replicas(c);
  noop_barrier_retry(c);
  cluster_leader_readiness_tick(c);
}

void cluster_sim_leader_maintenance_tick(ClusterState* c) {
  if (c == nullptr || !c->sync_ready || !cluster_has_peers(c) || !leads(c)) return;
  cluster_leader_maintenance_iteration(c);
}

// arg must point to a ClusterState that outlives the thread, as it is used until the loop ends.
// The interval is read once at the start, so a later change of the heartbeat does not alter the
// pace.
void* cluster_leader_maintenance_thread(void* arg) {
  ClusterState* cluster = static_cast<ClusterState*>(arg);
  int slot = ledger_watchdog_register("cluster_leader_maintenance");
  const uint32_t interval_ms = cluster->raft_heartbeat_ms != 0 ? cluster->raft_heartbeat_ms : DEFAULT_HEARTBEAT_MS;
  while (!cluster->cluster_stopping.load()) {
    // Ticked before the leadership test, so a follower's idle thread still reports itself alive.
    ledger_watchdog_tick(slot);
    if (cluster_has_peers(cluster) && leads(cluster)) cluster_leader_maintenance_iteration(cluster);
    // Sleeps in slices so that a stop request is noticed early. An interval of 25 ms is slept as
    // 10, 10 and 5; the last slice is cut to the remainder.
    for (uint32_t slept = 0; slept < interval_ms && !cluster->cluster_stopping.load(); slept += SLEEP_SLICE_MS)
      usleep(std::min(SLEEP_SLICE_MS, interval_ms - slept) * 1000);
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}

// Each counter is loaded on its own without the mutex, so the two values need not come from the
// same instant.
void cluster_metrics_fill_lmaint(const ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  out->follower_evictions_total = c->follower_evictions_total.load();
  out->auto_promotions_total = c->auto_promotions_total.load();
}
