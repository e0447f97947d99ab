// Engine start (ledger_start, a table of named steps with their undo), the phased shutdown (ledger_shutdown), the TTL
// reaper restart and the periodic threads: WAL reclaim, partition grower, segment write-back, events, audit watermark.
// Invariant: each stop flag is cleared right before its thread is created and set before the join; every stop is
// guarded by its handle or started flag, so the shutdown is safe after any prefix of the start, after an open
// without start, after a refused open (the open unwinds through it) and twice; nothing is stopped or freed while a
// caller's write call is inside the engine, nor freed before every thread that can reach it is joined. No thread
// sleeps more than 100 ms between looks at its stop flag.
// Called by the daemon and the offline tools; ledger_reaper_ensure_running by the metadata-frame apply.
#include "node/ledger_engine_start.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "checkpoint/ledger_ckpt_runtime.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/ledger_ingress_batcher.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "node/ledger_engine_maint.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_steps.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_engine_query.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_state.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_recovery_bits.h"
#include "security/ledger_authn.h"
#include "security/ledger_http_client.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal.h"

std::atomic<EngineLifecycleObserver> g_engine_lifecycle_observer{nullptr};
std::atomic<uint32_t> g_engine_thread_create_fail{0};
std::atomic<int> g_engine_start_fail_step{0};
std::atomic<uint64_t> g_engine_shutdown_writer_wait_log_ns{0};

