// The daemon's start-up pieces before the engine opens: command line, discovery, check mode, process hygiene,
// memory and kernel posture, the data directory, the metrics stub, network checks, and the atomic file helpers.
// Invariant: nothing here retries; each refusal prints or logs one line and answers the exit code that tells an
// operator whether a restart can help. Called by main() on the first thread; atomic_write_text_file also by the
// metrics snapshot writer.
#include "programs/obridbd/obridbd_startup.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "dedup/ledger_dedup_store.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_paths.h"
#include "net/ledger_tls.h"
#include "node/ledger_engine_mem_plan.h"
#include "planning/ledger_config_threads.h"
#include "planning/ledger_io_stats.h"
#include "planning/ledger_mem_plan.h"

// Command-line switches of this process.
bool g_memory_plan_json = false;
// Bytes, where 0 means the switch was not given. obridbd_parse_size refuses a size that comes to
// 0, so a parsed value cannot be mistaken for "not given".
uint64_t g_assume_memory = 0;

namespace {

constexpr const char* DAEMON = "daemon";

// A null source becomes the empty string. A source that does not fit is cut to dst_size - 1 bytes,
// and the result still ends in a NUL. A dst_size of 0 writes nothing.
void copy_text(char* dst, size_t dst_size, const char* src) {
  if (dst_size == 0) return;
  snprintf(dst, dst_size, "%s", src != nullptr ? src : "");
}

// The next argument counts as the value even when it starts with a dash, so "--port --help" takes
// "--help" as the port.
bool has_value(int argc, int i) { return i + 1 < argc; }

// Answers the usage exit code so that the parser can return this call directly. The one-line
// reason goes to stderr, the usage text to stdout.
int missing_value(const char* program, const char* option) {
  fprintf(stderr, "missing value for %s\n", option);
  obridbd_print_usage(program);
  return OBRIDBD_EXIT_USAGE;
}

bool readable_file(const char* path) { return path != nullptr && path[0] != '\0' && access(path, R_OK) == 0; }

}  // namespace

// Unset and empty both count as off. A set value is on unless it is one of the false words as a
// whole, so "1", "yes" and "00" are on while "OFF" is off.
bool env_truthy(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || value[0] == '\0') return false;
  // The false words count in any letter case, so "False" or "Off" never switch a feature on by accident.
  static const char* const FALSE_WORDS[] = {"0", "false", "off", "no"};
  for (const char* word : FALSE_WORDS) {
    if (strcasecmp(value, word) == 0) return false;
  }
  return true;
}

void obridbd_print_usage(const char* program) {
  // argv[0] may be missing or empty when the process is started with an unusual argument list, so
  // the usage lines fall back to a fixed name.
  const char* p = (program != nullptr && program[0] != '\0') ? program : "obridbd";
  printf(
      "ObriDB daemon\n\nUsage:\n"
      "  %s [--config FILE | CONFIG_FILE]\n"
      "  %s --config FILE [--port PORT] [--data-dir DIR] [--node-id ID]\n"
      "  %s --help\n\nOptions:\n",
      p, p, p);
  // This part goes through fputs, not printf, so a percent sign added to the text prints as it
  // stands and needs no doubling.
  fputs(
      "  -h, --help       Show this help message\n"
      "  -c, --config FILE  Path to the TOML config file (same as the positional\n"
      "                  CONFIG_FILE, which stays supported for compatibility).\n"
      "  --check-config   Load + validate the config (and emit warnings), then exit\n"
      "  --autotune-explain  Print the autotune record, the layout and what it would derive\n"
      "                   (read-only: no lock, no probe), then exit\n"
      "  --autotune-reprobe  With autotune = observe: measure the disks again and replace\n"
      "                   the record (a node out of service; before recovery)\n"
      "  --autotune-probe  With autotune on: take the data-dir lock, write the record if it\n"
      "                   is missing or stale (probing the disks), and exit without\n"
      "                   starting the engine. A node that is running is refused\n"
      "  --autotune-rate FILE  Import a calibrate-tps.json run against THIS node into the\n"
      "                   autotune record as its rating; repeat for each run (3 to 16).\n"
      "                   Rated = the lowest sustained rate; any run that held none\n"
      "                   leaves the node unrated. Refused on a stale record or runs\n"
      "                   of different targets. Then exits\n"
      "  --memory-plan-json  Print the memory plan, limit and verdict as JSON and exit\n"
      "                   (0 fits, 3 does not); implies --check-config\n"
      "  --assume-memory SIZE  With --check-config: run the memory fit check for a machine\n"
      "                   with SIZE of memory (e.g. 128G) instead of this one\n"
      "                  Opens no listeners and touches no data dir. Exit 0 valid,\n"
      "                  78 invalid or does not fit memory (memory_fit_check=2), as a start.\n"
      "  --port PORT      Client API port (binds 127.0.0.1:PORT unless config says otherwise)\n"
      "  --data-dir DIR   Data directory override\n"
      "  --node-id ID     Cluster node id override\n"
      "  --metrics-snapshot PATH\n"
      "                  Atomic runtime metrics snapshot for external exporter\n"
      "  --no-metrics-snapshot\n"
      "                  Disable runtime metrics snapshot emission\n"
      "\n"
      "Signals:\n"
      "  SIGUSR1          Write a committed-WAL checkpoint now (ignores snapshot_interval_batches).\n"
      "  SIGUSR2          Ignored.\n"
      "                  e.g. `kill -USR1 $(pidof obridbd)`\n"
      "  SIGHUP           Reopen the audit log + stream log sinks and reload the TLS CRL.\n"
      "\n"
      "Exit status:\n"
      "  0   clean shutdown, or a one-shot mode (--check-config, --autotune-*) succeeded\n"
      "  1   failed to start or run for a reason a restart may clear; a one-shot\n"
      "      autotune step that was refused\n"
      "  2   ENGINE HALTED (fail-stop on an integrity fault): restart to recover\n"
      "  64  usage error (EX_USAGE): unknown option, missing value\n"
      "  78  configuration error (EX_CONFIG): unreadable/invalid config or env\n"
      "      override, does not fit memory, unbindable node_addr, colliding ports.\n"
      "      A restart cannot fix 64 or 78; the systemd unit does not retry them.\n",
      stdout);
}

