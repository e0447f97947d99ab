// Capacity ratings: this node's own rating and write ceiling as its control frames carry them, what the peers'
// frames advertise, the combination of the voters' ratings into the cluster's, and the quorum write ceiling.
// Invariant: a replicated write is rated no faster than the slowest voter, and only when every voter is rated at one
// SLO; the ceiling is the highest rate a majority of the voters' ceilings reaches (a silent voter counts 0).
// Callers: the frame builders and receivers (ctrl_stamp_rating, cluster_msg_note_versions), the daemon's autotune
// and metrics (cluster_set_self_rating, cluster_rating_compute, cluster_at6_quorum_ceiling).
#include <stdio.h>
#include <string.h>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "planning/ledger_resource_ceiling.h"

namespace {

using M = ClusterCtrlMsg;

// The largest voter set judged: this node and one per peer slot (two configurations give at most 64).
constexpr uint32_t VOTER_SET_MAX = 1 + LEDGER_MAX_NODES;
static_assert(VOTER_SET_MAX == 129 && 2 * CLUSTER_MAX_MEMBERS <= VOTER_SET_MAX);
constexpr uint32_t NO_CEILING = 0xFFFFFFFFu;
constexpr uint8_t SUMMARY_STATE_RATED = 2;
constexpr uint8_t SUMMARY_STATE_NOT_RATED = 1;

// The packed words: rated ops | SLO << 32 | state << 48, and record CRC | memory MiB << 32.
uint64_t pack_rating(const CapacityRating& r) {
  return uint64_t(r.rated_ops) | (uint64_t(r.slo_ms) << 32) | (uint64_t(r.state) << 48);
}
uint64_t pack_rating2(const CapacityRating& r) { return uint64_t(r.record_crc) | (uint64_t(r.memory_mib) << 32); }

CapacityRating unpack_rating(uint32_t node_id, uint64_t word, uint64_t word2) {
  CapacityRating r{};
  r.node_id = node_id;
  r.rated_ops = uint32_t(word);
  r.slo_ms = uint16_t(word >> 32);
  r.state = uint8_t(word >> 48);
  r.record_crc = uint32_t(word2);
  r.memory_mib = uint32_t(word2 >> 32);
  return r;
}

// The leader's summary words: rated ops | SLO << 32 | state << 48 | why << 56, and failing voter | memory << 32.
struct SummaryWords {
  uint32_t rated_ops;
  uint16_t slo_ms;
  uint8_t state, why;
  uint32_t failing_voter, min_memory_mib;
};
SummaryWords unpack_summary(uint64_t word, uint64_t word2) {
  return SummaryWords{uint32_t(word),      uint16_t(word >> 32), uint8_t(word >> 48),
                      uint8_t(word >> 56), uint32_t(word2),      uint32_t(word2 >> 32)};
}

// The voter set: role-0 members of the applied and the log configuration (first 32 of each), duplicates removed;
// without any, this node and every peer entry not removed. Under the main mutex.
uint32_t voter_set_locked(const ClusterState* c, uint32_t ids[VOTER_SET_MAX]) {
  uint32_t n = 0;
  auto add = [&](uint32_t id) {
    for (uint32_t i = 0; i < n; i++)
      if (ids[i] == id) return;
    if (n < VOTER_SET_MAX) ids[n++] = id;
  };
  const ClusterConfig* configs[2] = {&c->persisted_config, c->log_config_valid ? &c->log_config : nullptr};
  for (const ClusterConfig* config : configs) {
    for (uint32_t i = 0; config != nullptr && i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++)
      if (cluster_member_role(&config->members[i]) == CLUSTER_ROLE_VOTER)
        add(cluster_member_node_id(&config->members[i]));
  }
  if (n != 0) return n;
  add(c->node_id);
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++)
    if (!c->peers[i].removed) add(c->peers[i].node_id);
  return n;
}

// A voter's rating: this node's own, a peer's last advertised one, or nothing advertised (state 0).
CapacityRating voter_rating_locked(ClusterState* c, uint32_t id) {
  if (id == c->node_id) {
    CapacityRating own;
    cluster_self_rating(c, &own);
    own.node_id = id;
    return own;
  }
  int at = cluster_peer_index_locked(c, id);
  if (at < 0) return CapacityRating{id, 0, 0, 0, 0, 0};
  const ClusterPeer& p = c->peers[at];
  return unpack_rating(id, p.rating_word.load(), p.rating_word2.load());
}

