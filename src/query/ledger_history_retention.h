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
int history_retention_start(LedgerEngine* engine);
void history_retention_stop(LedgerEngine* engine);
// Asks the purge thread for a pass now (the segment table or the disk ran short); returns at once.
void history_retention_kick(LedgerEngine* engine);

// Applies one committed history-purge frame (version 1 header only; 2 to 4 with an export coverage body) at its
// log position: 0, ERR_CORRUPTION for a malformed frame, ERR_CONFIG when refused (feature off, several lanes).
LedgerStatus history_retention_apply_frame(LedgerEngine* engine, uint64_t position, const uint8_t* payload,
                                           uint32_t length);
// The seq the leased export pipelines still need in the WAL (all ones for none), for WAL reclaim and full-sync
// finish: the leased count, the pipelines released for trailing committed_seq by more than max_distance, how many
// of them are newly released (the first such id), and the pipeline holding the cap. Records the released set.
uint64_t history_retention_export_wal_hold(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance,
                                           uint32_t* out_leased, uint32_t* out_released, uint32_t* out_newly_released,
                                           uint64_t* out_first_newly_released, uint64_t* out_holding);
// The history purge horizon: the history floor already in force (0 when none).
uint64_t history_retention_purge_horizon(LedgerEngine* engine);
// Why this node's configuration cannot run history-purge (several WAL lanes, no hash chain), or null when it can;
// the leader checks it before activating the feature.
const char* engine_history_purge_activation_refusal(LedgerEngine* engine);

// Boot: applies the export settings and persists the export-position registry. 0, or -1.
// TODO: the export-position registry lands with the history-retention work; until then there is nothing to set up.
int history_retention_init(LedgerEngine* engine);
// Snapshot load: replaces the replicated coverage with the snapshot's (length 0: an empty one) and clears the
// pending drops. OK, or ERR_CORRUPTION when the section does not decode (the previous coverage stays).
LedgerStatus history_retention_coverage_adopt(LedgerEngine* engine, const uint8_t* bytes, uint32_t length);

// ---------------------------------------------------------------------------------------------------------------
// Export pipelines, groups, owners and auto-forget (the export-position registry's entry points).
struct ExportGroupStatsRow;

// First 8 bytes (little-endian) of SHA3-256 of the principal name; 1 when that is 0; 0 for an empty or null name.
uint64_t history_retention_owner_hash(const char* name);
// 0 accepted, -1 refused (the pipeline is bound to another principal). The plain form may bind.
int history_retention_owner_check(LedgerEngine* engine, uint64_t pipeline, const char* principal);
int history_retention_owner_check_ex(LedgerEngine* engine, uint64_t pipeline, const char* principal, int may_bind);
// 1 refused (out_code 64..68, 71..73, 75), -1 the pipeline is bound to another principal, 0 admitted (out_code the
// group's state, 9 with a corrupt registry; the group's generation and member count echoed).
int history_retention_group_admit(LedgerEngine* engine, uint64_t pipeline, uint64_t group, uint32_t member_index,
                                  uint32_t member_count, uint32_t plan_epoch, uint64_t resume_seq,
                                  const char* principal, uint32_t* out_code, uint32_t* out_members_seen,
                                  uint32_t* out_generation, uint32_t* out_member_count);
// 1 when a plain page must be refused (out_code 69 or 70), else 0.
int history_retention_group_check_plain(LedgerEngine* engine, uint64_t pipeline, int ignored, uint32_t* out_code);
// 1 when the pipeline's WAL hold (or its group's) is released.
int history_retention_group_hold_released(LedgerEngine* engine, uint64_t pipeline);
// Records what a page served: 0.
int history_retention_note_served(LedgerEngine* engine, uint64_t pipeline, uint64_t served_through);
// Records a durable ack: 0, or -1 when the registry could not be persisted (the change stays in memory).
int history_retention_note_durable_ack(LedgerEngine* engine, uint64_t pipeline, uint64_t position, int exclusive_marker,
                                       int partitioned);
