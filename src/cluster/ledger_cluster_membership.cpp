// The membership a node acts on: the configuration frames its WAL holds folded into the log views (newest held,
// newest committed), the configuration quorums use, the admit-phase cache lock-free readers count by, the peer
// table reconciled with the configurations, and the small membership answers.
// Invariant: a node acts on the newest configuration in its log as soon as it holds it, committed or not; peer
// entries are never deleted, so a removed peer keeps its slot and returns with fresh cursors.
// Callers: cluster_init, the committed-frame apply, the checkpoint code, and (with elections) the heartbeat.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

// The scan stops at both member_count and the array size, so an oversized count can't run past
// members. The pointer refers into config itself and stays meaningful only until that config is
// overwritten; if an id is listed twice, the first entry wins.
const ClusterMember* cluster_config_find_member(const ClusterConfig* config, uint32_t node_id) {
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (cluster_member_node_id(&config->members[i]) == node_id) return &config->members[i];
  return nullptr;
}

// Kind 0 ignores the per-member phase bits: a voter counts in both phases. For another kind the
// bits come from byte 5, masked so that stray higher bits are dropped. A missing member or a
// non-voter gets VOTER_PHASE_NONE, so callers can pass a failed lookup straight in.
uint8_t cluster_member_phase(const ClusterConfig* config, const ClusterMember* m) {
  if (m == nullptr || cluster_member_role(m) != CLUSTER_ROLE_VOTER) return VOTER_PHASE_NONE;
  return config->kind == 0 ? uint8_t(VOTER_PHASE_BOTH) : uint8_t(m->bytes[5] & VOTER_PHASE_BOTH);
}

namespace {

// Whether the log configuration takes part: valid, with members, and newer than the applied one (or that is empty).
bool log_config_counts(const ClusterState* c) {
  if (!c->log_config_valid || c->log_config.member_count == 0) return false;
  // With nothing applied yet there is nothing to compare against, so a valid, non-empty log
  // configuration wins outright.
  return c->persisted_config.member_count == 0 || cluster_config_supersedes(&c->persisted_config, &c->log_config);
}

// Folds the tracked configuration frames of one visit.
struct FoldRun {
  // State handed through the WAL visitor's ctx pointer. The committed view is folded in place
  // inside cluster, while the pending view is built in working and copied to the cluster after the
  // visit.
  ClusterState* cluster;
  ClusterConfig* working;  // the pending view, started from the committed one at the first pending frame
  ClusterConfig* decoded;
  bool pending_seen;
  bool working_valid;
  uint64_t newest_pending_seq;
  uint32_t undecodable;
};

// 1 when the frame decoded and replaced into (valid or not yet), else 0; an undecodable frame is counted.
bool fold_into(FoldRun* run, const WalConfigLogEntry* e, ClusterConfig* into, bool* into_valid) {
  // Decoding goes to the scratch config first, so a bad frame can't leave a half-written view in
  // into.
  if (e->payload == nullptr || cluster_config_decode(e->payload, e->len, run->decoded) != 0) {
    run->undecodable++;
    return false;
  }
  // An older or equal-ranking frame must not roll the view back. The first frame is taken
  // unconditionally, because an invalid into holds nothing worth comparing.
  if (*into_valid && cluster_config_supersedes(into, run->decoded) == 0) return false;
  *into = *run->decoded;
  *into_valid = true;
  return true;
}

// The committed view survives from one visit to the next, so meeting the same frames again leaves
// it as it was. A frame that fails to decode does not clear the valid flag.
void on_committed(void* ctx, const WalConfigLogEntry* e) {
  FoldRun* run = static_cast<FoldRun*>(ctx);
  bool valid = run->cluster->committed_log_config_valid != 0;
  (void)fold_into(run, e, &run->cluster->committed_log_config, &valid);
  run->cluster->committed_log_config_valid = valid ? 1 : 0;
}

void on_pending(void* ctx, const WalConfigLogEntry* e) {
  FoldRun* run = static_cast<FoldRun*>(ctx);
  // The base is copied once, at the first pending frame. Committed frames therefore have to be
  // visited before pending ones: a committed frame folded after this copy would not reach working.
  if (!run->pending_seen) {
    run->pending_seen = true;
    run->working_valid = run->cluster->committed_log_config_valid != 0;
    if (run->working_valid) *run->working = run->cluster->committed_log_config;
  }
  // The sequence recorded is the WAL entry's, not the configuration's own seq, and it moves only
  // when the frame really replaced the view.
  if (fold_into(run, e, run->working, &run->working_valid)) run->newest_pending_seq = e->seq;
}

// The next index a peer joining mid-term starts a lane at, on the leader.
uint64_t mid_term_next_index(ClusterState* c, uint32_t lane) {
  uint32_t lanes = c->wal != nullptr ? wal_lane_count(c->wal) : 1;
  uint64_t commit = cluster_lane_commit_position(c, lane);
  uint64_t next = commit + 1;
  // A zero commit position on lane 0 is ambiguous. With a single lane the cluster-wide commit
  // index stands in for it; with several lanes that index is not used as a lane position, and the
  // peer starts at 1.
  if (lane == 0 && commit == 0) next = lanes <= 1 ? cluster_commit_index(c) + 1 : 1;
  if (c->wal != nullptr && lane < lanes) {
    // The return value is ignored: if durable is still 0 afterwards, tail is 0 and the check below
    // leaves next alone.
    uint64_t durable = 0, last_index = 0, last_term = 0;
    (void)wal_lane_durable_tail(c->wal, lane, &durable, &last_index, &last_term);
    uint64_t assigned = wal_lane_assigned_seq(c->wal, lane);
    uint64_t tail = durable < assigned ? durable : assigned;
    if (tail != 0 && tail < next) next = tail;
  }
  // Index 0 is not a usable start. It can only arise here when adding 1 wraps around, and then the
  // peer starts from 1.
  return next != 0 ? next : 1;
}

// Fresh replication cursors: the mid-term rule on the leader, 1 elsewhere.
void reset_cursors(ClusterState* c, ClusterPeer* p) {
  bool leader = c->role.load() == RAFT_ROLE_LEADER;
  // The loop covers CLUSTER_LANES rather than the WAL's lane count. On a leader, lanes beyond the
  // WAL's count simply skip the tail adjustment.
  for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++) {
    p->next_index[lane] = leader ? mid_term_next_index(c, lane) : 1;
    p->match_index[lane] = 0;
  }
}

