// The warm checkpoint mirror's feed: between checkpoints the checkpoint worker applies the committed frames above
// the mirror's applied seq, in bounded steps, serially or through the parallel window, so that the next checkpoint
// replays only what arrived since.
// Invariant: the mirror's applied seq moves only over frames it applied without a corrupt or rejected frame; any
// apply failure discards the mirror (the next checkpoint builds it cold).
// Called by the daemon's checkpoint worker (and tests) on the thread that runs the checkpoints.
#pragma once

#include <stdint.h>

struct LedgerEngine;
struct MirrorApplyContext;
struct ParallelApplyWindow;
struct WalFrameHeader;

// Applies up to n committed frames (n = 0: no bound) to the kept warm mirror: the number applied, 0 when there was
// nothing to do or feeding is off, -1 when the mirror was discarded.
int64_t ledger_checkpoint_warm_feed(LedgerEngine* live, uint64_t n);

// Offers a frame to the window: 1 added (the window owns payload, a malloc'd copy), 0 apply it serially, -1 run the
// window first.
int checkpoint_warm_par_take(ParallelApplyWindow* window, LedgerEngine* mirror, MirrorApplyContext* context,
                             const WalFrameHeader* header, uint8_t* payload, uint32_t length);