void obridbd_print_version(void) {
  printf("obridbd 0.0.1-preview\n");
  printf("build: %s %s (%s %s)\n", __DATE__, __TIME__, "linux", "x86_64");
  printf("tls: openssl\n");
  printf("features: %s\n", "join_gap_v1");
}

// Turns a size such as "128G" into bytes with units of 1024: 128 * 1073741824 = 137438953472.
// Fractions work, so "1.5k" gives 1536. "16G", "16Gi", "16GB" and "16GiB" mean the same, but a B
// with no unit letter before it is refused. On failure it answers -1 and leaves *bytes_out
// untouched.
int obridbd_parse_size(const char* text, uint64_t* bytes_out) {
  if (text == nullptr || bytes_out == nullptr) return -1;
  const char* p = text;
  // strtod by itself would skip leading blanks and accept a sign, "inf" or "nan". Checking the
  // first character keeps those out before the conversion runs.
  if (!((*p >= '0' && *p <= '9') || *p == '.')) return -1;  // no sign, no blanks
  char* end = nullptr;
  // strtod reports a value out of range only through errno, which it does not clear on success, so
  // an old error has to be wiped first.
  errno = 0;
  double value = strtod(p, &end);
  if (end == p || errno != 0 || !(value >= 0.0) || !isfinite(value)) return -1;
  p = end;
  double unit = 1.0;
  if (*p != '\0') {
    switch (*p) {
      case 'k':
      case 'K':
        unit = 1024.0;
        break;
      case 'm':
      case 'M':
        unit = 1048576.0;
        break;
      case 'g':
      case 'G':
        unit = 1073741824.0;
        break;
      case 't':
      case 'T':
        unit = 1099511627776.0;
        break;
      default:
        return -1;
    }
    p++;
    if (*p == 'i' || *p == 'I') p++;
    if (*p == 'b' || *p == 'B') p++;
    // After the unit letter and the optional "i" and "b" the text must end, so "16GiBx" is refused
    // and not read as 16 GiB.
    if (*p != '\0') return -1;
  }
  double product = value * unit;
  // As a double this constant rounds to 2^64, so the test refuses 2^64 itself and everything above
  // it, and the cast below stays in range. For example 16777216T is 2^24 * 2^40 = 2^64 and is
  // refused.
  if (product >= 18446744073709551615.0) return -1;
  uint64_t bytes = (uint64_t)product;
  // The cast drops the fraction, so "0.5" ends up as 0 bytes and is refused here, while "0.5k"
  // passes as 512.
  if (bytes == 0) return -1;
  *bytes_out = bytes;
  return 0;
}

