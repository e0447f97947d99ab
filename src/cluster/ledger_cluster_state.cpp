// The cluster state's lifecycle: the record, cluster_init from the configuration (identity, paths, timing, the term
// and vote file, the peer table, the membership), start, stop and shutdown, and the cancel-safe condition waits.
// Invariant: a node without peers leads itself at term 1 from the first instant and starts no thread but the
// commit record's writer; every failure of the init names itself in a log line before it answers -1, and the
// engine open then fails.
// Callers: the engine open (cluster_init), start and shutdown.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "net/ledger_tls.h"
#include "wal/wal.h"

namespace {

// Upper limit on the fence span taken from the term file. init_raft_meta clamps to it, so a stored
// span of 90000 counts as 60000 and a very large value on disk cannot stretch the start-up fence
// by itself.
constexpr uint64_t FENCE_SPAN_CAP_MS = 60000;
// Serves as both the limit and the fallback for the proxy worker count in copy_settings.
constexpr uint32_t PROXY_WORKERS_MAX = 256;

// Step 4: the timing, timeouts and transport settings, copied once.
void copy_settings(ClusterState* c, const NodeConfig* cfg, uint64_t now) {
  // Plain copies. This must run before init_raft_meta, which reads raft_heartbeat_ms and
  // cluster_clock_skew_max_ms from the state and not from cfg.
  c->raft_election_min_ms = cfg->raft_election_min_ms;
  c->raft_election_max_ms = cfg->raft_election_max_ms;
  c->raft_heartbeat_ms = cfg->raft_heartbeat_ms;
  c->raft_append_timeout_ms = cfg->raft_append_timeout_ms;
  c->raft_ae_pipeline_depth = cfg->raft_ae_pipeline_depth;
  c->raft_ae_max_payload_bytes = cfg->raft_ae_max_payload_bytes;
  c->raft_startup_election_grace_ms = cfg->raft_startup_election_grace_ms;
  // The random generator is still 0 here, so the first deadline is the shortest election timeout.
  c->election_deadline_ms.store(now + c->raft_election_min_ms);
  // Zero stands for no grace period. Adding a zero setting to now would instead store a moment
  // that looks like a real deadline.
  c->startup_grace_until_ms = c->raft_startup_election_grace_ms != 0 ? now + c->raft_startup_election_grace_ms : 0;
  c->cluster_clock_skew_max_ms = cfg->cluster_clock_skew_max_ms;
  c->quorum_ack_timeout_ms = cfg->quorum_ack_timeout_ms;
  c->repl_connect_timeout_ms = cfg->repl_connect_timeout_ms;
  // A zero I/O timeout means unset, so the connect timeout stands in for it.
  c->peer_rpc_io_timeout_ms =
      cfg->peer_rpc_io_timeout_ms != 0 ? cfg->peer_rpc_io_timeout_ms : cfg->repl_connect_timeout_ms;
  c->repl_reconnect_ms = cfg->repl_reconnect_ms;
  c->follower_lag_alert_ms = cfg->follower_lag_alert_ms;
  c->follower_evict_ms = cfg->follower_evict_ms;
  c->read_catchup_timeout_ms = cfg->read_catchup_timeout_ms;
  // A zero setting is replaced by 200 ms here, so code that reads the state does not see 0 for
  // this timeout.
  c->cluster_read_index_timeout_ms = cfg->cluster_read_index_timeout_ms != 0 ? cfg->cluster_read_index_timeout_ms : 200;
  c->linearizable_reads = cfg->cluster_linearizable_reads;
  // Mode "off" is folded into the number: the state holds 0 whatever write_latency_slo_ms says,
  // and the mode itself need not be looked at again.
  c->write_slo_ms = strcmp(cfg->write_slo_mode, "off") == 0 ? 0 : cfg->write_latency_slo_ms;
  c->network_tls_enabled = cfg->network_tls_enabled;
  c->network_mtls_required = cfg->network_mtls_required;
  snprintf(c->tls_cert_file, sizeof(c->tls_cert_file), "%s", cfg->network_tls_cert_file);
  snprintf(c->tls_key_file, sizeof(c->tls_key_file), "%s", cfg->network_tls_key_file);
  snprintf(c->tls_ca_file, sizeof(c->tls_ca_file), "%s", cfg->network_tls_ca_file);
  c->proxy_forward_timeout_ms = cfg->proxy_forward_timeout_ms;
  // Values outside 1..256 become 256, not the nearest bound: 8 stays 8, while 0 and 300 both give
  // 256.
  c->proxy_worker_count = cfg->proxy_worker_count >= 1 && cfg->proxy_worker_count <= PROXY_WORKERS_MAX
                              ? cfg->proxy_worker_count
                              : PROXY_WORKERS_MAX;
  cluster_proxy_copy_settings(c, cfg);
}

// Step 6: the term and vote on disk, and the fence they promise.
int init_raft_meta(ClusterState* c, uint64_t now) {
  uint64_t term = 0, span = 0;
  uint32_t vote = 0;
  // The result has three cases: negative fails the init, 0 means the term, vote and span were
  // read, and a positive value leaves the role and term that cluster_init chose. A lone node then
  // writes its first term, while a node with peers writes nothing and stays at term 0.
  int rc = cluster_load_raft_state_ex(c, &term, &vote, &span);
  if (rc < 0) return -1;
  if (rc == 0) {
    // This replaces the provisional term from cluster_init, so a lone node that finds term 7 on
    // disk goes on at 7 and not at 1.
    c->current_term.store(term);
    c->voted_for = vote;
    c->vote_fence_span_ms = span;
  } else if (c->peer_count == 0) {
    // A node alone persists its first term like any other term it acts on.
    if (cluster_persist_raft_state(c, 1, 0) != 0) {
      ledger_log_message(LOG_LEVEL_FATAL, "cluster", "raft_meta_write_failed", "[cluster] FATAL: cannot write %s: %s\n",
                         c->raft_meta_path, strerror(errno));
      return -1;
    }
  }
  uint64_t capped = c->vote_fence_span_ms < FENCE_SPAN_CAP_MS ? c->vote_fence_span_ms : FENCE_SPAN_CAP_MS;
  // The largest span seen is only raised here; a shorter one from the file leaves it alone.
  if (capped > c->fence_span_seen_ms) c->fence_span_seen_ms = capped;
  uint64_t floor = cluster_heartbeat_pair_ms(c->raft_heartbeat_ms) + c->cluster_clock_skew_max_ms;
  // The fence lasts for the longer of the two spans. With a floor of 700 ms, a stored span of 5000
  // fences until now + 5000, and a stored span of 200 until now + 700.
  c->fence_until_ms.store(now + (capped > floor ? capped : floor));
  return 0;
}

// Step 7: one entry per configured peer_<n>, in ascending n.
void init_peer_table(ClusterState* c, const NodeConfig* cfg, uint64_t now) {
  // Ids start at 1, since 0 stands for no leader in leader_id. The table is filled densely, so a
  // peer's index is not its id: on node 2 with peers 1 and 3, peers[0] holds id 1 and peers[1]
  // holds id 3. Use cluster_peer_index_locked to go from an id to an index.
  for (uint32_t n = 1; n < LEDGER_CONFIG_PEER_SLOTS && n < LEDGER_MAX_NODES; n++) {
    if (n == c->node_id || cfg->peer_addr[n][0] == 0) continue;
    const char* addr = cfg->peer_addr[n];
    // The last colon splits host from port, so "db1:9000" gives a host length of 3. Without a
    // colon the whole text is the host.
    const char* colon = strrchr(addr, ':');
    size_t host_len = colon != nullptr ? size_t(colon - addr) : strlen(addr);
    // A skipped entry takes no slot and does not add to peer_count, the number cluster_init reads
    // to decide whether this node is alone. An address such as ":9000" has length 0 and is skipped
    // here.
    if (host_len == 0 || host_len > CLUSTER_ADDR_BYTES - 1) continue;  // 1..63 characters
    char host[CLUSTER_ADDR_BYTES];
    snprintf(host, sizeof(host), "%.*s", int(host_len), addr);
    ClusterPeer* p = &c->peers[c->peer_count++];
    p->node_id = n;
    snprintf(p->client_addr, sizeof(p->client_addr), "%s", addr);
    // An explicit fabric address wins. Otherwise it is built from the peer's host and this node's
    // own fabric_port, which assumes that the peer listens on the same port number. The heartbeat
    // and query addresses below follow the same rule.
    if (cfg->peer_fabric[n][0] != 0) {
      snprintf(p->fabric_addr, sizeof(p->fabric_addr), "%s", cfg->peer_fabric[n]);
    } else {
      cluster_derive_addr(p->fabric_addr, host, cfg->fabric_port, LOG_LEVEL_WARN);
    }
    if (cfg->peer_heartbeat[n][0] != 0) {
      snprintf(p->heartbeat_addr, sizeof(p->heartbeat_addr), "%s", cfg->peer_heartbeat[n]);
    } else {
      cluster_derive_addr(p->heartbeat_addr, host, cfg->heartbeat_port, LOG_LEVEL_WARN);
    }
    if (cfg->peer_query[n][0] != 0) {
      snprintf(p->query_addr, sizeof(p->query_addr), "%s", cfg->peer_query[n]);
    } else {
      cluster_derive_addr(p->query_addr, host, cfg->query_port, LOG_LEVEL_WARN);
    }
    // The lookup can block on name resolution while the init runs. A peer whose name does not
    // resolve stays in the table; it just gets no last_heard_ms from this start.
    if (cluster_peer_resolve_heartbeat(p)) p->last_heard_ms = now;
    p->role = cfg->peer_role[n] == 0 ? CLUSTER_ROLE_VOTER : CLUSTER_ROLE_LEARNER;
    // Log indexes are counted from 1 here, so each lane starts at the first entry.
    for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++)
      p->next_index[lane] = 1;
  }
}

