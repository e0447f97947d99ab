// History retention's units share these internals: the lazy registry load, the deciding-node test, the
// auto-forget evaluation and the export floor. Invariant: "_locked" functions run with the retention mutex held.
// Callers: the history retention units of this folder only.
#pragma once

#include <stdint.h>

#include "query/ledger_history_retention_state.h"

struct LedgerEngine;

// ---------------------------------------------------------------------------------------------------------------
// Registry, pipelines and auto-forget.
struct ExportPinRegistry;
struct HistoryRetention;

// The clocks one registry step reads (the registry's test clock replaces all three when set).
struct HrClock {
  uint64_t cluster_ms;  // ledger_now_ms: the monotonic cluster clock, for ages and spacing
  uint64_t wall_ms;     // ledger_wall_now_ms: compared with wall times that are stored or replicated
  uint64_t hlc_ms;      // the HLC's physical milliseconds
};
HrClock hr_clock(LedgerEngine* engine);

// Registry file images (pure codecs; the loader and persist use them, tests too).
// Decode: 0 with reg filled (dirty set for versions 1..6, *out_version), -1 for a malformed image.
int hr_pins_decode(const uint8_t* bytes, uint32_t length, ExportPinRegistry* reg, uint32_t* out_version);
// Encode: the image length (8616 for version 7, 9640 for version 8); out holds at least 9640 bytes.
uint32_t hr_pins_encode(const ExportPinRegistry* reg, uint8_t* out);
// One group entry in its 48-byte layout (the coverage carries groups in it).
struct ExportGroupEntry;
void hr_group_encode(const ExportGroupEntry& group, uint8_t* out);
ExportGroupEntry hr_group_decode(const uint8_t* bytes);
// Paths of the two files in the segments directory ("" without one): 0, or -1 when they do not fit.
int hr_registry_path(LedgerEngine* engine, const char* name, char* out, uint32_t capacity);

// The registry steps; see each for its failure value. All run with the retention mutex held.
void hr_pins_load_file_locked(LedgerEngine* engine);
void hr_readto_merge_locked(LedgerEngine* engine);
int hr_pins_persist_locked(LedgerEngine* engine);  // 0, or -1 with errno
// The persist with its failure report: sets the dirty flag and logs "history_export_pins_persist_failed" naming what
// stays in memory only (the pipeline's entry when pipeline is non-zero, else `held`, else nothing). 0, or -1 with
// errno kept.
int hr_pins_persist_logged_locked(LedgerEngine* engine, uint64_t pipeline, const char* held);
void hr_readto_write_locked(LedgerEngine* engine);
void hr_readto_close_locked(LedgerEngine* engine);  // stop: closes without a sync
int hr_pin_find_or_add_locked(LedgerEngine* engine, uint64_t pipeline, uint64_t renewed_ms, uint64_t first_seen,
                              uint32_t flags, int* out_slot);
void hr_adopt_waiver_locked(LedgerEngine* engine);
// The lazy-load step every registry reader runs first: load, merge the readto file, stamp last-seen times.
void hr_lazy_load_locked(LedgerEngine* engine);
// Boot (history_retention_init): the operator forget list and the declared pipelines, under the retention mutex.
void hr_apply_forget_list_locked(LedgerEngine* engine, const char* list);
void hr_apply_expected_locked(LedgerEngine* engine, const char* list);
// Forgets slot (operator, pin expiry): forget record, owner, credit and ack time and the shared flag cleared.
void hr_pin_forget_slot_locked(LedgerEngine* engine, int slot);

// Pipelines and owners.
int hr_note_renewal(LedgerEngine* engine, uint64_t pipeline, int has_position, uint64_t position);
int hr_on_renew(LedgerEngine* engine, uint64_t pipeline, uint64_t position);
uint64_t hr_trusted_owner_locked(LedgerEngine* engine, uint64_t pipeline);
int hr_may_bind(LedgerEngine* engine);  // single node, or a leader whose registry term is the current term

// Auto-forget.
void hr_af_eval_locked(LedgerEngine* engine);
void hr_af_eval_at_locked(LedgerEngine* engine, const HrClock& now);
void hr_af_advance_locked(LedgerEngine* engine);
void hr_af_promote(LedgerEngine* engine);
int hr_af_reseed_locked(LedgerEngine* engine, int slot, uint64_t resume_seq);
void hr_af_gauges_locked(LedgerEngine* engine);

// ---------------------------------------------------------------------------------------------------------------
// Coverage, decisions and the purge pass.

// Coverage body codec. Decode: 0, or -1 when the body breaks any rule of the form (form COVERAGE_FORM_ANY accepts
// each of the three). Body: encodes in the smallest form that holds it; the length, 0 when it does not fit, and the
// form (the frame version) in out_form.
int hr_coverage_decode(const uint8_t* body, uint32_t length, uint32_t form, ExportCoverage* out);
uint32_t hr_coverage_body(const ExportCoverage* coverage, uint8_t* out, uint32_t capacity, uint32_t* out_form);
// The coverage spin flag (atomic exchange, yielding while taken).
void hr_spin_lock(ExportCoverageState* coverage);
void hr_spin_unlock(ExportCoverageState* coverage);
// The leader's frame: the header in front of the coverage built from its registry; its length, 0 on failure;
// out_same (optional) says whether the coverage equals the replicated one. Takes the retention mutex.
uint32_t hr_coverage_payload(LedgerEngine* engine, const HistoryPurgeFrameHeader* header, uint8_t* out,
                             uint32_t capacity, int* out_same);
// Reseeding after the lazy load (retention mutex held): a no-op on a single node besides noting the term.
void hr_maybe_reseed_locked(LedgerEngine* engine);
// The registry rebuilt from the replicated coverage for a leader of term (retention mutex held).
void hr_reseed_locked(LedgerEngine* engine, uint64_t term);
// The engine's cluster (null for a single node).
struct ClusterState;
ClusterState* hr_cluster(LedgerEngine* engine);
// True when this node decides purge cut-offs (a single node; a leader whose registry reflects its term).
bool hr_deciding(LedgerEngine* engine);
// The WAL cap from the replicated entries with a live lease; record != 0 stores the released set.
uint64_t hr_export_wal_hold(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance, int record,
                            uint32_t* out_leased, uint32_t* out_released, uint32_t* out_newly_released,
                            uint64_t* out_first_newly_released, uint64_t* out_holding);
// One purge decision, including the commit (pass mutex held, retention mutex not held).
void hr_decide(LedgerEngine* engine, uint64_t time_override_s, HistoryPurgeDecision* out);
// The export floor (retention mutex held); term 0 outside a cluster; full turns on the group runtime records.
uint64_t hr_export_floor_pins_locked(LedgerEngine* engine, uint64_t term, uint64_t history_floor,
                                     uint32_t* out_pipelines, uint32_t* out_never_acked,
                                     uint32_t* out_not_acked_this_term, uint64_t* out_example_id, int* out_skip,
                                     uint64_t* out_uncovered_from, int full, uint64_t* out_group_id);