// Walks the arguments once from left to right and applies each where it stands, writing straight
// into config and options. OBRIDBD_CONTINUE means the start goes on; every other answer is the
// exit code to leave with. An early return keeps whatever earlier arguments already wrote, and
// later arguments are not looked at.
int obridbd_parse_command_line(int argc, char** argv, NodeConfig* config, ObridbdOptions* options) {
  const char* program = argc > 0 ? argv[0] : nullptr;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      obridbd_print_usage(program);
      return OBRIDBD_EXIT_OK;
    }
    if (strcmp(arg, "--version") == 0 || strcmp(arg, "-V") == 0) {
      obridbd_print_version();
      return OBRIDBD_EXIT_OK;
    }
    // An argument without a leading dash is taken as the config file. The file is loaded at this
    // point and not after the loop, so its position relative to --port, --data-dir and --node-id
    // is the order in which they act on config. Naming two files loads both, one after the other,
    // into the same record.
    if (strcmp(arg, "--config") == 0 || strcmp(arg, "-c") == 0 || arg[0] != '-') {
      const char* file = arg;
      if (arg[0] == '-') {
        if (!has_value(argc, i)) return missing_value(program, "--config");
        file = argv[++i];
      }
      if (ledger_config_load(config, file) != 0) {
        fprintf(stderr, "Failed to load config: %s\n", file);
        return OBRIDBD_EXIT_CONFIG;
      }
      options->config_file_loaded = true;
      // Keeps obridbd_finish_configuration from searching the standard places: a file named on the
      // command line replaces that search.
      options->named_config = true;
      continue;
    }
    if (strcmp(arg, "--port") == 0) {
      if (!has_value(argc, i)) return missing_value(program, "--port");
      // The value is pasted in as text behind the loopback address, replacing the whole of
      // node_addr. No number check happens here; obridbd_client_port later reads the digits back
      // from after the last colon.
      snprintf(config->node_addr, sizeof(config->node_addr), "127.0.0.1:%s", argv[++i]);
      continue;
    }
    if (strcmp(arg, "--data-dir") == 0) {
      if (!has_value(argc, i)) return missing_value(program, "--data-dir");
      copy_text(config->data_dir, sizeof(config->data_dir), argv[++i]);
      continue;
    }
    if (strcmp(arg, "--node-id") == 0) {
      if (!has_value(argc, i)) return missing_value(program, "--node-id");
      // The loader's conversion: a minus sign or trailing text is refused instead of wrapping to another node.
      char err[256];
      if (ledger_config_apply_value(config, "node_id", argv[++i], "--node-id", err, sizeof(err)) != 0) {
        fprintf(stderr, "%s\n", err);
        return OBRIDBD_EXIT_CONFIG;
      }
      continue;
    }
    if (strcmp(arg, "--metrics-snapshot") == 0) {
      if (!has_value(argc, i)) return missing_value(program, "--metrics-snapshot");
      copy_text(options->metrics_snapshot_path, sizeof(options->metrics_snapshot_path), argv[++i]);
      // The switch both sets the path and turns emission on, and --no-metrics-snapshot turns it
      // off but keeps the path. When both are given, the later one decides.
      options->metrics_snapshot = true;
      continue;
    }
    if (strcmp(arg, "--no-metrics-snapshot") == 0) {
      options->metrics_snapshot = false;
      continue;
    }
    if (strcmp(arg, "--autotune-explain") == 0) {
      options->autotune_explain = true;
      continue;
    }
    if (strcmp(arg, "--autotune-reprobe") == 0) {
      options->autotune_reprobe = true;
      continue;
    }
    if (strcmp(arg, "--autotune-probe") == 0) {
      options->autotune_probe = true;
      continue;
    }
    if (strcmp(arg, "--autotune-rate") == 0) {
      if (!has_value(argc, i)) {
        fprintf(stderr, "missing value for --autotune-rate\n");
        return OBRIDBD_EXIT_USAGE;
      }
      // The bound is tested before the store, so rate_run_count cannot pass OBRIDBD_RATE_RUNS_MAX.
      // The lower bound that the usage text mentions is not tested during parsing.
      if (options->rate_run_count >= OBRIDBD_RATE_RUNS_MAX) {
        fprintf(stderr, "--autotune-rate: at most %d runs\n", (int)OBRIDBD_RATE_RUNS_MAX);
        return OBRIDBD_EXIT_USAGE;
      }
      options->rate_runs[options->rate_run_count++] = argv[++i];
      continue;
    }
    if (strcmp(arg, "--check-config") == 0) {
      options->check_config = true;
      continue;
    }
    if (strcmp(arg, "--memory-plan-json") == 0) {
      // The JSON is produced in obridbd_memory_fit, which obridbd_check_mode calls, so this switch
      // has to turn check mode on as well.
      g_memory_plan_json = true;
      options->check_config = true;
      continue;
    }
    if (strcmp(arg, "--assume-memory") == 0 && has_value(argc, i)) {
      const char* size = argv[++i];
      if (obridbd_parse_size(size, &g_assume_memory) != 0) {
        fprintf(stderr, "--assume-memory: want bytes or a size like 128G / 16GiB, got '%s'\n", size);
        return OBRIDBD_EXIT_USAGE;
      }
      continue;
    }
    fprintf(stderr, "unknown option: %s\n", arg);
    obridbd_print_usage(program);
    return OBRIDBD_EXIT_USAGE;
  }
  return OBRIDBD_CONTINUE;
}

// Completes the record after the command line: a config file from the search when none was named,
// then the environment, then validation. The environment is applied last, so it acts on a record
// that already holds the file's and the command line's values.
int obridbd_finish_configuration(NodeConfig* config, ObridbdOptions* options) {
  if (!options->named_config) {
    // Five slots match the longest list: $OBRIDB_CONFIG, the working directory, $XDG_CONFIG_HOME,
    // $HOME and /etc. Unset or empty variables add no entry, so the list is at least two long.
    // Another search place needs another slot.
    char candidates[5][512];
    int count = 0;
    const char* env_config = getenv("OBRIDB_CONFIG");
    if (env_config != nullptr && env_config[0] != '\0') snprintf(candidates[count++], 512, "%s", env_config);
    snprintf(candidates[count++], 512, "%s", "./obridb.toml");
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] != '\0') snprintf(candidates[count++], 512, "%s/obridb/obridb.toml", xdg);
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') snprintf(candidates[count++], 512, "%s/.config/obridb/obridb.toml", home);
    snprintf(candidates[count++], 512, "%s", "/etc/obridb/obridb.toml");
    const char* found = nullptr;
    // The first readable candidate wins and the rest are ignored; files are not merged. An
    // unreadable $OBRIDB_CONFIG is passed over like the other candidates.
    for (int i = 0; i < count && found == nullptr; i++) {
      if (readable_file(candidates[i])) found = candidates[i];
    }
    if (found != nullptr) {
      // A file that is found but does not load ends the start. Going on to the next candidate
      // would run the node on settings other than those in the file the operator put first.
      if (ledger_config_load(config, found) != 0) {
        fprintf(stderr,
                "Found %s but failed to load it; fix the syntax or remove it. Aborting rather than silently falling "
                "back to defaults.\n",
                found);
        return OBRIDBD_EXIT_CONFIG;
      }
      options->config_file_loaded = true;
      fprintf(stderr, "obridbd: loaded config from %s\n", found);
    } else {
      fprintf(stderr,
              "obridbd: no config file found (searched: $OBRIDB_CONFIG, ./obridb.toml, $XDG_CONFIG_HOME/obridb/, "
              "~/.config/obridb/, /etc/obridb/) — using built-in defaults. data_dir=%s\n",
              config->data_dir);
    }
  }
  char err[1024] = {};
  // Installed ahead of the two calls below so that it is in place when the record is validated.
  ledger_config_set_tls_probe(ledger_tls_available);
  // Validation runs only when the environment was applied without error, so err holds the message
  // of the step that failed.
  if (ledger_config_apply_env(config, err, sizeof(err)) != 0 || ledger_config_validate(config, err, sizeof(err)) != 0) {
    fprintf(stderr, "%s\n", err);
    return OBRIDBD_EXIT_CONFIG;
  }
  return OBRIDBD_CONTINUE;
}