// Step 8: the election jitter's generator, from the kernel or else from the clock, the pid and the node id.
uint64_t seed_rng(uint32_t node_id) {
  uint64_t x = 0;
  // GRND_NONBLOCK makes the call fail rather than wait when the kernel's random source is not
  // ready early in boot. A short read also counts as failure, and the fallback then overwrites x
  // completely.
  if (getrandom(&x, sizeof(x), GRND_NONBLOCK) != ssize_t(sizeof(x))) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The pid and node id are mixed in so that nodes started at the same clock reading, or several
    // on one host, still differ.
    x = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ node_id ^ (uint64_t(getpid()) * 65536u);
  }
  // These steps spread small input differences over all 64 bits. Each step can be undone, so two
  // different inputs cannot end in the same value, and seeds that differ only in the node id stay
  // distinct.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  // Zero is kept out because a zero state means not yet seeded, as copy_settings relies on. The
  // replacement cannot be zero either: node_id has 32 bits and cannot cancel the upper half of the
  // constant.
  return x != 0 ? x : (uint64_t(node_id) ^ 0xA5A5A5A5A5A5A5A5ULL);
}

// The bootstrap configuration: this node first, then each configured peer, at most 32 members.
void build_bootstrap(const ClusterState* c, const NodeConfig* cfg, ClusterConfig* out) {
  // Appends at member_count, so out must arrive empty for this node to be member 0.
  ClusterMember* self = &out->members[out->member_count++];
  cluster_member_set_identity(self, c->node_id, cfg->node_role == 0 ? CLUSTER_ROLE_VOTER : CLUSTER_ROLE_LEARNER);
  cluster_member_set_text(self, CLUSTER_MEMBER_CLIENT_ADDR, cfg->node_addr);
  char host[CLUSTER_ADDR_BYTES] = {};
  const char* colon = strrchr(cfg->node_addr, ':');
  snprintf(host, sizeof(host), "%.*s", int(colon != nullptr ? colon - cfg->node_addr : 0), cfg->node_addr);
  // Large enough for a host of 63 characters, the colon, a port of five digits and the terminator,
  // 70 bytes in all.
  char addr[CLUSTER_ADDR_BYTES + 8];  // the member's field cuts it to what fits
  snprintf(addr, sizeof(addr), "%s:%u", host, unsigned(cfg->fabric_port));
  cluster_member_set_text(self, CLUSTER_MEMBER_FABRIC_ADDR, addr);
  snprintf(addr, sizeof(addr), "%s:%u", host, unsigned(cfg->heartbeat_port));
  cluster_member_set_text(self, CLUSTER_MEMBER_HEARTBEAT_ADDR, addr);
  snprintf(addr, sizeof(addr), "%s:%u", host, unsigned(cfg->query_port));
  cluster_member_set_text(self, CLUSTER_MEMBER_QUERY_ADDR, addr);
  // Topology labels are set for this node only, because the configuration describes its own
  // placement; the loop below leaves those of the peers unset.
  cluster_member_set_text(self, CLUSTER_MEMBER_TOPOLOGY_REGION, cfg->topology_region);
  cluster_member_set_text(self, CLUSTER_MEMBER_TOPOLOGY_ZONE, cfg->topology_zone);
  cluster_member_set_text(self, CLUSTER_MEMBER_TOPOLOGY_DOMAIN, cfg->topology_domain);
  cluster_member_set_text(self, CLUSTER_MEMBER_TOPOLOGY_GROUP, cfg->topology_group);
  cluster_member_set_topology_priority(self, cfg->topology_priority);
  // The member limit is checked along with the peer count, so surplus peers are left out and the
  // array is not overrun.
  for (uint32_t i = 0; i < c->peer_count && out->member_count < CLUSTER_MAX_MEMBERS; i++) {
    const ClusterPeer* p = &c->peers[i];
    ClusterMember* m = &out->members[out->member_count++];
    cluster_member_set_identity(m, p->node_id, p->role);
    cluster_member_set_text(m, CLUSTER_MEMBER_CLIENT_ADDR, p->client_addr);
    cluster_member_set_text(m, CLUSTER_MEMBER_FABRIC_ADDR, p->fabric_addr);
    cluster_member_set_text(m, CLUSTER_MEMBER_HEARTBEAT_ADDR, p->heartbeat_addr);
    cluster_member_set_text(m, CLUSTER_MEMBER_QUERY_ADDR, p->query_addr);
  }
}

