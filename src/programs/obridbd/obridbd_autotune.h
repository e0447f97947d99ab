// Node policy the daemon keeps outside the engine: autotune at start and its one-shot modes, the AT-6 tick, the
// legacy control account and the fresh-cluster feature activation.
// Invariant: autotune runs on the main thread before any other daemon thread and is the only place that takes the
// data-directory lock ahead of the engine; at most one fresh-activation thread runs, joined before the next and at
// shutdown. Called by main() (start-up) and the main loop (tick and gate).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "planning/ledger_autotune.h"
#include "planning/ledger_resource_ceiling.h"

struct CapacityRating;
struct LedgerEngine;
struct NodeConfig;
struct ObridbdOptions;

// The daemon's autotune state (start-up writes it, the loop and the snapshot writer read it).
struct ObridbdAutotuneState {
  bool active = false;
  bool have_record = false;
  bool stale = false;
  uint32_t layout = 0;  // 0 undetermined, 1 shared, 2 separate
  bool apply = false;
  bool record_write_failed = false;
  char record_write_error[256] = {};
  AutotuneRecord record{};      // valid while have_record
  AutotuneProposal proposal{};  // from the held record
  char stale_changes[512] = {};
  bool locked = false;  // the start held the data-directory lock
  bool resolved = false;  // apply mode: knobs and ring below were resolved
  AutotuneResolution knobs{};
  AutotuneRingResolution ring{};
  // Applied summary (apply mode, after the resolved values were written into the configuration).
  bool applied = false;
  uint64_t applied_segment_bytes = 0;
  bool segment_auto = false;
  bool flush_auto = false;
  bool slo_auto = false;
  uint64_t applied_flush_ns = 0;
  uint32_t applied_slo_ms = 0;
};
extern ObridbdAutotuneState g_autotune;

// What one AT-6 tick reads of the node: the clock, the rating and the engine's counters. The tick reads it from the
// engine and the cluster; a test hook may hand it in instead.
constexpr uint32_t OBRIDBD_AT6_MAX_LANES = 16;
struct ObridbdAt6Reading {
  uint64_t now_ns;        // ledger_now_ms x 10^6
  double rated_ops;       // the cluster rating's ops/s, 0 when there is none
  uint32_t rated_p99_ms;  // its p99, 0 when there is none
  uint64_t batch_seq;     // the engine's published batch seq
  uint64_t wal_bytes;     // WAL bytes written
  uint64_t terminal_ids;  // identities that became terminal in the identity index
  uint64_t handed_off_ids;   // identities handed off to the cold tier
  uint64_t evictor_busy_ns;  // the identity evictor's three busy-time counters, summed
  uint64_t ckpt_outcomes;    // checkpoints written
  uint64_t ckpt_last_span;   // batches the last checkpoint covered (0 unknown)
  uint64_t ckpt_last_duration_ns;
  uint64_t ckpt_last_seq;
  uint32_t lanes;  // WAL lanes read below (at most OBRIDBD_AT6_MAX_LANES)
  uint64_t lane_in_use[OBRIDBD_AT6_MAX_LANES];
  uint64_t lane_usable[OBRIDBD_AT6_MAX_LANES];
  uint64_t live_ids;  // identities live in the partition index
};
typedef void (*ObridbdAt6ReadHook)(LedgerEngine* engine, ObridbdAt6Reading* out);
// Test seam, unset by default: while set, the tick takes its reading from the hook.
void obridbd_at6_test_set_read_hook(ObridbdAt6ReadHook hook);

constexpr uint32_t OBRIDBD_AT6_SAMPLES = 11;
constexpr uint32_t OBRIDBD_AT6_CKPT_RING = 8;
struct ObridbdAt6Sample {
  uint64_t time_ns, batch_seq, wal_bytes, terminal_ids, handed_off_ids, evictor_busy_ns;
};
static_assert(sizeof(ObridbdAt6Sample) == 48);

