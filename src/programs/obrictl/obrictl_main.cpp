// obrictl's front: environment defaults and global flags into conn, the command table and dispatch, the shared
// lazy connection, the confirmation prompt, failure reporting and the help text.
// Invariant: usage errors (exit 2) are found before anything connects; the shared handle connects at most once and
// is closed before the run ends. Called by main() in obrictl.cpp and, in process, by the tests.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_values.h"

namespace obrictl {

// Filled once per run by obrictl_main, environment first and flags second, then read when a
// connection opens. Being a global, it keeps its values between in-process calls until
// obrictl_reset_for_tests puts the defaults back.
ConnSettings conn;
// need_client goes through this pointer rather than naming conn, so the settings used for the lazy
// connection can be redirected. obrictl_main points it back at conn before each online command.
const ConnSettings* g_cli_conn = &conn;
// The name shown in the usage text. obrictl_main replaces it with argv[0] when that is present and
// not empty.
std::string g_prog = "obrictl";

namespace {

constexpr const char* OBRICTL_VERSION = "0.0.1-preview";
// Inclusive limit: a token file of exactly 65536 bytes is still read, one byte more is refused
// before any buffer is allocated.
constexpr long TOKEN_FILE_MAX_BYTES = 65536;
// Checked before the conversion to milliseconds. At the limit, 3600 * 1000 = 3600000, which fits
// the int32_t timeout_ms.
constexpr uint32_t TIMEOUT_SECONDS_MAX = 3600;
// Characters fgets may store from the answer; the buffer adds one more for the terminating NUL.
constexpr size_t CONFIRM_LINE_CHARS = 15;

// Binds a command word to its function. The function receives only the arguments after the word,
// and its return value becomes the exit code. Rows outside ONLINE_COMMANDS are called with a null
// handle.
struct ObrictlCommandRow {
  const char* word;
  ObrictlCommandFn fn;
};

// The words that get the shared handle, in the order operators' scripts have always seen them.
const ObrictlCommandRow ONLINE_COMMANDS[] = {
    {"reconfig", cmd_reconfig},
    {"ledger-set-max-amount", cmd_ledger_set_max_amount},
    {"ledger-create", cmd_ledger_create},
    {"ledger-set-expiry", cmd_ledger_set_expiry},
    {"upgrade-status", cmd_upgrade_status},
    {"upgrade-finalize", cmd_upgrade_finalize},
    {"autotune-plan", cmd_autotune_plan},
    {"activate-feature", cmd_activate_feature},
    {"digest-at-cut", cmd_digest_at_cut},
    {"transfer-leadership", cmd_transfer_leadership},
    {"ping", cmd_ping},
    {"version", cmd_version},
    {"create-account", cmd_create_account},
    {"seed", cmd_seed},
    {"balances", cmd_balances},
    {"balance", cmd_balance},
    {"transfer", cmd_transfer},
    {"reserve", cmd_reserve},
    {"tiered-transfer", cmd_tiered_transfer},
    {"tiered-reserve", cmd_tiered_reserve},
    {"commit", cmd_commit},
    {"rollback", cmd_rollback},
    {"tiered-commit", cmd_tiered_commit},
    {"tiered-rollback", cmd_tiered_rollback},
    {"get", cmd_get},
    {"history", cmd_history},
    {"pending", cmd_pending},
    {"rejected", cmd_rejected},
};
// Stops the build when a row is added or dropped without updating the count, so the set of words
// that receive the shared handle cannot change unnoticed.
static_assert(sizeof(ONLINE_COMMANDS) / sizeof(ONLINE_COMMANDS[0]) == 28);

// Probes open their own connection so their verdict is about reaching the node, not about a shared handle.
const ObrictlCommandRow OWN_CONNECTION_COMMANDS[] = {
    {"health", cmd_health},
    {"ready", cmd_ready},
};

// Work on a stopped node's files; never connect.
const ObrictlCommandRow OFFLINE_COMMANDS[] = {
    {"join-status", cmd_join_status},
    {"features", cmd_features},
    {"history-floor-clear", cmd_history_floor_clear},
    {"topology", cmd_topology},
};

// Takes the table by reference to its array type, so N is deduced and the loop covers the whole
// table without a sentinel row.
template <size_t N>
const ObrictlCommandRow* find_command(const ObrictlCommandRow (&table)[N], const char* word) {
  // The match is exact and case-sensitive, with no prefix matching: "balance" does not select
  // "balances", and "Ping" finds nothing.
  for (const ObrictlCommandRow& row : table)
    if (strcmp(row.word, word) == 0) return &row;
  // Null means the word is not in this table. obrictl_main relies on that to try the next table
  // and finally to report an unknown command.
  return nullptr;
}

// Treats a variable that is set but empty like one that is unset, so exporting NAME= leaves the
// current setting alone. The result points into the process environment and is copied by the
// callers when they assign it to a string.
const char* non_empty_env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != 0 ? value : nullptr;
}

// Environment defaults, in the documented order; values that do not parse are ignored.
void read_environment(ConnSettings& settings) {
  // The current value is passed as the fallback, so an absent variable leaves the setting
  // unchanged.
  settings.tls = env_bool("OBRIDB_CLIENT_TLS_ENABLED", settings.tls ? 1 : 0) != 0;
  settings.verify = env_bool("OBRIDB_CLIENT_TLS_VERIFY", settings.verify ? 1 : 0) != 0;
  if (const char* v = non_empty_env("OBRIDB_CLIENT_TLS_CA_FILE")) settings.ca_file = v;
  if (const char* v = non_empty_env("OBRIDB_CLIENT_TLS_CERT_FILE")) settings.cert_file = v;
  if (const char* v = non_empty_env("OBRIDB_CLIENT_TLS_KEY_FILE")) settings.key_file = v;
  if (const char* v = non_empty_env("OBRIDB_CLIENT_TLS_SERVER_NAME")) settings.server_name = v;
  // Must follow the reads above: a configured CA, certificate or key file turns TLS on even when
  // OBRIDB_CLIENT_TLS_ENABLED is false. A server name alone does not.
  if (!settings.ca_file.empty() || !settings.cert_file.empty() || !settings.key_file.empty()) settings.tls = true;
  if (const char* v = non_empty_env("OBRIDB_CLIENT_HOST")) settings.host = v;
  uint32_t number = 0;
  if (const char* v = non_empty_env("OBRIDB_CLIENT_PORT")) {
    // The range is tested on the 32-bit value before narrowing. Without that, 70000 would wrap to
    // port 4464 (70000 - 65536). A rejected value keeps the earlier port.
    if (parse_u32(v, &number) == 0 && number >= 1 && number <= 65535) settings.port = static_cast<uint16_t>(number);
  }
  if (const char* v = non_empty_env("OBRIDB_CLIENT_TIMEOUT")) {
    // Seconds in, milliseconds stored: "30" gives 30000. Zero, anything above 3600 and text that
    // does not parse all leave timeout_ms as it was.
    if (parse_u32(v, &number) == 0 && number >= 1 && number <= TIMEOUT_SECONDS_MAX)
      settings.timeout_ms = static_cast<int32_t>(number * 1000);
  }
}

// Reads a bearer token, trailing white space removed. false: the caller prints the token-file line and exits 2.
bool read_token_file(const char* path, std::string& token) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  struct stat st;
  // The size comes from the open descriptor, not from the path, so it describes the same file that
  // is read below even if the path is replaced meanwhile.
  bool ok = fstat(fileno(f), &st) == 0 && st.st_size >= 0 && st.st_size <= TOKEN_FILE_MAX_BYTES;
  std::string content;
  if (ok) {
    // The buffer gets its final size in one step, so the read does not make it grow and leave
    // partial copies of the token in freed memory.
    content.resize(static_cast<size_t>(st.st_size));
    // A short read counts as failure, for instance when the file shrinks after fstat, so a
    // truncated token is not accepted. An empty file passes here and is rejected by the end == 0
    // test below.
    ok = content.empty() || fread(content.data(), 1, content.size(), f) == content.size();
  }
  fclose(f);
  if (!ok) {
    // Part of the token may already be in the buffer when the read fails, so it is zeroed on this
    // path too. The caller's token is still untouched.
    wipe_credential(content);
    return false;
  }
  size_t end = content.size();
  // Walks back from the end only; leading and inner white space stays part of the token. A file
  // holding "abc \r\n" has size 6 and stops at end = 3, giving "abc".
  while (end > 0 &&
         (content[end - 1] == ' ' || content[end - 1] == '\t' || content[end - 1] == '\r' || content[end - 1] == '\n'))
    end--;
  // An empty or all-blank file is a failure, not an empty credential.
  if (end == 0) {
    wipe_credential(content);
    return false;
  }
  // The old secret is zeroed before it is replaced, because assign may reuse or free its storage
  // without clearing all of it. This happens only once the new token is known to be usable.
  wipe_credential(token);
  token.assign(content, 0, end);
  wipe_credential(content);
  return true;
}

