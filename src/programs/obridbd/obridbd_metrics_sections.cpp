// The metrics snapshot's appended sections (cluster through the closing member), one function per section, and
// the three autotune configuration warnings printed with the production signals.
// Invariant: every key printed here is unique across the whole document; conditional members appear exactly
// when their condition holds; each function reports the full length it wanted, like snprintf.
// Called only by write_metrics_snapshot on the daemon's main thread, in section order.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <memory>
#include <mutex>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup/ledger_dedup_run_reaper.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_account_dir.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_dedup.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_watchdog.h"
#include "node/ledger_engine_mem_plan.h"
#include "node/ledger_engine_metrics.h"
#include "planning/ledger_config_threads.h"
#include "planning/ledger_cpu_budget.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_mem_plan.h"
#include "planning/ledger_resource_ceiling.h"
#include "programs/obridbd/obridbd_autotune.h"
#include "programs/obridbd/obridbd_metrics_internal.h"
#include "query/ledger_history_retention.h"
#include "server/ledger_repl_endpoints.h"
#include "server/ledger_server.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

// Relaxed order is enough because a counter is read on its own and no conclusion about other
// memory is drawn from it. Two counters printed next to each other may therefore come from
// slightly different moments. Atomics of another type do not bind to this parameter, so flags and
// narrower values further down call load themselves.
uint64_t load(const std::atomic<uint64_t>& value) { return value.load(std::memory_order_relaxed); }

// The position is the class index used in the SM_CLASS_COUNT, SM_CLASS_NS, SM_CLASS_HIST and
// SM_CLASS_STATUS groups. Reordering the names compiles without complaint but prints one class's
// figures under another's key.
constexpr const char* SERVER_OP_CLASS_NAMES[SERVER_OP_CLASSES] = {"transfer", "tiered",      "reserve", "commit",
                                                                  "rollback", "get_balance", "other"};
// Upper bounds of the client latency buckets, 21 names with "inf" for the rest. The end-to-end,
// write-SLO and per-class histograms share them. If SERVER_LATENCY_BUCKETS grew without new names
// here, the extra entries would be null pointers handed to %s, so the list and the constant have
// to change together.
constexpr const char* SERVER_E2E_BUCKET_NAMES[SERVER_LATENCY_BUCKETS] = {
    "1us",  "5us",   "10us",  "50us",  "100us", "500us", "1ms", "5ms", "10ms", "25ms", "50ms",
    "70ms", "100ms", "250ms", "500ms", "1s",    "2s",    "5s",  "10s", "30s",  "inf"};
// Pins the bucket count to the 14 names below. Too many names would not compile anyway, but a
// larger bucket count would silently fill the tail of the array with null pointers; this assertion
// turns that case into a build error.
static_assert(WAL_LATENCY_BUCKETS == 14);
// Used for the fsync histogram and for the pwrite histogram as well, so both must keep the same
// bucket bounds. "2500us" is 2.5 ms, written without a dot.
constexpr const char* WAL_FSYNC_BUCKET_NAMES[WAL_LATENCY_BUCKETS] = {
    "100us", "500us", "1ms", "2500us", "5ms", "10ms", "20ms", "25ms", "50ms", "100ms", "250ms", "500ms", "1s", "inf"};
// Indexed by the slot number in the engine's auth_rejections array, so the order here must follow
// the order of the rejection kinds.
constexpr const char* LEDGER_AUTH_REJECT_REASON_NAMES[AUTH_REJECT_KINDS] = {
    "malformed",     "api_key",     "bearer",      "auth_type",         "role",
    "tls_handshake", "client_cert", "fabric_peer", "export_lease_owner"};
