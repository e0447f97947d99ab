// The daemon's signal handlers, its one-second main loop and the shutdown order.
// Invariant: handlers only raise flags or write one byte to the stop pipe; every real action runs on the main
// thread's tick, and the shutdown stops servers and workers before the engine they use is shut down and freed.
// Called by main() (obridbd.cpp): the early handlers at start-up, the stop handlers after the servers run, then
// obridbd_run_main_loop() which returns the process's exit code.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "programs/obridbd/obridbd_checkpoint_worker.h"
#include "programs/obridbd/obridbd_published.h"

struct LedgerEngine;
struct LedgerServer;
struct NodeConfig;
struct EngineMetrics;

// Process-wide request flags (written by the handlers, read and cleared by the main loop).
extern volatile sig_atomic_t g_running;
extern volatile sig_atomic_t g_reopen_audit_log;
extern volatile sig_atomic_t g_reopen_log_sink;
extern volatile sig_atomic_t g_reload_tls_crl;
extern volatile sig_atomic_t g_force_snapshot;
// The stop pipe: read end, write end; -1 when absent.
extern int g_stop_pipe[2];
extern uint64_t g_fp_prev_seen_seq;
extern uint32_t g_tick_count;

// Everything start-up hands to the loop and the shutdown.
struct ObridbdNode {
  LedgerEngine* engine = nullptr;
  NodeConfig* config = nullptr;
  LedgerServer* client_server = nullptr;
  LedgerServer* fabric_server = nullptr;
  LedgerServer* query_server = nullptr;
  CheckpointWorker* worker = nullptr;
  CheckpointPeriodicState periodic{};
  ShutdownHandoff handoff{};
  bool snapshot_active = false;
  char snapshot_path[512] = {};
  TlsCertSummary tls_cert{};
  EngineMetrics* metrics = nullptr;  // the tick's record (large: heap)
};

// `install_signal`: handler (or SIG_IGN) with SA_RESTART and an empty mask. 0 or -1.
int install_signal(int signo, void (*handler)(int));
void handle_signal(int signo);
void handle_sighup(int signo);
void handle_sigusr1(int signo);
void handle_sigbus(int signo, siginfo_t* info, void* context);
// Start-up steps 2-3: SIGPIPE ignored, SIGBUS to handle_sigbus (one-shot, with signal information).
void obridbd_install_early_signals(void);
// Start-up step 26.
void obridbd_install_stop_signals(void);
// Start-up step 25: the stop pipe and the hand-off thread (a WARN when either is unavailable).
void obridbd_start_handoff(ObridbdNode* node);

// The fixed SIGBUS line for a faulting address (has_address false: zeros) into out: its length (288).
size_t obridbd_sigbus_line(char* out, size_t size, uint64_t address, bool has_address);

// The disk sweep over the configured directories; stores g_disk_used_pct_max and g_disk_free_bytes_min.
void obridbd_disk_sweep(const NodeConfig* config);
// One state-fingerprint step for this tick (only when state_fingerprint_interval_s is not 0).
void obridbd_state_fingerprint_step(LedgerEngine* engine, uint32_t interval_s, uint64_t now_ms);

// Runs ticks until a stop or a halt, then the shutdown; answers the exit code (0, or 2 after a halt). The engine
// and the servers are freed on return.
int obridbd_run_main_loop(ObridbdNode* node);
// The shutdown order alone (also used by start-up failures after the engine opened): stops what runs, writes the
// account file unless the engine halted, shuts the engine down and frees it. Does not close the log sinks.
void obridbd_shutdown_node(ObridbdNode* node, bool final_checkpoint);
