// The metrics snapshot's appended sections over a real engine: together they form well-formed JSON members with
// no key twice, conditional members appear exactly when their condition holds, looped sections stop after the
// element that crossed the limit, and the autotune configuration warnings fire once per situation.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/ledger_ckpt_committed.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_metrics.h"
#include "planning/ledger_io_stats.h"
#include "programs/obridbd/obridbd_autotune.h"
#include "programs/obridbd/obridbd_metrics_internal.h"
#include "server/ledger_server.h"
#include "support/test_temp_dir.h"

namespace {

// A small JSON reader: enough to prove a text is one well-formed object, and to list its top-level members in
// order with their raw value text.
struct JsonReader {
  const std::string& s;
  size_t i = 0;
  bool ok = true;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r'))
      i++;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  std::string str() {
    ws();
    std::string out;
    if (i >= s.size() || s[i] != '"') return ok = false, out;
    for (i++; i < s.size() && s[i] != '"'; i++) {
      if (static_cast<unsigned char>(s[i]) < 0x20) return ok = false, out;
      if (s[i] == '\\') i++;
      out += s[i];
    }
    if (i >= s.size()) return ok = false, out;
    i++;
    return out;
  }
  void value() {
    ws();
    if (i >= s.size()) {
      ok = false;
      return;
    }
    char c = s[i];
    if (c == '"') {
      str();
    } else if (c == '{') {
      i++;
      if (eat('}')) return;
      do {
        str();
        if (!eat(':')) ok = false;
        value();
      } while (ok && eat(','));
      if (!eat('}')) ok = false;
    } else if (c == '[') {
      i++;
      if (eat(']')) return;
      do
        value();
      while (ok && eat(','));
      if (!eat(']')) ok = false;
    } else if (s.compare(i, 4, "true") == 0) {
      i += 4;
    } else if (s.compare(i, 5, "false") == 0) {
      i += 5;
    } else {
      size_t start = i;
      if (s[i] == '-') i++;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.'))
        i++;
      if (i == start || (s[start] == '-' && i == start + 1)) ok = false;
    }
  }
  // The top-level members of one object, in order.
  std::vector<std::pair<std::string, std::string>> object() {
    std::vector<std::pair<std::string, std::string>> members;
    if (!eat('{')) return ok = false, members;
    if (eat('}')) return members;
    do {
      std::string key = str();
      if (!eat(':')) ok = false;
      ws();
      size_t start = i;
      value();
      members.emplace_back(key, s.substr(start, i - start));
    } while (ok && eat(','));
    if (!eat('}')) ok = false;
    ws();
    if (i != s.size()) ok = false;
    return members;
  }
};

// Sections 2 to 30 in document order.
const MetricsSectionFn SECTIONS[] = {metrics_section_cluster,
                                     metrics_section_cpu,
                                     metrics_section_pidx_chain,
                                     metrics_section_stages,
                                     metrics_section_dedup_store,
                                     metrics_section_dedup_cold_entries,
                                     metrics_section_coverage_indexer,
                                     metrics_section_census,
                                     metrics_section_census_detail,
                                     metrics_section_ledger_slots,
                                     metrics_section_ledger_other,
                                     metrics_section_peers,
                                     metrics_section_repl_pipeline,
                                     metrics_section_ae_pipe_resets,
                                     metrics_section_client_latency,
                                     metrics_section_production_signals,
                                     metrics_section_write_slo,
                                     metrics_section_write_admission,
                                     metrics_section_dispatch_ops,
                                     metrics_section_stall,
                                     metrics_section_stall_pwrite_window,
                                     metrics_section_io_write,
                                     metrics_section_io_writeback,
                                     metrics_section_io_drop_behind,
                                     metrics_section_dedup_verify_reuse,
                                     metrics_section_run_reaper,
                                     metrics_section_fae_split,
                                     metrics_section_disk_sweep,
                                     metrics_section_closing};
static_assert(sizeof(SECTIONS) / sizeof(SECTIONS[0]) == 29);

// A real engine and a snapshot context over it; tests adjust the metrics record and server figures in place.
struct SectionsFixture : ::testing::Test {
  xfertest::TransferEngine node;
  std::unique_ptr<EngineMetrics> metrics = std::make_unique<EngineMetrics>();
  std::unique_ptr<ServerMetrics> client = std::make_unique<ServerMetrics>();
  std::unique_ptr<ServerMetrics> fabric = std::make_unique<ServerMetrics>();
  std::unique_ptr<ServerMetrics> query = std::make_unique<ServerMetrics>();
  TlsCertSummary tls{};
  QueryHealthReport query_health{};
  IndexRebuildStats index_rebuild{};
  MetricsCtx ctx{};

