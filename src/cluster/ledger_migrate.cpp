// Least bodies of the warm join and full-copy sync (see the header): every call answers that it cannot serve.
#include "cluster/ledger_migrate.h"

#include <string.h>

void (*mig_collect_test_frame_hook)(WalState*, uint64_t) = nullptr;

int mig_wire_offer_decode(const uint8_t*, uint32_t, MigOfferHeader*, MigWindow*, uint32_t*) {
  return -1;  // TODO: the offer codec lands with the warm join messages; until then every offer is refused.
}

int mig_scan_wal_manifest_live(WalState*, uint64_t, uint32_t, MigWindow*, uint32_t, MigManifestState*) {
  return -1;  // TODO: the live manifest scan lands with the warm join manifests.
}

int mig_build_plan(uint32_t, uint32_t, uint64_t, uint64_t, const MigOfferHeader*, const MigWindow*, uint32_t,
                   const MigWindow*, uint32_t, MigPlanHeader*, SeqRange*, uint32_t) {
  return -1;  // TODO: the plan lands with the warm join messages and plan.
}

int mig_wire_plan_encode(uint8_t*, uint32_t, const MigPlanHeader*, const SeqRange*, uint32_t) {
  return -1;  // TODO: the plan codec lands with the warm join messages.
}

int mig_collect_range_frames(WalState*, uint64_t, uint64_t, uint64_t, uint8_t** buffer_out, uint64_t* size_out) {
  if (buffer_out != nullptr) *buffer_out = nullptr;
  if (size_out != nullptr) *size_out = 0;
  return -1;  // TODO: the range collector lands with the warm join manifests and range digests.
}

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
