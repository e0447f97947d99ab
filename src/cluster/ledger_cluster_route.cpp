// Request routing and read-your-writes waits: where a request may run (here, forwarded to the leader, or refused
// with a reason) and the bounded waits until a client's sequence is applied on this node.
// Invariant: no wait outlasts its bound on the cluster clock, nor the same bound in real time while a virtual clock
// stands still; an event-loop thread spends about 100 ms per dispatch in these waits at most, and only while fewer
// than its listener's limit of event threads wait. Callers: the client API server before it executes a request;
// its event-loop threads bind themselves once and reset their allowance before each connection's dispatch.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr uint64_t UNKNOWN_GRACE_DEFAULT_MS = 200;  // with no heartbeat period configured
constexpr uint64_t UNKNOWN_GRACE_MIN_MS = 100;
constexpr uint64_t UNKNOWN_GRACE_MAX_MS = 1000;
constexpr uint64_t UNKNOWN_POLL_MS = 10;         // an unknown sequence is looked for again this often
constexpr uint64_t WAIT_SLICE_MS = 20;           // a known one re-reads the clock and the stop flag this often
constexpr uint64_t DISPATCH_ALLOWANCE_MS = 100;  // waiting one dispatch may spend before later reads are refused
// A virtual clock that stands still (tests, simulations) holds a waiter at most this long in real time.
constexpr uint64_t BACKSTOP_FACTOR = 4;
constexpr uint64_t BACKSTOP_EXTRA_MS = 100;

// The event-loop thread's share of the waits: unset (no limit) on threads that never bound themselves.
struct ReadWaitBinding {
  std::atomic<uint32_t>* shared_waits;
  uint32_t limit;
  bool allowance_used;  // this dispatch's later waits are refused at once
  uint64_t waited_ms;   // waited so far in this dispatch
};
thread_local ReadWaitBinding tl_read_wait{};  // per thread by design: one binding per event-loop thread

uint64_t real_ms() { return ledger_mono_ns() / 1000000; }

bool leads(const ClusterState* c) { return c->role.load() == RAFT_ROLE_LEADER; }
bool stopping(const ClusterState* c) { return c->cluster_stopping.load() != 0; }
uint64_t applied(const ClusterState* c) { return c->apply_index.load(); }

// A bound on the cluster clock, backed by a looser one in real time so that a virtual clock nobody drives cannot
// hold a waiter for ever (on the monotonic clock the first always ends the wait).
struct WaitBound {
  uint64_t start_ms, start_real_ms, timeout_ms;
  explicit WaitBound(uint64_t timeout) : start_ms(ledger_now_ms()), start_real_ms(real_ms()), timeout_ms(timeout) {}
  uint64_t elapsed() const {
    uint64_t now = ledger_now_ms();
    return now > start_ms ? now - start_ms : 0;
  }
  bool over(uint64_t elapsed_ms) const {
    return elapsed_ms >= timeout_ms || real_ms() - start_real_ms >= BACKSTOP_FACTOR * timeout_ms + BACKSTOP_EXTRA_MS;
  }
};

// Sleeps on the apply condition until the applied seq may have moved or up to ms; returns at once when seq is
// already applied (checked under the mutex the apply broadcast takes, so no advance is missed).
void apply_wait(ClusterState* c, uint64_t seq, uint64_t ms) {
  if (ms == 0) return;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  uint64_t ns = uint64_t(deadline.tv_nsec) + (ms % 1000) * 1000000;
  deadline.tv_sec += time_t(ms / 1000 + ns / 1000000000);
  deadline.tv_nsec = long(ns % 1000000000);
  pthread_mutex_lock(&c->repl_mutex);
  if (applied(c) < seq && !stopping(c))
    (void)cluster_cond_timedwait_cancel_safe(&c->repl_cond, &c->repl_mutex, &deadline);
  pthread_mutex_unlock(&c->repl_mutex);
}

uint64_t unknown_grace_ms(const ClusterState* c) {
  if (c->raft_heartbeat_ms == 0) return UNKNOWN_GRACE_DEFAULT_MS;
  return std::clamp<uint64_t>(4 * uint64_t(c->raft_heartbeat_ms), UNKNOWN_GRACE_MIN_MS, UNKNOWN_GRACE_MAX_MS);
}

int fail_wait(ClusterState* c, int result) {
  c->read_catchup_timeouts_total.fetch_add(1);
  return result;
}

