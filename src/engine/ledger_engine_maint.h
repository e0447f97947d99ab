// The engine's maintenance threads: the dedup evictor ("odb-evict"), the TTL reaper ("odb-ttl") and the query
// repair thread ("odb-qrepair"), with the floor sweep, the headroom estimator and the stale-pending report.
// Invariant: each thread notices its stop flag (EngineThreads) within 100 ms; hot-ring slots change only under
// their spin byte, partition entries only under the partition lock.
// Started and joined by engine start/shutdown; the floor sweep is also called by boot and checkpoint code.
#pragma once

#include <stdint.h>

#include <atomic>

struct LedgerEngine;

// Counters and gauges of the maintenance threads (part of the engine record; read into the engine metrics).
// TODO: filled by the maintenance-thread work.
struct EngineMaintState {
  std::atomic<uint64_t> placeholder{0};
};

// Thread bodies; each takes the engine.
void* dedup_evictor_thread_fn(void* engine);
void* ttl_reaper_thread_fn(void* engine);
void* query_repair_thread_fn(void* engine);