// A fetch with a read position: 0, -1, or 3 when a tombstoned pipeline resumes below its forget point.
int history_retention_note_fetch(LedgerEngine* engine, uint64_t pipeline, uint64_t position);
// The forget point F of a pipeline auto-forgotten for good, else 0.
uint64_t history_retention_tombstone_point(LedgerEngine* engine, uint64_t pipeline);
// 1 (with F) when a page resuming after resume_seq must be answered ERR_EXPORT_RANGE_RECLAIMED.
int history_retention_tombstone_refuses(LedgerEngine* engine, uint64_t pipeline, uint64_t resume_seq,
                                        uint64_t* out_forget_point);
// One row per registry group (for the metrics snapshot): the rows filled.
uint32_t history_retention_group_stats(LedgerEngine* engine, ExportGroupStatsRow* rows, uint32_t max_rows);

// What the purge passes and the export registry last decided and have counted, as the metrics snapshot prints
// them; all zero while retention never initialised. Seqs are log positions, ages whole seconds.
struct HistoryRetentionFigures {
  uint64_t purge_passes, purge_errors, purge_blocked, purge_blocked_reason, purge_activation_stalled;
  uint64_t purge_age_cutoff_seq, purge_backlog_seq, purge_hold_floor_seq, oldest_retained_age_seconds;
  uint64_t physical_lag_segments, physical_lag_bytes, physical_blocked_reason, physical_stranded_segment_id;
  uint64_t export_floor_seq, export_pipelines, export_unacked_pipelines, export_unacked_leader_pipelines;
  uint64_t export_uncovered_from_seq, export_shared_keys;
  uint64_t auto_forgotten_total, auto_forget_withdrawn_total, auto_forget_retracted_total, tombstone_reseeds_total;
  uint64_t dropped_pending, tombstoned, auto_forget_waived_through_seq, tombstone_refused_total;
  uint64_t export_groups_stalled, export_group_generation_changes_total;
};
void history_retention_figures(LedgerEngine* engine, HistoryRetentionFigures* out);

// ---------------------------------------------------------------------------------------------------------------
// Export coverage, purge decisions and the purge thread.

// The names of the history purge block reasons ("unknown" for any other value).
const char* history_purge_reason_name(uint32_t reason);
// The export floor from the current history floor (0 when retention never initialised); the pipelines counted.
uint64_t history_retention_export_floor(LedgerEngine* engine, uint32_t* out_pipelines);
// One purge pass on the calling thread (time override in seconds, 0 = now): segments removed, or -1 when the purge
// manifest could not be written or initialisation failed; 0 with retention off.
int history_retention_run_pass(LedgerEngine* engine, uint64_t time_override_s);
// The replicated coverage as a snapshot "HCOV" body: its length, 0 when empty or it does not fit.
uint32_t history_retention_coverage_encode(LedgerEngine* engine, uint8_t* buffer, uint32_t capacity);
// Copies of the replicated coverage: entries copied (88 bytes each; with companions, 16 bytes each).
uint32_t history_retention_coverage_copy(LedgerEngine* engine, uint8_t* entries, uint32_t max_entries, uint8_t* groups,
                                         uint32_t max_groups, uint32_t* out_group_count);
uint32_t history_retention_coverage_copy_ex(LedgerEngine* engine, uint8_t* entries, uint8_t* companions,
                                            uint32_t max_entries, uint8_t* groups, uint32_t max_groups,
                                            uint32_t* out_group_count);
// Commits a coverage-only purge frame when the coverage changed: 1 committed, 0 nothing to do or not allowed,
// -1 commit failed.
int history_retention_replicate_coverage(LedgerEngine* engine, int force);
// Highest seq this node may serve to the pipeline: -1 unlimited, 0 no bound established.
int64_t history_retention_serve_limit(LedgerEngine* engine, uint64_t pipeline_id);
// The WAL cap without outputs or side effects (all ones for none).
uint64_t history_retention_export_wal_hold_peek(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance);
// Sets the renewer-active flag (serve bounds and the export WAL hold are in force only while it is set).
void history_retention_coverage_renewer(LedgerEngine* engine, int on);