namespace {

constexpr const char* COMPONENT = "engine";
constexpr uint64_t NS_PER_MS = 1000000ULL;
constexpr uint64_t SLEEP_SLICE_NS = 100 * NS_PER_MS;
constexpr uint64_t RECLAIM_PERIOD_NS = 250 * NS_PER_MS;
constexpr uint64_t GROWER_PERIOD_NS = 20 * NS_PER_MS;
constexpr uint64_t SEGWB_PERIOD_NS = 10 * NS_PER_MS;
constexpr uint64_t EVENTS_MONITOR_PERIOD_NS = 100 * NS_PER_MS;
constexpr uint32_t WATCHDOG_CHECK_MS = 1000;
constexpr uint32_t WATCHDOG_THRESHOLD_MS = 30000;
constexpr size_t REASON_BYTES = 256;
constexpr size_t ROLE_TEXT_MAX = 32;

const char* const PHASE_NAMES[SHUTDOWN_PHASE_COUNT] = {
    "checkpoint_warm", "idem_census",  "query_emit",        "segment_writeback",
    "ingress_batcher", "query_repair", "history_retention", "partition_grower",
    "dedup_evictor",   "ttl_reaper",   "index_builder",     "hb_commit",
    "cluster_threads", "wal",          "dedup_store_close",
};
static_assert(sizeof(PHASE_NAMES) / sizeof(PHASE_NAMES[0]) == SHUTDOWN_PHASE_COUNT);

void notify(int kind, const char* name) {
  EngineLifecycleObserver observer = g_engine_lifecycle_observer.load(std::memory_order_acquire);
  if (observer != nullptr) observer(kind, name);
}

bool inject(int step) { return g_engine_start_fail_step.load(std::memory_order_relaxed) == step; }

bool has_handle(const pthread_t& handle) { return !pthread_equal(handle, pthread_t{}); }

// 0 with the thread running and its handle set, or an errno value with the handle zero.
int create_thread(EngineThreadKind kind, pthread_t* handle, const pthread_attr_t* attr, void* (*body)(void*),
                  void* arg) {
  *handle = pthread_t{};
  if (g_engine_thread_create_fail.load(std::memory_order_relaxed) & (1u << kind)) return EAGAIN;
  pthread_t made{};
  int rc = pthread_create(&made, attr, body, arg);
  if (rc == 0) *handle = made;
  return rc;
}

// Sets the stop flag, joins the thread when it runs, zeroes the handle.
void stop_join(std::atomic<uint8_t>* stop, pthread_t* handle) {
  stop->store(1, std::memory_order_release);
  if (has_handle(*handle)) {
    pthread_join(*handle, nullptr);
    *handle = pthread_t{};
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The small periodic threads.

void* wal_reclaim_thread_fn(void* arg) {
  pthread_setname_np(pthread_self(), "odb-reclaim");
  auto* engine = static_cast<LedgerEngine*>(arg);
  while (engine->threads.reclaim_stop.load(std::memory_order_acquire) == 0) {
    engine_wal_reclaim_step(engine);
    ledger_io_prev_drop_flush_install();
    engine_thread_sleep(&engine->threads.reclaim_stop, RECLAIM_PERIOD_NS);
  }
  return nullptr;
}

void* partition_grower_thread_fn(void* arg) {
  pthread_setname_np(pthread_self(), "odb-idx-grow");
  auto* engine = static_cast<LedgerEngine*>(arg);
  while (engine->threads.grower_stop.load(std::memory_order_acquire) == 0) {
    partition_index_grow_pending(&engine->partition_index);
    engine_thread_sleep(&engine->threads.grower_stop, GROWER_PERIOD_NS);
  }
  return nullptr;
}

void* segment_writeback_thread_fn(void* arg) {
  pthread_setname_np(pthread_self(), "odb-segwb");
  auto* engine = static_cast<LedgerEngine*>(arg);
  while (engine->threads.segwb_stop.load(std::memory_order_acquire) == 0) {
    segment_dir_writeback_completed(engine->segments);
    engine_thread_sleep(&engine->threads.segwb_stop, SEGWB_PERIOD_NS);
  }
  return nullptr;
}

void* events_monitor_thread_fn(void* arg) {
  auto* engine = static_cast<LedgerEngine*>(arg);
  char last[ROLE_TEXT_MAX];
  snprintf(last, sizeof(last), "%s", cluster_self_role_name(engine->runtime.cluster));
  LogField observed[1] = {{"role", LOG_FIELD_STRING, {.str = last}}};
  ledger_events_emit(engine, "cluster", "role_observed", observed, 1, "engine startup observed role=%s", last);
  while (engine->threads.events_monitor_stop.load(std::memory_order_acquire) == 0) {
    engine_thread_sleep(&engine->threads.events_monitor_stop, EVENTS_MONITOR_PERIOD_NS);
    if (engine->threads.events_monitor_stop.load(std::memory_order_acquire) != 0) break;
    char now[ROLE_TEXT_MAX];
    snprintf(now, sizeof(now), "%s", cluster_self_role_name(engine->runtime.cluster));
    if (strcmp(now, last) == 0) continue;
    LogField changed[2] = {{"from", LOG_FIELD_STRING, {.str = last}}, {"to", LOG_FIELD_STRING, {.str = now}}};
    ledger_events_emit(engine, "cluster", "role_changed", changed, 2, "raft role changed %s -> %s", last, now);
    memcpy(last, now, sizeof(last));
  }
  return nullptr;
}

void* audit_watermark_thread_fn(void* arg) {
  auto* engine = static_cast<LedgerEngine*>(arg);
  EngineRuntime* rt = &engine->runtime;
  uint64_t interval = rt->audit_watermark_interval_ns;
  if (interval == 0) return nullptr;
  const std::atomic<uint8_t>& stop = engine->threads.audit_watermark_stop;
  uint64_t deadline = ledger_mono_ns() + interval;
  while (stop.load(std::memory_order_acquire) == 0) {
    uint64_t now = ledger_mono_ns();
    if (now < deadline) {
      engine_thread_sleep(&stop, deadline - now);
      continue;
    }
    uint64_t seq = 0;
    uint8_t hash[AUDIT_HEAD_HASH_BYTES] = {};
    if (audit_log_chain_head(&rt->audit_log, &seq, hash) == 0) {
      char reason[REASON_BYTES] = {};
      if (audit_watermark_append(rt->audit_watermark_path, engine->config.audit_watermark_anchor_path,
                                 engine->config.node_id, seq, hash, rt->audit_watermark_key, reason,
                                 sizeof(reason)) != 0) {
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "audit_watermark_failed", "[engine] watermark append failed: %s",
                           reason);
      }
    }
    deadline = ledger_mono_ns() + interval;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Start helpers and undo steps.

void stop_audit_watermark(LedgerEngine* engine) {
  EngineThreads* t = &engine->threads;
  if (t->audit_watermark_started) {
    stop_join(&t->audit_watermark_stop, &t->audit_watermark);
    t->audit_watermark_started = 0;
  }
}

// Closes the audit log; its watermark thread goes first so it never reads a closing log.
void close_audit(LedgerEngine* engine) {
  stop_audit_watermark(engine);
  audit_log_close(&engine->runtime.audit_log);
  ledger_secure_zero(engine->runtime.audit_watermark_key, sizeof(engine->runtime.audit_watermark_key));
}

void shutdown_authn(LedgerEngine* engine) {
  if (engine->runtime.authn_ready) {
    ledger_authn_shutdown(engine);
    engine->runtime.authn_ready = 0;
  }
}

void stop_otlp(LedgerEngine* engine) {
  if (engine->threads.otlp_started) {
    ledger_otlp_stop(&engine->runtime.otlp);
    engine->threads.otlp_started = 0;
  }
}

void stop_reaper(LedgerEngine* engine) {
  std::lock_guard<std::mutex> hold(engine->threads.reaper_mutex);
  stop_join(&engine->threads.reaper_stop, &engine->threads.reaper);
}

// Audit log, stream and watermark thread: 0, or -1 with everything of this step undone.
int start_audit(LedgerEngine* engine) {
  const NodeConfig* c = &engine->config;
  EngineRuntime* rt = &engine->runtime;
  char dir[ENGINE_RUNTIME_PATH_MAX - 32];  // room for the file names below
  if (c->audit_log_dir[0] != 0) {
    snprintf(dir, sizeof(dir), "%s", c->audit_log_dir);
  } else {
    snprintf(dir, sizeof(dir), "%s/audit", c->data_dir);
  }
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    int err = errno;
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_dir_failed", "[engine] could not create audit dir %s: %s",
                       dir, strerror(err));
    return -1;
  }
  char path[ENGINE_RUNTIME_PATH_MAX + 16];
  char reason[REASON_BYTES] = {};
  snprintf(path, sizeof(path), "%s/audit.log", dir);
  // No configuration key sets the flush policy: 0, 0 takes its defaults (64 records, 100 ms).
  if (audit_log_open(&rt->audit_log, path, 0, 0, reason, sizeof(reason)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_open_failed", "[engine] audit log open failed: %s", reason);
    audit_log_close(&rt->audit_log);
    return -1;
  }
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "audit_open", "[engine] audit log open at %s (next_seq=%llu)", path,
                     (unsigned long long)rt->audit_log.next_seq);
  if (c->audit_stream_enabled) {
    snprintf(path, sizeof(path), "%s/audit.sock", dir);
    reason[0] = 0;
    if (audit_log_open_stream(&rt->audit_log, path, reason, sizeof(reason)) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_stream_failed", "[engine] audit stream open failed: %s",
                         reason);
      close_audit(engine);
      return -1;
    }
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "audit_stream_open",
                       "[engine] audit stream listening at %s (mode 0600)", path);
  }
  if (c->audit_watermark_interval_ns != 0) {
    if (audit_watermark_key_decode(c->audit_watermark_hmac_key_hex, rt->audit_watermark_key) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_watermark_failed",
                         "[engine] watermark key hex decode failed");
      close_audit(engine);
      return -1;
    }
    snprintf(rt->audit_watermark_path, sizeof(rt->audit_watermark_path), "%s/watermark.log", dir);
    rt->audit_watermark_interval_ns = c->audit_watermark_interval_ns;
    engine->threads.audit_watermark_stop.store(0);
    int rc = create_thread(ENGINE_THREAD_AUDIT_WATERMARK, &engine->threads.audit_watermark, nullptr,
                           audit_watermark_thread_fn, engine);
    if (rc != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "audit_watermark_failed",
                         "[engine] watermark thread create failed: %s", strerror(rc));
      close_audit(engine);
      return -1;
    }
    engine->threads.audit_watermark_started = 1;
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "audit_watermark_open",
                       "[engine] watermark thread started, path=%s interval=%llums", rt->audit_watermark_path,
                       (unsigned long long)(rt->audit_watermark_interval_ns / NS_PER_MS));
  }
  return 0;
}