  void SetUp() override {
    engine_get_metrics(node.e(), metrics.get());
    *client = ServerMetrics{};
    *fabric = ServerMetrics{};
    *query = ServerMetrics{};
    ctx.engine = node.e();
    ctx.config = &node.e()->config;
    ctx.metrics = metrics.get();
    ctx.client = client.get();
    ctx.fabric = fabric.get();
    ctx.query = query.get();
    ctx.tls = &tls;
    ctx.query_health = &query_health;
    ctx.index_rebuild = &index_rebuild;
    ctx.now_s = static_cast<uint64_t>(time(nullptr));
    ctx.snapshot_unix_ms = ctx.now_s * 1000;
    ctx.tls_path_escaped = "";
  }

  static std::string print(MetricsSectionFn fn, const MetricsCtx* c, size_t room = 600000) {
    std::vector<char> buffer(room + 1, '\0');
    int n = fn(buffer.data(), room, c);
    EXPECT_GE(n, 0);
    return std::string(buffer.data(), static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }

  // Sections 2 to 30 behind an opening brace: one complete object when they are well-formed.
  std::string document() {
    std::string text = "{\n";
    for (MetricsSectionFn fn : SECTIONS)
      text += print(fn, &ctx);
    return text;
  }

  std::vector<std::pair<std::string, std::string>> members() {
    std::string text = document();
    JsonReader reader{text};
    auto out = reader.object();
    EXPECT_TRUE(reader.ok) << "not well-formed near byte " << reader.i << ":\n"
                           << text.substr(reader.i > 200 ? reader.i - 200 : 0, 400);
    return out;
  }

  static size_t count_prefix(const std::vector<std::pair<std::string, std::string>>& m, const std::string& prefix) {
    size_t n = 0;
    for (const auto& kv : m)
      n += kv.first.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  static std::map<std::string, std::string> as_map(const std::vector<std::pair<std::string, std::string>>& m) {
    std::map<std::string, std::string> out;
    for (const auto& kv : m)
      out.emplace(kv.first, kv.second);
    return out;
  }
  static void expect_unique(const std::vector<std::pair<std::string, std::string>>& m) {
    std::set<std::string> seen;
    for (const auto& kv : m)
      EXPECT_TRUE(seen.insert(kv.first).second) << "key twice: " << kv.first;
  }
};

TEST_F(SectionsFixture, SingleNodeSectionsFormOneObjectWithFixedMembers) {
  auto m = members();
  expect_unique(m);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front().first, "append_reject_total");
  EXPECT_EQ(m.back().first, "observability_schema");
  EXPECT_EQ(m.back().second, "8");
  auto v = as_map(m);
  // A single node: no per-peer members, no occupied census slot, no responses yet, census not ready.
  EXPECT_EQ(count_prefix(m, "cluster_peer_"), 0u);
  EXPECT_EQ(count_prefix(m, "transfers_ledger_slot_"), 0u);
  EXPECT_EQ(count_prefix(m, "server_responses_"), 0u);
  EXPECT_EQ(v.count("idempotency_keys_distinct"), 0u);
  EXPECT_EQ(v["idem_counts_ready"], "0");
  EXPECT_EQ(v.count("transfers_ledger_other_accepted"), 1u);
  EXPECT_EQ(v.count("transfers_ledger_other_rejected"), 1u);
  // Value forms and fixed values.
  EXPECT_EQ(v["fullsync_state"], "\"idle\"");
  EXPECT_EQ(v["fullsync_meta_state"], "\"idle\"");
  EXPECT_EQ(v["ctrl_peer_state"].front(), '{');
  EXPECT_EQ(v["election_rx_kind"].front(), '{');
  EXPECT_EQ(v["dedup_bloom_fp_rate_est"], "0.000000");
  EXPECT_TRUE(v["auto_thread_scaling"] == "true" || v["auto_thread_scaling"] == "false");
  EXPECT_NE(v["stage_wal_lanes"], "0");
  EXPECT_EQ(v["serving"], "true");
  EXPECT_EQ(v["startup_phase"], "\"serving\"");
  EXPECT_EQ(v["build_version"], "\"0.0.1-preview\"");
  EXPECT_EQ(v["build_commit"], "\"\"");
  EXPECT_EQ(v["dedup_runs_yellow_threshold"], "48");
  EXPECT_EQ(v["dedup_runs_red_threshold"], "72");
  EXPECT_EQ(v["autotune_cluster_config_mem_short"], "0");
  EXPECT_EQ(v["autotune_cluster_config_dedup_short"], "0");
  EXPECT_EQ(v["autotune_resource_ceiling_ops"], "0");
  EXPECT_EQ(v["autotune_signal_dedup_resident_ratio"], "0.0000");
  EXPECT_EQ(v["ledgers"].front(), '[');
  // Autotune is off by default: none of its state members.
  EXPECT_EQ(v.count("autotune_observe"), 0u);
  // Families of fixed size.
  EXPECT_EQ(count_prefix(m, "ae_pipe_resets_"), 8u);
  EXPECT_EQ(count_prefix(m, "io_write_bytes_"), 9u);
  EXPECT_EQ(count_prefix(m, "io_drop_behind_bytes_"), 8u);
  EXPECT_EQ(count_prefix(m, "auth_rejections_"), 9u);
  EXPECT_EQ(count_prefix(m, "stall_"), 15u * 3 + 1);
  EXPECT_EQ(count_prefix(m, "server_e2e_latency_op_"), 7u * 23);
  EXPECT_EQ(count_prefix(m, "wal_fsync_latency_bucket_"), 14u);
  EXPECT_EQ(count_prefix(m, "wal_pwrite_latency_bucket_"), 14u);
  EXPECT_EQ(count_prefix(m, "history_export_group_conflicts_total_"), 12u);
  EXPECT_EQ(v.count("history_export_group_conflicts_total_64"), 1u);
  EXPECT_EQ(v.count("history_export_group_conflicts_total_75"), 1u);
  EXPECT_EQ(v.count("history_export_group_conflicts_total_63"), 0u);
  EXPECT_EQ(count_prefix(m, "checkpoint_duration_bucket_"), 12u);
  EXPECT_EQ(v.count("process_open_fds"), 1u);  // /proc/self/fd is readable here
}

TEST_F(SectionsFixture, PerPeerMembersFollowThePeerCount) {
  metrics->cluster.peer_count = 3;
  for (uint32_t i = 0; i < 3; i++)
    metrics->cluster.peers[i].node_id = 10 + i;
  metrics->cluster.peers[1].learner = 1;
  metrics->cluster.peers[2].alive = 7;  // any non-zero flag prints 1
  auto m = members();
  expect_unique(m);
  EXPECT_EQ(count_prefix(m, "cluster_peer_"), 3u * 18);
  EXPECT_EQ(count_prefix(m, "cluster_peer_3_"), 0u);
  auto v = as_map(m);
  EXPECT_EQ(v["cluster_peer_0_node_id"], "10");
  EXPECT_EQ(v["cluster_peer_2_node_id"], "12");
  EXPECT_EQ(v["cluster_peer_0_cluster_role"], "\"voter\"");
  EXPECT_EQ(v["cluster_peer_1_cluster_role"], "\"learner\"");
  EXPECT_EQ(v["cluster_peer_2_alive"], "1");
  EXPECT_EQ(v.count("cluster_peer_2_ae_payload_cap"), 1u);
}

TEST_F(SectionsFixture, CensusDetailOnlyOnceTheCountsAreReady) {
  static const char* DETAIL[] = {"idempotency_keys_distinct",
                                 "history_transfers_retained",
                                 "idempotency_history_mismatch",
                                 "idempotency_keys_without_history",
                                 "idempotency_keys_missing_history",
                                 "history_without_idempotency_key",
                                 "idempotency_keys_below_history_floor",
                                 "idempotency_keys_retired_held",
                                 "idempotency_keys_position_unknown",
                                 "history_transfers_not_held_locally",
                                 "history_oldest_retained_transfer_age_seconds"};
  metrics->census.counts_ready = 0;
  EXPECT_EQ(print(metrics_section_census_detail, &ctx), "");
  metrics->census.counts_ready = 1;
  metrics->census.keys_distinct = 42;
  metrics->census.oldest_commit_hlc = ledger_hlc_encode((ctx.now_s - 100) * 1000, 3);
  auto v = as_map(members());
  for (const char* key : DETAIL)
    EXPECT_EQ(v.count(key), 1u) << key;
  EXPECT_EQ(v["idem_counts_ready"], "1");
  EXPECT_EQ(v["idempotency_keys_distinct"], "42");
  EXPECT_EQ(v["history_oldest_retained_transfer_age_seconds"], "100");
  // A clock value not older than now reads 0.
  metrics->census.oldest_commit_hlc = ledger_hlc_encode((ctx.now_s + 5) * 1000, 0);
  EXPECT_EQ(as_map(members())["history_oldest_retained_transfer_age_seconds"], "0");
}

TEST_F(SectionsFixture, OneResponseMemberPerNonZeroCounter) {
  client->v[SM_CLASS_STATUS + 0 * SERVER_STATUS_SLOTS + 0] = 1;                       // transfer, ok
  client->v[SM_CLASS_STATUS + 6 * SERVER_STATUS_SLOTS + 49] = 5;                      // other, other
  client->v[SM_CLASS_STATUS + 2 * SERVER_STATUS_SLOTS + ERR_RECONFIG_NO_QUORUM] = 2;  // reserve
  auto m = members();
  expect_unique(m);
  EXPECT_EQ(count_prefix(m, "server_responses_"), 3u);
  auto v = as_map(m);
  EXPECT_EQ(v["server_responses_transfer__ok"], "1");
  EXPECT_EQ(v["server_responses_reserve__reconfig_no_quorum"], "2");
  EXPECT_EQ(v["server_responses_other__other"], "5");
  // Class order, then status order.
  std::vector<std::string> order;
  for (const auto& kv : m) {
    if (kv.first.rfind("server_responses_", 0) == 0) order.push_back(kv.first);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"server_responses_transfer__ok", "server_responses_reserve__reconfig_no_quorum",
                                      "server_responses_other__other"}));
}