bool obridbd_trust_loopback_fabric_peers(const NodeConfig* config, const char* bind_host) {
  if (config == nullptr || bind_host == nullptr || config->peer_count == 0 || config->network_mtls_required)
    return false;
  // Loopback is 127.0.0.0/8 only; the validator already refused every exposed address without mutual TLS, this
  // keeps the mark off should that rule ever change.
  if (strncmp(bind_host, "127.", 4) != 0) return false;
  return ledger_config_cluster_transport_exposed(config, nullptr, 0) == 0;
}

// The result has two meanings. With --memory-plan-json it is the process exit code and
// memory_fit_check plays no part. Otherwise it is 1 only when the plan does not fit and
// memory_fit_check is 2; with a value of 1 the report is made but 0 is returned. Callers tell the
// two apart by g_memory_plan_json.
int obridbd_memory_fit(const NodeConfig* config) {
  // --assume-memory and --memory-plan-json are explicit requests for the calculation, so either
  // one runs it even when the configuration has the check turned off.
  if (config->memory_fit_check == 0 && g_assume_memory == 0 && !g_memory_plan_json) return 0;
  // The back end is resolved once here, so the plan, the report and the JSON read the same record.
  auto resolved = std::make_unique<NodeConfig>(*config);
  // Works on the copy, so the caller's config keeps the back end setting as it was written.
  ledger_config_resolve_dedup_backend(resolved.get());
  auto plan = std::make_unique<MemPlan>();
  MemLimit limit{};
  ledger_mem_plan(resolved.get(), plan.get());
  ledger_mem_limit_resolve(&limit, config->memory_limit_bytes);
  if (g_assume_memory != 0) {
    // A machine of that size: its limit and its RAM.
    limit.bytes = g_assume_memory;
    limit.physical = g_assume_memory;
    limit.source = MEM_LIMIT_SOURCE_ASSUMED;
  }
  if (g_memory_plan_json) {
    return ledger_mem_plan_json(stdout, resolved.get(), plan.get(), &limit, config->memory_fit_headroom_pct) == 1
               ? 0
               : OBRIDBD_EXIT_PLAN_DOES_NOT_FIT;
  }
  // The warning concerns the limit found on this machine, so it is left out when that limit was
  // replaced by an assumed one.
  if (g_assume_memory == 0) ledger_mem_limit_warn_unseen(&limit, "memory fit check");
  int fits = ledger_mem_fit_report(resolved.get(), plan.get(), &limit, config->memory_fit_headroom_pct);
  return (fits != 1 && config->memory_fit_check == 2) ? 1 : 0;
}

// Runs the validation-only mode and answers the process exit code. Logging is configured first, so
// the warnings that follow use the configured level and format.
int obridbd_check_mode(const NodeConfig* config, const ObridbdOptions* options) {
  ledger_log_configure_strings(config->log_level, config->log_format);
  ledger_config_warn(config);
  int fit = obridbd_memory_fit(config);
  // Returns before the printf lines below, which would otherwise follow the JSON on stdout and
  // break a program that parses it.
  if (g_memory_plan_json) return fit;
  if (fit != 0) {
    printf("obridbd: config valid but does not fit this machine's memory (memory_fit_check=2)\n");
    return OBRIDBD_EXIT_CONFIG;
  }
  printf("obridbd: config valid (%s)\n", options->config_file_loaded ? "from config file" : "built-in defaults");
  printf("obridbd: raft_ae_pipeline_depth=%u raft_ae_max_payload_bytes=%u%s\n", config->raft_ae_pipeline_depth,
         config->raft_ae_max_payload_bytes,
         config->raft_ae_max_payload_bytes == 204800 ? " (legacy: one frame per AppendEntries)" : "");
  if (config->fabric_socket_buffer_bytes != 0) {
    printf(
        "obridbd: fabric_socket_buffer_bytes=%u (explicit; kernel autotuning off, clamped to "
        "net.core.rmem_max/wmem_max)\n",
        config->fabric_socket_buffer_bytes);
  } else {
    printf("obridbd: fabric_socket_buffer_bytes=0 (kernel autotuning)\n");
  }
  return OBRIDBD_EXIT_OK;
}

// Reads at most 127 bytes so that the closing NUL fits the 128-byte buffer. A file that cannot be
// opened or is empty gives false, and buf is then an empty string.
bool obridbd_read_thp(const char* path, char buf[128]) {
  buf[0] = '\0';
  FILE* file = fopen(path, "r");
  if (file == nullptr) return false;
  size_t n = fread(buf, 1, 127, file);
  fclose(file);
  buf[n] = '\0';
  return n > 0;
}

