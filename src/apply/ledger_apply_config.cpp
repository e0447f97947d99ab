// Committed configuration frames (an encoded membership configuration) applied in log order on every node, and
// the adoption of the configuration a snapshot carries. Two diagnostics name membership changes that were lost.
// Invariant: the cluster configuration mutex is held from the snapshot of the persisted configuration to the
// step-down; peers are brought up and logs written after it is released.
// Callers: the server and the leader's maintenance (producer), followers, gap closer, mirror, recovery, install.
#include <string.h>

#include <memory>

#include "apply/ledger_apply_metadata.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

// Start value of the member fingerprint, used in place of the usual FNV offset basis. Fingerprints
// compare equal only when made with the same seed, prime and byte order.
constexpr uint64_t MEMBER_IDENT_SEED = 0x14650FB0739D0383ULL;
constexpr uint64_t FNV_PRIME = 0x100000001B3ULL;
// Text field t of an encoded member occupies bytes MEMBER_TEXT_OFFSETS[t] up to, but not
// including, MEMBER_TEXT_END[t]. The fields adjoin, so each end is the next start: field 0 is
// 8..67, field 1 starts at 68. Change both tables together.
constexpr uint32_t MEMBER_TEXT_OFFSETS[8] = {8, 68, 128, 188, 248, 288, 328, 392};
constexpr uint32_t MEMBER_TEXT_END[8] = {68, 128, 188, 248, 288, 328, 392, 432};

struct MemberIdent {
  uint32_t node_id;
  uint8_t role;
  uint64_t ident;
};

// What must outlive the reuse of the persisted buffer: apply_config refills that buffer after the
// change, while this copy still holds the earlier state. member_count is stored as found, so loops
// over members also stop at CLUSTER_MAX_MEMBERS.
struct ConfigSnapshot {
  uint32_t peer_count;
  uint8_t kind;
  uint64_t seq;
  uint64_t term;
  uint32_t member_count;
  MemberIdent members[CLUSTER_MAX_MEMBERS];
};

// FNV-1a order, XOR before multiply; the product wraps modulo 2^64, which is well defined for
// unsigned values.
uint64_t fnv_step(uint64_t h, uint8_t byte) { return (h ^ byte) * FNV_PRIME; }

MemberIdent ident_of(const ClusterMember* m) {
  return MemberIdent{cluster_member_node_id(m), cluster_member_role(m), cluster_cfg_member_ident(m->bytes)};
}

ConfigSnapshot snapshot_of(ClusterState* cluster, const ClusterConfig* persisted) {
  ConfigSnapshot s{};
  // The peer count comes from the live cluster, not from the persisted configuration, so both must
  // be read under one hold of the configuration lock.
  s.peer_count = cluster_peer_count(cluster);
  s.kind = persisted->kind;
  s.seq = persisted->seq;
  s.term = persisted->term;
  s.member_count = persisted->member_count;
  for (uint32_t i = 0; i < persisted->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    s.members[i] = ident_of(&persisted->members[i]);
  }
  return s;
}

// Whether the configuration holds membership the snapshot does not: another count or kind, or a member without a
// match of the same node id, role and fingerprint.
bool differs(const ConfigSnapshot& s, const ClusterConfig* c) {
  if (s.member_count != c->member_count || s.kind != c->kind) return true;
  for (uint32_t i = 0; i < c->member_count; i++) {
    MemberIdent m = ident_of(&c->members[i]);
    bool found = false;
    // Members are searched by content, not position, so {A, B} against {B, A} is no difference.
    for (uint32_t j = 0; j < s.member_count && j < CLUSTER_MAX_MEMBERS && !found; j++) {
      found = s.members[j].node_id == m.node_id && s.members[j].role == m.role && s.members[j].ident == m.ident;
    }
    if (!found) return true;
  }
  return false;
}

// A node that is not listed is no voter, and any role other than learner counts as one. A leader
// that was removed and a leader demoted to learner are therefore treated alike.
bool voter_in(const ClusterConfig* c, uint32_t node_id) {
  for (uint32_t i = 0; i < c->member_count; i++) {
    if (cluster_member_node_id(&c->members[i]) == node_id) {
      return cluster_member_role(&c->members[i]) != CLUSTER_ROLE_LEARNER;
    }
  }
  return false;
}

