// Install gaps: the committed ranges a snapshot install carried this node across without their history records
// (install record gaps) or their account metadata history (metadata-history gaps), and the gap an install records
// ahead of publishing its snapshot (the prestage).
// Invariant: every list is sorted, disjoint and at most 16 ranges; a list only widens when it must shrink to fit,
// so a read never passes over a missing record; the file is written before memory changes (except where a failed
// write is held in memory on purpose and retried), all under the engine's gap mutex (record_gaps.mutex).
// Called by boot recovery (load), the snapshot install and its server handler (prestage, set, resolution), the
// full-copy join (fill), the history reads and the refusal text of the server.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/ledger_engine_record_gaps.h"
#include "foundation/ledger_seq_range.h"

struct LedgerEngine;

constexpr uint32_t INSTALL_GAP_SET_MAX_INPUT = 32;

// INSTALL_RECORD_GAPS_FILE and METADATA_HISTORY_GAPS_FILE are named in engine/ledger_engine_record_gaps.h.
constexpr const char* INSTALL_GAP_PRESTAGE_FILE = "install_gap_prestage.dat";
constexpr const char* METADATA_HISTORY_GAP_LEGACY_FILE = "metadata_history_gap";

constexpr uint32_t INSTALL_RECORD_GAPS_MAGIC = 0x50414749;  // "IGAP" in file order
constexpr uint32_t INSTALL_RECORD_GAPS_VERSION = 1;
constexpr uint32_t METADATA_HISTORY_GAPS_MAGIC = 0x5041474D;  // "MGAP"
constexpr uint32_t METADATA_HISTORY_GAPS_VERSION = 2;
constexpr uint32_t INSTALL_GAP_PRESTAGE_MAGIC = 0x45525047;  // "GPRE"
constexpr uint32_t INSTALL_GAP_PRESTAGE_VERSION = 1;
constexpr size_t INSTALL_GAP_PRESTAGE_BYTES = 296;

// The rest of the engine's gap state (the lists themselves are engine->record_gaps): the engine's `install_gap`,
// attached zeroed by the open. Guarded by engine->record_gaps.mutex.
struct InstallGapState {
  uint8_t held_in_memory = 0;  // the record list in memory is not on disk yet
  uint64_t last_write_ns = 0;  // monotonic time of the last record-list write attempt
  uint64_t meta_high = 0;      // the highest hi ever recorded in the metadata gaps
  uint8_t prestage_pending = 0;
  uint8_t prestage_unresolved = 0;
  SeqRange saved[INSTALL_GAP_MAX] = {};  // the record gaps in force before the prestaged install
  uint32_t saved_count = 0;
};

// Sorts, merges touching or overlapping ranges, drops empty ones, then merges the closest neighbours until at most
// max remain. Returns the new count (in place).
uint32_t install_gap_normalize(SeqRange* ranges, uint32_t n, uint32_t max);

// Record gaps. The read-only lookups (engine_install_gap_get, engine_meta_gap_get and the metadata-gap tests) are
// in engine/ledger_engine_record_gaps.h.
int engine_install_gap_add(LedgerEngine* engine, uint64_t lo, uint64_t hi);
int engine_install_gap_set(LedgerEngine* engine, const SeqRange* ranges, uint32_t n);
int engine_install_gap_fill(LedgerEngine* engine, uint64_t lo, uint64_t hi);
int engine_install_gap_hits(LedgerEngine* engine, uint64_t first, uint64_t last);
uint64_t engine_install_gap_conservative_lo(LedgerEngine* engine);
size_t engine_install_gap_describe(LedgerEngine* engine, uint64_t after_seq, char* buf, size_t size);

// Metadata-history gaps.
int engine_meta_gap_add(LedgerEngine* engine, uint64_t lo, uint64_t hi);
int engine_meta_gap_fill(LedgerEngine* engine, uint64_t lo, uint64_t hi);
int engine_meta_gap_hits(LedgerEngine* engine, uint64_t after, uint64_t through);

// The prestage around a snapshot install.
int engine_install_gap_prestage(LedgerEngine* engine, uint64_t seq);
int engine_install_gap_take_prestage(LedgerEngine* engine, SeqRange* dst, uint32_t* out_count);
void engine_install_gap_prestage_clear(LedgerEngine* engine);
int engine_install_gap_prestage_pending(LedgerEngine* engine);
void engine_install_gap_prestage_abort(LedgerEngine* engine);
void engine_install_gap_after_failed_install(LedgerEngine* engine, uint64_t seq, int rolled_back);
int engine_install_gap_after_stage_failure(LedgerEngine* engine, uint64_t seq, int published_not_durable);

// Boot: 0, -1 (record gaps or prestage unusable) or -2 (metadata gaps unusable).
int engine_install_gap_load(LedgerEngine* engine);
