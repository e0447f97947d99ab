// Private to the index builder: the "odb-icold" cold writer (its queue, staging batch and byte budget), the
// indexer's spill step and the spill write of a batch into the three cold tiers.
// Invariant: the builder's mutex and the writer's mutex are never held together; durable_through is raised only
// past batches whose references were written (or given up) in the cold tier.
// Callers: ledger_index_builder.cpp (init, start, stop, free, the indexer loop and its shutdown).
#pragma once

#include <stdint.h>

#include <atomic>

#include "query/ledger_index_builder.h"

// Raises a monotonic figure to v (nothing when it is already there).
inline void index_builder_raise(std::atomic<uint64_t>& figure, uint64_t v) {
  uint64_t current = figure.load();
  while (v > current && !figure.compare_exchange_weak(current, v)) {
  }
}

// 1 once the builder's stop was requested (read under the builder's mutex).
int index_builder_stopping(IndexBuilder* builder);

// Allocates the writer state (null on allocation failure) and frees it with every queued and staged batch.
IndexColdWriter* index_cold_writer_create(IndexBuilder* builder);
void index_cold_writer_destroy(IndexColdWriter* writer);
// Starts "odb-icold" when the writer exists and is not running: 0, or -1 when the thread could not start.
int index_cold_writer_start(IndexBuilder* builder);
// Stops and joins "odb-icold" (its queue is empty by then when the indexer stopped first).
void index_cold_writer_stop(IndexBuilder* builder);
int index_cold_writer_running(const IndexBuilder* builder);

// The indexer's spill step after filing events through intake position `through`.
void index_cold_spill_step(IndexBuilder* builder, uint64_t through);
// 1 when a staging batch waits for a hand-off.
int index_cold_staged(IndexBuilder* builder);
// Hands the staging batch to the writer's queue (forced: even while the writer is busy).
void index_cold_handoff(IndexBuilder* builder, int forced);
// Waits until the writer's queue is empty (nothing when no writer runs).
void index_cold_wait_queue_empty(IndexBuilder* builder);
