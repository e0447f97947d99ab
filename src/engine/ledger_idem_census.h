// The idempotency census: how many transfer identities the node holds against the history it keeps.
// For now only the metrics record it publishes; the recount thread, live tally and anchors land with the
// engine's background services.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LedgerEngine;

// 24 u64 slots; the two flags share the first slot.
struct IdemCensusMetrics {
  uint8_t counts_ready, counts_current, pad_flags[6];
  uint64_t counts_seq, keys_distinct, history_retained, keys_without_history, keys_missing_history,
      history_without_key, mismatch, keys_below_history_floor, keys_position_unknown, keys_retired_held,
      keys_in_gaps;
  uint64_t oldest_commit_hlc;
  uint64_t accepted_total, rejected_total, recount_seq, completed, failed, deferred, drift;
  int64_t last_drift_keys, last_drift_history;
  uint64_t duration_ns, last_unix_ms;
};
static_assert(sizeof(IdemCensusMetrics) == 24 * 8);
static_assert(offsetof(IdemCensusMetrics, oldest_commit_hlc) == 12 * 8);
static_assert(offsetof(IdemCensusMetrics, last_unix_ms) == 23 * 8);

// Zeroes the record. TODO: the census fills it while its recount thread runs, once the census lands.
void idem_census_get_metrics(LedgerEngine* engine, IdemCensusMetrics* metrics);
