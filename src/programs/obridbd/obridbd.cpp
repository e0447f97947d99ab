// obridbd: the node's server program. main() turns the command line, a configuration file and the environment into
// one validated configuration, runs a one-shot mode or starts the node in the documented order, then hands over to
// the one-second main loop. Invariant: every failure after the engine opened stops what started and frees the
// engine before the process exits. Started by the service manager or `make run`.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <new>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "programs/obridbd/obridbd_autotune.h"
#include "programs/obridbd/obridbd_checkpoint_worker.h"
#include "programs/obridbd/obridbd_log_sink.h"
#include "programs/obridbd/obridbd_main_loop.h"
#include "programs/obridbd/obridbd_published.h"
#include "programs/obridbd/obridbd_startup.h"
#include "server/ledger_server.h"
#include "wal/wal.h"

namespace {

// Failure after the engine opened: stop whatever started, shut the engine down and free it, then exit 1.
int fail_started_node(ObridbdNode* node) {
  obridbd_shutdown_node(node, false);
  obridbd_close_log_sink();
  return OBRIDBD_EXIT_FAILURE;
}

// A refusal after the log sink opened: drain the asynchronous log so the refusal's line is not lost, then exit.
int exit_with_logs(int code) {
  obridbd_close_log_sink();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (ledger_fault_power_loss_install([] { return g_ledger_sync_after_bound.load(); }) < 0) return OBRIDBD_EXIT_FAILURE;
  // After the ledger: a kill at a sync's after-call comes once the ledger noted that sync.
  if (ledger_fault_kill_at_sync_install() < 0) return OBRIDBD_EXIT_FAILURE;
  published_boot_identity_init();
  std::unique_ptr<NodeConfig> config(new NodeConfig{});
  ledger_config_defaults(config.get());
  obridbd_process_hygiene();

  ObridbdOptions options;
  int rc = obridbd_parse_command_line(argc, argv, config.get(), &options);
  if (rc != OBRIDBD_CONTINUE) return rc;
  rc = obridbd_finish_configuration(config.get(), &options);
  if (rc != OBRIDBD_CONTINUE) return rc;
  rc = obridbd_autotune_one_shot(config.get(), &options);
  if (rc >= 0) return rc;
  if (options.check_config) return obridbd_check_mode(config.get(), &options);

  // Node start.
  ledger_log_configure_strings(config->log_level, config->log_format);
  obridbd_install_early_signals();
  if (obridbd_open_log_sink(config->log_sink) != 0) fprintf(stderr, "log_sink open failed; falling back to stderr\n");
  if (ledger_log_set_async(1) != 0) fprintf(stderr, "async logging unavailable; logging synchronously\n");
  ledger_log_message(LOG_LEVEL_INFO, "daemon", "logging_configured", "level=%s format=%s sink=%s", config->log_level,
                     config->log_format, config->log_sink[0] != '\0' ? config->log_sink : "stderr");
  ledger_config_compute_memory(config.get());
  ledger_config_print(config.get());
  if (obridbd_memory_fit(config.get()) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "daemon", "memory_fit_refused",
                       "refusing to start: memory_fit_check=2 and the configuration does not fit this machine's memory "
                       "(see memory_fit_exceeded)");
    return exit_with_logs(OBRIDBD_EXIT_CONFIG);
  }
  if (config->memory_limit_bytes != 0) {
    ledger_log_message(LOG_LEVEL_INFO, "daemon", "memory_limit_set",
                       "memory_limit_bytes=%llu MiB: this node's usable memory for the memory plan and the memory "
                       "budget (not an address-space cap; use a cgroup for a hard bound)",
                       (unsigned long long)(config->memory_limit_bytes >> 20));
  }
  obridbd_memory_and_kernel_posture(config.get());
  obridbd_io_shaping(config.get());