// The 50 response-status labels: the lower-case status names without "ERR_", then "other". Built once.
const char* status_label(uint32_t slot) {
  // Static storage lets callers keep the returned pointer for the life of the process. A label
  // holds at most 47 characters plus the terminator, so two status names have to differ within
  // that length to give distinct keys.
  static char labels[SERVER_STATUS_SLOTS][48];
  static std::once_flag built;
  // The table is filled on the first call; call_once makes later or concurrent callers wait for
  // the finished table, never see half of it.
  std::call_once(built, [] {
    for (uint32_t code = 0; code < SERVER_STATUS_SLOTS; code++) {
      // The last slot collects what has no slot of its own, so it takes the fixed text "other"
      // instead of asking for a status name. With 50 slots, codes 0 to 48 are looked up and slot
      // 49 is "other".
      const char* name = code + 1 < SERVER_STATUS_SLOTS ? ledger_status_str(code) : "other";
      // A name such as "ERR_ABC" continues as "ABC" and ends up as "abc"; a name without the
      // prefix is just lower-cased.
      if (strncmp(name, "ERR_", 4) == 0) name += 4;
      size_t i = 0;
      // The bound i + 1 < 48 stops copying at 47 characters, which leaves room for the terminator
      // written after the loop.
      for (; name[i] != '\0' && i + 1 < sizeof(labels[code]); i++) {
        char c = name[i];
        labels[code][i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      labels[code][i] = '\0';
    }
  });
  // An out-of-range slot gets the same text as the last slot, so no index can reach past the
  // table.
  return slot < SERVER_STATUS_SLOTS ? labels[slot] : "other";
}

}  // namespace

// Section 17's members are skipped once the document is full (the writer's check then names the section).
#define SIG(call)            \
  do {                       \
    if (!mp_over(p)) (call); \
  } while (0)

// ---------------------------------------------------------------------------------------------------------------
// Section 3: CPU and threads.
int metrics_section_cpu(char* out, size_t room, const MetricsCtx* ctx) {
  // The pattern used by the sections: the printer is bound to the caller's buffer and the room
  // left in it, members are appended through it, and mp_result turns its state into the return
  // value. No section writes to the buffer directly.
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // Zero-initialised before the call, so a field the resolver leaves alone reads as 0.
  CpuBudget budget{};
  ledger_cpu_budget_resolve(&budget, ctx->config->cpu_budget);
  // The budget is signed. A zero or negative figure is printed as 0, since the plain cast would
  // turn -1 into 18446744073709551615.
  mp_u64(p, "effective_cpus", budget.effective > 0 ? static_cast<uint64_t>(budget.effective) : 0);
  mp_u64(p, "threads_event", ledger_config_resolved_event_threads(ctx->config));
  // The configured lane count. The stage section prints the count from the metrics record instead,
  // so the two members can differ.
  mp_u64(p, "threads_wal_lanes", ctx->config->wal_lane_count);
  mp_bool(p, "auto_thread_scaling", ctx->config->auto_thread_scaling != 0);
  return mp_result(p);
}

// Section 4: partition-index checkpoint chain.
int metrics_section_pidx_chain(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  PidxChainStats chain{};
  // The figures are looked up by snapshot directory, not by a store handle, so the directory must
  // be the one this engine checkpoints into.
  pidx_store_chain_stats(engine_snapshot_dir(ctx->engine), &chain);
  mp_u64(p, "pidx_chain_bases_total", chain.bases);
  mp_u64(p, "pidx_chain_deltas_total", chain.deltas);
  mp_u64(p, "pidx_chain_failures_total", chain.failures);
  mp_u64(p, "pidx_chain_last_bytes", chain.last_bytes);
  mp_u64(p, "pidx_chain_last_rows", chain.last_rows);
  mp_u64(p, "pidx_chain_last_dirty_buckets", chain.last_buckets);
  mp_u64(p, "pidx_chain_buckets", chain.buckets);
  mp_u64(p, "pidx_chain_last_live", chain.last_live);
  // Integer division drops the fraction: a scan of 1999999 ns is printed as 1 ms and one below
  // 1000000 ns as 0.
  mp_u64(p, "pidx_chain_last_scan_ms", chain.last_scan_ns / 1000000ULL);
  mp_u64(p, "pidx_chain_last_total_ms", chain.last_total_ns / 1000000ULL);
  mp_u64(p, "pidx_chain_files", chain.files);
  mp_u64(p, "pidx_chain_bytes", chain.chain_bytes);
  mp_u64(p, "pidx_chain_gc_removed_total", chain.removed);
  return mp_result(p);
}

// Section 5: pipeline stages. The listener figures come from the client and fabric ServerMetrics; the raft work
// queue and proxy workers belong to replication, which this build does not run yet (0).
namespace {
// Prints one listener's event-loop and pipeline figures under keys that carry its name, so the two
// callers must pass different names or the document gets duplicate keys. Some keys differ from the
// counter they show: "ev_poll_ns_total" prints SM_EV_WAIT_NS and "blocked_ns_total" prints
// SM_PIPELINE_NS.
void stage_listener(MetricsPrinter* p, const char* name, const ServerMetrics* m) {
  // One buffer serves the keys in turn, so a key has to be printed before the next snprintf
  // overwrites it.
  char key[64];
  snprintf(key, sizeof(key), "stage_%s_ev_threads", name);
  mp_u64(p, key, m->v[SM_EV_THREADS]);
  snprintf(key, sizeof(key), "stage_%s_ev_poll_ns_total", name);
  mp_u64(p, key, m->v[SM_EV_WAIT_NS]);
  snprintf(key, sizeof(key), "stage_%s_blocked_ns_total", name);
  mp_u64(p, key, m->v[SM_PIPELINE_NS]);
  snprintf(key, sizeof(key), "stage_%s_inflight", name);
  mp_u64(p, key, m->v[SM_PIPELINE_INFLIGHT]);
  snprintf(key, sizeof(key), "stage_%s_inflight_max", name);
  mp_u64(p, key, m->v[SM_PIPELINE_INFLIGHT_MAX]);
}
// The worker-pool half of a listener's figures, kept apart from stage_listener because it is
// printed later in the section. SM_ASYNC_COUNTERS is the start of a group whose offsets 0 to 3 are
// parked, jobs, queue time and busy time.
void stage_async(MetricsPrinter* p, const char* name, const ServerMetrics* m) {
  // The longest key pattern here has 27 fixed characters, so a listener name of up to 36
  // characters fits. A longer one would be cut by snprintf, and cut keys could become equal.
  char key[64];
  snprintf(key, sizeof(key), "stage_%s_async_workers", name);
  mp_u64(p, key, m->v[SM_ASYNC_WORKERS]);
  snprintf(key, sizeof(key), "stage_%s_async_parked", name);
  mp_u64(p, key, m->v[SM_ASYNC_COUNTERS + 0]);
  snprintf(key, sizeof(key), "stage_%s_async_jobs_total", name);
  mp_u64(p, key, m->v[SM_ASYNC_COUNTERS + 1]);
  snprintf(key, sizeof(key), "stage_%s_async_queue_ns_total", name);
  mp_u64(p, key, m->v[SM_ASYNC_COUNTERS + 2]);
  snprintf(key, sizeof(key), "stage_%s_async_busy_ns_total", name);
  mp_u64(p, key, m->v[SM_ASYNC_COUNTERS + 3]);
}
}  // namespace

int metrics_section_stages(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  LedgerEngine* engine = ctx->engine;
  // Both listeners print the same five members; the name in the key is all that tells them apart.
  stage_listener(p, "client", ctx->client);
  stage_listener(p, "fabric", ctx->fabric);
  uint32_t ingress_waiting = 0;
  {
    // The queue length belongs to the ingress lock, unlike the atomic counters printed after it.
    // The value is copied inside the small scope so that the lock is released before any
    // formatting, and writers are not held up by the snapshot.
    std::lock_guard<std::mutex> guard(engine->leader_ingress.mutex);
    ingress_waiting = engine->leader_ingress.queued;
  }
  mp_u64(p, "stage_ingress_waiting", ingress_waiting);
  mp_u64(p, "stage_ingress_queue_ns_total", load(engine->stage_ingress_queue_ns_total));
  mp_u64(p, "stage_ingress_run_ns_total", load(engine->stage_ingress_run_ns_total));
  mp_u64(p, "stage_ingress_runs_total", load(engine->stage_ingress_runs_total));
  // A reference to the live counters, not a copy: the loads that follow happen while transfers may
  // still be adding to them, so stage time and call count can be a few calls apart.
  const TransferPathCounters& path = engine->write.counters;
  mp_u64(p, "stage_batch_stage_ns_total", load(path.stage_batch_stage_ns_total));
  mp_u64(p, "stage_batch_finalize_ns_total", load(path.stage_batch_finalize_ns_total));
  mp_u64(p, "stage_batch_calls_total", load(path.stage_batch_calls_total));
  // The raft work queue arrives with replication: nothing queued yet.
  mp_u64(p, "stage_raft_work_queued", 0);
  // Printed as constant zeros so that readers find the keys whether or not replication runs.
  mp_u64(p, "stage_raft_work_busy_ns_total", 0);
  mp_u64(p, "stage_raft_work_rounds_total", 0);
  mp_u64(p, "stage_raft_work_frames_total", 0);
  mp_u64(p, "stage_raft_quorum_wait_ns_total", 0);
  mp_u64(p, "stage_raft_commit_ns_total", 0);
  mp_u64(p, "stage_raft_commit_push_ns_total", 0);
  // Set to 0 first, so the two proxy members have a defined value even if the call below writes
  // nothing.
  uint64_t proxy_workers = 0, proxy_busy_ns = 0;
  cluster_proxy_stage_figures(engine->runtime.cluster, &proxy_workers, &proxy_busy_ns);
  mp_u64(p, "stage_proxy_workers", proxy_workers);
  mp_u64(p, "stage_proxy_worker_busy_ns_total", proxy_busy_ns);
  const uint32_t lanes = ctx->metrics->wal.lane_count;
  // A record that reports no lanes is shown as 1, so a reader can divide the writer totals by this
  // figure without meeting zero. For example 0 prints 1 and 4 prints 4.
  mp_u64(p, "stage_wal_lanes", lanes > 0 ? lanes : 1);
  WalWriterFigures writers;
  wal_get_writer_figures(ctx->engine->wal, &writers);
  mp_u64(p, "stage_wal_writer_busy_ns_total", writers.writer_busy_ns);
  mp_u64(p, "stage_wal_writer_window_ns_total", writers.writer_window_ns);
  mp_u64(p, "stage_wal_writer_snapshots_total", writers.writer_snapshots);
  stage_async(p, "client", ctx->client);
  stage_async(p, "fabric", ctx->fabric);
  // The gate's counters are read straight from the engine's write path, again one by one and
  // without stopping it.
  const StageGate& gate = engine->write.gate;
  mp_u64(p, "stage_gate_waits_total", load(gate.waits_total));
  mp_u64(p, "stage_gate_suspends_total", load(gate.suspends_total));
  mp_u64(p, "stage_gate_wake_signals_total", load(gate.wake_signals_total));
  mp_u64(p, "stage_gate_suspend_signals_total", load(gate.suspend_signals_total));
  mp_u64(p, "stage_gate_wake_suppressed_total", load(gate.wake_suppressed_total));
  mp_u64(p, "stage_gate_lock_ops_total", 0);  // the gate keeps no lock-operation count
  // A time stamp for the totals in this section. With two snapshots, a reader can turn a total
  // into a share of elapsed time: if a busy total grew by 2000000000 while this member grew by
  // 10000000000, that stage was busy for 20 percent of one thread.
  mp_u64(p, "stage_mono_ns", ledger_mono_ns());
  return mp_result(p);
}

// Section 6: idempotency store.
namespace {
// Fills the store statistics shared by the two idempotency sections. An engine without a store, a
// store without an operations table or a backend without a stats operation leaves the structure
// zeroed, so the callers can print the same members in each case without checking.
void dedup_stats(LedgerEngine* engine, DedupStoreStats* stats) {
  // Clearing comes before the checks because the caller's structure is uninitialised and the
  // backend may not be called at all.
  memset(stats, 0, sizeof(*stats));
  DedupStoreHandle* store = engine->dedup_store;
  if (store != nullptr && store->ops != nullptr && store->ops->stats != nullptr) store->ops->stats(store, stats);
}
}  // namespace

int metrics_section_dedup_store(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  LedgerEngine* engine = ctx->engine;
  DedupStoreStats st;
  // One call supplies the st figures below, so the members derived from each other use the same
  // copy.
  dedup_stats(engine, &st);
  mp_u64(p, "dedup_flash_coverage_seq",
         engine->dedup_store != nullptr ? dedup_store_coverage_seq(engine->dedup_store) : 0);
  // Loaded in place and reduced to a boolean: any non-zero backpressure value prints true.
  mp_bool(p, "dedup_backpressure", engine->write.admission.backpressure.load(std::memory_order_relaxed) != 0);
  mp_u64(p, "dedup_lookups", st.lookups);
  mp_u64(p, "dedup_found", st.found);
  mp_u64(p, "dedup_integrity_errors", st.errors);
  mp_u64(p, "dedup_bloom_ram_bytes", st.filter_bytes);
  mp_u64(p, "dedup_bloom_negatives", st.filter_negatives);
  mp_u64(p, "dedup_bloom_bypass", st.filter_bypass);
  mp_u64(p, "dedup_bloom_false_positives", st.false_positives);
  mp_u64(p, "dedup_empty_lookups", st.empty_lookups);
  mp_u64(p, "dedup_bloom_from_checkpoint", st.from_checkpoint);
  // Printed with six decimals, so a rate of 0.0039 appears as 0.003900 and anything under half a
  // millionth as zero.
  mp_fixed(p, "dedup_bloom_fp_rate_est", st.false_positive_rate, 6);
  mp_u64(p, "dedup_scrub_passes", st.scrub_passes);
  mp_u64(p, "dedup_scrub_bytes", st.scrub_bytes);
  mp_u64(p, "dedup_scrub_failures", st.scrub_failures);
  mp_bool(p, "dedup_prefetch_enabled", engine_dedup_prefetch_enabled(engine) != 0);
  mp_u64(p, "dedup_prefetch_batches", st.prefetch_batches);
  mp_u64(p, "dedup_prefetch_hints", st.prefetch_hints);
  mp_u64(p, "dedup_filter_fuse_runs", st.fuse_runs);
  // The store reports a total and the 32-bit share; the rest is derived. A total of 10 with 3
  // gives 7. If the total is ever smaller than the share, say 3 against 4, the member is 0 where
  // plain unsigned subtraction would wrap to a huge number.
  mp_u64(p, "dedup_filter_fuse16_runs", st.fuse_runs >= st.fuse32_runs ? st.fuse_runs - st.fuse32_runs : 0);
  mp_u64(p, "dedup_filter_fuse32_runs", st.fuse32_runs);
  // The value comes from filter_drops; the key calls it rejected.
  mp_u64(p, "dedup_filter_fuse_rejected", st.filter_drops);
  mp_u64(p, "dedup_run_index_retired", st.index_retirements);
  mp_u64(p, "dedup_run_addressing_failed", st.addressing_failed);
  mp_u64(p, "dedup_run_reopened", st.reopened);
  // TODO: quarantine retirements, the unsettled install floor and the rebuild's refusal, expired-skip and
  // cold-confirm counts have no engine counter yet.
  mp_u64(p, "dedup_quarantine_retired_total", 0);
  // Like the quarantine member above, a fixed 0 that keeps the key present.
  mp_u64(p, "install_floor_unsettled_seq", 0);
  const RecoveryLatchState& latches = engine->latches;
  // The missing count is shown while its latch is set. Once the latch is clear the member reads 0,
  // whatever number is still stored in the counter.
  const bool missing_latched = latches.dedup_missing_latched.load(std::memory_order_relaxed) != 0;
  mp_u64(p, "dedup_rebuild_missing", missing_latched ? load(latches.dedup_missing_count) : 0);
  mp_u64(p, "dedup_rebuild_missing_refusals_total", 0);
  mp_u64(p, "dedup_rebuild_expired_skipped_total", 0);
  mp_u64(p, "dedup_rebuild_cold_confirmed_total", 0);
  mp_u64(p, "replay_hole_seq", load(latches.replay_hole_seq));
  mp_u64(p, "control_account_diverged", latches.control_account_diverged.load(std::memory_order_relaxed));
  mp_u64(p, "history_check_undecided_total", load(engine->history_check_undecided_total));
  // The argument selects the writer: 0 is the figure printed under the "ram" keys, 1 the one under
  // the "stream" keys. The consecutive and total members of a writer must use the same argument.
  mp_u64(p, "dedup_expiry_ram_write_failures_consecutive", pidx_store_dexp_write_failures_consecutive(0));
  mp_u64(p, "dedup_expiry_ram_write_failures_total", pidx_store_dexp_write_failures_total(0));
  mp_u64(p, "dedup_expiry_stream_write_failures_consecutive", pidx_store_dexp_write_failures_consecutive(1));
  mp_u64(p, "dedup_expiry_stream_write_failures_total", pidx_store_dexp_write_failures_total(1));
  return mp_result(p);
}

// Section 7: the cold tier's entry count.
int metrics_section_dedup_cold_entries(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  DedupStoreStats st;
  // Asks the store again instead of reusing the previous section's answer, so this count may be
  // slightly newer than the figures printed there. Without a store it prints 0.
  dedup_stats(ctx->engine, &st);
  mp_u64(&printer, "dedup_cold_entries", st.cold_entries);
  return mp_result(&printer);
}

// Section 8: coverage indexer and the checkpoint prune's withheld identities.
int metrics_section_coverage_indexer(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  LedgerEngine* engine = ctx->engine;
  // The counters live in the engine and keep moving while they are printed. The stall position and
  // duration are current values, while the members ending in "_total" are running counts.
  const DedupIndexCounters& c = engine->dedup_index.counters;
  mp_u64(p, "dedup_index_expire_noop_total", load(c.expire_noops));
  mp_u64(p, "dedup_index_holes_stepped_total", load(c.holes_stepped));
  mp_u64(p, "dedup_index_apply_wait_total", load(c.apply_waits));
  mp_u64(p, "dedup_index_stall_retries_total", load(c.stall_retries));
  mp_u64(p, "dedup_index_stall_seq", load(c.stall_seq));
  mp_u64(p, "dedup_index_stall_ms", load(c.stall_ms));
  mp_u64(p, "dedup_index_stall_halts_total", load(c.stall_halts));
  mp_u64(p, "checkpoint_unaccountable_deferred_total", load(engine->snapshot->deferred_unaccountable));
  // Dereferenced without a check, as is the snapshot state just above, so both objects must exist
  // in the engine before the first snapshot is taken.
  const CheckpointPruneCounters& prune = *engine->ckpt_prune;
  mp_u64(p, "dedup_prune_withheld_expected_total", load(prune.withheld_expected_total));
  mp_u64(p, "dedup_prune_withheld_unexpected_total", load(prune.withheld_unexpected_above_total));
  mp_u64(p, "dedup_prune_withheld_lookup_errors_total", load(prune.lookup_errors_total));
  // Taken from last_withheld, so it describes the latest figure the prune stored and can go down,
  // in contrast to the three totals before it.
  mp_u64(p, "dedup_prune_withheld_resident", load(prune.last_withheld));
  return mp_result(p);
}

// Section 9: census.
int metrics_section_census(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // The census comes from the metrics record in the context. Section 10 reads the same record, so
  // its detail belongs to the same ready flag and position as printed here.
  const IdemCensusMetrics& c = ctx->metrics->census;
  mp_u64(p, "transfers_accepted_total", c.accepted_total);
  mp_u64(p, "transfers_rejected_total", c.rejected_total);
  // The cast widens the hours before the multiplication, so the product is formed in 64 bits. A
  // retention of 720 hours prints 2592000.
  mp_u64(p, "history_retention_window_seconds", static_cast<uint64_t>(ctx->config->history_retention_hours) * 3600);
  // Flags are normalised to 0 or 1, whatever non-zero value the record uses.
  mp_u64(p, "idem_counts_ready", c.counts_ready != 0 ? 1 : 0);
  mp_u64(p, "idem_counts_current", c.counts_current != 0 ? 1 : 0);
  mp_u64(p, "idem_counts_seq", c.counts_seq);
  mp_u64(p, "idem_recount_seq", c.recount_seq);
  mp_u64(p, "idem_recount_completed_total", c.completed);
  mp_u64(p, "idem_recount_failures_total", c.failed);
  mp_u64(p, "idem_recount_deferred_total", c.deferred);
  mp_u64(p, "idem_recount_drift_total", c.drift);
  // Drift is a difference and may be negative, so these two go through the signed printer.
  mp_i64(p, "idem_recount_last_drift_keys", c.last_drift_keys);
  mp_i64(p, "idem_recount_last_drift_history", c.last_drift_history);
  mp_u64(p, "idem_recount_duration_ns", c.duration_ns);
  mp_u64(p, "idem_recount_last_unix_ms", c.last_unix_ms);
  return mp_result(p);
}

// Section 10: census detail, only once the counts are ready.
int metrics_section_census_detail(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  const IdemCensusMetrics& c = ctx->metrics->census;
  // Returns with nothing printed. A reader must take the missing keys as "not counted yet", which
  // zeros in their place would have hidden. The flag itself is printed in section 9 in either
  // case.
  if (c.counts_ready == 0) return mp_result(p);
  mp_u64(p, "idempotency_keys_distinct", c.keys_distinct);
  mp_u64(p, "history_transfers_retained", c.history_retained);
  mp_u64(p, "idempotency_history_mismatch", c.mismatch);
  mp_u64(p, "idempotency_keys_without_history", c.keys_without_history);
  mp_u64(p, "idempotency_keys_missing_history", c.keys_missing_history);
  mp_u64(p, "history_without_idempotency_key", c.history_without_key);
  mp_u64(p, "idempotency_keys_below_history_floor", c.keys_below_history_floor);
  mp_u64(p, "idempotency_keys_retired_held", c.keys_retired_held);
  mp_u64(p, "idempotency_keys_position_unknown", c.keys_position_unknown);
  mp_u64(p, "history_transfers_not_held_locally", c.keys_in_gaps);
  // The context holds seconds and the commit clock gives milliseconds, so the current time is
  // scaled up before the two are compared.
  const uint64_t now_ms = ctx->now_s * 1000;
  // An oldest commit clock of 0 means there is no such transfer. It is kept as 0 instead of being
  // decoded, and the next step then gives age 0.
  const uint64_t oldest_ms = c.oldest_commit_hlc != 0 ? ledger_hlc_physical_ms(c.oldest_commit_hlc) : 0;
  // The age is computed if the oldest time is known and lies before now; otherwise it is 0, which
  // also covers a commit clock ahead of this node's time. Example: now_s of 1000 gives 1000000 ms,
  // and an oldest time of 940500 ms leaves 59500 ms, printed as 59 seconds.
  const uint64_t age_s = (oldest_ms != 0 && oldest_ms < now_ms) ? (now_ms - oldest_ms) / 1000 : 0;
  mp_u64(p, "history_oldest_retained_transfer_age_seconds", age_s);
  return mp_result(p);
}

// Section 11: one group per occupied census ledger slot; stops after the slot that crossed the limit.
int metrics_section_ledger_slots(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // The loop ends early once the section no longer fits. The members that were not attempted are
  // not counted either, so the returned length then shows that the room was exceeded, not how much
  // room the complete section would need.
  for (uint32_t slot = 0; slot < 64 && !mp_over(p); slot++) {
    uint32_t ledger = 0;
    uint64_t accepted = 0, rejected = 0;
    // An empty slot is skipped without renumbering the others: with slots 0 and 2 occupied, the
    // keys carry 0 and 2.
    if (idem_census_ledger_slot(ctx->engine, slot, &ledger, &accepted, &rejected) == 0) continue;
    // The slot number goes into the keys and the ledger id is a value, so a reader has to join the
    // three members of a slot through the number.
    mp_printf(p, "  \"transfers_ledger_slot_%u_id\": %u,\n", slot, ledger);
    mp_printf(p, "  \"transfers_ledger_slot_%u_accepted\": %llu,\n", slot, static_cast<unsigned long long>(accepted));
    mp_printf(p, "  \"transfers_ledger_slot_%u_rejected\": %llu,\n", slot, static_cast<unsigned long long>(rejected));
  }
  return mp_result(p);
}

// Section 12: ledgers without a census slot.
int metrics_section_ledger_other(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  uint64_t accepted = 0, rejected = 0;
  // The two figures cover the ledgers left out of section 11 as one sum, so a reader adding up
  // accepted transfers per ledger needs these as well. They are printed even when both are 0.
  idem_census_ledger_other(ctx->engine, &accepted, &rejected);
  mp_u64(&printer, "transfers_ledger_other_accepted", accepted);
  mp_u64(&printer, "transfers_ledger_other_rejected", rejected);
  return mp_result(&printer);
}

// Section 16: client latency.
int metrics_section_client_latency(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  const ServerMetrics* m = ctx->client;
  // Count and nanosecond total come first so that a reader can form the mean; both cover the
  // client listener and leave the fabric one out.
  mp_u64(p, "server_e2e_latency_count", m->v[SM_E2E_COUNT]);
  mp_u64(p, "server_e2e_latency_ns_total", m->v[SM_E2E_NS]);
  for (uint32_t b = 0; b < SERVER_LATENCY_BUCKETS; b++) {
    // Bucket values are printed as they are stored, with no summing here, unlike the checkpoint
    // duration buckets in section 17 which are accumulated while printing.
    mp_printf(p, "  \"server_e2e_latency_bucket_%s\": %llu,\n", SERVER_E2E_BUCKET_NAMES[b],
              static_cast<unsigned long long>(m->v[SM_E2E_HIST + b]));
  }
  for (uint32_t b = 0; b < SERVER_LATENCY_BUCKETS; b++) {
    // The second histogram uses the same bucket names, so the key prefix is what keeps its members
    // apart from the end-to-end ones. It runs in a loop of its own, which keeps each histogram
    // contiguous in the document.
    mp_printf(p, "  \"server_write_slo_admitted_latency_bucket_%s\": %llu,\n", SERVER_E2E_BUCKET_NAMES[b],
              static_cast<unsigned long long>(m->v[SM_SLO_HIST + b]));
  }
  mp_u64(p, "server_write_slo_admitted_latency_ns_total", m->v[SM_SLO_LATENCY_NS]);
  return mp_result(p);
}

// Section 18: write SLO.
int metrics_section_write_slo(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // Like the latency section, this reads the client listener alone. It mixes running totals with
  // momentary values such as the in-flight count, the current limit and the pressure flag, which
  // may fall between snapshots.
  const ServerMetrics* m = ctx->client;
  mp_u64(p, "server_write_slo_rejected_total", m->v[SM_SLO_REJECTIONS]);
  mp_u64(p, "write_admit_lag_rejected_total", m->v[SM_ADMIT_LAG_REJECTIONS]);
  mp_u64(p, "server_write_slo_pressure_total", m->v[SM_SLO_PRESSURE_EVENTS]);
  mp_u64(p, "server_write_slo_inflight", m->v[SM_SLO_INFLIGHT]);
  mp_u64(p, "server_write_slo_last_latency_ns", m->v[SM_SLO_LAST_NS]);
  mp_u64(p, "server_write_slo_max_latency_ns", m->v[SM_SLO_MAX_NS]);
  mp_u64(p, "server_write_slo_pressure_active", m->v[SM_SLO_PRESSURE_ACTIVE]);
  mp_u64(p, "server_write_slo_limit", m->v[SM_SLO_LIMIT]);
  mp_u64(p, "server_write_slo_limit_ceiling", m->v[SM_SLO_LIMIT_CEILING]);
  mp_u64(p, "server_write_slo_limit_decreases_total", m->v[SM_SLO_DECREASES]);
  mp_u64(p, "server_write_slo_limit_increases_total", m->v[SM_SLO_INCREASES]);
  mp_u64(p, "server_write_slo_limit_reverts_total", m->v[SM_SLO_REVERTS]);
  mp_u64(p, "server_write_slo_unreachable", m->v[SM_SLO_UNREACHABLE]);
  return mp_result(p);
}

// Section 19: write admission.
int metrics_section_write_admission(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  ClusterLagView lag{};
  // The lag view is computed for this snapshot with the same configured limit that is printed on
  // the next line, so the limit and the lags belong together.
  cluster_admit_lag_view(ctx->engine->runtime.cluster, ctx->config->write_admit_max_peer_lag, 0, &lag);
  mp_u64(p, "write_admit_max_peer_lag", ctx->config->write_admit_max_peer_lag);
  // Some fields appear under another word: the gate lag is admission_lag, the voter maximum is
  // max_peer_lag and the evicted figure is non_voter_lag.
  mp_u64(p, "write_admit_gate_lag", lag.admission_lag);
  mp_u64(p, "write_admit_quorum_lag", lag.quorum_lag);
  mp_u64(p, "write_admit_max_voter_lag", lag.max_peer_lag);
  mp_u64(p, "write_admit_evicted_voter_lag", lag.non_voter_lag);
  mp_u64(p, "write_admit_quorum_unreachable", lag.quorum_undetermined != 0 ? 1 : 0);
  return mp_result(p);
}

// Section 20: dispatch per operation: the first six (count, ns) pairs of the client listener.
int metrics_section_dispatch_ops(char* out, size_t room, const MetricsCtx* ctx) {
  // The order must match the order of the counter pairs that start at SM_MSG_DISPATCH, since the
  // index is the sole link between a name and its numbers.
  static constexpr const char* OPS[6] = {"create_account", "transfer", "reserve", "commit", "rollback", "get_balance"};
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  for (uint32_t i = 0; i < 6; i++) {
    // Each operation owns two neighbouring counters, the count at 2 * i and the nanoseconds at 2 *
    // i + 1. For "reserve", i is 2, so offsets 4 and 5 are read.
    mp_printf(p, "  \"server_op_%s_count\": %llu,\n", OPS[i],
              static_cast<unsigned long long>(ctx->client->v[SM_MSG_DISPATCH + 2 * i]));
    mp_printf(p, "  \"server_op_%s_dispatch_ns_total\": %llu,\n", OPS[i],
              static_cast<unsigned long long>(ctx->client->v[SM_MSG_DISPATCH + 2 * i + 1]));
  }
  return mp_result(p);
}

// Section 21: stall attribution, per step; stops after the step that crossed the limit.
int metrics_section_stall(char* out, size_t room, const MetricsCtx* ctx) {
  (void)ctx;
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  StallRecord steps[LEDGER_STALL_STEPS];
  // The steps are copied out once, before printing, so the maximum and the time stamp shown for a
  // step come from the same copy.
  ledger_stall_snapshot(steps);
  for (uint32_t i = 0; i < LEDGER_STALL_STEPS && !mp_over(p); i++) {
    const char* name = ledger_stall_name(i);
    mp_printf(p, "  \"stall_%s_ns_max\": %llu,\n", name, static_cast<unsigned long long>(steps[i].max_ns));
    mp_printf(p, "  \"stall_%s_max_unix_ms\": %llu,\n", name, static_cast<unsigned long long>(steps[i].max_at_ms));
    // The "20ms" is plain text in the key. Whoever changes the limit behind slow_count has to
    // change this name too, or the member misstates what it counts.
    mp_printf(p, "  \"stall_%s_over_20ms_total\": %llu,\n", name, static_cast<unsigned long long>(steps[i].slow_count));
  }
  return mp_result(p);
}

// Section 22: the largest WAL write window since the previous snapshot that reached here (taking resets it).
int metrics_section_stall_pwrite_window(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  // The take happens while the argument is evaluated, so the maximum is consumed even if the
  // member does not fit in the room left. A second caller of the take function would split the
  // windows between the two, and this member could then miss a peak.
  mp_u64(&printer, "stall_wal_pwrite_window_ns_max", wal_pwrite_window_max_take(ctx->engine->wal));
  return mp_result(&printer);
}

// Section 23: bytes written per I/O class; stops after the class that crossed the limit.
int metrics_section_io_write(char* out, size_t room, const MetricsCtx* ctx) {
  (void)ctx;
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // The class name becomes part of the key, so names must be distinct for the keys to stay unique.
  // As in section 11, stopping early makes the returned length a sign of overflow, not the full
  // need.
  for (uint32_t c = 0; c < IO_CLASS_COUNT && !mp_over(p); c++) {
    mp_printf(p, "  \"io_write_bytes_%s_total\": %llu,\n", ledger_io_class_name(c),
              static_cast<unsigned long long>(ledger_io_bytes(c)));
  }
  return mp_result(p);
}

// Section 24: paced write-back, the bulk budgets' sleeps, mis-paired exemptions and the read-side counters.
int metrics_section_io_writeback(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // These accessors take no engine, so they report for the whole process. The exception is the
  // last member of the section, which asks this engine's segment store.
  mp_u64(p, "io_writeback_windows_total", ledger_io_writeback_windows());
  mp_u64(p, "io_writeback_bytes_total", ledger_io_writeback_bytes());
  mp_u64(p, "io_writeback_wait_ns_total", ledger_io_writeback_wait_ns());
  mp_u64(p, "io_writeback_wait_ns_max", ledger_io_writeback_wait_ns_max());
  mp_u64(p, "io_budget_sleep_ns_total", ledger_io_budget_sleep_ns());
  mp_u64(p, "io_read_budget_sleep_ns_total", ledger_io_read_budget_sleep_ns());
  mp_u64(p, "io_budget_exempt_unbalanced_total", ledger_io_budget_exempt_unbalanced());
  mp_u64(p, "io_prefetch_bytes_total", ledger_io_prefetch_bytes());
  mp_u64(p, "io_bulk_read_bytes_total", ledger_io_bulk_read_bytes());
  mp_u64(p, "io_map_random_advised_total", ledger_io_map_random_total());
  mp_u64(p, "io_segment_seq_prefetch_bytes_total", segment_seq_prefetch_bytes(ctx->engine->segments));
  return mp_result(p);
}

// Section 25: page-cache drop-behind bytes per site; stops after the site that crossed the limit.
int metrics_section_io_drop_behind(char* out, size_t room, const MetricsCtx* ctx) {
  (void)ctx;
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // One member per drop site, with the site name in the key; sites without any dropped bytes still
  // print their figure.
  for (uint32_t site = 0; site < IO_DROP_SITE_COUNT && !mp_over(p); site++) {
    mp_printf(p, "  \"io_drop_behind_bytes_%s_total\": %llu,\n", ledger_io_drop_site_name(site),
              static_cast<unsigned long long>(ledger_io_drop_bytes(site)));
  }
  return mp_result(p);
}

// Section 26.
int metrics_section_dedup_verify_reuse(char* out, size_t room, const MetricsCtx* ctx) {
  (void)ctx;
  MetricsPrinter printer = metrics_printer(out, room);
  mp_u64(&printer, "dedup_run_verify_handle_reuse_total", dedup_run_verify_handle_reuse_total());
  return mp_result(&printer);
}

// Section 27: run reaper.
int metrics_section_run_reaper(char* out, size_t room, const MetricsCtx* ctx) {
  (void)ctx;
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // Zeroed before the call so that an untouched field prints as 0.
  DedupRunReaperStats r{};
  dedup_run_reaper_stats(&r);
  mp_u64(p, "run_free_queue_depth", r.queued);
  mp_u64(p, "run_free_queue_bytes", r.queued_bytes);
  mp_u64(p, "run_free_deferred_total", r.deferred);
  mp_u64(p, "run_free_reaped_total", r.reaped);
  // Two different ways a run is freed without the queue's reaper: "sync_fallback" prints the
  // fallbacks field and "inline" prints inline_teardowns.
  mp_u64(p, "run_free_sync_fallback_total", r.fallbacks);
  mp_u64(p, "run_free_inline_total", r.inline_teardowns);
  mp_u64(p, "run_free_drained_total", r.drained);
  mp_u64(p, "run_free_queue_byte_cap", r.byte_cap);
  // The longest teardown and the wall-clock time at which it happened form a pair, which lets a
  // reader line the peak up with the logs.
  mp_u64(p, "run_free_ns_max", r.longest_teardown_ns);
  mp_u64(p, "run_free_ns_max_unix_ms", r.longest_at_unix_ms);
  return mp_result(p);
}

// Section 28: follower AppendEntries cost split.
int metrics_section_fae_split(char* out, size_t room, const MetricsCtx* ctx) {
  // Names for the eleven profile slots, matched by position alone. Slot 4 is the total time, slot
  // 6 the lock wait and slot 7 the WAL part, for example. If the profile's layout changes, this
  // list must change in the same step, because a mismatch would compile and print wrong figures.
  static constexpr const char* FAE[11] = {"fae_aes_total",          "fae_frames_total", "fae_transfers_total",
                                          "fae_bytes_total",        "fae_ns_total",     "fae_accept_ns_total",
                                          "fae_lock_wait_ns_total", "fae_wal_ns_total", "fae_commit_ns_total",
                                          "fae_enqueue_ns_total",   "fae_resp_ns_total"};
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  uint64_t fae[11] = {};
  // The first of three independent sources. The array was zeroed above, so a slot that is not
  // filled prints as 0.
  server_fae_prof_get(ctx->engine, fae);
  for (uint32_t i = 0; i < 11; i++)
    mp_u64(p, FAE[i], fae[i]);
  WalReplicaProfile wal{};
  // The WAL's own split of the replica write path. It is gathered separately from the eleven
  // figures above, so its parts need not add up exactly to fae_wal_ns_total.
  wal_replica_prof_get(ctx->engine->wal, &wal);
  mp_u64(p, "fae_wal_calls_total", wal.calls);
  mp_u64(p, "fae_wal_wrlock_wait_ns_total", wal.wrlock_ns);
  mp_u64(p, "fae_wal_write_ns_total", wal.write_ns);
  mp_u64(p, "fae_wal_seg_sync_ns_total", wal.seg_sync_ns);
  mp_u64(p, "fae_wal_synced_rec_ns_total", wal.synced_rec_ns);
  uint64_t hbc[3] = {};
  // Fills three slots in the order holds, hold time and mark time. It takes no engine argument,
  // unlike the two calls before it.
  cluster_hb_commit_prof_get(hbc);
  mp_u64(p, "fae_hbc_holds_total", hbc[0]);
  mp_u64(p, "fae_hbc_hold_ns_total", hbc[1]);
  mp_u64(p, "fae_hbc_mark_ns_total", hbc[2]);
  return mp_result(p);
}

// Section 29: disk sweep.
int metrics_section_disk_sweep(char* out, size_t room, const MetricsCtx* ctx) {
  (void)ctx;
  MetricsPrinter printer = metrics_printer(out, room);
  // Both globals are printed as they stand. No disk is examined here, so the figures are as old as
  // the last update of the globals.
  mp_u64(&printer, "disk_used_pct_max", g_disk_used_pct_max);
  mp_u64(&printer, "disk_free_bytes_min", g_disk_free_bytes_min);
  return mp_result(&printer);
}

// Section 30: the closing member and the end of the object.
int metrics_section_closing(char* out, size_t room, const MetricsCtx* ctx) {
  (void)ctx;
  MetricsPrinter printer = metrics_printer(out, room);
  // The one member line without a trailing comma, followed by the brace that closes the object.
  // Anything printed after it would make the document invalid JSON, so a new section belongs
  // before this one.
  mp_printf(&printer, "  \"observability_schema\": 8\n}\n");
  return mp_result(&printer);
}

// ---------------------------------------------------------------------------------------------------------------
// Section 2: cluster, reads and join, from the cluster metrics record.
int metrics_section_cluster(char* out, size_t room, const MetricsCtx* ctx) {
  // Sixteen keys matched to proxy_counters by position. The array takes its size from
  // CLUSTER_PROXY_COUNTERS, so a larger constant without a new name would leave a null key for the
  // loop below.
  static constexpr const char* PROXY_KEYS[CLUSTER_PROXY_COUNTERS] = {"proxy_leader_change_aborts",
                                                                     "proxy_leader_change_reroutes",
                                                                     "proxy_stale_shed",
                                                                     "proxy_queue_full_shed",
                                                                     "proxy_chunk_partial_runs",
                                                                     "proxy_chunk_gather_waits",
                                                                     "proxy_chunk_gather_timeouts",
                                                                     "proxy_no_contact_refusals",
                                                                     "proxy_routing_gap_refusals",
                                                                     "proxy_hold_budget_ms",
                                                                     "proxy_hold_unsent_shed",
                                                                     "proxy_hold_sent_unknown",
                                                                     "proxy_hold_count",
                                                                     "proxy_hold_sum_us",
                                                                     "proxy_hold_max_us",
                                                                     "proxy_hold_over_budget"};
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  // Nearly everything in this section comes from the one cluster record in the context; the
  // exceptions are the log-drop counts and the account-index counts, which are read live.
  const ClusterMetrics& c = ctx->metrics->cluster;
  mp_u64(p, "append_reject_total", c.append_reject_total);
  mp_u64(p, "follower_segment_capacity_rejects_total", c.follower_segment_capacity_rejects_total);
  mp_u64(p, "follower_segment_capacity_node", c.follower_segment_capacity_node);
  mp_u64(p, "follower_disk_low_rejects_total", c.follower_disk_low_rejects_total);
  mp_u64(p, "follower_disk_low_node", c.follower_disk_low_node);
  mp_u64(p, "quorum_failstop_stranded_total", c.quorum_failstop_stranded_total);
  mp_u64(p, "snapshot_install_success_total", c.snapshot_install_success_total);
  mp_u64(p, "snapshot_install_failure_total", c.snapshot_install_failure_total);
  mp_u64(p, "snapshot_install_covered_total", c.snapshot_install_covered_total);
  mp_u64(p, "snapshot_force_deferred_total", c.snapshot_force_deferred_total);
  mp_u64(p, "leader_lease_fresh", c.leader_lease_fresh);
  mp_u64(p, "commit_meta_lag", c.commit_meta_lag);
  mp_u64(p, "commit_meta_writes_total", c.commit_meta_writes_total);
  mp_u64(p, "read_catchup_timeouts_total", c.read_catchup_timeouts_total);
  mp_u64(p, "read_index_attempts_total", c.read_index_attempts_total);
  mp_u64(p, "read_index_lease_hits_total", c.read_index_lease_hits_total);
  mp_u64(p, "read_index_confirms_total", c.read_index_confirms_total);
  mp_u64(p, "read_index_timeouts_total", c.read_index_timeouts_total);
  mp_u64(p, "raft_freshness_unresolved_total", c.raft_freshness_unresolved_total);
  mp_u64(p, "raft_prevote_denied_total", c.raft_prevote_denied_total);
  mp_u64(p, "ctrl_queued_not_ready_total", c.ctrl_queued_not_ready_total);
  mp_u64(p, "ctrl_out_depth_max", c.ctrl_out_depth_max);
  mp_u64(p, "ctrl_peers_all_ready", c.ctrl_peers_all_ready);
  mp_u64(p, "ctrl_election_frame_refused_total", c.ctrl_election_frame_refused_total);
  mp_u64(p, "ctrl_link_drops_total", c.ctrl_link_drops_total);
  mp_u64(p, "ctrl_link_ready_total", c.ctrl_link_ready_total);
  mp_u64(p, "ctrl_dial_expensive_total", c.ctrl_dial_expensive_total);
  mp_u64(p, "raft_heal_rearms_total", c.raft_heal_rearms_total);
  mp_u64(p, "leader_no_contact_refusals", c.leader_no_contact_refusals);
  // The counters are printed with no suffix added, because the names already say what each is:
  // most are counts, while "proxy_hold_budget_ms" and "proxy_hold_max_us" are a setting and a
  // peak.
  for (uint32_t i = 0; i < CLUSTER_PROXY_COUNTERS; i++)
    mp_u64(p, PROXY_KEYS[i], c.proxy_counters[i]);
  mp_u64(p, "ctrl_accept_discarded_total", c.ctrl_accept_discarded_total);
  mp_u64(p, "ctrl_superseded_while_ready", c.ctrl_superseded_while_ready);
  mp_u64(p, "ctrl_superseded_while_down", c.ctrl_superseded_while_down);
  // A nested object with exactly three entries, keyed by node id. The state is printed with %d
  // because it is a signed value. For nodes 1, 2 and 3 the line reads "ctrl_peer_state": {"1": 2,
  // "2": 2, "3": 0}, with the states as example numbers.
  mp_printf(p, "  \"ctrl_peer_state\": {\"%u\": %d, \"%u\": %d, \"%u\": %d},\n", c.ctrl_tcp_peer_node[0],
            c.ctrl_tcp_peer_state[0], c.ctrl_tcp_peer_node[1], c.ctrl_tcp_peer_state[1], c.ctrl_tcp_peer_node[2],
            c.ctrl_tcp_peer_state[2]);
  mp_u64(p, "raft_prevote_term_caught_up_total", c.raft_prevote_term_caught_up_total);
  mp_u64(p, "raft_prevote_resp_send_failed_total", c.raft_prevote_resp_send_failed_total);
  // Four entries here against three in the object above and in the per-kind object below; the id
  // and the count of an entry share the index.
  mp_printf(p, "  \"election_rx\": {\"%u\": %llu, \"%u\": %llu, \"%u\": %llu, \"%u\": %llu},\n", c.election_rx_node[0],
            static_cast<unsigned long long>(c.election_rx[0]), c.election_rx_node[1],
            static_cast<unsigned long long>(c.election_rx[1]), c.election_rx_node[2],
            static_cast<unsigned long long>(c.election_rx[2]), c.election_rx_node[3],
            static_cast<unsigned long long>(c.election_rx[3]));
  // Built from several prints, because each entry holds an array. The opening brace, the entries
  // and the closing "}," must stay in this order, with no other member printed in between.
  mp_printf(p, "  \"election_rx_kind\": {");
  for (uint32_t slot = 0; slot < 3; slot++) {
    const uint64_t* k = c.election_rx_kind[slot];
    // The separator goes before every entry but the first, which avoids a trailing comma inside
    // the object. The four numbers are the slot's kind counters in stored order, so two entries
    // look like "1": [4,0,2,0], "2": [1,0,0,0].
    mp_printf(p, "%s\"%u\": [%llu,%llu,%llu,%llu]", slot == 0 ? "" : ", ", c.election_rx_node[slot],
              static_cast<unsigned long long>(k[0]), static_cast<unsigned long long>(k[1]),
              static_cast<unsigned long long>(k[2]), static_cast<unsigned long long>(k[3]));
  }
  mp_printf(p, "},\n");
  mp_u64(p, "ctrl_out_refused_total", c.ctrl_out_refused_total);
  mp_u64(p, "ctrl_out_dropped_total", c.ctrl_out_dropped_total);
  // These two come straight from the logger, not from the cluster record, and may be newer than
  // the members around them.
  mp_u64(p, "log_async_dropped_total", ledger_log_async_dropped_total());
  mp_u64(p, "log_async_dropped_error_total", ledger_log_async_dropped_error_total());
  mp_u64(p, "raft_prevote_blocked_apply_lag_total", c.raft_prevote_blocked_apply_lag_total);
  mp_u64(p, "raft_prevote_blocked_recent_leader_total", c.raft_prevote_blocked_recent_leader_total);
  mp_u64(p, "votes_granted_total", c.votes_granted_total);
  mp_u64(p, "votes_denied_total", c.votes_denied_total);
  mp_u64(p, "vote_deny_stale_term", c.vote_deny_stale_term);
  mp_u64(p, "vote_deny_not_voter", c.vote_deny_not_voter);
  mp_u64(p, "vote_deny_recent_leader", c.vote_deny_recent_leader);
  mp_u64(p, "vote_deny_log_behind", c.vote_deny_log_behind);
  mp_u64(p, "vote_deny_feature", c.vote_deny_feature);
  mp_u64(p, "vote_deny_already_voted", c.vote_deny_already_voted);
  mp_u64(p, "vote_deny_persist_fail", c.vote_deny_persist_fail);
  mp_u64(p, "vote_deny_meta_fault", c.vote_deny_meta_fault);
  mp_u64(p, "vote_resp_sent_total", c.vote_resp_sent_total);
  mp_u64(p, "vote_resp_send_fail_total", c.vote_resp_send_fail_total);
  mp_u64(p, "vote_resp_recv_total", c.vote_resp_recv_total);
  mp_u64(p, "vote_resp_higher_term_total", c.vote_resp_higher_term_total);
  mp_u64(p, "vote_resp_not_candidate_total", c.vote_resp_not_candidate_total);
  mp_u64(p, "vote_resp_term_mismatch_total", c.vote_resp_term_mismatch_total);
  mp_u64(p, "vote_resp_filtered_total", c.vote_resp_filtered_total);
  mp_u64(p, "vote_resp_counted_total", c.vote_resp_counted_total);
  mp_u64(p, "vote_req_sent_total", c.vote_req_sent_total);
  mp_u64(p, "vote_req_send_fail_total", c.vote_req_send_fail_total);
  mp_u64(p, "vote_req_recv_total", c.vote_req_recv_total);
  mp_u64(p, "election_timer_fires_total", c.election_timer_fires_total);
  mp_u64(p, "election_timer_late_ms_total", c.election_timer_late_ms_total);
  mp_u64(p, "election_timer_late_ms_max", c.election_timer_late_ms_max);
  mp_u64(p, "election_timer_oversleep_ms_max", c.election_timer_oversleep_ms_max);
  mp_u64(p, "lock_wait_ms_max", c.lock_wait_ms_max);
  // Goes with the maximum on the line before: the line number tells where the longest wait was
  // seen. The hold pair below works the same way.
  mp_u64(p, "lock_wait_max_line", c.lock_wait_max_line);
  mp_u64(p, "lock_hold_ms_max", c.lock_hold_ms_max);
  mp_u64(p, "lock_hold_max_line", c.lock_hold_max_line);
  mp_u64(p, "ctrl_tcp_dropped_total", c.ctrl_tcp_dropped_total);
  mp_u64(p, "ctrl_tcp_refused_total", c.ctrl_tcp_refused_total);
  mp_u64(p, "election_backoff_rounds", c.election_backoff_rounds);
  mp_u64(p, "read_index_stepdowns_total", c.read_index_stepdowns_total);
  mp_u64(p, "node_ready", c.node_ready);
  mp_u64(p, "node_ready_reason", c.node_ready_reason);
  mp_u64(p, "dedup_coverage_ok", c.dedup_coverage_ok);
  mp_u64(p, "migrate_verified_coverage", c.migrate_verified_coverage);
  mp_u64(p, "migrate_caught_up", c.migrate_caught_up);
  mp_u64(p, "join_history_ok", c.join_history_ok);
  // The account directory's counters are atomics in the engine, read at print time.
  const AccountDirectory& accounts = ctx->engine->accounts;
  mp_u64(p, "ledger_acct_index_disabled_total", accounts.ledger_index_disabled_total.load(std::memory_order_relaxed));
  mp_u64(p, "ledger_acct_index_rebuilt_total", accounts.ledger_index_rebuilt_total.load(std::memory_order_relaxed));
  mp_u64(p, "ledger_acct_summary_walks_total", accounts.summary_walks_total.load(std::memory_order_relaxed));
  mp_u64(p, "install_unverifiable_records", c.install_unverifiable_records);
  mp_u64(p, "install_unverifiable_reads_total", c.install_unverifiable_reads_total);
  mp_u64(p, "join_full_activation_seq", c.join_full_activation_seq);
  // The state is converted to its name, so readers compare text and do not depend on the numeric
  // order of the states.
  mp_str(p, "fullsync_state", fullsync_run_state_name(c.fullsync_state));
  mp_str(p, "fullsync_meta_state", fullsync_run_state_name(c.fullsync_meta_state));
  mp_u64(p, "fullsync_source_worker", c.fullsync_source_worker);
  mp_u64(p, "fullsync_source_walks_total", c.fullsync_source_walks_total);
  mp_u64(p, "fullsync_label", c.fullsync_label);
  mp_u64(p, "fullsync_partitions_total", c.fullsync_partitions_total);
  mp_u64(p, "fullsync_partitions_adopted", c.fullsync_partitions_adopted);
  mp_u64(p, "fullsync_records_adopted", c.fullsync_records_adopted);
  mp_u64(p, "fullsync_bytes_adopted", c.fullsync_bytes_adopted);
  mp_u64(p, "fullsync_source_node", c.fullsync_source_node);
  mp_u64(p, "fullsync_digest_mismatch_total", c.fullsync_digest_mismatch_total);
  mp_u64(p, "fullsync_shared_gap_total", c.fullsync_shared_gap_total);
  mp_u64(p, "fullsync_single_voter_adopted_total", c.fullsync_single_voter_adopted_total);
  mp_u64(p, "fullsync_crosscheck_fail_total", c.fullsync_crosscheck_fail_total);
  mp_u64(p, "fullsync_pull_errors_total", c.fullsync_pull_errors_total);
  mp_u64(p, "fullsync_digests_consulted_total", c.fullsync_digests_consulted_total);
  mp_u64(p, "fullsync_digest_splits_total", c.fullsync_digest_splits_total);
  mp_u64(p, "fullsync_bad_record_total", c.fullsync_bad_record_total);
  mp_u64(p, "fullsync_last_agreement", c.fullsync_last_agreement);
  mp_u64(p, "fullsync_resumes_total", c.fullsync_resumes_total);
  mp_u64(p, "fullsync_completed_total", c.fullsync_completed_total);
  mp_u64(p, "fullsync_meta_adopted_total", c.fullsync_meta_adopted_total);
  mp_u64(p, "fullsync_page_timeouts_total", c.fullsync_page_timeouts_total);
  mp_u64(p, "fullsync_meta_gaps", c.fullsync_meta_gaps);
  mp_u64(p, "fullsync_started_ms", c.fullsync_started_ms);
  mp_u64(p, "fullsync_finished_ms", c.fullsync_finished_ms);
  mp_u64(p, "leader_history_handoffs", c.leader_history_handoffs);
  return mp_result(p);
}

// Section 13: two blocks per peer below the record's peer count (at most 128); stops after the block that
// crossed the limit. A node without peers prints nothing here.
int metrics_section_peers(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  const ClusterMetrics& c = ctx->metrics->cluster;
  // Clamps the record's peer count to the size of its array. A count above CLUSTER_METRICS_PEERS
  // would otherwise make the loop read past the last peer.
  const uint32_t count = c.peer_count < CLUSTER_METRICS_PEERS ? c.peer_count : CLUSTER_METRICS_PEERS;
  // Keys carry the position i, not the node id. A reader has to take the node from the "node_id"
  // member, because the same position can stand for another node in a later snapshot if the
  // record's order changes.
  for (uint32_t i = 0; i < count && !mp_over(p); i++) {
    const ClusterPeerMetrics& peer = c.peers[i];
    // The cast gives %llu the exact argument type it needs; uint64_t is unsigned long on 64-bit
    // Linux, which is a different type even though it has the same width.
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    mp_printf(p, "  \"cluster_peer_%u_node_id\": %u,\n", i, peer.node_id);
    mp_printf(p, "  \"cluster_peer_%u_alive\": %u,\n", i, peer.alive != 0 ? 1u : 0u);
    mp_printf(p, "  \"cluster_peer_%u_lag_seq\": %llu,\n", i, ull(peer.lag_seq));
    mp_printf(p, "  \"cluster_peer_%u_last_durable_seq\": %llu,\n", i, ull(peer.last_durable_seq));
    mp_printf(p, "  \"cluster_peer_%u_last_applied_seq\": %llu,\n", i, ull(peer.last_applied_seq));
    mp_printf(p, "  \"cluster_peer_%u_next_index\": %llu,\n", i, ull(peer.next_index));
    mp_printf(p, "  \"cluster_peer_%u_ae_send_count\": %llu,\n", i, ull(peer.ae_send_count));
    mp_printf(p, "  \"cluster_peer_%u_ae_send_items\": %llu,\n", i, ull(peer.ae_send_items));
    mp_printf(p, "  \"cluster_peer_%u_ae_send_fail_count\": %llu,\n", i, ull(peer.ae_send_fail_count));
    mp_printf(p, "  \"cluster_peer_%u_ae_reject_count\": %llu,\n", i, ull(peer.ae_reject_count));
    mp_printf(p, "  \"cluster_peer_%u_lane_count_mismatch\": %u,\n", i, peer.lane_count_mismatch != 0 ? 1u : 0u);
    mp_printf(p, "  \"cluster_peer_%u_removed\": %u,\n", i, peer.removed != 0 ? 1u : 0u);
    // A zero learner flag prints as "voter". Whether the peer was removed or evicted is shown by
    // the separate members next to it, so this role alone does not tell that a peer still counts.
    mp_printf(p, "  \"cluster_peer_%u_cluster_role\": \"%s\",\n", i, peer.learner == 0 ? "voter" : "learner");
    mp_printf(p, "  \"cluster_peer_%u_evicted_voter\": %u,\n", i, peer.evicted_voter != 0 ? 1u : 0u);
    // The check between the two blocks: when the first block already crossed the limit, the second
    // is not attempted.
    if (mp_over(p)) break;
    mp_printf(p, "  \"cluster_peer_%u_ae_ack_count\": %llu,\n", i, ull(peer.ae_ack_count));
    mp_printf(p, "  \"cluster_peer_%u_ae_pipe_inflight\": %u,\n", i, peer.ae_pipe_inflight);
    mp_printf(p, "  \"cluster_peer_%u_ae_pipe_resets\": %llu,\n", i, ull(peer.ae_pipe_resets));
    mp_printf(p, "  \"cluster_peer_%u_ae_payload_cap\": %u,\n", i, peer.ae_payload_cap);
  }
  return mp_result(p);
}

// Section 14: replication pipeline.
int metrics_section_repl_pipeline(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  const ClusterMetrics& c = ctx->metrics->cluster;
  // In contrast to section 13, these members are printed on a node without peers too, so the keys
  // are there on any node.
  mp_u64(p, "raft_ae_pipeline_depth", c.raft_ae_pipeline_depth);
  mp_u64(p, "raft_ae_max_payload_bytes", c.raft_ae_max_payload_bytes);
  mp_u64(p, "fabric_socket_buffer_bytes", c.fabric_socket_buffer_bytes);
  mp_u64(p, "fabric_sock_sndbuf_bytes", c.fabric_sock_sndbuf_bytes);
  mp_u64(p, "fabric_sock_rcvbuf_bytes", c.fabric_sock_rcvbuf_bytes);
  mp_u64(p, "fabric_sock_buf_clamped_total", c.fabric_sock_buf_clamped_total);
  mp_u64(p, "ae_pipe_overlapped_sends_total", c.ae_pipe_overlapped_sends_total);
  mp_u64(p, "ae_pipe_drained_total", c.ae_pipe_drained_total);
  mp_u64(p, "ae_resend_rebuilt_total", c.ae_resend_rebuilt_total);
  mp_u64(p, "ae_success_term_mismatch_total", c.ae_success_term_mismatch_total);
  mp_u64(p, "ae_recv_grow_total", c.ae_recv_grow_total);
  mp_u64(p, "ae_recv_shrink_total", c.ae_recv_shrink_total);
  mp_u64(p, "ae_recv_max_bytes", c.ae_recv_max_bytes);
  mp_u64(p, "ae_recv_too_large_total", c.ae_recv_too_large_total);
  return mp_result(p);
}

// Section 15: pipeline resets per reason; stops after the reason that crossed the limit.
int metrics_section_ae_pipe_resets(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  const ClusterMetrics& c = ctx->metrics->cluster;
  // The reset reason selects both the counter and, through its name, the key. These are sums kept
  // in the cluster record; the resets of a single peer are printed in section 13.
  for (uint32_t r = 0; r < CLUSTER_AE_RESET_REASONS && !mp_over(p); r++) {
    mp_printf(p, "  \"ae_pipe_resets_%s_total\": %llu,\n", cluster_ae_pipe_reset_reason_name(r),
              static_cast<unsigned long long>(c.ae_pipe_resets_total[r]));
  }
  return mp_result(p);
}

// ---------------------------------------------------------------------------------------------------------------
// Section 17: production signals.
namespace {

// Remembered across snapshots: the node's planned memory (computed once) and the signatures of the last
// configuration and rating-spread warnings, so that each distinct situation is logged once.
uint64_t g_planned_mem_mib = 0;
// A value of 0 stands for "nothing logged yet". A real signature cannot be 0: the configuration
// one has bit 62 or 63 set and the spread one contains a percentage above 20. Because just the
// last signature is kept, a change from situation A to B and back to A logs three times.
uint64_t g_config_warn_signature = 0;
uint64_t g_spread_warn_signature = 0;

// Plans the node's memory on first use and returns the stored result afterwards. The first
// configuration passed in decides the answer for the rest of the process; later changes to it do
// not show. The store has no lock and relies on the snapshot being written by one thread.
uint64_t planned_memory_mib(const NodeConfig* config) {
  if (g_planned_mem_mib == 0) {
    // The plan is allocated on the heap, which keeps it off the caller's stack, and is released
    // when this block ends.
    auto plan = std::make_unique<MemPlan>();
    ledger_mem_plan(config, plan.get());
    // The shift turns bytes into MiB, rounding down: 5368709120 bytes become 5120.
    const uint64_t mib = plan->need >> 20;
    // 0 is taken by "not computed yet", so a plan below 1 MiB is stored as 1. Otherwise the
    // planning would be repeated for every snapshot.
    g_planned_mem_mib = mib != 0 ? mib : 1;
  }
  return g_planned_mem_mib;
}

// The AT-6 figures section 17 prints (items 6 and 7).
struct MetricsAt6View {
  // The rc_ fields describe the ceiling: its quorum and own figures, the rate now applied, the
  // refusals, and the flags of the last decision in rc_why.
  uint32_t rc_quorum_ops, rc_quorum_node, rc_own_ops, rc_applied_ops, rc_why;
  double rc_rate;
  uint64_t rc_refused_total, rc_decreases_total, rc_increases_total;
  // The inputs the ceiling was judged on, in their natural units: ratios without a unit, costs and
  // horizons in seconds. Conversions such as seconds to microseconds are left to the printing.
  double signal_ckpt_multiplier, signal_ckpt_cost_per_batch_s, signal_ring_headroom, signal_ring_ttf_s,
      signal_ring_reclaim_horizon_s, signal_dedup_resident_ratio, signal_dedup_handoff_ratio;
  int64_t signal_ckpt_cost_source;
};

// The AT-6 state of the daemon's tick, its ceiling and the engine's two ceiling counters (applied rate, refusals).
MetricsAt6View metrics_at6_view(LedgerEngine* engine) {
  // Bound by reference to the daemon's state and copied field by field into the view, so the
  // section prints from a private copy and does not touch the state again.
  const ObridbdAt6State& s = g_at6;
  MetricsAt6View v{};
  v.rc_quorum_ops = s.quorum_ops;
  v.rc_quorum_node = s.quorum_node;
  v.rc_own_ops = s.own_ops;
  v.rc_rate = rc_rate(&s.ceiling);
  // The applied rate and the refusals come from the engine, where the ceiling takes effect, and
  // everything else from the daemon's state. The applied rate can therefore differ from rc_rate
  // for a while.
  v.rc_applied_ops = engine->write_ceiling.rate_ops.load();
  v.rc_refused_total = engine->write_ceiling.refusals.load();
  v.rc_decreases_total = s.ceiling.cuts;
  v.rc_increases_total = s.ceiling.grows;
  v.rc_why = s.ceiling.last_flags;
  v.signal_ckpt_multiplier = s.pressure.ckpt_load;
  v.signal_ckpt_cost_per_batch_s = s.ckpt_cost_s;
  v.signal_ckpt_cost_source = int64_t(s.ckpt_cost_method);
  v.signal_ring_headroom = s.pressure.wal_ring_headroom;
  v.signal_ring_ttf_s = s.ring_full_s;
  v.signal_ring_reclaim_horizon_s = s.reclaim_horizon_s;
  v.signal_dedup_resident_ratio = s.pressure.dedup_resident;
  v.signal_dedup_handoff_ratio = s.pressure.handoff_ratio;
  return v;
}

// The cluster's rating summary as the snapshot prints it.
void metrics_cluster_rating(LedgerEngine* engine, MetricsClusterRating* out) {
  ClusterRatingSummary summary{};
  // Computed afresh for each snapshot; nothing from an earlier rating is kept. The output is reset
  // before it is filled, so fields not assigned below have their defaults.
  cluster_rating_compute(engine->runtime.cluster, &summary);
  *out = MetricsClusterRating{};
  out->rated = summary.rated != 0 ? 1 : 0;
  out->rated_ops = summary.rated_ops;
  out->slo_ms = summary.slo_ms;
  out->voters = summary.voters;
  out->spread_pct = summary.spread_pct;
  out->min_mem_mib = summary.min_memory_mib;
  // Copies the reason with its length limited to the destination, cutting a longer text and
  // terminating it in any case.
  snprintf(out->why, sizeof(out->why), "%s", summary.why_text);
}

// Counts the process's open descriptors by listing /proc/self/fd. Returns 0 and the count, or -1
// with the output untouched when the directory cannot be opened; the caller then leaves the member
// out.
int open_fd_count(int64_t* out) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t count = 0;
  // The bound of 16777216 entries guarantees that the loop ends. Normally it stops earlier, when
  // readdir returns null.
  for (uint32_t guard = 0; guard < (1u << 24); guard++) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    // Skips "." and "..", which are the entries of this directory that start with a dot.
    if (entry->d_name[0] != '.') count++;
  }
  closedir(dir);
  // opendir itself holds a descriptor that shows up in the listing. With 0, 1 and 2 open, the loop
  // counts 4 entries and the result is 3.
  count -= 1;  // the directory handle used for counting
  *out = count < 0 ? 0 : count;
  return 0;
}

}  // namespace