// The coverage indexer (unless the WAL has several lanes) and the evictor thread.
void start_dedup_evictor(LedgerEngine* engine) {
  const NodeConfig* c = &engine->config;
  DedupStoreHandle* store = engine->dedup_store;
  if (store == nullptr || store->ops == nullptr || store->ops->persist_batch == nullptr) return;
  // The tier's high-water only rises: the identities up to the published seq are accounted for at start.
  uint64_t published = engine->published_batch_seq.load(std::memory_order_acquire);
  std::atomic<uint64_t>& hi = engine->write.counters.dedup_uncovered_published_hi;
  uint64_t current = hi.load(std::memory_order_acquire);
  while (current < published && !hi.compare_exchange_weak(current, published)) {
  }
  if (c->dedup_hot_target_entries == 0) return;
  if (c->dedup_eviction_wal_index) {
    if (c->wal_lane_count > 1) {
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_index_inactive",
                         "[dedup-index] dedup_eviction_wal_index set but wal_lane_count=%u; multi-lane is out of "
                         "scope this release — falling back to the scanner\n",
                         c->wal_lane_count);
    } else {
      engine_dedup_index_activate(engine);
      engine_dedup_index_init(engine);
      engine_dedup_index_seed_cursor(engine, dedup_store_coverage_seq(store));
      engine_dedup_index_arm_gap_check(engine);
    }
  }
  engine->threads.evictor_stop.store(0);
  if (create_thread(ENGINE_THREAD_EVICTOR, &engine->threads.evictor, nullptr, dedup_evictor_thread_fn, engine) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed",
                       "[engine] failed to start dedup evictor thread\n");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Shutdown helpers.

struct ShutdownClock {
  uint64_t start_ns;
  uint64_t timed_ns;
};

