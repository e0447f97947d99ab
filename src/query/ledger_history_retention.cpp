// History retention's state of an engine: its allocation at boot (history_retention_init) and its teardown.
// Invariant: the state is allocated at most once per engine and freed only after the threads stopped.
// Callers: boot recovery (init), engine teardown (free), every retention entry point (state).
#include "query/ledger_history_retention.h"

#include <mutex>
#include <new>

#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention_internal.h"
#include "query/ledger_history_retention_state.h"
#include "store/ledger_segment.h"

namespace {

// Exclusive upper bound used only by the boot warning below: a lease TTL of 29999 ms warns, 30000
// ms does not.
constexpr uint32_t SHORT_TTL_MS = 30000;

// Adapts the lease registry's hook signature to hr_on_renew. The context must be the LedgerEngine
// stored beside the hook, because the cast is unchecked; the pin arguments are dropped.
int lease_renewed(void* context, uint64_t key, uint64_t gseq, int pin, uint64_t pin_position) {
  (void)pin;
  (void)pin_position;
  return hr_on_renew(static_cast<LedgerEngine*>(context), key, gseq);
}

}  // namespace

// Returns 0 both on success and when retention is configured off (hours == 0). In the off case
// engine->retention stays null, so a 0 does not mean that state exists. A null engine or a failed
// allocation gives -1.
int history_retention_init(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  const NodeConfig& cfg = engine->config;
  if (cfg.history_retention_hours == 0) return 0;
  // Only logs; the configured TTL stays in force. With a grace of 3600 s, a TTL of 20000 ms warns,
  // while a TTL of 0 or a grace of 0 skips the message.
  if (cfg.history_export_auto_forget_grace_s != 0 && cfg.export_lease_ttl_ms >= 1 &&
      cfg.export_lease_ttl_ms < SHORT_TTL_MS) {
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_auto_forget_short_ttl",
                       "[history] auto-forget is on with export_lease_ttl_ms=%u (< %u): a new leader waits one lease "
                       "TTL (at most half the grace) before it forgets, and an ack lost with the old leader is "
                       "recovered only if election + exporter leader rediscovery + one page fit inside it. Size "
                       "export_lease_ttl_ms above that (history-retention.md §7.6)",
                       cfg.export_lease_ttl_ms, SHORT_TTL_MS);
  }
  if (engine->retention != nullptr) return 0;  // once per process
  // The nothrow form turns an allocation failure into a null pointer, which the next check reports
  // as -1 instead of an exception.
  engine->retention = new (std::nothrow) HistoryRetention();
  if (engine->retention == nullptr) return -1;
  HistoryRetention* hr = engine->retention;
  {
    std::lock_guard<std::mutex> guard(hr->mutex);
    // Order matters: the stored registry is loaded first, so the configured forget and expected
    // lists act on its contents, and a single write afterwards covers both.
    hr_lazy_load_locked(engine);
    hr_apply_forget_list_locked(engine, cfg.history_export_forget_pipelines);
    hr_apply_expected_locked(engine, cfg.history_export_expected_pipelines);
    // A failed write does not fail init, since the result is discarded.
    if (hr->registry.dirty) (void)hr_pins_persist_logged_locked(engine, 0, nullptr);
  }
  ExportLeaseRegistry* leases = &engine->export_leases;
  if (leases->ttl_ms != 0) {
    ExportLeaseEntry live[EXPORT_LEASE_SLOTS];
    uint32_t n = export_lease_snapshot(leases, live, EXPORT_LEASE_SLOTS);
    // Leases already live at this point were taken before the hook existed, so they are replayed
    // into retention here, with zeros instead of a position.
    for (uint32_t i = 0; i < n; ++i)
      hr_note_renewal(engine, live[i].key, 0, 0);
    std::lock_guard<std::mutex> guard(leases->mutex);
    // Context and hook are set under one hold of the lease mutex, so code holding that mutex
    // cannot see the hook without its engine.
    leases->forward_context = engine;
    leases->forward_hook = lease_renewed;
  }
  return 0;
}

// The output is zeroed first, so a null engine or absent state yields all zeros; out itself must
// not be null. The gauges are loaded one by one without the mutex, so a concurrent pass can leave
// them from different moments.
void history_retention_figures(LedgerEngine* engine, HistoryRetentionFigures* out) {
  *out = HistoryRetentionFigures{};
  HistoryRetention* hr = engine != nullptr ? engine->retention : nullptr;
  if (hr == nullptr) return;
  const HistoryPurgeGauges& g = hr->purge.gauges;
  out->purge_passes = g.passes.load();
  out->purge_errors = g.errors.load();
  out->purge_blocked = g.blocked.load();
  out->purge_blocked_reason = g.reason.load();
  out->purge_activation_stalled = g.activation_stalled.load();
  out->purge_age_cutoff_seq = g.age_cut.load();
  out->purge_backlog_seq = g.backlog.load();
  out->purge_hold_floor_seq = g.lowest_hold.load();
  out->oldest_retained_age_seconds = g.oldest_segment_age_s.load();
  out->physical_lag_segments = g.physical_lag_segments.load();
  out->physical_lag_bytes = g.physical_lag_bytes.load();
  out->physical_blocked_reason = g.physical_reason.load();
  out->physical_stranded_segment_id = g.stranded_segment.load();
  out->export_floor_seq = g.export_floor.load();
  out->export_pipelines = g.pipelines.load();
  out->export_unacked_pipelines = g.never_acked.load();
  out->export_unacked_leader_pipelines = g.not_acked_this_term.load();
  out->export_uncovered_from_seq = g.uncovered_from.load();
  out->export_shared_keys = g.shared_keys.load();
  out->export_groups_stalled = g.stalled_groups.load();
  out->dropped_pending = hr->autoforget.gauge_pending.load();
  out->tombstoned = hr->autoforget.gauge_tombstoned.load();
  // The plain counters change only under the retention mutex.
  std::lock_guard<std::mutex> lock(hr->mutex);
  // One lock hold covers the values from here on, so they agree with each other but not
  // necessarily with the gauges above.
  out->auto_forgotten_total = hr->autoforget.announced;
  out->auto_forget_withdrawn_total = hr->autoforget.withdrawn;
  out->auto_forget_retracted_total = hr->autoforget.retracted;
  out->tombstone_reseeds_total = hr->autoforget.reseeded;
  out->auto_forget_waived_through_seq = hr->registry.waived_through;
  out->tombstone_refused_total = hr->registry.tombstone_refusals;
  out->export_group_generation_changes_total = hr->registry.group_generation_changes;
}

// The pointer is borrowed: the engine keeps ownership, and it dangles after
// history_retention_free.
HistoryRetention* history_retention_state(LedgerEngine* engine) {
  return engine != nullptr ? engine->retention : nullptr;
}

void history_retention_free(LedgerEngine* engine) {
  if (engine == nullptr) return;
  delete engine->retention;
  // Clearing the pointer makes a repeated free harmless and lets history_retention_state report
  // null again.
  engine->retention = nullptr;
}
