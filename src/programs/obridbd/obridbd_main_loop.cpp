// The daemon's signal handlers, one-second tick and shutdown order.
// Invariant: handlers touch only the request flags, the stop pipe's non-blocking write end and errno; the tick's
// actions are independent (a failed one is logged and retried next tick); the shutdown never stops on a failure and
// always shuts the engine down, after every daemon thread that uses it has been joined.
// Called by main() (obridbd.cpp) once start-up has every server running.
#include "programs/obridbd/obridbd_main_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_fingerprint.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_start.h"
#include "planning/ledger_io_stats.h"
#include "programs/obridbd/obridbd_autotune.h"
#include "programs/obridbd/obridbd_log_sink.h"
#include "programs/obridbd/obridbd_metric_lines.h"
#include "programs/obridbd/obridbd_metrics.h"
#include "security/ledger_audit.h"
#include "server/ledger_server.h"
#include "store/acct_store.h"
#include "wal/wal.h"

// Signal state and the one main loop's tick figures: per process by nature.
volatile sig_atomic_t g_running = 1;
// One SIGHUP raises this flag and the next two together, and the main loop serves and clears each
// of them on its own.
volatile sig_atomic_t g_reopen_audit_log = 0;
volatile sig_atomic_t g_reopen_log_sink = 0;
volatile sig_atomic_t g_reload_tls_crl = 0;
volatile sig_atomic_t g_force_snapshot = 0;
int g_stop_pipe[2] = {-1, -1};
// The batch sequence seen by the previous fingerprint step, whether or not that step computed
// anything. Comparing it with the current one tells a moving engine from one at rest.
uint64_t g_fp_prev_seen_seq = 0;
uint32_t g_tick_count = 0;

namespace {

constexpr const char* DAEMON = "daemon";

// Feeds the checkpoint calls, whose timing must not jump when the wall clock is set. For example,
// 12 s and 345678901 ns give 12345.
uint64_t monotonic_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000ULL + (uint64_t)ts.tv_nsec / 1000000ULL;
}

// Each end becomes -1 once closed, so a repeated call closes nothing and a later write_stop_byte()
// does nothing.
void close_stop_pipe() {
  for (int& fd : g_stop_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Runs inside the stop handler as well as in the shutdown, so it uses nothing but write(). If the
// pipe is full the non-blocking write fails, which may be ignored because the unread bytes already
// wake the reader.
void write_stop_byte() {
  int fd = g_stop_pipe[1];
  if (fd >= 0) {
    ssize_t ignored = write(fd, "x", 1);
    (void)ignored;
  }
}

// Twenty slices of 50 ms make about one second. The flag is tested before each slice, so a stop is
// noticed within about 50 ms even when another thread took the signal. A signal that interrupts a
// slice drops its remainder and shortens the tick slightly.
void sleep_one_tick() {
  for (int i = 0; i < 20 && g_running; i++) {
    struct timespec slice {
      0, 50 * 1000 * 1000
    };
    nanosleep(&slice, nullptr);
  }
}

// Each listener is reloaded and logged separately, so a failure on one does not keep the others
// from getting the new list. Without a configured file, or for a listener that is null, nothing
// happens.
void reload_crl(ObridbdNode* node) {
  const char* file = node->config->network_tls_crl_file;
  if (file[0] == '\0') return;
  struct Listener {
    const char* name;
    LedgerServer* server;
  } listeners[] = {{"client", node->client_server}, {"fabric", node->fabric_server}, {"query", node->query_server}};
  for (const Listener& listener : listeners) {
    if (listener.server == nullptr) continue;
    // Cleared for each listener, so a failure that leaves no text is logged as "unknown" and not
    // with the previous listener's message.
    char err[256] = {};
    if (server_reload_crl(listener.server, file, err, sizeof(err)) == 0) {
      ledger_log_message(LOG_LEVEL_INFO, "security", "tls_crl_reloaded",
                         "TLS CRL reloaded (SIGHUP) listener=%s file=%s", listener.name, file);
    } else {
      ledger_log_message(LOG_LEVEL_ERROR, "security", "tls_crl_reload_failed", "TLS CRL reload failed listener=%s: %s",
                         listener.name, err[0] != '\0' ? err : "unknown");
    }
  }
}

void reopen_audit_log(ObridbdNode* node) {
  LedgerEngine* engine = node->engine;
  if (!node->config->audit_log_enabled || engine->runtime.audit_log.path[0] == 0) return;
  if (audit_log_reopen(&engine->runtime.audit_log) == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "audit", "audit_log_reopened", "audit log reopened (SIGHUP): %s",
                       engine->runtime.audit_log.path);
  } else {
    ledger_log_message(LOG_LEVEL_ERROR, "audit", "audit_log_reopen_failed", "audit_log_reopen failed: %s",
                       strerror(errno));
  }
}

void write_snapshot(ObridbdNode* node) {
  if (!node->snapshot_active) return;
  if (write_metrics_snapshot(node->snapshot_path, node->engine, node->config, node->metrics, node->client_server,
                             node->fabric_server, node->query_server, &node->tls_cert) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "observability", "metrics_snapshot_write_failed", "%s", node->snapshot_path);
  }
}

