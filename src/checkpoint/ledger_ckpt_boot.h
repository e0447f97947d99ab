// Boot-time loads of checkpoint state that the engine open asks for before and after recovery.
// Invariant: both only load what a checkpoint recorded; they never write.
// Called by the engine open.
#pragma once

struct LedgerEngine;

// TODO: the segment-id floor and the sampling latch land with the checkpoint work; until then nothing is recorded.
void engine_segment_id_floor_apply(LedgerEngine* engine);
void engine_ckpt_sampling_latch_load(LedgerEngine* engine);
