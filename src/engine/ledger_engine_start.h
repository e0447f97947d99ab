// Engine start and phased shutdown: brings up everything the opened engine runs on its own (services and the
// engine's background threads) and stops it again in a fixed phase order before freeing what the open built.
// Invariant: every thread is stopped by setting its own stop flag and joining it; a thread handle is zero when the
// thread is not running; structures are freed only after every thread that uses them has been joined.
// Called by the daemon (start once after the open, shutdown once at the end); offline tools only shut down.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "security/ledger_audit.h"
#include "security/ledger_observability.h"

struct LedgerEngine;
struct ClusterState;

// The engine's thread handles, stop flags and start flags (part of the engine record; zero = nothing running).
struct EngineThreads {
  pthread_t audit_watermark{};
  pthread_t events_monitor{};
  pthread_t evictor{};  // "odb-evict"
  pthread_t reclaim{};  // "odb-reclaim"
  pthread_t reaper{};   // "odb-ttl"
  pthread_t qrepair{};  // "odb-qrepair"
  pthread_t grower{};   // "odb-idx-grow"
  pthread_t segwb{};    // "odb-segwb"

  std::atomic<uint8_t> audit_watermark_stop{0};
  std::atomic<uint8_t> events_monitor_stop{0};
  std::atomic<uint8_t> evictor_stop{0};
  std::atomic<uint8_t> reclaim_stop{0};
  std::atomic<uint8_t> reaper_stop{0};
  std::atomic<uint8_t> qrepair_stop{0};
  std::atomic<uint8_t> grower_stop{0};
  std::atomic<uint8_t> segwb_stop{0};

  uint8_t audit_watermark_started = 0;
  uint8_t events_monitor_started = 0;
  uint8_t segwb_started = 0;
  uint8_t otlp_started = 0;
  uint8_t watchdog_started = 0;
  // Set by the first ledger_start: a second start on the same engine is refused and starts nothing.
  std::atomic<uint8_t> start_called{0};
  // Set once the TTL reaper is up, cleared at shutdown; the metadata-frame apply reads it.
  std::atomic<uint8_t> running{0};
  // Serialises the reaper's handle between start, shutdown and ledger_reaper_ensure_running (the apply's thread).
  std::mutex reaper_mutex;
};

// Named shutdown phases, in the order they run; each is timed against ENGINE_SHUTDOWN_PHASE_BUDGET_NS.
enum EngineShutdownPhase : uint32_t {
  SHUTDOWN_PHASE_CHECKPOINT_WARM = 0,
  SHUTDOWN_PHASE_IDEM_CENSUS,
  SHUTDOWN_PHASE_QUERY_EMIT,
  SHUTDOWN_PHASE_SEGMENT_WRITEBACK,
  SHUTDOWN_PHASE_INGRESS_BATCHER,
  SHUTDOWN_PHASE_QUERY_REPAIR,
  SHUTDOWN_PHASE_HISTORY_RETENTION,
  SHUTDOWN_PHASE_PARTITION_GROWER,
  SHUTDOWN_PHASE_DEDUP_EVICTOR,
  SHUTDOWN_PHASE_TTL_REAPER,
  SHUTDOWN_PHASE_INDEX_BUILDER,
  SHUTDOWN_PHASE_HB_COMMIT,
  SHUTDOWN_PHASE_CLUSTER_THREADS,
  SHUTDOWN_PHASE_WAL,
  SHUTDOWN_PHASE_DEDUP_STORE_CLOSE,
  SHUTDOWN_PHASE_COUNT,
};
constexpr uint64_t ENGINE_SHUTDOWN_PHASE_BUDGET_NS = 5000000000ULL;
// The phase's name as logged ("checkpoint_warm", ...); "?" out of range.
const char* engine_shutdown_phase_name(uint32_t phase);

constexpr size_t ENGINE_RUNTIME_PATH_MAX = 1100;
constexpr uint32_t ENGINE_TRACER_SPAN_SLOTS = 2048;
constexpr uint64_t ENGINE_QREPAIR_STACK_BYTES = 8ULL << 20;

// The services the start brings up and the shutdown's figures (part of the engine record; zero = nothing up).
struct EngineRuntime {
  AuditLog audit_log{};
  uint8_t audit_watermark_key[AUDIT_WATERMARK_KEY_BYTES] = {};  // wiped at shutdown; never logged
  char audit_watermark_path[ENGINE_RUNTIME_PATH_MAX] = {};
  uint64_t audit_watermark_interval_ns = 0;
  uint8_t authn_ready = 0;
  LedgerTracer tracer{};
  OtlpExporter otlp{};
  uint8_t events_open = 0;
  // TODO: built by the open once the cluster state lands; null is a single node.
  ClusterState* cluster = nullptr;
  // Durations of the last shutdown's named phases, its total and the sum of the timed phases.
  uint64_t shutdown_phase_ns[SHUTDOWN_PHASE_COUNT] = {};
  uint64_t shutdown_total_ns = 0;
  uint64_t shutdown_timed_ns = 0;
};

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
  ENGINE_START_STEP_INGRESS_BATCHER = 15,
  ENGINE_START_STEP_QUERY_EMIT = 16,
};
extern std::atomic<int> g_engine_start_fail_step;
// How long the shutdown waits for the write calls still inside before it logs that it is waiting for them (and
// again after each further such period); 0 means ENGINE_SHUTDOWN_PHASE_BUDGET_NS.
extern std::atomic<uint64_t> g_engine_shutdown_writer_wait_log_ns;