  ObridbdNode node;
  node.config = config.get();
  obridbd_check_tls_cert(config.get(), &node.tls_cert);
  char msg[700];
  if (obridbd_prepare_data_dir(config->data_dir, msg, sizeof(msg)) != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, "config", "data_dir_unusable", "%s", msg);
    return exit_with_logs(OBRIDBD_EXIT_FAILURE);
  }
  node.snapshot_active = obridbd_metrics_stub(config.get(), &options, node.snapshot_path, sizeof(node.snapshot_path));
  char bind_host[64] = {};
  uint16_t client_port = 0;
  rc = obridbd_network_checks(config.get(), bind_host, &client_port);
  if (rc != OBRIDBD_CONTINUE) return exit_with_logs(rc);

  int lock_fd = -1;
  if (obridbd_autotune_on(config.get()) &&
      obridbd_autotune_start(config.get(), options.autotune_reprobe, &lock_fd) != 0)
    return exit_with_logs(OBRIDBD_EXIT_FAILURE);
  if (obridbd_autotune_on(config.get())) obridbd_autotune_apply(config.get());

  LedgerEngine* engine = new (std::nothrow) LedgerEngine{};
  if (engine == nullptr) {
    ledger_log_message(LOG_LEVEL_FATAL, "engine", "init_failed", "%s", "cannot allocate the engine");
    return exit_with_logs(OBRIDBD_EXIT_FAILURE);
  }
  char err[1024] = {};
  if (ledger_init_with_lock(engine, config.get(), lock_fd, err, sizeof(err)) != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, "engine", "init_failed", "%s", err);
    // The open's refusal already unwound everything it built and closed the lock.
    delete engine;
    return exit_with_logs(OBRIDBD_EXIT_FAILURE);
  }
  node.engine = engine;
  // Test switch: this node, as a follower, stores the replicated lane 0 frame of that seq altered (once).
  if (const char* forge = getenv("OBRIDB_TEST_CHAIN_FORGE_SEQ"); forge != nullptr && forge[0] != 0)
    engine->follower.test_forge_seq.store(strtoull(forge, nullptr, 10));
  if (obridbd_control_account_at_start(engine) != 0) return fail_started_node(&node);
  obridbd_self_rating(engine, config.get());
  if (ledger_start(engine) != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, "engine", "start_failed", "engine runtime failed to start");
    return fail_started_node(&node);
  }
  std::unique_ptr<CheckpointWorker> worker(new CheckpointWorker());
  if (checkpoint_worker_start(worker.get(), engine) != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, "snapshot", "checkpoint_worker_start_failed",
                       "failed to start async checkpoint worker");
    return fail_started_node(&node);
  }
  node.worker = worker.get();
  // The main loop asks the worker for a checkpoint as soon as the WAL ring is under pressure, so a writer that
  // outruns the checkpoints may wait for one to free the ring.
  engine_set_wal_ring_pacing(engine, 1);
  node.client_server = server_create_mode_bind(engine, bind_host, client_port, SERVER_MODE_CLIENT);
  node.fabric_server = server_create_mode_bind(engine, bind_host, config->fabric_port, SERVER_MODE_FABRIC);
  node.query_server = server_create_mode_bind(engine, bind_host, config->query_port, SERVER_MODE_QUERY);
  if (node.fabric_server != nullptr && obridbd_trust_loopback_fabric_peers(config.get(), bind_host)) {
    // Without mutual TLS nothing proves a fabric connection is a peer; a cluster kept on loopback (check 23 refuses
    // any other without mutual TLS) takes every connection its loopback fabric port accepts as one, as the
    // cluster_posture warning says. Set before the port listens: the mark is read at connect time, so a peer that
    // dialled earlier would stay refused on its connection.
    server_trust_unauthenticated_fabric_peers(node.fabric_server, 1);
    ledger_log_message(LOG_LEVEL_WARN, "daemon", "fabric_loopback_peers_trusted",
                       "fabric port %s:%u takes loopback connections as cluster peers (no mutual TLS, %u peer(s), "
                       "every cluster address on loopback); set network_mtls_required=1 to authenticate peers",
                       bind_host, unsigned(config->fabric_port), unsigned(config->peer_count));
  }
  bool servers_ok = node.client_server != nullptr && node.fabric_server != nullptr && node.query_server != nullptr &&
                    server_start(node.client_server) == 0 && server_start(node.fabric_server) == 0 &&
                    server_start(node.query_server) == 0;
  if (!servers_ok) {
    ledger_log_message(LOG_LEVEL_FATAL, "server", "start_failed", "one or more TCP listeners failed to start");
    return fail_started_node(&node);
  }
  obridbd_start_handoff(&node);
  obridbd_install_stop_signals();
  ledger_log_message(LOG_LEVEL_INFO, "daemon", "ready", "ObriDB Engine ready; press Ctrl-C to stop");
  obridbd_log_security_posture(config.get());
  if (node.snapshot_active) {
    ledger_log_message(LOG_LEVEL_INFO, "observability", "metrics_snapshot_enabled", "%s", node.snapshot_path);
  } else {
    ledger_log_message(LOG_LEVEL_INFO, "observability", "metrics_snapshot_disabled",
                       "runtime metrics snapshot disabled");
  }
  std::unique_ptr<EngineMetrics> metrics(new EngineMetrics{});
  node.metrics = metrics.get();
  engine_get_metrics(engine, node.metrics);
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  checkpoint_periodic_init(&node.periodic, config.get(), node.metrics,
                           (uint64_t)now.tv_sec * 1000ULL + (uint64_t)now.tv_nsec / 1000000ULL);
  return obridbd_run_main_loop(&node);
}