TEST_F(SectionsFixture, NoKeyTwiceWithEveryConditionalMemberPresent) {
  metrics->cluster.peer_count = CLUSTER_METRICS_PEERS;
  metrics->census.counts_ready = 1;
  for (uint32_t i = 0; i < SERVER_OP_CLASSES * SERVER_STATUS_SLOTS; i++)
    client->v[SM_CLASS_STATUS + i] = 1;
  auto m = members();
  expect_unique(m);
  EXPECT_EQ(count_prefix(m, "cluster_peer_"), 128u * 18);
  EXPECT_EQ(count_prefix(m, "server_responses_"), 7u * 50);
}

// The whole document as the writer builds it (main section first): one object, no key twice, even with every
// conditional member of the appended sections present.
TEST_F(SectionsFixture, FullDocumentHasNoKeyTwice) {
  metrics->cluster.peer_count = 4;
  metrics->census.counts_ready = 1;
  client->v[SM_CLASS_STATUS] = 1;
  metrics_writer_reset_for_tests();
  // The writer's own section table (null: its functions), all 29 appended sections.
  ASSERT_EQ(metrics_build_document(&ctx, nullptr, sizeof(SECTIONS) / sizeof(SECTIONS[0])), 0);
  std::string text = metrics_snapshot_document();
  JsonReader reader{text};
  auto m = reader.object();
  ASSERT_TRUE(reader.ok) << "not well-formed near byte " << reader.i;
  expect_unique(m);
  EXPECT_EQ(m.front().first, "version");
  EXPECT_EQ(m.back().first, "observability_schema");
  EXPECT_EQ(count_prefix(m, "cluster_peer_"), 4u * 18);
}

