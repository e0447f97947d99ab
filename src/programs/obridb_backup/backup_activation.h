// All-or-none activation of restored directories: every target is staged first, then a synced journal beside
// target 0 lists each target with its staging and set-aside paths, the old trees are renamed aside and the staged
// ones renamed in (data directory last), and only when every target is in place and durable is the journal
// removed and the set-aside trees deleted. A failure, or a later run that finds the journal, moves back what moved.
// Invariant: while the journal stands every target can be returned to its earlier tree; nothing old is deleted.
// Callers: restore and pitr-restore.
#pragma once

#include <stddef.h>

namespace obridb_backup {

constexpr int ACTIVATION_MAX_TARGETS = 8;
constexpr size_t ACTIVATION_PATH_MAX = 4096;  // every path below, its terminating NUL included
constexpr const char* ACTIVATION_JOURNAL_FORMAT = "obridb-restore-activation-v1";

struct ActivationTarget {
  char final_dir[ACTIVATION_PATH_MAX];    // where the restored tree ends up
  char staging_dir[ACTIVATION_PATH_MAX];  // "<parent>/.<name>.restore-staging.<pid>"
  char aside_dir[ACTIVATION_PATH_MAX];    // "<parent>/.<name>.restore-aside.<pid>": the earlier tree while moving
  bool had_old;                           // something stood at final_dir when the journal was written
};

struct ActivationPlan {
  char journal_path[ACTIVATION_PATH_MAX];  // beside targets[0] (ledger_restore_journal_path)
  int count;
  bool committed;  // every target in place and durable: only the set-aside trees are left to remove
  ActivationTarget targets[ACTIVATION_MAX_TARGETS];
};

// Fills the plan for final_dirs[0..count) (target 0 the data directory) with the staging and set-aside names of
// process pid. -1 with a message in err for too many targets, a path without a last component or too long, or a
// path holding a line feed (the journal is line-based).
int activation_plan_init(ActivationPlan* plan, const char* const* final_dirs, int count, long pid, char* err,
                         size_t err_size);

// Settles an earlier activation whose journal stands beside data_dir, by any process. One that had not committed
// is undone: each target gets its earlier tree (or none, when it had none). One that had committed is finished:
// the set-aside trees are removed. Staging leftovers go, then the journal. 0 no journal, 1 a journal was found and
// settled (a line on standard error says how), -1 with err on failure (the journal then stays).
int activation_recover(const char* data_dir, char* err, size_t err_size);

// Records which targets hold a tree now and writes the journal durably (temporary file, sync, rename, parent
// sync). Called before any staging directory is created, so a crash while staging is undone by recovery too.
int activation_journal_write(ActivationPlan* plan, char* err, size_t err_size);

// Moves every staged tree into place, data directory last, syncing each parent; then marks the journal committed,
// removes the set-aside trees and the journal. A failure before the mark moves back what moved, removes the
// staging trees and the journal, and returns -1 with err: every target is then as it was. A failure after it
// returns -1 with err too, every target new and the journal standing until a re-run finishes the removal.
int activation_commit(ActivationPlan* plan, char* err, size_t err_size);

// Gives up before commit: removes the staging trees and the journal. 0, or -1 with err (the journal then stays).
int activation_abandon(ActivationPlan* plan, char* err, size_t err_size);

}  // namespace obridb_backup