// Step 9: the applied membership, read back or bootstrapped; 0, or -1 when a corrupt file must refuse the start.
int init_membership(ClusterState* c, const NodeConfig* cfg) {
  // Held on the heap by an owner that frees it on each return path. The nothrow form turns a
  // failed allocation into -1 instead of an exception.
  std::unique_ptr<ClusterConfig> loaded(new (std::nothrow) ClusterConfig());
  if (loaded == nullptr) return -1;
  // The result picks the path: 0 uses the file, 1 writes a bootstrap, and any other value is
  // treated as an unreadable file.
  int rc = cluster_config_read(cfg->data_dir, loaded.get());
  if (rc == 0) {
    // The stored membership is adopted before it is compared with the static configuration. The
    // checks that follow only warn, so on a mismatch the file wins.
    c->persisted_config = *loaded;
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "cluster_config_loaded",
                       "[cluster] cluster_config loaded — seq=%llu term=%llu members=%u\n",
                       (unsigned long long)loaded->seq, (unsigned long long)loaded->term, loaded->member_count);
    uint32_t total = c->peer_count + 1;
    if (loaded->member_count != total) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "cluster_config_mismatch",
                         "[cluster] cluster_config member_count=%u disagrees with static cfg total=%u\n",
                         loaded->member_count, total);
    }
    // Comparing ids catches what the count cannot. With node 1, static peers 2 and 3 and a stored
    // set of 1, 2, 4, both totals are 3, yet id 4 is a stranger and matched_peers reads 1/2.
    uint32_t saw_self = 0, matched = 0;
    bool stranger = false;
    for (uint32_t i = 0; i < loaded->member_count; i++) {
      uint32_t id = cluster_member_node_id(&loaded->members[i]);
      if (id == c->node_id) {
        saw_self = 1;
      } else if (cluster_peer_index_locked(c, id) >= 0) {
        matched++;
      } else {
        stranger = true;
      }
    }
    if (stranger || saw_self == 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "cluster_config_mismatch",
                         "[cluster] cluster_config node-id set disagrees with static cfg (saw_self=%u "
                         "matched_peers=%u/%u)\n",
                         saw_self, matched, c->peer_count);
    }
    return 0;
  }
  if (rc == 1) {
    std::unique_ptr<ClusterConfig> boot(new (std::nothrow) ClusterConfig());
    if (boot == nullptr) return -1;
    build_bootstrap(c, cfg, boot.get());
    if (cluster_config_write(cfg->data_dir, boot.get()) == 0) {
      // Adopted only after the write succeeded, so persisted_config does not claim a membership
      // that is not on disk. A failed write is logged and the init goes on.
      c->persisted_config = *boot;
      ledger_log_message(LOG_LEVEL_INFO, "cluster", "cluster_config_bootstrap",
                         "[cluster] cluster_config bootstrap written — members=%u\n", boot->member_count);
    } else {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "cluster_config_bootstrap_failed",
                         "[cluster] cluster_config bootstrap write failed for data_dir=%s\n", cfg->data_dir);
    }
    return 0;
  }
  // The operator's setting decides between refusing the start and going on without a stored
  // membership; in the second case persisted_config is not touched here.
  if (cfg->cluster_config_fail_closed_on_corruption) {
    ledger_log_message(LOG_LEVEL_FATAL, "cluster", "cluster_config_read_failed_fatal",
                       "[cluster] cluster_config_read failed for data_dir=%s (corrupt or unsupported); "
                       "cluster_config_fail_closed_on_corruption=true → refusing to start. Repair or restore "
                       "cluster_config.dat from backup.\n",
                       cfg->data_dir);
    return -1;
  }
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "cluster_config_read_failed",
                     "[cluster] cluster_config_read failed for data_dir=%s (corrupt or unsupported) — falling back to "
                     "static cfg for quorum (set cluster_config_fail_closed_on_corruption=true to refuse boot "
                     "instead)\n",
                     cfg->data_dir);
  return 0;
}

