// Boot-time loads of checkpoint state: the segment-id floor from the segment mark; the sampling latch is not
// recorded yet, so there is nothing to load for it.
// Invariant: both only load what was recorded; they never write, and the id floor is only ever raised.
// Called by the engine open, before the segment scan.
#include "checkpoint/ledger_ckpt_boot.h"

#include <stdlib.h>

#include "apply/ledger_emit_cert.h"
#include "engine/ledger_engine.h"
#include "store/ledger_segment.h"

void engine_segment_id_floor_apply(LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr) return;
  auto* mark = static_cast<SegmentMark*>(calloc(1, sizeof(SegmentMark)));
  if (mark == nullptr) return;
  // A segment lost from disk must not be replaced by a new segment with its id.
  if (segment_mark_read(engine, mark) == 0 && mark->highest_segment_id > engine->segments->highest_id_seen) {
    engine->segments->highest_id_seen = mark->highest_segment_id;
  }
  free(mark);
}

void engine_ckpt_sampling_latch_load(LedgerEngine* engine) { (void)engine; }
