// Snapshot install on a follower: replaces the node's state (accounts, registries, open holds, identity set, WAL
// position, query indexes, account store) with a state_snapshot.dat a leader shipped, in named stages.
// Invariant: every check that can fail runs before the WAL reset and a refusal there puts back every file it
// touched; the reset is the point of no return, after which a failure halts the engine and leaves the marker, the
// pending install floor and the gap files for boot recovery. The pre-install generation is kept as *.preinstall
// while the install floor says pending, since after a crash past the set-aside it is the node's only own generation.
// Called by the server's snapshot handler (window, install) and boot recovery (loader callbacks, preinstall keep).
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"

struct LedgerEngine;
struct PartitionEntry;

constexpr uint64_t INSTALL_DEDUP_RAM_MAX_DEFAULT = 4294967295ULL;
constexpr uint32_t INSTALL_PREV_NAME_COUNT = 3;
constexpr const char* INSTALL_PREINSTALL_SUFFIX = ".preinstall";
// The generation an install sets aside, in this order; each moves to "<snapshot dir>/<name>.preinstall".
extern const char* const INSTALL_PREV_NAMES[INSTALL_PREV_NAME_COUNT];

// The install window: the checkpoint mutex, the install-in-progress flag and bulk I/O pacing held off. Opened by
// the snapshot handler before the last chunk is staged, closed after the install answered (same thread).
void ledger_install_window_begin(LedgerEngine* engine);
void ledger_install_window_end(LedgerEngine* engine);

// Installs the state_snapshot.dat in place. 0 with out_seq = the snapshot's seq and out_term its term, -1 on any
// refusal or failure; out_past_reset gets 1 when the install reached the WAL reset (success, or a failure that
// halted the engine), 0 when it was refused before. The caller holds the window and the apply lock exclusively.
int ledger_install_state_snapshot_ex(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term,
                                     int* out_past_reset);
int ledger_install_state_snapshot(LedgerEngine* engine, uint64_t* out_seq, uint64_t* out_term);

// The expected install label (the leader's snapshot index) the handler stores around the call; 0 clears it.
void engine_install_expect_label(LedgerEngine* engine, uint64_t seq);

// 1 when this node's single-lane WAL holds the leader's entry at seq with term (and, with a chain entry, chain
// mode on and a known local head there, the same 32-byte head) and seq lies below the WAL's last seq.
int engine_install_can_retain_suffix(LedgerEngine* engine, uint64_t seq, uint64_t term, const uint8_t* chain_entry);
// The same match, with seq allowed to equal the WAL's last seq.
int engine_install_log_matches_at(LedgerEngine* engine, uint64_t seq, uint64_t term, const uint8_t* chain_entry);

// Loader callbacks for inherited 64-byte identity rows. install_persist_batch_cb: user is the engine; open rows
// enter the resident index, terminal rows go to the cold tier. reload_clip_batch_cb: user is an InstallClipContext.
struct InstallClipContext {
  LedgerEngine* engine;
  uint64_t clip_seq;  // rows whose seq lies above it are dropped; 0 keeps all
};
int install_persist_batch_cb(void* user, const PartitionEntry* rows, uint32_t count);
int reload_clip_batch_cb(void* user, const PartitionEntry* rows, uint32_t count);

// For the boot sweep of stale temporaries: 1 while the install floor record says an install is pending (or the
// record cannot be read), so the *.preinstall generation must stay; 0 once the install is settled.
int install_preinstall_keep(LedgerEngine* engine);

// Test hook: the largest dedup section an install holds in RAM; 0 restores the default.
void engine_test_set_install_dedup_ram_max(uint64_t bytes);