// Step 10: the placement findings of the applied configuration, logged (they refuse nothing here).
void check_topology(const ClusterState* c, const NodeConfig* cfg) {
  if (!cfg->topology_awareness) return;
  TopologyPolicy policy = TOPOLOGY_POLICY_NONE;
  // An empty policy name is not an error: the validation then runs with TOPOLOGY_POLICY_NONE. An
  // unknown name ends the check before any validation.
  if (cfg->topology_policy[0] != 0 && cluster_config_topology_policy_from_str(cfg->topology_policy, &policy) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_policy_unknown",
                       "[cluster] topology_policy '%s' is not a policy this build knows; no placement check runs\n",
                       cfg->topology_policy);
    return;
  }
  TopologyIssue issues[16];
  uint32_t count = 0;
  cluster_config_topology_validate(&c->persisted_config, policy, issues, 16, &count);
  // Bounded by the array as well as by count, so a count above the 16 slots cannot lead to a read
  // past the end.
  for (uint32_t i = 0; i < count && i < 16; i++) {
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "topology_finding", "[cluster] topology %s: %s\n",
                       issues[i].severity == TOPOLOGY_SEVERITY_REJECT ? "REJECT" : "WARN", issues[i].message);
  }
}

}  // namespace

// The result is either the whole address or an empty string. A cut address is not kept because it
// could still look valid: ":7100" shortened to ":71" names another port. With a five-digit port, a
// host of 57 characters fits the 64 bytes and one of 58 does not. Taking the array by reference
// keeps sizeof correct.
void cluster_derive_addr(char (&out)[CLUSTER_ADDR_BYTES], const char* host, unsigned port, int level) {
  int n = snprintf(out, sizeof(out), "%s:%u", host, port);
  if (n < 0 || size_t(n) >= sizeof(out)) {
    out[0] = 0;
    ledger_log_message(level, "cluster", "peer_addr_too_long",
                       "[cluster] address %s:%u does not fit %zu bytes; left unset\n", host, port,
                       size_t(CLUSTER_ADDR_BYTES) - 1);
  }
}

