// The committed-frame apply's public interface: the apply bookkeeping every applying path shares (the mark-applied
// rule, the midstage pin's resolution, the per-frame and per-thread apply context) and the query-record emitter's
// start and shutdown.
// TODO: applying committed transfer, metadata and cluster-config frames lands with the apply work.
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"

struct LedgerEngine;

// The context of one frame, captured once and shared by every worker applying a record of it.
struct ApplyFrameEntry {
  int32_t above_watermark;  // 1 when the frame's seq was above the applied watermark at capture
  int32_t already_applied;  // engine_frame_already_applied: 1 applied, 0 not, negative = cannot tell
  uint64_t watermark;       // the applied watermark at capture
};

// The calling thread's apply context (part of its AdmissionThreadState, zero at thread start).
struct ApplyThreadContext {
  ApplyFrameEntry entry;
  int32_t depth;             // apply nesting depth
  int32_t parallel_worker;   // set while a parallel mirror worker runs: its owner marks the window applied
  int32_t midstage_refused;  // the transfer-frame apply refused a record over an unresolved local stage
};
ApplyThreadContext* engine_apply_thread_context(void);

// A local stage at seq finalized or was undone: when seq is the midstage pin, clears the pin (compare-and-swap,
// so a newer pin survives) and wakes the apply thread, counting the wake when a waiter was woken.
void engine_apply_midstage_resolved(LedgerEngine* engine, uint64_t seq);
// Marks seq applied: the contiguous watermark's fast step, else its out-of-order path, then the pin's resolution.
// Skipped entirely on a parallel mirror worker; the watermark step is skipped while g_apply_defer_note is set.
void engine_apply_mark_applied(LedgerEngine* engine, uint64_t seq);
// Fills entry; a null engine or seq 0 gives flags 0 and the engine's watermark (0 without engine).
void engine_apply_frame_entry_capture(LedgerEngine* engine, uint64_t seq, ApplyFrameEntry* entry);
// True for OK and OK_DUPLICATE: the drain counts the frame applied.
bool engine_drain_status_is_applied(LedgerStatus status);
// The calling thread's midstage-refused flag, read right after an apply answered ERR_WRONG_PHASE.
bool engine_replica_refused_midstage(void);

// Whether history holds the identity's record of that phase at seq: 1 present, 0 absent, -1 unknown (segments
// unreadable). TODO: boot's record-presence bitmap answers absent sequences at once when boot recovery lands.
int recovery_query_record_present(LedgerEngine* engine, uint64_t seq, uint8_t phase, int has_timestamp,
                                  const uint8_t* id);

// The query-record emitter: 0 when started (or nothing to start), non-zero otherwise; shutdown is safe unstarted.
int engine_query_emit_init(LedgerEngine* engine);
void engine_query_emit_shutdown(LedgerEngine* engine);
