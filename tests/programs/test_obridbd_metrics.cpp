// The metrics snapshot writer and its main section over a real engine: a valid JSON document with version 2
// first and observability_schema 8 last and no key twice, the TLS forms and escaping, the ledgers array (empty,
// and over 1,024 ledgers), the size limit at exactly 524,287 bytes (one more is refused, logged once a minute),
// no per-peer members on a single node, the leak check and uptime, the file replaced whole by rename, and the
// members wired to their subsystems' counters printing each owner's value.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_boot_steps.h"
#include "apply/ledger_replica_veto.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_registry.h"
#include "engine/transfer_test_support.h"
#include "node/ledger_engine_metrics.h"
#include "planning/ledger_mem_budget.h"
#include "programs/obridbd/obridbd_metrics.h"
#include "programs/obridbd/obridbd_metrics_internal.h"
#include "programs/obridbd/obridbd_published.h"
#include "query/ledger_export_registry.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"
#include "support/apply_test_support.h"

namespace {

using applytest::LogCapture;
using xfertest::TransferEngine;

// A small JSON checker: parses one value, records the top-level keys in order and refuses a key seen twice.
struct JsonCheck {
  std::string s;  // a copy: callers pass temporaries
  size_t i = 0;
  std::vector<std::string> top_keys;
  std::map<std::string, std::string> top_values;  // raw text of each top-level value
  std::string error;

  explicit JsonCheck(const std::string& text) : s(text) {}
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r'))
      i++;
  }
  bool fail(const std::string& why) {
    if (error.empty()) error = why + " at byte " + std::to_string(i);
    return false;
  }
  bool string(std::string* out) {
    if (i >= s.size() || s[i] != '"') return fail("expected a string");
    i++;
    while (i < s.size() && s[i] != '"') {
      if (static_cast<unsigned char>(s[i]) < 0x20) return fail("raw control byte in a string");
      if (s[i] == '\\') {
        if (i + 1 >= s.size() || std::string("\"\\/bfnrt").find(s[i + 1]) == std::string::npos)
          return fail("bad escape");
        if (out) out->push_back(s[i + 1]);
        i += 2;
        continue;
      }
      if (out) out->push_back(s[i]);
      i++;
    }
    if (i >= s.size()) return fail("unterminated string");
    i++;
    return true;
  }
  bool value(int depth) {
    ws();
    if (i >= s.size()) return fail("value expected");
    char c = s[i];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      i++;
      ws();
      if (i < s.size() && s[i] == close) {
        i++;
        return true;
      }
      for (;;) {
        ws();
        size_t start_value = 0;
        std::string key;
        if (c == '{') {
          if (!string(&key)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return fail("colon expected");
          i++;
          if (depth == 0) {
            for (const std::string& k : top_keys)
              if (k == key) return fail("duplicate key " + key);
            top_keys.push_back(key);
          }
          ws();
          start_value = i;
        }
        if (!value(depth + 1)) return false;
        if (c == '{' && depth == 0) top_values[key] = s.substr(start_value, i - start_value);
        ws();
        if (i < s.size() && s[i] == ',') {
          i++;
          continue;
        }
        if (i < s.size() && s[i] == close) {
          i++;
          return true;
        }
        return fail("comma or close expected");
      }
    }
    if (c == '"') return string(nullptr);
    if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
      i += 4;
      return true;
    }
    if (s.compare(i, 5, "false") == 0) {
      i += 5;
      return true;
    }
    size_t start = i;
    if (i < s.size() && s[i] == '-') i++;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'))
      i++;
    if (i == start) return fail("unexpected byte");
    return true;
  }
  bool document() {
    if (!value(0)) return false;
    ws();
    return i == s.size() ? true : fail("trailing text");
  }
};

// The engine and the records a snapshot reads, with the published values reset.
struct SnapshotFixture {
  TransferEngine te;
  std::unique_ptr<EngineMetrics> metrics = std::make_unique<EngineMetrics>();
  ServerMetrics client{}, fabric{}, query{};
  TlsCertSummary tls{};
  QueryHealthReport health{};
  IndexRebuildStats rebuild{};
  MetricsCtx ctx{};

  SnapshotFixture() {
    metrics_writer_reset_for_tests();
    g_state_fp = 0;
    g_seq_rows_n = 0;
    g_seq_rows_total = 0;
    g_state_fp_detail = StateFingerprintDetail{};
    g_ident_digest = IdentityPhaseDigest{};
    engine_get_metrics(te.engine.get(), metrics.get());
    ctx.engine = te.engine.get();
    ctx.config = &te.engine->config;
    ctx.metrics = metrics.get();
    ctx.client = &client;
    ctx.fabric = &fabric;
    ctx.query = &query;
    ctx.tls = &tls;
    ctx.query_health = &health;
    ctx.index_rebuild = &rebuild;
    ctx.now_s = 1700000000;
    ctx.snapshot_unix_ms = ctx.now_s * 1000;
    metrics_tls_values(&tls, ctx.now_s, &ctx);
  }
  std::string main_section() {
    static char buf[METRICS_DOC_BYTES];
    int n = metrics_section_main(buf, sizeof(buf), &ctx);
    return std::string(buf, static_cast<size_t>(n));
  }
};