// Linear search over the dense table. Callers hold the cluster mutex once threads run; during the
// init no lock is needed. Check for -1 before using the result as an index.
int cluster_peer_index_locked(const ClusterState* cluster, uint32_t node_id) {
  for (uint32_t i = 0; i < cluster->peer_count && i < LEDGER_MAX_NODES; i++)
    if (cluster->peers[i].node_id == node_id) return int(i);
  return -1;
}

// Resolves the peer's heartbeat address for the datagram transport: true when it resolved.
int resolve_heartbeat_addr(const char* addr, uint8_t out[128], uint32_t* out_len) {
  // Cleared before the checks, so a failed call leaves a length of 0 whenever out_len is given.
  // The result is 0 on success and -1 otherwise.
  if (out_len != nullptr) *out_len = 0;
  if (addr == nullptr || out == nullptr || out_len == nullptr) return -1;
  const char* colon = strrchr(addr, ':');
  // Both a port and a host of 1 to 63 characters are required, which also guarantees that the copy
  // below is not cut.
  if (colon == nullptr || colon == addr || colon - addr > 63) return -1;
  char host[CLUSTER_ADDR_BYTES];
  snprintf(host, sizeof(host), "%.*s", int(colon - addr), addr);
  addrinfo hints{};
  // Restricts the lookup to IPv4, so a name with only IPv6 addresses fails here.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, colon + 1, &hints, &found) != 0) return -1;
  int rc = -1;
  // The first entry that fits the 128-byte buffer is taken; setting rc to 0 ends the loop. If none
  // fits, rc stays -1.
  for (addrinfo* a = found; a != nullptr && rc != 0; a = a->ai_next) {
    if (a->ai_addrlen == 0 || a->ai_addrlen > 128) continue;
    memcpy(out, a->ai_addr, a->ai_addrlen);
    *out_len = uint32_t(a->ai_addrlen);
    rc = 0;
  }
  freeaddrinfo(found);
  return rc;
}

bool cluster_peer_resolve_heartbeat(ClusterPeer* p) {
  // Stamped before the lookup and whatever its outcome, so the time also records failed attempts.
  p->resolve_attempt_ms = ledger_now_ms();
  // Resolving into a local buffer keeps the peer's previous address usable when a later lookup
  // fails; the peer is changed only after success.
  uint8_t sa[128];
  uint32_t len = 0;
  if (resolve_heartbeat_addr(p->heartbeat_addr, sa, &len) != 0 || len == 0) return false;
  memcpy(p->heartbeat_sa, sa, len);
  p->heartbeat_sa_len = len;
  return true;
}

ClusterState* cluster_state_alloc(void) {
  ClusterState* c = new (std::nothrow) ClusterState();
  if (c != nullptr) {
    // Descriptor 0 is valid, so an unopened socket must be marked with -1.
    c->udp_fd = -1;
    // The parts are set up here and not in cluster_init, so cluster_state_free can destroy them
    // even when the init failed or did not run.
    cluster_commit_meta_state_init(c);
    cluster_raft_work_state_init(c);
    cluster_commit_state_init(c);
    cluster_replica_state_init(c);
    cluster_proxy_state_init(c);
  }
  return c;
}

void cluster_set_engine_hooks(ClusterState* cluster, const ClusterEngineHooks* hooks) {
  if (cluster == nullptr) return;
  // The struct is copied, so the caller's own need not outlive the call. Passing null clears the
  // hooks.
  cluster->engine_hooks = hooks != nullptr ? *hooks : ClusterEngineHooks{};
}

void cluster_state_free(ClusterState* cluster) {
  if (cluster == nullptr) return;
  // Must come first: it joins the threads that may still use the parts destroyed below.
  cluster_shutdown(cluster);
  cluster_snapshot_state_destroy(cluster);
  cluster_replica_state_destroy(cluster);
  cluster_proxy_state_destroy(cluster);
  cluster_commit_state_destroy(cluster);
  cluster_raft_work_state_destroy(cluster);
  cluster_commit_meta_state_destroy(cluster);
  delete cluster;
}

