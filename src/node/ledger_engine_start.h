// Engine start and phased shutdown: brings up everything the opened engine runs on its own (services and the
// engine's background threads) and stops it again in a fixed phase order before freeing what the open built.
// Invariant: every thread is stopped by setting its own stop flag and joining it; a thread handle is zero when the
// thread is not running; structures are freed only after every thread that uses them has been joined.
// Called by the daemon (start once after the open, shutdown once at the end); offline tools only shut down.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/ledger_engine_start.h"

struct LedgerEngine;

// The phase's name as logged ("checkpoint_warm", ...); "?" out of range.
const char* engine_shutdown_phase_name(uint32_t phase);

// 0 when everything that must run is running, -1 otherwise (the caller then calls ledger_shutdown). Only the first
// call on an engine starts anything; a later one is logged and refused (-1) and leaves the running engine as it is.
int ledger_start(LedgerEngine* engine);
// Stops whatever was started, in phase order, then frees everything the open built and closes the lock
// descriptor. A null engine is ignored; safe after a failed or partial start, after an open without start, and
// twice. The open's own refusal path unwinds through it too, so one routine frees the open's structures.
void ledger_shutdown(LedgerEngine* engine);
// The engine threads' sleep: ns in slices of at most 100 ms so a stop is noticed quickly; true after the whole
// time, false as soon as the stop flag is seen set.
bool engine_thread_sleep(const std::atomic<uint8_t>* stop, uint64_t ns);
// Starts the partition grower unless it runs (the open starts it, the start only when the open could not): 0
// running, -1 not (logged at ERROR, its stop flag set; growth then happens inline only when a sprig is full).
int engine_partition_grower_start(LedgerEngine* engine);
// Restarts the TTL reaper when it is not running: 0 running (or no engine, or the engine not running, when the
// start owns the reaper), -1 when the thread could not be made (its stop flag then set and its handle zero).
int ledger_reaper_ensure_running(LedgerEngine* engine);

// The OTLP wire form for otlp_protocol: 1 protobuf ("protobuf"/"proto", any case), 0 JSON (empty or "json");
// other text answers 0 after one WARN "otlp_protocol_unknown".
int engine_otlp_protocol_protobuf(const char* protocol);

// Test seams, unset by default.
// Observer of the lifecycle: called with kind 0 and each start step's name as it begins, kind 1 and each shutdown
// phase's name (the named phases and "begin", "services", "free_registries", "slow_report", "free_structures",
// "keys_and_lock").
typedef void (*EngineLifecycleObserver)(int kind, const char* name);
extern std::atomic<EngineLifecycleObserver> g_engine_lifecycle_observer;

// Threads the start creates; a set bit (1 << kind) in g_engine_thread_create_fail makes that creation fail (EAGAIN).
enum EngineThreadKind : uint32_t {
  ENGINE_THREAD_AUDIT_WATERMARK = 0,
  ENGINE_THREAD_EVENTS_MONITOR,
  ENGINE_THREAD_EVICTOR,
  ENGINE_THREAD_RECLAIM,
  ENGINE_THREAD_REAPER,
  ENGINE_THREAD_QREPAIR,
  ENGINE_THREAD_GROWER,
  ENGINE_THREAD_SEGWB,
};
extern std::atomic<uint32_t> g_engine_thread_create_fail;

// Start steps whose callee a test can make refuse, as if it had failed (0 = none).
enum EngineStartStep : int {
  ENGINE_START_STEP_CLUSTER = 3,
  ENGINE_START_STEP_AUTHN = 4,
  ENGINE_START_STEP_TRACER = 6,
  ENGINE_START_STEP_OTLP = 7,
  ENGINE_START_STEP_INGRESS_BATCHER = 15,
  ENGINE_START_STEP_QUERY_EMIT = 16,
};
extern std::atomic<int> g_engine_start_fail_step;
// How long the shutdown waits for the write calls still inside before it logs that it is waiting for them (and
// again after each further such period); 0 means ENGINE_SHUTDOWN_PHASE_BUDGET_NS.
extern std::atomic<uint64_t> g_engine_shutdown_writer_wait_log_ns;
