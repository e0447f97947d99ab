// Boot-time checkpoint loads, least form: nothing is recorded yet, so there is nothing to load.
// Invariant: no effect on the engine until the checkpoint work records these values.
// Called by the engine open.
#include "checkpoint/ledger_ckpt_boot.h"

void engine_segment_id_floor_apply(LedgerEngine* engine) { (void)engine; }
void engine_ckpt_sampling_latch_load(LedgerEngine* engine) { (void)engine; }
