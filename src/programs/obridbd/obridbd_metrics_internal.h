// What the metrics snapshot's sections share: the per-snapshot context, the member printers, the section
// functions (main section here in obridbd_metrics_main.cpp, sections 2-30 in obridbd_metrics_sections.cpp)
// and the multi-line arrays whose process-wide tables the writer owns.
// Invariant: every printer adds to the full length it would have written even when the room is too small,
// so the writer's size check sees the true length; nothing here allocates. Used only inside obridbd/.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "programs/obridbd/obridbd_metrics.h"
#include "query/ledger_index_manager.h"
#include "server/ledger_server.h"

struct LedgerEngine;
struct NodeConfig;
struct EngineMetrics;
struct ExportGroupStatsRow;

// Everything one snapshot reads, gathered once by write_metrics_snapshot (steps 2 to 6).
struct MetricsCtx {
  LedgerEngine* engine;  // never null inside a snapshot
  const NodeConfig* config;
  const EngineMetrics* metrics;
  const LedgerServer* client_server;  // each may be null
  const LedgerServer* fabric_server;
  const LedgerServer* query_server;
  const ServerMetrics* client;  // never null: zero-filled when the server is absent
  const ServerMetrics* fabric;
  const ServerMetrics* query;
  const TlsCertSummary* tls;  // never null: a zero record when none was handed in
  const QueryHealthReport* query_health;
  const IndexRebuildStats* index_rebuild;
  uint64_t now_s;             // wall clock, whole seconds
  uint64_t snapshot_unix_ms;  // now_s * 1000
  uint64_t mono_ns;           // monotonic clock at the start of the snapshot
  uint64_t heap_free_bytes;   // ledger_process_heap_free_last
  // TLS values computed from tls (step 3).
  uint64_t tls_days_remaining;
  int tls_expired, tls_not_yet_valid, tls_valid_now;
  const char* tls_path_escaped;  // "" when no certificate
  uint64_t uptime_seconds;
  uint64_t account_uncommitted_entries;
};

// Section 17's cluster-rating view and its configuration verdicts (obridbd_metrics_sections.cpp). The verdicts
// log each warning once per distinct situation; reset forgets the remembered situations (tests).
struct MetricsClusterRating {
  uint32_t rated, rated_ops, slo_ms, voters, spread_pct, min_mem_mib;
  char why[CLUSTER_RATING_WHY_BYTES];
};
void metrics_cluster_config_verdicts(const MetricsClusterRating* rating, uint64_t planned_mib, uint64_t hot_hard_limit,
                                     int* mem_short, int* dedup_short);
void metrics_cluster_config_warnings_reset(void);

typedef int (*MetricsSectionFn)(char* out, size_t room, const MetricsCtx* ctx);

