// Fuzzes the exporter's settings: the configuration file text (split into lines exactly as the file reader splits
// them) and the command line (the input's NUL-separated parts as arguments). Every text field must stay
// NUL-terminated within its length and every number within its accepted range.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness_support.h"
#include "programs/obridb_prometheus_exporter/ope_config.h"

namespace {

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "file",
                            "[exporter]\nbind = \"0.0.0.0:9200\" # wide\nsnapshot_file = 'a#b.json'\n"
                            "metrics_file = data/runtime/metrics.json\ncluster_name = prod\ntimeout_ms = 0\n"
                            "max_snapshot_age_seconds = -4\n");
  ok &= fuzz::save_seed(dir, "long", "cluster_name = " + std::string(1100, 'c') + "\nbind=1.2.3.4:5\n");
  const std::string z(1, '\0');
  ok &= fuzz::save_seed(dir, "args",
                        "\x01--listen" + z + "127.0.0.1:1" + z + "--max-output-bytes" + z + "1000" + z + "--once");
  return ok;
}

void check(const ExporterConfig& c) {
  if (memchr(c.listen, 0, sizeof(c.listen)) == nullptr ||
      memchr(c.snapshot_path, 0, sizeof(c.snapshot_path)) == nullptr ||
      memchr(c.cluster_name, 0, sizeof(c.cluster_name)) == nullptr)
    abort();
  if (c.max_snapshot_age_s < 1 || c.timeout_ms < 1) abort();
  if (c.max_output_bytes < 1 || c.max_output_bytes > OPE_MAX_OUTPUT_DEFAULT) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ExporterConfig config;
  if ((data[0] & 1) == 0) {
    ope_config_defaults(&config);
    ope_config_read_text(&config, reinterpret_cast<const char*>(data + 1), size - 1);
    check(config);
    return 0;
  }
  std::vector<std::string> parts = fuzz::split_nul(data + 1, size - 1, 16);
  // A configuration file that does not exist, so no file the input or the working directory holds is read.
  static std::string none = fuzz::fresh_dir("ope-config") + "/none.toml";
  std::vector<char*> argv{const_cast<char*>("obridb_prometheus_exporter"), const_cast<char*>("--config"), &none[0]};
  for (std::string& p : parts) {
    if (p == "--config") p = "--snapshot";  // never read a file the input names
    argv.push_back(const_cast<char*>(p.c_str()));
  }
  if (ope_config_settle(&config, static_cast<int>(argv.size()), argv.data()) == OPE_ARGS_RUN) check(config);
  return 0;
}
