// obridb_verify_store's options, usage text and run: refuse a live directory, copy the store under the
// data-directory lock into a scratch directory, open and check the copy, remove it.
// Invariant: the engine only ever opens the copy; the scratch directory is removed on every path after it was made.
// Entry point: obridb_verify_store_main.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "cluster/ledger_data_dir_lock.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_restore_journal.h"
#include "foundation/ledger_store_copy.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "programs/obridb_verify_store/verify_store.h"

namespace obridb_verify_store {

namespace {

constexpr const char* USAGE_TEXT =
    "usage: obridb_verify_store --data-dir DIR [options]\n"
    "Options:\n"
    "  --config FILE                       load ledger config first\n"
    "  --max-accounts N                    override max_accounts\n"
    "  --max-transfers N                   override max_transfers\n"
    "  --partition-count N                 override partition_count\n"
    "  --hot-ring-slots N                  override hot_ring_slots\n"
    "  --pending-index-initial-slots N     override pending index initial slots\n"
    "  --quiet                             print only PASS/FAIL summary\n"
    "  --help, -h                          show this help\n"
    "\n"
    "The verifier opens the store through ObriDB recovery, rebuilds volatile\n"
    "indexes, runs read-only consistency checks, and exits non-zero on failure.\n"
    "Run it against a stopped node or a filesystem snapshot.\n";

constexpr uint64_t U32_MAX_VALUE = 4294967295ULL;

// The numeric overrides: where each goes and whether it is a 32-bit field.
struct NumberOption {
  const char* name;
  uint64_t* u64;
  uint32_t* u32;
};

// The whole text is decimal digits that fit in 64 bits.
bool parse_strict_u64(const char* text, uint64_t* out) {
  if (text[0] == 0) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != 0; p++) {
    if (*p < '0' || *p > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(*p - '0'), &v)) return false;
  }
  *out = v;
  return true;
}

int usage_error(void) {
  verify_store_print_usage(stderr);
  return VERIFY_EXIT_USAGE;
}

// The scratch directory under the system temporary directory, removed when this goes.
struct ScratchDir {
  char path[VERIFY_PATH_BYTES] = {};
  ~ScratchDir() {
    if (path[0] != 0) (void)ledger_remove_tree(path);
  }
};

// Makes the scratch directory; 0, or -1 with the reason.
int make_scratch(ScratchDir* scratch, char* err, size_t err_size) {
  const char* tmp = getenv("TMPDIR");
  if (tmp == nullptr || tmp[0] == 0) tmp = "/tmp";
  int n = snprintf(scratch->path, sizeof(scratch->path), "%s/obridb-verify-store.XXXXXX", tmp);
  if (n < 0 || size_t(n) >= sizeof(scratch->path)) {
    scratch->path[0] = 0;
    snprintf(err, err_size, "temporary directory path too long: %s", tmp);
    return -1;
  }
  if (mkdtemp(scratch->path) == nullptr) {
    snprintf(err, err_size, "cannot create a scratch directory under %s: %s", tmp, strerror(errno));
    scratch->path[0] = 0;
    return -1;
  }
  return 0;
}

// The engine open's own refusal of a directory a running node holds, made before anything is copied.
int refuse_live(const char* data_dir, const char* holder) {
  fprintf(stderr,
          "verify-store: FAIL\nrecovery_error: data directory %s is already open by another process (%s) — "
          "refusing to run recovery over a live node; stop it first, or point the tool at a copy\n",
          data_dir, holder[0] != 0 ? holder : "holder unknown");
  return VERIFY_EXIT_FAIL;
}

// Steps that need the real directory: it is not live and holds no unfinished restore, then its copy under the
// lock. VERIFY_EXIT_PASS with the copy's configuration in *copy_config, or the exit code after the message.
int copy_real_store(const VerifyArgs* args, ScratchDir* scratch, NodeConfig* copy_config) {
  char holder[256] = {};
  int live = ledger_data_dir_is_live(args->data_dir, holder, sizeof(holder));
  if (live == 1) return refuse_live(args->data_dir, holder);
  // A restore journal lies beside the directory, so the copy would not carry it: the open's refusal is made here.
  if (ledger_restore_journal_stands(args->data_dir) != 0) {
    char journal[VERIFY_PATH_BYTES] = {};
    (void)ledger_restore_journal_path(args->data_dir, journal, sizeof(journal));
    fprintf(stderr,
            "verify-store: FAIL\nrecovery_error: data directory %s has an unfinished restore (activation journal %s); "
            "re-run the obridb_backup restore or pitr-restore of this directory, which puts the earlier trees back "
            "first\n",
            args->data_dir, journal[0] != 0 ? journal : "path unavailable");
    return VERIFY_EXIT_FAIL;
  }
  int lock_fd = -1;
  char lock_text[256] = {};
  int locked = ledger_data_dir_lock_acquire(args->data_dir, &lock_fd, lock_text, sizeof(lock_text));
  if (locked == DATA_DIR_LOCK_HELD) return refuse_live(args->data_dir, lock_text);  // a node started just now
  if (locked != DATA_DIR_LOCK_ACQUIRED) {
    fprintf(stderr, "verify-store: cannot lock the data directory %s (%s); no copy was made\n", args->data_dir,
            lock_text[0] != 0 ? lock_text : "lock path too long or invalid");
    return VERIFY_EXIT_USAGE;
  }
  char err[VERIFY_PATH_BYTES + 256] = {};
  int rc = make_scratch(scratch, err, sizeof(err));
  if (rc == 0) rc = ledger_copy_store(&args->config, scratch->path, copy_config, err, sizeof(err));
  close(lock_fd);
  if (rc != LEDGER_COPY_OK) {
    if (rc == LEDGER_COPY_NON_REGULAR) {
      fprintf(stderr, "verify-store: cannot copy the store: not a regular file or directory: %s\n", err);
    } else {
      fprintf(stderr, "verify-store: cannot copy the store: %s\n", err);
    }
    return VERIFY_EXIT_USAGE;
  }
  // The copy's recovery must not reach outside the scratch directory: no archive copies or archive command.
  copy_config->wal_archive_enabled = 0;
  copy_config->wal_archive_dir[0] = 0;
  copy_config->wal_archive_command[0] = 0;
  return VERIFY_EXIT_PASS;
}

}  // namespace

