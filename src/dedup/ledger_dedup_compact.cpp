// Shard compaction: lane policy, merge of a claimed window, failure backoff, synchronous compaction and the
// pending-work estimate.
// Invariant: the manifest names the merged run and retires its inputs in one append before the live set swaps.
// Callers: the sharded run tier's compactor and big-lane threads.
#include "dedup/ledger_dedup_compact.h"

#include <string.h>

// TODO: the lane policy and the merge follow; until then nothing is merged.
int dedup_runset_compact_lane(ShardRunSet* set, uint32_t lane) { return !set || lane > 1 ? -1 : 0; }
int dedup_runset_compact(ShardRunSet* set, uint32_t) { return set ? 0 : -1; }
int dedup_runset_auto_compact(ShardRunSet* set) { return set ? 0 : -1; }
void dedup_runset_debt(ShardRunSet*, DedupCompactionDebt* debt) {
  if (debt) memset(debt, 0, sizeof(*debt));
}