// While the daemon's autotune state is active its three state members appear, and only then.
TEST_F(SectionsFixture, AutotuneStateMembersOnlyWhileActive) {
  const ObridbdAutotuneState saved = g_autotune;
  g_autotune.active = true;
  g_autotune.layout = 2;
  g_autotune.stale = true;
  auto v = as_map(members());
  g_autotune = saved;
  EXPECT_EQ(v["autotune_observe"], "1");
  EXPECT_EQ(v["autotune_layout"], "2");
  EXPECT_EQ(v["autotune_record_stale"], "1");
  // No plan or applied record exists yet: their members stay absent.
  EXPECT_EQ(v.count("autotune_proposed_wal_group_flush_ns"), 0u);
  EXPECT_EQ(v.count("autotune_rated_tps"), 0u);
  EXPECT_EQ(as_map(members()).count("autotune_observe"), 0u);
}

TEST_F(SectionsFixture, CheckpointDurationBucketsAreCumulative) {
  CheckpointCommittedState& ck = *node.e()->ckpt_committed;
  for (uint32_t b = 0; b <= CHECKPOINT_DURATION_BUCKETS; b++)
    ck.duration_buckets[b].store(b + 1);
  auto v = as_map(members());
  EXPECT_EQ(v["checkpoint_duration_bucket_10ms"], "1");
  EXPECT_EQ(v["checkpoint_duration_bucket_50ms"], "3");
  EXPECT_EQ(v["checkpoint_duration_bucket_60000ms"], std::to_string(11 * 12 / 2));
  EXPECT_EQ(v["checkpoint_duration_bucket_inf"], std::to_string(11 * 12 / 2 + 12));
}