// Which global flags take a value; every other global flag is a switch.
bool flag_takes_value(const char* flag) {
  // Has to stay in step with the chain in parse_global_flags. A flag listed here without a branch
  // there would consume its value and have no effect; a branch there without an entry here would
  // not be reached.
  for (const char* f : {"--host", "--port", "--timeout", "--tls-ca-file", "--tls-cert-file", "--tls-key-file",
                        "--tls-server-name", "--api-key", "--token", "--token-file"})
    if (strcmp(flag, f) == 0) return true;
  return false;
}

// Decides where the global flags end. The first argument that fails this test is taken as the
// command word, so a mistyped flag is later reported as an unknown command.
bool is_global_flag(const char* arg) {
  return flag_takes_value(arg) || strcmp(arg, "--tls") == 0 || strcmp(arg, "--tls-no-verify") == 0;
}

// Consumes the global flags from argv[1]; returns the index of the command word (argc when there is none), or -1
// after a usage error was printed.
int parse_global_flags(int argc, char** argv, ConnSettings& settings) {
  int i = 1;
  // Stops at the first argument that is not a global flag; from the command word on, everything
  // belongs to the command. For "obrictl --port 7701 ping", i goes from 1 to 3 and 3 is returned.
  // Repeated flags are applied in order, so the last one wins.
  for (; i < argc && is_global_flag(argv[i]); i++) {
    const char* flag = argv[i];
    if (strcmp(flag, "--tls") == 0) {
      settings.tls = true;
      continue;
    }
    if (strcmp(flag, "--tls-no-verify") == 0) {
      // Skipping verification only has meaning on a TLS connection, so this switch also turns TLS
      // on.
      settings.tls = true;
      settings.verify = false;
      continue;
    }
    // Checked before argv[++i], which would otherwise hand the terminating null pointer to strcmp
    // or a string assignment.
    if (i + 1 >= argc) {
      need_value(flag);
      if (strcmp(flag, "--timeout") == 0) fprintf(stderr, "--timeout: expected 1..3600 seconds\n");
      return -1;
    }
    // Steps over the value, and the loop's own i++ then moves to the next flag. The value is taken
    // whatever it looks like: "--host --tls" makes "--tls" the host.
    const char* value = argv[++i];
    uint32_t number = 0;
    if (strcmp(flag, "--host") == 0) {
      settings.host = value;
    } else if (strcmp(flag, "--port") == 0) {
      // The upper bound is checked before the cast to uint16_t, which would silently drop the high
      // bits.
      if (parse_u32(value, &number) != 0 || number > 65535) {
        bad_value(flag, value);
        return -1;
      }
      settings.port = static_cast<uint16_t>(number);
    } else if (strcmp(flag, "--timeout") == 0) {
      // Unlike the environment form, which ignores a bad value, a bad flag value ends the run with
      // a usage error.
      if (parse_u32(value, &number) != 0 || number < 1 || number > TIMEOUT_SECONDS_MAX) {
        fprintf(stderr, "--timeout: expected 1..3600 seconds\n");
        return -1;
      }
      settings.timeout_ms = static_cast<int32_t>(number * 1000);
    } else if (strcmp(flag, "--tls-ca-file") == 0) {
      settings.ca_file = value;
      // Naming a TLS file implies TLS, as it does for the environment variables, so --tls need not
      // be given as well.
      settings.tls = true;
    } else if (strcmp(flag, "--tls-cert-file") == 0) {
      settings.cert_file = value;
      settings.tls = true;
    } else if (strcmp(flag, "--tls-key-file") == 0) {
      settings.key_file = value;
      settings.tls = true;
    } else if (strcmp(flag, "--tls-server-name") == 0) {
      // Sets the name only and does not enable TLS; without another TLS option the connection
      // stays as configured.
      settings.server_name = value;
    } else if (strcmp(flag, "--api-key") == 0) {
      // Still honoured, but the operator must know the key is readable by every local user while this runs.
      fprintf(stderr,
              "warning: --api-key puts the secret in the process list (ps, /proc/<pid>/cmdline); obrictl has no file "
              "or environment form for an API key yet\n");
      // There is one credential slot, so the kind and the secret are replaced together. With
      // "--api-key K --token T" the result is the bearer token T, and K has been wiped from the
      // string before the overwrite.
      wipe_credential(settings.credential);
      settings.credential_kind = KAVRIN_AUTH_API_KEY;
      settings.credential = value;
    } else if (strcmp(flag, "--token") == 0) {
      fprintf(stderr,
              "warning: --token puts the secret in the process list (ps, /proc/<pid>/cmdline); use --token-file PATH "
              "instead\n");
      wipe_credential(settings.credential);
      settings.credential_kind = KAVRIN_AUTH_BEARER_TOKEN;
      settings.credential = value;
    } else if (strcmp(flag, "--token-file") == 0) {
      // read_token_file does its own wiping of the previous credential and changes it only on
      // success, so the kind is set after it returns true.
      if (!read_token_file(value, settings.credential)) {
        fprintf(stderr, "cannot read token file '%s'\n", value);
        return -1;
      }
      settings.credential_kind = KAVRIN_AUTH_BEARER_TOKEN;
    }
  }
  return i;
}