// The daemon's AT-6 state (per process: one daemon, one engine); written by the tick, read by the snapshot writer,
// both on the main thread.
struct ObridbdAt6State {
  bool initialised = false;
  double rated_ops = 0;
  uint32_t rated_p99_ms = 0;
  ResourceCeiling ceiling{};
  ObridbdAt6Sample samples[OBRIDBD_AT6_SAMPLES] = {};
  uint32_t sample_count = 0, sample_head = 0;
  uint64_t ckpt_batches[OBRIDBD_AT6_CKPT_RING] = {};
  uint64_t ckpt_durations_ns[OBRIDBD_AT6_CKPT_RING] = {};
  uint32_t ckpt_count = 0, ckpt_head = 0;
  bool ckpt_outcomes_known = false;
  uint64_t ckpt_outcomes_seen = 0;
  uint64_t ckpt_prev_ns = 0, ckpt_last_ns = 0;  // tick times of the last two checkpoint outcomes seen
  uint64_t start_ns = 0;
  CeilingSignals pressure{};  // the inputs of the last update
  double ckpt_cost_s = 0;     // seconds per batch
  uint32_t ckpt_cost_method = RC_COST_NONE;
  uint32_t own_ops = 0;  // 0: none
  uint32_t quorum_ops = 0, quorum_node = 0, voters = 0;
  double ring_full_s = 0, reclaim_horizon_s = 0;
  uint64_t applied_changes = 0;
  bool inactive_warned = false;
};
extern ObridbdAt6State g_at6;
// Forgets the AT-6 state (tests).
void obridbd_at6_reset(void);

// 0 nothing to do, 1 create through the replicated path, 2 replicate this node's node-local copy.
extern std::atomic<int> g_control_account_replicated;

bool obridbd_autotune_on(const NodeConfig* config);
// The probe path (nearest existing ancestor of the WAL directory) and the record path, 600 bytes each.
void obridbd_autotune_paths(const NodeConfig* config, char probe_path[600], char record_path[600]);
// The layout of the probe path and the data directory now; *shares = 1 when shared and neither lies on tmpfs.
int32_t obridbd_autotune_layout_now(const char* probe_path, const char* data_dir, int* shares);
// The report lines (8 KiB buffer, cut at its end); resolved is null outside apply mode.
void obridbd_autotune_text(const NodeConfig* config, bool have_record, bool stale, int32_t layout, int shares,
                           const AutotuneRecord* record, const AutotuneProposal* proposal,
                           const AutotuneResolution* resolved, char* buf, size_t size);
// Start-up step 19: takes the data-directory lock (its descriptor into *lock_fd, -1 without). 0 continue, 1 refuse.
int obridbd_autotune_start(const NodeConfig* config, bool reprobe, int* lock_fd);
// Apply mode, right after the start: writes the resolved "auto" values into the configuration when they validate.
void obridbd_autotune_apply(NodeConfig* config);
// The one-shot modes of the dispatch (explain, rate, probe): the exit code, or -1 when none of them was asked for.
int obridbd_autotune_one_shot(const NodeConfig* config, const ObridbdOptions* options);

// Start-up step 21: the legacy control account (0 continue, -1 a refused create: exit 1) and the self-rating.
int obridbd_control_account_at_start(LedgerEngine* engine);
// The rating this node hands to the cluster: from the held record (unrated, rated, or stale/unverifiable) and the
// usable memory.
void obridbd_self_rating_compute(const ObridbdAutotuneState* state, const NodeConfig* config, CapacityRating* out);
void obridbd_self_rating(LedgerEngine* engine, const NodeConfig* config);

// Main-loop tick steps 10 and 11.
void obridbd_at6_tick(LedgerEngine* engine, const NodeConfig* config);
void obridbd_fresh_cluster_gate(LedgerEngine* engine);
void control_account_replicated_pass(LedgerEngine* engine);
void* fresh_activation_thread(void* arg);
// Joins a fresh-activation thread that was started and not yet joined (shutdown).
void obridbd_fresh_activation_join(void);