void verify_store_print_usage(FILE* out) { fputs(USAGE_TEXT, out); }

int verify_store_parse_args(int argc, char** argv, VerifyArgs* out) {
  memset(out->data_dir, 0, sizeof(out->data_dir));
  out->config_given = false;
  out->quiet = false;
  out->help = false;
  ledger_config_defaults(&out->config);
  if (argc < 2) {
    fputs("--data-dir is required\n", stderr);
    return usage_error();
  }
  NodeConfig* c = &out->config;
  const NumberOption numbers[] = {
      {"--max-accounts", &c->max_accounts, nullptr},
      {"--max-transfers", &c->max_transfers, nullptr},
      {"--partition-count", nullptr, &c->partition_count},
      {"--hot-ring-slots", nullptr, &c->hot_ring_slots},
      {"--pending-index-initial-slots", nullptr, &c->pending_index_initial_slots},
  };
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      out->help = true;
      return VERIFY_EXIT_PASS;
    }
    if (strcmp(arg, "--quiet") == 0) {
      out->quiet = true;
      continue;
    }
    const NumberOption* number = nullptr;
    for (const NumberOption& row : numbers) {
      if (strcmp(arg, row.name) == 0) number = &row;
    }
    bool takes_value = number != nullptr || strcmp(arg, "--data-dir") == 0 || strcmp(arg, "--config") == 0;
    if (!takes_value) {
      fprintf(stderr, "unknown option: %s\n", arg);
      return usage_error();
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "missing value for %s\n", arg);
      return VERIFY_EXIT_USAGE;
    }
    const char* value = argv[++i];
    if (number != nullptr) {
      uint64_t v = 0;
      if (!parse_strict_u64(value, &v)) return VERIFY_EXIT_USAGE;
      if (number->u64 != nullptr) {
        *number->u64 = v;
      } else {
        if (v > U32_MAX_VALUE) return VERIFY_EXIT_USAGE;
        *number->u32 = uint32_t(v);
      }
    } else if (strcmp(arg, "--data-dir") == 0) {
      snprintf(out->data_dir, sizeof(out->data_dir), "%s", value);
    } else {
      if (ledger_config_load(c, value) != 0) {
        fprintf(stderr, "failed to load config: %s\n", value);
        return VERIFY_EXIT_USAGE;
      }
      out->config_given = true;
    }
  }
  if (out->data_dir[0] == 0) {
    fputs("--data-dir is required\n", stderr);
    return usage_error();
  }
  return VERIFY_EXIT_PASS;
}

int obridb_verify_store_main(int argc, char** argv) {
  std::unique_ptr<VerifyArgs> args(new (std::nothrow) VerifyArgs());
  std::unique_ptr<NodeConfig> copy_config(new (std::nothrow) NodeConfig());
  if (args == nullptr || copy_config == nullptr) {
    fputs("out of memory\n", stderr);
    return VERIFY_EXIT_USAGE;
  }
  int rc = verify_store_parse_args(argc, argv, args.get());
  if (rc != VERIFY_EXIT_PASS) return rc;
  if (args->help) {
    verify_store_print_usage(stdout);
    return VERIFY_EXIT_PASS;
  }
  struct stat st;
  if (stat(args->data_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "data directory does not exist or is not a directory: %s\n", args->data_dir);
    return VERIFY_EXIT_USAGE;
  }
  NodeConfig* config = &args->config;
  // A path cut to the configuration's field would name some other directory: refuse it instead.
  if (snprintf(config->data_dir, sizeof(config->data_dir), "%s", args->data_dir) >= int(sizeof(config->data_dir))) {
    fprintf(stderr, "data directory path too long (at most %zu bytes): %s\n", sizeof(config->data_dir) - 1,
            args->data_dir);
    return VERIFY_EXIT_USAGE;
  }
  if (ledger_config_peer_census(config).configured == 0) config->replica_count = 0;
  if (!args->config_given) (void)ledger_config_adopt_recorded_chain_mode(config);

  ScratchDir scratch;
  rc = copy_real_store(args.get(), &scratch, copy_config.get());
  if (rc != VERIFY_EXIT_PASS) return rc;
  std::unique_ptr<LedgerEngine> engine(new (std::nothrow) LedgerEngine());
  if (engine == nullptr) {
    fputs("out of memory\n", stderr);
    return VERIFY_EXIT_USAGE;
  }
  char why[1024] = {};
  if (ledger_init(engine.get(), copy_config.get(), why, sizeof(why)) != 0) {
    char named[sizeof(why)];
    ledger_copy_store_real_text(why, &args->config, copy_config.get(), named, sizeof(named));
    fprintf(stderr, "verify-store: FAIL\nrecovery_error: %s\n", named);
    return VERIFY_EXIT_FAIL;
  }
  rc = verify_store_check_engine(engine.get(), args->data_dir, args->quiet, stdout, stderr);
  ledger_shutdown(engine.get());
  return rc;
}

}  // namespace obridb_verify_store