// A new entry for a member this node has none for.
void add_peer(ClusterState* c, const ClusterMember* m) {
  // There is no bounds check here: the caller must have made sure that peer_count is below
  // LEDGER_MAX_NODES, as add_missing does.
  ClusterPeer* p = &c->peers[c->peer_count];  // never used before: entries are only ever appended
  p->node_id = cluster_member_node_id(m);
  cluster_member_text(m, CLUSTER_MEMBER_CLIENT_ADDR, p->client_addr, sizeof(p->client_addr));
  cluster_member_text(m, CLUSTER_MEMBER_FABRIC_ADDR, p->fabric_addr, sizeof(p->fabric_addr));
  cluster_member_text(m, CLUSTER_MEMBER_HEARTBEAT_ADDR, p->heartbeat_addr, sizeof(p->heartbeat_addr));
  cluster_member_text(m, CLUSTER_MEMBER_QUERY_ADDR, p->query_addr, sizeof(p->query_addr));
  // A member entry without a query address gets one built from its client host and this node's own
  // query port, which assumes the peers share that port.
  if (p->query_addr[0] == 0) {
    // The last colon separates the port, so a host containing colons keeps them. For "node-a:7000"
    // host_len is 6; without a colon the whole string is the host.
    const char* colon = strrchr(p->client_addr, ':');
    size_t host_len = colon != nullptr ? size_t(colon - p->client_addr) : strlen(p->client_addr);
    if (host_len > CLUSTER_ADDR_BYTES - 2) host_len = CLUSTER_ADDR_BYTES - 2;
    char host[CLUSTER_ADDR_BYTES];
    snprintf(host, sizeof(host), "%.*s", int(host_len), p->client_addr);
    cluster_derive_addr(p->query_addr, host, c->query_port, LOG_LEVEL_ERROR);
  }
  p->added_by_reconcile = 1;
  p->role = cluster_member_role(m);
  p->evicted_voter = cluster_member_evicted_voter(m);
  reset_cursors(c, p);
  // Only a peer whose heartbeat address resolves is credited as heard just now; otherwise
  // last_heard_ms is left untouched.
  if (cluster_peer_resolve_heartbeat(p)) p->last_heard_ms = ledger_now_ms();
  // The count moves last, once the entry is filled, so loops bounded by peer_count don't reach a
  // half-built slot.
  c->peer_count++;
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "cluster_peer_added",
                     "[cluster] reconcile added peer node_id=%u role=%s heartbeat=%s fabric=%s\n", p->node_id,
                     p->role == CLUSTER_ROLE_VOTER ? "voter" : "learner", p->heartbeat_addr, p->fabric_addr);
}