// Decodes first, so a bad payload returns ERR_CORRUPTION before the lock is taken or anything
// changes. A superseded configuration still returns OK, as does a failure to start added peers;
// both show only in the log. The producer flag decides just one thing, whether this node may step
// down.
LedgerStatus apply_config(LedgerEngine* engine, const uint8_t* payload, uint32_t length, bool producer) {
  if (engine == nullptr || payload == nullptr) return ERR_CONFIG;
  auto decoded = std::make_unique<ClusterConfig>();
  memset(decoded.get(), 0, sizeof(ClusterConfig));
  if (cluster_config_decode(payload, length, decoded.get()) != 0) return ERR_CORRUPTION;
  ClusterState* cluster = engine->runtime.cluster;
  auto persisted = std::make_unique<ClusterConfig>();
  cluster_config_lock(cluster);
  cluster_config_persisted_locked(cluster, persisted.get());
  // Must precede the apply, which replaces the persisted configuration, and the reconcile, which
  // can change the peer count. Both earlier values are needed further down.
  auto before = std::make_unique<ConfigSnapshot>(snapshot_of(cluster, persisted.get()));
  int outcome = 0;
  if (cluster == nullptr ||
      cluster_config_apply_ex(&cluster->persisted_config, engine->config.data_dir, decoded.get(), &outcome) != 0) {
    cluster_config_unlock(cluster);
    return ERR_CONFIG;
  }
  // Replay silences only the two warnings; the reconcile and the step-down check below run either
  // way.
  if (engine->replay_active.load() == 0) {
    if (outcome == 2) {
      cluster_config_persisted_locked(cluster, persisted.get());
      auto now = std::make_unique<ConfigSnapshot>(snapshot_of(cluster, persisted.get()));
      // A superseded frame whose membership equals the persisted one lost nothing, so it is not
      // reported.
      if (differs(*now, decoded.get())) {
        ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_superseded_lost",
                           "[cluster] config seq=%llu term=%llu was DISCARDED as superseded by persisted seq=%llu "
                           "term=%llu — whichever producer submitted it was told success and its change did not "
                           "take effect",
                           (unsigned long long)decoded->seq, (unsigned long long)decoded->term,
                           (unsigned long long)now->seq, (unsigned long long)now->term);
      }
    } else if (before->seq != 0 && before->seq < decoded->seq && decoded->base_seq != 0 &&
               decoded->base_seq < before->seq && differs(*before, decoded.get())) {
      // Example: persisted seq 12, incoming seq 15 derived from base 10. Since 10 < 12 < 15, the
      // producer never saw 12, and the warning follows if the members differ. With base 12 it is
      // an ordinary successor. A base or earlier seq of 0 gives nothing to compare and stays
      // silent.
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "config_lost_update",
                         "[cluster] config seq=%llu term=%llu was derived from base seq=%llu but OVERWROTE persisted "
                         "seq=%llu kind=%u — its producer never saw that config, so whatever membership change it "
                         "carried is gone and its producer was told success",
                         (unsigned long long)decoded->seq, (unsigned long long)decoded->term,
                         (unsigned long long)decoded->base_seq, (unsigned long long)before->seq,
                         unsigned(before->kind));
    }
  }
  cluster_reconcile_peers_from_config_locked(cluster);
  bool stepped_down = false;
  if (producer) {
    // Read again because the decoded frame may have been superseded: the vote is judged by what is
    // persisted now, not by what this frame asked for.
    cluster_config_persisted_locked(cluster, persisted.get());
    if (!voter_in(persisted.get(), cluster_self_node_id(cluster)) && cluster_raft_role(cluster) == RAFT_ROLE_LEADER &&
        cluster != nullptr) {
      // Done before the unlock, so no other configuration can slip in between the voter check and
      // the step-down.
      cluster_stepdown_locked(cluster);
      stepped_down = true;
    }
  }
  uint32_t peers_now = cluster_peer_count(cluster);
  cluster_config_unlock(cluster);
  if (stepped_down) {
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "self_evicted_after_reconfig",
                       "[cluster] stepped down — local node no longer a voter in applied config (seq=%llu)",
                       (unsigned long long)persisted->seq);
  }
  // Added peers are passed on as an index range: 2 peers before and 4 now gives the call (2, 4).
  // An equal or smaller count starts nothing.
  if (peers_now > before->peer_count) {
    int rc = cluster_finalize_added_peers(cluster, before->peer_count, peers_now);
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "finalize_added_peers_failed",
                         "[cluster] cluster_finalize_added_peers FAILED rc=%d (old_peer_count=%u new_peer_count=%u) — "
                         "added voters count toward quorum but their replica thread / TCP register did not come up; "
                         "cluster will hang on next write until a future reconfig retries the finalize. Operator "
                         "action: re-submit a no-op reconfig (`obrictl reconfig --bump-only`) to force the retry.",
                         rc, before->peer_count, peers_now);
    }
  }
  return OK;
}

}  // namespace