// Section 24 prints what the bulk budgets slept and the mis-paired exemption ends, paced here on a clock that
// moves only when the pacer sleeps.
std::atomic<uint64_t> g_pace_clock_ns{1000000000000ULL};
uint64_t pace_clock(void*) { return g_pace_clock_ns.load(); }
void pace_sleep(void*, uint64_t ns) { g_pace_clock_ns.fetch_add(ns); }

TEST_F(SectionsFixture, BulkBudgetSleepsAndUnbalancedExemptionsArePrinted) {
  ledger_io_pacing_test_set_clock(pace_clock, pace_sleep, nullptr);
  ledger_io_set_bulk_budget(16ULL << 20);
  ledger_io_set_bulk_read_budget(16ULL << 20);
  uint64_t write_before = ledger_io_budget_sleep_ns(), read_before = ledger_io_read_budget_sleep_ns();
  uint64_t unbalanced_before = ledger_io_budget_exempt_unbalanced();
  ledger_io_bulk_budget_wait(200ULL << 20);  // one call sleeps its 2 s cap
  ledger_io_bulk_read_wait(200ULL << 20);
  ledger_io_budget_exempt_leave();  // at depth 0
  ledger_io_set_bulk_budget(0);
  ledger_io_set_bulk_read_budget(0);
  ledger_io_pacing_test_set_clock(nullptr, nullptr, nullptr);
  EXPECT_GE(ledger_io_budget_sleep_ns() - write_before, 2000000000ULL);
  EXPECT_GE(ledger_io_read_budget_sleep_ns() - read_before, 2000000000ULL);
  EXPECT_GT(ledger_io_budget_exempt_unbalanced(), unbalanced_before);
  auto v = as_map(members());
  EXPECT_EQ(v["io_budget_sleep_ns_total"], std::to_string(ledger_io_budget_sleep_ns()));
  EXPECT_EQ(v["io_read_budget_sleep_ns_total"], std::to_string(ledger_io_read_budget_sleep_ns()));
  EXPECT_EQ(v["io_budget_exempt_unbalanced_total"], std::to_string(ledger_io_budget_exempt_unbalanced()));
}