template <class Body>
void timed_phase(LedgerEngine* engine, ShutdownClock* clock, EngineShutdownPhase phase, Body&& body) {
  const char* name = PHASE_NAMES[phase];
  notify(1, name);
  uint64_t t0 = ledger_mono_ns();
  body();
  uint64_t took = ledger_mono_ns() - t0;
  engine->runtime.shutdown_phase_ns[phase] = took;
  clock->timed_ns += took;
  if (took > ENGINE_SHUTDOWN_PHASE_BUDGET_NS) {
    ledger_log_message(LOG_LEVEL_WARN, "shutdown", "shutdown_phase_slow",
                       "[shutdown] phase '%s' took %llums — a SIGTERM that outlives the supervisor's patience gets "
                       "SIGKILLed or, worse, has its replacement started over it while it still holds its listening "
                       "sockets\n",
                       name, (unsigned long long)(took / NS_PER_MS));
  }
}

// Phase 16: the history segments are sealed, then the services go in the reverse of their start.
void stop_services(LedgerEngine* engine) {
  EngineThreads* t = &engine->threads;
  EngineRuntime* rt = &engine->runtime;
  if (engine->segments != nullptr) segment_dir_close(engine->segments);
  shutdown_authn(engine);
  if (t->events_monitor_started) {
    stop_join(&t->events_monitor_stop, &t->events_monitor);
    t->events_monitor_started = 0;
  }
  if (rt->events_open) {
    ledger_events_emit(engine, COMPONENT, "stopping", nullptr, 0, "obridb engine shutting down node_id=%u",
                       engine->config.node_id);
  }
  stop_otlp(engine);
  ledger_tracer_shutdown(&rt->tracer);
  if (rt->events_open) {
    ledger_events_close(engine);
    rt->events_open = 0;
  }
  cluster_state_free(rt->cluster);
  rt->cluster = nullptr;
  if (t->watchdog_started) {
    ledger_watchdog_stop();
    t->watchdog_started = 0;
  }
  close_audit(engine);
}

// Phase 17: the query indexes, registries, allow-list, orphan-hold list, coverage indexer rings, pending-hold index,
// reservation expiry queue and tier sums. Every thread that reaches them has been joined by now.
void free_registries(LedgerEngine* engine) {
  engine_free_query_indexes(engine);
  if (engine->open_built & ENGINE_BUILT_REGISTRIES) {
    ledger_directory_destroy(&engine->ledgers);
    source_directory_destroy(&engine->sources);
    currency_directory_destroy(&engine->currencies);
    ledger_source_allow_destroy(&engine->source_allow);
    engine->open_built &= ~ENGINE_BUILT_REGISTRIES;
  }
  engine_orphan_pending_free(engine);
  engine_dedup_index_free(engine);           // unhooks it from the partition index first
  engine_reserve_expiry_queue_free(engine);  // likewise
  pc_index_free(engine);
  if (engine->open_built & ENGINE_BUILT_TIER_SUMS) {
    tier_sum_destroy(&engine->tier_sums);
    engine->open_built &= ~ENGINE_BUILT_TIER_SUMS;
  }
}

// Phase 20: the digest-cut state, the leader ingress queue, the write road's scratch, the census, the account state,
// the memory slabs, the partition index and the segment directory.
void free_structures(LedgerEngine* engine) {
  engine_digest_cut_destroy(engine);
  engine_leader_ingress_queue_destroy(engine);  // safe when never set up
  engine_query_emit_free(engine);
  engine_install_hidden_free(engine);
  engine_free_recovery_seg_seq_bits(engine);  // and the presence pass cache
  history_retention_free(engine);
  engine_batch_scratch_destroy(engine);  // safe when never initialised
  idem_census_destroy(engine);
  uint32_t& built = engine->open_built;
  if (built & ENGINE_BUILT_ACCOUNTS) {
    ledger_account_dir_destroy(&engine->accounts);
    built &= ~ENGINE_BUILT_ACCOUNTS;
  }
  engine_hot_ring_attach(engine, nullptr, 0, 0);
  if (built & ENGINE_BUILT_SLABS_HEAP) {
    free(engine->account_queue);
    free(engine->hot_ring_memory);
    built &= ~ENGINE_BUILT_SLABS_HEAP;
  }
  engine->account_queue = nullptr;
  engine->hot_ring_memory = nullptr;
  if (built & ENGINE_BUILT_ARENA) {
    arena_destroy(&engine->arena);
    built &= ~ENGINE_BUILT_ARENA;
  }
  if (built & ENGINE_BUILT_PIDX) {
    partition_index_destroy(&engine->partition_index);
    built &= ~ENGINE_BUILT_PIDX;
  }
  if (engine->segments != nullptr) {
    segment_dir_shutdown(engine->segments);  // already closed in phase 16; this frees the table and its locks
    delete engine->segments;
    engine->segments = nullptr;
  }
  built &= ~ENGINE_BUILT_SEGMENTS;
}

}  // namespace