uint32_t smaller_nonzero(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

// A follower that knows its leader shows the leader's summary, which sees every voter's latest advertisement.
void relay_leader_summary_locked(ClusterState* c, ClusterRatingSummary* out) {
  if (c->role.load() != RAFT_ROLE_FOLLOWER) return;
  uint32_t leader = c->leader_id.load();
  if (leader == 0 || leader == c->node_id) return;
  int at = cluster_peer_index_locked(c, leader);
  if (at < 0) return;
  SummaryWords s = unpack_summary(c->peers[at].summary_word.load(), c->peers[at].summary_word2.load());
  if (s.state == 0) return;  // the leader advertises no summary (an older build)
  uint32_t voters = out->voters;
  uint32_t memory = smaller_nonzero(out->min_memory_mib, s.min_memory_mib);
  *out = ClusterRatingSummary{};
  out->voters = voters;
  out->min_memory_mib = memory;
  out->rated = s.state == SUMMARY_STATE_RATED ? 1 : 0;
  out->slo_ms = s.slo_ms;
  if (out->rated != 0) {
    out->rated_ops = s.rated_ops;
    return;
  }
  out->why_code = s.why;
  out->failing_voter = s.failing_voter;
  if (s.why != RATING_WHY_RATED && s.failing_voter != 0) {
    snprintf(out->why_text, sizeof(out->why_text), "voter %u: %s (relayed by leader %u)", s.failing_voter,
             cluster_rating_why_text(s.why), leader);
  } else {
    snprintf(out->why_text, sizeof(out->why_text), "leader %u reports the cluster unrated", leader);
  }
}

}  // namespace

void cluster_set_self_rating(ClusterState* cluster, const CapacityRating* rating) {
  if (cluster == nullptr || rating == nullptr) return;
  cluster->self_rating_word2.store(pack_rating2(*rating));
  cluster->self_rating_word.store(pack_rating(*rating));
}

void cluster_self_rating(ClusterState* cluster, CapacityRating* out) {
  if (out == nullptr) return;
  *out = CapacityRating{};
  out->state = CAPACITY_RATING_UNRATED;
  if (cluster == nullptr) return;
  uint64_t word = cluster->self_rating_word.load(), word2 = cluster->self_rating_word2.load();
  if (word == 0 && word2 == 0) return;
  *out = unpack_rating(cluster->node_id, word, word2);
}

void ctrl_stamp_rating(ClusterState* cluster, uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  if (frame == nullptr) return;
  memset(frame + M::RATING_OPS, 0, M::RETENTION_HOURS_CODE - M::RATING_OPS);
  if (cluster == nullptr) return;
  CapacityRating own;
  cluster_self_rating(cluster, &own);
  put_u32le(frame + M::RATING_OPS, own.rated_ops);
  put_u16le(frame + M::RATING_SLO_MS, own.slo_ms);
  frame[M::RATING_STATE] = own.state;
  put_u32le(frame + M::RATING_CRC, own.record_crc);
  put_u32le(frame + M::RATING_MEMORY_MIB, own.memory_mib);
  if (cluster->role.load() == RAFT_ROLE_LEADER) {
    SummaryWords s = unpack_summary(cluster->summary_word.load(), cluster->summary_word2.load());
    put_u32le(frame + M::SUMMARY_OPS, s.rated_ops);
    put_u16le(frame + M::SUMMARY_SLO_MS, s.slo_ms);
    frame[M::SUMMARY_STATE] = s.state;
    frame[M::SUMMARY_WHY] = s.why;
    put_u32le(frame + M::SUMMARY_FAILING_VOTER, s.failing_voter);
    put_u32le(frame + M::SUMMARY_MEMORY_MIB, s.min_memory_mib);
  }
  put_u32le(frame + M::GENESIS_MASK, cluster->genesis_mask.load());
  put_u32le(frame + M::RESOURCE_CEILING, cluster->self_resource_ceiling.load());
}