// A looped section stops after the element that crossed the limit: it reports exactly the first element's
// length when even that does not fit, while the unlimited print is longer.
TEST_F(SectionsFixture, LoopedSectionsStopAfterTheElementThatCrossed) {
  metrics->cluster.peer_count = 2;
  struct Case {
    const char* name;
    MetricsSectionFn fn;
    uint32_t first_element_lines;
  };
  const Case cases[] = {{"peers", metrics_section_peers, 14},
                        {"ae_pipe_resets", metrics_section_ae_pipe_resets, 1},
                        {"stall", metrics_section_stall, 3},
                        {"io_write", metrics_section_io_write, 1},
                        {"io_drop_behind", metrics_section_io_drop_behind, 1}};
  for (const Case& c : cases) {
    const std::string full = print(c.fn, &ctx);
    size_t first_len = 0;
    for (uint32_t line = 0; line < c.first_element_lines; line++)
      first_len = full.find('\n', first_len) + 1;
    char tiny[8] = {};
    const int wanted = c.fn(tiny, sizeof(tiny), &ctx);
    EXPECT_EQ(static_cast<size_t>(wanted), first_len) << c.name;
    EXPECT_GT(full.size(), first_len) << c.name;
    EXPECT_GE(static_cast<size_t>(wanted), sizeof(tiny)) << c.name;  // the writer's check then fails
  }
}

// The production signals skip their remaining members once over the limit, yet report a length past it.
TEST_F(SectionsFixture, ProductionSignalsSkipTheRestOnceFull) {
  const std::string full = print(metrics_section_production_signals, &ctx);
  char small[256] = {};
  const int wanted = metrics_section_production_signals(small, sizeof(small), &ctx);
  EXPECT_GE(static_cast<size_t>(wanted), sizeof(small));
  EXPECT_LT(static_cast<size_t>(wanted), full.size() / 4);
  EXPECT_EQ(strncmp(small, full.c_str(), sizeof(small) - 1), 0);  // the same members, cut short
}

// The configuration verdicts and their warnings: each distinct situation logs once.
std::vector<std::string> g_events;
void capture(int level, const char* component, const char* event, const char* message) {
  (void)message;
  if (level == LOG_LEVEL_WARN && strcmp(component, "autotune") == 0) g_events.push_back(event);
}