bool engine_thread_sleep(const std::atomic<uint8_t>* stop, uint64_t ns) {
  uint64_t deadline = ledger_mono_ns() + ns;
  for (;;) {
    if (stop->load(std::memory_order_acquire) != 0) return false;
    uint64_t now = ledger_mono_ns();
    if (now >= deadline) return true;
    uint64_t slice = deadline - now < SLEEP_SLICE_NS ? deadline - now : SLEEP_SLICE_NS;
    struct timespec ts = {time_t(slice / 1000000000ULL), long(slice % 1000000000ULL)};
    // An interrupted slice is resumed by the loop: the deadline is fixed.
    nanosleep(&ts, nullptr);
  }
}

const char* engine_shutdown_phase_name(uint32_t phase) {
  return phase < SHUTDOWN_PHASE_COUNT ? PHASE_NAMES[phase] : "?";
}

int engine_otlp_protocol_protobuf(const char* protocol) {
  const char* p = protocol != nullptr ? protocol : "";
  if (strcasecmp(p, "protobuf") == 0 || strcasecmp(p, "proto") == 0) return 1;
  if (p[0] == 0 || strcasecmp(p, "json") == 0) return 0;
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "otlp_protocol_unknown",
                     "[engine] otlp_protocol='%s' not recognised; falling back to JSON", p);
  return 0;
}

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The start's steps, in the order they run. A step that refuses logs why and undoes its own part; the driver then
// undoes the steps before it (see START_STEPS for which ones).

int step_io_pacing(LedgerEngine* engine) {
  engine->audit_failure_latch.store(0, std::memory_order_release);
  ledger_io_ckpt_drop_newest_set(engine->config.checkpoint_warm_mirror != 0 ? 1 : 0);
  return 0;
}

int step_audit(LedgerEngine* engine) {
  if (engine->config.audit_log_enabled && start_audit(engine) != 0) return -1;
  return 0;
}

int step_cluster(LedgerEngine* engine) {
  if (inject(ENGINE_START_STEP_CLUSTER) || cluster_start(engine->runtime.cluster) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed", "[engine] failed to start cluster runtime\n");
    return -1;
  }
  return 0;
}

// The record stays for the shutdown, which frees it; only the threads a failed start left running end here.
void undo_cluster(LedgerEngine* engine) { cluster_stop_threads(engine->runtime.cluster); }

int step_authn(LedgerEngine* engine) {
  char reason[REASON_BYTES] = {};
  if (inject(ENGINE_START_STEP_AUTHN)) snprintf(reason, sizeof(reason), "injected failure");
  if (inject(ENGINE_START_STEP_AUTHN) || ledger_authn_init(engine, reason, sizeof(reason)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "authn_init_failed", "[engine] authn init failed: %s", reason);
    return -1;
  }
  engine->runtime.authn_ready = 1;
  return 0;
}

int step_watchdog(LedgerEngine* engine) {
  if (ledger_watchdog_start(WATCHDOG_CHECK_MS, WATCHDOG_THRESHOLD_MS) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "watchdog_start_failed",
                       "[engine] thread watchdog failed to start; hang detection unavailable this run");
  } else {
    engine->threads.watchdog_started = 1;
  }
  return 0;
}

void undo_tracer(LedgerEngine* engine) { ledger_tracer_shutdown(&engine->runtime.tracer); }

int step_tracer(LedgerEngine* engine) {
  if (inject(ENGINE_START_STEP_TRACER) || ledger_tracer_init(&engine->runtime.tracer, ENGINE_TRACER_SPAN_SLOTS) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "tracer_init_failed", "[engine] tracer init failed");
    undo_tracer(engine);
    return -1;
  }
  return 0;
}

int step_otlp(LedgerEngine* engine) {
  const NodeConfig* c = &engine->config;
  if (c->otlp_endpoint[0] == 0) return 0;
  int protobuf = engine_otlp_protocol_protobuf(c->otlp_protocol);
  char reason[REASON_BYTES] = {};
  if (inject(ENGINE_START_STEP_OTLP)) snprintf(reason, sizeof(reason), "injected failure");
  if (inject(ENGINE_START_STEP_OTLP) ||
      ledger_otlp_start(&engine->runtime.otlp, engine, c->otlp_endpoint, c->otlp_service_name,
                        c->otlp_export_interval_ns, c->node_id, protobuf, reason, sizeof(reason)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "otlp_start_failed", "[engine] OTLP exporter start failed: %s",
                       reason);
    return -1;
  }
  engine->threads.otlp_started = 1;
  // The endpoint as logs may show it, and the interval the exporter took (0 stands for its default).
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "otlp_started", "[engine] OTLP exporter posting to %s every %llums",
                     ledger_http_url_for_log(c->otlp_endpoint).c_str(),
                     (unsigned long long)(engine->runtime.otlp.interval_ns / NS_PER_MS));
  return 0;
}

