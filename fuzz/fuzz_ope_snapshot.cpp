// Fuzzes the exporter's snapshot readers and one whole scrape over hostile snapshot text: every value reader on
// keys the input names, the array scan, then render_metrics on the input as the snapshot file (a small output cap
// half the time, so the truncation path runs too). The exposition must always end in "# EOF" within its cap.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "harness_support.h"
#include "programs/obridb_prometheus_exporter/ope_readers.h"
#include "programs/obridb_prometheus_exporter/ope_scrape.h"
#include "programs/obridbd/obridbd_startup.h"

namespace {

int count_rows(const char* element, uint32_t row, void* context) {
  uint64_t v = 0;
  (void)row;
  (void)context;
  return json_get_u64(element, "bucket", &v);
}

bool write_seeds(const std::string& dir) {
  char stub[512];
  size_t n = obridbd_metrics_stub_text(2, 1700000000000ULL, stub, sizeof(stub));  // the daemon's own first snapshot
  bool ok = n > 0 && fuzz::save_seed(dir, "daemon_stub", std::string(stub, n));
  ok &= fuzz::save_seed(
      dir, "families",
      "{\n  \"node_id\": \"node1\",\n  \"role\": \"leader\",\n  \"commit_index\": 9,\n  \"apply_index\": 3,\n"
      "  \"identity_phase_digest_buckets\": [{\"bucket\":1,\"digest\":5,\"count\":1,\"pending\":0,\"expired\":0,"
      "\"transient\":0}],\n  \"cluster_peer_0_node_id\": 2,\n  \"cluster_peer_0_alive\": 1,\n"
      "  \"server_responses_transfer__ok\": 4,\n  \"wal_fsync_latency_count\": 2,\n"
      "  \"wal_fsync_latency_bucket_1ms\": 2,\n  \"checkpoint_duration_ns_total\": 7,\n"
      "  \"history_export_groups_count\": 1,\n  \"history_export_groups\": [{\"group\": \"g\", \"expected\": 1}],\n"
      "  \"ledgers_total\": 1,\n  \"ledgers\": [{\"ledger_id\": 1, \"mode\": \"default\", \"max_txn_amount\": -1}],\n"
      "  \"tls_cert_configured\": true,\n  \"tls_cert_path\": \"/a\\\"b\",\n  \"build_version\": \"0.0.1\"\n}\n");
  ok &= fuzz::save_seed(dir, "cut", "{\"commit_index\": 5, \"ledgers\": [{\"ledger_id\"");
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string doc = fuzz::as_text(data, size);
  // Readers on a key taken from the input itself, so a hit is likely.
  std::string key = doc.substr(0, doc.find_first_of("\":\n") == std::string::npos ? 0 : doc.find_first_of("\":\n"));
  if (key.size() > 100) key.resize(100);
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  char text[32];
  json_get_u64(doc.c_str(), key.c_str(), &u);
  json_get_i64(doc.c_str(), key.c_str(), &i);
  json_get_double(doc.c_str(), key.c_str(), &d);
  json_get_bool_as_u64(doc.c_str(), key.c_str(), &u);
  if (json_get_string(doc.c_str(), key.c_str(), text, sizeof(text)) && strlen(text) >= sizeof(text)) abort();
  ope_scan_array(doc.c_str(), "\"ledgers\":", 1024, OPE_OVERSIZE_SKIP, count_rows, nullptr);
  ope_scan_array(doc.c_str(), "\"identity_phase_digest_buckets\"", 24, OPE_OVERSIZE_STOP, count_rows, nullptr);

  // One whole scrape with the input as the snapshot file (data directory: the scratch directory).
  static const std::string dir = fuzz::fresh_dir("ope");
  static const std::string runtime = dir + "/runtime";
  static const int made = mkdir(runtime.c_str(), 0700);
  (void)made;
  const std::string path = runtime + "/metrics.json";
  fuzz::write_file(path, data, size);
  ExporterConfig config;
  ope_config_defaults(&config);
  snprintf(config.snapshot_path, sizeof(config.snapshot_path), "%s", path.c_str());
  config.max_output_bytes = size > 0 && (data[0] & 1) != 0 ? 600 : 3145728;
  FILE* saved = stderr;
  static FILE* sink = fopen("/dev/null", "w");
  stderr = sink;  // the truncation line is expected
  int status = 0;
  size_t length = 0;
  char* out = ope_render_metrics_at(&config, 1800000000, &status, &length);
  stderr = saved;
  if (out == nullptr) abort();
  if (length >= config.max_output_bytes || strlen(out) != length) abort();
  if (status != 200 && status != 503 && status != 500) abort();
  if (length >= 6 && status != 500 && memcmp(out + length - 6, "# EOF\n", 6) != 0) abort();
  free(out);
  return 0;
}
