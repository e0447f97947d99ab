// The checkpoint mirror's directory and configuration: a private engine in "<data_dir>/runtime/checkpoint_mirror_
// <pid>_<n>", configured as the live node but with no peers, archive, audit or event streams, disk or memory
// guards, and nothing that would make it act on its own; and the signature of the published pair a warm mirror is
// tied to.
// Invariant: only a directory whose path names "checkpoint_mirror_" is ever removed.
// Callers: the committed-WAL checkpoint (cold build), the warm mirror's keep and take.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_config.h"

struct LedgerEngine;

constexpr size_t CHECKPOINT_MIRROR_PATH_MAX = 4096;

// Creates path and its missing parents (mode 0755); an existing directory is fine and a trailing slash ignored.
// 0, or -1 for an empty path, one of 4,096 characters or more, or any other mkdir failure.
int checkpoint_mkdir_p(const char* path);

// Removes a mirror directory recursively (nothing is followed through a link). -1 for an empty path, the root, or a
// path without "checkpoint_mirror_" in it; 0 when it is already gone; otherwise the final rmdir's result.
int checkpoint_mirror_remove_tree(const char* path);

// A new mirror directory under the live data directory's "runtime" folder (with its snapshot, meta and dedup
// subdirectories) and the mirror's configuration: the live one with the mirror's paths and the switches above.
// 0, or -1 when a path does not fit or a directory cannot be made.
int checkpoint_mirror_config_from_live(const LedgerEngine* live, NodeConfig* out, char* path, size_t path_size);

// A signature of the published pair (state_snapshot.dat and partition_idx.dat in the snapshot directory): inode,
// size and modification time. Compared only with one taken in the same process.
uint64_t checkpoint_warm_files_sig(const LedgerEngine* live);