void cluster_msg_note_versions(ClusterState* cluster, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  if (cluster == nullptr || frame == nullptr || !cluster->sync_ready) return;
  uint32_t sender = get_u32le(frame + M::SENDER_ID);
  cluster_lock(cluster, __LINE__);
  int at = cluster_peer_index_locked(cluster, sender);
  if (at >= 0) {
    ClusterPeer& p = cluster->peers[at];
    p.max_wire_version = frame[M::VERSION_RANGES + 1];
    p.max_ctrl_version = frame[M::VERSION_RANGES + 3];
  }
  cluster_unlock(cluster);
  if (at < 0) return;
  // The advertised words are single atomics: readers that take no lock see each one whole.
  ClusterPeer& p = cluster->peers[at];
  CapacityRating r{};
  r.rated_ops = get_u32le(frame + M::RATING_OPS);
  r.slo_ms = get_u16le(frame + M::RATING_SLO_MS);
  r.state = frame[M::RATING_STATE];
  r.record_crc = get_u32le(frame + M::RATING_CRC);
  r.memory_mib = get_u32le(frame + M::RATING_MEMORY_MIB);
  p.rating_word2.store(pack_rating2(r));
  p.rating_word.store(pack_rating(r));
  p.summary_word2.store(uint64_t(get_u32le(frame + M::SUMMARY_FAILING_VOTER)) |
                        (uint64_t(get_u32le(frame + M::SUMMARY_MEMORY_MIB)) << 32));
  p.summary_word.store(uint64_t(get_u32le(frame + M::SUMMARY_OPS)) |
                       (uint64_t(get_u16le(frame + M::SUMMARY_SLO_MS)) << 32) |
                       (uint64_t(frame[M::SUMMARY_STATE]) << 48) | (uint64_t(frame[M::SUMMARY_WHY]) << 56));
  p.genesis_mask.store(get_u32le(frame + M::GENESIS_MASK));
  p.resource_ceiling.store(get_u32le(frame + M::RESOURCE_CEILING));
}

const char* cluster_rating_why_text(uint8_t code) {
  switch (code) {
    case RATING_WHY_NOT_ADVERTISED:
      return "not advertised (older build or not heard)";
    case RATING_WHY_STALE:
      return "stale or unverifiable record";
    case RATING_WHY_OTHER_SLO:
      return "rated at a different SLO";
    case RATING_WHY_NO_VOTERS:
      return "no voters";
    default:
      return "unrated";
  }
}

void cluster_rating_combine(const CapacityRating* ratings, uint32_t count, ClusterRatingSummary* out) {
  if (out == nullptr) return;
  *out = ClusterRatingSummary{};
  out->voters = count;
  if (ratings == nullptr || count == 0) {
    out->why_code = RATING_WHY_NO_VOTERS;
    snprintf(out->why_text, sizeof(out->why_text), "%s", cluster_rating_why_text(RATING_WHY_NO_VOTERS));
    return;
  }
  // Node-id order makes the failing voter the same whichever order the voters were collected in.
  uint32_t n = count < VOTER_SET_MAX ? count : VOTER_SET_MAX;
  CapacityRating sorted[VOTER_SET_MAX];
  for (uint32_t i = 0; i < n; i++) {
    uint32_t j = i;
    for (; j > 0 && sorted[j - 1].node_id > ratings[i].node_id; j--)
      sorted[j] = sorted[j - 1];
    sorted[j] = ratings[i];
  }
  bool failed = false, slo_seen = false;
  uint16_t slo = 0;
  uint32_t smallest = 0, largest = 0;
  for (uint32_t i = 0; i < n; i++) {
    const CapacityRating& r = sorted[i];
    out->min_memory_mib = smaller_nonzero(out->min_memory_mib, r.memory_mib);
    if (failed) continue;
    uint8_t why = RATING_WHY_RATED;
    if (r.state == 0) {
      why = RATING_WHY_NOT_ADVERTISED;
    } else if (r.state == CAPACITY_RATING_STALE) {
      why = RATING_WHY_STALE;
    } else if (r.state == CAPACITY_RATING_RATED && r.rated_ops != 0) {
      if (!slo_seen || r.slo_ms == slo) {
        slo_seen = true;
        slo = r.slo_ms;
        smallest = smallest == 0 || r.rated_ops < smallest ? r.rated_ops : smallest;
        largest = r.rated_ops > largest ? r.rated_ops : largest;
      } else {
        why = RATING_WHY_OTHER_SLO;
      }
    } else {
      why = RATING_WHY_UNRATED;
    }
    if (why == RATING_WHY_RATED) continue;
    failed = true;
    out->why_code = why;
    out->failing_voter = r.node_id;
    snprintf(out->why_text, sizeof(out->why_text), "voter %u: %s", r.node_id, cluster_rating_why_text(why));
  }
  if (failed) return;
  out->rated = 1;
  out->rated_ops = smallest;
  out->slo_ms = slo;
  out->spread_pct = largest != 0 ? uint32_t((uint64_t(largest) - smallest) * 100 / largest) : 0;
}

