// The engine's side of the query indexes: creating the three indexes with their reference limits from the index
// memory budget, the index builder and the index cold tier at open; the cold stores' bad-run hook; closing and
// freeing them at shutdown; their figures in the engine metrics.
// Invariant: the cold tier is on only with an asynchronous builder and all three stores open; shutdown frees only
// what the open built, so it also serves as the open's unwinding.
// Callers: the engine open and shutdown, engine_get_metrics.
#include "query/ledger_engine_query.h"

#include <stdio.h>
#include <string.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_metrics.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_mem_budget.h"

namespace {

// The same slot count goes to all three index inits; the builder's intake ring is sized on its own
// from index_intake_ring_slots.
constexpr uint32_t INDEX_RING_SLOTS = 4096;
// References an eviction ahead of need takes per step between two filings: a tenth of the burst at the limit under
// full batches, so a job queued meanwhile waits little.
constexpr uint32_t FILER_EVICT_STEP = 1024;
// refs_limit clamps into this range, so a tiny budget still leaves an index 256 references and a
// huge one still fits the uint32_t result.
constexpr uint64_t REFS_MIN = 256;
constexpr uint64_t REFS_MAX = 4294967294ULL;

// The order is a contract: entry k describes q.cold[k], cold_stats[k] and q.cold_stores[k], and
// the metrics read stores 0, 1 and 2 as account history, timestamp and facet time. An
// account_history reference is 48 bytes with its key in bytes 0 to 15 and its seq at 24; changing
// a reference's layout means changing its row here.
constexpr EngineColdKind COLD_KINDS[QUERY_COLD_STORE_COUNT] = {
    {"account_history", 48, 24, 0, 16},
    {"timestamp", 32, 8, 0, 0},
    {"facet_time", 40, 8, 24, 8},
};

// Returns -1 so a failing step can end with one return statement. Text longer than err_size is cut
// off, and a null or empty buffer is skipped.
int put_text(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
  return -1;
}

// A percentage of 0 selects the default share. With a budget of 1000000, a 30 percent share and
// 48-byte references the limit is 30000000 / 4800 = 6250; a budget of 10000 gives 62, which is
// raised to 256. The product is formed in 128 bits so a large budget cannot wrap.
uint32_t refs_limit(uint64_t budget, uint32_t pct, uint32_t default_pct, uint32_t ref_bytes) {
  unsigned __int128 share = pct != 0 ? pct : default_pct;
  unsigned __int128 n = (unsigned __int128)budget * share / (100u * ref_bytes);
  if (n < REFS_MIN) n = REFS_MIN;
  if (n > REFS_MAX) n = REFS_MAX;
  return uint32_t(n);
}

// Nothing is returned because no failure here stops the open: the tier is either on with all three
// stores or off, with a log line saying why.
void open_cold_tier(LedgerEngine* engine, EngineQueryOpenTimes* times, bool budget) {
  QueryState& q = *engine->query;
  const NodeConfig& c = engine->config;
  // Checked before a store is touched, so with an inline builder there is nothing to close again.
  if (!ledger_index_builder_is_async(&q.builder)) {
    ledger_log_message(LOG_LEVEL_WARN, "index", "index_cold_needs_async",
                       "[index-cold] index_cold_tier set but async indexer inactive; cold tier off\n");
    return;
  }
  char dir[COLD_PATH_MAX];
  if (c.index_cold_dir[0] != '\0')
    snprintf(dir, sizeof(dir), "%s", c.index_cold_dir);
  else
    snprintf(dir, sizeof(dir), "%s/indexes/cold", c.data_dir);
  bool all = true;
  // The loop goes on after a failed store, so each store's open figures still reach the timing
  // line.
  for (uint32_t k = 0; k < QUERY_COLD_STORE_COUNT; k++) {
    const EngineColdKind& kind = COLD_KINDS[k];
    if (ledger_cold_store_open(&q.cold[k], dir, engine_storage_key(engine), kind.name, kind.ref_size, kind.seq_offset,
                               kind.key_offset, kind.key_len) != 0) {
      all = false;
    }
    ledger_cold_store_open_stats(&q.cold[k], &times->cold_stats[k]);
  }
  // One failed store turns the whole tier off. The stores that did open are closed here because
  // cold_tier_on is still unset, and engine_close_index_cold_stores would later return without
  // closing them.
  if (!all) {
    for (IndexColdStore& store : q.cold)
      ledger_cold_store_close(&store);
    ledger_log_message(LOG_LEVEL_WARN, "index", "index_cold_open_failed",
                       "[index-cold] failed to open cold tier; evicted refs will drop\n");
    return;
  }
  // Spilling is enabled only once all three stores are open, so an eviction is not directed at a
  // store that failed.
  ledger_account_history_index_enable_spill(&q.account_history);
  ledger_timestamp_index_enable_spill(&q.timestamp);
  ledger_facet_time_index_enable_spill(&q.facet_time);
  for (uint32_t k = 0; k < QUERY_COLD_STORE_COUNT; k++)
    q.cold_stores[k] = &q.cold[k];
  // Set after the cold_stores pointers are filled: code that sees the flag at 1 also finds the
  // pointers.
  q.cold_tier_on.store(1);
  ledger_log_message(LOG_LEVEL_INFO, "index", "index_cold_enabled",
                     "[index-cold] cold on-disk tier enabled (spill on eviction)\n");
  // Without a budget the open made no set_max_refs call, so there is no limit to trigger
  // evictions. The tier stays on and only the warning is given.
  if (!budget) {
    ledger_log_message(LOG_LEVEL_WARN, "index", "index_cold_no_budget",
                       "[index-cold] cold tier on but no memory budget (index_memory_budget_bytes / index_memory_pct "
                       "= 0): hot tier is unbounded so nothing will spill to disk\n");
  }
}

}  // namespace

