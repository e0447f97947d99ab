// Boot-time loads of checkpoint state: the segment-id floor from the segment mark, and the mirror prunes'
// sampling-off latch from its file.
// Invariant: both only load what was recorded; they never write, and the id floor is only ever raised.
// Called by the engine open, before the segment scan.
#include "checkpoint/ledger_ckpt_boot.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "apply/ledger_emit_cert.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_log.h"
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

void engine_ckpt_sampling_latch_load(LedgerEngine* engine) {
  if (engine == nullptr) return;
  char path[4096];
  if (checkpoint_prune_latch_path(engine, path, sizeof path) != 0) return;
  struct stat st;
  if (lstat(path, &st) != 0) return;
  engine->ckpt_prune->checkpoint_prune_sampling_off.store(1);
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_prune_sampling_latched",
                     "[checkpoint] sampled prune verification stays OFF: an earlier process found the dedup coverage "
                     "watermark over-claiming (%s). Every prune checks every identity until one finds them all "
                     "vouched for, or the file is removed with the node stopped\n",
                     path);
}
