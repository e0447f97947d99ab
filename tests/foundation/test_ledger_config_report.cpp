// Start-up reports on the configuration: the address exposure check, the huge-page check, the held-secrets
// summary, the banner and fmt_bytes. The posture warnings (with their thread plan) are tested in
// tests/planning, the dedup_backend "auto" resolution in tests/dedup.
// WARN lines are checked through the log capture callback; INFO lines through a redirected log stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config_report_support.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "support/test_temp_dir.h"

namespace {

// TEST_F takes the suite name from the fixture class, so this empty subclass gives the shared
// fixture a suite name of its own for this file.
class ConfigReport : public ConfigReportTest {};

TEST(ConfigReportExposure, LoopbackHosts) {
  struct Case {
    const char* addr;
    int exposed;
  } cases[] = {{"127.0.0.1:7700", 0}, {"localhost:7700", 0}, {"127.10.0.1:7700", 0}, {"[::1]:7700", 0},
               {"0.0.0.0:7700", 1},   {"127.foo:7700", 1},   {"127.0.0.1", 1},       {"10.0.0.1:7700", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(cfg_bind_host_is_wildcard_or_non_loopback(c.addr), c.exposed) << c.addr;
}

// ---------------------------------------------------------------------------------------------------------------
// Transparent huge pages

TEST_F(ConfigReport, ThpPosture) {
  const char* kMessageHead = "[config] WARN: transparent huge pages are enabled=always (defrag=";
  // The message is compared word for word, with only the defrag setting varying between head and
  // tail. A change to the wording has to be made here too.
  const char* kMessageTail =
      ") on this host and memory_thp_disable is off. With THP always, huge-page faults and khugepaged collapse drive "
      "kernel compaction; under sustained load that reclaim/compaction work lands on the WAL write path (6 h soak, THP "
      "always / defrag madvise: compact_stall 22.7K/h, 98% failing, with tens of GB free). Prefer the host setting "
      "enabled=madvise and defrag=defer (or defer+madvise); if the host cannot be changed, set memory_thp_disable=1\n";
  struct Case {
    const char* name;
    int thp_disabled;
    const char* enabled;
    const char* defrag;
    const char* defrag_shown;  // nullptr: no warning
  } cases[] = {
      {"always with defrag madvise", 0, "[always] madvise never\n", "always defer defer+madvise [madvise] never\n",
       "madvise"},
      {"disabled by configuration", 1, "[always] madvise never", "[madvise]", nullptr},
      {"no enabled text", 0, nullptr, "[madvise]", nullptr},
      {"madvise", 0, "always [madvise] never", "[madvise]", nullptr},
      {"never", 0, "always madvise [never]", "[madvise]", nullptr},
      {"no brackets", 0, "always madvise never", "[madvise]", nullptr},
      {"unclosed bracket", 0, "[always madvise never", "[madvise]", nullptr},
      {"longer word", 0, "[alwaysx] madvise never", "[madvise]", nullptr},
      {"word over 31 characters", 0, "[alwaysalwaysalwaysalwaysalwaysalways]", "[madvise]", nullptr},
      {"no defrag text", 0, "[always] madvise never", nullptr, "unknown"},
      {"defrag without brackets", 0, "[always] madvise never", "madvise", "unknown"},
      {"defrag empty brackets", 0, "[always] madvise never", "always []", "unknown"},
      {"defrag defer+madvise", 0, "[always]", "always defer [defer+madvise] madvise never", "defer+madvise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's list lives for the whole test, not for one row. Left uncleared, the warning
    // from the first row would make the second row, which expects none, fail.
    captured_.clear();
    // Both host settings come in as text, so the rows can imitate a host without touching it. The
    // word in brackets is the active one and must match as a whole: "[alwaysx]" gives no warning.
    // The two inputs fail differently: an unreadable enabled text means silence, while an
    // unreadable defrag text still warns and shows "unknown".
    int result = ledger_thp_posture_warn(c.thp_disabled, c.enabled, c.defrag);
    if (c.defrag_shown == nullptr) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(captured_.empty());
      continue;
    }
    EXPECT_EQ(result, 1);
    ASSERT_EQ(captured_.size(), 1u);
    EXPECT_EQ(captured_[0].level, int(LOG_LEVEL_WARN));
    EXPECT_EQ(captured_[0].component, "config");
    EXPECT_EQ(captured_[0].event, "thp_enabled_always");
    EXPECT_EQ(captured_[0].message, std::string(kMessageHead) + c.defrag_shown + kMessageTail);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Held secrets

TEST_F(ConfigReport, SecretsHeldBitsAndNames) {
  // The names stand in the order of their bits: 1 for the storage key, 2 for the TLS key, 4 for
  // the audit key and 8 for the API key file. A TLS key with an API key file therefore gives 2 + 8
  // = 10.
  const char* kAll = "storage encryption key, TLS private key, audit watermark HMAC key, API key file";
  struct Case {
    const char* name;
    void (*mutate)(NodeConfig*);
    size_t size;
    uint32_t bits;
    const char* names;
  } cases[] = {
      {"defaults", [](NodeConfig*) {}, 128, 0, ""},
      {"TLS key and API key file",
       [](NodeConfig* c) {
         set_text(c->network_tls_key_file, "/etc/obridb/tls.key");
         set_text(c->api_key_file, "/etc/obridb/api_keys");
       },
       128, 10, "TLS private key, API key file"},
      {"key hex alone does not enable encryption",
       [](NodeConfig* c) { set_text(c->storage_encryption_key_hex, kStorageKeyHex); }, 128, 0, ""},
      {"encryption enabled", [](NodeConfig* c) { c->storage_encryption_enabled = 1; }, 128, 1,
       "storage encryption key"},
      {"audit HMAC key", [](NodeConfig* c) { set_text(c->audit_watermark_hmac_key_hex, kAuditKeyHex); }, 128, 4,
       "audit watermark HMAC key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = defaults_record();
    c.mutate(cfg.get());
    char out[128];
    // Filled with a visible character so that an empty summary must really be written. With a
    // zeroed buffer, a call that wrote nothing would look the same as one that wrote "".
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(ledger_config_secrets_held(cfg.get(), out, c.size), c.bits);
    EXPECT_STREQ(out, c.names);
    // The bits do not depend on the output: with no buffer at all the same value comes back.
    EXPECT_EQ(ledger_config_secrets_held(cfg.get(), nullptr, 0), c.bits);
  }

  // All four, with the list cut before the first name that does not fit.
  auto cfg = defaults_record();
  // This flag is what sets bit 1. As the table above shows, the hex key without the flag counts as
  // nothing held.
  cfg->storage_encryption_enabled = 1;
  set_text(cfg->storage_encryption_key_hex, kStorageKeyHex);
  set_text(cfg->network_tls_key_file, "/etc/obridb/tls.key");
  set_text(cfg->audit_watermark_hmac_key_hex, kAuditKeyHex);
  set_text(cfg->api_key_file, "/etc/obridb/api_keys");
  // Sizes sit on both sides of each boundary and include the terminator. "storage encryption key"
  // has 22 characters, so size 23 holds it and size 22 gives an empty text. A name that does not
  // fit is dropped whole together with its separator.
  struct Cut {
    size_t size;
    const char* names;
  } cuts[] = {
      {strlen(kAll) + 1, kAll},
      {strlen(kAll), "storage encryption key, TLS private key, audit watermark HMAC key"},
      {strlen("storage encryption key, TLS private key") + 1, "storage encryption key, TLS private key"},
      {strlen("storage encryption key, TLS private key"), "storage encryption key"},
      {strlen("storage encryption key") + 1, "storage encryption key"},
      {strlen("storage encryption key"), ""},
      {1, ""},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.size);
    char out[128];
    memset(out, 'x', sizeof(out));
    // All four bits, 1 + 2 + 4 + 8, are reported at every size. The text may list fewer secrets
    // than the bits do, so only the bits tell what is held.
    EXPECT_EQ(ledger_config_secrets_held(cfg.get(), out, cut.size), 15u);
    EXPECT_STREQ(out, cut.names);
  }
  // Size 0 writes nothing at all.
  char untouched[4] = {'x', 'y', 'z', '\0'};
  EXPECT_EQ(ledger_config_secrets_held(cfg.get(), untouched, 0), 15u);
  EXPECT_STREQ(untouched, "xyz");

  // The old content proves that a null record clears the buffer instead of leaving the caller with
  // an earlier summary.
  char out[64] = "stale";
  EXPECT_EQ(ledger_config_secrets_held(nullptr, out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "");
}

// ---------------------------------------------------------------------------------------------------------------
// Banner

std::string banner_of(const NodeConfig* cfg) {
  // ledger_config_print takes no stream, so standard output itself is pointed at a file for the
  // length of the call and read back afterwards.
  test_support::TempDir dir("obridb-banner");
  const std::string path = dir.file("banner.txt");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // An empty banner makes the callers' own checks fail, on the number of lines or on the value
  // they look up.
  if (fd < 0) return "";
  // Text already waiting in the stdio buffer has to leave before the switch, or test output would
  // end up inside the banner file.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  ledger_config_print(cfg);
  // The flush must come before the old descriptor is put back. Otherwise the buffered banner would
  // go to the real output and the file would stay empty or cut short.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A newline at the very end adds no empty element, so the last element is the bottom border when
// the banner ends with one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top two bits are 10.
// "│" takes three bytes and counts as 1. This equals the number of columns as long as each
// character is one column wide.
size_t display_width(const std::string& text) {
  size_t width = 0;
  for (unsigned char ch : text)
    width += (ch & 0xC0) != 0x80;
  return width;
}

// The item line whose label is exactly `label`, or "".
std::string item_line(const std::vector<std::string>& lines, const std::string& label) {
  // The blank after the label stops a short label from matching a longer one that begins with the
  // same letters.
  const std::string head = "│    " + label + " ";
  for (const std::string& line : lines) {
    if (line.rfind(head, 0) == 0) return line;
  }
  return "";
}

std::string value_of(const std::string& line) {
  const std::string head = "│    ";
  if (line.rfind(head, 0) != 0) return "";
  // The label ends at the first blank, so labels must not contain any, while the value may:
  // everything after the padding is returned, as in "50 ms reject ceiling 128 wal_queue 512". A
  // line that is no item, including the empty result of item_line, gives "".
  size_t label_end = line.find(' ', head.size());
  size_t value_start = line.find_first_not_of(' ', label_end);
  return value_start == std::string::npos ? "" : line.substr(value_start);
}

TEST_F(ConfigReport, BannerLayout) {
  auto cfg = defaults_record();
  ledger_config_compute_memory(cfg.get());
  const std::vector<std::string> lines = lines_of(banner_of(cfg.get()));
  // Fatal because the checks below index from both ends of the list.
  ASSERT_GT(lines.size(), 10u);
  const std::string top = "┌─────────────────────────────────────────────────────────────┐";
  const std::string rule = "├─────────────────────────────────────────────────────────────┤";
  const std::string bottom = "└─────────────────────────────────────────────────────────────┘";
  EXPECT_EQ(lines.front(), top);
  EXPECT_EQ(lines[1], "│  LEDGER ENGINE v0.0.1-preview  —  Node 1  127.0.0.1:7700");
  EXPECT_EQ(lines.back(), bottom);
  EXPECT_EQ(lines[lines.size() - 2], "│");

  // Sections in order, each opened by a rule; compaction shares the arena's section.
  const std::vector<std::string> sections = {"│  CAPACITY",
                                             "│  BATCH",
                                             "│  WAL",
                                             "│  REPLICATION  (peers: 0)",
                                             "│  CLIENT",
                                             "│  SECURITY",
                                             "│  LOGGING",
                                             "│  TTL",
                                             "│  ARENA  (watermark 75%  quantum 256.0 MiB)"};
  // The position is kept from one section to the next and only moves forward. A section printed
  // too early is therefore not found again, and the search runs to the end and fails.
  size_t at = 0;
  for (const std::string& section : sections) {
    while (at < lines.size() && lines[at] != section)
      at++;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << section;
    EXPECT_EQ(lines[at - 1], rule) << section;
  }
  // After the loop the position still points at the arena title. The very next line must be the
  // compaction title, with no rule between them.
  EXPECT_EQ(lines[at + 1], "│  COMPACTION  (threshold 20%  interval 10 s)");

  // Every line is part of the box; every item's value ends on the box's inner edge unless it is too long to.
  size_t items = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("│", 0) == 0 || line == top || line == rule || line == bottom) << line;
    // Items are indented by four blanks and section titles by two, so titles, borders and the
    // empty line are skipped.
    if (line.rfind("│    ", 0) != 0) continue;
    items++;
    const size_t label_end = line.find(' ', strlen("│    "));
    const size_t gap = line.find_first_not_of(' ', label_end) - label_end;
    const size_t width = display_width(line);
    // Values are right-aligned to column 62 by the padding between label and value. When the text
    // is too long for that, the padding shrinks to two blanks and the line runs over the edge; any
    // other mix means that the padding was worked out wrongly.
    EXPECT_TRUE((width == 62 && gap >= 2) || (width > 62 && gap == 2)) << line;
  }
  // Keeps the loop above from passing merely because no line was recognised as an item.
  EXPECT_GE(items, 50u);
  EXPECT_EQ(display_width(item_line(lines, "max_accounts")), 62u);
  // This value contains "×", which takes two bytes. The line reaches 62 only if the padding is
  // computed from columns and not from bytes.
  EXPECT_EQ(display_width(item_line(lines, "wal_segments")), 62u);
}

TEST_F(ConfigReport, BannerValues) {
  // The label picks the line, and the value must match all the text after the padding, notes
  // included. Several rows pin a conversion: 5000000 ns is shown as 5.000 ms, and 86400000000000
  // ns as 24.0 h.
  struct Case {
    const char* name;
    void (*mutate)(NodeConfig*);
    const char* label;
    const char* value;
  } cases[] = {
      {"accounts", [](NodeConfig*) {}, "max_accounts", "1000000"},
      {"partitions", [](NodeConfig*) {}, "partitions", "4096"},
      {"grow percent", [](NodeConfig*) {}, "idem_slab_grow_pct", "70%"},
      {"segments", [](NodeConfig*) {}, "wal_segments", "8 × 256.0 MiB"},
      {"reservation", [](NodeConfig*) {}, "virtual_reservation", "118.0 MiB"},
      {"batch window", [](NodeConfig*) {}, "window", "5000000 ns (5.000 ms)"},
      {"read-driven emission", [](NodeConfig*) {}, "query_emit_interval", "0 us  (read-driven)"},
      {"timed emission", [](NodeConfig* c) { c->query_emit_interval_us = 500; }, "query_emit_interval", "500 us"},
      {"group flush", [](NodeConfig*) {}, "group_flush", "2000000 ns (2000.0 us)"},
      {"group flush auto", [](NodeConfig* c) { c->wal_group_flush_ns_auto = 1; }, "group_flush",
       "2000000 ns (2000.0 us)  auto: autotune_applied has it"},
      {"direct io empty", [](NodeConfig* c) { set_text(c->wal_direct_io, ""); }, "direct_io", "off"},
      {"direct io on", [](NodeConfig* c) { set_text(c->wal_direct_io, "on"); }, "direct_io", "on"},
      {"archive backlog auto", [](NodeConfig*) {}, "archive_max_backlog", "0  (auto)"},
      {"archive backpressure waits", [](NodeConfig*) {}, "archive_backpressure", "0 ms  (wait)"},
      {"archive backpressure bounded", [](NodeConfig* c) { c->wal_archive_backpressure_timeout_ms = 250; },
       "archive_backpressure", "250 ms"},
      {"archive dir default", [](NodeConfig*) {}, "archive_dir", "(data_dir/wal_archive)"},
      {"archive dir set", [](NodeConfig* c) { set_text(c->wal_archive_dir, "/archive"); }, "archive_dir", "/archive"},
      {"heartbeat inherits TLS", [](NodeConfig* c) { c->network_tls_enabled = 1; }, "heartbeat_transport",
       "tcp  tls=on mtls=off"},
      {"heartbeat TLS forced off",
       [](NodeConfig* c) {
         // Counterpart of the row before it. There the heartbeat setting is left alone and follows
         // the network setting to "on"; here an explicit 0 wins over it.
         c->network_tls_enabled = 1;
         c->heartbeat_tls_enabled = 0;
       },
       "heartbeat_transport", "tcp  tls=off mtls=off"},
      {"election", [](NodeConfig*) {}, "election", "250 – 500 ms"},
      {"synchronous pipeline", [](NodeConfig* c) { c->raft_ae_pipeline_depth = 1; }, "ae_pipeline_depth",
       "1  (synchronous)"},
      {"legacy payload", [](NodeConfig* c) { c->raft_ae_max_payload_bytes = 204800; }, "ae_max_payload",
       "204800  (legacy)"},
      {"kernel socket buffers", [](NodeConfig*) {}, "fabric_sockbuf", "auto (kernel autotuning)"},
      {"explicit socket buffers", [](NodeConfig* c) { c->fabric_socket_buffer_bytes = 4194304; }, "fabric_sockbuf",
       "4.0 MiB"},
      {"evict off", [](NodeConfig*) {}, "follower_evict", "0 ms  (0 disables auto-evict)"},
      {"lifetime", [](NodeConfig*) {}, "conn_max_lifetime", "3600000 ms"},
      {"lifetime off", [](NodeConfig* c) { c->client_max_lifetime_ms = 0; }, "conn_max_lifetime", "0 ms  (0 disables)"},
      {"latency guard off", [](NodeConfig*) {}, "write_latency_slo", "0 ms off ceiling 128 wal_queue 512"},
      {"latency guard auto knob", [](NodeConfig* c) { c->write_latency_slo_ms_auto = 1; }, "write_latency_slo",
       "0 ms off ceiling 128 wal_queue 512  auto: autotune_applied has it"},
      {"latency guard on", [](NodeConfig* c) { c->write_latency_slo_ms = 50; }, "write_latency_slo",
       "50 ms reject ceiling 128 wal_queue 512"},
      {"proxy window", [](NodeConfig* c) { c->proxy_batch_window_ns = 250000; }, "proxy_batch_window",
       "250000 ns (0.250 ms)"},
      {"encryption off", [](NodeConfig*) {}, "storage_encryption", "off"},
      {"private ingress", [](NodeConfig*) {}, "private_ingress", "on"},
      {"log level", [](NodeConfig*) {}, "level", "info"},
      {"log format", [](NodeConfig*) {}, "format", "plain"},
      {"hot ring ttl", [](NodeConfig*) {}, "hot_ring", "86400000000000 ns (24.0 h)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = defaults_record();
    // The memory figures are computed before the row's change, so they reflect the defaults in
    // each row and the change affects only what the banner prints.
    ledger_config_compute_memory(cfg.get());
    c.mutate(cfg.get());
    const std::vector<std::string> lines = lines_of(banner_of(cfg.get()));
    // A label missing from the banner comes back as "", so a renamed item fails here as an empty
    // value.
    EXPECT_EQ(value_of(item_line(lines, c.label)), c.value);
  }
}

// The banner and the secrets summary never carry key material or key paths (the posture lines: tests/planning).
TEST_F(ConfigReport, ReportsNeverShowKeyMaterial) {
  auto cfg = record_with_secrets();

  const std::string banner = banner_of(cfg.get());
  char summary[256];
  ledger_config_secrets_held(cfg.get(), summary, sizeof(summary));

  for (const std::string& text : {banner, std::string(summary)}) {
    EXPECT_EQ(text.find(kStorageKeyHex), std::string::npos);
    EXPECT_EQ(text.find(kAuditKeyHex), std::string::npos);
    // Not even a fragment of either key.
    EXPECT_EQ(text.find("00112233445566778899"), std::string::npos);
    EXPECT_EQ(text.find("f0e1d2c3b4a596877869"), std::string::npos);
  }
  EXPECT_EQ(banner.find("secret-"), std::string::npos);
  EXPECT_EQ(std::string(summary).find("secret-"), std::string::npos);
  // The searches above would also pass on an empty banner. Finding this item with the value "on"
  // shows that the banner was really printed from the record that holds the secrets.
  EXPECT_EQ(value_of(item_line(lines_of(banner), "storage_encryption")), "on");
}

// ---------------------------------------------------------------------------------------------------------------
// fmt_bytes

TEST(ConfigReportFmtBytes, UnitsAndBoundaries) {
  // The unit is chosen from the exact number and the rounding to one decimal comes afterwards.
  // 1048575 is still below 1 MiB, so it stays in KiB and its 1023.999 is shown as "1024.0 KiB".
  // TiB is the largest unit, which is why the maximum appears as 16777216.0 TiB.
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {268435456, "256.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1099511627775ULL, "1024.0 GiB"},
      {1099511627776ULL, "1.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The caller's own buffer is returned, so the call can stand directly as an argument of a
    // print call. Two results in one statement need two buffers.
    EXPECT_EQ(fmt_bytes(c.n, buf), buf);
    EXPECT_STREQ(buf, c.text) << c.n;
  }
}

}  // namespace