const EngineColdKind* engine_query_cold_kind(uint32_t k) {
  return k < QUERY_COLD_STORE_COUNT ? &COLD_KINDS[k] : nullptr;
}

// An explicit byte figure wins over the percentage. For the percentage the base is the configured
// one, else the arena's reserved bytes, else its committed bytes. A base of 8589934592 at 5
// percent gives 429496729, rounded down.
uint64_t engine_index_memory_budget(const LedgerEngine* engine) {
  const NodeConfig& c = engine->config;
  if (c.index_memory_budget_bytes != 0) return c.index_memory_budget_bytes;
  if (c.index_memory_pct == 0) return 0;
  uint64_t base = c.index_memory_base_bytes;
  if (base == 0) base = engine->arena.reserved_bytes;
  if (base == 0) base = engine->arena.committed_bytes.load();
  unsigned __int128 product = (unsigned __int128)base * c.index_memory_pct;
  // Less than one whole byte counts as no budget; a base of 0 ends here too.
  if (product < 100) return 0;
  product /= 100;
  // A percentage above 100 on a very large base can pass 64 bits, so the result saturates instead
  // of wrapping.
  return product > UINT64_MAX ? UINT64_MAX : uint64_t(product);
}

// Only a failed index init or builder init returns -1, and what was built by then stays in place
// for engine_free_query_indexes. A builder or filer that does not start and a cold tier that does
// not open are logged, and the open continues without them.
int engine_query_indexes_open(LedgerEngine* engine, uint64_t anon_before, EngineQueryOpenTimes* times, char* err,
                              size_t err_size) {
  QueryState& q = *engine->query;
  const NodeConfig& c = engine->config;
  *times = EngineQueryOpenTimes{};
  // The address mixed with the clock gives different opens different epochs in practice; the low
  // bit is forced on so the value is never 0.
  q.chain.index_epoch.store((uint64_t(uintptr_t(engine)) ^ ledger_mono_ns()) | 1);
  // The three indexes, bounded by the index memory budget when there is one.
  if (ledger_account_history_index_init(&q.account_history, ledger_account_history_bucket_count(c.max_accounts),
                                        INDEX_RING_SLOTS) != 0) {
    return put_text(err, err_size, "failed to allocate account history index");
  }
  // Disabling account history skips only the prefault; the index itself is still created.
  if (c.disable_account_history_index == 0) ledger_account_history_index_prefault_start(&q.account_history);
  if (ledger_timestamp_index_init(&q.timestamp, INDEX_RING_SLOTS) != 0) {
    return put_text(err, err_size, "failed to allocate timestamp index");
  }
  if (ledger_facet_time_index_init(&q.facet_time, INDEX_RING_SLOTS) != 0) {
    return put_text(err, err_size, "failed to allocate facet time index");
  }
  uint64_t budget = engine_index_memory_budget(engine);
  // The default shares of 30, 30 and 40 percent divide the whole budget. With no budget the three
  // limits are left as the inits set them.
  if (budget != 0) {
    ledger_account_history_index_set_max_refs(
        &q.account_history, refs_limit(budget, c.index_memory_pct_account_history, 30, sizeof(AccountHistoryRef)));
    ledger_timestamp_index_set_max_refs(&q.timestamp,
                                        refs_limit(budget, c.index_memory_pct_timestamp, 30, sizeof(TimestampRef)));
    ledger_facet_time_index_set_max_refs(&q.facet_time,
                                         refs_limit(budget, c.index_memory_pct_facet_time, 40, sizeof(FacetTimeRef)));
  }
  times->t_index = ledger_mono_ns();
  // What the indexes took, for the memory accounting (a mirror engine's would be counted twice).
  uint64_t anon_after = 0;
  (void)ledger_process_anon_bytes(&anon_after);
  // An anon_before of 0 means there is no earlier reading to compare with. Requiring growth also
  // keeps the unsigned subtraction from wrapping when memory shrank meanwhile.
  if (anon_before != 0 && anon_before < anon_after && strstr(c.data_dir, "checkpoint_mirror_") == nullptr) {
    q.open_anon_bytes = anon_after - anon_before;
  }
  if (ledger_index_builder_init(&q.builder, engine, c.index_intake_ring_slots, c.index_builder_threads) != 0) {
    return put_text(err, err_size, "failed to init async index builder");
  }
  // Settled before the filer and the cold tier, since both ask whether the builder is
  // asynchronous.
  if (ledger_index_builder_start(&q.builder) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "index", "index_builder_start_failed",
                       "[index-builder] failed to start async indexer; falling back to inline\n");
    q.builder.async.store(0);
  }
  // Between filings the filer evicts account history ahead of need, so a filing rarely meets the burst at the
  // limit.
  q.filer.idle = [](void* index) {
    return ledger_account_history_index_evict_ahead(static_cast<AccountHistoryIndex*>(index), FILER_EVICT_STEP);
  };
  // The callback and its index are set before query_filer_start, so a running filer does not meet
  // a half-set pair.
  q.filer.idle_context = &q.account_history;
  // The filer is started only when the builder is not asynchronous.
  if (!ledger_index_builder_is_async(&q.builder) && query_filer_start(&q.filer) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "index", "index_filer_start_failed",
                       "[index-filer] failed to start the index filer; appends file on their own threads\n");
  }
  times->t_builder = ledger_mono_ns();
  // The budget is passed on only as a yes or no, for the warning that nothing will spill.
  if (c.index_cold_tier != 0) open_cold_tier(engine, times, budget != 0);
  times->t_cold = ledger_mono_ns();
  return 0;
}