// reconfig picks its form before anything else: the offline forms never get the handle.
int run_reconfig(KavrinClientHandle* handle, int argc, char** argv) {
  // Recognised only as the first argument, and tested before the scan below, so this form keeps
  // the handle even if one of the offline options follows it.
  if (argc >= 1 && strcmp(argv[0], "promote-standby") == 0) return cmd_reconfig_promote_standby(handle, argc, argv);
  // The options may stand anywhere among the arguments, so all of them are scanned. Passing null
  // instead of the handle means need_client returns -1 for these forms and cannot open a
  // connection.
  for (int i = 0; i < argc; i++)
    if (strcmp(argv[i], "--show-only") == 0 || strcmp(argv[i], "--force-single-voter") == 0)
      return cmd_reconfig(nullptr, argc, argv);
  return cmd_reconfig(handle, argc, argv);
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Turns "not configured" into the null pointer used for optional fields. The pointer is borrowed
// from the string and is valid only while that string is unchanged.
const char* path_or_null(const std::string& path) { return path.empty() ? nullptr : path.c_str(); }

// One help line: indent spaces, then the text.
void line(int indent, const char* text) { printf("%*s%s\n", indent, "", text); }

// A block of explanation lines 17 spaces in.
void explain(std::initializer_list<const char*> lines) {
  for (const char* text : lines)
    line(17, text);
}

}  // namespace

