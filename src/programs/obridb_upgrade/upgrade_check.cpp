// The upgrade check: the store and every storage root the configuration moves out of it are copied into one
// isolated directory, the engine opens the copy (running the normal boot recovery there), and the answer is what
// that open did. An unsharded dedup run tier is probed further, on the copy: removed, then the copy opened again.
// Invariant: the real directories are only read (by the copy); the isolated directory goes whatever the result.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <string>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_store_copy.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "programs/obridb_upgrade/upgrade_cli.h"

namespace obridb_upgrade {

namespace {

// Sizes the reason buffer in upgrade_check_run; the rewritten texts there take sizeof(reason), so
// all of them change together.
constexpr size_t OPEN_REASON_MAX = 1024;

// What removing the tier did on the copy: the reopen worked, the reopen failed, or no answer was
// reached. SAFE speaks of moving the tier away, not of upgrading in place.
enum class TierVerdict { SAFE, UNSAFE_TO_WIPE, PROBE_NOT_RUN };

// The label is padded to 12 columns, so an empty label prints a continuation line aligned under
// the text above it.
void line(const char* label, const char* text) { printf("%-12s %s\n", label, text); }

// A fresh engine opened on config and shut down again: 0 when it opened, -1 with the reason, -2 out of memory.
int trial_open(const NodeConfig* config, char* reason, size_t reason_size) {
  std::unique_ptr<LedgerEngine> engine(new (std::nothrow) LedgerEngine());
  // Kept apart from -1 so that a lack of memory ends as exit 2 and is not reported as an
  // unreadable store.
  if (!engine) return -2;
  // The caller passes the same buffer to both trials; without this, a second failure that wrote no
  // text would show the first one's reason.
  reason[0] = '\0';
  int rc = ledger_init(engine.get(), config, reason, reason_size);
  // Runs after a failed init too, so this engine is finished with the copy before the caller
  // removes it or opens it again.
  ledger_shutdown(engine.get());
  return rc == 0 ? 0 : -1;
}

void remove_isolated(const std::string& isolated) {
  // A failure only warns and leaves the exit code alone; the path is printed so that the operator
  // can delete the leftover by hand.
  if (ledger_remove_tree(isolated.c_str()) != 0) {
    fprintf(stderr, "warning: failed to remove isolated check directory %s\n", isolated.c_str());
  }
}

void report_header(const UpgradeArgs* args, const char* verdict) {
  printf("ObriDB upgrade check\n====================\n");
  line("data_dir:", args->data_dir);
  line("result:", verdict);
}

void report_safe(const UpgradeArgs* args) {
  if (args->quiet) {
    printf("upgrade: IN-PLACE UPGRADE SAFE\n");
    return;
  }
  report_header(args, "IN-PLACE UPGRADE SAFE");
  line("detail:", "the current build opened this data directory cleanly \xE2\x80\x94 every");
  line("", "on-disk format (WAL / snapshot / pidx / accounts) is readable.");
  line("", "No wipe-and-rejoin required for this upgrade.");
  if (args->migrate) line("migrate:", "no migration steps required (all formats already current).");
}

void report_migration(const UpgradeArgs* args, const std::string& reason) {
  if (args->quiet) {
    printf("upgrade: MIGRATION REQUIRED\n");
    return;
  }
  report_header(args, "MIGRATION REQUIRED");
  line("detail:", "the current build could not open this data directory:");
  // trial_open empties the buffer first, so a failed open that gave no text arrives here as an
  // empty string.
  line("", reason.empty() ? "recovery failed" : reason.c_str());
  line("", "An on-disk format this build cannot read, or a corrupt store. No");
  line("", "automated migration is registered. If this is a version skew,");
  line("", "wipe this node's data directory and let it rejoin from its peers; for corruption,");
  line("", "restore from backup or re-stream from a healthy peer.");
}

void report_tier(const UpgradeArgs* args, TierVerdict verdict, const std::string& tier, const std::string& reason) {
  // Both the quiet line and the full report print this word, so a script reading --quiet output
  // can tell the three cases apart although they share one exit code.
  const char* word = verdict == TierVerdict::SAFE             ? "MIGRATION REQUIRED (safe)"
                     : verdict == TierVerdict::UNSAFE_TO_WIPE ? "MIGRATION REQUIRED (UNSAFE TO WIPE)"
                                                              : "MIGRATION REQUIRED (unverified)";
  if (args->quiet) {
    printf("upgrade: %s \xE2\x80\x94 unsharded dedup run tier\n", word);
    return;
  }
  report_header(args, word);
  line("cause:", "this build shards the dedup run tier by digest; the tier at");
  line("", tier.c_str());
  line("", "is UNSHARDED (a flat MANIFEST). Sharded lookups cannot prove");
  line("", "absence against its runs, so the tier must be rebuilt.");
  if (verdict == TierVerdict::UNSAFE_TO_WIPE) {
    line("verified:", "NO \xE2\x80\x94 on an isolated copy, removing the tier and restarting");
    line("", "STILL FAILED:");
    line("", reason.empty() ? "recovery refused" : reason.c_str());
    line("", "Local segments cannot rebuild the dedup index, so removing");
    line("", "the tier would leave this node unable to start.");
    line("action:", "DO NOT remove the tier. Re-stream this node from a healthy");
    line("", "peer, or restore a backup whose segments reach genesis.");
    // Returns before the action lines below, so the mv command is printed just for the other two
    // verdicts.
    return;
  }
  if (verdict == TierVerdict::SAFE) {
    line("verified:", "YES \xE2\x80\x94 on an isolated copy, removing the tier and restarting");
    line("", "succeeded: recovery rebuilt the dedup index from local segments.");
  } else {
    line("verified:", "NO \xE2\x80\x94 the rebuild probe could not be run.");
  }
  line("action:", "with the node STOPPED:");
  // Printed for the operator to run; the tool itself never moves the tier. The path is the real
  // one, not the copy's.
  printf("%-12s   mv %s %s.bak\n", "", tier.c_str(), tier.c_str());
  line("", "  start the node");
  line("", "Move, do not delete: if it refuses to start, move it back and");
  line("", "you are exactly where you began. Delete the .bak once healthy.");
}

// The tier directory's parent as the engine picks it: dedup_dir, else meta_dir, else the data directory.
const char* dedup_parent(const NodeConfig* config) {
  // With dedup_dir empty, meta_dir "/m" and data_dir "/d" this gives "/m", so the tier is
  // "/m/dedup_runs". The result points into config and lives no longer than it.
  return config->dedup_dir[0] != '\0'  ? config->dedup_dir
         : config->meta_dir[0] != '\0' ? config->meta_dir
                                       : config->data_dir;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The system temporary directory: TMPDIR when it names one, else /tmp.
std::string temp_base() {
  const char* tmp = getenv("TMPDIR");
  struct stat st;
  // A relative, missing or non-directory TMPDIR falls back to /tmp, so the isolated path is
  // absolute whatever the working directory.
  if (tmp != nullptr && tmp[0] == '/' && stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) return tmp;
  return "/tmp";
}

}  // namespace

// Exit 2 covers whatever kept the trial from giving an answer (no temporary directory, no memory,
// a failed copy); 0 and 1 come only from an open that ran. Each return after mkdtemp succeeds must
// call remove_isolated first, since no destructor does it. args->config must already carry the
// data directory, as upgrade_main sets it.
int upgrade_check_run(const UpgradeArgs* args) {
  const NodeConfig* real = args->config;
  std::string templ = temp_base() + "/obridb_upgrade_check_XXXXXX";
  // mkdtemp replaces the XXXXXX inside templ's own buffer, so templ names the created directory
  // only after this call.
  if (mkdtemp(templ.data()) == nullptr) {
    perror("mkdtemp upgrade check");
    return UPGRADE_EXIT_USAGE;
  }
  const std::string isolated = templ;
  std::unique_ptr<NodeConfig> trial(new (std::nothrow) NodeConfig());
  if (!trial) {
    fputs("out of memory\n", stderr);
    remove_isolated(isolated);
    return UPGRADE_EXIT_USAGE;
  }
  // Leaves room for the suffix and the terminating NUL: were the field 256 bytes, a path of 249
  // characters would pass (249 + 6 = 255) and one of 250 would be refused.
  if (isolated.size() + strlen("/store") >= sizeof(trial->data_dir)) {
    fputs("isolated upgrade-check path is too long\n", stderr);
    remove_isolated(isolated);
    return UPGRADE_EXIT_USAGE;
  }
  char err[LEDGER_COPY_PATH_MAX + 256] = {};
  int copied = ledger_copy_store(real, isolated.c_str(), trial.get(), err, sizeof(err));
  // An incomplete copy says nothing about the real store's formats, so this is exit 2 and not a
  // migration verdict.
  if (copied != LEDGER_COPY_OK) {
    if (copied == LEDGER_COPY_NON_REGULAR) {
      fprintf(stderr, "upgrade check refuses non-regular store entry: %s\n", err);
    } else {
      fprintf(stderr, "upgrade check copy failed: %s\n", err);
    }
    fputs("failed to create isolated upgrade-check copy\n", stderr);
    remove_isolated(isolated);
    return UPGRADE_EXIT_USAGE;
  }
  // Applied to the trial configuration, before the open that depends on it. With --config given,
  // the file's own setting stands.
  if (args->config_path == nullptr) (void)ledger_config_adopt_recorded_chain_mode(trial.get());

  char reason[OPEN_REASON_MAX] = {};
  int opened = trial_open(trial.get(), reason, sizeof(reason));
  if (opened == -2) {
    fputs("out of memory\n", stderr);
    remove_isolated(isolated);
    return UPGRADE_EXIT_USAGE;
  }
  if (opened == 0) {
    remove_isolated(isolated);
    report_safe(args);
    return UPGRADE_EXIT_SAFE;
  }
  char first_reason[sizeof(reason)];
  // Puts the real paths back in place of the copy's, which mean nothing to the operator. Done now
  // because the second trial overwrites reason.
  ledger_copy_store_real_text(reason, real, trial.get(), first_reason, sizeof(first_reason));

  // Every root was copied, so the tier the trial open read is inside the isolated directory and can be probed.
  std::string copy_tier = std::string(dedup_parent(trial.get())) + "/dedup_runs";
  // Looked at only after a failed open. A MANIFEST directly under dedup_runs marks the unsharded
  // tier; without one there is nothing to probe and the first reason is the answer.
  if (!is_regular(copy_tier + "/MANIFEST")) {
    remove_isolated(isolated);
    report_migration(args, first_reason);
    return UPGRADE_EXIT_NOT_SAFE;
  }
  // Stays in force if the tier cannot be removed from the copy or the second trial runs out of
  // memory (-2 matches neither test below).
  TierVerdict verdict = TierVerdict::PROBE_NOT_RUN;
  std::string probe_reason;
  if (ledger_remove_tree(copy_tier.c_str()) == 0) {
    int again = trial_open(trial.get(), reason, sizeof(reason));
    if (again == 0) verdict = TierVerdict::SAFE;
    if (again == -1) {
      verdict = TierVerdict::UNSAFE_TO_WIPE;
      char named[sizeof(reason)];
      ledger_copy_store_real_text(reason, real, trial.get(), named, sizeof(named));
      probe_reason = named;
    }
  }
  remove_isolated(isolated);
  // The tier is named again from the real configuration, because the report must not point into
  // the directory just removed. The placeholder serves a configuration with all three directories
  // empty.
  const char* parent = dedup_parent(real);
  std::string tier = parent[0] != '\0' ? std::string(parent) + "/dedup_runs" : "<dedup_dir>/dedup_runs";
  report_tier(args, verdict, tier, probe_reason);
  // Even the SAFE verdict ends here with exit 1: the store did not open as it stands, and the
  // operator still has to act.
  return UPGRADE_EXIT_NOT_SAFE;
}

}  // namespace obridb_upgrade
