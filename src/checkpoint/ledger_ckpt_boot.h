// Boot-time loads of checkpoint state that the engine open asks for before and after recovery.
// Invariant: both only load what a checkpoint recorded; they never write.
// Called by the engine open.
#pragma once

struct LedgerEngine;

// Raises the segment directory's highest known id to the segment mark's, so lost ids are never reused.
void engine_segment_id_floor_apply(LedgerEngine* engine);
// TODO: the sampling latch lands with the checkpoint work; until then nothing is recorded.
void engine_ckpt_sampling_latch_load(LedgerEngine* engine);