int cluster_init(ClusterState* c, const NodeConfig* cfg) {
  // A second init is refused while sync_ready is set, since initialising a live mutex again is
  // undefined behaviour. After a failed init the caller still frees the state; sync_ready tells
  // cluster_shutdown whether there are locks to destroy.
  if (c == nullptr || cfg == nullptr || c->sync_ready) return -1;
  // 1. Identity.
  c->node_id = cfg->node_id;
  c->fabric_port = cfg->fabric_port;
  c->heartbeat_port = cfg->heartbeat_port;
  c->query_port = cfg->query_port;
  c->udp_fd = -1;
  if (ledger_config_node_bind_host(cfg->node_addr, c->bind_host, sizeof(c->bind_host)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "node_addr_invalid",
                       "[cluster] node_addr %s: the host must be a dotted IPv4 address or localhost\n", cfg->node_addr);
    return -1;
  }
  // Every file of the state lives under data_dir: without one there is nowhere to keep a term.
  if (cfg->data_dir[0] == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "data_dir_missing",
                       "[cluster] no data_dir: the term and vote file cannot be kept\n");
    return -1;
  }
  // 2. The commit record's path beside the WAL, the move of a copy left in data_dir, and its directory.
  if (cluster_commit_meta_init(c, cfg) != 0) return -1;
  // 3. Paths, role, term, locks, transport.
  int n = snprintf(c->raft_meta_path, sizeof(c->raft_meta_path), "%s/%s", cfg->data_dir, CLUSTER_RAFT_META_FILE);
  // A cut path would name a different file, so it is cleared and the start refused.
  if (n < 0 || size_t(n) >= sizeof(c->raft_meta_path)) {
    c->raft_meta_path[0] = 0;
    ledger_log_message(LOG_LEVEL_FATAL, "cluster", "raft_meta_path_too_long",
                       "[cluster] FATAL: data_dir too long for the %s path\n", CLUSTER_RAFT_META_FILE);
    return -1;
  }
  // The state keeps its own copy, which start_fabric later hands to the TCP transport.
  c->config = *cfg;
  c->dedup_coverage_ok.store(1);
  // An empty setting means TCP. Any text other than "tcp" selects the datagram transport, with its
  // listener and resolver threads.
  c->heartbeat_over_tcp = cfg->heartbeat_transport[0] == 0 || strcmp(cfg->heartbeat_transport, "tcp") == 0 ? 1 : 0;
  pthread_mutex_init(&c->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits on election_cond therefore need deadlines from the monotonic clock. A change of
  // the wall clock then neither fires an election early nor delays it.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->election_cond, &attr);
  pthread_condattr_destroy(&attr);
  // Covers the whole array, not just configured peers, because cluster_shutdown destroys the mutex
  // of each slot.
  for (ClusterPeer& p : c->peers) {
    p.rpc_fd = -1;
    pthread_mutex_init(&p.rpc_mutex, nullptr);
  }
  c->self_resource_ceiling.store(0xFFFFFFFFu);
  // Set once all locks exist. From here on a failing init leaves them to cluster_shutdown, which
  // skips them while the flag is 0.
  c->sync_ready = 1;
  // One reading serves all deadlines of the init, so they share the same starting point.
  uint64_t now = ledger_now_ms();
  // 7 comes first here: whether this node is alone decides its role, its first term and whether it writes one.
  init_peer_table(c, cfg, now);
  bool alone = c->peer_count == 0;
  c->role.store(alone ? RAFT_ROLE_LEADER : RAFT_ROLE_FOLLOWER);
  c->leader_id.store(alone ? c->node_id : 0);
  c->current_term.store(alone ? 1 : 0);
  // 4 and 5. Timing, and the fence until the term file says otherwise.
  copy_settings(c, cfg, now);
  // Provisional, and equal to the floor in init_raft_meta, which replaces it with the same span or
  // a longer one. It needs the skew and heartbeat settings just copied.
  c->fence_until_ms.store(now + c->cluster_clock_skew_max_ms + cluster_heartbeat_pair_ms(c->raft_heartbeat_ms));
  // 6. Term and vote.
  if (init_raft_meta(c, now) != 0) return -1;
  // 8. Election jitter.
  c->election_rng_state = seed_rng(c->node_id);
  // 9 and 10. Membership and its placement.
  if (init_membership(c, cfg) != 0) return -1;
  check_topology(c, cfg);
  // 11. Peers against the membership, and the phase cache.
  // TODO: the per-peer replica slots land with log replication.
  cluster_lock(c, __LINE__);
  // Needs the peer table and persisted_config filled in, so it follows both steps, and it expects
  // the mutex to be held.
  cluster_reconcile_peers_from_config_locked(c);
  cluster_unlock(c);
  // 12. Last, the commit record's writer thread; the stop drains and joins it.
  if (cluster_commit_meta_start(c) != 0) return -1;
  return 0;
}

namespace {

// Starts one named thread; 0, or -1 with the ERROR line. started is set only on success.
int start_thread(pthread_t* handle, uint8_t* started, const char* name, void* (*body)(void*), void* arg) {
  // pthread_create returns its error number directly, so any nonzero result is a failure. The flag
  // then stays 0 and join skips the handle, which holds no thread.
  if (pthread_create(handle, nullptr, body, arg) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "thread_start_failed", "[cluster] cannot start thread %s\n", name);
    return -1;
  }
  // Linux limits a thread name to 15 characters plus the terminator; a longer one would be
  // rejected and the thread left unnamed. "odb-fab-upkeep" has 14.
  pthread_setname_np(*handle, name);
  *started = 1;
  return 0;
}

void join(pthread_t* handle, uint8_t* started) {
  // The flag makes joining repeatable: joining the same thread twice is undefined, and a thread
  // that did not start has no valid handle.
  if (!*started) return;
  pthread_join(*handle, nullptr);
  *started = 0;
}

// TCP mode: the control fabric with every peer registered, started.
int start_fabric(ClusterState* c) {
  char err[256] = {};
  c->fabric = cluster_tcp_init(&c->config, cluster_tcp_on_recv, c, err, sizeof(err));
  if (c->fabric == nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "heartbeat_event", "[heartbeat] TCP init failed: %s", err);
    return -1;
  }
  // Peers are registered before the transport starts. On a failure here or below, c->fabric stays
  // set so that cluster_stop_threads shuts it down.
  for (uint32_t i = 0; i < c->peer_count; i++) {
    if (cluster_tcp_register_peer(c->fabric, c->peers[i].node_id, c->peers[i].heartbeat_addr) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "heartbeat_event", "[heartbeat] TCP register peer %u failed",
                         c->peers[i].node_id);
      return -1;
    }
  }
  if (cluster_tcp_start(c->fabric) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "heartbeat_event", "[heartbeat] TCP start failed");
    return -1;
  }
  return 0;
}

}  // namespace

