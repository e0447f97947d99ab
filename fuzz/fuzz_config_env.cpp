// Fuzzes the environment overrides of the node configuration: the input, split at NUL bytes, gives the values of
// the variables the override step reads, in a fixed order; they are set, applied and unset again for each input.
// Invariant checked: an accepted override leaves exactly the values given in the record (booleans as the loader
// reads them, paths whole); a refusal carries its message. Run by scripts/run-fuzz.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "harness_support.h"

namespace {

// The variables, in the order the input's parts fill them; the first three are booleans, the rest paths.
constexpr const char* VARIABLES[] = {
    "OBRIDB_STORAGE_ENCRYPTION_ENABLED",
    "OBRIDB_TLS_ENABLED",
    "OBRIDB_MTLS_REQUIRED",
    "OBRIDB_TLS_CERT_FILE",
    "OBRIDB_TLS_KEY_FILE",
    "OBRIDB_TLS_CA_FILE",
};
constexpr size_t VARIABLE_COUNT = sizeof(VARIABLES) / sizeof(VARIABLES[0]);
constexpr size_t BOOLEAN_COUNT = 3;

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out.push_back('\0');
    out += values[i];
  }
  return out;
}

bool write_seeds(const std::string& dir) {
  // No writer makes these values: they are the boolean words the loader itself accepts and short file names.
  const char* const words[] = {"1", "true", "yes", "on", "0", "false", "no", "off"};
  bool ok = true;
  for (size_t i = 0; i < 8; i += 2) {
    ok &= fuzz::save_seed(dir, "words_" + std::to_string(i),
                          joined({words[i], words[i + 1], words[(i + 4) % 8], "cert.pem", "key.pem", "ca.pem"}));
  }
  ok &= fuzz::save_seed(dir, "paths_only", joined({"", "", "", "node.crt", "", "root-ca.pem"}));
  ok &= fuzz::save_seed(dir, "long_path", joined({"on", "off", "on", std::string(255, 'c'), std::string(256, 'k')}));
  return ok;
}

void unset_all() {
  for (const char* name : VARIABLES)
    unsetenv(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  unset_all();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> values = fuzz::split_nul(data, size, VARIABLE_COUNT);
  for (size_t i = 0; i < values.size(); i++)
    setenv(VARIABLES[i], values[i].c_str(), 1);
  std::unique_ptr<NodeConfig> cfg(new NodeConfig);
  ledger_config_defaults(cfg.get());
  std::unique_ptr<NodeConfig> before(new NodeConfig(*cfg));
  char err[512];
  memset(err, 'x', sizeof err);
  int rc = ledger_config_apply_env(cfg.get(), err, sizeof err);
  unset_all();
  if (strnlen(err, sizeof err) >= sizeof err) abort();
  if (rc != 0) {
    if (rc != -1 || err[0] == '\0') abort();
    return 0;
  }
  if (err[0] != '\0') abort();
  uint8_t* const booleans[BOOLEAN_COUNT] = {&cfg->storage_encryption_enabled, &cfg->network_tls_enabled,
                                            &cfg->network_mtls_required};
  uint8_t* const booleans_before[BOOLEAN_COUNT] = {&before->storage_encryption_enabled, &before->network_tls_enabled,
                                                   &before->network_mtls_required};
  const char* const paths[] = {cfg->network_tls_cert_file, cfg->network_tls_key_file, cfg->network_tls_ca_file};
  const char* const paths_before[] = {before->network_tls_cert_file, before->network_tls_key_file,
                                      before->network_tls_ca_file};
  for (size_t i = 0; i < VARIABLE_COUNT; i++) {
    bool given = i < values.size() && !values[i].empty();
    if (i < BOOLEAN_COUNT) {
      int want = given ? parse_bool_strict(values[i].c_str()) : *booleans_before[i];
      if (want < 0 || *booleans[i] != want) abort();
    } else {
      const char* want = given ? values[i].c_str() : paths_before[i - BOOLEAN_COUNT];
      if (strcmp(paths[i - BOOLEAN_COUNT], want) != 0) abort();
    }
  }
  return 0;
}
