// Where a restore's activation journal stands: a hidden sibling of the restored data directory that lists every
// directory the restore is moving into place. While it stands the directories may be a mix of old and new trees,
// so the engine open refuses the data directory and the restore tool puts the old trees back before anything else.
// Callers: the engine open (refusal) and obridb_backup (writer and recovery).
#pragma once

#include <stddef.h>

constexpr const char* RESTORE_JOURNAL_SUFFIX = ".restore-journal";

// "<parent>/.<name>.restore-journal" for the data directory "<parent>/<name>" (trailing slashes ignored):
// 0, or -1 for a null or empty path, a path without a last component, or a result that does not fit.
int ledger_restore_journal_path(const char* data_dir, char* out, size_t out_size);

// 1 a journal stands beside data_dir, 0 none, -1 the path cannot be formed or the check itself failed.
int ledger_restore_journal_stands(const char* data_dir);