// Stand-ins for sections 2 to 30 so the writer's own rules are tested apart from the appended keys: nothing,
// a padding member of a chosen length in section 2, and the closing member.
size_t g_pad_bytes = 0;
int section_nothing(char*, size_t, const MetricsCtx*) { return 0; }
int section_pad(char* out, size_t room, const MetricsCtx*) {
  // "  \"pad\": \"xxx\",\n" is 13 bytes plus the x's.
  if (g_pad_bytes == 0) return 0;
  MetricsPrinter p = metrics_printer(out, room);
  std::string xs(g_pad_bytes - 13, 'x');
  mp_str(&p, "pad", xs.c_str());
  return mp_result(&p);
}
int section_close(char* out, size_t room, const MetricsCtx*) {
  return snprintf(out, room, "  \"observability_schema\": 8\n}\n");
}
std::vector<MetricsSectionFn> stand_in_sections() {
  std::vector<MetricsSectionFn> s(29, section_nothing);
  s[0] = section_pad;
  s[28] = section_close;
  return s;
}

std::string build_with_stand_ins(SnapshotFixture& f, int* result) {
  auto sections = stand_in_sections();
  *result = metrics_build_document(&f.ctx, sections.data(), sections.size());
  return metrics_snapshot_document();
}

TEST(MetricsMainSection, ValidJsonWith673MembersInOrder) {
  SnapshotFixture f;
  g_pad_bytes = 0;
  int rc = 0;
  std::string doc = build_with_stand_ins(f, &rc);
  ASSERT_EQ(rc, 0);
  JsonCheck j(doc);
  ASSERT_TRUE(j.document()) << j.error;
  ASSERT_EQ(j.top_keys.size(), 674u);  // the main section and the closing member
  EXPECT_EQ(j.top_keys.front(), "version");
  EXPECT_EQ(j.top_values["version"], "2");
  EXPECT_EQ(j.top_keys[672], "watchdog_alerts_total");
  EXPECT_EQ(j.top_keys.back(), "observability_schema");
  EXPECT_EQ(j.top_values["observability_schema"], "8");
  // Layout: "{" first, every member on its own line with a comma except the last, no blank line.
  EXPECT_EQ(doc.rfind("{\n", 0), 0u);
  const std::string tail = "  \"observability_schema\": 8\n}\n";
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
  EXPECT_EQ(doc.find("\n\n"), std::string::npos);
  EXPECT_EQ(doc.find(" \n"), std::string::npos);
  EXPECT_NE(doc.find("  \"watchdog_alerts_total\": 0,\n  \"observability_schema\": 8\n"), std::string::npos);
}