// The read-your-writes wait with a literal bound (0: only what is applied already counts).
int wait_for_client_seq(ClusterState* c, uint64_t seq, uint64_t timeout_ms) {
  if (c == nullptr || seq == 0 || applied(c) >= seq) return 0;
  WaitBound wait(timeout_ms);
  if (leads(c)) {
    // Committed but not applied yet: only the apply is missing. A leader knows every batch that exists, so one it
    // does not know will never come.
    if (c->commit_index.load() >= seq) return cluster_wait_for_seq(c, seq, uint32_t(timeout_ms));
    if (cluster_read_seq_known(c, seq) == 0) return fail_wait(c, -3);
  }
  ReadWaitBinding& bind = tl_read_wait;
  bool bound = bind.shared_waits != nullptr;
  if (bound) {
    if (bind.allowance_used) return fail_wait(c, -2);
    if (bind.shared_waits->fetch_add(1) >= bind.limit) {
      bind.shared_waits->fetch_sub(1);
      return fail_wait(c, -2);
    }
  }
  uint64_t unknown_bound_ms = std::min(unknown_grace_ms(c), timeout_ms);
  bool known = false;
  int result;
  for (;;) {
    if (applied(c) >= seq) {
      result = 0;
      break;
    }
    uint64_t elapsed = wait.elapsed();
    if (stopping(c) || wait.over(elapsed)) {
      result = -1;
      break;
    }
    uint64_t left = timeout_ms - elapsed;
    if (!known) known = cluster_read_seq_known(c, seq) != 0;
    if (!known) {
      if (elapsed >= unknown_bound_ms) {
        result = -3;
        break;
      }
      apply_wait(c, seq, std::min({UNKNOWN_POLL_MS, left, unknown_bound_ms - elapsed}));
      continue;
    }
    apply_wait(c, seq, std::min(WAIT_SLICE_MS, left));
  }
  if (bound) {
    bind.shared_waits->fetch_sub(1);
    bind.waited_ms += wait.elapsed();
    if (bind.waited_ms < DISPATCH_ALLOWANCE_MS && result == 0) return 0;
    bind.allowance_used = true;
  }
  return result == 0 ? 0 : fail_wait(c, result);
}

ClusterRoute route_of_wait(int wait_result) {
  switch (wait_result) {
    case 0:
      return CLUSTER_ROUTE_READ_HERE;
    case -2:
      return CLUSTER_ROUTE_RYW_FULL;
    case -3:
      return CLUSTER_ROUTE_SEQ_UNKNOWN;
    default:
      return CLUSTER_ROUTE_READ_QUORUM_DOWN;
  }
}

// The verdicts that do not depend on the read's kind: no cluster, the raft-meta fault, writes. True when decided.
bool route_settled(ClusterState* c, int write, ClusterRoute* out) {
  if (cluster_has_peers(c) == 0) {
    *out = write ? CLUSTER_ROUTE_WRITE_HERE : CLUSTER_ROUTE_READ_HERE;
    return true;
  }
  // A node that could not persist its term neither leads nor vouches for its reads until restart.
  if (c->raft_meta_fault.load() != 0) {
    *out = write ? CLUSTER_ROUTE_FORWARD : CLUSTER_ROUTE_READ_QUORUM_DOWN;
    return true;
  }
  if (write) {
    *out = leads(c) ? CLUSTER_ROUTE_WRITE_HERE : CLUSTER_ROUTE_FORWARD;
    return true;
  }
  return false;
}

// A linearizable read on the leader: leadership confirmed by a read index that is applied here, then the client's
// own sequence within what is left of the catch-up bound.
ClusterRoute route_read_index(ClusterState* c, uint64_t seq) {
  uint64_t confirmed = 0;
  uint32_t index_timeout_ms = c->cluster_read_index_timeout_ms != 0 ? c->cluster_read_index_timeout_ms : 200;
  if (cluster_read_index_confirm(c, index_timeout_ms, &confirmed) != 0) return CLUSTER_ROUTE_READ_QUORUM_DOWN;
  uint64_t confirmed_ms = ledger_now_ms();
  uint64_t catchup_ms = c->read_catchup_timeout_ms;
  if (confirmed != 0 && applied(c) < confirmed && cluster_wait_for_seq(c, confirmed, uint32_t(catchup_ms)) != 0)
    return CLUSTER_ROUTE_READ_QUORUM_DOWN;
  if (confirmed >= seq) return CLUSTER_ROUTE_READ_HERE;
  uint64_t now = ledger_now_ms();
  uint64_t spent = now > confirmed_ms ? now - confirmed_ms : 0;
  return route_of_wait(wait_for_client_seq(c, seq, spent < catchup_ms ? catchup_ms - spent : 0));
}

// A read on the leader without a read index: the client's sequence applied, then the read lease.
ClusterRoute route_lease_read(ClusterState* c, uint64_t seq) {
  if (seq > 0 && applied(c) < seq) {
    ClusterRoute r = route_of_wait(wait_for_client_seq(c, seq, c->read_catchup_timeout_ms));
    if (r != CLUSTER_ROUTE_READ_HERE) return r;
  }
  if (cluster_has_peers(c) == 0 || (leads(c) && cluster_has_read_quorum(c) == 1)) return CLUSTER_ROUTE_READ_HERE;
  return CLUSTER_ROUTE_READ_QUORUM_DOWN;
}

