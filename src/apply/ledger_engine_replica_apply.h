// The committed-frame apply's public interface. For now: the hand-over the engine's frame notes make when a
// note reaches the frame a local stage is waiting on.
// TODO: applying committed transfer, metadata and cluster-config frames, and boot recovery, land with the apply work.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// A locally staged frame at the engine's mid-stage seq is resolved: releases the apply cursor pinned there.
void engine_apply_midstage_resolved(LedgerEngine* engine, uint64_t seq);
