// Tiered two-phase batches: reserve, commit and rollback cut into groups of at most 256 items.
// TODO: bodies land with the tiered two-phase work; until then every item is answered ERR_CONFIG.
#include "engine/ledger_engine.h"
#include "twophase/ledger_engine_twopc.h"

namespace {
LedgerStatus answer_all_config(TieredTransferResult* results, uint32_t* statuses, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (results != nullptr) results[i] = TieredTransferResult{}, results[i].status = ERR_CONFIG;
    if (statuses != nullptr) statuses[i] = ERR_CONFIG;
  }
  return ERR_CONFIG;
}
}  // namespace

LedgerStatus engine_tiered_batch_dispatch(LedgerEngine*, uint32_t, const TieredTransferRequest*, const uint8_t (*)[32],
                                          uint32_t n, TieredTransferResult* results, uint32_t* statuses) {
  return answer_all_config(results, statuses, n);
}
LedgerStatus engine_tiered_batch_direct_stage_submit(LedgerEngine*, uint32_t, const TieredTransferRequest*,
                                                     const uint8_t (*)[32], uint32_t n,
                                                     TieredTransferResult* results, uint32_t* statuses, int) {
  return answer_all_config(results, statuses, n);
}
LedgerStatus engine_tiered_reserve_batch(LedgerEngine*, const TieredTransferRequest*, uint32_t n,
                                         TieredTransferResult* results, uint32_t* statuses) {
  return answer_all_config(results, statuses, n);
}
LedgerStatus engine_tiered_commit_batch(LedgerEngine*, const uint8_t (*)[32], uint32_t n,
                                        TieredTransferResult* results, uint32_t* statuses) {
  return answer_all_config(results, statuses, n);
}
LedgerStatus engine_tiered_rollback_batch(LedgerEngine*, const uint8_t (*)[32], uint32_t n,
                                          TieredTransferResult* results, uint32_t* statuses) {
  return answer_all_config(results, statuses, n);
}