int cluster_start(ClusterState* c) {
  if (c == nullptr || c->peer_count == 0) return 0;  // a node alone runs no cluster thread
  // The stopping flag remains set after cluster_stop_threads, so a stopped state is refused here
  // and not started again.
  if (!c->sync_ready || c->cluster_stopping.load()) return -1;
  if (c->heartbeat_over_tcp) {
    if (start_fabric(c) != 0) return -1;
  } else {
    // The socket must be open before the listener thread that receives on it begins.
    if (cluster_udp_open(c) != 0) return -1;
    if (start_thread(&c->listener_thread, &c->listener_started, "odb-cluster", cluster_listener_thread, c) != 0)
      return -1;
  }
  // Threads already started stay running until cluster_stop_threads, which the failed start's caller runs.
  if (start_thread(&c->heartbeat_thread, &c->heartbeat_started, "odb-heart", cluster_heartbeat_thread, c) != 0)
    return -1;
  if (start_thread(&c->upkeep_thread, &c->upkeep_started, "odb-fab-upkeep", cluster_fabric_upkeep_thread, c) != 0)
    return -1;
  if (start_thread(&c->lmaint_thread, &c->lmaint_started, "odb-lmaint", cluster_leader_maintenance_thread, c) != 0)
    return -1;
  if (start_thread(&c->election_thread, &c->election_started, "odb-elect", cluster_election_thread, c) != 0) return -1;
  // Only the datagram transport sends to resolved socket addresses, so TCP mode needs no resolver
  // thread.
  if (!c->heartbeat_over_tcp &&
      start_thread(&c->resolver_thread, &c->resolver_started, "odb-peer-rslv", cluster_peer_resolver_thread, c) != 0)
    return -1;
  if (cluster_raft_work_start(c) != 0) return -1;
  if (cluster_replica_workers_start(c, 0, c->peer_count) != 0) return -1;
  if (cluster_hb_commit_start(c) != 0) return -1;
  if (cluster_proxy_threads_start(c) != 0) return -1;
  if (fullsync_driver_start(c) != 0) return -1;
  return 0;
}

void cluster_stop_threads(ClusterState* cluster) {
  // Without sync_ready there is no mutex to take and no thread to join. A repeated call is
  // harmless, as the flags, the fabric pointer and udp_fd are reset along the way.
  if (cluster == nullptr || !cluster->sync_ready) return;
  cluster_lock(cluster, __LINE__);
  // Set and broadcast under the mutex. A thread that tests the flag with the mutex held and then
  // waits cannot slip between the two and miss the wake-up.
  cluster->cluster_stopping.store(1);
  pthread_cond_broadcast(&cluster->election_cond);
  cluster_unlock(cluster);
  // The driver sees the flag within one wait slice; its connections are its own.
  fullsync_driver_stop(cluster);
  if (cluster->udp_fd >= 0) {
    // Shutting the socket down ends the listener's receive; it is closed once the listener is joined.
    shutdown(cluster->udp_fd, SHUT_RDWR);
  }
  // Forwarded writes are answered before the transport they may be waiting on goes.
  cluster_proxy_threads_stop(cluster);
  join(&cluster->election_thread, &cluster->election_started);
  if (cluster->fabric != nullptr) {
    cluster_tcp_shutdown(cluster->fabric);
    // Cleared so that a second stop does not shut the same transport down again.
    cluster->fabric = nullptr;
  }
  join(&cluster->listener_thread, &cluster->listener_started);
  join(&cluster->heartbeat_thread, &cluster->heartbeat_started);
  join(&cluster->upkeep_thread, &cluster->upkeep_started);
  join(&cluster->lmaint_thread, &cluster->lmaint_started);
  join(&cluster->resolver_thread, &cluster->resolver_started);
  if (cluster->udp_fd >= 0) {
    // Closing only after the joins keeps the descriptor number from being reused while a thread
    // could still use it.
    close(cluster->udp_fd);
    cluster->udp_fd = -1;
  }
  cluster_raft_work_stop(cluster);
  cluster_replica_workers_stop(cluster);
  cluster_hb_commit_stop(cluster);
  cluster_commit_meta_stop(cluster);  // after the last pending write
}