// Writes accounts.dat from the engine's accounts; the caller skips it after a halt, whose in-memory state is
// suspect (the account change log and the WAL already hold every committed change).
void write_account_file(LedgerEngine* engine) {
  if (engine->acct_store == nullptr) return;
  // This count sizes the array and is passed to the flatten call, but the number that call returns
  // is what gets written.
  uint32_t live = engine->accounts.live_count.load(std::memory_order_acquire);
  if (live == 0) return;
  // A failed allocation gives null instead of an exception, so the file is skipped and the rest of
  // the shutdown still runs.
  std::unique_ptr<AccountRecord[]> records(new (std::nothrow) AccountRecord[live]);
  if (!records) return;
  uint32_t count = engine_flatten_accounts(engine, records.get(), live);
  (void)acct_store_write(engine->acct_store, records.get(), count);
}

}  // namespace

// The environment is read on each call. "1" and, in any letter case, "true", "yes" and "on" switch
// the lines on; an unset or empty variable and other texts such as "2" leave them off.
bool obridb_metrics_log_enabled(void) {
  const char* value = getenv("OBRIDB_METRICS_LOG_ENABLED");
  if (value == nullptr || value[0] == '\0') return false;
  return strcmp(value, "1") == 0 || strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 ||
         strcasecmp(value, "on") == 0;
}

int install_signal(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // With SA_RESTART, restartable system calls in any thread resume after the handler instead of
  // failing with EINTR. nanosleep() is not among them, so the tick's sleep can still end early.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(signo, &action, nullptr);
}

// Clears the flag for the main loop and wakes the hand-off thread through the pipe, so the
// hand-off need not wait for the next tick. errno is restored because write() may change it just
// before the interrupted code reads it.
void handle_signal(int) {
  int saved = errno;
  g_running = 0;
  write_stop_byte();
  errno = saved;
}

void handle_sighup(int) {
  g_reopen_audit_log = 1;
  g_reopen_log_sink = 1;
  g_reload_tls_crl = 1;
}

void handle_sigusr1(int) { g_force_snapshot = 1; }

// Called from the SIGBUS handler, so the text is built with plain loops, without stdio or
// allocation. A buffer that is too small gets nothing and the answer is 0. No terminating NUL is
// added, so the caller must use the returned length.
size_t obridbd_sigbus_line(char* out, size_t size, uint64_t address, bool has_address) {
  static const char HEAD[] = "[FATAL] obridbd: SIGBUS at 0x";
  static const char TAIL[] =
      ": a store into a memory-mapped data file failed -- most likely the disk is FULL (or an I/O error on it). The "
      "node stops now; committed frames are in the WAL and replay on restart. Free space first (see "
      "disk_min_free_pct / disk_min_free_bytes)\n";
  size_t need = sizeof(HEAD) - 1 + 16 + sizeof(TAIL) - 1;
  if (size < need) return 0;
  size_t n = 0;
  for (size_t i = 0; i < sizeof(HEAD) - 1; i++)
    out[n++] = HEAD[i];
  static const char HEX[] = "0123456789abcdef";
  // Sixteen hex digits, highest first, keep the line's length fixed: address 0x7f00 prints as
  // 0000000000007f00.
  for (int shift = 60; shift >= 0; shift -= 4)
    out[n++] = has_address ? HEX[(address >> shift) & 0xF] : '0';
  for (size_t i = 0; i < sizeof(TAIL) - 1; i++)
    out[n++] = TAIL[i];
  return n;
}

