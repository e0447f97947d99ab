// Apply bookkeeping: the mark-applied rule every applying path uses, the midstage pin's resolution, and the
// per-frame and per-thread apply context.
// Invariant: the pin is cleared only by compare-and-swap against the seq the clearer holds, so a newer pin set
// meanwhile survives; the watermark is moved only through the engine's watermark entries.
// Called by the batch paths, the frame notes, the rejection publication and (later) the committed-frame apply.
#include "engine/ledger_engine_replica_apply.h"

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_endian.h"

void engine_apply_midstage_resolved(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  uint64_t pinned = seq;
  if (!engine->mid_stage_seq.compare_exchange_strong(pinned, 0)) return;
  if (cluster_call_apply_wake(engine->runtime.cluster) != 0) engine->midstage_wakes_total.fetch_add(1);
}

void engine_apply_mark_applied(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  // A parallel mirror worker's owner marks the window's frames applied afterwards, in frame order.
  if (engine_apply_thread_context()->parallel_worker != 0) return;
  if (g_apply_defer_note == 0) engine_note_frame_applied(engine, seq);
  // The pin is read after the watermark moved: a drain that pinned seq meanwhile sees the frame applied.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  engine_apply_midstage_resolved(engine, seq);
}

void engine_apply_frame_entry_capture(LedgerEngine* engine, uint64_t seq, ApplyFrameEntry* entry) {
  if (entry == nullptr) return;
  *entry = ApplyFrameEntry{};
  entry->watermark = engine != nullptr ? engine->applied.applied_seq.load() : 0;
  if (engine == nullptr || seq == 0) return;
  entry->above_watermark = seq > entry->watermark ? 1 : 0;
  uint32_t applied = engine_frame_already_applied(engine, seq);
  entry->already_applied = applied <= 1 ? int32_t(applied) : -1;
}

bool engine_drain_status_is_applied(LedgerStatus status) { return status < 2; }

bool engine_replica_refused_midstage(void) { return engine_apply_thread_context()->midstage_refused != 0; }
