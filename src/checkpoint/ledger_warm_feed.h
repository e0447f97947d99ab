// The warm checkpoint mirror's feed: between checkpoints the checkpoint worker applies the committed frames above
// the mirror's applied seq, in bounded steps, serially or through the parallel window, so that the next checkpoint
// replays only what arrived since.
// Invariant: the mirror's applied seq moves only over frames it applied without a corrupt or rejected frame; any
// apply failure discards the mirror (the next checkpoint builds it cold).
// Called by the daemon's checkpoint worker (and tests) on the thread that runs the checkpoints.
#pragma once

#include <stdint.h>

struct CheckpointMirror;
struct LedgerEngine;
struct MirrorApplyContext;
struct ParallelApplyPool;
struct ParallelApplyWindow;
struct WalFrameHeader;

// Half the mirror index's slot capacity: a replay stops before a frame that would take it past.
constexpr uint64_t CHECKPOINT_IDENTITY_BUDGET_PCT = 50;
// The identity budget of a replay into `mirror`: half its partition index's slot capacity (partitions times slots
// per partition), at least 1.
uint64_t checkpoint_mirror_identity_budget(const LedgerEngine* mirror);

// Applies up to n committed frames (n = 0: no bound) to the kept warm mirror: the number applied, 0 when there was
// nothing to do or feeding is off, -1 when the mirror was discarded.
int64_t ledger_checkpoint_warm_feed(LedgerEngine* live, uint64_t n);

// The parallel apply's pool (of *pool_threads threads) and window for `threads`: made when missing, the pool remade
// for another size, both destroyed for a serial setting (threads 0 or 1). true when both stand ready.
bool checkpoint_par_ready(ParallelApplyPool** pool, uint32_t* pool_threads, ParallelApplyWindow** window,
                          uint32_t threads);
// Runs the window's frames on pool and marks them applied in the context's mirror in frame order, moving the
// context's (and the record's, when one is given) applied seq and term over them. The frames applied (0 for an empty
// window), or -1 when a record failed: the context holds the first failure and counts a rejected frame.
int64_t checkpoint_par_run(ParallelApplyPool* pool, ParallelApplyWindow* window, MirrorApplyContext* context,
                           CheckpointMirror* record);
// Offers a frame to the window: 1 added (the window owns payload, a malloc'd copy), 0 apply it serially, -1 run the
// window first.
int checkpoint_warm_par_take(ParallelApplyWindow* window, LedgerEngine* mirror, MirrorApplyContext* context,
                             const WalFrameHeader* header, uint8_t* payload, uint32_t length);
// Runs the window's frames on the record's pool and marks them applied in the mirror in frame order, moving the
// context's and the record's applied seq and term over them. 0 (an empty window too), or -1 when a record failed:
// the context holds the first failure and counts a rejected frame.
int checkpoint_warm_par_flush(LedgerEngine* live, CheckpointMirror* record, MirrorApplyContext* context);