// Sets the file mode mask and raises the soft open-file limit to the hard one, which needs no
// privilege. With a soft limit of 1024 and a hard limit of 524288 the process ends up with 524288.
// A failure is logged and the start goes on with the old limit.
void obridbd_process_hygiene(void) {
  // From here on new files and directories lose the group and other permissions. A mkdir with mode
  // 0755, as in obridbd_prepare_data_dir and mkdir_p, then gives 0700.
  umask(077);
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, DAEMON, "rlimit_query_failed",
                       "RLIMIT_NOFILE getrlimit failed: %s — leaving at OS default", strerror(errno));
    return;
  }
  unsigned long long old_soft = (unsigned long long)limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, DAEMON, "rlimit_raise_failed",
                         "RLIMIT_NOFILE setrlimit %llu -> %llu failed: %s", old_soft,
                         (unsigned long long)limit.rlim_max, strerror(errno));
      return;
    }
    limit = raised;
  }
  ledger_log_message(LOG_LEVEL_INFO, DAEMON, "rlimit_raised", "RLIMIT_NOFILE soft=%llu hard=%llu (was soft=%llu)",
                     (unsigned long long)limit.rlim_cur, (unsigned long long)limit.rlim_max, old_soft);
}

void obridbd_memory_and_kernel_posture(const NodeConfig* config) {
  char defrag[128];
  char enabled[128];
  bool have_defrag = obridbd_read_thp("/sys/kernel/mm/transparent_hugepage/defrag", defrag);
  bool have_enabled = obridbd_read_thp("/sys/kernel/mm/transparent_hugepage/enabled", enabled);
  // An unreadable file is passed as null, which keeps "not known" apart from a setting that was
  // read.
  ledger_thp_posture_warn(config->memory_thp_disable, have_enabled ? enabled : nullptr, have_defrag ? defrag : nullptr);
  if (config->memory_thp_disable) {
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0) {
      ledger_log_message(LOG_LEVEL_INFO, DAEMON, "thp_disabled",
                         "memory_thp_disable=1: transparent huge pages are off for this process (prctl "
                         "PR_SET_THP_DISABLE = %d)",
                         prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0));
    } else {
      ledger_log_message(LOG_LEVEL_WARN, DAEMON, "thp_disable_failed",
                         "memory_thp_disable=1 but prctl(PR_SET_THP_DISABLE) failed: %s -- the host THP setting still "
                         "applies to this process",
                         strerror(errno));
    }
  }
  char secrets[160] = {};
  // The text written to secrets names what the node holds and is quoted in the log lines below. A
  // zero answer skips the whole core dump step, and the process stays as dumpable as it was.
  if (ledger_config_secrets_held(config, secrets, sizeof(secrets)) != 0) {
    if (config->core_dumps_with_secrets) {
      ledger_log_message(LOG_LEVEL_WARN, DAEMON, "core_dumps_with_secrets",
                         "core_dumps_with_secrets=1: this node holds %s and stays dumpable -- a core file or a "
                         "same-user debugger can read that key material",
                         secrets);
    } else {
      // Zero initialisation sets the soft and the hard limit to 0. With the hard limit lowered
      // too, an unprivileged process cannot raise it again later.
      struct rlimit none {};
      bool limit_ok = setrlimit(RLIMIT_CORE, &none) == 0;
      if (!limit_ok) {
        ledger_log_message(LOG_LEVEL_WARN, DAEMON, "core_dump_limit_failed",
                           "setrlimit(RLIMIT_CORE, 0) failed: %s -- core dumps of this node may carry %s",
                           strerror(errno), secrets);
      }
      // The size limit alone is not enough, because Linux does not apply RLIMIT_CORE when
      // core_pattern pipes the dump to a program. Clearing the dumpable flag stops the dump itself
      // and also refuses a debugger attach from the same unprivileged user. It is tried even when
      // the limit call failed.
      bool dumpable_ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
      if (!dumpable_ok) {
        ledger_log_message(LOG_LEVEL_WARN, DAEMON, "dumpable_clear_failed", "prctl(PR_SET_DUMPABLE, 0) failed: %s",
                           strerror(errno));
      }
      // The line that says dumps are off is logged only when both steps worked; after a partial
      // failure the log holds just the warnings.
      if (limit_ok && dumpable_ok) {
        ledger_log_message(LOG_LEVEL_INFO, DAEMON, "core_dumps_disabled",
                           "this node holds %s: core dumps are off (%s) so key material cannot reach a core file; "
                           "core_dumps_with_secrets=1 keeps them",
                           secrets, "RLIMIT_CORE=0, PR_SET_DUMPABLE=0");
      }
    }
  }
}

