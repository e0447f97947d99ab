// The checkpoint mirror's directory and configuration: a private engine in "<data_dir>/runtime/checkpoint_mirror_
// <pid>_<n>", configured as the live node but with no peers, archive, audit or event streams, disk or memory
// guards, and nothing that would make it act on its own; and the signature of the published pair a warm mirror is
// tied to.
// Invariant: only a directory whose path names "checkpoint_mirror_" is ever removed.
// Callers: the committed-WAL checkpoint (cold build), the warm mirror's keep and take.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "checkpoint/ledger_mirror_prune.h"
#include "foundation/ledger_config.h"
#include "store/ledger_pidx_checkpoint.h"
#include "wal/wal.h"

struct LedgerEngine;
struct ParallelApplyPool;
struct ParallelApplyWindow;

constexpr size_t CHECKPOINT_MIRROR_PATH_MAX = 4096;

// Creates path and its missing parents (mode 0755); an existing directory is fine and a trailing slash ignored.
// 0, or -1 for an empty path, one of 4,096 characters or more, or any other mkdir failure.
int checkpoint_mkdir_p(const char* path);

// Removes a mirror directory recursively (nothing is followed through a link). -1 for an empty path, the root, or a
// path without "checkpoint_mirror_" in it; 0 when it is already gone; otherwise the final rmdir's result.
int checkpoint_mirror_remove_tree(const char* path);

// A new mirror directory under the live data directory's "runtime" folder (with its snapshot, meta and dedup
// subdirectories) and the mirror's configuration: the live one with the mirror's paths and the switches above.
// 0, or -1 when a path does not fit or a directory cannot be made.
int checkpoint_mirror_config_from_live(const LedgerEngine* live, NodeConfig* out, char* path, size_t path_size);

// A signature of the published pair (state_snapshot.dat and partition_idx.dat in the snapshot directory): inode,
// size and modification time. Compared only with one taken in the same process.
uint64_t checkpoint_warm_files_sig(const LedgerEngine* live);

// A reader of lane 0 of the live WAL: its cursor, the seq it yields next and the WAL layout epoch it was opened
// under (a cursor from before a ring compaction, reset or truncation is not trusted).
struct CheckpointLaneReader {
  WalLaneCursor cursor = {};
  bool open = false;
  uint64_t seq = 0, epoch = 0;
};
// Frame p of lane 0: from the reader's cursor when it stands there (reopened when it does not), else by a direct
// fetch. 0 with the frame (payload owned by the caller), -1 when the WAL no longer has it.
int checkpoint_lane_read(WalState* wal, CheckpointLaneReader* reader, uint64_t p, WalFrameHeader* header,
                         uint8_t** payload, uint32_t* length);
void checkpoint_lane_reader_close(CheckpointLaneReader* reader);

// The warm mirror kept between checkpoints: the mirror engine, where it stands, and what ties it to the published
// pair (the published seq, the install generation and the files' signature).
struct CheckpointMirror {
  LedgerEngine* engine = nullptr;  // owned
  char path[CHECKPOINT_MIRROR_PATH_MAX] = {};
  uint64_t applied_seq = 0, applied_term = 0;
  uint64_t published_seq = 0;
  uint64_t install_generation = 0;
  uint32_t lane_count = 1;
  uint64_t lane_seqs[16] = {};
  uint64_t lane_segment_ids[16] = {};
  uint64_t applied_segment_id = 0;
  uint64_t files_sig = 0;
  uint64_t reuse_count = 0;
  uint64_t cold_build_ns = 0;
  // The feed's reader of the live WAL.
  CheckpointLaneReader reader;
  uint64_t last_prune_ns = 0;
  uint64_t acct_store_sig = 0;
  // The feed's parallel apply: its pool (of pool_threads) and window, made on first use.
  ParallelApplyPool* pool = nullptr;
  uint32_t pool_threads = 0;
  ParallelApplyWindow* window = nullptr;
};