// Zeroes the characters before clearing, since clear() only resets the length and leaves the bytes
// in memory. Writing through a volatile pointer keeps the compiler from dropping the stores as
// dead. An empty string is fine: the loop does not run.
void wipe_credential(std::string& credential) {
  volatile char* p = credential.data();
  for (size_t i = 0; i < credential.size(); i++)
    p[i] = 0;
  credential.clear();
}

// Makes the shared connection lazy. A command calls this after checking its arguments; the first
// call connects and later ones return 0 because sock is already non-negative. A null handle gives
// -1 without a message, while a failed connect has printed its own.
int need_client(KavrinClientHandle* handle) {
  if (handle == nullptr) return -1;
  if (handle->sock >= 0) return 0;
  return connect_client(g_cli_conn != nullptr ? *g_cli_conn : conn, handle);
}

// Starts by initialising the handle, so it must not be passed one that already holds an open
// connection; need_client tests sock first for that reason. Returns 0 when connected, or -1 after
// printing the cause to stderr.
int connect_client(const ConnSettings& settings, KavrinClientHandle* handle) {
  kavrin_client_init(handle);
  KavrinClientOptions options;
  kavrin_client_options_defaults(&options);
  // Set before the library applies its environment, and not assigned again below, so the
  // environment step has the last word on it. The fields assigned after that step take obrictl's
  // own settings instead.
  if (!settings.host.empty() && is_loopback_host(settings.host)) options.allow_plaintext = 1;
  kavrin_client_options_apply_env(&options);
  // The options hold pointers into the strings of settings, so settings must stay unchanged until
  // kavrin_client_connect returns.
  options.host = settings.host.c_str();
  options.port = settings.port;
  options.tls_enabled = settings.tls ? 1 : 0;
  options.tls_verify = settings.verify ? 1 : 0;
  // Always the opposite of tls_verify, so the two fields cannot contradict each other.
  options.tls_insecure_skip_verify = settings.verify ? 0 : 1;
  options.tls_ca_file = path_or_null(settings.ca_file);
  options.tls_cert_file = path_or_null(settings.cert_file);
  options.tls_key_file = path_or_null(settings.key_file);
  options.tls_server_name = path_or_null(settings.server_name);
  options.auth_type = settings.credential_kind;
  // Kind 0 means no credential was given; the pointer is then null rather than an empty string.
  options.auth_credential = settings.credential_kind != 0 ? settings.credential.c_str() : nullptr;
  // One number covers all three phases, each with its own limit. When no timeout was set, the
  // values from the library defaults and environment stand.
  if (settings.timeout_ms > 0) {
    options.connect_timeout_ms = settings.timeout_ms;
    options.read_timeout_ms = settings.timeout_ms;
    options.write_timeout_ms = settings.timeout_ms;
  }
  if (kavrin_client_connect(handle, &options) != 0) {
    fprintf(stderr, "Cannot connect to %s:%u — %s\n", settings.host.c_str(), static_cast<unsigned>(settings.port),
            kavrin_client_last_error(handle));
    fprintf(stderr, "Is ObriDB daemon running? ./tools/obridbd --port 7700 --data-dir data\n");
    return -1;
  }
  return 0;
}

