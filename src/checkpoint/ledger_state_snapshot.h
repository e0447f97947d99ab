// The live state snapshot writer: a short freeze of the engine (writers drained, apply excluded, every account slab
// locked) copies what a snapshot needs at a seq a committed label covers exactly; the pair (state_snapshot.dat,
// partition_idx.dat) is then written and published with the engine running. Also the snapshot-file step shared
// with the mirror artifacts writer and the shipping snapshot, and the per-lane chain record they all carry.
// Invariant: a published pair is coherent at one committed seq; the snapshot is published before the partition
// index and put back to its previous generation when the index cannot follow; the engine's snapshot index moves
// only after both are on disk.
// Called by the idempotency evictor, the committed-log checkpoint and the shipping snapshot build.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine_snapshot_words.h"
#include "foundation/ledger_registry_records.h"
#include "store/snapshot_store.h"

struct LedgerEngine;
struct WalState;
struct PartitionIndex;
struct DedupStoreHandle;
struct CheckpointLanes;

// The "lanes" input of the snapshot store: lane count, snapshot seq and per-lane positions.
using SnapshotLaneSeqs = SnapshotLanesInfo;

constexpr uint32_t SNAPSHOT_CUT_DRAIN_MS = 1000;
constexpr uint64_t SNAPSHOT_APPLY_TRY_NS = 1000000000ULL;
constexpr uint64_t SNAPSHOT_APPLY_POLL_US = 100;
constexpr uint32_t SNAPSHOT_HOLD_SLACK = 64;
constexpr uint32_t SNAPSHOT_MAX_LEDGERS = 4096;
constexpr uint32_t SNAPSHOT_MAX_SOURCES = 65536;
constexpr uint32_t SNAPSHOT_MAX_CURRENCIES = 4096;
constexpr uint32_t SNAPSHOT_MAX_ALLOW = 65536;
constexpr uint32_t SNAPSHOT_COLD_ENTRY_BYTES = 46;
constexpr uint32_t SNAPSHOT_CHAIN_HEAD_RING = 16384;

// The four registries flattened as a snapshot carries them; the buffers are freed with the record.
struct SnapshotRegistryCopies {
  LedgerRecord* ledgers = nullptr;
  uint32_t ledger_count = 0;
  SourceRecord* sources = nullptr;
  uint32_t source_count = 0;
  CurrencyRecord* currencies = nullptr;
  uint32_t currency_count = 0;
  SourceAllowPair* allow = nullptr;
  uint32_t allow_count = 0;
  SnapshotRegistryCopies() = default;
  SnapshotRegistryCopies(const SnapshotRegistryCopies&) = delete;
  SnapshotRegistryCopies& operator=(const SnapshotRegistryCopies&) = delete;
  ~SnapshotRegistryCopies();
};
// Room for every registry at its capacity: 0, or -1 when memory runs out.
int snapshot_registry_copies_alloc(SnapshotRegistryCopies* copies);
// Flattens the engine's registries into allocated room.
void snapshot_registry_copies_fill(LedgerEngine* engine, SnapshotRegistryCopies* copies);

// Results of the snapshot writers.
constexpr int SNAPSHOT_WRITTEN = 0;
constexpr int SNAPSHOT_DEFERRED = 1;
constexpr int SNAPSHOT_REFUSED_HOLE = 10;
constexpr int SNAPSHOT_FAILED = -1;

// Writes and publishes a snapshot pair of the live engine. 0 written and published (out_seq gets the cut seq),
// 1 deferred (no consistent cut now, or an install ran after the cut), 10 refused over an apply hole, -1 failed:
// nothing published, including when the snapshot was written but the partition index could not follow (the
// snapshot is then rolled back to the previous generation).
int ledger_write_state_snapshot(LedgerEngine* engine, uint64_t* out_seq);

