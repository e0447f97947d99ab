// Tests of the exporter's labelled families and latency histograms on snapshots written by the test: peers by
// slot, ledgers by slot and "other", responses by class and status, digest buckets, export groups, the ledger
// registry, TLS, and the histogram rules (present buckets, the WAL carry, the checkpoint count).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "programs/obridb_prometheus_exporter/ope_scrape.h"
#include "programs/programs_test_support.h"

namespace {

// Serves as both the snapshot's timestamp and the clock handed to the renderer, so the snapshot's
// age is zero whatever the machine's own clock says.
constexpr uint64_t NOW_S = 1800000000;
// The label set is left open on purpose: each expectation appends either more labels or the
// closing brace and the value.
const std::string L = "{cluster=\"local\",node=\"node1\"";

// Scrapes members (JSON member text) as a fresh snapshot; the exposition.
std::string scrape(const std::string& members) {
  // The directory must outlive the render call, which reads the snapshot from it by path.
  test_support::TempDir dir("ope-families");
  ExporterConfig config;
  ope_config_defaults(&config);
  snprintf(config.snapshot_path, sizeof(config.snapshot_path), "%s", dir.file("metrics.json").c_str());
  // More members follow the caller's text, so members must end with a comma, or be empty, to keep
  // the JSON well formed.
  programtest::write_file(config.snapshot_path, "{\"node_id\": \"node1\", \"role\": \"leader\", " + members +
                                                    " \"snapshot_unix_ms\": " + std::to_string(NOW_S * 1000) + "}");
  int status = 0;
  size_t length = 0;
  char* text = ope_render_metrics_at(&config, NOW_S, &status, &length);
  // The length starts at 0, so a null result becomes an empty string. The buffer belongs to the
  // caller and is freed once it is copied.
  std::string out(text != nullptr ? text : "", length);
  free(text);
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_EQ(status, 200);
  return out;
}

// Keeps the order of the exposition, so tests can index the result by emission position. A prefix
// ending in a brace selects the samples of exactly one family; one starting with # selects its
// header lines.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Matches a whole line, so an expected value of 1 is not satisfied by 10. The newline put in front
// lets the first line match too; the last one needs its own newline.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Gives each field a distinct value, base plus its index, so a sample read from the wrong field
// shows up. With base 100, ae_send_count (index 5) is 105 and removed (index 14) is 114.
std::string peer_members(unsigned slot, unsigned node, unsigned base) {
  static const char* const fields[] = {"last_durable_seq",
                                       "last_applied_seq",
                                       "next_index",
                                       "lag_seq",
                                       "alive",
                                       "ae_send_count",
                                       "ae_send_items",
                                       "ae_send_fail_count",
                                       "ae_reject_count",
                                       "ae_ack_count",
                                       "ae_pipe_inflight",
                                       "ae_pipe_resets",
                                       "ae_payload_cap",
                                       "lane_count_mismatch",
                                       "removed"};
  std::string out = "\"cluster_peer_" + std::to_string(slot) + "_node_id\": " + std::to_string(node) + ", ";
  // The bound has to equal the length of fields; a name added there is not written until it is
  // raised.
  for (unsigned f = 0; f < 15; f++)
    out += "\"cluster_peer_" + std::to_string(slot) + "_" + fields[f] + "\": " + std::to_string(base + f) + ", ";
  return out;
}

TEST(OpeFamilies, PeersInSlotsZeroAndThreeShowInEveryPeerFamilyInSlotOrder) {
  // Slot 3 is written before slot 0, so slot order can't come from the order of the JSON. Slot 1
  // has a field but no node id and must yield no sample.
  std::string text = scrape(peer_members(3, 9, 300) + "\"cluster_peer_1_alive\": 1, " + peer_members(0, 2, 100) +
                            "\"read_index_stepdowns_total\": 1, \"wal_durable_seq\": 1,");
  auto samples = lines_starting(text, "obridb_cluster_peer_");
  // 15 families times 2 peers. Samples are grouped by family, so family f stands at 2f for slot 0
  // and 2f + 1 for slot 3; the peer label is the node id, not the slot.
  ASSERT_EQ(samples.size(), 30u);
  EXPECT_EQ(samples[0], "obridb_cluster_peer_last_durable_seq" + L + ",peer=\"2\"} 100");
  EXPECT_EQ(samples[1], "obridb_cluster_peer_last_durable_seq" + L + ",peer=\"9\"} 300");
  // Index 10 is family 5, ae_send_count, which is exposed under the name ae_send_total.
  EXPECT_EQ(samples[10], "obridb_cluster_peer_ae_send_total" + L + ",peer=\"2\"} 105");
  EXPECT_EQ(samples[28], "obridb_cluster_peer_removed" + L + ",peer=\"2\"} 114");
  // Two of the 15 families carry samples without a TYPE line.
  EXPECT_EQ(lines_starting(text, "# TYPE obridb_cluster_peer_").size(), 13u);
  EXPECT_EQ(lines_starting(text, "# HELP obridb_cluster_peer_lane_count_mismatch").size(), 0u) << "untyped";
  EXPECT_TRUE(has_line(text, "# TYPE obridb_cluster_peer_ae_send_total counter"));
  // The family stands after the read-index step-down row and before the WAL durable row.
  size_t peers = text.find("# HELP obridb_cluster_peer_last_durable_seq");
  EXPECT_LT(text.find("obridb_cluster_read_index_stepdowns_total{"), peers);
  EXPECT_GT(text.find("obridb_wal_durable_seq{"), peers);
}

TEST(OpeFamilies, LedgerSlotsAndOtherLedgers) {
  // Slot 5 has an id but no accepted count, and the other ledgers have an accepted count of zero:
  // the two cases differ in what is shown.
  std::string text = scrape(
      "\"transfers_ledger_slot_5_id\": 7, \"transfers_ledger_slot_5_rejected\": 2, "
      "\"transfers_ledger_other_accepted\": 0, \"transfers_ledger_other_rejected\": 4, \"duplicates_total\": 1,");
  // A slot with an id is shown even at 0, with a missing count read as 0, while "other" is left
  // out when its value is 0.
  EXPECT_EQ(lines_starting(text, "obridb_transfers_accepted_total{"),
            std::vector<std::string>{"obridb_transfers_accepted_total" + L + ",ledger_id=\"7\"} 0"});
  EXPECT_EQ(lines_starting(text, "obridb_transfers_rejected_total{"),
            (std::vector<std::string>{"obridb_transfers_rejected_total" + L + ",ledger_id=\"7\"} 2",
                                      "obridb_transfers_rejected_total" + L + ",ledger_id=\"other\"} 4"}));
  EXPECT_LT(text.find("obridb_duplicate_retries_answered_total{"), text.find("# HELP obridb_transfers_accepted"));

  // With only the accepted count of "other", both families still get their headers, and the
  // rejected one stays without samples.
  text = scrape("\"transfers_ledger_other_accepted\": 9,");
  EXPECT_EQ(lines_starting(text, "obridb_transfers_accepted_total{"),
            std::vector<std::string>{"obridb_transfers_accepted_total" + L + ",ledger_id=\"other\"} 9"});
  EXPECT_TRUE(has_line(text, "# TYPE obridb_transfers_rejected_total counter"));
  EXPECT_EQ(lines_starting(text, "obridb_transfers_rejected_total{").size(), 0u);
  // The rejected count of "other" does not bring up either family by itself; it is shown above
  // only because other keys did.
  EXPECT_EQ(scrape("\"transfers_ledger_other_rejected\": 9,").find("obridb_transfers_"), std::string::npos);
}

TEST(OpeFamilies, ResponsesByClassAndStatusKeepOnlyKnownNames) {
  // Only two keys survive. The rest fail one by one: an unknown status, a class that is not known
  // (create), a zero value, a name without the double underscore, and a number given as a string.
  std::string text = scrape(
      "\"server_responses_tiered__ok_duplicate\": 5, \"server_responses_tiered__bogus\": 3, "
      "\"server_responses_create__ok\": 4, \"server_responses_transfer__ok\": 0, \"server_responses_reserve__ok\": 2, "
      "\"server_responses_x\": 1, \"server_responses_other__other\": \"7\",");
  EXPECT_EQ(lines_starting(text, "obridb_server_responses_total{"),
            (std::vector<std::string>{"obridb_server_responses_total" + L + ",op=\"tiered\",status=\"ok_duplicate\"} 5",
                                      "obridb_server_responses_total" + L + ",op=\"reserve\",status=\"ok\"} 2"}));
  text = scrape("\"server_responses_transfer__ok\": 0,");
  EXPECT_TRUE(has_line(text, "# TYPE obridb_server_responses_total counter")) << "a value of 0 sets the flag";
  EXPECT_EQ(lines_starting(text, "obridb_server_responses_total{").size(), 0u);
  // An unknown class leaves not even the header, unlike the known class with value 0 above.
  EXPECT_EQ(scrape("\"server_responses_bogus__ok\": 1,").find("obridb_server_responses"), std::string::npos);
}

TEST(OpeFamilies, DigestBucketsAreCappedAndNeedEveryField) {
  std::string elements;
  // The digest is 3 * 2^32 + i, so its high half is 3 in each element and its low half equals the
  // bucket number, which lets the lo and hi families be checked apart.
  for (int i = 0; i < 25; i++) {
    if (i > 0) elements += ",";
    elements += "{\"bucket\":" + std::to_string(i) + ",\"digest\":" + std::to_string((1ULL << 32) * 3 + i) +
                ",\"count\":1,\"pending\":0,\"expired\":0" +
                (i == 2 ? std::string("}") : std::string(",\"transient\":0}"));
  }
  std::string text = scrape("\"identity_phase_digest_buckets\": [" + elements + "],");
  auto lo = lines_starting(text, "obridb_identity_phase_digest_bucket_lo{");
  // 25 elements less the incomplete one. The dropped element takes no row, so from row 2 on the
  // bucket label is one ahead of the row index.
  ASSERT_EQ(lo.size(), 24u);
  EXPECT_EQ(lo[1], "obridb_identity_phase_digest_bucket_lo" + L + ",bucket=\"1\"} 1");
  EXPECT_EQ(lo[2], "obridb_identity_phase_digest_bucket_lo" + L + ",bucket=\"3\"} 3") << "element 2 lacks transient";
  EXPECT_EQ(lines_starting(text, "obridb_identity_phase_digest_bucket_hi{")[0],
            "obridb_identity_phase_digest_bucket_hi" + L + ",bucket=\"0\"} 3");
}

TEST(OpeFamilies, ExportGroupsAreCappedCutAndEscaped) {
  std::string elements;
  for (int i = 0; i < 10; i++) {
    // Name 0 is longer than the label allows. Name 1 is an escaped quote in JSON, so it is decoded
    // on reading and has to be escaped again in the label.
    std::string name = i == 0 ? std::string(30, 'g') : i == 1 ? "q\\\"x" : "grp" + std::to_string(i);
    elements += std::string(i ? "," : "") + "{\"group\": \"" + name +
                "\", \"expected\": 3, \"stalled\": " + std::to_string(i % 2) + "}";
  }
  std::string text = scrape(
      "\"history_export_groups_count\": 10, \"history_export_group_conflicts_total_70\": 4, "
      "\"history_export_groups\": [" +
      elements + "],");
  auto expected = lines_starting(text, "obridb_history_export_group_members_expected{");
  // Ten groups go in and eight rows come out.
  ASSERT_EQ(expected.size(), 8u);
  // The 30-character name is cut to 23.
  EXPECT_EQ(expected[0],
            "obridb_history_export_group_members_expected" + L + ",group=\"" + std::string(23, 'g') + "\"} 3");
  EXPECT_EQ(expected[1], "obridb_history_export_group_members_expected" + L + ",group=\"q\\\"x\"} 3");
  // The total comes from history_export_groups_count, not from the number of rows kept.
  EXPECT_TRUE(has_line(text, "obridb_history_export_groups" + L + "} 10"));
  // Five of the elements have stalled set, yet this row stays 0: it is not summed from them.
  EXPECT_TRUE(has_line(text, "obridb_history_export_groups_stalled" + L + "} 0"));
  auto conflicts = lines_starting(text, "obridb_history_export_group_conflicts_total{");
  // One key is given but 12 reasons are listed, so reasons without a key still get a row.
  ASSERT_EQ(conflicts.size(), 12u);
  EXPECT_EQ(conflicts[6], "obridb_history_export_group_conflicts_total" + L + ",reason=\"70\"} 4");
  EXPECT_EQ(scrape("\"history_export_groups\": [{\"group\": \"a\"}],").find("export_group"), std::string::npos)
      << "nothing without history_export_groups_count";
}

TEST(OpeFamilies, LedgerRegistryRowsModesAndCap) {
  // The first element has no ledger_id and is skipped. The id 4294967298 is 2^32 + 2 and comes out
  // as 2, its low 32 bits.
  std::string elements =
      "{\"mode\": \"default\"},{\"ledger_id\": 1, \"mode\": \"shadow\", \"reserve_ttl_ns\": 500000000, "
      "\"max_txn_amount\": -12},{\"ledger_id\": 4294967298, \"mode\": \"position_settlement\", "
      "\"currency\": 840, \"active\": 1}";
  std::string text = scrape("\"ledgers_total\": 2, \"ledgers\": [" + elements + "],");
  // The skipped element isn't counted under default, and shadow is counted as unknown because it
  // is not among the modes counted by name.
  EXPECT_EQ(lines_starting(text, "obridb_ledgers{"),
            (std::vector<std::string>{"obridb_ledgers" + L + ",mode=\"default\"} 0",
                                      "obridb_ledgers" + L + ",mode=\"position_settlement\"} 1",
                                      "obridb_ledgers" + L + ",mode=\"unknown\"} 1"}));
  // The info row keeps the mode text as given, even where the count above calls it unknown;
  // missing numbers read as 0.
  EXPECT_EQ(lines_starting(text, "obridb_ledger_info{"),
            (std::vector<std::string>{"obridb_ledger_info" + L +
                                          ",ledger_id=\"1\",mode=\"shadow\",currency=\"0\",active=\"0\","
                                          "default_tier=\"0\",position_tier=\"0\",settlement_tier=\"0\"} 1",
                                      "obridb_ledger_info" + L +
                                          ",ledger_id=\"2\",mode=\"position_settlement\",currency=\"840\",active=\"1\","
                                          "default_tier=\"0\",position_tier=\"0\",settlement_tier=\"0\"} 1"}));
  // 500000000 ns become 0.5 s.
  EXPECT_TRUE(has_line(text, "obridb_ledger_reserve_ttl_seconds" + L + ",ledger_id=\"1\"} 0.5"));
  // The amount is signed; a ledger without one shows 0, as the next line checks.
  EXPECT_TRUE(has_line(text, "obridb_ledger_max_txn_amount" + L + ",ledger_id=\"1\"} -12"));
  EXPECT_TRUE(has_line(text, "obridb_ledger_max_txn_amount" + L + ",ledger_id=\"2\"} 0"));

  std::string many;
  for (int i = 1; i <= 1100; i++)
    many += std::string(i > 1 ? "," : "") + "{\"ledger_id\": " + std::to_string(i) + ", \"mode\": \"default\"}";
  text = scrape("\"ledgers_total\": 1100, \"ledgers\": [" + many + "],");
  // Rows stop at 1024, and the count by mode covers only the ledgers kept, not the 1100 in
  // ledgers_total.
  EXPECT_EQ(lines_starting(text, "obridb_ledger_info{").size(), 1024u);
  EXPECT_TRUE(has_line(text, "obridb_ledgers" + L + ",mode=\"default\"} 1024"));
}

TEST(OpeFamilies, TlsFamiliesOnlyForAConfiguredCertificate) {
  const std::string keys =
      "\"tls_cert_days_remaining\": 12, \"tls_cert_not_after_unix\": 1900000000, "
      "\"tls_cert_valid_now\": true, \"tls_cert_path\": \"/etc/a\\\"b.pem\", ";
  // The same certificate keys are present in both scrapes, so only the configured flag decides.
  EXPECT_EQ(scrape("\"tls_cert_configured\": false, " + keys).find("obridb_tls_cert"), std::string::npos);
  std::string text = scrape("\"tls_cert_configured\": true, " + keys);
  EXPECT_TRUE(has_line(text, "obridb_tls_cert_days_remaining" + L + ",path=\"/etc/a\\\"b.pem\"} 12"));
  EXPECT_TRUE(has_line(text, "obridb_tls_cert_valid_now" + L + ",path=\"/etc/a\\\"b.pem\"} 1"));
  // The snapshot has no key for expired, and the family is shown all the same.
  EXPECT_TRUE(has_line(text, "obridb_tls_cert_expired" + L + ",path=\"/etc/a\\\"b.pem\"} 0"));
  EXPECT_EQ(lines_starting(text, "# TYPE obridb_tls_cert_").size(), 5u);
}

TEST(OpeFamilies, FixedLabelFamilies) {
  std::string text = scrape(
      "\"pending_dead_holds_reaped_cold_total\": 3, \"pending_reap_sweeps_abandoned_install_total\": 1, "
      "\"ae_pipe_resets_term_total\": 2, \"ae_pipe_resets_chain_total\": 5, "
      "\"autotune_proposed_wal_group_flush_ns\": 900, \"auth_rejections_role_total\": 6, "
      "\"build_version\": \"0.0.1-preview\", \"startup_phase\": \"serving\",");
  // Sources without a key are left out here, whereas the reset and rejection families below list
  // each reason, with or without a key.
  EXPECT_EQ(lines_starting(text, "obridb_pending_dead_holds_reaped_by_source_total{"),
            std::vector<std::string>{"obridb_pending_dead_holds_reaped_by_source_total" + L + ",source=\"cold\"} 3"});
  EXPECT_TRUE(has_line(text, "obridb_pending_reap_sweeps_abandoned_total" + L + ",cause=\"install\"} 1"));
  auto resets = lines_starting(text, "obridb_cluster_ae_pipe_resets_total{");
  // Two of the eight reasons have a key; chain stands at index 6.
  ASSERT_EQ(resets.size(), 8u);
  EXPECT_EQ(resets[6], "obridb_cluster_ae_pipe_resets_total" + L + ",reason=\"chain\"} 5");
  // The source label is not in the snapshot; the exporter adds it.
  EXPECT_TRUE(
      has_line(text, "obridb_autotune_proposed" + L + ",knob=\"wal_group_flush_ns\",source=\"device_table\"} 900"));
  auto auth = lines_starting(text, "obridb_auth_rejections_total{");
  ASSERT_EQ(auth.size(), 9u);
  EXPECT_EQ(auth[4], "obridb_auth_rejections_total" + L + ",reason=\"role\"} 6");
  // The commit is missing from the snapshot and becomes an empty label rather than dropping the
  // row.
  EXPECT_TRUE(has_line(text, "obridb_build_info" + L + ",version=\"0.0.1-preview\",commit=\"\"} 1"));
  EXPECT_TRUE(has_line(text, "obridb_node_startup_phase" + L + ",phase=\"serving\"} 1"));
}

TEST(OpeFamilies, ServerLatencyHistogramsShowPresentBucketsOnly) {
  // A count without an inf bucket is not enough to show the histogram.
  EXPECT_EQ(scrape("\"server_e2e_latency_count\": 4,").find("obridb_server_e2e_latency_seconds"), std::string::npos);
  // The total is the largest unsigned 64-bit number, so a signed read would not give the expected
  // sum. Divided by 10^9 it is 18446744073.7 s, printed with nine significant digits.
  std::string text = scrape(
      "\"server_e2e_latency_count\": 4, \"server_e2e_latency_ns_total\": 18446744073709551615, "
      "\"server_e2e_latency_bucket_1ms\": 3, \"server_e2e_latency_bucket_inf\": 4, "
      "\"server_write_slo_admitted_latency_ns_total\": 10, \"server_write_slo_admitted_latency_bucket_1s\": 1,");
  EXPECT_EQ(lines_starting(text, "obridb_server_e2e_latency_seconds"),
            (std::vector<std::string>{"obridb_server_e2e_latency_seconds_bucket" + L + ",le=\"0.001\"} 3",
                                      "obridb_server_e2e_latency_seconds_bucket" + L + ",le=\"+Inf\"} 4",
                                      "obridb_server_e2e_latency_seconds_sum" + L + "} 1.84467441e+10",
                                      "obridb_server_e2e_latency_seconds_count" + L + "} 4"}));
  EXPECT_EQ(text.find("obridb_server_write_slo_admitted_latency_seconds"), std::string::npos) << "no inf bucket";

  text = scrape(
      "\"server_e2e_latency_op_reserve_count\": 2, \"server_e2e_latency_op_reserve_ns_total\": 3000000000, "
      "\"server_e2e_latency_op_reserve_bucket_5s\": 2,");
  auto op = lines_starting(text, "obridb_server_op_e2e_latency_seconds");
  // Seven operations with a sum and a count each make 14 lines, plus the single bucket given for
  // reserve. Unlike the histogram above, this family needs no inf bucket.
  ASSERT_EQ(op.size(), 15u);
  EXPECT_EQ(op[0], "obridb_server_op_e2e_latency_seconds_sum" + L + ",op=\"transfer\"} 0");
  EXPECT_EQ(op[1], "obridb_server_op_e2e_latency_seconds_count" + L + ",op=\"transfer\"} 0");
  // Indexes 2 and 3 belong to the operation between transfer and reserve, and a bucket comes
  // before its operation's sum and count.
  EXPECT_EQ(op[4], "obridb_server_op_e2e_latency_seconds_bucket" + L + ",op=\"reserve\",le=\"5\"} 2");
  EXPECT_EQ(op[5], "obridb_server_op_e2e_latency_seconds_sum" + L + ",op=\"reserve\"} 3");
  EXPECT_EQ(op[6], "obridb_server_op_e2e_latency_seconds_count" + L + ",op=\"reserve\"} 2");
}

TEST(OpeFamilies, WalBucketsCarryAndCheckpointCountIsTheInfBucket) {
  std::string text = scrape(
      "\"wal_fsync_latency_count\": 7, \"wal_fsync_latency_bucket_100us\": 3, \"wal_fsync_latency_bucket_1ms\": 7,");
  auto fsync = lines_starting(text, "obridb_wal_fsync_seconds_bucket{");
  ASSERT_EQ(fsync.size(), 14u);
  EXPECT_EQ(fsync[0], "obridb_wal_fsync_seconds_bucket" + L + ",le=\"0.0001\"} 3");
  // The snapshot has no 500us bucket, so the 3 from 100us is carried forward. Buckets are
  // cumulative, and a 0 here would make the series fall.
  EXPECT_EQ(fsync[1], "obridb_wal_fsync_seconds_bucket" + L + ",le=\"0.0005\"} 3");
  EXPECT_EQ(fsync[2], "obridb_wal_fsync_seconds_bucket" + L + ",le=\"0.001\"} 7");
  EXPECT_EQ(fsync[13], "obridb_wal_fsync_seconds_bucket" + L + ",le=\"+Inf\"} 7");
  EXPECT_TRUE(has_line(text, "obridb_wal_fsync_seconds_sum" + L + "} 0"));
  // Without any pwrite key in the snapshot, that histogram is absent altogether.
  EXPECT_EQ(text.find("obridb_wal_pwrite_seconds"), std::string::npos);

  text = scrape("\"checkpoint_duration_ns_total\": 2500000000,");
  auto ck = lines_starting(text, "obridb_checkpoint_duration_seconds");
  // 12 buckets, then the sum and the count. The duration total alone is enough to show them, with
  // each missing bucket at 0.
  ASSERT_EQ(ck.size(), 14u);
  const char* const le[] = {"0.01", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "30", "60", "+Inf"};
  for (int b = 0; b < 12; b++)
    EXPECT_EQ(ck[b], "obridb_checkpoint_duration_seconds_bucket" + L + ",le=\"" + le[b] + "\"} 0");
  EXPECT_EQ(ck[12], "obridb_checkpoint_duration_seconds_sum" + L + "} 2.5");
  EXPECT_EQ(ck[13], "obridb_checkpoint_duration_seconds_count" + L + "} 0");
  // There is no separate count key: the count is read from the inf bucket, so it is 3 here and was
  // 0 above.
  text = scrape("\"checkpoint_duration_ns_total\": 1, \"checkpoint_duration_bucket_inf\": 3,");
  EXPECT_TRUE(has_line(text, "obridb_checkpoint_duration_seconds_count" + L + "} 3"));
}

}  // namespace
