// The metrics snapshot writer: gathers the values that need a call, prints the main section and sections 2
// to 30 into one process-wide 512 KiB buffer, checks the size after each section and replaces the file.
// Invariant: a document longer than 524,287 bytes is never written (the previous file stays and the failing
// section is named at most once a minute per check site); the writer allocates nothing.
// Called once per tick by the daemon's main loop (main thread only: the buffers are process-wide).
#include "programs/obridbd/obridbd_metrics.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "engine/ledger_account_dir.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_metrics.h"
#include "planning/ledger_mem_budget.h"
#include "programs/obridbd/obridbd_metrics_internal.h"
#include "programs/obridbd/obridbd_startup.h"
#include "query/ledger_export_registry.h"
#include "query/ledger_history_retention.h"

namespace {

// Process-wide buffers (Performance: the writer allocates nothing).
char g_doc[METRICS_DOC_BYTES];
char g_last_doc_ok = 0;
char g_tls_path_escaped[1024];
LedgerRecord g_ledger_rows[METRICS_LEDGER_ROWS];
ExportGroupStatsRow g_group_rows[METRICS_EXPORT_GROUP_ROWS];
uint32_t g_group_rows_n = 0;

// One last-logged wall second per overflow check site: index = section number (1..30).
constexpr int METRICS_CHECK_SITES = 31;
uint64_t g_overflow_logged_s[METRICS_CHECK_SITES];

// The leak check's memory: the last suspect count (0 = none) and when the warning was last logged.
uint64_t g_leak_suspect = 0;
uint64_t g_leak_logged_mono_ns = 0;

uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t writes_in_flight(LedgerEngine* engine) {
  return static_cast<int64_t>(engine->write.admission_word.load(std::memory_order_acquire) & ~WRITE_ADMISSION_CLOSED);
}

struct SectionEntry {
  int number;
  MetricsSectionFn print;
  const char* message_name;  // what the overflow message names
};

constexpr const char* BODY = "the metrics body";
const SectionEntry APPENDED_SECTIONS[] = {
    {2, metrics_section_cluster, BODY},
    {3, metrics_section_cpu, BODY},
    {4, metrics_section_pidx_chain, BODY},
    {5, metrics_section_stages, BODY},
    {6, metrics_section_dedup_store, BODY},
    {7, metrics_section_dedup_cold_entries, BODY},
    {8, metrics_section_coverage_indexer, BODY},
    {9, metrics_section_census, BODY},
    {10, metrics_section_census_detail, BODY},
    {11, metrics_section_ledger_slots, BODY},
    {12, metrics_section_ledger_other, BODY},
    {13, metrics_section_peers, BODY},
    {14, metrics_section_repl_pipeline, BODY},
    {15, metrics_section_ae_pipe_resets, BODY},
    {16, metrics_section_client_latency, BODY},
    {17, metrics_section_production_signals, "the production signals"},
    {18, metrics_section_write_slo, BODY},
    {19, metrics_section_write_admission, BODY},
    {20, metrics_section_dispatch_ops, BODY},
    {21, metrics_section_stall, "the stall attribution"},
    {22, metrics_section_stall_pwrite_window, "the wal pwrite window max"},
    {23, metrics_section_io_write, "the io write accounting"},
    {24, metrics_section_io_writeback, "the io writeback accounting"},
    {25, metrics_section_io_drop_behind, "the io drop-behind accounting"},
    {26, metrics_section_dedup_verify_reuse, "the dedup run verify-handle reuse"},
    {27, metrics_section_run_reaper, "the run reaper"},
    {28, metrics_section_fae_split, "the follower AE cost split"},
    {29, metrics_section_disk_sweep, BODY},
    {30, metrics_section_closing, BODY},
};
static_assert(sizeof(APPENDED_SECTIONS) / sizeof(APPENDED_SECTIONS[0]) == 29);

// The size check of one site: true when 1 <= total <= 524,287; otherwise logs (at most once a minute per site).
bool size_check(int site, const char* message_name, long long total, uint64_t now_s) {
  if (total >= 1 && total <= static_cast<long long>(METRICS_DOC_BYTES - 1)) return true;
  if (site < 0 || site >= METRICS_CHECK_SITES) site = 0;
  if (g_overflow_logged_s[site] == 0 || now_s > g_overflow_logged_s[site] + 59) {
    g_overflow_logged_s[site] = now_s;
    ledger_log_message(LOG_LEVEL_ERROR, "observability", "metrics_snapshot_truncated",
                       "%s did not fit the %zu-byte metrics body (snprintf wanted %d); metrics.json is NOT being "
                       "written at all \xe2\x80\x94 every counter it carries is missing from the scrape, not just "
                       "the oversized one",
                       message_name, METRICS_DOC_BYTES, total > INT_MAX ? INT_MAX : static_cast<int>(total));
  }
  return false;
}

const char* ledger_mode_name(uint8_t mode) {
  if (mode == LEDGER_MODE_DEFAULT) return "default";
  if (mode == LEDGER_MODE_POSITION_SETTLEMENT) return "position_settlement";
  return "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Printers.

MetricsPrinter metrics_printer(char* out, size_t room) { return MetricsPrinter{out, room, 0}; }

void mp_vprintf(MetricsPrinter* p, const char* fmt, va_list args) {
  char* at = p->len < p->room ? p->out + p->len : nullptr;
  size_t left = p->len < p->room ? p->room - p->len : 0;
  char scratch[1];
  int n = vsnprintf(at != nullptr ? at : scratch, at != nullptr ? left : 0, fmt, args);
  if (n > 0) p->len += static_cast<size_t>(n);
}

void mp_printf(MetricsPrinter* p, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  mp_vprintf(p, fmt, args);
  va_end(args);
}

void mp_u64(MetricsPrinter* p, const char* key, uint64_t value) {
  mp_printf(p, "  \"%s\": %llu,\n", key, static_cast<unsigned long long>(value));
}
void mp_i64(MetricsPrinter* p, const char* key, int64_t value) {
  mp_printf(p, "  \"%s\": %lld,\n", key, static_cast<long long>(value));
}
void mp_bool(MetricsPrinter* p, const char* key, int value) {
  mp_printf(p, "  \"%s\": %s,\n", key, value != 0 ? "true" : "false");
}
void mp_str(MetricsPrinter* p, const char* key, const char* text) { mp_printf(p, "  \"%s\": \"%s\",\n", key, text); }
void mp_raw(MetricsPrinter* p, const char* key, const char* value) { mp_printf(p, "  \"%s\": %s,\n", key, value); }
void mp_fixed(MetricsPrinter* p, const char* key, double value, int decimals) {
  mp_printf(p, "  \"%s\": %.*f,\n", key, decimals, value);
}

int mp_result(const MetricsPrinter* p) { return p->len > INT_MAX ? INT_MAX : static_cast<int>(p->len); }

size_t metrics_escape_text(char* out, size_t cap, const char* text) {
  if (out == nullptr || cap == 0) return 0;
  size_t n = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text != nullptr ? text : ""); *c; ++c) {
    char pair = 0;
    if (*c == '"' || *c == '\\')
      pair = static_cast<char>(*c);
    else if (*c == '\n')
      pair = 'n';
    else if (*c == '\r')
      pair = 'r';
    else if (*c == '\t')
      pair = 't';
    else if (*c < 0x20)
      continue;  // other control bytes are dropped
    size_t need = pair != 0 ? 2 : 1;
    if (n + need > cap - 1) break;  // stop at the first character or pair that would not fit
    if (pair != 0) {
      out[n++] = '\\';
      out[n++] = pair;
    } else {
      out[n++] = static_cast<char>(*c);
    }
  }
  out[n] = '\0';
  return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Multi-line arrays.

void metrics_print_ledgers(MetricsPrinter* p, const MetricsCtx* ctx) {
  LedgerRegistry* reg = &ctx->engine->ledgers;
  ledger_directory_lock(reg);
  uint32_t registry_count = reg->count;  // the one read under the registry lock
  ledger_directory_unlock(reg);
  uint32_t rows = ledger_directory_flatten(reg, g_ledger_rows, METRICS_LEDGER_ROWS);
  uint32_t total = registry_count > rows ? registry_count : rows;
  mp_u64(p, "ledgers_total", total);
  mp_u64(p, "ledger_info_truncated", rows < total ? 1 : 0);
  mp_printf(p, "  \"ledgers\": [");
  for (uint32_t i = 0; i < rows; i++) {
    const LedgerRecord& r = g_ledger_rows[i];
    mp_printf(p,
              "%s\n    {\"ledger_id\": %u, \"mode\": \"%s\", \"currency\": %u, \"active\": %u, \"default_tier\": %u, "
              "\"position_tier\": %u, \"settlement_tier\": %u, \"reserve_ttl_ns\": %llu, \"max_txn_amount\": %lld}",
              i == 0 ? "" : ",", r.ledger_id, ledger_mode_name(r.mode), r.currency, unsigned{r.active},
              unsigned{r.default_tier}, unsigned{r.position_tier}, unsigned{r.settlement_tier},
              static_cast<unsigned long long>(r.reserve_ttl_ns), static_cast<long long>(r.max_amount));
  }
  mp_printf(p, "%s],\n", rows != 0 ? "\n  " : "");
}

uint32_t metrics_history_export_group_rows(const MetricsCtx* ctx) {
  g_group_rows_n = history_retention_group_stats(ctx->engine, g_group_rows, METRICS_EXPORT_GROUP_ROWS);
  if (g_group_rows_n > METRICS_EXPORT_GROUP_ROWS) g_group_rows_n = METRICS_EXPORT_GROUP_ROWS;
  return g_group_rows_n;
}

// Stale: members present whose credit is not current (unseen, never acknowledged, or not acknowledged this term).
uint32_t metrics_export_group_stale(const ExportGroupStatsRow* row) {
  return row->present > row->acked ? row->present - row->acked : 0;
}

void metrics_print_history_export_groups(MetricsPrinter* p) {
  mp_printf(p, "  \"history_export_groups\": [");
  for (uint32_t i = 0; i < g_group_rows_n; i++) {
    const ExportGroupStatsRow& g = g_group_rows[i];
    uint32_t stale = metrics_export_group_stale(&g);
    mp_printf(p,
              "%s\n    {\"group\": \"0x%016llx\", \"expected\": %u, \"present\": %u, \"acked_term\": %u, "
              "\"stale\": %u, \"generation\": %u, \"min_acked_seq\": %llu, \"credit_seq\": %llu, \"reason\": %u, "
              "\"stalled\": %u}",
              i == 0 ? "" : ",", static_cast<unsigned long long>(g.group_id), g.member_count, g.present, g.acked, stale,
              g.generation, static_cast<unsigned long long>(g.lowest_member_credit),
              static_cast<unsigned long long>(g.group_credit), unsigned{g.state}, unsigned{g.stalled});
  }
  mp_printf(p, "%s],\n", g_group_rows_n != 0 ? "\n  " : "");
}

// ---------------------------------------------------------------------------------------------------------------
// Computed values.

void metrics_tls_values(const TlsCertSummary* tls, uint64_t now_s, MetricsCtx* ctx) {
  ctx->tls_days_remaining = 0;
  ctx->tls_expired = ctx->tls_not_yet_valid = ctx->tls_valid_now = 0;
  g_tls_path_escaped[0] = '\0';
  ctx->tls_path_escaped = g_tls_path_escaped;
  if (tls == nullptr || tls->present == 0) return;
  uint64_t nb = tls->not_before, na = tls->not_after;
  ctx->tls_not_yet_valid = now_s < nb ? 1 : 0;
  if (now_s >= na) {
    ctx->tls_expired = 1;
  } else {
    ctx->tls_valid_now = now_s >= nb ? 1 : 0;
    ctx->tls_days_remaining = (na - now_s) / 86400;
  }
  char path[sizeof(tls->path) + 1];
  memcpy(path, tls->path, sizeof(tls->path));
  path[sizeof(tls->path)] = '\0';  // the record's path may fill its 512 bytes
  metrics_escape_text(g_tls_path_escaped, sizeof(g_tls_path_escaped), path);
}

uint64_t metrics_uptime_seconds(uint64_t boot_mono_ns, uint64_t now_mono_ns) {
  if (boot_mono_ns == 0 || now_mono_ns <= boot_mono_ns) return 0;
  return (now_mono_ns - boot_mono_ns) / 1000000000ULL;
}

int metrics_leak_check(int64_t inflight_before, uint64_t unc_count, int64_t inflight_after, int is_leader,
                       uint64_t now_mono_ns) {
  // An unknown in-flight reading (< 0) can prove nothing: a write in flight legitimately carries effects.
  bool suspect = inflight_before == 0 && inflight_after == 0 && unc_count != 0;
  if (!suspect) {
    g_leak_suspect = 0;
    return 0;
  }
  int logged = 0;
  if (g_leak_suspect != 0 &&
      (g_leak_logged_mono_ns == 0 || now_mono_ns - g_leak_logged_mono_ns > 60ULL * 1000000000ULL)) {
    g_leak_logged_mono_ns = now_mono_ns;
    ledger_log_message(LOG_LEVEL_WARN, "core", "account_uncommitted_leak",
                       "[core] %llu account(s) carry an uncommitted effect on a %s; nothing is left to retire it, "
                       "so reads of those accounts are wrong (account_uncommitted_entries)\n",
                       static_cast<unsigned long long>(unc_count),
                       is_leader ? "leader with no write in flight" : "non-leader with no write in flight");
    logged = 1;
  }
  g_leak_suspect = unc_count;
  return logged;
}

void metrics_writer_reset_for_tests(void) {
  memset(g_overflow_logged_s, 0, sizeof(g_overflow_logged_s));
  g_leak_suspect = 0;
  g_leak_logged_mono_ns = 0;
}

const char* metrics_snapshot_document(void) { return g_last_doc_ok ? g_doc : ""; }

// ---------------------------------------------------------------------------------------------------------------
// The writer.

int metrics_build_document(const MetricsCtx* ctx, const MetricsSectionFn* sections, size_t section_count) {
  g_last_doc_ok = 0;
  // Step 8: the main section at the start of the buffer.
  long long total = metrics_section_main(g_doc, METRICS_DOC_BYTES, ctx);
  if (!size_check(1, BODY, total, ctx->now_s)) return -1;
  // Step 9: the main section ends with "}" and a line feed; turn that close into the separator.
  size_t end = static_cast<size_t>(total);
  while (end > 0 && strchr("\n\r \t", g_doc[end - 1]) != nullptr && g_doc[end - 1] != '\0')
    end--;
  if (end == 0 || g_doc[end - 1] != '}') {
    g_last_doc_ok = 1;
    return 0;  // nothing to continue: the text is written as it stands
  }
  g_doc[end - 1] = ',';
  g_doc[end] = '\n';
  g_doc[end + 1] = '\0';
  total = static_cast<long long>(end + 1);
  // Step 10: the appended sections, each checked.
  for (size_t i = 0; i < section_count; i++) {
    const SectionEntry& entry = APPENDED_SECTIONS[i];
    MetricsSectionFn print = sections != nullptr ? sections[i] : entry.print;
    size_t at = static_cast<size_t>(total);
    int n = print(g_doc + at, METRICS_DOC_BYTES - at, ctx);
    total += n;
    if (!size_check(entry.number, entry.message_name, total, ctx->now_s)) return -1;
  }
  g_last_doc_ok = 1;
  return 0;
}

int write_metrics_snapshot(const char* path, LedgerEngine* engine, const NodeConfig* config,
                           const EngineMetrics* metrics, const LedgerServer* client_server,
                           const LedgerServer* fabric_server, const LedgerServer* query_server,
                           const TlsCertSummary* tls_cert) {
  // Step 1.
  if (path == nullptr || path[0] == '\0' || engine == nullptr) return -1;
  // Step 2: values that need a call; the records live in this frame.
  static const EngineMetrics zero_metrics{};
  static const TlsCertSummary zero_tls{};
  ServerMetrics client{}, fabric{}, query{};
  if (client_server != nullptr) server_get_metrics(client_server, &client);
  if (fabric_server != nullptr) server_get_metrics(fabric_server, &fabric);
  if (query_server != nullptr) server_get_metrics(query_server, &query);
  QueryHealthReport health{};
  IndexRebuildStats rebuild{};
  ledger_index_manager_get_query_health(engine, &health, &rebuild);
  MetricsCtx ctx{};
  ctx.engine = engine;
  ctx.config = config != nullptr ? config : &engine->config;
  ctx.metrics = metrics != nullptr ? metrics : &zero_metrics;
  ctx.client_server = client_server;
  ctx.fabric_server = fabric_server;
  ctx.query_server = query_server;
  ctx.client = &client;
  ctx.fabric = &fabric;
  ctx.query = &query;
  ctx.tls = tls_cert != nullptr ? tls_cert : &zero_tls;
  ctx.query_health = &health;
  ctx.index_rebuild = &rebuild;
  // The figure the last heap sample left (a checkpoint takes them): sampling here, every second, would walk every
  // arena of the heap under its lock and hold up any writer allocating from one meanwhile.
  ctx.heap_free_bytes = ledger_process_heap_free_last();
  ctx.now_s = static_cast<uint64_t>(time(nullptr));
  ctx.snapshot_unix_ms = ctx.now_s * 1000;
  // Step 3: certificate values.
  metrics_tls_values(ctx.tls, ctx.now_s, &ctx);
  // Step 5: the leak check, the effect count read between two readings of the writes in flight (the calls
  // counted into the write admission word).
  int64_t inflight_before = writes_in_flight(engine);
  ctx.account_uncommitted_entries = ledger_account_dir_unc_count(&engine->accounts);
  int64_t inflight_after = writes_in_flight(engine);
  ctx.mono_ns = clock_ns(CLOCK_MONOTONIC);
  metrics_leak_check(inflight_before, ctx.account_uncommitted_entries, inflight_after,
                     ctx.metrics->cluster.role == RAFT_ROLE_LEADER, ctx.mono_ns);
  // Step 6.
  ctx.uptime_seconds = metrics_uptime_seconds(g_boot_mono_ns, ctx.mono_ns);
  // Steps 7 to 11.
  if (metrics_build_document(&ctx, nullptr, sizeof(APPENDED_SECTIONS) / sizeof(APPENDED_SECTIONS[0])) != 0) return -1;
  // Step 12.
  return atomic_write_text_file(path, g_doc);
}