// Hands the I/O settings to the process-wide I/O layer. A budget of 0 makes no call, so that layer
// keeps its own default, while the three switches are passed on whatever their value.
void obridbd_io_shaping(const NodeConfig* config) {
  if (config->io_bulk_write_budget_bytes_per_sec != 0) {
    ledger_io_set_bulk_budget(config->io_bulk_write_budget_bytes_per_sec);
    ledger_log_message(LOG_LEVEL_INFO, DAEMON, "io_bulk_write_budget",
                       "bulk writers' paced writeback limited to %llu bytes/s",
                       (unsigned long long)config->io_bulk_write_budget_bytes_per_sec);
  }
  if (config->io_bulk_read_budget_bytes_per_sec != 0) {
    ledger_io_set_bulk_read_budget(config->io_bulk_read_budget_bytes_per_sec);
    ledger_log_message(LOG_LEVEL_INFO, DAEMON, "io_bulk_read_budget", "bulk one-shot readers limited to %llu bytes/s",
                       (unsigned long long)config->io_bulk_read_budget_bytes_per_sec);
  }
  ledger_io_set_bulk_read_direct(config->dedup_bulk_read_direct);
  ledger_io_set_bulk_read_shaping(config->io_bulk_read_shaping);
  ledger_io_set_segment_map_random(config->io_segment_map_random);
  // Only a departure from both switches being on is logged.
  if (!config->io_bulk_read_shaping || !config->io_segment_map_random) {
    ledger_log_message(LOG_LEVEL_INFO, DAEMON, "io_page_cache_shaping",
                       "page-cache shaping: io_bulk_read_shaping=%u io_segment_map_random=%u",
                       (unsigned)config->io_bulk_read_shaping, (unsigned)config->io_segment_map_random);
  }
  if (config->dedup_bulk_read_direct) {
    ledger_log_message(LOG_LEVEL_INFO, DAEMON, "dedup_bulk_read_direct", "dedup run merge-input reads use O_DIRECT");
  }
}

// Reports on the certificate and does not refuse the start: an unreadable or expired one gives a
// warning. With TLS off, or when the read fails, tls_cert is left as the caller set it up.
void obridbd_check_tls_cert(const NodeConfig* config, TlsCertSummary* tls_cert) {
  if (!config->network_tls_enabled) return;
  const char* path = config->network_tls_cert_file;
  TlsCertInfo info{};
  char err[256] = {};
  if (ledger_tls_cert_info_from_file(path, &info, err, sizeof(err)) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "security", "tls_cert_expiry_check_failed", "path=%s error=%s", path, err);
    return;
  }
  // Filled before the validity tests below, so an expired or not yet valid certificate still
  // reaches the snapshot writer with its dates.
  tls_cert->present = 1;
  copy_text(tls_cert->path, sizeof(tls_cert->path), path);
  // The window is read only after 1970 (a negative bound is refused), so both bounds fit the unsigned summary.
  tls_cert->not_before = uint64_t(info.not_before);
  tls_cert->not_after = uint64_t(info.not_after);
  unsigned long long before = uint64_t(info.not_before), after = uint64_t(info.not_after), days = info.days_left;
  // The two invalid states are tested before the day count, which has a meaning only inside the
  // validity window. Within it, 31 days left logs as information and 30 as a warning.
  if (info.expired) {
    ledger_log_message(LOG_LEVEL_WARN, "security", "tls_cert_expired", "path=%s not_after_unix=%llu", path, after);
  } else if (info.not_yet_valid) {
    ledger_log_message(LOG_LEVEL_WARN, "security", "tls_cert_not_yet_valid",
                       "path=%s not_before_unix=%llu not_after_unix=%llu", path, before, after);
  } else if (days > 30) {
    ledger_log_message(LOG_LEVEL_INFO, "security", "tls_cert_valid", "path=%s days_remaining=%llu not_after_unix=%llu",
                       path, days, after);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, "security", "tls_cert_expiring_soon",
                       "path=%s days_remaining=%llu not_after_unix=%llu", path, days, after);
  }
}

// Creates at most the last directory of the path, unlike mkdir_p. If the volume is not mounted its
// parent is missing, and building the whole path would put an empty ledger directory on the wrong
// disk. Answers 0 when the directory exists or was made, and -1 with a reason in msg otherwise.
int obridbd_prepare_data_dir(const char* data_dir, char* msg, size_t msg_size) {
  size_t length = data_dir != nullptr ? strlen(data_dir) : 0;
  if (length == 0 || length > OBRIDBD_DATA_DIR_MAX) {
    snprintf(msg, msg_size, "data_dir is empty or longer than %zu bytes", OBRIDBD_DATA_DIR_MAX);
    return -1;
  }
  char dir[OBRIDBD_DATA_DIR_MAX + 1];
  memcpy(dir, data_dir, length + 1);
  // Trailing slashes would make strrchr find the wrong parent: "/srv/obridb/" would give
  // "/srv/obridb" where "/srv" is meant. Stopping at length 1 keeps "/" itself intact.
  while (length > 1 && dir[length - 1] == '/')
    dir[--length] = '\0';
  struct stat st {};
  if (stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    snprintf(msg, msg_size, "data_dir %s exists but is not a directory", dir);
    return -1;
  }
  char parent[OBRIDBD_DATA_DIR_MAX + 1];
  // Three cases: "data" has the parent ".", "/data" has "/", and "/srv/data" has "/srv". The
  // middle case needs its own branch because cutting at the slash would leave an empty string.
  const char* slash = strrchr(dir, '/');
  if (slash == nullptr) {
    snprintf(parent, sizeof(parent), ".");
  } else if (slash == dir) {
    snprintf(parent, sizeof(parent), "/");
  } else {
    snprintf(parent, sizeof(parent), "%.*s", (int)(slash - dir), dir);
  }
  struct stat parent_st {};
  if (stat(parent, &parent_st) != 0 || !S_ISDIR(parent_st.st_mode)) {
    snprintf(msg, msg_size,
             "data_dir parent %s does not exist (is the volume mounted?); data_dir %s is created only under an "
             "existing parent",
             parent, dir);
    return -1;
  }
  // EEXIST is accepted because another process may have created the directory after the stat
  // above.
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    snprintf(msg, msg_size, "cannot create data_dir %s: %s", dir, strerror(errno));
    return -1;
  }
  return 0;
}