void cluster_shutdown(ClusterState* cluster) {
  if (cluster == nullptr) return;
  // All threads must be gone before the windows are freed and the locks destroyed; destroying a
  // mutex in use is undefined.
  cluster_stop_threads(cluster);
  // The replica windows and their request buffers, whether or not the state was ever initialised.
  for (uint32_t i = 0; i < LEDGER_MAX_NODES; i++)
    cluster_ae_pipe_free(cluster, i);
  if (cluster->sync_ready) {
    cluster_lock(cluster, __LINE__);
    // Only the pointer is dropped; the log itself is not closed or freed here.
    cluster->wal = nullptr;
    cluster_unlock(cluster);
    pthread_cond_destroy(&cluster->election_cond);
    pthread_mutex_destroy(&cluster->mutex);
    for (ClusterPeer& p : cluster->peers) {
      if (p.rpc_fd >= 0) {
        // Discarded before the close, while the number still belongs to this connection. After the
        // close the kernel may give the same number to another one.
        ledger_tls_discard_fd(p.rpc_fd);
        close(p.rpc_fd);
      }
      p.rpc_fd = -1;
      pthread_mutex_destroy(&p.rpc_mutex);
    }
    // Makes a second shutdown skip the destroyed locks, which matters because cluster_state_free
    // calls this function again after an explicit shutdown.
    cluster->sync_ready = 0;
  }
}

int cluster_threads_running(ClusterState* cluster) {
  if (cluster == nullptr) return 0;
  // Looks at the six threads started directly by cluster_start. Raft workers, replica workers,
  // proxy threads and the commit record's writer are not counted, so 0 does not mean that nothing
  // runs.
  return cluster->heartbeat_started || cluster->election_started || cluster->lmaint_started ||
                 cluster->upkeep_started || cluster->listener_started || cluster->resolver_started
             ? 1
             : 0;
}

void cluster_set_genesis_mask(ClusterState* cluster, uint32_t mask) {
  if (cluster != nullptr) cluster->genesis_mask.store(mask);
}

uint32_t cluster_get_genesis_mask(ClusterState* cluster) {
  // A null cluster gives 0, which a caller cannot tell apart from an empty mask.
  return cluster != nullptr ? cluster->genesis_mask.load() : 0;
}

int cluster_has_peers(ClusterState* cluster) { return cluster != nullptr && cluster->peer_count != 0 ? 1 : 0; }

// Returns string literals, which the caller must not free. The role is read atomically, so no lock
// is needed, but it may change right after.
const char* cluster_self_role_name(ClusterState* cluster) {
  if (cluster == nullptr) return "unknown";
  switch (cluster->role.load()) {
    case RAFT_ROLE_LEADER:
      return "leader";
    case RAFT_ROLE_FOLLOWER:
      return "follower";
    case RAFT_ROLE_CANDIDATE:
      return "candidate";
    default:
      return "unknown";
  }
}

namespace {
uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// Raises max to value, and stores line with it when this call set the new maximum.
void raise_max(std::atomic<uint64_t>& max, std::atomic<uint32_t>& max_line, uint64_t value, uint32_t line) {
  uint64_t seen = max.load();
  // A failed exchange reloads seen, so the test runs again on the current maximum. With a maximum
  // of 40 and a value of 70, the exchange stores 70; had another thread raised it to 90 first, the
  // loop would end without touching the line. The weak form may also fail for no reason, which the
  // loop absorbs.
  while (value > seen) {
    if (max.compare_exchange_weak(seen, value)) {
      max_line.store(line);
      return;
    }
  }
}
}  // namespace

void cluster_lock(ClusterState* cluster, uint32_t line) {
  uint64_t asked = mono_ns();
  pthread_mutex_lock(&cluster->mutex);
  uint64_t got = mono_ns();
  // Recorded with the mutex already held, as in cluster_unlock, so updates of a maximum and its
  // line do not interleave between threads. The line is the caller's __LINE__ and shows which call
  // waited longest.
  raise_max(cluster->lock_wait_ns_max, cluster->lock_wait_max_line, got - asked, line);
  cluster->lock_acquired_ns = got;
  cluster->lock_line = line;
}

void cluster_unlock(ClusterState* cluster) {
  // Measured before the release: afterwards the next holder may overwrite lock_acquired_ns and
  // lock_line. The line reported is that of the matching cluster_lock call.
  raise_max(cluster->lock_hold_ns_max, cluster->lock_hold_max_line, mono_ns() - cluster->lock_acquired_ns,
            cluster->lock_line);
  pthread_mutex_unlock(&cluster->mutex);
}

namespace {
// Releases the mutex of a wait whose thread is cancelled inside it.
void unlock_on_cancel(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }
}  // namespace

int cluster_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  int rc;
  // The wait is a cancellation point, and a cancelled thread takes the mutex back before its
  // cleanup handlers run. Without this handler it would end while holding the mutex and block
  // everyone else. Push and pop are macros that open and close one block, which is why rc is
  // declared outside.
  pthread_cleanup_push(unlock_on_cancel, mutex);
  // The deadline is an absolute time on the condition's own clock. On a timeout the call returns
  // ETIMEDOUT with the mutex held again.
  rc = pthread_cond_timedwait(cond, mutex, deadline);
  // The 0 removes the handler without running it, so on a normal return the caller still owns the
  // mutex and must release it.
  pthread_cleanup_pop(0);
  return rc;
}

int cluster_cond_wait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  int rc;
  pthread_cleanup_push(unlock_on_cancel, mutex);
  // May return without a signal, so callers test their condition again in a loop.
  rc = pthread_cond_wait(cond, mutex);
  pthread_cleanup_pop(0);
  return rc;
}
