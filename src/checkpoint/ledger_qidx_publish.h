// Query-index checkpoint publish: stamps the query-index checkpoint set next to each state checkpoint, never above
// what the indexes hold, and retires the node's own set after a snapshot install.
// Invariant: a stamp never claims more than the indexes cover: it is lowered to the emitter's position, and nothing
// is published during a rebuild, while the indexer lags, or when the set on disk is not this index's through it.
// Callers: the snapshot writers, snapshot install and boot recovery, and the full history sync when it finishes.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// 0 published at *out_seq, 1 not published (*out_seq 0), -1 the index manager failed.
int query_index_checkpoint_publish(LedgerEngine* engine, uint64_t seq, uint64_t* out_seq);
// Zeroes *out_seq; 1 for a missing engine or a snapshot seq of 0; otherwise as above.
int engine_publish_query_index_checkpoint(LedgerEngine* engine, uint64_t snapshot_seq, uint64_t* out_seq);
// Removes the node's query-index checkpoint set and syncs its directory: 0, or -1 (an fsync failure answers its
// result). A missing directory is fine.
int install_retire_query_checkpoints(LedgerEngine* engine);
