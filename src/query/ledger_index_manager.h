// The query-index checkpoint set as the checkpoint writers, snapshot install and boot see it: writing the set at a
// seq, what the set on disk holds against this index's lineage, and removing the set.
// Invariant: a checkpoint never reports a set as written that is not on disk at its seq; a removal leaves no
// checkpoint file of the three kinds behind.
// Callers: the query-index checkpoint publish and its retirement after a snapshot install.
// TODO: the chain files, the manifest and the loader land with the query indexes; until then nothing is written.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// Writes the query-index checkpoint set stamped seq: 0 written, already on disk, or checkpoints switched off
// (disable_query_index_checkpoints); -1 otherwise (also for seq 0 or a missing engine). TODO: until the indexes
// land there is nothing to write: the empty set is recorded as standing at seq and 0 answered.
int ledger_index_manager_checkpoint_query_indexes(LedgerEngine* engine, uint64_t seq);
// Deletes the checkpoint set in <dir>/indexes: 0 (also when the directory is missing), -1 for a missing directory
// argument. TODO: this build writes no set, so there is nothing to delete yet.
int ledger_index_manager_remove_query_checkpoints(const char* dir);

// The set on disk as the engine last wrote or loaded it: its seq (0 = none) and whether its lineage is this
// index's (the epoch it was written under equals the current index epoch).
struct QueryIndexDiskSet {
  uint64_t seq;
  uint8_t same_lineage;
};
void ledger_index_manager_disk_set(LedgerEngine* engine, QueryIndexDiskSet* out);
// Boot: loads the query-index checkpoint set: 0 with its seq, -1 when there is none or it cannot be loaded (the
// caller rebuilds from the segments). TODO: the loader lands with the query indexes; until then nothing is written,
// so there is never a set to load and -1 is answered.
int ledger_index_manager_load_query_indexes(LedgerEngine* engine, uint64_t* out_seq);

// Test seam, off by default. While on, a checkpoint answers rc and, when rc is 0, records the set on disk at its
// seq minus disk_lag with the given lineage; the last seq asked for is kept in last_seq.
struct QueryIndexCheckpointTestHook {
  int enabled;
  int rc;
  uint64_t disk_lag;
  uint8_t same_lineage;
  uint64_t last_seq;
  uint32_t calls;
};
void ledger_index_manager_test_set_hook(QueryIndexCheckpointTestHook* hook);