// One pass of additions over config's members; speculative marks the pass over the uncommitted log configuration.
void add_missing(ClusterState* c, const ClusterConfig* config, bool speculative_pass) {
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterMember* m = &config->members[i];
    uint32_t id = cluster_member_node_id(m);
    if (id == 0 || id == c->node_id || cluster_peer_index_locked(c, id) >= 0) continue;
    // Being in the log configuration is not enough to be speculative: a member that the applied
    // configuration or the committed log view also names counts as settled, even in the
    // speculative pass.
    bool speculative =
        speculative_pass && cluster_config_find_member(&c->persisted_config, id) == nullptr &&
        !(c->committed_log_config_valid && cluster_config_find_member(&c->committed_log_config, id) != nullptr);
    // Speculative members stop at a lower cap, since entries are not given back if the uncommitted
    // configuration is later dropped. The loop goes on because a later member may be settled and
    // still fit.
    if (speculative && c->peer_count >= CLUSTER_SPECULATIVE_PEER_CAP) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "cluster_peer_speculative_cap",
                         "[cluster] not allocating a peer entry for node_id=%u named only by an uncommitted config "
                         "(peer_count=%u keeps headroom for committed configs)\n",
                         id, c->peer_count);
      continue;
    }
    // A member skipped here has no peer slot, but if it has a voting phase in the quorum
    // configuration, rebuild_admit_cache_locked still records it as an orphan.
    if (c->peer_count >= LEDGER_MAX_NODES) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "cluster_reconcile_peer_cap",
                         "[cluster] cannot allocate peer slot for node_id=%u — cs->peer_count=%u at "
                         "LEDGER_MAX_NODES\n",
                         id, c->peer_count);
      continue;
    }
    add_peer(c, m);
  }
}

// The peer table against the applied and the log configuration; with add, members without an entry get one.
void reconcile_body_locked(ClusterState* c, bool add) {
  bool use_log = log_config_counts(c);
  // Without this return, a node holding no configuration at all would find no member for its peers
  // and mark them all removed.
  if (c->persisted_config.member_count == 0 && !use_log) return;
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++) {
    ClusterPeer* p = &c->peers[i];
    // The applied configuration is looked up first and the log one is a fallback, so a peer counts
    // as removed only when neither names it. A peer named by both takes its role from the applied
    // one; quorum phases are worked out separately from the chosen configuration.
    const ClusterMember* m = cluster_config_find_member(&c->persisted_config, p->node_id);
    bool from_log = false;
    if (m == nullptr && use_log) {
      m = cluster_config_find_member(&c->log_config, p->node_id);
      from_log = m != nullptr;
    }
    if (m == nullptr) {
      // The flag is tested first so that removal is logged once, at the change, and not on each
      // later pass.
      if (!p->removed) {
        p->removed = 1;
        ledger_log_message(LOG_LEVEL_INFO, "cluster", "cluster_peer_removed",
                           "[cluster] reconcile removed peer node_id=%u — in neither the applied nor the log config\n",
                           p->node_id);
      }
      continue;
    }
    p->role = cluster_member_role(m);
    p->evicted_voter = cluster_member_evicted_voter(m);
    // The old cursors may describe a log position from before the removal, so replication restarts
    // from new ones. match_index falls back to 0 until the peer acknowledges again.
    if (p->removed) {
      p->removed = 0;
      reset_cursors(c, p);
      p->readmitted_ms = ledger_now_ms();
      const ClusterConfig* named = from_log ? &c->log_config : &c->persisted_config;
      ledger_log_message(LOG_LEVEL_INFO, "cluster", "cluster_peer_readmitted",
                         "[cluster] peer node_id=%u is a member again (%s config seq=%llu) -- replication to it "
                         "resumes from a fresh cursor\n",
                         p->node_id, from_log ? "log" : "applied", (unsigned long long)named->seq);
    }
  }
  if (!add) return;
  // Members of the applied configuration claim slots before those of the log configuration, so
  // uncommitted names can't crowd them out within a pass.
  add_missing(c, &c->persisted_config, false);
  if (use_log) add_missing(c, &c->log_config, true);
}

