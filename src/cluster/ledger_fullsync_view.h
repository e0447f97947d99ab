// What the full-copy join's engine side reads and does of the engine. The engine, its install gaps, the hidden set,
// the query indexes and the exporters' hold all sit above this folder, so node hands the join this view (defined
// in node/ledger_node_fullsync_view.cpp, where every one of them is in reach) rather than the engine's record.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "foundation/ledger_seq_range.h"

struct AcctStore;
struct DedupStoreHandle;
struct FullsyncReplacement;
struct LedgerEngine;
struct NodeConfig;
struct PartitionEntry;
struct SegmentDirectory;
struct TxnSegmentRecord;

constexpr uint32_t FULLSYNC_GAPS_MAX = 16;  // install record gaps, and metadata-history gaps, a node keeps

struct FullsyncEngineView {
  const NodeConfig* config;
  SegmentDirectory* segments;
  std::mutex* install_mutex;  // the one a snapshot install holds for its window
  AcctStore* acct_store;      // the account history and its full-copy staging
  uint32_t lane_count;
  // Positions: the highest applied seq, the contiguous applied watermark, the installs so far, the seq of the state
  // snapshot last loaded or installed, and the join-full-sync activation seq (0: never active).
  uint64_t (*applied_position)(LedgerEngine* engine);
  uint64_t (*applied_watermark)(LedgerEngine* engine);
  uint64_t (*install_generation)(LedgerEngine* engine);
  uint64_t (*snapshot_seq)(LedgerEngine* engine);
  uint64_t (*activation_seq)(LedgerEngine* engine);
  // The install record gaps and the metadata-history gaps (at most 16 each), and their fills.
  uint32_t (*record_gaps)(LedgerEngine* engine, SeqRange* out);
  uint32_t (*meta_gaps)(LedgerEngine* engine, SeqRange* out);
  int (*record_gap_fill)(LedgerEngine* engine, uint64_t lo, uint64_t hi);
  int (*meta_gap_fill)(LedgerEngine* engine, uint64_t lo, uint64_t hi);
  // Whether an install is prestaged, and whether a digest cut holds the write barrier closed.
  int (*prestaged)(LedgerEngine* engine);
  int (*barrier_closed)(LedgerEngine* engine);
  // The hidden set: the kind a record is hidden under (0 visible), and hiding replaced records (0 or -1).
  uint8_t (*hidden_kind)(LedgerEngine* engine, uint64_t segment_id, uint32_t slot, const TxnSegmentRecord* record);
  int (*hide)(LedgerEngine* engine, const FullsyncReplacement* items, uint64_t count);
  // The identity of a record's transfer in the partition index (resident, else the cold tier): 1 with its entry,
  // 0 not held, -1 absence cannot be proved. And the idempotency retirement floor.
  int (*identity_entry)(LedgerEngine* engine, const TxnSegmentRecord* record, PartitionEntry* out);
  uint64_t (*retire_floor)(LedgerEngine* engine);
  // 1 when the account an 80-byte history event names is held here.
  int (*account_held)(LedgerEngine* engine, const uint8_t* event);
  // Query indexes rebuilt from the history through seq (0 or -1), and a query-index checkpoint published through
  // seq (negative on failure; *published non-zero when a new one was written).
  int (*rebuild_query_indexes)(LedgerEngine* engine, uint64_t seq);
  int (*publish_query_checkpoint)(LedgerEngine* engine, uint64_t seq, int* published);
  // The lowest seq leased exporters still need from the WAL (all ones for none) and the WAL's oldest retained seq.
  uint64_t (*export_hold)(LedgerEngine* engine);
  uint64_t (*wal_oldest)(LedgerEngine* engine);
  // When the once-a-minute lines were last logged (ms).
  std::atomic<uint64_t>* begin_failed_log_ms;
  std::atomic<uint64_t>* wait_export_log_ms;
};

// The view of engine (every member null or 0 for a null engine).
FullsyncEngineView fullsync_engine_view(LedgerEngine* engine);
// Test hook: while set, answers for fullsync_engine_view. Unset in production.
extern FullsyncEngineView (*fullsync_engine_view_test_hook)(LedgerEngine* engine);
