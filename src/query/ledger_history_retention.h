// History retention: the eligibility callback handed to segment_purge_prefix, and the purge thread's start/stop.
// Invariant: a segment whose bounds are not trusted or whose highest batch_seq is 0 is never released.
// Callers: the retention pass (as the purge callback); engine start and shutdown (the thread); the metadata apply
// (replicated purge frames).
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"

struct SegmentPurgeCandidate;

// Non-zero releases the candidate for purging; 0 stops the purge there. The state is the retention pass.
int hr_phys_eligible(void* state, const SegmentPurgeCandidate* candidate);

struct LedgerEngine;

// The purge thread of history retention; both are no-ops when retention is off or never started.
void history_retention_start(LedgerEngine* engine);
void history_retention_stop(LedgerEngine* engine);
// Asks the purge thread for a pass now (the segment table or the disk ran short); returns at once.
void history_retention_kick(LedgerEngine* engine);

// Applies one committed history-purge frame (version 1 header only; 2 to 4 with an export coverage body) at its
// log position: 0, ERR_CORRUPTION for a malformed frame, ERR_CONFIG for a version this build does not know.
// TODO: the export coverage body (versions 2 to 4) is adopted with the history-retention work; until then only its
// header is checked and the floor it names is raised.
LedgerStatus history_retention_apply_frame(LedgerEngine* engine, uint64_t position, const uint8_t* payload,
                                           uint32_t length);
// The seq the replicated export pipelines still need in the WAL (all ones for none), for WAL reclaim: the pipelines
// held, a second count kept for the gauges, the pipelines released for falling more than max_hold_batches behind
// current_batch_seq, the first released pipeline and the one holding the seq.
// TODO: the replicated export positions land with the history-retention work; until then no pipeline holds.
uint64_t history_retention_export_wal_hold(LedgerEngine* engine, uint64_t current_batch_seq, uint64_t max_hold_batches,
                                           uint32_t* out_held, uint32_t* out_second, uint32_t* out_released,
                                           uint64_t* out_first_released, uint64_t* out_holding);
// The history purge horizon: the history floor already in force (0 when none).
uint64_t history_retention_purge_horizon(LedgerEngine* engine);

// Boot: applies the export settings and persists the export-position registry. 0, or -1.
// TODO: the export-position registry lands with the history-retention work; until then there is nothing to set up.
int history_retention_init(LedgerEngine* engine);
// Snapshot load: adopts the snapshot's export coverage (length 0: an empty one). OK, or ERR_CORRUPTION when the
// section does not decode. TODO: the replicated coverage lands with the history-retention work; until then the
// body is taken as it is and nothing is kept.
LedgerStatus history_retention_coverage_adopt(LedgerEngine* engine, const uint8_t* bytes, uint32_t length);