// The configuration quorums use, without refreshing the log views.
const ClusterConfig* chosen_config(const ClusterState* c, bool* from_log) {
  *from_log = log_config_counts(c);
  return *from_log ? &c->log_config : &c->persisted_config;
}

// Writer side of a sequence lock; cluster_admit_phases_read is the reader. The caller holds the
// cluster lock, because two overlapping writers would break the odd/even meaning of seq. Example
// of kind 0 with voters 1, 2 and 3 on node 1, which has an entry for node 2 only: self_phase and
// peer_phase[0] are VOTER_PHASE_BOTH, and node 3 becomes the single orphan.
void rebuild_admit_cache_locked(ClusterState* c) {
  bool from_log = false;
  const ClusterConfig* config = chosen_config(c, &from_log);
  ClusterAdmitPhaseCache* a = &c->admit;
  a->seq.fetch_add(1);  // odd: being rewritten
  // With no configured members, the phases come from the roles stored in the peer table, and this
  // node counts itself in both phases.
  bool members = config->member_count != 0;
  // Slots past peer_count are written too, as VOTER_PHASE_NONE, so nothing from an earlier build
  // remains in them.
  for (uint32_t i = 0; i < LEDGER_MAX_NODES; i++) {
    uint8_t phase = VOTER_PHASE_NONE;
    if (i < c->peer_count) {
      const ClusterPeer* p = &c->peers[i];
      phase = members ? cluster_member_phase(config, cluster_config_find_member(config, p->node_id))
                      : uint8_t(p->role == CLUSTER_ROLE_VOTER ? VOTER_PHASE_BOTH : VOTER_PHASE_NONE);
    }
    a->peer_phase[i].store(phase, std::memory_order_relaxed);
  }
  a->self_phase.store(members ? cluster_member_phase(config, cluster_config_find_member(config, c->node_id))
                              : uint8_t(VOTER_PHASE_BOTH),
                      std::memory_order_relaxed);
  // Orphans are voters that the configuration names but the peer table lacks. Leaving them out
  // would make the voter set look smaller than it is, and a majority easier to reach.
  uint32_t orphans = 0;
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterMember* m = &config->members[i];
    uint32_t id = cluster_member_node_id(m);
    if (id == 0 || id == c->node_id || cluster_peer_index_locked(c, id) >= 0) continue;
    uint8_t phase = cluster_member_phase(config, m);
    if (phase != VOTER_PHASE_NONE && orphans < CLUSTER_MAX_MEMBERS)
      a->orphan_phase[orphans++].store(phase, std::memory_order_relaxed);
  }
  // Entries of orphan_phase beyond this count are not cleared and may be left from an earlier
  // build, so readers must stop at orphan_count.
  a->orphan_count.store(orphans, std::memory_order_relaxed);
  a->joint.store(config->kind != 0 ? 1 : 0, std::memory_order_relaxed);
  a->from_log.store(from_log ? 1 : 0, std::memory_order_relaxed);
  // These plain fields identify the configuration the cache was built from.
  // cluster_quorum_config_locked compares them under the lock; the lock-free reader does not copy
  // them.
  a->built = 1;
  a->kind = config->kind;
  a->member_count = config->member_count;
  a->config_seq = config->seq;
  a->config_term = config->term;
  a->seq.fetch_add(1);  // even: consistent
}

}  // namespace