void handle_sigbus(int, siginfo_t* info, void*) {
  char line[320];
  uint64_t address = info != nullptr ? (uint64_t)(uintptr_t)info->si_addr : 0;
  size_t n = obridbd_sigbus_line(line, sizeof(line), address, info != nullptr);
  ssize_t ignored = write(2, line, n);
  (void)ignored;
  // Returning re-runs the faulting store; the disposition is back to default, so the process ends there.
}

void obridbd_install_early_signals(void) {
  // A write to a connection closed by its peer then fails with EPIPE instead of ending the
  // process.
  install_signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_sigaction = handle_sigbus;
  // SA_SIGINFO supplies the faulting address. SA_RESETHAND restores the default action before the
  // handler runs, so the repeated fault ends the process instead of looping through the handler.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

void obridbd_install_stop_signals(void) {
  install_signal(SIGINT, handle_signal);
  install_signal(SIGTERM, handle_signal);
  install_signal(SIGHUP, handle_sighup);
  install_signal(SIGUSR1, handle_sigusr1);
  // Ignored explicitly because the default action of SIGUSR2 would terminate the daemon.
  install_signal(SIGUSR2, SIG_IGN);
}

// The pipe must exist before the thread is given its read end. Any failure closes the pipe and
// leaves the daemon running; the shutdown then does the hand-off on the main thread.
void obridbd_start_handoff(ObridbdNode* node) {
  bool ok = pipe2(g_stop_pipe, O_CLOEXEC) == 0;
  if (ok) {
    // Only the write end becomes non-blocking, since a signal handler writes to it. Reading the
    // flags first keeps the ones already set.
    int flags = fcntl(g_stop_pipe[1], F_GETFL);
    ok = flags >= 0 && fcntl(g_stop_pipe[1], F_SETFL, flags | O_NONBLOCK) == 0;
  } else {
    g_stop_pipe[0] = g_stop_pipe[1] = -1;
  }
  if (ok) ok = shutdown_handoff_start(&node->handoff, node->engine, g_stop_pipe[0]) == 0;
  if (!ok) {
    close_stop_pipe();
    ledger_log_message(LOG_LEVEL_WARN, DAEMON, "shutdown_handoff_thread_unavailable",
                       "could not start the shutdown hand-off thread; a SIGTERM'd leader hands off when the main loop "
                       "next wakes");
  }
}

// Directories on the same device are measured once, through the first one in the list that stat()
// accepts. The highest usage and the lowest free space are tracked separately, so the two
// published figures may come from different volumes.
void obridbd_disk_sweep(const NodeConfig* config) {
  const char* candidates[] = {config->data_dir,     config->wal_dir,  config->segments_dir,
                              config->snapshot_dir, config->meta_dir, config->wal_archive_dir};
  dev_t seen[6];
  uint32_t seen_count = 0;
  uint32_t pct_max = 0;
  uint64_t free_min = 0;
  bool measured = false;
  for (uint32_t i = 0; i < 6; i++) {
    const char* dir = candidates[i];
    if (dir[0] == '\0') continue;
    struct stat st {};
    if (stat(dir, &st) != 0) continue;
    bool repeat = false;
    for (uint32_t j = 0; j < seen_count; j++)
      repeat = repeat || seen[j] == st.st_dev;
    if (repeat) continue;
    seen[seen_count++] = st.st_dev;
    struct statvfs vfs {};
    if (statvfs(dir, &vfs) != 0) continue;
    // f_blocks and f_bavail count units of f_frsize; f_bsize stands in when that field is zero.
    uint64_t fragment = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    uint64_t total = (uint64_t)vfs.f_blocks * fragment;
    if (total == 0) continue;
    uint64_t free_bytes = (uint64_t)vfs.f_bavail * fragment;
    // f_bavail leaves out blocks reserved for the superuser, so these count as used. The result
    // rounds down: 1000 units with 151 available give 849 * 100 / 1000 = 84. The clamp keeps the
    // unsigned subtraction from wrapping if more is reported free than exists.
    uint32_t pct = (uint32_t)((total - (free_bytes < total ? free_bytes : total)) * 100 / total);
    if (!measured || pct > pct_max) pct_max = pct;
    if (!measured || free_bytes < free_min) free_min = free_bytes;
    measured = true;
    if (pct >= config->disk_usage_warn_pct) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "disk_usage_high",
                         "volume %s at %u%% used (%llu MiB free) — threshold %u%%; durable writes fail at ENOSPC", dir,
                         pct, (unsigned long long)(free_bytes >> 20), config->disk_usage_warn_pct);
    }
  }
  // Both figures are 0 when no volume could be measured, so a free minimum of 0 does not by itself
  // mean a full disk.
  g_disk_used_pct_max = measured ? pct_max : 0;
  g_disk_free_bytes_min = measured ? free_min : 0;
}