void cluster_rating_compute_locked(ClusterState* cluster, ClusterRatingSummary* out) {
  if (out == nullptr) return;
  if (cluster == nullptr) {
    cluster_rating_combine(nullptr, 0, out);
    return;
  }
  uint32_t ids[VOTER_SET_MAX];
  uint32_t n = voter_set_locked(cluster, ids);
  CapacityRating ratings[VOTER_SET_MAX];
  for (uint32_t i = 0; i < n; i++)
    ratings[i] = voter_rating_locked(cluster, ids[i]);
  cluster_rating_combine(ratings, n, out);
  relay_leader_summary_locked(cluster, out);
}

void cluster_rating_compute(ClusterState* cluster, ClusterRatingSummary* out) {
  if (out == nullptr) return;
  if (cluster == nullptr || !cluster->sync_ready) {
    cluster_rating_compute_locked(cluster, out);  // nothing to lock: no peers and no configuration to read
    return;
  }
  cluster_lock(cluster, __LINE__);
  cluster_rating_compute_locked(cluster, out);
  cluster_unlock(cluster);
}

void cluster_rating_publish_summary(ClusterState* cluster) {
  if (cluster == nullptr) return;
  ClusterRatingSummary s;
  cluster_rating_compute(cluster, &s);
  uint8_t state = s.rated != 0 ? SUMMARY_STATE_RATED : SUMMARY_STATE_NOT_RATED;
  cluster->summary_word2.store(uint64_t(s.failing_voter) | (uint64_t(s.min_memory_mib) << 32));
  cluster->summary_word.store(uint64_t(s.rated_ops) | (uint64_t(s.slo_ms) << 32) | (uint64_t(state) << 48) |
                              (uint64_t(s.why_code) << 56));
}

uint32_t cluster_at6_quorum_ceiling(ClusterState* cluster, uint32_t window_ms, uint32_t* voter_count,
                                    uint32_t* voter_id) {
  if (voter_count != nullptr) *voter_count = 0;
  if (voter_id != nullptr) *voter_id = 0;
  if (cluster == nullptr) return NO_CEILING;
  uint32_t ids[VOTER_SET_MAX];
  uint32_t values[VOTER_SET_MAX];
  uint32_t n = 0;
  const uint64_t now = ledger_now_ms();
  const bool lock = cluster->sync_ready != 0;
  if (lock) cluster_lock(cluster, __LINE__);
  n = voter_set_locked(cluster, ids);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t value = 0;  // a voter without an entry, or one not heard within the window, admits nothing
    if (ids[i] == cluster->node_id) {
      value = cluster->self_resource_ceiling.load();
      if (value == 0) value = NO_CEILING;
    } else {
      int at = cluster_peer_index_locked(cluster, ids[i]);
      if (at >= 0) {
        const ClusterPeer& p = cluster->peers[at];
        if (p.last_heard_ms <= now && now - p.last_heard_ms <= window_ms) {
          value = p.resource_ceiling.load();
          if (value == 0) value = NO_CEILING;
        }
      }
    }
    values[i] = value;
  }
  if (lock) cluster_unlock(cluster);
  uint32_t quorum = rc_quorum_ceiling(values, n);
  if (voter_count != nullptr) *voter_count = n;
  if (voter_id != nullptr && quorum != NO_CEILING) {
    for (uint32_t i = 0; i < n; i++) {
      if (values[i] == quorum) {
        *voter_id = ids[i];
        break;
      }
    }
  }
  return quorum;
}

void cluster_set_at6_ceiling(ClusterState* cluster, int64_t ceiling) {
  if (cluster == nullptr) return;
  uint32_t value = ceiling < 0 || ceiling >= int64_t(NO_CEILING) ? NO_CEILING : uint32_t(ceiling);
  cluster->self_resource_ceiling.store(value);
}