// Returns true to proceed. Input that is not a terminal counts as consent, so scripts do not block
// on a prompt. The stream and the terminal answer are parameters, which lets a caller exercise the
// prompt without a real terminal.
bool confirm_destructive_io(const char* action_text, bool yes, FILE* in, bool in_is_tty) {
  if (yes || !in_is_tty) return true;
  fprintf(
      stderr,
      "WARNING: about to %s.\nThis changes cluster membership/quorum and can affect availability.\nContinue? [y/N] ",
      action_text);
  // The prompt has no newline at its end, so it is flushed before the read starts waiting.
  fflush(stderr);
  char answer[CONFIRM_LINE_CHARS + 1] = {};
  // End of input or a read error counts as a refusal. So does a bare Enter, where answer[0] is the
  // newline.
  if (fgets(answer, sizeof answer, in) == nullptr) return false;
  // Only the first character counts: "yes" and "Y" agree, while " y" with a leading space
  // declines.
  return answer[0] == 'y' || answer[0] == 'Y';
}

bool confirm_destructive(const char* action_text, bool yes) {
  return confirm_destructive_io(action_text, yes, stdin, isatty(STDIN_FILENO) == 1);
}

void print_client_error(const char* what, const KavrinClientHandle* handle) {
  char description[320];
  describe_client_error(handle, description);
  fprintf(stderr, "%s: %s\n", what, description);
}

// Separates an answer from silence: a status of zero or more gives exit 1, and a negative one,
// where no status came back, gives exit 3.
int client_failure_code(const KavrinClientHandle* handle) { return kavrin_client_last_status(handle) >= 0 ? 1 : 3; }