void cluster_log_config_refresh_locked(ClusterState* c, int force) {
  if (c == nullptr || c->engine == nullptr || c->wal == nullptr) return;
  uint64_t generation = wal_cfglog_generation(c->wal);
  // An unchanged generation makes repeated calls cheap. A non-zero force runs the visit
  // regardless, which sorts the frames again by the present commit index.
  if (!force && generation == c->log_generation_seen) return;
  std::unique_ptr<ClusterConfig> working(new (std::nothrow) ClusterConfig());
  std::unique_ptr<ClusterConfig> decoded(new (std::nothrow) ClusterConfig());
  if (working == nullptr || decoded == nullptr) return;  // the views stay as they were; the next refresh retries
  FoldRun run{c, working.get(), decoded.get(), false, false, 0, 0};
  generation = wal_cfglog_visit(c->wal, cluster_commit_index(c), on_committed, on_pending, &run);
  // With no pending frame left, the log view falls back to the committed one. This is how an
  // uncommitted configuration that is gone from the log stops being acted on.
  if (!run.pending_seen) {
    c->log_config_valid = c->committed_log_config_valid;
    if (c->log_config_valid) c->log_config = c->committed_log_config;
    run.newest_pending_seq = 0;
  } else {
    // If none of the pending frames decodes, working still equals the committed view, or is
    // invalid when there was none.
    c->log_config_valid = run.working_valid ? 1 : 0;
    if (run.working_valid) c->log_config = *working;
  }
  c->log_generation_seen = generation;
  c->log_newest_pending_seq = run.newest_pending_seq;
  // The peer table is reconciled first, because the cache is built from its entries and their
  // roles. No entries are added here: a new voter known only from the log appears as an orphan
  // until cluster_reconcile_peers_from_config_locked runs.
  reconcile_body_locked(c, false);
  rebuild_admit_cache_locked(c);
  if (run.undecodable != 0) {
    // The total counts sightings, not distinct frames: a bad frame is added again by each visit
    // that meets it.
    c->log_undecodable_total += run.undecodable;
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "log_config_undecodable",
                       "[cluster] %u config frame(s) held in the log did not decode; they are ignored for quorum "
                       "decisions, as the apply ignores them\n",
                       run.undecodable);
  }
}

// The result points into the cluster state, so it may be used only while the caller holds the
// lock; cluster_current_quorum_config gives a copy instead.
const ClusterConfig* cluster_quorum_config_locked(ClusterState* c) {
  if (c == nullptr) return nullptr;
  cluster_log_config_refresh_locked(c, 0);
  bool from_log = false;
  const ClusterConfig* config = chosen_config(c, &from_log);
  const ClusterAdmitPhaseCache& a = c->admit;
  // The refresh returns early when the log has not changed, yet the applied configuration may have
  // moved since the cache was built. Comparing origin, kind, member count, seq and term catches
  // that and rebuilds.
  if (!a.built || a.from_log.load() != (from_log ? 1 : 0) || a.kind != config->kind ||
      a.member_count != config->member_count || a.config_seq != config->seq || a.config_term != config->term) {
    rebuild_admit_cache_locked(c);
  }
  return config;
}

// Returns 1 when the copy came from the log configuration, 0 when it came from the applied one,
// and -1 when nothing was written to out.
int cluster_current_quorum_config(ClusterState* c, ClusterConfig* out) {
  if (c == nullptr || out == nullptr || !c->sync_ready) return -1;
  cluster_lock(c, __LINE__);
  const ClusterConfig* config = cluster_quorum_config_locked(c);
  *out = *config;
  int from_log = config == &c->log_config ? 1 : 0;
  cluster_unlock(c);
  return from_log;
}

// Takes no lock. It returns 1 with a consistent snapshot, or 0 when the cache was not built yet or
// kept changing; after a 0, out may hold a mixture of two builds and must not be used.
int cluster_admit_phases_read(ClusterState* c, ClusterAdmitPhases* out) {
  if (c == nullptr || out == nullptr) return 0;
  const ClusterAdmitPhaseCache& a = c->admit;
  // Bounded: a writer holds the cache odd only for a few hundred stores.
  for (int attempt = 0; attempt < 1000; attempt++) {
    uint64_t before = a.seq.load(std::memory_order_acquire);
    // The first rebuild takes seq from 0 to 2, so 0 means that no phases have been published.
    if (before == 0) return 0;
    if (before & 1) continue;
    for (uint32_t i = 0; i < LEDGER_MAX_NODES; i++)
      out->peer_phase[i] = a.peer_phase[i].load(std::memory_order_relaxed);
    out->self_phase = a.self_phase.load(std::memory_order_relaxed);
    out->orphan_count = a.orphan_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < CLUSTER_MAX_MEMBERS; i++)
      out->orphan_phase[i] = a.orphan_phase[i].load(std::memory_order_relaxed);
    out->joint = a.joint.load(std::memory_order_relaxed);
    out->from_log = a.from_log.load(std::memory_order_relaxed);
    // The fence keeps the relaxed loads above from moving past the second read of seq. If before
    // was 4 and a rebuild ran meanwhile, seq is now 5 or 6 and the copy is retried.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (a.seq.load(std::memory_order_relaxed) == before) return 1;
  }
  return 0;
}

