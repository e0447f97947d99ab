// Least bodies of the warm join's driver and the full-copy sync's history reads (see the header): every call
// answers that it cannot serve. The manifests, collector, codecs and plan live in migrate_manifest.cpp and
// migrate_wire.cpp.
#include "cluster/ledger_migrate.h"

int ledger_migrate_join_async(LedgerEngine*, const char*, int, int, uint32_t) {
  return -1;  // TODO: the join thread lands with the warm join driver; until then none is started.
}

int ledger_migrate_join_from_source(LedgerEngine*, const char*, int, int, uint32_t, MigJoinResult* result) {
  if (result != nullptr) *result = {};
  return -1;  // TODO: the join lands with the warm join driver and source client.
}

int engine_history_partition_digest(LedgerEngine*, uint64_t, uint64_t, uint32_t, uint8_t*, uint64_t*) {
  return 6;  // TODO: the history digests land with the full-copy sync; 6 = cannot serve.
}

int engine_account_history_digest(LedgerEngine*, uint64_t, uint64_t, uint32_t, uint8_t*, uint64_t*) {
  return 6;  // TODO: the account history digest lands with the full-copy sync.
}

int engine_history_partition_page(LedgerEngine*, uint64_t, uint64_t, const uint8_t*, uint32_t, uint32_t,
                                  TxnSegmentRecord*, uint8_t*, uint32_t* count_out, uint8_t* more_out, void*) {
  if (count_out != nullptr) *count_out = 0;
  if (more_out != nullptr) *more_out = 0;
  return 6;  // TODO: the history page lands with the full-copy sync.
}

int engine_account_history_page(LedgerEngine*, uint64_t, uint64_t, uint32_t, const uint64_t*, const uint32_t*,
                                const uint64_t*, uint32_t, uint8_t*, uint8_t*, uint32_t* count_out, uint8_t* more_out,
                                uint64_t*) {
  if (count_out != nullptr) *count_out = 0;
  if (more_out != nullptr) *more_out = 0;
  return 6;  // TODO: the account history page lands with the full-copy sync.
}