// Writes to stdout in every case, including after a usage error, and does not choose the exit
// code. obrictl_main returns 0 when help was asked for and 2 otherwise.
void usage() {
  const char* prog = g_prog.c_str();
  printf("%s %s: drive an ObriDB node, or inspect a stopped node's data directory\n", prog, OBRICTL_VERSION);
  printf("\nUsage:\n");
  printf("  %s [GLOBAL FLAGS] COMMAND [ARGS]\n", prog);
  printf("  %s --help\n", prog);
  printf("  %s --version\n", prog);

  printf("\nGlobal flags:\n");
  line(2, "--host HOST         daemon host (default 127.0.0.1; env OBRIDB_CLIENT_HOST)");
  line(2, "--port PORT         daemon port (default 7700; env OBRIDB_CLIENT_PORT)");
  line(2, "--timeout SECONDS   connect/read/write timeout, 1..3600 (env OBRIDB_CLIENT_TIMEOUT)");
  line(2, "--tls | --tls-ca-file F | --tls-cert-file F | --tls-key-file F |");
  line(2, "--tls-server-name N | --tls-no-verify        TLS (also via OBRIDB_CLIENT_TLS_* env)");
  line(
      2,
      "--api-key KEY | --token JWT   credential sent in MSG_AUTH after connecting (--token-file PATH keeps it off ps)");
  line(2, "status commands (health/ready/topology) accept --json for machine-readable output");

  printf("\nCommands:\n");
  line(2, "ping");
  line(2, "version                                  print build identity of the connected daemon");
  line(2, "health [--verbose] [--json]");
  explain({"liveness probe — exit 0 ok / 1 unresponsive or degraded (refusing writes) / 3 unreachable"});
  line(2, "ready [--max-lag N] [--verbose] [--json]");
  explain({"readiness probe (k8s exec) — exit 0 ready / 1 recovering / 3 unreachable"});
  line(2, "create-account --id ID --ledger LEDGER [--currency C] [--tier T]");
  line(17, "[--limit-low N] [--limit-high N] [--flags N]");
  line(17, "[--debit-normal] [--credit-normal] [--control]");
  line(17, "[--settlement] [--allow-negative] [--closed]");
  line(17, "[--no-debit] [--no-credit]");
  line(2, "seed --control ID --id ID --amount N [--ledger L] [--currency C]");
  line(7, "[--source S] [--txn TXN]");
  line(2, "balance --id ID --ledger L --currency C [--min-batch-seq SEQ] [--scaled]");
  explain({"an account is named by (ledger, currency, id)"});
  line(2, "balances --id ID --ledger L");
  explain({"every balance ID holds in ledger L, one row per currency"});
  line(2, "transfer --from ID --to ID --amount N --txn TXN [--source S] [--ledger L] [--currency C]");
  line(2, "reserve --from ID --to ID --amount N --txn TXN [--source S] [--ledger L] [--currency C]");
  line(2, "tiered-transfer --dr-position ID --cr-position ID --dr-settlement ID --cr-settlement ID");
  line(18, "--amount N --txn TXN [--source S] [--ledger L] [--currency C]");
  line(2, "tiered-reserve  --dr-position ID --cr-position ID --dr-settlement ID --cr-settlement ID");
  line(18, "--amount N --txn TXN [--source S] [--ledger L] [--currency C]");
  // By key the ledger is required: the transfer id is derived from it, and no transfer lives in ledger 0.
  line(2, "commit [TRANSFER_ID] [--transfer-id ID] [--source S --ledger L --txn TXN [--currency C]]");
  line(2, "rollback [TRANSFER_ID] [--transfer-id ID] [--source S --ledger L --txn TXN [--currency C]]");
  line(2, "tiered-commit [TRANSFER_ID] [--transfer-id ID] [--source S --ledger L --txn TXN [--currency C]]");
  line(2, "tiered-rollback [TRANSFER_ID] [--transfer-id ID] [--source S --ledger L --txn TXN [--currency C]]");
  line(2, "get --transfer-id ID | --source S --ledger L --txn TXN --currency C");
  line(2, "history --id ID --ledger L --currency C [--limit N] [--after-seq N] [--after-index N]");
  line(2, "pending [--limit N] [--after-seq N] [--after-index N]");
  line(2, "rejected [--limit N] [--after-seq N] [--after-index N]");
  line(2, "topology show  --data-dir DIR [--json]                    print each member's placement");
  line(2, "topology check --data-dir DIR [--policy P] [--json]       validate layout (exit 0/1/4 = OK/WARN/REJECT)");
  explain({"P: none|single_region_ha|regional_voters|primary_with_dr|custom"});
  line(2, "reconfig --data-dir DIR (--show-only | --bump-only | (--promote ID | --demote ID)...) [--yes]");
  line(2, "reconfig --data-dir DIR --force-single-voter NODE_ID [--yes]  (OFFLINE; daemon must be stopped)");
  explain({
      "show or mutate the committed ClusterConfig (submits MSG_CLUSTER_RECONFIG);",
      "--promote/--demote are repeatable",
      "mutating variants prompt for confirmation on an interactive",
      "terminal; pass --yes/-y to skip (non-interactive use never prompts)",
      "--show-only and --force-single-voter are offline (read/write",
      "cluster_config.dat directly, daemon stopped); the others",
      "connect to the leader and only ACK after quorum-commit + apply.",
      "A single role flip (one --promote/--demote) is a single-server",
      "change applied directly. Passing two+ flips submits a STABLE",
      "target the leader reaches via Raft 4.3 joint consensus",
      "(C_old,new -> C_new); client-submitted joint configs are still",
      "rejected. config_term is resolved by the leader. Requires the",
      "cluster-admin role.",
  });
  line(2, "reconfig promote-standby --group G (or --region G) [--yes]");
  explain({
      "leader picks the highest-priority caught-up standby learner in",
      "group G and promotes it to voter (per-lane catch-up verified).",
  });
  line(2, "join-status --data-dir DIR [--snapshot-dir DIR] [--metrics FILE] [--json]");
  explain({
      "the full-copy join on this node (offline): the journal in",
      "force, the driver's state and HISTORY_OK. Exit 1 while a",
      "join is in force or HISTORY_OK is unset.",
  });
  line(2, "features show --data-dir DIR [--meta-dir DIR] [--json]");
  explain({
      "report which cluster features are ACTIVATED (offline,",
      "reads features.dat). Activation is not retroactive, so",
      "check this BEFORE taking reservations you mean to expire.",
  });
  line(2, "history-floor-clear --data-dir DIR --segments-dir DIR --snapshot-dir DIR");
  explain({
      "OFFLINE, node stopped (refused while the node holds the",
      "data-dir lock): remove a stale history-purge LOGICAL",
      "floor from both purge-manifest copies (history_purge.dat in",
      "the segments dir, history_purge.marker in the snapshot dir),",
      "keeping the physical floor; an unreadable copy is left as",
      "is. The floor is re-derived from the snapshot and the log at",
      "the next boot.",
  });
  line(2, "upgrade-status --nodes HOST:PORT[,...] [--json]");
  explain({
      "rolling-upgrade view: each node's build, wire/ctrl",
      "version windows and cluster features; a node on the",
      "previous release shows as such. Name every voter and",
      "learner. Exit 1 if a node does not answer.",
  });
  line(2, "autotune-plan --nodes HOST:PORT[,...] --config FILE [--hot-window-s 60]");
  explain({
      "cluster-uniform sizing (max_accounts, dedup limits) from",
      "every voter's usable memory and the cluster rating; prints",
      "a config snippet for every node. Read-only.",
  });
  line(2, "upgrade-finalize --nodes HOST:PORT[,...] [--yes]");
  explain({
      "the upgrade's point of no return: activate the upgrade",
      "gates every node supports (never operator features such",
      "as history-purge). Refused while any node is unreachable",
      "or still on the previous release. IRREVERSIBLE.",
      "The activations go to --host/--port: name that node in --nodes.",
  });
  line(2, "activate-feature --feature history-purge [--yes]  (or --id N)");
  explain({
      "(reserve-expiry and snapshot-cluster-config are ALWAYS ON:",
      "naming one answers OK and changes nothing; history-purge",
      "activates itself on a leader with history_retention_hours",
      "set, so this is never required)",
  });
  line(2, "ledger-create --ledger N --currency C [--ttl-seconds S]");
  line(16, "[--mode default|position-settlement] [--default-tier T]");
  line(16, "[--position-tier T] [--settlement-tier T] [--yes]");
  explain({
      "register ledger N for currency C (sending the same record again",
      "is answered OK); ledger-scoped administrative operations refuse",
      "an unregistered ledger as an unknown ledger; refused when the",
      "ledger already holds accounts in another currency",
  });
  line(2, "activate-feature --feature ledger-registry-enforce --yes");
  explain({
      "refuse transfers/account creates on UNREGISTERED ledgers,",
      "cluster-wide (one-way; refused while any account is on one)",
  });
  line(2, "ledger-set-max-amount --ledger N --max M [--yes]  (M=0 clears the cap)");
  line(2, "ledger-set-expiry --ledger N (--ttl-seconds S | --ttl-ns NS) [--yes]");
  line(20, "(0 disables expiry)");
  line(2, "digest-at-cut --seq S [--timeout-ms N] [--walk-budget-ms N] [--no-cold]");
  line(16, "[--no-identities] [--json]");
  explain({
      "replicated-state digests of THIS node captured at exactly",
      "applied == S (balances, holds, idempotency, history,",
      "registries, retention, chain head). Ask every node at the",
      "same S and compare. Waits up to N ms (default 30000) for S;",
      "exit 0 captured, 4 too_late / not_reached / busy /",
      "multilane / unavailable (printed). --no-cold skips the",
      "cold-tier walk behind idem_all. --no-identities (implies",
      "--no-cold) skips the resident identity walk, so the capture",
      "holds the node for O(accounts), not O(identities); stage,",
      "idem, identity and idem_all are then 0. Requires cluster-admin.",
  });
  line(2, "transfer-leadership --target NODE_ID [--yes]");
  explain({
      "gracefully hand leadership to NODE_ID (Raft 3.10); the target",
      "must be a caught-up voter. Connects to the leader; the election",
      "may still be in flight on return. Requires the cluster-admin role.",
  });

  printf("\nTLS options:\n");
  line(2, "--tls                     Enable TLS for the raw TCP connection");
  line(2, "--tls-ca-file PATH        CA bundle for server verification");
  line(2, "--tls-cert-file PATH      Client certificate for mTLS");
  line(2, "--tls-key-file PATH       Client private key for mTLS");
  line(2, "--tls-server-name NAME    Override TLS SNI/hostname verification name");
  line(2, "--tls-no-verify           Disable server certificate verification");
  line(2, "--api-key KEY             Authenticate the connection with an API key (MSG_AUTH)");
  line(2, "--token TOKEN             Authenticate with a JWT/OIDC bearer token");
  line(2, "--token-file PATH         Read a bearer token from a file (e.g. a mounted SA token)");

  // Restates codes that are set elsewhere, so both must change together: client_failure_code
  // yields 1 or 3, usage errors in obrictl_main yield 2, and the digest reply reader adds 4.
  printf("\nExit status (every command):\n");
  line(2, "0  success");
  line(2, "1  the engine answered with a non-success status (its name and number are");
  line(5, "printed), or the operation was refused or not confirmed");
  line(2, "2  usage error: unknown command or option, missing or malformed argument");
  line(5, "(checked before connecting, so it does not depend on a daemon)");
  line(2, "3  cannot connect, or a transport error (no answer); for an offline");
  line(5, "command, the file it reads cannot be opened or decoded");
  printf("Command-specific:\n");
  line(2, "health          1 reachable but unresponsive, or degraded (refusing writes)");
  line(2, "ready           1 reachable but not ready (no leader / catching up)");
  line(2, "join-status     1 a join is in force or HISTORY_OK is unset");
  line(2, "topology check  1 WARN, 4 REJECT");
  line(2, "upgrade-status  1 a node did not answer (verdict INCOMPLETE)");
  line(2, "upgrade-finalize 1 refused (a node unreachable or on the previous release)");
  line(2, "autotune-plan   1 a voter did not report its memory, or nothing fits");
  line(2, "history-floor-clear 1 refused, or a manifest copy still carries a floor");
  line(2, "digest-at-cut   4 answered but not captured (too_late, not_reached, busy,");
  line(18, "multilane, unavailable)");
}