int step_events(LedgerEngine* engine) {
  const NodeConfig* c = &engine->config;
  EngineThreads* t = &engine->threads;
  if (!c->event_stream_enabled) return 0;
  char reason[REASON_BYTES] = {};
  if (ledger_events_open(engine, c->event_stream_dir, reason, sizeof(reason)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "events_open_failed", "[engine] event stream open failed: %s",
                       reason);
    return -1;
  }
  engine->runtime.events_open = 1;
  ledger_events_emit(engine, COMPONENT, "started", nullptr, 0, "obridb engine ready node_id=%u", c->node_id);
  t->events_monitor_stop.store(0);
  // A monitor that cannot start only costs the role events.
  if (create_thread(ENGINE_THREAD_EVENTS_MONITOR, &t->events_monitor, nullptr, events_monitor_thread_fn, engine) == 0) {
    t->events_monitor_started = 1;
  }
  return 0;
}

int step_dedup_evictor(LedgerEngine* engine) {
  start_dedup_evictor(engine);
  return 0;
}

int step_wal_reclaim(LedgerEngine* engine) {
  EngineThreads* t = &engine->threads;
  t->reclaim_stop.store(0);
  if (create_thread(ENGINE_THREAD_RECLAIM, &t->reclaim, nullptr, wal_reclaim_thread_fn, engine) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed",
                       "[engine] failed to start the WAL reclaim thread — WAL will only be freed at checkpoints, "
                       "which is what exhausted the ring under sustained load\n");
  }
  return 0;
}

int step_ttl_reaper(LedgerEngine* engine) {
  EngineThreads* t = &engine->threads;
  std::lock_guard<std::mutex> hold(t->reaper_mutex);
  t->reaper_stop.store(0);
  if (create_thread(ENGINE_THREAD_REAPER, &t->reaper, nullptr, ttl_reaper_thread_fn, engine) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed",
                       "[engine] failed to start ttl reaper thread\n");
    t->reaper_stop.store(1);
    return -1;
  }
  return 0;
}

// The engine stops counting as running first, so the apply restarts no reaper, then the reaper is joined. The
// shutdown's reaper phase is this too.
void undo_ttl_reaper(LedgerEngine* engine) {
  engine->threads.running.store(0, std::memory_order_release);
  stop_reaper(engine);
}

int step_query_repair(LedgerEngine* engine) {
  EngineThreads* t = &engine->threads;
  t->running.store(1, std::memory_order_release);
  t->qrepair_stop.store(0);
  pthread_attr_t attr;
  bool have_attr = pthread_attr_init(&attr) == 0;
  if (have_attr && pthread_attr_setstacksize(&attr, ENGINE_QREPAIR_STACK_BYTES) != 0) {
    pthread_attr_destroy(&attr);
    have_attr = false;
  }
  if (create_thread(ENGINE_THREAD_QREPAIR, &t->qrepair, have_attr ? &attr : nullptr, query_repair_thread_fn, engine) !=
      0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed",
                       "[engine] failed to start query repair thread\n");
  }
  if (have_attr) pthread_attr_destroy(&attr);
  return 0;
}

// This step set the engine running, and while it ran the apply may have restarted the reaper: so the reaper's
// undo comes first here (its own turn next then finds nothing to do), then query repair is joined.
void undo_query_repair(LedgerEngine* engine) {
  undo_ttl_reaper(engine);
  stop_join(&engine->threads.qrepair_stop, &engine->threads.qrepair);
}

int grower_start(LedgerEngine* engine) {
  EngineThreads* t = &engine->threads;
  if (has_handle(t->grower)) return 0;
  t->grower_stop.store(0);
  if (create_thread(ENGINE_THREAD_GROWER, &t->grower, nullptr, partition_grower_thread_fn, engine) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed",
                       "[engine] failed to start partition grower thread\n");
    t->grower_stop.store(1);
    return -1;
  }
  return 0;
}

// The open normally started the grower already; this only retries when it could not.
int step_partition_grower(LedgerEngine* engine) {
  grower_start(engine);
  return 0;
}

void undo_partition_grower(LedgerEngine* engine) { stop_join(&engine->threads.grower_stop, &engine->threads.grower); }

int step_history_retention(LedgerEngine* engine) {
  history_retention_start(engine);
  return 0;
}

