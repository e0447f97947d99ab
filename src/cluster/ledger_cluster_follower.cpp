// Follower append acceptance, the leader's reply bookkeeping and the post-install AppendEntries trace.
// TODO: placeholder bodies moved here; land with log replication.
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"

#include <string.h>

#include <atomic>
#include <mutex>

void cluster_ae_trace_stage(ClusterState* cluster, uint32_t stage, uint64_t seq) {
  (void)cluster;
  (void)stage;
  (void)seq;
}

void cluster_server_note(ClusterState* cluster, ClusterServerNote note, uint64_t value) {
  (void)cluster;
  (void)note;
  (void)value;
}

namespace {
// Test seam: set only by tests, until the cluster state answers this itself.
std::mutex g_follower_view_mutex;
ClusterFollowerTestView g_follower_view{};
int g_follower_view_set = 0;
int follower_view(ClusterFollowerTestView* out) {
  std::lock_guard<std::mutex> lock(g_follower_view_mutex);
  if (g_follower_view_set) *out = g_follower_view;
  return g_follower_view_set;
}
}  // namespace

void cluster_test_set_follower_view(const ClusterFollowerTestView* view) {
  std::lock_guard<std::mutex> lock(g_follower_view_mutex);
  g_follower_view_set = view != nullptr;
  if (view != nullptr) g_follower_view = *view;
}

int cluster_accept_append(ClusterState*, uint32_t lane, uint32_t, WalState* wal, uint64_t, uint32_t, uint64_t, uint64_t,
                          uint32_t* code, uint64_t* match) {
  ClusterFollowerTestView view{};
  int accept = follower_view(&view) != 0 && view.accept_append != 0;
  uint64_t log_end = wal != nullptr ? wal_lane_assigned_seq(wal, lane) : 0;
  if (code != nullptr) *code = accept ? 0 : (view.append_code != 0 ? view.append_code : 5);
  if (match != nullptr) *match = accept || view.append_code == 0 ? log_end : view.append_match;
  return accept;
}
int cluster_accept_chain_repair(ClusterState*, uint64_t, uint32_t) {
  ClusterFollowerTestView view{};
  return follower_view(&view) != 0 && view.accept_chain_repair != 0;
}
int cluster_accept_snapshot(ClusterState*, uint64_t, uint32_t, uint32_t* code) {
  ClusterFollowerTestView view{};
  int accept = follower_view(&view) != 0 && view.accept_snapshot != 0;
  if (code != nullptr) *code = accept ? 0 : (view.snapshot_code != 0 ? view.snapshot_code : 1);
  return accept;
}

void cluster_follower_match_raise(ClusterState*, uint32_t, uint64_t) {}
void cluster_follower_match_lower(ClusterState*, uint32_t, uint64_t) {}