// While batches keep arriving, a fingerprint is taken at most once per interval; once the engine
// rests for a tick, its final state is taken without waiting. With a 10 s interval and a
// publication at 500, a move to 510 three seconds later computes nothing, but the next tick, still
// at 510, does. Values are read into scratch storage and published only if the sequence stayed at
// s throughout.
void obridbd_state_fingerprint_step(LedgerEngine* engine, uint32_t interval_s, uint64_t now_ms) {
  if (interval_s == 0) return;
  uint64_t s = engine->state_batch_seq.load(std::memory_order_acquire);
  // Zero means nothing has been published yet, so the first step passes. If the wall clock was set
  // back, the unsigned difference wraps to a huge value and the interval also counts as passed.
  bool interval_passed = g_state_fp_unix_ms == 0 || now_ms - g_state_fp_unix_ms >= (uint64_t)interval_s * 1000ULL;
  bool compute = false;
  bool full = false;
  if (s != g_fp_prev_seen_seq) {
    g_fp_prev_seen_seq = s;
    compute = interval_passed;
  } else if (s != 0 && s != g_ident_digest.hi) {
    // At rest, with an identity digest that does not reach s: this is the one case that also
    // computes the identity digest, which is too costly to repeat while s keeps moving.
    compute = full = true;
  } else if (s != g_state_fp_batch_seq) {
    compute = true;
  } else {
    compute = interval_passed;
  }
  if (!compute) return;
  // Each attempt counted here ends as either torn or published, so the attempts equal the sum of
  // those two counters.
  g_state_fp_attempts_total++;
  // A digest cut freezes the node for its own capture: the fingerprint gives way to it.
  if (engine_digest_cut_active(engine) != 0) {
    g_state_fp_torn_total++;
    return;
  }
  uint64_t fp = engine_state_fingerprint(engine);
  // Static storage keeps the row array and the digests off the stack, which also means that only
  // one thread may run this step. Being separate from the published values, they leave those
  // intact when an attempt is torn.
  static StateFingerprintDetail detail;
  static StateDigest digest;
  static StateSeqRow rows[STATE_SEQ_ROWS_DAEMON_MAX];
  static IdentityPhaseDigest ident;
  engine_state_fingerprint_detail(engine, &detail);
  engine_state_digest(engine, &digest);
  uint32_t row_total = engine_state_seq_rows(engine, rows, STATE_SEQ_ROWS_DAEMON_MAX);
  if (full) {
    uint64_t lo = engine_identity_phase_digest_lo(engine, s);
    engine_identity_phase_digest(engine, lo, s, &ident);
  }
  // Consistent only when no cut came meanwhile and, holding the write barrier for a moment (never waiting for
  // it), nothing moved while the values were read.
  uint64_t seq_now = 0;
  uint32_t cuts_now = 0;
  if (engine_digest_cut_active(engine) != 0 || engine_write_barrier_try_read(engine, &seq_now, &cuts_now) != 0 ||
      seq_now != s || cuts_now != 0) {
    g_state_fp_torn_total++;
    return;
  }
  g_seq_rows_total = row_total;
  // The row total may exceed the array, so it is published as it is while the number of copied
  // rows is capped.
  g_seq_rows_n = row_total < STATE_SEQ_ROWS_DAEMON_MAX ? row_total : STATE_SEQ_ROWS_DAEMON_MAX;
  memcpy(g_seq_rows, rows, sizeof(StateSeqRow) * g_seq_rows_n);
  g_state_fp = fp;
  g_state_fp_detail = detail;
  g_state_digest = digest;
  if (full) g_ident_digest = ident;
  g_state_fp_published_total++;
  // These two values steer the next steps. A torn attempt leaves them unchanged, so the
  // fingerprint stays due and is tried again.
  g_state_fp_batch_seq = s;
  g_state_fp_unix_ms = now_ms;
}