// How checkpoint opens and shuts down a mirror engine: the engine open and shutdown stand above checkpoint, so
// node installs them here when it attaches an engine's state (the live engine's to open a mirror, the mirror's own
// to shut it down). Null: no mirror can be opened (as if the open refused) and a mirror is freed without shutdown.
struct CheckpointMirrorEngineOps {
  int (*open)(LedgerEngine* mirror, const NodeConfig* config, char* err, size_t err_size) = nullptr;
  void (*shutdown)(LedgerEngine* mirror) = nullptr;
};

// The live engine's `warm`, attached by the open: the slot of the kept warm mirror and its gauges and counters (the
// kept gauge, which the memory budget reads, is the engine's ckpt_gauges.warm_mirror_kept).
struct CheckpointWarmState {
  CheckpointMirrorEngineOps engine_ops;
  std::atomic<CheckpointMirror*> slot{nullptr};
  std::atomic<uint64_t> mirror_applied_seq{0};
  std::atomic<uint64_t> fed_frames_total{0};
  std::atomic<uint64_t> feed_ns{0}, feed_fetch_ns{0}, feed_prune_ns{0};
  std::atomic<uint64_t> par_frames_total{0}, par_windows_total{0};
};

// The kept mirror, taken out of its slot (the slot is left empty), or none. A record that no longer matches the
// published pair, or that the settings turn off, is discarded with its reason; for a checkpoint (`periodic` 1) an
// old warm mirror is replaced by a cold build: under an hour it is used, up to six hours only when a cold build
// would replay more than four snapshot intervals, older never.
CheckpointMirror* checkpoint_warm_take(LedgerEngine* live, uint64_t install_generation, int periodic);
// Keeps `mirror` (and its directory) as the warm record; lane_seqs may be null (lane 0 stands at applied_seq).
// When the record cannot be allocated the mirror is shut down, freed and its directory removed.
void checkpoint_warm_keep(LedgerEngine* live, LedgerEngine* mirror, const char* path, uint64_t applied_seq,
                          uint64_t term, uint64_t published_seq, uint64_t install_generation, const uint64_t* lane_seqs,
                          uint64_t reuse_count, uint64_t cold_build_ns);
// Opens `mirror` on config through the live engine's mirror engine ops as a checkpoint mirror: 0, or -1 with one
// line of reason in err (also when no open is installed).
int checkpoint_mirror_engine_open(LedgerEngine* live, LedgerEngine* mirror, const NodeConfig* config, char* err,
                                  size_t err_size);
// Shuts an opened mirror engine down through its own ops (null: nothing).
void checkpoint_mirror_engine_shutdown(LedgerEngine* mirror);

// Closes the cursor, shuts the mirror down, frees it, removes its directory and frees the record.
void checkpoint_warm_free(CheckpointMirror* record);

// Seeds an opened, empty mirror from the live node's published pair: the snapshot's accounts and registries, the
// account store's newer accounts, the partition-index checkpoint pruned at its seq (with `bounds`, or the live
// engine's own when null), the open holds and the positions, so that the mirror stands at the snapshot's seq
// (base). Without a published snapshot: the registry files and the account store, at base 0. 0, or -1 with
// *out_stage naming the step that failed (the caller then tears the mirror down).
int checkpoint_seed_mirror_from_live(LedgerEngine* mirror, LedgerEngine* live, uint64_t* out_base_seq,
                                     uint64_t* out_base_term, CheckpointLanes* out_lanes, uint64_t* out_pidx_seq,
                                     uint64_t* out_coverage, const char** out_stage,
                                     const CheckpointPruneBounds* bounds);
// Inserts into the mirror every account the live account store holds that the mirror does not. 0, or -1 when the
// merge fails or memory runs out (no account store: 0).
int checkpoint_mirror_merge_accounts(LedgerEngine* mirror, LedgerEngine* live);
