// The committed-frame apply's public interface. For now: the hand-over the engine's frame notes make when a
// note reaches the frame a local stage is waiting on, and the query-record emitter's start and shutdown.
// TODO: applying committed transfer, metadata and cluster-config frames, and boot recovery, land with the apply work.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// A locally staged frame at the engine's mid-stage seq is resolved: releases the apply cursor pinned there.
void engine_apply_midstage_resolved(LedgerEngine* engine, uint64_t seq);

// The query-record emitter: 0 when started (or nothing to start), non-zero otherwise; shutdown is safe unstarted.
int engine_query_emit_init(LedgerEngine* engine);
void engine_query_emit_shutdown(LedgerEngine* engine);