// Compares this node's configuration with the cluster rating and reports two verdicts through the
// output pointers, 1 for a shortfall. The verdicts are worked out anew on each call, while the
// warnings depend on the remembered signatures, so a lasting shortfall keeps its member at 1 but
// is not logged again.
void metrics_cluster_config_verdicts(const MetricsClusterRating* rating, uint64_t planned_mib, uint64_t hot_hard_limit,
                                     int* mem_short, int* dedup_short) {
  *mem_short = 0;
  *dedup_short = 0;
  const bool rated = rating->rated != 0;
  const uint32_t voters = rating->voters;
  // With no rating and at most one voter there is nothing to compare with. The outputs were
  // cleared above, so the caller gets two zeros.
  if (!rated && voters <= 1) return;
  const uint64_t tps = rating->rated_ops;
  // One minute of writes at the rated load. A rating of 5000 gives 300000, so a hard limit of
  // 200000 entries counts as short and one of 300000 does not. Without a rating the product is 0,
  // and no unsigned limit is below that.
  const uint64_t rated_x60 = rated ? tps * 60 : 0;
  // A minimum of 0 means the voters' memory is unknown and rules out the memory verdict, as does
  // having a single voter.
  const uint64_t min_mem = rating->min_mem_mib;
  *mem_short = (voters > 1 && min_mem != 0 && planned_mib > min_mem) ? 1 : 0;
  *dedup_short = (hot_hard_limit != 0 && hot_hard_limit < rated_x60) ? 1 : 0;
  if (*mem_short != 0 || *dedup_short != 0) {
    // Packs the situation into one number: the rated figure in the low 24 bits, the smallest
    // memory from bit 24 up and the two verdicts in bits 62 and 63. A change in any of them logs
    // again. The planned memory is not part of it, since it stays the same for the process.
    const uint64_t signature = (min_mem << 24) | (tps & 0xFFFFFFu) | (static_cast<uint64_t>(*dedup_short) << 62) |
                               (static_cast<uint64_t>(*mem_short) << 63);
    if (signature != g_config_warn_signature) {
      // Stored before the messages, and covering both verdicts at once: if one of them changes
      // while the other persists, the persisting one is logged again with it.
      g_config_warn_signature = signature;
      // The two messages are independent, so one new signature can produce both.
      if (*mem_short != 0) {
        ledger_log_message(
            LOG_LEVEL_WARN, "autotune", "autotune_config_exceeds_cluster_memory",
            "autotune: this node's configuration plans %llu MiB, more than the smallest voter's usable %u MiB. "
            "With the same config on every node that voter runs out first; run `obrictl autotune-plan` for "
            "values that fit it",
            static_cast<unsigned long long>(planned_mib), static_cast<unsigned>(min_mem));
      }
      if (*dedup_short != 0) {
        ledger_log_message(
            LOG_LEVEL_WARN, "autotune", "autotune_config_dedup_below_rating",
            "autotune: dedup_hot_hard_limit_entries=%llu is below the cluster rating x 60 s (%u TPS -> %llu): "
            "at the rated load the dedup tier sheds writes before it can hand identities off; run `obrictl "
            "autotune-plan`",
            static_cast<unsigned long long>(hot_hard_limit), static_cast<unsigned>(tps),
            static_cast<unsigned long long>(rated_x60));
      }
    }
  }
  // A spread of exactly 20 percent is accepted and 21 is reported. This part does not depend on
  // the verdicts above and needs a rating, because the message quotes the rated figure.
  if (rated && rating->spread_pct > 20) {
    // The rated figure in the upper half and the spread in the lower half, so a change in either
    // logs again. A rating that moves between snapshots therefore repeats the warning with the new
    // numbers.
    const uint64_t signature = (tps << 32) | rating->spread_pct;
    if (signature != g_spread_warn_signature) {
      g_spread_warn_signature = signature;
      ledger_log_message(
          LOG_LEVEL_WARN, "autotune", "autotune_cluster_rating_spread",
          "autotune: voters' ratings differ by %u%%; the cluster is rated %u ops/s at %u ms, its slowest "
          "voter's figure",
          rating->spread_pct, static_cast<unsigned>(tps), rating->slo_ms);
    }
  }
}

