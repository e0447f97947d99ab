// Copying a stopped node's store whole: the data directory and every storage root configured outside it, so an
// offline tool can open (and let recovery write to) the copy while the real directories stay byte-identical.
// Invariant: the source is only read; only regular files and directories are copied (anything else fails, so a
// symbolic link can never lead the copy, or a later open of it, back into the real store).
// Callers: obridb_upgrade's trial open and obridb_verify_store.
#pragma once

#include <stddef.h>

#include "foundation/ledger_config.h"

// Every source and destination path, its terminating NUL included, must be shorter than this.
constexpr size_t LEDGER_COPY_PATH_MAX = 4096;
// Files are copied in reads of this size.
constexpr size_t LEDGER_COPY_CHUNK = 65536;

enum LedgerCopyResult : int {
  LEDGER_COPY_OK = 0,
  LEDGER_COPY_FAILED = -1,       // err holds the reason
  LEDGER_COPY_NON_REGULAR = -2,  // err holds the path of the entry that is neither a directory nor a regular file
};

// Copies the directory src to dst, which must not exist; dst gets src's permission bits, each file its own.
// A failed file copy removes its partial destination file; the directories already made are left for the
// caller, who removes its own scratch directory (ledger_remove_tree).
int ledger_copy_tree(const char* src, const char* dst, char* err, size_t err_size);

// Copies config->data_dir to "<dest>/store" and each set root among wal_dir, segments_dir, snapshot_dir, meta_dir,
// dedup_dir and index_cold_dir whose canonical path lies outside the data directory (and outside a root already
// copied) to "<dest>/roots/<key>". dest must be an existing directory. *copy_config becomes *config with data_dir
// and every set root rewritten to its copy; a root inside the data directory (or inside another copied root) keeps
// its relative place in that copy, and a configured root that does not exist yet points at "<dest>/roots/<key>",
// left for an open of the copy to create. A root that cannot be copied fails the whole copy.
int ledger_copy_store(const NodeConfig* config, const char* dest, NodeConfig* copy_config, char* err, size_t err_size);

// text (an open's reason, say) with every path of the copy put back to the real one it was copied from, since the
// copy is gone by the time an operator reads it: the longest copied root first, so a root inside another copy comes
// back as itself. Cut to out_size.
void ledger_copy_store_real_text(const char* text, const NodeConfig* real, const NodeConfig* copy, char* out,
                                 size_t out_size);

// Removes path and everything below it without following symbolic links. 0 (also when path does not exist), or
// -1 with errno.
int ledger_remove_tree(const char* path);