// Only raises a flag, which keeps the work done inside the reporting cold store small; repeated
// calls leave it at 1.
void engine_cold_bad_run_hook(void* context) {
  auto* engine = static_cast<LedgerEngine*>(context);
  if (engine != nullptr) engine->query_flags.cold_damage.store(1);
}

void engine_query_cold_hooks_install(LedgerEngine* engine) {
  QueryState& q = *engine->query;
  if (q.cold_tier_on.load() == 0) return;
  for (IndexColdStore* store : q.cold_stores) {
    if (store == nullptr) continue;
    // The hook goes in before the damage count is read. In the other order, damage found between
    // the two steps would raise no flag.
    ledger_cold_store_set_bad_hook(store, engine_cold_bad_run_hook, engine);
    if (ledger_cold_store_damaged(store) != 0) engine->query_flags.cold_damage.store(1);
  }
}

void engine_close_index_cold_stores(LedgerEngine* engine) {
  if (engine->query == nullptr) return;  // a refused open that never attached the query state
  QueryState& q = *engine->query;
  // The exchange lets one caller do the closing; a second call, such as the one from
  // engine_free_query_indexes after an earlier close, returns at once.
  if (q.cold_tier_on.exchange(0) == 0) return;
  for (uint32_t k = 0; k < QUERY_COLD_STORE_COUNT; k++) {
    // The pointer is withdrawn before its store closes, so a later look at cold_stores finds null
    // and not a closed store.
    q.cold_stores[k] = nullptr;
    ledger_cold_store_close(&q.cold[k]);
  }
}

// The order matters. The filer's idle step evicts from account history and the builder spills into
// the cold stores, so both are stopped before the stores close and the indexes go. The indexes are
// destroyed in the reverse of their creation order.
void engine_free_query_indexes(LedgerEngine* engine) {
  if (engine->query == nullptr) return;  // a refused open that never attached the query state
  QueryState& q = *engine->query;
  query_filer_stop(&q.filer);
  ledger_index_builder_stop(&q.builder);
  engine_close_index_cold_stores(engine);
  ledger_index_builder_free(&q.builder);
  ledger_facet_time_index_destroy(&q.facet_time);
  ledger_timestamp_index_destroy(&q.timestamp);
  ledger_account_history_index_destroy(&q.account_history);
}