// Forgets both signatures, so the next shortfall or spread is logged even if it was reported
// before. The planned memory stays cached.
void metrics_cluster_config_warnings_reset(void) {
  g_config_warn_signature = 0;
  g_spread_warn_signature = 0;
}

// Prints the largest section, step by step in a fixed order. Members go through SIG or an explicit
// mp_over check, so formatting stops once the document is full, while the rating, the verdicts and
// their warnings still run.
int metrics_section_production_signals(char* out, size_t room, const MetricsCtx* ctx) {
  MetricsPrinter printer = metrics_printer(out, room);
  MetricsPrinter* p = &printer;
  LedgerEngine* engine = ctx->engine;
  const NodeConfig* config = ctx->config;
  const ServerMetrics* client = ctx->client;
  auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };

  // 1-2.
  SIG(mp_raw(p, "serving", "true"));
  // These members are constants here; they do not reflect a state that was looked up.
  SIG(mp_str(p, "startup_phase", "serving"));
  SIG(mp_str(p, "build_version", "0.0.1-preview"));
  SIG(mp_str(p, "build_features", "join_gap_v1"));
  SIG(mp_str(p, "build_commit", ""));

  // 3. Autotune, only while the daemon's autotune state is active. The autotune record, its plan and its applied
  // settings arrive with the capacity-planning work; until then no plan or applied record exists, so the members
  // that depend on them are never printed.
  if (g_autotune.active) {
    // Printed as 1 whenever the block is entered. An inactive autotune state shows up as three
    // missing keys, not as zeros.
    SIG(mp_u64(p, "autotune_observe", 1));
    SIG(mp_u64(p, "autotune_layout", g_autotune.layout));
    SIG(mp_u64(p, "autotune_record_stale", g_autotune.stale ? 1 : 0));
  }

  // 4. Cluster rating, always.
  MetricsClusterRating rating{};
  // Not wrapped in SIG, because the verdicts further down need the rating even when none of its
  // members fits any more.
  metrics_cluster_rating(engine, &rating);

  SIG(mp_i64(p, "autotune_cluster_rated", rating.rated != 0 ? 1 : 0));
  SIG(mp_u64(p, "autotune_cluster_rated_tps", rating.rated_ops));
  SIG(mp_u64(p, "autotune_cluster_rating_slo_ms", rating.slo_ms));
  SIG(mp_u64(p, "autotune_cluster_rating_voters", rating.voters));
  SIG(mp_u64(p, "autotune_cluster_rating_spread_pct", rating.spread_pct));
  SIG(mp_u64(p, "autotune_cluster_min_mem_mib", rating.min_mem_mib));
  SIG(mp_str(p, "autotune_cluster_rating_why", rating.why));

  // 5-7. The AT-6 resource ceiling.
  const bool enforceable = config->write_latency_slo_ms != 0 && strcmp(config->write_slo_mode, "off") != 0;
  // The ceiling can be enforced when a latency target is set and the mode is anything but "off". A
  // target of 50 with mode "off" gives 0, and so does a target of 0 with any mode. The comparison
  // is exact, so the case of the letters matters.
  SIG(mp_i64(p, "autotune_resource_ceiling_enforceable", enforceable ? 1 : 0));
  // Taken once, so that the members below agree with each other, in particular the two counts and
  // their sum.
  const MetricsAt6View a6_view = metrics_at6_view(engine);
  const MetricsAt6View* a6 = &a6_view;
  SIG(mp_u64(p, "autotune_resource_ceiling_quorum_ops", a6->rc_quorum_ops));
  SIG(mp_u64(p, "autotune_resource_ceiling_quorum_node", a6->rc_quorum_node));
  SIG(mp_u64(p, "autotune_resource_ceiling_own_ops", a6->rc_own_ops));
  SIG(mp_fixed(p, "autotune_resource_ceiling_ops", a6->rc_rate, 0));
  SIG(mp_u64(p, "autotune_resource_ceiling_applied_ops", a6->rc_applied_ops));
  SIG(mp_u64(p, "autotune_resource_ceiling_refused_total", a6->rc_refused_total));
  SIG(mp_u64(p, "autotune_resource_ceiling_decreases_total", a6->rc_decreases_total));
  SIG(mp_u64(p, "autotune_resource_ceiling_increases_total", a6->rc_increases_total));
  // Derived from the two members above: 3 decreases and 5 increases print 8.
  SIG(mp_u64(p, "autotune_adjustments_total_resource_ceiling", a6->rc_decreases_total + a6->rc_increases_total));
  SIG(mp_u64(p, "autotune_resource_ceiling_why", a6->rc_why));
  SIG(mp_fixed(p, "autotune_signal_ckpt_multiplier", a6->signal_ckpt_multiplier, 3));
  // Kept in seconds and printed in microseconds: 0.00025 s appears as 250.000.
  SIG(mp_fixed(p, "autotune_signal_ckpt_cost_per_batch_us", a6->signal_ckpt_cost_per_batch_s * 1e6, 3));
  SIG(mp_i64(p, "autotune_signal_ckpt_cost_source", a6->signal_ckpt_cost_source));
  SIG(mp_fixed(p, "autotune_signal_ring_headroom", a6->signal_ring_headroom, 2));
  SIG(mp_fixed(p, "autotune_signal_ring_ttf_s", a6->signal_ring_ttf_s, 0));
  SIG(mp_fixed(p, "autotune_signal_ring_reclaim_horizon_s", a6->signal_ring_reclaim_horizon_s, 1));
  SIG(mp_fixed(p, "autotune_signal_dedup_resident_ratio", a6->signal_dedup_resident_ratio, 4));
  SIG(mp_fixed(p, "autotune_signal_dedup_handoff_ratio", a6->signal_dedup_handoff_ratio, 2));

  // 8. Configuration verdicts against the cluster rating (and their once-per-situation warnings).
  int mem_short = 0, dedup_short = 0;
  // The reverse of the early return in the verdict function. A lone node without a rating skips
  // the memory planning and passes 0, which that function never looks at. If one of the two
  // conditions changes, the other has to follow.
  const bool needs_plan = rating.rated != 0 || rating.voters > 1;
  // Called outside SIG, so a full document cannot suppress the warnings.
  metrics_cluster_config_verdicts(&rating, needs_plan ? planned_memory_mib(config) : 0,
                                  config->dedup_hot_hard_limit_entries, &mem_short, &dedup_short);
  SIG(mp_i64(p, "autotune_cluster_config_mem_short", mem_short));
  SIG(mp_i64(p, "autotune_cluster_config_dedup_short", dedup_short));

  // 9. Per operation class latency.
  for (uint32_t c = 0; c < SERVER_OP_CLASSES; c++) {
    // For each class the count and the time total come before the buckets, and the room is checked
    // again ahead of each of the three parts.
    const char* cls = SERVER_OP_CLASS_NAMES[c];
    if (!mp_over(p))
      mp_printf(p, "  \"server_e2e_latency_op_%s_count\": %llu,\n", cls, ull(client->v[SM_CLASS_COUNT + c]));
    if (!mp_over(p))
      mp_printf(p, "  \"server_e2e_latency_op_%s_ns_total\": %llu,\n", cls, ull(client->v[SM_CLASS_NS + c]));
    for (uint32_t b = 0; b < SERVER_LATENCY_BUCKETS && !mp_over(p); b++) {
      // The histograms of all classes lie in one flat array, class after class. With 21 buckets,
      // class 2 and bucket 3 read offset 2 * 21 + 3 = 45.
      mp_printf(p, "  \"server_e2e_latency_op_%s_bucket_%s\": %llu,\n", cls, SERVER_E2E_BUCKET_NAMES[b],
                ull(client->v[SM_CLASS_HIST + c * SERVER_LATENCY_BUCKETS + b]));
    }
  }

  // 10. One member per non-zero response counter, class by class, status by status.
  for (uint32_t c = 0; c < SERVER_OP_CLASSES && !mp_over(p); c++) {
    // Classes form the outer loop, so the statuses of one class stay together in the document.
    for (uint32_t st = 0; st < SERVER_STATUS_SLOTS && !mp_over(p); st++) {
      // The same flat layout with one row of status slots per class: at 50 slots, class 1 and
      // status 4 read offset 54.
      const uint64_t n = client->v[SM_CLASS_STATUS + c * SERVER_STATUS_SLOTS + st];
      // A missing key means the count is 0. The double underscore marks where the class ends,
      // because class names such as "get_balance" contain single ones.
      if (n != 0)
        mp_printf(p, "  \"server_responses_%s__%s\": %llu,\n", SERVER_OP_CLASS_NAMES[c], status_label(st), ull(n));
    }
  }

  // 11-12. WAL sync and write latency.
  WalFsyncLatency fsync_latency{};
  // The whole latency record is fetched in one call, so count, total and buckets are printed from
  // one copy even while the WAL goes on syncing.
  wal_fsync_latency_snapshot(ctx->engine->wal, &fsync_latency);
  SIG(mp_u64(p, "wal_fsync_latency_count", fsync_latency.count));
  SIG(mp_u64(p, "wal_fsync_latency_ns_total", fsync_latency.total_ns));
  SIG(mp_u64(p, "wal_fsync_latency_max_ns", fsync_latency.max_ns));
  for (uint32_t b = 0; b < WAL_LATENCY_BUCKETS && !mp_over(p); b++) {
    mp_printf(p, "  \"wal_fsync_latency_bucket_%s\": %llu,\n", WAL_FSYNC_BUCKET_NAMES[b],
              ull(fsync_latency.buckets[b]));
  }
  WalPwriteLatency pwrite_latency{};
  wal_pwrite_latency_snapshot(ctx->engine->wal, &pwrite_latency);
  SIG(mp_u64(p, "wal_pwrite_latency_count", pwrite_latency.count));
  SIG(mp_u64(p, "wal_pwrite_latency_ns_total", pwrite_latency.total_ns));
  // The slow writes are broken down by context switches: "nivcsw" is the involuntary and "nvcsw"
  // the voluntary count, as in the fields of getrusage.
  SIG(mp_u64(p, "wal_pwrite_slow_total", pwrite_latency.slow_writes));
  SIG(mp_u64(p, "wal_pwrite_slow_nivcsw_total", pwrite_latency.slow_involuntary));
  SIG(mp_u64(p, "wal_pwrite_slow_nvcsw_total", pwrite_latency.slow_voluntary));
  SIG(mp_u64(p, "wal_pwrite_slow_preempted_total", pwrite_latency.slow_preempted));
  // Tells the reader whether the switch figures above are supported here, so that zeros among them
  // can be interpreted.
  SIG(mp_i64(p, "wal_pwrite_csw_supported", wal_pwrite_csw_supported() ? 1 : 0));
  for (uint32_t b = 0; b < WAL_LATENCY_BUCKETS && !mp_over(p); b++) {
    // The bucket names are shared with the fsync histogram; the key prefix keeps the members
    // distinct.
    mp_printf(p, "  \"wal_pwrite_latency_bucket_%s\": %llu,\n", WAL_FSYNC_BUCKET_NAMES[b],
              ull(pwrite_latency.buckets[b]));
  }

  // 13. Checkpoints; the duration buckets are printed cumulatively.
  const CheckpointCommittedState& ck = *engine->ckpt_committed;
  SIG(mp_u64(p, "checkpoint_written_total", load(ck.written_total)));
  SIG(mp_u64(p, "checkpoint_deferred_total", load(ck.deferred_total)));
  SIG(mp_u64(p, "checkpoint_failures_total", load(ck.failures_total)));
  SIG(mp_u64(p, "checkpoint_last_duration_ns", load(ck.last_duration_ns)));
  SIG(mp_u64(p, "checkpoint_max_duration_ns", load(ck.max_duration_ns)));
  SIG(mp_u64(p, "checkpoint_duration_ns_total", load(ck.duration_ns_total)));
  SIG(mp_u64(p, "checkpoint_last_unix_ms", load(ck.last_unix_ms)));
  // Running sum for the duration buckets. Stored counts of 2, 3 and 1 with 4 beyond the last bound
  // would print 2, 5, 6 and finally 10 for "inf".
  uint64_t cumulative = 0;
  // The room check is inside the loop and not in its condition, so the sum covers every bucket
  // even when the printing has stopped.
  for (uint32_t b = 0; b < CHECKPOINT_DURATION_BUCKETS; b++) {
    cumulative += load(ck.duration_buckets[b]);
    if (!mp_over(p)) {
      // The key is made from the bound itself, so a changed bounds table renames the members by
      // itself.
      mp_printf(p, "  \"checkpoint_duration_bucket_%llums\": %llu,\n", ull(CHECKPOINT_DURATION_BOUNDS_MS[b]),
                ull(cumulative));
    }
  }
  // The array has one entry more than there are bounds, for durations above the last one. Adding
  // it makes the "inf" member the total of all buckets.
  cumulative += load(ck.duration_buckets[CHECKPOINT_DURATION_BUCKETS]);
  SIG(mp_u64(p, "checkpoint_duration_bucket_inf", cumulative));

  // 14. Authentication refusals by reason.
  for (uint32_t r = 0; r < AUTH_REJECT_KINDS && !mp_over(p); r++) {
    // Reasons with no refusals are printed as 0, in contrast to the response counters in step 10.
    mp_printf(p, "  \"auth_rejections_%s_total\": %llu,\n", LEDGER_AUTH_REJECT_REASON_NAMES[r],
              ull(engine->auth_rejections[r].load(std::memory_order_relaxed)));
  }

  // 15-16.
  SIG(mp_u64(p, "dedup_hot_target_entries", config->dedup_hot_target_entries));
  SIG(mp_u64(p, "dedup_hot_hard_limit_entries", config->dedup_hot_hard_limit_entries));
  int64_t open_fds = 0;
  // When the listing fails the member is left out, since a 0 would look like a real count.
  if (open_fd_count(&open_fds) == 0) SIG(mp_i64(p, "process_open_fds", open_fds));
  struct rlimit fd_limit {};
  // Three conditions guard the member: the call succeeded, the soft limit is not 0 and it is at
  // most 2^40 - 1. An unlimited setting, RLIM_INFINITY, is far above that bound on Linux, so it
  // leaves the key out instead of printing a meaningless huge number.
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur != 0 &&
      static_cast<uint64_t>(fd_limit.rlim_cur) <= 1099511627775ULL) {
    SIG(mp_u64(p, "process_max_fds", static_cast<uint64_t>(fd_limit.rlim_cur)));
  }

  // 17.
  SIG(mp_u64(p, "dedup_compaction_level", engine->write.admission.compaction_level.load(std::memory_order_relaxed)));
  // Both thresholds are literals, not read from the configuration or the store, so a change to the
  // limits used elsewhere does not show up here by itself.
  SIG(mp_u64(p, "dedup_runs_yellow_threshold", 48));
  SIG(mp_u64(p, "dedup_runs_red_threshold", 72));

  // 18. The ledger registry.
  if (!mp_over(p)) metrics_print_ledgers(p, ctx);

  // 19. History export groups. TODO: history retention counts no export-group conflicts per sub-code yet; the
  // twelve members read 0.
  const uint32_t group_rows = metrics_history_export_group_rows(ctx);
  HistoryRetentionFigures hr;
  // Fetched once for both figures below. The group count printed first comes from group_rows and
  // not from this call.
  history_retention_figures(ctx->engine, &hr);
  SIG(mp_u64(p, "history_export_groups_count", group_rows));
  SIG(mp_u64(p, "history_export_groups_stalled", hr.export_groups_stalled));
  SIG(mp_u64(p, "history_export_group_generation_changes_total", hr.export_group_generation_changes_total));
  // The numeric code is the end of the key; 64 to 75 inclusive gives the twelve members.
  for (int code = 64; code <= 75 && !mp_over(p); code++) {
    mp_printf(p, "  \"history_export_group_conflicts_total_%d\": %llu,\n", code, 0ULL);
  }
  // This call gets the printer but no context, so the earlier call that was given the context and
  // returned group_rows has to stay ahead of it.
  if (!mp_over(p)) metrics_print_history_export_groups(p);
  return mp_result(p);
}