size_t obridbd_metrics_stub_text(uint32_t node_id, uint64_t process_start_unix_ms, char* buf, size_t size) {
  int n =
      snprintf(buf, size,
               "{\n  \"version\": 2,\n  \"node_id\": \"node%u\",\n  \"role\": \"starting\",\n  \"serving\": false,\n"
               "  \"startup_phase\": \"recovering\",\n  \"process_start_unix_ms\": %llu,\n"
               "  \"observability_schema\": 8\n}\n",
               node_id, (unsigned long long)process_start_unix_ms);
  // snprintf answers the length it wanted to write, so a value of size or more means the text was
  // cut. That gives 0, which keeps obridbd_metrics_stub from writing broken JSON. Otherwise the
  // answer is the length without the NUL.
  return (n > 0 && (size_t)n < size) ? (size_t)n : 0;
}

// Answers whether snapshots are on and picks their path: the command line first, then
// OBRIDBD_METRICS_SNAPSHOT, then a name built from data_dir. When they are on it also writes the
// stub, so a reader sees a node that is starting until a full snapshot replaces it. A failed stub
// write does not change the answer.
bool obridbd_metrics_stub(const NodeConfig* config, ObridbdOptions* options, char* path_out, size_t path_size) {
  if (!options->metrics_snapshot) return false;
  if (options->metrics_snapshot_path[0] != '\0') {
    copy_text(path_out, path_size, options->metrics_snapshot_path);
  } else {
    const char* env_path = getenv("OBRIDBD_METRICS_SNAPSHOT");
    if (env_path != nullptr && env_path[0] != '\0') {
      copy_text(path_out, path_size, env_path);
    } else {
      snprintf(path_out, path_size, "%s" LEDGER_METRICS_SNAPSHOT_SUFFIX, config->data_dir);
    }
  }
  // This variable overrides --metrics-snapshot. By now path_out is already filled, so callers must
  // go by the return value and not by whether a path is present.
  if (env_truthy("OBRIDBD_METRICS_SNAPSHOT_DISABLE")) return false;
  char stub[512];
  // The clock is read in whole seconds, so the millisecond value ends in 000.
  uint64_t start_ms = (uint64_t)time(nullptr) * 1000ULL;
  if (obridbd_metrics_stub_text(config->node_id, start_ms, stub, sizeof(stub)) != 0) {
    (void)atomic_write_text_file(path_out, stub);
  }
  return true;
}

uint16_t obridbd_client_port(const char* node_addr) {
  const char* colon = node_addr != nullptr ? strrchr(node_addr, ':') : nullptr;
  if (colon == nullptr) return 7700;
  return (uint16_t)strtoul(colon + 1, nullptr, 10);
}

// Checks the addresses before anything is bound. On OBRIDBD_CONTINUE both bind_host and
// *client_port are set; on a refusal *client_port is not written. The refusals use the
// configuration exit code because a restart would meet the same settings again.
int obridbd_network_checks(const NodeConfig* config, char bind_host[64], uint16_t* client_port) {
  if (config->async_flush && config->replica_count == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "safety", "async_flush_single_node",
                       "async_flush=1 with replica_count=0 can lose acknowledged writes on power loss; intended only "
                       "for explicit performance/lab use");
  }
  if (ledger_config_node_bind_host(config->node_addr, bind_host, 64) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "bind_host_invalid", "node_addr %s has no bindable IPv4 host",
                       config->node_addr);
    return OBRIDBD_EXIT_CONFIG;
  }
  uint16_t port = obridbd_client_port(config->node_addr);
  // The client port is part of node_addr while the other three are settings of their own, so the
  // clash shows only after the port has been taken out of the text.
  if (port == config->fabric_port || port == config->heartbeat_port || port == config->query_port) {
    ledger_log_message(LOG_LEVEL_ERROR, "config", "port_collision",
                       "client, fabric, heartbeat, and query ports must differ");
    return OBRIDBD_EXIT_CONFIG;
  }
  *client_port = port;
  return OBRIDBD_CONTINUE;
}

// Writes one line that sums up the posture and changes nothing. The hardened line needs TLS,
// required authentication and at least one configured back end; with the first two but no key file
// and no issuer, the choice falls to the anonymous role below.
void obridbd_log_security_posture(const NodeConfig* config) {
  const char* tls = config->network_tls_enabled ? "on" : "off";
  const char* auth = config->network_require_authenticated_clients ? "on" : "off";
  bool api_key = config->api_key_file[0] != '\0';
  bool oidc = config->oidc_issuer[0] != '\0';
  if (config->network_tls_enabled && config->network_require_authenticated_clients && (api_key || oidc)) {
    ledger_log_message(LOG_LEVEL_INFO, "security", "posture_hardened",
                       "security posture: TLS=on auth-required=on backends=%s — hardened",
                       api_key && oidc ? "api-key+oidc" : (api_key ? "api-key" : "oidc"));
    return;
  }
  const char* role = nullptr;
  const char* power = nullptr;
  switch (config->unauthenticated_role) {
    case 2:
      role = "exporter";
      power = "pin WAL retention and unlock history purge";
      break;
    case 3:
      role = "ledger-operator";
      power = "transfer funds";
      break;
    case 4:
      role = "cluster-admin";
      power = "reconfigure the cluster";
      break;
    default:
      break;
  }
  // Only roles 2, 3 and 4 set a name, and these get the warning with what an anonymous client
  // could do. Other values leave role null and reach the information line at the end.
  if (role != nullptr) {
    ledger_log_message(LOG_LEVEL_WARN, "security", "posture_open",
                       "security posture: TLS=%s auth-required=%s anonymous=%s — WARN: anonymous TCP clients can %s. "
                       "Production deployments must enable TLS + MSG_AUTH + set unauthenticated_role=\"denied\". See "
                       "docs/security/authn.md.",
                       tls, auth, role, power);
    return;
  }
  ledger_log_message(LOG_LEVEL_INFO, "security", "posture_anon_readonly",
                     "security posture: TLS=%s auth-required=%s anonymous=read-only — acceptable behind a trusted "
                     "reverse proxy; enable TLS+MSG_AUTH for direct exposure",
                     tls, auth);
}

