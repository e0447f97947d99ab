// obridb_upgrade's command surface: its options, exit codes and usage text, and the two checks it runs on a stopped
// node's data directory (the upgrade check, a trial open of an isolated copy; the rollback check, file headers
// against an older release's compat table). Every entry point returns its exit code and never calls exit().
// Invariant: nothing under the checked directory or its configured storage roots is ever written.
// Callers: obridb_upgrade.cpp (main) and the tests, which run the checks in process.
#pragma once

#include <stdio.h>

struct NodeConfig;

namespace obridb_upgrade {

constexpr int UPGRADE_EXIT_SAFE = 0;
constexpr int UPGRADE_EXIT_NOT_SAFE = 1;  // migration required, unreadable, no store, or rollback not safe
constexpr int UPGRADE_EXIT_USAGE = 2;     // also: the check itself could not run

// The options once parsed. The configuration holds the built-in defaults, or --config loaded over them.
struct UpgradeArgs {
  const char* data_dir = nullptr;
  const char* config_path = nullptr;
  const char* compat_table = nullptr;
  bool migrate = false;
  bool quiet = false;
  NodeConfig* config = nullptr;  // owned by the caller of upgrade_main
};

void upgrade_print_usage(FILE* out);

// The whole program: parses argv, checks the directory is a store, runs the check asked for.
int upgrade_main(int argc, char** argv);

// The checks, for a parsed command line whose data directory holds a store.
int upgrade_check_run(const UpgradeArgs* args);
int upgrade_rollback_run(const UpgradeArgs* args);

}  // namespace obridb_upgrade
