// Tests of one exporter scrape on snapshots written by the test: freshness and status, the truncation exposition,
// label escaping, the database size family and its data directory, the scalar rows and their derived forms, the
// labelled families and the latency histograms, each against the exact lines a scraper sees.
// The clock is pinned (ope_render_metrics_at) so an age on a boundary never depends on when a second ticks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "programs/obridb_prometheus_exporter/ope_catalogue.h"
#include "programs/obridb_prometheus_exporter/ope_scrape.h"
#include "programs/programs_test_support.h"

namespace {

// Scrapes run against a temporary data directory: Fixture writes the snapshot text where its
// configuration points, calls ope_render_metrics_at with this fixed second as the current time,
// and hands back output and status as a Scrape. The doc helper wraps a test's members into a
// snapshot dated at the same second, so its age is 0 unless a test supplies its own time. The
// has_line and lines_starting helpers then search the output by line, while a few tests compare
// longer stretches exactly.
constexpr uint64_t NOW_S = 1800000000;

struct Scrape {
  std::string text;
  int status = 0;
};

// A snapshot under <tmp>/data/runtime/metrics.json (or at relative), scraped once at NOW_S.
struct Fixture {
  test_support::TempDir dir{"ope-scrape"};
  ExporterConfig config{};
  Fixture() {
    ope_config_defaults(&config);
    mkdir(dir.file("data").c_str(), 0700);
    mkdir(dir.file("data/runtime").c_str(), 0700);
    copy_path(dir.file("data/runtime/metrics.json"));
  }
  void copy_path(const std::string& path) {
    snprintf(config.snapshot_path, sizeof(config.snapshot_path), "%s", path.c_str());
  }
  // Each call overwrites the file at config.snapshot_path; scrape_file renders whatever is already
  // there, or nothing, and so serves the missing-file and repeated scrapes.
  Scrape scrape(const std::string& snapshot) {
    programtest::write_file(config.snapshot_path, snapshot);
    return scrape_file();
  }
  Scrape scrape_file() {
    Scrape s;
    size_t length = 0;
    // The returned buffer belongs to the caller and is released with free. Copying by the reported
    // length and then comparing that with strlen would expose a zero byte inside the text or a
    // wrong length.
    char* text = ope_render_metrics_at(&config, NOW_S, &s.status, &length);
    EXPECT_NE(text, nullptr);
    if (text != nullptr) {
      s.text.assign(text, length);
      EXPECT_EQ(strlen(text), length);
      free(text);
    }
    return s;
  }
};

// A snapshot document from members ("key": value lines), with a fresh snapshot time unless one is given.
std::string doc(const std::string& members, bool with_time = true) {
  // The schema member closes the object without a comma, so non-empty members must end with a
  // comma of their own. The node_id set here is what the node label in L matches.
  std::string out = "{\n  \"node_id\": \"node1\",\n  \"role\": \"leader\",\n";
  if (with_time) out += "  \"snapshot_unix_ms\": " + std::to_string(NOW_S * 1000) + ",\n";
  return out + members + "\n  \"observability_schema\": 8}\n";
}

bool has_line(const Scrape& s, const std::string& line) {
  // The newline put in front lets the very first line match, and the one behind stops a value of 3
  // from matching 30.
  return ("\n" + s.text).find("\n" + line + "\n") != std::string::npos;
}

std::vector<std::string> lines_starting(const Scrape& s, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(s.text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

const std::string L = "{cluster=\"local\",node=\"node1\"";

TEST(OpeScrape, FreshnessDecidesUpStaleAgeAndStatus) {
  struct Case {
    const char* what;
    std::string time_member;
    int status;
    int up, stale;
    uint64_t age;
  };
  // The age limit here is 30 seconds and inclusive: 30 is still up with status 200, 31 gives 503
  // and stale. A time 500 seconds ahead gives age 0 rather than wrapping below zero, and a
  // snapshot without a time counts as fresh.
  const Case cases[] = {
      {"31 s old", "\"snapshot_unix_ms\": " + std::to_string((NOW_S - 31) * 1000) + ",", 503, 0, 1, 31},
      {"30 s old", "\"snapshot_unix_ms\": " + std::to_string((NOW_S - 30) * 1000) + ",", 200, 1, 0, 30},
      {"in the future", "\"snapshot_unix_ms\": " + std::to_string((NOW_S + 500) * 1000) + ",", 200, 1, 0, 0},
      {"no time", "", 200, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Scrape s = f.scrape(doc(c.time_member + "\n  \"commit_index\": 3,", false));
    EXPECT_EQ(s.status, c.status);
    EXPECT_TRUE(has_line(s, "obridb_up" + L + "} " + std::to_string(c.up)));
    EXPECT_TRUE(has_line(s, "obridb_exporter_snapshot_stale" + L + "} " + std::to_string(c.stale)));
    EXPECT_TRUE(has_line(s, "obridb_exporter_snapshot_age_seconds" + L + "} " + std::to_string(c.age)));
    EXPECT_TRUE(has_line(s, "obridb_commit_index" + L + "} 3")) << "a stale snapshot's families are still written";
    EXPECT_EQ(has_line(s, "# TYPE obridb_snapshot_unix_ms gauge"), !c.time_member.empty());
  }
}

TEST(OpeScrape, EmptyOrMissingSnapshotGivesOwnMetricsPeerHeadersSizesAndEof) {
  Fixture f;
  // The first pass creates an empty file; the second unlinks it and then uses scrape_file, which
  // does not write it back.
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    Scrape s = missing ? Scrape{} : f.scrape("");
    if (missing) {
      unlink(f.config.snapshot_path);
      s = f.scrape_file();
    }
    EXPECT_EQ(s.status, 503);
    EXPECT_TRUE(has_line(s, "obridb_up{cluster=\"local\",node=\"unknown\"} 0"));
    EXPECT_TRUE(has_line(s, "obridb_node_role{cluster=\"local\",node=\"unknown\",role=\"unknown\"} 1"));
    EXPECT_TRUE(has_line(s, "obridb_exporter_build_info{cluster=\"local\",version=\"0.0.1-preview\"} 1"));
    EXPECT_EQ(lines_starting(s, "# TYPE obridb_cluster_peer_").size(), 13u);
    EXPECT_EQ(lines_starting(s, "obridb_cluster_peer_").size(), 0u);
    EXPECT_TRUE(has_line(s, "# TYPE obridb_database_size_bytes gauge"));
    // The sizes come from the directory, not from the snapshot text, so they survive its loss.
    // There are four samples here and five in the size test below, where a snapshot file exists as
    // well.
    EXPECT_EQ(lines_starting(s, "obridb_database_size_bytes{").size(), 4u) << s.text;
    EXPECT_EQ(lines_starting(s, "obridb_commit_index").size(), 0u);
    EXPECT_TRUE(s.text.size() > 6 && s.text.compare(s.text.size() - 6, 6, "# EOF\n") == 0);
  }
}

TEST(OpeScrape, OnlyTheFirstMebibyteOfTheSnapshotIsSeen) {
  Fixture f;
  std::string head = doc("  \"commit_index\": 4,\n  \"pad\": \"");
  head = head.substr(0, head.rfind("\n  \"observability_schema\""));
  // The filler stops 40 bytes before the boundary, and the closing quote with the apply_index
  // member takes 23 of them, so that key ends 17 bytes inside the first mebibyte.
  std::string text = head + std::string(1048576 - head.size() - 40, 'x') + "\",\n  \"apply_index\": 2,\n";
  text += std::string(2 * 1048576 - text.size() - 1, ' ') + "}";
  ASSERT_EQ(text.size(), 2u * 1048576);
  ASSERT_LT(text.find("apply_index"), 1048576u - 10);
  std::string tail = text;
  // The insertion point, 100 bytes past the boundary, lies in the run of blanks, so the member is
  // present in the file and missing only from what the scrape sees.
  tail.insert(1048576 + 100, ",\"wal_durable_seq\": 9");
  Scrape s = f.scrape(tail);
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(has_line(s, "obridb_commit_index" + L + "} 4"));
  EXPECT_TRUE(has_line(s, "obridb_apply_index" + L + "} 2"));
  EXPECT_EQ(lines_starting(s, "obridb_wal_durable_seq").size(), 0u) << "a key past 1 MiB is absent";
}

TEST(OpeScrape, AnExpositionOverTheCapIsWithheldWhole) {
  Fixture f;
  f.config.max_output_bytes = 1000;
  programtest::StderrCapture err;
  Scrape s = f.scrape(doc("  \"commit_index\": 4,\n  \"apply_index\": 2,"));
  EXPECT_EQ(s.status, 500);
  // The reply holds this one family and the end marker with none of the commit_index rows, so a
  // scraper cannot take a cut exposition for a whole one.
  EXPECT_EQ(s.text,
            "# HELP obridb_exporter_truncated 1 when the exposition did not fit the exporter's output buffer and was "
            "withheld.\n# TYPE obridb_exporter_truncated gauge\nobridb_exporter_truncated" +
                L + "} 1\n# EOF\n");
  EXPECT_EQ(err.text(),
            "obridb-prometheus-exporter: exposition exceeded 1000 bytes; serving obridb_exporter_truncated=1 with "
            "HTTP 500\n");
  f.config.max_output_bytes = 3145728;
  EXPECT_EQ(f.scrape_file().status, 200) << "the next scrape starts with a cleared flag";
}

TEST(OpeScrape, LabelValuesFromSnapshotAndConfigurationAreEscaped) {
  Fixture f;
  snprintf(f.config.cluster_name, sizeof(f.config.cluster_name), "a\"b\\c");
  // The values pass two conversions: the escaped quote in node_id is read as a plain quote and
  // escaped again for the label, and the two JSON backslashes in role become one and then two.
  Scrape s = f.scrape("{\"node_id\": \"n\\\"1\", \"role\": \"x\\\\y\", \"commit_index\": 1}");
  EXPECT_TRUE(has_line(s, "obridb_commit_index{cluster=\"a\\\"b\\\\c\",node=\"n\\\"1\"} 1")) << s.text;
  EXPECT_TRUE(has_line(s, "obridb_node_role{cluster=\"a\\\"b\\\\c\",node=\"n\\\"1\",role=\"x\\\\y\"} 1"));
  EXPECT_TRUE(has_line(s, "obridb_exporter_build_info{cluster=\"a\\\"b\\\\c\",version=\"0.0.1-preview\"} 1"));

  char out[OPE_SHORT_LABEL_CAP];
  // Each quote takes two characters, so the length grows from 92 to 94 and stops after 47 quotes;
  // plain letters stop at the same 94.
  ope_escape_short_label(out, std::string(200, '"').c_str());
  EXPECT_EQ(strlen(out), 94u) << "escapes stop once the text passed 93 characters";
  ope_escape_short_label(out, std::string(200, 'a').c_str());
  EXPECT_EQ(strlen(out), 94u);
  char path[OPE_PATH_LABEL_CAP];
  ope_escape_path_label(path, "/a\tb\nc\"d");
  EXPECT_STREQ(path, "/ab\\nc\\\"d") << "other control characters are left out";
  // A lone backslash at the end would escape the label's closing quote, so the two-character
  // escape is dropped rather than halved.
  ope_escape_path_label(path, std::string(1022, 'a').append("\"").c_str());
  EXPECT_EQ(strlen(path), 1022u) << "an escape that does not fit whole ends the value";
}

TEST(OpeScrape, DatabaseSizeFamilyFollowsTheDataDirectoryOfTheSnapshotPath) {
  struct Case {
    const char* path;
    const char* data_dir;  // null: no family
  };
  // The directory is what remains after the last two components are removed, with trailing slashes
  // ignored; of the doubled slash before runtime, one stays. When nothing or just the root is
  // left, there is no directory.
  const Case cases[] = {{"reports/runtime/metrics.json", "reports"},
                        {"/var/ledger/data/runtime/metrics.json", "/var/ledger/data"},
                        {"/var/ledger/data//runtime//metrics.json//", "/var/ledger/data/"},
                        {"runtime/metrics.json", nullptr},
                        {"metrics.json", nullptr},
                        {"/metrics.json", nullptr},  // the root is never walked
                        {"/runtime/metrics.json", nullptr},
                        {"", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[4096];
    bool has = ope_snapshot_data_dir(c.path, out, sizeof(out));
    EXPECT_EQ(has, c.data_dir != nullptr);
    if (has && c.data_dir != nullptr) {
      EXPECT_STREQ(out, c.data_dir);
    }
  }
  Fixture f;
  f.copy_path("/metrics.json");
  // This calls scrape_file because scrape would try to write a file at the root of the file
  // system.
  Scrape s = f.scrape_file();
  EXPECT_EQ(lines_starting(s, "# TYPE obridb_database_size_bytes").size(), 0u);

  Fixture g;
  programtest::write_file(g.dir.file("data/snapshot"), std::string(10, 's'));
  mkdir(g.dir.file("data/wal").c_str(), 0700);
  programtest::write_file(g.dir.file("data/wal/1.wal"), std::string(50, 'w'));
  std::string text = doc("  \"commit_index\": 1,");
  s = g.scrape(text);
  const std::string D = "obridb_database_size_bytes" + L + ",scope=\"";
  // The metrics.json that the scrape has just written counts as well: total is 10 + 50 + the
  // length of text. No segments directory exists here, and its line is still written, as 0. The
  // order of the lines is part of the check.
  EXPECT_EQ(lines_starting(s, "obridb_database_size_bytes{"),
            (std::vector<std::string>{D + "total\"} " + std::to_string(60 + text.size()),
                                      D + "runtime\"} " + std::to_string(text.size()), D + "wal\"} 50",
                                      D + "segments\"} 0", D + "snapshot\"} 10"}));
}

// Scalar rows: every row of the catalogue is written with the value its key holds, in catalogue order.
TEST(OpeScrape, EveryCatalogueRowIsWrittenInOrderWithItsTypeAndValue) {
  std::string members;
  uint64_t n = 1;
  for (size_t i = 0; i < OPE_CATALOGUE_ENTRIES; i++) {
    const OpeRow& row = OPE_CATALOGUE[i];
    if (row.kind != OPE_ROW_FAMILY) {
      members += "  \"" + std::string(row.key) + "\": " + std::to_string(n++) + ",\n";
      if (row.key2 != nullptr) members += "  \"" + std::string(row.key2) + "\": 1,\n";
    }
  }
  Fixture f;
  Scrape s = f.scrape(doc(members));
  ASSERT_EQ(s.status, 200);
  // The search position moves forward with each row found, so a row written earlier than its
  // catalogue place is not found and the test ends. The blank after the name keeps the search from
  // stopping at a longer name that begins the same way.
  size_t at = 0, rows = 0;
  for (size_t i = 0; i < OPE_CATALOGUE_ENTRIES; i++) {
    const OpeRow& row = OPE_CATALOGUE[i];
    if (row.kind == OPE_ROW_FAMILY) continue;
    SCOPED_TRACE(row.name);
    std::string type = std::string("# TYPE ") + row.name + (row.type == OPE_COUNTER ? " counter\n" : " gauge\n");
    size_t found = s.text.find("# HELP " + std::string(row.name) + " ", at);
    ASSERT_NE(found, std::string::npos);
    size_t type_at = s.text.find(type, found);
    ASSERT_NE(type_at, std::string::npos);
    EXPECT_EQ(s.text.find("\n", found) + 1, type_at) << "HELP then TYPE";
    at = type_at;
    rows++;
  }
  // Adding or removing a catalogue row that is not a family means changing this count.
  EXPECT_EQ(rows, 752u);
  // Types: a counter by name or by the list, except the ledgers gauge.
  EXPECT_TRUE(has_line(s, "# TYPE obridb_dedup_scrub_failures counter"));
  EXPECT_TRUE(has_line(s, "# TYPE obridb_ledgers_total gauge"));
  EXPECT_TRUE(has_line(s, "# TYPE obridb_server_op_transfer_count counter"));
  EXPECT_TRUE(has_line(s, "# TYPE obridb_wal_unhealthy gauge"));
  EXPECT_EQ(lines_starting(s, "# HELP obridb_history_purge_blocked_reason ")[0],
            "# HELP obridb_history_purge_blocked_reason Why the purge is blocked: 1 no exporter, 2 export behind, 3 "
            "open 2PC hold, 4 WAL/checkpoint floor, 5 multi-lane, 6 table busy, 7 manifest I/O, 8 unreadable segment "
            "next, 9 snapshot install during the pass, 10 a pipeline never durably acked.");
}

TEST(OpeScrape, ASnapshotWithOnlyCommitIndexWritesExactlyItsThreeLines) {
  Fixture f;
  Scrape s = f.scrape("{\"commit_index\": 10}");
  // The slice runs from the end of the node role sample to the first peer header, the stretch that
  // holds the commit_index row; comparing it whole shows up a row printed there for an absent key.
  size_t from = s.text.find("obridb_node_role{");
  from = s.text.find("\n", from) + 1;
  size_t to = s.text.find("# HELP obridb_cluster_peer_last_durable_seq");
  EXPECT_EQ(s.text.substr(from, to - from),
            "# HELP obridb_commit_index Highest committed log sequence this node knows.\n# TYPE obridb_commit_index "
            "gauge\nobridb_commit_index{cluster=\"local\",node=\"unknown\"} 10\n");
  EXPECT_EQ(s.text.find("follower_lag"), std::string::npos);
}

TEST(OpeScrape, DerivedRowsTakeTheirFormsFromTheKeysTheyName) {
  struct Case {
    const char* members;
    std::vector<std::string> lines;
  };
  // Lag is commit_index minus apply_index, held at 0 when apply is ahead. The lo and hi rows split
  // a 64-bit value: 4294967297 is 2^32 + 1, giving 1 and 1, and 8589934595 is 2 * 2^32 + 3, giving
  // 3 and 2. The identity_phase_digest_lo key feeds the separate window row, not the low half.
  // Nanoseconds are divided by 1e9, and the largest input shows nine significant digits;
  // milliseconds lose their fraction, so 1700000000999 gives 1700000000. Physical entries add cold
  // and live: 5 + 6 = 11.
  const Case cases[] = {
      {"\"commit_index\": 10, \"apply_index\": 12,", {"obridb_follower_lag_entries" + L + "} 0"}},
      {"\"commit_index\": 12, \"apply_index\": 10,", {"obridb_follower_lag_entries" + L + "} 2"}},
      {"\"state_fp_posted\": 4294967297,",
       {"obridb_state_fp_posted_lo" + L + "} 1", "obridb_state_fp_posted_hi" + L + "} 1"}},
      {"\"identity_phase_digest\": 8589934595, \"identity_phase_digest_lo\": 77,",
       {"obridb_identity_phase_digest_lo" + L + "} 3", "obridb_identity_phase_digest_hi" + L + "} 2",
        "obridb_identity_phase_digest_window_lo" + L + "} 77"}},
      {"\"idem_recount_last_drift_keys\": -3, \"idem_recount_last_drift_history\": 1.5,",
       {"obridb_idempotency_recount_last_drift_keys" + L + "} -3",
        "obridb_idempotency_recount_last_drift_history" + L + "} 1"}},
      {"\"checkpoint_last_duration_ns\": 1500000000, \"checkpoint_max_duration_ns\": 2000000000,",
       {"obridb_checkpoint_last_duration_seconds" + L + "} 1.5", "obridb_checkpoint_max_duration_seconds" + L + "} 2"}},
      {"\"checkpoint_last_unix_ms\": 1700000000999,", {"obridb_last_checkpoint_unix" + L + "} 1700000000"}},
      {"\"dedup_backpressure\": true, \"serving\": false,",
       {"obridb_dedup_backpressure" + L + "} 1", "obridb_node_serving" + L + "} 0"}},
      {"\"duplicates_total\": 6,",
       {"obridb_duplicates_total" + L + "} 6",
        "# HELP obridb_duplicate_retries_answered_total Retried transfers "
        "answered with their first outcome instead of being applied again "
        "(same value as obridb_duplicates_total).",
        "# TYPE obridb_duplicate_retries_answered_total counter",
        "obridb_duplicate_retries_answered_total" + L + "} 6"}},
      {"\"dedup_cold_entries\": 5, \"idem_live_entries\": 6,",
       {"obridb_dedup_cold_entries" + L + "} 5", "obridb_dedup_entries_physical" + L + "} 11",
        "obridb_idempotency_live_entries" + L + "} 6"}},
      {"\"recovery_seconds\": 0.25, \"index_rebuild_seconds\": 3, \"wal_fsync_latency_max_ns\": 2500000,",
       {"obridb_recovery_seconds" + L + "} 0.25", "obridb_index_rebuild_seconds" + L + "} 3",
        "obridb_wal_fsync_max_seconds" + L + "} 0.0025"}},
      {"\"idem_recount_duration_ns\": 18446744073709551615,",
       {"obridb_idempotency_recount_duration_seconds" + L + "} 1.84467441e+10"}},
      {"\"wal_durable_seq\": -1, \"rejected_total\": \"5\",",
       {"obridb_wal_durable_seq" + L + "} 18446744073709551615"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Fixture f;
    Scrape s = f.scrape(doc(std::string("  ") + c.members));
    for (const std::string& line : c.lines)
      EXPECT_TRUE(has_line(s, line)) << line << "\n" << s.text;
  }
  Fixture f;
  // Here commit_index comes without apply_index and dedup_cold_entries without idem_live_entries,
  // so each derived row lacks one of its two inputs.
  Scrape s = f.scrape(doc("  \"commit_index\": 3, \"dedup_cold_entries\": 5, \"rejected_total\": \"5\","));
  EXPECT_EQ(s.text.find("follower_lag"), std::string::npos) << "a derived row needs every key it names";
  EXPECT_EQ(s.text.find("entries_physical"), std::string::npos);
  EXPECT_EQ(s.text.find("obridb_rejected_total"), std::string::npos) << "a quoted number is absent";
}

}  // namespace
