// CPU and thread budget: how many CPUs this process may really use (online, affinity, cgroup quota or the
// cpu_budget override) and how that budget splits into threads.
// Entry points: ledger_cpu_budget_resolve(), ledger_thread_budget_resolve(), ledger_thread_inventory().
#pragma once

#include <stddef.h>
#include <stdint.h>

struct CpuBudget {
  int64_t online;
  int64_t affinity;
  int64_t cgroup_cpus;
  int64_t effective;
  uint32_t override_cpus;
  const char* source;  // "override", "cgroup", "affinity" or "online"
  char cgroup_path[256];
  int32_t cgroup_unseen;
};

struct ThreadBudget {
  int64_t event_threads;
  int64_t follower_apply;
  int64_t wal_lanes;
  int64_t spare;
  int64_t cpus;
  uint32_t event_threads_explicit;
  uint32_t oversubscribed;
};

struct ThreadInventory {
  int64_t budgeted;
  int64_t compactors;
  int64_t background;
  int64_t total;
};

CpuBudget* ledger_cpu_budget_resolve(CpuBudget* out, uint32_t cpu_budget);
int64_t ledger_cpu_budget_effective(int64_t online, int64_t affinity, int64_t cgroup_cpus, uint32_t override_cpus);
int64_t ledger_cpu_budget_parse_cgroup_v2(const char* text);
int64_t ledger_cpu_budget_parse_cgroup_v1(int64_t quota, int64_t period);
int64_t ledger_cpu_cgroup_limit(const char* mount, const char* proc_cgroup_text, char* path_out, size_t path_size,
                                int32_t* unseen_out);
int ledger_cpu_limit_warn_unseen(const CpuBudget* budget);
ThreadBudget* ledger_thread_budget_resolve(ThreadBudget* out, int64_t cpus, uint32_t wal_lane_count, int has_peers,
                                           uint32_t event_threads);
ThreadInventory* ledger_thread_inventory(ThreadInventory* out, int64_t event_threads, int64_t follower_apply,
                                         int64_t wal_lanes, int64_t dedup_run_shards);
