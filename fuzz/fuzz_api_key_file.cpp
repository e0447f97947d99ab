// Fuzzes the API-key file: the input is parsed as the file's bytes, and also written as a key file that an engine's
// authentication start loads (read in 4096-byte blocks). Invariants checked: a parsed table is at most half full,
// counts its entries right, finds each one by its digest and holds only trimmed, non-empty principals of at most
// 127 characters; a refusal names its line; the file load agrees with the parse, refusal text included.
// Run by scripts/run-fuzz; seeds are key files built from digests of sample keys, including each kind of bad line.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "harness_support.h"
#include "security/ledger_api_keys.h"
#include "security/ledger_authn.h"

namespace {

std::string digest_hex(const std::string& key) {
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(key.data(), key.size(), digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

bool write_seeds(const std::string& dir) {
  const std::string d = digest_hex("sk-live-1");
  std::string many;
  for (int i = 0; i < 100; i++)  // past 4096 bytes, so the file load reads more than one block
    many += digest_hex("key-" + std::to_string(i)) + " svc/" + std::to_string(i) + "\n";
  const std::string seeds[] = {
      "# API keys\n\n\t \n",
      d + " svc/payments\n",
      "  \t" + d + "\tsvc payments # primary \t\n",
      d + " svc/a\r\n" + digest_hex("sk-live-2") + " svc/b\r\n",
      d + " first\n" + d + " second",
      d + " " + std::string(200, 'p') + "\n",
      d + " " + std::string(600, 'x') + "\n",
      d.substr(0, 63) + " svc/a\n",
      d + ":svc/a\n",
      d + " \t\n",
      many,
  };
  bool ok = true;
  for (size_t i = 0; i < sizeof seeds / sizeof seeds[0]; i++)
    ok &= fuzz::save_seed(dir, "keys_" + std::to_string(i), seeds[i]);
  return ok;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_table(const ApiKeyTable& table) {
  if (table.capacity == 0 || (table.capacity & (table.capacity - 1)) != 0) abort();
  if (2ULL * table.used > table.capacity) abort();
  uint32_t in_use = 0;
  for (uint32_t i = 0; i < table.capacity; i++) {
    const ApiKeyEntry& entry = table.slots[i];
    if (!entry.in_use) continue;
    in_use++;
    size_t n = strnlen(entry.principal, sizeof entry.principal);
    if (n == 0 || n > API_KEY_PRINCIPAL_MAX || blank(entry.principal[0])) abort();
    // A cut principal may end in a blank; one that fits was trimmed.
    if (n < API_KEY_PRINCIPAL_MAX && blank(entry.principal[n - 1])) abort();
    if (ledger_api_keys_find(&table, entry.digest) != &entry) abort();
  }
  if (in_use != table.used) abort();
}

std::unique_ptr<LedgerEngine> g_engine;
std::string g_key_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  g_key_path = fuzz::fresh_dir("api_keys") + "/api_keys";
  g_engine = std::make_unique<LedgerEngine>();
  ledger_config_defaults(&g_engine->config);
  snprintf(g_engine->config.api_key_file, sizeof g_engine->config.api_key_file, "%s", g_key_path.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ApiKeyTable table;
  char err[256];
  memset(err, 'x', sizeof err);
  int rc = ledger_api_keys_parse(data, size, &table, err, sizeof err);
  if (rc == 0) {
    check_table(table);
  } else if (rc != -1 || strnlen(err, sizeof err) >= sizeof err || strncmp(err, "line ", 5) != 0) {
    abort();
  }
  if (!fuzz::write_file(g_key_path, data, size)) abort();
  char load_err[256] = {};
  int load_rc = ledger_authn_init(g_engine.get(), load_err, sizeof load_err);
  if (load_rc != rc || (rc != 0 && strcmp(load_err, err) != 0)) abort();
  if ((ledger_api_keys_enabled(g_engine.get()) != 0) != (rc == 0)) abort();
  ledger_authn_shutdown(g_engine.get());
  return 0;
}
