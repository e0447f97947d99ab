// Environment overrides (secrets and deployment paths need not sit in the file) and the process-wide
// durability switches: the full-fsync switch and deferred-flush batches.
// Invariant: the environment is applied after the file and before validation, so it wins over both defaults and file.
// Called by the daemon at start-up; ledger_apply_full_fsync() by engine open.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "foundation/ledger_config.h"

// Per process: the environment forces full syncs for the whole process, whatever each engine's configuration says.
int g_ledger_full_fsync = 0;
int g_full_env_forced = 0;

namespace {

const char* env_value(const char* name) {
  const char* v = getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// Applies one boolean variable; false (with the error written) when it is not a boolean word.
bool apply_env_bool(const char* name, uint8_t* field, char* err, size_t err_size) {
  const char* v = env_value(name);
  if (v == nullptr) return true;
  int b = parse_bool_strict(v);
  if (b < 0) {
    if (err != nullptr && err_size > 0) snprintf(err, err_size, "config error: %s must be boolean", name);
    return false;
  }
  *field = static_cast<uint8_t>(b);
  return true;
}

void close_batch(FlushBatch* batch) {
  if (batch == nullptr || !batch->active) return;
  for (uint32_t i = 0; i < batch->count && i < LEDGER_FLUSH_BATCH_MAX; i++) close(batch->fds[i]);
  batch->active = 0;
  batch->count = 0;
}

// Runs when the program is loaded, before main, so that every sync of the process sees the forced switch.
__attribute__((constructor)) void durability_env_init_at_load(void) { ledger_durability_env_init(); }

}  // namespace

int ledger_config_apply_env(NodeConfig* cfg, char* err, size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = '\0';
  if (cfg == nullptr) return -1;
  if (!apply_env_bool("OBRIDB_STORAGE_ENCRYPTION_ENABLED", &cfg->storage_encryption_enabled, err, err_size)) return -1;
  if (!apply_env_bool("OBRIDB_TLS_ENABLED", &cfg->network_tls_enabled, err, err_size)) return -1;
  if (!apply_env_bool("OBRIDB_MTLS_REQUIRED", &cfg->network_mtls_required, err, err_size)) return -1;
  // A path longer than its field is refused, not cut (a cut path names another file); the three are checked
  // before any of them is applied.
  struct EnvPath {
    const char* name;
    char* field;
    size_t size;
  };
  const EnvPath paths[] = {
      {"OBRIDB_TLS_CERT_FILE", cfg->network_tls_cert_file, sizeof(cfg->network_tls_cert_file)},
      {"OBRIDB_TLS_KEY_FILE", cfg->network_tls_key_file, sizeof(cfg->network_tls_key_file)},
      {"OBRIDB_TLS_CA_FILE", cfg->network_tls_ca_file, sizeof(cfg->network_tls_ca_file)},
  };
  for (const EnvPath& p : paths) {
    const char* v = env_value(p.name);
    if (v != nullptr && strlen(v) >= p.size) {
      if (err != nullptr && err_size > 0) {
        snprintf(err, err_size, "config error: %s is too long (max %zu bytes)", p.name, p.size - 1);
      }
      return -1;
    }
  }
  for (const EnvPath& p : paths) {
    const char* v = env_value(p.name);
    if (v != nullptr) memcpy(p.field, v, strlen(v) + 1);
  }
  return 0;
}

void ledger_durability_env_init(void) {
  const char* v = getenv("OBRIDB_FULL_FSYNC");
  if (v == nullptr || v[0] == '\0' || strchr("1tTyY", v[0]) == nullptr) return;
  __atomic_store_n(&g_full_env_forced, 1, __ATOMIC_SEQ_CST);
  __atomic_exchange_n(&g_ledger_full_fsync, 1, __ATOMIC_SEQ_CST);
}

int ledger_apply_full_fsync(const NodeConfig* cfg) {
  if (__atomic_load_n(&g_full_env_forced, __ATOMIC_SEQ_CST)) return 1;
  int want = (cfg != nullptr && cfg->storage_full_fsync) ? 1 : 0;
  return __atomic_exchange_n(&g_ledger_full_fsync, want, __ATOMIC_SEQ_CST);
}

void ledger_flush_batch_begin(FlushBatch* batch) {
  if (batch == nullptr) return;
  batch->active = 0;
  batch->count = 0;
}

int ledger_flush_batch_commit(FlushBatch* batch) {
  close_batch(batch);
  return 0;
}

void ledger_flush_batch_abort(FlushBatch* batch) { close_batch(batch); }