int step_ingress_batcher(LedgerEngine* engine) {
  if (inject(ENGINE_START_STEP_INGRESS_BATCHER) || engine_leader_ingress_batcher_start(engine) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed",
                       "[engine] failed to start leader ingress batcher\n");
    return -1;
  }
  return 0;
}

int step_query_emit(LedgerEngine* engine) {
  if (inject(ENGINE_START_STEP_QUERY_EMIT) || engine_query_emit_init(engine) != 0) return -1;
  return 0;
}

int step_segment_writeback(LedgerEngine* engine) {
  EngineThreads* t = &engine->threads;
  if (engine->segments != nullptr && engine->segments->table != nullptr && !t->segwb_started) {
    t->segwb_stop.store(0);
    engine->segments->deferred.store(1, std::memory_order_release);
    if (create_thread(ENGINE_THREAD_SEGWB, &t->segwb, nullptr, segment_writeback_thread_fn, engine) != 0) {
      engine->segments->deferred.store(0, std::memory_order_release);
    } else {
      t->segwb_started = 1;
    }
  }
  return 0;
}

int step_idem_census(LedgerEngine* engine) {
  idem_census_start(engine);
  return 0;
}

// The start, in order; each name is announced to the lifecycle observer as its step begins. A refusal up to the
// events step undoes the services before it (the watchdog excepted: the shutdown stops it); past the events step
// every service is left to the shutdown. A refused ingress batcher also stops the threads from the reaper on (the
// evictor, the WAL reclaim and the grower, which runs while the engine is open, are left to the shutdown); past the
// batcher a refusal undoes nothing.
const EngineStep<LedgerEngine> START_STEPS[] = {
    {"io_pacing", step_io_pacing, nullptr},
    {"audit", step_audit, close_audit},
    {"cluster", step_cluster, undo_cluster},
    {"authn", step_authn, shutdown_authn},
    {"watchdog", step_watchdog, nullptr},
    {"tracer", step_tracer, undo_tracer},
    {"otlp", step_otlp, stop_otlp},
    {"events", step_events, nullptr, true},
    {"dedup_evictor", step_dedup_evictor, nullptr},
    {"wal_reclaim", step_wal_reclaim, nullptr},
    {"ttl_reaper", step_ttl_reaper, undo_ttl_reaper},
    {"query_repair", step_query_repair, undo_query_repair},
    {"partition_grower", step_partition_grower, nullptr},
    {"history_retention", step_history_retention, history_retention_stop},
    {"ingress_batcher", step_ingress_batcher, nullptr, true},
    {"query_emit", step_query_emit, nullptr},
    {"segment_writeback", step_segment_writeback, nullptr},
    {"idem_census", step_idem_census, nullptr},
};

void announce_start_step(const char* name) { notify(0, name); }

}  // namespace

int engine_partition_grower_start(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  return grower_start(engine);
}

int ledger_start(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  if (engine->threads.start_called.exchange(1) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "engine", "start_repeated",
                       "ledger_start called on an engine that was already started; nothing started");
    return -1;
  }
  return engine_steps_run(START_STEPS, sizeof(START_STEPS) / sizeof(START_STEPS[0]), engine, announce_start_step);
}

