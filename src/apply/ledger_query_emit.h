// The query-record emitter: walks the committed log in commit order and writes one history record per transfer
// step through the query append path, with balance-after values from its own balance shadow.
// Invariant: the emit cursor passes a frame only once every record of that frame was appended (or its loss
// revoked the emit certificate); a frame that cannot be walked whole (shadow or duplicate table cannot grow,
// segment table full) is held, never partly emitted.
// Called by engine start/shutdown, its own thread, and every reader that needs history up to a point.
#pragma once

#include <stdint.h>

struct LedgerEngine;
struct EngineMetrics;

// Start and stop (engine_query_emit_init / _shutdown are declared with the apply interface).
// Writes records for every frame up to the current batch seq (or seq); returns when done.
void engine_query_emit_drain(LedgerEngine* engine);
void engine_query_emit_drain_through(LedgerEngine* engine, uint64_t seq);
// Walks at most frames frames, yielding to unbounded drainers; the frames walked.
uint64_t engine_query_emit_drain_bounded(LedgerEngine* engine, uint64_t frames);
// 1 while the emitter is active.
int engine_query_emit_active(const LedgerEngine* engine);
// The global emit cursor (0 when inactive), read under the drain mutex: every record of every frame at or below it
// is appended, on one lane or several.
uint64_t engine_query_emit_cursor(LedgerEngine* engine);
// For WAL reclaim, under the drain mutex (as an unbounded drainer): the global emit cursor and each lane's cursor
// (16 entries; on a single-lane log lane 0's is the emit cursor, lanes past the walked ones 0). The number of lanes
// the emitter walks, or 0 when it is inactive (nothing filled).
uint32_t engine_query_emit_cursors(LedgerEngine* engine, uint64_t* out_global, uint64_t lane_cursors[16]);
// The seq of the frame the drain holds for lack of room (0 when moving).
uint64_t engine_query_emit_stalled_seq(const LedgerEngine* engine);
// Re-bases the emitter after a snapshot install.
void engine_query_emit_reseed_at_install(LedgerEngine* engine, uint64_t label_seq, const uint64_t* lane_cursors,
                                         uint32_t lane_count);
void engine_query_emit_set_install_active(LedgerEngine* engine, int active);
// The emitter's counters into the metrics record.
void engine_query_emit_get_metrics(LedgerEngine* engine, EngineMetrics* out);
// The drain lock's figures (all 0 without an emitter): the longest wait for the lock, the drains that yielded it
// to an unbounded waiter, and the longest hold of it (ns).
void engine_query_emit_lock_figures(LedgerEngine* engine, uint64_t* lock_wait_ns_max, uint64_t* drain_yields,
                                    uint64_t* lock_hold_ns_max);
// Current shadow size in slots (0 when inactive).
uint32_t engine_query_emit_shadow_slots(LedgerEngine* engine);

// Test seams: the next N shadow growths / duplicate-table growths fail as an allocation would.
void query_emit_test_fail_shadow_growths(uint32_t n);
void query_emit_test_fail_dup_growths(uint32_t n);
// Test seam: the shadow size the next start uses (0: from max_accounts).
void query_emit_test_shadow_slots(uint32_t slots);
// Test seams of the writer pipe: the next n writer starts fail; a held writer takes no buffer until released; the
// buffers handed over and not yet written; 1 while the writer thread runs.
void query_emit_test_fail_writer_starts(uint32_t n);
void query_emit_test_hold_writer(int hold);
uint64_t query_emit_test_pipe_outstanding(LedgerEngine* engine);
int query_emit_test_writer_running(LedgerEngine* engine);
// Test seam: called on the starting or stopping thread once the emitter's share of history is fixed, before it
// drains anything (stopping 0: it has just started; 1: it has stopped owning and its last drain is next).
typedef void (*QueryEmitHandOverFn)(LedgerEngine* engine, int stopping, void* ctx);
void query_emit_test_set_hand_over_hook(QueryEmitHandOverFn hook, void* ctx);