// Hashes byte 436, byte 5, bytes 432..435 and then the eight texts, so member must point to at
// least 437 readable bytes. Null yields 0.
uint64_t cluster_cfg_member_ident(const uint8_t* member) {
  if (member == nullptr) return 0;
  uint64_t h = MEMBER_IDENT_SEED;
  h = fnv_step(h, member[436]);
  h = fnv_step(h, member[5]);
  for (int i = 0; i < 4; i++)
    h = fnv_step(h, member[432 + i]);
  for (int t = 0; t < 8; t++) {
    // Each text ends at its NUL, and never past its field.
    for (uint32_t at = MEMBER_TEXT_OFFSETS[t]; at < MEMBER_TEXT_END[t] && member[at] != 0; at++) {
      h = fnv_step(h, member[at]);
    }
    // Marks the end of each text, even an empty one. Without it "ab" followed by "c" would hash
    // the same as "a" followed by "bc".
    h = fnv_step(h, 0xFF);
  }
  return h;
}

LedgerStatus engine_apply_config_wal_frame(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* payload,
                                           uint32_t length) {
  (void)header;
  return apply_config(engine, payload, length, true);
}

LedgerStatus engine_apply_config_wal_frame_ex(LedgerEngine* engine, const WalFrameHeader* header,
                                              const uint8_t* payload, uint32_t length, uint32_t* unstarted,
                                              uint32_t cap, uint32_t* n) {
  // Cleared first, so a caller that gets an error also reads a count of 0.
  if (n != nullptr) *n = 0;
  LedgerStatus st = engine_apply_config_wal_frame(engine, header, payload, length);
  if (st != OK) return st;
  // Every peer still without a replica worker, not only the ones this frame added: a producer retrying before the
  // start succeeds must hear the same refusal, since a peer counted in the quorum that gets no frames stalls it.
  uint32_t count = cluster_unstarted_replica_nodes(engine->runtime.cluster, unstarted, unstarted != nullptr ? cap : 0);
  // OK with a count above 0 means the configuration is applied but some peers still have no
  // replica worker; the caller must check both.
  if (n != nullptr) *n = count;
  return OK;
}

// Same apply as the producer's, but this node never steps down here, even if the configuration
// drops it.
LedgerStatus engine_apply_config_wal_frame_nonproducer(LedgerEngine* engine, const WalFrameHeader* header,
                                                       const uint8_t* payload, uint32_t length) {
  (void)header;
  return apply_config(engine, payload, length, false);
}

void engine_adopt_snapshot_cluster_config(LedgerEngine* engine, const uint8_t* payload, uint32_t length,
                                          const char* label) {
  if (engine == nullptr || payload == nullptr) return;
  const char* who = label != nullptr ? label : "snapshot";
  ClusterState* cluster = engine->runtime.cluster;
  auto persisted = std::make_unique<ClusterConfig>();
  cluster_config_lock(cluster);
  cluster_config_persisted_locked(cluster, persisted.get());
  // Released before the apply, which takes the same lock itself.
  cluster_config_unlock(cluster);
  uint64_t old_seq = persisted->seq;
  uint64_t old_term = persisted->term;
  auto carried = std::make_unique<ClusterConfig>();
  memset(carried.get(), 0, sizeof(ClusterConfig));
  bool decodes = cluster_config_decode(payload, length, carried.get()) == 0;
  // Example: persisted seq 12 term 3 against carried 0/0 keeps 12/3. A node that has nothing
  // stamped itself goes on and applies even an unstamped configuration. An undecodable payload
  // also passes this test, so that the apply below refuses it and the error is logged.
  if ((old_seq != 0 || old_term != 0) && decodes && carried->seq == 0 && carried->term == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "snapshot_config_unstamped_kept",
                       "[%s] the snapshot carries an unstamped (bootstrap) membership config; keeping the persisted "
                       "config seq=%llu term=%llu",
                       who, (unsigned long long)old_seq, (unsigned long long)old_term);
    return;
  }
  // This is the producer entry, so a leader that the carried configuration leaves without a vote
  // steps down. The null header is fine because that entry ignores it.
  LedgerStatus st = engine_apply_config_wal_frame(engine, nullptr, payload, length);
  if (st != OK) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "snapshot_config_adopt_failed",
                       "[%s] could not apply the membership config the snapshot carries (status=%d); keeping config "
                       "seq=%llu -- the leader's post-install refresh is now the only way this node learns it",
                       who, int(st), (unsigned long long)old_seq);
    return;
  }
  cluster_config_lock(cluster);
  cluster_config_persisted_locked(cluster, persisted.get());
  cluster_config_unlock(cluster);
  // OK alone does not prove a change, since a superseded configuration returns it too; only a
  // different seq or term is reported as adopted.
  if (persisted->seq != old_seq || persisted->term != old_term) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "snapshot_config_adopted",
                       "[%s] adopted the membership config carried by the snapshot: seq %llu term %llu -> seq %llu "
                       "term %llu",
                       who, (unsigned long long)old_seq, (unsigned long long)old_term,
                       (unsigned long long)persisted->seq, (unsigned long long)persisted->term);
  }
}
