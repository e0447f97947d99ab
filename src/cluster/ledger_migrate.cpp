// Least bodies of the full-copy sync's account history reads (see the header): every call answers that it cannot
// serve. The transaction history reads are in ledger_history_serve.cpp.
// The manifests, collector, codecs and plan live in migrate_manifest.cpp and migrate_wire.cpp, the joiner's
// driver and source client in migrate_join.cpp and migrate_client.cpp.
#include "cluster/ledger_migrate.h"

int engine_account_history_digest(LedgerEngine*, uint64_t, uint64_t, uint32_t, uint8_t*, uint64_t*) {
  return 6;  // TODO: the account history digest lands with the full-copy sync.
}

int engine_account_history_page(LedgerEngine*, uint64_t, uint64_t, uint32_t, const uint64_t*, const uint32_t*,
                                const uint64_t*, uint32_t, uint8_t*, uint8_t*, uint32_t* count_out, uint8_t* more_out,
                                uint64_t*) {
  if (count_out != nullptr) *count_out = 0;
  if (more_out != nullptr) *more_out = 0;
  return 6;  // TODO: the account history page lands with the full-copy sync.
}