// The variant that also appends entries for new members. It works from the log view as it stands,
// without visiting the WAL again, and needs the cluster lock held.
void cluster_reconcile_peers_from_config_locked(ClusterState* c) {
  if (c == nullptr) return;
  reconcile_body_locked(c, true);
  rebuild_admit_cache_locked(c);
}

// Returns 1 when a newer committed configuration was adopted, 0 when there was nothing to do, and
// -1 when it could not be persisted.
int cluster_adopt_committed_log_config(ClusterState* c) {
  if (c == nullptr || c->engine == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  // Forced, because the decision below depends on which frames are committed now, not at the last
  // visit.
  cluster_log_config_refresh_locked(c, 1);
  int result = 0;
  if (c->committed_log_config_valid && c->committed_log_config.member_count != 0 &&
      (c->persisted_config.member_count == 0 ||
       cluster_config_supersedes(&c->persisted_config, &c->committed_log_config))) {
    // Saved before the apply, which replaces persisted_config, so that the messages can name the
    // old seq.
    uint64_t old_seq = c->persisted_config.seq;
    int outcome = 0;
    if (cluster_config_apply_ex(&c->persisted_config, c->config.data_dir, &c->committed_log_config, &outcome) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "committed_config_adopt_failed",
                         "[cluster] could not persist committed config seq=%llu term=%llu (cluster_config.dat write "
                         "failed); persisted_config stays at seq=%llu and any checkpoint is refused until it "
                         "succeeds\n",
                         (unsigned long long)c->committed_log_config.seq,
                         (unsigned long long)c->committed_log_config.term, (unsigned long long)old_seq);
      result = -1;
    } else if (outcome == 1) {
      // The applied configuration has changed, so roles, removal marks and phases are brought into
      // line before the lock is released. New members still get no entry here.
      reconcile_body_locked(c, false);
      rebuild_admit_cache_locked(c);
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "committed_config_adopted",
                         "[cluster] adopted committed config seq=%llu term=%llu kind=%u that this node held in its log "
                         "but had not applied (persisted seq was %llu)\n",
                         (unsigned long long)c->persisted_config.seq, (unsigned long long)c->persisted_config.term,
                         unsigned(c->persisted_config.kind), (unsigned long long)old_seq);
      result = 1;
    }
  }
  cluster_unlock(c);
  return result;
}

// Brings peer slots from first up to peer_count into service: workers first, then heartbeat
// registration. It must be called without the cluster lock, which it takes itself.
int cluster_finalize_added_peers(ClusterState* c, uint32_t first, uint32_t peer_count) {
  if (c == nullptr || !c->sync_ready) return 0;
  // Workers are handled before the fabric check, so a node without a fabric still gets them.
  if (cluster_threads_running(c) != 0 && cluster_replica_workers_start(c, first, peer_count) != 0) return -1;
  if (c->fabric == nullptr) return 0;
  struct Added {
    uint32_t node_id;
    char heartbeat_addr[CLUSTER_ADDR_BYTES];
  };
  std::unique_ptr<Added[]> added(new (std::nothrow) Added[LEDGER_MAX_NODES]);
  if (added == nullptr) return -1;
  uint32_t n = 0;
  cluster_lock(c, __LINE__);
  // The caller's range may be out of date, so it is clamped to the present table. With first 3,
  // peer_count 5 and four entries held, end is 4 and only slot 3 is copied.
  uint32_t end = std::min(std::min(peer_count, c->peer_count), LEDGER_MAX_NODES);
  for (uint32_t i = first; i < end; i++) {
    added[n].node_id = c->peers[i].node_id;
    memcpy(added[n].heartbeat_addr, c->peers[i].heartbeat_addr, CLUSTER_ADDR_BYTES);
    n++;
  }
  cluster_unlock(c);
  // The fabric takes its own table lock: registration runs after the main mutex is released.
  for (uint32_t i = 0; i < n; i++) {
    // A failed registration is logged and the loop carries on with the remaining peers; the
    // function still returns 0.
    if (cluster_tcp_register_peer(c->fabric, added[i].node_id, added[i].heartbeat_addr) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "cluster_peer_tcp_register_failed",
                         "[cluster] heartbeat TCP register failed for node_id=%u addr=%s\n", added[i].node_id,
                         added[i].heartbeat_addr);
    }
  }
  return 0;
}