// Appends at out[len] with room - len bytes (none once past room) and adds the full length to len.
// The document is over the limit exactly when len >= room (the NUL needs the last byte).
struct MetricsPrinter {
  char* out;
  size_t room;
  size_t len;
};
MetricsPrinter metrics_printer(char* out, size_t room);
void mp_printf(MetricsPrinter* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void mp_vprintf(MetricsPrinter* p, const char* fmt, va_list args);
// One member line: two spaces, "key": value, a comma and a line feed.
void mp_u64(MetricsPrinter* p, const char* key, uint64_t value);
void mp_i64(MetricsPrinter* p, const char* key, int64_t value);
void mp_bool(MetricsPrinter* p, const char* key, int value);
void mp_str(MetricsPrinter* p, const char* key, const char* text);   // quoted, not escaped (fixed vocabulary)
void mp_raw(MetricsPrinter* p, const char* key, const char* value);  // compact values and literal numbers
void mp_fixed(MetricsPrinter* p, const char* key, double value, int decimals);
inline bool mp_over(const MetricsPrinter* p) { return p->len >= p->room; }
// The full length as a section function returns it (clamped to INT_MAX).
int mp_result(const MetricsPrinter* p);

// Copies text escaped for a JSON string (quote and backslash escaped; \n \r \t; other bytes below 0x20
// dropped) into out, stopping before a character or pair that would not fit cap - 1 bytes. Returns the length.
size_t metrics_escape_text(char* out, size_t cap, const char* text);

// Multi-line arrays of section 17 (item 18 and item 19), printed from the writer's process-wide tables:
// `ledgers_total`, `ledger_info_truncated`, `ledgers`; and the `history_export_groups` array (its count
// members are printed by the section itself with metrics_history_export_group_rows).
constexpr uint32_t METRICS_LEDGER_ROWS = 1024;
constexpr uint32_t METRICS_EXPORT_GROUP_ROWS = 8;
void metrics_print_ledgers(MetricsPrinter* p, const MetricsCtx* ctx);
// Fills the 8-row group table (once per snapshot is enough) and answers the row count.
uint32_t metrics_history_export_group_rows(const MetricsCtx* ctx);
// Prints `history_export_groups` from the rows the last metrics_history_export_group_rows call filled.
void metrics_print_history_export_groups(MetricsPrinter* p);
// A group row's "stale" figure: members present whose credit is not current (present minus acknowledged).
uint32_t metrics_export_group_stale(const ExportGroupStatsRow* row);

// The writer's computed values and its build step, exposed for the tests.
void metrics_tls_values(const TlsCertSummary* tls, uint64_t now_s, MetricsCtx* ctx);
uint64_t metrics_uptime_seconds(uint64_t boot_mono_ns, uint64_t now_mono_ns);
// The account_uncommitted_entries leak check (in-flight readings < 0 are unknown): 1 when it logged.
int metrics_leak_check(int64_t inflight_before, uint64_t unc_count, int64_t inflight_after, int is_leader,
                       uint64_t now_mono_ns);
void metrics_writer_reset_for_tests(void);
// Prints the main section and the appended sections into the document buffer with the size checks: 0, or -1
// when a check failed (logged). sections replaces the table's functions when not null (section_count entries).
int metrics_build_document(const MetricsCtx* ctx, const MetricsSectionFn* sections, size_t section_count);

// Section 1, Part "main section": `version` ... `watchdog_alerts_total`, ending with "}" and a line feed.
int metrics_section_main(char* out, size_t room, const MetricsCtx* ctx);

// Sections 2 to 30, each printing its members at out (room bytes) and returning the full length it wanted.
// Sections with loops (11, 13, 15, 21, 23, 25) stop after the element that crossed the limit; section 17
// skips its remaining members once over the limit. Defined in obridbd_metrics_sections.cpp.
int metrics_section_cluster(char* out, size_t room, const MetricsCtx* ctx);              // 2
int metrics_section_cpu(char* out, size_t room, const MetricsCtx* ctx);                  // 3
int metrics_section_pidx_chain(char* out, size_t room, const MetricsCtx* ctx);           // 4
int metrics_section_stages(char* out, size_t room, const MetricsCtx* ctx);               // 5
int metrics_section_dedup_store(char* out, size_t room, const MetricsCtx* ctx);          // 6
int metrics_section_dedup_cold_entries(char* out, size_t room, const MetricsCtx* ctx);   // 7
int metrics_section_coverage_indexer(char* out, size_t room, const MetricsCtx* ctx);     // 8
int metrics_section_census(char* out, size_t room, const MetricsCtx* ctx);               // 9
int metrics_section_census_detail(char* out, size_t room, const MetricsCtx* ctx);        // 10
int metrics_section_ledger_slots(char* out, size_t room, const MetricsCtx* ctx);         // 11
int metrics_section_ledger_other(char* out, size_t room, const MetricsCtx* ctx);         // 12
int metrics_section_peers(char* out, size_t room, const MetricsCtx* ctx);                // 13
int metrics_section_repl_pipeline(char* out, size_t room, const MetricsCtx* ctx);        // 14
int metrics_section_ae_pipe_resets(char* out, size_t room, const MetricsCtx* ctx);       // 15
int metrics_section_client_latency(char* out, size_t room, const MetricsCtx* ctx);       // 16
int metrics_section_production_signals(char* out, size_t room, const MetricsCtx* ctx);   // 17
int metrics_section_write_slo(char* out, size_t room, const MetricsCtx* ctx);            // 18
int metrics_section_write_admission(char* out, size_t room, const MetricsCtx* ctx);      // 19
int metrics_section_dispatch_ops(char* out, size_t room, const MetricsCtx* ctx);         // 20
int metrics_section_stall(char* out, size_t room, const MetricsCtx* ctx);                // 21
int metrics_section_stall_pwrite_window(char* out, size_t room, const MetricsCtx* ctx);  // 22
int metrics_section_io_write(char* out, size_t room, const MetricsCtx* ctx);             // 23
int metrics_section_io_writeback(char* out, size_t room, const MetricsCtx* ctx);         // 24
int metrics_section_io_drop_behind(char* out, size_t room, const MetricsCtx* ctx);       // 25
int metrics_section_dedup_verify_reuse(char* out, size_t room, const MetricsCtx* ctx);   // 26
int metrics_section_run_reaper(char* out, size_t room, const MetricsCtx* ctx);           // 27
int metrics_section_fae_split(char* out, size_t room, const MetricsCtx* ctx);            // 28
int metrics_section_disk_sweep(char* out, size_t room, const MetricsCtx* ctx);           // 29
int metrics_section_closing(char* out, size_t room, const MetricsCtx* ctx);  // 30: "observability_schema": 8, "}"
