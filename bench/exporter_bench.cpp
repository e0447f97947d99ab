// One exporter scrape of a full 512 KiB snapshot: every catalogue key, 128 peers, 64 ledger slots, every latency
// bucket and response pair, 1,024 ledger rows, export groups and digest buckets, padded to 512 KiB. Each of three
// rounds times SCRAPES scrapes; the per-scrape figures printed are the min/median/max of the rounds.
// Run by hand: build/release/bench/exporter_bench [scrapes per round]. Machine: AMD EPYC shared VM, 15 vCPUs (other
// builds running), Release, GCC 12.2, one thread; snapshot 524,287 bytes, about 3,300 whole-document key searches
// plus the per-element reads of 1,024 ledger rows, exposition 718,546 bytes, argument 10 (scrapes per round):
//   per scrape   min 18.4 ms   median 19.0 ms   max 20.4 ms   (load average 27; a quieter run: 10.4 / 10.5 / 14.3 ms)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "programs/obridb_prometheus_exporter/ope_catalogue.h"
#include "programs/obridb_prometheus_exporter/ope_scrape.h"

namespace {

// Only differences between two readings are used, so the monotonic clock fits: setting the wall
// clock during a round cannot skew the result.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// The quotes on both sides make a text search match a whole name: searching for "lag" with its
// quotes does not hit "lag_seq".
std::string quoted(const char* key) {
  std::string q(1, '"');
  q += key;
  q += '"';
  return q;
}

// Leaves a trailing comma after the value, so the caller must append another member before closing
// the object. The key is written without escaping.
void member(std::string* doc, const std::string& key, unsigned long long value) {
  *doc += "  \"" + key + "\": " + std::to_string(value) + ",\n";
}

// Appends straight to one string, so the order of the steps is the order of the members. The
// result is exactly target_bytes long when the content leaves room for padding, otherwise whatever
// length the content has.
std::string full_snapshot(size_t target_bytes) {
  std::string doc = "{\n  \"version\": 2,\n  \"snapshot_unix_ms\": " +
                    std::to_string(static_cast<unsigned long long>(time(nullptr)) * 1000) +
                    ",\n  \"node_id\": \"node1\",\n  \"role\": \"leader\",\n";
  // Goes up by one per member written, so neighbouring counters carry different values. From the
  // latency section on it stays fixed.
  unsigned long long v = 1;
  for (size_t i = 0; i < OPE_CATALOGUE_ENTRIES; i++) {
    const OpeRow& row = OPE_CATALOGUE[i];
    if (row.kind == OPE_ROW_FAMILY) continue;
    // A key already in the text, from the header above or an earlier row, is skipped and uses up
    // no value. The search rescans the whole text, but this runs once, before any timing.
    if (doc.find(quoted(row.key)) == std::string::npos) member(&doc, row.key, v++);
    if (row.key2 != nullptr && doc.find(quoted(row.key2)) == std::string::npos) member(&doc, row.key2, v++);
  }
  static const char* const peer_fields[] = {"node_id",
                                            "alive",
                                            "lag_seq",
                                            "last_durable_seq",
                                            "last_applied_seq",
                                            "next_index",
                                            "ae_send_count",
                                            "ae_send_items",
                                            "ae_send_fail_count",
                                            "ae_reject_count",
                                            "lane_count_mismatch",
                                            "removed",
                                            "evicted_voter",
                                            "ae_ack_count",
                                            "ae_pipe_inflight",
                                            "ae_pipe_resets",
                                            "ae_payload_cap"};
  // 128 peers times 17 fields gives 2,176 members, from cluster_peer_0_node_id to
  // cluster_peer_127_ae_payload_cap. Flags such as alive also get the running number, not 0 or 1.
  for (int p = 0; p < 128; p++)
    for (const char* f : peer_fields)
      member(&doc, "cluster_peer_" + std::to_string(p) + "_" + f, v++);
  for (int s = 0; s < 64; s++) {
    member(&doc, "transfers_ledger_slot_" + std::to_string(s) + "_id", s + 1);
    member(&doc, "transfers_ledger_slot_" + std::to_string(s) + "_accepted", v++);
    member(&doc, "transfers_ledger_slot_" + std::to_string(s) + "_rejected", v++);
  }
  static const char* const buckets[] = {"1us",   "5us",  "10us", "50us", "100us", "500us", "1ms",
                                        "5ms",   "10ms", "25ms", "50ms", "70ms",  "100ms", "250ms",
                                        "500ms", "1s",   "2s",   "5s",   "10s",   "30s",   "inf"};
  static const char* const classes[] = {"transfer", "tiered", "reserve", "commit", "rollback", "get_balance", "other"};
  // The count and all its buckets share one v, so read as a cumulative histogram the series is
  // flat and its inf bucket equals the count. A total of v * 1000 ns makes the mean 1,000 ns.
  member(&doc, "server_e2e_latency_count", v);
  member(&doc, "server_e2e_latency_ns_total", v * 1000);
  for (const char* b : buckets) {
    member(&doc, std::string("server_e2e_latency_bucket_") + b, v);
    member(&doc, std::string("server_write_slo_admitted_latency_bucket_") + b, v);
  }
  member(&doc, "server_write_slo_admitted_latency_ns_total", v);
  for (const char* c : classes) {
    member(&doc, std::string("server_e2e_latency_op_") + c + "_count", v);
    member(&doc, std::string("server_e2e_latency_op_") + c + "_ns_total", v);
    for (const char* b : buckets)
      member(&doc, std::string("server_e2e_latency_op_") + c + "_bucket_" + b, v);
    for (int st = 0; st < 50; st++)
      member(&doc, std::string("server_responses_") + c + "__" + (st == 0 ? "ok" : st == 49 ? "other" : "limit"), v);
  }
  doc += "  \"identity_phase_digest_buckets\": [";
  for (int b = 0; b < 24; b++)
    doc += std::string(b ? "," : "") + "{\"bucket\":" + std::to_string(b) +
           ",\"digest\":123456789012,\"count\":5,\"pending\":1,\"expired\":0,\"transient\":0}";
  // The count is written by hand and must match the bound of the loop below; ledgers_total and its
  // 1,024 rows are tied in the same way.
  doc += "],\n  \"history_export_groups_count\": 8,\n  \"history_export_groups\": [";
  for (int g = 0; g < 8; g++)
    doc += std::string(g ? "," : "") + "\n    {\"group\": \"0x00000000000000" + std::to_string(10 + g) +
           "\", \"expected\": 3, \"present\": 3, \"acked_term\": 3, \"stale\": 0, \"generation\": 1, "
           "\"min_acked_seq\": 9, \"credit_seq\": 9, \"reason\": 1, \"stalled\": 0}";
  doc += "],\n  \"ledgers_total\": 1024,\n  \"ledgers\": [";
  // Ids start at 1, so the first row, the one without a leading comma, is found by l > 1 rather
  // than by a zero index.
  for (int l = 1; l <= 1024; l++)
    doc += std::string(l > 1 ? "," : "") + "\n    {\"ledger_id\": " + std::to_string(l) +
           ", \"mode\": \"default\", \"currency\": 840, \"active\": 1, \"default_tier\": 0, \"position_tier\": 0, "
           "\"settlement_tier\": 0, \"reserve_ttl_ns\": 0, \"max_txn_amount\": 0}";
  doc += "],\n";
  // The last member has no comma and closes the object. It is kept apart so that its 29 bytes can
  // be counted before the padding is sized.
  const std::string tail = "  \"observability_schema\": 8}\n";
  const size_t pad_frame = 13;  // the pad member's own text (two spaces, "pad": "", a comma, a line feed) and one spare
  // The strict comparison keeps the unsigned subtraction from wrapping and leaves at least one p.
  // With 500,000 bytes so far and a target of 524,287, the padding is 524,287 - 500,000 - 29 - 13
  // = 24,245 characters.
  if (doc.size() + tail.size() + pad_frame < target_bytes)
    doc += "  \"pad\": \"" + std::string(target_bytes - doc.size() - tail.size() - pad_frame, 'p') + "\",\n";
  doc += tail;
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  const int given = argc > 1 ? atoi(argv[1]) : 5;
  // Text that is not a number reads as 0 and falls back to 5 like a negative count, so the
  // division by scrapes below never sees zero.
  const int scrapes = given > 0 ? given : 5;
  // Must be a writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/exporter_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string runtime = std::string(dir) + "/runtime";
  const std::string path = runtime + "/metrics.json";
  // fopen does not create directories, so this comes first; if it fails, the fopen check below
  // ends the run.
  mkdir(runtime.c_str(), 0700);
  const std::string doc = full_snapshot(524287);
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return 1;
  fwrite(doc.data(), 1, doc.size(), f);
  // Closing flushes the buffered bytes, so the file is written out before the first scrape.
  fclose(f);
  ExporterConfig config;
  // Defaults go in first, so that the path set next is not overwritten by them.
  ope_config_defaults(&config);
  snprintf(config.snapshot_path, sizeof(config.snapshot_path), "%s", path.c_str());
  std::vector<double> rounds;
  size_t out_bytes = 0;
  int status = 0;
  for (int round = 0; round < 3; round++) {
    uint64_t start = now_ns();
    for (int i = 0; i < scrapes; i++) {
      char* out = render_metrics(&config, &status, &out_bytes);
      // The caller owns the returned buffer. Freeing it here keeps memory from growing with the
      // scrape count, and its cost is part of the timed figure.
      free(out);
    }
    // Nanoseconds to milliseconds, then per scrape: 190,000,000 ns over 10 scrapes is 19.0 ms.
    rounds.push_back(static_cast<double>(now_ns() - start) / 1e6 / scrapes);
  }
  // With exactly three rounds, the sorted indexes 0, 1 and 2 are the minimum, median and maximum;
  // another round count needs other indexes in the printout.
  std::sort(rounds.begin(), rounds.end());
  printf("snapshot %zu bytes, exposition %zu bytes, status %d\n", doc.size(), out_bytes, status);
  printf("per scrape   min %.1f ms   median %.1f ms   max %.1f ms   (%d scrapes per round)\n", rounds[0], rounds[1],
         rounds[2], scrapes);
  // Removal runs from the inside out, since rmdir takes only empty directories.
  unlink(path.c_str());
  rmdir(runtime.c_str());
  rmdir(dir);
  // Status is shared by all scrapes, so the exit code reflects the value left after the last one.
  return status == 200 ? 0 : 1;
}
