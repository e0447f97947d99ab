// The daemon's start-up: command line, configuration discovery, one-shot check mode, process hygiene, the data
// directory, the metrics stub and the pre-engine network checks; plus the file helpers other parts share.
// Invariant: the configuration is complete and validated before any mode runs; every start-up failure maps to one
// exit code (1 a restart may help, 64 usage, 78 configuration). Called by main() (obridbd.cpp) on the first thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "programs/obridbd/obridbd_published.h"

struct NodeConfig;

constexpr int OBRIDBD_EXIT_OK = 0;
constexpr int OBRIDBD_EXIT_FAILURE = 1;
constexpr int OBRIDBD_EXIT_HALTED = 2;
constexpr int OBRIDBD_EXIT_PLAN_DOES_NOT_FIT = 3;
constexpr int OBRIDBD_EXIT_USAGE = 64;
constexpr int OBRIDBD_EXIT_CONFIG = 78;
// Answer of the parsing steps when the start goes on.
constexpr int OBRIDBD_CONTINUE = -1;

constexpr uint32_t OBRIDBD_RATE_RUNS_MAX = 16;
constexpr size_t OBRIDBD_PATH_MAX = 512;
constexpr size_t OBRIDBD_DATA_DIR_MAX = 511;

// What the command line asked for beyond the configuration record itself.
struct ObridbdOptions {
  bool config_file_loaded = false;
  bool named_config = false;  // a file was named (option or positional): discovery does not run
  const char* rate_runs[OBRIDBD_RATE_RUNS_MAX] = {};
  uint32_t rate_run_count = 0;
  bool autotune_explain = false;
  bool autotune_probe = false;
  bool autotune_reprobe = false;
  bool check_config = false;
  bool metrics_snapshot = true;
  char metrics_snapshot_path[OBRIDBD_PATH_MAX] = {};
};

// Process-wide start-up values (written before any other thread starts, only read afterwards).
extern bool g_memory_plan_json;
extern uint64_t g_assume_memory;

// Reads argv left to right into config and options, printing as the usage rules say: OBRIDBD_CONTINUE, or the
// exit code (0 after --help/--version, 64 usage, 78 a named file that does not load).
int obridbd_parse_command_line(int argc, char** argv, NodeConfig* config, ObridbdOptions* options);
// Discovery (only without a named file), then environment overrides and validation: OBRIDBD_CONTINUE or 78.
int obridbd_finish_configuration(NodeConfig* config, ObridbdOptions* options);
// Check mode (--check-config, --memory-plan-json): the exit code.
int obridbd_check_mode(const NodeConfig* config, const ObridbdOptions* options);

void obridbd_print_usage(const char* program);
void obridbd_print_version(void);
// SIZE of --assume-memory: 0 with the bytes, -1 refused.
int obridbd_parse_size(const char* text, uint64_t* bytes_out);
// Set, not empty, and not one of the false words ("0", "false", "off", "no" in any letter case).
bool env_truthy(const char* name);

// 0 fits or is not enforced, 1 refuse, 3 the JSON plan says it does not fit.
int obridbd_memory_fit(const NodeConfig* config);
// Up to 127 bytes of the file into buf (NUL-terminated): true, or false when it cannot be opened or is empty.
bool obridbd_read_thp(const char* path, char buf[128]);

// Process hygiene before the command line: umask 077 and the open-file soft limit raised to the hard one.
void obridbd_process_hygiene(void);
// Start-up steps 10-13: huge pages, core dumps, I/O shaping and the certificate check (fills tls_cert).
void obridbd_memory_and_kernel_posture(const NodeConfig* config);
void obridbd_io_shaping(const NodeConfig* config);
void obridbd_check_tls_cert(const NodeConfig* config, TlsCertSummary* tls_cert);

// Start-up step 14: 0 with the directory present (created when only its last component was missing), or -1 with
// the reason in msg (the caller logs it FATAL "data_dir_unusable" and exits 1).
int obridbd_prepare_data_dir(const char* data_dir, char* msg, size_t msg_size);
// Start-up step 15: resolves the snapshot path and writes the stub; true when the snapshot is active.
bool obridbd_metrics_stub(const NodeConfig* config, ObridbdOptions* options, char* path_out, size_t path_size);
// The stub document for node_id at process_start_unix_ms into buf: its length, or 0 when it does not fit.
size_t obridbd_metrics_stub_text(uint32_t node_id, uint64_t process_start_unix_ms, char* buf, size_t size);
// The client port of node_addr: the number after the last ':' (7700 without one), cut to 16 bits.
uint16_t obridbd_client_port(const char* node_addr);
// Steps 16-18: the single-node warning, the bind host into bind_host (64 bytes) and the port collision check:
// OBRIDBD_CONTINUE or 78.
int obridbd_network_checks(const NodeConfig* config, char bind_host[64], uint16_t* client_port);
// A cluster member without mutual TLS whose fabric port binds loopback and whose every cluster address is on
// loopback: its fabric port takes each connection as a peer (only processes of this host can reach it).
bool obridbd_trust_loopback_fabric_peers(const NodeConfig* config, const char* bind_host);
// Step 28: the security posture line.
void obridbd_log_security_posture(const NodeConfig* config);

// Creates path and every missing parent (mode 0755): 0, or -1.
int mkdir_p(const char* path);
// Replaces `to` with text through a synced temporary file and a synced directory: 0, or -1 (the old file kept).
int atomic_write_text_file(const char* to, const char* text);
