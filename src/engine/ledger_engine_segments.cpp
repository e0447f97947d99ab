// The engine's entry to the history segments' encryption: hands the directory the key settings of the engine's
// configuration. Invariant: the settings point into the engine's own configuration and are read only during the call.
// Callers: the engine open.
#include "engine/ledger_engine.h"
#include "store/ledger_segment.h"

int segment_dir_configure_encryption(SegmentDirectory* dir, const LedgerEngine* engine, char* err, size_t err_size) {
  if (dir == nullptr || engine == nullptr) return -1;
  const NodeConfig* cfg = &engine->config;
  SegmentEncryptionSettings settings{};
  settings.enabled = cfg->storage_encryption_enabled ? 1 : 0;
  settings.interim_plaintext = cfg->segment_interim_header_plaintext ? 1 : 0;
  settings.key_hex = cfg->storage_encryption_key_hex;
  settings.key_file = cfg->storage_encryption_key_file;
  return segment_dir_set_encryption(dir, &settings, err, err_size);
}
