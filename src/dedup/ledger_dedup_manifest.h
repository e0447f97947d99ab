// Shard manifest: the append-only MANIFEST of one shard directory, the durable truth of which runs are live.
// Invariant: a run is live exactly when a synced add record names it and no later remove record does; a failed
// append is truncated away, and when that fails too the manifest refuses every further append. A run is written
// under its pending name and renamed to its final name once its add record is synced, so a final-name run that
// no record accounts for proves lost records (the open refuses) while a pending one is a publish a crash cut.
// Callers: the shard run set, under its manifest lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t DEDUP_MANIFEST_MAGIC = 0x4E414D44;  // "DMAN"
constexpr uint16_t DEDUP_MANIFEST_VERSION = 1;
constexpr size_t DEDUP_MANIFEST_RECORD_SIZE = 48;
constexpr uint32_t DEDUP_MANIFEST_MAX_LIVE = 4096;
constexpr uint16_t DEDUP_MANIFEST_OP_ADD = 1;
constexpr uint16_t DEDUP_MANIFEST_OP_REMOVE = 2;

struct RunManifestLive {
  uint64_t run_id;
  uint64_t entry_count;
  uint64_t min_seq;
  uint64_t max_seq;
  uint32_t reserved;
};

struct ShardManifest;

// Replays the records and accounts for every run file before changing anything: a complete final-name run that
// no record names refuses the open; then trims a torn tail, gives recorded pending runs their final name and
// removes orphans (pending runs never recorded, removed runs, final names holding no run).
int dedup_manifest_open(const char* shard_dir, ShardManifest** out);
void dedup_manifest_close(ShardManifest* m);
int dedup_manifest_add(ShardManifest* m, const RunManifestLive* live);
int dedup_manifest_remove(ShardManifest* m, uint64_t run_id);
int dedup_manifest_apply(ShardManifest* m, const RunManifestLive* add, const uint64_t* remove_ids, size_t n);
uint32_t dedup_manifest_live_count(const ShardManifest* m);
// i = 0 is the most recently added live run; null when out of range.
const RunManifestLive* dedup_manifest_live(const ShardManifest* m, uint32_t i);
uint64_t dedup_manifest_next_run_id(const ShardManifest* m);
uint64_t dedup_manifest_reserve_run_id(ShardManifest* m);
uint64_t dedup_manifest_max_seq(const ShardManifest* m);
int dedup_manifest_is_broken(const ShardManifest* m);
// The run file's final name, run-%012llu.sst, and the name it is written under until recorded.
int dedup_manifest_run_path(const ShardManifest* m, uint64_t run_id, char* buffer, size_t size);
int dedup_manifest_pending_path(const ShardManifest* m, uint64_t run_id, char* buffer, size_t size);
