// The checkpoint mirror's artifacts: once the mirror stands at the target seq, its state becomes the published
// generation (the state snapshot with its dedup section, the partition-index checkpoint beside it, the chain
// bases, the segment high-water mark and the query-index checkpoint); then the WAL below a capped floor is
// reclaimed and the live engine's published positions move.
// Invariant: a coherent pair is on disk at every moment: a partition index that cannot follow its snapshot puts
// the previous snapshot back; the positions move only after both files and the reclaim.
// Called by the committed-WAL checkpoint, with the live checkpoint mutex and the I/O budget hold taken.
#pragma once

#include <stdint.h>

struct LedgerEngine;
struct MirrorApplyContext;

// Publishes the mirror's state at seq (non-zero) with term. 0 published (*out_seq = seq), 1 deferred (the open
// holds could not be captured: balances are never published without the reservations behind them), -1 failed or
// bad arguments (the previous pair stands).
int checkpoint_write_mirror_artifacts(LedgerEngine* live, LedgerEngine* mirror, const MirrorApplyContext* context,
                                      uint64_t seq, uint64_t term, uint64_t* out_seq);
