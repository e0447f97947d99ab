// The parts of the engine record that start and shutdown run on: thread handles, stop flags, the services' state
// and the shutdown's named phases. The start and shutdown themselves are node's (node/ledger_engine_start.h).
// Invariant: a thread handle is zero when the thread is not running; zero state means nothing is up.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "security/ledger_audit.h"
#include "security/ledger_events.h"
#include "security/ledger_otlp.h"
#include "security/ledger_trace.h"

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
  // Restarts the TTL reaper when it is not running (ledger_reaper_ensure_running); the metadata-frame apply calls
  // it on a history-purge activation. Installed by node at attach; null: a record without node's threads.
  int (*reaper_ensure_running)(LedgerEngine* engine) = nullptr;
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

constexpr size_t ENGINE_RUNTIME_PATH_MAX = 1100;
constexpr uint32_t ENGINE_TRACER_SPAN_SLOTS = 2048;
constexpr uint64_t ENGINE_QREPAIR_STACK_BYTES = 8ULL << 20;

// The services the start brings up and the shutdown's figures (part of the engine record; zero = nothing up).
struct EngineRuntime {
  AuditLogState audit_log{};
  uint8_t audit_watermark_key[AUDIT_WATERMARK_KEY_BYTES] = {};  // wiped at shutdown; never logged
  char audit_watermark_path[ENGINE_RUNTIME_PATH_MAX] = {};
  uint64_t audit_watermark_interval_ns = 0;
  uint8_t authn_ready = 0;
  // Authentication back ends, each created by its init when configured and freed by its shutdown; null when off.
  struct APIKeyState* api_keys = nullptr;
  struct JwtState* jwt = nullptr;
  TracerState tracer{};
  OtlpExporterState otlp{};
  uint8_t events_open = 0;
  struct EventsState* events = nullptr;  // the event log, attached by its open and detached by its close
  // Built by the open for every engine (a node without peers too), freed by the shutdown; null before and after.
  ClusterState* cluster = nullptr;
  // Durations of the last shutdown's named phases, its total and the sum of the timed phases.
  uint64_t shutdown_phase_ns[SHUTDOWN_PHASE_COUNT] = {};
  uint64_t shutdown_total_ns = 0;
  uint64_t shutdown_timed_ns = 0;
};
