// obrictl's dispatch surface: the connection settings of the run, the shared lazy connection, the confirmation
// prompt, failure reporting and every command's entry point. One run is one command; a usage error is always found
// before anything connects. Every command returns its exit code (0, 1, 2, 3 or 4) and never calls exit().
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "client/kavrin_client.h"

namespace obrictl {

// The settings every connection of the run uses: environment defaults, then global flags.
struct ConnSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 7700;
  bool tls = false;
  bool verify = true;
  std::string ca_file;  // empty: none
  std::string cert_file;
  std::string key_file;
  std::string server_name;
  uint32_t credential_kind = 0;  // 0 none, 1 bearer token, 2 API key
  std::string credential;
  int32_t timeout_ms = 0;  // 0: the library's defaults
};

extern ConnSettings conn;
extern const ConnSettings* g_cli_conn;
extern std::string g_prog;  // argv[0] when present and non-empty, else "obrictl"

// Entry point of the program; returns the exit code.
int obrictl_main(int argc, char** argv);

// Puts the run's globals (settings, program name, scale cache) back to their start values, so in-process tests do
// not see one another's runs.
void obrictl_reset_for_tests();

// argv holds the arguments after the command word (argv[0] is the first of them). handle is the shared unconnected
// handle for online commands and null for offline commands and for health/ready, which open their own.
typedef int (*ObrictlCommandFn)(KavrinClientHandle* handle, int argc, char** argv);

// Connects the shared handle with conn; 0, or -1 with both connect-failure lines printed (the command exits 3).
int need_client(KavrinClientHandle* handle);
// Connects handle with settings; 0 connected, -1 failed (the two connect-failure lines printed).
int connect_client(const ConnSettings& settings, KavrinClientHandle* handle);
// True to proceed. yes set, or standard input not a terminal: true without asking.
bool confirm_destructive(const char* action_text, bool yes);
// The prompt over an explicit input, for tests: in_is_tty false proceeds without asking.
bool confirm_destructive_io(const char* action_text, bool yes, FILE* in, bool in_is_tty);
// "%s: %s\n" to standard error: what, then describe_client_error of the handle's last failure.
void print_client_error(const char* what, const KavrinClientHandle* handle);
// Exit code after a failed library call: 1 when the last status is 0 or more, 3 when negative.
int client_failure_code(const KavrinClientHandle* handle);
// The help text, to standard output.
void usage();
// Overwrites a secret's bytes before its memory can be reused, then empties it.
void wipe_credential(std::string& credential);

// Account and transfer commands.
int cmd_create_account(KavrinClientHandle* handle, int argc, char** argv);
int cmd_seed(KavrinClientHandle* handle, int argc, char** argv);
int cmd_transfer(KavrinClientHandle* handle, int argc, char** argv);
int cmd_reserve(KavrinClientHandle* handle, int argc, char** argv);
int cmd_tiered_transfer(KavrinClientHandle* handle, int argc, char** argv);
int cmd_tiered_reserve(KavrinClientHandle* handle, int argc, char** argv);
int cmd_commit(KavrinClientHandle* handle, int argc, char** argv);
int cmd_rollback(KavrinClientHandle* handle, int argc, char** argv);
int cmd_tiered_commit(KavrinClientHandle* handle, int argc, char** argv);
int cmd_tiered_rollback(KavrinClientHandle* handle, int argc, char** argv);

// Read commands.
int cmd_get(KavrinClientHandle* handle, int argc, char** argv);
int cmd_history(KavrinClientHandle* handle, int argc, char** argv);
int cmd_pending(KavrinClientHandle* handle, int argc, char** argv);
int cmd_rejected(KavrinClientHandle* handle, int argc, char** argv);
int cmd_balance(KavrinClientHandle* handle, int argc, char** argv);
int cmd_balances(KavrinClientHandle* handle, int argc, char** argv);

// Probes, ledger registry and features. health and ready get a null handle and connect on their own.
int cmd_health(KavrinClientHandle* handle, int argc, char** argv);
int cmd_ready(KavrinClientHandle* handle, int argc, char** argv);
int cmd_ping(KavrinClientHandle* handle, int argc, char** argv);
int cmd_version(KavrinClientHandle* handle, int argc, char** argv);
int cmd_ledger_create(KavrinClientHandle* handle, int argc, char** argv);
int cmd_ledger_set_max_amount(KavrinClientHandle* handle, int argc, char** argv);
int cmd_ledger_set_expiry(KavrinClientHandle* handle, int argc, char** argv);
int cmd_activate_feature(KavrinClientHandle* handle, int argc, char** argv);

// Multi-node commands: each probes the --nodes list over connections of its own; upgrade-finalize activates through
// handle.
int cmd_upgrade_status(KavrinClientHandle* handle, int argc, char** argv);
int cmd_upgrade_finalize(KavrinClientHandle* handle, int argc, char** argv);
int cmd_autotune_plan(KavrinClientHandle* handle, int argc, char** argv);

// Membership and leadership. cmd_reconfig gets a null handle for its offline forms (--show-only,
// --force-single-voter); cmd_reconfig_promote_standby's argv[0] is "promote-standby".
int cmd_reconfig(KavrinClientHandle* handle, int argc, char** argv);
int cmd_reconfig_promote_standby(KavrinClientHandle* handle, int argc, char** argv);
int cmd_transfer_leadership(KavrinClientHandle* handle, int argc, char** argv);
// One node's state digests at a cut seq.
int cmd_digest_at_cut(KavrinClientHandle* handle, int argc, char** argv);

// Offline commands over a stopped node's files (handle always null).
int cmd_features(KavrinClientHandle* handle, int argc, char** argv);
int cmd_topology(KavrinClientHandle* handle, int argc, char** argv);
int cmd_join_status(KavrinClientHandle* handle, int argc, char** argv);
int cmd_history_floor_clear(KavrinClientHandle* handle, int argc, char** argv);

}  // namespace obrictl