void obrictl_reset_for_tests() {
  // The secret is zeroed first because the assignment on the next line replaces the string without
  // promising to clear its old bytes.
  wipe_credential(conn.credential);
  conn = ConnSettings();
  g_cli_conn = &conn;
  g_prog = "obrictl";
  // The currency scale cache also outlives a single obrictl_main call, so it is emptied to keep
  // one test's values out of the next.
  currency_scale_cache_reset();
}

int obrictl_main(int argc, char** argv) {
  // Guards against an argc of 0 and a null or empty argv[0], both of which an in-process caller or
  // an unusual exec can produce.
  g_prog = argc >= 1 && argv[0] != nullptr && argv[0][0] != 0 ? argv[0] : "obrictl";
  if (argc < 2) {
    usage();
    return 2;
  }
  // The environment has to be read before the flags so that a flag overrides the matching
  // variable.
  read_environment(conn);
  int word_index = parse_global_flags(argc, argv, conn);
  if (word_index < 0) return 2;
  // Global flags without a command, as in "obrictl --tls", are a usage error like an empty command
  // line.
  if (word_index >= argc) {
    usage();
    return 2;
  }
  const char* word = argv[word_index];
  // Counts what follows the command word. For "obrictl --tls balance --id 5", argc is 5 and
  // word_index is 2, so cmd_argc is 2 and cmd_argv[0] is "--id".
  int cmd_argc = argc - word_index - 1;
  char** cmd_argv = argv + word_index + 1;
  int code;
  // Reached only after the global flags parsed, so "--port 7701 --help" prints the help and exits
  // 0, while a malformed port before --help still exits 2.
  if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 || strcmp(word, "help") == 0) {
    usage();
    code = 0;
  } else if (strcmp(word, "--version") == 0 || strcmp(word, "-V") == 0) {
    printf("obrictl %s\n", OBRICTL_VERSION);
    code = 0;
  } else if (const ObrictlCommandRow* own = find_command(OWN_CONNECTION_COMMANDS, word)) {
    code = own->fn(nullptr, cmd_argc, cmd_argv);
  } else if (const ObrictlCommandRow* offline = find_command(OFFLINE_COMMANDS, word)) {
    code = offline->fn(nullptr, cmd_argc, cmd_argv);
  } else if (const ObrictlCommandRow* online = find_command(ONLINE_COMMANDS, word)) {
    KavrinClientHandle handle;
    // Needed before the command runs: need_client reads sock to decide whether a connection is
    // open, and an uninitialised value could pass for one.
    kavrin_client_init(&handle);
    g_cli_conn = &conn;
    // reconfig is the one online word not called through its table row, because some of its forms
    // must not receive the handle. Its row still matters, since it is what leads here.
    if (strcmp(word, "reconfig") == 0) {
      code = run_reconfig(&handle, cmd_argc, cmd_argv);
    } else {
      code = online->fn(&handle, cmd_argc, cmd_argv);
    }
    // The connection is opened on demand, so a command that stopped at a usage error may have
    // nothing to close. Commands return here rather than exit, which keeps this the single closing
    // point for the shared handle.
    if (handle.sock >= 0) kavrin_client_close(&handle);
  } else {
    fprintf(stderr, "unknown command: %s\n\n", word);
    usage();
    code = 2;
  }
  return code;
}

}  // namespace obrictl
