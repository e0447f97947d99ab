// Fuzzes the file readers of obrictl's offline commands. Byte 0 picks the reader: the one-key metrics reader over
// the input as a file (byte 1 picks the key and the output room), `features show` over a scratch data directory
// holding the input as features.dat, or `join-status` over one holding it as runtime/metrics.json (no join journal).
// Invariant checked: the metrics reader's value fits its room and stops at its delimiters; every command answers an
// exit code obrictl documents. Run by scripts/run-fuzz; seeds are a feature file and metrics documents the node
// itself writes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_config.h"
#include "harness_support.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_open.h"
#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_offline.h"
#include "programs/obridbd/obridbd_metrics.h"
#include "programs/obridbd/obridbd_startup.h"

namespace {

constexpr int READERS = 3;
// The keys join-status asks for, then a few the snapshot always carries.
constexpr const char* KEYS[] = {"fullsync_state",
                                "fullsync_meta_state",
                                "join_history_ok",
                                "install_unverifiable_records",
                                "install_unverifiable_reads_total",
                                "version",
                                "node_id",
                                "role"};
constexpr size_t KEY_COUNT = sizeof(KEYS) / sizeof(KEYS[0]);

std::string with_selector(int reader, const std::string& body) { return std::string(1, char(reader)) + body; }

// The snapshot document of a freshly opened single node, as the daemon's writer makes it (empty on failure).
std::string node_metrics_document() {
  std::string data_dir = fuzz::fresh_dir("seed-node");
  std::unique_ptr<NodeConfig> config(new NodeConfig);
  ledger_config_defaults(config.get());
  snprintf(config->data_dir, sizeof config->data_dir, "%s", data_dir.c_str());
  config->max_accounts = 1000;
  config->max_transfers = 10000;
  config->partition_count = 4;
  config->hot_ring_slots = 1024;
  config->arena_growth_quantum = 2u << 20;
  config->max_segments = 64;
  config->wal_segment_bytes = 1 << 20;
  config->wal_segment_count = 8;
  config->wal_max_payload_bytes = 64 * 1024;
  config->max_inflight_batches = 256;
  config->wal_group_flush_ns = 0;
  config->dedup_run_shards = 4;
  snprintf(config->wal_backend, sizeof config->wal_backend, "%s", "sync");
  snprintf(config->dedup_backend, sizeof config->dedup_backend, "%s", "memory");
  std::unique_ptr<LedgerEngine> engine(new LedgerEngine());
  char err[1024] = {};
  if (ledger_init(engine.get(), config.get(), err, sizeof err) != 0) {
    fprintf(stderr, "seed node refused: %s\n", err);
    ledger_shutdown(engine.get());
    return std::string();
  }
  std::unique_ptr<EngineMetrics> metrics(new EngineMetrics());
  engine_get_metrics(engine.get(), metrics.get());
  std::string path = data_dir + "/metrics.json";
  int rc = write_metrics_snapshot(path.c_str(), engine.get(), &engine->config, metrics.get(), nullptr, nullptr, nullptr,
                                  nullptr);
  ledger_shutdown(engine.get());
  return rc == 0 ? fuzz::read_file(path) : std::string();
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  // Feature files as the engine saves them: nothing activated, and every feature this build can activate.
  std::string features_dir = fuzz::fresh_dir("seed-features");
  std::unique_ptr<FeatureSet> set(new FeatureSet());
  ledger_features_init(set.get());
  std::string features_path = features_dir + "/features.dat";
  if (ledger_features_save(set.get(), features_path.c_str()) != OK) return false;
  ok &= fuzz::save_seed(dir, "features_none", with_selector(1, fuzz::read_file(features_path)));
  for (uint32_t id = 0; id <= FEATURE_ID_MAX; id++)
    (void)ledger_features_activate(set.get(), id);
  ledger_features_set_hp_activation(set.get(), 42, HlcTimestamp{});
  ledger_features_set_jfs_activation(set.get(), 43);
  ledger_features_elo_apply(set.get(), 7, 9, 1700000000000ULL);
  if (ledger_features_save(set.get(), features_path.c_str()) != OK) return false;
  ok &= fuzz::save_seed(dir, "features_all", with_selector(1, fuzz::read_file(features_path)));

  // Metrics documents: the start-up stub, and a running node's whole snapshot plus its join lines alone.
  char stub[512];
  size_t stub_size = obridbd_metrics_stub_text(3, 1700000000000ULL, stub, sizeof stub);
  if (stub_size == 0) return false;
  ok &= fuzz::save_seed(dir, "stub_join", with_selector(2, std::string(stub, stub_size)));
  ok &= fuzz::save_seed(dir, "stub_key", with_selector(0, std::string(1, char(5 + KEY_COUNT * 3)) + stub));
  std::string document = node_metrics_document();
  if (document.empty()) return false;
  ok &= fuzz::save_seed(dir, "node_join", with_selector(2, document));
  std::string join_lines;
  size_t at = 0;
  while (at < document.size()) {
    size_t end = document.find('\n', at);
    if (end == std::string::npos) end = document.size() - 1;
    std::string line = document.substr(at, end + 1 - at);
    at = end + 1;
    for (size_t k = 0; k < 5; k++) {
      if (line.find(std::string("\"") + KEYS[k] + "\"") != std::string::npos) join_lines += line;
    }
  }
  ok &= fuzz::save_seed(dir, "node_join_lines", with_selector(2, "{\n" + join_lines + "  \"end\": 0\n}\n"));
  ok &= fuzz::save_seed(dir, "node_join_lines_json", with_selector(2 + READERS, "{\n" + join_lines + "}\n"));
  for (size_t k = 0; k < 5; k++)
    ok &= fuzz::save_seed(dir, "key_" + std::to_string(k), with_selector(0, std::string(1, char(k)) + join_lines));
  return ok;
}

int run_command(obrictl::ObrictlCommandFn command, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  obrictl::obrictl_reset_for_tests();
  int code = command(nullptr, int(argv.size() - 1), argv.data());
  obrictl::obrictl_reset_for_tests();
  fflush(stdout);
  fflush(stderr);
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  bool json = (selector / READERS) % 2 == 1;
  std::string data_dir = fuzz::fresh_dir("data");
  switch (selector % READERS) {
    case 0: {
      if (size < 2) return 0;
      const char* key = KEYS[data[1] % KEY_COUNT];
      size_t capacity = 1 + (data[1] / KEY_COUNT) % 64;
      std::string path = data_dir + "/metrics.json";
      if (!fuzz::write_file(path, data + 2, size - 2)) abort();
      char out[80];
      memset(out, 'x', sizeof out);
      int rc = obrictl::metrics_json_scalar(path.c_str(), key, out, capacity);
      if (rc == -1) return 0;
      if (rc != 0) abort();
      size_t length = strnlen(out, capacity);
      if (length >= capacity) abort();
      if (strpbrk(out, "\",\n") != nullptr) abort();
      if (out[capacity] != 'x' && capacity < sizeof out) abort();  // nothing written past the room given
      return 0;
    }
    case 1: {
      if (!fuzz::write_file(data_dir + "/features.dat", data + 1, size - 1)) abort();
      std::vector<std::string> arguments = {"show", "--data-dir", data_dir};
      if (json) arguments.push_back("--json");
      int code = run_command(obrictl::cmd_features, arguments);
      if (code != 0 && code != 3) abort();
      return 0;
    }
    default: {
      std::string runtime = data_dir + "/runtime";
      if (mkdir(runtime.c_str(), 0755) != 0) abort();
      if (!fuzz::write_file(runtime + "/metrics.json", data + 1, size - 1)) abort();
      std::vector<std::string> arguments = {"--data-dir", data_dir};
      if (json) arguments.push_back("--json");
      int code = run_command(obrictl::cmd_join_status, arguments);
      if (code != 0 && code != 1) abort();
      return 0;
    }
  }
}