void ledger_shutdown(LedgerEngine* engine) {
  if (engine == nullptr) return;
  EngineThreads* t = &engine->threads;
  EngineRuntime* rt = &engine->runtime;
  for (uint64_t& ns : rt->shutdown_phase_ns)
    ns = 0;
  // 1. Writes first: a write call inside uses the WAL, the stores and the accounts, so every later one is refused
  // and the ones inside are waited for before anything is stopped or freed.
  notify(1, "begin");
  ShutdownClock clock{ledger_mono_ns(), 0};
  engine_write_admission_close_and_drain(engine, g_engine_shutdown_writer_wait_log_ns.load());
  engine_late_ends_join(engine);
  if (engine->acct_store != nullptr) acct_store_history_index_forget(engine->acct_store);
  ledger_io_budget_interrupt();
  // 2-14: the engine's own threads, then the cluster's.
  timed_phase(engine, &clock, SHUTDOWN_PHASE_CHECKPOINT_WARM, [&] { engine_checkpoint_warm_release(engine); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_IDEM_CENSUS, [&] { idem_census_stop(engine); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_QUERY_EMIT, [&] { engine_query_emit_shutdown(engine); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_SEGMENT_WRITEBACK, [&] {
    if (!t->segwb_started) return;
    stop_join(&t->segwb_stop, &t->segwb);
    t->segwb_started = 0;
    if (engine->segments != nullptr) {
      engine->segments->deferred.store(0, std::memory_order_release);
      // Windows completed since the thread's last pass are synced here, before the segments are sealed.
      engine->segments->pending.store(1, std::memory_order_release);
      segment_dir_writeback_completed(engine->segments);
    }
  });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_INGRESS_BATCHER, [&] { engine_leader_ingress_batcher_stop(engine); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_QUERY_REPAIR, [&] { stop_join(&t->qrepair_stop, &t->qrepair); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_HISTORY_RETENTION, [&] { history_retention_stop(engine); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_PARTITION_GROWER, [&] { undo_partition_grower(engine); });
  // The coverage indexer outlives its consumer: the reaper's expiries (and every other producer) still hand it
  // identities until they are joined, so its rings are freed with the other structures in phase 17.
  timed_phase(engine, &clock, SHUTDOWN_PHASE_DEDUP_EVICTOR, [&] {
    stop_join(&t->reclaim_stop, &t->reclaim);
    stop_join(&t->evictor_stop, &t->evictor);
  });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_TTL_REAPER, [&] { undo_ttl_reaper(engine); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_INDEX_BUILDER, [&] {
    if (engine->query != nullptr) {  // null: never attached
      query_filer_stop(&engine->query->filer);
      ledger_index_builder_stop(&engine->query->builder);
    }
    engine_close_index_cold_stores(engine);
    // Once more: a restart that raced the reaper phase is stopped and joined before anything is freed.
    stop_reaper(engine);
  });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_HB_COMMIT, [&] { cluster_hb_commit_stop(rt->cluster); });
  timed_phase(engine, &clock, SHUTDOWN_PHASE_CLUSTER_THREADS, [&] { cluster_stop_threads(rt->cluster); });
  // 15.
  timed_phase(engine, &clock, SHUTDOWN_PHASE_WAL, [&] {
    if (engine->wal == nullptr) return;
    wal_shutdown(engine->wal);
    wal_state_free(engine->wal);
    engine->wal = nullptr;
    engine->wal_opened.store(0, std::memory_order_release);
  });
  // 16.
  notify(1, "services");
  stop_services(engine);
  // 17.
  notify(1, "free_registries");
  free_registries(engine);
  // 18.
  timed_phase(engine, &clock, SHUTDOWN_PHASE_DEDUP_STORE_CLOSE, [&] {
    if (engine->dedup_store == nullptr) return;
    dedup_store_close(engine->dedup_store);
    engine->dedup_store = nullptr;
  });
  // The account store closes with the other stores, once nothing that appends to it runs.
  acct_store_close(engine->acct_store);
  engine->acct_store = nullptr;
  // 19.
  notify(1, "slow_report");
  uint64_t total = ledger_mono_ns() - clock.start_ns;
  rt->shutdown_total_ns = total;
  rt->shutdown_timed_ns = clock.timed_ns;
  if (total > ENGINE_SHUTDOWN_PHASE_BUDGET_NS) {
    ledger_log_message(LOG_LEVEL_WARN, "shutdown", "shutdown_slow",
                       "[shutdown] took %llums total (%llums in timed phases); a supervisor or a harness restart may "
                       "have given up before this point and left the listening sockets bound\n",
                       (unsigned long long)(total / NS_PER_MS), (unsigned long long)(clock.timed_ns / NS_PER_MS));
  }
  // 20.
  notify(1, "free_structures");
  free_structures(engine);
  // 21. The engine's storage key is wiped once every store that sealed with it is closed. The lock goes last:
  // until every store is closed, another opener must not write under this one.
  notify(1, "keys_and_lock");
  ledger_storage_seal_clear(&engine->storage_seal);
  if (engine->data_dir_lock_fd >= 0) close(engine->data_dir_lock_fd);
  engine->data_dir_lock_fd = -1;
  engine->open_built = 0;
}

int ledger_reaper_ensure_running(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  EngineThreads* t = &engine->threads;
  // Before the start and from the shutdown's reaper phase on, the reaper belongs to them: a reaper made here then
  // would be overwritten by the start or outlive the structures the shutdown frees.
  if (t->running.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> hold(t->reaper_mutex);
  // Checked again under the lock: the shutdown clears the flag before it takes the lock to join the reaper.
  if (t->running.load(std::memory_order_acquire) == 0) return 0;
  if (has_handle(t->reaper) && t->reaper_stop.load(std::memory_order_acquire) == 0) return 0;
  // A stopped reaper is joined before its replacement starts, so two never run at once.
  stop_join(&t->reaper_stop, &t->reaper);
  t->reaper_stop.store(0, std::memory_order_release);
  if (create_thread(ENGINE_THREAD_REAPER, &t->reaper, nullptr, ttl_reaper_thread_fn, engine) != 0) {
    t->reaper_stop.store(1, std::memory_order_release);
    t->reaper = pthread_t{};
    return -1;
  }
  return 0;
}