// Counts voters in the applied configuration, which may differ from the quorum configuration while
// a newer one sits in the log.
uint32_t cluster_current_voter_count(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  uint32_t voters = 0;
  for (uint32_t i = 0; i < c->persisted_config.member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (cluster_member_role(&c->persisted_config.members[i]) == CLUSTER_ROLE_VOTER) voters++;
  cluster_unlock(c);
  return voters;
}

uint64_t cluster_current_config_seq(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  uint64_t seq = c->persisted_config.seq;
  cluster_unlock(c);
  return seq;
}

// Intersects the masks of this node, the voters of both configurations and the peers not marked
// removed, so a bit survives only if all of them have it. Own mask 7 with peers at 5 and 6 gives
// 4.
uint32_t cluster_genesis_common(ClusterState* c) {
  if (c == nullptr || !c->sync_ready) return 0;
  cluster_lock(c, __LINE__);
  uint32_t own = c->genesis_mask.load();
  uint32_t common = own;
  // The log configuration joins in whenever it is valid, even if it does not supersede the applied
  // one. That can only narrow the result.
  const ClusterConfig* configs[2] = {&c->persisted_config, c->log_config_valid ? &c->log_config : nullptr};
  for (const ClusterConfig* config : configs) {
    for (uint32_t i = 0; config != nullptr && i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
      const ClusterMember* m = &config->members[i];
      if (cluster_member_role(m) != CLUSTER_ROLE_VOTER) continue;
      uint32_t id = cluster_member_node_id(m);
      int at = id == c->node_id ? -1 : cluster_peer_index_locked(c, id);
      if (id == c->node_id) {
        common &= own;
      } else if (at < 0) {
        // Zero is final, since later steps only clear bits.
        common = 0;  // a voter whose gates nobody has heard
      } else {
        common &= c->peers[at].genesis_mask;
      }
    }
  }
  // This pass brings in learners and other peers that the voter loop skipped; applying a voter's
  // mask twice changes nothing.
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES; i++)
    if (!c->peers[i].removed) common &= c->peers[i].genesis_mask;
  cluster_unlock(c);
  return common;
}

// Answers from the peer table, so a configured member without an entry gives 0, as does this
// node's own id. The comparison is made in 64 bits: an id too large for 32 bits fails to match
// instead of being truncated onto another node.
int cluster_peer_is_member(ClusterState* c, uint64_t node_id) {
  if (c == nullptr || !c->sync_ready || node_id == 0 || node_id == c->node_id) return 0;
  cluster_lock(c, __LINE__);
  int member = 0;
  for (uint32_t i = 0; i < c->peer_count && i < LEDGER_MAX_NODES && member == 0; i++)
    member = c->peers[i].node_id == node_id && !c->peers[i].removed ? 1 : 0;
  cluster_unlock(c);
  return member;
}

// Copies the applied configuration under the lock and encodes it afterwards, keeping the lock
// short. Returns the encoded size, or 0 if the configuration is empty, doesn't fit capacity or
// encodes to a different length than announced.
uint32_t cluster_committed_config_encode(ClusterState* c, uint8_t* out, uint32_t capacity) {
  if (c == nullptr || out == nullptr || !c->sync_ready) return 0;
  std::unique_ptr<ClusterConfig> copy(new (std::nothrow) ClusterConfig());
  if (copy == nullptr) return 0;
  cluster_lock(c, __LINE__);
  *copy = c->persisted_config;
  cluster_unlock(c);
  uint32_t size = cluster_config_encoded_size(copy.get());
  if (copy->member_count == 0 || size == 0 || size > capacity) return 0;
  return cluster_config_encode(copy.get(), out, capacity) == int(size) ? size : 0;
}

// The tag's byte in the 448-byte member entry, beside the topology priority (the codec reads the same byte).
constexpr uint32_t MEMBER_EVICTED_VOTER_AT = 436;
// The setter below writes at this offset without a run-time check, so the bound is proved at
// compile time.
static_assert(MEMBER_EVICTED_VOTER_AT < CLUSTER_MEMBER_SIZE);

// Non-zero values are stored as 1, so 255 and 1 encode identically.
void cluster_member_set_evicted_voter(ClusterMember* member, uint8_t evicted) {
  if (member != nullptr) member->bytes[MEMBER_EVICTED_VOTER_AT] = evicted != 0 ? 1 : 0;
}