TEST(MetricsClusterConfigVerdicts, VerdictsAndWarningsOncePerSituation) {
  struct Case {
    const char* name;
    MetricsClusterRating rating;
    uint64_t planned_mib, hard_limit;
    int mem_short, dedup_short;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"unrated single voter", {0, 0, 0, 1, 0, 10, ""}, 500, 1, 0, 0, {}},
      {"unrated voters, memory short",
       {0, 0, 0, 3, 0, 100, ""},
       200,
       1,
       1,
       0,
       {"autotune_config_exceeds_cluster_memory"}},
      {"memory fits", {0, 0, 0, 3, 0, 400, ""}, 200, 0, 0, 0, {}},
      {"rated, dedup below rating x 60",
       {1, 1000, 50, 1, 0, 0, ""},
       200,
       59999,
       0,
       1,
       {"autotune_config_dedup_below_rating"}},
      {"rated, dedup limit enough", {1, 1000, 50, 1, 0, 0, ""}, 200, 60000, 0, 0, {}},
      {"rated with a wide spread", {1, 1000, 50, 3, 25, 0, ""}, 200, 0, 0, 0, {"autotune_cluster_rating_spread"}},
      {"rated with a narrow spread", {1, 1000, 50, 3, 20, 0, ""}, 200, 0, 0, 0, {}},
  };
  // Warnings must reach the capture, and the logger's own throttle must not hide a repeat: the writer's
  // signatures alone decide.
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  ledger_log_throttle_set_window_ns(0);
  ledger_log_set_capture(capture);
  for (const Case& c : cases) {
    metrics_cluster_config_warnings_reset();
    g_events.clear();
    for (int repeat = 0; repeat < 3; repeat++) {
      int mem = -1, dedup = -1;
      metrics_cluster_config_verdicts(&c.rating, c.planned_mib, c.hard_limit, &mem, &dedup);
      EXPECT_EQ(mem, c.mem_short) << c.name;
      EXPECT_EQ(dedup, c.dedup_short) << c.name;
    }
    EXPECT_EQ(g_events, c.events) << c.name;
  }
  // A changed situation warns again.
  metrics_cluster_config_warnings_reset();
  g_events.clear();
  MetricsClusterRating rating{0, 0, 0, 3, 0, 100, ""};
  int mem = 0, dedup = 0;
  metrics_cluster_config_verdicts(&rating, 200, 0, &mem, &dedup);
  rating.min_mem_mib = 150;
  metrics_cluster_config_verdicts(&rating, 200, 0, &mem, &dedup);
  metrics_cluster_config_verdicts(&rating, 200, 0, &mem, &dedup);
  EXPECT_EQ(g_events.size(), 2u);
  ledger_log_set_capture(nullptr);
  ledger_log_throttle_set_window_ns(1000000000ULL);
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  metrics_cluster_config_warnings_reset();
}


// The AT-6 tick fed readings through its hook, over the fixture's engine: the ceiling follows the signals, reaches
// the engine's write admission in apply mode only, and the snapshot shows each step.
ObridbdAt6Reading g_at6_reading;
void at6_hooked_reading(LedgerEngine*, ObridbdAt6Reading* out) { *out = g_at6_reading; }

// The log, INFO lines included, into a file the test reads back.
struct At6Hooked {
  test_support::TempDir dir{"obridb-at6"};
  std::string path = dir.file("log.txt");
  FILE* sink = fopen(path.c_str(), "w");
  At6Hooked() {
    obridbd_at6_reset();
    g_at6_reading = ObridbdAt6Reading{};
    obridbd_at6_test_set_read_hook(at6_hooked_reading);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    ledger_log_set_output(sink);
    ledger_log_throttle_set_window_ns(0);
  }
  ~At6Hooked() {
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_set_output(nullptr);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    fclose(sink);
    obridbd_at6_test_set_read_hook(nullptr);
    obridbd_at6_reset();
  }
  std::string text() {
    fflush(sink);
    FILE* f = fopen(path.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    if (f != nullptr) fclose(f);
    return out;
  }
  size_t count(const std::string& needle) {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
      n++;
    return n;
  }
};

TEST_F(SectionsFixture, At6TickCutsAndGrowsTheEngineCeilingAndTheSnapshotShowsIt) {
  At6Hooked hooked;
  LedgerEngine* e = node.e();
  e->config.dedup_hot_hard_limit_entries = 1000;
  e->config.write_latency_slo_ms = 0;  // the guard off: the apply mode warns once
  NodeConfig cfg = e->config;
  snprintf(cfg.autotune, sizeof(cfg.autotune), "apply");
  const uint64_t SEC = 1000000000ULL;
  auto tick_at = [&](uint64_t s) {
    g_at6_reading.now_ns = s * SEC;
    obridbd_at6_tick(e, &cfg);
  };
  auto signals = [&] { return as_map(members()); };
  g_at6_reading.rated_ops = 1000;
  g_at6_reading.live_ids = 700;  // 70 % of the hard limit: pressure

  // The first tick only stores its sample.
  tick_at(100);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 0u);
  EXPECT_EQ(g_at6.ceiling.cuts, 0u);
  EXPECT_EQ(hooked.count("cannot refuse anything on this node"), 1u);

