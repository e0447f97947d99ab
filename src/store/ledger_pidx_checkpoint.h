// Durable image of the partition index: the full checkpoint file partition_idx.dat (with its .prev
// generation), the chained form (a base plus per-bucket deltas named by a manifest), the incremental writer
// that decides between them, and read-only captures and statistics of a live index.
// Invariant: a published checkpoint is always complete and verified before any entry of it is used.
// Callers: the checkpoint writers, boot recovery, the checkpoint mirror, the coverage indexer and metrics.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_crypto.h"
#include "store/ledger_partition_index.h"

constexpr uint32_t PIDX_MAX_LANES = 16;
// The magics that open the checkpoint file, the chain manifest and a chain file (the version follows at byte 4).
constexpr uint32_t PIDX_MAGIC = 0x50494458;
constexpr uint32_t PIDX_CHAIN_HEAD_MAGIC = 0x4D434950;
constexpr uint32_t PIDX_CHAIN_FILE_MAGIC = 0x43444950;
// Version 9 is the sealed entry-image form of version 7 with the seal's nonce in a block of its own after the
// coverage block; the body follows it. Sealed version 7 files are still read (sealed at their position only).
constexpr uint32_t PIDX_VERSION_CHAIN = 8;
constexpr uint32_t PIDX_VERSION_NONCE_SEALED = 9;

// The lanes block as passed in and out (the CRC field is ignored in memory).
struct CheckpointLanes {
  uint32_t lane_count;
  uint32_t crc;
  uint64_t batch_seq[PIDX_MAX_LANES];
  uint64_t segment_id[PIDX_MAX_LANES];
};

// Writers: 0 on success, -1 on failure; lanes may be null. With a key every form is written sealed (version 9);
// a null key writes plain files.
int pidx_store_write(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                     uint64_t wal_segment_id, const CheckpointLanes* lanes);
int pidx_store_write_compact(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                             uint64_t wal_segment_id, const CheckpointLanes* lanes);
int pidx_store_write_cov(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                         uint64_t wal_segment_id, const CheckpointLanes* lanes, uint64_t coverage_seq);
int pidx_store_write_compact_cov(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                                 uint64_t wal_segment_id, const CheckpointLanes* lanes, uint64_t coverage_seq);
int pidx_store_write_impl(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                          uint64_t wal_segment_id, const CheckpointLanes* lanes, int compact, int with_coverage,
                          uint64_t coverage_seq);

// Readers. The index must have been created empty by the caller. With a key only sealed files are accepted;
// with a null key sealed files are refused.
int pidx_store_read(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t* seq_out,
                    uint64_t* segment_id_out, CheckpointLanes* lanes_out);
const char* pidx_store_last_read_cause(void);
int pidx_store_exists(const char* dir);
int pidx_store_peek_seq(const char* dir, uint64_t* seq_out);
int pidx_store_peek_coverage(const char* dir, uint64_t* seq_out, uint64_t* coverage_out);
int pidx_store_peek_lanes(const char* dir, CheckpointLanes* lanes_out);
uint64_t pidx_store_leaked_reserve_scrubbed_total(void);

// Generations.
int pidx_store_promote_previous(const char* dir);
int pidx_store_discard_at_or_above(const char* dir, uint64_t seq);

// Chained checkpoints.
int pidx_chain_gc(const char* dir);
int pidx_store_chain_shape(const char* dir, uint32_t* partition_count_out, uint32_t* shift_out);
uint32_t pidx_store_chain_bucket_of(const uint8_t* id, uint32_t partition_count, uint32_t shift);

// Incremental writer and its statistics.
struct PidxChainStats {
  uint64_t bases;
  uint64_t deltas;
  uint64_t failures;
  uint64_t last_bytes;
  uint64_t last_rows;
  uint64_t last_buckets;
  uint64_t buckets;
  uint64_t last_live;
  uint64_t last_scan_ns;
  uint64_t last_total_ns;
  uint32_t files;
  uint32_t last_was_base;
  uint64_t chain_bytes;
  uint64_t removed;
  char base_reason[96];
};

// With a key the chain is not used: a sealed full checkpoint is written instead.
int pidx_store_write_incremental_cov(const char* dir, const StorageKey* key, PartitionIndex* index, uint64_t seq,
                                     uint64_t wal_segment_id, const CheckpointLanes* lanes, uint64_t coverage_seq);
// The statistics of the chain written in dir by this process (all zero when none was).
void pidx_store_chain_stats(const char* dir, PidxChainStats* out);
void pidx_store_chain_forget(const char* dir);

// Captures and statistics of a live index.
int pidx_store_capture_live(PartitionIndex* index, PartitionEntry** entries_out, uint32_t** partitions_out,
                            uint64_t* count_out);
// The same capture taken in two steps (partition_capture_arm at the caller's cut, this after it reopened): every
// partition's live entries as they stood at the arm, in the form pidx_store_capture_live gives. The capture is
// dropped on every way out; -1 when a partition's copy or the arrays could not be allocated.
int pidx_store_capture_collect(PartitionIndex* index, PartitionEntry** entries_out, uint32_t** partitions_out,
                               uint64_t* count_out);
int pidx_store_index_from_capture(PartitionIndex* index, uint32_t partition_count, uint32_t load_factor_pct,
                                  uint32_t slot_cap, const PartitionEntry* entries, const uint32_t* partitions,
                                  uint64_t count);
typedef int (*PidxCollectFn)(void* user, const PartitionEntry* entry, uint8_t status, uint8_t phase, uint64_t seq,
                             uint32_t index_in_frame);
typedef int (*PidxCollectExpFn)(void* user, const PartitionEntry* entry, uint8_t status, uint8_t phase, uint64_t seq,
                                uint32_t index_in_frame, uint64_t deadline);
int pidx_store_collect_live(PartitionIndex* index, PidxCollectFn callback, void* user);
int pidx_store_collect_live_exp(PartitionIndex* index, PidxCollectExpFn callback, void* user);
uint32_t pidx_store_live_count(PartitionIndex* index);
void pidx_store_slab_stats(PartitionIndex* index, uint64_t* slots_out, uint64_t* tombstones_out,
                           uint64_t* fullest_out, uint64_t* largest_cap_out);
void pidx_store_worst_sprig(PartitionIndex* index, uint64_t* used_out, uint64_t* tombstones_out,
                            uint64_t* occupied_out, uint64_t* capacity_out, uint32_t* partition_out,
                            uint64_t* longest_probe_out);