// Creates every missing directory of a path of at most 511 bytes, which fits buf with its NUL. It
// cuts the string at each slash in turn, so "/a/b/c" makes "/a", "/a/b" and then "/a/b/c". Levels
// made before a failure are left in place.
int mkdir_p(const char* path) {
  if (path == nullptr) return -1;
  size_t length = strlen(path);
  if (length == 0 || length > 511) return -1;
  char buf[512];
  memcpy(buf, path, length + 1);
  // Starting at 1 skips a leading slash, which would otherwise be cut to an empty path that mkdir
  // refuses.
  for (size_t i = 1; i < length; i++) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
    buf[i] = '/';
  }
  if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
  struct stat st {};
  // mkdir also answers EEXIST when the name belongs to a regular file, so the type has to be
  // checked before reporting success.
  return (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

// Replaces a file so that readers see either the old text or the whole new one. The order is what
// makes it hold: write a temporary file, sync it, rename it over the target, then sync the
// directory. Renaming before the sync could leave an empty or partial file under the final name
// after a power loss. Failures before the rename leave the old file as it was.
int atomic_write_text_file(const char* to, const char* text) {
  if (to == nullptr || to[0] == '\0' || text == nullptr) return -1;
  char dir[512];
  copy_text(dir, sizeof(dir), to);
  char* last_slash = strrchr(dir, '/');
  // A bare name such as "x.json" and a file directly under "/" have no directory part to create,
  // and the directory sync at the end is skipped for them too.
  bool has_dir = last_slash != nullptr && last_slash != dir;
  if (has_dir) {
    *last_slash = '\0';
    if (mkdir_p(dir) != 0) return -1;
  }
  char tmp[640];
  // The temporary file sits beside the target because rename is atomic only within one file
  // system. The process id keeps two processes apart, but two threads writing the same target
  // would share the name, so such calls must not overlap.
  snprintf(tmp, sizeof(tmp), "%s.tmp.%ld", to, (long)getpid());
  FILE* file = fopen(tmp, "wb");
  if (file == nullptr) return -1;
  size_t length = strlen(text);
  // fflush moves the text from the stdio buffer to the kernel; without it the fsync below would
  // sync a file that still lacks its data.
  if (fwrite(text, 1, length, file) != length || fflush(file) != 0) {
    fclose(file);
    unlink(tmp);
    return -1;
  }
  int fd = fileno(file);
  // The observer can veto the sync: a nonzero answer is handled like a failed fsync, with errno
  // set to EIO. What it answers after the sync is ignored.
  if (g_ledger_sync_observer != nullptr &&
      g_ledger_sync_observer(fd, LEDGER_SYNC_FSYNC, LEDGER_SYNC_PHASE_BEFORE) != 0) {
    fclose(file);
    unlink(tmp);
    errno = EIO;
    return -1;
  }
  if (fsync(fd) != 0) {
    // fclose and unlink may overwrite errno, so the reason for the failed sync is kept for the
    // caller.
    int saved = errno;
    fclose(file);
    unlink(tmp);
    errno = saved;
    return -1;
  }
  if (g_ledger_sync_observer != nullptr) (void)g_ledger_sync_observer(fd, LEDGER_SYNC_FSYNC, LEDGER_SYNC_PHASE_AFTER);
  // The stream is gone even when fclose reports an error, so it must not be closed again; only the
  // temporary file is left to remove.
  if (fclose(file) != 0) {
    unlink(tmp);
    return -1;
  }
  if (rename(tmp, to) != 0) {
    unlink(tmp);
    return -1;
  }
  if (!has_dir) return 0;
  // The rename is a change to the directory, so it survives a power loss only once the directory
  // itself is synced. A failure from here on answers -1 although the new text is already in place
  // under the final name.
  int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  if (g_ledger_sync_observer != nullptr &&
      g_ledger_sync_observer(dir_fd, LEDGER_SYNC_FSYNC, LEDGER_SYNC_PHASE_BEFORE) != 0) {
    close(dir_fd);
    errno = EIO;
    return -1;
  }
  int rc = fsync(dir_fd);
  if (rc != 0) {
    close(dir_fd);
    return -1;
  }
  if (g_ledger_sync_observer != nullptr)
    (void)g_ledger_sync_observer(dir_fd, LEDGER_SYNC_FSYNC, LEDGER_SYNC_PHASE_AFTER);
  close(dir_fd);
  return 0;
}