// The snapshot file with its dedup section (streamed, or serialized in memory): the store's result (0), or -1 when
// the committed cluster configuration cannot be persisted or the dedup section cannot be produced. writer_class:
// 0 the mirror artifacts writer, 1 the live writer and the shipping build. engine may be null.
int write_v6_snapshot_with_dedup(int writer_class, LedgerEngine* engine, const char* snapshot_dir,
                                 const AccountRecord* accounts, uint32_t account_count, const LedgerRecord* ledgers,
                                 uint32_t ledger_count, const SourceRecord* sources, uint32_t source_count,
                                 const CurrencyRecord* currencies, uint32_t currency_count,
                                 const SourceAllowPair* allow_pairs, uint32_t allow_count,
                                 const SnapshotLaneSeqs* lanes, const SnapshotChainInfo* chain_info,
                                 PartitionIndex* resident_index, DedupStoreHandle* cold_store, uint64_t cold_cap_bytes,
                                 const uint8_t* holds, uint32_t hold_count, uint64_t seq, uint64_t term);

// The per-lane hash-chain record for lanes (zeroed first; chain mode off: seqs only, mode 255).
void snapshot_fill_chain_info(WalState* wal, const SnapshotLaneSeqs* lanes, SnapshotChainInfo* chain_info);
// The committed cluster configuration encoded into a buffer of the calling thread: its length, or 0 (none).
uint32_t snapshot_cluster_config_encode(LedgerEngine* engine, const uint8_t** out);

// The uncovered label a snapshot cut at cut_seq carries (before the cold coverage is folded in).
uint64_t snapshot_uncovered_label(LedgerEngine* engine, uint64_t cut_seq);

// The dedup-section callback of the streaming writer; ctx is a SnapshotDedupStreamCtx.
struct SnapshotDedupStreamCtx {
  LedgerEngine* engine;  // counts the direct sections and fallbacks; may be null
  PartitionIndex* resident;
  DedupStoreHandle* cold;  // null: the cold tier is not carried
  uint64_t uncovered_label;
  const char* spill_dir;
  uint64_t seq;            // the snapshot's, for the failure line
  uint64_t cold_embedded;  // out
};
int snapshot_dedup_stream_section(int fd, uint64_t offset, void* ctx, uint64_t* out_len, uint32_t* out_crc);

// Shared with the committed-log checkpoint: 10 when the engine's apply hole at or below cursor (0: the published
// batch seq) is still repairable from the log, else 0.
int checkpoint_refuse_over_hole(LedgerEngine* engine, uint64_t cursor);
// Drains the query emitter (when it runs without an interval) and lets the index builder flush its cold runs, so
// the query-index checkpoint stamped with a pair covers it.
void snapshot_query_side_catch_up(LedgerEngine* engine);
// Records the chain bases of a checkpoint at seq in the WAL's chain_base.dat; failures only log.
void checkpoint_record_chain_base(LedgerEngine* engine, const SnapshotChainInfo* chain_info, uint64_t seq);

// Steps both writers share.
// Stages the snapshot store's sections taken from `state` (currency enforcement, activated features, history floor,
// feature records) and the node's replay hole; the next snapshot write consumes them.
void snapshot_stage_sections(LedgerEngine* state, uint64_t replay_hole_seq);
// Clears what a write may have left staged (the feature records and the history coverage).
void snapshot_clear_staged_sections(void);
// The chain bases of a new generation at seq: per lane with the WAL's hash chain on, mode 0 with it off. A failure
// only logs (the next checkpoint retries); engine may be null or without a WAL.
void snapshot_record_chain_bases(LedgerEngine* engine, const SnapshotChainInfo* chain_info, uint64_t seq);
// The partition index's lanes for a snapshot's lanes: each lane's seq and the WAL segment that holds it (0 for 0).
void snapshot_checkpoint_lanes(WalState* wal, const SnapshotLaneSeqs* lanes, CheckpointLanes* out);
// Drops the query cold runs history purging left below the history floor, once the log holds that purge durably.
void snapshot_prune_query_cold_stores(LedgerEngine* engine);

// The engine's counts of streamed dedup sections written directly and of their fallbacks to the spill path.
uint64_t engine_snapshot_dedup_direct_sections(const LedgerEngine* engine);
uint64_t engine_snapshot_dedup_direct_fallbacks(const LedgerEngine* engine);
