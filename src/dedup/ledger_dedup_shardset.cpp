// Sharded run tier of the idempotency store.
#include "dedup/ledger_dedup_shardset.h"

int dedup_shardset_read_shards(const char* path, uint32_t* out) {
  // TODO: read and verify the SHARDS header once the run tier lands; until then no tier can exist to record a count.
  (void)path;
  (void)out;
  return -1;
}
