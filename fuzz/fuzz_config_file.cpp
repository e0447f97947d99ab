// Fuzzes the node configuration file: the input is written as the file, loaded over the built-in defaults and, when
// it loads, validated with the TLS probe installed as the daemon installs it. Invariant checked: every text field
// of a loaded record ends within its width, and validation answers -1 with a message or 0 with none.
// Run by scripts/run-fuzz; seeds are the repository's node configuration and key lines built from the field list.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "foundation/ledger_config.h"
#include "harness_support.h"
#include "net/ledger_tls.h"

namespace {

// The seed directory's source tree: this file sits in <tree>/fuzz/.
std::string source_tree() {
  std::string here = __FILE__;
  size_t slash = here.rfind('/');
  if (slash == std::string::npos) return "..";
  std::string fuzz_dir = here.substr(0, slash);
  slash = fuzz_dir.rfind('/');
  return slash == std::string::npos ? "." : fuzz_dir.substr(0, slash);
}

// One "key = default" line per field the file accepts, in the words the loader reads back.
std::string number_line(const char* name, unsigned long long value) {
  return std::string(name) + " = " + std::to_string(value) + "\n";
}
std::string line_U16(const char* name, unsigned long long def) { return number_line(name, def); }
std::string line_U32(const char* name, unsigned long long def) { return number_line(name, def); }
std::string line_U64(const char* name, unsigned long long def) { return number_line(name, def); }
std::string line_BOOL(const char* name, unsigned long long def) {
  return std::string(name) + " = " + (def != 0 ? "true" : "false") + "\n";
}
std::string line_BOOL32(const char* name, unsigned long long def) { return line_BOOL(name, def); }
std::string line_TRI(const char* name, unsigned long long def) {
  return def == LEDGER_CONFIG_TRI_INHERIT ? std::string() : line_BOOL(name, def);
}
std::string line_TEXT(const char* name, const char* def) { return std::string(name) + " = \"" + def + "\"\n"; }
std::string line_U64_AUTO(const char* name, unsigned long long) { return std::string(name) + " = auto\n"; }
std::string line_U32_SLO(const char* name, unsigned long long def) { return number_line(name, def); }
std::string line_U32_EVT(const char* name, unsigned long long) { return std::string(name) + " = auto\n"; }
std::string line_U32_GRACE(const char* name, unsigned long long) { return std::string(name) + " = retention\n"; }
std::string line_QREADS(const char* name, unsigned long long) { return std::string(name) + " = inherit\n"; }
std::string line_JOINSYNC(const char* name, unsigned long long def) {
  return std::string(name) + " = " + (def != 0 ? "on" : "off") + "\n";
}
std::string line_NODEROLE(const char* name, unsigned long long) { return std::string(name) + " = voter\n"; }
std::string line_ROLE(const char* name, unsigned long long) { return std::string(name) + " = read-only\n"; }
template <typename T>
std::string line_none(const char*, T) {
  return std::string();
}
#define line_PEER_TEXT line_none
#define line_PEER_BYTE line_none
#define line_GRANTS line_none
#define line_FLAG8 line_none
#define line_DERIVED_U32 line_none
#define line_DERIVED_U64 line_none
#define FUZZ_CONFIG_LINE(kind, name, cap, def) all += line_##kind(#name, def);

bool write_seeds(const std::string& dir) {
  std::string all;
  LEDGER_CONFIG_FIELDS(FUZZ_CONFIG_LINE)
  bool ok = fuzz::save_seed(dir, "every_key", all);
  // The same lines in a few smaller files, so each one's value is near the front of some seed.
  size_t at = 0;
  for (int part = 0; at < all.size(); part++) {
    size_t end = at;
    for (int lines = 0; lines < 24 && end < all.size(); lines++)
      end = all.find('\n', end) + 1;
    ok &= fuzz::save_seed(dir, "keys_" + std::to_string(part), all.substr(at, end - at));
    at = end;
  }
  std::string single = fuzz::read_file(source_tree() + "/config/single-node.toml");
  if (!single.empty()) ok &= fuzz::save_seed(dir, "single_node", single);
  ok &= fuzz::save_seed(dir, "peers_and_grants",
                        "node_id = 1\n"
                        "node_addr = \"127.0.0.1:7700\"  # client port\n"
                        "peer_2 = \"127.0.0.2:7700\"\n"
                        "peer_2_fabric = 127.0.0.2:8700\n"
                        "peer_2_heartbeat = 127.0.0.2:9700\n"
                        "peer_2_query = 127.0.0.2:7800\n"
                        "peer_2_role = learner\n"
                        "peer_3 = 127.0.0.3:7700\n"
                        "replica_count = 1\n"
                        "role_grant_0 = ops-* -> cluster-admin\n"
                        "role_grant_1 = \"reader\" -> read-only\n"
                        "default_role = exporter\n"
                        "USE_ISO20022_REF_SIZE = off\n");
  return ok;
}

// Every text field of a loaded record is NUL-terminated within its width.
#define FUZZ_TEXT_ENDS_U16(name, cap)
#define FUZZ_TEXT_ENDS_U32(name, cap)
#define FUZZ_TEXT_ENDS_U64(name, cap)
#define FUZZ_TEXT_ENDS_BOOL(name, cap)
#define FUZZ_TEXT_ENDS_BOOL32(name, cap)
#define FUZZ_TEXT_ENDS_TRI(name, cap)
#define FUZZ_TEXT_ENDS_TEXT(name, cap) \
  if (strnlen(cfg->name, sizeof(cfg->name)) >= sizeof(cfg->name)) abort();
#define FUZZ_TEXT_ENDS_U64_AUTO(name, cap)
#define FUZZ_TEXT_ENDS_U32_SLO(name, cap)
#define FUZZ_TEXT_ENDS_U32_EVT(name, cap)
#define FUZZ_TEXT_ENDS_U32_GRACE(name, cap)
#define FUZZ_TEXT_ENDS_QREADS(name, cap)
#define FUZZ_TEXT_ENDS_JOINSYNC(name, cap)
#define FUZZ_TEXT_ENDS_NODEROLE(name, cap)
#define FUZZ_TEXT_ENDS_ROLE(name, cap)
#define FUZZ_TEXT_ENDS_PEER_TEXT(name, cap)                                                    \
  for (uint32_t slot = 0; slot < LEDGER_CONFIG_PEER_SLOTS; slot++) {                           \
    if (strnlen(cfg->name[slot], sizeof(cfg->name[slot])) >= sizeof(cfg->name[slot])) abort(); \
  }
#define FUZZ_TEXT_ENDS_PEER_BYTE(name, cap)
#define FUZZ_TEXT_ENDS_GRANTS(name, cap)                                                                         \
  for (uint32_t grant = 0; grant < LEDGER_CONFIG_ROLE_GRANTS; grant++) {                                         \
    if (strnlen(cfg->name[grant].pattern, sizeof(cfg->name[grant].pattern)) >= sizeof(cfg->name[grant].pattern)) \
      abort();                                                                                                   \
  }
#define FUZZ_TEXT_ENDS_FLAG8(name, cap)
#define FUZZ_TEXT_ENDS_DERIVED_U32(name, cap)
#define FUZZ_TEXT_ENDS_DERIVED_U64(name, cap)
#define FUZZ_TEXT_ENDS(kind, name, cap, def) FUZZ_TEXT_ENDS_##kind(name, cap)

void check_texts_end(const NodeConfig* cfg) {
  LEDGER_CONFIG_FIELDS(FUZZ_TEXT_ENDS)
  if (cfg->role_grant_count > LEDGER_CONFIG_ROLE_GRANTS) abort();
  if (cfg->peer_count >= LEDGER_CONFIG_PEER_SLOTS) abort();
}

std::string g_config_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  // The daemon installs the security layer's answer before it validates; validation refuses to guess without it.
  ledger_config_set_tls_probe(ledger_tls_available);
  g_config_path = fuzz::fresh_dir("config") + "/obridb.toml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz::write_file(g_config_path, data, size)) abort();
  g_config_set_by.count = 0;  // provenance is process-wide; each input starts with none
  std::unique_ptr<NodeConfig> cfg(new NodeConfig);
  ledger_config_defaults(cfg.get());
  if (ledger_config_load(cfg.get(), g_config_path.c_str()) != 0) return 0;
  check_texts_end(cfg.get());
  if (g_config_set_by.count > LEDGER_CONFIG_PROVENANCE_MAX) abort();
  char err[1024];
  memset(err, 'x', sizeof err);
  int rc = ledger_config_validate(cfg.get(), err, sizeof err);
  if (strnlen(err, sizeof err) >= sizeof err) abort();
  if ((rc == 0) != (err[0] == '\0')) abort();
  if (rc != 0 && rc != -1) abort();
  return 0;
}
