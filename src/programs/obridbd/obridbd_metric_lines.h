// The daemon's periodic metric log lines: short human-readable counter summaries on standard error, outside the
// log sinks and without timestamps, printed by the main loop every tenth tick.
// Invariant: every line is printed only while `obridb_metrics_log_enabled` answers true, asked afresh before each
// line; a line whose count is 0 is skipped instead of dividing by zero.
// Called by the main loop (obridbd_main_loop.cpp) on the main thread.
#pragma once

#include <stdint.h>

struct EngineMetrics;
struct LedgerServer;

// The switch (`OBRIDB_METRICS_LOG_ENABLED`): defined by the main loop, obridbd_main_loop.cpp.
bool obridb_metrics_log_enabled(void);

// "[metrics] committed=... pending=... duplicates=... batch_seq=..." from the tick's engine metrics.
void print_metrics_summary_line(const EngineMetrics* metrics);
// Up to nine "[engine-metrics]", "[leader-ingress]", "[wal-metrics]", "[cluster-metrics]" and "[append-metrics]"
// lines from the tick's engine metrics.
void print_engine_timing_metrics(const EngineMetrics* metrics);
// Up to seven "[name] ..." lines from a fresh ServerMetrics of `server` (nothing for a null server).
void print_server_metrics(const char* name, LedgerServer* server);