ClusterRoute route_leader_read(ClusterState* c, uint64_t seq, bool linearizable) {
  return linearizable ? route_read_index(c, seq) : route_lease_read(c, seq);
}

}  // namespace

int cluster_route(ClusterState* cluster, int write, uint64_t routing_key) {
  return cluster_route_with_flags(cluster, write, routing_key, 0);
}

ClusterRoute cluster_route_with_flags(ClusterState* cluster, int write, uint64_t routing_key, uint32_t read_flags) {
  ClusterRoute settled;
  if (route_settled(cluster, write, &settled)) return settled;
  ClusterState* c = cluster;
  uint64_t seq = routing_key;
  if (!leads(c)) {
    if ((read_flags & CLUSTER_READ_FOLLOWER_OK) == 0) return CLUSTER_ROUTE_READ_LEADER_ONLY;
    // Only a node that turned leader since, and holds the lease, may serve the read after all.
    if (!leads(c) || cluster_has_read_quorum(c) != 1) return CLUSTER_ROUTE_READ_LEADER_ONLY;
    if (seq == 0 || applied(c) >= seq) return CLUSTER_ROUTE_READ_HERE;
    int w = wait_for_client_seq(c, seq, c->read_catchup_timeout_ms);
    if (w == -2) return CLUSTER_ROUTE_RYW_FULL;
    return w == 0 ? CLUSTER_ROUTE_READ_HERE : CLUSTER_ROUTE_READ_LEADER_ONLY;
  }
  bool linearizable = c->linearizable_reads != 0 || (read_flags & CLUSTER_READ_LINEARIZABLE) != 0;
  return route_leader_read(c, seq, linearizable);
}

int cluster_wait_for_seq(ClusterState* cluster, uint64_t seq, uint32_t timeout_ms) {
  if (cluster == nullptr || applied(cluster) >= seq) return 0;
  WaitBound wait(timeout_ms);
  for (;;) {
    if (applied(cluster) >= seq) return 0;
    uint64_t elapsed = wait.elapsed();
    if (stopping(cluster) || wait.over(elapsed)) return fail_wait(cluster, -1);
    apply_wait(cluster, seq, std::min<uint64_t>(WAIT_SLICE_MS, timeout_ms - elapsed));
  }
}

int cluster_wait_for_client_seq(ClusterState* cluster, uint64_t min_batch_seq, uint32_t wait_limit) {
  uint64_t timeout_ms = wait_limit;
  if (timeout_ms == 0 && cluster != nullptr) timeout_ms = cluster->read_catchup_timeout_ms;
  return wait_for_client_seq(cluster, min_batch_seq, timeout_ms);
}

int cluster_read_seq_known(ClusterState* cluster, uint64_t seq) {
  ClusterState* c = cluster;
  if (c == nullptr) return 0;
  if (seq <= applied(c) || seq <= c->commit_index.load() || seq <= cluster_snapshot_base(c)) return 1;
  WalState* wal = c->wal;
  uint32_t lanes = wal != nullptr ? wal_lane_count(wal) : 1;
  if (lanes > 1) {
    // Lane seqs are no global positions: the engine's next global seq says what was handed out.
    uint64_t next = c->engine_hooks.next_global_batch_seq != nullptr
                        ? c->engine_hooks.next_global_batch_seq(c->engine_hooks.ctx)
                        : 0;
    if (seq < next) return 1;
  } else {
    if (seq <= c->lane_commit[0].load() || seq <= c->lane_committed_hw[0].load()) return 1;
    if (wal != nullptr && seq <= wal_lane_last_written_seq(wal, 0)) return 1;
  }
  // A follower may hold entries it has not applied or seen committed yet; the leader's own log is covered above.
  if (!leads(c)) {
    uint64_t fresh = 0;
    cluster_local_log_freshness(c, &fresh, nullptr, 0);
    if (seq <= fresh) return 1;
  }
  return 0;
}

void cluster_read_wait_bind_thread(std::atomic<uint32_t>* shared_waits, uint32_t limit) {
  tl_read_wait = ReadWaitBinding{shared_waits, limit, false, 0};
}

void cluster_read_wait_dispatch_begin(void) {
  tl_read_wait.allowance_used = false;
  tl_read_wait.waited_ms = 0;
}

void cluster_metrics_fill_route(ClusterState* cluster, ClusterMetrics* out) {
  out->read_catchup_timeouts_total = cluster->read_catchup_timeouts_total.load();
}
