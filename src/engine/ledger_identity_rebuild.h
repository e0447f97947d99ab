// Identity rebuild from history segments: re-creates the partition-index identities of committed transfers that
// neither the partition-index checkpoint nor the WAL replay brought back, so a retry is still a duplicate.
// Invariant: a record of a WAL suffix that was truncated and rewritten never comes back as an identity: the
// supersession map, the WAL cross-check and the durable truncated_records.marker keep it out, and a truncation
// that cannot be recorded halts the engine. Callers: boot recovery, the query-index rebuild (insert step), the
// WAL (strand hook) and snapshot install (forget).
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;
struct TxnSegmentRecord;

constexpr const char* TRUNCATED_RECORDS_MARKER = "truncated_records.marker";
constexpr uint64_t REBUILD_SUPERSEDE_MAX_POSITIONS = 8388608;
constexpr uint32_t REBUILD_SUPERSEDE_MIN_SLOTS = 16;

// Rebuild results, and the recovery positions the rebuild reads.
struct EngineRebuildState {
  // Set by boot recovery and snapshot install. TODO: boot recovery and snapshot install set these two once they
  // load the partition-index checkpoint and bound the replay; until then they stay 0 (nothing excluded). A pass
  // that misses identities raises the engine's missing-identity latch (engine_dedup_rebuild_missing_latch).
  std::atomic<uint64_t> pidx_checkpoint_seq{0};  // identities at or below came back with the checkpoint
  std::atomic<uint64_t> replay_bound{0};         // records at or above are left to the WAL replay; 0 = none
  // Owned here.
  std::atomic<uint64_t> misses{0};
  std::atomic<uint32_t> insert_full_seen{0};
  std::atomic<uint64_t> lowest_missing_seq{0};  // 0 = none; lowered by compare-and-swap
  std::atomic<uint64_t> retired_skips{0};
  std::atomic<uint64_t> found_in_cold{0};
  std::atomic<uint64_t> truncation_skips{0};      // voided by the marker (last pass)
  std::atomic<uint64_t> wal_superseded_skips{0};  // voided by the WAL cross-check (last pass)
  std::atomic<uint64_t> restored{0};              // inserted or updated (last pass)
};

// The insert step's answers.
enum : int {
  REBUILD_INSERTED = 0,
  REBUILD_RETIRED = 1,
  REBUILD_INSERT_FAILED = 2,
  REBUILD_IN_COLD = 3,
};

// Rebuild identities of records with above < seq <= upto. 0, or -1 on failure (nothing freed is left behind).
// With out_missing, misses are counted there (reset to 0 first) and do not fail the rebuild; without it the
// first miss fails it.
int engine_dedup_rebuild_from_segments(LedgerEngine* engine, uint64_t upto);
int engine_dedup_rebuild_from_segments_ex(LedgerEngine* engine, uint64_t upto, uint64_t* out_missing);
int engine_dedup_rebuild_from_segments_above(LedgerEngine* engine, uint64_t above, uint64_t upto);

// Installed in the WAL at open: the WAL calls it when it truncates a suffix of applied frames. Records the
// discarded range in the marker; when that fails the engine halts. Always returns 0.
int engine_wal_strand_hook(void* engine, uint32_t lane, uint64_t truncation_start, uint64_t applied_seq,
                           uint64_t merged_high, uint64_t merged_low);
// Removes the marker and syncs its directory (snapshot install). 0, or -1 with errno.
int engine_trunc_records_forget(LedgerEngine* engine);

// Shared with the query-index rebuild. Partition lock held by the caller. Answers REBUILD_*.
int rebuild_insert_identity(LedgerEngine* engine, const TxnSegmentRecord* record, const uint8_t id[32],
                            uint32_t partition, uint64_t segment_id, uint32_t slot, uint32_t* insert_full_out);
void rebuild_note_missing(LedgerEngine* engine, const TxnSegmentRecord* record, uint32_t partition,
                          uint32_t insert_full, const char* who);
// The identity step for one record of a rebuild pass (partition lock taken here): an in-flight or newer entry
// stays; a retired record only settles an existing PENDING entry; else update in place or insert. A failed insert
// the cold tier does not cover is noted as missing (who names the pass).
enum : int { REBUILD_STEP_DONE = 0, REBUILD_STEP_MISSING = 1 };
int rebuild_identity_step(LedgerEngine* engine, const TxnSegmentRecord* record, const uint8_t id[32],
                          uint32_t partition, uint64_t segment_id, uint32_t slot, uint64_t floor, const char* who,
                          uint64_t* restored);
// The record's identity (stored, or derived from its key) with its partition; its index within the frame as the
// partition index keeps it (0 for expiries and tiered legs).
uint32_t rebuild_record_identity(const LedgerEngine* engine, const TxnSegmentRecord* record, uint8_t id[32]);
int32_t rebuild_record_frame_index(const TxnSegmentRecord* record);
// The floor at or below which records are retired (0 = nothing retired).
uint64_t rebuild_retirement_floor(LedgerEngine* engine);
