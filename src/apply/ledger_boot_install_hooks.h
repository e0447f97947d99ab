// The snapshot-install files boot recovery settles (record and metadata-history gaps, install-hidden records, the
// query-index checkpoint set, the set-aside generation), reached through hooks because checkpoint owns them.
// Installed by checkpoint when it attaches its per-engine state (engine_checkpoint_state_attach, after apply's
// attach), held in engine->recovery. Every hook is null on an engine without checkpoint.
#pragma once

#include <stdint.h>

struct LedgerEngine;

// What an install reports to the history verdict (the snapshot install, and boot's settle of an interrupted one).
struct InstallHiddenFacts {
  uint64_t committed_seq;   // the install's committed seq
  uint8_t suffix_retained;  // the install kept the local log suffix
  uint8_t diverged;         // the install found the local history diverged
  uint8_t has_boundary;     // stop reading at boundary_segment / boundary_slot
  uint64_t boundary_segment;
  uint32_t boundary_slot;
};

// A null hook answers as a node with no install files does. gap_add and hidden_build run only for an install still
// pending in dedup_install_floor, which only checkpoint's install writes; null there fails with errno ENOSYS, so the
// boot refuses rather than serve history the install never settled.
struct BootInstallHooks {
  // Loads the record gaps and metadata-history gaps and settles a prestaged gap: 0, -1 (record gaps or prestage
  // unusable) or -2 (metadata gaps unusable). Null: 0, the lists stay empty.
  int (*gap_load)(LedgerEngine* engine);
  // Records the committed range (lo, hi] as a record gap: 0 or -1 with errno. Null: -1 (ENOSYS).
  int (*gap_add)(LedgerEngine* engine, uint64_t lo, uint64_t hi);
  // Loads install_hidden.dat into the engine's set: 0 or -1 (unreadable or corrupt). Null: 0, no set.
  int (*hidden_load)(LedgerEngine* engine);
  // Rebuilds the history verdict of the install at label and writes the install-hidden set: 0 or -1 with errno;
  // facts may be null. Null: -1 (ENOSYS).
  int (*hidden_build)(LedgerEngine* engine, uint64_t label, uint64_t judged_to, int covered,
                      const InstallHiddenFacts* facts, uint64_t* out_hidden, uint64_t* out_unverifiable);
  // Removes the node's own query-index checkpoint set: 0 or -1. Null: 0, there is none.
  int (*retire_query_checkpoints)(LedgerEngine* engine);
  // 1 while the set-aside *.preinstall generation must survive the stale-temporary sweep. Null: 0, nothing kept.
  int (*preinstall_keep)(LedgerEngine* engine);
};
