// obridb_upgrade's option parsing, usage text and the first look at the directory (is it a store at all) before
// either check runs.
#include "programs/obridb_upgrade/upgrade_cli.h"

#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <string>

#include "foundation/ledger_config.h"

namespace obridb_upgrade {

namespace {

// Any one of these names, of any kind, marks a directory a node has used.
constexpr const char* STORE_MARKERS[] = {"accounts.dat",      "accounts.meta.log",  "state_snapshot.dat",
                                         "partition_idx.dat", "cluster_config.dat", "wal",
                                         "segments"};

// One marker is enough, so a directory holding nothing but "wal" passes. This is no judgement of
// the contents, which is left to the checks.
bool holds_store(const char* data_dir) {
  for (const char* name : STORE_MARKERS) {
    std::string path = std::string(data_dir) + "/" + name;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts even when its target is gone. An
    // entry that cannot be examined counts as absent.
    if (lstat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace

// Goes to stdout for --help and to stderr after an error. The text is kept by hand, so an option
// added to upgrade_main's loop must be added here too.
void upgrade_print_usage(FILE* out) {
  fputs(
      "usage: obridb_upgrade --data-dir DIR [options]\n"
      "  --data-dir DIR       the data directory to inspect (required)\n"
      "  --check              the upgrade check; it is the default and the option changes nothing\n"
      "  --config FILE        load the node's configuration over the built-in defaults (recovery is sized from\n"
      "                       it); without it the WAL chain mode recorded in the directory is adopted\n"
      "  --compat-with TABLE  run the rollback check against the compat table TABLE instead of the upgrade check\n"
      "  --migrate            apply registered version-to-version migrations (none are registered: it only adds\n"
      "                       the \"migrate:\" line to a safe report)\n"
      "  --quiet              print only the one-line verdict\n"
      "  --help, -h           print this text and exit 0\n"
      "Exit: 0 = in-place upgrade safe, 1 = migration required / unreadable,\n"
      "      2 = usage error.\n"
      "Run against a stopped node or a filesystem snapshot.\n",
      out);
}

// Arguments are handled strictly left to right, then the directory is examined, then one check
// runs. args only borrows the argv strings and the configuration, which this function owns until
// the check has returned.
int upgrade_main(int argc, char** argv) {
  if (argc < 2) {
    fputs("--data-dir is required\n", stderr);
    upgrade_print_usage(stderr);
    return UPGRADE_EXIT_USAGE;
  }
  std::unique_ptr<NodeConfig> config(new (std::nothrow) NodeConfig());
  if (!config) {
    fputs("out of memory\n", stderr);
    return UPGRADE_EXIT_USAGE;
  }
  // Must come before the loop: --config is loaded as soon as it is met, and defaults set later
  // would overwrite it.
  ledger_config_defaults(config.get());
  UpgradeArgs args;
  args.config = config.get();
  for (int i = 1; i < argc; i++) {
    const char* opt = argv[i];
    // Takes effect where it stands: "--help --bogus" exits 0, while "--bogus --help" stops at the
    // unknown option with 2.
    if (strcmp(opt, "--help") == 0 || strcmp(opt, "-h") == 0) {
      upgrade_print_usage(stdout);
      return UPGRADE_EXIT_SAFE;
    }
    if (strcmp(opt, "--check") == 0) continue;
    if (strcmp(opt, "--migrate") == 0) {
      args.migrate = true;
      continue;
    }
    if (strcmp(opt, "--quiet") == 0) {
      args.quiet = true;
      continue;
    }
    // Points at the field the option fills; null means the option is unknown. A repeated option
    // overwrites the earlier value.
    const char** value = strcmp(opt, "--data-dir") == 0      ? &args.data_dir
                         : strcmp(opt, "--config") == 0      ? &args.config_path
                         : strcmp(opt, "--compat-with") == 0 ? &args.compat_table
                                                             : nullptr;
    if (value == nullptr) {
      fprintf(stderr, "unknown option: %s\n", opt);
      upgrade_print_usage(stderr);
      return UPGRADE_EXIT_USAGE;
    }
    // Only the end of the list counts as a missing value. The next argument is taken whatever it
    // looks like, so "--data-dir --quiet" names a directory called "--quiet".
    if (i + 1 >= argc) {
      fprintf(stderr, "missing value for %s\n", opt);
      return UPGRADE_EXIT_USAGE;
    }
    *value = argv[++i];
    // The address tells which option was just filled. Loading happens at once, so a second
    // --config is loaded over the first.
    if (value == &args.config_path && ledger_config_load(config.get(), args.config_path) != 0) {
      fprintf(stderr, "failed to load config: %s\n", args.config_path);
      return UPGRADE_EXIT_USAGE;
    }
  }
  if (args.data_dir == nullptr || args.data_dir[0] == '\0') {
    fputs("--data-dir is required\n", stderr);
    upgrade_print_usage(stderr);
    return UPGRADE_EXIT_USAGE;
  }
  struct stat st;
  // stat follows links, so a symbolic link to a directory is accepted.
  if (stat(args.data_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "data directory does not exist or is not a directory: %s\n", args.data_dir);
    return UPGRADE_EXIT_USAGE;
  }
  if (!holds_store(args.data_dir)) {
    fprintf(stderr, "data directory contains no recognizable ObriDB store: %s\n", args.data_dir);
    // A directory without a store gives 1, not 2: the command line was fine and the answer is
    // about the directory.
    return UPGRADE_EXIT_NOT_SAFE;
  }
  // Both checks hand the directory to code that keeps it in the configuration's own field.
  if (strlen(args.data_dir) >= sizeof(config->data_dir)) {
    fprintf(stderr, "data directory path is too long (at most %zu bytes): %s\n", sizeof(config->data_dir) - 1,
            args.data_dir);
    return UPGRADE_EXIT_USAGE;
  }
  // Runs after the loop, so --data-dir replaces any data directory a --config file set. The length
  // test above means nothing is cut here.
  snprintf(config->data_dir, sizeof(config->data_dir), "%s", args.data_dir);
  // --compat-with alone selects the rollback check, even when --check is also given.
  return args.compat_table != nullptr ? upgrade_rollback_run(&args) : upgrade_check_run(&args);
}

}  // namespace obridb_upgrade
