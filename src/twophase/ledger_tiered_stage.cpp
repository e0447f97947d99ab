// Tiered two-phase staging and group submit.
// TODO: bodies land with the tiered two-phase work; until then every item is answered ERR_CONFIG.
#include "engine/ledger_engine.h"
#include "twophase/ledger_engine_twopc.h"

int engine_stage_tiered_2pc_work_ex(LedgerEngine*, ApplyWork* work, TieredGroupSlot*, uint64_t, uint64_t, int) {
  if (work != nullptr) work->status = ERR_CONFIG;
  return STAGE_ANSWERED;
}
int engine_stage_tiered_reserve_work(LedgerEngine* e, ApplyWork* w, TieredGroupSlot* s, uint64_t u, uint64_t b) {
  return engine_stage_tiered_2pc_work_ex(e, w, s, u, b, 0);
}
int engine_stage_tiered_commit_rollback_work(LedgerEngine* e, ApplyWork* w, TieredGroupSlot* s, uint64_t u,
                                             uint64_t b, int slow) {
  return engine_stage_tiered_2pc_work_ex(e, w, s, u, b, slow);
}
void engine_tiered_group_fold_deferred_releases(TieredGroupSlot*, uint32_t) {}
void engine_submit_tiered_2pc_group(LedgerEngine*, TieredGroupSlot*, uint32_t) {}
void engine_revert_tiered_stage(LedgerEngine*, TieredGroupSlot*) {}
int engine_finalize_tiered_2pc_partition_phase(LedgerEngine*, uint32_t, const uint8_t*, uint8_t, uint8_t, uint64_t,
                                               const char*, PartitionEntry**) {
  return -1;
}