  // A second later the residency cuts the ceiling to 800, applied to the engine.
  tick_at(101);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 800u);
  auto v = signals();
  EXPECT_EQ(v["autotune_resource_ceiling_ops"], "800");
  EXPECT_EQ(v["autotune_resource_ceiling_own_ops"], "800");
  EXPECT_EQ(v["autotune_resource_ceiling_applied_ops"], "800");
  EXPECT_EQ(v["autotune_resource_ceiling_decreases_total"], "1");
  EXPECT_EQ(v["autotune_resource_ceiling_why"], "4");
  EXPECT_EQ(v["autotune_signal_dedup_resident_ratio"], "0.7000");
  EXPECT_EQ(v["autotune_signal_dedup_handoff_ratio"], "1000000000.00") << "under one arrival a second";
  EXPECT_EQ(v["autotune_signal_ring_reclaim_horizon_s"], "30.0") << "no WAL lanes: the 30 s base";
  EXPECT_EQ(hooked.count("autotune: write ceiling 1000 -> 800 ops/s of 1000 rated (dedup_resident): checkpoint "
                          "m=0.00, WAL ring full in 1000000000 s"),
            1u)
      << hooked.text();

  // Within 5 s nothing moves; then healthy signals grow it by 5 % of the rating.
  g_at6_reading.live_ids = 100;
  tick_at(102);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 800u);
  tick_at(106);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 850u);
  EXPECT_EQ(hooked.count("write ceiling 800 -> 850 ops/s of 1000 rated (all healthy)"), 1u) << hooked.text();

  // Arrivals with an evictor that never ran: the hand-off signal is missing, a cut with flags 0x18.
  g_at6_reading.terminal_ids = 50;
  tick_at(111);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 680u);
  v = signals();
  EXPECT_EQ(v["autotune_resource_ceiling_ops"], "680");
  EXPECT_EQ(v["autotune_resource_ceiling_why"], "24");
  EXPECT_EQ(v["autotune_resource_ceiling_decreases_total"], "2");
  EXPECT_EQ(v["autotune_resource_ceiling_increases_total"], "1");
  EXPECT_EQ(v["autotune_adjustments_total_resource_ceiling"], "3");
  EXPECT_EQ(v["autotune_signal_dedup_handoff_ratio"], "-1.00");
  EXPECT_EQ(hooked.count("write ceiling 850 -> 680 ops/s of 1000 rated (dedup_handoff,missing)"), 1u)
      << hooked.text();

  // The ceiling's refusals are the engine's counter.
  e->write_ceiling.refusals.store(7);
  EXPECT_EQ(signals()["autotune_resource_ceiling_refused_total"], "7");

  // Observe mode computes and logs but takes the ceiling back from the engine.
  snprintf(cfg.autotune, sizeof(cfg.autotune), "observe");
  tick_at(116);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 0u);
  v = signals();
  EXPECT_EQ(v["autotune_resource_ceiling_applied_ops"], "0");
  EXPECT_EQ(v["autotune_resource_ceiling_own_ops"], "544");
  EXPECT_EQ(hooked.count("autotune (observe): write ceiling 680 -> 544 ops/s of 1000 rated "
                          "(dedup_handoff,missing; not applied)"),
            1u)
      << hooked.text();

  // A new rating starts the ceiling over from it, with no wait for the 5 s gap: the same pressure cuts 2000.
  snprintf(cfg.autotune, sizeof(cfg.autotune), "apply");
  g_at6_reading.rated_ops = 2000;
  tick_at(117);
  EXPECT_EQ(rc_rate(&g_at6.ceiling), 1600);
  EXPECT_EQ(g_at6.ceiling.cuts, 1u);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 1600u);
  EXPECT_EQ(hooked.count("cannot refuse anything on this node"), 1u) << "warned once per process";

  // Autotune off: the tick does nothing at all.
  snprintf(cfg.autotune, sizeof(cfg.autotune), "off");
  g_at6_reading.live_ids = 900;
  tick_at(200);
  EXPECT_EQ(rc_rate(&g_at6.ceiling), 1600);
  EXPECT_EQ(g_at6.ceiling.cuts, 1u);
  EXPECT_EQ(e->write_ceiling.rate_ops.load(), 1600u);
}

}  // namespace