// Accepts a partly started node: the engine, the worker and each server may be null, but config is
// read when final_checkpoint is set. The hand-off comes first, while the servers still run; then
// the servers stop, the worker ends, and the servers and finally the engine are freed.
void obridbd_shutdown_node(ObridbdNode* node, bool final_checkpoint) {
  LedgerEngine* engine = node->engine;
  NodeConfig* config = node->config;
  ledger_io_set_bulk_budget(0);
  ledger_io_set_bulk_read_budget(0);
  engine_set_wal_ring_pacing(engine, 0);  // no checkpoint will free the ring for a held writer from here on
  if (node->handoff.running) {
    // After a halt no signal has written to the pipe, so the thread must be woken here or the join
    // could wait on it. After a signal this is just one more byte.
    write_stop_byte();
    shutdown_handoff_join(&node->handoff);
  } else if (engine != nullptr) {
    (void)cluster_shutdown_handoff(engine->runtime.cluster,
                                   shutdown_handoff_timeout_ms(engine->config.raft_election_max_ms));
  }
  // Closed only after the join, because the hand-off thread was given the read end.
  close_stop_pipe();
  LedgerServer* servers[] = {node->client_server, node->fabric_server, node->query_server};
  for (LedgerServer* server : servers) {
    if (server != nullptr) server_stop(server);
  }
  obridbd_fresh_activation_join();
  bool halted = engine != nullptr && engine->halted.load(std::memory_order_acquire) != 0;
  if (final_checkpoint && engine != nullptr && node->worker != nullptr) {
    (void)checkpoint_worker_final(node->worker, engine, config->shutdown_checkpoint_budget_ms);
  }
  if (node->worker != nullptr) checkpoint_worker_stop(node->worker);
  for (LedgerServer*& server : servers) {
    if (server != nullptr) server_free(server);
    server = nullptr;
  }
  // The array held copies of the pointers, so the node's own fields must be cleared separately.
  node->client_server = node->fabric_server = node->query_server = nullptr;
  if (engine != nullptr && !halted) write_account_file(engine);
  if (final_checkpoint && config->shutdown_checkpoint_budget_ms == 0) {
    ledger_log_message(LOG_LEVEL_INFO, "snapshot", "final_snapshot_skipped",
                       "final shutdown snapshot skipped (shutdown_checkpoint_budget_ms=0); recovery will replay from "
                       "the last completed snapshot and WAL tail");
  }
  if (engine != nullptr) {
    ledger_shutdown(engine);
    delete engine;
    // Callers that kept their own copy of the engine pointer must not use it after this.
    node->engine = nullptr;
  }
}