// Needs an attached query state. The figures are read one after another, not as one snapshot, so
// related counters can differ slightly while the builder runs.
void engine_query_get_metrics(LedgerEngine* engine, EngineMetrics* out) {
  QueryState& q = *engine->query;
  IndexBuilder& b = q.builder;
  uint64_t applied = b.applied_max_seq.load();
  uint64_t engine_applied = engine->published_batch_seq.load();
  out->index_applied_seq = applied;
  // The engine at 120 and the index at 100 give a lag of 20. An index that reads as ahead gives 0
  // instead of a wrapped number.
  out->index_lag_seq = engine_applied > applied ? engine_applied - applied : 0;
  {
    // These intake figures are plain fields guarded by the builder's mutex; the counters loaded
    // below are atomics and need no lock.
    std::lock_guard<std::mutex> hold(b.mutex);
    out->index_intake_depth = b.intake_depth;
    out->index_intake_high_water = b.intake_high_water;
    out->index_intake_drop_episodes_total = b.drop_episodes;
    out->index_intake_drop_first_unix_ms = b.drop_first_unix_ms;
    out->index_intake_drop_last_unix_ms = b.drop_last_unix_ms;
    out->index_cold_queue_high_water = b.cold_queue_high_water;
    out->index_cold_queue_bytes_high_water = b.cold_queue_bytes_high_water;
  }
  out->index_intake_capacity = b.ring_slots;
  out->index_intake_dropped = b.intake_dropped.load();
  out->index_intake_lost = b.intake_lost.load();
  uint64_t recorded = b.gap_recorded.load(), processed = b.gap_processed.load();
  out->index_intake_gap_recorded = recorded;
  out->index_intake_gap_replayed = b.gap_applied.load();
  out->index_intake_gap_covered = b.gap_covered.load();
  // Clamped like the lag, since processed is loaded after recorded and may have moved past it.
  out->index_intake_gap_pending = recorded > processed ? recorded - processed : 0;
  out->index_indexer_apply_ns_total = b.apply_ns.load();
  out->index_indexer_spill_ns_total = b.spill_ns.load();
  out->index_indexer_compact_ns_total = b.compact_ns.load();
  out->index_indexer_gap_ns_total = b.gap_ns.load();
  out->index_indexer_iter_ns_max = b.iter_ns_max.load();
  out->index_indexer_compact_ns_max = b.compact_ns_max.load();
  out->index_cold_queue_depth = ledger_index_builder_cold_queue_depth(&b);
  out->index_cold_queue_waits_total = b.cold_waits.load();
  out->index_cold_queue_wait_ns_total = b.cold_wait_ns.load();
  out->index_checkpoint_refused_cold_unflushed_total = q.health.ckpt_refused_cold_unflushed.load();
  out->index_ah_refs = ledger_account_history_index_ref_count(&q.account_history);
  out->index_ah_evicted = q.account_history.evicted_total.load();
  out->index_ts_refs = ledger_timestamp_index_ref_count(&q.timestamp);
  out->index_ts_evicted = q.timestamp.evicted_total.load();
  out->index_ft_refs = ledger_facet_time_index_ref_count(&q.facet_time);
  out->index_ft_evicted = q.facet_time.evicted_total.load();
  IndexColdStore* const* s = q.cold_stores;
  out->index_ah_cold_recs = ledger_cold_store_record_count(s[0]);
  out->index_ts_cold_recs = ledger_cold_store_record_count(s[1]);
  out->index_ft_cold_recs = ledger_cold_store_record_count(s[2]);
  out->index_ah_cold_runs = ledger_cold_store_run_count(s[0]);
  out->index_ts_cold_runs = ledger_cold_store_run_count(s[1]);
  out->index_ft_cold_runs = ledger_cold_store_run_count(s[2]);
  out->index_ah_cold_bytes = ledger_cold_store_bytes(s[0]);
  out->index_ts_cold_bytes = ledger_cold_store_bytes(s[1]);
  out->index_ft_cold_bytes = ledger_cold_store_bytes(s[2]);
  // Summed from the figures just stored, so the totals agree with the per-index values in the same
  // answer.
  out->index_cold_runs = out->index_ah_cold_runs + out->index_ts_cold_runs + out->index_ft_cold_runs;
  out->index_cold_bytes = out->index_ah_cold_bytes + out->index_ts_cold_bytes + out->index_ft_cold_bytes;
  uint64_t scan_failures = 0, list_changed = 0;
  for (IndexColdStore* store : q.cold_stores) {
    scan_failures += ledger_cold_store_scan_failures(store);
    list_changed += ledger_cold_store_scan_list_changed(store);
  }
  out->query_cold_scan_failures_total = scan_failures;
  out->query_cold_scan_list_changed_total = list_changed;
  // The descriptor figures take no store: one budget is shared by the cold scans of all stores.
  out->query_cold_scan_fds_in_use = ledger_cold_scan_fds_in_use();
  out->query_cold_scan_fds_per_scan = ledger_cold_scan_fds_per_scan();
  out->query_cold_scan_fd_budget = ledger_cold_scan_fd_budget();
  out->query_cold_scan_fd_budget_exhausted_total = ledger_cold_scan_fd_budget_exhausted_total();
}
