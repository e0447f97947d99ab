// The single-phase tiered batch: both legs of each item staged together, frames cut per lane.
// TODO: bodies land with the tiered batch; until then every item is answered ERR_CONFIG.
#include "engine/ledger_engine.h"

LedgerStatus engine_tiered_transfer_batch_unified(LedgerEngine*, const TieredTransferRequest*, uint32_t n,
                                                  TieredTransferResult* results, uint32_t* statuses) {
  for (uint32_t i = 0; i < n; ++i) {
    if (results != nullptr) results[i] = TieredTransferResult{}, results[i].status = ERR_CONFIG;
    if (statuses != nullptr) statuses[i] = ERR_CONFIG;
  }
  return ERR_CONFIG;
}
LedgerStatus engine_tiered_transfer_batch(LedgerEngine* e, const TieredTransferRequest* r, uint32_t n,
                                          TieredTransferResult* results, uint32_t* statuses) {
  return engine_tiered_transfer_batch_unified(e, r, n, results, statuses);
}
void engine_revert_tiered_transfer_stage(LedgerEngine*, TieredStage*, uint32_t) {}
