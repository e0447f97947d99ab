// The cluster clock and the least cluster runtime lifecycle.
// TODO: virtual clocks bound per thread land with the consensus work; until then no thread is ever bound.
#include "cluster/ledger_cluster.h"

#include <string.h>
#include <time.h>

int ledger_clock_virtual_wall_now(uint64_t* out_ms) {
  (void)out_ms;
  return 0;
}

uint64_t ledger_now_ms(void) {
  uint64_t virtual_ms = 0;
  if (ledger_clock_virtual_wall_now(&virtual_ms)) return virtual_ms;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000ULL + uint64_t(now.tv_nsec) / 1000000ULL;
}

void cluster_get_metrics(ClusterState* cluster, ClusterMetrics* out) {
  (void)cluster;
  if (out) memset(out, 0, sizeof(*out));
}

int cluster_start(ClusterState* cluster) {
  if (cluster == nullptr) return 0;  // single node: nothing to run
  // TODO: starting elections, peer transport and replication lands with the consensus work.
  return -1;
}

void cluster_stop_threads(ClusterState* cluster) { (void)cluster; }

void cluster_shutdown(ClusterState* cluster) { (void)cluster; }

void cluster_hb_commit_stop(ClusterState* cluster) { (void)cluster; }

const char* cluster_self_role_name(ClusterState* cluster) {
  (void)cluster;
  // TODO: the real role lands with elections; without them no role is known.
  return "unknown";
}
