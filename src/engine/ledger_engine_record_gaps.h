// The record gaps and metadata-history gaps of this node, and the gap mutex over them: the core holds them because
// its own reads test them (the dedup census skips record gaps, account metadata history refuses across a gap).
// The files, the prestage and every change to the lists belong to checkpoint/ledger_install_gap.h; the files' names
// are here because boot recovery names them when it refuses.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "foundation/ledger_seq_range.h"

struct LedgerEngine;

constexpr uint32_t INSTALL_GAP_MAX = 16;
constexpr uint32_t ENGINE_META_GAP_MAX = 16;

// In the snapshot directory.
constexpr const char* INSTALL_RECORD_GAPS_FILE = "install_record_gaps.dat";
constexpr const char* METADATA_HISTORY_GAPS_FILE = "metadata_history_gaps.dat";

// Zero at engine creation. The lists are guarded by mutex, except the counts, which are also read without it as a
// fast "no gap" test.
struct EngineRecordGaps {
  std::mutex mutex;  // the engine's gap mutex: these lists, the rest of the install-gap state and the emitter holes
  SeqRange record[INSTALL_GAP_MAX] = {};
  std::atomic<uint32_t> record_count{0};
  SeqRange meta[ENGINE_META_GAP_MAX] = {};
  std::atomic<uint32_t> meta_count{0};
};

// Copies the record gaps (at most INSTALL_GAP_MAX) into dst when non-null; returns their count.
uint32_t engine_install_gap_get(LedgerEngine* engine, SeqRange* dst);
// Copies the metadata-history gaps (at most ENGINE_META_GAP_MAX) into dst when non-null; returns their count.
uint32_t engine_meta_gap_get(LedgerEngine* engine, SeqRange* dst);
// 1 when an account whose history starts at seq (its create event) has all of it: no gap, or seq at or above
// every gap's hi; 0 for seq 0.
int engine_meta_gap_account_whole(LedgerEngine* engine, uint64_t seq);
// 1 while any metadata-history gap is recorded.
int engine_install_meta_history_gap(LedgerEngine* engine);
