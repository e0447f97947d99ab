// Elections: pre-vote rounds, candidacy and the election thread.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <unistd.h>

#include "foundation/ledger_watchdog.h"

// TODO(placeholder): elections land here.
void* cluster_election_thread(void* arg) {
  ClusterState* cluster = static_cast<ClusterState*>(arg);
  int slot = ledger_watchdog_register("cluster_election");
  while (!cluster->cluster_stopping.load()) {
    ledger_watchdog_tick(slot);
    usleep(10000);
  }
  ledger_watchdog_unregister(slot);
  return nullptr;
}
int cluster_pre_vote_begin(ClusterState*, uint64_t*, uint64_t*) { return 0; }
int cluster_pre_vote_conclude_locked(ClusterState*, uint64_t) { return 0; }
void cluster_start_election(ClusterState*) {}
int cluster_start_election_begin(ClusterState*, uint64_t*, uint64_t*) { return 0; }
int cluster_election_conclude_locked(ClusterState*, uint64_t) { return 0; }
int cluster_election_satisfies_quorum_locked(ClusterState*, const uint8_t*) { return 0; }
void schedule_new_election_deadline(ClusterState* c, uint64_t from_ms) {
  c->election_deadline_ms.store(from_ms + c->raft_election_min_ms);
}
int cluster_disk_holds_candidacy(ClusterState*, uint64_t) { return 0; }
void cluster_election_round_clear_locked(ClusterState*) {}
void cluster_on_leader_elected(ClusterState*, uint32_t) {}
void cluster_handle_pre_vote_response(ClusterState*, const uint8_t*) {}
void cluster_handle_vote_response(ClusterState*, const uint8_t*) {}
void cluster_set_disk_guard(ClusterState*, DiskGuard*) {}
int cluster_sim_pre_vote_begin(ClusterState*) { return 0; }
int cluster_sim_pre_vote_settled(ClusterState*) { return 0; }
int cluster_sim_pre_vote_conclude(ClusterState*) { return 0; }
int cluster_sim_start_election_begin(ClusterState*) { return 0; }
int cluster_sim_election_conclude(ClusterState*) { return 0; }
uint64_t cluster_sim_arm_election_timer(ClusterState*) { return 0; }
void cluster_sim_rearm_boot_fence(ClusterState*) {}
void cluster_metrics_fill_elections(ClusterState*, ClusterMetrics*) {}