// The sleep comes first, so a stop that arrives during it still lets the rest of that tick run
// once before the loop ends. The engine and node->metrics must not be null.
int obridbd_run_main_loop(ObridbdNode* node) {
  LedgerEngine* engine = node->engine;
  NodeConfig* config = node->config;
  int exit_code = 0;
  while (g_running) {
    sleep_one_tick();
    // Each flag is cleared before its action, so a signal arriving during the action raises it
    // again and is served on the next tick instead of being lost.
    if (g_reopen_audit_log) {
      g_reopen_audit_log = 0;
      reopen_audit_log(node);
    }
    if (g_reopen_log_sink) {
      g_reopen_log_sink = 0;
      obridbd_reopen_log_sink(config->log_sink);
    }
    if (g_reload_tls_crl) {
      g_reload_tls_crl = 0;
      reload_crl(node);
    }
    // Tested before the tick's other engine work, so a halted engine gets no fingerprint or
    // periodic checkpoint. Metrics and snapshot are written once more to record the halt, and the
    // exit code becomes 2.
    if (engine->halted.load(std::memory_order_acquire) != 0) {
      ledger_log_message(LOG_LEVEL_FATAL, DAEMON, "engine_halted", "%s",
                         engine->halt_message[0] != '\0' ? engine->halt_message : "engine halted");
      engine_get_metrics(engine, node->metrics);
      write_snapshot(node);
      g_running = 0;
      exit_code = 2;
      break;
    }
    // Refreshed before the snapshot, the checkpoint calls and the metric lines, which all take
    // this record.
    engine_get_metrics(engine, node->metrics);
    uint64_t now_ms = ledger_wall_now_ms();  // published as state_fingerprint_unix_ms
    obridbd_state_fingerprint_step(engine, config->state_fingerprint_interval_s, now_ms);
    write_snapshot(node);
    if (g_force_snapshot) {
      g_force_snapshot = 0;
      (void)checkpoint_request_manual(node->worker, &node->periodic, node->metrics, monotonic_ms());
    }
    g_tick_count++;
    obridbd_at6_tick(engine, config);
    obridbd_fresh_cluster_gate(engine);
    // Runs on ticks 1, 60, 120 and so on, so the disk figures exist right after start instead of a
    // minute later.
    if (g_tick_count == 1 || g_tick_count % 60 == 0) {
      if (config->disk_usage_warn_pct != 0) obridbd_disk_sweep(config);
      if (engine->wal != nullptr) {
        uint32_t pruned = wal_archive_prune(engine->wal);
        if (pruned > 0) {
          ledger_log_message(LOG_LEVEL_INFO, "wal", "archive_pruned", "archive-retention sweep pruned %llu segment(s)",
                             (unsigned long long)pruned);
        }
      }
    }
    // Exactly one of the two checkpoint calls runs per tick: the periodic one on ticks 10, 20, 30,
    // and the pressure one on the nine between.
    if (g_tick_count % 10 != 0) {
      (void)checkpoint_pressure_tick(node->worker, &node->periodic, engine, node->metrics, monotonic_ms());
    } else {
      (void)checkpoint_periodic_tick(node->worker, &node->periodic, engine, node->metrics, monotonic_ms());
      if (obridb_metrics_log_enabled()) print_metrics_summary_line(node->metrics);
      print_engine_timing_metrics(node->metrics);
      if (obridb_metrics_log_enabled()) print_server_metrics("server-metrics", node->client_server);
      if (obridb_metrics_log_enabled()) print_server_metrics("fabric-server-metrics", node->fabric_server);
      if (obridb_metrics_log_enabled()) print_server_metrics("query-server-metrics", node->query_server);
    }
  }
  ledger_log_message(LOG_LEVEL_INFO, DAEMON, "shutdown_start", "shutting down");
  obridbd_shutdown_node(node, true);
  ledger_log_message(LOG_LEVEL_INFO, DAEMON, "shutdown_complete", "done");
  // Comes last because the shutdown and the line above still log through the sink.
  obridbd_close_log_sink();
  return exit_code;
}