TEST(MetricsMainSection, FreshNodeForms) {
  SnapshotFixture f;
  f.te.engine->config.node_id = 3;
  std::string doc = f.main_section();
  JsonCheck j(doc);
  ASSERT_TRUE(j.document()) << j.error;
  struct Case {
    const char* key;
    const char* raw;
  } cases[] = {
      {"node_id", "\"node3\""},
      {"role", "\"leader\""},
      {"state_fingerprint", "\"0000000000000000\""},
      {"state_fp_sample", "[]"},
      {"state_seq_by_account", "[]"},
      {"peer_count", "0"},
      {"recovery_total", "0"},
      {"recovery_seconds", "0.0"},
      {"index_rebuild_seconds", "0.000"},
      {"identity_phase_digest_bucket_shift", "16"},
      {"identity_phase_digest_buckets", "[]"},
      {"tls_cert_configured", "false"},
      {"tls_cert_path", "\"\""},
      {"tls_cert_days_remaining", "0"},
      {"wal_chain_head", "\"\""},
      {"query_requests_total", "0"},
      {"query_requests_total_e2e_count", "0"},
      {"query_e2e_ns_total", "0"},
      {"snapshot_unix_ms", "1700000000000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(j.top_values[c.key], c.raw) << c.key;
  std::string buckets = j.top_values["state_fp_seq_buckets"];
  size_t pairs = 0;
  for (size_t at = 0; (at = buckets.find("{\"n\":0,\"s\":0}", at)) != std::string::npos; at++)
    pairs++;
  EXPECT_EQ(pairs, 16u);
  // The 20 bump sites, each with its counter.
  std::string sites = j.top_values["seq_bump_sites"];
  EXPECT_EQ(sites.front(), '{');
  EXPECT_NE(sites.find("\"leader_single_phase\":0"), std::string::npos);
  EXPECT_NE(sites.find("\"note_record\":0"), std::string::npos);
  // No per-peer member on a single node.
  for (const std::string& k : j.top_keys)
    EXPECT_EQ(k.rfind("cluster_peer_", 0), std::string::npos) << k;
}

TEST(MetricsMainSection, RoleAndUnflushedEdgeValues) {
  SnapshotFixture f;
  f.metrics->cluster.role = 7;
  f.metrics->wal.lane0_durable_seq = 10;
  f.metrics->wal.lane0_written_seq = 4;  // durable ahead of written: never a huge number
  JsonCheck j(f.main_section());
  ASSERT_TRUE(j.document()) << j.error;
  EXPECT_EQ(j.top_values["role"], "\"unknown\"");
  EXPECT_EQ(j.top_values["wal_unflushed_entries"], "0");
  f.metrics->wal.lane0_written_seq = 15;
  JsonCheck j2(f.main_section());
  ASSERT_TRUE(j2.document()) << j2.error;
  EXPECT_EQ(j2.top_values["wal_unflushed_entries"], "5");
}

TEST(MetricsMainSection, PublishedFingerprintValues) {
  SnapshotFixture f;
  g_state_fp = 0xabc;
  g_state_fp_detail.sample_count = 1;
  g_state_fp_detail.sample_ids[0][0] = 0x01;
  g_state_fp_detail.sample_ids[0][8] = 0x01;  // 2^64 + 1
  g_state_fp_detail.sample_credits_posted[0] = 5;
  g_state_fp_detail.sample_seqs[0] = 9;
  g_seq_rows_n = 512;
  g_seq_rows_total = 900;
  for (uint32_t i = 0; i < 512; i++) {
    g_seq_rows[i] = StateSeqRow{};
    for (int b = 0; b < 16; b++)
      g_seq_rows[i].account_id[b] = 0xff;  // the widest id: longest rows
    g_seq_rows[i].record_seq = UINT64_MAX;
    g_seq_rows[i].debits_posted = INT64_MAX;
  }
  JsonCheck j(f.main_section());
  ASSERT_TRUE(j.document()) << j.error;
  EXPECT_EQ(j.top_values["state_fingerprint"], "\"0000000000000abc\"");
  EXPECT_EQ(j.top_values["state_fp_sample"], "[{\"id\":\"18446744073709551617\",\"cr\":5,\"dr\":0,\"seq\":9}]");
  EXPECT_EQ(j.top_values["state_seq_by_account_total"], "900");
  // Rows that outgrow the 86,080-byte buffer are cut at an element boundary and the array stays closed.
  std::string rows = j.top_values["state_seq_by_account"];
  EXPECT_LT(rows.size(), 86080u);
  EXPECT_EQ(rows.back(), ']');
  EXPECT_NE(rows.find("\"id\":\"340282366920938463463374607431768211455\""), std::string::npos);
  g_seq_rows_n = 0;
  g_seq_rows_total = 0;
}

TEST(MetricsTls, FormsByCertificateState) {
  struct Case {
    const char* name;
    uint32_t present;
    uint64_t nb, na, now;
    int expired, not_yet, valid;
    uint64_t days;
  } cases[] = {
      {"absent", 0, 100, 200, 150, 0, 0, 0, 0},
      {"valid", 1, 0, 1000 + 3 * 86400 + 5, 1000, 0, 0, 1, 3},
      {"expired", 1, 0, 1000, 1000, 1, 0, 0, 0},
      {"not yet valid", 1, 5000, 5000 + 2 * 86400, 1000, 0, 1, 0, 2},
  };
  for (const Case& c : cases) {
    TlsCertSummary tls{};
    tls.present = c.present;
    tls.not_before = c.nb;
    tls.not_after = c.na;
    snprintf(tls.path, sizeof(tls.path), "/etc/cert.pem");
    MetricsCtx ctx{};
    metrics_tls_values(&tls, c.now, &ctx);
    EXPECT_EQ(ctx.tls_expired, c.expired) << c.name;
    EXPECT_EQ(ctx.tls_not_yet_valid, c.not_yet) << c.name;
    EXPECT_EQ(ctx.tls_valid_now, c.valid) << c.name;
    EXPECT_EQ(ctx.tls_days_remaining, c.days) << c.name;
    EXPECT_STREQ(ctx.tls_path_escaped, c.present ? "/etc/cert.pem" : "") << c.name;
  }
}

TEST(MetricsTls, PathEscapingAndItsCap) {
  char out[1024];
  metrics_escape_text(out, sizeof(out),
                      "a\"b\\c\td\x07"
                      "e\nf\rg");
  EXPECT_STREQ(out,
               "a\\\"b\\\\c\\td"
               "e\\nf\\rg");
  // 1,023 bytes at most: a pair that would cross the cap is not split.
  std::string longer(1022, 'x');
  longer += "\"";
  size_t n = metrics_escape_text(out, sizeof(out), longer.c_str());
  EXPECT_EQ(n, 1022u);
  EXPECT_EQ(out[1021], 'x');
  // Printed into the document, the escaped path keeps the JSON valid.
  SnapshotFixture f;
  f.tls.present = 1;
  f.tls.not_after = f.ctx.now_s + 86400;
  snprintf(f.tls.path, sizeof(f.tls.path), "/c\"q\\b\t\x07.pem");
  metrics_tls_values(&f.tls, f.ctx.now_s, &f.ctx);
  JsonCheck j(f.main_section());
  ASSERT_TRUE(j.document()) << j.error;
  EXPECT_EQ(j.top_values["tls_cert_path"], "\"/c\\\"q\\\\b\\t.pem\"");
  EXPECT_EQ(j.top_values["tls_cert_configured"], "true");
  EXPECT_EQ(j.top_values["tls_cert_valid_now"], "true");
  EXPECT_EQ(j.top_values["tls_cert_days_remaining"], "1");
}

std::string print_ledgers(SnapshotFixture& f) {
  static char buf[METRICS_DOC_BYTES];
  MetricsPrinter p = metrics_printer(buf, sizeof(buf));
  metrics_print_ledgers(&p, &f.ctx);
  return std::string(buf, p.len);
}

TEST(MetricsLedgers, EmptyRegistryIsOneLine) {
  SnapshotFixture f;
  // Whatever the open registered, start from an empty registry view.
  LedgerRegistry* reg = &f.te.engine->ledgers;
  uint32_t saved = reg->count;
  reg->count = 0;
  std::string text = print_ledgers(f);
  reg->count = saved;
  EXPECT_EQ(text, "  \"ledgers_total\": 0,\n  \"ledger_info_truncated\": 0,\n  \"ledgers\": [],\n");
}

TEST(MetricsLedgers, RowsAndTruncationPast1024) {
  SnapshotFixture f;
  LedgerRegistry* reg = &f.te.engine->ledgers;
  uint32_t base = reg->count;
  for (uint32_t i = 0; reg->count < 1030; i++) {
    LedgerRecord r{};
    r.ledger_id = 1000 + i;
    r.currency = 840;
    r.mode = i == 0 ? 1 : 0;
    r.active = 1;
    r.max_amount = 77;
    uint32_t id = 0;
    ASSERT_EQ(ledger_directory_create_exact(reg, &r, &id), OK) << i << " base " << base;
  }
  std::string text = print_ledgers(f);
  std::string doc = "{\n" + text + "  \"end\": 0\n}\n";
  JsonCheck j(doc);
  ASSERT_TRUE(j.document()) << j.error;
  EXPECT_EQ(j.top_values["ledgers_total"], "1030");
  EXPECT_EQ(j.top_values["ledger_info_truncated"], "1");
  size_t rows = 0;
  for (size_t at = 0; (at = text.find("\n    {\"ledger_id\": ", at)) != std::string::npos; at++)
    rows++;
  EXPECT_EQ(rows, 1024u);
  EXPECT_NE(text.find("\"mode\": \"position_settlement\""), std::string::npos);
  EXPECT_NE(text.find("\"max_txn_amount\": 77}"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "\n  ],\n");
}

TEST(MetricsWriter, ExactLimitWrittenOneMoreRefusedAndLoggedOncePerMinute) {
  SnapshotFixture f;
  LogCapture logs;
  g_pad_bytes = 0;
  int rc = 0;
  size_t bare = build_with_stand_ins(f, &rc).size();
  ASSERT_EQ(rc, 0);
  g_pad_bytes = METRICS_DOC_BYTES - 1 - bare;  // a document of exactly 524,287 bytes
  std::string doc = build_with_stand_ins(f, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(doc.size(), METRICS_DOC_BYTES - 1);
  JsonCheck j(doc);
  EXPECT_TRUE(j.document()) << j.error;
  EXPECT_TRUE(logs.of("metrics_snapshot_truncated").empty());

  g_pad_bytes += 1;  // 524,288 bytes: refused, section 2 named through its message name
  build_with_stand_ins(f, &rc);
  EXPECT_EQ(rc, -1);
  auto lines = logs.of("metrics_snapshot_truncated");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].message.rfind("the metrics body did not fit the 524288-byte metrics body (snprintf wanted 524288)", 0),
      0u)
      << lines[0].message;
  EXPECT_STREQ(metrics_snapshot_document(), "");
  // The same site again within the minute: refused, not logged; past 59 seconds: logged again.
  f.ctx.now_s += 59;
  build_with_stand_ins(f, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(logs.of("metrics_snapshot_truncated").size(), 1u);
  f.ctx.now_s += 1;
  build_with_stand_ins(f, &rc);
  EXPECT_EQ(logs.of("metrics_snapshot_truncated").size(), 2u);
  g_pad_bytes = 0;
}

TEST(MetricsWriter, LeakCheckWarnsOnASecondSuspectOncePerMinute) {
  metrics_writer_reset_for_tests();
  LogCapture logs;
  const uint64_t S = 1000000000ULL;
  EXPECT_EQ(metrics_leak_check(0, 3, 0, 1, 100 * S), 0);  // first suspect: remembered only
  EXPECT_EQ(metrics_leak_check(0, 3, 0, 1, 101 * S), 1);  // second in a row: warned
  EXPECT_EQ(metrics_leak_check(0, 3, 0, 1, 130 * S), 0);  // within the minute
  EXPECT_EQ(metrics_leak_check(0, 3, 0, 0, 162 * S), 1);
  auto lines = logs.of("account_uncommitted_leak");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("3 account(s) carry an uncommitted effect on a leader with no write in flight"),
            std::string::npos);
  EXPECT_NE(lines[1].message.find("non-leader with no write in flight"), std::string::npos);
  // A write in flight (or an unknown reading) clears the suspect: the next suspect is a first one again.
  EXPECT_EQ(metrics_leak_check(1, 3, 0, 1, 300 * S), 0);
  EXPECT_EQ(metrics_leak_check(0, 3, 0, 1, 301 * S), 0);
  EXPECT_EQ(metrics_leak_check(-1, 3, -1, 1, 302 * S), 0);
  EXPECT_EQ(metrics_leak_check(0, 0, 0, 1, 303 * S), 0);
  EXPECT_EQ(logs.of("account_uncommitted_leak").size(), 2u);
}

TEST(MetricsWriter, UptimeFromTheBootClock) {
  const uint64_t S = 1000000000ULL;
  EXPECT_EQ(metrics_uptime_seconds(0, 50 * S), 0u);
  EXPECT_EQ(metrics_uptime_seconds(10 * S, 5 * S), 0u);
  EXPECT_EQ(metrics_uptime_seconds(10 * S, 12 * S + S - 1), 2u);
}

TEST(MetricsWriter, RefusesEmptyPathOrNoEngine) {
  SnapshotFixture f;
  EXPECT_EQ(write_metrics_snapshot("", f.te.engine.get(), nullptr, f.metrics.get(), nullptr, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(write_metrics_snapshot((f.te.path + "/m.json").c_str(), nullptr, nullptr, f.metrics.get(), nullptr, nullptr,
                                   nullptr, nullptr),
            -1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MetricsWriter, FullDocumentReplacedWholeWhileAReaderReads) {
  SnapshotFixture f;
  std::string path = f.te.path + "/metrics.json";
  ASSERT_EQ(write_metrics_snapshot(path.c_str(), f.te.engine.get(), &f.te.engine->config, f.metrics.get(), nullptr,
                                   nullptr, nullptr, nullptr),
            0);
  std::string first = read_file(path);
  JsonCheck j(first);
  ASSERT_TRUE(j.document()) << j.error;
  EXPECT_EQ(j.top_keys.front(), "version");
  EXPECT_EQ(j.top_keys.back(), "observability_schema");
  EXPECT_EQ(j.top_values["serving"], "true");
  EXPECT_EQ(j.top_values["peer_count"], "0");
  EXPECT_LE(first.size(), METRICS_DOC_BYTES - 1);
  for (const std::string& k : j.top_keys)
    EXPECT_EQ(k.rfind("cluster_peer_", 0), std::string::npos) << k;

  // A reader that reads the file over and over while the writer replaces it: every read is a whole document.
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0}, reads{0};
  std::thread reader([&] {
    for (int i = 0; i < 2000 && !stop.load(); i++) {
      std::string text = read_file(path);
      reads++;
      if (text.size() < 4 || text.compare(text.size() - 4, 4, "8\n}\n") != 0 || text.rfind("{\n", 0) != 0) partial++;
    }
  });
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(write_metrics_snapshot(path.c_str(), f.te.engine.get(), &f.te.engine->config, f.metrics.get(), nullptr,
                                     nullptr, nullptr, nullptr),
              0);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  // No temporary file is left beside it.
  std::string listing;
  for (int i = 0; i < 1; i++) {
    FILE* ls = popen(("ls -a " + f.te.path).c_str(), "r");
    char line[512];
    while (ls != nullptr && fgets(line, sizeof(line), ls) != nullptr)
      listing += line;
    if (ls != nullptr) pclose(ls);
  }
  EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
}

TEST(ClusterMetrics, NodeWithoutPeers) {
  // Every engine holds a cluster state; one without peers is ready (a missing state is not).
  ClusterState* alone = cluster_state_alloc();
  ASSERT_NE(alone, nullptr);
  ClusterMetrics m;
  memset(&m, 0xab, sizeof(m));
  cluster_get_metrics(alone, &m);
  cluster_state_free(alone);
  EXPECT_EQ(m.role, uint32_t{RAFT_ROLE_LEADER});
  EXPECT_EQ(m.leader_lease_fresh, 1u);
  EXPECT_EQ(m.peer_count, 0u);
  EXPECT_EQ(m.node_ready, 1u);
  EXPECT_EQ(m.node_ready_reason, uint32_t{NODE_READY});
  EXPECT_EQ(m.join_history_ok, 1u);
  EXPECT_EQ(m.vote_deny_not_voter, 0u);
  EXPECT_EQ(m.fullsync_state, 0u);  // idle
  for (uint32_t i = 0; i < CLUSTER_ELECTION_SLOTS; i++) {
    EXPECT_EQ(m.ctrl_tcp_peer_state[i], -1);
    EXPECT_EQ(m.ctrl_tcp_peer_node[i], 0u);
  }
  EXPECT_EQ(m.ctrl_out_refused_total, 0u);
  EXPECT_EQ(m.ctrl_tcp_dropped_total, 0u);
  // Every per-peer block is zero.
  static const ClusterPeerMetrics zero{};
  for (uint32_t i = 0; i < CLUSTER_METRICS_PEERS; i++)
    EXPECT_EQ(memcmp(&m.peers[i], &zero, sizeof(zero)), 0) << i;
}

// The raw text printed for key in a run of member lines, or "" when the key is absent.
std::string member_value(const std::string& doc, const std::string& key) {
  const std::string mark = "\"" + key + "\": ";
  size_t at = doc.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  size_t end = doc.find_first_of(",}\n", at);
  return doc.substr(at, end - at);
}

// The heap figure is the one the last sample left: a snapshot, written every second, that sampled the allocator
// itself would walk every arena under its lock and hold up any writer allocating from one meanwhile.
TEST(MetricsWriter, TheHeapFigureIsTheLastSampleNotANewOne) {
  SnapshotFixture f;
  uint64_t sampled = 0;
  ASSERT_EQ(ledger_process_heap_free_bytes(&sampled), 0);
  // Free chunks between live ones: a new sample now reads more free bytes (where the allocator is glibc's own).
  std::vector<void*> blocks;
  for (int i = 0; i < 8192; i++)
    blocks.push_back(malloc(4096));
  for (size_t i = 0; i < blocks.size(); i += 2) {
    free(blocks[i]);
    blocks[i] = nullptr;
  }
  std::string path = f.te.path + "/metrics.json";
  ASSERT_EQ(write_metrics_snapshot(path.c_str(), f.te.engine.get(), &f.te.engine->config, f.metrics.get(), nullptr,
                                   nullptr, nullptr, nullptr),
            0);
  uint64_t printed = strtoull(member_value(read_file(path), "malloc_free_bytes").c_str(), nullptr, 10);
  for (void* b : blocks)
    free(b);
  EXPECT_EQ(printed, sampled);
  EXPECT_EQ(ledger_process_heap_free_last(), sampled);
}

// Members wired to counters that live in the engine's subsystems: after real work (transfers, a cold and then a
// warm committed-WAL checkpoint, a history purge pass) each is non-zero and prints its owner's value, read before
// and after the snapshot because background threads may move it in between.
TEST(MetricsWiredCounters, PrintTheOwnersValuesAfterRealWork) {
  xfertest::EngineOptions o;
  o.tweak = [](NodeConfig* c) { c->history_retention_hours = 1; };  // retention on: purge passes run
  TransferEngine te(o);
  LedgerEngine* e = te.e();
  ASSERT_EQ(ledger_start(e), 0);
  te.account(1);
  te.account(2);
  // Two checkpoints: the first is written cold and keeps a warm mirror, the second is fed through it.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 30; i++) {
      std::string id = "wired" + std::to_string(round) + "_" + std::to_string(i);
      ASSERT_EQ(xfertest::post(e, xfertest::req(id, 1, 2, 1)).status, OK) << id;
    }
    uint64_t ckpt_seq = 0;
    ASSERT_EQ(ledger_write_committed_wal_checkpoint(e, &ckpt_seq), 0) << round;
    EXPECT_GT(ckpt_seq, 0u);
  }
  ASSERT_GE(history_retention_run_pass(e, 0), 0);

  HistoryRetentionFigures hr{};
  struct Case {
    const char* key;
    std::function<uint64_t()> owner;
  } cases[] = {
      {"checkpoint_warm_total", [&] { return e->ckpt_committed->warm_total.load(); }},
      {"checkpoint_cold_total", [&] { return e->ckpt_committed->cold_total.load(); }},
      {"history_purge_passes_total",
       [&] {
         history_retention_figures(e, &hr);
         return hr.purge_passes;
       }},
      {"segment_table_count", [&] { return uint64_t{e->segments->count}; }},
      {"segment_table_max", [&] { return uint64_t{e->segments->max_segments}; }},
      {"applied_contiguous_seq", [&] { return e->applied.applied_seq.load(); }},
  };
  SnapshotFixture f;  // only its records: the snapshot reads this engine
  f.ctx.engine = e;
  f.ctx.config = &e->config;
  engine_get_metrics(e, f.metrics.get());
  std::vector<uint64_t> before;
  for (const Case& c : cases)
    before.push_back(c.owner());
  std::string main_doc = f.main_section();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    const Case& c = cases[i];
    uint64_t after = c.owner();
    std::string raw = member_value(main_doc, c.key);
    ASSERT_FALSE(raw.empty()) << c.key;
    uint64_t printed = strtoull(raw.c_str(), nullptr, 10);
    EXPECT_GT(printed, 0u) << c.key;
    EXPECT_GE(printed, before[i]) << c.key;
    EXPECT_LE(printed, after) << c.key;
  }
}

// Each newly wired member prints its own owner's counter: every owner gets a distinct value and each key must
// show exactly its value (a member wired to the wrong counter shows another's).
TEST(MetricsWiredCounters, EachKeyPrintsItsOwnCounter) {
  SnapshotFixture f;
  LedgerEngine* e = f.te.e();
  struct Case {
    const char* key;
    std::atomic<uint64_t>* owner;
  } cases[] = {
      {"applied_ooo_stale_total", &e->applied.stale_bits},
      {"idem_floor_readmit_total", &e->replica_apply->readmissions},
      {"idem_floor_resident_swept_total", &e->maint.floor_retired},
      {"idem_floor_hot_swept_total", &e->maint.floor_hot_expired},
      {"idem_floor_runs_dropped_total", &e->maint.floor_cold_runs_dropped},
      {"idem_floor_entries_dropped_total", &e->maint.floor_cold_dropped},
      {"idem_floor_mirror_pruned_total", &e->ckpt_prune->idem_floor_mirror_pruned_total},
      {"idem_floor_physical_seq", &e->maint.floor_drop_ceiling},
      {"apply_gap_abandoned_unknown_total", &e->apply_driver.gap_unknown_halts},
      {"replica_apply_unknown_state_total", &e->replica_apply->state_unknown},
      {"replay_span_short_total", &e->recovery->span_short_total},
      {"replay_span_short_missing_seq", &e->recovery->span_short_last},
      {"history_reads_purged_total", &e->query->read_counters.history_purged_answers},
      {"replica_veto_hot_dup_total", &e->replica_apply->hot_vetoes},
      {"replica_veto_self_match_total", &e->replica_apply->self_matches},
      {"replica_refused_midstage_total", &e->replica_apply->midstage_refusals},
      {"apply_drain_midstage_waits_total", &e->apply_driver.park_waits},
      {"apply_drain_midstage_pin_cleared_total", &e->apply_driver.park_wakes_resolved},
      {"apply_midstage_wake_signals_total", &e->midstage_wakes_total},
      {"apply_midstage_pin_long_total", &e->apply_driver.pin_long_total},
      {"replica_apply_refused_total", &e->apply_driver.refused_committed},
      {"replica_veto_cold_dup_total", &e->replica_apply->cold_vetoes},
      {"replica_veto_later_pos_total", &e->replica_apply->older_vetoes},
      {"checkpoint_over_hole_total", &e->snapshot->checkpoint_over_hole_total},
      {"checkpoint_seed_pidx_unreadable_total", &e->ckpt_committed->seed_pidx_unreadable_total},
      {"checkpoint_generation_heal_failed_total", &e->ckpt_committed->generation_heal_failed_total},
      {"audit_sync_lost_total", &e->runtime.audit_log.sync_lost_events},
      {"applied_first_hole_seq", &e->applied.gap_open_seq},
      {"apply_gap_config_skipped_total", &e->apply_driver.gap_config_stepped},
      {"apply_gap_abandoned_skipped_total", &e->apply_driver.gap_abandoned},
      {"scan_exhaustive_total", &e->txn_lookup->scan_exhaustive_total},
      {"scan_exhaustive_slots_total", &e->txn_lookup->scan_exhaustive_slots_total},
      {"metadata_legacy_frames_total", &e->metadata_legacy_frames},
      {"apply_gap_config_blocked_total", &e->apply_driver.gap_config_blocked},
      {"apply_gap_blocked_seq", &e->apply_driver.blocked_config_seq},
      {"query_index_unreadable_slots_total", &e->query->unreadable_slots},
      {"query_index_checkpoint_skipped_total", &e->ckpt_committed->qidx_skipped_deadline},
      {"checkpoint_range_bounded_total", &e->ckpt_committed->range_bounded_total},
      {"checkpoint_warm_fed_frames_total", &e->warm->fed_frames_total},
      {"checkpoint_warm_feed_ns", &e->warm->feed_ns},
      {"checkpoint_warm_feed_fetch_ns", &e->warm->feed_fetch_ns},
      {"checkpoint_warm_feed_prune_ns", &e->warm->feed_prune_ns},
      {"checkpoint_warm_par_frames_total", &e->warm->par_frames_total},
      {"checkpoint_warm_par_windows_total", &e->warm->par_windows_total},
      {"checkpoint_mirror_applied_seq", &e->warm->mirror_applied_seq},
      {"checkpoint_warm_audit_total", &e->warm_audit->audit_total},
      {"checkpoint_warm_audit_skipped_total", &e->warm_audit->skipped_total},
      {"checkpoint_warm_audit_mismatch_total", &e->warm_audit->mismatch_total},
      {"query_repair_failures_total", &e->maint.query_repair_failures},
      {"query_repair_inline_gate_busy_total", &e->query->inline_gate_busy},
      {"pending_dead_holds_reaped_total", &e->maint.dead_holds_reaped},
      {"pending_holds_unresolved_total", &e->maint.dead_holds_unresolved},
      {"pending_reap_sweeps_abandoned_install_total", &e->maint.dead_hold_sweeps_abandoned_install},
      {"pending_reap_sweeps_abandoned_incomplete_total", &e->maint.dead_hold_sweeps_abandoned_incomplete},
      {"pending_dead_holds_reaped_resident_total", &e->maint.dead_holds_reaped_resident},
      {"pending_dead_holds_reaped_cold_total", &e->maint.dead_holds_reaped_cold},
      {"apply_gap_frames_closed_total", &e->apply_driver.gap_replayed},
      {"apply_gap_own_frames_closed_total", &e->apply_driver.gap_own_term},
      {"tls_accept_empty_total", &e->tls_empty_accepts},
      {"apply_gap_closer_fetch_total", &e->apply_driver.gap_fetched},
      {"apply_gap_midstage_skips_total", &e->apply_driver.gap_waiting_writer},
      {"config_frames_stepped_over_total", &e->config_stepped_over_count},
      {"apply_drain_marked_applied_skips_total", &e->apply_driver.skipped_applied},
      {"apply_trace_seq", &e->apply_trace_last_seq},
  };
  uint64_t value = 1000;
  for (const Case& c : cases)
    c.owner->store(value++);
  e->applied.far_low = 70001;
  e->applied.far_high = 70009;
  e->applied.far_lossy = 1;
  e->ckpt_committed->impossible.store(1);
  e->ckpt_prune->checkpoint_prune_sampling_off.store(1);
  e->warm_audit->warm_disabled.store(1);
  // A follower refuses another chain mode at the first chunk, at staging or at the install: one count of all three.
  e->snapshot->install_chain_mode_refusals.store(2);
  e->follower.chain_mode_refusals.store(3);
  std::string doc = f.main_section();
  JsonCheck j(doc);
  ASSERT_TRUE(j.document()) << j.error;
  value = 1000;
  for (const Case& c : cases)
    EXPECT_EQ(j.top_values[c.key], std::to_string(value++)) << c.key;
  struct Fixed {
    const char* key;
    const char* raw;
  } fixed[] = {{"applied_ooo_overflow_lo_seq", "70001"},
               {"applied_ooo_overflow_hi_seq", "70009"},
               {"applied_ooo_overflow_gapped", "1"},
               {"checkpoint_impossible", "1"},
               {"checkpoint_prune_sampling_off", "1"},
               {"checkpoint_warm_disabled", "1"},
               {"snapshot_install_refused_chain_mode_total", "5"}};
  for (const Fixed& c : fixed)
    EXPECT_EQ(j.top_values[c.key], c.raw) << c.key;
  // Leave the watermark's far window as the engine's shutdown expects it.
  e->applied.far_low = 0;
  e->applied.far_high = 0;
  e->applied.far_lossy = 0;
  e->follower.chain_mode_refusals.store(0);
}

// The replication figures: the counters with no slot in the record are read from the engine's cluster state in
// place, the stranded-after-quorum-failure count through the record into the cluster section. Each owner gets a
// distinct value, so a member wired to another's counter (or left at 0) shows the wrong one.
TEST(MetricsWiredCounters, ReplicationFiguresPrintTheClusterCounters) {
  SnapshotFixture f;
  LedgerEngine* e = f.te.e();
  ClusterState* cs = e->runtime.cluster;
  ASSERT_NE(cs, nullptr);
  struct Case {
    const char* key;
    std::atomic<uint64_t>* owner;
  } cases[] = {
      {"unc_install_with_uncommitted_total", &e->maint.unc_install_refused_total},
      {"applied_advert_held_back_total", &cs->ack_watermark_clamps_total},
      {"chain_repair_stranded_total", &cs->chain_repair_stranded_total},
      {"quorum_failed_then_kept_total", &cs->failed_then_kept_total},
      {"deposed_waits_settled_total", &cs->deposed_resolved_by_commit_total},
      {"deposed_waits_settled_inloop_total", &cs->raft_work_deposed_commit_total},
      {"deposed_reelected_requeued_total", &cs->deposed_requeued_total},
      {"shutdown_handoffs_total", &cs->shutdown_handoffs_total},
      {"leader_transfer_abandoned_total", &cs->transfers_abandoned_total},
  };
  uint64_t value = 2000;
  for (const Case& c : cases)
    c.owner->store(value++);
  // Counters beside them that no member reads here must not leak into one.
  cs->ae_conflict_stranded_total.store(7001);
  cs->handoffs_ordered_total.store(7002);
  cs->quorum_failstop_stranded_total.store(7003);
  engine_get_metrics(e, f.metrics.get());
  std::string doc = f.main_section();
  JsonCheck j(doc);
  ASSERT_TRUE(j.document()) << j.error;
  value = 2000;
  for (const Case& c : cases)
    EXPECT_EQ(j.top_values[c.key], std::to_string(value++)) << c.key;
  // Nothing counts a deposed wait settled as stale or unreplicated.
  EXPECT_EQ(j.top_values["deposed_waits_settled_stale_total"], "0");
  EXPECT_EQ(j.top_values["deposed_waits_settled_unreplicated_total"], "0");

  static char buf[METRICS_DOC_BYTES];
  int n = metrics_section_cluster(buf, sizeof(buf), &f.ctx);
  ASSERT_GT(n, 0);
  EXPECT_EQ(member_value(std::string(buf, static_cast<size_t>(n)), "quorum_failstop_stranded_total"), "7003");
  for (const Case& c : cases)
    c.owner->store(0);
}

// A group's stale members are those present whose credit is not current; members seen do not enter it.
TEST(MetricsExportGroups, StaleIsPresentMembersNotAcknowledged) {
  struct Case {
    uint32_t seen, present, acked, stale;
  } cases[] = {{3, 3, 1, 2}, {3, 3, 3, 0}, {2, 3, 0, 3}, {0, 0, 0, 0}, {1, 1, 2, 0}};
  for (const Case& c : cases) {
    ExportGroupStatsRow row{};
    row.members_seen = c.seen;
    row.present = c.present;
    row.acked = c.acked;
    EXPECT_EQ(metrics_export_group_stale(&row), c.stale) << c.present << "/" << c.acked;
  }
}

}  // namespace
