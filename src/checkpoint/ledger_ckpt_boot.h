// Boot-time loads of checkpoint state that the engine open asks for before and after recovery.
// Invariant: both only load what a checkpoint recorded; they never write.
// Called by the engine open.
#pragma once

struct LedgerEngine;

// Raises the segment directory's highest known id to the segment mark's, so lost ids are never reused.
void engine_segment_id_floor_apply(LedgerEngine* engine);
// Sets the sampling-off latch and logs it when the latch file is present in the meta directory (or data directory).
void engine_ckpt_sampling_latch_load(LedgerEngine* engine);

// Gives the engine the state checkpoint keeps per engine (snapshot writers, reclaim, warm mirror and its audit,
// prunes, committed checkpoints, install gaps and hidden records), zeroed, and registers its free with the record;
// installs boot recovery's install hooks in apply's state, so apply attaches first. Idempotent. 0, or -1 when out
// of memory or apply's state is not attached.
int engine_checkpoint_state_attach(LedgerEngine* engine);
