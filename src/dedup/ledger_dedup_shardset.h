// Sharded run tier of the idempotency store.
// For now only the read of a tier's recorded shard count, which configuration uses to keep an existing tier's routing.
#pragma once

#include <stdint.h>

// 0 with *out set when the tier directory's SHARDS record is valid and its count lies in 1..64, else -1.
int dedup_shardset_read_shards(const char* path, uint32_t* out);
